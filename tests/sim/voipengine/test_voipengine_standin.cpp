// The VoIP engine stand-in (sim/voipengine) in its scripted mode: the test process owns test_ctrl's
// queue, sends the engine what the call tests send and reads its events in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/byteorder.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "support/module_here.h"

namespace {

using testsupport::ModuleHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t INDEX = 4;

struct Event {
  uint16_t event = 0xFFFF;
  Bytes data;  // from message byte 17
};

class VoipEngineStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    mkdir(here->path("var").c_str(), 0755);
    mkdir(here->path("var/log").c_str(), 0755);
    std::vector<std::string> args = engine_args();
    engine_ = fork();
    if (engine_ == 0) {
      setpgid(0, 0);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VOIPENGINE_PROGRAM, argv.data());
      _exit(127);
    }
    // Ready once its queue is there.
    struct stat st {};
    for (int i = 0; i < 200 && stat(here->path("home/fifo." + std::string(get_proc_name(IPC_EXT_VOIP))).c_str(), &st) != 0; ++i) {
      usleep(20000);
    }
  }
  virtual std::vector<std::string> engine_args() {
    return {"voipengine", "--reports", "2", "--interval-ms", "50", "--incoming",
            "--codec-change", "240@1", "--lost", "1", "--received", "99"};
  }
  void TearDown() override {
    if (engine_ > 0) {
      kill(engine_, SIGTERM);
      int status = 0;
      waitpid(engine_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ends on SIGTERM";
    }
  }
  void send(uint16_t type, const Bytes &body) {
    LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
    ASSERT_NE(m, nullptr);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = INDEX;
    m->tCtrl.eSender = IPC_TEST_CTRL;
    memcpy(m->abBody, body.data(), body.size());
    ASSERT_GE(__snd_msg(IPC_EXT_VOIP, &m, 1), 0);
  }
  void event(uint16_t ev, const Bytes &data) {
    Bytes b(2 + data.size());
    put_be16(b.data(), ev);
    std::copy(data.begin(), data.end(), b.begin() + 2);
    send(MSG_CE_TEST_COMMON, b);
  }
  void request(uint8_t ev, const Bytes &block) {
    Bytes b(2 + 272, 0);
    b[0] = ev;
    std::copy(block.begin(), block.end(), b.begin() + 2);
    send(MSG_CE_TEST_REQ_COMMON, b);
  }
  // The engine's events until event `last` (included), each checked for its addressing.
  std::vector<Event> until(uint16_t last) {
    std::vector<Event> out;
    for (int n = 0; n < 100; ++n) {
      LX_MSG_TYPE *m = here->own_next(5000);
      if (m == nullptr) break;
      EXPECT_EQ(msg_type(m), MSG_CE_TEST_COMMON);
      EXPECT_EQ(m->tCtrl.bTestId, INDEX);
      EXPECT_EQ(m->tCtrl.eSender, IPC_EXT_VOIP);
      const uint16_t n_body = msg_body_length(m);
      Event e;
      e.event = get_be16(m->abBody);
      e.data.assign(msg_bytes(m) + 17, msg_bytes(m) + 15 + n_body);
      release_msg(&m);
      out.push_back(e);
      if (e.event == last) break;
    }
    return out;
  }
  static std::vector<int> ids(const std::vector<Event> &e) {
    std::vector<int> out;
    for (const Event &x : e) out.push_back(x.event);
    return out;
  }

  std::unique_ptr<ModuleHere> here;
  pid_t engine_ = -1;
};

// An outgoing call: its events in the order the call tests expect them, each with the call index
// in its place; the codec change after the first interval; the hang-up after two intervals.
// Then an incoming call: the auto test's event 52 is answered by 33, the menu's accept connects it,
// a DTMF request comes back as received DTMF, the stop hangs it up.
TEST_F(VoipEngineStandin, ScriptedOutgoingAndIncomingCalls) {
  Bytes start(287, 0);
  memcpy(start.data(), "2000@registrar.test", 19);
  memcpy(start.data() + 52, "alice@registrar.test", 20);
  event(47, start);
  auto e = until(35);
  EXPECT_EQ(ids(e), (std::vector<int>{27, 28, 42, 40, 29, 37, 31, 38, 42, 29, 37, 31, 38, 35}));
  ASSERT_EQ(e.size(), 14u);
  EXPECT_EQ(e[1].data.size(), 126u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e[1].data.data())), "2000@registrar.test");
  EXPECT_EQ(e[1].data[60], 3) << "engine call id";
  EXPECT_EQ(get_be16(&e[2].data[2]), 160);
  EXPECT_EQ(get_be16(&e[8].data[2]), 240) << "codec change after the first interval";
  EXPECT_EQ(e[3].data.size(), 299u);
  EXPECT_EQ(get_be16(&e[3].data[50]), 4000);
  EXPECT_EQ(get_be16(&e[5].data[24]), 99) << "received";
  EXPECT_EQ(get_be32(&e[5].data[12]), 1u) << "lost";
  EXPECT_EQ(get_be32(&e[11].data[18]), 2u) << "cumulative lost in RTCP";
  EXPECT_EQ(get_be16(&e[11].data[0]), 5) << "RTCP jitter";
  EXPECT_EQ(get_be32(&e[9].data[5]), 198u) << "packets";
  for (const Event &x : e) EXPECT_EQ(x.data.back(), 0) << "call index last";

  event(52, {7, 0});
  e = until(33);
  ASSERT_EQ(ids(e), (std::vector<int>{33}));
  EXPECT_EQ(e[0].data.size(), 102u);
  request(2, {101});
  e = until(40);
  EXPECT_EQ(ids(e), (std::vector<int>{27, 28, 42, 40}));
  request(1, {0, 0x00, 0x35, 3, 0});
  event(34, Bytes(65, 0));
  e = until(35);
  std::vector<int> got = ids(e);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 35);
  bool dtmf = false;
  for (const Event &x : e) dtmf = dtmf || (x.event == 32 && x.data.size() == 66 && x.data[0] == 0 && x.data[1] == 0x35);
  EXPECT_TRUE(dtmf) << "the digits come back as received DTMF";
  // A stop for a call that is not there changes nothing.
  event(34, Bytes(65, 0));
  EXPECT_EQ(here->own_next(300), nullptr);
}

