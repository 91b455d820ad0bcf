// A message round trip between two processes over the FIFOs, next to a raw pipe round trip of the
// same 2107 bytes: what the message layer costs on top of the kernel. Each runs unpinned (argument
// 0) and with the two processes pinned to two CPUs of their own (argument 1). scripts/bench.sh runs
// them interleaved and reports the ratios.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>

#include "bench_root.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr uint8_t ECHO = IPC_PKT_GEN_CTRL;
constexpr uint8_t CALLER = IPC_WKB_CTRL;

void make_root() {
  static bool made = false;
  if (made) return;
  const std::string dir = benchroot::make("/tmp/appcore-bench-XXXXXX");
  mkdir((dir + "/home").c_str(), 0700);
  setenv("APPCORE_ROOT", dir.c_str(), 1);
  made = true;
}

// The CPUs of the pinned runs: BENCH_CPUS="A,B", else the first two this process may run on. The
// caller takes the first, the echo the second.
int allowed_cpu(int nth) {
  if (const char *given = getenv("BENCH_CPUS")) {
    int cpus[2] = {-1, -1};
    if (sscanf(given, "%d,%d", &cpus[0], &cpus[1]) == 2) return cpus[nth];
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set) && nth-- == 0) return cpu;
  }
  return -1;
}

void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Pins the caller for the time of one benchmark and gives its CPUs back afterwards.
class Pinning {
 public:
  explicit Pinning(bool pinned) : echo_cpu_(pinned ? allowed_cpu(1) : -1) {
    CPU_ZERO(&saved_);
    sched_getaffinity(0, sizeof saved_, &saved_);
    if (pinned) pin_to(allowed_cpu(0));
  }
  ~Pinning() { sched_setaffinity(0, sizeof saved_, &saved_); }
  void pin_echo() const { pin_to(echo_cpu_); }

 private:
  int echo_cpu_;
  cpu_set_t saved_;
};

void BM_MessageRoundTrip(benchmark::State &state) {
  make_root();
  const Pinning pinning(state.range(0) != 0);
  OwnProcessId = CALLER;
  init_messages();
  create_rcv_msg_queue(CALLER);
  int ready[2];
  if (pipe(ready) != 0) abort();
  const pid_t bench = getpid();
  const pid_t echo = fork();
  if (echo == 0) {
    // The echo waits on its queue for ever: it ends with the bench, however the bench ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != bench) _exit(0);
    pinning.pin_echo();
    OwnProcessId = ECHO;
    init_messages();
    create_rcv_msg_queue(ECHO);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) {
      LX_MSG_TYPE *m = rcv_msg(ECHO, 0);
      if (msg_type(m) == MSG_KERDOSEM_CLEANUP) _exit(0);
      m->tCtrl.eReceiver = IPC_NONE;
      __snd_msg(CALLER, &m, 1);
    }
  }
  char c;
  if (read(ready[0], &c, 1) != 1) abort();
  for (auto _ : state) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, LX_MSG_MAX_BODY);
    __snd_msg(ECHO, &m, 1);
    LX_MSG_TYPE *back = rcv_msg(CALLER, 0);
    release_msg(&back);
  }
  LX_MSG_TYPE *stop = create_msg(MSG_KERDOSEM_CLEANUP, 0);
  __snd_msg(ECHO, &stop, 1);
  waitpid(echo, nullptr, 0);
  remove_rcv_msg_queue(CALLER);
  deinit_messages();
  close(ready[0]);
  close(ready[1]);
}
BENCHMARK(BM_MessageRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_RawPipeRoundTrip(benchmark::State &state) {
  const Pinning pinning(state.range(0) != 0);
  int there[2];
  int back[2];
  if (pipe(there) != 0 || pipe(back) != 0) abort();
  const pid_t echo = fork();
  if (echo == 0) {
    pinning.pin_echo();
    close(there[1]);
    close(back[0]);
    char buf[2107];
    for (;;) {
      size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t r = read(there[0], buf + got, sizeof buf - got);
        if (r <= 0) _exit(0);
        got += static_cast<size_t>(r);
      }
      if (write(back[1], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) _exit(1);
    }
  }
  close(there[0]);
  close(back[1]);
  char buf[2107] = {};
  for (auto _ : state) {
    if (write(there[1], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) abort();
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t r = read(back[0], buf + got, sizeof buf - got);
      if (r <= 0) abort();
      got += static_cast<size_t>(r);
    }
  }
  close(there[1]);
  close(back[0]);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_RawPipeRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
