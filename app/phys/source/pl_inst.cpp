// The physical-line instances: the binding of every LX_PL_TYPE to its port, the creation of an
// instance, and the callbacks through which a port reports back.
#include "phys/source/pl_inst.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/source/pl_ctrl.h"

// One slot per line id, null until pl_inst_new fills it the first time a message selects that
// line.
PL_INST_TYPE *a1ptPlInst[MAX_PL_TYPE] = {};

namespace {

// Each row holds the line id (equal to its index, which is checked below), the port name, the port
// family, and whether the port's service is set from the message's bSvcId at creation. gpon_sfp2,
// otdr, fms and cal have no family, so their instances get no port operations.
constexpr PL_LINE_BINDING_TYPE PL_LINES[MAX_PL_TYPE] = {
    {PL_XDSL, "xdsl", &PL_PORT_XDSL, false},
    {PL_SHDSL, "shdsl", &PL_PORT_SHDSL, false},
    {PL_ETH0, "eth0", &PL_PORT_ETH0, false},
    {PL_ETH1, "eth1", &PL_PORT_ETH1, false},
    {PL_ETH2, "eth2", &PL_PORT_ETH2, false},
    {PL_ETH3, "eth3", &PL_PORT_ETH3, false},
    {PL_ETH4, "eth4", &PL_PORT_ETH4, false},
    {PL_WLAN, "wlan", &PL_PORT_WLAN, true},
    {PL_GPON_SFP1, "gpon_sfp1", &PL_PORT_GPON_SFP1, false},
    {PL_GPON_SFP2, "gpon_sfp2", nullptr, false},
    {PL_XGSPON_SFP1, "xgspon_sfp1", &PL_PORT_XGSPON_SFP1, false},
    {PL_OPM_SFP1, "opm_sfp1", &PL_PORT_OPM_SFP1, false},
    {PL_OPM_SFP2, "opm_sfp2", &PL_PORT_OPM_SFP2, false},
    {PL_OFF_SFP1, "off_sfp1", &PL_PORT_OFF_SFP1, false},
    {PL_OFF_SFP2, "off_sfp2", &PL_PORT_OFF_SFP2, false},
    {PL_USB_ETH, "usb_eth", &PL_PORT_USB_ETH, false},
    {PL_USB_MOBILE_RADIO, "usb_mobile_radio", &PL_PORT_USB_MOBILE_RADIO, false},
    {PL_OPM, "opm", &PL_PORT_OPM, false},
    {PL_RAVELL, "ravell", &PL_PORT_RAVELL, false},
    {PL_INTERN_ETH, "intern_eth", &PL_PORT_INTERN_ETH, false},
    {PL_ETH5, "eth5", &PL_PORT_ETH5, false},
    {PL_GPON_SFP3, "gpon_sfp3", &PL_PORT_GPON_SFP3, false},
    {PL_GHN_SFP1, "ghn_sfp1", &PL_PORT_GHN_SFP1, false},
    {PL_LAN_TEST, "lan_test", &PL_PORT_LAN_TEST, false},
    {PL_XGSPON, "xgspon", &PL_PORT_XGSPON, false},
    {PL_LAN4, "lan4", &PL_PORT_LAN4, false},
    {PL_ETH_SFP3, "eth_sfp3", &PL_PORT_ETH_SFP3, false},
    {PL_CU, "cu", &PL_PORT_CU, false},
    {PL_E1, "e1", &PL_PORT_E1, false},
    {PL_WLAN_INT, "wlan_int", &PL_PORT_WLAN_INT, true},
    {PL_TEL, "tel", &PL_PORT_TEL, false},
    {PL_OTDR, "otdr", nullptr, false},
    {PL_FMS, "fms", nullptr, false},
    {PL_RPF, "rpf", &PL_PORT_RPF, false},
    {PL_OPM_INT, "opm_int", &PL_PORT_OPM_INT, false},
    {PL_CAL, "cal", nullptr, false},
    {PL_BLUETOOTH, "bluetooth", &PL_PORT_BLUETOOTH, true},
    {PL_BLUETOOTH_USB, "bluetooth_usb", &PL_PORT_BLUETOOTH_USB, true},
};

constexpr bool binding_in_id_order() {
  for (uint8_t i = 0; i < MAX_PL_TYPE; ++i) {
    if (PL_LINES[i].ePhysicLineId != i) return false;
  }
  return true;
}
// A row out of place would bind a line to another line's port and name; this stops the build
// instead.
static_assert(binding_in_id_order());

// One table shared by every port, handed over in pl_inst_new through fpRegCb.
constexpr PL_INST_CALLBACKS_TYPE CALLBACKS = {
    pl_inst_cb_handler_up,   pl_inst_cb_handler_down, pl_inst_cb_handler_removed, pl_inst_cb_handler_ready,
    pl_inst_cb_handler_term, pl_inst_cb_handler_rate, pl_inst_cb_get_instance,
};

// A port's indication carries the access at byte 17 and the platform big-endian at bytes 18 and
// 19.
constexpr size_t LINE_INFO_AT = 17;  // message bytes 17..19 of a port's indication: access, platform

// The callbacks act on the context's instance; it has none once a replayed message released it.
bool no_instance(const PL_CTX_TYPE &ctx, const char *callback) {
  if (ctx.ptPlInst != nullptr) return false;
  PL_LOG(ctx, "%s: no instance, ignored", callback);
  return true;
}

// The instance's state 0..4: a line that has not begun to abort or stop.
bool before_aborting(const PL_CTX_TYPE &ctx) { return pl_inst_state(ctx) < PL_STATE_ABORTING; }

}  // namespace

