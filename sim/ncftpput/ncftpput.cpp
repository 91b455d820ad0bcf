// ncftpput as the device has it: uploads one file to an FTP server and, for the FTP upload test,
// writes its progress into its record of the test's shared area and reports its start and end to
// test_ctrl by message.
//
//   ncftpput [-f LOGINFILE | -u USER -p PASS] [-I IPV4 | -H IPV6] -PPORT "-t SECONDS" HOST DIR FILE
//
// The transfer itself is Debian's ncftpput (/usr/bin/ncftpput, or NCFTPPUT_PROGRAM) with "-c": its
// standard input is a pipe this program fills, counting the bytes, with NCFTPPUT_FILESIZE bytes of
// its own, or with the local file FILE names when it exists; the remote file is DIR/FILE's name.
// The account comes from the login file (lines "host", "user", "pass"), which Debian's ncftpput
// reads as well; it never goes on a command line. -I/-H (the source address) are noted only: the
// lab's line has one address.
//
// Environment: NCFTPPUT_TESTNO (the test index: header byte 7 of the events, and the area
// "/UPLOAD_SHMEM_ID_<n>"), NCFTPPUT_TESTTYPE (14: the area and the events; 40: the test-result
// upload's events; other types upload only), NCFTPPUT_SUBTESTID (k: record k), NCFTPPUT_FILESIZE.
// Record k (32 bytes, big-endian): u64 bytes sent, u64 ms of the first byte (CLOCK_MONOTONIC),
// u64 ms of the latest update, u32 the writes so far, u16 the exit status so far (0), about four
// times a second and at the end.
// Events (MSG_CE_TEST_COMMON to test_ctrl): 12 the transfer begins (byte 17 = k); 14 it ended
// (u16 at 17: Debian ncftpput's exit status).
// Events of type 40: 123 the transfer begins; 124 the percentage of the file sent (byte 54), about
// four times a second while it changes, below 100 until Debian's ncftpput has ended well, then one
// 124 with 100; 125 it ended (u16 at 17: Debian ncftpput's exit status).
// Exit status: Debian ncftpput's; 2 for a usage error, 3 when the area cannot be used.
// Each call is logged (words joined by "|", then the NCFTPPUT_* values) to
// $APPCORE_ROOT/var/log/ncftpput.log.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "standin_call.h"

