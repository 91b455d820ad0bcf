// The download test (types 13 and 15): the device fetches a file of the server profile over the
// test's line, once or several times in a row, with the download program "axel" under a control
// process. The program reports the transfer's start (16), its progress about four times a second
// (17) and its end (18); every progress report becomes a result record (6) for the menu. A file
// that is complete ends its program, and the program's end starts the next repetition.
#include "test/core/source/test_download.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/net/ipv6_func.h"
#include "test/core/source/test_program.h"
#include "test/core/source/test_rate_calc.h"
#include "test/core/source/test_server_string.h"

namespace {

// The state ids of the download machine, in the order of a1tDownloadStates: IDLE waits for
// activation, STARTING waits for the name lookup, RUNNING runs the program, END_AWAITING waits for
// the last repetition's program to end, STOPPING waits for dnslookup to confirm its stop, and KILL
// waits for the program to end after a stop signal.
enum DOWNLOAD_STATE_TYPE : uint32_t {
  DOWNLOAD_STATE_IDLE = 0,
  DOWNLOAD_STATE_STARTING = 1,
  DOWNLOAD_STATE_RUNNING = 2,
  DOWNLOAD_STATE_END_AWAITING = 3,
  DOWNLOAD_STATE_STOPPING = 4,
  DOWNLOAD_STATE_KILL = 5,
};
// Sizes the state table, so it must equal the number of enumerators.
constexpr uint32_t DOWNLOAD_NOF_STATES = 6;

// Timers of the instance: the program's first report, the lookup (and the first report after it),
// dnslookup's stop confirmation, the program's end after its last report, the kill guard, and the
// short wait before the stop signal (the program's last report may still be on its way).
constexpr uint16_t TIMER_START = 1, TIMER_LOOKUP = 2, TIMER_LOOKUP_STOP = 3, TIMER_END = 4, TIMER_KILL = 5,
                   TIMER_BEFORE_TERM = 6;
// All values are seconds except BEFORE_TERM_MS. After a lookup, the first report gets GUARD_S + 15
// = 30 s under TIMER_LOOKUP.
constexpr uint32_t GUARD_S = 15, LOOKUP_GUARD_S = 35, LOOKUP_STOP_S = 5, END_S = 3, KILL_S = 5, BEFORE_TERM_MS = 100;

// Events of the program and of dnslookup (MSG_CE_TEST_COMMON).
constexpr uint16_t EV_STARTED = 16, EV_RESULT = 17, EV_END = 18;
constexpr uint16_t EV_LOOKUP_STOPPED = 111, EV_LOOKUP_RESULT = 112;
// A report's data starts right after its two event bytes.
constexpr std::size_t EV_DATA_AT = 17;
// The body lengths count the two event bytes: a result needs 40 data bytes and an end needs its
// u16 status.
constexpr uint16_t RESULT_BODY = 2 + 40, END_BODY = 2 + 2;
// The lookup result is the whole DNSLOOKUP_RESULT_TYPE, which is copied byte for byte.
constexpr uint16_t LOOKUP_RESULT_BODY = 2 + sizeof(DNSLOOKUP_RESULT_TYPE);

constexpr uint8_t RECORD_RESULT = 6;
// Any type other than 13 is handled as FTP: it gets the ftp scheme, the FTP profile index and the
// profile's FTP port.
constexpr uint8_t TYPE_HTTP = 13;

// Error codes of the end record.
constexpr uint8_t ERR_RUNNING = 18, ERR_COMPLETE = 0, ERR_TIMER = 19, ERR_VERSION = 58, ERR_SERVER = 60;
// If the file is incomplete, an exit status of 40 or less marks the exit as not normal. A higher
// status is reported minus 40, so 43 becomes 3.
constexpr uint8_t EXIT_OWN_ERRORS = 40;  // the program's own exit statuses lie above

// The IP profile's server-profile indexes of the HTTP and the FTP download.
constexpr std::size_t IP_PROFILE_HTTP_DL_AT = 358, IP_PROFILE_FTP_DL_AT = 359;
// The server profile: download file name, server string, FTP port, repetitions, account, connections.
constexpr std::size_t SP_FILE_AT = 0, SP_FILE_SIZE = 60, SP_SERVER_AT = 120, SP_FTP_PORT_AT = 200,
                      SP_COUNT_AT = 207, SP_USER_AT = 209, SP_USER_SIZE = 50, SP_PASSWORD_AT = 259,
                      SP_PASSWORD_SIZE = 41, SP_CONNECTIONS_AT = 300;
// A profile index at or above this count means the configuration names no profile.
constexpr std::size_t NOF_SERVER_PROFILES = sizeof(ALL_CONF_TYPE::a1tServerProfile) / sizeof(ALL_CONF_TYPE::a1tServerProfile[0]);

// The instance's working state for one download test, zeroed on every activation.
struct DL_AREA_TYPE {
  // Each text field has one byte more than its profile field, because the profile may fill the
  // field without a terminator.
  char acFile[SP_FILE_SIZE + 1];
  uint16_t wFtpPort;
  uint16_t wCount;                   // 0: until stopped
  char acUser[SP_USER_SIZE + 1];
  char acPassword[SP_PASSWORD_SIZE + 1];
  uint8_t bConnections;
  uint16_t wRepetition;              // 1-based
  char acServer[TEST_SERVER_STRING_SIZE + 1];  // as the profile has it
  TEST_SERVER_STRING_TYPE tServer;
  char acUrl[TEST_SERVER_URL_SIZE];
  char acPath[TEST_SERVER_PATH_SIZE];
  uint8_t bRequested;                // the test's IP-version setting
  // test_server_ip_version sets this from the parsed server, and a lookup result overwrites it.
  uint8_t bDetermined;               // the server's IP version, 254 before the lookup
  uint8_t bGuard;                    // seconds
  // Set while dnslookup runs; cleared when its result arrives.
  uint8_t boLookupRunning;
  char acLoginEnv[160];              // "AXEL_LOGIN_FILE=<path>", or empty
  // Either {acLoginEnv, nullptr} or a null first entry, in which case the program starts without
  // an extra environment.
  const char *apcEnv[2];
  TEST_RATE_CALC_TYPE tCalc;
};
// The area lies in the instance's type area at its first suitably aligned byte (the type area is
// a byte array).
static_assert(sizeof(DL_AREA_TYPE) + alignof(DL_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// Writes the source line, the function and the text to syslog, the debug output and stderr.
void dl_log(unsigned line, const char *function, const char *text, uint8_t severity = SEV_PRINT) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, severity, "\033[0;31mTEST DL %d %s: \r\033[45C%s\033[0m",
               line, function, text);
}
// Captures the caller's line and function, not those of dl_log.
#define DL_LOG(text) dl_log(__LINE__, __func__, text)

// A start failure in the form of the test's lines.
void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) { dl_log(__LINE__, f.pcFunction, f.pcText, SEV_ERRNO); }

}  // namespace

