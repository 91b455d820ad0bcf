// What the controllers share, each over real queues of the test process: the line-request senders,
// the relay request, the indications to a requester, the controller message and its answer
// forwarding; the kept message buffer; VLAN tags and base-interface names with their VLAN devices.
#include <net/if.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/program_record.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "kerdosem/source/messages.h"
#include "support/module_here.h"
#include "support/sandbox.h"

using testsupport::TempRoot;

namespace {

constexpr uint8_t PROGRAM_ROW = 59;

// The test process owns the queues of a program row, pl_ctrl, hal_ctrl and trace_ctrl.
class HwCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnProcessId = PROGRAM_ROW;
    init_messages();
    for (uint8_t q : {PROGRAM_ROW, uint8_t(IPC_PL_CTRL), uint8_t(IPC_HAL_CTRL), uint8_t(IPC_TRACE_CTRL)})
      create_rcv_msg_queue(q);
  }
  void TearDown() override {
    for (uint8_t q : {PROGRAM_ROW, uint8_t(IPC_PL_CTRL), uint8_t(IPC_HAL_CTRL), uint8_t(IPC_TRACE_CTRL)})
      remove_rcv_msg_queue(q);
    deinit_messages();
  }
  LX_MSG_TYPE *take(uint8_t queue) {
    LX_MSG_TYPE *m = nullptr;
    rcv_msg_extended(queue, &m, nullptr, 1000);
    return m;
  }
  TempRoot root;
};

struct ReqSender {
  int32_t (*send)(uint8_t, uint8_t, uint8_t);
  uint16_t id;
  uint16_t body;
};

