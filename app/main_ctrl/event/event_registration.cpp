// Registrations for USB device kinds and the notifications of the registrants.
#include <cstring>

#include "common_lib/msg_builders.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"

namespace {

constexpr uint8_t SYSTEM_ERROR_ORIGIN = 21;
constexpr uint16_t EVENT_INFO_BODY = 42;
// The control block's instance for the USB indication sent to the trace control process.
constexpr uint8_t USB_IND_INSTANCE = 8;
// The first body byte of that indication.
constexpr uint8_t USB_IND_DEVICE_EVENT = 2;

// Registration body (message offsets 15..21).
constexpr unsigned REG_FLAG = 0;
// Body offsets: the port byte is at 1, the big-endian 32-bit kind at 2 to 5, and the process to
// notify at 6. So at least 7 body bytes are needed.
constexpr unsigned REG_PORT = 1;
constexpr unsigned REG_KIND = 2;
constexpr unsigned REG_NOTIFY = 6;
constexpr uint16_t REG_BODY = 7;

// The control-block byte that carries the instance for each registrant class.
struct CLASS_ADDRESS_TYPE {
  // The registrant's message class id.
  uint8_t bMsgTypeId;
  // An index into the whole message (msg_bytes), not into its body.
  uint8_t bOffset;
};
// Classes missing from this table get no event info message. When a class appears twice, the
// lookup keeps the last match.
constexpr CLASS_ADDRESS_TYPE a1tClassAddress[] = {{0, 11}, {1, 9}, {2, 6}, {3, 7}, {4, 5}, {13, 5}};

// Kinds whose registration powers the port directly under the hardware-basis profile.
bool kind_powers_port_directly(uint32_t kind) { return kind == 3 || kind == 11 || kind == 12 || kind == 14; }
// The same kinds as kind_powers_port_directly, except 14: unregistering kind 14 does not switch
// the port off directly.
bool kind_releases_port_directly(uint32_t kind) { return kind == 3 || kind == 11 || kind == 12; }

bool registrant_needing_power_left() {
  return tEvent.tRegistrants.any([](const USB_REGISTRANT_TYPE &r) { return usb_kind_needs_port_power(r.dwKind); });
}

// Pushing at the front means newer registrants are notified first. If memory runs out, an error is
// reported and the rest still runs. A registrant whose kind is already ready is told at once with
// event 1.
void do_register(const USB_REGISTRANT_TYPE &r, uint8_t port) {
  if (!tEvent.tRegistrants.push_front(r)) {
    __send_mc_system_error(0, SYSTEM_ERROR_ORIGIN, 0, 0, "source/event_ctrl", __LINE__, nullptr);
    EVENT_LOG(3, "event_ctrl: calloc error");
  }
  if (tEvent.a1tSlots[r.dwKind].bReady != 0) send_msg_usb_detection(r.bMsgTypeId, r.bInstId, 1, r.dwKind, r.eProcess);
  event_recompute_poll_interval();
  if (event_access_check()) {
    if (kind_powers_port_directly(r.dwKind) || r.bMsgTypeId == MSG_TYPE_ID_CONTROL) event_power_usb_on(port);
  } else {
    event_start_polling();
  }
}

// The registration to remove must match all four fields. Its process's send queue is closed. The
// check for ports that still serve a registrant runs after the erase, so the removed registrant no
// longer counts.
void do_unregister(const USB_REGISTRANT_TYPE &r, uint8_t port) {
  const bool found = tEvent.tRegistrants.any([&r](const USB_REGISTRANT_TYPE &x) {
    return x.bMsgTypeId == r.bMsgTypeId && x.bInstId == r.bInstId && x.dwKind == r.dwKind && x.eProcess == r.eProcess;
  });
  if (found) {
    tEvent.tRegistrants.erase_found();
    close_snd_msg_queue(r.eProcess);
  } else {
    EVENT_LOG(0, "no registration of kind %u for process %u to remove", r.dwKind, r.eProcess);
  }
  event_recompute_poll_interval();

  if (event_access_check()) {
    if (kind_releases_port_directly(r.dwKind)) {
      if (!registrant_needing_power_left()) event_power_usb_off(port);
    } else if (r.bMsgTypeId == MSG_TYPE_ID_CONTROL) {
      event_power_usb_off(port);
    }
    return;
  }
  // When this was the last registrant needing port power, both ports go off, unless the root is on
  // NFS. Otherwise only the port of this kind's device goes off, and only if no present device
  // there serves a registrant.
  if (!usb_kind_needs_port_power(r.dwKind) || registrant_needing_power_left()) {
    // Its device's port goes off unless a device on it still serves a registrant (its own kind
    // included: another registrant of the same kind keeps using it).
    const USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[r.dwKind];
    const uint8_t p = event_port_of_bus(s.tInfo.wBusNumber);
    if (s.bPresent != 0 && p != USB_PORT_NONE && tEvent.abPortOn[p] != 0 && !event_port_serves_registrant(p, USB_NOF_KINDS)) {
      event_power_usb_off(p);
    }
  } else {
    for (uint8_t p = 0; p < 2; ++p) {
      if (tEvent.abPortOn[p] != 0 && tEvent.bNfsRoot == 0) event_power_usb_off(p);
    }
  }
  event_stop_polling();
}

}  // namespace

