// menusim: the menu of the kerdos side on a host. It serves the mailbox stand-in that drv_comm
// opens, prints every frame and control call decoded, runs a scripted session and takes commands
// typed at a prompt (session.h, prompt.h). The usage text below is what --help prints.
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/root_path.h"
#include "common_lib/platform/mailbox_port.h"
#include "menusim/prompt.h"
#include "menusim/session.h"

namespace {

const char *const USAGE =
    "usage: menusim [--socket PATH] [--session FILE|-] [--prompt]\n"
    "  Plays the menu on the sandbox's mailbox: prints every frame of the system decoded (RX), every\n"
    "  frame it sends (TX) and the driver's control calls (CTL).\n"
    "  --socket PATH   the mailbox socket (default: $APPCORE_ROOT/dev/spi_fpga0)\n"
    "  --session FILE  commands to run, one a line ('-': standard input); without a session and\n"
    "                  without --prompt menusim waits for the system and serves it\n"
    "  --prompt        after the session, take commands typed at a prompt while serving the system\n"
    "  Exit status: 0 session done, 1 an expectation failed, 2 usage or script error.\n"
    "Examples:\n"
    "  menusim --session sim/menusim/sessions/twin.txt\n"
    "  menusim --prompt\n";

void on_signal(int) { menusim::request_stop(); }

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path = root_path(MAILBOX_DEVICE);
  std::string session;
  bool prompt = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (a == "--session" && i + 1 < argc) {
      session = argv[++i];
    } else if (a == "--prompt") {
      prompt = true;
    } else if (a == "-h" || a == "--help") {
      printf("%s\n%s", USAGE, menusim::commands_help().c_str());
      return 0;
    } else {
      fprintf(stderr, "%s", USAGE);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  // Started with SIGINT ignored (as a script starts what it stops itself: the twin stops the system
  // first and the menu after it), menusim leaves it so.
  struct sigaction inherited {};
  sigaction(SIGINT, nullptr, &inherited);
  if (inherited.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);

  mailbox_sim::Server server;
  if (!server.listen_at(socket_path)) {
    perror(socket_path.c_str());
    return 2;
  }
  printf("LISTENING %s\n", socket_path.c_str());
  fflush(stdout);
  menusim::Session s(&server);
  int rc = 0;
  if (!session.empty()) {
    rc = s.run_file(session);
  } else if (!prompt) {
    rc = s.run_line("connect timeout=600000") || s.run_line("serve");
  }
  if (rc == 0 && prompt && !s.quit_requested()) menusim::run_prompt(&s);
  printf("%s\n", rc == 0 ? "DONE" : "END");
  fflush(stdout);
  return rc;
}
