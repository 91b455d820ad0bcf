// The network scan machine in test_ctrl run by the test process (TcHere). The scan program is
// recorded, not started: the test sends its events and its end as the program and its control
// process would; a stop signals a hanging child of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "test/core/source/test_netscan.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Record = std::vector<uint8_t>;
constexpr uint8_t TYPE = 27;

class NetscanMachine : public ::testing::Test {
 protected:
  // IP profile 0, bytes 677..685: the mode, the address and the netmask (first octet last).
  void settings(uint8_t mode, const std::vector<uint8_t> &address, const std::vector<uint8_t> &mask) {
    here.select_access(3);
    uint8_t *p = reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]) + 677;
    p[0] = mode;
    for (int i = 0; i < 4; ++i) p[1 + i] = address[3 - i], p[5 + i] = mask[3 - i];
  }
  // The line's own address 192.0.2.2.
  void start(uint8_t index) { here.run_with_line(index, TYPE, {0, 0, 0, 0, 0, 0, 2, 2, 0, 192}); }
  std::string run(size_t i) const { return RecordedPrograms::runs().at(i); }
  static V end_of(const Record &e) { return e.size() == 8 && e[0] == 0 ? V{e[1], e[2], e[3], e[4]} : V{}; }
  void release(uint8_t index) {
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    here.take(IPC_TRACE_CTRL);
  }
  RecordedPrograms programs;
  TcHere here;
};

// The target of scan mode 0: the address first octet first, the netmask's one bits wherever they lie.
TEST(NetscanTarget, PrefixIsTheCountOfOneBits) {
  struct Row {
    std::vector<uint8_t> address, mask;
    const char *target;
  } rows[] = {
      {{192, 168, 10, 0}, {255, 255, 255, 0}, "192.168.10.0/24"},
      {{192, 0, 2, 8}, {255, 255, 255, 248}, "192.0.2.8/29"},
      {{10, 0, 0, 0}, {255, 0, 255, 0}, "10.0.0.0/16"},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, "0.0.0.0/0"},
      {{255, 255, 255, 255}, {255, 255, 255, 255}, "255.255.255.255/32"},
  };
  for (const Row &r : rows) {
    IP_ADDR_NUMB_TYPE a{{r.address[3], r.address[2], r.address[1], r.address[0]}};
    IP_ADDR_NUMB_TYPE m{{r.mask[3], r.mask[2], r.mask[1], r.mask[0]}};
    char out[32];
    test_netscan_target(out, sizeof out, a, m);
    EXPECT_STREQ(out, r.target);
  }
}

// Scan mode 0 and 1: the command lines. The events become records: 71 record 87 of zeros; 69 its
// bytes with the u16 little-endian; 66 record 84 as it is; 67 record 85 with the counted u16 run
// little-endian (and nothing beyond the count); 68 record 86 with its u16 little-endian; 70 and a
// short event nothing; 72 the last progress with byte 20 = 3. The end {1, 0}.
TEST_F(NetscanMachine, EventsToRecords) {
  settings(0, {192, 0, 2, 8}, {255, 255, 255, 248});
  start(3);
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u);
  EXPECT_EQ(run(0), "/usr/sbin/nmap 3 192.0.2.8/29 192.0.2.2");
  EXPECT_EQ(RecordedPrograms::files()[0], here.root() + "/usr/sbin/nmap") << "the device path in the root";
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 25}}));
  here.ce(3, 70);
  here.ce(3, 71);
  EXPECT_EQ(here.timer_starts().size(), 0u);
  here.ce(3, 69, {1, 2, 0x03, 0x04, 5});
  std::vector<uint8_t> host(102);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i);
  here.ce(3, 66, host);
  std::vector<uint8_t> services(235, 0);
  services[109] = 2;
  for (int i = 0; i < 3; ++i) services[110 + 2 * i] = 0x12, services[111 + 2 * i] = static_cast<uint8_t>(0x30 + i);
  here.ce(3, 67, services);
  std::vector<uint8_t> detail(18, 0);
  detail[15] = 0x01, detail[16] = 0xBB;
  here.ce(3, 68, detail);
  here.ce(3, 68, {1, 2});  // too short: dropped
  here.ce(3, 72);
  std::vector<Record> recs = here.records(3);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0], (Record{87, 0, 0, 0, 0, 0}));
  EXPECT_EQ(recs[1], (Record{87, 1, 2, 0x04, 0x03, 5}));
  ASSERT_EQ(recs[2].size(), 103u);
  EXPECT_EQ(recs[2][0], 84);
  EXPECT_EQ(Record(recs[2].begin() + 1, recs[2].end()), host);
  ASSERT_EQ(recs[3].size(), 236u);
  EXPECT_EQ((V{recs[3][0], recs[3][110], recs[3][111], recs[3][112], recs[3][113], recs[3][114], recs[3][115],
               recs[3][116]}),
            (V{85, 2, 0x30, 0x12, 0x31, 0x12, 0x12, 0x32}));
  ASSERT_EQ(recs[4].size(), 19u);
  EXPECT_EQ((V{recs[4][0], recs[4][16], recs[4][17]}), (V{86, 0xBB, 0x01}));
  EXPECT_EQ(recs[5], (Record{87, 1, 2, 0x04, 0x03, 3}));
  here.program_ended(3, 0);
  recs = here.records(3);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(end_of(recs[0]), (V{1, 0, 1, 0}));
  release(3);

  settings(1, {0, 0, 0, 0}, {0, 0, 0, 0});
  start(3);
  EXPECT_EQ(run(1), "/usr/sbin/nmap 3 AUTO 192.0.2.2");
  here.ce(3, 71);
  here.ce(3, 72);
  recs = here.records(3);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], (Record{87, 0, 0, 0, 0, 3})) << "done before any progress";
}

