/*
 * Mounts a FUSE file system whose server is a forked child. The server answers only the kernel's
 * FUSE_INIT and reads each later request without replying, so a process that touches the mount
 * waits in the kernel. end_held_fuse kills and reaps that server, and waits_on_fuse reads /proc to
 * tell whether a process is waiting on such an answer. The parent closes its copy of the device
 * descriptor after the fork, so the server alone holds the connection.
 */
#include "support/fuse_server.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

[[noreturn]] void serve_without_answers(int fuse, unsigned safety_s) {
  signal(SIGALRM, SIG_DFL);
  // The alarm's default action kills the server after safety_s seconds, and that also ends every
  // held wait.
  alarm(safety_s);
  // Not allocated after the fork: a thread of the test could have held the allocator's lock.
  static char buf[FUSE_MIN_READ_BUFFER + 65536];
  for (bool started = false;;) {
    const ssize_t n = read(fuse, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error or a read shorter than a header ends the server, and with it the connection.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(1);
    fuse_in_header in{};
    memcpy(&in, buf, sizeof in);
    if (started || in.opcode != FUSE_INIT) continue;  // read, never answered
    started = true;
    struct {
      fuse_out_header h;
      fuse_init_out init;
    } reply{};
    reply.h.len = sizeof reply;
    reply.h.unique = in.unique;
    reply.init.major = FUSE_KERNEL_VERSION;
    reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
    reply.init.max_write = 4096;
    if (write(fuse, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) _exit(1);
  }
}

}  // namespace

HeldFuse mount_held_fuse(const std::string &folder, unsigned safety_s) {
  HeldFuse f;
  const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    f.why_not = std::string("no /dev/fuse: ") + strerror(errno);
    return f;
  }
  // rootmode=40000 makes the root a directory, and fd= names the open device descriptor that
  // carries the connection.
  const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  if (mount("held", folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    f.why_not = "the FUSE mount on " + folder + ": " + strerror(errno);
    close(fuse);
    return f;
  }
  const pid_t owner = getpid();
  f.server = fork();
  if (f.server == 0) {
    // Ends with the test, however the test ends (a time-out's kill among them).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != owner) _exit(1);
    serve_without_answers(fuse, safety_s);
  }
  close(fuse);  // the server's alone: its end ends the connection
  if (f.server < 0) f.why_not = std::string("no server: ") + strerror(errno);
  return f;
}

void end_held_fuse(HeldFuse *f) {
  // Nothing to end when the fork failed (-1) or when the server has already been ended.
  if (f->server <= 0) return;
  kill(f->server, SIGKILL);
  while (waitpid(f->server, nullptr, 0) < 0 && errno == EINTR) {
  }
  f->server = -1;
}

bool waits_on_fuse(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const char *file : {"/wchan", "/stack"}) {
    char buf[4096];
    const int fd = open((proc + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (strstr(buf, "request_wait_answer") != nullptr) return true;
  }
  return false;
}

}  // namespace testsupport
