// The VoIP call handling in test_ctrl run by the test process, which also owns the engine's queue
// ext_voip: what the handlers send the engine is read back there. A small call test built on the
// handling's interface stands for the call test types, as they use it: start, the running state's
// handlers, the end state's. The emulator's control process is the test process (its start is only
// recorded); the emulator is a child that the test reports started and ended. The emulator fixtures
// run it under its real control process instead, the last one with the call test types themselves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/byteorder.h"
#include "media/atm_machine.h"
#include "support/sandbox.h"
#include "test/media/source/test_voip_call.h"
#include "test/media/source/test_voip_call_in.h"
#include "test/media/source/test_voip_call_out.h"
#include "test/media/source/test_voip_profile.h"
#include "voip_engine_sent.h"

namespace {

using atmtest::FakeProgram;
using testctrltest::RecordedPrograms;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t IX = 1;
constexpr uint8_t TYPE = 11;
constexpr uint8_t VOIP_PROFILE = 2;

// ---- the call test standing for the call test types

enum : uint32_t { S_IDLE = 0, S_RUNNING = 1, S_END_AWAITING = 2 };

bool is_cc(TEST_CTX_TYPE &ctx, uint8_t event) {
  return msg_type(ctx.ptMsg) == MSG_CC_COMMON && ctx.ptMsg->abBody[0] == event;
}
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return msg_type(ctx.ptMsg) == MSG_CE_TEST_COMMON && msg_body_length(ctx.ptMsg) >= 2 ? get_be16(ctx.ptMsg->abBody)
                                                                                      : 0xFFFF;
}
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&ctx.ptInst->ptTypeSm, s); }

void idle(TEST_CTX_TYPE &ctx) {
  if (!is_cc(ctx, TEST_EV_ACTIVATED)) return;
  voip_call_init(ctx, 0);
  go(ctx, S_RUNNING);
}

void running(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  if (ev == VOIP_EV_HUNG_UP) {
    if (voip_call_handle_hungup_call(ctx) == 1) go(ctx, S_END_AWAITING);
  } else if (ev != 0xFFFF) {
    voip_call_handle_engine_event(ctx, ev);
  } else if (msg_type(ctx.ptMsg) == MSG_CE_TEST_REQ_COMMON && ctx.ptMsg->abBody[0] == VOIP_REQ_DTMF) {
    voip_call_handle_send_dtmf(ctx);
  } else if (is_cc(ctx, TEST_EV_STOP)) {
    voip_call_handle_cc_stop(ctx);
    go(ctx, S_END_AWAITING);
  } else if (is_cc(ctx, TEST_EV_FAILED)) {
    voip_call_handle_cc_abort(ctx, 0);
    if (voip_call_area(ctx).boEngineGone != 0) {
      voip_call_handle_voip_test_end(ctx, 0);
    } else {
      go(ctx, S_END_AWAITING);
    }
  }
}

void end_awaiting(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  if (ev == VOIP_EV_RTP_INFO || ev == VOIP_EV_MOS_INFO || ev == VOIP_EV_JB_TERMINATED) {
    voip_call_handle_engine_event(ctx, ev);
  } else if (ev == VOIP_EV_HUNG_UP) {
    voip_call_handle_hungup_call(ctx);
  } else if (ev == VOIP_EV_JB_STARTED) {
    voip_call_handle_jb_started_rcvd_in_end(ctx);
  } else if (is_cc(ctx, TEST_EV_FAILED)) {
    voip_call_handle_cc_abort(ctx, 0);
    if (voip_call_area(ctx).boEngineGone != 0) voip_call_handle_voip_test_end(ctx, 0);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    {S_IDLE, "CALL_FIXTURE_IDLE", nullptr, LINE_STATE_THUNK<idle>::run},
    {S_RUNNING, "CALL_FIXTURE_RUNNING", nullptr, LINE_STATE_THUNK<running>::run},
    {S_END_AWAITING, "CALL_FIXTURE_END_AWAITING", nullptr, LINE_STATE_THUNK<end_awaiting>::run},
};
void reg_call_fixture(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&ctx.ptInst->ptTypeSm, kStates, 3, ctx.ptInst->bTestId);
}
const TEST_TYPE_ROW_TYPE kRows[] = {
    {{TYPE, 19, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID}, "call fixture", reg_call_fixture, 0, TEST_CONNECTIONS_NONE,
     0, 0, nullptr},
};

// ---- engine events

Bytes rtp_info(uint8_t call, uint8_t codec, uint32_t packets) {
  Bytes b(40, 0);
  b[4] = codec;
  put_be32(&b[5], packets);
  put_be32(&b[9], 9);
  put_be32(&b[33], 33);
  b[39] = call;
  return b;
}
Bytes mos_info(uint8_t call, uint32_t lost, uint32_t lost_or_discarded, uint16_t received, uint32_t jitter,
               uint16_t seq = 0, uint16_t delay = 0) {
  Bytes b(35, 0);
  put_be32(&b[12], lost);
  put_be32(&b[16], lost_or_discarded);
  put_be16(&b[24], received);
  put_be32(&b[26], jitter);
  put_be16(&b[30], seq);
  put_be16(&b[32], delay);
  b[34] = call;
  return b;
}
Bytes rtcp_info(uint8_t call, uint16_t jitter, uint16_t loss, uint16_t rtt, uint32_t cum_lost) {
  Bytes b(31, 0);
  put_be16(&b[0], jitter);
  put_be16(&b[2], loss);
  put_be16(&b[4], rtt);
  put_be32(&b[18], cum_lost);
  b[30] = call;
  return b;
}
Bytes with_call(std::size_t size, std::size_t call_at, uint8_t call) {
  Bytes b(size, 0);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i + 1);
  b[call_at] = call;
  return b;
}
Bytes codec_event(uint16_t param) {
  Bytes b = {0, 1, 0, 0, 0};
  put_be16(&b[2], param);
  return b;
}
Bytes remote_address(uint16_t p1, uint16_t p2, uint8_t option) {
  Bytes b(299, 0);
  put_be16(&b[50], p1);
  put_be16(&b[102], p2);
  b[104] = option;
  return b;
}
using voiptest::jb;

