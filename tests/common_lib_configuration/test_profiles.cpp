// Profile items and what storing them sets off: conversions that depend on the access type a
// record holds, the IPv6 reset of a virtual line, the derived byte of the physical settings, the
// access-mode-changed flag, and which internal lines each profile item refreshes once the full
// configuration has arrived.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common_lib/configuration/source/derived.h"
#include "conf_test_support.h"

namespace {

using conftest::apply_lists;
using conftest::bytes;
using conftest::fresh_copy;
using conftest::vl_block;

// Applies the text as main_ctrl and the forwarded buffers as pl_ctrl: the forwarded lists are the
// internal form, both stores alike, every payload stored as the encoder says. Returns pl_ctrl's log.
std::string expect_stored_as_encoded(const std::string &text, ALL_CONF_TYPE *a, ALL_CONF_TYPE *b,
                                     std::string *main_log = nullptr) {
  std::string pl_log;
  for (const auto &list : enc::parse(text)) {
    LX_MSG_TYPE *m = conftest::make_msg(MSG_MC_CONFIGURATION, enc::list_body(list, true));
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_received_configuration(IPC_MAIN_CTRL, m, a), list.size());
    const std::string ml = testing::internal::GetCapturedStderr();
    if (main_log != nullptr) *main_log += ml;
    EXPECT_EQ(conftest::body_of(m), enc::list_body(list, false));
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_received_configuration(IPC_PL_CTRL, m, b), list.size());
    pl_log += testing::internal::GetCapturedStderr();
    release_msg(&m);
    for (const auto &it : list) {
      const auto pos = conftest::payload_positions(it);
      EXPECT_EQ(pos.size(), it.stored.size()) << it.line;
      for (std::size_t k = 0; k < pos.size() && k < it.stored.size(); ++k)
        EXPECT_EQ(bytes(a)[pos[k]], it.stored[k]) << it.line << ": payload byte " << k;
    }
  }
  EXPECT_TRUE(conftest::same_store(*a, *b));
  return pl_log;
}

// Block 1 has its word only for some access types; the physical settings (block 2) are turned by
// the access type the record holds when they arrive. Spelled out by hand, case by case.
TEST(AccessProfile, SettingsTurnedByTheAccessTypeAtArrival) {
  const char *WORD = "bytes=17 w";
  const char *NO_WORD = "bytes=19";
  const std::string none = "bytes=188";
  std::vector<std::string> texts;
  for (unsigned access = 0; access <= 23; ++access) {
    const std::set<unsigned> with_word = {0, 1, 2, 3, 9, 10, 11, 12, 13, 16, 18, 20};
    std::string phys = none;
    if (access == 0) phys = "bytes=6 [ l ]*8 bytes=150";
    if (access == 1) phys = "bytes=62 [ l ]*6 bytes=102";
    if (access == 11) phys = "bytes=6 [ l ]*8 bytes=24 [ l ]*6 bytes=102";
    if (access == 12) phys = "bytes=92 [ l ]*6 bytes=72";
    if (access == 16) phys = "w bytes=186";
    texts.push_back("69 idx=5 sig=0 b=" + std::to_string(access) + "\n69 idx=5 sig=1 " +
                    (with_word.count(access) ? WORD : NO_WORD) + "\n69 idx=5 sig=2 " + phys + "\n");
  }
  texts.push_back("69 idx=5 sig=0 b=255\n69 idx=5 sig=1 bytes=19\n69 idx=5 sig=2 bytes=188\n");
  // Block 2 before block 0 is turned by the access type the record held then (0, a new record).
  texts.push_back("69 idx=5 sig=2 bytes=6 [ l ]*8 bytes=150\n69 idx=5 sig=0 b=2\n");
  texts.push_back("87 sig=0 b=12\n87 sig=1 bytes=17 w\n87 sig=2 bytes=92 [ l ]*6 bytes=72\n");
  for (const auto &t : texts) {
    SCOPED_TRACE(t);
    auto a = fresh_copy();
    auto b = fresh_copy();
    std::string main_log;
    const std::string pl_log = expect_stored_as_encoded(t, a.get(), b.get(), &main_log);
    const uint8_t access = a->a1tAccessProfile[t[0] == '8' ? 101 : 5].bAccess;
    if (access >= 22) {
      EXPECT_NE(main_log.find("ACCESS_PROFILE_PHYS_CONFIG_ID : unknown bAccess " + std::to_string(access)),
                std::string::npos)
          << main_log;
      EXPECT_NE(pl_log.find("ACCESS_PROFILE_CONFIGURATION_ID : unknown bAccess " + std::to_string(access)),
                std::string::npos)
          << pl_log;
    } else {
      EXPECT_EQ(main_log, "");
      EXPECT_EQ(pl_log, "");
    }
  }
}

