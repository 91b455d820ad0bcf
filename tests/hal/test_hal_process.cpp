// hal_ctrl as it runs: forked by the real appcore in a sandbox root, kpeer owning the rows of
// trace_ctrl (the way to the menu), pl_ctrl (the last holder before hal_ctrl in the configuration
// chain, and the line requests) and drv_comm.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/process/hal_conf.h"
#include "kerdosem/source/messages.h"
#include "kerdosem_runtime/appcore_run.h"
#include "main_ctrl/menu_side_harness.h"
#include "support/sandbox.h"

using menuside::Peer;
using menuside::Received;
using runtimetest::AppcoreRun;
using testsupport::Program;
using testsupport::TempRoot;

namespace {

constexpr uint8_t CONFIG_CLASS = 5;

class HalInAppcore : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("APPCORE_OUTSIDE_ROWS", "trace_ctrl,pl_ctrl,drv_comm", 1);
    mkdir((root.path() + "/tmp").c_str(), 01777);
    trace = std::make_unique<Peer>("trace_ctrl", root / "trace.raw");
    pl = std::make_unique<Peer>("pl_ctrl", root / "pl.raw");
    drv = std::make_unique<Peer>("drv_comm", root / "drv.raw");
    app = std::make_unique<AppcoreRun>(root.path());
    ASSERT_TRUE(app->wait_started()) << app->err();
  }
  void TearDown() override {
    app.reset();
    unsetenv("APPCORE_OUTSIDE_ROWS");
  }

  // A message into hal_ctrl's queue from a neighbour row.
  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
    std::vector<std::string> argv = {runtimetest::kpeer_path(), "--as", from, "--no-queue", "send", "hal_ctrl", type};
    argv.insert(argv.end(), words.begin(), words.end());
    Program p(argv);
    ASSERT_EQ(p.wait_exit(5000), 0) << type;
  }

  // The device record: body byte 0 (echoed in the acknowledgement), the PCB version at record byte
  // 20 and the eight PCB-level words at record bytes 84-115.
  void device_config(uint8_t module_type = 0) {
    send("pl_ctrl", "MSG_CC_DEVICE_CONFIG",
         {"class=5", "len=185", "u8@15=0x33", "u8@35=0x12", "u8@58=" + std::to_string(module_type),
          "hex@99=12345678" "00A1B2C3" "01020304" "FFFFFFFF" "00000000" "0A0B0C0D" "11223344" "DEADBEEF"});
  }

  void full_configuration(uint8_t token) {
    send("pl_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=" + std::to_string(token)});
  }

  // hal_ctrl passes MSG_MC_IND on to trace_ctrl in its ready state only.
  bool ready(uint8_t marker, int timeout_ms = 3000) {
    send("pl_ctrl", "MSG_MC_IND", {"class=2", "inst=" + std::to_string(marker), "len=126", "ev=2"});
    return trace->wait([&](const Received &r) { return r.type() == MSG_MC_IND && r.at(5) == marker; }, nullptr,
                       timeout_ms);
  }

  std::string static_config() const { return testsupport::read_file(root / "tmp/zelvo_static_config"); }

  TempRoot root;
  std::unique_ptr<Peer> trace, pl, drv;
  std::unique_ptr<AppcoreRun> app;
};

const char *const STATIC_CONFIG =
    "PCB_HW_VERSION=0x12\n"
    "PCB_LVL0_HW_VERSION=0x567834\n"
    "PCB_LVL1_HW_VERSION=0xb2c3a1\n"
    "PCB_LVL2_HW_VERSION=0x030402\n"
    "PCB_LVL3_HW_VERSION=0xffffff\n"
    "PCB_LVL4_HW_VERSION=0x000000\n"
    "PCB_LVL5_HW_VERSION=0x0c0d0b\n"
    "PCB_LVL6_HW_VERSION=0x334422\n"
    "PCB_LVL7_HW_VERSION=0xbeefad\n";

