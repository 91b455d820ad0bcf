// The traffic generator test (type 43) in test_ctrl run by the test process, which also owns the
// queues of sv_ctrl, hal_ctrl, trace_ctrl and pkt_gen_ctrl: every message the machine sends is read
// back there. The programs' control process is the test process itself (their command lines are
// recorded); a "program" is a child of the test process that the test reports started and ended as
// the control process would, and that the machine may signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "test/core/source/test_func_ethernet.h"
#include "support/netsys_record.h"
#include "support/wire_loop.h"
#include "test/core/tc_here.h"
#include "test/ethernet/source/eth_resolver.h"
#include "test/ethernet/source/test_traffic_generator.h"

namespace {

using testctrltest::RecordedPrograms;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Timers = std::vector<std::pair<uint16_t, uint32_t>>;
using Ints = std::vector<int>;

constexpr uint32_t HANDLE = 5;
const uint8_t OWN_MAC[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0x01};
const uint8_t FAR_MAC[6] = {0x02, 0x00, 0x5E, 0x00, 0x53, 0xFE};

IP_ADDR_NUMB_TYPE v4(const char *s) {
  IP_ADDR_NUMB_TYPE a;
  ip_addr_str_to_numb(&a, s);
  return a;
}

// A generator report with the values given, the rest marked.
Bytes report(uint64_t stamp, uint32_t tx, uint32_t rx, uint64_t tx_rate = 10000000, uint64_t rx_rate = 9990000) {
  PKT_GEN_REPORT_TYPE r;
  r.qwTimeStamp = stamp;
  r.dwTxFrames = tx;
  r.dwRxFrames = rx;
  convert_qword_to_prefix_style_bitrate(tx_rate, &r.atRate[0]);
  convert_qword_to_prefix_style_bitrate(tx_rate, &r.atRate[1]);
  convert_qword_to_prefix_style_bitrate(rx_rate, &r.atRate[2]);
  convert_qword_to_prefix_style_bitrate(rx_rate, &r.atRate[3]);
  uint8_t out[PKT_GEN_REPORT_SIZE];
  pkt_gen_report_encode(r, out);
  return Bytes(out, out + sizeof out);
}

class Trafficgen : public ::testing::Test {
 protected:
  // own_generator_queue: the test reads pkt_gen_ctrl's queue; otherwise the real stand-in runs on it.
  explicit Trafficgen(bool own_generator_queue = true)
      : here(own_generator_queue ? std::vector<uint8_t>{IPC_PKT_GEN_CTRL} : std::vector<uint8_t>{}) {
    here.select_access(3);
    ptTest->dwLineInfo = 5;
    TRAFFICGEN_CONFIG_TYPE &c = settings();
    c.tBitRate.bPrefix = 2;
    c.tBitRate.dwMantissa = 10000;  // 10 Mbit/s
    c.bTestMode = PKT_GEN_MODE_DURATION;
    c.bDurationSeconds = 5;
    c.wFrameSize = 1518;
    memcpy(c.abDstMac, FAR_MAC, 6);
    c.tOwnIp = v4("192.0.2.1");
    c.tMask = v4("255.255.255.0");
    c.tGateway = v4("192.0.2.254");
    c.tDstIp = v4("198.51.100.7");
  }
  ~Trafficgen() override {
    for (pid_t p : programs_) {
      kill(-p, SIGKILL);
      waitpid(p, nullptr, 0);  // at once for a program the test reaped already
    }
  }

