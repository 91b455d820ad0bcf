// The statistics driver on the device: the character device itself.
#include <fcntl.h>
#include <unistd.h>

#include "base/root_path.h"
#include "common_lib/platform/sdrv_port.h"

int sdrv_open(const char *device_path, int flags) { return open(root_path(device_path).c_str(), flags | O_CLOEXEC); }

int sdrv_ioctl(int fd, unsigned long request, void *block) { return ioctl(fd, request, block); }

int sdrv_close(int fd) { return close(fd); }
