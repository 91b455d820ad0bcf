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
#include "test/ethernet/source/rfc2544_machine_common.h"
#include "test/ethernet/source/test_rfc2544_throughput.h"
#include "test/ethernet/source/test_traffic_generator.h"

namespace {

using namespace rfc2544_machine;

constexpr const char *LOG_HEAD = "\033[31mRFC2544";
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
constexpr std::size_t SECOND_GATEWAY_AT = 401;

// The records to the menu.
constexpr uint8_t FR_RUNNING = 0, FR_FRAMES = 1, FR_NO_FRAMES = 2, FR_SERVICE = 3, FR_STOPPED = 4;

void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) { log_start_failure(LOG_HEAD, __LINE__, f); }

}  // namespace

const TEST_PROGRAM_ROW_TYPE tRfc2544PgcRow = {
    SOURCE_FILE, "rfc2544_start_pgc_ctrl_process", "rfc2544_pgc_ctrl_process", "rfc2544_start_pgc_process",
    67, 68, 69, 70, SIGTERM, nullptr, 0, nullptr, 1, failed_log};
const TEST_PROGRAM_ROW_TYPE tRfc2544ArpingRow = {
    SOURCE_FILE, "rfc2544_start_arping_ctrl_process", "rfc2544_arping_ctrl_process", "rfc2544_start_arping_process",
    87, 88, 89, 90, SIGTERM, nullptr, 0, nullptr, 1, failed_log};
const TEST_PROGRAM_ROW_TYPE tRfc2544Ndisc6Row = {
    SOURCE_FILE, "rfc2544_start_ndisc6_ctrl_process", "rfc2544_ndisc6_ctrl_process", "rfc2544_start_ndisc6_process",
    129, 130, 131, 132, SIGTERM, nullptr, 0, nullptr, 1, failed_log};

namespace {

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

RFC2544_DATA_TYPE &data(TEST_CTX_TYPE &ctx) { return *rfc2544_data(ctx); }
RFC2544_PROFILE_COPY_TYPE &profile(TEST_CTX_TYPE &ctx) { return data(ctx).tProfile; }
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }

void rfc_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void rfc_log(unsigned line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(LOG_HEAD, line, function, format, ap);
  va_end(ap);
}
#define RFC_LOG(...) rfc_log(__LINE__, __func__, __VA_ARGS__)

// ---- the end ----

// Sends the end record and goes back to state 0. A time-out or a generator failure is never
// reported as a passed test, whatever path led here.
void end_test(TEST_CTX_TYPE &ctx) {
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  switch (e.bError) {
    case RFC2544_ERROR_PGC_NO_END: case RFC2544_ERROR_GENERATOR: case RFC2544_ERROR_SERVICE:
    case RFC2544_ERROR_ARPING_TIMEOUT: case RFC2544_ERROR_NDISC6_TIMEOUT:
      e.bResult = 0;
      break;
    default:
      break;
  }
  send_msg_mc_test_end(ctx);
  close_snd_msg_queue(IPC_PKT_GEN_CTRL);
  if (tModule.iOwner == inst(ctx).bTestId) {
    rfc2544_sub_test_free(&data(ctx));
    tModule.iOwner = -1;
    tModule.boDataPathRequested = 0;
  }
  go(ctx, RFC2544_STATE_IDLE);
}

// ---- messages ----

void rfc2544_send_sv_intern_req(TEST_CTX_TYPE &ctx, uint8_t event) {
  send_sv_intern_req(ctx, event, RFC2544_SERVICE_1);
}

// hal_ctrl's data path: on with the CPU-side interface and the line, off with the handle it gave.
void send_data_path(TEST_CTX_TYPE &ctx, bool on) {
  uint8_t r[TEST_HAL_RECORD_SIZE] = {};
  put_be32(r, on ? 1 : 0);
  memcpy(r + 4, tModule.tCpuIf.acName, RFC2544_IF_NAME_SIZE);
  put_be32(r + 24, line_byte(ctx));
  if (!on) put_be32(r + 28, data(ctx).dwDataPathHandle.get());
  send_msg_cc_test_common_to_hal_ctrl(ctx, DATA_PATH_SWITCH, r);
  tModule.boDataPathRequested = on ? 1 : 0;
}

// The CPU-side interface while the generator has the port (derived MAC, no address), or back.
void swap_cpu_interface(TEST_CTX_TYPE &ctx, bool generator) {
  TEST_ETH_PORT_SETTINGS_TYPE s{};
  s.boLoop = generator ? 1 : 0;
  memcpy(s.tOwnIp.abAddr, tModule.tCpuIf.abInfo + 6, 4);
  char name[16];
  if (!trafficgen_interface_name(tModule.tCpuIf.acName, RFC2544_IF_NAME_SIZE, name)) {
    RFC_LOG("CPU interface name unusable, its addresses are left");
    return;
  }
  test_func_swap_mac_addresses_at_cpu_interface(ctx, false, name, s);
}

// ---- the programs ----

void start_program(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE &row, const char *const *argv, uint8_t exit_status) {
  test_program_start(ctx, &row, argv, exit_status);
}

void rfc2544_start_pgc_ctrl_process(TEST_CTX_TYPE &ctx) {
  inst(ctx).tEndRecord.bResult = 1;
  inst(ctx).tEndRecord.bError = 0;
  start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
  char index[8];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  const char *argv[] = {PKT_GEN_CTRL_NAME, index, nullptr};
  start_program(ctx, tRfc2544PgcRow, argv, 0);
  go(ctx, RFC2544_STATE_STARTING_RFC);
}

