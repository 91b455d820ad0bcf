// The board table against golden tables written by hand, one per
// plug-in module: every record's start descriptor, queue, attributes, operation table and action
// lists, and the dependency lists of every line, test type and the statistics.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "support/sandbox.h"

namespace {

// Pairs a golden file under tests/hal/golden/ with the module type written into the device
// configuration before the board is built for it.
struct Variant {
  const char *golden;
  uint8_t module_type;
};

// The first test walks these entries in order and rebuilds the board for each module type. A
// mismatch is reported under the golden file's name.
const Variant VARIANTS[] = {
    {"board_none.txt", 0},          {"board_xmd725_sfp.txt", 26},          {"board_xmd722_sfp.txt", 2},
    {"board_xmd722_sfp_v2.txt", 11}, {"board_xmd722_sfp_lan.txt", 8},       {"board_xmd710_vdsl2bond_shdsl.txt", 1},
    {"board_xmd725_bcm_v2.txt", 12},
};

struct InitName {
  HW_CTRL_FUNC_INIT_FN fn;
  const char *name;
};
// Stringizes the function name, so a record's init function prints as the identifier written here.
#define INIT(f) {f, #f}
const InitName INITS[] = {
    INIT(xdsl_hw_func_init),     INIT(shdsl_soc4e_hw_func_init), INIT(eth_qt7319_hw_func_init),
    INIT(fpga_hw_func_init),     INIT(switch_hw_func_init),      INIT(eth_hw_func_init),
    INIT(eth_media_converter_hw_func_init), INIT(eth_intern_hw_func_init), INIT(wlan_hw_func_init),
    INIT(usb_eth_hw_func_init),  INIT(intern_hw_func_init),      INIT(gpon_hw_func_init),
    INIT(usb_mobile_radio_hw_func_init), INIT(opm_usb_hw_func_init), INIT(opm_sfp_hw_func_init),
    INIT(ravell_hw_func_init),   INIT(eth_cpu_loop_hw_func_init), INIT(sdriver_hw_func_init),
};

// Linear search over INITS. A null pointer prints "-", the first matching entry prints its name,
// and a function missing from the table prints "?" so the golden line still differs visibly.
std::string init_name(HW_CTRL_FUNC_INIT_FN fn) {
  if (fn == nullptr) return "-";
  for (const InitName &i : INITS) {
    if (i.fn == fn) return i.name;
  }
  return "?";
}

// Prefixes "proc:" when the spawn function is hal_drv_proc, then appends argument slots up to the
// first empty one, space-separated but with no space right after the prefix. For example, slots
// {"a","b",""} under hal_drv_proc give "proc:a b", the same slots otherwise give "a b", and no
// slots and no prefix give "-".
std::string start_descriptor(const HW_CTRL_TYPE &r) {
  std::string s;
  if (r.tSpawn.fpFunc == hal_drv_proc) s = "proc:";
  for (const auto &slot : r.tSpawn.a1cArgs) {
    if (slot[0] == '\0') break;
    if (!s.empty() && s != "proc:") s += ' ';
    s += slot;
  }
  return s.empty() ? "-" : s;
}

// Emits only non-empty step lists, each as "L<id>=ipc/event,...", separated by spaces. For
// example, list 2 holding steps (41,3) and (0,1) gives "L2=41/3,0/1". An empty result makes
// record_line omit the trailing field.
std::string action_lists(HW_CTRL_TYPE &r) {
  std::string s;
  for (uint32_t id = 0; id < HW_ACTION_NOF_LISTS; ++id) {
    HW_ACTION_KIND_TYPE *k = hw_common_get_action_kind(&r.tHwAttr, id);
    if (k->ptStepList == nullptr || adt_ddllist_length(&k->ptStepList) == 0) continue;
    s += (s.empty() ? "L" : " L") + std::to_string(id) + "=";
    bool first = true;
    // Iteration continues while first/next return 0, i.e. while the list cursor sits on an
    // element.
    for (int32_t e = adt_ddllist_first(&k->ptStepList); e == 0; e = adt_ddllist_next(&k->ptStepList)) {
      const auto *st = static_cast<const HW_ACTION_STEP_TYPE *>(adt_ddllist_value(&k->ptStepList));
      s += (first ? "" : ",") + std::to_string(st->eIpcId) + "/" + std::to_string(st->eEvent);
      first = false;
    }
  }
  return s;
}

std::string record_line(HW_CTRL_TYPE &r) {
  char attr[256];
  const HW_CTRL_HW_ATTR_TYPE &a = r.tHwAttr;
  // Boolean fields are printed with %u, so they appear as 0 or 1 in the golden tables.
  snprintf(attr, sizeof attr, "port=%u vlan=%u if=%s stats=%u idx=%u power=%u opcb=%u vdev=%u offset=%u hwacc=%u keep=%u",
           a.bSwitchPort, a.wVlanId, a.caIfName, r.eStatsSource, r.dwStatsIndex, r.boNeedsPower, r.dwOptionPcb,
           r.dwVirtualDev, r.boBridgeVlanOffset, a.eHwAccessProcId, r.tSpawn.boKeepStdout);
  std::string ipc = "ipc=" + std::to_string(r.eIpcId);
  // A nonzero queue id whose route entry is absent or belongs to another record is marked, so a
  // record that lost its route slot shows up in the comparison.
  if (r.eIpcId != 0 && hw_get_hw_ctrl(r.eIpcId) != &r) ipc += " unrouted";
  std::string line = std::string(r.caName) + " | " + start_descriptor(r) + " | " + ipc + " | " + attr + " | " +
                     init_name(r.fpFuncInit) + " |";
  const std::string lists = action_lists(r);
  if (!lists.empty()) line += " " + lists;
  return line;
}

// Lists the names of the first bNofHw dependencies, each preceded by a space. An empty dependency
// gives just "key:".
std::string dep_line(const std::string &key, const HW_CTRL_DEP_TYPE &dep) {
  std::string s = key + ":";
  for (unsigned i = 0; i < dep.bNofHw; ++i) s += std::string(" ") + dep.a1tHwList[i].ptHwCtrl->caName;
  return s;
}

std::string render_board() {
  std::string out;
  for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) out += record_line(*hw_board_record(i)) + "\n";
  for (uint8_t pl = 0; pl <= 19; ++pl) {
    // Each query gets a zeroed dependency so counts from the previous query do not carry over.
    HW_CTRL_DEP_TYPE dep{};
    ptHalHwDepMethods->fpGetDepPl(pl, &dep);
    out += dep_line("pl " + std::to_string(pl), dep) + "\n";
  }
  for (uint8_t t : {42, 43, 44, 45, 55, 81}) {
    HW_CTRL_DEP_TYPE dep{};
    ptHalHwDepMethods->fpGetDepTest(t, &dep);
    out += dep_line("test " + std::to_string(t), dep) + "\n";
  }
  HW_CTRL_DEP_TYPE dep{};
  ptHalHwDepMethods->fpGetDepStat(0, &dep);
  out += dep_line("stat 0", dep) + "\n";
  return out;
}

