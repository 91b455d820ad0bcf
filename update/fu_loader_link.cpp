/*
 * Exchanges signals with the fu-loader over the mailbox device. Each outgoing signal is one
 * segment, built by fu_build_signal and sent by write_one_seg, which then waits in read_one_seg
 * for PPCEXP_CMD_ACK, so a sender succeeds only when that ACK arrives within the loader timeout.
 * Incoming signals may span several segments: read_one_seg gathers their payloads into one shared
 * buffer and returns it only when the length field fits exactly and the command is the one
 * awaited. Dropped and unexpected signals raise the context's warning count, and progress goes
 * through its last-percent, done and total fields.
 */
#include "update/fu_loader_link.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "common_lib/platform/mailbox_port.h"
#include "dbg-tools/dbg_print.h"
#include "dbg-tools/time_func.h"

namespace {

// The signal being gathered; what read_one_seg returns lies here until the next read.
uint8_t g_rx[FU_RX_SIZE];

// The longest single poll, so a noted signal waits at most this long before update_check_signal
// runs.
constexpr int POLL_SLICE_MS = 100;
constexpr int READ_ERROR_PAUSE_MS = 100;
constexpr uint32_t DISPLAY_TEXT_VALUE = 0xFFFFFFFF;

enum class Rx { SEGMENT, TIMEOUT };

// Reads the next segment of at least one byte; waits in slices so that a noted signal is acted on.
Rx read_segment(UPDATE_CTX_TYPE *ctx, const timespec *start, uint8_t *seg, ssize_t *n) {
  for (;;) {
    update_check_signal();
    // The deadline counts from start, which read_one_seg sets once, so every segment and every
    // dropped signal in one call share a single loader timeout.
    const int64_t left = int64_t(ctx->dwLoaderTimeoutMs) - time_elapsed_ms(start);
    if (left <= 0) return Rx::TIMEOUT;
    pollfd p{ctx->iDev, POLLIN, 0};
    // Example: with 250 ms left and nothing arriving, polls of 100, 100 and 50 ms run before
    // TIMEOUT.
    if (poll(&p, 1, left < POLL_SLICE_MS ? static_cast<int>(left) : POLL_SLICE_MS) <= 0) continue;
    const ssize_t r = mailbox_read(ctx->iDev, seg, FU_SEG_MAX);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r < 0) {
      dbg_print(DBG_CRIT, "FU:Read error <%s>\n", strerror(errno));
      poll(nullptr, 0, READ_ERROR_PAUSE_MS);  // a link that keeps failing must not flood the log
      continue;
    }
    *n = r;
    return Rx::SEGMENT;
  }
}

// True once an ACK came back within the timeout; a failed write alone does not make it false.
bool acknowledged(UPDATE_CTX_TYPE *ctx, FU_LOADER_SEGMENT_TYPE *sig) { return write_one_seg(ctx, sig) != nullptr; }

}  // namespace

void fu_build_signal(FU_LOADER_SEGMENT_TYPE *sig, uint8_t command, uint16_t payload_length) {
  memset(sig, 0, sizeof *sig);
  // Marker 0, index 0 and count 1 make a single unsplit segment; wLength counts the command byte
  // on top of the payload.
  sig->bMarker = 0x00;
  sig->bIndex = 0x00;
  sig->bCount = 0x01;
  sig->wLength = static_cast<uint16_t>(payload_length + 1);
  sig->bCommand = command;
}

