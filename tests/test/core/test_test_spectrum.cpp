// The spectrum analyzer test (type 71) against hwstub as sp_ctrl, in test_ctrl run by the test
// process (module_stub.h), and its linear-equation solver and polynomial fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test/core/module_stub.h"
#include "test/core/source/test_spectrum.h"

namespace testctrltest {
namespace {

bool has(const std::vector<std::string> &lines, size_t i, const std::string &text) {
  return i < lines.size() && lines[i].find(text) != std::string::npos;
}

int16_t sample(unsigned i) { return static_cast<int16_t>(static_cast<int>(i) * 211 - 27000); }

// sp_ctrl's samples of a sweep: u32, u16, 256 signed samples, all most significant byte first.
std::string samples_hex() {
  Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  for (unsigned i = 0; i < 256; ++i) {
    b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample(i)) >> 8));
    b.push_back(static_cast<uint8_t>(sample(i)));
  }
  return hex(b);
}

// The menu's new parameters: u32 and u16, least significant byte first.
Bytes parameters(uint32_t p1, uint16_t p2) {
  Bytes b(6);
  put_le32(b.data(), p1);
  put_le16(b.data() + 4, p2);
  return b;
}

class SpectrumTest : public ModuleTest {};

// The first sweep with the presets; its samples reach the menu in two records of 128, block 1 with
// samples 128 to 255, every value least significant byte first. Two parameter changes before the
// sweep's end send one stop, and the next sweep runs with the last parameters; a stop ends the test
// at the following sweep end.
TEST_F(SpectrumTest, SweepsParametersAndStop) {
  ModuleStub sp(here, "sp_ctrl", IPC_SP_CTRL,
                "times=1 then=MSG_CE_TEST_COMMON/136 reply MSG_CE_TEST_COMMON be16@15=139 hex@17=" + samples_hex() +
                    "\n");
  ASSERT_TRUE(sp.ready());
  activate(1, 71, IPC_SP_CTRL);
  ASSERT_TRUE(run_until([&] { return records(1).size() >= 2; }));
  EXPECT_TRUE(has(sp.received(), 0, "body[10]=008800248f60017700c8")) << sp.received()[0];
  const std::vector<Bytes> recs = records(1);
  ASSERT_EQ(recs.size(), 2u);
  for (uint8_t block = 0; block < 2; ++block) {
    SCOPED_TRACE(int(block));
    ASSERT_EQ(recs[block].size(), 264u);
    EXPECT_EQ(Bytes(recs[block].begin(), recs[block].begin() + 8), (Bytes{108, block, 4, 3, 2, 1, 6, 5}));
    for (unsigned i = 0; i < 128; ++i) {
      const unsigned n = block * 128 + i;
      ASSERT_EQ(static_cast<int16_t>(get_le16(&recs[block][8 + 2 * i])), sample(n)) << "sample " << n;
    }
  }

  menu(1, 27, parameters(2400000, 500));
  menu(1, 27, parameters(0x01020304, 0x0A0B));
  ASSERT_TRUE(run_until([&] { return sp.received().size() >= 3; }));
  const std::vector<std::string> rx = sp.received();
  EXPECT_TRUE(has(rx, 1, "body[3]=0089+1*00")) << "one stop";
  EXPECT_TRUE(has(rx, 2, "body[10]=0088010203040a0b00c8")) << rx[2];

  stop(1);
  ASSERT_TRUE(run_until([&] { return type_state(1) == 0; }));
  EXPECT_TRUE(has(sp.received(), 3, "body[3]=0089+1*00"));
  EXPECT_EQ(records(1).size(), 2u) << "no end record of its own";
  const TEST_END_RECORD_TYPE &e = end_record(1);
  EXPECT_EQ((std::vector<int>{e.bResult, e.bError}), (std::vector<int>{1, 97}));
  release(1);
  EXPECT_EQ(here.state(1), TEST_STATE_IDLE);
}

