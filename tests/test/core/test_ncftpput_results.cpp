// The device's ncftpput (sim/ncftpput) for the test-result upload (NCFTPPUT_TESTTYPE 40): the test
// process owns test_ctrl's queue (TcHere) and reads the events the program sends. Debian's ncftpput
// behind it is replaced (NCFTPPUT_PROGRAM) by a shell that takes the file from its standard input
// into the root and ends with the status the test asks for, so that the events of a good and of a
// failed transfer can be told apart without a server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

struct Event {
  uint16_t id;
  uint8_t percent;  // 124
  uint16_t result;  // 125
};

class ResultUploader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    std::ofstream(here.path("fake_ncftpput")) << "#!/bin/sh\ncat > \"$APPCORE_ROOT/received\"\nexit $(cat \"$APPCORE_ROOT/status\")\n";
    chmod(here.path("fake_ncftpput").c_str(), 0755);
    std::ofstream(here.path("R1.zmp")) << std::string(200000, 'z');
  }
  // Runs the program for test 5 and gathers its events up to 125; its exit status.
  int run(int status, std::vector<Event> *events) {
    std::ofstream(here.path("status")) << status;
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("NCFTPPUT_PROGRAM", here.path("fake_ncftpput").c_str(), 1);
      setenv("NCFTPPUT_TESTNO", "5", 1);
      setenv("NCFTPPUT_TESTTYPE", "40", 1);
      setenv("NCFTPPUT_FILESIZE", "0", 1);
      const std::string program = here.path("bin/ncftpput"), file = here.path("R1.zmp");
      execl(program.c_str(), "ncftpput", "-P", "2121", "-t 10", "198.51.100.2", "up", file.c_str(), nullptr);
      _exit(127);
    }
    for (int waited = 0; waited < 20000; waited += 100) {
      LX_MSG_TYPE *m = here.own_next(100);
      if (m == nullptr) continue;
      const uint8_t *b = msg_bytes(m);
      Event e{get_be16(&b[15]), b[54], get_be16(&b[17])};
      EXPECT_EQ(m->tCtrl.bTestId, 5);
      release_msg(&m);
      events->push_back(e);
      if (e.id == 125) break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  TcHere here;
};

// A good transfer: 123 first, the percentages below 100 while it runs, one 100 once the program
// ended well, 125 with 0; the whole file reached the program.
TEST_F(ResultUploader, GoodTransferEndsWithOneHundred) {
  std::vector<Event> ev;
  EXPECT_EQ(run(0, &ev), 0);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front().id, 123);
  EXPECT_EQ(ev.back().id, 125);
  EXPECT_EQ(ev.back().result, 0);
  const Event &last = ev[ev.size() - 2];
  EXPECT_EQ(last.id, 124);
  EXPECT_EQ(last.percent, 100);
  for (std::size_t i = 1; i + 2 < ev.size(); ++i) EXPECT_LT(ev[i].percent, 100);
  struct stat st {};
  ASSERT_EQ(stat(here.path("received").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200000);
}

// A failed transfer (status 120): no 100, 125 with 120 and the same exit status.
TEST_F(ResultUploader, FailedTransferHasNoHundred) {
  std::vector<Event> ev;
  EXPECT_EQ(run(120, &ev), 120);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().id, 123);
  EXPECT_EQ(ev.back().id, 125);
  EXPECT_EQ(ev.back().result, 120);
  for (const Event &e : ev) {
    if (e.id == 124) EXPECT_LT(e.percent, 100);
  }
}

}  // namespace
}  // namespace testctrltest
