// The two-port RFC 2544 test's main machine.
//
// The two port records lie in the instance's working area; the CPU-interface record (the internal
// service's and the data path's interface names, the saved service information, the forerun's
// verdicts and hal_ctrl's VLAN), the current-record pointer and the profile pointers exist once in
// the process, so one two-port test runs at a time: a second start is refused while one runs. The
// instance's single timer guards every wait; in the sub-tests it is a 10-s watchdog restarted
// around every message a sub-test handles.
#include "test/ethernet/source/test_rfc2544_2p.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/core/source/test_program.h"
#include "test/ethernet/source/rfc2544_machine_common.h"
#include "test/ethernet/source/test_rfc2544.h"
#include "test/ethernet/source/test_rfc2544_throughput.h"
#include "test/ethernet/source/test_traffic_generator.h"

namespace {

using namespace rfc2544_machine;

constexpr const char *LOG_HEAD = "\033[0;31mRFC2544 2P";
constexpr const char *SOURCE_FILE = "source/test_rfc2544_2p";
constexpr std::size_t CPU_INFO_SIZE = 438;

// Timer ids.
constexpr uint16_t TIMER_STEP = 1, TIMER_START = 2, TIMER_END = 5, TIMER_KILL = 6;
constexpr uint32_t STEP_SECONDS = 10, START_SECONDS = 15, PGC_END_SECONDS = 8, SERVICE_END_SECONDS = 5,
                   KILL_SECONDS = 30;

constexpr uint8_t DATA_PATH_SWITCH = 1, DATA_PATH_SWITCHED = 2;
constexpr std::size_t CE_DATA_AT = 17;
constexpr std::size_t VLAN_AT = 52;           // message bytes of hal_ctrl's answer
constexpr std::size_t SERVICE_INFO_AT = 16;   // MSG_CC_COMMON event 8: VL_IP_INFO_TYPE

// End codes besides the start refusals.
constexpr uint8_t ERROR_PGC_NO_END = 55, ERROR_GENERATOR = 62, ERROR_SERVICE = 67, ERROR_PGC_EXIT = 72;

// Forerun indications.
constexpr uint8_t FR_RUNNING = 0, FR_FRAMES = 1, FR_NO_FRAMES = 2, FR_SERVICE = 3, FR_STOPPED = 4;

void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) { log_start_failure(LOG_HEAD, __LINE__, f); }

}  // namespace

const TEST_PROGRAM_ROW_TYPE tRfc2544TwoPortPgcRow = {
    SOURCE_FILE, "rfc2544_2p_start_pgc_ctrl_process", "rfc2544_2p_pgc_ctrl_process", "rfc2544_2p_start_pgc_process",
    67, 68, 69, 70, SIGTERM, nullptr, 0, nullptr, 1, failed_log};

