// The file-space seam on a host: glibc's posix_fallocate writes the room itself where the file
// system cannot allocate it, so a file system without the call is played: with APPCORE_NO_FALLOCATE=1
// in the environment the call is refused as the device's C library refuses it there.
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common_lib/platform/file_space_port.h"

int file_space_port_allocate(int fd, off_t offset, off_t len) {
  const char *no = getenv("APPCORE_NO_FALLOCATE");
  if (no != nullptr && strcmp(no, "1") == 0) return EOPNOTSUPP;
  return posix_fallocate(fd, offset, len);
}
