// The VNC sub-service (slot 9): the VNC web client is bound into the web server's document tree,
// the websocket relay (websockify, events 52/53) starts first, then the VNC server qdx (row 47,
// events 1/2) and beside it the SSH server dropbear (events 37/38); the VNC server gets its
// parameters when it reports ready, its reports go to the menu and the menu's service requests to
// it. A stop ends them in the reverse order: SSH server and bind mount, VNC server, relay.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "service/sv_ctrl/ssv_program.h"

namespace {

// States of the sub-service machine. Idle and activated take the shared values so ssv_state_of
// reads them alike; the others are the steps of the start and the stop.
enum : uint32_t {
  SSV_VNC_STATE_IDLE = SSV_STATE_IDLE,
  SSV_VNC_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_VNC_STATE_STARTING_WEBSOCK = 2,
  SSV_VNC_STATE_STARTING = 3,
  SSV_VNC_STATE_STOPPING = 4,
  SSV_VNC_STATE_STOPPING_WEBSOCK = 5,
};
// Timer ids and their lengths in seconds: 3 s for each start step and 10 s for each stop step.
constexpr uint16_t TIMER_START = 1, TIMER_STOP = 2;
constexpr uint32_t START_S = 3, STOP_S = 10;
// Event bytes of the programs' messages: a started and an ended event for each of the three
// programs, plus the VNC server's report, parameter and ready events.
constexpr uint8_t EV_REPORT = 0, EV_VNC_STARTED = 1, EV_VNC_ENDED = 2, EV_PARAMETERS = 3, EV_READY = 4,
                  EV_SSH_STARTED = 37, EV_SSH_ENDED = 38, EV_RELAY_STARTED = 52, EV_RELAY_ENDED = 53;
constexpr uint8_t MC_EV_UP = 1, MC_EV_DOWN = 2;
constexpr uint8_t ORIGIN_STOP_TIMEOUT = 54;

constexpr const char *CLIENT_DIR = "/usr/local/vnc";
constexpr const char *MOUNT_DIR = "/home/www/vnc";
// The password lies in the VNC server item from byte 3, at most 8 bytes. It is copied into a
// zeroed 9-byte buffer, so it is always terminated.
constexpr std::size_t PASSWORD_AT = 3, PASSWORD_MAX = 8;
// The exec failure's line in the system error: with the password, without it.
constexpr uint16_t LINE_EXEC_PASSWORD = 573, LINE_EXEC_NO_PASSWORD = 585;

// State kept across messages for the three programs. bStopFlag is set once a stop begins and keeps
// the restart paths from starting the SSH server or relay again until the idle handler clears it.
struct Vnc {
  SSV_PROGRAM_TYPE tServer;
  SSV_PROGRAM_TYPE tSsh;
  SSV_PROGRAM_TYPE tRelay;
  uint8_t bStopFlag;
};
Vnc g;

// Matches a message by its type and its first body byte.
bool cc(SV_CTX_TYPE &ctx, uint8_t event) { return ssv_msg_type(ctx) == MSG_CC_COMMON && sv::event(ctx) == event; }
bool ce(SV_CTX_TYPE &ctx, uint8_t event) {
  return ssv_msg_type(ctx) == MSG_CE_SERVICE_COMMON && sv::event(ctx) == event;
}
// A stop request and a failure event both start the stop.
bool stop_request(SV_CTX_TYPE &ctx) { return cc(ctx, SV_CC_EV_STOP) || cc(ctx, CC_EV_FAILED); }
bool is_expiry(SV_CTX_TYPE &ctx) { return ssv_msg_type(ctx) == MSG_EXPIRY; }

void report(SV_CTX_TYPE &ctx, uint8_t event) { send_msg_mc_service_with_union(ctx, event, nullptr); }

// Creates the mount directory, accepting one that already exists, and bind-mounts the client
// directory onto it. Both failures are only logged, and the start goes on.
void bind_client() {
  const std::string dir = root_path(MOUNT_DIR), client = root_path(CLIENT_DIR);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    sv_log("SV %s(): Creating %s failed: %s", "ssv_vnc_start", MOUNT_DIR, strerror(errno));
  }
  if (netsys_mount(client.c_str(), dir.c_str(), nullptr, MS_BIND) != 0) {
    sv_log("SV %s(): Binding %s on %s failed: %s", "ssv_vnc_start", CLIENT_DIR, MOUNT_DIR, strerror(errno));
  }
}