namespace {

struct RFC2544_2P_CPU_IF_TYPE {
  char acSvName[RFC2544_IF_NAME_SIZE];        // the internal service's interface
  char acDataPathName[RFC2544_IF_NAME_SIZE];  // the interface of the data path
  uint8_t abInfo[CPU_INFO_SIZE];              // its service's information, the addresses to restore
  uint8_t boSv22, boSv23;
  uint8_t boSecondDirection, boForerunFinished, boDir1Passed, boDir2Passed;
  uint16_t wVlan;
};

// The module's state: one two-port test at a time.
struct MODULE_TYPE {
  RFC2544_2P_CPU_IF_TYPE tCpuIf;
  RFC2544_DATA_TYPE *ptCurrent = nullptr;
  const RFC2544_PROFILE_COPY_TYPE *ptProfileA = nullptr, *ptProfileB = nullptr;
  uint8_t boDataPathOn;             // the switch-on went to hal_ctrl (the switch-off is owed)
  uint8_t boCpuIfSwapped;           // the CPU interfaces carry the generator's addresses
  int iOwner = -1;                  // the instance whose test holds the module's records
};
MODULE_TYPE tModule;
const RFC2544_PROFILE_COPY_TYPE tNoProfile{};

// The instance's working area: the two port records, then what the instance's own test keeps. The
// end record's flag is the instance's: a test on another instance ends by its own.
struct RFC2544_2P_AREA_TYPE {
  RFC2544_DATA_TYPE a1tPort[2];
  uint8_t boEndSent;                // the end record went out already (profile B without a sub-test)
};
static_assert(sizeof(RFC2544_2P_AREA_TYPE) + alignof(RFC2544_2P_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);
RFC2544_2P_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<RFC2544_2P_AREA_TYPE *>(rfc2544_data(ctx)); }

bool is_internal(uint8_t s) { return s == RFC2544_2P_SERVICE_1 || s == RFC2544_2P_SERVICE_2; }
RFC2544_DATA_TYPE &cur() { return *tModule.ptCurrent; }
RFC2544_2P_CPU_IF_TYPE &cpu() { return tModule.tCpuIf; }

void rfc_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void rfc_log(unsigned line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(LOG_HEAD, line, function, format, ap);
  va_end(ap);
}
#define RFC_LOG(...) rfc_log(__LINE__, __func__, __VA_ARGS__)

// ---- the end ----

void release_module(TEST_CTX_TYPE &ctx) {
  if (tModule.iOwner != inst(ctx).bTestId) return;
  rfc2544_sub_test_free(rfc2544_2p_port(ctx, 0));
  rfc2544_sub_test_free(rfc2544_2p_port(ctx, 1));
  tModule.iOwner = -1;
  tModule.boDataPathOn = 0;
  tModule.boCpuIfSwapped = 0;
}

void end_test(TEST_CTX_TYPE &ctx) {
  if (!area(ctx).boEndSent) send_msg_mc_test_end(ctx);
  area(ctx).boEndSent = 0;
  close_snd_msg_queue(IPC_PKT_GEN_CTRL);
  release_module(ctx);
  go(ctx, RFC2544_2P_STATE_IDLE);
}

// ---- messages ----

// hal_ctrl's data path: on with the data-path interface and the line, off with the current port.
void send_data_path(TEST_CTX_TYPE &ctx, bool on) {
  uint8_t r[TEST_HAL_RECORD_SIZE] = {};
  put_be32(r, on ? 1 : 0);
  memcpy(r + 4, cpu().acDataPathName, RFC2544_IF_NAME_SIZE);
  put_be32(r + 24, line_byte(ctx));
  if (!on) put_be32(r + 28, cur().dwLinkRateSelector.get());
  send_msg_cc_test_common_to_hal_ctrl(ctx, DATA_PATH_SWITCH, r);
  tModule.boDataPathOn = on ? 1 : 0;
}

// One interface of the CPU side: its service's MAC and address (loop 0) or the derived MAC and no
// address (loop 1). The name is checked before it reaches a command.
void swap_one(TEST_CTX_TYPE &ctx, bool second, const char *field, std::size_t size, const uint8_t *info, bool loop) {
  char name[16];
  if (!trafficgen_interface_name(field, size, name)) {
    RFC_LOG("CPU interface name unusable, its addresses are left");
    return;
  }
  TEST_ETH_PORT_SETTINGS_TYPE s{};
  s.boLoop = loop ? 1 : 0;
  memcpy(s.tOwnIp.abAddr, info + offsetof(VL_IP_INFO_TYPE, tIpAddr), 4);
  test_func_swap_mac_addresses_at_cpu_interface(ctx, second, name, s);
}

// The CPU interfaces while the generator has the ports, and again at the end: port B's interface on
// hal_ctrl's VLAN takes the derived MAC, unless the data path runs over port B's interface itself.
void cpu_interface(TEST_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE &b = inst(ctx).tServiceInfoB;
  char b_name[RFC2544_IF_NAME_SIZE + 1] = {};
  memcpy(b_name, b.acIfName, RFC2544_IF_NAME_SIZE);
  char path[RFC2544_IF_NAME_SIZE + 1] = {};
  memcpy(path, cpu().acDataPathName, RFC2544_IF_NAME_SIZE);
  const uint8_t *b_info = reinterpret_cast<const uint8_t *>(&b);
  if (b_name[0] != 0 && strstr(path, b_name) != nullptr) {
    swap_one(ctx, true, path, sizeof path, b_info, false);
    return;
  }
  swap_one(ctx, false, path, sizeof path, cpu().abInfo, false);
  char vlan_name[16];
  if (!rfc2544_2p_vlan_name(b.acIfName, RFC2544_IF_NAME_SIZE, cpu().wVlan, vlan_name)) {
    RFC_LOG("no interface name for port B on VLAN %u", cpu().wVlan);
    return;
  }
  swap_one(ctx, true, vlan_name, sizeof vlan_name, b_info, true);
}

// ---- the port records ----

void select_profiles(TEST_CTX_TYPE &ctx) {
  tModule.ptProfileA = tModule.ptProfileB = &tNoProfile;
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip == nullptr) {
    RFC_LOG("no IP profile selected, the RFC 2544 settings are zero");
    return;
  }
  const uint8_t a = ip->tTwoPortRefs.bRfc2544ProfileA, b = ip->tTwoPortRefs.bRfc2544ProfileB;
  if (a < NOF_RFC2544_PROFILES) {
    tModule.ptProfileA = reinterpret_cast<const RFC2544_PROFILE_COPY_TYPE *>(&test_conf(ctx).a1tRfc2544Profile[a]);
  } else {
    RFC_LOG("RFC 2544 profile %d does not exist", a);
  }
  if (b < NOF_RFC2544_PROFILES) {
    tModule.ptProfileB = reinterpret_cast<const RFC2544_PROFILE_COPY_TYPE *>(&test_conf(ctx).a1tRfc2544Profile[b]);
  } else {
    RFC_LOG("RFC 2544 profile %d does not exist", b);
  }
}

// The service interface name of a port: the second name when the first service runs a version
// above IPv4, else the first.
void port_if_name(TEST_CTX_TYPE &ctx, uint8_t port, char (&out)[RFC2544_IF_NAME_SIZE]) {
  const VL_IP_INFO_TYPE &s = port == 0 ? inst(ctx).tServiceInfoA : inst(ctx).tServiceInfoB;
  memcpy(out, inst(ctx).tServiceInfoA.bIpVersion != 0 ? s.acIfName2 : s.acIfName, RFC2544_IF_NAME_SIZE);
}

// A port record for a direction: its fields up to the own IPv6 address cleared, its port index, the
// other record, its service's interface name. Keeps its own IPv6 address and its sub-test run flag.
void prepare_port(TEST_CTX_TYPE &ctx, uint8_t port, uint32_t direction) {
  RFC2544_DATA_TYPE &d = *rfc2544_2p_port(ctx, port);
  rfc2544_sub_test_free(&d);
  memset(reinterpret_cast<uint8_t *>(&d) + offsetof(RFC2544_DATA_TYPE, a1boPending), 0,
         offsetof(RFC2544_DATA_TYPE, tOwnIpv6) - offsetof(RFC2544_DATA_TYPE, a1boPending));
  d.dwLinkRateSelector = port;
  d.dwDataPathHandle = port;  // the port index selects the port in the generator's block
  d.ptOther = rfc2544_2p_port(ctx, port ^ 1);
  port_if_name(ctx, port, d.acIfName);
  (void)direction;
}

