// ncftpls as the device has it: lists a folder of an FTP server and reports every entry that
// matches a pattern to the application by message, not on its output.
//
//   ncftpls [-l] -i PATTERN [-b PREFIX] [-f LOGINFILE | -u USER -p PASS] [-P PORT] ftp://HOST
//
// PATTERN is "folder/name-pattern" (or a name pattern for the login folder). The listing itself is
// Debian's ncftpls (/usr/bin/ncftpls, or NCFTPLS_PROGRAM), run on ftp://HOST/folder/ with the login
// file; its lines are matched by their last word with fnmatch. The environment says whom to tell:
//   NCFTPLS_TYPE=0  vl_ctrl, MSG_CE_VL_COMMON for the line NCFTPLS_VLNO: 6 listing begins; 7 per
//                   entry (byte 16 = 1, the listing line from byte 17, at most 179 characters), or one
//                   7 with byte 16 = 0 when nothing matched; 8 listing done.
//   NCFTPLS_TYPE=1  test_ctrl, MSG_CE_TEST_COMMON for the test NCFTPLS_TESTNO, u16 events 126, 127
//                   (byte 17 = found, the text from 18), 128.
// -b PREFIX and NCFTPLS_CLNT name the client to the server on the device; they change nothing here.
// Exit status: Debian ncftpls's (128 + signal when it was killed), 2 for a usage error.
#include <fnmatch.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "standin_call.h"

namespace {

constexpr std::size_t TEXT_MAX = 179;
constexpr uint8_t VL_BEGIN = 6, VL_ENTRY = 7, VL_END = 8;
constexpr uint16_t VL_BODY = 245;
constexpr uint16_t TEST_BEGIN = 126, TEST_ENTRY = 127, TEST_END = 128;
constexpr uint16_t TEST_BODY = 183;

struct Target {
  bool test;
  uint8_t number;
};

void report(const Target &t, bool entry_event, int phase, bool found, const std::string &text) {
  LX_MSG_TYPE *m = create_msg(t.test ? MSG_CE_TEST_COMMON : MSG_CE_VL_COMMON, t.test ? TEST_BODY : VL_BODY);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  const std::size_t n = std::min(text.size(), TEXT_MAX);
  if (t.test) {
    m->tCtrl.bTestId = t.number;
    const uint16_t ev = phase < 0 ? TEST_BEGIN : phase > 0 ? TEST_END : TEST_ENTRY;
    b[15] = static_cast<uint8_t>(ev >> 8);
    b[16] = static_cast<uint8_t>(ev);
    if (entry_event) {
      b[17] = found ? 1 : 0;
      memcpy(&b[18], text.data(), n);
    }
  } else {
    m->tCtrl.bVlId = t.number;
    b[15] = phase < 0 ? VL_BEGIN : phase > 0 ? VL_END : VL_ENTRY;
    if (entry_event) {
      b[16] = found ? 1 : 0;
      memcpy(&b[17], text.data(), n);
    }
  }
  if (__snd_msg(t.test ? IPC_TEST_CTRL : IPC_VL_CTRL, &m, 1) < 0) release_msg(&m);
}

int usage() {
  fputs("usage: ncftpls [-l] -i PATTERN [-b PREFIX] [-f LOGINFILE | -u USER -p PASS] [-P PORT] ftp://HOST\n", stderr);
  return 2;
}

uint8_t env_number(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? static_cast<uint8_t>(strtoul(v, nullptr, 10)) : 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool long_list = false;
  std::string pattern, login, user, password, port;
  int opt;
  while ((opt = getopt(argc, argv, "li:b:f:u:p:P:")) != -1) {
    switch (opt) {
      case 'l': long_list = true; break;
      case 'i': pattern = optarg; break;
      case 'b': break;
      case 'f': login = optarg; break;
      case 'u': user = optarg; break;
      case 'p': password = optarg; break;
      case 'P':
        port = std::to_string(atoi(optarg));
        if (port == "0") port.clear();
        break;
      default: return usage();
    }
  }
  if (optind + 1 != argc || pattern.empty()) return usage();
  const std::string url = argv[optind];
  const std::size_t slash = pattern.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
  const std::string glob = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  const char *real = getenv("NCFTPLS_PROGRAM") != nullptr ? getenv("NCFTPLS_PROGRAM") : "/usr/bin/ncftpls";

  // The server gets longer than the caller's guard timer: a server that does not answer is stopped by
  // its owner.
  std::vector<std::string> args = {real, long_list ? "-l" : "-1", "-t", "20"};
  if (!login.empty()) args.insert(args.end(), {"-f", login});
  if (!user.empty()) args.insert(args.end(), {"-u", user});
  if (!password.empty()) args.insert(args.end(), {"-p", password});
  if (!port.empty()) args.insert(args.end(), {"-P", port});
  args.push_back(url + "/" + folder);

  const Target target = {env_number("NCFTPLS_TYPE") == 1,
                         env_number(env_number("NCFTPLS_TYPE") == 1 ? "NCFTPLS_TESTNO" : "NCFTPLS_VLNO")};
  if (!sandbox_port_ready("ncftpls")) return 2;
  init_messages();

  int out = -1;
  const pid_t pid = standin_spawn_piped(real, args, 1, &out);
  if (pid < 0) return 2;
  // A stop of this program stops the listing with it.
  signal(SIGTERM, [](int) { _exit(128 + SIGTERM); });

  report(target, false, -1, false, "");
  FILE *in = fdopen(out, "r");
  bool any = false;
  char line[1024];
  while (in != nullptr && fgets(line, sizeof line, in) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const std::size_t sp = l.find_last_of(" \t");
    const std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
    if (name.empty() || fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
    any = true;
    report(target, true, 0, true, long_list ? l : folder + name);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!any) report(target, true, 0, false, "");
  report(target, false, 1, false, "");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
