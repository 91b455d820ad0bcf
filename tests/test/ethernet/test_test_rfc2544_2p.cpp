// The two-port RFC 2544 machine (type 45) in test_ctrl run by the test process (TcHere), which owns
// the queues of sv_ctrl, hal_ctrl, trace_ctrl, the timer service and pkt_gen_ctrl and reads back
// everything the machine sends; pkt_gen_ctrl is recorded (the test reports its start and end as
// its control process would), or, in the last groups, the real stand-in runs. The interface
// commands are read from the root's command log; in the last group they run for real in a network
// namespace of the test's own, and ip reads back what they did.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/namespaces.h"
#include "support/sandbox.h"
#include "test/core/tc_here.h"
#include "rfc2544_here.h"
#include "test/ethernet/source/test_rfc2544_2p.h"
#include "test/ethernet/source/test_rfc2544_framelossrate.h"
#include "test/ethernet/source/test_rfc2544_latency.h"
#include "test/ethernet/source/test_rfc2544_throughput.h"

namespace {

using testctrltest::hanging_program;
using testctrltest::Sent;
using testctrltest::TcHere;
using testctrltest::TimerWatch;
using testctrltest::wait_program;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t TYPE = 45;
constexpr uint8_t PROFILE_A = 5, PROFILE_B = 6;

// A fake sub-test: running after its start until the generator reports the end of a trial (event
// 100), which ends it; a stop or the generator's end ends it too. It notes the direction it ran in.
std::vector<uint32_t> g_sub_directions;
void fake_idle(uint32_t);
void fake_running(TEST_CTX_TYPE &ctx);
const ADT_SM_STATE_DEF_TYPE kFake[2] = {{0, "FAKE_IDLE", fake_idle},
                                        {1, "FAKE_RUNNING", nullptr, LINE_STATE_THUNK<fake_running>::run}};
RFC2544_DATA_TYPE *g_fake_data = nullptr;
void fake_idle(uint32_t) {
  g_sub_directions.push_back(g_fake_data->dwDirection.get());
  adt_sm_set_state_id(&g_fake_data->ptSubSm, 1);
}
void fake_running(TEST_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = ctx.ptMsg;
  const uint16_t ev = msg_type(m) == MSG_CE_TEST_COMMON ? get_be16(m->abBody) : 0;
  if (msg_type(m) == MSG_CC_COMMON || ev == 100 || ev == 4) adt_sm_set_state_id(&g_fake_data->ptSubSm, 0);
}
void fake_register(TEST_CTX_TYPE &, RFC2544_DATA_TYPE *d) {
  g_fake_data = d;
  adt_sm_new_with_states(&d->ptSubSm, kFake, 2, 0);
}

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0xAA, 0x01};
const uint8_t kMacB[6] = {0x02, 0, 0, 0, 0xBB, 0x02};

class Rfc2544TwoPortBase : public Rfc2544Here {
 protected:
  explicit Rfc2544TwoPortBase(bool own_generator_queue = true) : Rfc2544Here(own_generator_queue) {}

  void SetUp() override {
    testctrltest::record_programs();
    here.select_access(3);
    ptTest->tConf.a1tIpProfile[0].tTwoPortRefs.bRfc2544ProfileA = PROFILE_A;
    ptTest->tConf.a1tIpProfile[0].tTwoPortRefs.bRfc2544ProfileB = PROFILE_B;
    ptTest->dwLineInfo = 2;
    for (RFC2544_PROFILE_COPY_TYPE *q : {&p(PROFILE_A), &p(PROFILE_B)}) {
      memset(q, 0, sizeof *q);
      q->a1tTestSlot[0] = {RFC2544_KIND_THROUGHPUT, 1};
      q->tMaxRate.bType = TEST_RATE_SHARE;
      q->tMaxRate.wShare = 10000;
      put_be16(q->abTpTrial + 10, 1000);  // throughput steps of 10 %
    }
    frame(p(PROFILE_A), 0, 0, 64);
    frame(p(PROFILE_B), 0, 0, 1518);
    a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = fake_register;
    g_sub_directions.clear();
  }
  void TearDown() override {
    a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
    for (uint8_t i = 0; i < TEST_NOF_INSTANCES; ++i) {
      if (ptTest->a1tInst[i].eTestType != TYPE || !test_select(ctx, i)) continue;
      rfc2544_sub_test_free(rfc2544_2p_port(ctx, 0));
      rfc2544_sub_test_free(rfc2544_2p_port(ctx, 1));
    }
    end_programs();
  }

  RFC2544_PROFILE_COPY_TYPE &p(uint8_t index) {
    return *reinterpret_cast<RFC2544_PROFILE_COPY_TYPE *>(&ptTest->tConf.a1tRfc2544Profile[index]);
  }
  static void frame(RFC2544_PROFILE_COPY_TYPE &q, int slot, uint8_t record, uint16_t size) {
    q.a1tFrameSlot[slot] = {record, 1};
    q.a1tFrame[record].wFrameSize = size;
  }

  // The services' information: port A "tpa0" 192.0.2.2/24, port B "tpb0.4" 198.51.100.2/24.
  static Bytes line(bool b) {
    Bytes l(1985, 0);
    memcpy(&l[0], b ? kMacB : kMacA, 6);
    l[6] = 2, l[7] = b ? 100 : 2, l[8] = b ? 51 : 0, l[9] = b ? 198 : 192;
    l[10] = 0, l[11] = 255, l[12] = 255, l[13] = 255;
    strcpy(reinterpret_cast<char *>(&l[1752]), b ? "tpb0.4" : "tpa0");
    strcpy(reinterpret_cast<char *>(&l[1772]), b ? "tpb6" : "tpa6");
    l[1953] = 7;
    return l;
  }

