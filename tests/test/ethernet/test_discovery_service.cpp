// The gateway discovery service with a test-only owner: the test process is test_ctrl (TcHere),
// plays sv_ctrl and the programs' control process (the programs are recorded, and a child of the
// test process stands for the running one), and routes the instance's messages to the module.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "support/module_here.h"
#include "support/sandbox.h"
#include "support/namespaces.h"
#include "test/core/tc_here.h"
#include "test/ethernet/source/test_discovery_service.h"

namespace {

using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t INDEX = 2, SERVICE = 1, SLOT = 31;

IP_ADDR_NUMB_TYPE v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{d, c, b, a}}; }
IPV6_ADDR_NUMB_TYPE v6(const char *text) {
  IPV6_ADDR_NUMB_TYPE x{};
  ipv6_addr_str_to_numb(&x, text);
  return x;
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    test_select(ctx, INDEX);
    memset(discovery_settings(SERVICE), 0, sizeof(DISCOVERY_IP_SETTINGS_TYPE));
  }
  ~Discovery() override {
    discovery_service_end_with_owner(SERVICE);
    adt_sm_free(&owner.ptSm);
  }
  // A message to the module (the owner's routing), handled as test_ctrl's loop hands it.
  void feed(LX_MSG_TYPE *m) {
    m->tCtrl.bTestId = INDEX;
    test_ctx_take(ctx, m);
    test_select(ctx, INDEX);
    exec_discovery_service_state_machine(ctx, SERVICE);
    if (ctx.ptMsg != nullptr) release_msg(&ctx.ptMsg);
    here.collect();
  }
  void owner_event(uint8_t ev) {
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TEST_DISCOVERY, {ev, 0});
    m->tCtrl.bSvcId = SLOT;
    feed(m);
  }
  void line(uint8_t ev, const Bytes &u = {}) {
    Bytes body(1986, 0);
    body[0] = ev;
    std::copy(u.begin(), u.end(), body.begin() + 1);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON, body);
    m->tCtrl.bSvcId = SLOT;
    m->tCtrl.eSender = IPC_SV_CTRL;
    feed(m);
  }
  void ce(uint16_t ev, const Bytes &data) {
    Bytes body(2 + data.size());
    put_be16(body.data(), ev);
    std::copy(data.begin(), data.end(), body.begin() + 2);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, body);
    m->tCtrl.bSvcId = SLOT;
    feed(m);
  }
  void started(pid_t pid) {
    Bytes d(7, 0);
    put_be16(&d[0], static_cast<uint16_t>(pid));
    put_be32(&d[3], static_cast<uint32_t>(pid));
    ce(TEST_CE_EV_STARTED, d);
  }
  void ended(int status) {
    Bytes d(7, 0);
    put_be32(&d[3], static_cast<uint32_t>(status));
    ce(TEST_CE_EV_TERMINATED, d);
  }
  // The owner's reports on test_ctrl's own queue.
  std::vector<int> reports() {
    std::vector<int> out;
    while (LX_MSG_TYPE *m = here.own_next(50)) {
      if (msg_type(m) == MSG_CC_TEST_DISCOVERY) {
        EXPECT_EQ(m->tCtrl.bTestId, INDEX);
        last_slot = m->tCtrl.bSvcId;
        out.push_back(m->abBody[0]);
      }
      release_msg(&m);
    }
    return out;
  }
  std::vector<std::vector<int>> sv() {
    std::vector<std::vector<int>> out;
    for (const Sent &s : here.take(IPC_SV_CTRL)) out.push_back({s.event(), s.at(6), s.at(7)});
    return out;
  }
  // The expiry of the last timer started (its id in the handle), and the (id, seconds) started.
  LX_MSG_TYPE *expiry() {
    LX_MSG_TYPE *e = watch.expiry();
    return e;
  }
  static Bytes v4_line(const char *name) {
    Bytes l(1985, 0);
    const Bytes head = {0x02, 0, 0, 0, 0, 1, 2, 2, 0, 192, 0, 255, 255, 255, 254, 2, 0, 192};
    std::copy(head.begin(), head.end(), l.begin());
    strcpy(reinterpret_cast<char *>(&l[1752]), name);
    return l;
  }
  // The line's first IPv6 record: its address 2001:db8:1::5/64 and its interface name.
  static Bytes v6_line(const char *name) {
    Bytes l(1985, 0);
    const IPV6_ADDR_NUMB_TYPE own = v6("2001:db8:1::5");
    memcpy(&l[269], own.abAddr, 16);
    l[286] = 64;
    strcpy(reinterpret_cast<char *>(&l[1772]), name);
    return l;
  }
  uint32_t state() { return adt_sm_get_state_id(&owner.ptSm); }

  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
  testctrltest::RecordedPrograms programs;
  testctrltest::TimerWatch watch;
  DISCOVERY_OWNER_TYPE owner{};
  uint8_t last_slot = 0;  // of the last report
};