namespace {

constexpr uint16_t EV_STARTED = 12, EV_END = 14;
constexpr uint16_t EV_RESULT_BEGIN = 123, EV_RESULT_PROGRESS = 124, EV_RESULT_END = 125;
constexpr uint8_t TYPE_FTP_UPLOAD = 14, TYPE_RESULT_UPLOAD = 40;
constexpr std::size_t RESULT_DATA = 38, RESULT_PERCENT_AT = 54 - 17;
constexpr std::size_t RECORD_SIZE = 32, AREA_SIZE = 320, CHUNK = 65536;
constexpr int64_t REPORT_MS = 250;

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

uint8_t g_test = 0;

void report(uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bTestId = g_test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned long long env_number(const char *name, unsigned long long fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  const unsigned long long n = strtoull(v, &end, 10);
  return end != nullptr && *end == '\0' ? n : fallback;
}

void log_call(int argc, char **argv) {
  const char *root = getenv("APPCORE_ROOT");
  if (root == nullptr || *root == '\0') return;
  FILE *f = fopen((std::string(root) + "/var/log/ncftpput.log").c_str(), "a");
  if (f == nullptr) return;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? "|" : "", argv[i]);
  for (const char *n : {"NCFTPPUT_TESTNO", "NCFTPPUT_TESTTYPE", "NCFTPPUT_SUBTESTID", "NCFTPPUT_FILESIZE"}) {
    fprintf(f, " %s=%s", n, getenv(n) != nullptr ? getenv(n) : "");
  }
  fputc('\n', f);
  fclose(f);
}

struct Record {
  uint8_t *area = nullptr;
  unsigned k = 0;
  uint64_t first = 0;
  uint32_t writes = 0;
  void put(uint64_t bytes) {
    if (area == nullptr) return;
    uint8_t r[RECORD_SIZE] = {};
    put_be64(r, bytes);
    put_be64(r + 8, first);
    put_be64(r + 16, static_cast<uint64_t>(now_ms()));
    put_be32(r + 24, writes);
    memcpy(area + k * RECORD_SIZE, r, sizeof r);
  }
};

int usage() {
  fputs("usage: ncftpput [-f LOGIN | -u USER -p PASS] [-I IPV4 | -H IPV6] -PPORT \"-t N\" HOST DIR FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  log_call(argc, argv);
  std::string login, user, password, port = "21", timeout = "10";
  int opt;
  while ((opt = getopt(argc, argv, "f:u:p:I:H:P:t:")) != -1) {
    switch (opt) {
      case 'f': login = optarg; break;
      case 'u': user = optarg; break;
      case 'p': password = optarg; break;
      case 'I':
      case 'H': break;
      case 'P': port = optarg; break;
      case 't': timeout = std::to_string(atoi(optarg)); break;  // "-t 10" gives " 10"
      default: return usage();
    }
  }
  if (optind + 3 != argc) return usage();
  const std::string host = argv[optind], dir = argv[optind + 1], file = argv[optind + 2];
  const bool local = access(file.c_str(), R_OK) == 0;
  const std::string name = local ? file.substr(file.rfind('/') + 1) : file;
  const std::string remote = dir == "." ? name : (dir.back() == '/' ? dir : dir + "/") + name;
  g_test = static_cast<uint8_t>(env_number("NCFTPPUT_TESTNO", 0));
  const bool test = env_number("NCFTPPUT_TESTTYPE", 0) == TYPE_FTP_UPLOAD;
  const bool results = env_number("NCFTPPUT_TESTTYPE", 0) == TYPE_RESULT_UPLOAD;
  const uint64_t size = env_number("NCFTPPUT_FILESIZE", 0);
  Record rec;
  rec.k = static_cast<unsigned>(env_number("NCFTPPUT_SUBTESTID", 0));
  if (test) {
    if (rec.k >= AREA_SIZE / RECORD_SIZE) return usage();
    char shm[40];
    snprintf(shm, sizeof shm, "/UPLOAD_SHMEM_ID_%u", g_test);
    const int fd = shm_open(shm, O_RDWR | O_CLOEXEC, 0);
    void *p = fd < 0 ? MAP_FAILED : mmap(nullptr, AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    if (p == MAP_FAILED) {
      fprintf(stderr, "ncftpput: the test's area %s cannot be used\n", shm);
      return 3;
    }
    rec.area = static_cast<uint8_t *>(p);
    if (!sandbox_port_ready("ncftpput")) return 3;
    init_messages();
  }
  if (results) {
    if (!sandbox_port_ready("ncftpput")) return 3;
    init_messages();
  }

  const char *real = getenv("NCFTPPUT_PROGRAM") != nullptr ? getenv("NCFTPPUT_PROGRAM") : "/usr/bin/ncftpput";
  std::vector<std::string> args = {real, "-t", timeout, "-P", port};
  if (!login.empty()) {
    args.insert(args.end(), {"-f", login});
  } else {
    if (!user.empty()) args.insert(args.end(), {"-u", user});
    if (!password.empty()) args.insert(args.end(), {"-p", password});
  }
  args.push_back("-c");
  if (login.empty()) args.push_back(host);
  args.push_back(remote);

  int in = -1;
  const pid_t pid = standin_spawn_piped(real, args, 0, &in);
  if (pid < 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int src = local ? open(file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat src_st {};
  const uint64_t total = src >= 0 && fstat(src, &src_st) == 0 ? static_cast<uint64_t>(src_st.st_size) : size;
  int last_percent = -1;
  // The percentage of the file sent, 99 at most until the program has ended well.
  auto progress = [&](int percent) {
    if (!results || percent == last_percent) return;
    last_percent = percent;
    uint8_t d[RESULT_DATA] = {};
    d[RESULT_PERCENT_AT] = static_cast<uint8_t>(percent);
    report(EV_RESULT_PROGRESS, d, sizeof d);
  };
  if (test) {
    const uint8_t k = static_cast<uint8_t>(rec.k);
    report(EV_STARTED, &k, 1);
  }
  if (results) report(EV_RESULT_BEGIN, nullptr, 0);
  std::vector<uint8_t> chunk(CHUNK);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>('a' + i % 26);
  uint64_t sent = 0;
  int64_t last = 0;
  while (!g_stop) {
    ssize_t n;
    if (local) {
      n = read(src, chunk.data(), chunk.size());
      if (n <= 0) break;
    } else {
      if (sent >= size) break;
      n = static_cast<ssize_t>(size - sent < chunk.size() ? size - sent : chunk.size());
    }
    ssize_t off = 0;
    while (off < n && !g_stop) {
      const ssize_t w = write(in, chunk.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      if (rec.first == 0) rec.first = static_cast<uint64_t>(now_ms());
      off += w;
      sent += static_cast<uint64_t>(w);
      rec.writes += 1;
      if (now_ms() - last >= REPORT_MS) {
        rec.put(sent);
        progress(total == 0 ? 0 : static_cast<int>(std::min<uint64_t>(sent * 100 / total, 99)));
        last = now_ms();
      }
    }
    if (off < n) break;  // the transfer broke off or a stop came
  }
  close(in);
  if (src >= 0) close(src);
  if (g_stop) kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    if (g_stop) kill(pid, SIGTERM);
  }
  rec.put(sent);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (test && !g_stop) {
    uint8_t d[2];
    put_be16(d, static_cast<uint16_t>(code));
    report(EV_END, d, sizeof d);
  }
  if (results && !g_stop) {
    if (code == 0 && sent == total) progress(100);
    uint8_t d[2];
    put_be16(d, static_cast<uint16_t>(code));
    report(EV_RESULT_END, d, sizeof d);
  }
  if (g_stop) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  }
  return code;
}
