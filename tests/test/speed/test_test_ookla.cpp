// The Ookla speed test's machine (type 32) in test_ctrl run by the test process (TcHere): ookla_ctrl
// is hwstub under that name (started by the machine through a real control process along the
// search path), its measurement a scenario; the test plays the timer service and the services.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t OOKLA = 32, VL = 3;

class OoklaMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    here = std::make_unique<TcHere>();
    ASSERT_TRUE(here->with_outside_programs());
    here->select_access(3);
    ALL_CONF_TYPE &c = ptTest->tConf;
    IP_PROFILE_TYPE &ip = c.a1tIpProfile[0];
    reinterpret_cast<uint8_t *>(&ip)[694] = 1;  // the server record must name one
    reinterpret_cast<uint8_t *>(&ip)[695] = 2;
    ip.atLines[IP_LINE_DATA].atVl[0] = {9, 0};  // not selected
    ip.atLines[IP_LINE_DATA].atVl[1] = {VL, 1};
    c.a1tVirtualProfile[VL].bConnectionType = 1;  // PPP
    uint8_t *server = c.a1tOoklaAddress[2];
    server[0] = 1;
    put_be32(server + 1, 0x0A000001);
    strcpy(reinterpret_cast<char *>(server + 5), "speed.example.test");
  }
  void TearDown() override {
    if (here == nullptr) return;
    for (TEST_INSTANCE_TYPE &inst : ptTest->a1tInst) program_kill(&inst.tProgram);
    here.reset();
  }
  void start(uint8_t index, uint8_t line_byte) {
    here->start(index, OOKLA, 0, TEST_NO_SERVICE);
    std::vector<uint8_t> line(1985, 0);
    line[268] = line_byte;
    here->cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line, 0);
    here->hal(index, TEST_EV_ACTIVATED);
  }
  void collect(uint8_t index) {
    for (const Sent &s : here->take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST) && s.at(5) == index) records.push_back(s.body());
    }
  }
  bool ended() const { return !records.empty() && records.back()[0] == 0; }
  // test_ctrl's loop over its own queue until the end record; expire: let the instance's running
  // timer run out once nothing comes for a while.
  void loop(uint8_t index, bool expire = false) {
    for (int i = 0; i < 100 && !ended(); ++i) {
      LX_MSG_TYPE *m = here->own_next(100);
      if (m != nullptr) here->handle(m);
      collect(index);
      const TIMER_HANDLE_TYPE &t = ptTest->a1tInst[index].tTimer;
      if (m == nullptr && expire && i > 10 && get_be16(t.abId) != 0) {
        std::vector<uint8_t> h(reinterpret_cast<const uint8_t *>(&t), reinterpret_cast<const uint8_t *>(&t) + 13);
        here->handle(TcHere::msg(MSG_EXPIRY, h));
      }
    }
  }
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::ifstream in(here->path("hw/ookla_ctrl.log"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("RX ", 0) == 0) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<TcHere> here;
  std::vector<Bytes> records;
};

std::string hex(const Bytes &b) {
  std::string s;
  char h[3];
  for (uint8_t x : b) {
    snprintf(h, sizeof h, "%02x", x);
    s += h;
  }
  return s;
}

// The settings event (169) as ookla_ctrl logs its body: selection 1, server index 2, the fixture's
// server record, the virtual-line flag and the line byte given.
std::string settings_body(uint8_t vl_flag, uint8_t line_byte) {
  Bytes settings = {0x00, 0xa9, 1, 2};
  Bytes server(80, 0);
  server[0] = 1;
  server[1] = 0x0A, server[4] = 1;
  const std::string name = "speed.example.test";
  std::copy(name.begin(), name.end(), server.begin() + 5);
  settings.insert(settings.end(), server.begin(), server.end());
  settings.push_back(vl_flag);
  settings.push_back(line_byte);
  return " body[86]=" + hex(settings) + " by=";
}