void rfc2544_start_arping_ctrl_process(TEST_CTX_TYPE &ctx) {
  char ifname[16], own[IP_ADDR_STR_SIZE], target[IP_ADDR_STR_SIZE], index[8];
  // A name unfit for a command line: the program process ends with status 1 instead.
  const uint8_t bad = trafficgen_interface_name(data(ctx).acIfName, RFC2544_IF_NAME_SIZE, ifname) ? 0 : 1;
  if (bad) RFC_LOG("interface name unusable, arping is not run");
  ip_addr_numb_to_str(own, &profile(ctx).tOwnIp);
  const IP_ADDR_NUMB_TYPE t = rfc2544_arping_target(profile(ctx));
  ip_addr_numb_to_str(target, &t);
  snprintf(index, sizeof index, "%u", inst(ctx).bTestId);
  const char *argv[] = {"arping", "-q", "-c", "3", "-I", ifname, "-s", own, "-Y", index, "-Z", "0", target, nullptr};
  start_program(ctx, tRfc2544ArpingRow, argv, bad);
}

void rfc2544_start_ndisc6_ctrl_process(TEST_CTX_TYPE &ctx) {
  char ifname[16], far[IPV6_ADDR_STR_SIZE], index[8];
  const uint8_t bad = trafficgen_interface_name(data(ctx).acIfName, RFC2544_IF_NAME_SIZE, ifname) ? 0 : 1;
  if (bad) RFC_LOG("interface name unusable, ndisc6 is not run");
  ipv6_addr_numb_to_str(far, &profile(ctx).tFarEndIpv6);
  snprintf(index, sizeof index, "%u", inst(ctx).bTestId);
  const char *argv[] = {"ndisc6", "-1", "-q", "-i", "-r", "3", "-t", index, "-Z", "0", far, ifname, nullptr};
  start_program(ctx, tRfc2544Ndisc6Row, argv, bad);
}

// Kill: SIGTERM to pkt_gen_ctrl (sent with its start report when that has not come yet) and the
// 30-s guard, which always runs so that the kill state ends.
void rfc2544_kill_pgc(TEST_CTX_TYPE &ctx) {
  RFC_LOG("kill pkt_gen_ctrl");
  program_stop(&program(ctx), SIGTERM);
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
}

// ---- the teardown ----

// Stops the internal service still requested and waits for its report; without one the test ends.
void stop_service(TEST_CTX_TYPE &ctx) {
  RFC2544_DATA_TYPE &d = data(ctx);
  if (d.boSv1Requested) {
    d.boSv1Requested = 0;
    send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_SERVICE_1);
  } else if (d.boSv2Requested) {
    d.boSv2Requested = 0;
    send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_SERVICE_2);
  } else {
    end_test(ctx);
    return;
  }
  start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
  go(ctx, RFC2544_STATE_END_AWAITING_SV_INTERN);
}

// A guard ran out where the Part would end at once: what the test set up is undone without
// waiting for any answer (resolver or generator killed, data path off, CPU-side interface back,
// internal services stopped), then the end record.
void undo_now_and_end(TEST_CTX_TYPE &ctx) {
  if (program_running(&program(ctx))) program_kill(&program(ctx));
  if (tModule.boDataPathRequested) {
    swap_cpu_interface(ctx, false);
    send_data_path(ctx, false);
  }
  RFC2544_DATA_TYPE &d = data(ctx);
  if (d.boSv1Requested) send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_SERVICE_1);
  if (d.boSv2Requested) send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_SERVICE_2);
  d.boSv1Requested = d.boSv2Requested = 0;
  stop_test_ctrl_timer(ctx);
  end_test(ctx);
}

// pkt_gen_ctrl ended (its control process reaped by the caller, status its wait status).
void rfc2544_handle_pgc_terminated(TEST_CTX_TYPE &ctx, int status) {
  note_pgc_exit(ctx, status, RFC2544_ERROR_PGC_EXIT, LOG_HEAD, __func__);
  switch (state(ctx)) {
    case RFC2544_STATE_DATAPATH_ENABLE: case RFC2544_STATE_FORERUN: case RFC2544_STATE_ACTIVATED_RFC:
    case RFC2544_STATE_END_AWAITING_RFC: case RFC2544_STATE_KILL_RFC:
      swap_cpu_interface(ctx, false);
      send_data_path(ctx, false);
      start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
      go(ctx, RFC2544_STATE_DATAPATH_DISABLE);
      return;
    default:
      stop_service(ctx);
  }
}

// Event 4 of pkt_gen_ctrl's control process: true (status set) when it is the test's program.
bool pgc_ended(TEST_CTX_TYPE &ctx, int *status, unsigned line, const char *function) {
  return test_program_ended_logged(ctx, status, line, function);
}

// ---- the sub-tests ----

// Starts sub-tests until one runs (true) or none is left (false); the watchdog runs for a running one.
bool start_next_sub_test(TEST_CTX_TYPE &ctx) {
  return rfc2544_sub_test_start_next(ctx, &data(ctx), TIMER_STEP, STEP_SECONDS);
}

// The current sub-test with the message in hand; true while sub-tests run, false when all are done.
bool rfc2544_exec_sub_test(TEST_CTX_TYPE &ctx) {
  return rfc2544_sub_test_pass(ctx, &data(ctx), TIMER_STEP, STEP_SECONDS);
}

void all_sub_tests_done(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_test_free(&data(ctx));
  send_pgc_exit(ctx);
  go(ctx, RFC2544_STATE_END_AWAITING_RFC);
  start_test_ctrl_timer(ctx, TIMER_END, PGC_END_SECONDS);
}

// A stop or the generator's end put a running sub-test back to its state 0; no other runs after it.
void pass_to_sub_test(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_test_exec(ctx, &data(ctx));
  rfc2544_sub_test_free(&data(ctx));
}

// ---- the start ----

