// The flash port on the device: the MTD and UBI character devices themselves.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/root_path.h"
#include "common_lib/platform/flash_port.h"

int flash_open(const char *device_path, int flags) { return open(root_path(device_path).c_str(), flags | O_CLOEXEC); }
ssize_t flash_read(int fd, void *buf, size_t n) { return read(fd, buf, n); }
ssize_t flash_write(int fd, const void *buf, size_t n) { return write(fd, buf, n); }
off_t flash_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int flash_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }
int flash_close(int fd) { return close(fd); }
