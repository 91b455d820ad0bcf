// The source-address choice, and the IP layers' menu messages and IPTV-line answer byte for byte.
// The expected bytes are written out by hand from the message layouts, not made by the code.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/msg_builders.h"
#include "common_lib/net/ipv6_func.h"
#include "support/sandbox.h"
#include "support/topology.h"

namespace {

using testsupport::hex;
using testsupport::unhex;

// Null or empty text skips the parse and leaves the zero-initialised address, which the tables
// below use for empty record slots and for an expected "none".
IPV6_ADDR_NUMB_TYPE a6(const char *text) {
  IPV6_ADDR_NUMB_TYPE a{};
  if (text != nullptr && *text != 0) ipv6_addr_str_to_numb(&a, text);
  return a;
}

// Only the address and scope are set; usable flag, prefix length and lifetimes stay zero unless a
// test fills them afterwards.
IPV6_ADDR_INFO_TYPE rec(const char *text, uint8_t scope) {
  IPV6_ADDR_INFO_TYPE r{};
  r.tAddr = a6(text);
  r.bScope = scope;
  return r;
}

// Comparing the text forms makes a failed EXPECT_EQ print readable addresses instead of raw bytes.
std::string str(const IPV6_ADDR_NUMB_TYPE &a) {
  char s[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(s, &a);
  return s;
}

// ---------------------------------------------------------------- source-address choice

TEST(FindIpv6SrcAddr, ChoosesByScopeThenPrefixCount) {
  constexpr uint8_t G = IPV6_SCOPE_GLOBAL, L = IPV6_SCOPE_LINK, S = IPV6_SCOPE_SITE;
  // Each case fills the first slots of a zeroed four-slot array from records; link_local, dest and
  // want go through a6, so "" means the zero address.
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, uint8_t>> records;  // up to four; the rest empty
    const char *link_local;
    const char *dest;
    const char *want;
  } cases[] = {
      {"four empty records: the link-local address", {}, "fe80::1", "2001:db8::99", "fe80::1"},
      {"global destination: the global candidate over the link-local one", {{"2001:db8::5", G}}, "fe80::1",
       "2001:db8:1::9", "2001:db8::5"},
      {"global destination: a later global candidate over an earlier link-scope one",
       {{"fe80::7", L}, {"2001:db8::5", G}}, "fe80::1", "2001:db8:1::9", "2001:db8::5"},
      {"link-local destination: the link-scope candidate", {{"2001:db8::5", G}}, "fe80::1", "fe80::99", "fe80::1"},
      {"two globals: the later one shares more bits", {{"2001:db9:bbbb::1", G}, {"2001:db9:aaab::1", G}},
       "fe80::1", "2001:db9:aaaa::1", "2001:db9:aaab::1"},
      {"two globals with equal counts: the earlier one", {{"2001:db9:bbbb::1", G}, {"2001:db9:bbbb::2", G}},
       "fe80::1", "2001:db9:aaaa::1", "2001:db9:bbbb::1"},
      // 2001:db8:: counts 29 against 2001:db8::1 (the count ends at the last set bit of a group),
      // 2001:db9::1 counts 31: the count, not the longest true prefix, decides ...
      {"the count ends at the last set bit", {{"2001:db8::", G}, {"2001:db9::1", G}}, "fe80::1", "2001:db8::1",
       "2001:db9::1"},
      // ... unless the earlier candidate is the destination itself.
      {"the destination itself, once a later valid slot is compared", {{"2001:db8::1", G}, {"2001:db9::1", G}},
       "fe80::1", "2001:db8::1", "2001:db8::1"},
      {"empty records between candidates are passed over", {{"", 0}, {"2001:db8::5", G}, {"", 0}, {"fc00::1", G}},
       "fe80::1", "fc00::2", "fc00::1"},
      {"link-local destination: a wider later scope does not win", {{"fe80::7", L}, {"2001:db8::5", G}}, "fe80::1",
       "fe80::99", "fe80::7"},
      {"host-scope destination: the narrowest scope", {{"2001:db8::5", G}, {"fec0::5", S}}, "fe80::1", "::1",
       "fe80::1"},
      {"no address at all: none", {}, "", "2001:db8::1", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh zeroed array per case keeps a longer earlier case's records from leaking into the
    // slots a later case leaves empty.
    IPV6_ADDR_INFO_TYPE r[VL_IP_NOF_IPV6_ADDR] = {};
    for (size_t i = 0; i < c.records.size(); ++i) r[i] = rec(c.records[i].first, c.records[i].second);
    const IPV6_ADDR_NUMB_TYPE ll = a6(c.link_local);
    const IPV6_ADDR_NUMB_TYPE d = a6(c.dest);
    // With want "" the expected text is that of the zero address, so a case passes only when the
    // choice yields no valid address.
    EXPECT_EQ(str(find_ipv6_src_addr(r, &ll, &d)), str(a6(c.want)));
  }
}

// The count runs over the leading equal bits but stops at the last set bit of a 16-bit group. For
// example, 2001:: against 3001:: gives 3: 0x2 is 0010 and 0x3 is 0011, so the first three bits
// agree. 8000:: against :: gives 0, because the top bit already differs.
TEST(FindIpv6SrcAddr, PrefixCountEndsAtTheLastSetBitOfAGroup) {
  struct {
    const char *a, *d;
    unsigned want;
  } cases[] = {
      {"2001:db8::", "2001:db8::1", 29},  {"2001:db9::1", "2001:db8::1", 31}, {"2001:db8::1", "2001:db8::1", 29},
      {"2001:db9::", "2001:db9::", 32},   {"2001:db9:1::", "2001:db9:1::", 48}, {"::1", "::1", 0},
      {"8000::", "0::", 0},               {"2001::", "3001::", 3},
  };
  for (const auto &c : cases) {
    const IPV6_ADDR_NUMB_TYPE a = a6(c.a), d = a6(c.d);
    EXPECT_EQ(ipv6_common_prefix_count(&a, &d), c.want) << c.a << " against " << c.d;
  }
}

// A destination of all zeros is refused before any candidate is weighed.
TEST(FindIpv6SrcAddr, AllZeroDestinationIsLoggedAndGivesNone) {
  IPV6_ADDR_INFO_TYPE r[VL_IP_NOF_IPV6_ADDR] = {rec("2001:db8::5", IPV6_SCOPE_GLOBAL)};
  const IPV6_ADDR_NUMB_TYPE ll = a6("fe80::1"), d{};
  // Capturing must begin before the call so that the log line lands in err; GetCapturedStderr then
  // ends the capture.
  testing::internal::CaptureStderr();
  const IPV6_ADDR_NUMB_TYPE got = find_ipv6_src_addr(r, &ll, &d);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ipv6_address_is_valid(&got));
  EXPECT_NE(err.find("IP_FUNC "), std::string::npos) << err;
  EXPECT_NE(err.find(" find_ipv6_src_addr(): Unusable destination"), std::string::npos) << err;
}

// ---------------------------------------------------------------- the menu's byte order

TEST(Ipv6AddrInfoToMenu, SwapsGroupsAndTurnsTheThreeWordsLittleEndian) {
  // The hex spells out 33 bytes: a 16-byte address, four single bytes, one more byte, and three
  // 32-bit words, all given big-endian.
  IPV6_ADDR_INFO_TYPE r{};
  memcpy(&r, unhex("20010db8000000000000000000ab0001"
                   "01400401"
                   "01"
                   "00000e10"
                   "fffffff9"
                   "01020304").data(),
         sizeof r);
  // The conversion works in place. Each 16-bit group of the address is byte-swapped and each word
  // is reversed (00000e10 becomes 100e0000), while the single bytes keep their place.
  ipv6_addr_info_to_menu(&r);
  std::vector<uint8_t> got(reinterpret_cast<uint8_t *>(&r), reinterpret_cast<uint8_t *>(&r) + sizeof r);
  EXPECT_EQ(hex(got), "0120b80d0000000000000000ab000100"
                      "01400401"
                      "01"
                      "100e0000"
                      "f9ffffff"
                      "04030201");
}

// The builders' messages read back from a queue of the test's own.
class MenuMessages : public ::testing::Test {
 protected:
  // OwnProcessId is set before init_messages so the builders send as the IP controller. Only the
  // two receiving queues the tests read are created, and TearDown removes them before
  // deinit_messages.
  void SetUp() override {
    OwnProcessId = IPC_IP_CTRL;
    init_messages();
    create_rcv_msg_queue(IPC_TRACE_CTRL);
    create_rcv_msg_queue(IPC_IF_CTRL);
  }
  void TearDown() override {
    remove_rcv_msg_queue(IPC_TRACE_CTRL);
    remove_rcv_msg_queue(IPC_IF_CTRL);
    deinit_messages();
  }
  // The whole message as it arrived: header and body.
  std::string take(uint8_t queue) {
    // Waits up to 2000 for one message. On none, the failed EXPECT is recorded and "" is returned
    // so the comparison fails too. The message is released only after its header and body are
    // copied.
    LX_MSG_TYPE *m = nullptr;
    EXPECT_EQ(rcv_msg_extended(queue, &m, nullptr, 2000), 0);
    if (m == nullptr) return "";
    const uint8_t *b = msg_bytes(m);
    std::vector<uint8_t> v(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m));
    release_msg(&m);
    return hex(v);
  }
  testsupport::TempRoot root;
};

