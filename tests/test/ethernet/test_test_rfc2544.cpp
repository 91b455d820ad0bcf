// The one-port RFC 2544 machine (type 44) in test_ctrl run by the test process (TcHere), which owns
// the queues of sv_ctrl, hal_ctrl, trace_ctrl, the timer service and pkt_gen_ctrl and reads back
// everything the machine sends; the programs are recorded (the test reports their start and end as
// their control process would, with a child of its own as the program), the interface commands
// are recorded in the root's command log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/netsys_record.h"
#include "support/wire_loop.h"
#include "test/core/tc_here.h"
#include "rfc2544_here.h"
#include "test/ethernet/source/rfc2544_subtest_common.h"
#include "test/ethernet/source/test_rfc2544.h"
#include "test/ethernet/source/test_rfc2544_framelossrate.h"
#include "test/ethernet/source/test_rfc2544_latency.h"
#include "test/ethernet/source/test_rfc2544_throughput.h"

namespace {

using testctrltest::hanging_program;
using testctrltest::recorded_programs;
using testctrltest::Sent;
using testctrltest::TcHere;
using testctrltest::TimerWatch;
using testctrltest::wait_program;
using Bytes = std::vector<uint8_t>;
using Timers = std::vector<std::pair<uint16_t, uint32_t>>;

constexpr uint8_t TYPE = 44;
constexpr uint8_t PROFILE = 5;
constexpr std::size_t RFC2544_PROFILE_AT = 364;  // of the IP profile

IP_ADDR_NUMB_TYPE ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{d, c, b, a}}; }

// A fake throughput sub-test: running after its start until the generator reports the end of a
// trial (event 100), which ends it; a stop or the generator's end ends it too.
int g_sub_runs = 0;
void fake_idle(uint32_t);
void fake_running(TEST_CTX_TYPE &ctx);
const ADT_SM_STATE_DEF_TYPE kFake[2] = {{0, "FAKE_IDLE", fake_idle},
                                        {1, "FAKE_RUNNING", nullptr, LINE_STATE_THUNK<fake_running>::run}};
RFC2544_DATA_TYPE *g_fake_data = nullptr;
void fake_idle(uint32_t) {
  ++g_sub_runs;
  adt_sm_set_state_id(&g_fake_data->ptSubSm, 1);
}
void fake_running(TEST_CTX_TYPE &ctx) {
  ++g_sub_runs;
  const LX_MSG_TYPE *m = ctx.ptMsg;
  const uint16_t ev = msg_type(m) == MSG_CE_TEST_COMMON ? get_be16(m->abBody) : 0;
  if (msg_type(m) == MSG_CC_COMMON || ev == 100 || ev == 4) adt_sm_set_state_id(&g_fake_data->ptSubSm, 0);
}
void fake_register(TEST_CTX_TYPE &, RFC2544_DATA_TYPE *d) {
  g_fake_data = d;
  adt_sm_new_with_states(&d->ptSubSm, kFake, 2, 0);
}

class Rfc2544Base : public Rfc2544Here {
 protected:
  explicit Rfc2544Base(bool own_generator_queue = true) : Rfc2544Here(own_generator_queue) {}

  void SetUp() override {
    testctrltest::record_programs();
    here.select_access(3);
    memset(&p(), 0, sizeof p());
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[RFC2544_PROFILE_AT] = PROFILE;
    ptTest->dwLineInfo = 2;
    // Layer 0, throughput, frames of 64 and 1518 bytes, the whole line as the maximum rate.
    p().bLayer = 0;
    p().a1tTestSlot[0] = {RFC2544_KIND_THROUGHPUT, 1};
    frame(0, 0, 64);
    frame(1, 1, 1518);
    p().tMaxRate.bType = TEST_RATE_SHARE;
    p().tMaxRate.wShare = 10000;
    put_be16(reinterpret_cast<uint8_t *>(&p()) + 432, 1000);  // throughput steps of 10 %
    memcpy(p().abFarEndMac, "\x0A\x0B\x0C\x0D\x0E\x0F", 6);
    g_sub_runs = 0;
  }
  void TearDown() override {
    a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
    a1fpRfc2544SubTest[RFC2544_KIND_LATENCY] = reg_rfc2544_latency_state_machine;
    a1fpRfc2544SubTest[RFC2544_KIND_FRAMELOSS] = reg_rfc2544_framelossrate_state_machine;
    // A test left running keeps its sub-test's machine: freed here, as its end would.
    for (uint8_t i = 0; i < TEST_NOF_INSTANCES; ++i) {
      if (ptTest->a1tInst[i].eTestType != TYPE || !test_select(ctx, i)) continue;
      rfc2544_sub_test_free(rfc2544_data(ctx));
    }
    end_programs();
  }

  RFC2544_PROFILE_COPY_TYPE &p() {
    return *reinterpret_cast<RFC2544_PROFILE_COPY_TYPE *>(&ptTest->tConf.a1tRfc2544Profile[PROFILE]);
  }
  void frame(int slot, uint8_t record, uint16_t size) {
    p().a1tFrameSlot[slot] = {record, 1};
    p().a1tFrame[record].wFrameSize = size;
  }
  // IPv4 at layer 2 with the far end given, resolution and address mode as given.
  void layer2(IP_ADDR_NUMB_TYPE far, bool arp, uint8_t mode) {
    p().bLayer = 2;
    p().bIpVersion = 0;
    p().tFarEndIp = far;
    p().boArp = arp ? 1 : 0;
    p().bAddressMode = mode;
  }

  // The first service's information: MAC 02:00:00:00:AA:01, 192.0.2.2/24 via 192.0.2.1 (second
  // gateway 192.0.2.99), "tgd0" and "tgd6", line byte 7; IPv6 2001:db8::2 with ipv 1.
  static Bytes line(uint8_t ipv = 0) {
    Bytes l(1985, 0);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0xAA, 0x01};
    memcpy(&l[0], mac, 6);
    l[6] = 2, l[7] = 2, l[8] = 0, l[9] = 192;
    l[10] = 0, l[11] = 255, l[12] = 255, l[13] = 255;
    l[14] = 1, l[15] = 2, l[16] = 0, l[17] = 192;
    l[401] = 99, l[402] = 2, l[403] = 0, l[404] = 192;
    l[268] = ipv;
    const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    memcpy(&l[269], v6, 16);
    strcpy(reinterpret_cast<char *>(&l[1752]), "tgd0");
    strcpy(reinterpret_cast<char *>(&l[1772]), "tgd6");
    l[1953] = 7;
    return l;
  }

  // The test up to its start trigger (service A ready, hal_ctrl's environment), then the rates.
  void start(uint8_t index, bool rates = true) {
    here.start(index, TYPE, 0, TEST_NO_SERVICE);
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line(), 0);
    here.hal(index, TEST_EV_ACTIVATED);
    if (rates) link_rates(index);
  }
  void link_rates(uint8_t index) {
    Bytes body(1 + 10, 0);
    body[0] = TEST_INFO_EV_RATES;
    uint8_t r[5] = {2, 0x00, 0x01, 0x86, 0xA0};  // 100 Mbit/s
    if (gigabit_) r[0] = 3, r[1] = 0, r[2] = 0, r[3] = 0x03, r[4] = 0xE8;
    if (link_kbit_ != 0) r[0] = 2, put_be32(r + 1, link_kbit_);
    memcpy(&body[1], r, 5);
    memcpy(&body[6], r, 5);
    if (second_link_kbit_ != 0 || zero_second_link_) body[6] = 2, put_be32(&body[7], second_link_kbit_);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON_INFO, body);
    m->tCtrl.bSvcId = 0;
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // sv_ctrl's report for an internal service, with the service information.
  void service(uint8_t index, uint8_t event, uint8_t svc, const Bytes &info = {}) {
    here.cc(IPC_SV_CTRL, index, event, svc, info, 0);
  }
  void hal_data_path(uint8_t index, uint8_t event, uint32_t handle) {
    Bytes body(TEST_CC_TEST_COMMON_BODY, 0);
    body[0] = event;
    put_be32(&body[44 - 15], handle);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TEST_COMMON, body);
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // The records of the instance, each from its id: 61 whole, 60 its three bytes, 0 its first four
  // bytes (or the first `keep` bytes of each).
  std::vector<Bytes> records(uint8_t index, std::size_t keep = 0) {
    std::vector<Bytes> out;
    std::vector<Bytes> all;
    all.swap(kept_records_);
    for (Bytes &r : here.records(index)) all.push_back(r);
    for (Bytes &r : all) {
      const std::size_t n = keep != 0 ? keep : r[0] == 60 ? 4 : r[0] == 0 ? 5 : r.size();
      if (r.size() > n) r.resize(n);
      out.push_back(r);
    }
    return out;
  }
  // The requests sv_ctrl received for the internal services: (event, service).
  std::vector<std::pair<int, int>> to_sv() {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : here.take(IPC_SV_CTRL)) {
      if (s.at(6) == 20 || s.at(6) == 21) out.emplace_back(s.event(), s.at(6));
    }
    return out;
  }
  std::vector<int> to_pgc_events() {
    std::vector<int> out;
    for (const Sent &s : here.take(IPC_PKT_GEN_CTRL)) out.push_back(s.at(15) << 8 | s.at(16));
    return out;
  }
  void expire(TimerWatch &t) { here.handle(t.expiry()); }

  // The direct road up to the forerun (state 7): pkt_gen_ctrl started and ready, the data path on.
  void to_forerun(uint8_t index, TimerWatch &t) {
    start(index);
    program(index);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_READY);
    hal_data_path(index, 2, handle_);
    ASSERT_EQ(state(index), RFC2544_STATE_FORERUN);
    records(index);
    to_hal();
    to_pgc_events();
    t.take(here);
  }

  // The program's end as its control process reports it, after the program itself ended.
  void end_program(uint8_t index, pid_t pid, int status) {
    kill(-pid, SIGKILL);
    wait_program(pid);
    here.program_ended(index, status);
  }
  // MSG_MC_SYSTEM_ERROR bodies trace_ctrl received since the last look (records are taken apart).
  std::vector<Bytes> system_errors() {
    std::vector<Bytes> out;
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_SYSTEM_ERROR)) out.push_back(s.body());
      if (s.is(MSG_MC_TEST)) kept_records_.push_back(s.body());
    }
    return out;
  }

  std::vector<Bytes> kept_records_;
  bool gigabit_ = false;  // the link rates 1 Gbit/s instead of 100 Mbit/s
  uint32_t link_kbit_ = 0;  // or this rate
  uint32_t second_link_kbit_ = 0;  // the second link's rate when it differs
  bool zero_second_link_ = false;  // the second link's rate is 0
  uint32_t handle_ = 0x1234;       // hal_ctrl's data path handle
};

class Rfc2544Machine : public Rfc2544Base {};

// ---- the throughput sub-test against a device of a given capacity ----

class Rfc2544Throughput : public Rfc2544Base {
 protected:
  void SetUp() override {
    Rfc2544Base::SetUp();
    gigabit_ = true;
    memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
    frame(0, 0, 1518);
    uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
    t[0] = 1;                                   // trials of 1 s
    t[4] = 1;                                   // the step as a rate: 10 Mbit/s
    t[5] = 3, t[9] = 10;
    expected(600);
  }
  // The common expected rate in Mbit/s.
  void expected(uint32_t mbit) {
    uint8_t *e = reinterpret_cast<uint8_t *>(&p()) + 385;
    e[0] = 0;
    e[1] = 3;
    put_be32(e + 2, mbit);
  }
  void send_report(uint8_t index, uint16_t event, const PKT_GEN_REPORT_TYPE &r) {
    uint8_t out[PKT_GEN_REPORT_SIZE];
    pkt_gen_report_encode(r, out);
    here.ce(index, event, Bytes(out, out + sizeof out));
  }
  // Plays pkt_gen_ctrl for every trial the sub-test configures, one report a simulated second,
  // against a device that passes up to `capacity` bit/s; the trial rates in order.
  std::vector<uint64_t> play_trials(uint8_t index, uint64_t capacity) {
    std::vector<uint64_t> rates;
    for (int n = 0; n < 60; ++n) {
      const Sent *cfg = nullptr;
      const std::vector<Sent> got = here.take(IPC_PKT_GEN_CTRL);
      for (const Sent &s : got) {
        if ((s.at(15) << 8 | s.at(16)) == EVENT_CE_TEST_PKT_GEN_CONFIG) cfg = &s;
        if ((s.at(15) << 8 | s.at(16)) == EVENT_CE_TEST_PKT_GEN_STOP) ++stops_;
      }
      if (cfg == nullptr) break;
      uint8_t block[PKT_GEN_BLOCK_SIZE];
      memcpy(block, cfg->bytes.data() + 17, sizeof block);
      const PKT_GEN_RUN_TYPE run = pkt_gen_run_decode(block);
      const uint64_t R = convert_prefix_style_bitrate_to_qword(run.tRate);
      rates.push_back(R);
      const uint64_t seconds = pkt_gen_run_duration_seconds(run);
      durations_.push_back(seconds);
      frame_sizes_.push_back(run.wFrameSize);
      const uint64_t bits = (uint64_t{run.wFrameSize} + 20) * 8;
      const uint64_t fps = R / bits, rx_fps = R <= capacity ? fps : capacity / bits;
      PKT_GEN_REPORT_TYPE r;
      convert_qword_to_prefix_style_bitrate(R, &r.atRate[PKT_GEN_RATE_TX_LINE]);
      convert_qword_to_prefix_style_bitrate(fps * run.wFrameSize * 8, &r.atRate[PKT_GEN_RATE_TX_FRAME]);
      convert_qword_to_prefix_style_bitrate(R <= capacity ? R : capacity, &r.atRate[PKT_GEN_RATE_RX_LINE]);
      convert_qword_to_prefix_style_bitrate(rx_fps * run.wFrameSize * 8, &r.atRate[PKT_GEN_RATE_RX_FRAME]);
      const std::size_t trial = rates.size() - 1;
      r.dwLatency = trial < latencies_.size() ? latencies_[trial] : 2000000;
      r.dwErrors = errors_;
      for (uint64_t sec = 1; sec <= seconds; ++sec) {
        clock_us_ += 1000000;
        r.qwTimeStamp = clock_us_;
        r.dwTxFrames = static_cast<uint32_t>(fps * sec);
        r.dwRxFrames = trial == stalled_trial_ ? 0 : static_cast<uint32_t>(rx_fps * sec);
        if (trial < lossy_.size()) r.dwRxFrames = r.dwTxFrames - (lossy_[trial] ? 1 : 0);
        PKT_GEN_REPORT_TYPE sent = r;
        if (sec == 1 && ramp_up_) convert_qword_to_prefix_style_bitrate(R / 2, &sent.atRate[PKT_GEN_RATE_TX_LINE]);
        send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, sent);
      }
      send_report(index, EVENT_CE_TEST_PKT_GEN_RESULT, r);
      send_report(index, EVENT_CE_TEST_PKT_GEN_COUNTERS, r);
      here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);
    }
    return rates;
  }
  // The forerun passed: the sub-test starts (and runs, unless `ended`: it is over at once).
  void to_sub_test(uint8_t index, bool ended = false) {
    TimerWatch t;
    to_forerun(index, t);
    report(index, EVENT_CE_TEST_PKT_GEN_RESULT, 50);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);
    ASSERT_EQ(state(index), ended ? RFC2544_STATE_END_AWAITING_RFC : RFC2544_STATE_ACTIVATED_RFC);
    if (!ended) records(index);
  }
  // A trial of 2 s whose 1000 frames come back but for 2, within an allowance of 5 frames.
  void trial_within_the_allowance(uint8_t index) {
    PKT_GEN_REPORT_TYPE r;
    r.qwTimeStamp = 1000000;
    r.dwTxFrames = 1000;
    r.dwRxFrames = 998;
    r.dwAllowance = 5;
    send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, r);
    r.qwTimeStamp = 2000000;
    send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, r);
    send_report(index, EVENT_CE_TEST_PKT_GEN_RESULT, r);
    send_report(index, EVENT_CE_TEST_PKT_GEN_COUNTERS, r);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);
  }
  // A stop while the sub-test runs, then the generator's end and the data path off: the test over.
  void stop_test(uint8_t index) {
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    ASSERT_EQ(state(index), RFC2544_STATE_IDLE);
  }
  // The throughput records (ids 62..65) the instance sent, whole.
  std::vector<Bytes> tp_records(uint8_t index) {
    std::vector<Bytes> out;
    for (const Bytes &r : records(index, 100)) {
      if (r[0] >= 62 && r[0] <= 65) out.push_back(r);
    }
    return out;
  }
  static uint64_t rate_at(const Bytes &rec, std::size_t msg_at) {
    PREFIX_STYLE_TYPE p{};
    p.bPrefix = rec[msg_at - 15];
    p.dwMantissa = get_le32(&rec[msg_at - 14]);
    return convert_prefix_style_bitrate_to_qword(p);
  }
  uint64_t clock_us_ = 5000000;
  std::vector<uint64_t> durations_;
  std::vector<uint16_t> frame_sizes_;     // of each trial
  std::vector<uint32_t> latencies_;       // the report's latency of each trial
  std::size_t stalled_trial_ = 1000;      // this trial's last report brings no new frame
  std::vector<bool> lossy_;               // whether each trial loses a frame (else: by the capacity)
  uint32_t errors_ = 0;
  bool ramp_up_ = false;                  // each trial's first report measured half its rate
  int stops_ = 0;                         // trials the sub-test stopped early (event 99)
};

