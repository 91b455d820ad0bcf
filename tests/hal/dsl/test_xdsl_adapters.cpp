// The xDSL chip adapters on their own, in a test process that holds hal_ctrl's configuration copy
// and the queue of trace_ctrl: the variants of the parameter blocks (band masks, flag halves, the
// echo offset, the bcm annex), the interface settings and action steps chosen by access and
// platform, and the relay requests with the port pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common_lib/spawn.h"
#include "hal/dsl/dsl_support.h"
#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/controllers/hw_shdsl.h"
#include "hal/controllers/hw_xdsl.h"
#include "support/netsys_record.h"

namespace dsltest {
namespace {

// Runs as hal_ctrl and owns trace_ctrl's queue, so relay requests the adapters send can be read
// back; messaging is set up before the queue and torn down after it.
class XdslAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    OwnProcessId = IPC_HAL_CTRL;
    init_messages();
    create_rcv_msg_queue(IPC_TRACE_CTRL);
  }
  void TearDown() override {
    remove_rcv_msg_queue(IPC_TRACE_CTRL);
    deinit_messages();
  }
  // The relay requests waiting in trace_ctrl's queue (the sends are done when the call returns).
  std::vector<Relay> take_relays() {
    std::vector<Relay> out;
    LX_MSG_TYPE *m = nullptr;
    while (rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, 0) == 0 && m != nullptr) {
      EXPECT_EQ(msg_type(m), MSG_MC_RELAY_REQ);
      EXPECT_EQ(m->tCtrl.bMsgTypeId, 4);
      EXPECT_EQ(m->tCtrl.bInstId, 0);
      out.push_back({m->abBody[0], m->abBody[1]});
      release_msg(&m);
    }
    return out;
  }
  // Keeps what follows the first space of each logged line; a line without a space is kept whole,
  // since npos + 1 wraps to 0.
  std::vector<std::string> portpins() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::read_file(root / "var/log/portpins.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  testsupport::TempRoot root;
};

// open fills the block from hal_ctrl's configuration copy; r is written over an access-type-1
// profile, and module and hw_basis_1 go into the same configuration.
struct BlockCase {
  const char *name;
  void (*open)(uint8_t *);
  std::vector<std::pair<unsigned, uint8_t>> r;
  uint8_t module;
  uint8_t hw_basis_1;
  const char *block;  // the bytes written from the block's start; the rest stays as it was
  const char *log;    // "" or the log line's tag and text
};

// The flag bytes follow R[23]'s low two bits: 3 sets both, 1 only the first, 2 only the second, 4
// neither; the bcm annex word is 0 for module 12, 1 for 13 and 2 otherwise.
const BlockCase BLOCKS[] = {
    {"flags of R[23] = 3", xdsl_ltq_adsl_open, {{23, 3}}, 0, 0, "00000000 00000000 00000000 01 01", ""},
    {"flags of R[23] = 2", xdsl_ltq_adsl_open, {{23, 2}}, 0, 0, "00000000 00000000 00000000 00 01", ""},
    {"flags of R[23] = 1", xdsl_ltq_adsl_open, {{23, 1}}, 0, 0, "00000000 00000000 00000000 01 00", ""},
    {"flags of R[23] = 0", xdsl_ltq_adsl_open, {}, 0, 0, "00000000 00000000 00000000 00 00", ""},
    {"flags of R[23] = 4", xdsl_ltq_adsl_open, {{23, 4}}, 0, 0, "00000000 00000000 00000000 00 00", ""},
    {"VDSL bands, none enabled",
     xdsl_ltq_vdsl_open,
     {{69, 1}, {71, 2}},
     0,
     0,
     "ffff 00000000 00000000 00000000 00 00 00000000 00000000 00 00",
     ""},
    {"VDSL bands (1, kind 1), (1, kind 2)",
     xdsl_ltq_vdsl_open,
     {{70, 1}, {69, 1}, {72, 1}, {71, 2}},
     0,
     0,
     "0085 00000000 00000000 00000000 00 00 00000000 00000000 00 00",
     ""},
    {"VDSL bands (1, kind 0), (1, kind 3)",
     xdsl_ltq_vdsl_open,
     {{70, 1}, {74, 1}, {73, 3}},
     0,
     0,
     "0102 00000000 00000000 00000000 00 00 00000000 00000000 00 00",
     ""},
    {"VDSL band kind 3 alone",
     xdsl_ltq_vdsl_open,
     {{72, 1}, {71, 3}},
     0,
     0,
     "ffff 00000000 00000000 00000000 00 00 00000000 00000000 00 00",
     ""},
    {"VDSL R[77] = 2",
     xdsl_ltq_vdsl_open,
     {{77, 2}},
     0,
     0,
     "ffff 00000000 00000000 00000001 00 00 00000000 00000000 00 00",
     ""},
    {"G.fast bands (1, kind 1), (1, kind 2)",
     xdsl_ltq_gfast_r_open,
     {{107, 1}, {106, 1}, {111, 1}, {110, 2}},
     0,
     0,
     "00000000 00000001 00000001 0281",
     ""},
    {"G.fast bands (1, kind 0), (2, kind 2)",
     xdsl_ltq_gfast_r_open,
     {{109, 1}, {111, 2}, {110, 2}},
     0,
     0,
     "00000000 00000001 00000001 0102",
     ""},
    {"echo with B1 = 4", xdsl_ltq_vdsl_open_echo, {}, 0, 4, "00000000 00000000 00000001", ""},
    {"echo with B1 = 3", xdsl_ltq_vdsl_open_echo, {}, 0, 3, "00000000 00000001 00000001", ""},
    {"bcm ADSL annex A", xdsl_bcm_adsl_open, {{7, 9}}, 12, 0, "00000009 00 00 00000000", ""},
    {"bcm ADSL annex B", xdsl_bcm_adsl_open, {{7, 9}}, 13, 0, "00000009 00 00 00000001", ""},
    {"bcm ADSL on the first bcm module", xdsl_bcm_adsl_open, {{7, 9}}, 5, 0, "00000009 00 00 00000002", ""},
    {"bcm ADSL without a bcm module", xdsl_bcm_adsl_open, {{7, 9}}, 0, 0, "00000009 00 00 00000002", "HW_ADSL_BCM"},
    {"bcm VDSL without a bcm module",
     xdsl_bcm_vdsl_open,
     {{80, 0x80}, {78, 3}},
     0,
     0,
     "01 01 00000000 00000002 80",
     "HW_VDSL_BCM"},
    {"sck G.fast", xdsl_sck_gfast_open, {{11, 5}}, 0, 0, "", ""},
};

