// The digest of a configuration copy. Every holder applies the same messages, so every holder's
// copy must come out byte for byte the same; comparing the digests that the holders log when the
// full configuration is complete shows a holder that converted an item twice, missed a message or
// applied it elsewhere.
#include <cstddef>
#include <cstring>

#include "common_lib/configuration/source/configuration.h"

namespace {

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

// FNV_PRIME to the power k (modulo 2^64, as the hash multiplies).
uint64_t prime_power(std::size_t k) {
  uint64_t r = 1;
  for (uint64_t b = FNV_PRIME; k != 0; k >>= 1, b *= b) {
    if ((k & 1) != 0) r *= b;
  }
  return r;
}

// FNV-1a over n bytes. A zero byte only multiplies by the prime, and most of a copy is zero (unused
// lines, profiles and the rest of each text field): a run of k zero bytes is found a word at a
// time and multiplies by the prime's k-th power at once, which gives the same hash in a fraction of
// the time of a multiplication per byte.
uint64_t add(uint64_t h, const uint8_t *p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != 0) {
      h ^= p[i];
      h *= FNV_PRIME;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (uint64_t word = 0; j + sizeof word <= n; j += sizeof word) {
      memcpy(&word, p + j, sizeof word);
      if (word != 0) break;
    }
    while (j < n && p[j] == 0) ++j;
    h *= prime_power(j - i);
    i = j;
  }
  return h;
}

}  // namespace

uint64_t configuration_digest(const ALL_CONF_TYPE *copy) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(copy);
  constexpr std::size_t ptr_at = offsetof(ALL_CONF_TYPE, ptSelectedAccessProfile);
  constexpr std::size_t after_ptr = ptr_at + sizeof copy->ptSelectedAccessProfile;
  uint64_t h = add(FNV_OFFSET, bytes, ptr_at);
  // The pointer differs between processes; the record it points at is what the copy says.
  const ACCESS_PROFILE_TYPE *selected = copy->ptSelectedAccessProfile.get();
  const uint8_t index = selected == nullptr ? 0xFF : static_cast<uint8_t>(selected - copy->a1tAccessProfile);
  h = add(h, &index, 1);
  return add(h, bytes + after_ptr, sizeof(ALL_CONF_TYPE) - after_ptr);
}
