// Long-term traces on USB storage: the wait for a mass-storage device that the event process
// announces, its mount on "/tmp/usb_storage" and its unmount; the directory helpers of the trace
// code; and the internal trace folder "/data/traces", owned by "daemon" and bind-mounted below the
// web server's folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "trace/storage.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"
#include "trace/trace_longterm.h"

// Logs through error_report at level 7, with the source line and the function name put before the
// message.
#define EXPORT_LOG(fmt, ...) \
  error_report(7, 0, LOG_RED "TRACE_EXPORT %d %s:" LOG_COL(55) fmt LOG_RESET, __LINE__, __func__, ##__VA_ARGS__)

namespace {

constexpr const char *EXPORT_TAG = "TRACE_EXPORT";
constexpr const char *MOUNT_POINT = USB_STORAGE_MOUNT_POINT;
constexpr const char *DATA_TRACES = "/data/traces";
constexpr const char *WWW_TRACES = "/home/www/traces";
constexpr const char *TRACES_OWNER = "daemon";

constexpr uint8_t USB_INFO_EVENT = 0;  // MSG_CC_EVENT_INFO: body 0 = 0, event at 1, kind at 2..5 (big-endian)
constexpr uint8_t USB_IND_EVENT = 2;   // MSG_MC_USB_IND: body 0 = 2, event at 1, kind at 2

// The export goes from idle to waiting on an export request, and from waiting to present when
// storage is announced. The timeout takes it from waiting back to idle, and a logout takes it to
// idle from any state.
enum EXPORT_STATE : uint32_t { EXPORT_IDLE = 0, EXPORT_WAITING = 1, EXPORT_PRESENT = 2 };

// Set by trace_export_init and allowed to stay null, so every use checks it first.
TIMER_HANDLE_TYPE *ptExportTimer = nullptr;

// All export state lives in the shared trace block, so ptTrace must be set before any function
// here runs.
TRACE_LONGTERM_TYPE &lt() { return ptTrace->tData.tLongterm; }

void register_for_storage(uint8_t reg) { usb_storage_register(reg, IPC_TRACE_CTRL); }

// The message in hand announces a mass-storage device.
bool storage_announced(const TRACE_CTX_TYPE &c) {
  const LX_MSG_TYPE *m = c.ptMsg;
  const uint8_t *b = m->abBody;
  // A layout is read only when the body is long enough for its kind field: 6 bytes for an info
  // event, 3 for a USB indication. A zero event byte gives false, so the body {0, 0, ...} is no
  // announcement.
  if (b[0] == USB_INFO_EVENT && msg_type(m) == MSG_CC_EVENT_INFO && msg_body_length(m) >= 6) {
    return b[1] != 0 && get_be32(&b[2]) == USB_KIND_MASS_STORAGE;
  }
  if (b[0] == USB_IND_EVENT && msg_type(m) == MSG_MC_USB_IND && msg_body_length(m) >= 3) {
    return b[1] != 0 && b[2] == USB_KIND_MASS_STORAGE;
  }
  return false;
}

}  // namespace

void trace_export_init(TIMER_HANDLE_TYPE *export_timer) {
  lt().dwExportState = EXPORT_IDLE;
  ptExportTimer = export_timer;
}

// Only an idle export starts. It registers for storage notifications and arms the wait timer only
// when trace_export_init was given one.
void trace_export_handle_export_request() {
  TRACE_LONGTERM_TYPE &l = lt();
  if (l.dwExportState != EXPORT_IDLE) {
    EXPORT_LOG("EVENT_MC_TRACE_REQ_EXPORT unexpected in state <%u>", l.dwExportState);
    return;
  }
  register_for_storage(1);
  if (ptExportTimer != nullptr) start_timer(ptExportTimer, TRACE_EXPORT_WAIT_S);
  l.dwExportState = EXPORT_WAITING;
}

// Outside the waiting state every message gives 0 silently. A device that is not mass storage
// sends a warning but keeps the state waiting, so a stick can still arrive before the timeout.
int trace_export_handle_usb_dev_detected(const TRACE_CTX_TYPE &c) {
  TRACE_LONGTERM_TYPE &l = lt();
  if (l.dwExportState != EXPORT_WAITING) return 0;
  if (!storage_announced(c)) {
    trace_send_mc_longterm_trace_warning(LONGTERM_WARNING_NO_STORAGE);
    return 0;
  }
  if (ptExportTimer != nullptr && trace_timer_running(*ptExportTimer)) stop_timer(ptExportTimer);
  l.dwExportState = EXPORT_PRESENT;
  return 1;
}

void trace_export_handle_mass_storage_timeout() {
  // A timeout after the storage was detected leaves the present state alone.
  if (lt().dwExportState != EXPORT_WAITING) return;
  register_for_storage(0);
  lt().dwExportState = EXPORT_IDLE;
}

void trace_export_handle_mass_storage_logout() {
  register_for_storage(0);
  lt().dwExportState = EXPORT_IDLE;
}

int trace_export_mount() {
  const char *dev = usb_storage_device();
  // With no device the export ends at once. A failure of the directory or the mount below returns
  // 0 and keeps the state as it is.
  if (dev == nullptr) {
    EXPORT_LOG("No device /dev/sda1 or /dev/sda");
    trace_export_handle_mass_storage_logout();
    return 0;
  }
  if (trace_create_dir(MOUNT_POINT) == 0) return 0;
  if (trace_mount(dev, MOUNT_POINT, USB_STORAGE_FSTYPE, USB_STORAGE_FLAGS) == 0) return 0;
  // This flag is what lets trace_export_unmount tell its own mount from another process's.
  lt().boExportMounted = 1;
  return 1;
}

int trace_export_unmount() {
  TRACE_LONGTERM_TYPE &l = lt();
  // A stick that another process mounted on the same point is left to it.
  if (l.boExportMounted == 0) return 1;
  const std::string target = root_path(MOUNT_POINT);
  if (netsys_umount(target.c_str()) != 0) {
    EXPORT_LOG("umount() failed: %s", strerror(errno));
    // The flag is cleared even when the unmount fails, so a second call does not try again.
    l.boExportMounted = 0;
    trace_export_handle_mass_storage_logout();
    return 0;
  }
  l.boExportMounted = 0;
  if (rmdir(target.c_str()) != 0) {
    EXPORT_LOG("Can't remove directory \"%s\": %s", MOUNT_POINT, strerror(errno));
    trace_export_handle_mass_storage_logout();
    return 0;
  }
  return 1;
}

int trace_create_dir(const char *device_path) {
  if (storage_create_dir(device_path, EXPORT_TAG) == 1) return 1;
  // Only a failure overwrites the stored errno; a success leaves the earlier value for
  // get_trace_longterm_subfolger_error.
  lt().dwExportDirErrno = static_cast<uint32_t>(errno);
  return 0;
}

uint32_t get_trace_longterm_subfolger_error() { return lt().dwExportDirErrno; }

int trace_longterm_create_subfolder() { return trace_create_dir(lt().acFolderPath); }

int trace_longterm_export_check_mass_storage(const char *device_path) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory gives -1, the same as a missing path.
  return lstat(root_path(device_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int trace_mount(const char *source, const char *target, const char *fstype, unsigned long flags) {
  return storage_mount(source, target, fstype, flags, EXPORT_TAG);
}

int trace_chown(const char *device_path, const char *user) { return storage_chown(device_path, user, EXPORT_TAG); }

// No step's result is checked. Both folders must exist before the bind mount. utimensat with null
// times sets the folder's access and modification times to now.
void setup_directories() {
  trace_create_dir(DATA_TRACES);
  trace_chown(DATA_TRACES, TRACES_OWNER);
  trace_create_dir(WWW_TRACES);
  trace_mount(DATA_TRACES, WWW_TRACES, nullptr, MS_BIND);
  if (utimensat(AT_FDCWD, root_path(DATA_TRACES).c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    EXPORT_LOG("utime() failed on \"%s\": %s", DATA_TRACES, strerror(errno));
  }
}