// Another instance's one-port test holds the module's records.
bool other_test_runs(TEST_CTX_TYPE &ctx) {
  const int owner = tModule.iOwner;
  if (owner < 0 || owner == inst(ctx).bTestId || owner >= TEST_NOF_INSTANCES) return false;
  TEST_INSTANCE_TYPE &o = ptTest->a1tInst[owner];
  if (o.eTestType == TEST_TYPE_RFC2544 && o.ptTypeSm != nullptr && adt_sm_get_state_id(&o.ptTypeSm) != 0) return true;
  tModule.iOwner = -1;
  return false;
}

const RFC2544_PROFILE_TYPE *selected_profile(TEST_CTX_TYPE &ctx) {
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip == nullptr) return nullptr;
  const uint8_t index = ip->tRfc2544Ref.bRfc2544Profile;
  if (index >= NOF_RFC2544_PROFILES) {
    RFC_LOG("RFC 2544 profile %d does not exist", index);
    return nullptr;
  }
  return &test_conf(ctx).a1tRfc2544Profile[index];
}

// The end record of a refused profile (code 61 or 69 with its form). It stays so to the end: the
// generator, when one runs, is only told to end, and how it ends is not noted over it.
void note_refusal(TEST_CTX_TYPE &ctx, const RFC2544_START_CHECK_TYPE &c) {
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  e.bResult = 0;
  e.bError = c.bError;
  e.boNormalExited = c.boNormalExited;
  e.bExitStatus = c.bDetail;
}

// The throughput searches on the link rate hal_ctrl's data-path handle selects (0 the first, any
// other the second), known only when the data path is on. The start refuses what no handle could
// mend: a maximum-rate setting it cannot read, a rate step of 0 on both link rates (logged). True
// when the test may go on.
bool throughput_step_at_start(TEST_CTX_TYPE &ctx, const RFC2544_PROFILE_COPY_TYPE &p) {
  RFC2544_TP_STEP_TYPE s = rfc2544_tp_first_step(ctx, p, 0);
  if (s.bFault == RFC2544_TP_STEP_ZERO) s = rfc2544_tp_first_step(ctx, p, 1);
  if (s.bFault == RFC2544_TP_STEP_OK) return true;
  char why[RFC2544_TP_STEP_TEXT_SIZE];
  rfc2544_tp_step_fault_text(s, why);
  RFC_LOG("throughput %s%s: profile refused", why,
          s.bFault == RFC2544_TP_STEP_ZERO ? " on both link rates, its search would never end" : "");
  return false;
}

void rfc2544_start_config(TEST_CTX_TYPE &ctx) {
  if (!rates_known(ctx)) {
    go(ctx, RFC2544_STATE_LINK_SPEED_AWAITING);
    return;
  }
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  if (other_test_runs(ctx)) {
    RFC_LOG("a one-port RFC 2544 test runs on instance %d, this one is refused", tModule.iOwner);
    e.bResult = 0;
    send_msg_mc_test_end(ctx);
    go(ctx, RFC2544_STATE_IDLE);
    return;
  }
  RFC2544_DATA_TYPE &d = data(ctx);
  memset(&d, 0, sizeof d);
  const RFC2544_PROFILE_TYPE *p = selected_profile(ctx);
  if (p != nullptr) {
    memcpy(&d.tProfile, p, RFC2544_PROFILE_COPY_SIZE);
  } else {
    RFC_LOG("no RFC 2544 profile selected, its settings are zero");
  }
  d.bSvIpVersion = 5;
  const VL_IP_INFO_TYPE &a = inst(ctx).tServiceInfoA;
  memcpy(d.acIfName, a.bIpVersion != 0 ? a.acIfName2 : a.acIfName, RFC2544_IF_NAME_SIZE);

  // Record 61 from the first link rate: the data path and its handle come later.
  TEST_RATE_VALUE_TYPE setting = d.tProfile.tMaxRate;
  const uint64_t max_rate = test_func_rfc2544_get_max_datarate(ctx, 0, &setting);
  uint8_t rec61[RFC2544_MAX_RATE_DATA];
  rfc2544_max_rate_record(max_rate, rec61);
  send_msg_mc_test_with_union(ctx, RFC2544_RECORD_MAX_RATE, rec61, sizeof rec61);

  e.bResult = 1;
  e.bError = 0;
  const bool limit = ptTest->dwLineInfo < 2 || shdsl_mode_is_configured();
  RFC2544_START_CHECK_TYPE c = rfc2544_check_profile(d.tProfile, limit);
  for (uint8_t i = 0; i < c.bUnsupported; ++i) {
    RFC_LOG("Test mode<%d> is actually not supported by rfc2544-test.", c.a1bUnsupportedKind[i]);
  }
  if (c.bError == 0 && c.a1boPending[RFC2544_KIND_THROUGHPUT] && !throughput_step_at_start(ctx, d.tProfile)) {
    c = rfc2544_zero_step_refusal(RFC2544_DETAIL_ZERO_STEP);
  }
  if (c.bError != 0) {
    note_refusal(ctx, c);
    if (c.boNoFrameSize) RFC_LOG("no frame size enabled");
    if (c.bError == RFC2544_ERROR_NO_TEST) RFC_LOG("No test mode specified, test end send, going to state idle");
    end_test(ctx);
    return;
  }
  memcpy(d.a1boPending, c.a1boPending, sizeof d.a1boPending);
  e.bExitStatus = 0;
  d.boSubTestRun = 1;
  memcpy(tModule.tCpuIf.acName, d.acIfName, RFC2544_IF_NAME_SIZE);
  memcpy(tModule.tCpuIf.abInfo, &a, CPU_INFO_SIZE);
  tModule.boForerunFrames = 0;
  tModule.boDataPathRequested = 0;
  tModule.iOwner = inst(ctx).bTestId;

  if (d.tProfile.bLayer < 2 && ptTest->dwLineInfo != 0 && !shdsl_mode_is_configured()) {
    test_func_send_forerun_ind_to_menu(ctx, FR_RUNNING, 0, 0);
    d.boSv1Requested = 0;
    rfc2544_start_pgc_ctrl_process(ctx);
    return;
  }
  test_func_send_forerun_ind_to_menu(ctx, FR_SERVICE, 0, 0);
  d.boSv1Requested = 1;
  rfc2544_send_sv_intern_req(ctx, TEST_EV_ACTIVATE);
  start_test_ctrl_timer(ctx, TIMER_START, rfc2544_service_timer_seconds(d.tProfile));
  go(ctx, RFC2544_STATE_STARTING_SERVICE_INTERN);
}

