// The upload tests (types 14 and 26): N uploaders send a file of the server profile's size over the
// test's line, together, once or several times in a row. Each uploader runs under a control process
// of its own (an upload instance with a two-state machine); it reports its start (12), its end (14,
// with a status) and, for the quoll server, the server's answers (15) by message, and its progress
// in its record of the test's shared area. The test reads the area once a second (timer 4) and
// sends record 5 when the uploaders' latest stamp advanced. When the uploaders together have sent
// one file, they are stopped one after the other, and the last one's end starts the next
// repetition with a fresh area and fresh uploaders.
//
// The quoll test differs in its program and command line, the area's name, the port rule (the
// string's port, else 80), its result event 15, the status code it keeps, bytes 87..91 of record 5
// (the server's rate), an uploader counting as active from its fork (not only from its start), its
// exit table and a guard of 5 s between two results.
#include "test/core/source/test_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/net/ipv6_func.h"
#include "common_lib/prefix_style.h"
#include "common_lib/program_record.h"
#include "test/core/source/test_program.h"
#include "test/core/source/test_server_string.h"
#include "test/core/source/test_upload_calc.h"

namespace {

// The test machine's states; each id is also its position in a1tFtpStates and a1tQuollStates.
enum UPLOAD_STATE_TYPE : uint32_t {
  UPLOAD_STATE_IDLE = 0,
  UPLOAD_STATE_STARTING = 1,
  UPLOAD_STATE_RUNNING = 2,
  UPLOAD_STATE_END_AWAITING = 3,
  UPLOAD_STATE_STOPPING = 4,
  UPLOAD_STATE_KILL = 5,
};
constexpr uint32_t UPLOAD_NOF_STATES = 6;
// Each uploader's own two-state machine, registered per repetition by
// reg_upload_inst_state_machine.
enum UPLOAD_INST_STATE_TYPE : uint32_t { UPLOAD_INST_STATE_IDLE = 0, UPLOAD_INST_STATE_RUNNING = 1 };

// Timers: the start guard (also the lookup and its stop, and the quoll result guard), the wait for
// the last programs' ends, the stop of the uploaders; the poll has a handle of its own.
constexpr uint16_t TIMER_GUARD = 1, TIMER_END = 2, TIMER_KILL = 3, TIMER_POLL = 4;
// Seconds: GUARD_S per uploader start, LOOKUP_S for the name lookup, LOOKUP_STOP_S after a stop
// during it, END_S for the last ends, KILL_S for SIGTERM, POLL_S the poll period, RESULT_GUARD_S
// between quoll results.
constexpr uint32_t GUARD_S = 60, LOOKUP_S = 35, LOOKUP_STOP_S = 5, END_S = 3, KILL_S = 10, POLL_S = 1,
                   RESULT_GUARD_S = 5;

// Event numbers: the big-endian u16 at the start of a MSG_CE_TEST_COMMON body, as ce_event reads
// it.
constexpr uint16_t EV_UPLOAD_STARTED = 12, EV_UPLOAD_END = 14, EV_QUOLL_RESULT = 15;
constexpr uint16_t EV_LOOKUP_STOPPED = 111, EV_LOOKUP_RESULT = 112;
// Event data starts at message byte 17, right after the two event bytes.
constexpr std::size_t EV_DATA_AT = 17;
// The two event bytes plus the whole lookup result; long_enough refuses shorter events.
constexpr uint16_t LOOKUP_RESULT_BODY = 2 + sizeof(DNSLOOKUP_RESULT_TYPE);
constexpr uint16_t QUOLL_RESULT_BODY = 2 + 43;  // the rate at 52..59
constexpr std::size_t QUOLL_RATE_AT = 52;
constexpr uint8_t QUOLL_MALFORMED = 1, QUOLL_PROGRESS = 2, QUOLL_RATE = 3;

constexpr uint8_t RECORD_RESULT = 5;
constexpr uint8_t TYPE_FTP_UPLOAD = 14;

constexpr uint8_t ERR_RUNNING = 16, ERR_TIMER = 17, ERR_LOOKUP = 53, ERR_VERSION = 58, ERR_SERVER = 60;
constexpr uint8_t EXIT_HTTP_ERROR = 32;

// The server profile.
constexpr std::size_t SP_UPLOAD_FILE_AT = 60, SP_FILE_SIZE = 60, SP_SERVER_AT = 120, SP_FTP_PORT_AT = 200,
                      SP_SIZE_AT = 202, SP_COUNT_AT = 207, SP_USER_AT = 209, SP_USER_SIZE = 50, SP_PASSWORD_AT = 259,
                      SP_PASSWORD_SIZE = 41, SP_UPLOADS_AT = 301;
// IP-profile bytes naming the server profile, the same offsets test_types.cpp's table uses for the
// connection count.
constexpr std::size_t IP_PROFILE_FTP_UL_AT = 360, IP_PROFILE_QUOLL_AT = 365;
constexpr std::size_t NOF_SERVER_PROFILES = sizeof(ALL_CONF_TYPE::a1tServerProfile) / sizeof(ALL_CONF_TYPE::a1tServerProfile[0]);
// Byte of the device configuration that data_file reads to choose the data file.
constexpr std::size_t DEVICE_DATA_FILE_AT = 59;
constexpr std::size_t QUOLL_URL_SIZE = 80, QUOLL_FILE_MAX = 59;

// One uploader's state; clear_instances resets it to all zero before each repetition and at the
// end.
struct UL_INST_TYPE {
  uint8_t bIndex;
  uint8_t boRunning;    // started (event 12 for the quoll uploader, event 3 for ncftpput) and not ended
  uint8_t boStarted;    // quoll: forked and not ended
  uint8_t boNormalExited, bExitStatus;
  ADT_SM_TYPE *ptSm;
  PROGRAM_RECORD_TYPE tProgram;
};

// Lives in the instance's type area at the address area() aligns. upload_init_data zeroes it at
// each start, after releasing the files and processes it names.
struct UL_AREA_TYPE {
  char acFile[SP_FILE_SIZE + 1];
  char acServer[TEST_SERVER_STRING_SIZE + 1];
  uint16_t wFtpPort;
  PREFIX_STYLE_TYPE tSize;
  uint16_t wCount;
  char acUser[SP_USER_SIZE + 1];
  char acPassword[SP_PASSWORD_SIZE + 1];
  uint8_t bUploads;
  uint16_t wRepetition;
  uint8_t boComplete;
  uint8_t boStop;
  TEST_SERVER_STRING_TYPE tServer;
  char acHost[TEST_SERVER_URL_SIZE];   // the address for the uploader
  char acDir[TEST_SERVER_PATH_SIZE];
  char acRemoteFile[101];
  uint8_t bRequested, bDetermined;
  uint8_t bGuard;
  uint8_t boLookupRunning;
  uint64_t qwS;
  uint16_t wErrorNumber;               // quoll: the latest event 14's status
  uint64_t qwServerRateSum, qwServerRate;
  TEST_UL_CALC_TYPE tCalc;
  UL_INST_TYPE atInst[TEST_UL_MAX_UPLOADS];
  TIMER_HANDLE_TYPE tPoll;
  uint8_t boPollRunning, boPollStarted;
  char acShmName[32];
  int iShmFd;
  const uint8_t *pbShm;
  char acLogin[160];                   // the FTP account's file, or empty
  char acUrl[QUOLL_URL_SIZE];          // quoll: the uploader's URL, up to the password's place
  char acPwdEnv[32 + 3 * SP_PASSWORD_SIZE];  // quoll: the password in the uploader's environment
  char acEnv[4][48];
  const char *apcEnv[5];
};
// area() can move the start forward by up to alignof - 1 bytes, so the struct plus its alignment
// must fit the type area.
static_assert(sizeof(UL_AREA_TYPE) + alignof(UL_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// An upload instance's lines, k its index; k < 0: the lines of the test itself.
void ul_log(int k, unsigned line, const char *function, const char *text, uint8_t severity = SEV_PRINT) {
  // The text starts after a carriage return at column 51 ("\033[50C"), so function names of any
  // length leave it aligned.
  if (k < 0) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, severity, "\033[0;31mUL    %4u %s: \r\033[50C%s\033[0m", line,
                 function, text);
  } else {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, severity, "\033[0;31mUL[%d] %4u %s: \r\033[50C%s\033[0m", k,
                 line, function, text);
  }
}
#define UL_LOG(text) ul_log(-1, __LINE__, __func__, text)