// The program row that test_program_start, test_program_stop_guarded and
// test_program_guard_expired use for the download program; failed_log reports its start failures.
const TEST_PROGRAM_ROW_TYPE tDownloadProgram = {
    "source/test_download", "start_download_ctrl_process", "download_ctrl_process", "start_download_process", 31,
    32, 33, 34, SIGTERM, nullptr, 1, nullptr, 0, failed_log};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
DL_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  const auto at = reinterpret_cast<uintptr_t>(inst(ctx).abTypeArea);
  // Rounds the type area's address up to the area's alignment: at 0x1003 with an alignment of 8,
  // (0x1003 + 7) & ~7 = 0x1008. The static_assert keeps room for this padding.
  const uintptr_t aligned = (at + alignof(DL_AREA_TYPE) - 1) & ~(uintptr_t{alignof(DL_AREA_TYPE)} - 1);
  return *reinterpret_cast<DL_AREA_TYPE *>(aligned);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  // Returns 0xFFFF for other messages and for bodies too short to hold an event, and no handler's
  // case matches that value.
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}
// The event of a common control message is its first body byte.
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev; }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED); }
bool expired(TEST_CTX_TYPE &ctx, uint16_t id) {
  // An expiry counts only when its id matches and test_ctrl still reports that timer as the one
  // started, so the expiry of a stopped or replaced timer is ignored.
  return type(ctx) == MSG_EXPIRY && test_ctrl_timer_id(ctx) == id && started_test_ctrl_timer(ctx);
}
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

