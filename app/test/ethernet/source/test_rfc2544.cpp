// The one-port RFC 2544 test's main machine.
//
// The test record lies in the instance's working area; the CPU-side interface's record (its name
// and the service information its addresses are restored from) and the forerun's verdict exist
// once in the process, so one one-port test runs at a time: a second start is refused while one
// runs. The instance's single timer guards every wait; in the sub-tests it is a 10-s watchdog
// restarted around every message a sub-test handles.
#include "test/ethernet/source/test_rfc2544.h"

#include <signal.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys_ops.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/core/source/test_program.h"
#include "test/ethernet/source/test_traffic_generator.h"

namespace {

constexpr const char *SOURCE_FILE = "source/test_rfc2544";
constexpr std::size_t CPU_INFO_SIZE = 438;

// Timer ids.
constexpr uint16_t TIMER_STEP = 1, TIMER_START = 2, TIMER_END = 5, TIMER_KILL = 6;
constexpr uint32_t STEP_SECONDS = 10, START_SECONDS = 15, PGC_END_SECONDS = 9, SERVICE_END_SECONDS = 5,
                   KILL_SECONDS = 30;

// MSG_CE_TEST_COMMON events of the address resolvers; MSG_CC_TEST_COMMON events of the data path.
constexpr uint16_t EV_ARP_RESULT = 110, EV_NDP_RESULT = 130;
constexpr uint8_t DATA_PATH_SWITCH = 1, DATA_PATH_SWITCHED = 2;
constexpr std::size_t CE_DATA_AT = 17, RESOLVED_MAC_AT = 17;
constexpr std::size_t DATA_PATH_HANDLE_AT = 44;   // message bytes of hal_ctrl's answer
constexpr std::size_t SERVICE_INFO_AT = 16;       // MSG_CC_COMMON event 8: VL_IP_INFO_TYPE
constexpr std::size_t LINE_BYTE_AT = 1953;        // of the first service's information
constexpr std::size_t SECOND_GATEWAY_AT = 401;

// The records to the menu.
constexpr uint8_t FR_RUNNING = 0, FR_FRAMES = 1, FR_NO_FRAMES = 2, FR_SERVICE = 3, FR_STOPPED = 4;

const TEST_PROGRAM_ROW_TYPE tPgcRow = {SOURCE_FILE, "rfc2544_start_pgc_ctrl_process", "rfc2544_pgc_ctrl_process",
                                       "rfc2544_start_pgc_process", 67, 68, 69, 70, SIGTERM, nullptr, 0, nullptr, 1};
const TEST_PROGRAM_ROW_TYPE tArpingRow = {SOURCE_FILE, "rfc2544_start_arping_ctrl_process",
                                          "rfc2544_arping_ctrl_process", "rfc2544_start_arping_process", 87, 88, 89,
                                          90, SIGTERM, nullptr, 0, nullptr, 1};
const TEST_PROGRAM_ROW_TYPE tNdisc6Row = {SOURCE_FILE, "rfc2544_start_ndisc6_ctrl_process",
                                          "rfc2544_ndisc6_ctrl_process", "rfc2544_start_ndisc6_process", 129, 130, 131,
                                          132, SIGTERM, nullptr, 0, nullptr, 1};

// The CPU-side interface: its name and the first bytes of its service's information.
struct RFC2544_CPU_IF_TYPE {
  char acName[RFC2544_IF_NAME_SIZE];
  uint8_t abInfo[CPU_INFO_SIZE];
};

// The module's state: one one-port test at a time.
struct MODULE_TYPE {
  RFC2544_CPU_IF_TYPE tCpuIf;
  uint8_t boForerunFrames;
  uint8_t boDataPathRequested;      // the switch-on went to hal_ctrl (the switch-off is owed)
  int iOwner = -1;                  // the instance whose test holds the module's records
};
MODULE_TYPE tModule;

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
const uint8_t *bytes() { return msg_bytes(ptTest->ptMsg); }
uint16_t type() { return msg_type(ptTest->ptMsg); }
uint16_t body_length() { return msg_body_length(ptTest->ptMsg); }
uint8_t cc_event() { return body_length() > 0 ? msg()->abBody[0] : 0xFF; }
uint8_t cc_service() { return msg()->tCtrl.bSvcId; }
uint16_t ce_event() { return body_length() >= 2 ? get_be16(msg()->abBody) : 0xFFFF; }
bool is_cc(uint8_t ev) { return type() == MSG_CC_COMMON && cc_event() == ev; }
bool is_ce(uint16_t ev) { return type() == MSG_CE_TEST_COMMON && ce_event() == ev; }
bool is_stop() { return is_cc(TEST_EV_STOP) || is_cc(TEST_EV_FAILED); }
RFC2544_DATA_TYPE &data() { return *rfc2544_data(); }
RFC2544_PROFILE_COPY_TYPE &profile() { return data().tProfile; }
uint32_t state() { return adt_sm_get_state_id(&inst().ptTypeSm); }
void go(uint32_t s) { adt_sm_set_state_id(&inst().ptTypeSm, s); }
PROGRAM_RECORD_TYPE &program() { return inst().tProgram; }

void rfc_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void rfc_log(unsigned line, const char *function, const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "\033[31mRFC2544 %u %s: \r\033[60C%s\033[0m", line,
               function, text);
}
#define RFC_LOG(...) rfc_log(__LINE__, __func__, __VA_ARGS__)

// ---- the end ----

void set_code(uint8_t code) { inst().tEndRecord.bError = code; }
void fail(uint8_t code) {
  inst().tEndRecord.bError = code;
  inst().tEndRecord.bResult = 0;
}

// Sends the end record and goes back to state 0. A time-out or a generator failure is never
// reported as a passed test, whatever path led here.
void end_test() {
  TEST_END_RECORD_TYPE &e = inst().tEndRecord;
  switch (e.bError) {
    case RFC2544_ERROR_PGC_NO_END: case RFC2544_ERROR_GENERATOR: case RFC2544_ERROR_SERVICE:
    case RFC2544_ERROR_ARPING_TIMEOUT: case RFC2544_ERROR_NDISC6_TIMEOUT:
      e.bResult = 0;
      break;
    default:
      break;
  }
  send_msg_mc_test_end();
  close_snd_msg_queue(IPC_PKT_GEN_CTRL);
  if (tModule.iOwner == inst().bTestId) {
    rfc2544_sub_test_free(&data());
    tModule.iOwner = -1;
    tModule.boDataPathRequested = 0;
  }
  go(RFC2544_STATE_IDLE);
}

