// if_ctrl_base_main's process main: the request records, the base instances, the requests and
// releases of if_ctrl, the reports of the types' outside programs and the shared operations the
// interface types use.
#include "common_lib/virtual_lines.h"
#include "phys/if_base/source/if_ctrl_base_main.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/line_context.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/msg_type_id.h"

IF_CTRL_BASE_REQUEST_TYPE a1tIfBaseRequest[NOF_VIRTUAL_LINES];
IF_CTRL_BASE_INSTANCE_TYPE a1tIfBaseInstance[MAX_PL_TYPE];
uint8_t bIfBaseMacOffsetCounter = 0;

namespace {

ALL_CONF_TYPE g_conf;

struct VPI_VCI_INSTANCE_TYPE {
  uint8_t bVpi;
  uint16_t wVci;
  IF_CTRL_BASE_INSTANCE_TYPE tInstance;
};
// The ADSL-over-ATM bases, one per VPI/VCI pair; a list keeps its elements where they are.
std::list<VPI_VCI_INSTANCE_TYPE> g_vpivci;

// Requests for a base that was going down, one per virtual line, in arrival order: each is handled
// again once nothing it would share is going down any more.
std::vector<LX_MSG_TYPE *> g_parked;

constexpr uint8_t ATM_PL = 0, SHDSL_PL = 1;
constexpr uint16_t ATM_PLATFORM = 16;
constexpr uint8_t ATM_ACCESS = 0, SHDSL_ACCESS = 2, ETH_ACCESS = 3;
constexpr size_t EXPIRY_VL_AT = 17;
constexpr size_t CE_IF_VL_AT = 24;     // event 0: the virtual line
constexpr size_t CE_IF_VPI_AT = 25;    // event 1: VPI, VCI at 26-27
constexpr size_t CE_IF_PL_AT = 24;     // events 7 and 9: u32 physical-line type, u16 platform at 28
constexpr size_t CE_IF_PLATFORM_AT = 28;
constexpr uint8_t SERVICE_EV_A = 43, SERVICE_EV_B = 44;

// Clears only the physical line and the platform, which is enough for record_none to read the
// record as empty; access and VPI/VCI stay as they were. A parked request uses this so that the
// sharing and release loops no longer count its line as a user of the base.
void clear_record(IF_CTRL_BASE_REQUEST_TYPE &r) {
  r.ePhysicLineId = IF_BASE_NO_PL;
  r.wPlatform = IF_BASE_NO_PLATFORM;
}
// Empties every field of the record; init, releases and answered shutdowns use this form.
void reset_record(IF_CTRL_BASE_REQUEST_TYPE &r) {
  clear_record(r);
  r.eAccess = IF_BASE_NO_ACCESS;
  r.bVpi = 0;
  r.wVci = 0;
}
// Either field unset makes the record empty, so clear_record alone is enough to mark a line as
// having no request.
bool record_none(const IF_CTRL_BASE_REQUEST_TYPE &r) {
  return r.ePhysicLineId == IF_BASE_NO_PL || r.wPlatform == IF_BASE_NO_PLATFORM;
}
bool is_adsl_atm(uint32_t pl, uint16_t platform, uint32_t access) {
  return pl == ATM_PL && platform == ATM_PLATFORM && access == ATM_ACCESS;
}

// Frees the old machine before the memset, because the memset would otherwise lose its pointer.
// ptAllConf is set again afterwards, since the memset cleared it.
void fresh_instance(IF_CTRL_BASE_INSTANCE_TYPE &i) {
  if (i.ptSm != nullptr) adt_sm_free(&i.ptSm);
  memset(&i, 0, sizeof i);
  i.ptAllConf = &g_conf;
}

// An instance without a machine reports IDLE (see if_ctrl_base_state), so it never counts as going
// down.
bool going_down(const IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  if (inst == nullptr || inst->ptSm == nullptr) return false;
  const uint32_t s = if_ctrl_base_state(inst);
  return s == IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING || s == IF_CTRL_BASE_INTERFACE_STATE_STOPPING ||
         s == IF_CTRL_BASE_INTERFACE_STATE_STOPPING_ADDITIONAL;
}

// Runs the instance's machine with the message in hand.
void run_machine(const IF_BASE_CTX_TYPE &in_hand, IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  // Passes the same message slot on, so a handler that takes the message (sets *pptMsg to null) is
  // seen by whoever dispatched it.
  const IF_BASE_CTX_TYPE ctx{in_hand.pptMsg, inst};
  line_run(ctx, &inst->ptSm);
}

// The engine's entry of every state of a base: the handler the instance's type registered.
void run_type_state(uint32_t id, void *pvCtx) {
  // id indexes the type's own state table, so the type must register a handler for every state id
  // its machine can reach.
  const IF_BASE_CTX_TYPE &ctx = *static_cast<const IF_BASE_CTX_TYPE *>(pvCtx);
  ctx.ptInst->ptHandlers->a1fpState[id](ctx);
}
// Each state gets its id, its id spelled as text, and run_type_state, so the engine routes every
// state through the handler table of the instance's type.
#define IF_BASE_STATE_DEF(id) \
  ADT_SM_STATE_DEF_TYPE { (id), #id, nullptr, run_type_state }
const ADT_SM_STATE_DEF_TYPE BASE_STATES[IF_CTRL_BASE_NOF_STATES] = {
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_IDLE),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_STARTING),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_STOPPING),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_STOPPING_ADDITIONAL),
    IF_BASE_STATE_DEF(IF_CTRL_BASE_INTERFACE_STATE_RECONFIGURE),
};
#undef IF_BASE_STATE_DEF