class VoipCall : public ::testing::Test {
 protected:
  VoipCall() {
    test_set_type_table(kRows, 1);
    here.select_access(3);
    auto *ip = reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]);
    ip[VOIP_IP_PROFILE_INDEX_AT] = VOIP_PROFILE;
    const uint8_t qos[8] = {1, 46, 184, 5, 0, 24, 96, 3};
    std::copy(qos, qos + 8, ip + VOIP_IP_QOS_AT);
    set8(voip_field::MOS_THRESHOLD, 35);
    set16(voip_field::JITTER_THRESHOLD, 30);
    set16(voip_field::LOSS_THRESHOLD, 10);
    set8(voip_field::ENGINE_LINE, 7);
    set16(voip_field::JB_FIXED, 60);
    set16(voip_field::EMULATOR_VALUE, 5);
    keep_reader_ = voiptest::keep_engine_fifo(-1);
  }
  ~VoipCall() override {
    if (keep_reader_ >= 0) close(keep_reader_);
    test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows);
  }

  uint8_t *field(const VOIP_PROFILE_FIELD_TYPE &f) {
    return const_cast<uint8_t *>(voip_profile_field(ptTest->tConf.a1tVoipProfile[VOIP_PROFILE], f));
  }
  void set8(const VOIP_PROFILE_FIELD_TYPE &f, uint8_t v) { *field(f) = v; }
  void set16(const VOIP_PROFILE_FIELD_TYPE &f, uint16_t v, std::size_t i = 0) { put_be16(field(f) + 2 * i, v); }

  void start(uint8_t type = TYPE) {
    here.run_with_line(IX, type, testctrltest::ip_line("eth0"));
    ASSERT_EQ(state(), S_RUNNING);
    records();
    engine();
  }
  void event(uint16_t ev, const Bytes &data) { here.ce(IX, ev, data); }
  uint32_t state() const { return adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm); }
  std::vector<Bytes> records() { return here.records(IX); }
  std::vector<uint8_t> ids() {
    std::vector<uint8_t> out;
    for (const Bytes &r : records()) out.push_back(r[0]);
    return out;
  }
  // What the engine received: each event with its body (from message byte 17), checked for its addressing.
  std::vector<std::pair<int, Bytes>> engine() {
    std::vector<std::pair<int, Bytes>> out;
    std::vector<Sent> sent = here.take(IPC_EXT_VOIP);
    // What went into the FIFO that the test's end closed (and the harness made anew).
    voiptest::read_kept_fifo(keep_reader_, sent);
    return voiptest::engine_events_of(sent, IX);
  }
  std::vector<int> engine_events() {
    std::vector<int> out;
    for (const auto &e : engine()) out.push_back(e.first);
    return out;
  }
  VOIP_CALL_DATA_TYPE &area() {
    TEST_CTX_TYPE of_ix;
    of_ix.ptInst = &ptTest->a1tInst[IX];
    return voip_call_area(of_ix);
  }
  TEST_END_RECORD_TYPE &end_record() { return ptTest->a1tInst[IX].tEndRecord; }
  // A connected call with its emulator reported running (the emulator is `emulator`).
  void connect(const FakeProgram &emulator, uint16_t codec_param = 160) {
    event(VOIP_EV_PROGRESS, {180, 0});
    event(VOIP_EV_CONNECTED, with_call(126, 125, 0));
    event(VOIP_EV_ACTIVE_CODEC, codec_event(codec_param));
    event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
    event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(emulator.pid())));
  }

  TcHere here;
  RecordedPrograms programs;
  int keep_reader_ = -1;
};

