// The incoming VoIP call tests (types 12 and 20) in test_ctrl run by the test process, which also owns
// the engine's queue ext_voip: what the tests send the engine is read back there, and the test plays
// the engine's reports. The emulator's control process is the test process (its start is only
// recorded); the emulator is a child that the test reports started and ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "media/atm_machine.h"
#include "test/media/source/test_voip_call.h"
#include "test/media/source/test_voip_call_in.h"
#include "test/media/source/test_voip_profile.h"
#include "voip_engine_sent.h"

namespace {

using atmtest::FakeProgram;
using testctrltest::RecordedPrograms;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::pair<int, Bytes>>;

constexpr uint8_t IX = 3;
constexpr uint8_t VOIP_PROFILE = 2;
constexpr uint8_t AUTO_SETTING = 7;

Bytes incoming(const char *caller, uint8_t identity, const char *callee) {
  Bytes b(102, 0);
  memcpy(b.data(), caller, strlen(caller));
  b[50] = identity;
  memcpy(b.data() + 51, callee, strlen(callee));
  return b;
}
Bytes with_call(std::size_t size, std::size_t call_at) {
  Bytes b(size, 0);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i + 1);
  b[call_at] = 0;
  return b;
}
Bytes hung_up(uint8_t cause) {
  Bytes b(66, 0);
  b[0] = cause;
  return b;
}
using voiptest::jb;

class VoipCallIn : public ::testing::Test {
 protected:
  VoipCallIn() {
    here.select_access(3);
    ip()[VOIP_IP_PROFILE_INDEX_AT] = VOIP_PROFILE;
    ip()[VOIP_IP_AUTO_TEST_AT] = AUTO_SETTING;
    *field(voip_field::ENGINE_LINE) = 5;
    *field(voip_field::MOS_THRESHOLD) = VOIP_NO_MOS_THRESHOLD;
    put_be16(field(voip_field::JITTER_THRESHOLD), VOIP_NO_THRESHOLD16);
    put_be16(field(voip_field::LOSS_THRESHOLD), VOIP_NO_THRESHOLD16);
    keep_engine_fifo();
  }
  ~VoipCallIn() override {
    if (keep_reader_ >= 0) close(keep_reader_);
  }