// The directory is removed only after a successful unmount, so a failed unmount leaves it in
// place.
void unbind_client() {
  constexpr const char *f = "ssv_vnc_stop_vnc";
  const std::string dir = root_path(MOUNT_DIR);
  if (netsys_umount(dir.c_str()) != 0) {
    sv_log("SV %s(): Unmounting /home/www/vnc failed: %s", f, strerror(errno));
    return;
  }
  if (rmdir(dir.c_str()) != 0) sv_log("SV %s(): Removing /home/www/vnc failed: %s", f, strerror(errno));
}

void start_server(SV_CTX_TYPE &ctx) {
  // A nonzero item byte 2 switches the password on. The exec failure's wLine follows whichever
  // argument list is chosen.
  const uint8_t *item = sv::conf().tVncServer;
  char password[PASSWORD_MAX + 1] = {};
  memcpy(password, &item[PASSWORD_AT], PASSWORD_MAX);
  // qdx is the device's VNC server: "-passwd" with the password is how it takes one.
  if (item[2] != 0) {
    ssv_program_args(&g.tServer, {"qdx", "-passwd", password});
    g.tServer.a1tFailure[2].wLine = LINE_EXEC_PASSWORD;
  } else {
    ssv_program_args(&g.tServer, {"qdx"});
    g.tServer.a1tFailure[2].wLine = LINE_EXEC_NO_PASSWORD;
  }
  // The local password copy is zeroed with explicit_bzero, which the compiler does not drop as a
  // dead store, once the argument list is set.
  explicit_bzero(password, sizeof password);
  ssv_program_start(&g.tServer);
  // One 3 s timer covers both the server's start and its ready report.
  ssv_timer_start(ctx, TIMER_START, START_S);
  ssv_set_state(ctx, SSV_VNC_STATE_STARTING);
}

void start_ssh() {
  // The SSH server of an earlier run may still be ending: the new one starts after it.
  if (!ssv_program_gone(&g.tSsh)) return;
  ssv_program_start(&g.tSsh);
}

void send_parameters(SV_CTX_TYPE &ctx) {
  // Bytes 0 and 1 both hold item byte 1 plus one; for example, 4 gives 5 and 5. Two 2-byte fields
  // and a 64-byte field come from fixed offsets of the device configuration, and byte 6 is 1. The
  // block goes straight to the VNC server's queue.
  const uint8_t *item = sv::conf().tVncServer;
  const auto *dev = reinterpret_cast<const uint8_t *>(&sv::conf().tDeviceConfig);
  uint8_t u[CE_SERVICE_COMMON_UNION_SIZE] = {};
  u[0] = static_cast<uint8_t>(item[1] + 1);
  u[1] = u[0];
  memcpy(&u[2], &dev[116], 2);
  memcpy(&u[4], &dev[118], 2);
  u[6] = 1;
  memcpy(&u[7], &dev[121], 64);
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = sv_slot(ctx);
  send_ce_service_common_with_union(EV_PARAMETERS, IPC_QDX, &c, u);
}

// A copy of the current message as another type to another row, header byte 5 the slot when asked.
void pass_on(SV_CTX_TYPE &ctx, uint16_t type, uint8_t dest, bool slot_in_5) {
  // Header and body are copied whole before the type is overwritten; on a failed send the copy is
  // released here.
  const LX_MSG_TYPE *m = sv::msg(ctx);
  LX_MSG_TYPE *copy = create_msg(type, msg_body_length(m));
  if (copy == nullptr) return;
  memcpy(copy, m, LX_MSG_HEADER_SIZE + msg_body_length(m));
  copy->wMsgTyp.set(type);
  if (slot_in_5) copy->tCtrl.bInstId = copy->tCtrl.bSvcId;
  if (__snd_msg(dest, &copy, 1) < 0) release_msg(&copy);
}

// If the relay still runs, it gets SIGTERM and the stop waits in the last state with a 10 s timer;
// otherwise the service goes idle at once.
void stop_relay_or_idle(SV_CTX_TYPE &ctx) {
  if (program_running(&g.tRelay.tRun)) {
    ssv_timer_start(ctx, TIMER_STOP, STOP_S);
    ssv_program_signal(&g.tRelay, SIGTERM);
    ssv_set_state(ctx, SSV_VNC_STATE_STOPPING_WEBSOCK);
    return;
  }
  ssv_timer_stop(ctx);
  ssv_set_state(ctx, SSV_VNC_STATE_IDLE);
}