  // Started to the rates' answer (without it: waiting for the rates); port A's service on the
  // interface `port_a`.
  void start(uint8_t index, const char *port_a = "tpa0", bool rates = true) {
    here.start(index, TYPE, 0, 1);
    Bytes a = line(false);
    strcpy(reinterpret_cast<char *>(&a[1752]), port_a);
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, a, 0);
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 1, line(true), 0);
    here.hal(index, TEST_EV_ACTIVATED);
    if (!rates) return;
    Bytes body(1 + 10, 0);
    body[0] = TEST_INFO_EV_RATES;
    uint8_t r[5] = {2};  // in kbit/s
    put_be32(&r[1], link_kbit_);
    memcpy(&body[1], r, 5);
    memcpy(&body[6], r, 5);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON_INFO, body);
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // hal_ctrl's answer on the data path; body_size 39 holds the VLAN at message bytes 52..53.
  void hal_data_path(uint8_t index, uint16_t vlan, std::size_t body_size = TEST_CC_TEST_COMMON_BODY) {
    Bytes body(body_size, 0);
    body[0] = 2;
    if (body_size >= TEST_CC_TEST_COMMON_BODY) put_be16(&body[52 - 15], vlan);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TEST_COMMON, body);
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // One forerun direction: its result with rx frames, then its end.
  void forerun(uint8_t index, uint32_t rx) {
    report(index, EVENT_CE_TEST_PKT_GEN_RESULT, rx);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);
  }
  void end_program(uint8_t index, pid_t pid, int status) {
    kill(-pid, SIGKILL);
    wait_program(pid);
    here.program_ended(index, status);
  }
  // The records: 61 its direction byte, 60 its three bytes, 0 its first two, 76 whole.
  std::vector<Bytes> records(uint8_t index) {
    std::vector<Bytes> out;
    for (Bytes &r : here.records(index)) {
      const std::size_t n = r[0] == 61 ? 2 : r[0] == 60 ? 4 : r[0] == 0 ? 3 : r.size();
      if (r.size() > n) r.resize(n);
      out.push_back(r);
    }
    return out;
  }
  std::vector<Sent> to_pgc() { return here.take(IPC_PKT_GEN_CTRL); }
  std::vector<std::pair<int, int>> to_sv() {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : here.take(IPC_SV_CTRL)) {
      if (s.at(6) == 22 || s.at(6) == 23) out.emplace_back(s.event(), s.at(6));
    }
    return out;
  }
  // Up to the forerun (state 5): pkt_gen_ctrl started and ready, the data path on with VLAN 7.
  pid_t to_forerun(uint8_t index) {
    start(index);
    const pid_t pid = program(index);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_READY);
    hal_data_path(index, 7);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_FORERUN);
    return pid;
  }
  // The teardown from state 8: the program ends with 0, the data path goes off, the end record.
  Sent teardown(uint8_t index, pid_t pid) {
    EXPECT_EQ(state(index), RFC2544_2P_STATE_END_AWAITING_RFC);
    to_hal();
    end_program(index, pid, 0);
    const std::vector<Sent> off = to_hal();
    EXPECT_EQ(off.size(), 1u);
    hal_data_path(index, 0);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_IDLE);
    return off.empty() ? Sent{} : off[0];
  }

  uint32_t link_kbit_ = 100000;  // both ports' line rate
};

class Rfc2544TwoPort : public Rfc2544TwoPortBase {};

// The whole run with a throughput sub-test per direction: the records in their order, the two
// forerun directions with the MACs swapped, the second forerun, the data path off with port B's
// index, the CPU interfaces (port A's kept, port B's VLAN interface with the derived MAC) at the
// data path's start and again at its end.
TEST_F(Rfc2544TwoPort, BothDirectionsWithTheirSubTests) {
  const pid_t pid = to_forerun(0);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig tpa0 down", "ifconfig tpa0 hw ether 02:00:00:00:AA:01 192.0.2.2 up",
                                                  "ifconfig tpb0.7 down",
                                                  "ifconfig tpb0.7 hw ether 02:00:00:03:BB:02 0.0.0.0 up"}));
  const std::vector<Sent> on = to_hal();
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(get_be32(&on[0].bytes[16]), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&on[0].bytes[20])), "tpa0");
  std::vector<Bytes> recs = records(0);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], (Bytes{61, 1}));
  EXPECT_EQ(recs[1], (Bytes{60, 0, 0, 0}));
  ASSERT_EQ(recs[2].size(), 100u);
  EXPECT_EQ(Bytes(recs[2].begin() + 2, recs[2].begin() + 8), Bytes(kMacA, kMacA + 6)) << "port A at 16";
  EXPECT_EQ(recs[2][1 + 49], 1);
  EXPECT_EQ(Bytes(recs[2].begin() + 52, recs[2].begin() + 58), Bytes(kMacB, kMacB + 6)) << "port B at 66";
  EXPECT_EQ(recs[3], (Bytes{60, 0, 0, 0}));

  std::vector<Sent> pgc = to_pgc();
  ASSERT_EQ(pgc.size(), 1u);
  EXPECT_EQ(pgc[0].at(15) << 8 | pgc[0].at(16), EVENT_CE_TEST_PKT_GEN_CONFIG);
  EXPECT_EQ(Bytes(&pgc[0].bytes[17 + 1], &pgc[0].bytes[17 + 7]), Bytes(kMacA, kMacA + 6)) << "A sends";
  EXPECT_EQ(Bytes(&pgc[0].bytes[17 + 7], &pgc[0].bytes[17 + 13]), Bytes(kMacB, kMacB + 6)) << "to B";
  EXPECT_EQ(get_be32(&pgc[0].bytes[17 + 80]), 50u);
  forerun(0, 50);
  pgc = to_pgc();
  ASSERT_EQ(pgc.size(), 1u);
  EXPECT_EQ(Bytes(&pgc[0].bytes[17 + 1], &pgc[0].bytes[17 + 7]), Bytes(kMacB, kMacB + 6)) << "B sends";
  EXPECT_EQ(Bytes(&pgc[0].bytes[17 + 7], &pgc[0].bytes[17 + 13]), Bytes(kMacA, kMacA + 6)) << "to A";
  EXPECT_EQ(get_be32(&pgc[0].bytes[17 + 93]), 1u) << "port B's index selects the port";
  forerun(0, 50);
  EXPECT_EQ(state(0), RFC2544_2P_STATE_ACTIVATED_RFC);
  EXPECT_EQ(records(0), (std::vector<Bytes>{{61, 1}, {60, 1, 1, 1}}));
  EXPECT_EQ(g_sub_directions, (std::vector<uint32_t>{1}));

  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);  // direction 1's sub-test ends: the second forerun
  EXPECT_EQ(state(0), RFC2544_2P_STATE_FORERUN_P2P1);
  pgc = to_pgc();
  ASSERT_EQ(pgc.size(), 1u);
  EXPECT_EQ(Bytes(&pgc[0].bytes[17 + 1], &pgc[0].bytes[17 + 7]), Bytes(kMacB, kMacB + 6));
  report(0, EVENT_CE_TEST_PKT_GEN_RESULT, 0);  // not judged
  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);
  EXPECT_EQ(state(0), RFC2544_2P_STATE_ACTIVATED_RFC);
  EXPECT_EQ(records(0), (std::vector<Bytes>{{61, 2}}));
  EXPECT_EQ(g_sub_directions, (std::vector<uint32_t>{1, 2}));

  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);
  pgc = to_pgc();
  ASSERT_EQ(pgc.size(), 1u);
  EXPECT_EQ(pgc[0].at(15) << 8 | pgc[0].at(16), EVENT_CE_TEST_PKT_GEN_EXIT);
  commands();
  const Sent off = teardown(0, pid);
  EXPECT_EQ(get_be32(&off.bytes[16]), 0u);
  EXPECT_EQ(get_be32(&off.bytes[16 + 28]), 1u) << "switched off with port B's index";
  EXPECT_EQ(commands().size(), 4u) << "the same calls at the end";
  EXPECT_EQ(records(0), (std::vector<Bytes>{{0, 1, 0}}));
}