// IPv4 from the line: a target in the subnet is asked for directly, one outside it through the
// line's gateway, an IPv6 entry is skipped and the first entry that is not valid ends the list;
// each target needs its MAC and its program's end with 0; then done, and the stop takes the line down.
TEST_F(Discovery, Ipv4TargetsDirectAndThroughTheGateway) {
  DISCOVERY_IP_SETTINGS_TYPE &s = *discovery_settings(SERVICE);
  s.bIpVersion = 0;
  s.bIpv4AddressMode = 1;
  owner.a1tTarget[0] = {1, 0, v4(192, 0, 2, 9), {}, {}};
  owner.a1tTarget[1] = {1, 1, {}, v6("2001:db8:1::2"), {}};
  owner.a1tTarget[2] = {1, 0, v4(198, 51, 100, 9), {}, {}};
  owner.a1tTarget[4] = {1, 0, v4(192, 0, 2, 77), {}, {}};  // after a gap: never asked for
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, SERVICE, &owner));
  ASSERT_NE(owner.ptSm, nullptr);
  owner_event(DISCOVERY_EV_START);
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{7, SLOT, INDEX}}));
  EXPECT_EQ(watch.take(here), (std::vector<std::pair<uint16_t, uint32_t>>{{201, 22}}));
  line(TEST_EV_ACTIVATED, v4_line("dut0"));
  EXPECT_EQ(owner.tOwnIpv4.abAddr[3], 192);
  EXPECT_EQ(programs.runs(), (std::vector<std::string>{"arping -q -c 3 -I dut0 -s 192.0.2.2 -Y 2 -Z 1 192.0.2.9"}));
  const pid_t p1 = testctrltest::hanging_program();
  started(p1);
  ce(EVENT_CE_TEST_ARP_RESULT, {0xAA, 1, 2, 3, 4, 5});
  EXPECT_EQ(programs.runs().size(), 1u) << "the MAC alone does not resolve the target";
  kill(p1, SIGKILL);
  testctrltest::wait_program(p1);
  ended(0);
  ASSERT_EQ(programs.runs().size(), 2u);
  EXPECT_EQ(programs.runs()[1], "arping -q -c 3 -I dut0 -s 192.0.2.2 -Y 2 -Z 1 192.0.2.254");
  const pid_t p2 = testctrltest::hanging_program();
  started(p2);
  kill(p2, SIGKILL);
  testctrltest::wait_program(p2);
  ended(0);
  EXPECT_TRUE(reports().empty());
  ce(EVENT_CE_TEST_ARP_RESULT, {0xBB, 1, 2, 3, 4, 5});
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_DONE});
  EXPECT_EQ(last_slot, SLOT);
  EXPECT_EQ(programs.runs().size(), 2u);
  EXPECT_EQ(owner.a1tTarget[0].abMac[0], 0xAA);
  EXPECT_EQ(owner.a1tTarget[2].abMac[0], 0xBB);
  EXPECT_EQ(owner.a1tTarget[4].abMac[0], 0);
  sv();
  owner_event(DISCOVERY_EV_STOP);
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, SLOT, INDEX}}));
  line(TEST_EV_DEACTIVATED);
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_STOPPED});
  EXPECT_EQ(state(), 0u);
}

