// The test-result upload test: the report list, the server address, the name check and the upload
// of each file in turn, each under a control process: ncftpls and ncftpput for an FTP server, lftp
// for an FTPS server. The account goes to the ncftp programs in a login file only the application
// reads (removed when the program has ended), to lftp's password in its environment; never on a
// command line.
#include "test/core/source/test_result_upload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/root_path.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/update/update_check.h"
#include "test/core/source/test_program.h"
#include "test/core/source/test_result_files.h"
#include "test/core/source/test_server_string.h"
#include "test/core/source/test_update_download.h"

namespace {

// IDLE waits for activation, STARTING waits for the name lookup, and RUNNING runs the name checks
// and uploads. END_AWAITING waits for the program to exit after the last file, STOPPING waits for
// the lookup to stop, and KILL waits for a terminated program.
enum RESULT_UPLOAD_STATE_TYPE : uint32_t {
  TEST_RESULT_UPLOAD_STATE_IDLE = 0,
  TEST_RESULT_UPLOAD_STATE_STARTING = 1,
  TEST_RESULT_UPLOAD_STATE_RUNNING = 2,
  TEST_RESULT_UPLOAD_STATE_END_AWAITING = 3,
  TEST_RESULT_UPLOAD_STATE_STOPPING = 4,
  TEST_RESULT_UPLOAD_STATE_KILL = 5,
};
constexpr uint32_t TEST_RESULT_UPLOAD_NOF_STATES = 6;

// Ids of the instance's one control timer: the guard of each step, the wait for the program to
// exit after the last file, and the wait after SIGTERM.
constexpr uint16_t TIMER_GUARD = 1, TIMER_END = 2, TIMER_KILL = 3;
// Timer durations in seconds.
constexpr uint32_t STEP_S = 60, LOOKUP_S = 35, RESOLVED_S = 120, PROGRESS_S = 5, STOP_S = 5, END_S = 3, KILL_S = 10;
constexpr uint16_t EV_LS_BEGIN = 126, EV_LS_ENTRY = 127, EV_LS_END = 128;
constexpr uint16_t EV_LOOKUP_STOPPED = 111, EV_LOOKUP_RESULT = 112;
constexpr uint16_t EV_PUT_BEGIN = 123, EV_PUT_PROGRESS = 124, EV_PUT_END = 125;
// Byte offsets in the whole message (msg_bytes), header included, which is why the body-length
// checks subtract LX_MSG_HEADER_SIZE.
constexpr std::size_t EV_DATA_AT = 17, EV_PERCENT_AT = 54;
// A lookup result body holds the 2-byte event number and then a DNSLOOKUP_RESULT_TYPE.
constexpr uint16_t LOOKUP_RESULT_BODY = 2 + sizeof(DNSLOOKUP_RESULT_TYPE);
constexpr uint8_t RECORD_FILES = 94;
constexpr uint8_t ERR_LOOKUP = 53, ERR_VERSION = 58, ERR_SERVER = 60, ERR_NEXT_FILE = 87, ERR_TIMEOUT = 88;
// Offsets and lengths of the user and password fields in the configured server record of
// RECORD_SIZE bytes.
constexpr std::size_t USER_AT = 81, USER_SIZE = 50, PASS_AT = 131, PASS_SIZE = 41, RECORD_SIZE = 197;
constexpr const char *SOURCE = "source/test_mea_prot_upload";
// The most entries the u16 number of files counts.
constexpr std::size_t MAX_FILES = 0xFFFF;

}  // namespace

// Program rows for the four programs. check_row and upload_row pick the FTP or FTPS row from byte
// 0 of the server record for stopping and guard handling.
const TEST_PROGRAM_ROW_TYPE tResultCheckProgram = {
    SOURCE, "test_result_filename_check_start_ctrl_process", "test_result_filename_check_ctrl_process",
    "test_result_filename_check_process", 0, 0, 0, 128, SIGTERM, nullptr, 0, nullptr, 0,
    test_program_failed_log_text};
const TEST_PROGRAM_ROW_TYPE tResultUploadProgram = {
    SOURCE, "start_test_result_upload_ctrl_process", "test_result_upload_ctrl_process",
    "start_test_result_upload_process", 125, 126, 127, 128, SIGTERM, nullptr, 0, nullptr, 1};
const TEST_PROGRAM_ROW_TYPE tResultCheckFtpsProgram = {
    SOURCE, "test_result_filename_check_ftps_start_ctrl_process", "test_result_filename_check_ftps_ctrl_process",
    "test_result_filename_check_ftps_process", 0, 0, 0, 128, SIGTERM, nullptr, 0, nullptr, 0,
    test_program_failed_log_text};
const TEST_PROGRAM_ROW_TYPE tResultUploadFtpsProgram = {
    SOURCE, "start_test_result_upload_ftps_ctrl_process", "test_result_upload_ftps_ctrl_process",
    "start_test_result_upload_ftps_process", 125, 126, 127, 128, SIGTERM, nullptr, 0, nullptr, 1};

