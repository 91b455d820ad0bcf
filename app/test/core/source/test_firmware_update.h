// The firmware update test (test types 38 and 90): looks on the update server for a firmware of the
// device, tells the menu the version found and, once the user confirms, downloads it.
#pragma once

#include <string>

#include "common_lib/update/update_check.h"
#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tFirmwareCheckProgram;
extern const TEST_PROGRAM_ROW_TYPE tFirmwareDownloadProgram;

// Creates the firmware update machine of the context's instance.
void reg_firmware_update_state_machine(TEST_CTX_TYPE &ctx);

// The name of the firmware file of a stored status {state, major, minor, build} for the device:
// "F-Rmmnnbb<letter><variant>.BI5" ("B" for a build that is not 0; "*" for the letter and variant
// of edition "P").
std::string test_firmware_file_name(const uint8_t status[4], const UPDATE_CHECK_DEVICE &d);