// A start failure in the form of the upload instance's lines.
void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  // The failing program's index puts the line in the uploader's form, "UL[k]".
  ul_log(f.bProgramIndex, __LINE__, f.pcFunction, f.pcText, SEV_ERRNO);
}

}  // namespace

// The two program rows differ only in their names; both hand their start failures to failed_log.
const TEST_PROGRAM_ROW_TYPE tUploadInstProgram = {
    "source/test_upload_inst", "start_upload_inst_ctrl_process", "upload_inst_ctrl_process",
    "start_upload_inst_process", 27, 28, 29, 30, SIGTERM, nullptr, 1, nullptr, 0, failed_log};
const TEST_PROGRAM_ROW_TYPE tQuollUploadInstProgram = {
    "source/test_quoll_upload_inst", "start_quoll_upload_inst_ctrl_process", "quoll_upload_inst_ctrl_process",
    "start_quoll_upload_inst_process", 27, 28, 29, 30, SIGTERM, nullptr, 1, nullptr, 0, failed_log};

namespace {

// What differs between the two tests.
struct UL_VARIANT_TYPE {
  // variant() picks one of the two by the instance's test type.
  bool boQuoll;
  const char *pcShmBase;
  std::size_t ipProfileAt;
  const char *pcSourceFile;             // of the kill guard's system error
  const TEST_PROGRAM_ROW_TYPE *ptProgram;
  const char *pcStateNames[UPLOAD_NOF_STATES];
  const char *pcInstStateNames[2];
};

const UL_VARIANT_TYPE tFtp = {false,
                              TEST_UPLOAD_SHM_BASE,
                              IP_PROFILE_FTP_UL_AT,
                              "source/test_upload",
                              &tUploadInstProgram,
                              {"UPLOAD_STATE_IDLE", "UPLOAD_STATE_STARTING", "UPLOAD_STATE_RUNNING",
                               "UPLOAD_STATE_END_AWAITING", "UPLOAD_STATE_STOPPING", "UPLOAD_STATE_KILL"},
                              {"UPLOAD_INST_STATE_IDLE", "UPLOAD_INST_STATE_RUNNING"}};
// variant() tests only for type 14, so any other type id gets this variant.
const UL_VARIANT_TYPE tQuoll = {true,
                                TEST_QUOLL_UPLOAD_SHM_BASE,
                                IP_PROFILE_QUOLL_AT,
                                "source/test_quoll_upload",
                                &tQuollUploadInstProgram,
                                {"QUOLL_UPLOAD_STATE_IDLE", "QUOLL_UPLOAD_STATE_STARTING", "QUOLL_UPLOAD_STATE_RUNNING",
                                 "QUOLL_UPLOAD_STATE_END_AWAITING", "QUOLL_UPLOAD_STATE_STOPPING",
                                 "QUOLL_UPLOAD_STATE_KILL"},
                                {"QUOLL_UPLOAD_INST_STATE_IDLE", "QUOLL_UPLOAD_INST_STATE_RUNNING"}};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
const UL_VARIANT_TYPE &variant(TEST_CTX_TYPE &ctx) { return inst(ctx).eTestType == TYPE_FTP_UPLOAD ? tFtp : tQuoll; }
bool quoll(TEST_CTX_TYPE &ctx) { return variant(ctx).boQuoll; }
// Rounds the area's address up to the struct's alignment: address 0x1003 with alignment 8 gives
// 0x1008.
UL_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  const auto at = reinterpret_cast<uintptr_t>(inst(ctx).abTypeArea);
  const uintptr_t aligned = (at + alignof(UL_AREA_TYPE) - 1) & ~(uintptr_t{alignof(UL_AREA_TYPE)} - 1);
  return *reinterpret_cast<UL_AREA_TYPE *>(aligned);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
// Anything but a MSG_CE_TEST_COMMON with its two event bytes gives 0xFFFF, so the state switches
// fall to their default.
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev; }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED); }
// An expiry counts only when its id matches and started_test_ctrl_timer confirms it, so an expiry
// of another or stopped timer does not.
bool expired(TEST_CTX_TYPE &ctx, uint16_t id) {
  return type(ctx) == MSG_EXPIRY && test_ctrl_timer_id(ctx) == id && started_test_ctrl_timer(ctx);
}
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

// Monotonic milliseconds: a change of the wall clock does not disturb the rate calculation.
uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}


void log_unhandled(TEST_CTX_TYPE &ctx, int k = -1) {
  char text[80];
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      snprintf(text, sizeof text, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
      break;
    case MSG_CC_COMMON:
      snprintf(text, sizeof text, "unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      break;
    case MSG_EXPIRY:
      return;  // not the instance's running timer
    default:
      // The two variants' texts differ only by the colon.
      snprintf(text, sizeof text, quoll(ctx) ? "unhandled message: %d" : "unhandled message %d", type(ctx));
  }
  ul_log(k, __LINE__, __func__, text);
}

bool long_enough(TEST_CTX_TYPE &ctx, uint16_t needed) {
  if (body(ctx) >= needed) return true;
  char text[100];
  snprintf(text, sizeof text, "MSG_CE_TEST_COMMON event %d with %u body bytes too short, dropped", ce_event(ctx),
           body(ctx));
  UL_LOG(text);
  return false;
}

// ---- the shared area ----

void upload_init_shmem(TEST_CTX_TYPE &ctx) {
  // The name is "<base>_<test id>", and the exclusive create maps only a fresh area, read-only. On
  // any failure it logs and returns with pbShm NULL; iShmFd may already be set, so cleanup still
  // closes it.
  UL_AREA_TYPE &a = area(ctx);
  a.iShmFd = -1;
  a.pbShm = nullptr;
  memset(a.acShmName, 0, sizeof a.acShmName);
  snprintf(a.acShmName, sizeof a.acShmName, "%s_%d", variant(ctx).pcShmBase, inst(ctx).bTestId);
  // A new area only: one left over (or planted) under the name is removed first.
  shm_unlink(a.acShmName);
  const int fd = shm_open(a.acShmName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    ul_log(-1, __LINE__, "upload_init_shmem", "Error shm_open()");
    return;
  }
  a.iShmFd = fd;
  // The uploaders' records need the area at its full TEST_UL_SHM_SIZE.
  if (ftruncate(fd, TEST_UL_SHM_SIZE) != 0) {
    ul_log(-1, __LINE__, "upload_init_shmem", "Error ftruncate()");
    return;
  }
  void *p = mmap(nullptr, TEST_UL_SHM_SIZE, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ul_log(-1, __LINE__, "upload_init_shmem", "Error mmap()");
    return;
  }
  a.pbShm = static_cast<const uint8_t *>(p);
}

void upload_cleanup_shmem(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  // An empty name means nothing was set up or cleanup already ran, so a second call does nothing.
  if (a.acShmName[0] == '\0') return;
  // Each resource is released on its own, so a failed mapping still gets its descriptor closed and
  // its name unlinked.
  if (a.pbShm != nullptr && munmap(const_cast<uint8_t *>(a.pbShm), TEST_UL_SHM_SIZE) != 0) {
    ul_log(-1, __LINE__, "upload_cleanup_shmem", "Error munmap()");
  }
  a.pbShm = nullptr;
  if (a.iShmFd >= 0 && close(a.iShmFd) != 0) ul_log(-1, __LINE__, "upload_cleanup_shmem", "Error close()");
  a.iShmFd = -1;
  if (shm_unlink(a.acShmName) != 0) ul_log(-1, __LINE__, "upload_cleanup_shmem", "Error shm_unlink()");
  a.acShmName[0] = '\0';
}

// ---- the poll timer ----

bool poll_expired(TEST_CTX_TYPE &ctx) {
  // The poll timer has its own handle, so its expiry is matched by comparing the whole handle with
  // the message body, not by test_ctrl_timer_id.
  const UL_AREA_TYPE &a = area(ctx);
  return type(ctx) == MSG_EXPIRY && a.boPollRunning && body(ctx) >= TIMER_HANDLE_SIZE &&
         memcmp(msg(ctx)->abBody, &a.tPoll, TIMER_HANDLE_SIZE) == 0;
}

void start_poll(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  if (a.boPollRunning) return;
  // Handle bytes: TIMER_POLL big-endian in abId[0..1], the test id in abId[2].
  memset(&a.tPoll, 0, sizeof a.tPoll);
  put_be16(a.tPoll.abId, TIMER_POLL);
  a.tPoll.abId[2] = inst(ctx).bTestId;
  // A reloaded timer expires every POLL_S seconds until stop_poll stops it.
  start_timer_reloaded(&a.tPoll, POLL_S);
  a.boPollRunning = 1;
}

void stop_poll(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  if (!a.boPollRunning) return;
  stop_timer(&a.tPoll);
  a.boPollRunning = 0;
}

// ---- the login file of the FTP account ----

void remove_login(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  if (a.acLogin[0] != '\0') unlink(a.acLogin);
  a.acLogin[0] = '\0';
}

// The account in a file only the application reads, in the form ncftpput takes with "-f"; false
// when it cannot be written.
bool write_login(TEST_CTX_TYPE &ctx) {
  // With no user or no password, no file is written and the result is true: ncftpput then runs
  // without "-f". A line break is refused because it would add lines to the file's
  // "host/user/pass" form.
  UL_AREA_TYPE &a = area(ctx);
  remove_login(ctx);
  if (a.acUser[0] == '\0' || a.acPassword[0] == '\0') return true;
  if (strpbrk(a.acUser, "\r\n") != nullptr || strpbrk(a.acPassword, "\r\n") != nullptr) {
    UL_LOG("line break in the account of the server profile, not used");
    return false;
  }
  const std::string folder = root_path("/tmp");
  // mkostemp replaces the six X's; a path that would not fit acLogin gives false.
  const int n = snprintf(a.acLogin, sizeof a.acLogin, "%s/ul_login_%u.XXXXXX", folder.c_str(), inst(ctx).bTestId);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof a.acLogin) {
    a.acLogin[0] = '\0';
    return false;
  }
  const int fd = mkostemp(a.acLogin, O_CLOEXEC);  // 0600, a new file
  if (fd < 0) {
    a.acLogin[0] = '\0';
    UL_LOG("cannot write the login file of the uploader");
    return false;
  }
  char text[TEST_SERVER_URL_SIZE + SP_USER_SIZE + SP_PASSWORD_SIZE + 32];
  const int len = snprintf(text, sizeof text, "host %s\nuser %s\npass %s\n", a.acHost, a.acUser, a.acPassword);
  // A text that did not fit or a short write removes the file again.
  const bool ok = len > 0 && static_cast<std::size_t>(len) < sizeof text && write(fd, text, len) == len;
  close(fd);
  if (!ok) remove_login(ctx);
  return ok;
}

