// The device's axel, inside a network namespace of the test's own: the test process owns
// test_ctrl's queue and reads the events the program sends there. The servers are Debian's:
// pyftpdlib (FTP, with an account, restarts anywhere: four ranged connections) and python3's
// http.server (no ranges: one connection), on the loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/module_here.h"
#include "support/namespaces.h"

namespace {

using testsupport::ModuleHere;
constexpr uint64_t SIZE = 3000000;

class AxelStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = ModuleHere::enter_namespaces();
    if (!why.empty()) GTEST_SKIP() << why;
    here = std::make_unique<ModuleHere>(IPC_TEST_CTRL, std::vector<uint8_t>{}, "", true);
    for (const char *d : {"var", "var/log", "srv"}) mkdir(here->path(d).c_str(), 0755);
    std::ofstream(here->path("srv/file")) << std::string(SIZE, 'z');
    servers.push_back(spawn({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "2121", "-d",
                             here->path("srv"), "-u", "dl", "-P", "dl pass"}));
    servers.push_back(spawn({"/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", "-d", here->path("srv"),
                             "8080"}));
    for (int port : {2121, 8080}) ASSERT_TRUE(listening(port)) << port;
  }
  void TearDown() override {
    for (pid_t p : servers) {
      kill(p, SIGTERM);
      waitpid(p, nullptr, 0);
    }
    here.reset();
    testsupport::leave_own_namespaces();
  }
  static pid_t spawn(std::vector<std::string> args, const std::string &login = "") {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!login.empty()) setenv("AXEL_LOGIN_FILE", login.c_str(), 1);
      if (freopen("/dev/null", "w", stderr) == nullptr || freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(args[0].c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
  static bool listening(int port) {
    for (int i = 0; i < 100; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(s);
      if (ok) return true;
      usleep(100000);
    }
    return false;
  }
  std::string login(const std::string &pass) {
    const std::string path = here->path("login");
    std::ofstream(path) << "user dl\npass " << pass << "\n";
    chmod(path.c_str(), 0600);
    return path;
  }
  pid_t axel(const std::string &url, const std::string &login_file = "") {
    return spawn({AXEL_PROGRAM, url, "-y", "5", "-n4", "-I", "127.0.0.1", "-b32768", "-F127.0.0.1"}, login_file);
  }
  static int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  struct Event {
    uint16_t event = 0xFFFF;
    std::vector<uint8_t> bytes;
    uint64_t u64(size_t at) const { return get_be64(&bytes[at]); }
  };
  // The events of the run up to its event 18.
  std::vector<Event> events() {
    std::vector<Event> out;
    while (out.empty() || out.back().event != 18) {
      LX_MSG_TYPE *m = here->own_next(20000);
      if (m == nullptr) break;
      EXPECT_EQ(m->tCtrl.bTestId, 5);
      const uint8_t *b = msg_bytes(m);
      out.push_back({get_be16(m->abBody), std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))});
      release_msg(&m);
    }
    return out;
  }

  std::unique_ptr<ModuleHere> here;
  std::vector<pid_t> servers;
};

// FTP with the account of the login file, in four ranges: 16, progress that only grows, one 100 %
// with every byte, 18 with 0, exit 0. HTTP from a server without ranges: the same on one connection.
TEST_F(AxelStandin, CompleteFiles) {
  for (const std::string url : {"ftp://127.0.0.1:2121/file", "http://127.0.0.1:8080/file"}) {
    SCOPED_TRACE(url);
    const pid_t p = axel(url, url[0] == 'f' ? login("dl pass") : "");
    const std::vector<Event> ev = events();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front().event, 16);
    uint64_t last = 0;
    int complete = 0;
    for (size_t i = 1; i + 1 < ev.size(); ++i) {
      ASSERT_EQ(ev[i].event, 17);
      ASSERT_EQ(ev[i].bytes.size(), 15u + 42u);
      EXPECT_GE(ev[i].u64(17), last);
      last = ev[i].u64(17);
      EXPECT_EQ(ev[i].u64(25), SIZE);
      complete += ev[i].bytes[33] == 100;
    }
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(ev[ev.size() - 2].bytes[33], 100);
    EXPECT_EQ(last, SIZE);
    EXPECT_EQ(get_be16(&ev.back().bytes[17]), 0);
    EXPECT_EQ(exit_status(p), 0);
  }
}

// The program's own errors: a wrong password and a missing file are refused (43, event 18 with 3),
// a command line without the test index is a usage error (41).
TEST_F(AxelStandin, OwnErrors) {
  struct Row {
    std::string url, pass;
  } rows[] = {{"ftp://127.0.0.1:2121/file", "wrong"}, {"http://127.0.0.1:8080/none", ""}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.url);
    const pid_t p = axel(r.url, r.pass.empty() ? "" : login(r.pass));
    const std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].event, 18);
    EXPECT_EQ(get_be16(&ev[0].bytes[17]), 3);
    EXPECT_EQ(exit_status(p), 43);
  }
  EXPECT_EQ(exit_status(spawn({AXEL_PROGRAM, "http://127.0.0.1:8080/file", "-n4"})), 41);
}

}  // namespace