// The latency sub-test: a latency slot alone, the whole 1 Gbit/s line, three 2-s trials a frame size.
class Rfc2544Latency : public Rfc2544Throughput {
 protected:
  void SetUp() override {
    Rfc2544Throughput::SetUp();
    p().a1tTestSlot[0] = {RFC2544_KIND_LATENCY, 1};
    uint8_t *b = reinterpret_cast<uint8_t *>(&p());
    b[392] = 0;                 // a share of the line
    put_be16(b + 398, 10000);
    b[438] = 2;                 // trials of 2 s: a report to start them, one to measure
    b[442] = 3;                 // three a frame size
    expected_latency(25);
  }
  void expected_latency(uint32_t v) { put_be32(reinterpret_cast<uint8_t *>(&p()) + 401, v); }
  // Two status reports of instance 0's running trial, `after_us` apart (100, then 200 frames each
  // way); `drop` reads the records of the first away.
  template <class Drop>
  void two_status_reports(uint64_t after_us, Drop drop) {
    PKT_GEN_REPORT_TYPE r;
    r.qwTimeStamp = 1000000;
    r.dwTxFrames = r.dwRxFrames = 100;
    send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, r);
    drop();
    r.qwTimeStamp += after_us;
    r.dwTxFrames = r.dwRxFrames = 200;
    send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, r);
  }
  // Records 66..69 the instance sent, whole.
  std::vector<Bytes> l_records(uint8_t index) {
    std::vector<Bytes> out;
    for (const Bytes &r : records(index, 100)) {
      if (r[0] >= 66 && r[0] <= 69) out.push_back(r);
    }
    return out;
  }
  static std::vector<Bytes> only(const std::vector<Bytes> &recs, uint8_t id) {
    std::vector<Bytes> out;
    for (const Bytes &r : recs) {
      if (r[0] == id) out.push_back(r);
    }
    return out;
  }
};

// Layer 0 on a line with a non-zero line information value: no internal service. Record 61 from
// the first link rate, the generator's command line, the data path on the CPU-side interface, the
// interface moved aside, record 76, the forerun block; frames come back: record 60 (1,1,1), no
// sub-test of this build runs, the generator is told to exit, and after its end the interface is
// restored, the data path switched off with hal_ctrl's handle and the end record sent.
TEST_F(Rfc2544Machine, DirectRoadWithFrames) {
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = nullptr;
  TimerWatch t;
  start(3, false);
  EXPECT_EQ(state(3), RFC2544_STATE_LINK_SPEED_AWAITING);
  EXPECT_TRUE(t.take(here).empty()) << "no timer while the link rates are awaited";
  EXPECT_TRUE(records(3).empty());
  link_rates(3);
  EXPECT_EQ(records(3), (std::vector<Bytes>{{61, 0, 2, 0xA0, 0x86, 0x01, 0x00}, {60, 0, 0, 0}}));
  EXPECT_EQ(recorded_programs(), (std::vector<std::string>{"pkt_gen_ctrl 3"}));
  EXPECT_EQ(t.take(here), (Timers{{2, 15}}));
  EXPECT_EQ(state(3), RFC2544_STATE_STARTING_RFC);
  EXPECT_TRUE(to_sv().empty()) << "no internal service";

  // Ready before the start report: the data path waits for both.
  here.ce(3, EVENT_CE_TEST_PKT_GEN_READY);
  EXPECT_TRUE(to_hal().empty());
  program(3);
  const std::vector<Sent> on = to_hal();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].event(), 1);
  Bytes want_on(38, 0);
  want_on[3] = 1;
  memcpy(&want_on[4], "tgd0", 4);
  want_on[27] = 7;
  EXPECT_EQ(Bytes(on[0].bytes.begin() + 16, on[0].bytes.begin() + 54), want_on);
  EXPECT_EQ(state(3), RFC2544_STATE_DATAPATH_ENABLE);

  EXPECT_EQ(t.take(here).back(), (std::pair<uint16_t, uint32_t>{1, 10}));
  hal_data_path(3, 2, 0x00C0FFEE);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig tgd0 down",
                                                  "ifconfig tgd0 hw ether 02:00:00:03:AA:01 0.0.0.0 up"}));
  const std::vector<Bytes> recs = records(3, 200);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 76);
  EXPECT_EQ(recs[0].size(), 100u);
  EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 8), (Bytes{76, 0, 0x02, 0, 0, 0, 0xAA, 0x01}));
  EXPECT_EQ(Bytes(recs[1].begin(), recs[1].begin() + 4), (Bytes{60, 0, 0, 0}));
  const std::vector<Sent> cfg = here.take(IPC_PKT_GEN_CTRL);
  ASSERT_EQ(cfg.size(), 1u);
  const Sent &c = cfg[0];
  EXPECT_EQ(c.type(), MSG_CE_TEST_COMMON);
  EXPECT_EQ(c.bytes.size(), 15u + 182u);
  EXPECT_EQ((Bytes{c.at(4), c.at(5), c.at(15), c.at(16)}), (Bytes{3, 3, 0, 95}));
  const uint8_t *b = c.bytes.data() + 17;
  EXPECT_EQ(Bytes(b + 78, b + 84), (Bytes{0x03, 0x00, 0, 0, 0, 50}));
  EXPECT_EQ(Bytes(b + 88, b + 97), (Bytes{2, 0, 0, 0, 100, 0x00, 0xC0, 0xFF, 0xEE}));
  EXPECT_EQ(Bytes(b + 167, b + 180), (Bytes{0x00, 0xC0, 0xFF, 0xEE, 1, 2, 0, 3, 1, 5, 0, 0, 0}));
  EXPECT_EQ(Bytes(b + 7, b + 13), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
  EXPECT_EQ(t.take(here), (Timers{{1, 10}}));
  EXPECT_EQ(state(3), RFC2544_STATE_FORERUN);

  report(3, EVENT_CE_TEST_PKT_GEN_STATUS, 0);
  report(3, EVENT_CE_TEST_PKT_GEN_RESULT, 50);
  here.ce(3, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(records(3), (std::vector<Bytes>{{60, 1, 1, 1}}));
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{101}));
  EXPECT_EQ(t.take(here).back(), (std::pair<uint16_t, uint32_t>{5, 9}));
  EXPECT_EQ(state(3), RFC2544_STATE_END_AWAITING_RFC);
  EXPECT_NE(here.log().find("the throughput sub-test is not available, skipped"), std::string::npos);

  here.program_ended(3, 0);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig tgd0 down",
                                                  "ifconfig tgd0 hw ether 02:00:00:00:AA:01 192.0.2.2 up"}));
  const std::vector<Sent> off = to_hal();
  ASSERT_EQ(off.size(), 1u);
  Bytes want_off(38, 0);
  memcpy(&want_off[4], "tgd0", 4);
  want_off[27] = 7;
  want_off[28] = 0x00, want_off[29] = 0xC0, want_off[30] = 0xFF, want_off[31] = 0xEE;
  EXPECT_EQ(Bytes(off[0].bytes.begin() + 16, off[0].bytes.begin() + 54), want_off);
  EXPECT_EQ(state(3), RFC2544_STATE_DATAPATH_DISABLE);
  hal_data_path(3, 2, 0);
  EXPECT_EQ(records(3), (std::vector<Bytes>{{0, 1, 0, 1, 0}}));
  EXPECT_EQ(state(3), RFC2544_STATE_IDLE);
  EXPECT_EQ(here.state(3), TEST_STATE_HAL_TEST_ENV_STOPPING) << "the framework takes the test down";
}

// The sub-tests: a throughput sub-test registered runs from the forerun's end, is fed every
// generator message under the 10-s watchdog and ends on its trial's end; then the exit command.
TEST_F(Rfc2544Machine, SubTestRunsUnderTheWatchdog) {
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = fake_register;
  p().a1tTestSlot[1] = {RFC2544_KIND_THROUGHPUT, 1};  // enabled twice: runs once
  TimerWatch t;
  to_forerun(2, t);
  report(2, EVENT_CE_TEST_PKT_GEN_RESULT, 50);
  here.ce(2, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(state(2), RFC2544_STATE_ACTIVATED_RFC);
  EXPECT_EQ(g_sub_runs, 1);
  EXPECT_EQ(t.take(here).back(), (std::pair<uint16_t, uint32_t>{1, 10}));
  report(2, EVENT_CE_TEST_PKT_GEN_STATUS, 10);
  EXPECT_EQ(t.take(here).back(), (std::pair<uint16_t, uint32_t>{1, 10})) << "restarted around each message";
  EXPECT_TRUE(to_pgc_events().empty());
  here.ce(2, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(g_sub_runs, 3);
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{101}));
  EXPECT_EQ(state(2), RFC2544_STATE_END_AWAITING_RFC);
}

// The generator's forerun sees no frame: record 60 (2,0,1), the exit command, the data path off,
// the interface back, the end record {1, 0}.
TEST_F(Rfc2544Machine, ForerunWithoutFramesEndsPassedWithoutMeasuring) {
  TimerWatch t;
  to_forerun(1, t);
  report(1, EVENT_CE_TEST_PKT_GEN_RESULT, 0);
  here.ce(1, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(records(1), (std::vector<Bytes>{{60, 2, 0, 1}}));
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{101}));
  EXPECT_NE(here.log().find("No Frames received!!!"), std::string::npos);
  here.program_ended(1, 0);
  EXPECT_EQ(to_hal().size(), 1u);
  hal_data_path(1, 2, 0);
  EXPECT_EQ(records(1), (std::vector<Bytes>{{0, 1, 0, 1, 0}}));
  EXPECT_EQ(state(1), RFC2544_STATE_IDLE);
}

// Refusals: record 61, then the end record; no program, no service.
TEST_F(Rfc2544Machine, RefusedProfiles) {
  struct Row {
    const char *name;
    void (*setup)(RFC2544_PROFILE_COPY_TYPE &);
    uint32_t line_info;
    Bytes end;  // result, error, boNormalExited, bExitStatus
    const char *log;
    const char *not_logged = nullptr;
  } rows[] = {
      {"no slot", [](RFC2544_PROFILE_COPY_TYPE &q) { q.a1tTestSlot[0].boEnabled = 0; }, 2, {0, 61, 0, 0},
       "No test mode specified"},
      {"kind 3 alone", [](RFC2544_PROFILE_COPY_TYPE &q) { q.a1tTestSlot[0].bKind = 3; }, 2, {0, 61, 0, 0},
       "Test mode<3> is actually not supported by rfc2544-test."},
      {"latency from throughput alone",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.a1tTestSlot[0].bKind = RFC2544_KIND_LATENCY;
         q.bLatencyRateSource = 2;
       },
       2, {0, 69, 0, 1}, nullptr},
      {"IPv6 64 B without the limit",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.bLayer = 2;
         q.bIpVersion = 1;
       },
       2, {0, 69, 1, 10}, nullptr},
      {"IPv6 64 B under the limit",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.bLayer = 2;
         q.bIpVersion = 1;
       },
       1, {0, 69, 1, 7}, nullptr},
      {"1597 B under the limit", [](RFC2544_PROFILE_COPY_TYPE &q) { q.a1tFrame[1].wFrameSize = 1597; }, 1,
       {0, 69, 1, 4}, nullptr},
      {"2000 B before a last slot of frame size 0 under the limit",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.a1tFrame[1].wFrameSize = 2000;
         q.a1tFrameSlot[2] = {2, 1};
         q.a1tFrame[2].wFrameSize = 0;
       },
       1, {0, 69, 1, 4}, nullptr},
      {"no frame size", [](RFC2544_PROFILE_COPY_TYPE &q) { memset(q.a1tFrameSlot, 0, sizeof q.a1tFrameSlot); }, 2,
       {0, 61, 0, 0}, "no frame size enabled"},
      {"step share 0", [](RFC2544_PROFILE_COPY_TYPE &q) { put_be16(q.abTpTrial + 10, 0); }, 2, {0, 69, 0, 11},
       "rate step 0"},
      {"step rate 0",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.abTpTrial[4] = 1;
         memset(q.abTpTrial + 5, 0, 5);
       },
       2, {0, 69, 0, 11}, "rate step 0"},
      {"first frame size without a maximum rate",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.bTpRateByte = 1;
         q.a1tFrame[1].tTpRate.bPrefix = 2;
         q.a1tFrame[1].tTpRate.dwMantissa = 100000;
       },
       2, {0, 69, 0, 11}, "rate step 0"},
      {"unknown maximum-rate source", [](RFC2544_PROFILE_COPY_TYPE &q) { q.bTpRateByte = 7; }, 2, {0, 69, 0, 11},
       "maximum-rate source 7 unknown", "rate step 0"},
      {"maximum rate of an unknown value type", [](RFC2544_PROFILE_COPY_TYPE &q) { q.tMaxRate.bType = 5; }, 2,
       {0, 69, 0, 11}, "maximum rate of unknown value type 5", "rate step 0"},
  };
  uint8_t index = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    r.setup(p());
    ptTest->dwLineInfo = r.line_info;
    recorded_programs().clear();
    const std::size_t log_from = here.log().size();
    start(index);
    const std::vector<Bytes> recs = records(index);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][0], 61);
    EXPECT_EQ(recs[1], (Bytes{0, r.end[0], r.end[1], r.end[2], r.end[3]}));
    EXPECT_EQ(state(index), RFC2544_STATE_IDLE);
    EXPECT_TRUE(recorded_programs().empty());
    EXPECT_TRUE(to_sv().empty());
    const std::string log = here.log().substr(log_from);
    if (r.log != nullptr) EXPECT_NE(log.find(r.log), std::string::npos) << log;
    if (r.not_logged != nullptr) EXPECT_EQ(log.find(r.not_logged), std::string::npos) << log;
    // The framework takes the test down and the menu releases the instance for the next row.
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    index = static_cast<uint8_t>((index + 1) % 4);
  }
}

