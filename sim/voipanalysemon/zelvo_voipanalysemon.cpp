// zelvo_voipanalysemon on a host: the device's VoIP analysis monitor. It captures the line's traffic
// with libpcap, follows the SIP dialogs on the SIP port, finds each call's media from the SDP of its
// INVITE and of the answer, measures the RTP streams of both directions and reads the RTCP reports.
//
//   zelvo_voipanalysemon -t<test index> -p<SIP port> -i<device>
//
// A call takes the first free of 50 call indexes at its INVITE (a slot is free again once its call
// ended). Side 0 ("Tx") is the caller's direction: the RTP sent to the callee's media address and the
// RTCP the caller sends; side 1 ("Rx") the callee's. The caller is the INVITE's From party: its
// display name (else the URI's user part) is the user name, the URI's user part the number; the
// SDP's connection address (else the packet's source) its IP address. RTCP ports are the RTP ports
// + 1 unless the SDP names them (a=rtcp).
//
// To test_ctrl (MSG_CE_TEST_COMMON, header byte 7 = the test index), multi-byte values big-endian:
//   24 call information, on every change of a call's status: SIP INVITE -> 2 "CALLING", 180/183 -> 1
//      "RINGING", 2xx to the INVITE -> 4 "COMPLETED" (the call is up), BYE -> 3 "HANGUP", CANCEL or a
//      final failure to the INVITE -> 5 "TERMINATED". Times are seconds of the capture clock.
//   25 RTP statistics of a side each second once its stream was seen, and the last interval of both
//      sides before the "HANGUP" report: packets received in the interval, the packets the sequence
//      numbers skipped in it (bytes 24..27 and again 28..31), the RFC 3550 interarrival jitter in ms.
//      The codec id is the E-model's: PCMU 1, PCMA 2, G.729 4, G.723 5, G.722 6, anything else 0.
//   26 an RTCP report (SR or RR) with a report block: its first block's interarrival jitter in ms,
//      fraction lost in 0.01 %, DLSR and cumulative lost, and the capture time in µs.
//
// Ends with status 0 on SIGTERM or when its parent is gone; status 2 for a bad command line, 3 when
// the device cannot be captured on. Its log: $APPCORE_ROOT/var/log/zelvo_voipanalysemon.log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <string_view>

#include "base/byteorder.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "standin_call.h"

namespace {

constexpr uint16_t EV_CALL = 24, EV_RTP = 25, EV_RTCP = 26;
constexpr int NOF_CALLS = 50;
constexpr uint8_t ST_RINGING = 1, ST_CALLING = 2, ST_HANGUP = 3, ST_COMPLETED = 4, ST_TERMINATED = 5;
constexpr uint16_t NA16 = 0xFFFD;
constexpr int EXIT_USAGE = 2, EXIT_CAPTURE = 3;

FILE *g_log = nullptr;
uint8_t g_test = 0;
uint16_t g_sip_port = 5060;
int g_term_pipe[2] = {-1, -1};

void logf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  standin_vlog(g_log, format, ap);
  va_end(ap);
}

void on_term(int) {
  const char c = 't';
  if (write(g_term_pipe[1], &c, 1) < 0) {
  }
}

// An address as text and as bytes for matching (IPv4 or IPv6).
struct Addr {
  int family = 0;
  uint8_t b[16] = {};
  bool operator==(const Addr &o) const { return family == o.family && memcmp(b, o.b, 16) == 0; }
  std::string text() const {
    char t[INET6_ADDRSTRLEN] = {};
    if (family != 0) inet_ntop(family, b, t, sizeof t);
    return t;
  }
};

bool parse_addr(const std::string &s, Addr *a) {
  Addr r;
  if (inet_pton(AF_INET, s.c_str(), r.b) == 1) {
    r.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), r.b) == 1) {
    r.family = AF_INET6;
  } else {
    return false;
  }
  *a = r;
  return true;
}

struct RtpSide {
  bool seen = false;
  uint8_t codec = 0;
  uint16_t max_seq = 0;
  uint32_t received = 0, lost = 0;   // this interval
  double jitter = 0;                 // RTP units
  double last_transit = 0;
  bool have_transit = false;
  uint32_t clock = 8000;
};

struct Party {
  Addr addr;          // media address (SDP c=, else the packet's source)
  uint16_t rtp = 0, rtcp = 0;
  std::string user, number;
};

struct Call {
  bool active = false;
  std::string call_id;
  uint8_t status = 0;
  uint32_t start = 0, now = 0;
  Party party[2];     // 0 the caller, 1 the callee
  RtpSide side[2];
};

Call g_calls[NOF_CALLS];
int g_next = 0;

