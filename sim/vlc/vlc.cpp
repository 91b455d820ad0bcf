// vlc as the device's IPTV player test starts it, on a host: it joins the message system on the
// queue ext_ip_tv (44), fetches the stream over HTTP when the test says start and plays it at the
// pace of the transport stream's clock (the PCRs), reporting what it received.
//
//   vlc TRANSPORT CACHING-OPTION MS --rc-fake-tty --iface-addr ADDR KIND --testno INDEX URL
//
// (eleven words with its own name; TRANSPORT and KIND may be empty). Only "http://HOST[:PORT]/PATH"
// URLs are played: any other scheme ends it with status 1 before it joins. ADDR (dotted IPv4) is the
// local address of the connection.
//
// To test_ctrl (MSG_CE_TEST_COMMON, header bytes 5 and 7 = INDEX, the u16 event at 15..16):
//   79  ready for the start request
//   85  stream information, once, when the response header has come (bytes 17..214): the URL (80
//       characters) at 17, the response's content type (30) at 97, u32 the content length (0 when
//       not given) at 67 - in the URL's room, after its 50th character, which the test converts
//   86  stream information, once (bytes 17..144): u16 the HTTP status at 46, u16 the TS packet size
//       (188) at 78, u16 the caching time at 110, u16 the port at 142
//   88  statistics each second of play (bytes 17..211, big-endian): 35 u32 from 17 (129: TS packets
//       received, the progress counter; 153: the amount received in kbit, so that the test's
//       rate (amount x 1,000 / ms) comes out in kbit/s and fits its 16 bits), 166 u32 the ms since
//       the start of play, X (170), Y (178) 65535 (no value), Z (172) 0, no-video flag 0, text "---" at 193
//   84  the end of the file (then it ends, status 0)
// From test_ctrl on ext_ip_tv: 80 start, 83 stop (it ends, status 0). SIGQUIT ends it too, as does
// the end of its parent. Its steps are logged to $APPCORE_ROOT/var/log/vlc.log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "standin_call.h"
#include "standin_queue.h"

namespace {

constexpr uint8_t OWN = IPC_EXT_IP_TV;
constexpr uint16_t EV_READY = 79, EV_START = 80, EV_STOP = 83, EV_END = 84, EV_INFO_1 = 85, EV_INFO_2 = 86,
                   EV_STATISTICS = 88;
constexpr std::size_t TS = 188;

struct Play {
  uint8_t index = 0;
  std::string url, host, path, addr;
  uint16_t port = 80;
  uint16_t caching = 0;
  int sock = -1;
  bool playing = false, header_done = false;
  std::string header;
  uint32_t content_length = 0, status = 0;
  uint64_t bytes = 0, packets = 0;
  int64_t start_us = 0, next_report_us = 0;
  // The stream's clock: the first PCR and when it was read.
  bool have_pcr = false;
  uint64_t first_pcr = 0;
  int64_t first_pcr_us = 0;
  int64_t hold_until_us = 0;  // no more reads before this (the PCRs lead the wall clock)
  uint8_t partial[TS] = {};
  std::size_t nof_partial = 0;
};

Play g;
FILE *g_log = nullptr;

void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_vlog(g_log, format, ap);
  va_end(ap);
}

void send_event(uint16_t event, const uint8_t *data, uint16_t length) {
  if (!standin_send_event(OWN, g.index, event, data, length)) logf("event %u not delivered", event);
}

[[noreturn]] void quit(int status) {
  if (g.sock >= 0) close(g.sock);
  remove_rcv_msg_queue(OWN);
  logf("end %d", status);
  exit(status);
}

bool number(const char *s, unsigned long max, unsigned long *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v > max) return false;
  *out = v;
  return true;
}

// "http://HOST[:PORT]/PATH"; false for anything else.
bool parse_url(const std::string &url) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  const std::size_t slash = url.find('/', scheme.size());
  std::string authority = url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
  g.path = slash == std::string::npos ? "/" : url.substr(slash);
  const std::size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    unsigned long port = 0;
    if (!number(authority.c_str() + colon + 1, 65535, &port) || port == 0) return false;
    g.port = static_cast<uint16_t>(port);
    authority.resize(colon);
  }
  g.host = authority;
  for (char c : g.path + g.host) {
    if (c == '\r' || c == '\n' || c == ' ') return false;  // nothing of the request line may come from here
  }
  return !g.host.empty();
}

