/*
 * Sends marked frames out of one interface through a raw packet socket and counts the current
 * run's frames read back. open must succeed before begin, send or receive are used; begin resets
 * the counters and the sequence and builds one template frame holding the MACs, EtherType, mark
 * and run number. send rewrites only the sequence and time stamp in that template, and receive
 * keeps just frames with the mark and the current run's number.
 */
#include "pkt_gen_wire.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/byteorder.h"

PktGenWire::~PktGenWire() {
  if (fd_ >= 0) close(fd_);
}

bool PktGenWire::open(const std::string &interface, std::string *why) {
  // The name and its terminator must fit IFNAMSIZ.
  if (interface.empty() || interface.size() >= IFNAMSIZ) {
    *why = "no interface name";
    return false;
  }
  ifindex_ = static_cast<int>(if_nametoindex(interface.c_str()));
  if (ifindex_ == 0) {
    *why = "no interface " + interface;
    return false;
  }
  // Non-blocking, so receive stops when nothing waits; the socket gets only frames of this
  // EtherType.
  fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(PKT_GEN_WIRE_ETHERTYPE));
  if (fd_ < 0) {
    *why = std::string("packet socket: ") + strerror(errno);
    return false;
  }
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(PKT_GEN_WIRE_ETHERTYPE);
  ll.sll_ifindex = ifindex_;
  // Binding limits sending and receiving to this interface.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&ll), sizeof ll) != 0) {
    *why = std::string("bind: ") + strerror(errno);
    return false;
  }
  // Looped frames keep the destination they were sent to, which need not be this interface's.
  packet_mreq mr{};
  mr.mr_ifindex = ifindex_;
  mr.mr_type = PACKET_MR_PROMISC;
  setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr);
  // Asks for a 4 MiB receive buffer to hold frames arriving between reads.
  const int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ifreq ifr{};
  memcpy(ifr.ifr_name, interface.c_str(), interface.size());
  // When the address cannot be read, own_mac_ stays all zeros.
  if (ioctl(fd_, SIOCGIFHWADDR, &ifr) == 0) memcpy(own_mac_, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

void PktGenWire::begin(uint32_t run, uint16_t frame_size, const uint8_t src[6], const uint8_t dst[6]) {
  run_ = run;
  seq_ = 0;
  counts_ = {};
  // The FCS is the interface's; a frame below the minimum is padded up to it.
  frame_size_ = static_cast<uint16_t>(std::clamp<int>(frame_size - 4, 60, static_cast<int>(sizeof frame_)));
  memset(frame_, 0, sizeof frame_);
  memcpy(frame_, dst, 6);
  static const uint8_t zero[6] = {};
  // A zero source takes the interface's MAC.
  memcpy(frame_ + 6, memcmp(src, zero, 6) == 0 ? own_mac_ : src, 6);
  put_be16(frame_ + 12, PKT_GEN_WIRE_ETHERTYPE);
  memcpy(frame_ + 14, PKT_GEN_WIRE_MARK, sizeof PKT_GEN_WIRE_MARK);
  // receive compares this run number, so frames of earlier runs are not counted.
  put_be32(frame_ + PKT_GEN_WIRE_RUN_AT, run_);
}

bool PktGenWire::send(int64_t now_us) {
  put_be32(frame_ + PKT_GEN_WIRE_SEQ_AT, seq_++);
  put_be64(frame_ + PKT_GEN_WIRE_STAMP_AT, static_cast<uint64_t>(now_us));
  // Counted as sent before the socket's answer is known.
  ++counts_.qwTx;
  return ::send(fd_, frame_, frame_size_, 0) == frame_size_;
}

void PktGenWire::receive(int64_t now_us) {
  uint8_t buf[2048];
  // At most 4096 reads per call, so a busy socket cannot hold the caller's loop.
  for (int i = 0; i < 4096; ++i) {
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    // Any failure, including an empty socket, ends the read.
    if (n < 0) return;
    // The socket's own outgoing copies and frames too short to hold the time stamp are skipped.
    if (from.sll_pkttype == PACKET_OUTGOING || n < static_cast<ssize_t>(PKT_GEN_WIRE_MIN)) continue;
    if (memcmp(buf + 14, PKT_GEN_WIRE_MARK, sizeof PKT_GEN_WIRE_MARK) != 0 || get_be32(buf + PKT_GEN_WIRE_RUN_AT) != run_) {
      continue;
    }
    const int64_t sent = static_cast<int64_t>(get_be64(buf + PKT_GEN_WIRE_STAMP_AT));
    // Latency is receive time minus the frame's stamp, clamped to 0 when negative.
    const uint32_t latency = static_cast<uint32_t>(std::clamp<int64_t>(now_us - sent, 0, 0xFFFFFFFF));
    // The first frame counted sets the least latency, later ones only lower it.
    if (counts_.qwRx == 0 || latency < counts_.dwLatencyMinUs) counts_.dwLatencyMinUs = latency;
    counts_.dwLatencyMaxUs = std::max(counts_.dwLatencyMaxUs, latency);
    counts_.qwLatencySumUs += latency;
    ++counts_.qwRx;
  }
}
