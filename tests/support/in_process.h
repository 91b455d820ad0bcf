// The application forked from the test process instead of exec'd, for the few tests that must reach
// into process 0 before the start (a setting no message reaches, for example). The rows still come
// from the real module table, so the test links the module_table library.
//
//   Topology t({.rows = {"event"}, .in_process = testsupport::in_process([] { some_setting = 5; })});
#pragma once

#include <functional>

#include "appcore/module_table.h"

namespace testsupport {

// Runs before() in process 0, then appcore's own start (what the module processes inherit includes
// what before() set).
inline std::function<void()> in_process(std::function<void()> before) {
  return [before] {
    if (before) before();
    static char args[] = "appcore\0________________________";
    char *argv[] = {args, args + 8, nullptr};
    appcore_start(2, argv);
  };
}

}  // namespace testsupport
