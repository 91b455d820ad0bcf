// The configuration update machine in test_ctrl run by the test process (TcHere): its control
// process is real and runs "ncftpget" from the sandbox root's bin, here a shell that notes its call
// (words, environment, the login file it was given, its own command line) and then waits for
// SIGTERM or exits at once with a status, as the test asks; the program's reports (12, 13, 14) are
// fed to the machine as its queue would deliver them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t CONFIG_UPDATE = 91;
constexpr uint8_t SERVER = 1;

const char *const kNcftpget = R"(#!/bin/sh
trap 'exit 0' TERM
d=$APPCORE_ROOT
tr '\0' ' ' < /proc/$$/cmdline >> "$d/get.cmdline"
echo "$NCFTPGET_TYPE $NCFTPGET_TESTNO $NCFTPLS_CLNT" >> "$d/get.env"
stat -c %a "$4" >> "$d/get.login"; cat "$4" >> "$d/get.login"
ls "$6" > "$d/get.folder"
echo "ncftpget $*" >> "$d/get.calls"
m=$(cat "$d/get.mode" 2>/dev/null)
case $m in
  exit*) exit ${m#exit } ;;
  *) sleep 60 & wait ;;
esac
)";

class ConfigUpdateMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    unlink(here.path("bin/ncftpget").c_str());
    std::ofstream(here.path("bin/ncftpget")) << kNcftpget;
    chmod(here.path("bin/ncftpget").c_str(), 0755);
    DEVICE_CONFIG_TYPE &d = ptTest->tConf.tDeviceConfig;
    d.bModelId = 57;
    d.dwSerialNumber = 1234;
    d.abFwVersion[0] = 1, d.abFwVersion[1] = 2, d.abFwVersion[2] = 3;
    d.bVariantIndex = 2;
    d.bVariantChar = '1';
  }
  // The configured file name, and the server record the configuration names.
  void configure(const std::string &name, const std::string &address, const std::string &user,
                 const std::string &pass) {
    uint8_t *c = ptTest->tConf.tConfigUpdate;
    memset(c, 0, sizeof ptTest->tConf.tConfigUpdate);
    c[0] = SERVER;
    memcpy(&c[12], name.data(), name.size());
    uint8_t *r = ptTest->tConf.a1tCloudServer[SERVER];
    memset(r, 0, 197);
    memcpy(&r[1], address.data(), address.size());
    memcpy(&r[81], user.data(), user.size());
    memcpy(&r[131], pass.data(), pass.size());
  }
  void mode(const std::string &m) { std::ofstream(here.path("get.mode")) << m; }
  void start(uint8_t index) {
    here.start(index, CONFIG_UPDATE, 0, TEST_NO_SERVICE);
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, std::vector<uint8_t>(1985, 0), 0);
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void event(uint8_t index, uint16_t ev, const Bytes &data = {}) {
    Bytes body(2 + data.size());
    put_be16(body.data(), ev);
    std::copy(data.begin(), data.end(), body.begin() + 2);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, body);
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  void collect() {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST)) got_.push_back(s.body());
      if (s.is(MSG_MC_SYSTEM_ERROR)) errors_.push_back(s.at(15));
    }
  }
  std::vector<Bytes> records() {
    collect();
    std::vector<Bytes> out;
    out.swap(got_);
    return out;
  }
  bool pump_until(const std::function<bool()> &cond, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      if (cond()) return true;
      LX_MSG_TYPE *m = here.own_next(100);
      if (m == nullptr) continue;
      here.handle(m);
      collect();
    }
    return cond();
  }
  std::string file(const std::string &rel) const {
    std::ifstream in(here.path(rel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  bool called() const { return !file("get.calls").empty(); }
  bool running(uint8_t index) { return program_reported(&ptTest->a1tInst[index].tProgram); }
  bool ended(uint8_t index) {
    return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm) == 0 && !got_.empty() && got_.back()[0] == 0;
  }
  Bytes end_record() const { return got_.empty() ? Bytes{} : Bytes(got_.back().begin(), got_.back().begin() + 5); }
  bool login_left() const {
    bool left = false;
    if (DIR *d = opendir(here.path("dev/shm/appcore_update").c_str())) {
      while (dirent *e = readdir(d)) left = left || strncmp(e->d_name, "login.", 6) == 0;
      closedir(d);
    }
    return left;
  }

  TcHere here;
  std::vector<Bytes> got_;
  std::vector<int> errors_;
};

// The derived account of serial 1234, model 57 with the default salt reaches the program in a login
// file only the application reads (removed at the end) and in no command line; older configuration
// files in the reader's folder are gone before the program runs; a progress report becomes record
// 93; the program's end with 0 gives {1, 0}.
TEST_F(ConfigUpdateMachine, DerivedAccountDownloadsIntoTheReadersFolder) {
  configure("K713-1.2.3_7.zcn", "198.51.100.2/cfg//new/", "#KVNR-SP#", "ignored");
  mkdir(here.path("dev/shm/zcn").c_str(), 0700);
  std::ofstream(here.path("dev/shm/zcn/old.zcn")) << "old";
  std::ofstream(here.path("dev/shm/zcn/keep.txt")) << "other";
  start(4);
  ASSERT_TRUE(pump_until([&] { return running(4) && called(); }));
  std::vector<std::string> w = words(file("get.calls"));
  ASSERT_EQ(w.size(), 8u) << file("get.calls");
  EXPECT_EQ(w[4].rfind(here.path("dev/shm/appcore_update/login."), 0), 0u) << w[4];
  w[4] = "LOGIN";
  EXPECT_EQ(w, (std::vector<std::string>{"ncftpget", "-t", "5", "-f", "LOGIN", "198.51.100.2",
                                         here.path("dev/shm/zcn"), "/cfg/new/K713-1.2.3_7.zcn"}));
  EXPECT_EQ(file("get.login"), "600\nhost 198.51.100.2\nuser S1234_ZELVO713\npass GmZl6vNyQO/0A\n");
  EXPECT_EQ(file("get.cmdline").find("GmZl6vNyQO"), std::string::npos) << file("get.cmdline");
  EXPECT_EQ(file("get.env"), "1 4 CFG_DL ZELVO713 1234 1.2.3e1\n");
  EXPECT_EQ(file("get.folder"), "keep.txt\n") << "the older configuration file is removed";
  event(4, 12);
  Bytes progress(38, 0);
  progress[12] = 1;  // msg byte 29: prefix
  put_be32(&progress[13], 0x01020304);
  progress[17] = 2;
  put_be32(&progress[18], 5000);
  progress[37] = 100;  // msg byte 54
  event(4, 13, progress);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Bytes{93, 1, 4, 3, 2, 1, 2, 0x88, 0x13, 0, 0, 100}));
  kill(ptTest->a1tInst[4].tProgram.tProgram, SIGTERM);
  ASSERT_TRUE(pump_until([&] { return ended(4); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 0, 1, 0}));
  EXPECT_FALSE(login_left());
}

