// The trace-file operations as far as this build has them (see trace_files.h): what needs no trace
// file is done, every call is recorded, and no operation claims to have written a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common_lib/error_report.h"
#include "common_lib/root_path.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"

namespace {

constexpr std::size_t RECORD_HEX_MAX = 32;  // bytes of a buffer argument shown in the record

// One line of the record file. A record that cannot be written is logged once per failure and the
// trace goes on: the record is for looking at, nothing reads it back.
void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void record(const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) > sizeof line - 2) n = static_cast<int>(sizeof line - 2);
  line[n++] = '\n';
  const std::string path = root_path(TRACE_OPERATIONS_RECORD);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || write(fd, line, static_cast<std::size_t>(n)) != n) {
    TRACE_LOG("trace_files", "cannot record in %s: %s", path.c_str(), strerror(errno));
  }
  if (fd >= 0) close(fd);
}

std::string hex(const uint8_t *p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n && i < RECORD_HEX_MAX; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  if (n > RECORD_HEX_MAX) s += "..";
  return s;
}

void send_longterm_ind(uint8_t event, uint8_t value) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_LONGTERM_TRACE_IND, TRACE_LONGTERM_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TRACE_CTRL_ID;
  m->tCtrl.bInstId = 0;
  m->abBody[0] = event;
  m->abBody[1] = value;
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

}  // namespace

// Operations that only concern file cells and files.
#define TRACE_RECORD_ONLY(name) \
  void name() { record(#name); }
TRACE_RECORD_ONLY(setup_directories)
TRACE_RECORD_ONLY(trace_longterm_trace_restart)
TRACE_RECORD_ONLY(trace_update_longterm_data_file_file_name)
TRACE_RECORD_ONLY(trace_export_handle_mass_storage_timeout)
#undef TRACE_RECORD_ONLY

void trace_export_init(TIMER_HANDLE_TYPE *export_timer) {
  record("trace_export_init timer=%u", get_be16(export_timer->abId));
}

void trace_mtf_start(const uint8_t *rec, std::size_t length) {
  record("trace_mtf_start length=%zu record=%s", length, hex(rec, length).c_str());
}

void trace_mtf_data(const uint8_t *rec, std::size_t length) {
  record("trace_mtf_data length=%zu record=%s", length, hex(rec, length).c_str());
}

bool trace_check_omnigate_mode() {
  // Which mode the traced line runs in is kept by the line-data writers.
  record("trace_check_omnigate_mode -> 0");
  return false;
}

void trace_send_mc_longterm_trace_ind(uint8_t event, uint8_t value) {
  record("trace_send_mc_longterm_trace_ind event=%u value=%u", event, value);
  send_longterm_ind(event, value);
}

void trace_send_mc_longterm_trace_warning(uint8_t code) {
  record("trace_send_mc_longterm_trace_warning code=%u", code);
  send_longterm_ind(TRACE_LONGTERM_EVENT_WARNING, code);
}

// The long-term collectors come with the long-term trace files; until then the proxies' calls end
// here (they run for every line value, too often for the record).
void trace_longterm_collect(TRACE_LONGTERM_COLLECTOR, uint8_t) {}

void trace_longterm_trace_start() {
  TRACE_TYPE &t = *ptTrace;
  record("trace_longterm_trace_start interval=%u storage=%u", t.wLongTermInterval, t.bLongTermStorage);
  // The interval timer drives the writes; a trace started by the menu on its own storage has its
  // timers started by trace_ctrl.
  if (t.boLongTermRunning == 0 && t.bLongTermStorage != TRACE_STORAGE_MENU) {
    start_timer_reloaded(&t.tLongTermTimer, t.wLongTermInterval);
  }
}

void trace_stop_longterm_trace() {
  record("trace_stop_longterm_trace");
  ptTrace->boLongTermRunning = 0;
}

int trace_write_long_term_data_file() {
  record("trace_write_long_term_data_file -> 0 (no trace files in this build)");
  return 0;
}

int trace_write_spec_long_term_graph_data_file() {
  record("trace_write_spec_long_term_graph_data_file -> 0 (no trace files in this build)");
  return 0;
}

int trace_export_handle_usb_dev_detected() {
  // No export waits for storage that could be mounted here, so no device is taken.
  record("trace_export_handle_usb_dev_detected type=%u -> 0", msg_type(ptTrace->ptMsg));
  return 0;
}

int trace_export_mount() {
  record("trace_export_mount -> 0");
  return 0;
}

void trace_export_handle_export_request() {
  record("trace_export_handle_export_request");
  start_timer(&ptTrace->tExportTimer, TRACE_EXPORT_WAIT_S);
}
