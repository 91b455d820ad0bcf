// traceroute and traceroute6 as the device has them: with "-b INDEX" the trace is Debian's
// traceroute's (/usr/sbin/traceroute, with "-6" under the name traceroute6), run with the rest of the
// command line, and what it prints goes to test_ctrl as events of the test INDEX
// (MSG_CE_TEST_COMMON, header byte 7; fields big-endian):
//    9  the destination's address as text from byte 17 (46 bytes, zero-terminated)
//   10  one hop line: u16 hop number at 17, u16 answered probes at 19, u8 address given at 21, the
//       line's text after the hop number at 22..101 (zero-terminated), the hop's address at
//       102..117 (IPv4: four bytes with the first octet last; IPv6: network order), the first
//       answer's round trip as u16 milliseconds at 118 and u16 further microseconds at 120
//   11  the trace has finished (traceroute ended with status 0)
// A hop is reported as soon as its line shows a result for each probe ("-q", 3 when not given), or
// when the line ends. A line that is none of these is noted on standard error and skipped. The exit status is
// traceroute's, except: 223 when traceroute could not take the destination (it ended with 2 before
// its first line), 234 when the trace could not run at all (a bad index, no queue, no traceroute).
// Killed by a signal, the program ends by the same signal; traceroute goes with it (it is in the
// same process group and dies with its parent). Each call with -b is logged, its words joined by
// blanks, to $APPCORE_ROOT/var/log/traceroute.log.
//
// Without "-b" it is Debian's traceroute itself.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include "traceroute_output.h"

namespace {

constexpr const char *REAL = "/usr/sbin/traceroute";
constexpr uint16_t EV_DESTINATION = 9, EV_HOP = 10, EV_DONE = 11;
constexpr int USAGE = 2, NOT_TAKEN = 223, OWN_FAILURE = 234, EXEC_FAILED = 127;
constexpr std::size_t HOP_SIZE = 105, TEXT_AT = 5, ADDRESS_AT = 85, RTT_AT = 101;
constexpr std::size_t LINE_MAX = 511;
constexpr unsigned DEFAULT_QUERIES = 3;

uint8_t g_test = 0;

void report(uint16_t event, const uint8_t *data, uint16_t length) { standin_report(g_test, event, data, length); }

void report_hop(const TracerouteHop &h, int family) {
  uint8_t d[HOP_SIZE] = {};
  put_be16(d, h.hop);
  put_be16(d + 2, h.answers);
  d[4] = h.has_address ? 1 : 0;
  memcpy(d + TEXT_AT, h.text, sizeof h.text);
  if (family == AF_INET) {
    for (int i = 0; i < 4; ++i) d[ADDRESS_AT + i] = h.address[3 - i];
  } else {
    memcpy(d + ADDRESS_AT, h.address, 16);
  }
  const uint32_t ms = h.rtt_us / 1000;
  put_be16(d + RTT_AT, static_cast<uint16_t>(ms > 0xFFFF ? 0xFFFF : ms));
  put_be16(d + RTT_AT + 2, static_cast<uint16_t>(h.rtt_us % 1000));
  report(EV_HOP, d, sizeof d);
}

}  // namespace

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  const bool six = strcmp(slash != nullptr ? slash + 1 : argv[0], "traceroute6") == 0;
  const int family = six ? AF_INET6 : AF_INET;
  std::vector<char *> args = {const_cast<char *>("traceroute")};
  if (six) args.push_back(const_cast<char *>("-6"));
  bool reporting = false;
  unsigned queries = DEFAULT_QUERIES;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-q") == 0 && i + 1 < argc) {
      const unsigned long q = strtoul(argv[i + 1], nullptr, 10);
      if (q >= 1 && q <= 10) queries = static_cast<unsigned>(q);
    }
    if (strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
      if (!standin_test_index(argv[i + 1], &g_test)) {
        fprintf(stderr, "traceroute: bad test index <%s>\n", argv[i + 1]);
        return OWN_FAILURE;
      }
      reporting = true;
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  if (!reporting) {
    execv(REAL, args.data());
    perror(REAL);
    return EXEC_FAILED;
  }
  standin_log_call("traceroute", argc, argv);
  if (!sandbox_port_ready("traceroute")) return OWN_FAILURE;
  init_messages();

  int out[2];
  if (pipe(out) != 0) return OWN_FAILURE;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return OWN_FAILURE;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(REAL, args.data());
    _exit(EXEC_FAILED);
  }
  close(out[1]);

  // The line being read; reported (once) when it is complete or shows every probe's result.
  std::string line;
  bool reported = false, destination = false;
  auto consider = [&](bool complete) {
    if (reported) return;
    char addr[TRACEROUTE_ADDR_TEXT_SIZE] = {};
    TracerouteHop hop;
    if (!destination && traceroute_parse_destination(line.c_str(), family, addr)) {
      destination = reported = true;
      report(EV_DESTINATION, reinterpret_cast<const uint8_t *>(addr), sizeof addr);
    } else if (traceroute_parse_hop(line.c_str(), family, &hop)) {
      if (complete || hop.probes >= queries) {
        reported = true;
        report_hop(hop, family);
      }
    } else if (complete && !line.empty()) {
      fprintf(stderr, "traceroute: line not understood, skipped: <%.80s>\n", line.c_str());
    }
  };
  char chunk[512];
  for (;;) {
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        consider(true);
        line.clear();
        reported = false;
      } else if (chunk[i] != '\r' && chunk[i] != '\0' && line.size() < LINE_MAX) {
        line += chunk[i];
      }
    }
    if (!line.empty()) consider(false);
  }
  if (!line.empty()) consider(true);
  close(out[0]);
  const int status = standin_wait_child(pid);
  if (standin_end_like_child(status)) return 128 + WTERMSIG(status);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : OWN_FAILURE;
  if (code == 0) report(EV_DONE, nullptr, 0);
  if (code == EXEC_FAILED) return OWN_FAILURE;
  if (code == USAGE && !destination) return NOT_TAKEN;
  return code;
}
