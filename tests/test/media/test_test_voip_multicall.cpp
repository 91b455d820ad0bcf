// The VoIP multi-call test (type 29) and its per-call machines in test_ctrl run by the test process,
// which also owns the queues of the engine (ext_voip), of tr069_ctrl and test_ctrl's own queue: the
// calls' internal events (54, 55, 56) are read back from the own queue and handled as test_ctrl's
// loop would; the engine's answers are played by the test.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/byteorder.h"
#include "media/atm_machine.h"
#include "test/media/source/test_voip_multicall.h"
#include "test/media/source/test_voip_profile.h"

namespace {

using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t IX = 3;
constexpr uint8_t VOIP_PROFILE = 2;
constexpr uint8_t DEST_ENTRY = 5;
constexpr uint8_t IP_BYTE = 0x5A;  // the IP profile's byte the template passes on

std::string text_at(const Bytes &b, std::size_t at, std::size_t size) {
  if (b.size() < at + size) return "<short>";
  const auto *p = reinterpret_cast<const char *>(b.data() + at);
  return std::string(p, strnlen(p, size));
}

int priority() {
  errno = 0;
  return getpriority(PRIO_PROCESS, 0);
}

class VoipMultiCall : public ::testing::Test {
 protected:
  VoipMultiCall() : here({IPC_TR069_CTRL}) {
    here.select_access(3);
    ip()[VOIP_IP_PROFILE_INDEX_AT] = VOIP_PROFILE;
    ip()[VOIP_IP_DESTINATION_AT] = DEST_ENTRY;
    ip()[VOIP_MC_IP_PROFILE_BYTE] = IP_BYTE;
    destination("2000");
    text(voip_field::USER, "alice");
    uint8_t *r = field(voip_field::REGISTRAR);
    r[VOIP_SERVER_USED_AT] = 1;
    r[VOIP_SERVER_KIND_AT] = 2;
    memcpy(r + VOIP_SERVER_NAME_AT, "registrar.test", 14);
    *field(voip_field::MOS_THRESHOLD) = VOIP_NO_MOS_THRESHOLD;
    put_be16(field(voip_field::JITTER_THRESHOLD), VOIP_NO_THRESHOLD16);
    put_be16(field(voip_field::LOSS_THRESHOLD), VOIP_NO_THRESHOLD16);
    priority_before_ = priority();
  }
  ~VoipMultiCall() override { setpriority(PRIO_PROCESS, 0, priority_before_); }

