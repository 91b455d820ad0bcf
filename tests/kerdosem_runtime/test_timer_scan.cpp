// The timer service's steps driven with a chosen clock; expiries go over a real FIFO to a queue that
// the test process holds as the owner row.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/timer.h"
#include "support/sandbox.h"

using testsupport::TempRoot;
using testsupport::run_in_child;

namespace {

constexpr uint8_t OWNER = IPC_PKT_GEN_CTRL;
constexpr uint64_t T0 = 5'000'000;  // the fake monotonic clock's reading at the first start
uint64_t g_now = T0;
uint64_t fake_clock() { return g_now; }

TIMER_HANDLE_TYPE handle(uint16_t id, uint32_t seq, uint8_t reload) {
  TIMER_HANDLE_TYPE h{};
  put_be16(h.abId, id);
  h.dwPid = 4242;
  h.bReload = reload;
  h.dwSeq = seq;
  return h;
}

LX_MSG_TYPE *start_msg(const TIMER_HANDLE_TYPE &h, uint32_t delay, uint32_t owner = OWNER) {
  LX_MSG_TYPE *m = create_msg(MSG_TIMER_START, TIMER_SLOT_SIZE);
  TIMER_SLOT_TYPE s{};
  s.tHandle = h;
  s.dwOwner = owner;
  s.bActive = 1;
  s.dwDelay = delay;
  memcpy(m->abBody, &s, sizeof s);
  return m;
}

void deliver(LX_MSG_TYPE *m) {
  timer_service_message(m);
  release_msg(&m);
}

void start(const TIMER_HANDLE_TYPE &h, uint32_t delay, uint32_t owner = OWNER) { deliver(start_msg(h, delay, owner)); }

void stop(const TIMER_HANDLE_TYPE &h) {
  LX_MSG_TYPE *m = create_msg(MSG_TIMER_STOP, TIMER_SLOT_SIZE);
  memcpy(m->abBody, &h, TIMER_HANDLE_SIZE);
  deliver(m);
}

void close_queue(uint32_t id) {
  LX_MSG_TYPE *m = create_msg(MSG_CLOSE_MSG_QUEUE, CLOSE_MSG_QUEUE_BODY);
  put_be32(m->abBody, id);
  deliver(m);
}

class TimerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    OwnProcessId = IPC_TIMER;
    init_messages();
    create_rcv_msg_queue(OWNER);
    timer_init();
    g_now = T0;
    timer_set_clock(fake_clock);
  }
  void TearDown() override {
    timer_set_clock(nullptr);
    timer_init();
    remove_rcv_msg_queue(OWNER);
    deinit_messages();
  }
  // The ids of the expiries waiting in the owner's queue, in arrival order.
  std::vector<uint16_t> expiries() {
    std::vector<uint16_t> ids;
    for (;;) {
      LX_MSG_TYPE *m = nullptr;
      if (rcv_msg_extended(OWNER, &m, nullptr, 0) != 0) break;
      EXPECT_EQ(msg_type(m), MSG_EXPIRY);
      EXPECT_EQ(m->tCtrl.eSender, IPC_TIMER);
      EXPECT_EQ(m->tCtrl.eReceiver, OWNER);
      ids.push_back(get_be16(m->abBody));
      release_msg(&m);
    }
    return ids;
  }
  int32_t scan_at(uint64_t ms_since_first_start) {
    g_now = T0 + ms_since_first_start;
    return timer_service_scan();
  }
  TempRoot root;
};

using Ids = std::vector<uint16_t>;

TEST_F(TimerScan, PeriodicTimerThreeAndAHalfPeriodsLateLosesTwoTicksAndKeepsItsPhase) {
  start(handle(7, 1, 1), 200);
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan_at(700), 100);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning! Reloaded timer <pkt_gen_ctrl> #458752 200ms loses 2 ticks"),
            std::string::npos);
  EXPECT_EQ(expiries(), Ids{7});
  EXPECT_EQ(scan_at(799), 1);
  EXPECT_EQ(expiries(), Ids{});
  EXPECT_EQ(scan_at(800), 200);
  EXPECT_EQ(expiries(), Ids{7});
}

// The millisecond counter wraps after 49.7 days; deadlines across the wrap hold, and timers started
// before it neither fire early nor all at once.
TEST_F(TimerScan, DeadlinesHoldAcrossTheWrapOfTheMillisecondCounter) {
  start(handle(1, 1, 0), 10);
  EXPECT_EQ(scan_at(10), -1);
  EXPECT_EQ(expiries(), Ids{1});

  const uint64_t wrap = uint64_t{1} << 32;
  g_now = T0 + wrap - 300;
  start(handle(2, 2, 0), 1000);
  start(handle(3, 3, 1), 250);
  EXPECT_EQ(scan_at(wrap - 100), 50);  // nothing yet; the periodic one is due at wrap - 50
  EXPECT_EQ(expiries(), Ids{});
  EXPECT_EQ(scan_at(wrap + 200), 250);  // periodic due at wrap - 50 and wrap + 200: one lost tick
  EXPECT_EQ(expiries(), Ids{3});
  EXPECT_EQ(scan_at(wrap + 699), 1);
  EXPECT_EQ(expiries(), Ids{3});
  EXPECT_EQ(scan_at(wrap + 700), 250);
  EXPECT_EQ(expiries(), (Ids{2, 3}));
}