const uint8_t *read_one_seg(UPDATE_CTX_TYPE *ctx, uint8_t expected) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    size_t have = 0;
    bool too_long = false;
    for (;;) {
      uint8_t seg[FU_SEG_MAX];
      ssize_t r = 0;
      if (read_segment(ctx, &start, seg, &r) == Rx::TIMEOUT) {
        dbg_print(DBG_CRIT, "No signal 0x%X from the fu-loader within %u ms\n", expected, ctx->dwLoaderTimeoutMs);
        return nullptr;
      }
      if (r < 4) {
        dbg_memdump("Rx to short segment", seg, static_cast<unsigned>(r));
        continue;
      }
      const size_t payload = static_cast<size_t>(r) - FU_SEG_HEADER;
      // A signal longer than the receive buffer is read to its last segment and then dropped.
      if (!too_long && have + payload <= sizeof g_rx) {
        memcpy(g_rx + have, seg + FU_SEG_HEADER, payload);
      } else {
        too_long = true;
      }
      have += payload;
      // Example: with count 3, index 0 or 1 reads on and index 2 ends the signal; a count below 2,
      // or a segment without the split marker, ends it at once.
      if (seg[0] == FU_SEG_MARKER_SPLIT) {
        dbg_print(DBG_SMALL, "Rx seg : sheader[0x%X %d/%d] length %d\n", seg[0], seg[1], seg[2], static_cast<int>(r));
        if (seg[2] >= 2 && seg[2] - seg[1] >= 2) continue;
      }
      break;
    }
    // The whole over-long signal is dropped and counted as a warning, and reading starts on a new
    // signal.
    if (too_long) {
      ctx->dwWarnings++;
      dbg_print(DBG_CRIT, "Rx signal too long: %u bytes, buffer %u, dropped\n", static_cast<unsigned>(have), FU_RX_SIZE);
      continue;
    }
    if (have < 3) {
      dbg_memdump("Rx to short signal", g_rx, static_cast<unsigned>(have));
      continue;
    }
    // The big-endian length counts the command and the payload, so a whole signal holds length + 2
    // bytes: length 5 needs have to be exactly 7.
    const unsigned length = get_be16(g_rx);
    const uint8_t command = g_rx[2];
    if (have < length + 2u) {
      dbg_memdump("Rx to short signal", g_rx, static_cast<unsigned>(have));
      continue;
    }
    if (have > length + 2u) {
      dbg_print(DBG_CRIT, "Rx length error awaited %d read %d : command:0x%X\n", static_cast<int>(length + 2),
                static_cast<int>(have), command);
      continue;
    }
    if (expected == PPCEXP_CMD_ANY || command == expected) return g_rx;
    ctx->dwWarnings++;
    dbg_print(DBG_CRIT, "The signal length %d, command:0x%X ignored\n", static_cast<int>(length), command);
  }
}

const uint8_t *write_one_seg(UPDATE_CTX_TYPE *ctx, FU_LOADER_SEGMENT_TYPE *sig) {
  const uint16_t length = sig->wLength.get();
  // length counts the command and the payload; 5 more bytes cover the segment's fields ahead of
  // the command.
  const size_t n = size_t(length) + 5;
  if (n > sizeof *sig) {
    dbg_print(DBG_CRIT, "%s() signal length %u exceeds a segment\n", "write_one_seg", length);
    return nullptr;
  }
  // The length goes out little-endian and is put back in the segment afterwards, so a caller that
  // reuses the segment, as fu_send_block does, sees the length it set.
  put_le16(&sig->wLength, length);
  const ssize_t w = update_dev_write(ctx, sig, n);
  const int e = errno;
  sig->wLength = length;
  if (w != static_cast<ssize_t>(n)) {
    ctx->dwWarnings++;
    dbg_print(DBG_CRIT, "%s() write return %d <%s>\n", "write_one_seg", static_cast<int>(w), strerror(e));
  }
  // Even a short or failed write waits for the ACK; the returned pointer is the shared receive
  // buffer.
  return read_one_seg(ctx, PPCEXP_CMD_ACK);
}

int fu_send_part_header(UPDATE_CTX_TYPE *ctx, uint32_t size, const BI2_PART_ENTRY_TYPE *entry, uint8_t state) {
  FU_LOADER_SEGMENT_TYPE sig;
  fu_build_signal(&sig, PPCEXP_CMD_PART_HEADER, 1 + BI2_ENTRY_PASSED_ON + 4);
  sig.abPayload[0] = state;
  memcpy(sig.abPayload + 1, entry, BI2_ENTRY_PASSED_ON);
  put_le32(sig.abPayload + 1 + BI2_ENTRY_PASSED_ON, size);
  dbg_print(DBG_INFO, "PART id:%d <%s%s>\n", entry->bId, state == STUPA_STARTUP ? "STUPA_STARTUP" : "",
            state == STUPA_READY ? "STUPA_READY" : "");
  return acknowledged(ctx, &sig) ? 0 : -1;
}

