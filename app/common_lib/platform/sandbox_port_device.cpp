// The sandbox port on the device: the device paths are the device's own.
#include "common_lib/platform/sandbox_port.h"

bool sandbox_port_ready(const char *) { return true; }
