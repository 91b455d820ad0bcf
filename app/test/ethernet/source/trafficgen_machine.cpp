// The traffic generator test's machine: the internal service, the address resolution, the packet
// generator under its control process, the data path, the forerun and the run, and the teardown in
// reverse order. Every handler works on the message in hand and instance of test_ctrl.
#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/core/source/test_program.h"
#include "test/ethernet/source/eth_resolver.h"
#include "test/ethernet/source/test_traffic_generator.h"

namespace {

// The source name given to every program row of this machine and to its system error reports.
constexpr const char *SOURCE_FILE = "source/test_traffic_generator";

}  // namespace

// The programs: pkt_gen_ctrl is ended by its exit event and killed when it will not go; arping and
// ndisc6 are asked with SIGTERM.
const TEST_PROGRAM_ROW_TYPE tTrafficgenPktGenRow = {SOURCE_FILE,
                                                    "trafficgen_start_pkt_gen_ctrl",
                                                    "trafficgen_pkt_gen_ctrl_process",
                                                    "trafficgen_start_pkt_gen_ctrl_process",
                                                    TRAFFICGEN_ORIGIN_FORK,
                                                    TRAFFICGEN_ORIGIN_FORK_PROGRAM,
                                                    TRAFFICGEN_ORIGIN_EXEC,
                                                    TRAFFICGEN_ORIGIN_KILL,
                                                    SIGKILL,
                                                    nullptr,
                                                    0,
                                                    nullptr,
                                                    1};
// Resolver row: the same fork, exec and kill origins as the generator's row, but the program is
// asked to end with SIGTERM.
const TEST_PROGRAM_ROW_TYPE tTrafficgenArpingRow = {SOURCE_FILE,
                                                    "trafficgen_start_arping",
                                                    "trafficgen_arping_process",
                                                    "trafficgen_start_arping_process",
                                                    TRAFFICGEN_ORIGIN_FORK,
                                                    TRAFFICGEN_ORIGIN_FORK_PROGRAM,
                                                    TRAFFICGEN_ORIGIN_EXEC,
                                                    TRAFFICGEN_ORIGIN_KILL,
                                                    SIGTERM,
                                                    nullptr,
                                                    0,
                                                    nullptr,
                                                    1};
// Uses the ndisc6 fork and exec origins of its own and shares the kill origin with the other two
// rows.
const TEST_PROGRAM_ROW_TYPE tTrafficgenNdisc6Row = {SOURCE_FILE,
                                                    "trafficgen_start_ndisc6",
                                                    "trafficgen_ndisc6_process",
                                                    "trafficgen_start_ndisc6_process",
                                                    TRAFFICGEN_ORIGIN_NDISC6_FORK,
                                                    TRAFFICGEN_ORIGIN_NDISC6_FORK_PROGRAM,
                                                    TRAFFICGEN_ORIGIN_NDISC6_EXEC,
                                                    TRAFFICGEN_ORIGIN_KILL,
                                                    SIGTERM,
                                                    nullptr,
                                                    0,
                                                    nullptr,
                                                    1};

namespace {

// A configured bLayer below this counts as a layer-2 run. At or above it, the service waits are
// longer and arping or ndisc6 may run before the generator.
constexpr uint8_t LAYER_IP = 2;
// Byte offsets in the HAL data path record that send_data_path builds: a be32 on/off flag at 0,
// the interface name at 4, the line at 24 and the data path handle at 28.
constexpr std::size_t HAL_RECORD_IF_AT = 4, HAL_RECORD_LINE_AT = 24, HAL_RECORD_HANDLE_AT = 28;
// Read from tServiceInfoA as a raw byte and widened to a be32 at HAL_RECORD_LINE_AT.
constexpr std::size_t SERVICE_LINE_BYTE = 1953;  // the second of the service's two instance bytes
// A 4-byte IPv4 gateway, copied into the configuration only when address_mode_from_service holds.
constexpr std::size_t SERVICE_GATEWAY_AT = 401;  // the gateway of the internal service's record
// The 16-byte own IPv6 address in the first service's record, taken when that record reports a
// non-zero IP version.
constexpr std::size_t SERVICE_OWN_IPV6_AT = 269;
// Where the own IPv6 address goes in the generator's configuration block before the forerun
// configuration is sent.
constexpr std::size_t BLOCK_OWN_IPV6_AT = 25;
// Set to bLayer + 1 only in the run configuration that follows the forerun.
constexpr std::size_t BLOCK_RX_PORT_AT = 97;
// Set from the configured bExtra only in the run configuration, after
// trafficgen_fill_pkt_gen_config has rewritten the block.
constexpr std::size_t BLOCK_EXTRA_AT = 171;

// Every state handler works through the instance that the context points to; the machine keeps no
// state of its own outside it.
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
// The test's working data lives in the instance's type area (see trafficgen_data).
TRAFFICGEN_DATA_TYPE &data(TEST_CTX_TYPE &ctx) { return trafficgen_data(ctx); }
TRAFFICGEN_CONFIG_TYPE &config(TEST_CTX_TYPE &ctx) { return data(ctx).tConfig; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
// The whole message, header included, so all offsets below, such as 15 for the first body byte,
// count from the start of the message.
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
// Header plus body, for comparison with those absolute offsets. For example, a body of 1 byte
// gives LX_MSG_HEADER_SIZE + 1.
std::size_t length(TEST_CTX_TYPE &ctx) { return static_cast<std::size_t>(body(ctx)) + LX_MSG_HEADER_SIZE; }
// The CC event is the first body byte (message byte 15). An empty body yields 0xFF instead of
// reading past the message.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body(ctx) >= 1 ? bytes(ctx)[15] : 0xFF; }
// The service id in the control header tells which of the two internal services an activation or
// deactivation is about.
uint8_t slot(TEST_CTX_TYPE &ctx) { return msg(ctx)->tCtrl.bSvcId; }
// A be16 event at byte 15, read only from MSG_CE_TEST_COMMON messages with at least 2 body bytes.
// Every other message yields 0xFFFF, so the states' CE comparisons match only common test events.
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(bytes(ctx) + 15) : 0xFFFF;
}
bool is_cc(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && cc_event(ctx) == ev; }
// A failed event of the test counts as a stop request, the same as the stop event.
bool is_stop(TEST_CTX_TYPE &ctx) { return is_cc(ctx, TEST_EV_STOP) || is_cc(ctx, TEST_EV_FAILED); }
bool is_ce(TEST_CTX_TYPE &ctx, uint16_t ev) { return ce_event(ctx) == ev; }
// A replaced timer's expiry is no guard of the current wait: every state acts on its own timer only.
bool own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }
// The state is kept in the instance's machine, so the next message is dispatched to the handler
// set here.
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
// Address modes 1 and 2 take the gateway from the service. They also send the run through the
// second service after the first one, instead of starting the generator on the first.
bool address_mode_from_service(TEST_CTX_TYPE &ctx) {
  return config(ctx).bAddressMode == 1 || config(ctx).bAddressMode == 2;
}