void put_text(uint8_t *to, const std::string &s, std::size_t size) {
  memcpy(to, s.data(), s.size() < size ? s.size() : size);
}

void send_call(int i) {
  const Call &c = g_calls[i];
  uint8_t d[218 + 1 - 17] = {};
  auto at = [&d](std::size_t message_byte) { return d + (message_byte - 17); };
  *at(17) = static_cast<uint8_t>(i);
  *at(18) = c.status;
  put_be16(at(19), c.party[0].rtp);
  put_be16(at(21), c.party[1].rtp);
  put_be16(at(23), c.party[0].rtcp);
  put_be16(at(25), c.party[1].rtcp);
  put_be32(at(27), c.start);
  put_be32(at(31), c.now);
  put_text(at(35), c.party[0].addr.text(), 50);
  put_text(at(85), c.party[1].addr.text(), 50);
  put_text(at(135), c.party[0].user, 31);
  put_text(at(166), c.party[1].user, 31);
  put_text(at(197), c.party[0].number, 11);
  put_text(at(208), c.party[1].number, 11);
  standin_report(g_test, EV_CALL, d, sizeof d);
  logf("call %d status %u %s -> %s rtp %u/%u", i, c.status, c.party[0].number.c_str(), c.party[1].number.c_str(),
       c.party[0].rtp, c.party[1].rtp);
}

void send_rtp(int i, int s) {
  Call &c = g_calls[i];
  RtpSide &r = c.side[s];
  if (!r.seen) return;
  uint8_t d[43 + 1 - 17] = {};
  auto at = [&d](std::size_t message_byte) { return d + (message_byte - 17); };
  *at(17) = static_cast<uint8_t>(i);
  *at(18) = static_cast<uint8_t>(s);
  *at(19) = r.codec;
  put_be16(at(20), static_cast<uint16_t>(r.received > 0xFFFF ? 0xFFFF : r.received));
  put_be32(at(24), r.lost);
  put_be32(at(28), r.lost);
  put_be32(at(36), static_cast<uint32_t>(r.jitter * 1000.0 / r.clock));
  put_be32(at(40), c.now);
  standin_report(g_test, EV_RTP, d, sizeof d);
  logf("rtp call %d side %d received %u lost %u jitter %.2f ms", i, s, r.received, r.lost, r.jitter * 1000.0 / r.clock);
  r.received = 0;
  r.lost = 0;
}

void set_status(int i, uint8_t status) {
  Call &c = g_calls[i];
  if (c.status == status) return;
  if (status == ST_HANGUP) {
    send_rtp(i, 0);
    send_rtp(i, 1);
  }
  c.status = status;
  send_call(i);
  if (status == ST_HANGUP || status == ST_TERMINATED) c.active = false;
}

// ---- SIP ----

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool header_is(const std::string &name, const char *full, const char *compact) {
  return strcasecmp(name.c_str(), full) == 0 ||
         (compact != nullptr && name.size() == 1 && tolower(static_cast<unsigned char>(name[0])) == compact[0]);
}

// A From/To value: '"Name" <sip:user@host>;tag=...' or 'sip:user@host;tag=...'.
void parse_party(const std::string &v, std::string *display, std::string *user) {
  std::string uri = v;
  display->clear();
  const std::size_t lt = v.find('<');
  if (!v.empty() && v[0] == '"') {
    const std::size_t end = v.find('"', 1);
    if (end != std::string::npos) *display = v.substr(1, end - 1);
    const std::size_t l = v.find('<', end == std::string::npos ? 1 : end);
    uri = l == std::string::npos ? "" : v.substr(l + 1);
  } else if (lt != std::string::npos) {
    *display = trim(std::string_view(v).substr(0, lt));
    uri = v.substr(lt + 1);
  }
  const std::size_t colon = uri.find(':');
  const std::size_t at = uri.find('@');
  user->clear();
  if (colon != std::string::npos && at != std::string::npos && at > colon) *user = uri.substr(colon + 1, at - colon - 1);
}

struct SipMessage {
  bool request = false;
  std::string method;   // request method, or the CSeq's method of a response
  int code = 0;
  std::string call_id, from, to;
  Addr sdp_addr;
  uint16_t sdp_port = 0, sdp_rtcp = 0;
  bool has_sdp = false;
};

