// The web server sub-service (slot 11): Apache's httpd runs in the foreground (-X) under a control
// process (events 35/36) on the document tree /home/www; its listen file, and with authentication
// the Digest password file and the access files of the tree and of /home/www/zcn, are written at
// the start and at every configuration change (SIGUSR1: Apache's graceful restart).
#include "service/webserver/ssv_webserver.h"

#include <grp.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "service/sv_ctrl/ssv_program.h"
#include "common_lib/outside_program.h"

namespace {

enum : uint32_t {
  SSV_WEBSERVER_STATE_IDLE = SSV_STATE_IDLE,
  SSV_WEBSERVER_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_WEBSERVER_STATE_STARTING = 2,
  SSV_WEBSERVER_STATE_STOPPING = 3,
};
constexpr uint16_t TIMER_START = 1, TIMER_STOP = 2;
constexpr uint32_t START_S = 3, STOP_S = 10;
constexpr uint8_t EV_STARTED = 35, EV_ENDED = 36, MC_EV_UP = 8, MC_EV_DOWN = 9, REQ_EV_CONF = 4;
constexpr uint8_t ORIGIN_STOP_TIMEOUT = 77;

constexpr const char *LISTEN_FILE = "/home/listen.conf";
constexpr const char *PASSWORD_FILE = "/home/.htpasswd";
constexpr const char *ACCESS_FILE = "/home/www/.htaccess";
constexpr const char *ZCN_ACCESS_FILE = "/home/www/zcn/.htaccess";
constexpr const char *HTDIGEST = "/usr/local/apache2/bin/htdigest";
// The web server's configuration: its "Group" is the group that reads the password file.
constexpr const char *SERVER_CONF = "/usr/local/apache2/conf/httpd.conf";

SSV_PROGRAM_TYPE g_httpd;

bool cc(SV_CTX_TYPE &ctx, uint8_t event) { return ssv_msg_type(ctx) == MSG_CC_COMMON && sv::event(ctx) == event; }
bool ce(SV_CTX_TYPE &ctx, uint8_t event) {
  return ssv_msg_type(ctx) == MSG_CE_SERVICE_COMMON && sv::event(ctx) == event;
}
bool stop_request(SV_CTX_TYPE &ctx) { return cc(ctx, SV_CC_EV_STOP) || cc(ctx, CC_EV_FAILED); }
bool is_expiry(SV_CTX_TYPE &ctx) { return ssv_msg_type(ctx) == MSG_EXPIRY; }
void report(SV_CTX_TYPE &ctx, uint8_t event) { send_msg_mc_service_with_union(ctx, event, nullptr); }

void write_listen_file() {
  static constexpr char kListen[] = "Listen 80\nListen 443\n";
  ssv_write_file(LISTEN_FILE, kListen, sizeof kListen - 1, 0644, static_cast<gid_t>(-1));
}

bool auth_used() { return sv::conf().tWebServer[1] != 0; }

void remove_auth_files() {
  ssv_remove_file(PASSWORD_FILE);
  ssv_remove_file(ACCESS_FILE);
  ssv_remove_file(ZCN_ACCESS_FILE);
}

// The group of the web server's configuration ("Group name", or "Group #gid"); -1 when it names
// none that exists (logged).
gid_t server_group() {
  const std::string path = root_path(SERVER_CONF);
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    sv_log("SV %s: no web server configuration %s: the password file keeps the owner's group", "ssv_webserver_group",
           SERVER_CONF);
    return static_cast<gid_t>(-1);
  }
  char line[512];
  char name[128] = "";
  while (fgets(line, sizeof line, f) != nullptr) {
    char word[16];
    if (sscanf(line, " %15s %127s", word, name) == 2 && strcasecmp(word, "Group") == 0) break;
    name[0] = '\0';
  }
  fclose(f);
  if (name[0] == '#') {
    char *end = nullptr;
    const unsigned long gid = strtoul(name + 1, &end, 10);
    if (end != name + 1 && *end == '\0') return static_cast<gid_t>(gid);
  } else if (const group *gr = name[0] != '\0' ? getgrnam(name) : nullptr) {
    return gr->gr_gid;
  }
  sv_log("SV %s: the web server's group <%s> is unknown: the password file keeps the owner's group",
         "ssv_webserver_group", name);
  return static_cast<gid_t>(-1);
}

