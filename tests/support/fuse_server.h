// A FUSE file system that holds whoever looks into it, for tests of code that must not be held by
// a wait in the kernel. Its server, a child of the calling process, answers the kernel's start of
// the file system and reads every later request without answering it: a process whose request it
// has read waits in the kernel, SIGKILL or not, until the server answers or ends. The server's end
// ends the file system's connection, and with it every such wait (the request fails). Nothing here
// depends on the test framework.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

struct HeldFuse {
  pid_t server = -1;
  std::string why_not;  // "" when it is mounted
};

// Mounted on the folder (it must exist) in the calling process's mount namespace. The server ends
// when it is killed, when the calling process ends, or after 60 s on its own (so that no test is
// held for good).
HeldFuse mount_held_fuse(const std::string &folder);

// Its server ended (the file system's connection with it) and collected.
void end_held_fuse(HeldFuse *f);

}  // namespace testsupport