// Port records for a direction: 1 port A current with profile A, 2 port B with profile B.
void set_direction(TEST_CTX_TYPE &ctx, uint32_t direction, bool copy_profiles) {
  const uint8_t own = direction == 1 ? 0 : 1;
  prepare_port(ctx, own, direction);
  prepare_port(ctx, own ^ 1, direction);
  RFC2544_DATA_TYPE &c = *rfc2544_2p_port(ctx, own);
  if (copy_profiles) {
    memcpy(&rfc2544_2p_port(ctx, 0)->tProfile, tModule.ptProfileA, RFC2544_PROFILE_COPY_SIZE);
    memcpy(&rfc2544_2p_port(ctx, 1)->tProfile, tModule.ptProfileB, RFC2544_PROFILE_COPY_SIZE);
    memset(rfc2544_2p_port(ctx, 0)->a1tSlot, 0, sizeof rfc2544_2p_port(ctx, 0)->a1tSlot);
    memset(rfc2544_2p_port(ctx, 1)->a1tSlot, 0, sizeof rfc2544_2p_port(ctx, 1)->a1tSlot);
  }
  c.dwDirection = direction;
  tModule.ptCurrent = &c;
}

// The start configuration of a direction: records, record 61, pending sub-tests. False when the
// direction's profile enables no sub-test (code 61 set; the end record only when send_end).
bool rfc2544_2p_start_config(TEST_CTX_TYPE &ctx, uint8_t direction, bool send_end) {
  if (direction != 1 && direction != 2) {
    RFC_LOG("Invalid test direction <%d>", direction);
    return true;
  }
  select_profiles(ctx);
  set_direction(ctx, direction, true);
  RFC2544_DATA_TYPE &d = cur();
  TEST_RATE_VALUE_TYPE setting = d.tProfile.tMaxRate;
  const uint64_t max_rate = test_func_rfc2544_get_max_datarate(ctx, static_cast<uint8_t>(direction - 1), &setting);
  uint8_t rec61[RFC2544_MAX_RATE_DATA];
  rfc2544_max_rate_record(max_rate, rec61);
  rec61[0] = direction;
  send_msg_mc_test_with_union(ctx, RFC2544_RECORD_MAX_RATE, rec61, sizeof rec61);
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  e.bResult = 1;
  e.bError = 0;
  const RFC2544_START_CHECK_TYPE c = rfc2544_pending_sub_tests(d.tProfile);
  for (uint8_t i = 0; i < c.bUnsupported; ++i) {
    RFC_LOG("Test mode<%d> is actually not supported by rfc2544-test.", c.a1bUnsupportedKind[i]);
  }
  if (c.bError != 0) {
    e.bError = RFC2544_ERROR_NO_TEST;
    e.bResult = 0;
    e.boNormalExited = 0;
    if (c.boNoFrameSize) RFC_LOG("no frame size enabled");
    RFC_LOG("No test mode specified, test end send, going to state idle");
    if (send_end) send_msg_mc_test_end(ctx);
    return false;
  }
  memcpy(d.a1boPending, c.a1boPending, sizeof d.a1boPending);
  return true;
}

// Direction 2 without a rate record or pending sub-tests; the sub-test run flag goes from port A to
// port B.
void rfc2544_2p_set_direction_p2p1(TEST_CTX_TYPE &ctx) {
  const uint8_t run = rfc2544_2p_port(ctx, 0)->boSubTestRun;
  set_direction(ctx, 2, false);
  cur().boSubTestRun = run;
}

void rfc2544_2p_send_forerun_config(TEST_CTX_TYPE &ctx) {
  RFC2544_DATA_TYPE &d = cur();
  uint8_t mac[6];
  rfc2544_port_mac(ctx, d, mac);
  uint8_t block[PKT_GEN_BLOCK_SIZE] = {};
  rfc2544_set_pkt_gen_ctrl_config(ctx, block, d, mac, RFC2544_FORERUN_FRAME_SIZE);
  memcpy(block + 25, d.tOwnIpv6.abAddr, 16);
  rfc2544_set_forerun_values(block);
  send_to_pgc(ctx, EVENT_CE_TEST_PKT_GEN_CONFIG, block);
}

// ---- the programs ----

void rfc2544_2p_start_pgc_ctrl_process(TEST_CTX_TYPE &ctx) {
  uint8_t mac_a[6], mac_b[6], rec76[RFC2544_ADDRESSES_DATA];
  test_func_get_mac_address_for_fpga_interface(ctx, false, mac_a);
  test_func_get_mac_address_for_fpga_interface(ctx, true, mac_b);
  rfc2544_2p_address_record(*rfc2544_2p_port(ctx, 0), *rfc2544_2p_port(ctx, 1), mac_a, mac_b, rec76);
  send_msg_mc_test_with_union(ctx, RFC2544_RECORD_ADDRESSES, rec76, sizeof rec76);
  inst(ctx).tEndRecord.bResult = 1;
  inst(ctx).tEndRecord.bError = 0;
  start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
  char index[8];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  const char *argv[] = {PKT_GEN_CTRL_NAME, index, nullptr};
  test_program_start(ctx, &tRfc2544TwoPortPgcRow, argv, 0);
  go(ctx, RFC2544_2P_STATE_STARTING_RFC);
}

