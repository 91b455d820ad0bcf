// lftp as the device has it: Debian's lftp (/usr/bin/lftp, or LFTP_PROGRAM) runs with this program's
// own arguments, unchanged; with LFTP_TYPE=1 this program tells test_ctrl about it by message
// (MSG_CE_TEST_COMMON for the test LFTP_TESTNO):
//   LFTP_CMDTYPE=2  the script lists one remote path: 126 listing begins; 127 (byte 17: 1 when the
//                   path exists, then the first listed line from byte 18, at most 179 characters);
//                   128 listing done. A server that answers the listing with 550 (no such file or
//                   folder) means "not there": 127 with byte 17 = 0, exit status 0.
//   LFTP_CMDTYPE=1  the script puts one local file: 123 the transfer begins; 124 the percentage of
//                   the file read by lftp (byte 54), about four times a second while it changes and
//                   only once lftp has the file open, below 100 until lftp has ended well, then one
//                   124 with 100; 125 it ended (u16 at 17: lftp's exit status).
// The local file of a put is the first word after "put" in the "-e" script, read with lftp's quoting.
// Other LFTP_TYPE values: lftp runs as it is. A SIGTERM stops lftp with this program; then no 125.
// Exit status: lftp's (128 + signal when it was killed), 2 when lftp cannot be started.
// Each call is logged (words joined by "|", then the LFTP_TYPE, LFTP_CMDTYPE and LFTP_TESTNO values)
// to $APPCORE_ROOT/var/log/lftp.log; the password (LFTP_PASSWORD) never.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"
#include "standin_call.h"

namespace {

constexpr uint16_t EV_LS_BEGIN = 126, EV_LS_ENTRY = 127, EV_LS_END = 128;
constexpr uint16_t EV_PUT_BEGIN = 123, EV_PUT_PROGRESS = 124, EV_PUT_END = 125;
constexpr std::size_t LS_DATA = 181, LS_TEXT_MAX = 179, PUT_DATA = 38, PUT_PERCENT_AT = 54 - 17;
constexpr int REPORT_MS = 250;

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

unsigned env_number(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? static_cast<unsigned>(strtoul(v, nullptr, 10)) : 0;
}

void log_call(int argc, char **argv) {
  FILE *f = standin_log_open("lftp");
  if (f == nullptr) return;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? "|" : "", argv[i]);
  for (const char *n : {"LFTP_TYPE", "LFTP_CMDTYPE", "LFTP_TESTNO"}) fprintf(f, " %s=%s", n, getenv(n) ? getenv(n) : "");
  fputc('\n', f);
  fclose(f);
}

// The words of an lftp script, as lftp reads them: blanks part words, ";" parts commands (a word of
// its own here), single quotes keep everything, double quotes and a backslash escape.
std::vector<std::string> script_words(const std::string &s) {
  std::vector<std::string> out;
  std::string w;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      const std::size_t e = s.find('\'', i + 1);
      w += s.substr(i + 1, (e == std::string::npos ? s.size() : e) - i - 1);
      i = e == std::string::npos ? s.size() : e;
      in_word = true;
    } else if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) w += s[i] == '\\' && i + 1 < s.size() ? s[++i] : s[i];
      in_word = true;
    } else if (c == '\\' && i + 1 < s.size()) {
      w += s[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
      if (in_word) out.push_back(w);
      if (c == ';' || c == '\n') out.push_back(";");
      w.clear();
      in_word = false;
    } else {
      w += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(w);
  return out;
}

std::string put_file(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-e") != 0) continue;
    const std::vector<std::string> w = script_words(argv[i + 1]);
    for (std::size_t k = 0; k + 1 < w.size(); ++k) {
      if (w[k] != "put") continue;
      for (std::size_t j = k + 1; j < w.size() && w[j] != ";"; ++j) {
        if (w[j][0] != '-') return w[j];
        if (w[j] == "-o" || w[j] == "-O" || w[j] == "-E") ++j;  // an option with its value
      }
    }
  }
  return "";
}

