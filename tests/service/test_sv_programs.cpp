// The sub-services that run outside programs (maintenance, database, VNC, web server) in the test
// process (sv_fixture.h): the control processes are recorded, and the "programs" whose start the
// test reports are children of the test process, so that the signals sv_ctrl sends them are seen.
// The database's health endpoint is the influxd stand-in in a network namespace of the test's own.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/byteorder.h"
#include "common_lib/program_record.h"
#include "support/sandbox.h"
#include "support/topology.h"
#include "support/netsys_record.h"
#include "service/maintenance/ssv_maintenance.h"
#include "service/router/ssv_router.h"
#include "service/webserver/ssv_webserver.h"
#include "sv_fixture.h"

namespace svtest {
namespace {

using Ints = std::vector<int>;
using Args = std::vector<std::string>;

std::vector<Args> g_starts;
std::vector<CTRL_PROCESS_TYPE> g_ctrls;  // as the starts gave them

pid_t record_program(const CTRL_PROCESS_TYPE *c) {
  g_ctrls.push_back(*c);
  Args a;
  for (const char *const *p = c->ppcArgv; *p != nullptr; ++p) a.emplace_back(*p);
  g_starts.push_back(a);
  // The test process stands for every control process: its children are the programs.
  return getpid();
}

class ProgramTest : public SvTest {
 public:
  void SetUp() override {
    SvTest::SetUp();
    g_starts.clear();
    g_ctrls.clear();
    program_set_starter(record_program);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    SvTest::TearDown();
    EXPECT_EQ(testsupport::leave_own_namespaces(), "");  // of the tests that entered them
  }

  // A program that waits for a signal.
  pid_t program() {
    const pid_t p = fork();
    if (p == 0) {
      for (;;) pause();
    }
    children_.push_back(p);
    return p;
  }
  // The signal that ended a program (waits for it, up to the usual bound: a busy machine may take
  // seconds), 0 while it still runs after a short look.
  int signal_of(pid_t p, bool wait = true) {
    int st = 0;
    for (int n = 0; n < (wait ? testsupport::kWaitMs / 10 : 20); ++n) {
      if (waitpid(p, &st, WNOHANG) == p) {
        children_.erase(std::find(children_.begin(), children_.end(), p));
        return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
      }
      usleep(10000);
    }
    return 0;
  }

  // A control process's report: event, program pid at 16, wait status at 20.
  void report(uint8_t slot, uint8_t event, pid_t pid = 0, uint32_t status = 0) {
    std::vector<uint8_t> body(CE_SERVICE_COMMON_BODY, 0);
    body[0] = event;
    put_be32(&body[1], static_cast<uint32_t>(pid));
    put_be32(&body[5], status);
    deliver(msg(MSG_CE_SERVICE_COMMON, IPC_SV_CTRL, slot, body));
  }
  void ce(uint8_t slot, uint8_t event, const std::vector<uint8_t> &u = {}, uint16_t type = MSG_CE_SERVICE_COMMON,
          size_t body_size = CE_SERVICE_COMMON_BODY) {
    std::vector<uint8_t> body(body_size, 0);
    body[0] = event;
    std::copy(u.begin(), u.end(), body.begin() + 1);
    deliver(msg(type, IPC_SV_CTRL, slot, body));
  }

  // The timers sv_ctrl started since the last look: {timer id, seconds}; the handles are kept.
  std::vector<std::pair<int, int>> timers() {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : take(IPC_TIMER)) {
      if (!s.is(MSG_TIMER_START)) continue;
      TIMER_SLOT_TYPE slot{};
      memcpy(&slot, &s.bytes[LX_MSG_HEADER_SIZE], sizeof slot);
      handles_.push_back(slot.tHandle);
      out.emplace_back(get_be16(slot.tHandle.abId), static_cast<int>(slot.dwDelay.get() / 1000));
    }
    return out;
  }
  // The last timer started with that id runs out.
  void expire(int id) {
    timers();
    for (auto h = handles_.rbegin(); h != handles_.rend(); ++h) {
      if (get_be16(h->abId) != id) continue;
      std::vector<uint8_t> body(TIMER_HANDLE_SIZE);
      memcpy(body.data(), &*h, TIMER_HANDLE_SIZE);
      deliver(msg(MSG_EXPIRY, IPC_TIMER, 0, body));
      return;
    }
    ADD_FAILURE() << "no timer " << id << " was started";
  }

