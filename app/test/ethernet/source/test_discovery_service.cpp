// The gateway discovery service. One record per service number; the entry operations make the
// service's record current. Each target is resolved by one run of arping or ndisc6 under a control
// process; a target counts as resolved when its program reported a MAC address and ended with 0.
#include "test/ethernet/source/test_discovery_service.h"

#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/timer.h"
#include "test/ethernet/source/test_eth_port_peer.h"

namespace {

// The six states of one service's machine, in the order of a normal run. IDLE leads to STARTING,
// where the line is requested. STARTING_EXT runs one program per target. ACTIVE means every target
// is resolved. STOPPING_EXT waits while the program is asked to end. STOPPING waits while the line
// is released, then the machine returns to IDLE.
enum : uint32_t {
  DISCOVERY_S_STATE_IDLE = 0,
  DISCOVERY_S_STATE_STARTING = 1,
  DISCOVERY_S_STATE_STARTING_EXT = 2,
  DISCOVERY_S_STATE_ACTIVE = 3,
  DISCOVERY_S_STATE_STOPPING_EXT = 4,
  DISCOVERY_S_STATE_STOPPING = 5,
  DISCOVERY_S_NOF_STATES = 6,
};

// Each kind is stored at a1tTimer[kind - 1] and forms the low part of the timer id. Kinds outside
// 1..3 are rejected when an expiry is decoded, so a new kind must stay within the range that
// discovery_service_of_expiry accepts.
enum TIMER_KIND : uint8_t {
  DISCOVERY_SERVICE_TIMER_STARTING = 1,
  DISCOVERY_SERVICE_TIMER_STARTING_EXT = 2,
  DISCOVERY_SERVICE_TIMER_STOPPING = 3,
};
// Guard times in seconds. Line activation may take 22 s for IPv4 and 40 s for IPv6. Each target's
// program start, result and end re-arms the 15 s guard, and each stopping stage waits 8 s.
constexpr uint32_t GUARD_LINE_V4_S = 22, GUARD_LINE_V6_S = 40, GUARD_TARGET_S = 15, GUARD_STOP_S = 8;
// The timer id is 100 x (n + 1) + kind. Service 0's starting timer is therefore 101 and service
// 7's stopping timer is 803. The decoder splits the id by this same step, so kinds must stay below
// 100.
constexpr uint16_t TIMER_ID_STEP = 100;
// MAC_AT is the position of the six MAC bytes in the whole message (msg_bytes), not in the body.
// MAC_BODY is the shortest result body accepted: the 2-byte event plus the 6 MAC bytes.
constexpr std::size_t MAC_AT = 17;
constexpr uint16_t MAC_BODY = 2 + 6;
const char *const SOURCE = "source/test_discovery_service";
// Origins of the start failures: fork in test_ctrl, fork in the control process, exec.
constexpr uint8_t ORIGINS_ARPING[3] = {87, 88, 89}, ORIGINS_NDISC6[3] = {129, 130, 131};

// The per-slot state of one service. The registration resets it wholesale, so nothing in it
// survives a new registration.
struct DISCOVERY_SERVICE_TYPE {
  uint8_t bService;
  uint8_t bTestId;                   // the instance the service runs for
  // The owner pointer stays null until the slot is registered.
  // exec_discovery_service_state_machine ignores a slot without an owner, and
  // discovery_service_end_with_owner stops no timers for one.
  DISCOVERY_OWNER_TYPE *ptOwner;
  DISCOVERY_IP_SETTINGS_TYPE *ptSettings;
  // A timer whose dwSeq is not 0 is running. An expiry that expiry_kind consumes sets dwSeq to 0,
  // so a later stop does not touch it again.
  TIMER_HANDLE_TYPE a1tTimer[3];     // kinds 1..3
  char acIfName[16];                 // checked
  uint8_t abAddressBlock[VL_IP_INFO_IF_HEADER_SIZE];
  // The index in the owner's a1tTarget of the target whose program is running now. The MAC address
  // of a result is written to that entry.
  uint8_t bTarget;
  // Set by a clean end of the program (boProgramEnded) and by a result (boMacReceived). The
  // service moves on only when both are set, in either order.
  uint8_t boProgramEnded;
  uint8_t boMacReceived;
  uint8_t boIpv6;                    // the variant: ndisc6, else arping
  PROGRAM_RECORD_TYPE tProgram;
  // The program's argument vector, kept while its control process may still read it.
  ETH_RESOLVER_ARGV_TYPE tArgv;
  // Holds the decimal service number, which the "-Z" word of tArgv points into. It has room for
  // three digits and the terminator.
  char acService[4];
};

// The settings are kept apart from the service records so that the owner can fill settings record
// n before registering. The registration does not clear them.
DISCOVERY_SERVICE_TYPE a1tService[DISCOVERY_NOF_SERVICES];
DISCOVERY_IP_SETTINGS_TYPE a1tSettings[DISCOVERY_NOF_SERVICES];
// The service that every helper below works on. The registration and exec set it before any
// handler runs, and the handlers assume it still points at their own service.
DISCOVERY_SERVICE_TYPE *ptCur = &a1tService[0];

LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint8_t slot() { return static_cast<uint8_t>(DISCOVERY_SLOT_BASE + ptCur->bService); }
// Only sets the next state id. The handler that calls it returns, and the next message goes to the
// new state.
void go(uint32_t state) { adt_sm_set_state_id(&ptCur->ptOwner->ptSm, state); }

void discovery_log(bool error, unsigned line, const char *handler, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Text longer than ERROR_REPORT_BUFSIZE is cut by vsnprintf. Errors are printed in red and infos
// in cyan, with the caller's line and function passed in by INFO_LOG and ERROR_LOG.
void discovery_log(bool error, unsigned line, const char *handler, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%sDISCOVERY S %u %s:" LOG_COL(65) "%s" LOG_RESET,
               error ? LOG_RED : LOG_CYAN, line, handler, text);
}
#define INFO_LOG(...) discovery_log(false, __LINE__, __func__, __VA_ARGS__)
#define ERROR_LOG(...) discovery_log(true, __LINE__, __func__, __VA_ARGS__)

// ---- messages ----

void send_to_owner(uint8_t event) {
  // A 2-byte body with the event in byte 0, addressed by the service slot and test id so that the
  // owner's instance receives it. If the message cannot be created, nothing is sent; if the send
  // fails, the message is released here.
  LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_DISCOVERY, 2);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bSvcId = slot();
  m->tCtrl.bTestId = ptCur->bTestId;
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->abBody[0] = event;
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void failure(DISCOVERY_STATUS_TYPE status) {
  // The status is written before the event, so that the owner finds it when it handles
  // DISCOVERY_EV_FAILURE.
  ptCur->ptOwner->dwStatus = status;
  send_to_owner(DISCOVERY_EV_FAILURE);
}

// Asks sv_ctrl to activate or deactivate the line on slot 30 + n. The answer returns as
// MSG_CC_COMMON with that slot, which line_event checks.
void line_request(uint8_t event) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = slot();
  c.bTestId = ptCur->bTestId;
  send_cc_common(event, IPC_SV_CTRL, &c);
}

