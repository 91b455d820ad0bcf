// The text web browser, network scan and port check tests in the real appcore, in the lab of the IP
// diagnostics (ip_lab.h) with rtr as the far side on the line's subnet: python3's http.server serves
// fixture pages on 192.0.2.1:8080, rtr also holds 192.0.2.9, .10 and .11, and socat listens on
// 192.0.2.9 at ports 21, 80 and 1001. The device's programs run for real: lynx through its wrapper,
// the nmap adapter over Debian's nmap, and the port check client with real connects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using V = std::vector<int>;
using Records = std::vector<std::vector<uint8_t>>;
constexpr uint8_t WEB = 56, SCAN = 27, PORTS = 28;

class IpToolsTest : public IpLab {
 protected:
  bool start_lab() {
    const std::string www = files / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www + "/three.html") << "<html><body><pre>first line\nsecond line\nthird line</pre></body></html>\n";
    iplab::LabOptions o;
    o.more = [www](testsupport::Spec &s) {
      for (const char *a : {"192.0.2.9/24", "192.0.2.10/24", "192.0.2.11/24"}) {
        s.net.commands.push_back({"rtr", {"ip", "addr", "add", a, "dev", "rtr0"}});
      }
      // Connects to ports 2000 to 2009 are never answered.
      s.net.commands.push_back({"rtr", {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "2000:2009", "-j", "DROP"}});
      s.net.daemons.push_back({.name = "http",
                               .ns = "rtr",
                               .argv = {"/usr/bin/python3", "-u", "-m", "http.server", "8080", "--bind", "192.0.2.1",
                                        "--directory", www},
                               .ready = "Serving HTTP"});
      for (const char *port : {"21", "80", "1001"}) {
        s.net.daemons.push_back({.name = std::string("socat") + port,
                                 .ns = "rtr",
                                 .argv = {"/usr/bin/socat", std::string("TCP-LISTEN:") + port + ",bind=192.0.2.9,fork,reuseaddr",
                                          "EXEC:/bin/true"},
                                 .ready = ""});
      }
    };
    return start(o);
  }
  static V head(const std::vector<uint8_t> &r, size_t n) { return V(r.begin(), r.begin() + std::min(n, r.size())); }
  static V u16s(const std::vector<uint8_t> &r) { return {r[0], le16(r, 1), le16(r, 3), le16(r, 5)}; }
};