bool parse_sip(std::string_view text, SipMessage *m) {
  const std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, eol);
  if (first.substr(0, 8) == "SIP/2.0 ") {
    m->code = atoi(std::string(first.substr(8, 3)).c_str());
  } else {
    const std::size_t sp = first.find(' ');
    if (sp == std::string_view::npos || first.find("SIP/2.0") == std::string_view::npos) return false;
    m->request = true;
    m->method = std::string(first.substr(0, sp));
  }
  std::size_t pos = eol + 2;
  while (pos < text.size()) {
    const std::size_t e = text.find("\r\n", pos);
    const std::string_view line = text.substr(pos, (e == std::string_view::npos ? text.size() : e) - pos);
    pos = e == std::string_view::npos ? text.size() : e + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string n = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (header_is(n, "Call-ID", "i")) m->call_id = value;
    if (header_is(n, "From", "f")) m->from = value;
    if (header_is(n, "To", "t")) m->to = value;
    if (header_is(n, "CSeq", nullptr) && !m->request) {
      const std::size_t sp = value.find(' ');
      if (sp != std::string::npos) m->method = trim(std::string_view(value).substr(sp + 1));
    }
  }
  // The SDP body.
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    if (e == std::string_view::npos) e = text.size();
    const std::string line = trim(text.substr(pos, e - pos));
    pos = e + 1;
    if (line.rfind("c=IN IP", 0) == 0 && line.size() > 9) {
      parse_addr(trim(std::string_view(line).substr(9)), &m->sdp_addr);
    } else if (line.rfind("m=audio ", 0) == 0) {
      m->sdp_port = static_cast<uint16_t>(atoi(line.c_str() + 8));
      m->has_sdp = true;
    } else if (line.rfind("a=rtcp:", 0) == 0) {
      m->sdp_rtcp = static_cast<uint16_t>(atoi(line.c_str() + 7));
    }
  }
  return true;
}

int find_call(const std::string &id) {
  for (int i = 0; i < NOF_CALLS; ++i) {
    if (g_calls[i].active && g_calls[i].call_id == id) return i;
  }
  return -1;
}

void take_media(Party &p, const SipMessage &m, const Addr &source) {
  if (!m.has_sdp) return;
  p.addr = m.sdp_addr.family != 0 ? m.sdp_addr : source;
  p.rtp = m.sdp_port;
  p.rtcp = m.sdp_rtcp != 0 ? m.sdp_rtcp : static_cast<uint16_t>(m.sdp_port + 1);
}

void sip(std::string_view text, const Addr &source, uint32_t now) {
  SipMessage m;
  if (!parse_sip(text, &m) || m.call_id.empty()) return;
  int i = find_call(m.call_id);
  if (i < 0) {
    if (!m.request || m.method != "INVITE") return;
    for (int n = 0; n < NOF_CALLS && i < 0; ++n) {
      const int k = (g_next + n) % NOF_CALLS;
      if (!g_calls[k].active) i = k;
    }
    if (i < 0) {
      logf("INVITE %s: all %d calls in use, not followed", m.call_id.c_str(), NOF_CALLS);
      return;
    }
    g_next = (i + 1) % NOF_CALLS;
    Call &c = g_calls[i];
    c = Call{};
    c.active = true;
    c.call_id = m.call_id;
    c.start = c.now = now;
    std::string display;
    parse_party(m.from, &display, &c.party[0].number);
    c.party[0].user = display.empty() ? c.party[0].number : display;
    parse_party(m.to, &display, &c.party[1].number);
    c.party[1].user = display.empty() ? c.party[1].number : display;
    c.party[0].addr = source;
    take_media(c.party[0], m, source);
    set_status(i, ST_CALLING);
    return;
  }
  Call &c = g_calls[i];
  if (now > c.now) c.now = now;
  if (m.request) {
    if (m.method == "BYE") set_status(i, ST_HANGUP);
    if (m.method == "CANCEL") set_status(i, ST_TERMINATED);
    return;
  }
  if (m.method != "INVITE") return;
  if (m.code == 180 || m.code == 183) {
    if (c.status == ST_CALLING) set_status(i, ST_RINGING);
  } else if (m.code >= 200 && m.code < 300) {
    take_media(c.party[1], m, source);
    set_status(i, ST_COMPLETED);
  } else if (m.code >= 300) {
    set_status(i, ST_TERMINATED);
  }
}

// ---- RTP and RTCP ----

uint8_t codec_of(uint8_t pt) {
  switch (pt) {
    case 0: return 1;
    case 8: return 2;
    case 18: return 4;
    case 4: return 5;
    case 9: return 6;
    default: return 0;
  }
}