// A whole call: the records passed through (30, 31), one set of records per MOS and RTP pair
// whichever comes second (32, 33, 35, 37), 34 and 33 per RTCP report, the receiver feedback after
// every fifth MOS information; the hang-up sends 36 and stops the emulator, whose end ends the test
// with event 53 and the end record.
TEST_F(VoipCall, CallReportsRecordsFeedbackAndEndsWithTheEmulator) {
  start();
  EXPECT_EQ(area().a1tCall[0].bEngineCallId, 7) << "the profile's engine line";
  EXPECT_EQ(area().a1tCall[0].tStats.bMosThreshold, 35);
  EXPECT_EQ(area().a1tCall[29].tStats.wJitterThreshold, 30) << "every call record starts alike";
  const int nice_before = getpriority(PRIO_PROCESS, 0);
  FakeProgram emulator;
  event(VOIP_EV_PROGRESS, {180, 0});
  Bytes connected = with_call(126, 125, 0);
  connected[60] = 3;
  event(VOIP_EV_CONNECTED, connected);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Bytes{VOIP_REC_PROGRESS, 180, 0}));
  EXPECT_EQ(Bytes(recs[1].begin() + 1, recs[1].end()), connected);
  EXPECT_EQ(area().a1tCall[0].bEngineCallId, 3);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before + 1);

  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u);
  EXPECT_NE(RecordedPrograms::runs()[0].find("zelvo_ethmon -l1 -t1 -y0 -a192.0.2.2 -p0 -b5 -r0 -j60 -e0 -s160 -x0"),
            std::string::npos)
      << RecordedPrograms::runs()[0] << ": started as soon as the codec is known, before the remote address";
  event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(emulator.pid())));
  EXPECT_TRUE(records().empty());

  // Pairs in both orders; codec 1, 100 packets, one lost or discarded: local R 74, MOS 38.
  event(VOIP_EV_RTP_INFO, rtp_info(0, 1, 100));
  EXPECT_TRUE(records().empty()) << "waits for its MOS information";
  event(VOIP_EV_MOS_INFO, mos_info(0, 0, 1, 100, 4, 100));
  recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ((Bytes{recs[0][0], recs[1][0], recs[2][0], recs[3][0]}), (Bytes{32, 33, 35, 37}));
  EXPECT_EQ(recs[1][8], 74) << "local R overall";
  EXPECT_EQ(recs[1][9], 38) << "local MOS overall";
  EXPECT_EQ(recs[1][1], 3) << "no RTCP yet: remote not available";
  EXPECT_EQ(recs[3][1 + 8], 1) << "record 37: RTP marking type 1";
  EXPECT_EQ(recs[3][1 + 9], 184);

  event(VOIP_EV_RTCP_INFO, rtcp_info(0, 6, 100, 40, 1));
  EXPECT_EQ(ids(), (Bytes{34, 33}));
  for (uint16_t i = 2; i <= 5; ++i) {
    event(VOIP_EV_MOS_INFO, mos_info(0, 1, 1, 99, 4, static_cast<uint16_t>(100 * i)));
    event(VOIP_EV_RTP_INFO, rtp_info(0, 1, 100u * i));
    EXPECT_EQ(ids(), (Bytes{32, 33, 35, 37}));
  }
  auto to_engine = engine();
  ASSERT_EQ(to_engine.size(), 1u) << "feedback after the fifth MOS information only";
  EXPECT_EQ(to_engine[0].first, VOIP_EV_FEEDBACK);
  ASSERT_EQ(to_engine[0].second.size(), VOIP_FEEDBACK_BODY);
  EXPECT_EQ(to_engine[0].second[0], 2) << "4 lost of 400 + 4 over the five reports: trunc(4 x 256 / 500)";
  EXPECT_EQ(get_be16(&to_engine[0].second[9]), 500);

  // Hang-up with a cause while the emulator runs: record 36, SIGTERM; its end ends the test.
  event(VOIP_EV_HUNG_UP, with_call(66, 65, 0));
  EXPECT_EQ(state(), S_RUNNING) << "the emulator's end is awaited in the running state";
  EXPECT_EQ(ids(), (Bytes{36}));
  ASSERT_NE(emulator.ended(5000), -1) << "SIGTERM to the emulator";
  EXPECT_EQ(end_record().bError, VOIP_ERROR_HUNG_UP) << "cause 1";
  EXPECT_EQ(end_record().bByte6, 1);
  event(VOIP_EV_JB_TERMINATED, jb(static_cast<uint32_t>(emulator.pid()), SIGTERM));
  EXPECT_EQ(state(), S_IDLE);
  to_engine = engine();
  ASSERT_EQ(to_engine.size(), 1u);
  EXPECT_EQ(to_engine[0], (std::pair<int, Bytes>{VOIP_EV_END, Bytes{0, 0}}));
  recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()[0], TEST_RECORD_END);
  EXPECT_EQ((Bytes{recs.back()[1], recs.back()[2], recs.back()[3]}), (Bytes{1, VOIP_ERROR_HUNG_UP, 1}))
      << "result 1, error 36, normal exit";
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), nice_before);
}

// A codec change restarts the emulator: stopped when its start is reported (here: the restart comes
// while it is still starting), started again with the new codec when its end is reported. A stop
// request while no emulator pid is known sends no signal.
TEST_F(VoipCall, CodecChangeRestartsTheEmulatorAfterItsEnd) {
  start();
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  event(VOIP_EV_ACTIVE_CODEC, codec_event(240));
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u) << "no second start while the first runs";
  EXPECT_EQ(area().a1tCall[0].boRestartPending, 1);
  FakeProgram first;
  event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(first.pid())));
  ASSERT_NE(first.ended(5000), -1) << "stopped as soon as its pid is known";
  event(VOIP_EV_JB_TERMINATED, jb(static_cast<uint32_t>(first.pid()), SIGTERM));
  ASSERT_EQ(RecordedPrograms::runs().size(), 2u);
  EXPECT_NE(RecordedPrograms::runs()[1].find(" -s240 "), std::string::npos) << RecordedPrograms::runs()[1];
  EXPECT_EQ(area().a1tCall[0].boRestartPending, 0);
  FakeProgram second;
  event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(second.pid())));
  EXPECT_EQ(second.ended(200), -1) << "runs on";
  EXPECT_EQ(state(), S_RUNNING);
}

// The engine's bad events are logged and dropped, and so are emulator reports that do not come
// from the call's control process: nothing changes, nothing is sent, no signal goes anywhere.
TEST_F(VoipCall, BadEventsAndForeignEmulatorReportsAreDropped) {
  start();
  FakeProgram stranger;  // a child of the test process, but not the one reported
  event(VOIP_EV_MOS_INFO, Bytes(10, 0));                           // too short
  event(VOIP_EV_MOS_INFO, mos_info(200, 0, 1, 100, 4));            // call index 200
  event(VOIP_EV_MOS_INFO, mos_info(1, 0, 1, 100, 4));              // index 1 in a single-call test
  event(VOIP_EV_CONNECTED, Bytes(125, 0));                         // no call byte
  event(VOIP_EV_PROGRESS, {1});
  event(VOIP_EV_ACTIVE_CODEC, {0, 1, 0, 160});
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(area().a1tCall[0].tStats.dwReceivedTotal, 0u);
  EXPECT_EQ(area().boConnected, 0);
  EXPECT_TRUE(RecordedPrograms::runs().empty());
  // Packet priority whose VLAN priority would lie beyond the body: the marking is taken, no more.
  Bytes prio(10, 0);
  prio[3] = 200;
  prio[7] = 46;
  prio[8] = 1;
  event(VOIP_EV_PACKET_PRIORITY, prio);
  EXPECT_EQ(area().a1tCall[0].tQos.bRtpMeasured, 46);
  EXPECT_EQ(area().a1tCall[0].tQos.bRtpVlanMeasured, VOIP_NA8);
  prio[3] = 1;
  prio[4] = 6;
  event(VOIP_EV_PACKET_PRIORITY, prio);
  EXPECT_EQ(area().a1tCall[0].tQos.bRtpVlanMeasured, 6);

  // An emulator report before any control process, and one naming a pid not its child.
  event(VOIP_EV_JB_STARTED, jb(static_cast<uint32_t>(stranger.pid())));
  EXPECT_FALSE(program_reported(&area().a1tCall[0].tEmulator));
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u);
  event(VOIP_EV_JB_STARTED, jb(1));
  event(VOIP_EV_JB_STARTED, jb(0xFFFFFFFF));
  EXPECT_FALSE(program_reported(&area().a1tCall[0].tEmulator));
  event(VOIP_EV_HUNG_UP, with_call(66, 65, 0));
  EXPECT_EQ(state(), S_END_AWAITING) << "only the control process exists: its end is awaited";
  EXPECT_EQ(stranger.ended(200), -1) << "no signal to a pid the control process did not report";
  EXPECT_TRUE(engine().empty());
  event(VOIP_EV_JB_TERMINATED, jb(static_cast<uint32_t>(stranger.pid())));
  EXPECT_EQ(state(), S_IDLE) << "before a report any end of the control process's run is taken";
}

