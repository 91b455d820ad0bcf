// The router (slot 5) and the bridge (slot 4) in sv_ctrl's message handling: the commands they run
// are recorded by the network seam's recorder, their programs' control processes are recorded and
// stand in by a child that ends at once; the test plays the programs' reports, vl_ctrl and test_ctrl.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "service/router/ssv_router.h"
#include "service/sv_fixture.h"
#include "support/netsys_record.h"
#include "support/sandbox.h"

namespace svtest {
namespace {

// Each started program's argv joined by single spaces, in start order. SetUp clears it, and tests
// clear it again right before the step whose starts they check through front(), back() or the
// size.
std::vector<std::string> g_programs;
// Whole copies of the control-process descriptions. failure_says and failure_text later work from
// these copies. SetUp does not clear this vector, so each test that indexes it clears it first.
std::vector<CTRL_PROCESS_TYPE> g_ctrls;  // as the starts gave them

// The control process: a child that ends at once, so that the end report can collect it.
pid_t record_program(const CTRL_PROCESS_TYPE *c) {
  // The description is copied by value, so the pointer the starter passes is not needed after this
  // call returns.
  g_ctrls.push_back(*c);
  std::string line;
  // Walks argv up to its nullptr terminator with no leading space. For example,
  // {"load_router_modules", "5060", "554", nullptr} becomes "load_router_modules 5060 554".
  for (const char *const *a = c->ppcArgv; *a != nullptr; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  g_programs.push_back(line);
  // The router gets the pid of a real child that has already exited, so its end can be collected.
  // TearDown reaps these children without blocking.
  const pid_t pid = fork();
  // _exit skips the parent's atexit handlers and stdio flushing, which the forked copy of the test
  // binary must not run.
  if (pid == 0) _exit(0);
  return pid;
}

// A virtual line as the tests hand it to the router in an activation. line_record lays it out at
// the offsets the router reads.
struct Line {
  uint8_t vl;
  // line_record writes these four bytes reversed into bytes 6 to 9 of the record.
  std::vector<uint8_t> addr;  // dotted order
  // An empty ifname2 leaves the second name field all zero, as the VoIP and plain LAN lines have
  // it.
  std::string ifname, ifname2;
  // The data and IPv6 lines set 2 here. The VoIP and plain LAN lines keep 0, and the tests expect
  // no ip6tables rule for the VoIP line.
  uint8_t ip_version = 0;
  // first_port 0 means no port range, so neither the range flag nor the ports are written.
  uint16_t first_port = 0, last_port = 0;
};

std::vector<uint8_t> line_record(const Line &l) {
  // Zero-filled to the full union size, so every field the test does not set reads as zero and the
  // copied names need no explicit terminator.
  std::vector<uint8_t> u(CC_COMMON_UNION_SIZE, 0);
  for (int b = 0; b < 4; ++b) u[6 + b] = l.addr[3 - b];
  // The two name fields start 20 bytes apart, at 1752 and 1772.
  std::copy(l.ifname.begin(), l.ifname.end(), u.begin() + 1752);
  std::copy(l.ifname2.begin(), l.ifname2.end(), u.begin() + 1772);
  u[268] = l.ip_version;
  if (l.first_port != 0) {
    u[1980] = 1;
    put_be16(&u[1981], l.first_port);
    put_be16(&u[1983], l.last_port);
  }
  return u;
}

// Drives the router and bridge through sv_ctrl's handler. Program starts are recorded, commands
// are recorded by rec, and the messages sent out are read back per queue with take().
class RouterTest : public SvTest {
 public:
  void SetUp() override {
    SvTest::SetUp();
    // Only the program list is reset here; g_ctrls keeps what earlier tests recorded.
    g_programs.clear();
    // From here on, every program start goes to record_program, so no real program runs in these
    // tests.
    program_set_starter(record_program);
    select_access(3, 2);  // Ethernet, router mode
    list_vl(0, 3);
    list_vl(1, 5);
    IP_ROUTER_SETTINGS_TYPE &s = conf().a1tIpProfile[0].tRouterSettings;
    // These two values are the arguments of load_router_modules. 5060 is also the port in the VoIP
    // line's mangle and TOS rules.
    s.w74.set(5060);
    s.w79.set(554);
    s.ab76[1] = 1;  // IPv6 firewall
    uint8_t *ip = reinterpret_cast<uint8_t *>(&conf().a1tIpProfile[0]);
    // Byte offsets inside the IP profile, written raw because the tests set them by position.
    ip[188] = 0;  // media TOS: mode 0, value 184
    ip[189] = 184;
    ip[192] = 1;  // signalling TOS: mode 1, DSCP 26
    // DSCP 26 shifted left by two gives the TOS 104 that the rule for port 5060 sets. The media
    // value 184 is used as it stands in the sip-helper rule.
    ip[194] = 26;
    // Called after the edits above, so whatever the router derives from the configuration follows
    // them.
    update_configured_vl_flags(&conf());
  }
  void TearDown() override {
    // Loops until no exited child is left. WNOHANG keeps it from blocking on children that still
    // run.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    SvTest::TearDown();
  }

  // A control process's report; without a pid given, of a program that ran and has ended (its pid
  // is looked at only against a start report that was taken).
  static constexpr uint32_t kEndedProgram = 4242;
  void report(uint8_t event, uint32_t pid = kEndedProgram) {
    // Body layout: event at byte 0, then the pid big-endian in bytes 1 to 4, with the rest zero.
    std::vector<uint8_t> body(CE_SERVICE_COMMON_BODY, 0);
    body[0] = event;
    put_be32(&body[1], pid);
    deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, SV_SERVICE_ROUTER, body));
  }
  // The router started by the user, its modules loaded.
  void start_loaded() {
    // The order is required: the policy and the line requests follow only the load-ended report,
    // as the first test shows.
    start(SV_SERVICE_ROUTER);
    report(CE_SV_EV_ROUTER_LOAD_ENDED);
  }
  void up(const Line &l) { cc(IPC_VL_CTRL, SV_SERVICE_ROUTER, CC_EV_ACTIVATED, 0, l.vl, line_record(l)); }
  // The same without handing sv_ctrl its own messages.
  void up_held(const Line &l) {
    // The same activation that up() sends, built by hand, because this path must bypass the
    // fixture's delivery.
    std::vector<uint8_t> body(1 + CC_COMMON_UNION_SIZE, 0);
    body[0] = CC_EV_ACTIVATED;
    const std::vector<uint8_t> u = line_record(l);
    std::copy(u.begin(), u.end(), body.begin() + 1);
    LX_MSG_TYPE *m = msg(MSG_CC_COMMON, IPC_VL_CTRL, SV_SERVICE_ROUTER, body);
    // The line id goes in the control header, not in the body.
    m->tCtrl.bVlId = l.vl;
    // Calling sv_handle directly leaves the messages sv_ctrl sends itself queued until pump().
    // This lets a test hold the router inside one line's reconfiguration.
    sv_handle(ctx, m);
  }
  // dns_ctrl answers each DNS service request of the LAN side; their use bytes (1 use, 0 release).
  std::vector<int> dns_answers() {
    std::vector<int> uses;
    for (const Sent &s : take(IPC_DNS_CTRL)) {
      // Only event 4 of MSG_CC_DNS_COMMON is a service request; any other message to dns_ctrl is
      // dropped unanswered.
      if (!s.is(MSG_CC_DNS_COMMON) || s.event() != 4) continue;
      // Byte 16 of the sent message is the use byte. A test thus sees {1} once the LAN side comes
      // up and {0} at the stop.
      uses.push_back(s.at(16));
      std::vector<uint8_t> body(1 + CC_DNS_COMMON_UNION_SIZE, 0);
      // Each request is answered with event 5 and a zero union, which lets the router go on.
      body[0] = 5;
      deliver(msg(MSG_CC_DNS_COMMON, IPC_DNS_CTRL, SV_SERVICE_ROUTER, body));
    }
    return uses;
  }
  // What the commands did since the last take, as command lines.
  std::vector<std::string> commands() { return rec.take_lines(); }
  static size_t count(const std::vector<std::string> &lines, const std::string &part) {
    // Counts lines containing part anywhere, so a short part such as "wan3" counts every rule that
    // names the interface.
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // The router's line requests to vl_ctrl: {event, line}.
  std::vector<std::pair<int, int>> router_lines() {
    std::vector<Sent> got = take(IPC_VL_CTRL);
    // Byte 6 names the sending service. Requests of other services, such as the bridge's, are
    // dropped here.
    got.erase(std::remove_if(got.begin(), got.end(), [](const Sent &m) { return m.at(6) != SV_SERVICE_ROUTER; }),
              got.end());
    // Returns {event, line} pairs. The tests see event 7 at starts and 9 at stops.
    return line_requests(got);
  }
  static bool unload_nat(const std::string &program) {
    const std::string tail = "/usr/appl/unload_nat";
    // A suffix test, so the sandbox prefix before /usr/appl does not matter. A shorter string is
    // never a match.
    return program.size() >= tail.size() && program.compare(program.size() - tail.size(), tail.size(), tail) == 0;
  }
  // The MSG_CE_SERVICE_COMMON events sv_ctrl sent itself for the router: {event, line}.
  std::vector<std::pair<int, int>> router_events() {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : own) {
      // The recurring ready event is left out, so the lists hold only reconfiguration-done and
      // line-down events, with the line from byte 9.
      if (s.is(MSG_CE_SERVICE_COMMON) && s.at(6) == SV_SERVICE_ROUTER && s.event() != CE_SV_EV_ROUTER_READY) {
        out.emplace_back(s.event(), s.at(9));
      }
    }
    // Cleared on each call, so every call returns only the events since the previous one.
    own.clear();
    return out;
  }

