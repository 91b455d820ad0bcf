// The stream analyzer test: its machine, the analyzer's start and stop, the configuration file and
// message, the player side and the menu's requests.
#include "test/media/source/test_stream_analyzer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/file_func.h"
#include "common_lib/spawn.h"
#include "test/core/source/test_program.h"

namespace {

constexpr const char *PROGRAM = "/usr/sbin/stream_analyzer";
constexpr const char *DIRECTORY = "/home/str_ana";
constexpr std::size_t EV_DATA_AT = 17;
constexpr uint16_t PLAYER_MSG_DATA = 518;       // event 80 and 83: a 520-byte body
constexpr uint16_t PROGRAM_REPORT_DATA = 7;     // events 74 and 75: message bytes 17..23
constexpr std::size_t REQ_CHANNEL_AT = 17;
constexpr std::size_t QOS_COUNT_AT = 20, QOS_TOS_AT = 24;
// Message bytes of the configuration message, from byte 17.
constexpr std::size_t C_COMMAND = 0, C_TYPE = 4, C_IF_A = 8, C_IF_B = 28, C_CONF = 48, C_RESULTS = 80,
                      C_PPP = 112, C_BRIDGE = 113, C_TOS = 114, C_VLAN = 115;
constexpr std::size_t IF_NAME_SIZE = 20;

// The analyzer runs under the spawn functions' supervision: its start failures are theirs, named
// by the spawn function that meets them, and the menu hears of none.
void analyzer_failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  if (f.eWhere != CTRL_FAIL_EXEC) {
    spawn_report_failure(__LINE__, f.pcFunction, f.pcText);
    return;
  }
  const int failure = errno;
  char text[64];
  snprintf(text, sizeof text, "Error on execvp for Program<%s>", PROGRAM);
  errno = failure;
  spawn_report_failure(__LINE__, f.pcFunction, text);
}

}  // namespace

// The analyzer as a test program: SIGTERM stops it.
const TEST_PROGRAM_ROW_TYPE tStreamAnalyzerRow = {
    "source/test_stream_analyzer", "spawn_ctrl_proc_with_execvp", "spawn_execvp", "spawn_execvp", 0, 0, 0, 0, SIGTERM,
    nullptr, 0, nullptr, 0, analyzer_failed_log};

namespace {

const char *const STATE_NAMES[STREAM_ANALYZER_NOF_STATES] = {
    "STREAM_ANALYZER_STATE_IDLE", "STREAM_ANALYZER_STATE_STARTING", "STREAM_ANALYZER_STATE_ACTIVATED",
    "STREAM_ANALYZER_STATE_KILL"};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
STREAM_ANALYZER_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return stream_analyzer_area(ctx); }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
uint8_t *profile(TEST_CTX_TYPE &ctx) { return area(ctx).abImage; }
uint8_t protocol(TEST_CTX_TYPE &ctx) { return profile(ctx)[SA_PROFILE_PROTOCOL_AT]; }
bool iptv_trace(TEST_CTX_TYPE &ctx) { return inst(ctx).eTestType == 16 || inst(ctx).eTestType == 23; }

uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  // Yields the 16-bit big-endian event at message byte 15, but only for a MSG_CE_TEST_COMMON
  // message with at least two body bytes. Otherwise it yields 0xFFFF, which the state functions
  // treat as "no CE event" before they call common_event.
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(bytes(ctx) + 15) : 0xFFFF;
}
// A CC event is the single byte at message byte 15; 0xFF stands for an empty body.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body(ctx) >= 1 ? bytes(ctx)[15] : 0xFF; }
// An expiry counts only while a timer of this test still runs. Any other expiry falls through to
// log_unhandled.
bool own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }

// "<state>     bTestNo<n> eTestType<t> Test<program>     text"
void log_test(TEST_CTX_TYPE &ctx, const char *function, unsigned line, const char *text) {
  // The modulo keeps the index inside the four names, even for a state id outside the table.
  sa_log(line, function, "<%s>     bTestNo<%d> eTestType<%d> Test<%s>     %s", STATE_NAMES[state(ctx) % 4],
         inst(ctx).bTestId, static_cast<int>(inst(ctx).eTestType), PROGRAM, text);
}

void log_unhandled(TEST_CTX_TYPE &ctx, const char *function) {
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    sa_log(__LINE__, function, "rcvd unknown event <%d>", ce_event(ctx));
  } else if (type(ctx) == MSG_CC_COMMON) {
    // A CC message with two or more body bytes is logged with its 16-bit value, a shorter one with
    // its single byte.
    sa_log(__LINE__, function, "rcvd unknown event <%d>", body(ctx) >= 2 ? get_be16(bytes(ctx) + 15) : cc_event(ctx));
  } else {
    // A stale expiry (of a timer that no longer runs) is one of these as well.
    sa_log(__LINE__, function, "unknown msg type <%d>", type(ctx));
  }
}

// ---- files ----

void set_paths(TEST_CTX_TYPE &ctx) {
  // Both paths hold the directory and the test's number, so instances with different numbers get
  // different files. write_image writes acConfPath, and remove_files unlinks both.
  snprintf(area(ctx).acConfPath, SA_PATH_SIZE, "%s/ana.res%u", DIRECTORY, inst(ctx).bTestId);
  snprintf(area(ctx).acResultsPath, SA_PATH_SIZE, "%s/ana.cnf%u", DIRECTORY, inst(ctx).bTestId);
}

uint32_t write_image(TEST_CTX_TYPE &ctx) {
  return test_stream_analyzer_write_file(area(ctx).acConfPath, area(ctx).abImage, SA_IMAGE_SIZE);
}

void make_directory() { test_stream_analyzer_make_directory(); }

void remove_files(TEST_CTX_TYPE &ctx) {
  // Paths never set are still empty and are skipped. root_path maps the device path before unlink.
  for (const char *p : {area(ctx).acConfPath, area(ctx).acResultsPath}) {
    if (p[0] != '\0') unlink(root_path(p).c_str());
  }
}

