// What the firmware and configuration update tests share: the FTP account of the update server,
// the download of one file by ncftpget under a control process (the account in a login file that
// only the application reads, never on the command line) and the progress record of the download.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/update/update_check.h"
#include "test/core/source/test_program.h"

struct TEST_CTX_TYPE;

// The service slot of the maintenance service: its tests use the maintenance account.
inline constexpr uint32_t TEST_UPDATE_MAINTENANCE_SLOT = 12;
inline constexpr std::size_t TEST_UPDATE_LOGIN_SIZE = 256;

// The device record as the file names need it (the process's copy of the configuration).
UPDATE_CHECK_DEVICE test_update_device();

// Starts ncftpget for the context's instance: remote file `name` under the server's folder into
// `folder`; the client text "<kind> ...". The account: the maintenance account when service A is the
// maintenance service, else the server record (197 bytes) with the derived account for the marker
// user when `derived`. The login file's path goes to `login` (removed by test_update_remove_login).
// False (logged) when no account or login file could be had: nothing was started.
bool test_update_start_download(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, const char *kind,
                                const char *folder, const char *name, const uint8_t *record, bool derived,
                                char login[TEST_UPDATE_LOGIN_SIZE]);
void test_update_remove_login(char login[TEST_UPDATE_LOGIN_SIZE]);

// The context instance's end record after its program ended with the wait status `status`: a stop
// (error `stopped`) stays a stop; an exit with 0 is a success; any other end is error `failed`, an
// exit other than 0 recorded as the exit status `failed_exit`.
void test_update_end_record(TEST_CTX_TYPE &ctx, int status, uint8_t stopped, uint8_t failed, uint8_t failed_exit);

// The progress event 13 of ncftpget as the menu's record (bytes 29, u32 30..33, 34, u32 35..38 and
// 54 of the event; the u32 values little-endian in the record).
void test_update_send_progress(TEST_CTX_TYPE &ctx, uint8_t record);