// The menu's DTMF request reaches the engine with call 0's engine call id and the digits turned to
// big-endian; a stop sends event 34 for call 0; an abort sends 109, unless the engine is gone (error
// 7): then the test ends at once and nothing more goes to the engine.
TEST_F(VoipCall, DtmfStopAbortAndTheEngineGone) {
  start();
  FakeProgram emulator;
  connect(emulator);
  Bytes block(TEST_CE_REQ_BLOCK_SIZE, 0);
  block[1] = 0x35, block[2] = 0x00, block[3] = 99, block[4] = 5;
  records();
  Bytes req = {VOIP_REQ_DTMF, 0};
  req.insert(req.end(), block.begin(), block.end());
  LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, req);
  m->tCtrl.bTestId = IX;
  here.handle(m);
  auto to_engine = engine();
  ASSERT_EQ(to_engine.size(), 1u);
  EXPECT_EQ(to_engine[0].first, -static_cast<int>(MSG_CE_TEST_REQ_COMMON));
  const Bytes &d = to_engine[0].second;
  EXPECT_EQ((Bytes{d[15], d[18], d[19], d[20], d[21]}), (Bytes{VOIP_REQ_DTMF, 0x00, 0x35, 61, 0}))
      << "digits big-endian, the engine call id of the connected event (its byte 60), call 0";
  event(VOIP_EV_DTMF, with_call(66, 65, 0));
  EXPECT_EQ(ids(), (Bytes{VOIP_REC_DTMF}));

  here.cc(IPC_SV_CTRL, IX, TEST_EV_STOP);
  to_engine = engine();
  ASSERT_FALSE(to_engine.empty());
  EXPECT_EQ(to_engine[0].first, VOIP_EV_STOP);
  ASSERT_EQ(to_engine[0].second.size(), VOIP_STOP_BODY);
  EXPECT_EQ(to_engine[0].second[64], 0);

  // An error indication that is not 7: abort to the engine.
  Bytes error(4, 0);
  put_be32(error.data(), 5);
  here.cc(IPC_SV_CTRL, IX, TEST_EV_FAILED, 0, error);
  to_engine = engine();
  ASSERT_EQ(to_engine.size(), 1u);
  EXPECT_EQ(to_engine[0], (std::pair<int, Bytes>{VOIP_EV_ABORT, Bytes{0}}));
  EXPECT_EQ(area().boAbort, 1);
  // Error 7: the engine is gone; the test ends without event 53, its emulator stopped.
  put_be32(error.data(), VOIP_ERROR_ENGINE_GONE);
  here.cc(IPC_SV_CTRL, IX, TEST_EV_FAILED, 0, error);
  EXPECT_EQ(state(), S_IDLE);
  EXPECT_TRUE(engine().empty());
  EXPECT_NE(emulator.ended(5000), -1);
}

// The outgoing auto test (type 19): no receiver feedback, no emulator, a hang-up ends it at once.
TEST_F(VoipCall, AutoTestSendsNoFeedbackStartsNoEmulatorAndEndsOnHangUp) {
  start(19);
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  EXPECT_TRUE(RecordedPrograms::runs().empty());
  for (int i = 0; i < 5; ++i) event(VOIP_EV_MOS_INFO, mos_info(0, 0, 0, 50, 3));
  EXPECT_TRUE(engine().empty());
  event(VOIP_EV_HUNG_UP, with_call(66, 65, 0));
  EXPECT_EQ(state(), S_IDLE);
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
}

}  // namespace

