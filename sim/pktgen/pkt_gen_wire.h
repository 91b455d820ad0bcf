// Real frames for the packet generator's wire mode: sent out of an interface through a packet
// socket, and those that come back on it (looped by the far side) counted and time-stamped. Each
// frame carries the stand-in's own EtherType (local experimental), a mark, the run's number, a
// sequence number and its sending time; frames of other runs or of anything else are not counted.
#pragma once

#include <cstdint>
#include <string>

#include "pkt_gen_model.h"

inline constexpr uint16_t PKT_GEN_WIRE_ETHERTYPE = 0x88B5;

class PktGenWire {
 public:
  PktGenWire() = default;
  ~PktGenWire();
  PktGenWire(const PktGenWire &) = delete;
  PktGenWire &operator=(const PktGenWire &) = delete;

  // The socket on the interface; false (the reason in *why) when it cannot be had.
  bool open(const std::string &interface, std::string *why);
  int fd() const { return fd_; }
  // A new run: frames of `frame_size` bytes (FCS included, not sent) from src to dst (a source of
  // zeros takes the interface's MAC).
  void begin(uint32_t run, uint16_t frame_size, const uint8_t src[6], const uint8_t dst[6]);
  // Sends one frame stamped `now_us`; false when the socket refused it (counted as sent anyway: the
  // line took it and lost it).
  bool send(int64_t now_us);
  // Reads what waits on the socket and counts the run's frames that came back at `now_us`.
  void receive(int64_t now_us);
  const PKT_GEN_COUNTS_TYPE &counts() const { return counts_; }

 private:
  int fd_ = -1;
  int ifindex_ = 0;
  uint8_t own_mac_[6] = {};
  uint32_t run_ = 0;
  uint32_t seq_ = 0;
  uint16_t frame_size_ = 0;
  uint8_t frame_[2048] = {};
  PKT_GEN_COUNTS_TYPE counts_;
};

// Frame layout after the 14-byte Ethernet header.
inline constexpr char PKT_GEN_WIRE_MARK[8] = {'a', 'p', 'p', 'k', 't', 'g', 'e', 'n'};
inline constexpr std::size_t PKT_GEN_WIRE_RUN_AT = 22, PKT_GEN_WIRE_SEQ_AT = 26, PKT_GEN_WIRE_STAMP_AT = 30,
                             PKT_GEN_WIRE_MIN = 38;
