// The updater's console log and time helpers. Each case runs in a fresh child: the mask, the
// prefix and the assertion counters are process state, as on the device.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "dbg-tools/dbg_print.h"
#include "dbg-tools/time_func.h"
#include "support/sandbox.h"

using testsupport::run_in_child;

// Lines go to standard error when the mask holds CRIT or ASSERT, otherwise to standard output;
// without TTIMESTAMP a line is the prefix, ":" and the text.
TEST(DbgLog, MaskChoosesLinesAndStream) {
  struct Case {
    uint32_t mask;  // 0: keep the initial mask
    uint32_t flags;
    std::string err, out;
  } const cases[] = {
      {0, DBG_INFO, "", ""},
      {0, DBG_CRIT | DBG_INFO, "", ""},  // every flag bit must be in the mask
      {DBG_CRIT | DBG_INFO, DBG_INFO, "U::line 7\n", ""},  // without time stamp: prefix and ":"
      {DBG_INFO, DBG_INFO, "", "U::line 7\n"},  // no CRIT or ASSERT in the mask: standard output
      {DBG_ASSERT | DBG_INFO, DBG_INFO, "U::line 7\n", ""},
      {DBG_INFO | DBG_MEMDUMP, DBG_CRIT, "", ""},
  };
  for (const auto &c : cases) {
    // The mask and prefix are process state, so each case gets a fresh child with the initial
    // mask.
    const auto r = run_in_child([&] {
      dbg_set_prefix("U:");
      // Mask 0 leaves the initial mask, which in the first two cases shows nothing.
      if (c.mask) dbg_set_output_level(c.mask);
      dbg_print(c.flags, "line %d\n", 7);
    });
    EXPECT_EQ(r.err, c.err) << c.mask << "/" << c.flags;
    EXPECT_EQ(r.out, c.out) << c.mask << "/" << c.flags;
  }
}

TEST(DbgLog, TimeStampColourFollowsTheLevel) {
  const auto r = run_in_child([] {
    dbg_set_prefix("U:");
    dbg_set_output_level(DBG_INITIAL_MASK | DBG_SMALL | DBG_INFO);
    dbg_print(DBG_CRIT, "a\n");
    dbg_print(DBG_SMALL, "b\n");
    dbg_print(DBG_INFO, "c\n");
    dbg_print(DBG_CRIT | DBG_SMALL, "d\n");
  });
  // A stamp is hours, minutes, seconds and milliseconds, ending in the colour reset.
  const std::string stamp = R"(U: \d\d:\d\d:\d\d:\d\d\d:\x1b\[0m)";
  // The timestamp colour is CRIT's for a line with both CRIT and SMALL, so CRIT wins.
  const std::regex lines("(\x1b\\[1;33m" + stamp + "Output level changed[^\n]*\n)?" +  // judged by the new mask
                         "\x1b\\[0;35m" + stamp + "a\n" + "\x1b\\[1;33m" + stamp + "b\n" + "\x1b\\[1;30m" + stamp +
                         "c\n" + "\x1b\\[0;35m" + stamp + "d\n");
  EXPECT_TRUE(std::regex_match(r.err, lines)) << r.err;
}

TEST(DbgLog, OutputLevelChangesAreLoggedWithNames) {
  const auto r = run_in_child([] {
    dbg_set_prefix("U:");
    // Each call returns the mask it replaced, so the first prints the initial mask 0x807.
    printf("%X\n", dbg_set_output_level(0x13));
    printf("%X\n", dbg_set_output_level(0x13));  // unchanged: nothing logged
    // "bogus" and the lower-case "crit" match no name and are skipped, so only INFO, SMALL and
    // TTIMESTAMP are set.
    const char *names[] = {"INFO", "SMALL", "bogus", "crit", "TTIMESTAMP"};
    printf("%X\n", dbg_set_output_level_by_names(5, names));
    printf("%X\n", dbg_get_output_level());
  });
  // The third change is judged by its new mask (SMALL, no CRIT or ASSERT): standard output.
  EXPECT_EQ(r.out.substr(0, 7), "807\n13\n");
  EXPECT_NE(r.out.find(":\33[0mOutput level changed from 0x13 to 0x830(SMALL, INFO, TTIMESTAMP)\n13\n830\n"),
            std::string::npos)
      << r.out;
  // The first change goes to standard error without a stamp, because the new mask 0x13 holds CRIT
  // and has no TTIMESTAMP.
  EXPECT_EQ(r.err, "U::Output level changed from 0x807 to 0x13(CRIT, ASSERT, WARNING, SMALL)\n");
  const auto all = run_in_child([] {
    dbg_set_prefix("");
    // With an empty prefix, every named bit is listed in one fixed order.
    dbg_set_output_level(0xF3F37);
  });
  EXPECT_NE(all.err.find("Output level changed from 0x807 to 0xF3F37(CRIT, ASSERT, WARNING, MEMDUMP, SMALL, INFO, "
                         "INTERFACE, FILE_IO, INT_IO, TTIMESTAMP, FUNC_CALL, INT_CALL, USER_MASKS, USER_MASKS1, "
                         "USER_MASKS2, USER_MASKS3)\n"),
            std::string::npos)
      << all.err;
}

TEST(DbgLog, LongLinesAreCutNotSplit) {
  const auto r = run_in_child([] {
    dbg_set_prefix("U:");
    dbg_set_output_level(DBG_CRIT);
    dbg_print(DBG_CRIT, "%s", std::string(5000, 'x').c_str());
    dbg_print(DBG_CRIT, "%s", std::string(4092, 'y').c_str());  // 3 + 4092 = 4095: fits
  });
  // A 4096-byte line less 32 and the 3 of "U::" leaves 4061 'x', then "..." and a newline.
  const std::string cut = "U::" + std::string(4096 - 32 - 3, 'x') + "...\n";
  ASSERT_GE(r.err.size(), cut.size());
  EXPECT_EQ(r.err.substr(0, cut.size()), cut);
  // A line that fits is written as given, so no newline is added.
  EXPECT_EQ(r.err.substr(cut.size()), "U::" + std::string(4092, 'y'));
}