// Blank lines and lines starting with '#' are dropped, so golden files may carry comments. A
// missing file reads as empty, which the test rejects.
std::string golden(const char *name) {
  std::ifstream in(testsupport::source_path(std::string("tests/hal/golden/") + name));
  std::string out, line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') out += line + "\n";
  }
  return out;
}

// Writes the module type first and recomputes the availability flags from it. The dependency
// methods are then reinstalled before the configured init stage, which must report 1.
void build_board(uint8_t module_type) {
  ptHalAllConf->tDeviceConfig.bModuleType = module_type;
  update_xmd_available_flags(ptHalAllConf);
  hw_init_dep_methods(ptHalHwDepMethods);
  ASSERT_EQ(hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs), 1);
}

TEST(BoardTable, EveryModuleVariantMatchesItsGoldenTable) {
  for (const Variant &v : VARIANTS) {
    SCOPED_TRACE(v.golden);
    build_board(v.module_type);
    const std::string expected = golden(v.golden);
    ASSERT_FALSE(expected.empty());
    const std::string got = render_board();
    std::istringstream e(expected), g(got);
    std::string el, gl;
    // Compares line by line so a failure names the line number and the expected text. A missing
    // line stops the variant; differing lines are each reported.
    for (int nr = 1; std::getline(e, el); ++nr) {
      ASSERT_TRUE(static_cast<bool>(std::getline(g, gl))) << "line " << nr << " missing: " << el;
      EXPECT_EQ(gl, el) << "line " << nr;
    }
    // Any line left in the rendering beyond the golden table is an error.
    EXPECT_FALSE(static_cast<bool>(std::getline(g, gl))) << "extra line: " << gl;
    // Every record has the preset operation table with its own controller's operations over it (a
    // record whose controller fills nothing keeps the preset term), and an empty observer list.
    for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) {
      // Rebuilds the expected operation table the same way the board is expected to: preset term
      // first, then the record's own init function over it. A record without an init function
      // therefore expects only fpTerm set.
      HW_CTRL_TYPE *r = hw_board_record(i);
      HW_CTRL_FUNCS_TYPE own{};
      own.fpTerm = hw_common_hwctrl_method_default_term;
      if (r->fpFuncInit != nullptr) r->fpFuncInit(&own);
      EXPECT_EQ(r->tFuncs.fpMsgEval, own.fpMsgEval) << r->caName;
      EXPECT_EQ(r->tFuncs.fpIfStat, own.fpIfStat) << r->caName;
      EXPECT_EQ(r->tFuncs.fpStart, own.fpStart) << r->caName;
      EXPECT_EQ(r->tFuncs.fpStarted, own.fpStarted) << r->caName;
      EXPECT_EQ(r->tFuncs.fpTerm, own.fpTerm) << r->caName;
      EXPECT_EQ(r->tFuncs.fpStop, own.fpStop) << r->caName;
      EXPECT_EQ(adt_ddllist_liststate(&r->ptObserverList), ADT_DDLLIST_LISTSTATE_EMPTYLIST) << r->caName;
      EXPECT_EQ(r->eHwCtrlState, HW_CTRL_STATE_IDLE) << r->caName;
    }
  }
}

