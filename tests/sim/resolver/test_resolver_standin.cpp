// The device's arping and ndisc6 over the real iputils arping and ndisc6, in a network namespace of
// the test's own: tgd0 (192.0.2.1, 2001:db8:1::1) faces tgd0peer (192.0.2.254, 2001:db8:1::2) in a
// further namespace (a child of the test holds it), whose kernel answers. The test process owns test_ctrl's queue and reads the events there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kerdosem/source/msg_type_id.h"
#include "support/module_here.h"
#include "support/sandbox.h"

namespace {

using testsupport::ModuleHere;
using Bytes = std::vector<uint8_t>;

int run(std::vector<std::string> args) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The adapter under `name` (argv[0]) with the device's arguments; its exit status.
int adapter(const std::string &name, std::vector<std::string> args) {
  const std::string prog = std::string(RESOLVER_DIR) + "/" + name;
  args.insert(args.begin(), prog);
  return run(args);
}

Bytes mac_of(const char *interface) {
  ifreq ifr{};
  strncpy(ifr.ifr_name, interface, IFNAMSIZ - 1);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ioctl(s, SIOCGIFHWADDR, &ifr);
  close(s);
  return Bytes(ifr.ifr_hwaddr.sa_data, ifr.ifr_hwaddr.sa_data + 6);
}

class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ModuleHere::enter_namespaces({"tgd0"});
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    for (const char *d : {"var", "var/log"}) mkdir(here->path(d).c_str(), 0755);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    far_ = fork();
    if (far_ == 0) {
      const char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    if (c != 1) GTEST_SKIP() << "no further network namespace";
    const std::string far = "--net=/proc/" + std::to_string(far_) + "/ns/net";
    const std::vector<std::vector<std::string>> lab = {
        {"ip", "link", "set", "tgd0peer", "netns", std::to_string(far_)},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "tgd0"},
        {"nsenter", far, "ip", "addr", "add", "192.0.2.254/24", "dev", "tgd0peer"},
        {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "tgd0", "nodad"},
        {"nsenter", far, "ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "tgd0peer", "nodad"},
        {"ip", "link", "set", "tgd0", "up"},
        {"nsenter", far, "ip", "link", "set", "tgd0peer", "up"},
    };
    peer_mac_ = mac_of("tgd0peer");
    for (const auto &c : lab) {
      if (run(c) != 0) GTEST_SKIP() << "cannot set up the lab: " << c[c.size() - 3];
    }
  }
  void TearDown() override {
    if (far_ > 0) {
      kill(far_, SIGKILL);
      waitpid(far_, nullptr, 0);
    }
    here.reset();
    testsupport::leave_own_namespaces();
  }
  // The events at test_ctrl: {event, header byte 7, data from byte 17}.
  struct Event {
    uint16_t event;
    uint8_t test;
    Bytes data;
  };
  std::vector<Event> events() {
    std::vector<Event> out;
    while (LX_MSG_TYPE *m = here->own_next(200)) {
      EXPECT_EQ(msg_type(m), MSG_CE_TEST_COMMON);
      out.push_back({get_be16(m->abBody), m->tCtrl.bTestId, Bytes(m->abBody + 2, m->abBody + msg_body_length(m))});
      release_msg(&m);
    }
    return out;
  }

  std::unique_ptr<ModuleHere> here;
  pid_t far_ = -1;
  Bytes peer_mac_;
};

// The device's command lines: the learned MAC address as event 110 / 130 for the test index given,
// exit status 0; an address nobody answers for: no event, the real program's failure status.
TEST_F(Resolver, LearnsTheMacAndExitsWithTheRealStatus) {
  const Bytes peer = peer_mac_;
  EXPECT_EQ(adapter("arping", {"-q", "-c", "3", "-I", "tgd0", "-s", "192.0.2.1", "-Y", "4", "-Z", "0", "192.0.2.254"}), 0);
  std::vector<Event> evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, 110);
  EXPECT_EQ(evs[0].test, 4);
  EXPECT_EQ(evs[0].data, peer);

  EXPECT_EQ(adapter("ndisc6", {"-1", "-q", "-i", "-r", "3", "-t", "7", "-Z", "0", "2001:0db8:0001:0000:0000:0000:0000:0002",
                               "tgd0"}),
            0);
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, 130);
  EXPECT_EQ(evs[0].test, 7);
  EXPECT_EQ(evs[0].data, peer);

  EXPECT_NE(adapter("arping", {"-q", "-c", "1", "-I", "tgd0", "-s", "192.0.2.1", "-Y", "4", "-Z", "0", "192.0.2.77"}), 0);
  EXPECT_NE(adapter("ndisc6", {"-1", "-q", "-i", "-r", "1", "-t", "7", "-Z", "0", "2001:db8:1::77", "tgd0"}), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(adapter("arping", {"-Y", "300", "192.0.2.254"}), 2) << "no such test index";
  EXPECT_NE(testsupport::read_file(here->path("var/log/arping.log")).find("-Y 4 -Z 0 192.0.2.254"), std::string::npos);
}

}  // namespace