// The password file by Apache's htdigest, created anew for the one configured user. The tool asks
// for the password on the terminal: it runs in a session of its own, which has none, and reads it
// (twice, as it asks) from its standard input; the password never stands on a command line. The
// file is made readable by the owner and the web server's group only.
bool write_password_file(const SSV_WEB_LOGIN_TYPE &login) {
  const std::string file = root_path(PASSWORD_FILE);
  std::string answers = std::string(login.acPassword) + "\n" + login.acPassword + "\n";
  const char *argv[] = {HTDIGEST, "-c", file.c_str(), SSV_WEB_REALM, login.acUser, nullptr};
  OUTSIDE_PROGRAM_IO_TYPE io{nullptr, true, true};
  io.stdin_text = answers.data();
  io.stdin_length = answers.size();
  io.new_session = true;
  io.umask_value = 0137;
  outside_program_run_io(argv, io);
  explicit_bzero(answers.data(), answers.size());
  const gid_t gid = server_group();
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    sv_log("SV %s: %s was not made", "ssv_webserver_create_auth", PASSWORD_FILE);
    return false;
  }
  if (chmod(file.c_str(), 0640) != 0 || (gid != static_cast<gid_t>(-1) && chown(file.c_str(), static_cast<uid_t>(-1), gid) != 0)) {
    sv_log("SV %s: %s: %s", "ssv_webserver_create_auth", PASSWORD_FILE, strerror(errno));
  }
  return true;
}

// The authentication files of the configured login; false (logged) when the login cannot be had.
bool write_auth_files() {
  SSV_WEB_LOGIN_TYPE login{};
  if (!ssv_webserver_login(sv::conf().tWebServer, &login)) {
    sv_log("SV %s: the configured web login is not usable (no user, no password, or ':' or control "
           "characters in the user name)", "ssv_webserver_create_auth");
    return false;
  }
  const bool ok = write_password_file(login);
  explicit_bzero(&login, sizeof login);
  if (!ok) return false;
  // The server reads the password file where this process writes it (under the sandbox root on a host).
  const std::string password_file = root_path(PASSWORD_FILE);
  char text[1024];
  // The whole tree asks for the login and refuses the WebDAV methods that change it; /zcn asks
  // for the login only.
  int n = snprintf(text, sizeof text,
                   "AuthType Digest\nAuthDigestProvider file\nAuthUserFile %s\nAuthName %s\n<RequireAll>\n"
                   "  Require valid-user\n  Require not method MKCOL PUT PROPPATCH COPY\n</RequireAll>\n",
                   password_file.c_str(), SSV_WEB_REALM);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
  if (!ssv_write_file(ACCESS_FILE, text, static_cast<std::size_t>(n), 0644, static_cast<gid_t>(-1))) return false;
  n = snprintf(text, sizeof text,
               "AuthType Digest\nAuthDigestProvider file\nAuthUserFile %s\nAuthName %s\n<RequireAny>\n"
               "  Require valid-user\n</RequireAny>\n",
               password_file.c_str(), SSV_WEB_REALM);
  // Without it /zcn still takes the tree's login.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof text) ssv_write_file(ZCN_ACCESS_FILE, text, static_cast<std::size_t>(n), 0644, static_cast<gid_t>(-1));
  return true;
}

void stop(SV_CTX_TYPE &ctx) {
  ssv_timer_start(ctx, TIMER_STOP, STOP_S);
  ssv_program_signal(&g_httpd, SIGTERM);
  ssv_set_state(ctx, SSV_WEBSERVER_STATE_STOPPING);
}

void ended(SV_CTX_TYPE &ctx, const char *f) {
  if (!ssv_program_ended(ctx, &g_httpd, f)) return;
  report(ctx, MC_EV_DOWN);
  ssv_timer_stop(ctx);
  if (auth_used()) remove_auth_files();
  ssv_set_state(ctx, SSV_WEBSERVER_STATE_IDLE);
}

void ssv_state_webserver_idle(SV_CTX_TYPE &ctx) {
  ssv_timer_stop(ctx);
  program_release(&g_httpd.tRun);
  write_listen_file();
  if (auth_used() && !write_auth_files()) {
    // Never a web server without the login that was asked for.
    remove_auth_files();
    return;
  }
  ssv_program_start(&g_httpd);
  ssv_timer_start(ctx, TIMER_START, START_S);
  ssv_set_state(ctx, SSV_WEBSERVER_STATE_STARTING);
}

