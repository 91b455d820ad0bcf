// The download machine in test_ctrl run by the test process (TcHere): its control process is real
// and runs "axel" from the sandbox root's bin, here a shell that notes its call (words, the login
// file it was given, its own command line) and then waits for SIGTERM, exits at once with a status,
// or ignores SIGTERM, as the test asks; the program's reports (16, 17, 18) are fed to the machine as
// its queue would deliver them.
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t HTTP = 13, FTP = 15;
constexpr uint8_t PROFILE = 2;
constexpr uint64_t F = 8u << 20;

const char *const kAxel = R"(#!/bin/sh
trap 'exit 0' TERM
d=$APPCORE_ROOT
tr '\0' ' ' < /proc/$$/cmdline >> "$d/axel.cmdline"
if [ -n "$AXEL_LOGIN_FILE" ]; then stat -c %a "$AXEL_LOGIN_FILE" >> "$d/axel.login"; cat "$AXEL_LOGIN_FILE" >> "$d/axel.login"; fi
# The call last: the test reads the rest once it is there.
echo "axel $*" >> "$d/axel.calls"
m=$(cat "$d/axel.mode" 2>/dev/null)
case $m in
  exit*) exit ${m#exit } ;;
  ignore) trap '' TERM; sleep 60 ;;
  *) sleep 60 & wait ;;
esac
)";

class DownloadMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    // The root links the device's axel there: the link goes, not what it points to.
    install_program(here, "bin/axel", kAxel);
  }
  // IP profile 0 names server profile 2 for both types; the profile's fields.
  void profile(const std::string &server, uint16_t count, const std::string &user = "", const std::string &pass = "",
               uint16_t ftp_port = 2121) {
    here.select_access(3);
    auto *ip = reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]);
    ip[358] = ip[359] = PROFILE;
    uint8_t *p = ptTest->tConf.a1tServerProfile[PROFILE];
    memset(p, 0, 327);
    strcpy(reinterpret_cast<char *>(p), "f8m");
    memcpy(p + 120, server.data(), std::min<size_t>(server.size(), 80));
    put_be16(p + 200, ftp_port);
    put_be16(p + 207, count);
    strcpy(reinterpret_cast<char *>(p + 209), user.c_str());
    strcpy(reinterpret_cast<char *>(p + 259), pass.c_str());
    p[300] = 4;
  }
  void mode(const std::string &m) { std::ofstream(here.path("axel.mode")) << m; }
  // The test's start up to the type machine's activation, on a line 192.0.2.2 of the IP mode given.
  void start(uint8_t index, uint8_t type, uint8_t ip_mode = 0) {
    here.start(index, type, 0, TEST_NO_SERVICE);
    std::vector<uint8_t> line(1985, 0);
    line[6] = 2, line[7] = 2, line[8] = 0, line[9] = 192;
    line[268] = ip_mode;
    // The global address 2001:db8:1::2 in the first address record (scope global), fe80::2 as
    // the link-local one.
    const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::copy(v6.begin(), v6.end(), line.begin() + 269);
    line[269 + 16] = 1, line[269 + 17] = 64, line[269 + 19] = 0x0e;
    line[46] = 0xfe, line[47] = 0x80, line[61] = 2;
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line, 0);
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void event(uint8_t index, uint16_t ev, const Bytes &data = {}) { here.ce(index, ev, data); }
  void report(uint8_t index, uint64_t bytes, uint8_t percent, uint32_t ms) {
    Bytes d(40, 0);
    put_be64(&d[0], bytes);
    put_be64(&d[8], F);
    d[16] = percent;
    put_be32(&d[21], ms);
    event(index, 17, d);
  }
  std::vector<Bytes> records(uint8_t index) {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST) && s.at(5) == index) got_.push_back(s.body());
      if (s.is(MSG_MC_SYSTEM_ERROR)) errors_.push_back(s.at(15));
    }
    std::vector<Bytes> out;
    out.swap(got_);
    return out;
  }
  uint16_t last_timer_id() {
    uint16_t id = 0;
    for (const Sent &s : here.take(IPC_TIMER)) {
      if (s.is(MSG_TIMER_START)) {
        id = get_be16(&s.bytes[15]);
        last_start_ = Bytes(s.bytes.begin() + 15, s.bytes.begin() + 28);
      }
    }
    return id;
  }
  // The last timer started runs out.
  void expire() {
    last_timer_id();
    ASSERT_FALSE(last_start_.empty());
    here.handle(TcHere::msg(MSG_EXPIRY, last_start_));
  }
  // test_ctrl's loop over its own queue (the control process's reports) until cond holds.
  bool pump_until(const std::function<bool()> &cond, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      if (cond()) return true;
      LX_MSG_TYPE *m = here.own_next(100);
      if (m == nullptr) continue;
      if (get_be16(m->abBody) == TEST_CE_EV_STARTED) last_pid_ = static_cast<pid_t>(get_be32(msg_bytes(m) + 20));
      here.handle(m);
      for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
        if (s.is(MSG_MC_TEST)) got_.push_back(s.body());
        if (s.is(MSG_MC_SYSTEM_ERROR)) errors_.push_back(s.at(15));
      }
    }
    return cond();
  }
  std::string file(const std::string &rel) const { return root_file(here, rel); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(file("axel.calls"));
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  bool ended(uint8_t index) {
    return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm) == 0 && !got_.empty() && got_.back()[0] == 0;
  }
  bool running(uint8_t index) { return program_reported(&ptTest->a1tInst[index].tProgram); }
  static Bytes end_of(const std::vector<Bytes> &recs) { return recs.empty() ? Bytes{} : recs.back(); }

  TcHere here;
  std::vector<Bytes> got_;
  std::vector<int> errors_;
  Bytes last_start_;
  pid_t last_pid_ = 0;
};

