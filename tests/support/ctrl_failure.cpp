/*
 * Runs a descriptor's failure handler in a forked child whose standard error is a pipe, then picks
 * out the line naming the failure from what the handler wrote.
 */
#include "support/ctrl_failure.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace testsupport {

std::string ctrl_failure_line(const CTRL_PROCESS_TYPE &c, CTRL_PROCESS_FAILURE_TYPE where) {
  if (c.fpFailed == nullptr) return "";
  int p[2];
  if (pipe(p) != 0) return "";
  // Flushed before the fork, so the child does not write the test's buffered output a second time.
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(p[1], STDERR_FILENO);
    close(p[0]);
    close(p[1]);
    // The handler finds a set errno to report.
    errno = ENOMEM;
    c.fpFailed(c.pvUser, where);
    _exit(1);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  waitpid(child, nullptr, 0);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Error on") != std::string::npos) return line;
  }
  return "";
}

}  // namespace testsupport
