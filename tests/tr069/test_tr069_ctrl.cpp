// tr069_ctrl as it runs: the real process in appcore with the menu side (drv_comm, main_ctrl,
// trace_ctrl) and menusim, kpeer playing vl_ctrl, sv_ctrl, test_ctrl and dnslookup, and in a network
// namespace of its own the scripted ACS (tests/tr069/acs.py, HTTP or HTTPS with a PKI made by the
// openssl CLI) and dnsmasq, which answers the name lookups that the dnslookup peer makes for the
// process. The connection-request listener is sim/bin/tr069_daemon, reached with real curl --digest.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Msg;
using testsupport::Topology;

const char *const ACS_HOST = "acs.example.test";
const char *const DEVICE_V4 = "10.69.0.1";
const char *const ACS_V4 = "10.69.0.2";
const char *const DEVICE_V6 = "2001:db8:69::1";
const char *const ACS_V6 = "2001:db8:69::2";
const char *const CONNREQ_USER = "cpe-0123456789ab";
const char *const CONNREQ_PASSWORD = "00112233445566778899aabbccddeeff";

// One ACS of a test: where it listens in the namespace "acs" and what it answers.
struct AcsSpec {
  std::string name;    // its files: <name>.script, <name>.log
  unsigned port;
  std::string script;  // acs.py's script lines
  std::string leaf;    // "" plain HTTP, else the PKI leaf it presents
};

std::string acs_log(Topology &t, const std::string &name) { return testsupport::read_file(t.path(name + ".log")); }

// The requests an ACS logged, one line each.
std::vector<std::string> requests(Topology &t, const std::string &name) {
  std::vector<std::string> out;
  std::istringstream in(acs_log(t, name));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("REQ ", 0) == 0) out.push_back(line);
  }
  return out;
}

// The value of a "key=value" word of a request line.
std::string field(const std::string &line, const std::string &key) {
  const std::string k = " " + key + "=";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  const size_t from = at + k.size();
  return line.substr(from, line.find(' ', from) - from);
}

testsupport::Spec tr069_topology(const std::vector<AcsSpec> &acses, const std::vector<std::string> &env = {}) {
  testsupport::Spec s;
  s.rows = {"drv_comm", "main_ctrl", "trace_ctrl", "tr069_ctrl"};
  s.kpeers = {"vl_ctrl", "dnslookup", "sv_ctrl", "test_ctrl"};
  s.menu = testsupport::kHandshake;
  s.env = env;
  s.net.namespaces = {"acs"};
  s.net.veths = {{.name = "dev0",
                  .ns = "",
                  .peer = "acs0",
                  .peer_ns = "acs",
                  .addrs = {std::string(DEVICE_V4) + "/24", std::string(DEVICE_V6) + "/64"},
                  .peer_addrs = {std::string(ACS_V4) + "/24", std::string(ACS_V6) + "/64"}}};
  s.net.daemons.push_back({.name = "dnsmasq",
                           .ns = "acs",
                           .argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-",
                                    "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root", "--pid-file",
                                    "--bind-interfaces", "--listen-address=" + std::string(ACS_V4),
                                    "--address=/" + std::string(ACS_HOST) + "/" + ACS_V4,
                                    "--address=/" + std::string(ACS_HOST) + "/" + ACS_V6},
                           .ready = "started, version"});
  // Debian's python3 itself: a version manager's shim on PATH starts far slower.
  std::vector<std::string> argv = {"/usr/bin/python3", testsupport::source_path("tests/tr069/acs.py"), "--listen", "::",
                                   "--dir", "{root}", "--pki", "{root}/pki"};
  for (const AcsSpec &a : acses) {
    argv.insert(argv.end(), {"--acs", a.name + ":" + std::to_string(a.port) + (a.leaf.empty() ? "" : ":" + a.leaf)});
  }
  s.net.daemons.push_back({.name = "acs-server", .ns = "acs", .argv = argv, .ready = "acs ready"});
  s.prepare = [acses](Topology &t) {
    for (const AcsSpec &a : acses) t.write(a.name + ".script", a.script);
    t.write("etc/tr069_connreq", std::string("username=") + CONNREQ_USER + "\npassword=" + CONNREQ_PASSWORD + "\n");
    chmod(t.path("etc/tr069_connreq").c_str(), 0600);
    // The CA's own name is accepted too: only the leaf's names count.
    std::string settings =
        "acs_cert_cn=acs.example.test\nacs_cert_cn=other.example.test\nacs_cert_cn=Test ACS Root\n"
        "acs_cert_issuer_o=Test ACS CA\n";
    if (std::any_of(acses.begin(), acses.end(), [](const AcsSpec &a) { return !a.leaf.empty(); })) {
      ASSERT_EQ(t.run({"bash", testsupport::source_path("tests/tr069/mkpki.sh"), t.path("pki")}, "", 60000).status, 0);
      mkdir(t.path("etc/ssl").c_str(), 0755);
      mkdir(t.path("etc/ssl/certs").c_str(), 0755);
      t.write("etc/ssl/certs/kvnr_tr069.crt", testsupport::read_file(t.path("pki/ca.pem")));
      t.write("etc/device.example.test.pem", testsupport::read_file(t.path("pki/client.pem")));
      t.write("etc/device.example.test.key", testsupport::read_file(t.path("pki/client.key")));
      settings += "client_cert_57=/etc/device.example.test.pem\nclient_key_57=/etc/device.example.test.key\n"
                  "client_key_passphrase_57=" + testsupport::read_file(t.path("pki/client.pass")) + "\n";
    }
    t.write("etc/tr069.conf", settings);
    chmod(t.path("etc/tr069.conf").c_str(), 0600);
  };
  return s;
}

