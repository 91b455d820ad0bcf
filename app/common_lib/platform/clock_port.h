// The system clock seam: the one place where the real-time clock is set. On the device it is the
// kernel clock; on a host a stand-in that records the request and never touches the host's clock.
#pragma once

#include <ctime>

// Sets CLOCK_REALTIME. 0, or -1 with errno.
int clock_port_set_realtime(const struct timespec *ts);