// ---- timers: id 100 x (n + 1) + kind, the test index as instance ----

void timer_start(uint8_t kind, uint32_t seconds) {
  TIMER_HANDLE_TYPE &t = ptCur->a1tTimer[kind - 1];
  // A running timer of the same kind is stopped first, so at most one timer of each kind runs per
  // service.
  if (t.dwSeq.get() != 0) stop_timer(&t);
  // Handle id bytes: the big-endian id 100 x (n + 1) + kind, then the test id, then 0. For service
  // 2 and kind 2 the id is 302.
  put_be16(t.abId, static_cast<uint16_t>(TIMER_ID_STEP * (ptCur->bService + 1) + kind));
  t.abId[2] = ptCur->bTestId;
  t.abId[3] = 0;
  start_timer(&t, seconds);
}

void timer_stop(uint8_t kind) {
  TIMER_HANDLE_TYPE &t = ptCur->a1tTimer[kind - 1];
  if (t.dwSeq.get() != 0) stop_timer(&t);
}

void timers_stop() {
  for (uint8_t k = DISCOVERY_SERVICE_TIMER_STARTING; k <= DISCOVERY_SERVICE_TIMER_STOPPING; ++k) timer_stop(k);
}

// The kind of the current expiry when it is this service's running timer of that kind, else 0.
uint8_t expiry_kind(TEST_CTX_TYPE &ctx) {
  uint8_t n = 0, kind = 0;
  // Expiries of other owners, or of another service, yield 0 before the handle is looked at.
  if (!discovery_service_of_expiry(msg(ctx), &n, &kind) || n != ptCur->bService) return 0;
  TIMER_HANDLE_TYPE &t = ptCur->a1tTimer[kind - 1];
  // The whole stored handle must equal the expiry's body. An expiry whose handle no longer matches
  // the stored one, or whose body is too short, yields 0.
  if (msg_body_length(msg(ctx)) < TIMER_HANDLE_SIZE || memcmp(msg(ctx)->abBody, &t, TIMER_HANDLE_SIZE) != 0) return 0;
  t.dwSeq.set(0);
  return kind;
}

// An expiry: true when it is of the kind the state waits for; otherwise logged (and, where the
// state says so, reported as a failure).
bool expected_expiry(TEST_CTX_TYPE &ctx, uint8_t want, bool report, const char *handler, unsigned line) {
  const uint8_t kind = expiry_kind(ctx);
  if (kind == want) return true;
  // The raw timer id from body bytes 0..1 is logged, or 0 when the body is shorter than that.
  discovery_log(true, line, handler, "service < %u >: unexpected timer < %u >", ptCur->bService,
                msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0);
  if (report) failure(DISCOVERY_STATUS_UNEXPECTED_TIMER);
  return false;
}

// ---- the program ----

struct REPORT_CTX_TYPE {
  // The addressing that the control process callbacks need, reached through their user pointer.
  // There is a single record, rewritten by every start_program.
  uint8_t bSlot;
  uint8_t bTestId;
  const uint8_t *pbOrigins;
};
REPORT_CTX_TYPE tReportCtx;