// Steps 2 and 3 of the stop: SSH server, bind mount, then the VNC server.
void stop_programs(SV_CTX_TYPE &ctx) {
  // The flag is set and pending restarts are cancelled first, so the SSH server or relay ending
  // during the stop does not start again.
  g.bStopFlag = 1;
  ssv_program_cancel_restart(&g.tSsh);
  ssv_program_cancel_restart(&g.tRelay);
  ssv_program_signal(&g.tSsh, SIGTERM);
  unbind_client();
  ssv_timer_start(ctx, TIMER_STOP, STOP_S);
  // The VNC server is asked to end with SIGQUIT; its ended event then moves the stop on to the
  // relay.
  ssv_program_signal(&g.tServer, SIGQUIT);
  ssv_set_state(ctx, SSV_VNC_STATE_STOPPING);
}

void stop(SV_CTX_TYPE &ctx) {
  // The menu hears of the loss only if it was told the service was up.
  if (ssv_state(ctx) == SSV_VNC_STATE_ACTIVATED) report(ctx, MC_EV_DOWN);
  stop_programs(ctx);
}

// The VNC server ended. While it was to run, the service is done with it: the SSH server, the
// bind mount and the relay go too, so that the next start finds nothing of this one.
void server_ended(SV_CTX_TYPE &ctx, const char *f) {
  // Nothing more is done when ssv_program_ended returns false for this event.
  if (!ssv_program_ended(ctx, &g.tServer, f)) return;
  const uint32_t st = ssv_state(ctx);
  if (st == SSV_VNC_STATE_ACTIVATED) report(ctx, MC_EV_DOWN);
  ssv_timer_stop(ctx);
  close_snd_msg_queue(IPC_QDX);
  // In STOPPING, stop_programs has already ended the SSH server and the mount, so here that is
  // done only for an end outside a stop.
  if (st != SSV_VNC_STATE_STOPPING) {
    g.bStopFlag = 1;
    ssv_program_cancel_restart(&g.tSsh);
    ssv_program_cancel_restart(&g.tRelay);
    ssv_program_signal(&g.tSsh, SIGTERM);
    unbind_client();
  }
  stop_relay_or_idle(ctx);
}

void ssh_ended(SV_CTX_TYPE &ctx, const char *f) {
  if (!ssv_program_ended(ctx, &g.tSsh, f)) return;
  // The SSH server comes back only while no stop is under way. When ssv_program_restart_later
  // returns false, the server is started at once.
  if (g.bStopFlag != 0 || ssv_state(ctx) == SSV_VNC_STATE_STOPPING) return;
  if (!ssv_program_restart_later(&g.tSsh)) ssv_program_start(&g.tSsh);
}

void relay_ended(SV_CTX_TYPE &ctx, const char *f) {
  if (!ssv_program_ended(ctx, &g.tRelay, f)) return;
  // Unlike the SSH server, the relay checks only the stop flag, not the state.
  if (g.bStopFlag == 0 && !ssv_program_restart_later(&g.tRelay)) ssv_program_start(&g.tRelay);
}

// What every running state takes alike: the pids, the SSH server's end and its delayed start.
bool common(SV_CTX_TYPE &ctx, const char *f) {
  // Each branch takes the message, so a state handler goes on to its own checks only when this
  // returns false. An expiry is matched against the SSH server's restart first, then the relay's.
  if (ce(ctx, EV_VNC_STARTED)) {
    ssv_program_started(ctx, &g.tServer, f);
  } else if (ce(ctx, EV_SSH_STARTED)) {
    ssv_program_started(ctx, &g.tSsh, f);
  } else if (ce(ctx, EV_RELAY_STARTED)) {
    ssv_program_started(ctx, &g.tRelay, f);
  } else if (ce(ctx, EV_SSH_ENDED)) {
    ssh_ended(ctx, f);
  } else if (ce(ctx, EV_RELAY_ENDED)) {
    relay_ended(ctx, f);
  } else if (ce(ctx, EV_VNC_ENDED)) {
    server_ended(ctx, f);
  } else if (is_expiry(ctx) && ssv_program_restart_due(ctx, &g.tSsh)) {
    if (g.bStopFlag == 0) start_ssh();
  } else if (is_expiry(ctx) && ssv_program_restart_due(ctx, &g.tRelay)) {
    if (g.bStopFlag == 0) ssv_program_start(&g.tRelay);
  } else {
    return false;
  }
  return true;
}