  uint8_t *ip() { return reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]); }
  uint8_t *field(const VOIP_PROFILE_FIELD_TYPE &f) {
    return const_cast<uint8_t *>(voip_profile_field(ptTest->tConf.a1tVoipProfile[VOIP_PROFILE], f));
  }
  void text(const VOIP_PROFILE_FIELD_TYPE &f, const char *t) {
    memset(field(f), 0, f.bWidth);
    memcpy(field(f), t, std::min<std::size_t>(strlen(t), f.bWidth));
  }
  void destination(const char *t) {
    memset(ptTest->tConf.a1tVoipDestination[DEST_ENTRY], 0, VOIP_DESTINATION_SIZE);
    memcpy(ptTest->tConf.a1tVoipDestination[DEST_ENTRY], t, strlen(t));
  }
  // The test activated; tr069: the line was provisioned by TR-069.
  void activate(bool tr069 = false) {
    Bytes line = testctrltest::ip_line("eth0");
    line.resize(VL_IP_INFO_SIZE, 0);
    line[offsetof(VL_IP_INFO_TYPE, bUnused1978)] = tr069 ? 1 : 0;
    here.run_with_line(IX, VOIP_MULTICALL_TYPE, line);
  }
  // Activated, the pre-start's second passed: call 0 placed.
  void start() {
    activate();
    ASSERT_EQ(timer_.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{VOIP_MULTICALL_TIMER_PRE_START, 1}}));
    expire();
  }
  void expire() { here.handle(timer_.expiry()); }
  uint32_t state() const { return adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm); }
  const VOIP_CALL_DATA_TYPE &area() {
    TEST_CTX_TYPE of_ix;
    of_ix.ptInst = &ptTest->a1tInst[IX];
    return voip_call_area(of_ix);
  }

  // The test's internal events handled as test_ctrl's loop would (they wait in its own queue).
  void pump() {
    while (LX_MSG_TYPE *m = here.own_next(50)) here.handle(m);
  }
  // Records 0, 103 and 104 trace_ctrl received, in order.
  std::vector<Bytes> records() {
    std::vector<Bytes> out;
    for (Bytes &r : here.records(IX)) {
      if (r[0] == TEST_RECORD_END || r[0] == VOIP_REC_CALL_COUNTS || r[0] == VOIP_REC_CALL_STATE) out.push_back(r);
    }
    return out;
  }
  // Everything the engine received: (event, data from byte 17), requests as 0x100 + event.
  std::vector<std::pair<int, Bytes>> engine() {
    std::vector<std::pair<int, Bytes>> out;
    for (const Sent &s : here.take(IPC_EXT_VOIP)) {
      if (s.is(MSG_CE_TEST_COMMON)) out.emplace_back(get_be16(&s.bytes[15]), Bytes(s.bytes.begin() + 17, s.bytes.end()));
      if (s.is(MSG_CE_TEST_REQ_COMMON)) out.emplace_back(0x100 + s.at(15), Bytes(s.bytes.begin() + 17, s.bytes.end()));
    }
    return out;
  }
  void connected(uint8_t call) {
    Bytes b(126, 0);
    b[60] = 3;
    b[125] = call;
    here.ce(IX, VOIP_EV_CONNECTED, b);
  }
  void hung_up(uint8_t call, uint8_t cause) {
    Bytes b(66, 0);
    b[0] = cause;
    b[65] = call;
    here.ce(IX, VOIP_EV_HUNG_UP, b);
  }
  void incoming_information(uint8_t call, const char *caller) {
    Bytes b(102, 0);
    memcpy(b.data(), caller, strlen(caller));
    b[101] = call;
    here.ce(IX, VOIP_EV_INCOMING, b);
  }
  // The next call placed by the pacing: connect the last one, let the pacing timer run out.
  void connect_and_place_next(uint8_t call) {
    connected(call);
    timer_.take(here);
    expire();
  }
  // After the end: the framework's teardown and the release.
  void release() {
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    here.take(IPC_TRACE_CTRL);
  }

  TcHere here;
  testctrltest::RecordedPrograms programs;
  testctrltest::TimerWatch timer_;
  int priority_before_ = 0;
};

Bytes rec(std::initializer_list<uint8_t> b) { return Bytes(b); }

// 30 calls: the first placed 1 s after the activation, each next one 1 s after all earlier calls are
// connected; records 104 {i,0}, {i,1} and 103 counting the connected calls; after the 30th only
// record 103. Then a 31st incoming request is refused, and a stop winds the 30 calls down one by one
// (the first stopped, each further aborted when the one before ended) to the end record, with the
// process priority back where it was.
TEST_F(VoipMultiCall, ThirtyCallsPacedThenRefusedAndWoundDown) {
  start();
  ASSERT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    SCOPED_TRACE(int(i));
    const auto sent = engine();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].first, VOIP_EV_START_CALL);
    const Bytes &t = sent[0].second;
    ASSERT_EQ(t.size(), VOIP_CALL_START_BODY);
    EXPECT_EQ(t[VOIP_MC_CALL_INDEX_AT], i);
    EXPECT_EQ(t[VOIP_MC_IP_BYTE_AT], IP_BYTE);
    EXPECT_EQ(t[VOIP_MC_LOCAL_START_AT], 1);
    EXPECT_EQ(text_at(t, 0, 50), "2000@registrar.test");
    EXPECT_EQ(text_at(t, VOIP_MC_FROM_AT, 80), "alice@registrar.test");
    EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, i, 0})}));
    connected(i);
    EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, i, 1}),
                                             rec({VOIP_REC_CALL_COUNTS, static_cast<uint8_t>(i + 1), 0})}));
    const auto req = engine();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].first, 0x100 + 7);
    EXPECT_EQ(req[0].second.at(1), i) << "request 7 names the call";
    EXPECT_EQ(state(), VOIP_MULTICALL_STATE_START_AWAITING);
    EXPECT_EQ(timer_.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{VOIP_MULTICALL_TIMER_PACING, 1}}));
    expire();
    EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  }
  EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_COUNTS, 30, 0})}));
  EXPECT_TRUE(engine().empty());
  EXPECT_EQ(priority(), std::min(19, priority_before_ + 30));

  here.peer_request(12, 1, 0x0A0B);
  auto sent = engine();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<int, Bytes>{VOIP_EV_REFUSE, {0x0A, 0x0B}}));

  here.cc(IPC_SV_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_COUNTS, 30, 0})}));
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) {
    SCOPED_TRACE(int(i));
    pump();
    sent = engine();
    ASSERT_EQ(sent.size(), 1u);
    if (i == 0) {
      EXPECT_EQ(sent[0].first, VOIP_EV_STOP);
      EXPECT_EQ(sent[0].second.at(64), 0);
    } else {
      EXPECT_EQ(sent[0], (std::pair<int, Bytes>{VOIP_EV_ABORT, {i}}));
    }
    EXPECT_EQ(state(), VOIP_MULTICALL_STATE_END_AWAITING);
    hung_up(i, 0);
    EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, i, VOIP_MC_CALL_ENDED_OTHER})}));
  }
  pump();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE);
  const auto end = records();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(Bytes(end[0].begin(), end[0].begin() + 4), rec({TEST_RECORD_END, 1, 0, 1}));
  EXPECT_EQ(end[0][7], VOIP_MC_CALL_STOPPED);
  EXPECT_EQ(priority(), priority_before_);
  release();
}

