// Fuzz target: the lock file of the root as a start reads the holder's pid from it (a file another
// instance wrote, or anything left there): the decimal digits at its start, at most ten, or "?".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "appcore/root_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string pid = root_lock_holder_of(text);
  size_t digits = 0;
  while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (pid != (digits == 0 ? std::string("?") : text.substr(0, digits))) abort();
  return 0;
}
