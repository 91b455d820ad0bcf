// ppp_ctrl run by the test process itself as its row (testsupport::ModuleHere) over real FIFOs, in
// network namespaces of the test's own: the pppd stand-in (sim/pppd) plays the sessions from a
// scenario, makes "ppp<VL>" and runs the system's ip-up and ip-down scripts, whose msg2appl
// messages come back to the row; ifconfig and iptables are the real ones. The neighbours (vl_ctrl
// above, bridge below, trace_ctrl for the menu, dns_ctrl, the timer service) are queues the test reads.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "networking/ppp/source/ppp_module.h"
#include "support/module_here.h"
#include "support/topology.h"

namespace {

using testsupport::Msg;

constexpr uint8_t PROFILE = 2;
const std::vector<uint8_t> kNeighbours = {IPC_TIMER, IPC_VL_CTRL, IPC_BRIDGE, IPC_TRACE_CTRL, IPC_DNS_CTRL,
                                          IPC_HAL_CTRL, IPC_TCPDUMP, IPC_IP_CTRL};

class PppRow : public testsupport::ModuleHere {
 public:
  explicit PppRow(uint8_t own) : ModuleHere(own, kNeighbours, "ppp.log", true) {}

 protected:
  void dispatch(LX_MSG_TYPE *m) override {
    ppp_evaluate_msg(&m);
    release_msg(&m);
  }
};

std::string read(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string run_out(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

class PppCtrl : public ::testing::Test {
 protected:
  // eth0 has Debian's PPPoE server at its other end (eth0peer) when a test starts one; eth1's other
  // end has nobody.
  static void SetUpTestSuite() {
    skip_ = testsupport::ModuleHere::enter_namespaces({"eth0", "eth1"});
    for (const char *l : {"eth0", "eth0peer", "eth1", "eth1peer"}) {
      if (skip_.empty() && !run_out(std::string("ip link set dev ") + l + " up && echo ok").starts_with("ok")) {
        skip_ = std::string("cannot bring ") + l + " up";
      }
    }
  }
  static void TearDownTestSuite() { EXPECT_EQ(testsupport::leave_own_namespaces(), ""); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    row_ = std::make_unique<PppRow>(own_);
    ASSERT_TRUE(row_->with_outside_programs());
    ppp_module_init(own_);
    configure(ppp_module()->tConfiguration);
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGKILL);
      waitpid(server_, nullptr, 0);
    }
    if (row_ == nullptr) return;
    // Whatever pppd still runs ends with its line; its ctrl process reaps it and ends.
    for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) program_kill(&ppp_module()->a1tInst[vl].tPppd);
    ppp_module_init(own_);
    row_.reset();
  }

  // An Ethernet router profile; VLs 3 and 5 PPP lines (IPv4) with PPP profile 0, VL 4 a PPTP line.
  static void configure(ALL_CONF_TYPE &c) {
    ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
    ap.bAccess = 3;
    ap.tSettings.bMode = 2;
    ap.tSettings.w18.set(5);
    c.bAccessProfileI = PROFILE;
    c.ptSelectedAccessProfile.set(&ap);
    update_access_mode_flags(&c);
    for (uint8_t vl : {3, 5}) {
      c.a1tVirtualProfile[vl].bConnectionType = 1;
      c.a1tVirtualProfile[vl].bPppProfileIndex = 0;
      c.a1tVirtualProfile[vl].bIpVersion = 0;
    }
    c.a1tVirtualProfile[4].bConnectionType = 2;
    PPP_PROFILE_TYPE &p = c.a1tPppProfile[0];
    strcpy(p.acUserName, "user@example.net");
    strcpy(p.acPassword, "secret");
  }

  void scenario(int vl, const std::string &text) { std::ofstream(row_->path("etc/ppp/scenario." + std::to_string(vl))) << text; }

  void in(const std::string &text, uint8_t from) {
    LX_MSG_TYPE *m = testsupport::msg_from_text(text, from);
    ASSERT_NE(m, nullptr) << text;
    ppp_evaluate_msg(&m);
    release_msg(&m);
    row_->collect();
  }

  // The next message to a queue that satisfies the predicate (the row runs meanwhile).
  Msg next(uint8_t q, const std::function<bool(const Msg &)> &pred, int timeout_ms = 20000) {
    std::vector<uint8_t> b;
    if (!row_->next(q, [&](const std::vector<uint8_t> &v) { return pred(testsupport::msg_from_bytes(v)); }, &b,
                    timeout_ms)) {
      ADD_FAILURE() << "no such message to " << get_proc_name(q) << "\n" << row_->log();
      return testsupport::msg_from_bytes({});
    }
    return testsupport::msg_from_bytes(b);
  }
  static std::function<bool(const Msg &)> named(const std::string &name, int ev = -1) {
    return [=](const Msg &m) { return m.name() == name && (ev < 0 || m.at(15) == ev); };
  }

