// The Ookla speed test (test type 32) and what it hands to and takes from ookla_ctrl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tOoklaProgram;

// Create the type machine of the context's instance.
void reg_ookla_speedtest_state_machine(TEST_CTX_TYPE &ctx);

// The settings event (169): from message byte 17.
struct OOKLA_SETTINGS_TYPE {
  uint8_t bSelection;     // IP-profile byte 694: 0 no server record needed, 1 the record must name one
  uint8_t bServerIndex;   // IP-profile byte 695
  uint8_t abServer[80];   // the server record (byte 0 and bytes 1..4 all zero: none)
  uint8_t boPppLine;      // the virtual-line flag: the test's line has connection type 1 (PPP)
  uint8_t bLineByte;      // byte 268 of the line information
};
static_assert(sizeof(OOKLA_SETTINGS_TYPE) == 84);
inline constexpr uint16_t OOKLA_COMMAND_BODY = 86;  // every event to ookla_ctrl

// A result of event 172 (from message byte 17): byte 0 the kind, 0..4 (4 the final result).
inline constexpr std::size_t OOKLA_RESULT_SIZE = 184;
inline constexpr uint8_t OOKLA_RESULT_FINAL = 4;

// The result in the menu's form, in place: its texts from UTF-8 to ISO-8859-1 (at most 30 bytes of
// each), its u32 fields little-endian. False (nothing changed) for a kind above 4.
bool ookla_convert_result(uint8_t record[OOKLA_RESULT_SIZE]);
