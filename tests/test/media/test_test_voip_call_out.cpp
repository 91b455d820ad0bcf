// The outgoing VoIP call test (types 11 and 19) in test_ctrl run by the test process, which also
// owns the queues of the engine (ext_voip) and of tr069_ctrl: the call start and the TR-069 request
// are read back there. Programs are recorded, not started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/byteorder.h"
#include "media/atm_machine.h"
#include "test/media/source/test_voip_call_out.h"
#include "test/media/source/test_voip_profile.h"

namespace {

using testctrltest::RecordedPrograms;
using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t IX = 2;
constexpr uint8_t VOIP_PROFILE = 4;
constexpr uint8_t DEST_ENTRY = 7, AUTO_DEST_ENTRY = 9;

std::string text_at(const Bytes &b, std::size_t at, std::size_t size) {
  if (b.size() < at + size) return "<short>";
  const auto *p = reinterpret_cast<const char *>(b.data() + at);
  return std::string(p, strnlen(p, size));
}

class VoipCallOut : public ::testing::Test {
 protected:
  VoipCallOut() : here({IPC_TR069_CTRL}) {
    here.select_access(3);
    ip()[VOIP_IP_PROFILE_INDEX_AT] = VOIP_PROFILE;
    ip()[VOIP_IP_DESTINATION_AT] = DEST_ENTRY;
    ip()[VOIP_IP_AUTO_DESTINATION_AT] = AUTO_DEST_ENTRY;
    destination(DEST_ENTRY, "2000");
    destination(AUTO_DEST_ENTRY, "3000");
    text(voip_field::USER, "alice");
    registrar(2, "registrar.test");
    *field(voip_field::ENGINE_LINE) = 1;
    *field(voip_field::MOS_THRESHOLD) = VOIP_NO_MOS_THRESHOLD;
    put_be16(field(voip_field::JITTER_THRESHOLD), VOIP_NO_THRESHOLD16);
    put_be16(field(voip_field::LOSS_THRESHOLD), VOIP_NO_THRESHOLD16);
  }

  uint8_t *ip() { return reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]); }
  uint8_t *field(const VOIP_PROFILE_FIELD_TYPE &f) {
    return const_cast<uint8_t *>(voip_profile_field(ptTest->tConf.a1tVoipProfile[VOIP_PROFILE], f));
  }
  void text(const VOIP_PROFILE_FIELD_TYPE &f, const char *t) {
    memset(field(f), 0, f.bWidth);
    memcpy(field(f), t, std::min<std::size_t>(strlen(t), f.bWidth));
  }
  void destination(uint8_t entry, const char *t) {
    memset(ptTest->tConf.a1tVoipDestination[entry], 0, VOIP_DESTINATION_SIZE);
    memcpy(ptTest->tConf.a1tVoipDestination[entry], t, strlen(t));
  }
  void registrar(uint8_t used, const char *name) {
    uint8_t *r = field(voip_field::REGISTRAR);
    r[VOIP_SERVER_USED_AT] = used != 0;
    r[VOIP_SERVER_KIND_AT] = 2;
    memcpy(r + VOIP_SERVER_NAME_AT, name, strlen(name));
  }
  // The test up to its machine's start; tr069: the line was provisioned by TR-069.
  void start(uint8_t type = 11, bool tr069 = false) {
    Bytes line = testctrltest::ip_line("eth0");
    line.resize(VL_IP_INFO_SIZE, 0);
    line[offsetof(VL_IP_INFO_TYPE, bUnused1978)] = tr069 ? 1 : 0;
    here.run_with_line(IX, type, line);
  }
  uint32_t state() const { return adt_sm_get_state_id(&ptTest->a1tInst[IX].ptTypeSm); }
  std::vector<Bytes> records() { return here.records(IX); }
  // The call starts (event 47 bodies) the engine received.
  std::vector<Bytes> call_starts() {
    std::vector<Bytes> out;
    for (const Sent &s : here.take(IPC_EXT_VOIP)) {
      if (s.is(MSG_CE_TEST_COMMON) && get_be16(&s.bytes[15]) == VOIP_EV_START_CALL) {
        out.emplace_back(s.bytes.begin() + 17, s.bytes.end());
      }
    }
    return out;
  }
  // The answer of tr069_ctrl: valid byte, line 1's URI, the proxy; the URI's field filled without end.
  void tr069_answer(uint8_t valid, const char *uri, const char *proxy, bool no_end = false) {
    Bytes b(1 + VOIP_TR069_CONF_SIZE, 0);
    b[0] = EVENT_CC_TR069_VOIP_CONF_RESP;
    b[1] = valid;
    memcpy(&b[1 + VOIP_TR069_LINE1_URI_AT], uri, strlen(uri));
    if (no_end) std::fill(b.begin() + 1 + VOIP_TR069_LINE1_URI_AT, b.begin() + 1 + VOIP_TR069_LINE1_URI_AT + 65, 'x');
    memcpy(&b[1 + VOIP_TR069_PROXY_AT], proxy, strlen(proxy));
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TR069, b);
    m->tCtrl.bTestId = IX;
    m->tCtrl.eSender = IPC_TR069_CTRL;
    here.handle(m);
  }
  const TEST_END_RECORD_TYPE &end_record() { return ptTest->a1tInst[IX].tEndRecord; }

  // The engine's hang-up ends the call (no emulator ran): the test ends; the services down, released.
  void hang_up_and_release() {
    here.ce(IX, VOIP_EV_HUNG_UP, Bytes(66, 0));
    EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_IDLE);
    here.hal(IX, TEST_EV_DEACTIVATED);
    here.sv(IX, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
    records();
  }

  TcHere here;
  RecordedPrograms programs;
  testctrltest::TimerWatch timer_;
};