// The row of a key that serves this device; NULL when there is none.
const PHYS_MODULE_ENTRY_TYPE *find_row(uint32_t pl, uint16_t platform, uint32_t access) {
  // Linear search in which the first matching row wins; a row counts only when its mask has the
  // bit of this device.
  for (const PHYS_MODULE_ENTRY_TYPE &r : PhysModuleTable) {
    if (r.ePhysicLineId == pl && r.wPlatform == platform && r.bAccess == access &&
        (r.wMask & IF_BASE_DEVICE_PLATFORM) != 0) {
      return &r;
    }
  }
  return nullptr;
}

// Event 3 or 4 to if_ctrl for a virtual line.
void send_answer(uint8_t vl, uint8_t event, uint8_t pl, uint8_t result, const char *name, const uint8_t *mac) {
  // The header is zeroed first; both the instance and the virtual line field carry vl.
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = VIRTUAL_LINE_ID;
  c.bInstId = vl;
  c.bVlId = vl;
  c.ePhysicLineId = pl;
  c.eSender = static_cast<uint8_t>(OwnProcessId);
  c.eReceiver = IPC_IF_CTRL;
  // A lost report carries only the event byte in a one-byte body. If the send fails, the message
  // is released here; otherwise it now belongs to the queue.
  if (event == IF_EV_BASE_LOST) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_IF_COMMON, 1);
    if (m == nullptr) return;
    m->tCtrl = c;
    m->abBody[0] = event;
    if (__snd_msg(IPC_IF_CTRL, &m, 1) < 0) release_msg(&m);
    return;
  }
  // The union starts at byte 16 of the message (IF_REQ_UP_AT is byte 16), so each field sits at
  // its message offset minus 16. Fields that are not set read as zero.
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[IF_REQ_UP_AT - 16] = result;
  if (name != nullptr) strncpy(reinterpret_cast<char *>(&u[IF_REQ_NAME_AT - 16]), name, IF_NAME_SIZE);
  if (mac != nullptr) memcpy(&u[IF_ANSWER_MAC_AT - 16], mac, 6);
  send_cc_if_common_with_union(event, IPC_IF_CTRL, &c, u);
}

// Reported on the instance's first virtual line only, not on every line sharing the base.
void send_lost(const IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  send_answer(static_cast<uint8_t>(inst->dwFirstVl), IF_EV_BASE_LOST, static_cast<uint8_t>(inst->ePhysicLineId), 0,
              nullptr, nullptr);
}

// ---- the request ----

struct RequestKey {
  uint8_t vl;
  uint8_t pl;
  uint16_t platform;
  uint8_t access;
  uint8_t vpi;
  uint16_t vci;
};

// The virtual line and physical line come from the control header, platform and access from the
// body, but VPI/VCI from the line's configuration, not from the message.
RequestKey request_key(const LX_MSG_TYPE *m) {
  const uint8_t *b = msg_bytes(m);
  RequestKey k{};
  k.vl = m->tCtrl.bInstId;
  k.pl = m->tCtrl.ePhysicLineId;
  k.platform = get_be16(&b[IF_REQ_PLATFORM_AT]);
  k.access = b[IF_REQ_ACCESS_AT];
  const VIRTUAL_PROFILE_TYPE *vp = conf_vl_record(&g_conf, k.vl);
  k.vpi = vp->tAtm.bVpi;
  k.vci = vp->tAtm.wVci.get();
  return k;
}

// Whether another virtual line's base that this request would share is going down.
bool shares_base_going_down(const RequestKey &k) {
  // Looks at every other line with the same physical line and platform. For an ADSL-over-ATM
  // request the loop never returns true, so such requests are never parked.
  for (uint8_t w = 0; w < NOF_VIRTUAL_LINES; ++w) {
    const IF_CTRL_BASE_REQUEST_TYPE &r = a1tIfBaseRequest[w];
    if (w == k.vl || r.ePhysicLineId != k.pl || r.wPlatform != k.platform) continue;
    if (is_adsl_atm(k.pl, k.platform, k.access)) continue;  // the same circuit shares whatever its state
    if (going_down(if_ctrl_base_main_get_instance(w))) return true;
  }
  return false;
}

bool shares_base(const RequestKey &k) {
  for (uint8_t w = 0; w < NOF_VIRTUAL_LINES; ++w) {
    const IF_CTRL_BASE_REQUEST_TYPE &r = a1tIfBaseRequest[w];
    if (w == k.vl || r.ePhysicLineId != k.pl || r.wPlatform != k.platform) continue;
    if (is_adsl_atm(k.pl, k.platform, k.access) && (r.bVpi != k.vpi || r.wVci != k.vci)) continue;
    return true;
  }
  return false;
}

// Gratuitous ARP on virtual line 20 over ATM: the circuit of the first active data line.
void copy_atm_config_from_service_data() {
  // Takes the first used data line whose virtual line is in range. If there is none, the VL_PHYS
  // circuit is left unchanged and the miss is logged.
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&g_conf);
  if (ip != nullptr) {
    for (const IP_PROFILE_VL_TYPE &s : ip->atLines[IP_LINE_DATA].atVl) {
      if (s.bUsed == 1 && s.bVlId < NOF_VIRTUAL_LINES) {
        g_conf.a1tVirtualProfile[VL_PHYS].tAtm = g_conf.a1tVirtualProfile[s.bVlId].tAtm;
        return;
      }
    }
  }
  IFBM_LOG("VlId not found!");
}

// Keeps at most one request per virtual line: a newer one replaces the older one in the older
// one's place, and the older message is released. The vector owns the messages it holds.
void park(LX_MSG_TYPE *m) {
  const uint8_t vl = m->tCtrl.bInstId;
  for (LX_MSG_TYPE *&p : g_parked) {
    if (p->tCtrl.bInstId == vl) {
      release_msg(&p);
      p = m;
      return;
    }
  }
  g_parked.push_back(m);
}

