// The sandbox seam: whether a program may use the device paths it builds. On the device they are
// the device's own. On a host every device path lies under the sandbox root (APPCORE_ROOT): a tool
// started without one would make and use queues under the host's own /home.
#pragma once

// True when the program may go on; otherwise it has printed why (naming the program) on stderr.
bool sandbox_port_ready(const char *program);