  static TRAFFICGEN_CONFIG_TYPE &settings() {
    return *reinterpret_cast<TRAFFICGEN_CONFIG_TYPE *>(reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]) +
                                                        TRAFFICGEN_CONFIG_PROFILE_OFFSET);
  }
  // The first service's line: its MAC, 192.0.2.1 and "tgd0" as both interface names.
  static Bytes line(uint8_t family = 0) {
    Bytes l(sizeof(VL_IP_INFO_TYPE), 0);
    VL_IP_INFO_TYPE &info = *reinterpret_cast<VL_IP_INFO_TYPE *>(l.data());
    memcpy(info.abMac, OWN_MAC, 6);
    info.tIpAddr = v4("192.0.2.1");
    info.bIpVersion = family;
    strcpy(info.acIfName, "tgd0");
    strcpy(info.acIfName2, "tgd0");
    info.wPhysicLineId = 0x0107;
    return l;
  }
  void rates(uint64_t rate = 100000000) {
    Bytes body(1 + 10, 0);
    body[0] = TEST_INFO_EV_RATES;
    PREFIX_STYLE_TYPE r;
    convert_qword_to_prefix_style_bitrate(rate, &r);
    memcpy(&body[1], &r, 5);
    memcpy(&body[6], &r, 5);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON_INFO, body);
    m->tCtrl.bSvcId = 0;
    m->tCtrl.bTestId = ix_;
    m->tCtrl.eSender = IPC_SV_CTRL;
    here.handle(m);
  }
  // The test up to its machine's start: service A with its line, its rates, hal_ctrl's environment.
  void start(bool with_rates = true) {
    here.start(ix_, TEST_TYPE_TRAFFICGEN, 0, TEST_NO_SERVICE);
    here.cc(IPC_SV_CTRL, ix_, TEST_EV_ACTIVATED, 0, line(), 0);
    if (with_rates) rates();
    here.hal(ix_, TEST_EV_ACTIVATED);
  }
  uint32_t state() const { return adt_sm_get_state_id(&ptTest->a1tInst[ix_].ptTypeSm); }
  void ce(uint16_t ev, const Bytes &data = {}) { here.ce(ix_, ev, data); }
  pid_t program() {
    const pid_t p = testctrltest::hanging_program();
    programs_.push_back(p);
    return p;
  }
  void started(pid_t p) { here.program_started(ix_, p); }
  void ended(int status) { here.program_ended(ix_, status); }
  // hal_ctrl's answer to a data-path request (with the handle of a switch-on).
  void hal_done(uint32_t handle = HANDLE) {
    Bytes body(TEST_CC_TEST_COMMON_BODY, 0);
    body[0] = TRAFFICGEN_HAL_DATA_PATH_DONE;
    put_be32(&body[TRAFFICGEN_HAL_HANDLE_AT - 15], handle);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TEST_COMMON, body);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = ix_;
    m->tCtrl.eSender = IPC_HAL_CTRL;
    here.handle(m);
  }
  void sv(uint8_t ev, uint8_t slot, const Bytes &u = {}) { here.cc(IPC_SV_CTRL, ix_, ev, slot, u, 0); }
  void stop() { here.cc(IPC_MAIN_CTRL, ix_, TEST_EV_STOP, 0, {}, TEST_ID); }
  Timers timers() { return timer_.take(here); }
  void expire() {
    timers();
    LX_MSG_TYPE *m = timer_.expiry();
    ASSERT_NE(m, nullptr);
    here.handle(m);
  }
  // The events pkt_gen_ctrl got, each checked for its 182-byte body; the blocks of event 95 kept.
  Ints to_generator() {
    Ints out;
    for (const Sent &s : here.take(IPC_PKT_GEN_CTRL)) {
      EXPECT_TRUE(s.is(MSG_CE_TEST_COMMON));
      EXPECT_EQ(s.bytes.size(), 15u + 182u);
      EXPECT_EQ((Ints{s.at(4), s.at(5)}), (Ints{TEST_ID, ix_}));
      const uint16_t ev = get_be16(&s.bytes[15]);
      if (ev == EVENT_CE_TEST_PKT_GEN_CONFIG) blocks_.emplace_back(s.bytes.begin() + 17, s.bytes.end());
      out.push_back(ev);
    }
    return out;
  }
  // sv_ctrl's requests for the internal services: (event, slot).
  std::vector<std::pair<int, int>> to_sv() {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : here.take(IPC_SV_CTRL)) {
      if (s.is(MSG_CC_COMMON) && s.at(6) >= TRAFFICGEN_SERVICE_FIRST) out.emplace_back(s.event(), s.at(6));
    }
    return out;
  }
  // hal_ctrl's data-path requests: (on, handle), the interface name checked.
  std::vector<std::pair<uint32_t, uint32_t>> to_hal() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Sent &s : here.take(IPC_HAL_CTRL)) {
      if (!s.is(MSG_CC_TEST_COMMON, TRAFFICGEN_HAL_DATA_PATH)) continue;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(&s.bytes[20])), "tgd0");
      EXPECT_EQ(get_be32(&s.bytes[40]), 0x07u) << "the line byte of the service";
      out.emplace_back(get_be32(&s.bytes[16]), get_be32(&s.bytes[44]));
    }
    return out;
  }
  // What trace_ctrl got for the instance: each record's id (record 60 with its three values as
  // 600 + state * 100 ... written "60:s,v,f").
  Strings records() {
    Strings out;
    for (const Bytes &r : here.records(ix_)) {
      recs_.push_back(r);
      if (r[0] == TEST_RECORD_FORERUN) {
        out.push_back("60:" + std::to_string(r[1]) + "," + std::to_string(r[2]) + "," + std::to_string(r[3]));
      } else {
        out.push_back(std::to_string(r[0]));
      }
    }
    return out;
  }
  const Bytes &last(uint8_t id) {
    for (auto it = recs_.rbegin(); it != recs_.rend(); ++it) {
      if ((*it)[0] == id) return *it;
    }
    static const Bytes none(120, 0xEE);
    return none;
  }
  Ints end_record() {
    const Bytes &e = last(TEST_RECORD_END);
    return Ints{e[1], e[2], e[3], e[4]};
  }
  std::vector<Bytes> system_errors() {
    std::vector<Bytes> out;
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST) && s.at(5) == ix_) recs_.push_back(s.body());
      if (s.is(MSG_MC_SYSTEM_ERROR)) out.push_back(s.body());
    }
    return out;
  }

  // The direct road (layer 0) up to the state given: generator started and ready, data path on
  // (handle 5), forerun done with frames, first report with frames.
  void direct_to(uint32_t target) {
    start();
    ASSERT_EQ(state(), TRAFFICGEN_STATE_STARTING_PKTGEN);
    gen_ = program();
    if (target == TRAFFICGEN_STATE_STARTING_PKTGEN) return;
    ce(EVENT_CE_TEST_PKT_GEN_READY);
    started(gen_);
    ASSERT_EQ(state(), TRAFFICGEN_STATE_DATAPATH_ENABLE);
    if (target == TRAFFICGEN_STATE_DATAPATH_ENABLE) return;
    hal_done();
    to_hal();
    ASSERT_EQ(state(), TRAFFICGEN_STATE_FORERUN);
    if (target == TRAFFICGEN_STATE_FORERUN) return;
    ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(1000, 20, 20));
    ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(2000, 40, 40));
    ce(EVENT_CE_TEST_PKT_GEN_COUNTERS, report(2000, 40, 40));
    ce(EVENT_CE_TEST_PKT_GEN_DONE);
    ASSERT_EQ(state(), TRAFFICGEN_STATE_ACTIVATED);
    if (target == TRAFFICGEN_STATE_ACTIVATED) return;
    ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(5000000, 0, 0));
    ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(10000000, 800, 799));
    ASSERT_EQ(state(), TRAFFICGEN_STATE_RUNNING);
    if (target == TRAFFICGEN_STATE_RUNNING) return;
    ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(15000000, 4000, 3996));
    ASSERT_EQ(state(), TRAFFICGEN_STATE_TRAILING);
  }
  // After event 101: the generator's end (status given), the data path off, hal_ctrl's answer.
  void generator_gone(int status = 0) {
    ended(status);
    EXPECT_EQ(state(), TRAFFICGEN_STATE_DATAPATH_DISABLE);
    EXPECT_EQ(to_hal(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, HANDLE}}));
    hal_done(0);
  }

  // The lines test_ctrl logged since the last call.
  std::size_t new_log_lines() {
    const std::string log = here.log();
    const std::size_t from = std::min(log_seen_, log.size());
    log_seen_ = log.size();
    return static_cast<std::size_t>(std::count(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), '\n'));
  }

  TcHere here;
  std::size_t log_seen_ = 0;
  testsupport::NetsysRecord net;  // the CPU interface's commands, kept instead of run
  RecordedPrograms recorded;
  testctrltest::TimerWatch timer_;
  std::vector<pid_t> programs_;
  std::vector<Bytes> blocks_, recs_;
  pid_t gen_ = -1;
  uint8_t ix_ = 0;
};

