// The server string of the transfer tests: split, classification, port rules, the path and URL made
// of it, and the IP-version check against the line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test/core/source/test_server_string.h"

namespace {

struct Case {
  const char *text;
  uint8_t kind;
  uint16_t port;
  const char *host_part;  // what "-F" gets
  const char *path;       // with the file "f8m"
  const char *url;        // http, the address as resolved
};

TEST(ServerString, SplitClassifyAndUrl) {
  const Case cases[] = {
      {"198.51.100.2:8080/dir", TEST_SERVER_IPV4, 8080, "198.51.100.2:8080", "dir/f8m",
       "http://198.51.100.2:8080/dir/f8m"},
      {"198.51.100.2", TEST_SERVER_IPV4, 0, "198.51.100.2", "f8m", "http://198.51.100.2/f8m"},
      {"198.51.100.2/a/b/", TEST_SERVER_IPV4, 0, "198.51.100.2", "a/b//f8m", "http://198.51.100.2/a/b//f8m"},
      {"[2001:db8::5]:8080/d", TEST_SERVER_IPV6, 8080, "[2001:db8::5]:8080", "d/f8m",
       "http://[2001:0db8:0000:0000:0000:0000:0000:0005]:8080/d/f8m"},
      {"[2001:db8::5]/d", TEST_SERVER_IPV6, 0, "[2001:db8::5]", "d/f8m",
       "http://[2001:0db8:0000:0000:0000:0000:0000:0005]/d/f8m"},
      {"2001:db8::5", TEST_SERVER_IPV6, 0, "2001:db8::5", "f8m",
       "http://[2001:0db8:0000:0000:0000:0000:0000:0005]/f8m"},
      {"files.example.test:2121/pub", TEST_SERVER_NAME, 2121, "files.example.test:2121", "pub/f8m", nullptr},
      // Refused: letters only, empty, a bracket alone, two dots, a port that is none, an address
      // its text does not make, a host name longer than its field.
      {"localhost", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"/dir", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"[2001:db8::5/d", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"1.2.3", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"198.51.100.2:99999", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"198.51.100.2:http", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"300.51.100.2", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
      {"a234567890.b234567890.c234567890.d234567890.e234567890", TEST_SERVER_INVALID, 0, nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    TEST_SERVER_STRING_TYPE s;
    // The parser gets the buffer size as well as the text, so it reads no further than that length
    // even where the text has no terminating zero.
    const bool ok = test_parse_server_string(c.text, TEST_SERVER_STRING_SIZE, &s);
    EXPECT_EQ(ok, c.kind != TEST_SERVER_INVALID);
    // The kind is compared on refused input too, so a failed parse must still leave bKind set to
    // TEST_SERVER_INVALID.
    EXPECT_EQ(s.bKind, c.kind);
    // Port, host part, path and URL are checked only after a successful parse; refused rows carry
    // null placeholders for them.
    if (!ok) continue;
    EXPECT_EQ(s.wPort, c.port);
    EXPECT_STREQ(s.acHostPart, c.host_part);
    char path[TEST_SERVER_PATH_SIZE], url[TEST_SERVER_URL_SIZE];
    // The path joins the directory as given with "/" and the file, so "a/b/" gives "a/b//f8m" and
    // no directory gives just "f8m".
    ASSERT_TRUE(test_server_build_path(&s, "f8m", path, sizeof path));
    EXPECT_STREQ(path, c.path);
    // A null url marks the host-name row: its address is not resolved here, so its stored name and
    // an unknown IP version are checked instead of a URL.
    if (c.url == nullptr) {
      EXPECT_STREQ(s.acHostName, "files.example.test");
      EXPECT_EQ(test_server_ip_version(s.bKind), TEST_IP_VERSION_UNKNOWN);
      continue;
    }
    // The URL is made from the parsed address fields, not the host text, so "2001:db8::5" comes
    // out as eight four-digit groups in brackets.
    ASSERT_TRUE(test_server_build_url("http", s.bKind, &s.tIpv4, &s.tIpv6, s.wPort, path, url, sizeof url));
    EXPECT_STREQ(url, c.url);
  }
}

// The profile's 80 characters need no terminating zero; what does not fit its field is refused.
TEST(ServerString, FieldsAreBounded) {
  // The buffer is exactly TEST_SERVER_STRING_SIZE bytes with no terminating zero: 13 bytes of
  // address and slash, then 'd' to the end.
  char full[TEST_SERVER_STRING_SIZE];
  memset(full, 'd', sizeof full);
  memcpy(full, "198.51.100.2/", 13);
  TEST_SERVER_STRING_TYPE s;
  ASSERT_TRUE(test_parse_server_string(full, sizeof full, &s));
  EXPECT_EQ(strlen(s.acDir), TEST_SERVER_STRING_SIZE - 13);
  char path[TEST_SERVER_PATH_SIZE], url[TEST_SERVER_URL_SIZE];
  const std::string file(100, 'f');
  ASSERT_TRUE(test_server_build_path(&s, file.c_str(), path, sizeof path));
  // A 100-character file still fits the path buffer, but with port 65535 the whole URL is too long
  // for its buffer, so the build fails and leaves the URL empty.
  EXPECT_FALSE(test_server_build_url("http", s.bKind, &s.tIpv4, &s.tIpv6, 65535, path, url, sizeof url));
  EXPECT_STREQ(url, "");
  const std::string long_file(140, 'f');
  // With 140 characters the path itself no longer fits, and the failed build empties the path
  // buffer.
  EXPECT_FALSE(test_server_build_path(&s, long_file.c_str(), path, sizeof path));
  EXPECT_STREQ(path, "");
}

TEST(ServerString, IpVersionAgainstTheLine) {
  struct Row {
    uint8_t server, requested, line;
    bool usable;
  } rows[] = {
      {TEST_IP_VERSION_V6, 0, 0, false}, {TEST_IP_VERSION_V4, 0, 0, true},  {TEST_IP_VERSION_V4, 0, 1, false},
      {TEST_IP_VERSION_V6, 0, 1, true},  {TEST_IP_VERSION_V6, 1, 2, false}, {TEST_IP_VERSION_V4, 2, 2, false},
      {TEST_IP_VERSION_V4, 0, 2, true},  {TEST_IP_VERSION_V6, 2, 2, true},  {TEST_IP_VERSION_UNKNOWN, 2, 0, true},
      {TEST_IP_VERSION_V6, 1, 3, true},
  };
  for (const Row &r : rows) {
    // The three numbers are cast to int so that the failure message shows them as digits rather
    // than as uint8_t characters.
    EXPECT_EQ(test_server_ip_version_usable(r.server, r.requested, r.line), r.usable)
        << int(r.server) << " " << int(r.requested) << " " << int(r.line);
  }
}

}  // namespace