TEST_F(XdslAdapters, ParameterBlockVariants) {
  for (const BlockCase &c : BLOCKS) {
    SCOPED_TRACE(c.name);
    Config conf{.module = c.module, .access = profile({{0, 1}}), .hw_basis_1 = c.hw_basis_1};
    for (const auto &[n, v] : c.r) conf.access[n] = v;
    // Must precede the open call, which reads the applied configuration rather than its argument.
    apply_configuration(conf, ptHalAllConf);
    uint8_t block[XDSL_PARAM_BLOCK_SIZE];
    memset(block, 0xEE, sizeof block);
    testing::internal::CaptureStderr();
    c.open(block);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> expected = unhex(c.block);
    EXPECT_EQ(testsupport::hex(std::vector<uint8_t>(block, block + expected.size())), testsupport::hex(expected));
    // Bytes past the expected length must keep 0xEE; the sck row expects nothing written at all.
    for (size_t i = expected.size(); i < sizeof block; ++i) EXPECT_EQ(block[i], 0xEE) << i;
    if (c.log[0] == '\0') {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      // Both bcm complaints also carry this common text besides their own tag.
      EXPECT_NE(log.find("unknown bcm-hardware"), std::string::npos) << log;
    }
  }
}

// The lists as the board golden tables write them: L<list>=<IpcId>/<event>,...
std::string lists(HW_CTRL_HW_ATTR_TYPE *a) {
  // Empty and null lists are skipped; for example the ltq access on platform 288 gives
  // "L0=62/8,56/8,52/0 L3=56/10,62/10,52/2 L4=56/10,56/8".
  std::string s;
  for (uint32_t l = 0; l < HW_ACTION_NOF_LISTS; ++l) {
    HW_ACTION_KIND_TYPE &k = a->a1tActionKind[l];
    if (k.ptStepList == nullptr || adt_ddllist_length(&k.ptStepList) == 0) continue;
    s += (s.empty() ? "L" : " L") + std::to_string(l) + "=";
    bool first = true;
    for (int32_t r = adt_ddllist_first(&k.ptStepList); r == 0; r = adt_ddllist_next(&k.ptStepList)) {
      const auto *st = static_cast<const HW_ACTION_STEP_TYPE *>(adt_ddllist_value(&k.ptStepList));
      s += (first ? "" : ",") + std::to_string(st->eIpcId) + "/" + std::to_string(st->eEvent);
      first = false;
    }
  }
  return s;
}