  uint8_t *ip() { return reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]); }
  uint8_t *field(const VOIP_PROFILE_FIELD_TYPE &f) {
    return const_cast<uint8_t *>(voip_profile_field(ptTest->tConf.a1tVoipProfile[VOIP_PROFILE], f));
  }
  VOIP_CALL_DATA_TYPE &area() {
    TEST_CTX_TYPE of_ix;
    of_ix.ptInst = &ptTest->a1tInst[IX];
    return voip_call_area(of_ix);
  }
  uint32_t state() const {
    const ADT_SM_TYPE *sm = ptTest->a1tInst[IX].ptTypeSm;
    return sm != nullptr ? adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm) : 0;
  }
  void event(uint16_t ev, const Bytes &data) { here.ce(IX, ev, data); }
  std::vector<Bytes> records() { return here.records(IX); }
  std::vector<uint8_t> ids() {
    std::vector<uint8_t> out;
    for (const Bytes &r : records()) out.push_back(r[0]);
    return out;
  }
  // A menu request: event, then the block from message byte 17.
  void request(uint8_t ev, const Bytes &block) {
    Bytes body = {ev, 0};
    body.insert(body.end(), block.begin(), block.end());
    body.resize(2 + TEST_CE_REQ_BLOCK_SIZE, 0);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, body);
    m->tCtrl.bTestId = IX;
    here.handle(m);
  }
  // After a test's end or rearm too.
  void keep_engine_fifo() { keep_reader_ = voiptest::keep_engine_fifo(keep_reader_); }
  // What the engine received: MSG_CE_TEST_COMMON as (event, body from byte 17), other messages as
  // (-type, whole message).
  Events engine() {
    std::vector<Sent> sent;
    voiptest::read_kept_fifo(keep_reader_, sent);
    for (Sent &s : here.take(IPC_EXT_VOIP)) sent.push_back(s);
    keep_engine_fifo();
    return voiptest::engine_events_of(sent, IX);
  }
  std::vector<int> engine_events() {
    std::vector<int> out;
    for (const auto &e : engine()) out.push_back(e.first);
    return out;
  }
  // The auto test (type 20) on its line, running.
  void start_auto() {
    here.run_with_line(IX, VOIP_CALL_IN_AUTO_TYPE, testctrltest::ip_line("eth0"));
    ASSERT_EQ(state(), VOIP_CALL_IN_STATE_RUNNING);
    records();
  }
  // An announced, connected call with its emulator reported running.
  void call(const FakeProgram &emulator) {
    event(VOIP_EV_INCOMING, incoming("sip:caller@far.test", 0, "sip:tester@near.test"));
    event(VOIP_EV_CONNECTED, with_call(126, 125));
    event(VOIP_EV_ACTIVE_CODEC, {0, 1, 0, 160, 0});
    event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(emulator.pid())));
    Bytes rtp(40, 0);
    rtp[4] = 1;
    put_be32(&rtp[5], 50);
    event(VOIP_EV_RTP_INFO, rtp);
  }
  // The call hung up with cause 0 and its emulator's end reported.
  void hang_up(FakeProgram &emulator) {
    event(VOIP_EV_HUNG_UP, hung_up(0));
    const int status = emulator.ended(5000);
    ASSERT_GE(status, 0) << "the hang-up stops the emulator";
    event(VOIP_EV_JB_TERMINATED, jb(static_cast<uint32_t>(emulator.pid()), static_cast<uint32_t>(status)));
  }
  void release() {
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    EXPECT_EQ(here.state(IX), TEST_STATE_IDLE);
    records();
    engine();
  }

  TcHere here;
  RecordedPrograms programs;
  int keep_reader_ = -1;
};

// Record 39's identity flag from the announced call's byte 50 and the VoIP profile's number flag;
// the caller's and the callee's texts, each kept within its field.
TEST(VoipCallInRecord, IncomingCallRecord) {
  struct Case {
    bool number_flag;
    uint8_t byte50, flag;
  } cases[] = {{false, 1, 1}, {false, 0, 0}, {false, 7, 0}, {true, 1, 1}, {true, 0, 2}, {true, 3, 2}};
  for (const Case &c : cases) {
    const Bytes b = incoming("sip:caller@far.test", c.byte50, "sip:tester@near.test");
    uint8_t r[VOIP_REC_INCOMING_SIZE];
    voip_call_in_record_incoming(b.data(), b.size(), c.number_flag, r);
    EXPECT_EQ(r[50], c.flag) << c.number_flag << " " << int(c.byte50);
    EXPECT_STREQ(reinterpret_cast<const char *>(r), "sip:caller@far.test");
    EXPECT_STREQ(reinterpret_cast<const char *>(r + 51), "sip:tester@near.test");
  }
  // Texts without their terminator and a body cut short: nothing beyond either is read.
  Bytes full(60, 'c');
  uint8_t r[VOIP_REC_INCOMING_SIZE];
  voip_call_in_record_incoming(full.data(), full.size(), false, r);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r), 50), std::string(50, 'c'));
  EXPECT_EQ(r[50], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 51)), std::string(9, 'c'));
}

