// Libraries that appcore loads in the module process that first calls them, not at its exec.
//
// Process 0 forks every module process, and each fork copies the mappings and page tables of every
// library process 0 has loaded; libcurl, libxml2, libcrypto and libpcap (with the thirty libraries
// they bring) are used by four modules only. appcore therefore links, in their place, functions of
// the same names that open the library on the first call (dlopen) and pass every call on to the
// library's own function. Tests and programs that link the module libraries without these get the
// libraries as usual.
#pragma once

#include <atomic>

struct LATE_LIBRARY {
  const char *pcSoname;             // as the linker would have recorded it, e.g. "libcurl.so.4"
  std::atomic<void *> pvHandle{nullptr};
};

// The address of `name` in `lib`, which is opened on the first call. A library or symbol that cannot
// be had ends the process with a log line (as a missing library would have ended the program at its
// start); it never returns NULL. Safe from any thread.
void *late_symbol(LATE_LIBRARY &lib, const char *name);

template <typename F>
F late_function(LATE_LIBRARY &lib, std::atomic<void *> &slot, const char *name) {
  void *p = slot.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = late_symbol(lib, name);
    slot.store(p, std::memory_order_release);
  }
  return reinterpret_cast<F>(p);
}

// The library's own `fn`, looked up once per process.
#define LATE_FN(lib, fn)                                       \
  ([]() {                                                      \
    static std::atomic<void *> slot{nullptr};                  \
    return late_function<decltype(&::fn)>(lib, slot, #fn);     \
  }())
