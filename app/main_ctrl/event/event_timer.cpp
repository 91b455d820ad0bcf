/*
 * A timerfd, created on first use, stands in for the timer service. A start stores the handle with
 * a new sequence number in g_running and arms the fd. A stop disarms it only for the matching
 * handle. When the fd is readable, event_timer_expired posts MSG_EXPIRY with the stored handle to
 * the own queue and clears it, so only one run is ever armed at a time.
 */
#include "main_ctrl/event/event_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common_lib/error_report.h"
#include "kerdosem/source/messages.h"

namespace {

int g_fd = -1;
uint32_t g_sequence = 1;
EVENT_TIMER_HANDLE_TYPE g_running{};  // the handle of the armed run

int timer_fd() {
  if (g_fd < 0) {
    g_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (g_fd < 0) error_report(7, 3, "event timer: timerfd_create() failed");
  }
  return g_fd;
}

void arm(uint32_t ms) {
  itimerspec t{};
  t.it_value.tv_sec = ms / 1000;
  // For example, 2500 ms is armed as 2 s and 500000000 ns.
  t.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // A zero delay would disarm: it runs out at the next wait instead.
  if (ms == 0) t.it_value.tv_nsec = 1;
  if (timerfd_settime(timer_fd(), 0, &t, nullptr) != 0) error_report(7, 3, "event timer: timerfd_settime() failed");
}

}  // namespace

void event_timer_start_ms(EVENT_TIMER_HANDLE_TYPE *handle, uint32_t ms) {
  handle->dwPid = static_cast<uint32_t>(getpid());
  handle->bReload = 0;
  handle->dwSequence = g_sequence;
  // On wrap the counter skips 0, because 0 marks a handle that is not running.
  g_sequence = g_sequence == 0xFFFFFFFFu ? 1 : g_sequence + 1;
  g_running = *handle;
  arm(ms);
}

void event_timer_stop(EVENT_TIMER_HANDLE_TYPE *handle) {
  // The whole 13-byte handle is compared, so a stale copy with an older sequence number leaves the
  // current run armed.
  if (memcmp(&g_running, handle, sizeof g_running) == 0) {
    itimerspec off{};
    timerfd_settime(timer_fd(), 0, &off, nullptr);
    g_running = EVENT_TIMER_HANDLE_TYPE{};
  }
  handle->dwSequence = 0;
}

int event_timer_fd() { return timer_fd(); }

void event_timer_expired() {
  uint64_t n = 0;
  // The read drains the expiry count; a cleared g_running, with sequence 0, means no run is
  // awaited, so nothing is posted.
  if (read(g_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n) || g_running.dwSequence.get() == 0) return;
  LX_MSG_TYPE *m = create_msg(MSG_EXPIRY, sizeof(EVENT_TIMER_HANDLE_TYPE));
  if (m == nullptr) return;
  memcpy(m->abBody, &g_running, sizeof g_running);
  m->tCtrl.eSender = IPC_TIMER;
  g_running = EVENT_TIMER_HANDLE_TYPE{};
  if (__snd_msg(static_cast<uint8_t>(OwnProcessId), &m, 1) < 0) release_msg(&m);
}
