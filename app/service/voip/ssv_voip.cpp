// The VoIP control machine of slot 1 and what its two sub-machines share (see ssv_voip.h).
#include "service/voip/ssv_voip.h"

#include <sched.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/msg_builders.h"
#include "common_lib/spawn.h"
#include "common_lib/state_table.h"
#include "service/sv_ctrl/sv_ctrl.h"

namespace {

// The one record shared by this machine and its two sub-machines. voip::data() hands it out, and
// reg_ssv_voip_ctrl_sm zeroes it.
SSV_VOIP_TYPE g_voip;

// The IP profile's byte that names its VoIP profile (its one-byte block 2).
constexpr std::size_t IP_PROFILE_VOIP_INDEX_AT = 187;
// Ties the raw byte that profile() reads to the struct layout, so a layout change fails the build
// instead of reading a wrong byte.
static_assert(offsetof(IP_PROFILE_TYPE, abBlock2) == IP_PROFILE_VOIP_INDEX_AT);
// The first two bytes of every VoIP timer handle, written big-endian by timer_start.
constexpr uint16_t SV_TIMER_VOIP = 0x5610;
// Byte offsets in the received message where report_pid and report_status read the big-endian
// process id and status.
constexpr std::size_t PID_AT = 16, STATUS_AT = 20;

// The state ids index CTRL_STATES and kStates, so the order of those two tables must follow these
// values.
enum : uint32_t {
  VOIP_CTRL_STATE_IDLE = 0,
  VOIP_CTRL_STATE_ACTIVATED = 1,
  VOIP_CTRL_STATE_STARTING_SERVER = 2,
  VOIP_CTRL_STATE_STARTING_CLIENT = 3,
  VOIP_CTRL_STATE_STOPPING_SERVER = 4,
  VOIP_CTRL_STATE_STOPPING_CLIENT = 5,
};

#define CTRL_LOG(f, fmt, ...) sv_log("SV SSV VOIP_CTRL %d %s: \r\033[60C" fmt, __LINE__, f, ##__VA_ARGS__)

uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }

void set_state(SV_CTX_TYPE &ctx, uint32_t s) { ssv_set_state(ctx, s); }

// ---- the saved profile blocks ----

void save_profile() {
  // idle_start saves these blocks before it starts the server. Each path back to IDLE after a
  // server start restores them, so changes made to the selected profile's blocks meanwhile are
  // undone. With no selected VoIP profile nothing is saved or restored.
  VOIP_PROFILE_TYPE *p = voip::profile();
  if (p == nullptr) return;
  VOIP_SAVED_PROFILE_TYPE &s = g_voip.tSaved;
  memcpy(s.abNumberPassword, &p->abBlock0[1], sizeof s.abNumberPassword);
  memcpy(s.abRegistrar, p->abBlock1, sizeof s.abRegistrar);
  memcpy(s.abProxy, p->abBlock2, sizeof s.abProxy);
  memcpy(s.abPort, p->abBlock7, sizeof s.abPort);
}

void restore_profile() {
  VOIP_PROFILE_TYPE *p = voip::profile();
  if (p == nullptr) return;
  const VOIP_SAVED_PROFILE_TYPE &s = g_voip.tSaved;
  memcpy(&p->abBlock0[1], s.abNumberPassword, sizeof s.abNumberPassword);
  memcpy(p->abBlock1, s.abRegistrar, sizeof s.abRegistrar);
  memcpy(p->abBlock2, s.abProxy, sizeof s.abProxy);
  memcpy(p->abBlock7, s.abPort, sizeof s.abPort);
}

// ---- forwarding ----

void client_event(SV_CTX_TYPE &ctx) {
  // idle_start sets bClientUsed to 1, so this logs only before the first activation.
  if (g_voip.bClientUsed != 0) {
    ssv_voip_run_client(ctx);
  } else {
    CTRL_LOG("voip_ctrl_handle_client_event", "rcvd Event %d but VOIP_CLIENT not used", ev(ctx));
  }
}

void server_event(SV_CTX_TYPE &ctx) {
  if (g_voip.bServerUsed != 0) {
    ssv_voip_run_server(ctx);
  } else {
    CTRL_LOG("voip_ctrl_handle_server_event", "rcvd Event %d (MSG_CE_VL_COMMON) but VOIP_SERVER not used", ev(ctx));
  }
}