  // MSG_MC_SERVICE / MSG_MC_MAINTENANCE events to the menu, in order.
  static Ints menu_events(const std::vector<Sent> &menu, uint16_t type) {
    Ints out;
    for (const Sent &s : menu) {
      if (s.is(type)) out.push_back(s.event());
    }
    return out;
  }
  // The maintenance display values (MSG_MC_MAINTENANCE event 1, union byte 0).
  static Ints display(const std::vector<Sent> &menu) {
    Ints out;
    for (const Sent &s : menu) {
      if (s.is(MSG_MC_MAINTENANCE, 1)) out.push_back(s.at(16));
    }
    return out;
  }
  std::string file(const std::string &rel) {
    std::ifstream f(here_->path(rel));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(const std::string &rel) {
    struct stat st {};
    return stat(here_->path(rel).c_str(), &st) == 0;
  }

  std::vector<pid_t> children_;
  std::vector<TIMER_HANDLE_TYPE> handles_;
};

// ---------------------------------------------------------------- maintenance (slot 12)

constexpr uint8_t kMaint = SV_SERVICE_MAINTENANCE;

class MaintenanceTest : public ProgramTest {
 public:
  // The service up to its client's ready report.
  pid_t up_to_ready() {
    start(kMaint);
    line_up(kMaint, 41);
    EXPECT_EQ(g_starts, (std::vector<Args>{{here_->path("usr/sbin/zm_client")}}));
    const pid_t c = program();
    report(kMaint, 55, c);
    ce(kMaint, 54);
    return c;
  }
};

TEST_F(MaintenanceTest, TheClientConnectsReconnectsAndDisconnectsBeforeItsSigterm) {
  mkdir(here_->path("etc").c_str(), 0755);
  std::ofstream(here_->path("etc/maintenance.conf")) << "maintenance_host=192.0.2.10\n";
  const pid_t client = up_to_ready();
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(display(menu), (Ints{0, 0, 1})) << "not running, ready, connecting";
  EXPECT_EQ(inds(menu, kMaint), (Ints{0, 1, 2}));
  std::vector<Sent> got = take(IPC_EXT_ZM_CLIENT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].is(MSG_CE_SERVICE_COMMON, 57));
  EXPECT_EQ(got[0].at(6), kMaint);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&got[0].bytes[16])), "192.0.2.10");
  EXPECT_EQ(get_be16(&got[0].bytes[66]), 9999);

  ce(kMaint, 58);
  EXPECT_EQ(display(take(IPC_TRACE_CTRL)), (Ints{2}));
  // Lost: ready again, and the connect is repeated when the 2 s have passed.
  ce(kMaint, 60);
  EXPECT_EQ(display(take(IPC_TRACE_CTRL)), (Ints{0}));
  EXPECT_EQ(timers().back(), (std::pair<int, int>{3, 2}));
  expire(3);
  EXPECT_EQ(display(take(IPC_TRACE_CTRL)), (Ints{1}));
  EXPECT_TRUE(take(IPC_EXT_ZM_CLIENT).at(0).is(MSG_CE_SERVICE_COMMON, 57));
  ce(kMaint, 58);
  take(IPC_TRACE_CTRL);

  // A stop while connected: the disconnect first, SIGTERM only when the 10 s pass without an end.
  stop(kMaint);
  got = take(IPC_EXT_ZM_CLIENT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].is(MSG_CE_SERVICE_COMMON, 59));
  EXPECT_EQ(display(take(IPC_TRACE_CTRL)), (Ints{3}));
  EXPECT_EQ(signal_of(client, false), 0);
  EXPECT_EQ(timers().back(), (std::pair<int, int>{2, 10}));
  expire(2);
  EXPECT_EQ(signal_of(client), SIGTERM);
  report(kMaint, 56, client, SIGTERM);
  menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(display(menu), (Ints{0}));
  EXPECT_EQ(ssv_state_of(kMaint), SSV_STATE_IDLE);
  EXPECT_EQ(line_requests(take(IPC_VL_CTRL)), (std::vector<std::pair<int, int>>{{7, 41}, {9, 41}}));
}

TEST_F(MaintenanceTest, AStopBeforeTheClientIsReadyEndsItWhenItsPidIsKnown) {
  start(kMaint);
  line_up(kMaint, 41);
  stop(kMaint);
  const pid_t client = program();
  report(kMaint, 55, client);
  EXPECT_EQ(signal_of(client), SIGTERM);
  report(kMaint, 56, client, SIGTERM);
  EXPECT_EQ(ssv_state_of(kMaint), SSV_STATE_IDLE);
}

TEST_F(MaintenanceTest, AClientThatEndsAtOnceIsStartedAgainAfterGrowingDelays) {
  const pid_t first = up_to_ready();
  take(IPC_TRACE_CTRL);
  timers();
  kill(first, SIGKILL);
  signal_of(first);
  report(kMaint, 56, first, SIGKILL);
  EXPECT_EQ(inds(take(IPC_TRACE_CTRL), kMaint), (Ints{4})) << "the service waits for its client again";
  EXPECT_EQ(g_starts.size(), 1u) << "no start at once after a quick end";
  size_t starts = 1;
  for (int delay : {2, 4, 8}) {
    EXPECT_EQ(timers().back(), (std::pair<int, int>{55, delay}));
    expire(55);
    ASSERT_EQ(g_starts.size(), ++starts);
    const pid_t again = program();
    report(kMaint, 55, again);
    kill(again, SIGKILL);
    signal_of(again);
    report(kMaint, 56, again, SIGKILL);
  }
  // A stop while the next start waits ends the service at once.
  stop(kMaint);
  EXPECT_EQ(ssv_state_of(kMaint), SSV_STATE_IDLE);
}

TEST_F(MaintenanceTest, ReportsAndRequestsAreTurnedBetweenTheMenuAndTheClient) {
  up_to_ready();
  take(IPC_TRACE_CTRL);
  take(IPC_EXT_ZM_CLIENT);
  // Report 2: 12 bytes, the u32 at union 2..5 little-endian for the menu.
  ce(kMaint, 2, {9, 8, 0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6, 7, 7}, MSG_CE_MAINTENANCE, 203);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is(MSG_MC_MAINTENANCE, 2));
  EXPECT_EQ(menu[0].at(5), kMaint);
  EXPECT_EQ(std::vector<uint8_t>(menu[0].bytes.begin() + 16, menu[0].bytes.begin() + 30),
            (std::vector<uint8_t>{9, 8, 0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5, 6, 0, 0}));
  // Request 6: twenty 9-byte records from byte 22, each starting with a u32 turned big-endian.
  std::vector<uint8_t> req(203, 0);
  req[0] = 6;
  for (size_t i = 1; i < req.size(); ++i) req[i] = static_cast<uint8_t>(i);
  req[0] = 6;
  deliver(msg(MSG_CE_MAINTENANCE_REQ, IPC_MAIN_CTRL, kMaint, req));
  std::vector<Sent> got = take(IPC_EXT_ZM_CLIENT);
  ASSERT_EQ(got.size(), 1u);
  std::vector<uint8_t> want(req);
  for (size_t r = 0; r < 20; ++r) std::reverse(want.begin() + 7 + 9 * r, want.begin() + 11 + 9 * r);
  EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin() + 15, got[0].bytes.end()), want);
  // Request 14, report 8 and short ones are dropped.
  req[0] = 14;
  deliver(msg(MSG_CE_MAINTENANCE_REQ, IPC_MAIN_CTRL, kMaint, req));
  deliver(msg(MSG_CE_MAINTENANCE_REQ, IPC_MAIN_CTRL, kMaint, {6, 1, 2}));
  ce(kMaint, 8, {}, MSG_CE_MAINTENANCE, 203);
  ce(kMaint, 5, {}, MSG_CE_MAINTENANCE, 20);
  EXPECT_TRUE(take(IPC_EXT_ZM_CLIENT).empty());
  EXPECT_TRUE(take(IPC_TRACE_CTRL).empty());
  EXPECT_EQ(log_count("unhandled MSG_CE_MAINTENANCE_REQ: 14"), 1u);
  EXPECT_EQ(log_count("too short, dropped"), 2u);
  EXPECT_EQ(ssv_state_of(kMaint), SSV_STATE_ACTIVATED);
}

