// A scratch folder for a benchmark's queues or sandbox root, made once per run and removed at the
// run's end with whatever was left in it. Only the benchmark process itself removes it: a forked
// child that ends by exit() runs the same exit handlers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace benchroot {

// A fresh folder named after `pattern` (mkdtemp's, "...XXXXXX"); aborts when none can be made.
inline std::string make(const char *pattern) {
  static std::string dirs[4];
  static int count = 0;
  static pid_t owner = getpid();
  if (count == 4) abort();
  std::string &dir = dirs[count++];
  dir = pattern;
  if (mkdtemp(dir.data()) == nullptr) abort();
  if (count == 1) {
    atexit([] {
      if (getpid() != owner) return;
      for (int i = 0; i < count; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(dirs[i], ec);
      }
    });
  }
  return dir;
}

}  // namespace benchroot