void interface_request(const IF_BASE_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = ctx.msg();
  const uint8_t *b = msg_bytes(m);
  // One byte longer than the field and zeroed, so the copy is terminated even when the message
  // fills all IF_NAME_SIZE bytes.
  char name[IF_NAME_SIZE + 1] = {};
  memcpy(name, &b[IF_REQ_NAME_AT], IF_NAME_SIZE);
  const uint8_t vl = m->tCtrl.bInstId;
  // The check runs on the raw field with its size, because the field need not be terminated. A
  // rejected request gets result 0 and no name.
  if (!if_ctrl_base_name_valid(reinterpret_cast<const char *>(&b[IF_REQ_NAME_AT]), IF_NAME_SIZE)) {
    // The name would become a path and a program argument.
    IFBM_LOG("VL<%d>: illegal interface name <%.20s>, answered with result 0", vl, name);
    send_answer(vl, IF_EV_BASE_ANSWER, m->tCtrl.ePhysicLineId, 0, nullptr, nullptr);
    return;
  }
  // Done before request_key, which reads VPI/VCI from the configuration of the virtual line, so
  // the key of VL_PHYS already carries the copied circuit.
  if (gratuitous_arp_is_configured(&g_conf) && vl == VL_PHYS &&
      ((m->tCtrl.ePhysicLineId == ATM_PL && b[IF_REQ_ACCESS_AT] == ATM_ACCESS) ||
       (m->tCtrl.ePhysicLineId == SHDSL_PL && b[IF_REQ_TRANSPORT_AT] == 0))) {
    copy_atm_config_from_service_data();
  }
  const RequestKey k = request_key(m);
  const VIRTUAL_PROFILE_TYPE *vp = conf_vl_record(&g_conf, vl);
  IF_CTRL_BASE_REQUEST_TYPE &rec = a1tIfBaseRequest[vl];
  // The old record is overwritten anyway; this case is only logged.
  if (!record_none(rec)) IFBM_LOG("VL: already present, maybe releasing went wrong?!");
  // The record is written before the lookups below, because if_ctrl_base_main_get_instance
  // resolves the instance from this record.
  rec = {k.pl, k.platform, k.access, k.vpi, k.vci};

  // A shared base gets no new machine: the line joins the instance another line already uses.
  if (shares_base(k)) {
    if (shares_base_going_down(k)) {
      // Served once the base has gone down: the request is kept, not sent round the own queue.
      clear_record(rec);
      IFBM_LOG("VL<%d>: base of PL<%d> is going down, request parked", vl, k.pl);
      park(m);
      *ctx.pptMsg = nullptr;
      return;
    }
    // With the same key as the sharing line, this resolves to the same table slot or the same
    // VPI/VCI entry.
    IF_CTRL_BASE_INSTANCE_TYPE *inst = if_ctrl_base_main_get_instance(vl);
    if (inst == nullptr || inst->ptSm == nullptr) {
      IFBM_LOG("cant create if module !");
      return;
    }
    const bool active = if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED;
    // The SHDSL circuit takes the request's VPI/VCI and the configured encapsulation while keeping
    // its program record. It is reconfigured only when active, and not when the VPI or VCI holds
    // those particular values.
    if (k.access == SHDSL_ACCESS && k.pl == SHDSL_PL && inst->bTransport == 0 && k.vpi != 255 && k.vci != 65535) {
      inst->tAtm = {k.vpi, k.vci, vp->tAtm.bEncapsulation, inst->tAtm.tRun};
      if (active) if_ctrl_base_goto_state(inst, IF_CTRL_BASE_INTERFACE_STATE_RECONFIGURE);
    } else if (k.access == ATM_ACCESS && (k.platform == 272 || k.platform == 288) && k.pl == ATM_PL) {
      inst->tAtm.bVpi = k.vpi;
      inst->tAtm.wVci = k.vci;
      if_ctrl_base_goto_state(inst, IF_CTRL_BASE_INTERFACE_STATE_RECONFIGURE);
    }
    // Only an active base answers at once. Lines not answered here are answered by
    // if_ctrl_base_main_send_pending_requests, which covers every record with the base's key.
    if (if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED) if_ctrl_base_main_send_base_name(vl, inst, 1);
    return;
  }

  // No other line uses this key: the line sets up the base and becomes its first line.
  IF_CTRL_BASE_INSTANCE_TYPE *inst = if_ctrl_base_main_get_instance(vl);
  if (inst == nullptr) {
    IFBM_LOG("cant create if module !");
    return;
  }
  // The first line is the one that timers and lost reports carry.
  inst->dwFirstVl = vl;
  inst->ePhysicLineId = k.pl;
  inst->eAccess = k.access;
  inst->wPlatform = k.platform;
  inst->bTransport = b[IF_REQ_TRANSPORT_AT];
  inst->dwProcess = get_be32(&b[IF_REQ_PROCESS_AT]);
  // The program record tRun is carried over, so a program already known to the instance is not
  // forgotten.
  if (k.pl == ATM_PL || k.pl == SHDSL_PL) inst->tAtm = {k.vpi, k.vci, vp->tAtm.bEncapsulation, inst->tAtm.tRun};
  memcpy(inst->acIfName, name, sizeof inst->acIfName);

  const PHYS_MODULE_ENTRY_TYPE *row = find_row(k.pl, k.platform, k.access);
  // Without a row, or without an init for the type, no answer is sent and the record stays set.
  if (row == nullptr) {
    IFBM_LOG("no entry for PL:%d Plattform:%d Access:%d  in PhysModuleTable !", k.pl, k.platform, k.access);
    return;
  }
  if (row->ptType->fpInit == nullptr) {
    IFBM_LOG("interface type <%s> of PL:%d Plattform:%d Access:%d is not served", row->ptType->pcName, k.pl,
             k.platform, k.access);
    return;
  }
  // The old machine is freed, so that the type's init, through if_ctrl_base_register_states (which
  // creates one only when none exists), builds a fresh one with its own handlers.
  if (inst->ptSm != nullptr) adt_sm_free(&inst->ptSm);
  row->ptType->fpInit(inst);
  // Each base started while the first MAC address type is 1 takes the next offset: 1, 2, 3 and so
  // on, wrapping after 255.
  if (g_conf.tMacAddressType[0] == 1) inst->bMacOffset = ++bIfBaseMacOffsetCounter;
  // The handler of the machine's current state sees the request message.
  run_machine(ctx, inst);
}