void log_unhandled(TEST_CTX_TYPE &ctx) {
  char text[80];
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      snprintf(text, sizeof text, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
      break;
    case MSG_CC_COMMON:
      snprintf(text, sizeof text, "unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      break;
    case MSG_EXPIRY:
      // Stale expiries are dropped without a log, because every state receives them.
      return;  // not the instance's running timer
    default:
      snprintf(text, sizeof text, "unhandled message: %d", type(ctx));
  }
  DL_LOG(text);
}

// Drops a report whose body is shorter than its fixed data, with a log naming the event and its
// length.
bool long_enough(TEST_CTX_TYPE &ctx, uint16_t needed) {
  if (body(ctx) >= needed) return true;
  char text[100];
  snprintf(text, sizeof text, "MSG_CE_TEST_COMMON event %d with %u body bytes too short, dropped", ce_event(ctx),
           body(ctx));
  DL_LOG(text);
  return false;
}

// ---- the login file ----

void remove_login(TEST_CTX_TYPE &ctx) {
  DL_AREA_TYPE &a = area(ctx);
  // A non-empty acLoginEnv always comes from write_login's "NAME=path" format, so the text after
  // '=' is the file to unlink.
  if (a.acLoginEnv[0] != '\0') unlink(strchr(a.acLoginEnv, '=') + 1);
  a.acLoginEnv[0] = '\0';
  // Without a first entry, start_download_ctrl_process passes no environment.
  a.apcEnv[0] = nullptr;
}

// The account for the program, in a file only the application reads. False when it cannot be written.
bool write_login(TEST_CTX_TYPE &ctx) {
  DL_AREA_TYPE &a = area(ctx);
  // Removes any file left from an earlier run before a new one is made.
  remove_login(ctx);
  // With no user there is no file and no environment, and this still counts as success.
  if (a.acUser[0] == '\0') return true;
  // The file is read line by line as "user" and "pass" lines, so a line break inside either value
  // would change its content.
  if (strpbrk(a.acUser, "\r\n") != nullptr || strpbrk(a.acPassword, "\r\n") != nullptr) {
    DL_LOG("line break in the account of the server profile, not used");
    return false;
  }
  const std::string folder = root_path("/tmp");
  // The path ends in the XXXXXX that mkostemp needs and carries the test id, so each instance gets
  // its own name.
  const int n = snprintf(a.acLoginEnv, sizeof a.acLoginEnv, "%s=%s/dl_login_%u.XXXXXX", TEST_DOWNLOAD_LOGIN_ENV,
                         folder.c_str(), inst(ctx).bTestId);
  // A truncated string would lose the template's XXXXXX, so truncation counts as failure.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof a.acLoginEnv) {
    a.acLoginEnv[0] = '\0';
    return false;
  }
  char *path = strchr(a.acLoginEnv, '=') + 1;
  // mkostemp rewrites the XXXXXX in place inside acLoginEnv, so the environment string names the
  // file actually created; O_CLOEXEC keeps the descriptor out of the program.
  const int fd = mkostemp(path, O_CLOEXEC);  // 0600, a new file
  if (fd < 0) {
    a.acLoginEnv[0] = '\0';
    DL_LOG("cannot write the login file of the download program");
    return false;
  }
  // The contents are at most 50 + 41 account bytes plus 12 bytes of "user ", "\npass " and "\n",
  // plus the terminator: 104 of the 107 bytes.
  char text[SP_USER_SIZE + SP_PASSWORD_SIZE + 16];
  const int len = snprintf(text, sizeof text, "user %s\npass %s\n", a.acUser, a.acPassword);
  // A short write counts as failure, like an error.
  const bool ok = len > 0 && write(fd, text, static_cast<std::size_t>(len)) == len;
  close(fd);
  if (!ok) {
    remove_login(ctx);
    return false;
  }
  // The environment is set only once the file is complete.
  a.apcEnv[0] = a.acLoginEnv;
  a.apcEnv[1] = nullptr;
  return true;
}

// ---- the end ----

void finish(TEST_CTX_TYPE &ctx) {
  // The order is timer, login file, end report, then IDLE, which ignores the late reports of the
  // program or the lookup.
  stop_test_ctrl_timer(ctx);
  remove_login(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, DOWNLOAD_STATE_IDLE);
}

