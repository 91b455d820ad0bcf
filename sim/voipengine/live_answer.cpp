/*
 * Answers one SIP call at a time on an IPv4 UDP socket. sip_parse turns a datagram into a
 * SipMessage with its Via, From, To, Call-ID and CSeq headers and the SDP's IPv4 address and audio
 * port. LiveAnswer::read handles one datagram per call: an INVITE moves IDLE to OFFERED, answer
 * moves OFFERED to ANSWERED, and a peer BYE or end returns to IDLE. The stored INVITE, the
 * caller's socket address and tag_ are shared by all methods, and read does nothing until listen
 * has bound the socket.
 */
#include "live_answer.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// trim applies this cap, so each parsed header name and value and each sip_uri_of result is at
// most 512 characters.
constexpr std::size_t MAX_VALUE = 512;  // a header value longer than this is cut
// Via headers past the tenth are dropped, so a response echoes at most ten.
constexpr std::size_t MAX_VIAS = 10;
// Size of read's buffer; a longer datagram is truncated by recvfrom.
constexpr std::size_t MAX_DATAGRAM = 4096;

std::string trim(const std::string &s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, std::min<std::size_t>(b - a, MAX_VALUE));
}

bool is(const std::string &name, const char *full, const char *compact) {
  // The compact form is also compared with strcasecmp, so "V" matches as well as "v".
  return strcasecmp(name.c_str(), full) == 0 || (compact != nullptr && strcasecmp(name.c_str(), compact) == 0);
}

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Handles both CRLF and bare LF line ends; a text ending in '\n' yields no empty last line,
    // because the loop stops at the text's end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    at = end + 1;
  }
  return out;
}

void parse_sdp(const std::string &body, SipMessage *m) {
  for (const std::string &line : lines_of(body)) {
    char addr[64] = {};
    unsigned port = 0;
    in_addr a{};
    // Only an IPv4 c= line whose address parses is kept, and a later matching line overwrites an
    // earlier one; m=audio ports outside 1..65535 are ignored.
    if (sscanf(line.c_str(), "c=IN IP4 %63s", addr) == 1 && inet_pton(AF_INET, addr, &a) == 1) {
      m->sdp_address = addr;
    } else if (sscanf(line.c_str(), "m=audio %u ", &port) == 1 && port > 0 && port <= 0xFFFF) {
      m->sdp_port = static_cast<uint16_t>(port);
    }
  }
}

}  // namespace

bool sip_parse(const char *data, std::size_t size, SipMessage *out) {
  *out = SipMessage{};
  // strnlen stops at the first NUL byte, so anything after it is ignored.
  const std::string text(data, strnlen(data, size));
  std::size_t head_end = text.find("\r\n\r\n");
  std::size_t body_at = head_end + 4;
  // Without a CRLF blank line, a bare-LF blank line ends the head; without either, the whole text
  // is head and there is no body.
  if (head_end == std::string::npos) {
    head_end = text.find("\n\n");
    body_at = head_end == std::string::npos ? text.size() : head_end + 2;
  }
  const std::vector<std::string> lines = lines_of(text.substr(0, std::min(head_end, text.size())));
  if (lines.empty()) return false;
  const std::string &start = lines[0];
  if (start.rfind("SIP/2.0 ", 0) == 0) {
    out->request = false;
  } else {
    const std::size_t sp = start.find(' ');
    // A request line needs a non-empty method and " SIP/2.0"; the method is cut to 16 characters.
    if (sp == std::string::npos || sp == 0 || start.find(" SIP/2.0") == std::string::npos) return false;
    out->request = true;
    out->method = start.substr(0, std::min<std::size_t>(sp, 16));
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = trim(lines[i].substr(0, colon));
    const std::string value = trim(lines[i].substr(colon + 1));
    if (is(name, "Via", "v")) {
      if (out->vias.size() < MAX_VIAS) out->vias.push_back(value);
    } else if (is(name, "From", "f")) {
      out->from = value;
    } else if (is(name, "To", "t")) {
      out->to = value;
    } else if (is(name, "Call-ID", "i")) {
      out->call_id = value;
    } else if (is(name, "CSeq", nullptr)) {
      out->cseq = value;
    }
  }
  if (body_at < text.size()) parse_sdp(text.substr(body_at), out);
  // A message lacking any of these five headers is rejected, so respond has each of them to echo.
  return !out->vias.empty() && !out->from.empty() && !out->to.empty() && !out->call_id.empty() && !out->cseq.empty();
}

// For example, '"A" <sip:a@h>;tag=1' and 'sip:a@h;tag=1' both give "sip:a@h", which is then
// trimmed and cut to max characters.
std::string sip_uri_of(const std::string &value, std::size_t max) {
  std::string uri;
  const std::size_t open = value.find('<');
  if (open != std::string::npos) {
    const std::size_t close = value.find('>', open);
    uri = value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  } else {
    uri = value.substr(0, value.find(';'));
  }
  return trim(uri).substr(0, max);
}