// An incoming request at 3 started calls takes record 3 (event 2 with the request id); its caller
// decides: the test's own From URI or the profile's user name is accepted (request 2), another caller
// is stopped (event 34). Hang-up causes 13 and 16 give record 104 states 2 and 3. The error
// indication aborts the connected calls one after another.
TEST_F(VoipMultiCall, IncomingCallsTakenAcceptedOrStoppedAndHangUpStates) {
  start();
  connect_and_place_next(0);
  connect_and_place_next(1);
  ASSERT_EQ(area().bCallsStarted, 3);
  engine();
  records();
  struct Case {
    const char *caller;
    bool accepted;
  } cases[] = {{"alice@registrar.test", true}, {"alice", true}, {"bob@far.test", false}};
  uint8_t call = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.caller);
    here.peer_request(12, 1, 0x0A0B);
    EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, call, 0})}));
    auto sent = engine();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::pair<int, Bytes>{VOIP_EV_TAKE_CALL, {0x0A, 0x0B, call, 1, 0}}));
    incoming_information(call, c.caller);
    sent = engine();
    ASSERT_EQ(sent.size(), 1u);
    if (c.accepted) {
      EXPECT_EQ(sent[0].first, 0x100 + 2);
      EXPECT_EQ(sent[0].second.at(0), call);
    } else {
      EXPECT_EQ(sent[0].first, VOIP_EV_STOP);
      EXPECT_EQ(sent[0].second.at(64), call);
      EXPECT_EQ(ptTest->a1tInst[IX].tEndRecord.bByte6, VOIP_MC_CALL_STOPPED);
    }
    ++call;
  }
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  // The stopped caller hangs up before it connected: counted as ended, internal 55 ignored here.
  hung_up(5, 16);
  EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, 5, VOIP_MC_CALL_ENDED_OTHER}),
                                           rec({VOIP_REC_CALL_COUNTS, 2, 1})}));
  pump();
  hung_up(1, 13);
  EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, 1, VOIP_MC_CALL_ENDED_NORMAL}),
                                           rec({VOIP_REC_CALL_COUNTS, 1, 2})}));
  pump();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  EXPECT_TRUE(engine().empty());
  // Ended calls hold the pacing: 4 connected of 6 started.
  for (uint8_t i : {2, 3, 4}) connected(i);
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  hung_up(0, 0);
  pump();
  EXPECT_EQ(records().back(), rec({VOIP_REC_CALL_COUNTS, 3, 3}));
  engine();
  // The error indication ends the test: the first connected call (2) is aborted.
  here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
  auto sent = engine();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<int, Bytes>{VOIP_EV_ABORT, {2}}));
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_END_AWAITING);
  for (uint8_t i : {2, 3, 4}) {
    hung_up(i, 0);
    pump();
  }
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE);
  EXPECT_EQ(priority(), priority_before_);
  release();
}