// ---- messages ----

void send_sv_intern_req(uint8_t event, uint8_t service) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = service;
  c.bTestId = inst().bTestId;
  c.bAddr8 = static_cast<uint8_t>(inst().eTestType);
  send_cc_common(event, IPC_SV_CTRL, &c);
}

void rfc2544_send_sv_intern_req(uint8_t event) { send_sv_intern_req(event, RFC2544_SERVICE_1); }

void send_to_pgc(uint16_t event, const uint8_t (&block)[PKT_GEN_BLOCK_SIZE]) {
  send_msg_ce_test_with_union(IPC_PKT_GEN_CTRL, event, block, PKT_GEN_BLOCK_SIZE);
}

void send_pgc_exit() {
  const uint8_t block[PKT_GEN_BLOCK_SIZE] = {};
  send_to_pgc(EVENT_CE_TEST_PKT_GEN_EXIT, block);
}

uint8_t line_byte() { return reinterpret_cast<const uint8_t *>(&inst().tServiceInfoA)[LINE_BYTE_AT]; }

// hal_ctrl's data path: on with the CPU-side interface and the line, off with the handle it gave.
void send_data_path(bool on) {
  uint8_t r[TEST_HAL_RECORD_SIZE] = {};
  put_be32(r, on ? 1 : 0);
  memcpy(r + 4, tModule.tCpuIf.acName, RFC2544_IF_NAME_SIZE);
  put_be32(r + 24, line_byte());
  if (!on) put_be32(r + 28, data().dwDataPathHandle.get());
  send_msg_cc_test_common_to_hal_ctrl(DATA_PATH_SWITCH, r);
  tModule.boDataPathRequested = on ? 1 : 0;
}

// The CPU-side interface while the generator has the port (derived MAC, no address), or back.
void swap_cpu_interface(bool generator) {
  TEST_ETH_PORT_SETTINGS_TYPE s{};
  s.boLoop = generator ? 1 : 0;
  memcpy(s.tOwnIp.abAddr, tModule.tCpuIf.abInfo + 6, 4);
  char name[16];
  if (!trafficgen_interface_name(tModule.tCpuIf.acName, RFC2544_IF_NAME_SIZE, name)) {
    RFC_LOG("CPU interface name unusable, its addresses are left");
    return;
  }
  test_func_swap_mac_addresses_at_cpu_interface(false, name, s);
}

// ---- the programs ----

void start_program(const TEST_PROGRAM_ROW_TYPE &row, const char *const *argv, uint8_t exit_status) {
  test_program_start(&row, argv, exit_status);
}

void rfc2544_start_pgc_ctrl_process() {
  inst().tEndRecord.bResult = 1;
  inst().tEndRecord.bError = 0;
  start_test_ctrl_timer(TIMER_START, START_SECONDS);
  char index[8];
  snprintf(index, sizeof index, "%d", inst().bTestId);
  const char *argv[] = {PKT_GEN_CTRL_NAME, index, nullptr};
  start_program(tPgcRow, argv, 0);
  go(RFC2544_STATE_STARTING_RFC);
}

void rfc2544_start_arping_ctrl_process() {
  char ifname[16], own[IP_ADDR_STR_SIZE], target[IP_ADDR_STR_SIZE], index[8];
  // A name unfit for a command line: the program process ends with status 1 instead.
  const uint8_t bad = trafficgen_interface_name(data().acIfName, RFC2544_IF_NAME_SIZE, ifname) ? 0 : 1;
  if (bad) RFC_LOG("interface name unusable, arping is not run");
  ip_addr_numb_to_str(own, &profile().tOwnIp);
  const IP_ADDR_NUMB_TYPE t = rfc2544_arping_target(profile());
  ip_addr_numb_to_str(target, &t);
  snprintf(index, sizeof index, "%u", inst().bTestId);
  const char *argv[] = {"arping", "-q", "-c", "3", "-I", ifname, "-s", own, "-Y", index, "-Z", "0", target, nullptr};
  start_program(tArpingRow, argv, bad);
}

void rfc2544_start_ndisc6_ctrl_process() {
  char ifname[16], far[IPV6_ADDR_STR_SIZE], index[8];
  const uint8_t bad = trafficgen_interface_name(data().acIfName, RFC2544_IF_NAME_SIZE, ifname) ? 0 : 1;
  if (bad) RFC_LOG("interface name unusable, ndisc6 is not run");
  ipv6_addr_numb_to_str(far, &profile().tFarEndIpv6);
  snprintf(index, sizeof index, "%u", inst().bTestId);
  const char *argv[] = {"ndisc6", "-1", "-q", "-i", "-r", "3", "-t", index, "-Z", "0", far, ifname, nullptr};
  start_program(tNdisc6Row, argv, bad);
}

// Kill: SIGTERM to pkt_gen_ctrl (sent with its start report when that has not come yet) and the
// 30-s guard, which always runs so that the kill state ends.
void rfc2544_kill_pgc() {
  RFC_LOG("kill pkt_gen_ctrl");
  program_stop(&program(), SIGTERM);
  start_test_ctrl_timer(TIMER_KILL, KILL_SECONDS);
}

// ---- the teardown ----

// Stops the internal service still requested and waits for its report; without one the test ends.
void stop_service() {
  RFC2544_DATA_TYPE &d = data();
  if (d.boSv1Requested) {
    d.boSv1Requested = 0;
    send_sv_intern_req(TEST_EV_DEACTIVATE, RFC2544_SERVICE_1);
  } else if (d.boSv2Requested) {
    d.boSv2Requested = 0;
    send_sv_intern_req(TEST_EV_DEACTIVATE, RFC2544_SERVICE_2);
  } else {
    end_test();
    return;
  }
  start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
  go(RFC2544_STATE_END_AWAITING_SV_INTERN);
}