// The menu configures line 3's ACS; main_ctrl hands the list to tr069_ctrl before test_ctrl, so
// once the test_ctrl peer has it, tr069_ctrl has it queued ahead of anything the test sends next.
void configure_acs(Topology &t, const std::string &url, bool https) {
  t.menu().command("list");
  t.menu().command("item VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=19 u8@0=1 u8@1=" + std::to_string(https) +
                   " str@2=" + url);
  t.menu().command("send-list");
  ASSERT_TRUE(t.peer("test_ctrl").expect("MSG_CC_CONFIGURATION"));
}

// vl_ctrl's TR-069 module starts line 3 with the line's IP mode and addresses (the IPv6 address
// records from message byte 21 in hex, the device's address alone unless given).
void start_line(Topology &t, unsigned ip_mode, const std::string &records = "20010db8006900000000000000000001") {
  t.send("vl_ctrl", "tr069_ctrl",
         "MSG_CC_TR069 len=2092 ev=0 vl=3 u8@16=" + std::to_string(ip_mode) + " hex@17=0100450a hex@21=" + records);
}

std::string dig(Topology &t, const std::string &host, const std::string &type) {
  std::string out = t.run({"dig", "+short", "@" + std::string(ACS_V4), host, type}).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// What dnsmasq has for the ACS host, as the answer record of the name lookup.
std::vector<std::string> resolve(Topology &t) {
  const std::string v4 = dig(t, ACS_HOST, "A");
  const std::string v6 = dig(t, ACS_HOST, "AAAA");
  std::vector<std::string> words = {"len=196", "ev=2", "class=11"};
  unsigned a, c, d, e;
  if (sscanf(v4.c_str(), "%u.%u.%u.%u", &a, &c, &d, &e) == 4) {
    char hexa[16];
    snprintf(hexa, sizeof hexa, "%02x%02x%02x%02x", e, d, c, a);  // first octet last
    words.insert(words.end(), {"u8@123=1", std::string("hex@125=") + hexa});
  }
  EXPECT_EQ(v6, ACS_V6);
  if (v6 == ACS_V6) words.insert(words.end(), {"u8@105=1", "hex@107=20010db8006900000000000000000002"});
  return words;
}

// Starts line 3 and plays dnslookup for the request of tr069_ctrl that follows: the name it asks
// for, resolved by dnsmasq beforehand (the process waits 5 s for the answer).
void start_and_answer(Topology &t, unsigned ip_mode, const std::string &records = "20010db8006900000000000000000001") {
  const std::vector<std::string> answer = resolve(t);
  start_line(t, ip_mode, records);
  Msg req;
  ASSERT_TRUE(t.peer("dnslookup").expect("MSG_CE_DNSLOOKUP_COMMON ev=0", &req));
  EXPECT_EQ(req.be32(97), 11u);  // caller kind: remote management
  EXPECT_EQ(req.at(102), 0);
  if (ip_mode != 1) EXPECT_EQ(req.at(96), 2);  // both families
  const std::string host(reinterpret_cast<const char *>(req.bytes.data() + 16));
  EXPECT_EQ(host, ACS_HOST);
  t.send("dnslookup", "tr069_ctrl", "MSG_CE_TR069_COMMON", answer);
}

// The next indication to the menu for the line (3 unless given): event and the first data bytes.
testing::AssertionResult indication(Topology &t, uint8_t ev, std::vector<uint8_t> data, unsigned vl = 3,
                                    int timeout_ms = 20000) {
  return t.menu().take(
      [&](const Frame &f) {
        if (f.name != "MSG_MC_VL_TR069_IND" || f.inst != vl || f.b(0) != ev) return false;
        for (size_t i = 0; i < data.size(); ++i) {
          if (f.b(1 + i) != data[i]) return false;
        }
        return true;
      },
      nullptr, timeout_ms);
}

// The command line of the application's running tr069_daemon, words joined by blanks ("" when none
// runs), and its pid.
std::string daemon_cmdline(Topology &t, pid_t *pid = nullptr) {
  for (const testsupport::ProcInfo &p : t.processes()) {
    std::string c = testsupport::read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
    if (c.find("tr069_daemon") == std::string::npos) continue;
    std::replace(c.begin(), c.end(), '\0', ' ');
    if (pid != nullptr) *pid = p.pid;
    return c;
  }
  return "";
}

TEST(Tr069Ctrl, SessionOverHttpWithCookieThenConnectionRequestThroughTheDaemon) {
  Topology t(tr069_topology({{"acs", 18080,
                    "inform-response cookie=JSESSIONID=abc; Path=/\n"
                    "spv Device.ManagementServer.X_V-STREAM-DE_LineInfo=BNG-EL "
                    "Device.DeviceInfo.ProvisioningCode=000.044.004.000 "
                    "Device.ManagementServer.X_VARONET-DE_LineID=DEU.KVNR.4711\n"
                    "add Device.Services.VoiceService.1.NetworkProfile.1.Line.\n"
                    "spv Device.Services.VoiceService.1.NetworkProfile.1.SIPLine.1.URI=sip:0301234@voip.example\n"
                    "204\n"
                    "inform-response\n"
                    "204\n",
                    ""}}));
  if (!t.ok()) return;
  configure_acs(t, "http://acs.example.test:18080/acs", false);
  start_and_answer(t, 0);

  // The session, and the line's result once the listener runs.
  ASSERT_TRUE(indication(t, 0, {1, 0}));
  // The line id and its hashed form, each a text in its 22 bytes with nothing but zeros behind it.
  Frame id;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_VL_TR069_IND" && f.b(0) == 9; }, &id));
  EXPECT_EQ(id.b(1), 1);
  const std::string line_id = "DEU.KVNR.4711";
  for (size_t i = 0; i < 22; ++i) {
    EXPECT_EQ(id.b(2 + i), i < line_id.size() ? static_cast<uint8_t>(line_id[i]) : 0) << "line id byte " << i;
  }
  size_t hashed = 0;
  while (hashed < 22 && id.b(24 + hashed) != 0) ++hashed;
  EXPECT_GT(hashed, 0u);
  for (size_t i = hashed; i < 22; ++i) EXPECT_EQ(id.b(24 + i), 0) << "hashed id byte " << i;
  ASSERT_TRUE(indication(t, 1, {1, 0}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=1 u8@17=1 u8@18=0", nullptr, 20000));
  // The session's outcome in the log: the five values the evaluation is made of.
  for (const char *v : {"Device.DeviceInfo.ProvisioningCode: 000.044.004.000",
                        "Device.ManagementServer.X_V-STREAM-DE_LineInfo: BNG-EL",
                        "Device.ManagementServer.X_VARONET-DE_LineID: DEU.KVNR.4711",
                        "Device.ManagementServer.X_VARONET-DE_SessionCategory: ",
                        "Device.Services.VoiceService.1.NetworkProfile.1.SIP.ProxyServer: "}) {
    EXPECT_TRUE(t.wait_log(v)) << v;
  }

  const std::vector<std::string> r = requests(t, "acs");
  ASSERT_GE(r.size(), 5u) << acs_log(t, "acs");
  EXPECT_EQ(field(r[0], "kind"), "Inform");
  EXPECT_NE(field(r[0], "events").find("BOOT"), std::string::npos) << r[0];
  EXPECT_EQ(field(r[0], "cookies"), "-");
  EXPECT_EQ(field(r[0], "host"), "acs.example.test");
  EXPECT_EQ(field(r[1], "kind"), "Empty");
  EXPECT_EQ(field(r[2], "kind"), "SetParameterValuesResponse");
  EXPECT_EQ(field(r[3], "kind"), "AddObjectResponse");
  EXPECT_EQ(field(r[4], "kind"), "SetParameterValuesResponse");
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(field(r[i], "version"), "HTTP/1.1") << r[i];
    EXPECT_EQ(field(r[i], "expect"), "-") << r[i];
    EXPECT_EQ(field(r[i], "soapaction"), "-") << r[i];
    EXPECT_EQ(field(r[i], "from"), DEVICE_V4) << r[i];
  }
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_NE(field(r[i], "cookies").find("|JSESSIONID=abc;_Path=/|"), std::string::npos) << r[i];
  }

  // The listener, the device's own program, takes the user and the password on its command line;
  // the ACS's connection request with digest authentication opens a session of its own.
  std::string cmd;
  ASSERT_TRUE(t.wait_until([&] { return !(cmd = daemon_cmdline(t)).empty(); }));
  EXPECT_NE(cmd.find(" -p 7777 "), std::string::npos) << cmd;
  EXPECT_NE(cmd.find(" -i IPv4 "), std::string::npos) << cmd;
  EXPECT_NE(cmd.find(std::string(" -U ") + CONNREQ_USER + " "), std::string::npos) << cmd;
  EXPECT_NE(cmd.find(std::string(" -P ") + CONNREQ_PASSWORD + " "), std::string::npos) << cmd;
  const size_t u = cmd.find(" -u /");
  ASSERT_NE(u, std::string::npos) << cmd;
  const std::string path = cmd.substr(u + 4, 33);
  EXPECT_EQ(path.find_first_not_of("/0123456789abcdef"), std::string::npos) << path;
  const std::string url = "http://" + std::string(DEVICE_V4) + ":7777" + path;
  ASSERT_TRUE(t.wait_until([&] {
    return t.run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}, "acs").out == "401";
  }));
  EXPECT_EQ(t.run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                   std::string(CONNREQ_USER) + ":wrong", url}, "acs").out, "401");
  EXPECT_EQ(t.run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                   std::string(CONNREQ_USER) + ":" + CONNREQ_PASSWORD, url}, "acs").out, "200");
  ASSERT_TRUE(t.wait_until([&] { return requests(t, "acs").size() >= 7; }, 20000)) << acs_log(t, "acs");
  const std::vector<std::string> r2 = requests(t, "acs");
  EXPECT_EQ(field(r2[5], "kind"), "Inform");
  EXPECT_EQ(field(r2[5], "events"), "6_CONNECTION_REQUEST");
  EXPECT_EQ(field(r2[6], "kind"), "Empty");

  // The listener dies by itself: the process forgets its pid, and the stop that follows signals
  // nobody and does not wait.
  pid_t pid = 0;
  daemon_cmdline(t, &pid);
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  ASSERT_TRUE(t.wait_log("tr069_daemon ended"));
  t.send("vl_ctrl", "tr069_ctrl", "MSG_CC_TR069 len=2092 ev=1 vl=3");
  ASSERT_TRUE(t.wait_log("TR-069 stopped"));
  EXPECT_EQ(t.log().find("kill-error"), std::string::npos);
}