// True only when a valid access profile, not the no-access one, is selected and its first byte is
// ACCESS_HW_BASIS.
bool event_access_check() {
  const ALL_CONF_TYPE &c = tEvent.tConf;
  if (c.bAccessProfileI == ACCESS_PROFILE_NO_ACCESS || c.bAccessProfileI >= NOF_ACCESS_PROFILES) return false;
  const ACCESS_PROFILE_TYPE *p = c.ptSelectedAccessProfile.get();
  return p != nullptr && p->ab[0] == ACCESS_HW_BASIS;
}

// Bus 3 maps to port 0 and bus 1 to port 1; every other bus has no port.
uint8_t event_port_of_bus(uint16_t bus) {
  if (bus == 3) return 0;
  if (bus == 1) return 1;
  return USB_PORT_NONE;
}

bool event_kind_has_registrant(uint32_t kind) {
  return tEvent.tRegistrants.any([kind](const USB_REGISTRANT_TYPE &r) { return r.dwKind == kind; });
}

bool event_registered_kind_missing() {
  return tEvent.tRegistrants.any([](const USB_REGISTRANT_TYPE &r) { return tEvent.a1tSlots[r.dwKind].bPresent == 0; });
}

// except is a kind to leave out; USB_NOF_KINDS leaves none out.
bool event_port_serves_registrant(uint8_t port, uint32_t except) {
  for (uint32_t k = 0; k < USB_NOF_KINDS; ++k) {
    const USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[k];
    if (k != except && s.bPresent != 0 && event_port_of_bus(s.tInfo.wBusNumber) == port && event_kind_has_registrant(k)) {
      return true;
    }
  }
  return false;
}

void event_notify_kind(uint32_t kind, uint8_t event) {
  tEvent.tRegistrants.for_each([kind, event](const USB_REGISTRANT_TYPE &r) {
    if (r.dwKind == kind) send_msg_usb_detection(r.bMsgTypeId, r.bInstId, event, kind, r.eProcess);
  });
}

// The largest settle time among table rows whose kind has a registrant, or 0 when no kind has one.
void event_recompute_poll_interval() {
  uint32_t interval = 0;
  for (const auto &row : a1tUsbDeviceTable) {
    if (row.dwSettleTimeMs > interval && event_kind_has_registrant(row.dwKind)) interval = row.dwSettleTimeMs;
  }
  tEvent.dwPollIntervalMs = interval;
}

void event_handle_registration(const LX_MSG_TYPE *msg) {
  if (msg_body_length(msg) < REG_BODY) {
    EVENT_LOG(0, "registration with %u body bytes dropped", msg_body_length(msg));
    return;
  }
  const uint8_t *b = msg->abBody;
  // Class and instance come from the request's control block. The process to notify comes from its
  // body.
  const USB_REGISTRANT_TYPE r{msg->tCtrl.bMsgTypeId, msg->tCtrl.bInstId, get_be32(&b[REG_KIND]), b[REG_NOTIFY]};
  if (b[REG_FLAG] > 1 || r.dwKind >= USB_NOF_KINDS || r.eProcess > MAX_IPC_ID) {
    EVENT_LOG(0, "registration refused: flag %u, kind %u, process %u", b[REG_FLAG], r.dwKind, r.eProcess);
    return;
  }
  // Flag 1 registers and flag 0 unregisters; flags above 1 were refused above.
  if (b[REG_FLAG] == 1) {
    do_register(r, b[REG_PORT]);
  } else {
    do_unregister(r, b[REG_PORT]);
  }
}

void event_send_usb_ind(const uint8_t body[USB_IND_BODY_LENGTH]) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_USB_IND, USB_IND_BODY_LENGTH);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = MSG_TYPE_ID_SYS_CTRL;
  m->tCtrl.bInstId = USB_IND_INSTANCE;
  m->tCtrl.eSender = IPC_EVENT;
  memcpy(m->abBody, body, USB_IND_BODY_LENGTH);
  // Released here only when sending fails.
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

void send_msg_usb_detection(uint8_t cls, uint8_t inst, uint8_t event, uint32_t kind, uint8_t process) {
  // A kind out of range reads slot 0, so it never indexes past the slots.
  const USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[kind < USB_NOF_KINDS ? kind : 0];
  if (process == IPC_TRACE_CTRL) {
    // For the trace control process the body is event type, event, kind and then the first four
    // bytes of the slot's device info.
    uint8_t body[USB_IND_BODY_LENGTH] = {USB_IND_DEVICE_EVENT, event, static_cast<uint8_t>(kind)};
    memcpy(&body[3], &s.tInfo, 4);
    event_send_usb_ind(body);
    return;
  }
  const CLASS_ADDRESS_TYPE *a = nullptr;
  for (const auto &c : a1tClassAddress) {
    if (c.bMsgTypeId == cls) a = &c;
  }
  if (a == nullptr) {
    EVENT_LOG(0, "wrong bMsgTypeID <%d>", cls);
    return;
  }
  LX_MSG_TYPE *m = create_msg(MSG_CC_EVENT_INFO, EVENT_INFO_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bInstId = inst;
  // The instance also goes into the class-specific byte of the control block named in
  // a1tClassAddress.
  msg_bytes(m)[a->bOffset] = inst;
  m->tCtrl.eSender = IPC_EVENT;
  m->abBody[0] = 0;  // USB event
  m->abBody[1] = event;
  // Body layout: the kind is big-endian at 2, the first four bytes of the device info at 6, and
  // the device name from 10.
  put_be32(&m->abBody[2], kind);
  memcpy(&m->abBody[6], &s.tInfo, 4);
  memcpy(&m->abBody[10], s.acDevName, sizeof s.acDevName);
  if (__snd_msg(process, &m, 1) < 0) release_msg(&m);
}
