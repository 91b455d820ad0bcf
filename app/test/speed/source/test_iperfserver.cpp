// The iperf server test (type 34): the device's iperf or iperf3 as a server on the line of the
// test's service, until the test is stopped. The menu learns the addresses it listens on; an iperf3
// server with authentication reads the users the device writes for it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/test_iperf.h"

namespace {

// The three states of the server test: idle until activated, running while the server process is
// wanted, and kill while a killed server's end is awaited; the ids are what go() sets and what
// a1tIperfServerStates pairs with handlers.
enum IPERFSERVER_STATE_TYPE : uint32_t {
  IPERFSERVER_STATE_IDLE = 0,
  IPERFSERVER_STATE_RUNNING = 1,
  IPERFSERVER_STATE_KILL = 2,
};
constexpr uint32_t IPERFSERVER_NOF_STATES = 3;

// TIMER_START guards the start report for START_S (60) seconds and TIMER_KILL guards a kill for
// KILL_S (10) seconds; ERR_RUNNING set at start stays in the end record when the server ends by
// itself, and ERR_STOPPED replaces it on a stop.
constexpr uint16_t TIMER_START = 1, TIMER_KILL = 2;
constexpr uint32_t START_S = 60, KILL_S = 10;
constexpr uint8_t ERR_STOPPED = 1, ERR_RUNNING = 128, ERR_NO_ADDRESS = 129;
// Byte offset inside IP_PROFILE_TYPE read as the iperf profile index; only indexes below
// NOF_IPERF_PROFILES select a row of the configuration's table.
constexpr std::size_t IP_PROFILE_IPERF_SERVER_AT = 390;
constexpr uint8_t NOF_IPERF_PROFILES = 5;

constexpr const char *CREDENTIALS_FILE = "/etc/truepace_credentials.csv";
constexpr const char *PRIVATE_KEY_FILE = "/etc/truepace_private_not_protected.pem";

// Laid over the instance's abTypeArea; holds the profile copied at activation, which the argument
// builder, auth_on() and before_exec() read afterwards.
struct IPERFSERVER_AREA_TYPE {
  IPERF_PROFILE_TYPE tProfile;
};

void before_exec(TEST_CTX_TYPE &ctx);

}  // namespace

// The program row that test_program_start() receives; its last field hooks before_exec() into the
// program process.
const TEST_PROGRAM_ROW_TYPE tIperfServerProgram = {
    "source/test_iperfserver", "start_iperfserver_ctrl_process", "iperfserver_ctrl_process",
    "start_iperfserver_process", 117, 118, 119, 120, SIGKILL, nullptr, 0, before_exec};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPERFSERVER_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<IPERFSERVER_AREA_TYPE *>(inst(ctx).abTypeArea);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
// Other message types give 0xFFFF, so the state switches fall to their default branch for them.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_TEST_COMMON ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev; }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
const char *state_name(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&inst(ctx).ptTypeSm); }
// Authentication is only honoured for iperf3; a set boAuth on an iperf profile is ignored.
bool auth_on(TEST_CTX_TYPE &ctx) {
  return area(ctx).tProfile.bProgram == IPERF_PROGRAM_IPERF3 && area(ctx).tProfile.boAuth != 0;
}

// Rate info events are dropped silently, since they arrive routinely; everything else is logged
// with the current state's name.
void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("%s: unhandled MSG_CC_TEST_COMMON event: %d", state_name(ctx), ce_event(ctx));
      return;
    case MSG_CC_COMMON_INFO:
      if (msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
        TEST_LOG("%s: unhandled MSG_CC_COMMON_INFO event: %d", state_name(ctx), msg(ctx)->abBody[0]);
      }
      return;
    case MSG_CC_COMMON:
      TEST_LOG("%s: unhandled MSG_CC_COMMON event: %d", state_name(ctx), msg(ctx)->abBody[0]);
      return;
    default:
      TEST_LOG("%s: unhandled message: %d", state_name(ctx), type(ctx));
  }
}

