// The database sub-service (slot 13, no lines): runs the time-series database influxd (under a
// control process, events 66/67), asks its local health endpoint once a second until it answers 200
// and then tells the menu that the database runs (MSG_MC_SERVICE 14); on stop SIGQUIT and event 15.
#include <curl/curl.h>
#include <signal.h>

#include <string>

#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "service/sv_ctrl/ssv_program.h"

namespace {

// IDLE and ACTIVATED take the framework's shared values, and the two in-between states follow
// them.
enum : uint32_t {
  SSV_DATABASE_STATE_IDLE = SSV_STATE_IDLE,
  SSV_DATABASE_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_DATABASE_STATE_STARTING = 2,
  SSV_DATABASE_STATE_STOPPING = 3,
};
// ssv_timer_expired returns one of these ids, and the state handlers branch on it.
constexpr uint16_t TIMER_START_GUARD = 1, TIMER_POLL = 2, TIMER_STOP_GUARD = 3;
constexpr uint32_t START_GUARD_S = 3, POLL_S = 1, STOP_GUARD_S = 15;
constexpr uint8_t EV_STARTED = 66, EV_ENDED = 67, MC_EV_RUNNING = 14, MC_EV_STOPPED = 15;
constexpr uint8_t ORIGIN_STOP_TIMEOUT = 158;
constexpr const char *HEALTH_URL = "http://127.0.0.1:8086/health";
// A local endpoint that accepts and never answers must not stall sv_ctrl's loop.
constexpr long HEALTH_TIMEOUT_S = 2;

// Shared by every state handler and reset in reg_ssv_database_sm.
SSV_PROGRAM_TYPE g_db;

// libcurl write callback: returning size * n takes the whole chunk without storing it. Returning
// less would make curl end the transfer with a write error.
std::size_t discard(char *, std::size_t size, std::size_t n, void *) { return size * n; }

// Uses a fresh handle on each call. Returns true only when the transfer succeeded and the status
// was 200. A curl error is logged, while a non-200 answer returns false silently. A call may block
// up to HEALTH_TIMEOUT_S.
bool healthy() {
  CURL *c = curl_easy_init();
  if (c == nullptr) {
    sv_log("SV %s(): no curl handle", "ssv_database_health");
    return false;
  }
  curl_easy_setopt(c, CURLOPT_URL, HEALTH_URL);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "curl/7.58.0");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADER, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, HEALTH_TIMEOUT_S);
  // Keeps libcurl from using signals for its timeouts inside this process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  long code = 0;
  const CURLcode r = curl_easy_perform(c);
  // The status is read only after a successful transfer; otherwise code stays 0 and the result is
  // false.
  if (r == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  if (r != CURLE_OK) sv_log("SV %s(): %s: %s", "ssv_database_health", HEALTH_URL, curl_easy_strerror(r));
  return r == CURLE_OK && code == 200;
}

void report(SV_CTX_TYPE &ctx, uint8_t event) { send_msg_mc_service_with_union(ctx, event, nullptr); }

// The guard is armed before SIGQUIT, so the stopping state ends either on the program's end report
// or on this guard.
void stop_step(SV_CTX_TYPE &ctx) {
  ssv_timer_start(ctx, TIMER_STOP_GUARD, STOP_GUARD_S);
  ssv_program_signal(&g_db, SIGQUIT);
  ssv_set_state(ctx, SSV_DATABASE_STATE_STOPPING);
}

bool cc(SV_CTX_TYPE &ctx, uint8_t event) { return ssv_msg_type(ctx) == MSG_CC_COMMON && sv::event(ctx) == event; }
bool ce(SV_CTX_TYPE &ctx, uint8_t event) {
  return ssv_msg_type(ctx) == MSG_CE_SERVICE_COMMON && sv::event(ctx) == event;
}

// Stops the timers and returns to idle only when ssv_program_ended accepts the report. The caller
// decides whether to report the stop.
bool ended(SV_CTX_TYPE &ctx, const char *f) {
  if (!ssv_program_ended(ctx, &g_db, f)) return false;
  ssv_timer_stop(ctx);
  ssv_set_state(ctx, SSV_DATABASE_STATE_IDLE);
  return true;
}

// Reacts to any message without checking its type: it releases the previous run, clears timers,
// starts influxd and arms the start guard.
void ssv_state_database_idle(SV_CTX_TYPE &ctx) {
  program_release(&g_db.tRun);
  ssv_timer_stop(ctx);
  ssv_program_start(&g_db);
  ssv_timer_start(ctx, TIMER_START_GUARD, START_GUARD_S);
  ssv_set_state(ctx, SSV_DATABASE_STATE_STARTING);
}

