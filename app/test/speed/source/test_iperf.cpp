// The iperf client test (type 33): throughput between the line of the test's service and an iperf
// or iperf3 server, measured by the device's iperf or iperf3 under a control process. The server is
// an address of the profile or a host name resolved first; a refused port is retried on the next
// selected port; every interval and the summaries go to the menu, and the program's exit status
// becomes the end record (iperf_map_errorcode).
#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/configuration/source/model_designation.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/id_str_func.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/iperf_errorcode.h"
#include "test/speed/source/test_iperf.h"

namespace {

// IDLE waits for activation, and STARTING is used only while a host name is looked up. RESTART is
// the pause after a refused port, and KILL waits for the program's end after a stop.
enum IPERF_STATE_TYPE : uint32_t {
  IPERF_STATE_IDLE = 0,
  IPERF_STATE_STARTING = 1,
  IPERF_STATE_RUNNING = 2,
  IPERF_STATE_RESTART = 3,
  IPERF_STATE_KILL = 4,
};
constexpr uint32_t IPERF_NOF_STATES = 5;

// Timers of the instance. The pause before iperf's second stop signal is a timer of its own (8):
// test_ctrl never sleeps on its queue.
constexpr uint16_t TIMER_LOOKUP = 2, TIMER_START = 3, TIMER_KILL = 4, TIMER_REPORT = 5, TIMER_FIRST_KILL = 6,
                   TIMER_RESTART = 7, TIMER_SECOND_STOP = 8;
// All values are seconds except RESTART_MS. REPORT_S is multiplied by the stream count in
// start_report_guard.
constexpr uint32_t LOOKUP_S = 15, START_S = 25, KILL_S = 5, REPORT_S = 5, RESTART_MS = 300, SECOND_STOP_S = 1;

constexpr uint16_t EV_LOOKUP_RESULT = 112, EV_LOOKUP_STOPPED = 111;
constexpr std::size_t EV_DATA_AT = 17;
// A body length counts the 2-byte event number in front of the data, so it is 2 plus the record
// size.
constexpr uint16_t LOOKUP_RESULT_BODY = 2 + sizeof(DNSLOOKUP_RESULT_TYPE);
constexpr uint8_t IP_VERSION_V4 = 0, IP_VERSION_V6 = 1;
constexpr uint8_t TEST_IP_V4_ONLY = 1, TEST_IP_V6_ONLY = 2;
constexpr uint8_t EXIT_NO_ADDRESS = 214;  // the program process: no valid address for the IP version
// This byte of the raw IP profile holds the index into the iperf profile table. An index of 5 or
// more, or no IP profile at all, leaves the profile zeroed.
constexpr std::size_t IP_PROFILE_IPERF_CLIENT_AT = 389;
constexpr uint8_t NOF_IPERF_PROFILES = 5;
constexpr uint8_t ACCESS_SUB_KIND_AT = 1;  // access-profile byte enabling "-Y"/"-Z" with the 2.5G xDSL module

// The working record in the instance's type area.
struct IPERF_AREA_TYPE {
  IPERF_PROFILE_TYPE tProfile;
  // The address that start_iperf_ctrl_process formats. It starts as the profile's address and is
  // overwritten by lookup_result.
  IPERF_IP_MODE_TYPE tAddress;  // the profile's, or the name lookup's
  uint8_t bTestIpType;
  uint8_t bIpVersion;
  // One byte longer than the profile's NUL-padded field, so the copy is always terminated.
  char acHost[IPERF_HOST_SIZE + 1];
  IPERF_REPORT_TYPE tReport;
  IPERF_RESULT_BLOCK_TYPE a1tBlock[2];
  // The per-direction byte total: interval reports add to it, and a summary report replaces it.
  be64 a1qwTotal[2];
  be32 a1dwSummed[2];
  // A report with start 0 counts as a summary only once an interval of that direction has been
  // seen.
  uint8_t a1boFirstSeen[2];
  uint8_t a1boSummarySeen[2];
  uint8_t boSummarySent;
  uint8_t boFlag227;
  // Index 0 is for iperf and index 1 for iperf3, so each program advances through its own list.
  uint8_t bPortPos[2];        // per program: position in its priority list, 255 before the first pick
  uint8_t boLookupRunning;
};
static_assert(sizeof(IPERF_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// Declared ahead because tIperfProgram refers to it.
void before_exec(TEST_CTX_TYPE &ctx);

}  // namespace

const TEST_PROGRAM_ROW_TYPE tIperfProgram = {
    "source/test_iperf", "start_iperf_ctrl_process", "iperf_ctrl_process", "start_iperf_process", 113, 114, 115,
    116, SIGTERM, nullptr, 0, before_exec};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPERF_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<IPERF_AREA_TYPE *>(inst(ctx).abTypeArea); }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
// Other message types give 0xFFFF, which matches none of the event cases in the state handlers.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_TEST_COMMON ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev; }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED); }
// An expiry counts only while started_test_ctrl_timer still reports the timer as started, so a
// late expiry is not taken.
bool own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
bool iperf3(TEST_CTX_TYPE &ctx) { return area(ctx).tProfile.bProgram == IPERF_PROGRAM_IPERF3; }
const char *state_name(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&inst(ctx).ptTypeSm); }

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("%s: unhandled MSG_CC_TEST_COMMON event: %d", state_name(ctx), ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("%s: unhandled MSG_CC_COMMON event: %d", state_name(ctx), msg(ctx)->abBody[0]);
      return;
    case MSG_CC_COMMON_INFO:
      // Rate information events arrive in normal operation and are not logged.
      if (msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
        TEST_LOG("%s: unhandled MSG_CC_COMMON_INFO event: %d", state_name(ctx), msg(ctx)->abBody[0]);
      }
      return;
    default:
      TEST_LOG("%s: unhandled message: %d", state_name(ctx), type(ctx));
  }
}

