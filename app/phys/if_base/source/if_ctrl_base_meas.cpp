// The interface types of lines without a network interface of their own to bring up (the LTE modem,
// the optical power meters and fibre ports, the spectrum accessory, the pure measurement ports):
// a request is answered at once with the name from the request, a release at once too. The types
// differ only in the size of their machine and whether they clear the MAC offset, so they are rows
// of one table sharing one set of handlers.
#include <iterator>

#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_types.h"

namespace {

IF_CTRL_BASE_INSTANCE_TYPE *inst(const IF_BASE_CTX_TYPE &ctx) { return ctx.ptInst; }

void meas_state_idle(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STARTING);
}

void meas_state_starting(const IF_BASE_CTX_TYPE &ctx) {
  inst(ctx)->bStartResult = 1;
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  if_ctrl_base_main_send_pending_requests(inst(ctx), 1);
}

void meas_state_nothing(const IF_BASE_CTX_TYPE &ctx) {}

void meas_state_deact_awaiting(const IF_BASE_CTX_TYPE &ctx) {
  if_ctrl_base_goto_state(ctx, inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
}

void meas_state_stopping(const IF_BASE_CTX_TYPE &ctx) {
  inst(ctx)->bStopResult = 1;
  if_ctrl_base_main_send_pending_requests(inst(ctx), 0);
  if_ctrl_base_set_state(inst(ctx), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

constexpr IF_CTRL_BASE_HANDLERS_TYPE handlers(uint32_t states) {
  return {{meas_state_idle, meas_state_starting, meas_state_nothing, meas_state_deact_awaiting, meas_state_stopping,
           meas_state_nothing, meas_state_nothing, meas_state_nothing},
          states};
}

struct MeasType {
  IF_CTRL_BASE_HANDLERS_TYPE states;
  bool clears_mac_offset;
};
enum : uint8_t { LTE, OTDR, CU, E1, OPM, FMS, RAVELL, OFF_SFP, TEL, BLUETOOTH, CAL, RPF, NOF_MEAS_TYPES };
constexpr MeasType MEAS_TYPES[] = {
    {handlers(IF_CTRL_BASE_NOF_STATES), false},
    {handlers(IF_CTRL_BASE_NOF_STATES), false},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), false},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
    {handlers(IF_CTRL_BASE_NOF_5_STATES), true},
};
static_assert(std::size(MEAS_TYPES) == NOF_MEAS_TYPES);

void reg(IF_CTRL_BASE_INSTANCE_TYPE *i, uint8_t type) {
  if_ctrl_base_register_states(i, MEAS_TYPES[type].states);
  if (MEAS_TYPES[type].clears_mac_offset) i->bMacOffset = 0;
}

}  // namespace

void reg_if_ctrl_base_lte_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, LTE); }
void reg_if_ctrl_base_otdr_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, OTDR); }
void reg_if_ctrl_base_cu_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, CU); }
void reg_if_ctrl_base_e1_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, E1); }
void reg_if_ctrl_base_opm_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, OPM); }
void reg_if_ctrl_base_fms_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, FMS); }
void reg_if_ctrl_base_ravell_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, RAVELL); }
void reg_if_ctrl_base_off_sfp_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, OFF_SFP); }
void reg_if_ctrl_base_tel_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, TEL); }
void reg_if_ctrl_base_bluetooth_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, BLUETOOTH); }
void reg_if_ctrl_base_cal_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, CAL); }
void reg_if_ctrl_base_rpf_sm(IF_CTRL_BASE_INSTANCE_TYPE *i) { reg(i, RPF); }
