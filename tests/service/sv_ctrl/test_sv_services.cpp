// sv_ctrl's services in the test process (sv_fixture.h): the routing of the loop, the end-point
// machine with its tests, the physical-line service's cascade, the management sub-service, the
// automatic restart and the input that is refused.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common_lib/msg_builders.h"
#include "service/sv_fixture.h"

namespace svtest {
namespace {

using Requests = std::vector<std::pair<int, int>>;
using Ints = std::vector<int>;
constexpr uint8_t kEth = 3;

const Sent *find(const std::vector<Sent> &got, uint16_t type, int ev, uint8_t test = 0xFF) {
  for (const Sent &s : got) {
    if (s.is(type, ev) && (test == 0xFF || s.at(7) == test)) return &s;
  }
  return nullptr;
}

std::vector<uint8_t> slice(const Sent &s, size_t from, size_t n) {
  return std::vector<uint8_t>(s.bytes.begin() + static_cast<long>(from), s.bytes.begin() + static_cast<long>(from + n));
}

const std::vector<uint8_t> kUnknownRates = {0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE};

TEST_F(SvTest, TheDataLineBringsUpThePhysicalLineAndBothActivate) {
  select_access(kEth);
  list_vl(0, 3);
  list_vl(0, 4);
  start(0);
  std::vector<Sent> vl = take(IPC_VL_CTRL);
  EXPECT_EQ(line_requests(vl), (Requests{{7, 3}, {7, 4}, {7, 20}}));
  ASSERT_EQ(vl.size(), 3u);
  EXPECT_EQ(vl[0].at(6), 0);
  EXPECT_EQ(vl[1].at(6), 0);
  EXPECT_EQ(vl[2].at(6), 6) << "line 20 is the physical-line service's";
  EXPECT_EQ(vl[0].at(13), IPC_SV_CTRL);
  for (uint8_t l : {3, 4}) line_up(0, l);
  line_up(6, 20);
  const std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(inds(menu, 0), (Ints{0, 1, 2}));
  EXPECT_EQ(inds(menu, 6), (Ints{0, 1, 2}));
  EXPECT_EQ(state(0), SV_STATE_EP_ACTIVATED);
  EXPECT_EQ(state(6), SV_STATE_EP_ACTIVATED);
  EXPECT_EQ(relay_starts, (std::vector<std::string>{"TCP6-LISTEN:80,reuseaddr,fork", "TCP6-LISTEN:443,reuseaddr,fork",
                                                    "TCP6-LISTEN:5900,reuseaddr,fork",
                                                    "TCP6-LISTEN:6900,reuseaddr,fork"}));
  // The line information value climbs to the tests, but not that of line 22.
  cc(IPC_VL_CTRL, 0, CC_EV_LINE_INFO, 0, 3, {9});
  cc(IPC_VL_CTRL, 0, CC_EV_LINE_INFO, 0, 22, {8});
  const std::vector<Sent> tests = take(IPC_TEST_CTRL);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_TRUE(tests[0].is(MSG_CC_COMMON, CC_EV_LINE_INFO));
  EXPECT_EQ(tests[0].at(16), 9);
  EXPECT_EQ(tests[0].at(9), 3);
  EXPECT_EQ(sv::ptSV->a1tInst[0].dwLineValue, 9u);
}

// In ISP-box mode the data line waits until the IPTV service's line is up.
TEST_F(SvTest, TheDataLineOfAnIspBoxWaitsForTheIptvLine) {
  select_access(0);
  list_vl(0, 3);
  list_vl(2, 5);
  conf().a1tVirtualProfile[3].tDhcpClient.bIspBoxMode = 1;
  conf().a1tVirtualProfile[5].tDhcpClient.bIspBoxMode = 1;
  start(0);
  EXPECT_EQ(state(0), SV_STATE_EP_WAIT_FOR_SERVICE_IPTV);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 20}, {7, 5}})) << "slots 6 and 2 started, slot 0 waits";
  line_up(2, 5);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 3}}));
  EXPECT_EQ(state(0), SV_STATE_EP_START_VL);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), 0), (Ints{0, 0}));
}