// ---- configuration ----

IP_PROFILE_TYPE *ip_profile_copy(TEST_CTX_TYPE &ctx) {
  // The pointer is into the instance's configuration copy, so later writes through it change only
  // this test's copy.
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  return const_cast<IP_PROFILE_TYPE *>(ip);  // the instance's own copy
}
const IP_PROFILE_TYPE *ip_profile_live() { return conf_selected_ip_profile(&test_process_conf()); }

// The IPTV profile into the image after its current channel and the channel table were refreshed
// from the live configuration; false when no IPTV profile is named.
bool build_iptv_image(TEST_CTX_TYPE &ctx) {
  const IP_PROFILE_TYPE *ip = ip_profile_copy(ctx);
  if (ip == nullptr) {
    SA_LOG("no IP profile selected");
    return false;
  }
  // The IPTV profile index is a raw byte of the IP profile. Only 0, 1 and 2 are accepted.
  const uint8_t index = reinterpret_cast<const uint8_t *>(ip)[SA_IP_IPTV_PROFILE_AT];
  if (index >= 3) {
    SA_LOG("IPTV profile index<%u> outside the table", index);
    return false;
  }
  ALL_CONF_TYPE &copy = inst(ctx).tConf;
  const ALL_CONF_TYPE &live = test_process_conf();
  // Only the current-channel entry [index][0] and the channel table come from the live
  // configuration. The rest of the profile stays as the instance copied it.
  copy.a1tIptvProfile[index][0] = live.a1tIptvProfile[index][0];
  memcpy(copy.a1tIptvChannel, live.a1tIptvChannel, sizeof copy.a1tIptvChannel);
  memcpy(area(ctx).abImage, copy.a1tIptvProfile[index], SA_PROFILE_SIZE);
  // The image is laid out as the profile followed at once by the channel table.
  // test_monitor_blend_result_with_conf writes channel entries at the same offset.
  memcpy(area(ctx).abImage + SA_PROFILE_SIZE, copy.a1tIptvChannel, sizeof copy.a1tIptvChannel);
  return true;
}

uint32_t write_conf(TEST_CTX_TYPE &ctx) {
  // The QoS kind writes the IPTV image first and then overwrites its profile part, so both kinds
  // end up writing the same file.
  return area(ctx).eKind == SA_KIND_QOS ? test_stream_analyzer_write_qos_conf(ctx)
                                        : test_stream_analyzer_write_iptv_conf(ctx);
}

// Byte 25 of the selected access profile.
uint8_t access_profile_byte(std::size_t at) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&test_process_conf());
  // Yields 0 when no access profile is selected.
  return ap != nullptr ? reinterpret_cast<const uint8_t *>(ap)[at] : 0;
}

uint8_t tos_from_config(TEST_CTX_TYPE &ctx, bool log_other = true) {
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  // Yields a TOS of 0 when the instance has no IP profile.
  if (ip == nullptr) return 0;
  const uint8_t *q = reinterpret_cast<const uint8_t *>(ip) + SA_IP_IGMP_QOS_AT;
  switch (q[0]) {
    case 0: return q[1];
    // Input type 1 holds a DSCP, which is shifted into the TOS bits. For example, DSCP 46 becomes
    // 46 << 2 = 184.
    case 1: return static_cast<uint8_t>(q[2] << 2);
    default:
      if (log_other) SA_LOG("unhandled  Igmp InputType: <%d>", q[0]);
      return 0;
  }
}

const VL_VLAN_TYPE *igmp_vlan() {
  // Yields the VLAN of the IGMP virtual line's record, or null when the configuration has no
  // record for it.
  const VL_ID_TYPE vl = configured_igmp_vl();
  const VIRTUAL_PROFILE_TYPE *v = conf_vl_record(&test_process_conf(), vl);
  return v != nullptr ? &v->tVlan : nullptr;
}

void copy_if_name(uint8_t *out, const VL_IP_INFO_TYPE &info) {
  const char *name = info.acBaseIfName;
  // strnlen is bounded by the 20-byte field, so a name filling the field is copied whole without a
  // terminator. The caller's zeroed buffer supplies the zeros after shorter names.
  const std::size_t n = strnlen(name, IF_NAME_SIZE);
  if (n == 0) {
    // An empty base name is sent as the 10 bytes of "if_no_name".
    memcpy(out, "if_no_name", 10);
  } else {
    memcpy(out, name, n);
  }
}

// Without a bridge: the PPP flag of service A's interface and the IGMP line's VLAN item.
void line_items(TEST_CTX_TYPE &ctx, uint8_t *d) {
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  // A nonzero IP version selects the second interface name.
  const char *name = info.bIpVersion != 0 ? info.acIfName2 : info.acIfName;
  char copy[sizeof info.acIfName + 1] = {};
  // The extra zero byte at the end of the copy stops strstr, even when the name fills the whole
  // field.
  memcpy(copy, name, sizeof info.acIfName);
  d[C_PPP] = strstr(copy, "ppp") != nullptr ? 1 : 0;
  const VL_VLAN_TYPE *vlan = igmp_vlan();
  // The VLAN item is left out when dwLineInfo is 0 and the access profile's byte reads 1. The PPP
  // flag is set in either case.
  const bool leave_out = ptTest->dwLineInfo == 0 && access_profile_byte(SA_ACCESS_NO_VLAN_AT) == 1;
  if (vlan != nullptr && !leave_out) memcpy(d + C_VLAN, vlan, sizeof *vlan);
}

void send_player(TEST_CTX_TYPE &ctx, uint16_t event) {
  // Player requests carry no data of their own: a static zero body of PLAYER_MSG_DATA bytes goes
  // with each event.
  static const uint8_t zeros[PLAYER_MSG_DATA] = {};
  send_msg_ce_test_with_union(ctx, IPC_EXT_IP_TV, event, zeros, PLAYER_MSG_DATA);
}