// HTTPS: the certificate must verify against the CA bundle, name the ACS host, and its leaf must
// carry an accepted common name and issuer organisation; each failure reaches the menu with its
// cause and vl_ctrl with a failed done. The device shows the client certificate of its model.
TEST(Tr069Ctrl, HttpsAcceptsOnlyAVerifiedLeafForTheHostWithAcceptedNames) {
  Topology t(tr069_topology({{"good", 18441, "inform-response\n204\n", "good"},
                   {"badcn", 18442, "inform-response\n204\n", "badcn"},
                   {"expired", 18443, "inform-response\n204\n", "expired"},
                   {"otherhost", 18444, "inform-response\n204\n", "otherhost"}}));
  if (!t.ok()) return;

  t.menu().command("device-config u8@21=57");
  configure_acs(t, "https://acs.example.test:18441/acs", true);
  start_and_answer(t, 0);
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=1", nullptr, 20000));
  std::vector<std::string> r = requests(t, "good");
  ASSERT_EQ(r.size(), 2u) << acs_log(t, "good");
  EXPECT_EQ(field(r[0], "kind"), "Inform");
  EXPECT_EQ(field(r[1], "kind"), "Empty");
  EXPECT_EQ(field(r[0], "client"), "device.example.test");
  t.send("vl_ctrl", "tr069_ctrl", "MSG_CC_TR069 len=2092 ev=1 vl=3");
  ASSERT_TRUE(t.wait_log("TR-069 stopped"));
  EXPECT_TRUE(daemon_cmdline(t).empty());

  const struct {
    const char *acs;
    unsigned port;
    uint8_t cause;  // of indication 1
    bool reached;   // the Inform got to the ACS
  } cases[] = {
      {"badcn", 18442, 7, true},       // common name not accepted (error 4)
      {"expired", 18443, 5, false},    // verification: expired (error 2)
      {"otherhost", 18444, 9, false},  // verification: the name is another host's
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.acs);
    configure_acs(t, "https://acs.example.test:" + std::to_string(c.port) + "/acs", true);
    start_and_answer(t, 0);
    ASSERT_TRUE(indication(t, 2, {1}));
    ASSERT_TRUE(indication(t, 1, {0, c.cause}));
    ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=0 u8@18=2", nullptr, 20000));
    r = requests(t, c.acs);
    ASSERT_EQ(r.size(), c.reached ? 1u : 0u) << acs_log(t, c.acs);
  }
  EXPECT_TRUE(daemon_cmdline(t).empty());
}

