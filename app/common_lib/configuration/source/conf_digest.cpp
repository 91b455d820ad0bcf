// The digest of a configuration copy. Every holder applies the same messages, so every holder's
// copy must come out byte for byte the same; comparing the digests that the holders log when the
// full configuration is complete shows a holder that converted an item twice, missed a message or
// applied it elsewhere.
#include <cstddef>

#include "common_lib/configuration/source/configuration.h"

namespace {

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

uint64_t add(uint64_t h, const uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= FNV_PRIME;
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
