// The device's "/usr/sbin/nmap": "nmap INDEX TARGET OWN" scans for the network scan test INDEX and
// reports to test_ctrl (MSG_CE_TEST_COMMON, header byte 7 = INDEX, u16 event at 15..16, data from
// 17, fields big-endian). TARGET is "a.b.c.d/n" (n from 16 to 32), or AUTO: the subnet of the
// interface that holds the address OWN (at most its /24 around OWN). The scan is Debian's nmap: host
// discovery, then TCP ports 21, 22, 80 and 443, read from its XML report as it comes:
//   71  the scan begins
//   69  progress (5 bytes): percent, 1 discovery / 2 port scan, u16 hosts up so far, 1 (running);
//       sent as nmap reports its progress and after each host
//   66  a host that is up (102 bytes): its IPv4 address (first octet last) at 0, MAC at 4, 1 at 10,
//       its name at 11 (50 bytes), the MAC's vendor at 61 (41 bytes)
//   67  its services (235 bytes): the address at 0, the open ports' service names joined by commas at
//       4 (105 bytes), the number of open ports at 109, each as u16 from 110
//   68  its figures (18 bytes): the address at 0, 1 at 4, the smoothed round trip as u32
//       microseconds at 5, the number of open ports as u16 at 15
//   72  the scan is complete
// Exit status: 0 scanned, 1 the arguments are unusable, 2 the scan could not run (no nmap, no
// interface with OWN, nmap failed), 3 nmap's report could not be read. Killed by a signal, it ends
// by it and nmap with it. Each call is logged, its words joined by blanks, to
// $APPCORE_ROOT/var/log/nmap.log, followed by the nmap command line it ran.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "nmap_xml.h"

namespace {

constexpr const char *REAL = "/usr/bin/nmap";
constexpr uint16_t EV_HOST = 66, EV_SERVICES = 67, EV_DETAIL = 68, EV_PROGRESS = 69, EV_BEGIN = 71, EV_DONE = 72;
constexpr int SCANNED = 0, BAD_ARGUMENTS = 1, NOT_RUN = 2, UNREADABLE = 3;
constexpr int MIN_PREFIX = 16, AUTO_MIN_PREFIX = 24;

uint8_t g_test = 0;
FILE *g_log = nullptr;

void report(uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = g_test;
  m->tCtrl.bTestId = g_test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void log_line(const std::vector<std::string> &words) {
  if (g_log == nullptr) return;
  std::string line;
  for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
  fprintf(g_log, "%s\n", line.c_str());
  fflush(g_log);
}

bool parse_address(const char *text, in_addr *out) { return inet_pton(AF_INET, text, out) == 1; }

// "a.b.c.d/n": the network (host bits cleared) and n.
bool parse_subnet(const char *text, in_addr *network, int *prefix) {
  const char *slash = strchr(text, '/');
  if (slash == nullptr || slash - text > 15) return false;
  const std::string address(text, static_cast<std::size_t>(slash - text));
  char *end = nullptr;
  const long n = strtol(slash + 1, &end, 10);
  if (end == slash + 1 || *end != '\0' || n < 0 || n > 32 || !parse_address(address.c_str(), network)) return false;
  *prefix = static_cast<int>(n);
  return true;
}

uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

// AUTO: the subnet of the interface holding own.
bool own_subnet(in_addr own, in_addr *network, int *prefix) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr != own.s_addr) continue;
    const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
    *prefix = __builtin_popcount(mask);
    found = true;
  }
  freeifaddrs(list);
  if (!found) return false;
  if (*prefix < AUTO_MIN_PREFIX) {
    fprintf(stderr, "nmap: the line's subnet /%d is scanned as the /%d around %s\n", *prefix, AUTO_MIN_PREFIX,
            inet_ntoa(own));
    *prefix = AUTO_MIN_PREFIX;
  }
  network->s_addr = htonl(ntohl(own.s_addr) & mask_of(*prefix));
  return true;
}

struct Scan {
  unsigned hosts_up = 0;
  int last_percent = -1;
  bool last_port_scan = false;
};

void put_address(uint8_t *out, const uint8_t ipv4[4]) {
  for (int i = 0; i < 4; ++i) out[i] = ipv4[3 - i];
}

void send_progress(const Scan &s) {
  uint8_t d[5] = {static_cast<uint8_t>(s.last_percent < 0 ? 0 : s.last_percent),
                  static_cast<uint8_t>(s.last_port_scan ? 2 : 1), 0, 0, 1};
  put_be16(d + 2, static_cast<uint16_t>(s.hosts_up));
  report(EV_PROGRESS, d, sizeof d);
}