// An ACS that takes the connection and closes it: the Inform is retried after 2, 3, 5, 6 and 8 s,
// and 10 s after the sixth the session is given up (the 25-s session timer may end it a retry
// earlier on a loaded machine). A line with both IP versions tries IPv6 first and falls back to
// IPv4 once, where the ACS answers. Timers run twice as fast.
TEST(Tr069Ctrl, RetriesAnAcsThatFailsThenGivesUpOrFallsBackToIpv4) {
  constexpr int kScale = 2;
  std::string script;
  for (int i = 0; i < 6; ++i) script += "drop\n";
  Topology t(tr069_topology({{"down", 18080, script, ""}, {"v4only", 18081, "drop-ipv6\ninform-response\n204\n", ""}},
                            {"APPCORE_TIME_SCALE=" + std::to_string(kScale)}));
  if (!t.ok()) return;
  configure_acs(t, "http://acs.example.test:18080/acs", false);

  // IPv4 only: the Informs, then the session is given up. A second line's start meanwhile is
  // refused to that line; the running one goes on.
  start_and_answer(t, 0);
  t.send("vl_ctrl", "tr069_ctrl", "MSG_CC_TR069 len=2092 ev=0 vl=4 u8@16=0");
  ASSERT_TRUE(indication(t, 0, {1, 0}));
  ASSERT_TRUE(indication(t, 1, {0, 2}, 4));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=4 u8@16=0 u8@18=2"));
  ASSERT_TRUE(indication(t, 0, {0, 2}, 3, 60000));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=0 u8@18=2", nullptr, 60000));
  std::vector<std::string> r = requests(t, "down");
  ASSERT_GE(r.size(), 5u) << acs_log(t, "down");
  ASSERT_LE(r.size(), 6u) << acs_log(t, "down");
  const int delays[] = {2, 3, 5, 6, 8};
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    EXPECT_EQ(field(r[i], "kind"), "Inform");
    const long gap = std::stol(field(r[i + 1], "t")) - std::stol(field(r[i], "t"));
    EXPECT_GE(gap, delays[i] * 1000 * 8 / 10 / kScale) << "between Informs " << i + 1 << " and " << i + 2;
  }
  ASSERT_TRUE(t.wait_log("TR-069 stopped"));

  // Dual stack: the Informs over IPv6, then IPv4, which the ACS answers.
  configure_acs(t, "http://acs.example.test:18081/acs", false);
  start_and_answer(t, 2);
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=1", nullptr, 60000));
  r = requests(t, "v4only");
  ASSERT_GE(r.size(), 7u) << acs_log(t, "v4only");
  ASSERT_LE(r.size(), 8u) << acs_log(t, "v4only");
  const size_t n = r.size();
  for (size_t i = 0; i + 2 < n; ++i) EXPECT_EQ(field(r[i], "from"), DEVICE_V6) << r[i];
  EXPECT_EQ(field(r[n - 2], "from"), DEVICE_V4);
  EXPECT_EQ(field(r[n - 2], "kind"), "Inform");
  EXPECT_EQ(field(r[n - 1], "kind"), "Empty");
  EXPECT_TRUE(t.wait_log("once more over IPv4"));
}