// Runs a machine on a message of our own in place of the current one (the current one stays).
void run_with(SV_CTX_TYPE &ctx, void (*machine)(SV_CTX_TYPE &ctx), LX_MSG_TYPE *replacement) {
  // The machine sees the replacement, and the original is put back so the table dispatch and later
  // steps of this step still see the received message.
  LX_MSG_TYPE *held = ctx.ptRecMsg;
  ctx.ptRecMsg = replacement;
  machine(ctx);
  ctx.ptRecMsg = held;
}

// A fresh MSG_CC_COMMON event 9 with an empty union, addressed to the slot.
LX_MSG_TYPE *new_deactivation(SV_CTX_TYPE &ctx) {
  // The buffer is static, so the returned pointer is valid only until the next call. The header is
  // copied from the received message, and the length counts the event byte plus the union.
  static LX_MSG_TYPE m;
  memset(&m, 0, sizeof m);
  LX_MSG_TYPE *rec = sv::msg(ctx);
  memcpy(&m, rec, LX_MSG_HEADER_SIZE);
  put_be16(&msg_bytes(&m)[0], MSG_CC_COMMON);
  put_be16(&msg_bytes(&m)[2], static_cast<uint16_t>(1 + CC_COMMON_UNION_SIZE));
  m.abBody[0] = CC_EV_DEACTIVATE;
  return &m;
}

void keep(SV_CTX_TYPE &ctx, LX_MSG_TYPE &into) {
  // Zeroed first, so every byte beyond the copied header and body is zero when the message is
  // replayed through run_with.
  memset(&into, 0, sizeof into);
  memcpy(&into, sv::msg(ctx), LX_MSG_HEADER_SIZE + voip::body_length(ctx));
}

void dispatch_ce(SV_CTX_TYPE &ctx) {
  const uint8_t e = ev(ctx);
  // Events go to the client or server sub-machine by number. The end events also record the ENDED
  // cause and move to the matching stopping state after forwarding.
  switch (e) {
    case VOIP_EV_PHONE:
    case 21: case 22: case 23: case VOIP_EV_INS_STARTED: case VOIP_EV_INS_ENDED: case VOIP_EV_RM_STARTED:
    case VOIP_EV_UA_STARTED: case VOIP_EV_UA_READY: case VOIP_EV_UA_STOP: case VOIP_EV_REGISTRATION:
    case VOIP_EV_CALL_INFO: case VOIP_EV_LOOKUP_NONE: case VOIP_EV_LOOKUP_RESULT:
      client_event(ctx);
      return;
    case VOIP_EV_SERVER_STARTED: case VOIP_EV_SERVER_READY: case VOIP_EV_SERVER_REPORT: case VOIP_EV_SERVER_STOP:
      server_event(ctx);
      return;
    case VOIP_EV_RM_ENDED:
    case VOIP_EV_UA_ENDED:
      g_voip.bStopCause = VOIP_STOP_CAUSE_ENDED;
      client_event(ctx);
      set_state(ctx, VOIP_CTRL_STATE_STOPPING_CLIENT);
      return;
    case VOIP_EV_SERVER_ENDED:
      g_voip.bStopCause = VOIP_STOP_CAUSE_ENDED;
      server_event(ctx);
      set_state(ctx, VOIP_CTRL_STATE_STOPPING_SERVER);
      return;
    default:
      CTRL_LOG("voip_ctrl_handle_ce_service_voip_common", "ignore Event %d (MSG_CE_VOIP_CTRL_COMMON)", e);
  }
}

void cc_service_common(SV_CTX_TYPE &ctx) {
  // Only event 1 is forwarded to the user agent.
  if (ev(ctx) == 1) {
    client_event(ctx);
  } else {
    CTRL_LOG("voip_ctrl_handle_cc_service_voip_client_common", "ignore Event %d (MSG_CE_VOIP_CTRL_COMMON)", ev(ctx));
  }
}

// An expiry goes to the machine whose running timer it is; a stale or foreign one is dropped.
void expiry(SV_CTX_TYPE &ctx) {
  // The server's timer is checked first. timer_expired compares the whole handle and ignores a
  // stopped timer.
  if (voip::timer_expired(ctx, g_voip.tServer.tTimer)) {
    server_event(ctx);
  } else if (voip::timer_expired(ctx, g_voip.tClient.tTimer)) {
    client_event(ctx);
  } else {
    CTRL_LOG("voip_ctrl_handle_expiry", "expiry of a timer that is not running, dropped");
  }
}