TEST_F(HwCommon, LineRequestSendersRelayAndIndications) {
  const ReqSender senders[] = {
      {hw_common_send_xdsl_req, 181, 295},   {hw_common_send_eth_req, 185, 104},
      {hw_common_send_gpon_req, 204, 116},   {hw_common_send_wlan_req, 229, 200},
      {hw_common_send_mobile_radio_req, 207, 75}, {hw_common_send_optical_power_meter_req, 238, 3},
      {hw_common_send_ravell_req, 240, 2},   {hw_common_send_ghn_req, 264, 68},
      {hw_common_send_bluetooth_req, 271, 7}, {hw_common_send_cu_req, 216, 2},
      {hw_common_send_tel_req, 245, 18},     {hw_common_send_spare_req, 251, 2},
      {hw_common_send_fms_req, 256, 2},
  };
  for (const ReqSender &s : senders) {
    EXPECT_EQ(s.send(PROGRAM_ROW, 4, 2), 4 + 11 + s.body);
    LX_MSG_TYPE *m = take(PROGRAM_ROW);
    ASSERT_NE(m, nullptr) << s.id;
    EXPECT_EQ(msg_type(m), s.id);
    EXPECT_EQ(msg_body_length(m), s.body);
    EXPECT_EQ(m->tCtrl.bMsgTypeId, 4);
    EXPECT_EQ(m->tCtrl.bInstId, 13);
    EXPECT_EQ(m->abBody[0], 2);
    for (uint16_t i = 1; i < s.body; ++i) EXPECT_EQ(m->abBody[i], 0) << s.id << " body " << i;
    release_msg(&m);
  }

  hw_common_hw_send_msg_mc_relay_req(1, XMD_RELAY_CTRL_GFAST);
  LX_MSG_TYPE *m = take(IPC_TRACE_CTRL);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(msg_type(m), MSG_MC_RELAY_REQ);
  EXPECT_EQ(msg_body_length(m), 2);
  EXPECT_EQ(m->tCtrl.bMsgTypeId, 4);
  EXPECT_EQ(m->tCtrl.bInstId, 0);
  EXPECT_EQ(m->abBody[0], 3);
  EXPECT_EQ(m->abBody[1], 1);
  release_msg(&m);

  // The instance number lands where the requester's kind keeps it.
  const struct {
    uint8_t type;
    unsigned at;
  } kinds[] = {{0, 11}, {1, 9}, {2, 6}, {3, 7}, {15, 12}};
  uint8_t body[CC_COMMON_BODY - 1] = {};
  body[0] = 0xAB;
  body[CC_COMMON_BODY - 2] = 0xCD;
  for (const auto &k : kinds) {
    hw_common_send_cc_ind(8, PROGRAM_ROW, k.type, 6, body);
    m = take(PROGRAM_ROW);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msg_type(m), MSG_CC_COMMON);
    EXPECT_EQ(msg_body_length(m), CC_COMMON_BODY);
    EXPECT_EQ(m->tCtrl.bMsgTypeId, k.type);
    EXPECT_EQ(m->tCtrl.bInstId, 6);
    EXPECT_EQ(msg_bytes(m)[k.at], 6) << int(k.type);
    EXPECT_EQ(m->abBody[0], 8);
    EXPECT_EQ(msg_bytes(m)[16], 0xAB);
    EXPECT_EQ(msg_bytes(m)[2000], 0xCD);
    release_msg(&m);
  }
  testing::internal::CaptureStderr();
  hw_common_send_cc_ind(8, PROGRAM_ROW, 9, 6, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown bMsgTypeId < 9 >"), std::string::npos);
  m = take(PROGRAM_ROW);
  ASSERT_NE(m, nullptr) << "sent all the same";
  release_msg(&m);

  testing::internal::CaptureStderr();
  EXPECT_EQ(hw_common_send_msg_cc_hal_transfer(nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unsupported feature"), std::string::npos);
}

TEST_F(HwCommon, ControllerMessageAndAnswerForwarding) {
  HW_CTRL_TYPE r{};
  snprintf(r.caName, sizeof r.caName, "tTest");
  r.eIpcId = 33;
  r.dwOptionPcb = 2;
  r.dwVirtualDev = 6;
  uint8_t data[CE_HW_COMMON_DATA_SIZE];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i + 1);
  const struct {
    uint8_t owner_type;
    unsigned at;  // where the owner's number goes; 0: nowhere
  } owners[] = {{0, 11}, {3, 7}, {15, 12}, {12, 0}, {7, 0}};
  for (const auto &o : owners) {
    r.bInstTypeId = o.owner_type;
    r.bInstId = 4;
    testing::internal::CaptureStderr();
    hw_common_send_msg_ce_hw_common(&r, 16, HW_ACTION_OPENED, 52, 0, data);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ignore unexpected bInstTypeId < 7 >") != std::string::npos, o.owner_type == 7) << err;
    LX_MSG_TYPE *m = take(IPC_HAL_CTRL);
    ASSERT_NE(m, nullptr);
    const uint8_t *b = msg_bytes(m);
    uint8_t address[7] = {38, 10, 110, 51, 51, 38, 255};
    if (o.at != 0) address[o.at - 6] = 4;
    EXPECT_EQ(0, memcmp(&b[6], address, 7)) << int(o.owner_type);
    EXPECT_EQ(msg_body_length(m), CE_HW_COMMON_BODY);
    EXPECT_EQ(b[15], 16);
    EXPECT_EQ(get_be32(&b[16]), 33u);
    EXPECT_EQ(get_be32(&b[20]), 52u);
    EXPECT_EQ(b[24], 2);
    EXPECT_EQ(b[25], 6);
    EXPECT_EQ(b[26], HW_ACTION_OPENED);
    EXPECT_EQ(0, memcmp(&b[27], data, sizeof data));
    if (o.owner_type == 0) {
      // A program's answer built from this request reaches the controller that asked.
      m->abBody[0] = 17;
      hw_common_forward_indication_to_action_required_process(&m);
      EXPECT_EQ(m, nullptr);
      LX_MSG_TYPE *a = take(IPC_HAL_CTRL);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(get_be32(&msg_bytes(a)[16]), 52u);
      EXPECT_EQ(get_be32(&msg_bytes(a)[20]), 33u);
      EXPECT_EQ(msg_bytes(a)[26], HW_ACTION_OPENED);
      release_msg(&a);
    }
    release_msg(&m);
  }
}

TEST_F(HwCommon, KeptMessageGrowsAndKeepsTheLargerLength) {
  LX_MSG_TYPE *kept = nullptr;
  LX_MSG_TYPE *big = create_msg(MSG_CE_PL_ETH_REQ, 100 - 11);
  memset(big->abBody, 0x11, 89);
  LX_MSG_TYPE *small = create_msg(MSG_CE_PL_ETH_IND, 20 - 11);
  memset(small->abBody, 0x22, 9);
  hw_common_restore_buffered_message(big, &kept);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->wLength.get(), 100);
  hw_common_restore_buffered_message(small, &kept);
  EXPECT_EQ(msg_type(kept), MSG_CE_PL_ETH_IND);
  EXPECT_EQ(kept->wLength.get(), 100);
  EXPECT_EQ(kept->abBody[8], 0x22);
  EXPECT_EQ(kept->abBody[9], 0x11) << "older bytes stay behind the new message";
  LX_MSG_TYPE *bigger = create_msg(MSG_CE_PL_XDSL_REQ, 295);
  hw_common_restore_buffered_message(bigger, &kept);
  EXPECT_EQ(kept->wLength.get(), 11 + 295);

  // A buffer that was never filled is not kept (a message of id 0 and length 0 would later be sent).
  LX_MSG_TYPE empty{};
  testing::internal::CaptureStderr();
  hw_common_restore_buffered_message(&empty, &kept);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not kept"), std::string::npos);
  EXPECT_EQ(msg_type(kept), MSG_CE_PL_XDSL_REQ);

  const testsupport::ChildResult c = testsupport::run_in_child([] {
    LX_MSG_TYPE *k = nullptr;
    hw_common_restore_buffered_message(nullptr, &k);
  });
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 1) << c.status;
  EXPECT_NE(c.err.find("no source given"), std::string::npos);
  for (LX_MSG_TYPE *p : {kept, big, small, bigger}) release_msg(&p);
}