// Over IPv6 the connection-request address is the device's source address for the ACS: of two
// addresses of the line the one that shares more of the ACS's prefix, not the first.
TEST(Tr069Ctrl, TheIpv6ConnectionRequestAddressIsTheSourceAddressForTheAcs) {
  Topology t(tr069_topology({{"acs", 18080, "inform-response\n204\n", ""}}));
  if (!t.ok()) return;
  configure_acs(t, "http://acs.example.test:18080/acs", false);
  // Two address records of 33 bytes, global scope (byte 19 = 14): a unique-local address first,
  // then the device's address on the ACS's net.
  auto record = [](const std::string &addr) {
    return addr + "01" + "40" + "00" + "0e" + std::string(26, '0');
  };
  start_and_answer(t, 1, record("fd000000aaaa00000000000000000005") + record("20010db8006900000000000000000001"));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=1", nullptr, 30000));
  const std::vector<std::string> r = requests(t, "acs");
  ASSERT_GE(r.size(), 1u) << acs_log(t, "acs");
  EXPECT_EQ(field(r[0], "kind"), "Inform");
  EXPECT_EQ(field(r[0], "from"), DEVICE_V6);
  EXPECT_EQ(field(r[0], "connreq").rfind(std::string("http://[") + DEVICE_V6 + "]:7777/", 0), 0u) << r[0];
}

