// The file-space seam: room for a file's fixed slots made in one step (posix_fallocate). On the
// device it is the C library's call as it stands, which some C libraries make the bare system call:
// a file system without it (FAT sticks, flash) then refuses with EOPNOTSUPP, and the caller writes
// the room itself. On a host the stand-in refuses likewise when the environment says the file
// system lacks the call (APPCORE_NO_FALLOCATE=1).
#pragma once

#include <sys/types.h>

// Room for len bytes from offset of the open file, reading as zeros. 0, or an error number
// (EOPNOTSUPP when the file system cannot do it).
int file_space_port_allocate(int fd, off_t offset, off_t len);
