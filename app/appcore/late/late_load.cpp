#include "appcore/late/late_load.h"

#include <dlfcn.h>

#include "base/error_report.h"

void *late_symbol(LATE_LIBRARY &lib, const char *name) {
  void *handle = lib.pvHandle.load(std::memory_order_acquire);
  if (handle == nullptr) {
    // Two threads that get here together both open it; the second open only counts up.
    handle = dlopen(lib.pcSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char *why = dlerror();
      error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: cannot load %s: %s", lib.pcSoname,
                   why != nullptr ? why : "unknown");
    }
    lib.pvHandle.store(handle, std::memory_order_release);
  }
  void *symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_EXIT, "appcore: %s has no %s", lib.pcSoname, name);
  }
  return symbol;
}
