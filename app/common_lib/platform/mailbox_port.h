// The mailbox device to the kerdos side (menu and loader), "/dev/spi_fpga0". drv_comm and update
// reach it only through this port: one wire message per read and per write, a flush, and the one
// control request of the driver. Which implementation is linked decides what stands behind it: the
// character device on the device, a stand-in on a host.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char *MAILBOX_DEVICE = "/dev/spi_fpga0";
inline constexpr const char *MAILBOX_STATUS_FILE = "/proc/driver/spi_fpga0";
inline constexpr unsigned long MAILBOX_IOCTL_CTRL = 0xC0046A50ul;

// Opens the device (the path is a device path; the sandbox root is put in front). Non-blocking:
// a read with nothing there and a write while the other side is busy fail with EAGAIN.
// Returns a descriptor that poll() reports readable when a message waits and writable when the
// other side takes a write again, or -1 with errno.
int mailbox_open(const char *device_path);
// One message of at most n bytes; its size, or -1 with errno.
ssize_t mailbox_read(int fd, void *buf, size_t n);
// One message; n, or -1 with errno (EAGAIN: the other side has not taken the previous one yet).
ssize_t mailbox_write(int fd, const void *buf, size_t n);
int mailbox_fsync(int fd);
int mailbox_ioctl(int fd, unsigned long request, uint32_t arg);
int mailbox_close(int fd);