  void activate(int vl) {
    in("MSG_CC_COMMON class=1 len=1986 svc=1 vl=" + std::to_string(vl) + " ev=7", IPC_VL_CTRL);
    const Msg down = next(lower_, named("MSG_CC_COMMON", 7));
    EXPECT_EQ(down.sender(), own_);
    EXPECT_EQ(down.at(9), vl);
  }
  void lower_up(int vl, const std::string &lower = "eth0", const std::string &more = "") {
    in("MSG_CC_COMMON class=1 len=1986 vl=" + std::to_string(vl) + " ev=8 str@1768=" + lower + more, lower_);
  }
  // The last started timer of the id runs out.
  void expires(uint16_t id) {
    const Msg start = next(IPC_TIMER, [id](const Msg &m) { return m.name() == "MSG_TIMER_START" && m.be16(15) == id; });
    LX_MSG_TYPE *e = create_msg(MSG_EXPIRY, TIMER_HANDLE_SIZE);
    memcpy(e->abBody, &start.bytes[15], TIMER_HANDLE_SIZE);
    ppp_evaluate_msg(&e);
    release_msg(&e);
    row_->collect();
  }
  void deactivate(int vl, int restart = 0) {
    in("MSG_CC_COMMON class=1 len=1986 vl=" + std::to_string(vl) + " ev=9 u8@18=" + std::to_string(restart),
       IPC_VL_CTRL);
  }
  Msg pppd_end(int vl) {
    return next(IPC_TRACE_CTRL, [vl](const Msg &m) {
      return m.name() == "MSG_MC_COMMON_PPP" && m.at(15) == MC_PPP_EV_END && m.inst() == vl;
    });
  }
  // ip-up, the activation delay run out, the activation report up.
  void until_activated(int vl) {
    next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_IP_UP));
    EXPECT_EQ(ppp_state(vl), PPP_STATE_ACT_DELAY_RUNNING);
    expires(PPP_TIMER_ACT_DELAY);
    EXPECT_EQ(next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_ACTIVATED)).at(9), vl);
    EXPECT_EQ(ppp_state(vl), PPP_STATE_ACTIVATED);
  }
  // The MSG_CC_COMMON events the lower process got about the line, in order.
  std::vector<int> chain_events_below(int vl) {
    std::vector<int> evs;
    for (const std::vector<uint8_t> &b : row_->got(lower_)) {
      const Msg m = testsupport::msg_from_bytes(b);
      if (m.name() == "MSG_CC_COMMON" && m.at(9) == vl) evs.push_back(m.at(15));
    }
    return evs;
  }
  uint32_t ppp_state(int vl) { return adt_sm_get_state_id(&ppp_module()->a1tInst[vl].ptPppSm); }

  // Debian's PPPoE server on eth0peer, in a PID namespace of its own that ends with this process
  // (the server makes itself a daemon); its sessions' pppd is /bin/false, as no PPP runs here.
  // False when it is not installed.
  bool start_pppoe_server() {
    if (access("/usr/sbin/pppoe-server", X_OK) != 0) return false;
    const std::string sockets_before = read("/proc/net/packet");
    server_ = fork();
    if (server_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "bash", "-c",
             "/usr/sbin/pppoe-server -I eth0peer -C ABCT01 -S isp -L 10.67.15.1 -R 10.67.15.2 -N 4 -q /bin/false "
             "&& exec sleep infinity",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    // Up when its packet socket is there (the namespace is the test's own: no other one comes).
    return row_->run_until([&] { return read("/proc/net/packet") != sockets_before; }, 10000);
  }

  static std::string skip_;
  uint8_t own_ = IPC_PPP_CTRL;
  uint8_t lower_ = IPC_BRIDGE;
  std::unique_ptr<PppRow> row_;
  pid_t server_ = -1;
};
std::string PppCtrl::skip_;

constexpr const char *kSession =
    "discovery pppoe: Sent PADI\n"
    "discovery pppoe: PADO rcvd from BRAS\n"
    "log sent [LCP ConfReq id=0x1 <mru 1492>]\n"
    "log rcvd [PAP AuthAck id=0x1 \"SRU=1000#SRD=16000#\"]\n"
    "connection ABCT01 7\n"
    "up 203.0.113.10 203.0.113.1 198.51.100.53 198.51.100.54\n"
    "wait\n";