// Type 13, two repetitions, four connections, instance 3: the program's words; a record 6 per
// report; a complete file ends the program after the short wait and its end starts repetition 2;
// a second 100 % is dropped; the bytes of both files at the end, and the end {1, 0}.
TEST_F(DownloadMachine, HttpTwoRepetitions) {
  profile("198.51.100.2:8080/dir", 2);
  start(3, HTTP);
  ASSERT_TRUE(pump_until([&] { return running(3) && calls().size() == 1; }));
  EXPECT_EQ(calls()[0], "axel http://198.51.100.2:8080/dir/f8m -y 3 -n4 -I 192.0.2.2 -b32768 -F198.51.100.2:8080");
  EXPECT_EQ(last_timer_id(), 1) << "the program's first report awaited";
  event(3, 16);
  report(3, F / 2, 50, 500);
  report(3, F, 100, 1000);
  std::vector<Bytes> recs = records(3);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ((V{recs[0][0], recs[0][1], recs[0][28], recs[0][29]}), (V{6, 1, 50, 25}));
  EXPECT_EQ((V{recs[1][28], recs[1][29]}), (V{100, 50}));
  EXPECT_EQ(recs[1].size(), 85u);
  EXPECT_EQ(last_timer_id(), 6) << "the short wait before SIGTERM";
  report(3, F, 100, 1000);
  EXPECT_TRUE(records(3).empty()) << "a second 100 % makes no record";
  EXPECT_NE(here.log().find("Ratio 100% *ignored*"), std::string::npos);
  expire();
  ASSERT_TRUE(pump_until([&] { return running(3) && calls().size() == 2; })) << "repetition 2 runs";
  report(3, F, 100, 800);
  recs = records(3);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ((V{recs[0][1], recs[0][2], recs[0][29]}), (V{2, 0, 100}));
  EXPECT_EQ(Bytes(recs[0].begin() + 13, recs[0].begin() + 18), (Bytes{2, 0x80, 0x3E, 0, 0})) << "16 MiB in all";
  expire();
  ASSERT_TRUE(pump_until([&] { return ended(3); }));
  EXPECT_EQ(Bytes(got_.back().begin(), got_.back().begin() + 3), (Bytes{0, 1, 0}));
}

