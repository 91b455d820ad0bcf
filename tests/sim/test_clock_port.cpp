// The host's clock port: the time scale of the timer service, taken from the environment in a
// sandbox root only.
#include <cstdlib>

#include <gtest/gtest.h>

#include "common_lib/platform/clock_port.h"
#include "support/sandbox.h"

namespace {

TEST(ClockPort, TimeScaleComesFromTheEnvironmentInASandboxOnly) {
  setenv("APPCORE_TIME_SCALE", "20", 1);
  // The root's value is copied into a string, because unsetenv may invalidate the pointer getenv
  // returned; it is put back at the end.
  const char *old_root = getenv("APPCORE_ROOT");
  const std::string kept = old_root != nullptr ? old_root : "";
  unsetenv("APPCORE_ROOT");
  // With no sandbox root, the scale set to 20 is ignored and the result is 1.
  EXPECT_EQ(clock_port_time_scale(), 1u) << "not in a sandbox root";
  {
    testsupport::TempRoot root;
    struct Case {
      const char *text;
      uint32_t scale;
    };
    // Only whole numbers from 1 to 1000 are taken. Zero, 1001, negatives, empty text, trailing
    // letters and values beyond 64 bits all give 1.
    const Case cases[] = {{"20", 20}, {"1", 1}, {"1000", 1000}, {"0", 1}, {"1001", 1},
                          {"-5", 1},  {"", 1},  {"2x", 1},      {"x", 1}, {"99999999999999999999", 1}};
    // Stderr is captured so the warning for a refused value can be checked.
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
      setenv("APPCORE_TIME_SCALE", c.text, 1);
      EXPECT_EQ(clock_port_time_scale(), c.scale) << c.text;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("APPCORE_TIME_SCALE=2x ignored"), std::string::npos);
    unsetenv("APPCORE_TIME_SCALE");
    EXPECT_EQ(clock_port_time_scale(), 1u);
  }
  if (old_root != nullptr) setenv("APPCORE_ROOT", kept.c_str(), 1);
}

}  // namespace
