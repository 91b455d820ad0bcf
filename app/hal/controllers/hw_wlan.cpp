// The WLAN controller (tWlan, program wlan_ctrl) and the USB-Ethernet controller (tUsbEth, program
// usb_eth_ctrl). Both relay action-list steps of other controllers to their program while the line is
// idle. The WLAN controller registers for USB notices only for the line wlan (not for the internal
// WLAN), passes a further open to the program while opening and drops the program's scan reports
// until the line is up; the USB-Ethernet controller registers with every open.
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/controllers/hw_usb_dev.h"

namespace {

constexpr uint32_t USB_KIND_WLAN = 4, USB_KIND_USB_ETH = 3;
constexpr uint8_t LINE_USB_ETH = 15;
constexpr uint8_t CLOSED_IND = 2;

const USB_DEV_MEMBER_TYPE WLAN = {
    "HW_WLAN", false,
    {"WLAN_STATE_IDLE", "WLAN_STATE_OPENING", "WLAN_STATE_OPENED", "WLAN_STATE_CLOSING", "WLAN_STATE_CLOSED"},
    MSG_CE_PL_WLAN_REQ, MSG_CE_PL_WLAN_IND, CLOSED_IND,
    /*every*/ false, /*relay*/ true, /*open while opening*/ true, /*drop 9*/ true, /*ind to pl*/ false,
    /*wMsgType texts*/ false,
    USB_DEV_REG_RULE::WLAN_LINE, {USB_KIND_WLAN, 0}, 1, USB_DEV_INST_FROM_LINE,
    hw_common_send_wlan_req};

const USB_DEV_MEMBER_TYPE USB_ETH = {
    "HW_USB_ETH", false,
    {"USB_ETH_STATE_IDLE", "USB_ETH_STATE_OPENING", "USB_ETH_STATE_OPENED", "USB_ETH_STATE_CLOSING",
     "USB_ETH_STATE_CLOSED"},
    MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, CLOSED_IND,
    false, true, false, false, false, false,
    USB_DEV_REG_RULE::ALWAYS, {USB_KIND_USB_ETH, 0}, 1, LINE_USB_ETH,
    hw_common_send_eth_req};

}  // namespace

USB_DEV_CONTROLLER(wlan, WLAN)
USB_DEV_CONTROLLER(usb_eth, USB_ETH)