// A stop while the program runs: SIGTERM to it, its end, the line down, "stopped"; a program that
// ignores SIGTERM is killed when the stop guard runs out.
TEST_F(Discovery, StopWhileTheProgramRuns) {
  for (bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores SIGTERM" : "ends on SIGTERM");
    discovery_settings(SERVICE)->bIpVersion = 0;
    owner.a1tTarget[0] = {1, 0, v4(192, 0, 2, 9), {}, {}};
    adt_sm_free(&owner.ptSm);
    ASSERT_TRUE(reg_discovery_service_state_machine(ctx, SERVICE, &owner));
    owner_event(DISCOVERY_EV_START);
    line(TEST_EV_ACTIVATED, v4_line("dut0"));
    const pid_t p = testctrltest::hanging_program(ignores);
    started(p);
    sv();
    watch.take(here);
    owner_event(DISCOVERY_EV_STOP);
    EXPECT_EQ(state(), 4u);
    if (!ignores) {
      const int st = testctrltest::wait_program(p);
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
      ended(st);
    } else {
      EXPECT_EQ(watch.take(here).back(), (std::pair<uint16_t, uint32_t>{203, 8}));
      feed(expiry());
      const int st = testctrltest::wait_program(p, 2000);
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "killed, not left behind";
    }
    EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, SLOT, INDEX}}));
    line(TEST_EV_DEACTIVATED);
    EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_STOPPED});
    EXPECT_EQ(state(), 0u);
  }
}

// Expiries are told apart by the kind of their timer id (100 x (n + 1) + kind): the line's guard
// fails the start (status 3), the target's guard the resolution (status 4); an expiry of another
// kind is a failure of status 1; an unusable IP version registers no machine (status 2); a program
// that ends with an error fails the resolution.
TEST_F(Discovery, GuardsAndFailures) {
  discovery_settings(SERVICE)->bIpVersion = 0;
  owner.a1tTarget[0] = {1, 0, v4(192, 0, 2, 9), {}, {}};
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, SERVICE, &owner));
  owner_event(DISCOVERY_EV_START);
  LX_MSG_TYPE *line_guard = (watch.take(here), expiry());
  feed(line_guard);
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_FAILURE});
  EXPECT_EQ(owner.dwStatus, DISCOVERY_STATUS_LINE_TIMEOUT);
  line(TEST_EV_ACTIVATED, v4_line("dut0"));
  watch.take(here);
  LX_MSG_TYPE *target_guard = expiry();
  const pid_t p = testctrltest::hanging_program();
  started(p);
  kill(p, SIGKILL);
  testctrltest::wait_program(p);
  ended(1 << 8);
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_FAILURE});
  EXPECT_EQ(owner.dwStatus, DISCOVERY_STATUS_RESOLUTION);
  watch.take(here);
  feed(expiry());
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_FAILURE});
  release_msg(&target_guard);
  // A foreign expiry (another service's id) in STARTING_EXT.
  Bytes handle(13, 0);
  put_be16(handle.data(), 301);
  handle[2] = INDEX;
  feed(TcHere::msg(MSG_EXPIRY, handle));
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_FAILURE});
  EXPECT_EQ(owner.dwStatus, DISCOVERY_STATUS_UNEXPECTED_TIMER);

  DISCOVERY_OWNER_TYPE other{};
  discovery_settings(3)->bIpVersion = 7;
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, 3, &other));
  EXPECT_EQ(other.ptSm, nullptr);
  EXPECT_EQ(other.dwStatus, DISCOVERY_STATUS_IP_VERSION);
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_FAILURE});
  EXPECT_EQ(last_slot, 33);
  EXPECT_FALSE(reg_discovery_service_state_machine(ctx, 8, &other));

  struct Case {
    uint16_t id;
    bool ours;
    uint8_t n, kind;
  };
  for (const Case &c : {Case{101, true, 0, 1}, Case{203, true, 1, 3}, Case{802, true, 7, 2}, Case{904, false, 0, 0},
                        Case{100, false, 0, 0}, Case{2, false, 0, 0}, Case{104, false, 0, 0}}) {
    Bytes h(13, 0);
    put_be16(h.data(), c.id);
    LX_MSG_TYPE *m = TcHere::msg(MSG_EXPIRY, h);
    uint8_t n = 0, kind = 0;
    EXPECT_EQ(discovery_service_of_expiry(m, &n, &kind), c.ours) << c.id;
    if (c.ours) EXPECT_EQ((std::pair<int, int>{n, kind}), (std::pair<int, int>{c.n, c.kind})) << c.id;
    release_msg(&m);
  }
}

