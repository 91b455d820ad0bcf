// The SHDSL interface types: the interface exists (the SHDSL driver makes it); in ATM transport
// the circuit is set first. shdsl_vr9 asks hal_ctrl for it and brings the interface up when its
// machine runs next (the hardware side's answer MSG_CE_IF_IND, guarded by a 40-second timer, or a
// service event 43 or 44); shdsl_imx6 sends it to the process the request names and goes on at once.
#include <iterator>

#include "common_lib/configuration/source/conf_select.h"

#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_types.h"
#include "phys/if_base/source/if_hardware.h"

namespace {

constexpr uint8_t TRANSPORT_ATM = 0, TRANSPORT_EFM = 1;
constexpr uint8_t SHDSL_PL = 1;
constexpr uint16_t TIMER_CIRCUIT = 1;
constexpr uint32_t CIRCUIT_SECONDS = 40;
constexpr uint8_t NO_VPI = 255;
constexpr uint16_t NO_VCI = 65535;

struct ShdslType {
  bool boAwaitsCircuit;  // the circuit goes to hal_ctrl and its answer is awaited
  bool boEfmStatistics;  // statistics only in EFM transport (else always)
};
enum : uint8_t { VR9, IMX6 };
constexpr ShdslType SHDSL_TYPES[] = {{true, true}, {false, false}};

IF_CTRL_BASE_INSTANCE_TYPE *inst(const IF_BASE_CTX_TYPE &ctx) { return ctx.ptInst; }
const ShdslType &type(const IF_BASE_CTX_TYPE &ctx) { return SHDSL_TYPES[inst(ctx)->bVariant == IMX6 ? IMX6 : VR9]; }
bool statistics(const IF_BASE_CTX_TYPE &ctx) {
  return !type(ctx).boEfmStatistics || inst(ctx)->bTransport == TRANSPORT_EFM;
}

// Sets the circuit where the transport asks for one; true when its answer is awaited.
bool start_operation(const IF_BASE_CTX_TYPE &ctx) {
  IF_CTRL_BASE_INSTANCE_TYPE *i = inst(ctx);
  if (i->bTransport != TRANSPORT_ATM) return false;
  const uint8_t vl = static_cast<uint8_t>(i->dwFirstVl);
  if (type(ctx).boAwaitsCircuit) {
    if_hardware_set_xdsl_atm_vc(i->tAtm.bVpi, i->tAtm.wVci, i->tAtm.bEncapsulation, IPC_HAL_CTRL, vl, SHDSL_PL);
    if_ctrl_base_start_timer(i, TIMER_CIRCUIT, CIRCUIT_SECONDS);
    i->boWaitingForCircuit = 1;
    return true;
  }
  if (i->tAtm.bVpi != NO_VPI && i->tAtm.wVci != NO_VCI && if_ctrl_base_process_ok(i->dwProcess)) {
    const uint8_t encapsulation = conf_vl_record(i->ptAllConf, vl)->tAtm.bEncapsulation;
    if_hardware_set_xdsl_atm_vc(i->tAtm.bVpi, i->tAtm.wVci, encapsulation, static_cast<uint8_t>(i->dwProcess), vl,
                                SHDSL_PL);
  }
  return false;
}

void bring_up(const IF_BASE_CTX_TYPE &ctx) {
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_UP, inst(ctx)->acIfName)) {
    inst(ctx)->bStartResult = 1;
    if (statistics(ctx)) if_ctrl_base_send_statistics(inst(ctx), 0);
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  } else {
    inst(ctx)->bStartResult = 0;
    if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  }
}

void shdsl_state_idle(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING);
}

void shdsl_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  inst(ctx)->bStartResult = 0;
  if (start_operation(ctx)) {
    if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL);
    return;
  }
  bring_up(ctx);
}

// Run by the hardware side's answer to the circuit request, and by whatever else the main runs the
// machine with meanwhile (the service events 43 and 44): the interface comes up.
void shdsl_state_starting_add(const IF_BASE_CTX_TYPE &ctx) {
  inst(ctx)->boWaitingForCircuit = 0;
  bring_up(ctx);
}

void shdsl_state_activated(const IF_BASE_CTX_TYPE &ctx) {
  if (inst(ctx)->bTransport == TRANSPORT_ATM) if_ctrl_base_stop_timer(inst(ctx));
  if_ctrl_base_main_send_pending_requests(inst(ctx), 1);
}

void shdsl_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

void shdsl_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_stop_timer(inst(ctx));  // released while the circuit was awaited
  inst(ctx)->boWaitingForCircuit = 0;
  if (statistics(ctx)) if_ctrl_base_send_statistics(inst(ctx), 1);
  if (if_ctrl_base_main_set_interface_and_mac_address(inst(ctx), IF_DOWN, inst(ctx)->acIfName)) {
    inst(ctx)->bStopResult = 1;
  } else {
    if_base_log("COMM", __LINE__, __func__, "%s:   BaseInterface stop error", __func__);
    inst(ctx)->bStopResult = 0;
  }
  if_ctrl_base_main_send_gone(inst(ctx), false);
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

void shdsl_state_reconfigure(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_set_state(inst(ctx), start_operation(ctx) ? IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL
                                                         : IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
}

void shdsl_state_nothing(const IF_BASE_CTX_TYPE &ctx) {}

constexpr IF_CTRL_BASE_HANDLERS_TYPE SHDSL_STATES = {
    {shdsl_state_idle, shdsl_state_starting, shdsl_state_activated, shdsl_state_deact_awaiting, shdsl_state_stopping,
     shdsl_state_starting_add, shdsl_state_nothing, shdsl_state_reconfigure},
    IF_CTRL_BASE_NOF_STATES};

void reg(IF_CTRL_BASE_INSTANCE_TYPE *i, uint8_t variant) {
  if_ctrl_base_register_states(i, SHDSL_STATES);
  i->bVariant = variant;
  i->bMtu1590 = 1;
  i->boWaitingForCircuit = 0;
}

}  // namespace

void reg_if_ctrl_base_shdsl_vr9_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, VR9); }
void reg_if_ctrl_base_shdsl_imx6_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) {
  reg(i, IMX6);
  i->bMacOffset = 0;
}