// ---- the internal services and the address resolution ----

// The service information of an event 8, or NULL (logged) when the message is too short to hold it.
const VL_IP_INFO_TYPE *service_info(TEST_CTX_TYPE &ctx, const char *function) {
  if (body_length(ctx) < 1 + sizeof(VL_IP_INFO_TYPE)) {
    rfc_log(__LINE__, function, "service report of %u body bytes, dropped", body_length(ctx));
    return nullptr;
  }
  return reinterpret_cast<const VL_IP_INFO_TYPE *>(bytes(ctx) + SERVICE_INFO_AT);
}

void take_names(TEST_CTX_TYPE &ctx, const char *name, const VL_IP_INFO_TYPE &info) {
  memcpy(data(ctx).acIfName, name, RFC2544_IF_NAME_SIZE);
  memcpy(tModule.tCpuIf.acName, name, RFC2544_IF_NAME_SIZE);
  memcpy(tModule.tCpuIf.abInfo, &info, CPU_INFO_SIZE);
}

// Stop service 20 and wait for its report (the run goes on with service 21).
void change_to_service_2(TEST_CTX_TYPE &ctx) {
  rfc2544_send_sv_intern_req(ctx, TEST_EV_DEACTIVATE);
  start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
}

void service_1_activated(TEST_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE *info = service_info(ctx, __func__);
  if (info == nullptr) return;
  RFC2544_DATA_TYPE &d = data(ctx);
  RFC2544_PROFILE_COPY_TYPE &p = profile(ctx);
  d.bSvIpVersion = info->bIpVersion;
  stop_test_ctrl_timer(ctx);
  if (info->bIpVersion == 0) {
    p.tOwnIp = info->tIpAddr;
    p.tNetmask = info->tNetmask;
    if (p.bAddressMode == 1 || p.bAddressMode == 2) {
      memcpy(p.tGateway.abAddr, reinterpret_cast<const uint8_t *>(info) + SECOND_GATEWAY_AT, 4);
    } else {
      p.tGateway = info->tGateway;
    }
    take_names(ctx, info->acIfName, *info);
    if (p.bLayer >= 2 && p.boArp) {
      start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
      rfc2544_start_arping_ctrl_process(ctx);
      go(ctx, RFC2544_STATE_STARTING_ARPING);
    } else if (p.bAddressMode == 1 || p.bAddressMode == 2) {
      change_to_service_2(ctx);
    } else {
      rfc2544_start_pgc_ctrl_process(ctx);
    }
    return;
  }
  d.tOwnIpv6 = info->a1tIpv6Addr[0].tAddr;
  take_names(ctx, info->acIfName2, *info);
  if (p.bLayer >= 2 && p.boNdp) {
    start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    rfc2544_start_ndisc6_ctrl_process(ctx);
    go(ctx, RFC2544_STATE_STARTING_NDISC6);
    return;
  }
  change_to_service_2(ctx);
}

void service_1_stopped(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  RFC2544_DATA_TYPE &d = data(ctx);
  d.boSv1Requested = 0;
  send_sv_intern_req(ctx, TEST_EV_ACTIVATE, RFC2544_SERVICE_2);
  d.boSv2Requested = 1;
  start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
}

void service_2_activated(TEST_CTX_TYPE &ctx) {
  if (state(ctx) == RFC2544_STATE_STARTING_SERVICE_INTERN) {
    const VL_IP_INFO_TYPE *info = service_info(ctx, __func__);
    if (info == nullptr) return;
    memcpy(data(ctx).acIfName, info->acIfName2, RFC2544_IF_NAME_SIZE);
    memcpy(tModule.tCpuIf.acName, info->acIfName2, RFC2544_IF_NAME_SIZE);
  }
  stop_test_ctrl_timer(ctx);
  rfc2544_start_pgc_ctrl_process(ctx);
}

