/*
 * Builds and drives the IP diagnostics lab. lab_spec extends line_spec with the namespaces rtr and
 * far, two veth links, static routes and a dnsmasq in far. IpLab::start writes the line record
 * that kpeer serves as sv_ctrl, brings the topology up, waits until IPv6 addresses leave duplicate
 * address detection, then sends the device configuration. The remaining methods speak to the menu
 * through app, so start must have succeeded before any of them is called.
 */
#include "test/core/ip_lab.h"

#include <fstream>
#include <iterator>

namespace iplab {

namespace {

// The options add to the line spec's kpeers, daemons and env rather than replace them; `more` runs
// last, so it can change anything set here.
testsupport::Spec lab_spec(const std::string &ip_info, const LabOptions &o) {
  testsupport::Spec s = line_spec(ip_info);
  s.kpeers.insert(s.kpeers.end(), o.kpeers.begin(), o.kpeers.end());
  s.net.sysfs = o.sysfs;
  s.net.namespaces = {"rtr", "far"};
  // Only the rtr1–far0 link sets an MTU (1492); dut0 sits in the application namespace, named by
  // the empty ns.
  s.net.veths = {{.name = "dut0", .ns = "", .peer = "rtr0", .peer_ns = "rtr",
                  .addrs = {"192.0.2.2/24", "2001:db8:1::2/64"}, .peer_addrs = {"192.0.2.1/24", "2001:db8:1::1/64"}},
                 {.name = "rtr1", .ns = "rtr", .peer = "far0", .peer_ns = "far", .mtu = 1492,
                  .addrs = {"198.51.100.1/24", "2001:db8:2::1/64"},
                  .peer_addrs = {"198.51.100.2/24", "2001:db8:2::2/64"}}};
  // rtr forwards both families, and the device and far each route only the other's subnet through
  // rtr, so no route leaves the lab.
  s.net.commands = {
      {"rtr", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
      {"rtr", {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}},
      {"", {"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}},
      {"", {"ip", "-6", "route", "add", "2001:db8:2::/64", "via", "2001:db8:1::1"}},
      {"far", {"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"}},
      {"far", {"ip", "-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8:2::1"}},
  };
  // With an empty config file, no upstream and no hosts file, dnsmasq answers only the host record
  // far.example.test, with both of its addresses.
  s.net.daemons = {{.name = "dnsmasq",
                    .ns = "far",
                    .argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--no-resolv",
                             "--no-hosts", "--user=root", "--bind-interfaces", "--listen-address=198.51.100.2",
                             "--host-record=far.example.test,198.51.100.2,2001:db8:2::2"},
                    .ready = "started, version"}};
  s.net.daemons.insert(s.net.daemons.end(), o.daemons.begin(), o.daemons.end());
  s.env.insert(s.env.end(), o.env.begin(), o.env.end());
  if (o.more) o.more(s);
  return s;
}

}  // namespace

std::vector<char> line_record() {
  std::vector<char> r(1985, 0);
  const char head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 2, 0, static_cast<char>(192)};
  std::copy(std::begin(head), std::end(head), r.begin());
  const std::string ifname = "dut0";
  std::copy(ifname.begin(), ifname.end(), r.begin() + 1752);
  return r;
}

testsupport::Spec line_spec(const std::string &ip_info) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"sv_ctrl"};
  // kpeer's sv_ctrl answers ev 7 with ev 8, carrying ip_info's contents from body offset 16, and
  // answers ev 9 with a one-byte ev 10.
  s.kpeer_options = {{"sv_ctrl",
                      {"--pass-config", "vl_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "ev=8",
                       "file@16=" + ip_info, ";", "on", "MSG_CC_COMMON", "ev=9", "reply", "MSG_CC_COMMON", "ev=10",
                       "len=1", ";"}}};
  s.menu = std::string(testsupport::kHandshake) + "auto-answer on\n";
  return s;
}