// ---- the release ----

bool drop_parked(uint8_t vl) {
  for (auto it = g_parked.begin(); it != g_parked.end(); ++it) {
    if ((*it)->tCtrl.bInstId == vl) {
      release_msg(&*it);
      g_parked.erase(it);
      return true;
    }
  }
  return false;
}

void interface_release(const IF_BASE_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = ctx.msg();
  const uint8_t vl = m->tCtrl.bInstId;
  // Kept on the instance for the type's handlers; hostapd, for example, is killed rather than
  // terminated when this is 1.
  const uint8_t removed = msg_bytes(m)[IF_REQ_REMOVED_AT];
  if (drop_parked(vl)) {
    // Its request never reached a base: nothing to take down.
    IFBM_LOG("VL<%d>: parked request released", vl);
    send_answer(vl, IF_EV_BASE_ANSWER, m->tCtrl.ePhysicLineId, 1, nullptr, nullptr);
    return;
  }
  const IF_CTRL_BASE_REQUEST_TYPE &own = a1tIfBaseRequest[vl];
  if (record_none(own)) {
    // Its base went down already and answered it then (a start that failed): nothing to take down,
    // and the release is still answered so that if_ctrl can finish.
    IFBM_LOG("VL<%d>: no base to release", vl);
    send_answer(vl, IF_EV_BASE_ANSWER, m->tCtrl.ePhysicLineId, 1, nullptr, nullptr);
    return;
  }
  // Copied now, because running the machine below may reset this line's record through the
  // pending-request answers.
  const bool atm = is_adsl_atm(own.ePhysicLineId, own.wPlatform, own.eAccess);
  const uint8_t own_vpi = own.bVpi;
  const uint16_t own_vci = own.wVci;
  IF_CTRL_BASE_INSTANCE_TYPE *inst = if_ctrl_base_main_get_instance(vl);
  const VIRTUAL_PROFILE_TYPE *vp = conf_vl_record(&g_conf, vl);
  bool in_use = false;
  // Another line still on the same base keeps it up. For ADSL over ATM, only lines whose VPI/VCI
  // equal this line's configured circuit count.
  for (uint8_t w = 0; w < NOF_VIRTUAL_LINES && !in_use; ++w) {
    const IF_CTRL_BASE_REQUEST_TYPE &r = a1tIfBaseRequest[w];
    if (w == vl || r.ePhysicLineId != own.ePhysicLineId || r.wPlatform != own.wPlatform) continue;
    if (own.wPlatform == ATM_PLATFORM && own.ePhysicLineId == ATM_PL && own.eAccess == ATM_ACCESS &&
        (r.bVpi != vp->tAtm.bVpi || r.wVci != vp->tAtm.wVci.get())) {
      continue;
    }
    in_use = true;
  }
  // Without an instance or machine nothing is answered and the record stays set.
  if (inst == nullptr || inst->ptSm == nullptr) {
    IFBM_LOG("cant stop if module !");
    return;
  }
  inst->bDeviceRemoved = removed;
  // A shared base stays up: only this line's record is emptied, and it is answered at once with
  // stop result 1.
  if (in_use) {
    reset_record(a1tIfBaseRequest[vl]);
    inst->bStopResult = 1;
    if_ctrl_base_main_send_base_name(vl, inst, 0);
    return;
  }
  // Tells the type's handlers which line's release they are serving.
  inst->bReleasingVl = vl;
  if_ctrl_base_goto_state(inst, IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  // A circuit base without a program left to wait for is down already.
  if (atm && if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_IDLE) {
    // Frees the circuit's machine and list entry; inst must not be used after this.
    if_ctrl_base_main_del_vpivci_instance(own_vpi, own_vci);
  }
}

// Requests parked behind a base that has gone down meanwhile, handled in arrival order.
void replay_parked() {
  // Restarts from index 0 after every replay, because the replayed request can park again or
  // change base states. For example, with A and B parked and A free, A is removed and handled, and
  // B, now at index 0, is checked again.
  for (size_t i = 0; i < g_parked.size();) {
    if (shares_base_going_down(request_key(g_parked[i]))) {
      ++i;
      continue;
    }
    LX_MSG_TYPE *m = g_parked[i];
    g_parked.erase(g_parked.begin() + static_cast<std::ptrdiff_t>(i));
    // The context points at the local m. If the request parks again, interface_request sets m to
    // null and g_parked holds it; otherwise the message is released here.
    const IF_BASE_CTX_TYPE parked{&m};
    interface_request(parked);
    release_msg(&m);
    i = 0;
  }
}

// ---- reports of the outside programs ----

IF_CTRL_BASE_INSTANCE_TYPE *eth_instance_of_report(const uint8_t *b) {
  const uint32_t pl = get_be32(&b[CE_IF_PL_AT]);
  const PHYS_MODULE_ENTRY_TYPE *row = find_row(pl, get_be16(&b[CE_IF_PLATFORM_AT]), ETH_ACCESS);
  if (row == nullptr || row->eInstance >= MAX_PL_TYPE) {
    IFBM_LOG("no instance could be found for PL:%u Plattform:%d Access:%d Device:%d!", pl,
             get_be16(&b[CE_IF_PLATFORM_AT]), ETH_ACCESS, IF_BASE_DEVICE_PLATFORM);
    return nullptr;
  }
  return &a1tIfBaseInstance[row->eInstance];
}

bool vl_ok(uint8_t vl, const char *what) {
  if (vl < NOF_VIRTUAL_LINES) return true;
  IFBM_LOG("illegal VL <%d> in %s, dropped", vl, what);
  return false;
}

// A program's pid from a report: 0 and 1 (and anything negative) are no program of ours.
bool pid_ok(pid_t pid, uint8_t ev) {
  if (pid > 1) return true;
  IFBM_LOG("illegal pid <%d> in MSG_CE_IF_COMMON event %d, dropped", static_cast<int>(pid), ev);
  return false;
}

// A start report names the program of the control process started for it.
bool program_taken(PROGRAM_RECORD_TYPE *run, pid_t pid, uint8_t ev) {
  if (program_started(run, pid)) return true;
  IFBM_LOG("pid <%d> in MSG_CE_IF_COMMON event %d is no program of control process <%d>, dropped",
           static_cast<int>(pid), ev, static_cast<int>(run->tCtrl));
  return false;
}

// An end report names the program the start report named (when that came); its control process is
// collected.
bool program_gone(PROGRAM_RECORD_TYPE *run, pid_t pid, uint8_t ev) {
  const pid_t program = run->tProgram;
  if (program_ended(run, pid)) return true;
  IFBM_LOG("pid <%d> in MSG_CE_IF_COMMON event %d is not the program <%u>, dropped", static_cast<int>(pid), ev,
           static_cast<unsigned>(program));
  return false;
}

// The instance a report names by virtual line, only when the line has one with a machine.
IF_CTRL_BASE_INSTANCE_TYPE *find_instance(uint8_t vl) {
  // Checking the record first keeps a line without a request from being looked up, since that
  // lookup can create a circuit entry for ADSL over ATM.
  if (record_none(a1tIfBaseRequest[vl])) return nullptr;
  IF_CTRL_BASE_INSTANCE_TYPE *inst = if_ctrl_base_main_get_instance(vl);
  return inst != nullptr && inst->ptSm != nullptr ? inst : nullptr;
}

void outside_program_report(const IF_BASE_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(ctx.msg());
  const uint8_t ev = ctx.msg()->abBody[0];
  // The pid is a big-endian 32-bit field cast to pid_t, so large values turn negative and fail
  // pid_ok.
  const pid_t pid = static_cast<pid_t>(get_be32(&b[IF_CE_PID_AT]));
  IF_CTRL_BASE_INSTANCE_TYPE *inst = nullptr;
  switch (ev) {
    // The bridge program's start is accepted only when the line's circuit base has a control
    // process running and the pid is the program of that process.
    case IF_CE_ATM_STARTED:
      if (!vl_ok(b[CE_IF_VL_AT], "MSG_CE_IF_COMMON") || !pid_ok(pid, ev)) return;
      inst = find_instance(b[CE_IF_VL_AT]);
      if (inst == nullptr || !program_running(&inst->tAtm.tRun)) {
        IFBM_LOG("no bridge program started for VL <%d>, event 0 dropped", b[CE_IF_VL_AT]);
        return;
      }
      if (!program_taken(&inst->tAtm.tRun, pid, ev)) return;
      inst->dwProcess = static_cast<uint32_t>(pid);
      if (if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_STOPPING) {
        // Released before the program was known: it is stopped now.
        if_ctrl_base_signal_program(&inst->tAtm.tRun, SIGTERM, "br2684ctl");
        return;
      }
      // The program's pid becomes the instance's process before its machine sees the report.
      run_machine(ctx, inst);
      return;
    // The end report is matched by the VPI/VCI it carries, because the line's record may already
    // have been reset by the release.
    case IF_CE_ATM_ENDED: {
      if (!pid_ok(pid, ev)) return;
      const uint8_t vpi = b[CE_IF_VPI_AT];
      const uint16_t vci = get_be16(&b[CE_IF_VPI_AT + 1]);
      inst = if_ctrl_base_main_get_vpivci_instance(vpi, vci);
      if (inst == nullptr || inst->ptSm == nullptr || !program_gone(&inst->tAtm.tRun, pid, ev)) return;
      inst->dwProcess = 0;
      // During STOPPING the end finishes the stop and the circuit entry is then deleted. At any
      // other time the end was unexpected and is reported as the base being lost.
      if (if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_STOPPING) {
        run_machine(ctx, inst);
        if_ctrl_base_main_del_vpivci_instance(vpi, vci);
      } else {
        send_lost(inst);
      }
      return;
    }
    // These reports name the base by the control header's instance number.
    case IF_CE_LACP_STARTED:
    case IF_CE_LLDPAD_STARTED:
      if (!vl_ok(ctx.msg()->tCtrl.bInstNr, "MSG_CE_IF_COMMON")) return;
      inst = if_ctrl_base_main_get_instance(ctx.msg()->tCtrl.bInstNr);
      if (inst == nullptr || inst->ptSm == nullptr) return;
      if (!program_taken(ev == IF_CE_LACP_STARTED ? &inst->tEth.tLacp : &inst->tEth.tLldp, pid, ev)) return;
      run_machine(ctx, inst);
      return;
    case IF_CE_LACP_ENDED:
    case IF_CE_LLDPAD_ENDED: {
      // The physical line is checked against MAX_PL_TYPE before it is used to look up a table row.
      if (get_be32(&b[CE_IF_PL_AT]) >= MAX_PL_TYPE) {
        IFBM_LOG("illegal PL <%u> in MSG_CE_IF_COMMON event %d, dropped", get_be32(&b[CE_IF_PL_AT]), ev);
        return;
      }
      inst = eth_instance_of_report(b);
      if (inst == nullptr || inst->ptSm == nullptr) return;
      if (!program_gone(ev == IF_CE_LACP_ENDED ? &inst->tEth.tLacp : &inst->tEth.tLldp, pid, ev)) return;
      if (if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_STOPPING_ADDITIONAL) {
        run_machine(ctx, inst);
      } else {
        send_lost(inst);
      }
      return;
    }
    case IF_CE_HOSTAPD_STARTED:
    case IF_CE_HOSTAPD_ENDED:
      if (!pid_ok(pid, ev)) return;
      // hostapd always belongs to the base of VL_MANAGEMENT_2.
      inst = find_instance(VL_MANAGEMENT_2);
      if (inst == nullptr || !program_running(&inst->tWlan.tRun)) {
        IFBM_LOG("no hostapd started, event %d dropped", ev);
        return;
      }
      if (ev == IF_CE_HOSTAPD_STARTED) {
        if (!program_taken(&inst->tWlan.tRun, pid, ev)) return;
        inst->dwProcess = static_cast<uint32_t>(pid);
        if (if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_STOPPING) {
          // Released before hostapd was known: it is stopped now, its end report finishes.
          if_ctrl_base_signal_program(&inst->tWlan.tRun, inst->bDeviceRemoved == 1 ? SIGKILL : SIGTERM, "hostapd");
          return;
        }
        run_machine(ctx, inst);
        return;
      }
      // The end counts only for the program that the start named; the process is then cleared.
      if (!program_gone(&inst->tWlan.tRun, pid, ev)) return;
      inst->dwProcess = 0;
      if (if_ctrl_base_state(inst) == IF_CTRL_BASE_INTERFACE_STATE_STOPPING) {
        run_machine(ctx, inst);
      } else {
        send_lost(inst);
      }
      return;
    default:
      IFBM_LOG("ignore Event %d (MSG_CE_IF_COMMON)", ev);
  }
}

void expiry(const IF_BASE_CTX_TYPE &ctx) {
  // The expired line is read from byte 17. The base is reported lost to if_ctrl and its machine
  // does not run.
  const uint8_t vl = msg_bytes(ctx.msg())[EXPIRY_VL_AT];
  if (!vl_ok(vl, "MSG_EXPIRY")) return;
  IF_CTRL_BASE_INSTANCE_TYPE *inst = if_ctrl_base_main_get_instance(vl);
  if (inst == nullptr) return;
  send_lost(inst);
}

// Runs the line's machine with the message, dropping out of range lines and lines whose base has
// no machine.
void run_machine_of_vl(const IF_BASE_CTX_TYPE &ctx, uint8_t vl, const char *what) {
  if (!vl_ok(vl, what)) return;
  IF_CTRL_BASE_INSTANCE_TYPE *inst = if_ctrl_base_main_get_instance(vl);
  if (inst == nullptr || inst->ptSm == nullptr) return;
  run_machine(ctx, inst);
}

void if_common(const IF_BASE_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = ctx.msg();
  const uint8_t ev = m->abBody[0];
  if (ev != IF_EV_BASE) {
    IFBM_LOG("ignore Event %d (MSG_CC_IF_COMMON)", ev);
    return;
  }
  // Byte 16 decides: 1 is a request, 0 a release, and anything else is logged. bVlId is checked
  // only for a release.
  const bool up = msg_bytes(m)[IF_REQ_UP_AT] == 1;
  if (!vl_ok(m->tCtrl.bInstId, "MSG_CC_IF_COMMON") || (!up && !vl_ok(m->tCtrl.bVlId, "MSG_CC_IF_COMMON"))) return;
  // The physical line must stay below MAX_PL_TYPE, the size of the instance table.
  if (m->tCtrl.ePhysicLineId >= MAX_PL_TYPE) {
    IFBM_LOG("illegal PL <%d> in MSG_CC_IF_COMMON, dropped", m->tCtrl.ePhysicLineId);
    return;
  }
  if (up) {
    interface_request(ctx);
  } else if (msg_bytes(m)[IF_REQ_UP_AT] == 0) {
    interface_release(ctx);
  } else {
    IFBM_LOG("ignore byte 16 <%d> of MSG_CC_IF_COMMON event 2", msg_bytes(m)[IF_REQ_UP_AT]);
  }
}

}  // namespace