// The profile checks at the start: each refusal's detail and the one end record.
TEST_F(Rfc2544TwoPort, StartRefusals) {
  struct Case {
    const char *name;
    void (*set)(RFC2544_PROFILE_COPY_TYPE &a, RFC2544_PROFILE_COPY_TYPE &b);
    Bytes end;  // result, code, normal exit, detail
  };
  const Case cases[] = {
      {"IP layer, A byte 26", [](auto &a, auto &) { a.bLayer = 2, a.bIpVersion = 1; }, {0, 69, 0, 13}},
      {"IP layer, B byte 27", [](auto &a, auto &b) { a.bLayer = 2, b.bAddressByte = 1; }, {0, 69, 0, 14}},
      {"IP layer, both", [](auto &a, auto &b) { a.bLayer = 2, a.bAddressByte = 1, b.bIpVersion = 1; }, {0, 69, 0, 15}},
      {"1597 on A", [](auto &a, auto &) { frame(a, 3, 2, 1597); }, {0, 69, 1, 4}},
      {"1597 on B", [](auto &, auto &b) { frame(b, 1, 1, 1597); }, {0, 69, 1, 5}},
      {"1597 on both", [](auto &a, auto &b) { frame(a, 1, 1, 9000), frame(b, 1, 1, 1597); }, {0, 69, 1, 6}},
      {"1597 on B, IPv6", [](auto &, auto &b) { frame(b, 1, 1, 1597), b.bLayer = 2, b.bIpVersion = 1; },
       {0, 69, 1, 8}},
      {"1597 on both, B IPv6",
       [](auto &a, auto &b) { frame(a, 1, 1, 1597), frame(b, 1, 1, 1597), b.bLayer = 3, b.bIpVersion = 1; },
       {0, 69, 1, 9}},
      {"1597 on A before a last slot naming record 9",
       [](auto &a, auto &) { frame(a, 1, 1, 1597), a.a1tFrameSlot[2] = {9, 1}; }, {0, 69, 1, 4}},
      {"1597 on B before a last slot of frame size 0", [](auto &, auto &b) { frame(b, 1, 1, 1597), frame(b, 2, 2, 0); },
       {0, 69, 1, 5}},
      {"latency alone on A", [](auto &a, auto &) { a.a1tTestSlot[0] = {1, 1}, a.bLatencyRateSource = 2; },
       {0, 69, 0, 1}},
      {"latency alone on B", [](auto &, auto &b) { b.a1tTestSlot[0] = {1, 1}, b.bLatencyRateSource = 2; },
       {0, 69, 0, 2}},
      {"latency alone on both",
       [](auto &a, auto &b) {
         a.a1tTestSlot[0] = b.a1tTestSlot[0] = {1, 1};
         a.bLatencyRateSource = b.bLatencyRateSource = 2;
       },
       {0, 69, 0, 3}},
      {"kind 3 only", [](auto &a, auto &) { a.a1tTestSlot[0] = {3, 1}; }, {0, 61, 0, 0}},
      {"no frame size on A", [](auto &a, auto &) { memset(a.a1tFrameSlot, 0, sizeof a.a1tFrameSlot); }, {0, 61, 0, 0}},
      {"A's only frame-size slot names record 9", [](auto &a, auto &) { a.a1tFrameSlot[0] = {9, 1}; }, {0, 61, 0, 0}},
      {"A's only frame-size record has size 0", [](auto &a, auto &) { a.a1tFrame[0].wFrameSize = 0; }, {0, 61, 0, 0}},
      {"throughput step 0 on A", [](auto &a, auto &) { put_be16(a.abTpTrial + 10, 0); }, {0, 69, 0, 11}},
      {"throughput step 0 on B", [](auto &, auto &b) { put_be16(b.abTpTrial + 10, 0); }, {0, 69, 0, 12}},
      {"latency from throughput on B, step 0",
       [](auto &, auto &b) {
         b.a1tTestSlot[1] = {1, 1}, b.bLatencyRateSource = 2;
         put_be16(b.abTpTrial + 10, 0);
       },
       {0, 69, 0, 12}},
  };
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.set(p(PROFILE_A), p(PROFILE_B));
    start(index);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_IDLE);
    EXPECT_EQ(end_record(index), c.end);
    std::vector<Bytes> recs = records(index);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], (Bytes{61, 1}));
    EXPECT_EQ(recs[1][0], 0);
    EXPECT_TRUE(to_pgc().empty());
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.sv(index, TEST_EV_DEACTIVATED, 1);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    index = static_cast<uint8_t>((index + 1) % 4);
  }
  // An earlier large frame size followed by a small one in a later enabled slot passes.
  SetUp();
  frame(p(PROFILE_A), 0, 0, 9000);
  frame(p(PROFILE_A), 1, 1, 1596);
  start(5);
  EXPECT_EQ(state(5), RFC2544_2P_STATE_STARTING_RFC);
}