// Ends with result 0 and the given error code; the exit counts as normal and the error detail is
// set.
void fail(TEST_CTX_TYPE &ctx, uint8_t error) {
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.bError = error;
  r.bResult = 0;
  r.boNormalExited = 1;
  inst(ctx).bErrorDetail = 1;
  finish(ctx);
}

// ---- the program ----

void start_download_ctrl_process(TEST_CTX_TYPE &ctx) {
  DL_AREA_TYPE &a = area(ctx);
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  char index[8], connections[8], src[IPV6_ADDR_STR_SIZE], host[TEST_SERVER_STRING_SIZE + 3];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  snprintf(connections, sizeof connections, "-n%d", a.bConnections);
  // For IPv6, find_ipv6_src_addr picks the source address among the service's addresses and its
  // link-local one to suit the server's address.
  if (a.bDetermined == TEST_IP_VERSION_V6) {
    const IPV6_ADDR_NUMB_TYPE s = find_ipv6_src_addr(info.a1tIpv6Addr, &info.tLinkLocal, &a.tServer.tIpv6);
    ipv6_addr_numb_to_str(src, &s);
  } else {
    ip_addr_numb_to_str(src, &info.tIpAddr);
  }
  snprintf(host, sizeof host, "-F%s", a.tServer.acHostPart);
  // The list is null-terminated; the option before the source address is -i for an IPv6 server and
  // -I otherwise.
  const char *argv[] = {"axel", a.acUrl, "-y", index, connections, a.bDetermined == TEST_IP_VERSION_V6 ? "-i" : "-I",
                        src, "-b32768", host, nullptr};
  // An environment is passed only when write_login made a login file.
  test_program_start(ctx, &tDownloadProgram, argv, 0, a.apcEnv[0] != nullptr ? a.apcEnv : nullptr);
}

// The URL of the resolved address; a URL or path that does not fit its field starts nothing.
bool build_url(TEST_CTX_TYPE &ctx) {
  DL_AREA_TYPE &a = area(ctx);
  const char *scheme = inst(ctx).eTestType == TYPE_HTTP ? "http" : "ftp";
  // Uses the resolved or given address in acPath's URL, with the port parsed or taken from the FTP
  // profile.
  if (test_server_build_url(scheme, a.tServer.bKind, &a.tServer.tIpv4, &a.tServer.tIpv6, a.tServer.wPort, a.acPath,
                            a.acUrl, sizeof a.acUrl)) {
    return true;
  }
  DL_LOG("URL longer than its field, download test will not proceed!");
  return false;
}

// The stop signal after a short wait, guarded; without a reported program its start report brings it.
void kill_program(TEST_CTX_TYPE &ctx) {
  // Once the program's start is known, the stop signal follows after 100 ms. Otherwise every timer
  // stops, and the KILL state arms the wait when the start report arrives.
  if (test_program_known(ctx)) {
    start_test_ctrl_timer_ms(ctx, TIMER_BEFORE_TERM, BEFORE_TERM_MS);
  } else {
    stop_test_ctrl_timer(ctx);
  }
  go(ctx, DOWNLOAD_STATE_KILL);
}

void send_result(TEST_CTX_TYPE &ctx) {
  uint8_t record[TEST_DL_RECORD_SIZE];
  // The record comes from the rate calculation's current result, and each progress report
  // refreshes it.
  test_rate_calc_record(&area(ctx).tCalc.tResult, record);
  send_msg_mc_test_with_union(ctx, RECORD_RESULT, record, sizeof record);
}

// Event 17.
void download_result(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, RESULT_BODY)) return;
  // The report's fields lie at fixed offsets of the 40 data bytes, big-endian: bytes done at 0,
  // file size at 8, percent at 16, milliseconds at 21.
  const uint8_t *d = bytes(ctx) + EV_DATA_AT;
  TEST_RATE_REPORT_TYPE r{};
  r.qwBytes = get_be64(d);
  r.qwSize = get_be64(d + 8);
  r.bPercent = d[16];
  r.dwMs = get_be32(d + 21);
  r.dwPass46 = get_be32(d + 29);
  r.bPass50 = d[33];
  r.dwPass51 = get_be32(d + 34);
  r.wPass55 = get_be16(d + 38);
  DL_AREA_TYPE &a = area(ctx);
  // Returns a bit set of notes about this report, measured against the repetition and the
  // repetition count.
  const uint8_t notes = test_rate_calc_report(&a.tCalc, &r, a.wRepetition, a.wCount);
  // A second report of 100 % sends no record.
  if (notes & TEST_RATE_NOTE_SECOND_100) {
    DL_LOG("EVENT_CE_TEST_DOWNLOAD_RESULT Ratio 100% *ignored*");
    return;
  }
  if (notes & TEST_RATE_NOTE_SAME_TIME) DL_LOG("no time difference between last two results!");
  if (notes & TEST_RATE_NOTE_BACKWARDS) DL_LOG("byte count of the file went back, the interval counts none");
  if (notes & TEST_RATE_NOTE_ZERO_AVG) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
                 "\033[0;36mTEST DL %d %s: \r\033[45CptDownloadResult->dwActBps must not be zero!\033[0m", __LINE__,
                 __func__);
  }
  // Other notes are only logged; the record is still sent.
  send_result(ctx);
}