TEST_F(HalInAppcore, ConfigurationStartsTheHardwareOnceAndHalBecomesReady) {
  // Someone planted a link at the file's name: it is replaced, its target left alone.
  const std::string victim = root / "victim";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(symlink(victim.c_str(), (root / "tmp/zelvo_static_config").c_str()), 0);

  device_config();
  Received ack;
  ASSERT_TRUE(trace->wait([](const Received &r) { return r.type() == MSG_MC_DEVICE_CONFIG_SET; }, &ack)) << app->err();
  EXPECT_EQ(ack.at(4), CONFIG_CLASS);
  EXPECT_EQ(ack.body_length(), 2u);
  EXPECT_EQ(ack.at(15), 0x33);

  // Before the full configuration the hardware is not there: a line request is logged and dropped.
  send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=2", "len=104", "ev=0"});
  EXPECT_TRUE(app->wait_err("unknown instance type id <0>", 3000)) << app->err();
  EXPECT_FALSE(ready(1, 500));
  EXPECT_TRUE(app->wait_err("unknown instance type id <2>", 3000));

  full_configuration(0x5A);
  EXPECT_TRUE(ready(2)) << app->err();
  EXPECT_EQ(static_config(), STATIC_CONFIG);
  EXPECT_EQ(testsupport::read_file(victim), "keep\n");
  struct stat first {};
  ASSERT_EQ(lstat((root / "tmp/zelvo_static_config").c_str(), &first), 0);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  EXPECT_EQ(first.st_mode & 0777, 0644u);

  // A second full configuration is only applied: the file is not written again.
  full_configuration(0x5B);
  EXPECT_TRUE(ready(3));
  struct stat second {};
  ASSERT_EQ(lstat((root / "tmp/zelvo_static_config").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);

  // Ready: a line request now reaches the line's instance, which is not activated.
  send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=2", "len=104", "ev=0"});
  EXPECT_TRUE(app->wait_err("rcvd wMsgType<185> addressing unknown eInstTypeId<0> bInstId<2>", 3000)) << app->err();

  // Everything for the menu went through trace_ctrl, never to drv_comm directly; pl_ctrl got no line
  // request back.
  for (const Received &r : drv->all()) {
    EXPECT_NE(r.type(), MSG_MC_DEVICE_CONFIG_SET);
    EXPECT_NE(r.type(), MSG_MC_IND);
  }
  for (const Received &r : pl->all()) EXPECT_NE(r.type(), MSG_CE_PL_ETH_REQ);
}


TEST_F(HalInAppcore, FullConfigurationIsAnsweredWithTheTokenOnce) {
  device_config();
  full_configuration(0x5A);
  Received answer;
  ASSERT_TRUE(trace->wait([](const Received &r) { return r.type() == MSG_MC_FULL_CONFIGURATION_SET; }, &answer))
      << app->err();
  EXPECT_EQ(answer.at(15), 0x5A);
  EXPECT_EQ(answer.at(16), 0);
  EXPECT_TRUE(ready(1));
  EXPECT_FALSE(trace->wait([](const Received &r) { return r.type() == MSG_MC_FULL_CONFIGURATION_SET; }, nullptr, 300))
      << "answered once";
}

// The messages handled in every state, and messages that name no controller or are too short.
TEST_F(HalInAppcore, PreDispatchInEveryState) {
  send("fpga_k710", "MSG_CE_OPCB_UPDATE_IND", {"class=0", "len=4", "ev=1"});
  Received r;
  ASSERT_TRUE(pl->wait([](const Received &m) { return m.type() == MSG_CE_OPCB_UPDATE_IND; }, &r)) << app->err();
  EXPECT_EQ(r.at(13), IPC_FPGA_K710);  // passed on unchanged
  send("fpga_k710", "MSG_CE_OPCB_UPDATE_IND", {"class=3", "len=4", "ev=1"});
  EXPECT_TRUE(app->wait_err("unknown target < 3 >", 3000));

  send("main_ctrl", "MSG_MC_FW_UPDATE_IND", {"class=9", "len=4", "ev=7"});
  ASSERT_TRUE(trace->wait([](const Received &m) { return m.type() == MSG_MC_FW_UPDATE_IND; }, &r));
  EXPECT_EQ(r.at(4), 4);
  EXPECT_EQ(r.at(15), 7);

  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=41"});
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=200"});
  send("eth_sw_ctrl", "MSG_CE_HW_COMMON", {"class=0", "len=2", "ev=9"});
  // Before the full configuration no controller exists yet.
  EXPECT_TRUE(app->wait_err("no hwctrl having eSender<41>", 3000)) << app->err();
  EXPECT_TRUE(app->wait_err("no hwctrl having eSender<200>", 3000));
  EXPECT_TRUE(app->wait_err("rcvd wMsgType<198> with a body of 2 bytes, 9 needed: dropped", 3000)) << app->err();

  device_config();
  full_configuration(1);
  ASSERT_TRUE(ready(1)) << app->err();
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=41"});
  EXPECT_TRUE(app->wait_err("no one cares about this message from eSender<41>", 3000)) << app->err();
  // Words beyond the route table name no controller, whatever their low byte.
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=0x129"});
  EXPECT_TRUE(app->wait_err("no hwctrl having eSender<297>", 3000)) << app->err();
  send("eth_sw_ctrl", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=9", "be32@16=56", "be32@20=0x129"});
  EXPECT_TRUE(app->wait_err("no hwctrl having eReceiver<297>", 3000)) << app->err();
  EXPECT_GT(app->pid_of("appcore-hal_ctrl"), 0);
}

// SIGTERM ends hal_ctrl with status 0, and with it the application.
TEST_F(HalInAppcore, SigtermEndsHalAndTheApplication) {
  const pid_t hal = app->pid_of("appcore-hal_ctrl");
  ASSERT_GT(hal, 0);
  kill(hal, SIGTERM);
  ASSERT_NE(app->wait_exit(10000), -1) << app->err();
  EXPECT_NE(app->err().find("The child <hal_ctrl> [pid: " + std::to_string(hal) + "] was exited with the status 0"),
            std::string::npos)
      << app->err();
}

// A crash leaves its report and ends hal_ctrl by the signal.
TEST_F(HalInAppcore, SegmentationFaultIsReported) {
  const pid_t hal = app->pid_of("appcore-hal_ctrl");
  ASSERT_GT(hal, 0);
  kill(hal, SIGSEGV);
  ASSERT_NE(app->wait_exit(10000), -1) << app->err();
  const std::string err = app->err();
  EXPECT_NE(err.find("HAL_CTRL:   Error in pid<" + std::to_string(hal) + ">: signal<11> => segmentation fault"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The child <hal_ctrl> [pid: " + std::to_string(hal) + "] was exited with the status"),
            std::string::npos);
}

}  // namespace
