// The application forked from the test process instead of exec'd, for the few tests that must reach
// into process 0 before the start (a setting no message reaches, for example). The rows still come
// from the real module table, so the test links the module_table library.
//
//   Topology t({.rows = {"event"}, .in_process = testsupport::in_process([] { some_setting = 5; })});
#pragma once

#include <errno.h>

#include <cstring>
#include <functional>

#include "appcore/module_table.h"

namespace testsupport {

// Runs before() in process 0, then appcore's own start (what the module processes inherit includes
// what before() set).
inline std::function<void()> in_process(std::function<void()> before) {
  return [before] {
    if (before) before();
    // appcore's arguments written over the test program's own first argument (this process no
    // longer needs it), so that each process shows as "appcore-<row>" as the program's do.
    constexpr char kArgs[] = "appcore\0________________________";
    static char spare[sizeof kArgs];
    char *area = strlen(program_invocation_name) + 1 >= sizeof kArgs ? program_invocation_name : spare;
    memset(area, 0, strlen(area));
    memcpy(area, kArgs, sizeof kArgs);
    char *argv[] = {area, area + 8, nullptr};
    appcore_start(2, argv);
  };
}

}  // namespace testsupport