namespace {
// The certificates lftp trusts for the server's: the device's CA bundle.
constexpr const char *CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// One upload-list entry with fixed buffers: 125 name characters plus the terminator, and room for
// a three-letter extension.
struct FILE_ENTRY_TYPE {
  char acExtension[5];
  char acLocalName[TEST_RESULT_NAME_SIZE + 1];
  char acRemoteName[TEST_RESULT_NAME_SIZE + 1];
  uint16_t wRenames;
  uint8_t boNameFree;
};

// Lives in the instance's abTypeArea, as the static_assert requires. abServer is the configured
// server record, and its byte 0 selects FTPS.
struct RESULT_UPLOAD_AREA_TYPE {
  uint8_t abServer[RECORD_SIZE];
  uint16_t wFileNo;          // 1-based
  uint8_t boFileComplete;
  TEST_SERVER_STRING_TYPE tServer;
  uint8_t bRequested;        // the IP-version selection
  uint8_t bIpMode;           // of the server: TEST_IP_VERSION_*
  char acHost[TEST_SERVER_STRING_SIZE];
  char acDir[TEST_SERVER_PATH_SIZE];
  uint8_t boCheckRunning;    // the program is the name check, not the upload
  uint8_t boCopy;            // the file in progress goes up from a copy in /home
  uint16_t wFiles;
  char acUser[USER_SIZE + 1];
  char acPass[PASS_SIZE + 1];
  char acLogin[TEST_UPDATE_LOGIN_SIZE];
};
static_assert(sizeof(RESULT_UPLOAD_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// The file lists of the instances, allocated for each run with every report it uploads: kept beside
// the type areas, so that a list is never lost with an area that is cleared (the next run of the
// instance frees it at the latest).
FILE_ENTRY_TYPE *a1ptFiles[TEST_NOF_INSTANCES];

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
RESULT_UPLOAD_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<RESULT_UPLOAD_AREA_TYPE *>(inst(ctx).abTypeArea);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  // 0xFFFF for any other message type or for a body too short to hold the event, so switches on it
  // fall to their default.
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev; }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED); }
bool expired(TEST_CTX_TYPE &ctx, uint16_t id) {
  // Only an expiry of this timer id while the timer is still started counts. Any other expiry
  // reaches log_unhandled, which ignores it silently.
  return type(ctx) == MSG_EXPIRY && test_ctrl_timer_id(ctx) == id && started_test_ctrl_timer(ctx);
}
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
const char *state_name(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&inst(ctx).ptTypeSm); }
// A nonzero first byte of the server record selects the FTPS programs.
bool ftps(TEST_CTX_TYPE &ctx) { return area(ctx).abServer[0] != 0; }
const TEST_PROGRAM_ROW_TYPE *check_row(TEST_CTX_TYPE &ctx) {
  return ftps(ctx) ? &tResultCheckFtpsProgram : &tResultCheckProgram;
}
const TEST_PROGRAM_ROW_TYPE *upload_row(TEST_CTX_TYPE &ctx) {
  return ftps(ctx) ? &tResultUploadFtpsProgram : &tResultUploadProgram;
}
FILE_ENTRY_TYPE *&files(TEST_CTX_TYPE &ctx) { return a1ptFiles[inst(ctx).bTestId % TEST_NOF_INSTANCES]; }
FILE_ENTRY_TYPE *current(TEST_CTX_TYPE &ctx) {
  const RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  // Null without a list or with wFileNo outside 1..wFiles. For example, an empty list has wFiles
  // 0, so run ends the test.
  return a.wFileNo >= 1 && a.wFileNo <= a.wFiles && files(ctx) != nullptr ? &files(ctx)[a.wFileNo - 1] : nullptr;
}
// Resetting wFiles makes current() return null once the list is gone.
void free_files(TEST_CTX_TYPE &ctx) {
  free(files(ctx));
  files(ctx) = nullptr;
  area(ctx).wFiles = 0;
}

// Lines behind the state name (test_log puts the test index in front).
#define RU_LOG(fmt, id, ...) ((void)(id), TEST_LOG("%s: " fmt, __VA_ARGS__))

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      RU_LOG("unhandled MSG_CE_TEST_COMMON event: %d", inst(ctx).bTestId, state_name(ctx), ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      RU_LOG("unhandled MSG_CC_COMMON event: %d", inst(ctx).bTestId, state_name(ctx), msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      return;  // not the instance's running timer
    default:
      RU_LOG("unhandled message: %d", inst(ctx).bTestId, state_name(ctx), type(ctx));
  }
}

bool long_enough(TEST_CTX_TYPE &ctx, uint16_t needed) {
  if (body(ctx) >= needed) return true;
  RU_LOG("event %d with %u body bytes too short, dropped", inst(ctx).bTestId, state_name(ctx), ce_event(ctx),
         body(ctx));
  return false;
}

// The copy is named after the remote name: "day-1.csv" under root_path("/home/").
std::string copy_path(const FILE_ENTRY_TYPE &e) {
  return root_path(std::string("/home/") + e.acRemoteName + "." + e.acExtension);
}

void remove_copy(TEST_CTX_TYPE &ctx) {
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  const FILE_ENTRY_TYPE *e = current(ctx);
  // Only a copy made by start_upload is removed. Clearing the flag makes a later call do nothing.
  if (a.boCopy && e != nullptr) unlink(copy_path(*e).c_str());
  a.boCopy = 0;
}

