// The whole device as a user meets it: appcore with every row of the module table, the menu
// (menusim) its only driver, hwstub only for the hardware control programs, and the far side of
// its lines real Debian programs in network namespaces. The scenarios of this folder share what is
// here: the device's topology, the menu's steps (configuration lists, a service started and
// stopped, the physical line confirmed when it asks), the menu's frames in their order, and what
// the operating system holds (addresses, routes, rules, links, firewall tables, programs, queues),
// taken before a line comes up and compared after it went down.
//
// The Ethernet port eth0 is the veth "e1" (hal_ctrl makes its base "e1.6" on it, as the board
// record says); its far end "e1peer" is in the namespace "isp". The device record of the menu's
// baseline configuration gives the device the MAC 02:00:00:00:00:01.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/topology.h"

namespace scenario {

using testsupport::Frame;
using testsupport::Topology;

// A line's bring-up runs dozens of programs one after another in the chain below the menu; on a
// loaded two-core machine under the sanitizers that takes a while. Waits end as soon as what they
// wait for is there.
inline constexpr int kLineMs = 90000;
inline constexpr const char *kDeviceMac = "02:00:00:00:00:01";
// The slots of the services the scenarios use.
inline constexpr int kData = 0, kBridge = 4, kRouter = 5, kPhysical = 6;
// The message classes of the menu's indications: physical line, virtual line, service.
inline constexpr unsigned kPl = 0, kVl = 1, kService = 2;
// eth0's physical-line type, the slot of its indications.
inline constexpr unsigned kEth0 = 2;
// The router's LAN port in the scenarios: the USB Ethernet adapter (its interface "usb0", the veth
// whose far end "lan0" is the LAN client's).
inline constexpr unsigned kUsbEth = 15;

// ---- the topology ----
// The device's own namespace with eth0 ("e1", MTU 1700 so that the base and its VLANs may take
// theirs) and the far namespaces given; the routing table names of the sandbox root are bound over
// /etc/iproute2 for the ip program of the test's mount namespace.
testsupport::Spec device_spec(testsupport::Net far);
// Adds step to what the topology description prepares in the sandbox before the application starts, after what it
// prepared so far.
void also_prepare(testsupport::Spec &s, std::function<void(Topology &)> step);
// eth0 and its far end "e1peer" in the namespace ns with the far addresses given.
testsupport::Veth eth0(const std::string &ns, const std::vector<std::string> &far_addrs);
// The USB Ethernet port "usb0" and its far end "lan0" in the namespace ns (the LAN client's); the
// port is down until the device opens it, as an adapter that was just plugged in. The LAN client's
// DHCP script "lan.script" takes the lease's address and default route and says
// "lease IP router ROUTER dns DNS domain DOMAIN".
void add_usb_lan(testsupport::Spec &s, const std::string &ns);
// The LAN client (busybox udhcpc on "lan0") leases until its lease starts with prefix; what the
// script said.
testsupport::RunResult lan_lease(Topology &t, const std::string &prefix);
// Debian's dnsmasq at the far end of a line as the ISP's DHCP and name server: it leases addr to
// the device's MAC (other clients lease from .100 to .150 of its network), names the router and itself as name server,
// and answers the host records given ("name,address").
testsupport::Daemon isp_dhcp(const std::string &ns, const std::string &iface, const std::string &server,
                             const std::string &addr, const std::vector<std::string> &hosts = {},
                             const std::string &name = "isp-dhcp");
// The ISP's IPv6 at the far end "e1peer" of eth0 in the namespace ns: it has fe80::1 and
// 2001:db8:1::1/64 (its name server, dnsmasq's when isp_dhcp runs there too); Debian's radvd
// advertises 2001:db8:1::/64 for addresses of their own (autonomous) and the managed flag, and is
// no default router (the line's default route is its own, from the delegated prefix); Debian's dibbler-server delegates 2001:db8:1200::/56 and names the name server.
void add_isp_ipv6(testsupport::Spec &s, const std::string &ns);
inline constexpr const char *kIspV6 = "2001:db8:1::1";
// The web server of the internet access check (tests/vl_ctrl/check_server.py) on HTTP and HTTPS at
// addr, with the certificate of tests/tr069/mkpki.sh's CA for acs.example.test; prepare_pki lays
// out that CA as the device's CA files.
testsupport::Daemon check_server(const std::string &ns, const std::string &addr);
void add_pki(testsupport::Spec &s);

// ---- the configuration ----
// Line 3 the data line (IP profile 0) by DHCPv4, its client's timeout 30 s, and the items given.
std::vector<std::string> dhcp_line(std::vector<std::string> more = {});

// ---- the menu's frames ----
// What a frame from the system must be, and how the failure names it.
struct Want {
  std::string what;
  std::function<bool(const Frame &)> ok;
};
// MSG_MC_IND of the class and instance with that event (body byte 0).
Want ind(unsigned cls, unsigned inst, int event);
// A frame of that name for the virtual line (instance) with that event.
Want vl_frame(const std::string &name, unsigned vl, int event);
// Its body bytes from offset on are these.
bool body_at(const Frame &f, size_t offset, const std::vector<uint8_t> &bytes);

// ---- the operating system ----
struct Os {
  std::vector<std::string> links, addrs, routes, rules, firewall, programs, queues;
};
// What the device's namespace holds: links (name and whether up), addresses, routes and rules of
// both families (every table), the firewall tables (iptables, ip6tables, ebtables; counters left
// out), the programs that run in it besides the test and the menu (their command lines), the
// queues of the sandbox root.
Os os(Topology &t);
// after holds what before held and nothing else (the differences named). Without links: the links,
// and the link-local IPv6 addresses and routes the kernel makes for an interface that is up, left
// out (what the application ending leaves: its interfaces as they were, without what it set).
testing::AssertionResult same(const Os &before, const Os &after, bool links = true);
// Waits until the system holds what it held before (same), and says what differs when it does not.
testing::AssertionResult nothing_left(Topology &t, const Os &before, int timeout_ms = testsupport::kWaitMs,
                                      bool links = true);
// The network namespace of the process ("net:[inode]"), empty when it is gone.
std::string link_ns_of(pid_t pid);
// The command line of every program that runs in the device's namespace, appcore's modules and
// hwstub's programs too.
std::vector<std::string> programs(Topology &t);
// A program whose command line holds the part runs in the device's namespace.
bool runs(Topology &t, const std::string &part);

class Device {
 public:
  explicit Device(const testsupport::Spec &spec) : t(spec) {}