// Declared with printf checking so every format and its arguments are checked at compile time.
void tg_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Formats into a fixed buffer, which vsnprintf truncates, and reports it to syslog, debug output
// and stderr. The line and function come from the caller: TG_LOG passes its own, while unhandled
// passes the name of the state it speaks for.
void tg_log(unsigned line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST TRAFFICGEN %4u %s:" LOG_COL(60) "%s", line,
               function, text);
}
#define TG_LOG(...) tg_log(__LINE__, __func__, __VA_ARGS__)

// The defaults of every state for what it does not handle itself.
void unhandled(TEST_CTX_TYPE &ctx, const char *function, bool quiet_cc = false) {
  // The fallback of each state. It only logs, or drops a message silently, and never changes the
  // state, the timer or the end record.
  switch (type(ctx)) {
    case MSG_CC_COMMON_INFO:
      // Rate updates are expected while a test runs and are dropped without a log line. In idle
      // they are logged as unhandled.
      if (cc_event(ctx) == TEST_INFO_EV_RATES && state(ctx) != TRAFFICGEN_STATE_IDLE) return;
      if (cc_event(ctx) == TEST_INFO_EV_RATES) {
        tg_log(__LINE__, function, "unhandled message %d", type(ctx));
      } else {
        tg_log(__LINE__, function, "ignore Event %d (MSG_CC_COMMON_INFO)", cc_event(ctx));
      }
      return;
    case MSG_CC_COMMON:
      // The forerun and trailing states pass quiet_cc so that CC_COMMON messages they do not
      // handle leave no log line.
      if (!quiet_cc) tg_log(__LINE__, function, "unhandled CC_COMMON_EVENT");
      return;
    case MSG_CE_TEST_COMMON:
      tg_log(__LINE__, function, "unhandled CE_TEST_COMMON_EVENT %d", ce_event(ctx));
      return;
    case MSG_CC_TEST_COMMON:
      tg_log(__LINE__, function, "unhandled CC_TEST_EVENT");
      return;
    // An expiry gets here when own_expiry did not take it, that is, when it is not the expiry of
    // the timer the current wait started.
    case MSG_EXPIRY:
      tg_log(__LINE__, function, "expiry of a timer that no longer runs, ignored");
      return;
    default:
      tg_log(__LINE__, function, "unhandled message %d", type(ctx));
  }
}

// Marks the run as failed. code_only, by contrast, sets only the error code and leaves bResult as
// it stands.
void fail(TEST_CTX_TYPE &ctx, uint8_t code) {
  inst(ctx).tEndRecord.bError = code;
  inst(ctx).tEndRecord.bResult = 0;
}
void code_only(TEST_CTX_TYPE &ctx, uint8_t code) { inst(ctx).tEndRecord.bError = code; }

// ---- messages ----

void send_service(TEST_CTX_TYPE &ctx, uint8_t event, uint8_t service) {
  // A zeroed control header with the service slot, the test id and the test type in bAddr8, sent
  // as a CC_COMMON event to IPC_SV_CTRL.
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = service;
  c.bTestId = inst(ctx).bTestId;
  c.bAddr8 = static_cast<uint8_t>(inst(ctx).eTestType);
  send_cc_common(event, IPC_SV_CTRL, &c);
}

void send_pkt_gen(TEST_CTX_TYPE &ctx, uint16_t event, const uint8_t *block) {
  // Events without a payload, such as exit and stop, carry this zero block, so every message to
  // pkt_gen_ctrl is PKT_GEN_BLOCK_SIZE long.
  static const uint8_t zero[PKT_GEN_BLOCK_SIZE] = {};
  send_msg_ce_test_with_union(ctx, PKT_GEN_CTRL_IPC_ID, event, block != nullptr ? block : zero, PKT_GEN_BLOCK_SIZE);
}

void send_data_path(TEST_CTX_TYPE &ctx, bool on) {
  // The record holds the on/off flag, the interface, the service's line and, only when disabling,
  // the handle that the enable's done message returned.
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  uint8_t record[TEST_HAL_RECORD_SIZE] = {};
  put_be32(record, on ? 1 : 0);
  memcpy(record + HAL_RECORD_IF_AT, d.acDataPathIf, TRAFFICGEN_IF_NAME_SIZE);
  const uint8_t *info = reinterpret_cast<const uint8_t *>(&inst(ctx).tServiceInfoA);
  put_be32(record + HAL_RECORD_LINE_AT, info[SERVICE_LINE_BYTE]);
  put_be32(record + HAL_RECORD_HANDLE_AT, on ? 0 : uint32_t{d.dwDataPathHandle});
  // Set before the request goes out. generator_ended and the kill path use it to decide whether
  // the data path must be switched back.
  d.boDataPathOn = on ? 1 : 0;
  send_msg_cc_test_common_to_hal_ctrl(ctx, TRAFFICGEN_HAL_DATA_PATH, record);
}

// The MAC of the FPGA-side interface. It is used in the address records and in both generator
// configurations.
void own_mac(TEST_CTX_TYPE &ctx, uint8_t (&mac)[6]) { test_func_get_mac_address_for_fpga_interface(ctx, false, mac); }

// The records are built from the configuration, the own MAC and the own IPv6 address. An unknown
// layer is only logged, and the message still goes out.
void send_address_record(TEST_CTX_TYPE &ctx) {
  uint8_t mac[6];
  own_mac(ctx, mac);
  uint8_t records[TRAFFICGEN_ADDRESSES_SIZE];
  if (!trafficgen_build_address_records(config(ctx), mac, data(ctx).tOwnIpv6, records)) {
    TG_LOG("unknown layer <%d>", config(ctx).bLayer);
  }
  send_msg_mc_test_with_union(ctx, MSG_MC_TEST_ETH_ADDRESSES, records, sizeof records);
}

void send_result(TEST_CTX_TYPE &ctx) {
  // The whole result structure goes out, so each call reports the current totals rather than a
  // difference.
  send_msg_mc_test_with_union(ctx, MSG_MC_TEST_TRAFFICGEN_RESULT, &data(ctx).tResult, sizeof data(ctx).tResult);
}

// Indication code 4 is what the stop paths send to the menu before they tear down.
void abort_indication(TEST_CTX_TYPE &ctx) { test_func_send_forerun_ind_to_menu(ctx, 4, 0, 0); }

// The CPU-side interface given to the generator (derived MAC, no address) or given back (the
// service's MAC and its own address from the address block).
void swap_cpu_interface(TEST_CTX_TYPE &ctx, bool to_generator) {
  // Without a CPU interface name nothing is swapped, in either direction.
  const TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (d.acCpuIf[0] == '\0') {
    TG_LOG("no CPU interface, its addresses stay as they are");
    return;
  }
  TEST_ETH_PORT_SETTINGS_TYPE settings{};
  // boLoop is 1 when the port is handed to the generator and 0 when it is given back.
  settings.boLoop = to_generator ? 1 : 0;
  // The own IPv4 address is bytes 6 to 9 of the address block copied from the service record.
  memcpy(settings.tOwnIp.abAddr, d.abAddressBlock + 6, 4);
  test_func_swap_mac_addresses_at_cpu_interface(ctx, false, d.acCpuIf, settings);
}

// ---- the common steps ----