// ---- the analyzer and the player side ----

void start_analyzer(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // An activity timeout of 0 means no activity guard. Both places that start that guard check for
  // 0, so the analyzer runs without one until a value is set.
  a.bStartTimeout = SA_START_S;
  a.bActivityTimeout = 0;
  a.bKillTimeout = SA_KILL_S;
  a.boStarted = 0;
  a.boReady = 0;
  a.boKillSent = 0;
  // Each start begins with empty results.
  test_stream_analyzer_reset_results(ctx);
  // The trace is started only for test types 16 and 23. Its parameter is the type as big-endian,
  // followed by two two-byte fields of the profile.
  if (iptv_trace(ctx)) {
    uint8_t param[TEST_TRACE_PARAM_SIZE];
    put_be32(param, inst(ctx).eTestType);
    memcpy(param + 4, profile(ctx) + 7, 2);   // limit 3
    memcpy(param + 6, profile(ctx) + 13, 2);  // low half of limit 5
    send_msg_cc_trace_ctrl(ctx, 0, param);
  }
  // The start guard runs before the launch. If either start report is missing when it expires,
  // STARTING aborts with SA_ERROR_START_TIMEOUT.
  start_test_ctrl_timer(ctx, SA_TIMER_START, a.bStartTimeout);
  // The buffer is static, so argv's first entry stays valid after this function returns.
  static char program[256];
  root_path(program, sizeof program, PROGRAM);
  char number[24];
  // For example, test id 3 gives "--bTestNo=3".
  snprintf(number, sizeof number, "--bTestNo=%u", inst(ctx).bTestId);
  const char *const argv[] = {program, number, nullptr};
  test_program_start(ctx, &tStreamAnalyzerRow, argv, 0);
  // STARTING moves on to ACTIVATED only after both the program's start report and the analyzer's
  // TEST_PROC_STARTED event (see both_in).
  go(ctx, STREAM_ANALYZER_STATE_STARTING);
}

void player_started(void *user, int32_t pid) {
  TEST_CTX_TYPE &ctx = *static_cast<TEST_CTX_TYPE *>(user);  // the context of the start
  uint8_t d[PROGRAM_REPORT_DATA] = {};
  // The pid's low 16 bits go big-endian into data bytes 0..1. player_pid reads them back at
  // EV_DATA_AT.
  put_be16(d, static_cast<uint16_t>(pid));
  send_msg_ce_test_with_union(ctx, IPC_TEST_CTRL, EVENT_CE_TEST_IPTV_VLC_PID, d, sizeof d);
}
void player_ended(void *user, int32_t, int32_t status) {
  TEST_CTX_TYPE &ctx = *static_cast<TEST_CTX_TYPE *>(user);  // the context of the start
  uint8_t d[PROGRAM_REPORT_DATA] = {};
  // The exit status goes big-endian into data bytes 3..6 of the 7-byte report.
  put_be32(d + 3, static_cast<uint32_t>(status));
  send_msg_ce_test_with_union(ctx, IPC_TEST_CTRL, EVENT_CE_TEST_IPTV_VLC_ENDED, d, sizeof d);
}
// The player process of this device's player side ends at once: the player itself is the queue
// ext_ip_tv's program, started elsewhere.
void player_body(void *) { end_forked_process(0); }
void player_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  TEST_CTX_TYPE &ctx = *static_cast<TEST_CTX_TYPE *>(user);  // the context of the start
  // The failing fork is told apart by where: the outer control process or the inner one. That
  // choice selects both the logged function name and the error code.
  const bool outer = where == CTRL_FAIL_FORK_CTRL;
  sa_log_failure(__LINE__, outer ? "test_start_vlc_ctrl_process" : "test_vlc_ctrl_process", "Error on fork");
  __send_mc_system_error(0, outer ? 42 : 43, 0, inst(ctx).bTestId, "source/test_stream_analyzer", __LINE__, nullptr);
}

void test_start_vlc_ctrl_process(TEST_CTX_TYPE &ctx) {
  static const char *const argv[] = {"vlc_ctrl", nullptr};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "test_start_vlc_ctrl_process";
  c.ppcArgv = argv;
  c.fpStarted = player_started;
  c.fpEnded = player_ended;
  c.fpBeforeExec = player_body;
  c.fpFailed = player_failed;
  // The control process and the player run on their copy of the context of the start.
  static TEST_CTX_TYPE start_ctx;
  // The callbacks receive this static copy, so it must outlive the call. A second start overwrites
  // it.
  start_ctx = ctx;
  c.pvUser = &start_ctx;
  c.iCpu = -1;
  program_start(&area(ctx).tPlayer, &c);
}

// The player counts as known once its pid has been reported.
bool player_known(TEST_CTX_TYPE &ctx) { return program_reported(&area(ctx).tPlayer); }

// Stops whatever runs: the analyzer with SIGTERM under the kill guard, or the player side with
// event 83 under a 5-s guard. A stop before the analyzer's start report is kept and sent with the
// report, and the guard runs as well, so that the test ends even if the report never comes.
void signal_stop(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // The order is fixed. The analyzer is stopped first when its pid is known. Otherwise a known
  // player gets event 83. Otherwise a running but unreported analyzer gets program_stop. A player
  // without a pid gets only the guard.
  if (test_program_known(ctx)) {
    program_signal(&inst(ctx).tProgram, SIGTERM);
    if (a.bKillTimeout != 0) start_test_ctrl_timer(ctx, SA_TIMER_KILL, a.bKillTimeout);
  } else if (player_known(ctx)) {
    send_player(ctx, EVENT_CE_TEST_IPTV_PLAYER_STOP);
    start_test_ctrl_timer(ctx, SA_TIMER_KILL, SA_PLAYER_STOP_S);
  } else if (program_running(&inst(ctx).tProgram)) {
    program_stop(&inst(ctx).tProgram, SIGTERM);
    start_test_ctrl_timer(ctx, SA_TIMER_KILL, a.bKillTimeout);
  } else if (program_running(&a.tPlayer)) {
    start_test_ctrl_timer(ctx, SA_TIMER_KILL, SA_PLAYER_STOP_S);
  }
}