// Type 12: the engine's request with id 0x0102 starts a test on the instance the menu gives; the
// engine is told to take that call (event 2 {01 02, 0, 0, 0}); the announcement becomes record 39;
// the menu's accept reaches the engine with block byte 0 cleared, requests 6 and 7 with byte 1
// cleared; after the hang-up and the emulator's end: event 53 and the end record {1, 0}.
TEST_F(VoipCallIn, Type12AnswersTheAnnouncedCall) {
  *field(voip_field::NUMBER_FLAG) = 1;
  here.peer_request(VOIP_CALL_IN_TYPE, 0, 0x0102);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_NUMBER_GIVEN, 0, {VOIP_CALL_IN_TYPE, 0, 0, 0x02, 0x01});
  EXPECT_EQ(ptTest->a1tInst[IX].wMagic, 0x0102);
  here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, testctrltest::ip_line("eth0"), 0);
  here.hal(IX, TEST_EV_ACTIVATED);
  ASSERT_EQ(state(), VOIP_CALL_IN_STATE_RUNNING);
  EXPECT_EQ(area().a1tCall[0].bEngineCallId, 5) << "the profile's engine line";
  Events e = engine();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (std::pair<int, Bytes>{VOIP_EV_TAKE_CALL, {0x01, 0x02, 0, 0, 0}}));

  event(VOIP_EV_INCOMING, incoming("sip:caller@far.test", 0, "sip:tester@near.test"));
  EXPECT_EQ(area().boIncoming, 1);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].size(), 1u + VOIP_REC_INCOMING_SIZE);
  EXPECT_EQ(recs[0][0], VOIP_REC_INCOMING);
  EXPECT_STREQ(reinterpret_cast<const char *>(&recs[0][1]), "sip:caller@far.test");
  EXPECT_EQ(recs[0][1 + 50], 2) << "number flag set, byte 50 not 1";

  Bytes block(8, 0x55);
  request(2, block);
  request(6, block);
  request(3, block);
  e = engine();
  ASSERT_EQ(e.size(), 2u) << "request 3 is only logged";
  EXPECT_EQ(e[0].first, -MSG_CE_TEST_REQ_COMMON);
  EXPECT_EQ((Bytes{e[0].second[15], e[0].second[17], e[0].second[18]}), (Bytes{2, 0, 0x55}));
  EXPECT_EQ((Bytes{e[1].second[15], e[1].second[17], e[1].second[18]}), (Bytes{6, 0x55, 0}));

  FakeProgram emulator;
  event(VOIP_EV_CONNECTED, with_call(126, 125));
  event(VOIP_EV_ACTIVE_CODEC, {0, 1, 0, 160, 0});
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u) << "the emulator beside the call";
  event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(emulator.pid())));
  records();
  hang_up(emulator);
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE);
  e = engine();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), (std::pair<int, Bytes>{VOIP_EV_END, {0, 0}}));
  recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  release();
}

// Type 12: the process priority after the test is the one before it, whether the announced call
// was hung up before it connected (no step taken) or after (the connect's step given back).
TEST_F(VoipCallIn, Type12GivesBackOnlyThePriorityItTook) {
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  for (bool connects : {false, true}) {
    SCOPED_TRACE(connects ? "connected, then hung up" : "hung up before the connect");
    here.peer_request(VOIP_CALL_IN_TYPE, 0, 0x0102);
    here.take(IPC_TRACE_CTRL);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_NUMBER_GIVEN, 0, {VOIP_CALL_IN_TYPE, 0, 0, 0x02, 0x01});
    here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, testctrltest::ip_line("eth0"), 0);
    here.hal(IX, TEST_EV_ACTIVATED);
    ASSERT_EQ(state(), VOIP_CALL_IN_STATE_RUNNING);
    if (connects) {
      FakeProgram emulator;
      call(emulator);
      EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before + 1);
      hang_up(emulator);
    } else {
      event(VOIP_EV_INCOMING, incoming("sip:caller@far.test", 0, "sip:tester@near.test"));
      event(VOIP_EV_HUNG_UP, hung_up(0));
    }
    EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE);
    EXPECT_EQ(ids().back(), TEST_RECORD_END);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before) << "no drift";
    setpriority(PRIO_PROCESS, 0, nice_before);
    release();
  }
}

