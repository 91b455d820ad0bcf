// The configuration and firmware update machines in test_ctrl run by the test process (TcHere):
// their control processes are real and run "ncftpls" and "ncftpget" from the sandbox root's bin,
// here a shell that notes its call (words, environment, the login file it was given, its own
// command line and pid, the download folder) and then waits for SIGTERM, exits at once with a
// status, or notes each SIGTERM and runs on for at most a minute ("deaf"), as the test asks; the programs' reports
// (126..128, 12..14) are fed to the machine as its queue would deliver them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test/core/source/test_firmware_update.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t CONFIG_UPDATE = 91;
constexpr uint8_t SERVER = 1;

// Both programs: "get" notes for ncftpget, "ls" for ncftpls. A SIGTERM to the program alone ends it
// with status 0 once its current second of sleep is over, and leaves nothing behind: its sleep runs
// in the foreground. (A sleep in the background, killed from the trap, could take that SIGTERM while
// it was still the shell's forked child before its exec, where the shell's handler swallows it, and
// then sleep on after the program's end.)
const char *const kNcftpget = R"(#!/bin/sh
trap 'exit 0' TERM
d=$APPCORE_ROOT
n=get
case $0 in *ncftpls) n=ls ;; esac
m=$(cat "$d/$n.mode" 2>/dev/null)
[ "$m" = deaf ] && trap 'echo TERM >> "$d/$n.signals"' TERM
tr '\0' ' ' < /proc/$$/cmdline >> "$d/$n.cmdline"
echo "$NCFTPGET_TYPE $NCFTPGET_TESTNO $NCFTPLS_TYPE $NCFTPLS_TESTNO $NCFTPLS_CLNT" >> "$d/$n.env"
for a; do if [ "$prev" = -f ]; then stat -c %a "$a" >> "$d/$n.login"; cat "$a" >> "$d/$n.login"; fi; prev=$a; done
[ $n = get ] && ls "$6" > "$d/get.folder"
echo $$ > "$d/$n.pid"
echo "${0##*/} $*" >> "$d/$n.calls"
case $m in
  exit*) exit ${m#exit } ;;
  deaf) for i in 1 2 3 4 5 6; do sleep 10 & wait; done ;;
  *) i=0; while [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done ;;
esac
)";

class UpdateMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    for (const char *p : {"bin/ncftpget", "bin/ncftpls"}) install_program(here, p, kNcftpget);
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
  void mode(const std::string &m, const std::string &program = "get") {
    std::ofstream(here.path(program + ".mode")) << m;
  }
  // The firmware item: the stored status and the server record it names.
  void configure_fw(const Bytes &status, const std::string &address, const std::string &user,
                    const std::string &pass) {
    uint8_t *f = ptTest->tConf.tFirmwareUpdate;
    std::copy(status.begin(), status.end(), f);
    f[4] = SERVER;
    configure("", address, user, pass);
  }
  void start(uint8_t index, uint8_t type = CONFIG_UPDATE) {
    here.start(index, type, 0, TEST_NO_SERVICE);
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, std::vector<uint8_t>(1985, 0), 0);
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void event(uint8_t index, uint16_t ev, const Bytes &data = {}) { here.ce(index, ev, data); }
  void collect() {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST)) got_.push_back(s.body());
      if (s.is(MSG_MC_SYSTEM_ERROR)) errors_.push_back({s.at(15), s.at(16)});
      if (s.is(MSG_MC_CONFIGURATION) && get_le16(&s.bytes[20]) == 35) {
        items_.push_back(Bytes(s.bytes.begin() + 24, s.bytes.begin() + 28));
      }
    }
  }
  std::vector<Bytes> records() {
    collect();
    std::vector<Bytes> out;
    out.swap(got_);
    return out;
  }
  bool pump_until(const std::function<bool()> &cond, int timeout_ms = 10000) {
    return testctrltest::pump_until(here, cond, [this] { collect(); }, timeout_ms);
  }
  std::string file(const std::string &rel) const { return root_file(here, rel); }
  static std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  bool called(const std::string &program = "get") const { return !file(program + ".calls").empty(); }
  // The firmware update items (status bytes) test_ctrl sent to the menu (taken).
  std::vector<Bytes> fw_items() {
    collect();
    std::vector<Bytes> out;
    out.swap(items_);
    return out;
  }
  void ack(uint8_t index) {
    Bytes body(7, 0);
    body[6] = index;
    here.handle(TcHere::msg(MSG_CC_CONFIGURATION_SET, body));
  }
  void confirm(uint8_t index) {
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, {44, 0});
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // The listing's report of one entry (found or not).
  void entry(uint8_t index, bool found, const std::string &text) {
    Bytes d(181, 0);
    d[0] = found ? 1 : 0;
    std::copy(text.begin(), text.end(), d.begin() + 1);
    event(index, 127, d);
  }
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

  // The note file a program wrote, waited for (bounded) without handling test_ctrl's queue.
  bool noted(const std::string &rel) const {
    for (int i = 0; i < 500; ++i) {
      if (!file(rel).empty()) return true;
      usleep(10000);
    }
    return false;
  }
  uint32_t type_state(uint8_t index) const { return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm); }

  TcHere here;
  std::vector<Bytes> got_;
  std::vector<std::pair<int, int>> errors_;  // the system errors' origins and restart flags
  std::vector<Bytes> items_;
};