// Layer 2 in address mode 1 without ARP: service 20 is started (22 s), its addresses taken (the
// second gateway), then it is stopped and service 21 started, whose second interface name the
// generator's data path then uses.
TEST_F(Rfc2544Machine, AddressModeOneMovesToServiceTwentyOne) {
  layer2(ip(198, 51, 100, 2), false, 1);
  TimerWatch t;
  start(4);
  EXPECT_EQ(records(4), (std::vector<Bytes>{{61, 0, 2, 0xA0, 0x86, 0x01, 0x00}, {60, 3, 0, 0}}));
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{7, 20}}));
  EXPECT_EQ(t.take(here), (Timers{{2, 22}}));
  EXPECT_EQ(state(4), RFC2544_STATE_STARTING_SERVICE_INTERN);
  service(4, TEST_EV_ACTIVATED, 20, line());
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{9, 20}}));
  EXPECT_EQ(t.take(here), (Timers{{5, 5}}));
  service(4, TEST_EV_DEACTIVATED, 20);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{7, 21}}));
  EXPECT_EQ(t.take(here), (Timers{{2, 15}}));
  EXPECT_TRUE(recorded_programs().empty());
  service(4, TEST_EV_ACTIVATED, 21, line());
  EXPECT_EQ(recorded_programs(), (std::vector<std::string>{"pkt_gen_ctrl 4"}));
  EXPECT_EQ(state(4), RFC2544_STATE_STARTING_RFC);
  program(4);
  here.ce(4, EVENT_CE_TEST_PKT_GEN_READY);
  const std::vector<Sent> on = to_hal();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&on[0].bytes[20])), "tgd6");
  hal_data_path(4, 2, 9);
  const std::vector<Bytes> recs = records(4, 200);
  ASSERT_FALSE(recs.empty());
  // Own address, mask and the service's second gateway (valid flag 2 in address mode 1).
  EXPECT_EQ(Bytes(recs[0].begin() + 17, recs[0].begin() + 23), (Bytes{0, 1, 2, 2, 0, 192}));
  EXPECT_EQ(Bytes(recs[0].begin() + 40, recs[0].begin() + 51), (Bytes{1, 0, 255, 255, 255, 2, 99, 2, 0, 192, 1}));
}

// Far end outside the own subnet: arping asks for the gateway; its MAC report, then its end, start
// the generator; the resolved MAC is the far end's in the generator's block.
TEST_F(Rfc2544Machine, ArpingAsksTheGatewayOffSubnet) {
  layer2(ip(198, 51, 100, 2), true, 0);
  TimerWatch t;
  start(5);
  EXPECT_EQ(t.take(here), (Timers{{2, 15}}));
  service(5, TEST_EV_ACTIVATED, 20, line());
  EXPECT_EQ(recorded_programs(),
            (std::vector<std::string>{"arping -q -c 3 -I tgd0 -s 192.0.2.2 -Y 5 -Z 0 192.0.2.1"}));
  EXPECT_EQ(state(5), RFC2544_STATE_STARTING_ARPING);
  program(5);
  here.ce(5, 110, {0x0E});  // short: dropped
  EXPECT_EQ(state(5), RFC2544_STATE_STARTING_ARPING);
  t.take(here);
  here.ce(5, 110, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(state(5), RFC2544_STATE_STARTING_ARPING) << "waits for arping's end";
  EXPECT_EQ(t.take(here), (Timers{{2, 15}})) << "guarded while it waits";
  recorded_programs().clear();
  here.program_ended(5, 0);
  EXPECT_EQ(recorded_programs(), (std::vector<std::string>{"pkt_gen_ctrl 5"}));
  EXPECT_EQ(state(5), RFC2544_STATE_STARTING_RFC);
  EXPECT_EQ(Bytes(rfc2544_data(ctx)->tProfile.abFarEndMac, rfc2544_data(ctx)->tProfile.abFarEndMac + 6),
            (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

// IPv6 with NDP: ndisc6 on the second interface name, then service 20 stopped and 21 started.
TEST_F(Rfc2544Machine, Ndisc6ThenServiceTwentyOne) {
  p().bLayer = 2;
  p().bIpVersion = 1;
  p().boNdp = 1;
  frame(0, 0, 128);
  const uint8_t far[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  memcpy(p().tFarEndIpv6.abAddr, far, 16);
  TimerWatch t;
  start(7);
  EXPECT_EQ(t.take(here), (Timers{{2, 40}}));
  service(7, TEST_EV_ACTIVATED, 20, line(1));
  EXPECT_EQ(recorded_programs(),
            (std::vector<std::string>{"ndisc6 -1 -q -i -r 3 -t 7 -Z 0 2001:0db8:0000:0000:0000:0000:0000:0009 tgd6"}));
  program(7);
  here.ce(7, 130, {0x00, 0x11, 0x22, 0x33, 0x44, 0x66});
  here.program_ended(7, 0);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{7, 20}, {9, 20}}));
  service(7, TEST_EV_DEACTIVATED, 20);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{7, 21}}));
  recorded_programs().clear();
  service(7, TEST_EV_ACTIVATED, 21, line(1));
  EXPECT_EQ(recorded_programs(), (std::vector<std::string>{"pkt_gen_ctrl 7"}));
}

// A second one-port test while one runs is refused and leaves the first's records alone.
TEST_F(Rfc2544Machine, SecondTestRefused) {
  start(0);
  EXPECT_EQ(state(0), RFC2544_STATE_STARTING_RFC);
  records(0);
  start(1);
  EXPECT_EQ(records(1), (std::vector<Bytes>{{0, 0, 0, 0, 0}}));
  EXPECT_EQ(state(1), RFC2544_STATE_IDLE);
  EXPECT_EQ(state(0), RFC2544_STATE_STARTING_RFC);
  EXPECT_NE(here.log().find("this one is refused"), std::string::npos);
}

// Bad input: hal_ctrl's event 5, a start report of a pid that is not the test's program, a short
// generator report, a report for another index: logged, nothing changes.
TEST_F(Rfc2544Machine, BadInputIsLoggedAndChangesNothing) {
  TimerWatch t;
  start(8);
  here.program_started(8, 1);  // not the control process's child
  here.ce(8, EVENT_CE_TEST_PKT_GEN_READY);
  EXPECT_TRUE(to_hal().empty()) << "the data path waits for the real start report";
  program(8);
  hal_data_path(8, 5, 0);
  EXPECT_EQ(state(8), RFC2544_STATE_DATAPATH_ENABLE);
  EXPECT_NE(here.log().find("unhandled CC_TEST_EVENT"), std::string::npos);
  hal_data_path(8, 2, 1);
  here.ce(8, EVENT_CE_TEST_PKT_GEN_RESULT, {0, 0, 0, 1});
  EXPECT_EQ(state(8), RFC2544_STATE_FORERUN);
  EXPECT_NE(here.log().find("generator report of 6 body bytes, dropped"), std::string::npos);
  // The forerun's result for another index: not this test's, logged; the forerun goes on.
  const std::size_t seen = here.log().size();
  records(8);
  to_pgc_events();
  report(9, EVENT_CE_TEST_PKT_GEN_RESULT, 50);
  here.ce(9, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(state(8), RFC2544_STATE_FORERUN);
  EXPECT_TRUE(records(8).empty());
  EXPECT_TRUE(to_pgc_events().empty());
  const std::string delta = here.log().substr(seen);
  EXPECT_EQ(std::count(delta.begin(), delta.end(), '\n'), 2) << delta;
  EXPECT_NE(delta.find("unhandled MSG_CE_TEST_COMMON event: 97"), std::string::npos) << delta;
}

// An expiry of a timer that was replaced since is stale where the machine counts only its own:
// starting the generator, the forerun, and the kill; state 2 takes any expiry.
TEST_F(Rfc2544Machine, StaleExpiriesAreIgnoredWhereOnlyTheOwnCounts) {
  TimerWatch t;
  start(2);
  t.take(here);
  LX_MSG_TYPE *first = t.expiry();  // (2, 15) of the generator's start
  program(2);                        // restarts it: ready has not come
  here.handle(first);
  EXPECT_EQ(state(2), RFC2544_STATE_STARTING_RFC);
  EXPECT_NE(here.log().find("stale expiry, ignored"), std::string::npos);
  here.ce(2, EVENT_CE_TEST_PKT_GEN_READY);
  hal_data_path(2, 2, 1);
  t.take(here);
  LX_MSG_TYPE *forerun = t.expiry();
  report(2, EVENT_CE_TEST_PKT_GEN_RESULT, 50);  // restarts the watchdog
  here.handle(forerun);
  EXPECT_EQ(state(2), RFC2544_STATE_FORERUN);
  t.take(here);
  expire(t);
  EXPECT_EQ(state(2), RFC2544_STATE_KILL_RFC);
  EXPECT_EQ(end_record(2), (Bytes{0, 62, 0, 0}));
}

// The binary search from the 1 Gbit/s line in steps of 10 Mbit/s against 612 Mbit/s: the trial
// rates of the generator's blocks, seven trial records and one frame-size record, the slot's result,
// the verdict against 600 Mbit/s (passed) and 650 Mbit/s (failed); then the generator's exit.
TEST_F(Rfc2544Throughput, BinarySearchAgainstACapacity) {
  for (const uint32_t exp : {600u, 650u}) {
    SCOPED_TRACE(exp);
    const uint8_t index = exp == 600 ? 0 : 1;
    expected(exp);
    to_sub_test(index);
    const std::vector<uint64_t> rates = play_trials(index, 612000000);
    // The block carries the rate in prefix style: thousandths of the unit (617.1875 Mbit/s as 617.187).
    EXPECT_EQ(rates, (std::vector<uint64_t>{1000000000, 500000000, 750000000, 625000000, 562500000, 593750000,
                                            609375000, 617187000}));
    const std::vector<Bytes> recs = tp_records(index);
    std::vector<int> ids;
    for (const Bytes &r : recs) {
      if (r[0] != 62) ids.push_back(r[0]);
    }
    EXPECT_EQ(ids, (std::vector<int>{63, 63, 63, 63, 63, 63, 63, 64, 65}));
    const Bytes &last = recs[recs.size() - 2];
    ASSERT_EQ(last[0], 64);
    ASSERT_EQ(last.size(), 63u);
    EXPECT_EQ(rate_at(last, 28), 609375000u) << "the last passed trial";
    EXPECT_EQ(rate_at(last, 51), uint64_t{exp} * 1000000);
    EXPECT_EQ(get_le16(&last[64 - 15]), 1518);
    EXPECT_EQ(last[76 - 15], exp == 600 ? 2 : 1) << "status";
    EXPECT_EQ(last[77 - 15], 0) << "the last trial failed";
    EXPECT_EQ(get_le32(&last[24 - 15]), rfc2544_tp_max_fps_milli(1000000000, 1518));
    EXPECT_EQ(recs.back()[20 - 15], exp == 600 ? 2 : 1) << "record 65";
    const RFC2544_FRAME_RESULT_TYPE &slot = rfc2544_result(rfc2544_data(ctx)->a1tSlot[0]);
    EXPECT_EQ(slot.qwRate.get(), 609375000u);
    EXPECT_EQ(slot.boDone, 1);
    EXPECT_EQ(to_pgc_events(), (std::vector<int>{}));
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC) << "the exit command went out";
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    EXPECT_EQ(end_record(index), (Bytes{1, 0, 1, 0}));
  }
}

// Trials of one second have a single report before their end: it starts the trial and is its
// measurement. Search mode 1 finds 612 and 995 Mbit/s within a step below, never above; record 64
// carries the last passed trial's average frame rate and average rates in both search modes.
TEST_F(Rfc2544Throughput, OneSecondTrialsMeasureTheirRate) {
  struct Row {
    uint8_t search_mode;
    uint64_t capacity;
  } rows[] = {{1, 612000000}, {1, 995000000}, {0, 612000000}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << int(row.search_mode) << ", " << row.capacity);
    SetUp();
    reinterpret_cast<uint8_t *>(&p())[422 + 12] = row.search_mode;
    to_sub_test(index);
    play_trials(index, row.capacity);
    Bytes last;
    for (const Bytes &r : tp_records(index)) {
      if (r[0] == 64) last = r;
    }
    ASSERT_EQ(last.size(), 63u);
    const uint64_t result = rate_at(last, 28);
    EXPECT_LE(result, row.capacity);
    EXPECT_GE(result + 10000000, row.capacity);
    EXPECT_EQ(rate_at(last, 33), result) << "the passed trial sent at its rate";
    const uint64_t bits = (1518 + 20) * 8;
    const uint64_t fps = get_le32(&last[20 - 15]);
    EXPECT_EQ(fps, (result + bits / 2) / bits) << "its frames a second";
    // The receive-side rate in bit/s like its neighbours, its share against the link rate.
    PREFIX_STYLE_TYPE rx_rate{};
    convert_qword_to_prefix_style_bitrate(fps * bits, &rx_rate);
    EXPECT_EQ(rate_at(last, 38), convert_prefix_style_bitrate_to_qword(rx_rate));
    EXPECT_EQ(get_le16(&last[74 - 15]), get_le16(&last[72 - 15])) << "the share of the same rate";
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC);
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    ++index;
  }
}

// A trial longer than a second measures by its running reports: the report that starts it gives
// only its start time. Each trial of 3 s gives the menu four records 62 (two running reports, the
// result, the final counters), one of 5 s six; record 64's averages are the running reports' rate,
// not pulled down by a first report sampled while the generator ramps up; and the five lagging
// reports of a 5-s trial above the device's capacity, the first among them, do not give it up early.
TEST_F(Rfc2544Throughput, LongerTrialsMeasureByTheirRunningReports) {
  struct Row {
    uint8_t seconds;
    uint64_t capacity;
    std::size_t records_62_a_trial;
  } rows[] = {{3, 2000000000, 4}, {5, 612000000, 6}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "trials of " << int(row.seconds) << " s");
    SetUp();
    reinterpret_cast<uint8_t *>(&p())[422] = row.seconds;
    ramp_up_ = true;
    stops_ = 0;
    to_sub_test(index);
    const std::vector<uint64_t> rates = play_trials(index, row.capacity);
    ASSERT_FALSE(rates.empty());
    std::size_t progress = 0;
    Bytes last;
    for (const Bytes &r : tp_records(index)) {
      if (r[0] == 62) ++progress;
      if (r[0] == 64) last = r;
    }
    EXPECT_EQ(progress, row.records_62_a_trial * rates.size());
    ASSERT_EQ(last.size(), 63u);
    const uint64_t result = rate_at(last, 28);
    EXPECT_LE(result, row.capacity);
    EXPECT_EQ(rate_at(last, 33), result) << "the average of the running reports, at the trial's rate";
    EXPECT_EQ(stops_, 0) << "no trial given up for lag";
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC);
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    ++index;
  }
}

