// The mount seam on a host. It mounts only inside the mount namespace that the environment variable
// APPCORE_MOUNTNS names (as /proc/self/ns/mnt reads there; a test sets it in the namespace of its
// own): elsewhere it refuses with EPERM, so that no run of the system changes the host's mounts. A
// kernel without the announced file system (no vfat) refuses the mount with ENODEV; the device is
// then mounted with the file system it holds (an ext2 image on a loop device in the tests), with
// the same flags, so that everything above the seam runs as on the device.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common_lib/platform/mount_port.h"

namespace {

constexpr off_t EXT_MAGIC_AT = 1080;  // the ext2/3/4 superblock magic
constexpr uint8_t EXT_MAGIC[2] = {0x53, 0xEF};

bool holds_ext(const char *source) {
  const int fd = open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t magic[2] = {};
  const bool ext = pread(fd, magic, sizeof magic, EXT_MAGIC_AT) == 2 && magic[0] == EXT_MAGIC[0] &&
                   magic[1] == EXT_MAGIC[1];
  close(fd);
  return ext;
}

bool own_mount_namespace() {
  const char *named = getenv("APPCORE_MOUNTNS");
  char own[64] = {};
  return named != nullptr && readlink("/proc/self/ns/mnt", own, sizeof own - 1) > 0 && strcmp(own, named) == 0;
}

}  // namespace

int mount_port_mount(const char *source, const char *target, const char *fstype, unsigned long flags) {
  if (!own_mount_namespace()) {
    errno = EPERM;
    return -1;
  }
  if (mount(source, target, fstype, flags, nullptr) == 0) return 0;
  if (errno != ENODEV || fstype == nullptr || !holds_ext(source)) return -1;
  for (const char *own : {"ext2", "ext4"}) {
    if (mount(source, target, own, flags, nullptr) == 0) return 0;
  }
  errno = ENODEV;
  return -1;
}

int mount_port_umount(const char *target) {
  if (!own_mount_namespace()) {
    errno = EPERM;
    return -1;
  }
  return umount(target);
}

int mount_port_detach(const char *target) {
  if (!own_mount_namespace()) {
    errno = EPERM;
    return -1;
  }
  return umount2(target, MNT_DETACH);
}
