// The download test (test types 13, HTTP, and 15, FTP).
#pragma once

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tDownloadProgram;

// Creates the download machine of the context's instance.
void reg_download_state_machine(TEST_CTX_TYPE &ctx);

// The environment variable that names the program's login file (a 0600 file of two lines, "user
// NAME" and "pass PASSWORD"): the account never goes on a command line or into the URL.
inline constexpr const char *TEST_DOWNLOAD_LOGIN_ENV = "AXEL_LOGIN_FILE";