// The board's records in the route table, the command seam recording the commands it gets.
class BaseInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    ptHalAllConf->tDeviceConfig.bModuleType = 0;
    update_xmd_available_flags(ptHalAllConf);
    ASSERT_EQ(hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs), 1);
    setenv("APPCORE_COMMAND_LOG", (root / "commands").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPCORE_COMMAND_LOG");
    unsetenv("APPCORE_COMMAND_NORUN");
    for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) hw_board_record(i)->boBridged = 0;
  }
  std::string name_of(const char *record) {
    HW_CTRL_TYPE *r = hw_board_record_by_name(record);
    char name[HW_CTRL_IF_NAME_SIZE] = "untouched";
    hw_common_hwctrl_get_base_interface_name(r, &r->tHwAttr, name);
    return name;
  }
  std::string commands() const { return testsupport::read_file(root / "commands"); }
  TempRoot root;
};


TEST_F(BaseInterface, NamesFromTheOwnOrTheBridgeVlan) {
  setenv("APPCORE_COMMAND_NORUN", "1", 1);
  // Bridge table: line 1 (SHDSL) on VLAN 4095, line 2 (eth0) on VLAN 100 with tag byte 7, extra 9.
  const uint8_t table[16] = {0, 0, 0, 1, 0x0F, 0xFF, 0, 0, 0, 0, 0, 2, 0, 100, 7, 9};
  hw_common_hwctrl_set_vlan(table);
  struct Case {
    const char *record;
    uint8_t bridged_line;  // 255: not bridged
    const char *name;
  } cases[] = {
      {"tWlan", 255, "wlan0"},     {"tFpga", 255, "if_no_name"}, {"tEth0", 255, "e1.6"},
      {"tShdsl", 1, "e3.4094"},    {"tEth0", 2, "e1.100"},        {"tXdsl", 255, "if_no_name"},
  };
  for (const Case &c : cases) {
    HW_CTRL_TYPE *r = hw_board_record_by_name(c.record);
    r->boBridged = c.bridged_line != 255;
    r->bInstId = c.bridged_line;
    EXPECT_EQ(name_of(c.record), c.name) << c.record;
    r->boBridged = 0;
  }
  EXPECT_EQ(commands(),
            "vconfig add e1 6; vconfig set_egress_map e1.6 0 0\n"
            "vconfig add e3 4094; vconfig set_egress_map e3.4094 0 0\n"
            "vconfig add e1 100; vconfig set_egress_map e1.100 0 0\n");

  // The bridge's VLAN + 1 for the DSL lines, and the tag as the switch gets it.
  const uint8_t table100[16] = {0, 0, 0, 1, 0, 100, 0, 0};
  hw_common_hwctrl_set_vlan(table100);
  HW_CTRL_TYPE *shdsl = hw_board_record_by_name("tShdsl");
  shdsl->boBridged = 1;
  shdsl->bInstId = 1;
  EXPECT_EQ(name_of("tShdsl"), "e3.101");
  hw_common_hwctrl_set_vlan(table);
  uint8_t tag[4] = {}, extra = 0;
  HW_CTRL_TYPE *eth0 = hw_board_record_by_name("tEth0");
  eth0->boBridged = 1;
  eth0->bInstId = 2;
  hw_common_hwctrl_get_vlan(eth0->eIpcId, tag, &extra);
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 4), (std::vector<uint8_t>{1, 0, 100, 7}));
  EXPECT_EQ(extra, 9);
  // A bridged line the table does not know: logged, the tag left alone, the own VLAN in the name.
  eth0->bInstId = 4;
  uint8_t untouched[4] = {5, 5, 5, 5};
  testing::internal::CaptureStderr();
  hw_common_hwctrl_get_vlan(eth0->eIpcId, untouched, &extra);
  EXPECT_EQ(name_of("tEth0"), "e1.6");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bridge-interface not found"), std::string::npos);
  EXPECT_EQ(std::vector<uint8_t>(untouched, untouched + 4), (std::vector<uint8_t>{5, 5, 5, 5}));
}