const IPV6_ADDR_NUMB_TYPE &line_ipv6(TEST_CTX_TYPE &ctx) { return inst(ctx).tServiceInfoA.a1tIpv6Addr[0].tAddr; }

// Record 90: the addresses the server listens on.
void send_addresses(TEST_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  uint8_t r[22] = {};
  r[0] = ip_address_is_valid(&info.tIpAddr) ? 1 : 0;
  memcpy(r + 1, info.tIpAddr.abAddr, 4);
  r[5] = ipv6_address_is_valid(&line_ipv6(ctx)) ? 1 : 0;
  // Each 16-bit group is read big-endian and stored little-endian, e.g. the stored bytes 20 01 of
  // group 0x2001 go out as 01 20; the addresses are copied even when their valid flag is 0.
  for (unsigned g = 0; g < 8; ++g) put_le16(r + 6 + 2 * g, get_be16(line_ipv6(ctx).abAddr + 2 * g));
  send_msg_mc_test_with_union(ctx, IPERF_RECORD_SERVER, r, sizeof r);
}

// ---- the program ----

struct ARGV_TYPE {
  // The option buffers stay empty strings when authentication is off, so their argv slots carry ""
  // rather than being left out.
  char acPort[16], acIndex[8], acKey[96], acUsers[96], acTimeDiff[48];
  char acPath[512];
  const char *apcArgv[15];
};
// Kept at file scope so the pointers in apcArgv and acPath still point at live storage after
// start_iperfserver_ctrl_process() returns.
ARGV_TYPE tArgv;

// The server's private key should belong to root alone: a key provisioned with another owner or
// mode (or a link in its place) is still handed to the server, with a warning, so that the
// authenticated tests keep working on such a device.
void private_key_check() {
  // lstat() rather than stat(), so a link in the key's place is seen as not S_ISREG and warned
  // about.
  const std::string path = root_path(PRIVATE_KEY_FILE);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    TEST_LOG("private key %s missing: %s", path.c_str(), strerror(errno));
  } else if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != 0) {
    TEST_LOG("warning: private key %s is no plain file of root's alone (mode %04o, owner %u)", path.c_str(),
             static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
  }
}

void start_iperfserver_ctrl_process(TEST_CTX_TYPE &ctx) {
  const IPERF_PROFILE_TYPE &p = area(ctx).tProfile;
  const bool three = p.bProgram == IPERF_PROGRAM_IPERF3;
  const bool auth = auth_on(ctx);
  // auth already implies iperf3, so the key is checked only for an authenticated iperf3 server.
  if (auth && three) private_key_check();
  ARGV_TYPE &v = tArgv;
  memset(&v, 0, sizeof v);
  snprintf(v.acPort, sizeof v.acPort, "%d", three ? p.wIperf3ServerPort.get() : p.wIperfServerPort.get());
  snprintf(v.acIndex, sizeof v.acIndex, "%d", inst(ctx).bTestId);
  if (auth) {
    snprintf(v.acKey, sizeof v.acKey, "--rsa-private-key-path=%s", PRIVATE_KEY_FILE);
    snprintf(v.acUsers, sizeof v.acUsers, "--authorized-users-path=%s", CREDENTIALS_FILE);
    snprintf(v.acTimeDiff, sizeof v.acTimeDiff, "--morva-allowed-time-diff=%u", p.dwAllowedTimeDiff.get());
  }
  const bool fast = iperf_fast_xdsl_option(ctx);
  // A fixed layout of 14 slots with "" for unused options: plain iperf over TCP gets "-s", "", "",
  // "-p", port, then "-V", while iperf3 gets no "-V" but the true-pace and, with auth, key, users
  // and time-difference options.
  const char *const slots[14] = {
      three ? "/usr/sbin/iperf3" : "/usr/sbin/iperf",
      "-s",
      "",
      !three && p.bProtocol == 1 ? "-u" : "",
      "-p",
      v.acPort,
      fast ? (three ? "-Z" : "-Y") : "",
      three ? "" : "-V",
      three ? "--morva_true_pace" : "",
      v.acKey,
      v.acUsers,
      v.acTimeDiff,
      "--testid",
      v.acIndex,
  };
  for (unsigned i = 0; i < 14; ++i) v.apcArgv[i] = slots[i];
  v.apcArgv[14] = nullptr;
  // The program is started from the root_path() of the binary while argv[0] keeps the plain path.
  root_path(v.acPath, sizeof v.acPath, slots[0]);
  test_program_start(ctx, &tIperfServerProgram, v.apcArgv, 0, nullptr, v.acPath);
}

