// pppd stand-in: the kernel of this host has no PPP, so no real pppd can bring a session up. This
// program takes pppd's place with the device's options file and plays what a PPP session does, from
// a scenario file, through the same interfaces the device's pppd uses:
//   - it reads the options file ("pppd file PATH"): procid, vlid, unit, logfile, noip, +ipv6/noipv6
//     (an unknown "plugin" path or a missing "unit" is an error, as for pppd);
//   - it reports to the process "procid" about the line "vlid" with MSG_CE_PPP_COMMON: event 0 the
//     packet lines of its log, 1 the PPPoE discovery lines, 2 an event without content, 3 the
//     connection record; every log line also goes to the log file;
//   - at "up" it makes the interface "ppp<unit>" (a tun device, which goes with the program),
//     gives it the local and the peer address and runs <root>/etc/ppp/ip-up as pppd 2.4.9 runs its
//     scripts: the arguments interface, tty, speed, local, peer and the options file's "ipparam",
//     standard input, output and error on /dev/null, an environment of pppd's link variables only
//     (PPPLOGNAME, ORIG_UID, DEVICE, IFNAME, SPEED, IPLOCAL, IPREMOTE, DNS1/DNS2); before it ends
//     after "up" it runs <root>/etc/ppp/ip-down the same way with CONNECT_TIME, BYTES_SENT,
//     BYTES_RCVD;
//   - at "up6" (with "+ipv6") it makes the interface the same way without IPv4 when there is none
//     yet, gives it the local link-local address with prefix 10 as pppd does after IPV6CP (the
//     kernel makes none of its own there: addr_gen_mode 1) and runs <root>/etc/ppp/ipv6-up the
//     same way with the local and remote link-local address as the fourth and fifth argument;
//     before it ends it runs <root>/etc/ppp/ipv6-down the same way;
//   - at "ra" it plays the peer's router: an ICMPv6 router advertisement from the remote link-local
//     address to all nodes, written into the interface as received from the link, with a prefix
//     for SLAAC and an RDNSS option; with "M" the managed flag is set and the prefix is on-link
//     only (the address comes by DHCPv6); it is sent again every second while the program waits,
//     as a router advertises periodically;
//   - at "peer" it gives the link its far end: a second tun device in the network namespace named
//     by a path (/proc/PID/ns/net), with the remote addresses (IPv4 after "up", the link-local one
//     after "up6"); every packet the system sends into "ppp<unit>" comes out there and every
//     packet sent there comes into "ppp<unit>", as over the PPP session, so that real programs of
//     that namespace (a DHCPv6 server) are the peer's. Without a far end the packets the system
//     sends are dropped, as by a peer that does not listen;
//   - SIGTERM, SIGHUP and SIGINT end it as they end pppd (exit status 5); the signal's name goes to
//     <root>/etc/ppp/pppd<unit>.signal. SIGKILL ends it without a trace, as it ends pppd.
//
//   - at "pppoe" it runs the PPPoE discovery for real, as its rp-pppoe plugin does, on the options
//     file's interface line against whatever access concentrator answers there (Debian's
//     pppoe-server in the tests): PADI, PADO, PADR, PADS, each reported as the plugin's discovery
//     line; no PADO (PADS) within rp_pppoe_timeout seconds ends it with exit status 1 after
//     "Timeout waiting for PADO (PADS) packets". The session it got is ended with a PADT when the
//     program ends.
//
// Run under the name "pptp" ("pptp ADDR --procid N --vlid N file PATH") it is the PPTP client that
// starts pppd with the options file: it first opens the tunnel's control connection to the server
// ADDR for real (TCP port 1723, Start-Control-Connection-Request, whose reply must be a success;
// Debian's pptpd in the tests), logs it as pptp logs it, and then plays the session as pppd; the
// control connection is stopped (Stop-Control-Connection-Request) when the program ends. A server
// that cannot be reached or refuses ends it with exit status 1 before any PPP.
//
// The scenario is <root>/etc/ppp/scenario.<unit>, else <root>/etc/ppp/scenario, one step a line:
//   pppoe | log TEXT | discovery TEXT | other | connection NAME NUMBER | up LOCAL PEER DNS1 DNS2 |
//   up6 LOCAL_LL REMOTE_LL | ra PREFIX/64 DNS [M] | peer NETNS_PATH IFNAME |
//   wait (until a signal) | await PATH (as wait, until the device path PATH exists in the root: a
//   peer that comes later) | hang (from now on the ending signals are logged and ignored, as by a
//   pppd stuck in its teardown) | exit CODE
// Without a scenario it waits for a signal.
#include <arpa/inet.h>
#include <libgen.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"