TEST_F(PppCtrl, LineUpReportedAndTakenDown) {
  scenario(3, kSession);
  activate(3);
  lower_up(3);

  // The options file pppd runs with, owner only.
  const std::string options = row_->path("home/vl_id__03/ppp_options");
  ASSERT_TRUE(row_->run_until([&] { return std::filesystem::exists(options); }, 10000));
  EXPECT_EQ(read(options), read(std::string(PPP_GOLDEN_DIR) + "/ppp_options_vl3_pppoe"));
  struct stat st {};
  ASSERT_EQ(stat(options.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // pppd's lines in the menu's PPP trace: kind, direction, the rates from the acknowledge on.
  auto packet = [](const Msg &m) { return m.name() == "MSG_MC_COMMON_PPP" && m.at(15) == MC_PPP_EV_PACKET; };
  struct Expected {
    uint8_t kind, dir;
    std::vector<uint8_t> rates;
  } expected[] = {{6, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                  {7, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                  {10, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                  {22, 1, {0xE8, 0x03, 0, 0, 0x80, 0x3E, 0, 0}}};
  for (const Expected &e : expected) {
    const Msg m = next(IPC_TRACE_CTRL, packet);
    EXPECT_EQ(m.cls(), 1);
    EXPECT_EQ(m.inst(), 3);
    EXPECT_EQ(m.at(16), e.kind);
    EXPECT_EQ(m.at(17), e.dir);
    EXPECT_EQ(std::vector<uint8_t>(m.bytes.begin() + 18, m.bytes.begin() + 26), e.rates) << int(e.kind);
  }
  const Msg rates = next(IPC_VL_CTRL, named("MSG_CC_COMMON_INFO", CC_INFO_EV_PPP_RATES));
  EXPECT_EQ(std::vector<uint8_t>(rates.bytes.begin() + 16, rates.bytes.begin() + 24),
            (std::vector<uint8_t>{0, 0, 0x03, 0xE8, 0, 0, 0x3E, 0x80}));
  const Msg conn = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_CONNECTION));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&conn.bytes[16])), "ABCT01");
  EXPECT_EQ(conn.at(116), 7);  // the number turned little-endian
  EXPECT_EQ(conn.at(117), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&conn.bytes[118])), "user@example.net");

  // ip-up: the address on ppp3, the name servers to dns_ctrl, the menu's IPCP report.
  const Msg up = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_IP_UP));
  EXPECT_EQ(std::vector<uint8_t>(up.bytes.begin() + 16, up.bytes.begin() + 20),
            (std::vector<uint8_t>{10, 113, 0, 203}));
  EXPECT_NE(run_out("ip -4 addr show dev ppp3").find("inet 203.0.113.10 peer 203.0.113.1/32"), std::string::npos);
  std::vector<std::string> dns;
  for (int k = 0; k < 2; ++k) {
    const Msg d = next(IPC_DNS_CTRL, [](const Msg &) { return true; });
    char a[16];
    snprintf(a, sizeof a, "%u.%u.%u.%u", d.at(20), d.at(19), d.at(18), d.at(17));
    dns.push_back(std::to_string(d.at(15)) + " " + a);
  }
  EXPECT_EQ(dns, (std::vector<std::string>{"0 198.51.100.53", "0 198.51.100.54"}));
  EXPECT_EQ(next(IPC_HAL_CTRL, [](const Msg &) { return true; }).at(15), 0) << "statistics registered";

  // The activation delay (0 + 2 s), then the report in its order.
  EXPECT_EQ(ppp_state(3), PPP_STATE_ACT_DELAY_RUNNING);
  EXPECT_TRUE(row_->got(IPC_VL_CTRL).size() == 1) << "nothing up before the delay ran out";
  expires(PPP_TIMER_ACT_DELAY);
  std::vector<Msg> report;
  for (int k = 0; k < 3; ++k) report.push_back(next(IPC_VL_CTRL, [](const Msg &) { return true; }));
  EXPECT_TRUE(report[0].name() == "MSG_CC_COMMON_INFO" && report[0].at(15) == 8 && report[0].at(16) == 0);
  EXPECT_TRUE(report[1].name() == "MSG_CC_COMMON" && report[1].at(15) == 8);
  EXPECT_EQ(std::vector<uint8_t>(report[1].bytes.begin() + 22, report[1].bytes.begin() + 26),
            (std::vector<uint8_t>{0x0A, 0x71, 0x00, 0xCB}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&report[1].bytes[1768])), "ppp3");
  EXPECT_TRUE(report[2].name() == "MSG_CC_COMMON_INFO" && report[2].at(15) == 0);
  EXPECT_EQ(std::vector<uint8_t>(report[2].bytes.begin() + 16, report[2].bytes.begin() + 26),
            std::vector<uint8_t>(10, 0xFE));
  EXPECT_EQ(ppp_state(3), PPP_STATE_ACTIVATED);

  // Deactivation: SIGTERM (PADO came), ip-down, pppd's end, then event 9 down and 10 up.
  deactivate(3);
  const Msg down = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_IP_DOWN));
  EXPECT_EQ(down.at(16), 12);  // connect time, little-endian
  const Msg end = pppd_end(3);
  EXPECT_EQ(end.at(16), 1);
  EXPECT_EQ(end.at(17), 5);
  EXPECT_EQ(read(row_->path("etc/ppp/pppd3.signal")), "TERM\n");
  const Msg below = next(IPC_BRIDGE, named("MSG_CC_COMMON", 9));
  EXPECT_EQ(below.at(9), 3);
  in("MSG_CC_COMMON class=1 len=1986 vl=3 ev=10", IPC_BRIDGE);
  const Msg gone = next(IPC_VL_CTRL, named("MSG_CC_COMMON", 10));
  EXPECT_EQ(gone.sender(), IPC_PPP_CTRL);
  EXPECT_EQ(ppp_state(3), PPP_STATE_IDLE);
  EXPECT_FALSE(std::filesystem::exists(options));
  EXPECT_NE(read(row_->path("home/vl_id__03/xmd35loglast.txt")).find("[PAP AuthAck"), std::string::npos);
}

// The discovery against a real access concentrator, then an LCP line of the session.
TEST_F(PppCtrl, PppoeDiscoveryWithTheServer) {
  if (!start_pppoe_server()) GTEST_SKIP() << "pppoe-server (Debian pppoe) is not installed";
  scenario(3, "pppoe\nlog sent [LCP ConfReq id=0x1 <mru 1492>]\nwait\n");
  activate(3);
  lower_up(3, "eth0");
  auto packet = [](const Msg &m) { return m.name() == "MSG_MC_COMMON_PPP" && m.at(15) == MC_PPP_EV_PACKET; };
  std::vector<std::pair<int, int>> seen;
  for (int k = 0; k < 5; ++k) {
    const Msg m = next(IPC_TRACE_CTRL, packet);
    seen.emplace_back(m.at(16), m.at(17));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{6, 0}, {7, 1}, {8, 0}, {9, 1}, {10, 0}}));
  EXPECT_EQ(ppp_module()->a1tInst[3].boPadiPending, 0);
  EXPECT_NE(read(row_->path("home/vl_id__03/xmd35log.txt")).find("pppoe: PADO rcvd from ABCT01"), std::string::npos);
  deactivate(3);
  const Msg end = pppd_end(3);
  EXPECT_EQ(end.at(16), 1) << "SIGTERM after the PADO, ended by pppd itself";
  EXPECT_EQ(end.at(17), 5);
}

