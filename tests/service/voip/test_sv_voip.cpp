// The VoIP service (slot 1) in sv_ctrl's message handling: the control processes are recorded with
// their argument lists instead of forked (the test process stands for them), the programs are
// children of the test that wait for a signal, and the reports are sent as the control processes
// would send them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "service/sv_fixture.h"
#include "service/voip/ssv_voip.h"
#include "sip_profile.h"

using namespace svtest;
using namespace siptest;

namespace {

using Args = std::vector<std::string>;
constexpr uint8_t kEth = 3, kVoipLine = 5, kSlot = 1;

// The argument list of every control process the service asked for, in order; SetUp clears it.
std::vector<Args> g_started;

// Copies the argument list up to its terminating null, then hands over to
// program_starter_forking_nothing, so no process is forked.
pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  Args a;
  for (const char *const *p = c->ppcArgv; *p != nullptr; ++p) a.emplace_back(*p);
  g_started.push_back(a);
  return program_starter_forking_nothing(c);
}

// Reads a file whole; a file that is not there gives an empty string.
std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class VoipTest : public SvTest {
 public:
  // The base fixture comes first; IP profile 0 then names VoIP profile 2, which profile() returns,
  // and etc/ is made so the option file can be written.
  void SetUp() override {
    SvTest::SetUp();
    g_started.clear();
    program_set_starter(record_start);
    select_access(kEth);
    list_vl(1, kVoipLine);
    conf().a1tIpProfile[0].abBlock2[0] = 2;  // VoIP profile 2
    memcpy(conf().a1tIpProfile[0].abBlock3, kQos, sizeof kQos);
    profile() = base_profile();
    line = base_line();
    mkdir((here_->root() + "/etc").c_str(), 0755);
  }
  // Each program child still running is killed and reaped, so none outlives the test or remains a
  // zombie.
  void TearDown() override {
    for (const auto &[n, p] : programs_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    programs_.clear();
    SvTest::TearDown();
  }
  VOIP_PROFILE_TYPE &profile() { return conf().a1tVoipProfile[2]; }

  // The slot started and its lines up: the VoIP line with `line`, the physical line as it comes.
  void start_service() {
    // Each activation request is answered: the VoIP line with the bytes of `line` as its record,
    // any other line through line_up from 6.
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
  // The body is one event byte and a zeroed union, with `u` copied to the union's front; union
  // byte k thus lands at message byte 16 + k, where services() and the menu checks read it.
  void ce(uint8_t event, std::vector<uint8_t> u = {}, uint8_t sender = IPC_EXT_VOIP) {
    std::vector<uint8_t> body(1 + CE_SERVICE_COMMON_UNION_SIZE, 0);
    body[0] = event;
    std::copy(u.begin(), u.end(), body.begin() + 1);
    deliver(msg(MSG_CE_SERVICE_COMMON, sender, kSlot, body));
  }
  // A program's control process reports: started, or ended with an exit code.
  static std::vector<uint8_t> pid(uint32_t p, int status = 0) {
    // Process id at bytes 0 to 3 and wait status at 4 to 7, both big-endian.
    std::vector<uint8_t> u(8, 0);
    put_be32(&u[0], p);
    put_be32(&u[4], static_cast<uint32_t>(status));
    return u;
  }
  // The program named n (a number of the test's own): a child of the test that waits for a signal.
  pid_t program(uint32_t n) {
    // One child per number, reused while it lives; the child only pauses, so a signal is the only
    // thing that ends it.
    auto it = programs_.find(n);
    if (it != programs_.end()) return it->second;
    const pid_t p = fork();
    if (p == 0) {
      for (;;) pause();
    }
    programs_[n] = p;
    return p;
  }
  // The start report comes from IPC_SV_CTRL with the child's real process id, so a later signal
  // from the service reaches this child.
  void program_runs(uint8_t started, uint32_t n) { ce(started, pid(static_cast<uint32_t>(program(n))), IPC_SV_CTRL); }
  // The program ends (the report carries the status given); it is collected as its control process
  // would collect it.
  void program_ended_with(uint8_t ended, uint32_t n, int status) {
    // The child is killed and reaped before the report and dropped from the map, so a later
    // program(n) forks a new child.
    const pid_t p = program(n);
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    programs_.erase(n);
    ce(ended, pid(static_cast<uint32_t>(p), status), IPC_SV_CTRL);
  }
  // Shifting by 8 gives the wait status of a normal exit with that code, e.g. 3 becomes 0x300.
  void program_ends(uint8_t ended, uint32_t n, int exit_code) { program_ended_with(ended, n, exit_code << 8); }
  // The signal a running program ended by, 0 while it still runs after a short look.
  int signal_of(uint32_t n) {
    // Polls 500 times at 10 ms, about five seconds; gives the signal number, -1 for a normal exit,
    // and 0 while the child still runs.
    const pid_t p = program(n);
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (waitpid(p, &st, WNOHANG) == p) {
        programs_.erase(n);
        return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
      }
      usleep(10000);
    }
    return 0;
  }
  // The menu's configuration message from IPC_MAIN_CTRL with body {1}; the service starts no
  // control process before it.
  void conf_sent() { deliver(msg(MSG_CC_CONF, IPC_MAIN_CTRL, kSlot, {1})); }
  // Registration union of 127 bytes: state at byte 0, detail at byte 1, flag at byte 126.
  void registration(uint8_t st, uint8_t detail = 0, uint8_t flag = 0) {
    std::vector<uint8_t> u(127, 0);
    u[0] = st;
    u[1] = detail;
    u[126] = flag;
    ce(VOIP_EV_REGISTRATION, u);
  }
  // The menu's MSG_MC_SERVICE records of the slot: {event, union byte 0}.
  std::vector<std::pair<int, int>> services(const std::vector<Sent> &menu) {
    // Keeps MSG_MC_SERVICE records whose byte 5 is the slot, paired as event and union byte 0 at
    // message byte 16.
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

  VL_IP_INFO_TYPE line{};
  std::map<uint32_t, pid_t> programs_;
};

// The agent's expected argument list: service id, option file path and log level.
const Args kUa = {"zelvo_sip_ua", "--serviceid=1", "--config-file=/etc/pjsip.conf", "--log-level=0"};

TEST_F(VoipTest, StartsRegistersAndStopsWithoutServer) {
  start_service();
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  // Indications 0, 1 and 8 before the menu's configuration, and nothing started yet.
  EXPECT_EQ(inds(menu, kSlot), (std::vector<int>{0, 1, 8}));
  EXPECT_TRUE(g_started.empty()) << "nothing runs before the menu's configuration";
  conf_sent();
  ASSERT_EQ(g_started, (std::vector<Args>{{"ins.voip"}}));
  program_runs(VOIP_EV_INS_STARTED, 11);
  program_ends(VOIP_EV_INS_ENDED, 11, 0);
  // The option file is written between ins.voip's end and the agent's start, equal to the golden
  // file and readable by its owner only.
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
  // Registration state 4 goes to the menu as-is and gives indication 2.
  EXPECT_EQ(services(menu), (std::vector<std::pair<int, int>>{{VOIP_MC_REGISTRATION, 4}}));
  EXPECT_EQ(inds(menu, kSlot), (std::vector<int>{2}));

  // Stop sends one UA_STOP to the agent with the slot at byte 6; rm.voip starts only after the
  // agent's end report.
  stop(kSlot);
  const std::vector<Sent> ua = take(IPC_EXT_VOIP);
  ASSERT_EQ(ua.size(), 1u);
  EXPECT_TRUE(ua[0].is(MSG_CE_SERVICE_COMMON, VOIP_EV_UA_STOP));
  EXPECT_EQ(ua[0].at(6), kSlot);
  program_ends(VOIP_EV_UA_ENDED, 12, 0);
  ASSERT_EQ(g_started.size(), 3u);
  EXPECT_EQ(g_started[2], (Args{"rm.voip"}));
  program_runs(VOIP_EV_RM_STARTED, 13);
  program_ends(VOIP_EV_RM_ENDED, 13, 0);
  // Deactivations are answered as the lines report them: the VoIP line from the slot, the others
  // from 6.
  for (const auto &[event, vl] : line_requests(take(IPC_VL_CTRL))) {
    if (event == CC_EV_DEACTIVATE) line_down(vl == kVoipLine ? kSlot : 6, static_cast<uint8_t>(vl));
  }
  menu = take(IPC_TRACE_CTRL);
  // After rm.voip ends and the lines are down, result 6 goes to the menu and the last indication
  // is SV_IND_ENDED.
  EXPECT_EQ(services(menu), (std::vector<std::pair<int, int>>{{VOIP_MC_RESULT, 6}}));
  const std::vector<int> i = inds(menu, kSlot);
  ASSERT_FALSE(i.empty());
  EXPECT_EQ(i.back(), SV_IND_ENDED);
}

// Start failures: each reported once with its result code, and how far the start went.
TEST_F(VoipTest, StartFailuresGiveTheirResultCodes) {
  // `code` is the last result the menu sees; `programs` counts the entries in g_started at the
  // end.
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
         // Registrar kind 1 (IPv6) on a line of IP version 0 is refused right after the
         // configuration, before ins.voip, with code 1.
         t.profile().abBlock1[1] = 1;
         t.start_service();
         t.conf_sent();
       },
       1, 0},
      {"re-registration off, register state 8 detail 6",
       [](VoipTest &t) {
         // With re-registration off, state 8 with detail 6 ends the start with code 11; with it on
         // the start goes on.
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
      {"the option file cannot be written: the drivers are removed again",
       [](VoipTest &t) {
         // Without etc/ the option file cannot be written: the start fails with code 4 and rm.voip
         // is started, hence two programs.
         rmdir((t.here_->root() + "/etc").c_str());
         t.start_service();
         t.conf_sent();
         t.program_runs(VOIP_EV_INS_STARTED, 11);
         t.program_ends(VOIP_EV_INS_ENDED, 11, 0);
       },
       4, 2},
      {"start blocked by the profile",
       [](VoipTest &t) {
         // Byte 0 of the profile set blocks the start after ins.voip with code 0; the agent is
         // never started.
         t.profile().abBlock0[0] = 1;
         t.start_service();
         t.conf_sent();
         t.program_runs(VOIP_EV_INS_STARTED, 11);
         t.program_ends(VOIP_EV_INS_ENDED, 11, 0);
       },
       0, 1},
  };
  // TearDown and SetUp reset the fixture before each row, killing the previous row's children and
  // clearing g_started; the test framework runs the final TearDown.
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    r.run(*this);
    const auto got = services(take(IPC_TRACE_CTRL));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (std::pair<int, int>{VOIP_MC_RESULT, r.code}));
    EXPECT_EQ(g_started.size(), r.programs);
  }
}

