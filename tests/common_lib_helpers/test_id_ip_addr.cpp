// Id tables, and IPv4/IPv6 numbers and texts.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/id_str_func.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib_helpers/capture.h"

using helpers_test::stderr_of;

namespace {

// The name table ends at the row with a null text, and the pair table at the row whose second
// field is ID_PAIR_END. Every lookup takes the first matching row and falls back to the end row.
TEST(IdTables, LookupsAndTheirEndRows) {
  static const ID_STR_ENTRY_TYPE kNames[] = {
      {1, 0, "one"}, {2, 0, "two"}, {0x1203, 0, "wide"}, {2, 0, "two again"}, {0x1FF, 0, nullptr}};
  // The two rows with id 5 check that the earlier row wins.
  static const ID_PAIR_ENTRY_TYPE kPairs[] = {{0, 10}, {5, 11}, {5, 12}, {7, ID_PAIR_END}};
  EXPECT_STREQ(str_of_id(kNames, 2), "two");  // the first row with the id
  EXPECT_STREQ(str_of_id(kNames, 0x1203), "wide");
  EXPECT_EQ(str_of_id(kNames, 9), nullptr);
  EXPECT_EQ(str_of_id(kNames, 0x1FF), nullptr);  // the end row's id is no row
  // A lookup by text matches the text only, so the second row with id 2 is still found.
  EXPECT_EQ(id_of_str(kNames, "two again"), 2);
  EXPECT_EQ(id_of_str(kNames, "wide"), 0x03);  // the low byte
  EXPECT_EQ(id_of_str(kNames, "TWO"), 0xFF);   // exact comparison; else the end row's low byte
  EXPECT_EQ(id_of_str(kNames, nullptr), 0xFF);
  EXPECT_EQ(id_of_id(kPairs, 5), 11);
  EXPECT_EQ(id_of_id(kPairs, 0), 10);
  EXPECT_EQ(id_of_id(kPairs, 7), 255);  // the end row is not looked at
  EXPECT_EQ(id_of_id(kPairs, 9), 255);
}

// abAddr holds the octets in reverse order, last octet first. Numbers are reduced modulo 256 (300
// becomes 44). Text that is not four dotted numbers gives all zeros, and the test expects all-zero
// addresses to be invalid.
TEST(IpAddr, Ipv4TextsAndNumbers) {
  struct Case {
    const char *text;
    uint8_t bytes[4];  // as stored: last octet first
    const char *back;
  };
  const Case cases[] = {
      {"192.168.1.10", {10, 1, 168, 192}, "192.168.1.10"},
      {"300.1.1.1", {1, 1, 1, 44}, "44.1.1.1"},        // reduced to 8 bits, not refused
      {"10.0.0.1/24", {1, 0, 0, 10}, "10.0.0.1"},      // text after the fourth number is ignored
      {"255.255.255.255", {255, 255, 255, 255}, "255.255.255.255"},
      {"", {0, 0, 0, 0}, "0.0.0.0"},
      {"1.2.3", {0, 0, 0, 0}, "0.0.0.0"},
      {"a.b.c.d", {0, 0, 0, 0}, "0.0.0.0"},
      {"::1", {0, 0, 0, 0}, "0.0.0.0"},
  };
  for (const auto &c : cases) {
    IP_ADDR_NUMB_TYPE a;
    // Filling with 0xEE shows that the parser writes all four bytes, even when it fails.
    memset(&a, 0xEE, sizeof a);
    ip_addr_str_to_numb(&a, c.text);
    EXPECT_EQ(memcmp(a.abAddr, c.bytes, 4), 0) << c.text;
    char text[IP_ADDR_STR_SIZE];
    ip_addr_numb_to_str(text, &a);
    EXPECT_STREQ(text, c.back);
    EXPECT_EQ(ip_address_is_valid(&a), strcmp(c.back, "0.0.0.0") != 0) << c.text;
  }
}

// Parses without any error report, so bad text silently gives 0.0.0.0.
IP_ADDR_NUMB_TYPE v4(const char *text) {
  IP_ADDR_NUMB_TYPE a;
  ip_addr_str_to_numb(&a, text);
  return a;
}

TEST(IpAddr, NetmasksAndSubnets) {
  struct Mask {
    const char *mask;
    const char *cidr;
  };
  const Mask masks[] = {{"255.255.255.0", "24"}, {"255.255.255.255", "32"}, {"0.0.0.0", "0"},
                        {"255.255.254.0", "23"}, {"255.255.255.252", "30"}, {"128.0.0.0", "1"},
                        {"255.0.255.0", "8"},    {"255.255.0.255", "16"},   {"255.253.0.0", "8"}};
  for (const auto &m : masks) {
    char out[CIDR_STR_SIZE];
    const IP_ADDR_NUMB_TYPE mask = v4(m.mask);
    ip_addr_numb_to_cidr_netmask_str(out, &mask);
    EXPECT_STREQ(out, m.cidr) << m.mask;
  }
  struct Pair {
    const char *a, *b, *mask;
    bool same;
  };
  const Pair pairs[] = {{"192.168.1.10", "192.168.1.200", "255.255.255.0", true},
                        {"192.168.1.10", "192.168.2.10", "255.255.255.0", false},
                        {"10.1.2.3", "10.200.0.0", "255.0.0.0", true},
                        {"10.0.0.1", "10.0.0.3", "255.255.255.254", false},
                        {"1.2.3.4", "5.6.7.8", "0.0.0.0", true}};
  for (const auto &p : pairs) {
    const IP_ADDR_NUMB_TYPE a = v4(p.a), b = v4(p.b), m = v4(p.mask);
    EXPECT_EQ(ip_address_is_in_same_subnet(&a, &b, &m), p.same) << p.a << " " << p.b << " " << p.mask;
  }
}

// Expansion writes the 39-character form with four lowercase hex digits per group, and "::" stands
// for the missing zero groups. A trailing single colon gives a last group of zero. An input with
// too many groups around "::" logs a message and keeps the first eight. Failed inputs give
// tNoIpV6AddrNumbStr.
TEST(IpAddr, Ipv6ExpandAndParse) {
  struct Case {
    const char *text;
    const char *full;
    const char *log;  // the line logged, or ""
  };
  const Case cases[] = {
      {"::1", "0000:0000:0000:0000:0000:0000:0000:0001", ""},
      {"fe80::1:2", "fe80:0000:0000:0000:0000:0000:0001:0002", ""},
      {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008", ""},
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000", ""},
      {"2001:DB8::", "2001:0db8:0000:0000:0000:0000:0000:0000", ""},
      {"1:2:3:4:5:6:7::", "0001:0002:0003:0004:0005:0006:0007:0000", ""},
      {"1:2:3:4:5:6:7:", "0001:0002:0003:0004:0005:0006:0007:0000", ""},
      {"1:2:3::4:5", "0001:0002:0003:0000:0000:0000:0004:0005", ""},
      {"1:2:3:4:5:6:7:8::9", "0001:0002:0003:0004:0005:0006:0007:0008", "Something went terribly wrong!\n"},
      {"1:2:3", tNoIpV6AddrNumbStr, "Input string has wrong format: no double colon, not enough single colons\n"},
      {"1:2:3:4:5:6:7:8:9", tNoIpV6AddrNumbStr,
       "Input string has wrong format: no double colon, not enough single colons\n"},
      {"12345:2:3:4:5:6:7:8", tNoIpV6AddrNumbStr, "Error occured, size of expanded string is incorrect!\n"},
      {"fe80::123456", tNoIpV6AddrNumbStr, "Error occured, size of expanded string is incorrect!\n"},
  };
  for (const auto &c : cases) {
    char out[IPV6_ADDR_STR_SIZE];
    // Filling with 'Z' makes the string comparison fail unless the function terminates its output
    // in every case.
    memset(out, 'Z', sizeof out);
    const std::string err = stderr_of([&] { ipv6_addr_expand_numb_str(out, c.text); });
    EXPECT_STREQ(out, c.full) << c.text;
    EXPECT_EQ(err, c.log) << c.text;

    // Parsing goes through the same expansion and gives the same groups.
    IPV6_ADDR_NUMB_TYPE a;
    // The log from parsing is dropped, because it was already checked for the expansion above.
    stderr_of([&] { ipv6_addr_str_to_numb(&a, c.text); });
    char text[IPV6_ADDR_STR_SIZE];
    ipv6_addr_numb_to_str(text, &a);
    EXPECT_STREQ(text, c.full) << c.text;
  }
}

// The byte comparison with in6_addr shows that abAddr keeps IPv6 groups in network order, unlike
// the reversed IPv4 octets. The full form is 8 × 4 digits plus 7 colons, which is 39.
TEST(IpAddr, Ipv6NumbersAgreeWithTheSystemParser) {
  for (const char *text : {"fe80::1", "2001:db8:85a3::8a2e:370:7334", "::ffff:0:1", "ff02::1:ff00:1234",
                           "2001:0db8:0000:0000:0000:ff00:0042:8329", "1::", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"}) {
    IPV6_ADDR_NUMB_TYPE ours;
    in6_addr sys{};
    ASSERT_EQ(inet_pton(AF_INET6, text, &sys), 1) << text;
    EXPECT_EQ(stderr_of([&] { ipv6_addr_str_to_numb(&ours, text); }), "") << text;
    EXPECT_EQ(memcmp(ours.abAddr, &sys, 16), 0) << text;
    EXPECT_TRUE(ipv6_address_is_valid(&ours));
    char full[IPV6_ADDR_STR_SIZE];
    ipv6_addr_numb_to_str(full, &ours);
    EXPECT_EQ(strlen(full), 39u);
    in6_addr again{};
    ASSERT_EQ(inet_pton(AF_INET6, full, &again), 1) << full;
    EXPECT_EQ(memcmp(&again, &sys, 16), 0) << full;
  }
}

TEST(IpAddr, Ipv6TextsOfWrongLengthAreRefused) {
  // These texts are empty, a lone colon, or longer than the 39-character full form (a /64 suffix,
  // or a fifth digit in the last group).
  for (const std::string &text : {std::string(), std::string(":"), std::string("2001:0db8:0000:0000:0000:0000:0000:0001/64"),
                                 std::string("0000:0000:0000:0000:0000:0000:0000:00001")}) {
    IPV6_ADDR_NUMB_TYPE a;
    memset(&a, 0xEE, sizeof a);
    EXPECT_EQ(stderr_of([&] { ipv6_addr_str_to_numb(&a, text.c_str()); }), "format is wrong, set all to zero\n")
        << text;
    EXPECT_EQ(memcmp(&a, &tNoIpV6AddrNumb, 16), 0);
    EXPECT_FALSE(ipv6_address_is_valid(&a));
  }
  // The full length is parsed group by group; a group that cannot be read ends the parse.
  IPV6_ADDR_NUMB_TYPE a;
  // The first two groups are kept and everything from "zzzz" on stays zero.
  ipv6_addr_str_to_numb(&a, "0001:0002:zzzz:0004:0005:0006:0007:0008");
  char text[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(text, &a);
  EXPECT_STREQ(text, "0001:0002:0000:0000:0000:0000:0000:0000");
}

// ipV6SingleColons counts only colons that are not part of "::", so "fe80::1:2" has one of these
// among three colons in all.
TEST(IpAddr, Ipv6ColonCountsCompressionAndMac) {
  struct Colons {
    const char *text;
    int single, all;
  };
  for (const Colons &c : {Colons{"1:2:3:4:5:6:7:8", 7, 7}, Colons{"fe80::1:2", 1, 3}, Colons{"::", 0, 2},
                          Colons{"", 0, 0}}) {
    EXPECT_EQ(ipV6SingleColons(c.text), c.single) << c.text;
    EXPECT_EQ(ipv6_count_colons(c.text), c.all) << c.text;
  }
  struct Compress {
    const char *text, *compressed;
  };
  // Groups lose their leading zeros, and the longest run of zero groups becomes "::". Of two equal
  // runs the first is chosen ("1::2:0:0:3:4"). Without a zero group the text is unchanged.
  for (const Compress &c : {Compress{"fe80:0000:0000:0000:0000:0000:0001:0002", "fe80::1:2"},
                            Compress{"0:0:0:0:0:0:0:0", "::"}, Compress{"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
                            Compress{"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"}, Compress{"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7::"},
                            Compress{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"}, Compress{"::1", "::1"}}) {
    char out[IPV6_ADDR_STR_SIZE];
    ipv6_addr_compress_numb_str(out, c.text);
    EXPECT_STREQ(out, c.compressed) << c.text;
  }
  struct Mac {
    const char *text;
    uint8_t bytes[6];
  };
  // Hex digits are read in either case. Empty or too short text gives six zero bytes, and the 0xEE
  // fill shows that all six are written.
  for (const Mac &m : {Mac{"00:1A:2b:3C:4d:FF", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF}}, Mac{"", {}},
                       Mac{"00:11:22", {}}}) {
    uint8_t out[6];
    memset(out, 0xEE, sizeof out);
    mac_addr_str_to_numb(out, m.text);
    EXPECT_EQ(memcmp(out, m.bytes, 6), 0) << m.text;
  }
}

}  // namespace