// ---- the uploaders ----

UL_INST_TYPE *instance_of_event(TEST_CTX_TYPE &ctx) {
  // The index is the message byte TEST_CE_INDEX_AT when the body reaches it, else 0xFF; like any
  // index at or above bUploads, it is refused.
  UL_AREA_TYPE &a = area(ctx);
  const uint8_t k = body(ctx) > TEST_CE_INDEX_AT - LX_MSG_HEADER_SIZE ? bytes(ctx)[TEST_CE_INDEX_AT] : 0xFF;
  if (k >= a.bUploads) {
    UL_LOG("event of an upload instance the test does not have, dropped");
    return nullptr;
  }
  return &a.atInst[k];
}

// An FTP uploader counts while its program runs; a quoll uploader counts from its fork on, before
// its start report.
bool active(TEST_CTX_TYPE &ctx, const UL_INST_TYPE &u) {
  return program_running(&u.tProgram) || (quoll(ctx) && u.boStarted);
}

// The stop signal to the first uploader still active; false when none is.
bool stop_next(TEST_CTX_TYPE &ctx) {
  // One uploader per call: program_ended calls again on each end, so the uploaders stop one after
  // another.
  UL_AREA_TYPE &a = area(ctx);
  for (unsigned k = 0; k < a.bUploads; ++k) {
    UL_INST_TYPE &u = a.atInst[k];
    if (!active(ctx, u)) continue;
    program_stop(&u.tProgram, SIGTERM);
    return true;
  }
  return false;
}

// Counts uploaders with their start reported and no end yet; test_ul_calc gets this number.
uint8_t running_count(TEST_CTX_TYPE &ctx) {
  const UL_AREA_TYPE &a = area(ctx);
  uint8_t n = 0;
  for (unsigned k = 0; k < a.bUploads; ++k) n = static_cast<uint8_t>(n + (a.atInst[k].boRunning ? 1 : 0));
  return n;
}

void upload_inst_state_running(TEST_CTX_TYPE &ctx) {
  // Messages reach the test's machine; an instance's running state only notes what it is given.
  log_unhandled(ctx);
}

void inst_idle_unused(TEST_CTX_TYPE &) {}

// The data file the device sends when the configured size is 0: "/home/www/data.csv", or the first
// ".csv" of "/home/www" when the device is set so; the remote name stays when there is none.
bool data_file(char *out, std::size_t size) {
  // Byte 59 of the device configuration: 0 gives data.csv. Otherwise the first entry in readdir
  // order whose name contains ".csv" anywhere is taken, so "a.csv.bak" also matches. False only
  // when the folder cannot be opened.
  const uint8_t choice = reinterpret_cast<const uint8_t *>(&test_process_conf().tDeviceConfig)[DEVICE_DATA_FILE_AT];
  const std::string www = root_path("/home/www");
  if (choice == 0) {
    snprintf(out, size, "%s/data.csv", www.c_str());
    return true;
  }
  DIR *d = opendir(www.c_str());
  if (d == nullptr) return false;
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    if (strstr(e->d_name, ".csv") != nullptr) {
      snprintf(out, size, "%s/%s", www.c_str(), e->d_name);
      break;
    }
  }
  closedir(d);
  return true;
}

// The quoll uploader's URL with the resolved address, up to the query's "pwd=": the password,
// percent-encoded so that it stays a query value, goes to the uploader in its environment
// (QUOLL_UPLOAD_PWD), never in its command line, which every user of the device can read. The
// URL with the password must fit the URL's room; false when it does not.
bool build_quoll_url(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  char pwd[3 * SP_PASSWORD_SIZE + 1];
  // Encoding fails when the encoded password does not fit `pwd`; no URL is stored then.
  if (!test_upload_percent_encode(a.acPassword, pwd, sizeof pwd)) return false;
  char url[QUOLL_URL_SIZE + 64];
  int n;
  if (a.tServer.bKind == TEST_SERVER_IPV6) {
    const uint8_t *b = a.tServer.tIpv6.abAddr;
    n = snprintf(url, sizeof url, "http://[%x:%x:%x:%x:%x:%x:%x:%x]:%u/Upload/?pwd=", b[0] << 8 | b[1],
                 b[2] << 8 | b[3], b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11],
                 b[12] << 8 | b[13], b[14] << 8 | b[15], a.tServer.wPort);
  } else {
    char addr[IPV6_ADDR_STR_SIZE];
    ip_addr_numb_to_str(addr, &a.tServer.tIpv4);
    n = snprintf(url, sizeof url, "http://%s:%u/Upload/?pwd=", addr, a.tServer.wPort);
  }
  if (n < 0 || static_cast<std::size_t>(n) + strlen(pwd) >= sizeof a.acUrl) {
    UL_LOG("URL longer than its field, upload test will not proceed!");
    return false;
  }
  memcpy(a.acUrl, url, static_cast<std::size_t>(n) + 1);
  snprintf(a.acPwdEnv, sizeof a.acPwdEnv, "QUOLL_UPLOAD_PWD=%s", pwd);
  return true;
}