TEST_F(VoipTest, ReRegistrationOnKeepsStarting) {
  up_to_agent();
  registration(8, 6);
  // The same report as the re-registration-off row gives only a registration record and leaves the
  // client starting.
  EXPECT_TRUE(services(take(IPC_TRACE_CTRL)) == (std::vector<std::pair<int, int>>{{VOIP_MC_REGISTRATION, 8}}));
  EXPECT_EQ(ssv_voip_client_state(), SSV_VOIP_STATE_STARTING_VOIP_CLIENT) << log();
}

TEST_F(VoipTest, RegistrarByNameIsLookedUpAsSrvRecord) {
  // Registrar kind 2 with name "sip.example.net" and DNS mode 0: the lookup asks for the UDP SRV
  // record, whose name sits at message byte 16.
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
  // Union byte 100 is message byte 116 (16 + 100), where the lookup code goes; code 52 with no
  // address ends the start with result 9 and no program.
  u[116 - 16] = 52;
  ce(VOIP_EV_LOOKUP_RESULT, u, IPC_DNSLOOKUP);
  EXPECT_EQ(services(take(IPC_TRACE_CTRL)), (std::vector<std::pair<int, int>>{{VOIP_MC_RESULT, 9}}));
  EXPECT_TRUE(g_started.empty());
}

