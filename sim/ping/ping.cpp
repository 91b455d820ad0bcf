// ping and ping6 as the device has them: with "-y INDEX" the echo requests are iputils ping's, and
// what it prints goes to test_ctrl as events of the test INDEX (MSG_CE_TEST_COMMON, header byte 7):
//   5  "no answer yet" (u32 icmp_seq at 17)
//   6  a reply (u32 bytes at 17, u8 ttl at 21, u32 round trip in us at 22, then the run's round
//      trips so far in us: u32 minimum at 26, mean at 30, maximum at 34)
//   7  the statistics when ping ends, on SIGINT too (u32 at 17.. sent, received, ICMP errors, loss in
//      %, time in ms, round trip min, mean and max in us; u8 status at 49: 1 when ICMP errors came
//      back, else 0)
//   8  ping could not run (no statistics follow)
// The rest of the command line goes to /usr/bin/ping (ping6: /usr/bin/ping6) as it is, with "-O"
// added, so that a request without an answer shows before the next one is sent. The exit status is
// iputils ping's, except its 2 (a failure other than missing replies), which becomes 208; killed
// by a signal, the program ends by the same signal. Each call with -y is logged, its words joined by
// blanks, to $APPCORE_ROOT/var/log/ping.log.
//
// Without "-y" it is iputils ping itself.
#include <errno.h>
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
#include "ping_output.h"
#include "standin_call.h"

namespace {

constexpr uint16_t EV_NO_ANSWER = 5, EV_REPLY = 6, EV_STATISTICS = 7, EV_FAILED = 8;
constexpr int IPUTILS_FAILURE = 2, OWN_FAILURE = 208;

volatile sig_atomic_t g_child = 0;

void forward_sigint(int) {
  if (g_child > 0) kill(g_child, SIGINT);
}

uint8_t g_test = 0;

void report(uint16_t event, const uint8_t *data, uint16_t length) { standin_report(g_test, event, data, length); }

}  // namespace

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  const bool six = strcmp(slash != nullptr ? slash + 1 : argv[0], "ping6") == 0;
  const char *real = six ? "/usr/bin/ping6" : "/usr/bin/ping";
  std::vector<char *> args = {const_cast<char *>(six ? "ping6" : "ping")};
  bool reporting = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-y") == 0 && i + 1 < argc) {
      if (!standin_test_index(argv[i + 1], &g_test)) {
        fprintf(stderr, "ping: bad test index <%s>\n", argv[i + 1]);
        return OWN_FAILURE;
      }
      reporting = true;
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  if (!reporting) {
    execv(real, argv);
    perror(real);
    return 127;
  }
  standin_log_call("ping", argc, argv);
  args.insert(args.begin() + 1, const_cast<char *>("-O"));
  args.push_back(nullptr);
  if (!sandbox_port_ready("ping")) return OWN_FAILURE;
  init_messages();

  int out[2];
  if (pipe(out) != 0) {
    report(EV_FAILED, nullptr, 0);
    return OWN_FAILURE;
  }
  struct sigaction sa {};
  sa.sa_handler = forward_sigint;
  sigaction(SIGINT, &sa, nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    report(EV_FAILED, nullptr, 0);
    return OWN_FAILURE;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    signal(SIGINT, SIG_DFL);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(real, args.data());
    _exit(127);
  }
  g_child = pid;
  close(out[1]);

  FILE *in = fdopen(out[0], "r");
  PingStats stats;
  uint32_t replies = 0, rtt_min = 0, rtt_max = 0;
  uint64_t rtt_sum = 0;
  char line[512];
  while (standin_read_line(in, line, sizeof line)) {
    PingReply reply;
    uint32_t seq = 0;
    uint8_t d[32] = {};
    switch (ping_parse_line(line, &reply, &seq, &stats)) {
      case PingLine::kNoAnswer:
        put_be32(d, seq);
        report(EV_NO_ANSWER, d, 4);
        break;
      case PingLine::kReply:
        rtt_min = replies == 0 || reply.time_us < rtt_min ? reply.time_us : rtt_min;
        rtt_max = replies == 0 || reply.time_us > rtt_max ? reply.time_us : rtt_max;
        ++replies;
        rtt_sum += reply.time_us;
        put_be32(d, reply.bytes);
        d[4] = reply.ttl;
        put_be32(d + 5, reply.time_us);
        put_be32(d + 9, rtt_min);
        put_be32(d + 13, static_cast<uint32_t>(rtt_sum / replies));
        put_be32(d + 17, rtt_max);
        report(EV_REPLY, d, 21);
        break;
      default:
        break;
    }
  }
  const int status = standin_wait_child(pid);
  if (stats.summary) {
    uint8_t d[33] = {};
    const uint32_t v[8] = {stats.sent,    stats.received, stats.errors, stats.loss_percent,
                           stats.time_ms, stats.min_us,   stats.avg_us, stats.max_us};
    for (int i = 0; i < 8; ++i) put_be32(d + 4 * i, v[i]);
    d[32] = stats.errors > 0 ? 1 : 0;
    report(EV_STATISTICS, d, sizeof d);
  } else {
    report(EV_FAILED, nullptr, 0);
  }
  if (standin_end_like_child(status)) return 128 + WTERMSIG(status);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : OWN_FAILURE;
  return code == IPUTILS_FAILURE ? OWN_FAILURE : code;
}