// hal_ctrl's data-path handle selects the link rate of the search: 0 the first link's 1 Gbit/s,
// any other the second link's 100 Mbit/s.
TEST_F(Rfc2544Throughput, SearchesTheLinkRateTheHandleSelects) {
  struct Row {
    uint32_t handle;
    std::vector<uint64_t> first_rates;
    int status;  // of record 64
  } rows[] = {{0, {1000000000, 500000000}, -1}, {1, {100000000}, 2}, {0x10000, {100000000}, 2}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.handle);
    SetUp();
    second_link_kbit_ = 100000;
    handle_ = row.handle;
    expected(60);
    to_sub_test(index);
    const std::vector<uint64_t> rates = play_trials(index, 612000000);
    ASSERT_GE(rates.size(), row.first_rates.size());
    EXPECT_EQ(std::vector<uint64_t>(rates.begin(), rates.begin() + row.first_rates.size()), row.first_rates);
    int status = -1;
    for (const Bytes &r : tp_records(index)) {
      if (r[0] == 64) status = r[76 - 15];
    }
    if (row.status >= 0) EXPECT_EQ(status, row.status);
    stop_test(index);
    ++index;
  }
}

// A rate step of 0.01 % is 0 on a link of 4 kbit/s and 10 kbit/s on one of 100 Mbit/s: the search
// runs on the link rate hal_ctrl's data-path handle selects, so whether its step is 0 is known with
// the handle. With the step 0 on that link rate (or that link's rate 0) the test is refused there
// with the end record the start gives such a profile ({0, 69, 0, 11}, also after the generator's
// normal end): the generator told to end, the data path switched off, no forerun; with the step on
// the other link rate only it runs, its first trial at the whole line.
TEST_F(Rfc2544Throughput, ZeroStepOnTheLinkRateTheHandleSelects) {
  struct Row {
    const char *name;
    uint32_t first_kbit, second_kbit, handle;
    bool refused;
    int generator_status = 0;  // the told generator's wait status
  } rows[] = {{"step 0 on the second link, handle 0", 100000, 4, 0, false},
              {"step 0 on the second link, handle 1", 100000, 4, 1, true},
              {"step 0 on the first link, handle 0, the generator exits with 3", 4, 100000, 0, true, 3 << 8},
              {"step 0 on the first link, handle 0x10000", 4, 100000, 0x10000, false},
              {"second link of rate 0, handle 1, the generator killed", 100000, 0, 1, true, SIGKILL}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
    t[4] = 0;                // the step as a share
    put_be16(t + 10, 1);     // of 0.01 %
    link_kbit_ = row.first_kbit;
    second_link_kbit_ = row.second_kbit;
    zero_second_link_ = row.second_kbit == 0;
    handle_ = row.handle;
    if (!row.refused) {
      to_sub_test(index);
      const std::vector<uint64_t> rates = play_trials(index, 612000000);
      EXPECT_EQ(rates, (std::vector<uint64_t>{100000000})) << "passed at the whole line";
      EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC);
      end_program(index, programs_.back(), 0);
      hal_data_path(index, 2, 0);
      EXPECT_EQ(end_record(index), (Bytes{1, 0, 1, 0}));
      ++index;
      continue;
    }
    const std::size_t log_from = here.log().size();
    start(index);
    ASSERT_EQ(state(index), RFC2544_STATE_STARTING_RFC) << "not refused before the handle is known";
    program(index);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_READY);
    records(index);
    to_hal();
    hal_data_path(index, 2, row.handle);
    EXPECT_EQ(to_pgc_events(), (std::vector<int>{101})) << "no forerun, the generator told to end";
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC);
    EXPECT_EQ(end_record(index), (Bytes{0, 69, 0, 11}));
    EXPECT_NE(here.log().find("rate step 0", log_from), std::string::npos);
    end_program(index, programs_.back(), row.generator_status);
    const std::vector<Sent> off = to_hal();
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(get_be32(&off[0].bytes[16 + 28]), row.handle) << "switched off with hal_ctrl's handle";
    hal_data_path(index, 2, 0);
    EXPECT_EQ(state(index), RFC2544_STATE_IDLE);
    const std::vector<Bytes> recs = records(index);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back(), (Bytes{0, 0, 69, 0, 11})) << "the refusal as the start gives it, whatever the generator's end";
    for (const Bytes &r : recs) EXPECT_FALSE(r[0] >= 62 && r[0] <= 65) << "no throughput record";
    ++index;
  }
}

// A frame-size slot that names no record (past the eighth) or a record of frame size 0 gives no
// frame size: a profile whose enabled slots are all such is refused at the start with code 61, as
// one without an enabled slot is; beside a usable slot they are passed over, and every trial runs
// at the usable size.
TEST_F(Rfc2544Throughput, FrameSlotsWithoutAUsableSize) {
  struct Row {
    const char *name;
    void (*set)(RFC2544_PROFILE_COPY_TYPE &);
    bool runs;
  } rows[] = {
      {"the only slot names record 9", [](RFC2544_PROFILE_COPY_TYPE &q) { q.a1tFrameSlot[0] = {9, 1}; }, false},
      {"the only slot's record has frame size 0",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.a1tFrameSlot[0] = {2, 1};
         q.a1tFrame[2].wFrameSize = 0;
       },
       false},
      {"record 9 and frame size 0 before a usable slot",
       [](RFC2544_PROFILE_COPY_TYPE &q) {
         q.a1tFrameSlot[0] = {9, 1};
         q.a1tFrameSlot[1] = {2, 1};
         q.a1tFrame[2].wFrameSize = 0;
         q.a1tFrameSlot[2] = {0, 1};  // record 0: 1518 bytes
       },
       true},
  };
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
    row.set(p());
    recorded_programs().clear();
    frame_sizes_.clear();
    if (!row.runs) {
      start(index);
      const std::vector<Bytes> recs = records(index);
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(recs[0][0], 61);
      EXPECT_EQ(recs[1], (Bytes{0, 0, 61, 0, 0}));
      EXPECT_EQ(state(index), RFC2544_STATE_IDLE);
      EXPECT_TRUE(recorded_programs().empty()) << "no generator";
      EXPECT_NE(here.log().find("no frame size enabled"), std::string::npos);
      ++index;
      continue;
    }
    to_sub_test(index);
    play_trials(index, 612000000);
    ASSERT_FALSE(frame_sizes_.empty());
    EXPECT_EQ(frame_sizes_, std::vector<uint16_t>(frame_sizes_.size(), 1518)) << "no trial of another size";
    std::vector<int> sizes;  // of records 64
    for (const Bytes &r : tp_records(index)) {
      if (r[0] == 64) sizes.push_back(get_le16(&r[64 - 15]));
    }
    EXPECT_EQ(sizes, (std::vector<int>{1518}));
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC) << "the throughput ended by itself";
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    EXPECT_EQ(end_record(index), (Bytes{1, 0, 1, 0}));
    ++index;
  }
}

// A frame size without a maximum rate (the frame record's rate 0, or a reserved code such as "no
// value yet") after the first is reported not tested (status 3) and sends no trial. (A first frame
// size without one leaves no rate step: the start refuses that profile.)
TEST_F(Rfc2544Throughput, FrameSizeWithoutAMaximumRateIsNotTested) {
  uint8_t index = 0;
  for (const uint32_t mantissa : {0u, 0xFFFFFFFEu, 0xFFFFFFFAu}) {
    SCOPED_TRACE(mantissa);
    ++index;
    p().bTpRateByte = 1;  // the maximum by frame size
    frame(0, 0, 64);
    frame(1, 1, 1518);
    p().a1tFrame[0].tTpRate.bPrefix = 2;
    p().a1tFrame[0].tTpRate.dwMantissa = 100000;  // 100 Mbit/s
    p().a1tFrame[1].tTpRate.bPrefix = 2;
    p().a1tFrame[1].tTpRate.dwMantissa = mantissa;
    TimerWatch t;
    to_forerun(index, t);
    report(index, EVENT_CE_TEST_PKT_GEN_RESULT, 50);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);
    ASSERT_EQ(state(index), RFC2544_STATE_ACTIVATED_RFC);
    const std::vector<uint64_t> rates = play_trials(index, 2000000000);
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates[0], 100000000u) << "the 64-byte size's search only";
    std::vector<std::pair<int, int>> sizes;  // record 64: size, status
    for (const Bytes &r : tp_records(index)) {
      if (r[0] == 64) sizes.emplace_back(get_le16(&r[64 - 15]), r[76 - 15]);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{64, 1}, {1518, 3}}));
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
  }
}

// One throughput sub-test at a time: another record's registration while one runs registers nothing.
TEST_F(Rfc2544Throughput, SecondSubTestRefusedWhileOneRuns) {
  to_sub_test(0);
  ASSERT_NE(rfc2544_sub_test_state(rfc2544_data(ctx)), 0u);
  auto other = std::make_unique<RFC2544_DATA_TYPE>();
  memset(other.get(), 0, sizeof *other);
  reg_rfc2544_throughput_state_machine(ctx, other.get());
  EXPECT_EQ(other->ptSubSm, nullptr);
  EXPECT_NE(here.log().find("a throughput sub-test runs already"), std::string::npos);
}

// Long trials: the elapsed time of record 62 and the progress do not wrap, neither beyond 71.6
// minutes (1 h 12 min into a trial of 1 s) nor beyond 18.2 hours, where the trial's own duration
// passes 16 bits of seconds (20 h into a trial of 24 h: 83 %).
TEST_F(Rfc2544Throughput, LongTrialElapsedTime) {
  struct Row {
    const char *name;
    uint16_t hours;    // the configured duration: 1 s without hours
    uint64_t seconds;  // into the trial
    Bytes time;        // record 62's seconds, minutes, hours
    uint8_t progress;
  } rows[] = {{"72 min into a trial of 1 s", 0, 72 * 60, {0, 12, 1, 0}, 100},
              {"20 h into a trial of 24 h", 24, 20 * 3600, {0, 0, 20, 0}, 83}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (row.hours != 0) {
      uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
      t[0] = 0;
      put_be16(t + 2, row.hours);
    }
    to_sub_test(index);
    PKT_GEN_REPORT_TYPE r;
    r.qwTimeStamp = 1000000;
    r.dwTxFrames = r.dwRxFrames = 100;
    send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, r);
    r.qwTimeStamp += row.seconds * 1000000;
    send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, r);
    const std::vector<Bytes> recs = tp_records(index);
    ASSERT_FALSE(recs.empty());
    const Bytes &last = recs.back();
    ASSERT_EQ(last[0], 62);
    EXPECT_EQ(Bytes(last.begin() + 1, last.begin() + 5), row.time);
    EXPECT_EQ(last[68 - 15], row.progress) << "progress";
    stop_test(index);
    ++index;
  }
}

// In search mode 1 a configured trial of 18 h 12 min 16 s (65,536 s) is run in full by the
// verification at the maximum, and the quick trial after it (the device passed half the rate) runs
// 10 s.
TEST_F(Rfc2544Throughput, QuickTrialAfterAVerificationOfEighteenHours) {
  uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
  t[0] = 16, t[1] = 12;
  put_be16(t + 2, 18);
  t[12] = 1;
  auto trial_seconds = [this] {
    std::vector<uint64_t> out;
    for (const Sent &s : here.take(IPC_PKT_GEN_CTRL)) {
      if ((s.at(15) << 8 | s.at(16)) != EVENT_CE_TEST_PKT_GEN_CONFIG) continue;
      uint8_t block[PKT_GEN_BLOCK_SIZE];
      memcpy(block, s.bytes.data() + 17, sizeof block);
      out.push_back(pkt_gen_run_duration_seconds(pkt_gen_run_decode(block)));
    }
    return out;
  };
  to_sub_test(0);
  EXPECT_EQ(trial_seconds(), (std::vector<uint64_t>{65536}));
  PKT_GEN_REPORT_TYPE half;
  half.dwTxFrames = 1000;
  half.dwRxFrames = 500;
  convert_qword_to_prefix_style_bitrate(1000000000, &half.atRate[PKT_GEN_RATE_TX_LINE]);
  convert_qword_to_prefix_style_bitrate(500000000, &half.atRate[PKT_GEN_RATE_RX_LINE]);
  for (const uint16_t event : {EVENT_CE_TEST_PKT_GEN_STATUS, EVENT_CE_TEST_PKT_GEN_STATUS,
                               EVENT_CE_TEST_PKT_GEN_RESULT, EVENT_CE_TEST_PKT_GEN_COUNTERS}) {
    half.qwTimeStamp += 1000000;
    send_report(0, event, half);
  }
  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(trial_seconds(), (std::vector<uint64_t>{10})) << "the quick trial";
}

// Reports with errors stop a trial at the first (binary search), at the second (a verification at
// the maximum rate, search mode 1), never (measured-rate mode).
TEST_F(Rfc2544Throughput, ErrorsStopByFrameMode) {
  struct Row {
    uint8_t search_mode, measured_rate;
    int stopped_at;  // the report that stops the trial, 0 none
  } rows[] = {{0, 0, 1}, {1, 0, 2}, {0, 1, 0}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(index);
    SetUp();
    uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
    t[12] = row.search_mode;
    t[15] = row.measured_rate;
    to_sub_test(index);
    to_pgc_events();
    PKT_GEN_REPORT_TYPE r;
    r.qwTimeStamp = 1000000;
    r.dwTxFrames = r.dwRxFrames = 100;
    send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, r);  // starts the trial
    int stopped = 0;
    for (int n = 1; n <= 3 && stopped == 0; ++n) {
      r.qwTimeStamp += 1000000;
      r.dwErrors = 1;
      send_report(index, EVENT_CE_TEST_PKT_GEN_STATUS, r);
      if (to_pgc_events() == std::vector<int>{99}) stopped = n;
    }
    EXPECT_EQ(stopped, row.stopped_at);
    stop_test(index);
    ++index;
  }
}

// A trial whose first report counts errors is stopped at once (binary search); a report too short
// and a report for a trial not started are logged and change nothing.
TEST_F(Rfc2544Throughput, ErrorsStopTheTrialAndBadReportsAreDropped) {
  to_sub_test(0);
  ASSERT_EQ(to_pgc_events(), (std::vector<int>{95}));
  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);  // no trial yet
  here.ce(0, EVENT_CE_TEST_PKT_GEN_STATUS, Bytes(30, 0));
  EXPECT_NE(here.log().find("report of 32 body bytes, dropped"), std::string::npos);
  PKT_GEN_REPORT_TYPE r;
  r.qwTimeStamp = 1000000;
  r.dwTxFrames = 100;
  r.dwRxFrames = 200;  // more back than sent
  send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, r);
  EXPECT_TRUE(to_pgc_events().empty());
  r.qwTimeStamp = 2000000;
  r.dwErrors = 1;
  send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, r);
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{99}));
  EXPECT_EQ(state(0), RFC2544_STATE_ACTIVATED_RFC);
}