// Event 18: the program's status into the end record.
void download_end(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, END_BODY)) return;
  // The program's u16 status from the end report.
  end_record(ctx).wCode = get_be16(bytes(ctx) + EV_DATA_AT);
  inst(ctx).bErrorDetail = 1;
}

void program_started(TEST_CTX_TYPE &ctx) { test_program_started_logged(ctx, __LINE__, __func__); }

// Event 4: the program ended.
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // If test_program_ended_logged returns false, the end record and the state stay unchanged.
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  stop_test_ctrl_timer(ctx);
  DL_AREA_TYPE &a = area(ctx);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  // The usual wait-status layout: low seven bits zero means a normal exit, and the exit code is in
  // bits 8 to 15, so 0x2B00 gives 43.
  r.boNormalExited = (status & 0x7F) == 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>((status >> 8) & 0xFF);
  const bool stopped = r.bError == TEST_ERROR_STOPPED;
  if (!r.boNormalExited) {
    // A stop keeps the result it already had; any other abnormal end sets result 0.
    if (!stopped) r.bResult = 0;
    finish(ctx);
    return;
  }
  if (!a.tCalc.boComplete) {
    if (r.bExitStatus <= EXIT_OWN_ERRORS) {
      r.boNormalExited = 0;
    } else {
      r.bExitStatus = static_cast<uint8_t>(r.bExitStatus - EXIT_OWN_ERRORS);
    }
    if (!stopped) r.bResult = 0;
    finish(ctx);
    return;
  }
  // Ends when the last repetition is done, when the state is not RUNNING (KILL switches to RUNNING
  // only while repetitions remain), or after a stop. A count of 0 never equals the repetition,
  // which starts at 1.
  if (a.wRepetition == a.wCount || state(ctx) != DOWNLOAD_STATE_RUNNING || stopped) {
    finish(ctx);
    return;
  }
  // The next repetition: error back to running, the rate calculation moved to the next file, the
  // program restarted, and a start guard of bGuard, which run_program set to 15 s.
  a.wRepetition = static_cast<uint16_t>(a.wRepetition + 1);
  r.bError = ERR_RUNNING;
  test_rate_calc_next_file(&a.tCalc, a.wRepetition);
  start_download_ctrl_process(ctx);
  start_test_ctrl_timer(ctx, TIMER_START, a.bGuard);
}

void run_program(TEST_CTX_TYPE &ctx, uint16_t timer, uint32_t seconds) {
  // Every repetition after this one waits GUARD_S for its first report, even when the first start
  // followed a lookup.
  area(ctx).bGuard = GUARD_S;
  start_test_ctrl_timer(ctx, timer, seconds);
  start_download_ctrl_process(ctx);
  go(ctx, DOWNLOAD_STATE_RUNNING);
}

// ---- the name ----