// The conversions, field by field.
TEST(MaintenanceConversions, EachEventTurnsItsOwnFields) {
  struct Case {
    int event;
    std::vector<std::pair<size_t, size_t>> swapped;  // {union offset, width} turned for the menu
    size_t kept;                                      // union bytes passed on
  };
  const Case cases[] = {{2, {{2, 4}}, 12}, {3, {}, 1}, {4, {}, 4}, {5, {{2, 2}, {7, 2}}, 69}, {6, {}, 0}, {7, {}, 1}};
  for (const Case &c : cases) {
    std::vector<uint8_t> m(15 + 203, 0);
    m[15] = static_cast<uint8_t>(c.event);
    for (size_t i = 16; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
    uint8_t out[SSV_MAINTENANCE_UNION_SIZE];
    ASSERT_EQ(ssv_maintenance_report(m.data(), m.size(), out), 1) << c.event;
    std::vector<uint8_t> want(SSV_MAINTENANCE_UNION_SIZE, 0);
    std::copy(m.begin() + 16, m.begin() + 16 + static_cast<long>(c.kept), want.begin());
    if (c.event == 3) want[201] = m[16 + 201];
    for (auto [at, n] : c.swapped) std::reverse(want.begin() + static_cast<long>(at), want.begin() + static_cast<long>(at + n));
    EXPECT_EQ(std::vector<uint8_t>(out, out + SSV_MAINTENANCE_UNION_SIZE), want) << "event " << c.event;
    // One byte short of what the event reads: refused.
    if (c.kept > 0) {
      EXPECT_EQ(ssv_maintenance_report(m.data(), 16 + c.kept - 1, out), -1) << c.event;
    }
  }
  for (int ev : {0, 1, 8, 255}) {
    std::vector<uint8_t> m(218, 0);
    m[15] = static_cast<uint8_t>(ev);
    uint8_t out[SSV_MAINTENANCE_UNION_SIZE];
    EXPECT_EQ(ssv_maintenance_report(m.data(), m.size(), out), 0) << ev;
  }
  struct Req {
    int event;
    int result;
    std::vector<std::pair<size_t, size_t>> swapped;  // {message offset, width}
  };
  const Req reqs[] = {{1, 1, {{18, 4}}}, {4, 1, {{18, 2}, {23, 2}}}, {3, 1, {}}, {13, 1, {}}, {0, 0, {}}, {14, 0, {}}};
  for (const Req &r : reqs) {
    std::vector<uint8_t> m(218);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i);
    m[15] = static_cast<uint8_t>(r.event);
    std::vector<uint8_t> want(m);
    for (auto [at, n] : r.swapped) std::reverse(want.begin() + static_cast<long>(at), want.begin() + static_cast<long>(at + n));
    EXPECT_EQ(ssv_maintenance_request(m.data(), m.size()), r.result) << r.event;
    EXPECT_EQ(m, want) << r.event;
  }
  std::vector<uint8_t> clear(218, 7);
  clear[15] = 2;
  ASSERT_EQ(ssv_maintenance_request(clear.data(), clear.size()), 1);
  EXPECT_EQ(clear[16], 7);
  EXPECT_EQ(std::count(clear.begin() + 17, clear.begin() + 217, 0), 200);
  EXPECT_EQ(clear[217], 7);
}

// ---------------------------------------------------------------- database (slot 13)

constexpr uint8_t kDb = SV_SERVICE_DATABASE;

class DatabaseTest : public ProgramTest {
 public:
  void SetUp() override {
    const std::string why = testsupport::ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    ProgramTest::SetUp();
  }
  // The influxd stand-in as the database program, with its health script.
  pid_t influxd(const std::string &script) {
    mkdir(here_->path("etc").c_str(), 0755);
    std::ofstream(here_->path("etc/influxd.standin")) << script;
    const pid_t p = fork();
    if (p == 0) {
      const std::string prog = testsupport::source_path("sim/bin/influxd");
      execl(prog.c_str(), "influxd", "-config", "x", static_cast<char *>(nullptr));
      _exit(127);
    }
    children_.push_back(p);
    // Listening once a connection is taken.
    for (int n = 0; n < 500; ++n) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(8086);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(fd);
      if (up) break;
      usleep(10000);
    }
    return p;
  }
};

TEST_F(DatabaseTest, TheDatabaseRunsWhenItsHealthIs200AndQuitsOnStop) {
  start(kDb);
  ASSERT_EQ(g_starts.size(), 1u);
  EXPECT_EQ(g_starts[0], (Args{"influxd", "-config", here_->path("etc/influxdb/influxdb.conf")}));
  EXPECT_EQ(timers(), (std::vector<std::pair<int, int>>{{1, 3}}));
  const pid_t db = influxd("HEALTH=503,503,200\n");
  report(kDb, 66, db);
  for (int poll = 0; poll < 2; ++poll) {
    EXPECT_EQ(timers().back(), (std::pair<int, int>{2, 1}));
    expire(2);
    EXPECT_TRUE(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE).empty());
  }
  expire(2);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  EXPECT_EQ(menu_events(menu, MSG_MC_SERVICE), (Ints{14})) << log();
  EXPECT_EQ(inds(menu, kDb), (Ints{2}));
  stop(kDb);
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{15}));
  EXPECT_EQ(signal_of(db), -1) << "the stand-in ends on SIGQUIT by itself";
  report(kDb, 67, db, 0);
  EXPECT_EQ(ssv_state_of(kDb), SSV_STATE_IDLE);
  EXPECT_NE(file("hw/influxd.log").find("SIGQUIT"), std::string::npos);
}

TEST_F(DatabaseTest, ASilentEndpointStallsNothingAndAStopBeforeTheStartQuitsLater) {
  start(kDb);
  const pid_t db = influxd("SILENT=1\n");
  report(kDb, 66, db);
  const int64_t t0 = testsupport::now_ms();
  expire(2);
  EXPECT_LT(testsupport::now_ms() - t0, 10000) << "the health request gives up";
  EXPECT_EQ(timers().back(), (std::pair<int, int>{2, 1})) << "and is asked again";
  stop(kDb);
  report(kDb, 67, db, 0);
  // A stop before influxd reported its start: SIGQUIT once it does.
  start(kDb);
  stop(kDb);
  EXPECT_EQ(ssv_state_of(kDb), 3u);
  const pid_t late = program();
  report(kDb, 66, late);
  EXPECT_EQ(signal_of(late), SIGQUIT);
  // It never ends: the stop guard gives up with the system error.
  expire(3);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  ASSERT_NE(std::find_if(menu.begin(), menu.end(), [](const Sent &s) { return s.is(MSG_MC_SYSTEM_ERROR); }), menu.end());
  EXPECT_EQ(ssv_state_of(kDb), SSV_STATE_IDLE);
}

