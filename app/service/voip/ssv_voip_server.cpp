// The local SIP server of the VoIP service: its account table (the device's own user agent as
// "1000", up to five outside telephones), the server program, its reports to the menu, its stop.
#include <signal.h>
#include <sys/random.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/settings_file.h"
#include "common_lib/spawn.h"
#include "service/sv_ctrl/sv_ctrl.h"
#include "service/voip/ssv_voip.h"
#include "service/sv_ctrl/ssv_program.h"

using voip::type;

namespace {

constexpr uint32_t START_S = 30, STOP_S = 25;
constexpr uint8_t T_START = 8, T_STOP = 9;
constexpr const char *LOCAL_NUMBER = "1000";
constexpr std::size_t LOCAL_PASSWORD_DIGITS = 16;
constexpr const char *LOCAL_PASSWORD_SETTINGS = "/etc/voip_server.conf";
const char *const kTakenNumbers[] = {"1000", "1001", "1002", "1003", "1004", "1005"};
constexpr int kTakenIndex[] = {1, 2, 3, 5, 6, 7};

VOIP_SERVER_TYPE &sr() { return voip::data().tServer; }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
// Every state change goes through the state machine kept in the shared VoIP data, so
// ssv_voip_server_state reads back what these state handlers set.
void set_state(uint32_t s) { adt_sm_set_state_id(&voip::data().ptServerSm, s); }
uint32_t state() { return adt_sm_get_state_id(&voip::data().ptServerSm); }

#define SRV_LOG(f, fmt, ...) sv_log("SV SSV VOIP_SERVER %d %s: \r\033[60C" fmt, __LINE__, f, ##__VA_ARGS__)

// The program's arguments and the texts its process writes first.
char g_port[8], g_transport[4], g_ipv4[IP_ADDR_STR_SIZE], g_ipv6[IPV6_ADDR_STR_SIZE], g_users[4], g_service[4];
// The argument vector points at the global buffers, so start fills them before voip::start_program
// is called; the trailing nullptr ends the vector.
const char *const kArgv[] = {"zelvo_sip_server", g_port, g_transport, g_ipv4, g_ipv6, g_users, g_service, nullptr};

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The output is flushed at once, so each text is out before the process's output is sent to
// /dev/null in before_exec.
void say(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

// The local account's password: the setting "local_password" of the VoIP service (a text of at most
// 20 digits), the same in the user agent's account and in the server's entry 0; it is never
// logged. Without the setting a password of digits is made once and kept as the setting (a file
// only its owner reads), so that it does not change from start to start.
bool digits_only(const char *text) {
  // A valid text is 1 to VOIP_USER_TEXT - 1 characters of '0'..'9' only: "0815" passes, "" and
  // "12a" fail.
  const std::size_t n = strlen(text);
  if (n == 0 || n >= VOIP_USER_TEXT) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

void local_password() {
  char *pw = sr().acLocalPassword;
  pw[0] = '\0';
  // The callback gets pw as its user pointer and copies the "local_password" value into it, cut to
  // VOIP_USER_TEXT bytes; any other key leaves pw as it is.
  const int read = settings_file_read(
      LOCAL_PASSWORD_SETTINGS,
      [](const char *key, const char *value, void *user) {
        if (strcmp(key, "local_password") == 0) snprintf(static_cast<char *>(user), VOIP_USER_TEXT, "%s", value);
      },
      pw, true);
  // A setting that was read and holds only digits is kept; a failed read skips the log line and
  // goes straight to making a new password.
  if (read == 0 && digits_only(pw)) return;
  if (read == 0) SRV_LOG("ssv_voip_server_local_password", "the local password setting is no text of digits: a new one is kept");
  uint8_t r[LOCAL_PASSWORD_DIGITS];
  std::size_t got = 0;
  // getrandom can return fewer bytes than asked for, so the loop goes on until all
  // LOCAL_PASSWORD_DIGITS bytes are filled.
  while (got < sizeof r) {
    const ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n <= 0) continue;
    got += static_cast<std::size_t>(n);
  }
  // Each random byte becomes one digit as its value modulo 10, so a byte of 237 gives '7'; the
  // terminator then goes at index 16.
  for (std::size_t i = 0; i < sizeof r; ++i) pw[i] = static_cast<char>('0' + r[i] % 10);
  pw[sizeof r] = '\0';
  const std::string setting = std::string("local_password=") + pw + "\n";
  // The setting file is written with mode 0600, and the group argument is passed as -1.
  if (!ssv_write_file(LOCAL_PASSWORD_SETTINGS, setting.data(), setting.size(), 0600, static_cast<gid_t>(-1))) {
    SRV_LOG("ssv_voip_server_local_password", "the local password cannot be kept: it holds for this run only");
  }
}

void copy_text(char out[VOIP_USER_TEXT], const void *field, std::size_t width, const char *name) {
  // The fixed-width field is turned into a text by sip_clean_text and cut to fit VOIP_USER_TEXT
  // bytes, terminator included.
  snprintf(out, VOIP_USER_TEXT, "%s", sip_clean_text(field, width, name).c_str());
}

void before_exec(void *) {
  puts("\n\n");
  say("IPv4: %s\n", g_ipv4);
  say("IPv6: %s\n", g_ipv6);
  puts("\n\n");
  fflush(stdout);
  // After the address texts, standard output and standard error are sent to /dev/null; if either
  // cannot be reopened, the forked process ends with status 1.
  if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) {
    end_forked_process(1);
  }
}

// A refused start stops the timer, closes the queue to the server, reports result 1 and goes back
// to idle.
void refuse(SV_CTX_TYPE &ctx) {
  VOIP_SERVER_TYPE &s = sr();
  voip::timer_stop(s.tTimer);
  close_snd_msg_queue(IPC_EXT_VOIP_SERVER);
  voip::send_result(ctx, 1);
  set_state(SSV_VOIP_SERVER_STATE_IDLE);
}

// Fills the user table and checks it (the texts go to standard output); false: refused.
bool build_users(const VOIP_PROFILE_TYPE &p) {
  VOIP_USER_TYPE *u = sr().a1tUser;
  // The table is zeroed first, so any account slot that is skipped below stays empty and is passed
  // over by the checks.
  memset(sr().a1tUser, 0, sizeof sr().a1tUser);
  copy_text(u[0].acName, &p.abBlock0[1], 50, "number");
  copy_text(u[0].acPassword, &p.abBlock0[51], 41, "password");
  if (p.abBlock6[0] != 0) {
    copy_text(u[0].acRealm, p.abBlock6, sizeof p.abBlock6, "realm");
  } else {
    snprintf(u[0].acRealm, VOIP_USER_TEXT, "*");
  }
  if (p.abBlock13[1] != 0) {
    // Each of the five slots is a pair of bytes starting at abBlock13[2], holding a record index
    // and a state; slot 2, for instance, uses bytes 6 and 7. Only states 1 and 4 fill a slot.
    for (int k = 0; k < 5; ++k) {
      const uint8_t index = p.abBlock13[2 + 2 * k], slot_state = p.abBlock13[3 + 2 * k];
      if (slot_state != 1 && slot_state != 4) continue;
      if (index >= 4) {
        SRV_LOG("ssv_voip_server_start", "account slot %d names record %d outside 0..3, left empty", k, index);
        continue;
      }
      // Records are 63 bytes long, with name, password and realm each taking 21 bytes; index 2
      // starts at byte 126.
      const uint8_t *rec = &p.abBlock14[63 * index];
      copy_text(u[k + 1].acName, rec, 21, "account user name");
      copy_text(u[k + 1].acPassword, rec + 21, 21, "account password");
      copy_text(u[k + 1].acRealm, rec + 42, 21, "account realm");
    }
  }
  say("Correct Zelvo Username\n");
  // Without a password for entry 0 the whole table is refused.
  if (u[0].acPassword[0] == '\0') {
    say("noCorrect\n");
    return false;
  }
  say("Correct Zelvo Password\n");
  bool ok = true;
  for (int e = 1; e < static_cast<int>(VOIP_USERS); ++e) {
    if (u[e].acName[0] == '\0') continue;
    say("Laenge >0 by %i check: \n", e);
    if (u[e].acPassword[0] == '\0') {
      say("ERROR password\n");
      return false;
    }
    say("Check if phone number\n");
    // A name that matches a number already in use only clears ok, so the loop goes on and every
    // clash is printed; a missing password, by contrast, returns at once.
    for (std::size_t n = 0; n < sizeof kTakenNumbers / sizeof kTakenNumbers[0]; ++n) {
      if (strcmp(u[e].acName, kTakenNumbers[n]) != 0) continue;
      say("ERROR Phonenumber by User: %i with phonenumber %i\n", e, kTakenIndex[n]);
      say("Username: %s\n", u[e].acName);
      say("PhoneNumber: %s\n", kTakenNumbers[n]);
      ok = false;
    }
  }
  return ok;
}

void start(SV_CTX_TYPE &ctx) {
  VOIP_PROFILE_TYPE *p = voip::profile();
  if (p == nullptr) {
    refuse(ctx);
    return;
  }
  local_password();
  // Entry 0 of the profile is overwritten with the local number and the local password, so
  // build_users copies them into the table.
  memset(&p->abBlock0[1], 0, 50);
  memcpy(&p->abBlock0[1], LOCAL_NUMBER, strlen(LOCAL_NUMBER));
  memset(&p->abBlock0[51], 0, 41);
  memcpy(&p->abBlock0[51], sr().acLocalPassword, strlen(sr().acLocalPassword));
  const bool users_ok = build_users(*p);
  // abBlock7[4] is cleared whether or not the table passes its checks.
  p->abBlock7[4] = 0;
  if (!users_ok) {
    refuse(ctx);
    return;
  }
  VL_IP_INFO_TYPE line{};
  memcpy(&line, &voip::bytes(ctx)[SV_CC_UNION_AT], sizeof line);
  // The line information comes from the message's union and must have IP version 0; when
  // abRemote[0] is set, bUnused1978 must also be 0.
  if (voip::data().tClient.abRemote[0] != 0 && line.bUnused1978 != 0) {
    refuse(ctx);
    return;
  }
  if (line.bIpVersion != 0) {
    refuse(ctx);
    return;
  }
  // When abBlock0[0] is set, result 0 is reported and no program is started, so the state stays
  // idle.
  if (p->abBlock0[0] != 0) {
    voip::send_result(ctx, 0);
    return;
  }
  const uint16_t port = get_be16(&p->abBlock7[0]);
  // A profile port of 5060 becomes 5061 and any other port is passed unchanged, so 5070 stays
  // "5070".
  snprintf(g_port, sizeof g_port, "%d", port == 5060 ? 5061 : port);
  snprintf(g_transport, sizeof g_transport, "%d", 0);
  ip_addr_numb_to_str(g_ipv4, &line.tIpAddr);
  ipv6_addr_numb_to_str(g_ipv6, &line.a1tIpv6Addr[0].tAddr);
  snprintf(g_users, sizeof g_users, "%d", p->abBlock13[1] != 0 ? 1 : 0);
  snprintf(g_service, sizeof g_service, "%d", sv_slot(ctx));
  voip::timer_start(ctx, sr().tTimer, VOIP_TIMER_SERVER, T_START, START_S);
  voip::start_program(ctx, &sr().tRun, "ssv_voip_start_voip_server_ctrl_process", kArgv, VOIP_EV_SERVER_STARTED,
                      VOIP_EV_SERVER_ENDED, false, before_exec);
  set_state(SSV_VOIP_SERVER_STATE_STARTING);
}

void send_users(SV_CTX_TYPE &ctx) {
  for (uint8_t e = 0; e < VOIP_USERS; ++e) {
    // Each entry goes out as the bytes 1, 0 and the entry index, followed by the name, password
    // and realm at their full VOIP_USER_TEXT width. Empty entries are sent as well.
    uint8_t u[3 + 3 * VOIP_USER_TEXT] = {1, 0, e};
    const VOIP_USER_TYPE &x = sr().a1tUser[e];
    memcpy(&u[3], x.acName, VOIP_USER_TEXT);
    memcpy(&u[3 + VOIP_USER_TEXT], x.acPassword, VOIP_USER_TEXT);
    memcpy(&u[3 + 2 * VOIP_USER_TEXT], x.acRealm, VOIP_USER_TEXT);
    voip::send_ce(ctx, VOIP_EV_SERVER_USER, IPC_EXT_VOIP_SERVER, u, sizeof u);
  }
}

void stop_request(SV_CTX_TYPE &ctx, uint8_t flag) {
  // The start timer is replaced by the stop timer, and a timer expiry in the stopping state then
  // ends the server.
  voip::timer_start(ctx, sr().tTimer, VOIP_TIMER_SERVER, T_STOP, STOP_S);
  const uint8_t u[1] = {flag};
  voip::send_ce(ctx, VOIP_EV_SERVER_STOP, IPC_EXT_VOIP_SERVER, u, sizeof u);
  set_state(SSV_VOIP_SERVER_STATE_STOPPING);
}

void ended(SV_CTX_TYPE &ctx) {
  VOIP_SERVER_TYPE &s = sr();
  // When voip::reap returns false, the timer, the queue and the state are all left as they are.
  if (!voip::reap(ctx, s.tRun, "the SIP server")) return;
  const int status = voip::report_status(ctx);
  voip::timer_stop(s.tTimer);
  close_snd_msg_queue(IPC_EXT_VOIP_SERVER);
  // Only an exit status of 1 is reported as 1; an exit of 0, any other code, or an end by a signal
  // such as SIGTERM is reported as 6.
  voip::send_result(ctx, WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 1 : 6);
  set_state(SSV_VOIP_SERVER_STATE_IDLE);
}

void report_to_menu(SV_CTX_TYPE &ctx) {
  const uint8_t *r = voip::bytes(ctx);
  // This length check ensures that r[45], the last byte read, is within the received message.
  if (voip::body_length(ctx) < 45 - LX_MSG_HEADER_SIZE + 1) {
    SRV_LOG("ssv_state_voip_server_running", "server report of %u bytes too short, dropped", voip::body_length(ctx));
    return;
  }
  uint8_t u[MC_SERVICE_UNION_SIZE] = {};
  // The two 16-bit fields and the 32-bit field have their byte order reversed: with r[17]=0x12 and
  // r[18]=0x34, u[1] is 0x34 and u[2] is 0x12. After them, 20 bytes are copied unchanged, followed
  // by r[45].
  u[0] = r[16];
  u[1] = r[18], u[2] = r[17];
  u[3] = r[20], u[4] = r[19];
  u[5] = r[24], u[6] = r[23], u[7] = r[22], u[8] = r[21];
  memcpy(&u[9], &r[25], 20);
  u[29] = r[45];
  send_msg_mc_service_with_union(ctx, VOIP_MC_SERVER_REPORT, u);
}

bool ce(SV_CTX_TYPE &ctx, uint8_t e) { return type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == e; }
bool stop_event(SV_CTX_TYPE &ctx) {
  // Event 2, deactivation and failure all lead to a stop request.
  return type(ctx) == MSG_CC_COMMON && (ev(ctx) == 2 || ev(ctx) == CC_EV_DEACTIVATE || ev(ctx) == CC_EV_FAILED);
}

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      SRV_LOG(f, "unhandled MSG_CC_COMMON event: %d", ev(ctx));
      return;
    case MSG_CE_SERVICE_COMMON:
      SRV_LOG(f, "unhandled MSG_CE_SERVICE_COMMON event: %d", ev(ctx));
      return;
    default:
      SRV_LOG(f, "unhandled message: %d", type(ctx));
  }
}