namespace {

// The emulator under its real control process: the stand-in zelvo_ethmon of the sandbox root notes
// its command line and runs until SIGTERM; the control process's events 50 and 51 come through
// test_ctrl's own queue.
class VoipCallEmulator : public VoipCall {
 protected:
  VoipCallEmulator() { program_set_starter(nullptr); }
  void SetUp() override { ASSERT_TRUE(here.with_outside_programs()); }
  // The emulator's runs so far: each its pid and arguments as the stand-in noted them.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(testctrltest::root_file(here, "var/log/zelvo_ethmon.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool pump(const std::function<bool()> &cond) { return testctrltest::pump_until(here, cond, [] {}, 20000); }
  const VOIP_CALL_INFO_TYPE &call0() { return area().a1tCall[0]; }
  // The test released as test_ctrl's peers end it, so that the instance takes the next start.
  void release() {
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    records();
    engine_events();
    keep_reader_ = voiptest::keep_engine_fifo(keep_reader_);  // the next test's FIFO
  }
};

// Start when the codec is known, restart on a codec change (SIGTERM, and the new codec's run once
// the end is reported), and the end of the test with the emulator's end after a hang-up; every
// control process is collected.
TEST_F(VoipCallEmulator, RunsRestartsOnCodecChangeAndEndsTheTestWithItsEnd) {
  start();
  event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  const pid_t ctrl1 = call0().tEmulator.tCtrl;
  ASSERT_GT(ctrl1, 0);
  ASSERT_TRUE(pump([&] { return program_reported(&call0().tEmulator) && runs().size() == 1; })) << here.log();
  const pid_t emu1 = call0().tEmulator.tProgram;
  const std::string first = runs()[0];
  EXPECT_EQ(first, std::to_string(emu1) +
                       " [-l1] [-t1] [-y0] [-a192.0.2.2] [-p4002] [-b5] [-r4000] [-j60] [-e1] [-s160] [-x0] [] [] [-i] "
                       "[-v0] [-P0]");

  event(VOIP_EV_ACTIVE_CODEC, codec_event(240));
  ASSERT_TRUE(pump([&] { return runs().size() == 2 && program_reported(&call0().tEmulator); })) << here.log();
  EXPECT_EQ(kill(emu1, 0), -1) << "the first run was stopped";
  EXPECT_EQ(kill(ctrl1, 0), -1) << "and its control process collected";
  EXPECT_NE(runs()[1].find("[-s240]"), std::string::npos) << runs()[1];
  EXPECT_EQ(call0().boRestartPending, 0);

  const pid_t ctrl2 = call0().tEmulator.tCtrl, emu2 = call0().tEmulator.tProgram;
  event(VOIP_EV_HUNG_UP, Bytes(66, 0));
  EXPECT_EQ(ids(), (Bytes{VOIP_REC_OVERVIEW_OVERALL}));
  ASSERT_TRUE(pump([&] { return state() == S_IDLE; })) << here.log();
  EXPECT_EQ(kill(emu2, 0), -1);
  EXPECT_EQ(kill(ctrl2, 0), -1);
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
  const auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{TEST_RECORD_END, 1, 0}));
}

// The emulator's control process killed while the call runs: the hang-up's stop signal cannot go
// (the emulator is nobody's child any more) and no end report will come. The control process is
// collected at the hang-up and the test ends as with the emulator's end; the emulator goes with its
// control process.
TEST_F(VoipCallEmulator, ControlProcessKilledTheHangUpStillEndsTheTest) {
  start();
  event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  ASSERT_TRUE(pump([&] { return program_reported(&call0().tEmulator) && runs().size() == 1; })) << here.log();
  const pid_t ctrl = call0().tEmulator.tCtrl, emu = call0().tEmulator.tProgram;
  ASSERT_EQ(kill(ctrl, SIGKILL), 0);
  auto zombie = [ctrl] {
    std::ifstream stat("/proc/" + std::to_string(ctrl) + "/stat");
    std::string pid_text, name, state;
    return stat >> pid_text >> name >> state && state == "Z";
  };
  ASSERT_TRUE(pump(zombie)) << here.log();

  event(VOIP_EV_HUNG_UP, Bytes(66, 0));
  ASSERT_TRUE(pump([&] { return state() == S_IDLE; })) << "the test hangs waiting for an end report" << here.log();
  EXPECT_EQ(kill(ctrl, 0), -1) << "the control process collected";
  EXPECT_TRUE(pump([&] { return kill(emu, 0) == -1; })) << "the emulator ended with its control process";
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
  const auto recs = records();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.front()[0], VOIP_REC_OVERVIEW_OVERALL);
  EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{TEST_RECORD_END, 1, 0}));
}

// ---- the emulator's start failures

// A process forked from the test process that ends through exit() runs the exit handlers it
// inherited from the test process (as test_ctrl's own end runs test_ctrl's): while a test watches
// for it, this one says so.
pid_t g_handler_owner = 0;
bool g_noting_exits = false;
void note_inherited_exit() {
  if (!g_noting_exits || getpid() == g_handler_owner) return;
  const char text[] = "inherited exit handlers ran\n";
  const ssize_t w = write(STDERR_FILENO, text, sizeof text - 1);
  (void)w;
}
struct ExitNote {
  ExitNote() {
    if (g_handler_owner == 0) {
      g_handler_owner = getpid();
      atexit(note_inherited_exit);
    }
    g_noting_exits = true;
  }
  ~ExitNote() { g_noting_exits = false; }
};
// The child that stands for test_ctrl in the fork failures ends through exit(): the leak check that
// would run there belongs to the test process's own end.
bool g_no_leak_check_here = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_no_leak_check_here ? 1 : 0; }