LiveAnswer::~LiveAnswer() {
  // end runs first, so an offered call gets a 480 and an answered one a BYE before the socket
  // closes.
  end();
  if (sock_ >= 0) close(sock_);
}

bool LiveAnswer::listen(const std::string &local, uint16_t port) {
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(port);
  if (inet_pton(AF_INET, local.c_str(), &own.sin_addr) != 1) return false;
  sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock_ < 0) return false;
  const int on = 1;
  setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // On a bind failure sock_ goes back to -1, so read keeps returning NONE.
  if (bind(sock_, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) {
    close(sock_);
    sock_ = -1;
    return false;
  }
  local_ = local;
  port_ = port;
  return true;
}

void LiveAnswer::respond(const SipMessage &m, const sockaddr_in &to, int code, const char *reason,
                         const std::string &body) {
  std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  for (const std::string &v : m.vias) r += "Via: " + v + "\r\n";
  r += "From: " + m.from + "\r\n";
  // A tag is added only to responses above 100 whose To has none, so 100 Trying goes out untagged.
  r += "To: " + m.to + (code > 100 && m.to.find(";tag=") == std::string::npos ? ";tag=" + tag_ : "") + "\r\n";
  r += "Call-ID: " + m.call_id + "\r\n";
  r += "CSeq: " + m.cseq + "\r\n";
  r += "Contact: <sip:engine@" + local_ + ":" + std::to_string(port_) + ">\r\n";
  if (!body.empty()) r += "Content-Type: application/sdp\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!sendto(sock_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

SipEvent LiveAnswer::read() {
  if (sock_ < 0) return SipEvent::NONE;
  char data[MAX_DATAGRAM];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = recvfrom(sock_, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n <= 0) return SipEvent::NONE;
  SipMessage m;
  if (!sip_parse(data, static_cast<std::size_t>(n), &m) || !m.request) return SipEvent::OTHER;
  // Matching is by Call-ID alone and only while a call is in progress.
  const bool ours = state_ != State::IDLE && m.call_id == invite_.call_id;
  if (m.method == "INVITE") {
    if (ours) {
      // A retransmission: the same answer again.
      if (state_ == State::ANSWERED) return SipEvent::OTHER;
      respond(m, from, 180, "Ringing", "");
      return SipEvent::OTHER;
    }
    // 486 when another call is in progress, 488 when a new INVITE lacks a usable IPv4 SDP address
    // or port.
    if (state_ != State::IDLE || m.sdp_address.empty() || m.sdp_port == 0) {
      respond(m, from, state_ != State::IDLE ? 486 : 488, state_ != State::IDLE ? "Busy Here" : "Not Acceptable Here",
              "");
      return SipEvent::OTHER;
    }
    invite_ = m;
    caller_addr_ = from;
    // The counter gives each call its own tag: the first is "engine1".
    tag_ = "engine" + std::to_string(++calls_);
    state_ = State::OFFERED;
    respond(m, from, 100, "Trying", "");
    respond(m, from, 180, "Ringing", "");
    return SipEvent::INVITE;
  }
  if (m.method == "ACK") return ours ? SipEvent::ACK : SipEvent::OTHER;
  if (m.method == "BYE") {
    if (!ours) {
      respond(m, from, 481, "Call/Transaction Does Not Exist", "");
      return SipEvent::OTHER;
    }
    respond(m, from, 200, "OK", "");
    state_ = State::IDLE;
    return SipEvent::BYE;
  }
  return SipEvent::OTHER;
}

bool LiveAnswer::answer(uint16_t rtp_port) {
  // Valid only after read returned INVITE and before end or a BYE.
  if (state_ != State::OFFERED) return false;
  // The answer offers only PCMU on payload type 0, at the local address.
  const std::string sdp = "v=0\r\no=engine 1 1 IN IP4 " + local_ + "\r\ns=-\r\nc=IN IP4 " + local_ +
                          "\r\nt=0 0\r\nm=audio " + std::to_string(rtp_port) +
                          " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  respond(invite_, caller_addr_, 200, "OK", sdp);
  state_ = State::ANSWERED;
  return true;
}

void LiveAnswer::end() {
  if (state_ == State::OFFERED) {
    respond(invite_, caller_addr_, 480, "Temporarily Unavailable", "");
  } else if (state_ == State::ANSWERED) {
    // In this BYE the engine is the From party, so the INVITE's To (with our tag) becomes From and
    // the caller's From becomes To.
    std::string from = invite_.to;
    if (from.find(";tag=") == std::string::npos) from += ";tag=" + tag_;
    const std::string r = "BYE " + caller() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local_ + ":" + std::to_string(port_) +
                          ";branch=z9hG4bK-" + tag_ + "-bye\r\nFrom: " + from + "\r\nTo: " + invite_.from +
                          "\r\nCall-ID: " + invite_.call_id + "\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\n" +
                          "Content-Length: 0\r\n\r\n";
    (void)!sendto(sock_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&caller_addr_),
                  sizeof caller_addr_);
  }
  // After this a second end sends nothing.
  state_ = State::IDLE;
}
