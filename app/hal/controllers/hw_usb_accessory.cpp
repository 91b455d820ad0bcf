// The accessory controllers: the USB mobile-radio modem (tUsbMobileRadio, usb_mobile_radio_ctrl), the
// optical power meter in an SFP cage (tOpmSfp1, tOpmSfp2) or on USB (tOpmUsb), all three served by
// opm_ctrl, and the ravell spectrum accessory (tRavell, sp_ctrl).
//
// The meter in an SFP cage uses USB notices only when the open selects the hardware basis, for two
// device kinds, on the line it opens; the others register with every open. Only the modem relays
// other controllers' action-list steps while idle; the ravell controller passes its program's early
// indications on to pl_ctrl and runs its states for every message.
//
// Also here, bound to no record on this board: the optical power meter of an MVL pair's major stack.
#include "common_lib/line_types.h"
#include "hal/controllers/hw_usb_dev.h"
#include "hal/framework/hw_common.h"
#include "hal/process/hal_parts.h"

namespace {

constexpr uint32_t USB_KIND_MOBILE_RADIO = 6, USB_KIND_OPM_USB = 7, USB_KIND_RAVELL = 8, USB_KIND_OPM_SFP_A = 11,
                   USB_KIND_OPM_SFP_B = 12;

const HW_LINE_STATE_TYPE MOBILE_RADIO_STATES[USB_DEV_NOF_STATES] = USB_DEV_STATES("USB_MOBILE_RADIO");
const HW_LINE_STATE_TYPE OPM_STATES[USB_DEV_NOF_STATES] = USB_DEV_STATES("OPTICAL_POWER_METER");
const HW_LINE_STATE_TYPE RAVELL_STATES[USB_DEV_NOF_STATES] = USB_DEV_STATES("RAVELL");

const USB_DEV_MEMBER_TYPE MOBILE_RADIO = {USB_DEV_REG_RULE::ALWAYS, {USB_KIND_MOBILE_RADIO, 0}, 1, PL_USB_MOBILE_RADIO};
const USB_DEV_MEMBER_TYPE OPM_SFP = {USB_DEV_REG_RULE::HW_BASIS, {USB_KIND_OPM_SFP_A, USB_KIND_OPM_SFP_B}, 2,
                                     USB_DEV_INST_FROM_LINE};
const USB_DEV_MEMBER_TYPE OPM_USB = {USB_DEV_REG_RULE::ALWAYS, {USB_KIND_OPM_USB, 0}, 1, PL_OPM};
const USB_DEV_MEMBER_TYPE RAVELL = {USB_DEV_REG_RULE::ALWAYS, {USB_KIND_RAVELL, 0}, 1, PL_RAVELL};

const HW_LINE_DEF_TYPE MOBILE_RADIO_DEF =
    usb_dev_def(USB_DEV_TAG("HW_USB_MOBILE_RADIO"), "usb_mobile_radio", MOBILE_RADIO_STATES,
                MSG_CE_PL_MOBILE_RADIO_REQ, MSG_CE_PL_MOBILE_RADIO_IND, LTE_IND_CLOSED, HW_LINE_RELAY_WHILE_IDLE,
                hw_common_send_mobile_radio_req, &MOBILE_RADIO);
const HW_LINE_DEF_TYPE OPM_SFP_DEF = usb_dev_def(USB_DEV_TAG("HW_OPM"), "opm_sfp", OPM_STATES, MSG_CE_PL_OPM_REQ,
                                                 MSG_CE_PL_OPM_IND, OPM_IND_CLOSED, 0,
                                                 hw_common_send_optical_power_meter_req, &OPM_SFP);
const HW_LINE_DEF_TYPE OPM_USB_DEF = usb_dev_def(USB_DEV_TAG("HW_OPM"), "opm_usb", OPM_STATES, MSG_CE_PL_OPM_REQ,
                                                 MSG_CE_PL_OPM_IND, OPM_IND_CLOSED, 0,
                                                 hw_common_send_optical_power_meter_req, &OPM_USB);
const HW_LINE_DEF_TYPE RAVELL_DEF =
    usb_dev_def(HW_RED_TAG("HW_RAVELL"), "ravell", RAVELL_STATES, MSG_CE_PL_RAVELL_REQ, MSG_CE_PL_RAVELL_IND,
                RAVELL_IND_CLOSED, HW_LINE_EVERY_TYPE | HW_LINE_OPENING_IND_TO_PL | HW_LINE_LATE_WMSGTYPE_TEXT,
                hw_common_send_ravell_req, &RAVELL);

// The optical power meter of an MVL pair's major stack (bound to no record on this board): the open
// list waits for the minor stack's line, the closed indication for its close; while the line is
// open pl_ctrl gets the meter's indications from the minor stack's reports, retyped as this line's
// MSG_CE_PL_OPM_IND, and those of the program go nowhere.
HW_LINE_CONTEXT_TYPE &g = tLineCtx;

bool opm_major_mvl_opened() { return g.is_ind(); }

void opm_major_mvl_minor_ind() {
  if (*g.ppvHwSpecificMem == nullptr) return;
  HW_LINE_MEM_TYPE *line = g.line();
  if (adt_sm_get_state_id(&line->ptSm) != g.state_of(HW_LINE_OPENED)) return;
  LX_MSG_TYPE *m = g.msg();
  m->wMsgTyp = MSG_CE_PL_OPM_IND;
  m->tCtrl.bMsgTypeId = HW_INST_PL;
  m->tCtrl.bInstId = static_cast<uint8_t>(line->ePlId);
  m->tCtrl.ePhysicLineId = static_cast<uint8_t>(line->ePlId);
  m->tCtrl.eSender = IPC_HAL_CTRL;
  m->tCtrl.eReceiver = IPC_NONE;
  g.to_pl_ctrl();
}

const HW_LINE_STATE_TYPE OPM_MAJOR_MVL_STATES[USB_DEV_NOF_STATES] = {
    {HW_LINE_IDLE, "OPM_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "OPM_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "OPM_STATE_OPENED", opm_major_mvl_opened},
    {HW_LINE_CLOSING, "OPM_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "OPM_STATE_CLOSED", nullptr},
};

constexpr HW_LINE_DEF_TYPE opm_major_mvl_def() {
  HW_LINE_DEF_TYPE d = usb_dev_def(HW_RED_TAG("OPM_HW"), "opm_major_mvl", OPM_MAJOR_MVL_STATES, MSG_CE_PL_OPM_REQ,
                                   MSG_CE_PL_OPM_IND, OPM_IND_CLOSED,
                                   HW_LINE_MINOR_STACK | HW_LINE_OPEN_ON_MINOR | HW_LINE_CLOSE_ON_MINOR,
                                   hw_common_send_optical_power_meter_req, &OPM_USB);
  d.fpMinorInd = opm_major_mvl_minor_ind;
  return d;
}
const HW_LINE_DEF_TYPE OPM_MAJOR_MVL_DEF = opm_major_mvl_def();

}  // namespace

HW_LINE_CONTROLLER(usb_mobile_radio, MOBILE_RADIO_DEF)
HW_LINE_CONTROLLER(opm_sfp, OPM_SFP_DEF)
HW_LINE_CONTROLLER(opm_usb, OPM_USB_DEF)
HW_LINE_CONTROLLER(ravell, RAVELL_DEF)
HW_LINE_CONTROLLER(opm_major_mvl, OPM_MAJOR_MVL_DEF)
