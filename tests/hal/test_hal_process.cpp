// hal_ctrl as it runs in the real appcore: its configuration, the hardware's start, its dispatch
// before and after, and its end.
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
#include "support/topology.h"

using Received = testsupport::Msg;

namespace {

constexpr uint8_t CONFIG_CLASS = 5;

class HalInAppcore : public ::testing::Test {
 protected:
  // A message into hal_ctrl's queue from a neighbour row.
  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
    app.send(from, "hal_ctrl", type, words);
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
  testing::AssertionResult ready(uint8_t marker, int timeout_ms = testsupport::kWaitMs) {
    send("pl_ctrl", "MSG_MC_IND", {"class=2", "inst=" + std::to_string(marker), "len=126", "ev=2"});
    return trace().expect([&](const Received &r) { return r.type() == MSG_MC_IND && r.at(5) == marker; }, nullptr,
                          timeout_ms);
  }

  // hal_ctrl sets up its signal handling after its start report: a message it has answered shows it
  // is past that.
  testing::AssertionResult receiving() {
    send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=0x129"});
    if (app.wait_log("no hwctrl having eSender<297>")) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "hal_ctrl handled no message";
  }

  std::string static_config() const { return testsupport::read_file(app.path("tmp/zelvo_static_config")); }
  testsupport::Peer &trace() { return app.peer("trace_ctrl"); }

  // hal_ctrl in the whole application; kpeer in the rows of trace_ctrl (the way to the menu),
  // pl_ctrl (the last holder before hal_ctrl in the configuration chain, and the line requests) and
  // drv_comm.
  testsupport::Topology app{{.rows = testsupport::kAllRows, .kpeers = {"trace_ctrl", "pl_ctrl", "drv_comm"}}};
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
  const std::string victim = app.path("victim");
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(symlink(victim.c_str(), app.path("tmp/zelvo_static_config").c_str()), 0);

  device_config();
  Received ack;
  ASSERT_TRUE(trace().expect("MSG_MC_DEVICE_CONFIG_SET", &ack));
  EXPECT_EQ(ack.at(4), CONFIG_CLASS);
  EXPECT_EQ(ack.body_length(), 2u);
  EXPECT_EQ(ack.at(15), 0x33);

  // Before the full configuration the hardware is not there: a line request is logged and dropped.
  send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=2", "len=104", "ev=0"});
  EXPECT_TRUE(app.wait_log("unknown instance type id <0>"));
  EXPECT_FALSE(ready(1, 500));
  EXPECT_TRUE(app.wait_log("unknown instance type id <2>"));

  full_configuration(0x5A);
  EXPECT_TRUE(ready(2));
  EXPECT_EQ(static_config(), STATIC_CONFIG);
  EXPECT_EQ(testsupport::read_file(victim), "keep\n");
  struct stat first {};
  ASSERT_EQ(lstat(app.path("tmp/zelvo_static_config").c_str(), &first), 0);
  EXPECT_TRUE(S_ISREG(first.st_mode));
  EXPECT_EQ(first.st_mode & 0777, 0644u);

