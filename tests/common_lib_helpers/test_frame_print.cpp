// Frame printers: the fields of a captured frame, and frames too short for their header.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/frame_print.h"
#include "common_lib_helpers/capture.h"

using helpers_test::stdout_of;

namespace {

// Each case pairs a printer with the bytes of one complete header, the count the printer must
// return for them and the lines its stdout must contain; in every case header_length equals the
// size of bytes.
struct Case {
  const char *what;
  // The printers take a pointer and a length and return how many header bytes they accepted, or 0
  // when they refuse the frame.
  uint32_t (*print)(const uint8_t *, uint32_t);
  std::vector<uint8_t> bytes;
  uint32_t header_length;
  // Each line is searched with a newline appended, so it must end a line of the output; its start
  // is not anchored.
  std::vector<std::string> lines;  // lines the output must hold
};

TEST(FramePrint, HeadersAndTheirFields) {
  // The expected fields follow from the bytes: VLAN 0xB007 gives priority 5 (top three bits), CFI
  // 1 and identifier 7; IPv4 0x46 gives version 4 and 6 words, so 24 bytes with options; RTP 0x91
  // gives version 2, extension 1 and one CSRC; MPEG-TS PCR bytes 00 00 00 01 80 05 give base 3 and
  // extension 5, so 3 × 300 + 5 = 905.
  const Case cases[] = {
      {"mac", print_mac_header,
       {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x81, 0x00},
       14,
       {"  destination: 01:00:5e:00:00:01", "  source: 00:1a:2b:3c:4d:5e", "  type: 0x8100"}},
      {"vlan", print_vlan_tag, {0x81, 0x00, 0xB0, 0x07}, 4,
       {"  TPID: 0x8100", "  priority: 5", "  CFI: 1", "  identifier: 7"}},
      {"ipv4 with options", print_ipv4_header,
       {0x46, 0x00, 0x00, 0x20, 0x12, 0x34, 0x40, 0x00, 0x01, 0x02, 0xab, 0xcd, 192, 168, 1, 10, 224, 0, 0, 22,
        0x94, 0x04, 0x00, 0x00},
       24,
       {"  version: 4", "  header length: 24", "  flags: DF 1 MF 0", "  TTL: 1", "  protocol: 2",
        "  source: 192.168.1.10", "  destination: 224.0.0.22"}},
      {"tcp", print_tcp_header,
       {0x00, 0x50, 0xc3, 0x50, 0, 0, 0, 1, 0, 0, 0, 2, 0x50, 0x12, 0xff, 0xff, 0x12, 0x34, 0, 0},
       20,
       {"  source port: 80", "  destination port: 50000", "  sequence: 1", "  flags: ACK SYN", "  window: 65535"}},
      {"udp", print_udp_header, {0x13, 0x88, 0x00, 0x35, 0x00, 0x10, 0xbe, 0xef}, 8,
       {"  source port: 5000", "  destination port: 53", "  length: 16", "  checksum: 0xbeef"}},
      {"igmp general query", print_igmp_header, {0x11, 100, 0xee, 0x9b, 0, 0, 0, 0}, 8,
       {"  type: 0x11 General Group Membership Query", "  max response time: 100", "  group: 0.0.0.0"}},
      {"igmp specific query", print_igmp_header, {0x11, 10, 0, 0, 239, 1, 2, 3}, 8,
       {"  type: 0x11 Specific Group Membership Query", "  group: 239.1.2.3"}},
      {"igmp leave", print_igmp_header, {0x17, 0, 0, 0, 239, 1, 2, 3}, 8, {"  type: 0x17 IGMPv2 Leave Group"}},
      {"igmp mrd", print_igmp_header, {0x31, 0, 0, 0, 0, 0, 0, 0}, 8,
       {"  type: 0x31 MRD, Multicast Router Solicitation"}},
      {"rtp with csrc and extension", print_rtp_header,
       {0x91, 0xa1, 0x00, 0x07, 0, 0, 0x10, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 9, 0xbe, 0xde, 0x00, 0x01, 1, 2, 3,
        4},
       24,
       {"  version: 2", "  extension: 1", "  CSRC count: 1", "  marker: 1", "  payload type: 33", "  sequence: 7",
        "  SSRC: 0xdeadbeef", "  CSRC[0]: 0x00000009", "  extension profile: 0xbede", "  extension[0]: 0x01020304"}},
      {"mpeg-ts with pcr", print_mpeg_ts_header,
       {0x47, 0x41, 0x00, 0x35, 0x07, 0x50, 0x00, 0x00, 0x00, 0x01, 0x80, 0x05},
       12,
       {"  sync byte: 0x47", "  payload unit start: 1", "  PID: 0x0100", "  adaptation field control: 3",
        "  continuity counter: 5", "  random access: 1", "  PCR flag: 1", "  PCR: 905 (base 3, extension 5)"}},
  };
  for (const auto &c : cases) {
    uint32_t n = 0;
    // stdout_of captures what the lambda prints; n is assigned through the reference capture.
    const std::string out = stdout_of([&] { n = c.print(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())); });
    EXPECT_EQ(n, c.header_length) << c.what;
    // On failure the whole captured output is shown, so a changed field format can be seen
    // directly.
    for (const auto &line : c.lines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << c.what << ": " << line << "\n" << out;
    // One byte less than the header: refused, nothing read past the end (checked by the sanitizer).
    const std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.end() - 1);
    // n is reused, so the check below only passes if the short call itself returns 0.
    const std::string short_out = stdout_of([&] { n = c.print(cut.data(), static_cast<uint32_t>(cut.size())); });
    EXPECT_EQ(n, 0u) << c.what;
    // Only the presence of the message is checked, not its wording around it.
    EXPECT_NE(short_out.find("frame too short"), std::string::npos) << c.what;
  }
}

}  // namespace
