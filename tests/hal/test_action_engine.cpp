// The action-list engine as the controllers use it: hal_ctrl (process 0 and row 14, forked by the
// runtime) with three controller records of the test's own in its route table:
//   tAsker (queue 57) runs its lists when told, and reports each finished list;
//   tHelper (queue 58) answers a step only when told, so that answers can be forged first;
//   tSwitch (queue 56) relays requests to its outside program, hwstub as eth_sw_ctrl, and returns
//   the program's answers to the asking controller, as the switch controller does.
// Every message between them goes through hal_ctrl's queue. kpeer in row 73 sees what the records
// report; kpeer in row 59 forges messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "kerdosem/source/messages.h"
#include "support/in_process.h"
#include "support/topology.h"

using Received = testsupport::Msg;

namespace {

constexpr uint8_t ASKER = 57, HELPER = 58, SWITCH = IPC_ETH_SW_CTRL, OBSERVER = 73;
constexpr uint8_t EVENT_RUN = 100;        // to tAsker: run the list of byte 26
constexpr uint8_t EVENT_ANSWER_NOW = 99;  // to tHelper: answer the request it holds
constexpr uint8_t OWNER_LINE = 5;

HW_CTRL_TYPE g_asker, g_helper, g_switch;
LX_MSG_TYPE *g_held = nullptr;  // tHelper's request

void copy_to_observer(const LX_MSG_TYPE *m) {
  auto *c = create_msg(msg_type(m), msg_body_length(m));
  memcpy(c, m, static_cast<size_t>(m->wLength.get()) + 4);
  if (__snd_msg(OBSERVER, &c, 1) < 0) release_msg(&c);
}

void asker_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **, LX_MSG_TYPE **msg) {
  const uint8_t *b = msg_bytes(*msg);
  const uint8_t event = b[HW_MSG_EVENT], list = b[HW_MSG_LIST_ID], type = (*msg)->tCtrl.bMsgTypeId;
  if (event == EVENT_RUN) {
    hw_common_process_actions(r, a, type, list, nullptr, &b[HW_MSG_DATA]);
  } else if (event == EVENT_CE_HW_ACTIONS_DONE) {
    copy_to_observer(*msg);
  } else {
    hw_common_process_actions(r, a, type, list, *msg, nullptr);
  }
}

void helper_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  const uint8_t *b = msg_bytes(*msg);
  if (b[HW_MSG_EVENT] != EVENT_ANSWER_NOW) {
    copy_to_observer(*msg);
    hw_common_restore_buffered_message(*msg, &g_held);
    return;
  }
  if (g_held == nullptr) return;
  const uint8_t *h = msg_bytes(g_held);
  hw_common_send_msg_ce_hw_common(r, h[HW_MSG_EVENT] + 1, h[HW_MSG_LIST_ID], get_be32(&h[HW_MSG_SENDER]),
                                  g_held->tCtrl.bMsgTypeId, &h[HW_MSG_DATA]);
}

// Requests go to the program's queue unchanged; what the program sends back goes to the asker.
void switch_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if ((*msg)->tCtrl.eSender == SWITCH) {
    hw_common_forward_indication_to_action_required_process(msg);
    return;
  }
  if (__snd_msg(SWITCH, msg, 1) < 0) release_msg(msg);
}

void record(HW_CTRL_TYPE *r, const char *name, uint8_t ipc, HW_CTRL_MSG_FN eval) {
  snprintf(r->caName, sizeof r->caName, "%s", name);
  snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", name);
  r->eIpcId = ipc;
  r->tFuncs.fpMsgEval = eval;
  r->dwOptionPcb = 0x103;  // only the low byte travels
  r->dwVirtualDev = 9;
  adt_ddllist_new(&r->ptObserverList);
  hw_common_hwctrl_route_add(r, hw_route_table());
}

void hal_with_test_records() {
  record(&g_asker, "tAsker", ASKER, asker_eval);
  record(&g_helper, "tHelper", HELPER, helper_eval);
  record(&g_switch, "tSwitch", SWITCH, switch_eval);
  g_asker.bInstTypeId = HW_INST_PL;
  g_asker.bInstId = OWNER_LINE;
  // List 0: a step the helper answers, then one through the switch's program.
  _hw_common_action_add(HW_ACTION_OPEN, HELPER, 20, &g_asker.tHwAttr);
  _hw_common_action_add(HW_ACTION_OPEN, SWITCH, 8, &g_asker.tHwAttr);
  hal_msg_eval();
}

bool is(const Received &r, uint8_t event, uint8_t receiver) {
  return r.type() == MSG_CE_HW_COMMON && r.at(15) == event && r.be32(20) == receiver;
}

class ActionEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app.ok()) return;
    app.start("eth_sw_ctrl", {app.path("usr/bin/eth_sw_ctrl"), "--procid=56", "--log=" + app.path("hw.log")});
    // The program reports itself ready; hal_ctrl routes that to the switch's (empty) observer list.
    ASSERT_TRUE(app.wait_log("no one cares about this message from eSender<56>"));
  }

  // A MSG_CE_HW_COMMON forged by row 59.
  void forge(uint8_t event, uint32_t sender, uint32_t receiver, uint8_t list, const std::string &extra = "") {
    std::vector<std::string> words = {"class=3", "len=190", "ev=" + std::to_string(event),
                                      "be32@16=" + std::to_string(sender), "be32@20=" + std::to_string(receiver),
                                      "u8@26=" + std::to_string(list)};
    if (!extra.empty()) words.push_back(extra);
    app.send("ltqg_ctrl", "hal_ctrl", "MSG_CE_HW_COMMON", words);
  }

  testing::AssertionResult next(Received *r) { return observer().expect(testsupport::kAny, r); }
  testing::AssertionResult none() { return observer().quiet(); }
  testsupport::Peer &observer() { return app.peer("ext_zm_client"); }

  testsupport::Topology app{{.rows = {"hal_ctrl"},
                             .kpeers = {"ext_zm_client"},
                             .in_process = testsupport::own_table({{IPC_HAL_CTRL, hal_with_test_records}})}};
};

TEST_F(ActionEngine, TwoStepsAnsweredInOrderThroughTheQueue) {
  if (!app.ok()) return;
  forge(EVENT_RUN, 0, ASKER, HW_ACTION_OPEN, "hex@27=C0FFEE");
  Received r;
  ASSERT_TRUE(next(&r));
  ASSERT_TRUE(is(r, 20, HELPER));
  EXPECT_EQ(r.be32(16), ASKER);
  EXPECT_EQ(r.at(4), 3);  // the instance type of the message that set the list going
  EXPECT_EQ(r.at(5), 255);
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + 6, r.bytes.begin() + 11), (std::vector<uint8_t>{38, 10, 110, 51, 51}));
  EXPECT_EQ(r.at(11), OWNER_LINE);  // the asker's owner is a line
  EXPECT_EQ(r.at(12), 255);
  EXPECT_EQ(r.at(24), 0x03);
  EXPECT_EQ(r.at(25), 9);
  EXPECT_EQ(r.at(26), HW_ACTION_OPEN);
  EXPECT_EQ(r.at(27), 0xC0);  // the caller's data travel with the step
  EXPECT_EQ(r.at(29), 0xEE);

  // An answer with the right event from another controller, and the step's own event from the right
  // one, are both refused: logged, and the list does not move.
  forge(21, 59, ASKER, HW_ACTION_OPEN);
  forge(20, HELPER, ASKER, HW_ACTION_OPEN);
  ASSERT_TRUE(app.wait_log("but received unexp. action from eIpcId<58> eEvent<20>"));
  const std::string log = app.log();
  EXPECT_NE(log.find("HW_CTRL_TYPE<tAsker>"), std::string::npos);
  EXPECT_NE(log.find("\t exp. action eIpcId<58> eEvent<20>"), std::string::npos);
  EXPECT_NE(log.find("\t but received unexp. action from eIpcId<59> eEvent<21>"), std::string::npos) << log;
  EXPECT_TRUE(none());

  // The helper's real answer moves the list on: the switch's program answers the second step, the
  // switch returns the answer to the asker, and the asker hears that its list is done.
  forge(EVENT_ANSWER_NOW, 0, HELPER, 0);
  ASSERT_TRUE(next(&r));
  EXPECT_TRUE(is(r, EVENT_CE_HW_ACTIONS_DONE, ASKER)) << int(r.at(15));
  EXPECT_EQ(r.be32(16), ASKER);
  EXPECT_EQ(r.at(26), HW_ACTION_OPEN);
  const std::string hw = app.hw_log();
  EXPECT_NE(hw.find("RX MSG_CE_HW_COMMON(198)"), std::string::npos) << hw;
  EXPECT_NE(hw.find("TX MSG_CE_HW_COMMON(198)"), std::string::npos) << hw;

  // A finished list started again runs from its first step.
  forge(EVENT_RUN, 0, ASKER, HW_ACTION_OPEN);
  ASSERT_TRUE(next(&r));
  EXPECT_TRUE(is(r, 20, HELPER));
}

TEST_F(ActionEngine, ListWithoutStepsIsDoneAtOnce) {
  if (!app.ok()) return;
  forge(EVENT_RUN, 0, ASKER, HW_ACTION_CLOSED);
  Received r;
  ASSERT_TRUE(next(&r));
  EXPECT_TRUE(is(r, EVENT_CE_HW_ACTIONS_DONE, ASKER));
  EXPECT_EQ(r.be32(16), ASKER);
  EXPECT_EQ(r.at(26), HW_ACTION_CLOSED);
  for (size_t i = 27; i < r.bytes.size(); ++i) EXPECT_EQ(r.at(i), 0) << i;

  // A list id beyond the seven is logged; nothing is sent.
  forge(EVENT_RUN, 0, ASKER, 7);
  EXPECT_TRUE(app.wait_log("unknown eActionId<7>, unable to find corresponding action struct"));
  EXPECT_TRUE(none());
}

}  // namespace