bool long_enough(TEST_CTX_TYPE &ctx, uint16_t needed) {
  if (body(ctx) >= needed) return true;
  TEST_LOG("MSG_CE_TEST_COMMON event %d with %u body bytes too short, dropped", ce_event(ctx), body(ctx));
  return false;
}

// A profile with 0 streams counts as 1 stream. Example: 4 streams give a report guard of 20 s.
uint8_t streams_at_least_one(TEST_CTX_TYPE &ctx) {
  return area(ctx).tProfile.bStreams == 0 ? 1 : area(ctx).tProfile.bStreams;
}
void start_report_guard(TEST_CTX_TYPE &ctx) {
  start_test_ctrl_timer(ctx, TIMER_REPORT, REPORT_S * streams_at_least_one(ctx));
}

// ---- records ----

void send_summary(TEST_CTX_TYPE &ctx) {
  IPERF_AREA_TYPE &a = area(ctx);
  // The layout puts the upload block at bytes 2..42 and the download block at 45..85. Bytes 0..1
  // and 43..44 stay zero, and bytes 86 and 87 hold the summary-seen flags.
  uint8_t r[88] = {};
  memcpy(r + 2, &a.a1tBlock[IPERF_DIR_UPLOAD], sizeof(IPERF_RESULT_BLOCK_TYPE));
  memcpy(r + 45, &a.a1tBlock[IPERF_DIR_DOWNLOAD], sizeof(IPERF_RESULT_BLOCK_TYPE));
  r[86] = a.a1boSummarySeen[IPERF_DIR_UPLOAD];
  r[87] = a.a1boSummarySeen[IPERF_DIR_DOWNLOAD];
  send_msg_mc_test_with_union(ctx, IPERF_RECORD_SUMMARY, r, sizeof r);
  // Keeps iperf_handle_report from sending the summary a second time. iperf_map_errorcode also
  // reads it to decide whether a stopped run still sends one.
  a.boSummarySent = 1;
}

void end_test(TEST_CTX_TYPE &ctx) {
  // The timer is stopped first, so no guard fires after the end report. The state then returns to
  // IDLE for the next activation.
  stop_test_ctrl_timer(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, IPERF_STATE_IDLE);
}

// ---- the program ----

// The port entry of the program's priority list, advanced to the next selected entry.
uint16_t next_port(TEST_CTX_TYPE &ctx) {
  IPERF_AREA_TYPE &a = area(ctx);
  IPERF_PROFILE_TYPE &p = a.tProfile;
  const bool three = iperf3(ctx);
  const IPERF_PORT_PRIO_TYPE *prio = three ? p.a1tIperf3Prio : p.a1tIperfPrio;
  const be16 *ports = three ? p.a1wIperf3Ports : p.a1wIperfPorts;
  // The list helper reads the priority list from byte TEST_PORT_LIST_AT of what it is given.
  const uint8_t *list = reinterpret_cast<const uint8_t *>(prio) - TEST_PORT_LIST_AT;
  uint8_t &pos = a.bPortPos[three ? 1 : 0];
  // Every start, retries included, advances the position. A refused port therefore leads to the
  // next selected entry, and a position of 20 or more falls back to entry 0.
  pos = test_func_get_next_port_from_priority_list(pos, list);
  uint8_t index = prio[pos < IPERF_NOF_PORTS ? pos : 0].bPort;
  if (index >= IPERF_NOF_PORTS) {
    TEST_LOG("port index %d of the priority list outside the port table, port 0 of the table taken", index);
    index = 0;
  }
  return ports[index].get();
}