void set_end_record(TEST_CTX_TYPE &ctx, uint32_t error) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // bResult is 1 only when the error is 0. boNormalExited is set on every path that ends here.
  r.bResult = error == 0 ? 1 : 0;
  r.bError = static_cast<uint8_t>(error);
  r.boNormalExited = 1;
}

void test_stream_analyzer_end(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // The end record takes dwError, which may hold a code the analyzer reported earlier.
  set_end_record(ctx, a.dwError);
  if (a.dwError != 0) {
    char text[64];
    snprintf(text, sizeof text, "told COMMON_TEST_ERROR_TYPE<%u>", a.dwError);
    log_test(ctx, "test_stream_analyzer_set_end", __LINE__, text);
  }
  a.boStarted = 0;
  a.boReady = 0;
  stop_test_ctrl_timer(ctx);
  send_msg_mc_test_end(ctx);
  // The test is back in IDLE and waits for a new activation.
  go(ctx, STREAM_ANALYZER_STATE_IDLE);
}

void test_stream_analyzer_abort(TEST_CTX_TYPE &ctx, uint32_t error, bool end_now) {
  // Clearing the restart flag keeps player_ended_event from restarting the player during a stop.
  area(ctx).boRestartPending = 0;
  // A stop (error 0) keeps a code the analyzer reported with event 78: the end tells that code.
  if (error != 0) area(ctx).dwError = error;
  set_end_record(ctx, area(ctx).dwError);
  if (error != 0) {
    char text[64];
    snprintf(text, sizeof text, "told COMMON_TEST_ERROR_TYPE<%u>", error);
    log_test(ctx, "test_stream_analyzer_set_end", __LINE__, text);
  }
  signal_stop(ctx);
  // With end_now (the player's fatal event), the test ends without waiting. Otherwise KILL waits
  // for the termination reports under the kill guard.
  if (end_now) {
    stop_test_ctrl_timer(ctx);
    send_msg_mc_test_end(ctx);
    go(ctx, STREAM_ANALYZER_STATE_IDLE);
  } else {
    go(ctx, STREAM_ANALYZER_STATE_KILL);
  }
}

