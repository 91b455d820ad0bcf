#include "main_ctrl/kerdos_comm/kerdos_comm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/platform/mailbox_port.h"
#include "kerdosem/source/processes.h"
#include "main_ctrl/kerdos_comm/kerdos_wire.h"

namespace {

const char *const SRC = "source/kerdos_comm";
// While the menu side does not take a message, the write is tried again as soon as the mailbox has
// room, and at the latest after this long.
constexpr int BUSY_RETRY_MS = 250;
constexpr unsigned DRIVER_STAT_LINE = 256;

int iDevice = -1;
// SIGTERM is only noted here; the loop sees the pipe become readable and ends the process.
int a2iTermPipe[2] = {-1, -1};
volatile sig_atomic_t boTermRequested = 0;

void on_sigterm(int) {
  signal(SIGTERM, SIG_IGN);
  boTermRequested = 1;
  const int saved = errno;
  if (a2iTermPipe[1] >= 0) {
    const char c = 1;
    (void)!write(a2iTermPipe[1], &c, 1);
  }
  errno = saved;
}

void close_device() {
  if (iDevice > 0) mailbox_close(iDevice);
  iDevice = -1;
}

void end_on_sigterm() {
  if (!boTermRequested) return;
  close_device();
  processes_end_child_on_sigterm();
}

// The other side closed the mailbox (a read fails with EIO): the menu went away, as it does when
// the application is stopped. drv_comm's work is over; that is an end, not a fault of its own.
[[noreturn]] void end_on_closed_mailbox() {
  debug_report(5, "%s %s(): the menu side closed the mailbox: drv_comm ends", SRC, "drv_comm_drvio");
  exit(0);
}

void fatal_assert(int line) {
  error_report(5, 3, "Assertion at %s %s() #%d ", SRC, "filter_dpram_ctrl", line);
}

// The first line of the driver's status file, for the busy log.
void driver_stat(char *out, size_t size) {
  FILE *f = fopen(root_path(MAILBOX_STATUS_FILE).c_str(), "re");
  const bool read_line = f != nullptr && fgets(out, static_cast<int>(size), f) != nullptr;
  if (f != nullptr) fclose(f);
  if (!read_line) {
    snprintf(out, size, "%s", "<no driver stat>");
    return;
  }
  out[strcspn(out, "\n")] = '\0';
}

// Waits until the mailbox takes a write again, SIGTERM comes, or the time is up.
void wait_for_room() {
  pollfd p[2] = {{iDevice, POLLOUT, 0}, {a2iTermPipe[0], POLLIN, 0}};
  if (poll(p, 2, BUSY_RETRY_MS) < 0 && errno != EINTR) {
    error_report(5, 1, "%s %s(): poll: %s", SRC, "drv_comm_msg", strerror(errno));
  }
}

}  // namespace

int init_drv_comm() {
  iDevice = mailbox_open(MAILBOX_DEVICE);
  if (iDevice < 0) {
    error_report(5, 3, "%s %s(): Can't open /dev/spi_fpga0", SRC, "init_drv_comm");
    return 1;
  }
  if (atexit(close_device) != 0) {
    error_report(5, 3, "%s %s(): Cannot install process exit handler!", SRC, "init_drv_comm");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  if (pipe2(a2iTermPipe, O_CLOEXEC | O_NONBLOCK) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) {
    error_report(5, 3, "%s %s(): Cannot install SIGTERM handler!", SRC, "init_drv_comm");
    return 1;
  }
  return 0;
}

int drv_comm() {
  if (iDevice < 0) error_report(5, 3, "%s %s(): Can't open /dev/spi_fpga0", SRC, "drv_comm");
  enum { FROM_DEVICE = 0, FROM_SIGNAL = 1, FROM_QUEUE = 2 };
  for (;;) {
    const int32_t fds[] = {iDevice, a2iTermPipe[0], -1};
    LX_MSG_TYPE *msg = nullptr;
    // The own queue is looked at first, so a queued message goes out before device input is read.
    const int32_t source = rcv_msg_extended(IPC_DRV_COMM, &msg, fds, -1);
    if (source == FROM_QUEUE) {
      drv_comm_msg(msg);
      release_msg(&msg);
    } else if (source == FROM_DEVICE) {
      drv_comm_drvio();
    } else if (source == FROM_SIGNAL) {
      end_on_sigterm();
    } else {
      error_report(5, 1, "%s:%d : unknown message source", SRC, 245);
    }
    end_on_sigterm();
  }
}

void drv_comm_drvio() {
  uint8_t wire[KERDOS_MAX_READ];
  const ssize_t n = mailbox_read(iDevice, wire, sizeof wire);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    if (errno == EIO) end_on_closed_mailbox();
    error_report(5, 3, "%s %s(): read error: %d", SRC, "drv_comm_drvio", errno);
    return;
  }
  const KERDOS_FRAME_FAULT fault = kerdos_check_frame(wire, static_cast<size_t>(n));
  if (fault != KERDOS_FRAME_OK) {
    char head[3 * KERDOS_HEADER_SIZE + 1] = "";
    for (ssize_t i = 0; i < n && i < static_cast<ssize_t>(KERDOS_HEADER_SIZE); ++i) {
      snprintf(head + 3 * i, 4, "%02X ", wire[i]);
    }
    error_report(5, 0, "%s %s(): frame of %d bytes from the menu dropped (%s): %s", SRC, "drv_comm_drvio",
                 static_cast<int>(n), kerdos_frame_fault_text(fault), head);
    return;
  }
  LX_MSG_TYPE *msg = create_msg(MSG_LINK_PLACEHOLDER, static_cast<uint16_t>(n - KERDOS_HEADER_SIZE));
  if (msg == nullptr) error_report(5, 3, "%s %s(): malloc delivers NULL", SRC, "drv_comm_drvio");
  kerdos_widen(wire, static_cast<size_t>(n), msg);
  if (msg_type(msg) == MSG_MC_DPRAM_COMM_CTRL) {
    filter_dpram_ctrl(msg);
    release_msg(&msg);
    return;
  }
  if (__snd_msg(IPC_MAIN_CTRL, &msg, 1) < 0) release_msg(&msg);
}

