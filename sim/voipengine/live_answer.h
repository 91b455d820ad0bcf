// The answering side of a live incoming call of the VoIP engine stand-in: a SIP user agent server
// on UDP that takes one INVITE at a time (a calling sipp in the lab), rings, answers with its own SDP
// once the engine accepts the call, takes the caller's BYE, or ends the call itself with a BYE (or
// refuses it while it is not answered). Only what a dialog with one calling agent needs is parsed;
// every text taken from a message is bounded.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

// What a datagram on the SIP socket was.
enum class SipEvent { NONE, INVITE, ACK, BYE, OTHER };

// The parts of a SIP message the answering side uses (exposed for the parser's fuzz target).
struct SipMessage {
  bool request = false;
  std::string method;                   // of a request
  std::vector<std::string> vias;        // the Via lines' values, in order
  std::string from, to, call_id, cseq;  // header values
  std::string sdp_address;              // the SDP's connection address (c=IN IP4 ...)
  uint16_t sdp_port = 0;                // its audio port (m=audio ...)
};

// Parses a datagram; false when it is no SIP message or misses Via, From, To, Call-ID or CSeq.
bool sip_parse(const char *data, std::size_t size, SipMessage *out);
// The URI of a From or To value ("name <sip:x@y>;tag=t" -> "sip:x@y"), at most max characters.
std::string sip_uri_of(const std::string &value, std::size_t max);

class LiveAnswer {
 public:
  LiveAnswer() = default;
  LiveAnswer(const LiveAnswer &) = delete;
  LiveAnswer &operator=(const LiveAnswer &) = delete;
  ~LiveAnswer();

  // Binds the SIP socket to local:port; false when that fails.
  bool listen(const std::string &local, uint16_t port);
  int fd() const { return sock_; }
  // Reads one datagram (without waiting) and answers what needs an answer there: a new INVITE gets
  // 100 and 180 (while a call is up another one gets 486), a BYE of the dialog its 200.
  SipEvent read();
  // The call offered or up: caller and callee URIs, the caller's media address and port.
  bool offered() const { return state_ != State::IDLE; }
  bool answered() const { return state_ == State::ANSWERED; }
  std::string caller() const { return sip_uri_of(invite_.from, 50); }
  std::string callee() const { return sip_uri_of(invite_.to, 50); }
  const std::string &media_address() const { return invite_.sdp_address; }
  uint16_t media_port() const { return invite_.sdp_port; }
  // 200 with an SDP that names the engine's RTP port.
  bool answer(uint16_t rtp_port);
  // The engine ends the call: a BYE when it was answered, 480 while it was only offered.
  void end();

 private:
  enum class State { IDLE, OFFERED, ANSWERED };
  void respond(const SipMessage &m, const sockaddr_in &to, int code, const char *reason, const std::string &body);

  int sock_ = -1;
  std::string local_;
  uint16_t port_ = 0;
  State state_ = State::IDLE;
  SipMessage invite_;
  sockaddr_in caller_addr_{};
  std::string tag_;
  unsigned calls_ = 0;
};
