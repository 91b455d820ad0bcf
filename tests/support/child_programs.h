// Outside programs a test runs itself (listeners, ip, socat probes): each started from its argument
// vector in a process group of its own, so that a test can stop it with all it started.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// The program args[0] (a full path) started with args; its pid (the child ends with 127 when the
// program cannot be run).
inline pid_t start_program(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

// The program run to its end: its exit status, -1 when a signal ended it.
inline int run_program(const std::vector<std::string> &args) {
  int status = 0;
  waitpid(start_program(args), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (bounded, about two seconds) until a TCP listener at address:port takes a connect (socat).
inline void wait_listening(const std::string &address_port) {
  for (int i = 0; i < 100 && run_program({"/usr/bin/socat", "-u", "OPEN:/dev/null", "TCP:" + address_port}) != 0; ++i) {
    usleep(20000);
  }
}

}  // namespace testsupport
