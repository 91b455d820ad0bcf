// The internet access check (slot 3), the JSON provisioning (slot 4) and the TR-069 module (slot 7)
// in the real appcore with the real dnslookup and dns_ctrl: VL 0 with remote management on the veth
// v0, confirmed by kpeer playing ip_ctrl; kpeer plays sv_ctrl, pptp_ctrl and tr069_ctrl. In the
// namespace "isp" at the far end of v0: the real dnsmasq naming acs.example.test, a silent name
// server (socat) and the web server tests/vl_ctrl/check_server.py over HTTP and HTTPS with a
// certificate of the CA that tests/tr069/mkpki.sh makes with the openssl CLI, that CA in the root's
// two CA files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "line_topology.h"
#include "support/sandbox.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

constexpr const char *SERVER = "192.0.2.1";
constexpr const char *SILENT_DNS = "192.0.2.54";
constexpr uint8_t TR069_IND_CLASS = 1;

// The line record: 192.0.2.10/24 via 192.0.2.1 on v0, IPv4 only, with the name server given.
std::string line_record(const uint8_t dns[4]) {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t v4[] = {10, 2, 0, 192, 0, 255, 255, 255, 1, 2, 0, 192};  // first octet last
  std::copy(std::begin(v4), std::end(v4), u.begin() + 6);
  std::copy(dns, dns + 4, u.begin() + 38);
  for (size_t at : {1752u, 1772u}) {
    u[at] = 'v';
    u[at + 1] = '0';
  }
  return testsupport::hex(u);
}
const uint8_t DNS_GOOD[4] = {1, 2, 0, 192};
const uint8_t DNS_SILENT[4] = {54, 2, 0, 192};

testsupport::Spec check_spec(std::vector<std::string> env) {
  testsupport::Spec s = vltest::line_topology({vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24")});
  s.env = std::move(env);
  s.kpeers.push_back("tr069_ctrl");
  s.net.veths[0].peer_addrs.push_back(std::string(SILENT_DNS) + "/24");
  s.net.daemons = {
      {.name = "dnsmasq",
       .ns = "isp",
       .argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--user=root", "--pid-file", "--bind-interfaces", "--listen-address=" + std::string(SERVER),
                "--host-record=acs.example.test," + std::string(SERVER)},
       .ready = "started, version"},
      {.name = "silent-dns", .ns = "isp", .argv = {"socat", "-u", "UDP-RECV:53,bind=" + std::string(SILENT_DNS), "/dev/null"}},
      {.name = "check-server",
       .ns = "isp",
       .argv = {"/usr/bin/python3", testsupport::source_path("tests/vl_ctrl/check_server.py"), "--listen", SERVER,
                "--pki", "{root}/pki"},
       .ready = "check server ready"},
  };
  const auto bind_tables = s.prepare;
  s.prepare = [bind_tables](Topology &t) {
    bind_tables(t);
    ASSERT_EQ(t.run({"bash", testsupport::source_path("tests/tr069/mkpki.sh"), t.path("pki")}, "", 60000).status, 0);
    const std::string ca = testsupport::read_file(t.path("pki/ca.pem"));
    t.write("etc/ca-bundle.pem", ca);
    t.write("etc/ssl/certs/ca-certificates.crt", ca);
    t.write("etc/vl_checks.conf", "carrier_host=info.example.net\ntransfer_timeout=3\n");
  };
  return s;
}

class Checks : public ::testing::Test {
 protected:
  explicit Checks(std::vector<std::string> env = {}) : t(check_spec(std::move(env))) {}

  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    // ip_ctrl names the line's name server to dns_ctrl, which writes the resolver file that
    // dnslookup reads.
    t.send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=0 u8@16=0 hex@17=010200C0");
    ASSERT_TRUE(t.wait_until([&] { return testsupport::read_file(t.path("etc/resolv.conf")).find(SERVER) != std::string::npos; }));
    std::vector<std::string> items = vltest::router_access(3);
    items.push_back("IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1");
    ASSERT_TRUE(vltest::configure(t, items, {"VIRTUAL_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=1"}));
  }

  // The check URL of VL 0 (and its connection type: 1 PPP).
  testing::AssertionResult set_url(const std::string &url, int connection = 0) {
    std::vector<std::string> later = {"VIRTUAL_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=1 u8@52=0" +
                                      (url.empty() ? std::string() : " str@52=" + url)};
    if (connection != 0) later.push_back("VIRTUAL_PROFILE_CONFIGURATION_ID index=0 sig=6 u8@0=" + std::to_string(connection));
    return vltest::configure(t, {}, later);
  }

  // sv_ctrl's service 0 asks for VL 0, ip_ctrl confirms it.
  testing::AssertionResult activate(const uint8_t dns[4] = DNS_GOOD) {
    t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=0 vl=0 len=1986");
    testing::AssertionResult down = t.peer("pptp_ctrl").expect_next("MSG_CC_COMMON ev=7 svc=0 vl=0");
    if (!down) return down;
    t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=0 vl=0 hex@16=" + line_record(dns));
    return testing::AssertionSuccess();
  }

  // The check's result report.
  testing::AssertionResult result(Frame *f) {
    return t.menu().take([](const Frame &m) { return is_ind(m, 6); }, f, 3 * testsupport::kWaitMs);
  }
  static bool is_ind(const Frame &f, int event) {
    return f.dir == "RX" && f.name == "MSG_MC_VL_TR069_IND" && f.cls == TR069_IND_CLASS && f.inst == 0 && f.b(0) == event;
  }

  // tr069_ctrl is asked to work on VL 0 and reports the result; with result 0 the VL is active.
  testing::AssertionResult tr069_done(int result, int status = 0, Msg *start = nullptr) {
    testing::AssertionResult asked = t.peer("tr069_ctrl").expect_next("MSG_CC_TR069 ev=0 vl=0", start, 3 * testsupport::kWaitMs);
    if (!asked) return asked;
    t.send("tr069_ctrl", "vl_ctrl",
           "MSG_CC_TR069 len=2092 ev=4 vl=0 u8@18=" + std::to_string(result) + " u8@19=" + std::to_string(status));
    return testing::AssertionSuccess();
  }

  // Service 0 lets VL 0 go; ip_ctrl confirms; the menu sees it stopped.
  testing::AssertionResult deactivate() { return vltest::bring_down(t, 0, 0); }

  static std::string text(const Frame &f, size_t msg_at, size_t n) {
    std::string s;
    for (size_t i = 0; i < n && f.b(msg_at - 15 + i) != 0; ++i) s += static_cast<char>(f.b(msg_at - 15 + i));
    return s;
  }

  Topology t;
};