// A guard ran out where the Part would end at once: what the test set up is undone without
// waiting for any answer (resolver or generator killed, data path off, CPU-side interface back,
// internal services stopped), then the end record.
void undo_now_and_end() {
  if (program_running(&program())) program_kill(&program());
  if (tModule.boDataPathRequested) {
    swap_cpu_interface(false);
    send_data_path(false);
  }
  RFC2544_DATA_TYPE &d = data();
  if (d.boSv1Requested) send_sv_intern_req(TEST_EV_DEACTIVATE, RFC2544_SERVICE_1);
  if (d.boSv2Requested) send_sv_intern_req(TEST_EV_DEACTIVATE, RFC2544_SERVICE_2);
  d.boSv1Requested = d.boSv2Requested = 0;
  stop_test_ctrl_timer();
  end_test();
}

// pkt_gen_ctrl ended (its control process reaped by the caller, status its wait status).
void rfc2544_handle_pgc_terminated(int status) {
  TEST_END_RECORD_TYPE &e = inst().tEndRecord;
  const bool normal = WIFEXITED(status);
  const uint8_t exit_status = normal ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0;
  e.boNormalExited = normal ? 1 : 0;
  if (e.bError == 0 && (!normal || exit_status != 0)) {
    RFC_LOG("no previous error was set! boNormalExited <%d>, bExitStatus <%d>", e.boNormalExited, exit_status);
    e.bError = RFC2544_ERROR_PGC_EXIT;
    e.bExitStatus = exit_status;
    e.bResult = 0;
  }
  switch (state()) {
    case RFC2544_STATE_DATAPATH_ENABLE: case RFC2544_STATE_FORERUN: case RFC2544_STATE_ACTIVATED_RFC:
    case RFC2544_STATE_END_AWAITING_RFC: case RFC2544_STATE_KILL_RFC:
      swap_cpu_interface(false);
      send_data_path(false);
      start_test_ctrl_timer(TIMER_KILL, KILL_SECONDS);
      go(RFC2544_STATE_DATAPATH_DISABLE);
      return;
    default:
      stop_service();
  }
}

// Event 4 of pkt_gen_ctrl's control process: true (status set) when it is the test's program.
bool pgc_ended(int *status, unsigned line, const char *function) {
  return test_program_ended_logged(status, line, function);
}

// ---- the sub-tests ----

// Starts sub-tests until one runs (true) or none is left (false); the watchdog runs for a running one.
bool start_next_sub_test() { return rfc2544_sub_test_start_next(&data(), TIMER_STEP, STEP_SECONDS); }

// The current sub-test with the current message; true while sub-tests run, false when all are done.
bool rfc2544_exec_sub_test() { return rfc2544_sub_test_pass(&data(), TIMER_STEP, STEP_SECONDS); }

void all_sub_tests_done() {
  rfc2544_sub_test_free(&data());
  send_pgc_exit();
  go(RFC2544_STATE_END_AWAITING_RFC);
  start_test_ctrl_timer(TIMER_END, PGC_END_SECONDS);
}

// A stop or the generator's end put a running sub-test back to its state 0; no other runs after it.
void pass_to_sub_test() {
  rfc2544_sub_test_exec(&data());
  rfc2544_sub_test_free(&data());
}

// ---- the start ----

bool rates_known() {
  for (const PREFIX_STYLE_TYPE &r : inst().tRatesA.a1tRate) {
    if (r.dwMantissa.get() == PREFIX_STYLE_NO_VALUE) return false;
  }
  return true;
}

// Another instance's one-port test holds the module's records.
bool other_test_runs() {
  const int owner = tModule.iOwner;
  if (owner < 0 || owner == inst().bTestId || owner >= TEST_NOF_INSTANCES) return false;
  TEST_INSTANCE_TYPE &o = ptTest->a1tInst[owner];
  if (o.eTestType == TEST_TYPE_RFC2544 && o.ptTypeSm != nullptr && adt_sm_get_state_id(&o.ptTypeSm) != 0) return true;
  tModule.iOwner = -1;
  return false;
}

const RFC2544_PROFILE_TYPE *selected_profile() {
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  if (ip == nullptr) return nullptr;
  const uint8_t index = ip->tRfc2544Ref.bRfc2544Profile;
  if (index >= NOF_RFC2544_PROFILES) {
    RFC_LOG("RFC 2544 profile %d does not exist", index);
    return nullptr;
  }
  return &test_conf().a1tRfc2544Profile[index];
}