void filter_dpram_ctrl(LX_MSG_TYPE *msg) {
  if (msg_body_length(msg) < 1) {
    error_report(5, 0, "%s %s(): handshake without its event byte dropped", SRC, "filter_dpram_ctrl");
    return;
  }
  const uint8_t event = msg->abBody[0];
  switch (event) {
    case DPRAM_EVENT_REQUEST:
      msg->abBody[0] = DPRAM_EVENT_ANSWER;
      // The echo answers only what the mailbox takes back.
      if (msg_body_length(msg) > KERDOS_MAX_BODY_TO_MENU) {
        error_report(5, 0, "%s %s(): handshake request with %u body bytes answered with the first %u", SRC,
                     "filter_dpram_ctrl", msg_body_length(msg), static_cast<unsigned>(KERDOS_MAX_BODY_TO_MENU));
        msg->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + KERDOS_MAX_BODY_TO_MENU);
      }
      if (mailbox_fsync(iDevice) != 0) fatal_assert(567);
      drv_comm_msg(msg);
      if (mailbox_fsync(iDevice) != 0) fatal_assert(575);
      if (mailbox_ioctl(iDevice, MAILBOX_IOCTL_CTRL, DPRAM_CTRL_HANDSHAKE_DONE) != 0) fatal_assert(581);
      break;
    case DPRAM_EVENT_RELEASE:
      if (mailbox_ioctl(iDevice, MAILBOX_IOCTL_CTRL, DPRAM_CTRL_RELEASED) != 0) fatal_assert(592);
      break;
    default:
      // Outside input: an unknown event is reported and dropped; the link stays up.
      error_report(5, 0, "Unknown event %d: at %s %s() #%d ", event, SRC, "filter_dpram_ctrl", 597);
      break;
  }
}

int32_t drv_comm_msg(LX_MSG_TYPE *msg) {
  uint8_t wire[KERDOS_HEADER_SIZE + LX_MSG_MAX_BODY];
  const ssize_t size = kerdos_narrow(msg, wire, sizeof wire);
  if (size < 0) {
    error_report(5, 0, "%s %s(): message type %u with bad length %u not written", SRC, "drv_comm_msg",
                 msg_type(msg), msg->wLength.get());
    return 0;
  }
  // Any process can send a menu-bound message, of any size: one that the mailbox cannot carry is
  // refused here, and the application goes on.
  if (static_cast<size_t>(size) > MAX_LINUX_2_KERDOS_MSG_LENGTH) {
    error_report(5, 0,
                 "source/kerdos_comm %s(): message size > %d (MAX_LINUX_2_KERDOS_MSG_LENGTH)!!! type %u from %s, %d "
                 "bytes: refused",
                 "drv_comm_msg", static_cast<int>(MAX_LINUX_2_KERDOS_MSG_LENGTH), msg_type(msg),
                 get_proc_name(msg->tCtrl.eSender), static_cast<int>(size));
    return 0;
  }
  unsigned tries = 0;
  for (;;) {
    const ssize_t w = mailbox_write(iDevice, wire, static_cast<size_t>(size));
    if (w == size) break;
    if (w < 0 && errno == EINTR) {
      end_on_sigterm();
      continue;
    }
    if (w < 0 && errno == EAGAIN) {
      // The menu side has not taken the previous message: wait it out, logging ever more rarely.
      ++tries;
      if ((tries & (tries - 1)) == 0) {
        char stat[DRIVER_STAT_LINE];
        driver_stat(stat, sizeof stat);
        error_report(5, 0, "Kerdos side busy #%d:%s", static_cast<int>(tries), stat);
      }
      wait_for_room();
      end_on_sigterm();
      continue;
    }
    error_report(5, 3, "%s %s(): write function", SRC, "drv_comm_msg");
  }
  return 0;
}
