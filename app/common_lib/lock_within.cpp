#include "common_lib/lock_within.h"

#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

void on_tick(int) {}

}  // namespace

int flock_within(int fd, int bound_ms) {
  int taken;
  while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken == 0) return 0;
  if (errno != EWOULDBLOCK) return errno;
  if (bound_ms <= 0) return ETIMEDOUT;
  // The ticks go to this thread alone (a timer of its own, not the process's ITIMER_REAL), with a
  // handler that does nothing but end the wait (no SA_RESTART).
  struct sigaction tick {};
  struct sigaction before {};
  tick.sa_handler = on_tick;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, &before);
  sigset_t alarm_only;
  sigset_t mask_before;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, &mask_before);
  sigevent to_thread {};
  to_thread.sigev_notify = SIGEV_THREAD_ID;
  to_thread.sigev_signo = SIGALRM;
  to_thread._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer {};
  const bool ticking = timer_create(CLOCK_MONOTONIC, &to_thread, &timer) == 0;
  if (ticking) {
    const long tick_ns = static_cast<long>(std::min(bound_ms, LOCK_WITHIN_TICK_MS)) * 1000000L;
    const timespec every{tick_ns / 1000000000L, tick_ns % 1000000000L};
    const itimerspec spec{every, every};
    timer_settime(timer, 0, &spec, nullptr);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  int result = 0;
  // Without a timer nothing would end a blocking wait: the lock is then looked at once more.
  while ((ticking ? flock(fd, LOCK_EX) : flock(fd, LOCK_EX | LOCK_NB)) != 0) {
    if (errno != EINTR && (ticking || errno != EWOULDBLOCK)) {
      result = errno;
      break;
    }
    if (std::chrono::steady_clock::now() >= end || !ticking) {
      result = ETIMEDOUT;
      break;
    }
  }
  // A tick is delivered as it comes (SIGALRM is not blocked here): none is left once the timer is
  // gone, none reaches the caller's mask or disposition.
  if (ticking) timer_delete(timer);
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  return result;
}