uint64_t rate_of(const PREFIX_STYLE_TYPE &r, bool *known) {
  *known = r.dwMantissa.get() < PREFIX_STYLE_RESERVED_MIN;
  return *known ? convert_prefix_style_bitrate_to_qword(r) : 0;
}

// The program's vector, kept until the control process is forked.
struct ARGV_TYPE {
  char acAddress[IPV6_ADDR_STR_SIZE];
  char acPort[16], acDuration[16], acStreams[16], acBandwidth[32], acWindow[16], acIndex[8];
  char acKeyPath[64], acUser[IPERF_USER_SIZE + 16], acIdent[64], acSerial[48];
  char acPath[512];
  const char *apcArgv[24];
};
// A single static vector, so the pointers in apcArgv stay valid after start_iperf_ctrl_process
// returns. Each start overwrites it.
ARGV_TYPE tArgv;

void start_iperf_ctrl_process(TEST_CTX_TYPE &ctx) {
  IPERF_AREA_TYPE &a = area(ctx);
  const IPERF_PROFILE_TYPE &p = a.tProfile;
  const bool three = iperf3(ctx);
  const uint16_t port = next_port(ctx);
  uint8_t rec[2];
  put_le16(rec, port);
  // The port is reported to the menu before the vector is built, once for each try.
  send_msg_mc_test_with_union(ctx, IPERF_RECORD_PORT, rec, sizeof rec);

  ARGV_TYPE &v = tArgv;
  memset(&v, 0, sizeof v);
  uint8_t exit_status = 0;
  if (a.bIpVersion == IP_VERSION_V4 && ip_address_is_valid(&a.tAddress.tIpv4)) {
    ip_addr_numb_to_str(v.acAddress, &a.tAddress.tIpv4);
  } else if (a.bIpVersion == IP_VERSION_V6 && ipv6_address_is_valid(&a.tAddress.tIpv6)) {
    ipv6_addr_numb_to_str(v.acAddress, &a.tAddress.tIpv6);
  } else {
    // Without a valid address for the chosen IP version the program is still handed to
    // test_program_start, with status 214 instead of 0.
    exit_status = EXIT_NO_ADDRESS;
  }
  snprintf(v.acPort, sizeof v.acPort, "-p%u", port);
  snprintf(v.acDuration, sizeof v.acDuration, "-t%u", p.wDuration.get());
  snprintf(v.acStreams, sizeof v.acStreams, "-P%d", p.bStreams);
  snprintf(v.acIndex, sizeof v.acIndex, "%d", inst(ctx).bTestId);
  // An unsupported mode is logged and leaves mode empty, so the run uses the program's normal
  // mode.
  const char *mode = "";
  if (three) {
    switch (p.bIperf3Mode) {
      case 0: break;
      case 1: mode = "-R"; break;
      case 3: mode = "--bidir"; break;
      default: TEST_LOG("NOT SUPPORTED IPerf Mode!: %d", p.bIperf3Mode);
    }
  } else {
    switch (p.bIperfMode) {
      case 0: break;
      case 2: mode = "-r"; break;
      case 3: mode = "-d"; break;
      default: TEST_LOG("NOT SUPPORTED IPerf Mode!: %d", p.bIperfMode);
    }
  }
  // A fixed bandwidth wins. Otherwise a nonzero protocol takes the rate from the service's line
  // rates, and a rate of 0 leaves "-b" out.
  if (p.boFixedBandwidth) {
    snprintf(v.acBandwidth, sizeof v.acBandwidth, "-b%uM", p.wFixedBandwidth.get());
  } else if (p.bProtocol != 0) {
    const uint64_t rate = iperf_udp_bitrate(p, inst(ctx).tRatesA.a1tRate[0], inst(ctx).tRatesA.a1tRate[1]);
    if (rate != 0) {
      snprintf(v.acBandwidth, sizeof v.acBandwidth, "-b%llu", static_cast<unsigned long long>(rate));
    } else {
      TEST_LOG("no line rate of the service for the UDP bandwidth, the program's own taken");
    }
  }
  if (p.boWindow) snprintf(v.acWindow, sizeof v.acWindow, "-w%uk", p.wWindow.get());
  // Authentication applies only to iperf3; the password itself goes through the environment in
  // before_exec.
  const bool auth = three && p.boAuth;
  if (auth) {
    snprintf(v.acKeyPath, sizeof v.acKeyPath, "--rsa-public-key-path=%s", "/etc/truepace_public.pem");
    snprintf(v.acUser, sizeof v.acUser, "--username=%.*s", static_cast<int>(sizeof p.acUser), p.acUser);
  }
  if (three) {
    const ALL_CONF_TYPE &conf = test_process_conf();
    const char *designation = str_of_id(a1tModelDesignations, conf.tDeviceConfig.bModelId);
    snprintf(v.acIdent, sizeof v.acIdent, "--zelvo_truepace_ident=%s", designation != nullptr ? designation : "");
    snprintf(v.acSerial, sizeof v.acSerial, "--zelvo_truepace_ser_nr=%u", conf.tDeviceConfig.dwSerialNumber.get());
  }
  const bool fast = iperf_fast_xdsl_option(ctx);
  // Every option has a fixed slot, and an unused option is an empty string. apcArgv[23] is the
  // null that ends the vector.
  const char *const slots[23] = {
      three ? "/usr/sbin/iperf3" : "/usr/sbin/iperf",
      "-c",
      v.acAddress,
      "",
      v.acPort,
      p.bProtocol == 1 ? "-u" : "",
      "-i1",
      v.acDuration,
      v.acStreams,
      mode,
      v.acBandwidth,
      v.acWindow,
      fast ? (three ? "-Z" : "-Y") : "",
      three ? "" : "-e",
      !three && a.bIpVersion == IP_VERSION_V6 ? "-V" : "",
      three ? "--morva_true_pace" : "",
      three ? "" : "-X",
      v.acKeyPath,
      v.acUser,
      "--testid",
      v.acIndex,
      v.acIdent,
      v.acSerial,
  };
  for (unsigned i = 0; i < 23; ++i) v.apcArgv[i] = slots[i];
  v.apcArgv[23] = nullptr;
  root_path(v.acPath, sizeof v.acPath, slots[0]);
  test_program_start(ctx, &tIperfProgram, v.apcArgv, exit_status, nullptr, v.acPath);
}

