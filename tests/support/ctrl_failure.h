// A failed fork or exec of a control process, met in a forked child of the test as the process
// that meets it on the device would (the owner, the control process or the program): the failure
// handler of the start descriptor runs there, sends what it sends, and the child ends.
#pragma once

#include <string>

#include "common_lib/spawn.h"

namespace testsupport {

// The handler's log line that holds "Error on" (what it wrote to standard error), or "" when the
// descriptor has no handler or wrote no such line.
std::string ctrl_failure_line(const CTRL_PROCESS_TYPE &c, CTRL_PROCESS_FAILURE_TYPE where);

}  // namespace testsupport