TEST_F(SvTest, TestsHoldASlotAndAreAnsweredAtOnceWhileItIsActive) {
  select_access(kEth);
  cc(IPC_TEST_CTRL, 8, CC_EV_ACTIVATE, 2);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 37}}));
  line_up(8, 37);
  std::vector<Sent> t = take(IPC_TEST_CTRL);
  EXPECT_EQ(test_events(t, 2), (Ints{108, 8, 100}));
  const Sent *act = find(t, MSG_CC_COMMON, 8, 2);
  ASSERT_NE(act, nullptr);
  EXPECT_EQ(slice(*act, 16, CC_COMMON_UNION_SIZE), record(37)) << "the line's union";
  EXPECT_EQ(act->at(6), 8);
  EXPECT_EQ(slice(*find(t, MSG_CC_COMMON_INFO, 0, 2), 16, 10), kUnknownRates);
  // A second test gets the same at once; the first one's release is answered at once.
  cc(IPC_TEST_CTRL, 8, CC_EV_ACTIVATE, 3);
  t = take(IPC_TEST_CTRL);
  EXPECT_EQ(test_events(t, 3), (Ints{108, 8, 100}));
  EXPECT_EQ(slice(*find(t, MSG_CC_COMMON, 8, 3), 16, CC_COMMON_UNION_SIZE), record(37));
  cc(IPC_TEST_CTRL, 8, CC_EV_DEACTIVATE, 2);
  t = take(IPC_TEST_CTRL);
  EXPECT_EQ(test_events(t, 2), (Ints{10}));
  EXPECT_EQ(t[0].at(16 + SV_TEST_INFO_TEST_AT), 2);
  EXPECT_EQ(state(8), SV_STATE_EP_ACTIVATED);
  EXPECT_TRUE(take(IPC_VL_CTRL).empty());
  // New rates go to the test that still holds it; test 10 is served as any other.
  deliver(msg(MSG_CC_COMMON_INFO, IPC_VL_CTRL, 8, {0, 3, 0, 0, 3, 0xE8, 3, 0, 0, 3, 0xE8}));
  cc(IPC_TEST_CTRL, 8, CC_EV_ACTIVATE, 10);
  t = take(IPC_TEST_CTRL);
  EXPECT_EQ(test_events(t, 3), (Ints{100}));
  EXPECT_EQ(test_events(t, 10), (Ints{108, 8, 100}));
}

TEST_F(SvTest, TheLastTestsReleaseStopsASpecialReleaseSlot) {
  select_access(kEth);
  cc(IPC_TEST_CTRL, 20, CC_EV_ACTIVATE, 1);
  line_up(20, 31);
  take(IPC_TEST_CTRL);
  take(IPC_VL_CTRL);
  take(IPC_TRACE_CTRL);
  cc(IPC_TEST_CTRL, 20, CC_EV_DEACTIVATE, 1);
  const std::vector<Sent> vl = take(IPC_VL_CTRL);
  ASSERT_EQ(line_requests(vl), (Requests{{9, 31}}));
  EXPECT_EQ(slice(vl[0], 16, 2), (std::vector<uint8_t>{1, 0})) << "stop requested, no physical-line stop";
  EXPECT_TRUE(take(IPC_TEST_CTRL).empty()) << "answered when the line is down";
  line_down(20, 31);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), 20), (Ints{4, 5}));
  EXPECT_EQ(test_events(take(IPC_TEST_CTRL), 1), (Ints{10}));
  EXPECT_EQ(state(20), SV_STATE_EP_IDLE);
}