// In the program process: on processor 0, and with authentication the password as the only
// variable of its environment (the sandbox root of a host goes with it; the device has none).
void before_exec(TEST_CTX_TYPE &ctx) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) TEST_LOG("sched_setaffinity() failed: %s", strerror(errno));
  const IPERF_PROFILE_TYPE &p = area(ctx).tProfile;
  if (p.bProgram != IPERF_PROGRAM_IPERF3 || !p.boAuth) return;
  char password[IPERF_PASSWORD_SIZE + 1];
  // The precision stops the copy at 41 bytes, since the profile field need not be NUL-terminated.
  snprintf(password, sizeof password, "%.*s", static_cast<int>(sizeof p.acPassword), p.acPassword);
  const char *root = getenv("APPCORE_ROOT");
  char root_copy[256] = "";
  if (root != nullptr) snprintf(root_copy, sizeof root_copy, "%s", root);
  clearenv();
  setenv("IPERF3_PASSWORD", password, 1);
  if (root_copy[0] != '\0') setenv("APPCORE_ROOT", root_copy, 1);
  memset(password, 0, sizeof password);
}

// The stop: SIGTERM to the program (iperf gets a second one a second later), each under its guard.
// A program whose start is not reported yet gets it with the report; without any, the end report
// goes out at once.
void start_stop_guard(TEST_CTX_TYPE &ctx) {
  if (iperf3(ctx)) start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  else start_test_ctrl_timer(ctx, TIMER_SECOND_STOP, SECOND_STOP_S);
}

void stop_program(TEST_CTX_TYPE &ctx) {
  PROGRAM_RECORD_TYPE &rec = inst(ctx).tProgram;
  // With no program running there is nothing to wait for, so the end report goes out at once.
  if (!program_running(&rec)) {
    end_test(ctx);
    return;
  }
  // When program_stop fails, the wait goes straight to the final guard without the second stop or
  // SIGKILL.
  if (program_stop(&rec, SIGTERM)) start_stop_guard(ctx);
  else start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  go(ctx, IPERF_STATE_KILL);
}

void stopped_by_request(TEST_CTX_TYPE &ctx) {
  end_record(ctx).bError = IPERF_ERR_STOPPED;
  end_record(ctx).bResult = 0;
  end_record(ctx).boNormalExited = 0;
}

void run_program(TEST_CTX_TYPE &ctx) {
  // The 25 s start guard is started before the program, so a program that never reports anything
  // still ends as timed out in iperf_state_running.
  start_test_ctrl_timer(ctx, TIMER_START, START_S);
  start_iperf_ctrl_process(ctx);
  go(ctx, IPERF_STATE_RUNNING);
}

// Event 4: the program ended.
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  stop_test_ctrl_timer(ctx);
  const IPERF_END_VERDICT_TYPE v = iperf_map_errorcode(
      status, area(ctx).tProfile.bProgram, area(ctx).boSummarySent != 0, IPERF_NO_EXTRA_ROWS, &end_record(ctx));
  // After a refused port the run is started again after 300 ms. run_program then picks the next
  // port, and the end record's error stays as it was.
  if (v.eEnd == IPERF_END_RETRY) {
    start_test_ctrl_timer_ms(ctx, TIMER_RESTART, RESTART_MS);
    go(ctx, IPERF_STATE_RESTART);
    return;
  }
  if (v.boSendSummary) send_summary(ctx);
  end_test(ctx);
}

