// The two iperf sub-tests of the truepace speed test. The throughput sub-test is the TCP stage: the
// device's iperf3 (or iperf 2) against the truepace server, the upload and download blocks of the
// result record filled from its reports with throughput, retransmissions, RTT and the TCP metrics,
// record 143 to the menu after every report. The bottleneck-bandwidth sub-test is the same machine
// with a UDP run at the line rate for 10 s that yields the bottleneck bandwidth and the
// bandwidth-delay product; it is registered with every test but no path of the main machine starts
// it. The Zelvo-hosted test's throughput sub-test (type 36) is the throughput machine again, over the
// variant's own fields: its inputs through pointers, its 28-byte blocks with the retransmitted
// share, the count of interval reports and record 159. Each has one working record, bound to the
// instance that registered it last.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/model_designation.h"
#include "common_lib/id_str_func.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/iperf_errorcode.h"
#include "test/speed/source/iperf_types.h"
#include "test/speed/source/test_iperf.h"
#include "test/speed/source/test_truepace.h"
#include "test/speed/source/truepace_metrics.h"

namespace {

// The states of both machines (TRUEPACE_THROUGHPUT_STATE_*, TRUEPACE_BOTTLENECK_BANDWIDTH_STATE_*).
enum RUN_STATE_TYPE : uint32_t { RUN_IDLE = 0, RUN_RUNNING = 1, RUN_RESTART = 2, RUN_END_AWAITING = 3 };
constexpr uint32_t RUN_NOF_STATES = 4;

// Timer ids on the shared sub-test handle. The pause before iperf's second stop signal is a timer of
// its own (7): test_ctrl never sleeps on its queue.
constexpr uint16_t TIMER_START = 1, TIMER_REPORT = 3, TIMER_END = 4, TIMER_FIRST_END = 5, TIMER_RESTART = 6,
                   TIMER_SECOND_STOP = 7;
// START_S guards the program's start and REPORT_S the gap between reports. END_S guards each step
// of a stop. RESTART_MS is counted in milliseconds (start_sub_timer with ms true) and the rest in
// seconds. BB_DURATION_S replaces the profile's duration in the UDP run.
constexpr uint32_t START_S = 25, REPORT_S = 5, END_S = 5, RESTART_MS = 300, SECOND_STOP_S = 1, BB_DURATION_S = 10;
// Stage values written through pdwStage. A download report of the UDP run sets STAGE_BOTTLENECK_2.
// advance sets the second throughput stage, or the variant's own value for the variant.
constexpr uint32_t STAGE_BOTTLENECK_2 = 2, STAGE_THROUGHPUT_2 = 4, ZELVO_STAGE_THROUGHPUT_2 = 2;
// Exit status handed to test_program_start when the server address for the chosen IP mode is not
// valid.
constexpr uint8_t EXIT_NO_ADDRESS = 214;
// A virtual-line id equal to NO_VL names no line, so overhead_flag looks up no record for it.
constexpr uint8_t NO_VL = 51;
// state_idle reads this byte from the start message into bIperf3Mode or bIperfMode, depending on
// the chosen program.
constexpr std::size_t CC_RUN_MODE_AT = 23;  // message byte of the run's mode in event 4
// Indexes into a1boRunValid of the result record. run_valid picks the pair by sub-test and the
// entry by whether the run is the first.
constexpr uint8_t RUN_VALID_BB_1 = 0, RUN_VALID_BB_2 = 1, RUN_VALID_TP_1 = 2, RUN_VALID_TP_2 = 3;
// Result block positions (big-endian); the TCP fields by the variant's block layout.
constexpr std::size_t BLK_BOTTLENECK = 0, BLK_BDP = 6;
// Byte offsets inside one direction's result block. put_rate writes five bytes at throughput,
// put_be32 writes four at retransmits, rtt, buffer_delay and share, and put_be16 writes two at
// ratio and efficiency.
struct BLOCK_LAYOUT_TYPE {
  std::size_t throughput, retransmits, rtt, ratio, efficiency, buffer_delay, share;  // share 0: none
};
// Traced: rate 13 to 17, retransmits 18 to 21, RTT 22 to 25, ratio 26 to 27, efficiency 28 to 29,
// buffer delay 30 to 33. Share 0 means calc_metrics writes no share. Bottleneck (0 to 4) and BDP
// (6 to 9) sit before these.
constexpr BLOCK_LAYOUT_TYPE tTruepaceBlock = {13, 18, 22, 26, 28, 30, 0};
// The variant's offsets come from its header. Its nonzero share makes calc_metrics also write the
// retransmitted share.
constexpr BLOCK_LAYOUT_TYPE tZelvoBlock = {ZELVO_BLK_THROUGHPUT, ZELVO_BLK_RETRANSMITS, ZELVO_BLK_RTT, ZELVO_BLK_RATIO,
                                           ZELVO_BLK_EFFICIENCY, ZELVO_BLK_BUFFER_DELAY, ZELVO_BLK_SHARE};
// Written into the 32-bit RTT and retransmission fields when a report gives no value. For download
// RTT, the event-227 flag chooses RTT_FLAGGED over RTT_NO_VALUE.
constexpr uint32_t RTT_NO_VALUE = 0xFFFFFFFE, RTT_FLAGGED = 0xFFFFFFFF;

// The exit statuses the truepace server's refusals give iperf3 in a throughput run, beside the
// client test's table (the bottleneck run maps with the client test's table alone).
constexpr IPERF_EXIT_ROW_TYPE a1tTruepaceExitRows[] = {{232, 162, 19}, {233, 160, 17}, {234, 161, 18}, {235, 163, 20}};
// Four rows, passed to iperf_map_errorcode only for iperf3 throughput runs.
constexpr IPERF_EXIT_ROWS_TYPE tTruepaceExitRows = {a1tTruepaceExitRows, 4};

// Declared ahead so the three program rows below can name it as their pre-exec hook.
void before_exec(TEST_CTX_TYPE &ctx);

}  // namespace

// The three rows differ only in source file and function names. All three carry SIGTERM and
// before_exec.
const TEST_PROGRAM_ROW_TYPE tThroughputProgram = {"source/test_truepace_throughput",
                                                  "truepace_start_iperf_ctrl_process",
                                                  "truepace_iperf_ctrl_process",
                                                  "truepace_start_iperf_process",
                                                  113,
                                                  114,
                                                  115,
                                                  116,
                                                  SIGTERM,
                                                  nullptr,
                                                  0,
                                                  before_exec};
// reg picks this row when bottleneck is true. test_program_start and test_program_stop reach it
// through ptRow.
const TEST_PROGRAM_ROW_TYPE tBottleneckProgram = {"source/test_truepace_bottleneck_bandwidth",
                                                  "truepace_start_iperf_ctrl_process",
                                                  "truepace_iperf_ctrl_process",
                                                  "truepace_start_iperf_process",
                                                  113,
                                                  114,
                                                  115,
                                                  116,
                                                  SIGTERM,
                                                  nullptr,
                                                  0,
                                                  before_exec};
// reg_zelvo_truepace_throughput_state_machine sets this row after reg, replacing the throughput
// row that reg assigned.
const TEST_PROGRAM_ROW_TYPE tZelvoThroughputProgram = {"source/test_zelvo_truepace_throughput",
                                                       "zelvo_truepace_start_iperf_ctrl_process",
                                                       "zelvo_truepace_iperf_ctrl_process",
                                                       "zelvo_truepace_start_iperf_process",
                                                       113,
                                                       114,
                                                       115,
                                                       116,
                                                       SIGTERM,
                                                       nullptr,
                                                       0,
                                                       before_exec};

