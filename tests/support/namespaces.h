// Network and mount namespaces of a test process's own. Nothing here depends on the test framework.
//
// A test enters namespaces of its own for what it changes (links, routes, mounts) and leaves them
// when it ends: the process is back in the namespaces it started in, and the test's namespaces go
// with every link and mount made in them, so that the next test of the same binary finds the
// process as the first one did. Entering while a test before is still inside its own namespaces
// leaves those first: each test starts from the process's starting namespaces.
#pragma once

#include <string>

namespace testsupport {

// Network and mount namespaces of the calling test process's own, its mounts private, and named to
// the network and mount seams (APPCORE_NETNS, APPCORE_MOUNTNS), whose changes a host makes in these
// namespaces only. The reason when they cannot be had (not root, kernel without them), else "".
std::string enter_own_namespaces();

// A mount namespace of its own only (the network namespace is the process's starting one), named in
// APPCORE_MOUNTNS, so that the mount seam mounts there. "" when it worked, else why not (for the skip
// of the tests that mount).
std::string enter_own_mount_namespace();

// Back in the namespaces the process started in, with its working folder and the seams' namespace
// names as they were before: the own namespaces go with their links and mounts. "" when it worked
// or no own namespaces were entered, else why not (a thread of the test still sharing the
// process's file-system context, which keeps it from changing its mount namespace).
std::string leave_own_namespaces();

}  // namespace testsupport