// An expiry that is no running timer of the service (a stale one, or the server's start timer when
// the server is ready) never reaches the user agent's registration wait.
TEST_F(VoipTest, ForeignExpiryIsDropped) {
  up_to_agent();
  ce(VOIP_EV_UA_READY);
  TIMER_HANDLE_TYPE h{};
  // A handle the service did not hand out: id 0x5610, the slot, and the client timer kind in the
  // high nibble of byte 3 with 1 in the low nibble.
  put_be16(h.abId, 0x5610);
  h.abId[2] = kSlot;
  h.abId[3] = VOIP_TIMER_CLIENT << 4 | 1;
  std::vector<uint8_t> body(sizeof h);
  memcpy(body.data(), &h, sizeof h);
  deliver(msg(MSG_EXPIRY, IPC_TIMER, kSlot, body));
  // The expiry changes nothing: the client stays starting and the menu gets no record.
  EXPECT_EQ(ssv_voip_client_state(), SSV_VOIP_STATE_STARTING_VOIP_CLIENT);
  EXPECT_TRUE(services(take(IPC_TRACE_CTRL)).empty());
}

// With the local server: users on, outside accounts in slots 0 and 1 (slot 2 unused).
// The local account's password is a setting of the service: without one a password of digits is
// made once and kept as the setting (owner only); a set one is taken as it stands.
class VoipLocalPassword : public VoipTest {
 public:
  // Server used with its user table; after the server's start and ready report, the first user
  // entry's password is read at 19 + 21, or empty if no user message came.
  std::string entry0_password() {
    profile().abBlock13[0] = 1;  // the server used
    profile().abBlock13[1] = 1;  // with its user table
    start_service();
    program_runs(VOIP_EV_SERVER_STARTED, 21);
    ce(VOIP_EV_SERVER_READY, {}, IPC_EXT_VOIP_SERVER);
    const std::vector<Sent> users = take(IPC_EXT_VOIP_SERVER);
    return users.empty() ? std::string() : std::string(reinterpret_cast<const char *>(&users[0].bytes[19 + 21]));
  }
  std::string setting() const { return here_->root() + "/etc/voip_server.conf"; }
};

