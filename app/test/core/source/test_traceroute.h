// The traceroute test (test type 3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tTracerouteProgram;

struct TEST_CTX_TYPE;

// Creates the traceroute machine of the context's instance.
void reg_traceroute_state_machine(TEST_CTX_TYPE &ctx);

// The device's traceroute reports to the instance given with "-b" (MSG_CE_TEST_COMMON, event u16 at
// 15..16): 9 the destination's address as text from byte 17; 10 one hop (the record below from
// byte 17); 11 the trace has finished.
inline constexpr uint16_t TEST_TRACEROUTE_EV_DESTINATION = 9;
inline constexpr uint16_t TEST_TRACEROUTE_EV_HOP = 10;
inline constexpr uint16_t TEST_TRACEROUTE_EV_DONE = 11;

struct TEST_TRACEROUTE_HOP_TYPE {
  be16 wHop;           // 17
  be16 wAnswers;       // 19
  uint8_t boAddress;   // 21 the hop's address is given
  char acText[80];     // 22
  uint8_t abAddress[16];  // 102: IPv4 (IP_ADDR_NUMB_TYPE) in the first four bytes, or IPv6
  be16 wRttMs;         // 118
  be16 wRttUs;         // 120
};
static_assert(sizeof(TEST_TRACEROUTE_HOP_TYPE) == 105);