// The authorized-users file: made for this start only, readable by root alone, never through a
// link someone put in its place.
void iperfserver_create_credentials(TEST_CTX_TYPE &ctx) {
  const IPERF_PROFILE_TYPE &p = area(ctx).tProfile;
  char user[IPERF_USER_SIZE + 1], password[IPERF_PASSWORD_SIZE + 1], digest[65];
  // The profile fields need not be terminated; the bounded copy into a buffer one byte larger
  // always yields a terminated string.
  snprintf(user, sizeof user, "%.*s", static_cast<int>(sizeof p.acUser), p.acUser);
  snprintf(password, sizeof password, "%.*s", static_cast<int>(sizeof p.acPassword), p.acPassword);
  const bool line = iperfserver_credentials_line(user, password, digest);
  // The plain password copy is wiped as soon as the digest is made, before any file work.
  memset(password, 0, sizeof password);
  const std::string path = root_path(CREDENTIALS_FILE);
  // O_NOFOLLOW refuses a link as the last path component and O_TRUNC drops the users of an earlier
  // start; the 0600 mode only applies when the file is created, hence the fchmod() on an existing
  // one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    TEST_LOG("Falied to open %s for writing: %s", path.c_str(), strerror(errno));
    return;
  }
  if (fchmod(fd, 0600) != 0) TEST_LOG("%s: no mode 0600: %s", path.c_str(), strerror(errno));
  FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    // fdopen() failed, so the descriptor is still this function's to close.
    close(fd);
    return;
  }
  fputs("# file format: username,sha256(password)\n\n", f);
  // With an unusable user name the file holds only the format header.
  if (line) fprintf(f, "%s,%s\n", user, digest);
  else TEST_LOG("user name <%s> cannot stand in %s, no user written", user, path.c_str());
  if (fclose(f) != 0) TEST_LOG("%s: write failed: %s", path.c_str(), strerror(errno));
}

// In the program process: the users' file, processor 0.
void before_exec(TEST_CTX_TYPE &ctx) {
  if (auth_on(ctx)) iperfserver_create_credentials(ctx);
  // The program process is pinned to processor 0; a failure is only logged.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) TEST_LOG("sched_setaffinity() failed: %s", strerror(errno));
}

// Event 4: the server ended (by itself or killed).
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // Nothing is reported unless the ended-program check succeeds and yields the wait status.
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  stop_test_ctrl_timer(ctx);
  // The exit status is recorded only for a normal exit; a server ended by a signal leaves
  // bExitStatus as it was.
  end_record(ctx).boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (WIFEXITED(status)) end_record(ctx).bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  send_msg_mc_test_end(ctx);
  go(ctx, IPERFSERVER_STATE_IDLE);
}

void kill_program(TEST_CTX_TYPE &ctx) {
  // The kill guard is armed only when the signal was sent or the process still runs; otherwise the
  // kill state just waits for the termination report.
  if (program_stop(&inst(ctx).tProgram, SIGKILL) || program_running(&inst(ctx).tProgram)) {
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  }
  go(ctx, IPERFSERVER_STATE_KILL);
}

// ---- the states ----

