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

}  // namespace

const TEST_PROGRAM_ROW_TYPE tFtpserverProgram = {
    "source/test_ftpserver", "start_ftpserver_ctrl_process", "ftpserver_ctrl_process", "start_ftpserver_process",
    37, 38, 39, 40, SIGTERM, nullptr, 1};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON && msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("unhandled MSG_CE_SWITCH_RELAY_IND Relay <%d>", ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      return;  // not the instance's running timer
    default:
      TEST_LOG("unhandled message: %d", type(ctx));
  }
}

// The line's IPv6 address: the first address record that holds one.
const IPV6_ADDR_NUMB_TYPE *line_ipv6(TEST_CTX_TYPE &ctx) {
  for (const IPV6_ADDR_INFO_TYPE &a : inst(ctx).tServiceInfoA.a1tIpv6Addr) {
    if (ipv6_address_is_valid(&a.tAddr)) return &a.tAddr;
  }
  return nullptr;
}

void send_addresses(TEST_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  uint8_t r[RECORD_SIZE] = {};
  r[0] = ip_address_is_valid(&info.tIpAddr) ? 1 : 0;
  memcpy(&r[1], &info.tIpAddr, 4);
  const IPV6_ADDR_NUMB_TYPE *v6 = line_ipv6(ctx);
  if (v6 != nullptr) {
    r[5] = 1;
    const auto *b = reinterpret_cast<const uint8_t *>(v6);
    for (int g = 0; g < 8; ++g) put_le16(&r[6 + 2 * g], get_be16(b + 2 * g));
  }
  send_msg_mc_test_with_union(ctx, RECORD_ADDRESSES, r, sizeof r);
}

// The end report: passed after a stop, failed when the server ended by itself or never ran.
void finish(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  end_record(ctx).bResult = end_record(ctx).bError == TEST_ERROR_STOPPED ? 1 : 0;
  send_msg_mc_test_end(ctx);
  go(ctx, FTPSERVER_STATE_IDLE);
}

void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    TEST_LOG("end of a server that does not run for the test, ignored");
    return;
  }
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  finish(ctx);
}

void stop_server(TEST_CTX_TYPE &ctx, uint8_t error) {
  end_record(ctx).bError = error;
  stop_test_ctrl_timer(ctx);
  test_program_stop_guarded(ctx, &tFtpserverProgram, TIMER_KILL, KILL_S);
  go(ctx, FTPSERVER_STATE_KILL);
}

void ftpserver_state_idle(TEST_CTX_TYPE &ctx) {
  if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no FTP server runs, ignored", type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  if (!ip_address_is_valid(&info.tIpAddr) && line_ipv6(ctx) == nullptr) {
    TEST_LOG("no ip address provided, canceled start of the ftpserver");
    end_record(ctx).bError = ERR_NO_SERVER;
    finish(ctx);
    return;
  }
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  const uint16_t port = ip != nullptr ? get_be16(reinterpret_cast<const uint8_t *>(ip) + IP_PROFILE_PORT_AT) : 0;
  end_record(ctx).bError = ERR_ENDED;
  start_test_ctrl_timer(ctx, TIMER_START, START_S);
  char port_arg[16];
  snprintf(port_arg, sizeof port_arg, "-S %d", port);
  const char *argv[] = {"pure-ftpd", "--anonymousonly", "--norename", "--dontresolve", "--anonymouscancreatedirs",
                        port_arg, nullptr};
  test_program_start(ctx, &tFtpserverProgram, argv, 0);
  go(ctx, FTPSERVER_STATE_RUNNING);
}

void ftpserver_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) {
        TEST_LOG("start report of a server that is not the test's, ignored");
        return;
      }
      stop_test_ctrl_timer(ctx);
      send_addresses(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stop_server(ctx, TEST_ERROR_STOPPED);
  } else if (test_timer_expired(ctx, TIMER_START)) {
    stop_server(ctx, ERR_NO_SERVER);
  } else if (type(ctx) != MSG_CC_COMMON_INFO || msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled(ctx);
  }
}

void ftpserver_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) {
        TEST_LOG("start report of a server that is not the test's, ignored");
        return;
      }
      test_program_stop_guarded(ctx, &tFtpserverProgram, TIMER_KILL, KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_KILL)) {
    // The server did not end on SIGTERM: killed with its sessions, its control process reaped.
    end_record(ctx).bResult = 0;
    test_program_guard_expired(ctx, &tFtpserverProgram, __LINE__);
    go(ctx, FTPSERVER_STATE_IDLE);
  } else {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tFtpserverStates[FTPSERVER_NOF_STATES] = {
    {FTPSERVER_STATE_IDLE, "FTPSERVER_STATE_IDLE", nullptr, LINE_STATE_THUNK<ftpserver_state_idle>::run},
    {FTPSERVER_STATE_RUNNING, "FTPSERVER_STATE_RUNNING", nullptr, LINE_STATE_THUNK<ftpserver_state_running>::run},
    {FTPSERVER_STATE_KILL, "FTPSERVER_STATE_KILL", nullptr, LINE_STATE_THUNK<ftpserver_state_kill>::run},
};

}  // namespace

void reg_ftpserver_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tFtpserverStates, FTPSERVER_NOF_STATES, inst(ctx).bTestId);
}