void ipv4_net(testsupport::Spec *s, const std::string &far) {
  s->net.namespaces = {"rtr", far};
  s->net.veths = {{.name = "dut0", .ns = "", .peer = "rtr0", .peer_ns = "rtr", .addrs = {"192.0.2.2/24"},
                   .peer_addrs = {"192.0.2.1/24"}},
                  {.name = "rtr1", .ns = "rtr", .peer = far + "0", .peer_ns = far, .addrs = {"198.51.100.1/24"},
                   .peer_addrs = {"198.51.100.2/24"}}};
  s->net.commands = {
      {"rtr", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}},
      {"", {"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}},
      {far, {"ip", "route", "add", "192.0.2.0/24", "via", "198.51.100.1"}},
  };
}

bool device_configured(testsupport::Topology &app) {
  app.send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
  app.send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
  return app.menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET");
}

bool IpLab::start(const LabOptions &options) {
  // The service's line as sv_ctrl reports it: MAC, 192.0.2.2 (first octet last), the name server
  // 198.51.100.2, the global IPv6 address in the first address record, the interface dut0 as the
  // first and the second interface name.
  std::vector<char> r = line_record();
  // The name server is stored with its first octet last, like the address in the head.
  const char dns[] = {2, 100, 51, static_cast<char>(198)};
  std::copy(std::begin(dns), std::end(dns), r.begin() + 38);
  const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::copy(std::begin(v6), std::end(v6), r.begin() + 269);
  r[268] = 2;
  const std::string ifname = "dut0";
  // The second interface name goes at 1772; line_record already put the first at 1752.
  std::copy(ifname.begin(), ifname.end(), r.begin() + 1772);
  // Only the low byte of the process id is stored.
  r[1957] = static_cast<char>(options.line_process_id);
  std::copy(options.base_if_name.begin(), options.base_if_name.end(), r.begin() + 1932);
  std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
  // lab_spec passes this path to kpeer through line_spec's file@16 option, so the file must exist
  // before the topology starts.
  app = std::make_unique<testsupport::Topology>(lab_spec(files / "ip_info.bin", options));
  if (!app->ok()) return false;
  // The IPv6 addresses out of duplicate address detection: a tentative one is no source yet.
  EXPECT_TRUE(app->wait_until([&] {
    for (const char *ns : {"", "rtr", "far"}) {
      // A failed ip command or any output, meaning some address is still tentative, keeps the wait
      // going in every namespace.
      const testsupport::RunResult r = app->run({"ip", "-6", "addr", "show", "tentative"}, ns);
      if (r.status != 0 || !r.out.empty()) return false;
    }
    return true;
  }));
  EXPECT_TRUE(device_configured(*app));
  // HasFailure also counts failures recorded earlier in the test, not only the two checks above.
  return !::testing::Test::HasFailure();
}

void IpLab::configure(const std::vector<std::string> &items, unsigned ip_version) {
  testsupport::Menu &m = app->menu();
  std::vector<std::string> lines = {
      "list seq=0x0401",
      "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
      "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0",
      "item IP_ADDRESS_CONFIGURATION_ID index=0 u8@0=0 ip@1=198.51.100.2",
      "item IP_ADDRESS_CONFIGURATION_ID index=1 u8@0=1 u16@5=0x2001 u16@7=0x0db8 u16@9=2 u16@19=2",
      "item IP_ADDRESS_CONFIGURATION_ID index=2 u8@0=2 str@21=far.example.test",
      "item IP_VERSION_TEST_CONFIGURATION_ID u8@0=" + std::to_string(ip_version),
  };
  lines.insert(lines.end(), items.begin(), items.end());
  // The profile selection and send-list come after the test's own items, so those items are in the
  // list when it is sent.
  lines.insert(lines.end(), {"item ACCESS_SELECTED_PROFILE_ID u8@0=3", "send-list"});
  for (const std::string &line : lines) m.command(line);
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
}

void IpLab::request(uint8_t event, uint8_t type) {
  char hex[9];
  // The body is event, type, 0 and 15; for example, request(1, 5) sends "0105000F".
  snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, type, 0, 15);
  app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=" + hex);
}

void IpLab::release(uint8_t type) {
  // Waits for the end indication (event 5), sends a request with event 3, then waits for event 6.
  auto indication = [](uint8_t event) {
    return [event](const testsupport::Frame &f) {
      return f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == INDEX && f.b(0) == event;
    };
  };
  ASSERT_TRUE(app->menu().take(indication(5)));
  request(3, type);
  ASSERT_TRUE(app->menu().take(indication(6)));
}

void IpLab::name_server() {
  // The hex bytes are the name server in the same reversed order as in the line record.
  app->send("ip_ctrl", "dns_ctrl", "MSG_CC_DNS_COMMON len=18 ev=0 u8@16=0 hex@17=026433C6");
  ASSERT_TRUE(app->wait_until([&] {
    std::ifstream in(app->path("etc/resolv.conf"));
    return std::string(std::istreambuf_iterator<char>(in), {}).find("198.51.100.2") != std::string::npos;
  }));
}

std::vector<uint8_t> IpLab::record(int timeout_ms) {
  testsupport::Frame f;
  // On a timeout, record returns an empty body, which also ends records_to_end.
  if (!app->menu().take(
          [](const testsupport::Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == INDEX; }, &f,
          timeout_ms)) {
    return {};
  }
  return f.body;
}

std::vector<std::vector<uint8_t>> IpLab::records_to_end(int timeout_ms) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    std::vector<uint8_t> r = record(timeout_ms);
    if (r.empty()) break;
    out.push_back(r);
    // A record id of 0 is the end record; it is kept in out before the loop stops.
    if (r[0] == 0) break;
  }
  return out;
}

std::string IpLab::program_log(const std::string &name) const {
  // A log file that is missing reads as an empty string.
  std::ifstream in(app->path("var/log/" + name + ".log"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t IpLab::le32(const std::vector<uint8_t> &b, size_t at) {
  // The top byte is cast to uint32_t because shifting an int value of 128 or more by 24 would
  // overflow.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace iplab