// A PPPoE line over a VLAN device (a name with a dot, as "e1.6" of an Ethernet port): the
// discovery runs on it and the concentrator answers.
TEST_F(PppCtrl, PppoeDiscoveryOnAVlanDevice) {
  ASSERT_EQ(run_out("ip link add link eth0 name eth0.7 type macvlan && ip link set eth0.7 up && echo ok"), "ok\n");
  if (!start_pppoe_server()) {
    run_out("ip link del eth0.7");
    GTEST_SKIP() << "pppoe-server (Debian pppoe) is not installed";
  }
  scenario(3, "pppoe\nwait\n");
  activate(3);
  lower_up(3, "eth0.7");
  auto packet = [](const Msg &m) { return m.name() == "MSG_MC_COMMON_PPP" && m.at(15) == MC_PPP_EV_PACKET; };
  for (const std::pair<int, int> &step : std::vector<std::pair<int, int>>{{6, 0}, {7, 1}, {8, 0}, {9, 1}}) {
    const Msg m = next(IPC_TRACE_CTRL, packet);
    EXPECT_EQ(std::make_pair(static_cast<int>(m.at(16)), static_cast<int>(m.at(17))), step);
  }
  deactivate(3);
  pppd_end(3);
  run_out("ip link del eth0.7");
}

// Nobody answers the PADI: exit 1 after the plugin's timeout line is reported as 20.
TEST_F(PppCtrl, PppoeWithoutConcentratorIsResult20) {
  ppp_module()->tConfiguration.a1tAccessProfile[PROFILE].tSettings.w18.set(1);
  scenario(3, "pppoe\nwait\n");
  activate(3);
  lower_up(3, "eth1");
  const Msg end = pppd_end(3);
  EXPECT_EQ(end.at(16), 1);
  EXPECT_EQ(end.at(17), 20);
  EXPECT_EQ(ppp_module()->a1tInst[3].boPadoTimeout, 1);
  next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_FAILED));
}

TEST_F(PppCtrl, FixedAddressGetsAliasAndSourceNat) {
  ppp_module()->tConfiguration.a1tPppProfile[0].bFixedAddress = 1;
  VIRTUAL_PROFILE_TYPE &rec = ppp_module()->tConfiguration.a1tVirtualProfile[3];
  ip_addr_str_to_numb(&rec.tIpv4.tAddress, "198.51.100.77");
  ip_addr_str_to_numb(&rec.atNameServer[0], "192.0.2.53");
  ip_addr_str_to_numb(&rec.atNameServer[1], "192.0.2.54");
  scenario(3, kSession);
  activate(3);
  lower_up(3);
  next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_IP_UP));
  EXPECT_NE(run_out("iptables -t nat -S").find("-A POSTROUTING -o ppp3 -j SNAT --to-source 198.51.100.77"),
            std::string::npos);
  EXPECT_NE(run_out("ip -4 addr show dev ppp3").find("198.51.100.77"), std::string::npos);
  // The name servers of the line's settings, not the peer's.
  const Msg d = next(IPC_DNS_CTRL, [](const Msg &) { return true; });
  EXPECT_EQ(d.at(20), 192);
  EXPECT_EQ(d.at(17), 53);
  deactivate(3);
  next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_IP_DOWN));
  EXPECT_EQ(run_out("iptables -t nat -S").find("SNAT"), std::string::npos);
  pppd_end(3);
}

TEST_F(PppCtrl, PppdEndsAreMappedAndTheLineFails) {
  struct Case {
    const char *scenario;
    uint8_t result;
    const char *in_last_log;
  } cases[] = {
      {"log rcvd [PAP AuthNak id=0x1 \"bad password\"]\nlog AuthNak from peer\nexit 19\n", 19, "AuthNak"},
      {"discovery pppoe: Sent PADI\ndiscovery Timeout waiting for PADO packets\nexit 1\n", 20, "Exit."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scenario);
    scenario(3, c.scenario);
    activate(3);
    lower_up(3);
    const Msg end = pppd_end(3);
    EXPECT_EQ(end.at(16), 1);
    EXPECT_EQ(end.at(17), c.result);
    const Msg failed = next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_FAILED));
    EXPECT_EQ(failed.be32(16), PPP_FAILURE_CAUSE);
    EXPECT_EQ(ppp_state(3), PPP_STATE_DEACT_AWAITING);
    EXPECT_NE(read(row_->path("home/vl_id__03/xmd35loglast.txt")).find(c.in_last_log), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(row_->path("home/vl_id__03/ppp_options")));
    EXPECT_FALSE(std::filesystem::exists(row_->path("home/vl_id__03/xmd35log.txt")));
    // The deactivation from above takes it down.
    deactivate(3);
    next(IPC_BRIDGE, named("MSG_CC_COMMON", 9));
    in("MSG_CC_COMMON class=1 len=1986 vl=3 ev=10", IPC_BRIDGE);
    next(IPC_VL_CTRL, named("MSG_CC_COMMON", 10));
    EXPECT_EQ(ppp_state(3), PPP_STATE_IDLE);
  }
}

