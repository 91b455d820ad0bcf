// The device's lftp (sim/lftp) for the test-result upload (LFTP_TYPE 1): the test process owns
// test_ctrl's queue (TcHere) and reads the events the program sends. Debian's lftp behind it is
// replaced (LFTP_PROGRAM) by a shell that notes its arguments and password, then plays a listing or
// an upload as the test asks (the upload opens the local file, reads half of it, and waits at a gate
// for its exit status), so that every outcome can be told apart without a server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

const char *const kLftp = R"(#!/bin/sh
d=$APPCORE_ROOT
printf '%s\n' "$@" > "$d/args"
echo "${LFTP_PASSWORD-unset}" > "$d/password"
case $(cat "$d/mode") in
  found) echo "results/R1.zmp"; exit 0 ;;
  missing) echo "cls: Access failed: 550 Can't change directory to /results/R1.zmp" >&2; exit 1 ;;
  refused) echo "Fatal error: Certificate verification: The certificate is NOT trusted." >&2; exit 1 ;;
  put) echo $$ > "$d/lftp.pid"; exec 3< "$d/R1.zmp"; dd bs=100000 count=1 <&3 > /dev/null 2>&1; read s < "$d/gate"; exit $s ;;
esac
)";

struct Event {
  uint16_t id;
  uint8_t flag;     // 127: found; 124: the percentage
  uint16_t result;  // 125
  std::string text;  // 127
  bool operator==(const Event &o) const { return id == o.id && flag == o.flag && result == o.result && text == o.text; }
};

std::ostream &operator<<(std::ostream &o, const Event &e) {
  return o << "{" << e.id << " " << int(e.flag) << " " << e.result << " \"" << e.text << "\"}";
}

class LftpResults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    std::ofstream(here.path("fake_lftp")) << kLftp;
    chmod(here.path("fake_lftp").c_str(), 0755);
    std::ofstream(here.path("R1.zmp")) << std::string(200000, 'z');
    ASSERT_EQ(mkfifo(here.path("gate").c_str(), 0600), 0) << strerror(errno);
  }
  // Starts the program for test 5 with the command type and the fake's mode.
  void start(const char *command, const std::string &mode) {
    std::ofstream(here.path("mode")) << mode;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("LFTP_PROGRAM", here.path("fake_lftp").c_str(), 1);
      setenv("LFTP_TYPE", "1", 1);
      setenv("LFTP_CMDTYPE", command, 1);
      setenv("LFTP_TESTNO", "5", 1);
      setenv("LFTP_PASSWORD", "uppass", 1);
      const std::string program = here.path("bin/lftp");
      const std::string script = "set ftp:ssl-force true; put '" + here.path("R1.zmp") + "' -o 'results/R1.zmp'; exit";
      execl(program.c_str(), "lftp", "-u", "up", "--env-password", "-e", script.c_str(), "-p", "2121", "198.51.100.2",
            nullptr);
      _exit(127);
    }
  }
  // The next event (bounded wait); id 0 when none came.
  Event next() {
    for (int waited = 0; waited < 20000; waited += 100) {
      LX_MSG_TYPE *m = here.own_next(100);
      if (m == nullptr) continue;
      const uint8_t *b = msg_bytes(m);
      const uint16_t id = get_be16(&b[15]);
      Event e{id, id == 124 ? b[54] : id == 127 ? b[17] : uint8_t{0}, id == 125 ? get_be16(&b[17]) : uint16_t{0},
              id == 127 ? std::string(reinterpret_cast<const char *>(&b[18])) : ""};
      EXPECT_EQ(m->tCtrl.bTestId, 5);
      release_msg(&m);
      return e;
    }
    return {};
  }
  std::vector<Event> events_to(uint16_t last) {
    std::vector<Event> out;
    for (Event e = next(); e.id != 0; e = next()) {
      out.push_back(e);
      if (e.id == last) break;
    }
    return out;
  }
  // The events up to the upload's 124 with half the file: 123 first, then 124s (0 % when lftp had
  // the file open before it read).
  void up_to_half(const std::string &what) {
    std::vector<Event> ev;
    for (Event e = next(); e.id != 0; e = next()) {
      ev.push_back(e);
      if (e.id == 124 && e.flag == 50) break;
    }
    ASSERT_GE(ev.size(), 2u) << what;
    EXPECT_EQ(ev.front(), (Event{123, 0, 0, ""})) << what;
    EXPECT_EQ(ev.back(), (Event{124, 50, 0, ""})) << what;
    for (std::size_t i = 1; i + 1 < ev.size(); ++i) EXPECT_EQ(ev[i], (Event{124, 0, 0, ""})) << what;
  }
  int wait_status() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }
  void release(int status) {
    const int fd = open(here.path("gate").c_str(), O_WRONLY);
    const std::string s = std::to_string(status) + "\n";
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fd);
  }
  std::string file(const std::string &rel) const { return root_file(here, rel); }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  TcHere here;
  pid_t pid_ = -1;
};

// The listing: 126, 127 with the found flag and the first line, 128. A server's 550 (no such file)
// is "not found" and the program ends well; any other failure (a certificate refused) is the
// program's status. lftp gets the arguments unchanged and the password in its environment only.
TEST_F(LftpResults, Listing) {
  struct Case {
    const char *mode;
    Event entry;
    int status;
  };
  for (const Case &c : {Case{"found", {127, 1, 0, "results/R1.zmp"}, 0}, Case{"missing", {127, 0, 0, ""}, 0},
                        Case{"refused", {127, 0, 0, ""}, 1}}) {
    start("2", c.mode);
    EXPECT_EQ(events_to(128), (std::vector<Event>{{126, 0, 0, ""}, c.entry, {128, 0, 0, ""}})) << c.mode;
    const int st = wait_status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status) << c.mode << " " << st;
  }
  std::istringstream args(file("args"));
  std::vector<std::string> words;
  for (std::string w; std::getline(args, w);) words.push_back(w);
  EXPECT_EQ(words, (std::vector<std::string>{"-u", "up", "--env-password", "-e",
                                             "set ftp:ssl-force true; put '" + here.path("R1.zmp") +
                                                 "' -o 'results/R1.zmp'; exit",
                                             "-p", "2121", "198.51.100.2"}));
  EXPECT_EQ(file("password"), "uppass\n");
  EXPECT_EQ(file("var/log/lftp.log").find("uppass"), std::string::npos);
}

// The upload: 123, the share lftp has read of the script's local file, only once it has the file
// open (half of it), 100 only after lftp ended well, then 125 with lftp's status; a failed upload has no
// 100. A stop ends lftp with the program, and no 125 follows.
TEST_F(LftpResults, Upload) {
  for (const int status : {0, 1}) {
    start("1", "put");
    up_to_half(std::to_string(status));
    release(status);
    std::vector<Event> want;
    if (status == 0) want.push_back({124, 100, 0, ""});
    want.push_back({125, 0, static_cast<uint16_t>(status), ""});
    EXPECT_EQ(events_to(125), want) << status;
    const int st = wait_status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == status) << st;
  }
  start("1", "put");
  up_to_half("stop");
  const pid_t adapter = pid_;
  kill(adapter, SIGTERM);
  const int st = wait_status();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  // lftp was ended with it (and reaped).
  const pid_t lftp = static_cast<pid_t>(std::stol(file("lftp.pid")));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(lftp, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "lftp still runs";
  EXPECT_EQ(here.own_next(300), nullptr) << "no event after the stop";
}

}  // namespace
}  // namespace testctrltest
