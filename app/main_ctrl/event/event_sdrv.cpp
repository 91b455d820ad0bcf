// Status records of the device driver "/dev/sdrv1". One read returns the driver's status block: up
// to ten records of 98 bytes, the record's index being its kind; byte 0 bit 0 marks a new record,
// byte 1 is its value.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"

namespace {

// The buffer holds more than a full block of ten 98-byte records (980 bytes); anything beyond is
// capped below.
constexpr size_t SDRV_READ_SIZE = 4096;
constexpr size_t SDRV_RECORD_SIZE = 98;
constexpr size_t SDRV_RECORDS = 10;
constexpr uint16_t SERVICE_COMMON_BODY = 188;
constexpr uint8_t SERVICE_TELEPHONY = 1;
constexpr uint8_t SERVICE_EVENT_TELEPHONY = 5;
constexpr uint16_t FS_RO_BODY = 97;
constexpr uint8_t FS_RO_INSTANCE = 9;
constexpr uint8_t DEBUG_KIND_S16 = 1;
constexpr uint8_t DEBUG_KIND_U32 = 2;

enum SDRV_RECORD_KIND : size_t {
  SDRV_TELEPHONY = 6,
  SDRV_DEBUG_S16 = 7,
  SDRV_DEBUG_THERMAL = 8,
  SDRV_FS_READ_ONLY = 9,
};

// A failed send releases the message here, so it is not kept.
void send_or_release(uint8_t dest, LX_MSG_TYPE *m) {
  if (__snd_msg(dest, &m, 1) < 0) release_msg(&m);
}

void telephony_event(const uint8_t *rec) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_SERVICE_COMMON, SERVICE_COMMON_BODY);
  if (m == nullptr) return;
  m->tCtrl.bSvcId = SERVICE_TELEPHONY;
  m->tCtrl.eSender = IPC_EVENT;
  m->abBody[0] = SERVICE_EVENT_TELEPHONY;
  // Body byte 0 names the event; byte 1 copies the record's value byte.
  m->abBody[1] = rec[1];
  send_or_release(IPC_SV_CTRL, m);
}

void debug_text(uint8_t kind, const char *text) {
  send_msg_debug_info_trace(kind, text, static_cast<uint8_t>(strlen(text)));
}

// Thermal throttling is reported to the menu only once it has the full configuration.
void thermal_throttling(uint8_t state) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_THERMAL_THROTTLING_IND, 1);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = MSG_TYPE_ID_CONTROL;
  m->tCtrl.eSender = IPC_EVENT;
  m->abBody[0] = state;
  // Without the full configuration, the message waits in tHeld with its destination until
  // event_full_configuration_received sends it. If the list refuses it, it is released.
  if (tEvent.bFullConfigRcvd != 0) {
    send_or_release(IPC_TRACE_CTRL, m);
  } else if (!tEvent.tHeld.push_back(HELD_MSG_TYPE{m, IPC_TRACE_CTRL})) {
    EVENT_LOG(0, "no memory to hold the thermal throttling state %u, dropped", state);
    release_msg(&m);
  }
}

void file_system_read_only(const uint8_t *rec) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_FS_RO_IND, FS_RO_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = MSG_TYPE_ID_SYS_CTRL;
  m->tCtrl.bInstId = FS_RO_INSTANCE;
  m->tCtrl.eSender = IPC_EVENT;
  // Bytes 1 to 97 are exactly the rest of a 98-byte record.
  memcpy(m->abBody, &rec[1], FS_RO_BODY);
  send_or_release(IPC_TRACE_CTRL, m);
}

}  // namespace

void event_read_sdrv_stat() {
  uint8_t buf[SDRV_READ_SIZE] = {};
  const ssize_t n = read(tEvent.iSdrvFd, buf, sizeof buf);
  if (n <= 0) {
    // EAGAIN and EINTR pass silently; other failures and an empty read are reported.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    perror("read from sdrv failed");
    return;
  }
  // Only records the read delivered whole are looked at.
  size_t records = static_cast<size_t>(n) / SDRV_RECORD_SIZE;
  // For example, 1000 bytes give 10 records with 20 bytes unused, and 200 bytes give 2 records
  // with 4 unused; both cases are logged.
  if (records > SDRV_RECORDS) records = SDRV_RECORDS;
  if (static_cast<size_t>(n) != records * SDRV_RECORD_SIZE) {
    EVENT_LOG(0, "sdrv status block of %d bytes: %u whole records used", static_cast<int>(n), static_cast<unsigned>(records));
  }
  for (size_t i = 0; i < records; ++i) {
    const uint8_t *rec = &buf[i * SDRV_RECORD_SIZE];
    if ((rec[0] & 0x01) == 0) continue;
    char text[16];
    switch (i) {
      case 0: case 1: case 2: case 3: case 4:
        break;
      case SDRV_TELEPHONY:
        telephony_event(rec);
        break;
      case SDRV_DEBUG_S16:
        // Bytes 1 and 2 form a signed big-endian value, so 0xFF 0xFE prints as -2.
        snprintf(text, sizeof text, "%hd", static_cast<short>(get_be16(&rec[1])));
        debug_text(DEBUG_KIND_S16, text);
        break;
      case SDRV_DEBUG_THERMAL:
        // Bit 0 of byte 9 selects the value at bytes 5 to 8, and bit 1 the throttling state in
        // byte 10; one record can carry both.
        if ((rec[9] & 0x01) != 0) {
          // The driver writes the value in the processor's (big-endian) order.
          snprintf(text, sizeof text, "%u", get_be32(&rec[5]));
          debug_text(DEBUG_KIND_U32, text);
        }
        if ((rec[9] & 0x02) != 0) thermal_throttling(rec[10]);
        break;
      case SDRV_FS_READ_ONLY:
        file_system_read_only(rec);
        // Index 9 is the last a capped block has, so returning skips no record.
        return;
      default:
        // With indices capped at 9, only index 5 reaches this case.
        EVENT_LOG(0, "rcvd disallowed sdrv-event <%d>", static_cast<int>(i));
        break;
    }
  }
}

void event_full_configuration_received() {
  // A repeated call does nothing. The flag is set before the flush, so later throttling states go
  // out at once, and the list is cleared only after every held message has been passed to
  // send_or_release.
  if (tEvent.bFullConfigRcvd != 0) return;
  tEvent.bFullConfigRcvd = 1;
  tEvent.tHeld.for_each([](const HELD_MSG_TYPE &h) { send_or_release(static_cast<uint8_t>(h.dwDest), h.ptMsg); });
  tEvent.tHeld.clear();
}