// A direction without frames ends the forerun with its results: no sub-test, the exit, the end.
TEST_F(Rfc2544TwoPort, ADirectionWithoutFrames) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "A to B silent" : "B to A silent");
    const uint8_t index = first ? 0 : 1;
    g_sub_directions.clear();
    const pid_t pid = to_forerun(index);
    records(index);
    forerun(index, first ? 0 : 50);
    forerun(index, first ? 50 : 0);
    EXPECT_EQ(records(index), (std::vector<Bytes>{{60, 2, static_cast<uint8_t>(first ? 0 : 1), static_cast<uint8_t>(first ? 1 : 0)}}));
    std::vector<Sent> pgc = to_pgc();
    ASSERT_FALSE(pgc.empty());
    EXPECT_EQ(pgc.back().at(15) << 8 | pgc.back().at(16), EVENT_CE_TEST_PKT_GEN_EXIT);
    teardown(index, pid);
    EXPECT_EQ(records(index), (std::vector<Bytes>{{0, 1, 0}}));
    EXPECT_TRUE(g_sub_directions.empty());
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.sv(index, TEST_EV_DEACTIVATED, 1);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
  }
}

// Profile B without an enabled sub-test (none, or no usable frame size: none enabled, or only one
// naming no record or a record of size 0): direction 2 sends its record 61 and the end record with
// code 61, then tells the generator to end; the teardown sends no second end record.
TEST_F(Rfc2544TwoPort, ProfileBWithoutSubTestEndsWithOneRecord) {
  struct Case {
    const char *name;
    void (*set)(RFC2544_PROFILE_COPY_TYPE &);
  } cases[] = {
      {"no sub-test", [](RFC2544_PROFILE_COPY_TYPE &b) { b.a1tTestSlot[0] = {RFC2544_KIND_THROUGHPUT, 0}; }},
      {"no frame size", [](RFC2544_PROFILE_COPY_TYPE &b) { memset(b.a1tFrameSlot, 0, sizeof b.a1tFrameSlot); }},
      {"the only frame-size slot names record 9", [](RFC2544_PROFILE_COPY_TYPE &b) { b.a1tFrameSlot[0] = {9, 1}; }},
      {"the only frame-size record has size 0", [](RFC2544_PROFILE_COPY_TYPE &b) { b.a1tFrame[0].wFrameSize = 0; }},
  };
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.set(p(PROFILE_B));
    const pid_t pid = to_forerun(index);
    forerun(index, 50);
    forerun(index, 50);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);   // direction 1's sub-test ends
    records(index);
    to_pgc();
    here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);   // the second forerun
    EXPECT_EQ(records(index), (std::vector<Bytes>{{61, 2}, {0, 0, 61}}));
    const std::vector<Sent> pgc = to_pgc();
    ASSERT_EQ(pgc.size(), 1u);
    EXPECT_EQ(pgc[0].at(15) << 8 | pgc[0].at(16), EVENT_CE_TEST_PKT_GEN_EXIT);
    EXPECT_EQ(end_record(index), (Bytes{0, 61, 0, 0}));
    teardown(index, pid);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_IDLE);
    EXPECT_TRUE(records(index).empty()) << "one end record";
    EXPECT_EQ(g_sub_directions, (std::vector<uint32_t>{1}));
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.sv(index, TEST_EV_DEACTIVATED, 1);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    g_sub_directions.clear();
    ++index;
  }
}

// Whether the end record went out already is the instance's own: another instance's test that ends
// while the owner's teardown runs (a test waiting for its link rates, stopped) sends its own end
// record, and the owner, whose profile B ended its run with the record of code 61, sends no second.
TEST_F(Rfc2544TwoPort, EachInstanceSendsOneEndRecord) {
  p(PROFILE_B).a1tTestSlot[0] = {RFC2544_KIND_THROUGHPUT, 0};
  const pid_t pid = to_forerun(0);
  forerun(0, 50);
  forerun(0, 50);
  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);  // direction 1's sub-test ends
  here.ce(0, EVENT_CE_TEST_PKT_GEN_DONE);  // the second forerun: profile B has no sub-test
  EXPECT_EQ(records(0).back(), (Bytes{0, 0, 61}));
  ASSERT_EQ(state(0), RFC2544_2P_STATE_END_AWAITING_RFC) << "the owner's teardown runs";

  start(1, "tpa0", false);
  ASSERT_EQ(state(1), RFC2544_2P_STATE_LINK_SPEED_AWAITING);
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  EXPECT_EQ(state(1), RFC2544_2P_STATE_IDLE);
  EXPECT_EQ(records(1), (std::vector<Bytes>{{60, 4, 0, 0}, {0, 0, 1}})) << "the stopped instance's end record";

  teardown(0, pid);
  EXPECT_TRUE(records(0).empty()) << "the owner's end record went out once";
}

// The guards of the start: a second two-port test is refused while one runs; hal_ctrl's answer
// without the VLAN is dropped; on a line that needs the internal service, its time-out stops the
// service before the end.
TEST_F(Rfc2544TwoPort, GuardsOfTheStart) {
  to_forerun(0);
  start(1);
  EXPECT_EQ(state(1), RFC2544_2P_STATE_IDLE);
  const std::vector<Bytes> recs = records(1);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()[0], 0);
  EXPECT_EQ(end_record(1)[0], 0);
  EXPECT_NE(here.log().find("this one is refused"), std::string::npos);

  // hal_ctrl's answer without a VLAN: logged and dropped (the guard ends the wait).
  SetUp();
  start(2);
  EXPECT_EQ(state(2), RFC2544_2P_STATE_IDLE) << "refused too while instance 0 runs";
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
}

