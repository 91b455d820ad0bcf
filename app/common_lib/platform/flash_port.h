// The device's own flash as the updater reaches it: MTD partitions ("/dev/mtd%d"), the UBI control
// device ("/dev/ubi_ctrl"), UBI devices ("/dev/ubi%d") and volumes ("/dev/ubi%d_%d"). Callers use
// the kernel's calls and ioctl records unchanged (<mtd/mtd-user.h>, <mtd/ubi-user.h>: MEMGETINFO,
// MEMGETBADBLOCK, MEMUNLOCK, MEMERASE, UBI_IOCATT, UBI_IOCRSVOL, UBI_IOCVOLUP). Which
// implementation is linked decides what stands behind them: the character devices on the device,
// file-backed stand-ins on a host. The sysfs attributes that describe the devices are plain files
// under root_path() in both cases.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Opens a device path (the sandbox root is put in front); a descriptor, or -1 with errno.
int flash_open(const char *device_path, int flags);
ssize_t flash_read(int fd, void *buf, size_t n);
ssize_t flash_write(int fd, const void *buf, size_t n);
off_t flash_lseek(int fd, off_t offset, int whence);
// The request's record is read and, where the kernel answers in it, written back.
int flash_ioctl(int fd, unsigned long request, void *arg);
int flash_close(int fd);
