// The own queue of a stand-in and its wait; see the header.
#include "standin_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Self-pipe: the signal handler writes to end 1, and end 0 is the first descriptor the queue wait
// watches.
int g_quit_pipe[2] = {-1, -1};

void on_quit(int) {
  // The pipe is non-blocking, so when it is full the byte is dropped rather than the handler
  // blocking.
  const char c = 1;
  (void)!write(g_quit_pipe[1], &c, 1);
}

}  // namespace

bool standin_queue_open(uint8_t own) {
  if (pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_quit;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  OwnProcessId = own;
  init_messages();
  create_rcv_msg_queue(own);
  return true;
}

// Index 0 of fds is the quit pipe and index 1 is fd, and the results 0 and 1 map to them in that
// order. A received message takes precedence over both.
StandinWait standin_queue_wait(uint8_t own, int fd, int32_t timeout_ms, LX_MSG_TYPE **m) {
  const int32_t fds[3] = {g_quit_pipe[0], fd, -1};
  *m = nullptr;
  const int32_t r = rcv_msg_extended(own, m, fds, timeout_ms);
  if (*m != nullptr) return StandinWait::kMessage;
  if (r == 0) return StandinWait::kQuit;
  if (r == 1) return StandinWait::kFd;
  return StandinWait::kTimeout;
}