// The made password is 16 digits, kept as the only line of the setting with mode 0600, and never
// written to the log.
TEST_F(VoipLocalPassword, WithoutTheSettingOneIsMadeAndKept) {
  const std::string made = entry0_password();
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(made.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(read_file(setting()), "local_password=" + made + "\n");
  struct stat st {};
  ASSERT_EQ(stat(setting().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(log().find(made), std::string::npos);
}

// A setting that exists is used as it stands and the file is not rewritten.
TEST_F(VoipLocalPassword, TheSettingIsTakenAsItStands) {
  std::ofstream(setting()) << "local_password=4711\n";
  chmod(setting().c_str(), 0600);
  EXPECT_EQ(entry0_password(), "4711");
  EXPECT_EQ(read_file(setting()), "local_password=4711\n");
}

TEST_F(VoipTest, TheLocalServerRunsBeforeTheAgentAndStopsAfterIt) {
  VOIP_PROFILE_TYPE &p = profile();
  p.abBlock13[0] = 1;
  p.abBlock13[1] = 1;
  p.abBlock13[2] = 0, p.abBlock13[3] = 1;
  p.abBlock13[4] = 1, p.abBlock13[5] = 4;
  p.abBlock13[6] = 2, p.abBlock13[7] = 2;
  // Accounts are 63 bytes apart: name at 0, password at 21, domain at 42.
  put_text(&p.abBlock14[0], "2001");
  put_text(&p.abBlock14[21], "pw1");
  put_text(&p.abBlock14[63], "2002");
  put_text(&p.abBlock14[63 + 21], "pw2");
  put_text(&p.abBlock14[63 + 42], "example.net");
  // A copy taken before the start; the service puts the local account into the profile while
  // running, and the final check needs the original back.
  const VOIP_PROFILE_TYPE before = p;
  start_service();
  ASSERT_EQ(g_started.size(), 1u);
  EXPECT_EQ(g_started[0], (Args{"zelvo_sip_server", "5061", "0", "192.0.2.20",
                                "0000:0000:0000:0000:0000:0000:0000:0000", "1", "1"}));
  program_runs(VOIP_EV_SERVER_STARTED, 21);
  ce(VOIP_EV_SERVER_READY, {}, IPC_EXT_VOIP_SERVER);
  const std::vector<Sent> users = take(IPC_EXT_VOIP_SERVER);
  // Six user entries numbered 0 to 5 at byte 18: entry 0 is the local account "1000" with domain
  // "*", then the outside accounts, and a slot in state 2 gives an empty entry.
  ASSERT_EQ(users.size(), 6u);
  auto text = [](const Sent &u, size_t at) { return std::string(reinterpret_cast<const char *>(&u.bytes[at])); };
  for (size_t e = 0; e < 6; ++e) {
    EXPECT_TRUE(users[e].is(MSG_CE_SERVICE_COMMON, VOIP_EV_SERVER_USER));
    EXPECT_EQ(users[e].at(16), 1);
    EXPECT_EQ(users[e].at(18), e);
  }
  EXPECT_EQ(text(users[0], 19), "1000");
  EXPECT_EQ(text(users[0], 19 + 42), "*");
  EXPECT_EQ(text(users[1], 19), "2001");
  EXPECT_EQ(text(users[2], 19), "2002");
  EXPECT_EQ(text(users[2], 19 + 42), "example.net");
  EXPECT_EQ(text(users[3], 19), "") << "a slot in state 2 leaves its entry empty";
  const std::string password = text(users[0], 19 + 21);
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(password.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(log().find(password), std::string::npos) << "the local password is never logged";

  // The agent: registered at the server on the line's address, UDP, port 5061, the local account.
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), kSlot), (std::vector<int>{0, 1, 8}));
  conf_sent();
  program_runs(VOIP_EV_INS_STARTED, 11);
  program_ends(VOIP_EV_INS_ENDED, 11, 0);
  const std::string file = option_file();
  // The agent's file registers at the line's own address with the local account, its made password
  // and port 5061.
  EXPECT_NE(file.find("--registrar=sip:192.0.2.20\n"), std::string::npos) << file;
  EXPECT_NE(file.find("--id=sip:1000@192.0.2.20\n"), std::string::npos) << file;
  EXPECT_NE(file.find("--password=" + password + "\n"), std::string::npos) << file;
  EXPECT_NE(file.find("--local-port=5061\n"), std::string::npos) << file;
  ASSERT_EQ(g_started.size(), 3u);
  EXPECT_EQ(g_started[2], kUa);
  program_runs(VOIP_EV_UA_STARTED, 12);
  ce(VOIP_EV_UA_READY);
  registration(4);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), kSlot), (std::vector<int>{2}));

  // A server report reaches the menu with its three numbers in the menu's byte order.
  std::vector<uint8_t> r(30, 0);
  // Byte 0 stays, the two 16-bit numbers swap their bytes, the 32-bit one is reversed, and the
  // text and byte 29 pass unchanged.
  r[0] = 9;
  r[1] = 0x12, r[2] = 0x34;
  r[3] = 0x56, r[4] = 0x78;
  r[5] = 1, r[6] = 2, r[7] = 3, r[8] = 4;
  r[9] = 'x';
  r[29] = 7;
  ce(VOIP_EV_SERVER_REPORT, r, IPC_EXT_VOIP_SERVER);
  const std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  const std::vector<uint8_t> want = {9, 0x34, 0x12, 0x78, 0x56, 4, 3, 2, 1, 'x'};
  EXPECT_EQ(std::vector<uint8_t>(menu[0].bytes.begin() + 16, menu[0].bytes.begin() + 26), want);
  EXPECT_EQ(menu[0].at(15), VOIP_MC_SERVER_REPORT);
  EXPECT_EQ(menu[0].at(16 + 29), 7);

  // Stop: the agent first, then the server with stop flag 1.
  stop(kSlot);
  EXPECT_EQ(take(IPC_EXT_VOIP).size(), 1u);
  EXPECT_TRUE(take(IPC_EXT_VOIP_SERVER).empty()) << "the server waits for the agent";
  program_ends(VOIP_EV_UA_ENDED, 12, 0);
  program_runs(VOIP_EV_RM_STARTED, 13);
  program_ends(VOIP_EV_RM_ENDED, 13, 0);
  const std::vector<Sent> stop_server = take(IPC_EXT_VOIP_SERVER);
  ASSERT_EQ(stop_server.size(), 1u);
  EXPECT_TRUE(stop_server[0].is(MSG_CE_SERVICE_COMMON, VOIP_EV_SERVER_STOP));
  EXPECT_EQ(stop_server[0].at(16), 1);
  program_ends(VOIP_EV_SERVER_ENDED, 21, 0);
  EXPECT_EQ(ssv_voip_server_state(), SSV_VOIP_SERVER_STATE_IDLE);
  // Once the server has ended the profile is byte for byte what it was before the start.
  EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << "the profile holds its own account again";
}

