#include "fuzz/fuzz_support.h"

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/msg_builders.h"

namespace {

std::vector<uint8_t> g_rows;
std::vector<pollfd> g_fds;  // one per row, filled again at every drain (descriptors may change)
constexpr int HELD_QUEUE_SIZE = 1 << 20;

}  // namespace

// The code under test logs to standard error only. On a host without a system log daemon every
// line sent to the system log is a failed connection attempt, dearer than most inputs; and a fuzz
// run's lines do not belong in the host's log anyway.
extern "C" void syslog(int, const char *, ...) {}

std::string fuzz_sandbox(const char *name) {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  static std::string dir;
  dir = std::string(base) + "/appcore-fuzz-" + name + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) abort();
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  mkdir((dir + "/home").c_str(), 0700);
  // The journal of the network changes is written there: without it no change is made.
  mkdir((dir + "/var").c_str(), 0700);
  mkdir((dir + "/var/run").c_str(), 0700);
  setenv("APPCORE_ROOT", dir.c_str(), 1);
  setenv("APPCORE_COMMAND_NORUN", "1", 1);
  unsetenv("APPCORE_COMMAND_LOG");
  system_error_set_pause_us(0);
  set_error_report_quiet(true);
  return dir;
}

void fuzz_become(uint8_t own, std::initializer_list<uint8_t> receivers) {
  // As in the application's processes, a send to a queue nobody reads fails with an error (the
  // code under test logs it) instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  OwnProcessId = own;
  init_messages();
  g_rows.assign(1, own);
  g_rows.insert(g_rows.end(), receivers.begin(), receivers.end());
  for (uint8_t row : g_rows) {
    create_rcv_msg_queue(row);
    fcntl(get_proc_fifo_fd(row), F_SETPIPE_SZ, HELD_QUEUE_SIZE);
  }
}

void fuzz_rehold() {
  for (uint8_t row : g_rows) {
    if (get_proc_fifo_fd(row) >= 0) continue;
    create_rcv_msg_queue(row);
    fcntl(get_proc_fifo_fd(row), F_SETPIPE_SZ, HELD_QUEUE_SIZE);
  }
}

// One poll over all the queues tells which hold messages: a harness drains after every message it
// feeds, and most messages make the module send nothing. A receive reads all that a queue holds at
// once, so a queue whose descriptor shows nothing may still hold messages (rcv_msg_held).
unsigned fuzz_drain(FUZZ_CHECK check) {
  unsigned n = 0;
  std::vector<pollfd> &fds = g_fds;
  fds.resize(g_rows.size());
  for (size_t i = 0; i < g_rows.size(); ++i) fds[i] = {get_proc_fifo_fd(g_rows[i]), POLLIN, 0};
  for (bool got = true; got;) {
    got = false;
    if (poll(fds.data(), fds.size(), 0) < 0)
      for (pollfd &p : fds) p.revents = 0;
    for (size_t i = 0; i < g_rows.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0 && !rcv_msg_held(g_rows[i])) continue;
      LX_MSG_TYPE *m = nullptr;
      if (rcv_msg_extended(g_rows[i], &m, nullptr, 0) != 0 || m == nullptr) continue;
      const uint16_t length = m->wLength.get();
      if (length < LX_MSG_MIN_LENGTH || length > LX_MSG_MAX_LENGTH) abort();
      if (check != nullptr) check(g_rows[i], m);
      release_msg(&m);
      ++n;
      got = true;
    }
  }
  return n;
}

void fuzz_queue_holds(uint8_t own, const uint8_t *data, size_t size) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  if (size > 0 && write(p[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(p[1]);
  if (dup2(p[0], get_proc_fifo_fd(own)) < 0) abort();
  close(p[0]);
}

bool fuzz_write_file(const std::string &device_path, const uint8_t *data, size_t size) {
  const int fd = open(root_path(device_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
  return done == size;
}

void fuzz_each_message(const uint8_t *data, size_t size, void (*handle)(LX_MSG_TYPE *msg),
                       unsigned max_messages) {
  size_t at = 0;
  for (unsigned count = 0; count < max_messages && at + 2 <= size; ++count) {
    size_t n = static_cast<size_t>((data[at] << 8) | data[at + 1]);
    at += 2;
    if (n > size - at) n = size - at;
    auto *m = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    memcpy(m, data + at, n < sizeof(LX_MSG_TYPE) ? n : sizeof(LX_MSG_TYPE));
    at += n;
    if (n < LX_MSG_HEADER_SIZE) n = LX_MSG_HEADER_SIZE;
    if (n > sizeof(LX_MSG_TYPE)) n = sizeof(LX_MSG_TYPE);
    m->wLength = static_cast<uint16_t>(n - 4);
    handle(m);
  }
}