  // The network seam's recorder; commands() drains its command lines.
  testsupport::NetsysRecord rec;
  const Line data{3, {192, 0, 2, 2}, "wan3", "wan3", 2, 1024, 2047};
  const Line voip{5, {198, 51, 100, 2}, "wan5", "", 0};
  // The LAN line. The VoIP rules wait for it because they match on its interface (-i lan0).
  const Line lan{VL_ROUTER_LAN, {10, 0, 0, 1}, "lan0", "", 0};
};

TEST_F(RouterTest, StartLoadsTheModulesFirstThenSetsThePolicyAndRequestsTheLines) {
  start(SV_SERVICE_ROUTER);
  ASSERT_FALSE(g_programs.empty());
  // The load program runs before anything else. Until its end report there is no command and no
  // line request.
  EXPECT_EQ(g_programs.front(), "load_router_modules 5060 554");
  EXPECT_TRUE(router_lines().empty()) << "no line before the modules are loaded";
  EXPECT_TRUE(commands().empty());
  // Trace indication 0 at the start. 2 follows after the load, and the stop sends 4 and 5.
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), SV_SERVICE_ROUTER), (std::vector<int>{0}));

  report(CE_SV_EV_ROUTER_LOAD_ENDED);
  const std::vector<std::string> policy = commands();
  EXPECT_EQ(count(policy, "/usr/sbin/iptables -F -t nat"), 1u);
  EXPECT_EQ(count(policy, "/usr/sbin/ip6tables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"), 1u);
  // With the IPv6 firewall switch set in SetUp, the policy has no rule matching "NEW,INVALID".
  EXPECT_EQ(count(policy, "NEW,INVALID"), 0u) << "the IPv6 firewall is on";
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), SV_SERVICE_ROUTER), (std::vector<int>{2}));
  // Lines are requested in this order: 3, then 5, then the LAN line.
  EXPECT_EQ(router_lines(), (std::vector<std::pair<int, int>>{{7, 3}, {7, 5}, {7, VL_ROUTER_LAN}}));
}

// A data line in PPP routing mode (connection type 1, the PPP profile that byte 1 of its record
// names has the routing switch): the address-translation table is not flushed and the line gets no
// source translation.
TEST_F(RouterTest, APppRoutedDataLineKeepsTheTranslationTableAndGetsNoSnat) {
  auto *rec3 = reinterpret_cast<uint8_t *>(&conf().a1tVirtualProfile[3]);
  conf().a1tVirtualProfile[3].bConnectionType = 1;
  rec3[1] = 4;  // PPP profile 4: routing switch on
  rec3[2] = 0;  // profile 0 has it off
  conf().a1tPppProfile[4].bFixedAddress = 1;
  start_loaded();
  // The routed PPP line already changes the policy at load time: the nat table is not flushed.
  EXPECT_EQ(count(commands(), "/usr/sbin/iptables -F -t nat"), 0u);
  up(data);
  const std::vector<std::string> c = commands();
  EXPECT_EQ(count(c, "SNAT"), 0u);
  // The MSS clamp is still installed for the line.
  EXPECT_EQ(count(c, "TCPMSS"), 1u);
}

TEST_F(RouterTest, LinesUpInstallTheirRulesOnceAndTheVoipRulesWaitForTheLanLine) {
  start_loaded();
  // Drops the policy commands of the load, so only the line's own rules are counted next.
  commands();
  up(data);
  std::vector<std::string> c = commands();
  EXPECT_EQ(count(c, "/usr/sbin/iptables -I FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"), 1u);
  for (const char *proto : {"udp", "tcp", "icmp"}) {
    EXPECT_EQ(count(c, std::string("/usr/sbin/iptables -t nat -A POSTROUTING -p ") + proto +
                           " -o wan3 -j SNAT --to 192.0.2.2:1024-2047"),
              1u)
        << proto;
  }
  // IPv6 traffic from wan3 not bound for fd00::/8 is dropped in FORWARD.
  EXPECT_EQ(count(c, "/usr/sbin/ip6tables -A FORWARD -i wan3 ! -d fd00::/8 -j DROP"), 1u);
  // One reconfiguration-done event per line, carrying the line id.
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_RECONF_DONE, 3}}));

  up(voip);
  // The VoIP line's activation is taken, but its rules need the LAN interface, so nothing naming
  // wan5 is run yet.
  EXPECT_EQ(count(commands(), "wan5"), 0u) << "the LAN line is not up yet";
  up(lan);
  // The LAN line's arrival both triggers the DNS request and releases the deferred VoIP rules
  // below.
  EXPECT_EQ(dns_answers(), (std::vector<int>{1})) << "the LAN line uses the DNS forwarder";
  c = commands();
  EXPECT_EQ(count(c, "/usr/sbin/iptables -t nat -A POSTROUTING -m mark --mark 1 -o wan5 -j SNAT --to 198.51.100.2"), 1u);
  EXPECT_EQ(count(c, "/usr/sbin/iptables -t mangle -A PREROUTING -p udp --dport 5060 -i lan0 -j MARK --set-mark 1"), 1u);
  EXPECT_EQ(count(c, "/usr/sbin/iptables -t mangle -A POSTROUTING -m helper --helper sip -j TOS --set-tos 184"), 1u);
  EXPECT_EQ(count(c, "/usr/sbin/iptables -t mangle -A POSTROUTING -p udp --dport 5060 -j TOS --set-tos 104"), 1u);
  EXPECT_EQ(count(c, "-j CLASSIFY --set-class 0:5"), 1u);
  EXPECT_EQ(count(c, "-j CLASSIFY --set-class 0:6"), 1u);
  // The VoIP line has ip_version 0, so it gets no IPv6 rule.
  EXPECT_EQ(count(c, "ip6tables"), 0u) << "the VoIP line has no IPv6";
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_RECONF_DONE, 5},
                                                               {CE_SV_EV_ROUTER_RECONF_DONE, VL_ROUTER_LAN}}));
}

