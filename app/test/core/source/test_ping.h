// The ping test (test type 2), and the call of the device's ping that the path MTU test shares.
#pragma once

#include <cstdint>

#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_ip_diag.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tPingProgram;

// Creates the ping machine of the context's instance.
void reg_ping_state_machine(TEST_CTX_TYPE &ctx);

// The device's ping reports to the instance given with "-y" (MSG_CE_TEST_COMMON, data from byte 17):
inline constexpr uint16_t TEST_PING_EV_NO_ANSWER = 5;   // u32 icmp_seq
inline constexpr uint16_t TEST_PING_EV_REPLY = 6;       // u32, u8, u32 round trip at 22, u32 x 3 statistics
inline constexpr uint16_t TEST_PING_EV_STATISTICS = 7;  // u32 x 8 (sent, received, ...), u8 status
inline constexpr uint16_t TEST_PING_EV_FAILED = 8;      // nothing
inline constexpr uint16_t TEST_PING_STATISTICS_BODY = 2 + 33;
inline constexpr std::size_t TEST_PING_RECEIVED_AT = 21;  // message byte of the replies received

// One run of ping (IPv4, IP mode 0) or ping6 (IPv6, IP mode 1) to the target's address:
//   ping -I <service A's IPv4> -n -i <s> -M <mode> -y <index> -s <size> [-w <s>] [-c <count>] <address>
//   ping6 -I <interface> -i <s> -M <mode> -y <index> -s <size> [-w <s>] [-c <count>] <address>
// An address that is not valid ends the program process with 249 before anything runs, a target
// without IP mode with 250.
struct TEST_PING_CALL_TYPE {
  uint16_t wIntervalMs;
  const char *pcMtuMode;  // "-M": "dont", "do", "want"
  int iSize;              // "-s"
  int iDeadline;          // "-w" when not negative
  uint32_t dwCount;       // "-c" when not 0
  const char *pcIfName;   // ping6's interface (a 20-byte field of the line's record)
};
void start_ping_program(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, const TEST_IP_TARGET_TYPE &target,
                        const TEST_PING_CALL_TYPE &call);