TEST_F(Rfc2544TwoPort, HalAnswerWithoutVlanAndServiceTimeout) {
  TimerWatch t;
  ptTest->dwLineInfo = 0;
  start(3);
  EXPECT_EQ(state(3), RFC2544_2P_STATE_STARTING_SERVICE_INTERN_M);
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_ACTIVATE, 22}}));
  t.take(here);
  here.handle(t.expiry());
  EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 22}}));
  EXPECT_EQ(state(3), RFC2544_2P_STATE_END_AWAITING_SV_INTERN_M);
  here.sv(3, TEST_EV_DEACTIVATED, 22);
  EXPECT_EQ(state(3), RFC2544_2P_STATE_IDLE);
  EXPECT_EQ(end_record(3), (Bytes{0, 67, 0, 0}));
  records(3);

  ptTest->dwLineInfo = 2;
  start(0);
  program(0);
  here.ce(0, EVENT_CE_TEST_PKT_GEN_READY);
  commands();
  hal_data_path(0, 7, 30);
  EXPECT_EQ(state(0), RFC2544_2P_STATE_DATAPATH_ENABLE);
  EXPECT_TRUE(commands().empty());
  EXPECT_NE(here.log().find("without a VLAN, dropped"), std::string::npos);
  EXPECT_TRUE(to_pgc().empty());
}

// pkt_gen_ctrl that does not end after SIGTERM: the kill guard still ends the test, with the
// data path switched off; without a pid the guard runs all the same.
TEST_F(Rfc2544TwoPort, KillGuardEndsAndSwitchesTheDataPathOff) {
  to_forerun(0);
  TimerWatch t;
  t.take(here);
  here.handle(t.expiry());  // no forerun report: code 62, kill
  EXPECT_EQ(state(0), RFC2544_2P_STATE_KILL_RFC);
  EXPECT_EQ(t.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{6, 30}}));
  to_hal();
  here.handle(t.expiry());
  EXPECT_EQ(state(0), RFC2544_2P_STATE_IDLE);
  const std::vector<Sent> off = to_hal();
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(get_be32(&off[0].bytes[16]), 0u);
  EXPECT_EQ(end_record(0)[1], 62);

  // No start report: state 3's guard kills, and the kill guard still ends the test.
  start(1);
  t.take(here);
  here.handle(t.expiry());
  EXPECT_EQ(state(1), RFC2544_2P_STATE_KILL_RFC);
  t.take(here);
  here.handle(t.expiry());
  EXPECT_EQ(state(1), RFC2544_2P_STATE_IDLE);
  EXPECT_TRUE(to_hal().empty()) << "the data path was never on";
}

// Internal service 22 at IPv4 stays in use; at IPv6 the test changes to 23 through 22's stop; on a
// line of value 0 the data path takes the internal service's interface.
TEST_F(Rfc2544TwoPort, InternalServices) {
  ptTest->dwLineInfo = 0;
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6: service 23" : "IPv4: service 22");
    const uint8_t index = ipv6 ? 1 : 0;
    start(index);
    EXPECT_EQ(records(index), (std::vector<Bytes>{{61, 1}, {60, 3, 0, 0}}));
    EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_ACTIVATE, 22}}));
    Bytes info = line(false);
    strcpy(reinterpret_cast<char *>(&info[1752]), "isv0");
    strcpy(reinterpret_cast<char *>(&info[1772]), "isv6");
    info[268] = ipv6 ? 1 : 0;
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 22, info, 0);
    if (ipv6) {
      EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, 22}}));
      here.sv(index, TEST_EV_DEACTIVATED, 22);
      EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_ACTIVATE, 23}}));
      Bytes info23 = line(false);
      strcpy(reinterpret_cast<char *>(&info23[1772]), "isv23");
      here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 23, info23, 0);
    }
    EXPECT_EQ(state(index), RFC2544_2P_STATE_STARTING_RFC);
    const pid_t pid = program(index);
    here.ce(index, EVENT_CE_TEST_PKT_GEN_READY);
    const std::vector<Sent> on = to_hal();
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&on[0].bytes[20])), ipv6 ? "isv23" : "isv0");
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_END_AWAITING_RFC);
    end_program(index, pid, 0);
    to_hal();
    hal_data_path(index, 0);
    EXPECT_EQ(to_sv(), (std::vector<std::pair<int, int>>{{TEST_EV_DEACTIVATE, ipv6 ? 23 : 22}}));
    here.sv(index, TEST_EV_DEACTIVATED, ipv6 ? 23 : 22);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_IDLE);
    EXPECT_EQ(end_record(index)[1], TEST_ERROR_STOPPED);
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.sv(index, TEST_EV_DEACTIVATED, 1);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
  }
}