TEST_F(RouterTest, ALineUpDuringAReconfigurationIsQueuedOnceAndReplayedAfterIt) {
  start_loaded();
  up(lan);
  // Answers the LAN line's DNS request now, so it is not counted by the dns_answers check below.
  dns_answers();
  own.clear();
  commands();
  up_held(data);  // its sub-modules' ready reports stay in the queue
  up_held(voip);
  up_held(voip);
  EXPECT_EQ(ssv_router_main_queued(), 1u) << "the same message is not queued twice";
  std::vector<std::string> c = commands();
  EXPECT_EQ(count(c, "-o wan3 -j SNAT"), 3u);
  EXPECT_EQ(count(c, "wan5"), 0u) << "nothing of line 5 before line 3 is done";
  EXPECT_EQ(dns_answers(), (std::vector<int>{1})) << "the first WAN line makes the DNS forwarder usable";
  pump();
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_RECONF_DONE, 3},
                                                               {CE_SV_EV_ROUTER_RECONF_DONE, 5}}));
  EXPECT_EQ(ssv_router_main_queued(), 0u);
  c = commands();
  EXPECT_EQ(count(c, "-j MARK --set-mark 1"), 2u) << "helper and port mark, each once";
  EXPECT_EQ(count(c, "wan3"), 0u) << "no rule twice";
}

TEST_F(RouterTest, ALostLineIsReleasedWithItsRulesRemoved) {
  start_loaded();
  up(data);
  router_events();
  commands();
  cc(IPC_VL_CTRL, SV_SERVICE_ROUTER, CC_EV_FAILED, 0, data.vl, {0, 0, 0, 7, 1, 0});
  const std::vector<std::string> c = commands();
  // The removal mirrors the install with -D, including the exact SNAT range.
  EXPECT_EQ(count(c, "/usr/sbin/iptables -D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS"), 1u);
  EXPECT_EQ(count(c, "/usr/sbin/iptables -t nat -D POSTROUTING -p icmp -o wan3 -j SNAT --to 192.0.2.2:1024-2047"), 1u);
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_VL_DOWN, 3}}));
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)).back(), (std::pair<int, int>{9, 3}));
}

TEST_F(RouterTest, AnInterfaceNameThatIsNoNameGetsNoCommandAndOneLogLine) {
  start_loaded();
  commands();
  Line bad = data;
  // A space and a semicolon make the name unusable for a command line.
  bad.ifname = "wan 3;x";
  bad.ifname2 = "wan 3;x";
  up(bad);
  const std::vector<std::string> c = commands();
  // No command names the interface at all; the rules that need no name still run.
  EXPECT_EQ(count(c, "wan"), 0u);
  EXPECT_EQ(count(c, "TCPMSS"), 1u) << "the rule without a name is still installed";
  EXPECT_EQ(log_count("no usable interface name"), 1u);
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_RECONF_DONE, 3}}));
}

TEST_F(RouterTest, ALineThatKeepsDroppingIsRequestedAgainAtOnceThenAfterAGrowingDelay) {
  start_loaded();
  take(IPC_VL_CTRL);
  up(data);
  cc(IPC_VL_CTRL, SV_SERVICE_ROUTER, CC_EV_DEACTIVATED, 0, data.vl);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (std::vector<std::pair<int, int>>{{7, 3}})) << "at once";
  take(IPC_TIMER);
  up(data);
  cc(IPC_VL_CTRL, SV_SERVICE_ROUTER, CC_EV_DEACTIVATED, 0, data.vl);
  // A second drop soon after the first: the request is deferred to a retry timer instead.
  EXPECT_TRUE(line_requests(take(IPC_VL_CTRL)).empty()) << "dropped again soon: it waits";
  const std::vector<Sent> timers = take(IPC_TIMER);
  ASSERT_FALSE(timers.empty());
  const Sent &t = timers.back();
  ASSERT_TRUE(t.is(MSG_TIMER_START));
  // The timer handle starts at byte 15 of the sent message, and its first two bytes big-endian are
  // the timer id.
  EXPECT_EQ(get_be16(&t.bytes[15]), SSV_ROUTER_TIMER_RETRY);
  // The 32-bit value 22 bytes into the handle is the delay, expected at 2000 within 100.
  EXPECT_NEAR(static_cast<double>(get_be32(&t.bytes[15 + 22])), 2000.0, 100.0);
  // The timer runs out: the line is requested.
  std::vector<uint8_t> body(t.bytes.begin() + 15, t.bytes.begin() + 15 + TIMER_HANDLE_SIZE);
  // Real time passes beyond the 2000 delay before the expiry is delivered.
  usleep(2100 * 1000);
  deliver(msg(MSG_EXPIRY, IPC_TIMER, 0, body));
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (std::vector<std::pair<int, int>>{{7, 3}}));
}