// ---------------------------------------------------------------- web server (slot 11)

constexpr uint8_t kWeb = SV_SERVICE_WEB_SERVER;

// The root laid out as on the device: the web server's configuration (group www-data) and Apache's
// htdigest at their paths.
class WebTest : public ProgramTest {
 public:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(here_->with_outside_programs());
    for (const char *d : {"home", "home/www", "home/www/zcn"}) mkdir(here_->path(d).c_str(), 0755);
  }
  void login(const std::string &user, const std::string &password, uint8_t used = 1) {
    uint8_t *w = conf().tWebServer;
    memset(w, 0, 93);
    w[1] = used;
    memcpy(&w[2], user.data(), std::min<size_t>(user.size(), 50));
    memcpy(&w[52], password.data(), std::min<size_t>(password.size(), 41));
  }
};

TEST_F(WebTest, TheLoginFilesAreWrittenReloadedAndRemoved) {
  login("tech", "s3cret");
  start(kWeb);
  ASSERT_EQ(g_starts.size(), 1u);
  EXPECT_EQ(g_starts[0], (Args{here_->path("usr/local/apache2/bin/httpd"), "-X"}));
  EXPECT_EQ(file("home/listen.conf"), "Listen 80\nListen 443\n");
  // Made by htdigest: tech:ZelvoWebAccess:MD5("tech:ZelvoWebAccess:s3cret") (python3 hashlib), owner
  // and the web server's configured group only; the password on no command line.
  EXPECT_EQ(file("home/.htpasswd"), "tech:ZelvoWebAccess:4103305c1435f59ce2cc68196b856c77\n");
  struct stat st {};
  ASSERT_EQ(stat(here_->path("home/.htpasswd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const group *web = getgrnam("www-data");
  if (web != nullptr) EXPECT_EQ(st.st_gid, web->gr_gid);
  const std::string commands = file("commands.log");
  EXPECT_NE(commands.find("/usr/local/apache2/bin/htdigest -c " + here_->path("home/.htpasswd") + " ZelvoWebAccess tech\n"),
            std::string::npos)
      << commands;
  EXPECT_EQ(commands.find("s3cret"), std::string::npos);
  EXPECT_EQ(file("home/www/.htaccess"),
            "AuthType Digest\nAuthDigestProvider file\nAuthUserFile " + here_->path("home/.htpasswd") +
                "\nAuthName ZelvoWebAccess\n"
                "<RequireAll>\n  Require valid-user\n  Require not method MKCOL PUT PROPPATCH COPY\n</RequireAll>\n");
  EXPECT_EQ(file("home/www/zcn/.htaccess"),
            "AuthType Digest\nAuthDigestProvider file\nAuthUserFile " + here_->path("home/.htpasswd") +
                "\nAuthName ZelvoWebAccess\n"
                "<RequireAny>\n  Require valid-user\n</RequireAny>\n");
  const pid_t httpd = program();
  report(kWeb, 35, httpd);
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{8}));
  // A new password: the files anew and SIGUSR1.
  login("tech", "n3w");
  deliver(msg(MSG_CE_SERVICE_REQ_COMMON, IPC_MAIN_CTRL, kWeb, {4}));
  EXPECT_EQ(file("home/.htpasswd"), "tech:ZelvoWebAccess:8ac1b67d2bcd0a4c2c65814a168c14e5\n");
  EXPECT_EQ(signal_of(httpd), SIGUSR1);
  EXPECT_EQ(ssv_state_of(kWeb), SSV_STATE_ACTIVATED);
  EXPECT_TRUE(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE).empty());
  stop(kWeb);
  report(kWeb, 36, httpd, SIGTERM);
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{9}));
  for (const char *f : {"home/.htpasswd", "home/www/.htaccess", "home/www/zcn/.htaccess"}) EXPECT_FALSE(exists(f)) << f;
  EXPECT_TRUE(exists("home/listen.conf"));
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

TEST_F(WebTest, ALoginThatCannotBeHadIsRefusedAndNoServerStarts) {
  const std::pair<std::string, std::string> bad[] = {{"te:ch", "pw"}, {"te\nch", "pw"}, {"tech", ""}, {"", "pw"}};
  for (const auto &[user, password] : bad) {
    login(user, password);
    start(kWeb);
    EXPECT_TRUE(g_starts.empty()) << user;
    EXPECT_FALSE(exists("home/.htpasswd")) << user;
    EXPECT_EQ(state(kWeb), SV_STATE_EP_IDLE) << user;
  }
  EXPECT_EQ(log_count("web login is not usable"), 4u);
  // Without authentication only the listen file.
  login("", "", 0);
  start(kWeb);
  EXPECT_EQ(g_starts.size(), 1u);
  EXPECT_FALSE(exists("home/www/.htaccess"));
}

TEST_F(WebTest, AStopBeforeTheStartReportEndsAfterTheGuardWithASystemError) {
  start(kWeb);
  stop(kWeb);
  timers();
  expire(2);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  const auto err = std::find_if(menu.begin(), menu.end(), [](const Sent &s) { return s.is(MSG_MC_SYSTEM_ERROR); });
  ASSERT_NE(err, menu.end());
  EXPECT_EQ(ssv_state_of(kWeb), SSV_STATE_IDLE);
  // A start report that is no child of the control process is not believed.
  start(kWeb);
  report(kWeb, 35, 1);
  EXPECT_EQ(ssv_state_of(kWeb), 2u);
  EXPECT_EQ(log_count("is no start of"), 1u);
}

// ---------------------------------------------------------------- VNC (slot 9)

constexpr uint8_t kVnc = SV_SERVICE_VNC;