namespace {

struct Options {
  int procid = -1;
  int vlid = -1;
  int unit = -1;
  std::string logfile;
  bool noip = false;
  bool ipv6 = false;
  std::string device;     // the interface line of the PPPoE plugin
  std::string ipparam;    // handed to the scripts as their sixth argument
  int pppoe_timeout = 5;  // seconds
};

// Options of one word that are not the interface line: a path, and a word of digits and dots (the
// PPPoA plugin's VPI.VCI, an address); a name with a dot in it is an interface, a VLAN device
// ("e1.6") as PPPoE lines have.
bool single_word_option(const std::string &w) {
  static const char *const known[] = {"ipcp-accept-remote", "ipcp-accept-local", "usepeerdns", "noipdefault",
                                      "nodefaultroute", "zelvo-shdsl-atm", "nopersist", "hide-password", "noauth",
                                      "debug", "nodetach", "ipv6cp-accept-local", "noip", "noipv6", "+ipv6", "novj",
                                      "noccp", "nodeflate", "nobsdcomp", "vc-encaps", "llc-encaps", "115200"};
  for (const char *k : known) {
    if (w == k) return true;
  }
  return w[0] == '/' || w.find_first_not_of("0123456789.") == std::string::npos;
}

bool read_options(const char *path, Options *o) {
  std::ifstream f(path);
  if (!f) {
    fprintf(stderr, "pppd: cannot open options file %s\n", path);
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string key;
    w >> key;
    if (key == "procid") w >> o->procid;
    if (key == "vlid") w >> o->vlid;
    if (key == "unit") w >> o->unit;
    if (key == "logfile") w >> o->logfile;
    if (key == "noip") o->noip = true;
    if (key == "+ipv6") o->ipv6 = true;
    if (key == "rp_pppoe_timeout") w >> o->pppoe_timeout;
    if (key == "ipparam") w >> o->ipparam;
    if (!key.empty() && line.find_first_of(" \t") == std::string::npos && !single_word_option(key)) o->device = key;
    if (key == "plugin") {
      std::string p;
      w >> p;
      if (p != "/usr/lib/pppd/rp-pppoe.so" && p != "/usr/lib/pppd/pppoatm.so") {
        fprintf(stderr, "pppd: plugin %s not found\n", p.c_str());
        return false;
      }
    }
  }
  if (o->procid < 0 || o->procid > MAX_IPC_ID || o->vlid < 0 || o->vlid > 50 || o->unit < 0 || o->unit > 50) {
    fprintf(stderr, "pppd: options without procid, vlid or unit\n");
    return false;
  }
  return true;
}

Options opt;
sigset_t ending;
bool is_up = false;
bool is_up6 = false;
bool hung = false;
int tun_fd = -1;
int peer_fd = -1;  // the far end of the link (step "peer"), or -1
std::string local_addr, peer_addr;
std::string local_ll, remote_ll;
std::vector<uint8_t> advertisement;  // the router advertisement "ra" made, sent while waiting

// ---- PPPoE discovery ----

constexpr uint16_t ETH_PPPOE_DISCOVERY = 0x8863;
enum : uint8_t { PADI = 0x09, PADO = 0x07, PADR = 0x19, PADS = 0x65, PADT = 0xa7 };
int disc_fd = -1;
uint8_t own_mac[6], ac_mac[6];
uint16_t session = 0;
int if_index = 0;

struct Frame {
  uint8_t code;
  uint16_t session;
  std::vector<uint8_t> tags;
};

void add_tag(std::vector<uint8_t> &t, uint16_t type, const std::vector<uint8_t> &value) {
  t.push_back(static_cast<uint8_t>(type >> 8));
  t.push_back(static_cast<uint8_t>(type));
  t.push_back(static_cast<uint8_t>(value.size() >> 8));
  t.push_back(static_cast<uint8_t>(value.size()));
  t.insert(t.end(), value.begin(), value.end());
}

// The value of a tag, or false.
bool tag(const std::vector<uint8_t> &tags, uint16_t type, std::vector<uint8_t> *value) {
  for (size_t k = 0; k + 4 <= tags.size();) {
    const uint16_t t = static_cast<uint16_t>((tags[k] << 8) | tags[k + 1]);
    const size_t n = static_cast<size_t>((tags[k + 2] << 8) | tags[k + 3]);
    if (k + 4 + n > tags.size()) return false;
    if (t == type) {
      value->assign(tags.begin() + static_cast<long>(k) + 4, tags.begin() + static_cast<long>(k + 4 + n));
      return true;
    }
    k += 4 + n;
  }
  return false;
}

bool send_frame(const uint8_t *dst, uint8_t code, uint16_t sess, const std::vector<uint8_t> &tags) {
  std::vector<uint8_t> f(dst, dst + 6);
  f.insert(f.end(), own_mac, own_mac + 6);
  f.push_back(ETH_PPPOE_DISCOVERY >> 8);
  f.push_back(ETH_PPPOE_DISCOVERY & 0xff);
  f.push_back(0x11);
  f.push_back(code);
  f.push_back(static_cast<uint8_t>(sess >> 8));
  f.push_back(static_cast<uint8_t>(sess));
  f.push_back(static_cast<uint8_t>(tags.size() >> 8));
  f.push_back(static_cast<uint8_t>(tags.size()));
  f.insert(f.end(), tags.begin(), tags.end());
  struct sockaddr_ll to {};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = if_index;
  to.sll_halen = 6;
  memcpy(to.sll_addr, dst, 6);
  return sendto(disc_fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
         static_cast<ssize_t>(f.size());
}

int64_t now_ms() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void poll_signal();

// The next frame of the code for this host within the time left; false when none came.
bool receive(uint8_t code, int64_t deadline, Frame *out) {
  for (;;) {
    poll_signal();
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    struct pollfd p {disc_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left < 100 ? left : 100)) <= 0) continue;
    uint8_t b[1600];
    const ssize_t n = recv(disc_fd, b, sizeof b, 0);
    if (n < 20 || memcmp(b, own_mac, 6) != 0 || b[14] != 0x11 || b[15] != code) continue;
    const size_t len = static_cast<size_t>((b[18] << 8) | b[19]);
    if (20 + len > static_cast<size_t>(n)) continue;
    memcpy(ac_mac, b + 6, 6);
    out->code = code;
    out->session = static_cast<uint16_t>((b[16] << 8) | b[17]);
    out->tags.assign(b + 20, b + 20 + len);
    return true;
  }
}