// A voice-data request while no session runs is answered at once, without data. The menu's answer
// to a configuration item goes on to the process it names, not to tr069_ctrl itself.
TEST(Tr069Ctrl, VoipRequestInIdleIsAnsweredAtOnceAndConfigurationSetIsPassedOn) {
  Topology t({.rows = {"tr069_ctrl"}, .kpeers = {"sv_ctrl", "test_ctrl", "main_ctrl"}});
  if (!t.ok()) return;
  t.send("sv_ctrl", "tr069_ctrl", "MSG_CC_TR069 len=2092 ev=2 svc=1 test=110");
  EXPECT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_TR069 len=2092 ev=3 svc=1 test=110 u8@16=0 sender=tr069_ctrl"));
  t.send("test_ctrl", "tr069_ctrl", "MSG_CC_TR069 len=2092 ev=2 svc=38 test=4");
  EXPECT_TRUE(t.peer("test_ctrl").expect("MSG_CC_TR069 len=2092 ev=3 svc=38 test=4 u8@16=0"));

  t.send("main_ctrl", "tr069_ctrl", "MSG_CC_CONFIGURATION_SET len=8 u8@20=20 u8@21=1");
  t.send("main_ctrl", "tr069_ctrl", "MSG_CC_CONFIGURATION_SET len=8 u8@20=4 u8@21=2");
  t.send("main_ctrl", "tr069_ctrl", "MSG_CC_CONFIGURATION_SET len=8 u8@20=200 u8@21=3");
  EXPECT_TRUE(t.peer("test_ctrl").expect("MSG_CC_CONFIGURATION_SET len=8 u8@20=4 u8@21=2 sender=main_ctrl"));
  EXPECT_TRUE(t.wait_log("MSG_CC_CONFIGURATION_SET for process 200 dropped"));
  EXPECT_TRUE(t.peer("test_ctrl").quiet());
}