ALL_CONF_TYPE *const ptIfBaseConf = &g_conf;

void if_base_log(const char *tag, int line, const char *function, const char *format, ...) {
  // Text longer than half of ERROR_REPORT_BUFSIZE is cut by vsnprintf.
  char text[ERROR_REPORT_BUFSIZE / 2];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The eth type's lines stay off the online debug channel.
  const uint16_t flags = strcmp(tag, "IFBE") == 0 ? ERR_SYSLOG | ERR_STDERR : ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR;
  error_report(flags, SEV_PRINT, LOG_RED "%s %4d %s:" LOG_COL(55) "%s" LOG_RESET, tag, line, function, text);
}

const ACCESS_PROFILE_TYPE *if_ctrl_base_access_profile() { return conf_selected_access_profile(&g_conf); }

// ---- instances ----

IF_CTRL_BASE_INSTANCE_TYPE *if_ctrl_base_main_get_instance(uint8_t vl) {
  if (vl >= NOF_VIRTUAL_LINES) return nullptr;
  const IF_CTRL_BASE_REQUEST_TYPE &r = a1tIfBaseRequest[vl];
  if (is_adsl_atm(r.ePhysicLineId, r.wPlatform, r.eAccess)) {
    IF_CTRL_BASE_INSTANCE_TYPE *i = if_ctrl_base_main_get_vpivci_instance(r.bVpi, r.wVci);
    return i != nullptr ? i : if_ctrl_base_main_add_vpivci_instance(r.bVpi, r.wVci);
  }
  const PHYS_MODULE_ENTRY_TYPE *row = find_row(r.ePhysicLineId, r.wPlatform, r.eAccess);
  if (row == nullptr || row->eInstance >= MAX_PL_TYPE) {
    IFBM_LOG("no instance could be found for PL:%u Plattform:%d Access:%u Device:%d!", r.ePhysicLineId, r.wPlatform,
             r.eAccess, IF_BASE_DEVICE_PLATFORM);
    return nullptr;
  }
  return &a1tIfBaseInstance[row->eInstance];
}

