// bridge, the process of row 9: the lower process of the bridge lines. Without bridge mode it passes
// everything on to if_ctrl; in bridge mode its line 24 owns the bridge "bridge0", and the interface of
// every further line that comes up becomes a port of it before the report goes up.
#include <cstdio>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/line_context.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/net/netsys.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/if_ctrl/source/if_ctrl.h"

namespace {

// Every brctl and ifconfig command for the bridge device, and acBridgeIfName, are built from this
// number.
constexpr int BRIDGE_NUMBER = 0;
// Written into the prepare union in place of a VLAN id wherever no shared or configured tag
// applies.
constexpr uint16_t NO_VLAN = 3;
// Events of MSG_CC_BRIDGE_COMMON: send_prepare sends PREPARE to hal_ctrl, and its PREPARED answer
// is handled in ACTIVATING.
enum : uint8_t { BRIDGE_EV_PREPARE = 0, BRIDGE_EV_PREPARED = 1 };

// One record per virtual line, indexed by line number; bridge_init sets bVlId to that index.
struct BRIDGE_VL_TYPE {
  uint8_t bVlId;
  uint8_t bMember;  // the line's interface is a port of the bridge
  VL_IP_INFO_TYPE tInterface;
  // The first interface name of the last accepted activated report, and the name given to brctl
  // addif and delif.
  char acIfName[IFC_NAME_SIZE + 1];
  // The process that activated the line and that receives its reports; IPC_VL_CTRL until an
  // activation is accepted.
  uint32_t dwUpper;
};

// Process-wide state in g_b; ptSm is a single machine for all lines, so the bridge state is shared
// rather than kept per line.
struct BRIDGE_INST_TYPE {
  uint8_t bServiceId;
  uint8_t bBridgeVlId;
  BRIDGE_VL_TYPE atVl[NOF_VIRTUAL_LINES];
  char acBridgeIfName[IFC_NAME_SIZE + 1];
  uint8_t bStopPending;  // line 24 asked to stop while lines were ports
  // Byte 16 of hal_ctrl's PREPARED answer; while zero, remove_bridge deletes no device and
  // interface_up only makes the router LAN line a port.
  uint8_t bSoftwareBridge;
  ADT_SM_TYPE *ptSm;
};

BRIDGE_INST_TYPE g_b;
// Byte 16 of the latest line info seen in bridge mode, sent back as the first union byte of each
// line info report.
uint8_t g_access_id = 0;
// This process's configuration copy, filled by conf_chain_take and exposed through bridge_conf.
ALL_CONF_TYPE g_conf;

// The message in hand and the line it addresses.
using BRIDGE_CTX_TYPE = LINE_CONTEXT_TYPE<BRIDGE_VL_TYPE>;

LX_MSG_TYPE *msg(const BRIDGE_CTX_TYPE &ctx) { return ctx.msg(); }
const uint8_t *bytes(const BRIDGE_CTX_TYPE &ctx) { return ctx.bytes(); }
uint8_t event(const BRIDGE_CTX_TYPE &ctx) { return ctx.event(); }
uint16_t type(const BRIDGE_CTX_TYPE &ctx) { return ctx.type(); }
uint8_t vl(const BRIDGE_CTX_TYPE &ctx) { return ctx.ptInst->bVlId; }
BRIDGE_VL_TYPE &rec(uint8_t v) { return g_b.atVl[v]; }
void go(uint32_t s) { adt_sm_set_state_id(&g_b.ptSm, s); }

// Passes the message being handled on as it is.
void pass(const BRIDGE_CTX_TYPE &ctx, uint32_t dest) { ctx.pass_on(static_cast<uint8_t>(dest)); }

// The sender is rewritten first so the upper process sees the bridge as the origin, not the
// process below.
void pass_up(const BRIDGE_CTX_TYPE &ctx) {
  msg(ctx)->tCtrl.eSender = IPC_BRIDGE;
  pass(ctx, rec(vl(ctx)).dwUpper);
}

// The sender of an activation becomes the line's upper process: only a row of the module table.
bool sender_ok(const BRIDGE_CTX_TYPE &ctx) {
  // The accepted sender is stored as dwUpper and later cast to a destination, so only module-table
  // rows are taken.
  if (msg(ctx)->tCtrl.eSender < NOF_IPC_IDS) return true;
  BRIDGE_LOG("VL<%d>: activation from unknown process <%d>, dropped", vl(ctx), msg(ctx)->tCtrl.eSender);
  return false;
}

void not_expected(const BRIDGE_CTX_TYPE &ctx) {
  BRIDGE_LOG("%s:   rcvd not expected CC event <%d>", adt_sm_get_state_as_string(&g_b.ptSm), type(ctx));
}

LX_MSG_CTRL_TYPE report_ctrl(uint8_t line) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = g_b.bServiceId;
  c.bVlId = line;
  c.eReceiver = IPC_NONE;
  return c;
}

