// The passive VoIP analysis machine in test_ctrl run by the test process under its test-only type:
// the monitor's start is recorded (the "monitor" is a child of the test process that the machine may
// signal), the test reports its start and end as the control process would and plays the monitor's
// reports. Records 41 and the end record are read back from trace_ctrl's queue; the pages from the
// sandbox root's /home/www.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "media/atm_machine.h"
#include "media/voip_analyse_machine.h"
#include "support/sandbox.h"
#include "test/media/source/test_voip_analyse_pages.h"

namespace {

using atmtest::AtmMachine;
using atmtest::FakeProgram;
using namespace voipanalysetest;

constexpr uint8_t IX = 0;

std::string source_file(const std::string &rel) {
  std::ifstream f(testsupport::source_path(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class VoipAnalyse : public ::testing::Test {
 protected:
  VoipAnalyse() {
    test_set_type_table(a1tAnalyseTable, 1);
    // The device's web root, as the sandbox root has it.
    mkdir(m.here.path("home/www").c_str(), 0755);
  }
  ~VoipAnalyse() override { test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows); }

  void start(const std::string &dev = "dut0") {
    m.here.start(IX, TYPE, 0, TEST_NO_SERVICE);
    m.here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, line_with_device(dev), 0);
    m.here.hal(IX, TEST_EV_ACTIVATED);
  }
  // Started and its monitor reported: the machine runs.
  void run(const FakeProgram &p) {
    start();
    m.started(IX, p.pid());
    ASSERT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_RUNNING);
    m.records(IX);
    m.timers();
  }
  void ev(uint16_t e, const Bytes &d) { m.event(IX, e, d); }
  void call(const CallInd &c) { ev(EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND, c.data()); }
  // The records 41 since the last look.
  std::vector<Bytes> records41() {
    std::vector<Bytes> out;
    for (const Bytes &r : m.records(IX)) {
      if (r[0] == VOIP_ANALYSE_RECORD) out.push_back(r);
    }
    return out;
  }
  Bytes last41() {
    const auto r = records41();
    return r.empty() ? Bytes{} : r.back();
  }
  Bytes end_record() {
    for (const Bytes &r : m.records(IX)) {
      if (r[0] == TEST_RECORD_END) return r;
    }
    return {};
  }
  std::string page(const std::string &name) {
    std::ifstream f(m.here.path("home/www/" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  const VOIP_ANALYSE_SIDE_TYPE &side(uint8_t c, uint8_t s) { return voip_analyse_call(c).a2tSide[s]; }

  AtmMachine m;
};

// The start: the call table reset, the empty overview page, the monitor's command line with the test
// index, the SIP port and service A's device, the 25-s start guard; the stop while running: SIGTERM
// to the monitor under the 5-s guard, and its end gives record 0 {0, 94}.
TEST_F(VoipAnalyse, StartsTheMonitorAndStopsIt) {
  voip_analyse_call(7).boInUse = 1;
  FakeProgram monitor;
  start("dut0");
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_STARTING);
  ASSERT_EQ(AtmMachine::started_programs().size(), 1u);
  EXPECT_EQ(AtmMachine::started_programs()[0], "zelvo_voipanalysemon -t0 -p5060 -idut0");
  EXPECT_EQ(m.timers(), (std::vector<int>{VOIP_ANALYSE_TIMER_START}));
  EXPECT_EQ(voip_analyse_call(7).boInUse, 0);
  EXPECT_EQ(side(7, 1).bMosTerminal, VOIP_ANALYSE_MOS_NONE);
  EXPECT_EQ(side(7, 1).dwCumLostPrev, VOIP_ANALYSE_U32_NONE);
  EXPECT_NE(page("voipAnalyse.html").find("<ul>\n</ul>\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(m.here.path("home/www/voipAnalyse.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  m.started(IX, monitor.pid());
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_RUNNING);
  m.here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_STOPPING);
  EXPECT_EQ(m.timers(), (std::vector<int>{VOIP_ANALYSE_TIMER_STOP}));
  const int status = monitor.ended(5000);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  m.terminated(IX, status);
  EXPECT_EQ(end_record(), (Bytes{0, 0, VOIP_ANALYSE_ERR_STOPPED, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_IDLE);
  m.release(IX);
}

// After the monitor's start the generic machine runs once more with the start trigger: it sees its
// type machine starting (which logs the trigger as unhandled there) and tells the menu "active" again,
// the monitor is started only once. After the start report it runs once more too: the running state
// gets the same report, which changes nothing and is not taken for a stranger's; another pid is.
TEST_F(VoipAnalyse, GenericMachineRunsAgainAfterTheStart) {
  FakeProgram monitor, other;
  m.here.indications(IX);
  testing::internal::CaptureStderr();
  start();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_STARTING);
  EXPECT_EQ(m.here.state(IX), TEST_STATE_ACTIVATED);
  EXPECT_EQ(AtmMachine::started_programs().size(), 1u);
  EXPECT_EQ(m.here.indications(IX), (std::vector<int>{TEST_IND_STARTED, TEST_IND_ACTIVE, TEST_IND_ACTIVE}));
  EXPECT_NE(err.find("voip_analyse_state_starting:\r\033[60Cunhandled MSG_CC_COMMON event: 8"), std::string::npos)
      << err;

  testing::internal::CaptureStderr();
  m.started(IX, monitor.pid());
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_RUNNING);
  EXPECT_EQ(m.here.state(IX), TEST_STATE_ACTIVATED);
  EXPECT_EQ(err.find("not the test's"), std::string::npos) << err;
  EXPECT_EQ(m.here.indications(IX), std::vector<int>{});

  testing::internal::CaptureStderr();
  m.started(IX, other.pid());
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("start report of a program that is not the test's"), std::string::npos) << err;

  // The monitor reported first is the one stopped.
  m.here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  const int status = monitor.ended(5000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(other.ended(200), -1);
  m.terminated(IX, status);
  EXPECT_EQ(end_record(), (Bytes{0, 0, VOIP_ANALYSE_ERR_STOPPED, 0, 0, 0, 0, 0}));
  m.release(IX);
}

// The monitor's end and what the end record says: on its own with 0 -> passed; with 3 -> 93; while
// stopping with 3 -> 93, with 0 -> 94.
TEST_F(VoipAnalyse, MonitorEndsSetTheEndRecord) {
  struct Case {
    bool stop;
    int exit_status;
    Bytes end;
  } cases[] = {
      {false, 0, {0, 1, 0, 1, 0, 0, 0, 0}},
      {false, 3, {0, 0, VOIP_ANALYSE_ERR_EXIT, 1, 3, 0, 0, 0}},
      {true, 3, {0, 0, VOIP_ANALYSE_ERR_EXIT, 1, 3, 0, 0, 0}},
      {true, 0, {0, 0, VOIP_ANALYSE_ERR_STOPPED, 1, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.stop) + " " + std::to_string(c.exit_status));
    FakeProgram monitor;
    run(monitor);
    if (c.stop) {
      m.here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
      ASSERT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_STOPPING);
    }
    m.terminated(IX, c.exit_status << 8);
    EXPECT_EQ(end_record(), c.end);
    EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_IDLE);
    m.release(IX);
  }
}

// Without a start report: a stop ends the test at once with {0, 94, not normally exited}, and the
// start guard's expiry at once with 95; a stale expiry changes nothing. A monitor that will not end
// after SIGTERM: at the 5-s guard it is killed, the system error with origin 100 and the end record.
TEST_F(VoipAnalyse, StopsWithoutStartReportAndGuards) {
  start();
  m.here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(end_record(), (Bytes{0, 0, VOIP_ANALYSE_ERR_STOPPED, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_IDLE);
  m.release(IX);

  start();
  m.here.handle(m.expiry_of_last_timer());
  EXPECT_EQ(end_record(), (Bytes{0, 0, VOIP_ANALYSE_ERR_NO_START, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_IDLE);
  m.release(IX);

  FakeProgram stubborn(true);
  run(stubborn);
  m.here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  LX_MSG_TYPE *guard = m.expiry_of_last_timer();
  EXPECT_EQ(stubborn.ended(300), -1) << "SIGTERM is ignored";
  m.here.handle(guard);
  const int status = stubborn.ended(5000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto errors = m.system_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][0], VOIP_ANALYSE_ORIGIN_NO_STOP);
  EXPECT_EQ(m.records(IX).back()[0], TEST_RECORD_END);
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_IDLE);
  m.release(IX);
}

// RTP reports: a report without packets while the side has none shows no jitter and rates nothing,
// but record 41 goes out; jitter 10 then 20 averages 10, then 15; the monitor rating is the
// E-model's of the interval's loss (30 % taken as 20 %), the ideal rating the lossless one.
TEST_F(VoipAnalyse, RtpReportsAverageJitterAndRate) {
  FakeProgram monitor;
  run(monitor);
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(3, 1, 1, 0, 0, 0, 99, 10));
  Bytes r = last41();
  ASSERT_EQ(r.size(), VOIP_ANALYSE_RECORD_BODY);
  EXPECT_EQ(r8(r, 16), 3);
  EXPECT_EQ(r16(r, 34), VOIP_ANALYSE_JITTER_NONE);
  EXPECT_EQ(r8(r, 19), VOIP_ANALYSE_MOS_NONE);
  EXPECT_EQ(r8(r, 21), VOIP_ANALYSE_MOS_NONE);
  EXPECT_EQ(side(3, 1).dwRtpJitterCount, 0u);

  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(3, 1, 1, 100, 2, 1, 10, 11));
  EXPECT_EQ(side(3, 1).wRtpJitterAvg, 10);
  r = last41();
  EXPECT_EQ(r16(r, 34), 10);
  EXPECT_EQ(r8(r, 19), oracle(1, 0, 0.0f));
  EXPECT_EQ(r8(r, 21), oracle(1, 0, 1.0f));
  EXPECT_EQ(r32(r, 46), 100u);
  EXPECT_EQ(r32(r, 54), 2u);
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(3, 1, 1, 10, 3, 3, 20, 12));
  EXPECT_EQ(side(3, 1).wRtpJitterAvg, 15);
  r = last41();
  EXPECT_EQ(r16(r, 34), 20);
  EXPECT_EQ(r8(r, 21), oracle(1, 0, 20.0f)) << "30 % is rated as 20 %";
  EXPECT_NE(r8(r, 21), oracle(1, 0, 30.0f));
  EXPECT_EQ(r32(r, 46), 110u);
  EXPECT_EQ(r32(r, 54), 5u);
  // A later report without packets shows its jitter but counts no sample.
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(3, 1, 1, 0, 0, 0, 50, 13));
  EXPECT_EQ(side(3, 1).wRtpJitter, 50);
  EXPECT_EQ(side(3, 1).dwRtpJitterCount, 2u);
  EXPECT_EQ(side(3, 1).wRtpJitterAvg, 15);
}

