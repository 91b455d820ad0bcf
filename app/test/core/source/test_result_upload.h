// The test-result upload test (test type 40): stored measurement reports, one named report or all
// of them, each in its stored forms, go to the configured FTP server. Before each upload ncftpls
// asks the server whether the name is taken; a taken name gets "-1", "-2", ... appended, and the
// file then goes up from a private copy in /home under the new name.
#pragma once

struct TEST_CTX_TYPE;

void reg_test_result_upload_state_machine(TEST_CTX_TYPE &ctx);