void send_program_event(const REPORT_CTX_TYPE &c, uint16_t event, uint32_t pid, uint32_t status) {
  // The event goes in body bytes 0..1. The TEST_CE_*_AT positions are message positions, so
  // LX_MSG_HEADER_SIZE is subtracted to get body indices.
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, TEST_CE_PROGRAM_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bSvcId = c.bSlot;
  m->tCtrl.bTestId = c.bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  put_be16(m->abBody, event);
  // A start carries the pid twice: truncated to 16 bits and in full 32 bits. An end carries the
  // raw wait status, which the starting state decodes with WIFEXITED.
  if (event == TEST_CE_EV_STARTED) {
    put_be16(&m->abBody[TEST_CE_PID_AT - LX_MSG_HEADER_SIZE], static_cast<uint16_t>(pid));
    put_be32(&m->abBody[TEST_CE_FULL_PID_AT - LX_MSG_HEADER_SIZE], pid);
  } else {
    put_be32(&m->abBody[TEST_CE_STATUS_AT - LX_MSG_HEADER_SIZE], status);
  }
  // The sender is IPC_TEST_CTRL, so the states receive these reports exactly like test_ctrl's
  // program reports.
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void discovery_service_send_msg_ce_test_started(void *user, int32_t pid) {
  send_program_event(*static_cast<REPORT_CTX_TYPE *>(user), TEST_CE_EV_STARTED, static_cast<uint32_t>(pid), 0);
}
void discovery_service_send_msg_ce_test_terminated(void *user, int32_t, int32_t status) {
  send_program_event(*static_cast<REPORT_CTX_TYPE *>(user), TEST_CE_EV_TERMINATED, 0, static_cast<uint32_t>(status));
}
// Named by the function that forks (both forks) or by the program's start (the exec); the log line
// first, while errno is the failure's.
void start_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const REPORT_CTX_TYPE &c = *static_cast<REPORT_CTX_TYPE *>(user);
  // Maps the failure to index 0..2 of the origins. Any value other than the two forks counts as
  // the exec.
  const unsigned i = where == CTRL_FAIL_FORK_CTRL ? 0 : where == CTRL_FAIL_FORK_PROGRAM ? 1 : 2;
  // The variant is found by pointer identity, so pbOrigins must point at one of the two arrays.
  const bool six = c.pbOrigins == ORIGINS_NDISC6;
  const char *function =
      where == CTRL_FAIL_EXEC
          ? (six ? "discovery_service_start_ndisc6_process" : "discovery_service_start_arping_process")
          : (six ? "discovery_service_start_ndisc6_ctrl_process" : "discovery_service_start_arping_ctrl_process");
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO,
               LOG_RED "DISCOVERY S %u %s:" LOG_COL(65) "%s" LOG_RESET, __LINE__, function,
               where == CTRL_FAIL_EXEC ? "Error on execlp" : "Error on fork");
  __send_mc_system_error(0, c.pbOrigins[i], 0, c.bTestId, SOURCE, __LINE__, nullptr);
}

// The service number in the word after "-Z" (the builders leave 0 there).
void name_service() {
  snprintf(ptCur->acService, sizeof ptCur->acService, "%u", ptCur->bService);
  // Walks the argument vector up to its null terminator. Only the word after the first "-Z" is
  // replaced; without a "-Z", or with "-Z" as the last word, the vector is left unchanged.
  for (std::size_t i = 0; ptCur->tArgv.apcArgv[i] != nullptr; ++i) {
    if (strcmp(ptCur->tArgv.apcArgv[i], "-Z") == 0 && ptCur->tArgv.apcArgv[i + 1] != nullptr) {
      ptCur->tArgv.apcArgv[i + 1] = ptCur->acService;
      return;
    }
  }
}

// arping asks for the target in the own subnet, else for the settings' gateway.
bool discovery_service_start_arping_ctrl_process(const DISCOVERY_TARGET_TYPE &t) {
  const DISCOVERY_IP_SETTINGS_TYPE &s = *ptCur->ptSettings;
  bool local = true;
  for (int b = 0; b < 4; ++b) {
    const uint8_t inv = static_cast<uint8_t>(~s.tNetmask.abAddr[b]);
    local = local && ((s.tIpv4.abAddr[b] | inv) == (t.tIpv4.abAddr[b] | inv));
  }
  // A false result from the argument builder reaches choose_target, which reports it as
  // DISCOVERY_STATUS_RESOLUTION.
  return eth_arping_argv(&ptCur->tArgv, ptCur->bTestId, ptCur->acIfName, s.tIpv4, local ? t.tIpv4 : s.tGateway);
}

// ndisc6 asks for the target in the own prefix, else for the default gateway: the static one, or
// the kernel's default route of the interface.
bool discovery_service_start_ndisc6_ctrl_process(const DISCOVERY_TARGET_TYPE &t) {
  const DISCOVERY_OWNER_TYPE &o = *ptCur->ptOwner;
  const DISCOVERY_IP_SETTINGS_TYPE &s = *ptCur->ptSettings;
  IPV6_ADDR_NUMB_TYPE address = t.tIpv6;
  // A target outside the own prefix is replaced by the gateway. Address mode 0 takes the gateway
  // from the kernel's routes, while any other mode uses the settings' static gateway as it stands.
  if (!ipv6_address_is_in_same_subnet(o.tOwnIpv6, t.tIpv6, o.bOwnIpv6PrefixLength)) {
    address = s.tIpv6Gateway;
    if (s.bIpv6AddressMode == 0 && !discovery_service_ipv6_gateway_found(ptCur->acIfName, &address)) {
      ERROR_LOG("service < %u >: no IPv6 default gateway on < %s >", ptCur->bService, ptCur->acIfName);
      return false;
    }
  }
  return eth_ndisc6_argv(&ptCur->tArgv, ptCur->bTestId, ptCur->acIfName, address);
}