// remove_copy needs current(), which reads the list, so it must run before free_files or the copy
// would stay on disk. The end message goes out after all cleanup.
void finish(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  test_update_remove_login(area(ctx).acLogin);
  remove_copy(ctx);
  free_files(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, TEST_RESULT_UPLOAD_STATE_IDLE);
}

// A failure before or without a program: the given error, no pass, and the end marked as a normal
// exit.
void fail(TEST_CTX_TYPE &ctx, uint8_t error) {
  end_record(ctx).bError = error;
  end_record(ctx).bResult = 0;
  end_record(ctx).boNormalExited = 1;
  finish(ctx);
}

// Record 94 carries the file number and the file count, each 16-bit little-endian.
void send_files_record(TEST_CTX_TYPE &ctx) {
  const RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  uint8_t r[4];
  put_le16(&r[0], a.wFileNo);
  put_le16(&r[2], a.wFiles);
  send_msg_mc_test_with_union(ctx, RECORD_FILES, r, sizeof r);
}

// The login file of the programs, when the record names a user with a password.
bool write_login(TEST_CTX_TYPE &ctx) {
  // Any earlier login file is removed first. FTPS needs none, since lftp takes the password from
  // its environment, and neither does an account without both a user and a password. A path that
  // does not fit acLogin is removed and counts as a failure.
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  test_update_remove_login(a.acLogin);
  if (ftps(ctx) || a.acUser[0] == '\0' || a.acPass[0] == '\0') return true;
  const std::string secrets = update_check_private_folder();
  const std::string file = secrets.empty() ? "" : update_check_write_login_file(secrets, a.acHost, a.acUser, a.acPass);
  if (file.empty() || file.size() >= sizeof a.acLogin) {
    if (!file.empty()) unlink(file.c_str());
    RU_LOG("cannot write the login file", inst(ctx).bTestId, state_name(ctx));
    return false;
  }
  snprintf(a.acLogin, sizeof a.acLogin, "%s", file.c_str());
  return true;
}

std::string port_text(TEST_CTX_TYPE &ctx) {
  const uint16_t port = area(ctx).tServer.wPort;
  // Port 0 in the server string means FTP's 21.
  return std::to_string(port != 0 ? port : 21);
}

// A word of an lftp command script that lftp takes literally, whatever it holds: in single quotes,
// a quote in it closed, escaped and opened again.
std::string lftp_word(const std::string &text) {
  // Example: it's becomes 'it'\''s', which lftp reads back as the single word it's.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What every lftp script starts with: TLS on the control and data connections, the server's
// certificate verified against the device's CA bundle.
std::string lftp_tls() {
  // The CA path is quoted with lftp_word, so a quote in it cannot end the set command.
  return "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate true; "
         "set ssl:ca-file " +
         lftp_word(root_path(CA_BUNDLE)) + "; ";
}

// lftp with the script for the context's instance (LFTP_CMDTYPE `command`): the user on the command
// line, the password in lftp's environment (--env-password); the server's port with both commands.
void start_lftp(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, uint8_t command, const std::string &script) {
  // script and port stay alive until test_program_start has returned, because argv points into
  // them.
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  const std::string port = port_text(ctx);
  char type_env[32], command_env[32], testno_env[32], pass_env[16 + PASS_SIZE];
  snprintf(type_env, sizeof type_env, "LFTP_TYPE=%hhu", static_cast<unsigned char>(1));
  snprintf(command_env, sizeof command_env, "LFTP_CMDTYPE=%hhu", command);
  snprintf(testno_env, sizeof testno_env, "LFTP_TESTNO=%hhu", inst(ctx).bTestId);
  // The password buffer is wiped after the start below.
  snprintf(pass_env, sizeof pass_env, "LFTP_PASSWORD=%s", a.acPass);
  const bool user = a.acUser[0] != '\0';
  // Without a user, the null in the password slot ends the environment list early, so no
  // LFTP_PASSWORD is passed.
  const char *env[] = {type_env, command_env, testno_env, user ? pass_env : nullptr, nullptr};
  std::vector<const char *> argv = {"lftp", "-u", a.acUser};
  if (user) argv.push_back("--env-password");
  argv.insert(argv.end(), {"-e", script.c_str(), "-p", port.c_str(), a.acHost, nullptr});
  test_program_start(ctx, row, argv.data(), 0, env);
  explicit_bzero(pass_env, sizeof pass_env);
}

// The name check on an FTPS server: lftp lists the remote path.
void start_name_check_ftps(TEST_CTX_TYPE &ctx, const FILE_ENTRY_TYPE &e) {
  const RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  const std::string name = std::string(e.acRemoteName) + "." + e.acExtension;
  // Directory "." means the login folder, so only the name is listed. lftp_word quotes the path,
  // so blanks are not escaped here as they are for ncftpls.
  const std::string path = strcmp(a.acDir, ".") == 0 ? name : std::string(a.acDir) + "/" + name;
  start_lftp(ctx, &tResultCheckFtpsProgram, 2, lftp_tls() + "cls -1 " + lftp_word(path) + "; exit");
}

void start_name_check(TEST_CTX_TYPE &ctx) {
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  if (ftps(ctx)) {
    a.boCheckRunning = 1;
    // Cleared before the check. Only an entry event whose data byte is 0 sets the name free, so
    // without one the name counts as taken and program_ended tries a renamed name.
    current(ctx)->boNameFree = 0;
    start_name_check_ftps(ctx, *current(ctx));
    return;
  }
  const FILE_ENTRY_TYPE &e = *current(ctx);
  const TEST_RESULT_FILE_ENTRY_TYPE entry{e.acExtension, e.acLocalName, e.acRemoteName, e.wRenames, e.boNameFree};
  const std::string path = test_result_remote_path(a.acDir, entry);
  // An IPv6 host goes into the URL in brackets so its colons are not read as a port.
  const std::string url =
      a.tServer.bKind == TEST_SERVER_IPV6 ? std::string("ftp://[") + a.acHost + "]" : std::string("ftp://") + a.acHost;
  const std::string port = port_text(ctx);
  char type_env[32], testno_env[32];
  snprintf(type_env, sizeof type_env, "NCFTPLS_TYPE=%hhu", static_cast<unsigned char>(1));
  snprintf(testno_env, sizeof testno_env, "NCFTPLS_TESTNO=%hhu", inst(ctx).bTestId);
  const char *env[] = {type_env, testno_env, "NCFTPLS_CLNT=", nullptr};
  std::vector<const char *> argv = {"ncftpls", "-l", "-i", path.c_str(), "-b", e.acRemoteName};
  // The login file is passed only when write_login wrote one.
  if (a.acLogin[0] != '\0') argv.insert(argv.end(), {"-f", a.acLogin});
  argv.insert(argv.end(), {"-P", port.c_str(), url.c_str(), nullptr});
  // Marks the running program as the check, so program_ended and the stop paths treat its end that
  // way.
  a.boCheckRunning = 1;
  current(ctx)->boNameFree = 0;
  test_program_start(ctx, &tResultCheckProgram, argv.data(), 0, env);
}

// A private copy of the stored file under the remote name: a new file of its own (never through a
// link, never over an existing one), readable by the application only.
bool make_copy(const std::string &from, const std::string &to) {
  // O_NOFOLLOW on both ends refuses a link. The old target is unlinked first, and O_EXCL then
  // fails if anything is created there in between. A short write counts as a failure, and a
  // partial copy is removed.
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  unlink(to.c_str());
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    ok = n > 0 && write(out, buf, static_cast<std::size_t>(n)) == n;
  }
  close(in);
  if (out >= 0) close(out);
  if (!ok) unlink(to.c_str());
  return ok;
}

