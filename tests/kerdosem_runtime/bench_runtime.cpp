// What the runtime costs: the start of the 25 module processes up to their release (with a table of
// idle modules, and the real appcore), the stop of the real appcore, both next to 25 bare forks (and
// the start next to 25 forks in the start order, the least that order costs), and
// how late the timer service's expiries come while all 64 slots run. scripts/bench.sh runs them
// interleaved and reports the ratios.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "../bench/bench_root.h"
#include "kerdosem/source/processes.h"
#include "kerdosem/source/timer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The sandbox root of the runtime's own benchmarks, made once; set again on every call, because the
// benchmarks of the real appcore (run interleaved with these) use a root of their own.
void make_root() {
  static const std::string dir = [] {
    std::string d = benchroot::make("/tmp/appcore-bench-XXXXXX");
    mkdir((d + "/home").c_str(), 0700);
    return d;
  }();
  setenv("APPCORE_ROOT", dir.c_str(), 1);
}

// ---- start-up ----

// Reads the one-byte reports of `want` processes from a pipe; returns how many came before its end.
int read_reports(int fd, int want) {
  char buf[NOF_IPC_IDS];
  int got = 0;
  while (got < want) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got += static_cast<int>(r);
  }
  return got;
}

PROCESS_TABLE_ENTRY_TYPE g_table[NOF_IPC_IDS];
int g_ready_fd = -1;

// Runs right after the release: tells the benchmark, then idles like a module without messages.
void released_main() {
  const char c = 'r';
  if (write(g_ready_fd, &c, 1) != 1) _exit(1);
  for (;;) pause();
}

void BM_StartupToRelease(benchmark::State &state) {
  make_root();
  int children = 0;
  for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) {
    g_table[i] = {nullptr, nullptr, get_proc_name(i), get_proc_start_flag(i)};
    if (i != IPC_TIMER && g_table[i].bStart != 0) {
      g_table[i].fpMain = released_main;
      ++children;
    }
  }
  g_table[IPC_TIMER].fpMain = [] { timer_main(); };
  g_table[IPC_TIMER].fpInit = timer_init;

  for (auto _ : state) {
    int p[2];
    if (pipe(p) != 0) abort();
    g_ready_fd = p[1];
    const auto t0 = Clock::now();
    const pid_t p0 = fork();
    if (p0 == 0) {
      setpgid(0, 0);
      close(p[0]);
      char arg0[] = "appcore";
      char *argv[] = {arg0, nullptr};
      start_processes_with_table(g_table, 1, argv);
      exit(0);
    }
    close(p[1]);
    const int got = read_reports(p[0], children);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    close(p[0]);
    kill(p0, SIGTERM);
    waitpid(p0, nullptr, 0);
    kill(-p0, SIGKILL);
    if (got < children) state.SkipWithError("not every module process was released");
  }
  state.counters["processes"] = children + 1;
}
BENCHMARK(BM_StartupToRelease)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: 25 bare forks, each child telling the parent it runs; the time until all 25 have.
// Then the stop reference: all 25 are sent SIGTERM and awaited.
constexpr int BARE_FORKS = 25;