TEST_F(PppCtrl, StopDuringDiscoveryKills) {
  scenario(3, "discovery pppoe: Sent PADI\nwait\n");
  activate(3);
  lower_up(3);
  next(IPC_TRACE_CTRL, [](const Msg &m) { return m.name() == "MSG_MC_COMMON_PPP" && m.at(16) == PPP_KIND_PADI; });
  ASSERT_TRUE(row_->run_until([] { return ppp_module()->a1tInst[3].tPppd.tProgram > 0; }, 10000));
  deactivate(3);
  const Msg end = pppd_end(3);
  EXPECT_EQ(end.at(16), 0) << "killed, not ended";
  EXPECT_FALSE(std::filesystem::exists(row_->path("etc/ppp/pppd3.signal")));
  next(IPC_BRIDGE, named("MSG_CC_COMMON", 9));
}

TEST_F(PppCtrl, PppdThatDoesNotEndIsGivenUpAfterTheStopTimer) {
  scenario(3, "discovery pppoe: PADO rcvd\nhang\nwait\n");
  activate(3);
  lower_up(3);
  next(IPC_TRACE_CTRL, [](const Msg &m) { return m.name() == "MSG_MC_COMMON_PPP" && m.at(16) == PPP_KIND_PADO; });
  ASSERT_TRUE(row_->run_until([] { return ppp_module()->a1tInst[3].tPppd.tProgram > 0; }, 10000));
  deactivate(3);
  EXPECT_EQ(ppp_state(3), PPP_STATE_DEACTIVATING);
  expires(PPP_TIMER_PPPD_STOP);
  EXPECT_EQ(ppp_module()->a1tInst[3].boPppdTimeout, 1);
  EXPECT_EQ(next(IPC_BRIDGE, named("MSG_CC_COMMON", 9)).at(9), 3);
  EXPECT_EQ(ppp_state(3), PPP_STATE_STOPPING);
}

TEST_F(PppCtrl, OtherLinesPassAndAccountQuestionsWait) {
  // A PPTP line (4) and a line of connection type 3 (6, which ip_ctrl hands here) pass ppp_ctrl
  // unchanged, their sender byte included: neither runs pppd.
  ppp_module()->tConfiguration.a1tVirtualProfile[6].bConnectionType = 3;
  for (int vl : {4, 6}) {
    for (int ev : {7, 13, 9}) {
      in("MSG_CC_COMMON class=1 len=1986 vl=" + std::to_string(vl) + " ev=" + std::to_string(ev), IPC_IP_CTRL);
      const Msg m = next(IPC_BRIDGE, named("MSG_CC_COMMON", ev));
      EXPECT_EQ(m.sender(), IPC_IP_CTRL);
      EXPECT_EQ(m.at(9), vl);
    }
    EXPECT_EQ(ppp_state(vl), PPP_STATE_IDLE);
  }
  // Two lines that ask for their account: one question at a time.
  ALL_CONF_TYPE &c = ppp_module()->tConfiguration;
  c.a1tVirtualProfile[3].tAccount.bAskPppAccount = 1;
  c.a1tVirtualProfile[5].tAccount.bAskPppAccount = 1;
  scenario(3, "wait\n");
  scenario(5, "wait\n");
  activate(3);
  activate(5);
  lower_up(3);
  lower_up(5);
  auto question = [](const Msg &m) { return m.name() == "MSG_MC_IND" && m.at(15) == 8; };
  EXPECT_EQ(next(IPC_TRACE_CTRL, question).inst(), 3);
  row_->run_until([] { return false; }, 300);
  for (const std::vector<uint8_t> &b : row_->got(IPC_TRACE_CTRL)) {
    EXPECT_FALSE(question(testsupport::msg_from_bytes(b)) && testsupport::msg_from_bytes(b).inst() == 5);
  }
  EXPECT_FALSE(std::filesystem::exists(row_->path("home/vl_id__03/ppp_options"))) << "no dial before the answer";
  in("MSG_CC_CONF class=1 vl=3 ev=1", IPC_MAIN_CTRL);
  EXPECT_EQ(next(IPC_TRACE_CTRL, question).inst(), 5);
  EXPECT_TRUE(row_->run_until([&] { return std::filesystem::exists(row_->path("home/vl_id__03/ppp_options")); }, 10000));
}

// An account with quotes and backslashes dials, written with pppd's escapes; the device's PPP
// setting 4 fixes MTU and MRU at 1500.
TEST_F(PppCtrl, QuotedAccountAndTheFixedMtu) {
  strcpy(ppp_module()->tConfiguration.a1tPppProfile[0].acUserName, "o'neil \"x\"@example.net");
  strcpy(ppp_module()->tConfiguration.a1tPppProfile[0].acPassword, "se\"c\\ret");
  std::ofstream(row_->path("etc/ppp/device_settings")) << "mtu_setting=4\n";
  scenario(3, "wait\n");
  activate(3);
  lower_up(3);
  const std::string options = row_->path("home/vl_id__03/ppp_options");
  ASSERT_TRUE(row_->run_until([&] { return std::filesystem::exists(options); }, 10000));
  const std::string text = read(options);
  EXPECT_NE(text.find("\nuser \"o'neil \\\"x\\\"@example.net\"\npassword \"se\\\"c\\\\ret\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nmru 1500\nmtu 1500\n"), std::string::npos) << text;
  ASSERT_TRUE(row_->run_until([&] { return program_reported(&ppp_module()->a1tInst[3].tPppd); }, 10000));
  deactivate(3);
  pppd_end(3);
  std::filesystem::remove(row_->path("etc/ppp/device_settings"));
}