class VncTest : public ProgramTest {
 public:
  void SetUp() override {
    const std::string why = testsupport::enter_own_mount_namespace();
    if (!why.empty()) GTEST_SKIP() << why;
    ProgramTest::SetUp();
    for (const char *d : {"home", "home/www", "usr", "usr/local", "usr/local/vnc"}) mkdir(here_->path(d).c_str(), 0755);
    std::ofstream(here_->path("usr/local/vnc/vnc.html")) << "client";
  }
  void vnc_item(uint8_t b1, const std::string &password) {
    uint8_t *v = conf().tVncServer;
    memset(v, 0, 12);
    v[1] = b1;
    v[2] = password.empty() ? 0 : 1;
    memcpy(&v[3], password.data(), std::min<size_t>(password.size(), 8));
  }
  // Up to the VNC server's ready report: {relay, server, ssh}.
  std::vector<pid_t> up() {
    start(kVnc);
    const pid_t relay = program();
    report(kVnc, 52, relay);
    const pid_t server = program();
    report(kVnc, 1, server);
    const pid_t ssh = program();
    report(kVnc, 37, ssh);
    ce(kVnc, 4);
    return {relay, server, ssh};
  }
};

TEST_F(VncTest, TheRelayServerAndSshStartInOrderAndStopInReverse) {
  vnc_item(4, "pw123456");
  auto *dev = reinterpret_cast<uint8_t *>(&conf().tDeviceConfig);
  dev[116] = 0x01;
  dev[117] = 0x02;
  dev[118] = 0x03;
  dev[119] = 0x04;
  for (int i = 0; i < 64; ++i) dev[121 + i] = static_cast<uint8_t>(0x80 + i);
  const std::vector<pid_t> p = up();
  ASSERT_EQ(g_starts.size(), 3u);
  EXPECT_EQ(g_starts[0], (Args{"websockify", "6900", "127.0.0.1:5900"}));
  EXPECT_EQ(g_starts[1], (Args{"qdx", "-passwd", "pw123456"}));
  EXPECT_EQ(g_starts[2], (Args{"dropbear", "-F"}));
  EXPECT_EQ(file("home/www/vnc/vnc.html"), "client") << "the client is bound into the tree";
  std::vector<Sent> q = take(IPC_QDX);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].is(MSG_CE_SERVICE_COMMON, 3));
  std::vector<uint8_t> want = {5, 5, 1, 2, 3, 4, 1};
  for (int i = 0; i < 64; ++i) want.push_back(static_cast<uint8_t>(0x80 + i));
  EXPECT_EQ(std::vector<uint8_t>(q[0].bytes.begin() + 16, q[0].bytes.begin() + 87), want);
  EXPECT_EQ(q[0].at(6), kVnc);
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{1}));
  // A report goes to the menu as MSG_MC_SERVICE with the slot in byte 5; a request to the server.
  ce(kVnc, 0, {7, 7, 7});
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is(MSG_MC_SERVICE, 0));
  EXPECT_EQ(menu[0].at(5), kVnc);
  EXPECT_EQ(menu[0].at(16), 7);
  deliver(msg(MSG_CE_SERVICE_REQ_COMMON, IPC_MAIN_CTRL, kVnc, {4, 9}));
  q = take(IPC_QDX);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].is(MSG_CE_SERVICE_REQ_COMMON, 4));
  EXPECT_EQ(q[0].at(16), 9);
  // The SSH server that ends by itself comes back (after 2 s: it ran less than 10 s).
  kill(p[2], SIGKILL);
  signal_of(p[2]);
  report(kVnc, 38, p[2], SIGKILL);
  EXPECT_EQ(timers().back(), (std::pair<int, int>{37, 2}));
  expire(37);
  ASSERT_EQ(g_starts.size(), 4u);
  const pid_t ssh = program();
  report(kVnc, 37, ssh);
  // Stop: SSH server, mount, SIGQUIT to the server; then the relay.
  stop(kVnc);
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{2}));
  EXPECT_EQ(signal_of(ssh), SIGTERM);
  EXPECT_FALSE(exists("home/www/vnc"));
  EXPECT_EQ(signal_of(p[1]), SIGQUIT);
  EXPECT_EQ(signal_of(p[0], false), 0) << "the relay outlives the server";
  report(kVnc, 38, ssh, SIGTERM);
  report(kVnc, 2, p[1], SIGQUIT);
  EXPECT_EQ(signal_of(p[0]), SIGTERM);
  EXPECT_EQ(ssv_state_of(kVnc), 5u);
  report(kVnc, 53, p[0], SIGTERM);
  EXPECT_EQ(ssv_state_of(kVnc), SSV_STATE_IDLE);
  EXPECT_EQ(g_starts.size(), 4u) << "no SSH server after the stop";
}

// Start failures: the VNC server's with its system errors (the exec's line tells whether a password
// was given), the SSH server's with the file in front of its text and no system error.
TEST_F(VncTest, StartFailuresLogAndReportWhereTheyHappened) {
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password);
    vnc_item(0, password);
    g_ctrls.clear();
    start(kVnc);
    const pid_t relay = program();
    report(kVnc, 52, relay);
    ASSERT_EQ(g_ctrls.size(), 2u);
    const CTRL_PROCESS_TYPE server = g_ctrls[1];
    take(IPC_TRACE_CTRL);
    const struct {
      CTRL_PROCESS_FAILURE_TYPE where;
      const char *text;
      SystemError error;
    } cases[] = {
        {CTRL_FAIL_FORK_CTRL, "SV ssv_vnc_start_vnc(): Error on fork", {55, 347, "source/service_ssv_vnc"}},
        {CTRL_FAIL_FORK_PROGRAM, "SV ssv_vnc_ctrl_process(): Error on fork", {56, 409, "source/service_ssv_vnc"}},
        {CTRL_FAIL_EXEC, "SV ssv_vnc_start_vnc_process(): Error on execlp",
         {57, password.empty() ? 585 : 573, "source/service_ssv_vnc"}},
    };
    for (const auto &c : cases) {
      EXPECT_NE(failure_text(server, c.where).find(c.text), std::string::npos) << c.text;
      EXPECT_EQ(system_errors(take(IPC_TRACE_CTRL)), std::vector<SystemError>{c.error}) << c.text;
    }
    const pid_t vnc = program();
    report(kVnc, 1, vnc);
    ASSERT_EQ(g_ctrls.size(), 3u);
    EXPECT_TRUE(failure_says(g_ctrls[2], CTRL_FAIL_FORK_CTRL,
                             "source/service_ssv_vnc ssv_vnc_start_ssh_server_ctrl_process(): Error on fork"));
    EXPECT_TRUE(failure_says(g_ctrls[2], CTRL_FAIL_EXEC,
                             "source/service_ssv_vnc ssv_vnc_start_ssh_server_process(): Error on execlp"));
    EXPECT_TRUE(system_errors(take(IPC_TRACE_CTRL)).empty());
    // Down again: the server and the relay end.
    stop(kVnc);
    report(kVnc, 2, vnc, SIGQUIT);
    report(kVnc, 53, relay, SIGTERM);
    ASSERT_EQ(ssv_state_of(kVnc), SSV_STATE_IDLE);
  }
}

