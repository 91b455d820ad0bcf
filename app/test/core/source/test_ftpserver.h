// The FTP server test (test type 9).
#pragma once

#include "test/core/source/test_ctrl.h"

// Creates the FTP server machine of the context's instance.
void reg_ftpserver_state_machine(TEST_CTX_TYPE &ctx);
