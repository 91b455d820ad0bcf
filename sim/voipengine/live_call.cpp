/*
 * Places or carries one live call and measures its media. start writes a sipp scenario and
 * injection file into a fresh temporary directory, forks sipp as the calling agent and waits for
 * the scenario's mark file; stream_to only opens the sockets, for a call whose SIP side is handled
 * elsewhere. Both open two connected UDP sockets, one to the far media port and one to that port +
 * 2. poll sends the RTP packets that are due and folds their echoes into counters, and interval
 * turns those counters into one interval's figures. stop kills sipp, closes the sockets, removes
 * the files and clears the counters; both setup paths call it first.
 */
#include "live_call.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "standin_call.h"

namespace {

constexpr std::size_t RTP_HEADER = 12, RTP_PAYLOAD = 160;  // 20 ms of G.711 at 8 kHz
constexpr uint32_t CLOCK_HZ = 8000;
// Ten seconds for sipp to be answered and send its ACK before start gives up.
constexpr int64_t ANSWER_WAIT_US = 10 * 1000000;

// The calling side: the INVITE's Request-URI and From are the first two fields of the injection
// file, its SDP names this process's RTP port (third field); once answered the call is held until
// the engine ends sipp.
constexpr const char *SCENARIO = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="engine call">
  <send retrans="500">
    <![CDATA[
      INVITE sip:[field0] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[field1]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[field0]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: sip:engine@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=engine 1 1 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [local_ip]
      t=0 0
      m=audio [field2] RTP/AVP 0
      a=rtpmap:0 PCMU/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="183" optional="true"/>
  <recv response="200" rtd="true"/>
  <send>
    <![CDATA[
      ACK sip:[field0] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[field1]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[field0]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Contact: sip:engine@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <nop><action><exec command="touch answered"/></action></nop>
  <pause milliseconds="3600000"/>
</scenario>
)";

// The "e" mode flag opens the file close-on-exec. The result is false on a short write or a
// failing fclose, and fclose still runs after a short write, so the file is always closed.
bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// A field of sipp's injection file: ';' separates the fields and a line end ends the record, so
// neither may come from the URIs.
std::string field(const char *text) {
  // For example, "bob;x\r\n" becomes "bobx".
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p != ';' && *p != '\n' && *p != '\r') out += *p;
  }
  return out;
}

// NTP format of the monotonic clock: seconds, then the fraction of 2^32.
uint64_t ntp_of(int64_t us) {
  // Example: 1,500,000 µs gives seconds 1 and fraction 500000·2^32/10^6 = 2^31, that is half a
  // second. The shifted remainder stays below 2^52, so it cannot overflow.
  const uint64_t sec = static_cast<uint64_t>(us / 1000000);
  const uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
  return sec << 32 | frac;
}

// Binds to the local address with port 0, so the kernel picks the port, and getsockname reads that
// port back for the caller. connect fixes the peer, so plain send and recv work and only the far
// side's datagrams are read. Any failing step closes the socket and returns -1.
int udp_to(const std::string &local, const std::string &far_addr, uint16_t far_port, uint16_t *own_port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  inet_pton(AF_INET, local.c_str(), &own.sin_addr);
  socklen_t own_len = sizeof own;
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(far_port);
  inet_pton(AF_INET, far_addr.c_str(), &far.sin_addr);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 ||
      connect(s, reinterpret_cast<sockaddr *>(&far), sizeof far) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  if (own_port != nullptr) *own_port = ntohs(own.sin_port);
  return s;
}

// Rejects empty text, trailing characters, 0 and values above 65535: "5060" is accepted, while
// "0", "70000" and "50x" are not.
bool parse_u16(const char *s, uint16_t *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (end == s || *end != '\0' || errno != 0 || v == 0 || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool live_option(LiveOptions *o, const std::string &name, const char *value) {
  in_addr a{};
  if (name == "--uas") return inet_pton(AF_INET, value, &a) == 1 && ((o->uas = value), true);
  if (name == "--local") return inet_pton(AF_INET, value, &a) == 1 && ((o->local = value), true);
  if (name == "--uas-port") return parse_u16(value, &o->uas_port);
  if (name == "--media-port") return parse_u16(value, &o->media_port);
  // parse_u16 already rejects 0, so pps is 1..200 and poll's 1000000 / pps_ never divides by zero.
  // At 200 the period is 5000 µs.
  if (name == "--pps") {
    uint16_t v = 0;
    return parse_u16(value, &v) && v <= 200 && ((o->pps = v), true);
  }
  return false;
}

// uas_port is not checked because it defaults to 5060.
bool live_options_complete(const LiveOptions &o) { return !o.uas.empty() && !o.local.empty() && o.media_port != 0; }

const char *live_usage() { return "--uas ADDR --media-port PORT --local ADDR [--uas-port PORT] [--pps N]"; }

LiveCall &LiveCall::operator=(const LiveCall &other) {
  if (this != &other) {
    stop();
    (void)other;  // a live call is never copied: assignment only resets (Call{} in the engine)
  }
  return *this;
}

LiveCall::~LiveCall() { stop(); }

bool LiveCall::start(const LiveOptions &o, const char *to, const char *from, uint8_t index) {
  // Releases any earlier sipp, sockets and directory, so a slot can be started again.
  stop();
  char tmpl[] = "/tmp/voipengine.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  dir_ = tmpl;
  uint16_t rtp_port = 0;
  sock_ = udp_to(o.local, o.uas, o.media_port, &rtp_port);
  rtcp_ = udp_to(o.local, o.uas, static_cast<uint16_t>(o.media_port + 2), nullptr);
  if (sock_ < 0 || rtcp_ < 0) {
    stop();
    return false;
  }
  // The record after the SEQUENTIAL header is "to;from;port;", which the scenario reads as field0,
  // field1 and field2. field2 is this process's own RTP port, and it goes into the INVITE's SDP.
  const std::string inject = "SEQUENTIAL\n" + field(to) + ";" + field(from) + ";" + std::to_string(rtp_port) + ";\n";
  if (!write_file(dir_ + "/call.xml", SCENARIO) || !write_file(dir_ + "/call.csv", inject)) {
    stop();
    return false;
  }
  const std::string target = o.uas + ":" + std::to_string(o.uas_port);
  // "-m 1" places one call and "-l 1" allows at most one at a time. Relative file names work
  // because the child changes into dir_.
  std::vector<std::string> args = {"sipp", target, "-sf", "call.xml", "-inf", "call.csv", "-i", o.local,
                                   "-m",   "1",    "-l",  "1",        "-nostdin"};
  std::vector<char *> argv;
  // The pointers point into args, which outlives execvp in the child.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  sipp_ = fork();
  if (sipp_ == 0) {
    // A process group of its own lets stop signal sipp and its children together through -sipp_.
    // The exit codes 126 and 127 mark a failed chdir or exec, and the wait loop below sees them as
    // an early exit.
    setpgid(0, 0);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    execvp("sipp", argv.data());
    _exit(127);
  }
  if (sipp_ < 0) {
    stop();
    return false;
  }
  // The call is answered once sipp has sent its ACK (the scenario's mark file).
  const int64_t until = standin_now_us() + ANSWER_WAIT_US;
  const std::string mark = dir_ + "/answered";
  struct stat st {};
  // Checks every 10 ms. If sipp exits before the mark appears, sipp_ is cleared before stop, so
  // stop does not signal or wait on a reaped pid.
  while (stat(mark.c_str(), &st) != 0) {
    int status = 0;
    if (waitpid(sipp_, &status, WNOHANG) == sipp_) {
      sipp_ = -1;
      stop();
      return false;
    }
    if (standin_now_us() > until) {
      stop();
      return false;
    }
    usleep(10000);
  }
  remote_ = o.uas;
  port_ = o.media_port;
  pps_ = o.pps;
  // The low byte is the call index, so the streams of different slots get different SSRCs.
  ssrc_ = 0x5e1f0000u | index;
  seq_ = 0;  // a later call on the same slot counts its echoes from 0 again, not as losses
  start_us_ = standin_now_us();
  // The first poll sends a packet at once.
  next_send_us_ = start_us_;
  return true;
}

bool LiveCall::stream_to(const LiveOptions &o, const std::string &address, uint16_t port, uint8_t index,
                         uint16_t *own_port) {
  stop();
  sock_ = udp_to(o.local, address, port, own_port);
  rtcp_ = udp_to(o.local, address, static_cast<uint16_t>(port + 2), nullptr);
  if (sock_ < 0 || rtcp_ < 0) {
    stop();
    return false;
  }
  remote_ = address;
  port_ = port;
  pps_ = o.pps;
  ssrc_ = 0x5e1f0000u | index;
  seq_ = 0;  // the echoes are counted from sequence number 0
  start_us_ = standin_now_us();
  next_send_us_ = start_us_;
  return true;
}

void LiveCall::poll() {
  if (sock_ < 0) return;
  const int64_t now = standin_now_us();
  // At 50 pps the period is 20000 µs. When poll runs late, the loop catches up: after a 60 ms
  // delay it sends three packets, each stamped with its scheduled time rather than now.
  const int64_t period = 1000000 / pps_;
  while (next_send_us_ <= now) {
    uint8_t p[RTP_HEADER + RTP_PAYLOAD] = {};
    p[0] = 0x80;
    p[1] = 0;  // PCMU
    p[2] = static_cast<uint8_t>(seq_ >> 8);
    p[3] = static_cast<uint8_t>(seq_);
    // The payload carries the send time, so that an echo gives the round trip.
    const int64_t sent = next_send_us_;
    // Example: 20000 µs after the start gives a timestamp of 160 ticks.
    const uint32_t ts = static_cast<uint32_t>((sent - start_us_) * CLOCK_HZ / 1000000);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
    // Host byte order is enough, because only this process reads the value back from the echo.
    memcpy(p + RTP_HEADER, &sent, sizeof sent);
    (void)!send(sock_, p, sizeof p, 0);
    ++sent_;
    ++seq_;
    next_send_us_ += period;
  }
  for (;;) {
    uint8_t p[RTP_HEADER + RTP_PAYLOAD];
    const ssize_t n = recv(sock_, p, sizeof p, 0);
    // Anything short of a full packet ends the reading, including -1 when nothing is queued on the
    // nonblocking socket.
    if (n < static_cast<ssize_t>(sizeof p)) break;
    const int64_t arrival = standin_now_us();
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    int64_t sent = 0;
    memcpy(&sent, p + RTP_HEADER, sizeof sent);
    if (!have_seq_) {
      // The stream starts at sequence number 0: echoes lost before the first one count too.
      highest_ext_ = seq;
      base_ext_ = 0;
      have_seq_ = true;
    } else {
      // The signed 16-bit difference follows wrap-around. With low bits 65535 and an echo of 2,
      // ahead is 3 and the extended number grows past 65535. Older or duplicate echoes (ahead ≤ 0)
      // leave it unchanged.
      const int16_t ahead = static_cast<int16_t>(seq - static_cast<uint16_t>(highest_ext_));
      if (ahead > 0) highest_ext_ += static_cast<uint32_t>(ahead);
    }
    ++received_;
    // RFC 3550 A.8: J += (|D| - J) / 16 on the transit times, in timestamp units.
    const uint32_t ts = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    // The timestamp counts from start_us_ while the arrival time is absolute, so transit carries a
    // constant offset that cancels in the difference of two transits.
    const int64_t transit = arrival * CLOCK_HZ / 1000000 - ts;
    if (have_transit_) jitter_ += (std::fabs(static_cast<double>(transit - last_transit_)) - jitter_) / 16.0;
    last_transit_ = transit;
    have_transit_ = true;
    const int64_t rtt = arrival - sent;
    // Round trips that are negative or 60 s and longer are left out of the mean.
    if (rtt >= 0 && rtt < 60000000) {
      rtt_sum_ms_ += static_cast<uint32_t>(rtt / 1000);
      ++rtt_count_;
    }
  }
  // The echo of a sender report: its NTP time against the clock now (RFC 3550 6.4.1 units).
  for (;;) {
    uint8_t r[64];
    const ssize_t n = recv(rtcp_, r, sizeof r, 0);
    if (n < 28) break;
    if (r[1] != 200) continue;
    uint64_t sent = 0;
    for (int i = 0; i < 8; ++i) sent = sent << 8 | r[8 + i];
    const uint32_t mid_now = static_cast<uint32_t>(ntp_of(standin_now_us()) >> 16);
    const uint32_t mid_sent = static_cast<uint32_t>(sent >> 16);
    // The middle 32 bits are 16.16 seconds. A difference of 0x8000 is 0.5 s, which gives 500 ms.
    // The cap of 0xFFFE keeps 0xFFFF meaning no value.
    rtcp_rtt_ms_ = static_cast<uint16_t>(std::min<uint64_t>(uint64_t(mid_now - mid_sent) * 1000 / 65536, 0xFFFE));
  }
}

LiveInterval LiveCall::interval() {
  poll();
  // This interval's sender report; its echo's round trip is reported with the next interval.
  uint8_t sr[28] = {0x80, 200, 0, 6};
  const uint64_t ntp = ntp_of(standin_now_us());
  const uint32_t ts = static_cast<uint32_t>((standin_now_us() - start_us_) * CLOCK_HZ / 1000000);
  const uint32_t octets = sent_ * RTP_PAYLOAD;
  const uint32_t words[] = {ssrc_, static_cast<uint32_t>(ntp >> 32), static_cast<uint32_t>(ntp), ts, sent_, octets};
  for (int w = 0; w < 6; ++w) {
    for (int i = 0; i < 4; ++i) sr[4 + 4 * w + i] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
  }
  (void)!send(rtcp_, sr, sizeof sr, 0);
  LiveInterval v;
  v.rtcp_rtt_ms = rtcp_rtt_ms_;
  // Before the first echo, only the RTCP round trip is set; received and lost are 0 and rtt_ms is
  // 0xFFFF.
  if (!have_seq_) return v;
  // Expected in the interval: the sequence numbers up to the highest echo, less those of the
  // intervals before (RFC 3550 A.3).
  const uint32_t expected_total = highest_ext_ - base_ext_ + 1;
  const uint32_t expected = expected_total - expected_total_;
  expected_total_ = expected_total;
  v.received = static_cast<uint16_t>(std::min<uint32_t>(received_, 0xFFFF));
  // Duplicate echoes can push received above expected, and lost then stays at 0.
  v.lost = expected > received_ ? expected - received_ : 0;
  v.loss_rate = expected > 0 ? static_cast<uint16_t>(uint64_t(v.lost) * 10000 / expected) : 0;
  // Ticks to milliseconds: 80 ticks at 8 kHz are 10 ms.
  v.jitter_ms = static_cast<uint32_t>(jitter_ * 1000 / CLOCK_HZ);
  v.rtt_ms = rtt_count_ > 0 ? static_cast<uint16_t>(std::min<uint32_t>(rtt_sum_ms_ / rtt_count_, 0xFFFE)) : 0xFFFF;
  received_total_ += received_;
  received_ = 0;
  rtt_sum_ms_ = rtt_count_ = 0;
  return v;
}

void LiveCall::stop() {
  if (sipp_ > 0) {
    kill(-sipp_, SIGTERM);
    int status = 0;
    // Waits up to 200 × 10 ms = 2 s after SIGTERM, then kills the group and waits for it without a
    // time limit.
    for (int i = 0; i < 200 && waitpid(sipp_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(sipp_, &status, WNOHANG) == 0) {
      kill(-sipp_, SIGKILL);
      waitpid(sipp_, &status, 0);
    }
  }
  sipp_ = -1;
  if (sock_ >= 0) close(sock_);
  if (rtcp_ >= 0) close(rtcp_);
  sock_ = rtcp_ = -1;
  rtcp_rtt_ms_ = 0xFFFF;
  sent_ = 0;
  if (!dir_.empty()) {
    for (const char *f : {"/call.xml", "/call.csv", "/answered"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());  // sipp's own logs, if any, keep the folder
  }
  dir_.clear();
  // Clearing have_seq_ makes the next echo start the extended sequence count again.
  have_seq_ = have_transit_ = false;
  received_ = received_total_ = expected_total_ = 0;
  jitter_ = 0;
}