void rfc2544_start_config() {
  if (!rates_known()) {
    go(RFC2544_STATE_LINK_SPEED_AWAITING);
    return;
  }
  TEST_END_RECORD_TYPE &e = inst().tEndRecord;
  if (other_test_runs()) {
    RFC_LOG("a one-port RFC 2544 test runs on instance %d, this one is refused", tModule.iOwner);
    e.bResult = 0;
    send_msg_mc_test_end();
    go(RFC2544_STATE_IDLE);
    return;
  }
  RFC2544_DATA_TYPE &d = data();
  memset(&d, 0, sizeof d);
  const RFC2544_PROFILE_TYPE *p = selected_profile();
  if (p != nullptr) {
    memcpy(&d.tProfile, p, RFC2544_PROFILE_COPY_SIZE);
  } else {
    RFC_LOG("no RFC 2544 profile selected, its settings are zero");
  }
  d.bSvIpVersion = 5;
  const VL_IP_INFO_TYPE &a = inst().tServiceInfoA;
  memcpy(d.acIfName, a.bIpVersion != 0 ? a.acIfName2 : a.acIfName, RFC2544_IF_NAME_SIZE);

  // The maximum rate always on the first link rate: the data-path handle selects nothing here.
  TEST_RATE_VALUE_TYPE setting = d.tProfile.tMaxRate;
  const uint64_t max_rate = test_func_rfc2544_get_max_datarate(0, &setting);
  uint8_t rec61[RFC2544_MAX_RATE_DATA];
  rfc2544_max_rate_record(max_rate, rec61);
  send_msg_mc_test_with_union(RFC2544_RECORD_MAX_RATE, rec61, sizeof rec61);

  e.bResult = 1;
  e.bError = 0;
  const bool limit = ptTest->dwLineInfo < 2 || shdsl_mode_is_configured();
  const RFC2544_START_CHECK_TYPE c = rfc2544_check_profile(d.tProfile, limit);
  for (uint8_t i = 0; i < c.bUnsupported; ++i) {
    RFC_LOG("Test mode<%d> is actually not supported by rfc2544-test.", c.a1bUnsupportedKind[i]);
  }
  if (c.bError != 0) {
    e.bResult = 0;
    e.bError = c.bError;
    e.boNormalExited = c.boNormalExited;
    e.bExitStatus = c.bDetail;
    if (c.bError == RFC2544_ERROR_NO_TEST) RFC_LOG("No test mode specified, test end send, going to state idle");
    end_test();
    return;
  }
  memcpy(d.a1boPending, c.a1boPending, sizeof d.a1boPending);
  e.bExitStatus = 0;
  d.boSubTestRun = 1;
  memcpy(tModule.tCpuIf.acName, d.acIfName, RFC2544_IF_NAME_SIZE);
  memcpy(tModule.tCpuIf.abInfo, &a, CPU_INFO_SIZE);
  tModule.boForerunFrames = 0;
  tModule.boDataPathRequested = 0;
  tModule.iOwner = inst().bTestId;

  if (d.tProfile.bLayer < 2 && ptTest->dwLineInfo != 0 && !shdsl_mode_is_configured()) {
    test_func_send_forerun_ind_to_menu(FR_RUNNING, 0, 0);
    d.boSv1Requested = 0;
    rfc2544_start_pgc_ctrl_process();
    return;
  }
  test_func_send_forerun_ind_to_menu(FR_SERVICE, 0, 0);
  d.boSv1Requested = 1;
  rfc2544_send_sv_intern_req(TEST_EV_ACTIVATE);
  start_test_ctrl_timer(TIMER_START, rfc2544_service_timer_seconds(d.tProfile));
  go(RFC2544_STATE_STARTING_SERVICE_INTERN);
}

// ---- the internal services and the address resolution ----

// The service information of an event 8, or NULL (logged) when the message is too short to hold it.
const VL_IP_INFO_TYPE *service_info(const char *function) {
  if (body_length() < 1 + sizeof(VL_IP_INFO_TYPE)) {
    rfc_log(__LINE__, function, "service report of %u body bytes, dropped", body_length());
    return nullptr;
  }
  return reinterpret_cast<const VL_IP_INFO_TYPE *>(bytes() + SERVICE_INFO_AT);
}

void take_names(const char *name, const VL_IP_INFO_TYPE &info) {
  memcpy(data().acIfName, name, RFC2544_IF_NAME_SIZE);
  memcpy(tModule.tCpuIf.acName, name, RFC2544_IF_NAME_SIZE);
  memcpy(tModule.tCpuIf.abInfo, &info, CPU_INFO_SIZE);
}

// Stop service 20 and wait for its report (the run goes on with service 21).
void change_to_service_2() {
  rfc2544_send_sv_intern_req(TEST_EV_DEACTIVATE);
  start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
}

void service_1_activated() {
  const VL_IP_INFO_TYPE *info = service_info(__func__);
  if (info == nullptr) return;
  RFC2544_DATA_TYPE &d = data();
  RFC2544_PROFILE_COPY_TYPE &p = profile();
  d.bSvIpVersion = info->bIpVersion;
  stop_test_ctrl_timer();
  if (info->bIpVersion == 0) {
    p.tOwnIp = info->tIpAddr;
    p.tNetmask = info->tNetmask;
    if (p.bAddressMode == 1 || p.bAddressMode == 2) {
      memcpy(p.tGateway.abAddr, reinterpret_cast<const uint8_t *>(info) + SECOND_GATEWAY_AT, 4);
    } else {
      p.tGateway = info->tGateway;
    }
    take_names(info->acIfName, *info);
    if (p.bLayer >= 2 && p.boArp) {
      start_test_ctrl_timer(TIMER_START, START_SECONDS);
      rfc2544_start_arping_ctrl_process();
      go(RFC2544_STATE_STARTING_ARPING);
    } else if (p.bAddressMode == 1 || p.bAddressMode == 2) {
      change_to_service_2();
    } else {
      rfc2544_start_pgc_ctrl_process();
    }
    return;
  }
  d.tOwnIpv6 = info->a1tIpv6Addr[0].tAddr;
  take_names(info->acIfName2, *info);
  if (p.bLayer >= 2 && p.boNdp) {
    start_test_ctrl_timer(TIMER_START, START_SECONDS);
    rfc2544_start_ndisc6_ctrl_process();
    go(RFC2544_STATE_STARTING_NDISC6);
    return;
  }
  change_to_service_2();
}

void service_1_stopped() {
  stop_test_ctrl_timer();
  RFC2544_DATA_TYPE &d = data();
  d.boSv1Requested = 0;
  send_sv_intern_req(TEST_EV_ACTIVATE, RFC2544_SERVICE_2);
  d.boSv2Requested = 1;
  start_test_ctrl_timer(TIMER_START, START_SECONDS);
}

void service_2_activated() {
  if (state() == RFC2544_STATE_STARTING_SERVICE_INTERN) {
    const VL_IP_INFO_TYPE *info = service_info(__func__);
    if (info == nullptr) return;
    memcpy(data().acIfName, info->acIfName2, RFC2544_IF_NAME_SIZE);
    memcpy(tModule.tCpuIf.acName, info->acIfName2, RFC2544_IF_NAME_SIZE);
  }
  stop_test_ctrl_timer();
  rfc2544_start_pgc_ctrl_process();
}

// The service reports common to states 2, 3 and 4; true when the message was one.
bool service_report() {
  if (type() != MSG_CC_COMMON) return false;
  if (cc_event() == TEST_EV_ACTIVATED && cc_service() == RFC2544_SERVICE_1 &&
      state() == RFC2544_STATE_STARTING_SERVICE_INTERN) {
    service_1_activated();
    return true;
  }
  if (cc_event() == TEST_EV_ACTIVATED && cc_service() == RFC2544_SERVICE_2) {
    service_2_activated();
    return true;
  }
  if (cc_event() == TEST_EV_DEACTIVATED && cc_service() == RFC2544_SERVICE_1) {
    service_1_stopped();
    return true;
  }
  return false;
}