TEST_F(RouterTest, AThroughModeTestGetsTheRouterWithoutTheMenuAndReleasesIt) {
  // A test's activation straight from test_ctrl, with test id 1 and byte 38, bypassing the menu's
  // start.
  LX_MSG_TYPE *m = msg(MSG_CC_COMMON, IPC_TEST_CTRL, SV_SERVICE_ROUTER, std::vector<uint8_t>(1 + CC_COMMON_UNION_SIZE));
  m->abBody[0] = CC_EV_ACTIVATE;
  m->tCtrl.bTestId = 1;
  m->tCtrl.bAddr8 = 38;
  deliver(m);
  report(CE_SV_EV_ROUTER_LOAD_ENDED);
  // A test-started router sends the menu no trace indications.
  EXPECT_TRUE(inds(take(IPC_TRACE_CTRL), SV_SERVICE_ROUTER).empty());
  const auto req = line_requests(take(IPC_VL_CTRL));
  // The test's own internal line is requested along with the configured ones.
  EXPECT_NE(std::find(req.begin(), req.end(), std::pair<int, int>{7, VL_INTERN_1}), req.end());
  up(data);
  EXPECT_TRUE(test_events(take(IPC_TEST_CTRL), 1).empty()) << "line 39 is not up yet";
  up(Line{VL_INTERN_1, {10, 39, 0, 1}, "thr0", "", 0});
  EXPECT_EQ(dns_answers(), (std::vector<int>{1}));
  std::vector<Sent> got = take(IPC_TEST_CTRL);
  // Events 13 and then 8 go to test 1. The bytes checked below are as the router fills them in
  // event 8.
  ASSERT_EQ(test_events(got, 1), (std::vector<int>{13, 8}));
  EXPECT_EQ(got[1].at(17), 2);
  EXPECT_EQ(got[1].at(18), 1);
  EXPECT_EQ(got[1].at(16 + SV_TEST_INFO_TEST_AT), 1);

  // The matching deactivation from the same test id and byte.
  m = msg(MSG_CC_COMMON, IPC_TEST_CTRL, SV_SERVICE_ROUTER, std::vector<uint8_t>(1 + CC_COMMON_UNION_SIZE));
  m->abBody[0] = CC_EV_DEACTIVATE;
  m->tCtrl.bTestId = 1;
  m->tCtrl.bAddr8 = 38;
  deliver(m);
  // The DNS release goes out before the unloading ends.
  EXPECT_EQ(dns_answers(), (std::vector<int>{0})) << "the DNS forwarder released first";
  report(CE_SV_EV_ROUTER_UNLOAD_ENDED);
  const auto down = line_requests(take(IPC_VL_CTRL));
  EXPECT_NE(std::find(down.begin(), down.end(), std::pair<int, int>{9, VL_INTERN_1}), down.end());
  // After the unload report the lines are released, but the test's answer waits for their down
  // reports.
  EXPECT_TRUE(test_events(take(IPC_TEST_CTRL), 1).empty()) << "answered once the line is down";
  for (const auto &[e, vl] : down) line_down(SV_SERVICE_ROUTER, static_cast<uint8_t>(vl));
  EXPECT_EQ(test_events(take(IPC_TEST_CTRL), 1), (std::vector<int>{10}));
  // State 0: the service is idle again.
  EXPECT_EQ(state(SV_SERVICE_ROUTER), 0u);
}

TEST_F(RouterTest, UserStopRemovesTheRulesUnloadsAndOnlyThenTakesTheLinesDown) {
  start_loaded();
  up(data);
  take(IPC_VL_CTRL);
  take(IPC_TRACE_CTRL);
  commands();
  stop(SV_SERVICE_ROUTER);
  const std::vector<std::string> c = commands();
  EXPECT_EQ(count(c, "-t nat -D POSTROUTING"), 3u);
  EXPECT_EQ(count(c, "/usr/sbin/ip6tables -D INPUT -i wan3 -j DROP"), 1u);
  EXPECT_EQ(count(c, "/usr/sbin/iptables -F FORWARD"), 1u) << "the clean-up";
  // The unloading program is the last one started.
  EXPECT_TRUE(unload_nat(g_programs.back())) << g_programs.back();
  // Lines go down only after the unload's end report, and then in the order 3, 5, LAN.
  EXPECT_TRUE(router_lines().empty()) << "no line down before the unloading ended";
  report(CE_SV_EV_ROUTER_UNLOAD_ENDED);
  const auto down = router_lines();
  EXPECT_EQ(down, (std::vector<std::pair<int, int>>{{9, 3}, {9, 5}, {9, VL_ROUTER_LAN}}));
  for (const auto &[e, vl] : down) line_down(SV_SERVICE_ROUTER, static_cast<uint8_t>(vl));
  // 4 and 5 follow the stop, and 5 comes only after every line is down.
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), SV_SERVICE_ROUTER), (std::vector<int>{4, 5}));
  EXPECT_EQ(state(SV_SERVICE_ROUTER), 0u);
}

TEST_F(RouterTest, AStopWhileLoadingUnloadsWithoutAnyPolicy) {
  start(SV_SERVICE_ROUTER);
  // A stop that arrives before the load's end report.
  stop(SV_SERVICE_ROUTER);
  report(CE_SV_EV_ROUTER_LOAD_ENDED);
  const std::vector<std::string> c = commands();
  // No "-A" command at all: the policy and rules are skipped, and the router goes straight to
  // unloading.
  EXPECT_EQ(count(c, "-A "), 0u) << "no policy, no rule";
  EXPECT_TRUE(unload_nat(g_programs.back())) << g_programs.back();
  report(CE_SV_EV_ROUTER_UNLOAD_ENDED);
  // There is no indication 2, because the router never reached the loaded state.
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), SV_SERVICE_ROUTER), (std::vector<int>{0, 4, 5}));
  EXPECT_TRUE(router_lines().empty());
  EXPECT_EQ(state(SV_SERVICE_ROUTER), 0u);
}

TEST_F(RouterTest, ALoadingThatTimesOutEndsTheServiceAndTheNextStartWorks) {
  start(SV_SERVICE_ROUTER);
  // The loading guard's handle, read straight from the router's data rather than from the sent
  // timer message.
  const SSV_ROUTER_DATA_TYPE &r = ssv_router_data();
  std::vector<uint8_t> handle(TIMER_HANDLE_SIZE);
  memcpy(handle.data(), &r.tTimer, TIMER_HANDLE_SIZE);
  EXPECT_EQ(get_be16(handle.data()), SSV_ROUTER_TIMER_LOAD);
  // Delivering the expiry stands for the load script taking too long.
  deliver(msg(MSG_EXPIRY, IPC_TIMER, 0, handle));
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(inds(menu, SV_SERVICE_ROUTER), (std::vector<int>{0, 4, 5}));
  std::vector<int> errors;
  for (const Sent &s : menu) {
    if (s.is(MSG_MC_SYSTEM_ERROR)) errors.push_back(s.event());
  }
  EXPECT_EQ(errors.size(), 2u) << "the common sub-module's and the router main's";
  EXPECT_EQ(state(SV_SERVICE_ROUTER), 0u);
  // The script ends late: reaped, nothing else.
  report(CE_SV_EV_ROUTER_LOAD_ENDED);
  // tStale tracks the timed-out script. After its late end report it no longer counts as running.
  EXPECT_FALSE(program_running(&r.tStale));
  start(SV_SERVICE_ROUTER);
  // A fresh start after the timeout behaves normally: indications 0 and then 2.
  report(CE_SV_EV_ROUTER_LOAD_ENDED);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), SV_SERVICE_ROUTER), (std::vector<int>{0, 2}));
}