// The analyzer's control process reported its end.
void test_stream_analyzer_termed(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // A termination that test_program_ended does not recognise as this test's program changes
  // nothing.
  if (!test_program_ended(ctx, &status)) {
    sa_log(__LINE__, __func__, "end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  a.boStarted = 0;
  // Parameter 1 with no data stops the trace that start_analyzer began.
  if (iptv_trace(ctx)) send_msg_cc_trace_ctrl(ctx, 1, nullptr);
  remove_files(ctx);
  close_snd_msg_queue(IPC_STREAM_AN_R);
  // When the player is still known, it is stopped first. The test then ends in player_ended_event
  // once the player's end arrives, or in KILL on expiry.
  if (player_known(ctx)) {
    send_player(ctx, EVENT_CE_TEST_IPTV_PLAYER_STOP);
    start_test_ctrl_timer(ctx, SA_TIMER_KILL, SA_PLAYER_STOP_S);
    return;
  }
  test_stream_analyzer_end(ctx);
}

void player_pid(TEST_CTX_TYPE &ctx) {
  // The player's pid is taken only from its own control process.
  if (body(ctx) < 4 || !program_started(&area(ctx).tPlayer, get_be16(bytes(ctx) + EV_DATA_AT))) {
    sa_log(__LINE__, __func__, "player pid of a process that is not the test's, ignored");
  }
}

void player_ended_event(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // Only an end of the player started for this test is acted on.
  if (!program_running(&a.tPlayer) || !program_ended_without_pid(&a.tPlayer)) {
    sa_log(__LINE__, __func__, "end of a player that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  // The player's message queue is closed before any restart, so the restarted player opens a fresh
  // one.
  close_snd_msg_queue(IPC_EXT_IP_TV);
  // A configuration change for protocol 1 stopped the player with the restart flag set. Its end
  // lands here and starts it again under the player start guard.
  if (a.boRestartPending) {
    start_test_ctrl_timer(ctx, SA_TIMER_PLAYER, SA_PLAYER_START_S);
    test_start_vlc_ctrl_process(ctx);
  } else if (test_program_known(ctx)) {
    // Without a restart, a known analyzer is stopped next. Its termination report then ends the
    // test.
    program_signal(&inst(ctx).tProgram, SIGTERM);
    start_test_ctrl_timer(ctx, SA_TIMER_KILL, a.bKillTimeout);
  } else {
    test_stream_analyzer_end(ctx);
  }
}

void player_ready(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  send_player(ctx, EVENT_CE_TEST_IPTV_PLAYER_START);
}

// ---- the menu's requests ----

// The last monitor list into channel entries 0..6.
void test_monitor_blend_result_with_conf(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // Each monitor entry i rewrites channel entry i after the profile. Bytes 27..30 and 31..34 are
  // copied in reversed byte order, 35 and 36 are copied as they are, and 25 bytes come from entry
  // byte 2. For example, c[0] takes e[30] and c[3] takes e[27].
  for (std::size_t i = 0; i < SA_NOF_MONITOR; ++i) {
    const uint8_t *e = a.tResults.a1abMonitor[i];
    uint8_t *c = a.abImage + SA_PROFILE_SIZE + i * SA_CHANNEL_SIZE;
    for (int k = 0; k < 4; ++k) {
      c[k] = e[30 - k];
      c[4 + k] = e[34 - k];
    }
    c[8] = e[35];
    c[9] = e[36];
    memcpy(c + 10, e + 2, 25);
  }
}

void req_channel(TEST_CTX_TYPE &ctx) {
  // A channel request needs its channel byte at message byte 17.
  if (body(ctx) < 3) {
    sa_log(__LINE__, __func__, "channel request without a channel, dropped");
    return;
  }
  const uint8_t channel = bytes(ctx)[REQ_CHANNEL_AT];
  if (channel >= SA_NOF_CHANNELS) {
    sa_log(__LINE__, __func__, "channel index<%u> outside the channel table, refused", channel);
    return;
  }
  // Protocol 0 refreshes the channel table from the monitor list first. Protocol 1 writes the
  // image as it stands.
  switch (protocol(ctx)) {
    case 0:
      test_monitor_blend_result_with_conf(ctx);
      break;
    case 1: break;
    default:
      sa_log(__LINE__, __func__, "unhandled protocol: %d", protocol(ctx));
      break;
  }
  // Profile byte 0 now names the channel. test_stream_analyzer_send_config reads it back for
  // SA_CMD_CHANNEL.
  profile(ctx)[0] = channel;
  make_directory();
  set_paths(ctx);
  // The write result is only stored here. The channel command is sent even when the write failed.
  area(ctx).dwWriteConfResult = write_image(ctx);
  test_stream_analyzer_send_config(ctx, SA_CMD_CHANNEL);
}

void request(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // Menu requests carry a one-byte event at message byte 15.
  const uint8_t ev = bytes(ctx)[15];
  switch (ev) {
    case SA_REQ_RESET:
      test_stream_analyzer_reset_results(ctx);
      return;
    case SA_REQ_CONFIG_CHANGED:
      // The restart flag is set before the write. With protocol 1, the player's end then brings
      // the restart.
      a.boRestartPending = 1;
      if (protocol(ctx) == 0) {
        a.dwWriteConfResult = write_conf(ctx);
        test_stream_analyzer_send_config(ctx, SA_CMD_SINGLE);
        test_stream_analyzer_reset_results(ctx);
      } else if (protocol(ctx) == 1) {
        a.dwWriteConfResult = write_conf(ctx);
        send_player(ctx, EVENT_CE_TEST_IPTV_PLAYER_STOP);
      } else {
        sa_log(__LINE__, __func__, "unhandled protocol: %d", protocol(ctx));
      }
      return;
    case SA_REQ_RESTART:
      a.boRestartPending = 1;
      // A restart rewrites the configuration and orders monitoring anew with empty results.
      a.dwWriteConfResult = write_conf(ctx);
      test_stream_analyzer_send_config(ctx, SA_CMD_MONITOR);
      test_stream_analyzer_reset_results(ctx);
      return;
    case SA_REQ_CHANNEL:
      req_channel(ctx);
      return;
    default:
      sa_log(__LINE__, "test_stream_analyzer_req_specific", "unknown test request event<%d>", ev);
  }
}

// ---- the states ----

bool stop_or_failure(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON && (cc_event(ctx) == TEST_EV_STOP || cc_event(ctx) == TEST_EV_FAILED);
}
bool quiet_cc(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON && (cc_event(ctx) == TEST_EV_15 || cc_event(ctx) == TEST_EV_16);
}
bool info_0(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_CC_COMMON_INFO && cc_event(ctx) == 0; }
// Events 84 to 89 are swallowed without any action.
bool ignored_iptv_event(uint16_t ev) { return ev >= 84 && ev <= 89; }

void activation(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // Types 16 and 18 run mode 1, and 23 and 24 run mode 2. The mode is later sent as the analyzer's
  // first command. An unknown type only logs and keeps the area's previous mode and kind.
  switch (inst(ctx).eTestType) {
    case 16: a.dwMode = 1; a.eKind = SA_KIND_IPTV; break;
    case 18: a.dwMode = 1; a.eKind = SA_KIND_QOS; break;
    case 23: a.dwMode = 2; a.eKind = SA_KIND_IPTV; break;
    case 24: a.dwMode = 2; a.eKind = SA_KIND_QOS; break;
    default:
      sa_log(__LINE__, "test_register_test_type", "unknown test type: %d", static_cast<int>(inst(ctx).eTestType));
  }
  a.dwWriteConfResult = write_conf(ctx);
  // A failed configuration write ends the test at once with that error, before anything is
  // started.
  if (a.dwWriteConfResult != 0) {
    a.dwError = a.dwWriteConfResult;
    test_stream_analyzer_end(ctx);
    return;
  }
  // Mode 1 with protocol 1 starts the player side instead of the analyzer. The kill timeout is set
  // here because start_analyzer, which otherwise sets it, is skipped.
  if (a.dwMode == 1 && protocol(ctx) == 1) {
    start_test_ctrl_timer(ctx, SA_TIMER_PLAYER, SA_PLAYER_START_S);
    test_start_vlc_ctrl_process(ctx);
    a.bKillTimeout = SA_KILL_S;
    go(ctx, STREAM_ANALYZER_STATE_STARTING);
    return;
  }
  start_analyzer(ctx);
}

// Events the player side and the analyzer's end send in STARTING and ACTIVATED alike.
bool common_event(TEST_CTX_TYPE &ctx, uint16_t ev) {
  // A false return leaves the event to the caller's remaining checks, which end in log_unhandled.
  switch (ev) {
    case TEST_CE_EV_TERMINATED:
      test_stream_analyzer_termed(ctx);
      return true;
    case EVENT_CE_TEST_IPTV_VLC_PID:
      player_pid(ctx);
      return true;
    case EVENT_CE_TEST_IPTV_VLC_ENDED:
      player_ended_event(ctx);
      return true;
    case EVENT_CE_TEST_IPTV_PLAYER_READY:
      player_ready(ctx);
      return true;
    case EVENT_CE_TEST_IPTV_FATAL:
      test_stream_analyzer_abort(ctx, SA_ERROR_FATAL, true);
      return true;
    default: return ignored_iptv_event(ev);
  }
}

void both_in(TEST_CTX_TYPE &ctx) {
  // Both the program's start report and the analyzer's ready event must have arrived. They may
  // come in either order.
  if (area(ctx).boStarted && area(ctx).boReady) go(ctx, STREAM_ANALYZER_STATE_ACTIVATED);
}

void stream_analyzer_state_idle(TEST_CTX_TYPE &ctx) {
  // Only an activation leaves IDLE. A late termination report is still processed, so the files and
  // queue get cleaned up.
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_ACTIVATED) {
    activation(ctx);
  } else if (quiet_cc(ctx)) {
  } else if (ce_event(ctx) == TEST_CE_EV_TERMINATED) {
    test_stream_analyzer_termed(ctx);
  } else {
    log_unhandled(ctx, __func__);
  }
}

void stream_analyzer_state_starting(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_STARTED) {
    // A start report for a program that is not this test's changes no flag.
    if (!test_program_started(ctx)) {
      sa_log(__LINE__, __func__, "start report of a program that is not the test's, ignored");
      return;
    }
    a.boStarted = 1;
    both_in(ctx);
  } else if (ev == EVENT_CE_TEST_IPTV_TEST_PROC_STARTED) {
    stop_test_ctrl_timer(ctx);
    a.boReady = 1;
    // The configuration is sent only once the analyzer reports ready, with the test's mode as its
    // command.
    test_stream_analyzer_send_config(ctx, a.dwMode);
    if (a.bActivityTimeout != 0) start_test_ctrl_timer(ctx, SA_TIMER_ACTIVITY, a.bActivityTimeout);
    both_in(ctx);
  } else if (ev != 0xFFFF && common_event(ctx, ev)) {
  } else if (stop_or_failure(ctx)) {
    // A stop during the start is no failure: the end record reads success, while signal_stop
    // handles whatever already runs.
    stop_test_ctrl_timer(ctx);
    a.boRestartPending = 0;
    set_end_record(ctx, 0);
    signal_stop(ctx);
    go(ctx, STREAM_ANALYZER_STATE_KILL);
  } else if (info_0(ctx) || quiet_cc(ctx)) {
  } else if (own_expiry(ctx)) {
    sa_log(__LINE__, __func__, "start timeout, did not receive EVENT_CE_TEST_IPTV_TEST_PROC_STARTED in time!");
    // The start guard ran out before the analyzer reported ready.
    test_stream_analyzer_abort(ctx, SA_ERROR_START_TIMEOUT, false);
  } else {
    log_unhandled(ctx, __func__);
  }
}

void stream_analyzer_state_activated(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  const uint16_t ev = ce_event(ctx);
  if (ev == EVENT_CE_TEST_IPTV_RESULT) {
    // Each result restarts the activity guard, so only a gap longer than the timeout aborts the
    // test.
    stop_test_ctrl_timer(ctx);
    test_stream_analyzer_result(ctx);
    if (a.bActivityTimeout != 0) start_test_ctrl_timer(ctx, SA_TIMER_ACTIVITY, a.bActivityTimeout);
  } else if (ev == EVENT_CE_TEST_IPTV_ERROR) {
    // The code is kept for the end record and needs at least six body bytes.
    if (body(ctx) >= 6) a.dwError = get_be32(bytes(ctx) + EV_DATA_AT);
  } else if (ev == EVENT_CE_TEST_IPTV_QOS) {
    test_result_send_iptv_qos(ctx);
  } else if (ev != 0xFFFF && common_event(ctx, ev)) {
  } else if (type(ctx) == MSG_CE_TEST_REQ_COMMON && body(ctx) >= 1) {
    request(ctx);
  } else if (stop_or_failure(ctx)) {
    stop_test_ctrl_timer(ctx);
    // Error 0 keeps any code the analyzer reported earlier.
    test_stream_analyzer_abort(ctx, 0, false);
  } else if (info_0(ctx) || quiet_cc(ctx)) {
  } else if (own_expiry(ctx)) {
    log_test(ctx, __func__, __LINE__,
             "\"activity timeout, assuming that test is hanging cause it does not send results\"");
    // No result arrived within the activity timeout.
    test_stream_analyzer_abort(ctx, SA_ERROR_ACTIVITY_TIMEOUT, false);
  } else {
    log_unhandled(ctx, __func__);
  }
}

void stream_analyzer_state_kill(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_STARTED) {
    // A late start report: the stop kept for it goes out with it.
    if (!test_program_started(ctx))
      sa_log(__LINE__, __func__, "start report of a program that is not the test's, ignored");
  } else if (ev == TEST_CE_EV_TERMINATED) {
    // The termination report is what normally ends a test in KILL.
    test_stream_analyzer_termed(ctx);
  } else if (ev == EVENT_CE_TEST_IPTV_VLC_PID) {
    player_pid(ctx);
  } else if (ev == EVENT_CE_TEST_IPTV_VLC_ENDED) {
    player_ended_event(ctx);
  } else if (ev == EVENT_CE_TEST_IPTV_ERROR) {
    // Error codes still arriving during the stop are kept for the end record.
    if (body(ctx) >= 6) a.dwError = get_be32(bytes(ctx) + EV_DATA_AT);
  } else if (ev == EVENT_CE_TEST_IPTV_RESULT || (ev != 0xFFFF && ignored_iptv_event(ev))) {
  } else if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_16) {
  } else if (own_expiry(ctx)) {
    log_test(ctx, __func__, __LINE__, "\"kill timeout, test did not return in time\"");
    // An expiry in KILL overrides any earlier code with the kill timeout.
    a.dwError = SA_ERROR_KILL_TIMEOUT;
    // The first expiry sends SIGKILL to a known analyzer, or else to a known player, and arms the
    // guard once more. A second expiry, or nothing known to signal, takes the forced end below.
    if (!a.boKillSent && test_program_known(ctx)) {
      log_test(ctx, "test_stream_analyzer_kill_timeout_exception", __LINE__,
               "\"did not exit in time, sending SIGKILL\"");
      program_signal(&inst(ctx).tProgram, SIGKILL);
    } else if (!a.boKillSent && player_known(ctx)) {
      log_test(ctx, "test_stream_analyzer_kill_timeout_exception", __LINE__,
               "\"did not exit in time, sending SIGKILL\"");
      program_signal(&a.tPlayer, SIGKILL);
    } else {
      // Nothing was reported to signal, or SIGKILL did not bring the end report: the control
      // processes are killed and reaped here and the test ends without their reports.
      program_kill(&inst(ctx).tProgram);
      program_kill(&a.tPlayer);
      if (iptv_trace(ctx)) send_msg_cc_trace_ctrl(ctx, 1, nullptr);
      remove_files(ctx);
      close_snd_msg_queue(IPC_STREAM_AN_R);
      test_stream_analyzer_end(ctx);
      return;
    }
    // boKillSent makes the next expiry take the forced end.
    a.boKillSent = 1;
    start_test_ctrl_timer(ctx, SA_TIMER_KILL, SA_KILL_S);
  } else {
    log_unhandled(ctx, __func__);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tStates[STREAM_ANALYZER_NOF_STATES] = {
    {STREAM_ANALYZER_STATE_IDLE, "STREAM_ANALYZER_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<stream_analyzer_state_idle>::run},
    {STREAM_ANALYZER_STATE_STARTING, "STREAM_ANALYZER_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<stream_analyzer_state_starting>::run},
    {STREAM_ANALYZER_STATE_ACTIVATED, "STREAM_ANALYZER_STATE_ACTIVATED", nullptr,
     LINE_STATE_THUNK<stream_analyzer_state_activated>::run},
    {STREAM_ANALYZER_STATE_KILL, "STREAM_ANALYZER_STATE_KILL", nullptr,
     LINE_STATE_THUNK<stream_analyzer_state_kill>::run},
};

void send_record(void *user, uint8_t record, const uint8_t *data, uint16_t length) {
  // user is the context handed to sa_results_evaluate in test_stream_analyzer_result, so the
  // records go out for that test.
  TEST_CTX_TYPE &ctx = *static_cast<TEST_CTX_TYPE *>(user);
  send_msg_mc_test_with_union(ctx, record, data, length);
}

}  // namespace

// The working directory only for the application: the files in it are read back as results.
void test_stream_analyzer_make_directory() {
  const std::string dir = root_path(DIRECTORY);
  // An existing directory is accepted. chmod then sets mode 0700 on it as well.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SA_LOG("directory %s not made (%s)", dir.c_str(), strerror(errno));
    return;
  }
  chmod(dir.c_str(), 0700);
}

// No symbolic link planted there is followed.
uint32_t test_stream_analyzer_write_file(const char *device_path, const void *data, std::size_t size) {
  const std::string path = root_path(device_path);
  // O_TRUNC drops an older configuration. O_CLOEXEC keeps the descriptor from passing into spawned
  // programs.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    SA_LOG("configuration file %s not opened (%s)", path.c_str(), strerror(errno));
    return SA_ERROR_CONF_FILE;
  }
  const bool ok = file_func_write_all(fd, data, size);
  // The descriptor is closed even when the write failed. Either failure yields SA_ERROR_CONF_FILE.
  if (close(fd) != 0 || !ok) {
    SA_LOG("configuration file %s not written", path.c_str());
    return SA_ERROR_CONF_FILE;
  }
  return 0;
}

STREAM_ANALYZER_AREA_TYPE &stream_analyzer_area(TEST_CTX_TYPE &ctx) {
  // The type area has no alignment of its own: the record starts at its first aligned byte.
  constexpr std::uintptr_t align = alignof(STREAM_ANALYZER_AREA_TYPE);
  // Rounds the address up to the next multiple of the alignment. For example, address 0x1005 with
  // alignment 4 gives 0x1008.
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(inst(ctx).abTypeArea) + align - 1) & ~(align - 1);
  return *reinterpret_cast<STREAM_ANALYZER_AREA_TYPE *>(at);
}

