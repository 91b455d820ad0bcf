// iperf and iperf3 as the device has them ("/usr/sbin/iperf", "/usr/sbin/iperf3"): Debian's iperf
// 2.1.8 and iperf3 3.12 do the measuring; with "--testid INDEX" what they print goes to test_ctrl as
// events of the test INDEX (MSG_CE_TEST_COMMON, header byte 7):
//   223  the first stream is connected
//   224  a report (53 bytes, big-endian): one per interval row of the device's side of each
//        direction, then the direction's summary (interval start 0). The byte counts come from the
//        rate (its Kbit/s digits are finer than the rounded transfer column); counter: retransmits
//        (TCP sender) or lost datagrams (UDP summary); value 1: the congestion window in bytes, else
//        0xFFFFFFFE; value 2: the lost datagrams in % (UDP summary), else 0xFFFF; value 3: the
//        jitter in us (UDP summary), else 0. A summary carries its bytes and rate at 37..52 too.
// The command line is the device's fixed vector: empty words are dropped, "--testid N" is taken,
// "--morva-allowed-time-diff=" becomes iperf3's "--time-skew-threshold=", the device paths of the
// key and user files lie in the sandbox root, and the device's own options ("--morva_true_pace",
// "--zelvo_truepace_ident=", "--zelvo_truepace_ser_nr=", "-Y", "-Z", "-X", "-e") and "-P0" (one
// stream on the device) are noted in the log and dropped. The exit status is the device's: iperf3's
// error number (libiperf's own texts name it; a refused connection is 121, as the device reports a
// refused port), iperf's 121 for a refused connection, else the program's status. SIGTERM and
// SIGINT reach the program, which prints its summary. A server ("-s") is the program itself.
// Every call is logged to $APPCORE_ROOT/var/log/iperf.log: the words as received (an empty one as
// ''), then the program's command line.
//
// Without "--testid" it is Debian's program itself.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// libiperf's header needs the fixed-width types and select's before it.
#include <iperf_api.h>

#include "base/root_path.h"
#include "common_lib/platform/sandbox_port.h"
#include "iperf_output.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr uint16_t EV_UNDER_WAY = 223, EV_REPORT = 224;
constexpr int OWN_FAILURE = 1, PORT_REFUSED = 121, ICONNECT = 103;
constexpr uint32_t NO_VALUE = 0xFFFFFFFEu;

volatile sig_atomic_t g_child = 0;

void forward(int signal) {
  if (g_child > 0) kill(g_child, signal);
}

uint8_t g_test = 0;

