/*
 * Keeps every timer of the application in one slot table in process 0. Any process fills its
 * handle and sends MSG_TIMER_START, MSG_TIMER_STOP or MSG_KERDOSEM_CLEANUP to IPC_TIMER. Process
 * 0's timer_main waits on that queue, using the time to the nearest deadline as the timeout. It
 * hands each message to timer_service_message, then runs timer_service_scan, which sends
 * MSG_EXPIRY and computes the next timeout. Busy marks each step so that steps cannot nest, and
 * times are taken from a base set on first use.
 */
#include "kerdosem/source/timer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/error_report.h"

namespace {

const char *const SRC = "kerdosem/source/timer";
// The line number the stop log has always carried; tools that read the logs match it.
constexpr int STOP_LOG_LINE = 557;

// ---- owner side ----

// One counter per process; 0 is never given out, it means "not running".
uint32_t g_next_seq = 1;

// Skips 0 on wrap: at 0xFFFFFFFF it returns 0xFFFFFFFF, and the next call returns 1.
uint32_t take_sequence() {
  const uint32_t s = g_next_seq++;
  if (g_next_seq == 0) g_next_seq = 1;
  return s;
}

// The handle is filled before the send, so the caller's copy equals the one stored in the slot,
// which on_stop compares byte for byte; dwStart is left for the service to set.
int32_t send_start(TIMER_HANDLE_TYPE *handle, uint32_t delay_ms, uint8_t reload) {
  if (delay_ms == 0) error_report(7, 1, "Assertion failed (%s: %d)\n", SRC, __LINE__);
  handle->dwPid = static_cast<uint32_t>(getpid());
  handle->bReload = reload;
  handle->dwSeq = take_sequence();
  LX_MSG_TYPE *m = create_msg(MSG_TIMER_START, TIMER_SLOT_SIZE);
  if (m == nullptr) error_report(7, 3, "<!>Failure: start_timer() create_msg()[%s]\n", strerror(errno));
  TIMER_SLOT_TYPE slot{};
  slot.tHandle = *handle;
  slot.dwOwner = static_cast<uint32_t>(OwnProcessId);
  slot.bActive = 1;
  slot.dwDelay = delay_ms;
  memcpy(m->abBody, &slot, sizeof slot);
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->tCtrl.eReceiver = IPC_TIMER;
  const int32_t r = __snd_msg(IPC_TIMER, &m, 1);
  // A failed send leaves the message with the caller, so it is released here.
  if (r < 0) release_msg(&m);
  return r;
}

// The message is always created with a slot-sized body; only n bytes are copied into it, and none
// for a null body.
int32_t send_to_service(uint16_t type, const void *body, uint16_t n, const char *fn) {
  LX_MSG_TYPE *m = create_msg(type, TIMER_SLOT_SIZE);
  if (m == nullptr) error_report(7, 3, "<!>Failure: %s() create_msg()[%s]\n", fn, strerror(errno));
  if (body != nullptr) memcpy(m->abBody, body, n);
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->tCtrl.eReceiver = IPC_TIMER;
  const int32_t r = __snd_msg(IPC_TIMER, &m, 1);
  if (r < 0) release_msg(&m);
  return r;
}

// ---- service side (process 0) ----

struct SERVICE_TYPE {
  // A slot is free exactly when bActive is 0; timer_init zeroes the table.
  TIMER_SLOT_TYPE a1tSlots[TIMER_NOF_SLOTS];
  // The base is taken on the first now_ms call and kept until timer_init.
  bool boHaveBase;
  uint64_t qwBaseMs;
  // Set by MSG_KERDOSEM_CLEANUP, read by timer_main after the scan.
  bool boStop;
  bool boBusy;
};

SERVICE_TYPE g_svc;
TIMER_CLOCK_FN g_clock = nullptr;
// Kept at least 1 by timer_set_time_scale.
uint32_t g_time_scale = 1;
// -1 means the wait watches only the queue.
int g_watch_fd = -1;
void (*g_after_wait)() = nullptr;

uint64_t monotonic_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) error_report(7, 3, "clock_gettime() failed (%s: %d)\n", SRC, __LINE__);
  // For example, tv_sec 5 and tv_nsec 250000000 give 5250.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t clock_ms() { return g_clock != nullptr ? g_clock() : monotonic_ms(); }