void reg_stream_analyzer_state_machine(TEST_CTX_TYPE &ctx) {
  // The state machine is created with the table above and tagged with the test's number.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, STREAM_ANALYZER_NOF_STATES, inst(ctx).bTestId);
}

uint32_t test_stream_analyzer_write_iptv_conf(TEST_CTX_TYPE &ctx) {
  // With no usable IP or IPTV profile, nothing is written.
  if (!build_iptv_image(ctx)) return SA_ERROR_CONF_FILE;
  make_directory();
  set_paths(ctx);
  return write_image(ctx);
}

uint32_t test_stream_analyzer_write_qos_conf(TEST_CTX_TYPE &ctx) {
  // The IPTV image is written first and then overwritten. Only the second write's result is
  // returned.
  const uint32_t first = test_stream_analyzer_write_iptv_conf(ctx);
  (void)first;  // the second write's result counts
  IP_PROFILE_TYPE *ip = ip_profile_copy(ctx);
  const IP_PROFILE_TYPE *live = ip_profile_live();
  if (ip == nullptr) return SA_ERROR_CONF_FILE;
  uint8_t *q = reinterpret_cast<uint8_t *>(ip) + SA_IP_QOS_AT;
  // The QoS bytes of the live IP profile refresh the instance's copy before they are used.
  if (live != nullptr) memcpy(q, reinterpret_cast<const uint8_t *>(live) + SA_IP_QOS_AT, SA_IP_QOS_SIZE);
  uint8_t *p = profile(ctx);
  // The profile's first 39 bytes are replaced by QoS items. Byte 0 takes q[0], 1 takes q[2], 2
  // takes q[1], 27..28 take q[7..8], 35..38 take q[3..6], and the rest become zero.
  p[0] = q[0];
  p[1] = q[2];
  p[2] = q[1];
  memset(p + 3, 0, 36);
  memcpy(p + 27, q + 7, 2);
  memcpy(p + 35, q + 3, 4);
  make_directory();
  set_paths(ctx);
  return write_image(ctx);
}