// The service reports common to states 2, 3 and 4; true when the message was one.
bool service_report(TEST_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_COMMON) return false;
  if (cc_event(ctx) == TEST_EV_ACTIVATED && cc_service(ctx) == RFC2544_SERVICE_1 &&
      state(ctx) == RFC2544_STATE_STARTING_SERVICE_INTERN) {
    service_1_activated(ctx);
    return true;
  }
  if (cc_event(ctx) == TEST_EV_ACTIVATED && cc_service(ctx) == RFC2544_SERVICE_2) {
    service_2_activated(ctx);
    return true;
  }
  if (cc_event(ctx) == TEST_EV_DEACTIVATED && cc_service(ctx) == RFC2544_SERVICE_1) {
    service_1_stopped(ctx);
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
void resolved(TEST_CTX_TYPE &ctx, const RESOLVER_TYPE &r) {
  const RFC2544_PROFILE_COPY_TYPE &p = profile(ctx);
  if (r.boIpv6) {
    data(ctx).boSv1Requested = 0;
    change_to_service_2(ctx);
  } else if (p.bAddressMode == 1 || p.bAddressMode == 2) {
    change_to_service_2(ctx);
  } else {
    rfc2544_start_pgc_ctrl_process(ctx);
  }
}

void resolver_state(TEST_CTX_TYPE &ctx, const RESOLVER_TYPE &r, const char *function) {
  RFC2544_DATA_TYPE &d = data(ctx);
  if (service_report(ctx)) return;
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    if (test_program_started_logged(ctx, __LINE__, function)) start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    return;
  }
  if (is_ce(ctx, r.wEvent)) {
    if (body_length(ctx) < 2 + 6) {
      rfc_log(__LINE__, function, "resolver report of %u body bytes, dropped", body_length(ctx));
      return;
    }
    stop_test_ctrl_timer(ctx);
    memcpy(profile(ctx).abFarEndMac, bytes(ctx) + RESOLVED_MAC_AT, 6);
    d.*r.pboMac = 1;
    if (d.*r.pboEnded) {
      resolved(ctx, r);
    } else {
      start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);  // until the program ends
    }
    return;
  }
  if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended_logged(ctx, &status, __LINE__, function)) return;
    stop_test_ctrl_timer(ctx);
    d.*r.pboEnded = 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      rfc2544_send_sv_intern_req(ctx, TEST_EV_DEACTIVATE);
      start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
      TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
      e.bResult = 0;
      e.bError = r.bFailure;
      e.boNormalExited = 1;
      go(ctx, RFC2544_STATE_END_AWAITING_SV_INTERN);
    } else if (!(d.*r.pboMac)) {
      start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    } else {
      resolved(ctx, r);
    }
    return;
  }
  if (is_stop(ctx)) {
    note_stop(ctx);
    start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
    go(ctx, r.dwStopState);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    if (!started_test_ctrl_timer(ctx)) {
      rfc_log(__LINE__, function, "stale expiry, ignored");
      return;
    }
    fail(ctx, r.bTimeout);
    undo_now_and_end(ctx);
    return;
  }
  rfc_log(__LINE__, function, "unhandled message %d", type(ctx));
}

// A stop while the resolver runs: wait for its end, then stop service 20.
void resolver_end_awaiting(TEST_CTX_TYPE &ctx, const RESOLVER_TYPE &r, uint32_t kill_state, const char *function) {
  RFC2544_DATA_TYPE &d = data(ctx);
  if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended_logged(ctx, &status, __LINE__, function)) return;
    stop_test_ctrl_timer(ctx);
    d.*r.pboEnded = 1;
    rfc2544_send_sv_intern_req(ctx, TEST_EV_DEACTIVATE);
    start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
    go(ctx, RFC2544_STATE_END_AWAITING_SV_INTERN);
    return;
  }
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    test_program_started_logged(ctx, __LINE__, function);
    return;
  }
  if (is_ce(ctx, r.wEvent)) return;
  if (type(ctx) == MSG_EXPIRY) {
    set_code(ctx, r.bTimeout);
    program_stop(&program(ctx), SIGTERM);
    if (d.boSv1Requested) {
      d.boSv1Requested = 0;
      rfc2544_send_sv_intern_req(ctx, TEST_EV_DEACTIVATE);
      start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
      go(ctx, RFC2544_STATE_END_AWAITING_SV_INTERN);
    } else {
      start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
      go(ctx, kill_state);
    }
    return;
  }
  if (type(ctx) == MSG_CC_COMMON) return;
  rfc_log(__LINE__, function, "unhandled message %d", type(ctx));
}

void resolver_kill(TEST_CTX_TYPE &ctx, const RESOLVER_TYPE &r, uint8_t origin, const char *function) {
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    stop_test_ctrl_timer(ctx);
    test_program_started_logged(ctx, __LINE__, function);
    program_stop(&program(ctx), SIGTERM);
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
    return;
  }
  if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!test_program_ended_logged(ctx, &status, __LINE__, function)) return;
    stop_test_ctrl_timer(ctx);
    end_test(ctx);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    fail(ctx, r.bTimeout);
    const uint8_t index = inst(ctx).bTestId;
    undo_now_and_end(ctx);
    __send_mc_system_error(0, origin, 0, index, SOURCE_FILE, __LINE__, nullptr);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    rfc_log(__LINE__, function, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
    return;
  }
  if (type(ctx) == MSG_CC_COMMON) return;
  rfc_log(__LINE__, function, "unhandled message %d", type(ctx));
}

// ---- common handling ----

// MSG_CC_COMMON_INFO: event 0 is the framework's (rates stored), others are logged. True when handled.
bool common_info(TEST_CTX_TYPE &ctx, bool start_config) {
  if (type(ctx) != MSG_CC_COMMON_INFO) return false;
  if (cc_event(ctx) == TEST_INFO_EV_RATES) {
    if (start_config) rfc2544_start_config(ctx);
    return true;
  }
  RFC_LOG("ignore Event %d (MSG_CC_COMMON_INFO)", cc_event(ctx));
  return true;
}

bool own_expiry(TEST_CTX_TYPE &ctx, const char *function) { return rfc2544_machine::own_expiry(ctx, LOG_HEAD, function); }
void unhandled(TEST_CTX_TYPE &ctx, const char *function) { rfc2544_machine::unhandled(ctx, LOG_HEAD, function); }

// Stop in the states where the generator runs before the data path is on: the exit command.
void stop_generator_now(TEST_CTX_TYPE &ctx, uint32_t next, uint16_t timer, uint32_t seconds) {
  note_stop(ctx);
  start_test_ctrl_timer(ctx, timer, seconds);
  send_pgc_exit(ctx);
  go(ctx, next);
}

// Event 4 where the generator runs: its end undoes what the test set up. True when it was event 4.
bool generator_ended(TEST_CTX_TYPE &ctx, const char *function) {
  if (!is_ce(ctx, TEST_CE_EV_TERMINATED)) return false;
  int status = 0;
  if (!pgc_ended(ctx, &status, __LINE__, function)) return true;
  stop_test_ctrl_timer(ctx);
  rfc2544_handle_pgc_terminated(ctx, status);
  return true;
}