// IPv6 chooses the source address for the server's address from the service's addresses and
// link-local address; IPv4 takes the service's address. Both uploaders get the size in bytes,
// their index and the test id. The quoll uploader's last argument is "10" with up to four
// uploaders, "60" with more.
void start_upload_inst(TEST_CTX_TYPE &ctx, uint8_t k) {
  UL_AREA_TYPE &a = area(ctx);
  UL_INST_TYPE &u = a.atInst[k];
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  const bool v6 = a.bDetermined == TEST_IP_VERSION_V6;
  char src[IPV6_ADDR_STR_SIZE];
  if (v6) {
    const IPV6_ADDR_NUMB_TYPE s = find_ipv6_src_addr(info.a1tIpv6Addr, &info.tLinkLocal, &a.tServer.tIpv6);
    ipv6_addr_numb_to_str(src, &s);
  } else {
    ip_addr_numb_to_str(src, &info.tIpAddr);
  }
  char size_text[24], index_text[8], test_text[8];
  snprintf(size_text, sizeof size_text, "%llu", static_cast<unsigned long long>(a.qwS));
  snprintf(index_text, sizeof index_text, "%d", k);
  snprintf(test_text, sizeof test_text, "%u", inst(ctx).bTestId);
  u.bIndex = k;
  if (quoll(ctx)) {
    // Set at fork time, so active() counts this uploader before its event 12 arrives.
    u.boStarted = 1;
    const char *argv[] = {"zelvo_quoll_upload", a.acUrl, a.acRemoteFile, size_text, test_text, src, v6 ? "-6" : "-4",
                          index_text, a.bUploads <= 4 ? "10" : "60", nullptr};
    const char *env[] = {a.acPwdEnv, nullptr};
    test_program_start_in(ctx, &u.tProgram, k, variant(ctx).ptProgram, argv, 0, env);
  } else {
    char src_arg[IPV6_ADDR_STR_SIZE + 2], port_arg[8];
    snprintf(src_arg, sizeof src_arg, "%s%s", v6 ? "-H" : "-I", src);
    // Example: port 0 in the profile gives "-P21", port 2121 gives "-P2121".
    snprintf(port_arg, sizeof port_arg, "-P%d", a.tServer.wPort == 0 ? 21 : a.tServer.wPort);
    char file[300];
    snprintf(file, sizeof file, "%s", a.acRemoteFile);
    bool fixed_size = false;
    // A zero size mantissa sends the data file instead. If the folder cannot be read, the remote
    // name stays and NCFTPPUT_FILESIZE is 1000000.
    if (a.tSize.dwMantissa.get() == 0) fixed_size = !data_file(file, sizeof file);
    snprintf(a.acEnv[0], sizeof a.acEnv[0], "NCFTPPUT_TESTNO=%u", inst(ctx).bTestId);
    snprintf(a.acEnv[1], sizeof a.acEnv[1], "NCFTPPUT_TESTTYPE=%u", static_cast<unsigned>(inst(ctx).eTestType));
    snprintf(a.acEnv[2], sizeof a.acEnv[2], "NCFTPPUT_SUBTESTID=%u", k);
    snprintf(a.acEnv[3], sizeof a.acEnv[3], "NCFTPPUT_FILESIZE=%s", fixed_size ? "1000000" : size_text);
    for (unsigned i = 0; i < 4; ++i) a.apcEnv[i] = a.acEnv[i];
    a.apcEnv[4] = nullptr;
    const char *argv[12];
    unsigned n = 0;
    argv[n++] = "ncftpput";
    // "-f" only when write_login wrote a login file.
    if (a.acLogin[0] != '\0') {
      argv[n++] = "-f";
      argv[n++] = a.acLogin;
    }
    argv[n++] = src_arg;
    argv[n++] = port_arg;
    // "-t 10" is one argument string, space included.
    argv[n++] = a.bUploads < 5 ? "-t 10" : "-t 60";
    argv[n++] = a.acHost;
    argv[n++] = a.acDir;
    argv[n++] = file;
    argv[n] = nullptr;
    test_program_start_in(ctx, &u.tProgram, k, variant(ctx).ptProgram, argv, 0, a.apcEnv);
    // Only the FTP test restarts the guard at each uploader start, with bGuard seconds.
    start_test_ctrl_timer(ctx, TIMER_GUARD, a.bGuard);
  }
  adt_sm_set_state_id(&u.ptSm, UPLOAD_INST_STATE_RUNNING);
}

// A machine left in slot k from before is freed first, so a new repetition starts each uploader
// with a fresh one.
void reg_upload_inst_state_machine(TEST_CTX_TYPE &ctx, uint8_t k) {
  UL_INST_TYPE &u = area(ctx).atInst[k];
  if (u.ptSm != nullptr) adt_sm_free(&u.ptSm);
  const UL_VARIANT_TYPE &v = variant(ctx);
  const ADT_SM_STATE_DEF_TYPE states[2] = {
      {UPLOAD_INST_STATE_IDLE, v.pcInstStateNames[0], nullptr, LINE_STATE_THUNK<inst_idle_unused>::run},
      {UPLOAD_INST_STATE_RUNNING, v.pcInstStateNames[1], nullptr, LINE_STATE_THUNK<upload_inst_state_running>::run}};
  adt_sm_new_with_states(&u.ptSm, states, 2, k);
}

// Registered and started in index order 0..bUploads-1; with bUploads 0 nothing starts.
void start_uploaders(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  for (uint8_t k = 0; k < a.bUploads; ++k) {
    reg_upload_inst_state_machine(ctx, k);
    start_upload_inst(ctx, k);
  }
}

// Instance k's end: its flags cleared, its control process reaped, its status kept, its machine
// freed. False when the event is not its program's end.
bool upload_inst_ended(TEST_CTX_TYPE &ctx, UL_INST_TYPE &u, int *status) {
  // An end that test_program_ended_in does not match to this instance's program changes nothing.
  if (!test_program_ended_in(ctx, &u.tProgram, status)) {
    ul_log(u.bIndex, __LINE__, __func__, "end of a program that does not run for the instance, ignored");
    return false;
  }
  u.boRunning = 0;
  u.boStarted = 0;
  // Decoded by hand: low 7 bits zero is a normal exit, with the code in bits 8..15. Example:
  // 0x0300 is exit 3; 0x000F, killed by signal 15, leaves bExitStatus unchanged.
  u.boNormalExited = (*status & 0x7F) == 0;
  if (u.boNormalExited) u.bExitStatus = static_cast<uint8_t>((*status >> 8) & 0xFF);
  if (u.ptSm != nullptr) {
    // Back to idle before the machine is freed.
    adt_sm_set_state_id(&u.ptSm, UPLOAD_INST_STATE_IDLE);
    adt_sm_free(&u.ptSm);
  }
  return true;
}

// All TEST_UL_MAX_UPLOADS slots, not only bUploads; the program record is zeroed too.
void clear_instances(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  for (UL_INST_TYPE &u : a.atInst) {
    if (u.ptSm != nullptr) adt_sm_free(&u.ptSm);
    u = UL_INST_TYPE{};
  }
}

// Whatever still runs is killed and its control process reaped (a test that ends leaves nothing).
void kill_uploaders(TEST_CTX_TYPE &ctx) {
  // Only running programs are killed; every slot is checked, whatever bUploads says.
  for (UL_INST_TYPE &u : area(ctx).atInst) {
    if (program_running(&u.tProgram)) program_kill(&u.tProgram);
  }
}

// ---- the end ----

void finish(TEST_CTX_TYPE &ctx) {
  // A guard that ran out (error 17) ends the test as a failure, also when the file had been sent
  // before: an uploader that would not stop on its signal left the guard to end it.
  if (end_record(ctx).bError == ERR_TIMER) end_record(ctx).bResult = 0;
  // Timers first, so no expiry arrives during the end; then processes, shared area and login file.
  // The end record goes out before state 0 reports the end.
  stop_test_ctrl_timer(ctx);
  stop_poll(ctx);
  kill_uploaders(ctx);
  clear_instances(ctx);
  upload_cleanup_shmem(ctx);
  remove_login(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, UPLOAD_STATE_IDLE);
}

// Every failure path reports a normal exit with result 0 and error detail 1, then ends through
// finish.
void fail(TEST_CTX_TYPE &ctx, uint8_t error) {
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.bError = error;
  r.bResult = 0;
  r.boNormalExited = 1;
  inst(ctx).bErrorDetail = 1;
  finish(ctx);
}

// ---- the calculation ----

void send_result(TEST_CTX_TYPE &ctx) {
  // Offset 87 - 16 = 71 in the record takes the quoll server rate.
  UL_AREA_TYPE &a = area(ctx);
  uint8_t record[TEST_UL_RECORD_SIZE];
  test_ul_record(&a.tCalc.tSnapshot, record);
  if (quoll(ctx)) test_rate_put_rate(record + (87 - 16), a.qwServerRate);
  send_msg_mc_test_with_union(ctx, RECORD_RESULT, record, sizeof record);
}