// The working record of a run. The bottleneck sub-test leaves the retransmissions and the event-227
// flag unused.
struct TP_TEST_CTRL_TYPE {
  // state_idle rebuilds it at every start, from pbProfile or from the variant's pointers.
  IPERF_PROFILE_TYPE tProfile;  // the fields a run uses, the rest cleared
  // Copy of the last accepted report body. Its dwStart and dwEnd feed the metrics and the result
  // record's end time.
  IPERF_REPORT_TYPE tReport;
  // Bytes per direction, indexed by IPERF_DIR_*. Interval reports add to the sum and a summary
  // report replaces it.
  uint64_t a1qwTotal[2];
  // Retransmissions per direction. Upload sums like the bytes. Download holds a sentinel unless an
  // iperf3 summary of an unstopped run gives a count.
  uint32_t a1dwRetransmits[2];
  // Set by the first interval report of a direction. A later report of that direction with start 0
  // is then taken as its summary.
  uint8_t a1boReportSeen[2];
  // Set by the summary of a direction. From then on, that direction's reports go to the completion
  // check instead of the interim record.
  uint8_t a1boSummarySeen[2];
  // Set once the final result record has gone out. Completion checks and the end mapping then send
  // no second one, and iperf_map_errorcode receives it.
  uint8_t boFinalSent;
  // Flag byte of the last flag event, kept in the throughput run only. It chooses RTT_FLAGGED over
  // RTT_NO_VALUE for download RTT.
  uint8_t bFlag227;
  // Profile bytes bound at registration. state_idle copies them whole into a local profile at each
  // start. The variant does not use them.
  uint8_t *pbProfile;
  // Result record of the non-variant runs: blocks, base RTT, MTU and run-valid bytes.
  TRUEPACE_RESULT_TYPE *ptResults;
  // Timer handle shared with the other sub-tests. Its first two id bytes hold the pending timer's
  // id, and zero there means none.
  TIMER_HANDLE_TYPE *ptTimer;
  // Slot holding the machine. go and state_name act through it, reg creates into it, and unreg
  // frees what it holds.
  ADT_SM_TYPE **pptSm;
  const TRUEPACE_SERVER_ADDRESS_TYPE *ptServer;
  const uint8_t *pbIpMode;
  // Stage of the main machine, moved on when a run's first part completes.
  uint32_t *pdwStage;
  // Sent with the ended event. Preset at start, then filled by the stop path or by
  // iperf_map_errorcode.
  TEST_END_RECORD_TYPE tEndRecord;
  // Not reset by start_run, so a restart after a refused port moves on to the next entry.
  uint8_t a1bPortPos[2];  // iperf, iperf3: position in the priority list, 255 before the first pick
  // Goes into the timer id's third byte and the program's --testid argument.
  uint8_t bTestId;
  // Which sub-test: the bottleneck bandwidth (UDP) or the throughput (TCP).
  uint8_t boBottleneck;
  // Program row used for start and stop. reg picks it by sub-test, and the variant's registration
  // replaces it.
  const TEST_PROGRAM_ROW_TYPE *ptRow;
  const char *pcTag;
  ADT_SM_TYPE *ptHeld;  // freed by the next registration when a test ended without unregistering
  // Test id of the instance that registered the record. reg passes it with ptHeld to the orphan
  // check.
  uint8_t bOwner;
  // The Zelvo-hosted variant: its inputs and results through these pointers (ptResults unused).
  uint8_t boZelvo;
  // Copy of the variant's binding. Its pointers give program, account, streams, duration, port
  // table, MTU and results.
  ZELVO_TRUEPACE_TP_BIND_TYPE tZelvo;
};
using BB_TEST_CTRL_TYPE = TP_TEST_CTRL_TYPE;
using ZELVO_TP_TEST_CTRL_TYPE = TP_TEST_CTRL_TYPE;

