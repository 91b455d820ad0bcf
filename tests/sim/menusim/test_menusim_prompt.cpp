// menusim as a person meets it: every example of its help runs as written, the prompt completes
// what may stand at the cursor, and on a terminal a frame that arrives while a line is typed is
// printed above the line, which stays as it was.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "common_lib/platform/mailbox_port.h"
#include "kerdosem/source/msg_ids.h"
#include "kpeer/msg_text.h"
#include "menusim/prompt.h"
#include "menusim/session.h"
#include "support/sandbox.h"

using namespace menusim;

namespace {

std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> v;
  EXPECT_TRUE(msgtext::parse_hex(s, &v)) << s;
  return v;
}

// The system's side of the mailbox: frames sent, frames taken.
struct System {
  int fd = mailbox_open(MAILBOX_DEVICE);
  ~System() {
    if (fd >= 0) mailbox_close(fd);
  }
  void send(const std::string &h) {
    const auto b = hex(h);
    ASSERT_EQ(mailbox_write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // Takes what the menu sent; the types of the messages, in order.
  void take(std::vector<uint16_t> *types) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      uint8_t b[1100];
      const ssize_t n = mailbox_read(fd, b, sizeof b);
      if (n < 6) break;
      types->push_back(static_cast<uint16_t>(b[0] | b[1] << 8));
    }
  }
};

}  // namespace