TEST_F(VncTest, AServerNeverReadyStopsAfterItsGuardAndOneIgnoringSigquitIsGivenUp) {
  vnc_item(255, "");
  start(kVnc);
  const pid_t relay = program();
  report(kVnc, 52, relay);
  EXPECT_EQ(g_starts.at(1), (Args{"qdx"}));
  const pid_t server = program();
  report(kVnc, 1, server);
  timers();
  expire(1);
  EXPECT_EQ(signal_of(server), SIGQUIT);
  EXPECT_EQ(ssv_state_of(kVnc), 4u);
  // Its end never comes: origin 54 after the 10 s, then the relay.
  expire(2);
  std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  const auto err = std::find_if(menu.begin(), menu.end(), [](const Sent &s) { return s.is(MSG_MC_SYSTEM_ERROR); });
  ASSERT_NE(err, menu.end());
  EXPECT_EQ(signal_of(relay), SIGTERM);
  report(kVnc, 53, relay, SIGTERM);
  EXPECT_EQ(ssv_state_of(kVnc), SSV_STATE_IDLE);
}

TEST_F(VncTest, AServerThatEndsByItselfTakesTheSshServerAndMountWithIt) {
  vnc_item(0, "");
  const std::vector<pid_t> p = up();
  take(IPC_TRACE_CTRL);
  report(kVnc, 2, p[1], 0);
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{2}));
  EXPECT_EQ(signal_of(p[2]), SIGTERM);
  EXPECT_FALSE(exists("home/www/vnc"));
  EXPECT_EQ(signal_of(p[0]), SIGTERM);
}

}  // namespace
}  // namespace svtest

namespace svtest {
namespace {

// ---------------------------------------------------------------- the real web server

// Debian's Apache as the device's httpd (sim/bin/apache_httpd), started by sv_ctrl's own control
// process, asked by curl in a network namespace of the test's own.
class RealWebTest : public WebTest {
 public:
  void SetUp() override {
    const std::string why = testsupport::ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/sbin/apache2", X_OK) != 0) GTEST_SKIP() << "no apache2";
    WebTest::SetUp();
    program_set_starter(nullptr);
    // The server reads the tree as its own user.
    for (const char *d : {"", "home", "home/www", "home/www/zcn"}) chmod(here_->path(d).c_str(), 0755);
    std::ofstream(here_->path("home/www/index.html")) << "device\n";
    std::ofstream(here_->path("home/www/zcn/a.zcn")) << "conf\n";
  }
  // sv_ctrl's loop until cond holds (its control processes report through its own queue).
  bool until(const std::function<bool()> &cond, int ms = 10000) {
    for (const int64_t end = testsupport::now_ms() + ms; testsupport::now_ms() < end;) {
      pump();
      if (cond()) return true;
      usleep(20000);
    }
    return false;
  }
  // curl's answer code for the arguments.
  static int code(const std::vector<std::string> &args) {
    std::string cmd = "curl -s -o /dev/null -m 2 -w '%{http_code}'";
    for (const std::string &a : args) cmd += " '" + a + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char out[16] = {};
    if (p == nullptr) return -1;
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    out[n] = '\0';
    return atoi(out);
  }
  static bool in_any_cmdline(const std::string &text) {
    FILE *p = popen("cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' '", "r");
    std::string all;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    if (p != nullptr) pclose(p);
    return all.find(text) != std::string::npos;
  }
};

TEST_F(RealWebTest, TheTreeAsksForTheDigestLoginAndTakesANewPasswordOnReload) {
  login("tech", "s3cret");
  start(kWeb);
  ASSERT_TRUE(until([&] { return ssv_state_of(kWeb) == SSV_STATE_ACTIVATED; })) << log();
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{8}));
  const std::string url = "http://127.0.0.1/";
  ASSERT_TRUE(until([&] { return code({url}) == 401; })) << file("var/log/apache2/error.log");
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", url}), 200);
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", "-X", "PUT", "-d", "x", url + "new.txt"}), 403);
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", "-X", "MKCOL", url + "dir/"}), 403);
  EXPECT_EQ(code({url + "zcn/a.zcn"}), 401);
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", url + "zcn/a.zcn"}), 200);
  EXPECT_FALSE(in_any_cmdline("s3cret"));
  // A new password: the server reloads and takes only the new one.
  login("tech", "n3w");
  deliver(msg(MSG_CE_SERVICE_REQ_COMMON, IPC_MAIN_CTRL, kWeb, {4}));
  EXPECT_TRUE(until([&] { return code({"--digest", "-u", "tech:n3w", url}) == 200; }));
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", url}), 401);
  EXPECT_EQ(ssv_state_of(kWeb), SSV_STATE_ACTIVATED);
  EXPECT_TRUE(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE).empty()) << "no end with the reload";
  stop(kWeb);
  ASSERT_TRUE(until([&] { return ssv_state_of(kWeb) == SSV_STATE_IDLE; }));
  EXPECT_EQ(menu_events(take(IPC_TRACE_CTRL), MSG_MC_SERVICE), (Ints{9}));
  for (const char *f : {"home/.htpasswd", "home/www/.htaccess", "home/www/zcn/.htaccess"}) EXPECT_FALSE(exists(f)) << f;
  EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

// ---------------------------------------------------------------- internal router management (slot 28)

constexpr uint8_t kIrm = SV_SERVICE_INTERN_ROUTER_MGMT;