// Type 20: event 52 {setting, 0}; a call that ends with cause 0 rearms twice, each time 53, 52 with
// the same setting, record 40 and a clean working area, the priority lowered at the connect given
// back; a stop before the next call ends the test at once with the end record.
TEST_F(VoipCallIn, AutoTestRearmsAfterEachCall) {
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  start_auto();
  Events e = engine();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (std::pair<int, Bytes>{VOIP_EV_AUTO_TEST, {AUTO_SETTING, 0}}));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("call " + std::to_string(round));
    FakeProgram emulator;
    call(emulator);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before + 1);
    EXPECT_NE(area().a1tCall[0].tStats.dwPackets, 0u);
    records();
    hang_up(emulator);
    EXPECT_EQ(state(), VOIP_CALL_IN_STATE_RUNNING);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before) << "no drift";
    e = engine();
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[e.size() - 2], (std::pair<int, Bytes>{VOIP_EV_END, {0, 0}}));
    EXPECT_EQ(e.back(), (std::pair<int, Bytes>{VOIP_EV_AUTO_TEST, {AUTO_SETTING, 0}}));
    const auto seen = ids();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), VOIP_REC_NEXT_CALL) << "after the call's own records";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), TEST_RECORD_END), 0) << "no end record";
    EXPECT_EQ(area().boIncoming, 0);
    EXPECT_EQ(area().boConnected, 0);
    EXPECT_EQ(area().bAutoTestSetting, AUTO_SETTING);
    EXPECT_EQ(area().a1tCall[0].tStats.dwPackets, 0u);
    EXPECT_EQ(area().a1tCall[0].bEngineCallId, 5);
  }
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE);
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
  EXPECT_EQ(records().back()[0], TEST_RECORD_END);
  release();
}

// Type 20 stopped during a call: event 34, the end awaited; a menu request meanwhile is only logged;
// after the hang-up the test ends (no rearm) with event 53 and the end record.
TEST_F(VoipCallIn, AutoTestStoppedDuringACallEndsAfterIt) {
  start_auto();
  engine();
  FakeProgram emulator;
  call(emulator);
  records();
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_END_AWAITING);
  Events e = engine();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, VOIP_EV_STOP);
  request(2, {});
  EXPECT_TRUE(engine().empty());
  hang_up(emulator);
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE);
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
  const auto ids_seen = ids();
  ASSERT_FALSE(ids_seen.empty());
  EXPECT_EQ(ids_seen.back(), TEST_RECORD_END);
  EXPECT_EQ(std::count(ids_seen.begin(), ids_seen.end(), VOIP_REC_NEXT_CALL), 0);
  release();
}

// An error indication: the abort (109) goes to the engine, the call's end ends the test without a
// rearm; with the engine gone (error 7) the auto test without a call ends at once, no event 53.
TEST_F(VoipCallIn, ErrorIndicationsEndWithoutRearm) {
  start_auto();
  engine();
  FakeProgram emulator;
  call(emulator);
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_FAILED, 0, {0, 0, 0, 3});
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_END_AWAITING);
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_ABORT}));
  records();
  hang_up(emulator);
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE);
  EXPECT_EQ(ids().back(), TEST_RECORD_END);
  release();

  start_auto();
  engine();
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_FAILED, 0, {0, 0, 0, VOIP_ERROR_ENGINE_GONE});
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE);
  EXPECT_TRUE(engine().empty()) << "nothing more to a gone engine";
  EXPECT_EQ(ids().back(), TEST_RECORD_END);
  release();
}

// Bad input: an announcement too short for its identity byte is dropped; menu request 5 sends the
// stop for the call without changing the state.
TEST_F(VoipCallIn, ShortAnnouncementAndRequestFive) {
  start_auto();
  engine();
  event(VOIP_EV_INCOMING, Bytes(20, 'x'));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(area().boIncoming, 0);
  request(5, {});
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_RUNNING);
  Events e = engine();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, VOIP_EV_STOP);
  EXPECT_EQ(e[0].second.size(), VOIP_STOP_BODY);
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(state(), VOIP_CALL_IN_STATE_IDLE) << "no call announced: ends at once";
  release();
}

}  // namespace