TEST_F(XdslAdapters, InterfaceSettingsByAccessAndPlatform) {
  struct Case {
    uint32_t access, platform;
    uint32_t stats;
    uint8_t power, port;
    uint16_t vlan;
    const char *ifname;
    const char *lists;
  } cases[] = {
      {0, 16, 0, 0, 0, 0, "if_no_name", ""},
      {1, 16, 0, 0, 0, 0, "ptm0", ""},
      {8, 32, 0, 0, 0, 0, "ptm0", ""},
      {19, 32, 0, 0, 0, 0, "ptm0", ""},
      {12, 16, 0, 0, 0, 0, "ptm0", ""},
      {0, 288, 1, 1, 3, 5, "e2", "L0=62/8,56/8,52/0 L3=56/10,62/10,52/2 L4=56/10,56/8"},
      {12, 272, 1, 1, 3, 5, "e2", "L0=62/8,56/8,52/0 L3=56/10,62/10,52/2 L4=56/10,56/8"},
      {12, 512, 1, 0, 6, 5, "eth0_5", "L0=56/8 L3=56/10 L4=56/10,56/8"},
      // Unknown to the adapters: the lists are emptied, the attributes stay.
      {1, 32, 2, 1, 9, 99, "old", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.access) + "/" + std::to_string(c.platform));
    // Every field starts off its expected values, and a close step 52/6 is added; no expected list
    // contains 52/6, so each row shows the old steps removed.
    HW_CTRL_TYPE r{};
    r.eStatsSource = 2;
    r.boNeedsPower = 1;
    r.tHwAttr.bSwitchPort = 9;
    r.tHwAttr.wVlanId = 99;
    snprintf(r.tHwAttr.caIfName, sizeof r.tHwAttr.caIfName, "old");
    _hw_common_action_add(HW_ACTION_CLOSE, 52, 6, &r.tHwAttr);
    testing::internal::CaptureStderr();
    xdsl_set_iface_settings(&r, &r.tHwAttr, c.access, c.platform);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.eStatsSource, c.stats);
    EXPECT_EQ(r.boNeedsPower, c.power);
    EXPECT_EQ(r.tHwAttr.bSwitchPort, c.port);
    EXPECT_EQ(r.tHwAttr.wVlanId, c.vlan);
    EXPECT_STREQ(r.tHwAttr.caIfName, c.ifname);
    EXPECT_EQ(lists(&r.tHwAttr), c.lists);
    // The base name is the interface name joined with the VLAN (eth0_5 and 5 give eth0_5.5); the
    // VLAN commands are only recorded.
    if (c.platform == 512) {
      // The sck line's base interface: its VLAN device on eth0_5 (only recorded here).
      testsupport::NetsysRecord rec;
      char name[HW_CTRL_IF_NAME_SIZE] = {};
      hw_common_hwctrl_get_base_interface_name(&r, &r.tHwAttr, name);
      EXPECT_STREQ(name, "eth0_5.5");
      EXPECT_EQ(rec.take_lines(), (std::vector<std::string>{"vconfig add eth0_5 5", "vconfig set_egress_map eth0_5.5 0 0"}));
    }
    // Only VDSL on platform 32 logs this; access 8 and 19 on 32 are accepted silently.
    EXPECT_EQ(log.find("unsupported Platform < 32 > for AP_ACCESS_VDSL") != std::string::npos,
              c.access == 1 && c.platform == 32)
        << log;
    // Each row builds a fresh record, so its step lists are freed before the next one.
    for (HW_ACTION_KIND_TYPE &k : r.tHwAttr.a1tActionKind) {
      if (k.ptStepList != nullptr) adt_ddllist_free(&k.ptStepList);
    }
  }
}

TEST_F(XdslAdapters, RelaysByAccessAndPlatform) {
  // portpins from the root's stand-ins.
  ASSERT_TRUE(testsupport::lay_out_root(root.path()));
  set_fixed_search_path();
  // Bonding is read from the selected profile: G.fast (access 12) with byte 11 set.
  struct Case {
    uint32_t access, platform;
    bool bonding;
    std::vector<uint8_t> relays;  // switched in this order, on and off alike
    std::vector<std::string> pins;
  } cases[] = {
      {0, 16, false, {0}, {}},        {0, 272, false, {1}, {}},   {1, 16, false, {0}, {}},
      {8, 16, false, {}, {}},         {8, 32, false, {}, {}},     {19, 32, false, {0}, {}},
      {12, 16, false, {4}, {}},       {1, 288, false, {1}, {}},   {12, 272, false, {3, 1}, {}},
      {12, 288, true, {3, 2, 1}, {}}, {1, 272, true, {2, 1}, {}}, {12, 512, false, {4}, {"-A", "-a"}},
      {3, 16, false, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.access) + "/" + std::to_string(c.platform));
    // Access byte 0 is 12 in every row; only byte 11 varies, and it adds relay 2 to the 12/272
    // pair (3, 1 becomes 3, 2, 1 on 288).
    apply_configuration({.access = profile({{0, 12}, {11, static_cast<uint8_t>(c.bonding ? 1 : 0)}})}, ptHalAllConf);
    // Removing the log makes the pins below this row's alone.
    unlink((root / "var/log/portpins.log").c_str());
    std::vector<Relay> expected;
    for (uint8_t r : c.relays) expected.push_back({r, 1});
    xdsl_relay_enable(c.access, c.platform);
    EXPECT_EQ(take_relays(), expected);
    // Disabling switches the same relays in the same order, now off.
    for (Relay &r : expected) r.on = 0;
    xdsl_relay_disable(c.access, c.platform);
    EXPECT_EQ(take_relays(), expected);
    EXPECT_EQ(portpins(), c.pins);
  }
}

