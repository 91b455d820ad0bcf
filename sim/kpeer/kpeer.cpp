// kpeer: joins the message system as any row of the module table, the way the runtime does (its
// own FIFO, the same message format), sends messages given by name and fields, and prints every
// message it receives decoded. Tests use it to play a process that is not there, and to observe.
//
//   kpeer --as ROW [--no-queue] [--raw FILE] [--pass-config ROWS] [--script FILE|-]
//         [COMMAND ; COMMAND ...]
//   commands:
//     send DEST TYPE [key=value ...]        (keys: see msg_text.h)
//     on TYPE [key=value ...] reply [delay=MS] [to=ROW] TYPE [key=value ...]
//                                           answer matching messages (neighbour.h, as --pass-config)
//     expect TYPE [timeout=MS] [key=value ...]   wait for a message of TYPE that matches; others are
//                                           printed and skipped
//     recv [timeout=MS]                     print the next message
//     listen [count=N] [timeout=MS]         print messages until N arrived or the time is up
//     sleep MS
//   Exit status: 0 all commands done, 1 an expectation or receive timed out, 2 usage error.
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

#include "kerdosem/source/messages.h"
#include "kpeer/msg_text.h"
#include "kpeer/neighbour.h"

namespace {

char g_fifo[256];
bool g_queue = false;
FILE *g_raw = nullptr;

void on_signal(int) {
  if (g_queue) unlink(g_fifo);
  _exit(0);
}

void usage() {
  fprintf(stderr,
          "usage: kpeer --as ROW [--no-queue] [--raw FILE] [--pass-config ROWS] [--script FILE|-] [COMMAND ; ...]\n");
}

void print_rx(LX_MSG_TYPE *m) {
  printf("RX %s\n", msgtext::describe(m).c_str());
  fflush(stdout);
  if (g_raw != nullptr) {
    fwrite(m, 1, static_cast<size_t>(m->wLength.get()) + 4, g_raw);
    fflush(g_raw);
  }
  neighbour::take(static_cast<uint8_t>(OwnProcessId), m);
}

long long monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The next message within the timeout (negative: none); delayed answers go out while it waits.
LX_MSG_TYPE *receive(uint8_t own, long timeout_ms) {
  const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
  for (;;) {
    long wait = deadline < 0 ? -1 : static_cast<long>(std::max(0LL, deadline - monotonic_ms()));
    const long due = neighbour::send_due();
    if (due >= 0 && (wait < 0 || due < wait)) wait = due;
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(own, &m, nullptr, static_cast<int32_t>(wait)) == 0) return m;
    if (deadline >= 0 && monotonic_ms() >= deadline) return nullptr;
  }
}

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
    if (m->tCtrl.eSender == IPC_NONE) m->tCtrl.eSender = own;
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
  if (cmd == "on") {
    std::string err;
    if (!neighbour::add_rule(w, &err)) {
      fprintf(stderr, "kpeer: %s\n", err.c_str());
      return 2;
    }
    return 0;
  }
  if (cmd == "sleep") {
    usleep(static_cast<useconds_t>(w.empty() ? 0 : strtol(w[0].c_str(), nullptr, 0)) * 1000);
    return 0;
  }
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
    for (long i = 0; count < 0 || i < count; ++i) {
      LX_MSG_TYPE *m = receive(own, t);
      if (m == nullptr) return count < 0 ? 0 : 1;
      print_rx(m);
      release_msg(&m);
    }
    return 0;
  }
  if (cmd == "expect") {
    if (w.empty()) return 2;
    const int type = msgtext::parse_type(w[0]);
    w.erase(w.begin());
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
  signal(SIGPIPE, SIG_IGN);
  std::string as;
  std::string script;
  std::string raw;
  bool queue = true;
  int i = 1;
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
      usage();
      return 0;
    } else {
      break;
    }
  }
  const int own = as.empty() ? -1 : msgtext::parse_ipc(as);
  if (own < 0) {
    usage();
    return 2;
  }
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
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    create_rcv_msg_queue(static_cast<uint8_t>(own));
    g_queue = true;
  }
  printf("READY %s(%d)\n", get_proc_name(static_cast<uint32_t>(own)), own);
  fflush(stdout);

  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> cur;
  for (; i < argc; ++i) {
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
    while (std::getline(*in, line)) {
      if (line.empty() || line[0] == '#') continue;
      commands.push_back(msgtext::split_words(line));
    }
  }
  int rc = 0;
  for (const auto &c : commands) {
    rc = run_command(static_cast<uint8_t>(own), queue, c);
    if (rc != 0) break;
  }
  if (queue) remove_rcv_msg_queue(static_cast<uint8_t>(own));
  if (g_raw != nullptr) fclose(g_raw);
  return rc;
}
