// The WLAN controller (tWlan, program wlan_ctrl) and the USB-Ethernet controller (tUsbEth, program
// usb_eth_ctrl). Both relay action-list steps of other controllers to their program while the line is
// idle. The WLAN controller registers for USB notices only for the line wlan (not for the internal
// WLAN), passes a further open to the program while opening and drops the program's scan reports
// until the line is up; the USB-Ethernet controller registers with every open.
#include "common_lib/line_types.h"
#include "hal/controllers/hw_usb_dev.h"
#include "hal/framework/hw_common.h"
#include "hal/process/hal_parts.h"

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint32_t USB_KIND_WLAN = 4, USB_KIND_USB_ETH = 3;

// While the line opens a further open goes to the program; scan reports of a line that is not up
// yet mean nothing to pl_ctrl.
bool wlan_opening() {
  if (g.is_ind()) return g.event() == WLAN_IND_SCAN;
  return usb_dev_open_while_opening();
}

const HW_LINE_STATE_TYPE WLAN_STATES[USB_DEV_NOF_STATES] = {
    {HW_LINE_IDLE, "WLAN_STATE_IDLE", nullptr},         {HW_LINE_OPENING, "WLAN_STATE_OPENING", wlan_opening},
    {HW_LINE_OPENED, "WLAN_STATE_OPENED", nullptr},     {HW_LINE_CLOSING, "WLAN_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "WLAN_STATE_CLOSED", nullptr},
};
const HW_LINE_STATE_TYPE USB_ETH_STATES[USB_DEV_NOF_STATES] = USB_DEV_STATES("USB_ETH");

const USB_DEV_MEMBER_TYPE WLAN = {USB_DEV_REG_RULE::WLAN_LINE, {USB_KIND_WLAN, 0}, 1, USB_DEV_INST_FROM_LINE, PL_WLAN};
const USB_DEV_MEMBER_TYPE USB_ETH = {USB_DEV_REG_RULE::ALWAYS, {USB_KIND_USB_ETH, 0}, 1, PL_USB_ETH};

const HW_LINE_DEF_TYPE WLAN_DEF =
    usb_dev_def(USB_DEV_TAG("HW_WLAN"), "wlan", WLAN_STATES, MSG_CE_PL_WLAN_REQ, MSG_CE_PL_WLAN_IND, WLAN_IND_CLOSED,
                HW_LINE_RELAY_WHILE_IDLE, hw_common_send_wlan_req, &WLAN);
const HW_LINE_DEF_TYPE USB_ETH_DEF =
    usb_dev_def(USB_DEV_TAG("HW_USB_ETH"), "usb_eth", USB_ETH_STATES, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND,
                ETH_IND_CLOSED, HW_LINE_RELAY_WHILE_IDLE, hw_common_send_eth_req, &USB_ETH);

}  // namespace

HW_LINE_CONTROLLER(wlan, WLAN_DEF)
HW_LINE_CONTROLLER(usb_eth, USB_ETH_DEF)