// What the resolvers differ in.
struct RESOLVER_TYPE {
  uint16_t wEvent;                  // the report of the MAC
  uint8_t RFC2544_DATA_TYPE::*pboMac;
  uint8_t RFC2544_DATA_TYPE::*pboEnded;
  uint8_t bFailure;                 // the program failed
  uint8_t bTimeout;                 // it did not finish
  uint32_t dwStopState;             // a stop waits there for its end
  bool boIpv6;
};
const RESOLVER_TYPE tArping = {EV_ARP_RESULT, &RFC2544_DATA_TYPE::boArpingMac, &RFC2544_DATA_TYPE::boArpingEnded,
                               RFC2544_ERROR_ARPING, RFC2544_ERROR_ARPING_TIMEOUT, RFC2544_STATE_END_AWAITING_ARPING,
                               false};
const RESOLVER_TYPE tNdisc6 = {EV_NDP_RESULT, &RFC2544_DATA_TYPE::boNdisc6Mac, &RFC2544_DATA_TYPE::boNdisc6Ended,
                               RFC2544_ERROR_NDISC6, RFC2544_ERROR_NDISC6_TIMEOUT, RFC2544_STATE_END_AWAITING_NDISC6,
                               true};

// The far end's MAC is known and the resolver has ended.
void resolved(const RESOLVER_TYPE &r) {
  const RFC2544_PROFILE_COPY_TYPE &p = profile();
  if (r.boIpv6) {
    data().boSv1Requested = 0;
    change_to_service_2();
  } else if (p.bAddressMode == 1 || p.bAddressMode == 2) {
    change_to_service_2();
  } else {
    rfc2544_start_pgc_ctrl_process();
  }
}

void resolver_state(const RESOLVER_TYPE &r, const char *function) {
  RFC2544_DATA_TYPE &d = data();
  if (service_report()) return;
  if (is_ce(TEST_CE_EV_STARTED)) {
    if (test_program_started_logged(__LINE__, function)) start_test_ctrl_timer(TIMER_START, START_SECONDS);
    return;
  }
  if (is_ce(r.wEvent)) {
    if (body_length() < 2 + 6) {
      rfc_log(__LINE__, function, "resolver report of %u body bytes, dropped", body_length());
      return;
    }
    stop_test_ctrl_timer();
    memcpy(profile().abFarEndMac, bytes() + RESOLVED_MAC_AT, 6);
    d.*r.pboMac = 1;
    if (d.*r.pboEnded) {
      resolved(r);
    } else {
      start_test_ctrl_timer(TIMER_START, START_SECONDS);  // until the program ends
    }
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended_logged(&status, __LINE__, function)) return;
    stop_test_ctrl_timer();
    d.*r.pboEnded = 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      rfc2544_send_sv_intern_req(TEST_EV_DEACTIVATE);
      start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
      TEST_END_RECORD_TYPE &e = inst().tEndRecord;
      e.bResult = 0;
      e.bError = r.bFailure;
      e.boNormalExited = 1;
      go(RFC2544_STATE_END_AWAITING_SV_INTERN);
    } else if (!(d.*r.pboMac)) {
      start_test_ctrl_timer(TIMER_START, START_SECONDS);
    } else {
      resolved(r);
    }
    return;
  }
  if (is_stop()) {
    stop_test_ctrl_timer();
    test_func_send_forerun_ind_to_menu(FR_STOPPED, 0, 0);
    set_code(TEST_ERROR_STOPPED);
    start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
    go(r.dwStopState);
    return;
  }
  if (type() == MSG_EXPIRY) {
    if (!started_test_ctrl_timer()) {
      rfc_log(__LINE__, function, "stale expiry, ignored");
      return;
    }
    fail(r.bTimeout);
    undo_now_and_end();
    return;
  }
  rfc_log(__LINE__, function, "unhandled message %d", type());
}

// A stop while the resolver runs: wait for its end, then stop service 20.
void resolver_end_awaiting(const RESOLVER_TYPE &r, uint32_t kill_state, const char *function) {
  RFC2544_DATA_TYPE &d = data();
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended_logged(&status, __LINE__, function)) return;
    stop_test_ctrl_timer();
    d.*r.pboEnded = 1;
    rfc2544_send_sv_intern_req(TEST_EV_DEACTIVATE);
    start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
    go(RFC2544_STATE_END_AWAITING_SV_INTERN);
    return;
  }
  if (is_ce(TEST_CE_EV_STARTED)) {
    test_program_started_logged(__LINE__, function);
    return;
  }
  if (is_ce(r.wEvent)) return;
  if (type() == MSG_EXPIRY) {
    set_code(r.bTimeout);
    program_stop(&program(), SIGTERM);
    if (d.boSv1Requested) {
      d.boSv1Requested = 0;
      rfc2544_send_sv_intern_req(TEST_EV_DEACTIVATE);
      start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
      go(RFC2544_STATE_END_AWAITING_SV_INTERN);
    } else {
      start_test_ctrl_timer(TIMER_KILL, KILL_SECONDS);
      go(kill_state);
    }
    return;
  }
  if (type() == MSG_CC_COMMON) return;
  rfc_log(__LINE__, function, "unhandled message %d", type());
}

void resolver_kill(const RESOLVER_TYPE &r, uint8_t origin, const char *function) {
  if (is_ce(TEST_CE_EV_STARTED)) {
    stop_test_ctrl_timer();
    test_program_started_logged(__LINE__, function);
    program_stop(&program(), SIGTERM);
    start_test_ctrl_timer(TIMER_KILL, KILL_SECONDS);
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended_logged(&status, __LINE__, function)) return;
    stop_test_ctrl_timer();
    end_test();
    return;
  }
  if (type() == MSG_EXPIRY) {
    fail(r.bTimeout);
    const uint8_t index = inst().bTestId;
    undo_now_and_end();
    __send_mc_system_error(0, origin, 0, index, SOURCE_FILE, __LINE__, nullptr);
    return;
  }
  if (type() == MSG_CE_TEST_COMMON) {
    rfc_log(__LINE__, function, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event());
    return;
  }
  if (type() == MSG_CC_COMMON) return;
  rfc_log(__LINE__, function, "unhandled message %d", type());
}

