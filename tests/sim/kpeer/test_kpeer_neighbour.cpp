// kpeer playing a neighbour module: with --pass-config its row is a working link of the
// configuration chain of the real appcore, and reply rules answer requests by name, event and
// fields, at once or after a delay while it goes on receiving.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/topology.h"

using testsupport::Msg;
using testsupport::Topology;

namespace {

// The chain runs main_ctrl -> test_ctrl -> ... -> bridge -> if_ctrl -> pl_ctrl -> hal_ctrl, which
// acknowledges to the menu. With kpeer as if_ctrl passing the configuration on, the menu's list is
// acknowledged with every item applied.
TEST(KpeerNeighbour, PassConfigMakesTheRowALinkOfTheConfigurationChain) {
  Topology t({.rows = testsupport::kAllRows,
              .kpeers = {"if_ctrl"},
              .kpeer_options = {{"if_ctrl", {"--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl"}}},
              .menu = testsupport::kHandshake});
  if (!t.ok()) return;
  t.menu().command("list seq=7");
  t.menu().command("item ACCESS_SELECTED_PROFILE_ID u8@0=3");
  t.menu().command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3");
  t.menu().command("send-list");
  ASSERT_TRUE(t.menu().check("expect-list-ack"));
  ASSERT_TRUE(t.peer("if_ctrl").expect("MSG_CC_CONFIGURATION"));
  // kpeer logs the pass after it sent the list on: the acknowledgement can be there first.
  const std::string log = t.path("kpeer.if_ctrl.log");
  EXPECT_TRUE(t.wait_until([&] {
    return testsupport::read_file(log).find("PASS MSG_CC_CONFIGURATION(142) to if_ctrl_base_main,if_ctrl_vlan,pl_ctrl\n") !=
           std::string::npos;
  })) << testsupport::read_file(log);
}

// kpeer as sv_ctrl answers test_ctrl's activation (7) with event 8 carrying a line record from a
// fixture file, and the deactivation (9) with event 10 after 400 ms, while it goes on answering.
TEST(KpeerNeighbour, ReplyRulesAnswerByNameEventAndFields) {
  std::string fixture;
  for (int i = 0; i < 40; ++i) fixture += static_cast<char>(0xA0 + i);
  const testsupport::TempRoot files;
  const std::string ip_info = files / "ip_info.bin";
  std::ofstream(ip_info, std::ios::binary) << fixture;
  Topology t({.kpeers = {"sv_ctrl", "test_ctrl"},
              .kpeer_options = {{"sv_ctrl",
                                 {"on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8", "file@16=" + ip_info,
                                  ";", "on", "MSG_CC_COMMON", "ev=9", "reply", "delay=400", "MSG_CC_COMMON", "ev=10",
                                  "len=1", ";", "on", "MSG_CC_COMMON", "ev=9", "vl=3", "reply", "MSG_CC_COMMON_INFO",
                                  "ev=0", "len=2", ";", "on", "MSG_CC_COMMON", "ev=5", "reply", "to=if_ctrl",
                                  "MSG_CC_COMMON", "ev=6", ";"}}}});
  if (!t.ok()) return;
  std::string hex;
  char b[3];
  for (unsigned char c : fixture) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  testsupport::Peer &tests = t.peer("test_ctrl");
  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON class=2 svc=4 vl=3 ev=7");
  ASSERT_TRUE(tests.expect("MSG_CC_COMMON ev=8 class=2 svc=4 vl=3 sender=sv_ctrl receiver=test_ctrl len=" +
                           std::to_string(1 + fixture.size()) + " hex@16=" + hex));
  // Event 9 matches two rules: the second answers at once, the first after its delay, and an
  // activation in between is answered meanwhile.
  // Their order is the order of arrival (on a busy machine both may be taken in the same
  // millisecond, so the stamps do not tell it).
  std::vector<Msg> got;
  const int64_t sent = testsupport::now_ms();
  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON class=2 svc=4 vl=3 ev=9");
  ASSERT_TRUE(tests.expect("MSG_CC_COMMON_INFO ev=0 vl=3 len=2"));
  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON class=2 svc=4 vl=5 ev=7");
  ASSERT_TRUE(tests.expect_in_order({"MSG_CC_COMMON ev=8 vl=5", "MSG_CC_COMMON ev=10 vl=3 svc=4 len=1"}, &got, 3000));
  EXPECT_GE(got[1].at_ms - sent, 400) << "taken no earlier than it came, and it came after its delay";
  // No rule answers event 6; event 5 is answered to if_ctrl, whose queue is not there.
  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON vl=3 ev=6");
  t.send("test_ctrl", "sv_ctrl", "MSG_CC_COMMON vl=3 ev=5");
  EXPECT_TRUE(tests.quiet(testsupport::kAny, 500));
  EXPECT_TRUE(t.wait_until([&] {
    return testsupport::read_file(t.path("kpeer.sv_ctrl.log")).find("TXFAIL MSG_CC_COMMON(144)") != std::string::npos;
  }));
}

TEST(KpeerNeighbour, BadRulesAndRowsAreUsageErrors) {
  const testsupport::TempRoot root;
  const std::vector<std::vector<std::string>> cases = {
      {"--pass-config", "pl_ctrl,nosuchrow", "listen", "timeout=1"},
      {"on", "MSG_NOPE", "reply", "MSG_CC_COMMON"},
      {"on", "MSG_CC_COMMON", "ev=7"},
      {"on", "MSG_CC_COMMON", "ev=7", "reply", "to=nobody", "MSG_CC_COMMON"},
      {"on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "file@16=" + root / "missing"},
      {"on", "MSG_CC_COMMON", "ev=x", "reply", "MSG_CC_COMMON"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {testsupport::build_path("sim/kpeer/kpeer"), "--as", "sv_ctrl"};
    argv.insert(argv.end(), c.begin(), c.end());
    testsupport::Program p(argv);
    const int st = p.wait_exit(5000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << c[0] << " " << c[1];
  }
}

}  // namespace
