// Export of reports to a USB mass-storage stick: the wait for the stick that the event process
// announces, its mount, the copies with the reports' creation times, the unmount and the eject, each
// step reported to the menu. A stick that a long-term trace has mounted already is written to as it
// is and left to trace_ctrl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/outside_program.h"
#include "common_lib/net/netsys.h"
#include "trace/mp/mp_ctrl.h"
#include "trace/mp/mp_log.h"
#include "trace/storage.h"

namespace {

// Exported files land directly in this folder on the mounted stick, each under its own base name.
constexpr const char *EXPORT_DIR = "/tmp/usb_storage/Zelvo";
constexpr const char *CMDLINE = "/proc/cmdline";
constexpr const char *NFS_ROOT = "root=/dev/nfs";
// Only this whole-disk device is ejected, whichever partition was mounted.
constexpr const char *EJECT_DEVICE = "/dev/sda";
// Seconds the export request waits for a stick before the timeout ends the run with
// EXPORT_NO_STORAGE.
constexpr uint32_t EXPORT_WAIT_S = 30;
// Layout of an export request body: slot indexes start at byte 1 and their count sits at byte 51,
// so a body needs at least 52 bytes.
constexpr unsigned REQUEST_SLOTS_AT = 1;
constexpr unsigned REQUEST_COUNT_AT = 51;
constexpr uint16_t REQUEST_BODY = REQUEST_COUNT_AT + 1;
// Steps that are not file copies: stick detected (1), stick mounted (2) and the final unmount and
// eject; each copied file adds one to the total.
constexpr uint8_t FIXED_STEPS = 3;
constexpr std::size_t COPY_BLOCK = 4096;
// A creation time read from a zmp is five single bytes followed by a little-endian 16-bit year.
constexpr unsigned CREATION_TIME_SIZE = 7;

// Status bytes sent to the menu with the progress indication; bExportStatus keeps the last failure
// seen during a run.
enum EXPORT_STATUS : uint8_t {
  EXPORT_OK = 0,
  EXPORT_NO_STORAGE = 1,
  EXPORT_NO_DEVICE = 2,
  EXPORT_COPY_FAILED = 3,
  EXPORT_FULL = 4,
};

MP_CTRL_TYPE &mp() { return *ptMp; }

// Sends step, total, an ended flag and a status. The ended flag is 1 only on the last indication
// of a run. With two files the menu sees steps 1, 2, 3 and 4, then 5 of 5 with ended set.
void progress(bool ended, uint8_t status) {
  const uint8_t bytes[4] = {mp().bExportStep, mp().bExportTotal, static_cast<uint8_t>(ended ? 1 : 0), status};
  mp_send_ind(MP_IND_EXPORT_PROGRESS, bytes, sizeof bytes);
}

// Registering with 1 asks for stick notices to reach this process; 0 ends that once the export is
// over or given up.
void register_for_storage(uint8_t reg) { usb_storage_register(reg, IPC_MP_CTRL); }

bool exists(const std::string &device_path) {
  struct stat st {};
  return lstat(root_path(device_path).c_str(), &st) == 0;
}

// Resets the step counters and collects one entry for every existing file of every enabled format
// of each requested slot. Slots without a name and files not on disk are skipped, so the total is
// 3 plus the files found.
void build_file_list() {
  mp().bExportStep = 0;
  mp().bExportTotal = FIXED_STEPS;
  mp().bExportStatus = EXPORT_OK;
  mp().exportFiles.clear();
  for (const uint8_t index : mp().exportSlots) {
    const MP_SLOT_TYPE &s = mp().a1tSlot[index];
    if (s.name.empty()) continue;
    // Default-constructed, so the files of a slot without a readable zmp time are copied without
    // their times being set.
    MP_EXPORT_FILE_TYPE time;
    const std::string zmp = mp_file_path(MP_FORMAT_ZMP, s.name);
    uint8_t t[CREATION_TIME_SIZE];
    // The time comes from the zmp only and is shared by every format's file of that slot.
    if (exists(zmp) && mp_get_data_from_zmp(zmp.c_str(), MP_RUBRIC_TIME, t, sizeof t) == 1) {
      time = {"", true, t[0], t[1], t[2], t[3], t[4], get_le16(&t[5])};
    }
    for (unsigned f = 0; f < MP_NOF_FORMATS; ++f) {
      if (mp().a1tFormat[f].boEnabled == 0) continue;
      const std::string path = mp_file_path(f, s.name);
      if (!exists(path)) continue;
      MP_EXPORT_FILE_TYPE entry = time;
      entry.path = path;
      mp().exportFiles.push_back(entry);
      ++mp().bExportTotal;
    }
  }
}

// Gives the copy the report's creation time, read as local time, as both its access and its
// modification time.
void set_timestamp(const MP_EXPORT_FILE_TYPE &e, const std::string &destination) {
  if (!e.boTime) return;
  tm local{};
  local.tm_sec = e.bSec;
  local.tm_min = e.bMin;
  local.tm_hour = e.bHour;
  local.tm_mday = e.bDay;
  // The stored month counts from 1 and tm_mon counts from 0, and tm_year counts from 1900. A
  // tm_isdst of -1 leaves daylight saving to mktime.
  local.tm_mon = e.bMonth - 1;
  local.tm_year = e.wYear - 1900;
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) {
    MP_LOG("Cannot convert creation time <%04u-%02u-%02u %02u:%02u:%02u>: %s", e.wYear, e.bMonth, e.bDay, e.bHour,
           e.bMin, e.bSec, strerror(EINVAL));
    return;
  }
  const timespec times[2] = {{t, 0}, {t, 0}};
  // AT_SYMLINK_NOFOLLOW makes a link at the destination get the times itself instead of its
  // target.
  if (utimensat(AT_FDCWD, root_path(destination).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    MP_LOG("Can't set timestamps on \"%s\": %s", destination.c_str(), strerror(errno));
  }
}

// A stick that is already mounted is used as it is and boExportMounted stays false, so
// unmount_stick and the eject leave it alone. Success also needs the export folder on the stick.
bool mount_stick() {
  mp().boExportMounted = false;
  if (!usb_storage_mounted()) {
    const char *device = usb_storage_device();
    if (device == nullptr) {
      MP_LOG("No device /dev/sda1 or /dev/sda");
      return false;
    }
    // Here a result of 0 counts as failure.
    if (mp_create_dir(USB_STORAGE_MOUNT_POINT) == 0 ||
        mp_mount(device, USB_STORAGE_MOUNT_POINT, USB_STORAGE_FSTYPE, USB_STORAGE_FLAGS) == 0) {
      return false;
    }
    mp().boExportMounted = true;
  }
  return mp_create_dir(EXPORT_DIR) == 1;
}

// The flag is cleared before the unmount, so a failed unmount is not tried again. The mount point
// folder is removed only after a successful unmount.
void unmount_stick() {
  if (!mp().boExportMounted) return;
  mp().boExportMounted = false;
  const std::string point = root_path(USB_STORAGE_MOUNT_POINT);
  if (netsys_umount(point.c_str()) != 0) {
    MP_LOG("umount() failed: %s", strerror(errno));
    return;
  }
  if (rmdir(point.c_str()) != 0) MP_LOG("Can't remove directory \"/tmp/usb_storage\": %s", strerror(errno));
}


void eject_stick() {
  const std::string device = root_path(EJECT_DEVICE);
  const char *argv[] = {"eject", device.c_str(), nullptr};
  const int status = outside_program_run(argv);
  if (status != 0) MP_LOG("eject %s ended with status %d", EJECT_DEVICE, status);
}

// A copy failure marks the run, but the remaining files are still tried. Only a full stick stops
// the loop. It does so without a step or progress for that file, so the final step then stays
// below the total.
void copy_files() {
  for (const MP_EXPORT_FILE_TYPE &e : mp().exportFiles) {
    const std::size_t slash = e.path.rfind('/');
    const std::string destination = std::string(EXPORT_DIR) + e.path.substr(slash);
    const int result = mp_export_copy_file(root_path(e.path).c_str(), root_path(destination).c_str());
    if (result == -ENOSPC) {
      MP_LOG("No space left on mass storage device");
      mp().bExportStatus = EXPORT_FULL;
      return;
    }
    ++mp().bExportStep;
    if (result < 0) {
      mp().bExportStatus = EXPORT_COPY_FAILED;
      progress(false, EXPORT_COPY_FAILED);
      continue;
    }
    set_timestamp(e, destination);
    progress(false, EXPORT_OK);
  }
}

// Ends every run that got past the wait: it sends the ended indication with the run's status,
// stops the stick notices and returns to idle.
void finish() {
  progress(true, mp().bExportStatus);
  register_for_storage(0);
  mp().exportFiles.clear();
  mp().eExportState = MP_EXPORT_IDLE;
}

void mp_export_start() {
  // If a mount done here succeeded but the export folder could not be made, unmount_stick undoes
  // that mount.
  if (!mount_stick()) {
    unmount_stick();
    mp().bExportStatus = EXPORT_NO_DEVICE;
    finish();
    return;
  }
  // Read before unmount_stick, which clears the flag.
  const bool own = mp().boExportMounted;
  mp().bExportStep = 2;
  progress(false, EXPORT_OK);
  copy_files();
  unmount_stick();
  // Only a stick mounted by this run is ejected, and not when the kernel command line shows an NFS
  // root.
  if (own && !mp_export_nfs_root()) eject_stick();
  ++mp().bExportStep;
  finish();
}

}  // namespace

