// The sandbox root of a fuzz target: a new folder under /tmp with its "home" (where the queues
// live), made once per run and named to the system by APPCORE_ROOT. Aborts when it cannot be made.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>

inline void fuzz_sandbox_root() {
  static char dir[] = "/tmp/appcore-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  char home[64];
  snprintf(home, sizeof home, "%s/home", dir);
  if (mkdir(home, 0700) != 0) abort();
  setenv("APPCORE_ROOT", dir, 1);
}
