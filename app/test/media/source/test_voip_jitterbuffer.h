// The command line of the jitter-buffer emulator zelvo_ethmon, which runs beside a VoIP call on
// the call's RTP stream with the VoIP profile's jitter-buffer settings.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char *VOIP_EMULATOR_PROGRAM = "zelvo_ethmon";
inline constexpr std::size_t VOIP_EMULATOR_NOF_OPTIONS = 16;
inline constexpr std::size_t VOIP_EMULATOR_ARG_SIZE = 64;
inline constexpr std::size_t VOIP_EMULATOR_NAME_SIZE = 20;  // the device name of the line information

// What the command line is built from.
struct VOIP_EMULATOR_ARGS_TYPE {
  uint8_t bTestIndex;
  uint8_t bCallIndex;
  const char *pcOwnAddress;   // text of the own IPv4 or IPv6 address
  uint16_t wRemotePort1, wRemotePort2;
  uint16_t wEmulatorValue;    // of the VoIP profile
  uint8_t bRemoteOption;
  uint8_t bJitterBufferMode;  // 1 = adaptive
  uint16_t wFixedValue;
  uint16_t a3wAdaptiveValue[3];
  uint16_t wCodecParameter;
  const char *pcDeviceName;   // at most VOIP_EMULATOR_NAME_SIZE characters are taken
  uint8_t bVlanMode;
  const char *pcFirstInterface;
};

// The argument vector: the program name, the sixteen options, a null pointer.
struct VOIP_EMULATOR_ARGV_TYPE {
  char a1cArg[VOIP_EMULATOR_NOF_OPTIONS][VOIP_EMULATOR_ARG_SIZE];
  const char *apcArgv[VOIP_EMULATOR_NOF_OPTIONS + 2];
};

// Fills the vector; texts too long for an argument are cut, never run over.
void voip_emulator_argv(const VOIP_EMULATOR_ARGS_TYPE &in, VOIP_EMULATOR_ARGV_TYPE *out);
