// menusim: the menu of the kerdos side on a host. It serves the mailbox stand-in that drv_comm
// opens, prints every frame and control call decoded, and runs a scripted session (session.h).
//
//   menusim [--socket PATH] [--session FILE|-]
//     --socket   the mailbox socket (default: the sandbox's /dev/spi_fpga0)
//     --session  commands to run; without one menusim waits for the system and serves it
//   Exit status: 0 session done, 1 an expectation failed, 2 usage or script error.
#include <signal.h>

#include <cstdio>
#include <string>

#include "common_lib/platform/mailbox_port.h"
#include "common_lib/root_path.h"
#include "menusim/session.h"

namespace {

void on_signal(int) { menusim::request_stop(); }

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path = root_path(MAILBOX_DEVICE);
  std::string session;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (a == "--session" && i + 1 < argc) {
      session = argv[++i];
    } else {
      fprintf(stderr, "usage: menusim [--socket PATH] [--session FILE|-]\n");
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  mailbox_sim::Server server;
  if (!server.listen_at(socket_path)) {
    perror(socket_path.c_str());
    return 2;
  }
  printf("LISTENING %s\n", socket_path.c_str());
  fflush(stdout);
  menusim::Session s(&server);
  const int rc = session.empty() ? s.run_line("connect timeout=600000") || s.run_line("serve") : s.run_file(session);
  printf("%s\n", rc == 0 ? "DONE" : "END");
  fflush(stdout);
  return rc;
}