void test_stream_analyzer_send_config(TEST_CTX_TYPE &ctx, uint32_t command) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // The zeroed buffer leaves every field that is not set at 0.
  uint8_t d[SA_CONFIG_DATA_SIZE] = {};
  put_be32(d + C_COMMAND, command);
  put_be32(d + C_TYPE, inst(ctx).eTestType);
  copy_if_name(d + C_IF_A, inst(ctx).tServiceInfoA);
  // In bridge mode, service B's name is sent too. The PPP flag and VLAN item are then taken from
  // the monitor entry of the requested channel, and only for the channel command.
  const bool bridge = bridge_mode_is_configured();
  if (bridge) copy_if_name(d + C_IF_B, inst(ctx).tServiceInfoB);
  memcpy(d + C_CONF, a.acConfPath, SA_PATH_SIZE);
  memcpy(d + C_RESULTS, a.acResultsPath, SA_PATH_SIZE);
  d[C_BRIDGE] = bridge ? 1 : 0;
  d[C_TOS] = tos_from_config(ctx);
  if (!bridge) {
    line_items(ctx, d);
  } else if (command == SA_CMD_CHANNEL) {
    const uint8_t channel = profile(ctx)[0];
    // Channel numbers at or beyond the monitor list have no entry, so these two items stay zero.
    if (channel < SA_NOF_MONITOR) {
      const uint8_t *e = a.tResults.a1abMonitor[channel];
      d[C_PPP] = e[42];
      // Entry byte 37 becomes the VLAN item's first byte. A nonzero value adds bytes 38..39 at
      // item offset 1, and a value of 2 or more adds bytes 40..41 at offset 5.
      d[C_VLAN] = e[37];
      if (e[37] != 0) memcpy(d + C_VLAN + 1, e + 38, 2);
      if (e[37] >= 2) memcpy(d + C_VLAN + 5, e + 40, 2);
    } else {
      sa_log(__LINE__, __func__, "channel index<%u> has no monitor entry: no PPP flag, no VLAN item", channel);
    }
  }
  send_msg_ce_test_with_union(ctx, IPC_STREAM_AN_R, EVENT_CE_TEST_IPTV_CONFIG, d, sizeof d);
}