TEST_F(RouterTest, ATestLeavingARouterTheUserStillWantsChangesNoRuleAndTakesOnlyItsLineDown) {
  start_loaded();
  up(data);
  up(lan);
  dns_answers();
  LX_MSG_TYPE *m = msg(MSG_CC_COMMON, IPC_TEST_CTRL, SV_SERVICE_ROUTER, std::vector<uint8_t>(1 + CC_COMMON_UNION_SIZE));
  m->abBody[0] = CC_EV_ACTIVATE;
  m->tCtrl.bTestId = 2;
  m->tCtrl.bAddr8 = 37;
  // Test 2 activates a router the user started earlier, so the request list holds the user's lines
  // again plus the internal line.
  deliver(m);
  EXPECT_EQ(router_lines(), (std::vector<std::pair<int, int>>{{7, 3}, {7, 5}, {7, VL_ROUTER_LAN}, {7, VL_INTERN_1}}));
  up(Line{VL_INTERN_1, {10, 39, 0, 1}, "thr0", "", 0});
  EXPECT_EQ(test_events(take(IPC_TEST_CTRL), 2), (std::vector<int>{13, 8}));
  commands();
  m = msg(MSG_CC_COMMON, IPC_TEST_CTRL, SV_SERVICE_ROUTER, std::vector<uint8_t>(1 + CC_COMMON_UNION_SIZE));
  m->abBody[0] = CC_EV_DEACTIVATE;
  m->tCtrl.bTestId = 2;
  m->tCtrl.bAddr8 = 37;
  deliver(m);
  // The deactivation runs no command: the user's rules stay.
  EXPECT_TRUE(commands().empty()) << "the data line's rules stay for the user";
  EXPECT_EQ(router_lines(), (std::vector<std::pair<int, int>>{{9, VL_INTERN_1}}));
  line_down(SV_SERVICE_ROUTER, VL_INTERN_1);
  EXPECT_EQ(test_events(take(IPC_TEST_CTRL), 2), (std::vector<int>{10}));
  // Only the internal line is released, and it is not requested again afterwards.
  EXPECT_TRUE(router_lines().empty()) << "a line taken down on purpose stays down";
  // The router remains activated for its user.
  EXPECT_EQ(ssv_state_of(SV_SERVICE_ROUTER), SSV_ROUTER_MAIN_STATE_ACTIVATED);
}