// Layer 0 on a line without limit: no internal service; the address record; the generator started
// (ready before its start report); data path on with tgd0, the CPU interface handed over; the
// forerun (5 s, 50 frames at 100 kbit/s); the run with a record 50 per report and rising elapsed
// time; the final record with loss rate 10 and averaged rates; the generator told to exit; the
// data path off with handle 5; tgd0 given its MAC back; the end record {1, 0, 1, 0}.
TEST_F(Trafficgen, DirectRoadRunsToTheEnd) {
  start();
  EXPECT_EQ(RecordedPrograms::runs(), (Strings{"pkt_gen_ctrl 0"}));
  EXPECT_EQ(records(), (Strings{"60:0,0,0", "76"}));
  const Bytes &addr = last(MSG_MC_TEST_ETH_ADDRESSES);
  ASSERT_EQ(addr.size(), 100u);
  EXPECT_EQ(Bytes(addr.begin() + 2, addr.begin() + 8), Bytes(OWN_MAC, OWN_MAC + 6));
  EXPECT_EQ(Bytes(addr.begin() + 52, addr.begin() + 58), Bytes(FAR_MAC, FAR_MAC + 6));
  EXPECT_EQ(timers(), (Timers{{TRAFFICGEN_TIMER_START, 10}}));
  EXPECT_TRUE(to_sv().empty());

  const pid_t gen = program();
  ce(EVENT_CE_TEST_PKT_GEN_READY);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_PKTGEN);
  started(gen);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_DATAPATH_ENABLE);
  EXPECT_EQ(to_hal(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}}));
  net.clear();
  hal_done();
  EXPECT_EQ(records(), (Strings{"60:0,0,0"}));
  EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_CONFIG}));
  ASSERT_EQ(blocks_.size(), 1u);
  uint8_t block[PKT_GEN_BLOCK_SIZE];
  memcpy(block, blocks_[0].data(), sizeof block);
  PKT_GEN_RUN_TYPE run = pkt_gen_run_decode(block);
  EXPECT_EQ((Ints{run.bMode, static_cast<int>(run.dwFrames), run.tRate.bPrefix, static_cast<int>(run.tRate.dwMantissa.get()),
                  run.bDurationSeconds, run.wFrameSize, block[97]}),
            (Ints{PKT_GEN_MODE_FRAMES, 50, 2, 100, 5, 1518, 1}));
  EXPECT_EQ(get_be32(block + 93), HANDLE);

  ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(1000, 20, 20));
  ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(2000, 40, 40));
  ce(EVENT_CE_TEST_PKT_GEN_COUNTERS, report(2000, 40, 40));
  ce(EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(records(), (Strings{"60:1,1,1"}));
  to_generator();
  ASSERT_EQ(blocks_.size(), 2u);
  memcpy(block, blocks_[1].data(), sizeof block);
  run = pkt_gen_run_decode(block);
  EXPECT_EQ((Ints{run.bMode, run.tRate.bPrefix, static_cast<int>(run.tRate.dwMantissa.get()), run.bDurationSeconds}),
            (Ints{PKT_GEN_MODE_DURATION, 2, 10000, 5}));

  ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(500000, 0, 0));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_ACTIVATED);
  const uint64_t t0 = 1000000;
  ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(t0, 813, 812));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_RUNNING);
  for (uint32_t s = 1; s <= 4; ++s) {
    ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(t0 + s * 1000000, 813 * (s + 1), 812 * (s + 1)));
  }
  ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(t0 + 5000000, 1000, 999));
  ce(EVENT_CE_TEST_PKT_GEN_COUNTERS, report(t0 + 5000000, 1000, 999));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_TRAILING);
  ce(EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(records(), (Strings{"50", "50", "50", "50", "50", "50"}));
  int elapsed = -1;
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes &r = recs_[recs_.size() - 6 + i];
    EXPECT_GT(r[1 + 20], elapsed) << "elapsed seconds rise";
    elapsed = r[1 + 20];
  }
  const Bytes &final = last(MSG_MC_TEST_TRAFFICGEN_RESULT);
  ASSERT_EQ(final.size(), 85u);
  EXPECT_EQ(get_le16(&final[1 + 62]), 10) << "1000 sent, 999 received";
  EXPECT_EQ(get_le32(&final[1 + 64]), 1u);
  EXPECT_EQ(get_le32(&final[1 + 68]), 10000u) << "averaged transmit rate in kbit/s";
  EXPECT_EQ(get_le32(&final[1 + 76]), 9990u);
  EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_EXIT}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_PKTGEN);

  kill(gen, SIGKILL);
  testctrltest::wait_program(gen);
  generator_gone(0);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record(), (Ints{1, 0, 1, 0}));
  const Strings cmds = net.take_lines();
  std::string all;
  for (const std::string &c : cmds) all += c + "\n";
  EXPECT_NE(all.find("02:00:5E:03:53:01"), std::string::npos) << "the derived MAC for the generator:\n" << all;
  EXPECT_NE(all.find("02:00:5E:00:53:01"), std::string::npos) << "tgd0's own MAC back:\n" << all;
  EXPECT_LT(all.find("02:00:5E:03:53:01"), all.rfind("02:00:5E:00:53:01"));
}