class InternRouterTest : public ProgramTest {
 public:
  void SetUp() override {
    ProgramTest::SetUp();
    select_access(3);  // Ethernet, IP profile 0
    conf().a1tIpProfile[0].tRouterSettings.w74.set(5060);
    conf().a1tIpProfile[0].tRouterSettings.w79.set(554);
  }
  // The slot started and VL 40 up with that interface name and 192.0.2.40.
  void line_up40(const std::string &ifname = "int40") {
    start(kIrm);
    std::vector<uint8_t> u(CC_COMMON_UNION_SIZE, 0);
    const uint8_t addr[4] = {40, 2, 0, 192};
    memcpy(&u[6], addr, 4);
    std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
    cc(IPC_VL_CTRL, kIrm, CC_EV_ACTIVATED, 0, 40, u);
  }
  // The management service's notice: {up, kind, line, flag}.
  void management(uint8_t up, uint8_t kind = 2, uint8_t flag = 0) {
    ce(kIrm, CC_SV_EV_MANAGEMENT, {up, kind, 25, flag}, MSG_CC_SERVICE_COMMON, 1 + CC_SERVICE_COMMON_UNION_SIZE);
  }
  // The running program (loading or unloading) reports its start and end.
  void program_runs(uint8_t started) {
    const pid_t p = program();
    report(kIrm, started, p);
    kill(p, SIGKILL);
    signal_of(p);
    report(kIrm, static_cast<uint8_t>(started + 1), p);
  }
  // The slot's registrations with the management service: {register, slot}.
  std::vector<std::pair<int, int>> registrations() {
    std::vector<std::pair<int, int>> out;
    for (const Sent &s : own) {
      if (s.is(MSG_CC_SERVICE_COMMON, CC_SV_EV_REGISTER) && s.at(17) == kIrm) out.emplace_back(s.at(16), s.at(17));
    }
    own.clear();
    return out;
  }
  static size_t count(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.find(part) != std::string::npos;
    }));
  }
  static long at(const std::vector<std::string> &lines, const std::string &part) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  // The system errors sent: {origin, the caller's line of the report text}.
  std::vector<std::pair<int, int>> system_errors() {
    std::vector<std::pair<int, int>> out;
    const std::string caller = "source/service_ssv_intern_router_management:";
    for (const Sent &m : take(IPC_TRACE_CTRL)) {
      if (!m.is(MSG_MC_SYSTEM_ERROR)) continue;
      const std::string text(reinterpret_cast<const char *>(&m.bytes[17]));
      const size_t at = text.find(caller);
      out.emplace_back(m.at(15), at == std::string::npos ? -1 : std::stoi(text.substr(at + caller.size())));
    }
    return out;
  }

  testsupport::NetsysRecord rec;
  const std::string snat = "/usr/sbin/iptables -t nat -A POSTROUTING -o int40 -j SNAT --to 192.0.2.40";
  const std::string tcpmss = "/usr/sbin/iptables -I FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";
  const std::string fwd_on = "echo 1 > /proc/sys/net/ipv4/ip_forward";
  const std::string fwd_off = "echo 0 > /proc/sys/net/ipv4/ip_forward";
};

TEST_F(InternRouterTest, RoutesWhileTheManagementLineIsUpAndWaitsForItsReturnAfterItWentDown) {
  line_up40();
  EXPECT_EQ(ssv_state_of(kIrm), 2u) << "the management line is not up yet";
  EXPECT_TRUE(g_starts.empty());
  EXPECT_EQ(registrations(), (std::vector<std::pair<int, int>>{{1, kIrm}}));

  // A notice with the flag byte set, or of another kind, starts nothing.
  management(1, 2, 1);
  management(1, 1);
  EXPECT_TRUE(g_starts.empty());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    management(1);
    ASSERT_EQ(g_starts.size(), 1u);
    EXPECT_EQ(g_starts[0], (Args{"load_router_modules", "5060", "554"}));
    EXPECT_EQ(timers(), (std::vector<std::pair<int, int>>{{2, 10}}));
    EXPECT_EQ(ssv_state_of(kIrm), 3u);
    EXPECT_TRUE(rec.take_lines().empty()) << "no rule before the modules are loaded";
    program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
    const std::vector<std::string> rules = rec.take_lines();
    EXPECT_EQ(ssv_state_of(kIrm), 1u);
    EXPECT_EQ(at(rules, "/usr/sbin/iptables -P INPUT ACCEPT"), 0);
    EXPECT_EQ(count(rules, "/usr/sbin/iptables -F -t nat"), 1u);
    EXPECT_EQ(count(rules, "/usr/sbin/ip6tables -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"), 1u);
    // Forwarding before the TCPMSS and SNAT rules, these two last.
    ASSERT_EQ(rules.size(), 21u);
    EXPECT_EQ(rules[18], fwd_on);
    EXPECT_EQ(rules[19], tcpmss);
    EXPECT_EQ(rules[20], snat);
    g_starts.clear();

    // The management line goes down: the rules are taken back, forwarding closed, unload_nat runs.
    management(0);
    const std::vector<std::string> back = rec.take_lines();
    EXPECT_EQ(ssv_state_of(kIrm), 4u);
    EXPECT_LT(at(back, "/usr/sbin/iptables -P FORWARD DROP"), at(back, "/usr/sbin/iptables -t nat -D POSTROUTING -o int40 -j SNAT --to 192.0.2.40"));
    EXPECT_EQ(count(back, "-D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS"), 1u);
    EXPECT_EQ(count(back, "FORWARD ACCEPT"), 1u) << "only ip6tables' FORWARD stays open";
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.back(), fwd_off);
    ASSERT_EQ(g_starts.size(), 1u);
    EXPECT_EQ(g_starts[0], (Args{here_->path("usr/appl/unload_nat")}));
    EXPECT_EQ(timers(), (std::vector<std::pair<int, int>>{{3, 10}}));
    program_runs(CE_SV_EV_ROUTER_UNLOAD_STARTED);
    EXPECT_EQ(ssv_state_of(kIrm), 2u) << "waits for the management line";
    g_starts.clear();
  }
  EXPECT_TRUE(registrations().empty()) << "still a dependant";

  stop(kIrm);
  EXPECT_EQ(ssv_state_of(kIrm), 0u);
  EXPECT_EQ(registrations(), (std::vector<std::pair<int, int>>{{0, kIrm}}));
}

// A stop while the modules load, or while the rules are taken back for a lost management line,
// ends the service once unloaded instead of leaving it waiting for the line.
TEST_F(InternRouterTest, AStopWhileLoadingOrUnloadingEndsTheServiceAfterTheUnloading) {
  for (const bool while_unloading : {false, true}) {
    SCOPED_TRACE(while_unloading);
    line_up40();
    management(1);
    ASSERT_EQ(ssv_state_of(kIrm), 3u);
    if (while_unloading) {
      program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
      management(0);
      stop(kIrm);
    } else {
      stop(kIrm);
      program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
    }
    const std::vector<std::string> lines = rec.take_lines();
    EXPECT_EQ(count(lines, "/usr/sbin/iptables -P FORWARD DROP"), 1u);
    EXPECT_EQ(count(lines, fwd_on), while_unloading ? 1u : 0u) << "loaded after a stop: no routing at all";
    ASSERT_EQ(ssv_state_of(kIrm), 4u);
    program_runs(CE_SV_EV_ROUTER_UNLOAD_STARTED);
    EXPECT_EQ(ssv_state_of(kIrm), 0u);
    EXPECT_EQ(registrations().back(), (std::pair<int, int>{0, kIrm}));
    line_down(kIrm, 40);
    g_starts.clear();
  }
}