// A stop in state 3 sends the exit and waits for the program's end in state 11; in states 4 to 7 in
// state 8. A stale expiry is ignored there; the program's exit status 3 is code 72 with detail 3.
TEST_F(Rfc2544TwoPort, StopsAndStaleExpiries) {
  struct Case {
    const char *name;
    uint32_t at;
    uint32_t wait;
  } cases[] = {{"state 3", RFC2544_2P_STATE_STARTING_RFC, RFC2544_2P_STATE_KILL_RFC},
               {"state 4", RFC2544_2P_STATE_DATAPATH_ENABLE, RFC2544_2P_STATE_END_AWAITING_RFC},
               {"state 5", RFC2544_2P_STATE_FORERUN, RFC2544_2P_STATE_END_AWAITING_RFC},
               {"state 6", RFC2544_2P_STATE_FORERUN_P2P1, RFC2544_2P_STATE_END_AWAITING_RFC},
               {"state 7", RFC2544_2P_STATE_ACTIVATED_RFC, RFC2544_2P_STATE_END_AWAITING_RFC}};
  uint8_t index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TimerWatch t;
    start(index);
    const pid_t pid = program(index);
    if (c.at >= RFC2544_2P_STATE_DATAPATH_ENABLE) here.ce(index, EVENT_CE_TEST_PKT_GEN_READY);
    if (c.at >= RFC2544_2P_STATE_FORERUN) hal_data_path(index, 7);
    if (c.at >= RFC2544_2P_STATE_FORERUN_P2P1) forerun(index, 50), forerun(index, 50);
    if (c.at == RFC2544_2P_STATE_FORERUN_P2P1) here.ce(index, EVENT_CE_TEST_PKT_GEN_DONE);
    ASSERT_EQ(state(index), c.at);
    t.take(here);
    LX_MSG_TYPE *stale = t.expiry();
    here.ce(index, EVENT_CE_TEST_PKT_GEN_STATUS);  // a message that restarts no timer
    t.take(here);
    to_pgc();
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
    EXPECT_EQ(state(index), c.wait);
    const std::vector<Sent> pgc = to_pgc();
    ASSERT_EQ(pgc.size(), 1u);
    EXPECT_EQ(pgc[0].at(15) << 8 | pgc[0].at(16), EVENT_CE_TEST_PKT_GEN_EXIT);
    // An expiry of an earlier start of the timer is stale.
    here.handle(stale);
    EXPECT_EQ(state(index), c.wait);
    end_program(index, pid, 3 << 8);
    to_hal();
    if (state(index) == RFC2544_2P_STATE_DATAPATH_DISABLE) hal_data_path(index, 0);
    EXPECT_EQ(state(index), RFC2544_2P_STATE_IDLE);
    EXPECT_EQ(end_record(index), (Bytes{1, TEST_ERROR_STOPPED, 1, 0})) << "the stop's code stands";
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.sv(index, TEST_EV_DEACTIVATED, 1);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    index = static_cast<uint8_t>((index + 1) % 4);
  }
  // Without a stop: the program's status 3 is code 72 with its detail.
  const pid_t pid = to_forerun(5);
  end_program(5, pid, 3 << 8);
  to_hal();
  hal_data_path(5, 0);
  EXPECT_EQ(end_record(5), (Bytes{0, 72, 1, 3}));
}

// A data path over port B's own interface: one call for it, no VLAN interface.
TEST_F(Rfc2544TwoPort, DataPathOverPortBsInterface) {
  start(0, "xtpb0.4");  // at the default 100 Mbit/s
  program(0);
  here.ce(0, EVENT_CE_TEST_PKT_GEN_READY);
  commands();
  hal_data_path(0, 7);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig xtpb0.4 down",
                                                  "ifconfig xtpb0.4 hw ether 02:00:00:00:BB:02 198.51.100.2 up"}));
}