namespace {

// The emulator that cannot be executed (no zelvo_ethmon on the search path): its process logs the
// emulator's own line with the system's error text and ends with status 1 without running the exit
// handlers it inherited; the control process reports its start and that end and is collected; the call goes on
// without an emulator, and the hang-up ends the test at once.
TEST_F(VoipCallEmulator, ExecFailureEndsTheEmulatorProcessAndTheCallGoesOn) {
  const ExitNote note;
  for (const char *dir : {"bin", "usr/bin", "sbin", "usr/sbin"}) {
    unlink(here.path(std::string(dir) + "/zelvo_ethmon").c_str());
  }
  start();
  event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  const pid_t ctrl = call0().tEmulator.tCtrl;
  ASSERT_GT(ctrl, 0);
  std::vector<std::pair<int, uint32_t>> reports;  // the control process's events with their status
  for (int i = 0; i < 200 && program_running(&call0().tEmulator); ++i) {
    LX_MSG_TYPE *m = here.own_next(100);
    if (m == nullptr) continue;
    const uint8_t *b = msg_bytes(m);
    if (msg_type(m) == MSG_CE_TEST_COMMON) reports.emplace_back(get_be16(b + 15), get_be32(b + 21));
    here.handle(m);
  }
  EXPECT_EQ(reports, (std::vector<std::pair<int, uint32_t>>{{VOIP_EV_JB_STARTED, 0}, {VOIP_EV_JB_TERMINATED, 1 << 8}}))
      << "the emulator's process ended with exit status 1";
  EXPECT_FALSE(program_running(&call0().tEmulator));
  EXPECT_EQ(kill(ctrl, 0), -1) << "the control process collected";
  const std::string log = here.log();
  EXPECT_NE(log.find("source/test_voip_call voip_call_start_jitterbuffer_emulator_process(): Error on execlp: No such "
                     "file or directory \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("inherited exit handlers ran"), std::string::npos);
  EXPECT_EQ(state(), S_RUNNING) << "the call goes on";
  event(VOIP_EV_HUNG_UP, Bytes(66, 0));
  EXPECT_EQ(state(), S_IDLE) << "no emulator to wait for";
  EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
  const auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{TEST_RECORD_END, 1, 0}));
}

// Real fork failures of the emulator's start (a user of its own with room for one process, or for
// two): the process that meets the failure logs the emulator's line with the system's error text
// (the process limit's EAGAIN) and ends with status 1. In
// test_ctrl itself (here a child standing for it) that end is exit(), with its exit handlers, as
// test_ctrl ends; in the control process it is _exit(), without those it inherited.
TEST_F(VoipCall, ForkFailuresEndTheFailingProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "a user of its own and its process limit need root";
  const ExitNote note;
  program_set_starter(testctrltest::capture_start);
  start();
  event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
  event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
  const CTRL_PROCESS_TYPE c = testctrltest::captured_start();
  ASSERT_NE(c.fpFailed, nullptr);
  ASSERT_STREQ(c.ppcArgv[0], "zelvo_ethmon");
  struct {
    rlim_t processes;
    const char *line;
    bool handlers;  // the failing process ran its inherited exit handlers
  } rows[] = {
      {1,
       "source/test_voip_call voip_call_start_jitterbuffer_emulator_ctrl_process(): Error on fork: Resource "
       "temporarily unavailable \n",
       true},
      {2,
       "source/test_voip_call voip_call_jitterbuffer_emulator_ctrl_process(): Error on fork: Resource temporarily "
       "unavailable \n",
       false},
  };
  const uid_t uid = static_cast<uid_t>(100000 + getpid());
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    const testsupport::ChildResult got = testsupport::run_in_child([&] {
      g_no_leak_check_here = true;
      const rlimit limit{r.processes, r.processes};
      if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
          setrlimit(RLIMIT_NPROC, &limit) != 0) {
        _exit(99);
      }
      const pid_t ctrl = start_ctrl_process(&c);  // returns only when the owner's fork went
      printf("control process status %d\n", wait_child(ctrl));
    });
    if (r.processes == 1) {
      EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 1) << got.status << got.err;
    } else {
      EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << got.status << got.err;
      EXPECT_EQ(got.out, "control process status " + std::to_string(1 << 8) + "\n");
    }
    EXPECT_NE(got.err.find(r.line), std::string::npos) << got.err;
    EXPECT_EQ(got.err.find("inherited exit handlers ran") != std::string::npos, r.handlers) << got.err;
  }
}