int fu_send_display(UPDATE_CTX_TYPE *ctx, uint8_t kind) {
  FU_LOADER_SEGMENT_TYPE sig;
  fu_build_signal(&sig, PPCEXP_CMD_DISPLAY, 5);
  sig.abPayload[0] = kind;
  if (kind == FU_DISPLAY_PROGRESS) {
    const uint32_t percent = update_percent(ctx->dwDone, ctx->dwTotal);
    // An unchanged percent sends nothing and counts as success.
    if (static_cast<int32_t>(percent) == ctx->iLastPercent) return 0;
    put_le32(sig.abPayload + 1, percent);
    const bool ok = acknowledged(ctx, &sig);
    if (percent % 10 == 0) dbg_print(DBG_CRIT, "%u%% done ...\n", percent);
    ctx->iLastPercent = static_cast<int32_t>(percent);
    return ok ? 0 : -1;
  }
  if (kind == FU_DISPLAY_ERASE || kind == FU_DISPLAY_PROGRAM) {
    put_le32(sig.abPayload + 1, DISPLAY_TEXT_VALUE);
    dbg_print(DBG_INFO, "Display string: <%s>\n", kind == FU_DISPLAY_ERASE ? "Erase" : "Program");
    return acknowledged(ctx, &sig) ? 0 : -1;
  }
  dbg_print(DBG_CRIT, "Display progress: <%d> unknown ID\n", kind);
  return 0;
}

int fu_send_block(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length) {
  auto *tr = static_cast<UPDATE_TRANSFER_TYPE *>(file->pvUser);
  UPDATE_CTX_TYPE *ctx = tr->ptCtx;
  auto *sig = reinterpret_cast<FU_LOADER_SEGMENT_TYPE *>(tr->pbSignal);
  // The block must already lie in the segment's own payload, so its bytes go out without a copy.
  if (chunk != sig->abPayload || length > FU_PART_DATA_SIZE) return -1;
  // The percent is taken before this chunk is counted; update_count_chunk runs only after an ACK.
  const uint32_t percent = update_percent(ctx->dwDone, ctx->dwTotal);
  if (static_cast<int32_t>(percent) != ctx->iLastPercent) {
    if (percent % 10 == 0) dbg_print(DBG_CRIT, "%u%% done ...\n", percent);
    ctx->iLastPercent = static_cast<int32_t>(percent);
  }
  if (!acknowledged(ctx, sig)) {
    ctx->dwWarnings++;
    return -1;
  }
  update_count_chunk(tr, length);
  return 0;
}

int fu_wait_device_version_info(UPDATE_CTX_TYPE *ctx) {
  dbg_print(DBG_CRIT, "Wait while fu-loader starts: PPCEXP_CMD_DEVICE_VERSION_INFO\n");
  const uint8_t *s = read_one_seg(ctx, PPCEXP_CMD_DEVICE_VERSION_INFO);
  if (s == nullptr) return -1;
  const unsigned length = get_be16(s);
  // read_one_seg guarantees that have equals length + 2 and is at least 3, so length is at least 1
  // and payload cannot wrap.
  const unsigned payload = length - 1;
  if (length != 1 + sizeof(DEVICE_VERSION_INFO_TYPE)) {
    dbg_print(DBG_CRIT, "Warning! Received incorrect length of the PPCEXP_CMD_DEVICE_VERSION_INFO[%d/%d]\n",
              static_cast<int>(payload), static_cast<int>(sizeof(DEVICE_VERSION_INFO_TYPE)));
  }
  // A short record leaves the rest zero rather than taking stale receive-buffer bytes.
  memset(&ctx->tDevInfo, 0, sizeof ctx->tDevInfo);
  // The payload starts at byte 3, after the two length bytes and the command.
  memcpy(&ctx->tDevInfo, s + 3, payload < sizeof ctx->tDevInfo ? payload : sizeof ctx->tDevInfo);
  dbg_print(DBG_CRIT, "PPCEXP_CMD_DEVICE_VERSION_INFO[ S/N:%d, Loader %d.%d ]\n",
            static_cast<int>(ctx->tDevInfo.dwSerial.get()), ctx->tDevInfo.bLoaderMajor, ctx->tDevInfo.bLoaderMinor);
  return 0;
}

int fu_request_reboot(UPDATE_CTX_TYPE *ctx) {
  dbg_print(DBG_CRIT, "Request reboot fu_loader ...\n");
  FU_LOADER_SEGMENT_TYPE sig;
  fu_build_signal(&sig, PPCEXP_CMD_REBOOT, 0);
  return acknowledged(ctx, &sig) ? 0 : -1;
}
