#include "standin_call.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"

FILE *standin_log_open(const char *name) {
  const char *root = getenv("APPCORE_ROOT");
  if (root == nullptr || *root == '\0') return nullptr;
  // Mode "a" appends; glibc's "e" sets close-on-exec, so the log descriptor does not pass into
  // children started by execv.
  return fopen((std::string(root) + "/var/log/" + name + ".log").c_str(), "ae");
}

void standin_log_call(const char *name, int argc, char *const *argv) {
  FILE *f = standin_log_open(name);
  if (f == nullptr) return;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? " " : "", argv[i]);
  fputc('\n', f);
  fclose(f);
}

// The body is the 16-bit event written by put_be16, then the data: length 181 gives a 183-byte
// body. When create_msg gives nothing, no event is sent.
void standin_report(uint8_t test, uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  if (m == nullptr) return;
  m->tCtrl.bTestId = test;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(&m->abBody[2], data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

bool standin_send_event(uint8_t sender, uint8_t test, uint16_t event, const uint8_t *data, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, static_cast<uint16_t>(2 + length));
  // A message that cannot be created counts as sent, so false only ever means the queue refused
  // it.
  if (m == nullptr) return true;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = test;
  m->tCtrl.bTestId = test;
  m->tCtrl.eSender = sender;
  put_be16(m->abBody, event);
  if (length > 0) memcpy(m->abBody + 2, data, length);
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) {
    release_msg(&m);
    return false;
  }
  return true;
}

void standin_vlog(FILE *log, const char *format, va_list ap) {
  if (log == nullptr) return;
  vfprintf(log, format, ap);
  fputc('\n', log);
  fflush(log);
}

int64_t standin_now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool standin_test_index(const char *text, uint8_t *test) {
  char *end = nullptr;
  const unsigned long n = strtoul(text, &end, 10);
  // Accepts "0" through "255" only: "", "12x" and "256" fail, and "-1" converts to a huge value
  // that the range check rejects.
  if (end == text || *end != '\0' || n > 255) return false;
  *test = static_cast<uint8_t>(n);
  return true;
}

// The loop repeats only when fgets failed with EINTR; clearerr is needed because the stream's
// error flag would otherwise stay set. A line longer than size - 1 comes back in pieces, and
// "\r\n" endings are cut as well.
bool standin_read_line(FILE *in, char *line, int size) {
  while (in != nullptr) {
    if (fgets(line, size, in) != nullptr) {
      line[strcspn(line, "\r\n")] = '\0';
      return true;
    }
    if (!ferror(in) || errno != EINTR) return false;
    clearerr(in);
  }
  return false;
}

int standin_wait_child(pid_t pid) {
  int status = 0;
  // Retries only on EINTR; any other waitpid failure returns status 0, which reads as a normal
  // exit with code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool standin_end_like_child(int status) {
  if (!WIFSIGNALED(status)) return false;
  // The default action is restored first so that raise actually ends the process; if it returns,
  // true tells the caller to exit itself.
  signal(WTERMSIG(status), SIG_DFL);
  raise(WTERMSIG(status));
  return true;
}

// Any child_fd other than 0 means the child's stdout. With child_fd 0 the child reads from p[0]
// and this process writes p[1]; otherwise the child writes p[1] and this process reads p[0].
pid_t standin_spawn_piped(const char *path, std::vector<std::string> &args, int child_fd, int *ours) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const int theirs = child_fd == 0 ? p[0] : p[1];
  // The parent id is taken before fork so the child can see whether the parent died before
  // PR_SET_PDEATHSIG took effect; a different getppid then makes it exit with 1.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    dup2(theirs, child_fd == 0 ? 0 : 1);
    close(p[0]);
    close(p[1]);
    if (child_fd == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
    }
    std::vector<char *> a;
    for (std::string &s : args) a.push_back(s.data());
    a.push_back(nullptr);
    execv(path, a.data());
    // Reached only when execv failed; 127 is the shell's code for a program that could not be run.
    _exit(127);
  }
  // Closing the child's end here lets a read on *ours see end of file once the child exits.
  close(theirs);
  *ours = child_fd == 0 ? p[1] : p[0];
  return pid;
}
