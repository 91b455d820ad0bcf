// The clock port on the device: the kernel's real-time clock, timers at their own pace.
#include "common_lib/platform/clock_port.h"

int clock_port_set_realtime(const struct timespec *ts) { return clock_settime(CLOCK_REALTIME, ts); }

uint32_t clock_port_time_scale() { return 1; }