void report(uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bTestId = g_test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void log_words(const char *head, const std::vector<std::string> &words) {
  const char *root = appcore_root();
  if (root[0] == '\0') return;
  FILE *f = fopen((std::string(root) + "/var/log/iperf.log").c_str(), "ae");
  if (f == nullptr) return;
  fputs(head, f);
  for (const std::string &w : words) fprintf(f, " %s", w.empty() ? "''" : w.c_str());
  fputc('\n', f);
  fclose(f);
}

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

struct Options {
  bool three = false;
  bool server = false;
  bool reporting = false;
  bool udp = false;
  bool reverse = false;  // iperf3 -R: the device receives
  bool bidir = false;    // iperf3 --bidir, iperf -d and -r: both directions
  unsigned streams = 1;
  unsigned port = 0;     // the server port named by -p
  std::vector<std::string> run;  // the real program's words after its name
  std::vector<std::string> dropped;
};

// The device's command line as the real program takes it; false on a bad test index.
bool translate(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w.empty()) continue;
    if (w == "--testid") {
      char *end = nullptr;
      const unsigned long n = i + 1 < argc ? strtoul(argv[i + 1], &end, 10) : 256;
      if (i + 1 >= argc || end == argv[i + 1] || *end != '\0' || n > 255) {
        fprintf(stderr, "iperf: bad test index\n");
        return false;
      }
      g_test = static_cast<uint8_t>(n);
      o->reporting = true;
      ++i;
      continue;
    }
    if (w == "--morva_true_pace" || starts(w, "--zelvo_truepace_ident=") || starts(w, "--zelvo_truepace_ser_nr=") ||
        w == "-Y" || w == "-Z" || w == "-X" || w == "-e" || w == "-P0") {
      o->dropped.push_back(w);
      continue;
    }
    if (starts(w, "--morva-allowed-time-diff=")) {
      w = "--time-skew-threshold=" + w.substr(strlen("--morva-allowed-time-diff="));
    }
    for (const char *path_option : {"--rsa-public-key-path=", "--rsa-private-key-path=", "--authorized-users-path="}) {
      if (starts(w, path_option)) w = path_option + root_path(w.substr(strlen(path_option)));
    }
    if (w == "-s") o->server = true;
    if (w == "-u") o->udp = true;
    if (w == "-R") o->reverse = true;
    if (w == "--bidir" || w == "-d" || w == "-r") o->bidir = true;
    if (starts(w, "-P")) o->streams = static_cast<unsigned>(atoi(w.c_str() + 2));
    if (starts(w, "-p") && w.size() > 2) o->port = static_cast<unsigned>(atoi(w.c_str() + 2));
    if (w == "-p" && i + 1 < argc) o->port = static_cast<unsigned>(atoi(argv[i + 1]));
    o->run.push_back(w);
  }
  if (o->streams == 0) o->streams = 1;
  return true;
}

// ---- the program's lines as events ----

struct Direction {
  bool seen = false;     // an interval row was reported
  bool summary = false;  // its summary was reported
};

struct Reader {
  const Options *o;
  bool under_way = false;
  bool server_report = false;  // iperf 2's copy of the server's numbers follows: not the device's
  std::map<std::string, int> direction_of;  // iperf 2: a stream's direction by its connection
  Direction dir[2];
  int exit_code = -1;          // from an error line
  std::string error;

  int direction(const IperfRow &r) const {
    if (!r.role.empty()) return r.role == "RX-C" ? 1 : 0;
    if (!o->three) {
      const auto it = direction_of.find(r.id);
      return it != direction_of.end() ? it->second : 0;
    }
    return o->reverse ? 1 : 0;
  }

  void row(const IperfRow &r) {
    if (server_report) return;
    // One row per direction and interval: the sum of several streams, or the single stream.
    if ((o->streams > 1) != (r.id == "SUM")) return;
    const int d = direction(r);
    // Of iperf3's two summary rows the one of the device's side.
    if (r.side != IperfSide::kNone && r.side != (d == 0 ? IperfSide::kSender : IperfSide::kReceiver)) return;
    const bool summary = r.side != IperfSide::kNone || (!o->three && dir[d].seen && r.start == 0);
    if (dir[d].summary) return;
    const double seconds = r.end - r.start;
    const uint64_t bytes = static_cast<uint64_t>(std::llround(r.rate * seconds / 8));
    const uint64_t rate = static_cast<uint64_t>(std::llround(r.rate));
    uint8_t b[53] = {};
    put_be32(b + 0, summary ? 0 : static_cast<uint32_t>(std::llround(r.start * 1000)));
    put_be32(b + 4, static_cast<uint32_t>(std::llround(r.end * 1000)));
    put_be64(b + 8, bytes);
    put_be64(b + 16, rate);
    uint16_t counter = 0;
    if (r.has_loss) counter = static_cast<uint16_t>(r.lost > 0xFFFF ? 0xFFFF : r.lost);
    else if (r.has_count && !o->udp) counter = static_cast<uint16_t>(r.count > 0xFFFF ? 0xFFFF : r.count);
    put_be16(b + 24, counter);
    put_be32(b + 26, r.has_size && r.size < NO_VALUE ? static_cast<uint32_t>(r.size) : NO_VALUE);
    put_be16(b + 30, r.has_loss && r.total > 0 ? static_cast<uint16_t>(100ull * r.lost / r.total) : 0xFFFF);
    b[32] = static_cast<uint8_t>(d);
    put_be32(b + 33, r.has_loss ? static_cast<uint32_t>(std::llround(r.jitter_ms * 1000)) : 0);
    if (summary) {
      put_be64(b + 37, bytes);
      put_be64(b + 45, rate);
      dir[d].summary = true;
    }
    dir[d].seen = true;
    report(EV_REPORT, b, sizeof b);
  }

