#include "appcore/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_lib/net/netsys.h"
#include "common_lib/spawn.h"

namespace leftovers {

using testsupport::Topology;

testsupport::Spec spec() {
  testsupport::Spec s;
  s.rows = {"dnslookup", "netlink_ctrl"};
  s.kpeers = {kPeerRow};
  s.net.own = true;
  s.net.veths = {{.name = "k0", .peer = "k1"}};
  s.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"};
  return s;
}

void use_root_programs() { set_fixed_search_path(); }

void make_changes(Topology &t) {
  use_root_programs();
  ASSERT_EQ(netsys_cmd("ip addr add %s dev %s", "10.20.30.1/24", "k0"), 0);
  ASSERT_EQ(netsys_cmd("tc qdisc add dev %s root handle 1:0 htb default %d", "k0", 1), 0);
  ASSERT_EQ(netsys_cmd("/usr/sbin/iptables -A INPUT -i %s -j DROP", "k0"), 0);
  ASSERT_EQ(netsys_write("1", "/proc/sys/net/ipv4/ip_forward"), 0);
  const std::string traces = t.path("home/www/traces");
  ASSERT_EQ(mkdir(traces.c_str(), 0700), 0);
  ASSERT_EQ(netsys_mount("tmpfs", traces.c_str(), "tmpfs", 0), 0) << strerror(errno);
  ASSERT_EQ(changes_left(t), " address qdisc firewall-rule forwarding mount");
}

void leave_unread_queue(Topology &t) {
  ASSERT_EQ(mkfifo(t.path(std::string("home/fifo.") + kUnreadRow).c_str(), 0600), 0);
}

std::string changes_left(Topology &t) {
  std::string left;
  if (t.run({"ip", "-o", "addr", "show", "dev", "k0"}).out.find("10.20.30.1/24") != std::string::npos) left += " address";
  if (t.run({"tc", "qdisc", "show", "dev", "k0"}).out.find("htb") != std::string::npos) left += " qdisc";
  if (t.run({"iptables", "-S", "INPUT"}).out.find("-i k0 -j DROP") != std::string::npos) left += " firewall-rule";
  if (testsupport::read_file("/proc/sys/net/ipv4/ip_forward") != "0\n") left += " forwarding";
  if (!t.mounts_under("home/www").empty()) left += " mount";
  return left;
}

testing::AssertionResult nothing_left(Topology &t) {
  std::string left;
  for (const testsupport::ProcInfo &p : t.processes()) left += " process " + p.title + "[" + std::to_string(p.pid) + "]";
  left += changes_left(t);
  if (DIR *d = opendir(t.path("home").c_str())) {
    while (const dirent *e = readdir(d)) {
      struct stat st {};
      const std::string name = e->d_name;
      if (name != std::string("fifo.") + kPeerRow && lstat(t.path("home/" + name).c_str(), &st) == 0 &&
          S_ISFIFO(st.st_mode)) {
        left += " queue " + name;
      }
    }
    closedir(d);
  }
  struct stat st {};
  if (stat(t.path(std::string("home/fifo.") + kPeerRow).c_str(), &st) != 0) left += " (the kpeer's queue is gone)";
  if (access(t.path("var/run/netsys.undo").c_str(), F_OK) == 0) {
    left += " journal[" + testsupport::read_file(t.path("var/run/netsys.undo")) + "]";
  }
  if (access(t.path("var/run/appcore.lock").c_str(), F_OK) != 0) {
    left += " (no lock file)";
  } else if (!testsupport::read_file(t.path("var/run/appcore.lock")).empty()) {
    left += " lock[" + testsupport::read_file(t.path("var/run/appcore.lock")) + "]";
  }
  if (!testsupport::read_file(t.path("var/run/appcore.run")).empty()) {
    left += " run[" + testsupport::read_file(t.path("var/run/appcore.run")) + "]";
  }
  if (left.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "left:" << left;
}

void hold_first_qdisc_undo(Topology &t, pid_t stop) {
  const std::string held = t.path("tc.held");
  ASSERT_EQ(mkfifo(t.path("tc.gate").c_str(), 0600), 0);
  // The stop comes first, before the mkdir that claims the hold (a program of its own), and only
  // while no step holds, so that no later take-back (the keeper's next run of it, or a start's)
  // stops anybody. It waits until the process waits for its steps (blocked in poll, as its
  // /proc/PID/syscall tells): the undo starts the steps of other programs beside this one, each
  // bounded from before its start, and one whose start the stop cut in two would be at its bound
  // once the process runs again. Builtins alone, so that the shell's own pace is all that lies
  // between the step's start and the stop.
  std::string stop_first;
  if (stop > 0) {
    const std::string pid = std::to_string(stop);
    std::string polls = std::to_string(SYS_ppoll);
#ifdef SYS_poll
    polls += "|" + std::to_string(SYS_poll);
#endif
    stop_first = "if [ \"$2\" = del ] && [ ! -e " + held + " ]; then\n"
                 "  while read call rest < /proc/" + pid + "/syscall; do\n"
                 "    case $call in " + polls + ") break ;; esac\n"
                 "  done\n"
                 "  kill -STOP " + pid + "\n"
                 "fi\n";
  }
  t.write("bin/tc", "#!/bin/sh\n" + stop_first +
                    "if [ \"$2\" = del ] && mkdir " + held + " 2>/dev/null; then\n"
                    "  echo $$ > " + held + "/pid.new && mv " + held + "/pid.new " + held + "/pid\n"
                    "  read go < " + t.path("tc.gate") + "\n"
                    "  " + t.path("usr/sbin/tc") + " \"$@\"\n"
                    "  st=$?\n"
                    "  echo " + kHeldStepEnded + " >> " + t.path("commands.log") + "\n"
                    "  exit $st\n"
                    "fi\n"
                    "exec " + t.path("usr/sbin/tc") + " \"$@\"\n");
  ASSERT_EQ(chmod(t.path("bin/tc").c_str(), 0755), 0);
}

void hold_next_qdisc_undo(Topology &t) {
  const std::string first = t.path("tc.held." + std::to_string(held_undo(t)));
  ASSERT_EQ(rename(t.path("tc.held").c_str(), first.c_str()), 0);
}

pid_t held_undo(Topology &t, int timeout_ms) {
  pid_t pid = -1;
  t.wait_until(
      [&] {
        const std::string text = testsupport::read_file(t.path("tc.held/pid"));
        pid = text.empty() ? -1 : static_cast<pid_t>(atoi(text.c_str()));
        return pid > 0;
      },
      timeout_ms);
  return pid;
}

bool release_undo(Topology &t) { return release_gate(t.path("tc.gate")); }

bool release_gate(const std::string &gate) {
  // The held program opens the gate for reading: until then a writer's open fails.
  const int64_t end = testsupport::now_ms() + testsupport::kWaitMs;
  for (;;) {
    const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (testsupport::now_ms() > end) return false;
    usleep(10000);
  }
}

std::vector<pid_t> group_processes(pid_t group) {
  std::vector<pid_t> out;
  if (DIR *d = opendir("/proc")) {
    while (const dirent *e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(atoi(e->d_name));
      testsupport::ProcStat st;
      if (p > 0 && testsupport::read_proc_stat(p, &st) && st.pgrp == group && st.state != 'Z') out.push_back(p);
    }
    closedir(d);
  }
  return out;
}

SecondStart start_second(Topology &t, const std::string &waits, const std::function<void()> &on_wait,
                         const std::function<void()> &on_started, int timeout_ms) {
  SecondStart s;
  const std::string log = t.path("appcore.second.log");
  const std::string lock = t.path("var/run/appcore.lock");
  unlink(log.c_str());
  bool waited = waits.empty();
  bool started = false;
  s.run = t.run_second_app(timeout_ms, [&] {
    if (started) return;
    const std::string text = testsupport::read_file(log);
    if (!waited && text.find(waits) != std::string::npos) {
      waited = true;
      if (on_wait) on_wait();
    }
    if (text.find("processes started") == std::string::npos) return;
    // Ended once started, and so is one that started without the wait the test looks for:
    // run_second_app returns at once, and the test's checks fail on the second's log.
    if (waited && on_started) on_started();
    // The second holds the root: the lock file names its process 0.
    s.pid = static_cast<pid_t>(atoi(testsupport::read_file(lock).c_str()));
    if (s.pid > 0) kill(s.pid, SIGTERM);
    started = true;
  });
  return s;
}

}  // namespace leftovers