void discovery_line(const std::string &text);

// The discovery as the plugin runs it; false after a timeout (logged as the plugin logs it).
bool pppoe_discovery() {
  disc_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_PPPOE_DISCOVERY));
  struct ifreq ifr {};
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", opt.device.c_str());
  if (disc_fd < 0 || ioctl(disc_fd, SIOCGIFINDEX, &ifr) < 0) {
    fprintf(stderr, "pppd: interface %s: %s\n", opt.device.c_str(), strerror(errno));
    return false;
  }
  if_index = ifr.ifr_ifindex;
  if (ioctl(disc_fd, SIOCGIFHWADDR, &ifr) < 0) return false;
  memcpy(own_mac, ifr.ifr_hwaddr.sa_data, 6);
  struct sockaddr_ll at {};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_PPPOE_DISCOVERY);
  at.sll_ifindex = if_index;
  if (bind(disc_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0) return false;
  const uint32_t uniq = static_cast<uint32_t>(getpid());
  const std::vector<uint8_t> host_uniq = {static_cast<uint8_t>(uniq >> 24), static_cast<uint8_t>(uniq >> 16),
                                          static_cast<uint8_t>(uniq >> 8), static_cast<uint8_t>(uniq)};
  std::vector<uint8_t> tags;
  add_tag(tags, 0x0101, {});
  add_tag(tags, 0x0103, host_uniq);
  static const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  send_frame(broadcast, PADI, 0, tags);
  discovery_line("pppoe: Sent PADI");
  Frame pado{};
  if (!receive(PADO, now_ms() + opt.pppoe_timeout * 1000LL, &pado)) {
    discovery_line("Timeout waiting for PADO packets");
    return false;
  }
  std::vector<uint8_t> ac_name;
  tag(pado.tags, 0x0102, &ac_name);
  discovery_line("pppoe: PADO rcvd from " + std::string(ac_name.begin(), ac_name.end()));
  std::vector<uint8_t> padr;
  std::vector<uint8_t> value;
  add_tag(padr, 0x0101, tag(pado.tags, 0x0101, &value) ? value : std::vector<uint8_t>{});
  add_tag(padr, 0x0103, host_uniq);
  if (tag(pado.tags, 0x0104, &value)) add_tag(padr, 0x0104, value);
  send_frame(ac_mac, PADR, 0, padr);
  discovery_line("pppoe: Sent PADR");
  Frame pads{};
  if (!receive(PADS, now_ms() + opt.pppoe_timeout * 1000LL, &pads) || pads.session == 0) {
    discovery_line("Timeout waiting for PADS packets");
    return false;
  }
  session = pads.session;
  char text[64];
  snprintf(text, sizeof text, "pppoe: PADS rcvd, session 0x%04x", session);
  discovery_line(text);
  return true;
}

