// appcore: one program that becomes a process per module.
//
//   appcore <title placeholder>
// The placeholder (for example "________________________") is overwritten with each process's name,
// so that every process shows as "appcore-<name>".
#include "common_lib/spawn.h"
#include "kerdosem/source/processes.h"

int main(int argc, char **argv) {
  // Outside programs are looked up along fixed folders only, never along an inherited PATH.
  set_fixed_search_path();
  start_processes(argc, argv);
  return 0;
}