// From the VoIP profile: the URIs as the profile's registrar, domain and transport make them (a
// registrar by name, no domain, user alice; transport 3 marks only the From URI), the call start
// to the engine and record 77; then the running test.
TEST_F(VoipCallOut, ProfileCallStartsWithItsUrisAndRecord77) {
  struct Case {
    const char *dest;
    uint8_t registrar_used, transport;
    const char *to, *from;
  } cases[] = {
      {"2000", 1, 3, "2000@registrar.test", "alice@registrar.test;transport=tls"},
      {"2000@2001:db8::5", 0, 1, "2000@[2001:db8::5];transport=tcp", "alice@192.0.2.2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dest);
    destination(DEST_ENTRY, c.dest);
    field(voip_field::REGISTRAR)[VOIP_SERVER_USED_AT] = c.registrar_used;
    *field(voip_field::TRANSPORT) = c.transport;
    start();
    ASSERT_EQ(state(), VOIP_CALL_OUT_STATE_RUNNING);
    const auto starts = call_starts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(starts[0].size(), VOIP_CALL_START_BODY);
    EXPECT_EQ(text_at(starts[0], 0, 50), c.to);
    EXPECT_EQ(text_at(starts[0], 52, 80), c.from);
    EXPECT_EQ(starts[0][284], 0);
    const auto recs = records();
    const auto r77 = std::find_if(recs.begin(), recs.end(), [](const Bytes &r) { return r[0] == VOIP_REC_CALL_OUT; });
    ASSERT_NE(r77, recs.end());
    ASSERT_EQ(r77->size(), 1u + VOIP_REC_CALL_OUT_SIZE);
    EXPECT_EQ(text_at(*r77, 1, 50), "alice");
    EXPECT_EQ(text_at(*r77, 52, 50), c.dest);
    // The engine's hang-up ends it (no emulator ran): event 53 and the end record {1, 0}.
    hang_up_and_release();
    here.take(IPC_EXT_VOIP);
  }
}

// A destination equal to the own address: no call, result 0. The auto test takes its own entry.
TEST_F(VoipCallOut, OwnAddressEndsWithoutCallAndTheAutoTestTakesItsEntry) {
  destination(DEST_ENTRY, "192.0.2.2");
  start();
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_IDLE);
  EXPECT_TRUE(call_starts().empty());
  const auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((Bytes{recs.back()[0], recs.back()[1]}), (Bytes{TEST_RECORD_END, 0}));
  here.hal(IX, TEST_EV_DEACTIVATED);
  here.sv(IX, TEST_EV_DEACTIVATED, 0);
  here.cc(IPC_MAIN_CTRL, IX, TEST_EV_RELEASE);
  records();

  start(19);
  const auto starts = call_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(text_at(starts[0], 0, 50), "3000@registrar.test");
}

