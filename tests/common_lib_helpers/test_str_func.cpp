// Text helpers: glibc iconv conversions, allowed characters, searching files, the command-line
// byte encoding (and its one use: a separate exec argument), the line-id code and the fixed text
// fields of records.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/str_func.h"
#include "common_lib_helpers/capture.h"
#include "support/sandbox.h"

using helpers_test::stderr_of;

namespace {

// A malloc'ed result as a string (freed).
std::string take(char *p) {
  if (p == nullptr) return "<null>";
  std::string s(p);
  free(p);
  return s;
}

std::string str_head() { return "STR_FUNC convert_character_encoding: \r\033[40C"; }

TEST(StrFunc, CharacterEncodingWithIconv) {
  struct Case {
    const char *from, *to;
    std::string in, out;
    std::string log;
  };
  const Case cases[] = {
      {"UTF-8", "ISO-8859-1", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xFC\xDF" "e", ""},
      {"ISO-8859-1", "UTF-8", "Gr\xFC\xDF" "e", "Gr\xC3\xBC\xC3\x9F" "e", ""},
      // Twice as long as the input: the output grows on the way.
      {"ISO-8859-1", "UTF-8", std::string(300, '\xE9'), [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
         return s;
       }(), ""},
      {"ISO-8859-1", "UTF-8", "\xFF", "\xC3\xBF", ""},  // one input byte, two output bytes
      {"UTF-8", "ISO-8859-1", "", "", ""},
      {"UTF-8", "ISO-8859-1", "ab\xE2\x82\xAC" "cd", "ab",  // the euro sign has no Latin-1 form
       str_head() + "iconv() failed: " + strerror(EILSEQ) + "\n"},
      {"UTF-8", "ISO-8859-1", "ok\xC3", "ok", str_head() + "iconv() failed: " + strerror(EINVAL) + "\n"},
  };
  for (const auto &c : cases) {
    std::string out;
    const std::string err = stderr_of([&] {
      out = take(convert_character_encoding(c.from, c.to, c.in.data(), static_cast<uint32_t>(c.in.size())));
    });
    EXPECT_EQ(out, c.out) << c.from << "->" << c.to << " " << c.in;
    EXPECT_EQ(err, c.log) << c.in;
  }
  std::string out;
  const std::string err = stderr_of([&] { out = take(convert_character_encoding("UTF-8", "NO-SUCH-CHARSET", "a", 1)); });
  EXPECT_EQ(out, "<null>");
  EXPECT_EQ(err, str_head() + "iconv_open() failed: " + strerror(EINVAL) + "\n");
}

TEST(StrFunc, ReplaceNotAllowedCharacters) {
  struct Case {
    const char *in, *allowed;
    char replacement;
    bool keep_newlines;
    const char *out;
  };
  const Case cases[] = {
      {"a b\nc", "abc", '_', false, "a_b_c"},
      {"a b\nc", "abc", '_', true, "a_b\nc"},
      {"ssid-\xE4\xF6;x", "abcdefghijklmnopqrstuvwxyz-", '?', false, "ssid-???x"},
      {"", "a", '_', false, ""},
      {"xyz", "", '.', true, "..."},
  };
  for (const auto &c : cases) {
    std::string s = c.in;
    replace_not_allowed_characters(s.data(), c.allowed, c.replacement, c.keep_newlines);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(StrFunc, StringInTextFile) {
  testsupport::TempRoot dir;
  const std::string f = dir / "conf";
  std::ofstream(f) << "first line\noption dhcp-server on\n" << std::string(450, 'x') << "needle\nlast";
  struct Case {
    const char *pattern;
    int found;
  };
  for (const Case &c : {Case{"dhcp-server", 1}, Case{"first line\n", 1}, Case{"needle", 1}, Case{"last", 1},
                        Case{"absent", 0}, Case{"line\noption", 0}}) {
    EXPECT_EQ(string_in_text_file(f.c_str(), c.pattern), c.found) << c.pattern;
  }
  EXPECT_EQ(string_in_text_file((dir / "missing").c_str(), "x"), 0);
}

std::string encode(const std::string &bytes) {
  return take(shell_encode_sequence(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size())));
}

TEST(StrFunc, ShellEncodeSequence) {
  struct Case {
    std::string in, out;
  };
  std::string long_run(300, '\x01');
  std::string long_out = "#FF01";
  for (int i = 1; i < 255; ++i) long_out += "01";
  long_out += "#2D01";
  for (int i = 1; i < 45; ++i) long_out += "01";
  std::string run_257(257, '\x02');
  std::string out_257 = "#FF02";
  for (int i = 1; i < 255; ++i) out_257 += "02";
  out_257 += "*02*02";  // a rest shorter than a run is written byte by byte
  const Case cases[] = {
      {"a\x01" "b", "a*01b"},
      {std::string(6, '\0'), "#0600" + std::string("0000000000")},
      {"*#", "**##"},
      {std::string("\x00\x7F\xFF", 3), "*00*7F*FF"},  // a run of three: each byte on its own
      {std::string("\x0A\x0B\x0C\x0D", 4), "#040A0B0C0D"},
      {std::string("x\x80\x81\x82\x83y\x84", 7), "x#0480818283y*84"},
      {"name=a b;$(x)`", "name=a b;$(x)`"},  // printable text passes unchanged: not a shell quoting
      {"", ""},
      {long_run, long_out},
      {run_257, out_257},
  };
  for (const auto &c : cases) EXPECT_EQ(encode(c.in), c.out) << c.out;
}

TEST(StrFunc, ShellDecodeReversesTheEncoding) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 600, '\0');
    // Runs of control bytes of every length, with printable ones and the two escape characters.
    for (auto &b : bytes) {
      const unsigned k = rng() % 10;
      b = static_cast<char>(k < 5 ? rng() % 32 : k < 7 ? "*#"[rng() % 2] : 0x20 + rng() % 0x60 + (k == 9 ? 0x60 : 0));
    }
    const std::string enc = encode(bytes);
    uint32_t len = 0;
    uint8_t *dec = shell_decode_sequence(enc.c_str(), &len);
    ASSERT_NE(dec, nullptr) << enc;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), len), bytes);
    free(dec);
  }
  for (const char *bad : {"*", "*0", "*G1", "#", "#03AABB", "#00", "ab#0"}) {
    uint32_t len = 99;
    uint8_t *dec = nullptr;
    const std::string err = stderr_of([&] { dec = shell_decode_sequence(bad, &len); });
    EXPECT_EQ(dec, nullptr) << bad;
    EXPECT_EQ(len, 0u);
    EXPECT_NE(err.find("STR_FUNC shell_decode_sequence: \r\033[40Cbad encoded sequence at "), std::string::npos)
        << bad;
  }
}