namespace {

// One static record per sub-test. Every registration clears and rebinds it, so only the instance
// that registered a sub-test last drives it.
TP_TEST_CTRL_TYPE tTpTestCtrl, tBbTestCtrl, tZelvoTpTestCtrl;
TP_TEST_CTRL_TYPE *ptTpTestCtrl = &tTpTestCtrl;
BB_TEST_CTRL_TYPE *ptBbTestCtrl = &tBbTestCtrl;
ZELVO_TP_TEST_CTRL_TYPE *ptZelvoTpTestCtrl = &tZelvoTpTestCtrl;
// The record whose program is being started (read in the program process before the exec).
const TP_TEST_CTRL_TYPE *ptStarting;
// apcArgv points into this record's own buffers. It is static and rebuilt at each start.
TRUEPACE_ARGV_TYPE tArgv;
// Full program path, built from argv[0] by root_path just before the start.
char acProgramPath[512];

// Prefixes each line with the record's tag. fmt must be a string literal for the concatenation to
// compile.
#define RUN_LOG(c, fmt, ...) TEST_LOG("%s " fmt, (c).pcTag, ##__VA_ARGS__)

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
// The program decides which mode field and which port list a run uses.
bool iperf3(const TP_TEST_CTRL_TYPE &c) { return c.tProfile.bProgram == IPERF_PROGRAM_IPERF3; }
uint8_t mode(const TP_TEST_CTRL_TYPE &c) { return iperf3(c) ? c.tProfile.bIperf3Mode : c.tProfile.bIperfMode; }
void go(TP_TEST_CTRL_TYPE &c, uint32_t s) { adt_sm_set_state_id(c.pptSm, s); }
const char *state_name(TP_TEST_CTRL_TYPE &c) { return adt_sm_get_state_as_string(c.pptSm); }
// True only for a common test control message whose first body byte is the given event.
bool cc_test(TEST_CTX_TYPE &ctx, uint8_t ev) {
  return test_msg_type(ctx) == MSG_CC_TEST_COMMON && msg(ctx)->abBody[0] == ev;
}
// The main machine's stop; the throughput sub-test also takes the test's own stop and failure.
bool stop_request(TEST_CTX_TYPE &ctx, const TP_TEST_CTRL_TYPE &c) {
  // So the UDP run stops only on the main machine's stop event.
  return cc_test(ctx, TRUEPACE_CC_STOP) || (!c.boBottleneck && test_stop_or_failure(ctx));
}

// ---- the variant's fields ----

uint16_t run_mtu(const TP_TEST_CTRL_TYPE &c) { return c.boZelvo ? *c.tZelvo.pwMtu : c.ptResults->wMtu; }
// Base RTT from the variant's results or from the record; it feeds the metrics.
uint32_t run_base_rtt(const TP_TEST_CTRL_TYPE &c) {
  return c.boZelvo ? c.tZelvo.ptResults->dwBaseRtt : c.ptResults->dwBaseRtt;
}
// Block of direction d (IPERF_DIR_*) in whichever result record the run writes.
uint8_t *run_block(TP_TEST_CTRL_TYPE &c, uint8_t d) {
  return c.boZelvo ? c.tZelvo.ptResults->a1abBlock[d] : c.ptResults->a1abBlock[d];
}
const BLOCK_LAYOUT_TYPE &layout(const TP_TEST_CTRL_TYPE &c) { return c.boZelvo ? tZelvoBlock : tTruepaceBlock; }
// The run-valid byte of the first (iperf3 mode 0) or the other run.
uint8_t &run_valid(TP_TEST_CTRL_TYPE &c, bool first) {
  // The variant has its own pair, with index 0 for the first run.
  if (c.boZelvo) return c.tZelvo.ptResults->a1boRunValid[first ? 0 : 1];
  if (c.boBottleneck) return c.ptResults->a1boRunValid[first ? RUN_VALID_BB_1 : RUN_VALID_BB_2];
  return c.ptResults->a1boRunValid[first ? RUN_VALID_TP_1 : RUN_VALID_TP_2];
}

// ---- the sub-test timer ----

void start_sub_timer(TP_TEST_CTRL_TYPE &c, uint16_t id, uint32_t seconds, bool ms = false) {
  // The handle is shared, so a pending timer is stopped first. At most one sub-test timer is then
  // pending at a time.
  TIMER_HANDLE_TYPE &t = *c.ptTimer;
  if ((t.abId[0] | t.abId[1]) != 0) stop_timer(&t);
  // The whole handle is cleared before the id is set. The third id byte carries the test id.
  memset(&t, 0, sizeof t);
  put_be16(t.abId, id);
  t.abId[2] = c.bTestId;
  // Only RESTART_MS is started as a millisecond timer.
  if (ms) start_timer_ms(&t, seconds);
  else start_timer(&t, seconds);
}

void stop_sub_timer(TP_TEST_CTRL_TYPE &c) {
  TIMER_HANDLE_TYPE &t = *c.ptTimer;
  // Only the id bytes are cleared; the other bytes stay until the next start.
  if ((t.abId[0] | t.abId[1]) != 0) stop_timer(&t);
  memset(t.abId, 0, 2);
}

// The id of the sub-test timer that expired with the message in hand (its id cleared), 0 when the
// message is not its expiry.
uint16_t sub_timer_expired(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // truepace_expiry_of decides whether the message is this handle's expiry. The id is read before
  // it is cleared, so the caller learns which guard expired.
  if (!truepace_expiry_of(ctx, *c.ptTimer)) return 0;
  const uint16_t id = get_be16(c.ptTimer->abId);
  memset(c.ptTimer->abId, 0, 2);
  return id;
}

// ---- records ----

void put_rate(uint8_t *at, uint64_t rate) {
  // The rate goes out as a prefix byte followed by a 32-bit big-endian mantissa: five bytes from
  // at.
  PREFIX_STYLE_TYPE p;
  convert_qword_to_prefix_style_bitrate(rate, &p);
  at[0] = p.bPrefix;
  put_be32(at + 1, p.dwMantissa.get());
}

void truepace_throughput_send_msg_mc_test_result(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // The variant encodes its own record with the end time divided by 1000. For example, a dwEnd of
  // 10500 gives 10.
  if (c.boZelvo) {
    uint8_t out[ZELVO_TRUEPACE_RESULT_RECORD_SIZE];
    zelvo_truepace_encode_result(*c.tZelvo.ptResults, c.tReport.dwEnd.get() / 1000u, out);
    // The first encoded byte is left out: the union receives the record from its second byte on.
    send_msg_mc_test_with_union(ctx, ZELVO_TRUEPACE_RECORD_RESULT, out + 1, ZELVO_TRUEPACE_RESULT_RECORD_SIZE - 1);
    return;
  }
  uint8_t out[TRUEPACE_RESULT_RECORD_SIZE];
  // The profile's duration and the report's end are passed without scaling.
  truepace_encode_result(*c.ptResults, c.tProfile.wDuration.get(), c.tReport.dwEnd.get(), out);
  send_msg_mc_test_with_union(ctx, TRUEPACE_RECORD_RESULT, out + 1, TRUEPACE_RESULT_RECORD_SIZE - 1);
}

void truepace_throughput_send_port_ind(TEST_CTX_TYPE &ctx, uint16_t port) {
  uint8_t rec[2];
  // The port goes out little-endian, unlike the big-endian result blocks.
  put_le16(rec, port);
  send_msg_mc_test_with_union(ctx, IPERF_RECORD_PORT, rec, sizeof rec);
}

// ---- the program ----

uint16_t next_port(TP_TEST_CTRL_TYPE &c) {
  // Each call advances the program's own position. A restart after a refused port therefore tries
  // the next port in priority order.
  IPERF_PROFILE_TYPE &p = c.tProfile;
  const bool three = iperf3(c);
  const IPERF_PORT_PRIO_TYPE *prio = three ? p.a1tIperf3Prio : p.a1tIperfPrio;
  const be16 *ports = three ? p.a1wIperf3Ports : p.a1wIperfPorts;
  // The list helper reads the priority list from byte TEST_PORT_LIST_AT of what it is given.
  const uint8_t *list = reinterpret_cast<const uint8_t *>(prio) - TEST_PORT_LIST_AT;
  uint8_t &pos = c.a1bPortPos[three ? 1 : 0];
  // From the start value 255, the helper returns the first pick.
  pos = test_func_get_next_port_from_priority_list(pos, list);
  // A position outside the list falls back to entry 0.
  uint8_t index = prio[pos < IPERF_NOF_PORTS ? pos : 0].bPort;
  // An index at or beyond IPERF_NOF_PORTS would leave the port table. It is logged and replaced by
  // 0.
  if (index >= IPERF_NOF_PORTS) {
    RUN_LOG(c, "port index %d of the priority list outside the port table, port 0 of the table taken", index);
    index = 0;
  }
  return ports[index].get();
}

// In the program process: on processor 0, and with authentication the password as the only
// variable of its environment (the sandbox root of a host goes with it; the device has none).
void before_exec(TEST_CTX_TYPE &ctx) {
  // Pins the program process to processor 0. A failure is only logged, and the start goes on.
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) TEST_LOG("sched_setaffinity() failed: %s", strerror(errno));
  // truepace_start_iperf_ctrl_process sets ptStarting just before the start, and unreg clears it.
  if (ptStarting == nullptr) return;
  const IPERF_PROFILE_TYPE &p = ptStarting->tProfile;
  // Only iperf3 with authentication changes the environment; any other run inherits it.
  if (p.bProgram != IPERF_PROGRAM_IPERF3 || !p.boAuth) return;
  char password[IPERF_PASSWORD_SIZE + 1];
  // The password field need not be terminated. %.*s bounds it by the field size, and the buffer
  // has one byte more for the terminator.
  snprintf(password, sizeof password, "%.*s", static_cast<int>(sizeof p.acPassword), p.acPassword);
  // The root is copied before clearenv, because getenv's pointer lies in the environment being
  // cleared.
  const char *root = getenv("APPCORE_ROOT");
  char root_copy[256] = "";
  if (root != nullptr) snprintf(root_copy, sizeof root_copy, "%s", root);
  // clearenv drops every variable. Only the password and, when it was set, the root are put back.
  clearenv();
  setenv("IPERF3_PASSWORD", password, 1);
  if (root_copy[0] != '\0') setenv("APPCORE_ROOT", root_copy, 1);
  // The local copy is wiped once setenv has made its own.
  memset(password, 0, sizeof password);
}

// The next port (record 150), then the program under its control process.
void truepace_start_iperf_ctrl_process(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // The port is chosen and announced before the argv is built, so each restart announces its new
  // port.
  const uint16_t port = next_port(c);
  truepace_throughput_send_port_ind(ctx, port);

  TRUEPACE_ARGV_IN_TYPE in{};
  // For an invalid address, exit_status becomes EXIT_NO_ADDRESS. An unknown IP mode is only logged
  // and leaves the server empty with status 0.
  char server[IPV6_ADDR_STR_SIZE] = "";
  uint8_t exit_status = 0;
  const TRUEPACE_SERVER_ADDRESS_TYPE &s = *c.ptServer;
  const uint8_t ip_mode = *c.pbIpMode;
  if (ip_mode == TEST_IP_MODE_V4) {
    if (ip_address_is_valid(&s.tIpv4)) ip_addr_numb_to_str(server, &s.tIpv4);
    else exit_status = EXIT_NO_ADDRESS;
  } else if (ip_mode == TEST_IP_MODE_V6) {
    if (ipv6_address_is_valid(&s.tIpv6)) ipv6_addr_numb_to_str(server, &s.tIpv6);
    else exit_status = EXIT_NO_ADDRESS;
  } else {
    RUN_LOG(c, "tTruepaceMode.bVersion: %s", "NOT SUPPORTED IP VERSION!");
  }
  const IPERF_PROFILE_TYPE &p = c.tProfile;
  in.bProgram = p.bProgram;
  in.bMode = mode(c);
  // The UDP flag follows the sub-test, not the profile's protocol byte.
  in.boUdp = c.boBottleneck != 0;
  in.pcServer = server;
  in.wPort = port;
  in.dwDuration = p.wDuration.get();
  in.bStreams = p.bStreams;
  if (c.boBottleneck) {
    // The UDP bitrate is derived from the service's two rates. Zero is logged, and the argv then
    // carries -b0.
    in.qwLineRate = iperf_udp_bitrate(p, inst(ctx).tRatesA.a1tRate[0], inst(ctx).tRatesA.a1tRate[1]);
    if (in.qwLineRate == 0) RUN_LOG(c, "no line rate of the service for the UDP bandwidth");
  }
  in.boFastXdsl = iperf_fast_xdsl_option(ctx);
  in.boV6 = ip_mode == TEST_IP_MODE_V6;
  // MSS derived from the run's MTU and IP mode.
  in.dwMss = truepace_mss(run_mtu(c), ip_mode);
  in.boAuth = p.boAuth != 0;
  char user[IPERF_USER_SIZE + 1];
  // Bounded like the password. truepace_build_argv copies it into tArgv, so the local buffer only
  // has to live until then.
  snprintf(user, sizeof user, "%.*s", static_cast<int>(sizeof p.acUser), p.acUser);
  in.pcUser = user;
  in.bTestId = c.bTestId;
  const ALL_CONF_TYPE &conf = test_process_conf();
  // Designation and serial reach only iperf3 TCP arguments.
  in.pcDesignation = str_of_id(a1tModelDesignations, conf.tDeviceConfig.bModelId);
  in.dwSerial = conf.tDeviceConfig.dwSerialNumber.get();
  truepace_build_argv(in, &tArgv);
  // Accepted modes are 0, 1 and 3 for iperf3 and 0, 2 and 3 for iperf. Any other mode is logged
  // and the run still starts, with an empty mode slot from truepace_build_argv.
  if ((iperf3(c) && in.bMode != 0 && in.bMode != 1 && in.bMode != 3) ||
      (!iperf3(c) && in.bMode != 0 && in.bMode != 2 && in.bMode != 3)) {
    if (iperf3(c)) RUN_LOG(c, "NOT SUPPORTED IPerf Mode!: %d", in.bMode);
    else RUN_LOG(c, "NOT SUPPORTED IPerf Mode! mode: %d", in.bMode);
  }
  // The path handed to the start is derived from argv[0] by root_path.
  root_path(acProgramPath, sizeof acProgramPath, tArgv.apcArgv[0]);
  // Set before the start so that before_exec in the program process reads this record's profile.
  ptStarting = &c;
  test_program_start(ctx, c.ptRow, tArgv.apcArgv, exit_status, nullptr, acProgramPath);
}

