// The socat relays: while one of the services 0, 4 and 5 is up, a local client (the address in
// "/tmp/client_ip") is reachable over IPv6 on the TCP ports 80, 443, 5900 and 6900. Each relay runs
// under a control process that reports its start (event 61) and end (event 62) to sv_ctrl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "service/sv_ctrl/sv_ctrl.h"

using sv::inst;

namespace {

constexpr const char *CLIENT_IP_FILE = "/tmp/client_ip";
constexpr uint16_t kPorts[SV_NOF_SOCAT_TYPES] = {80, 443, 5900, 6900};
constexpr uint8_t kRelaySlots[] = {SV_SERVICE_DATA, SV_SERVICE_BRIDGE, SV_SERVICE_ROUTER};
constexpr uint8_t ORIGIN_FORK_CTRL = 147, ORIGIN_FORK_RELAY = 148, ORIGIN_EXEC = 149;

// What a relay's control process and the relay itself need: they run in forked copies of this.
struct RelayStart {
  uint8_t bSlot;
  uint8_t bType;
  char acListen[40];
  char acTarget[48];
  const char *apcArgv[4];
};
RelayStart g_relay[SV_NOF_SOCAT_TYPES];

bool relay_slot(uint8_t slot) {
  for (uint8_t s : kRelaySlots) {
    if (s == slot) return true;
  }
  return false;
}

void report(const RelayStart *r, uint8_t event, int32_t pid, int32_t status) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = r->bSlot;
  CE_SERVICE_SOCAT_TYPE u{};
  u.dwPid.set(static_cast<uint32_t>(pid));
  u.dwStatus.set(static_cast<uint32_t>(status));
  u.dwType.set(r->bType);
  uint8_t un[CE_SERVICE_COMMON_UNION_SIZE] = {};
  memcpy(un, &u, sizeof u);
  send_ce_service_common_with_union(event, IPC_SV_CTRL, &c, un);
}

void on_started(void *user, int32_t pid) { report(static_cast<const RelayStart *>(user), CE_SV_EV_SOCAT_STARTED, pid, 0); }

void on_ended(void *user, int32_t pid, int32_t status) {
  report(static_cast<const RelayStart *>(user), CE_SV_EV_SOCAT_ENDED, pid, status);
}

// In the relay process: the target from the client's address, or the relay ends as if there were
// no client (the control process then reports the end).
void before_exec(void *user) {
  auto *r = static_cast<RelayStart *>(user);
  char ip[INET_ADDRSTRLEN];
  if (!sv_read_client_ip(ip, sizeof ip)) end_forked_process(0);
  snprintf(r->acTarget, sizeof r->acTarget, "TCP4:%s:%u", ip, kPorts[r->bType]);
}

void on_failed(void *user, CTRL_PROCESS_FAILURE_TYPE where) {
  const auto *r = static_cast<const RelayStart *>(user);
  switch (where) {
    case CTRL_FAIL_FORK_CTRL:
      __send_mc_system_error(1, ORIGIN_FORK_CTRL, 0, r->bSlot, "source/service_func", 436, nullptr);
      error_report(7, SEV_ERRNO_EXIT, "SV %s(): Error on fork", "start_socat_ctrl_process");
      break;
    case CTRL_FAIL_FORK_PROGRAM:
      __send_mc_system_error(1, ORIGIN_FORK_RELAY, 0, r->bSlot, "source/service_func", 471, nullptr);
      error_report(7, SEV_ERRNO_EXIT, "SV %s(): Error on fork", "socat_ctrl_process");
      break;
    case CTRL_FAIL_EXEC:
      __send_mc_system_error(1, ORIGIN_EXEC, 0, r->bSlot, "source/service_func", 591, nullptr);
      error_report(7, SEV_ERRNO_EXIT, "SV %s(): Error on execlp", "start_socat_process");
      break;
  }
}