TEST(BoardTable, StagesWithoutWorkLeaveTheRecordsEmpty) {
  // Empties every route slot first, so the check below shows that stages 0, 1 and 3 add no route.
  for (HW_CTRL_TYPE *&e : hw_route_table()) e = nullptr;
  for (uint32_t stage : {0u, 1u, 3u}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_init(stage, ptHwFuncs), 0) << stage;
    const std::string err = testing::internal::GetCapturedStderr();
    // Only stage 3 is expected to log the unexpected-stage message; stages 0 and 1 must stay
    // silent.
    EXPECT_EQ(err.find("Unexpected value eHwInitStage<3>") != std::string::npos, stage == 3) << err;
  }
  for (uint32_t id = 0; id < NOF_IPC_IDS; ++id) EXPECT_EQ(hw_get_hw_ctrl(id), nullptr) << id;
}

// Queue words come from message bodies: beyond the table they name no controller.
TEST(BoardTable, RouteLookupRefusesWordsOutsideTheTable) {
  build_board(0);
  EXPECT_STREQ(hw_get_hw_ctrl(41)->caName, "tXdsl");
  EXPECT_EQ(hw_get_hw_ctrl_hw_attr(41), &hw_get_hw_ctrl(41)->tHwAttr);
  // 0x100 + 41 has the low byte of tXdsl's word, so it checks that the lookup uses the whole word
  // rather than its low byte.
  for (uint32_t id : {0u, 14u, 76u, 77u, 255u, 0x100u + 41, 0xFFFFFFFFu}) {
    EXPECT_EQ(hw_get_hw_ctrl(id), nullptr) << id;
    EXPECT_EQ(hw_get_hw_ctrl_hw_attr(id), nullptr) << id;
  }
}

