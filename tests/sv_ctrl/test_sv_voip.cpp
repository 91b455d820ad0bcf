// The VoIP service (slot 1) in sv_ctrl's message handling: the control processes are recorded with
// their argument lists instead of forked, and their reports are sent as they would send them.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/spawn.h"
#include "sip_profile.h"
#include "sv_ctrl/source/ssv_voip.h"
#include "sv_fixture.h"

using namespace svtest;
using namespace siptest;

namespace {

using Args = std::vector<std::string>;
// The access selected in SetUp, the line listed for slot 1, and that slot.
constexpr uint8_t kEth = 3, kVoipLine = 5, kSlot = 1;

// Argument lists of the control processes in start order; cleared in each SetUp.
std::vector<Args> g_started;

// Copies the argument list up to its null entry and returns a fake pid. Worked: the first start
// returns 900001, the second 900002.
pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  Args a;
  for (const char *const *p = c->ppcArgv; *p != nullptr; ++p) a.emplace_back(*p);
  g_started.push_back(a);
  return static_cast<pid_t>(900000 + g_started.size());  // no such process: reaping it returns at once
}

// A missing file reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VoipTest : public SvTest {
 public:
  // The base SetUp runs first, so the recording starter replaces whatever it installs. etc must
  // exist for the option file to be written; mkdir on an existing directory just fails.
  void SetUp() override {
    SvTest::SetUp();
    g_started.clear();
    sv_set_ctrl_starter(record_start);
    select_access(kEth);
    list_vl(1, kVoipLine);
    conf().a1tIpProfile[0].abBlock2[0] = 2;  // VoIP profile 2
    memcpy(conf().a1tIpProfile[0].abBlock3, kQos, sizeof kQos);
    profile() = base_profile();
    line = base_line();
    mkdir((here_->root() + "/etc").c_str(), 0755);
  }
  // A reference into the configuration, so a test can change the profile before start_service.
  VOIP_PROFILE_TYPE &profile() { return conf().a1tVoipProfile[2]; }

  // The slot started and its lines up: the VoIP line with `line`, the physical line as it comes.
  void start_service() {
    start(kSlot);
    for (const auto &[event, vl] : line_requests(take(IPC_VL_CTRL))) {
      if (event != CC_EV_ACTIVATE) continue;
      if (vl == kVoipLine) {
        const auto *b = reinterpret_cast<const uint8_t *>(&line);
        cc(IPC_VL_CTRL, kSlot, CC_EV_ACTIVATED, 0, kVoipLine, std::vector<uint8_t>(b, b + sizeof line));
      } else {
        line_up(6, static_cast<uint8_t>(vl));
      }
    }
  }
  // The body is the event byte followed by a zeroed union with `u` at its start. The sender
  // defaults to the user agent's row.
  void ce(uint8_t event, std::vector<uint8_t> u = {}, uint8_t sender = IPC_EXT_VOIP) {
    std::vector<uint8_t> body(1 + CE_SERVICE_COMMON_UNION_SIZE, 0);
    body[0] = event;
    std::copy(u.begin(), u.end(), body.begin() + 1);
    deliver(msg(MSG_CE_SERVICE_COMMON, sender, kSlot, body));
  }
  // A program's control process reports: started, or ended with an exit code.
  static std::vector<uint8_t> pid(uint32_t p, int status = 0) {
    std::vector<uint8_t> u(8, 0);
    put_be32(&u[0], p);
    put_be32(&u[4], static_cast<uint32_t>(status));
    return u;
  }
  // Program reports are sent as if sv_ctrl sent them itself.
  void program_runs(uint8_t started, uint32_t p) { ce(started, pid(p), IPC_SV_CTRL); }
  void program_ends(uint8_t ended, uint32_t p, int exit_code) { ce(ended, pid(p, exit_code << 8), IPC_SV_CTRL); }
  void conf_sent() { deliver(msg(MSG_CC_CONF, IPC_MAIN_CTRL, kSlot, {1})); }
  // A 127-byte union: state at byte 0, detail at 1, flag at 126.
  void registration(uint8_t st, uint8_t detail = 0, uint8_t flag = 0) {
    std::vector<uint8_t> u(127, 0);
    u[0] = st;
    u[1] = detail;
    u[126] = flag;
    ce(VOIP_EV_REGISTRATION, u);
  }
  // The menu's MSG_MC_SERVICE records of the slot: {event, union byte 0}.
  std::vector<std::pair<int, int>> services(const std::vector<Sent> &menu) {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : menu) {
      if (s.type() == MSG_MC_SERVICE && s.at(5) == kSlot) out.emplace_back(s.event(), s.at(16));
    }
    return out;
  }
  std::string option_file() { return read_file(here_->root() + "/etc/pjsip.conf"); }
  // Up to the running user agent: menu configuration, ins.voip, option file, agent.
  void up_to_agent() {
    start_service();
    conf_sent();
    program_runs(VOIP_EV_INS_STARTED, 11);
    program_ends(VOIP_EV_INS_ENDED, 11, 0);
    program_runs(VOIP_EV_UA_STARTED, 12);
  }

  // Zeroed here; SetUp replaces it with base_line() before each test.
  VL_IP_INFO_TYPE line{};
};