// Sums the uploaders' records from the shared area and passes the sum, monotonic time and running
// count to test_ul_calc; the notes are only logged. With two or more quoll uploaders the server
// rate is reset to none on each call, so only single-uploader records carry one.
uint16_t calculate(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  TEST_UL_SHM_SUM_TYPE sum;
  test_ul_shm_sum(a.pbShm, a.bUploads, &sum);
  const uint16_t notes = test_ul_calc(&a.tCalc, &sum, now_ms(), running_count(ctx));
  if (notes & TEST_UL_NOTE_ZERO_WALL) UL_LOG("qwTimeDiff is ZERO, division by ZERO");
  if (notes & TEST_UL_NOTE_ZERO_ELAPSED) UL_LOG("ptUploadData->dwElapsedTime is ZERO, division by ZERO");
  if (notes & TEST_UL_NOTE_ZERO_AVERAGE) UL_LOG("ptUploadData->dwActBps is ZERO, division by ZERO");
  if (notes & TEST_UL_NOTE_BACKWARDS) UL_LOG("byte sum of the uploaders went back, the interval counts none");
  // A single uploader's file is complete at 100 %.
  if ((notes & TEST_UL_NOTE_COMPLETE) && a.bUploads == 1) a.boComplete = 1;
  if (quoll(ctx) && a.bUploads >= 2) a.qwServerRate = TEST_UL_SERVER_RATE_NONE;
  return notes;
}

// A zero target (data file) or no bytes yet never counts as reached. Example: qwS 1048576 and
// qwRepBytes 1050000 gives true.
bool reached_size(TEST_CTX_TYPE &ctx) {
  const UL_AREA_TYPE &a = area(ctx);
  return a.qwS != 0 && a.tCalc.qwRepBytes != 0 && a.tCalc.qwRepBytes >= a.qwS;
}

// The stop of all uploaders after the file was sent; the kill guard watches it.
void complete_and_stop(TEST_CTX_TYPE &ctx) {
  // The poll stops so no further records go out; only the first active uploader is signalled, and
  // program_ended signals the rest. KILL_S bounds the wait.
  UL_AREA_TYPE &a = area(ctx);
  a.boComplete = 1;
  a.boStop = 1;
  stop_poll(ctx);
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  stop_next(ctx);
}

void poll(TEST_CTX_TYPE &ctx) {
  // A record goes out only when the calculation notes new data.
  if (calculate(ctx) & TEST_UL_NOTE_NEW_DATA) send_result(ctx);
  if (reached_size(ctx) && !area(ctx).boStop) complete_and_stop(ctx);
}

// A stop request or a failure of the service while the uploaders run: the last values shown, the
// uploaders stopped.
void stop_running(TEST_CTX_TYPE &ctx) {
  // The last calculation runs only if data was found; the error stays TEST_ERROR_STOPPED, and
  // state KILL ends the test when the last program ends.
  UL_AREA_TYPE &a = area(ctx);
  end_record(ctx).bError = TEST_ERROR_STOPPED;
  stop_test_ctrl_timer(ctx);
  stop_poll(ctx);
  a.boComplete = 0;
  a.boStop = 1;
  if (a.tCalc.boFoundData) calculate(ctx);
  test_ul_calc_stopped(&a.tCalc);
  send_result(ctx);
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  stop_next(ctx);
  go(ctx, UPLOAD_STATE_KILL);
}

// ---- the end of the uploaders ----

void next_repetition(TEST_CTX_TYPE &ctx) {
  // A fresh shared area starts the uploaders' records at zero. Clearing boPollStarted makes the
  // first start event of the new repetition start the poll again.
  UL_AREA_TYPE &a = area(ctx);
  a.wRepetition = static_cast<uint16_t>(a.wRepetition + 1);
  end_record(ctx).bError = ERR_RUNNING;
  a.boComplete = 0;
  a.boStop = 0;
  a.boPollStarted = 0;
  test_ul_calc_next(&a.tCalc);
  clear_instances(ctx);
  upload_cleanup_shmem(ctx);
  upload_init_shmem(ctx);
  stop_poll(ctx);
  start_test_ctrl_timer(ctx, TIMER_GUARD, a.bGuard);
  start_uploaders(ctx);
}

// 400, 402 and 404..417; 401 and 403 are not included. Example: 404 gives true, 403 false.
bool http_refusal(uint16_t code) { return code == 400 || code == 402 || (code >= 404 && code <= 417); }

// During a stop, the test's end counts as a normal exit with 0. With a single uploader, that
// uploader's own kept status is used; otherwise the status of the last one to end.
void upload_process_ended(TEST_CTX_TYPE &ctx, int status, const UL_INST_TYPE &last) {
  UL_AREA_TYPE &a = area(ctx);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.boNormalExited = (status & 0x7F) == 0;
  r.bExitStatus = r.boNormalExited ? static_cast<uint8_t>((status >> 8) & 0xFF) : 0;
  if (a.boStop) {
    r.boNormalExited = 1;
    r.bExitStatus = 0;
  } else if (a.bUploads == 1) {
    r.boNormalExited = last.boNormalExited;
    r.bExitStatus = last.bExitStatus;
  }
  // Without a size the uploaders send a data file: its end is the program's normal end.
  if (a.qwS == 0 && !a.boStop && r.boNormalExited && r.bExitStatus == 0) a.boComplete = 1;
  const bool stopped = r.bError == TEST_ERROR_STOPPED;
  // An abnormal end maps the exit status through the variant's table, sets result 0 unless
  // stopped, and finishes.
  if (!r.boNormalExited) {
    r.bExitStatus = quoll(ctx) ? test_quoll_upload_exit_status(r.bExitStatus) : test_upload_exit_status(r.bExitStatus);
    if (!stopped) r.bResult = 0;
    finish(ctx);
    return;
  }
  // Example: an FTP end with status 105 before completion maps to 23, while 100 stays 100; quoll
  // 100 becomes 35 and others 0. A status below 100 marks the end abnormal. Result is 0 unless
  // stopped.
  if (!a.boComplete) {
    if (quoll(ctx) && http_refusal(a.wErrorNumber)) {
      r.bResult = 0;
      r.boNormalExited = 1;
      r.bExitStatus = EXIT_HTTP_ERROR;
    } else if (r.bExitStatus < 100) {
      r.boNormalExited = 0;
    } else if (quoll(ctx)) {
      r.bExitStatus = r.bExitStatus == 100 ? 35 : 0;
    } else if (r.bExitStatus > 100) {
      r.bExitStatus = test_upload_exit_status(r.bExitStatus);
    }
    if (!stopped) r.bResult = 0;
    finish(ctx);
    return;
  }
  // The last repetition, or a data-file upload, finishes with the result as it stands; only a
  // quoll HTTP refusal changes it.
  if (a.wRepetition == a.wCount || a.tSize.dwMantissa.get() == 0) {
    if (quoll(ctx) && http_refusal(a.wErrorNumber)) {
      r.bResult = 0;
      r.boNormalExited = 1;
      r.bExitStatus = EXIT_HTTP_ERROR;
    }
    finish(ctx);
    return;
  }
  // A further repetition starts only from RUNNING; from END_AWAITING or KILL the test finishes.
  if (state(ctx) == UPLOAD_STATE_RUNNING) {
    next_repetition(ctx);
    return;
  }
  finish(ctx);
}

// Event 4 of an upload instance: its end; the next one stopped, or, with none left, the end of
// the transfer.
void program_ended(TEST_CTX_TYPE &ctx) {
  UL_INST_TYPE *u = instance_of_event(ctx);
  if (u == nullptr) return;
  int status = 0;
  if (!upload_inst_ended(ctx, *u, &status)) return;
  UL_AREA_TYPE &a = area(ctx);
  bool any = false;
  for (unsigned k = 0; k < a.bUploads; ++k) any = any || active(ctx, a.atInst[k]);
  if (any) {
    // While others remain active, the next is stopped only during a stop or outside RUNNING; in
    // plain RUNNING they carry on.
    if (a.boStop || state(ctx) != UPLOAD_STATE_RUNNING) stop_next(ctx);
    return;
  }
  // Once none is active the guard stops, and the end is decided from the last ended instance's
  // status.
  stop_test_ctrl_timer(ctx);
  upload_process_ended(ctx, status, *u);
}