// The starts of both resolvers through the starter: a failed fork of the control process (in
// test_ctrl), of the program (in the control process) and the program's failed exec, each met by its
// own process, log the red line named by the function that forks or by the program's start, with
// the errno text, and send the menu the system error of that place.
TEST_F(Discovery, FailedStartsAreLoggedAndReachTheMenu) {
  struct Case {
    uint8_t version;
    const char *fork, *exec;
    int origins[3];
  } cases[] = {
      {0, "discovery_service_start_arping_ctrl_process", "discovery_service_start_arping_process", {87, 88, 89}},
      {1, "discovery_service_start_ndisc6_ctrl_process", "discovery_service_start_ndisc6_process", {129, 130, 131}},
  };
  const CTRL_PROCESS_FAILURE_TYPE places[3] = {CTRL_FAIL_FORK_CTRL, CTRL_FAIL_FORK_PROGRAM, CTRL_FAIL_EXEC};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fork);
    discovery_settings(SERVICE)->bIpVersion = c.version;
    owner.a1tTarget[0] = c.version == 0 ? DISCOVERY_TARGET_TYPE{1, 0, v4(192, 0, 2, 9), {}, {}}
                                        : DISCOVERY_TARGET_TYPE{1, 1, {}, v6("2001:db8:1::2"), {}};
    adt_sm_free(&owner.ptSm);
    ASSERT_TRUE(reg_discovery_service_state_machine(ctx, SERVICE, &owner));
    owner_event(DISCOVERY_EV_START);
    program_set_starter(testctrltest::capture_start);
    line(TEST_EV_ACTIVATED, c.version == 0 ? v4_line("dut0") : v6_line("dut6"));
    for (int i = 0; i < 3; ++i) {
      const testctrltest::StartFailure f = testctrltest::start_failure(here, places[i]);
      const std::string want = std::string(LOG_RED "DISCOVERY S # ") + (i < 2 ? c.fork : c.exec) +
                               ":" LOG_COL(65) "Error on " + (i < 2 ? "fork" : "execlp") +
                               LOG_RESET START_FAILURE_ERRNO_TEXT;
      EXPECT_TRUE(testctrltest::log_line_matches(f.line, want))
          << ::testing::PrintToString(f.line) << "\nwanted " << ::testing::PrintToString(want);
      ASSERT_EQ(f.errors.size(), 1u);
      EXPECT_EQ((std::vector<int>{f.errors[0].origin, f.errors[0].restart}), (std::vector<int>{c.origins[i], 0}));
    }
    discovery_service_end_with_owner(SERVICE);
  }
  program_set_starter(nullptr);
}