// TIMER_START (25 s) guards the program's start until the under-way event replaces it with the
// report guard.
void start_run(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  start_sub_timer(c, TIMER_START, START_S);
  truepace_start_iperf_ctrl_process(ctx, c);
  // The state is set after the start call, so a restart from RESTART also lands in RUNNING.
  go(c, RUN_RUNNING);
}

// ---- the end ----

void truepace_throughput_report_end(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // Only an iperf3 mode-0 run counts as the first; every other run writes the second run-valid
  // byte. The value written is the end record's result byte.
  run_valid(c, iperf3(c) && c.tProfile.bIperf3Mode == 0) = c.tEndRecord.bResult;
  // The end record goes out zero-padded to the union size.
  uint8_t u[TRUEPACE_CC_UNION_SIZE] = {};
  memcpy(u, &c.tEndRecord, sizeof c.tEndRecord);
  truepace_send_msg_cc_test_common(ctx, TRUEPACE_CC_ENDED, u);
  // Back in IDLE, the machine waits for the next start event.
  go(c, RUN_IDLE);
}

void stopped_by_request(TP_TEST_CTRL_TYPE &c) {
  // Marks a requested stop: IPERF_ERR_STOPPED, no result, not a normal exit. handle_report checks
  // this error to take iperf3's summary fields.
  c.tEndRecord.bError = IPERF_ERR_STOPPED;
  c.tEndRecord.bResult = 0;
  c.tEndRecord.boNormalExited = 0;
}

// SIGTERM to the program (iperf gets a second one a second later), each under its guard. A program
// whose start is not reported yet gets it with the report; with none, the end is reported at once.
void start_stop_guard(TP_TEST_CTRL_TYPE &c) {
  // iperf3 gets one signal under the END_S guard. iperf gets the one-second pause, after which
  // state_end_awaiting sends the second signal.
  if (iperf3(c)) start_sub_timer(c, TIMER_END, END_S);
  else start_sub_timer(c, TIMER_SECOND_STOP, SECOND_STOP_S);
}

void truepace_throughput_stop_iperf(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // With no program running there is nothing to wait for, so the guard is dropped and the end is
  // reported at once.
  if (!program_running(&inst(ctx).tProgram)) {
    stop_sub_timer(c);
    truepace_throughput_report_end(ctx, c);
    return;
  }
  // When test_program_stop returns false, only the END_S guard runs, and state_end_awaiting sends
  // the stop again on the start event.
  if (test_program_stop(ctx, c.ptRow)) start_stop_guard(c);
  else start_sub_timer(c, TIMER_END, END_S);
  // A running program is always awaited in END_AWAITING, until its termination event or a guard
  // expiry.
  go(c, RUN_END_AWAITING);
}

// Event 4: the program ended; its wait status becomes the end record, a refused port is retried.
void truepace_iperf_map_errorcode(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  int status = 0;
  // Nothing changes when no end could be read: state and timer stay as they were.
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  stop_sub_timer(c);
  // The mapping receives the final-sent flag and, for iperf3 throughput runs only, the extra exit
  // rows. It fills tEndRecord.
  const IPERF_END_VERDICT_TYPE v = iperf_map_errorcode(status, c.tProfile.bProgram, c.boFinalSent != 0,
                                                       iperf3(c) && !c.boBottleneck ? tTruepaceExitRows
                                                                                    : IPERF_NO_EXTRA_ROWS,
                                                       &c.tEndRecord);
  // A refused port leads to RESTART. After RESTART_MS (300 ms), start_run picks the next port.
  if (v.eEnd == IPERF_END_RETRY) {
    start_sub_timer(c, TIMER_RESTART, RESTART_MS, true);
    go(c, RUN_RESTART);
    return;
  }
  // When the mapping asks for a summary and none was sent, the blocks as they stand go out as the
  // final result before the end event.
  if (v.boSendSummary && !c.boFinalSent) {
    truepace_throughput_send_msg_mc_test_result(ctx, c);
    c.boFinalSent = 1;
  }
  truepace_throughput_report_end(ctx, c);
}

// ---- the reports ----

// The connection type of the first virtual line of the service's kind in the IP profile: a line
// with a lower process of its own (PPP, PPTP) frames with 8 bytes, IP directly with 38.
uint8_t overhead_flag(TEST_CTX_TYPE &ctx) {
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  // Without an IP profile the connection type is 0.
  if (ip == nullptr) return 0;
  const uint32_t svc = inst(ctx).dwServiceA;
  // A service number beyond the line kinds falls back to the data lines.
  const uint32_t kind = svc < NOF_IP_PROFILE_LINE_KINDS ? svc : static_cast<uint32_t>(IP_LINE_DATA);
  // Only the first used entry counts. Its record's connection type decides, and NO_VL or a missing
  // record gives 0.
  for (const IP_PROFILE_VL_TYPE &e : ip->atLines[kind].atVl) {
    if (e.bUsed != 1) continue;
    const VIRTUAL_PROFILE_TYPE *vl = e.bVlId != NO_VL ? conf_vl_record(&conf, e.bVlId) : nullptr;
    return vl != nullptr ? vl->bConnectionType : 0;
  }
  return 0;
}

void truepace_throughput_calc_metrics(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c, uint8_t d) {
  // The RTT is read back from the block, so handle_report must write it before the metrics are
  // computed.
  uint8_t *block = run_block(c, d);
  const BLOCK_LAYOUT_TYPE &l = layout(c);
  TRUEPACE_METRICS_IN_TYPE in{};
  // Upload takes the service's first rate, download the second.
  in.tLineRate = inst(ctx).tRatesA.a1tRate[d == IPERF_DIR_UPLOAD ? 0 : 1];
  in.wMtu = run_mtu(c);
  in.bIpMode = *c.pbIpMode;
  // Frame overhead from the connection type found by overhead_flag.
  in.dwOverhead = truepace_frame_overhead(overhead_flag(ctx));
  in.qwBytes = c.a1qwTotal[d];
  in.dwRetransmits = c.a1dwRetransmits[d];
  in.dwStartMs = c.tReport.dwStart.get();
  in.dwEndMs = c.tReport.dwEnd.get();
  in.dwRtt = get_be32(block + l.rtt);
  in.dwBaseRtt = run_base_rtt(c);
  // iperf download efficiency is marked unknown.
  in.boEfficiencyUnknown = !iperf3(c) && d == IPERF_DIR_DOWNLOAD;
  const TRUEPACE_METRICS_TYPE m = truepace_calc_metrics(in);
  put_be16(block + l.ratio, m.wTransferTimeRatio);
  put_be16(block + l.efficiency, m.wEfficiency);
  put_be32(block + l.buffer_delay, m.dwBufferDelay);
  // Only a layout with a nonzero share offset gets the retransmitted share.
  if (l.share != 0) put_be32(block + l.share, m.dwRetransmittedShare);
}