void stop_request(SV_CTX_TYPE &ctx) {
  // Cause 2 matches STOP_REQUEST. The message is kept so finish_after_client can hand it to the
  // server later.
  g_voip.bStopCause = 2;
  keep(ctx, g_voip.tStop);
  // Only while the server is still starting does it get the stop first. Otherwise the user agent
  // stops first and the server follows in finish_after_client.
  if (g_voip.bServerUsed != 0 && ssv_state(ctx) == VOIP_CTRL_STATE_STARTING_SERVER) {
    ssv_voip_run_server(ctx);
    set_state(ctx, VOIP_CTRL_STATE_STOPPING_SERVER);
  } else {
    client_event(ctx);
    set_state(ctx, VOIP_CTRL_STATE_STOPPING_CLIENT);
  }
}

void deactivation_or_failure(SV_CTX_TYPE &ctx) {
  // The event number itself is the stop cause. Deactivation is kept in tDeact and failure in
  // tFail.
  g_voip.bStopCause = ev(ctx);
  keep(ctx, ev(ctx) == CC_EV_DEACTIVATE ? g_voip.tDeact : g_voip.tFail);
  client_event(ctx);
  set_state(ctx, VOIP_CTRL_STATE_STOPPING_CLIENT);
}

// After the user agent may have stopped.
void finish_after_client(SV_CTX_TYPE &ctx) {
  // Does nothing while the agent is not idle. With no server, or with a server already idle, the
  // service goes idle. Otherwise the server is stopped with the message that stopped the agent, or
  // with a fresh deactivation when no stop was recorded or the state is not STOPPING_CLIENT.
  if (ssv_voip_client_state() != SSV_VOIP_STATE_IDLE) return;
  if (g_voip.bServerUsed == 0) {
    set_state(ctx, VOIP_CTRL_STATE_IDLE);
    return;
  }
  if (ssv_voip_server_state() == SSV_VOIP_SERVER_STATE_IDLE) {
    restore_profile();
    set_state(ctx, VOIP_CTRL_STATE_IDLE);
    return;
  }
  LX_MSG_TYPE *with = nullptr;
  if (ssv_state(ctx) == VOIP_CTRL_STATE_STOPPING_CLIENT) {
    if (g_voip.bStopCause == CC_EV_DEACTIVATE) with = &g_voip.tDeact;
    if (g_voip.bStopCause == CC_EV_FAILED) with = &g_voip.tFail;
    if (g_voip.bStopCause == 2) with = &g_voip.tStop;
  }
  run_with(ctx, ssv_voip_run_server, with != nullptr ? with : new_deactivation(ctx));
  set_state(ctx, VOIP_CTRL_STATE_STOPPING_SERVER);
}

void unhandled_cc(SV_CTX_TYPE &ctx, const char *f) { CTRL_LOG(f, "unhandled MSG_CC_COMMON event: %d", ev(ctx)); }
void unhandled(SV_CTX_TYPE &ctx, const char *f) { CTRL_LOG(f, "unhandled message: %d", voip::type(ctx)); }
// The starting states' text for the other events.
void unhandled_cc_starting(SV_CTX_TYPE &ctx, const char *f) {
  CTRL_LOG(f, "unhandled MSG_CC_COMMON event %d", ev(ctx));
}

// STARTING_CLIENT: where the start of the user agent stands after a step.
void after_client_step(SV_CTX_TYPE &ctx) {
  // A client that is neither activated nor idle leaves the state unchanged, because
  // finish_after_client then returns at once.
  if (g_voip.bClientUsed == 0) return;
  if (ssv_voip_client_state() == SSV_VOIP_STATE_ACTIVATED) {
    set_state(ctx, VOIP_CTRL_STATE_ACTIVATED);
  } else {
    finish_after_client(ctx);
  }
}

// ---- the steps of the states ----

// The step of a function that needs no state name, and the step that does nothing.
template <void (*F)(SV_CTX_TYPE &)>
constexpr STATE_STEP_TYPE<SV_CTX_TYPE> step = STATE_STEP<F>::run;
constexpr STATE_STEP_TYPE<SV_CTX_TYPE> nothing = state_nothing<SV_CTX_TYPE>;