const Args kUa = {"zelvo_sip_ua", "--serviceid=1", "--config-file=/etc/pjsip.conf", "--log-level=0"};

// Nothing runs before the menu's configuration. After it come ins.voip, a 0600 option file equal
// to the golden one, the agent, registration state 4, and on the stop UA_STOP, rm.voip and the
// lines taken down.
TEST_F(VoipTest, StartsRegistersAndStopsWithoutServer) {
  start_service();
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(inds(menu, kSlot), (std::vector<int>{0, 1, 8}));
  EXPECT_TRUE(g_started.empty()) << "nothing runs before the menu's configuration";
  conf_sent();
  ASSERT_EQ(g_started, (std::vector<Args>{{"ins.voip"}}));
  program_runs(VOIP_EV_INS_STARTED, 11);
  program_ends(VOIP_EV_INS_ENDED, 11, 0);
  EXPECT_EQ(option_file(), read_file(std::string(SIP_GOLDEN_DIR) + "/pjsip_ipv4_registrar.conf"));
  struct stat st {};
  ASSERT_EQ(stat((here_->root() + "/etc/pjsip.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(g_started.size(), 2u);
  EXPECT_EQ(g_started[1], kUa);
  program_runs(VOIP_EV_UA_STARTED, 12);
  ce(VOIP_EV_UA_READY);
  registration(4);
  menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(services(menu), (std::vector<std::pair<int, int>>{{VOIP_MC_REGISTRATION, 4}}));
  EXPECT_EQ(inds(menu, kSlot), (std::vector<int>{2}));

  stop(kSlot);
  // Exactly one message reaches the agent, and its byte 6 is the slot.
  const std::vector<Sent> ua = take(IPC_EXT_VOIP);
  ASSERT_EQ(ua.size(), 1u);
  EXPECT_TRUE(ua[0].is(MSG_CE_SERVICE_COMMON, VOIP_EV_UA_STOP));
  EXPECT_EQ(ua[0].at(6), kSlot);
  program_ends(VOIP_EV_UA_ENDED, 12, 0);
  ASSERT_EQ(g_started.size(), 3u);
  EXPECT_EQ(g_started[2], (Args{"rm.voip"}));
  program_runs(VOIP_EV_RM_STARTED, 13);
  program_ends(VOIP_EV_RM_ENDED, 13, 0);
  for (const auto &[event, vl] : line_requests(take(IPC_VL_CTRL))) {
    if (event == CC_EV_DEACTIVATE) line_down(vl == kVoipLine ? kSlot : 6, static_cast<uint8_t>(vl));
  }
  menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(services(menu), (std::vector<std::pair<int, int>>{{VOIP_MC_RESULT, 6}}));
  const std::vector<int> i = inds(menu, kSlot);
  ASSERT_FALSE(i.empty());
  EXPECT_EQ(i.back(), SV_IND_ENDED);
}

// Start failures: each reported once with its result code, and how far the start went.
TEST_F(VoipTest, StartFailuresGiveTheirResultCodes) {
  struct Row {
    const char *name;
    std::function<void(VoipTest &)> run;
    int code;
    size_t programs;  // control processes started
  };
  const std::vector<Row> rows = {
      {"ins.voip exits 3",
       [](VoipTest &t) {
         t.start_service();
         t.conf_sent();
         t.program_runs(VOIP_EV_INS_STARTED, 11);
         t.program_ends(VOIP_EV_INS_ENDED, 11, 3);
       },
       4, 1},
      {"IPv6 registrar on an IPv4-only line",
       [](VoipTest &t) {
         t.profile().abBlock1[1] = 1;
         t.start_service();
         t.conf_sent();
       },
       1, 0},
      {"re-registration off, register state 8 detail 6",
       [](VoipTest &t) {
         // With re-registration off, state 8 ends the start. ReRegistrationOnKeepsStarting shows
         // the same report with it on.
         t.profile().abBlock10[3] = 0;
         t.up_to_agent();
         t.registration(8, 6);
       },
       11, 2},
      {"registration refused with the flag",
       [](VoipTest &t) {
         t.up_to_agent();
         t.registration(7, 0, 1);
       },
       12, 2},
      {"start blocked by the profile",
       [](VoipTest &t) {
         t.profile().abBlock0[0] = 1;
         t.start_service();
         t.conf_sent();
         t.program_runs(VOIP_EV_INS_STARTED, 11);
         t.program_ends(VOIP_EV_INS_ENDED, 11, 0);
       },
       0, 1},
  };
  // TearDown then SetUp before each row gives it a fresh configuration, fresh queues and an empty
  // g_started. The first row tears down the fixture's own setup.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    r.run(*this);
    // Only the last service record is checked: the row's result code.
    const auto got = services(take(IPC_TRACE_CTRL));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (std::pair<int, int>{VOIP_MC_RESULT, r.code}));
    EXPECT_EQ(g_started.size(), r.programs);
  }
}

// With the base profile, state 8 detail 6 is only passed on to the menu, and the client stays
// starting.
TEST_F(VoipTest, ReRegistrationOnKeepsStarting) {
  up_to_agent();
  registration(8, 6);
  EXPECT_TRUE(services(take(IPC_TRACE_CTRL)) == (std::vector<std::pair<int, int>>{{VOIP_MC_REGISTRATION, 8}}));
  EXPECT_EQ(ssv_voip_client_state(), SSV_VOIP_STATE_STARTING_VOIP_CLIENT) << log();
}

// A registrar given by name is looked up as the SRV name "_sip._udp." plus the name, read as a
// string from message byte 16.
TEST_F(VoipTest, RegistrarByNameIsLookedUpAsSrvRecord) {
  profile().abBlock1[1] = 2;
  put_text(&profile().abBlock1[22], "sip.example.net");
  profile().abBlock3[0] = 0;
  start_service();
  conf_sent();
  const std::vector<Sent> dns = take(IPC_DNSLOOKUP);
  ASSERT_EQ(dns.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&dns[0].bytes[16])), "_sip._udp.sip.example.net");
  // No address, lookup code 52.
  std::vector<uint8_t> u(187, 0);
  // The lookup code sits at message byte 116, that is union offset 116 - 16 = 100. With no address
  // the start ends with result 9 and no program is started.
  u[116 - 16] = 52;
  ce(VOIP_EV_LOOKUP_RESULT, u, IPC_DNSLOOKUP);
  EXPECT_EQ(services(take(IPC_TRACE_CTRL)), (std::vector<std::pair<int, int>>{{VOIP_MC_RESULT, 9}}));
  EXPECT_TRUE(g_started.empty());
}

// An expiry that is no running timer of the service (a stale one, or the server's start timer when
// the server is ready) never reaches the user agent's registration wait.
TEST_F(VoipTest, ForeignExpiryIsDropped) {
  // The handle names slot 1 and the client timer with count 1 but is not a timer the service
  // started. The state stays and no service record is sent.
  up_to_agent();
  ce(VOIP_EV_UA_READY);
  TIMER_HANDLE_TYPE h{};
  put_be16(h.abId, 0x5610);
  h.abId[2] = kSlot;
  h.abId[3] = VOIP_TIMER_CLIENT << 4 | 1;
  std::vector<uint8_t> body(sizeof h);
  memcpy(body.data(), &h, sizeof h);
  deliver(msg(MSG_EXPIRY, IPC_TIMER, kSlot, body));
  EXPECT_EQ(ssv_voip_client_state(), SSV_VOIP_STATE_STARTING_VOIP_CLIENT);
  EXPECT_TRUE(services(take(IPC_TRACE_CTRL)).empty());
}

}  // namespace