// The emulator's run given up while its end report is still queued, and the next run started at
// once: the codec changes after the emulator ended by itself (the stop's signal fails, the control
// process is collected, the restart pending starts the next run), or while it starts and it ends
// before its start report is read (event 50 with the restart pending stops it: the signal fails the
// same way); or the test ends with its emulator running (the engine gone) and the next test's
// emulator starts before the old one's end is read. The given-up run's end report, read after the
// new start, is dropped: the new run stays supervised, its start is taken, and the hang-up ends the
// test with its end; the new emulator is gone then.
TEST_F(VoipCallEmulator, RestartWithTheGivenUpRunsEndQueuedKeepsTheNewRunSupervised) {
  enum GivenUp { STOP_SIGNAL_FAILS, STOPPED_AT_ITS_START_REPORT, WITH_THE_TEST };
  struct Row {
    GivenUp how;
    const char *what;
  } rows[] = {
      {STOP_SIGNAL_FAILS, "codec change after the emulator ended: the stop's signal fails"},
      {STOPPED_AT_ITS_START_REPORT,
       "codec change while it starts, its start report read after its end: event 50 with a restart pending"},
      {WITH_THE_TEST, "the test ended with its emulator running, the next test's emulator started at once"},
  };
  auto pid_of_run = [&](std::size_t n) { return runs().size() > n ? static_cast<pid_t>(atoi(runs()[n].c_str())) : 0; };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::size_t before = runs().size();
    start();
    event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
    event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
    const pid_t ctrl1 = call0().tEmulator.tCtrl;
    ASSERT_GT(ctrl1, 0);
    if (r.how == STOPPED_AT_ITS_START_REPORT) {
      event(VOIP_EV_ACTIVE_CODEC, codec_event(240));
      EXPECT_EQ(call0().boRestartPending, 1);
      // Its start report stays unread until it has ended: the emulator's line in its log tells it runs.
      for (int i = 0; i < 2000 && runs().size() == before; ++i) usleep(10000);
      ASSERT_EQ(runs().size(), before + 1);
    } else {
      ASSERT_TRUE(pump([&] { return program_reported(&call0().tEmulator) && runs().size() == before + 1; }))
          << here.log();
    }
    const pid_t emu1 = pid_of_run(before);
    ASSERT_GT(emu1, 0);
    if (r.how == WITH_THE_TEST) {
      Bytes engine_gone(4, 0);
      put_be32(engine_gone.data(), VOIP_ERROR_ENGINE_GONE);
      here.cc(IPC_SV_CTRL, IX, TEST_EV_FAILED, 0, engine_gone);
      ASSERT_EQ(state(), S_IDLE) << "the test ended, its emulator let go with SIGTERM";
      release();
    } else {
      ASSERT_EQ(kill(emu1, SIGTERM), 0);
    }
    // Its reports sent and still unread: test_ctrl's queue is not read meanwhile.
    ASSERT_TRUE(testsupport::wait_zombie(ctrl1, 20000));
    switch (r.how) {
      case STOP_SIGNAL_FAILS: event(VOIP_EV_ACTIVE_CODEC, codec_event(240)); break;
      case STOPPED_AT_ITS_START_REPORT:
        ASSERT_TRUE(pump([&] { return call0().tEmulator.tCtrl != ctrl1; })) << here.log();
        break;
      case WITH_THE_TEST:
        start();
        event(VOIP_EV_REMOTE_ADDRESS, remote_address(4000, 4002, 1));
        event(VOIP_EV_ACTIVE_CODEC, codec_event(240));
        break;
    }
    const pid_t ctrl2 = call0().tEmulator.tCtrl;
    ASSERT_GT(ctrl2, 0) << "started at once";
    ASSERT_NE(ctrl2, ctrl1);
    if (r.how != WITH_THE_TEST) {
      EXPECT_EQ(waitpid(ctrl1, nullptr, WNOHANG), -1) << "the given-up control process collected";
    }
    EXPECT_EQ(call0().boRestartPending, 0);

    // The given-up run's end report comes first, then the new run's start.
    ASSERT_TRUE(pump([&] { return program_reported(&call0().tEmulator) || !program_running(&call0().tEmulator); }))
        << here.log();
    EXPECT_EQ(call0().tEmulator.tCtrl, ctrl2) << "the new run is still held" << here.log();
    EXPECT_TRUE(program_reported(&call0().tEmulator)) << "its start report taken" << here.log();
    ASSERT_TRUE(pump([&] { return runs().size() == before + 2; })) << "the new emulator runs" << here.log();
    const pid_t emu2 = pid_of_run(before + 1);
    EXPECT_EQ(call0().tEmulator.tProgram, emu2);
    EXPECT_NE(runs()[before + 1].find("[-s240]"), std::string::npos) << runs()[before + 1];
    EXPECT_EQ(kill(emu1, 0), -1) << "the first emulator is gone";

    event(VOIP_EV_HUNG_UP, Bytes(66, 0));
    EXPECT_EQ(ids(), (Bytes{VOIP_REC_OVERVIEW_OVERALL})) << "the new emulator runs: record 36 and its stop";
    ASSERT_TRUE(pump([&] { return state() == S_IDLE; })) << here.log();
    EXPECT_EQ(kill(emu2, 0), -1) << "the new emulator ended with the test";
    EXPECT_EQ(waitpid(ctrl2, nullptr, WNOHANG), -1) << "and its control process was collected";
    EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
    if (emu2 > 0 && kill(emu2, 0) == 0) kill(emu2, SIGKILL);  // the fault's leftover, not another row's
    release();
    ASSERT_EQ(here.state(IX), TEST_STATE_IDLE);
  }
}

// ---- the call test types themselves, their emulator under a control process that dies

// The emulator's control process as the device runs it, except that it holds back one of its
// reports (its start's or its end's) until it dies: a control process killed before that report.
enum class Held { START, END };
Held g_held = Held::START;

[[noreturn]] void hold() {
  for (;;) pause();
}
void hold_start(void *, int32_t) { hold(); }
void hold_end(void *, int32_t, int32_t) { hold(); }

pid_t holding_starter(const CTRL_PROCESS_TYPE *c) {
  CTRL_PROCESS_TYPE held = *c;
  if (g_held == Held::START) {
    held.fpStarted = hold_start;
  } else {
    held.fpEnded = hold_end;
  }
  return start_ctrl_process(&held);
}

class VoipCallTypesEmulator : public ::testing::Test {
 protected:
  static constexpr uint8_t kIx = 4;
  VoipCallTypesEmulator() {
    here.select_access(3);
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[VOIP_IP_PROFILE_INDEX_AT] = VOIP_PROFILE;
    keep_reader_ = voiptest::keep_engine_fifo(-1);
  }
  ~VoipCallTypesEmulator() override {
    program_set_starter(nullptr);
    if (keep_reader_ >= 0) close(keep_reader_);
  }
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    program_set_starter(holding_starter);
  }

  // The outgoing call (11) started from the profile, or the incoming call (12) the engine announced.
  void start(uint8_t type) {
    if (type == VOIP_CALL_IN_TYPE) {
      here.peer_request(VOIP_CALL_IN_TYPE, 0, 0x0102);
      here.take(IPC_TRACE_CTRL);
      here.cc(IPC_MAIN_CTRL, kIx, TEST_EV_NUMBER_GIVEN, 0, {VOIP_CALL_IN_TYPE, 0, 0, 0x02, 0x01});
      here.cc(IPC_SV_CTRL, kIx, TEST_EV_ACTIVATED, 0, testctrltest::ip_line("eth0"), 0);
      here.hal(kIx, TEST_EV_ACTIVATED);
      event(VOIP_EV_INCOMING, Bytes(102, 0));
    } else {
      here.run_with_line(kIx, type, testctrltest::ip_line("eth0"));
    }
    here.records(kIx);
    engine_events();
  }
  void event(uint16_t ev, const Bytes &data) { here.ce(kIx, ev, data); }
  uint32_t state() const {
    const ADT_SM_TYPE *sm = ptTest->a1tInst[kIx].ptTypeSm;
    return sm != nullptr ? adt_sm_get_state_id(&ptTest->a1tInst[kIx].ptTypeSm) : 0;
  }
  VOIP_CALL_INFO_TYPE &call0() {
    TEST_CTX_TYPE of_ix;
    of_ix.ptInst = &ptTest->a1tInst[kIx];
    return voip_call_area(of_ix).a1tCall[0];
  }
  std::vector<int> engine_events() {
    std::vector<Sent> sent;
    voiptest::read_kept_fifo(keep_reader_, sent);
    for (Sent &s : here.take(IPC_EXT_VOIP)) sent.push_back(s);
    keep_reader_ = voiptest::keep_engine_fifo(keep_reader_);
    std::vector<int> out;
    for (const auto &e : voiptest::engine_events_of(sent, kIx)) out.push_back(e.first);
    return out;
  }
  bool pump(const std::function<bool()> &cond) { return testctrltest::pump_until(here, cond, [] {}, 20000); }
  // Dead and not collected yet.
  bool zombie(pid_t pid) {
    return pump([pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string pid_text, name, st;
      return stat >> pid_text >> name >> st && st == "Z";
    });
  }
  void release() {
    here.hal(kIx, TEST_EV_DEACTIVATED);
    here.sv(kIx, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, kIx, TEST_EV_RELEASE);
    here.records(kIx);
    engine_events();
  }

  TcHere here;
  int keep_reader_ = -1;
};