// One start of the application for the three tests:
// - the web page through lynx: record 79 with the URL, its three lines as records 80 (the last with
//   byte 54 set), end {1, 0};
// - the scan of 192.0.2.8/29 (scan mode 0): the command line, record 87 of zeros, a record 84, 85
//   and 86 for each of the three hosts, the open ports 21 and 80 of .9, progress records 87 that
//   count the hosts, record 87 with byte 20 = 3 last, end {1, 0};
// - the port check of "80,443,1000-1002" at 192.0.2.9: record 157 (80, 0, 5, 0 %), a 156/157 pair
//   per port with 80 and 1001 open, the last 157 (1002, 5, 5, 100 %), end {1, 147}; and a stop
//   while unanswered ports are tried: {0, 148}.
TEST_F(IpToolsTest, WebPageScanAndPortCheck) {
  if (!start_lab()) return;
  configure({"item URL_CONFIGURATION_ID index=4 str@0=http://192.0.2.1:8080/three.html",
             "item IP_PROFILE_CONFIGURATION_ID index=0 sig=18 u8@0=4"});
  request(1, WEB);
  Records recs = records_to_end();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0][0], 79);
  EXPECT_STREQ(reinterpret_cast<const char *>(&recs[0][1]), "http://192.0.2.1:8080/three.html");
  const char *lines[] = {"first line", "second line", "third line"};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(head(recs[1 + l], 2), (V{80, l}));
    EXPECT_STREQ(reinterpret_cast<const char *>(&recs[1 + l][2]), lines[l]);
    EXPECT_EQ(recs[1 + l][39], l == 2 ? 1 : 0);
  }
  EXPECT_EQ(head(recs[4], 3), (V{0, 1, 0}));
  EXPECT_NE(program_log("lynx").find("lynx -dump -nolist -notitle -nomargins -width=37 http://192.0.2.1:8080/three.html"),
            std::string::npos);
  release(WEB);

  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=0 ip@1=192.0.2.8 ip@5=255.255.255.248"});
  request(1, SCAN);
  recs = records_to_end(120000);
  ASSERT_GE(recs.size(), 12u);
  EXPECT_EQ(recs.front(), (std::vector<uint8_t>{87, 0, 0, 0, 0, 0}));
  const std::vector<uint8_t> &complete = recs[recs.size() - 2];
  ASSERT_EQ(complete.size(), 6u);
  EXPECT_EQ((V{complete[0], le16(complete, 3), complete[5]}), (V{87, 3, 3})) << "three hosts, complete";
  EXPECT_EQ(head(recs.back(), 3), (V{0, 1, 0}));
  V hosts, progress;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i][0] == 87 && recs[i][5] == 1) progress.push_back(le16(recs[i], 3));
    if (recs[i][0] != 84) continue;
    ASSERT_EQ(recs[i].size(), 103u);
    hosts.push_back(recs[i][1]);
    ASSERT_LT(i + 2, recs.size());
    ASSERT_EQ(head(recs[i + 1], 1), V{85});
    ASSERT_EQ(recs[i + 1].size(), 236u);
    ASSERT_EQ(head(recs[i + 2], 1), V{86});
    const std::vector<uint8_t> &services = recs[i + 1];
    if (recs[i][1] == 9) {
      EXPECT_EQ((V{services[110], le16(services, 111), le16(services, 113)}), (V{2, 21, 80}));
      EXPECT_EQ(le16(recs[i + 2], 16), 2) << "the open ports' count, little-endian";
    } else {
      EXPECT_EQ(services[110], 0);
    }
  }
  EXPECT_EQ(hosts, (V{9, 10, 11}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 3) << "the progress counts the hosts found";
  EXPECT_NE(program_log("nmap").find("nmap 3 192.0.2.8/29 192.0.2.2"), std::string::npos) << program_log("nmap");
  release(SCAN);

  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@12=2",
             "item PORT_CHECK_CONFIGURATION_ID index=2 sig=0 u8@0=0 ip@1=192.0.2.9",
             "item PORT_CHECK_CONFIGURATION_ID index=2 sig=1 str@0=80,443,1000-1002"});
  request(1, PORTS);
  recs = records_to_end();
  ASSERT_EQ(recs.size(), 13u);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{54, 0}));
  EXPECT_EQ(u16s(recs[1]), (V{157, 80, 0, 5}));
  const V ports = {80, 443, 1000, 1001, 1002};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(ports[i]);
    const std::vector<uint8_t> &result = recs[2 + 2 * i];
    ASSERT_EQ(result.size(), 12u);
    EXPECT_EQ(u16s(result), (V{156, ports[i], i + 1, 5}));
    EXPECT_EQ(result[7], ports[i] == 80 || ports[i] == 1001 ? 0 : 1) << "open or refused";
    EXPECT_EQ(result[11], (i + 1) * 20);
    EXPECT_EQ(u16s(recs[3 + 2 * i]), (V{157, i < 4 ? ports[i + 1] : 1002, i + 1, 5}));
  }
  EXPECT_EQ(recs[11][7], 100);
  EXPECT_EQ(head(recs[12], 3), (V{0, 1, 147}));
  release(PORTS);

  configure({"item PORT_CHECK_CONFIGURATION_ID index=2 sig=1 str@0=2000-2009"});
  request(1, PORTS);
  std::vector<uint8_t> r;
  do {
    r = record();
  } while (!r.empty() && r[0] != 157);
  ASSERT_FALSE(r.empty()) << "the first port asked for";
  request(2, PORTS);
  recs = records_to_end();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(head(recs.back(), 3), (V{0, 0, 148}));
  EXPECT_LT(recs.size(), 6u) << "the client finished after the port it was trying";
}

}  // namespace
