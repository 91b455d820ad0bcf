// Long-term trace control: the folder and file names of a trace, the control text file, the start
// of a trace's files, the daily roll-over to a new cyclic file, the stop, the indications to the
// menu, the warning that a storage error gives, the database back-off and the omnigate check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"
#include "trace/trace_longterm.h"

// Logs at level 7 under the "[Common]" tag, with the calling function's name in the first column
// and the text starting at column 40; LT_LOG below is the same with the "[LONGTERM TRACE]" tag.
#define LT_COMMON_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [Common] %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)
#define LT_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [LONGTERM TRACE] %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)

namespace {

// base_folder picks this root only when bLongTermStorage is TRACE_STORAGE_USB; every other storage
// setting, menu storage included, writes below BASE_INTERNAL.
constexpr const char *BASE_USB = "/tmp/usb_storage";
constexpr const char *BASE_INTERNAL = "/home/www/traces";
// First line of every control file, written by trace_init_control_longterm_file right after the
// file is created empty.
constexpr const char *VERSION_LINE = "LongtermTraceVersion: 0.1.0-0002\n";
// Database time-outs are counted per trace; the call that takes the count above 20 (the 21st)
// sends the time-out warning instead of backing off again.
constexpr int DB_TIMEOUT_LIMIT = 20;
// The back-off spans this many seconds: it becomes 30 / interval pending writes, so an interval of
// 5 s skips 6 writes and 19 s skips 1.
constexpr uint16_t DB_TIMEOUT_WINDOW_S = 30;
constexpr uint16_t DB_TIMEOUT_MAX_INTERVAL_S = 19;
// Byte offset into a virtual-line profile record, read raw as that line's IGMP flag by
// trace_check_omnigate_mode.
constexpr std::size_t CONFIG_VL_IGMP_FLAG_AT = 140;

TRACE_LONGTERM_TYPE &lt() { return ptTrace->tData.tLongterm; }

const char *base_folder() { return ptTrace->bLongTermStorage == TRACE_STORAGE_USB ? BASE_USB : BASE_INTERNAL; }

// snprintf that refuses to cut: a name that does not fit is no name.
bool format(char *out, std::size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the full text would need, so n == size already means the last
// character was cut. For example, size 8 with "abcdefgh" gives n = 8 and false. A negative n from
// an encoding error is also false. The buffer still holds the cut text, so callers must treat
// false as having no name at all.
bool format(char *out, std::size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(out, size, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

// Writes the 16-character "YYYY-MM-DD_HH-MM" stamp that every folder and file name of a trace
// carries. bDay keeps the day of the month so trace_update_longterm_data_file_file_name can see a
// new day.
bool time_stamp() {
  tm local{};
  if (!trace_longterm_local_time(&local)) return false;
  TRACE_LONGTERM_TYPE &l = lt();
  if (strftime(l.acTimeStamp, sizeof l.acTimeStamp, "%Y-%m-%d_%H-%M", &local) == 0) return false;
  l.bDay = static_cast<uint8_t>(local.tm_mday);
  return true;
}

// Needs wFileCounter, acTimeStamp and acFolderPath set first; counter 3 gives
// "longtermCyclic3_<stamp>.bin" inside the folder. The name length is stored only when both texts
// fit.
bool cyclic_name() {
  TRACE_LONGTERM_TYPE &l = lt();
  if (!format(l.acCyclicName, sizeof l.acCyclicName, "longtermCyclic%u_%s.bin", l.wFileCounter, l.acTimeStamp) ||
      !format(l.acCyclicPath, sizeof l.acCyclicPath, "%s/%s", l.acFolderPath, l.acCyclicName)) {
    return false;
  }
  l.dwCyclicNameLength = static_cast<uint32_t>(strlen(l.acCyclicName));
  return true;
}

// Appends text to the control file; the open-failure text names the step.
int control_append(const char *fn, const char *open_failed, const std::string &text) {
  const std::string path = root_path(lt().acControlPath);
  // O_CREAT recreates a control file that has gone missing, and O_NOFOLLOW refuses a symbolic link
  // as the last path part.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    LT_LOG(fn, "%s", open_failed);
    return LONGTERM_OPEN_FAILED;
  }
  int code = LONGTERM_OK;
  // A short write counts as a failure too; it returns the negated errno, or -EIO when errno is
  // zero.
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    code = -(errno != 0 ? errno : EIO);
    LT_LOG(fn, "Write \"%s\" failed", lt().acControlPath);
  }
  // A close failure replaces any write result with the negated errno.
  if (close(fd) != 0) {
    LT_LOG(fn, "Unable to close longterm control file");
    return -errno;
  }
  return code;
}

void send_warning_for(int code) { trace_send_mc_longterm_trace_warning(trace_check_longterm_trace_error(code)); }

struct ERROR_WARNING_TYPE {
  int iCode;
  uint8_t bWarning;
};
// Storage error numbers (and the writers' own codes, which reuse them) and their warnings; any
// other code is warning 1.
constexpr ERROR_WARNING_TYPE a1tErrorWarnings[] = {
    {ENXIO, LONGTERM_WARNING_NO_DEVICE},     {EPERM, LONGTERM_WARNING_NO_ACCESS}, {EIO, LONGTERM_WARNING_IO},
    {EBUSY, LONGTERM_WARNING_BUSY},          {ENOSPC, LONGTERM_WARNING_STOPPED},
    {LONGTERM_DB_TIMEOUT, LONGTERM_WARNING_DB_TIMEOUT},
};

}  // namespace

bool trace_longterm_local_time(struct tm *out) {
  const TRACE_TYPE &t = *ptTrace;
  time_t now = time(nullptr);
  // The configured zone offset in seconds is added when bTimeZone is non-zero and subtracted when
  // it is zero, so wTimeZone 3600 moves the clock one hour either way. localtime_r then still
  // applies the system zone.
  now = t.bTimeZone != 0 ? now + t.wTimeZone : now - t.wTimeZone;
  return localtime_r(&now, out) != nullptr;
}

uint8_t trace_check_longterm_trace_error(int code) {
  // The writers' negated error numbers are warning 1 as every code not listed.
  for (const ERROR_WARNING_TYPE &e : a1tErrorWarnings) {
    if (e.iCode == code) {
      if (e.bWarning == LONGTERM_WARNING_DB_TIMEOUT) {
        error_report(7, 0, LOG_RED "TRACE_EXPORT %d %s:" LOG_COL(55) "DATABASE TIMEOUT detected" LOG_RESET, __LINE__,
                     __func__);
      }
      return e.bWarning;
    }
  }
  return LONGTERM_WARNING_STOPPED;
}

// Returns 1 while the back-off may go on and 0 once the limit is passed. Only the first call while
// the back-off is inactive sets the pending-write count; later calls just count. Nothing here
// resets the counter or the active flag.
int trace_longterm_trace_handle_db_timeout() {
  TRACE_LONGTERM_TYPE &l = lt();
  ++l.bDbTimeoutCount;
  if (l.bDbTimeoutCount > DB_TIMEOUT_LIMIT) {
    LT_COMMON_LOG(__func__, "SND DATABASE_TIMEOUT");
    trace_send_mc_longterm_trace_warning(LONGTERM_WARNING_DB_TIMEOUT);
    return 0;
  }
  if (l.boDbTimeoutActive != 0) return 1;
  LT_COMMON_LOG(__func__, "Activate timeouts");
  l.boDbTimeoutActive = 1;
  const uint16_t interval = ptTrace->wLongTermInterval;
  // An interval of 0 or above 19 s gives no skipped writes. This also avoids dividing by zero.
  const uint32_t skip = interval == 0 || interval > DB_TIMEOUT_MAX_INTERVAL_S ? 0 : DB_TIMEOUT_WINDOW_S / interval;
  ptTrace->dwLongTermPendingWrites = skip;
  LT_COMMON_LOG(__func__, "Timeout cnt: %d", static_cast<int>(skip));
  return 1;
}

int trace_create_longterm_data_file_file_name() {
  TRACE_LONGTERM_TYPE &l = lt();
  // The folder is "<stamp>_0N" below counter 10 and "<stamp>_N" from 10 on, so counter 7 gives
  // "_07" and 12 gives "_12".
  const bool named =
      time_stamp() &&
      format(l.acFolderName, sizeof l.acFolderName, l.wFileCounter < 10 ? "%s_0%u" : "%s_%u", l.acTimeStamp,
             l.wFileCounter) &&
      format(l.acFolderPath, sizeof l.acFolderPath, "%s/%s", base_folder(), l.acFolderName);
  // Because of the short-circuit, the subfolder is not created when a name did not fit.
  if (!named || trace_longterm_create_subfolder() == 0) {
    LT_COMMON_LOG(__func__, "create subfolder failed");
    if (ptTrace->bLongTermStorage == TRACE_STORAGE_USB) {
      trace_send_mc_longterm_trace_warning(trace_check_longterm_trace_error(
          named ? static_cast<int>(get_trace_longterm_subfolger_error()) : ENAMETOOLONG));
      trace_export_unmount();
    } else {
      trace_send_mc_longterm_trace_warning(LONGTERM_WARNING_NO_ACCESS);
    }
    return 0;
  }
  // The control, sync and cyclic names share the counter and stamp. If one of them fails, the
  // folder that was just created stays in place with no files in it.
  if (!format(l.acControlName, sizeof l.acControlName, "controlLongterm%u_%s.txt", l.wFileCounter, l.acTimeStamp) ||
      !format(l.acSyncName, sizeof l.acSyncName, "longtermSync%u_%s.bin", l.wFileCounter, l.acTimeStamp) ||
      !format(l.acControlPath, sizeof l.acControlPath, "%s/%s", l.acFolderPath, l.acControlName) ||
      !format(l.acSyncPath, sizeof l.acSyncPath, "%s/%s", l.acFolderPath, l.acSyncName) || !cyclic_name()) {
    LT_COMMON_LOG(__func__, "file names do not fit below %s", l.acFolderPath);
    trace_send_mc_longterm_trace_warning(LONGTERM_WARNING_NO_ACCESS);
    return 0;
  }
  l.dwSyncNameLength = static_cast<uint32_t>(strlen(l.acSyncName));
  return 1;
}

// Must run before any control_append: O_TRUNC empties a file left over under the same name. The
// mass-storage check on the folder comes first, so a missing medium gives LONGTERM_NO_FOLDER and
// not an open failure.
int trace_create_control_longterm_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  if (trace_longterm_export_check_mass_storage(l.acFolderPath) != 0) {
    LT_LOG(__func__, "No Path-Access");
    return LONGTERM_NO_FOLDER;
  }
  const std::string path = root_path(l.acControlPath);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    LT_LOG(__func__, "Unable to create longterm data file");
    return LONGTERM_OPEN_FAILED;
  }
  if (close(fd) != 0) {
    LT_LOG(__func__, "Unable to close longterm control data file");
    return -errno;
  }
  return LONGTERM_OK;
}