// A server account named "1003" collides with a local number: the start is refused with code 1,
// nothing is started and the profile is unchanged.
TEST_F(VoipTest, AServerAccountNamedLikeALocalNumberRefusesTheStart) {
  VOIP_PROFILE_TYPE &p = profile();
  p.abBlock13[0] = 1;
  p.abBlock13[1] = 1;
  p.abBlock13[2] = 0, p.abBlock13[3] = 1;
  put_text(&p.abBlock14[0], "1003");
  put_text(&p.abBlock14[21], "pw");
  const VOIP_PROFILE_TYPE before = p;
  start_service();
  EXPECT_TRUE(g_started.empty());
  const auto got = services(take(IPC_TRACE_CTRL));
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{VOIP_MC_RESULT, 1}}));
  EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
}

// A line provisioned by TR-069 with the switch on: the account comes from tr069_ctrl.
TEST_F(VoipTest, RemoteManagedDataComeFromTr069Ctrl) {
  // With the profile's switch and the line's flag set, a MSG_CC_TR069 request (event 2, slot, 110)
  // goes out and the menu's configuration is not awaited.
  profile().abBlock19[2] = 1;
  line.bUnused1978 = 1;
  start_service();
  const std::vector<Sent> req = take(IPC_TR069_CTRL);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is(MSG_CC_TR069, 2));
  EXPECT_EQ(req[0].at(6), kSlot);
  EXPECT_EQ(req[0].at(7), 110);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), kSlot), (std::vector<int>{0, 1})) << "no wait for the menu";
  // The reply is event 3 followed by the whole remote record with byte 0 set.
  std::vector<uint8_t> body(1 + SIP_REMOTE_SIZE, 0);
  body[0] = 3;
  uint8_t *r = &body[1];
  r[0] = 1;
  put_text(&r[SIP_REMOTE_URI_AT], "sip:4711@acs.example.net");
  put_text(&r[SIP_REMOTE_USER_AT], "user4711");
  put_text(&r[SIP_REMOTE_PASSWORD_AT], "topsecret");
  put_text(&r[SIP_REMOTE_PROXY_AT], "198.51.100.7:5070");
  deliver(msg(MSG_CC_TR069, IPC_TR069_CTRL, kSlot, body));
  // ins.voip starts on the reply alone, with no conf_sent.
  ASSERT_EQ(g_started, (std::vector<Args>{{"ins.voip"}}));
  program_runs(VOIP_EV_INS_STARTED, 11);
  program_ends(VOIP_EV_INS_ENDED, 11, 0);
  const std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  // The menu gets the account's user part "4711", the user name at 50 and 51 zero bytes at 100 in
  // place of the password, then the proxy text.
  ASSERT_EQ(services(menu).size(), 2u);
  EXPECT_EQ(menu[0].event(), VOIP_MC_REMOTE_ACCOUNT);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&menu[0].bytes[16])), "4711");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&menu[0].bytes[16 + 50])), "user4711");
  EXPECT_EQ(std::vector<uint8_t>(menu[0].bytes.begin() + 16 + 100, menu[0].bytes.begin() + 16 + 151),
            std::vector<uint8_t>(51, 0))
      << "the password goes to the menu as zeros";
  EXPECT_EQ(menu[1].event(), VOIP_MC_REMOTE_PROXY);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&menu[1].bytes[16])), "198.51.100.7:5070");
  // The option file itself holds the remote registrar and password.
  const std::string file = option_file();
  EXPECT_NE(file.find("--registrar=sip:198.51.100.7:5070\n"), std::string::npos) << file;
  EXPECT_NE(file.find("--password=topsecret\n"), std::string::npos) << file;
}