// SIGTERM to pkt_gen_ctrl (sent with its start report when that has not come yet) and the 30-s
// guard, which always runs so that the kill state ends even without a known pid.
void rfc2544_2p_kill_pgc(TEST_CTX_TYPE &ctx) {
  RFC_LOG("kill pkt_gen_ctrl");
  program_stop(&program(ctx), SIGTERM);
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
  go(ctx, RFC2544_2P_STATE_KILL_RFC);
}

// ---- the teardown ----

// Deactivates the internal service still active and waits for its report; without one the test ends.
void stop_service(TEST_CTX_TYPE &ctx) {
  RFC2544_2P_CPU_IF_TYPE &c = cpu();
  uint8_t service = 0;
  if (c.boSv22) {
    c.boSv22 = 0;
    service = RFC2544_2P_SERVICE_1;
  } else if (c.boSv23) {
    c.boSv23 = 0;
    service = RFC2544_2P_SERVICE_2;
  } else {
    end_test(ctx);
    return;
  }
  send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, service);
  start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
  go(ctx, RFC2544_2P_STATE_END_AWAITING_SV_INTERN_M);
}

// The CPU interfaces back and the data path off when they were taken; true when the answer is owed.
bool undo_data_path(TEST_CTX_TYPE &ctx) {
  if (tModule.boCpuIfSwapped) {
    cpu_interface(ctx);
    tModule.boCpuIfSwapped = 0;
  }
  if (!tModule.boDataPathOn) return false;
  send_data_path(ctx, false);
  return true;
}

void rfc2544_2p_handle_pgc_terminated(TEST_CTX_TYPE &ctx, int status) {
  note_pgc_exit(ctx, status, ERROR_PGC_EXIT, LOG_HEAD, __func__);
  if (undo_data_path(ctx)) {
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
    go(ctx, RFC2544_2P_STATE_DATAPATH_DISABLE);
    return;
  }
  stop_service(ctx);
}

// Event 4: the test's program ended (status set), else false (logged by the program helpers).
bool pgc_ended(TEST_CTX_TYPE &ctx, int *status, unsigned line, const char *function) {
  if (!test_program_ended_logged(ctx, status, line, function)) return false;
  stop_test_ctrl_timer(ctx);
  return true;
}

// ---- the sub-tests ----

void exit_generator(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_test_free(&cur());
  send_pgc_exit(ctx);
  go(ctx, RFC2544_2P_STATE_END_AWAITING_RFC);
  start_test_ctrl_timer(ctx, TIMER_END, PGC_END_SECONDS);
}

// The first pending sub-test of the current direction (state 7), or the generator's exit.
void start_sub_tests(TEST_CTX_TYPE &ctx) {
  go(ctx, RFC2544_2P_STATE_ACTIVATED_RFC);
  if (!rfc2544_sub_test_start_next(ctx, &cur(), TIMER_STEP, STEP_SECONDS)) exit_generator(ctx);
}

// A stop or the generator's end: the running sub-test hears it once.
void pass_to_sub_test(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_test_exec(ctx, &cur());
  rfc2544_sub_test_free(&cur());
}

void rfc2544_2p_restart_or_stop_test(TEST_CTX_TYPE &ctx) {
  const uint32_t direction = cur().dwDirection.get();
  if (direction == 1) {
    rfc2544_sub_test_free(&cur());
    rfc2544_2p_set_direction_p2p1(ctx);
    start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
    rfc2544_2p_send_forerun_config(ctx);
    go(ctx, RFC2544_2P_STATE_FORERUN_P2P1);
    return;
  }
  if (direction != 2) RFC_LOG("Invalid test direction <%d>", static_cast<int>(direction));
  exit_generator(ctx);
}

// ---- the start ----

// Another instance's two-port test holds the module's records.
bool other_test_runs(TEST_CTX_TYPE &ctx) {
  const int owner = tModule.iOwner;
  if (owner < 0 || owner == inst(ctx).bTestId || owner >= TEST_NOF_INSTANCES) return false;
  TEST_INSTANCE_TYPE &o = ptTest->a1tInst[owner];
  if (o.eTestType == TEST_TYPE_RFC2544_2P && o.ptTypeSm != nullptr && adt_sm_get_state_id(&o.ptTypeSm) != 0) {
    return true;
  }
  tModule.iOwner = -1;
  return false;
}

void refuse(TEST_CTX_TYPE &ctx, uint8_t code, uint8_t detail, uint8_t normal) {
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  e.bResult = 0;
  e.bError = code;
  e.bExitStatus = detail;
  e.boNormalExited = normal;
  end_test(ctx);
}