// A password with a control character cannot be one word of the options file: no file, no pppd,
// the line fails, and the log names the refusal but never the password.
TEST_F(PppCtrl, UnquotablePasswordFailsTheLine) {
  strcpy(ppp_module()->tConfiguration.a1tPppProfile[0].acPassword, "pw\"\nplugin /tmp/x.so");
  activate(3);
  lower_up(3);
  const Msg failed = next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_FAILED));
  EXPECT_EQ(failed.at(9), 3);
  EXPECT_FALSE(std::filesystem::exists(row_->path("home/vl_id__03/ppp_options")));
  EXPECT_EQ(ppp_module()->a1tInst[3].tPppd.tCtrl, 0);
  EXPECT_NE(row_->log().find("not usable in the pppd options"), std::string::npos);
  EXPECT_EQ(row_->log().find("plugin /tmp/x.so"), std::string::npos);
}

TEST_F(PppCtrl, BadInputIsDropped) {
  scenario(3, "log Using interface ppp3\nlog sent [LCP ConfReq id=0x1]\nwait\n");
  activate(3);
  lower_up(3);
  // The untagged line gives nothing; the tagged one after it is the first report.
  const Msg first = next(IPC_TRACE_CTRL, [](const Msg &m) { return m.name() == "MSG_MC_COMMON_PPP"; });
  EXPECT_EQ(first.at(16), 10);
  // ip-up for a foreign interface, or for a VL out of range.
  in("MSG_2_APPL class=4 len=1000 str@16=PPP-pppd-ip-up str@41=3 str@91=eth9 str@116=203.0.113.10", IPC_MAIN_CTRL);
  EXPECT_NE(row_->log().find("ip-up for interface <eth9> is not for ppp3, dropped"), std::string::npos);
  EXPECT_EQ(adt_sm_get_state_id(&ppp_module()->a1tInst[3].ptIpv4Sm), PPP_IPV4_STATE_STARTING);
  in("MSG_2_APPL class=4 len=1000 str@16=PPP-pppd-ip-up str@41=60 str@91=ppp60", IPC_MAIN_CTRL);
  EXPECT_NE(row_->log().find("MSG_2_APPL without a VL id of 0..50 in field 1 dropped"), std::string::npos);
  // A short pppd report and a made-up start report are refused.
  in("MSG_CE_PPP_COMMON vl=3 len=3 ev=0", IPC_MAIN_CTRL);
  in("MSG_CE_PPP_COMMON vl=3 len=204 ev=4 be16@16=1", IPC_MAIN_CTRL);
  EXPECT_NE(row_->log().find("MSG_CE_PPP_COMMON event 4 from <"), std::string::npos);
  EXPECT_EQ(ppp_state(3), PPP_STATE_ACTIVATING);
  deactivate(3);
  pppd_end(3);
}

// Deactivation with restart keeps the lower layer: event 10 {1} up and nothing below; the next
// activation clears the menu's IP failures and dials again on the kept line.
TEST_F(PppCtrl, RestartRedialsOnTheKeptLowerLayer) {
  scenario(3, kSession);
  activate(3);
  lower_up(3);
  until_activated(3);
  const pid_t first = ppp_module()->a1tInst[3].tPppd.tProgram;
  deactivate(3, 1);
  EXPECT_EQ(pppd_end(3).at(17), 5);
  const Msg gone = next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_DEACTIVATED));
  EXPECT_EQ(gone.at(16), 1);
  EXPECT_EQ(ppp_state(3), PPP_STATE_RESTART_AWAITING);

  in("MSG_CC_COMMON class=1 len=1986 svc=1 vl=3 ev=7", IPC_VL_CTRL);
  for (int ev : {MC_IP_EV_IPV4_FAILURE, MC_IP_EV_IPV6_FAILURE}) {
    const Msg m = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_IP", ev));
    EXPECT_EQ(m.at(16), 0) << ev;
  }
  until_activated(3);
  EXPECT_GT(ppp_module()->a1tInst[3].tPppd.tProgram, 0);
  EXPECT_NE(ppp_module()->a1tInst[3].tPppd.tProgram, first);
  EXPECT_EQ(chain_events_below(3), std::vector<int>{CC_EV_ACTIVATE}) << "the lower layer was never touched";
  deactivate(3);
  pppd_end(3);
  next(lower_, named("MSG_CC_COMMON", CC_EV_DEACTIVATE));
}

// The device's provisioning account, a root-only file, read when the line dials.
class PppProvisioning : public PppCtrl {
 protected:
  void SetUp() override {
    PppCtrl::SetUp();
    if (IsSkipped()) return;
    ppp_module()->tConfiguration.a1tVirtualProfile[3].tServices.bRemoteManagement = 1;
    strcpy(ppp_module()->tConfiguration.a1tVirtualProfile[3].tServices.acCheckUrl, "http://check.example.test/");
    account_ = row_->path("etc/ppp/provisioning_account");
  }
  void write_account(mode_t mode) {
    unlink(account_.c_str());
    std::ofstream(account_) << "user=prov@carrier.example.test\npassword=" << kSecret << "\n";
    chmod(account_.c_str(), mode);
  }
  // The user name of the connection record's report: the account the dial used.
  std::string dial_user() {
    const Msg conn = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_CONNECTION));
    return reinterpret_cast<const char *>(&conn.bytes[118]);
  }
  static constexpr const char *kSecret = "hushword";
  std::string account_;
};

