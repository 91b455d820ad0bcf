/*
 * Reads the VoIP profile's fields and the IP profile's VoIP bytes from the configuration. Every
 * field read goes through block(), which turns a block number into the start of the profile's
 * matching member, and then adds the field's byte offset. Texts are copied cut at their width and
 * ended with NUL. The static asserts at the end tie the header's raw offsets to the IP profile's
 * layout, so a change to that layout stops the build instead of shifting the reads.
 */
#include "test/media/source/test_voip_profile.h"

#include <cstring>

#include "base/byteorder.h"

namespace {

// The start of each block of the VoIP profile, in the record's order.
const uint8_t *block(const VOIP_PROFILE_TYPE &p, uint8_t b) {
  // Listed in block order 0..19; b must be below 20, and this function does not check it.
  const uint8_t *const starts[] = {p.abBlock0,  p.abBlock1,  p.abBlock2,  p.abBlock3,  p.abBlock4,
                                   p.abBlock5,  p.abBlock6,  p.abBlock7,  p.abBlock8,  p.abBlock9,
                                   p.abBlock10, p.abBlock11, p.abBlock12, p.abBlock13, p.abBlock14,
                                   p.abBlock15, p.abBlock16, p.abBlock17, p.abBlock18, p.abBlock19};
  return starts[b];
}

}  // namespace

const uint8_t *voip_profile_field(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f) {
  return block(p, f.bBlock) + f.bAt;
}

uint8_t voip_profile_u8(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f) {
  return *voip_profile_field(p, f);
}

uint16_t voip_profile_u16(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, std::size_t index) {
  // The index is checked against the width: JB_ADAPTIVE (width 6) with index 2 reads bytes 4..5
  // big-endian, since 2*2+2 = 6 ≤ 6; index 3 gives 8 > 6 and returns 0.
  return 2 * index + 2 <= f.bWidth ? get_be16(voip_profile_field(p, f) + 2 * index) : 0;
}

void voip_profile_text(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, char *out) {
  const uint8_t *t = voip_profile_field(p, f);
  const std::size_t n = strnlen(reinterpret_cast<const char *>(t), f.bWidth);
  std::memcpy(out, t, n);
  out[n] = '\0';
}

const VOIP_PROFILE_TYPE *voip_profile_of(const ALL_CONF_TYPE &conf, const IP_PROFILE_TYPE *ip) {
  if (ip == nullptr) return nullptr;
  // The index byte at 187 selects the profile; an index at or above NOF_VOIP_PROFILES gives NULL.
  const uint8_t index = reinterpret_cast<const uint8_t *>(ip)[VOIP_IP_PROFILE_INDEX_AT];
  return index < NOF_VOIP_PROFILES ? &conf.a1tVoipProfile[index] : nullptr;
}

void voip_destination_of(const ALL_CONF_TYPE &conf, const IP_PROFILE_TYPE *ip, bool auto_test,
                         char out[VOIP_DESTINATION_SIZE + 1]) {
  out[0] = '\0';
  if (ip == nullptr) return;
  const uint8_t index =
      reinterpret_cast<const uint8_t *>(ip)[auto_test ? VOIP_IP_AUTO_DESTINATION_AT : VOIP_IP_DESTINATION_AT];
  // An index of 100 or more leaves out empty.
  if (index >= VOIP_NOF_DESTINATIONS) return;
  const uint8_t *d = conf.a1tVoipDestination[index];
  const std::size_t n = strnlen(reinterpret_cast<const char *>(d), VOIP_DESTINATION_SIZE);
  std::memcpy(out, d, n);
  out[n] = '\0';
}

// These fail the build if the IP profile's layout moves away from the header's byte offsets.
static_assert(offsetof(IP_PROFILE_TYPE, abBlock2) == VOIP_IP_PROFILE_INDEX_AT);
static_assert(offsetof(IP_PROFILE_TYPE, abBlock3) == VOIP_IP_QOS_AT);
static_assert(offsetof(IP_PROFILE_TYPE, abBlock13) == VOIP_IP_DESTINATION_AT);
static_assert(offsetof(IP_PROFILE_TYPE, abBlock15) == VOIP_IP_AUTO_TEST_AT);
static_assert(VOIP_IP_AUTO_DESTINATION_AT < VOIP_IP_QOS_AT + sizeof(IP_PROFILE_TYPE::abBlock3));
static_assert(sizeof(ALL_CONF_TYPE::a1tVoipDestination) == VOIP_NOF_DESTINATIONS * VOIP_DESTINATION_SIZE);