// Type 15 with an account: the URL has the profile's FTP port and no account; the account reaches
// the program in a file only the application reads, removed at the end; no command line holds the
// password. A stop in repetition 1: the last record shows the bytes received as file size and
// planned total, the mean time per file not known, and the end is {1, 1}.
TEST_F(DownloadMachine, FtpAccountInAFileAndStopInRepetitionOne) {
  profile("198.51.100.2:8080/dir", 3, "dl", "s3cr:t@x/y", 2121);
  start(3, FTP);
  ASSERT_TRUE(pump_until([&] { return running(3) && calls().size() == 1; }));
  EXPECT_EQ(calls()[0], "axel ftp://198.51.100.2:2121/dir/f8m -y 3 -n4 -I 192.0.2.2 -b32768 -F198.51.100.2:8080");
  EXPECT_EQ(file("axel.login"), "600\nuser dl\npass s3cr:t@x/y\n");
  EXPECT_EQ(file("axel.cmdline").find("s3cr"), std::string::npos) << file("axel.cmdline");
  report(3, 3000000, 35, 700);
  records(3);
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
  std::vector<Bytes> recs = records(3);
  ASSERT_EQ(recs.size(), 1u);
  const Bytes &r = recs[0];
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 13), Bytes(r.begin() + 3, r.begin() + 8)) << "file size = received";
  EXPECT_EQ(Bytes(r.begin() + 18, r.begin() + 23), Bytes(r.begin() + 3, r.begin() + 8)) << "planned = received";
  EXPECT_EQ(Bytes(r.begin() + 49, r.begin() + 53), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(r.begin() + 23, r.begin() + 28), (Bytes{2, 0x40, 0x1F, 0, 0})) << "the file's size stays at 38";
  expire();
  ASSERT_TRUE(pump_until([&] { return ended(3); }));
  EXPECT_EQ(Bytes(got_.back().begin(), got_.back().begin() + 3), (Bytes{0, 1, 1}));
  bool left = false;
  if (DIR *d = opendir(here.path("tmp").c_str())) {
    while (dirent *e = readdir(d)) left = left || strncmp(e->d_name, "dl_login_", 9) == 0;
    closedir(d);
  }
  EXPECT_FALSE(left) << "the login file is removed";
}

// Refused before anything starts: one end record, no program.
TEST_F(DownloadMachine, RefusedStrings) {
  struct Row {
    const char *server;
    uint8_t ip_mode;
    uint8_t error;
  } rows[] = {
      {"localhost", 0, 60},
      {"[2001:db8::5]:8080/d", 0, 58},
      {"198.51.100.2", 1, 58},
      {"", 0, 60},
  };
  uint8_t index = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.server);
    profile(row.server, 1, "dl", "pw");
    start(index, HTTP, row.ip_mode);
    std::vector<Bytes> recs = records(index);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 4), (Bytes{0, 0, row.error, 1}));
    EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm), 0u);
    ++index;
  }
  EXPECT_TRUE(calls().empty());
}

// The program's end before the file completed: its own errors (above 40) less 40 with a normal
// end, 40 and below an abnormal end; the result fails.
TEST_F(DownloadMachine, ExitStatusWithoutACompleteFile) {
  struct Row {
    const char *mode;
    Bytes end;  // result, error, normal end, exit status
  } rows[] = {{"exit 45", {0, 18, 1, 5}}, {"exit 7", {0, 18, 0, 7}}};
  uint8_t index = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mode);
    mode(row.mode);
    profile("198.51.100.2:8080/dir", 1);
    start(index, HTTP);
    ASSERT_TRUE(pump_until([&] { return ended(index); }));
    EXPECT_EQ(Bytes(got_.back().begin() + 1, got_.back().begin() + 5), row.end);
    got_.clear();
    ++index;
  }
}