void bdp(TP_TEST_CTRL_TYPE &c, uint8_t d) {
  // Reached only from the UDP run, which always writes the non-variant record.
  uint8_t *block = c.ptResults->a1abBlock[d];
  PREFIX_STYLE_TYPE bw{};
  bw.bPrefix = block[BLK_BOTTLENECK];
  bw.dwMantissa = get_be32(block + BLK_BOTTLENECK + 1);
  // A mantissa at or above PREFIX_STYLE_RESERVED_MIN is not a rate. UINT64_MAX goes to
  // truepace_bdp in its place.
  const uint64_t bandwidth =
      bw.dwMantissa.get() < PREFIX_STYLE_RESERVED_MIN ? convert_prefix_style_bitrate_to_qword(bw) : UINT64_MAX;
  put_be32(block + BLK_BDP, truepace_bdp(bandwidth, c.ptResults->dwBaseRtt));
}

void final_result(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  truepace_throughput_send_msg_mc_test_result(ctx, c);
  c.boFinalSent = 1;
}

// Both directions in one run: the upload is complete, the main machine takes this run as its last.
void advance(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // Reached when no completing case matched, for example iperf3 mode 3 with only the upload
  // summary. boFinalSent stays clear, so a later summary can still complete this run.
  truepace_throughput_calc_metrics(ctx, c, IPERF_DIR_UPLOAD);
  truepace_throughput_send_msg_mc_test_result(ctx, c);
  // The variant's own second-run stage: the run's end then reaches this machine as the second run's.
  *c.pdwStage = c.boZelvo ? ZELVO_STAGE_THROUGHPUT_2 : STAGE_THROUGHPUT_2;
  // The first run-valid byte is set to 1 directly, not from the end record.
  run_valid(c, true) = 1;
}

void throughput_completion(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // Both flags are read first, then the function returns at once if the final result is already
  // out.
  const bool up = c.a1boSummarySeen[IPERF_DIR_UPLOAD] != 0, down = c.a1boSummarySeen[IPERF_DIR_DOWNLOAD] != 0;
  const uint8_t m = mode(c);
  if (c.boFinalSent) return;
  int metrics = -1;
  // The summary that completes the run selects the metrics direction. Traced: iperf3 mode 3 with
  // both summaries takes download, while mode 3 with only upload selects nothing and advances.
  if (iperf3(c)) {
    if (m == 0 && up) metrics = IPERF_DIR_UPLOAD;
    else if (m == 1 && down) metrics = IPERF_DIR_DOWNLOAD;
    else if (m == 3 && up && down) metrics = IPERF_DIR_DOWNLOAD;
  } else {
    // A one-way iperf run measures the upload: its metrics are the upload's.
    if (m == 0 && up) metrics = IPERF_DIR_UPLOAD;
    else if ((m == 2 || m == 3) && up && down) metrics = IPERF_DIR_DOWNLOAD;
  }
  if (metrics >= 0) {
    truepace_throughput_calc_metrics(ctx, c, static_cast<uint8_t>(metrics));
    final_result(ctx, c);
  } else {
    // No completing case, such as iperf3 mode 1 with only an upload summary or an unaccepted mode:
    // the run advances instead.
    advance(ctx, c);
  }
}

void bottleneck_completion(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  const bool up = c.a1boSummarySeen[IPERF_DIR_UPLOAD] != 0, down = c.a1boSummarySeen[IPERF_DIR_DOWNLOAD] != 0;
  const uint8_t m = mode(c);
  if (c.boFinalSent) return;
  bool done = false;
  // BDP is computed only for a single direction measured by iperf3 or for iperf mode 2. Both-way
  // iperf3 runs and iperf modes 0 and 3 end without it.
  if (iperf3(c)) {
    if (m == 0 && up) {
      bdp(c, IPERF_DIR_UPLOAD);
      done = true;
    } else if (m == 1 && down) {
      bdp(c, IPERF_DIR_DOWNLOAD);
      done = true;
    } else if (m == 3 && up && down) {
      done = true;
    }
  } else if (m == 0 && up) {
    done = true;
  } else if (m == 2 && up && down) {
    bdp(c, IPERF_DIR_UPLOAD);
    bdp(c, IPERF_DIR_DOWNLOAD);
    done = true;
  } else if (m == 3 && up && down) {
    done = true;
  }
  // Without a completing case nothing is sent. A later summary or the end mapping sends the final
  // result.
  if (done) final_result(ctx, c);
}

void truepace_throughput_handle_report(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // A short report is dropped before the guard is touched, so the running guard keeps counting.
  if (!test_ce_long_enough(ctx, IPERF_REPORT_BODY)) return;
  // The guard is stopped here and restarted at the end. REPORT_S (5 s) without an accepted report
  // therefore times the run out.
  stop_sub_timer(c);
  IPERF_REPORT_TYPE &r = c.tReport;
  memcpy(&r, bytes(ctx) + TEST_CE_DATA_AT, sizeof r);
  const uint8_t d = r.bDirection;
  // A direction beyond download is logged and dropped, and the guard is restarted.
  if (d > IPERF_DIR_DOWNLOAD) {
    RUN_LOG(c, "report of direction %d, dropped", d);
    start_sub_timer(c, TIMER_REPORT, REPORT_S);
    return;
  }
  // A run ended by stop or timeout makes iperf3 carry its totals in the summary fields.
  const bool stopped = c.tEndRecord.bError == IPERF_ERR_STOPPED || c.tEndRecord.bError == IPERF_ERR_TIMED_OUT;
  // A start of 0 marks the summary only after an interval report of the same direction. The first
  // report, even with start 0, counts as an interval.
  const bool summary = c.a1boReportSeen[d] && r.dwStart.get() == 0;
  uint64_t rate = r.qwBitrate.get();
  uint32_t rtt = r.dwValue3.get();
  if (summary) {
    c.a1boSummarySeen[d] = 1;
  } else {
    c.a1boReportSeen[d] = 1;
    // The variant counts interval reports, saturating at UINT16_MAX.
    if (c.boZelvo && c.tZelvo.ptResults->wIntervalReports != UINT16_MAX) ++c.tZelvo.ptResults->wIntervalReports;
  }
  if (d == IPERF_DIR_UPLOAD) {
    if (summary) {
      // An iperf3 run stopped early takes the summary's own byte and bit-rate fields.
      if (iperf3(c) && stopped) {
        c.a1qwTotal[d] = r.qwSummaryBytes.get();
        rate = r.qwSummaryBitrate.get();
      } else {
        c.a1qwTotal[d] = r.qwBytes.get();
      }
      // The summary's counter replaces the sum of the interval counters.
      c.a1dwRetransmits[d] = r.wCounter.get();
    } else {
      c.a1qwTotal[d] += r.qwBytes.get();
      c.a1dwRetransmits[d] += r.wCounter.get();
    }
  } else if (summary) {
    c.a1qwTotal[d] = r.qwBytes.get();
    // Download retransmissions are a count only in an iperf3 summary of an unstopped run.
    c.a1dwRetransmits[d] = iperf3(c) && !stopped ? r.wCounter.get() : RTT_NO_VALUE;
    // A download summary without RTT gets the sentinel chosen by the event-227 flag.
    if (rtt == 0) rtt = c.bFlag227 ? RTT_FLAGGED : RTT_NO_VALUE;
  } else {
    c.a1qwTotal[d] += r.qwBytes.get();
    if (iperf3(c)) {
      c.a1dwRetransmits[d] = RTT_FLAGGED;
      rtt = c.bFlag227 ? RTT_FLAGGED : RTT_NO_VALUE;
    } else {
      c.a1dwRetransmits[d] = RTT_NO_VALUE;
      rtt = RTT_NO_VALUE;
    }
  }
  uint8_t *block = run_block(c, d);
  const BLOCK_LAYOUT_TYPE &l = layout(c);
  // UDP: the rate is the bottleneck bandwidth. A download report also moves the main stage and
  // marks the first UDP run valid.
  if (c.boBottleneck) {
    put_rate(block + BLK_BOTTLENECK, rate);
    if (d == IPERF_DIR_DOWNLOAD) {
      *c.pdwStage = STAGE_BOTTLENECK_2;
      c.ptResults->a1boRunValid[RUN_VALID_BB_1] = 1;
    }
  } else {
    // TCP: rate, retransmissions and RTT go to the layout's offsets. The metrics come only at
    // completion.
    put_rate(block + l.throughput, rate);
    put_be32(block + l.retransmits, c.a1dwRetransmits[d]);
    put_be32(block + l.rtt, rtt);
  }
  // Until this direction's summary arrives, every report sends the interim record. After it, the
  // completion check decides on the final one.
  if (!c.a1boSummarySeen[d]) {
    truepace_throughput_send_msg_mc_test_result(ctx, c);
  } else if (c.boBottleneck) {
    bottleneck_completion(ctx, c);
  } else {
    throughput_completion(ctx, c);
  }
  // The report guard is restarted after every accepted report, summary or not.
  start_sub_timer(c, TIMER_REPORT, REPORT_S);
}