// Milliseconds since the time base, reduced to 32 bits; differences are taken modulo 2^32.
uint32_t now_ms() {
  if (!g_svc.boHaveBase) {
    g_svc.qwBaseMs = clock_ms();
    g_svc.boHaveBase = true;
  }
  // The subtraction is done in 64 bits and then cut, so the value wraps every 2^32 ms.
  return static_cast<uint32_t>(clock_ms() - g_svc.qwBaseMs);
}

// Every step of the service holds the table; finding it in the wrong state means a step ran inside
// another one.
class Busy {
 public:
  Busy() {
    if (g_svc.boBusy) error_report(7, 1, "Assertion failed (%s: %d)\n", SRC, __LINE__);
    g_svc.boBusy = true;
  }
  ~Busy() {
    if (!g_svc.boBusy) error_report(7, 1, "Assertion failed (%s: %d)\n", SRC, __LINE__);
    g_svc.boBusy = false;
  }
};

// Read only for the logs.
uint32_t id_number(const TIMER_HANDLE_TYPE &h) { return get_be32(h.abId); }

// Frees every active slot of the owner and logs each one under the fixed STOP_LOG_LINE.
void stop_timers_of(uint32_t owner) {
  for (auto &s : g_svc.a1tSlots) {
    if (s.bActive == 0 || s.dwOwner.get() != owner) continue;
    s.bActive = 0;
    error_report(7, 1, "%s #%d %s(): stopping timer for %s( ID: %.4u, %.4u )", SRC, STOP_LOG_LINE,
                 "WorkerFindStopTimersForProcess_Unlocked", get_proc_name(owner), s.tHandle.dwSeq.get(),
                 id_number(s.tHandle));
  }
}

bool body_at_least(const LX_MSG_TYPE *m, uint16_t n) {
  if (msg_body_length(m) >= n) return true;
  error_report(7, 0, "%s: message type %u from %s with %u body bytes (%u needed) dropped\n", SRC, msg_type(m),
               get_proc_name(m->tCtrl.eSender), msg_body_length(m), n);
  return false;
}

void on_start(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, TIMER_SLOT_SIZE)) return;
  TIMER_SLOT_TYPE req;
  memcpy(&req, m->abBody, sizeof req);
  // The owner is checked before a slot is taken, because send_expiry casts it to a queue index.
  const uint32_t owner = req.dwOwner.get();
  // The owner is where the expiry goes; a start from outside that names no queue is refused here
  // rather than ending process 0 at the first expiry.
  if (owner > MAX_IPC_ID) {
    error_report(7, 0, "Failure: StartTimer( ID: %.4u, %.4u , delay %ums ), owner %u refused\n", req.tHandle.dwSeq.get(),
                 id_number(req.tHandle), req.dwDelay.get(), owner);
    return;
  }
  // A period of 0 would expire on every scan and cannot be divided by for the lost ticks.
  if (req.tHandle.bReload != 0 && req.dwDelay.get() == 0) {
    error_report(7, 0, "Failure: StartTimer( ID: %.4u, %.4u , delay %ums ), periodic timer of %s without period refused\n",
                 req.tHandle.dwSeq.get(), id_number(req.tHandle), 0u, get_proc_name(owner));
    return;
  }
  // Now is read before the scaling, and the new slot starts at this time.
  const uint32_t now = now_ms();
  // A host's test clock (timer_set_time_scale): every delay shorter by the scale, none cut to 0.
  if (g_time_scale > 1 && req.dwDelay.get() != 0) {
    // For example, a delay of 1000 with scale 8 becomes 125, and a delay of 5 becomes 0 and is
    // raised to 1.
    req.dwDelay = std::max<uint32_t>(1, req.dwDelay.get() / g_time_scale);
  }
  for (auto &s : g_svc.a1tSlots) {
    if (s.bActive != 0) continue;
    s = req;
    s.bActive = 1;
    s.dwStart = now;
    return;
  }
  // Reached only when all slots are active.
  error_report(7, 3, "Failure: StartTimer( ID: %.4u, %.4u , delay %ums ), out of resorces[%d started]",
               req.tHandle.dwSeq.get(), id_number(req.tHandle), req.dwDelay.get(), static_cast<int>(TIMER_NOF_SLOTS));
}