// The LAN side with IPv6: the test process stands for the programs' control processes, the programs
// are its children that wait for a signal.
class RouterLanTest : public RouterTest {
 public:
  // Records the start but forks nothing. The router is given the test's own pid, and programs are
  // forked separately by program().
  static pid_t record_here(const CTRL_PROCESS_TYPE *c) {
    record_program(c);
    return getpid();
  }
  void SetUp() override {
    RouterTest::SetUp();
    // Replaces record_program, which RouterTest::SetUp installed.
    program_set_starter(record_here);
    // radvd.conf is written in this directory.
    mkdir(here_->path("etc").c_str(), 0755);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      // SIGKILL followed by a blocking wait for every program child still known, so none outlives
      // the test.
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    RouterTest::TearDown();
  }
  pid_t program() {
    const pid_t p = fork();
    if (p == 0) {
      // pause() returns only when a signal is handled; an unhandled terminating signal ends the
      // child, so it lives until a signal kills it.
      for (;;) pause();
    }
    // Remembered for ended_by and TearDown.
    children_.push_back(p);
    return p;
  }
  // The signal that ended the program, 0 when it still runs after 10 s.
  int ended_by(pid_t p) {
    int status = 0;
    for (int n = 0; n < 1000; ++n) {
      if (waitpid(p, &status, WNOHANG) == p) {
        children_.erase(std::find(children_.begin(), children_.end(), p));
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      usleep(10 * 1000);
    }
    return 0;
  }
  // A line with IPv6; the data line with its delegated prefix and gateway.
  void up6(const Line &l, bool wan) {
    std::vector<uint8_t> u = line_record(l);
    // Only the WAN side carries the IPv6 fields below: an address at 110, the byte at 127, the
    // lifetimes, and at 421/422 the flag and gateway that appear as "ip -6 route add default via
    // fe80:...:0001 dev wan3".
    if (wan) {
      IPV6_ADDR_NUMB_TYPE a{};
      ipv6_addr_str_to_numb(&a, "2001:db8:1:200::");
      std::copy(a.abAddr, a.abAddr + 16, u.begin() + 110);
      u[127] = 56;
      put_be32(&u[131], 3600);  // preferred
      put_be32(&u[135], 7200);  // valid
      u[421] = 1;
      ipv6_addr_str_to_numb(&a, "fe80::1");
      std::copy(a.abAddr, a.abAddr + 16, u.begin() + 422);
    }
    cc(IPC_VL_CTRL, SV_SERVICE_ROUTER, CC_EV_ACTIVATED, 0, l.vl, u);
  }
  // ipv6e_ctrl reports a global address of the interface from a router advertisement.
  void advertised(const char *ifname, const char *addr) {
    std::vector<uint8_t> body(41, 0);
    // Body: interface name from byte 1 and the address from byte 21. Byte 40 is 14, which the
    // router takes, while 0 is ignored in the management test.
    std::copy(ifname, ifname + strlen(ifname), body.begin() + 1);
    IPV6_ADDR_NUMB_TYPE a{};
    ipv6_addr_str_to_numb(&a, addr);
    std::copy(a.abAddr, a.abAddr + 16, body.begin() + 21);
    body[40] = 14;
    deliver(msg(MSG_CE_IPV6_COMMON, IPC_IPV6E_CTRL, SV_SERVICE_ROUTER, body));
  }
  std::string file(const char *rel) {
    // A missing file reads as an empty string.
    std::ifstream f(here_->path(rel));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static std::string golden(const char *name) {
    std::ifstream f(std::string(SIP_GOLDEN_DIR) + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The radvdump registrations sent to ipv6e_ctrl: {add byte, interface}.
  std::vector<std::pair<int, std::string>> radvdump_requests() {
    std::vector<std::pair<int, std::string>> out;
    // Byte 36 is the add flag (1 register, 0 unregister). The name from byte 16 is read through
    // strnlen, so a full 20-byte name needs no terminator.
    for (const Sent &s : take(IPC_IPV6E_CTRL)) {
      out.emplace_back(s.at(36), std::string(reinterpret_cast<const char *>(&s.bytes[16]),
                                             strnlen(reinterpret_cast<const char *>(&s.bytes[16]), 20)));
    }
    return out;
  }
  // The pid of the youngest program child (the running radvd in these tests).
  uint32_t g_radvd_pid() const { return static_cast<uint32_t>(children_.back()); }
  std::vector<pid_t> children_;
  const Line data6{3, {192, 0, 2, 2}, "wan3", "wan3", 2};
  // The LAN line with a second name and version 2, so the LAN programs are started for it.
  const Line lan6{VL_ROUTER_LAN, {10, 0, 0, 1}, "lan22", "lan22", 2};
};

TEST_F(RouterLanTest, TheDataLinesPrefixIsAdvertisedAndTheDhcpServerNamesTheLanAddressAndAllEndsAtTheStop) {
  start_loaded();
  up6(data6, true);
  commands();
  // Cleared after the WAN line, so only the LAN side's starts are counted.
  g_programs.clear();
  up6(lan6, false);
  ASSERT_EQ(g_programs.size(), 1u);
  // The only start for the LAN line is radvd, with its configuration file in the sandbox.
  EXPECT_EQ(g_programs[0], "radvd -n -d 1 -C " + here_->path("etc/radvd.conf") + " -logmethod=console");
  EXPECT_EQ(file("etc/radvd.conf"), golden("radvd_lan22.conf"));
  using Reg = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(radvdump_requests(), (Reg{{1, "lan22"}}));
  EXPECT_EQ(count(commands(), "echo 1 > /proc/sys/net/ipv4/ip_forward"), 1u);
  const pid_t radvd = program();
  // Event 10 carries radvd's start with the pid of a paused child, which the router can later
  // signal.
  report(10, static_cast<uint32_t>(radvd));
  EXPECT_EQ(dns_answers(), (std::vector<int>{1}));
  // DHCPv6 has to wait until the LAN address arrives.
  EXPECT_EQ(g_programs.size(), 1u) << "no DHCPv6 server before the LAN address is known";

  // The advertised LAN address turns on IPv6 forwarding, sets the default route and accept_ra, and
  // starts the DHCPv6 server.
  advertised("lan22", "2001:db8:1:200::1");
  std::vector<std::string> c = commands();
  EXPECT_EQ(count(c, "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding"), 1u);
  EXPECT_EQ(count(c, "ip -6 route add default via fe80:0000:0000:0000:0000:0000:0000:0001 dev wan3"), 1u);
  EXPECT_EQ(count(c, "echo 2 > /proc/sys/net/ipv6/conf/wan3/accept_ra"), 1u);
  ASSERT_EQ(g_programs.size(), 2u);
  EXPECT_EQ(g_programs[1], "dibbler-server run");
  EXPECT_EQ(file("etc/dibbler/server.conf"), golden("dibbler_server_lan22.conf"));
  const pid_t dibbler = program();
  // Event 12 is the DHCPv6 server's start report.
  report(12, static_cast<uint32_t>(dibbler));
  own.clear();

  stop(SV_SERVICE_ROUTER);
  EXPECT_EQ(dns_answers(), (std::vector<int>{0})) << "the DNS forwarder is released first";
  // The stop ends the DHCPv6 server first. radvd gets its SIGTERM only after the server's end
  // report (13).
  EXPECT_EQ(ended_by(dibbler), SIGTERM);
  report(13, static_cast<uint32_t>(dibbler));
  EXPECT_EQ(ended_by(radvd), SIGTERM);
  commands();
  // radvd's end report (11) lets the stop finish: the radvdump registration is removed and
  // forwarding is turned off.
  report(11, static_cast<uint32_t>(radvd));
  EXPECT_EQ(radvdump_requests(), (Reg{{0, "lan22"}}));
  c = commands();
  EXPECT_EQ(count(c, "accept_ra"), 0u) << "wan3 does not exist here";
  EXPECT_EQ(count(c, "echo 0 > /proc/sys/net/ipv4/ip_forward"), 1u);
  EXPECT_EQ(count(c, "echo 0 > /proc/sys/net/ipv6/conf/all/forwarding"), 1u);
  EXPECT_TRUE(unload_nat(g_programs.back())) << "the common sub-module unloads once the LAN side is idle";
}

// The stop meets the DHCPv6 server between its start and its start report (a busy machine): it is
// stopped as soon as its report names it, and the stop goes on (radvd, forwarding) only after its end.
TEST_F(RouterLanTest, AStopBeforeTheProgramsStartReportsEndsThemWhenTheReportsCome) {
  start_loaded();
  up6(data6, true);
  up6(lan6, false);
  const pid_t radvd = program();
  report(10, static_cast<uint32_t>(radvd));
  EXPECT_EQ(dns_answers(), (std::vector<int>{1}));
  g_programs.clear();
  advertised("lan22", "2001:db8:1:200::1");
  ASSERT_EQ(g_programs, (std::vector<std::string>{"dibbler-server run"}));
  own.clear();

  commands();
  radvdump_requests();
  stop(SV_SERVICE_ROUTER);
  EXPECT_EQ(dns_answers(), (std::vector<int>{0}));
  // The DHCPv6 server was started but has not reported yet, so the stop holds here.
  EXPECT_EQ(count(commands(), "echo 0 > /proc/sys/net/ipv4/ip_forward"), 0u) << "the stop waits for the server";
  EXPECT_EQ(radvdump_requests(), (std::vector<std::pair<int, std::string>>{})) << "radvd is not stopped before it";
  const pid_t dibbler = program();
  report(12, static_cast<uint32_t>(dibbler));
  // The SIGTERM goes out as soon as the start report names the pid.
  EXPECT_EQ(ended_by(dibbler), SIGTERM) << "stopped when its start report names it";
  report(13, static_cast<uint32_t>(dibbler));
  EXPECT_EQ(ended_by(radvd), SIGTERM);
  report(11, static_cast<uint32_t>(radvd));
  EXPECT_EQ(count(commands(), "echo 0 > /proc/sys/net/ipv4/ip_forward"), 1u);
  EXPECT_TRUE(unload_nat(g_programs.back())) << "the common sub-module unloads once the LAN side is idle";
}

TEST_F(RouterLanTest, StartFailuresOfTheLanProgramsLogTheirFile) {
  start_loaded();
  up6(data6, true);
  // Cleared so the single entry is radvd's control process.
  g_ctrls.clear();
  up6(lan6, false);
  ASSERT_EQ(g_ctrls.size(), 1u);
  // Each failure point gives its own text, beginning with the source file.
  EXPECT_TRUE(failure_says(g_ctrls[0], CTRL_FAIL_FORK_CTRL,
                           "source/service_ssv_router_lan ssv_router_lan_start_radvd_ctrl_process(): Error on fork"));
  EXPECT_TRUE(failure_says(g_ctrls[0], CTRL_FAIL_EXEC,
                           "source/service_ssv_router_lan ssv_router_lan_start_radvd_process(): Error on execlp"));
}

TEST_F(RouterLanTest, RadvdEndingTwiceAtOnceAfterItsStartWaitsForTheNextLineEvent) {
  start_loaded();
  up6(data6, true);
  up6(lan6, false);
  report(10, static_cast<uint32_t>(program()));
  dns_answers();
  const auto radvd_starts = [] {
    // Counts starts whose line begins with "radvd ".
    return std::count_if(g_programs.begin(), g_programs.end(), [](const std::string &p) { return p.rfind("radvd ", 0) == 0; });
  };
  g_programs.clear();
  // Ends by itself at once: started again.
  report(11, g_radvd_pid());
  ASSERT_EQ(radvd_starts(), 1);
  report(10, static_cast<uint32_t>(program()));
  // A second quick end right after the restart: no further start, and one log line.
  report(11, g_radvd_pid());
  EXPECT_EQ(radvd_starts(), 1) << "the second quick end in a row: no new start";
  EXPECT_EQ(log_count("radvd ended twice at once after its start"), 1u);
  report(12, static_cast<uint32_t>(program()));  // the DHCPv6 server runs meanwhile
  // Any later line event starts radvd again.
  up6(data6, true);
  EXPECT_EQ(radvd_starts(), 2) << "a line event starts it again";
}

TEST_F(RouterLanTest, ALanInterfaceNameThatIsNoNameRunsNothingAndIsLoggedOnce) {
  start_loaded();
  up6(data6, true);
  commands();
  g_programs.clear();
  Line bad = lan6;
  bad.ifname = bad.ifname2 = "lan 22;x";
  // Both names are unusable, so radvd is not started, no command names the interface and radvdump
  // gets no registration.
  up6(bad, false);
  EXPECT_TRUE(g_programs.empty());
  EXPECT_EQ(count(commands(), "lan 22"), 0u);
  EXPECT_TRUE(radvdump_requests().empty());
  EXPECT_EQ(log_count("\"lan 22;x\" is no usable interface name"), 1u);
}

// The IGMP proxy (slot 26) run by its users: mcproxy is the stand-in of sim/bin run by the test as
// the program of the recorded control process.
class IgmpProxyTest : public RouterLanTest {
 public:
  void SetUp() override {
    RouterLanTest::SetUp();
    list_vl(2, 7);
    update_configured_vl_flags(&conf());
    conf().a1tIpProfile[0].tRouterSettings.ab76[0] = 1;  // quick-leave
    mkdir(here_->path("tmp").c_str(), 0755);
    // The router's line data is written directly, so the proxy finds its upstream and downstream
    // without running the router.
    name(ssv_router_data().a1tLineInfo[7], "wan7");
    name(ssv_router_data().a1tLineInfo[VL_ROUTER_LAN], "lan22");
    // Both lines are marked up. The no-downstream test clears the LAN flag to show the proxy does
    // not start.
    ssv_router_data().a1bLineUp[7] = ssv_router_data().a1bLineUp[VL_ROUTER_LAN] = 1;
  }
  // snprintf truncates to the field and always terminates it.
  static void name(VL_IP_INFO_TYPE &i, const char *n) { snprintf(i.acIfName, sizeof i.acIfName, "%s", n); }
  // The proxy instance's entry for a slot. Tests set 1 when that service uses the proxy and 0 when
  // it leaves.
  uint8_t &user(uint8_t slot) { return sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency[slot]; }
  // Runs the last recorded start as the real stand-in would be run by its control process.
  pid_t run_recorded() {
    const std::string line = g_programs.back();
    EXPECT_EQ(line.rfind("mcproxy -f ", 0), 0u) << line;
    // The config path is whatever follows "mcproxy -f " in the recorded start.
    const std::string conf = line.substr(strlen("mcproxy -f "));
    const pid_t p = fork();
    if (p == 0) {
      setenv("APPCORE_ROOT", here_->path("").c_str(), 1);
      const std::string prog = testsupport::source_path("sim/bin/mcproxy");
      execl(prog.c_str(), "mcproxy", "-f", conf.c_str(), static_cast<char *>(nullptr));
      // Reached only if execl fails; status 127 makes the child's end show as a plain exit.
      _exit(127);
    }
    children_.push_back(p);
    // Running once it has logged its start (or ended on a bad file).
    for (int n = 0; n < 500 && file("tmp/mcproxy.log").find("start " + std::to_string(p)) == std::string::npos; ++n) {
      if (waitpid(p, nullptr, WNOHANG) == p) {
        ADD_FAILURE() << "mcproxy refused: " << file("tmp/mcproxy.log");
        break;
      }
      usleep(10 * 1000);
    }
    return p;
  }
  void report26(uint8_t event, pid_t pid) {
    std::vector<uint8_t> body(CE_SERVICE_COMMON_BODY, 0);
    body[0] = event;
    put_be32(&body[1], static_cast<uint32_t>(pid));
    // The same layout as report(), addressed to the IGMP proxy's slot.
    deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, SV_SERVICE_IGMP_PROXY, body));
  }
  static std::string instance_line(const std::string &text) {
    const std::size_t at = text.find("\npinstance ");
    // Returns the "pinstance " line with its trailing newline, or an empty string when there is
    // none.
    return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at);
  }
};

TEST_F(IgmpProxyTest, TheProxyRunsForTheRouterAndRestartsWithTheManagementLineWhenItJoins) {
  user(SV_SERVICE_ROUTER) = 1;
  g_programs.clear();
  start(SV_SERVICE_IGMP_PROXY);
  ASSERT_EQ(g_programs.size(), 1u);
  EXPECT_EQ(g_programs[0], "mcproxy -f " + here_->path("etc/mcproxy.conf"));
  const std::string text = file("etc/mcproxy.conf");
  EXPECT_EQ(text, golden("mcproxy_router.conf"));
  const pid_t first = run_recorded();
  // Event 63 is the proxy's start report, and event 64 its end report.
  report26(63, first);
  EXPECT_EQ(ssv_state_of(SV_SERVICE_IGMP_PROXY), 1u);

  // The management joins: SIGTERM, and after the end a new file and a new start.
  user(SV_SERVICE_MANAGEMENT) = 1;
  name(sv::ptSV->a1tInst[SV_SERVICE_MANAGEMENT].tVlIpInfo, "mgmt25");
  // Event 65 with no pid tells the proxy its users have changed. It answers with a SIGTERM to the
  // running mcproxy.
  report26(65, 0);
  EXPECT_EQ(ended_by(first), -1) << "it ends by itself on SIGTERM";
  EXPECT_EQ(g_programs.size(), 1u) << "no new start before the end report";
  // A new configuration with the management interface as a second downstream is written, and the
  // start follows only after the end report.
  report26(64, first);
  ASSERT_EQ(g_programs.size(), 2u);
  // The upstream comes first, then the downstream interfaces in order: LAN, then management.
  EXPECT_EQ(instance_line(file("etc/mcproxy.conf")), "pinstance myProxy: \"wan7\" ==> \"lan22\" \"mgmt25\";\n");
  const pid_t second = run_recorded();
  report26(63, second);

  // The last user leaves: stopped.
  user(SV_SERVICE_ROUTER) = user(SV_SERVICE_MANAGEMENT) = 0;
  stop(SV_SERVICE_IGMP_PROXY);
  EXPECT_EQ(ended_by(second), -1);
  report26(64, second);
  EXPECT_EQ(ssv_state_of(SV_SERVICE_IGMP_PROXY), 0u);
  const std::string log = file("tmp/mcproxy.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;  // two starts, each SIGTERM and end
}

// A failed start of the proxy is logged in the sub-service's own form, without a system error; so
// are those of the LAN side's programs, with their file in front.
TEST_F(IgmpProxyTest, StartFailuresLogTheirOwnTexts) {
  user(SV_SERVICE_ROUTER) = 1;
  g_ctrls.clear();
  start(SV_SERVICE_IGMP_PROXY);
  ASSERT_EQ(g_ctrls.size(), 1u);
  const struct {
    CTRL_PROCESS_FAILURE_TYPE where;
    const char *name, *what;
  } cases[] = {{CTRL_FAIL_FORK_CTRL, "ssv_igmpproxy_start_igmpproxy_ctrl_process", "Error on fork"},
               {CTRL_FAIL_FORK_PROGRAM, "ssv_igmpproxy_igmpproxy_ctrl_process", "Error on fork"},
               {CTRL_FAIL_EXEC, "ssv_igmpproxy_start_igmpproxy_process", "Error on execlp"}};
  take(IPC_TRACE_CTRL);
  for (const auto &c : cases) {
    const std::string text = failure_text(g_ctrls[0], c.where);
    const std::regex want(std::string("\\x1b\\[0;31mSV SSV IGMPPROXY +[0-9]+ ") + c.name + ": \r\x1b\\[50C" + c.what);
    EXPECT_TRUE(std::regex_search(text, want)) << text;
  }
  EXPECT_TRUE(system_errors(take(IPC_TRACE_CTRL)).empty());
}

TEST_F(IgmpProxyTest, NoDownstreamStartsNothingAndAProxyIgnoringSigtermEndsTheServiceWithOrigin150) {
  user(SV_SERVICE_ROUTER) = 1;
  ssv_router_data().a1bLineUp[VL_ROUTER_LAN] = 0;
  g_programs.clear();
  start(SV_SERVICE_IGMP_PROXY);
  // An upstream with no downstream starts nothing. The service waits in state 2.
  EXPECT_TRUE(g_programs.empty()) << "an upstream but no downstream";
  EXPECT_EQ(ssv_state_of(SV_SERVICE_IGMP_PROXY), 2u);

  ssv_router_data().a1bLineUp[VL_ROUTER_LAN] = 1;
  // With the LAN line back up, event 65 starts the proxy.
  report26(65, 0);
  ASSERT_EQ(g_programs.size(), 1u);
  std::ofstream(here_->path("tmp/mcproxy.hold")) << "";
  const pid_t p = run_recorded();
  report26(63, p);
  take(IPC_TIMER);
  stop(SV_SERVICE_IGMP_PROXY);
  std::vector<Sent> timers = take(IPC_TIMER);
  ASSERT_FALSE(timers.empty());
  ASSERT_TRUE(timers.back().is(MSG_TIMER_START));
  // The stop starts timer id 2 and waits for the proxy's end.
  EXPECT_EQ(get_be16(&timers.back().bytes[15]), 2) << "the stop guard";
  EXPECT_EQ(ended_by(p), 0) << "still runs";
  take(IPC_TRACE_CTRL);
  std::vector<uint8_t> handle(timers.back().bytes.begin() + 15, timers.back().bytes.begin() + 15 + TIMER_HANDLE_SIZE);
  // The guard runs out while the proxy still runs.
  deliver(msg(MSG_EXPIRY, IPC_TIMER, 0, handle));
  std::vector<int> origins;
  for (const Sent &m : take(IPC_TRACE_CTRL)) {
    // Byte 15 of the system error holds the origin.
    if (m.is(MSG_MC_SYSTEM_ERROR)) origins.push_back(m.at(15));
  }
  EXPECT_EQ(origins, (std::vector<int>{150}));
  EXPECT_EQ(log_count("MSG_EXPIRY received"), 1u);
  EXPECT_EQ(ended_by(p), SIGKILL) << "killed at the guard, not left running";
  // The end report after the kill is collected as the running program's end.
  report26(64, p);
  EXPECT_EQ(log_count("is no end of the running"), 0u) << "its late end is collected";
}

TEST_F(RouterTest, TheManagementLineAndTheLanAddressEachGetAReconfigurationOfTheirOwn) {
  start_loaded();
  up(Line{VL_ROUTER_LAN, {10, 0, 0, 1}, "lan0", "lan0", 2});
  router_events();
  // The management line is up: its reconfiguration, with the LAN sub-module only.
  std::vector<uint8_t> body(CC_SERVICE_COMMON_BODY, 0);
  // Byte 3 names VL_MANAGEMENT. The first report yields a reconfiguration for that line alone.
  body[0] = CC_SV_EV_MANAGEMENT;
  body[1] = 1;
  body[2] = 0;
  body[3] = VL_MANAGEMENT;
  deliver(msg(MSG_CC_SERVICE_COMMON, IPC_SV_CTRL, SV_SERVICE_ROUTER, body));
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_RECONF_DONE, VL_MANAGEMENT}}));
  body[4] = 1;  // the profile's flag set: ignored
  deliver(msg(MSG_CC_SERVICE_COMMON, IPC_SV_CTRL, SV_SERVICE_ROUTER, body));
  EXPECT_TRUE(router_events().empty());

  // A global address seen on the LAN interface: once; on another interface, or again: nothing.
  auto ra = [&](const std::string &ifname, uint8_t last, uint8_t scope) {
    std::vector<uint8_t> b(41, 0);
    std::copy(ifname.begin(), ifname.end(), b.begin() + 1);
    // Address 2001:: with its last byte at 36 (21 + 15). Byte 40 is the scope, and the source
    // queue is 25.
    b[21] = 0x20;
    b[22] = 0x01;
    b[36] = last;
    b[40] = scope;
    deliver(msg(MSG_CE_IPV6_COMMON, 25, SV_SERVICE_ROUTER, b));
  };
  ra("lan0", 1, 14);
  EXPECT_EQ(router_events(), (std::vector<std::pair<int, int>>{{CE_SV_EV_ROUTER_RECONF_DONE, VL_ROUTER_LAN}}));
  // The LAN address is stored: its last byte, 1, came from the advertisement.
  EXPECT_EQ(ssv_router_data().abLanAddr[15], 1);
  // The same address again, another interface, or scope 0: no reconfiguration in any of these
  // cases.
  ra("lan0", 1, 14);
  ra("wan3", 2, 14);
  ra("lan0", 3, 0);
  EXPECT_TRUE(router_events().empty());
}

