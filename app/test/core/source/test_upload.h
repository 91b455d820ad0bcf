// The upload tests: FTP upload (type 14, the uploader "ncftpput") and the HTTP upload to a quoll
// server (type 26, the uploader "zelvo_quoll_upload"). One machine for both: N uploaders run in
// parallel, each under a control process of its own (an upload instance); they write their progress
// into a shared area of the test (test_upload_calc.h), which the test reads once a second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tUploadInstProgram;
extern const TEST_PROGRAM_ROW_TYPE tQuollUploadInstProgram;

// Create the type machine of the context's instance.
void reg_upload_state_machine(TEST_CTX_TYPE &ctx);
void reg_quoll_upload_state_machine(TEST_CTX_TYPE &ctx);

// The shared area's base names; the area of a test is "<base>_<test index>".
inline constexpr const char *TEST_UPLOAD_SHM_BASE = "/UPLOAD_SHMEM_ID";
inline constexpr const char *TEST_QUOLL_UPLOAD_SHM_BASE = "/QUOLL_UPLOAD_SHMEM_ID";

// The remote directory and file name of an upload: the server string's directory (has_dir: the
// string had a "/"; dir: the text after it) joined to the file name with a "/" and cut at the last
// "/" ("/dir", "name"); without a directory "." and the file name. False when it does not fit.
bool test_upload_remote_path(bool has_dir, const char *dir, const char *file, char *out_dir, std::size_t dir_size,
                             char *out_name, std::size_t name_size);

// The reported exit status of an uploader's own status above 100 (FTP upload).
uint8_t test_upload_exit_status(uint8_t status);
// The quoll uploader's: 7, 28, 55, 100 mapped, every other value 0.
uint8_t test_quoll_upload_exit_status(uint8_t status);

// "%" escapes of every byte outside the unreserved characters of a URL (A-Z a-z 0-9 - . _ ~). False
// when it does not fit.
bool test_upload_percent_encode(const char *in, char *out, std::size_t size);