void program_started(TEST_CTX_TYPE &ctx) { test_program_started_logged(ctx, __LINE__, __func__); }

// ---- the reports ----

void size_of(uint64_t value, uint8_t *prefix, le32 *mantissa) {
  PREFIX_STYLE_TYPE p;
  convert_qword_to_prefix_style_size(value, &p);
  *prefix = p.bPrefix;
  *mantissa = p.dwMantissa.get();
}

void refresh_block(TEST_CTX_TYPE &ctx, const IPERF_REPORT_TYPE &r, uint8_t d) {
  IPERF_AREA_TYPE &a = area(ctx);
  IPERF_RESULT_BLOCK_TYPE &b = a.a1tBlock[d];
  b.dwStart = r.dwStart.get();
  b.dwEnd = r.dwEnd.get();
  size_of(r.qwBytes.get(), &b.bBytesPrefix, &b.dwBytes);
  size_of(a.a1qwTotal[d].get(), &b.bTotalPrefix, &b.dwTotal);
  PREFIX_STYLE_TYPE rate;
  convert_qword_to_prefix_style_bitrate(r.qwBitrate.get(), &rate);
  b.bBitratePrefix = rate.bPrefix;
  b.dwBitrate = rate.dwMantissa.get();
  b.wCounter = r.wCounter.get();
  b.dwSummedCounter = a.a1dwSummed[d].get();
  const uint32_t v1 = r.dwValue1.get();
  // Values from 0xFFFFFFFA upward are codes, not amounts. They are copied unchanged with prefix 0
  // instead of being scaled.
  if (v1 >= IPERF_VALUE_CODES) {
    b.bValue1Prefix = 0;
    b.dwValue1 = v1;
  } else {
    size_of(v1, &b.bValue1Prefix, &b.dwValue1);
  }
  b.wValue2 = r.wValue2.get();
  b.dwValue3 = r.dwValue3.get();
  b.bDirection = d;
}

// Mode 0 needs only the upload summary, and iperf3 "-R" only the download summary. The other
// modes, such as iperf "-r" or "-d", need both.
bool summary_complete(TEST_CTX_TYPE &ctx) {
  const IPERF_AREA_TYPE &a = area(ctx);
  const bool up = a.a1boSummarySeen[IPERF_DIR_UPLOAD], down = a.a1boSummarySeen[IPERF_DIR_DOWNLOAD];
  const uint8_t mode = iperf3(ctx) ? a.tProfile.bIperf3Mode : a.tProfile.bIperfMode;
  if (mode == 0) return up;
  if (iperf3(ctx) && mode == 1) return down;
  return up && down;
}