// The examples, one a line in the order of the help, as a session against a system that has sent
// beforehand what they expect: each is understood and does what it says.
TEST(MenusimHelp, EveryExampleRunsAsWritten) {
  testsupport::TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  std::ofstream session(root / "s.txt");
  for (const auto &c : session_commands()) {
    EXPECT_EQ(std::string(c.example).rfind(std::string(c.name) + (c.args[0] ? " " : ""), 0), 0u) << c.example;
    session << c.example << "\n";
  }
  session.close();
  std::ofstream(root / "more.txt") << "say included\n";
  const std::string help = commands_help();
  for (const auto &c : session_commands()) EXPECT_NE(help.find(std::string("e.g. ") + c.example + "\n"), std::string::npos);

  testsupport::Program m({testsupport::build_path("sim/menusim/menusim"), "--session", root / "s.txt"});
  ASSERT_TRUE(m.wait_for("LISTENING"));
  System sys;
  ASSERT_GE(sys.fd, 0);
  sys.send("0600 0600 0400 00000000");              // the liveness answer
  ASSERT_EQ(mailbox_ioctl(sys.fd, MAILBOX_IOCTL_CTRL, 1), 0);
  sys.send("6e00 0900 0500 0000 0100 01 00 00");    // the list's acknowledgement: sequence 1, 1 item
  std::vector<uint16_t> types;
  std::string line;
  std::string out;
  bool acknowledged = false;
  while (!acknowledged && m.next_line(&line, 10000)) {
    out += line + "\n";
    sys.take(&types);
    acknowledged = line == "SAY the list is acknowledged";
  }
  ASSERT_TRUE(acknowledged) << out;
  sys.take(&types);
  mailbox_close(sys.fd);  // serve ends: the system went away
  sys.fd = -1;
  while (m.next_line(&line, 5000)) out += line + "\n";
  EXPECT_EQ(m.wait_exit(10000), 0);
  for (const char *bad : {"ERROR", "TIMEOUT", "MISSING", "FAILED", "TXFAIL"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
  for (const char *good : {"CONNECTED", "OK expecting MSG_MC_LINUX_OK_CONF", "OK expecting ctl ioctl 1",
                           "OK expecting MSG_MC_CONFIGURATION_SET", "STALL 200", "SAY included", "  quit", "DONE"}) {
    EXPECT_NE(out.find(good), std::string::npos) << good << "\n" << out;
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{MSG_MC_LINUX_OK_REQ, MSG_MC_LINUX_OK_REQ, MSG_MC_DEVICE_CONFIG,
                                          MSG_MC_CONFIGURATION}));
  EXPECT_EQ(access((root / "session-done").c_str(), F_OK), 0);
}

namespace {

// Reads from the terminal until the text shows up; everything read so far in *seen.
bool read_until(int fd, const std::string &text, std::string *seen, int timeout_ms = 5000) {
  const int64_t end = testsupport::now_ms() + timeout_ms;
  while (seen->find(text) == std::string::npos) {
    const int64_t left = end - testsupport::now_ms();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[512];
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return false;
    seen->append(b, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Typed at the prompt (lines from a pipe here), as a newcomer meets it in the twin: file names are
// the sandbox's, not the current folder's; a connect while connected says so; an expectation says
// why frames of its type did not match only when it fails, and nothing of the kind when a later
// frame matches.
TEST(MenusimPrompt, TypedCommandsAsANewcomerMeetsThem) {
  testsupport::TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const std::string menusim = testsupport::build_path("sim/menusim/menusim");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[1]);
    close(out[0]);
    if (chdir("/") != 0) _exit(126);
    execl(menusim.c_str(), menusim.c_str(), "--prompt", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string seen;
  const auto type = [&](const std::string &line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(in[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
  };
  const auto upto = [&](const std::string &text) {
    const size_t from = seen.size();
    if (!read_until(out[0], text, &seen, 10000)) return std::string("(not seen: ") + text + ")";
    return seen.substr(from);
  };
  ASSERT_NE(upto("Type session commands").rfind("(not seen", 0), 0u) << seen;
  System sys;
  ASSERT_GE(sys.fd, 0);
  EXPECT_NE(upto("CONNECTED\n").rfind("(not seen", 0), 0u) << seen;
  type("connect");
  EXPECT_NE(upto("CONNECTED already\n").rfind("(not seen", 0), 0u) << seen;
  type("touch typed-here");
  sys.send("0600 0600 0400 01020304");
  type("expect MSG_MC_LINUX_OK_CONF hex=05060708 timeout=300");
  const std::string failed = upto("TIMEOUT expecting MSG_MC_LINUX_OK_CONF\n");
  EXPECT_NE(failed.find("MISMATCH "), std::string::npos) << failed;
  sys.send("0600 0600 0400 01020304");
  sys.send("0600 0600 0400 05060708");
  type("expect MSG_MC_LINUX_OK_CONF hex=05060708 timeout=5000");
  const std::string matched = upto("OK expecting MSG_MC_LINUX_OK_CONF\n");
  EXPECT_EQ(matched.find("MISMATCH"), std::string::npos) << matched;
  EXPECT_EQ(matched.find("TIMEOUT"), std::string::npos) << matched;
  type("quit");
  EXPECT_NE(upto("DONE").rfind("(not seen", 0), 0u) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  close(in[1]);
  close(out[0]);
  EXPECT_EQ(access((root / "typed-here").c_str(), F_OK), 0) << seen;
  EXPECT_NE(access("/typed-here", F_OK), 0);
}

TEST(MenusimPrompt, CompletesCommandsNamesAndKeys) {
  const struct {
    std::string before, word;
    std::vector<std::string> want;
  } cases[] = {
      {"", "expect", {"expect", "expect-ctl", "expect-list-ack"}},
      {"", "qu", {"quit"}},
      {"send ", "MSG_MC_LINUX_OK_", {"MSG_MC_LINUX_OK_REQ", "MSG_MC_LINUX_OK_CONF"}},
      {"expect ", "MC_LINUX_OK_R", {"MC_LINUX_OK_REQ"}},
      {"send MSG_MC_LINUX_OK_REQ ", "cl", {"class="}},
      {"item ", "ACCESS_SELECTED", {"ACCESS_SELECTED_PROFILE_ID"}},
      {"item ACCESS_SELECTED_PROFILE_ID ", "u", {"u8@", "u16@", "u32@"}},
      {"stall ", "", {}},
      {"", "nothing", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(completions(c.before, c.word), c.want) << c.before << "|" << c.word;
}

#ifdef MENUSIM_READLINE

TEST(MenusimPrompt, OnATerminalCompletesAndKeepsTheTypedLineUnderNewFrames) {
  testsupport::TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  const std::string menusim = testsupport::build_path("sim/menusim/menusim");
  int term = -1;
  const pid_t pid = forkpty(&term, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("TERM", "dumb", 1);
    execl(menusim.c_str(), menusim.c_str(), "--prompt", static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string seen;
  ASSERT_TRUE(read_until(term, "menu> ", &seen)) << seen;
  const std::string typed = "send MSG_MC_LINUX_OK_R\t";
  ASSERT_EQ(write(term, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(read_until(term, "MSG_MC_LINUX_OK_REQ ", &seen)) << seen;

  // The system connects and sends while the line is being typed.
  System sys;
  ASSERT_GE(sys.fd, 0);
  EXPECT_TRUE(read_until(term, "CONNECTED", &seen)) << seen;
  sys.send("0600 0600 0400 01020304");
  seen.clear();
  ASSERT_TRUE(read_until(term, "body[4]=01020304", &seen)) << seen;
  EXPECT_TRUE(read_until(term, "menu> send MSG_MC_LINUX_OK_REQ ", &seen)) << seen;

  const std::string rest = "class=4 hex=0a0b0c0d\r";
  ASSERT_EQ(write(term, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  EXPECT_TRUE(read_until(term, "TX MSG_MC_LINUX_OK_REQ(5) class=4 inst=0 len=6 body[4]=0a0b0c0d", &seen)) << seen;
  std::vector<uint16_t> types;
  for (int i = 0; i < 100 && types.empty(); ++i) {
    usleep(20000);
    sys.take(&types);
  }
  EXPECT_EQ(types, std::vector<uint16_t>{MSG_MC_LINUX_OK_REQ});

  ASSERT_EQ(write(term, "\x04", 1), 1);  // Ctrl-D on an empty line
  EXPECT_TRUE(read_until(term, "DONE", &seen)) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(term);
}
#endif
