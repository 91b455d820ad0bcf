// The timer service of the real appcore, asked by outside rows: kpeer with hand-made message bytes,
// and the test process itself through the owner operations.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/timer.h"
#include "support/topology.h"

using testsupport::Msg;
using testsupport::now_ms;
using testsupport::Topology;

namespace {

// MSG_TIMER_START bodies written out by hand: handle (id, pid, reload, sequence), owner, active,
// start, delay.
std::string start_body(const char *id, const char *seq, const char *reload, const char *delay) {
  return std::string(id) + "00001234" + reload + seq + "00000037" + "01" + "00000000" + delay;
}
std::string handle_bytes(const char *id, const char *seq, const char *reload) {
  return std::string(id) + "00001234" + reload + seq;
}

// Process 0 alone, the timer service's process; kpeer asks it as pkt_gen_ctrl, or the test process
// does it itself.
const testsupport::Spec kTimerWithPeer = {.rows = {"timer"}, .kpeers = {"pkt_gen_ctrl"}};
const testsupport::Spec kTimerAlone = {.rows = {"timer"}};

TEST(TimerService, OneShotFromOutsideReturnsTheSameHandleBytes) {
  Topology t(kTimerWithPeer);
  if (!t.ok()) return;
  const std::string h = handle_bytes("0a0b0c0d", "00000007", "00");
  const int64_t t0 = now_ms();
  t.send("pkt_gen_ctrl", "timer", "MSG_TIMER_START receiver=0 hex=" + start_body("0a0b0c0d", "00000007", "00", "000003e8"));
  Msg expiry;
  ASSERT_TRUE(t.peer("pkt_gen_ctrl").expect("MSG_EXPIRY len=13 sender=0 hex=" + h, &expiry, 3000));
  const int64_t took = expiry.at_ms - t0;
  // Not before its time; the upper bound only catches a timer that waits for something else (the
  // exact expiry arithmetic is tested with a chosen clock in test_timer_scan).
  EXPECT_GE(took, 990);
  EXPECT_LE(took, 3000);
  // One-shot: nothing follows.
  EXPECT_TRUE(t.peer("pkt_gen_ctrl").quiet(testsupport::kAny, 1300));
}

TEST(TimerService, PeriodicTimerRepeatsUntilStopped) {
  Topology t(kTimerWithPeer);
  if (!t.ok()) return;
  const std::string h = handle_bytes("00050100", "00000001", "01");
  const std::string expiry = "MSG_EXPIRY len=13 hex=" + h;
  const int64_t t0 = now_ms();
  t.send("pkt_gen_ctrl", "timer", "MSG_TIMER_START receiver=0 hex=" + start_body("00050100", "00000001", "01", "000000c8"));
  std::vector<Msg> ticks;
  ASSERT_TRUE(t.peer("pkt_gen_ctrl").expect_in_order({expiry, expiry, expiry}, &ticks, 3000));
  // Three periods of 200 ms after the start; a late tick on a loaded machine is lost, never sent
  // twice, so the three cannot come faster. The upper bound only catches a timer that waits for
  // something else (the exact arithmetic is tested with a chosen clock in test_timer_scan).
  EXPECT_GE(ticks[2].at_ms - t0, 590);
  EXPECT_LE(ticks[2].at_ms - t0, 3000);
  t.send("pkt_gen_ctrl", "timer", "MSG_TIMER_STOP receiver=0 len=26 hex=" + h);
  // At most one expiry already on its way crosses the stop (taken here, if it came); then 700 ms
  // pass without any.
  (void)t.peer("pkt_gen_ctrl").quiet(testsupport::kAny, 150);
  EXPECT_TRUE(t.peer("pkt_gen_ctrl").quiet(testsupport::kAny, 700));
}

// The test process as row 55 starts a one-shot timer of that many seconds and waits for its expiry
// with the handle's bytes; the milliseconds it took, or -1 when none came within wait_ms.
int64_t one_shot_expiry_ms(uint32_t seconds, int32_t wait_ms) {
  OwnProcessId = IPC_PKT_GEN_CTRL;
  create_rcv_msg_queue(IPC_PKT_GEN_CTRL);
  TIMER_HANDLE_TYPE h{{0, 9, 1, 0}, {}, 0, {}};
  const int64_t t0 = now_ms();
  EXPECT_GT(start_timer(&h, seconds), 0);
  LX_MSG_TYPE *m = nullptr;
  int64_t took = -1;
  if (rcv_msg_extended(IPC_PKT_GEN_CTRL, &m, nullptr, wait_ms) == 0) {
    took = now_ms() - t0;
    EXPECT_EQ(msg_type(m), MSG_EXPIRY);
    EXPECT_EQ(memcmp(m->abBody, &h, TIMER_HANDLE_SIZE), 0);
    release_msg(&m);
  }
  remove_rcv_msg_queue(IPC_PKT_GEN_CTRL);
  return took;
}

TEST(TimerService, OneSecondTimerExpiresOnTime) {
  Topology t(kTimerAlone);
  if (!t.ok()) return;
  const int64_t took = one_shot_expiry_ms(1, 3000);
  EXPECT_GE(took, 999);
  EXPECT_LE(took, 3000);  // not waiting for anything else; a loaded machine may be slow
}

// Under APPCORE_TIME_SCALE the modules' long guards run out in seconds: at scale 20 a 40-second
// timer expires after 2 seconds.
TEST(TimerService, FortySecondGuardRunsOutAfterTwoSecondsAtScaleTwenty) {
  Topology t({.rows = {"timer"}, .env = {"APPCORE_TIME_SCALE=20"}});
  if (!t.ok()) return;
  const int64_t took = one_shot_expiry_ms(40, 20000);
  EXPECT_GE(took, 1990);
  EXPECT_LE(took, 10000);  // far below the forty seconds unscaled; a loaded machine may be slow
}

// The test process plays row 55 with the owner operations.
TEST(TimerService, OwnerOperationsFillTheHandleAndStopByIt) {
  Topology t(kTimerAlone);
  if (!t.ok()) return;
  OwnProcessId = IPC_PKT_GEN_CTRL;
  create_rcv_msg_queue(IPC_PKT_GEN_CTRL);
  TIMER_HANDLE_TYPE one{{0, 1, 0, 0}, {}, 0, {}};
  TIMER_HANDLE_TYPE per{{0, 2, 0, 0}, {}, 0, {}};
  TIMER_HANDLE_TYPE zero{{0, 3, 0, 0}, {}, 0, {}};
  testing::internal::CaptureStderr();
  const int64_t t0 = now_ms();
  // The zero-delay timer takes the first slot: when a busy machine delays a scan until the others
  // are due as well, one scan sends every due expiry in slot order, and the zero-delay one still
  // comes first.
  EXPECT_GT(start_timer_ms(&zero, 0), 0);
  EXPECT_GT(start_timer_ms(&one, 150), 0);
  EXPECT_GT(start_timer_reloaded_ms(&per, 100), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed (kerdosem/source/timer: "), std::string::npos);

  EXPECT_EQ(one.dwPid.get(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(one.bReload, 0);
  EXPECT_EQ(per.bReload, 1);
  EXPECT_NE(zero.dwSeq.get(), 0u);
  EXPECT_EQ(one.dwSeq.get(), zero.dwSeq.get() + 1);
  EXPECT_EQ(per.dwSeq.get(), zero.dwSeq.get() + 2);

  std::vector<int64_t> at_one, at_per, at_zero;
  while (at_per.size() < 3 && now_ms() - t0 < 2000) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(IPC_PKT_GEN_CTRL, &m, nullptr, 500) != 0) continue;
    ASSERT_EQ(msg_type(m), MSG_EXPIRY);
    ASSERT_EQ(msg_body_length(m), TIMER_HANDLE_SIZE);
    const int64_t t = now_ms() - t0;
    if (memcmp(m->abBody, &one, TIMER_HANDLE_SIZE) == 0) at_one.push_back(t);
    if (memcmp(m->abBody, &per, TIMER_HANDLE_SIZE) == 0) at_per.push_back(t);
    if (memcmp(m->abBody, &zero, TIMER_HANDLE_SIZE) == 0) at_zero.push_back(t);
    release_msg(&m);
  }
  EXPECT_GT(stop_timer(&per), 0);
  EXPECT_EQ(per.dwSeq.get(), 0u);
  ASSERT_EQ(at_per.size(), 3u);
  ASSERT_EQ(at_zero.size(), 1u);
  EXPECT_LE(at_zero[0], at_per[0]);  // due at once, not with the others
  EXPECT_GE(at_per[2], 298);
  ASSERT_EQ(at_one.size(), 1u);
  EXPECT_GE(at_one[0], 148);
  EXPECT_LE(at_zero[0], at_one[0]);

  // At most one expiry already on its way crosses the stop; then nothing comes.
  int crossed = 0;
  for (;;) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(IPC_PKT_GEN_CTRL, &m, nullptr, 350) != 0) break;
    EXPECT_EQ(memcmp(m->abBody, &per, 9), 0);  // the periodic timer's (its sequence is 0 by now)
    release_msg(&m);
    ASSERT_LE(++crossed, 1);
  }
  remove_rcv_msg_queue(IPC_PKT_GEN_CTRL);
}

TEST(TimerService, SixtyFifthRunningTimerEndsTheApplication) {
  Topology t(kTimerAlone);
  if (!t.ok()) return;
  for (int i = 1; i <= 65; ++i) {
    char seq[9];
    snprintf(seq, sizeof seq, "%08x", i);
    t.send("pkt_gen_ctrl", "timer", "MSG_TIMER_START receiver=0 hex=" + start_body("00000000", seq, "00", "0000ea60"));
  }
  EXPECT_TRUE(t.wait_gone(10000));
  const int status = t.wait_exit(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(t.log().find("Failure: StartTimer( ID: 0065, 0000 , delay 60000ms ), out of resorces[64 started]"),
            std::string::npos);
  struct stat st {};
  EXPECT_NE(stat(t.path("home/fifo.timer").c_str(), &st), 0);
}

}  // namespace