TEST_F(SvTest, StoppingThePhysicalLineStopsTheServicesOnItFirst) {
  select_access(kEth);
  list_vl(0, 3);
  start(0);
  line_up(0, 3);
  line_up(6, 20);
  take(IPC_VL_CTRL);
  take(IPC_TRACE_CTRL);
  stop(6);
  std::vector<Sent> vl = take(IPC_VL_CTRL);
  EXPECT_EQ(line_requests(vl), (Requests{{9, 20}, {9, 3}}));
  for (const Sent &s : vl) EXPECT_EQ(slice(s, 16, 2), (std::vector<uint8_t>{1, 1}));
  // Line 20 goes down first: held while slot 0 still runs.
  line_down(6, 20);
  EXPECT_EQ(state(6), SV_STATE_EP_STOP_VL);
  // A start of slot 3 meanwhile is busy.
  start(3);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(inds(menu, 3), (Ints{0, 5}));
  EXPECT_EQ(find(menu, MSG_MC_IND, 5)->at(17), SV_END_FAILED);
  EXPECT_TRUE(take(IPC_VL_CTRL).empty());
  line_down(0, 3);
  menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(inds(menu, 0), (Ints{5}));
  EXPECT_EQ(inds(menu, 6), (Ints{5}));
  EXPECT_EQ(state(0), SV_STATE_EP_IDLE);
  EXPECT_EQ(state(6), SV_STATE_EP_IDLE);
  EXPECT_EQ(sv::ptSV->bPhysStop, 0);
  EXPECT_TRUE(take(IPC_VL_CTRL).empty()) << "no automatic restart after a stop";
}

TEST_F(SvTest, TheHardwareBasisAccessShowsNoServiceButTheBusyIndication) {
  select_access(SV_ACCESS_HW_BASIS);
  start(6);
  line_up(6, 20);
  stop(6);
  start(3);
  const std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is(MSG_MC_IND, 5));
  EXPECT_EQ(menu[0].at(5), 3);
  EXPECT_EQ(menu[0].at(17), 2);
}

TEST_F(SvTest, TheManagementServiceUsesTheForwarderAndTellsItsDependants) {
  select_access(kEth);
  conf().tManagementInterface[MANAGEMENT_INTERFACE_PROFILE_AT] = 1;
  conf().a1tManagementProfile[1].ab0[0] = 2;
  deliver(msg(MSG_CC_SERVICE_COMMON, IPC_SV_CTRL, 10, {CC_SV_EV_REGISTER, 1, 28}));
  start(10);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 25}}));
  own.clear();
  line_up(10, 25);
  std::vector<Sent> dns = take(IPC_DNS_CTRL);
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_TRUE(dns[0].is(MSG_CC_DNS_COMMON, 4));
  EXPECT_EQ(dns[0].at(5), 10);
  EXPECT_EQ(dns[0].at(6), 10);
  EXPECT_EQ(slice(dns[0], 16, 3), (std::vector<uint8_t>{1, IPC_SV_CTRL, 10}));
  const Sent *notice = find(own, MSG_CC_SERVICE_COMMON, CC_SV_EV_MANAGEMENT);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->at(6), 28);
  EXPECT_EQ(slice(*notice, 16, 4), (std::vector<uint8_t>{1, 2, 25, 0}));
  const Sent *igmp = find(own, MSG_CC_COMMON, 1);
  ASSERT_NE(igmp, nullptr);
  EXPECT_EQ(igmp->at(6), SV_SERVICE_IGMP_PROXY);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(inds(menu, 10), (Ints{0, 1, 2}));
  EXPECT_EQ(inds(menu, SV_SERVICE_IGMP_PROXY).front(), 0) << "the IGMP proxy service starts";
  EXPECT_EQ(state(10), SV_STATE_EP_START_SSV);
  // Slot 5 registers and is told at once that the management line is up.
  const auto registered_and_told = [&] {
    own.clear();
    deliver(msg(MSG_CC_SERVICE_COMMON, IPC_SV_CTRL, 10, {CC_SV_EV_REGISTER, 1, 5}));
    const Sent *told = find(own, MSG_CC_SERVICE_COMMON, CC_SV_EV_MANAGEMENT);
    ASSERT_NE(told, nullptr);
    EXPECT_EQ(told->at(6), 5);
    EXPECT_EQ(slice(*told, 16, 4), (std::vector<uint8_t>{1, 2, 25, 0}));
  };
  // A service that registers while the forwarder's answer is awaited is told too: the notice to
  // the dependants has gone out already.
  registered_and_told();
  deliver(msg(MSG_CC_DNS_COMMON, IPC_DNS_CTRL, 10, {5, 1, IPC_SV_CTRL, 10}));
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), 10), (Ints{2}));
  EXPECT_EQ(state(10), SV_STATE_EP_ACTIVATED);
  // A service that registers now is told at once.
  registered_and_told();
  // The stop: dependants told, forwarder released, and the line goes down once dns_ctrl answered.
  own.clear();
  stop(10);
  dns = take(IPC_DNS_CTRL);
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(slice(dns[0], 16, 3), (std::vector<uint8_t>{0, IPC_SV_CTRL, 10}));
  size_t downs = 0;
  for (const Sent &s : own) downs += s.is(MSG_CC_SERVICE_COMMON, CC_SV_EV_MANAGEMENT) && s.at(16) == 0;
  EXPECT_EQ(downs, 2u);
  EXPECT_TRUE(take(IPC_VL_CTRL).empty());
  deliver(msg(MSG_CC_DNS_COMMON, IPC_DNS_CTRL, 10, {5, 0, IPC_SV_CTRL, 10}));
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{9, 25}}));
  line_down(10, 25);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), 10).back(), 5);
  EXPECT_EQ(state(10), SV_STATE_EP_IDLE);
}