// A step, then the start of the user agent is followed (STARTING_CLIENT).
template <void (*F)(SV_CTX_TYPE &)>
void then_after_client(SV_CTX_TYPE &ctx, const char *) {
  // The step runs first, so the check sees the sub-machine state after it.
  F(ctx);
  after_client_step(ctx);
}
// A step, then the stop of the user agent is followed.
template <void (*F)(SV_CTX_TYPE &)>
void then_finish(SV_CTX_TYPE &ctx, const char *) {
  F(ctx);
  finish_after_client(ctx);
}
// A step, then the stop of the user agent is followed while the agent stops.
template <void (*F)(SV_CTX_TYPE &)>
void then_finish_if_stopping(SV_CTX_TYPE &ctx, const char *) {
  F(ctx);
  // Only a step that moved the service to STOPPING_CLIENT follows the agent's stop.
  if (ssv_state(ctx) == VOIP_CTRL_STATE_STOPPING_CLIENT) finish_after_client(ctx);
}

// IDLE: the line is up; the server first when the profile uses it, else the user agent.
void idle_start(SV_CTX_TYPE &ctx) {
  const VOIP_PROFILE_TYPE *p = voip::profile();
  // Server use comes from abBlock13[0]. Without a selected profile there is no server.
  g_voip.bServerUsed = p != nullptr ? p->abBlock13[0] : 0;
  g_voip.bClientUsed = 1;
  if (g_voip.bServerUsed != 0) {
    save_profile();
    keep(ctx, g_voip.tStart);
    // A server already running returns with the state still IDLE.
    if (ssv_voip_server_state() == SSV_VOIP_SERVER_STATE_RUNNING) return;
    ssv_voip_run_server(ctx);
    // A server that fell back to idle at once gets its profile blocks restored, and the state
    // stays IDLE.
    if (ssv_voip_server_state() != SSV_VOIP_SERVER_STATE_IDLE) {
      set_state(ctx, VOIP_CTRL_STATE_STARTING_SERVER);
    } else {
      restore_profile();
    }
    return;
  }
  if (ssv_voip_client_state() == SSV_VOIP_STATE_ACTIVATED) return;
  ssv_voip_run_client(ctx);
  if (ssv_voip_client_state() != SSV_VOIP_STATE_IDLE) set_state(ctx, VOIP_CTRL_STATE_STARTING_CLIENT);
}

// STARTING_SERVER: once the server runs, the user agent starts.
void starting_server_report(SV_CTX_TYPE &ctx) {
  dispatch_ce(ctx);
  // dispatch_ce may already have moved the state, for example to STOPPING_SERVER on a server end,
  // and then nothing more is done here.
  if (ssv_state(ctx) != VOIP_CTRL_STATE_STARTING_SERVER) return;
  if (ssv_voip_server_state() == SSV_VOIP_SERVER_STATE_RUNNING) {
    if (ssv_voip_client_state() == SSV_VOIP_STATE_ACTIVATED) {
      set_state(ctx, VOIP_CTRL_STATE_ACTIVATED);
      return;
    }
    // The agent is started with the saved activation message, not with the current report.
    run_with(ctx, ssv_voip_run_client, &g_voip.tStart);
    set_state(ctx, VOIP_CTRL_STATE_STARTING_CLIENT);
    finish_after_client(ctx);  // an agent that could not start stops the server again
  } else if (ssv_voip_server_state() == SSV_VOIP_SERVER_STATE_IDLE) {
    restore_profile();
    set_state(ctx, VOIP_CTRL_STATE_IDLE);
  }
}
void starting_server_line_up(SV_CTX_TYPE &ctx) {
  // While the server starts, a repeated activation goes to the agent unless it is already
  // activated.
  if (ssv_voip_client_state() != SSV_VOIP_STATE_ACTIVATED) client_event(ctx);
}

// STARTING_CLIENT: the reports that tell where the start is.
void starting_client_report(SV_CTX_TYPE &ctx) {
  dispatch_ce(ctx);
  if (ssv_state(ctx) == VOIP_CTRL_STATE_STARTING_CLIENT) after_client_step(ctx);
  // Both checks run in turn, so a report that stops the agent is followed in the same step.
  if (ssv_state(ctx) == VOIP_CTRL_STATE_STOPPING_CLIENT) finish_after_client(ctx);
}
void starting_client_conf(SV_CTX_TYPE &ctx, const char *f) {
  // The function name appears twice, as the log prefix and in the text.
  CTRL_LOG(f, "%s:   rcvd not expected CC_CONF event <%d>", f, ev(ctx));
}
void starting_client_tr069(SV_CTX_TYPE &ctx, const char *) {
  CTRL_LOG("voip_ctrl_handle_cc_voip_client_tr069", "ignore Event %d (MSG_CE_VOIP_CTRL_COMMON)", ev(ctx));
}