// Runs the current target's program; false (logged) when its address cannot be had.
bool start_program() {
  const DISCOVERY_TARGET_TYPE &t = ptCur->ptOwner->a1tTarget[ptCur->bTarget];
  const bool ok = ptCur->boIpv6 ? discovery_service_start_ndisc6_ctrl_process(t)
                                : discovery_service_start_arping_ctrl_process(t);
  if (!ok) return false;
  // This runs after the builder because the builder leaves 0 in the "-Z" word.
  name_service();
  // Filled before program_start, so that the callbacks find this program's slot, test id and
  // origins.
  tReportCtx = {slot(), ptCur->bTestId, ptCur->boIpv6 ? ORIGINS_NDISC6 : ORIGINS_ARPING};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = ptCur->boIpv6 ? "discovery_service_start_ndisc6_ctrl_process" : "discovery_service_start_arping_ctrl_process";
  c.ppcArgv = ptCur->tArgv.apcArgv;
  c.pvUser = &tReportCtx;
  c.fpStarted = discovery_service_send_msg_ce_test_started;
  c.fpEnded = discovery_service_send_msg_ce_test_terminated;
  c.fpFailed = start_failed;
  c.iCpu = -1;
  c.boKeepOutput = 1;
  c.boOwnGroup = 1;
  // The outcome of the start is not checked here. A fork or exec failure arrives through
  // start_failed, so true means only that the arguments were built.
  program_start(&ptCur->tProgram, &c);
  return true;
}

// ---- the steps ----

// The next target from `from` on (entries end at the first not valid); done when none is left.
void choose_target(uint8_t from) {
  const DISCOVERY_OWNER_TYPE &o = *ptCur->ptOwner;
  const uint32_t version = ptCur->ptSettings->bIpVersion;
  // The scan stops at the first invalid entry and skips targets of the other IP version. Suppose
  // an IPv4 service has targets 0 IPv4, 1 IPv6, 2 IPv4 and 3 invalid. It picks 0, then 2 (from 1),
  // and then from 3 it reports DONE.
  for (uint8_t i = from; i < DISCOVERY_NOF_TARGETS && o.a1tTarget[i].boValid; ++i) {
    if (o.a1tTarget[i].dwIpVersion != version) continue;
    ptCur->bTarget = i;
    // Both flags are cleared and the guard is armed before the program starts, so that reports
    // from the new program are counted freshly.
    ptCur->boProgramEnded = 0;
    ptCur->boMacReceived = 0;
    timer_start(DISCOVERY_SERVICE_TIMER_STARTING_EXT, GUARD_TARGET_S);
    go(DISCOVERY_S_STATE_STARTING_EXT);
    // On failure the state stays STARTING_EXT with the guard running. The owner learns of the
    // failure from the report.
    if (!start_program()) failure(DISCOVERY_STATUS_RESOLUTION);
    return;
  }
  send_to_owner(DISCOVERY_EV_DONE);
  go(DISCOVERY_S_STATE_ACTIVE);
}

void discovery_service_next_target() {
  if (ptCur->boProgramEnded && ptCur->boMacReceived) {
    ptCur->boProgramEnded = 0;
    ptCur->boMacReceived = 0;
    choose_target(static_cast<uint8_t>(ptCur->bTarget + 1));
    return;
  }
  // Only one of the two conditions has arrived yet, so the guard is re-armed to wait for the
  // other.
  timer_start(DISCOVERY_SERVICE_TIMER_STARTING_EXT, GUARD_TARGET_S);
}

void discovery_service_stop_service() {
  line_request(TEST_EV_DEACTIVATE);
  go(DISCOVERY_S_STATE_STOPPING);
  timer_start(DISCOVERY_SERVICE_TIMER_STOPPING, GUARD_STOP_S);
}

void discovery_service_take_ipv4_info(const VL_IP_INFO_TYPE &line) {
  DISCOVERY_IP_SETTINGS_TYPE &s = *ptCur->ptSettings;
  // Keeps a copy of the line record's leading header block.
  memcpy(ptCur->abAddressBlock, &line, sizeof ptCur->abAddressBlock);
  if (s.bIpv4AddressMode == 1) {
    s.tIpv4 = line.tIpAddr;
    s.tNetmask = line.tNetmask;
    s.tGateway = line.tGateway;
  }
  // The owner always gets the settings' address: the line's address in mode 1, otherwise the
  // configured one.
  ptCur->ptOwner->tOwnIpv4 = s.tIpv4;
  if (s.bIpv4GatewayMode == 1 || s.bIpv4GatewayMode == 2) {
    // Gateway modes 1 and 2 replace the gateway with four bytes from a fixed position in the line
    // record.
    memcpy(&s.tGateway, reinterpret_cast<const uint8_t *>(&line) + 401, sizeof s.tGateway);
  }
}