void ssv_state_voip_server_idle(SV_CTX_TYPE &ctx) {
  // Only activation starts the server from idle.
  if (type(ctx) == MSG_CC_COMMON && ev(ctx) == CC_EV_ACTIVATED) {
    start(ctx);
  } else if (ce(ctx, VOIP_EV_SERVER_ENDED) && program_reported(&sr().tRun)) {
    // A server that was ended after its stop time: its control process is reaped now.
    voip::reap(ctx, sr().tRun, "the SIP server");
  } else {
    unhandled(ctx, "ssv_state_voip_server_idle");
  }
}

void ssv_state_voip_server_starting(SV_CTX_TYPE &ctx) {
  if (ce(ctx, VOIP_EV_SERVER_STARTED)) {
    voip::keep_pid(ctx, sr().tRun, "the SIP server");  // kept to check the end report against
  } else if (ce(ctx, VOIP_EV_SERVER_READY)) {
    // Once the server is ready the start timer is stopped, and the outside accounts are sent only
    // when the profile has them.
    voip::timer_stop(sr().tTimer);
    if (voip::profile() != nullptr && voip::profile()->abBlock13[1] != 0) send_users(ctx);
    set_state(SSV_VOIP_SERVER_STATE_RUNNING);
  } else if (ce(ctx, VOIP_EV_SERVER_STOP)) {
    set_state(SSV_VOIP_SERVER_STATE_IDLE);
  } else if (ce(ctx, VOIP_EV_SERVER_ENDED)) {
    ended(ctx);
  } else if (stop_event(ctx)) {
    // The flag is 1 only for a deactivation whose byte 16 is 0; event 2 and failure send 0.
    stop_request(ctx, ev(ctx) == CC_EV_DEACTIVATE && voip::bytes(ctx)[16] == 0 ? 1 : 0);
  } else if (type(ctx) == MSG_EXPIRY && voip::timer_expired(ctx, sr().tTimer)) {
    // A server that never became ready is stopped as if the service were.
    SRV_LOG("ssv_state_voip_server_starting", "server not ready in time, stopped");
    stop_request(ctx, 0);
  } else {
    unhandled(ctx, "ssv_state_voip_server_starting");
  }
}

