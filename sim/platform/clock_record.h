// Where the host clock stand-in records the times the system asked for (a device path: the sandbox
// root goes in front).
#pragma once

namespace platform_sim {
inline constexpr const char *CLOCK_RECORD_FILE = "/var/run/clock_set";
}
