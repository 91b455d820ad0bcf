// The far side of the wire-mode tests of the packet generator: tgd0 and its veth peer up, and every
// frame arriving on the peer sent back out of it (tc mirred hairpin) through an 8 Mbit/s token
// bucket, so that what comes back is capped at the bucket's rate, or through a fixed delay. Made inside the test's own network
// namespace (enter it first). Nothing here depends on the test framework.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testsupport {

// Runs `args` (an argument vector, no shell) and waits for it: whether it ended with status 0.
inline bool run_argv(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The token bucket the loop sends back through, and instead of it a plain delay (netem).
inline const std::vector<std::string> kWireLoopBucket = {"tbf", "rate", "8mbit", "burst", "16kb", "latency", "100ms"};
inline const std::vector<std::string> kWireLoopDelay5ms = {"netem", "delay", "5ms"};

// The loop set up with `far_side` as the peer's root queue: "" when it was, else the command line
// that failed (for the test's skip).
inline std::string wire_loop_set_up(const std::vector<std::string> &far_side = kWireLoopBucket) {
  std::vector<std::string> root = {"tc", "qdisc", "add", "dev", "tgd0peer", "root"};
  root.insert(root.end(), far_side.begin(), far_side.end());
  const std::vector<std::vector<std::string>> lab = {
      {"ip", "link", "set", "tgd0", "up"},
      {"ip", "link", "set", "tgd0peer", "up"},
      {"tc", "qdisc", "add", "dev", "tgd0peer", "ingress"},
      {"tc", "filter", "add", "dev", "tgd0peer", "parent", "ffff:", "protocol", "all", "u32", "match", "u32", "0", "0",
       "action", "mirred", "egress", "redirect", "dev", "tgd0peer"},
      root,
  };
  for (const auto &c : lab) {
    if (run_argv(c)) continue;
    std::string line;
    for (const auto &w : c) line += (line.empty() ? "" : " ") + w;
    return line;
  }
  return "";
}

}  // namespace testsupport