void start_upload(TEST_CTX_TYPE &ctx) {
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  const FILE_ENTRY_TYPE &e = *current(ctx);
  const TEST_RESULT_FILE_ENTRY_TYPE entry{e.acExtension, e.acLocalName, e.acRemoteName, e.wRenames, e.boNameFree};
  std::string local = test_result_local_file(entry);
  // ncftpput names the remote file after the local one, so a renamed report goes up from a copy
  // carrying the remote name.
  if (strcmp(e.acLocalName, e.acRemoteName) != 0) {
    const std::string copy = copy_path(e);
    if (!make_copy(local, copy)) {
      RU_LOG("cannot copy the report to %s", inst(ctx).bTestId, state_name(ctx), copy.c_str());
      // A failed copy ends the test with no pass and the end marked as not a normal exit.
      end_record(ctx).bResult = 0;
      end_record(ctx).boNormalExited = 0;
      finish(ctx);
      return;
    }
    a.boCopy = 1;
    local = copy;
  }
  // From here the program's end is handled as an upload, not as a name check.
  a.boCheckRunning = 0;
  if (ftps(ctx)) {
    // With directory "." the remote path becomes "./name.ext".
    const std::string remote = std::string(a.acDir) + "/" + e.acRemoteName + "." + e.acExtension;
    start_lftp(
        ctx, &tResultUploadFtpsProgram, 1,
        "set cmd:verbose true; " + lftp_tls() + "put " + lftp_word(local) + " -o " + lftp_word(remote) + "; exit");
    return;
  }
  const std::string port = port_text(ctx);
  char testno_env[32], type_env[32], size_env[40];
  snprintf(testno_env, sizeof testno_env, "NCFTPPUT_TESTNO=%hhu", inst(ctx).bTestId);
  snprintf(type_env, sizeof type_env, "NCFTPPUT_TESTTYPE=%hhu", static_cast<unsigned char>(40));
  snprintf(size_env, sizeof size_env, "NCFTPPUT_FILESIZE=%llu", 0ULL);
  const char *env[] = {testno_env, type_env, size_env, nullptr};
  std::vector<const char *> argv = {"ncftpput"};
  if (a.acLogin[0] != '\0') argv.insert(argv.end(), {"-f", a.acLogin});
  argv.insert(argv.end(), {"-P", port.c_str(), "-t 10", a.acHost, a.acDir, local.c_str(), nullptr});
  test_program_start(ctx, &tResultUploadProgram, argv.data(), 0, env);
}

// A text that may go into an lftp script as one word: no control characters (a line end would end
// the command).
bool lftp_text_ok(const char *text) {
  for (const char *c = text; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return false;
  }
  return true;
}