// Message bytes of event 6: the record from 16 (URL 16, redirect 96, status 256, result 257,
// class 259, HTTP code 260..261 little-endian).
struct IaCase {
  std::string url;
  int status, result, error_class, code;
  std::string redirect;
};

TEST_F(Checks, InternetAccessClassifiesWhatTheUrlAnswers) {
  const std::string wg = "http://portal.example.net/walledgarden/bng/wg5x-landing-page.xhtml";
  const IaCase cases[] = {
      {"acs.example.test/ok", 0xFB, 1, 0, 200, ""},
      {"http://acs.example.test/wg", 2, 0, 3, 302, wg},
      {"http://acs.example.test/elsewhere", 0xFB, 1, 0, 302, "http://www.example.org/start"},
      {"http://acs.example.test/fehler", 7, 0, 3, 302, "http://info.example.net/fehler"},
      // No scheme: 404 over HTTP, then the same over HTTPS, which answers.
      {"acs.example.test/retry", 0xFB, 1, 0, 200, ""},
      // A server that takes the request and never answers: the transfer's time-out ends it (the
      // status is not classified then).
      {"http://acs.example.test/hang", 0, 0, 2, 0, ""},
      // A 10 kB Location is cut to the field.
      {"http://acs.example.test/long-location", 0xFB, 1, 0, 302, "http://www.example.org/" + std::string(136, 'x')},
      {"", 0xFB, 2, 1, 0, ""},
  };
  bool first = true;
  for (const IaCase &c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(set_url(c.url));
    ASSERT_TRUE(activate());
    Frame f;
    ASSERT_TRUE(result(&f));
    EXPECT_EQ(text(f, 16, 80), c.url);
    EXPECT_EQ(f.b(256 - 15), c.status);
    EXPECT_EQ(f.b(257 - 15), c.result);
    EXPECT_EQ(f.b(259 - 15), c.error_class);
    EXPECT_EQ(f.b(260 - 15) | f.b(261 - 15) << 8, c.code);
    EXPECT_EQ(text(f, 96, 160), c.redirect);
    EXPECT_EQ(f.body.size(), 282u);
    Msg start;
    ASSERT_TRUE(tr069_done(0, 0, &start));
    if (first) {
      // The line's IPv4 address goes to the TR-069 client at 17..20, its interface at 169.
      EXPECT_EQ(testsupport::hex({start.at(17), start.at(18), start.at(19), start.at(20)}), "0a0200c0");
      EXPECT_EQ(start.at(169), 'v');
      EXPECT_EQ(start.body_length(), 2092u);
      first = false;
    }
    Msg active;
    ASSERT_TRUE(t.peer("sv_ctrl").expect_next("MSG_CC_COMMON ev=8 svc=0 vl=0", &active, 3 * testsupport::kWaitMs));
    EXPECT_EQ(active.at(16 + 1978), 1) << "the TR-069 done flag";
    ASSERT_TRUE(deactivate());
  }
  const std::string served = testsupport::read_file(t.path("check-server.log"));
  EXPECT_NE(served.find("REQ http /retry\nREQ https /retry"), std::string::npos) << served;
}