// The Done-when stop: calls 0 and 1 connected, the stop stops call 0 (event 54 -> 34), its end with
// cause 0 aborts call 1 (56 -> 109), whose end ends the test with its end record {1, 0}; the priority
// is back where it was before the test.
TEST_F(VoipMultiCall, StopWithTwoConnectedCallsEndsWithTheEndRecord) {
  start();
  connect_and_place_next(0);
  connected(1);
  ASSERT_EQ(state(), VOIP_MULTICALL_STATE_START_AWAITING);
  EXPECT_EQ(priority(), std::min(19, priority_before_ + 2));
  engine();
  records();
  timer_.take(here);
  here.cc(IPC_SV_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_COUNTS, 2, 0})}));
  EXPECT_TRUE(here.take(IPC_TIMER).size() >= 1) << "the pacing timer stopped";
  pump();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_END_AWAITING);
  auto sent = engine();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, VOIP_EV_STOP);
  EXPECT_EQ(sent[0].second.at(64), 0);
  hung_up(0, 0);
  EXPECT_EQ(records(), (std::vector<Bytes>{rec({VOIP_REC_CALL_STATE, 0, VOIP_MC_CALL_ENDED_OTHER})}));
  EXPECT_EQ(priority(), std::min(19, priority_before_ + 1)) << "call 0's step given back";
  pump();
  sent = engine();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<int, Bytes>{VOIP_EV_ABORT, {1}}));
  hung_up(1, 0);
  pump();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], rec({VOIP_REC_CALL_STATE, 1, VOIP_MC_CALL_ENDED_OTHER}));
  EXPECT_EQ(Bytes(recs[1].begin(), recs[1].begin() + 4), rec({TEST_RECORD_END, 1, 0, 1}));
  EXPECT_EQ(priority(), priority_before_);
  for (const VOIP_CALL_INFO_TYPE &c : area().a1tCall) EXPECT_EQ(c.ptSm, nullptr) << "call machines freed";
  release();
}

// Calls 1..29 start from the same values as call 0: MOS not available, no RTCP report yet. The first
// RTCP report of call 7 gives the record 33 call 0 gives for the same report (no NaN, no division
// by zero from a "previous" loss rate of 0).
TEST_F(VoipMultiCall, LaterCallsStartLikeCallZero) {
  start();
  for (uint8_t i = 0; i < 7; ++i) connect_and_place_next(i);
  connected(7);
  for (uint8_t i = 1; i < VOIP_NOF_CALLS; ++i) {
    const VOIP_CALL_STATS_TYPE &s = area().a1tCall[i].tStats;
    EXPECT_EQ(s.tLocal.bMosOverall, VOIP_NA8) << int(i);
    EXPECT_EQ(s.bMosThreshold, VOIP_NO_MOS_THRESHOLD) << int(i);
    EXPECT_EQ(memcmp(&s, &area().a1tCall[0].tStats, sizeof s), 0) << int(i);
  }
  here.take(IPC_TRACE_CTRL);
  auto rtcp = [&](uint8_t call) {
    Bytes b(31, 0);
    put_be16(&b[0], 12);   // jitter
    put_be16(&b[2], 150);  // loss rate 1.5 %
    put_be16(&b[4], 80);   // RTT
    put_be32(&b[18], 3);
    b[30] = call;
    here.ce(IX, VOIP_EV_RTCP_INFO, b);
    Bytes r33;
    for (Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST) && s.at(15) == VOIP_REC_MOS) r33 = s.body();
      EXPECT_NE(s.at(15), VOIP_REC_RTCP_STATS) << "record 34 is suppressed";
    }
    return r33;
  };
  const Bytes seven = rtcp(7), zero = rtcp(0);
  ASSERT_EQ(seven.size(), 1u + VOIP_REC_MOS_SIZE);
  ASSERT_EQ(zero.size(), seven.size());
  EXPECT_EQ(seven.back(), 7);
  EXPECT_EQ(Bytes(seven.begin() + 1, seven.end() - 1), Bytes(zero.begin() + 1, zero.end() - 1));
  EXPECT_NE(seven[1 + 2], VOIP_NA8) << "remote MOS rated";
  EXPECT_GE(seven[1 + 2], 10);
  EXPECT_LE(seven[1 + 2], 45);
  here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED, 0, {0, 0, 0, VOIP_ERROR_ENGINE_GONE});
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE) << "the engine is gone: no end will come";
  EXPECT_EQ(priority(), priority_before_);
  release();
}

