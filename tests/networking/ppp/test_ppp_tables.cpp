// pppd's reports read as tables, the exit codes, and the files pppd runs with, each on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common_lib/str_func.h"
#include "networking/ppp/source/ppp_files.h"
#include "networking/ppp/source/ppp_log.h"

namespace {

TEST(PppPacketLines, KindAndDirection) {
  struct Case {
    const char *line;
    int kind;  // -1: dropped
    int direction;
  } cases[] = {
      {"sent [LCP ConfReq id=0x1 <mru 1492> <magic 0x1>]", 10, 0},
      {"rcvd [LCP EchoRep id=0x0 magic=0x5]", 19, 1},
      {"rcvd [LCP ProtRej id=0x2 80 57 01 01]", 17, 1},
      {"sent [PAP AuthReq id=0x1 user=\"u\" password=<hidden>]", 21, 0},
      {"rcvd [PAP AuthAck id=0x1 \"SRU=1000#SRD=16000#\"]", 22, 1},
      {"rcvd [CHAP Success id=0x1 \"\"]", 26, 1},
      {"sent [IPCP ConfReq id=0x1 <addr 0.0.0.0>]", 28, 0},
      {"rcvd [IPV6CP CodeRej id=0x1]", 41, 1},
      // The LCP tags come first: an echo request that quotes a configure request is one.
      {"rcvd [LCP EchoReq id=0x1 [IPCP ConfReq]", 18, 1},
      {"sent [LCP  ConfReq", -1, 0},
      {"Using interface ppp3", -1, 0},
      {"", -1, 0},
  };
  for (const Case &c : cases) {
    uint8_t kind = 0;
    // dir starts at 9, a value no case expects, so a parser that returned true without writing the
    // direction would fail the comparison below.
    uint8_t dir = 9;
    const bool found = ppp_packet_kind(c.line, &kind, &dir);
    // found must be true exactly when the case's kind is non-negative, so a wrongly accepted line
    // and a wrongly rejected one both fail; the double space in "LCP  ConfReq" is enough for
    // rejection.
    EXPECT_EQ(found, c.kind >= 0) << c.line;
    if (found) {
      // Kind and direction are checked only for accepted lines, since a rejected line may leave
      // them as they were.
      EXPECT_EQ(kind, c.kind) << c.line;
      EXPECT_EQ(dir, c.direction) << c.line;
    }
  }
}

// ppp_discovery_line tells whether a line matters for PPPoE discovery and fills a
// PPP_DISCOVERY_TYPE: sent PADI and PADR report direction 0, received PADO and PADS direction 1,
// and the two timeout lines set only their own flag without a report.
TEST(PppDiscoveryLines, PrefixesAndTimeouts) {
  struct Case {
    const char *line;
    bool meaningful;
    bool report;
    int kind;
    int dir;
    // Expected cPadiPending: 1 after a sent PADI, 0 after a received PADO, and -1 for every other
    // line, meaningful or not.
    int padi;
    bool pado_timeout;
    bool pads_timeout;
  } cases[] = {
      {"pppoe: Sent PADI to ff:ff:ff:ff:ff:ff", true, true, 6, 0, 1, false, false},
      {"pppoe: PADO rcvd from AC BRAS1", true, true, 7, 1, 0, false, false},
      {"pppoe: Sent PADR", true, true, 8, 0, -1, false, false},
      {"pppoe: PADS rcvd, session 0x12", true, true, 9, 1, -1, false, false},
      {"rp-pppoe: Timeout waiting for PADO packets", true, false, 0, 0, -1, true, false},
      {"Timeout waiting for PADS packets", true, false, 0, 0, -1, false, true},
      {"pppoe: Sent PAD", false, false, 0, 0, -1, false, false},
      {"PPPoE plugin loaded", false, false, 0, 0, -1, false, false},
  };
  for (const Case &c : cases) {
    // d is value-initialised, so every flag starts false and cPadiPending at zero; the expected -1
    // values therefore have to be written by the parser itself.
    PPP_DISCOVERY_TYPE d{};
    EXPECT_EQ(ppp_discovery_line(c.line, &d), c.meaningful) << c.line;
    EXPECT_EQ(d.boReport, c.report) << c.line;
    if (c.report) {
      EXPECT_EQ(d.bKind, c.kind) << c.line;
      EXPECT_EQ(d.bDirection, c.dir) << c.line;
    }
    EXPECT_EQ(d.cPadiPending, c.padi) << c.line;
    EXPECT_EQ(d.boPadoTimeout, c.pado_timeout) << c.line;
    EXPECT_EQ(d.boPadsTimeout, c.pads_timeout) << c.line;
  }
}

// Starts each case from rates 7 and 8 and line id "old", so the table shows which fields the
// parser overwrites, clears or leaves alone.
PPP_AUTHACK_TYPE fresh() {
  PPP_AUTHACK_TYPE a{};
  a.iUp = 7;
  a.iDown = 8;
  strcpy(a.acLineId, "old");
  strcpy(a.acHashedLineId, "old-hash");
  return a;
}

TEST(PppAuthAck, RatesAndLineId) {
  struct Case {
    const char *text;
    int ret;
    // In the UI form the first number of UI-SBR is stored as down and the second as up:
    // "16000,1000" gives up 1000 and down 16000. A rate of 0 is stored as -1, as in the SRU=0
    // case.
    int32_t up;
    int32_t down;
    const char *line_id;
    const char *hashed;  // nullptr: the KVNR code
  } cases[] = {
      {"rcvd [PAP AuthAck id=0x1 \"SRU=1000#SRD=16000#\"]", 1, 1000, 16000, "old", "old-hash"},
      {"SRU=0#SRD=16000#", 1, -1, 16000, "old", "old-hash"},
      // A rate an i32 does not hold is not reported.
      {"SRU=4294967296#SRD=5#", 1, -1, 5, "old", "old-hash"},
      {"UI-SBR:16000,1000;UI-LINEID:DEU.KVNR.123456;", 1, 1000, 16000, "DEU.KVNR.123456", nullptr},
      {"UI-SBR:16000,1000;UI-LINEID:XYZ.7;", 1, 1000, 16000, "XYZ.7", "Fremdcarrier"},
      // A KVNR id of more than 19 characters is a foreign carrier's.
      {"UI-SBR:16000,1000;UI-LINEID:DEU.KVNR.12345678901;", 1, 1000, 16000, "DEU.KVNR.12345678901", "Fremdcarrier"},
      // The line id without its rates: nothing stored, the rates not reported.
      {"UI-LINEID:DEU.KVNR.1;", 0, -1, -1, "old", "old-hash"},
      // Rates without line id: rates not stored, line id cleared.
      {"UI-SBR:16000,1000;", 0, -1, -1, "", ""},
      {"nothing here", 0, -1, -1, "", ""},
  };
  // A fresh record for each case, so no case sees the results of the one before.
  for (const Case &c : cases) {
    PPP_AUTHACK_TYPE a = fresh();
    // The return is 0 whenever the parser stores nothing; even then both rates end as -1, and with
    // no line id the id and its hash end empty.
    EXPECT_EQ(parse_ppp_authack_info(c.text, &a), c.ret) << c.text;
    EXPECT_EQ(a.iUp, c.up) << c.text;
    EXPECT_EQ(a.iDown, c.down) << c.text;
    EXPECT_STREQ(a.acLineId, c.line_id) << c.text;
    if (c.hashed != nullptr) {
      EXPECT_STREQ(a.acHashedLineId, c.hashed) << c.text;
    } else {
      // The expected code comes from the same kvnr_hash_line_id, written into a buffer of
      // KVNR_HASH_SIZE, so the test checks only that the parser used it and not what the code is.
      char code[KVNR_HASH_SIZE];
      kvnr_hash_line_id(c.line_id, code);
      EXPECT_STREQ(a.acHashedLineId, code) << c.text;
    }
  }
}

// A line id of 120 characters is cut to PPP_LINE_ID_SIZE - 1 characters plus the terminator. The
// parse still returns 1, and the hash field gets "Fremdcarrier" because the id has no KVNR form.
TEST(PppAuthAck, LongLineIdStaysInItsField) {
  std::string text = "UI-SBR:1,2;UI-LINEID:" + std::string(120, 'L') + ";";
  PPP_AUTHACK_TYPE a = fresh();
  EXPECT_EQ(parse_ppp_authack_info(text.c_str(), &a), 1);
  EXPECT_EQ(strlen(a.acLineId), PPP_LINE_ID_SIZE - 1);
  EXPECT_STREQ(a.acHashedLineId, "Fremdcarrier");
}

// parse_ppp_bras_type looks at the first six characters. A lowercase prefix, a name of five
// characters, an unknown letter and the empty name all give 4.
TEST(PppBras, NamesToTypes) {
  struct Case {
    const char *name;
    int type;
  } cases[] = {{"ABCT01", 6}, {"ABCU99", 1}, {"ABCA10", 2}, {"ABCR10", 2}, {"ABCX10", 2}, {"ABCJ10", 0},
               {"ABCL10", 5}, {"abcT01", 4}, {"ABCT0", 4},  {"ABCQ01", 4}, {"", 4},
               // Only the first six characters count.
               {"ABCT01-more", 6}};
  for (const Case &c : cases) EXPECT_EQ(parse_ppp_bras_type(c.name), c.type) << c.name;
}

// ppp_map_exit_result combines pppd's exit code with facts from the log. Code 16 with auth refused
// and IP never up gives 19, and 22 with provisioning; once IP was up it stays 16. Code 1 with a
// PADO timeout gives 20, or 23 with provisioning; with a PADS timeout it gives 21 or 24. Code 5
// stays 5 even with both timeouts.
TEST(PppExit, CodesMapped) {
  struct Case {
    uint8_t code;
    PPP_EXIT_FACTS_TYPE f;  // ip was up, auth refused in log, provisioning, PADO timeout, PADS timeout
    uint8_t result;
  } cases[] = {
      {19, {false, true, false, false, false}, 19},
      {16, {false, true, false, false, false}, 19},
      {16, {false, true, true, false, false}, 22},
      {16, {false, false, false, false, false}, 16},
      {16, {true, true, false, false, false}, 16},
      {1, {false, false, false, true, false}, 20},
      {1, {false, false, true, true, false}, 23},
      {1, {false, false, false, false, true}, 21},
      {1, {false, false, true, false, true}, 24},
      {1, {false, false, false, false, false}, 1},
      {18, {false, false, true, true, false}, 20},
      {18, {false, false, false, false, true}, 21},
      {5, {false, false, false, true, true}, 5},
  };
  for (const Case &c : cases) EXPECT_EQ(ppp_map_exit_result(c.code, c.f), c.result) << int(c.code);
}

// ppp_dial_result_bytes turns a result into two menu bytes. 22, 24, 0 and 5 give {1,0}; 19 and 21
// give {0,0}; 1, 16 and 25 give {0,1}.
TEST(PppDialResult, BytesForTheMenu) {
  const std::pair<uint8_t, std::array<uint8_t, 2>> cases[] = {
      {22, {1, 0}}, {24, {1, 0}}, {0, {1, 0}}, {5, {1, 0}}, {19, {0, 0}},
      {21, {0, 0}}, {1, {0, 1}},  {16, {0, 1}}, {25, {0, 1}},
  };
  for (const auto &[r, want] : cases) {
    // Both bytes start at 9, so one the function leaves unwritten fails the comparison.
    uint8_t got[2] = {9, 9};
    ppp_dial_result_bytes(r, got);
    EXPECT_EQ((std::array<uint8_t, 2>{got[0], got[1]}), want) << int(r);
  }
}

// The base input for the golden copy and for every variant: PPPoE over eth0 for vl 3, with IPv4,
// MTU 1492 and a PPPoE timeout of 5.
PPP_OPTIONS_INPUT_TYPE vl3_over_eth0() {
  PPP_OPTIONS_INPUT_TYPE in{};
  in.boPppCtrl = true;
  in.bOwnId = 8;
  in.bVlId = 3;
  in.pcChatPath = "/home/vl_id__03/ppp_chat";
  in.wPppoeTimeout = 5;
  in.pcLowerIfName = "eth0";
  in.pcUser = "user@example.net";
  in.pcPassword = "secret";
  in.wMtu = 1492;
  in.pcLogPath = "/home/vl_id__03/xmd35log.txt";
  in.boIpv4 = true;
  return in;
}

// Reads the whole file under PPP_GOLDEN_DIR; a missing file gives an empty string, so the
// comparison fails instead of the test crashing.
std::string golden(const char *name) {
  std::ifstream f(std::string(PPP_GOLDEN_DIR) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The options text must match the stored copy byte for byte.
TEST(PppOptions, PppoeOverEthernetIsTheGoldenCopy) {
  std::string text;
  ASSERT_TRUE(ppp_options_text(vl3_over_eth0(), &text));
  EXPECT_EQ(text, golden("ppp_options_vl3_pppoe"));
}

TEST(PppOptions, Variants) {
  struct Case {
    const char *what;
    void (*change)(PPP_OPTIONS_INPUT_TYPE &);
    const char *present;  // a line that must be there ("" none)
    const char *absent;   // a line that must not be there
  } cases[] = {
      {"no lower name", [](PPP_OPTIONS_INPUT_TYPE &i) { i.pcLowerIfName = "if_no_name"; }, "", "eth0"},
      {"IPv6 only", [](PPP_OPTIONS_INPUT_TYPE &i) { i.boIpv4 = false, i.boIpv6 = true; }, "noip\n+ipv6", "noipv6"},
      {"DS-Lite", [](PPP_OPTIONS_INPUT_TYPE &i) { i.boIpv6 = true, i.bIpMode = 3; }, "noip\n+ipv6", "noipv6"},
      {"bridge mode", [](PPP_OPTIONS_INPUT_TYPE &i) { i.boBridgeMode = true; }, "rp_pppoe_timeout 5\neth0",
       "zelvo-shdsl-atm"},
      {"PPPoA", [](PPP_OPTIONS_INPUT_TYPE &i) { i.boPppoa = true, i.bVpi = 1, i.wVci = 32, i.boVcEncaps = true; },
       "plugin /usr/lib/pppd/pppoatm.so\n1.32\nvc-encaps\neth0", "rp_pppoe_procid 8"},
      {"pptp", [](PPP_OPTIONS_INPUT_TYPE &i) { i.boPppCtrl = false, i.bOwnId = 6; }, "procid 6\nvlid 3\nipparam 6-3\nzelvo-shdsl-atm\nnodeflate\nnobsdcomp",
       "plugin"},
      {"USB modem", [](PPP_OPTIONS_INPUT_TYPE &i) { i.boUsbModem = true; },
       "init       /bin/true\nconnect \"/usr/sbin/chat -v -f /home/vl_id__03/ppp_chat\"\nnovj\nnoccp\n/dev/ttyUSB1\n115200\nwelcome    /bin/true",
       "connect    /bin/true"},
  };
  for (const Case &c : cases) {
    PPP_OPTIONS_INPUT_TYPE in = vl3_over_eth0();
    // Each variant changes only the fields its lambda sets, on top of vl3_over_eth0.
    c.change(in);
    std::string text;
    ASSERT_TRUE(ppp_options_text(in, &text)) << c.what;
    // The leading newline lets the file's first line be matched as "\n...\n" like any other.
    // present and absent must therefore be whole lines, and a multi-line present must appear as
    // consecutive lines.
    text.insert(0, "\n");
    if (c.present[0] != '\0') {
      EXPECT_NE(text.find(std::string("\n") + c.present + "\n"), std::string::npos) << c.what << "\n" << text;
    }
    // absent is always checked; "no lower name" uses it to show that the line "eth0" disappears
    // when the name is "if_no_name".
    EXPECT_EQ(text.find(std::string("\n") + c.absent + "\n"), std::string::npos) << c.what << "\n" << text;
  }
}

// A user name or password is one quoted word with pppd's escapes, whatever it holds; a control
// character (which pppd's option words cannot carry) refuses the file.
TEST(PppOptions, AccountWordsAreQuotedAsPppdReadsThem) {
  struct Case {
    const char *text, *word;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"quote'", "\"quote'\""},
      {"a\" plugin /tmp/evil.so \"", "\"a\\\" plugin /tmp/evil.so \\\"\""},
      {"", "\"\""},
  };
  for (const Case &c : cases) {
    // Each text is tried once as the user name and once as the password.
    for (bool user : {true, false}) {
      PPP_OPTIONS_INPUT_TYPE in = vl3_over_eth0();
      (user ? in.pcUser : in.pcPassword) = c.text;
      std::string text;
      ASSERT_TRUE(ppp_options_text(in, &text)) << c.text;
      // Expected line: the word is wrapped in double quotes, double quotes and backslashes inside
      // it get a backslash, a single quote stays as it is, and the empty word becomes "".
      const std::string line = std::string(user ? "\nuser " : "\npassword ") + c.word + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << c.text << "\n" << text;
    }
  }
  // A newline, a tab or DEL in either word refuses the whole file.
  for (const char *bad : {"a\"\nplugin /tmp/evil.so\n\"", "tab\there", "del\x7f"}) {
    PPP_OPTIONS_INPUT_TYPE in = vl3_over_eth0();
    in.pcPassword = bad;
    // Preset so the check below shows that a refused call leaves the output string unchanged.
    std::string text = "untouched";
    EXPECT_FALSE(ppp_options_text(in, &text)) << bad;
    EXPECT_EQ(text, "untouched");
    in = vl3_over_eth0();
    in.pcUser = bad;
    EXPECT_FALSE(ppp_options_text(in, &text)) << bad;
  }
  PPP_OPTIONS_INPUT_TYPE in = vl3_over_eth0();
  // A newline in the interface name refuses the file as well.
  in.pcLowerIfName = "eth0\nplugin";
  std::string text;
  EXPECT_FALSE(ppp_options_text(in, &text));
}

// With an APN the chat script must match the golden copy. Without one there is no CGDCONT line,
// and the dial command follows the OK directly.
TEST(PppChat, ScriptWithAndWithoutApn) {
  std::string text;
  ASSERT_TRUE(ppp_chat_text("internet.example", "*99#", &text));
  EXPECT_EQ(text, golden("ppp_chat_apn"));
  ASSERT_TRUE(ppp_chat_text("", "*99#", &text));
  EXPECT_EQ(text.find("CGDCONT"), std::string::npos);
  EXPECT_NE(text.find("'OK' 'ATDT*99#'\n# ispconnect\nCONNECT \\d\\c\n"), std::string::npos);
  // An APN holding a single quote is refused, and so is a number holding a newline.
  EXPECT_FALSE(ppp_chat_text("apn' ABORT '", "*99#", &text));
  EXPECT_FALSE(ppp_chat_text("apn", "1\n2", &text));
}

// Each test gets its own new directory under /tmp, removed with all its contents in TearDown.
class PppFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ppp_files_XXXXXX";
    // mkdtemp fills in the X characters of tmpl in place, so dir takes the name of the directory
    // it made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// path starts as a symlink to a readable file. ppp_write_private_file must leave a regular file of
// mode 0600 at path and must not change the file the link pointed to.
TEST_F(PppFiles, PrivateFileIsNewAndOwnerOnly) {
  const std::string path = dir + "/ppp_options";
  const std::string victim = dir + "/victim";
  { std::ofstream(victim) << "keep"; }
  chmod(victim.c_str(), 0644);
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(ppp_write_private_file(path.c_str(), "password \"x\"\n"));
  // lstat inspects path itself, so a link still standing there would fail the S_ISREG check.
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream v(victim);
  std::string kept;
  v >> kept;
  EXPECT_EQ(kept, "keep");
  // An old file of wider mode is replaced, not reused.
  chmod(path.c_str(), 0666);
  // After the chmod to 0666, the rewritten file must be back at 0600.
  ASSERT_TRUE(ppp_write_private_file(path.c_str(), "second\n"));
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ppp_move_log returns false when no log exists. A regular log is moved to the "last" name and is
// gone from its own path.
TEST_F(PppFiles, LogMovedOnlyWhenItIsAFile) {
  const std::string log = dir + "/xmd35log.txt";
  const std::string last = dir + "/xmd35loglast.txt";
  EXPECT_FALSE(ppp_move_log(log.c_str(), last.c_str()));
  { std::ofstream(log) << "AuthNak\n"; }
  EXPECT_TRUE(ppp_move_log(log.c_str(), last.c_str()));
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_TRUE(std::filesystem::is_regular_file(last));
  // A link planted as the log is removed, its target left alone.
  const std::string target = dir + "/target";
  { std::ofstream(target) << "t"; }
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  // A symlink as the log gives false and is removed. Its target and the earlier moved file both
  // stay as regular files.
  EXPECT_FALSE(ppp_move_log(log.c_str(), last.c_str()));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(log)));
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
  EXPECT_TRUE(std::filesystem::is_regular_file(last));
}

}  // namespace
