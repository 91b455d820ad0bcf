// The questions a holder answers from its copy, case by case:
// access types and modes, SHDSL transports, the service lines and the capture rule, the plug-in
// module, the physical line of every interface kind, gratuitous ARP.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "common_lib/configuration/source/derived.h"
#include "conf_test_support.h"

namespace {

using conftest::apply_lists;
using conftest::fresh_copy;

std::string num(unsigned v) { return std::to_string(v); }

// Access profile 3 with the access type, the transport and the mode byte, selected; the physical
// lines eth2 (4) and gpon_sfp2 (9); the hardware basis on opm (17).
std::unique_ptr<ALL_CONF_TYPE> with_access(unsigned access, unsigned mode, unsigned transport = 0,
                                           const std::string &more = "") {
  auto c = fresh_copy();
  apply_lists(c.get(), "69 idx=3 sig=0 b=" + num(access) + "\n69 idx=3 sig=1 b=0 b=" + num(transport) +
                           " zero=11 b=" + num(mode) + " zero=5\n86 idx=3 b=4 b=9\n88 b=17 zero=5\n" + more +
                           "70 b=3\n");
  update_access_mode_flags(c.get());
  return c;
}

struct Named {
  const char *name;
  bool (*get)();
};
#define N(f) {#f, f}
const Named ACCESS_PREDICATES[] = {
    N(copper_mode_is_configured),  N(eth_mode_is_configured),
    N(shdsl_mode_is_configured),   N(shdsl_mode_with_atm_is_configured),
    N(shdsl_mode_with_efm_is_configured), N(shdsl_mode_with_atm_efm_auto_is_configured),
    N(gpon_mode_is_configured),    N(xgspon_mode_is_configured),
    N(gfast_mode_is_configured),   N(lte_mode_is_configured),
    N(bridge_mode_is_configured),  N(bridge_c_mode_is_configured),
    N(router_mode_is_configured),
};
const Named MODULE_PREDICATES[] = {
    N(xmd710_vdsl2bond_shdsl_available), N(xmd722_sfp_available),
    N(xmd722_sfp_v2_available),          N(xmd722_sfp_lan_available),
    N(xmd725_sfp_available),             N(xmd725_bcm_available),
    N(xmd725_bcm_v2_annex_a_available),  N(xmd725_bcm_v2_annex_b_available),
    N(xmd725_bcm_v2_available),          N(xmd840_xdsl_bcm_available),
    N(xmd840_basic_xdsl_2g5_available),  N(xmd840_xpon_available),
    N(xmd840_qrn960_available),
};
#undef N

std::set<std::string> true_ones(const Named *table, std::size_t n) {
  std::set<std::string> s;
  for (std::size_t i = 0; i < n; ++i)
    if (table[i].get()) s.insert(table[i].name);
  return s;
}
std::set<std::string> access_flags() { return true_ones(ACCESS_PREDICATES, std::size(ACCESS_PREDICATES)); }

TEST(Predicates, AccessTypeTransportAndMode) {
  struct Case {
    unsigned access, transport, mode;
    std::set<std::string> on;
  };
  const std::vector<Case> cases = {
      {8, 0, 0, {"copper_mode_is_configured"}},
      {3, 0, 2, {"eth_mode_is_configured", "router_mode_is_configured"}},
      {9, 0, 1, {"gpon_mode_is_configured", "bridge_mode_is_configured"}},
      {18, 0, 4, {"xgspon_mode_is_configured", "bridge_mode_is_configured", "bridge_c_mode_is_configured"}},
      {12, 0, 5, {"gfast_mode_is_configured", "router_mode_is_configured"}},
      {10, 0, 3, {"lte_mode_is_configured"}},
      {2, 0, 0, {"shdsl_mode_is_configured", "shdsl_mode_with_atm_is_configured"}},
      {2, 1, 0, {"shdsl_mode_is_configured", "shdsl_mode_with_efm_is_configured"}},
      {2, 5, 0, {"shdsl_mode_is_configured", "shdsl_mode_with_atm_efm_auto_is_configured"}},
      {2, 2, 0, {"shdsl_mode_is_configured"}},
      {3, 1, 0, {"eth_mode_is_configured"}},  // a transport byte outside SHDSL means nothing
      {0, 0, 6, {}},
      {1, 0, 7, {}},
      {11, 0, 8, {}},
      {13, 0, 255, {}},
      {19, 0, 2, {"router_mode_is_configured"}},
      {22, 0, 1, {"bridge_mode_is_configured"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("access " + num(c.access) + " transport " + num(c.transport) + " mode " + num(c.mode));
    auto copy = with_access(c.access, c.mode, c.transport);
    EXPECT_EQ(access_flags(), c.on);
    // No access profile selected: every mode predicate is false.
    apply_lists(copy.get(), "70 b=100\n");
    update_access_mode_flags(copy.get());
    EXPECT_EQ(access_flags(), std::set<std::string>{});
  }
}

TEST(Predicates, ModuleType) {
  std::map<unsigned, std::set<std::string>> on = {
      {1, {"xmd710_vdsl2bond_shdsl_available"}},
      {2, {"xmd722_sfp_available"}},
      {5, {"xmd725_bcm_available"}},
      {8, {"xmd722_sfp_lan_available"}},
      {11, {"xmd722_sfp_v2_available"}},
      {12, {"xmd725_bcm_v2_annex_a_available", "xmd725_bcm_v2_available"}},
      {13, {"xmd725_bcm_v2_annex_b_available", "xmd725_bcm_v2_available"}},
  };
  for (unsigned t = 26; t <= 30; ++t) on[t] = {"xmd725_sfp_available"};
  auto c = fresh_copy();
  for (unsigned byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE("device byte 43 = " + num(byte));
    std::vector<uint8_t> record(185, 0);
    record[43] = static_cast<uint8_t>(byte);
    LX_MSG_TYPE *m = conftest::make_msg(MSG_CC_DEVICE_CONFIG, record);
    set_received_configuration(IPC_HAL_CTRL, m, c.get());
    release_msg(&m);
    update_xmd_available_flags(c.get());
    EXPECT_EQ(true_ones(MODULE_PREDICATES, std::size(MODULE_PREDICATES)), on[byte & 0x1F]);
  }
}

// Kinds with a line of their own, and every other kind by the access type; without an access
// profile only the kinds that need none get a line.
TEST(Predicates, PhysicalLineOfEveryKind) {
  const char *NONE_SELECTED = "default case [bAccessProfileI == ACCESS_PROFILE_NO_ACCESS]";
  const char *NO_RULE = "default case [bAccessProfileI != ACCESS_PROFILE_NO_ACCESS]";
  const char *NONE = "returned MAX_PL_TYPE < 38 >";
  struct Case {
    unsigned access, mode, kind;
    unsigned line;
    std::vector<const char *> logs;
  };
  std::vector<Case> cases = {
      // fixed kinds
      {3, 0, 21, 9, {}}, {3, 0, 22, 9, {}}, {3, 0, 23, 15, {}}, {3, 0, 41, 15, {}}, {3, 0, 25, 7, {}},
      {3, 0, 26, 38, {NONE}}, {3, 0, 37, 27, {}}, {3, 0, 39, 19, {}}, {3, 0, 40, 19, {}}, {3, 0, 42, 35, {}},
      // ravell only in mode 8
      {13, 8, 0, 18, {}}, {13, 2, 0, 7, {}},
  };
  // Every other kind by the access type.
  const std::map<unsigned, unsigned> by_access = {
      {0, 0}, {1, 0}, {8, 0}, {11, 0}, {12, 0}, {2, 1}, {3, 4}, {9, 4}, {14, 4}, {16, 4}, {18, 4}, {4, 30},
      {7, 30}, {6, 28}, {10, 16}, {13, 7}, {17, 33}, {19, 17},
  };
  for (unsigned access = 0; access <= 25; ++access) {
    for (unsigned kind : {0u, 20u, 24u, 50u, 255u}) {
      const auto it = by_access.find(access);
      if (it != by_access.end())
        cases.push_back({access, 0, kind, it->second, {}});
      else
        cases.push_back({access, 0, kind, 38, {NO_RULE, NONE}});
    }
  }
  for (const auto &c : cases) {
    SCOPED_TRACE("access " + num(c.access) + " mode " + num(c.mode) + " kind " + num(c.kind));
    auto copy = with_access(c.access, c.mode);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_physic_line_id_from_configuration(static_cast<uint8_t>(c.kind), copy.get()), c.line);
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    for (char ch : log) lines += ch == '\n';
    EXPECT_EQ(lines, c.logs.size()) << log;
    for (const char *l : c.logs) EXPECT_NE(log.find(l), std::string::npos) << log;
  }

  // No access profile: before any selection, and after selecting none.
  struct Unselected {
    unsigned kind, line;
    std::vector<const char *> logs;
  };
  const Unselected unselected[] = {
      {23, 15, {}}, {41, 15, {}}, {25, 7, {}}, {26, 38, {NONE}}, {0, 38, {NONE_SELECTED, NONE}},
      {21, 38, {NONE_SELECTED, NONE}}, {42, 38, {NONE_SELECTED, NONE}},
  };
  auto never = fresh_copy();
  apply_lists(never.get(), "69 idx=0 sig=0 b=3\n86 idx=0 b=4 b=9\n");
  auto none = with_access(3, 2);
  apply_lists(none.get(), "70 b=100\n");
  for (const ALL_CONF_TYPE *copy : {never.get(), none.get()}) {
    for (const auto &u : unselected) {
      SCOPED_TRACE("no access profile, kind " + num(u.kind));
      testing::internal::CaptureStderr();
      EXPECT_EQ(get_physic_line_id_from_configuration(static_cast<uint8_t>(u.kind), copy), u.line);
      const std::string log = testing::internal::GetCapturedStderr();
      for (const char *l : u.logs) EXPECT_NE(log.find(l), std::string::npos) << log;
      if (u.logs.empty()) {
        EXPECT_EQ(log, "");
      }
    }
  }

  // A stored line type beyond the last names no line.
  auto bad = with_access(3, 2, 0, "86 idx=3 b=200 b=38\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_physic_line_id_from_configuration(0, bad.get()), 38);
  EXPECT_EQ(get_physic_line_id_from_configuration(22, bad.get()), 38);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(NONE), std::string::npos);
}

// The four service lines come from the first entry of each list of the selected IP profile;
// capture counts line 22 and the data line always, the other service lines in bridge mode only.
TEST(Predicates, ServiceLinesAndCapture) {
  struct Case {
    unsigned mode;
    const char *used;     // data, VoIP, IGMP, opt: 1 used
    const char *capture;  // line 22, then the lines 11, 12, 13, 14
    VL_ID_TYPE lines[4];
    bool tcpdump;
  };
  const Case cases[] = {
      {2, "1111", "00000", {11, 12, 13, 14}, false},
      {2, "1111", "00100", {11, 12, 13, 14}, false},  // VoIP line in router mode
      {1, "1111", "00100", {11, 12, 13, 14}, true},   // ... in bridge mode
      {4, "1111", "00001", {11, 12, 13, 14}, true},
      {5, "1111", "00001", {11, 12, 13, 14}, false},
      {2, "1111", "01000", {11, 12, 13, 14}, true},
      {2, "0111", "01000", {51, 12, 13, 14}, false},  // the data line is not used
      {1, "1011", "00100", {11, 51, 13, 14}, false},
      {2, "0000", "10000", {51, 51, 51, 51}, true},   // line 22
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("mode ") + num(c.mode) + " used " + c.used + " capture " + c.capture);
    std::string items = "52 idx=2 sig=1";
    for (unsigned k = 0; k < 4; ++k) items += " b=" + num(11 + k) + " b=" + (c.used[k] == '1' ? "1" : "0") + " zero=38";
    items += "\n53 idx=22 sig=17 b=" + std::string(1, c.capture[0]) + "\n";
    for (unsigned k = 0; k < 4; ++k) items += "53 idx=" + num(11 + k) + " sig=17 b=" + std::string(1, c.capture[k + 1]) + "\n";
    auto copy = fresh_copy();
    apply_lists(copy.get(), "69 idx=3 sig=0 b=3\n69 idx=3 sig=1 zero=13 b=" + num(c.mode) + " b=0 b=2 zero=3\n" +
                                items + "70 b=3\n");
    update_access_mode_flags(copy.get());
    update_configured_vl_flags(copy.get());
    EXPECT_EQ(configured_data_vl(), c.lines[0]);
    EXPECT_EQ(configured_voip_vl(), c.lines[1]);
    EXPECT_EQ(configured_igmp_vl(), c.lines[2]);
    EXPECT_EQ(configured_opt_vl(), c.lines[3]);
    EXPECT_EQ(tcpdump_is_configured(), c.tcpdump);

    // Without an access profile nothing is recomputed: the last values stay.
    apply_lists(copy.get(), "70 b=100\n52 idx=2 sig=1 zero=160\n");
    update_configured_vl_flags(copy.get());
    EXPECT_EQ(configured_data_vl(), c.lines[0]);
    EXPECT_EQ(tcpdump_is_configured(), c.tcpdump);
  }
}

// Line numbers and profile indexes from the menu that name nothing: no line, one line in pl_ctrl's
// log, no read outside the store.
TEST(Predicates, ServiceLinesOutsideTheTables) {
  struct Case {
    const char *items;
    VL_ID_TYPE data;
    const char *log;
  };
  const Case cases[] = {
      {"69 idx=3 sig=1 zero=15 b=2 zero=3\n52 idx=2 sig=1 b=51 b=1 zero=158\n", 51, "line 51 of IP profile 2 does not exist"},
      {"69 idx=3 sig=1 zero=15 b=2 zero=3\n52 idx=2 sig=1 b=255 b=1 zero=158\n", 51, "line 255 of IP profile 2 does not exist"},
      {"69 idx=3 sig=1 zero=15 b=20 zero=3\n52 idx=2 sig=1 b=5 b=1 zero=158\n", 51, "IP profile 20 of access profile 3 does not exist"},
      {"69 idx=3 sig=1 zero=15 b=2 zero=3\n52 idx=2 sig=1 b=50 b=1 zero=158\n", 50, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.items);
    for (uint8_t own : {IPC_PL_CTRL, IPC_IP_CTRL}) {
      auto copy = fresh_copy();
      apply_lists(copy.get(), std::string("69 idx=3 sig=0 b=3\n") + c.items + "70 b=3\n");
      OwnProcessId = own;
      testing::internal::CaptureStderr();
      update_configured_vl_flags(copy.get());
      const std::string log = testing::internal::GetCapturedStderr();
      OwnProcessId = IPC_NONE;
      EXPECT_EQ(configured_data_vl(), c.data);
      if (c.log == nullptr || own != IPC_PL_CTRL)
        EXPECT_EQ(log, "");
      else
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

// The gratuitous-ARP switch sits at a place of the physical settings that depends on the access
// type; bridge mode and access type 21 never want it.
TEST(Predicates, GratuitousArp) {
  struct Case {
    unsigned access;
    int at;  // -1: the access has no switch, -2: an access type nothing knows (logged)
  };
  const Case cases[] = {
      {0, 0},   {1, 0},   {11, 0},  {12, 0},  {2, 47},  {3, 23},  {9, 134}, {18, 160},
      {4, -1},  {6, -1},  {7, -1},  {13, -1}, {14, -1}, {19, -1}, {21, -1},
      {5, -2},  {8, -2},  {10, -2}, {15, -2}, {16, -2}, {17, -2}, {20, -2}, {22, -2}, {255, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("access " + num(c.access));
    const auto phys = [](int one_at, uint8_t fill) {
      std::string s;
      for (int i = 0; i < 188; ++i) s += " b=" + num(i == one_at ? 1 - fill : fill);
      return "69 idx=3 sig=2" + s + "\n";
    };
    for (uint8_t fill : {0, 1}) {
      // Only the switch set, or everything but the switch set.
      auto copy = with_access(c.access, 2, 0, phys(c.at, fill));
      testing::internal::CaptureStderr();
      const bool on = gratuitous_arp_is_configured(copy.get());
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(on, c.at >= 0 && fill == 0);
      if (c.at == -2)
        EXPECT_NE(log.find("Unsupported access [" + num(c.access) + "]:   default case"), std::string::npos) << log;
      else
        EXPECT_EQ(log, "");
      // Bridge mode: never.
      auto bridge = with_access(c.access, 1, 0, phys(c.at, fill));
      testing::internal::CaptureStderr();
      EXPECT_FALSE(gratuitous_arp_is_configured(bridge.get()));
      testing::internal::GetCapturedStderr();
    }
  }
  auto none = fresh_copy();
  EXPECT_FALSE(gratuitous_arp_is_configured(none.get()));
}

}  // namespace