// The derived account of serial 1234, model 57 with the default salt reaches the program in a login
// file only the application reads (removed at the end) and in no command line; older configuration
// files in the reader's folder are gone before the program runs; a progress report becomes record
// 93; the program's end with 0 gives {1, 0}.
TEST_F(UpdateMachine, DerivedAccountDownloadsIntoTheReadersFolder) {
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
  EXPECT_EQ(file("get.env"), "1 4   CFG_DL ZELVO713 1234 1.2.3e1\n");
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

// A salt setting that crypt refuses (it gives no text or "*..."): the derived account cannot be made,
// {0, 84} at once and no program.
TEST_F(UpdateMachine, RefusedSaltStartsNothing) {
  configure("a.zcn", "198.51.100.2", "#KVNR-SP#", "");
  const std::string settings = here.path("etc/update_account.conf");
  std::ofstream(settings) << "salt=!!\n";
  chmod(settings.c_str(), 0600);
  start(7);
  collect();
  EXPECT_EQ(end_record(), (Bytes{0, 0, 84, 0, 0}));
  EXPECT_FALSE(called());
}

// The program's failure: {0, 84} with exit status 34; an empty configured name still starts the
// program (its status decides).
TEST_F(UpdateMachine, ProgramFailureGives84) {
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
TEST_F(UpdateMachine, StopWhileRunning) {
  configure("a.zcn", "198.51.100.2", "cfg", "pw");
  start(1);
  ASSERT_TRUE(pump_until([&] { return running(1) && called(); }));
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  ASSERT_TRUE(pump_until([&] { return ended(1); }));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 85, 1, 0}));
  EXPECT_TRUE(errors_.empty());
}

// A stop before the program's start report was handled: the test waits in KILL under the 30-s
// guard, the program running on; the report sends the stop signal and restarts the guard. A
// program that ends then gives the end of the stop (configuration {0, 85}); one that runs on is
// killed with what it started and its control process reaped when the guard runs out, the end
// record sent and the system error of a program that did not stop (firmware check {0, 77}, 108).
TEST_F(UpdateMachine, StopBeforeTheStartReportSignalsAtTheReport) {
  struct {
    uint8_t type;
    const char *program;
    bool deaf;
    uint32_t kill_state;
    uint16_t guard;
    Bytes end;
    std::vector<std::pair<int, int>> errors;
  } rows[] = {
      {CONFIG_UPDATE, "get", false, 4, 3, {0, 0, 85, 1, 0}, {}},
      {90, "ls", true, 7, 5, {0, 0, 77, 0, 0}, {{108, 1}}},
  };
  uint8_t index = 1;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.type);
    configure_fw({0, 0, 0, 0}, "198.51.100.2", "cfg", "pw");
    configure("a.zcn", "198.51.100.2", "cfg", "pw");
    mode(r.deaf ? "deaf" : "", r.program);
    got_.clear();
    errors_.clear();
    TimerWatch timers;
    start(index, r.type);
    const pid_t ctrl = ptTest->a1tInst[index].tProgram.tCtrl;
    ASSERT_GT(ctrl, 0);
    timers.take(here);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
    EXPECT_EQ(type_state(index), r.kill_state);
    EXPECT_EQ(timers.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{r.guard, 30}}));
    ASSERT_TRUE(noted(std::string(r.program) + ".calls")) << "the program runs";
    collect();
    EXPECT_TRUE(got_.empty()) << "no end before the program's report";

    // The start report: the stop signal now, the guard again.
    ASSERT_TRUE(pump_until([&] { return program_reported(&ptTest->a1tInst[index].tProgram) || ended(index); }));
    const pid_t program = ptTest->a1tInst[index].tProgram.tProgram;
    if (r.deaf) {
      ASSERT_TRUE(noted(std::string(r.program) + ".signals")) << "the stop signal at the report";
      EXPECT_EQ(timers.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{r.guard, 30}}));
      EXPECT_EQ(type_state(index), r.kill_state);
      here.handle(timers.expiry());
      EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process reaped";
      EXPECT_TRUE(processes_gone(-program)) << "the program and what it started killed";
    } else {
      ASSERT_TRUE(pump_until([&] { return ended(index); })) << "the stop signal at the report ends it";
    }
    collect();
    EXPECT_EQ(end_record(), r.end);
    EXPECT_EQ(errors_, r.errors);
    EXPECT_FALSE(login_left());
    ++index;
  }
}

