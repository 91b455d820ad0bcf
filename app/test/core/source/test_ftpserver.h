// The FTP server test (test type 9).
#pragma once

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tFtpserverProgram;

// Creates the FTP server machine of the context's instance.
void reg_ftpserver_state_machine(TEST_CTX_TYPE &ctx);