IF_CTRL_BASE_INSTANCE_TYPE *if_ctrl_base_main_add_vpivci_instance(uint8_t vpi, uint16_t vci) {
  // std::list keeps the entry's address fixed, so the returned pointer stays valid until the entry
  // is deleted. No duplicate check is made here.
  VPI_VCI_INSTANCE_TYPE &e = g_vpivci.emplace_back();
  e.bVpi = vpi;
  e.wVci = vci;
  memset(&e.tInstance, 0, sizeof e.tInstance);
  e.tInstance.ptAllConf = &g_conf;
  return &e.tInstance;
}

IF_CTRL_BASE_INSTANCE_TYPE *if_ctrl_base_main_get_vpivci_instance(uint8_t vpi, uint16_t vci) {
  // The first entry with the pair wins.
  for (VPI_VCI_INSTANCE_TYPE &e : g_vpivci) {
    if (e.bVpi == vpi && e.wVci == vci) return &e.tInstance;
  }
  return nullptr;
}

// Frees the entry's machine before erasing it; any pointer to its instance is invalid afterwards.
// A pair that is not in the list is only logged.
void if_ctrl_base_main_del_vpivci_instance(uint8_t vpi, uint16_t vci) {
  for (auto it = g_vpivci.begin(); it != g_vpivci.end(); ++it) {
    if (it->bVpi == vpi && it->wVci == vci) {
      adt_sm_free(&it->tInstance.ptSm);
      g_vpivci.erase(it);
      return;
    }
  }
  IFBM_LOG("VPI/VCI not in instance list");
}

