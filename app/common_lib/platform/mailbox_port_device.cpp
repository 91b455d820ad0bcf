// The mailbox port on the device: the character device itself.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/root_path.h"
#include "common_lib/platform/mailbox_port.h"

int mailbox_open(const char *device_path) {
  // O_NONBLOCK makes an empty read or a busy write fail with EAGAIN instead of waiting; O_CLOEXEC
  // keeps the descriptor out of started programs.
  return open(root_path(device_path).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}
ssize_t mailbox_read(int fd, void *buf, size_t n) { return read(fd, buf, n); }
ssize_t mailbox_write(int fd, const void *buf, size_t n) { return write(fd, buf, n); }
int mailbox_fsync(int fd) { return fsync(fd); }
// The driver gets the address of the local copy of arg, so anything it writes back there never
// reaches the caller.
int mailbox_ioctl(int fd, unsigned long request, uint32_t arg) { return ioctl(fd, request, &arg); }
int mailbox_close(int fd) { return close(fd); }