void ssv_state_voip_server_running(SV_CTX_TYPE &ctx) {
  if (ce(ctx, VOIP_EV_SERVER_REPORT)) {
    report_to_menu(ctx);
  } else if (ce(ctx, VOIP_EV_SERVER_ENDED)) {
    ended(ctx);
  } else if (stop_event(ctx)) {
    stop_request(ctx, 1);
  } else if (type(ctx) != MSG_CC_TR069 && type(ctx) != MSG_CC_SERVICE_COMMON && type(ctx) != MSG_EXPIRY) {
    unhandled(ctx, "ssv_state_voip_server_running");
  }
}

void ssv_state_voip_server_stopping(SV_CTX_TYPE &ctx) {
  // This text is printed for every message that arrives in the stopping state.
  say("state stopping server\n");
  if (ce(ctx, VOIP_EV_SERVER_STARTED)) {
    voip::keep_pid(ctx, sr().tRun, "the SIP server");
  } else if (ce(ctx, VOIP_EV_SERVER_ENDED)) {
    ended(ctx);
  } else if (type(ctx) == MSG_EXPIRY) {
    // An expiry of any other timer is ignored here.
    if (!voip::timer_expired(ctx, sr().tTimer)) return;
    // bId is cleared because this timer has already expired.
    sr().tTimer.bId = 0;
    // The server did not end on its stop request: it is ended, and its control process reaped
    // when the end report comes.
    program_signal(&sr().tRun, SIGTERM);
    // In idle, the end report that follows SIGTERM is matched by program_reported and the control
    // process is reaped there.
    set_state(SSV_VOIP_SERVER_STATE_IDLE);
  } else if (!ce(ctx, VOIP_EV_SERVER_READY) && !(type(ctx) == MSG_CC_COMMON && ev(ctx) == 2)) {
    unhandled(ctx, "ssv_state_voip_server_stopping");
  }
}

// The entries are looked up by state id, so their order here need not follow the ids.
const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_VOIP_SERVER_STATE_IDLE, ssv_state_voip_server_idle),
    LINE_STATE_DEF(SSV_VOIP_SERVER_STATE_RUNNING, ssv_state_voip_server_running),
    LINE_STATE_DEF(SSV_VOIP_SERVER_STATE_STARTING, ssv_state_voip_server_starting),
    LINE_STATE_DEF(SSV_VOIP_SERVER_STATE_STOPPING, ssv_state_voip_server_stopping),
};

}  // namespace

void reg_ssv_voip_server_sm(SV_CTX_TYPE &ctx) {
  // The count of 4 must equal the number of entries in kStates.
  adt_sm_new_with_states(&voip::data().ptServerSm, kStates, 4, sv_slot(ctx));
}

// The current message is handed to whichever state handler matches the machine's current state.
void ssv_voip_run_server(SV_CTX_TYPE &ctx) { line_run(ctx, &voip::data().ptServerSm); }

uint32_t ssv_voip_server_state() { return state(); }
