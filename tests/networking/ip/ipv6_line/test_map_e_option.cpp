// The MAP-E container text walked into rule, port parameters and border relay, and the texts it
// refuses: the bytes are written out here by hand from the option layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "networking/ip/ipv6_line/map_e_option.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The text as the client's script writes it: two digits and one separator per byte.
std::string text_of(const Bytes &b, char sep = ':') {
  static const char *digits = "0123456789abcdef";
  std::string t;
  for (uint8_t x : b) {
    t += digits[x >> 4];
    t += digits[x & 15];
    t += sep;
  }
  return t;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes option(uint16_t code, const Bytes &body, int len = -1) {
  const auto l = static_cast<uint16_t>(len < 0 ? body.size() : static_cast<size_t>(len));
  Bytes b = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), static_cast<uint8_t>(l >> 8),
             static_cast<uint8_t>(l)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// EA 16, 192.0.2.0/24, 2001:db8:1200::/40 (five prefix bytes).
Bytes rule(uint8_t plen = 40, Bytes prefix = {0x20, 0x01, 0x0d, 0xb8, 0x12}, int len = -1) {
  Bytes body = {0x00, 16, 24, 192, 0, 2, 0, plen};
  body.insert(body.end(), prefix.begin(), prefix.end());
  return option(MAP_E_OPT_RULE, body, len);
}
const Bytes kPorts = option(MAP_E_OPT_PORTPARAMS, {0, 8, 0x00, 0x56});
const Bytes kBr = option(MAP_E_OPT_BR, {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(MapEOption, RulePortsAndBorderRelayTaken) {
  MAP_E_OPTION_TYPE o{};
  // Upper-case digits and another separator read the same.
  for (const std::string &t : {text_of(cat({rule(), kPorts, kBr})), text_of(cat({rule(), kPorts, kBr}), ' ')}) {
    ASSERT_EQ(map_e_parse_text(t.c_str(), t.size(), &o), MAP_E_WALK_OK) << t;
    EXPECT_EQ(o.bEaBitsLen, 16);
    EXPECT_EQ(o.bIpv4PrefixLen, 24);
    EXPECT_EQ(Bytes(o.abIpv4Prefix, o.abIpv4Prefix + 4), (Bytes{192, 0, 2, 0}));
    EXPECT_EQ(o.bRulePrefixLen, 40);
    EXPECT_EQ(Bytes(o.tRulePrefix.abAddr, o.tRulePrefix.abAddr + 16),
              (Bytes{0x20, 0x01, 0x0d, 0xb8, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.bPsidLen, 8);
    EXPECT_EQ(o.wPsid, 0x56);
    EXPECT_EQ(o.tBrAddr.abAddr[0], 0x20);
    EXPECT_EQ(o.tBrAddr.abAddr[15], 1);
    EXPECT_EQ(o.bTaken, 3);
  }
  std::string upper = text_of(cat({rule(), kPorts, kBr}));
  for (char &c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(map_e_parse_text(upper.c_str(), upper.size(), &o), MAP_E_WALK_OK);
}

TEST(MapEOption, PartialPrefixByteAndPortsInsideTheRule) {
  // A /36 prefix: four full bytes and one partial; the rule's own length also covers the port
  // parameters nested in it, which the walk meets next as their own option.
  const Bytes prefix = {0x20, 0x01, 0x0d, 0xb8, 0x10};
  MAP_E_OPTION_TYPE o{};
  const Bytes nested = cat({rule(36, prefix, 8 + 5 + static_cast<int>(kPorts.size())), kPorts, kBr});
  const std::string t = text_of(nested);
  ASSERT_EQ(map_e_parse_text(t.c_str(), t.size(), &o), MAP_E_WALK_OK);
  EXPECT_EQ(o.bRulePrefixLen, 36);
  EXPECT_EQ(o.tRulePrefix.abAddr[4], 0x10);
  EXPECT_EQ(o.tRulePrefix.abAddr[5], 0);
  EXPECT_EQ(o.wPsid, 0x56);
}

TEST(MapEOption, UnknownCodesPassedOverByTheirLength) {
  MAP_E_OPTION_TYPE o{};
  const std::string t = text_of(cat({option(7, {1, 2, 3}), rule(), option(300, {}), kPorts, kBr}));
  ASSERT_EQ(map_e_parse_text(t.c_str(), t.size(), &o), MAP_E_WALK_OK);
  EXPECT_EQ(o.bTaken, 3);
}

struct BadCase {
  const char *name;
  std::string text;
  MAP_E_WALK_RESULT_TYPE result;
};

TEST(MapEOption, BadTextsRefused) {
  const Bytes full = cat({rule(), kPorts, kBr});
  const Bytes r = rule();
  const std::string good = text_of(full);
  const BadCase cases[] = {
      {"rule and BR, no port parameters", text_of(cat({rule(36, {0x20, 0x01, 0x0d, 0xb8, 0x10}), kBr})),
       MAP_E_WALK_MISSING},
      {"only an unknown code", text_of(option(7, {1, 2, 3, 4})), MAP_E_WALK_MISSING},
      {"the rule twice", text_of(cat({rule(), rule(), kBr})), MAP_E_WALK_MISSING},
      {"all three and one more", text_of(cat({full, kPorts})), MAP_E_WALK_MISSING},
      {"empty", "", MAP_E_WALK_MISSING},
      {"prefix length 200", text_of(cat({rule(200, Bytes(25, 0xaa)), kPorts, kBr})), MAP_E_WALK_PREFIX_TOO_LONG},
      {"unknown option longer than the rest", text_of(cat({full, option(7, {1, 2}, 40)})), MAP_E_WALK_TRUNCATED},
      {"rule prefix past the end", text_of(Bytes(r.begin(), r.end() - 2)), MAP_E_WALK_TRUNCATED},
      {"BR past the end", text_of(Bytes(kBr.begin(), kBr.end() - 1)), MAP_E_WALK_TRUNCATED},
      {"a header cut short", text_of(cat({full, Bytes{0x00, 0x5a, 0x00}})), MAP_E_WALK_TRUNCATED},
      {"BR length 15", text_of(cat({rule(), kPorts, option(MAP_E_OPT_BR, Bytes(16, 1), 15)})),
       MAP_E_WALK_BAD_LENGTH},
      {"port parameters length 2", text_of(cat({rule(), option(MAP_E_OPT_PORTPARAMS, {0, 8, 0, 0x56}, 2), kBr})),
       MAP_E_WALK_BAD_LENGTH},
      {"rule length short of its prefix", text_of(cat({rule(40, {0x20, 0x01, 0x0d, 0xb8, 0x12}, 10), kPorts, kBr})),
       MAP_E_WALK_BAD_LENGTH},
      {"not hexadecimal", "00:59:zz:", MAP_E_WALK_BAD_HEX},
      {"half a pair at the end", good + "0", MAP_E_WALK_BAD_HEX},
  };
  for (const BadCase &c : cases) {
    MAP_E_OPTION_TYPE o{};
    EXPECT_EQ(map_e_parse_text(c.text.c_str(), c.text.size(), &o), c.result) << c.name;
  }
}

TEST(MapEOption, TextReadOnlyUpToItsBound) {
  // An unknown option of 80 bytes runs past the 254 characters read: the walk ends there, after the
  // rule and the port parameters, and the BR behind it is never read.
  const Bytes filler = option(7, Bytes(80, 0));
  const Bytes all = cat({rule(), kPorts, filler, kBr});
  const std::string t = text_of(all);
  ASSERT_GT(t.size(), MAP_E_TEXT_MAX);
  MAP_E_OPTION_TYPE o{};
  EXPECT_EQ(map_e_parse_text(t.c_str(), t.size(), &o), MAP_E_WALK_TRUNCATED);
  EXPECT_EQ(o.bTaken, 2);
}

}  // namespace
