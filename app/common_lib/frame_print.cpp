/*
 * Decodes Ethernet, VLAN, IPv4, TCP, UDP, IGMP, RTP and MPEG-TS headers from raw bytes and prints
 * each field on its own line to standard output. Every printer first checks with too_short that
 * the fixed part fits in len. It then reads any length field and checks again before touching
 * options or extensions. Multi-byte fields are big-endian, read with get_be16 and get_be32. The
 * returned length lets a caller step from one header to the next, and 0 ends that walk.
 */
#include "common_lib/frame_print.h"

#include <cstdio>

#include "base/byteorder.h"

namespace {

// Example: have 10 and need 14 prints "MAC header: frame too short (10 of 14 bytes)" and returns
// true, so the caller returns 0.
bool too_short(const char *what, uint32_t have, uint32_t need) {
  if (have >= need) return false;
  printf("%s: frame too short (%u of %u bytes)\n", what, have, need);
  return true;
}

void print_mac(const char *label, const uint8_t *m) {
  printf("  %s: %02x:%02x:%02x:%02x:%02x:%02x\n", label, m[0], m[1], m[2], m[3], m[4], m[5]);
}

void print_ipv4(const char *label, const uint8_t *a) { printf("  %s: %u.%u.%u.%u\n", label, a[0], a[1], a[2], a[3]); }

struct IgmpName {
  uint8_t type;
  const char *name;
};
constexpr IgmpName kIgmpNames[] = {
    {0x12, "IGMPv1 Membership Report"},
    {0x16, "IGMPv2 Membership Report"},
    {0x17, "IGMPv2 Leave Group"},
    {0x22, "IGMPv3 Membership Report"},
    {0x1F, "Multicast Traceroute"},
    {0x1E, "Multicast Traceroute Response"},
    {0x13, "DVMRP"},
    {0x14, "PIMv1"},
    {0x15, "Cisco Trace Messages"},
    {0x30, "MRD, Multicast Router Advertisement"},
    {0x31, "MRD, Multicast Router Solicitation"},
    {0x32, "MRD, Multicast Router Termination"},
};
// Kept out of the table because the name of a query depends on the group address, not only on the
// type.
constexpr uint8_t kIgmpQuery = 0x11;

}  // namespace

// Example: type 0x11 with group 0 gives "General Group Membership Query", with any other group the
// "Specific" name; a type not listed gives "unknown".
const char *igmp_type_name(uint8_t bType, uint32_t dwGroup) {
  if (bType == kIgmpQuery) return dwGroup == 0 ? "General Group Membership Query" : "Specific Group Membership Query";
  for (const auto &n : kIgmpNames) {
    if (n.type == bType) return n.name;
  }
  return "unknown";
}

uint32_t print_mac_header(const uint8_t *f, uint32_t len) {
  if (too_short("MAC header", len, 14)) return 0;
  printf("MAC header\n");
  print_mac("destination", f);
  print_mac("source", f + 6);
  printf("  type: 0x%04x\n", get_be16(f + 12));
  return 14;
}

uint32_t print_vlan_tag(const uint8_t *t, uint32_t len) {
  if (too_short("VLAN tag", len, 4)) return 0;
  // TCI bits: priority 3, CFI 1, identifier 12. Example: 0xA064 gives priority 5, CFI 0,
  // identifier 100.
  const uint16_t tci = get_be16(t + 2);
  printf("VLAN tag\n");
  printf("  TPID: 0x%04x\n", get_be16(t));
  printf("  priority: %u\n", tci >> 13);
  printf("  CFI: %u\n", (tci >> 12) & 1u);
  printf("  identifier: %u\n", tci & 0x0FFFu);
  return 4;
}

