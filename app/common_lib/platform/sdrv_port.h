// The statistics driver "/dev/sdrv2": the packet and octet counters of a network interface, asked
// for by interface name. Callers use the driver's own requests and blocks unchanged; which
// implementation is linked decides what stands behind them: the character device on the device, a
// stand-in on a host that answers from the kernel's counters of the interface in the calling
// process's network namespace.
#pragma once

#include <sys/ioctl.h>

#include <cstddef>

inline constexpr const char *SDRV_STATS_DEVICE = "/dev/sdrv2";

// Read: the block holds the interface name (NUL-terminated) at its start; the driver overwrites it
// with 23 unsigned 64-bit counters at offsets 0, 8, ... 176 and a microsecond timestamp at 184, in
// the processor's byte order (big-endian on the device).
inline constexpr std::size_t SDRV_READ_BLOCK_SIZE = 192;
inline constexpr std::size_t SDRV_TIMESTAMP_AT = 184;
inline constexpr unsigned long SDRV_IOCTL_READ_STATS = 0xc0c06b40ul;
// Clear: the block holds the interface name (at most 15 characters and the terminator).
inline constexpr std::size_t SDRV_CLEAR_BLOCK_SIZE = 16;
inline constexpr unsigned long SDRV_IOCTL_CLEAR_STATS = 0x80106b44ul;

static_assert(SDRV_IOCTL_READ_STATS == _IOWR('k', 0x40, char[SDRV_READ_BLOCK_SIZE]));
static_assert(SDRV_IOCTL_CLEAR_STATS == _IOR('k', 0x44, char[SDRV_CLEAR_BLOCK_SIZE]));

// Opens the device (a device path; the sandbox root is put in front). A descriptor, or -1 with errno.
int sdrv_open(const char *device_path, int flags);
// One request on its block; 0, or -1 with errno (ENODEV: the driver knows no such interface).
int sdrv_ioctl(int fd, unsigned long request, void *block);
int sdrv_close(int fd);
