// The accessory controllers: the USB mobile-radio modem (tUsbMobileRadio, usb_mobile_radio_ctrl), the
// optical power meter in an SFP cage (tOpmSfp1, tOpmSfp2) or on USB (tOpmUsb), all three served by
// opm_ctrl, and the ravell spectrum accessory (tRavell, sp_ctrl).
//
// The meter in an SFP cage uses USB notices only when the open selects the hardware basis, for two
// device kinds, on the line it opens; the others register with every open. Only the modem relays
// other controllers' action-list steps while idle; the ravell controller passes its program's early
// indications on to pl_ctrl and runs its states for every message.
#include "common_lib/configuration/source/line_types.h"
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
constexpr HW_LINE_DEF_TYPE ravell_def() {
  HW_LINE_DEF_TYPE d = usb_dev_def(HW_RED_TAG("HW_RAVELL"), "ravell", RAVELL_STATES, MSG_CE_PL_RAVELL_REQ,
                                   MSG_CE_PL_RAVELL_IND, RAVELL_IND_CLOSED,
                                   HW_LINE_EVERY_TYPE | HW_LINE_OPENING_IND_TO_PL, hw_common_send_ravell_req, &RAVELL);
  d.pcLateOtherText = "unknown wMsgType<%d>";
  return d;
}
const HW_LINE_DEF_TYPE RAVELL_DEF = ravell_def();

}  // namespace

HW_LINE_CONTROLLER(usb_mobile_radio, MOBILE_RADIO_DEF)
HW_LINE_CONTROLLER(opm_sfp, OPM_SFP_DEF)
HW_LINE_CONTROLLER(opm_usb, OPM_USB_DEF)
HW_LINE_CONTROLLER(ravell, RAVELL_DEF)