void activated_service_common(SV_CTX_TYPE &ctx, const char *f) {
  CTRL_LOG(f, "unhandled MSG_CC_SERVICE_COMMON event: %d", ev(ctx));
}

// STOPPING_SERVER: once the server is idle the user agent stops too, or the service is idle.
void stopping_server_report(SV_CTX_TYPE &ctx) {
  dispatch_ce(ctx);
  // Nothing happens until the server is idle. An agent still running is then stopped with a fresh
  // deactivation.
  if (ssv_voip_server_state() != SSV_VOIP_SERVER_STATE_IDLE) return;
  if (ssv_voip_client_state() != SSV_VOIP_STATE_IDLE) {
    run_with(ctx, ssv_voip_run_client, new_deactivation(ctx));
    set_state(ctx, VOIP_CTRL_STATE_STOPPING_CLIENT);
    finish_after_client(ctx);
  } else {
    restore_profile();
    set_state(ctx, VOIP_CTRL_STATE_IDLE);
  }
}
void stopping_server_expiry(SV_CTX_TYPE &ctx) {
  // The service goes idle only when both the server and the agent are idle after the expiry.
  expiry(ctx);
  if (ssv_voip_server_state() == SSV_VOIP_SERVER_STATE_IDLE && ssv_voip_client_state() == SSV_VOIP_STATE_IDLE) {
    restore_profile();
    set_state(ctx, VOIP_CTRL_STATE_IDLE);
  }
}

// ---- the tables ----

using VOIP_CTRL_ROW_TYPE = STATE_ROW_TYPE<SV_CTX_TYPE>;
// Matches any event number of the row's message type.
constexpr int16_t ANY_EVENT = STATE_ANY_EVENT;

// The stop request (MSG_CC_COMMON 2), a test's release and a line failure: the service stops.
inline constexpr uint8_t STOP_REQUEST = 2;
// clang-format off
#define VOIP_ROWS_STOP_TAKEN \
  {MSG_CC_COMMON, STOP_REQUEST, nothing}, {MSG_CC_COMMON, CC_EV_DEACTIVATE, nothing}, \
  {MSG_CC_COMMON, CC_EV_FAILED, nothing}, {MSG_CC_COMMON, ANY_EVENT, unhandled_cc}
// clang-format on