void rtp(int i, int s, const uint8_t *p, std::size_t n, int64_t arrival_us) {
  if (n < 12 || (p[0] >> 6) != 2) return;
  Call &c = g_calls[i];
  RtpSide &r = c.side[s];
  const uint16_t seq = get_be16(p + 2);
  const uint32_t ts = get_be32(p + 4);
  r.codec = codec_of(p[1] & 0x7F);
  if (!r.seen) {
    r.seen = true;
    r.max_seq = static_cast<uint16_t>(seq - 1);
  }
  const uint16_t step = static_cast<uint16_t>(seq - r.max_seq);
  if (step != 0 && step < 0x8000) {
    r.lost += step - 1u;
    r.max_seq = seq;
  }
  ++r.received;
  // RFC 3550 A.8: the interarrival jitter in timestamp units.
  const double transit = static_cast<double>(arrival_us) * r.clock / 1e6 - ts;
  if (r.have_transit) {
    double d = transit - r.last_transit;
    if (d < 0) d = -d;
    r.jitter += (d - r.jitter) / 16.0;
  }
  r.last_transit = transit;
  r.have_transit = true;
}

void rtcp(int i, int s, const uint8_t *p, std::size_t n, int64_t arrival_us) {
  while (n >= 8 && (p[0] >> 6) == 2) {
    const std::size_t len = (get_be16(p + 2) + 1u) * 4u;
    if (len > n) return;
    const uint8_t pt = p[1], count = p[0] & 0x1F;
    const std::size_t block_at = pt == 200 ? 28 : pt == 201 ? 8 : 0;
    if (block_at != 0 && count > 0 && len >= block_at + 24) {
      const uint8_t *b = p + block_at;
      uint32_t cum = get_be32(b + 4) & 0xFFFFFF;
      if (cum & 0x800000) cum = 0;   // a negative count (duplicates): nothing lost
      uint8_t d[38 + 1 - 17] = {};
      auto at = [&d](std::size_t message_byte) { return d + (message_byte - 17); };
      *at(17) = static_cast<uint8_t>(i);
      *at(18) = static_cast<uint8_t>(s);
      const uint32_t clock = g_calls[i].side[s ^ 1].clock;
      const uint32_t jitter_ms = static_cast<uint32_t>(static_cast<uint64_t>(get_be32(b + 12)) * 1000 / clock);
      put_be16(at(19), static_cast<uint16_t>(jitter_ms >= NA16 ? NA16 - 1 : jitter_ms));
      put_be16(at(21), static_cast<uint16_t>(b[4] * 10000u / 256u));
      put_be32(at(23), get_be32(b + 20));
      put_be32(at(27), cum);
      put_be64(at(31), static_cast<uint64_t>(arrival_us));
      standin_report(g_test, EV_RTCP, d, sizeof d);
      logf("rtcp call %d side %d fraction %u cumulative %u jitter %u ms dlsr %u", i, s, b[4], cum, jitter_ms,
           get_be32(b + 20));
    }
    p += len;
    n -= len;
  }
}

// The media of a call a datagram to (addr, port) belongs to: call index and side, or false.
bool media_of(const Addr &dst, uint16_t port, int *call, int *side, bool *is_rtcp) {
  for (int i = 0; i < NOF_CALLS; ++i) {
    const Call &c = g_calls[i];
    if (!c.active) continue;
    for (int p = 0; p < 2; ++p) {
      const Party &to = c.party[p];
      if (to.rtp == 0 || !(to.addr == dst)) continue;
      // Sent to the callee (party 1): the caller's direction, side 0.
      if (port == to.rtp || port == to.rtcp) {
        *call = i;
        *side = p ^ 1;
        *is_rtcp = port == to.rtcp;
        return true;
      }
    }
  }
  return false;
}