// RTCP reports: the first of a side measures no delay; the second measures half the interval less
// both DLSRs (0 when the DLSRs cover it); jitter 0xFFFD counts the shown one again; the losses since
// the report before rate the other side's terminal MOS, and a fraction lost of 0 (now or before)
// rates it lossless without a division by 0; the averages of fraction lost and RTCP jitter.
TEST_F(VoipAnalyse, RtcpReportsMeasureDelayAndLosses) {
  FakeProgram monitor;
  run(monitor);
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(0, 0, 1, 50, 0, 0, 5, 1));
  // Side 1's DLSR first (0.25 s), then two reports of side 0 one second apart with DLSR 0.5 s.
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 1, 4, 100, 16384, 10, 1000000));
  EXPECT_EQ(side(0, 1).wDelay, VOIP_ANALYSE_U16_NONE);
  EXPECT_EQ(last41()[0], VOIP_ANALYSE_RECORD);
  // Side 1's report of E = 10 x 10000 / 100 = 1000 expected, D = 10 lost rates side 0 at 1 %.
  EXPECT_EQ(side(0, 0).bMosTerminal, oracle(1, 0, 1.0f));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 0, 6, 0, 32768, 0, 5000000));
  EXPECT_EQ(side(0, 0).wDelay, VOIP_ANALYSE_U16_NONE) << "first report of the side";
  EXPECT_EQ(side(0, 1).bMosTerminal, oracle(0, 0, 0.0f)) << "fraction 0: lossless";
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 0, 0xFFFD, 50, 32768, 4, 6000000));
  // (1000 ms − (250 + 500) ms) / 2 = 125 ms.
  EXPECT_EQ(side(0, 0).wDelay, 125);
  EXPECT_EQ(side(0, 0).wDelayAvg, 125);
  EXPECT_EQ(side(0, 0).wRtcpJitter, 6);
  EXPECT_EQ(side(0, 0).wRtcpJitterAvg, 6) << "0xFFFD counts the shown jitter again";
  EXPECT_EQ(side(0, 0).wFractionLostAvg, 25);
  EXPECT_EQ(side(0, 1).bMosTerminal, oracle(0, 0, 0.0f)) << "previous fraction 0: lossless";
  Bytes r = last41();
  EXPECT_EQ(r16(r, 60), 125);
  EXPECT_EQ(r16(r, 58), 0);
  EXPECT_EQ(r16(r, 38), 6) << "side 0's RTCP jitter at 38";
  EXPECT_EQ(r16(r, 36), 4) << "side 1's at 36";
  // A report whose interval the DLSRs cover: delay 0, a sample all the same.
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 0, 8, 100, 32768, 8, 6500000));
  EXPECT_EQ(side(0, 0).wDelay, 0);
  EXPECT_EQ(side(0, 0).dwDelayCount, 2u);
  EXPECT_EQ(side(0, 0).wDelayAvg, 62);
  // E = 8 x 10000 / 100 − 4 x 10000 / 50 = 0: nothing expected, lossless; then 20 lost of 2000
  // more expected: 1 %.
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 0, 8, 100, 32768, 28, 7500000));
  EXPECT_EQ(side(0, 1).bMosTerminal, oracle(0, 0, 1.0f));
  // Counts that went back describe no interval: lossless, not a wrapped count.
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 0, 8, 100, 32768, 2, 8500000));
  EXPECT_EQ(side(0, 1).bMosTerminal, oracle(0, 0, 0.0f));
  // An arrival time before the report before measures no delay.
  const uint32_t samples = side(0, 0).dwDelayCount;
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 0, 8, 100, 32768, 2, 100));
  EXPECT_EQ(side(0, 0).dwDelayCount, samples);
}