// The address is known: the first file's name check, or the end when there is nothing to send.
void run(TEST_CTX_TYPE &ctx) {
  // The login file must exist before the first name check, which passes it to ncftpls.
  if (!write_login(ctx)) {
    fail(ctx, ERR_SERVER);
    return;
  }
  // An empty list ends the test with the end record as start left it.
  if (current(ctx) == nullptr) {
    RU_LOG("ptFileNameList not set!", inst(ctx).bTestId, state_name(ctx));
    finish(ctx);
    return;
  }
  // The guard timer was started by the caller before this point.
  start_name_check(ctx);
  go(ctx, TEST_RESULT_UPLOAD_STATE_RUNNING);
}

void write_host(TEST_CTX_TYPE &ctx) {
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  if (a.tServer.bKind == TEST_SERVER_IPV6) {
    // acHost gets the text form of the numeric address, which the programs' command lines and the
    // lookup results use.
    ipv6_addr_numb_to_str(a.acHost, &a.tServer.tIpv6);
  } else {
    ip_addr_numb_to_str(a.acHost, &a.tServer.tIpv4);
  }
}

enum LOAD_TYPE { LOAD_OK, LOAD_NAME_REFUSED, LOAD_NO_MEMORY };

// Every report of the request in the instance's list (logged when the request names a report by a
// name that may not name a file, or when the list cannot be held).
LOAD_TYPE load_files(TEST_CTX_TYPE &ctx) {
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  // Byte 0 nonzero requests every stored report. Otherwise the name follows from byte 1, read up
  // to the request's end if it has no terminator.
  const uint8_t *request = inst(ctx).abResultUploadRequest;
  const std::string name(reinterpret_cast<const char *>(&request[1]),
                         strnlen(reinterpret_cast<const char *>(&request[1]), TEST_RESULT_UPLOAD_REQUEST_SIZE - 1));
  // A single name is refused here before any lookup. Names read from the directory are checked
  // inside test_result_file_list.
  if (request[0] == 0 && !test_result_name_ok(name)) {
    RU_LOG("report name refused, test will not proceed", inst(ctx).bTestId, state_name(ctx));
    return LOAD_NAME_REFUSED;
  }
  const std::vector<TEST_RESULT_FILE_ENTRY_TYPE> list = test_result_file_list(request[0] != 0, name);
  free_files(ctx);
  // More than 65535 entries cannot be counted by wFiles and the 16-bit fields of record 94.
  if (list.size() > MAX_FILES) {
    RU_LOG("%zu files, more than the number of files can count", inst(ctx).bTestId, state_name(ctx), list.size());
    return LOAD_NO_MEMORY;
  }
  if (list.empty()) return LOAD_OK;
  // calloc leaves wRenames and boNameFree at 0. Each name is at most 125 characters, so the
  // snprintf copies below fit their buffers.
  files(ctx) = static_cast<FILE_ENTRY_TYPE *>(calloc(list.size(), sizeof(FILE_ENTRY_TYPE)));
  if (files(ctx) == nullptr) {
    RU_LOG("malloc()", inst(ctx).bTestId, state_name(ctx));
    return LOAD_NO_MEMORY;
  }
  for (const TEST_RESULT_FILE_ENTRY_TYPE &e : list) {
    FILE_ENTRY_TYPE &f = files(ctx)[a.wFiles++];
    snprintf(f.acExtension, sizeof f.acExtension, "%s", e.sExtension.c_str());
    snprintf(f.acLocalName, sizeof f.acLocalName, "%s", e.sLocalName.c_str());
    snprintf(f.acRemoteName, sizeof f.acRemoteName, "%s", e.sRemoteName.c_str());
  }
  return LOAD_OK;
}