// A program that ignores SIGTERM: when the guard runs out it is killed with what it started, its
// control process reaped, the end reported and the fault sent to the menu (origin 34).
TEST_F(DownloadMachine, KillGuardKillsTheProgram) {
  mode("ignore");
  profile("198.51.100.2:8080/dir", 1);
  start(3, HTTP);
  ASSERT_TRUE(pump_until([&] { return running(3); }));
  const pid_t pid = last_pid_;
  ASSERT_GT(pid, 1);
  report(3, F, 100, 1000);
  records(3);
  expire();
  EXPECT_EQ(last_timer_id(), 5) << "SIGTERM sent, the guard runs";
  here.handle(TcHere::msg(MSG_EXPIRY, last_start_));
  std::vector<Bytes> recs = records(3);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()[0], 0);
  EXPECT_EQ(errors_, (V{34}));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "the program is killed";
  EXPECT_FALSE(program_running(&ptTest->a1tInst[3].tProgram));
}


// A host name: looked up first (timer 2); the result's IPv4 address goes into the URL, the name
// stays the program's host; record 54 and the lookup's record 53 go to the menu. IPv6 only asked
// for and only IPv4 found: {0, 60}. A stop during the lookup waits for dnslookup's confirmation.
TEST_F(DownloadMachine, HostNameLookedUp) {
  auto result = [](bool v4) {
    Bytes r(187, 0);
    if (v4) {
      r[99] = 1;
      r[101] = 2, r[102] = 100, r[103] = 51, r[104] = 198;
    }
    return r;
  };
  profile("files.example.test:8080/dir", 1);
  start(5, HTTP);
  EXPECT_EQ(last_timer_id(), 2);
  event(5, 112, result(true));
  std::vector<Bytes> recs = records(5);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Bytes{54, 0}));
  EXPECT_EQ(recs[1][0], 53);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&recs[1][1])), "files.example.test:8080/dir");
  EXPECT_EQ(last_timer_id(), 2) << "the program's first report, 30 s";
  ASSERT_TRUE(pump_until([&] { return running(5) && calls().size() == 1; }));
  EXPECT_EQ(calls()[0], "axel http://198.51.100.2:8080/dir/f8m -y 5 -n4 -I 192.0.2.2 -b32768 -Ffiles.example.test:8080");
  here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  records(5);
  expire();
  ASSERT_TRUE(pump_until([&] { return ended(5); }));
  got_.clear();

  ptTest->tConf.tIpVersionTest[0] = 2;
  start(6, HTTP, 2);
  event(6, 112, result(true));
  recs = records(6);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 53);
  EXPECT_EQ(Bytes(recs[1].begin(), recs[1].begin() + 4), (Bytes{0, 0, 60, 1}));

  start(7, HTTP, 2);
  here.cc(IPC_MAIN_CTRL, 7, TEST_EV_STOP);
  EXPECT_EQ(last_timer_id(), 3);
  EXPECT_TRUE(records(7).empty());
  event(7, 111);
  recs = records(7);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 4), (Bytes{0, 0, 1, 1}));
  EXPECT_EQ(calls().size(), 1u);
}

// An IPv6 server on a dual line: the URL in brackets, the source address chosen from the line's
// addresses for it with "-i".
TEST_F(DownloadMachine, Ipv6ServerFromTheLinesAddress) {
  profile("[2001:db8:2::2]:8080/d", 1);
  start(3, HTTP, 2);
  ASSERT_TRUE(pump_until([&] { return running(3) && calls().size() == 1; }));
  EXPECT_EQ(calls()[0],
            "axel http://[2001:0db8:0002:0000:0000:0000:0000:0002]:8080/d/f8m -y 3 -n4 -i "
            "2001:0db8:0001:0000:0000:0000:0000:0002 -b32768 -F[2001:db8:2::2]:8080");
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
  records(3);
  expire();
  ASSERT_TRUE(pump_until([&] { return ended(3); }));
}

}  // namespace
}  // namespace testctrltest
