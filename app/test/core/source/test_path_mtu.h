// The path MTU test (test type 30).
#pragma once

#include <cstdint>

#include "common_lib/net/ip_records.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tPathMtuPing;
extern const TEST_PROGRAM_ROW_TYPE tPathMtuPing6;

struct TEST_CTX_TYPE;

// Creates the path MTU machine of the context's instance.
void reg_path_mtu_state_machine(TEST_CTX_TYPE &ctx);

// The search after a run (exposed for the table tests): the run's exit code (-1 when it ended by a
// signal) and whether it saw replies move the bounds; true while the search goes on with the new
// size, false when the bounds have crossed (*mtu then holds the high bound, negative when no size
// above the pre-test passed).
struct TEST_PATH_MTU_SEARCH_TYPE {
  int32_t iLow, iHigh, iSize;
};
bool test_path_mtu_search_step(TEST_PATH_MTU_SEARCH_TYPE *s, bool passed, int32_t *mtu);

// The MTU of the line's first interface ("/sys/class/net/<name>/mtu"); 65535 when the file cannot be
// read or does not hold a plain decimal MTU.
int32_t test_interface_mtu(const VL_IP_INFO_TYPE &info);
