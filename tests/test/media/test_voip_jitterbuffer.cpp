// The jitter-buffer emulator's command line: sixteen options in their order, the adaptive values
// only in adaptive mode (empty arguments otherwise), bounded texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/media/source/test_voip_jitterbuffer.h"

namespace {

// Runs voip_emulator_argv and copies its null-terminated apcArgv into strings, so the tests
// compare the whole command line by value.
std::vector<std::string> argv_of(const VOIP_EMULATOR_ARGS_TYPE &in) {
  VOIP_EMULATOR_ARGV_TYPE out;
  voip_emulator_argv(in, &out);
  std::vector<std::string> v;
  for (const char *const *p = out.apcArgv; *p != nullptr; ++p) v.emplace_back(*p);
  return v;
}

// Jitter-buffer mode 0 (fixed), with the adaptive values set anyway, so the test can show they
// stay off the command line.
VOIP_EMULATOR_ARGS_TYPE fixed_mode() {
  VOIP_EMULATOR_ARGS_TYPE in{};
  in.bTestIndex = 3;
  in.bCallIndex = 0;
  in.pcOwnAddress = "192.0.2.1";
  in.wRemotePort1 = 40000;
  in.wRemotePort2 = 40001;
  in.wEmulatorValue = 12;
  in.bRemoteOption = 2;
  in.bJitterBufferMode = 0;
  in.wFixedValue = 60;
  in.a3wAdaptiveValue[0] = 20, in.a3wAdaptiveValue[1] = 10, in.a3wAdaptiveValue[2] = 200;
  in.wCodecParameter = 8;
  in.pcDeviceName = "eth0";
  in.bVlanMode = 0;
  in.pcFirstInterface = "eth0";
  return in;
}

// In fixed mode -j carries wFixedValue (60) and the two adaptive slots stay as empty arguments. -p
// takes wRemotePort2 and -r wRemotePort1.
TEST(VoipEmulatorArgv, FixedModeLeavesTheAdaptiveOptionsEmpty) {
  EXPECT_EQ(argv_of(fixed_mode()),
            (std::vector<std::string>{"zelvo_ethmon", "-l3", "-t3", "-y0", "-a192.0.2.1", "-p40001", "-b12", "-r40000",
                                      "-j60", "-e2", "-s8", "-x0", "", "", "-ieth0", "-v0", "-P0"}));
}

TEST(VoipEmulatorArgv, AdaptiveModeVlanPppAndBoundedTexts) {
  VOIP_EMULATOR_ARGS_TYPE in = fixed_mode();
  // In adaptive mode -j takes a3wAdaptiveValue[0] (20), and -f and -g take [1] (10) and [2] (200).
  in.bJitterBufferMode = 1;
  in.bVlanMode = 2;
  in.pcFirstInterface = "ppp0";
  in.pcOwnAddress = "2001:db8::1";
  in.pcDeviceName = "a-device-name-longer-than-twenty";
  const std::vector<std::string> v = argv_of(in);
  ASSERT_EQ(v.size(), 17U);
  EXPECT_EQ(v[4], "-a2001:db8::1");
  EXPECT_EQ(v[8], "-j20");
  EXPECT_EQ(v[11], "-x1");
  EXPECT_EQ(v[12], "-f10");
  EXPECT_EQ(v[13], "-g200");
  // The device name is cut to its first 20 characters, "a-device-name-longer".
  EXPECT_EQ(v[14], "-ia-device-name-longer");
  EXPECT_EQ(v[15], "-v2");
  EXPECT_EQ(v[16], "-P1");
  // VLAN mode 7 comes out as -v0, and a null own address as a bare "-a".
  in.bVlanMode = 7;
  in.pcOwnAddress = nullptr;
  EXPECT_EQ(argv_of(in)[15], "-v0");
  EXPECT_EQ(argv_of(in)[4], "-a");
}

}  // namespace