// Layer 2 to 198.51.100.7 beyond the own subnet: slot 16 with its address, arping asks for the
// gateway; the MAC it learned goes into record 76 and the generator's block; reports for another
// instance, short reports and short results are dropped with a log line and the test goes on; a
// stop during the run asks the generator to stop and unwinds: final report, exit, data path off,
// slot 16 down, and only then the end record (code 1).
TEST_F(Trafficgen, ArpingThroughTheFirstServiceAndStopDuringTheRun) {
  settings().bLayer = 2;
  settings().boArping = 1;
  start();
  EXPECT_EQ(records(), (Strings{"60:3,0,0"}));
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_ACTIVATE, 16}}));
  EXPECT_EQ(timers(), (Timers{{TRAFFICGEN_TIMER_SERVICE, 5}}));
  sv(TEST_EV_ACTIVATED, 16, line());
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_ARPING);
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u);
  EXPECT_EQ(RecordedPrograms::runs()[0], "arping -q -c 3 -I tgd0 -s 192.0.2.1 -Y 0 -Z 0 192.0.2.254");
  const pid_t arping = program();
  started(arping);
  new_log_lines();
  here.ce(1, EVENT_CE_TEST_ARP_RESULT, Bytes(FAR_MAC, FAR_MAC + 6));  // another instance: not this test's
  EXPECT_EQ(new_log_lines(), 1u);
  ce(EVENT_CE_TEST_ARP_RESULT, Bytes(3, 0));                           // too short
  EXPECT_EQ(new_log_lines(), 1u);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_ARPING);
  const uint8_t learned[6] = {0x02, 0, 0x5E, 0, 0x53, 0x77};
  ce(EVENT_CE_TEST_ARP_RESULT, Bytes(learned, learned + 6));
  EXPECT_EQ(records(), (Strings{"76"}));
  EXPECT_EQ(Bytes(last(76).begin() + 52, last(76).begin() + 58), Bytes(learned, learned + 6));
  kill(arping, SIGKILL);
  testctrltest::wait_program(arping);
  ended(0);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_PKTGEN);
  EXPECT_EQ(RecordedPrograms::runs().back(), "pkt_gen_ctrl 0");
  EXPECT_TRUE(records().empty()) << "the address record went with the answer already";

  const pid_t gen = program();
  started(gen);
  ce(EVENT_CE_TEST_PKT_GEN_READY);
  hal_done();
  ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(2000, 40, 0));
  ce(EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(records(), (Strings{"60:0,0,0", "60:2,0,1"})) << "a forerun without frames does not stop the test";
  to_generator();
  ASSERT_EQ(blocks_.size(), 2u);
  EXPECT_EQ(Bytes(blocks_[1].begin() + 7, blocks_[1].begin() + 13), Bytes(learned, learned + 6));
  EXPECT_EQ(blocks_[1][0], 3) << "layer + 1";
  ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(1000000, 100, 100));
  new_log_lines();
  ce(EVENT_CE_TEST_PKT_GEN_STATUS, Bytes(40, 0));  // too short: dropped
  EXPECT_EQ(new_log_lines(), 1u);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_RUNNING);
  timers();
  stop();
  EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_STOP}));
  EXPECT_EQ(timers(), (Timers{{TRAFFICGEN_TIMER_STOP, 11}}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_RUNNING);
  ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(2000000, 200, 200));
  ce(EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_EXIT}));
  kill(gen, SIGKILL);
  testctrltest::wait_program(gen);
  ended(0);
  to_hal();
  hal_done(0);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
  records();
  EXPECT_EQ(last(TEST_RECORD_END)[0], 0xEE) << "no end record before the service is down";
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record(), (Ints{1, 1, 1, 0}));
}