TEST_F(TimerScan, ExpiriesOfOneScanGoOutInSlotOrder) {
  start(handle(10, 1, 0), 500);
  start(handle(11, 2, 0), 100);
  start(handle(12, 3, 0), 300);
  EXPECT_EQ(scan_at(50), 50);
  EXPECT_EQ(scan_at(600), -1);
  EXPECT_EQ(expiries(), (Ids{10, 11, 12}));
}

TEST_F(TimerScan, StopMatchesAllThirteenBytes) {
  // The same handle started twice without a stop keeps both runs; a stop matching both is noticed.
  start(handle(20, 1, 0), 100);
  start(handle(20, 2, 0), 100);
  start(handle(20, 2, 0), 100);
  stop(handle(20, 9, 0));  // not running: nothing changes
  EXPECT_EQ(timer_service_active_slots(), 3u);
  testing::internal::CaptureStderr();
  stop(handle(20, 2, 0));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Assertion failed (kerdosem/source/timer: "), std::string::npos);
  EXPECT_EQ(timer_service_active_slots(), 1u);
  EXPECT_EQ(scan_at(100), -1);
  EXPECT_EQ(expiries(), Ids{20});
  stop(handle(20, 1, 0));  // already expired: nothing changes
  EXPECT_EQ(timer_service_active_slots(), 0u);
}

TEST_F(TimerScan, ZeroDelayOneShotExpiresInTheNextScan) {
  start(handle(30, 1, 0), 0);
  EXPECT_EQ(scan_at(0), -1);
  EXPECT_EQ(expiries(), Ids{30});
}

// An owner whose queue cannot be written loses all its timers (the send buffer is released, which
// the leak check of the test process sees); the others keep running.
TEST_F(TimerScan, UndeliverableExpiryStopsEveryTimerOfThatOwner) {
  start(handle(40, 1, 0), 100, IPC_XDSL_CTRL);
  start(handle(41, 2, 1), 500, IPC_XDSL_CTRL);
  start(handle(42, 3, 0), 300);
  testing::internal::CaptureStderr();
  EXPECT_EQ(scan_at(100), 200);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("__snd_msg(drop): timer->xdsl_ctrl, fifo open failed"), std::string::npos) << err;
  EXPECT_NE(err.find("kerdosem/source/timer #557 WorkerFindStopTimersForProcess_Unlocked(): stopping timer for "
                     "xdsl_ctrl( ID: 0001, 2621440 )"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("stopping timer for xdsl_ctrl( ID: 0002, 2686976 )"), std::string::npos) << err;
  EXPECT_EQ(timer_service_active_slots(), 1u);
  EXPECT_EQ(scan_at(300), -1);
  EXPECT_EQ(expiries(), Ids{42});
}

TEST_F(TimerScan, CloseMsgQueueStopsTheOwnersTimersOnly) {
  start(handle(50, 1, 1), 100);
  start(handle(51, 2, 0), 100, IPC_MAIN_CTRL);
  testing::internal::CaptureStderr();
  close_queue(OWNER);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "kerdosem/source/timer #557 WorkerFindStopTimersForProcess_Unlocked(): stopping timer for pkt_gen_ctrl( "
                "ID: 0001, 3276800 )"),
            std::string::npos);
  EXPECT_EQ(timer_service_active_slots(), 1u);
}

// Requests from outside that the service cannot serve are logged and dropped; nothing starts, nothing
// ends.
TEST_F(TimerScan, BadRequestsAreLoggedAndDropped) {
  struct Case {
    const char *what;
    LX_MSG_TYPE *msg;
    std::string text;
  };
  LX_MSG_TYPE *short_start = start_msg(handle(1, 1, 0), 100);
  short_start->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + 20);
  LX_MSG_TYPE *close0 = create_msg(MSG_CLOSE_MSG_QUEUE, CLOSE_MSG_QUEUE_BODY);
  LX_MSG_TYPE *expiry = create_msg(MSG_EXPIRY, TIMER_HANDLE_SIZE);
  const Case cases[] = {
      {"periodic without period", start_msg(handle(1, 5, 1), 0),
       "Failure: StartTimer( ID: 0005, 65536 , delay 0ms ), periodic timer of pkt_gen_ctrl without period refused"},
      {"owner beyond the table", start_msg(handle(1, 6, 0), 100, 76),
       "Failure: StartTimer( ID: 0006, 65536 , delay 100ms ), owner 76 refused"},
      {"short start", short_start, "kerdosem/source/timer: message type 274 from undefined with 20 body bytes (26 needed) dropped"},
      {"close of the service's own queue", close0, "MSG_CLOSE_MSG_QUEUE for IpcId 0 from undefined refused"},
      {"unknown type", expiry, "<i>'kerdosem/source/timer' Rx unknown message: type:0x111, Len:24. ignore it."},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    deliver(c.msg);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.text), std::string::npos) << c.what;
    EXPECT_EQ(timer_service_active_slots(), 0u) << c.what;
  }
  EXPECT_GE(get_proc_fifo_fd(OWNER), 0);
  EXPECT_FALSE(timer_service_stop_requested());
}

TEST_F(TimerScan, SixtyFifthTimerIsFatal) {
  const auto r = run_in_child([] {
    for (uint32_t i = 1; i <= 65; ++i) start(handle(3, i, 0), 1000 + i);
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_NE(r.err.find("Failure: StartTimer( ID: 0065, 196608 , delay 1065ms ), out of resorces[64 started]"),
            std::string::npos)
      << r.err;
}

}  // namespace