void end_test(TEST_CTX_TYPE &ctx) {
  // The only way back to idle: the guard timer is stopped, the end record is sent and the queue to
  // pkt_gen_ctrl is closed.
  stop_test_ctrl_timer(ctx);
  send_msg_mc_test_end(ctx);
  close_snd_msg_queue(PKT_GEN_CTRL_IPC_ID);
  go(ctx, TRAFFICGEN_STATE_IDLE);
}

// Deactivates at most one service per call: slot 16 if requested, otherwise slot 17. With neither
// requested, the test ends at once. Each flag is cleared before its deactivation goes out.
void service_teardown(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  uint8_t service = 0;
  if (d.boService16Requested) {
    d.boService16Requested = 0;
    service = TRAFFICGEN_SERVICE_FIRST;
  } else if (d.boService17Requested) {
    d.boService17Requested = 0;
    service = TRAFFICGEN_SERVICE_SECOND;
  } else {
    end_test(ctx);
    return;
  }
  send_service(ctx, TEST_EV_DEACTIVATE, service);
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
  go(ctx, TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
}

// Asks pkt_gen_ctrl to exit and waits up to TRAFFICGEN_END_S. Its terminated event then leads
// through generator_ended.
void generator_exit(TEST_CTX_TYPE &ctx) {
  send_pkt_gen(ctx, EVENT_CE_TEST_PKT_GEN_EXIT, nullptr);
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
  go(ctx, TRAFFICGEN_STATE_END_AWAITING_PKTGEN);
}

// Used when the generator did not report in time. It records the time-out, sends SIGKILL and waits
// in the kill state for the program's end.
void kill_generator(TEST_CTX_TYPE &ctx) {
  fail(ctx, TRAFFICGEN_ERROR_TIMEOUT);
  program_signal(&inst(ctx).tProgram, SIGKILL);
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
  go(ctx, TRAFFICGEN_STATE_KILL_PKTGEN);
}

// The end record is reset to success before each generator start. Both readiness flags are
// cleared, because the start state needs the program's started report and the generator's ready
// event before the data path goes on.
void start_generator(TEST_CTX_TYPE &ctx, bool with_address_record) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (with_address_record) send_address_record(ctx);
  if (!trafficgen_init_result_msg_data_structure(&d.tResult, config(ctx).bTestMode, config(ctx).wFrameSize)) {
    TG_LOG("unknown traffic generator test mode, ignoring");
  }
  inst(ctx).tEndRecord.bResult = 1;
  inst(ctx).tEndRecord.bError = 0;
  d.boGeneratorReady = 0;
  d.boGeneratorStarted = 0;
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_START, TRAFFICGEN_START_S);
  // The test id goes to pkt_gen_ctrl as a decimal argument. A uint8_t needs at most three digits
  // plus the terminator, so 255 fits in four bytes.
  char index[4];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  const char *argv[] = {PKT_GEN_CTRL_NAME, index, nullptr};
  test_program_start(ctx, &tTrafficgenPktGenRow, argv, 0);
  go(ctx, TRAFFICGEN_STATE_STARTING_PKTGEN);
}

// An interface name from a service record, checked before it goes anywhere; "" when refused.
void take_interface(TEST_CTX_TYPE &ctx, const char *field) {
  // The same checked name goes into both the data path and the CPU interface fields. Both fields
  // are cleared first, so a shorter name leaves no tail of an earlier one.
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  char name[16];
  if (!trafficgen_interface_name(field, TRAFFICGEN_IF_NAME_SIZE, name)) {
    TG_LOG("interface name of the service refused");
  }
  memset(d.acDataPathIf, 0, sizeof d.acDataPathIf);
  memset(d.acCpuIf, 0, sizeof d.acCpuIf);
  memcpy(d.acDataPathIf, name, strlen(name));
  memcpy(d.acCpuIf, name, strlen(name));
}

// ndisc6 resolves the configured destination IPv6 address. arping resolves
// trafficgen_arping_target from the own IPv4 address on the data path interface.
void start_resolver(TEST_CTX_TYPE &ctx, bool six) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  ETH_RESOLVER_ARGV_TYPE args;
  bool ok = false;
  if (six) {
    ok = eth_ndisc6_argv(&args, inst(ctx).bTestId, d.acDataPathIf, config(ctx).tDstIpv6);
  } else {
    ok = eth_arping_argv(&args, inst(ctx).bTestId, d.acDataPathIf, config(ctx).tOwnIp,
                         trafficgen_arping_target(config(ctx)));
  }
  // The fallback command line holds only the program name.
  const char *none[] = {six ? "ndisc6" : "arping", nullptr};
  // Without a command line the program process ends with status 1: the test sees a failed resolver.
  test_program_start(ctx, six ? &tTrafficgenNdisc6Row : &tTrafficgenArpingRow, ok ? args.apcArgv : none, ok ? 0 : 1);
}

// The start procedure (event 8 in state 0, the rates in state 1).
void start_procedure(TEST_CTX_TYPE &ctx) {
  // Until both rates are known, the test waits in the link speed state. That state calls this
  // procedure again on the next rates message.
  const TEST_RATES_TYPE &rates = inst(ctx).tRatesA;
  if (rates.a1tRate[0].dwMantissa.get() == PREFIX_STYLE_NO_VALUE ||
      rates.a1tRate[1].dwMantissa.get() == PREFIX_STYLE_NO_VALUE) {
    go(ctx, TRAFFICGEN_STATE_LINK_SPEED_AWAITING);
    return;
  }
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  // The working data is zeroed only once the rates are known, so flags and counters of an earlier
  // run never carry over into this one.
  memset(&d, 0, sizeof d);
  const IP_PROFILE_TYPE *profile = test_ip_profile(ctx);
  if (profile == nullptr) {
    TG_LOG("no IP profile selected");
    inst(ctx).tEndRecord.bResult = 0;
    end_test(ctx);
    return;
  }
  // The test configuration is a fixed slice of the selected IP profile.
  memcpy(&d.tConfig, reinterpret_cast<const uint8_t *>(profile) + TRAFFICGEN_CONFIG_PROFILE_OFFSET, sizeof d.tConfig);
  const bool shdsl = shdsl_mode_is_configured();
  // Frame sizes are checked against the tighter limit when the line info is below 2 or the line
  // runs in SHDSL mode.
  const bool line_limit = ptTest->dwLineInfo < 2 || shdsl;
  const uint8_t refusal = trafficgen_frame_size_refusal(config(ctx), line_limit);
  // A refused frame size ends the test at once. The refusal code is stored as the exit status of a
  // normal exit, so the end record shows the reason.
  if (refusal != 0) {
    TG_LOG("frame size %u refused <%u>", uint16_t{config(ctx).wFrameSize}, refusal);
    inst(ctx).tEndRecord.bError = TRAFFICGEN_ERROR_FRAME_SIZE;
    inst(ctx).tEndRecord.bResult = 0;
    inst(ctx).tEndRecord.boNormalExited = 1;
    inst(ctx).tEndRecord.bExitStatus = refusal;
    end_test(ctx);
    return;
  }
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  // The interface name is acIfName for IP version 0 and acIfName2 for any other version.
  take_interface(ctx, info.bIpVersion == 0 ? info.acIfName : info.acIfName2);
  memcpy(d.abAddressBlock, &info, TRAFFICGEN_ADDRESS_BLOCK_SIZE);
  // A layer-2 run on a line with non-zero line info outside SHDSL needs no internal service. Menu
  // indication 0 goes out and the generator starts straight away.
  if (config(ctx).bLayer < LAYER_IP && ptTest->dwLineInfo != 0 && !shdsl) {
    test_func_send_forerun_ind_to_menu(ctx, 0, 0, 0);
    d.boService16Requested = 0;
    start_generator(ctx, true);
    return;
  }
  // All other runs send indication 3 and activate the first service. The wait is short by default,
  // longer for IPv6, and the DHCP length for IPv4 when addresses come from the service.
  test_func_send_forerun_ind_to_menu(ctx, 3, 0, 0);
  d.boService16Requested = 1;
  send_service(ctx, TEST_EV_ACTIVATE, TRAFFICGEN_SERVICE_FIRST);
  uint32_t seconds = TRAFFICGEN_SERVICE_SHORT_S;
  if (config(ctx).bLayer >= LAYER_IP) {
    if (config(ctx).bIpVersion != 0) {
      // Any IPv6 version waits as long as IPv6 does: without a guard a silent service would hang the test.
      seconds = TRAFFICGEN_SERVICE_IPV6_S;
    } else if (config(ctx).bAddressFromService == 1 || address_mode_from_service(ctx)) {
      seconds = TRAFFICGEN_SERVICE_DHCP_S;
    }
  }
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_SERVICE, seconds);
  go(ctx, TRAFFICGEN_STATE_STARTING_SV_INTERN_TG);
}