void start(TEST_CTX_TYPE &ctx) {
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  // The list pointer sits outside the area, so it must be freed before the memset clears wFiles.
  free_files(ctx);
  memset(&a, 0, sizeof a);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  // This error stays until the address checks pass below. LOAD_NO_MEMORY therefore ends with
  // ERR_NEXT_FILE and no pass.
  r.bError = ERR_NEXT_FILE;
  r.bResult = 1;
  a.wFileNo = 1;
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const uint8_t server = conf.tTestResultUpload[0];
  // The configured index must name an entry of the server table.
  if (server >= sizeof conf.a1tCloudServer / sizeof conf.a1tCloudServer[0]) {
    RU_LOG("server index %u outside the server table", inst(ctx).bTestId, state_name(ctx), server);
    fail(ctx, ERR_SERVER);
    return;
  }
  memcpy(a.abServer, conf.a1tCloudServer[server], RECORD_SIZE);
  // The area was zeroed, so the byte after each copied field stays 0 and terminates the user and
  // the password.
  memcpy(a.acUser, &a.abServer[USER_AT], USER_SIZE);
  memcpy(a.acPass, &a.abServer[PASS_AT], PASS_SIZE);
  switch (load_files(ctx)) {
    case LOAD_OK:
      break;
    case LOAD_NAME_REFUSED:
      fail(ctx, ERR_SERVER);
      return;
    case LOAD_NO_MEMORY:
      // Not every report can be sent: never a partial upload that reports a pass.
      end_record(ctx).bResult = 0;
      finish(ctx);
      return;
  }
  // The server string starts at byte 1, after the FTPS flag.
  if (!test_parse_server_string(reinterpret_cast<const char *>(&a.abServer[1]), TEST_SERVER_STRING_SIZE, &a.tServer)) {
    RU_LOG("Error Server-String does not contain an IPV6/IPV4-Address or Domain-Name", inst(ctx).bTestId,
           state_name(ctx));
    fail(ctx, ERR_SERVER);
    return;
  }
  // One trailing slash is dropped, and an empty directory becomes ".": "up/" gives "up".
  std::string dir = a.tServer.boHasDir ? a.tServer.acDir : "";
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  snprintf(a.acDir, sizeof a.acDir, "%s", dir.empty() ? "." : dir.c_str());
  a.bIpMode = test_server_ip_version(a.tServer.bKind);
  a.bRequested = conf.tIpVersionTest[0];
  // The address's IP version must fit the requested version and the version the service
  // determined.
  if (!test_server_ip_version_usable(a.bIpMode, a.bRequested, inst(ctx).tServiceInfoA.bIpVersion)) {
    RU_LOG("Wrong IP configuration requested version is not determined version", inst(ctx).bTestId, state_name(ctx));
    fail(ctx, ERR_VERSION);
    return;
  }
  r.bError = 0;
  // The directory goes into an lftp script, so a line end in it would split the command.
  if (ftps(ctx) && !lftp_text_ok(a.acDir)) {
    RU_LOG("remote directory with control characters, test will not proceed", inst(ctx).bTestId, state_name(ctx));
    fail(ctx, ERR_SERVER);
    return;
  }
  // A numeric address needs no lookup: the guard starts and run moves straight from IDLE to
  // RUNNING.
  if (a.tServer.bKind != TEST_SERVER_NAME) {
    write_host(ctx);
    start_test_ctrl_timer(ctx, TIMER_GUARD, STEP_S);
    run(ctx);
    return;
  }
  // A host name is looked up first, and STARTING waits up to LOOKUP_S seconds for its result.
  start_test_ctrl_timer(ctx, TIMER_GUARD, LOOKUP_S);
  test_service_lookup_start(ctx, a.tServer.acHostName, a.bRequested);
  go(ctx, TEST_RESULT_UPLOAD_STATE_STARTING);
}

void lookup_result(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, LOOKUP_RESULT_BODY)) return;
  DNSLOOKUP_RESULT_TYPE result;
  memcpy(&result, msg_bytes(msg(ctx)) + EV_DATA_AT, sizeof result);
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  stop_test_ctrl_timer(ctx);
  // IPv6 is preferred when the request allows it and an address was found. Otherwise IPv4 is used
  // under the same rule.
  if ((a.bRequested == TEST_IP_REQUEST_ANY || a.bRequested == TEST_IP_REQUEST_V6) && result.boIpv6Found) {
    a.tServer.tIpv6 = result.tIpv6;
    a.tServer.bKind = TEST_SERVER_IPV6;
    a.bIpMode = TEST_IP_VERSION_V6;
  } else if ((a.bRequested == TEST_IP_REQUEST_ANY || a.bRequested == TEST_IP_REQUEST_V4) && result.boIpv4Found) {
    a.tServer.tIpv4 = result.tIpv4;
    a.tServer.bKind = TEST_SERVER_IPV4;
    a.bIpMode = TEST_IP_VERSION_V4;
  } else {
    RU_LOG("Name resolve failed, download test will not proceed! ", inst(ctx).bTestId, state_name(ctx));
    // A failed lookup is still reported to the menu before the failure.
    dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
    fail(ctx, ERR_SERVER);
    return;
  }
  send_msg_mc_test_ip_mode(ctx, &a.bIpMode);
  write_host(ctx);
  memset(result.acHost, 0, sizeof result.acHost);
  // The menu gets the address text in place of the looked-up name, cut to the result's host field
  // and zero-padded.
  memcpy(result.acHost, a.acHost, strnlen(a.acHost, sizeof result.acHost));
  dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
  // The first step after a lookup gets the longer guard.
  start_test_ctrl_timer(ctx, TIMER_GUARD, RESOLVED_S);
  run(ctx);
}

void progress(TEST_CTX_TYPE &ctx) {
  // The percent byte sits at message offset 54, so the body must hold 54 + 1 bytes minus the
  // header.
  if (!long_enough(ctx, EV_PERCENT_AT + 1 - LX_MSG_HEADER_SIZE)) return;
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  const bool running = state(ctx) == TEST_RESULT_UPLOAD_STATE_RUNNING;
  const uint8_t percent = msg_bytes(msg(ctx))[EV_PERCENT_AT];
  // The guard restarts only in RUNNING. In END_AWAITING the end timer keeps running.
  if (running) stop_test_ctrl_timer(ctx);
  // A second 100 % for the same file is logged and sends no files record.
  if (percent == 100 && a.boFileComplete) {
    RU_LOG("EVENT_CE_TEST_TEST_RESULT_UPLOAD_RESULT Ratio 100 %% *ignored*", inst(ctx).bTestId, state_name(ctx));
  } else {
    if (percent == 100) a.boFileComplete = 1;
    send_files_record(ctx);
  }
  if (running) start_test_ctrl_timer(ctx, TIMER_GUARD, PROGRESS_S);
  remove_copy(ctx);
}