// Timer id 1 is stored big-endian in the timer's id bytes.
void mp_export_init() {
  mp().eExportState = MP_EXPORT_IDLE;
  mp().exportFiles.clear();
  mp().exportSlots.clear();
  mp().boExportMounted = false;
  memset(&mp().tExportTimer, 0, sizeof mp().tExportTimer);
  put_be32(mp().tExportTimer.abId, 1);
}

// Only accepted while idle. It registers for stick notices, starts the 30 s wait and builds the
// file list at once, so the totals are ready before the stick shows up.
void mp_export_handle_export_request(const LX_MSG_TYPE *msg) {
  if (mp().eExportState != MP_EXPORT_IDLE) {
    MP_LOG("EVENT_MC_MP_REQ_EXPORT unexpected in state <%u>", mp().eExportState);
    return;
  }
  if (msg_body_length(msg) < REQUEST_BODY) {
    MP_LOG("export request with %u body bytes dropped", msg_body_length(msg));
    return;
  }
  const uint8_t count = msg->abBody[REQUEST_COUNT_AT];
  mp().exportSlots.clear();
  // At most MP_NOF_SLOTS bytes are read, whatever the count says. An index at or above
  // MP_NOF_SLOTS is logged and skipped.
  for (unsigned i = 0; i < count && i < MP_NOF_SLOTS; ++i) {
    const uint8_t slot = msg->abBody[REQUEST_SLOTS_AT + i];
    if (slot < MP_NOF_SLOTS) {
      mp().exportSlots.push_back(slot);
    } else {
      MP_LOG("export of slot %u skipped", slot);
    }
  }
  register_for_storage(1);
  start_timer(&mp().tExportTimer, EXPORT_WAIT_S);
  mp().eExportState = MP_EXPORT_WAITING;
  build_file_list();
}