int trace_init_control_longterm_file() {
  const TRACE_LONGTERM_TYPE &l = lt();
  return control_append(__func__, "Unable to open init control data file",
                        std::string(VERSION_LINE) + "SyncFile: " + l.acSyncName + "\nCyclicFile: " + l.acCyclicName +
                            "\n");
}

// Takes the mode stored when the long-term trace started, not the trace's current mode.
int trace_add_connection_type_to_control_longterm_file() {
  const uint32_t mode = lt().dwMode;
  const char *type = mode == TRACE_MODE_ADSL ? "ADSL" : mode == TRACE_MODE_VDSL ? "VDSL" : "UNKNOWN";
  return control_append(__func__, "Unable to open add connection to control data file",
                        std::string("ConnectionType: ") + type + "\n");
}

int trace_add_interval_to_control_longterm_file() {
  return control_append(__func__, "Unable to open add interval to control data file",
                        "Interval: " + std::to_string(ptTrace->wLongTermInterval) + " s\n");
}

int trace_add_maxbits_to_control_longterm_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  const TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
  // ADSL uses the open mode; VDSL uses the second band byte, which the header marks as the DSL
  // profile id.
  const uint8_t id = l.dwMode == TRACE_MODE_ADSL ? d.tAdsl.bOpenMode : d.tVdsl.abBand[1];
  uint16_t tones = 0;
  const char *value = trace_longterm_maxbits(l.dwMode, id, &tones);
  // wMaxTones is kept from before when the lookup reports no tone count.
  if (tones != 0) l.wMaxTones = tones;
  return control_append(__func__, "Unable to open add maxbits to control data file",
                        std::string("Maxbits: ") + value + "\n");
}