// A service whose sub-service ends soon after its start restarts after 2 s, then 4 s, ...
TEST_F(SvTest, AQuicklyFailingServiceRestartsLaterAndLaterUntilStopped) {
  select_access(kEth);
  start(8);
  for (uint32_t delay_ms : {2000u, 4000u, 8000u}) {
    EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 37}}));
    line_up(8, 37);
    cc(IPC_VL_CTRL, 8, CC_EV_FAILED, 0, 37, {0, 0, 0, 4, 0, 0});
    EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{9, 37}}));
    take(IPC_TIMER);
    line_down(8, 37);
    EXPECT_EQ(state(8), SV_STATE_EP_IDLE);
    EXPECT_TRUE(take(IPC_VL_CTRL).empty()) << "not at once";
    const std::vector<Sent> timer = take(IPC_TIMER);
    ASSERT_EQ(timer.size(), 1u);
    ASSERT_TRUE(timer[0].is(MSG_TIMER_START));
    EXPECT_EQ(get_be32(&timer[0].bytes[15 + 22]), delay_ms);
    LX_MSG_TYPE *e = create_msg(MSG_EXPIRY, TIMER_HANDLE_SIZE);
    memcpy(e->abBody, &timer[0].bytes[15], TIMER_HANDLE_SIZE);
    deliver(e);
  }
  // A stop while the restart waits ends the service.
  take(IPC_VL_CTRL);
  line_up(8, 37);
  cc(IPC_VL_CTRL, 8, CC_EV_FAILED, 0, 37, {0, 0, 0, 4, 0, 0});
  line_down(8, 37);
  take(IPC_TRACE_CTRL);
  stop(8);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), 8), (Ints{4, 5}));
  const std::vector<Sent> timer = take(IPC_TIMER);
  ASSERT_FALSE(timer.empty());
  EXPECT_TRUE(timer.back().is(MSG_TIMER_STOP));
  take(IPC_VL_CTRL);
  start(8);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 37}})) << "the next start works";
}

// The test information keeps the pieces of the first four lines of a service; a fifth line is
// logged and leaves the record as the whole copy of its line.
TEST_F(SvTest, TheTestInformationStaysInsideItsRecord) {
  select_access(kEth);
  for (uint8_t l : {3, 4, 5, 6, 7}) list_vl(0, l);
  cc(IPC_TEST_CTRL, 0, CC_EV_ACTIVATE, 1);
  for (uint8_t l : {3, 7, 5, 6}) line_up(0, l);
  EXPECT_EQ(log_count("no room for its pieces"), 1u);
  line_up(6, 20);
  line_up(0, 4);  // order index 1, the last: the service is active now
  const std::vector<Sent> tt = take(IPC_TEST_CTRL);
  const Sent *act = find(tt, MSG_CC_COMMON, 8, 1);
  ASSERT_NE(act, nullptr);
  const std::vector<uint8_t> r = record(4);
  const std::vector<uint8_t> u = slice(*act, 16, CC_COMMON_UNION_SIZE);
  EXPECT_EQ(std::vector<uint8_t>(u.begin(), u.begin() + 438), std::vector<uint8_t>(r.begin(), r.begin() + 438));
  EXPECT_EQ(std::vector<uint8_t>(u.begin() + 438, u.begin() + 876), std::vector<uint8_t>(r.begin(), r.begin() + 438));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&u[1752 + 40])), "eth0.4");
}