void discovery_service_take_ipv6_info(const VL_IP_INFO_TYPE &line) {
  DISCOVERY_IP_SETTINGS_TYPE &s = *ptCur->ptSettings;
  DISCOVERY_OWNER_TYPE &o = *ptCur->ptOwner;
  memcpy(ptCur->abAddressBlock, &line, sizeof ptCur->abAddressBlock);
  // A static address (mode 1) is taken from the settings. Otherwise the address and prefix length
  // come from a fixed position in the line record, and the address is also written back into the
  // settings.
  if (s.bIpv6AddressMode == 1) {
    o.tOwnIpv6 = s.tIpv6;
    o.bOwnIpv6PrefixLength = s.bIpv6PrefixLength;
    return;
  }
  const uint8_t *rec = reinterpret_cast<const uint8_t *>(&line) + 269;
  memcpy(&s.tIpv6, rec, sizeof s.tIpv6);
  o.tOwnIpv6 = s.tIpv6;
  o.bOwnIpv6PrefixLength = rec[17];
}

bool discovery_event(TEST_CTX_TYPE &ctx, uint8_t ev) {
  return type(ctx) == MSG_CC_TEST_DISCOVERY && msg(ctx)->abBody[0] == ev;
}
bool line_event(TEST_CTX_TYPE &ctx, uint8_t ev) {
  // Unlike discovery_event, a line event must also carry this service's slot, so answers meant for
  // other slots are not taken.
  return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev && msg(ctx)->tCtrl.bSvcId == slot();
}
// Yields 0 when the body is too short to hold an event.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0; }

void log_unhandled(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  switch (type(ctx)) {
    case MSG_CC_TEST_DISCOVERY:
      discovery_log(false, line, handler, "service < %u >: unhandled CC_TEST_DISCOVERY_EVENT < %u >, ignoring",
                    ptCur->bService, msg(ctx)->abBody[0]);
      return;
    case MSG_CC_COMMON:
      discovery_log(false, line, handler, "service < %u >: unhandled CC_COMMON_EVENT < %u >, ignoring", ptCur->bService,
                    msg(ctx)->abBody[0]);
      return;
    case MSG_CE_TEST_COMMON:
      discovery_log(true, line, handler, "service < %u >: unhandled CE_TEST_COMMON_EVENT %d", ptCur->bService,
                    ce_event(ctx));
      return;
    default:
      discovery_log(false, line, handler, "service < %u >: unhandled message < %u >, ignoring", ptCur->bService,
                    type(ctx));
      return;
  }
}

// In a state without a guard: an expiry is logged as unexpected, any other message as unhandled.
void stray_expiry_or_unhandled(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  if (type(ctx) == MSG_EXPIRY) {
    // With want 0, an expiry that matches none of this service's running timers passes without a
    // word. Only a match of one of its running timers is logged.
    expected_expiry(ctx, 0, false, handler, line);
    return;
  }
  log_unhandled(ctx, handler, line);
}

// ---- the states ----

void discovery_service_state_idle(TEST_CTX_TYPE &ctx) {
  if (discovery_event(ctx, DISCOVERY_EV_START)) {
    // The guard length follows the variant: 40 s for IPv6 and 22 s for IPv4.
    line_request(TEST_EV_ACTIVATE);
    timer_start(DISCOVERY_SERVICE_TIMER_STARTING, ptCur->boIpv6 ? GUARD_LINE_V6_S : GUARD_LINE_V4_S);
    go(DISCOVERY_S_STATE_STARTING);
    return;
  }
  if (discovery_event(ctx, DISCOVERY_EV_STOP)) {
    // No line was requested yet, so STOPPED is answered at once and the state stays IDLE.
    send_to_owner(DISCOVERY_EV_STOPPED);
    return;
  }
  stray_expiry_or_unhandled(ctx, __func__, __LINE__);
}

void discovery_service_state_starting(TEST_CTX_TYPE &ctx) {
  if (line_event(ctx, TEST_EV_ACTIVATED)) {
    timer_stop(DISCOVERY_SERVICE_TIMER_STARTING);
    // The activation reply carries the line's IP information at TEST_CC_UNION_AT of the message.
    const VL_IP_INFO_TYPE &line = *reinterpret_cast<const VL_IP_INFO_TYPE *>(msg_bytes(msg(ctx)) + TEST_CC_UNION_AT);
    char name[16];
    // The IPv6 variant takes acIfName2 and the IPv4 variant takes acIfName. An unusable name is
    // reported with the status DISCOVERY_STATUS_LINE_TIMEOUT.
    if (!eth_interface_name(ptCur->boIpv6 ? line.acIfName2 : line.acIfName, VL_IP_IF_NAME_SIZE, name)) {
      ERROR_LOG("service < %u >: unusable interface name of the line", ptCur->bService);
      failure(DISCOVERY_STATUS_LINE_TIMEOUT);
      return;
    }
    memcpy(ptCur->acIfName, name, sizeof name);
    if (ptCur->boIpv6) {
      discovery_service_take_ipv6_info(line);
    } else {
      discovery_service_take_ipv4_info(line);
    }
    choose_target(0);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    // An expiry of another kind has already been reported as DISCOVERY_STATUS_UNEXPECTED_TIMER
    // inside expected_expiry.
    if (expected_expiry(ctx, DISCOVERY_SERVICE_TIMER_STARTING, true, __func__, __LINE__)) {
      failure(DISCOVERY_STATUS_LINE_TIMEOUT);
    }
    return;
  }
  if (discovery_event(ctx, DISCOVERY_EV_STOP)) {
    // The line was already requested, so a stop here still releases it through STOPPING.
    timers_stop();
    discovery_service_stop_service();
    return;
  }
  log_unhandled(ctx, __func__, __LINE__);
}