// Message bytes of a piece: index 16, result 17, length 18..19 little-endian, the piece from 20.
TEST_F(Checks, JsonDocumentGoesToTheMenuInPiecesAndOthersAsOnePiece) {
  struct Case {
    std::string url;
    std::vector<int> lengths;  // of the pieces, in order; none: nothing reported
    int status;                // of the first piece (message byte 20 + 241)
    std::string log;           // a line vl_ctrl must have logged
  };
  const Case cases[] = {
      {"http://acs.example.test/doc", {277, 1}, 0, ""},
      // No scheme: http, to the address the line's name server gave.
      {"acs.example.test/doc", {277, 1}, 0, ""},
      {"https://acs.example.test/to-doc", {277, 1}, 0, ""},
      {"http://acs.example.test/doc-noversion", {277}, 4, ""},
      // Judged by its texts, not parsed: taken whole (the menu checks the document).
      {"http://acs.example.test/doc-broken", {244 + 32}, 0, ""},
      {"http://acs.example.test/big", {277}, 4, "longer than 2048 bytes"},
      // An https URL is never redirected to http: the transfer fails, nothing is reported.
      {"https://acs.example.test/https-to-http", {}, 0, "GET <https://acs.example.test/https-to-http>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_TRUE(set_url(c.url));
    ASSERT_TRUE(activate());
    ASSERT_TRUE(result(nullptr));
    ASSERT_TRUE(tr069_done(0));  // slot 4 has finished before slot 7 starts
    // The VL is reported active after its modules, so every piece is there by then.
    ASSERT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_IND" && f.inst == 0 && f.b(0) == 2; },
                              nullptr, 3 * testsupport::kWaitMs));
    std::vector<Frame> pieces;
    Frame piece;
    while (t.menu().take([](const Frame &f) { return is_ind(f, 7); }, &piece, 0)) pieces.push_back(piece);
    ASSERT_EQ(pieces.size(), c.lengths.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].b(16 - 15), i);
      EXPECT_EQ(pieces[i].b(17 - 15), 1) << "result: HTTP 200";
      EXPECT_EQ(pieces[i].b(18 - 15) | pieces[i].b(19 - 15) << 8, c.lengths[i]);
    }
    if (!pieces.empty()) {
      EXPECT_EQ(text(pieces[0], 20, 80), c.url);
      EXPECT_EQ(pieces[0].b(20 + 241 - 15), c.status);
      EXPECT_EQ(pieces[0].b(20 + 242 - 15) | pieces[0].b(20 + 243 - 15) << 8, 200);
    }
    if (c.lengths.size() == 2) {
      // The document follows the record: its last byte is the second piece.
      EXPECT_EQ(text(pieces[0], 20 + 244, 33), "{\"Status\":\"ok\",\"JSONVersion\":\"12\"");
      EXPECT_EQ(pieces[1].b(20 - 15), '}');
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(t.wait_log(c.log));
    }
    ASSERT_TRUE(t.peer("sv_ctrl").expect_next("MSG_CC_COMMON ev=8 svc=0 vl=0", nullptr, 3 * testsupport::kWaitMs));
    ASSERT_TRUE(deactivate());
  }
}