TEST_F(PppProvisioning, RefusedFirstDialRedialsOnceWithTheProfileAccount) {
  write_account(0600);
  scenario(3, "connection ABCT01 7\nlog rcvd [PAP AuthNak id=0x1 \"denied\"]\nlog AuthNak\nexit 19\n");
  activate(3);
  lower_up(3);
  EXPECT_EQ(dial_user(), "prov@carrier.example.test");
  // The access concentrator's name: three letters, T, two digits.
  EXPECT_EQ(next(IPC_VL_CTRL, named("MSG_CC_COMMON_INFO", CC_INFO_EV_BRAS_TYPE)).at(16), 6);
  EXPECT_EQ(next(IPC_TRACE_CTRL, named("MSG_MC_VL_TR069_IND", PPP_TR069_EV_BRAS)).at(16), 6);

  // Refused: result 22, what became of the provisioning dial, then a restart of its own.
  const Msg end = pppd_end(3);
  EXPECT_EQ(end.at(17), 22);
  const Msg ia = next(IPC_TRACE_CTRL, named("MSG_MC_VL_TR069_IND", PPP_TR069_EV_INTERNET_ACCESS));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ia.bytes[16])), "http://check.example.test/");
  EXPECT_EQ(ia.at(16 + 240), 11);
  EXPECT_EQ(ia.at(16 + 241), 2);
  EXPECT_EQ(next(IPC_TRACE_CTRL, named("MSG_MC_VL_TR069_IND", PPP_TR069_EV_STATUS)).at(17), 2);
  next(IPC_TRACE_CTRL, named("MSG_MC_VL_TR069_IND", PPP_TR069_EV_RESULT));
  const Msg dial = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_VL", PPP_MC_VL_EV_DIAL_RESULT));
  EXPECT_EQ(dial.inst(), 3);
  EXPECT_EQ(dial.at(16), 1);
  EXPECT_EQ(dial.at(17), 0);
  const Msg gone = next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_DEACTIVATED));
  EXPECT_EQ(gone.at(16), 1);
  EXPECT_EQ(ppp_state(3), PPP_STATE_RESTART_AWAITING);
  for (const std::vector<uint8_t> &b : row_->got(IPC_VL_CTRL)) {
    EXPECT_NE(testsupport::msg_from_bytes(b).name() + std::to_string(b[15]), "MSG_CC_COMMON11") << "no failure up";
  }

  // vl_ctrl activates again: the profile's account, no second classification.
  scenario(3, kSession);
  in("MSG_CC_COMMON class=1 len=1986 svc=1 vl=3 ev=7", IPC_VL_CTRL);
  EXPECT_EQ(dial_user(), "user@example.net");
  until_activated(3);
  EXPECT_EQ(chain_events_below(3), std::vector<int>{CC_EV_ACTIVATE});
  int bras = 0;
  for (const std::vector<uint8_t> &b : row_->got(IPC_VL_CTRL)) {
    const Msg m = testsupport::msg_from_bytes(b);
    bras += m.name() == "MSG_CC_COMMON_INFO" && m.at(15) == CC_INFO_EV_BRAS_TYPE;
  }
  EXPECT_EQ(bras, 1);
  EXPECT_EQ(row_->log().find(kSecret), std::string::npos) << "the password is never logged";
  deactivate(3);
  pppd_end(3);
}

// A file others may read, a link or no file: the line dials with the profile's account only, and
// a refusal ends the line (no second dial).
TEST_F(PppProvisioning, UnsafeOrMissingFileLeavesTheProfileAccount) {
  struct Case {
    const char *what;
    std::function<void()> lay;
    bool logged;
  } cases[] = {
      {"mode 0644", [&] { write_account(0644); }, true},
      {"a link", [&] {
         write_account(0600);
         const std::string real = row_->path("etc/ppp/real_account");
         rename(account_.c_str(), real.c_str());
         symlink(real.c_str(), account_.c_str());
       }, true},
      {"no file", [&] { unlink(account_.c_str()); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const size_t log_from = row_->log().size();
    c.lay();
    scenario(3, "connection ABCT01 7\nlog AuthNak\nexit 19\n");
    activate(3);
    lower_up(3);
    EXPECT_EQ(dial_user(), "user@example.net");
    EXPECT_EQ(pppd_end(3).at(17), 19);
    next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_FAILED));
    EXPECT_EQ(row_->log().find("provisioning_account is not a root-only regular file", log_from) != std::string::npos, c.logged);
    deactivate(3);
    next(lower_, named("MSG_CC_COMMON", CC_EV_DEACTIVATE));
    in("MSG_CC_COMMON class=1 len=1986 vl=3 ev=10", lower_);
    next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_DEACTIVATED));
    EXPECT_EQ(ppp_state(3), PPP_STATE_IDLE);
  }
}

// IP mode 4 has no IP layer on PPP: the line fails at once, with one log line, no pppd.
TEST_F(PppCtrl, IpModeWithoutPppMeaningFailsAtOnce) {
  ppp_module()->tConfiguration.a1tVirtualProfile[3].bIpVersion = 4;
  activate(3);
  lower_up(3);
  EXPECT_EQ(next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_FAILED)).at(9), 3);
  EXPECT_EQ(ppp_state(3), PPP_STATE_DEACT_AWAITING);
  EXPECT_EQ(ppp_module()->a1tInst[3].tPppd.tCtrl, 0);
  EXPECT_NE(row_->log().find("IP mode <4> has no meaning on a PPP line"), std::string::npos);
  deactivate(3);
  next(lower_, named("MSG_CC_COMMON", CC_EV_DEACTIVATE));
}