int trace_add_cyclic_file_to_control_longterm_file() {
  return control_append(__func__, "Unable to open init control data file",
                        std::string("CyclicFile: ") + lt().acCyclicName + "\n");
}

// The counter is raised before naming, so each start gets a fresh folder. Unknown modes still get
// a control file but no sync or cyclic files, and still return 1.
int trace_init_longterm_data_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  ++l.wFileCounter;
  l.boMaxbitsWritten = 0;
  if (trace_create_longterm_data_file_file_name() == 0) return 0;
  int (*const control[])() = {trace_create_control_longterm_file, trace_init_control_longterm_file,
                              trace_add_connection_type_to_control_longterm_file,
                              trace_add_interval_to_control_longterm_file};
  // Runs in order and stops at the first failure, so the truncating create always comes before the
  // three appends.
  for (int (*step)() : control) {
    const int code = step();
    if (code != LONGTERM_OK) {
      send_warning_for(code);
      return 0;
    }
  }
  int code = LONGTERM_OK;
  if (l.dwMode == TRACE_MODE_ADSL) {
    trace_init_adsl_longterm_cyclic_data();
    trace_init_adsl_longterm_sync_data();
    code = trace_create_cyclic_header_adsl_longterm_file();
    // The sync header is written only after the cyclic header succeeded.
    if (code == LONGTERM_OK) code = trace_create_sync_header_adsl_longterm_file();
  } else if (l.dwMode == TRACE_MODE_VDSL) {
    trace_init_vdsl_longterm_cyclic_data();
    trace_init_vdsl_longterm_sync_data();
    code = trace_create_cyclic_header_vdsl_longterm_file();
    if (code == LONGTERM_OK) code = trace_create_sync_header_vdsl_longterm_file();
  }
  if (code != LONGTERM_OK) {
    send_warning_for(code);
    return 0;
  }
  return 1;
}