  // A second full configuration is only applied: the file is not written again.
  full_configuration(0x5B);
  EXPECT_TRUE(ready(3));
  struct stat second {};
  ASSERT_EQ(lstat(app.path("tmp/zelvo_static_config").c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);

  // Ready: a line request now reaches the line's instance, which is not activated.
  send("pl_ctrl", "MSG_CE_PL_ETH_REQ", {"class=0", "pl=2", "len=104", "ev=0"});
  EXPECT_TRUE(app.wait_log("rcvd wMsgType<185> addressing unknown eInstTypeId<0> bInstId<2>"));

  // Everything for the menu went through trace_ctrl, never to drv_comm directly; pl_ctrl got no line
  // request back.
  for (const Received &r : app.peer("drv_comm").received()) {
    EXPECT_NE(r.type(), MSG_MC_DEVICE_CONFIG_SET);
    EXPECT_NE(r.type(), MSG_MC_IND);
  }
  for (const Received &r : app.peer("pl_ctrl").received()) EXPECT_NE(r.type(), MSG_CE_PL_ETH_REQ);
}


TEST_F(HalInAppcore, FullConfigurationIsAnsweredWithTheTokenOnce) {
  device_config();
  full_configuration(0x5A);
  Received answer;
  ASSERT_TRUE(trace().expect("MSG_MC_FULL_CONFIGURATION_SET", &answer));
  EXPECT_EQ(answer.at(15), 0x5A);
  EXPECT_EQ(answer.at(16), 0);
  EXPECT_TRUE(ready(1));
  EXPECT_TRUE(trace().quiet("MSG_MC_FULL_CONFIGURATION_SET")) << "answered once";
}

// The messages handled in every state, and messages that name no controller or are too short.
TEST_F(HalInAppcore, PreDispatchInEveryState) {
  send("fpga_k710", "MSG_CE_OPCB_UPDATE_IND", {"class=0", "len=4", "ev=1"});
  Received r;
  ASSERT_TRUE(app.peer("pl_ctrl").expect("MSG_CE_OPCB_UPDATE_IND", &r));
  EXPECT_EQ(r.at(13), IPC_FPGA_K710);  // passed on unchanged
  send("fpga_k710", "MSG_CE_OPCB_UPDATE_IND", {"class=3", "len=4", "ev=1"});
  EXPECT_TRUE(app.wait_log("unknown target < 3 >"));

  send("main_ctrl", "MSG_MC_FW_UPDATE_IND", {"class=9", "len=4", "ev=7"});
  ASSERT_TRUE(trace().expect("MSG_MC_FW_UPDATE_IND", &r));
  EXPECT_EQ(r.at(4), 4);
  EXPECT_EQ(r.at(15), 7);

  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=41"});
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=200"});
  send("eth_sw_ctrl", "MSG_CE_HW_COMMON", {"class=0", "len=2", "ev=9"});
  // Before the full configuration no controller exists yet.
  EXPECT_TRUE(app.wait_log("no hwctrl having eSender<41>"));
  EXPECT_TRUE(app.wait_log("no hwctrl having eSender<200>"));
  EXPECT_TRUE(app.wait_log("rcvd wMsgType<198> with a body of 2 bytes, 9 needed: dropped"));

  device_config();
  full_configuration(1);
  ASSERT_TRUE(ready(1));
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=41"});
  EXPECT_TRUE(app.wait_log("no one cares about this message from eSender<41>"));
  // Words beyond the route table name no controller, whatever their low byte.
  send("eth_sw_ctrl", "MSG_CE_HAL_COMMON", {"class=0", "len=13", "ev=2", "be32@16=0x129"});
  EXPECT_TRUE(app.wait_log("no hwctrl having eSender<297>"));
  send("eth_sw_ctrl", "MSG_CE_HW_COMMON", {"class=0", "len=190", "ev=9", "be32@16=56", "be32@20=0x129"});
  EXPECT_TRUE(app.wait_log("no hwctrl having eReceiver<297>"));
  EXPECT_GT(app.pid_of("hal_ctrl"), 0);
}

// SIGTERM ends hal_ctrl with status 0, and with it the application.
TEST_F(HalInAppcore, SigtermEndsHalAndTheApplication) {
  const pid_t hal = app.pid_of("hal_ctrl");
  ASSERT_GT(hal, 0);
  ASSERT_TRUE(receiving());
  kill(hal, SIGTERM);
  ASSERT_NE(app.wait_exit(10000), -1);
  EXPECT_NE(app.log().find("processes_stop(): <hal_ctrl> [pid: " + std::to_string(hal) + "] asked for the stop"),
            std::string::npos)
      << app.log();
}

// A crash leaves its report and ends hal_ctrl by the signal.
TEST_F(HalInAppcore, SegmentationFaultIsReported) {
  const pid_t hal = app.pid_of("hal_ctrl");
  ASSERT_GT(hal, 0);
  ASSERT_TRUE(receiving());
  kill(hal, SIGSEGV);
  ASSERT_NE(app.wait_exit(10000), -1);
  const std::string err = app.log();
  EXPECT_NE(err.find("HAL_CTRL:   Error in pid<" + std::to_string(hal) + ">: signal<11> => segmentation fault"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The child <hal_ctrl> [pid: " + std::to_string(hal) + "] was exited with the status"),
            std::string::npos);
}

}  // namespace
