// Folders and storage of the trace and report processes (trace_ctrl, mp_ctrl): folders they make,
// mounts, owners, and the USB mass-storage stick that long-term traces and report exports share:
// one mount point for both, the device node the stick shows as, the flags an untrusted stick is
// mounted with, and the registration for its announcements. Failures are logged with the caller's
// tag ("TRACE_EXPORT", "MP") and give 0; success gives 1. Paths are device paths.
#pragma once

#include <sys/mount.h>

#include <cstdint>

inline constexpr const char *USB_STORAGE_MOUNT_POINT = "/tmp/usb_storage";
inline constexpr const char *USB_STORAGE_FSTYPE = "vfat";
// A stick from outside runs nothing and opens no device of its own.
inline constexpr unsigned long USB_STORAGE_FLAGS = MS_NOSUID | MS_NODEV | MS_NOEXEC;
inline constexpr uint32_t USB_KIND_MASS_STORAGE = 9;

// The device path of an announced stick: "/dev/sda1" (its node may follow the announcement by up to
// 100 ms), else the whole disk "/dev/sda", else NULL.
const char *usb_storage_device();
// True when a file system is mounted on the mount point (another process's stick).
bool usb_storage_mounted();
// Registers (1) or unregisters (0) the process `notify` with the event process for announcements of
// mass-storage devices (port 2, control class, instance 0).
void usb_storage_register(uint8_t reg, uint8_t notify);

// The folder exists or was made (mode 0755); errno tells why not.
int storage_create_dir(const char *device_path, const char *tag);
// mount(2) through the mount seam, without mount data.
int storage_mount(const char *source, const char *target, const char *fstype, unsigned long flags, const char *tag);
// Owner and group of the path become those of the user's passwd entry (a link is not followed).
int storage_chown(const char *device_path, const char *user, const char *tag);
