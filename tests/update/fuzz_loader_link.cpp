// Fuzz target: arbitrary segments from the loader on the mailbox, gathered into signals by update.
// The reader must keep every signal within its receive buffer, drop what is malformed and start
// afresh with the next segment that ends a signal.
//
// Input: byte 0 picks what update waits for (the loader's device record, any signal, or an
// acknowledgement); then up to 64 segments, each a u16 little-endian length (taken modulo 512, so
// reads the device would cut short come too) and its bytes. Behind them the harness sends two complete
// signals of the awaited kind, so the wait always ends and none runs into its time-out: the first
// may complete a signal the input left open, the second then arrives on its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbg-tools/dbg_print.h"
#include "platform/mailbox_frames.h"
#include "update/fu_loader_link.h"

namespace {

// All segments of an input wait in the socket at once: their number is bounded, since each takes
// far more of the socket's buffer than its bytes. A signal never needs more than a few.
constexpr size_t MAX_SEGMENTS = 64;
constexpr size_t SEGMENT_LENGTH_MODULO = 512;
constexpr uint8_t AWAITED[] = {PPCEXP_CMD_DEVICE_VERSION_INFO, PPCEXP_CMD_ANY, PPCEXP_CMD_ACK};

int g_loader = -1;  // the loader's end of the mailbox
UPDATE_CTX_TYPE g_ctx;

void setup() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
  fcntl(sv[0], F_SETFL, O_NONBLOCK);  // the device's descriptor is non-blocking
  g_ctx.iDev = sv[0];
  g_loader = sv[1];
  // Two complete signals always follow the input: a longer wait is a reader that lost them.
  g_ctx.dwLoaderTimeoutMs = 10000;
  dbg_set_output_level(0);
}

void send_segment(const uint8_t *bytes, size_t n) {
  uint8_t frame[1 + SEGMENT_LENGTH_MODULO];
  frame[0] = mailbox_sim::TAG_MESSAGE;
  memcpy(frame + 1, bytes, n);
  if (send(g_loader, frame, 1 + n, 0) != static_cast<ssize_t>(1 + n)) abort();
}

bool pending() {
  pollfd p{g_ctx.iDev, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_loader < 0) setup();
  if (size < 1) return 0;
  const uint8_t awaited = AWAITED[data[0] % sizeof AWAITED];
  size_t at = 1;
  for (size_t segments = 0; segments < MAX_SEGMENTS && at + 2 <= size; ++segments) {
    size_t n = get_le16(&data[at]) % SEGMENT_LENGTH_MODULO;
    at += 2;
    if (n > size - at) n = size - at;
    send_segment(&data[at], n);
    at += n;
  }
  // A single-segment signal of only its command.
  const uint8_t command = awaited == PPCEXP_CMD_ANY ? PPCEXP_CMD_ACK : awaited;
  const uint8_t closing[] = {0x00, 0x00, 0x01, 0x00, 0x01, command};
  send_segment(closing, sizeof closing);
  send_segment(closing, sizeof closing);

  g_ctx.dwWarnings = 0;
  while (pending()) {
    const uint8_t *signal = awaited == PPCEXP_CMD_DEVICE_VERSION_INFO
                                ? (fu_wait_device_version_info(&g_ctx) == 0 ? g_ctx.tDevInfo.abRest : nullptr)
                                : read_one_seg(&g_ctx, awaited);
    if (signal == nullptr) abort();
    if (awaited != PPCEXP_CMD_DEVICE_VERSION_INFO) {
      const unsigned length = get_be16(signal);
      if (length + 2u > FU_RX_SIZE) abort();
      if (awaited != PPCEXP_CMD_ANY && signal[2] != awaited) abort();
    }
  }
  return 0;
}