uint32_t print_ipv4_header(const uint8_t *h, uint32_t len) {
  if (too_short("IPv4 header", len, 20)) return 0;
  // Header length is the low nibble of byte 0 in 32-bit words: 0x45 gives 20 bytes, and 0x46 gives
  // 24 with 4 bytes of options.
  const uint32_t hlen = (h[0] & 0x0Fu) * 4;
  // Fewer than 5 words cannot hold the fixed fields, and returning such a value would make a
  // caller step back into this header.
  if (hlen < 20) {
    printf("IPv4 header: bad header length %u\n", hlen);
    return 0;
  }
  // The first check covered 20 bytes; this one requires the whole stated length, options included.
  if (too_short("IPv4 header", len, hlen)) return 0;
  // Bit 14 is DF, bit 13 MF, and the low 13 bits are the raw fragment offset. Example: 0x4000
  // gives DF 1, MF 0, offset 0.
  const uint16_t frag = get_be16(h + 6);
  printf("IPv4 header\n");
  printf("  version: %u\n", h[0] >> 4);
  printf("  header length: %u\n", hlen);
  printf("  TOS: 0x%02x\n", h[1]);
  printf("  total length: %u\n", get_be16(h + 2));
  printf("  identification: 0x%04x\n", get_be16(h + 4));
  printf("  flags: DF %u MF %u\n", (frag >> 14) & 1u, (frag >> 13) & 1u);
  printf("  fragment offset: %u\n", frag & 0x1FFFu);
  printf("  TTL: %u\n", h[8]);
  printf("  protocol: %u\n", h[9]);
  printf("  checksum: 0x%04x\n", get_be16(h + 10));
  print_ipv4("source", h + 12);
  print_ipv4("destination", h + 16);
  return hlen;
}

uint32_t print_tcp_header(const uint8_t *h, uint32_t len) {
  if (too_short("TCP header", len, 20)) return 0;
  // The data offset is the high nibble of byte 12 in 32-bit words: 0x50 gives 20, and 0x80 gives
  // 32 with 12 bytes of options.
  const uint32_t hlen = (h[12] >> 4) * 4u;
  if (hlen < 20) {
    printf("TCP header: bad data offset %u\n", hlen);
    return 0;
  }
  if (too_short("TCP header", len, hlen)) return 0;
  const uint8_t fl = h[13];
  printf("TCP header\n");
  printf("  source port: %u\n", get_be16(h));
  printf("  destination port: %u\n", get_be16(h + 2));
  printf("  sequence: %u\n", get_be32(h + 4));
  printf("  acknowledgement: %u\n", get_be32(h + 8));
  printf("  header length: %u\n", hlen);
  // Only the low six bits of byte 13 are named, from URG down to FIN; with none set, nothing
  // follows "flags:".
  printf("  flags:%s%s%s%s%s%s\n", (fl & 0x20) ? " URG" : "", (fl & 0x10) ? " ACK" : "", (fl & 0x08) ? " PSH" : "",
         (fl & 0x04) ? " RST" : "", (fl & 0x02) ? " SYN" : "", (fl & 0x01) ? " FIN" : "");
  printf("  window: %u\n", get_be16(h + 14));
  printf("  checksum: 0x%04x\n", get_be16(h + 16));
  printf("  urgent pointer: %u\n", get_be16(h + 18));
  return hlen;
}

uint32_t print_udp_header(const uint8_t *h, uint32_t len) {
  if (too_short("UDP header", len, 8)) return 0;
  printf("UDP header\n");
  printf("  source port: %u\n", get_be16(h));
  printf("  destination port: %u\n", get_be16(h + 2));
  printf("  length: %u\n", get_be16(h + 4));
  printf("  checksum: 0x%04x\n", get_be16(h + 6));
  return 8;
}

uint32_t print_igmp_header(const uint8_t *h, uint32_t len) {
  if (too_short("IGMP header", len, 8)) return 0;
  const uint32_t group = get_be32(h + 4);
  printf("IGMP header\n");
  printf("  type: 0x%02x %s\n", h[0], igmp_type_name(h[0], group));
  printf("  max response time: %u\n", h[1]);
  printf("  checksum: 0x%04x\n", get_be16(h + 2));
  print_ipv4("group", h + 4);
  return 8;
}

