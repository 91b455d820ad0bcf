// The configuration chain table: its shape, walked without messages, and the step every holder
// takes, walked with real FIFOs of every holder in one sandbox root (each holder's queue read in
// turn, each message taken by conf_chain_take as that holder would), down to the answers that
// reach trace_ctrl's queue.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common_lib/configuration/source/conf_chain.h"
#include "conf_test_support.h"
#include "support/sandbox.h"

namespace {

using conftest::fresh_copy;
using conftest::make_msg;

std::string name(uint8_t id) { return get_proc_name(id); }

std::map<uint8_t, const CONF_CHAIN_LINK_TYPE *> rows() {
  std::size_t n = 0;
  const CONF_CHAIN_LINK_TYPE *links = conf_chain_links(&n);
  std::map<uint8_t, const CONF_CHAIN_LINK_TYPE *> out;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(out.emplace(links[i].eHolder, &links[i]).second) << name(links[i].eHolder) << " has two rows";
  }
  return out;
}

// From the head, every holder is reached exactly once; the buffer travels one path that ends in
// the one acknowledging link, and what a link hands over kept is a leaf. Every holder is a row the
// runtime starts, so its queue exists.
TEST(ConfChainTable, WalkReachesEveryHolderOnceAndEndsInTheOneAcknowledgement) {
  const auto table = rows();
  std::map<uint8_t, unsigned> reached;
  std::vector<std::string> path;
  uint8_t at = CONF_CHAIN_HEAD;
  const CONF_CHAIN_LINK_TYPE *end = nullptr;
  for (std::size_t steps = 0; steps <= table.size() && end == nullptr; ++steps) {
    ASSERT_TRUE(table.count(at)) << name(at) << " takes the buffer but has no row";
    const CONF_CHAIN_LINK_TYPE &l = *table.at(at);
    ++reached[at];
    path.push_back(name(at));
    switch (l.eRole) {
      case CONF_CHAIN_FORWARD:
        for (uint8_t kept : l.a1eKept) {
          if (kept == IPC_NONE) continue;
          ASSERT_TRUE(table.count(kept)) << name(kept) << " gets a copy but has no row";
          EXPECT_EQ(table.at(kept)->eRole, CONF_CHAIN_LEAF) << name(kept) << " gets a kept copy and must not pass it on";
          ++reached[kept];
        }
        at = l.eNext;
        break;
      case CONF_CHAIN_ACKNOWLEDGE: end = &l; break;
      case CONF_CHAIN_LEAF: FAIL() << name(at) << " takes the buffer but passes it nowhere";
    }
  }
  ASSERT_NE(end, nullptr) << "the chain runs in a cycle";
  EXPECT_EQ(end->eHolder, IPC_HAL_CTRL);

  const std::vector<std::string> expected_path = {"main_ctrl", "test_ctrl", "sv_ctrl", "vl_ctrl", "pptp_ctrl",
                                                  "ip_ctrl",   "ppp_ctrl",  "bridge",  "if_ctrl", "pl_ctrl",
                                                  "hal_ctrl"};
  EXPECT_EQ(path, expected_path);
  unsigned acknowledging = 0;
  for (const auto &[holder, l] : table) {
    EXPECT_EQ(reached[holder], 1u) << name(holder);
    EXPECT_EQ(get_proc_start_flag(holder), 1u) << name(holder);
    if (l->eRole == CONF_CHAIN_ACKNOWLEDGE) ++acknowledging;
  }
  EXPECT_EQ(acknowledging, 1u);
  EXPECT_EQ(reached.size(), table.size());
}

// Every holder's FIFO in a sandbox root; trace_ctrl's also collects the answers to the menu.
class ConfChainWalk : public conftest::TraceCtrlTest {
 protected:
  void SetUp() override {
    conftest::TraceCtrlTest::SetUp();
    for (const auto &[holder, l] : rows()) {
      if (holder != IPC_TRACE_CTRL) create_rcv_msg_queue(holder);
      copies[holder] = fresh_copy();
    }
    // main_ctrl runs the boot loader's MAC check at the end of the full configuration.
    for (const char *d : {"usr", "usr/appl", "var", "var/log", "var/run"}) mkdir((root / d).c_str(), 0755);
    ASSERT_EQ(symlink(testsupport::source_path("sim/bin/check_uboot_mac").c_str(),
                      (root / "usr/appl/check_uboot_mac").c_str()), 0);
  }
  void TearDown() override {
    for (const auto &[holder, copy] : copies)
      if (holder != IPC_TRACE_CTRL) remove_rcv_msg_queue(holder);
    conftest::TraceCtrlTest::TearDown();
  }

  // Gives a menu message to main_ctrl, then serves every queue until all are empty. Returns the
  // answers that reached trace_ctrl; taken counts the configuration messages each holder took.
  std::vector<std::string> walk(LX_MSG_TYPE *m) {
    conf_chain_take(CONF_CHAIN_HEAD, &m, copies[CONF_CHAIN_HEAD].get());
    EXPECT_EQ(m, nullptr) << "main_ctrl passed the buffer on";
    release_msg(&m);
    std::vector<std::string> answers;
    for (bool more = true; more;) {
      more = false;
      for (auto &[holder, copy] : copies) {
        LX_MSG_TYPE *r = nullptr;
        if (rcv_msg_extended(holder, &r, nullptr, 0) != 0 || r == nullptr) continue;
        more = true;
        if (conf_chain_message(msg_type(r))) {
          ++taken[holder];
          conf_chain_take(holder, &r, copy.get());
        } else {
          EXPECT_EQ(holder, IPC_TRACE_CTRL) << msg_name(msg_type(r)) << " at " << name(holder);
          answers.push_back(std::string(msg_name(msg_type(r))) + " " +
                            conftest::hex_runs(r->abBody, msg_body_length(r)));
        }
        release_msg(&r);
      }
    }
    return answers;
  }

