// The menu side as a whole, driven by menusim: what the menu sees of drv_comm, main_ctrl and
// trace_ctrl, with kpeer in the rows that own the routed subjects. It runs against the menu side's
// processes forked by the test, and against the real appcore once that is built with the menu
// side's rows switched on (the rows kpeer plays are named in APPCORE_OUTSIDE_ROWS, which appcore
// leaves to outside processes).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "menu_side_harness.h"

using menuside::Received;
using menuside::Twin;

namespace {

const char *const kOutsideRows[] = {"pl_ctrl", "ppp_ctrl", "sv_ctrl", "test_ctrl"};
constexpr const char *kOutsideRowsEnv = "APPCORE_OUTSIDE_ROWS";

auto any = [](const Received &) { return true; };

// How the menu side runs, and how its end shows.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void start(Twin &t) = 0;
  virtual bool ended(Twin &t, int timeout_ms) = 0;  // the application stopped
  virtual std::string log(Twin &t) = 0;             // what the menu side logged
};

// drv_comm, main_ctrl and trace_ctrl forked by the test; kpeer plays the timer process, so the end
// of the application shows as drv_comm's end or as the request to the timer process to end it.
class ForkedMenuSide : public Backend {
 public:
  void start(Twin &t) override {
    t.peer("timer");
    t.start_menu_side();
  }
  bool ended(Twin &t, int timeout_ms) override {
    return menuside::wait_until(
        [&] {
          return !t.module(IPC_DRV_COMM).running() ||
                 t.peer("timer").wait([](const Received &r) { return r.type() == MSG_KERDOSEM_CLEANUP; }, nullptr, 0);
        },
        timeout_ms);
  }
  std::string log(Twin &t) override {
    return t.module(IPC_DRV_COMM).log() + t.module(IPC_MAIN_CTRL).log() + t.module(IPC_TRACE_CTRL).log();
  }
};

class Appcore : public Backend {
 public:
  void start(Twin &t) override {
    std::string rows;
    for (const char *r : kOutsideRows) rows += std::string(rows.empty() ? "" : ",") + r;
    log_ = t.path("appcore.log");
    // The whole application runs: it needs the whole root (the event process's driver, sysfs).
    testsupport::lay_out_root(t.path(""));
    const std::string program = testsupport::build_path("app/appcore/appcore");
    pid_ = fork();
    if (pid_ == 0) {
      setenv(kOutsideRowsEnv, rows.c_str(), 1);
      const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(program.c_str(), program.c_str(), "________________________", static_cast<char *>(nullptr));
      _exit(127);
    }
  }
  bool ended(Twin &, int timeout_ms) override {
    if (!menuside::wait_until([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout_ms)) return false;
    pid_ = -1;
    return true;
  }
  std::string log(Twin &) override { return testsupport::read_file(log_); }
  ~Appcore() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!menuside::wait_until([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, 6000)) kill(pid_, SIGKILL);
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string log_;
};

enum class Kind { Forked, Appcore };
std::ostream &operator<<(std::ostream &os, Kind k) { return os << (k == Kind::Forked ? "forked menu side" : "appcore"); }

class MenuSideTwin : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Appcore) {
      if (access(testsupport::build_path("app/appcore/appcore").c_str(), X_OK) != 0) {
        GTEST_SKIP() << "appcore is not built in this tree yet; the scenario runs against the forked menu side";
      }
      backend_ = std::make_unique<Appcore>();
    } else {
      backend_ = std::make_unique<ForkedMenuSide>();
    }
    setenv("DEVICENUMBER", "1234", 1);
  }
  void TearDown() override { unsetenv("DEVICENUMBER"); }

  // menusim with the session, kpeer in the outside rows, then the menu side.
  testsupport::Program &run(Twin &t, const std::string &session) {
    auto &menu = t.menusim(session);
    for (const char *r : kOutsideRows) t.peer(r);
    backend_->start(t);
    return menu;
  }

  std::unique_ptr<Backend> backend_;
};

std::string dump(testsupport::Program &m) {
  std::string s;
  for (const auto &l : m.seen()) s += l + "\n";
  return s;
}

LX_MSG_TYPE *test_report(uint16_t body, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, body);
  m->tCtrl.bMsgTypeId = 3;
  m->tCtrl.bInstId = 0;
  m->abBody[0] = event;
  return m;
}

}  // namespace