// Header of a menu message of the IP layers: type, length, class 1, instance = VL id, the other
// bytes as create_msg presets them (line 38, sender 76), receiver trace_ctrl.
std::string menu_header(const char *type_len, const char *vl) {
  // For example, menu_header("0030006e", "07") yields "0030006e" "01" "07" "00000000" "00" "26"
  // "00" "4c" "12".
  return std::string(type_len) + "01" + vl + "00000000" "00" "26" "00" "4c" "12";
}

TEST_F(MenuMessages, CommonIpAftrInformation) {
  // The body is the event byte, the name-valid flag, the 80-byte name field, the address-valid
  // flag, then the address with its groups swapped.
  MC_COMMON_IP_AFTR_TYPE a{};
  a.bNameValid = 1;
  strcpy(a.acName, "aftr.example");
  a.bAddrValid = 1;
  a.tAddr = a6("2001:db8::1");
  ASSERT_GT(ip_send_msg_common_ip(MC_IP_EV_AFTR, IPC_TRACE_CTRL, reinterpret_cast<const uint8_t *>(&a), 7), 0);
  // The 12 bytes of "aftr.example" in hex, then 68 zero bytes filling the 80-byte field.
  const std::string name = "616674722e6578616d706c65" + std::string(2 * (80 - 12), '0');
  EXPECT_EQ(take(IPC_TRACE_CTRL), menu_header("0030006e", "07") + "07" "01" + name + "01" +
                                      "0120b80d000000000000000000000100");
}