uint32_t print_rtp_header(const uint8_t *h, uint32_t len) {
  if (too_short("RTP header", len, 12)) return 0;
  // Example: h[0] 0x92 gives version 2, padding 0, extension 1 and 2 CSRCs, so the fixed part and
  // the CSRCs take 20 bytes.
  const uint32_t csrcs = h[0] & 0x0Fu;
  const bool ext = (h[0] & 0x10) != 0;
  uint32_t total = 12 + 4 * csrcs;
  // With X set, the 4-byte extension header must be present before its length word is read at
  // total + 2.
  if (too_short("RTP header", len, total + (ext ? 4 : 0))) return 0;
  const uint32_t ext_words = ext ? get_be16(h + total + 2) : 0;
  // Continuing the example, an extension length of 3 needs 20 + 4 + 12 = 36 bytes, which is the
  // length returned.
  if (ext && too_short("RTP header", len, total + 4 + 4 * ext_words)) return 0;
  printf("RTP header\n");
  printf("  version: %u\n", h[0] >> 6);
  printf("  padding: %u\n", (h[0] >> 5) & 1u);
  printf("  extension: %u\n", ext ? 1u : 0u);
  printf("  CSRC count: %u\n", csrcs);
  printf("  marker: %u\n", h[1] >> 7);
  printf("  payload type: %u\n", h[1] & 0x7Fu);
  printf("  sequence: %u\n", get_be16(h + 2));
  printf("  timestamp: %u\n", get_be32(h + 4));
  printf("  SSRC: 0x%08x\n", get_be32(h + 8));
  for (uint32_t i = 0; i < csrcs; ++i) printf("  CSRC[%u]: 0x%08x\n", i, get_be32(h + 12 + 4 * i));
  if (ext) {
    printf("  extension profile: 0x%04x\n", get_be16(h + total));
    printf("  extension length: %u\n", ext_words);
    for (uint32_t i = 0; i < ext_words; ++i) printf("  extension[%u]: 0x%08x\n", i, get_be32(h + total + 4 + 4 * i));
    total += 4 + 4 * ext_words;
  }
  return total;
}

uint32_t print_mpeg_ts_header(const uint8_t *p, uint32_t len) {
  if (too_short("MPEG-TS header", len, 4)) return 0;
  // Control values 2 and 3 have bit 1 set and carry an adaptation field. Example: p[3] 0x35 gives
  // scrambling 0, control 3 and continuity counter 5.
  const uint8_t afc = (p[3] >> 4) & 3u;
  const bool has_af = (afc & 2u) != 0;
  // With len 4 and a field announced, the length byte lies outside len, so af_len stays 0, total
  // becomes 5 and the check below fails.
  const uint32_t af_len = has_af && len > 4 ? p[4] : 0;
  const uint32_t total = 4 + (has_af ? 1 + af_len : 0);
  if (too_short("MPEG-TS header", len, total)) return 0;
  printf("MPEG-TS header\n");
  printf("  sync byte: 0x%02x\n", p[0]);
  printf("  transport error: %u\n", p[1] >> 7);
  printf("  payload unit start: %u\n", (p[1] >> 6) & 1u);
  printf("  transport priority: %u\n", (p[1] >> 5) & 1u);
  printf("  PID: 0x%04x\n", get_be16(p + 1) & 0x1FFFu);
  printf("  scrambling control: %u\n", p[3] >> 6);
  printf("  adaptation field control: %u\n", afc);
  printf("  continuity counter: %u\n", p[3] & 0x0Fu);
  if (has_af) {
    printf("  adaptation field length: %u\n", af_len);
    // A non-zero field length makes total at least 6, so the flags byte p[5] lies inside len.
    if (af_len > 0) {
      const uint8_t fl = p[5];
      printf("  discontinuity: %u\n", fl >> 7);
      printf("  random access: %u\n", (fl >> 6) & 1u);
      printf("  ES priority: %u\n", (fl >> 5) & 1u);
      printf("  PCR flag: %u\n", (fl >> 4) & 1u);
      printf("  OPCR flag: %u\n", (fl >> 3) & 1u);
      printf("  splicing point flag: %u\n", (fl >> 2) & 1u);
      printf("  private data flag: %u\n", (fl >> 1) & 1u);
      printf("  extension flag: %u\n", fl & 1u);
      // The PCR: 33-bit base and 9-bit extension in the 6 bytes after the flags.
      if ((fl & 0x10) != 0 && af_len >= 7) {
        // The base is bytes 6-9 shifted left once plus the top bit of byte 10. The extension is
        // the low bit of byte 10 and byte 11. af_len >= 7 covers the flags byte and these six
        // bytes.
        const uint64_t base = (uint64_t(get_be32(p + 6)) << 1) | (p[10] >> 7);
        const unsigned ext = ((p[10] & 1u) << 8) | p[11];
        // The full PCR is base * 300 + extension in 27 MHz ticks; base 2 and extension 5 give 605.
        printf("  PCR: %llu (base %llu, extension %u)\n", static_cast<unsigned long long>(base * 300 + ext),
               static_cast<unsigned long long>(base), ext);
      }
    }
  }
  // The total includes the adaptation field, so a caller continues at the payload.
  return total;
}