// An agent that never reports ready is ended by SIGTERM at the start timer and reaped only after
// its end report: sv_ctrl does not wait for it.
TEST_F(VoipTest, AnAgentThatNeverBecomesReadyIsEndedAtTheStartTimer) {
  up_to_agent();
  // The running client's own start timer handle, so the expiry is not dropped as foreign.
  const TIMER_HANDLE_TYPE h = voip::data().tClient.tTimer.tHandle;
  std::vector<uint8_t> body(sizeof h);
  memcpy(body.data(), &h, sizeof h);
  deliver(msg(MSG_EXPIRY, IPC_TIMER, kSlot, body));
  // The expiry sends SIGTERM and moves the client to stopping, but no result goes to the menu
  // until the end report.
  EXPECT_EQ(ssv_voip_client_state(), SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
  EXPECT_TRUE(services(take(IPC_TRACE_CTRL)).empty()) << "the end report decides";
  const pid_t agent = program(12);
  EXPECT_EQ(signal_of(12), SIGTERM);
  ce(VOIP_EV_UA_ENDED, pid(static_cast<uint32_t>(agent), SIGTERM), IPC_SV_CTRL);
  // The end report gives result 6 and starts rm.voip, the third program.
  EXPECT_EQ(services(take(IPC_TRACE_CTRL)), (std::vector<std::pair<int, int>>{{VOIP_MC_RESULT, 6}}));
  ASSERT_EQ(g_started.size(), 3u);
  EXPECT_EQ(g_started[2], (Args{"rm.voip"}));
}

}  // namespace
