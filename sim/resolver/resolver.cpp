// arping and ndisc6 as the device's Ethernet tests start them, on a host: the device's options that
// name the test are taken off, the real program (iputils arping, ndisc6) runs with the rest, and
// the MAC address its answer carries goes to the test as an event.
//
//   arping [-q] -c N -I IF -s OWN -Y INDEX -Z X TARGET     event 110 (EVENT_CE_TEST_ARP_RESULT)
//   ndisc6 -1 -q -i -r N -t INDEX -Z X ADDRESS IF           event 130 (EVENT_CE_TEST_NDP_RESULT)
//
// The event (MSG_CE_TEST_COMMON to test_ctrl, header byte 7 = INDEX) carries the 6 bytes of the MAC
// address at message bytes 17..22, once, for the first answer. -Z is the device's and has no meaning
// here; -i (ndisc6) neither. arping's -q is kept from the real program (which prints nothing with it)
// and keeps this one quiet instead. The exit status is the real program's. An answer line without a
// readable MAC address is logged ($APPCORE_ROOT/var/log/<name>.log) and passed over. Without a test
// index the real program runs as it is.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "resolver_line.h"
#include "standin_call.h"

namespace {

constexpr uint16_t EV_ARP_RESULT = 110, EV_NDP_RESULT = 130;
constexpr int OWN_FAILURE = 2;

const char *real_program(const char *name) {
  static std::string found;
  for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    found = std::string(dir) + name;
    if (access(found.c_str(), X_OK) == 0) return found.c_str();
  }
  return nullptr;
}

pid_t g_child = -1;
void forward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

}  // namespace

int main(int argc, char **argv) {
  const char *slash = strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  const bool six = name == "ndisc6";
  const char *real = real_program(six ? "ndisc6" : "arping");
  if (real == nullptr) {
    fprintf(stderr, "%s: the real program is not installed\n", name.c_str());
    return OWN_FAILURE;
  }
  const char *index_option = six ? "-t" : "-Y";
  std::vector<std::string> args = {six ? "ndisc6" : "arping"};
  uint8_t test = 0;
  bool reporting = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (strcmp(argv[i], index_option) == 0 && has_value) {
      if (!standin_test_index(argv[i + 1], &test)) {
        fprintf(stderr, "%s: bad test index <%s>\n", name.c_str(), argv[i + 1]);
        return OWN_FAILURE;
      }
      reporting = true;
      ++i;
    } else if (strcmp(argv[i], "-Z") == 0 && has_value) {
      ++i;
    } else if (six && strcmp(argv[i], "-i") == 0) {
    } else if (!six && strcmp(argv[i], "-q") == 0) {
      quiet = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!reporting) {
    execv(real, argv);
    perror(real);
    return 127;
  }
  standin_log_call(name.c_str(), argc, argv);
  if (!sandbox_port_ready(name.c_str())) return OWN_FAILURE;
  init_messages();

  // A TERM or INT is passed on to the real program (the exec gives it the default actions back).
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  int out = -1;
  const pid_t pid = standin_spawn_piped(real, args, STDOUT_FILENO, &out);
  if (pid < 0) return OWN_FAILURE;
  g_child = pid;

  FILE *in = fdopen(out, "r");
  FILE *log = standin_log_open(name.c_str());
  bool reported = false;
  char line[512];
  while (standin_read_line(in, line, sizeof line)) {
    if (!quiet) puts(line);
    uint8_t mac[6];
    switch (resolver_parse_line(six ? ResolverTool::kNdisc6 : ResolverTool::kArping, line, mac)) {
      case ResolverLine::kMac:
        if (!reported) standin_report(test, six ? EV_NDP_RESULT : EV_ARP_RESULT, mac, sizeof mac);
        reported = true;
        break;
      case ResolverLine::kNoMac:
        if (log != nullptr) fprintf(log, "answer without a MAC address: %s\n", line);
        break;
      case ResolverLine::kOther:
        break;
    }
  }
  if (in != nullptr) fclose(in);
  if (log != nullptr) fclose(log);
  fflush(stdout);
  const int status = standin_wait_child(pid);
  if (standin_end_like_child(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : OWN_FAILURE;
}