void on_stop(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, TIMER_HANDLE_SIZE)) return;
  int matches = 0;
  for (auto &s : g_svc.a1tSlots) {
    // All 13 bytes count, so a stop carrying an older sequence number matches no newer run of the
    // same timer.
    if (s.bActive == 0 || memcmp(&s.tHandle, m->abBody, TIMER_HANDLE_SIZE) != 0) continue;
    s.bActive = 0;
    ++matches;
  }
  if (matches > 1) error_report(7, 1, "Assertion failed (%s: %d)\n", SRC, __LINE__);
}

void on_close_queue(const LX_MSG_TYPE *m) {
  if (!body_at_least(m, CLOSE_MSG_QUEUE_BODY)) return;
  // The body carries a big-endian IpcId; that id's timers are freed before its send queue is
  // closed.
  const uint32_t id = get_be32(m->abBody);
  // Closing queue 0 would close the service's own receive queue.
  if (id == IPC_TIMER || id > MAX_IPC_ID) {
    error_report(7, 0, "%s: MSG_CLOSE_MSG_QUEUE for IpcId %u from %s refused\n", SRC, id, get_proc_name(m->tCtrl.eSender));
    return;
  }
  stop_timers_of(id);
  close_snd_msg_queue(static_cast<uint8_t>(id));
}

// Sends the slot's handle to its owner. A failed send stops every timer of that owner: its queue is
// gone or broken, and the next expiry would fail the same way.
bool send_expiry(const TIMER_SLOT_TYPE &s) {
  LX_MSG_TYPE *m = create_msg(MSG_EXPIRY, TIMER_HANDLE_SIZE);
  if (m == nullptr) error_report(7, 3, "<!>Failure: WorkerTimerExpired() create_msg()[%s]\n", strerror(errno));
  memcpy(m->abBody, &s.tHandle, TIMER_HANDLE_SIZE);
  m->tCtrl.eSender = IPC_TIMER;
  const uint32_t owner = s.dwOwner.get();
  if (__snd_msg(static_cast<uint8_t>(owner), &m, 1) >= 0) return true;
  release_msg(&m);
  // stop_timers_of also frees this slot, so the scan skips it after a false return.
  close_snd_msg_queue(static_cast<uint8_t>(owner));
  stop_timers_of(owner);
  return false;
}

}  // namespace

// The seconds are turned into milliseconds with 32-bit arithmetic.
int32_t start_timer(TIMER_HANDLE_TYPE *handle, uint32_t seconds) { return send_start(handle, seconds * 1000u, 0); }
int32_t start_timer_ms(TIMER_HANDLE_TYPE *handle, uint32_t milliseconds) { return send_start(handle, milliseconds, 0); }
int32_t start_timer_reloaded(TIMER_HANDLE_TYPE *handle, uint32_t seconds) {
  return send_start(handle, seconds * 1000u, 1);
}
int32_t start_timer_reloaded_ms(TIMER_HANDLE_TYPE *handle, uint32_t milliseconds) {
  return send_start(handle, milliseconds, 1);
}

int32_t stop_timer(TIMER_HANDLE_TYPE *handle) {
  const int32_t r = send_to_service(MSG_TIMER_STOP, handle, TIMER_HANDLE_SIZE, "stop_timer");
  // Cleared whether or not the send succeeded.
  handle->dwSeq = 0;
  return r;
}

int32_t kerdosem_cleanup() { return send_to_service(MSG_KERDOSEM_CLEANUP, nullptr, 0, "kerdosem_cleanup"); }

void timer_init() { memset(&g_svc, 0, sizeof g_svc); }

void timer_set_clock(TIMER_CLOCK_FN clock) { g_clock = clock; }

// 0 and 1 both mean the delays are used unchanged.
void timer_set_time_scale(uint32_t scale) { g_time_scale = scale > 1 ? scale : 1; }

void timer_watch(int fd, void (*after_wait)()) {
  g_watch_fd = fd;
  g_after_wait = after_wait;
}