// Result 3 after the check found internet: the VL restarts without the TR-069 module, and the check
// of the restarted VL tells the menu that the waiting client has internet.
TEST_F(Checks, Tr069ResultThreeAfterInternetRestartsTheLineOnce) {
  ASSERT_TRUE(set_url("acs.example.test/ok", 1));
  ASSERT_TRUE(activate());
  Frame first;
  ASSERT_TRUE(result(&first));
  ASSERT_EQ(first.b(257 - 15), 1) << "internet reached";
  ASSERT_TRUE(tr069_done(3));
  testsupport::Peer &ip = t.peer("ip_ctrl");
  ASSERT_TRUE(t.peer("tr069_ctrl").expect_next("MSG_CC_TR069 ev=1 vl=0"));
  Msg down, up;
  ASSERT_TRUE(ip.expect_next("MSG_CC_COMMON ev=9 vl=0", &down, 3 * testsupport::kWaitMs));
  EXPECT_EQ(down.at(18), 1) << "restart type";
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=10 svc=0 vl=0 len=2 u8@16=1");
  ASSERT_TRUE(ip.expect_next("MSG_CC_COMMON ev=7 vl=0", &up));
  EXPECT_EQ(up.at(16), 1) << "the line is being restarted";
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=0 vl=0 hex@16=" + line_record(DNS_GOOD));

  Frame note, second;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return is_ind(f, 1); }, &note, 3 * testsupport::kWaitMs));
  EXPECT_EQ(note.b(16 - 15), 0);
  EXPECT_EQ(note.b(17 - 15), 9) << "internet reached for the waiting client";
  ASSERT_TRUE(result(&second));
  EXPECT_EQ(second.b(256 - 15), 4) << "internet seen";
  EXPECT_EQ(second.b(257 - 15), 1);
  EXPECT_TRUE(second.at_ms >= note.at_ms);
  Msg active;
  ASSERT_TRUE(t.peer("sv_ctrl").expect_next("MSG_CC_COMMON ev=8 svc=0 vl=0", &active, 3 * testsupport::kWaitMs));
  EXPECT_EQ(active.at(16 + 1978), 0) << "the TR-069 work was left out";
  EXPECT_TRUE(t.peer("tr069_ctrl").quiet("MSG_CC_TR069 ev=0", 500)) << "the restart leaves the module out";
  EXPECT_EQ(t.peer("sv_ctrl").count("MSG_CC_COMMON ev=8 svc=0 vl=0"), 1u);
}

// The checks with the timer service five times faster: the 5-s DNS time-outs take one second.
class ChecksFastTimers : public Checks {
 protected:
  ChecksFastTimers() : Checks({"APPCORE_TIME_SCALE=5"}) {}
};

// The line's name server never answers. A deactivation while the lookup runs stops the lookup and
// then the VL; without one, the start goes on after the DNS time-out with "not checked".
TEST_F(ChecksFastTimers, LookupThatNeverEndsNeitherHoldsTheStopNorFailsTheLine) {
  ASSERT_TRUE(set_url("acs.example.test/ok"));
  ASSERT_TRUE(activate(DNS_SILENT));
  ASSERT_TRUE(deactivate());
  EXPECT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_IND" && f.inst == 0 && f.b(0) == 5; }));
  EXPECT_FALSE(t.menu().take([](const Frame &f) { return is_ind(f, 6); }, nullptr, 0)) << "no result without a check";

  ASSERT_TRUE(activate(DNS_SILENT));
  Frame f;
  ASSERT_TRUE(result(&f));
  EXPECT_EQ(f.b(256 - 15), 0xFB);
  EXPECT_EQ(f.b(257 - 15), 2) << "not checked";
  EXPECT_EQ(f.b(259 - 15), 1);
  // The JSON provisioning waits for its lookup the same way, then the TR-069 module runs.
  ASSERT_TRUE(tr069_done(0));
  ASSERT_TRUE(t.peer("sv_ctrl").expect_next("MSG_CC_COMMON ev=8 svc=0 vl=0", nullptr, 3 * testsupport::kWaitMs));
  ASSERT_TRUE(deactivate());
}

}  // namespace