// IPv6 with the address of the line's first record: a target in the /64 asked for directly, one
// outside it through the static gateway; the prefix comparison bit by bit.
TEST_F(Discovery, Ipv6TargetsAndPrefixes) {
  DISCOVERY_IP_SETTINGS_TYPE &s = *discovery_settings(SERVICE);
  s.bIpVersion = 1;
  owner.a1tTarget[0] = {1, 1, {}, v6("2001:db8:1::2"), {}};
  owner.a1tTarget[1] = {1, 1, {}, v6("2001:db8:9::9"), {}};
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, SERVICE, &owner));
  owner_event(DISCOVERY_EV_START);
  EXPECT_EQ(watch.take(here).back(), (std::pair<uint16_t, uint32_t>{201, 40}));
  line(TEST_EV_ACTIVATED, v6_line("dut6"));
  EXPECT_EQ(owner.bOwnIpv6PrefixLength, 64);
  EXPECT_EQ(programs.runs(),
            (std::vector<std::string>{"ndisc6 -1 -q -i -r 3 -t 2 -Z 1 2001:0db8:0001:0000:0000:0000:0000:0002 dut6"}));
  const pid_t p = testctrltest::hanging_program();
  started(p);
  ce(EVENT_CE_TEST_NDP_RESULT, {0xCC, 0, 0, 0, 0, 1});
  kill(p, SIGKILL);
  testctrltest::wait_program(p);
  ended(0);
  // No default route on dut6 here and no static gateway: the second target fails, no program with
  // an empty address.
  EXPECT_EQ(programs.runs().size(), 1u);
  EXPECT_EQ(reports(), std::vector<int>{DISCOVERY_EV_FAILURE});
  EXPECT_EQ(owner.a1tTarget[0].abMac[0], 0xCC);

  struct Case {
    const char *a, *b;
    uint8_t len;
    bool same;
  };
  for (const Case &c : {Case{"2001:db8:1:10::1", "2001:db8:1:1f::2", 60, true},
                        Case{"2001:db8:1:10::1", "2001:db8:1:20::2", 60, false},
                        Case{"2001:db8::1", "2001:db8::1", 128, true}, Case{"2001:db8::1", "2001:db8::2", 128, false},
                        Case{"2001:db8::1", "2001:db8::2", 200, false}, Case{"2001:db8::1", "fe80::2", 0, true},
                        Case{"2001:db8::1", "2001:db9::1", 31, true}, Case{"2001:db8::1", "2001:db9::1", 32, false}}) {
    EXPECT_EQ(ipv6_address_is_in_same_subnet(v6(c.a), v6(c.b), c.len), c.same) << c.a << " " << c.b << " /" << int(c.len);
  }
}