// A call report with "HANGUP": the values shown become the whole call's averages, the monitor
// rating runs over the call's totals, the terminal ratings over the other side's average fraction
// lost.
TEST_F(VoipAnalyse, HangupShowsTheWholeCall) {
  FakeProgram monitor;
  run(monitor);
  CallInd c;
  c.index = 4;
  c.status = 4;
  call(c);
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(4, 0, 2, 100, 0, 0, 10, 1));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(4, 0, 2, 100, 10, 10, 30, 2));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(4, 1, 3, 200, 0, 5, 1000000));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(4, 0, 9, 0xFFFD, 0, 0xFFFFFFFD, 2000000));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(4, 0, 3, 0xFFFD, 0, 0xFFFFFFFD, 3000000));
  EXPECT_EQ(side(4, 0).wDelay, 500);
  EXPECT_EQ(side(4, 0).bMosMonitor, oracle(2, 0, 10.0f)) << "rated before the delay was known";
  c.status = 3;
  call(c);
  const Bytes r = last41();
  EXPECT_EQ(r8(r, 17), 3);
  EXPECT_EQ(r16(r, 32), 20) << "average RTP jitter";
  EXPECT_EQ(r16(r, 60), 500) << "average delay (one sample)";
  EXPECT_EQ(r8(r, 20), oracle(2, 500, 5.0f)) << "10 lost of 200";
  EXPECT_EQ(r8(r, 18), oracle(2, 0, 0.0f));
  // Side 1's average fraction lost (2.00 %) rates side 0's terminal MOS; side 0's reports never
  // had one (average 0xFFFF): side 1's terminal MOS stays as the last RTCP report rated it.
  EXPECT_EQ(r8(r, 23), oracle(0, 0, 0.0f));
  EXPECT_EQ(r8(r, 22), oracle(2, 500, 2.0f));
  EXPECT_EQ(r16(r, 38), 6) << "average RTCP jitter of side 0";
}