// Unlike report_ctrl, no service id is set here.
void report_deactivated(uint8_t line) {
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = line;
  c.eReceiver = IPC_NONE;
  send_cc_common(CC_EV_DEACTIVATED, static_cast<uint8_t>(rec(line).dwUpper), &c);
}

// Reports the bridge line deactivated and returns the machine to IDLE even when no device was
// deleted; the name reverts to IFC_NO_NAME.
void remove_bridge() {
  if (g_b.bSoftwareBridge != 0) {
    netsys_cmd("ifconfig bridge%d down", BRIDGE_NUMBER);
    netsys_cmd("brctl delbr bridge%d", BRIDGE_NUMBER);
  }
  report_deactivated(VL_BRIDGE);
  g_b.bStopPending = 0;
  snprintf(g_b.acBridgeIfName, sizeof g_b.acBridgeIfName, "%s", IFC_NO_NAME);
  go(BRIDGE_STATE_IDLE);
}

// The port entries for hal_ctrl: the bridge line's own line and the profile's second line.
void send_prepare() {
  uint8_t u[CC_BRIDGE_COMMON_UNION_SIZE] = {};
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&g_conf);
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  // Block 21 of the IP profile: byte 0 the tag switch, bytes 1 and 2 the big-endian VLAN id, byte
  // 3 the priority.
  const uint8_t on = ip != nullptr ? ip->abBlock21[0] : 0;
  const uint16_t vid = ip != nullptr ? get_be16(&ip->abBlock21[1]) : NO_VLAN;
  const uint8_t prio = ip != nullptr ? ip->abBlock21[3] : 0;
  bool shared = false;
  // shared becomes true when any used line of the profile carries exactly one tag equal to the
  // profile's VLAN id; only then does the bridge line's entry get that id.
  if (on != 0 && ip != nullptr) {
    for (const IP_PROFILE_LINE_TYPE &l : ip->atLines) {
      for (const IP_PROFILE_VL_TYPE &s : l.atVl) {
        const VIRTUAL_PROFILE_TYPE *vp = conf_vl_record(&g_conf, s.bVlId);
        if (s.bUsed == 1 && vp != nullptr && vp->tVlan.bTagCount == 1 && vp->tVlan.atTag[0].wVlanId.get() == vid) {
          shared = true;
        }
      }
    }
  }
  // Example: switch on, id 100, priority 5, no used single-tag line with 100: bytes 4-7 get
  // NO_VLAN, 0, 0, while bytes 12-14 get 100 and 5.
  put_be32(&u[0], get_physic_line_id_from_configuration(VL_BRIDGE, &g_conf));
  put_be16(&u[4], shared ? vid : NO_VLAN);
  u[6] = shared ? prio : 0;
  u[7] = shared ? 1 : 0;
  put_be32(&u[8], ap != nullptr ? ap->bSecondPlType : PL_TYPE_NONE);
  put_be16(&u[12], on != 0 ? vid : NO_VLAN);
  u[14] = on != 0 ? prio : 0;
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = BRIDGE_CTRL_ID;
  c.bSvcId = g_b.bServiceId;
  c.bVlId = g_b.bBridgeVlId;
  c.eReceiver = IPC_NONE;
  send_cc_bridge_common_with_union(BRIDGE_EV_PREPARE, IPC_HAL_CTRL, &c, u);
}