// IPv6 with neighbour discovery: 45 s for slot 16 (any IP version above 0, also 2); ndisc6 with
// the destination in full form; the learned MAC in record 76; slot 16 down, slot 17 up, the
// generator on slot 17. A stop while it starts sends 101 and waits in state 17; its end takes
// slot 17 down.
TEST_F(Trafficgen, Ndisc6ThenTheSecondService) {
  settings().bLayer = 2;
  settings().bIpVersion = 2;
  settings().boNdisc6 = 1;
  ipv6_addr_str_to_numb(&settings().tDstIpv6, "2001:db8:1::2");
  start();
  EXPECT_EQ(timers(), (Timers{{TRAFFICGEN_TIMER_SERVICE, 45}}));
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_ACTIVATE, 16}}));
  Bytes l = line(1);
  const uint8_t own6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(&l[269], own6, 16);
  sv(TEST_EV_ACTIVATED, 16, l);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_NDISC6);
  EXPECT_EQ(RecordedPrograms::runs().back(),
            "ndisc6 -1 -q -i -r 3 -t 0 -Z 0 2001:0db8:0001:0000:0000:0000:0000:0002 tgd0");
  const pid_t nd = program();
  started(nd);
  ce(EVENT_CE_TEST_NDP_RESULT, Bytes(FAR_MAC, FAR_MAC + 6));
  records();
  const Bytes &a = last(76);
  EXPECT_EQ((Ints{a[1 + 22], a[1 + 17], a[1 + 23], a[1 + 24]}), (Ints{1, 0, 0x01, 0x20})) << "IPv6 words little-endian";
  kill(nd, SIGKILL);
  testctrltest::wait_program(nd);
  ended(0);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  timers();
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_ACTIVATE, 17}}));
  EXPECT_EQ(timers(), (Timers{{TRAFFICGEN_TIMER_SERVICE, 5}}));
  sv(TEST_EV_ACTIVATED, 17, l);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_PKTGEN);
  stop();
  EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_EXIT}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_KILL_PKTGEN);
  ended(0);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 17}}));
  EXPECT_TRUE(to_hal().empty()) << "the data path was never asked on";
  sv(TEST_EV_DEACTIVATED, 17);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_STOPPED);
}

// The frame size against the IP version and the line: refusals end at once with code 71.
TEST_F(Trafficgen, FrameSizeTable) {
  struct Case {
    uint8_t layer, version;
    uint16_t size;
    uint32_t line_info;
    int code, detail;
  };
  const Case cases[] = {
      {2, 1, 83, 5, 71, 3},   {2, 1, 84, 5, 0, 0},    {0, 0, 1596, 1, 0, 0},
      {0, 0, 1597, 1, 71, 1}, {2, 1, 1600, 1, 71, 2}, {2, 1, 80, 1, 71, 2},
  };
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "layer " << int{c.layer} << " version " << int{c.version} << " size " << c.size);
    ix_ = index++;  // an instance of its own for each case
    settings().bLayer = c.layer;
    settings().bIpVersion = c.version;
    settings().wFrameSize = c.size;
    ptTest->dwLineInfo = c.line_info;
    start();
    records();
    if (c.code != 0) {
      EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
      EXPECT_EQ(end_record(), (Ints{0, c.code, 1, c.detail}));
    } else {
      EXPECT_NE(state(), TRAFFICGEN_STATE_IDLE);
    }
  }
}