void rfc2544_2p_start(TEST_CTX_TYPE &ctx) {
  if (!rates_known(ctx)) {
    go(ctx, RFC2544_2P_STATE_LINK_SPEED_AWAITING);
    return;
  }
  if (other_test_runs(ctx)) {
    RFC_LOG("a two-port RFC 2544 test runs on instance %d, this one is refused", tModule.iOwner);
    inst(ctx).tEndRecord.bResult = 0;
    send_msg_mc_test_end(ctx);
    go(ctx, RFC2544_2P_STATE_IDLE);
    return;
  }
  tModule.iOwner = inst(ctx).bTestId;
  tModule.boDataPathOn = tModule.boCpuIfSwapped = 0;
  memset(&area(ctx), 0, sizeof(RFC2544_2P_AREA_TYPE));
  if (!rfc2544_2p_start_config(ctx, 1, true)) {
    close_snd_msg_queue(IPC_PKT_GEN_CTRL);
    release_module(ctx);
    go(ctx, RFC2544_2P_STATE_IDLE);
    return;
  }
  const RFC2544_START_CHECK_TYPE c = rfc2544_2p_check_profiles(*tModule.ptProfileA, *tModule.ptProfileB);
  if (c.bError != 0) {
    refuse(ctx, c.bError, c.bDetail, c.boNormalExited);
    return;
  }
  // A throughput whose rate step is 0 would search for ever: profile A on the first link rate,
  // profile B on the second.
  const RFC2544_PROFILE_COPY_TYPE *profiles[2] = {tModule.ptProfileA, tModule.ptProfileB};
  for (uint32_t port = 0; port < 2; ++port) {
    const RFC2544_PROFILE_COPY_TYPE &q = *profiles[port];
    const RFC2544_START_CHECK_TYPE pending = rfc2544_pending_sub_tests(q);
    if (pending.bError != 0 || !pending.a1boPending[RFC2544_KIND_THROUGHPUT]) continue;
    const RFC2544_TP_STEP_TYPE s = rfc2544_tp_first_step(ctx, q, port);
    if (s.bFault == RFC2544_TP_STEP_OK) continue;
    char why[RFC2544_TP_STEP_TEXT_SIZE];
    rfc2544_tp_step_fault_text(s, why);
    RFC_LOG("throughput %s in profile %c%s: profiles refused", why, port == 0 ? 'A' : 'B',
            s.bFault == RFC2544_TP_STEP_ZERO ? ", its search would never end" : "");
    const RFC2544_START_CHECK_TYPE r =
        rfc2544_zero_step_refusal(port == 0 ? RFC2544_DETAIL_ZERO_STEP : RFC2544_2P_DETAIL_ZERO_STEP_B);
    refuse(ctx, r.bError, r.bDetail, r.boNormalExited);
    return;
  }
  RFC2544_DATA_TYPE &d = cur();
  RFC2544_2P_CPU_IF_TYPE &cf = cpu();
  d.boSubTestRun = 1;
  cf.boSv22 = cf.boSv23 = 0;
  cf.boSecondDirection = cf.boForerunFinished = cf.boDir1Passed = cf.boDir2Passed = 0;
  cf.wVlan = 0;
  const VL_IP_INFO_TYPE &a = inst(ctx).tServiceInfoA;
  memcpy(cf.acDataPathName, a.bIpVersion != 0 ? a.acIfName2 : a.acIfName, RFC2544_IF_NAME_SIZE);
  memcpy(cf.abInfo, &a, CPU_INFO_SIZE);
  if (ptTest->dwLineInfo == 0 || shdsl_mode_is_configured()) {
    cf.boSv22 = 1;
    test_func_send_forerun_ind_to_menu(ctx, FR_SERVICE, 0, 0);
    send_sv_intern_req(ctx, TEST_EV_ACTIVATE, RFC2544_2P_SERVICE_1);
    start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    go(ctx, RFC2544_2P_STATE_STARTING_SERVICE_INTERN_M);
    return;
  }
  test_func_send_forerun_ind_to_menu(ctx, FR_RUNNING, 0, 0);
  rfc2544_2p_start_pgc_ctrl_process(ctx);
}

// ---- the internal services ----

const VL_IP_INFO_TYPE *service_info(TEST_CTX_TYPE &ctx, const char *function) {
  if (body_length(ctx) < 1 + sizeof(VL_IP_INFO_TYPE)) {
    rfc_log(__LINE__, function, "service report of %u body bytes, dropped", body_length(ctx));
    return nullptr;
  }
  return reinterpret_cast<const VL_IP_INFO_TYPE *>(bytes(ctx) + SERVICE_INFO_AT);
}

void take_service_name(const char *name, const VL_IP_INFO_TYPE &info, bool with_info) {
  memcpy(cpu().acSvName, name, RFC2544_IF_NAME_SIZE);
  if (ptTest->dwLineInfo != 0) return;
  memcpy(cpu().acDataPathName, name, RFC2544_IF_NAME_SIZE);
  if (with_info) memcpy(cpu().abInfo, &info, CPU_INFO_SIZE);
}

void service_activated(TEST_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE *info = service_info(ctx, __func__);
  if (info == nullptr) return;
  stop_test_ctrl_timer(ctx);
  if (cc_service(ctx) == RFC2544_2P_SERVICE_2) {
    take_service_name(info->acIfName2, *info, false);
    rfc2544_2p_start_pgc_ctrl_process(ctx);
    return;
  }
  cur().bSvIpVersion = info->bIpVersion;
  if (info->bIpVersion != 0) {
    cur().tOwnIpv6 = info->a1tIpv6Addr[0].tAddr;
    rfc2544_2p_port(ctx, 0)->tOwnIpv6 = info->a1tIpv6Addr[0].tAddr;
    take_service_name(info->acIfName2, *info, true);
    send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_2P_SERVICE_1);
    start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
    return;
  }
  take_service_name(info->acIfName, *info, true);
  rfc2544_2p_start_pgc_ctrl_process(ctx);
}

// ---- common handling ----

bool common_info(TEST_CTX_TYPE &ctx, bool start) {
  if (type(ctx) != MSG_CC_COMMON_INFO) return false;
  if (cc_event(ctx) == TEST_INFO_EV_RATES) {
    if (start) rfc2544_2p_start(ctx);
    return true;
  }
  RFC_LOG("ignore Event %d (MSG_CC_COMMON_INFO)", cc_event(ctx));
  return true;
}

bool own_expiry(TEST_CTX_TYPE &ctx, const char *function) { return rfc2544_machine::own_expiry(ctx, LOG_HEAD, function); }
void unhandled(TEST_CTX_TYPE &ctx, const char *function) { rfc2544_machine::unhandled(ctx, LOG_HEAD, function); }