// The maintenance account is a setting: without the settings file the test ends at once with
// {0, 84} and starts nothing; with a private file its host and account are used.
TEST_F(UpdateMachine, MaintenanceAccountIsASetting) {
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

// Type 90 from the server "198.51.100.2/fw//new" with the record's own account: the listing's
// words and login file; the entry named gives the found status {1, 1, 2, 3}, sent as item 35; the
// acknowledgement brings record 83; the confirmation downloads the named file with ncftpget into
// /dev/shm, where no older firmware file is left; the progress is record 81; the end {1, 0}.
TEST_F(UpdateMachine, FirmwareCheckConfirmAndDownload) {
  configure_fw({0, 0, 0, 0}, "198.51.100.2/fw//new", "fw", "fwpass");
  start(3, 90);
  ASSERT_TRUE(pump_until([&] { return running(3) && called("ls"); }));
  std::vector<std::string> w = words(file("ls.calls"));
  ASSERT_EQ(w.size(), 9u) << file("ls.calls");
  w[7] = "LOGIN";
  EXPECT_EQ(w, (std::vector<std::string>{"ncftpls", "-l", "-i", "/fw/new/K0713*e1.BI5", "-b", "K0713", "-f", "LOGIN",
                                         "ftp://198.51.100.2"}));
  EXPECT_EQ(file("ls.login"), "600\nhost 198.51.100.2\nuser fw\npass fwpass\n");
  EXPECT_EQ(file("ls.cmdline").find("fwpass"), std::string::npos);
  EXPECT_EQ(file("ls.env"), "  1 3 \n");
  event(3, 126);
  entry(3, true, "-rw-r--r--   1 fw  fw  7 Dec  1 10:00 K0713-B010203e1.BI5");
  event(3, 128);
  kill(ptTest->a1tInst[3].tProgram.tProgram, SIGTERM);
  std::vector<Bytes> items;
  ASSERT_TRUE(pump_until([&] {
    for (Bytes &i : fw_items()) items.push_back(i);
    return !items.empty();
  }));
  EXPECT_EQ(items, (std::vector<Bytes>{{1, 1, 2, 3}}));
  ack(3);
  std::vector<Bytes> recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Bytes{83, 0}));

  std::ofstream(here.path("dev/shm/K0713-R010100e1.BI5")) << "old";
  confirm(3);
  ASSERT_TRUE(pump_until([&] { return running(3) && called(); }));
  w = words(file("get.calls"));
  ASSERT_EQ(w.size(), 8u) << file("get.calls");
  w[4] = "LOGIN";
  EXPECT_EQ(w, (std::vector<std::string>{"ncftpget", "-t", "5", "-f", "LOGIN", "198.51.100.2", here.path("dev/shm"),
                                         "/fw/new/K0713-B010203e1.BI5"}));
  EXPECT_EQ(file("get.folder").find(".BI5"), std::string::npos) << file("get.folder");
  EXPECT_EQ(file("get.env"), "1 3   DL ZELVO713 1234 1.2.3e1\n");
  event(3, 12);
  Bytes progress(38, 0);
  progress[37] = 40;
  event(3, 13, progress);
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 81);
  EXPECT_EQ(recs[0][11], 40);
  kill(ptTest->a1tInst[3].tProgram.tProgram, SIGTERM);
  ASSERT_TRUE(pump_until([&] { return ended(3); }));
  EXPECT_EQ(end_record(), (Bytes{0, 1, 0, 1, 0}));
  EXPECT_FALSE(login_left());
}

// The download names of a stored status.
TEST_F(UpdateMachine, FirmwareFileNames) {
  UPDATE_CHECK_DEVICE d{57, 1234, {1, 2, 3}, 2, '1', 0};
  const uint8_t release[4] = {0, 1, 2, 0}, build[4] = {0, 1, 2, 5};
  EXPECT_EQ(test_firmware_file_name(release, d), "K0713-R010200e1.BI5");
  EXPECT_EQ(test_firmware_file_name(build, d), "K0713-B010205e1.BI5");
  d.cEdition = 'P';
  EXPECT_EQ(test_firmware_file_name(release, d), "K0713-R010200*.BI5");
}

