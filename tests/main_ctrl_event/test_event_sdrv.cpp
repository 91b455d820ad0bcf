// Status records of "/dev/sdrv1": which record becomes which message, the thermal state held until
// the full configuration, and short reads.
#include <cstring>

#include "main_ctrl_event/event_fixture.h"

namespace eventtest {
namespace {

std::string debug_text(const Msg &m, uint8_t kind) {
  EXPECT_EQ(m.name(), "MSG_DEBUG_INFO_TRACE");
  EXPECT_EQ(m.body.size(), 202u);
  EXPECT_EQ(m.body[0], kind);
  const std::string text(reinterpret_cast<const char *>(&m.body[2]), m.body[1] - 1u);
  EXPECT_EQ(m.body[2 + text.size()], 0);
  return text;
}

TEST_F(EventProcess, StatusRecordsBecomeMessages) {
  ASSERT_NO_FATAL_FAILURE(start());
  sdrv({"0:new", "5:new", "6:new,value=7", "7:new,1=fffe", "8:new,5=0001e240,9=01", "9:new,value=1,2=414243", "4:new"});

  const Msg svc = rx("sv_ctrl");
  EXPECT_EQ(svc.name(), "MSG_CE_SERVICE_COMMON");
  EXPECT_EQ(svc.at(6), 1u);
  EXPECT_EQ(svc.body.size(), 188u);
  EXPECT_EQ(hex({svc.body.begin(), svc.body.begin() + 3}), "050700");

  EXPECT_EQ(debug_text(rx("trace_ctrl"), 1), "-2");
  EXPECT_EQ(debug_text(rx("trace_ctrl"), 2), "123456");
  const Msg ro = rx("trace_ctrl");
  EXPECT_EQ(ro.name(), "MSG_MC_FS_RO_IND");
  EXPECT_EQ(ro.cls(), 13u);
  EXPECT_EQ(ro.inst(), 9u);
  ASSERT_EQ(ro.body.size(), 97u);
  EXPECT_EQ(hex({ro.body.begin(), ro.body.begin() + 5}), "0141424300");
  EXPECT_TRUE(t->wait_log("rcvd disallowed sdrv-event <5>"));
}

TEST_F(EventProcess, ThermalThrottlingIsHeldUntilTheFullConfiguration) {
  ASSERT_NO_FATAL_FAILURE(start());
  sdrv({"8:new,9=02,10=03"});
  sdrv({"9:new,value=2"});  // comes through while the thermal state waits
  EXPECT_EQ(rx("trace_ctrl").name(), "MSG_MC_FS_RO_IND");

  full_configuration();
  Msg m = rx("trace_ctrl");
  EXPECT_EQ(m.name(), "MSG_MC_THERMAL_THROTTLING_IND");
  EXPECT_EQ(m.cls(), 4u);
  EXPECT_EQ(hex(m.body), "03");

  // Once configured, states go out at once; a second marker sends nothing again.
  full_configuration();
  sdrv({"8:new,9=02,10=00"});
  sdrv({"9:new,value=3"});
  m = rx("trace_ctrl");
  EXPECT_EQ(m.name(), "MSG_MC_THERMAL_THROTTLING_IND");
  EXPECT_EQ(hex(m.body), "00");
  m = rx("trace_ctrl");
  EXPECT_EQ(m.name(), "MSG_MC_FS_RO_IND");
  EXPECT_EQ(m.body[0], 3);
}

TEST_F(EventProcess, OnlyWholeRecordsOfAShortReadCount) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 900 bytes: records 0 to 8 whole, record 9 cut after 18 bytes.
  sdrv({"7:new,1=0005", "9:new,value=1", "bytes=900"});
  sdrv({"9:new,value=4"});
  EXPECT_EQ(debug_text(rx("trace_ctrl"), 1), "5");
  const Msg ro = rx("trace_ctrl");
  EXPECT_EQ(ro.name(), "MSG_MC_FS_RO_IND");
  EXPECT_EQ(ro.body[0], 4);
  EXPECT_TRUE(t->wait_log("sdrv status block of 900 bytes: 9 whole records used"));
}

}  // namespace
}  // namespace eventtest
