// The FTP server test (type 9): the device serves anonymous FTP on the test's line with pure-ftpd
// under a control process, tells the menu the line's addresses once the server runs (record 13) and
// keeps it running until the test is stopped. The server runs in a process group of its own: the
// stop reaches this test's server and whatever it forked for its sessions, never the server of
// another test.
#include "test/core/source/test_ftpserver.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_program.h"

namespace {

enum FTPSERVER_STATE_TYPE : uint32_t {
  FTPSERVER_STATE_IDLE = 0,
  FTPSERVER_STATE_RUNNING = 1,
  FTPSERVER_STATE_KILL = 2,
};
constexpr uint32_t FTPSERVER_NOF_STATES = 3;

constexpr uint16_t TIMER_START = 1, TIMER_KILL = 2;
constexpr uint32_t START_S = 60, KILL_S = 10;

constexpr uint8_t RECORD_ADDRESSES = 13;
constexpr uint16_t RECORD_SIZE = 22;  // after the record id
// Error codes of the end record.
constexpr uint8_t ERR_ENDED = 23, ERR_NO_SERVER = 24;
// The IP profile's port of the FTP server.
constexpr std::size_t IP_PROFILE_PORT_AT = 686;

const TEST_PROGRAM_ROW_TYPE tFtpserverProgram = {
    "source/test_ftpserver", "start_ftpserver_ctrl_process", "ftpserver_ctrl_process", "start_ftpserver_process",
    37, 38, 39, 40, SIGTERM, nullptr, 1};

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
TEST_END_RECORD_TYPE &end_record() { return inst().tEndRecord; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint16_t type() { return msg_type(msg()); }
uint16_t ce_event() {
  return type() == MSG_CE_TEST_COMMON && msg_body_length(msg()) >= 2 ? get_be16(msg()->abBody) : 0xFFFF;
}
void go(uint32_t s) { adt_sm_set_state_id(&inst().ptTypeSm, s); }

void log_unhandled() {
  switch (type()) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("unhandled MSG_CE_SWITCH_RELAY_IND Relay <%d>", ce_event());
      return;
    case MSG_CC_COMMON:
      TEST_LOG("unhandled MSG_CC_COMMON event: %d", msg()->abBody[0]);
      return;
    case MSG_EXPIRY:
      return;  // not the instance's running timer
    default:
      TEST_LOG("unhandled message: %d", type());
  }
}

// The line's IPv6 address: the first address record that holds one.
const IPV6_ADDR_NUMB_TYPE *line_ipv6() {
  for (const IPV6_ADDR_INFO_TYPE &a : inst().tServiceInfoA.a1tIpv6Addr) {
    if (ipv6_address_is_valid(&a.tAddr)) return &a.tAddr;
  }
  return nullptr;
}

void send_addresses() {
  const VL_IP_INFO_TYPE &info = inst().tServiceInfoA;
  uint8_t r[RECORD_SIZE] = {};
  r[0] = ip_address_is_valid(&info.tIpAddr) ? 1 : 0;
  memcpy(&r[1], &info.tIpAddr, 4);
  const IPV6_ADDR_NUMB_TYPE *v6 = line_ipv6();
  if (v6 != nullptr) {
    r[5] = 1;
    const auto *b = reinterpret_cast<const uint8_t *>(v6);
    for (int g = 0; g < 8; ++g) put_le16(&r[6 + 2 * g], get_be16(b + 2 * g));
  }
  send_msg_mc_test_with_union(RECORD_ADDRESSES, r, sizeof r);
}

// The end report: passed after a stop, failed when the server ended by itself or never ran.
void finish() {
  stop_test_ctrl_timer();
  end_record().bResult = end_record().bError == TEST_ERROR_STOPPED ? 1 : 0;
  send_msg_mc_test_end();
  go(FTPSERVER_STATE_IDLE);
}

void program_ended() {
  int status = 0;
  if (!test_program_ended(&status)) {
    TEST_LOG("end of a server that does not run for the test, ignored");
    return;
  }
  TEST_END_RECORD_TYPE &r = end_record();
  r.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  finish();
}

void stop_server(uint8_t error) {
  end_record().bError = error;
  stop_test_ctrl_timer();
  test_program_stop_guarded(&tFtpserverProgram, TIMER_KILL, KILL_S);
  go(FTPSERVER_STATE_KILL);
}

void ftpserver_state_idle(uint32_t) {
  if (!test_cc_event(TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no FTP server runs, ignored", type(), msg()->abBody[0]);
    return;
  }
  const VL_IP_INFO_TYPE &info = inst().tServiceInfoA;
  if (!ip_address_is_valid(&info.tIpAddr) && line_ipv6() == nullptr) {
    TEST_LOG("no ip address provided, canceled start of the ftpserver");
    end_record().bError = ERR_NO_SERVER;
    finish();
    return;
  }
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  const uint16_t port = ip != nullptr ? get_be16(reinterpret_cast<const uint8_t *>(ip) + IP_PROFILE_PORT_AT) : 0;
  end_record().bError = ERR_ENDED;
  start_test_ctrl_timer(TIMER_START, START_S);
  char port_arg[16];
  snprintf(port_arg, sizeof port_arg, "-S %d", port);
  const char *argv[] = {"pure-ftpd", "--anonymousonly", "--norename", "--dontresolve", "--anonymouscancreatedirs",
                        port_arg, nullptr};
  test_program_start(&tFtpserverProgram, argv, 0);
  go(FTPSERVER_STATE_RUNNING);
}

void ftpserver_state_running(uint32_t) {
  switch (ce_event()) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started()) {
        TEST_LOG("start report of a server that is not the test's, ignored");
        return;
      }
      stop_test_ctrl_timer();
      send_addresses();
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended();
      return;
    default:
      break;
  }
  if (test_stop_or_failure()) {
    stop_server(TEST_ERROR_STOPPED);
  } else if (test_timer_expired(TIMER_START)) {
    stop_server(ERR_NO_SERVER);
  } else if (type() != MSG_CC_COMMON_INFO || msg()->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled();
  }
}

void ftpserver_state_kill(uint32_t) {
  switch (ce_event()) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started()) {
        TEST_LOG("start report of a server that is not the test's, ignored");
        return;
      }
      test_program_stop_guarded(&tFtpserverProgram, TIMER_KILL, KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended();
      return;
    default:
      break;
  }
  if (test_timer_expired(TIMER_KILL)) {
    // The server did not end on SIGTERM: killed with its sessions, its control process reaped.
    end_record().bResult = 0;
    test_program_guard_expired(&tFtpserverProgram, __LINE__);
    go(FTPSERVER_STATE_IDLE);
  } else {
    log_unhandled();
  }
}

const ADT_SM_STATE_DEF_TYPE a1tFtpserverStates[FTPSERVER_NOF_STATES] = {
    {FTPSERVER_STATE_IDLE, "FTPSERVER_STATE_IDLE", ftpserver_state_idle},
    {FTPSERVER_STATE_RUNNING, "FTPSERVER_STATE_RUNNING", ftpserver_state_running},
    {FTPSERVER_STATE_KILL, "FTPSERVER_STATE_KILL", ftpserver_state_kill},
};

}  // namespace

void reg_ftpserver_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tFtpserverStates, FTPSERVER_NOF_STATES, inst().bTestId);
}