TEST_F(SvTest, BadInputIsLoggedAndDroppedAndTheNextRequestWorks) {
  select_access(kEth);
  conf().a1tManagementProfile[0].ab0[0] = 3;  // a management mode without a line
  struct Case {
    const char *what;
    std::function<void()> send;
    const char *log;
  };
  const std::vector<Case> cases = {
      {"slot 40", [&] { start(40); }, "for service <40> out of range"},
      {"expiry of slot 99",
       [&] {
         LX_MSG_TYPE *e = create_msg(MSG_EXPIRY, TIMER_HANDLE_SIZE);
         e->abBody[2] = 99;
         deliver(e);
       },
       "for service <99> out of range"},
      {"relay type 7",
       [&] {
         std::vector<uint8_t> b(CE_SERVICE_COMMON_BODY, 0);
         b[0] = CE_SV_EV_SOCAT_STARTED;
         b[12] = 7;
         deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, 0, b));
       },
       "unexpected eSocatType <7>"},
      {"management without a line", [&] { start(10); }, "did not start, the service ends"},
      {"test 11", [&] { cc(IPC_TEST_CTRL, 8, CC_EV_ACTIVATE, 11); }, "of test <11> out of range"},
      {"line 60", [&] { cc(IPC_VL_CTRL, 8, CC_EV_ACTIVATED, 0, 60); }, "of line <60> out of range"},
      {"short line record", [&] { deliver(msg(MSG_CC_COMMON, IPC_VL_CTRL, 8, {8, 1, 2})); }, "too short"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.send();
    EXPECT_EQ(log_count(c.log), 1u) << log();
    EXPECT_TRUE(take(IPC_VL_CTRL).empty());
    EXPECT_TRUE(take(IPC_TEST_CTRL).empty());
  }
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), 10), (Ints{0, 1, 4, 5})) << "slot 10 ends once, no restart";
  EXPECT_EQ(state(10), SV_STATE_EP_IDLE);
  start(8);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (Requests{{7, 37}}));
}

TEST_F(SvTest, TheClientAddressIsOneDottedIpv4LineOfAFileOnlyItsOwnerWrites) {
  struct Case {
    std::string content;
    mode_t mode;
    const char *want;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"192.0.2.2\n", 0644, "192.0.2.2"},     {"192.0.2.2", 0600, "192.0.2.2"},
      {"10.1.2.3\r\nmore\n", 0644, "10.1.2.3"}, {"192.0.2.2,fork\n", 0644, nullptr},
      {"192.0.2.2 \n", 0644, nullptr},        {"::1\n", 0644, nullptr},
      {"\n", 0644, nullptr},                  {"", 0644, nullptr},
      {"1.2.3.4\n", 0666, nullptr},           {"1.2.3.4\n", 0620, nullptr},
      {"192.000.2.2\n", 0644, nullptr},
  };
  const std::string path = here_->root() + "/tmp/client_ip";
  char ip[INET_ADDRSTRLEN];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    unlink(path.c_str());
    std::ofstream(path) << c.content;
    chmod(path.c_str(), c.mode);
    EXPECT_EQ(sv_read_client_ip(ip, sizeof ip), c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_STREQ(ip, c.want);
    }
  }
  // A link or a folder in its place is not followed; a missing file is no client.
  unlink(path.c_str());
  std::ofstream(here_->root() + "/tmp/elsewhere") << "192.0.2.2\n";
  ASSERT_EQ(symlink((here_->root() + "/tmp/elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(sv_read_client_ip(ip, sizeof ip));
  unlink(path.c_str());
  mkdir(path.c_str(), 0755);
  EXPECT_FALSE(sv_read_client_ip(ip, sizeof ip));
  rmdir(path.c_str());
  EXPECT_FALSE(sv_read_client_ip(ip, sizeof ip));
}

// A child of the test process that sleeps until it is signalled, ready once this returns.
pid_t sleeping_child() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t p = fork();
  if (p == 0) {
    signal(SIGTERM, SIG_DFL);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  char r;
  (void)!read(ready[0], &r, 1);
  close(ready[0]);
  close(ready[1]);
  return p;
}

TEST_F(SvTest, TheRelaysRunWhileAnyOfTheirServicesRuns) {
  select_access(kEth);
  sv_select(ctx, SV_SERVICE_DATA);
  check_and_start_all_socat_instances(ctx);
  sv_select(ctx, SV_SERVICE_BRIDGE);
  check_and_start_all_socat_instances(ctx);
  EXPECT_EQ(relay_starts.size(), 4u) << "started once";
  EXPECT_EQ(sv::ptSV->bSocatUsers, 0x11);
  sv_select(ctx, 8);
  check_and_start_all_socat_instances(ctx);
  EXPECT_EQ(sv::ptSV->bSocatUsers, 0x11) << "only slots 0, 4 and 5 use them";
  // The start report stores the relay's pid under its type.
  std::vector<uint8_t> b(CE_SERVICE_COMMON_BODY, 0);
  b[0] = CE_SV_EV_SOCAT_STARTED;
  put_be32(&b[1], 4242);
  put_be32(&b[9], 2);
  deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, 0, b));
  EXPECT_EQ(sv::ptSV->a1tSocat[2].tRun.tProgram, 0) << "no relay of type 2 runs under a control process";
  EXPECT_EQ(log_count("not from its control process"), 1u);
  // With the test process standing for the type's control process, its child is the relay whose
  // pid is kept under the type; a pid that is no child of it is dropped.
  sv::ptSV->a1tSocat[2].tRun.tCtrl = getpid();
  const pid_t relay = sleeping_child();
  put_be32(&b[1], static_cast<uint32_t>(getppid()));
  deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, 0, b));
  EXPECT_EQ(sv::ptSV->a1tSocat[2].tRun.tProgram, 0);
  EXPECT_EQ(log_count("not from its control process"), 2u);
  put_be32(&b[1], static_cast<uint32_t>(relay));
  deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, 0, b));
  EXPECT_EQ(sv::ptSV->a1tSocat[2].tRun.tProgram, relay);
  kill(relay, SIGKILL);
  waitpid(relay, nullptr, 0);
  sv::ptSV->a1tSocat[2].tRun = {};
}

