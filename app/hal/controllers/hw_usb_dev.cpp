// The USB registrations of the plugged-device controllers (hw_usb_dev.h).
#include "hal/controllers/hw_usb_dev.h"

#include "common_lib/msg_builders.h"
#include "hal/framework/hw_common.h"

namespace {

// Shared context of the message being handled; every hook below reads the current controller, its
// row and its private record through it.
HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint8_t USB_PORT_BOTH = 2;
constexpr uint8_t CLASS_PHYSICAL_LINE = 0;
constexpr size_t OPEN_HW_BASIS = 16;  // message byte of the open request

const USB_DEV_MEMBER_TYPE &member(const HW_LINE_DEF_TYPE *d) { return *static_cast<const USB_DEV_MEMBER_TYPE *>(d->pvOwn); }
USB_DEV_HW_MEM_TYPE *mem() { return g.mem<USB_DEV_HW_MEM_TYPE>(); }

void usb_reg(const USB_DEV_MEMBER_TYPE &m, const HW_CTRL_TYPE *r, uint8_t flag, uint8_t line) {
  const uint8_t inst = m.bInstance == USB_DEV_INST_FROM_LINE ? line : m.bInstance;
  for (uint8_t i = 0; i < m.bNofKinds; ++i) {
    send_msg_cc_reg_for_usb_dev_events(flag, m.adwKinds[i], USB_PORT_BOTH, CLASS_PHYSICAL_LINE, inst,
                                       static_cast<uint8_t>(r->eIpcId));
  }
}

}  // namespace

// Returns false for anything but a request, so the machine handles indications itself; every
// request is consumed, whether it is passed on or only logged.
bool usb_dev_open_while_opening() {
  if (!g.is_req()) return false;
  if (g.event() == PL_REQ_OPEN) {
    g.to_program();
  } else {
    HW_LINE_LOG("unknown event<%d>", g.event());
  }
  return true;
}

// The open request is in tOpenBuf.
void usb_dev_open_request() {
  const USB_DEV_MEMBER_TYPE &m = member(g.ptDef);
  USB_DEV_HW_MEM_TYPE *s = mem();
  const uint8_t line = s->tLine.tOpenBuf.tCtrl.ePhysicLineId;
  // Each rule either returns before registering or falls through to the shared registration below.
  switch (m.eRegRule) {
    case USB_DEV_REG_RULE::ALWAYS: break;
    case USB_DEV_REG_RULE::WLAN_LINE:
      if (line != m.bLine) return;
      // Set before the duplicate check, so a repeated wlan open keeps the mark for close and stop.
      s->boLineOpened = 1;
      break;
    case USB_DEV_REG_RULE::HW_BASIS:
      if (msg_bytes(&s->tLine.tOpenBuf)[OPEN_HW_BASIS] == 0) return;
      break;
    case USB_DEV_REG_RULE::USB_LINE:
      if (line == m.bOtherLine) return;
      if (line != m.bLine) {
        HW_LINE_LOG("Unhandled bPhysicLineId: %hhu", line);
        return;
      }
      break;
  }
  // A further open while registered sends nothing, so the event process never sees a second
  // registration.
  if (s->boUsbRegistered) return;
  usb_reg(m, g.ptHwCtrl, 1, line);
  s->boUsbRegistered = 1;
}

// The message being handled is the close request.
void usb_dev_close_request() {
  const USB_DEV_MEMBER_TYPE &m = member(g.ptDef);
  USB_DEV_HW_MEM_TYPE *s = mem();
  switch (m.eRegRule) {
    // ALWAYS unregisters on every close, even if nothing is registered.
    case USB_DEV_REG_RULE::ALWAYS: usb_reg(m, g.ptHwCtrl, 0, s->tLine.tOpenBuf.tCtrl.ePhysicLineId); break;
    case USB_DEV_REG_RULE::WLAN_LINE:
      if (s->boLineOpened && s->boUsbRegistered) usb_reg(m, g.ptHwCtrl, 0, s->tLine.tOpenBuf.tCtrl.ePhysicLineId);
      break;
    case USB_DEV_REG_RULE::HW_BASIS:
    case USB_DEV_REG_RULE::USB_LINE:
      // These rules take the line from the close message, not from the kept open request.
      if (s->boUsbRegistered) usb_reg(m, g.ptHwCtrl, 0, g.msg()->tCtrl.ePhysicLineId);
      break;
  }
  s->boUsbRegistered = 0;
}

// A registration still active when the controller stops (the line went without a close).
void usb_dev_stopping(const HW_LINE_DEF_TYPE *d, const HW_CTRL_TYPE *r, void *pv) {
  auto *s = static_cast<USB_DEV_HW_MEM_TYPE *>(pv);
  const USB_DEV_MEMBER_TYPE &m = member(d);
  const uint8_t line = s->tLine.tOpenBuf.tCtrl.ePhysicLineId;
  switch (m.eRegRule) {
    // Under ALWAYS, stop sends nothing, so a registration left by an open without a close stays in
    // place.
    case USB_DEV_REG_RULE::ALWAYS: return;
    case USB_DEV_REG_RULE::WLAN_LINE:
      if (!s->boLineOpened) return;
      if (s->boUsbRegistered) usb_reg(m, r, 0, line);
      s->boUsbRegistered = 0;
      s->boLineOpened = 0;
      return;
    case USB_DEV_REG_RULE::HW_BASIS:
    case USB_DEV_REG_RULE::USB_LINE:
      if (s->boUsbRegistered) usb_reg(m, r, 0, line);
      s->boUsbRegistered = 0;
      return;
  }
}
