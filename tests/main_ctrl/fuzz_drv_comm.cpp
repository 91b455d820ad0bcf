// Fuzz target: drv_comm's own handling in both directions, with a mailbox of the harness's own
// behind the mailbox port: frames from the menu side (widened and handed to main_ctrl, or the
// handshake answered inside drv_comm), and messages of its queue (narrowed and written, refused
// when the mailbox cannot carry them, written again while the menu side is busy, with the driver's
// status line in the busy log).
//
// Input: byte 0 the length n of the driver's status file ("/proc/driver/spi_fpga0"), n bytes of
// it; then operations, each a byte (bit 0: 0 a frame from the menu side, 1 a message of the queue;
// bits 1-3: how often the mailbox is busy before it takes a write) and a frame in the harnesses'
// form: a big-endian u16 size and that many bytes (a wire frame from the menu side; a message from
// byte 0 for the queue, its length field set from the size).
//
// What drv_comm does must be exactly: a checked frame becomes a message to main_ctrl that holds
// the frame's bytes (the handshake request instead an echo written between two flushes and then
// the driver's control request 1, the release the control request 0, anything else nothing); a
// message of the queue becomes the frame that widens back to it, unless it is longer than the
// mailbox takes; a busy mailbox delays the write, never drops or doubles it.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/mailbox_port.h"
#include "fuzz/fuzz_support.h"
#include "main_ctrl/kerdos_comm/kerdos_comm.h"
#include "main_ctrl/kerdos_comm/kerdos_wire.h"

namespace {

// What drv_comm did on the mailbox, in order: 'W' a write (with its bytes), 'F' a flush, 'I' a
// control request (with its argument).
struct Op {
  char kind;
  std::vector<uint8_t> bytes;
  uint32_t arg = 0;
};
std::vector<Op> g_ops;
std::vector<uint8_t> g_frame;  // the next read from the menu side
bool g_frame_waiting = false;
unsigned g_busy = 0;           // writes refused before the next one is taken
int g_fd = -1;

std::vector<std::vector<uint8_t>> g_to_main;

void take_to_main(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_MAIN_CTRL) abort();
  g_to_main.emplace_back(msg_bytes(m), msg_bytes(m) + 4 + m->wLength.get());
}

}  // namespace

// The mailbox: an event descriptor stands for the device, always ready for a write (a busy mailbox
// is only the refused write, so that the wait for room ends at once).
int mailbox_open(const char *) {
  g_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return g_fd;
}
ssize_t mailbox_read(int fd, void *buf, size_t n) {
  if (fd != g_fd) abort();
  if (!g_frame_waiting) {
    errno = EAGAIN;
    return -1;
  }
  g_frame_waiting = false;
  const size_t k = g_frame.size() < n ? g_frame.size() : n;
  memcpy(buf, g_frame.data(), k);
  return static_cast<ssize_t>(k);
}
ssize_t mailbox_write(int fd, const void *buf, size_t n) {
  if (fd != g_fd) abort();
  if (g_busy > 0) {
    --g_busy;
    errno = EAGAIN;
    return -1;
  }
  const auto *b = static_cast<const uint8_t *>(buf);
  g_ops.push_back({'W', std::vector<uint8_t>(b, b + n)});
  return static_cast<ssize_t>(n);
}
int mailbox_fsync(int) {
  g_ops.push_back({'F', {}});
  return 0;
}
int mailbox_ioctl(int, unsigned long request, uint32_t arg) {
  if (request != MAILBOX_IOCTL_CTRL) abort();
  g_ops.push_back({'I', {}, arg});
  return 0;
}
int mailbox_close(int fd) { return close(fd); }