// Ends without a connected call: an error indication ends at once (error 0, normal exit 1); a stop
// in the pre-start, and one while the pacing waits after the only call ended, end with the end record.
TEST_F(VoipMultiCall, EndsWithoutConnectedCallSendTheEndRecord) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    if (kind == 1) {
      activate();
      here.cc(IPC_SV_CTRL, IX, TEST_EV_STOP);
    } else {
      start();
      if (kind == 0) {
        here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
      } else {
        connected(0);
        hung_up(0, 16);
        pump();
        EXPECT_EQ(state(), VOIP_MULTICALL_STATE_START_AWAITING);
        here.cc(IPC_SV_CTRL, IX, TEST_EV_STOP);
      }
    }
    EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE);
    const auto recs = records();
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs[recs.size() - 2][0], VOIP_REC_CALL_COUNTS);
    EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 4), rec({TEST_RECORD_END, 1, 0, 1}));
    timer_.take(here);
    engine();
    release();
  }
}

// Bad input changes nothing: call indexes 30 and 255 in events 28 and 35, an event for a call that
// is not running, a body too short for its index, an incoming request while the pacing waits.
TEST_F(VoipMultiCall, BadEventsAreLoggedAndDropped) {
  start();
  engine();
  records();
  for (uint8_t bad : {30, 255}) {
    connected(bad);
    hung_up(bad, 0);
  }
  connected(5);
  here.ce(IX, VOIP_EV_CONNECTED, Bytes(100, 0));
  here.ce(IX, VOIP_MULTICALL_EV_STOP_CALL, {40});
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(engine().empty());
  EXPECT_EQ(area().bCallsEnded, 0);
  connected(0);
  records();
  engine();
  ASSERT_EQ(state(), VOIP_MULTICALL_STATE_START_AWAITING);
  here.peer_request(12, 1, 0x0A0B);
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_START_AWAITING);
  EXPECT_EQ(area().bCallsStarted, 1);
  EXPECT_TRUE(engine().empty());
  EXPECT_TRUE(records().empty());
  const std::string log = here.log();
  EXPECT_NE(log.find("call index 30 out of range"), std::string::npos);
  EXPECT_NE(log.find("call index 255 out of range"), std::string::npos);
  EXPECT_NE(log.find("call 5 is not running"), std::string::npos);
  EXPECT_NE(log.find("unhandled MSG_CE_TEST_COMMON event 0"), std::string::npos);
  here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
  hung_up(0, 0);
  pump();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE);
  release();
}