TEST_P(MenuSideTwin, MenuSessionThroughTheMenuSide) {
  Twin t;
  t.write_file("data/three.txt", "line0\nline1\nline2\n");
  std::string capture(250, 0);
  for (size_t i = 0; i < capture.size(); ++i) capture[i] = static_cast<char>(i);
  t.write_file("home/vl_id__00/VL_00.pcap", capture);
  constexpr int kDuringStall = 10;
  std::string session =
      "connect timeout=30000\n"
      "expect MSG_MC_APPL_STARTED timeout=30000 class=4 inst=0 len=22 hex@15=D20400007A005300A800B3A76C009508F80081C6ADDD\n"
      "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0\n"
      "expect MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=1\n"
      "expect-ctl ioctl 1\n"
      "send MSG_MC_LINUX_OK_REQ class=4 inst=0 hex=00000000\n"
      "expect MSG_MC_LINUX_OK_CONF class=4 inst=0 len=4 hex=00000000\n"
      "sendhex 05 00 06\n"
      "sendhex 05 00 09 00 04 00 00 00 00 00\n"
      "sendhex 05 00 06 00 63 00 00 00 00 00\n"
      "send MSG_MC_LINUX_OK_REQ class=4 inst=1 hex=01020304\n"
      "expect MSG_MC_LINUX_OK_CONF class=4 inst=1 hex=01020304\n"
      "send MSG_MC_REQ class=0 inst=2 hex=01\n"
      "send MSG_MC_REQ class=1 inst=3 hex=01\n"
      "send MSG_MC_REQ class=2 inst=4 hex=01\n"
      "send MSG_MC_REQ class=3 inst=5 hex=01\n"
      "send MSG_MC_CMD class=0 inst=0 hex=063412\n"
      "send MSG_MC_TEXTFILE_REQ class=4 len=104 str@15=/data/three.txt le16@115=2 le16@117=2\n"
      "expect MSG_MC_TEXT_LINE u8@15=1 u8@16=0 le16@17=2 hex@19=6C696E65320A00 len=11\n"
      "expect MSG_MC_TEXT_LINE u8@15=1 u8@16=1 le16@17=3 hex@19=6C696E65320A00 len=11\n"
      "send MSG_MC_BINFILE_REQ class=4 len=105 str@15=/home/vl_id__00/VL_00.pcap le32@115=0 u8@119=200\n"
      "expect MSG_MC_BIN_BUFFER len=266 u8@15=1 le32@16=250 le32@20=0 u8@24=200 u8@25=200 hex@26=00010203\n"
      "send MSG_MC_BINFILE_REQ class=4 len=105 str@15=/home/vl_id__00/VL_00.pcap le32@115=1 u8@119=200\n"
      "expect MSG_MC_BIN_BUFFER len=266 u8@15=1 le32@16=0 le32@20=1 u8@25=50 hex@26=C8C9CACB\n"
      "wait-file " + t.path("stall") + " timeout=15000\n"
      "stall 2500\n";
  for (int i = 0; i < kDuringStall; ++i) session += "expect MSG_MC_TEST u8@15=" + std::to_string(i) + "\n";
  session += "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=2\n"
             "expect-ctl ioctl 0\n"
             "serve\n";
  auto &menu = run(t, session);

  // Routing: each owner row got its request, the instance in the class's address byte.
  const struct {
    const char *row;
    uint16_t type;
    size_t address_byte;
    uint8_t inst;
    std::vector<uint8_t> body;
  } routed[] = {{"pl_ctrl", MSG_CC_COMMON, 11, 2, {1}},
                {"ppp_ctrl", MSG_CC_COMMON, 9, 3, {1}},
                {"sv_ctrl", MSG_CC_COMMON, 6, 4, {1}},
                {"test_ctrl", MSG_CC_COMMON, 7, 5, {1}},
                {"pl_ctrl", MSG_CC_CMD, 11, 0, {6, 0x12, 0x34}}};
  for (const auto &r : routed) {
    SCOPED_TRACE(r.row);
    Received got;
    ASSERT_TRUE(t.peer(r.row).wait(any, &got, 8000)) << dump(menu);
    EXPECT_EQ(got.type(), r.type);
    EXPECT_EQ(got.at(5), r.inst);
    EXPECT_EQ(got.at(r.address_byte), r.inst);
    EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 15, got.bytes.end()), r.body);
  }
  // A device script starts a test.
  testsupport::Program script({testsupport::build_path("app/main_ctrl/msg2appl/msg2appl"), "START", "TEST", "25", "6"});
  EXPECT_EQ(script.wait_exit(5000), 0);
  Received start;
  ASSERT_TRUE(t.peer("test_ctrl").wait(any, &start));
  EXPECT_EQ(start.type(), MSG_CC_COMMON);
  EXPECT_EQ(start.at(7), 0);
  EXPECT_EQ(std::vector<uint8_t>(start.bytes.begin() + 15, start.bytes.begin() + 18), (std::vector<uint8_t>{1, 25, 6}));

  // While the menu takes nothing, menu-bound messages wait; none is lost.
  t.write_file("stall", "");
  ASSERT_TRUE(menu.wait_for("STALL", 10000)) << dump(menu);
  for (int i = 0; i < kDuringStall; ++i) t.inject(IPC_TRACE_CTRL, test_report(4, static_cast<uint8_t>(i)), IPC_TEST_CTRL);
  ASSERT_TRUE(menu.wait_for("OK expecting ctl ioctl 0", 10000)) << dump(menu);

  const std::string log = backend_->log(t);
  // Tried again every 250 ms at the most while the menu takes nothing, logged on tries 1, 2, 4, 8, ...:
  // how many fit into the stall depends on the machine's load.
  const auto runs = menuside::busy_runs(log);
  ASSERT_FALSE(runs.empty()) << log;
  EXPECT_GE(runs[0].size(), 3u) << log;
  EXPECT_TRUE(menuside::busy_runs_double(runs)) << log;
  int next = 0;
  for (const auto &l : menu.seen()) {
    if (l.rfind("RX MSG_MC_TEST", 0) == 0) {
      EXPECT_NE(l.find("{event=" + std::to_string(next++) + "}"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(next, kDuringStall);
  for (const char *dropped : {"frame of 3 bytes from the menu dropped", "frame of 10 bytes from the menu dropped",
                              "unexpected msg received for bMsgTypeId < 99 >"}) {
    EXPECT_NE(log.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_EQ(dump(menu).find("TIMEOUT"), std::string::npos) << dump(menu);
}

TEST_P(MenuSideTwin, AMessageTooLargeForTheMailboxIsRefusedAndTheApplicationGoesOn) {
  Twin t;
  auto &menu = run(t, "connect timeout=30000\nexpect MSG_MC_APPL_STARTED timeout=30000\n"
                      "wait-file " + t.path("refused") + " timeout=15000\n"
                      "send MSG_MC_LINUX_OK_REQ class=4 inst=1 hex=01020304\n"
                      "expect MSG_MC_LINUX_OK_CONF class=4 inst=1 hex=01020304\n"
                      "serve\n");
  ASSERT_TRUE(menu.wait_for("OK expecting MSG_MC_APPL_STARTED", 30000)) << dump(menu);
  t.inject(IPC_TRACE_CTRL, test_report(283, 1), IPC_TEST_CTRL);
  ASSERT_TRUE(menuside::wait_until(
      [&] { return backend_->log(t).find("message size > 288 (MAX_LINUX_2_KERDOS_MSG_LENGTH)!!!") != std::string::npos; },
      10000))
      << backend_->log(t);
  t.write_file("refused", "");
  EXPECT_TRUE(menu.wait_for("OK expecting MSG_MC_LINUX_OK_CONF", 10000)) << dump(menu);
  EXPECT_FALSE(backend_->ended(t, 0));
  for (const auto &l : menu.seen()) EXPECT_EQ(l.find("RX MSG_MC_TEST"), std::string::npos) << l;
}

TEST_P(MenuSideTwin, FirmwareUpdateStartsTheScriptAndEndsTheApplication) {
  Twin t;
  auto &menu = run(t,
                   "connect timeout=30000\n"
                   "expect MSG_MC_APPL_STARTED timeout=30000\n"
                   "device-config u8@21=59 u8@48=4 u8@49=0 u8@50=12\n"
                   "send MSG_MC_START_FIRMWARE_UPDATE class=4 inst=0\n"
                   "serve\n");
  ASSERT_TRUE(menu.wait_for("TX MSG_MC_START_FIRMWARE_UPDATE", 30000)) << dump(menu);
  // Bounds that only keep a hang from passing: a loaded machine may take its time.
  EXPECT_TRUE(backend_->ended(t, 20000));
  EXPECT_EQ(testsupport::read_file(t.path("home/start_update")), "K726\n");
  EXPECT_EQ(testsupport::read_file(t.path("home/start_update_version")), "4.0.12\n");
  EXPECT_TRUE(menuside::wait_until(
      [&] {
        return testsupport::read_file(t.path("var/log/update_script.log")) ==
               "update_script: model <K726> version <4.0.12>\n";
      },
      20000));
}

INSTANTIATE_TEST_SUITE_P(, MenuSideTwin, ::testing::Values(Kind::Forked, Kind::Appcore),
                         [](const ::testing::TestParamInfo<Kind> &i) {
                           return i.param == Kind::Forked ? std::string("ForkedMenuSide") : std::string("Appcore");
                         });

// The twin's own session runs through: the test plays the configuration chain's last process,
// answering the list that reaches the chain's head.
TEST(MenuSideTwinSession, TheTwinSessionRunsAgainstTheMenuSide) {
  Twin t;
  auto &menu = t.menusim(testsupport::read_file(testsupport::source_path("sim/menusim/sessions/twin.txt")));
  menuside::Peer &chain = t.peer("test_ctrl");
  t.start_menu_side();
  Received list;
  ASSERT_TRUE(chain.wait(any, &list, 10000)) << dump(menu);
  ASSERT_EQ(list.type(), MSG_CC_CONFIGURATION);
  LX_MSG_TYPE *ack = create_msg(MSG_MC_CONFIGURATION_SET, 7);
  ack->tCtrl.bMsgTypeId = 5;
  const uint8_t body[] = {0, 0, list.at(18), list.at(19), list.at(15), list.at(16), list.at(17)};
  memcpy(ack->abBody, body, sizeof body);
  t.inject(IPC_TRACE_CTRL, ack, IPC_HAL_CTRL);
  ASSERT_TRUE(menu.wait_for("SAY serving the menu", 10000)) << dump(menu);
  const std::string out = dump(menu);
  for (const char *bad : {"TIMEOUT", "MISSING", "ERROR", "MISMATCH"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
  EXPECT_EQ(list.at(15), 3);  // three items
}