void lookup_result(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, LOOKUP_RESULT_BODY)) return;
  DNSLOOKUP_RESULT_TYPE result;
  memcpy(&result, bytes(ctx) + EV_DATA_AT, sizeof result);
  DL_AREA_TYPE &a = area(ctx);
  // The lookup is over whatever its outcome, so no stop is needed.
  a.boLookupRunning = 0;
  // IPv6 wins when the setting allows it and the lookup found an address. With IPv6 required but
  // missing, or no IPv4 found, the test fails; otherwise IPv4 is used. For example, ANY with only
  // an IPv4 answer gives IPv4.
  if ((a.bRequested == TEST_IP_REQUEST_ANY || a.bRequested == TEST_IP_REQUEST_V6) && result.boIpv6Found) {
    a.tServer.tIpv6 = result.tIpv6;
    a.tServer.bKind = TEST_SERVER_IPV6;
    a.bDetermined = TEST_IP_VERSION_V6;
  } else if (a.bRequested == TEST_IP_REQUEST_V6 || !result.boIpv4Found) {
    DL_LOG("Name resolve failed, download test will not proceed! ");
    // The failed lookup's results still reach the menu before the end.
    dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
    fail(ctx, ERR_SERVER);
    return;
  } else {
    a.tServer.tIpv4 = result.tIpv4;
    a.tServer.bKind = TEST_SERVER_IPV4;
    a.bDetermined = TEST_IP_VERSION_V4;
  }
  // Tells the menu which IP version the test uses.
  send_msg_mc_test_ip_mode(ctx, &a.bDetermined);
  if (!build_url(ctx)) {
    fail(ctx, ERR_SERVER);
    return;
  }
  // The menu shows the server as configured in place of the name looked up.
  memset(result.acHost, 0, sizeof result.acHost);
  // strnlen bounds the copy to acHost, and the memset before it zero-fills the rest.
  memcpy(result.acHost, a.acServer, strnlen(a.acServer, sizeof result.acHost));
  dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
  // The first report gets 30 s under TIMER_LOOKUP, a timer RUNNING also watches.
  run_program(ctx, TIMER_LOOKUP, GUARD_S + 15);
}

// ---- the states ----

// The server profile of the test type, copied into the area; false when the configuration names none.
bool take_server_profile(TEST_CTX_TYPE &ctx, char *server) {
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip == nullptr) return false;
  const std::size_t at = inst(ctx).eTestType == TYPE_HTTP ? IP_PROFILE_HTTP_DL_AT : IP_PROFILE_FTP_DL_AT;
  // The profile index is a single byte at a fixed offset of the raw IP profile.
  const uint8_t index = reinterpret_cast<const uint8_t *>(ip)[at];
  if (index >= NOF_SERVER_PROFILES) return false;
  const uint8_t *p = test_conf(ctx).a1tServerProfile[index];
  DL_AREA_TYPE &a = area(ctx);
  // "%.*s" reads at most the field's bytes, since a full field has no terminator.
  snprintf(a.acFile, sizeof a.acFile, "%.*s", static_cast<int>(SP_FILE_SIZE), reinterpret_cast<const char *>(p + SP_FILE_AT));
  // The server string is copied raw at its fixed size, and the caller parses it.
  memcpy(server, p + SP_SERVER_AT, TEST_SERVER_STRING_SIZE);
  // The profile's numbers are big-endian.
  a.wFtpPort = get_be16(p + SP_FTP_PORT_AT);
  a.wCount = get_be16(p + SP_COUNT_AT);
  snprintf(a.acUser, sizeof a.acUser, "%.*s", static_cast<int>(SP_USER_SIZE), reinterpret_cast<const char *>(p + SP_USER_AT));
  snprintf(a.acPassword, sizeof a.acPassword, "%.*s", static_cast<int>(SP_PASSWORD_SIZE),
           reinterpret_cast<const char *>(p + SP_PASSWORD_AT));
  // The connection count goes to the program as -n<count>.
  a.bConnections = p[SP_CONNECTIONS_AT];
  return true;
}