// The running test: the menu's requests 3 and 4 go to the engine unchanged, 6 and 7 with block
// byte 1 cleared; a stop marks the end record (last byte 3), sends event 34 and waits for the end.
TEST_F(VoipCallOut, RequestsForwardedAndStopAwaitsTheEnd) {
  start();
  call_starts();
  records();
  for (uint8_t ev : {3, 4, 6, 7}) {
    Bytes req(2 + TEST_CE_REQ_BLOCK_SIZE, 0);
    req[0] = ev;
    req[2] = 0x11, req[3] = 0x22;
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, req);
    m->tCtrl.bTestId = IX;
    here.handle(m);
    const auto got = here.take(IPC_EXT_VOIP);
    ASSERT_EQ(got.size(), 1u) << int(ev);
    EXPECT_EQ(got[0].at(15), ev);
    EXPECT_EQ(got[0].at(17), 0x11);
    EXPECT_EQ(got[0].at(18), ev >= 6 ? 0 : 0x22) << int(ev);
  }
  here.cc(IPC_SV_CTRL, IX, TEST_EV_STOP);
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_END_AWAITING);
  EXPECT_EQ(end_record().bByte6, VOIP_CALL_OUT_STOPPED);
  const auto got = here.take(IPC_EXT_VOIP);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(get_be16(&got[0].bytes[15]), VOIP_EV_STOP);
  here.ce(IX, VOIP_EV_PROGRESS, {1, 0});  // ignored here
  EXPECT_TRUE(records().empty());
  here.ce(IX, VOIP_EV_HUNG_UP, Bytes(66, 0));
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_IDLE);
}

// A line provisioned by TR-069 whose profile asks for it: the request to tr069_ctrl and its 30-s
// guard; the answer's URIs start the call. A bad answer is dropped; the guard's end falls back to
// the profile; a stop while waiting is only logged and the call still starts.
TEST_F(VoipCallOut, Tr069ConfigurationWithGuardAndStop) {
  *field(voip_field::TR069) = 1;
  start(11, true);
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_TR069_DATA_WAIT);
  const auto req = here.take(IPC_TR069_CTRL);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is(MSG_CC_TR069, EVENT_CC_TR069_VOIP_CONF_REQ));
  EXPECT_EQ(req[0].bytes.size(), 15u + VOIP_TR069_REQ_BODY);
  EXPECT_EQ((Bytes{req[0].at(4), req[0].at(5), req[0].at(6), req[0].at(7)}), (Bytes{0, 0, 38, IX}));
  EXPECT_TRUE(std::all_of(req[0].bytes.begin() + 16, req[0].bytes.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(timer_.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{VOIP_CALL_OUT_TIMER_TR069, 30}}));

  tr069_answer(1, "sip:4711@voip.test", "proxy.test", true);  // URI without end: dropped
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_TR069_DATA_WAIT);
  tr069_answer(1, "sip:4711@voip.test", "proxy.test");
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_RUNNING);
  auto starts = call_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(text_at(starts[0], 0, 50), "2000@proxy.test");
  EXPECT_EQ(text_at(starts[0], 52, 80), "sip:4711@voip.test");
  auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(text_at(recs.back(), 1, 50), "4711");
  hang_up_and_release();

  // The guard runs out: the call starts from the profile.
  start(11, true);
  timer_.take(here);
  here.handle(timer_.expiry());
  EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_RUNNING);
  starts = call_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(text_at(starts[0], 0, 50), "2000@registrar.test");
  hang_up_and_release();

  // A stop while waiting is only logged: the answer still starts the call, and so does the guard.
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "the guard after the stop" : "the answer after the stop");
    start(11, true);
    timer_.take(here);
    here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
    EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_TR069_DATA_WAIT);
    EXPECT_NE(here.log().find("unhandled MSG_CC_COMMON event 2"), std::string::npos);
    EXPECT_TRUE(records().empty()) << "no end record";
    if (guard) {
      here.handle(timer_.expiry());
    } else {
      tr069_answer(1, "sip:4711@voip.test", "proxy.test");
    }
    EXPECT_EQ(state(), VOIP_CALL_OUT_STATE_RUNNING);
    EXPECT_EQ(call_starts().size(), 1u);
    hang_up_and_release();
  }
}

}  // namespace