  bool ok() const { return t.ok(); }
  testsupport::Menu &menu() { return t.menu(); }

  // The menu's baseline configuration (tests/main_ctrl/fixtures/baseline_configuration.txt: an
  // Ethernet access profile on eth0, every expectation of it held), then the scenario's items as
  // one list, acknowledged.
  // device_fields: further fields of its device record (u8@43=26 the board's module).
  testing::AssertionResult configure(const std::vector<std::string> &items, const std::string &device_fields = "");
  // A further list of items, acknowledged.
  testing::AssertionResult send_list(const std::vector<std::string> &items);
  // The menu starts (stops) the service of the slot. With confirm_line the menu waits for the
  // physical line's question (MSG_MC_IND of eth0, event 0) and confirms it, as the user does.
  testing::AssertionResult start(int slot, bool confirm_line = true);
  // The data service started as the user does (the menu confirms eth0 when it asks), until its
  // virtual line `vl` and then the service said they are active.
  testing::AssertionResult start_data(unsigned vl);
  // The data service stopped until it and its virtual line `vl` said so, then the physical line.
  testing::AssertionResult stop_data(unsigned vl);
  testing::AssertionResult stop(int slot);
  // The menu stops the service of the slot and waits until it and each line given said they
  // stopped (events 4 and 5).
  testing::AssertionResult stop_service(int slot, const std::vector<unsigned> &lines);
  // The menu stops the physical-line service and waits until eth0 and the service said they
  // stopped.
  testing::AssertionResult stop_physical();
  // The menu waits from the mark for the question of physical line pl (MSG_MC_IND event 0) and
  // confirms it.
  testing::AssertionResult confirm(size_t from, unsigned pl);