const PL_LINE_BINDING_TYPE *pl_line_binding(uint8_t line) { return line < MAX_PL_TYPE ? &PL_LINES[line] : nullptr; }

// Null both for an id out of range and for a line without a family.
const PL_PORT_FAMILY_TYPE *pl_port_family(uint8_t line) {
  return line < MAX_PL_TYPE ? PL_LINES[line].ptFamily : nullptr;
}

// Needs a line below MAX_PL_TYPE, which select_instance checks. calloc zeroes the fields not set
// here, among them eLinkState, boHwData, the rates and every a1eVlUser entry. The slot is filled
// before the family check, so a line without a port still gets an instance that logs under its own
// name.
void pl_inst_new(PL_CTX_TYPE &ctx) {
  const uint8_t line = ctx.ePlPhysicLineId;
  auto *inst = static_cast<PL_INST_TYPE *>(calloc(1, sizeof(PL_INST_TYPE)));
  if (inst == nullptr) error_report(7, 3, "calloc()");
  a1ptPlInst[line] = inst;
  adt_sm_new_with_states(&inst->ptSm, PL_INST_STATES, PL_NOF_STATES);
  inst->ePhysicLineId = line;
  inst->eLastMcInd = PL_MC_IND_NONE_YET;
  // Gives each line its own range of timer ids, offset by the line id from PL_TIMER_ID_BASE.
  inst->bTimerIdBase = static_cast<uint8_t>(line + PL_TIMER_ID_BASE);
  inst->boRemoved = 0;
  inst->boLineLost = 1;
  inst->boCloseOnDeact = 1;
  inst->boAbortReply = 0;
  inst->tUpper = {0, IPC_NONE, PHYSIC_LINE_ID, IPC_IF_CTRL};
  inst->dwIfaceTimeout = 0;
  adt_ddllist_new(&inst->ptDeferredMsgs);

  const PL_LINE_BINDING_TYPE &b = PL_LINES[line];
  // The port name is cut to the size of caPortName.
  snprintf(inst->caPortName, sizeof inst->caPortName, "%s", b.pcPortName);
  if (b.ptFamily == nullptr) {
    pl_log(inst, __LINE__, __func__, "unknown LX_PL_TYPE <%d>", line);
    return;
  }
  const PL_PORT_OPS_TYPE *ops = b.ptFamily->ptOps;
  // Reads the service id from the message in hand, so that message must be present when the
  // binding asks for it; this runs before the port's callbacks are registered.
  if (b.boSetService) ops->fpSetService(line, ctx.ptPlMsg->tCtrl.bSvcId);
  inst->fpStart = ops->fpStart;
  inst->fpOpen = ops->fpOpen;
  inst->fpClose = ops->fpClose;
  inst->fpInd = ops->fpInd;
  ops->fpRegCb(line, &CALLBACKS);
}

// Frees each instance that exists; empty slots are skipped.
void pl_inst_free_all() {
  for (PL_INST_TYPE *inst : a1ptPlInst) {
    if (inst != nullptr) pl_inst_free(inst);
  }
}

// A port that stayed open (a lost line is released without closing it) reports its link and its
// readiness to the next instance of its line too, while that one still waits for the menu or for
// hal_ctrl: the line has no hardware data then (its base interface above all), and reporting it up
// or ready would give its users a line without an interface and skip its activation. The line is
// reported once it has been opened.
static bool has_hw_data(const PL_CTX_TYPE &ctx, const char *what) {
  if (ctx.ptPlInst->boHwData != 0) return true;
  PL_LOG(ctx, "ignored that interface is %s before the line has its hardware data, in state<%s>", what,
         adt_sm_get_state_as_string(&ctx.ptPlInst->ptSm));
  return false;
}