void iperf_handle_report(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, IPERF_REPORT_BODY)) return;
  // The guard running now is stopped, and start_report_guard at the end starts it again. Each
  // report therefore pushes the guard back.
  stop_test_ctrl_timer(ctx);
  IPERF_AREA_TYPE &a = area(ctx);
  IPERF_REPORT_TYPE &r = a.tReport;
  memcpy(&r, bytes(ctx) + EV_DATA_AT, sizeof r);
  const uint8_t d = r.bDirection;
  if (d > IPERF_DIR_DOWNLOAD) {
    TEST_LOG("report of direction %d, dropped", d);
    start_report_guard(ctx);
    return;
  }
  const bool stopped = end_record(ctx).bError == IPERF_ERR_STOPPED || end_record(ctx).bError == IPERF_ERR_TIMED_OUT;
  // A first interval that starts at 0 is still an interval: a1boFirstSeen is set only in the
  // interval branches.
  const bool summary = a.a1boFirstSeen[d] && r.dwStart.get() == 0;
  if (d == IPERF_DIR_UPLOAD) {
    if (summary) {
      a.a1boSummarySeen[d] = 1;
      // A stopped iperf3 upload takes its total and bitrate from the summary fields at bytes 37
      // and 45 instead of the interval fields.
      if (iperf3(ctx) && stopped) {
        a.a1qwTotal[d] = r.qwSummaryBytes.get();
        r.qwBitrate = r.qwSummaryBitrate.get();
      } else {
        a.a1qwTotal[d] = r.qwBytes.get();
      }
      a.a1dwSummed[d] = r.wCounter.get();
      r.qwBytes = 0;
      r.wCounter = 0;
      r.dwValue1 = PREFIX_STYLE_NOT_APPLICABLE;
    } else {
      a.a1boFirstSeen[d] = 1;
      a.a1qwTotal[d] = a.a1qwTotal[d].get() + r.qwBytes.get();
      a.a1dwSummed[d] = a.a1dwSummed[d].get() + r.wCounter.get();
      r.wValue2 = 0xFFFF;
    }
  } else if (summary) {
    a.a1boSummarySeen[d] = 1;
    a.a1qwTotal[d] = r.qwBytes.get();
    r.qwBytes = 0;
    r.dwValue1 = PREFIX_STYLE_NOT_APPLICABLE;
    a.a1dwSummed[d] = iperf3(ctx) && !stopped ? r.wCounter.get() : PREFIX_STYLE_NO_VALUE;
    // A download summary with value 3 equal to 0 gets 0xFFFFFFFF when event 227's flag is set, and
    // no value otherwise.
    if (r.dwValue3.get() == 0) r.dwValue3 = a.boFlag227 ? 0xFFFFFFFFu : PREFIX_STYLE_NO_VALUE;
    r.wCounter = 0;
  } else {
    a.a1boFirstSeen[d] = 1;
    a.a1qwTotal[d] = a.a1qwTotal[d].get() + r.qwBytes.get();
    r.dwValue1 = PREFIX_STYLE_NO_VALUE;
    const uint32_t code = iperf3(ctx) ? 0xFFFFFFFFu : PREFIX_STYLE_NO_VALUE;
    a.a1dwSummed[d] = code;
    r.dwValue3 = iperf3(ctx) && !a.boFlag227 ? PREFIX_STYLE_NO_VALUE : code;
  }
  refresh_block(ctx, r, d);
  // Interval records go out only until the direction's summary has been seen. The summary report
  // itself is therefore sent only inside the summary record.
  if (!a.a1boSummarySeen[d]) {
    uint8_t rec[43] = {};
    memcpy(rec + 2, &a.a1tBlock[d], sizeof(IPERF_RESULT_BLOCK_TYPE));
    send_msg_mc_test_with_union(ctx, IPERF_RECORD_INTERVAL, rec, sizeof rec);
  }
  // A stopped run whose summary is incomplete does not send it here; iperf_map_errorcode's
  // boSendSummary does that at the end.
  if (summary_complete(ctx) && !a.boSummarySent) send_summary(ctx);
  start_report_guard(ctx);
}

void flag_event(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, IPERF_FLAG_BODY)) return;
  // The first byte of event 227 is kept because it decides value 3 of later download reports.
  area(ctx).boFlag227 = bytes(ctx)[EV_DATA_AT];
  send_msg_mc_test_with_union(ctx, IPERF_RECORD_FLAG, bytes(ctx) + EV_DATA_AT, 5);
}

// ---- the name ----

void lookup_result(TEST_CTX_TYPE &ctx) {
  if (!long_enough(ctx, LOOKUP_RESULT_BODY)) return;
  IPERF_AREA_TYPE &a = area(ctx);
  DNSLOOKUP_RESULT_TYPE result;
  memcpy(&result, bytes(ctx) + EV_DATA_AT, sizeof result);
  stop_test_ctrl_timer(ctx);
  a.boLookupRunning = 0;
  const uint8_t t = a.bTestIpType;
  // Types 1 and 2 limit the lookup to one version. Any other type wants both, and IPv6 is
  // preferred when both were found.
  const bool v6_wanted = t != TEST_IP_V4_ONLY, v4_wanted = t != TEST_IP_V6_ONLY;
  if (v6_wanted && result.boIpv6Found) {
    a.tAddress.tIpv6 = result.tIpv6;
    a.bIpVersion = IP_VERSION_V6;
  } else if (v4_wanted && result.boIpv4Found) {
    a.tAddress.tIpv4 = result.tIpv4;
    a.bIpVersion = IP_VERSION_V4;
  } else {
    // Even without a usable address the lookup results go to the menu before the end report with
    // error 122.
    dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
    end_record(ctx).bError = IPERF_ERR_NO_ADDRESS;
    inst(ctx).bErrorDetail = 1;
    end_record(ctx).bResult = 0;
    end_record(ctx).boNormalExited = 1;
    end_test(ctx);
    return;
  }
  send_msg_mc_test_ip_mode(ctx, &a.bIpVersion);
  dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
  run_program(ctx);
}

// ---- the states ----