bool connect_stream() {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(g.port);
  if (getaddrinfo(g.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    logf("host %s not found", g.host.c_str());
    return false;
  }
  g.sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = g.sock >= 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (ok && inet_pton(AF_INET, g.addr.c_str(), &local.sin_addr) == 1 &&
      bind(g.sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    logf("bind to %s failed: %s", g.addr.c_str(), strerror(errno));
  }
  ok = ok && connect(g.sock, res->ai_addr, res->ai_addrlen) == 0;
  freeaddrinfo(res);
  if (!ok) {
    logf("connect to %s:%u failed: %s", g.host.c_str(), g.port, strerror(errno));
    return false;
  }
  const std::string request = "GET " + g.path + " HTTP/1.0\r\nHost: " + g.host + "\r\nUser-Agent: vlc\r\n\r\n";
  if (write(g.sock, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  fcntl(g.sock, F_SETFL, fcntl(g.sock, F_GETFL) | O_NONBLOCK);
  logf("GET %s from %s:%u", g.path.c_str(), g.host.c_str(), g.port);
  return true;
}

std::string header_field(const char *name) {
  std::string lower = g.header;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::string key = std::string("\r\n") + name + ":";
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  std::size_t from = at + key.size();
  while (from < g.header.size() && g.header[from] == ' ') ++from;
  const std::size_t end = g.header.find("\r\n", from);
  return g.header.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

void send_information() {
  uint8_t a[198] = {};
  memcpy(a, g.url.data(), std::min<std::size_t>(g.url.size(), 50));
  const std::string type = header_field("content-type");
  memcpy(a + 80, type.data(), std::min<std::size_t>(type.size(), 30));
  put_be32(a + 50, g.content_length);
  send_event(EV_INFO_1, a, sizeof a);
  uint8_t b[128] = {};
  put_be16(b + 29, static_cast<uint16_t>(g.status));
  put_be16(b + 61, TS);
  put_be16(b + 93, g.caching);
  put_be16(b + 125, g.port);
  send_event(EV_INFO_2, b, sizeof b);
}

void report() {
  uint8_t d[195] = {};  // message bytes 17..211
  auto at = [&](std::size_t message_byte) { return d + message_byte - 17; };
  put_be32(at(129), static_cast<uint32_t>(g.packets));
  put_be32(at(153), static_cast<uint32_t>(g.bytes * 8 / 1000));
  put_be32(at(166), static_cast<uint32_t>((standin_now_us() - g.start_us) / 1000));
  put_be16(at(170), 65535);
  put_be16(at(178), 65535);
  memcpy(at(193), "---", 3);
  send_event(EV_STATISTICS, d, sizeof d);
}

// A TS packet's PCR (27 MHz base / 300, i.e. 90 kHz); false when it carries none.
bool pcr_of(const uint8_t *p, uint64_t *out) {
  if (p[0] != 0x47 || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return false;
  *out = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) | (uint64_t(p[9]) << 1) | (p[10] >> 7);
  return true;
}

// The body's bytes: counted, cut into TS packets whose PCRs pace the reading.
void body(const uint8_t *b, std::size_t n) {
  g.bytes += n;
  while (n > 0) {
    const std::size_t take = std::min(n, TS - g.nof_partial);
    memcpy(g.partial + g.nof_partial, b, take);
    g.nof_partial += take;
    b += take;
    n -= take;
    if (g.nof_partial < TS) break;
    g.nof_partial = 0;
    ++g.packets;
    uint64_t pcr = 0;
    if (!pcr_of(g.partial, &pcr)) continue;
    if (!g.have_pcr) {
      g.have_pcr = true;
      g.first_pcr = pcr;
      g.first_pcr_us = standin_now_us();
    } else if (pcr > g.first_pcr) {
      g.hold_until_us = g.first_pcr_us + static_cast<int64_t>((pcr - g.first_pcr) * 1000000 / 90000);
    }
  }
}

void receive() {
  uint8_t buffer[4 * 1316];
  const ssize_t n = read(g.sock, buffer, sizeof buffer);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    logf("read failed: %s", strerror(errno));
  }
  if (n <= 0) {
    logf("end of file after %llu bytes", static_cast<unsigned long long>(g.bytes));
    report();
    send_event(EV_END, nullptr, 0);
    quit(0);
  }
  if (g.header_done) {
    body(buffer, static_cast<std::size_t>(n));
    return;
  }
  g.header.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(n));
  const std::size_t end = g.header.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (g.header.size() > 16384) {
      logf("response header too long");
      quit(1);
    }
    return;
  }
  const std::string rest = g.header.substr(end + 4);
  g.header.resize(end + 2);
  unsigned long status = 0;
  const std::size_t sp = g.header.find(' ');
  if (sp != std::string::npos) number(g.header.substr(sp + 1, 3).c_str(), 999, &status);
  g.status = static_cast<uint32_t>(status);
  unsigned long length = 0;
  if (number(header_field("content-length").c_str(), 0xFFFFFFFFul, &length)) g.content_length = static_cast<uint32_t>(length);
  g.header_done = true;
  logf("response %u, %u bytes", g.status, g.content_length);
  send_information();
  if (g.status != 200) {
    logf("no stream");
    quit(1);
  }
  body(reinterpret_cast<const uint8_t *>(rest.data()), rest.size());
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long index = 0, caching = 0;
  if (argc != 11 || strcmp(argv[4], "--rc-fake-tty") != 0 || strcmp(argv[5], "--iface-addr") != 0 ||
      strcmp(argv[8], "--testno") != 0 || !number(argv[9], 10, &index) || !number(argv[3], 65535, &caching)) {
    fprintf(stderr, "usage: vlc TRANSPORT CACHING MS --rc-fake-tty --iface-addr ADDR KIND --testno INDEX URL\n");
    return 2;
  }
  g.index = static_cast<uint8_t>(index);
  g.caching = static_cast<uint16_t>(caching);
  g.addr = argv[6];
  g.url = argv[10];
  if (!sandbox_port_ready("vlc")) return 1;
  g_log = fopen(root_path("/var/log/vlc.log").c_str(), "a");
  std::string words;
  for (int i = 1; i < argc; ++i) words += std::string(i > 1 ? " " : "") + "[" + argv[i] + "]";
  logf("start %s", words.c_str());
  if (!parse_url(g.url)) {
    logf("no player for %s", g.url.c_str());
    return 1;
  }

  const pid_t parent = getppid();
  if (!standin_queue_open(OWN)) return 1;
  signal(SIGPIPE, SIG_IGN);
  send_event(EV_READY, nullptr, 0);

  for (;;) {
    if (getppid() != parent) quit(0);
    const int64_t now = standin_now_us();
    if (g.playing && now >= g.next_report_us) {
      report();
      g.next_report_us += 1000000;
      continue;
    }
    int32_t wait_ms = 500;
    if (g.playing) wait_ms = static_cast<int32_t>((g.next_report_us - now) / 1000) + 1;
    // While the stream's clock leads, the connection is not read.
    const bool hold = g.playing && g.hold_until_us > now;
    if (hold) wait_ms = std::min<int32_t>(wait_ms, static_cast<int32_t>((g.hold_until_us - now) / 1000) + 1);
    LX_MSG_TYPE *m = nullptr;
    const StandinWait w = standin_queue_wait(OWN, g.playing && !hold ? g.sock : -1, wait_ms, &m);
    if (w == StandinWait::kQuit) {
      logf("quit on a signal");
      quit(0);
    }
    if (w == StandinWait::kFd) receive();
    if (m == nullptr) continue;
    const uint16_t type = msg_type(m);
    const uint16_t event = type == MSG_CE_TEST_COMMON && m->wLength.get() >= LX_MSG_MIN_LENGTH + 2
                               ? get_be16(m->abBody)
                               : 0xFFFF;
    release_msg(&m);
    if (event == EV_START && !g.playing) {
      if (!connect_stream()) quit(1);
      g.playing = true;
      g.start_us = standin_now_us();
      g.next_report_us = g.start_us + 1000000;
    } else if (event == EV_STOP) {
      logf("stop");
      quit(0);
    } else {
      logf("message %u event %u ignored", type, event);
    }
  }
}