constexpr VOIP_CTRL_ROW_TYPE IDLE_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_ACTIVATED, step<idle_start>},
    {MSG_CC_COMMON, ANY_EVENT, unhandled_cc_starting},
};
// Stop, deactivation and failure each have their own step here. Other MSG_CC_COMMON events are
// logged.
constexpr VOIP_CTRL_ROW_TYPE STARTING_SERVER_ROWS[] = {
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, step<starting_server_report>},
    {MSG_CC_COMMON, CC_EV_ACTIVATED, step<starting_server_line_up>},
    {MSG_CC_COMMON, STOP_REQUEST, step<stop_request>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<deactivation_or_failure>},
    {MSG_CC_COMMON, CC_EV_FAILED, step<deactivation_or_failure>},
    {MSG_CC_COMMON, ANY_EVENT, unhandled_cc_starting},
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, step<cc_service_common>},
    {MSG_EXPIRY, ANY_EVENT, step<expiry>},
};
// Only CC_CONF event 1 and TR069 event 3 reach the agent. Each step is followed by
// after_client_step.
constexpr VOIP_CTRL_ROW_TYPE STARTING_CLIENT_ROWS[] = {
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, step<starting_client_report>},
    {MSG_CC_CONF, 1, then_after_client<client_event>},
    {MSG_CC_CONF, ANY_EVENT, starting_client_conf},
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, then_after_client<cc_service_common>},
    {MSG_CC_TR069, 3, then_after_client<client_event>},
    {MSG_CC_TR069, ANY_EVENT, starting_client_tr069},
    {MSG_EXPIRY, ANY_EVENT, then_after_client<expiry>},
    {MSG_CC_COMMON, STOP_REQUEST, then_finish<stop_request>},
    {MSG_CC_COMMON, ANY_EVENT, unhandled_cc},
};
// Only service events 4 and 5 reach the agent. A report that moves the state to STOPPING_CLIENT is
// followed at once.
constexpr VOIP_CTRL_ROW_TYPE ACTIVATED_ROWS[] = {
    {MSG_CC_COMMON, STOP_REQUEST, then_finish<stop_request>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, then_finish<deactivation_or_failure>},
    {MSG_CC_COMMON, CC_EV_FAILED, then_finish<deactivation_or_failure>},
    {MSG_CC_COMMON, ANY_EVENT, unhandled_cc},
    {MSG_CC_SERVICE_COMMON, 4, step<client_event>},
    {MSG_CC_SERVICE_COMMON, 5, step<client_event>},
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, activated_service_common},
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, then_finish_if_stopping<dispatch_ce>},
    {MSG_EXPIRY, ANY_EVENT, step<expiry>},
};
// Stop, deactivation and failure are taken without effect, since a stop is already under way.
constexpr VOIP_CTRL_ROW_TYPE STOPPING_CLIENT_ROWS[] = {
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, then_finish_if_stopping<dispatch_ce>},
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, then_finish_if_stopping<cc_service_common>},
    {MSG_EXPIRY, ANY_EVENT, then_finish_if_stopping<expiry>},
    VOIP_ROWS_STOP_TAKEN,
};
// Here too those three messages are taken without effect.
constexpr VOIP_CTRL_ROW_TYPE STOPPING_SERVER_ROWS[] = {
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, step<stopping_server_report>},
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, step<cc_service_common>},
    {MSG_EXPIRY, ANY_EVENT, step<stopping_server_expiry>},
    VOIP_ROWS_STOP_TAKEN,
};
#undef VOIP_ROWS_STOP_TAKEN

// By state id; a message no row takes is unhandled.
constexpr STATE_TABLE_TYPE<SV_CTX_TYPE> CTRL_STATES[] = {
    state_table("voip_ctrl_inst_state_idle", IDLE_ROWS, unhandled),
    state_table("voip_ctrl_inst_state_activated", ACTIVATED_ROWS, unhandled),
    state_table("voip_ctrl_inst_state_starting_server", STARTING_SERVER_ROWS, unhandled),
    state_table("voip_ctrl_inst_state_starting_client", STARTING_CLIENT_ROWS, unhandled),
    state_table("voip_ctrl_inst_state_stopping_server", STOPPING_SERVER_ROWS, unhandled),
    state_table("voip_ctrl_inst_state_stopping_client", STOPPING_CLIENT_ROWS, unhandled),
};

// The state is used as an index, so it must be one of the six ids.
void run(SV_CTX_TYPE &ctx, uint32_t state) { state_run(ctx, CTRL_STATES[state], voip::type(ctx), ev(ctx)); }

void voip_ctrl_inst_state_idle(SV_CTX_TYPE &ctx) { run(ctx, VOIP_CTRL_STATE_IDLE); }
void voip_ctrl_inst_state_activated(SV_CTX_TYPE &ctx) { run(ctx, VOIP_CTRL_STATE_ACTIVATED); }
void voip_ctrl_inst_state_starting_server(SV_CTX_TYPE &ctx) { run(ctx, VOIP_CTRL_STATE_STARTING_SERVER); }
void voip_ctrl_inst_state_starting_client(SV_CTX_TYPE &ctx) { run(ctx, VOIP_CTRL_STATE_STARTING_CLIENT); }
void voip_ctrl_inst_state_stopping_server(SV_CTX_TYPE &ctx) { run(ctx, VOIP_CTRL_STATE_STOPPING_SERVER); }
void voip_ctrl_inst_state_stopping_client(SV_CTX_TYPE &ctx) { run(ctx, VOIP_CTRL_STATE_STOPPING_CLIENT); }