// A stop ends the relays when at most one of the three services was using them: by the user mask
// before the stop, whoever stops.
TEST_F(SvTest, TheRelaysStopByTheUserMaskBeforeTheStop) {
  select_access(kEth);
  struct Case {
    uint8_t users;
    uint8_t stopping;
    bool stops;
    uint8_t after;
  };
  const Case cases[] = {
      {0x00, SV_SERVICE_DATA, true, 0x00},   {0x01, SV_SERVICE_DATA, true, 0x00},
      {0x10, SV_SERVICE_BRIDGE, true, 0x00}, {0x20, SV_SERVICE_ROUTER, true, 0x00},
      {0x11, SV_SERVICE_DATA, false, 0x10},  {0x21, SV_SERVICE_ROUTER, false, 0x01},
      {0x31, SV_SERVICE_BRIDGE, false, 0x21},
      // Only one other user left: the mask is 16, whoever stops, and the relays end.
      {0x10, SV_SERVICE_DATA, true, 0x10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "users " << int(c.users) << " stopping " << int(c.stopping));
    // A sleeping child plays each relay, the test process its control process, so that the signal
    // can be seen.
    pid_t relays[SV_NOF_SOCAT_TYPES];
    for (uint8_t t = 0; t < SV_NOF_SOCAT_TYPES; ++t) {
      relays[t] = sleeping_child();
      sv::ptSV->a1tSocat[t].tRun = {getpid(), relays[t], 0};
    }
    sv::ptSV->bSocatUsers = c.users;
    sv_select(ctx, c.stopping);
    check_and_stop_all_socat_instances(ctx);
    EXPECT_EQ(sv::ptSV->bSocatUsers, c.after);
    for (pid_t p : relays) {
      int status = 0;
      if (!c.stops) kill(p, SIGKILL);
      ASSERT_EQ(waitpid(p, &status, 0), p);
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.stops ? SIGTERM : SIGKILL);
    }
    for (SV_SOCAT_TYPE &s : sv::ptSV->a1tSocat) s.tRun = {};
  }
}