  std::map<uint8_t, std::unique_ptr<ALL_CONF_TYPE>> copies;
  std::map<uint8_t, unsigned> taken;
};

// A device record, the lists of a whole configuration and its end travel the chain: every holder
// takes each message once and ends with main_ctrl's copy, and the menu gets one answer for each.
TEST_F(ConfChainWalk, EveryHolderTakesEachMessageOnceAndTheMenuOneAnswer) {
  std::vector<uint8_t> device(185, 0);
  device[44] = 0x78;  // the menu's little-endian u32
  device[45] = 0x56;
  device[46] = 0x34;
  device[47] = 0x12;
  device[0] = 0x31;
  EXPECT_EQ(walk(make_msg(MSG_MC_DEVICE_CONFIG, device)), std::vector<std::string>{"MSG_MC_DEVICE_CONFIG_SET 31 00"});

  const auto lists = enc::parse(conftest::fixture("baseline.txt"));
  ASSERT_FALSE(lists.empty());
  for (const auto &list : lists) {
    char answer[64];
    snprintf(answer, sizeof answer, "MSG_MC_CONFIGURATION_SET 00 00 00 42 %02x 03 00", static_cast<unsigned>(list.size()));
    EXPECT_EQ(walk(make_msg(MSG_MC_CONFIGURATION, enc::list_body(list, true, IPC_MAIN_CTRL, 0, 0, 0x42))),
              std::vector<std::string>{answer});
  }
  EXPECT_EQ(walk(make_msg(MSG_MC_FULL_CONFIGURATION_SENT, {0x33})),
            std::vector<std::string>{"MSG_MC_FULL_CONFIGURATION_SET 33 00"});

  const ALL_CONF_TYPE &main = *copies[IPC_MAIN_CTRL];
  EXPECT_EQ(main.tDeviceConfig.dwSerialNumber.get(), 0x12345678u) << "main_ctrl turned the record to the internal order";
  for (const auto &[holder, copy] : copies) {
    EXPECT_EQ(taken[holder], holder == CONF_CHAIN_HEAD ? 0u : 2u + lists.size()) << name(holder);
    EXPECT_TRUE(conftest::same_store(main, *copy)) << name(holder);
    EXPECT_EQ(copy->bFullConfigRcvd, 1) << name(holder);
  }
}

// What the step leaves with the caller: a leaf keeps the message, a link whose next queue is gone
// keeps it too, a message that is no configuration is not passed on, and a process without a row
// applies nothing.
TEST_F(ConfChainWalk, WhatStaysWithTheCaller) {
  const std::vector<uint8_t> record(185, 0x21);
  LX_MSG_TYPE *m = make_msg(MSG_CC_DEVICE_CONFIG, record);
  EXPECT_EQ(conf_chain_take(IPC_IF_CTRL_VLAN, &m, copies[IPC_IF_CTRL_VLAN].get()), 1);
  EXPECT_NE(m, nullptr) << "a leaf keeps the message";
  EXPECT_EQ(copies[IPC_IF_CTRL_VLAN]->tDeviceConfig.ab0[0], 0x21);

  remove_rcv_msg_queue(IPC_SV_CTRL);
  copies.erase(IPC_SV_CTRL);
  EXPECT_EQ(conf_chain_take(IPC_TEST_CTRL, &m, copies[IPC_TEST_CTRL].get()), 1);
  EXPECT_NE(m, nullptr) << "the send to the missing sv_ctrl failed; the buffer stays here";

  auto stranger = fresh_copy();
  EXPECT_EQ(conf_chain_take(IPC_DRV_COMM, &m, stranger.get()), 0);
  EXPECT_NE(m, nullptr);
  EXPECT_EQ(stranger->tDeviceConfig.ab0[0], 0) << "drv_comm keeps no copy";
  release_msg(&m);

  LX_MSG_TYPE *other = make_msg(MSG_CC_COMMON, {7});
  EXPECT_EQ(conf_chain_take(IPC_IF_CTRL, &other, copies[IPC_IF_CTRL].get()), 0);
  EXPECT_NE(other, nullptr) << "only configuration travels the chain";
  release_msg(&other);
  for (uint8_t q : {IPC_IF_CTRL_BASE_MAIN, IPC_IF_CTRL_VLAN, IPC_PL_CTRL}) {
    LX_MSG_TYPE *r = nullptr;
    EXPECT_EQ(rcv_msg_extended(q, &r, nullptr, 0), -1) << name(q);
    release_msg(&r);
  }

  // The end of the chain answers a marker without a body with token 0.
  LX_MSG_TYPE *marker = make_msg(MSG_CC_FULL_CONFIGURATION_SENT, {});
  conf_chain_take(IPC_HAL_CTRL, &marker, copies[IPC_HAL_CTRL].get());
  EXPECT_NE(marker, nullptr);
  release_msg(&marker);
  LX_MSG_TYPE *answer = take();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(msg_type(answer), MSG_MC_FULL_CONFIGURATION_SET);
  EXPECT_EQ(answer->abBody[0], 0);
  release_msg(&answer);
}

}  // namespace
