// A private network for a test process: its own network namespace (and mount namespace, with a
// sysfs of that network), named to the network seam (APPCORE_NETNS) so that the system's network
// changes run in it; the host's network is never touched.
#pragma once

#include <string>

namespace testsupport {

// Moves the calling process into new network and mount namespaces, mounts a sysfs of its own on
// /sys, brings lo up and sets APPCORE_NETNS. Returns "" when done, else why not (a reason to skip:
// not root, a namespace the kernel refuses).
std::string enter_private_network();

}  // namespace testsupport
