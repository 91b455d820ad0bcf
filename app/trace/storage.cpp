// Folders, mounts and owners of the trace and report processes, and the USB mass-storage stick.
#include "trace/storage.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"

// Flags 7 and severity 0, with the caller's tag, line and function in front of the text at column
// 55.
#define STORAGE_LOG(tag, fmt, ...) \
  error_report(7, 0, LOG_RED "%s %d %s:" LOG_COL(55) fmt LOG_RESET, tag, __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr const char *PARTITION = "/dev/sda1";
constexpr const char *DISK = "/dev/sda";
// The first check runs outside the loop, so there are 11 checks with 10 waits of 10 ms between
// them: the partition node gets at most 100 ms to appear.
constexpr unsigned PARTITION_TESTS = 11;
constexpr long PARTITION_WAIT_NS = 10 * 1000 * 1000;
constexpr uint8_t USB_PORT = 2;
constexpr uint8_t CONTROL_CLASS = 4;

// Uses lstat, so a symbolic link counts as present whatever it points to.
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
  // The whole disk is checked only once, after the partition wait has run out.
  return found ? PARTITION : exists(DISK) ? DISK : nullptr;
}

bool usb_storage_mounted() {
  const std::string point = root_path(USB_STORAGE_MOUNT_POINT);
  struct stat here {}, parent {};
  // A mounted file system has a device id that differs from its parent folder's, while a plain
  // folder shares it. A missing mount point, or one that is not a folder, gives false.
  return lstat(point.c_str(), &here) == 0 && S_ISDIR(here.st_mode) &&
         lstat((point + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

void usb_storage_register(uint8_t reg, uint8_t notify) {
  send_msg_cc_reg_for_usb_dev_events(reg, USB_KIND_MASS_STORAGE, USB_PORT, CONTROL_CLASS, 0, notify);
}

int storage_create_dir(const char *device_path, const char *tag) {
  const std::string path = root_path(device_path);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    // An existing entry that is not a folder fails with ENOTDIR, so the caller's errno still says
    // why.
    errno = ENOTDIR;
  } else if (mkdir(path.c_str(), 0755) == 0) {
    return 1;
  }
  // errno is saved because logging may change it, and restored for the caller.
  const int e = errno;
  STORAGE_LOG(tag, "Can't create directory \"%s\": %s", device_path, strerror(e));
  errno = e;
  return 0;
}

int storage_mount(const char *source, const char *target, const char *fstype, unsigned long flags, const char *tag) {
  if (netsys_mount(root_path(source).c_str(), root_path(target).c_str(), fstype, flags) != 0) {
    STORAGE_LOG(tag, "Can't mount \"%s\" to \"%s\": %s", source, target, strerror(errno));
    return 0;
  }
  return 1;
}

int storage_chown(const char *device_path, const char *user, const char *tag) {
  passwd entry{};
  passwd *found = nullptr;
  char buffer[1024];
  // getpwnam_r returns its error instead of setting errno. No entry with e 0 means the user does
  // not exist, and that is logged as ENOENT.
  const int e = getpwnam_r(user, &entry, buffer, sizeof buffer, &found);
  if (found == nullptr) {
    STORAGE_LOG(tag, "Can't get passwd entry for user \"%s\": %s", user, strerror(e != 0 ? e : ENOENT));
    return 0;
  }
  if (lchown(root_path(device_path).c_str(), entry.pw_uid, entry.pw_gid) != 0) {
    STORAGE_LOG(tag, "Can't change owner of \"%s\" to %d:%d: %s", device_path, static_cast<int>(entry.pw_uid),
                static_cast<int>(entry.pw_gid), strerror(errno));
    return 0;
  }
  return 1;
}