TEST_F(MenuMessages, CommonIpEventAbove7IsLoggedAndSentUnconverted) {
  uint8_t r[MC_COMMON_IP_RECORD_SIZE] = {};
  // Bytes 1, 2, 3, and so on make any reordering visible, so the expected body shows that event 8
  // is passed through byte for byte.
  for (unsigned i = 0; i < sizeof r; ++i) r[i] = static_cast<uint8_t>(i + 1);
  testing::internal::CaptureStderr();
  ASSERT_GT(ip_send_msg_common_ip(8, IPC_TRACE_CTRL, r, 3), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("IP_FUNC ip_send_msg_common_ip: ignore MSG_MC_COMMON_IP event 8"), std::string::npos) << err;
  std::vector<uint8_t> body(r, r + sizeof r);
  EXPECT_EQ(take(IPC_TRACE_CTRL), menu_header("0030006e", "03") + "08" + hex(body));
}

// The record's first 33 bytes carry an address record: swapped groups, then 01 usable, 40 prefix
// length 64, and 0e global scope. dwValid 0x01020304 is reversed to 04030201.
TEST_F(MenuMessages, CommonIpAddressAndNameServerEvents) {
  IPV6_ADDR_INFO_TYPE a = rec("2001:db8::ab:1", IPV6_SCOPE_GLOBAL);
  a.bUsable = 1;
  a.bPrefixLen = 64;
  a.dwValid = 0x01020304;
  uint8_t r[MC_COMMON_IP_RECORD_SIZE] = {};
  memcpy(r, &a, sizeof a);
  // The zero bytes of the record after its first 33, in hex.
  const std::string tail(2 * (MC_COMMON_IP_RECORD_SIZE - 33), '0');
  for (uint8_t ev : {MC_IP_EV_ADDR_ADDED, MC_IP_EV_ADDR_REMOVED}) {
    ASSERT_GT(ip_send_msg_common_ip(ev, IPC_TRACE_CTRL, r, 22), 0);
    // The expected event byte takes added as 01 and removed as 02.
    EXPECT_EQ(take(IPC_TRACE_CTRL), menu_header("0030006e", "16") + (ev == 1 ? "01" : "02") +
                                        "0120b80d0000000000000000ab000100" "01" "40" "00" "0e" "00" "00000000"
                                        "04030201" "00000000" + tail);
  }
  // A name server: the address alone is turned, whatever follows it in the record.
  ASSERT_GT(ip_send_msg_common_ip(MC_IP_EV_DNS_REMOVED, IPC_TRACE_CTRL, r, 22), 0);
  // Here dwValid stays 01020304: for a name-server event only the address is byte-swapped.
  EXPECT_EQ(take(IPC_TRACE_CTRL), menu_header("0030006e", "16") + "04" + "0120b80d0000000000000000ab000100" +
                                      "01" "40" "00" "0e" "00" "00000000" "01020304" "00000000" + tail);
}

