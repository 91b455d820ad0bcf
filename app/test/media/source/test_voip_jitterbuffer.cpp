/*
 * Builds the argument vector for the jitter-buffer emulator from one call's settings. Each of the
 * sixteen options is formatted into its own fixed buffer inside the output, and the vector's
 * pointers aim at those buffers, so the output must stay in place while the vector is in use. The
 * vector is the program name, the options in a fixed order, and a closing null pointer.
 */
#include "test/media/source/test_voip_jitterbuffer.h"

#include <cstdio>
#include <cstring>

void voip_emulator_argv(const VOIP_EMULATOR_ARGS_TYPE &in, VOIP_EMULATOR_ARGV_TYPE *out) {
  // Zeroing first leaves options 11 and 12 as empty strings when the buffer is fixed. It also
  // leaves every buffer terminated if a later snprintf cuts a text.
  std::memset(out, 0, sizeof(*out));
  const bool adaptive = in.bJitterBufferMode == 1;
  // One byte more than the 20 copied, and zeroed, so the name stays terminated even when strncpy
  // fills all 20 characters.
  char name[VOIP_EMULATOR_NAME_SIZE + 1] = {};
  if (in.pcDeviceName != nullptr) {
    std::strncpy(name, in.pcDeviceName, VOIP_EMULATOR_NAME_SIZE);
  }
  const char *address = in.pcOwnAddress != nullptr ? in.pcOwnAddress : "";
  const char *first = in.pcFirstInterface != nullptr ? in.pcFirstInterface : "";
  char(*a)[VOIP_EMULATOR_ARG_SIZE] = out->a1cArg;
  std::snprintf(a[0], VOIP_EMULATOR_ARG_SIZE, "-l%d", in.bTestIndex);
  std::snprintf(a[1], VOIP_EMULATOR_ARG_SIZE, "-t%d", in.bTestIndex);
  std::snprintf(a[2], VOIP_EMULATOR_ARG_SIZE, "-y%d", in.bCallIndex);
  std::snprintf(a[3], VOIP_EMULATOR_ARG_SIZE, "-a%s", address);
  std::snprintf(a[4], VOIP_EMULATOR_ARG_SIZE, "-p%d", in.wRemotePort2);
  std::snprintf(a[5], VOIP_EMULATOR_ARG_SIZE, "-b%d", in.wEmulatorValue);
  std::snprintf(a[6], VOIP_EMULATOR_ARG_SIZE, "-r%d", in.wRemotePort1);
  // An adaptive buffer passes its first value here, and its other two go to -f and -g. A fixed
  // buffer passes only its fixed value.
  std::snprintf(a[7], VOIP_EMULATOR_ARG_SIZE, "-j%d", adaptive ? in.a3wAdaptiveValue[0] : in.wFixedValue);
  std::snprintf(a[8], VOIP_EMULATOR_ARG_SIZE, "-e%d", in.bRemoteOption);
  std::snprintf(a[9], VOIP_EMULATOR_ARG_SIZE, "-s%d", in.wCodecParameter);
  std::snprintf(a[10], VOIP_EMULATOR_ARG_SIZE, "%s", adaptive ? "-x1" : "-x0");
  // Without the adaptive buffer the two options stay in their places as empty arguments.
  if (adaptive) {
    std::snprintf(a[11], VOIP_EMULATOR_ARG_SIZE, "-f%d", in.a3wAdaptiveValue[1]);
    std::snprintf(a[12], VOIP_EMULATOR_ARG_SIZE, "-g%d", in.a3wAdaptiveValue[2]);
  }
  std::snprintf(a[13], VOIP_EMULATOR_ARG_SIZE, "-i%s", name);
  // Only modes 1 and 2 are passed as they are; every other mode becomes -v0.
  std::snprintf(a[14], VOIP_EMULATOR_ARG_SIZE, "%s", in.bVlanMode == 2 ? "-v2" : in.bVlanMode == 1 ? "-v1" : "-v0");
  // -P1 whenever "ppp" appears anywhere in the first interface's name. A null name was turned into
  // "" above, so strstr gets no null.
  std::snprintf(a[15], VOIP_EMULATOR_ARG_SIZE, "%s", std::strstr(first, "ppp") != nullptr ? "-P1" : "-P0");
  out->apcArgv[0] = VOIP_EMULATOR_PROGRAM;
  for (std::size_t i = 0; i < VOIP_EMULATOR_NOF_OPTIONS; ++i) {
    out->apcArgv[i + 1] = a[i];
  }
  out->apcArgv[VOIP_EMULATOR_NOF_OPTIONS + 1] = nullptr;
}