// Keeps the folder, control file and sync file; only the cyclic file name moves to the new counter
// and stamp. The new stamp also updates bDay, so the day check fires once per day.
int trace_longterm_new_cyclic_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  ++l.wFileCounter;
  if (!time_stamp() || !cyclic_name()) {
    LT_COMMON_LOG(__func__, "cyclic file name does not fit below %s", l.acFolderPath);
    trace_send_mc_longterm_trace_warning(LONGTERM_WARNING_NO_ACCESS);
    return 0;
  }
  const int added = trace_add_cyclic_file_to_control_longterm_file();
  // A failed CyclicFile line only warns; the roll-over still goes on.
  if (added != LONGTERM_OK) send_warning_for(added);
  if (l.dwMode != TRACE_MODE_ADSL && l.dwMode != TRACE_MODE_VDSL) return 1;
  const bool adsl = l.dwMode == TRACE_MODE_ADSL;
  // The new file gets the current per-tone blocks ahead of its first record.
  const bool had_bits = (adsl ? l.tAdslCyclic.wBitsToneId.get() : l.tVdslCyclic.wBitsToneId.get()) != 0;
  const bool had_snr = (adsl ? l.tAdslCyclic.wSnrToneId.get() : l.tVdslCyclic.wSnrToneId.get()) != 0;
  if (adsl) {
    trace_init_adsl_longterm_cyclic_data();
  } else {
    trace_init_vdsl_longterm_cyclic_data();
  }
  const int code = adsl ? trace_create_cyclic_header_adsl_longterm_file() : trace_create_cyclic_header_vdsl_longterm_file();
  if (code != LONGTERM_OK) {
    send_warning_for(code);
    return 0;
  }
  if (had_bits) l.boNewBits = 1;
  if (had_snr) l.boNewSnr = 1;
  return 1;
}

