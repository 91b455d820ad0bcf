// The accessory controllers: the USB mobile-radio modem (tUsbMobileRadio, usb_mobile_radio_ctrl), the
// optical power meter in an SFP cage (tOpmSfp1, tOpmSfp2) or on USB (tOpmUsb), all three served by
// opm_ctrl, and the ravell spectrum accessory (tRavell, sp_ctrl).
//
// The meter in an SFP cage uses USB notices only when the open selects the hardware basis, for two
// device kinds, on the line it opens; the others register with every open. Only the modem relays
// other controllers' action-list steps while idle; the ravell controller passes its program's early
// indications on to pl_ctrl and runs its states for every message.
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/controllers/hw_usb_dev.h"

namespace {

constexpr uint32_t USB_KIND_MOBILE_RADIO = 6, USB_KIND_OPM_USB = 7, USB_KIND_RAVELL = 8, USB_KIND_OPM_SFP_A = 11,
                   USB_KIND_OPM_SFP_B = 12;
constexpr uint8_t LINE_MOBILE_RADIO = 16, LINE_OPM = 17, LINE_RAVELL = 18;

#define OPM_STATE_NAMES                                                                            \
  {"OPTICAL_POWER_METER_STATE_IDLE", "OPTICAL_POWER_METER_STATE_OPENING", "OPTICAL_POWER_METER_STATE_OPENED", \
   "OPTICAL_POWER_METER_STATE_CLOSING", "OPTICAL_POWER_METER_STATE_CLOSED"}

const USB_DEV_MEMBER_TYPE MOBILE_RADIO = {
    "HW_USB_MOBILE_RADIO", false,
    {"USB_MOBILE_RADIO_STATE_IDLE", "USB_MOBILE_RADIO_STATE_OPENING", "USB_MOBILE_RADIO_STATE_OPENED",
     "USB_MOBILE_RADIO_STATE_CLOSING", "USB_MOBILE_RADIO_STATE_CLOSED"},
    MSG_CE_PL_MOBILE_RADIO_REQ, MSG_CE_PL_MOBILE_RADIO_IND, /*closed*/ 2,
    /*every*/ false, /*relay*/ true, /*open while opening*/ false, /*drop 9*/ false, /*ind to pl*/ false,
    /*wMsgType texts*/ false,
    USB_DEV_REG_RULE::ALWAYS, {USB_KIND_MOBILE_RADIO, 0}, 1, LINE_MOBILE_RADIO,
    hw_common_send_mobile_radio_req};

const USB_DEV_MEMBER_TYPE OPM_SFP = {
    "HW_OPM", false, OPM_STATE_NAMES, MSG_CE_PL_OPM_REQ, MSG_CE_PL_OPM_IND, 1,
    false, false, false, false, false, false,
    USB_DEV_REG_RULE::HW_BASIS, {USB_KIND_OPM_SFP_A, USB_KIND_OPM_SFP_B}, 2, USB_DEV_INST_FROM_LINE,
    hw_common_send_optical_power_meter_req};

const USB_DEV_MEMBER_TYPE OPM_USB = {
    "HW_OPM", false, OPM_STATE_NAMES, MSG_CE_PL_OPM_REQ, MSG_CE_PL_OPM_IND, 1,
    false, false, false, false, false, false,
    USB_DEV_REG_RULE::ALWAYS, {USB_KIND_OPM_USB, 0}, 1, LINE_OPM,
    hw_common_send_optical_power_meter_req};

const USB_DEV_MEMBER_TYPE RAVELL = {
    "HW_RAVELL", true,
    {"RAVELL_STATE_IDLE", "RAVELL_STATE_OPENING", "RAVELL_STATE_OPENED", "RAVELL_STATE_CLOSING",
     "RAVELL_STATE_CLOSED"},
    MSG_CE_PL_RAVELL_REQ, MSG_CE_PL_RAVELL_IND, 1,
    true, false, false, false, true, true,
    USB_DEV_REG_RULE::ALWAYS, {USB_KIND_RAVELL, 0}, 1, LINE_RAVELL,
    hw_common_send_ravell_req};

}  // namespace

USB_DEV_CONTROLLER(usb_mobile_radio, MOBILE_RADIO)
USB_DEV_CONTROLLER(opm_sfp, OPM_SFP)
USB_DEV_CONTROLLER(opm_usb, OPM_USB)
USB_DEV_CONTROLLER(ravell, RAVELL)
