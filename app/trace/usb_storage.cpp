// The USB mass-storage stick: its device node and whether it is mounted.
#include "trace/usb_storage.h"

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "common_lib/root_path.h"

namespace {

// The partition node "/dev/sda1" is tried first and reported in preference to the whole disk.
constexpr const char *PARTITION = "/dev/sda1";
constexpr const char *DISK = "/dev/sda";
// With a 10 ms sleep before each retry, eleven checks give the partition node about 100 ms to
// appear.
constexpr unsigned PARTITION_TESTS = 11;
constexpr long PARTITION_WAIT_NS = 10 * 1000 * 1000;

bool exists(const char *device_path) {
  struct stat st {};
  return lstat(root_path(device_path).c_str(), &st) == 0;
}

}  // namespace

const char *usb_storage_device() {
  bool found = exists(PARTITION);
  for (unsigned i = 1; i < PARTITION_TESTS && !found; ++i) {
    const timespec wait{0, PARTITION_WAIT_NS};
    nanosleep(&wait, nullptr);
    found = exists(PARTITION);
  }
  // The whole-disk node is checked only once, with no wait, and only after every partition check
  // failed.
  return found ? PARTITION : exists(DISK) ? DISK : nullptr;
}

bool usb_storage_mounted() {
  const std::string point = root_path(USB_STORAGE_MOUNT_POINT);
  struct stat here {}, parent {};
  // A directory on another device than its parent is a mount point. lstat keeps a symlink at the
  // point from counting as mounted.
  return lstat(point.c_str(), &here) == 0 && S_ISDIR(here.st_mode) &&
         lstat((point + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}