// The checks run in this order: instance, state, hardware data. Only then is the link marked up,
// every virtual line told it is activated, requesting or failing users marked answered, and the MC
// indication sent.
void pl_inst_cb_handler_up(PL_CTX_TYPE &ctx) {
  if (no_instance(ctx, __func__)) return;
  if (!before_aborting(ctx)) {
    PL_LOG(ctx, "ignored that interface is up again, because in state<%s>",
           adt_sm_get_state_as_string(&ctx.ptPlInst->ptSm));
    return;
  }
  if (!has_hw_data(ctx, "up")) return;
  ctx.ptPlInst->eLinkState = PL_LINK_STATE_UP;
  pl_inst_send_msg_cc_ind_all(ctx, PL_EV_ACTIVATED);
  for (uint32_t &u : ctx.ptPlInst->a1eVlUser) {
    if (u == PL_USER_REQUESTED || u == PL_USER_FAILING) u = PL_USER_ANSWERED;
  }
  pl_inst_send_msg_mc_ind(ctx, PL_MC_IND_UP);
}

// boLineLost is recorded in every state, but the link is taken down only before aborting.
void pl_inst_cb_handler_down(PL_CTX_TYPE &ctx, uint8_t boLineLost) {
  if (no_instance(ctx, __func__)) return;
  ctx.ptPlInst->boLineLost = boLineLost;
  if (before_aborting(ctx)) pl_inst_link_down(ctx);
}

// The line counts as lost even when the removal itself is ignored, because the flag is set before
// the state check.
void pl_inst_cb_handler_removed(PL_CTX_TYPE &ctx) {
  if (no_instance(ctx, __func__)) return;
  ctx.ptPlInst->boLineLost = 1;
  if (!before_aborting(ctx)) {
    PL_LOG(ctx, "ignored that interface is removed, because in state<%s>",
           adt_sm_get_state_as_string(&ctx.ptPlInst->ptSm));
    return;
  }
  ctx.ptPlInst->boRemoved = 1;
  pl_inst_link_down(ctx);
}

// Hardware data is required only in states up to ACTIVATING_P2, and the timer is stopped in any
// state. Only those early states move to ACTIVATED, get the default interface timeout and replay
// the deferred messages.
void pl_inst_cb_handler_ready(PL_CTX_TYPE &ctx) {
  if (no_instance(ctx, __func__)) return;
  if (pl_inst_state(ctx) <= PL_STATE_ACTIVATING_P2 && !has_hw_data(ctx, "ready")) return;
  pl_inst_stop_timer(ctx);
  if (pl_inst_state(ctx) > PL_STATE_ACTIVATING_P2) return;
  pl_inst_set_state(ctx, PL_STATE_ACTIVATED);
  ctx.ptPlInst->dwIfaceTimeout = PL_IFACE_TIMEOUT_S;
  pl_inst_replay_deferred(ctx);
}

void pl_inst_cb_handler_term(PL_CTX_TYPE &ctx) {
  if (no_instance(ctx, __func__)) return;
  // The timer is restarted only when a timeout is set, either by MSG_CE_OPCB_UPDATE_IND or by the
  // ready callback.
  if (ctx.ptPlInst->dwIfaceTimeout != 0) pl_inst_restart_timer(ctx, PL_TIMER_IFACE_TERM);
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, PL_HAL_CC_COMMON_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.ePhysicLineId = static_cast<uint8_t>(ctx.ptPlInst->ePhysicLineId);
  m->abBody[0] = PL_EV_DEACTIVATE;
  // A buffer that could not be sent is released here; a sent one belongs to hal_ctrl.
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

void pl_inst_cb_handler_rate(PL_CTX_TYPE &ctx, uint64_t qwDown, uint64_t qwUp) {
  if (no_instance(ctx, __func__)) return;
  // When both rates equal the stored ones, nothing is stored or sent.
  if (convert_prefix_style_bitrate_to_qword(ctx.ptPlInst->tRateDown) == qwDown &&
      convert_prefix_style_bitrate_to_qword(ctx.ptPlInst->tRateUp) == qwUp) {
    return;
  }
  convert_qword_to_prefix_style_bitrate(qwDown, &ctx.ptPlInst->tRateDown);
  convert_qword_to_prefix_style_bitrate(qwUp, &ctx.ptPlInst->tRateUp);
  // Only virtual lines with a user get the new rates.
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    if (ctx.ptPlInst->a1eVlUser[vl] != PL_USER_NONE) pl_inst_send_cc_info(ctx, vl);
  }
}

PL_INST_TYPE *pl_inst_cb_get_instance(PL_CTX_TYPE &ctx) {
  // Without an instance or a message it returns as is and updates nothing.
  if (ctx.ptPlInst == nullptr || ctx.ptPlMsg == nullptr) return ctx.ptPlInst;
  const uint8_t *b = msg_bytes(ctx.ptPlMsg);
  ctx.ptPlInst->tLineInfo.bAccess = b[LINE_INFO_AT];
  // For example, bytes 0x01 and 0x02 give platform 0x0102, which is 258.
  ctx.ptPlInst->tLineInfo.wPlatform = get_be16(&b[LINE_INFO_AT + 1]);
  return ctx.ptPlInst;
}