// The multi-call script: each call start connects after the connect delay (and reports nothing in
// the test's time: a long interval), the second call start brings an incoming-call request with its
// id as a peer sends it; the taken call is announced from the scripted caller and connects after the
// test accepts it; call 1 hangs up with its scripted cause; an abort ends a call at once.
class VoipEngineMultiCall : public VoipEngineStandin {
 protected:
  std::vector<std::string> engine_args() override {
    return {"voipengine", "--multi", "--connect-delay-ms", "200", "--interval-ms", "60000", "--incoming-at",
            "2:2571", "--hangup", "1:13", "--caller", "alice@registrar.test"};
  }
  // The next message to test_ctrl: (event, data from byte 17, test index).
  std::tuple<int, Bytes, int> next() {
    LX_MSG_TYPE *m = here->own_next(5000);
    if (m == nullptr) return {-1, {}, -1};
    const std::tuple<int, Bytes, int> out{get_be16(m->abBody),
                                          Bytes(msg_bytes(m) + 17, msg_bytes(m) + 15 + msg_body_length(m)),
                                          m->tCtrl.bTestId};
    release_msg(&m);
    return out;
  }
  int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
};

TEST_F(VoipEngineMultiCall, CallsConnectAfterTheDelayIncomingOnRequestHangUpsByIndex) {
  Bytes start(287, 0);
  memcpy(start.data(), "2000@registrar.test", 19);
  const int64_t t0 = now_ms();
  event(47, start);
  auto [ev, data, test] = next();
  EXPECT_EQ(ev, 27);
  EXPECT_GE(now_ms() - t0, 200) << "connects after the delay";
  EXPECT_EQ(std::get<0>(next()), 28);
  EXPECT_EQ(std::get<0>(next()), 42);
  EXPECT_EQ(std::get<0>(next()), 40);

  start[284] = 1;
  event(47, start);
  std::tie(ev, data, test) = next();
  ASSERT_EQ(ev, 0) << "the incoming-call request comes with the second start";
  ASSERT_EQ(data.size(), 11u);
  EXPECT_EQ(get_be32(&data[0]), 12u);
  EXPECT_EQ(get_be16(&data[8]), 0x0A0B);
  EXPECT_EQ(data[10], IPC_EXT_VOIP);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(std::get<0>(next()));
  EXPECT_EQ(got, (std::vector<int>{27, 28, 42, 40}));
  std::tie(ev, data, test) = next();
  EXPECT_EQ(ev, 35) << "call 1's scripted hang-up";
  ASSERT_EQ(data.size(), 66u);
  EXPECT_EQ(data[0], 13);
  EXPECT_EQ(data[65], 1);

  event(2, {0x0A, 0x0B, 2, 1, 0});
  std::tie(ev, data, test) = next();
  ASSERT_EQ(ev, 33);
  ASSERT_EQ(data.size(), 102u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.data())), "alice@registrar.test");
  EXPECT_EQ(data[101], 2);
  EXPECT_EQ(here->own_next(400), nullptr) << "no connect before the accept";
  request(2, {2});
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(std::get<0>(next()));
  EXPECT_EQ(got, (std::vector<int>{27, 28, 42, 40}));

  for (uint8_t call : {0, 2}) {
    event(109, {call});
    std::tie(ev, data, test) = next();
    EXPECT_EQ(ev, 35);
    ASSERT_EQ(data.size(), 66u);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[65], call);
  }
  event(1, {0x0A, 0x0C});
  EXPECT_EQ(here->own_next(300), nullptr);
}

}  // namespace