TEST_F(RouterTest, TheBridgeWaitsForThePhysicalLineAndTakesLine24UpFirstAndDownLast) {
  select_access(3, 1);  // bridge mode
  start(SV_SERVICE_BRIDGE);
  // The bridge first asks only for the physical line.
  EXPECT_TRUE(line_requests(take(IPC_VL_CTRL)).size() == 1u) << "only the physical line's";
  line_up(SV_SERVICE_PHYS, VL_PHYS);
  auto req = line_requests(take(IPC_VL_CTRL));
  // With the physical line up, the bridge line is requested.
  ASSERT_EQ(req, (std::vector<std::pair<int, int>>{{7, VL_BRIDGE}}));
  cc(IPC_VL_CTRL, SV_SERVICE_BRIDGE, CC_EV_ACTIVATED, 0, VL_BRIDGE, record(VL_BRIDGE));
  req = line_requests(take(IPC_VL_CTRL));
  // The bridge line up brings the requests for 3, 5 and the LAN line.
  EXPECT_EQ(req, (std::vector<std::pair<int, int>>{{7, 3}, {7, 5}, {7, VL_ROUTER_LAN}}));
  stop(SV_SERVICE_BRIDGE);
  req = line_requests(take(IPC_VL_CTRL));
  EXPECT_EQ(req, (std::vector<std::pair<int, int>>{{9, 3}, {9, 5}, {9, VL_ROUTER_LAN}}));
  line_down(SV_SERVICE_BRIDGE, 3);
  line_down(SV_SERVICE_BRIDGE, 5);
  EXPECT_TRUE(line_requests(take(IPC_VL_CTRL)).empty());
  line_down(SV_SERVICE_BRIDGE, VL_ROUTER_LAN);
  // The bridge line is released only after the LAN line is down, the last of the three.
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (std::vector<std::pair<int, int>>{{9, VL_BRIDGE}}));
  line_down(SV_SERVICE_BRIDGE, VL_BRIDGE);
  // Indications 0, 2, 4, 5 once the bridge line is down too.
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), SV_SERVICE_BRIDGE), (std::vector<int>{0, 2, 4, 5}));
  EXPECT_EQ(state(SV_SERVICE_BRIDGE), 0u);
}

}  // namespace
}  // namespace svtest