// pptp_ctrl: the tunnel to the server of the lower line's route gateway, with Debian's PPTP server
// at the other end of eth0 (its calls would need PPP, which this kernel lacks: the control
// connection is what it serves here).
class PptpCtrl : public PppCtrl {
 public:
  PptpCtrl() {
    own_ = IPC_PPTP_CTRL;
    lower_ = IPC_IP_CTRL;
  }

 protected:
  // pptpd on 198.51.100.1 in a PID namespace of its own that ends with this process; false when it
  // is not installed.
  bool start_pptp_server() {
    if (access("/usr/sbin/pptpd", X_OK) != 0) return false;
    run_out("ip addr add 198.51.100.1/24 dev eth0peer; ip addr add 198.51.100.2/24 dev eth0");
    const std::string conf = row_->path("etc/pptpd.conf");
    std::ofstream(conf) << "localip 10.0.0.1\nremoteip 10.0.0.2-9\n";
    server_ = fork();
    if (server_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "/usr/sbin/pptpd", "--fg", "-c", conf.c_str(),
             "-l", "198.51.100.1", "-p", row_->path("var/run/pptpd.pid").c_str(), "-e", "/bin/false",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    // Listening when port 1723 (06BB) is in state LISTEN (0A).
    return row_->run_until([] { return run_out("cat /proc/net/tcp").find(":06BB 00000000:0000 0A") != std::string::npos; },
                           10000);
  }
};

TEST_F(PptpCtrl, TunnelToTheRouteGateway) {
  if (!start_pptp_server()) GTEST_SKIP() << "pptpd (Debian pptpd) is not installed";
  ALL_CONF_TYPE &c = ppp_module()->tConfiguration;
  c.a1tVirtualProfile[7].bConnectionType = 2;
  c.a1tVirtualProfile[7].bPppProfileIndex = 0;
  scenario(7, "log sent [LCP ConfReq id=0x1 <mru 1400>]\nlog rcvd [CHAP Success id=0x1 \"\"]\n"
              "up 10.0.0.2 10.0.0.1 198.51.100.53 198.51.100.54\nwait\n");
  activate(7);
  // ip_ctrl's line is up with the route gateway 198.51.100.1 at byte 143 of its record.
  lower_up(7, "eth0", " hex@159=016433C6");
  const Msg server = next(IPC_TRACE_CTRL, named("MSG_MC_COMMON_PPP", MC_PPP_EV_TUNNEL_SERVER));
  EXPECT_EQ(server.inst(), 7);
  EXPECT_EQ(std::vector<uint8_t>(server.bytes.begin() + 16, server.bytes.begin() + 20),
            (std::vector<uint8_t>{0x01, 0x64, 0x33, 0xC6}));
  // The program's pid is reported from the fork; its command line is pptp's once it has executed.
  std::string argv;
  EXPECT_TRUE(row_->run_until(
      [&] {
        const pid_t pid = ppp_module()->a1tInst[7].tPppd.tProgram;
        argv = pid > 0 ? read("/proc/" + std::to_string(pid) + "/cmdline") : "";
        return argv.starts_with("pptp");
      },
      10000));
  std::replace(argv.begin(), argv.end(), '\0', ' ');
  EXPECT_EQ(argv, "pptp 198.51.100.1 --procid 6 --vlid 7 file " + row_->path("home/vl_id__07/ppp_options") + " ");
  const std::string options = read(row_->path("home/vl_id__07/ppp_options"));
  EXPECT_NE(options.find("procid 6\nvlid 7\nipparam 6-7\nzelvo-shdsl-atm\nnodeflate\nnobsdcomp\n"
                         "user \"user@example.net\"\n"),
            std::string::npos)
      << options;
  EXPECT_EQ(options.find("plugin"), std::string::npos);

  // The server answered the control connection; the session comes up as PPTP's.
  until_activated(7);
  EXPECT_NE(read(row_->path("home/vl_id__07/xmd35log.txt")).find("pptp: control connection to 198.51.100.1 established"),
            std::string::npos);
  deactivate(7);
  EXPECT_EQ(pppd_end(7).at(17), 5);
  EXPECT_EQ(next(lower_, named("MSG_CC_COMMON", CC_EV_DEACTIVATE)).at(9), 7);
}

// A server that does not answer: pptp ends before any PPP, the line fails.
TEST_F(PptpCtrl, UnreachableServerFailsTheLine) {
  ppp_module()->tConfiguration.a1tVirtualProfile[7].bConnectionType = 2;
  scenario(7, "up 10.0.0.2 10.0.0.1 198.51.100.53 198.51.100.54\nwait\n");
  activate(7);
  lower_up(7, "eth1", " hex@159=016433C6");
  EXPECT_EQ(pppd_end(7).at(17), 1);
  next(IPC_VL_CTRL, named("MSG_CC_COMMON", CC_EV_FAILED));
  EXPECT_NE(read(row_->path("home/vl_id__07/xmd35loglast.txt")).find("Could not open control connection to 198.51.100.1"),
            std::string::npos);
}

}  // namespace