// An own expiry while pkt_gen_ctrl should act: the test fails with `code` and the generator is killed.
bool expiry_kills_generator(TEST_CTX_TYPE &ctx, const char *function, uint8_t code) {
  if (!own_expiry(ctx, function)) return false;
  fail(ctx, code);
  rfc2544_kill_pgc(ctx);
  go(ctx, RFC2544_STATE_KILL_RFC);
  return true;
}

// The handling shared by the states from the generator's start to the forerun's end: its end, a stop
// (the generator told to exit, `next` awaited under `timer`), the guard.
bool generator_states_common(TEST_CTX_TYPE &ctx, const char *function, uint32_t next, uint16_t timer,
                             uint32_t seconds) {
  if (generator_ended(ctx, function)) return true;
  if (is_stop(ctx)) {
    stop_generator_now(ctx, next, timer, seconds);
    return true;
  }
  return expiry_kills_generator(ctx, function, RFC2544_ERROR_GENERATOR);
}

// ---- the states ----

void rfc2544_state_idle(TEST_CTX_TYPE &ctx) {
  if (is_cc(ctx, TEST_EV_ACTIVATED)) {
    rfc2544_start_config(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_state_link_speed_awaiting(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, true)) return;
  if (is_stop(ctx)) {
    note_stop(ctx);
    end_test(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_state_starting_sv_intern(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false) || service_report(ctx)) return;
  RFC2544_DATA_TYPE &d = data(ctx);
  if (is_cc(ctx, TEST_EV_STOP)) {
    test_func_send_forerun_ind_to_menu(ctx, FR_STOPPED, 0, 0);
    if (d.boSv1Requested) {
      rfc2544_send_sv_intern_req(ctx, TEST_EV_DEACTIVATE);
    } else if (d.boSv2Requested) {
      send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_SERVICE_2);
    }
    start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
    go(ctx, RFC2544_STATE_END_AWAITING_SV_INTERN);
    return;
  }
  if (is_cc(ctx, TEST_EV_FAILED) && (cc_service(ctx) == RFC2544_SERVICE_1 || cc_service(ctx) == RFC2544_SERVICE_2)) {
    stop_test_ctrl_timer(ctx);
    set_code(ctx, TEST_ERROR_STOPPED);
    start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
    send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, cc_service(ctx));
    go(ctx, RFC2544_STATE_END_AWAITING_SV_INTERN);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    stop_test_ctrl_timer(ctx);
    fail(ctx, RFC2544_ERROR_SERVICE);
    stop_service(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_state_starting_arping(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  resolver_state(ctx, tArping, __func__);
}

void rfc2544_state_starting_ndisc6(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  resolver_state(ctx, tNdisc6, __func__);
}

void datapath_on(TEST_CTX_TYPE &ctx) {
  send_data_path(ctx, true);
  start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
  go(ctx, RFC2544_STATE_DATAPATH_ENABLE);
}

void rfc2544_state_starting_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  RFC2544_DATA_TYPE &d = data(ctx);
  if (is_ce(ctx, TEST_CE_EV_STARTED) || is_ce(ctx, EVENT_CE_TEST_PKT_GEN_READY)) {
    if (is_ce(ctx, TEST_CE_EV_STARTED)) {
      if (!test_program_started_logged(ctx, __LINE__, __func__)) return;
      d.boPgcStarted = 1;
    } else {
      d.boPgcReady = 1;
    }
    stop_test_ctrl_timer(ctx);
    if (d.boPgcStarted && d.boPgcReady) {
      datapath_on(ctx);
    } else {
      start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    }
    return;
  }
  if (generator_states_common(ctx, __func__, RFC2544_STATE_KILL_RFC, TIMER_KILL, KILL_SECONDS)) return;
  unhandled(ctx, __func__);
}

void forerun_start(TEST_CTX_TYPE &ctx) {
  RFC2544_DATA_TYPE &d = data(ctx);
  uint8_t own_mac[6];
  test_func_get_mac_address_for_fpga_interface(ctx, false, own_mac);
  uint8_t rec76[RFC2544_ADDRESSES_DATA];
  rfc2544_address_record(d.tProfile, own_mac, d.tOwnIpv6, rec76);
  send_msg_mc_test_with_union(ctx, RFC2544_RECORD_ADDRESSES, rec76, sizeof rec76);
  start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
  test_func_send_forerun_ind_to_menu(ctx, FR_RUNNING, 0, 0);
  uint8_t block[PKT_GEN_BLOCK_SIZE] = {};
  memcpy(block + 25, d.tOwnIpv6.abAddr, 16);
  rfc2544_set_pkt_gen_ctrl_config(ctx, block, d, own_mac, RFC2544_FORERUN_FRAME_SIZE);
  rfc2544_set_forerun_values(block);
  send_to_pgc(ctx, EVENT_CE_TEST_PKT_GEN_CONFIG, block);
  go(ctx, RFC2544_STATE_FORERUN);
}

// With the handle the link rate of the search is known: a throughput whose rate step is 0 on it
// would search for ever. The profile is refused as at the start (the same end record), and what the
// test set up is undone: the generator told to end, then the data path off. True when it goes on.
bool throughput_step_on_the_data_path(TEST_CTX_TYPE &ctx) {
  RFC2544_DATA_TYPE &d = data(ctx);
  if (!d.a1boPending[RFC2544_KIND_THROUGHPUT]) return true;
  const RFC2544_TP_STEP_TYPE s = rfc2544_tp_first_step(ctx, d.tProfile, d.dwLinkRateSelector.get());
  if (s.bFault == RFC2544_TP_STEP_OK) return true;
  char why[RFC2544_TP_STEP_TEXT_SIZE];
  rfc2544_tp_step_fault_text(s, why);
  RFC_LOG("throughput %s on the link rate of data path %u, its search would never end: profile refused", why,
          d.dwLinkRateSelector.get());
  note_refusal(ctx, rfc2544_zero_step_refusal(RFC2544_DETAIL_ZERO_STEP));
  all_sub_tests_done(ctx);
  return false;
}

void rfc2544_state_datapath_enable(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == DATA_PATH_SWITCHED) {
    if (body_length(ctx) < DATA_PATH_HANDLE_AT + 4 - LX_MSG_HEADER_SIZE) {
      RFC_LOG("data path answer of %u body bytes, dropped", body_length(ctx));
      return;
    }
    // The handle goes to the generator's block and back to hal_ctrl, and selects the link rate the
    // sub-tests measure against (0 the first, any other the second).
    data(ctx).dwDataPathHandle = get_be32(bytes(ctx) + DATA_PATH_HANDLE_AT);
    data(ctx).dwLinkRateSelector = data(ctx).dwDataPathHandle.get();
    if (!throughput_step_on_the_data_path(ctx)) return;
    swap_cpu_interface(ctx, true);
    forerun_start(ctx);
    return;
  }
  if (is_stop(ctx) && cc_service(ctx) == RFC2544_SERVICE_1) return;
  if (generator_states_common(ctx, __func__, RFC2544_STATE_END_AWAITING_RFC, TIMER_END, PGC_END_SECONDS)) return;
  unhandled(ctx, __func__);
}

// Event 97 of the forerun: frames came back or not.
void rfc2544_rate_forerun_result(TEST_CTX_TYPE &ctx) {
  PKT_GEN_REPORT_TYPE r;
  const std::size_t len = body_length(ctx) >= 2 ? body_length(ctx) - 2u : 0u;
  if (!pkt_gen_report_decode(bytes(ctx) + CE_DATA_AT, len, &r)) {
    RFC_LOG("generator report of %u body bytes, dropped", body_length(ctx));
    return;
  }
  stop_test_ctrl_timer(ctx);
  tModule.boForerunFrames = r.dwRxFrames != 0 ? 1 : 0;
  if (!tModule.boForerunFrames) RFC_LOG("rfc2544_state_forerun - No Frames received!!!");
  start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
}

void rfc2544_state_forerun(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_STATUS) || is_ce(ctx, EVENT_CE_TEST_PKT_GEN_COUNTERS)) return;
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_RESULT)) {
    rfc2544_rate_forerun_result(ctx);
    return;
  }
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_DONE)) {
    stop_test_ctrl_timer(ctx);
    if (tModule.boForerunFrames) {
      test_func_send_forerun_ind_to_menu(ctx, FR_FRAMES, 1, 1);
      go(ctx, RFC2544_STATE_ACTIVATED_RFC);
      if (!start_next_sub_test(ctx)) all_sub_tests_done(ctx);
      return;
    }
    test_func_send_forerun_ind_to_menu(ctx, FR_NO_FRAMES, 0, 1);
    all_sub_tests_done(ctx);
    return;
  }
  if (generator_states_common(ctx, __func__, RFC2544_STATE_END_AWAITING_RFC, TIMER_END, PGC_END_SECONDS)) return;
  unhandled(ctx, __func__);
}

