// ncftpget as the device has it: fetches one file of an FTP server into a local folder and, with
// NCFTPGET_TYPE=1, reports the transfer to test_ctrl by message (MSG_CE_TEST_COMMON for the test
// NCFTPGET_TESTNO): u16 event 12 when the transfer begins, 13 with the progress (byte 29 and u32 at
// 30..33: the bytes received, prefix-style size; byte 34 and u32 at 35..38: the mean rate, prefix-style
// bit rate; byte 54: 100 once the file is complete, else 0), 14 when it is done.
//
//   ncftpget [-t SECONDS] [-f LOGINFILE] [-u USER -p PASS] HOST LOCALFOLDER REMOTEFILE
//
// The file itself comes from Debian's ncftpget (/usr/bin/ncftpget, or NCFTPGET_PROGRAM) with "-c"
// into a pipe that this program counts and writes to a new file of the folder (never through a link,
// never over an existing file; a partial file is removed). Any other NCFTPGET_TYPE runs Debian's
// ncftpget with the arguments as they are. Exit status: Debian ncftpget's (128 + signal when it was
// killed), 2 for a usage error, 3 when the local file cannot be made.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "common_lib/prefix_style.h"
#include "kerdosem/source/messages.h"
#include "standin_call.h"

namespace {

constexpr uint16_t EV_BEGIN = 12, EV_PROGRESS = 13, EV_DONE = 14;
constexpr uint16_t BODY = 40;  // bytes 15..54

uint8_t g_test = 0;
std::string g_partial;

void report(uint16_t ev, uint64_t bytes = 0, uint64_t bits_per_s = 0, bool complete = false) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, BODY);
  if (m == nullptr) return;
  m->tCtrl.bTestId = g_test;
  uint8_t *b = msg_bytes(m);
  b[15] = static_cast<uint8_t>(ev >> 8);
  b[16] = static_cast<uint8_t>(ev);
  if (ev == EV_PROGRESS) {
    PREFIX_STYLE_TYPE size{}, rate{};
    convert_qword_to_prefix_style_size(bytes, &size);
    convert_qword_to_prefix_style_bitrate(bits_per_s, &rate);
    memcpy(&b[29], &size, sizeof size);
    memcpy(&b[34], &rate, sizeof rate);
    b[54] = complete ? 100 : 0;
  }
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

int usage() {
  fputs("usage: ncftpget [-t SECONDS] [-f LOGINFILE] [-u USER -p PASS] HOST LOCALFOLDER REMOTEFILE\n", stderr);
  return 2;
}

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  const char *real = getenv("NCFTPGET_PROGRAM") != nullptr ? getenv("NCFTPGET_PROGRAM") : "/usr/bin/ncftpget";
  const char *type = getenv("NCFTPGET_TYPE");
  if (type == nullptr || strcmp(type, "1") != 0) {
    argv[0] = const_cast<char *>(real);
    execv(real, argv);
    return 127;
  }
  std::string timeout, login, user, password;
  int opt;
  while ((opt = getopt(argc, argv, "t:f:u:p:")) != -1) {
    switch (opt) {
      case 't': timeout = optarg; break;
      case 'f': login = optarg; break;
      case 'u': user = optarg; break;
      case 'p': password = optarg; break;
      default: return usage();
    }
  }
  if (optind + 3 != argc) return usage();
  const std::string host = argv[optind], folder = argv[optind + 1], remote = argv[optind + 2];
  const std::size_t slash = remote.rfind('/');
  const std::string name = slash == std::string::npos ? remote : remote.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return usage();
  const char *testno = getenv("NCFTPGET_TESTNO");
  g_test = static_cast<uint8_t>(testno != nullptr ? atoi(testno) : 0);

  std::vector<std::string> args = {real};
  if (!timeout.empty()) args.insert(args.end(), {"-t", timeout});
  if (!login.empty()) args.insert(args.end(), {"-f", login});
  if (!user.empty()) args.insert(args.end(), {"-u", user});
  if (!password.empty()) args.insert(args.end(), {"-p", password});
  args.push_back("-c");
  if (login.empty()) args.push_back(host);  // with a login file the host is the file's
  args.push_back(remote);

  if (!sandbox_port_ready("ncftpget")) return 2;
  init_messages();

  g_partial = folder + "/" + name;
  const int fd = open(g_partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "ncftpget: %s: %s\n", g_partial.c_str(), strerror(errno));
    return 3;
  }
  int out = -1;
  const pid_t pid = standin_spawn_piped(real, args, 1, &out);
  if (pid < 0) return 2;
  // A stop of this program stops the transfer with it and leaves no partial file.
  signal(SIGTERM, [](int) {
    unlink(g_partial.c_str());
    _exit(128 + SIGTERM);
  });

  const double start = now_s();
  double last = start;
  uint64_t total = 0;
  bool begun = false, write_failed = false;
  char buf[32768];
  for (;;) {
    const ssize_t n = read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!begun) {
      report(EV_BEGIN);
      begun = true;
    }
    if (!write_failed && write(fd, buf, static_cast<std::size_t>(n)) != n) write_failed = true;
    total += static_cast<uint64_t>(n);
    const double t = now_s();
    if (t - last >= 1.0) {
      last = t;
      report(EV_PROGRESS, total, static_cast<uint64_t>(static_cast<double>(total) * 8 / (t - start)));
    }
  }
  close(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (close(fd) != 0) write_failed = true;
  if (code != 0 || write_failed) {
    unlink(g_partial.c_str());
    report(EV_DONE);
    return code != 0 ? code : 3;
  }
  const double t = now_s();
  const double span = t - start > 0.001 ? t - start : 0.001;
  if (!begun) report(EV_BEGIN);
  report(EV_PROGRESS, total, static_cast<uint64_t>(static_cast<double>(total) * 8 / span), true);
  report(EV_DONE);
  return 0;
}