TEST(BoardTable, RouteAndDependencyRefusals) {
  build_board(0);
  // twin reuses tXdsl's id 41 and must be refused with the route left to tXdsl. bare has no spawn
  // argument and must be refused, so id 42 stays empty.
  HW_CTRL_TYPE twin{};
  snprintf(twin.caName, sizeof twin.caName, "tTwin");
  twin.eIpcId = 41;
  snprintf(twin.tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "xdsl_ctrl");
  HW_CTRL_TYPE bare{};
  snprintf(bare.caName, sizeof bare.caName, "tBare");
  bare.eIpcId = 42;
  testing::internal::CaptureStderr();
  hw_common_hwctrl_route_add(&twin, hw_route_table());
  hw_common_hwctrl_route_add(&bare, hw_route_table());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(hw_get_hw_ctrl(41)->caName, "tXdsl");
  EXPECT_NE(err.find("an hwctrl<tXdsl> is already set for IpcId<41>, unable to add requested hwctrl<tTwin>"),
            std::string::npos) << err;
  EXPECT_NE(err.find("this error is likely to happen if more than one hwctrl reference the same IpcId"),
            std::string::npos);
  EXPECT_EQ(hw_get_hw_ctrl(42), nullptr);
  EXPECT_NE(err.find("no valid process info in hwctrl<tBare>, specify spawn"), std::string::npos) << err;

  // The same controller twice is logged and still appended; an eleventh is refused.
  HW_CTRL_DEP_TYPE dep{};
  testing::internal::CaptureStderr();
  // Eleven additions in all: twin twice, then bare nine times. The duplicate is kept as entry 1
  // and the count stops at ten, so the last bare is refused.
  _hw_common_ctrl_add(&twin, &dep);
  _hw_common_ctrl_add(&twin, &dep);
  for (int i = 0; i < 9; ++i) _hw_common_ctrl_add(&bare, &dep);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dep.bNofHw, 10);
  EXPECT_EQ(dep.a1tHwList[1].ptHwCtrl, &twin);
  EXPECT_NE(err.find("HwCtrl<tTwin>:   registered multiple times"), std::string::npos) << err;
  EXPECT_NE(err.find("HwCtrl<tBare>:   unable to add, consider to increase HW_CTRL_MAX_HW_DEPENDENCIES"),
            std::string::npos) << err;

  testing::internal::CaptureStderr();
  HW_CTRL_DEP_TYPE none{};
  // Unknown line types 3 and 37 and statistics id 1 are logged and leave the dependency at zero
  // entries.
  hw_get_dep_pl(3, &none);
  hw_get_dep_pl(37, &none);
  hw_get_dep_stat(1, &none);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(none.bNofHw, 0);
  EXPECT_NE(err.find("LX_PL_TYPE<3> not found"), std::string::npos);
  EXPECT_NE(err.find("LX_PL_TYPE<37> not found"), std::string::npos);
  EXPECT_NE(err.find("Statistics for id<1> not found"), std::string::npos);
}

TEST(BoardTable, StatisticsKeyBySource) {
  build_board(26);
  struct Case {
    const char *record;
    bool without_index;
    // Expected key after the call. Bytes 1-3 come out zero in every case, and byte 4 is the index
    // flag.
    uint8_t key[5];
  } cases[] = {
      {"tEth0", false, {2, 0, 0, 0, 1}},   // switch counters: the port in byte 0
      {"tEth0", true, {2, 0, 0, 0, 0}},
      {"tSfp2", false, {0xAA, 0, 0, 0, 1}},  // FPGA counters: byte 0 untouched
      {"tXdsl", false, {0xAA, 0, 0, 0, 0}},  // statistics driver: byte 0 untouched, index 0
  };
  for (const Case &c : cases) {
    // Pre-filled with 0xAA so untouched bytes are distinguishable from written zeros.
    uint8_t key[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ptHalHwDepMethods->fpAddHalInfoStat(c.without_index, hw_board_record_by_name(c.record), key);
    EXPECT_EQ(0, memcmp(key, c.key, 5)) << c.record << " " << c.without_index;
  }
}

}  // namespace