// Slot 16 goes, slot 17 comes (states 2, 3 and 4).
void switch_to_second_service(TEST_CTX_TYPE &ctx) {
  // Runs on the first service's deactivation. The second service is requested with the short wait,
  // and its activation later starts the generator.
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  stop_test_ctrl_timer(ctx);
  d.boService16Requested = 0;
  send_service(ctx, TEST_EV_ACTIVATE, TRAFFICGEN_SERVICE_SECOND);
  d.boService17Requested = 1;
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_SERVICE, TRAFFICGEN_SERVICE_SHORT_S);
}

// The state does not change, so the current state receives the first service's deactivation and
// switches to the second service.
void deactivate_first_service_on(TEST_CTX_TYPE &ctx) {
  send_service(ctx, TEST_EV_DEACTIVATE, TRAFFICGEN_SERVICE_FIRST);
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
}

// The information record of an activated service (event 8, from message byte 16); NULL when the
// message is too short to hold it.
const VL_IP_INFO_TYPE *service_record(TEST_CTX_TYPE &ctx) {
  // The record must fit in the message as counted with the header. A short record is dropped
  // without stopping the timer, so the current wait still ends by its own expiry.
  if (length(ctx) < TEST_CC_UNION_AT + sizeof(VL_IP_INFO_TYPE)) {
    TG_LOG("service record of %zu bytes too short, dropped", length(ctx));
    return nullptr;
  }
  return reinterpret_cast<const VL_IP_INFO_TYPE *>(bytes(ctx) + TEST_CC_UNION_AT);
}

// Slot 17 is the last service step: its second interface name is taken and the generator starts
// with a fresh address record. Slot 16 supplies the address block and decides on resolution; any
// other slot is ignored.
void service_activated(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (slot(ctx) == TRAFFICGEN_SERVICE_SECOND) {
    const VL_IP_INFO_TYPE *rec = service_record(ctx);
    if (rec == nullptr) return;
    stop_test_ctrl_timer(ctx);
    take_interface(ctx, rec->acIfName2);
    start_generator(ctx, true);
    return;
  }
  if (slot(ctx) != TRAFFICGEN_SERVICE_FIRST) return;
  const VL_IP_INFO_TYPE *rec = service_record(ctx);
  if (rec == nullptr) return;
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(rec);
  // The service's IP family is kept in the working data.
  d.bServiceIpFamily = rec->bIpVersion;
  stop_test_ctrl_timer(ctx);
  memcpy(d.abAddressBlock, raw, TRAFFICGEN_ADDRESS_BLOCK_SIZE);
  if (rec->bIpVersion == 0) {
    take_interface(ctx, rec->acIfName);
    // With bAddressFromService 1, the own address, mask and gateway of the IPv4 configuration are
    // replaced by the service's.
    if (config(ctx).bAddressFromService == 1) {
      config(ctx).tOwnIp = rec->tIpAddr;
      config(ctx).tMask = rec->tNetmask;
      config(ctx).tGateway = rec->tGateway;
    }
    // Modes 1 and 2 then overwrite the gateway from byte 401 of the raw record. This happens even
    // after bAddressFromService has already set it.
    if (address_mode_from_service(ctx)) memcpy(config(ctx).tGateway.abAddr, raw + SERVICE_GATEWAY_AT, 4);
    // arping runs only on IP-layer runs with boArping set. Its start timer guards the program's
    // start report.
    if (config(ctx).bLayer >= LAYER_IP && config(ctx).boArping != 0) {
      start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_START, TRAFFICGEN_START_S);
      start_resolver(ctx, false);
      go(ctx, TRAFFICGEN_STATE_STARTING_ARPING);
      return;
    }
    // Without arping, modes 1 and 2 move on to the second service. Every other IPv4 run starts the
    // generator on the first service.
    if (address_mode_from_service(ctx)) {
      deactivate_first_service_on(ctx);
      return;
    }
    start_generator(ctx, true);
    return;
  }
  // The IPv6 path never starts the generator on the first service. It goes through ndisc6 or
  // directly to the second service.
  take_interface(ctx, rec->acIfName2);
  memcpy(d.tOwnIpv6.abAddr, raw + SERVICE_OWN_IPV6_AT, 16);
  if (config(ctx).bLayer >= LAYER_IP && config(ctx).boNdisc6 != 0) {
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_START, TRAFFICGEN_START_S);
    start_resolver(ctx, true);
    go(ctx, TRAFFICGEN_STATE_STARTING_NDISC6);
    return;
  }
  deactivate_first_service_on(ctx);
}

// The generator's report of the message in hand; false (logged) when it is too short.
bool report_of(TEST_CTX_TYPE &ctx, PKT_GEN_REPORT_TYPE *r) {
  // The report starts at PKT_GEN_DATA_BYTE. At least one byte must follow it, and the decoder must
  // accept the remaining length.
  if (length(ctx) <= PKT_GEN_DATA_BYTE ||
      !pkt_gen_report_decode(bytes(ctx) + PKT_GEN_DATA_BYTE, length(ctx) - PKT_GEN_DATA_BYTE, r)) {
    TG_LOG("report of event %d with %zu bytes too short, dropped", ce_event(ctx), length(ctx));
    return false;
  }
  return true;
}