  // The index of the next frame the menu gets: sequences below look from a mark on.
  size_t mark();
  // Frames from the system that satisfy the wants in turn, each after the one before, from the
  // mark on; the frames found in *out.
  testing::AssertionResult sequence(size_t from, const std::vector<Want> &wants, std::vector<Frame> *out = nullptr,
                                    int timeout_ms = kLineMs);
  // No frame from the mark on satisfies the want, for ms.
  testing::AssertionResult none(size_t from, const Want &want, int ms = 500);
  // The first frame from the mark on that satisfies the want.
  testing::AssertionResult first(size_t from, const Want &want, Frame *out, int timeout_ms = kLineMs);
  // A note in the menu's transcript (the twin prints it between the frames).
  void say(const std::string &text) { t.menu().command("say " + text); }

  Topology t;
};

// ---- records ----
// An IPv4 address as the menu's records hold it (first octet last).
std::vector<uint8_t> ip_le(const std::string &dotted);
// Bytes of a little-endian 32-bit number.
std::vector<uint8_t> le32_bytes(uint32_t v);
std::string text_at(const Frame &f, size_t offset, size_t n);

// ---- the test types ----
using Bytes = std::vector<uint8_t>;
using Records = std::vector<Bytes>;
using V = std::vector<int>;
// The test instance the menu uses, and the message class of its records and indications.
inline constexpr unsigned kTest = 3, kTestClass = 3;

// A test type run from the menu on a test instance over the line of a service.
class TestRun {
 public:
  // service_b: the second service of a two-port test (15: none); inst: the test instance (tests on
  // instances of their own run side by side).
  explicit TestRun(Device &d, int service = kData, int service_b = 15, unsigned inst = kTest)
      : d_(d), service_(service), service_b_(service_b), inst_(inst) {}

  // The menu starts (event 1), stops (2) or releases (3) the test of the type on its instance, over
  // the line of the service given; extra: further bytes of the request (hex).
  void request(uint8_t event, uint8_t type, const std::string &extra = "");
  void start(uint8_t type, const std::string &extra = "") {
    from_ = d_.mark();
    request(1, type, extra);
  }
  // The menu's request given whole (its bytes in hex), taken as the test's start.
  void start_hex(const std::string &hex);
  // Starts the test and returns its records up to and with the end record.
  Records run(uint8_t type, int timeout_ms = 60000, const std::string &extra = "") {
    start(type, extra);
    return to_end(timeout_ms);
  }
  // The test's records from its start on, up to and with the end record (record id 0).
  Records to_end(int timeout_ms = 60000);
  // A record of that id from the test's start on.
  Bytes record(uint8_t id, int timeout_ms = 60000);
  // The test said it ended (event 5); the menu releases it and it is released (6).
  testing::AssertionResult release(uint8_t type);
  // The test's records from its start on, as far as they came.
  Records so_far();
  size_t from() const { return from_; }
  // The log of a program the device ran ($ROOT/var/log/PROGRAM.log).
  std::string log(const std::string &program);

 private:
  Device &d_;
  int service_, service_b_;
  unsigned inst_;
  size_t from_ = 0;
};

uint32_t u32_at(const Bytes &b, size_t at);
int u16_at(const Bytes &b, size_t at);
// The record ids of the records.
V ids(const Records &recs);
// A test command a hardware control program (hwstub) received: the body's start as hwstub logs it
// ("body[N]=HEX"), by the program and queue named ("opm_ctrl/64").
testing::AssertionResult program_got(Topology &t, const std::string &body, const std::string &by);
// A record of that id of the device tests (MSG_MC_DEVICE_TEST).
Want device_record(uint8_t id);

// The VoIP engine stand-in (sim/voipengine) in the device's namespace, in one mode, for one phase of
// a scenario: it joins the queue ext_voip as the device's engine does.
class Engine {
 public:
  Engine(Topology &t, std::vector<std::string> mode);
  ~Engine() { end(); }
  bool ok() const { return pid_ > 0; }
  // SIGTERM, and it ended (its queue goes with it).
  bool end();
  std::string log();

 private:
  Topology &t_;
  pid_t pid_ = -1;
};

}  // namespace scenario
