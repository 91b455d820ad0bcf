// The system clock seam: the one place where the real-time clock is set, and the pace of the timer
// service. On the device it is the kernel clock at its own pace; on a host a stand-in that records
// the requests and never touches the host's clock, and that lets a test run the long guards of the
// timer service faster.
#pragma once

#include <cstdint>
#include <ctime>

// Sets CLOCK_REALTIME. 0, or -1 with errno.
int clock_port_set_realtime(const struct timespec *ts);

// How many times faster than asked the timer service runs its timers: 1 on the device. On a host
// running in a sandbox root (APPCORE_ROOT set), the environment variable APPCORE_TIME_SCALE
// (a whole number from 1 to 1000) when it is set, so that with 20 a 40-second guard runs out after
// 2 seconds; 1 otherwise.
uint32_t clock_port_time_scale();