void discovery_service_state_starting_ext(TEST_CTX_TYPE &ctx) {
  DISCOVERY_SERVICE_TYPE &d = *ptCur;
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    const uint16_t ev = ce_event(ctx);
    if (ev == TEST_CE_EV_STARTED) {
      const uint32_t pid =
          msg_body_length(msg(ctx)) >= TEST_CE_PROGRAM_BODY ? get_be32(msg_bytes(msg(ctx)) + TEST_CE_FULL_PID_AT) : 0;
      if (!program_started(&d.tProgram, static_cast<pid_t>(pid))) {
        ERROR_LOG("service < %u >: start report of a program that is not ours, ignored", d.bService);
        return;
      }
      timer_start(DISCOVERY_SERVICE_TIMER_STARTING_EXT, GUARD_TARGET_S);
      return;
    }
    // Only the result of the running variant is taken; an NDP result in an IPv4 service falls
    // through to log_unhandled.
    if (ev == (d.boIpv6 ? EVENT_CE_TEST_NDP_RESULT : EVENT_CE_TEST_ARP_RESULT)) {
      if (msg_body_length(msg(ctx)) < MAC_BODY) {
        ERROR_LOG("service < %u >: result of %u bytes, dropped", d.bService, msg_body_length(msg(ctx)));
        return;
      }
      timer_stop(DISCOVERY_SERVICE_TIMER_STARTING_EXT);
      memcpy(d.ptOwner->a1tTarget[d.bTarget].abMac, msg_bytes(msg(ctx)) + MAC_AT, 6);
      d.boMacReceived = 1;
      discovery_service_next_target();
      return;
    }
    if (ev == TEST_CE_EV_TERMINATED) {
      if (msg_body_length(msg(ctx)) < TEST_CE_PROGRAM_BODY || !program_ended_without_pid(&d.tProgram)) {
        ERROR_LOG("service < %u >: end of a program that is not ours, ignored", d.bService);
        return;
      }
      timer_stop(DISCOVERY_SERVICE_TIMER_STARTING_EXT);
      // The end is recorded even when it fails. Only exit status 0 lets the service move on; a
      // signal or any other exit code reports DISCOVERY_STATUS_RESOLUTION.
      d.boProgramEnded = 1;
      const int status = static_cast<int>(get_be32(msg_bytes(msg(ctx)) + TEST_CE_STATUS_AT));
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        discovery_service_next_target();
      } else {
        failure(DISCOVERY_STATUS_RESOLUTION);
      }
      return;
    }
    log_unhandled(ctx, __func__, __LINE__);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    if (expected_expiry(ctx, DISCOVERY_SERVICE_TIMER_STARTING_EXT, true, __func__, __LINE__)) {
      failure(DISCOVERY_STATUS_RESOLUTION);
    }
    return;
  }
  if (discovery_event(ctx, DISCOVERY_EV_STOP)) {
    timers_stop();
    // With a program still running, it gets SIGTERM and the line is released only after its end
    // report. Without one, the line is released at once.
    if (program_running(&d.tProgram)) {
      program_stop(&d.tProgram, SIGTERM);
      timer_start(DISCOVERY_SERVICE_TIMER_STOPPING, GUARD_STOP_S);
      go(DISCOVERY_S_STATE_STOPPING_EXT);
    } else {
      discovery_service_stop_service();
    }
    return;
  }
  log_unhandled(ctx, __func__, __LINE__);
}

void discovery_service_state_active(TEST_CTX_TYPE &ctx) {
  if (discovery_event(ctx, DISCOVERY_EV_STOP)) {
    // Same sequence as discovery_service_stop_service: release the line, then wait in STOPPING
    // under the stop guard.
    line_request(TEST_EV_DEACTIVATE);
    timer_start(DISCOVERY_SERVICE_TIMER_STOPPING, GUARD_STOP_S);
    go(DISCOVERY_S_STATE_STOPPING);
    return;
  }
  stray_expiry_or_unhandled(ctx, __func__, __LINE__);
}