// Frame allowance with action 2 in search mode 1: the frame size ends with status 5, the sizes
// after it in slot order that are larger are reported not tested (1518, not 512), record 65 shows
// no time and result 1.
TEST_F(Rfc2544Throughput, AllowanceEndsTheSubTest) {
  for (const uint8_t action : {2, 3}) {
  SCOPED_TRACE(int(action));
  const uint8_t index = action;
  SetUp();
  memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
  frame(0, 0, 64);
  frame(1, 1, 1518);
  frame(2, 2, 512);
  uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
  t[12] = 1;  // quick search and verification, with the allowance
  t[13] = action;  // the allowance ends the sub-test (3: and the later sub-tests measure nothing)
  to_sub_test(index);
  ASSERT_EQ(to_pgc_events(), (std::vector<int>{95}));
  trial_within_the_allowance(index);
  std::vector<Bytes> ends;
  for (const Bytes &rec : tp_records(index)) {
    if (rec[0] != 62) ends.push_back(rec);
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ((std::vector<int>{ends[0][0], get_le16(&ends[0][64 - 15]), ends[0][76 - 15]}),
            (std::vector<int>{64, 64, 5}));
  EXPECT_EQ((std::vector<int>{ends[1][0], get_le16(&ends[1][64 - 15]), ends[1][76 - 15]}),
            (std::vector<int>{64, 1518, 3}));
  EXPECT_EQ(Bytes(ends[2].begin(), ends[2].begin() + 6), (Bytes{65, 0xFE, 0xFE, 0xFE, 0xFF, 1}));
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{101}));
  EXPECT_EQ(rfc2544_data(ctx)->boSubTestRun, action == 3 ? 0 : 1);
  end_program(index, programs_.back(), 0);
  hal_data_path(index, 2, 0);
  }
}

// Search mode 1 with 30-s trials: the verification at M runs 30 s, the quick trials 10 s (their
// progress reaches a third and jumps to 100 with the end of the transmission), the search ends
// within a step of the capacity; progress never exceeds 100.
TEST_F(Rfc2544Throughput, QuickTrialsRunTenSeconds) {
  uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
  t[0] = 30;
  t[12] = 1;
  to_sub_test(0);
  play_trials(0, 612000000);
  ASSERT_GE(durations_.size(), 3u);
  EXPECT_EQ(durations_[0], 30u);
  EXPECT_EQ(durations_[1], 10u) << "a quick trial";
  EXPECT_NE(std::find(durations_.begin() + 1, durations_.end(), 30u), durations_.end()) << "verified at full length";
  std::vector<int> second_trial_progress;
  int trial = 0;
  Bytes frame_result;
  for (const Bytes &r : tp_records(0)) {
    if (r[0] == 63 || r[0] == 64) ++trial;
    if (r[0] == 64) frame_result = r;
    if (r[0] == 62) {
      EXPECT_LE(r[68 - 15], 100);
      if (trial == 1) second_trial_progress.push_back(r[68 - 15]);
    }
  }
  ASSERT_GE(second_trial_progress.size(), 2u);
  // The trial starts with its first report: 9 to 10 s of the configured 30 at the last one.
  const int before_end = second_trial_progress[second_trial_progress.size() - 3];
  EXPECT_TRUE(before_end >= 30 && before_end <= 33) << testing::PrintToString(second_trial_progress);
  EXPECT_EQ(second_trial_progress.back(), 100);
  ASSERT_EQ(frame_result.size(), 63u);
  const uint64_t result = rate_at(frame_result, 28);
  EXPECT_LE(result, 612000000u);
  EXPECT_GE(result + 10000000, 612000000u);
}

// Stop below expected (800 Mbit/s): the failed trial at 750 Mbit/s ends the frame size with status
// 4 and that rate in the record.
TEST_F(Rfc2544Throughput, StopBelowExpected) {
  expected(800);
  reinterpret_cast<uint8_t *>(&p())[422 + 14] = 1;
  to_sub_test(0);
  EXPECT_EQ(play_trials(0, 700000000), (std::vector<uint64_t>{1000000000, 500000000, 750000000}));
  Bytes frame_result;
  for (const Bytes &r : tp_records(0)) {
    if (r[0] == 64) frame_result = r;
  }
  ASSERT_EQ(frame_result.size(), 63u);
  EXPECT_EQ(frame_result[76 - 15], 4);
  EXPECT_EQ(rate_at(frame_result, 28), 750000000u);
}

// Five reports in a row whose receiver counts more than one frame a second fewer stop the trial; a
// report without lag between them starts the count again.
TEST_F(Rfc2544Throughput, ReceiverLagStopsTheTrial) {
  to_sub_test(0);
  to_pgc_events();
  PKT_GEN_REPORT_TYPE r;
  convert_qword_to_prefix_style_bitrate(1000000000, &r.atRate[PKT_GEN_RATE_TX_LINE]);
  convert_qword_to_prefix_style_bitrate(1000000000, &r.atRate[PKT_GEN_RATE_TX_FRAME]);
  const auto lagging = [&](bool lag) {
    r.qwTimeStamp += 1000000;
    r.dwTxFrames += 80000;
    convert_qword_to_prefix_style_bitrate(lag ? 500000000 : 1000000000, &r.atRate[PKT_GEN_RATE_RX_FRAME]);
    send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, r);
  };
  lagging(false);  // starts the trial
  for (int i = 0; i < 4; ++i) lagging(true);
  lagging(false);
  for (int i = 0; i < 4; ++i) lagging(true);
  EXPECT_TRUE(to_pgc_events().empty());
  lagging(true);
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{99}));
}

// Three trials with report latencies of 10,000, 30,000 and 20,000: records 67 with 10, 30 and 20,
// record 68 with the largest; against 25 the size fails and record 69 says 1. Without an expected
// latency (0xFFFFFFFD) the status is 0 even with errors, and the sub-test passes. Trials of one
// second take their value from their only report, the one that starts them.
TEST_F(Rfc2544Latency, LargestTrialLatencyAgainstTheExpected) {
  struct Row {
    uint32_t exp;
    uint8_t seconds;
  } rows[] = {{25u, 2}, {RFC2544_L_NO_EXPECTED, 2}, {25u, 1}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    const uint32_t exp = row.exp;
    SCOPED_TRACE(testing::Message() << exp << ", trials of " << int(row.seconds) << " s");
    SetUp();
    reinterpret_cast<uint8_t *>(&p())[438] = row.seconds;
    expected_latency(exp);
    errors_ = exp == 25 ? 0 : 3;
    latencies_ = {10000, 30000, 20000};
    to_sub_test(index);
    EXPECT_EQ(play_trials(index, 2000000000).size(), 3u);
    const std::vector<Bytes> recs = l_records(index);
    const std::vector<Bytes> trials = only(recs, 67);
    ASSERT_EQ(trials.size(), 3u);
    std::vector<uint32_t> values;
    for (const Bytes &t : trials) {
      ASSERT_EQ(t.size(), 40u);
      values.push_back(get_le32(&t[17 - 15]));
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{10, 30, 20}));
    const std::vector<Bytes> sizes = only(recs, 68);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(get_le32(&sizes[0][38 - 15]), 30u);
    EXPECT_EQ(get_le16(&sizes[0][20 - 15]), 1518);
    EXPECT_EQ(sizes[0][50 - 15], exp == 25 ? 1 : 0) << "status";
    EXPECT_EQ(get_le32(&sizes[0][51 - 15]), exp == 25 ? 25u : 0u);
    const std::vector<Bytes> end = only(recs, 69);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0][20 - 15], exp == 25 ? 1 : 2);
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC) << "the exit command went out";
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    ++index;
  }
}

// A trial measures by the reports that come while it runs; the one that starts it gives only its
// start time, unless no other comes before the trial's end (a trial of one second), when it is
// measured then, silently. Each trial's first report measures half its rate (the generator ramps
// up): trials of 3 and 5 s give the menu a record 66 for each later report (running reports,
// result, final counters) and record 68 the running reports' average rate; trials of 1 s give
// records 66 for the result and the counters, their average takes in the first report, and each
// has its latency value.
TEST_F(Rfc2544Latency, LongerTrialsMeasureByTheirRunningReports) {
  constexpr uint64_t R = 1000000000;
  struct Row {
    uint8_t seconds;
    std::size_t records_66_a_trial;
    uint64_t average;
  } rows[] = {{3, 4, R}, {5, 6, R}, {1, 2, (R / 2 + R) / 2}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "trials of " << int(row.seconds) << " s");
    SetUp();
    reinterpret_cast<uint8_t *>(&p())[438] = row.seconds;
    ramp_up_ = true;
    latencies_ = {10000, 30000, 20000};
    to_sub_test(index);
    EXPECT_EQ(play_trials(index, 2000000000), (std::vector<uint64_t>{R, R, R}));
    const std::vector<Bytes> recs = l_records(index);
    EXPECT_EQ(only(recs, 66).size(), row.records_66_a_trial * 3);
    std::vector<uint32_t> values;
    for (const Bytes &t : only(recs, 67)) values.push_back(get_le32(&t[17 - 15]));
    EXPECT_EQ(values, (std::vector<uint32_t>{10, 30, 20}));
    const std::vector<Bytes> sizes = only(recs, 68);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(get_le32(&sizes[0][38 - 15]), 30u);
    EXPECT_EQ(rate_at(sizes[0], 33), row.average) << "the average measured rate of the trials";
    EXPECT_EQ(get_le16(&sizes[0][31 - 15]), rfc2544_sub_share_of(row.average, R));
    EXPECT_EQ(state(index), RFC2544_STATE_END_AWAITING_RFC);
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    ++index;
  }
}

// A trial whose last report brings no new frame has no latency value and does not count.
TEST_F(Rfc2544Latency, TrialWithoutNewFramesHasNoValue) {
  latencies_ = {10000, 40000, 20000};
  stalled_trial_ = 1;
  to_sub_test(0);
  play_trials(0, 2000000000);
  const std::vector<Bytes> recs = l_records(0);
  std::vector<uint32_t> values;
  for (const Bytes &t : only(recs, 67)) values.push_back(get_le32(&t[17 - 15]));
  EXPECT_EQ(values, (std::vector<uint32_t>{10, RFC2544_L_NO_LATENCY, 20}));
  ASSERT_EQ(only(recs, 68).size(), 1u);
  EXPECT_EQ(get_le32(&only(recs, 68)[0][38 - 15]), 20u);
}

// Rate source 2: throughput first (60 Mbit/s, its maximum), then latency at half of it, the slot
// then holding the latency's rate; a size the throughput gave no result is not tested.
TEST_F(Rfc2544Latency, RateFromTheThroughputResult) {
  gigabit_ = false;
  p().a1tTestSlot[1] = {RFC2544_KIND_THROUGHPUT, 1};
  p().bLatencyRateSource = RFC2544_LATENCY_FROM_THROUGHPUT;
  put_be16(reinterpret_cast<uint8_t *>(&p()) + 405, 5000);
  p().bTpRateByte = 1;  // the throughput's maximum by frame size
  frame(1, 1, 64);      // 64 B: no rate, not tested by the throughput
  p().a1tFrame[0].tTpRate.bPrefix = 2;
  p().a1tFrame[0].tTpRate.dwMantissa = 60000;  // 60 Mbit/s for 1518 B
  to_sub_test(0);
  const std::vector<uint64_t> rates = play_trials(0, 100000000);
  EXPECT_EQ(rates, (std::vector<uint64_t>{60000000, 30000000, 30000000, 30000000}));
  const RFC2544_FRAME_RESULT_TYPE &slot = rfc2544_result(rfc2544_data(ctx)->a1tSlot[0]);
  EXPECT_EQ(slot.qwRate.get(), 30000000u);
  const std::vector<Bytes> recs = l_records(0);
  const std::vector<Bytes> sizes = only(recs, 68);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(get_le16(&sizes[0][20 - 15]), 1518);
  EXPECT_EQ(rate_at(sizes[0], 26), 30000000u);
  EXPECT_EQ((std::vector<int>{get_le16(&sizes[1][20 - 15]), sizes[1][50 - 15]}), (std::vector<int>{64, 3}));
}