void ssv_state_database_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_database_starting";
  if (ce(ctx, EV_STARTED)) {
    // A zero result means the report was not accepted, so no polling starts.
    if (ssv_program_started(ctx, &g_db, f) == 0) return;
    ssv_timer_start(ctx, TIMER_POLL, POLL_S);
  } else if (ce(ctx, EV_ENDED)) {
    ended(ctx, f);
  } else if (cc(ctx, SV_CC_EV_STOP) || cc(ctx, CC_EV_FAILED)) {
    stop_step(ctx);
  } else if (ssv_msg_type(ctx) == MSG_EXPIRY) {
    switch (ssv_timer_expired(ctx, f)) {
      case 0:
        return;
      case TIMER_POLL:
        if (healthy()) {
          report(ctx, MC_EV_RUNNING);
          ssv_set_state(ctx, SSV_DATABASE_STATE_ACTIVATED);
        } else {
          // The poll is re-armed after each failed check, so polling continues once a second until
          // an answer of 200 or a stop.
          ssv_timer_start(ctx, TIMER_POLL, POLL_S);
        }
        return;
      case TIMER_START_GUARD:
        sv_log("SV %s(): influxd did not start within %u s", f, START_GUARD_S);
        stop_step(ctx);
        return;
      default:
        // The unknown timer id is read from the first two body bytes of the expiry message.
        sv_log("SV %s:   unhandled Timer-Id: %d", f, get_be16(&msg_bytes(sv::msg(ctx))[LX_MSG_HEADER_SIZE]));
    }
  } else {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_database_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_database_activated";
  // The stop is reported to the menu at once, before influxd has ended.
  if (cc(ctx, SV_CC_EV_STOP) || cc(ctx, CC_EV_FAILED)) {
    report(ctx, MC_EV_STOPPED);
    stop_step(ctx);
  } else if (ce(ctx, EV_ENDED)) {
    if (ended(ctx, f)) report(ctx, MC_EV_STOPPED);
  } else {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_database_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_database_stopping";
  if (ce(ctx, EV_ENDED)) {
    if (ended(ctx, f)) report(ctx, MC_EV_STOPPED);
  } else if (ce(ctx, EV_STARTED)) {
    // An accepted start report arriving while stopping, for example after a stop during starting,
    // gets SIGQUIT again with a fresh guard.
    if (ssv_program_started(ctx, &g_db, f) != 0) stop_step(ctx);
  } else if (ssv_msg_type(ctx) == MSG_EXPIRY) {
    // Any timer expiry here is treated as the stop guard. The state returns to idle with a system
    // error and no MC_EV_STOPPED report.
    if (ssv_timer_expired(ctx, f) == 0) return;
    sv_log("SV %s(): influxd did not end within %u s of SIGQUIT", f, STOP_GUARD_S);
    __send_mc_system_error(0, ORIGIN_STOP_TIMEOUT, 0, sv_slot(ctx), "source/service_ssv_database", __LINE__, nullptr);
    ssv_set_state(ctx, SSV_DATABASE_STATE_IDLE);
  } else if (ssv_msg_type(ctx) != MSG_CE_SERVICE_REQ_COMMON) {
    ssv_unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_DATABASE_STATE_IDLE, ssv_state_database_idle),
    LINE_STATE_DEF(SSV_DATABASE_STATE_ACTIVATED, ssv_state_database_activated),
    LINE_STATE_DEF(SSV_DATABASE_STATE_STARTING, ssv_state_database_starting),
    LINE_STATE_DEF(SSV_DATABASE_STATE_STOPPING, ssv_state_database_stopping),
};

}  // namespace

// Clears g_db before filling its slot, events, failure entries and arguments, with the
// configuration path under root_path, and then registers the four states.
void reg_ssv_database_sm(SV_CTX_TYPE &ctx) {
  g_db = SSV_PROGRAM_TYPE{};
  g_db.bSlot = SV_SERVICE_DATABASE;
  g_db.bStartedEvent = EV_STARTED;
  g_db.bEndedEvent = EV_ENDED;
  g_db.pcFile = "source/service_ssv_database";
  g_db.a1tFailure[0] = {55, __LINE__, "ssv_database_start_database"};
  g_db.a1tFailure[1] = {160, __LINE__, "ssv_database_ctrl_process"};
  g_db.a1tFailure[2] = {159, __LINE__, "ssv_database_start_database_process"};
  const std::string conf = root_path("/etc/influxdb/influxdb.conf");
  ssv_program_args(&g_db, {"influxd", "-config", conf.c_str()});
  ssv_register(ctx, kStates, 4);
}