// The starts: the TR-069 configuration's URIs (local-start byte 0), the profile's when tr069_ctrl
// does not answer within 30 s; a stop while its answer is awaited is only logged; a destination equal
// to the own address ends with result 0 before any call.
TEST_F(VoipMultiCall, Tr069StartAndOwnAddress) {
  *field(voip_field::TR069) = 1;
  activate(true);
  timer_.take(here);
  expire();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_TR069_DATA_WAIT);
  const auto req = here.take(IPC_TR069_CTRL);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is(MSG_CC_TR069, 2));
  EXPECT_EQ(timer_.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{VOIP_MULTICALL_TIMER_TR069, 30}}));
  Bytes b(1 + 2091, 0);
  b[0] = 3;
  b[1] = 1;
  memcpy(&b[1 + 2], "sip:4711@voip.test", 18);
  memcpy(&b[1 + 1961], "proxy.test", 10);
  LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TR069, b);
  m->tCtrl.bTestId = IX;
  m->tCtrl.eSender = IPC_TR069_CTRL;
  here.handle(m);
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  auto sent = engine();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0].second, 0, 50), "2000@proxy.test");
  EXPECT_EQ(text_at(sent[0].second, VOIP_MC_FROM_AT, 80), "sip:4711@voip.test");
  EXPECT_EQ(sent[0].second[VOIP_MC_LOCAL_START_AT], 0);
  EXPECT_EQ(sent[0].second[VOIP_MC_CALL_INDEX_AT], 0);
  here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
  release();

  // No answer within the guard: the profile's start, also after a stop that came while waiting.
  activate(true);
  timer_.take(here);
  expire();
  here.take(IPC_TR069_CTRL);
  EXPECT_EQ(timer_.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{VOIP_MULTICALL_TIMER_TR069, 30}}));
  expire();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  sent = engine();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_at(sent[0].second, 0, 50), "2000@registrar.test");
  EXPECT_EQ(sent[0].second[VOIP_MC_LOCAL_START_AT], 1);
  here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
  release();
  activate(true);
  timer_.take(here);
  expire();
  here.take(IPC_TR069_CTRL);
  timer_.take(here);
  records();
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_TR069_DATA_WAIT) << "the stop is only logged";
  EXPECT_NE(here.log().find("unhandled message 144"), std::string::npos);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(engine().empty());
  expire();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_RUNNING);
  EXPECT_EQ(engine().size(), 1u) << "the first call placed after all";
  here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
  release();

  destination("192.0.2.2");
  *field(voip_field::TR069) = 0;
  start();
  EXPECT_EQ(state(), VOIP_MULTICALL_STATE_IDLE);
  EXPECT_TRUE(engine().empty());
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 4), rec({TEST_RECORD_END, 0, 0, 0}));
  release();
}

// The local start's template beside the URIs: the number mark needs only the number and mark
// flags; the call option byte is the profile's; TLS marks the From URI only; the identity, caller
// number and alternative URI stay empty. A registrar of unknown kind leaves its host empty, quietly.
TEST_F(VoipMultiCall, LocalStartTemplate) {
  struct Case {
    uint8_t kind, number, transport;
    const char *to, *from;
    uint8_t mark;
  } cases[] = {
      {2, 1, 3, "2000@registrar.test", "0301@registrar.test;transport=tls", 1},
      {7, 0, 0, "2000@", "alice@", 0},
  };
  text(voip_field::IDENTITY, "Alice");
  text(voip_field::NUMBER_BASE, "030");
  memcpy(field(voip_field::NUMBER_SUFFIXES) + 5, "1", 1);
  *field(voip_field::NUMBER_SUFFIX_INDEX) = 1;
  *field(voip_field::NUMBER_MARK) = 1;
  *field(voip_field::CALL_OPTION) = 2;
  *field(voip_field::ALT_IDENTITY_FLAG) = 1;
  text(voip_field::ALT_IDENTITY, "other");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.to);
    field(voip_field::REGISTRAR)[VOIP_SERVER_KIND_AT] = c.kind;
    *field(voip_field::NUMBER_FLAG) = c.number;
    *field(voip_field::TRANSPORT) = c.transport;
    start();
    const auto sent = engine();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &t = sent[0].second;
    ASSERT_EQ(t.size(), VOIP_CALL_START_BODY);
    EXPECT_EQ(text_at(t, 0, 50), c.to);
    EXPECT_EQ(text_at(t, VOIP_MC_FROM_AT, 80), c.from);
    EXPECT_EQ(t[VOIP_MC_NUMBER_MARK_AT], c.mark);
    EXPECT_EQ(t[VOIP_MC_CALL_OPTION_AT], 2);
    EXPECT_EQ(text_at(t, 132, 50), "");
    EXPECT_EQ(text_at(t, 182, 50), "");
    EXPECT_EQ(t[233], 0);
    EXPECT_EQ(text_at(t, 234, 50), "");
    EXPECT_EQ(t[286], 0);
    here.cc(IPC_HAL_CTRL, IX, TEST_EV_FAILED);
    release();
  }
  EXPECT_EQ(here.log().find("unhandled Registrar type"), std::string::npos);
}

}  // namespace