TEST(Rfc2544TwoPortNames, VlanNameIsBuiltBoundedAndChecked) {
  struct Case {
    const char *name;
    uint16_t vlan;
    bool ok;
    const char *out;
  } cases[] = {
      {"tpb0.4", 7, true, "tpb0.7"},       {"eth0.1.2", 300, true, "eth0.1.300"},
      {"tpb0", 7, false, ""},              {"abcdefghijklm.4", 65535, false, ""},
      {"a;b.4", 7, false, ""},             {"", 7, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char field[RFC2544_IF_NAME_SIZE] = {};
    strncpy(field, c.name, sizeof field);
    char out[16];
    EXPECT_EQ(rfc2544_2p_vlan_name(field, sizeof field, c.vlan, out), c.ok);
    EXPECT_STREQ(out, c.out);
  }
  char full[RFC2544_IF_NAME_SIZE];
  memset(full, 'x', sizeof full);  // no terminator within the field
  full[2] = '.';
  char out[16];
  EXPECT_TRUE(rfc2544_2p_vlan_name(full, sizeof full, 9, out));
  EXPECT_STREQ(out, "xx.9");
}

// ---- with the pkt_gen_ctrl stand-in ----

// The real stand-in started by its control process in model mode; the test plays hal_ctrl. Both
// forerun directions see frames, direction 1 and 2 run (no sub-test enabled in this build's table),
// and the test ends normally.
class Rfc2544TwoPortWithGenerator : public Rfc2544TwoPortBase {
 protected:
  Rfc2544TwoPortWithGenerator() : Rfc2544TwoPortBase(false) {}
  void SetUp() override {
    Rfc2544TwoPortBase::SetUp();
    a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = nullptr;
    testctrltest::stop_recording_programs();
    ASSERT_TRUE(here.with_outside_programs());
    mkdir(here.path("etc").c_str(), 0755);
  }
};

// Profiles A and B with throughput at one frame size each, which passes at the maximum rate: the
// forerun both ways, the throughput of direction 1, the second forerun, the throughput of
// direction 2, the exit, the data path off with port B's index, the normal end.
TEST_F(Rfc2544TwoPortWithGenerator, BothDirectionsWithThroughput) {
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
  for (uint8_t q : {PROFILE_A, PROFILE_B}) {
    uint8_t *b = reinterpret_cast<uint8_t *>(&p(q));
    b[422] = 1, b[426] = 1, b[427] = 3, b[431] = 5;  // throughput: 1-s trials, steps of 5 Mbit/s
  }
  std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\n";
  std::vector<Bytes> recs;
  std::vector<Sent> hal;
  start(0);
  const bool ended = testctrltest::pump_until(
      here, [&] { return state(0) == RFC2544_2P_STATE_IDLE; },
      [&] {
        for (Bytes &r : records(0)) recs.push_back(r);
        for (const Sent &h : to_hal()) {
          hal.push_back(h);
          hal_data_path(0, 7);
        }
      },
      60000);
  EXPECT_TRUE(ended) << here.log();
  for (Bytes &r : records(0)) recs.push_back(r);
  std::vector<Bytes> ids;
  int frame_results = 0;
  for (const Bytes &r : recs) {
    if (r[0] == 64) ++frame_results;
    if (r[0] == 0 || r[0] == 60 || r[0] == 61) ids.push_back(r);
    if (r[0] == 76) ids.push_back({76});
  }
  EXPECT_EQ(ids, (std::vector<Bytes>{{61, 1}, {60, 0, 0, 0}, {76}, {60, 0, 0, 0}, {61, 1}, {60, 1, 1, 1}, {61, 2},
                                     {0, 1, 0}}));
  EXPECT_EQ(frame_results, 2) << "one frame size per direction";
  ASSERT_EQ(hal.size(), 2u);
  EXPECT_EQ(get_be32(&hal[1].bytes[16 + 28]), 1u);
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}


// ---- the CPU interfaces in a namespace of the test's own ----

// ip run with the words given: its status and output.
testsupport::ChildResult ip(std::vector<std::string> words) {
  return testsupport::run_in_child([&] {
    std::vector<char *> argv = {const_cast<char *>("ip")};
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  });
}
bool ip_does(const std::vector<std::string> &words) {
  const testsupport::ChildResult r = ip(words);
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// An interface as the kernel has it: its MAC (lower case), its IPv4 addresses, whether it is up.
struct Link {
  std::string mac;
  std::vector<std::string> ipv4;
  bool up = false;
  bool operator==(const Link &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Link &l) {
  o << l.mac << (l.up ? " up" : " down");
  for (const std::string &a : l.ipv4) o << " " << a;
  return o;
}
Link link_of(const std::string &dev) {
  Link l;
  const std::string link = ip({"-o", "link", "show", "dev", dev}).out;
  const std::size_t at = link.find("link/ether ");
  if (at != std::string::npos) l.mac = link.substr(at + 11, 17);
  const std::size_t flags = link.find('<');
  l.up = flags != std::string::npos && link.substr(flags, link.find('>') - flags).find("UP") != std::string::npos;
  const std::string addrs = ip({"-o", "-4", "addr", "show", "dev", dev}).out;
  for (std::size_t a = addrs.find(" inet "); a != std::string::npos; a = addrs.find(" inet ", a + 1)) {
    const std::size_t from = a + 6;
    l.ipv4.push_back(addrs.substr(from, addrs.find(' ', from) - from));
  }
  return l;
}

// The namespace with port A's interface, port B's, port B's on hal_ctrl's VLAN 7 (plain veths by
// their names) and a data-path interface whose name holds port B's, entered before the sandbox root
// and the queues are made and left when the fixture is gone.
struct CpuInterfaces {
  std::string why = testsupport::ModuleHere::enter_namespaces({"tpa0", "tpb0.4", "tpb0.7", "xtpb0.4"});
  ~CpuInterfaces() { testsupport::leave_own_namespaces(); }
};

// The real stand-in in model mode and the real ifconfig of the root: the test reads back what the
// commands did to the interfaces. Before the start tpa0 holds port A's address and tpb0.7 an
// address of its own.
class Rfc2544TwoPortCpuInterfaces : public CpuInterfaces, public Rfc2544TwoPortWithGenerator {
 protected:
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
    Rfc2544TwoPortWithGenerator::SetUp();
    unsetenv("APPCORE_COMMAND_NORUN");  // the interface commands run for real here
    std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode dut\n";
    ASSERT_TRUE(ip_does({"addr", "add", "192.0.2.2/24", "dev", "tpa0"}));
    ASSERT_TRUE(ip_does({"addr", "add", "203.0.113.7/24", "dev", "tpb0.7"}));
    ASSERT_TRUE(ip_does({"link", "set", "tpb0.7", "address", "02:00:00:00:77:07"}));
  }
  // The run to its end; at_data_path runs right after hal_ctrl's answer that switched it on.
  void run(const std::function<void()> &at_data_path) {
    int answers = 0;
    const bool ended = testctrltest::pump_until(
        here, [&] { return state(0) == RFC2544_2P_STATE_IDLE; },
        [&] {
          for (std::size_t n = to_hal().size(); n > 0; --n) {
            hal_data_path(0, 7);
            if (++answers == 1) at_data_path();
          }
        },
        60000);
    EXPECT_TRUE(ended) << here.log();
    EXPECT_EQ(answers, 2);
  }
  // The ifconfig lines of the command log that name dev.
  std::vector<std::string> ifconfig_of(const std::string &dev) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(here.path("commands.log")));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ifconfig " + dev + " ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// Port A's interface keeps its MAC and address; port B's interface on the VLAN takes the derived MAC
// (byte 4 + 3) and loses its address; whatever changed them during the test, the same calls at the
// end leave them so again.
TEST_F(Rfc2544TwoPortCpuInterfaces, AKeepsItsAddressAndTheVlanInterfaceTakesTheDerivedMac) {
  const Link a{"02:00:00:00:aa:01", {"192.0.2.2/24"}, true};
  const Link vlan{"02:00:00:03:bb:02", {}, true};
  const Link b_before = link_of("tpb0.4");
  Link a_at_start, vlan_at_start;
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
  for (uint8_t q : {PROFILE_A, PROFILE_B}) {
    uint8_t *b = reinterpret_cast<uint8_t *>(&p(q));
    b[422] = 1, b[426] = 1, b[427] = 3, b[431] = 5;  // throughput: 1-s trials, steps of 5 Mbit/s
  }
  start(0);
  run([&] {
    a_at_start = link_of("tpa0");
    vlan_at_start = link_of("tpb0.7");
    // Changed behind the test's back: the end puts them back.
    ip_does({"addr", "flush", "dev", "tpa0"});
    ip_does({"link", "set", "tpa0", "down"});
    ip_does({"addr", "add", "203.0.113.7/24", "dev", "tpb0.7"});
    ip_does({"link", "set", "tpb0.7", "address", "02:00:00:00:77:07"});
  });
  EXPECT_EQ(a_at_start, a);
  EXPECT_EQ(vlan_at_start, vlan);
  EXPECT_EQ(link_of("tpa0"), a) << "restored at the end";
  EXPECT_EQ(link_of("tpb0.7"), vlan) << "restored at the end";
  EXPECT_EQ(link_of("tpb0.4"), b_before) << "port B's own interface is not touched";
  EXPECT_EQ(ifconfig_of("tpa0").size(), 4u) << "down and set, at the start and at the end";
  EXPECT_EQ(ifconfig_of("tpb0.7").size(), 4u);
  EXPECT_TRUE(ifconfig_of("tpb0.4").empty());
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

// A data path whose interface name holds port B's: that interface alone gets port B's MAC and
// address, one call each time; the VLAN interface and port A's are left as they were.
TEST_F(Rfc2544TwoPortCpuInterfaces, ADataPathNamedAfterPortBGetsOneCall) {
  const Link a_before = link_of("tpa0"), vlan_before = link_of("tpb0.7");
  start(0, "xtpb0.4");  // at the default 100 Mbit/s
  Link path_at_start;
  run([&] { path_at_start = link_of("xtpb0.4"); });
  const Link path{"02:00:00:00:bb:02", {"198.51.100.2/24"}, true};
  EXPECT_EQ(path_at_start, path);
  EXPECT_EQ(link_of("xtpb0.4"), path);
  EXPECT_EQ(ifconfig_of("xtpb0.4"),
            (std::vector<std::string>{"ifconfig xtpb0.4 down", "ifconfig xtpb0.4 hw ether 02:00:00:00:BB:02 198.51.100.2 up",
                                      "ifconfig xtpb0.4 down",
                                      "ifconfig xtpb0.4 hw ether 02:00:00:00:BB:02 198.51.100.2 up"}));
  EXPECT_EQ(link_of("tpa0"), a_before);
  EXPECT_EQ(link_of("tpb0.7"), vlan_before);
  EXPECT_TRUE(ifconfig_of("tpa0").empty());
  EXPECT_TRUE(ifconfig_of("tpb0.7").empty());
}


// Wire mode over two ports: pkt_gen_ctrl sends real frames out of port A's wa0 and counts them on
// port B's wb0 (and the other way round in direction 2) through a bridge as the device under test,
// which lets 8 Mbit/s through towards B and 4 Mbit/s towards A on a 20 Mbit/s line.
class Rfc2544TwoPortWire : public Rfc2544TwoPortCpuInterfaces {
 protected:
  void SetUp() override {
    Rfc2544TwoPortCpuInterfaces::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<std::vector<std::string>> lab = {
        {"link", "add", "wa0", "type", "veth", "peer", "name", "wa0peer"},
        {"link", "add", "wb0", "type", "veth", "peer", "name", "wb0peer"},
        {"link", "add", "dut0", "type", "bridge"},
        {"link", "set", "wa0peer", "master", "dut0"},
        {"link", "set", "wb0peer", "master", "dut0"},
        {"link", "set", "dut0", "up"},
        {"link", "set", "wa0peer", "up"},
        {"link", "set", "wb0peer", "up"},
        {"link", "set", "wa0", "up"},
        {"link", "set", "wb0", "up"},
    };
    for (const auto &c : lab) ASSERT_TRUE(ip_does(c)) << c[0] << " " << c[1] << " " << c[2];
    for (const auto &bucket : {std::pair{"wb0peer", "8mbit"}, std::pair{"wa0peer", "4mbit"}}) {
      const char *dev = bucket.first, *rate = bucket.second;
      const testsupport::ChildResult r = testsupport::run_in_child([dev, rate] {
        execlp("tc", "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate, "burst", "16kb", "latency", "100ms",
               static_cast<char *>(nullptr));
        _exit(127);
      });
      if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) GTEST_SKIP() << "no token bucket on " << dev;
    }
    std::ofstream(here.path("etc/pkt_gen_ctrl.conf")) << "mode wire\ninterface wa0\ninterface_b wb0\n";
    link_kbit_ = 20000;
  }
};

// Each direction's throughput is the rate its way through the bridge lets pass.
TEST_F(Rfc2544TwoPortWire, EachDirectionFindsItsOwnRate) {
  a1fpRfc2544SubTest[RFC2544_KIND_THROUGHPUT] = reg_rfc2544_throughput_state_machine;
  for (uint8_t q : {PROFILE_A, PROFILE_B}) {
    frame(p(q), 0, 0, 1518);
    uint8_t *b = reinterpret_cast<uint8_t *>(&p(q));
    b[422] = 1, b[426] = 1, b[427] = 2, b[431] = 0xE8, b[430] = 0x03;  // 1-s trials, steps of 1 Mbit/s
  }
  std::vector<Bytes> recs;
  start(0);
  const bool ended = testctrltest::pump_until(
      here, [&] { return state(0) == RFC2544_2P_STATE_IDLE; },
      [&] {
        for (Bytes &r : here.records(0)) recs.push_back(r);
        for (std::size_t n = to_hal().size(); n > 0; --n) hal_data_path(0, 7);
      },
      300000);
  ASSERT_TRUE(ended) << here.log();
  for (Bytes &r : here.records(0)) recs.push_back(r);
  std::vector<uint64_t> throughput;
  for (const Bytes &r : recs) {
    if (r[0] != 64) continue;
    PREFIX_STYLE_TYPE rate{};
    rate.bPrefix = r[28 - 15];
    rate.dwMantissa = get_le32(&r[28 - 14]);
    throughput.push_back(convert_prefix_style_bitrate_to_qword(rate));
  }
  ASSERT_EQ(throughput.size(), 2u) << "one frame size per direction";
  EXPECT_GE(throughput[0], 7000000u) << "A to B";
  EXPECT_LE(throughput[0], 9000000u) << "A to B";
  EXPECT_GE(throughput[1], 3000000u) << "B to A";
  EXPECT_LE(throughput[1], 5000000u) << "B to A";
  EXPECT_EQ(end_record(0), (Bytes{1, 0, 1, 0}));
}

}  // namespace
