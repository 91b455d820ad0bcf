// Network and mount namespaces of a test process's own. Nothing here depends on the test framework.
#pragma once

#include <string>

namespace testsupport {

// Network and mount namespaces of the calling test process's own, its mounts private, and named to
// the network and mount seams (APPCORE_NETNS, APPCORE_MOUNTNS), whose changes a host makes in these
// namespaces only. The reason when they cannot be had (not root, kernel without them), else "".
std::string enter_own_namespaces();

}  // namespace testsupport
