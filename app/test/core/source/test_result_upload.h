// The test-result upload test (test type 40): stored measurement reports, one named report or all
// of them, each in its stored forms, go to the configured FTP server. Before each upload ncftpls
// asks the server whether the name is taken; a taken name gets "-1", "-2", ... appended, and the
// file then goes up from a private copy in /home under the new name.
#pragma once

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tResultCheckProgram;
extern const TEST_PROGRAM_ROW_TYPE tResultUploadProgram;
extern const TEST_PROGRAM_ROW_TYPE tResultCheckFtpsProgram;
extern const TEST_PROGRAM_ROW_TYPE tResultUploadFtpsProgram;

struct TEST_CTX_TYPE;

void reg_test_result_upload_state_machine(TEST_CTX_TYPE &ctx);