// Storing block 16 of a line resets its IPv6 blocks 21 and 22, before and after the full
// configuration; blocks sent after it stay.
TEST(VirtualProfile, DhcpV6BlockResetsTheIpv6Blocks) {
  std::vector<uint8_t> v21(34, 0);
  v21[17] = 64;
  const std::vector<uint8_t> v22(32, 0);
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "after the full configuration" : "before the full configuration");
    auto c = fresh_copy();
    if (full) conftest::end_full_configuration(c.get());
    const std::string ipv6 = "53 idx=9 sig=21 b=1 ip6=fd00:1:2:3:4:5:6:7 b=56 ip6=fd00:0:0:0:0:0:0:1\n"
                             "53 idx=9 sig=22 ip6=fd00:0:0:0:0:0:0:53 ip6=fd00:0:0:0:0:0:0:54\n";
    apply_lists(c.get(), "53 idx=9 sig=17 b=1\n" + ipv6);
    EXPECT_NE(vl_block(*c, 9, 21), v21);
    apply_lists(c.get(), "53 idx=9 sig=16 bytes=7\n");
    EXPECT_EQ(vl_block(*c, 9, 21), v21);
    EXPECT_EQ(vl_block(*c, 9, 22), v22);
    EXPECT_EQ(vl_block(*c, 9, 17), std::vector<uint8_t>{1}) << "other blocks stay";
    apply_lists(c.get(), "53 idx=9 sig=16 bytes=7\n");
    EXPECT_EQ(vl_block(*c, 9, 21), v21);
    apply_lists(c.get(), ipv6);
    EXPECT_EQ(vl_block(*c, 9, 21)[0], 1);
    EXPECT_EQ(vl_block(*c, 9, 21)[17], 56);
    EXPECT_EQ(vl_block(*c, 9, 22)[31], 0x54);
    EXPECT_EQ(vl_block(*c, 8, 21), std::vector<uint8_t>(34, 0)) << "only the line of the item";
  }
}