void iperf_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no iperf test runs, ignored", type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  IPERF_AREA_TYPE &a = area(ctx);
  // Zeroing the area clears the totals, flags and lookup state left over from the previous run.
  memset(&a, 0, sizeof a);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[IP_PROFILE_IPERF_CLIENT_AT] : 0xFF;
  if (index < NOF_IPERF_PROFILES) {
    memcpy(&a.tProfile, conf.a1tIperfProfile[index], sizeof a.tProfile);
  } else {
    TEST_LOG("no iperf profile %d in the table", index);
  }
  a.tAddress = a.tProfile.tIperfIpMode;
  a.bTestIpType = conf.tIpVersionTest[0];
  iperf_preset_result_block(&a.a1tBlock[IPERF_DIR_UPLOAD], IPERF_DIR_UPLOAD);
  iperf_preset_result_block(&a.a1tBlock[IPERF_DIR_DOWNLOAD], IPERF_DIR_DOWNLOAD);
  a.bPortPos[0] = a.bPortPos[1] = 0xFF;
  // The result is preset to success with error 121. Later paths overwrite these when the run
  // fails, stops or is mapped.
  end_record(ctx).bError = IPERF_ERR_PRESET;
  end_record(ctx).bResult = 1;
  switch (a.tAddress.bVersion) {
    case IPERF_DEST_NAME: {
      // The copy ends at 50 bytes, and the lookup is sent acHost.
      snprintf(a.acHost, sizeof a.acHost, "%.*s", static_cast<int>(IPERF_HOST_SIZE), a.tAddress.acHost);
      start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_S);
      const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
      const DNSLOOKUP_LINE_DATA_TYPE line = dnslookup_line_data(info, info.acIfName);
      dnslookup_send_msg_lookup_start_with_test_ip_type(DNSLOOKUP_CALLER_TEST, IPC_TEST_CTRL, inst(ctx).bTestId,
                                                        a.acHost, a.bTestIpType, info.bIpVersion == 3, &line);
      a.boLookupRunning = 1;
      // The lookup runs under the 15 s timer. The program starts only from lookup_result.
      go(ctx, IPERF_STATE_STARTING);
      return;
    }
    case IPERF_DEST_IPV6:
      a.bIpVersion = IP_VERSION_V6;
      break;
    default:
      a.bIpVersion = IP_VERSION_V4;
  }
  send_msg_mc_test_ip_mode(ctx, &a.bIpVersion);
  run_program(ctx);
}

void iperf_state_starting(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_RESULT) {
    lookup_result(ctx);
  } else if (type(ctx) == MSG_EXPIRY && test_ctrl_timer_id(ctx) == TIMER_LOOKUP && started_test_ctrl_timer(ctx)) {
    // No address in time: the lookup is given up.
    dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
    area(ctx).boLookupRunning = 0;
    end_record(ctx).bError = IPERF_ERR_NO_ADDRESS;
    end_record(ctx).bResult = 0;
    end_record(ctx).boNormalExited = 1;
    end_test(ctx);
  } else if (stop_or_failure(ctx)) {
    if (area(ctx).boLookupRunning) dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
    area(ctx).boLookupRunning = 0;
    stopped_by_request(ctx);
    end_test(ctx);
  } else if (ce_event(ctx) != EV_LOOKUP_STOPPED) {
    log_unhandled(ctx);
  }
}

