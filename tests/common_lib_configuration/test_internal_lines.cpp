// The internal lines that follow from the router and management settings, without an access
// profile, and with source indexes that name nothing. Expected blocks written out by hand.
#include <gtest/gtest.h>

#include <string>

#include "common_lib/configuration/source/derived.h"
#include "conf_test_support.h"

namespace {

using conftest::apply_lists;
using conftest::dump_lines;
using conftest::fresh_copy;

std::string lines(const ALL_CONF_TYPE &c, std::initializer_list<unsigned> which) {
  std::string s;
  for (unsigned vl : which) s += dump_lines(c, vl, vl);
  return s;
}

// Line 22 takes IP-profile block 4 in router mode and block 5 in every other mode; line 24 always
// takes block 5, and its connection type says whether block 5 has an address.
TEST(InternalLines, RouterLinesFollowTheMode) {
  const std::string from_block4 =
      "line 22 block 9: 00 01 00 04 0a 00 00 ff ff 00*4\n"
      "line 22 block 10: 64 00 04 0a c8 00 04 0a 72 6f 75 74 65 72 2e 6c 61 6e 00*41 01 51 80\n"
      "line 22 block 18: 02\n"
      "line 22 block 21: 00*17 40 00*16\n";
  const std::string from_block5 =
      "line 22 block 9: 01 0a 01 a8 c0 00 ff ff ff 00*4\n"
      "line 22 block 10: 32 01 a8 c0 63 01 a8 c0 62 61 73 65 2e 6c 61 6e 00*44 0e 10\n"
      "line 22 block 18: 01\n"
      "line 22 block 21: 00*17 40 00*16\n";
  const std::string line24 =
      "line 24 block 9: 01 0a 01 a8 c0 00 ff ff ff 00*4\n"
      "line 24 block 10: 32 01 a8 c0 63 01 a8 c0 62 61 73 65 2e 6c 61 6e 00*44 0e 10\n";
  struct Case {
    unsigned mode;
    bool router;
  };
  const Case cases[] = {{2, true}, {5, true}, {1, false}, {4, false}, {0, false}, {3, false}, {8, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    // Changed before the end of the full configuration, and by an item afterwards.
    for (bool after : {false, true}) {
      auto copy = fresh_copy();
      const std::string mode_item =
          "69 idx=3 sig=1 b=0 b=0 zero=11 b=" + std::to_string(c.mode) + " b=0 b=0 b=0 w=0x1234\n";
      apply_lists(copy.get(), conftest::fixture("baseline.txt") + (after ? "" : mode_item));
      conftest::end_full_configuration(copy.get());
      if (after) apply_lists(copy.get(), mode_item);
      EXPECT_EQ(lines(*copy, {22, 24}), (c.router ? from_block4 : from_block5) + line24);
    }
  }
  // Block 5 without an address: line 24 is not used.
  auto copy = fresh_copy();
  apply_lists(copy.get(), conftest::fixture("baseline.txt"));
  conftest::end_full_configuration(copy.get());
  apply_lists(copy.get(), "52 idx=0 sig=5 b=1 ip=0.0.0.0 ip=255.255.255.0 zero=68\n");
  EXPECT_EQ(lines(*copy, {24}), "line 24 block 6: 03\nline 24 block 9: 01 00*5 ff ff ff 00*4\n");
}

TEST(InternalLines, ManagementAddressModes) {
  struct Case {
    unsigned mode;
    const char *lines;
  };
  const Case cases[] = {
      {0,
       "line 23 block 9: 00 01 00 17 0a 00 ff ff ff fe 00 17 0a\n"
       "line 25 block 9: 00 01 00 17 0a 00 ff ff ff fe 00 17 0a\n"
       "line 25 block 10: 00*60 1c 20\n"},
      {1,
       "line 23 block 8: ff 00*74\n"
       "line 23 block 9: 01 01 00 17 0a 00 ff ff ff fe 00 17 0a\n"
       "line 23 block 11: 00 14 00\n"
       "line 25 block 8: ff 00*74\n"
       "line 25 block 9: 01 01 00 17 0a 00 ff ff ff fe 00 17 0a\n"
       "line 25 block 10: 00*60 1c 20\n"
       "line 25 block 11: 00 14 00\n"},
      {2,
       "line 23 block 9: 02 01 00 17 0a 00 ff ff ff 00*4\n"
       "line 23 block 10: 00*60 1c 20\n"
       "line 25 block 9: 02 01 00 17 0a 00 ff ff ff 00*4\n"
       "line 25 block 10: 00*60 1c 20\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const std::string profile = "61 idx=2 sig=2 b=" + std::to_string(c.mode) +
                                " ip=10.23.0.1 ip=255.255.255.0 ip=10.23.0.254 zero=58 l=7200\n";
    // Before the end of the full configuration, and after it by the interface item.
    auto copy = fresh_copy();
    apply_lists(copy.get(), profile + "31 zero=22 b=2\n");
    conftest::end_full_configuration(copy.get());
    EXPECT_EQ(lines(*copy, {23, 25}), c.lines);
    auto later = fresh_copy();
    conftest::end_full_configuration(later.get());
    apply_lists(later.get(), profile);
    EXPECT_EQ(lines(*later, {23, 25}), "") << "the profile alone derives nothing";
    apply_lists(later.get(), "31 zero=22 b=2\n");
    EXPECT_EQ(lines(*later, {23, 25}), c.lines);
  }
}

// Without an access profile (never selected, or none selected) the lines that follow from the
// profiles keep their values; line 22 gets its fixed part only.
TEST(InternalLines, NoAccessProfile) {
  const std::string preset =
      "53 idx=22 sig=9 b=1 ip=10.22.0.1 ip=255.0.0.0 ip=10.22.0.254\n"
      "53 idx=24 sig=6 b=9\n53 idx=27 sig=6 b=9\n53 idx=31 sig=6 b=9\n53 idx=35 sig=6 b=9\n";
  const std::string expected =
      "line 22 block 9: 01 01 00 16 0a 00 00 00 ff 00*4\n"
      "line 22 block 21: 00*17 40 00*16\n"
      "line 24 block 6: 09\n"
      "line 27 block 6: 09\n"
      "line 31 block 6: 09\n"
      "line 35 block 6: 09\n";
  std::string baseline_without_selection = conftest::fixture("baseline.txt");
  baseline_without_selection.resize(baseline_without_selection.rfind("70 b=3"));
  for (const std::string &selection : {std::string(), std::string("70 b=100\n")}) {
    SCOPED_TRACE(selection.empty() ? "never selected" : "none selected");
    auto copy = fresh_copy();
    apply_lists(copy.get(), baseline_without_selection + preset + selection);
    conftest::end_full_configuration(copy.get());
    EXPECT_EQ(lines(*copy, {22, 24, 27, 28, 29, 30, 31, 32, 33, 34, 35}), expected);
    EXPECT_FALSE(eth_mode_is_configured());
    EXPECT_FALSE(router_mode_is_configured());
  }
}

// Indexes from the menu that select the source records but name none: the lines they would feed
// keep their values, pl_ctrl says why, and nothing outside the store is read.
TEST(InternalLines, SourceIndexesOutsideTheTables) {
  struct Case {
    const char *items;
    std::initializer_list<unsigned> untouched;
    const char *log;
  };
  const Case cases[] = {
      {"69 idx=3 sig=1 b=0 b=0 zero=11 b=2 b=0 b=20 b=0 w=0", {24, 27, 28, 29, 30, 31, 32, 33, 34, 35},
       "IP profile 20 of access profile 3 does not exist"},
      {"69 idx=3 sig=1 b=0 b=0 zero=11 b=2 b=0 b=255 b=0 w=0", {24, 27, 28, 29, 30, 31, 32, 33, 34, 35},
       "IP profile 255 of access profile 3 does not exist"},
      {"52 idx=0 sig=10 zero=6 b=50 zero=7", {31, 32}, "RFC 2544 profile 50 of line 31 does not exist"},
      {"52 idx=0 sig=17 b=3 b=0 b=200 zero=97", {35}, "RFC 2544 profile 200 of line 35 does not exist"},
      {"31 zero=22 b=5", {23, 25}, "management profile 5 does not exist"},
  };
  const std::string preset = "53 idx=23 sig=6 b=9\n53 idx=24 sig=6 b=9\n53 idx=25 sig=6 b=9\n53 idx=27 sig=6 b=9\n"
                             "53 idx=29 sig=6 b=9\n53 idx=31 sig=6 b=9\n53 idx=32 sig=6 b=9\n53 idx=33 sig=6 b=9\n"
                             "53 idx=35 sig=6 b=9\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.items);
    auto copy = fresh_copy();
    apply_lists(copy.get(), conftest::fixture("baseline.txt") + preset + c.items + "\n", IPC_PL_CTRL);
    auto before = fresh_copy();
    *before = *copy;
    OwnProcessId = IPC_PL_CTRL;
    testing::internal::CaptureStderr();
    conftest::end_full_configuration(copy.get(), IPC_PL_CTRL);
    const std::string log = testing::internal::GetCapturedStderr();
    OwnProcessId = IPC_NONE;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    for (unsigned vl : c.untouched)
      EXPECT_EQ(dump_lines(*copy, vl, vl), dump_lines(*before, vl, vl)) << "line " << vl;
  }
}

}  // namespace