void download_state_idle(TEST_CTX_TYPE &ctx) {
  // Only hal_ctrl's report that the environment is ready starts the test; what comes after its
  // end (late reports of the program or of the lookup) starts nothing.
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no download runs, ignored", type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  DL_AREA_TYPE &a = area(ctx);
  // Clears everything from an earlier run, including the lookup flag and the login path.
  memset(&a, 0, sizeof a);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  // A run starts with result 1 and the running code until an outcome overwrites them.
  r.bError = ERR_RUNNING;
  r.bResult = 1;
  a.wRepetition = 1;
  test_rate_calc_init(&a.tCalc);
  char server[TEST_SERVER_STRING_SIZE] = {};
  const bool profile = take_server_profile(ctx, server);
  // acServer has one more byte than server, and the memset leaves that byte zero, so it stays
  // terminated.
  memcpy(a.acServer, server, sizeof server);
  if (!profile || !test_parse_server_string(server, sizeof server, &a.tServer)) {
    DL_LOG("Error Server-String does not contain an IPV6/IPV4-Address or Domain-Name");
    fail(ctx, ERR_SERVER);
    return;
  }
  // FTP takes its port from the profile, replacing any port in the server string.
  if (inst(ctx).eTestType != TYPE_HTTP) a.tServer.wPort = a.wFtpPort;
  a.bDetermined = test_server_ip_version(a.tServer.bKind);
  a.bRequested = test_conf(ctx).tIpVersionTest[0];
  // Fails with ERR_VERSION when the server's version, the test's setting and service A's IP
  // version don't fit together.
  if (!test_server_ip_version_usable(a.bDetermined, a.bRequested, inst(ctx).tServiceInfoA.bIpVersion)) {
    DL_LOG("Wrong IP configuration requested version is not determined version");
    fail(ctx, ERR_VERSION);
    return;
  }
  if (!test_server_build_path(&a.tServer, a.acFile, a.acPath, sizeof a.acPath)) {
    DL_LOG("path longer than its field, download test will not proceed!");
    fail(ctx, ERR_SERVER);
    return;
  }
  // The login file must exist before either path starts the program.
  if (!write_login(ctx)) {
    fail(ctx, ERR_SERVER);
    return;
  }
  // An address in the server string needs no lookup: the program starts right away with a 15 s
  // guard.
  if (a.tServer.bKind != TEST_SERVER_NAME) {
    if (!build_url(ctx)) {
      fail(ctx, ERR_SERVER);
      return;
    }
    run_program(ctx, TIMER_START, GUARD_S);
    return;
  }
  // A name is resolved first; the 35 s guard covers the lookup, and lookup_result replaces it.
  a.bGuard = LOOKUP_GUARD_S;
  start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_GUARD_S);
  test_service_lookup_start(ctx, a.tServer.acHostName, a.bRequested);
  a.boLookupRunning = 1;
  go(ctx, DOWNLOAD_STATE_STARTING);
}

void download_state_starting(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_RESULT) {
    lookup_result(ctx);
  } else if (stop_or_failure(ctx)) {
    // A stop or failure asks dnslookup to stop and waits up to 5 s for its confirmation in
    // STOPPING.
    test_service_lookup_stop(ctx, TIMER_LOOKUP_STOP, LOOKUP_STOP_S);
    go(ctx, DOWNLOAD_STATE_STOPPING);
  } else if (expired(ctx, TIMER_LOOKUP)) {
    // A lookup that doesn't answer in time ends the test as a server error.
    fail(ctx, ERR_SERVER);
  } else {
    log_unhandled(ctx);
  }
}

void download_state_stopping(TEST_CTX_TYPE &ctx) {
  // The confirmed stop ends with result 0 and no timer error.
  if (ce_event(ctx) == EV_LOOKUP_STOPPED) {
    TEST_END_RECORD_TYPE &r = end_record(ctx);
    r.bResult = 0;
    r.boNormalExited = 1;
    inst(ctx).bErrorDetail = 1;
    finish(ctx);
  } else if (expired(ctx, TIMER_LOOKUP_STOP)) {
    // Without a confirmation, the end record carries the timer error.
    end_record(ctx).bError = ERR_TIMER;
    inst(ctx).bErrorDetail = 1;
    finish(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void download_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    // TEST_CE_EV_STARTED goes to test_program_started_logged; the transfer's own start (16) only
    // stops the start guard.
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case EV_STARTED:
      stop_test_ctrl_timer(ctx);
      return;
    case EV_RESULT:
      // Each progress report stops the start guard and restarts no timer.
      stop_test_ctrl_timer(ctx);
      download_result(ctx);
      // When the rate calculation sees the file complete while the test still runs, the code
      // becomes ERR_COMPLETE and the program is stopped. Its end then passes through KILL into
      // program_ended.
      if (area(ctx).tCalc.boComplete && end_record(ctx).bError == ERR_RUNNING) {
        end_record(ctx).bError = ERR_COMPLETE;
        kill_program(ctx);
      }
      return;
    case EV_END: {
      stop_test_ctrl_timer(ctx);
      const DL_AREA_TYPE &a = area(ctx);
      download_end(ctx);
      // After the last of a limited number of repetitions, the program gets 3 s to end. Otherwise
      // its end, in program_ended, starts the next repetition.
      if (a.wCount != 0 && a.wRepetition >= a.wCount) {
        start_test_ctrl_timer(ctx, TIMER_END, END_S);
        go(ctx, DOWNLOAD_STATE_END_AWAITING);
      }
      return;
    }
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    default:
      break;
  }
  // A stop records TEST_ERROR_STOPPED, closes the rate calculation, sends one last record and then
  // stops the program.
  if (stop_or_failure(ctx)) {
    end_record(ctx).bError = TEST_ERROR_STOPPED;
    stop_test_ctrl_timer(ctx);
    test_rate_calc_stopped(&area(ctx).tCalc);
    send_result(ctx);
    kill_program(ctx);
  } else if (expired(ctx, TIMER_START) || expired(ctx, TIMER_LOOKUP)) {
    end_record(ctx).bError = ERR_TIMER;
    kill_program(ctx);
  } else if (type(ctx) != MSG_CC_COMMON_INFO || msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled(ctx);
  }
}

void download_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case EV_RESULT:
      download_result(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    default:
      break;
  }
  // A program still running 3 s after its last end report is stopped.
  if (expired(ctx, TIMER_END)) kill_program(ctx);
}

