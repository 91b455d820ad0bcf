// The file-space seam on the device: the C library's call as it is.
#include <fcntl.h>

#include "common_lib/platform/file_space_port.h"

int file_space_port_allocate(int fd, off_t offset, off_t len) { return posix_fallocate(fd, offset, len); }