  void line(const char *text) {
    IperfConnected c;
    IperfRow r;
    std::string message;
    switch (iperf_parse_line(text, &c, &r, &message)) {
      case IperfLine::kConnected:
        // iperf 2: a stream to the server's port is the device's upload, one from it a download.
        if (!o->three) direction_of[c.id] = c.remote_port == o->port ? 0 : 1;
        if (!under_way) report(EV_UNDER_WAY, nullptr, 0);
        under_way = true;
        break;
      case IperfLine::kRow:
        row(r);
        break;
      case IperfLine::kServerReport:
        server_report = true;
        break;
      case IperfLine::kError:
      case IperfLine::kInterrupt:
        error = message;
        break;
      default:
        break;
    }
  }
};

// The device's exit status for an error message.
int error_number(bool three, const std::string &message) {
  const bool refused = message.find("Connection refused") != std::string::npos;
  if (!three) return refused ? PORT_REFUSED : OWN_FAILURE;
  // libiperf's texts: the longest that begins the message names it.
  int best = OWN_FAILURE;
  size_t best_length = 0;
  for (int code = 1; code < 300; ++code) {
    errno = 0;
    std::string t = iperf_strerror(code);
    if (starts(t, "int_errno=")) continue;
    const auto colon = t.find(": ");
    if (colon != std::string::npos) t.erase(colon);
    if (t.empty() || t.size() <= best_length || !starts(message, t.c_str())) continue;
    best = code;
    best_length = t.size();
  }
  return best == ICONNECT && refused ? PORT_REFUSED : best;
}

}  // namespace

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  Options o;
  o.three = name == "iperf3";
  const char *real = o.three ? "/usr/bin/iperf3" : "/usr/bin/iperf";
  if (!translate(argc, argv, &o)) return OWN_FAILURE;
  if (!o.reporting) {
    execv(real, argv);
    perror(real);
    return 127;
  }
  std::vector<std::string> words(argv, argv + argc);
  log_words("call", words);
  if (!o.dropped.empty()) log_words("dropped", o.dropped);
  std::vector<std::string> run = {o.three ? "iperf3" : "iperf"};
  run.insert(run.end(), o.run.begin(), o.run.end());
  if (!o.server) {
    run.insert(run.end(), {"-f", "k"});
    if (o.three) run.emplace_back("--forceflush");
  }
  log_words("run", run);
  std::vector<char *> args;
  for (std::string &w : run) args.push_back(w.data());
  args.push_back(nullptr);
  if (o.server) {
    execv(real, args.data());
    perror(real);
    return 127;
  }
  if (!sandbox_port_ready(name.c_str())) return OWN_FAILURE;
  init_messages();

  int out[2];
  if (pipe(out) != 0) return OWN_FAILURE;
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return OWN_FAILURE;
  if (pid == 0) {
    // A group of its own: the stop signal reaches it once, from this program.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execv(real, args.data());
    _exit(127);
  }
  g_child = pid;
  close(out[1]);

  Reader reader{&o};
  FILE *in = fdopen(out[0], "r");
  char line[1024];
  while (in != nullptr) {
    if (fgets(line, sizeof line, in) == nullptr) {
      if (ferror(in) && errno == EINTR) {
        clearerr(in);
        continue;
      }
      break;
    }
    line[strcspn(line, "\r\n")] = '\0';
    reader.line(line);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  if (!reader.error.empty()) return error_number(o.three, reader.error);
  return WIFEXITED(status) ? WEXITSTATUS(status) : OWN_FAILURE;
}
