// trace_ctrl's relay over real queues: menu-bound messages of any process reach drv_comm byte for
// byte; those addressed to trace_ctrl itself stay there.
#include <gtest/gtest.h>

#include "support/topology.h"

using testsupport::kAny;
using testsupport::Msg;
using testsupport::Topology;

namespace {

struct Case {
  uint16_t type;
  uint8_t cls;
  bool relayed;
};

const Case kCases[] = {
    {MSG_MC_PL_ETH_IND, 0, true},
    {MSG_MC_IND, 2, true},
    {MSG_MC_TEST, 3, true},
    {MSG_MC_SYSTEM_ERROR, 4, true},
    {MSG_DEBUG_INFO, 0, true},
    {MSG_CC_EVENT_INFO, 13, true},
    {0x0444, 9, true},  // an id nobody names still reaches the menu
    {MSG_MC_DEVICE_CONFIG_SET, 5, true},
    {MSG_MC_DATE_TIME_SET, 5, true},
    {MSG_MC_CONFIGURATION, 5, true},
    {MSG_MC_CONFIGURATION_SET, 5, true},
    {MSG_MC_STORAGE_PATH_SET, 5, true},
    {MSG_MC_FULL_CONFIGURATION_SET, 5, true},
    {MSG_MC_REMOTE_CONFIG_IND, 5, true},
    {MSG_CC_DEVICE_CONFIG, 5, false},
    {MSG_CC_CONFIGURATION, 5, false},
    {MSG_CC_FULL_CONFIGURATION_SENT, 5, false},
    {MSG_CC_STORAGE_PATH, 5, false},
    {MSG_CC_DATE_TIME, 5, false},
    {MSG_MC_DEVICE_CONFIG, 5, false},
    {MSG_MC_LONGTERM_TRACE_REQ, 7, false},
    {MSG_CC_COMMON, 7, false},
    {MSG_CC_TRACE_CTRL, 0, false},
    {MSG_CE_TEST_COMMON, 3, false},
    {MSG_EXPIRY, 0, false},
};

LX_MSG_TYPE *build(const Case &c, uint8_t tag) {
  LX_MSG_TYPE *m = create_msg(c.type, 6);
  m->tCtrl.bMsgTypeId = c.cls;
  m->tCtrl.bInstId = tag;
  m->tCtrl.bTestId = 0x33;
  for (int i = 0; i < 6; ++i) m->abBody[i] = static_cast<uint8_t>(tag + i);
  return m;
}

}  // namespace

TEST(TraceRelay, MenuBoundMessagesPassUnchangedAndOwnOnesStay) {
  Topology t({.rows = {"trace_ctrl"}, .kpeers = {"drv_comm"}});
  if (!t.ok()) return;
  testsupport::Peer &drv = t.peer("drv_comm");
  uint8_t tag = 0;
  for (const auto &c : kCases) t.send("hal_ctrl", "trace_ctrl", build(c, tag++));
  tag = 0;
  for (const auto &c : kCases) {
    const uint8_t mine = tag++;
    if (!c.relayed) continue;
    SCOPED_TRACE(c.type);
    Msg r;
    ASSERT_TRUE(drv.expect(kAny, &r));
    LX_MSG_TYPE *want = build(c, mine);
    want->tCtrl.eReceiver = IPC_TRACE_CTRL;  // filled in on the way to trace_ctrl, kept since
    EXPECT_EQ(r.bytes, std::vector<uint8_t>(msg_bytes(want), msg_bytes(want) + want->wLength.get() + 4));
    release_msg(&want);
  }
  // A last one: when it is through, trace_ctrl has handled everything before it.
  t.send("vl_ctrl", "trace_ctrl", build({MSG_MC_IND, 1, true}, 0xF0));
  Msg r;
  ASSERT_TRUE(drv.expect(kAny, &r));
  EXPECT_EQ(r.at(5), 0xF0);
  EXPECT_NE(t.log().find("unknown configuration message (CONFIG_ID)    wMsgTyp   7"),
            std::string::npos);
}