void send_activated(const BRIDGE_CTX_TYPE &ctx) {
  const LX_MSG_CTRL_TYPE c = report_ctrl(vl(ctx));
  uint8_t info[CC_COMMON_UNION_SIZE] = {g_access_id, 2, 1};
  send_cc_common_with_union(CC_EV_LINE_INFO, static_cast<uint8_t>(rec(vl(ctx)).dwUpper), &c, info);
  // The upper process gets the port's stored record with only the first name replaced by the
  // bridge's name; the zeroing leaves no byte of the port name behind.
  VL_IP_INFO_TYPE u = rec(vl(ctx)).tInterface;
  memset(u.acIfName, 0, sizeof u.acIfName);
  strncpy(u.acIfName, g_b.acBridgeIfName, sizeof u.acIfName);
  send_cc_common_with_union(CC_EV_ACTIVATED, static_cast<uint8_t>(rec(vl(ctx)).dwUpper), &c, &u);
}

// While another line holds the same name as a port, the name is neither added to the bridge again
// nor removed from it.
bool other_member_named(const BRIDGE_CTX_TYPE &ctx, const char *name) {
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    if (v != vl(ctx) && rec(v).bMember != 0 && strcmp(rec(v).acIfName, name) == 0) return true;
  }
  return false;
}

bool any_member() {
  for (const BRIDGE_VL_TYPE &r : g_b.atVl) {
    if (r.bMember != 0) return true;
  }
  return false;
}

// Capture of a port: the first of its two names that names an interface.
void capture(const BRIDGE_CTX_TYPE &ctx, uint8_t ev) {
  const VIRTUAL_PROFILE_TYPE *vp = conf_vl_record(&g_conf, vl(ctx));
  if (vp->bCapture == 0 || !bridge_mode_is_configured()) return;
  const VL_IP_INFO_TYPE &i = rec(vl(ctx)).tInterface;
  const char *name = strncmp(i.acIfName, IFC_NO_NAME, IFC_NAME_SIZE) != 0 ? i.acIfName : i.acIfName2;
  if (strncmp(name, IFC_NO_NAME, IFC_NAME_SIZE) == 0) return;
  CE_TCPDUMP_RECORD_TYPE r{};
  r.dwVlId = vl(ctx);
  strncpy(r.acIfName, name, sizeof r.acIfName - 1);
  send_ce_tcpdump(ev, &r);
}

void interface_up(const BRIDGE_CTX_TYPE &ctx) {
  // The interface record starts at byte 16; both names are checked before anything is stored, the
  // second only when non-empty, so a bad report changes no state and is not passed up.
  const VL_IP_INFO_TYPE *u = reinterpret_cast<const VL_IP_INFO_TYPE *>(&bytes(ctx)[16]);
  const uint8_t *name = reinterpret_cast<const uint8_t *>(u->acIfName);
  const uint8_t *name2 = reinterpret_cast<const uint8_t *>(u->acIfName2);
  if (!ifc_name_ok(name, IFC_NAME_SIZE) || (name2[0] != 0 && !ifc_name_ok(name2, IFC_NAME_SIZE))) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, name, IFC_NAME_SIZE);
    BRIDGE_LOG("VL<%d>: illegal interface name <%s> in the activated report, dropped", vl(ctx), shown);
    return;
  }
  BRIDGE_VL_TYPE &r = rec(vl(ctx));
  memcpy(&r.tInterface, u, sizeof r.tInterface);
  ifc_copy_name(r.acIfName, name, IFC_NAME_SIZE);
  // Lines that are not made ports are still reported upward; without a software bridge only the
  // router LAN line joins.
  if (!other_member_named(ctx, r.acIfName) && (g_b.bSoftwareBridge != 0 || vl(ctx) == VL_ROUTER_LAN)) {
    // Down, attach, then up with MTU 1590, the same MTU the bridge device gets in ACTIVATING.
    netsys_cmd("ifconfig %s down", r.acIfName);
    netsys_cmd("brctl addif bridge%d %s", BRIDGE_NUMBER, r.acIfName);
    netsys_cmd("ifconfig %s mtu 1590 up", r.acIfName);
    r.bMember = 1;
    capture(ctx, CE_TCPDUMP_EV_START);
  }
  pass_up(ctx);
}

