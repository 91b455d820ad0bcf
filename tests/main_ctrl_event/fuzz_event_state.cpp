/*
 * Keeps the event process's state fit for many fuzz inputs in one process. The first reset lays
 * out a sandbox, becomes IPC_EVENT with queues to its neighbour rows and creates the three lists.
 * Every reset then empties them, releasing held messages, zeroes tEvent while keeping those lists
 * and the descriptors, and sets the poll timer and port power. fuzz_event_register sends
 * registrations through the queue and runs dispatch after each one. fuzz_event_check drains what
 * was sent and aborts on a broken invariant, which the fuzzer records as a crash. Call order per
 * input: reset, register, feed, check.
 */
#include "main_ctrl_event/fuzz_event_state.h"

#include <cstdlib>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "fuzz/fuzz_support.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"

namespace {

// Who registers for a kind: the class decides where the instance goes and what is sent.
struct REGISTRANT_TYPE {
  uint8_t bClass;
  uint8_t bInst;
  uint8_t eProcess;
};
// Registrants are picked by kind modulo 4: kind 5 goes to entry 1 (test, instance 1).
constexpr REGISTRANT_TYPE a1tRegistrants[] = {
    {4, 0, IPC_MAIN_CTRL},     // control
    {3, 1, IPC_TEST_CTRL},     // test
    {13, 8, IPC_TRACE_CTRL},   // system: told with MSG_MC_USB_IND
    {0, 2, IPC_HAL_CTRL},      // physical line
};

constexpr uint16_t EVENT_INFO_BODY = 42;
constexpr unsigned EVENT_INFO_NAME = 10;
constexpr unsigned DEVICE_NAME_SIZE = 32;

// An event info body must be exactly 42 bytes, and the device name at offset 10 must end with a
// zero within 32 bytes.
void check_message(uint8_t, const LX_MSG_TYPE *m) {
  if (msg_type(m) == MSG_CC_EVENT_INFO) {
    if (msg_body_length(m) != EVENT_INFO_BODY) abort();
    if (strnlen(reinterpret_cast<const char *>(&m->abBody[EVENT_INFO_NAME]), DEVICE_NAME_SIZE) == DEVICE_NAME_SIZE) {
      abort();
    }
  }
}

void start() {
  fuzz_sandbox("event");
  fuzz_become(IPC_EVENT, {IPC_TIMER, IPC_MAIN_CTRL, IPC_TEST_CTRL, IPC_TRACE_CTRL, IPC_HAL_CTRL, IPC_SV_CTRL});
  if (!tEvent.tRegistrants.create() || !tEvent.tUsbDevices.create() || !tEvent.tHeld.create()) abort();
  tEvent.iNetlinkFd = -1;
  tEvent.iSdrvFd = -1;
}

}  // namespace

void fuzz_event_reset(uint8_t flags) {
  // The static initializer runs start once per process, not once per input.
  static const bool started = [] {
    start();
    return true;
  }();
  (void)started;
  tEvent.tRegistrants.clear();
  tEvent.tUsbDevices.clear();
  // Held messages are released before clear, so they are freed and not just dropped.
  tEvent.tHeld.for_each([](HELD_MSG_TYPE &h) { release_msg(&h.ptMsg); });
  tEvent.tHeld.clear();
  // The lists are copied after being emptied, because the memset below wipes every field;
  // restoring them keeps the created lists and the -1 descriptors.
  const auto registrants = tEvent.tRegistrants;
  const auto devices = tEvent.tUsbDevices;
  const auto held = tEvent.tHeld;
  const int netlink = tEvent.iNetlinkFd;
  const int sdrv = tEvent.iSdrvFd;
  memset(static_cast<void *>(&tEvent), 0, sizeof tEvent);
  tEvent.tRegistrants = registrants;
  tEvent.tUsbDevices = devices;
  tEvent.tHeld = held;
  tEvent.iNetlinkFd = netlink;
  tEvent.iSdrvFd = sdrv;
  // Id 1 big-endian in bytes 0-1, instance 255 in byte 2. The messages harness copies this handle
  // into expiry frames.
  put_be16(&tEvent.tPollTimer.abId[0], 1);  // the polling timer: id 1, instance 255
  tEvent.tPollTimer.abId[2] = 255;
  tEvent.abPortOn[0] = flags & 1;
  tEvent.abPortOn[1] = (flags >> 1) & 1;
  // An NFS root powers both ports whatever bits 0-1 say: flags 4 and flags 7 both give 1, 1.
  if ((flags & 4) != 0) {
    tEvent.bNfsRoot = 1;
    tEvent.abPortOn[0] = 1;
    tEvent.abPortOn[1] = 1;
  }
}

EVENT_CTX_TYPE &fuzz_event_ctx() {
  // Static, so the context carries over between inputs, unlike tEvent.
  static EVENT_CTX_TYPE ctx;
  return ctx;
}

void fuzz_event_register(uint16_t kinds) {
  for (uint32_t kind = 0; kind < USB_NOF_KINDS; ++kind) {
    if ((kinds & (1u << kind)) == 0) continue;
    const REGISTRANT_TYPE &r = a1tRegistrants[kind % (sizeof a1tRegistrants / sizeof a1tRegistrants[0])];
    // The first argument, 1, makes it a registration. A send result of zero or less aborts.
    if (send_msg_cc_reg_for_usb_dev_events(1, kind, 2, r.bClass, r.bInst, r.eProcess) <= 0) abort();
    event_message_evaluation(fuzz_event_ctx());
  }
}

void fuzz_event_check() {
  fuzz_drain(check_message);
  for (uint32_t k = 0; k < USB_NOF_KINDS; ++k) {
    const USB_KIND_SLOT_TYPE &s = tEvent.a1tSlots[k];
    // A ready slot must be present. A present slot's row must lie in the table and hold the slot's
    // own kind. The device name must end with a zero within its field.
    if (s.bReady != 0 && s.bPresent == 0) abort();
    if (s.bPresent != 0 && (s.wRow.get() >= USB_DEVICE_TABLE_ROWS || a1tUsbDeviceTable[s.wRow.get()].dwKind != k)) abort();
    if (strnlen(s.acDevName, sizeof s.acDevName) == sizeof s.acDevName) abort();
  }
  // The port flags are only ever 0 or 1.
  if (tEvent.abPortOn[0] > 1 || tEvent.abPortOn[1] > 1) abort();
}
