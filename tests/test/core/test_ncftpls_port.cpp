// The device's ncftpls (sim/ncftpls) for test_ctrl (NCFTPLS_TYPE 1) with a port: the test process
// owns test_ctrl's queue (TcHere) and reads the program's events. Debian's ncftpls behind it is
// replaced (NCFTPLS_PROGRAM) by a shell that lists one entry named after the words it was given, so
// that the words reaching it can be read from the report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

TEST(NcftplsPort, PortReachesTheListingAndEntriesAreReported) {
  TcHere here;
  ASSERT_TRUE(here.with_outside_programs());
  std::ofstream(here.path("fake_ncftpls")) << "#!/bin/sh\necho \"$*\" | tr ' /' '__' | sed 's/^/x /'\n";
  chmod(here.path("fake_ncftpls").c_str(), 0755);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("NCFTPLS_PROGRAM", here.path("fake_ncftpls").c_str(), 1);
    setenv("NCFTPLS_TYPE", "1", 1);
    setenv("NCFTPLS_TESTNO", "6", 1);
    const std::string program = here.path("bin/ncftpls");
    execl(program.c_str(), "ncftpls", "-l", "-i", "*", "-b", "R1", "-P", "2121", "ftp://198.51.100.2", nullptr);
    _exit(127);
  }
  std::vector<uint16_t> events;
  std::string entry;
  for (int waited = 0; waited < 20000 && (events.empty() || events.back() != 128); waited += 100) {
    LX_MSG_TYPE *m = here.own_next(100);
    if (m == nullptr) continue;
    const uint8_t *b = msg_bytes(m);
    EXPECT_EQ(m->tCtrl.bTestId, 6);
    events.push_back(get_be16(&b[15]));
    if (events.back() == 127 && b[17] != 0) entry = reinterpret_cast<const char *>(&b[18]);
    release_msg(&m);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(events, (std::vector<uint16_t>{126, 127, 128}));
  EXPECT_NE(entry.find("-P_2121_ftp:__198.51.100.2_"), std::string::npos) << entry;
}

}  // namespace
}  // namespace testctrltest