// ookla_ctrl is started with the test index and the not-LTE flag, gets the exact settings (169)
// and the start (170); its results of kinds 0 to 4 reach the menu as record 112 with ISO-8859-1
// texts and little-endian numbers; its finished report after the final result leaves the test
// passed.
TEST_F(OoklaMachine, SettingsResultsAndEnd) {
  here->hwstub_script(
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=0 str@18=Z\xc3\xbcrich "
      "be32@48=0x01020304 str@52=Swiss\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=1 be32@18=7 be32@22=8\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=2 be32@18=9 u8@22=5\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=3 be32@27=10\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=186 be16@15=172 u8@17=4 be32@18=0x0A0B0C0D "
      "str@56=M\xc3\xbcnchen\n"
      "on=MSG_CE_TEST_COMMON/170 send MSG_CE_TEST_COMMON len=86 be16@15=168\n"
      "then=MSG_CE_TEST_COMMON/170 exit 0\n");
  start(4, 2);
  loop(4);
  ASSERT_TRUE(ended()) << here->hw_log("ookla_ctrl");
  std::ifstream argv_line(here->path("hw/ookla_ctrl.log"));
  std::string first;
  std::getline(argv_line, first);
  EXPECT_EQ(first, "ARGV ookla_ctrl 4 1");

  const std::vector<std::string> rx = received();
  ASSERT_EQ(rx.size(), 2u) << here->hw_log("ookla_ctrl");
  EXPECT_NE(rx[0].find("class=3 inst=4"), std::string::npos) << rx[0];
  EXPECT_NE(rx[0].find(settings_body(1, 2)), std::string::npos) << rx[0];  // a line of connection type 1
  EXPECT_NE(rx[1].find(" body[86]=00aa+84*00 by="), std::string::npos) << rx[1];

  ASSERT_EQ(records.size(), 6u);
  for (size_t k = 0; k < 5; ++k) {
    ASSERT_EQ(records[k].size(), 185u);
    EXPECT_EQ((std::vector<int>{records[k][0], records[k][1]}), (std::vector<int>{112, static_cast<int>(k)}));
  }
  const Bytes &r0 = records[0];
  EXPECT_EQ(Bytes(r0.begin() + 2, r0.begin() + 9), (Bytes{'Z', 0xFC, 'r', 'i', 'c', 'h', 0}));
  EXPECT_EQ(get_le32(&r0[1 + 31]), 0x01020304u);
  EXPECT_EQ(Bytes(r0.begin() + 36, r0.begin() + 42), (Bytes{'S', 'w', 'i', 's', 's', 0}));
  EXPECT_EQ((std::vector<uint32_t>{get_le32(&records[1][2]), get_le32(&records[1][6])}), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(records[2][1 + 5], 5) << "the byte of kind 2 as it came";
  EXPECT_EQ(get_le32(&records[3][1 + 10]), 10u);
  EXPECT_EQ(get_le32(&records[4][2]), 0x0A0B0C0Du);
  EXPECT_EQ(Bytes(records[4].begin() + 40, records[4].begin() + 48), (Bytes{'M', 0xFC, 'n', 'c', 'h', 'e', 'n', 0}));
  EXPECT_EQ(records[5], (Bytes{0, 1, 103, 0, 0, 0, 0, 0})) << "passed";
}

// The virtual-line flag of the settings: 1 when the test's line (the first selected entry of the
// data lines) has connection type 1, else 0, for every other type and for an entry that names no
// line. ookla_ctrl ends after the start; each test ends with it.
TEST_F(OoklaMachine, VirtualLineFlagOnlyForConnectionTypeOne) {
  constexpr uint8_t NO_LINE = 51;
  const struct {
    uint8_t line, connection_type, flag;
  } cases[] = {{VL, 0, 0}, {VL, 1, 1}, {VL, 2, 0}, {VL, 3, 0}, {VL, 4, 0}, {VL, 255, 0}, {NO_LINE, 1, 0}};
  here->hwstub_script("then=MSG_CE_TEST_COMMON/170 exit 0\n");
  uint8_t index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + " of type " + std::to_string(c.connection_type));
    ALL_CONF_TYPE &conf = ptTest->tConf;
    conf.a1tIpProfile[0].atLines[IP_LINE_DATA].atVl[1].bVlId = c.line;
    conf.a1tVirtualProfile[VL].bConnectionType = c.connection_type;
    const size_t seen = received().size();
    records.clear();
    start(index, 2);
    loop(index);
    ASSERT_TRUE(ended()) << here->hw_log("ookla_ctrl");
    const std::vector<std::string> rx = received();
    ASSERT_EQ(rx.size(), seen + 2) << here->hw_log("ookla_ctrl");
    EXPECT_NE(rx[seen].find(settings_body(c.flag, 2)), std::string::npos) << rx[seen];
    ++index;
  }
}

// Refused before anything starts: no server needed but a line byte of 1 (error 58); a server
// record required but empty.
TEST_F(OoklaMachine, UnusableSettingsAreRefused) {
  reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[694] = 0;
  start(1, 1);
  collect(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (Bytes{0, 0, 58, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(program_running(&ptTest->a1tInst[1].tProgram)) << "no fork";
  here->hal(1, TEST_EV_DEACTIVATED);
  here->sv(1, TEST_EV_DEACTIVATED, 0);
  here->cc(IPC_MAIN_CTRL, 1, TEST_EV_RELEASE);

  records.clear();
  reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[694] = 1;
  memset(ptTest->tConf.a1tOoklaAddress[2], 0, 5);
  start(2, 0);
  collect(2);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][2], 58);
  EXPECT_EQ(here->hw_log("ookla_ctrl"), "") << "never started";
}

// A stop while it runs: the stop command (171), ookla_ctrl's finished report and its end: error 1.
// An ookla_ctrl that never reports ready is killed when its guard (3 s) runs out: the test fails.
TEST_F(OoklaMachine, StopAndSilentProgram) {
  start(5, 2);
  for (int i = 0; i < 50 && adt_sm_get_state_id(&ptTest->a1tInst[5].ptTypeSm) != 2; ++i) {
    LX_MSG_TYPE *m = here->own_next(100);
    if (m != nullptr) here->handle(m);
  }
  ASSERT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[5].ptTypeSm), 2u) << "running";
  here->cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  loop(5);
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back(), (Bytes{0, 1, 1, 0, 0, 0, 0, 0}));
  const std::vector<std::string> rx = received();
  ASSERT_EQ(rx.size(), 3u);
  EXPECT_NE(rx[2].find(" body[86]=00ab+84*00 by="), std::string::npos) << rx[2];
  EXPECT_NE(here->hw_log("ookla_ctrl").find("EXIT 0"), std::string::npos);
  here->hal(5, TEST_EV_DEACTIVATED);
  here->sv(5, TEST_EV_DEACTIVATED, 0);
  here->cc(IPC_MAIN_CTRL, 5, TEST_EV_RELEASE);

  records.clear();
  here->hwstub_script("start noready\n");
  start(6, 2);
  loop(6, true);
  ASSERT_TRUE(ended());
  EXPECT_EQ(records.back(), (Bytes{0, 0, 103, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(program_running(&ptTest->a1tInst[6].tProgram)) << "killed and reaped";
  EXPECT_NE(here->log().find("ookla_ctrl did not answer in time, killed"), std::string::npos);
}

}  // namespace
}  // namespace testctrltest