namespace {

struct AccessCase {
  uint8_t access;     // access type of the selected profile, 255: none selected
  uint8_t in_use;     // the access the xDSL program reported (line 0 of the access table)
  // Raw bytes 9 and 11 of the selected profile and entry 4 of the hardware-basis menu, as
  // select_access writes them.
  uint8_t byte9, byte11, hw_basis4;
  bool adsl, vdsl, shdsl, bonding;
};

// Writes profile bytes 0, 9 and 11 through a byte pointer, so it depends on the profile's layout.
// Access 255 selects no profile and leaves profile 7's bytes from an earlier case in place.
void select_access(const AccessCase &c) {
  ALL_CONF_TYPE *conf = ptHalAllConf;
  constexpr uint8_t PROFILE = 7;
  if (c.access == 255) {
    conf->bAccessProfileI = ACCESS_PROFILE_NO_ACCESS;
  } else {
    conf->bAccessProfileI = PROFILE;
    conf->ptSelectedAccessProfile.set(&conf->a1tAccessProfile[PROFILE]);
    auto *ap = reinterpret_cast<uint8_t *>(&conf->a1tAccessProfile[PROFILE]);
    ap[0] = c.access;
    ap[9] = c.byte9;
    ap[11] = c.byte11;
  }
  conf->tHwBasisMenu[4] = c.hw_basis4;
  pa1tHalAccess[0].bAccess = c.in_use;
}

TEST(BoardTable, SelectedAccessQuestionsAndTheEthernetLoopTest) {
  // For access 11 the answers follow the in-use access: 0 gives ADSL, 1 gives VDSL with bonding, 2
  // gives SHDSL. For 12 and 19 only bonding varies, with bytes 9 and 11 and the menu entry.
  const AccessCase cases[] = {
      {255, 0, 1, 1, 1, false, false, false, false},
      {0, 21, 0, 0, 0, true, false, false, false},
      {1, 21, 0, 0, 0, false, true, false, false},
      {1, 21, 1, 0, 0, false, true, false, true},
      {2, 21, 1, 1, 1, false, false, true, false},
      {11, 0, 0, 0, 0, true, false, false, false},
      {11, 1, 1, 0, 0, false, true, false, true},
      {11, 2, 0, 0, 0, false, false, true, false},
      {12, 21, 0, 1, 0, false, false, false, true},
      {12, 21, 1, 0, 0, false, false, false, false},
      {19, 21, 0, 0, 1, false, false, false, true},
      {19, 21, 1, 1, 0, false, false, false, false},
      {3, 0, 1, 1, 1, false, false, false, false},
  };
  build_board(0);
  for (const AccessCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "access " << int(c.access) << " in use " << int(c.in_use));
    select_access(c);
    EXPECT_EQ(check_adsl_mode_is_selected(), c.adsl);
    EXPECT_EQ(check_vdsl_mode_is_selected(), c.vdsl);
    EXPECT_EQ(check_shdsl_mode_is_selected(), c.shdsl);
    EXPECT_EQ(check_vdsl_bonding_mode_is_selected(), c.bonding);
    // The CPU loop serves the Ethernet loop test only where no xDSL access is selected.
    HW_CTRL_DEP_TYPE dep{};
    hw_get_dep_test(42, &dep);
    // The count depends only on the ADSL and VDSL answers. SHDSL rows and bonding-only rows
    // therefore expect the CPU loop's single entry.
    EXPECT_EQ(dep.bNofHw, c.adsl || c.vdsl ? 0 : 1);
  }
  // Leaves no profile selected for later tests. The menu entry and the access table line keep the
  // first case's values.
  select_access(cases[0]);
}

}  // namespace