// The real arping and ndisc6 (the device's command lines through their adapters) on a veth pair:
// dsc0 (192.0.2.5/24, 2001:db8:1::5/64) is the line; on the far side three stations with MACs of
// their own answer: dsc0peer for 192.0.2.2, the macvlan dsc0gw for the gateway 192.0.2.254 and the
// macvlan dsc0v6 for 2001:db8:1::2 (each answers only for its own addresses). The owner's three
// MACs: two over IPv4 (directly and through the gateway, service 1), one over IPv6 (service 2); then
// a stop while arping still asks.
class DiscoveryOnALink : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::ModuleHere::enter_namespaces({"dsc0"});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(system("ip link set dsc0 up && ip link set dsc0peer up && ip addr add 192.0.2.5/24 dev dsc0 && ip -6 addr add 2001:db8:1::5/64 dev dsc0 nodad && "
                     "ip addr add 192.0.2.2/24 dev dsc0peer && "
                     "ip link add dsc0gw link dsc0peer address 02:00:5e:10:00:fe type macvlan mode bridge && "
                     "ip link add dsc0v6 link dsc0peer address 02:00:5e:10:00:06 type macvlan mode bridge && "
                     "ip link set dsc0gw up && ip link set dsc0v6 up && ip addr add 192.0.2.254/24 dev dsc0gw && "
                     "ip -6 addr add 2001:db8:1::2/64 dev dsc0v6 nodad && "
                     // Both ends live in this namespace: ARP between them needs local sources accepted,
                     // and each station answers only for the addresses of its own interface.
                     "sysctl -qw net.ipv4.conf.all.accept_local=1 net.ipv4.conf.dsc0.accept_local=1 "
                     "net.ipv4.conf.dsc0peer.accept_local=1 net.ipv4.conf.all.arp_ignore=1"),
              0);
    here = std::make_unique<TcHere>();
    ASSERT_TRUE(here->with_outside_programs());
    test_select(ctx, INDEX);
  }
  void TearDown() override {
    for (uint8_t n : {uint8_t{1}, uint8_t{2}}) discovery_service_end_with_owner(n);
    adt_sm_free(&owner.ptSm);
    here.reset();
    testsupport::leave_own_namespaces();
  }
  void feed(uint8_t n, LX_MSG_TYPE *m) {
    test_ctx_take(ctx, m);
    test_select(ctx, INDEX);
    exec_discovery_service_state_machine(ctx, n);
    if (ctx.ptMsg != nullptr) release_msg(&ctx.ptMsg);
    here->collect();
  }
  void to_service(uint8_t n, uint16_t type, uint8_t ev, const Bytes &u = {}) {
    Bytes body(type == MSG_CC_COMMON ? 1986 : 2, 0);
    body[0] = ev;
    std::copy(u.begin(), u.end(), body.begin() + 1);
    LX_MSG_TYPE *m = TcHere::msg(type, body);
    m->tCtrl.bSvcId = static_cast<uint8_t>(DISCOVERY_SLOT_BASE + n);
    m->tCtrl.bTestId = INDEX;
    feed(n, m);
  }
  // test_ctrl's queue handed to the service (the programs' and control processes' reports) until
  // the module reports `until` to its owner; the owner's reports in order.
  std::vector<int> run(uint8_t n, int until, int timeout_ms = 20000) {
    std::vector<int> got;
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      LX_MSG_TYPE *m = here->own_next(100);
      if (m == nullptr) continue;
      if (msg_type(m) == MSG_CC_TEST_DISCOVERY) {
        got.push_back(m->abBody[0]);
        release_msg(&m);
        if (got.back() == until) break;
        continue;
      }
      feed(n, m);
    }
    return got;
  }
  static std::string mac_of(const std::string &dev) {
    FILE *f = popen(("ip -o link show " + dev).c_str(), "r");
    char buf[512] = "";
    if (f != nullptr) {
      if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
      pclose(f);
    }
    const std::string line = buf;
    const size_t at = line.find("link/ether ");
    return at == std::string::npos ? "" : line.substr(at + 11, 17);
  }
  static std::string mac(const uint8_t *m) {
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
  }
  Bytes line_record() {
    Bytes l(1985, 0);
    const Bytes head = {0x02, 0, 0, 0, 0, 5, 5, 2, 0, 192, 0, 255, 255, 255, 254, 2, 0, 192};
    std::copy(head.begin(), head.end(), l.begin());
    const IPV6_ADDR_NUMB_TYPE own = v6("2001:db8:1::5");
    memcpy(&l[269], own.abAddr, 16);
    l[286] = 64;
    strcpy(reinterpret_cast<char *>(&l[1752]), "dsc0");
    strcpy(reinterpret_cast<char *>(&l[1772]), "dsc0");
    return l;
  }
  void bring_up(uint8_t n) {
    to_service(n, MSG_CC_TEST_DISCOVERY, DISCOVERY_EV_START);
    to_service(n, MSG_CC_COMMON, TEST_EV_ACTIVATED, line_record());
  }
  void take_down(uint8_t n) {
    to_service(n, MSG_CC_TEST_DISCOVERY, DISCOVERY_EV_STOP);
    to_service(n, MSG_CC_COMMON, TEST_EV_DEACTIVATED);
  }

  std::unique_ptr<TcHere> here;
  TEST_CTX_TYPE ctx;  // the context the owner's machine runs the services with
  DISCOVERY_OWNER_TYPE owner{};
};

