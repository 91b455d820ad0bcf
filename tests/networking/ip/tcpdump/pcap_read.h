// Capture files read back with libpcap, and the packets the tests look for in them.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pcaptest {

struct Packet {
  uint32_t caplen = 0;
  uint32_t len = 0;
  std::vector<uint8_t> data;
};

struct Capture {
  bool ok = false;        // the file opened and every record was read whole
  std::string error;
  int linktype = -1;
  int snaplen = -1;
  std::vector<Packet> packets;
};

inline Capture read_capture(const std::string &path) {
  Capture c;
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    c.error = err;
    return c;
  }
  c.linktype = pcap_datalink(p);
  c.snaplen = pcap_snapshot(p);
  pcap_pkthdr *h = nullptr;
  const u_char *d = nullptr;
  int r;
  while ((r = pcap_next_ex(p, &h, &d)) == 1) c.packets.push_back({h->caplen, h->len, std::vector<uint8_t>(d, d + h->caplen)});
  c.ok = r == PCAP_ERROR_BREAK;
  if (!c.ok) c.error = pcap_geterr(p);
  pcap_close(p);
  return c;
}

// An ICMP echo request in an Ethernet frame, to the IPv4 address a.b.c.d.
inline bool is_echo_request(const Packet &p, const uint8_t (&dst)[4]) {
  const auto &b = p.data;
  if (b.size() < 14 + 20 + 8 || b[12] != 0x08 || b[13] != 0x00 || b[14 + 9] != 1) return false;
  const size_t ihl = (b[14] & 0x0F) * 4u;
  if (b.size() < 14 + ihl + 8) return false;
  return b[14 + ihl] == 8 && b[14 + 16] == dst[0] && b[14 + 17] == dst[1] && b[14 + 18] == dst[2] &&
         b[14 + 19] == dst[3];
}

}  // namespace pcaptest