// With the run flag cleared (throughput allowance action 3) every size is reported not tested and
// the sub-test ends at once with result 1.
TEST_F(Rfc2544Latency, RunFlagClearedReportsNotTested) {
  frame(1, 1, 64);
  to_sub_test(0);
  to_pgc_events();
  rfc2544_data(ctx)->boSubTestRun = 0;
  rfc2544_sub_test_free(rfc2544_data(ctx));
  rfc2544_data(ctx)->a1boPending[RFC2544_KIND_LATENCY] = 1;
  ASSERT_FALSE(
      rfc2544_sub_test_register_next(ctx, rfc2544_data(ctx)) &&
      (adt_sm_exec_state_with(&rfc2544_data(ctx)->ptSubSm, &ctx), rfc2544_sub_test_state(rfc2544_data(ctx)) != 0));
  const std::vector<Bytes> recs = l_records(0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ((std::vector<int>{recs[0][0], get_le16(&recs[0][20 - 15]), recs[0][50 - 15]}),
            (std::vector<int>{68, 1518, 3}));
  EXPECT_EQ((std::vector<int>{recs[1][0], get_le16(&recs[1][20 - 15]), recs[1][50 - 15]}),
            (std::vector<int>{68, 64, 3}));
  EXPECT_EQ((std::vector<int>{recs[2][0], recs[2][20 - 15]}), (std::vector<int>{69, 1}));
  rfc2544_sub_test_free(rfc2544_data(ctx));
}

// The frame-loss-rate sub-test: a frame-loss slot alone, the whole 1 Gbit/s line, 2-s trials in
// steps of 10 % of the maximum.
class Rfc2544FrameLoss : public Rfc2544Latency {
 protected:
  void SetUp() override {
    Rfc2544Latency::SetUp();
    p().a1tTestSlot[0] = {RFC2544_KIND_FRAMELOSS, 1};
    uint8_t *b = reinterpret_cast<uint8_t *>(&p());
    b[407] = 0;
    b[408] = 0;
    put_be16(b + 414, 10000);
    b[444] = 2;
    b[448] = 0;
    put_be16(b + 454, 1000);
  }
  std::vector<Bytes> f_records(uint8_t index) {
    std::vector<Bytes> out;
    for (const Bytes &r : records(index, 100)) {
      if (r[0] >= 70 && r[0] <= 73) out.push_back(r);
    }
    return out;
  }
};

// Trials at 100 % (loss), 90 % (none), 80 % (loss), 70 % (none), 60 % (none): the first rate of the
// loss-free run that ends the frame size, 70 %, is its result; four trial records and one frame
// record; against 650 Mbit/s the size passes.
TEST_F(Rfc2544FrameLoss, TwoLossFreeTrialsInARowEndTheFrameSize) {
  uint8_t *b = reinterpret_cast<uint8_t *>(&p());
  b[416] = 0;
  b[417] = 3;
  put_be32(b + 418, 650);
  lossy_ = {true, false, true, false, false};
  to_sub_test(0);
  EXPECT_EQ(play_trials(0, 2000000000),
            (std::vector<uint64_t>{1000000000, 900000000, 800000000, 700000000, 600000000}));
  EXPECT_EQ(rfc2544_result(rfc2544_data(ctx)->a1tSlot[0]).qwRate.get(), 700000000u);
  std::vector<Bytes> trials, sizes, ends;
  for (const Bytes &r : f_records(0)) {
    ASSERT_EQ(r.size(), 64u);
    if (r[0] == 71) trials.push_back(r);
    if (r[0] == 72) sizes.push_back(r);
    if (r[0] == 73) ends.push_back(r);
  }
  ASSERT_EQ(trials.size(), 4u);
  ASSERT_EQ(sizes.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  std::vector<int> loss_free;
  for (const Bytes &t : trials) loss_free.push_back(t[48 - 15]);
  EXPECT_EQ(loss_free, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(sizes[0][48 - 15], 1);
  EXPECT_EQ(sizes[0][49 - 15], 2) << "70 % of 1 Gbit/s against 650 Mbit/s";
  EXPECT_EQ(rate_at(sizes[0], 50), 650000000u);
  EXPECT_EQ(ends[0][20 - 15], 2);
  EXPECT_NE(ends[0][16 - 15], 0xFE) << "a measured time";
}

// Equal counts with errors are a loss unless byte 457 says otherwise; with byte 456 a loss at a
// rate not above the expected value ends the frame size.
TEST_F(Rfc2544FrameLoss, ErrorsAndStopBelowExpected) {
  struct Row {
    uint8_t ignore_errors, stop_below;
    std::vector<uint64_t> rates;
  } rows[] = {{0, 0, {1000000000, 900000000, 800000000, 700000000, 600000000, 500000000, 400000000, 300000000,
                      200000000, 100000000}},
              {1, 0, {1000000000, 900000000}},
              {0, 1, {1000000000}}};
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(index);
    SetUp();
    uint8_t *b = reinterpret_cast<uint8_t *>(&p());
    b[457] = row.ignore_errors;
    b[456] = row.stop_below;
    b[416] = 0;
    b[417] = 3;
    put_be32(b + 418, 1000);  // expected 1 Gbit/s
    errors_ = 2;
    lossy_.assign(10, false);
    to_sub_test(index);
    EXPECT_EQ(play_trials(index, 2000000000), row.rates);
    end_program(index, programs_.back(), 0);
    hal_data_path(index, 2, 0);
    ++index;
  }
}

// A frame-size slot the sub-tests pass over (one naming a record of frame size 0, here slot 0 before
// 64, 1518 and 512 bytes) does not end their reports of sizes not tested: the throughput, ended by
// the frame allowance at 64 bytes with action 3, reports 1518 (the larger size after it in slot
// order; 512 is not), and the latency and frame-loss sub-tests, whose run flag it cleared, report
// all three; then the generator is told to end.
TEST_F(Rfc2544FrameLoss, NotTestedReportsPassOverUnusableSlots) {
  p().a1tTestSlot[0] = {RFC2544_KIND_THROUGHPUT, 1};
  p().a1tTestSlot[1] = {RFC2544_KIND_LATENCY, 1};
  p().a1tTestSlot[2] = {RFC2544_KIND_FRAMELOSS, 1};
  memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
  frame(0, 3, 0);
  frame(1, 0, 64);
  frame(2, 1, 1518);
  frame(3, 2, 512);
  uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
  t[12] = 1;  // quick search and verification, with the allowance
  t[13] = 3;  // the allowance ends the throughput, and the later sub-tests measure nothing
  to_sub_test(0);
  ASSERT_EQ(to_pgc_events(), (std::vector<int>{95}));
  trial_within_the_allowance(0);
  // Each frame-size record as {id, size, status}, each end record as {id, result}.
  std::vector<std::vector<int>> got;
  for (const Bytes &rec : records(0, 100)) {
    if (rec[0] == 64) got.push_back({64, get_le16(&rec[64 - 15]), rec[76 - 15]});
    if (rec[0] == 68) got.push_back({68, get_le16(&rec[20 - 15]), rec[50 - 15]});
    if (rec[0] == 72) got.push_back({72, get_le16(&rec[20 - 15]), rec[49 - 15]});
    if (rec[0] == 65 || rec[0] == 69 || rec[0] == 73) got.push_back({rec[0], rec[20 - 15]});
  }
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{64, 64, 5},
                                                {64, 1518, 3},
                                                {65, 1},
                                                {68, 64, 3},
                                                {68, 1518, 3},
                                                {68, 512, 3},
                                                {69, 1},
                                                {72, 64, 3},
                                                {72, 1518, 3},
                                                {72, 512, 3},
                                                {73, 1}}));
  EXPECT_EQ(to_pgc_events(), (std::vector<int>{101}));
  EXPECT_EQ(state(0), RFC2544_STATE_END_AWAITING_RFC);
  end_program(0, programs_.back(), 0);
  hal_data_path(0, 2, 0);
  EXPECT_EQ(state(0), RFC2544_STATE_IDLE);
}

// The loss share of a trial, rounded, at least 1 when a frame was lost.
// A second latency or frame-loss sub-test is refused at its registration while one of its kind
// runs: no machine, a log line; the running one goes on.
class Rfc2544SecondSubTest : public Rfc2544FrameLoss {
 protected:
  void refused(uint8_t kind, void (*reg)(TEST_CTX_TYPE &, RFC2544_DATA_TYPE *), const char *log) {
    p().a1tTestSlot[0] = {kind, 1};
    to_sub_test(0);
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t running = rfc2544_sub_test_state(rfc2544_data(ctx));
    ASSERT_NE(running, 0u);
    auto other = std::make_unique<RFC2544_DATA_TYPE>();
    memset(other.get(), 0, sizeof *other);
    reg(ctx, other.get());
    EXPECT_EQ(other->ptSubSm, nullptr);
    EXPECT_NE(here.log().find(log), std::string::npos);
    ASSERT_TRUE(test_select(ctx, 0));
    EXPECT_EQ(rfc2544_sub_test_state(rfc2544_data(ctx)), running);
    EXPECT_EQ(state(0), RFC2544_STATE_ACTIVATED_RFC);
  }
};

TEST_F(Rfc2544SecondSubTest, Latency) {
  refused(RFC2544_KIND_LATENCY, reg_rfc2544_latency_state_machine, "a latency sub-test runs already");
}

TEST_F(Rfc2544SecondSubTest, FrameLoss) {
  refused(RFC2544_KIND_FRAMELOSS, reg_rfc2544_framelossrate_state_machine, "a frame-loss-rate sub-test runs already");
}

// Bad generator input to a sub-test's trial: a report the trial does not await in STARTING (the
// counters 98, the trial's end 100), a 30-byte report, a report with more frames received than sent;
// one log line each for the first three, the trial goes on.
struct BadInputRow {
  const char *name;
  uint8_t kind;
  const char *tag;
  uint16_t unexpected;  // the event sent in STARTING
};

void PrintTo(const BadInputRow &r, std::ostream *os) { *os << r.name; }

class Rfc2544SubBadInput : public Rfc2544FrameLoss, public ::testing::WithParamInterface<BadInputRow> {
 protected:
  std::size_t log_lines() {
    const std::string log = here.log();
    const std::string mark = std::string("RFC2544 ") + GetParam().tag + " ";
    std::size_t n = 0;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  }
  uint32_t sub_state() { return rfc2544_sub_test_state(rfc2544_data(ctx)); }
};

TEST_P(Rfc2544SubBadInput, LoggedAndTheTrialGoesOn) {
  const BadInputRow &r = GetParam();
  p().a1tTestSlot[0] = {r.kind, 1};
  to_sub_test(0);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(sub_state(), RFC2544_SUB_STATE_STARTING);
  PKT_GEN_REPORT_TYPE rep;
  rep.qwTimeStamp = 1000000;
  rep.dwTxFrames = rep.dwRxFrames = 100;
  std::size_t lines = log_lines();
  send_report(0, r.unexpected, rep);
  EXPECT_EQ(log_lines(), lines + 1) << "the unexpected event";
  EXPECT_EQ(sub_state(), RFC2544_SUB_STATE_STARTING);
  here.ce(0, EVENT_CE_TEST_PKT_GEN_STATUS, Bytes(30, 0));
  EXPECT_EQ(log_lines(), lines + 2) << "the short report";
  EXPECT_NE(here.log().find("report of 32 body bytes, dropped"), std::string::npos);
  EXPECT_EQ(sub_state(), RFC2544_SUB_STATE_STARTING);
  send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, rep);
  EXPECT_EQ(sub_state(), RFC2544_SUB_STATE_RUNNING);
  rep.qwTimeStamp += 1000000;
  rep.dwTxFrames = 200;
  rep.dwRxFrames = 300;
  send_report(0, EVENT_CE_TEST_PKT_GEN_STATUS, rep);
  EXPECT_EQ(sub_state(), RFC2544_SUB_STATE_RUNNING);
  EXPECT_EQ(state(0), RFC2544_STATE_ACTIVATED_RFC);
  for (const Bytes &rec : records(0, 100)) EXPECT_NE(rec[0], 0) << "no end record";
}

INSTANTIATE_TEST_SUITE_P(
    EverySubTest, Rfc2544SubBadInput,
    ::testing::Values(BadInputRow{"throughput, trial end in STARTING", RFC2544_KIND_THROUGHPUT, "TP",
                                  EVENT_CE_TEST_PKT_GEN_DONE},
                      BadInputRow{"latency, counters in STARTING", RFC2544_KIND_LATENCY, "L",
                                  EVENT_CE_TEST_PKT_GEN_COUNTERS},
                      BadInputRow{"frame loss, counters in STARTING", RFC2544_KIND_FRAMELOSS, "FLR",
                                  EVENT_CE_TEST_PKT_GEN_COUNTERS}));

// A frame-loss trial's progress record: the elapsed time on 64-bit microseconds (a trial beyond
// 71.6 minutes does not wrap), the progress against the configured duration, 100 without one.
struct TrialProgressRow {
  uint8_t seconds;    // the configured trial duration
  uint64_t after_us;  // the second report's time after the first
  Bytes elapsed;      // seconds, minutes, hours (little-endian)
  uint8_t progress;
};

void PrintTo(const TrialProgressRow &r, std::ostream *os) { *os << int{r.seconds} << " s, after " << r.after_us << " us"; }

class Rfc2544FrameLossProgress : public Rfc2544FrameLoss, public ::testing::WithParamInterface<TrialProgressRow> {};