void trace_update_longterm_data_file_file_name() {
  tm local{};
  // Compares only the day of the month. A failed clock read skips the roll-over until the next
  // call.
  if (!trace_longterm_local_time(&local) || local.tm_mday == lt().bDay) return;
  trace_longterm_new_cyclic_file();
}

void trace_longterm_trace_start() {
  TRACE_TYPE &t = *ptTrace;
  TRACE_LONGTERM_TYPE &l = lt();
  l.dwMode = t.dwTraceMode;
  l.boAdslSyncPending = l.boVdslSyncPending = l.boModeChanged = l.boSyncDataChanged = 0;
  l.boNewBits = l.boNewSnr = l.boNewQln = l.boNewHlog = 0;
  // Both sync counters start at their maximum values.
  l.wAdslSyncCount = 0xFFFF;
  l.dwVdslSyncCount = 0xFFFFFFFF;
  if (trace_init_longterm_data_file() == 0) {
    trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_STOPPED, 0);
    return;
  }
  // Menu storage gets the created event and no timer.
  if (t.bLongTermStorage == TRACE_STORAGE_MENU) {
    trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_CREATED, 1);
    return;
  }
  // trace_ctrl marks the trace running with its first tick.
  if (!trace_timer_running(t.tLongTermTimer)) start_timer_reloaded(&t.tLongTermTimer, t.wLongTermInterval);
  trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_RUNNING, 1);
}

void trace_longterm_trace_restart() {
  const TRACE_TYPE &t = *ptTrace;
  // Only a known mode that differs from the stored one restarts, and that creates a whole new
  // folder through the counter.
  if (t.dwTraceMode == lt().dwMode || t.dwTraceMode == TRACE_MODE_UNKNOWN) return;
  trace_longterm_trace_start();
}

void trace_stop_longterm_trace() {
  TRACE_TYPE &t = *ptTrace;
  t.boLongTermRunning = 0;
  if (t.bLongTermStorage != TRACE_STORAGE_USB) return;
  // The mass-storage logout runs even when the unmount failed.
  if (trace_export_unmount() == 0) LT_COMMON_LOG(__func__, "umount() failed");
  trace_export_handle_mass_storage_logout();
}

bool trace_check_omnigate_mode() {
  const ALL_CONF_TYPE &c = ptTrace->tConf;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&c);
  // Only access types 0, 1 and 11 qualify, and an unselected profile fails.
  if (ap == nullptr || (ap->bAccess != 0 && ap->bAccess != 1 && ap->bAccess != 11)) return false;
  const VL_ID_TYPE data = configured_data_vl();
  const VL_ID_TYPE igmp = configured_igmp_vl();
  if (data >= NOF_VIRTUAL_LINES || igmp >= NOF_VIRTUAL_LINES) return false;
  const auto flag = [&c](VL_ID_TYPE vl) {
    return reinterpret_cast<const uint8_t *>(&c.a1tVirtualProfile[vl])[CONFIG_VL_IGMP_FLAG_AT];
  };
  // Both the data and the IGMP virtual lines must have the flag byte set to exactly 1; the two may
  // be the same line.
  return flag(data) == 1 && flag(igmp) == 1;
}

namespace {

void send_longterm_ind(uint8_t event, uint8_t value) {
  // The body holds two bytes, event then value. When no message can be created, the indication is
  // dropped without a log.
  LX_MSG_TYPE *m = create_msg(MSG_MC_LONGTERM_TRACE_IND, TRACE_LONGTERM_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = 0;
  m->tCtrl.bInstId = 0;
  m->abBody[0] = event;
  m->abBody[1] = value;
  // The message is released here only when the send fails.
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

}  // namespace

void trace_send_mc_longterm_trace_ind(uint8_t event, uint8_t value) {
  // Only a stop carries its value; a warning goes through the warning sender.
  send_longterm_ind(event, event == TRACE_LONGTERM_EVENT_STOPPED ? value : 0);
}

// Sends the warning code in the value byte directly, without the stop-only filter of
// trace_send_mc_longterm_trace_ind.
void trace_send_mc_longterm_trace_warning(uint8_t code) { send_longterm_ind(TRACE_LONGTERM_EVENT_WARNING, code); }
