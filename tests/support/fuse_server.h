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
// when it is killed, when the calling process ends, or after safety_s on its own (so that no test is
// held for good).
HeldFuse mount_held_fuse(const std::string &folder, unsigned safety_s = 60);

// The process waits in the kernel for the answer to a FUSE request (its wait channel, or its kernel
// stack where the channel is not shown). Until a signal comes the wait can be interrupted (state
// S); a signal that does not end the process turns it into a wait only a fatal signal ends (D), and
// once the server has read the request not even SIGKILL ends it.
bool waits_on_fuse(pid_t pid);

// Its server ended (the file system's connection with it) and collected.
void end_held_fuse(HeldFuse *f);

}  // namespace testsupport