void packet(u_char *, const pcap_pkthdr *h, const u_char *bytes) {
  std::size_t n = h->caplen;
  const uint8_t *p = bytes;
  if (n < 14) return;
  uint16_t ethertype = get_be16(p + 12);
  p += 14;
  n -= 14;
  while ((ethertype == 0x8100 || ethertype == 0x88A8) && n >= 4) {
    ethertype = get_be16(p + 2);
    p += 4;
    n -= 4;
  }
  Addr src, dst;
  uint8_t proto = 0;
  if (ethertype == 0x0800 && n >= 20) {
    const std::size_t ihl = (p[0] & 0x0F) * 4u;
    if (ihl < 20 || n < ihl || (get_be16(p + 6) & 0x3FFF) != 0) return;   // fragments are not followed
    proto = p[9];
    src.family = dst.family = AF_INET;
    memcpy(src.b, p + 12, 4);
    memcpy(dst.b, p + 16, 4);
    const std::size_t total = get_be16(p + 2);
    if (total < ihl || total > n) return;
    n = total - ihl;
    p += ihl;
  } else if (ethertype == 0x86DD && n >= 40) {
    proto = p[6];
    src.family = dst.family = AF_INET6;
    memcpy(src.b, p + 8, 16);
    memcpy(dst.b, p + 24, 16);
    const std::size_t payload = get_be16(p + 4);
    if (payload > n - 40) return;
    n = payload;
    p += 40;
  } else {
    return;
  }
  if (proto != IPPROTO_UDP || n < 8) return;
  const uint16_t sport = get_be16(p), dport = get_be16(p + 2);
  const std::size_t ulen = get_be16(p + 4);
  if (ulen < 8 || ulen > n) return;
  const uint8_t *payload = p + 8;
  const std::size_t plen = ulen - 8;
  const int64_t arrival_us = static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec;
  const uint32_t now = static_cast<uint32_t>(h->ts.tv_sec);
  if (sport == g_sip_port || dport == g_sip_port) {
    sip(std::string_view(reinterpret_cast<const char *>(payload), plen), src, now);
    return;
  }
  int call = 0, side = 0;
  bool is_rtcp = false;
  if (!media_of(dst, dport, &call, &side, &is_rtcp)) return;
  if (now > g_calls[call].now) g_calls[call].now = now;
  if (is_rtcp) {
    rtcp(call, side, payload, plen, arrival_us);
  } else {
    rtp(call, side, payload, plen, arrival_us);
  }
}

void each_second() {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (int i = 0; i < NOF_CALLS; ++i) {
    Call &c = g_calls[i];
    if (!c.active) continue;
    if (now > c.now) c.now = now;
    send_rtp(i, 0);
    send_rtp(i, 1);
  }
}

bool option(const char *arg, char letter, const char **value) {
  if (arg[0] != '-' || arg[1] != letter) return false;
  *value = arg + 2;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const char *test = nullptr, *port = nullptr, *dev = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!option(argv[i], 't', &test) && !option(argv[i], 'p', &port) && !option(argv[i], 'i', &dev)) {
      fprintf(stderr, "zelvo_voipanalysemon: unknown argument <%s>\n", argv[i]);
      return EXIT_USAGE;
    }
  }
  char *end = nullptr;
  const unsigned long sip_port = port != nullptr ? strtoul(port, &end, 10) : 0;
  if (test == nullptr || !standin_test_index(test, &g_test) || port == nullptr || *end != '\0' || sip_port == 0 ||
      sip_port > 65535 || dev == nullptr) {
    fprintf(stderr, "usage: zelvo_voipanalysemon -t<test> -p<sip port> -i<device>\n");
    return EXIT_USAGE;
  }
  g_sip_port = static_cast<uint16_t>(sip_port);
  g_log = standin_log_open("zelvo_voipanalysemon");
  standin_log_call("zelvo_voipanalysemon", argc, argv);
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;
  if (pipe2(g_term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  if (!sandbox_port_ready("zelvo_voipanalysemon")) return 1;
  init_messages();

  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t *pc = pcap_create(dev, err);
  bool ok = pc != nullptr && pcap_set_snaplen(pc, 65535) == 0 && pcap_set_promisc(pc, 1) == 0 &&
            pcap_set_immediate_mode(pc, 1) == 0 && pcap_activate(pc) >= 0;
  bpf_program filter{};
  ok = ok && pcap_compile(pc, &filter, "udp", 1, PCAP_NETMASK_UNKNOWN) == 0 && pcap_setfilter(pc, &filter) == 0 &&
       pcap_setnonblock(pc, 1, err) == 0;
  if (pc != nullptr) pcap_freecode(&filter);
  const int fd = ok ? pcap_get_selectable_fd(pc) : -1;
  if (fd < 0) {
    logf("cannot capture on %s: %s", dev, pc != nullptr ? pcap_geterr(pc) : err);
    fprintf(stderr, "zelvo_voipanalysemon: cannot capture on %s\n", dev);
    if (pc != nullptr) pcap_close(pc);
    return EXIT_CAPTURE;
  }
  logf("capturing on %s, SIP port %u", dev, g_sip_port);
  int64_t next_us = standin_now_us() + 1000000;
  for (;;) {
    if (getppid() != parent) break;
    const int64_t left = next_us - standin_now_us();
    if (left <= 0) {
      each_second();
      next_us += 1000000;
      continue;
    }
    pollfd fds[2] = {{g_term_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left / 1000) + 1);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      logf("end on SIGTERM");
      break;
    }
    if (fds[1].revents != 0 && pcap_dispatch(pc, -1, packet, nullptr) < 0) {
      logf("capture failed: %s", pcap_geterr(pc));
      pcap_close(pc);
      return EXIT_CAPTURE;
    }
  }
  pcap_close(pc);
  return 0;
}
