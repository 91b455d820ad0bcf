/*
 * Builds what the update tests need around one ncftpget download: the device record for file
 * names, the account and its login file, the program's start with its environment, the end record
 * from the wait status, and the progress record for the menu. test_update_start_download leaves
 * the login file's path in the caller's buffer. The caller later hands that buffer to
 * test_update_remove_login, and each new start calls it first, so a file from the previous
 * download does not stay behind.
 */
#include "test/core/source/test_update_download.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Byte offsets in the whole message, header included: each of the first two fields is one byte
// followed by a big-endian u32, and the percent is a single byte at 54.
constexpr std::size_t EV_SIZE_AT = 29, EV_RATE_AT = 34, EV_PERCENT_AT = 54;
// 1 + 4 + 1 + 4 + 1 bytes: byte, u32, byte, u32, percent.
constexpr std::size_t RECORD_SIZE = 11;  // after the record id

}  // namespace

UPDATE_CHECK_DEVICE test_update_device() {
  const DEVICE_CONFIG_TYPE &d = test_process_conf().tDeviceConfig;
  UPDATE_CHECK_DEVICE u{};
  u.bModel = d.bModelId;
  u.iSerial = static_cast<int32_t>(d.dwSerialNumber.get());
  // Only the first three version bytes are copied.
  memcpy(u.abVersion, d.abFwVersion, 3);
  u.bLetter = d.bVariantIndex;
  u.cVariant = static_cast<char>(d.bVariantChar);
  u.cEdition = static_cast<char>(d.bEditionChar);
  return u;
}

// Example: when bError is not `stopped`, an exit(0) gives result 1 and error 0, and an exit(3)
// gives error `failed` with exit status `failed_exit`. A kill by a signal gives error `failed` and
// leaves bExitStatus as it was.
void test_update_end_record(TEST_CTX_TYPE &ctx, int status, uint8_t stopped, uint8_t failed, uint8_t failed_exit) {
  TEST_END_RECORD_TYPE &r = ctx.ptInst->tEndRecord;
  r.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  // A stop keeps its error, and the exit status just read from `status`.
  if (r.bError == stopped) {
    r.bResult = 0;
  } else if (r.boNormalExited && r.bExitStatus == 0) {
    r.bResult = 1;
    r.bError = 0;
  } else {
    r.bResult = 0;
    r.bError = failed;
    if (r.boNormalExited) r.bExitStatus = failed_exit;
  }
}

void test_update_remove_login(char login[TEST_UPDATE_LOGIN_SIZE]) {
  if (login[0] != '\0') unlink(login);
  login[0] = '\0';
}

bool test_update_start_download(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, const char *kind,
                                const char *folder, const char *name, const uint8_t *record, bool derived,
                                char login[TEST_UPDATE_LOGIN_SIZE]) {
  // Any login file of an earlier start is removed first, even when this start then fails.
  test_update_remove_login(login);
  const UPDATE_CHECK_DEVICE d = test_update_device();
  std::string host, dir, user, password;
  // The maintenance slot ignores `record` and `derived`; dir stays empty, so the remote path is
  // `name` alone.
  if (ctx.ptInst->dwServiceA == TEST_UPDATE_MAINTENANCE_SLOT) {
    if (!update_check_maintenance_account(&host, &user, &password)) {
      TEST_LOG("no maintenance account, no download");
      return false;
    }
  } else {
    if (record == nullptr) {
      TEST_LOG("no server record of the index configured, no download");
      return false;
    }
    // The record's text from byte 1 gives the host and the folder; byte 0 is not read here.
    const UPDATE_CHECK_DOWNLOAD_TARGET t = update_check_download_target(reinterpret_cast<const char *>(&record[1]));
    host = t.host;
    dir = t.dir;
    if (!update_check_account(record, d, derived, &user, &password)) {
      TEST_LOG("no account of the server record, no download");
      return false;
    }
  }
  const std::string secrets = update_check_private_folder();
  const std::string file = secrets.empty() ? "" : update_check_write_login_file(secrets, host, user, password);
  // A path too long for the login buffer is unlinked again rather than kept truncated.
  if (file.empty() || file.size() >= TEST_UPDATE_LOGIN_SIZE) {
    if (!file.empty()) unlink(file.c_str());
    TEST_LOG("cannot write the login file of the download");
    return false;
  }
  // The path is copied only after it is known to fit, so `login` never names a cut-off file.
  snprintf(login, TEST_UPDATE_LOGIN_SIZE, "%s", file.c_str());
  const std::string remote = dir + name;
  char type_env[32], testno_env[32];
  snprintf(type_env, sizeof type_env, "NCFTPGET_TYPE=%hhu", static_cast<unsigned char>(1));
  snprintf(testno_env, sizeof testno_env, "NCFTPGET_TESTNO=%hhu", ctx.ptInst->bTestId);
  const std::string client = "NCFTPLS_CLNT=" + update_check_client_text(kind, d);
  const char *env[] = {type_env, testno_env, client.c_str(), nullptr};
  // The account reaches ncftpget only through "-f" and the login file; argv holds the host, local
  // folder and remote path.
  const char *argv[] = {"ncftpget", "-t", "5", "-f", login, host.c_str(), folder, remote.c_str(), nullptr};
  test_program_start(ctx, row, argv, 0, env);
  return true;
}

void test_update_send_progress(TEST_CTX_TYPE &ctx, uint8_t record) {
  LX_MSG_TYPE *m = ctx.ptMsg;
  const std::size_t end = LX_MSG_HEADER_SIZE + msg_body_length(m);
  // Byte 54 must be inside the message, so the message needs at least 55 bytes.
  if (end <= EV_PERCENT_AT) {
    TEST_LOG("progress report too short (%zu bytes), ignored", end);
    return;
  }
  const uint8_t *e = msg_bytes(m);
  uint8_t r[RECORD_SIZE] = {};
  r[0] = e[EV_SIZE_AT];
  // Each u32 is read big-endian from the event and stored little-endian in the record.
  put_le32(&r[1], get_be32(&e[EV_SIZE_AT + 1]));
  r[5] = e[EV_RATE_AT];
  put_le32(&r[6], get_be32(&e[EV_RATE_AT + 1]));
  r[10] = e[EV_PERCENT_AT];
  send_msg_mc_test_with_union(ctx, record, r, sizeof r);
}