void name_check_entry(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, EV_DATA_AT + 1 - LX_MSG_HEADER_SIZE)) return;
  FILE_ENTRY_TYPE *e = current(ctx);
  // Data byte 0 marks the name as free. Any other value leaves it taken.
  if (e != nullptr) e->boNameFree = msg_bytes(msg(ctx))[EV_DATA_AT] == 0 ? 1 : 0;
}

void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // If the ended-program helper returns false, nothing here changes.
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  RESULT_UPLOAD_AREA_TYPE &a = area(ctx);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  FILE_ENTRY_TYPE *e = current(ctx);
  if (a.boCheckRunning) {
    // A name check that did not end well (also one killed) says nothing about the name: no upload.
    if (!r.boNormalExited || r.bExitStatus != 0) {
      if (r.bError != TEST_ERROR_STOPPED) r.bResult = 0;
      finish(ctx);
      return;
    }
    a.boCheckRunning = 0;
    if (r.bError == TEST_ERROR_STOPPED) {
      finish(ctx);
      return;
    }
    if (e == nullptr) {
      RU_LOG("ptFileNameList not set!", inst(ctx).bTestId, state_name(ctx));
      finish(ctx);
      return;
    }
    if (e->boNameFree) {
      start_upload(ctx);
      return;
    }
    // Each rename is built from the local name, so "day" becomes "day-1", then "day-2", never
    // "day-1-2".
    ++e->wRenames;
    char renamed[TEST_RESULT_NAME_SIZE + 16];
    snprintf(renamed, sizeof renamed, "%s-%d", e->acLocalName, e->wRenames);
    if (strlen(renamed) > TEST_RESULT_NAME_SIZE) {
      RU_LOG("renamed report name too long", inst(ctx).bTestId, state_name(ctx));
      r.bResult = 0;
      finish(ctx);
      return;
    }
    snprintf(e->acRemoteName, sizeof e->acRemoteName, "%s", renamed);
    start_name_check(ctx);
    return;
  }
  remove_copy(ctx);
  // An upload that exited abnormally, or before a 100 % progress event, fails. The raw status is
  // mapped, and a normal exit with a raw status below 100 is then marked abnormal. For example,
  // raw 1 becomes 1 and abnormal, while raw 120 becomes 10 and stays normal.
  if (!r.boNormalExited || !a.boFileComplete) {
    r.bExitStatus = test_result_upload_exit(r.bExitStatus);
    if (r.boNormalExited && WEXITSTATUS(status) < 100) r.boNormalExited = 0;
    if (r.bError != TEST_ERROR_STOPPED) r.bResult = 0;
    finish(ctx);
    return;
  }
  // The next file starts only in RUNNING. An end in END_AWAITING or KILL finishes the test.
  if (a.wFileNo < a.wFiles && state(ctx) == TEST_RESULT_UPLOAD_STATE_RUNNING) {
    ++a.wFileNo;
    a.boFileComplete = 0;
    // While a next file is in progress the error reads ERR_NEXT_FILE. The code sets no other value
    // for it afterwards.
    r.bError = ERR_NEXT_FILE;
    start_name_check(ctx);
    start_test_ctrl_timer(ctx, TIMER_GUARD, STEP_S);
    return;
  }
  finish(ctx);
}

// SIGTERM to the program under the kill guard; without a program the test ends at once.
void kill_program(TEST_CTX_TYPE &ctx) {
  // With no program left there is nothing to wait for, so the test ends at once.
  if (!program_running(&inst(ctx).tProgram)) {
    finish(ctx);
    return;
  }
  // The row matches the running program, a check or an upload, and FTP or FTPS.
  test_program_stop(ctx, area(ctx).boCheckRunning ? check_row(ctx) : upload_row(ctx));
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  go(ctx, TEST_RESULT_UPLOAD_STATE_KILL);
}