// The operation tables of both line controllers: start, the program's end, stop.
TEST_F(XdslAdapters, OperationTablesStartTermAndStop) {
  struct Case {
    const char *name;
    HW_CTRL_FUNC_INIT_FN init;
    uint8_t queue;
    uint8_t line;
    const char *first_state;
  } cases[] = {
      {"xDSL", xdsl_hw_func_init, IPC_XDSL_CTRL, 0, "XDSL_STATE_IDLE_41"},
      {"SHDSL", shdsl_soc4e_hw_func_init, IPC_SHDSL_CTRL, 1, "SHDSL_STATE_IDLE_45"},
  };
  // Byte 2 of this profile (5) is what the SHDSL record shows as its sublayer after start.
  apply_configuration({.access = profile({{0, 2}, {2, 5}})}, ptHalAllConf);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HW_CTRL_TYPE r{};
    r.eIpcId = c.queue;
    r.bInstId = c.line;
    c.init(&r.tFuncs);
    EXPECT_EQ(r.tFuncs.fpIfStat, nullptr);
    EXPECT_EQ(r.tFuncs.fpStarted, nullptr);
    ASSERT_NE(r.tFuncs.fpStart, nullptr);
    ASSERT_NE(r.tFuncs.fpTerm, nullptr);
    ASSERT_NE(r.tFuncs.fpStop, nullptr);
    // Start is expected to put the open list back to idle, so it is preset to done.
    r.tHwAttr.a1tActionKind[HW_ACTION_OPEN].eState = HW_ACTION_STATE_DONE;
    r.tFuncs.fpStart(&r, &r.tHwAttr, &r.pvHwSpecificMem);
    ASSERT_NE(r.pvHwSpecificMem, nullptr);
    // The record's first field is its machine.
    EXPECT_STREQ(adt_sm_get_state_as_string(static_cast<ADT_SM_TYPE **>(r.pvHwSpecificMem)), c.first_state);
    EXPECT_EQ(r.tHwAttr.a1tActionKind[HW_ACTION_OPEN].eState, HW_ACTION_STATE_IDLE);
    if (c.queue == IPC_SHDSL_CTRL) {
      EXPECT_EQ(static_cast<SHDSL_HW_MEM_TYPE *>(r.pvHwSpecificMem)->eSublayer, 5u);
    }

    // The program is asked to end with request event 2, addressed to the owner's number.
    create_rcv_msg_queue(c.queue);
    r.tFuncs.fpTerm(&r);
    LX_MSG_TYPE *m = nullptr;
    ASSERT_EQ(rcv_msg_extended(c.queue, &m, nullptr, 0), 0);
    EXPECT_EQ(msg_type(m), MSG_CE_PL_XDSL_REQ);
    EXPECT_EQ(msg_body_length(m), XDSL_REQ_BODY);
    EXPECT_EQ(m->tCtrl.bMsgTypeId, c.line);
    EXPECT_EQ(m->tCtrl.bInstId, 13);
    EXPECT_EQ(m->abBody[0], 2);
    release_msg(&m);
    remove_rcv_msg_queue(c.queue);

    // Stop releases the record and clears the pointer.
    r.tFuncs.fpStop(&r, &r.tHwAttr, &r.pvHwSpecificMem);
    EXPECT_EQ(r.pvHwSpecificMem, nullptr);
    // Stopped, the controller has no machine: a request is logged and left to hal_ctrl.
    LX_MSG_TYPE *req = create_msg(MSG_CE_PL_XDSL_REQ, XDSL_REQ_BODY);
    testing::internal::CaptureStderr();
    r.tFuncs.fpMsgEval(&r, &r.tHwAttr, &r.pvHwSpecificMem, &req);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no state machine: wMsgType<181> dropped"),
              std::string::npos);
    EXPECT_NE(req, nullptr);
    release_msg(&req);
  }
}

}  // namespace
}  // namespace dsltest