TEST_F(DiscoveryOnALink, ThreeTargetsWithTheRealPrograms) {
  owner.a1tTarget[0] = {1, 0, v4(192, 0, 2, 2), {}, {}};
  owner.a1tTarget[1] = {1, 0, v4(198, 51, 100, 9), {}, {}};
  owner.a1tTarget[2] = {1, 1, {}, v6("2001:db8:1::2"), {}};
  DISCOVERY_IP_SETTINGS_TYPE &s4 = *discovery_settings(1);
  s4 = {};
  s4.bIpVersion = 0;
  s4.bIpv4AddressMode = 1;
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, 1, &owner));
  bring_up(1);
  EXPECT_EQ(run(1, DISCOVERY_EV_DONE), std::vector<int>{DISCOVERY_EV_DONE})
      << testsupport::read_file(here->path("var/log/arping.log"));
  take_down(1);
  EXPECT_EQ(run(1, DISCOVERY_EV_STOPPED, 3000), std::vector<int>{DISCOVERY_EV_STOPPED});

  DISCOVERY_IP_SETTINGS_TYPE &s6 = *discovery_settings(2);
  s6 = {};
  s6.bIpVersion = 1;
  adt_sm_free(&owner.ptSm);
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, 2, &owner));
  bring_up(2);
  EXPECT_EQ(run(2, DISCOVERY_EV_DONE), std::vector<int>{DISCOVERY_EV_DONE})
      << testsupport::read_file(here->path("var/log/ndisc6.log"));
  // Each target with the MAC of the station that answered for it, not another target's.
  const std::string want[3] = {mac_of("dsc0peer"), mac_of("dsc0gw"), mac_of("dsc0v6")};
  EXPECT_EQ(want[1], "02:00:5e:10:00:fe");
  EXPECT_EQ(want[2], "02:00:5e:10:00:06");
  ASSERT_EQ(want[0].size(), 17u);
  ASSERT_NE(want[0], want[1]);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(mac(owner.a1tTarget[t].abMac), want[t]) << "target " << t;
  take_down(2);
  EXPECT_EQ(run(2, DISCOVERY_EV_STOPPED, 3000), std::vector<int>{DISCOVERY_EV_STOPPED});

  // A target nobody answers: arping still asks when the stop comes; SIGTERM ends it, then the line.
  owner.a1tTarget[0] = {1, 0, v4(192, 0, 2, 77), {}, {}};
  adt_sm_free(&owner.ptSm);
  ASSERT_TRUE(reg_discovery_service_state_machine(ctx, 1, &owner));
  bring_up(1);
  for (int waited = 0; waited < 5000 && adt_sm_get_state_id(&owner.ptSm) == 2; waited += 100) {
    LX_MSG_TYPE *m = here->own_next(100);
    if (m == nullptr) continue;
    const bool started = msg_type(m) == MSG_CE_TEST_COMMON && get_be16(m->abBody) == TEST_CE_EV_STARTED;
    feed(1, m);
    if (started) break;
  }
  here->take(IPC_SV_CTRL);
  to_service(1, MSG_CC_TEST_DISCOVERY, DISCOVERY_EV_STOP);
  EXPECT_EQ(adt_sm_get_state_id(&owner.ptSm), 4u) << "waits for arping's end";
  for (int waited = 0; waited < 5000 && adt_sm_get_state_id(&owner.ptSm) == 4; waited += 100) {
    LX_MSG_TYPE *m = here->own_next(100);
    if (m != nullptr) feed(1, m);
  }
  std::vector<int> sv;
  for (const Sent &x : here->take(IPC_SV_CTRL)) sv.push_back(x.event());
  EXPECT_EQ(sv, std::vector<int>{TEST_EV_DEACTIVATE}) << "the line goes after arping ended";
  to_service(1, MSG_CC_COMMON, TEST_EV_DEACTIVATED);
  EXPECT_EQ(run(1, DISCOVERY_EV_STOPPED, 3000), std::vector<int>{DISCOVERY_EV_STOPPED});
}

// The IPv6 default gateway from the kernel's routing table, for the interface named only.
TEST(DiscoveryGateway, DefaultRouteOfTheInterface) {
  const std::string why = testsupport::enter_own_namespaces();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(system("ip link add dgw0 type veth peer name dgw1 && ip link add dgw2 type veth peer name dgw3 && "
                   "for i in dgw0 dgw1 dgw2 dgw3; do ip link set $i up; done && "
                   "ip -6 addr add 2001:db8:5::2/64 dev dgw0 nodad && "
                   "ip -6 route add default via 2001:db8:5::1 dev dgw0"),
            0);
  IPV6_ADDR_NUMB_TYPE gw{};
  EXPECT_TRUE(discovery_service_ipv6_gateway_found("dgw0", &gw));
  EXPECT_EQ(gw.abAddr[5], 5);
  EXPECT_EQ(gw.abAddr[15], 1);
  EXPECT_FALSE(discovery_service_ipv6_gateway_found("dgw2", &gw)) << "no default route there";
  EXPECT_FALSE(discovery_service_ipv6_gateway_found("dgw0 | x", &gw)) << "a name that is none";
  EXPECT_FALSE(discovery_service_ipv6_gateway_found("nosuch0", &gw));
  EXPECT_EQ(testsupport::leave_own_namespaces(), "");
}

}  // namespace
