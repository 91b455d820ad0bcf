// The mount seam on the device: the kernel's calls as they are.
#include <sys/mount.h>

#include "common_lib/platform/mount_port.h"

int mount_port_mount(const char *source, const char *target, const char *fstype, unsigned long flags) {
  return mount(source, target, fstype, flags, nullptr);
}

int mount_port_umount(const char *target) { return umount(target); }

int mount_port_detach(const char *target) { return umount2(target, MNT_DETACH); }