void discovery_service_state_stopping_ext(TEST_CTX_TYPE &ctx) {
  DISCOVERY_SERVICE_TYPE &d = *ptCur;
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    const uint16_t ev = ce_event(ctx);
    // Only an end that matches the program record leads on to the line release.
    if (ev == TEST_CE_EV_TERMINATED) {
      if (msg_body_length(msg(ctx)) < TEST_CE_PROGRAM_BODY || !program_ended_without_pid(&d.tProgram)) {
        ERROR_LOG("service < %u >: end of a program that is not ours, ignored", d.bService);
        return;
      }
      timer_stop(DISCOVERY_SERVICE_TIMER_STOPPING);
      discovery_service_stop_service();
      return;
    }
    if (ev == TEST_CE_EV_STARTED) {
      // The start report of a program whose stop came first: the stop signal goes with it.
      if (msg_body_length(msg(ctx)) >= TEST_CE_PROGRAM_BODY) {
        program_started(&d.tProgram, static_cast<pid_t>(get_be32(msg_bytes(msg(ctx)) + TEST_CE_FULL_PID_AT)));
      }
      return;
    }
    // Results that arrive after the stop are dropped without a log entry.
    if (ev == EVENT_CE_TEST_ARP_RESULT || ev == EVENT_CE_TEST_NDP_RESULT) return;
    log_unhandled(ctx, __func__, __LINE__);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    if (!expected_expiry(ctx, DISCOVERY_SERVICE_TIMER_STOPPING, true, __func__, __LINE__)) return;
    // The program did not end on SIGTERM: it is killed, so that it does not outlive the service.
    program_kill(&d.tProgram);
    // The line is released without waiting for a termination report of the killed program.
    line_request(TEST_EV_DEACTIVATE);
    timer_start(DISCOVERY_SERVICE_TIMER_STOPPING, GUARD_STOP_S);
    go(DISCOVERY_S_STATE_STOPPING);
    return;
  }
  log_unhandled(ctx, __func__, __LINE__);
}

void discovery_service_state_stopping(TEST_CTX_TYPE &ctx) {
  if (line_event(ctx, TEST_EV_DEACTIVATED)) {
    timer_stop(DISCOVERY_SERVICE_TIMER_STOPPING);
    // Reached only by a deactivation with this service's slot.
    send_to_owner(DISCOVERY_EV_STOPPED);
    go(DISCOVERY_S_STATE_IDLE);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    if (!expected_expiry(ctx, DISCOVERY_SERVICE_TIMER_STOPPING, true, __func__, __LINE__)) return;
    ERROR_LOG("service < %u >: unexpected DISCOVERY_SERVICE_TIMER_STOPPING - going to IDLE!", ptCur->bService);
    // The owner is told STOPPED even without the line's answer, so it is never left waiting for
    // one.
    send_to_owner(DISCOVERY_EV_STOPPED);
    go(DISCOVERY_S_STATE_IDLE);
    return;
  }
  log_unhandled(ctx, __func__, __LINE__);
}

// One entry per state id, DISCOVERY_S_NOF_STATES entries in all, handed to the machine at
// registration.
const ADT_SM_STATE_DEF_TYPE a1tStates[DISCOVERY_S_NOF_STATES] = {
    LINE_STATE_DEF(DISCOVERY_S_STATE_IDLE, discovery_service_state_idle),
    LINE_STATE_DEF(DISCOVERY_S_STATE_STARTING, discovery_service_state_starting),
    LINE_STATE_DEF(DISCOVERY_S_STATE_STARTING_EXT, discovery_service_state_starting_ext),
    LINE_STATE_DEF(DISCOVERY_S_STATE_ACTIVE, discovery_service_state_active),
    LINE_STATE_DEF(DISCOVERY_S_STATE_STOPPING_EXT, discovery_service_state_stopping_ext),
    LINE_STATE_DEF(DISCOVERY_S_STATE_STOPPING, discovery_service_state_stopping),
};

}  // namespace

DISCOVERY_IP_SETTINGS_TYPE *discovery_settings(uint8_t n) {
  // Yields null for n of 8 or more. The records persist across registrations.
  return n < DISCOVERY_NOF_SERVICES ? &a1tSettings[n] : nullptr;
}

bool reg_discovery_service_state_machine(TEST_CTX_TYPE &ctx, uint8_t n, DISCOVERY_OWNER_TYPE *owner) {
  if (n >= DISCOVERY_NOF_SERVICES || owner == nullptr) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "DISCOVERY S %u %s:" LOG_COL(65)
                 "service < %u >: no such service" LOG_RESET, __LINE__, __func__, n);
    return false;
  }
  ptCur = &a1tService[n];
  DISCOVERY_SERVICE_TYPE &d = *ptCur;
  // A program still running from an earlier registration of this slot is ended, and its timers
  // stopped, before the record is wiped.
  if (program_running(&d.tProgram)) program_end_with_owner(&d.tProgram);
  if (d.ptOwner != nullptr) timers_stop();
  d = DISCOVERY_SERVICE_TYPE{};
  d.bService = n;
  // The test id comes from the current instance, and every later message and timer of this service
  // carries it.
  d.bTestId = ctx.ptInst->bTestId;
  d.ptOwner = owner;
  d.ptSettings = &a1tSettings[n];
  const uint8_t version = d.ptSettings->bIpVersion;
  // ptCur, the owner and the settings are set before this branch, because failure() needs them to
  // address its report. No machine is created in that case.
  if (version > 1) {
    INFO_LOG("service < %u >: unexpected IP-version < %u > - stop here!", n, version);
    failure(DISCOVERY_STATUS_IP_VERSION);
    return true;
  }
  d.boIpv6 = version == 1;
  adt_sm_new_with_states(&owner->ptSm, a1tStates, DISCOVERY_S_NOF_STATES);
  return true;
}