TEST_P(Rfc2544FrameLossProgress, ElapsedTimeAndProgress) {
  const TrialProgressRow &c = GetParam();
  reinterpret_cast<uint8_t *>(&p())[444] = c.seconds;
  to_sub_test(0);
  ASSERT_FALSE(HasFatalFailure());
  two_status_reports(c.after_us, [&] { f_records(0); });
  const std::vector<Bytes> recs = f_records(0);
  ASSERT_EQ(recs.size(), 1u);
  const Bytes &rec = recs[0];
  ASSERT_EQ(rec[0], RFC2544_RECORD_FLR_PROGRESS);
  EXPECT_EQ(get_le16(&rec[1]), 1518);
  EXPECT_EQ(rec[1 + 2], c.progress) << "progress";
  EXPECT_EQ(Bytes(rec.begin() + 1 + 26, rec.begin() + 1 + 30), c.elapsed) << "elapsed";
  EXPECT_EQ(rfc2544_sub_test_state(rfc2544_data(ctx)), RFC2544_SUB_STATE_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Trials, Rfc2544FrameLossProgress,
                         ::testing::Values(TrialProgressRow{2, 72ull * 60 * 1000000, {0, 12, 1, 0}, 100},
                                           TrialProgressRow{4, 1000000, {1, 0, 0, 0}, 25},
                                           TrialProgressRow{0, 1000000, {1, 0, 0, 0}, 100}));

// The same for a latency trial (its duration at profile byte 438).
class Rfc2544LatencyProgress : public Rfc2544Latency, public ::testing::WithParamInterface<TrialProgressRow> {};

TEST_P(Rfc2544LatencyProgress, ElapsedTimeAndProgress) {
  const TrialProgressRow &c = GetParam();
  reinterpret_cast<uint8_t *>(&p())[438] = c.seconds;
  to_sub_test(0);
  ASSERT_FALSE(HasFatalFailure());
  two_status_reports(c.after_us, [&] { l_records(0); });
  const std::vector<Bytes> recs = only(l_records(0), RFC2544_RECORD_L_PROGRESS);
  ASSERT_EQ(recs.size(), 1u);
  const Bytes &rec = recs[0];
  EXPECT_EQ(get_le16(&rec[1 + 1]), 1518);
  EXPECT_EQ(rec[1 + 3], c.progress) << "progress";
  EXPECT_EQ(Bytes(rec.begin() + 1 + 4, rec.begin() + 1 + 8), c.elapsed) << "elapsed";
  EXPECT_EQ(rfc2544_sub_test_state(rfc2544_data(ctx)), RFC2544_SUB_STATE_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Trials, Rfc2544LatencyProgress,
                         ::testing::Values(TrialProgressRow{2, 72ull * 60 * 1000000, {0, 12, 1, 0}, 100},
                                           TrialProgressRow{4, 1000000, {1, 0, 0, 0}, 25},
                                           TrialProgressRow{0, 1000000, {1, 0, 0, 0}, 100}));

TEST(Rfc2544FrameLossShare, RoundedAndNeverZeroOnLoss) {
  EXPECT_EQ(rfc2544_flr_loss_share(1000, 999), 10);
  EXPECT_EQ(rfc2544_flr_loss_share(1000000000, 999999999), 1);
  EXPECT_EQ(rfc2544_flr_loss_share(1000, 1000), 0);
  EXPECT_EQ(rfc2544_flr_loss_share(1000, 1001), 0) << "more back than sent";
  EXPECT_EQ(rfc2544_flr_loss_share(0, 0), 0);
  EXPECT_EQ(rfc2544_flr_loss_share(3, 0), 10000);
}

// With the run flag cleared both later sub-tests report every enabled size not tested and end at
// once: record 73 without a time and result 1.
TEST_F(Rfc2544FrameLoss, RunFlagClearedReportsNotTested) {
  frame(1, 1, 64);
  to_sub_test(0);
  to_pgc_events();
  rfc2544_data(ctx)->boSubTestRun = 0;
  rfc2544_sub_test_free(rfc2544_data(ctx));
  rfc2544_data(ctx)->a1boPending[RFC2544_KIND_FRAMELOSS] = 1;
  ASSERT_TRUE(rfc2544_sub_test_register_next(ctx, rfc2544_data(ctx)));
  adt_sm_exec_state_with(&rfc2544_data(ctx)->ptSubSm, &ctx);
  EXPECT_EQ(rfc2544_sub_test_state(rfc2544_data(ctx)), 0u);
  const std::vector<Bytes> recs = f_records(0);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ((std::vector<int>{recs[0][0], get_le16(&recs[0][20 - 15]), recs[0][49 - 15]}),
            (std::vector<int>{72, 1518, 3}));
  EXPECT_EQ((std::vector<int>{recs[1][0], get_le16(&recs[1][20 - 15]), recs[1][49 - 15]}),
            (std::vector<int>{72, 64, 3}));
  EXPECT_EQ(Bytes(recs[2].begin(), recs[2].begin() + 6), (Bytes{73, 0xFE, 0xFE, 0xFE, 0xFF, 1}));
  rfc2544_sub_test_free(rfc2544_data(ctx));
}

// ---- with the pkt_gen_ctrl stand-in ----

// The real stand-in started by its control process; the test plays hal_ctrl's data path. With
// frames back, and with a device under test that drops every frame.
uint64_t rate_in(const Bytes &rec, std::size_t msg_at);

class Rfc2544WithGenerator : public Rfc2544Base {
 protected:
  Rfc2544WithGenerator() : Rfc2544Base(false) {}
  void SetUp() override {
    Rfc2544Base::SetUp();
    a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = nullptr;  // the forerun alone
    testctrltest::stop_recording_programs();
    ASSERT_TRUE(here.with_outside_programs());
    mkdir(here.path("etc").c_str(), 0755);
  }
  // The throughput sub-test alone on 1518-byte frames, 1-s trials in steps of 1 Mbit/s, in the
  // search mode given.
  void throughput_of_1518_bytes(uint8_t search_mode) {
    a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
    memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
    frame(0, 0, 1518);
    uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
    t[0] = 1;
    t[4] = 1;
    t[5] = 3, t[9] = 1;  // 1 Mbit/s
    t[12] = search_mode;
  }
  // Runs instance `index` to its end; every record the instance sent, in order, and hal_ctrl's
  // data-path requests.
  // (pump_until counts 100 ms for every message handled too: timeout_ms bounds the messages as well.)
  std::vector<Bytes> run(uint8_t index, std::vector<Sent> *hal, int timeout_ms = 30000) {
    std::vector<Bytes> recs;
    start(index);
    const bool ended = testctrltest::pump_until(
        here, [&] { return state(index) == RFC2544_STATE_IDLE; },
        [&] {
          for (Bytes &r : records(index)) recs.push_back(r);
          for (const Sent &h : to_hal()) {
            hal->push_back(h);
            hal_data_path(index, 2, get_be32(&h.bytes[16]) == 1 ? 0x00ABCDEF : 0);
          }
        },
        timeout_ms);
    EXPECT_TRUE(ended) << here.log();
    for (Bytes &r : records(index)) recs.push_back(r);
    return recs;
  }
  // Runs instance 0 to its end (60 s at most), handling each message itself; every record the
  // instance sent, in order, and the generator's reports (status, result, final counters) and trials
  // (their end) while the sub-tests ran.
  std::vector<Bytes> run_counting_reports(std::size_t *reports, std::size_t *trials) {
    std::vector<Bytes> recs;
    start(0);
    for (int waited = 0; waited < 60000 && state(0) != RFC2544_STATE_IDLE; waited += 100) {
      LX_MSG_TYPE *m = here.own_next(100);
      if (m == nullptr) continue;
      if (state(0) == RFC2544_STATE_ACTIVATED_RFC && msg_type(m) == MSG_CE_TEST_COMMON) {
        const uint16_t ev = get_be16(m->abBody);
        if (ev == EVENT_CE_TEST_PKT_GEN_STATUS || ev == EVENT_CE_TEST_PKT_GEN_RESULT ||
            ev == EVENT_CE_TEST_PKT_GEN_COUNTERS) {
          ++*reports;
        }
        if (ev == EVENT_CE_TEST_PKT_GEN_DONE) ++*trials;
      }
      here.handle(m);
      for (Bytes &r : records(0, 100)) recs.push_back(r);
      for (const Sent &h : to_hal()) hal_data_path(0, 2, get_be32(&h.bytes[16]) == 1 ? 0x00ABCDEF : 0);
    }
    return recs;
  }
};

TEST_F(Rfc2544WithGenerator, ForerunWithFramesAndWithADeviceThatDropsAll) {
  for (const bool drop_all : {false, true}) {
    SCOPED_TRACE(drop_all ? "drops all" : "frames back");
    const uint8_t index = drop_all ? 1 : 0;
    std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << (drop_all ? "drop_all 1\n" : "mode dut\n");
    std::vector<Sent> hal;
    const std::vector<Bytes> recs = run(index, &hal);
    std::vector<Bytes> ids;
    for (const Bytes &r : recs) ids.push_back(r[0] == 76 ? Bytes{76} : r);
    const Bytes verdict = drop_all ? Bytes{60, 2, 0, 1} : Bytes{60, 1, 1, 1};
    EXPECT_EQ(ids, (std::vector<Bytes>{{61, 0, 2, 0xA0, 0x86, 0x01, 0x00}, {60, 0, 0, 0}, {76}, {60, 0, 0, 0},
                                       verdict, {0, 1, 0, 1, 0}}));
    ASSERT_EQ(hal.size(), 2u) << "the data path on and off";
    EXPECT_EQ(get_be32(&hal[0].bytes[16]), 1u);
    EXPECT_EQ(get_be32(&hal[1].bytes[16]), 0u);
    EXPECT_EQ(get_be32(&hal[1].bytes[16 + 28]), 0x00ABCDEFu) << "switched off with hal_ctrl's handle";
    EXPECT_EQ(end_record(index), (Bytes{1, 0, 1, 0})) << "pkt_gen_ctrl ended with 0";
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
  }
}

// The throughput sub-test against the stand-in's device model of 60 Mbit/s on the 100 Mbit/s
// line, 1-s trials in steps of 1 Mbit/s: trial progress, trial results, the frame size's result
// within a step of the capacity, then the end record.
TEST_F(Rfc2544WithGenerator, ThroughputAgainstTheModel) {
  throughput_of_1518_bytes(0);
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\ncapacity 60000000\n";
  std::vector<Sent> hal;
  const std::vector<Bytes> recs = run(0, &hal);
  std::vector<int> ids;
  Bytes frame_result;
  for (const Bytes &r : recs) {
    if (ids.empty() || ids.back() != r[0]) ids.push_back(r[0]);
    if (r[0] == 64) frame_result = r;
  }
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(std::vector<int>(ids.end() - 3, ids.end()), (std::vector<int>{64, 65, 0}));
  EXPECT_NE(std::find(ids.begin(), ids.end(), 62), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 63), ids.end());
  ASSERT_EQ(frame_result.size(), 63u);
  PREFIX_STYLE_TYPE rate{};
  rate.bPrefix = frame_result[28 - 15];
  rate.dwMantissa = get_le32(&frame_result[29 - 15]);
  const uint64_t result = convert_prefix_style_bitrate_to_qword(rate);
  EXPECT_GE(result, 59000000u);
  EXPECT_LE(result, 61000000u);
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// Trials of 3 s against the stand-in's model of 60 Mbit/s on the 100 Mbit/s line, in steps of 50 %:
// 100 Mbit/s fails, 50 Mbit/s passes. The report that starts a trial gives the menu no record 62,
// every later report of the trial (status, result, final counters) one; record 64 carries the
// passed trial's average rate.
TEST_F(Rfc2544WithGenerator, ThreeSecondTrialsAgainstTheModel) {
  throughput_of_1518_bytes(0);
  uint8_t *t = reinterpret_cast<uint8_t *>(&p()) + 422;
  t[0] = 3;
  t[4] = 0;
  put_be16(t + 10, 5000);
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\ncapacity 60000000\n";
  std::size_t reports = 0, trials = 0;
  const std::vector<Bytes> recs = run_counting_reports(&reports, &trials);
  ASSERT_EQ(state(0), RFC2544_STATE_IDLE) << here.log();
  EXPECT_EQ(trials, 2u);
  std::size_t progress = 0;
  Bytes frame_result;
  for (const Bytes &r : recs) {
    if (r[0] == 62) ++progress;
    if (r[0] == 64) frame_result = r;
  }
  EXPECT_GE(reports, 2 * 3u) << "a trial's status reports (three, unless the stand-in woke late), result, counters";
  EXPECT_EQ(progress, reports - trials) << "none for the report that starts a trial";
  ASSERT_EQ(frame_result.size(), 63u);
  const uint64_t result = rate_in(frame_result, 28);
  EXPECT_EQ(result, 50000000u);
  const uint64_t average = rate_in(frame_result, 33);
  EXPECT_LE(std::max(average, result) - std::min(average, result), uint64_t{1538 * 8}) << "within a frame a second";
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// The latency sub-test alone against the stand-in's model of a far side with 2 ms latency, on the
// whole 100 Mbit/s line: two trials of 3 s. The report that starts a trial gives the menu no record
// 66, every later report of the trial (status, result, final counters) one; each trial's latency
// is 2 ms, and record 68 carries the trials' average rate, the line's within a frame a second.
TEST_F(Rfc2544WithGenerator, LatencyOfThreeSecondTrialsAgainstTheModel) {
  p().a1tTestSlot[0] = {RFC2544_KIND_LATENCY, 1};
  memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
  frame(0, 0, 1518);
  uint8_t *b = reinterpret_cast<uint8_t *>(&p());
  b[392] = 0;
  put_be16(b + 398, 10000);  // the whole line
  b[438] = 3, b[442] = 2;    // two trials of 3 s
  put_be32(b + 401, 5);      // expected at most 5 ms
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\nlatency 2000\n";
  std::size_t reports = 0, trials = 0;
  const std::vector<Bytes> recs = run_counting_reports(&reports, &trials);
  ASSERT_EQ(state(0), RFC2544_STATE_IDLE) << here.log();
  EXPECT_EQ(trials, 2u);
  std::size_t progress = 0;
  std::vector<uint32_t> latencies;
  Bytes frame_result, end;
  for (const Bytes &r : recs) {
    if (r[0] == 66) ++progress;
    if (r[0] == 67) latencies.push_back(get_le32(&r[17 - 15]));
    if (r[0] == 68) frame_result = r;
    if (r[0] == 69) end = r;
  }
  EXPECT_GE(reports, 2 * 3u) << "a trial's status reports (three, unless the stand-in woke late), result, counters";
  EXPECT_EQ(progress, reports - trials) << "none for the report that starts a trial";
  EXPECT_EQ(latencies, (std::vector<uint32_t>{2, 2}));
  ASSERT_EQ(frame_result.size(), 40u);
  EXPECT_EQ(get_le32(&frame_result[38 - 15]), 2u);
  EXPECT_EQ(frame_result[50 - 15], 2) << "passed";
  EXPECT_EQ(rate_in(frame_result, 26), 100000000u) << "the trial rate";
  const uint64_t average = rate_in(frame_result, 33);
  EXPECT_LE(std::max(average, uint64_t{100000000}) - std::min(average, uint64_t{100000000}), uint64_t{1538 * 8})
      << "within a frame a second";
  ASSERT_EQ(end.size(), 40u);
  EXPECT_EQ(end[20 - 15], 2);
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// Search mode 1 with the frame allowance against the stand-in: a far side of 60 Mbit/s that loses
// 0.05 % of what it passes, and 10 frames of allowance in the generator's reports. A trial that
// misses no more than the allowance passes: the result lies within a step below the capacity, or
// no further above it than 10 frames a second; record 64 counts the frames the allowance took, and
// the frame size ends by the search (status 0, no expected rate), allowance action 0.
TEST_F(Rfc2544WithGenerator, QuickSearchWithTheFrameAllowance) {
  throughput_of_1518_bytes(1);  // quick search and verification, with the allowance
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\ncapacity 60000000\nloss 500\nallowance 10\n";
  std::vector<Sent> hal;
  const std::vector<Bytes> recs = run(0, &hal, 120000);
  Bytes frame_result;
  for (const Bytes &r : recs) {
    if (r[0] == 64) frame_result = r;
  }
  ASSERT_EQ(frame_result.size(), 63u);
  const uint64_t result = rate_in(frame_result, 28);
  EXPECT_GE(result, 59000000u);
  EXPECT_LE(result, 60000000u + 10 * 1538 * 8);
  const uint64_t accepted = get_le64(&frame_result[56 - 15]);
  EXPECT_GE(accepted, 1u);
  EXPECT_LE(accepted, 10u);
  EXPECT_EQ(frame_result[76 - 15], RFC2544_STATUS_NO_EXPECTED);
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// All three sub-tests against the stand-in's model of 60 Mbit/s with 2 ms latency, on the
// 100 Mbit/s line, frames of 1518 and 64 bytes: the records in their order, the latency of each
// frame size 2 ms, then the end record.
TEST_F(Rfc2544WithGenerator, AllThreeSubTestsAgainstTheModel) {
  for (uint8_t k = 0; k < RFC2544_NOF_KINDS; ++k) a1fpRfc2544SubTest[k] = nullptr;
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
  a1fpRfc2544SubTest[RFC2544_KIND_LATENCY] = reg_rfc2544_latency_state_machine;
  a1fpRfc2544SubTest[RFC2544_KIND_FRAMELOSS] = reg_rfc2544_framelossrate_state_machine;
  p().a1tTestSlot[0] = {RFC2544_KIND_FRAMELOSS, 1};
  p().a1tTestSlot[1] = {RFC2544_KIND_LATENCY, 1};
  p().a1tTestSlot[2] = {RFC2544_KIND_THROUGHPUT, 1};
  memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
  frame(0, 0, 1518);
  frame(1, 1, 64);
  uint8_t *b = reinterpret_cast<uint8_t *>(&p());
  b[422] = 1, b[426] = 1, b[427] = 3, b[431] = 5;  // throughput: 1-s trials, steps of 5 Mbit/s
  put_be16(b + 398, 10000);                         // latency: the whole line
  b[438] = 2, b[442] = 1;                           // one 2-s trial
  put_be32(b + 401, 5);                             // expected at most 5 ms
  put_be16(b + 414, 10000);                         // frame loss: from the whole line
  b[444] = 2;
  put_be16(b + 454, 2000);                          // in steps of 20 %
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\ncapacity 60000000\nlatency 2000\n";
  std::vector<Sent> hal;
  const std::vector<Bytes> recs = run(0, &hal, 300000);
  std::vector<int> order;
  std::vector<uint32_t> latencies;
  for (const Bytes &r : recs) {
    if (std::find(order.begin(), order.end(), r[0]) == order.end()) order.push_back(r[0]);
    if (r[0] == 68) latencies.push_back(get_le32(&r[38 - 15]));
  }
  EXPECT_EQ(order, (std::vector<int>{61, 60, 76, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 0}));
  EXPECT_EQ(latencies, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
  for (uint8_t k = 0; k < RFC2544_NOF_KINDS; ++k) a1fpRfc2544SubTest[k] = nullptr;
}

// ---- with the stand-in sending real frames ----

uint64_t rate_in(const Bytes &rec, std::size_t msg_at) {
  PREFIX_STYLE_TYPE p{};
  p.bPrefix = rec[msg_at - 15];
  p.dwMantissa = get_le32(&rec[msg_at - 14]);
  return convert_prefix_style_bitrate_to_qword(p);
}

// The test's own network namespace, entered before the sandbox root and the queues are made.
struct OwnNamespace {
  std::string why = testsupport::ModuleHere::enter_namespaces({"tgd0"});
};

// Wire mode: pkt_gen_ctrl sends real frames out of tgd0 on a 20 Mbit/s line; the far end sends back
// what an 8 Mbit/s token bucket lets through. Throughput finds the bucket's rate; the latency at
// 4 Mbit/s, below the bucket's rate, finds no queue (a set delay is the next test's).
class Rfc2544Wire : public OwnNamespace, public Rfc2544WithGenerator {
 protected:
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
    Rfc2544WithGenerator::SetUp();
  }
};

TEST_F(Rfc2544Wire, ThroughputAndLatencyOnRealFrames) {
  if (const std::string failed = testsupport::wire_loop_set_up(); !failed.empty()) {
    GTEST_SKIP() << "cannot set up the loop: " << failed;
  }
  link_kbit_ = 20000;
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
  a1fpRfc2544SubTest[RFC2544_KIND_LATENCY] = reg_rfc2544_latency_state_machine;
  p().a1tTestSlot[0] = {RFC2544_KIND_THROUGHPUT, 1};
  p().a1tTestSlot[1] = {RFC2544_KIND_LATENCY, 1};
  memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
  frame(0, 0, 1518);
  p().a1tFrame[0].tLatRate.bPrefix = 2;
  p().a1tFrame[0].tLatRate.dwMantissa = 4000;  // latency at 4 Mbit/s
  p().bLatencyRateSource = 1;
  uint8_t *b = reinterpret_cast<uint8_t *>(&p());
  b[422] = 1, b[426] = 1, b[427] = 2, b[431] = 0xE8, b[430] = 0x03;  // 1-s trials, steps of 1 Mbit/s
  b[438] = 2, b[442] = 1;
  put_be32(b + 401, RFC2544_L_NO_EXPECTED);
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode wire\ninterface tgd0\n";
  std::vector<Sent> hal;
  const std::vector<Bytes> recs = run(0, &hal, 300000);
  uint64_t throughput = 0;
  uint32_t latency = 0;
  for (const Bytes &r : recs) {
    if (r[0] == 64) throughput = rate_in(r, 28);
    if (r[0] == 68) latency = get_le32(&r[38 - 15]);
  }
  EXPECT_GE(throughput, 7000000u);
  EXPECT_LE(throughput, 9000000u);
  // Below half a millisecond a trial's value rounds to 0, which the frame size reports as no latency.
  EXPECT_TRUE(latency == RFC2544_L_NO_LATENCY || latency <= 5u) << latency;
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// Wire mode with the far end delaying every frame 5 ms (netem): the latency sub-test at 4 Mbit/s,
// one 2-s trial, reports 5 ms (a little more for the hairpin and the stand-in's own time). Where
// the kernel has no netem the test skips and says so.
TEST_F(Rfc2544Wire, LatencyOfAFiveMillisecondWire) {
  if (const std::string failed = testsupport::wire_loop_set_up(testsupport::kWireLoopDelay5ms); !failed.empty()) {
    GTEST_SKIP() << "no 5-ms far side (the kernel's netem, sch_netem, may be missing): " << failed;
  }
  link_kbit_ = 20000;
  a1fpRfc2544SubTest[RFC2544_KIND_LATENCY] = reg_rfc2544_latency_state_machine;
  p().a1tTestSlot[0] = {RFC2544_KIND_LATENCY, 1};
  memset(p().a1tFrameSlot, 0, sizeof p().a1tFrameSlot);
  frame(0, 0, 1518);
  p().a1tFrame[0].tLatRate.bPrefix = 2;
  p().a1tFrame[0].tLatRate.dwMantissa = 4000;  // 4 Mbit/s
  p().bLatencyRateSource = 1;
  uint8_t *b = reinterpret_cast<uint8_t *>(&p());
  b[438] = 2, b[442] = 1;
  put_be32(b + 401, 10);  // expected at most 10 ms
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode wire\ninterface tgd0\n";
  std::vector<Sent> hal;
  const std::vector<Bytes> recs = run(0, &hal, 120000);
  Bytes frame_result;
  for (const Bytes &r : recs) {
    if (r[0] == 68) frame_result = r;
  }
  ASSERT_EQ(frame_result.size(), 40u);
  const uint32_t latency = get_le32(&frame_result[38 - 15]);
  EXPECT_GE(latency, 5u);
  EXPECT_LE(latency, 8u);
  EXPECT_EQ(frame_result[50 - 15], 2) << "passed against 10 ms";
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// The generator never reports its start: the kill state still runs its 30-s guard, and its end
// reports the program that would not stop (restart flag 1, origin 70).
TEST_F(Rfc2544Machine, KillWithoutAStartReportStillEnds) {
  TimerWatch t;
  start(9);
  t.take(here);
  expire(t);
  EXPECT_EQ(state(9), RFC2544_STATE_KILL_RFC);
  EXPECT_EQ(t.take(here), (Timers{{6, 30}}));
  expire(t);
  EXPECT_EQ(state(9), RFC2544_STATE_IDLE);
  EXPECT_EQ(end_record(9), (Bytes{0, 62, 0, 0}));
  const std::vector<Bytes> errors = system_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ((Bytes{errors[0][0], errors[0][1]}), (Bytes{70, 1}));
}

// ---- stops and time-outs in every state ----

enum class Input { STOP, EXPIRY };

struct ExitRow {
  const char *name;
  uint32_t from;
  Input input;
  uint32_t next;
  Bytes end;                              // the instance's end record: result, error, normal exit, status
  bool sent;                              // the end record went to the menu
  bool stopped_ind;                       // record 60 (4, 0, 0)
  std::vector<std::pair<int, int>> sv;    // requests to sv_ctrl for services 20 and 21
  std::vector<int> pgc;                   // events to pkt_gen_ctrl
  int signal;                             // what ended the program (0: nothing was sent to it)
  Bytes system_error;                     // restart flag, origin
  std::vector<uint32_t> hal_off{};        // the handles of the data path switch-offs sent to hal_ctrl
  bool restored = false;                  // the CPU-side interface got its MAC and address back
};

void PrintTo(const ExitRow &r, std::ostream *os) { *os << r.name; }

class Rfc2544Exits : public Rfc2544Base, public ::testing::WithParamInterface<ExitRow> {
 protected:
  // The machine of instance 0 brought to the state given; everything it sent on the way dropped.
  void drive(uint32_t target) {
    const uint8_t i = 0;
    switch (target) {
      case 1:
        start(i, false);
        break;
      case 2: case 13:
        layer2(ip(192, 0, 2, 77), false, 0);
        start(i);
        if (target == 13) here.cc(IPC_MAIN_CTRL, i, TEST_EV_STOP);
        break;
      case 3: case 11:
        layer2(ip(192, 0, 2, 77), true, 0);
        start(i);
        service(i, TEST_EV_ACTIVATED, 20, line());
        pid_ = program(i);
        if (target == 11) here.cc(IPC_MAIN_CTRL, i, TEST_EV_STOP);
        break;
      case 14:
        // arping done in address mode 1, service 20 gone and 21 asked for; stopped; arping's
        // guard then runs out without service 20 to stop.
        layer2(ip(192, 0, 2, 77), true, 1);
        start(i);
        service(i, TEST_EV_ACTIVATED, 20, line());
        pid_ = program(i);
        here.ce(i, 110, {0, 0x11, 0x22, 0x33, 0x44, 0x55});
        end_program(i, pid_, 0);
        pid_ = 0;
        service(i, TEST_EV_DEACTIVATED, 20);
        here.cc(IPC_MAIN_CTRL, i, TEST_EV_STOP);
        t.take(here);
        expire(t);
        break;
      case 4: case 12: case 15:
        p().bLayer = 2;
        p().bIpVersion = 1;
        p().boNdp = 1;
        frame(0, 0, 128);
        start(i);
        service(i, TEST_EV_ACTIVATED, 20, line(1));
        pid_ = program(i);
        if (target == 4) break;
        here.ce(i, 130, {0, 0x11, 0x22, 0x33, 0x44, 0x66});
        end_program(i, pid_, 0);
        pid_ = 0;
        here.cc(IPC_MAIN_CTRL, i, TEST_EV_STOP);
        if (target == 12) break;
        t.take(here);
        expire(t);
        break;
      case 116:
        // The kill state with the data path on: the forerun's guard ran out, the generator
        // ignores SIGTERM.
        start(i);
        pid_ = program(i, true);
        here.ce(i, EVENT_CE_TEST_PKT_GEN_READY);
        hal_data_path(i, 2, 0x1234);
        t.take(here);
        expire(t);
        target = 16;
        break;
      case 5: case 6: case 7: case 8: case 9: case 10: case 16:
        if (target == 8) a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = fake_register;
        start(i);
        pid_ = program(i, target == 16);
        if (target == 16) {
          t.take(here);
          expire(t);
          break;
        }
        if (target == 5) break;
        here.ce(i, EVENT_CE_TEST_PKT_GEN_READY);
        if (target == 6) break;
        hal_data_path(i, 2, 0x1234);
        if (target == 7) break;
        report(i, EVENT_CE_TEST_PKT_GEN_RESULT, target == 8 ? 50 : 0);
        here.ce(i, EVENT_CE_TEST_PKT_GEN_DONE);
        if (target == 10) {
          end_program(i, pid_, 0);
          pid_ = 0;
        }
        break;
      default:
        FAIL() << "no way to state " << target;
    }
    ASSERT_EQ(state(i), target);
    system_errors();
    records(i);
    to_sv();
    to_hal();
    to_pgc_events();
    net.clear();
    t.take(here);
  }

  TimerWatch t;
  pid_t pid_ = 0;
  testsupport::NetsysRecord net;  // the CPU-side interface's commands, kept instead of run
};

TEST_P(Rfc2544Exits, StopAndExpiry) {
  const ExitRow &r = GetParam();
  drive(r.from);
  if (HasFatalFailure()) return;
  if (r.input == Input::STOP) {
    here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  } else {
    expire(t);
  }
  EXPECT_EQ(state(0), r.next);
  EXPECT_EQ(end_record(0), r.end);
  const std::vector<Bytes> errors = system_errors();
  const std::vector<Bytes> recs = records(0);
  bool sent = false, stopped = false;
  for (const Bytes &rec : recs) {
    if (rec[0] == 0) sent = true;
    if (rec == Bytes{60, 4, 0, 0}) stopped = true;
  }
  EXPECT_EQ(sent, r.sent) << testing::PrintToString(recs);
  EXPECT_EQ(stopped, r.stopped_ind);
  EXPECT_EQ(to_sv(), r.sv);
  EXPECT_EQ(to_pgc_events(), r.pgc);
  std::vector<uint32_t> offs;
  for (const Sent &s : to_hal()) {
    if (s.event() == 1 && get_be32(&s.bytes[16]) == 0) offs.push_back(get_be32(&s.bytes[16 + 28]));
  }
  EXPECT_EQ(offs, r.hal_off) << "data path switch-offs";
  const std::vector<std::string> restore{"ifconfig tgd0 down", "ifconfig tgd0 hw ether 02:00:00:00:AA:01 192.0.2.2 up"};
  const std::vector<std::string> cmds = net.take_lines();
  EXPECT_EQ(cmds == restore, r.restored) << "the CPU-side interface restored: " << testing::PrintToString(cmds);
  if (pid_ != 0) {
    const int status = wait_program(pid_, r.signal != 0 ? 5000 : 0);
    if (r.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signal) << status;
    } else {
      EXPECT_EQ(status, -1) << "the program was left running";
    }
  }
  if (r.system_error.empty()) {
    EXPECT_TRUE(errors.empty());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ((Bytes{errors[0][1], errors[0][0]}), r.system_error) << "restart flag, origin";
  }
}

using SV = std::vector<std::pair<int, int>>;
using EV = std::vector<int>;
const Input STOP = Input::STOP, EXPIRY = Input::EXPIRY;

INSTANTIATE_TEST_SUITE_P(
    EveryState, Rfc2544Exits,
    ::testing::Values(
        ExitRow{"stop awaiting the rates", 1, STOP, 0, {0, 1, 0, 0}, true, true, {}, {}, 0, {}},
        ExitRow{"stop starting service 20", 2, STOP, 13, {1, 0, 0, 0}, false, true, {{9, 20}}, {}, 0, {}},
        ExitRow{"stop while arping runs", 3, STOP, 11, {1, 1, 0, 0}, false, true, {}, {}, 0, {}},
        ExitRow{"stop while ndisc6 runs", 4, STOP, 12, {1, 1, 0, 0}, false, true, {}, {}, 0, {}},
        ExitRow{"stop starting the generator", 5, STOP, 16, {1, 1, 0, 0}, false, true, {}, {101}, 0, {}},
        ExitRow{"stop switching the data path on", 6, STOP, 9, {1, 1, 0, 0}, false, true, {}, {101}, 0, {}},
        ExitRow{"stop in the forerun", 7, STOP, 9, {1, 1, 0, 0}, false, true, {}, {101}, 0, {}},
        ExitRow{"stop in a sub-test", 8, STOP, 9, {1, 1, 0, 0}, false, false, {}, {101}, 0, {}},
        ExitRow{"stop awaiting the generator's end", 9, STOP, 9, {1, 0, 0, 0}, false, false, {}, {}, 0, {}},
        ExitRow{"stop switching the data path off", 10, STOP, 0, {1, 1, 1, 0}, true, false, {}, {}, 0, {}},
        ExitRow{"stop awaiting the service's end", 13, STOP, 13, {1, 0, 0, 0}, false, false, {}, {}, 0, {}},
        ExitRow{"service 20 does not come", 2, EXPIRY, 13, {0, 67, 0, 0}, false, false, {{9, 20}}, {}, 0, {}},
        ExitRow{"arping does not finish", 3, EXPIRY, 0, {0, 68, 0, 0}, true, false, {{9, 20}}, {}, SIGKILL, {}},
        ExitRow{"ndisc6 does not finish", 4, EXPIRY, 0, {0, 91, 0, 0}, true, false, {{9, 20}}, {}, SIGKILL, {}},
        ExitRow{"the generator does not start", 5, EXPIRY, 16, {0, 62, 0, 0}, false, false, {}, {}, SIGTERM, {}},
        ExitRow{"the data path does not come", 6, EXPIRY, 16, {0, 62, 0, 0}, false, false, {}, {}, SIGTERM, {}},
        ExitRow{"the forerun does not report", 7, EXPIRY, 16, {0, 62, 0, 0}, false, false, {}, {}, SIGTERM, {}},
        ExitRow{"a sub-test hears nothing", 8, EXPIRY, 9, {0, 62, 0, 0}, false, false, {}, {101}, 0, {}},
        ExitRow{"the generator does not exit", 9, EXPIRY, 16, {0, 55, 0, 0}, false, false, {}, {}, SIGTERM, {}},
        ExitRow{"hal_ctrl does not answer the switch-off", 10, EXPIRY, 0, {1, 0, 1, 0}, true, false, {}, {}, 0, {}},
        ExitRow{"arping does not end after a stop", 11, EXPIRY, 13, {1, 68, 0, 0}, false, false, {{9, 20}}, {},
                SIGTERM, {}},
        ExitRow{"ndisc6 gone, stop answered by nothing", 12, EXPIRY, 15, {1, 91, 0, 0}, false, false, {}, {}, 0, {}},
        ExitRow{"the service's stop report does not come", 13, EXPIRY, 0, {0, 67, 0, 0}, true, false, {}, {}, 0, {}},
        ExitRow{"arping does not end after SIGTERM", 14, EXPIRY, 0, {0, 68, 0, 0}, true, false, {{9, 21}}, {}, 0,
                {0, 90}},
        ExitRow{"ndisc6 does not end after SIGTERM", 15, EXPIRY, 0, {0, 91, 0, 0}, true, false, {}, {}, 0, {0, 132}},
        ExitRow{"the generator does not end after SIGTERM", 16, EXPIRY, 0, {0, 62, 0, 0}, true, false, {}, {}, SIGKILL,
                {1, 70}},
        ExitRow{"the generator does not end after SIGTERM, data path on", 116, EXPIRY, 0, {0, 62, 0, 0}, true, false, {},
                {}, SIGKILL, {1, 70}, {0x1234}, true}));

}  // namespace
