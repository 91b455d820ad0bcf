// The bounded flock: it ends at its bound however the caller inherited SIGALRM (default, ignored,
// blocked, a handler of its own) and leaves that state as it was, and it takes the lock as soon as
// its holder lets it go.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "common_lib/lock_within.h"
#include "support/sandbox.h"

namespace {

// Counts SIGALRM deliveries to the caller's own handler; it is reset before each bounded call and
// must stay 0, so a tick of flock_within's that reached the caller would show here.
int g_callers_alarms = 0;
void callers_handler(int) { ++g_callers_alarms; }

// One inherited SIGALRM state: the disposition installed before the call and whether SIGALRM is in
// the mask; name also becomes the test-name suffix.
struct Inherited {
  const char *name;
  void (*disposition)(int);
  bool blocked;
};

void PrintTo(const Inherited &c, std::ostream *os) { *os << c.name; }

const Inherited kInherited[] = {
    {"Default", SIG_DFL, false},
    {"IgnoredAndBlocked", SIG_IGN, true},
    {"HandlerOfItsOwn", callers_handler, false},
    {"DefaultButBlocked", SIG_DFL, true},
};

class FlockWithin : public ::testing::TestWithParam<Inherited> {
 protected:
  testsupport::TempRoot root;
  const std::string path = root / "lock";
};

}  // namespace

TEST_P(FlockWithin, EndsAtItsBoundAndLeavesTheCallersSignalStateAsItWas) {
  const Inherited &c = GetParam();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  testsupport::LockHolder holder(path);
  ASSERT_TRUE(holder.held());
  struct sigaction callers {};
  callers.sa_handler = c.disposition;
  sigemptyset(&callers.sa_mask);
  struct sigaction saved {};
  // saved and saved_mask keep the runner's own state and are put back at the end, so no case's
  // disposition or mask reaches later tests.
  sigaction(SIGALRM, &callers, &saved);
  sigset_t alarm_only, saved_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &alarm_only, &saved_mask);
  g_callers_alarms = 0;

  const int64_t start = testsupport::now_ms();
  // The bound is one and a half ticks (a 100 ms tick gives 150 ms), so the wait spans more than
  // one tick and does not end on a tick.
  EXPECT_EQ(flock_within(fd, 3 * LOCK_WITHIN_TICK_MS / 2), ETIMEDOUT);
  EXPECT_GE(testsupport::now_ms() - start, 3 * LOCK_WITHIN_TICK_MS / 2);

  struct sigaction after {};
  sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, c.disposition);
  sigset_t mask_after, pending;
  sigprocmask(SIG_SETMASK, nullptr, &mask_after);
  EXPECT_EQ(sigismember(&mask_after, SIGALRM), c.blocked ? 1 : 0);
  sigpending(&pending);
  // A SIGALRM left pending while blocked would be delivered as soon as the caller unblocks it.
  EXPECT_EQ(sigismember(&pending, SIGALRM), 0) << "no tick left behind";
  EXPECT_EQ(g_callers_alarms, 0) << "no tick reached the caller's handler";
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(FlockWithin, FlockWithin, ::testing::ValuesIn(kInherited),
                         [](const ::testing::TestParamInfo<Inherited> &i) { return std::string(i.param.name); });

TEST_F(FlockWithin, TakesTheLockOnceItsHolderLetsItGo) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  testsupport::LockHolder holder(path);
  ASSERT_TRUE(holder.held());
  // The holder lets go after two ticks on another thread, so flock_within is already waiting and
  // must take the lock on a later try; the 60 s bound is far off, so a timeout would mean it
  // missed the release.
  std::thread later([&] {
    usleep(2 * LOCK_WITHIN_TICK_MS * 1000);
    holder.let_go();
  });
  EXPECT_EQ(flock_within(fd, 60000), 0);
  later.join();
  const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A second open file description cannot take the exclusive lock, which shows fd really holds it.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "this descriptor holds it";
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(other);
  close(fd);
  // With a bad descriptor, flock's error comes back as is, not as a timeout.
  EXPECT_EQ(flock_within(-1, 100), EBADF) << "flock's own error";
}