// What an ACS or a configuration may send that the process must survive: an answer over 1 MiB
// (refused, the Inform retried), a 200 without an envelope (answered with a fault), and a URL with
// an IPv6 literal on a line without IPv6.
TEST(Tr069Ctrl, OversizedAndEnvelopeLessAnswersAndAnIpv6LiteralUrlAreHandled) {
  Topology t(tr069_topology({{"acs", 18080,
                    "inform-response\n"
                    "big 2097152\n"
                    "inform-response\n"
                    "raw <html>no envelope</html>\n"
                    "204\n",
                    ""}},
                  {"APPCORE_TIME_SCALE=2"}));
  if (!t.ok()) return;
  configure_acs(t, "http://acs.example.test:18080/acs", false);
  start_and_answer(t, 0);
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=1", nullptr, 30000));
  const std::vector<std::string> r = requests(t, "acs");
  ASSERT_EQ(r.size(), 5u) << acs_log(t, "acs");
  const char *kinds[] = {"Inform", "Empty", "Inform", "Empty", "Fault"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(field(r[i], "kind"), kinds[i]) << r[i];
  EXPECT_EQ(field(r[4], "fault"), "9000");
  EXPECT_TRUE(t.wait_log("answer longer than 1048576 bytes refused"));
  t.send("vl_ctrl", "tr069_ctrl", "MSG_CC_TR069 len=2092 ev=1 vl=3");
  ASSERT_TRUE(t.wait_log("TR-069 stopped"));

  configure_acs(t, "http://[2001:db8::1]:7547/", false);
  start_line(t, 0);
  ASSERT_TRUE(indication(t, 0, {0, 1}));
  ASSERT_TRUE(indication(t, 1, {0, 0}));
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=0 u8@18=2"));
  EXPECT_TRUE(t.wait_log("ACS host \"2001:db8::1\" (kind 1)"));
  EXPECT_TRUE(t.wait_log("No common protocol for CPE and ACS"));
  EXPECT_TRUE(t.peer("dnslookup").quiet());

  // A name lookup that brings no address in 5 s is stopped; its stop ends the start.
  configure_acs(t, "http://acs.example.test:18080/acs", false);
  start_line(t, 0);
  ASSERT_TRUE(t.peer("dnslookup").expect("MSG_CE_DNSLOOKUP_COMMON ev=0"));
  ASSERT_TRUE(indication(t, 0, {0, 1}));
  ASSERT_TRUE(indication(t, 1, {0, 0}));
  ASSERT_TRUE(t.peer("dnslookup").expect("MSG_CE_DNSLOOKUP_COMMON len=318 ev=1 be32@97=11 u8@102=0"));
  EXPECT_TRUE(t.peer("vl_ctrl").quiet());
  t.send("dnslookup", "tr069_ctrl", "MSG_CE_TR069_COMMON len=196 ev=3 class=11");
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_CC_TR069 ev=4 vl=3 u8@16=0 u8@18=2"));
}

}  // namespace