// Event 4 where the generator runs: its end undoes what the test set up. True when it was event 4.
bool generator_ended(TEST_CTX_TYPE &ctx, const char *function) {
  if (!is_ce(ctx, TEST_CE_EV_TERMINATED)) return false;
  int status = 0;
  if (pgc_ended(ctx, &status, __LINE__, function)) rfc2544_2p_handle_pgc_terminated(ctx, status);
  return true;
}

// An own expiry while pkt_gen_ctrl should act: the test fails with `code` and the generator is killed.
bool expiry_kills_generator(TEST_CTX_TYPE &ctx, const char *function, uint8_t code) {
  if (!own_expiry(ctx, function)) return false;
  fail(ctx, code);
  rfc2544_2p_kill_pgc(ctx);
  return true;
}

// The handling shared by states 4 to 6: the generator's end, a stop, the guard.
bool generator_states_common(TEST_CTX_TYPE &ctx, const char *function) {
  if (generator_ended(ctx, function)) return true;
  if (is_stop(ctx)) {
    note_stop(ctx);
    exit_generator(ctx);
    return true;
  }
  if (expiry_kills_generator(ctx, function, ERROR_GENERATOR)) return true;
  return type(ctx) == MSG_EXPIRY;
}

// ---- the states ----

void rfc2544_2p_state_idle(TEST_CTX_TYPE &ctx) {
  if (is_cc(ctx, TEST_EV_ACTIVATED)) {
    memset(&tModule.tCpuIf, 0, sizeof tModule.tCpuIf);
    rfc2544_2p_start(ctx);
    return;
  }
  if (common_info(ctx, false)) return;
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_link_speed_awaiting(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, true)) return;
  if (is_stop(ctx)) {
    note_stop(ctx);
    end_test(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_starting_sv_intern_m(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  RFC2544_2P_CPU_IF_TYPE &c = cpu();
  if (is_cc(ctx, TEST_EV_ACTIVATED)) {
    if (is_internal(cc_service(ctx))) service_activated(ctx);
    return;
  }
  if (is_cc(ctx, TEST_EV_DEACTIVATED)) {
    if (cc_service(ctx) != RFC2544_2P_SERVICE_1) return;
    stop_test_ctrl_timer(ctx);
    c.boSv22 = 0;
    c.boSv23 = 1;
    send_sv_intern_req(ctx, TEST_EV_ACTIVATE, RFC2544_2P_SERVICE_2);
    start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    return;
  }
  if (is_cc(ctx, TEST_EV_FAILED) && is_internal(cc_service(ctx))) {
    stop_test_ctrl_timer(ctx);
    set_code(ctx, TEST_ERROR_STOPPED);
    if (cc_service(ctx) == RFC2544_2P_SERVICE_1) c.boSv22 = 0;
    if (cc_service(ctx) == RFC2544_2P_SERVICE_2) c.boSv23 = 0;
    send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, cc_service(ctx));
    start_test_ctrl_timer(ctx, TIMER_END, SERVICE_END_SECONDS);
    go(ctx, RFC2544_2P_STATE_END_AWAITING_SV_INTERN_M);
    return;
  }
  if (is_cc(ctx, TEST_EV_STOP)) {
    test_func_send_forerun_ind_to_menu(ctx, FR_STOPPED, 0, 0);
    stop_service(ctx);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    // The service that did not come up (or go down) is asked down before the end.
    stop_test_ctrl_timer(ctx);
    fail(ctx, ERROR_SERVICE);
    stop_service(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_starting_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  RFC2544_DATA_TYPE &d = cur();
  if (is_ce(ctx, TEST_CE_EV_STARTED) || is_ce(ctx, EVENT_CE_TEST_PKT_GEN_READY)) {
    if (is_ce(ctx, TEST_CE_EV_STARTED)) {
      if (!test_program_started_logged(ctx, __LINE__, __func__)) return;
      d.boPgcStarted = 1;
    } else {
      d.boPgcReady = 1;
    }
    stop_test_ctrl_timer(ctx);
    if (d.boPgcStarted && d.boPgcReady) {
      send_data_path(ctx, true);
      start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
      go(ctx, RFC2544_2P_STATE_DATAPATH_ENABLE);
    } else {
      start_test_ctrl_timer(ctx, TIMER_START, START_SECONDS);
    }
    return;
  }
  if (generator_ended(ctx, __func__)) return;
  if (is_stop(ctx)) {
    note_stop(ctx);
    start_test_ctrl_timer(ctx, TIMER_KILL, KILL_SECONDS);
    send_pgc_exit(ctx);
    go(ctx, RFC2544_2P_STATE_KILL_RFC);
    return;
  }
  if (expiry_kills_generator(ctx, __func__, ERROR_GENERATOR)) return;
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_datapath_enable(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == DATA_PATH_SWITCHED) {
    if (static_cast<std::size_t>(body_length(ctx)) + LX_MSG_HEADER_SIZE < VLAN_AT + 2) {
      RFC_LOG("data path answer of %u body bytes without a VLAN, dropped", body_length(ctx));
      return;
    }
    cpu().wVlan = get_be16(bytes(ctx) + VLAN_AT);
    cpu_interface(ctx);
    tModule.boCpuIfSwapped = 1;
    start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
    test_func_send_forerun_ind_to_menu(ctx, FR_RUNNING, 0, 0);
    rfc2544_2p_send_forerun_config(ctx);
    go(ctx, RFC2544_2P_STATE_FORERUN);
    return;
  }
  if (generator_states_common(ctx, __func__)) return;
  unhandled(ctx, __func__);
}

// Event 97 of the forerun: frames arrived in the direction under way, or not.
void forerun_result(TEST_CTX_TYPE &ctx) {
  PKT_GEN_REPORT_TYPE r;
  const std::size_t len = body_length(ctx) >= 2 ? body_length(ctx) - 2u : 0u;
  if (!pkt_gen_report_decode(bytes(ctx) + CE_DATA_AT, len, &r)) {
    RFC_LOG("generator report of %u body bytes, dropped", body_length(ctx));
    return;
  }
  stop_test_ctrl_timer(ctx);
  const uint8_t passed = r.dwRxFrames != 0 ? 1 : 0;
  (cpu().boSecondDirection ? cpu().boDir2Passed : cpu().boDir1Passed) = passed;
  if (!passed) RFC_LOG("rfc2544_2p_state_forerun - No Frames received!!!");
  start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
}

void forerun_done(TEST_CTX_TYPE &ctx) {
  RFC2544_2P_CPU_IF_TYPE &c = cpu();
  if (!c.boSecondDirection) {
    c.boSecondDirection = 1;
    rfc2544_2p_set_direction_p2p1(ctx);
    stop_test_ctrl_timer(ctx);
    start_test_ctrl_timer(ctx, TIMER_STEP, STEP_SECONDS);
    rfc2544_2p_send_forerun_config(ctx);
    return;
  }
  c.boForerunFinished = 1;
  if (c.boDir1Passed && c.boDir2Passed) {
    rfc2544_2p_start_config(ctx, 1, true);
    stop_test_ctrl_timer(ctx);
    start_sub_tests(ctx);
    test_func_send_forerun_ind_to_menu(ctx, FR_FRAMES, 1, 1);
    return;
  }
  stop_test_ctrl_timer(ctx);
  exit_generator(ctx);
  test_func_send_forerun_ind_to_menu(ctx, FR_NO_FRAMES, c.boDir1Passed, c.boDir2Passed);
}

void rfc2544_2p_state_forerun(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_STATUS) || is_ce(ctx, EVENT_CE_TEST_PKT_GEN_COUNTERS)) return;
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_RESULT)) {
    forerun_result(ctx);
    return;
  }
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_DONE)) {
    forerun_done(ctx);
    return;
  }
  if (generator_states_common(ctx, __func__)) return;
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_forerun_p2p1(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_STATUS) || is_ce(ctx, EVENT_CE_TEST_PKT_GEN_RESULT) ||
      is_ce(ctx, EVENT_CE_TEST_PKT_GEN_COUNTERS)) {
    return;
  }
  if (is_ce(ctx, EVENT_CE_TEST_PKT_GEN_DONE)) {
    stop_test_ctrl_timer(ctx);
    // Profile B without a sub-test: the end record with its code goes out now, then the generator
    // is told to end; the teardown sends no second one.
    if (!rfc2544_2p_start_config(ctx, 2, true)) {
      area(ctx).boEndSent = 1;
      exit_generator(ctx);
      return;
    }
    start_sub_tests(ctx);
    return;
  }
  if (generator_states_common(ctx, __func__)) return;
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_activated_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, TEST_CE_EV_TERMINATED)) {
    int status = 0;
    if (!pgc_ended(ctx, &status, __LINE__, __func__)) return;
    pass_to_sub_test(ctx);
    fail(ctx, ERROR_GENERATOR);
    rfc2544_2p_handle_pgc_terminated(ctx, status);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (!rfc2544_sub_test_pass(ctx, &cur(), TIMER_STEP, STEP_SECONDS)) rfc2544_2p_restart_or_stop_test(ctx);
    return;
  }
  if (is_stop(ctx)) {
    stop_test_ctrl_timer(ctx);
    set_code(ctx, TEST_ERROR_STOPPED);
    pass_to_sub_test(ctx);
    exit_generator(ctx);
    return;
  }
  if (own_expiry(ctx, __func__)) {
    fail(ctx, ERROR_GENERATOR);
    exit_generator(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_end_awaiting_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    test_program_started_logged(ctx, __LINE__, __func__);
    return;
  }
  if (generator_ended(ctx, __func__)) return;
  if (expiry_kills_generator(ctx, __func__, ERROR_PGC_NO_END)) return;
  if (ignored_while_generator_ends(ctx)) return;
  unhandled(ctx, __func__);
}