// The management line back up before the loading or the unloading ended: its notice comes once, so
// the routing must follow it when the program ends.
TEST_F(InternRouterTest, AManagementLineBackUpBeforeTheProgramEndedKeepsRouting) {
  line_up40();
  management(1);
  management(0);
  management(1);
  program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
  EXPECT_EQ(ssv_state_of(kIrm), 1u) << "routes: the line went down and came back while loading";
  EXPECT_EQ(count(rec.take_lines(), snat), 1u);
  g_starts.clear();

  management(0);
  management(1);
  ASSERT_EQ(g_starts.size(), 1u) << "the unloading runs first";
  program_runs(CE_SV_EV_ROUTER_UNLOAD_STARTED);
  ASSERT_EQ(g_starts.size(), 2u);
  EXPECT_EQ(g_starts[1], (Args{"load_router_modules", "5060", "554"}));
  EXPECT_EQ(ssv_state_of(kIrm), 3u);
  program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
  EXPECT_EQ(ssv_state_of(kIrm), 1u);
  EXPECT_EQ(count(rec.take_lines(), snat), 1u);
}

// While the router runs the shared rules, forwarding and the address-translation modules are its
// own: this slot changes only its TCPMSS and SNAT rules, unloads nothing, and lets the router keep
// the IGMP proxy.
TEST_F(InternRouterTest, WhileTheRouterRunsOnlyTheOwnRulesChangeAndForwardingIsLeftToIt) {
  sv_select(ctx, SV_SERVICE_ROUTER);
  ssv_set_state(ctx, SSV_ROUTER_MAIN_STATE_ACTIVATED);
  sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency[SV_SERVICE_ROUTER] = 1;
  line_up40();
  management(1);
  program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
  EXPECT_EQ(rec.take_lines(), (std::vector<std::string>{tcpmss, snat}));
  own.clear();
  g_starts.clear();
  management(0);
  EXPECT_EQ(rec.take_lines(),
            (std::vector<std::string>{
                "/usr/sbin/iptables -D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
                "/usr/sbin/iptables -t nat -D POSTROUTING -o int40 -j SNAT --to 192.0.2.40"}));
  EXPECT_EQ(log_count("the router runs, only the own TCPMSS and SNAT rules are changed"), 2u);
  EXPECT_TRUE(g_starts.empty()) << "no unload_nat";
  EXPECT_EQ(ssv_state_of(kIrm), 2u) << "waits for the management line";
  for (const Sent &m : own) EXPECT_FALSE(m.is(MSG_CC_COMMON, 2) && m.at(6) == SV_SERVICE_IGMP_PROXY) << "no stop of the proxy";
  EXPECT_EQ(sv::ptSV->a1tInst[SV_SERVICE_IGMP_PROXY].a1bDependency[kIrm], 0);
  // A stop now ends the service at once.
  management(1);
  program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
  g_starts.clear();
  stop(kIrm);
  EXPECT_TRUE(g_starts.empty());
  EXPECT_EQ(ssv_state_of(kIrm), SSV_STATE_IDLE);
}

TEST_F(InternRouterTest, StartFailuresLogTheFileAndNoSystemError) {
  line_up40();
  management(1);
  ASSERT_EQ(g_ctrls.size(), 1u);
  take(IPC_TRACE_CTRL);
  EXPECT_TRUE(failure_says(g_ctrls[0], CTRL_FAIL_FORK_CTRL,
                           "source/service_ssv_intern_router_management "
                           "ssv_intern_router_management_start_load_router_modules_ctrl_process(): Error on fork"));
  EXPECT_TRUE(failure_says(g_ctrls[0], CTRL_FAIL_EXEC,
                           "source/service_ssv_intern_router_management "
                           "ssv_intern_router_management_start_load_router_modules_process(): Error on execlp"));
  EXPECT_TRUE(svtest::system_errors(take(IPC_TRACE_CTRL)).empty());
}

TEST_F(InternRouterTest, ABadInterfaceNameRunsNoRuleWithItAndAFailedForwardingWriteIsReported) {
  rec.fail_writes(EACCES);
  line_up40("lan 22;x");
  management(1);
  take(IPC_TRACE_CTRL);
  program_runs(CE_SV_EV_ROUTER_LOAD_STARTED);
  const std::vector<std::string> rules = rec.take_lines();
  EXPECT_EQ(count(rules, "SNAT"), 0u);
  EXPECT_EQ(count(rules, "lan 22"), 0u);
  EXPECT_EQ(rules.back(), tcpmss) << "the sequence goes on after the failed write";
  EXPECT_EQ(log_count("has no usable interface name or address"), 1u);
  EXPECT_EQ(system_errors(), (std::vector<std::pair<int, int>>{{36, 637}}));
  EXPECT_EQ(ssv_state_of(kIrm), 1u);
}

TEST_F(InternRouterTest, ALoadingScriptThatDoesNotEndReturnsToIdleWithASystemErrorAndIsCollectedLater) {
  line_up40();
  management(1);
  const pid_t p = program();
  report(kIrm, CE_SV_EV_ROUTER_LOAD_STARTED, p);
  take(IPC_TRACE_CTRL);
  expire(2);
  EXPECT_EQ(ssv_state_of(kIrm), 0u);
  EXPECT_EQ(system_errors(), (std::vector<std::pair<int, int>>{{36, 882}}));
  EXPECT_EQ(signal_of(p, false), 0) << "the script is left alone";
  EXPECT_TRUE(rec.take_lines().empty());
  kill(p, SIGKILL);
  signal_of(p);
  report(kIrm, CE_SV_EV_ROUTER_LOAD_ENDED, p);
  EXPECT_EQ(log_count("unhandled"), 0u) << "its late end is taken quietly";
  EXPECT_TRUE(rec.take_lines().empty());
}

}  // namespace
}  // namespace svtest