// ---- common handling ----

// MSG_CC_COMMON_INFO: event 0 is the framework's (rates stored), others are logged. True when handled.
bool common_info(bool start_config) {
  if (type() != MSG_CC_COMMON_INFO) return false;
  if (cc_event() == TEST_INFO_EV_RATES) {
    if (start_config) rfc2544_start_config();
    return true;
  }
  RFC_LOG("ignore Event %d (MSG_CC_COMMON_INFO)", cc_event());
  return true;
}

// An own expiry; a stale one is logged and false.
bool own_expiry(const char *function) {
  if (type() != MSG_EXPIRY) return false;
  if (started_test_ctrl_timer()) return true;
  rfc_log(__LINE__, function, "stale expiry, ignored");
  return false;
}

void unhandled(const char *function) {
  switch (type()) {
    case MSG_CC_COMMON:
      rfc_log(__LINE__, function, "unhandled CC_COMMON_EVENT");
      break;
    case MSG_CE_TEST_COMMON:
      rfc_log(__LINE__, function, "unhandled CE_TEST_EVENT");
      break;
    case MSG_CC_TEST_COMMON:
      rfc_log(__LINE__, function, "unhandled CC_TEST_EVENT");
      break;
    case MSG_EXPIRY:
      break;
    default:
      rfc_log(__LINE__, function, "unhandled message %d", type());
  }
}

// Stop in the states where the generator runs before the data path is on: the exit command.
void stop_generator_now(uint32_t next, uint16_t timer, uint32_t seconds) {
  stop_test_ctrl_timer();
  test_func_send_forerun_ind_to_menu(FR_STOPPED, 0, 0);
  set_code(TEST_ERROR_STOPPED);
  start_test_ctrl_timer(timer, seconds);
  send_pgc_exit();
  go(next);
}

// ---- the states ----

