#include <cstdlib>
#include <cstring>
#include <string>

#include "appcore/keeper.h"
#include "appcore/module_table.h"
#include "appcore/root_lock.h"
#include "base/error_report.h"
#include "common_lib/net/netsys.h"
#include "common_lib/platform/clock_port.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/timer.h"

namespace {

PROCESS_TABLE_ENTRY_TYPE a1tTable[NOF_IPC_IDS];

// Everything the application changed is taken back: the lock file emptied, the keeper told.
void end_of_application() {
  netsys_undo_all();
  root_lock_clear();
  keeper_end();
}

}  // namespace

const PROCESS_TABLE_ENTRY_TYPE *module_table_with_outside_rows(const char *rows) {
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

void appcore_start(int argc, char **argv) {
  set_fixed_search_path();
  timer_set_time_scale(clock_port_time_scale());
  const PROCESS_TABLE_ENTRY_TYPE *table = module_table_with_outside_rows(getenv("APPCORE_OUTSIDE_ROWS"));
  // The root is this instance's before it changes anything in it (a second start ends here), and
  // what an instance before it left is taken back before anything is brought up.
  root_lock_take();
  // What the lines left in the system (addresses, rules, firewall rules, devices, mounts) goes with
  // the application, also when one of its processes died; when process 0 itself ends without its
  // end, its keeper takes it back.
  processes_on_end(end_of_application);
  keeper_start(argc, argv, table);
  start_processes_with_table(table, argc, argv);
}