void rfc2544_state_activated_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(ctx, &status, __LINE__, __func__)) return;
    stop_test_ctrl_timer(ctx);
    pass_to_sub_test(ctx);
    fail(ctx, RFC2544_ERROR_GENERATOR);
    rfc2544_handle_pgc_terminated(ctx, status);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (!rfc2544_exec_sub_test(ctx)) all_sub_tests_done(ctx);
    return;
  }
  if (is_stop(ctx)) {
    set_code(ctx, TEST_ERROR_STOPPED);
    stop_test_ctrl_timer(ctx);
    pass_to_sub_test(ctx);
    send_pgc_exit(ctx);
    start_test_ctrl_timer(ctx, TIMER_END, PGC_END_SECONDS);
    go(ctx, RFC2544_STATE_END_AWAITING_RFC);
    return;
  }
  if (own_expiry(ctx, __func__)) {
    fail(ctx, RFC2544_ERROR_GENERATOR);
    all_sub_tests_done(ctx);
    return;
  }
  if (type(ctx) == MSG_CC_TEST_COMMON) {
    RFC_LOG("unhandled CC_TEST_COMMON_EVENT %d", cc_event(ctx));
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_state_end_awaiting_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    test_program_started_logged(ctx, __LINE__, __func__);
    return;
  }
  if (generator_ended(ctx, __func__)) return;
  if (expiry_kills_generator(ctx, __func__, RFC2544_ERROR_PGC_NO_END)) return;
  if (ignored_while_generator_ends(ctx)) return;
  unhandled(ctx, __func__);
}

