// The platform side of the network seam (common_lib/net/netsys.h): whether the calling process may
// change the network it is in. On the device it always may. On a host the network programs run for
// real as well, but only in the network namespace that the environment variable APPCORE_NETNS names
// (as readlink of /proc/self/ns/net gives it, "net:[4026532281]"): whoever makes a namespace for the
// device twin or a test names it there, and everywhere else, the host's own network above all,
// every change is refused.
#pragma once

// NULL when the calling process may change the network; otherwise the reason, for the log line.
const char *netsys_port_refusal();

// A write to a setting of the network stack that the platform serves in its own way: true when it
// did, with the write's result (0, or -1 with errno) in *result; false: the file is written.
bool netsys_port_write_served(const char *path, const char *value, int *result);