// A stop while a parameter change is pending sends no second stop and ends at the next sweep end;
// short samples are dropped; an error report ends the test at once; a queue that is not sp_ctrl's
// ends it with result 0.
TEST_F(SpectrumTest, StopWhilePendingShortSamplesErrorAndBadQueue) {
  ModuleStub sp(here, "sp_ctrl", IPC_SP_CTRL, "on=MSG_CE_TEST_COMMON/137 drop\n");
  ASSERT_TRUE(sp.ready());
  activate(2, 71, IPC_SP_CTRL);
  report(2, 139, Bytes(517, 0));
  EXPECT_TRUE(records(2).empty());
  EXPECT_NE(here.log().find("samples with 519 body bytes too short, dropped"), std::string::npos);
  menu(2, 27, parameters(1, 2));
  stop(2);
  EXPECT_EQ(type_state(2), 1u);
  report(2, 138);
  EXPECT_EQ(type_state(2), 0u);
  release(2);

  activate(3, 71, IPC_SP_CTRL);
  ASSERT_TRUE(sp.wait_received(3));
  std::vector<std::string> rx = sp.received();
  EXPECT_TRUE(has(rx, 1, "body[3]=0089")) << "the one stop";
  EXPECT_TRUE(has(rx, 2, "body[10]=0088")) << "the next test's start, no second stop before it";
  failure(3, false);
  EXPECT_EQ(type_state(3), 0u);
  release(3);

  activate(4, 71, IPC_XDSL_CTRL);
  EXPECT_EQ(type_state(4), 0u);
  EXPECT_EQ(end_record(4).bResult, 0);
  EXPECT_NE(here.log().find("is no row of sp_ctrl"), std::string::npos);
  release(4);
  EXPECT_EQ(here.state(4), TEST_STATE_IDLE);
}

TEST(GaussElimination, SolvesWithRowSwaps) {
  // 2x + y - z = 8, -3x - y + 2z = -11, -2x + y + 2z = -3: (2, 3, -1); the second row's larger pivot
  // is swapped up.
  double a[] = {2, 1, -1, 8, -3, -1, 2, -11, -2, 1, 2, -3};
  double x[3];
  gaussEliminationLS(3, 4, a, x);
  EXPECT_NEAR(x[0], 2, 1e-12);
  EXPECT_NEAR(x[1], 3, 1e-12);
  EXPECT_NEAR(x[2], -1, 1e-12);
  EXPECT_EQ(a[0], -3) << "the larger pivot's row on top";

  // Pivots of equal magnitude: the upper row stays.
  double b[] = {1, 1, 3, -1, 1, 1};
  double y[2];
  gaussEliminationLS(2, 3, b, y);
  EXPECT_EQ((std::vector<double>{b[0], b[1], b[2]}), (std::vector<double>{1, 1, 3}));
  EXPECT_NEAR(y[0], 1, 1e-12);
  EXPECT_NEAR(y[1], 2, 1e-12);
}

TEST(PolynomialFit, FitsRefusesAndReportsNoSolution) {
  const double x[] = {-2, -1, 0, 1, 2, 3};
  double y[6];
  for (int i = 0; i < 6; ++i) y[i] = 1 + 2 * x[i] + 3 * x[i] * x[i];
  double c[3] = {};
  ASSERT_TRUE(polynomial_least_squares_fit(c, 6, x, y, 2));
  EXPECT_NEAR(c[0], 1, 1e-9);
  EXPECT_NEAR(c[1], 2, 1e-9);
  EXPECT_NEAR(c[2], 3, 1e-9);

  // A straight line through noisy points: the least-squares line.
  const double ly[] = {-3.1, -1, 0.9, 3.1, 5, 6.9};
  ASSERT_TRUE(polynomial_least_squares_fit(c, 6, x, ly, 1));
  EXPECT_NEAR(c[1], 2.0, 0.05);

  double untouched[2] = {7, 7};
  EXPECT_FALSE(polynomial_least_squares_fit(untouched, 6, x, y, -1));
  EXPECT_FALSE(polynomial_least_squares_fit(untouched, 6, x, y, POLYNOMIAL_FIT_MAX_DEGREE + 1));
  EXPECT_EQ(untouched[0], 7);

  // Every point at one x: no line is determined.
  const double same[] = {1, 1, 1};
  const double sy[] = {2, 2, 2};
  EXPECT_FALSE(polynomial_least_squares_fit(c, 3, same, sy, 1));
}

}  // namespace
}  // namespace testctrltest
