// A live call of the VoIP engine stand-in: the SIP signalling is sipp's (Debian's sip-tester) as
// the calling user agent, the media are this process's own RTP stream to the answering side, which
// echoes it back (sipp -rtp_echo); loss, RFC 3550 jitter and the round trip are measured on the
// echoes. Each interval also sends an RTCP sender report to the echo's second port (sipp echoes the
// media port + 2 as well): the round trip of its echo, from the NTP time it carries, is the RTCP
// round trip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct LiveOptions {
  std::string uas;          // the answering side's SIP address (IPv4 text)
  uint16_t uas_port = 5060;
  uint16_t media_port = 0;  // its RTP echo port (sipp -mp)
  std::string local;        // own address the call is placed from
  unsigned pps = 50;        // RTP packets per second
};

// One option of the command line (--uas, --uas-port, --media-port, --local, --pps): false when it
// is none of them or its value is bad.
bool live_option(LiveOptions *o, const std::string &name, const char *value);
bool live_options_complete(const LiveOptions &o);
const char *live_usage();

// What the echoes of one interval gave.
struct LiveInterval {
  uint16_t received = 0;  // echoes received
  uint32_t lost = 0;      // sent in the interval (up to the last echo's sequence) and never echoed
  uint32_t jitter_ms = 0; // RFC 3550 interarrival jitter of the echoes
  uint16_t rtt_ms = 0xFFFF;       // mean of the RTP echoes'
  uint16_t rtcp_rtt_ms = 0xFFFF;  // of the last sender report's echo
  uint16_t loss_rate = 0; // 0.01 % of the interval
};

class LiveCall {
 public:
  LiveCall() = default;
  LiveCall(const LiveCall &) = delete;
  LiveCall &operator=(const LiveCall &other);
  ~LiveCall();

  // Places the call (sipp as the calling agent, the URIs in its injection file) and starts the RTP
  // stream once it is answered; false when either failed.
  bool start(const LiveOptions &o, const char *to, const char *from, uint8_t index);
  // The RTP stream of a call answered here (the SIP side is LiveAnswer's): from o.local to the
  // caller's media address and port, which echo it; own_port is the stream's port for the SDP.
  bool stream_to(const LiveOptions &o, const std::string &address, uint16_t port, uint8_t index, uint16_t *own_port);
  bool running() const { return sock_ >= 0; }
  // The descriptors the echoes arrive on (-1 while no call runs).
  int rtp_fd() const { return sock_; }
  int rtcp_fd() const { return rtcp_; }
  // Sends what is due and reads the echoes; called often.
  void poll();
  LiveInterval interval();
  // Hangs up (sipp ends the call with its BYE) and closes the stream.
  void stop();
  std::string remote_address() const { return remote_; }
  uint16_t remote_port() const { return port_; }

 private:
  int sock_ = -1;
  int rtcp_ = -1;
  uint16_t rtcp_rtt_ms_ = 0xFFFF;
  uint32_t sent_ = 0;
  pid_t sipp_ = -1;
  std::string remote_;
  uint16_t port_ = 0;
  std::string dir_;
  uint16_t seq_ = 0;
  uint32_t ssrc_ = 0;
  int64_t start_us_ = 0, next_send_us_ = 0;
  unsigned pps_ = 50;
  // Interval counters.
  uint32_t base_ext_ = 0, highest_ext_ = 0;  // extended sequence numbers of the echoes
  bool have_seq_ = false;
  uint32_t received_ = 0, received_total_ = 0, expected_total_ = 0;
  double jitter_ = 0;
  int64_t last_transit_ = 0;
  bool have_transit_ = false;
  uint32_t rtt_sum_ms_ = 0, rtt_count_ = 0;
};