void start_relay(SV_CTX_TYPE &ctx, uint8_t type) {
  RelayStart &r = g_relay[type];
  r.bSlot = sv_slot(ctx);
  r.bType = type;
  snprintf(r.acListen, sizeof r.acListen, "TCP6-LISTEN:%u,reuseaddr,fork", kPorts[type]);
  snprintf(r.acTarget, sizeof r.acTarget, "TCP4:<client_ip>:%u", kPorts[type]);
  r.apcArgv[0] = "socat";
  r.apcArgv[1] = r.acListen;
  r.apcArgv[2] = r.acTarget;
  r.apcArgv[3] = nullptr;
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "start_socat_ctrl_process";
  c.ppcArgv = r.apcArgv;
  c.pvUser = &r;
  c.fpStarted = on_started;
  c.fpEnded = on_ended;
  c.fpBeforeExec = before_exec;
  c.fpFailed = on_failed;
  c.iCpu = -1;
  program_start(&sv::ptSV->a1tSocat[type].tRun, &c);
}

}  // namespace

bool sv_read_client_ip(char *out, std::size_t size) {
  const std::string path = root_path(CLIENT_IP_FILE);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) sv_log("SV can't open %s: %s", CLIENT_IP_FILE, strerror(errno));
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    sv_log("SV %s is no regular file or writable by others, not used", CLIENT_IP_FILE);
    close(fd);
    return false;
  }
  char line[INET_ADDRSTRLEN + 2] = {};
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) {
    sv_log("SV can't read ip address");
    return false;
  }
  std::size_t len = strcspn(line, "\n");
  if (len > 0 && line[len - 1] == '\r') --len;
  line[len] = '\0';
  in_addr a{};
  if (len == 0 || size < INET_ADDRSTRLEN || inet_pton(AF_INET, line, &a) != 1) {
    sv_log("SV %s holds no IPv4 address, relay not started", CLIENT_IP_FILE);
    return false;
  }
  snprintf(out, size, "%s", line);
  return true;
}

void check_and_start_all_socat_instances(SV_CTX_TYPE &ctx) {
  const uint8_t slot = sv_slot(ctx);
  if (!relay_slot(slot)) return;
  if (sv::ptSV->bSocatUsers == 0) {
    for (uint8_t t = 0; t < SV_NOF_SOCAT_TYPES; ++t) start_relay(ctx, t);
  }
  sv::ptSV->bSocatUsers = static_cast<uint8_t>(sv::ptSV->bSocatUsers | (1u << slot));
}

void check_and_stop_all_socat_instances(SV_CTX_TYPE &ctx) {
  const uint8_t slot = sv_slot(ctx);
  if (!relay_slot(slot)) return;
  const uint8_t users = sv::ptSV->bSocatUsers;
  // At most one of the three services uses them (bits 0, 4, 5): they stop.
  if (users == 0 || users == 1u || users == 16u || users == 32u) {
    for (SV_SOCAT_TYPE &s : sv::ptSV->a1tSocat) program_signal(&s.tRun, SIGTERM);
  }
  sv::ptSV->bSocatUsers = static_cast<uint8_t>(users & ~(1u << slot));
}

void handle_service_socat(SV_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = sv::msg(ctx);
  CE_SERVICE_SOCAT_TYPE u{};
  memcpy(&u, &m->abBody[1], sizeof u);
  const uint32_t type = u.dwType.get();
  if (type >= SV_NOF_SOCAT_TYPES) {
    sv_log("SV %s(): unexpected eSocatType <%u>, dropped", "handle_service_socat", type);
    return;
  }
  SV_SOCAT_TYPE &s = sv::ptSV->a1tSocat[type];
  const pid_t pid = static_cast<pid_t>(u.dwPid.get());
  if (sv::event(ctx) == CE_SV_EV_SOCAT_STARTED) {
    // Only the relay of the control process started here: its pid is signalled later.
    if (!program_started(&s.tRun, pid)) {
      sv_log("SV %s(): start of relay <%d> of type %u not from its control process, dropped", "handle_service_socat",
             static_cast<int>(pid), type);
    }
    return;
  }
  // The end: only the relay this process started, so that a stray report never reaps or clears
  // another.
  if (!program_ended(&s.tRun, pid)) {
    sv_log("SV %s(): end of relay <%d> of type %u that is not running, dropped", "handle_service_socat",
           static_cast<int>(pid), type);
  }
}