void on_progress(void *user, unsigned percent, bool port_scan) {
  Scan &s = *static_cast<Scan *>(user);
  if (static_cast<int>(percent) == s.last_percent && port_scan == s.last_port_scan) return;
  s.last_percent = static_cast<int>(percent);
  s.last_port_scan = port_scan;
  send_progress(s);
}

void on_host(void *user, const NmapHost &h) {
  if (!h.up) return;
  Scan &s = *static_cast<Scan *>(user);
  ++s.hosts_up;
  uint8_t host[102] = {};
  put_address(host, h.ipv4);
  memcpy(host + 4, h.mac, 6);
  host[10] = 1;
  memcpy(host + 11, h.name, NMAP_NAME_SIZE);
  memcpy(host + 61, h.vendor, NMAP_VENDOR_SIZE);
  report(EV_HOST, host, sizeof host);
  uint8_t services[235] = {};
  put_address(services, h.ipv4);
  memcpy(services + 4, h.services, NMAP_SERVICES_SIZE);
  services[109] = static_cast<uint8_t>(h.nof_open);
  for (std::size_t i = 0; i < h.nof_open; ++i) put_be16(services + 110 + 2 * i, h.open[i]);
  report(EV_SERVICES, services, sizeof services);
  uint8_t detail[18] = {};
  put_address(detail, h.ipv4);
  detail[4] = 1;
  put_be32(detail + 5, h.srtt_us);
  put_be16(detail + 15, static_cast<uint16_t>(h.nof_open));
  report(EV_DETAIL, detail, sizeof detail);
  // The hosts found so far, with the latest progress of nmap.
  send_progress(s);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", h.ipv4[0], h.ipv4[1], h.ipv4[2], h.ipv4[3]);
  std::string ports;
  for (std::size_t i = 0; i < h.nof_open; ++i) ports += " " + std::to_string(h.open[i]);
  log_line({"host", text, "open" + ports});
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: nmap INDEX TARGET|AUTO OWN_IPV4\n");
    return BAD_ARGUMENTS;
  }
  if (!sandbox_port_ready("nmap")) return BAD_ARGUMENTS;
  g_log = fopen((std::string(getenv("APPCORE_ROOT")) + "/var/log/nmap.log").c_str(), "ae");
  log_line({"nmap", argv[1], argv[2], argv[3]});
  char *end = nullptr;
  const unsigned long index = strtoul(argv[1], &end, 10);
  in_addr own{}, network{};
  int prefix = 0;
  if (end == argv[1] || *end != '\0' || index > 10 || !parse_address(argv[3], &own)) {
    fprintf(stderr, "nmap: bad test index <%s> or own address <%s>\n", argv[1], argv[3]);
    return BAD_ARGUMENTS;
  }
  g_test = static_cast<uint8_t>(index);
  if (strcmp(argv[2], "AUTO") == 0) {
    if (!own_subnet(own, &network, &prefix)) {
      fprintf(stderr, "nmap: no interface holds %s\n", argv[3]);
      return NOT_RUN;
    }
  } else if (!parse_subnet(argv[2], &network, &prefix) || prefix < MIN_PREFIX) {
    fprintf(stderr, "nmap: target <%s> is no subnet of /%d to /32\n", argv[2], MIN_PREFIX);
    return BAD_ARGUMENTS;
  } else {
    network.s_addr = htonl(ntohl(network.s_addr) & mask_of(prefix));
  }
  const std::string target = std::string(inet_ntoa(network)) + "/" + std::to_string(prefix);
  std::vector<std::string> words = {REAL, "-n", "-sT", "-p", "21,22,80,443", "-T4", "--max-retries", "1",
                                    "--host-timeout", "30s", "--stats-every", "1s", "-oX", "-", target};
  log_line(words);
  if (access(REAL, X_OK) != 0) {
    fprintf(stderr, "nmap: %s is not installed\n", REAL);
    return NOT_RUN;
  }
  init_messages();

  int out[2];
  if (pipe(out) != 0) return NOT_RUN;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return NOT_RUN;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char *> args;
    for (std::string &w : words) args.push_back(w.data());
    args.push_back(nullptr);
    execv(REAL, args.data());
    _exit(127);
  }
  close(out[1]);
  report(EV_BEGIN, nullptr, 0);
  Scan scan;
  NmapXmlCallbacks callbacks;
  callbacks.user = &scan;
  callbacks.progress = on_progress;
  callbacks.host = on_host;
  NmapXmlReader reader(callbacks);
  bool readable = true;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (readable && !reader.feed(chunk, static_cast<std::size_t>(n))) {
      fprintf(stderr, "nmap: the report of nmap is unreadable\n");
      readable = false;
    }
  }
  close(out[0]);
  if (readable) readable = reader.finish();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "nmap: nmap ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return NOT_RUN;
  }
  if (!readable) return UNREADABLE;
  report(EV_DONE, nullptr, 0);
  return SCANNED;
}