// The counters are copied out of the working data, updated by the evaluation and stored back. The
// result goes to the menu after each decoded report, even when the test mode is unknown.
void eval_status(TEST_CTX_TYPE &ctx, bool trailing) {
  PKT_GEN_REPORT_TYPE r;
  if (!report_of(ctx, &r)) return;
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  // The trailing flag selects the evaluation for reports after the generator's result event.
  TRAFFICGEN_RUN_COUNTERS_TYPE c = trafficgen_counters_of(d);
  const TRAFFICGEN_RUN_SETTINGS_TYPE s = trafficgen_run_settings(config(ctx));
  const bool known = trailing ? trafficgen_eval_trailing_result(&d.tResult, &c, s, r)
                              : trafficgen_eval_result(&d.tResult, &c, s, r);
  if (!known) TG_LOG("unknown traffic generator test mode, ignoring");
  trafficgen_store_counters(&d, c);
  send_result(ctx);
}

// Event 4 of pkt_gen_ctrl's control process (states 5 to 12 and 17).
void generator_ended(TEST_CTX_TYPE &ctx) {
  // Only the end of the program this test started counts. Anything else is logged, and the timer
  // keeps running.
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    TG_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  const bool normal = WIFEXITED(status);
  const uint8_t code = normal ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0;
  e.boNormalExited = normal ? 1 : 0;
  // An earlier error wins. For example, after a time-out kill the end record keeps
  // TRAFFICGEN_ERROR_TIMEOUT. With no earlier error, an exit status of 3 gives
  // TRAFFICGEN_ERROR_PKT_GEN, bExitStatus 3 and bResult 0. A signal end gives the same error with
  // status 0.
  if (e.bError == 0 && (!normal || code != 0)) {
    TG_LOG("no previous error was set! boNormalExited <%d>, bExitStatus <%d>", e.boNormalExited, code);
    e.bError = TRAFFICGEN_ERROR_PKT_GEN;
    e.bExitStatus = code;
    e.bResult = 0;
  }
  // With the data path on, the CPU interface is given back and the data path switched off first.
  // The service teardown follows in the disable state.
  if (data(ctx).boDataPathOn) {
    swap_cpu_interface(ctx, false);
    send_data_path(ctx, false);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
    go(ctx, TRAFFICGEN_STATE_DATAPATH_DISABLE);
    return;
  }
  service_teardown(ctx);
}

// Address resolution (states 3 and 4).
void resolution(TEST_CTX_TYPE &ctx, bool six) {
  // Moving on needs both an answer and a clean end of the resolver, in either order. When the
  // answer comes first, the end triggers the next step. When the end comes first without an
  // answer, a report-length wait for the answer follows.
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  uint8_t &answered = six ? d.boNdisc6Mac : d.boArpingMac;
  uint8_t &ended = six ? d.boNdisc6Ended : d.boArpingEnded;
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_STARTED) {
    if (!test_program_started(ctx)) {
      TG_LOG("start report of a program that is not the test's, ignored");
      return;
    }
    stop_test_ctrl_timer(ctx);
    // A start report only renews the start timer, which then guards the answer.
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_START, TRAFFICGEN_START_S);
    return;
  }
  bool go_on = false;
  if (ev == (six ? EVENT_CE_TEST_NDP_RESULT : EVENT_CE_TEST_ARP_RESULT)) {
    // The resolved MAC must lie completely inside the message.
    if (length(ctx) < ETH_RESOLVER_MAC_AT + 6) {
      TG_LOG("address result of %zu bytes too short, dropped", length(ctx));
      return;
    }
    stop_test_ctrl_timer(ctx);
    memcpy(config(ctx).abDstMac, bytes(ctx) + ETH_RESOLVER_MAC_AT, 6);
    answered = 1;
    // The address record is sent again with the resolved destination MAC. The generator start
    // below therefore does not send it once more.
    send_address_record(ctx);
    if (!ended) return;
    go_on = true;
  } else if (ev == TEST_CE_EV_TERMINATED) {
    int status = 0;
    if (!test_program_ended(ctx, &status)) {
      TG_LOG("end of a program that does not run for the test, ignored");
      return;
    }
    stop_test_ctrl_timer(ctx);
    ended = 1;
    // A resolver that failed or was killed takes down the first service and ends the test on its
    // deactivation. The error detail is 1 and the end record reports a normal exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      deactivate_first_service_on(ctx);
      d.boService16Requested = 0;
      fail(ctx, six ? TRAFFICGEN_ERROR_NDISC6 : TRAFFICGEN_ERROR_ARPING);
      inst(ctx).tEndRecord.boNormalExited = 1;
      inst(ctx).bErrorDetail = 1;
      go(ctx, TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
      return;
    }
    if (!answered) {
      start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
      return;
    }
    go_on = true;
  }
  if (!go_on) {
    unhandled(ctx, six ? "trafficgen_state_starting_ndisc6" : "trafficgen_state_starting_arping");
    return;
  }
  // After resolution, IPv6 runs and address modes 1 and 2 continue with the second service. Other
  // IPv4 runs start the generator on the first.
  if (six || address_mode_from_service(ctx)) {
    deactivate_first_service_on(ctx);
    return;
  }
  start_generator(ctx, false);
}

// A resolver that did not answer in time: stopped, the internal service taken down, then the end.
void resolution_timed_out(TEST_CTX_TYPE &ctx, bool six) {
  // The time-out code is kept whichever way the run ends. A still-running resolver gets SIGTERM
  // and a wait for its end; otherwise the services are taken down directly.
  fail(ctx, six ? TRAFFICGEN_ERROR_NDISC6_TIMEOUT : TRAFFICGEN_ERROR_ARPING_TIMEOUT);
  if (program_running(&inst(ctx).tProgram)) {
    program_stop(&inst(ctx).tProgram, SIGTERM);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
    go(ctx, six ? TRAFFICGEN_STATE_END_AWAITING_NDISC6 : TRAFFICGEN_STATE_END_AWAITING_ARPING);
    return;
  }
  service_teardown(ctx);
}

// ---- the states ----