// ---- the states ----

void log_unhandled(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      RUN_LOG(c, "%s: unhandled MSG_CE_TEST_COMMON event: %d", state_name(c), test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      RUN_LOG(c, "%s: unhandled MSG_CC_COMMON event: %d", state_name(c), msg(ctx)->abBody[0]);
      return;
    case MSG_CC_TEST_COMMON:
      RUN_LOG(c, "%s: unhandled MSG_CC_TEST_COMMON event: %d", state_name(c), msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY: return;  // another machine's timer
    default:
      RUN_LOG(c, "%s: unhandled message: %d", state_name(c), test_msg_type(ctx));
  }
}

void state_idle(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // Only the start event leaves IDLE; every other message is logged.
  if (!cc_test(ctx, TRUEPACE_CC_START)) {
    log_unhandled(ctx, c);
    return;
  }
  // A start body shorter than TEST_CC_TEST_COMMON_BODY is dropped before the run-mode byte is
  // read.
  if (msg_body_length(msg(ctx)) < TEST_CC_TEST_COMMON_BODY) {
    RUN_LOG(c, "start with %u body bytes too short, dropped", msg_body_length(msg(ctx)));
    return;
  }
  // Every per-run field is reset, so nothing of a previous run reaches the new blocks or checks.
  memset(&c.tReport, 0, sizeof c.tReport);
  memset(c.a1qwTotal, 0, sizeof c.a1qwTotal);
  memset(c.a1dwRetransmits, 0, sizeof c.a1dwRetransmits);
  memset(c.a1boReportSeen, 0, sizeof c.a1boReportSeen);
  memset(c.a1boSummarySeen, 0, sizeof c.a1boSummarySeen);
  c.boFinalSent = 0;
  c.bFlag227 = 0;
  // The end record starts preset with IPERF_ERR_PRESET. The mapping or the stop path overwrites
  // it.
  c.tEndRecord = {1, IPERF_ERR_PRESET, 0, 0, {}, 0};
  // The run's settings from the profile: what the TCP (or UDP) run does not use stays cleared.
  IPERF_PROFILE_TYPE src;
  if (c.boZelvo) {
    // The variant's fields in the profile's layout; its iperf port list stays empty.
    const ZELVO_TRUEPACE_TP_BIND_TYPE &z = c.tZelvo;
    // Account bytes in order: the authentication flag, then the user field, then the password
    // field. The port table holds the iperf3 ports, then their priority list.
    memset(&src, 0, sizeof src);
    src.bProgram = *z.pbProgram;
    src.boAuth = z.pbAccount[0];
    memcpy(src.acUser, z.pbAccount + 1, sizeof src.acUser);
    memcpy(src.acPassword, z.pbAccount + 1 + sizeof src.acUser, sizeof src.acPassword);
    src.bStreams = *z.pbStreams;
    src.wDuration = *z.pwDuration;
    memcpy(src.a1wIperf3Ports, z.pbPortTable, sizeof src.a1wIperf3Ports);
    memcpy(src.a1tIperf3Prio, z.pbPortTable + sizeof src.a1wIperf3Ports, sizeof src.a1tIperf3Prio);
  } else {
    // The bound profile bytes are read as one IPERF_PROFILE_TYPE.
    memcpy(&src, c.pbProfile, sizeof src);
  }
  IPERF_PROFILE_TYPE &p = c.tProfile;
  memset(&p, 0, sizeof p);
  p.bProgram = src.bProgram;
  p.boAuth = src.boAuth;
  memcpy(p.acPassword, src.acPassword, sizeof p.acPassword);
  memcpy(p.acUser, src.acUser, sizeof p.acUser);
  // The direction comes from the start event's mode byte, not from a mode stored in the profile.
  const uint8_t run_mode = bytes(ctx)[CC_RUN_MODE_AT];
  if (p.bProgram == IPERF_PROGRAM_IPERF3) p.bIperf3Mode = run_mode;
  else p.bIperfMode = run_mode;
  // UDP: protocol 1 and BB_DURATION_S (10 s) override the profile, and streams stay 0. TCP:
  // streams and duration come from the profile.
  if (c.boBottleneck) {
    p.bProtocol = 1;
    p.wDuration = BB_DURATION_S;
  } else {
    p.bStreams = src.bStreams;
    p.wDuration = src.wDuration.get();
  }
  // Both port lists are copied; next_port reads only the list of the run's program.
  memcpy(p.a1wIperfPorts, src.a1wIperfPorts, sizeof p.a1wIperfPorts);
  memcpy(p.a1tIperfPrio, src.a1tIperfPrio, sizeof p.a1tIperfPrio);
  memcpy(p.a1wIperf3Ports, src.a1wIperf3Ports, sizeof p.a1wIperf3Ports);
  memcpy(p.a1tIperf3Prio, src.a1tIperf3Prio, sizeof p.a1tIperf3Prio);
  // 255 makes the first next_port call take the first priority entry.
  c.a1bPortPos[0] = c.a1bPortPos[1] = 255;
  start_run(ctx, c);
}

void state_running(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // Test events are handled first. Only 0xFFFF falls through to the stop, expiry and log checks
  // below.
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      test_program_started_logged(ctx, __LINE__, __func__);
      return;
    case TEST_CE_EV_TERMINATED:
      truepace_iperf_map_errorcode(ctx, c);
      return;
    case IPERF_EV_UNDER_WAY:
      // The program is under way, so the report guard replaces the start guard.
      start_sub_timer(c, TIMER_REPORT, REPORT_S);
      return;
    case IPERF_EV_REPORT:
      truepace_throughput_handle_report(ctx, c);
      return;
    case IPERF_EV_FLAG:
      if (!test_ce_long_enough(ctx, IPERF_FLAG_BODY)) return;
      // Only the TCP run keeps the flag byte. Both runs forward five bytes of the event as the
      // flag record.
      if (!c.boBottleneck) c.bFlag227 = bytes(ctx)[TEST_CE_DATA_AT];
      send_msg_mc_test_with_union(ctx, IPERF_RECORD_FLAG, bytes(ctx) + TEST_CE_DATA_AT, 5);
      return;
    case IPERF_EV_225:
    case IPERF_EV_226:
      return;
    case 0xFFFF:
      break;
    default:
      RUN_LOG(c, "unhandled MSG_CE_TEST_COMMON event: %d", test_ce_event(ctx));
      return;
  }
  // A stop request ends the run as stopped. An expiry of the start or report guard ends it as
  // timed out.
  if (stop_request(ctx, c)) {
    stopped_by_request(c);
    truepace_throughput_stop_iperf(ctx, c);
  } else if (sub_timer_expired(ctx, c) != 0) {
    c.tEndRecord.bError = IPERF_ERR_TIMED_OUT;
    truepace_throughput_stop_iperf(ctx, c);
  } else {
    log_unhandled(ctx, c);
  }
}