// The byte behind the physical settings of the VDSL-like access types follows their byte 56 on
// every item, before the full configuration too; other values leave it as it was.
TEST(AccessProfile, DerivedPhysicalByte) {
  struct Step {
    uint8_t source;    // physical-settings byte 56
    uint8_t derived;   // record byte 289 afterwards
  };
  struct Case {
    uint8_t access;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {1, {{2, 1}, {0, 0}, {1, 1}, {3, 1}, {0, 0}, {200, 0}}},
      {11, {{1, 1}, {0, 0}}},
      {19, {{2, 1}, {7, 1}}},
      {3, {{2, 0}, {1, 0}}},
      {0, {{1, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.access));
    auto copy = fresh_copy();
    apply_lists(copy.get(), "69 idx=6 sig=0 b=" + std::to_string(c.access) + "\n");
    for (const auto &s : c.steps) {
      apply_lists(copy.get(), "69 idx=6 sig=2 zero=56 b=" + std::to_string(s.source) + " zero=131\n");
      EXPECT_EQ(bytes(copy.get())[offsetof(ALL_CONF_TYPE, a1tAccessProfile) + 6 * 290 + 289], s.derived)
          << "after byte 56 = " << static_cast<int>(s.source);
    }
  }
}

// A baseline copy in a holder that runs no device script, complete when full is set.
std::unique_ptr<ALL_CONF_TYPE> baseline(bool full = true) {
  auto c = fresh_copy();
  apply_lists(c.get(), conftest::fixture("baseline.txt"));
  if (full) conftest::end_full_configuration(c.get());
  return c;
}

std::set<unsigned> changed_lines(const ALL_CONF_TYPE &a, const ALL_CONF_TYPE &b) {
  std::set<unsigned> s;
  for (unsigned vl = 0; vl < 51; ++vl)
    if (memcmp(&a.a1tVirtualProfile[vl], &b.a1tVirtualProfile[vl], sizeof(VIRTUAL_PROFILE_TYPE)) != 0) s.insert(vl);
  return s;
}

// The flag tells whether the last list changed the selected access profile, its access type or
// its mode byte.
TEST(AccessProfile, AccessModeChangedByTheLastList) {
  struct Case {
    const char *list;
    bool changed;
  };
  const Case cases[] = {
      {"70 b=3", false},
      {"70 b=4", true},
      {"70 b=100", true},
      {"69 idx=3 sig=0 b=3", false},
      {"69 idx=3 sig=0 b=9", true},
      {"69 idx=3 sig=1 b=0 b=0 zero=11 b=1 b=0 b=0 b=0 w=0x1234", true},
      {"69 idx=3 sig=1 b=0 b=5 zero=11 b=2 b=0 b=1 b=0 w=0x1234", false},
      {"69 idx=3 sig=3 w=60 b=0 b=0", false},
      {"69 idx=4 sig=0 b=9", false},
      {"69 idx=4 sig=0 b=9\n70 b=4", true},
      {"70 b=4\n70 b=3", false},
      {"1 bytes=9", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    for (bool full : {false, true}) {
      auto copy = baseline(full);
      apply_lists(copy.get(), std::string(c.list) + "\n");
      EXPECT_EQ(access_mode_changed(), c.changed);
      apply_lists(copy.get(), "1 bytes=9\n");
      EXPECT_FALSE(access_mode_changed()) << "the next list starts clear";
    }
  }
}

// After the full configuration each profile item refreshes the internal lines that follow from
// it, when it belongs to the profiles the configuration selects, and nothing else.
TEST(Profiles, ItemsRefreshTheLinesTheyFeed) {
  struct Case {
    const char *item;
    std::set<unsigned> lines;
  };
  const Case cases[] = {
      // the selected IP profile 0
      {"52 idx=0 sig=4 b=1 zero=80", {22}},
      {"52 idx=0 sig=5 b=0 zero=76", {24}},  // line 22 follows block 4 in router mode
      {"52 idx=0 sig=12 b=0 b=0 zero=25", {29, 30}},
      {"52 idx=0 sig=16 zero=124", {27, 28}},
      {"52 idx=0 sig=10 zero=6 b=3 zero=7", {31, 32}},
      {"52 idx=0 sig=17 b=7 b=0 b=3 zero=97", {}},  // the references follow with block 10
      {"52 idx=0 sig=10 zero=6 b=7 zero=7", {}},     // unchanged sources: the same lines
      {"52 idx=0 sig=1 zero=160", {}},
      // another IP profile
      {"52 idx=1 sig=4 b=1 zero=80", {}},
      // RFC 2544 profiles: 7 is named for lines 31, 32 and 35, 3 for 33 and 34, 9 not at all
      {"75 idx=7 sig=0 b=5 zero=6", {31, 35}},
      {"75 idx=7 sig=1 zero=7 b=1 w=701 b=2 b=0 w=0 b=0 b=0 b=4 w=99", {31, 32, 35}},
      {"75 idx=3 sig=1 zero=16 b=4 w=44", {33, 34}},
      {"75 idx=9 sig=1 zero=16 b=4 w=44", {}},
      {"75 idx=7 sig=3 w=1 w=2", {}},  // feeds no line: the same lines again
      // the selected access profile 3 and another one
      {"69 idx=3 sig=3 w=600 b=1 b=0", {}},
      {"53 idx=22 sig=9 b=0 ip=1.2.3.4 ip=255.0.0.0 ip=0.0.0.0\n69 idx=3 sig=3 w=600 b=1 b=0", {}},
      {"53 idx=22 sig=9 b=0 ip=1.2.3.4 ip=255.0.0.0 ip=0.0.0.0\n69 idx=4 sig=3 w=600 b=1 b=0", {22}},
      // management
      {"61 idx=1 sig=2 b=0 zero=74", {}},  // not re-derived by the profile itself
      {"61 idx=1 sig=2 b=0 zero=74\n31 zero=22 b=1", {23, 25}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    auto before = baseline();
    auto after = baseline();
    apply_lists(after.get(), std::string(c.item) + "\n");
    EXPECT_EQ(changed_lines(*before, *after), c.lines);
  }
}

// Before the full configuration the items only fill records: no internal line is derived.
TEST(Profiles, BeforeTheFullConfigurationOnlyRecordsChange) {
  auto c = baseline(false);
  EXPECT_EQ(conftest::dump_lines(*c), "line 20 block 9: 00 01 00 14 0a 00 00 00 ff 00*4\n");
  apply_lists(c.get(), "75 idx=7 sig=0 b=1 zero=6\n52 idx=0 sig=4 b=1 zero=80\n31 zero=22 b=1\n71 bytes=201\n");
  EXPECT_EQ(conftest::dump_lines(*c), "line 20 block 9: 00 01 00 14 0a 00 00 00 ff 00*4\n");
}

}  // namespace