void program_started(TEST_CTX_TYPE &ctx) {
  UL_INST_TYPE *u = instance_of_event(ctx);
  if (u == nullptr) return;
  if (!test_program_started_in(ctx, &u->tProgram)) {
    ul_log(u->bIndex, __LINE__, __func__, "start report of a program that is not the instance's, ignored");
    return;
  }
  // An FTP uploader counts as running from its program's start report; a quoll uploader counts
  // only from its event 12.
  if (!quoll(ctx)) u->boRunning = 1;
}

// ---- the quoll results ----

void quoll_result(TEST_CTX_TYPE &ctx) {
  // Event byte 17 is the result's kind and byte 18 the instance's index.
  if (!long_enough(ctx, QUOLL_RESULT_BODY)) return;
  UL_AREA_TYPE &a = area(ctx);
  const uint8_t kind = bytes(ctx)[EV_DATA_AT];
  if (bytes(ctx)[EV_DATA_AT + 1] >= a.bUploads) {
    UL_LOG("result of an upload instance the test does not have, dropped");
    return;
  }
  // Each result stops the guard and, unless stopping, re-arms it for RESULT_GUARD_S. More than 5 s
  // without a result then ends the run as ERR_TIMER.
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  switch (kind) {
    case QUOLL_MALFORMED: {
      char text[60];
      snprintf(text, sizeof text, "malformed response, wErrorNumber: %d", a.wErrorNumber);
      UL_LOG(text);
      // Statuses 500..505 are only logged: the test carries on and the guard is re-armed.
      if (a.wErrorNumber >= 500 && a.wErrorNumber <= 505) break;
      r.bResult = 0;
      r.boNormalExited = 1;
      r.bExitStatus = EXIT_HTTP_ERROR;
      r.bError = ERR_RUNNING;
      // A refusal stops the uploaders like stop_running, but with ERR_RUNNING and EXIT_HTTP_ERROR.
      // Any other status finishes at once, killing the uploaders.
      if (http_refusal(a.wErrorNumber)) {
        inst(ctx).bErrorDetail = 1;
        stop_poll(ctx);
        a.boComplete = 0;
        a.boStop = 1;
        if (a.tCalc.boFoundData) calculate(ctx);
        test_ul_calc_stopped(&a.tCalc);
        send_result(ctx);
        start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
        stop_next(ctx);
        go(ctx, UPLOAD_STATE_KILL);
        return;
      }
      // The uploaders go with the test (they are not left to run on).
      finish(ctx);
      return;
    }
    case QUOLL_PROGRESS:
      // A single uploader completes when the last snapshot shows 100 %; several complete when
      // together they reach the size, and are then stopped.
      if (a.bUploads == 1) {
        if (a.tCalc.tSnapshot.bPercent == 100) a.boComplete = 1;
      } else if (reached_size(ctx) && !a.boStop) {
        calculate(ctx);
        send_result(ctx);
        complete_and_stop(ctx);
        return;
      }
      break;
    case QUOLL_RATE:
      if (reached_size(ctx)) a.boComplete = 1;
      if (a.bUploads < 2) {
        // The server rate is averaged over repetitions. Example: 8000 in repetition 1 and 12000 in
        // repetition 2 give 20000 / 2 = 10000. wRepetition starts at 1, so the division never sees
        // 0.
        a.qwServerRateSum += get_be64(bytes(ctx) + QUOLL_RATE_AT);
        a.qwServerRate = a.qwServerRateSum / a.wRepetition;
      }
      calculate(ctx);
      send_result(ctx);
      break;
    default:
      UL_LOG("Unknown quoll state -> ignoring");
  }
  if (!a.boStop) start_test_ctrl_timer(ctx, TIMER_GUARD, RESULT_GUARD_S);
}

// ---- the name ----

void lookup_result(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, LOOKUP_RESULT_BODY)) return;
  DNSLOOKUP_RESULT_TYPE result;
  memcpy(&result, bytes(ctx) + EV_DATA_AT, sizeof result);
  UL_AREA_TYPE &a = area(ctx);
  a.boLookupRunning = 0;
  stop_test_ctrl_timer(ctx);
  // Example: request "any" with only IPv4 found takes IPv4; an IPv6 request without an IPv6 result
  // fails, as does any request without an IPv4 result.
  if ((a.bRequested == TEST_IP_REQUEST_ANY || a.bRequested == TEST_IP_REQUEST_V6) && result.boIpv6Found) {
    a.tServer.tIpv6 = result.tIpv6;
    a.tServer.bKind = TEST_SERVER_IPV6;
    a.bDetermined = TEST_IP_VERSION_V6;
  } else if (a.bRequested == TEST_IP_REQUEST_V6 || !result.boIpv4Found) {
    UL_LOG("Name resolve failed, upload test will not proceed! ");
    dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
    fail(ctx, ERR_SERVER);
    return;
  } else {
    a.tServer.tIpv4 = result.tIpv4;
    a.tServer.bKind = TEST_SERVER_IPV4;
    a.bDetermined = TEST_IP_VERSION_V4;
  }
  send_msg_mc_test_ip_mode(ctx, &a.bDetermined);
  // The reported results carry the configured server text as their host name.
  memset(result.acHost, 0, sizeof result.acHost);
  memcpy(result.acHost, a.acServer, strnlen(a.acServer, sizeof result.acHost));
  dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
  // acHost becomes the address text, so the uploaders connect by address, not by name.
  if (a.tServer.bKind == TEST_SERVER_IPV6) {
    ipv6_addr_numb_to_str(a.acHost, &a.tServer.tIpv6);
  } else {
    ip_addr_numb_to_str(a.acHost, &a.tServer.tIpv4);
  }
  const bool ok = quoll(ctx) ? build_quoll_url(ctx) : write_login(ctx);
  if (!ok) {
    fail(ctx, ERR_SERVER);
    return;
  }
  a.bGuard = GUARD_S;
  // The first start after a lookup gets GUARD_S + 60 = 120 s; later guards use bGuard, 60 s.
  start_test_ctrl_timer(ctx, TIMER_GUARD, GUARD_S + 60);
  start_uploaders(ctx);
  go(ctx, UPLOAD_STATE_RUNNING);
}

// ---- the start ----

bool take_server_profile(TEST_CTX_TYPE &ctx) {
  // An index past the server-profile array gives false. Each field is copied bounded and
  // terminated: file 60, user 50 and password 41 characters, and TEST_SERVER_STRING_SIZE bytes of
  // server string.
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip == nullptr) return false;
  const uint8_t index = reinterpret_cast<const uint8_t *>(ip)[variant(ctx).ipProfileAt];
  if (index >= NOF_SERVER_PROFILES) return false;
  const uint8_t *p = test_conf(ctx).a1tServerProfile[index];
  UL_AREA_TYPE &a = area(ctx);
  snprintf(a.acFile, sizeof a.acFile, "%.*s", static_cast<int>(SP_FILE_SIZE),
           reinterpret_cast<const char *>(p + SP_UPLOAD_FILE_AT));
  memcpy(a.acServer, p + SP_SERVER_AT, TEST_SERVER_STRING_SIZE);
  a.acServer[TEST_SERVER_STRING_SIZE] = '\0';
  a.wFtpPort = get_be16(p + SP_FTP_PORT_AT);
  memcpy(&a.tSize, p + SP_SIZE_AT, sizeof a.tSize);
  a.wCount = get_be16(p + SP_COUNT_AT);
  snprintf(a.acUser, sizeof a.acUser, "%.*s", static_cast<int>(SP_USER_SIZE), reinterpret_cast<const char *>(p + SP_USER_AT));
  snprintf(a.acPassword, sizeof a.acPassword, "%.*s", static_cast<int>(SP_PASSWORD_SIZE),
           reinterpret_cast<const char *>(p + SP_PASSWORD_AT));
  a.bUploads = p[SP_UPLOADS_AT];
  return true;
}