// Each byte takes three characters, "XX ", and the size counts the terminating zero.
TEST(DbgLog, HexText) {
  const uint8_t d[] = {0x01, 0xAB, 0xFF};
  struct Case {
    unsigned size;
    int result;
    std::string text;
  } const cases[] = {
      {11, 1, "01 AB FF "},
      {10, 0, "01 AB FF "},  // all written, but no room is left: reported as cut
      {8, 0, "01 AB F"},  // the last byte cut to the room left
      {4, 0, "01 "},
      {2, 0, "0"},
  };
  for (const auto &c : cases) {
    char text[16];
    // Filling with '#' shows where the terminating zero was written.
    memset(text, '#', sizeof text);
    EXPECT_EQ(BytesToSz(d, sizeof d, text, c.size), c.result) << c.size;
    EXPECT_EQ(std::string(text), c.text) << c.size;
  }
  const auto r = run_in_child([] {
    dbg_set_prefix("U:");
    dbg_set_output_level(DBG_MEMDUMP | DBG_CRIT);
    const uint8_t small[] = {0x00, 0x7F};
    dbg_memdump("Rx", small, sizeof small);
    uint8_t big[100];
    for (int i = 0; i < 100; ++i) big[i] = static_cast<uint8_t>(i);
    dbg_hexdump(DBG_CRIT, "Title", big, sizeof big);
    // INFO is not in the mask, so this dump prints nothing.
    dbg_hexdump(DBG_INFO, "hidden", big, 1);
  });
  // 177 - 5 characters of room for "Title": 57 bytes of hex, then the cut mark.
  std::string hex;
  for (int i = 0; i < 57; ++i) {
    char b[4];
    snprintf(b, sizeof b, "%.2X ", i);
    hex += b;
  }
  EXPECT_EQ(r.err, "U::Rx L:  2[00 7F ]\nU::Title L:100[" + hex + "...]\n");
}

TEST(DbgLog, AssertionReportedOnceAndCounted) {
  const auto r = run_in_child([] {
    dbg_set_prefix("U:");
    dbg_set_output_level(DBG_ASSERT);
    // The record is static because it keeps the count and a pointer to the file name between
    // calls.
    static DBG_ASSERT_RECORD_TYPE rec{0, 42, "0123456789/abcdefghij/klmnopqrst/uvw.cpp"  /* 40 characters */, "main_kerdos_mode"};
    for (int i = 0; i < 3; ++i) dbg_assert_report(&rec);
    printf("%u %s\n", rec.dwCount, rec.pcFile);
  });
  // The count reaches 3, and pcFile itself now points at the last 32 of the 40 characters.
  EXPECT_EQ(r.out, "3 89/abcdefghij/klmnopqrst/uvw.cpp\n");
  // Only the first of the three reports is printed.
  EXPECT_EQ(r.err, "U::\33[0;35mAssertion #1 \33[0m\33[1;33m@ 89/abcdefghij/klmnopqrst/uvw.cpp:42 in main_kerdos_mode()\n\33[0m");
}

TEST(TimeFunc, DifferencesAndConversions) {
  struct Case {
    timeval later, earlier, result;
    int before;
  } const cases[] = {
      {{5, 100}, {3, 200}, {1, 999900}, 0},
      {{5, 300}, {3, 200}, {2, 100}, 0},
      {{3, 0}, {5, 0}, {-2, 0}, 1},
      {{2, 3500000}, {1, 0}, {4, 500000}, 0},  // a fraction of more than a second moves over
      {{7, 7}, {7, 7}, {0, 0}, 0},
  };
  // The result is later minus earlier, and 1 is returned when later comes first; 5.000100 -
  // 3.000200 borrows a second to give 1.999900.
  for (const auto &c : cases) {
    timeval earlier = c.earlier, result{};
    EXPECT_EQ(time_diff_timeval(&result, &c.later, &earlier), c.before);
    EXPECT_EQ(result.tv_sec, c.result.tv_sec);
    EXPECT_EQ(result.tv_usec, c.result.tv_usec);
  }
  timespec later{10, 1000}, earlier{9, 999999999}, d{};
  // 10.000001000 - 9.999999999 borrows a second: 1001 ns.
  EXPECT_EQ(time_diff_timespec(&d, &later, &earlier), 0);
  EXPECT_EQ(d.tv_sec, 0);
  EXPECT_EQ(d.tv_nsec, 1001);

  timespec ts{};
  // 12345 ms splits into 12 s and 345 ms, and converts back unchanged.
  time_ms_to_timespec(12345, &ts);
  EXPECT_EQ(ts.tv_sec, 12);
  EXPECT_EQ(ts.tv_nsec, 345000000);
  EXPECT_EQ(time_timespec_to_ms(&ts), 12345);
  timeval tv{};
  time_ms_to_timeval(12345, &tv);
  EXPECT_EQ(tv.tv_usec, 345000);
  EXPECT_EQ(time_timeval_to_ms(&tv), 12345);

  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  // Start two seconds in the past; the upper bound of 3000 allows for a slow run.
  start.tv_sec -= 2;
  const int64_t e = time_elapsed_ms(&start);
  EXPECT_GE(e, 2000);
  EXPECT_LT(e, 3000);
  timeval wall{};
  gettimeofday(&wall, nullptr);
  wall.tv_sec -= 1;
  EXPECT_GE(time_elapsed_ms_timeval(&wall), 1000);
}