void state_restart(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  // The restart pause expired, so a run starts on the next port.
  if (sub_timer_expired(ctx, c) != 0) {
    start_run(ctx, c);
  } else if (stop_request(ctx, c)) {
    stopped_by_request(c);
    truepace_throughput_report_end(ctx, c);
  } else {
    log_unhandled(ctx, c);
  }
}

void state_end_awaiting(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // The stop asked for before goes with the report.
      if (test_program_started_logged(ctx, __LINE__, __func__) && test_program_stop(ctx, c.ptRow)) start_stop_guard(c);
      return;
    case TEST_CE_EV_TERMINATED:
      truepace_iperf_map_errorcode(ctx, c);
      return;
    case IPERF_EV_REPORT: {
      // The report restarts the report guard: the stop's guard starts again after it.
      const uint16_t guard = get_be16(c.ptTimer->abId);
      truepace_throughput_handle_report(ctx, c);
      // With no guard saved, TIMER_END is used. Only TIMER_SECOND_STOP keeps one second; every
      // other guard gets END_S.
      start_sub_timer(c, guard != 0 ? guard : TIMER_END, guard == TIMER_SECOND_STOP ? SECOND_STOP_S : END_S);
      return;
    }
    case IPERF_EV_UNDER_WAY:
    case IPERF_EV_225:
      return;
    case 0xFFFF:
      break;
    default:
      RUN_LOG(c, "unhandled MSG_CE_TEST_COMMON event: %d", test_ce_event(ctx));
      return;
  }
  // For other messages, a sub-test expiry chooses the next step. A stop request is not acted on
  // here, since the stop is already under way.
  const uint16_t id = sub_timer_expired(ctx, c);
  if (id == 0) {
    if (!stop_request(ctx, c)) log_unhandled(ctx, c);
    return;
  }
  // The steps escalate: the second stop signal for iperf, then after END_S a SIGKILL, then after
  // another END_S the kill below.
  if (id == TIMER_SECOND_STOP) {
    test_program_stop(ctx, c.ptRow);
    start_sub_timer(c, TIMER_FIRST_END, END_S);
  } else if (id == TIMER_FIRST_END) {
    program_signal(&inst(ctx).tProgram, SIGKILL);
    start_sub_timer(c, TIMER_END, END_S);
  } else {
    // The program would not end: killed, its control process reaped, the run ends anyway.
    program_kill(&inst(ctx).tProgram);
    // Reports a system error with the row's origin and source file before the end is reported.
    __send_mc_system_error(1, c.ptRow->bOriginNoStop, 0, c.bTestId, c.ptRow->pcSourceFile, __LINE__, nullptr);
    truepace_throughput_report_end(ctx, c);
  }
}

// These wrappers bind the shared state code to each sub-test's own record for the tables below.
void truepace_throughput_state_idle(TEST_CTX_TYPE &ctx) { state_idle(ctx, *ptTpTestCtrl); }
void truepace_throughput_state_running(TEST_CTX_TYPE &ctx) { state_running(ctx, *ptTpTestCtrl); }
void truepace_throughput_state_restart(TEST_CTX_TYPE &ctx) { state_restart(ctx, *ptTpTestCtrl); }
void truepace_throughput_state_end_awaiting(TEST_CTX_TYPE &ctx) { state_end_awaiting(ctx, *ptTpTestCtrl); }
void zelvo_truepace_throughput_state_idle(TEST_CTX_TYPE &ctx) { state_idle(ctx, *ptZelvoTpTestCtrl); }
void zelvo_truepace_throughput_state_running(TEST_CTX_TYPE &ctx) { state_running(ctx, *ptZelvoTpTestCtrl); }
void zelvo_truepace_throughput_state_restart(TEST_CTX_TYPE &ctx) { state_restart(ctx, *ptZelvoTpTestCtrl); }
void zelvo_truepace_throughput_state_end_awaiting(TEST_CTX_TYPE &ctx) { state_end_awaiting(ctx, *ptZelvoTpTestCtrl); }
void truepace_bottleneck_bandwidth_state_idle(TEST_CTX_TYPE &ctx) { state_idle(ctx, *ptBbTestCtrl); }
void truepace_bottleneck_bandwidth_state_running(TEST_CTX_TYPE &ctx) { state_running(ctx, *ptBbTestCtrl); }
void truepace_bottleneck_bandwidth_state_restart(TEST_CTX_TYPE &ctx) { state_restart(ctx, *ptBbTestCtrl); }
void truepace_bottleneck_bandwidth_state_end_awaiting(TEST_CTX_TYPE &ctx) { state_end_awaiting(ctx, *ptBbTestCtrl); }

