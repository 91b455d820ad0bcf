// The mount seam: mounting and unmounting file systems (USB storage, bind mounts of data folders).
// On the device the kernel's own calls. On a host a kernel may lack the file system a device
// announces (no vfat): the host side then mounts the file system the device itself holds.
#pragma once

// mount(2) without mount data; source and target are paths as the caller may use them. 0, or -1
// with errno.
int mount_port_mount(const char *source, const char *target, const char *fstype, unsigned long flags);
// umount(2) of target. 0, or -1 with errno.
int mount_port_umount(const char *target);
// The mount on target taken off at once, even while files under it are open (MNT_DETACH): what the
// application's end takes back. target may be "/proc/self/fd/N" of a descriptor opened on the root
// of a mount (O_PATH will do): that mount is taken off then, whatever is mounted on its path since.
// 0, or -1 with errno.
int mount_port_detach(const char *target);