// A stop on the direct road, in each state the generator may be in: what the generator is told,
// where the machine waits, and that the end record (code 1; none after the final report) comes only
// once the generator is gone and the data path is off.
TEST_F(Trafficgen, StopInEveryGeneratorStateUnwinds) {
  struct Case {
    uint32_t at;
    Ints told;
    uint32_t waits;
    bool indication;
  };
  const Case cases[] = {
      {TRAFFICGEN_STATE_STARTING_PKTGEN, {EVENT_CE_TEST_PKT_GEN_EXIT}, TRAFFICGEN_STATE_KILL_PKTGEN, true},
      {TRAFFICGEN_STATE_DATAPATH_ENABLE, {EVENT_CE_TEST_PKT_GEN_EXIT}, TRAFFICGEN_STATE_END_AWAITING_PKTGEN, true},
      {TRAFFICGEN_STATE_FORERUN, {EVENT_CE_TEST_PKT_GEN_EXIT}, TRAFFICGEN_STATE_END_AWAITING_PKTGEN, true},
      {TRAFFICGEN_STATE_ACTIVATED, {EVENT_CE_TEST_PKT_GEN_EXIT}, TRAFFICGEN_STATE_END_AWAITING_PKTGEN, false},
      {TRAFFICGEN_STATE_RUNNING, {EVENT_CE_TEST_PKT_GEN_STOP}, TRAFFICGEN_STATE_RUNNING, false},
      {TRAFFICGEN_STATE_TRAILING, {}, TRAFFICGEN_STATE_TRAILING, false},
  };
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.at);
    ix_ = index++;
    blocks_.clear();
    recs_.clear();
    direct_to(c.at);
    to_generator();
    records();
    recs_.clear();
    const auto hal_before = to_hal();
    stop();
    EXPECT_EQ(to_generator(), c.told);
    EXPECT_EQ(state(), c.waits);
    Strings recs = records();
    EXPECT_EQ(!recs.empty() && recs[0] == "60:4,0,0", c.indication);
    if (c.waits == TRAFFICGEN_STATE_RUNNING || c.waits == TRAFFICGEN_STATE_TRAILING) {
      if (c.waits == TRAFFICGEN_STATE_RUNNING) ce(EVENT_CE_TEST_PKT_GEN_RESULT, report(20000000, 4000, 4000));
      ce(EVENT_CE_TEST_PKT_GEN_DONE);
      EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_EXIT}));
    }
    EXPECT_EQ(last(TEST_RECORD_END)[0], 0xEE) << "no end record while the generator runs";
    kill(gen_, SIGKILL);
    testctrltest::wait_program(gen_);
    ended(0);
    if (c.at == TRAFFICGEN_STATE_STARTING_PKTGEN) {
      EXPECT_TRUE(to_hal().empty());
    } else {
      const auto off = to_hal();
      ASSERT_EQ(off.size(), 1u);
      EXPECT_EQ(off[0], (std::pair<uint32_t, uint32_t>{0, c.at == TRAFFICGEN_STATE_DATAPATH_ENABLE ? 0 : HANDLE}));
      records();
      EXPECT_EQ(last(TEST_RECORD_END)[0], 0xEE) << "no end record before the data path is off";
      hal_done(0);
    }
    EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
    records();
    // After the final report the run is complete: a stop then changes nothing.
    EXPECT_EQ(end_record()[1], c.at == TRAFFICGEN_STATE_TRAILING ? 0 : TRAFFICGEN_ERROR_STOPPED);
  }
}

// Stops while the test prepares: before the rates are known, while slot 16 comes up, while arping
// runs (it may end on its own; then slot 16 goes).
TEST_F(Trafficgen, StopWhilePreparing) {
  start(false);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_LINK_SPEED_AWAITING);
  stop();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  EXPECT_EQ(records(), (Strings{"60:4,0,0", "0"}));
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_STOPPED);

  ix_ = 1;
  settings().bLayer = 2;
  settings().boArping = 1;
  start(false);
  rates();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_SV_INTERN_TG) << "the rates restart the start";
  to_sv();
  stop();
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);

  ix_ = 2;
  start();
  sv(TEST_EV_ACTIVATED, 16, line());
  const pid_t arping = program();
  started(arping);
  to_sv();
  stop();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_ARPING);
  EXPECT_TRUE(to_sv().empty());
  kill(arping, SIGKILL);
  testctrltest::wait_program(arping);
  ended(0);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_STOPPED);
}

// pkt_gen_ctrl ending with status 3 while it runs, with no earlier error: code 72 with exit status
// 3, after the data path is off.
TEST_F(Trafficgen, GeneratorExitStatusThreeIsCode72) {
  direct_to(TRAFFICGEN_STATE_RUNNING);
  kill(gen_, SIGKILL);
  testctrltest::wait_program(gen_);
  generator_gone(3 << 8);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record(), (Ints{0, TRAFFICGEN_ERROR_PKT_GEN, 1, 3}));
}

