// The maintenance sub-service (slot 12): while line 41 is up, the maintenance client zm_client runs
// (under a control process, events 55/56), joins the message system as row 73, is told to connect to
// the maker's maintenance server, and carries the menu's maintenance requests to the server and its
// reports back; the connection state goes to the menu as MSG_MC_MAINTENANCE event 1.
#include "service/maintenance/ssv_maintenance.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/settings_file.h"
#include "service/sv_ctrl/ssv_program.h"

namespace {

enum : uint32_t {
  SSV_MAINTENANCE_STATE_IDLE = SSV_STATE_IDLE,
  SSV_MAINTENANCE_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_MAINTENANCE_STATE_ACTIVATING = 2,
  SSV_MAINTENANCE_STATE_DEACTIVATING = 3,
};
// Connection states and what the menu is shown for them.
enum : uint32_t { CONN_NOT_RUNNING = 0, CONN_READY = 1, CONN_CONNECTING = 2, CONN_CONNECTED = 3, CONN_DISCONNECTING = 4 };
// Indexed by the connection state (0 to 4); the not-running and ready states both show 0, so the
// menu only tells "connecting" (1), "connected" (2) and "disconnecting" (3) apart.
constexpr uint8_t kDisplay[] = {0, 0, 1, 2, 3};
// Timer uses.
constexpr uint16_t TIMER_START_WAIT = 1, TIMER_STOP_GUARD = 2, TIMER_RECONNECT = 3;
constexpr uint32_t START_WAIT_S = 3, STOP_GUARD_S = 10, RECONNECT_S = 2;
// Events.
constexpr uint8_t EV_READY = 54, EV_STARTED = 55, EV_ENDED = 56, EV_CONNECT = 57, EV_CONNECTED = 58, EV_DISCONNECT = 59,
                  EV_LOST = 60, MC_EV_CONNECTION = 1;
// Sent to the client with each connect request, big-endian, right after the host field.
constexpr uint16_t MAINTENANCE_PORT = 9999;
// The host field's size, its terminator included; on_setting keeps only names of at most 49
// characters, so the field always ends in a zero byte.
constexpr std::size_t HOST_SIZE = 50;

constexpr const char *SETTINGS_FILE = "/etc/maintenance.conf";
constexpr const char *DEFAULT_HOST = "maintenance.zelvo-device.net";

// dwConnState is the state last sent to the menu; a stop request and the reconnect timer read it
// to choose their next step.
struct Maintenance {
  SSV_PROGRAM_TYPE tClient;
  uint32_t dwConnState;
};
Maintenance g;

// The menu is sent the state on every call, even when it has not changed.
void report_state(SV_CTX_TYPE &ctx, uint32_t state) {
  g.dwConnState = state;
  uint8_t u[MC_MAINTENANCE_UNION_SIZE] = {};
  u[0] = kDisplay[state];
  send_msg_mc_maintenance_with_union(ctx, MC_EV_CONNECTION, u);
}

// The settings_file_read callback: user points to a HOST_SIZE buffer that already holds the
// default, and only a non-empty value short enough to fit replaces it.
void on_setting(const char *key, const char *value, void *user) {
  if (strcmp(key, "maintenance_host") != 0) return;
  // An empty setting names no server: the client would be told to connect to nothing.
  if (value[0] == '\0') {
    sv_log("SV maintenance_host in %s is empty, not used", SETTINGS_FILE);
    return;
  }
  if (strlen(value) >= HOST_SIZE) {
    sv_log("SV maintenance_host in %s is longer than %zu characters, not used", SETTINGS_FILE, HOST_SIZE - 1);
    return;
  }
  snprintf(static_cast<char *>(user), HOST_SIZE, "%s", value);
}

// Only EV_CONNECT carries data: the host's bytes at offset 0, unterminated but followed by the
// zeroed rest of the union, and the port at offset HOST_SIZE; every other event goes with an
// all-zero union.
void send_to_client(SV_CTX_TYPE &ctx, uint8_t event) {
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  uint8_t u[CE_SERVICE_COMMON_UNION_SIZE] = {};
  if (event == EV_CONNECT) {
    // The host is looked up again for each connect, so a changed settings file counts from the
    // next connect.
    const std::string host = ssv_maintenance_host();
    memcpy(u, host.data(), host.size());
    put_be16(&u[HOST_SIZE], MAINTENANCE_PORT);
  }
  send_ce_service_common_with_union(event, IPC_EXT_ZM_CLIENT, &c, u);
}

// The client answers later with EV_CONNECTED or EV_LOST; until then the menu shows "connecting".
void connect(SV_CTX_TYPE &ctx) {
  send_to_client(ctx, EV_CONNECT);
  report_state(ctx, CONN_CONNECTING);
}

void start_client(SV_CTX_TYPE &ctx) {
  report_state(ctx, CONN_NOT_RUNNING);
  ssv_program_start(&g.tClient);
  // The start wait is armed here; its expiry is acted on only when ssv_program_restart_due accepts
  // it.
  ssv_timer_start(ctx, TIMER_START_WAIT, START_WAIT_S);
  ssv_set_state(ctx, SSV_MAINTENANCE_STATE_ACTIVATING);
}

void terminate_client(SV_CTX_TYPE &ctx) {
  // The guard runs before the signal; when it expires in DEACTIVATING, a client that still has a
  // pid is signalled again.
  ssv_timer_start(ctx, TIMER_STOP_GUARD, STOP_GUARD_S);
  ssv_program_signal(&g.tClient, SIGTERM);
}

bool cc(SV_CTX_TYPE &ctx, uint8_t event) { return ssv_msg_type(ctx) == MSG_CC_COMMON && sv::event(ctx) == event; }
bool ce(SV_CTX_TYPE &ctx, uint8_t event) {
  return ssv_msg_type(ctx) == MSG_CE_SERVICE_COMMON && sv::event(ctx) == event;
}
bool stop_request(SV_CTX_TYPE &ctx) {
  // All three messages mean "stop" in ACTIVATING; the ACTIVATED state handles CC_EV_FAILED on its
  // own, without a polite disconnect.
  return cc(ctx, SV_CC_EV_STOP) || cc(ctx, CC_EV_DEACTIVATE) || cc(ctx, CC_EV_FAILED);
}

// The client ended: a running service starts it again, at once when it ran a while, else after a
// growing delay; a stopping one is done.
void client_ended(SV_CTX_TYPE &ctx, const char *f) {
  // The rest runs only when ssv_program_ended accepts the end report for this client.
  if (!ssv_program_ended(ctx, &g.tClient, f)) return;
  ssv_timer_stop(ctx);
  // The client's send queue is closed before any restart.
  close_snd_msg_queue(IPC_EXT_ZM_CLIENT);
  report_state(ctx, CONN_NOT_RUNNING);
  if (ssv_state(ctx) == SSV_MAINTENANCE_STATE_DEACTIVATING) {
    ssv_set_state(ctx, SSV_MAINTENANCE_STATE_IDLE);
    return;
  }
  // When no delayed restart is due, the client starts again at once; otherwise the service waits
  // in ACTIVATING for the expiry that ssv_program_restart_due accepts.
  if (!ssv_program_restart_later(&g.tClient)) {
    start_client(ctx);
    return;
  }
  ssv_set_state(ctx, SSV_MAINTENANCE_STATE_ACTIVATING);
}

void store_client_pid(SV_CTX_TYPE &ctx, const char *f) { ssv_program_started(ctx, &g.tClient, f); }

void ssv_state_maintenance_idle(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_maintenance_idle";
  if (cc(ctx, CC_EV_ACTIVATED)) {
    start_client(ctx);
  } else if (!cc(ctx, SV_CC_EV_STOP) && !cc(ctx, CC_EV_FAILED)) {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_maintenance_activating(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_maintenance_activating";
  if (ce(ctx, EV_STARTED)) {
    store_client_pid(ctx, f);
  } else if (ce(ctx, EV_READY)) {
    // The start wait is over. The menu sees "ready" first, and then "connecting" from connect,
    // which runs after the state change.
    ssv_timer_stop(ctx);
    report_state(ctx, CONN_READY);
    ssv_set_state(ctx, SSV_MAINTENANCE_STATE_ACTIVATED);
    connect(ctx);
  } else if (ce(ctx, EV_ENDED)) {
    client_ended(ctx, f);
  } else if (stop_request(ctx)) {
    // Without a running client, only a pending restart can be left; it is cancelled so nothing
    // starts after the stop.
    if (!program_running(&g.tClient.tRun)) {
      // Waiting for the restart of a client that ended: nothing runs.
      ssv_program_cancel_restart(&g.tClient);
      ssv_set_state(ctx, SSV_MAINTENANCE_STATE_IDLE);
      return;
    }
    terminate_client(ctx);
    ssv_set_state(ctx, SSV_MAINTENANCE_STATE_DEACTIVATING);
  } else if (ssv_msg_type(ctx) == MSG_EXPIRY && ssv_program_restart_due(ctx, &g.tClient)) {
    start_client(ctx);
  } else {
    ssv_unhandled(ctx, f);
  }
}

void relay_report(SV_CTX_TYPE &ctx, const char *f) {
  uint8_t u[SSV_MAINTENANCE_UNION_SIZE];
  LX_MSG_TYPE *m = sv::msg(ctx);
  // The whole message, header included, is converted into the union of the menu message, which
  // keeps the client's event number.
  const int r = ssv_maintenance_report(msg_bytes(m), LX_MSG_HEADER_SIZE + msg_body_length(m), u);
  if (r < 0) {
    sv_log("SV %s:   MSG_CE_MAINTENANCE event %d with %u body bytes too short, dropped", f, sv::event(ctx),
           msg_body_length(m));
  } else if (r == 0) {
    sv_log("SV %s:   unhandled MSG_CE_MAINTENANCE event: %d", f, sv::event(ctx));
  } else {
    send_msg_mc_maintenance_with_union(ctx, sv::event(ctx), u);
  }
}

void relay_request(SV_CTX_TYPE &ctx, const char *f) {
  LX_MSG_TYPE *m = sv::msg(ctx);
  const std::size_t length = LX_MSG_HEADER_SIZE + msg_body_length(m);
  // The request is changed in place, so it is converted in a new message of the same body length.
  // Its header is then taken from the original by the memcpy.
  LX_MSG_TYPE *copy = create_msg(MSG_CE_MAINTENANCE_REQ, msg_body_length(m));
  if (copy == nullptr) return;
  memcpy(copy, m, length);
  const int r = ssv_maintenance_request(msg_bytes(copy), length);
  if (r <= 0) {
    if (r < 0) {
      sv_log("SV %s:   MSG_CE_MAINTENANCE_REQ event %d with %u body bytes too short, dropped", f, sv::event(ctx),
             msg_body_length(m));
    } else {
      sv_log("SV %s:   unhandled MSG_CE_MAINTENANCE_REQ: %d", f, sv::event(ctx));
    }
    release_msg(&copy);
    return;
  }
  // The copy is released here only when the send reports a failure.
  if (__snd_msg(IPC_EXT_ZM_CLIENT, &copy, 1) < 0) release_msg(&copy);
}

void ssv_state_maintenance_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_maintenance_activated";
  const uint16_t t = ssv_msg_type(ctx);
  if (ce(ctx, EV_CONNECTED)) {
    report_state(ctx, CONN_CONNECTED);
  } else if (ce(ctx, EV_LOST)) {
    report_state(ctx, CONN_READY);
    // The client lost its connection: after RECONNECT_S seconds connect runs again, if the state
    // is still "ready".
    ssv_timer_start(ctx, TIMER_RECONNECT, RECONNECT_S);
  } else if (ce(ctx, EV_ENDED)) {
    client_ended(ctx, f);
  } else if (ce(ctx, EV_STARTED)) {
    store_client_pid(ctx, f);
  } else if (cc(ctx, SV_CC_EV_STOP) || cc(ctx, CC_EV_DEACTIVATE)) {
    // A connected client is first asked to disconnect, under the stop guard; its EV_LOST answer in
    // DEACTIVATING then terminates it. A client that is not connected gets SIGTERM at once.
    if (g.dwConnState == CONN_CONNECTED) {
      send_to_client(ctx, EV_DISCONNECT);
      report_state(ctx, CONN_DISCONNECTING);
      ssv_timer_start(ctx, TIMER_STOP_GUARD, STOP_GUARD_S);
    } else {
      terminate_client(ctx);
    }
    ssv_set_state(ctx, SSV_MAINTENANCE_STATE_DEACTIVATING);
  } else if (cc(ctx, CC_EV_FAILED)) {
    terminate_client(ctx);
    ssv_set_state(ctx, SSV_MAINTENANCE_STATE_DEACTIVATING);
  } else if (t == MSG_EXPIRY) {
    // A reconnect runs only for the reconnect timer while the state is still "ready"; every other
    // expiry is only logged.
    if (ssv_timer_expired(ctx, f) == TIMER_RECONNECT && g.dwConnState == CONN_READY) {
      connect(ctx);
    } else {
      sv_log("SV %s(): unknown MSG_EXPIRY", f);
    }
  } else if (t == MSG_CE_MAINTENANCE) {
    relay_report(ctx, f);
  } else if (t == MSG_CE_MAINTENANCE_REQ) {
    relay_request(ctx, f);
  } else {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_maintenance_deactivating(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_maintenance_deactivating";
  if (ce(ctx, EV_STARTED)) {
    // A stop that came before the client's pid was known: it gets its SIGTERM now.
    if (ssv_program_started(ctx, &g.tClient, f) != 0) ssv_program_signal(&g.tClient, SIGTERM);
  } else if (ce(ctx, EV_READY)) {
    // The client became ready after the stop, so it is ended without connecting.
    terminate_client(ctx);
  } else if (ce(ctx, EV_LOST)) {
    // The disconnect was answered: the stop guard is replaced by terminate_client's own guard.
    ssv_timer_stop(ctx);
    report_state(ctx, CONN_READY);
    terminate_client(ctx);
  } else if (ce(ctx, EV_ENDED)) {
    client_ended(ctx, f);
  } else if (ssv_msg_type(ctx) == MSG_EXPIRY) {
    // Zero: the expiry is not one of this service's timers, and it is ignored.
    if (ssv_timer_expired(ctx, f) == 0) return;
    if (program_reported(&g.tClient.tRun)) {
      // No answer to the disconnect, or the client outlived its SIGTERM: it gets another.
      terminate_client(ctx);
    } else {
      sv_log("SV %s(): MSG_EXPIRY - can't kill zm_client!", f);
    }
  } else {
    ssv_unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_MAINTENANCE_STATE_IDLE, ssv_state_maintenance_idle),
    LINE_STATE_DEF(SSV_MAINTENANCE_STATE_ACTIVATED, ssv_state_maintenance_activated),
    LINE_STATE_DEF(SSV_MAINTENANCE_STATE_ACTIVATING, ssv_state_maintenance_activating),
    LINE_STATE_DEF(SSV_MAINTENANCE_STATE_DEACTIVATING, ssv_state_maintenance_deactivating),
};

// ---- conversions ----

void swap32(uint8_t *p) {
  // Reverses a 4-byte field in place, for example bytes 01 02 03 04 become 04 03 02 01.
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
void swap16(uint8_t *p) { std::swap(p[0], p[1]); }

// Where the union starts in a client report: ssv_maintenance_report reads its data from this
// offset.
constexpr std::size_t UNION_AT = 16;

}  // namespace

std::string ssv_maintenance_host() {
  char host[HOST_SIZE];
  snprintf(host, sizeof host, "%s", DEFAULT_HOST);
  // Each valid maintenance_host entry in the file overwrites the default in the buffer.
  settings_file_read(SETTINGS_FILE, on_setting, host, false);
  return host;
}

int ssv_maintenance_report(const uint8_t *msg, std::size_t length, uint8_t out[SSV_MAINTENANCE_UNION_SIZE]) {
  // Bytes that an event does not copy stay zero in the union sent to the menu.
  memset(out, 0, SSV_MAINTENANCE_UNION_SIZE);
  if (length <= LX_MSG_HEADER_SIZE) return -1;
  const uint8_t event = msg[LX_MSG_HEADER_SIZE];
  // Counts the bytes from the union on. For event 4, a 20-byte message gives have = 4 and passes,
  // while a 19-byte one gives 3 and returns -1.
  const std::size_t have = length > UNION_AT ? length - UNION_AT : 0;
  const uint8_t *u = msg + UNION_AT;
  auto take = [&](std::size_t n) {
    if (have < n) return false;
    memcpy(out, u, n);
    return true;
  };
  switch (event) {
    case 2:
      if (!take(12)) return -1;
      swap32(&out[2]);
      return 1;
    case 3:
      if (!take(1)) return -1;
      // Event 3 copies its first byte and, when the message reaches that far, the union's last
      // byte (index 201); the bytes between stay zero.
      if (have >= SSV_MAINTENANCE_UNION_SIZE) out[SSV_MAINTENANCE_UNION_SIZE - 1] = u[SSV_MAINTENANCE_UNION_SIZE - 1];
      return 1;
    case 4:
      return take(4) ? 1 : -1;
    case 5:
      if (!take(69)) return -1;
      swap16(&out[2]);
      swap16(&out[7]);
      return 1;
    case 6:
      // Event 6 passes on with an all-zero union and needs no bytes after the event.
      return 1;
    case 7:
      return take(1) ? 1 : -1;
    default:
      return 0;
  }
}

int ssv_maintenance_request(uint8_t *msg, std::size_t length) {
  if (length <= LX_MSG_HEADER_SIZE) return -1;
  switch (msg[LX_MSG_HEADER_SIZE]) {
    case 1:
      // The offsets here count from the start of the whole message. Event 1 needs bytes 18 to 21
      // for its 4-byte field.
      if (length < 22) return -1;
      swap32(&msg[18]);
      return 1;
    case 2:
      // Event 2 zeroes bytes 17 up to 216, or up to the message's end when it is shorter. A
      // 100-byte message, for example, has bytes 17 to 99 cleared.
      if (length > 17) memset(&msg[17], 0, std::min<std::size_t>(length, 217) - 17);
      return 1;
    case 4:
      if (length < 25) return -1;
      swap16(&msg[18]);
      swap16(&msg[23]);
      return 1;
    case 6:
      // Event 6 holds 20 records, 9 bytes apart from byte 22; the first 4 bytes of each are
      // swapped. The last record's field ends at byte 196, while the length check asks for 202
      // bytes.
      if (length < 22 + 20 * 9) return -1;
      for (std::size_t r = 0; r < 20; ++r) swap32(&msg[22 + 9 * r]);
      return 1;
    case 3:
    case 5:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
      // These events are forwarded unchanged.
      return 1;
    default:
      return 0;
  }
}

void reg_ssv_maintenance_sm(SV_CTX_TYPE &ctx) {
  g = Maintenance{};
  SSV_PROGRAM_TYPE &p = g.tClient;
  p.bSlot = SV_SERVICE_MAINTENANCE;
  p.bStartedEvent = EV_STARTED;
  p.bEndedEvent = EV_ENDED;
  // The restart flag is 0 for this client.
  p.bRestartFlag = 0;
  p.pcFile = "source/service_ssv_maintenance";
  p.a1tFailure[0] = {143, __LINE__, "ssv_maintenance_start_zm_client"};
  p.a1tFailure[1] = {144, __LINE__, "ssv_maintenance_ctrl_process"};
  p.a1tFailure[2] = {145, __LINE__, "ssv_maintenance_start_zm_client_process"};
  const std::string client = root_path("/usr/sbin/zm_client");
  ssv_program_args(&p, {client.c_str()});
  // 4 is the number of rows in kStates.
  ssv_register(ctx, kStates, 4);
}
