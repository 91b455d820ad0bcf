// The USB mass-storage stick as long-term traces (trace_ctrl) and report exports (mp_ctrl) use it:
// one mount point for both, the device node the stick shows as, and the flags an untrusted stick is
// mounted with.
#pragma once

#include <sys/mount.h>

inline constexpr const char *USB_STORAGE_MOUNT_POINT = "/tmp/usb_storage";
inline constexpr const char *USB_STORAGE_FSTYPE = "vfat";
// A stick from outside runs nothing and opens no device of its own.
inline constexpr unsigned long USB_STORAGE_FLAGS = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// The device path of an announced stick: "/dev/sda1" (its node may follow the announcement by up to
// 100 ms), else the whole disk "/dev/sda", else NULL.
const char *usb_storage_device();
// True when a file system is mounted on the mount point (another process's stick).
bool usb_storage_mounted();