void test_result_upload_state_idle(TEST_CTX_TYPE &ctx) {
  // Only activation leaves IDLE. Every other message is logged or ignored.
  if (cc_event(ctx, TEST_EV_ACTIVATED)) {
    start(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void test_result_upload_state_starting(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_RESULT) {
    lookup_result(ctx);
  } else if (stop_or_failure(ctx)) {
    // The lookup is stopped, and STOPPING waits for EV_LOOKUP_STOPPED or the guard's expiry.
    test_service_lookup_stop(ctx, TIMER_GUARD, STOP_S);
    go(ctx, TEST_RESULT_UPLOAD_STATE_STOPPING);
  } else if (expired(ctx, TIMER_GUARD)) {
    fail(ctx, ERR_LOOKUP);
  } else {
    log_unhandled(ctx);
  }
}

void test_result_upload_state_stopping(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_STOPPED) {
    // A stopped lookup ends with no pass and the end marked as a normal exit.
    end_record(ctx).bResult = 0;
    end_record(ctx).boNormalExited = 1;
    finish(ctx);
  } else if (expired(ctx, TIMER_GUARD)) {
    end_record(ctx).bError = ERR_LOOKUP;
    end_record(ctx).bResult = 0;
    finish(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void test_result_upload_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      test_program_started_logged(ctx, __LINE__, __func__);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case EV_PUT_BEGIN:
      // Once the put begins, the guard stops until the first progress event restarts it.
      stop_test_ctrl_timer(ctx);
      return;
    case EV_PUT_PROGRESS:
      progress(ctx);
      return;
    case EV_LS_ENTRY:
      name_check_entry(ctx);
      return;
    case EV_LS_BEGIN:
    case EV_LS_END:
      return;
    case EV_PUT_END:
      // The body holds the 2-byte event and the 2-byte code.
      if (!long_enough(ctx, 4)) return;
      stop_test_ctrl_timer(ctx);
      end_record(ctx).wCode.set(get_be16(&msg_bytes(msg(ctx))[EV_DATA_AT]));
      // After the last file's put end, the program has END_S seconds to exit before it is
      // terminated.
      if (area(ctx).wFiles != 0 && area(ctx).wFileNo == area(ctx).wFiles) {
        start_test_ctrl_timer(ctx, TIMER_END, END_S);
        go(ctx, TEST_RESULT_UPLOAD_STATE_END_AWAITING);
      }
      return;
    default:
      break;
  }
  if (stop_or_failure(ctx)) {
    stop_test_ctrl_timer(ctx);
    end_record(ctx).bError = TEST_ERROR_STOPPED;
    end_record(ctx).bResult = 0;
    // A stop during an upload first sends the current file count to the menu.
    if (!area(ctx).boCheckRunning && program_running(&inst(ctx).tProgram)) send_files_record(ctx);
    kill_program(ctx);
  } else if (expired(ctx, TIMER_GUARD)) {
    end_record(ctx).bError = ERR_TIMEOUT;
    end_record(ctx).bResult = 0;
    kill_program(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void test_result_upload_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      test_program_started_logged(ctx, __LINE__, __func__);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case EV_PUT_PROGRESS:
      progress(ctx);
      return;
    default:
      break;
  }
  // A program that has not exited within END_S after the last put end is terminated.
  if (expired(ctx, TIMER_END)) {
    kill_program(ctx);
  } else if (stop_or_failure(ctx)) {
    end_record(ctx).bError = TEST_ERROR_STOPPED;
    kill_program(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void test_result_upload_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // A program that reports its start during the kill is stopped as well, and the kill timer
      // restarts.
      if (test_program_started_logged(ctx, __LINE__, __func__)) {
        test_program_stop(ctx, area(ctx).boCheckRunning ? check_row(ctx) : upload_row(ctx));
        start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      }
      return;
    case TEST_CE_EV_TERMINATED:
      stop_test_ctrl_timer(ctx);
      program_ended(ctx);
      return;
    case EV_PUT_PROGRESS:
    // Progress and listing events from a program being killed are dropped.
    case EV_PUT_END:
    case EV_LS_BEGIN:
    case EV_LS_ENTRY:
    case EV_LS_END:
      return;
    default:
      break;
  }
  // The login file and the copy are removed here. The list stays until the instance's next start
  // frees it.
  if (expired(ctx, TIMER_KILL)) {
    test_update_remove_login(area(ctx).acLogin);
    remove_copy(ctx);
    test_program_guard_expired(ctx, area(ctx).boCheckRunning ? check_row(ctx) : upload_row(ctx), __LINE__);
    go(ctx, TEST_RESULT_UPLOAD_STATE_IDLE);
  } else {
    log_unhandled(ctx);
  }
}

// Entries follow the state ids 0 to 5 in order, each with its name and its handler.
const ADT_SM_STATE_DEF_TYPE a1tResultUploadStates[TEST_RESULT_UPLOAD_NOF_STATES] = {
    {TEST_RESULT_UPLOAD_STATE_IDLE, "TEST_RESULT_UPLOAD_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<test_result_upload_state_idle>::run},
    {TEST_RESULT_UPLOAD_STATE_STARTING, "TEST_RESULT_UPLOAD_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<test_result_upload_state_starting>::run},
    {TEST_RESULT_UPLOAD_STATE_RUNNING, "TEST_RESULT_UPLOAD_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<test_result_upload_state_running>::run},
    {TEST_RESULT_UPLOAD_STATE_END_AWAITING, "TEST_RESULT_UPLOAD_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<test_result_upload_state_end_awaiting>::run},
    {TEST_RESULT_UPLOAD_STATE_STOPPING, "TEST_RESULT_UPLOAD_STATE_STOPPING", nullptr,
     LINE_STATE_THUNK<test_result_upload_state_stopping>::run},
    {TEST_RESULT_UPLOAD_STATE_KILL, "TEST_RESULT_UPLOAD_STATE_KILL", nullptr,
     LINE_STATE_THUNK<test_result_upload_state_kill>::run},
};

}  // namespace

void reg_test_result_upload_state_machine(TEST_CTX_TYPE &ctx) {
  // Registers the six states on the instance's type state machine, under its test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tResultUploadStates, TEST_RESULT_UPLOAD_NOF_STATES, inst(ctx).bTestId);
}