// Busy reports an error if this is entered while the scan or another message is in progress.
void timer_service_message(const LX_MSG_TYPE *m) {
  Busy busy;
  switch (msg_type(m)) {
    case MSG_TIMER_START:
      on_start(m);
      break;
    case MSG_TIMER_STOP:
      on_stop(m);
      break;
    case MSG_CLOSE_MSG_QUEUE:
      on_close_queue(m);
      break;
    case MSG_KERDOSEM_CLEANUP:
      g_svc.boStop = true;
      break;
    default:
      error_report(7, 0, "<i>'%s' Rx unknown message: type:0x%X, Len:%d. ignore it.", SRC, msg_type(m),
                   m->wLength.get());
      break;
  }
}

// Each slot reads its own now_ms. At most one MSG_EXPIRY is sent per slot per scan; ticks that
// were missed are only counted.
int32_t timer_service_scan() {
  Busy busy;
  bool have = false;
  uint32_t nearest = 0;
  for (auto &s : g_svc.a1tSlots) {
    if (s.bActive == 0) continue;
    const uint32_t now = now_ms();
    const uint32_t delay = s.dwDelay.get();
    uint32_t start = s.dwStart.get();
    // Unsigned subtraction stays correct across the wrap: a start of 4294967000 and a now of 200
    // give an elapsed time of 496.
    uint32_t elapsed = now - start;
    uint32_t left;
    if (elapsed < delay) {
      left = delay - elapsed;
    } else {
      if (!send_expiry(s)) continue;  // the owner's timers are stopped, this one too
      if (s.tHandle.bReload == 0) {
        s.bActive = 0;
        continue;
      }
      // Periodic timers advance from the planned deadline and not from now, so they do not drift.
      // For example, with delay 100, start 1000 and now 1350, start becomes 1100 and elapsed 250.
      start += delay;
      elapsed = now - start;
      if (elapsed < delay) {
        left = delay - elapsed;
      } else {
        // Continuing that example: 2 ticks are lost, start becomes 1300, and left is 100 − 50 =
        // 50.
        const uint32_t lost = elapsed / delay;
        error_report(7, 0, "Warning! Reloaded timer <%s> #%d %dms loses %d ticks", get_proc_name(s.dwOwner.get()),
                     static_cast<int>(id_number(s.tHandle)), static_cast<int>(delay), static_cast<int>(lost));
        start += lost * delay;
        left = delay - elapsed % delay;
      }
      s.dwStart = start;
    }
    if (!have || left < nearest) nearest = left;
    have = true;
  }
  // -1 is passed as the next wait's timeout by timer_main.
  if (!have) return -1;
  // Clamped so that the value fits the signed timeout.
  return nearest > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(nearest);
}

bool timer_service_stop_requested() { return g_svc.boStop; }

unsigned timer_service_active_slots() {
  unsigned n = 0;
  for (const auto &s : g_svc.a1tSlots) n += s.bActive != 0 ? 1u : 0u;
  return n;
}

int timer_main() {
  int32_t timeout = -1;
  for (;;) {
    LX_MSG_TYPE *m = nullptr;
    const int32_t fds[2] = {g_watch_fd, -1};
    // m can stay null after a timeout, or when only the watched descriptor woke the wait.
    rcv_msg_extended(IPC_TIMER, &m, g_watch_fd >= 0 ? fds : nullptr, timeout);
    // Runs after every wait, before the queue check, so noted signals are handled even when no
    // message arrived.
    if (g_after_wait != nullptr) g_after_wait();
    // A stop of the application closed the own queue: the next wait ends process 0.
    if (get_proc_fifo_fd(IPC_TIMER) < 0) {
      // No scan runs here, and the timeout is not recomputed.
      release_msg(&m);
      continue;
    }
    if (m != nullptr) {
      timer_service_message(m);
      release_msg(&m);
    }
    // The timeout is recomputed after every wait, because a new start can bring the nearest
    // deadline closer.
    timeout = timer_service_scan();
    if (g_svc.boStop) {
      Busy busy;
      // All slots are freed under Busy, so timer_service_active_slots reports 0 after the return.
      for (auto &s : g_svc.a1tSlots) s.bActive = 0;
      return 0;
    }
  }
}
