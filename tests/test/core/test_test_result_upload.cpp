// The test-result upload machine in test_ctrl run by the test process (TcHere): its control
// processes are real and run "ncftpls", "ncftpput" and "lftp" from the sandbox root's bin, here a
// shell that notes its call (words, the login file it was given, lftp's environment) and then ends
// with the status the test writes into its gate (a FIFO); the programs' reports (127, 123..125) are
// fed to the machine as its queue would deliver them, before the program's end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test/core/source/test_result_upload.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t RESULT_UPLOAD = 40;
constexpr uint8_t SERVER = 1;

const char *const kProgram = R"(#!/bin/sh
trap 'exit 143' TERM
d=$APPCORE_ROOT
n=put
case $0 in *ncftpls) n=ls ;; *lftp) [ "$LFTP_CMDTYPE" = 2 ] && n=ls ;; esac
[ -n "$LFTP_TYPE" ] && echo "$LFTP_TYPE $LFTP_CMDTYPE $LFTP_TESTNO ${LFTP_PASSWORD-unset}" >> "$d/$n.env"
for a; do if [ "$prev" = -f ]; then stat -c %a "$a" >> "$d/$n.login"; cat "$a" >> "$d/$n.login"; fi; prev=$a; done
echo "${0##*/} $*" >> "$d/$n.calls"
read s < "$d/$n.gate"
exit $s
)";

class ResultUploadMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    for (const char *p : {"bin/ncftpput", "bin/ncftpls", "bin/lftp"}) install_program(here, p, kProgram);
    for (const char *g : {"ls.gate", "put.gate"}) ASSERT_EQ(mkfifo(here.path(g).c_str(), 0600), 0) << strerror(errno);
    for (const char *d : {"home", "home/www", "home/www/zmp", "home/www/csv", "home/www/pdf"}) {
      mkdir(here.path(d).c_str(), 0755);
    }
  }
  void report(const std::string &name, const std::vector<std::string> &exts) {
    for (const std::string &e : exts) std::ofstream(here.path("home/www/" + e + "/" + name + "." + e)) << name << e;
  }
  void configure(const std::string &address, const std::string &user, const std::string &pass, uint8_t protocol = 0) {
    ptTest->tConf.tTestResultUpload[0] = SERVER;
    uint8_t *r = ptTest->tConf.a1tCloudServer[SERVER];
    memset(r, 0, 197);
    r[0] = protocol;
    memcpy(&r[1], address.data(), address.size());
    memcpy(&r[81], user.data(), user.size());
    memcpy(&r[131], pass.data(), pass.size());
  }
  void start(uint8_t index, bool all, const std::string &name = "") {
    here.start(index, RESULT_UPLOAD, 0, TEST_NO_SERVICE);
    uint8_t *q = ptTest->a1tInst[index].abResultUploadRequest;
    memset(q, 0, TEST_RESULT_UPLOAD_REQUEST_SIZE);
    q[0] = all ? 1 : 0;
    memcpy(&q[1], name.data(), std::min<std::size_t>(name.size(), TEST_RESULT_UPLOAD_REQUEST_SIZE - 1));
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, std::vector<uint8_t>(1985, 0), 0);
    ptTest->a1tInst[index].tServiceInfoA.bIpVersion = 2;  // a line with both IP versions
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void event(uint8_t index, uint16_t ev, const Bytes &data = {}) { here.ce(index, ev, data); }
  void name_taken(uint8_t index, bool taken) {
    Bytes d(181, 0);
    d[0] = taken ? 1 : 0;
    event(index, 127, d);
  }
  void percent(uint8_t index, uint8_t p) {
    Bytes d(38, 0);
    d[37] = p;  // message byte 54
    event(index, 124, d);
  }
  // The program waiting at its gate ends with the status (bounded wait for it to open the gate).
  bool release(const std::string &program, int status) {
    for (int i = 0; i < 200; ++i) {
      const int fd = open(here.path(program + ".gate").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        const std::string s = std::to_string(status) + "\n";
        const bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
        close(fd);
        return ok;
      }
      usleep(50000);
    }
    return false;
  }
  void collect() {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST)) got_.push_back(s.body());
    }
  }
  bool pump_until(const std::function<bool()> &cond, int timeout_ms = 10000) {
    return testctrltest::pump_until(here, cond, [this] { collect(); }, timeout_ms);
  }
  std::string file(const std::string &rel) const { return root_file(here, rel); }
  std::vector<std::string> calls(const std::string &program) const {
    std::istringstream in(file(program + ".calls"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The n-th call (1-based) is running, its start reported.
  bool call_running(uint8_t index, const std::string &program, std::size_t n) {
    return pump_until([&] { return calls(program).size() >= n && program_reported(&ptTest->a1tInst[index].tProgram); });
  }
  bool ended(uint8_t index) {
    return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm) == 0 && !got_.empty() && got_.back()[0] == 0;
  }
  Bytes end_record() const { return got_.empty() ? Bytes{} : Bytes(got_.back().begin(), got_.back().begin() + 5); }
  std::vector<Bytes> files_records() {
    collect();
    std::vector<Bytes> out;
    for (const Bytes &b : got_) if (b[0] == 94) out.push_back(Bytes(b.begin(), b.begin() + 5));
    return out;
  }
  static std::string login_word(std::string call) {
    const std::size_t f = call.find(" -f ");
    if (f == std::string::npos) return call;
    const std::size_t e = call.find(' ', f + 4);
    return call.replace(f + 4, e - f - 4, "LOGIN");
  }

  TcHere here{{IPC_DNSLOOKUP}};
  std::vector<Bytes> got_;
};

// All reports, the server holding R1.zmp already: the name check of R1.zmp finds it, R1-1.zmp is
// free and goes up from a private copy in /home (gone after its first progress report); R1.csv and
// R1.pdf go up from their stored files. The account reaches both programs in a 0600 login file only;
// the port and the directory of the address are passed; record 94 counts the files; end {1, 87}.
TEST_F(ResultUploadMachine, AllReportsWithATakenName) {
  report("R1", {"zmp", "csv", "pdf"});
  configure("192.0.2.7:2121/results/", "up", "secret");
  start(3, true);
  ASSERT_TRUE(call_running(3, "ls", 1));
  EXPECT_EQ(login_word(calls("ls")[0]), "ncftpls -l -i results/R1.zmp -b R1 -f LOGIN -P 2121 ftp://192.0.2.7");
  name_taken(3, true);
  ASSERT_TRUE(release("ls", 0));
  ASSERT_TRUE(call_running(3, "ls", 2));
  EXPECT_EQ(login_word(calls("ls")[1]), "ncftpls -l -i results/R1-1.zmp -b R1-1 -f LOGIN -P 2121 ftp://192.0.2.7");
  name_taken(3, false);
  ASSERT_TRUE(release("ls", 0));
  ASSERT_TRUE(call_running(3, "put", 1));
  EXPECT_EQ(login_word(calls("put")[0]),
            "ncftpput -f LOGIN -P 2121 -t 10 192.0.2.7 results " + here.path("home/R1-1.zmp"));
  struct stat st{};
  ASSERT_EQ(lstat(here.path("home/R1-1.zmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file("home/R1-1.zmp"), "R1zmp");
  event(3, 123);
  percent(3, 40);
  EXPECT_NE(access(here.path("home/R1-1.zmp").c_str(), F_OK), 0) << "the copy is removed after the first progress";
  percent(3, 100);
  percent(3, 100);  // a second 100 for the same file: no record
  ASSERT_TRUE(release("put", 0));
  for (const char *ext : {"csv", "pdf"}) {
    const std::size_t n = std::string(ext) == "csv" ? 3 : 4;
    ASSERT_TRUE(call_running(3, "ls", n)) << ext;
    EXPECT_NE(calls("ls")[n - 1].find(std::string("-i results/R1.") + ext + " "), std::string::npos);
    name_taken(3, false);
    ASSERT_TRUE(release("ls", 0));
    ASSERT_TRUE(call_running(3, "put", n - 1)) << ext;
    EXPECT_NE(calls("put")[n - 2].find(here.path(std::string("home/www/") + ext + "/R1." + ext)), std::string::npos);
    percent(3, 100);
    if (n == 4) event(3, 125, {0, 0});
    ASSERT_TRUE(release("put", 0));
  }
  ASSERT_TRUE(pump_until([&] { return ended(3); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 87, 1, 0}));
  EXPECT_EQ(files_records(), (std::vector<Bytes>{{94, 1, 0, 3, 0}, {94, 1, 0, 3, 0}, {94, 2, 0, 3, 0}, {94, 3, 0, 3, 0}}));
  EXPECT_EQ(file("put.login").substr(0, 43), "600\nhost 192.0.2.7\nuser up\npass secret\n600\n");
  EXPECT_EQ(file("ls.calls").find("secret"), std::string::npos);
  EXPECT_EQ(file("put.calls").find("secret"), std::string::npos);
}

// An upload that ends with status 120 before 100 percent: {0, 0, 1, 10}; the stored file of a named
// report in the login folder (no directory in the address, port 21).
TEST_F(ResultUploadMachine, UploadFailureMapsTheExitStatus) {
  report("Line 7", {"pdf"});
  configure("192.0.2.7", "", "");
  start(2, false, "Line 7");
  ASSERT_TRUE(call_running(2, "ls", 1));
  EXPECT_EQ(calls("ls")[0], "ncftpls -l -i Line\\ 7.pdf -b Line 7 -P 21 ftp://192.0.2.7");
  name_taken(2, false);
  ASSERT_TRUE(release("ls", 0));
  ASSERT_TRUE(call_running(2, "put", 1));
  EXPECT_EQ(calls("put")[0], "ncftpput -P 21 -t 10 192.0.2.7 . " + here.path("home/www/pdf/Line 7.pdf"));
  percent(2, 60);
  ASSERT_TRUE(release("put", 120));
  ASSERT_TRUE(pump_until([&] { return ended(2); }));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 0, 1, 10}));
}

// Every stored report goes into the list, however many there are: 601 reports, 601 files counted.
TEST_F(ResultUploadMachine, EveryReportIsListed) {
  for (int i = 0; i < 601; ++i) report("R" + std::to_string(i), {"zmp"});
  configure("192.0.2.7", "", "");
  start(4, true);
  ASSERT_TRUE(call_running(4, "ls", 1));
  name_taken(4, false);
  ASSERT_TRUE(release("ls", 0));
  ASSERT_TRUE(call_running(4, "put", 1));
  percent(4, 50);
  EXPECT_EQ(files_records(), (std::vector<Bytes>{{94, 1, 0, 601 & 0xFF, 601 >> 8}}));
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  ASSERT_TRUE(pump_until([&] { return ended(4); }));
  EXPECT_EQ(end_record()[2], 1) << "stopped";
}

// A stop while the name check runs (an IPv6 server: the URL in brackets): SIGTERM to it, end
// {0, 1}, no upload.
TEST_F(ResultUploadMachine, StopWhileChecking) {
  report("R2", {"zmp"});
  configure("[2001:db8::1]:990", "u", "p");
  start(5, false, "R2");
  ASSERT_TRUE(call_running(5, "ls", 1));
  EXPECT_EQ(login_word(calls("ls")[0]), "ncftpls -l -i R2.zmp -b R2 -f LOGIN -P 990 ftp://[2001:0db8:0000:0000:0000:0000:0000:0001]");
  here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  ASSERT_TRUE(pump_until([&] { return ended(5); }));
  // The stand-in ends on SIGTERM with status 143.
  EXPECT_EQ(end_record(), (Bytes{0, 0, 1, 1, 143}));
  EXPECT_EQ(calls("put").size(), 0u);
}

// Refusals at the start, without any program: an address that is none, a report name that may not
// name a file ("../x": nothing outside the reports is read), no stored report.
TEST_F(ResultUploadMachine, RefusedStarts) {
  struct Case {
    std::string address, name;
    bool all;
    Bytes end;
    uint8_t protocol = 0;
  };
  report("R3", {"zmp"});
  const std::vector<Case> cases = {
      {"nodotsnorcolons", "R3", false, {0, 0, 60, 1, 0}},
      {"192.0.2.7", "../x", false, {0, 0, 60, 1, 0}},
      {"192.0.2.7", "missing", false, {0, 1, 0, 0, 0}},
      {"192.0.2.7/a\nb", "R3", false, {0, 0, 60, 1, 0}, 1},  // FTPS: a line end would end lftp's command
  };
  uint8_t index = 6;
  for (const Case &c : cases) {
    configure(c.address, "u", "p", c.protocol);
    got_.clear();
    start(index, c.all, c.name);
    collect();
    EXPECT_TRUE(ended(index++)) << c.address << " " << c.name;
    EXPECT_EQ(end_record(), c.end) << c.address << " " << c.name;
  }
  EXPECT_TRUE(calls("ls").empty());
}

// A server given by name: dnslookup is asked; its answer decides. An IPv4 address: records 54 and
// 53, then (no stored report) the end {1, 0} without a program; no address: {0, 60}.
TEST_F(ResultUploadMachine, ServerByName) {
  struct Case {
    bool found;
    Bytes end;
    std::size_t records;
  };
  uint8_t index = 6;
  for (const Case &c : {Case{true, {0, 1, 0, 0, 0}, 3}, Case{false, {0, 0, 60, 1, 0}, 2}}) {
    configure("results.lan", "u", "p");
    got_.clear();
    start(index, true);
    bool asked = false;
    for (const Sent &s : here.take(IPC_DNSLOOKUP)) asked = asked || s.is(MSG_CE_DNSLOOKUP_COMMON);
    EXPECT_TRUE(asked);
    Bytes answer(187, 0);
    memcpy(answer.data(), "results.lan", 11);
    if (c.found) {
      answer[99] = 1;
      const Bytes v4 = {198, 51, 100, 9};
      std::copy(v4.begin(), v4.end(), answer.begin() + 101);
    }
    event(index, 112, answer);
    collect();
    EXPECT_TRUE(ended(index)) << c.found;
    EXPECT_EQ(end_record(), c.end) << c.found;
    EXPECT_EQ(got_.size(), c.records) << c.found;
    ++index;
  }
  EXPECT_TRUE(calls("ls").empty());
}

// An FTPS server (protocol byte not 0): lftp checks the name and uploads, both with the server's port
// and a script that forces TLS and verifies the certificate against the device's CA bundle; the
// paths are single words of the script, whatever they hold; the password only in lftp's environment.
TEST_F(ResultUploadMachine, FtpsThroughLftp) {
  report("R 1", {"csv"});
  configure("192.0.2.7:2121/it's; !x/", "up", "secret", 1);
  start(4, false, "R 1");
  ASSERT_TRUE(call_running(4, "ls", 1));
  const std::string tls = "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate true; "
                          "set ssl:ca-file '" + here.path("etc/ssl/certs/ca-certificates.crt") + "'; ";
  EXPECT_EQ(calls("ls")[0], "lftp -u up --env-password -e " + tls +
                                "cls -1 'it'\\''s; !x/R 1.csv'; exit -p 2121 192.0.2.7");
  name_taken(4, false);
  ASSERT_TRUE(release("ls", 0));
  ASSERT_TRUE(call_running(4, "put", 1));
  EXPECT_EQ(calls("put")[0], "lftp -u up --env-password -e set cmd:verbose true; " + tls + "put '" +
                                 here.path("home/www/csv/R 1.csv") + "' -o 'it'\\''s; !x/R 1.csv'; exit -p 2121 192.0.2.7");
  event(4, 123);
  percent(4, 100);
  event(4, 125, {0, 0});
  ASSERT_TRUE(release("put", 0));
  ASSERT_TRUE(pump_until([&] { return ended(4); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 0, 1, 0}));
  EXPECT_EQ(file("ls.env") + file("put.env"), "1 2 4 secret\n1 1 4 secret\n");
  EXPECT_EQ(file("ls.login") + file("put.login"), "") << "no login file for lftp";
}

// A step that does not report within its time (the timer service's expiry stands for the time):
// error 88, SIGTERM to the program, and its end ends the test. The name check runs under the 60-s
// step timer; the upload, once it reported progress, under the 5-s one.
TEST_F(ResultUploadMachine, StepTimeOut) {
  struct Case {
    bool in_upload;
    uint32_t seconds;
    Bytes end;
  };
  report("R4", {"zmp"});
  configure("192.0.2.7", "u", "p");
  uint8_t index = 7;
  for (const Case &c : {Case{false, 60, {0, 0, 88, 1, 143}}, Case{true, 5, {0, 0, 88, 1, 16}}}) {
    got_.clear();
    start(index, false, "R4");
    ASSERT_TRUE(call_running(index, "ls", calls("ls").size() + 1));
    if (c.in_upload) {
      name_taken(index, false);
      ASSERT_TRUE(release("ls", 0));
      ASSERT_TRUE(call_running(index, "put", calls("put").size() + 1));
      event(index, 123);
      percent(index, 30);
    }
    // The last timer start, and its expiry as the timer service sends it.
    std::vector<Sent> timer = here.take(IPC_TIMER);
    while (!timer.empty() && !timer.back().is(MSG_TIMER_START)) timer.pop_back();
    ASSERT_FALSE(timer.empty());
    EXPECT_EQ(get_be16(&timer.back().bytes[15]), 1) << c.in_upload;
    EXPECT_EQ(get_be32(&timer.back().bytes[15 + 22]) / 1000, c.seconds) << c.in_upload;
    here.handle(TcHere::msg(MSG_EXPIRY, Bytes(timer.back().bytes.begin() + 15, timer.back().bytes.begin() + 28)));
    ASSERT_TRUE(pump_until([&] { return ended(index); })) << c.in_upload;
    EXPECT_EQ(end_record(), c.end) << c.in_upload;
    ++index;
  }
}

// The private copy under the free name in /home, where something already lies under that name: a
// stale file, a link to a file elsewhere, a link to nowhere. The entry goes, the copy is a new file
// of its own (0600, the report's content) and nothing behind a link is written or made. A folder
// there cannot go: the copy is refused with a log line naming it, nothing is uploaded, result 0.
TEST_F(ResultUploadMachine, CopyInHomeReplacesWhatLiesThere) {
  enum Planted { STALE, LINK_TO_FILE, DANGLING_LINK, FOLDER };
  report("R1", {"zmp"});
  configure("192.0.2.7", "u", "p");
  std::ofstream(here.path("victim")) << "victim";
  const std::string copy = here.path("home/R1-1.zmp");
  uint8_t index = 1;
  for (const Planted p : {STALE, LINK_TO_FILE, DANGLING_LINK, FOLDER}) {
    if (p == STALE) std::ofstream(copy) << "stale";
    if (p == LINK_TO_FILE) ASSERT_EQ(symlink(here.path("victim").c_str(), copy.c_str()), 0);
    if (p == DANGLING_LINK) ASSERT_EQ(symlink(here.path("made").c_str(), copy.c_str()), 0);
    if (p == FOLDER) ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
    got_.clear();
    const std::size_t puts = calls("put").size();
    testing::internal::CaptureStderr();
    start(index, false, "R1");
    ASSERT_TRUE(call_running(index, "ls", calls("ls").size() + 1)) << p;
    name_taken(index, true);
    ASSERT_TRUE(release("ls", 0));
    ASSERT_TRUE(call_running(index, "ls", calls("ls").size() + 1)) << p;
    name_taken(index, false);
    ASSERT_TRUE(release("ls", 0));
    if (p == FOLDER) {
      ASSERT_TRUE(pump_until([&] { return ended(index); }));
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(end_record()[1], 0);
      EXPECT_EQ(calls("put").size(), puts) << "nothing uploaded";
      EXPECT_NE(log.find("cannot copy the report to " + copy), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(call_running(index, "put", puts + 1)) << p;
    testing::internal::GetCapturedStderr();
    struct stat st{};
    ASSERT_EQ(lstat(copy.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    EXPECT_EQ(file("home/R1-1.zmp"), "R1zmp") << p;
    EXPECT_EQ(file("victim"), "victim") << p;
    EXPECT_NE(access(here.path("made").c_str(), F_OK), 0) << "nothing made through a dangling link";
    event(index, 123);
    percent(index, 100);
    ASSERT_TRUE(release("put", 0));
    ASSERT_TRUE(pump_until([&] { return ended(index); })) << p;
    EXPECT_EQ(end_record(), (Bytes{0, 1, 0, 1, 0})) << p;
    ++index;
  }
}

// Report names from the menu that may not name a file (a path, shell and pattern characters,
// control characters): each start ends {0, 60} with a log line and no program. Among all reports,
// stored files with such names are logged and left out; the good one is checked.
TEST_F(ResultUploadMachine, BadReportNamesAreRefusedAndLogged) {
  report("R5", {"zmp"});
  configure("192.0.2.7", "u", "p");
  uint8_t index = 1;
  for (const std::string name : {"..", "a/b", "R5;rm -rf x", "R*", "R5\x01", "R5\nx", "$(id)"}) {
    got_.clear();
    testing::internal::CaptureStderr();
    start(index, false, name);
    collect();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended(index)) << name;
    EXPECT_EQ(end_record(), (Bytes{0, 0, 60, 1, 0})) << name;
    EXPECT_NE(log.find("report name refused, test will not proceed"), std::string::npos) << name << log;
    ++index;
  }
  EXPECT_TRUE(calls("ls").empty());

  for (const char *bad : {"x;id", "a*b", "c\x02"}) report(bad, {"zmp"});
  got_.clear();
  testing::internal::CaptureStderr();
  start(index, true);
  const bool checking = call_running(index, "ls", 1);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(checking);
  EXPECT_EQ(calls("ls")[0].find("-i R5.zmp "), std::string("ncftpls -l ").size()) << calls("ls")[0];
  for (const char *bad : {"x;id", "a*b", "c\x02"}) {
    EXPECT_NE(log.find(std::string("report name refused: \"") + bad + "\""), std::string::npos) << bad << log;
  }
  here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
  ASSERT_TRUE(pump_until([&] { return ended(index); }));
  EXPECT_EQ(calls("ls").size(), 1u);
  EXPECT_TRUE(calls("put").empty());
}

}  // namespace
}  // namespace testctrltest
