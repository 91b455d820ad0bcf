// kpeer: joins the message system as any row of the module table, the way the runtime does (its
// own FIFO, the same message format), sends messages given by name and fields, and prints every
// message it receives decoded. Tests use it to play a process that is not there, and to observe.
// The usage text below is what --help prints.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "kpeer/msg_text.h"
#include "kpeer/neighbour.h"

namespace {

// Path of the own FIFO, filled only when a queue is made; the signal handler unlinks it.
char g_fifo[256];
// Set only after the queue exists, so a signal that arrives earlier removes nothing.
bool g_queue = false;
FILE *g_raw = nullptr;

// Removes the FIFO and ends with status 0 through _exit, which skips remove_rcv_msg_queue and
// stdio flushing; printed lines are flushed as they go, so none are lost.
void on_signal(int) {
  if (g_queue) unlink(g_fifo);
  _exit(0);
}

const char *const USAGE =
    "usage: kpeer --as ROW [--no-queue] [--raw FILE] [--pass-config ROWS] [--script FILE|-]\n"
    "             [COMMAND ; COMMAND ...]\n"
    "  Joins the message system of the sandbox root (APPCORE_ROOT) as the module-table row ROW:\n"
    "  makes the row's queue as the runtime does, runs the commands, and prints each message it\n"
    "  sends (TX) or receives (RX) decoded. A row whose process runs is refused: its queue would be\n"
    "  taken from it; send to such a row with --no-queue.\n"
    "  --no-queue      send only, without a queue of its own\n"
    "  --raw FILE      append the bytes of every message received to FILE\n"
    "  --pass-config ROWS  pass every configuration message the row receives on, unchanged, to\n"
    "                  the rows (names or numbers, comma-separated), as a link of the configuration\n"
    "                  chain does\n"
    "  --script FILE   commands one a line ('-': standard input), after those of the command line\n"
    "Commands:\n"
    "  send DEST TYPE [key=value ...]          a message by name (or number) and fields\n"
    "  on TYPE [key=value ...] reply [delay=MS] [to=ROW] TYPE [key=value ...]\n"
    "                                          answer received messages that match (given before\n"
    "                                          the commands that receive)\n"
    "  expect TYPE [timeout=MS] [key=value ...]  wait for a message of TYPE that matches; others are\n"
    "                                          printed and skipped\n"
    "  recv [timeout=MS]                       print the next message\n"
    "  listen [count=N] [timeout=MS]           print messages until N arrived or the time is up\n"
    "  sleep MS\n"
    "  Exit status: 0 all commands done, 1 an expectation or receive timed out, 2 a usage error.\n";

const char *const EXAMPLES =
    "Examples (with the twin's root set: source scripts/env.sh ROOT):\n"
    "  kpeer --as drv_comm --no-queue send main_ctrl MSG_MC_LINUX_OK_REQ class=4 inst=0 hex=01020304\n"
    "      the menu's liveness request as drv_comm passes it on: main_ctrl answers the menu\n"
    "  kpeer --as sp_ctrl listen count=1 timeout=10000\n"
    "  kpeer --as main_ctrl --no-queue send sp_ctrl MSG_CC_COMMON ev=7\n"
    "      sp_ctrl does not run in the twin: the kpeer that plays it prints what it is sent\n"
    "  kpeer --as sp_ctrl on MSG_CC_COMMON ev=7 reply MSG_CC_COMMON ev=8 \";\" listen timeout=10000\n"
    "      plays sp_ctrl and answers every MSG_CC_COMMON with event 7 to its sender with event 8\n"
    "  kpeer --as if_ctrl --pass-config if_ctrl_base_main,if_ctrl_vlan,pl_ctrl listen\n"
    "      plays if_ctrl's link of the configuration chain (in a root where if_ctrl does not run)\n";

void usage(FILE *to) {
  // Only --help, which prints to stdout, adds the field-key help and the examples; usage errors on
  // stderr get the short text.
  fputs(USAGE, to);
  if (to == stdout) printf("%s%s", msgtext::FIELD_KEYS_HELP, EXAMPLES);
}

// The row's process runs when its queue has a reader: a writer can open it without waiting.
bool row_is_alive(const char *fifo) {
  // A non-blocking write-only open of a FIFO fails when no reader has it open, so success means a
  // reader exists. Any other failure, such as a missing file, also reads as not alive.
  const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void print_rx(LX_MSG_TYPE *m) {
  printf("RX %s\n", msgtext::describe(m).c_str());
  fflush(stdout);
  if (g_raw != nullptr) {
    // Writes wLength plus 4 bytes from the start of the message, and flushes so a test can read
    // the file while kpeer still runs.
    fwrite(m, 1, static_cast<size_t>(m->wLength.get()) + 4, g_raw);
    fflush(g_raw);
  }
  // Every printed message is then handed to neighbour::take with the own row id.
  neighbour::take(static_cast<uint8_t>(OwnProcessId), m);
}

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Uses the monotonic clock, so wall-clock changes do not move deadlines.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The next message within the timeout (negative: none); delayed answers go out while it waits.
LX_MSG_TYPE *receive(uint8_t own, long timeout_ms) {
  // A negative timeout means no deadline, and -1 stays as that marker.
  const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
  for (;;) {
    // The remaining time is clamped at zero once the deadline passes, so the last poll does not
    // block.
    long wait = deadline < 0 ? -1 : static_cast<long>(std::max(0LL, deadline - monotonic_ms()));
    const long due = neighbour::send_due();
    // A pending delayed answer shortens the wait: with 5000 ms left and one due in 200 ms, the
    // receive waits 200 ms, then the loop calls send_due again.
    if (due >= 0 && (wait < 0 || due < wait)) wait = due;
    LX_MSG_TYPE *m = nullptr;
    // Zero from rcv_msg_extended means a message arrived; any other result loops until the
    // deadline.
    if (rcv_msg_extended(own, &m, nullptr, static_cast<int32_t>(wait)) == 0) return m;
    // With no deadline this loop ends only when a message arrives.
    if (deadline >= 0 && monotonic_ms() >= deadline) return nullptr;
  }
}

// Words come by value because options and used words are erased from them. Returns 0 when done, 1
// for a failed send or a timeout, and 2 for a usage error; main stops at the first non-zero
// result.
int run_command(uint8_t own, bool has_queue, std::vector<std::string> w) {
  if (w.empty()) return 0;
  const std::string cmd = w[0];
  w.erase(w.begin());
  if (cmd == "send") {
    if (w.size() < 2) {
      fprintf(stderr, "kpeer: send DEST TYPE [fields]\n");
      return 2;
    }
    const int dest = msgtext::parse_ipc(w[0]);
    const int type = msgtext::parse_type(w[1]);
    if (dest < 0 || type < 0) {
      fprintf(stderr, "kpeer: unknown destination or type: %s %s\n", w[0].c_str(), w[1].c_str());
      return 2;
    }
    w.erase(w.begin(), w.begin() + 2);
    std::string err;
    LX_MSG_TYPE *m = msgtext::build(static_cast<uint16_t>(type), w, &err);
    if (m == nullptr) {
      fprintf(stderr, "kpeer: %s\n", err.c_str());
      return 2;
    }
    // A sender or receiver left as IPC_NONE by the fields gets the own row or the destination;
    // explicit sender= or receiver= words are kept.
    if (m->tCtrl.eSender == IPC_NONE) m->tCtrl.eSender = own;
    if (m->tCtrl.eReceiver == IPC_NONE) m->tCtrl.eReceiver = static_cast<uint8_t>(dest);
    // The description is made before the send; after a successful send m is neither used nor
    // released here, and only a failed send releases it.
    const std::string d = msgtext::describe(m);
    const int32_t r = __snd_msg(static_cast<uint8_t>(dest), &m, 1);
    if (r < 0) {
      release_msg(&m);
      printf("TXFAIL %s\n", d.c_str());
      fflush(stdout);
      return 1;
    }
    printf("TX %s\n", d.c_str());
    fflush(stdout);
    return 0;
  }
  // Only registers a rule for later receives, which is why on must come before the commands that
  // receive.
  if (cmd == "on") {
    std::string err;
    if (!neighbour::add_rule(w, &err)) {
      fprintf(stderr, "kpeer: %s\n", err.c_str());
      return 2;
    }
    return 0;
  }
  if (cmd == "sleep") {
    // strtol with base 0 takes decimal or 0x-hex milliseconds; with no argument it sleeps zero.
    usleep(static_cast<useconds_t>(w.empty() ? 0 : strtol(w[0].c_str(), nullptr, 0)) * 1000);
    return 0;
  }
  // Every command below receives, so --no-queue ends here with status 2.
  if (!has_queue) {
    fprintf(stderr, "kpeer: %s needs an own queue\n", cmd.c_str());
    return 2;
  }
  if (cmd == "recv") {
    const long t = msgtext::take_option(&w, "timeout", -1);
    LX_MSG_TYPE *m = receive(own, t);
    if (m == nullptr) {
      printf("TIMEOUT\n");
      fflush(stdout);
      return 1;
    }
    print_rx(m);
    release_msg(&m);
    return 0;
  }
  if (cmd == "listen") {
    const long count = msgtext::take_option(&w, "count", -1);
    const long t = msgtext::take_option(&w, "timeout", -1);
    // With no count (-1) it listens until a receive times out and returns 0. With a count, a
    // timeout before N messages returns 1. With neither count nor timeout it listens forever.
    for (long i = 0; count < 0 || i < count; ++i) {
      LX_MSG_TYPE *m = receive(own, t);
      if (m == nullptr) return count < 0 ? 0 : 1;
      print_rx(m);
      release_msg(&m);
    }
    return 0;
  }
  if (cmd == "expect") {
    // A missing type word is a usage error.
    if (w.empty()) return 2;
    const int type = msgtext::parse_type(w[0]);
    w.erase(w.begin());
    // Defaults to 5000 ms, and each receive gets the full timeout anew, so skipped messages
    // lengthen the total wait.
    const long t = msgtext::take_option(&w, "timeout", 5000);
    for (;;) {
      LX_MSG_TYPE *m = receive(own, t);
      if (m == nullptr) {
        printf("TIMEOUT expecting %s\n", msg_name(static_cast<uint16_t>(type)) ? msg_name(static_cast<uint16_t>(type)) : "?");
        fflush(stdout);
        return 1;
      }
      print_rx(m);
      std::string why;
      // Every message is printed; one of the right type whose fields differ prints MISMATCH with
      // the reason, and waiting goes on.
      const bool ok = msg_type(m) == type && msgtext::matches(m, w, &why);
      if (msg_type(m) == type && !ok) printf("MISMATCH %s\n", why.c_str());
      release_msg(&m);
      if (ok) {
        printf("OK\n");
        fflush(stdout);
        return 0;
      }
    }
  }
  fprintf(stderr, "kpeer: unknown command %s\n", cmd.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // With SIGPIPE ignored, a write to a FIFO without a reader returns an error instead of killing
  // kpeer.
  signal(SIGPIPE, SIG_IGN);
  std::string as;
  std::string script;
  std::string raw;
  bool queue = true;
  int i = 1;
  // Options come first; the first word that is not an option, or lacks its argument, starts the
  // commands, and i keeps that position for the command loop below.
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--as" && i + 1 < argc) {
      as = argv[++i];
    } else if (a == "--no-queue") {
      queue = false;
    } else if (a == "--raw" && i + 1 < argc) {
      raw = argv[++i];
    } else if (a == "--pass-config" && i + 1 < argc) {
      std::string err;
      if (!neighbour::set_pass_config(argv[++i], &err)) {
        fprintf(stderr, "kpeer: %s\n", err.c_str());
        return 2;
      }
    } else if (a == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else {
      break;
    }
  }
  // --as is required and takes a row name or number; anything parse_ipc rejects prints usage and
  // exits 2.
  const int own = as.empty() ? -1 : msgtext::parse_ipc(as);
  if (own < 0) {
    usage(stderr);
    return 2;
  }
  if (!sandbox_port_ready("kpeer")) return 2;
  // OwnProcessId is set before init_messages and before any receive, since print_rx passes it to
  // neighbour::take.
  OwnProcessId = own;
  init_messages();
  if (!raw.empty()) {
    g_raw = fopen(raw.c_str(), "ab");
    if (g_raw == nullptr) {
      perror(raw.c_str());
      return 2;
    }
  }
  if (queue) {
    fifo_path_of(static_cast<uint8_t>(own), g_fifo, sizeof g_fifo);
    // Refuses to make the queue of a row whose process runs, since the new queue would take the
    // one that process reads.
    if (row_is_alive(g_fifo)) {
      fprintf(stderr, "kpeer: %s runs (its queue %s has a reader): taking its queue would cut it off;\n"
              "  send to it with --no-queue, or play a row that does not run\n", as.c_str(), g_fifo);
      return 2;
    }
    // Handlers are installed before the queue is made, but g_queue turns true only after, so a
    // signal in between unlinks nothing.
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    create_rcv_msg_queue(static_cast<uint8_t>(own));
    g_queue = true;
  }
  // READY is printed and flushed before any command runs, so a test can wait for it.
  printf("READY %s(%d)\n", get_proc_name(static_cast<uint32_t>(own)), own);
  fflush(stdout);

  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> cur;
  for (; i < argc; ++i) {
    // A lone ";" word ends a command; doubled separators push empty commands, which run_command
    // skips with status 0.
    if (strcmp(argv[i], ";") == 0) {
      commands.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(argv[i]);
    }
  }
  if (!cur.empty()) commands.push_back(cur);
  if (!script.empty()) {
    std::ifstream f;
    std::istream *in = &std::cin;
    if (script != "-") {
      f.open(script);
      if (!f) {
        fprintf(stderr, "kpeer: cannot read %s\n", script.c_str());
        return 2;
      }
      in = &f;
    }
    std::string line;
    // Script lines run after the command-line commands; empty lines and lines starting with # are
    // skipped, and split_words keeps quoted blanks.
    while (std::getline(*in, line)) {
      if (line.empty() || line[0] == '#') continue;
      commands.push_back(msgtext::split_words(line));
    }
  }
  int rc = 0;
  // The first non-zero status stops the run and becomes the exit status; the queue is removed
  // either way.
  for (const auto &c : commands) {
    rc = run_command(static_cast<uint8_t>(own), queue, c);
    if (rc != 0) break;
  }
  if (queue) remove_rcv_msg_queue(static_cast<uint8_t>(own));
  if (g_raw != nullptr) fclose(g_raw);
  return rc;
}