// Each table lists the four states in RUN_STATE_TYPE order, with names for the logs.
const ADT_SM_STATE_DEF_TYPE a1tThroughputStates[RUN_NOF_STATES] = {
    {RUN_IDLE, "TRUEPACE_THROUGHPUT_STATE_IDLE", nullptr, LINE_STATE_THUNK<truepace_throughput_state_idle>::run},
    {RUN_RUNNING, "TRUEPACE_THROUGHPUT_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<truepace_throughput_state_running>::run},
    {RUN_RESTART, "TRUEPACE_THROUGHPUT_STATE_RESTART", nullptr,
     LINE_STATE_THUNK<truepace_throughput_state_restart>::run},
    {RUN_END_AWAITING, "TRUEPACE_THROUGHPUT_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<truepace_throughput_state_end_awaiting>::run},
};
const ADT_SM_STATE_DEF_TYPE a1tZelvoThroughputStates[RUN_NOF_STATES] = {
    {RUN_IDLE, "ZELVO_TRUEPACE_THROUGHPUT_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<zelvo_truepace_throughput_state_idle>::run},
    {RUN_RUNNING, "ZELVO_TRUEPACE_THROUGHPUT_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<zelvo_truepace_throughput_state_running>::run},
    {RUN_RESTART, "ZELVO_TRUEPACE_THROUGHPUT_STATE_RESTART", nullptr,
     LINE_STATE_THUNK<zelvo_truepace_throughput_state_restart>::run},
    {RUN_END_AWAITING, "ZELVO_TRUEPACE_THROUGHPUT_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<zelvo_truepace_throughput_state_end_awaiting>::run},
};
const ADT_SM_STATE_DEF_TYPE a1tBottleneckStates[RUN_NOF_STATES] = {
    {RUN_IDLE, "TRUEPACE_BOTTLENECK_BANDWIDTH_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<truepace_bottleneck_bandwidth_state_idle>::run},
    {RUN_RUNNING, "TRUEPACE_BOTTLENECK_BANDWIDTH_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<truepace_bottleneck_bandwidth_state_running>::run},
    {RUN_RESTART, "TRUEPACE_BOTTLENECK_BANDWIDTH_STATE_RESTART", nullptr,
     LINE_STATE_THUNK<truepace_bottleneck_bandwidth_state_restart>::run},
    {RUN_END_AWAITING, "TRUEPACE_BOTTLENECK_BANDWIDTH_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<truepace_bottleneck_bandwidth_state_end_awaiting>::run},
};

void reg(TEST_CTX_TYPE &ctx, TP_TEST_CTRL_TYPE &c, const TRUEPACE_SUBTEST_BIND_TYPE &b,
         const ADT_SM_STATE_DEF_TYPE *states, bool bottleneck) {
  // A machine left by an instance that ended without unregistering is freed before the wipe. The
  // memset would otherwise lose the only pointer to it.
  if (truepace_held_machine_orphaned(ctx, c.ptHeld, c.bOwner)) adt_sm_free(&c.ptHeld);
  // Every field starts cleared, the variant flag and binding included. The variant's registration
  // sets those afterwards.
  memset(&c, 0, sizeof c);
  c.bOwner = inst(ctx).bTestId;
  c.bTestId = inst(ctx).bTestId;
  c.pptSm = b.pptSm;
  c.ptTimer = b.ptTimer;
  c.pbProfile = b.pbProfile;
  c.ptResults = b.ptResults;
  c.ptServer = b.ptServer;
  c.pbIpMode = b.pbIpMode;
  c.pdwStage = b.pdwStage;
  c.boBottleneck = bottleneck ? 1 : 0;
  c.ptRow = bottleneck ? &tBottleneckProgram : &tThroughputProgram;
  c.pcTag = bottleneck ? "Truepace BB" : "Truepace Tp";
  c.a1bPortPos[0] = c.a1bPortPos[1] = 255;
  // The machine is created into the bound slot. ptHeld keeps a copy for the next registration's
  // orphan check.
  adt_sm_new_with_states(c.pptSm, states, RUN_NOF_STATES, inst(ctx).bTestId);
  c.ptHeld = *c.pptSm;
}

void unreg(TP_TEST_CTRL_TYPE &c) {
  // The machine is freed through its slot and the held copy forgotten. If this record was the one
  // being started, before_exec stops reading it.
  if (c.pptSm != nullptr && *c.pptSm != nullptr) adt_sm_free(c.pptSm);
  c.ptHeld = nullptr;
  if (ptStarting == &c) ptStarting = nullptr;
}

}  // namespace

void truepace_build_argv(const TRUEPACE_ARGV_IN_TYPE &in, TRUEPACE_ARGV_TYPE *v) {
  // Every buffer starts empty, so an unset argument is an empty string rather than stale text.
  memset(v, 0, sizeof *v);
  const bool three = in.bProgram == IPERF_PROGRAM_IPERF3;
  // A null server becomes an empty argument.
  snprintf(v->acServer, sizeof v->acServer, "%s", in.pcServer != nullptr ? in.pcServer : "");
  snprintf(v->acPort, sizeof v->acPort, "-p%u", in.wPort);
  snprintf(v->acDuration, sizeof v->acDuration, "-t%u", in.dwDuration);
  snprintf(v->acIndex, sizeof v->acIndex, "%d", in.bTestId);
  // Mode 0 adds no argument. For iperf3, 1 gives -R and 3 gives --bidir; for iperf, 2 gives -r and
  // 3 gives -d.
  const char *mode = "";
  if (three) {
    if (in.bMode == 1) mode = "-R";
    else if (in.bMode == 3) mode = "--bidir";
  } else {
    if (in.bMode == 2) mode = "-r";
    else if (in.bMode == 3) mode = "-d";
  }
  // The fast option differs by program, and -V is used only for iperf over IPv6.
  const char *fast = in.boFastXdsl ? (three ? "-Z" : "-Y") : "";
  const char *v6 = !three && in.boV6 ? "-V" : "";
  // Key path and user name are set only for iperf3 with authentication. Otherwise their slots hold
  // the empty strings left by the memset.
  if (three && in.boAuth) {
    snprintf(v->acKeyPath, sizeof v->acKeyPath, "--rsa-public-key-path=%s", "/etc/truepace_public.pem");
    snprintf(v->acUser, sizeof v->acUser, "--username=%s", in.pcUser != nullptr ? in.pcUser : "");
  }
  // Slots have fixed positions and every slot is a string, empty when unused. argv therefore
  // always has TRUEPACE_ARGV_SLOTS entries, and empty ones reach the program as empty arguments.
  const char *slots[TRUEPACE_ARGV_SLOTS] = {};
  for (const char *&s : slots) s = "";
  slots[0] = three ? "/usr/sbin/iperf3" : "/usr/sbin/iperf";
  slots[1] = "-c";
  slots[2] = v->acServer;
  slots[4] = v->acPort;
  slots[6] = "-i1";
  slots[7] = v->acDuration;
  // UDP: -u and the bit rate, with no streams or MSS.
  if (in.boUdp) {
    snprintf(v->acRate, sizeof v->acRate, "-b%llu", static_cast<unsigned long long>(in.qwLineRate));
    slots[5] = "-u";
    slots[8] = mode;
    slots[9] = v->acRate;
    slots[11] = fast;
    slots[12] = three ? "" : "-e";
    slots[13] = v6;
    slots[14] = three ? "" : "-X";
    slots[15] = v->acKeyPath;
    slots[16] = v->acUser;
    slots[17] = "--testid";
    slots[18] = v->acIndex;
  } else {
    // TCP: stream count and MSS.
    snprintf(v->acStreams, sizeof v->acStreams, "-P%d", in.bStreams);
    snprintf(v->acMss, sizeof v->acMss, "-M%u", in.dwMss);
    slots[8] = v->acStreams;
    slots[9] = mode;
    slots[12] = fast;
    slots[13] = three ? "" : "-e";
    slots[14] = v->acMss;
    slots[15] = v6;
    slots[16] = three ? "--morva_true_pace" : "";
    slots[17] = three ? "" : "-X";
    slots[18] = v->acKeyPath;
    slots[19] = v->acUser;
    slots[20] = "--testid";
    slots[21] = v->acIndex;
    // Only iperf3 TCP runs carry the designation and serial. A missing designation gives unknown.
    if (three) {
      snprintf(v->acIdent, sizeof v->acIdent, "--zelvo_truepace_ident=%s",
               in.pcDesignation != nullptr ? in.pcDesignation : "unknown");
      snprintf(v->acSerial, sizeof v->acSerial, "--zelvo_truepace_ser_nr=%u", in.dwSerial);
      slots[22] = v->acIdent;
      slots[23] = v->acSerial;
    }
  }
  // The terminating null follows the last slot, so apcArgv holds TRUEPACE_ARGV_SLOTS + 1 entries.
  for (std::size_t i = 0; i < TRUEPACE_ARGV_SLOTS; ++i) v->apcArgv[i] = slots[i];
  v->apcArgv[TRUEPACE_ARGV_SLOTS] = nullptr;
}

void reg_truepace_bottleneck_bandwidth_state_machine(TEST_CTX_TYPE &ctx, const TRUEPACE_SUBTEST_BIND_TYPE &b) {
  reg(ctx, *ptBbTestCtrl, b, a1tBottleneckStates, true);
}
void unreg_truepace_bottleneck_bandwidth_state_machine() { unreg(*ptBbTestCtrl); }
void reg_truepace_throughput_state_machine(TEST_CTX_TYPE &ctx, const TRUEPACE_SUBTEST_BIND_TYPE &b) {
  reg(ctx, *ptTpTestCtrl, b, a1tThroughputStates, false);
}
void unreg_truepace_throughput_state_machine() { unreg(*ptTpTestCtrl); }
void reg_zelvo_truepace_throughput_state_machine(TEST_CTX_TYPE &ctx, const ZELVO_TRUEPACE_TP_BIND_TYPE &z) {
  ZELVO_TP_TEST_CTRL_TYPE &c = *ptZelvoTpTestCtrl;
  // The variant binds no profile bytes or result record here, so those fields are null. Its inputs
  // and results go through tZelvo instead.
  const TRUEPACE_SUBTEST_BIND_TYPE b = {z.pptSm, z.ptTimer, nullptr, nullptr, nullptr, z.ptServer, z.pbIpMode, z.pdwStage};
  reg(ctx, c, b, a1tZelvoThroughputStates, false);
  // These fields are set after reg, whose memset clears them.
  c.boZelvo = 1;
  c.tZelvo = z;
  c.ptRow = &tZelvoThroughputProgram;
  c.pcTag = "ZELVO Truepace Tp";
}
void unreg_zelvo_truepace_throughput_state_machine() { unreg(*ptZelvoTpTestCtrl); }