// Only a notice whose second byte is nonzero counts, and only while waiting. The whole export then
// runs within this call, and finish leaves the state idle again.
void mp_export_handle_usb_dev_detected(const LX_MSG_TYPE *msg) {
  if (mp().eExportState != MP_EXPORT_WAITING || msg_body_length(msg) < 2 || msg->abBody[1] == 0) return;
  stop_timer(&mp().tExportTimer);
  mp().bExportStep = 1;
  progress(false, EXPORT_OK);
  mp().eExportState = MP_EXPORT_EXPORTING;
  mp_export_start();
}

// Unlike finish, this reports EXPORT_NO_STORAGE with the step still at 0, as nothing was mounted.
void mp_export_handle_mass_storage_timeout() {
  if (mp().eExportState != MP_EXPORT_WAITING) return;
  register_for_storage(0);
  mp().eExportState = MP_EXPORT_IDLE;
  mp().exportFiles.clear();
  progress(true, EXPORT_NO_STORAGE);
}

// Returns 0 or the negative errno of the first failure, so a caller can test for -ENOSPC. Both
// descriptors are closed on every path.
int mp_export_copy_file(const char *source, const char *destination) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int e = errno;
    MP_LOG("Can't open \"%s\" for reading: %s", source, strerror(e));
    return -e;
  }
  // The stick comes from outside: a link on it never redirects the copy.
  const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (out < 0) {
    const int e = errno;
    MP_LOG("Can't open \"%s\" for writing: %s", destination, strerror(e));
    close(in);
    return -e;
  }
  int result = 0;
  char block[COPY_BLOCK];
  // A read or write interrupted by a signal is retried. A write may take only part of the block,
  // so the rest goes out in further calls.
  for (;;) {
    const ssize_t n = read(in, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = -errno;
      MP_LOG("Read \"%s\" failed", source);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n && result == 0) {
      const ssize_t w = write(out, block + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = -errno;
        MP_LOG("Write \"%s\" failed", destination);
      } else if (w == 0) {
        // A write of no bytes would loop forever, so it counts as an I/O error.
        result = -EIO;
        MP_LOG("0 byte write to \"%s\"", destination);
      } else {
        done += w;
      }
    }
    if (result != 0) break;
  }
  // Errors of delayed writes can show up only at close, so a failing close fails the copy unless
  // an earlier error is already reported.
  if (close(out) != 0 && result == 0) {
    result = -errno;
    MP_LOG("Write \"%s\" failed", destination);
  }
  close(in);
  return result;
}

// True when the kernel command line holds root=/dev/nfs anywhere. Any read failure gives false,
// which lets the eject go ahead.
bool mp_export_nfs_root() {
  std::ifstream f(root_path(CMDLINE));
  if (!f) {
    MP_LOG("Can't open /proc/cmdline");
    return false;
  }
  std::stringstream text;
  text << f.rdbuf();
  if (f.bad()) {
    MP_LOG("Error reading /proc/cmdline: %s", strerror(errno));
    return false;
  }
  return text.str().find(NFS_ROOT) != std::string::npos;
}