// Runs only for lines marked as ports; capture stops before the port is detached, and a stop
// deferred through bStopPending is carried out once no port remains.
void member_down(const BRIDGE_CTX_TYPE &ctx) {
  BRIDGE_VL_TYPE &r = rec(vl(ctx));
  if (!other_member_named(ctx, r.acIfName)) {
    capture(ctx, CE_TCPDUMP_EV_STOP);
    netsys_cmd("ifconfig %s down", r.acIfName);
    netsys_cmd("brctl delif bridge%d %s", BRIDGE_NUMBER, r.acIfName);
    netsys_cmd("ifconfig %s mtu 1590 up", r.acIfName);
    r.bMember = 0;
  }
  if (g_b.bStopPending != 0 && !any_member()) remove_bridge();
}

void state_idle(const BRIDGE_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_COMMON) return not_expected(ctx);
  if (event(ctx) == CC_EV_ACTIVATE) {
    if (!sender_ok(ctx)) return;
    // The sender is recorded as upper process for any line, even one then refused by the check
    // below.
    rec(vl(ctx)).dwUpper = msg(ctx)->tCtrl.eSender;
    if (vl(ctx) != VL_BRIDGE) {
      BRIDGE_LOG("Not VLbridge received!!!");
      return;
    }
    g_b.bServiceId = msg(ctx)->tCtrl.bSvcId;
    g_b.bBridgeVlId = VL_BRIDGE;
    send_prepare();
    return go(BRIDGE_STATE_ACTIVATING);
  }
  if (event(ctx) == CC_EV_DEACTIVATED) return pass_up(ctx);
  not_expected(ctx);
}

// PREPARED creates the device whatever bSoftwareBridge holds, and the activated report uses a
// context built for the bridge line rather than the answer's own line.
void state_activating(const BRIDGE_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_BRIDGE_COMMON) {
    if (event(ctx) != BRIDGE_EV_PREPARED) return not_expected(ctx);
    g_b.bSoftwareBridge = bytes(ctx)[16];
    netsys_cmd("brctl addbr bridge%d", BRIDGE_NUMBER);
    netsys_cmd("brctl setfd bridge%d 1", BRIDGE_NUMBER);
    netsys_cmd("brctl stp bridge%d 0", BRIDGE_NUMBER);
    netsys_cmd("ifconfig bridge%d mtu 1590 up", BRIDGE_NUMBER);
    snprintf(g_b.acBridgeIfName, sizeof g_b.acBridgeIfName, "bridge%d", BRIDGE_NUMBER);
    const BRIDGE_CTX_TYPE bridge_line{ctx.pptMsg, &rec(g_b.bBridgeVlId)};
    send_activated(bridge_line);
    return go(BRIDGE_STATE_ACTIVATED);
  }
  // Other message types are ignored without a log here, unlike in the other states.
  if (type(ctx) != MSG_CC_COMMON) return;
  if (event(ctx) == CC_EV_DEACTIVATE) {
    if (vl(ctx) != VL_BRIDGE) {
      BRIDGE_LOG("Not VLbridge received!!!");
      return;
    }
    return remove_bridge();
  }
  if (event(ctx) == CC_EV_DEACTIVATED) return pass_up(ctx);
  not_expected(ctx);
}

void state_activated(const BRIDGE_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_COMMON) return not_expected(ctx);
  // Set on every common message in this state, so whatever is passed down to if_ctrl carries the
  // bridge's id.
  msg(ctx)->tCtrl.bMsgTypeId = BRIDGE_CTRL_ID;
  switch (event(ctx)) {
    case CC_EV_ACTIVATE:
      if (!sender_ok(ctx)) return;
      rec(vl(ctx)).dwUpper = msg(ctx)->tCtrl.eSender;
      msg(ctx)->tCtrl.eSender = IPC_BRIDGE;
      return pass(ctx, IPC_IF_CTRL);
    case CC_EV_ACTIVATED: return interface_up(ctx);
    case CC_EV_DEACTIVATE:
      if (vl(ctx) == VL_BRIDGE) {
        if (any_member()) {
          g_b.bStopPending = 1;  // carried out when the last port has gone
          return;
        }
        return remove_bridge();
      }
      // A port is detached before its deactivation goes down to if_ctrl.
      if (rec(vl(ctx)).bMember != 0) member_down(ctx);
      return pass(ctx, IPC_IF_CTRL);
    case CC_EV_DEACTIVATED:
    case CC_EV_FAILED: return pass_up(ctx);
    default: not_expected(ctx);
  }
}