namespace {

std::vector<uint8_t> narrowed(const LX_MSG_TYPE *m) {
  std::vector<uint8_t> w(KERDOS_HEADER_SIZE + LX_MSG_MAX_BODY);
  const ssize_t n = kerdos_narrow(m, w.data(), w.size());
  w.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return w;
}

void from_menu(const uint8_t *frame, size_t n) {
  g_frame.assign(frame, frame + n);
  g_frame_waiting = true;
  g_ops.clear();
  g_to_main.clear();
  drv_comm_drvio();
  fuzz_drain(take_to_main);
  const bool ok = kerdos_check_frame(frame, n) == KERDOS_FRAME_OK;
  const bool dpram = ok && (frame[0] | frame[1] << 8) == MSG_MC_DPRAM_COMM_CTRL;
  if (!ok || dpram) {
    if (!g_to_main.empty()) abort();
  } else {
    // The message main_ctrl gets describes exactly the frame.
    if (g_to_main.size() != 1) abort();
    std::vector<uint8_t> back(KERDOS_HEADER_SIZE + LX_MSG_MAX_BODY);
    const auto *m = reinterpret_cast<const LX_MSG_TYPE *>(g_to_main[0].data());
    const ssize_t k = kerdos_narrow(m, back.data(), back.size());
    if (k != static_cast<ssize_t>(n) || memcmp(back.data(), frame, n) != 0) abort();
  }
  if (!dpram) {
    if (!g_ops.empty()) abort();
    return;
  }
  const size_t body = n - KERDOS_HEADER_SIZE;
  const uint8_t event = body > 0 ? frame[KERDOS_HEADER_SIZE] : 0xFF;
  if (body > 0 && event == DPRAM_EVENT_REQUEST) {
    // Flush, the echo (event 1, the body cut to what the mailbox carries), flush, control 1.
    if (g_ops.size() != 4 || g_ops[0].kind != 'F' || g_ops[1].kind != 'W' || g_ops[2].kind != 'F' ||
        g_ops[3].kind != 'I' || g_ops[3].arg != DPRAM_CTRL_HANDSHAKE_DONE) {
      abort();
    }
    const std::vector<uint8_t> &echo = g_ops[1].bytes;
    const size_t echo_body = body < KERDOS_MAX_BODY_TO_MENU ? body : KERDOS_MAX_BODY_TO_MENU;
    if (echo.size() != KERDOS_HEADER_SIZE + echo_body || echo[KERDOS_HEADER_SIZE] != DPRAM_EVENT_ANSWER) abort();
    if (memcmp(echo.data(), frame, 2) != 0 || memcmp(echo.data() + 4, frame + 4, 2) != 0) abort();
    if (memcmp(echo.data() + KERDOS_HEADER_SIZE + 1, frame + KERDOS_HEADER_SIZE + 1, echo_body - 1) != 0) abort();
  } else if (body > 0 && event == DPRAM_EVENT_RELEASE) {
    if (g_ops.size() != 1 || g_ops[0].kind != 'I' || g_ops[0].arg != DPRAM_CTRL_RELEASED) abort();
  } else if (!g_ops.empty()) {
    abort();
  }
}

void from_queue(LX_MSG_TYPE *m) {
  g_ops.clear();
  const std::vector<uint8_t> want = narrowed(m);
  if (drv_comm_msg(m) != 0) abort();
  const bool carried = !want.empty() && want.size() <= MAX_LINUX_2_KERDOS_MSG_LENGTH;
  if (!carried) {
    if (!g_ops.empty()) abort();
  } else if (g_ops.size() != 1 || g_ops[0].kind != 'W' || g_ops[0].bytes != want) {
    abort();
  }
  g_busy = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    const std::string r = fuzz_sandbox("drv_comm");
    for (const char *d : {"/proc", "/proc/driver"}) mkdir((r + d).c_str(), 0700);
    fuzz_become(IPC_DRV_COMM, {IPC_MAIN_CTRL});
    if (init_drv_comm() != 0) abort();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  size_t status = data[0];
  if (status > size - 1) status = size - 1;
  fuzz_write_file(MAILBOX_STATUS_FILE, data + 1, status);
  size_t at = 1 + status;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at + 3 <= size; ++count) {
    const uint8_t op = data[at];
    size_t n = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    if (n > size - at) n = size - at;
    const uint8_t *frame = data + at;
    at += n;
    g_busy = (op >> 1) & 7;
    if ((op & 1) == 0) {
      from_menu(frame, n < KERDOS_MAX_READ ? n : KERDOS_MAX_READ);
      g_busy = 0;
      continue;
    }
    // The queue's message: the reader hands out whole buffers with a length of 11..2103.
    auto *m = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    memcpy(m, frame, n < sizeof(LX_MSG_TYPE) ? n : sizeof(LX_MSG_TYPE));
    size_t total = n < LX_MSG_HEADER_SIZE ? LX_MSG_HEADER_SIZE : (n > sizeof(LX_MSG_TYPE) ? sizeof(LX_MSG_TYPE) : n);
    m->wLength = static_cast<uint16_t>(total - 4);
    from_queue(m);
    free(m);
  }
  return 0;
}
