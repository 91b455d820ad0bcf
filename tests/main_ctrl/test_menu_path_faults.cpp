// The message path to the menu under faults, in the real appcore with menusim as the menu: messages
// too long for the mailbox, from any side, are refused and the application goes on; a menu that
// stops reading for a while gets everything afterwards, in order, and its liveness request is
// answered at once.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "main_ctrl/busy_log.h"
#include "support/topology.h"

using testsupport::Frame;
using testsupport::Topology;

namespace {

std::vector<std::string> refused_types(const std::string &log) {
  std::vector<std::string> types;
  const std::regex refused("MAX_LINUX_2_KERDOS_MSG_LENGTH\\)!!! type (\\d+) from \\S+, 289 bytes: refused");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), refused); it != std::sregex_iterator(); ++it) {
    types.push_back((*it)[1].str());
  }
  return types;
}

TEST(MenuPathFaults, MessagesTooLongForTheMailboxAreRefusedAndTheApplicationGoesOn) {
  Topology t({.rows = testsupport::kAllRows});
  if (!t.ok()) return;
  // A 283-byte body: one byte more than the mailbox carries. From an outside row straight to
  // drv_comm, through trace_ctrl, and through hal_ctrl (which passes this one on to trace_ctrl).
  t.send("pkt_gen_ctrl", "drv_comm", "MSG_MC_TEST class=3 len=283 hex@15=A5A5A5A5");
  t.send("pkt_gen_ctrl", "trace_ctrl", "MSG_MC_TEXT_LINE class=4 len=283 hex@15=A5A5A5A5");
  t.send("pkt_gen_ctrl", "hal_ctrl", "MSG_MC_FW_UPDATE_IND class=4 len=283 hex@15=A5A5A5A5");
  ASSERT_TRUE(t.wait_until([&] { return refused_types(t.log()).size() == 3; })) << t.log();
  // The types as they came, whatever way they took.
  std::vector<std::string> types = refused_types(t.log());
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"34", "40", "88"}));

  // The menu's handshake request with a 283-byte body: the echo carries what fits.
  auto &menu = t.menu();
  menu.command("send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 len=283 hex=00C3C3");
  EXPECT_TRUE(menu.check("expect MSG_MC_DPRAM_COMM_CTRL len=282 hex=01C3C3"));
  EXPECT_TRUE(t.wait_log("handshake request with 283 body bytes answered with the first 282"));

  menu.command("send MSG_MC_LINUX_OK_REQ class=4 inst=3 hex=0A0B0C0D");
  EXPECT_TRUE(menu.check("expect MSG_MC_LINUX_OK_CONF class=4 inst=3 hex=0A0B0C0D"));
  EXPECT_EQ(t.wait_exit(0), -1) << "the application ended";
  for (const Frame &f : menu.frames()) {
    EXPECT_FALSE(f.dir == "RX" && (f.name == "MSG_MC_TEST" || f.name == "MSG_MC_TEXT_LINE" ||
                                   f.name == "MSG_MC_FW_UPDATE_IND"))
        << f.name;
  }
}

TEST(MenuPathFaults, AfterTheMenuStallsEverythingArrivesInOrderAndLivenessIsAnsweredAtOnce) {
  constexpr int kMessages = 500;
  constexpr int64_t kLivenessBoundMs = 5000;
  Topology t({.rows = testsupport::kAllRows});
  if (!t.ok()) return;
  auto &menu = t.menu();
  // The liveness request goes out the moment the menu reads again.
  menu.command("stall 10000");
  menu.command("send MSG_MC_LINUX_OK_REQ class=4 inst=9 hex=01020304");
  menu.command("expect MSG_MC_LINUX_OK_CONF class=4 inst=9 hex=01020304 timeout=20000");
  ASSERT_TRUE(menu.wait_line("STALL 10000"));

  // Modules send their menu-bound messages through trace_ctrl meanwhile.
  for (int i = 0; i < kMessages; ++i) {
    LX_MSG_TYPE *m = create_msg(MSG_MC_TEXT_LINE, 4);
    m->tCtrl.bMsgTypeId = 4;
    put_be16(m->abBody, static_cast<uint16_t>(i));
    t.send("pkt_gen_ctrl", "trace_ctrl", m);
  }

  ASSERT_TRUE(menu.wait_line("RESUME", 20000));
  ASSERT_TRUE(menu.wait_line("OK expecting MSG_MC_LINUX_OK_CONF", 25000)) << menu.transcript();
  // Everything arrives in order, and the answer right behind the backlog that was queued before
  // the request: the backlog goes out as fast as the menu takes it.
  int next = 0;
  int64_t asked = -1, answered = -1;
  for (const Frame &f : menu.frames()) {
    if (f.name == "MSG_MC_LINUX_OK_REQ" && f.dir == "TX") asked = f.at_ms;
    if (f.name == "MSG_MC_LINUX_OK_CONF" && f.dir == "RX") {
      answered = f.at_ms;
      EXPECT_EQ(next, kMessages) << "answered before the backlog was through";
    }
    if (f.dir != "RX" || f.name != "MSG_MC_TEXT_LINE") continue;
    EXPECT_EQ((f.b(0) << 8) | f.b(1), next) << "out of order";
    ++next;
  }
  EXPECT_EQ(next, kMessages);
  ASSERT_GE(asked, 0);
  ASSERT_GE(answered, asked);
  // Half a second on an idle machine, 500 messages included; a sender that waited blindly between
  // tries took tens of seconds. The bound leaves room for a loaded machine.
  RecordProperty("liveness_answered_after_ms", static_cast<int>(answered - asked));
  EXPECT_LE(answered - asked, kLivenessBoundMs);
  // The mailbox was found busy through the stall (tried every 250 ms at the most), and that was
  // logged ever more rarely.
  const std::string log = t.log();
  const auto runs = busylog::runs(log);
  ASSERT_FALSE(runs.empty()) << log;
  EXPECT_GE(runs[0].size(), 4u) << log;
  EXPECT_TRUE(busylog::doubling(runs)) << log;
}

}  // namespace