// For real in a private network namespace, with the vconfig stand-in: the VLAN device is made when
// a device of exactly its name is missing, whatever devices with longer names exist.
TEST_F(BaseInterface, VlanDeviceMadeUnlessExactlyThatDeviceExists) {
  const std::string why = testsupport::ModuleHere::enter_namespaces({"e2", "e2.70"});
  if (!why.empty()) GTEST_SKIP() << why;
  mkdir((root / "bin").c_str(), 0755);
  ASSERT_EQ(symlink(testsupport::source_path("sim/bin/vconfig").c_str(), (root / "bin/vconfig").c_str()), 0);
  const std::string old_path = getenv("PATH");
  set_fixed_search_path();
  EXPECT_EQ(name_of("tSfp2"), "e2.7");
  EXPECT_NE(if_nametoindex("e2.7"), 0u) << commands();
  EXPECT_EQ(commands(), "vconfig add e2 7; vconfig set_egress_map e2.7 0 0\n");
  EXPECT_EQ(name_of("tEth2"), "e2.7");
  EXPECT_EQ(commands(), "vconfig add e2 7; vconfig set_egress_map e2.7 0 0\n") << "made once";
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace

namespace {

bool gone(pid_t p) { return kill(p, 0) != 0 && errno == ESRCH; }

// A control process as the spawn helpers make it: it forks its worker (sleep) and waits for it.
PROGRAM_RECORD_TYPE supervised_sleeper() {
  int p[2];
  if (pipe(p) != 0) return {};
  const pid_t ctrl = fork();
  if (ctrl == 0) {
    const pid_t worker = fork();
    if (worker == 0) {
      execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
      _exit(127);
    }
    if (write(p[1], &worker, sizeof worker) != sizeof worker) _exit(1);
    waitpid(worker, nullptr, 0);
    _exit(0);
  }
  pid_t worker = 0;
  if (read(p[0], &worker, sizeof worker) != sizeof worker) worker = 0;
  close(p[0]);
  close(p[1]);
  return PROGRAM_RECORD_TYPE{ctrl, worker, 0};
}

// At the end hal_ctrl stops the control process and the worker of every controller that is not
// idle, and waits for the control process; a controller without processes, or idle, is passed over.
TEST(HwKillall, StopsTheProcessesOfBusyControllers) {
  ptHalAllConf->tDeviceConfig.bModuleType = 0;
  update_xmd_available_flags(ptHalAllConf);
  ASSERT_EQ(hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs), 1);
  HW_CTRL_TYPE *busy = hw_board_record_by_name("tEthSw");
  HW_CTRL_TYPE *idle = hw_board_record_by_name("tWlan");
  HW_CTRL_TYPE *starting = hw_board_record_by_name("tFpga");
  // A worker that loses its control process comes to the test, which collects it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const PROGRAM_RECORD_TYPE run = supervised_sleeper(), untouched = supervised_sleeper();
  ASSERT_GT(run.tProgram, 0);
  ASSERT_GT(untouched.tProgram, 0);
  busy->eHwCtrlState = HW_CTRL_STATE_CTRL_STARTED;
  busy->tRun = run;
  idle->tRun = untouched;
  starting->eHwCtrlState = HW_CTRL_STATE_CTRL_START;  // no process yet: nothing to stop
  hw_killall();
  EXPECT_TRUE(gone(run.tCtrl)) << "stopped and collected";
  bool worker_gone = false;
  for (int i = 0; i < 500 && !worker_gone; ++i) {
    waitpid(run.tProgram, nullptr, WNOHANG);  // when it came to the test
    worker_gone = gone(run.tProgram);
    if (!worker_gone) usleep(10000);
  }
  EXPECT_TRUE(worker_gone);
  EXPECT_FALSE(gone(untouched.tProgram));
  // The preset term operation leaves a controller without a worker alone (pid 0 would be the whole
  // process group) and ends the worker of one that has it.
  // (WLAN's own term operation asks its program by message instead: the preset one is called here.)
  hw_common_hwctrl_method_default_term(starting);
  hw_common_hwctrl_method_default_term(idle);
  int status = 0;
  EXPECT_EQ(waitpid(untouched.tCtrl, &status, 0), untouched.tCtrl) << "its worker ended by the signal";
  EXPECT_TRUE(gone(untouched.tProgram));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (HW_CTRL_TYPE *r : {busy, idle, starting}) {
    r->eHwCtrlState = HW_CTRL_STATE_IDLE;
    r->tRun = {};
  }
}

}  // namespace