size_t if_ctrl_base_main_vpivci_count() { return g_vpivci.size(); }

// Sends the start result when up and the stop result when down, in either case with the base's
// name and MAC.
void if_ctrl_base_main_send_base_name(uint8_t vl, const IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t up) {
  send_answer(vl, IF_EV_BASE_ANSWER, static_cast<uint8_t>(inst->ePhysicLineId),
              up != 0 ? inst->bStartResult : inst->bStopResult, inst->acIfName, inst->abMac);
}

// Answers every line with the base's physical line and platform. When down, each record is emptied
// first, so those lines read as having no request afterwards.
void if_ctrl_base_main_send_pending_requests(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t up) {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IF_CTRL_BASE_REQUEST_TYPE &r = a1tIfBaseRequest[vl];
    if (r.ePhysicLineId != inst->ePhysicLineId || r.wPlatform != inst->wPlatform) continue;
    if (up == 0) reset_record(r);
    if_ctrl_base_main_send_base_name(vl, inst, up);
  }
}

// Answers only lines with a request on this circuit. When down, only their VPI/VCI are zeroed; the
// physical line and platform stay.
void if_ctrl_base_main_send_pending_requests_VPI_VCI(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t up) {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IF_CTRL_BASE_REQUEST_TYPE &r = a1tIfBaseRequest[vl];
    if (r.bVpi != inst->tAtm.bVpi || r.wVci != inst->tAtm.wVci || record_none(r)) continue;
    if (up == 0) {
      r.bVpi = 0;
      r.wVci = 0;
    }
    if_ctrl_base_main_send_base_name(vl, inst, up);
  }
}

// A base that never started reports stop result 0 to all its lines, and the stored value is
// restored after the answers. For example, start 0 with stop 1 sends 0, and bStopResult is back to
// 1 afterwards.
void if_ctrl_base_main_send_gone(IF_CTRL_BASE_INSTANCE_TYPE *inst, bool by_vpi_vci) {
  const uint8_t stop = inst->bStopResult;
  if (inst->bStartResult == 0) inst->bStopResult = 0;
  if (by_vpi_vci) {
    if_ctrl_base_main_send_pending_requests_VPI_VCI(inst, 0);
  } else {
    if_ctrl_base_main_send_pending_requests(inst, 0);
  }
  inst->bStopResult = stop;
}

// Empties only the first line's record; the records of other lines on the base are left as they
// are.
void if_ctrl_base_main_release_instance(IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  if (inst->dwFirstVl < NOF_VIRTUAL_LINES) reset_record(a1tIfBaseRequest[inst->dwFirstVl]);
}

// ---- machines ----

void if_ctrl_base_register_states(IF_CTRL_BASE_INSTANCE_TYPE *inst, const IF_CTRL_BASE_HANDLERS_TYPE &h) {
  if (inst->ptSm == nullptr) {
    adt_sm_new_with_states(&inst->ptSm, BASE_STATES, h.dwNofStates);
    inst->ptHandlers = &h;
  }
}

// Changes the state without running the machine.
void if_ctrl_base_set_state(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint32_t state) { adt_sm_set_state_id(&inst->ptSm, state); }

// Sets the state and runs the new state's handler with the given message.
void if_ctrl_base_goto_state(const IF_BASE_CTX_TYPE &ctx, IF_CTRL_BASE_INSTANCE_TYPE *inst, uint32_t state) {
  adt_sm_set_state_id(&inst->ptSm, state);
  run_machine(ctx, inst);
}

// The handler sees a context whose message is null.
void if_ctrl_base_goto_state(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint32_t state) {
  LX_MSG_TYPE *none = nullptr;
  if_ctrl_base_goto_state(IF_BASE_CTX_TYPE{&none}, inst, state);
}

// An instance without a machine reads as IDLE.
uint32_t if_ctrl_base_state(const IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  return inst->ptSm != nullptr ? inst->ptSm->dwCurStateId : IF_CTRL_BASE_INTERFACE_STATE_IDLE;
}