// How far lftp has read the file (`real` its resolved path): the position of its descriptor on it;
// -1 while it has none open.
long long read_position(pid_t pid, const std::string &real) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 256; ++fd) {
    char target[PATH_MAX];
    const ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (real != target) continue;
    FILE *info = fopen(("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)).c_str(), "r");
    if (info == nullptr) continue;
    long long pos = -1;
    if (fscanf(info, "pos: %lld", &pos) != 1) pos = -1;
    fclose(info);
    if (pos >= 0) return pos;
  }
  return -1;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for lftp, passing a stop on: its wait status.
int wait_lftp(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
    if (g_stop) kill(pid, SIGTERM);
  }
  return status;
}

int list(uint8_t test, const char *real, std::vector<std::string> &args) {
  int out = -1;
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return 2;
  // lftp's errors come to this program (the 550 tells a missing file), then go on to its stderr.
  const int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
  dup2(err[1], 2);
  const pid_t pid = standin_spawn_piped(real, args, 1, &out);
  dup2(saved, 2);
  close(saved);
  close(err[1]);
  if (pid < 0) return 2;
  standin_report(test, EV_LS_BEGIN, nullptr, 0);
  std::string first, errors;
  bool any = false;
  pollfd p[2] = {{out, POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int live = 2; live > 0 && !g_stop;) {
    if (poll(p, 2, -1) < 0) continue;
    for (pollfd &q : p) {
      if (q.fd < 0 || q.revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(q.fd, buf, sizeof buf);
      if (n <= 0) {
        close(q.fd);
        q.fd = -1;
        --live;
        continue;
      }
      if (q.fd == out) {
        const std::string text(buf, static_cast<std::size_t>(n));
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t e = text.find('\n', at);
          const std::string line = text.substr(at, e == std::string::npos ? std::string::npos : e - at);
          if (!line.empty() && !any) first = line;
          any = any || !line.empty();
          at = e == std::string::npos ? text.size() : e + 1;
        }
      } else {
        errors.append(buf, static_cast<std::size_t>(n));
        (void)!write(2, buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (g_stop) kill(pid, SIGTERM);
  const int status = wait_lftp(pid);
  if (g_stop) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  }
  int code = exit_code(status);
  const bool missing = code != 0 && errors.find(": 550 ") != std::string::npos;
  if (missing) code = 0;
  uint8_t d[LS_DATA] = {};
  d[0] = code == 0 && any && !missing ? 1 : 0;
  memcpy(&d[1], first.data(), std::min(first.size(), LS_TEXT_MAX));
  standin_report(test, EV_LS_ENTRY, d, sizeof d);
  standin_report(test, EV_LS_END, nullptr, 0);
  return code;
}

int put(uint8_t test, const char *real, std::vector<std::string> &args, const std::string &file) {
  char resolved[PATH_MAX];
  const std::string local = realpath(file.c_str(), resolved) != nullptr ? resolved : file;
  struct stat st {};
  const long long size = stat(local.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  int none = -1;
  // lftp's output stays this program's: the pipe only takes its standard input.
  const pid_t pid = standin_spawn_piped(real, args, 0, &none);
  if (pid < 0) return 2;
  close(none);
  standin_report(test, EV_PUT_BEGIN, nullptr, 0);
  int last = -1;
  auto progress = [&](int percent) {
    if (percent == last) return;
    last = percent;
    uint8_t d[PUT_DATA] = {};
    d[PUT_PERCENT_AT] = static_cast<uint8_t>(percent);
    standin_report(test, EV_PUT_PROGRESS, d, sizeof d);
  };
  int status = 0;
  while (!g_stop) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    const long long pos = read_position(pid, local);
    if (pos >= 0) progress(size <= 0 ? 0 : static_cast<int>(std::min<long long>(pos * 100 / size, 99)));
    poll(nullptr, 0, REPORT_MS);
  }
  if (g_stop) {
    kill(pid, SIGTERM);
    wait_lftp(pid);
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
    return 128 + SIGTERM;
  }
  const int code = exit_code(status);
  if (code == 0) progress(100);
  uint8_t d[2];
  put_be16(d, static_cast<uint16_t>(code));
  standin_report(test, EV_PUT_END, d, sizeof d);
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  log_call(argc, argv);
  const char *real = getenv("LFTP_PROGRAM") != nullptr ? getenv("LFTP_PROGRAM") : "/usr/bin/lftp";
  std::vector<std::string> args = {real};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const unsigned command = env_number("LFTP_CMDTYPE");
  if (env_number("LFTP_TYPE") != 1 || (command != 1 && command != 2)) {
    execv(real, argv);
    perror("lftp");
    return 2;
  }
  const uint8_t test = static_cast<uint8_t>(env_number("LFTP_TESTNO"));
  if (!sandbox_port_ready("lftp")) return 2;
  init_messages();
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return command == 2 ? list(test, real, args) : put(test, real, args, put_file(argc, argv));
}