// The program's failure: {0, 84} with exit status 34; an empty configured name still starts the
// program (its status decides).
TEST_F(ConfigUpdateMachine, ProgramFailureGives84) {
  configure("", "198.51.100.2", "cfg", "pw");
  mode("exit 3");
  start(2);
  ASSERT_TRUE(pump_until([&] { return ended(2); }));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 84, 1, 34}));
  EXPECT_NE(file("get.calls").find(" 198.51.100.2 " + here.path("dev/shm/zcn") + " \n"), std::string::npos)
      << file("get.calls");
  EXPECT_EQ(file("get.login"), "600\nhost 198.51.100.2\nuser cfg\npass pw\n");
  EXPECT_FALSE(login_left());
}

// A stop while the program runs: SIGTERM, then {0, 85}; no system error.
TEST_F(ConfigUpdateMachine, StopWhileRunning) {
  configure("a.zcn", "198.51.100.2", "cfg", "pw");
  start(1);
  ASSERT_TRUE(pump_until([&] { return running(1) && called(); }));
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  ASSERT_TRUE(pump_until([&] { return ended(1); }));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 85, 1, 0}));
  EXPECT_TRUE(errors_.empty());
}

// The maintenance account is a setting: without the settings file the test ends at once with
// {0, 84} and starts nothing; with a private file its host and account are used.
TEST_F(ConfigUpdateMachine, MaintenanceAccountIsASetting) {
  configure("m.zcn", "198.51.100.2/x", "cfg", "pw");
  here.start(5, CONFIG_UPDATE, 12, TEST_NO_SERVICE);
  here.cc(IPC_SV_CTRL, 5, TEST_EV_ACTIVATED, 12, std::vector<uint8_t>(1985, 0), 0);
  here.hal(5, TEST_EV_ACTIVATED);
  ASSERT_EQ(ptTest->a1tInst[5].dwServiceA, 12u);
  collect();
  EXPECT_EQ(end_record(), (Bytes{0, 0, 84, 0, 0}));
  EXPECT_FALSE(called());
  got_.clear();

  const std::string settings = here.path("etc/update_account.conf");
  std::ofstream(settings) << "maintenance_host=maint.example\nmaintenance_password=abcdef\n";
  chmod(settings.c_str(), 0600);
  here.start(6, CONFIG_UPDATE, 12, TEST_NO_SERVICE);
  here.cc(IPC_SV_CTRL, 6, TEST_EV_ACTIVATED, 12, std::vector<uint8_t>(1985, 0), 0);
  here.hal(6, TEST_EV_ACTIVATED);
  ASSERT_TRUE(pump_until([&] { return running(6) && called(); }));
  EXPECT_EQ(file("get.login"), "600\nhost maint.example\nuser zelvo\npass abcdef\n");
  const std::vector<std::string> w = words(file("get.calls"));
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ(w[5], "maint.example");
  EXPECT_EQ(w[7], "m.zcn") << "no folder of the record";
  here.cc(IPC_MAIN_CTRL, 6, TEST_EV_STOP);
  ASSERT_TRUE(pump_until([&] { return ended(6); }));
}

}  // namespace
}  // namespace testctrltest