// The listing fails (exit 1): {0, 76} with exit status 36 and nothing to the menu but the end. No
// matching file: the status {0, ...} goes to the menu and its acknowledgement ends with 166. A stop
// while the confirmation is awaited ends at once with 77.
TEST_F(UpdateMachine, FirmwareCheckOutcomes) {
  configure_fw({0, 0, 0, 0}, "198.51.100.2", "fw", "pw");
  mode("exit 1", "ls");
  start(1, 90);
  ASSERT_TRUE(pump_until([&] { return ended(1); }));
  EXPECT_EQ(end_record(), (Bytes{0, 0, 76, 1, 36}));
  EXPECT_EQ(got_.size(), 1u);
  EXPECT_TRUE(fw_items().empty());
  got_.clear();

  mode("", "ls");
  unlink(here.path("ls.calls").c_str());
  start(2, 90);
  ASSERT_TRUE(pump_until([&] { return running(2) && called("ls"); }));
  entry(2, false, "");
  kill(ptTest->a1tInst[2].tProgram.tProgram, SIGTERM);
  std::vector<Bytes> items;
  ASSERT_TRUE(pump_until([&] {
    for (Bytes &i : fw_items()) items.push_back(i);
    return !items.empty();
  }));
  EXPECT_EQ(items[0][0], 0);
  ack(2);
  collect();
  EXPECT_EQ(end_record(), (Bytes{0, 0, 166, 1, 0}));
  got_.clear();

  unlink(here.path("ls.calls").c_str());
  start(4, 90);
  ASSERT_TRUE(pump_until([&] { return running(4) && called("ls"); }));
  entry(4, true, "K0713-R020000e1.BI5");
  kill(ptTest->a1tInst[4].tProgram.tProgram, SIGTERM);
  ASSERT_TRUE(pump_until([&] { return !fw_items().empty(); }));
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  collect();
  ASSERT_FALSE(got_.empty());
  EXPECT_EQ(end_record(), (Bytes{0, 0, 77, 0, 0}));
}

// A firmware check whose timer runs out, before its start report was handled or after it: the
// check is killed with what it started and its control process reaped, then the end record (result
// 0) and the system error with origin 172 and restart flag 1. The confirmation's timer: origin 173.
// The killed check's reports that come later end nothing more.
TEST_F(UpdateMachine, FirmwareTimersThatRunOut) {
  enum Moment { CHECK_STARTING, CHECK_RUNNING, CONFIRMING };
  struct {
    Moment moment;
    std::pair<uint16_t, uint32_t> timer;
    int origin;
    uint8_t normal_exit;  // of the check, when it ended before
  } rows[] = {{CHECK_STARTING, {2, 20}, 172, 0}, {CHECK_RUNNING, {2, 20}, 172, 0}, {CONFIRMING, {3, 30}, 173, 1}};
  uint8_t index = 1;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.moment);
    configure_fw({0, 0, 0, 0}, "198.51.100.2", "fw", "pw");
    for (const char *f : {"ls.calls", "ls.pid"}) unlink(here.path(f).c_str());
    got_.clear();
    errors_.clear();
    TimerWatch timers;
    start(index, 90);
    const pid_t ctrl = ptTest->a1tInst[index].tProgram.tCtrl;
    ASSERT_GT(ctrl, 0);
    ASSERT_TRUE(noted("ls.calls"));
    const pid_t program = std::stoi(file("ls.pid"));
    if (r.moment == CHECK_RUNNING) ASSERT_TRUE(pump_until([&] { return running(index); }));
    if (r.moment == CONFIRMING) {
      ASSERT_TRUE(pump_until([&] { return running(index); }));
      entry(index, true, "K0713-R020000e1.BI5");
      kill(program, SIGTERM);
      ASSERT_TRUE(pump_until([&] { return !fw_items().empty(); }));
    }
    ASSERT_EQ(timers.take(here).back(), r.timer);
    here.handle(timers.expiry());
    EXPECT_EQ(type_state(index), 0u);
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process reaped";
    EXPECT_TRUE(processes_gone(-program)) << "the check and what it started gone";
    collect();
    EXPECT_EQ(end_record(), (Bytes{0, 0, 0, r.normal_exit, 0})) << "result 0, the codes set so far";
    EXPECT_EQ(errors_, (std::vector<std::pair<int, int>>{{r.origin, 1}}));
    EXPECT_FALSE(login_left());
    for (LX_MSG_TYPE *m; (m = here.own_next(300)) != nullptr;) here.handle(m);
    collect();
    EXPECT_EQ(got_.size(), 1u) << "one end record";
    ++index;
  }
}

}  // namespace
}  // namespace testctrltest