// This handler does not look at the message. It clears what the last run left, resets the SSH
// server's restart delay to 0, mounts the client, starts the relay and waits in STARTING_WEBSOCK.
void ssv_state_vnc_idle(SV_CTX_TYPE &ctx) {
  ssv_timer_stop(ctx);
  program_release(&g.tServer.tRun);
  g.bStopFlag = 0;
  g.tSsh.dwRestartDelayS = 0;
  bind_client();
  ssv_program_gone(&g.tRelay);
  ssv_program_start(&g.tRelay);
  ssv_timer_start(ctx, TIMER_START, START_S);
  ssv_set_state(ctx, SSV_VNC_STATE_STARTING_WEBSOCK);
}

void ssv_state_vnc_starting_websock(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_vnc_starting_websock";
  if (ce(ctx, EV_RELAY_STARTED)) {
    // The VNC server starts only once the relay's start is accepted (nonzero).
    if (ssv_program_started(ctx, &g.tRelay, f) != 0) start_server(ctx);
  } else if (ce(ctx, EV_RELAY_ENDED)) {
    // A relay that ends before starting ends the whole start: nothing else runs yet, so the mount
    // is undone and the service goes idle.
    if (!ssv_program_ended(ctx, &g.tRelay, f)) return;
    sv_log("SV %s(): websockify ended before it started", f);
    g.bStopFlag = 1;
    unbind_client();
    ssv_timer_stop(ctx);
    ssv_set_state(ctx, SSV_VNC_STATE_IDLE);
  } else if (stop_request(ctx) || (is_expiry(ctx) && ssv_timer_expired(ctx, f) != 0)) {
    g.bStopFlag = 1;
    unbind_client();
    stop_relay_or_idle(ctx);
  } else if (!is_expiry(ctx)) {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_vnc_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_vnc_starting";
  if (ce(ctx, EV_VNC_STARTED)) {
    // The SSH server starts beside the VNC server only after the server's start is accepted.
    if (ssv_program_started(ctx, &g.tServer, f) != 0) start_ssh();
  } else if (ce(ctx, EV_READY)) {
    // On ready, the server gets its parameters before the menu learns the service is up.
    ssv_timer_stop(ctx);
    send_parameters(ctx);
    report(ctx, MC_EV_UP);
    ssv_set_state(ctx, SSV_VNC_STATE_ACTIVATED);
  } else if (common(ctx, f)) {
  } else if (stop_request(ctx)) {
    stop(ctx);
  } else if (is_expiry(ctx)) {
    // Only the start timer counts as a ready timeout. For example, no ready report within 3 s
    // stops the service without MC_EV_DOWN, since it was never activated.
    if (ssv_timer_expired(ctx, f) == TIMER_START) {
      sv_log("SV %s(): qdx not ready within %u s", f, START_S);
      stop(ctx);
    }
  } else {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_vnc_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_vnc_activated";
  // The VNC server's reports go on to the menu as service messages with the slot in header byte 5;
  // the menu's requests go to the VNC server unchanged.
  if (ce(ctx, EV_REPORT)) {
    pass_on(ctx, MSG_MC_SERVICE, IPC_TRACE_CTRL, true);
  } else if (common(ctx, f)) {
  } else if (ssv_msg_type(ctx) == MSG_CE_SERVICE_REQ_COMMON) {
    pass_on(ctx, MSG_CE_SERVICE_REQ_COMMON, IPC_QDX, false);
  } else if (stop_request(ctx)) {
    stop(ctx);
  } else if (!is_expiry(ctx)) {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_vnc_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_vnc_stopping";
  if (ce(ctx, EV_VNC_STARTED)) {
    // A VNC server whose start was reported after the stop began: it is stopped now.
    if (ssv_program_started(ctx, &g.tServer, f) != 0) stop_programs(ctx);
  } else if (common(ctx, f)) {
  } else if (is_expiry(ctx)) {
    // When the 10 s stop timer expires, the VNC server is given up: its queue is closed, a system
    // error is sent and the relay is stopped next.
    if (ssv_timer_expired(ctx, f) == 0) return;
    sv_log("SV %s(): qdx did not end within %u s of SIGQUIT", f, STOP_S);
    close_snd_msg_queue(IPC_QDX);
    __send_mc_system_error(0, ORIGIN_STOP_TIMEOUT, 0, sv_slot(ctx), "source/service_ssv_vnc", 1300, nullptr);
    stop_relay_or_idle(ctx);
  } else if (ssv_msg_type(ctx) != MSG_CE_SERVICE_REQ_COMMON) {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_vnc_stopping_websock(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_vnc_stopping_websock";
  if (ce(ctx, EV_RELAY_STARTED)) {
    // A relay whose start is reported only now gets SIGTERM at once, under a new 10 s timer.
    if (ssv_program_started(ctx, &g.tRelay, f) == 0) return;
    ssv_timer_start(ctx, TIMER_STOP, STOP_S);
    ssv_program_signal(&g.tRelay, SIGTERM);
  } else if (ce(ctx, EV_RELAY_ENDED)) {
    if (!ssv_program_ended(ctx, &g.tRelay, f)) return;
    ssv_timer_stop(ctx);
    ssv_set_state(ctx, SSV_VNC_STATE_IDLE);
  } else if (common(ctx, f)) {
  } else if (is_expiry(ctx)) {
    // If the relay has not ended within 10 s, a system error is sent and the service goes idle
    // anyway.
    if (ssv_timer_expired(ctx, f) == 0) return;
    sv_log("SV %s(): websockify did not end within %u s of SIGTERM", f, STOP_S);
    __send_mc_system_error(0, ORIGIN_STOP_TIMEOUT, 0, sv_slot(ctx), "source/service_ssv_vnc", 1362, nullptr);
    ssv_set_state(ctx, SSV_VNC_STATE_IDLE);
  } else if (ssv_msg_type(ctx) != MSG_CE_SERVICE_REQ_COMMON) {
    ssv_unhandled(ctx, f);
  }
}

// The state table given to ssv_register; the count of 6 passed there must match its entries.
const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_VNC_STATE_IDLE, ssv_state_vnc_idle),
    LINE_STATE_DEF(SSV_VNC_STATE_ACTIVATED, ssv_state_vnc_activated),
    LINE_STATE_DEF(SSV_VNC_STATE_STARTING_WEBSOCK, ssv_state_vnc_starting_websock),
    LINE_STATE_DEF(SSV_VNC_STATE_STARTING, ssv_state_vnc_starting),
    LINE_STATE_DEF(SSV_VNC_STATE_STOPPING, ssv_state_vnc_stopping),
    LINE_STATE_DEF(SSV_VNC_STATE_STOPPING_WEBSOCK, ssv_state_vnc_stopping_websock),
};

// Resets a program record and sets its slot, event bytes and source name. Failure entries and
// arguments must be set after this, since the reset clears them.
void program(SSV_PROGRAM_TYPE *p, uint8_t started, uint8_t ended, const char *file) {
  *p = SSV_PROGRAM_TYPE{};
  p->bSlot = SV_SERVICE_VNC;
  p->bStartedEvent = started;
  p->bEndedEvent = ended;
  p->pcFile = file;
}

}  // namespace

// Sets up the three program records with the failure entries their system errors use, plus the
// fixed argument lists of the SSH server and relay, then installs the states. The VNC server's
// arguments are set on each start in start_server, which also changes its exec wLine.
void reg_ssv_vnc_sm(SV_CTX_TYPE &ctx) {
  g.bStopFlag = 0;
  program(&g.tServer, EV_VNC_STARTED, EV_VNC_ENDED, "source/service_ssv_vnc");
  g.tServer.a1tFailure[0] = {55, 347, "ssv_vnc_start_vnc"};
  g.tServer.a1tFailure[1] = {56, 409, "ssv_vnc_ctrl_process"};
  g.tServer.a1tFailure[2] = {57, LINE_EXEC_PASSWORD, "ssv_vnc_start_vnc_process"};
  program(&g.tSsh, EV_SSH_STARTED, EV_SSH_ENDED, "source/service_ssv_vnc");
  g.tSsh.a1tFailure[0] = {0, 0, "ssv_vnc_start_ssh_server_ctrl_process"};
  g.tSsh.a1tFailure[1] = {0, 0, "ssv_vnc_ssh_server_ctrl_process"};
  g.tSsh.a1tFailure[2] = {0, 0, "ssv_vnc_start_ssh_server_process"};
  g.tSsh.eFailureText = SSV_FAILURE_TEXT_FILE;
  ssv_program_args(&g.tSsh, {"dropbear", "-F"});
  program(&g.tRelay, EV_RELAY_STARTED, EV_RELAY_ENDED, "source/service_ssv_vnc");
  g.tRelay.a1tFailure[0] = {55, 218, "ssv_vnc_start_vnc_websockify"};
  g.tRelay.a1tFailure[1] = {56, 270, "ssv_vnc_ctrl_websockify_process"};
  g.tRelay.a1tFailure[2] = {57, 328, "ssv_vnc_start_vnc_websockify_process"};
  // The relay's listening port and local target address are fixed arguments.
  ssv_program_args(&g.tRelay, {"websockify", "6900", "127.0.0.1:5900"});
  ssv_register(ctx, kStates, 6);
}
