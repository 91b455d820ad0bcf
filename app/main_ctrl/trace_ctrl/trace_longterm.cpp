// The long-term trace: started by the menu, by the first registration of a synchronised line or by
// USB storage arriving; written every interval (timer 3), with a graph every 300 s on the menu's
// storage (timer 5) and a wait for USB storage (timer 4); stopped by the menu, by the loss of
// synchronisation or by a write that failed.
#include "common_lib/configuration/source/conf_select.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

// Set by the first request, never cleared: a line registered again later starts no trace by itself.
uint8_t boLongTermTraceRequested = 0;

// Event codes carried in body byte 0 of MSG_MC_LONGTERM_TRACE_REQ. Any other value is logged and
// ignored by msg_mc_longterm_trace_req_received.
enum LONGTERM_REQ_EVENT : uint8_t {
  LONGTERM_REQ_START = 0,
  LONGTERM_REQ_START_ON_MENU_STORAGE = 1,
  LONGTERM_REQ_STOP = 2,
  LONGTERM_REQ_ABORT = 3,
};
// Values handed to trace_send_mc_longterm_trace_warning: 0 when the wait for USB storage ran out,
// 1 for a stop by the menu, 5 for an abort by the menu.
constexpr uint8_t WARNING_EXPORT_TIMEOUT = 0;
constexpr uint8_t WARNING_STOPPED = 1;
constexpr uint8_t WARNING_ABORTED = 5;

// Stopping only a running timer lets every stop path be called whether all, some or none of the
// three timers are running.
void stop_if_running(TIMER_HANDLE_TYPE *h) {
  if (trace_timer_running(*h)) stop_timer(h);
}

// A write failed or the line lost its synchronisation.
void longterm_end(uint8_t value) {
  // The timers stop before the trace itself. The menu then gets STOPPED with value 0 after a
  // failed write, or 1 after the loss of synchronisation.
  trace_longterm_stop_timers();
  trace_stop_longterm_trace();
  trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_STOPPED, value);
}

// Same teardown as longterm_end, but the menu is told by a warning instead of a STOPPED
// indication. It runs whether or not a trace is running.
void longterm_stop_by_menu(uint8_t warning) {
  trace_longterm_stop_timers();
  trace_stop_longterm_trace();
  trace_send_mc_longterm_trace_warning(warning);
}

// Acts only with a synchronised line and no trace running. Reading the settings also marks the
// trace as requested. Only menu storage with the switch on arms the graph timer and the interval
// timer and reports RUNNING; USB storage is left to the USB taps.
void start_on_menu_storage() {
  TRACE_TYPE &t = *ptTrace;
  if (t.boSynchronised == 0 || t.boLongTermRunning != 0) return;
  trace_longterm_take_settings();
  if (t.bLongTermStorage != TRACE_STORAGE_MENU || t.bLongTermEnable == 0) return;
  start_timer_reloaded(&t.tGraphTimer, TRACE_GRAPH_S);
  start_timer_reloaded(&t.tLongTermTimer, t.wLongTermInterval);
  t.boLongTermRunning = 1;
  trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_RUNNING, 1);
}

// A running trace is restarted without reading the body. Otherwise body byte 1 is kept as the
// request value, which is why START needs two body bytes, and the profile's switch decides whether
// the trace is announced.
void start_by_menu(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  if (t.boLongTermRunning != 0) {
    trace_longterm_trace_restart();
    return;
  }
  if (t.boSynchronised == 0) return;
  if (!trace_body_has(c, "msg_mc_longterm_trace_req_received", 2)) return;
  t.bLongTermRequestValue = c.ptMsg->abBody[1];
  trace_longterm_take_settings();
  if (t.bLongTermEnable != 0) trace_longterm_announce_and_start();
  // If the trace is marked running by now, it is restarted at once as well.
  if (t.boLongTermRunning != 0) trace_longterm_trace_restart();
}

}  // namespace

bool trace_longterm_requested() { return boLongTermTraceRequested != 0; }

void trace_longterm_take_settings() {
  TRACE_TYPE &t = *ptTrace;
  // Set before the profile is looked up, so even a missing profile uses up the single request that
  // a registration may make.
  boLongTermTraceRequested = 1;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&t.tConf);
  if (ap == nullptr) return;
  const uint16_t interval = ap->tLongTermTrace.wInterval.get();
  // Example: with 60 s in use, a profile interval of 0 leaves 60 s and logs it; a profile interval
  // of 30 replaces it.
  if (interval != 0) {
    t.wLongTermInterval = interval;
  } else {
    // A periodic timer needs a period; the one in use stays.
    TRACE_LOG("trace_longterm_take_settings", "long-term interval 0 s ignored, %u s kept", t.wLongTermInterval);
  }
  t.bLongTermEnable = ap->tLongTermTrace.bSwitch;
  t.bLongTermStorage = ap->tLongTermTrace.bStorage;
}

