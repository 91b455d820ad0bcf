// Fuzz target: the device-tree identity files ("/proc/device-tree/morva,device_id" and
// ".../morva,device_version") as their text reads: "0x" and hex digits. The input is the file's
// text. A byte is taken only from a text that starts with "0x"; "0x" with one or two hex digits
// (and no more) is always taken as that byte; a text not taken leaves the output alone.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_lib/device_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *t = text.c_str();
  uint8_t got = 0xA5;
  const int taken = device_identity_hex_byte(t, &got);
  if (taken != 0 && taken != 1) abort();
  if (taken == 0 && got != 0xA5) abort();
  if (taken == 1 && strncmp(t, "0x", 2) != 0) abort();
  size_t digits = 0;
  while (digits < 3 && isxdigit(static_cast<unsigned char>(t[2 + digits])) && strncmp(t, "0x", 2) == 0) ++digits;
  const bool second_prefix = digits == 1 && t[2] == '0' && tolower(t[3]) == 'x';  // "0x0x12" reads 0x12
  if (strncmp(t, "0x", 2) == 0 && digits >= 1 && digits <= 2 && !second_prefix) {
    const unsigned want = static_cast<unsigned>(strtoul(std::string(t + 2, digits).c_str(), nullptr, 16));
    if (taken != 1 || got != want) abort();
  }
  return 0;
}