void ssv_state_webserver_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_webserver_starting";
  if (ce(ctx, EV_STARTED)) {
    if (ssv_program_started(ctx, &g_httpd, f) == 0) return;
    ssv_timer_stop(ctx);
    report(ctx, MC_EV_UP);
    ssv_set_state(ctx, SSV_WEBSERVER_STATE_ACTIVATED);
  } else if (ce(ctx, EV_ENDED)) {
    ended(ctx, f);
  } else if (stop_request(ctx)) {
    stop(ctx);
  } else if (is_expiry(ctx)) {
    if (ssv_timer_expired(ctx, f) != 0) stop(ctx);
  } else {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_webserver_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_webserver_activated";
  if (ce(ctx, EV_STARTED)) {
    ssv_program_started(ctx, &g_httpd, f);
  } else if (ce(ctx, EV_ENDED)) {
    ended(ctx, f);
  } else if (ssv_msg_type(ctx) == MSG_CE_SERVICE_REQ_COMMON) {
    if (sv::event(ctx) != REQ_EV_CONF) {
      sv_log("SV %s:   unhandled MSG_CE_SERVICE_REQ_COMMON event: %d", f, sv::event(ctx));
      return;
    }
    write_listen_file();
    if (auth_used() && !write_auth_files()) {
      sv_log("SV %s: the web server stops: it cannot run with the new login", f);
      remove_auth_files();
      stop(ctx);
      return;
    }
    ssv_program_signal(&g_httpd, SIGUSR1);
  } else if (stop_request(ctx)) {
    stop(ctx);
  } else if (!is_expiry(ctx)) {
    ssv_unhandled(ctx, f);
  }
}

void ssv_state_webserver_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_webserver_stopping";
  if (ce(ctx, EV_STARTED)) {
    if (ssv_program_started(ctx, &g_httpd, f) == 0) return;
    stop(ctx);
  } else if (ce(ctx, EV_ENDED)) {
    ended(ctx, f);
  } else if (is_expiry(ctx)) {
    if (ssv_timer_expired(ctx, f) == 0) return;
    sv_log("SV %s(): httpd did not end within %u s of SIGTERM", f, STOP_S);
    __send_mc_system_error(0, ORIGIN_STOP_TIMEOUT, 0, sv_slot(ctx), "source/service_ssv_webserver", 1071, nullptr);
    ssv_set_state(ctx, SSV_WEBSERVER_STATE_IDLE);
  } else {
    ssv_unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_WEBSERVER_STATE_IDLE, ssv_state_webserver_idle),
    LINE_STATE_DEF(SSV_WEBSERVER_STATE_ACTIVATED, ssv_state_webserver_activated),
    LINE_STATE_DEF(SSV_WEBSERVER_STATE_STARTING, ssv_state_webserver_starting),
    LINE_STATE_DEF(SSV_WEBSERVER_STATE_STOPPING, ssv_state_webserver_stopping),
};

bool printable(const char *s) {
  for (; *s != '\0'; ++s) {
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool ssv_webserver_login(const uint8_t item[93], SSV_WEB_LOGIN_TYPE *out) {
  memset(out, 0, sizeof *out);
  memcpy(out->acUser, &item[2], sizeof out->acUser - 1);
  memcpy(out->acPassword, &item[52], sizeof out->acPassword - 1);
  return out->acUser[0] != '\0' && out->acPassword[0] != '\0' && strchr(out->acUser, ':') == nullptr &&
         printable(out->acUser);
}

void reg_ssv_webserver_sm(SV_CTX_TYPE &ctx) {
  g_httpd = SSV_PROGRAM_TYPE{};
  g_httpd.bSlot = SV_SERVICE_WEB_SERVER;
  g_httpd.bStartedEvent = EV_STARTED;
  g_httpd.bEndedEvent = EV_ENDED;
  g_httpd.pcFile = "source/service_ssv_webserver";
  g_httpd.a1tFailure[0] = {78, 254, "ssv_webserver_start_webserver"};
  g_httpd.a1tFailure[1] = {79, 324, "ssv_webserver_ctrl_process"};
  g_httpd.a1tFailure[2] = {80, 383, "ssv_webserver_start_webserver_process"};
  const std::string httpd = root_path("/usr/local/apache2/bin/httpd");
  ssv_program_args(&g_httpd, {httpd.c_str(), "-X"});
  ssv_register(ctx, kStates, 4);
}