void rfc2544_state_datapath_disable(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (type(ctx) == MSG_CC_TEST_COMMON) {
    if (cc_event(ctx) != DATA_PATH_SWITCHED) {
      RFC_LOG("unhandled CC_TEST_COMMON_EVENT");
      return;
    }
    stop_test_ctrl_timer(ctx);
    tModule.boDataPathRequested = 0;
    stop_service(ctx);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    stop_service(ctx);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    // The generator has ended already; a sub-test still running only hears it end.
    if (rfc2544_sub_test_state(&data(ctx)) != 0) pass_to_sub_test(ctx);
    return;
  }
  if (is_stop(ctx)) {
    set_code(ctx, TEST_ERROR_STOPPED);
    stop_test_ctrl_timer(ctx);
    pass_to_sub_test(ctx);
    stop_service(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_state_end_awaiting_arping(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  resolver_end_awaiting(ctx, tArping, RFC2544_STATE_KILL_ARPING, __func__);
}

void rfc2544_state_end_awaiting_ndisc6(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  resolver_end_awaiting(ctx, tNdisc6, RFC2544_STATE_KILL_NDISC6, __func__);
}

void rfc2544_state_end_awaiting_sv_intern(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  RFC2544_DATA_TYPE &d = data(ctx);
  if (is_cc(ctx, TEST_EV_DEACTIVATED)) {
    if (cc_service(ctx) == RFC2544_SERVICE_1) d.boSv1Requested = 0;
    if (cc_service(ctx) == RFC2544_SERVICE_2) d.boSv2Requested = 0;
    stop_test_ctrl_timer(ctx);
    end_test(ctx);
    return;
  }
  if (ignored_while_services_end(ctx)) return;
  if (type(ctx) == MSG_EXPIRY) {
    fail(ctx, RFC2544_ERROR_SERVICE);
    end_test(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_state_kill_arping(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  resolver_kill(ctx, tArping, 90, __func__);
}

void rfc2544_state_kill_ndisc6(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  resolver_kill(ctx, tNdisc6, 132, __func__);
}

void rfc2544_state_kill_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    stop_test_ctrl_timer(ctx);
    test_program_started_logged(ctx, __LINE__, __func__);
    rfc2544_kill_pgc(ctx);
    return;
  }
  if (generator_ended(ctx, __func__)) return;
  if (own_expiry(ctx, __func__)) {
    fail(ctx, RFC2544_ERROR_GENERATOR);
    const uint8_t index = inst(ctx).bTestId;
    undo_now_and_end(ctx);
    __send_mc_system_error(1, tRfc2544PgcRow.bOriginNoStop, 0, index, SOURCE_FILE, __LINE__, nullptr);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    RFC_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
    return;
  }
  if (type(ctx) == MSG_CC_COMMON) return;
  unhandled(ctx, __func__);
}

const ADT_SM_STATE_DEF_TYPE a1tRfc2544States[RFC2544_NOF_STATES] = {
    {RFC2544_STATE_IDLE, "RFC2544_STATE_IDLE", nullptr, LINE_STATE_THUNK<rfc2544_state_idle>::run},
    {RFC2544_STATE_LINK_SPEED_AWAITING, "RFC2544_STATE_LINK_SPEED_AWAITING", nullptr,
     LINE_STATE_THUNK<rfc2544_state_link_speed_awaiting>::run},
    {RFC2544_STATE_STARTING_SERVICE_INTERN, "RFC2544_STATE_STARTING_SERVICE_INTERN", nullptr,
     LINE_STATE_THUNK<rfc2544_state_starting_sv_intern>::run},
    {RFC2544_STATE_STARTING_ARPING, "RFC2544_STATE_STARTING_ARPING", nullptr,
     LINE_STATE_THUNK<rfc2544_state_starting_arping>::run},
    {RFC2544_STATE_STARTING_NDISC6, "RFC2544_STATE_STARTING_NDISC6", nullptr,
     LINE_STATE_THUNK<rfc2544_state_starting_ndisc6>::run},
    {RFC2544_STATE_STARTING_RFC, "RFC2544_STATE_STARTING_RFC", nullptr,
     LINE_STATE_THUNK<rfc2544_state_starting_rfc>::run},
    {RFC2544_STATE_DATAPATH_ENABLE, "RFC2544_STATE_DATAPATH_ENABLE", nullptr,
     LINE_STATE_THUNK<rfc2544_state_datapath_enable>::run},
    {RFC2544_STATE_FORERUN, "RFC2544_STATE_FORERUN", nullptr, LINE_STATE_THUNK<rfc2544_state_forerun>::run},
    {RFC2544_STATE_ACTIVATED_RFC, "RFC2544_STATE_ACTIVATED_RFC", nullptr,
     LINE_STATE_THUNK<rfc2544_state_activated_rfc>::run},
    {RFC2544_STATE_END_AWAITING_RFC, "RFC2544_STATE_END_AWAITING_RFC", nullptr,
     LINE_STATE_THUNK<rfc2544_state_end_awaiting_rfc>::run},
    {RFC2544_STATE_DATAPATH_DISABLE, "RFC2544_STATE_DATAPATH_DISABLE", nullptr,
     LINE_STATE_THUNK<rfc2544_state_datapath_disable>::run},
    {RFC2544_STATE_END_AWAITING_ARPING, "RFC2544_STATE_END_AWAITING_ARPING", nullptr,
     LINE_STATE_THUNK<rfc2544_state_end_awaiting_arping>::run},
    {RFC2544_STATE_END_AWAITING_NDISC6, "RFC2544_STATE_END_AWAITING_NDISC6", nullptr,
     LINE_STATE_THUNK<rfc2544_state_end_awaiting_ndisc6>::run},
    {RFC2544_STATE_END_AWAITING_SV_INTERN, "RFC2544_STATE_END_AWAITING_SV_INTERN", nullptr,
     LINE_STATE_THUNK<rfc2544_state_end_awaiting_sv_intern>::run},
    {RFC2544_STATE_KILL_ARPING, "RFC2544_STATE_KILL_ARPING", nullptr, LINE_STATE_THUNK<rfc2544_state_kill_arping>::run},
    {RFC2544_STATE_KILL_NDISC6, "RFC2544_STATE_KILL_NDISC6", nullptr, LINE_STATE_THUNK<rfc2544_state_kill_ndisc6>::run},
    {RFC2544_STATE_KILL_RFC, "RFC2544_STATE_KILL_RFC", nullptr, LINE_STATE_THUNK<rfc2544_state_kill_rfc>::run},
};

}  // namespace

RFC2544_DATA_TYPE *rfc2544_data(TEST_CTX_TYPE &ctx) {
  constexpr std::uintptr_t align = alignof(RFC2544_DATA_TYPE);
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(inst(ctx).abTypeArea) + align - 1) & ~(align - 1);
  return reinterpret_cast<RFC2544_DATA_TYPE *>(at);
}

void reg_rfc2544_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tRfc2544States, RFC2544_NOF_STATES, inst(ctx).bTestId);
}