void iperfserver_state_idle(TEST_CTX_TYPE &ctx) {
  // Idle answers only activation; any other message is logged and dropped.
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no iperf server runs, ignored", type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  // Without an IP profile the index becomes 0xFF, which fails the range check below.
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[IP_PROFILE_IPERF_SERVER_AT] : 0xFF;
  // With an index out of range the start still goes ahead with the profile area as it stands.
  if (index < NOF_IPERF_PROFILES) {
    memcpy(&area(ctx).tProfile, conf.a1tIperfProfile[index], sizeof area(ctx).tProfile);
  } else {
    TEST_LOG("no iperf profile %d in the table", index);
  }
  // At least one valid address, IPv4 or IPv6, is needed; otherwise the test ends at once with
  // ERR_NO_ADDRESS and stays idle.
  if (!ip_address_is_valid(&inst(ctx).tServiceInfoA.tIpAddr) && !ipv6_address_is_valid(&line_ipv6(ctx))) {
    TEST_LOG("no ip address provided, canceled start of the iperfserver");
    end_record(ctx).bError = ERR_NO_ADDRESS;
    send_msg_mc_test_end(ctx);
    return;
  }
  end_record(ctx).bError = ERR_RUNNING;
  // The start guard is armed before the program is started, so the guard covers the whole start.
  start_test_ctrl_timer(ctx, TIMER_START, START_S);
  start_iperfserver_ctrl_process(ctx);
  go(ctx, IPERFSERVER_STATE_RUNNING);
}

void iperfserver_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      stop_test_ctrl_timer(ctx);
      // The addresses are sent only when the start succeeded.
      if (!test_program_started_logged(ctx, __LINE__, __func__)) return;
      send_addresses(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    // Progress, report and flag events of the iperf client have no meaning for the server and are
    // ignored.
    case IPERF_EV_UNDER_WAY:
    case IPERF_EV_REPORT:
    case IPERF_EV_FLAG:
      return;
    default:
      break;
  }
  if (stop_or_failure(ctx)) {
    end_record(ctx).bError = ERR_STOPPED;
    stop_test_ctrl_timer(ctx);
    kill_program(ctx);
  } else if (type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    kill_program(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void iperfserver_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // The kill asked for before goes with the report.
      if (test_program_started(ctx)) start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    default:
      break;
  }
  // The kill guard expired without a termination report: the guard handling runs and the test
  // returns to idle.
  if (type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    test_program_guard_expired(ctx, &tIperfServerProgram, __LINE__);
    go(ctx, IPERFSERVER_STATE_IDLE);
  } else if (!stop_or_failure(ctx)) {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tIperfServerStates[IPERFSERVER_NOF_STATES] = {
    {IPERFSERVER_STATE_IDLE, "IPERFSERVER_STATE_IDLE", nullptr, LINE_STATE_THUNK<iperfserver_state_idle>::run},
    {IPERFSERVER_STATE_RUNNING, "IPERFSERVER_STATE_RUNNING", nullptr, LINE_STATE_THUNK<iperfserver_state_running>::run},
    {IPERFSERVER_STATE_KILL, "IPERFSERVER_STATE_KILL", nullptr, LINE_STATE_THUNK<iperfserver_state_kill>::run},
};

}  // namespace

bool iperfserver_credentials_line(const char *user, const char *password, char out[65]) {
  out[0] = '\0';
  // The output is emptied first, so every false return leaves an empty string in out.
  if (user[0] == '\0' || strpbrk(user, ",\r\n") != nullptr) return false;
  char text[IPERF_USER_SIZE + IPERF_PASSWORD_SIZE + 8];
  // The hashed text is the user in braces followed by the password, e.g. user "a" and password "b"
  // give "{a}b"; a result that does not fit the buffer returns false.
  const int n = snprintf(text, sizeof text, "{%s}%s", user, password);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes; any other length is treated as a failure.
  const bool ok = EVP_Digest(text, static_cast<std::size_t>(n), md, &len, EVP_sha256(), nullptr) == 1 && len == 32;
  memset(text, 0, sizeof text);
  if (!ok) return false;
  // Each step writes two hex digits and a terminator, so the final terminator lands at out[64].
  for (unsigned i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
  return true;
}

void reg_iperfserver_state_machine(TEST_CTX_TYPE &ctx) {
  // The machine is built on the three-row state table and tagged with the instance's test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tIperfServerStates, IPERFSERVER_NOF_STATES, inst(ctx).bTestId);
}
