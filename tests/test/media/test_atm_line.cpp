// The ATM tests with the real atm_oam_ping (sim/atmoam) as their program and atmline as the far end
// of the line in a network namespace of its own: OAM loopback cells travel as UDP datagrams over a
// veth pair (192.0.2.1 here, 192.0.2.2 at the far end). test_ctrl is the test process (TcHere).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "atm_cell.h"
#include "media/atm_machine.h"
#include "support/namespaces.h"
#include "support/sandbox.h"

namespace atmtest {
namespace {

constexpr std::size_t PING_AT = 404, SCAN_AT = 391;
constexpr const char *FAR_END = "192.0.2.2:7200";

int run(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t p = fork();
  if (p == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  if (p < 0 || waitpid(p, &st, 0) != p) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// atmline in a network namespace of its own with the veth end atm0peer (192.0.2.2); the test's
// namespace keeps atm0 (192.0.2.1).
class AtmLine {
 public:
  AtmLine(const std::vector<std::string> &options, const std::string &log) : log_(log) {
    int up[2], go[2];
    if (pipe(up) != 0 || pipe(go) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      (void)!write(up[1], &c, 1);
      if (read(go[0], &c, 1) != 1 || c == 0) _exit(1);
      if (run({"ip", "link", "set", "lo", "up"}) != 0 || run({"ip", "addr", "add", "192.0.2.2/24", "dev", "atm0peer"}) != 0 ||
          run({"ip", "link", "set", "atm0peer", "up"}) != 0) {
        _exit(1);
      }
      std::vector<std::string> words = {testsupport::build_path("sim/atmoam/atmline"), "--listen", FAR_END, "--log", log};
      words.insert(words.end(), options.begin(), options.end());
      std::vector<char *> argv;
      for (std::string &w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    char c = 0;
    const bool in_ns = read(up[0], &c, 1) == 1 && c == 1;
    const bool moved = in_ns && run({"ip", "link", "set", "atm0peer", "netns", std::to_string(pid_)}) == 0 &&
                       run({"ip", "addr", "add", "192.0.2.1/24", "dev", "atm0"}) == 0 &&
                       run({"ip", "link", "set", "atm0", "up"}) == 0;
    c = moved ? 1 : 0;
    (void)!write(go[1], &c, 1);
    for (int fd : {up[0], up[1], go[0], go[1]}) close(fd);
    for (int i = 0; i < 500 && moved && log_text().find("atmline ready") == std::string::npos; ++i) usleep(10000);
    ready_ = moved && log_text().find("atmline ready") != std::string::npos;
  }
  ~AtmLine() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string log_text() const { return testsupport::read_file(log_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("cell ", 0) == 0 || l.rfind("datagram", 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class AtmOnALine : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::ModuleHere::enter_namespaces({"atm0"});
    if (!why.empty()) GTEST_SKIP() << why;
    setenv("ATM_OAM_LINE", FAR_END, 1);
    // Long enough for an answer on a loaded machine; every cell without one costs this much.
    setenv("ATM_OAM_WAIT_MS", "250", 1);
    m = std::make_unique<AtmMachine>(true);
  }
  void TearDown() override {
    line.reset();
    m.reset();
    unsetenv("ATM_OAM_LINE");
    unsetenv("ATM_OAM_WAIT_MS");
    unsetenv("ATM_OAM_IGNORE_TERM");
    testsupport::leave_own_namespaces();
  }
  void far_end(const std::vector<std::string> &options) {
    line = std::make_unique<AtmLine>(options, m->here.path("atmline.log"));
    ASSERT_TRUE(line->ready()) << line->log_text();
  }
  std::string program_log() const { return testsupport::read_file(m->here.path("var/log/atm_oam_ping.log")); }
  static std::map<int, std::vector<Bytes>> by_id(const std::vector<Bytes> &records) {
    std::map<int, std::vector<Bytes>> out;
    for (const Bytes &r : records) out[r[0]].push_back(Bytes(r.begin() + 1, r.end()));
    return out;
  }
  std::unique_ptr<AtmMachine> m;
  std::unique_ptr<AtmLine> line;
};

// Ping VPI 8 VCI 35, five cells of kind 2 (cell code 3: F5 end to end): the program's command line,
// five answers, the result and a passed test; every cell the far end got had a good HEC and CRC-10.
TEST_F(AtmOnALine, PingAnsweredConnection) {
  far_end({"--path", "1", "--conn", "1/35", "--conn", "8/35"});
  // Every cell is answered and the program goes on at each answer: a long wait costs nothing here
  // and keeps a late answer on a loaded machine from counting as none.
  setenv("ATM_OAM_WAIT_MS", "3000", 1);
  m->settings(PING_AT, {0, 5, 8, 0, 35, 0, 0, 0, 100, 2});
  m->start(3, 5, 41);
  const std::vector<Bytes> recs = m->run_until_end(3, 60000);
  ASSERT_EQ(recs.size(), 7u) << program_log();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(recs[i][0], 28);
    EXPECT_EQ(Bytes(recs[i].begin() + 1, recs[i].begin() + 9),
              (Bytes{static_cast<uint8_t>(i + 1), 0, 0, 0, 8, 0, 35, 0}));
  }
  ASSERT_EQ(recs[5].size(), 29u);
  EXPECT_EQ(Bytes(recs[5].begin(), recs[5].begin() + 13), (Bytes{29, 5, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(recs[5].begin() + 25, recs[5].end()), (Bytes{35, 0, 8, 0}));
  EXPECT_EQ(recs[6], (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_NE(program_log().find("start -nPhysProcessId 41 -bTestId 3"), std::string::npos);
  const std::vector<std::string> cells = line->lines();
  ASSERT_EQ(cells.size(), 5u) << line->log_text();
  for (const std::string &c : cells) {
    EXPECT_EQ(c.rfind("cell vpi=8 vci=35 pti=5 hec=good crc10=good tag=", 0), 0u) << c;
    EXPECT_NE(c.find("answered (connection)"), std::string::npos) << c;
  }
}

// The scan over VPI 0..8 and VCI 32..40 of a line with path 1 and the connections 1/35 and 8/35.
TEST_F(AtmOnALine, ScanFindsThePathAndTheConnections) {
  far_end({"--path", "1", "--conn", "1/35", "--conn", "8/35"});
  // Most of the cells go unanswered and each costs the whole wait (about 170 of them): a little
  // more than the fixture's wait leaves the three answers room on a loaded machine.
  setenv("ATM_OAM_WAIT_MS", "300", 1);
  m->settings(SCAN_AT, {0, 8, 0, 32, 0, 40, 0, 1, 0, 0, 0, 0, 0});
  m->start(0, 6, 41);
  const std::map<int, std::vector<Bytes>> recs = by_id(m->run_until_end(0, 240000));
  const std::string log = program_log();
  std::size_t requests = 0;
  for (std::size_t at = log.find("request count=1 entries=2"); at != std::string::npos;
       at = log.find("request count=1 entries=2", at + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 90u) << "9 path and 81 connection requests";
  auto of = [&](int id) { return recs.count(id) ? recs.at(id) : std::vector<Bytes>{}; };
  EXPECT_EQ(of(43), (std::vector<Bytes>{{1, 0}}));
  EXPECT_EQ(of(45), (std::vector<Bytes>{{1, 0, 35, 0}, {8, 0, 35, 0}}));
  EXPECT_EQ(of(42).size(), 8u);
  EXPECT_EQ(of(44).size(), 79u);
  EXPECT_EQ(of(46), (std::vector<Bytes>{{1}}));
  EXPECT_EQ(of(0), (std::vector<Bytes>{{1, 0, 1, 0, 0, 0, 0}}));
  for (const std::string &c : line->lines()) EXPECT_NE(c.find("hec=good crc10=good"), std::string::npos) << c;
}

// A line where nothing answers: record 46 {0}, error 38.
TEST_F(AtmOnALine, ScanFindsNothing) {
  far_end({});
  m->settings(SCAN_AT, {0, 1, 0, 32, 0, 33, 0, 1, 0, 0, 0, 0, 0});
  m->start(1, 6, 41);
  const std::map<int, std::vector<Bytes>> recs = by_id(m->run_until_end(1, 60000));
  ASSERT_TRUE(recs.count(0));
  EXPECT_EQ(recs.at(0), (std::vector<Bytes>{{0, 38, 1, 0, 0, 0, 0}}));
  ASSERT_TRUE(recs.count(46));
  EXPECT_EQ(recs.at(46), (std::vector<Bytes>{{0}}));
  EXPECT_EQ(recs.count(42) ? recs.at(42).size() : 0u, 2u);
  EXPECT_EQ(recs.count(44) ? recs.at(44).size() : 0u, 4u);
}

// A stop while the ping runs: the program stops, its end indication decides (cause 0: passed).
TEST_F(AtmOnALine, PingStoppedWhileRunning) {
  far_end({});
  setenv("ATM_OAM_WAIT_MS", "1000", 1);
  m->settings(PING_AT, {0, 50, 2, 0, 99, 0, 0, 0, 0, 1});
  m->start(2, 5, 41);
  std::vector<Bytes> recs;
  for (int i = 0; i < 100 && recs.empty(); ++i) {
    LX_MSG_TYPE *msg = m->here.own_next(200);
    if (msg != nullptr) m->here.handle(msg);
    recs = m->records(2);
  }
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0][0], 27) << "no answer from connection 2/99";
  m->here.cc(IPC_MAIN_CTRL, 2, TEST_EV_STOP);
  const std::vector<Bytes> rest = m->run_until_end(2, 30000);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_NE(program_log().find("stop"), std::string::npos);
}

// A program that ignores SIGTERM: SIGKILL when timer 4 runs out (its 3 s are not waited for here),
// and the test ends with the guard's error, 28 for the ping and 39 for the scan (the result flag
// that the program's own end set stays).
TEST_F(AtmOnALine, ProgramIgnoringSigtermIsKilled) {
  far_end({"--conn", "8/35"});
  setenv("ATM_OAM_IGNORE_TERM", "1", 1);
  struct Case {
    uint8_t type;
    std::size_t at;
    Bytes settings;
    uint8_t error;
  } cases[] = {{5, PING_AT, {0, 1, 8, 0, 35, 0, 0, 0, 0, 2}, 28},
               {6, SCAN_AT, {8, 8, 0, 35, 0, 35, 0, 1, 0, 0, 0, 0, 0}, 39}};
  uint8_t index = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.type));
    m->settings(c.at, c.settings);
    m->start(index, c.type, 41);
    for (int i = 0; i < 200 && m->type_state(index) != 4; ++i) {
      LX_MSG_TYPE *msg = m->here.own_next(200);
      if (msg != nullptr) m->here.handle(msg);
    }
    ASSERT_EQ(m->type_state(index), 4u);
    m->timers();
    m->here.handle(m->expiry_of_last_timer());
    const std::vector<Bytes> recs = m->run_until_end(index, 30000);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 4),
              (Bytes{0, 1, c.error, 0}))
        << "passed before, the guard's error now; killed, not exited";
    m->release(index);
    ++index;
  }
}

// The far end drops a cell with one bit flipped (in the header: HEC; in the payload: CRC-10) and
// answers the good one, with the loopback indication cleared and its CRC-10 sealed anew.
TEST_F(AtmOnALine, FarEndDropsCorruptedCells) {
  far_end({"--conn", "8/35"});
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(7200);
  inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);
  uint8_t ones[16], source[16] = {'0', '.', '0', '.', '1'};
  memset(ones, 0xFF, sizeof ones);
  uint8_t good[atmcell::CELL_SIZE];
  atmcell::build_loopback(good, {8, 35, atmcell::PTI_F5_END_TO_END, 0}, 77, ones, source);
  uint8_t bad_header[atmcell::CELL_SIZE], bad_payload[atmcell::CELL_SIZE];
  memcpy(bad_header, good, sizeof good);
  bad_header[2] ^= 0x10;
  memcpy(bad_payload, good, sizeof good);
  bad_payload[20] ^= 0x01;
  for (const uint8_t *c : {bad_header, bad_payload, good}) {
    ASSERT_EQ(sendto(fd, c, atmcell::CELL_SIZE, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(atmcell::CELL_SIZE));
  }
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  uint8_t back[64];
  ASSERT_EQ(recv(fd, back, sizeof back, 0), static_cast<ssize_t>(atmcell::CELL_SIZE));
  EXPECT_EQ(atmcell::loopback_tag(back), 77u) << "only the good cell comes back";
  EXPECT_EQ(back[atmcell::LB_INDICATION_AT], 0);
  EXPECT_TRUE(atmcell::hec_good(back) && atmcell::crc10_good(back));
  close(fd);
  const std::vector<std::string> cells = line->lines();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_NE(cells[0].find("dropped (HEC)"), std::string::npos) << cells[0];
  EXPECT_NE(cells[1].find("dropped (CRC-10)"), std::string::npos) << cells[1];
  EXPECT_NE(cells[2].find("answered (connection)"), std::string::npos) << cells[2];
}

}  // namespace
}  // namespace atmtest
