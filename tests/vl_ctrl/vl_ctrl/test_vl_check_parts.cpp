// The pieces of the internet access and JSON modules that decide on their own: the walled-garden
// table, the choice of the IP version and the checks of a JSON answer's headers and body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vl_ctrl/vl_ctrl/vl_checks.h"

namespace {

TEST(CheckParts, WalledGardenPatternsInTableOrder) {
  struct Case {
    const char *redirect, *carrier;
    int code;
  };
  const Case cases[] = {
      {"http://x/walledgarden/bng/wg5x-landing-page.xhtml", "", 2},
      {"http://x/walledgarden/bng/wg53-landing-page.xhtml", "", 7},
      {"http://x/walledgarden/bng/wg54-landing-page.xhtml", "", 11},
      // The first match wins: wg5x before the carrier's host.
      {"http://info.example.net/walledgarden/bng/wg5x-landing-page.xhtml", "info.example.net", 2},
      {"http://info.example.net/fehler-traffic", "info.example.net", 7},
      {"http://info.example.net/", "info.example.net", 7},
      // An empty carrier host matches nothing.
      {"http://info.example.net/fehler", "", 0},
      {"http://x/walledgarden/bng/other.xhtml", "info.example.net", 0},
      {"", "info.example.net", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(vl_walled_garden_code(c.redirect, c.carrier), c.code) << c.redirect;
}

TEST(CheckParts, IpVersionFromTheLineModeAndTheAnswer) {
  // Rows: IP mode 0..4; columns: answer IPv4 only, IPv6 only, both, none.
  const uint32_t N = VL_IP_NONE, V4 = VL_IP_V4, V6 = VL_IP_V6;
  const uint32_t expected[5][4] = {{V4, N, V4, N}, {N, V6, V6, N}, {V4, V6, V6, N}, {V4, V6, V6, N}, {N, N, N, N}};
  const uint32_t kinds[4] = {VL_DNS_IPV4, VL_DNS_IPV6, VL_DNS_BOTH, VL_DNS_NONE};
  for (uint8_t mode = 0; mode < 5; ++mode) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(vl_check_ip_version(mode, kinds[k]), expected[mode][k]) << int(mode) << "/" << k;
  }
}

VL_CHECK_JSON_TYPE headers(std::initializer_list<std::string> lines) {
  VL_CHECK_JSON_TYPE c{};
  for (const std::string &l : lines) vl_json_check_header(&c, l.data(), l.size());
  return c;
}

TEST(CheckParts, HeaderNamesAtLineStartWithoutCase) {
  EXPECT_TRUE(headers({"Content-Type: application/json\r\n"}).boJsonContent);
  EXPECT_TRUE(headers({"content-type: Application/JSON; charset=utf-8\r\n"}).boJsonContent);
  EXPECT_FALSE(headers({"Content-Type: text/html\r\n", "X-Note: application/json\r\n"}).boJsonContent);
  EXPECT_STREQ(headers({"location:   http://a/b\r\n"}).acLocation, "http://a/b");
  EXPECT_STREQ(headers({"Content-Location: /elsewhere\r\n"}).acLocation, "");
  // The last Location counts; a long one is cut to the field.
  EXPECT_STREQ(headers({"Location: http://first/\r\n", "LOCATION: http://second/\r\n"}).acLocation, "http://second/");
  const VL_CHECK_JSON_TYPE c = headers({"Location: http://x/" + std::string(10240, 'y') + "\r\n"});
  EXPECT_EQ(strlen(c.acLocation), VL_CHECK_REDIRECT_SIZE - 1);
}

// The body is judged by the two texts it must hold, not by a parse: the menu checks the document.
TEST(CheckParts, BodyMustHoldBothTexts) {
  struct Case {
    std::string body;
    bool status, version;
  };
  const Case cases[] = {
      {R"({"Status":"ok","JSONVersion":"12"})", true, true},
      {R"({"Data":{"Status":1},"List":[{"JSONVersion":2}]} )" "\n", true, true},
      {R"({"Status":"ok"})", true, false},
      {R"({"Note":"\"Status\": \"JSONVersion\":"})", false, false},  // escaped quotes are other bytes
      {R"({"Status":"ok","JSONVersion":)", true, true},                   // not well-formed, still taken
      {R"({"Status":"ok","JSONVersion":"12"} trailing)", true, true},
      {R"({"Status" : "ok", "JSONVersion":1})", false, true},             // a blank before the colon
      {std::string("\0\"Status\":\"JSONVersion\":", 24), true, true},     // bytes behind a NUL count
      {std::string(100, '[') + std::string(100, ']'), false, false},
      {"", false, false},
  };
  for (const Case &k : cases) {
    VL_CHECK_JSON_TYPE c{};
    c.boJsonContent = 1;
    vl_json_check_body(&c, k.body.data(), k.body.size());
    EXPECT_EQ(c.boStatusFound != 0, k.status) << k.body;
    EXPECT_EQ(c.boVersionFound != 0, k.version) << k.body;
    EXPECT_EQ(c.boValid != 0, k.status && k.version) << k.body;
  }
  // Without a JSON content type a good document is not valid.
  VL_CHECK_JSON_TYPE c{};
  const std::string doc = R"({"Status":"ok","JSONVersion":"12"})";
  vl_json_check_body(&c, doc.data(), doc.size());
  EXPECT_FALSE(c.boValid);
}

}  // namespace