void download_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      // The start report arrives after kill_program found the program unknown, so the wait before
      // the stop signal begins now.
      if (test_program_known(ctx)) start_test_ctrl_timer_ms(ctx, TIMER_BEFORE_TERM, BEFORE_TERM_MS);
      return;
    case TEST_CE_EV_TERMINATED: {
      const DL_AREA_TYPE &a = area(ctx);
      // Returns to RUNNING only while repetitions remain, so program_ended starts the next one: a
      // count of 3 at repetition 1 goes on to 2, and a count of 0 always does.
      if (a.wRepetition < a.wCount || a.wCount == 0) go(ctx, DOWNLOAD_STATE_RUNNING);
      program_ended(ctx);
      return;
    }
    case EV_RESULT:
      download_result(ctx);
      return;
    // A transfer's end means nothing while the program is being stopped.
    case EV_END:
      return;
    default:
      break;
  }
  if (expired(ctx, TIMER_BEFORE_TERM)) {
    // Sends the row's stop signal, guarded by a 5 s kill timer.
    test_program_stop_guarded(ctx, &tDownloadProgram, TIMER_KILL, KILL_S);
  } else if (expired(ctx, TIMER_KILL)) {
    // The program did not end on its stop signal: killed with whatever it started, its control
    // process reaped, and the fault reported.
    remove_login(ctx);
    // Removes the login file first, because this path does not go through finish.
    test_program_guard_expired(ctx, &tDownloadProgram, __LINE__);
    go(ctx, DOWNLOAD_STATE_IDLE);
  } else {
    log_unhandled(ctx);
  }
}

// Each entry's position must equal its state id; LINE_STATE_THUNK turns each handler into the
// machine's callback.
const ADT_SM_STATE_DEF_TYPE a1tDownloadStates[DOWNLOAD_NOF_STATES] = {
    {DOWNLOAD_STATE_IDLE, "DOWNLOAD_STATE_IDLE", nullptr, LINE_STATE_THUNK<download_state_idle>::run},
    {DOWNLOAD_STATE_STARTING, "DOWNLOAD_STATE_STARTING", nullptr, LINE_STATE_THUNK<download_state_starting>::run},
    {DOWNLOAD_STATE_RUNNING, "DOWNLOAD_STATE_RUNNING", nullptr, LINE_STATE_THUNK<download_state_running>::run},
    {DOWNLOAD_STATE_END_AWAITING, "DOWNLOAD_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<download_state_end_awaiting>::run},
    {DOWNLOAD_STATE_STOPPING, "DOWNLOAD_STATE_STOPPING", nullptr, LINE_STATE_THUNK<download_state_stopping>::run},
    {DOWNLOAD_STATE_KILL, "DOWNLOAD_STATE_KILL", nullptr, LINE_STATE_THUNK<download_state_kill>::run},
};

}  // namespace

void reg_download_state_machine(TEST_CTX_TYPE &ctx) {
  // Registers the machine under the instance's test id; it starts in IDLE, waiting for activation.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tDownloadStates, DOWNLOAD_NOF_STATES, inst(ctx).bTestId);
}