// The expiry of a timer that was replaced is ignored; the running guard's own expiry is not: no
// report for 10 s while running is code 54 and the generator is told to exit.
TEST_F(Trafficgen, StaleExpiryIgnoredOwnExpiryActs) {
  direct_to(TRAFFICGEN_STATE_RUNNING);
  timers();
  LX_MSG_TYPE *stale = timer_.expiry();
  ASSERT_NE(stale, nullptr);
  ce(EVENT_CE_TEST_PKT_GEN_STATUS, report(11000000, 900, 900));
  to_generator();
  here.handle(stale);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_RUNNING);
  EXPECT_TRUE(to_generator().empty());
  expire();
  EXPECT_EQ(to_generator(), (Ints{EVENT_CE_TEST_PKT_GEN_EXIT}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_PKTGEN);
  kill(gen_, SIGKILL);
  testctrltest::wait_program(gen_);
  generator_gone(0);
  records();
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_NO_REPORT);
}

// arping gives no answer in time: it is stopped (SIGTERM to the program its control process
// reported; start reports naming pid 1 or a process that is not the control process's child are
// refused) and slot 16 taken down before the end record (code 68).
TEST_F(Trafficgen, ResolutionTimeoutStopsTheResolverAndTheService) {
  settings().bLayer = 2;
  settings().boArping = 1;
  start();
  sv(TEST_EV_ACTIVATED, 16, line());
  const pid_t arping = program();
  started(1);
  started(getppid());  // a process that is not the control process's child
  started(arping);
  to_sv();
  expire();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_ARPING);
  const int status = testctrltest::wait_program(arping);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  records();
  EXPECT_EQ(last(TEST_RECORD_END)[0], 0xEE);
  ended(status);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_ARPING_TIMEOUT);
}

// IPv6 with neighbour discovery up to ndisc6 running on slot 16 (ignoring SIGTERM when asked).
class TrafficgenNdisc6 : public Trafficgen {
 protected:
  pid_t to_ndisc6(bool ignores_sigterm = false) {
    settings().bLayer = 2;
    settings().bIpVersion = 1;
    settings().boNdisc6 = 1;
    ipv6_addr_str_to_numb(&settings().tDstIpv6, "2001:db8:1::2");
    start();
    line6_ = line(1);
    sv(TEST_EV_ACTIVATED, 16, line6_);
    EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_NDISC6);
    const pid_t nd = testctrltest::hanging_program(ignores_sigterm);
    programs_.push_back(nd);
    started(nd);
    to_sv();
    timers();
    return nd;
  }
  Bytes line6_;
};

// ndisc6 gives no answer in time: SIGTERM, state 14; its end takes slot 16 down before the end
// record (code 91).
TEST_F(TrafficgenNdisc6, ResolutionTimeoutEndsWithCode91) {
  const pid_t nd = to_ndisc6();
  expire();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_NDISC6);
  const int status = testctrltest::wait_program(nd);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  records();
  EXPECT_EQ(last(TEST_RECORD_END)[0], 0xEE);
  ended(status);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record(), (Ints{0, TRAFFICGEN_ERROR_NDISC6_TIMEOUT, 0, 0}));
}

// ndisc6 ignores SIGTERM and its end never comes: the wait of state 14 runs out, slot 16 is taken
// down all the same, then the end record.
TEST_F(TrafficgenNdisc6, ResolverEndNeverComes) {
  to_ndisc6(true);
  expire();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_NDISC6);
  EXPECT_EQ(timers(), (Timers{{TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S}}));
  expire();
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_TIMEOUT);
}

// The resolver answered and ended, slot 16 gone and slot 17 asked for (ndisc6; arping in address
// mode 1): a stop has no resolver end to await (states 14 and 13 would only run out and report a
// time-out); slot 17 is taken down before the end record, code 1.
class TrafficgenSecondService : public TrafficgenNdisc6, public ::testing::WithParamInterface<bool> {};

TEST_P(TrafficgenSecondService, StopWithTheSecondServiceRequested) {
  const bool six = GetParam();
  pid_t resolver = 0;
  if (six) {
    resolver = to_ndisc6();
    ce(EVENT_CE_TEST_NDP_RESULT, Bytes(FAR_MAC, FAR_MAC + 6));
  } else {
    settings().bLayer = 2;
    settings().boArping = 1;
    settings().bAddressMode = 1;
    start();
    sv(TEST_EV_ACTIVATED, 16, line());
    EXPECT_EQ(state(), TRAFFICGEN_STATE_STARTING_ARPING);
    resolver = program();
    started(resolver);
    to_sv();
    ce(EVENT_CE_TEST_ARP_RESULT, Bytes(FAR_MAC, FAR_MAC + 6));
  }
  const uint32_t resolving = six ? TRAFFICGEN_STATE_STARTING_NDISC6 : TRAFFICGEN_STATE_STARTING_ARPING;
  kill(resolver, SIGKILL);
  testctrltest::wait_program(resolver);
  ended(0);
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>({{TEST_EV_DEACTIVATE, 16}, {TEST_EV_ACTIVATE, 17}})));
  ASSERT_EQ(state(), resolving);
  stop();
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 17}}));
  EXPECT_EQ(state(), TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
  records();
  EXPECT_EQ(last(TEST_RECORD_END)[0], 0xEE) << "no end record before slot 17 is down";
  sv(TEST_EV_DEACTIVATED, 17);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record()[1], TRAFFICGEN_ERROR_STOPPED) << "a stop, not a time-out";
  EXPECT_TRUE(to_hal().empty()) << "the data path was never asked on";
}