// The handle is cleared, then filled with the id as big-endian in bytes 0-1 and the first virtual
// line in byte 2.
void if_ctrl_base_start_timer(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint16_t id, uint32_t seconds) {
  inst->tTimer = TIMER_HANDLE_TYPE{};
  put_be16(&inst->tTimer.abId[0], id);
  inst->tTimer.abId[2] = static_cast<uint8_t>(inst->dwFirstVl);
  start_timer(&inst->tTimer, seconds);
}

void if_ctrl_base_stop_timer(IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  // A sequence of 0 means no timer is running, so there is nothing to stop.
  if (inst->tTimer.dwSeq.get() != 0) stop_timer(&inst->tTimer);
}

bool if_ctrl_base_process_ok(uint32_t process) {
  // Never the own queue: the request closes the channel to its destination first, and the own
  // channel is the process's reader.
  if (process != IPC_TIMER && process != static_cast<uint32_t>(OwnProcessId) && process < IPC_NONE) return true;
  IFBM_LOG("illegal process <%u> in the request, no circuit request sent", process);
  return false;
}

void if_ctrl_base_send_statistics(const IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t event) {
  // The key starts zeroed, so the bytes not set read 0; the name is copied from byte 9 for at most
  // IF_NAME_SIZE bytes.
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE] = {};
  key[4] = static_cast<uint8_t>(inst->ePhysicLineId);
  put_be32(&key[5], 2);
  strncpy(reinterpret_cast<char *>(&key[9]), inst->acIfName, IF_NAME_SIZE);
  key[29] = static_cast<uint8_t>(inst->ePhysicLineId);
  key[30] = 1;
  send_cc_if_statistics(event, key);
}

bool if_ctrl_base_signal_program(const PROGRAM_RECORD_TYPE *run, int sig, const char *what) {
  if (program_signal(run, sig)) return true;
  IFBM_LOG("%s: pid <%d> is no program of control process <%d>, signal %d not sent", what,
           static_cast<int>(run->tProgram), static_cast<int>(run->tCtrl), sig);
  return false;
}

bool if_ctrl_base_name_valid(const char *name, size_t size) {
  // The length is counted within size only, so the name needn't be terminated. It must be 1 to
  // IF_NAME_MAX characters: for example "eth0.5" passes, while "" and "a/b" fail.
  const size_t n = strnlen(name, size);
  if (n == 0 || n > IF_NAME_MAX) return false;
  // The std::string copies give terminated text for the comparisons with "." and "..".
  if (strcmp(std::string(name, n).c_str(), ".") == 0 || strcmp(std::string(name, n).c_str(), "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- the process ----

void if_ctrl_base_main_init() {
  // Order matters: the configuration is zeroed before the access mode flags are derived from it
  // and before the instances point at it again. Circuit machines and parked messages are freed
  // before their containers are cleared.
  for (IF_CTRL_BASE_REQUEST_TYPE &r : a1tIfBaseRequest) reset_record(r);
  memset(&g_conf, 0, sizeof g_conf);
  update_access_mode_flags(&g_conf);
  bIfBaseMacOffsetCounter = 0;
  for (IF_CTRL_BASE_INSTANCE_TYPE &i : a1tIfBaseInstance) fresh_instance(i);
  for (VPI_VCI_INSTANCE_TYPE &e : g_vpivci) adt_sm_free(&e.tInstance.ptSm);
  g_vpivci.clear();
  for (LX_MSG_TYPE *&m : g_parked) release_msg(&m);
  g_parked.clear();
}

// Freeing everything is the same as a fresh start.
void if_ctrl_base_main_free_all() { if_ctrl_base_main_init(); }

size_t if_ctrl_base_main_parked_count() { return g_parked.size(); }

void if_ctrl_base_main_dispatch(LX_MSG_TYPE **msg) {
  const IF_BASE_CTX_TYPE ctx{msg};
  LX_MSG_TYPE *m = *msg;
  // What a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  // For example, wLength 20 gives used 24, and every byte from 24 to the end of the message buffer
  // is cleared.
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  const uint16_t type = msg_type(m);

  // Configuration messages return before replay_parked, so they never replay parked requests.
  if (m->tCtrl.bMsgTypeId == CONFIG_ID) {
    if (conf_chain_message(type)) {
      conf_chain_take(IPC_IF_CTRL_BASE_MAIN, msg, &g_conf);
    } else {
      IFBM_LOG("ignore configuration MSG %d", type);
    }
    return;
  }
  switch (type) {
    case MSG_CC_IF_COMMON: if_common(ctx); break;
    case MSG_CE_IF_COMMON: outside_program_report(ctx); break;
    case MSG_CE_IF_IND:
      if (m->abBody[0] == 0) run_machine_of_vl(ctx, m->tCtrl.bVlId, "MSG_CE_IF_IND");
      break;
    case MSG_CE_SERVICE_COMMON:
      if (m->abBody[0] == SERVICE_EV_A || m->abBody[0] == SERVICE_EV_B) {
        run_machine_of_vl(ctx, m->tCtrl.bVlId, "MSG_CE_SERVICE_COMMON");
      } else {
        IFBM_LOG("ignore Event %d", m->abBody[0]);
      }
      break;
    case MSG_EXPIRY: expiry(ctx); break;
    default: IFBM_LOG("ignore MSG %d", type);
  }
  // Runs after every other message, since any of them may have brought a base down.
  replay_parked();
}

void if_ctrl_base_main_comm_message_evaluation() {
  // Starts from empty state, then handles messages forever. After each dispatch the message is
  // released, unless a handler kept it and set m to null.
  if_ctrl_base_main_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IF_CTRL_BASE_MAIN, 0);
    if_ctrl_base_main_dispatch(&m);
    release_msg(&m);
  }
}