void trafficgen_state_idle(TEST_CTX_TYPE &ctx) {
  // In idle, only the test's activation starts anything.
  if (is_cc(ctx, TEST_EV_ACTIVATED)) {
    start_procedure(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void trafficgen_state_link_speed_awaiting(TEST_CTX_TYPE &ctx) {
  // The rates message that this state waits for runs the start procedure again from the rates
  // check.
  if (type(ctx) == MSG_CC_COMMON_INFO && cc_event(ctx) == TEST_INFO_EV_RATES) {
    start_procedure(ctx);
  } else if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    abort_indication(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    end_test(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

// Deactivates whichever service is requested and clears its flag. If neither is requested, nothing
// goes out, and the state ends the test when its timer expires, with the time-out code.
void service_stop_request(TEST_CTX_TYPE &ctx, bool indication) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (indication) abort_indication(ctx);
  if (d.boService16Requested) {
    send_service(ctx, TEST_EV_DEACTIVATE, TRAFFICGEN_SERVICE_FIRST);
    d.boService16Requested = 0;
  } else if (d.boService17Requested) {
    send_service(ctx, TEST_EV_DEACTIVATE, TRAFFICGEN_SERVICE_SECOND);
    d.boService17Requested = 0;
  }
  start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
  go(ctx, TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
}

void trafficgen_state_starting_sv_intern_tg(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  // Activations of any slot go to service_activated, which ignores slots other than 16 and 17.
  if (is_cc(ctx, TEST_EV_ACTIVATED)) {
    service_activated(ctx);
  } else if (is_cc(ctx, TEST_EV_DEACTIVATED) && slot(ctx) == TRAFFICGEN_SERVICE_FIRST) {
    switch_to_second_service(ctx);
  } else if (is_cc(ctx, TEST_EV_FAILED) &&
             (slot(ctx) == TRAFFICGEN_SERVICE_FIRST || slot(ctx) == TRAFFICGEN_SERVICE_SECOND)) {
    stop_test_ctrl_timer(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    (slot(ctx) == TRAFFICGEN_SERVICE_FIRST ? d.boService16Requested : d.boService17Requested) = 0;
    send_service(ctx, TEST_EV_DEACTIVATE, slot(ctx));
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
    go(ctx, TRAFFICGEN_STATE_END_AWAITING_SV_INTERN);
  } else if (is_stop(ctx)) {
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    service_stop_request(ctx, true);
  } else if (own_expiry(ctx)) {
    fail(ctx, TRAFFICGEN_ERROR_SERVICE);
    service_stop_request(ctx, false);
  } else {
    unhandled(ctx, __func__);
  }
}

// Shared by arping and ndisc6. Resolver events go to resolution. The service steps that resolution
// starts, from deactivating slot 16 to activating slot 17, are handled here as well.
void starting_resolver(TEST_CTX_TYPE &ctx, bool six, const char *function) {
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_STARTED || ev == TEST_CE_EV_TERMINATED ||
      ev == (six ? EVENT_CE_TEST_NDP_RESULT : EVENT_CE_TEST_ARP_RESULT)) {
    resolution(ctx, six);
  } else if (is_cc(ctx, TEST_EV_ACTIVATED) && slot(ctx) == TRAFFICGEN_SERVICE_SECOND) {
    stop_test_ctrl_timer(ctx);
    start_generator(ctx, false);
  } else if (is_cc(ctx, TEST_EV_DEACTIVATED) && slot(ctx) == TRAFFICGEN_SERVICE_FIRST) {
    switch_to_second_service(ctx);
  } else if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    abort_indication(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    // A resolver that is over already (its answer came, slot 16 goes for 17) has no end to await:
    // waiting would only turn the stop into a time-out.
    if (!program_running(&inst(ctx).tProgram)) {
      service_teardown(ctx);
      return;
    }
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_END, TRAFFICGEN_END_S);
    go(ctx, six ? TRAFFICGEN_STATE_END_AWAITING_NDISC6 : TRAFFICGEN_STATE_END_AWAITING_ARPING);
  } else if (own_expiry(ctx)) {
    // Any own expiry here means the resolver, or the service step after it, did not answer in
    // time.
    resolution_timed_out(ctx, six);
  } else {
    unhandled(ctx, function);
  }
}

void trafficgen_state_starting_arping(TEST_CTX_TYPE &ctx) { starting_resolver(ctx, false, __func__); }
void trafficgen_state_starting_ndisc6(TEST_CTX_TYPE &ctx) { starting_resolver(ctx, true, __func__); }

// The program's started report and the generator's ready event may come in either order. Each one
// renews the start timer, and the data path goes on only once both have come.
void trafficgen_state_starting_pktgen(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_STARTED || ev == EVENT_CE_TEST_PKT_GEN_READY) {
    if (ev == TEST_CE_EV_STARTED && !test_program_started(ctx)) {
      TG_LOG("start report of a program that is not the test's, ignored");
      return;
    }
    stop_test_ctrl_timer(ctx);
    (ev == TEST_CE_EV_STARTED ? d.boGeneratorStarted : d.boGeneratorReady) = 1;
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_START, TRAFFICGEN_START_S);
    if (d.boGeneratorStarted && d.boGeneratorReady) {
      send_data_path(ctx, true);
      go(ctx, TRAFFICGEN_STATE_DATAPATH_ENABLE);
    }
  } else if (ev == TEST_CE_EV_TERMINATED) {
    generator_ended(ctx);
  } else if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    abort_indication(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
    send_pkt_gen(ctx, EVENT_CE_TEST_PKT_GEN_EXIT, nullptr);
    go(ctx, TRAFFICGEN_STATE_KILL_PKTGEN);
  } else if (own_expiry(ctx)) {
    // The generator did not start or get ready in time, so it is killed.
    kill_generator(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

// The done message carries the data path handle when it is long enough, and 0 otherwise. The
// handle is kept for both generator configurations and for the later disable.
void trafficgen_state_datapath_enable(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == TRAFFICGEN_HAL_DATA_PATH_DONE) {
    stop_test_ctrl_timer(ctx);
    d.dwDataPathHandle =
        length(ctx) >= TRAFFICGEN_HAL_HANDLE_AT + 4 ? get_be32(bytes(ctx) + TRAFFICGEN_HAL_HANDLE_AT) : 0;
    // The port is handed to the generator before the forerun configuration goes out.
    swap_cpu_interface(ctx, true);
    test_func_send_forerun_ind_to_menu(ctx, 0, 0, 0);
    memcpy(d.abPktGenConfig + BLOCK_OWN_IPV6_AT, d.tOwnIpv6.abAddr, 16);
    uint8_t mac[6];
    own_mac(ctx, mac);
    trafficgen_fill_pkt_gen_config(d.abPktGenConfig, config(ctx), mac, inst(ctx).tRatesA.a1tRate[0],
                                   d.dwDataPathHandle);
    // Forerun values overwrite parts of the filled block for the short check burst. The report
    // timer then guards the forerun's reports.
    trafficgen_set_forerun_values(d.abPktGenConfig, config(ctx).bLayer, config(ctx).wFrameSize);
    send_pkt_gen(ctx, EVENT_CE_TEST_PKT_GEN_CONFIG, d.abPktGenConfig);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
    go(ctx, TRAFFICGEN_STATE_FORERUN);
  } else if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    if (!test_program_started(ctx)) {
      TG_LOG("start report of a program that is not the test's, ignored");
      return;
    }
    stop_test_ctrl_timer(ctx);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_START, TRAFFICGEN_START_S);
  } else if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    generator_ended(ctx);
  } else if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    abort_indication(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    generator_exit(ctx);
  } else if (own_expiry(ctx)) {
    kill_generator(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

void trafficgen_state_forerun(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  const uint16_t ev = ce_event(ctx);
  // Status reports only renew the timer. The result records whether any frame came back. Counter
  // reports are ignored and leave the timer as it is.
  if (ev == EVENT_CE_TEST_PKT_GEN_STATUS) {
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
  } else if (ev == EVENT_CE_TEST_PKT_GEN_RESULT) {
    PKT_GEN_REPORT_TYPE r;
    if (!report_of(ctx, &r)) return;
    d.boForerunFrames = r.dwRxFrames != 0 ? 1 : 0;
    if (r.dwRxFrames == 0) tg_log(__LINE__, "trafficgen_rate_forerun_result", "trafficgen_state_forerun - No Frames received!!!");
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
  } else if (ev == EVENT_CE_TEST_PKT_GEN_COUNTERS) {
  } else if (ev == EVENT_CE_TEST_PKT_GEN_DONE) {
    // The menu learns the forerun's verdict: indication 1 when frames were received and 2 when
    // none came.
    if (d.boForerunFrames) {
      test_func_send_forerun_ind_to_menu(ctx, 1, 1, 1);
    } else {
      test_func_send_forerun_ind_to_menu(ctx, 2, 0, 1);
    }
    uint8_t mac[6];
    own_mac(ctx, mac);
    // The block is filled again for the measurement, and the forerun values are not applied this
    // time. Then the two bytes of the run configuration are set.
    trafficgen_fill_pkt_gen_config(d.abPktGenConfig, config(ctx), mac, inst(ctx).tRatesA.a1tRate[0],
                                   d.dwDataPathHandle);
    d.abPktGenConfig[BLOCK_EXTRA_AT] = config(ctx).bExtra;
    d.abPktGenConfig[BLOCK_RX_PORT_AT] = static_cast<uint8_t>(config(ctx).bLayer + 1);
    send_pkt_gen(ctx, EVENT_CE_TEST_PKT_GEN_CONFIG, d.abPktGenConfig);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
    go(ctx, TRAFFICGEN_STATE_ACTIVATED);
  } else if (ev == TEST_CE_EV_TERMINATED) {
    generator_ended(ctx);
  } else if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    abort_indication(ctx);
    generator_exit(ctx);
  } else if (own_expiry(ctx)) {
    kill_generator(ctx);
  } else {
    unhandled(ctx, __func__, true);
  }
}

void trafficgen_state_activated(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  // The run counts as started with the first status report that shows sent frames. That report's
  // time stamp becomes the start time. Reports with no sent frames only renew the timer.
  if (ev == EVENT_CE_TEST_PKT_GEN_STATUS) {
    PKT_GEN_REPORT_TYPE r;
    if (!report_of(ctx, &r)) return;
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
    if (r.dwTxFrames == 0) return;
    data(ctx).qwStartTimeStamp = r.qwTimeStamp;
    go(ctx, TRAFFICGEN_STATE_RUNNING);
  } else if (ev == TEST_CE_EV_TERMINATED) {
    generator_ended(ctx);
  } else if (is_stop(ctx)) {
    // A stop here sends no abort indication, unlike a stop in the earlier states.
    stop_test_ctrl_timer(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    generator_exit(ctx);
  } else if (own_expiry(ctx)) {
    fail(ctx, TRAFFICGEN_ERROR_TIMEOUT);
    generator_exit(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

void trafficgen_state_running(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  // Each status report is evaluated as a normal run report. The result event is evaluated as
  // trailing and moves to the trailing state.
  if (ev == EVENT_CE_TEST_PKT_GEN_STATUS) {
    stop_test_ctrl_timer(ctx);
    eval_status(ctx, false);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
  } else if (ev == EVENT_CE_TEST_PKT_GEN_RESULT) {
    stop_test_ctrl_timer(ctx);
    eval_status(ctx, true);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
    go(ctx, TRAFFICGEN_STATE_TRAILING);
  } else if (ev == TEST_CE_EV_TERMINATED) {
    generator_ended(ctx);
  } else if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    code_only(ctx, TRAFFICGEN_ERROR_STOPPED);
    send_pkt_gen(ctx, EVENT_CE_TEST_PKT_GEN_STOP, nullptr);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_STOP, TRAFFICGEN_STOP_S);
  } else if (own_expiry(ctx)) {
    fail(ctx, TRAFFICGEN_ERROR_NO_REPORT);
    generator_exit(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

void trafficgen_state_trailing(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  const uint16_t ev = ce_event(ctx);
  // Status reports after the result are evaluated as trailing reports. The done event completes
  // the frame loss rates, sends the final result and asks the generator to exit.
  if (ev == EVENT_CE_TEST_PKT_GEN_STATUS) {
    stop_test_ctrl_timer(ctx);
    eval_status(ctx, true);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_REPORT, TRAFFICGEN_REPORT_S);
  } else if (ev == EVENT_CE_TEST_PKT_GEN_DONE) {
    stop_test_ctrl_timer(ctx);
    if (!trafficgen_eval_frame_loss_rates(&d.tResult, trafficgen_counters_of(d),
                                          trafficgen_run_settings(config(ctx)))) {
      TG_LOG("unsupported traffic generator test mode %d, ignoring", config(ctx).bTestMode);
    }
    send_result(ctx);
    generator_exit(ctx);
  } else if (ev == EVENT_CE_TEST_PKT_GEN_COUNTERS || is_stop(ctx)) {
  } else if (ev == TEST_CE_EV_TERMINATED) {
    generator_ended(ctx);
  } else if (own_expiry(ctx)) {
    fail(ctx, TRAFFICGEN_ERROR_NO_REPORT);
    generator_exit(ctx);
  } else {
    unhandled(ctx, __func__, true);
  }
}

// After its exit request, the generator is awaited. On expiry it is killed and the kill timer is
// started in this state, so each further expiry sends SIGKILL again.
void trafficgen_state_end_awaiting_pktgen(TEST_CTX_TYPE &ctx) {
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    if (!test_program_started(ctx)) TG_LOG("start report of a program that is not the test's, ignored");
  } else if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    generator_ended(ctx);
  } else if (own_expiry(ctx)) {
    fail(ctx, TRAFFICGEN_ERROR_TIMEOUT);
    program_signal(&inst(ctx).tProgram, SIGKILL);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
  } else {
    unhandled(ctx, __func__);
  }
}

// The disable's done event and the expiry of its timer both lead to the service teardown. A
// generator end here finds boDataPathOn already 0 and goes to teardown as well.
void trafficgen_state_datapath_disable(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == TRAFFICGEN_HAL_DATA_PATH_DONE) {
    stop_test_ctrl_timer(ctx);
    service_teardown(ctx);
  } else if (own_expiry(ctx)) {
    service_teardown(ctx);
  } else if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    generator_ended(ctx);
  } else if (is_stop(ctx)) {
  } else {
    unhandled(ctx, __func__);
  }
}

// Shared by both resolvers. An answer that comes after the stop is ignored, and the resolver's end
// leads to the service teardown.
void end_awaiting_resolver(TEST_CTX_TYPE &ctx, const char *function) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    if (!test_program_started(ctx)) TG_LOG("start report of a program that is not the test's, ignored");
  } else if (is_ce(ctx, EVENT_CE_TEST_ARP_RESULT)) {
  } else if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended(ctx, &status)) {
      TG_LOG("end of a program that does not run for the test, ignored");
      return;
    }
    stop_test_ctrl_timer(ctx);
    d.boArpingEnded = 1;
    service_teardown(ctx);
  } else if (own_expiry(ctx)) {
    code_only(ctx, TRAFFICGEN_ERROR_TIMEOUT);
    program_signal(&inst(ctx).tProgram, SIGTERM);
    if (d.boService16Requested || d.boService17Requested) {
      service_teardown(ctx);
    } else {
      start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
      go(ctx, TRAFFICGEN_STATE_KILL_ARPING);
    }
  } else {
    unhandled(ctx, function);
  }
}