void test_stream_analyzer_send_scan_config(TEST_CTX_TYPE &ctx, const char *path) {
  uint8_t d[SA_CONFIG_DATA_SIZE] = {};
  // Command 3 asks for a scan, with the given path in the configuration field. strncpy stays
  // within SA_PATH_SIZE.
  put_be32(d + C_COMMAND, 3);
  put_be32(d + C_TYPE, inst(ctx).eTestType);
  copy_if_name(d + C_IF_A, inst(ctx).tServiceInfoA);
  strncpy(reinterpret_cast<char *>(d + C_CONF), path, SA_PATH_SIZE);
  // The TOS comes without the log line for unhandled input types.
  d[C_TOS] = tos_from_config(ctx, false);
  line_items(ctx, d);
  send_msg_ce_test_with_union(ctx, IPC_STREAM_AN_R, EVENT_CE_TEST_IPTV_CONFIG, d, sizeof d);
}

void test_stream_analyzer_reset_results(TEST_CTX_TYPE &ctx) { sa_results_reset(area(ctx).tResults); }

void test_stream_analyzer_result(TEST_CTX_TYPE &ctx) {
  STREAM_ANALYZER_AREA_TYPE &a = area(ctx);
  // A result event needs its four-byte mode at message byte 17.
  if (body(ctx) < 6) {
    sa_log(__LINE__, __func__, "result event without its mode, dropped");
    return;
  }
  // The evaluation may set boRestartPending through the pointer it gets, and it sends its records
  // through send_record.
  sa_results_evaluate(a.tResults, get_be32(bytes(ctx) + EV_DATA_AT), root_path(a.acResultsPath).c_str(), a.eKind,
                      profile(ctx), &a.boRestartPending, send_record, &ctx);
}

void test_result_send_iptv_qos(TEST_CTX_TYPE &ctx) {
  // The checks use the whole message length, header included.
  const uint16_t length = static_cast<uint16_t>(body(ctx) + LX_MSG_HEADER_SIZE);
  const uint8_t n = length > QOS_COUNT_AT ? bytes(ctx)[QOS_COUNT_AT] : 0;
  // Byte 20 counts the entries that follow it, and byte 20 + n is read below. For example, n = 3
  // reads byte 23, and the message must be longer than 24 bytes to hold both that byte and the TOS
  // byte.
  if (length <= QOS_TOS_AT || length <= static_cast<std::size_t>(QOS_COUNT_AT + n)) {
    sa_log(__LINE__, __func__, "QoS event of %u bytes too short, dropped", length);
    return;
  }
  SA_QOS_CONF_TYPE c{};
  // Only a tagged IGMP VLAN is reported, with its first tag's id.
  if (const VL_VLAN_TYPE *vlan = igmp_vlan(); vlan != nullptr && vlan->bTagCount != 0) {
    c.boTagged = 1;
    c.wVlanId = vlan->atTag[0].wVlanId.get();
  }
  if (const IP_PROFILE_TYPE *ip = test_ip_profile(ctx); ip != nullptr) {
    // The four IGMP QoS bytes are the input type, TOS, DSCP and VLAN priority, the same bytes
    // tos_from_config reads.
    const uint8_t *q = reinterpret_cast<const uint8_t *>(ip) + SA_IP_IGMP_QOS_AT;
    c.bInputType = q[0];
    c.bTos = q[1];
    c.bDscp = q[2];
    c.bVlanPriority = q[3];
  }
  uint8_t rec[SA_QOS_RECORD_SIZE];
  sa_record_qos(c, bytes(ctx)[QOS_COUNT_AT + n], bytes(ctx)[QOS_TOS_AT], rec);
  send_msg_mc_test_with_union(ctx, SA_RECORD_QOS, rec, sizeof rec);
}