// What an earlier run left is released before the area is zeroed; zeroing first would lose its
// handles. The end record starts as result 1 with ERR_RUNNING.
void upload_init_data(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  kill_uploaders(ctx);
  clear_instances(ctx);
  upload_cleanup_shmem(ctx);
  remove_login(ctx);
  memset(&a, 0, sizeof a);
  a.iShmFd = -1;
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r = TEST_END_RECORD_TYPE{};
  r.bError = ERR_RUNNING;
  r.bResult = 1;
  inst(ctx).bErrorDetail = 0;
  a.wRepetition = 1;
  a.qwServerRate = TEST_UL_SERVER_RATE_NONE;
}

void upload_state_idle(TEST_CTX_TYPE &ctx) {
  // Only hal_ctrl's report that the environment is ready starts the test; late reports of the
  // uploaders or of the lookup start nothing.
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no upload runs, ignored", type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  upload_init_data(ctx);
  UL_AREA_TYPE &a = area(ctx);
  // A missing profile is not reported here: the bounds check is skipped, and the server-string
  // check below fails with ERR_SERVER.
  const bool profile = take_server_profile(ctx);
  // The uploaders' records and instances hold ten at most, and without an uploader nothing runs.
  if (profile && (a.bUploads < 1 || a.bUploads > TEST_UL_MAX_UPLOADS)) {
    char text[80];
    snprintf(text, sizeof text, "number of parallel uploads %u outside 1..%u, upload test will not proceed!",
             a.bUploads, TEST_UL_MAX_UPLOADS);
    UL_LOG(text);
    a.bUploads = 0;
    fail(ctx, ERR_SERVER);
    return;
  }
  // The converted size times 1024 is the byte target per repetition; 0 means the data file.
  a.qwS = convert_prefix_style_size_to_qword(a.tSize) * 1024;
  // The line rate is rate 1 of service A.
  const uint64_t line_rate = convert_prefix_style_bitrate_to_qword(inst(ctx).tRatesA.a1tRate[1]);
  test_ul_calc_init(&a.tCalc, a.qwS, a.tSize.bPrefix, a.tSize.dwMantissa.get(), a.wCount, a.bUploads, line_rate);
  upload_init_shmem(ctx);
  // The shared area exists before the checks, so each failure below goes through finish, which
  // unlinks it.
  if (!profile || !test_parse_server_string(a.acServer, TEST_SERVER_STRING_SIZE, &a.tServer)) {
    UL_LOG("Error Server-String does not contain an IPV6/IPV4-Address or Domain-Name");
    fail(ctx, ERR_SERVER);
    return;
  }
  // FTP takes the profile's port (0 becomes 21 at start); quoll takes the string's port, else 80.
  if (!quoll(ctx)) {
    a.tServer.wPort = a.wFtpPort;
  } else if (a.tServer.wPort == 0) {
    a.tServer.wPort = 80;
  }
  if (!test_upload_remote_path(a.tServer.boHasDir, a.tServer.acDir, a.acFile, a.acDir, sizeof a.acDir, a.acRemoteFile,
                               sizeof a.acRemoteFile) ||
      (quoll(ctx) && strlen(a.acRemoteFile) > QUOLL_FILE_MAX)) {
    UL_LOG("remote path longer than its field, upload test will not proceed!");
    fail(ctx, ERR_SERVER);
    return;
  }
  // The IP version follows from the server string; the check compares it with the configured
  // request and service A's version.
  a.bDetermined = test_server_ip_version(a.tServer.bKind);
  a.bRequested = test_conf(ctx).tIpVersionTest[0];
  if (!test_server_ip_version_usable(a.bDetermined, a.bRequested, inst(ctx).tServiceInfoA.bIpVersion)) {
    UL_LOG("Wrong IP configuration requested version is not determined version");
    fail(ctx, ERR_VERSION);
    return;
  }
  // A server given as an address needs no lookup: the uploaders start at once into RUNNING with a
  // 60 s guard.
  if (a.tServer.bKind != TEST_SERVER_NAME) {
    if (a.tServer.bKind == TEST_SERVER_IPV6) {
      ipv6_addr_numb_to_str(a.acHost, &a.tServer.tIpv6);
    } else {
      ip_addr_numb_to_str(a.acHost, &a.tServer.tIpv4);
    }
    if (quoll(ctx) ? !build_quoll_url(ctx) : !write_login(ctx)) {
      fail(ctx, ERR_SERVER);
      return;
    }
    a.bGuard = GUARD_S;
    start_test_ctrl_timer(ctx, TIMER_GUARD, GUARD_S);
    start_uploaders(ctx);
    go(ctx, UPLOAD_STATE_RUNNING);
    return;
  }
  // A name is looked up first under a 35 s guard, in STARTING.
  a.bGuard = LOOKUP_S;
  start_test_ctrl_timer(ctx, TIMER_GUARD, LOOKUP_S);
  test_service_lookup_start(ctx, a.tServer.acHostName, a.bRequested);
  a.boLookupRunning = 1;
  go(ctx, UPLOAD_STATE_STARTING);
}

void upload_state_starting(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_RESULT) {
    lookup_result(ctx);
  } else if (stop_or_failure(ctx)) {
    // A stop during the lookup stops it with a 5 s guard; STOPPING waits for its report.
    test_service_lookup_stop(ctx, TIMER_GUARD, LOOKUP_STOP_S);
    go(ctx, UPLOAD_STATE_STOPPING);
  } else if (expired(ctx, TIMER_GUARD)) {
    fail(ctx, ERR_LOOKUP);
  } else {
    log_unhandled(ctx);
  }
}

// The lookup's stop report ends with result 0; a guard expiry instead ends with ERR_LOOKUP.
void upload_state_stopping(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_STOPPED) {
    TEST_END_RECORD_TYPE &r = end_record(ctx);
    r.bResult = 0;
    r.boNormalExited = 1;
    inst(ctx).bErrorDetail = 1;
    finish(ctx);
  } else if (expired(ctx, TIMER_GUARD)) {
    end_record(ctx).bError = ERR_LOOKUP;
    finish(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void upload_state_running(TEST_CTX_TYPE &ctx) {
  UL_AREA_TYPE &a = area(ctx);
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      // Each start report stops the guard; the FTP test re-arms it at the next uploader's start.
      stop_test_ctrl_timer(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      stop_test_ctrl_timer(ctx);
      program_ended(ctx);
      // With a stop under way and the test still running, the kill guard is re-armed for the next
      // uploader.
      if (state(ctx) == UPLOAD_STATE_RUNNING && a.boStop) start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      return;
    case EV_UPLOAD_STARTED: {
      // The instance index is at byte 17, read only when the body goes past the two event bytes.
      const uint8_t k = body(ctx) > 2 ? bytes(ctx)[EV_DATA_AT] : 0xFF;
      if (k >= a.bUploads) {
        UL_LOG("start of an upload instance the test does not have, dropped");
        return;
      }
      if (quoll(ctx)) a.atInst[k].boRunning = 1;
      // The poll starts once per repetition, at the first uploader's start.
      if (!a.boPollStarted) {
        a.boPollStarted = 1;
        start_poll(ctx);
      }
      stop_test_ctrl_timer(ctx);
      return;
    }
    case EV_UPLOAD_END: {
      // The event needs its two status bytes after the event number.
      if (!long_enough(ctx, 2 + 2)) return;
      stop_test_ctrl_timer(ctx);
      const uint16_t code = get_be16(bytes(ctx) + EV_DATA_AT);
      if (quoll(ctx)) {
        a.wErrorNumber = code;
        calculate(ctx);
        send_result(ctx);
      } else {
        // FTP runs a poll, which may start the stop when the size is reached.
        poll(ctx);
      }
      // Without a size the uploader's end of its data file completes the repetition.
      if (a.qwS == 0) a.boComplete = 1;
      // With a count, on the last repetition or a data-file upload, the test waits END_S for the
      // last program ends in END_AWAITING; a count of 0 never goes there.
      if (a.wCount != 0 && (a.wRepetition >= a.wCount || a.tSize.dwMantissa.get() == 0)) {
        start_test_ctrl_timer(ctx, TIMER_END, END_S);
        go(ctx, UPLOAD_STATE_END_AWAITING);
      } else if (a.boStop) {
        start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      }
      // The status is kept as the end record's wCode in every case.
      end_record(ctx).wCode = code;
      return;
    }
    case EV_QUOLL_RESULT:
      if (quoll(ctx)) {
        quoll_result(ctx);
        return;
      }
      break;
    default:
      break;
  }
  if (poll_expired(ctx)) {
    poll(ctx);
  } else if (stop_or_failure(ctx)) {
    stop_running(ctx);
  } else if (expired(ctx, TIMER_GUARD) || expired(ctx, TIMER_KILL)) {
    end_record(ctx).bError = ERR_TIMER;
    stop_poll(ctx);
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
    stop_next(ctx);
    go(ctx, UPLOAD_STATE_KILL);
  } else if (type(ctx) != MSG_CC_COMMON_INFO || msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled(ctx);
  }
}

// Program ends still arrive here and reach upload_process_ended through program_ended. Late quoll
// reports are dropped silently, while FTP ones fall through to the log.
void upload_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case EV_UPLOAD_END:
    case EV_QUOLL_RESULT:
      if (quoll(ctx)) return;
      break;
    default:
      break;
  }
  // END_S ran out: the uploaders still active are stopped one by one in KILL.
  if (expired(ctx, TIMER_END)) {
    stop_poll(ctx);
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
    stop_next(ctx);
    go(ctx, UPLOAD_STATE_KILL);
  } else if (!poll_expired(ctx)) {
    log_unhandled(ctx);
  }
}