TEST_F(MenuMessages, CommonMapE) {
  MC_COMMON_MAP_E_TYPE m{};
  m.bEaBitsLen = 16;
  m.bRulePrefixLen = 48;
  m.tRulePrefix = a6("2001:db8:ff00::");
  m.tBrAddr = a6("2001:db8::100");
  ASSERT_GT(ip_send_msg_common_map_e(MC_MAP_E_EV_RECEIVED, IPC_TRACE_CTRL, &m, 4), 0);
  // The body is the event, EA-bits length 16 (0x10), rule prefix length 48 (0x30), then the rule
  // prefix and the BR address, each with its groups swapped.
  EXPECT_EQ(take(IPC_TRACE_CTRL), menu_header("0016002e", "04") + "01" "10" "30" +
                                      "0120b80d00ff00000000000000000000" + "0120b80d000000000000000000000001");
}

TEST_F(MenuMessages, IptvCheckAnswers) {
  // Not an IPTV line: the event and nothing after it.
  ASSERT_GT(send_cc_iptv_vl_check(CC_IPTV_EV_NO_IPTV, IPC_IF_CTRL, 9, nullptr), 0);
  // The answer to IPC_IF_CTRL has its own header, ending in 0a rather than the menu header's 12.
  // Its six data bytes are zero when no option is passed.
  EXPECT_EQ(take(IPC_IF_CTRL), "00a70012" "00ff000000" "09" "00" "26" "00" "4c" "0a" "02" "000000000000");
  // An IPTV line: the six bytes of DHCP option 143.
  const uint8_t opt[CC_IPTV_VL_CHECK_DATA_SIZE] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
  ASSERT_GT(send_cc_iptv_vl_check(CC_IPTV_EV_IPTV_LINE, IPC_IF_CTRL, 9, opt), 0);
  // The six option bytes follow event 01 unchanged, with no reordering.
  EXPECT_EQ(take(IPC_IF_CTRL), "00a70012" "00ff000000" "09" "00" "26" "00" "4c" "0a" "01" "deadbeef0102");
}

}  // namespace