void BM_TwentyFiveBareForks(benchmark::State &state) {
  const bool measure_stop = state.range(0) != 0;
  for (auto _ : state) {
    int p[2];
    if (pipe(p) != 0) abort();
    pid_t kids[BARE_FORKS];
    const auto t0 = Clock::now();
    for (pid_t &k : kids) {
      k = fork();
      if (k == 0) {
        const char c = 'r';
        if (write(p[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
      }
    }
    close(p[1]);
    read_reports(p[0], BARE_FORKS);
    const auto t1 = Clock::now();
    close(p[0]);
    for (pid_t k : kids) kill(k, SIGTERM);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(measure_stop ? t2 - t1 : t1 - t0).count());
  }
}
BENCHMARK(BM_TwentyFiveBareForks)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the start order itself costs, without queues or modules: 25 forks, each only once the one
// before has reported (a byte on a pipe), the parent keeping to one CPU during the forks as process 0
// does, then all released at once by a semaphore; the time until all 25 run after the release.
void BM_TwentyFiveForksInOrder(benchmark::State &state) {
  for (auto _ : state) {
    int report[2];
    int ready[2];
    if (pipe(report) != 0 || pipe(ready) != 0) abort();
    const int sem = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (sem < 0 || semctl(sem, 0, SETVAL, 0) != 0) abort();
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) abort();
    pid_t kids[BARE_FORKS];
    const auto t0 = Clock::now();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    for (pid_t &k : kids) {
      k = fork();
      if (k == 0) {
        sched_setaffinity(0, sizeof all, &all);
        if (write(report[1], "c", 1) != 1) _exit(1);
        sembuf down{0, -1, 0};
        while (semop(sem, &down, 1) != 0 && errno == EINTR) {
        }
        if (write(ready[1], "r", 1) != 1) _exit(1);
        for (;;) pause();
      }
      char c;
      if (k < 0 || read(report[0], &c, 1) != 1) abort();
    }
    sched_setaffinity(0, sizeof all, &all);
    sembuf release{0, BARE_FORKS, 0};
    semop(sem, &release, 1);
    close(ready[1]);
    const int got = read_reports(ready[0], BARE_FORKS);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    for (pid_t k : kids) kill(k, SIGKILL);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    semctl(sem, 0, IPC_RMID);
    close(ready[0]);
    close(report[0]);
    close(report[1]);
    if (got < BARE_FORKS) state.SkipWithError("not every fork was released");
  }
}
BENCHMARK(BM_TwentyFiveForksInOrder)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the real appcore ----

constexpr uint8_t OWNER = IPC_PKT_GEN_CTRL;
constexpr uint32_t MEASURED_MS = 50;

// Starts appcore and returns once it has reported its start; `modules` (when given) is the number of
// module processes it says it started, which follows its module table.
pid_t start_appcore(int *modules = nullptr) {
  int err[2];
  if (pipe(err) != 0) abort();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(err[1], 2);
    close(err[0]);
    setenv("APPCORE_OUTSIDE_ROWS", "drv_comm", 1);  // no mailbox in a benchmark
    // BENCH_APPCORE: another build of appcore to measure (the same benchmark for a before and after).
    const char *binary = getenv("BENCH_APPCORE") != nullptr ? getenv("BENCH_APPCORE") : APPCORE_BINARY;
    execl(binary, "appcore", "________________________", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char b[512];
  const char *const started = " module processes started";
  std::size_t at = std::string::npos;
  while ((at = text.find(started)) == std::string::npos) {
    const ssize_t r = read(err[0], b, sizeof b);
    if (r <= 0) break;
    text.append(b, static_cast<size_t>(r));
  }
  if (modules != nullptr) {
    // "... process 0 and its N module processes started"
    const std::size_t word = at == std::string::npos ? std::string::npos : text.rfind(' ', at - 1);
    *modules = word == std::string::npos ? -1 : atoi(text.c_str() + word + 1);
  }
  // Keep draining appcore's log in a child of our own, so that it never blocks on a full pipe.
  if (fork() == 0) {
    while (read(err[0], b, sizeof b) > 0) {
    }
    _exit(0);
  }
  close(err[0]);
  return pid;
}

// A sandbox root laid out as for the twin (sim/mkroot), in which every module of appcore runs; made
// once, and set again on every call (the runtime's own benchmarks, run interleaved, use another).
void make_appcore_root() {
  static bool made = false;
  static std::string dir;
  static std::string path;
  if (!made) {
    dir = benchroot::make("/tmp/appcore-bench-root-XXXXXX");
    const pid_t p = fork();
    if (p == 0) {
      freopen("/dev/null", "w", stdout);  // mkroot prints the root
      execl("/bin/bash", "bash", APPCORE_MKROOT, dir.c_str(), APPCORE_BUILD_DIR, static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
    path = std::string(dir) + "/bin:" + dir + "/usr/bin:" + dir + "/sbin:" + dir + "/usr/sbin:" +
           (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    made = true;
  }
  setenv("APPCORE_ROOT", dir.c_str(), 1);
  setenv("PATH", path.c_str(), 1);
}

// The running processes of a process group; with `parent` set, only that process and its children.
int group_size(pid_t group, pid_t parent = 0) {
  int n = 0;
  DIR *d = opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0 || getpgid(pid) != group) continue;
    char stat_path[64];
    snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", pid);
    FILE *f = fopen(stat_path, "re");
    char state = '?';
    int ppid = -1;
    if (f != nullptr) {
      if (fscanf(f, "%*d (%*[^)]) %c %d", &state, &ppid) != 2) state = '?';
      fclose(f);
    }
    if (state != 'Z' && (parent == 0 || pid == parent || ppid == parent)) ++n;
  }
  closedir(d);
  return n;
}

// The real appcore (no mailbox, no hardware programs): the time from the exec to the report that
// every module process runs (argument 0), or from SIGTERM to process 0 until process 0 has stopped
// every child and ended (argument 1).
void BM_Appcore(benchmark::State &state) {
  make_appcore_root();
  signal(SIGPIPE, SIG_IGN);
  const bool measure_stop = state.range(0) != 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    int modules = -1;
    const pid_t app = start_appcore(&modules);
    const auto t1 = Clock::now();
    // Process 0 and every module process it reports started, all still running (what the released
    // modules start themselves is not counted).
    const bool all_run = modules > 0 && group_size(app, app) == modules + 1;
    const auto t2 = Clock::now();
    kill(app, SIGTERM);
    int status = 0;
    waitpid(app, &status, 0);
    const auto t3 = Clock::now();
    // Nothing of the application may be left: a straggler would be a fault of the stop.
    const bool all_gone = group_size(app) == 0;
    kill(-app, SIGKILL);
    state.SetIterationTime(std::chrono::duration<double>(measure_stop ? t3 - t2 : t1 - t0).count());
    if (!all_run) state.SkipWithError("appcore did not run with all its modules");
    if (!all_gone) state.SkipWithError("a process of the application outlived process 0");
  }
}
BENCHMARK(BM_Appcore)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- timer expiries under load ----

void BM_TimerExpiryUnder64Timers(benchmark::State &state) {
  make_root();
  signal(SIGPIPE, SIG_IGN);
  const pid_t app = start_appcore();
  OwnProcessId = OWNER;
  init_messages();
  create_rcv_msg_queue(OWNER);
  // 63 periodic timers of 20 to 82 ms keep the other slots busy.
  TIMER_HANDLE_TYPE load[TIMER_NOF_SLOTS - 1] = {};
  for (unsigned i = 0; i < TIMER_NOF_SLOTS - 1; ++i) {
    load[i].abId[1] = static_cast<uint8_t>(i);
    start_timer_reloaded_ms(&load[i], 20 + i);
  }
  double late_sum = 0;
  double late_max = 0;
  int64_t n = 0;
  for (auto _ : state) {
    TIMER_HANDLE_TYPE h = {};
    h.abId[0] = 0xFF;
    const auto t0 = Clock::now();
    start_timer_ms(&h, MEASURED_MS);
    for (;;) {
      LX_MSG_TYPE *m = nullptr;
      if (rcv_msg_extended(OWNER, &m, nullptr, 2000) != 0) {
        state.SkipWithError("no expiry");
        break;
      }
      const bool mine = memcmp(m->abBody, &h, TIMER_HANDLE_SIZE) == 0;
      release_msg(&m);
      if (mine) break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    const double late = took * 1000.0 - MEASURED_MS;
    late_sum += late;
    late_max = std::max(late_max, late);
    ++n;
  }
  state.counters["late_ms_mean"] = n > 0 ? late_sum / static_cast<double>(n) : 0;
  state.counters["late_ms_max"] = late_max;
  kerdosem_cleanup();
  waitpid(app, nullptr, 0);
  kill(-app, SIGKILL);
  remove_rcv_msg_queue(OWNER);
  deinit_messages();
}
BENCHMARK(BM_TimerExpiryUnder64Timers)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