// An uploader whose start report arrives only now is stopped at once, with the kill guard
// re-armed. Reports of the uploaders are dropped.
void upload_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED: {
      program_started(ctx);
      UL_INST_TYPE *u = instance_of_event(ctx);
      if (u != nullptr && program_stop(&u->tProgram, SIGTERM)) start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      return;
    }
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case EV_UPLOAD_STARTED:
    case EV_UPLOAD_END:
    case EV_QUOLL_RESULT:
      return;
    default:
      break;
  }
  if (expired(ctx, TIMER_KILL)) {
    // The uploaders did not end on their stop signal: killed with whatever they started, their
    // control processes reaped, and the fault reported.
    __send_mc_system_error(1, 30, 0, inst(ctx).bTestId, variant(ctx).pcSourceFile, __LINE__, nullptr);
    finish(ctx);
  } else if (!poll_expired(ctx)) {
    log_unhandled(ctx);
  }
}

// Both tables share the handlers; only the state names differ.
const ADT_SM_STATE_DEF_TYPE a1tFtpStates[UPLOAD_NOF_STATES] = {
    {UPLOAD_STATE_IDLE, "UPLOAD_STATE_IDLE", nullptr, LINE_STATE_THUNK<upload_state_idle>::run},
    {UPLOAD_STATE_STARTING, "UPLOAD_STATE_STARTING", nullptr, LINE_STATE_THUNK<upload_state_starting>::run},
    {UPLOAD_STATE_RUNNING, "UPLOAD_STATE_RUNNING", nullptr, LINE_STATE_THUNK<upload_state_running>::run},
    {UPLOAD_STATE_END_AWAITING, "UPLOAD_STATE_END_AWAITING", nullptr, LINE_STATE_THUNK<upload_state_end_awaiting>::run},
    {UPLOAD_STATE_STOPPING, "UPLOAD_STATE_STOPPING", nullptr, LINE_STATE_THUNK<upload_state_stopping>::run},
    {UPLOAD_STATE_KILL, "UPLOAD_STATE_KILL", nullptr, LINE_STATE_THUNK<upload_state_kill>::run},
};
const ADT_SM_STATE_DEF_TYPE a1tQuollStates[UPLOAD_NOF_STATES] = {
    {UPLOAD_STATE_IDLE, "QUOLL_UPLOAD_STATE_IDLE", nullptr, LINE_STATE_THUNK<upload_state_idle>::run},
    {UPLOAD_STATE_STARTING, "QUOLL_UPLOAD_STATE_STARTING", nullptr, LINE_STATE_THUNK<upload_state_starting>::run},
    {UPLOAD_STATE_RUNNING, "QUOLL_UPLOAD_STATE_RUNNING", nullptr, LINE_STATE_THUNK<upload_state_running>::run},
    {UPLOAD_STATE_END_AWAITING, "QUOLL_UPLOAD_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<upload_state_end_awaiting>::run},
    {UPLOAD_STATE_STOPPING, "QUOLL_UPLOAD_STATE_STOPPING", nullptr, LINE_STATE_THUNK<upload_state_stopping>::run},
    {UPLOAD_STATE_KILL, "QUOLL_UPLOAD_STATE_KILL", nullptr, LINE_STATE_THUNK<upload_state_kill>::run},
};

}  // namespace

// Examples: dir "up//" and file "a.bin" give path "/up/a.bin", dir "/up", name "a.bin". Dir "/"
// gives dir "/". Without a dir, "x/y.bin" gives "x" and "y.bin", and "y.bin" gives "." and
// "y.bin".
bool test_upload_remote_path(bool has_dir, const char *dir, const char *file, char *out_dir, std::size_t dir_size,
                             char *out_name, std::size_t name_size) {
  char path[TEST_SERVER_STRING_SIZE + SP_FILE_SIZE + 4];
  int n;
  if (!has_dir) {
    n = snprintf(path, sizeof path, "%s", file);
  } else {
    std::size_t len = strlen(dir);
    while (len > 0 && dir[len - 1] == '/') --len;
    n = len == 0 ? snprintf(path, sizeof path, "/%s", file)
                 : snprintf(path, sizeof path, "/%.*s/%s", static_cast<int>(len), dir, file);
  }
  // A path that does not fit gives false, before anything is written to the outputs.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
  const char *cut = strrchr(path, '/');
  int d, f;
  if (cut == nullptr) {
    d = snprintf(out_dir, dir_size, ".");
    f = snprintf(out_name, name_size, "%s", path);
  } else {
    d = cut == path ? snprintf(out_dir, dir_size, "/")
                    : snprintf(out_dir, dir_size, "%.*s", static_cast<int>(cut - path), path);
    f = snprintf(out_name, name_size, "%s", cut + 1);
  }
  // False when either output was cut short.
  return d >= 0 && static_cast<std::size_t>(d) < dir_size && f >= 0 && static_cast<std::size_t>(f) < name_size;
}

// Statuses up to 100 stay as they are, listed ones are mapped, and any other above 100 becomes 16.
// Example: 120 gives 10, 150 gives 16.
uint8_t test_upload_exit_status(uint8_t status) {
  static constexpr uint8_t kTable[][2] = {{105, 23}, {120, 10}, {135, 14}, {155, 26}, {156, 11}, {163, 12},
                                          {169, 27}, {193, 28}, {194, 29}, {203, 11}};
  if (status <= 100) return status;
  for (const auto &row : kTable) {
    if (row[0] == status) return row[1];
  }
  return 16;
}

// Only four statuses map to a value; every other one gives 0.
uint8_t test_quoll_upload_exit_status(uint8_t status) {
  switch (status) {
    case 7: return 58;
    case 28: return 29;
    case 55: return 27;
    case 100: return 35;
    default: return 0;
  }
}

// Unreserved characters stay, and each other byte becomes %XX in upper-case hex. Example: "a b&"
// gives "a%20b%26". Room for the character and the terminating NUL is checked before each write.
// On overflow `out` becomes empty and the result is false; a size of 0 also gives false.
bool test_upload_percent_encode(const char *in, char *out, std::size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p != '\0'; ++p) {
    const bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
                       *p == '-' || *p == '.' || *p == '_' || *p == '~';
    if (n + (plain ? 1 : 3) >= size) {
      if (size > 0) out[0] = '\0';
      return false;
    }
    if (plain) {
      out[n++] = static_cast<char>(*p);
    } else {
      out[n++] = '%';
      out[n++] = kHex[*p >> 4];
      out[n++] = kHex[*p & 0xF];
    }
  }
  if (size > 0) out[n] = '\0';
  return size > 0;
}

// Type 14's machine in the instance's type-machine slot; variant() then selects the FTP variant.
void reg_upload_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tFtpStates, UPLOAD_NOF_STATES, inst(ctx).bTestId);
}

// The same handlers with the quoll state names; variant() gives tQuoll for any type other than 14.
void reg_quoll_upload_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tQuollStates, UPLOAD_NOF_STATES, inst(ctx).bTestId);
}
