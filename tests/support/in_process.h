// The application forked from the test process instead of exec'd, for the few tests that must reach
// into process 0 before the start (a setting no message reaches, for example). With in_process the
// rows come from the real module table, so the test links the module_table library; with
// own_table the test gives the functions of the rows under test itself (a module with records of
// the test's own, say), and the rows it names in the topology are these.
//
//   Topology t({.rows = {"event"}, .in_process = testsupport::in_process([] { some_setting = 5; })});
//   Topology t({.rows = {"hal_ctrl"}, .in_process = testsupport::own_table({{IPC_HAL_CTRL, my_hal}})});
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "appcore/module_table.h"
#include "common_lib/spawn.h"
#include "kerdosem/source/processes.h"
#include "kerdosem/source/timer.h"

namespace testsupport {

// Runs before() in process 0, then appcore's own start (what the module processes inherit includes
// what before() set).
// appcore's arguments written over the test program's own first argument (this process no longer
// needs it), so that each process shows as "appcore-<row>" as the program's do; argv[2] is null.
inline char **appcore_argv() {
  constexpr char kArgs[] = "appcore\0________________________";
  static char spare[sizeof kArgs];
  static char *argv[3];
  char *area = strlen(program_invocation_name) + 1 >= sizeof kArgs ? program_invocation_name : spare;
  memset(area, 0, strlen(area));
  memcpy(area, kArgs, sizeof kArgs);
  argv[0] = area;
  argv[1] = area + 8;
  argv[2] = nullptr;
  return argv;
}

inline std::function<void()> in_process(std::function<void()> before) {
  return [before] {
    if (before) before();
    appcore_start(2, appcore_argv());
  };
}

// A row of a module table of the test's own.
struct OwnRow {
  uint8_t id;
  void (*main)();
  void (*init)() = nullptr;
};

// Runs before() in process 0, then the start-up with a table of process 0 (the timer service) and
// the given rows alone.
inline std::function<void()> own_table(std::vector<OwnRow> rows, std::function<void()> before = {}) {
  return [rows, before] {
    static PROCESS_TABLE_ENTRY_TYPE table[NOF_IPC_IDS];
    for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) table[i] = {nullptr, nullptr, get_proc_name(i), 0};
    table[IPC_TIMER] = {[] { timer_main(); }, timer_init, get_proc_name(IPC_TIMER), 1};
    for (const OwnRow &r : rows) table[r.id] = {r.main, r.init, get_proc_name(r.id), 1};
    if (before) before();
    set_fixed_search_path();
    start_processes_with_table(table, 2, appcore_argv());
  };
}

}  // namespace testsupport