void trafficgen_state_end_awaiting_arping(TEST_CTX_TYPE &ctx) { end_awaiting_resolver(ctx, __func__); }
void trafficgen_state_end_awaiting_ndisc6(TEST_CTX_TYPE &ctx) { end_awaiting_resolver(ctx, __func__); }

// The first deactivation of either slot ends the test. Other CC_COMMON messages, such as stops and
// late activations, are ignored in this state.
void trafficgen_state_end_awaiting_sv_intern(TEST_CTX_TYPE &ctx) {
  TRAFFICGEN_DATA_TYPE &d = data(ctx);
  if (is_cc(ctx, TEST_EV_DEACTIVATED)) {
    if (slot(ctx) == TRAFFICGEN_SERVICE_FIRST) d.boService16Requested = 0;
    if (slot(ctx) == TRAFFICGEN_SERVICE_SECOND) d.boService17Requested = 0;
    end_test(ctx);
  } else if (type(ctx) == MSG_CC_COMMON) {
  } else if (own_expiry(ctx)) {
    code_only(ctx, TRAFFICGEN_ERROR_TIMEOUT);
    end_test(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

// A start report that comes here is answered with SIGTERM and a new kill wait. The end of the
// test's program ends the test.
void trafficgen_state_kill_arping(TEST_CTX_TYPE &ctx) {
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    if (!test_program_started(ctx)) {
      TG_LOG("start report of a program that is not the test's, ignored");
      return;
    }
    stop_test_ctrl_timer(ctx);
    program_signal(&inst(ctx).tProgram, SIGTERM);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
  } else if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended(ctx, &status)) {
      TG_LOG("end of a program that does not run for the test, ignored");
      return;
    }
    end_test(ctx);
  } else if (own_expiry(ctx)) {
    // A resolver that outlives its kill wait is killed outright, the test ends, and a system error
    // with kill origin is reported.
    fail(ctx, TRAFFICGEN_ERROR_TIMEOUT);
    program_kill(&inst(ctx).tProgram);
    end_test(ctx);
    __send_mc_system_error(0, TRAFFICGEN_ORIGIN_KILL, 0, inst(ctx).bTestId, SOURCE_FILE, __LINE__, nullptr);
  } else {
    unhandled(ctx, __func__);
  }
}