// The program's exit status: 1 -> 81, 2 -> 80, 3 -> 83, others 78, all failures with the
// normally-exited flag cleared; killed by a signal: no pass. A mode other than 0 and 1 runs nothing
// (the program process reports a failed execution and ends with 1).
TEST_F(NetscanMachine, ExitStatuses) {
  struct Row {
    int status;
    V end;
  } rows[] = {
      {0, {1, 0, 1, 0}},      {1 << 8, {0, 81, 0, 1}}, {2 << 8, {0, 80, 0, 2}},
      {3 << 8, {0, 83, 0, 3}}, {9 << 8, {0, 78, 0, 9}}, {SIGKILL, {0, 0, 0, 0}},
  };
  settings(0, {192, 0, 2, 8}, {255, 255, 255, 248});
  for (const Row &r : rows) {
    SCOPED_TRACE(r.status);
    start(1);
    here.ce(1, 71);
    here.take(IPC_TRACE_CTRL);
    here.program_ended(1, r.status);
    const std::vector<Record> recs = here.records(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(end_of(recs[0]), r.end);
    release(1);
  }
  settings(7, {192, 0, 2, 8}, {255, 255, 255, 248});
  start(1);
  EXPECT_EQ(RecordedPrograms::runs().back(), "/usr/sbin/nmap 1 192.0.2.8/29 192.0.2.2");
  EXPECT_EQ(RecordedPrograms::files().back(), "") << "no program file: its execution fails";
}

// A stop in RUNNING: SIGTERM, guard 5 s, KILL; the end {0, 79}, progress events meanwhile dropped.
// No start report within 25 s: the program is stopped the same way and the end keeps 82. A stop
// before the start report: SIGTERM with the report. A program that does not end: killed after the
// guard, a system error with origin 112.
TEST_F(NetscanMachine, StopsAndTheStartTimer) {
  settings(0, {192, 0, 2, 8}, {255, 255, 255, 248});
  for (const bool by_timer : {false, true}) {
    SCOPED_TRACE(by_timer ? "start timer" : "stop");
    start(2);
    const pid_t scan = hanging_program();
    here.program_started(2, scan);
    if (by_timer) {
      here.handle(here.expiry_of_last_timer());
    } else {
      here.ce(2, 71);
      here.cc(IPC_MAIN_CTRL, 2, TEST_EV_STOP);
    }
    EXPECT_EQ(here.timer_starts().back(), (std::pair<uint16_t, uint32_t>{3, 5}));
    here.ce(2, 69, {1, 2, 3, 4, 5});
    const int status = wait_program(scan);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    here.program_ended(2, 1 << 8);
    std::vector<Record> recs = here.records(2);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()[0], 0);
    EXPECT_EQ(recs.size(), by_timer ? 1u : 2u) << "no progress after the stop";
    EXPECT_EQ(end_of(recs.back()), (V{0, by_timer ? 82 : 79, 0, 1}));
    release(2);
  }

  start(4);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  const pid_t late = hanging_program();
  here.program_started(4, late);
  const int status = wait_program(late);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "signalled with the start report";
  here.program_ended(4, status);
  EXPECT_EQ(end_of(here.records(4).back()), (V{0, 79, 0, 0}));
  release(4);

  start(5);
  const pid_t stubborn = hanging_program(true);
  here.program_started(5, stubborn);
  here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  here.handle(here.expiry_of_last_timer());
  const int killed = wait_program(stubborn);
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  int origin = -1;
  Record end;
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_MC_SYSTEM_ERROR)) origin = s.at(15);
    if (s.is(MSG_MC_TEST) && s.at(5) == 5) end = s.body();
  }
  EXPECT_EQ(origin, 112);
  EXPECT_EQ(end_of(end), (V{0, 79, 0, 0}));
}

}  // namespace
}  // namespace testctrltest
