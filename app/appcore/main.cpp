// appcore: one program that becomes a process per module.
//
//   appcore <title placeholder>
// The placeholder (for example "________________________") is overwritten with each process's name,
// so that every process shows as "appcore-<name>".
//
// APPCORE_OUTSIDE_ROWS=name,name,... leaves those rows of the module table unforked, so that an
// outside process (a test's kpeer, a stand-in) can own their queues, as the outside programs' rows
// are owned. Unset on the device.
//
// APPCORE_TIME_SCALE=N (host, sandbox root only) runs the timer service's timers N times faster,
// and shortens as much a start's wait for the keeper of the appcore before it.
//
// appcore starts the same whatever process state its parent hands down (a daemon or a service
// manager may have SIGCHLD or SIGINT ignored, signals blocked, descriptors open): it sets that
// state back first thing.
#include "appcore/module_table.h"

int main(int argc, char **argv) {
  appcore_reset_inherited_state();
  appcore_start(argc, argv);
  return 0;
}
