/*
 * Computes differences between timeval or timespec readings and converts them to and from
 * milliseconds. Both time_diff_* functions share one template that reaches the fraction field
 * through a member pointer. The elapsed-time helpers diff a copy of start, because the difference
 * normalises earlier in place.
 */
#include "dbg-tools/time_func.h"

namespace {

// Borrows whole seconds between the fraction and the seconds of earlier so that the field-wise
// difference has a fraction in [0, unit).
template <typename T, typename F>
int time_diff(T *result, const T *later, T *earlier, F T::*frac, long unit) {
  // Example in microseconds: later 5.100000 and earlier 3.900000 give n = 800000 / 1000000 + 1 =
  // 1, so earlier becomes 4.-100000 and the difference is 1.200000.
  if (later->*frac < earlier->*frac) {
    const long n = (earlier->*frac - later->*frac) / unit + 1;
    earlier->*frac -= n * unit;
    earlier->tv_sec += n;
  }
  if (later->*frac - earlier->*frac > unit) {
    const long n = (later->*frac - earlier->*frac) / unit;
    earlier->*frac += n * unit;
    earlier->tv_sec -= n;
  }
  result->tv_sec = later->tv_sec - earlier->tv_sec;
  result->*frac = later->*frac - earlier->*frac;
  // This is compared after normalisation, so any negative whole-second difference returns 1.
  return later->tv_sec < earlier->tv_sec ? 1 : 0;
}

}  // namespace

int time_diff_timeval(timeval *result, const timeval *later, timeval *earlier) {
  return time_diff(result, later, earlier, &timeval::tv_usec, 1000000L);
}

int time_diff_timespec(timespec *result, const timespec *later, timespec *earlier) {
  return time_diff(result, later, earlier, &timespec::tv_nsec, 1000000000L);
}

int64_t time_timeval_to_ms(const timeval *t) { return int64_t(t->tv_sec) * 1000 + t->tv_usec / 1000; }

int64_t time_timespec_to_ms(const timespec *t) { return int64_t(t->tv_sec) * 1000 + t->tv_nsec / 1000000; }

int64_t time_elapsed_ms(const timespec *start) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  timespec earlier = *start;
  timespec d{};
  time_diff_timespec(&d, &now, &earlier);
  return time_timespec_to_ms(&d);
}

int64_t time_elapsed_ms_timeval(const timeval *start) {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) return -1;
  timeval earlier = *start;
  timeval d{};
  time_diff_timeval(&d, &now, &earlier);
  return time_timeval_to_ms(&d);
}

void time_ms_to_timeval(int64_t ms, timeval *out) {
  // Division and remainder truncate toward zero, so a negative ms gives a negative second and a
  // negative fraction: -1500 gives -1 s and -500000 us.
  out->tv_sec = static_cast<time_t>(ms / 1000);
  out->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

void time_ms_to_timespec(int64_t ms, timespec *out) {
  out->tv_sec = static_cast<time_t>(ms / 1000);
  out->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
}