void trace_longterm_announce_and_start() {
  trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_ANNOUNCED, 1);
  // USB storage goes through the export path, which may wait for a device; menu storage starts
  // writing at once.
  if (ptTrace->bLongTermStorage == TRACE_STORAGE_USB) {
    trace_export_handle_export_request();
  } else {
    trace_longterm_trace_start();
  }
}

void trace_longterm_stop_timers() {
  stop_if_running(&ptTrace->tExportTimer);
  stop_if_running(&ptTrace->tGraphTimer);
  stop_if_running(&ptTrace->tLongTermTimer);
}

// Body byte 0 selects the request.
void msg_mc_longterm_trace_req_received(TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, "msg_mc_longterm_trace_req_received", 1)) return;
  const uint8_t event = c.ptMsg->abBody[0];
  switch (event) {
    case LONGTERM_REQ_START:
      start_by_menu(c);
      break;
    case LONGTERM_REQ_START_ON_MENU_STORAGE:
      start_on_menu_storage();
      break;
    case LONGTERM_REQ_STOP:
      longterm_stop_by_menu(WARNING_STOPPED);
      break;
    case LONGTERM_REQ_ABORT:
      longterm_stop_by_menu(WARNING_ABORTED);
      break;
    default:
      TRACE_LOG("msg_mc_longterm_trace_req_received", "rcvd disallowed event message <%d>", event);
      break;
  }
}

void trace_longterm_sync_lost() {
  if (ptTrace->boLongTermRunning != 0) longterm_end(1);
}

void trace_longterm_timer_expired() {
  TRACE_TYPE &t = *ptTrace;
  // The file name is brought up to date on every expiry, even on one that writes nothing.
  trace_update_longterm_data_file_file_name();
  // While writes are pending, each expiry only counts one of them down. Example: with 2 pending,
  // the next two expiries write nothing and the third one writes.
  if (t.dwLongTermPendingWrites > 0) {
    TRACE_LOG("trace_message_evaluation", "TRACE TIMEOUT %d", static_cast<int>(t.dwLongTermPendingWrites));
    --t.dwLongTermPendingWrites;
    return;
  }
  // A zero from the writer ends the trace with value 0.
  if (trace_write_long_term_data_file() == 0) {
    longterm_end(0);
    return;
  }
  // When the first write succeeds for a trace not yet marked running, the interval timer is
  // restarted so that its period counts from this write. With menu storage, the graph timer is
  // restarted as well.
  if (t.boLongTermRunning == 0) {
    t.boLongTermRunning = 1;
    stop_if_running(&t.tLongTermTimer);
    start_timer_reloaded(&t.tLongTermTimer, t.wLongTermInterval);
    if (t.bLongTermStorage == TRACE_STORAGE_MENU) {
      stop_if_running(&t.tGraphTimer);
      start_timer_reloaded(&t.tGraphTimer, TRACE_GRAPH_S);
    }
  }
  trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_RUNNING, 1);
}

void trace_longterm_graph_timer_expired() {
  TRACE_TYPE &t = *ptTrace;
  // Graphs exist only for menu storage. Pending writes make this expiry skip its graph, but unlike
  // the interval timer it does not count them down.
  if (t.bLongTermStorage != TRACE_STORAGE_MENU) return;
  if (t.dwLongTermPendingWrites > 0) {
    TRACE_LOG("trace_message_evaluation", "TRACE GRAPH TIMEOUT %d", static_cast<int>(t.dwLongTermPendingWrites));
    return;
  }
  if (trace_write_spec_long_term_graph_data_file() == 0) {
    longterm_end(0);
    return;
  }
  trace_send_mc_longterm_trace_ind(TRACE_LONGTERM_EVENT_RUNNING, 1);
}

// The wait for USB storage ran out: the export side handles the timeout, and the menu gets warning
// 0.
void trace_export_timer_expired() {
  TRACE_LOG("trace_message_evaluation", "Rcvd MSG_EXPIRY TRACE_TIMER_ID_EXPORT");
  trace_export_handle_mass_storage_timeout();
  trace_send_mc_longterm_trace_warning(WARNING_EXPORT_TIMEOUT);
}