void exec_discovery_service_state_machine(TEST_CTX_TYPE &ctx, uint8_t n) {
  // Messages for a slot that was never registered are ignored.
  if (n >= DISCOVERY_NOF_SERVICES || a1tService[n].ptOwner == nullptr) return;
  ptCur = &a1tService[n];
  adt_sm_exec_state_with(&ptCur->ptOwner->ptSm, &ctx);
}

bool discovery_service_of_expiry(const LX_MSG_TYPE *m, uint8_t *n, uint8_t *kind) {
  if (msg_type(m) != MSG_EXPIRY || msg_body_length(m) < TIMER_HANDLE_SIZE) return false;
  const uint16_t id = get_be16(m->abBody);
  // For id 203: service 2 gives n 1, and remainder 3 gives kind 3 (stopping). For id 305 the kind
  // 5 is rejected, and any id below 100 gives service 0, which is rejected too.
  const uint16_t service = static_cast<uint16_t>(id / TIMER_ID_STEP);
  const uint16_t k = static_cast<uint16_t>(id % TIMER_ID_STEP);
  if (service < 1 || service > DISCOVERY_NOF_SERVICES || k < DISCOVERY_SERVICE_TIMER_STARTING ||
      k > DISCOVERY_SERVICE_TIMER_STOPPING) {
    return false;
  }
  *n = static_cast<uint8_t>(service - 1);
  *kind = static_cast<uint8_t>(k);
  return true;
}

void discovery_service_end_with_owner(uint8_t n) {
  if (n >= DISCOVERY_NOF_SERVICES) return;
  DISCOVERY_SERVICE_TYPE &d = a1tService[n];
  // The program is ended even when the slot was never registered.
  program_end_with_owner(&d.tProgram);
  DISCOVERY_SERVICE_TYPE *keep = ptCur;
  // timers_stop works on ptCur, so ptCur is switched for the call and then restored. A handler
  // that is running keeps its own service.
  ptCur = &d;
  if (d.ptOwner != nullptr) timers_stop();
  ptCur = keep;
}

bool ipv6_address_is_in_same_subnet(const IPV6_ADDR_NUMB_TYPE &own, const IPV6_ADDR_NUMB_TYPE &other,
                                     uint8_t prefix_length) {
  // Example with prefix 60: 7 whole bytes are compared, then the high 4 bits of byte 7 under the
  // mask 0xF0. Prefix 0 compares nothing and is always true, and any prefix of 128 or more
  // compares all 16 bytes.
  const unsigned bits = prefix_length >= 128 ? 128 : prefix_length;
  const unsigned whole = bits / 8, rest = bits % 8;
  if (memcmp(own.abAddr, other.abAddr, whole) != 0) return false;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (own.abAddr[whole] & mask) == (other.abAddr[whole] & mask);
}

bool discovery_service_ipv6_gateway_found(const char *ifname, IPV6_ADDR_NUMB_TYPE *gateway) {
  char name[16];
  if (!eth_interface_name(ifname, VL_IP_IF_NAME_SIZE, name)) return false;
  // if_nametoindex returns 0 for an interface that does not exist.
  const int index = static_cast<int>(if_nametoindex(name));
  if (index == 0) return false;
  nl_sock *sock = nl_socket_alloc();
  if (sock == nullptr) return false;
  bool found = false;
  nl_cache *cache = nullptr;
  // A failed connect leaves the cache unallocated, so only the socket is freed and the result is
  // false.
  if (nl_connect(sock, NETLINK_ROUTE) == 0 && rtnl_route_alloc_cache(sock, AF_INET6, 0, &cache) == 0) {
    for (nl_object *o = nl_cache_get_first(cache); o != nullptr && !found; o = nl_cache_get_next(o)) {
      rtnl_route *r = reinterpret_cast<rtnl_route *>(o);
      nl_addr *dst = rtnl_route_get_dst(r);
      // Only routes with destination prefix length 0 in the main table count, which are the
      // default routes.
      if (dst == nullptr || nl_addr_get_prefixlen(dst) != 0 || rtnl_route_get_table(r) != RT_TABLE_MAIN) continue;
      for (int h = 0; h < rtnl_route_get_nnexthops(r) && !found; ++h) {
        rtnl_nexthop *nh = rtnl_route_nexthop_n(r, h);
        nl_addr *gw = nh != nullptr ? rtnl_route_nh_get_gateway(nh) : nullptr;
        // The first next hop on this interface with a 16-byte gateway wins, and the search ends
        // there.
        if (gw == nullptr || rtnl_route_nh_get_ifindex(nh) != index || nl_addr_get_len(gw) != 16) continue;
        memcpy(gateway->abAddr, nl_addr_get_binary_addr(gw), 16);
        found = true;
      }
    }
    nl_cache_free(cache);
  }
  nl_socket_free(sock);
  return found;
}