void rfc2544_state_idle(uint32_t) {
  if (is_cc(TEST_EV_ACTIVATED)) {
    rfc2544_start_config();
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_link_speed_awaiting(uint32_t) {
  if (common_info(true)) return;
  if (is_stop()) {
    stop_test_ctrl_timer();
    test_func_send_forerun_ind_to_menu(FR_STOPPED, 0, 0);
    set_code(TEST_ERROR_STOPPED);
    end_test();
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_starting_sv_intern(uint32_t) {
  if (common_info(false) || service_report()) return;
  RFC2544_DATA_TYPE &d = data();
  if (is_cc(TEST_EV_STOP)) {
    test_func_send_forerun_ind_to_menu(FR_STOPPED, 0, 0);
    if (d.boSv1Requested) {
      rfc2544_send_sv_intern_req(TEST_EV_DEACTIVATE);
    } else if (d.boSv2Requested) {
      send_sv_intern_req(TEST_EV_DEACTIVATE, RFC2544_SERVICE_2);
    }
    start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
    go(RFC2544_STATE_END_AWAITING_SV_INTERN);
    return;
  }
  if (is_cc(TEST_EV_FAILED) && (cc_service() == RFC2544_SERVICE_1 || cc_service() == RFC2544_SERVICE_2)) {
    stop_test_ctrl_timer();
    set_code(TEST_ERROR_STOPPED);
    start_test_ctrl_timer(TIMER_END, SERVICE_END_SECONDS);
    send_sv_intern_req(TEST_EV_DEACTIVATE, cc_service());
    go(RFC2544_STATE_END_AWAITING_SV_INTERN);
    return;
  }
  if (type() == MSG_EXPIRY) {
    stop_test_ctrl_timer();
    fail(RFC2544_ERROR_SERVICE);
    stop_service();
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_starting_arping(uint32_t) {
  if (common_info(false)) return;
  resolver_state(tArping, __func__);
}

void rfc2544_state_starting_ndisc6(uint32_t) {
  if (common_info(false)) return;
  resolver_state(tNdisc6, __func__);
}

void datapath_on() {
  send_data_path(true);
  start_test_ctrl_timer(TIMER_STEP, STEP_SECONDS);
  go(RFC2544_STATE_DATAPATH_ENABLE);
}

void rfc2544_state_starting_rfc(uint32_t) {
  if (common_info(false)) return;
  RFC2544_DATA_TYPE &d = data();
  if (is_ce(TEST_CE_EV_STARTED) || is_ce(EVENT_CE_TEST_PKT_GEN_READY)) {
    if (is_ce(TEST_CE_EV_STARTED)) {
      if (!test_program_started_logged(__LINE__, __func__)) return;
      d.boPgcStarted = 1;
    } else {
      d.boPgcReady = 1;
    }
    stop_test_ctrl_timer();
    if (d.boPgcStarted && d.boPgcReady) {
      datapath_on();
    } else {
      start_test_ctrl_timer(TIMER_START, START_SECONDS);
    }
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(&status, __LINE__, __func__)) return;
    stop_test_ctrl_timer();
    rfc2544_handle_pgc_terminated(status);
    return;
  }
  if (is_stop()) {
    stop_generator_now(RFC2544_STATE_KILL_RFC, TIMER_KILL, KILL_SECONDS);
    return;
  }
  if (own_expiry(__func__)) {
    fail(RFC2544_ERROR_GENERATOR);
    rfc2544_kill_pgc();
    go(RFC2544_STATE_KILL_RFC);
    return;
  }
  unhandled(__func__);
}

void forerun_start() {
  RFC2544_DATA_TYPE &d = data();
  uint8_t own_mac[6];
  test_func_get_mac_address_for_fpga_interface(false, own_mac);
  uint8_t rec76[RFC2544_ADDRESSES_DATA];
  rfc2544_address_record(d.tProfile, own_mac, d.tOwnIpv6, rec76);
  send_msg_mc_test_with_union(RFC2544_RECORD_ADDRESSES, rec76, sizeof rec76);
  start_test_ctrl_timer(TIMER_STEP, STEP_SECONDS);
  test_func_send_forerun_ind_to_menu(FR_RUNNING, 0, 0);
  uint8_t block[PKT_GEN_BLOCK_SIZE] = {};
  memcpy(block + 25, d.tOwnIpv6.abAddr, 16);
  rfc2544_set_pkt_gen_ctrl_config(block, d, own_mac, RFC2544_FORERUN_FRAME_SIZE);
  rfc2544_set_forerun_values(block);
  send_to_pgc(EVENT_CE_TEST_PKT_GEN_CONFIG, block);
  go(RFC2544_STATE_FORERUN);
}

void rfc2544_state_datapath_enable(uint32_t) {
  if (common_info(false)) return;
  if (type() == MSG_CC_TEST_COMMON && cc_event() == DATA_PATH_SWITCHED) {
    if (body_length() < DATA_PATH_HANDLE_AT + 4 - LX_MSG_HEADER_SIZE) {
      RFC_LOG("data path answer of %u body bytes, dropped", body_length());
      return;
    }
    // The handle goes to the generator's block and back to hal_ctrl only: the rates stay the first link rate's.
    data().dwDataPathHandle = get_be32(bytes() + DATA_PATH_HANDLE_AT);
    swap_cpu_interface(true);
    forerun_start();
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(&status, __LINE__, __func__)) return;
    stop_test_ctrl_timer();
    rfc2544_handle_pgc_terminated(status);
    return;
  }
  if (is_stop()) {
    if (cc_service() == RFC2544_SERVICE_1) return;
    stop_generator_now(RFC2544_STATE_END_AWAITING_RFC, TIMER_END, PGC_END_SECONDS);
    return;
  }
  if (own_expiry(__func__)) {
    fail(RFC2544_ERROR_GENERATOR);
    rfc2544_kill_pgc();
    go(RFC2544_STATE_KILL_RFC);
    return;
  }
  unhandled(__func__);
}

// Event 97 of the forerun: frames came back or not.
void rfc2544_rate_forerun_result() {
  PKT_GEN_REPORT_TYPE r;
  const std::size_t len = body_length() >= 2 ? body_length() - 2u : 0u;
  if (!pkt_gen_report_decode(bytes() + CE_DATA_AT, len, &r)) {
    RFC_LOG("generator report of %u body bytes, dropped", body_length());
    return;
  }
  stop_test_ctrl_timer();
  tModule.boForerunFrames = r.dwRxFrames != 0 ? 1 : 0;
  if (!tModule.boForerunFrames) RFC_LOG("rfc2544_state_forerun - No Frames received!!!");
  start_test_ctrl_timer(TIMER_STEP, STEP_SECONDS);
}

void rfc2544_state_forerun(uint32_t) {
  if (common_info(false)) return;
  if (is_ce(EVENT_CE_TEST_PKT_GEN_STATUS) || is_ce(EVENT_CE_TEST_PKT_GEN_COUNTERS)) return;
  if (is_ce(EVENT_CE_TEST_PKT_GEN_RESULT)) {
    rfc2544_rate_forerun_result();
    return;
  }
  if (is_ce(EVENT_CE_TEST_PKT_GEN_DONE)) {
    stop_test_ctrl_timer();
    if (tModule.boForerunFrames) {
      test_func_send_forerun_ind_to_menu(FR_FRAMES, 1, 1);
      go(RFC2544_STATE_ACTIVATED_RFC);
      if (!start_next_sub_test()) all_sub_tests_done();
      return;
    }
    test_func_send_forerun_ind_to_menu(FR_NO_FRAMES, 0, 1);
    all_sub_tests_done();
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(&status, __LINE__, __func__)) return;
    stop_test_ctrl_timer();
    rfc2544_handle_pgc_terminated(status);
    return;
  }
  if (is_stop()) {
    stop_generator_now(RFC2544_STATE_END_AWAITING_RFC, TIMER_END, PGC_END_SECONDS);
    return;
  }
  if (own_expiry(__func__)) {
    fail(RFC2544_ERROR_GENERATOR);
    rfc2544_kill_pgc();
    go(RFC2544_STATE_KILL_RFC);
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_activated_rfc(uint32_t) {
  if (common_info(false)) return;
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(&status, __LINE__, __func__)) return;
    stop_test_ctrl_timer();
    pass_to_sub_test();
    fail(RFC2544_ERROR_GENERATOR);
    rfc2544_handle_pgc_terminated(status);
    return;
  }
  if (type() == MSG_CE_TEST_COMMON) {
    if (!rfc2544_exec_sub_test()) all_sub_tests_done();
    return;
  }
  if (is_stop()) {
    set_code(TEST_ERROR_STOPPED);
    stop_test_ctrl_timer();
    pass_to_sub_test();
    send_pgc_exit();
    start_test_ctrl_timer(TIMER_END, PGC_END_SECONDS);
    go(RFC2544_STATE_END_AWAITING_RFC);
    return;
  }
  if (own_expiry(__func__)) {
    fail(RFC2544_ERROR_GENERATOR);
    all_sub_tests_done();
    return;
  }
  if (type() == MSG_CC_TEST_COMMON) {
    RFC_LOG("unhandled CC_TEST_COMMON_EVENT %d", cc_event());
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_end_awaiting_rfc(uint32_t) {
  if (common_info(false)) return;
  if (is_ce(TEST_CE_EV_STARTED)) {
    test_program_started_logged(__LINE__, __func__);
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(&status, __LINE__, __func__)) return;
    stop_test_ctrl_timer();
    rfc2544_handle_pgc_terminated(status);
    return;
  }
  if (own_expiry(__func__)) {
    fail(RFC2544_ERROR_PGC_NO_END);
    rfc2544_kill_pgc();
    go(RFC2544_STATE_KILL_RFC);
    return;
  }
  if (type() == MSG_CC_COMMON) {
    switch (cc_event()) {
      case 1: case 2: case 7: case 8: case 9: case 10: case 11: case 12: case 17:
        return;
      default:
        break;
    }
  }
  unhandled(__func__);
}

void rfc2544_state_datapath_disable(uint32_t) {
  if (common_info(false)) return;
  if (type() == MSG_CC_TEST_COMMON) {
    if (cc_event() != DATA_PATH_SWITCHED) {
      RFC_LOG("unhandled CC_TEST_COMMON_EVENT");
      return;
    }
    stop_test_ctrl_timer();
    tModule.boDataPathRequested = 0;
    stop_service();
    return;
  }
  if (type() == MSG_EXPIRY) {
    stop_service();
    return;
  }
  if (type() == MSG_CE_TEST_COMMON) {
    // The generator has ended already; a sub-test still running only hears it end.
    if (rfc2544_sub_test_state(&data()) != 0) pass_to_sub_test();
    return;
  }
  if (is_stop()) {
    set_code(TEST_ERROR_STOPPED);
    stop_test_ctrl_timer();
    pass_to_sub_test();
    stop_service();
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_end_awaiting_arping(uint32_t) {
  if (common_info(false)) return;
  resolver_end_awaiting(tArping, RFC2544_STATE_KILL_ARPING, __func__);
}

void rfc2544_state_end_awaiting_ndisc6(uint32_t) {
  if (common_info(false)) return;
  resolver_end_awaiting(tNdisc6, RFC2544_STATE_KILL_NDISC6, __func__);
}

void rfc2544_state_end_awaiting_sv_intern(uint32_t) {
  if (common_info(false)) return;
  RFC2544_DATA_TYPE &d = data();
  if (is_cc(TEST_EV_DEACTIVATED)) {
    if (cc_service() == RFC2544_SERVICE_1) d.boSv1Requested = 0;
    if (cc_service() == RFC2544_SERVICE_2) d.boSv2Requested = 0;
    stop_test_ctrl_timer();
    end_test();
    return;
  }
  if (type() == MSG_CC_COMMON) {
    switch (cc_event()) {
      case 1: case 2: case 7: case 8: case 9: case 11: case 12: case 17:
        return;
      default:
        break;
    }
  }
  if (type() == MSG_EXPIRY) {
    fail(RFC2544_ERROR_SERVICE);
    end_test();
    return;
  }
  unhandled(__func__);
}

void rfc2544_state_kill_arping(uint32_t) {
  if (common_info(false)) return;
  resolver_kill(tArping, 90, __func__);
}

void rfc2544_state_kill_ndisc6(uint32_t) {
  if (common_info(false)) return;
  resolver_kill(tNdisc6, 132, __func__);
}

void rfc2544_state_kill_rfc(uint32_t) {
  if (common_info(false)) return;
  if (is_ce(TEST_CE_EV_STARTED)) {
    stop_test_ctrl_timer();
    test_program_started_logged(__LINE__, __func__);
    rfc2544_kill_pgc();
    return;
  }
  if (is_ce(TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(&status, __LINE__, __func__)) return;
    stop_test_ctrl_timer();
    rfc2544_handle_pgc_terminated(status);
    return;
  }
  if (own_expiry(__func__)) {
    fail(RFC2544_ERROR_GENERATOR);
    const uint8_t index = inst().bTestId;
    undo_now_and_end();
    __send_mc_system_error(1, tPgcRow.bOriginNoStop, 0, index, SOURCE_FILE, __LINE__, nullptr);
    return;
  }
  if (type() == MSG_CE_TEST_COMMON) {
    RFC_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event());
    return;
  }
  if (type() == MSG_CC_COMMON) return;
  unhandled(__func__);
}

const ADT_SM_STATE_DEF_TYPE a1tRfc2544States[RFC2544_NOF_STATES] = {
    {RFC2544_STATE_IDLE, "RFC2544_STATE_IDLE", rfc2544_state_idle},
    {RFC2544_STATE_LINK_SPEED_AWAITING, "RFC2544_STATE_LINK_SPEED_AWAITING", rfc2544_state_link_speed_awaiting},
    {RFC2544_STATE_STARTING_SERVICE_INTERN, "RFC2544_STATE_STARTING_SERVICE_INTERN", rfc2544_state_starting_sv_intern},
    {RFC2544_STATE_STARTING_ARPING, "RFC2544_STATE_STARTING_ARPING", rfc2544_state_starting_arping},
    {RFC2544_STATE_STARTING_NDISC6, "RFC2544_STATE_STARTING_NDISC6", rfc2544_state_starting_ndisc6},
    {RFC2544_STATE_STARTING_RFC, "RFC2544_STATE_STARTING_RFC", rfc2544_state_starting_rfc},
    {RFC2544_STATE_DATAPATH_ENABLE, "RFC2544_STATE_DATAPATH_ENABLE", rfc2544_state_datapath_enable},
    {RFC2544_STATE_FORERUN, "RFC2544_STATE_FORERUN", rfc2544_state_forerun},
    {RFC2544_STATE_ACTIVATED_RFC, "RFC2544_STATE_ACTIVATED_RFC", rfc2544_state_activated_rfc},
    {RFC2544_STATE_END_AWAITING_RFC, "RFC2544_STATE_END_AWAITING_RFC", rfc2544_state_end_awaiting_rfc},
    {RFC2544_STATE_DATAPATH_DISABLE, "RFC2544_STATE_DATAPATH_DISABLE", rfc2544_state_datapath_disable},
    {RFC2544_STATE_END_AWAITING_ARPING, "RFC2544_STATE_END_AWAITING_ARPING", rfc2544_state_end_awaiting_arping},
    {RFC2544_STATE_END_AWAITING_NDISC6, "RFC2544_STATE_END_AWAITING_NDISC6", rfc2544_state_end_awaiting_ndisc6},
    {RFC2544_STATE_END_AWAITING_SV_INTERN, "RFC2544_STATE_END_AWAITING_SV_INTERN", rfc2544_state_end_awaiting_sv_intern},
    {RFC2544_STATE_KILL_ARPING, "RFC2544_STATE_KILL_ARPING", rfc2544_state_kill_arping},
    {RFC2544_STATE_KILL_NDISC6, "RFC2544_STATE_KILL_NDISC6", rfc2544_state_kill_ndisc6},
    {RFC2544_STATE_KILL_RFC, "RFC2544_STATE_KILL_RFC", rfc2544_state_kill_rfc},
};

}  // namespace

RFC2544_DATA_TYPE *rfc2544_data() {
  constexpr std::uintptr_t align = alignof(RFC2544_DATA_TYPE);
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(inst().abTypeArea) + align - 1) & ~(align - 1);
  return reinterpret_cast<RFC2544_DATA_TYPE *>(at);
}

void reg_rfc2544_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tRfc2544States, RFC2544_NOF_STATES, inst().bTestId);
}