TEST(StrFunc, EncodedSequenceTravelsAsOneExecArgument) {
  // Bytes a shell would act on arrive unchanged as one argument of a program started by exec.
  const std::string enc = encode("opt;rm -rf $HOME `id` \x01\x02 'q' \"d\"\n");
  testsupport::Program printer({"printf", "%s|", enc});
  std::string line;
  ASSERT_TRUE(printer.next_line(&line, 5000));
  EXPECT_EQ(line, enc + "|");
  EXPECT_EQ(printer.wait_exit(), 0);
}

TEST(StrFunc, KvnrHashLineId) {
  struct Case {
    const char *line_id, *code;
  };
  const Case cases[] = {
      {"", "11 17 63 03"},  // the offset basis alone
      {"abc", "11 15 35 89"},
      {"DEU.TELEKOM.1234567890", "11 16 35 43"},
      {"DEU.TELEKOM.1234567", "11 16 35 43"},  // only the first 19 characters count
      {"\xE4" "bc", "11 11 46 71"},          // bytes above 0x7F are sign-extended
  };
  for (const auto &c : cases) {
    char out[KVNR_HASH_SIZE];
    memset(out, 'Z', sizeof out);
    kvnr_hash_line_id(c.line_id, out);
    EXPECT_STREQ(out, c.code) << c.line_id;
  }
}

// The name fields of the records: the text, then zeros to the end of the field; a text as long as
// the field or longer fills it without a terminator, and nothing beyond the field is written.
TEST(StrFunc, PutTextField) {
  struct Case {
    const char *text;
    std::string field;  // the 6 bytes of the field
  };
  const Case cases[] = {
      {"eth0", std::string("eth0\0\0", 6)},
      {"", std::string(6, '\0')},
      {nullptr, std::string(6, '\0')},
      {"vlan12", "vlan12"},
      {"vlan1234", "vlan12"},
  };
  for (const auto &c : cases) {
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    put_text_field(buf, 6, c.text);
    EXPECT_EQ(std::string(buf, 6), c.field) << (c.text != nullptr ? c.text : "<null>");
    EXPECT_EQ(std::string(buf + 6, 2), "ZZ");
  }
}

}  // namespace