void iperf_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case IPERF_EV_UNDER_WAY:
      start_report_guard(ctx);
      return;
    case IPERF_EV_REPORT:
      iperf_handle_report(ctx);
      return;
    case IPERF_EV_FLAG:
      flag_event(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case IPERF_EV_225:
    case IPERF_EV_226:
      return;
    default:
      break;
  }
  if (stop_or_failure(ctx)) {
    // The error is set to "stopped" before the stop, so program_ended later keeps result 0 and
    // skips the status mapping.
    stopped_by_request(ctx);
    stop_test_ctrl_timer(ctx);
    stop_program(ctx);
  } else if (own_expiry(ctx)) {
    // The start guard or the report guard ran out. The run ends as timed out, and the summary is
    // sent at the end if it was not yet sent.
    end_record(ctx).bError = IPERF_ERR_TIMED_OUT;
    stop_program(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void iperf_state_restart(TEST_CTX_TYPE &ctx) {
  if (own_expiry(ctx)) {
    run_program(ctx);
  } else if (stop_or_failure(ctx)) {
    stopped_by_request(ctx);
    end_test(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void iperf_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // The stop asked for before goes with the report.
      program_started(ctx);
      // The stop requested earlier goes out together with the start report; once
      // test_program_known holds, the stop guard is started as in stop_program.
      if (test_program_known(ctx)) start_stop_guard(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case IPERF_EV_REPORT: {
      // The report guard is not the stop's: that one starts again.
      const uint16_t guard = test_ctrl_timer_id(ctx);
      iperf_handle_report(ctx);
      if (guard == TIMER_SECOND_STOP) start_test_ctrl_timer(ctx, TIMER_SECOND_STOP, SECOND_STOP_S);
      else if (guard == TIMER_FIRST_KILL) start_test_ctrl_timer(ctx, TIMER_FIRST_KILL, KILL_S);
      else start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      return;
    }
    case IPERF_EV_UNDER_WAY:
    case IPERF_EV_225:
      return;
    default:
      break;
  }
  // Stop and failure requests are ignored here, since the stop is already under way.
  if (type(ctx) != MSG_EXPIRY) {
    if (!stop_or_failure(ctx)) log_unhandled(ctx);
    return;
  }
  const uint16_t id = test_ctrl_timer_id(ctx);
  if (!started_test_ctrl_timer(ctx)) {
    TEST_LOG("%s: expiry of a timer that no longer runs, ignored", state_name(ctx));
  } else if (id == TIMER_SECOND_STOP) {
    test_program_stop(ctx, &tIperfProgram);
    start_test_ctrl_timer(ctx, TIMER_FIRST_KILL, KILL_S);
  } else if (id == TIMER_FIRST_KILL) {
    program_signal(&inst(ctx).tProgram, SIGKILL);
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  } else {
    // The final guard ran out: test_program_guard_expired handles the program, and the state
    // returns to IDLE.
    test_program_guard_expired(ctx, &tIperfProgram, __LINE__);
    go(ctx, IPERF_STATE_IDLE);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tIperfStates[IPERF_NOF_STATES] = {
    {IPERF_STATE_IDLE, "IPERF_STATE_IDLE", nullptr, LINE_STATE_THUNK<iperf_state_idle>::run},
    {IPERF_STATE_STARTING, "IPERF_STATE_STARTING", nullptr, LINE_STATE_THUNK<iperf_state_starting>::run},
    {IPERF_STATE_RUNNING, "IPERF_STATE_RUNNING", nullptr, LINE_STATE_THUNK<iperf_state_running>::run},
    {IPERF_STATE_RESTART, "IPERF_STATE_RESTART", nullptr, LINE_STATE_THUNK<iperf_state_restart>::run},
    {IPERF_STATE_KILL, "IPERF_STATE_KILL", nullptr, LINE_STATE_THUNK<iperf_state_kill>::run},
};

}  // namespace

void iperf_preset_result_block(IPERF_RESULT_BLOCK_TYPE *b, uint8_t direction) {
  // The memset sets every prefix and the other bytes to 0 before the no-value markers are written.
  memset(b, 0, sizeof *b);
  b->dwStart = PREFIX_STYLE_NO_VALUE;
  b->dwEnd = PREFIX_STYLE_NO_VALUE;
  b->dwBytes = PREFIX_STYLE_NO_VALUE;
  b->dwTotal = PREFIX_STYLE_NO_VALUE;
  b->dwBitrate = PREFIX_STYLE_NO_VALUE;
  b->wCounter = 0xFFFF;
  b->dwSummedCounter = PREFIX_STYLE_NO_VALUE;
  b->dwValue1 = PREFIX_STYLE_NO_VALUE;
  b->wValue2 = 0xFFFF;
  b->dwValue3 = PREFIX_STYLE_NO_VALUE;
  b->bDirection = direction;
}

bool iperf_fast_xdsl_option(TEST_CTX_TYPE &ctx) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&test_conf(ctx));
  if (ap == nullptr || !xmd840_basic_xdsl_2g5_available()) return false;
  const uint8_t kind = reinterpret_cast<const uint8_t *>(ap)[ACCESS_SUB_KIND_AT];
  // The option needs a selected access profile and the 2.5G xDSL module. Byte 1 of the raw access
  // profile must be 0 or 5.
  return kind == 0 || kind == 5;
}

uint64_t iperf_udp_bitrate(const IPERF_PROFILE_TYPE &p, const PREFIX_STYLE_TYPE &upstream,
                           const PREFIX_STYLE_TYPE &downstream) {
  bool up_known = false, down_known = false;
  const uint64_t up = rate_of(upstream, &up_known), down = rate_of(downstream, &down_known);
  const bool three = p.bProgram == IPERF_PROGRAM_IPERF3;
  const uint8_t mode = three ? p.bIperf3Mode : p.bIperfMode;
  uint64_t rate = 0;
  if (mode == 0) rate = up_known ? up : 0;
  else if (three && mode == 1) rate = down_known ? down : 0;
  else rate = up > down ? up : down;
  // Example: mode 0 with a known upstream rate of 100 000 000 bit/s and 4 streams gives 25 000 000
  // per stream. In both-direction modes the larger rate is taken, and an unknown rate counts as 0.
  return rate / (p.bStreams == 0 ? 1 : p.bStreams);
}

void reg_iperf_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tIperfStates, IPERF_NOF_STATES, inst(ctx).bTestId);
}
