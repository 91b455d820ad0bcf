// appcore: one program that becomes a process per module.
//
//   appcore <title placeholder>
// The placeholder (for example "________________________") is overwritten with each process's name,
// so that every process shows as "appcore-<name>".
//
// APPCORE_OUTSIDE_ROWS=name,name,... leaves those rows of the module table unforked, so that an
// outside process (a test's kpeer, a stand-in) can own their queues, as the outside programs' rows
// are owned. Unknown names are reported and ignored. Unset on the device.
//
// APPCORE_TIME_SCALE=N (host, sandbox root only) runs the timer service's timers N times faster.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/error_report.h"
#include "common_lib/platform/clock_port.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/processes.h"
#include "kerdosem/source/timer.h"

namespace {

PROCESS_TABLE_ENTRY_TYPE a1tTable[NOF_IPC_IDS];

const PROCESS_TABLE_ENTRY_TYPE *table_with_outside_rows() {
  const char *rows = getenv("APPCORE_OUTSIDE_ROWS");
  if (rows == nullptr || rows[0] == '\0') return a1tProcessTable;
  memcpy(a1tTable, a1tProcessTable, sizeof a1tTable);
  std::string list(rows);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    const uint8_t id = get_proc_id_of_name(name.c_str());
    if (id == IPC_NONE || id == IPC_TIMER) {
      if (!name.empty()) error_report(4, 0, "appcore: APPCORE_OUTSIDE_ROWS names no module row: %s", name.c_str());
    } else {
      a1tTable[id].bStart = 0;
    }
    start = end + 1;
  }
  return a1tTable;
}

}  // namespace

int main(int argc, char **argv) {
  // Outside programs are looked up along fixed folders only, never along an inherited PATH.
  set_fixed_search_path();
  timer_set_time_scale(clock_port_time_scale());
  start_processes_with_table(table_with_outside_rows(), argc, argv);
  return 0;
}