INSTANTIATE_TEST_SUITE_P(Resolvers, TrafficgenSecondService, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Ndisc6" : "Arping"; });

// The generator does not start its forerun in time and its end is never reported: SIGKILL, then
// after the kill guard the system error (restart 1, origin 70), and the data path is still switched
// off (handle 5) and tgd0 given its MAC back before the end record (code 55).
TEST_F(Trafficgen, KillTimeoutStillRestoresTheDataPath) {
  direct_to(TRAFFICGEN_STATE_FORERUN);
  to_hal();
  expire();
  EXPECT_EQ(state(), TRAFFICGEN_STATE_KILL_PKTGEN);
  const int status = testctrltest::wait_program(gen_);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  net.clear();
  expire();
  const std::vector<Bytes> errors = system_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ((Ints{errors[0][0], errors[0][1]}), (Ints{TRAFFICGEN_ORIGIN_KILL, 1}));
  EXPECT_EQ(to_hal(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, HANDLE}}));
  std::string all;
  for (const std::string &c : net.take_lines()) all += c + "\n";
  EXPECT_NE(all.find("02:00:5E:00:53:01"), std::string::npos) << all;
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  EXPECT_EQ(end_record(), (Ints{0, TRAFFICGEN_ERROR_TIMEOUT, 0, 0}));
}

// ---- with the pkt_gen_ctrl stand-in sending real frames ----

// The test's own network namespace, entered before the sandbox root and the queues are made.
struct OwnNamespace {
  std::string why = testsupport::ModuleHere::enter_namespaces({"tgd0"});
};

// Wire mode: the real stand-in started by its control process sends real frames at 20 Mbit/s out
// of tgd0; the far end sends back what an 8 Mbit/s token bucket lets through. The test plays
// hal_ctrl (handle 5); the interface commands stay recorded.
class TrafficgenWire : public OwnNamespace, public Trafficgen {
 protected:
  TrafficgenWire() : Trafficgen(false) {}
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
    testctrltest::stop_recording_programs();
    ASSERT_TRUE(here.with_outside_programs());
    mkdir(here.path("etc").c_str(), 0755);
  }
};

// The machine's final record 50 carries the loss the token bucket makes: some 60 %.
TEST_F(TrafficgenWire, FinalRecordHasTheLossOfTheLine) {
  if (const std::string failed = testsupport::wire_loop_set_up(); !failed.empty()) {
    GTEST_SKIP() << "cannot set up the loop: " << failed;
  }
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode wire\ninterface tgd0\n";
  settings().tBitRate.dwMantissa = 20000;  // 20 Mbit/s
  settings().bDurationSeconds = 3;
  start();
  const bool ended = testctrltest::pump_until(
      here, [&] { return state() == TRAFFICGEN_STATE_IDLE; },
      [&] {
        records();
        for (const auto &h : to_hal()) hal_done(h.first == 1 ? HANDLE : 0);
      },
      60000);
  EXPECT_TRUE(ended) << here.log();
  records();
  EXPECT_EQ(end_record(), (Ints{1, 0, 1, 0}));
  const Bytes &final = last(MSG_MC_TEST_TRAFFICGEN_RESULT);
  ASSERT_EQ(final.size(), 85u);
  const int loss = get_le16(&final[1 + 62]);
  EXPECT_GE(loss, 5500);
  EXPECT_LE(loss, 6500);
}

// An interface name from the service's record that is no interface name never reaches a command
// line: arping runs without arguments and fails (its control process ends with status 1), code 65,
// slot 16 taken down.
TEST_F(Trafficgen, BadInterfaceNameFromTheServiceNeverReachesTheCommandLine) {
  settings().bLayer = 2;
  settings().boArping = 1;
  start();
  Bytes l = line();
  strcpy(reinterpret_cast<char *>(&l[1752]), "tgd0;reboot");
  sv(TEST_EV_ACTIVATED, 16, l);
  EXPECT_EQ(RecordedPrograms::runs(), (Strings{"arping"}));
  to_sv();
  ended(1 << 8);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 16}}));
  sv(TEST_EV_DEACTIVATED, 16);
  EXPECT_EQ(state(), TRAFFICGEN_STATE_IDLE);
  records();
  EXPECT_EQ(end_record(), (Ints{0, TRAFFICGEN_ERROR_ARPING, 1, 0}));
}

}  // namespace