// Record 41's layout and both pages against golden files made by hand; the overview lists only
// calls in use, while a call with RTP reports only still gets its page; a user name of markup is
// escaped; a text that fills its field has no terminator and is not read beyond it.
TEST_F(VoipAnalyse, RecordAndPagesOfACall) {
  FakeProgram monitor;
  run(monitor);
  CallInd c;
  c.index = 0;
  c.status = 4;
  c.rtp_tx = 4000;
  c.rtp_rx = 5000;
  c.rtcp_tx = 4001;
  c.start = 1000;
  c.now = 1000 + 3725;
  c.ip_tx = "192.0.2.10";
  c.ip_rx = "198.51.100.20";
  c.user_tx = "<b>x</b>";
  c.user_rx = "Bob & Co";
  c.number_tx = "1001";
  c.number_rx = "2002";
  call(c);
  Bytes r = last41();
  ASSERT_EQ(r.size(), VOIP_ANALYSE_RECORD_BODY);
  EXPECT_EQ(r8(r, 17), 4);
  EXPECT_EQ(r16(r, 24), 4000);
  EXPECT_EQ(r16(r, 26), 5000);
  EXPECT_EQ(r16(r, 28), 4001);
  EXPECT_EQ(r16(r, 30), 0);
  EXPECT_EQ(r16(r, 40), 3725);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[66 - 15])), "192.0.2.10");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[116 - 15])), "198.51.100.20");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[166 - 15])), "<b>x</b>");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[197 - 15])), "Bob & Co");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[228 - 15])), "1001");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[239 - 15])), "2002");
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(0, 0, 1, 100, 1, 1, 10, 4725));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(0, 1, 1, 0, 0, 0, 0, 4725));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(0, 1, 7, 0, 32768, 0, 1000000));
  ev(EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(1, 0, 1, 10, 0, 0, 1, 5));
  CallInd ringing;
  ringing.index = 2;
  ringing.status = 1;
  call(ringing);

  auto mos = [](uint8_t v) {
    char b[8];
    snprintf(b, sizeof b, "%u.%u", v / 10, v % 10);
    return std::string(b);
  };
  std::string golden = source_file("tests/test/media/golden/voip_analyse/call0.html");
  for (const auto &[mark, v] : {std::pair<std::string, uint8_t>{"@IDEAL@", oracle(1, 0, 0.0f)},
                                {"@MONITOR@", oracle(1, 0, 1.0f)}}) {
    for (std::size_t at; (at = golden.find(mark)) != std::string::npos;) golden.replace(at, mark.size(), mos(v));
  }
  EXPECT_EQ(page("call0.html"), golden);
  EXPECT_EQ(page("voipAnalyse.html"), source_file("tests/test/media/golden/voip_analyse/voipAnalyse.html"));
  EXPECT_NE(page("call1.html").find("Gespräch: 2"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(m.here.path("home/www/call0.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(access(m.here.path("home/www/call0.html.tmp").c_str(), F_OK), 0);

  c.user_tx = std::string(31, 'u');
  c.number_rx = std::string(11, '9');
  c.ip_rx = std::string(50, '6');
  call(c);
  const std::string p = page("call0.html");
  EXPECT_NE(p.find("<th>" + std::string(31, 'u') + "</th>\n<th>Bob &amp; Co</th>"), std::string::npos);
  EXPECT_NE(p.find("<th>" + std::string(11, '9') + "</th>"), std::string::npos);
  EXPECT_NE(p.find("<th>" + std::string(50, '6') + "</th>"), std::string::npos);
}

// A page is written beside its place and renamed into it: links planted at the page's name or at
// its temporary name are replaced, never written through; without the web root the analysis goes
// on (the failure is logged).
TEST_F(VoipAnalyse, PagesReplacePlantedLinks) {
  FakeProgram monitor;
  run(monitor);
  const std::string victim = m.here.path("victim"), victim_tmp = m.here.path("victim_tmp");
  std::ofstream(victim) << "keep";
  std::ofstream(victim_tmp) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), m.here.path("home/www/call3.html").c_str()), 0);
  ASSERT_EQ(symlink(victim_tmp.c_str(), m.here.path("home/www/call3.html.tmp").c_str()), 0);
  CallInd c;
  c.index = 3;
  call(c);
  EXPECT_EQ(testsupport::read_file(victim), "keep");
  EXPECT_EQ(testsupport::read_file(victim_tmp), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(m.here.path("home/www/call3.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(page("call3.html").find("Gespräch: 4"), std::string::npos);

  std::filesystem::remove_all(m.here.path("home/www"));
  call(c);
  EXPECT_EQ(last41()[0], VOIP_ANALYSE_RECORD);
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_RUNNING);
}

// Bad reports are logged and dropped: a call index of 50, a side of 2, a status of 9, a call report
// of 30 bytes. No record goes out and the pages stay as they were.
TEST_F(VoipAnalyse, BadReportsAreDropped) {
  FakeProgram monitor;
  run(monitor);
  CallInd good;
  good.index = 1;
  call(good);
  m.records(IX);
  const std::string home = page("voipAnalyse.html");
  CallInd at50;
  at50.index = 50;
  CallInd status9;
  status9.status = 9;
  Bytes short24 = good.data();
  short24.resize(30 - 2);
  const std::vector<std::pair<uint16_t, Bytes>> bad = {
      {EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND, at50.data()},
      {EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND, status9.data()},
      {EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND, short24},
      {EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(50, 0, 1, 1, 0, 0, 1, 1)},
      {EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND, rtp_ind(1, 2, 1, 1, 0, 0, 1, 1)},
      {EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, rtcp_ind(1, 2, 1, 1, 1, 1, 1)},
      {EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND, Bytes(5, 0)},
  };
  for (const auto &[e, d] : bad) ev(e, d);
  EXPECT_TRUE(records41().empty());
  EXPECT_EQ(page("voipAnalyse.html"), home);
  EXPECT_EQ(access(m.here.path("home/www/call0.html").c_str(), F_OK), -1);
  EXPECT_EQ(m.type_state(IX), VOIP_ANALYSE_STATE_RUNNING);
  EXPECT_EQ(voip_analyse_call(0).boInUse, 0);
  EXPECT_EQ(side(1, 0).dwRtpReceived, 0u);
}

// The analysis has no type of the device's table: the menu cannot start it.
TEST(VoipAnalyseType, NoDeviceTypeSelectsIt) {
  for (std::size_t i = 0; i < dwNofTestTypeRows; ++i) {
    EXPECT_NE(a1tTestTypeTable[i].fpRegister, reg_voip_analyse_state_machine) << a1tTestTypeTable[i].pcName;
  }
}

}  // namespace