// bridge_init registers this table with a count of 3, which must match its length.
const ADT_SM_STATE_DEF_TYPE STATES[] = {
    LINE_STATE_DEF(BRIDGE_STATE_IDLE, state_idle),
    LINE_STATE_DEF(BRIDGE_STATE_ACTIVATING, state_activating),
    LINE_STATE_DEF(BRIDGE_STATE_ACTIVATED, state_activated),
};

bool vl_ok(BRIDGE_CTX_TYPE &ctx, uint8_t v, const char *what) {
  if (line_select(ctx, g_b.atVl, v)) return true;
  BRIDGE_LOG("illegal VL <%d> in %s, dropped", v, what);
  return false;
}

}  // namespace

ALL_CONF_TYPE *bridge_conf() { return &g_conf; }
// Before bridge_init has made the machine, the state reads as IDLE.
uint32_t bridge_state() { return g_b.ptSm != nullptr ? g_b.ptSm->dwCurStateId : BRIDGE_STATE_IDLE; }
bool bridge_member(uint8_t v) { return v < NOF_VIRTUAL_LINES && g_b.atVl[v].bMember != 0; }

void bridge_free_all() {
  if (g_b.ptSm != nullptr) adt_sm_free(&g_b.ptSm);
}

// The old machine is freed before g_b is zeroed, since the memset would otherwise drop the
// pointer.
void bridge_init() {
  bridge_free_all();
  memset(&g_b, 0, sizeof g_b);
  memset(&g_conf, 0, sizeof g_conf);
  update_access_mode_flags(&g_conf);
  g_access_id = 0;
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    g_b.atVl[v].bVlId = v;
    g_b.atVl[v].dwUpper = IPC_VL_CTRL;
  }
  snprintf(g_b.acBridgeIfName, sizeof g_b.acBridgeIfName, "%s", IFC_NO_NAME);
  adt_sm_new_with_states(&g_b.ptSm, STATES, 3);
  adt_sm_set_state_id(&g_b.ptSm, BRIDGE_STATE_IDLE);
}

void bridge_dispatch(LX_MSG_TYPE **m) {
  // What a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>((*m)->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(*m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  BRIDGE_CTX_TYPE ctx{m};
  const uint16_t t = msg_type(*m);
  const uint8_t v = (*m)->tCtrl.bVlId;
  if (conf_chain_message(t)) {
    if ((*m)->tCtrl.bMsgTypeId == CONFIG_ID) {
      conf_chain_take(IPC_BRIDGE, m, &g_conf);
    } else {
      BRIDGE_LOG("rcvd unknown message type id <%d>", (*m)->tCtrl.bMsgTypeId);
    }
  } else if (t == MSG_CC_COMMON) {
    if (vl_ok(ctx, v, "MSG_CC_COMMON")) {
      // Without bridge mode, and always for the physical, management and copper lines, common
      // messages go straight to if_ctrl and never reach the machine.
      if (!bridge_mode_is_configured() || v == VL_PHYS || vl_is_management(v) || v == VL_COPPER) {
        pass(ctx, IPC_IF_CTRL);
      } else if ((*m)->abBody[0] == CC_EV_LINE_INFO) {
        // In bridge mode line info stops here: only its access id is kept, for send_activated.
        g_access_id = msg_bytes(*m)[16];
      } else {
        line_run(ctx, &g_b.ptSm);
      }
    }
  } else if (t == MSG_CC_COMMON_INFO) {
    // Info messages go unchanged to the line's recorded upper process, whatever the machine's
    // state.
    if (vl_ok(ctx, v, "MSG_CC_COMMON_INFO")) pass(ctx, g_b.atVl[v].dwUpper);
  } else if (t == MSG_CC_BRIDGE_COMMON) {
    if (vl_ok(ctx, v, "MSG_CC_BRIDGE_COMMON")) line_run(ctx, &g_b.ptSm);
  } else {
    BRIDGE_LOG("rcvd unknown message <%d>", t);
  }
  release_msg(m);
}

// Initialises once, then loops forever, skipping receives that return null.
void bridge_message_evaluation() {
  bridge_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_BRIDGE, 0);
    if (m != nullptr) bridge_dispatch(&m);
  }
}