// What the sub-services of the later slots call: the physical-line checks, the reports to the
// menu and to tests, the IGMP proxy's users.
TEST_F(SvTest, TheHelpersOfTheSubServicesReportAsTheirServices) {
  select_access(kEth);
  start(6);
  line_up(6, 20);
  EXPECT_TRUE(check_if_service_phys_is_activated());
  take(IPC_TRACE_CTRL);

  // A start while the user stopped the physical line ends at once with error 7.
  sv_select(ctx, SV_SERVICE_ROUTER);
  EXPECT_FALSE(user_requested_stop_of_service_phys(ctx));
  sv::ptSV->bPhysStop = 1;
  EXPECT_TRUE(user_requested_stop_of_service_phys(ctx));
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_TRUE(menu[0].is(MSG_MC_IND, 0));
  EXPECT_TRUE(menu[1].is(MSG_MC_SERVICE, MC_SERVICE_EV_ERROR));
  EXPECT_EQ(menu[1].bytes.size(), 15u + MC_SERVICE_BODY);
  EXPECT_EQ(menu[1].at(16), MC_SERVICE_ERROR_PHYS_STOPPED);
  EXPECT_TRUE(menu[2].is(MSG_MC_IND, 5));
  EXPECT_EQ(menu[2].at(5), SV_SERVICE_ROUTER);
  EXPECT_EQ(sv::inst(ctx).dwEndCause, SV_END_FAILED) << "the error report fails a service not ended yet";
  sv::inst(ctx).dwEndCause = SV_END_STOPPED;
  send_msg_mc_service_with_union(ctx, MC_SERVICE_EV_ERROR, std::vector<uint8_t>(MC_SERVICE_UNION_SIZE, 1).data());
  EXPECT_EQ(sv::inst(ctx).dwEndCause, SV_END_STOPPED) << "a stopped service stays stopped";
  std::vector<uint8_t> u(MC_MAINTENANCE_UNION_SIZE, 0);
  u[201] = 0x5A;
  send_msg_mc_maintenance_with_union(ctx, 3, u.data());
  menu = take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[1].is(MSG_MC_MAINTENANCE, 3));
  EXPECT_EQ(menu[1].bytes.size(), 15u + MC_MAINTENANCE_BODY);
  EXPECT_EQ(menu[1].at(4), 2);
  EXPECT_EQ(menu[1].at(5), SV_SERVICE_ROUTER);
  EXPECT_EQ(menu[1].at(217), 0x5A);

  // A test served by the router: the line information, then the activation with the test's index.
  sv::inst(ctx).dwLineValue = 6;
  service_send_act_ind(ctx, 4);
  std::vector<Sent> t = take(IPC_TEST_CTRL);
  ASSERT_EQ(test_events(t, 4), (Ints{13, 8}));
  EXPECT_EQ(slice(t[0], 16, 3), (std::vector<uint8_t>{6, 2, 1}));
  EXPECT_EQ(slice(t[1], 16, 3), (std::vector<uint8_t>{6, 2, 1}));
  EXPECT_EQ(t[1].at(16 + SV_TEST_INFO_TEST_AT), 4);

  // The IGMP proxy: the first user starts it, the second only tells it; the last one stops it.
  own.clear();
  sv_select(ctx, SV_SERVICE_ROUTER);
  check_and_start_service_igmpproxy(ctx);
  sv_select(ctx, SV_SERVICE_INTERN_ROUTER_MGMT);
  check_and_start_service_igmpproxy(ctx);
  sv_select(ctx, 8);
  check_and_start_service_igmpproxy(ctx);
  EXPECT_EQ(log_count("SV unhandled service: 8"), 1u);
  sv_select(ctx, SV_SERVICE_ROUTER);
  check_and_stop_service_igmpproxy(ctx);
  sv_select(ctx, SV_SERVICE_INTERN_ROUTER_MGMT);
  check_and_stop_service_igmpproxy(ctx);
  pump();
  std::vector<int> igmp;
  for (const Sent &s : own) {
    if (s.at(6) == SV_SERVICE_IGMP_PROXY) igmp.push_back(s.type() == MSG_CC_COMMON ? s.event() : 100 + s.event());
  }
  EXPECT_EQ(igmp, (Ints{1, 165, 165, 2}));
}

}  // namespace
}  // namespace svtest