// The emulator's control process killed (SIGKILL) at any moment of an ending call: before the
// hang-up, before it reported the emulator's start (no report comes, the emulator goes with it);
// after the hang-up, while the call awaits that report in its end state; or after the hang-up's
// stop signal, before it reported the emulator's end. No stop of the user ends the outgoing call in
// its end state, nor an announced incoming one; the hang-up's guard of the emulator's end does:
// its expiry collects the dead control process and the call ends as with its emulator's end,
// event 53 to the engine and the end record of the hang-up.
TEST_F(VoipCallTypesEmulator, ControlProcessKilledAtAnyMomentTheHangUpsGuardEndsTheCall) {
  enum Moment { BEFORE_HANG_UP, AFTER_HANG_UP, AFTER_STOP_SIGNAL };
  struct Row {
    uint8_t type;
    Moment moment;
    const char *what;
  } rows[] = {
      {11, BEFORE_HANG_UP, "outgoing, killed before its start report and before the hang-up"},
      {11, AFTER_HANG_UP, "outgoing, killed before its start report, after the hang-up"},
      {11, AFTER_STOP_SIGNAL, "outgoing, killed after the hang-up's stop signal, before its end report"},
      {VOIP_CALL_IN_TYPE, BEFORE_HANG_UP, "incoming, killed before its start report and before the hang-up"},
      {VOIP_CALL_IN_TYPE, AFTER_HANG_UP, "incoming, killed before its start report, after the hang-up"},
      {VOIP_CALL_IN_TYPE, AFTER_STOP_SIGNAL, "incoming, killed after the hang-up's stop signal, before its end report"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const bool in = r.type == VOIP_CALL_IN_TYPE;
    const uint32_t running = in ? uint32_t{VOIP_CALL_IN_STATE_RUNNING} : uint32_t{VOIP_CALL_OUT_STATE_RUNNING};
    const uint32_t awaiting =
        in ? uint32_t{VOIP_CALL_IN_STATE_END_AWAITING} : uint32_t{VOIP_CALL_OUT_STATE_END_AWAITING};
    g_held = r.moment == AFTER_STOP_SIGNAL ? Held::END : Held::START;
    start(r.type);
    ASSERT_EQ(state(), running);
    testctrltest::TimerWatch timers;
    timers.take(here);
    event(VOIP_EV_ACTIVE_CODEC, codec_event(160));
    const pid_t ctrl = call0().tEmulator.tCtrl;
    ASSERT_GT(ctrl, 0);
    if (r.moment == AFTER_STOP_SIGNAL) {
      ASSERT_TRUE(pump([&] { return program_reported(&call0().tEmulator); })) << here.log();
    }
    const pid_t emulator = call0().tEmulator.tProgram;
    if (r.moment == BEFORE_HANG_UP) {
      ASSERT_EQ(kill(ctrl, SIGKILL), 0);
      ASSERT_TRUE(zombie(ctrl));
    }

    event(VOIP_EV_HUNG_UP, Bytes(66, 0));
    EXPECT_EQ(state(), r.moment == AFTER_STOP_SIGNAL ? running : awaiting)
        << "the emulator's end awaited as the hang-up leaves it";
    ASSERT_FALSE(timers.take(here).empty()) << "a guard of that wait runs";
    if (r.moment == AFTER_HANG_UP) {
      ASSERT_EQ(kill(ctrl, SIGKILL), 0);
      ASSERT_TRUE(zombie(ctrl));
    } else if (r.moment == AFTER_STOP_SIGNAL) {
      ASSERT_TRUE(pump([&] { return kill(emulator, 0) == -1; })) << "the stop signal ended the emulator";
      ASSERT_EQ(kill(ctrl, SIGKILL), 0);
      ASSERT_TRUE(zombie(ctrl));
    }
    // The user's stop, where the call awaits its end in its end state, is only logged (outgoing),
    // or ends nothing while a call was announced (incoming).
    if (state() == awaiting) {
      here.cc(IPC_MAIN_CTRL, kIx, TEST_EV_STOP);
      EXPECT_EQ(state(), awaiting);
    }
    EXPECT_TRUE(engine_events().empty()) << "no end before the guard";

    here.handle(timers.expiry());
    EXPECT_EQ(state(), 0u) << "the call ended";
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process collected";
    EXPECT_FALSE(program_running(&call0().tEmulator));
    EXPECT_EQ(engine_events(), (std::vector<int>{VOIP_EV_END}));
    const std::vector<Bytes> recs = here.records(kIx);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1], recs.back()[2]}), (Bytes{TEST_RECORD_END, 1, 0}))
        << "the hang-up's end record: result 1, no error";
    release();
    ASSERT_EQ(here.state(kIx), TEST_STATE_IDLE);
  }
}

}  // namespace