void data_path_off_done(TEST_CTX_TYPE &ctx) {
  tModule.boDataPathOn = 0;
  stop_service(ctx);
}

void rfc2544_2p_state_datapath_disable(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (type(ctx) == MSG_CC_TEST_COMMON) {
    if (cc_event(ctx) != DATA_PATH_SWITCHED) {
      RFC_LOG("unhandled CC_TEST_COMMON_EVENT");
      return;
    }
    stop_test_ctrl_timer(ctx);
    if (inst(ctx).tEndRecord.bError == TEST_ERROR_STOPPED) pass_to_sub_test(ctx);
    data_path_off_done(ctx);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    data_path_off_done(ctx);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    // The generator has ended already; a sub-test still running only hears it end.
    if (rfc2544_sub_test_state(&cur()) != 0) pass_to_sub_test(ctx);
    return;
  }
  if (is_stop(ctx)) {
    set_code(ctx, TEST_ERROR_STOPPED);
    stop_test_ctrl_timer(ctx);
    pass_to_sub_test(ctx);
    data_path_off_done(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_end_awaiting_sv_intern_m(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  RFC2544_2P_CPU_IF_TYPE &c = cpu();
  if (is_cc(ctx, TEST_EV_DEACTIVATED) || (is_cc(ctx, TEST_EV_FAILED) && is_internal(cc_service(ctx)))) {
    if (cc_service(ctx) == RFC2544_2P_SERVICE_1) c.boSv22 = 0;
    if (cc_service(ctx) == RFC2544_2P_SERVICE_2) c.boSv23 = 0;
    stop_test_ctrl_timer(ctx);
    end_test(ctx);
    return;
  }
  if (ignored_while_services_end(ctx)) return;
  if (type(ctx) == MSG_EXPIRY) {
    fail(ctx, ERROR_SERVICE);
    end_test(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

void rfc2544_2p_state_kill_rfc(TEST_CTX_TYPE &ctx) {
  if (common_info(ctx, false)) return;
  if (is_ce(ctx, TEST_CE_EV_STARTED)) {
    stop_test_ctrl_timer(ctx);
    test_program_started_logged(ctx, __LINE__, __func__);
    rfc2544_2p_kill_pgc(ctx);
    return;
  }
  if (generator_ended(ctx, __func__)) return;
  if (own_expiry(ctx, __func__)) {
    // pkt_gen_ctrl did not end: killed, and what the test set up is undone without waiting.
    fail(ctx, ERROR_GENERATOR);
    const uint8_t index = inst(ctx).bTestId;
    if (program_running(&program(ctx))) program_kill(&program(ctx));
    undo_data_path(ctx);
    RFC2544_2P_CPU_IF_TYPE &c = cpu();
    if (c.boSv22) send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_2P_SERVICE_1);
    if (c.boSv23) send_sv_intern_req(ctx, TEST_EV_DEACTIVATE, RFC2544_2P_SERVICE_2);
    c.boSv22 = c.boSv23 = 0;
    stop_test_ctrl_timer(ctx);
    end_test(ctx);
    __send_mc_system_error(1, tRfc2544TwoPortPgcRow.bOriginNoStop, 0, index, SOURCE_FILE, __LINE__, nullptr);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    RFC_LOG("unhandled CE_TEST_EVENT %d", ce_event(ctx));
    return;
  }
  unhandled(ctx, __func__);
}

const ADT_SM_STATE_DEF_TYPE a1tRfc2544_2pStates[RFC2544_2P_NOF_STATES] = {
    {RFC2544_2P_STATE_IDLE, "RFC2544_2P_STATE_IDLE", nullptr, LINE_STATE_THUNK<rfc2544_2p_state_idle>::run},
    {RFC2544_2P_STATE_LINK_SPEED_AWAITING, "RFC2544_2P_STATE_LINK_SPEED_AWAITING", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_link_speed_awaiting>::run},
    {RFC2544_2P_STATE_STARTING_SERVICE_INTERN_M, "RFC2544_2P_STATE_STARTING_SERVICE_INTERN_M", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_starting_sv_intern_m>::run},
    {RFC2544_2P_STATE_STARTING_RFC, "RFC2544_2P_STATE_STARTING_RFC", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_starting_rfc>::run},
    {RFC2544_2P_STATE_DATAPATH_ENABLE, "RFC2544_2P_STATE_DATAPATH_ENABLE", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_datapath_enable>::run},
    {RFC2544_2P_STATE_FORERUN, "RFC2544_2P_STATE_FORERUN", nullptr, LINE_STATE_THUNK<rfc2544_2p_state_forerun>::run},
    {RFC2544_2P_STATE_FORERUN_P2P1, "RFC2544_2P_STATE_FORERUN_P2P1", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_forerun_p2p1>::run},
    {RFC2544_2P_STATE_ACTIVATED_RFC, "RFC2544_2P_STATE_ACTIVATED_RFC", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_activated_rfc>::run},
    {RFC2544_2P_STATE_END_AWAITING_RFC, "RFC2544_2P_STATE_END_AWAITING_RFC", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_end_awaiting_rfc>::run},
    {RFC2544_2P_STATE_DATAPATH_DISABLE, "RFC2544_2P_STATE_DATAPATH_DISABLE", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_datapath_disable>::run},
    {RFC2544_2P_STATE_END_AWAITING_SV_INTERN_M, "RFC2544_2P_STATE_END_AWAITING_SV_INTERN_M", nullptr,
     LINE_STATE_THUNK<rfc2544_2p_state_end_awaiting_sv_intern_m>::run},
    {RFC2544_2P_STATE_KILL_RFC, "RFC2544_2P_STATE_KILL_RFC", nullptr, LINE_STATE_THUNK<rfc2544_2p_state_kill_rfc>::run},
};

}  // namespace

RFC2544_DATA_TYPE *rfc2544_2p_port(TEST_CTX_TYPE &ctx, uint8_t index) { return &area(ctx).a1tPort[index & 1]; }

RFC2544_DATA_TYPE *rfc2544_2p_current(TEST_CTX_TYPE &ctx) {
  return tModule.ptCurrent != nullptr ? tModule.ptCurrent : rfc2544_2p_port(ctx, 0);
}

bool rfc2544_2p_vlan_name(const char *name, std::size_t size, uint16_t vlan, char (&out)[16]) {
  out[0] = 0;
  const std::size_t len = strnlen(name, size);
  std::size_t dot = len;
  for (std::size_t i = 0; i < len; ++i) {
    if (name[i] == '.') dot = i;
  }
  if (dot == len) return false;
  char built[RFC2544_IF_NAME_SIZE + 8];
  const int n = snprintf(built, sizeof built, "%.*s.%d", static_cast<int>(dot), name, vlan);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof built) return false;
  return trafficgen_interface_name(built, sizeof built, out);
}

void reg_rfc2544_2p_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tRfc2544_2pStates, RFC2544_2P_NOF_STATES, inst(ctx).bTestId);
}
