/*
 * Reads the device-tree identity bytes once and caches them in two bytes that the getters share;
 * both hardware-variant checks return false.
 */
#include "common_lib/device_identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/root_path.h"

bool is_zelvo_880_cpu() { return false; }
bool is_zelvo_r8() { return false; }

namespace {

int read_hex_byte_str_from_file(const char *device_path, uint8_t *cache, uint8_t *out) {
  // 255 marks the cache as unread, so a file holding 0xff is read again on every call. A failed
  // read leaves 255 in place, so the next call tries again.
  if (*cache == 255) {
    const std::string path = root_path(device_path);
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
      printf("<pid %d> %s: Can't open %s: %s\n", getpid(), "read_hex_byte_str_from_file", path.c_str(),
             strerror(errno));
      return 0;
    }
    unsigned char v = 0;
    // The text must start with a literal "0x"; otherwise n is not 1 and nothing is cached.
    const int n = fscanf(f, "0x%hhx", &v);
    fclose(f);
    if (n != 1) {
      printf("<pid %d> %s: Can't read hex number from %s\n", getpid(), "read_hex_byte_str_from_file", path.c_str());
      return 0;
    }
    *cache = v;
  }
  // A null out only fills the cache.
  if (out != nullptr) *out = *cache;
  return 1;
}

uint8_t g_device_id = 255;
uint8_t g_device_version = 255;

}  // namespace

int get_device_id(uint8_t *out) {
  return read_hex_byte_str_from_file("/proc/device-tree/morva,device_id", &g_device_id, out);
}
int get_device_version(uint8_t *out) {
  return read_hex_byte_str_from_file("/proc/device-tree/morva,device_version", &g_device_version, out);
}