// Registers the six states with the state machine, each calling run with its own id.
const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(VOIP_CTRL_STATE_IDLE, voip_ctrl_inst_state_idle),
    LINE_STATE_DEF(VOIP_CTRL_STATE_ACTIVATED, voip_ctrl_inst_state_activated),
    LINE_STATE_DEF(VOIP_CTRL_STATE_STARTING_SERVER, voip_ctrl_inst_state_starting_server),
    LINE_STATE_DEF(VOIP_CTRL_STATE_STARTING_CLIENT, voip_ctrl_inst_state_starting_client),
    LINE_STATE_DEF(VOIP_CTRL_STATE_STOPPING_SERVER, voip_ctrl_inst_state_stopping_server),
    LINE_STATE_DEF(VOIP_CTRL_STATE_STOPPING_CLIENT, voip_ctrl_inst_state_stopping_client),
};

// ---- control processes ----

struct Program {
  // The slot, the event numbers reported at start and at end, the real-time flag, and an optional
  // hook run before exec.
  uint8_t bSlot, bStarted, bEnded, bRealtime;
  void (*fpBeforeExec)(void *);
};
// start_program picks the record: 1 for a real-time program, 2 for the server, 0 otherwise.
Program g_programs[3];  // ins.voip / rm.voip, the user agent, the server: one of each at a time

// The process id goes in union bytes 0..3 and the status in bytes 4..7, both big-endian, sent to
// IPC_SV_CTRL with the slot as service id.
void report(const Program *p, uint8_t event, int32_t pid, int32_t status) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = p->bSlot;
  uint8_t u[CE_SERVICE_COMMON_UNION_SIZE] = {};
  put_be32(&u[0], static_cast<uint32_t>(pid));
  put_be32(&u[4], static_cast<uint32_t>(status));
  send_ce_service_common_with_union(event, IPC_SV_CTRL, &c, u);
}

void on_started(void *user, int32_t pid) {
  const auto *p = static_cast<const Program *>(user);
  if (p->bRealtime != 0) {
    // Right after the fork the control process gives the user agent, which carries the calls'
    // audio, the highest real-time priority. An agent that cannot have it does not run: the text
    // at severity 3 (with the error), the agent ended at once; its end is reported as every end of
    // the program is, so that the service ends with it.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_RR);
    if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &sp) != 0) {
      error_report(7, SEV_ERRNO, "Error on sched_setscheduler");
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  // The start is reported even after a kill, so the end reported by on_ended follows a known
  // start.
  report(p, p->bStarted, pid, 0);
}

void on_ended(void *user, int32_t pid, int32_t status) {
  const auto *p = static_cast<const Program *>(user);
  report(p, p->bEnded, pid, status);
}

// The hook receives the Program record itself as its argument.
void before_exec(void *user) {
  const auto *p = static_cast<const Program *>(user);
  if (p->fpBeforeExec != nullptr) p->fpBeforeExec(user);
}

}  // namespace

namespace voip {

SSV_VOIP_TYPE &data() { return g_voip; }

// The index byte is read raw. An index of NOF_VOIP_PROFILES or more gives nullptr, as does no
// selected IP profile.
VOIP_PROFILE_TYPE *profile() {
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  if (ip == nullptr) return nullptr;
  const uint8_t index = reinterpret_cast<const uint8_t *>(ip)[IP_PROFILE_VOIP_INDEX_AT];
  return index < NOF_VOIP_PROFILES ? &sv::conf().a1tVoipProfile[index] : nullptr;
}

uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
const uint8_t *bytes(SV_CTX_TYPE &ctx) { return msg_bytes(sv::msg(ctx)); }
uint16_t body_length(SV_CTX_TYPE &ctx) { return msg_body_length(sv::msg(ctx)); }

void timer_start(SV_CTX_TYPE &ctx, VOIP_TIMER_TYPE &t, uint8_t owner, uint8_t id, uint32_t seconds) {
  // Any running timer is stopped first. The handle holds SV_TIMER_VOIP in bytes 0..1, the slot in
  // byte 2, and owner and id as two nibbles in byte 3, so owner 2 with id 3 gives 0x23. bId 0
  // means not running, so id must not be 0.
  timer_stop(t);
  memset(&t.tHandle, 0, sizeof t.tHandle);
  put_be16(t.tHandle.abId, SV_TIMER_VOIP);
  t.tHandle.abId[2] = sv_slot(ctx);
  t.tHandle.abId[3] = static_cast<uint8_t>(owner << 4 | id);
  t.bId = id;
  start_timer(&t.tHandle, seconds);
}

void timer_stop(VOIP_TIMER_TYPE &t) {
  // Only a timer marked running is stopped at the timer service.
  if (t.bId != 0) stop_timer(&t.tHandle);
  t.bId = 0;
}

bool timer_expired(SV_CTX_TYPE &ctx, const VOIP_TIMER_TYPE &t) {
  // Matches only MSG_EXPIRY messages whose body holds a whole handle equal to this one. A stopped
  // timer never matches, so a late expiry is dropped.
  if (t.bId == 0 || type(ctx) != MSG_EXPIRY || body_length(ctx) < TIMER_HANDLE_SIZE) return false;
  return memcmp(&bytes(ctx)[LX_MSG_HEADER_SIZE], &t.tHandle, TIMER_HANDLE_SIZE) == 0;
}

void send_ce(SV_CTX_TYPE &ctx, uint8_t event, uint8_t dest, const uint8_t *u, std::size_t n) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = sv_slot(ctx);
  c.eSender = IPC_SV_CTRL;
  uint8_t un[CE_SERVICE_COMMON_UNION_SIZE] = {};
  // At most the union size is copied, the rest stays zero, and a null source sends an all-zero
  // union.
  if (u != nullptr) memcpy(un, u, n < sizeof un ? n : sizeof un);
  send_ce_service_common_with_union(event, dest, &c, un);
}