// A generator that reports its start here gets SIGKILL again. Its end goes through
// generator_ended, which undoes the data path and takes the services down.
void trafficgen_state_kill_pktgen(TEST_CTX_TYPE &ctx) {
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    if (!test_program_started(ctx)) {
      TG_LOG("start report of a program that is not the test's, ignored");
      return;
    }
    program_signal(&inst(ctx).tProgram, SIGKILL);
    start_test_ctrl_timer(ctx, TRAFFICGEN_TIMER_KILL, TRAFFICGEN_KILL_S);
  } else if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    generator_ended(ctx);
  } else if (own_expiry(ctx)) {
    // Killed outright, with a system error reported.
    fail(ctx, TRAFFICGEN_ERROR_TIMEOUT);
    program_kill(&inst(ctx).tProgram);
    __send_mc_system_error(1, TRAFFICGEN_ORIGIN_KILL, 0, inst(ctx).bTestId, SOURCE_FILE, __LINE__, nullptr);
    // The port goes back to the CPU and the internal service down even when the generator would
    // not go: the end record comes after them.
    if (data(ctx).boDataPathOn) {
      swap_cpu_interface(ctx, false);
      send_data_path(ctx, false);
    }
    service_teardown(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

// One row per state: its name for the state machine and its handler.
struct STATE_ROW_TYPE {
  const char *pcName;
  ADT_SM_CTX_STATE_FUNC_TYPE fpFunc;
};
// Row s is registered as state s, so the rows must stay in the order of the TRAFFICGEN_STATE_*
// ids.
const STATE_ROW_TYPE a1tStates[TRAFFICGEN_NOF_STATES] = {
    {"TRAFFICGEN_STATE_IDLE", LINE_STATE_THUNK<trafficgen_state_idle>::run},
    {"TRAFFICGEN_STATE_LINK_SPEED_AWAITING", LINE_STATE_THUNK<trafficgen_state_link_speed_awaiting>::run},
    {"TRAFFICGEN_STATE_STARTING_SV_INTERN_TG", LINE_STATE_THUNK<trafficgen_state_starting_sv_intern_tg>::run},
    {"TRAFFICGEN_STATE_STARTING_ARPING", LINE_STATE_THUNK<trafficgen_state_starting_arping>::run},
    {"TRAFFICGEN_STATE_STARTING_NDISC6", LINE_STATE_THUNK<trafficgen_state_starting_ndisc6>::run},
    {"TRAFFICGEN_STATE_STARTING_PKTGEN", LINE_STATE_THUNK<trafficgen_state_starting_pktgen>::run},
    {"TRAFFICGEN_STATE_DATAPATH_ENABLE", LINE_STATE_THUNK<trafficgen_state_datapath_enable>::run},
    {"TRAFFICGEN_STATE_FORERUN", LINE_STATE_THUNK<trafficgen_state_forerun>::run},
    {"TRAFFICGEN_STATE_ACTIVATED", LINE_STATE_THUNK<trafficgen_state_activated>::run},
    {"TRAFFICGEN_STATE_RUNNING", LINE_STATE_THUNK<trafficgen_state_running>::run},
    {"TRAFFICGEN_STATE_TRAILING", LINE_STATE_THUNK<trafficgen_state_trailing>::run},
    {"TRAFFICGEN_STATE_END_AWAITING_PKTGEN", LINE_STATE_THUNK<trafficgen_state_end_awaiting_pktgen>::run},
    {"TRAFFICGEN_STATE_DATAPATH_DISABLE", LINE_STATE_THUNK<trafficgen_state_datapath_disable>::run},
    {"TRAFFICGEN_STATE_END_AWAITING_ARPING", LINE_STATE_THUNK<trafficgen_state_end_awaiting_arping>::run},
    {"TRAFFICGEN_STATE_END_AWAITING_NDISC6", LINE_STATE_THUNK<trafficgen_state_end_awaiting_ndisc6>::run},
    {"TRAFFICGEN_STATE_END_AWAITING_SV_INTERN", LINE_STATE_THUNK<trafficgen_state_end_awaiting_sv_intern>::run},
    {"TRAFFICGEN_STATE_KILL_ARPING", LINE_STATE_THUNK<trafficgen_state_kill_arping>::run},
    {"TRAFFICGEN_STATE_KILL_PKTGEN", LINE_STATE_THUNK<trafficgen_state_kill_pktgen>::run},
};

}  // namespace

// The working data has no allocation of its own. It overlays the instance's type area and is
// zeroed by each start procedure.
TRAFFICGEN_DATA_TYPE &trafficgen_data(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<TRAFFICGEN_DATA_TYPE *>(inst(ctx).abTypeArea);
}

// If the machine cannot be created, registration returns without setting up any state. Otherwise
// each row's name and handler are set under its index.
void reg_trafficgen_state_machine(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **sm = &inst(ctx).ptTypeSm;
  if (adt_sm_new(sm, TRAFFICGEN_NOF_STATES) != ADT_SM_OK) return;
  for (uint32_t s = 0; s < TRAFFICGEN_NOF_STATES; ++s) {
    adt_sm_set_ctx_state(sm, s, a1tStates[s].pcName, a1tStates[s].fpFunc);
  }
}