void end_session() {
  if (session == 0) return;
  send_frame(ac_mac, PADT, session, {});
  session = 0;
}

// ---- the PPTP control connection ----

constexpr uint16_t PPTP_PORT = 1723;
constexpr uint32_t PPTP_MAGIC = 0x1A2B3C4D;
enum : uint16_t { SCCRQ = 1, SCCRP = 2, STOP_CCRQ = 3 };
int pptp_fd = -1;

void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t> &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A control message: length, message type 1, the magic cookie, its type, then the fields.
bool pptp_send(uint16_t type, const std::vector<uint8_t> &fields) {
  std::vector<uint8_t> b;
  put16(b, static_cast<uint16_t>(12 + fields.size()));
  put16(b, 1);
  put32(b, PPTP_MAGIC);
  put16(b, type);
  put16(b, 0);
  b.insert(b.end(), fields.begin(), fields.end());
  return send(pptp_fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

// Reads exactly n bytes before the deadline.
bool read_exactly(uint8_t *b, size_t n, int64_t deadline) {
  for (size_t got = 0; got < n;) {
    poll_signal();
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    struct pollfd p {pptp_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left < 100 ? left : 100)) <= 0) continue;
    const ssize_t r = recv(pptp_fd, b + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void log_line(const std::string &text);

// Connects to the server and starts the control connection; false (logged) when it did not.
bool pptp_control_connection(const char *server) {
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(PPTP_PORT);
  if (inet_pton(AF_INET, server, &to.sin_addr) != 1) {
    log_line(std::string("pptp: bad server address ") + server);
    return false;
  }
  pptp_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int64_t deadline = now_ms() + 10000;
  if (pptp_fd < 0 ||
      (connect(pptp_fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    log_line(std::string("pptp: Could not open control connection to ") + server);
    return false;
  }
  struct pollfd p {pptp_fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (poll(&p, 1, 10000) != 1 || getsockopt(pptp_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    log_line(std::string("pptp: Could not open control connection to ") + server);
    return false;
  }
  std::vector<uint8_t> f;
  put16(f, 0x0100);  // protocol version 1.0
  put16(f, 0);
  put32(f, 1);  // asynchronous framing
  put32(f, 1);  // analog access
  put16(f, 0);
  put16(f, 1);
  f.resize(f.size() + 128, 0);  // host name, vendor
  memcpy(&f[16], "appcore", 7);
  if (!pptp_send(SCCRQ, f)) {
    log_line("pptp: control connection request not sent");
    return false;
  }
  // The reply: the header, then version, result code, error code.
  uint8_t h[16];
  if (!read_exactly(h, sizeof h, deadline)) {
    log_line("pptp: no reply to the control connection request");
    return false;
  }
  const uint16_t length = static_cast<uint16_t>((h[0] << 8) | h[1]);
  const uint32_t magic = (static_cast<uint32_t>(h[4]) << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
  const uint16_t type = static_cast<uint16_t>((h[8] << 8) | h[9]);
  std::vector<uint8_t> rest(length > sizeof h ? length - sizeof h : 0);
  if (magic != PPTP_MAGIC || type != SCCRP || length < sizeof h || !read_exactly(rest.data(), rest.size(), deadline)) {
    log_line("pptp: bad reply to the control connection request");
    return false;
  }
  if (h[14] != 1) {
    log_line("pptp: control connection refused, result code " + std::to_string(h[14]));
    return false;
  }
  log_line(std::string("pptp: control connection to ") + server + " established");
  return true;
}

void pptp_stop() {
  if (pptp_fd < 0) return;
  pptp_send(STOP_CCRQ, {1, 0, 0, 0});  // general request to clear the control connection
  close(pptp_fd);
  pptp_fd = -1;
}

std::string if_name() { return "ppp" + std::to_string(opt.unit); }

void report(uint8_t ev, const void *data, size_t n) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_PPP_COMMON, 204);
  if (m == nullptr) return;
  m->tCtrl.bVlId = static_cast<uint8_t>(opt.vlid);
  m->tCtrl.eReceiver = static_cast<uint8_t>(opt.procid);
  m->abBody[0] = ev;
  if (n > 203) n = 203;
  if (data != nullptr) memcpy(&m->abBody[1], data, n);
  if (__snd_msg(static_cast<uint8_t>(opt.procid), &m, 1) < 0) release_msg(&m);
}

void log_line(const std::string &text) {
  if (opt.logfile.empty()) return;
  std::ofstream(root_path(opt.logfile), std::ios::app) << text << "\n";
}

// Runs a program with the signals unblocked in it and waits for it.
int run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// One of the call-back scripts at <root>/etc/ppp, run as pppd runs it: the arguments interface, tty,
// speed, the two addresses and ipparam; standard input, output and error on /dev/null; an
// environment of pppd's link variables only (its own and the caller's extra ones), nothing of this
// program's. pppd waits for none of them but ip-pre-up; this one waits, so that the steps of a
// scenario come in their order.
int run_script(const char *script, const std::string &local, const std::string &remote,
               std::vector<std::string> env) {
  const std::string path = root_path(std::string("/etc/ppp/") + script);
  const std::string tty = opt.device.empty() ? "/dev/null" : opt.device;
  const std::vector<std::string> argv = {path, if_name(), tty, "0", local, remote, opt.ipparam};
  for (const char *e : {"PPPLOGNAME=root", "ORIG_UID=0"}) env.emplace_back(e);
  env.push_back("DEVICE=" + tty);
  env.push_back("IFNAME=" + if_name());
  env.emplace_back("SPEED=0");
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    std::vector<char *> a, e;
    for (const std::string &x : argv) a.push_back(const_cast<char *>(x.c_str()));
    a.push_back(nullptr);
    for (const std::string &x : env) e.push_back(const_cast<char *>(x.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

void run_ip_script(const char *script, std::vector<std::string> env) {
  env.push_back("IPLOCAL=" + local_addr);
  env.push_back("IPREMOTE=" + peer_addr);
  run_script(script, local_addr, peer_addr, std::move(env));
}

// The interface "ppp<unit>" as a tun device (once).
bool make_interface() {
  if (tun_fd >= 0) return true;
  tun_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun_fd < 0) {
    perror("pppd: /dev/net/tun");
    return false;
  }
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", if_name().c_str());
  if (ioctl(tun_fd, TUNSETIFF, &ifr) < 0) {
    perror("pppd: TUNSETIFF");
    return false;
  }
  return true;
}

bool bring_up(const std::string &local, const std::string &peer, const std::string &dns1, const std::string &dns2) {
  if (!make_interface()) return false;
  local_addr = local;
  peer_addr = peer;
  if (run({"ip", "addr", "add", local, "peer", peer, "dev", if_name()}) != 0 ||
      run({"ip", "link", "set", "dev", if_name(), "up"}) != 0) {
    fprintf(stderr, "pppd: addresses of %s not set\n", if_name().c_str());
    return false;
  }
  is_up = true;
  log_line("local  IP address " + local);
  log_line("remote IP address " + peer);
  std::vector<std::string> env;
  if (!dns1.empty()) env.push_back("DNS1=" + dns1);
  if (!dns2.empty()) env.push_back("DNS2=" + dns2);
  run_ip_script("ip-up", env);
  return true;
}

bool bring_up6(const std::string &local, const std::string &remote) {
  if (!make_interface()) return false;
  local_ll = local;
  remote_ll = remote;
  std::ofstream("/proc/sys/net/ipv6/conf/" + if_name() + "/addr_gen_mode") << "1\n";
  if (run({"ip", "-6", "addr", "add", local + "/10", "dev", if_name()}) != 0 ||
      run({"ip", "link", "set", "dev", if_name(), "up"}) != 0) {
    fprintf(stderr, "pppd: link-local address of %s not set\n", if_name().c_str());
    return false;
  }
  is_up6 = true;
  log_line("local  LL address " + local);
  log_line("remote LL address " + remote);
  run_script("ipv6-up", local_ll, remote_ll, {});
  return true;
}

uint16_t icmp6_checksum(const std::vector<uint8_t> &packet) {
  // Pseudo header (addresses, length, next header) and the ICMPv6 message, in 16-bit words.
  uint32_t sum = 0;
  const size_t len = packet.size() - 40;
  for (size_t k = 8; k < 40; k += 2) sum += static_cast<uint32_t>((packet[k] << 8) | packet[k + 1]);
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff) + 58;
  for (size_t k = 40; k < packet.size(); k += 2) {
    sum += static_cast<uint32_t>((packet[k] << 8) | (k + 1 < packet.size() ? packet[k + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A router advertisement for the prefix (a /64 for SLAAC, on-link only when managed) and the name
// server.
bool make_advertisement(const std::string &prefix, const std::string &dns, bool managed) {
  const size_t slash = prefix.find('/');
  in6_addr pfx {}, ns {}, src {}, dst {};
  const int plen = slash == std::string::npos ? 64 : atoi(prefix.c_str() + slash + 1);
  if (inet_pton(AF_INET6, prefix.substr(0, slash).c_str(), &pfx) != 1 || inet_pton(AF_INET6, dns.c_str(), &ns) != 1 ||
      inet_pton(AF_INET6, remote_ll.c_str(), &src) != 1 || inet_pton(AF_INET6, "ff02::1", &dst) != 1) {
    fprintf(stderr, "pppd: ra %s %s: not an address (or no up6 before)\n", prefix.c_str(), dns.c_str());
    return false;
  }
  // Router lifetime 0: no default route.
  const uint8_t flags = managed ? 0x80 : 0;
  std::vector<uint8_t> icmp = {134, 0, 0, 0, 64, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // On-link, autonomous unless managed; valid 86400.
  const uint8_t prefix_option[8] = {3, 4, static_cast<uint8_t>(plen), static_cast<uint8_t>(managed ? 0x80 : 0xC0),
                                    0x00, 0x01, 0x51, 0x80};
  icmp.insert(icmp.end(), prefix_option, prefix_option + 8);
  const uint8_t preferred[8] = {0x00, 0x00, 0x38, 0x40, 0, 0, 0, 0};  // preferred 14400, reserved
  icmp.insert(icmp.end(), preferred, preferred + 8);
  icmp.insert(icmp.end(), pfx.s6_addr, pfx.s6_addr + 16);
  const uint8_t rdnss[8] = {25, 3, 0, 0, 0x00, 0x00, 0x0E, 0x10};  // lifetime 3600
  icmp.insert(icmp.end(), rdnss, rdnss + 8);
  icmp.insert(icmp.end(), ns.s6_addr, ns.s6_addr + 16);
  std::vector<uint8_t> p = {0x60, 0, 0, 0, static_cast<uint8_t>(icmp.size() >> 8), static_cast<uint8_t>(icmp.size()),
                            58, 255};
  p.insert(p.end(), src.s6_addr, src.s6_addr + 16);
  p.insert(p.end(), dst.s6_addr, dst.s6_addr + 16);
  p.insert(p.end(), icmp.begin(), icmp.end());
  const uint16_t sum = icmp6_checksum(p);
  p[42] = static_cast<uint8_t>(sum >> 8);
  p[43] = static_cast<uint8_t>(sum);
  advertisement = p;
  return true;
}

// The far end: a tun device made in the namespace at ns_path (the device goes with the program),
// with the remote addresses of the link (after "up" the remote IPv4 address with the local one as
// its peer, after "up6" the remote link-local address), up.
bool make_peer(const std::string &ns_path, const std::string &name) {
  if ((remote_ll.empty() && peer_addr.empty()) || name.empty() || name.size() >= IFNAMSIZ) {
    fprintf(stderr, "pppd: peer %s %s: a name, and up or up6 before\n", ns_path.c_str(), name.c_str());
    return false;
  }
  const int own_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (own_ns < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    fprintf(stderr, "pppd: namespace %s: %s\n", ns_path.c_str(), strerror(errno));
    if (own_ns >= 0) close(own_ns);
    if (ns >= 0) close(ns);
    return false;
  }
  close(ns);
  bool ok = false;
  peer_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (peer_fd >= 0 && ioctl(peer_fd, TUNSETIFF, &ifr) == 0) {
    // In the namespace: its sysctl, and the programs run from here, are the far end's.
    std::ofstream("/proc/sys/net/ipv6/conf/" + name + "/addr_gen_mode") << "1\n";
    ok = (remote_ll.empty() || run({"ip", "-6", "addr", "add", remote_ll + "/64", "dev", name, "nodad"}) == 0) &&
         (peer_addr.empty() || run({"ip", "addr", "add", peer_addr, "peer", local_addr, "dev", name}) == 0) &&
         run({"ip", "link", "set", "dev", name, "up"}) == 0;
  }
  if (setns(own_ns, CLONE_NEWNET) != 0) ok = false;
  close(own_ns);
  if (!ok) fprintf(stderr, "pppd: far end %s not made\n", name.c_str());
  return ok;
}

// One packet from one end of the link to the other (from ppp<unit> without a far end: dropped).
void relay(int from, int to) {
  uint8_t b[65536];
  const ssize_t n = read(from, b, sizeof b);
  if (n <= 0 || to < 0) return;
  if (write(to, b, static_cast<size_t>(n)) < 0) perror("pppd: relay");
}

void advertise() {
  if (advertisement.empty() || tun_fd < 0) return;
  if (write(tun_fd, advertisement.data(), advertisement.size()) < 0) perror("pppd: router advertisement");
}

[[noreturn]] void end(int code) {
  if (is_up6) run_script("ipv6-down", local_ll, remote_ll, {});
  if (is_up) {
    run_ip_script("ip-down", {"CONNECT_TIME=12", "BYTES_SENT=3456", "BYTES_RCVD=7890"});
  }
  if (tun_fd >= 0) close(tun_fd);
  if (peer_fd >= 0) close(peer_fd);
  end_session();
  pptp_stop();
  log_line("Exit.");
  exit(code);
}

void ended_by(int sig) {
  if (hung) {
    log_line("Ignoring signal " + std::to_string(sig));
    return;
  }
  std::ofstream(root_path("/etc/ppp/pppd" + std::to_string(opt.unit) + ".signal")) << sigabbrev_np(sig) << "\n";
  log_line("Terminating on signal " + std::to_string(sig));
  end(5);
}

void discovery_line(const std::string &text) {
  log_line(text);
  report(1, text.c_str(), text.size() + 1);
}

// A signal that came while a step ran ends the program now.
void poll_signal() {
  const struct timespec zero {};
  const int sig = sigtimedwait(&ending, nullptr, &zero);
  if (sig > 0) ended_by(sig);
}

void step(const std::string &line) {
  std::istringstream w(line);
  std::string cmd;
  w >> cmd;
  std::string rest;
  std::getline(w >> std::ws, rest);
  if (cmd == "pppoe") {
    if (!pppoe_discovery()) end(1);
  } else if (cmd == "log" || cmd == "discovery") {
    log_line(rest);
    report(cmd == "log" ? 0 : 1, rest.c_str(), rest.size() + 1);
  } else if (cmd == "other") {
    report(2, nullptr, 0);
  } else if (cmd == "connection") {
    std::istringstream r(rest);
    std::string name;
    unsigned number = 0;
    r >> name >> number;
    uint8_t rec[102] = {};
    memcpy(rec, name.c_str(), name.size() < 100 ? name.size() : 100);
    rec[100] = static_cast<uint8_t>(number >> 8);
    rec[101] = static_cast<uint8_t>(number);
    report(3, rec, sizeof rec);
  } else if (cmd == "up") {
    std::istringstream r(rest);
    std::string local, peer, dns1, dns2;
    r >> local >> peer >> dns1 >> dns2;
    if (opt.noip) return log_line("IPCP disabled (noip)");
    if (!bring_up(local, peer, dns1, dns2)) end(2);
  } else if (cmd == "up6") {
    std::istringstream r(rest);
    std::string local, remote;
    r >> local >> remote;
    if (!opt.ipv6) return log_line("IPV6CP disabled (noipv6)");
    if (!bring_up6(local, remote)) end(2);
  } else if (cmd == "ra") {
    std::istringstream r(rest);
    std::string prefix, dns, flag;
    r >> prefix >> dns >> flag;
    if (is_up6 && make_advertisement(prefix, dns, flag == "M")) advertise();
  } else if (cmd == "peer") {
    std::istringstream r(rest);
    std::string ns, name;
    r >> ns >> name;
    if (!make_peer(ns, name)) end(2);
  } else if (cmd == "wait" || cmd == "await") {
    // The link carries packets both ways while the router advertises every second.
    const std::string until = cmd == "await" ? root_path(rest) : "";
    int64_t next = now_ms() + 1000;
    for (;;) {
      if (!until.empty() && access(until.c_str(), F_OK) == 0) return;
      poll_signal();
      struct pollfd p[2] = {{tun_fd, POLLIN, 0}, {peer_fd, POLLIN, 0}};
      const int64_t left = next - now_ms();
      if (left > 0 && poll(p, 2, static_cast<int>(left < 200 ? left : 200)) > 0) {
        if (p[0].revents & POLLIN) relay(tun_fd, peer_fd);
        if (p[1].revents & POLLIN) relay(peer_fd, tun_fd);
        continue;
      }
      if (now_ms() >= next) {
        advertise();
        next = now_ms() + 1000;
      }
    }
  } else if (cmd == "hang") {
    hung = true;
  } else if (cmd == "exit") {
    end(atoi(rest.c_str()));
  } else if (!cmd.empty() && cmd[0] != '#') {
    fprintf(stderr, "pppd: scenario step <%s> unknown\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  const bool pptp = strcmp(basename(argv[0]), "pptp") == 0;
  const char *options = nullptr;
  if (pptp && argc == 8 && strcmp(argv[2], "--procid") == 0 && strcmp(argv[4], "--vlid") == 0 &&
      strcmp(argv[6], "file") == 0) {
    options = argv[7];
  } else if (!pptp && argc == 3 && strcmp(argv[1], "file") == 0) {
    options = argv[2];
  } else {
    fprintf(stderr, pptp ? "usage: pptp ADDR --procid N --vlid N file OPTIONS\n" : "usage: pppd file OPTIONS\n");
    return 2;
  }
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  if (!read_options(options, &opt)) return 2;
  if (pptp && (atoi(argv[3]) != opt.procid || atoi(argv[5]) != opt.vlid)) {
    fprintf(stderr, "pptp: --procid/--vlid differ from the options file\n");
    return 2;
  }
  if (!sandbox_port_ready(pptp ? "pptp" : "pppd")) return 2;
  init_messages();
  if (pptp && !pptp_control_connection(argv[1])) end(1);
  std::ifstream sc(root_path("/etc/ppp/scenario." + std::to_string(opt.unit)));
  if (!sc) sc.open(root_path("/etc/ppp/scenario"));
  std::string line;
  while (sc && std::getline(sc, line)) {
    poll_signal();
    step(line);
  }
  step("wait");
  return 0;
}