void send_result(SV_CTX_TYPE &ctx, uint8_t code) {
  uint8_t u[MC_SERVICE_UNION_SIZE] = {};
  u[0] = code;
  send_msg_mc_service_with_union(ctx, VOIP_MC_RESULT, u);
}

void start_program(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, const char *function, const char *const *argv,
                   uint8_t started, uint8_t ended, bool realtime, void (*before)(void *)) {
  // The record is overwritten on each start of its kind.
  Program &p = g_programs[realtime ? 1 : started == VOIP_EV_SERVER_STARTED ? 2 : 0];
  p = Program{sv_slot(ctx), started, ended, static_cast<uint8_t>(realtime ? 1 : 0), before};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = function;
  c.ppcArgv = argv;
  c.pvUser = &p;
  c.fpStarted = on_started;
  c.fpEnded = on_ended;
  c.fpBeforeExec = before_exec;
  c.iCpu = -1;
  // Output is kept only when a before-exec hook is given.
  c.boKeepOutput = before != nullptr ? 1 : 0;
  program_start(run, &c);
}

pid_t report_pid(SV_CTX_TYPE &ctx) {
  // The body must reach the pid's last byte: 1 + 16 - 15 + 4 = 6. A shorter body gives pid 0, and
  // the status needs a length of 10.
  return body_length(ctx) >= 1 + PID_AT - 15 + 4 ? static_cast<pid_t>(get_be32(&bytes(ctx)[PID_AT])) : 0;
}

int report_status(SV_CTX_TYPE &ctx) {
  return body_length(ctx) >= 1 + STATUS_AT - 15 + 4 ? static_cast<int>(get_be32(&bytes(ctx)[STATUS_AT])) : 0;
}

bool keep_pid(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE &run, const char *what) {
  const pid_t pid = report_pid(ctx);
  // A start counts only when program_started accepts the pid for this program record. Otherwise it
  // is logged and dropped.
  if (!program_started(&run, pid)) {
    sv_log("SV SSV VOIP: start of %s <%d> that is not its program, dropped", what, static_cast<int>(pid));
    return false;
  }
  return true;
}

bool reap(SV_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE &run, const char *what) {
  const pid_t pid = report_pid(ctx);
  // An end counts only when program_ended accepts the pid as this record's running program.
  if (!program_ended(&run, pid)) {
    sv_log("SV SSV VOIP: end of %s <%d> that is not running, dropped", what, static_cast<int>(pid));
    return false;
  }
  return true;
}

}  // namespace voip

void reg_ssv_voip_ctrl_sm(SV_CTX_TYPE &ctx) {
  // A second start in one process (tests) begins from nothing, as the first.
  if (g_voip.ptServerSm != nullptr) adt_sm_free(&g_voip.ptServerSm);
  if (g_voip.ptClientSm != nullptr) adt_sm_free(&g_voip.ptClientSm);
  memset(&g_voip, 0, sizeof g_voip);
  // The six states are registered before the server and client sub-machines, which share g_voip.
  ssv_register(ctx, kStates, 6);
  reg_ssv_voip_server_sm(ctx);
  reg_ssv_voip_sm(ctx);
}
