// What the outgoing call and multi-call tests take from the line and the profile; see the header.
#include "test/media/source/test_voip_call_out_input.h"

#include <arpa/inet.h>

#include <cstring>

#include "common_lib/net/ipv6_func.h"

// Parses dest as an IPv6 literal first; on success, find_ipv6_src_addr picks the source from the
// line's IPv6 addresses and link-local address. Any other destination gets the line's IPv4
// address, and the return value only tells an IPv4 literal from a name.
uint8_t voip_call_own_address(const VL_IP_INFO_TYPE &line, const char *dest, char out[IPV6_ADDR_STR_SIZE]) {
  in6_addr d6{};
  if (inet_pton(AF_INET6, dest, &d6) == 1) {
    IPV6_ADDR_NUMB_TYPE d;
    std::memcpy(&d, &d6, sizeof d);
    const IPV6_ADDR_NUMB_TYPE src = find_ipv6_src_addr(line.a1tIpv6Addr, &line.tLinkLocal, &d);
    inet_ntop(AF_INET6, &src, out, IPV6_ADDR_STR_SIZE);
    return VOIP_ADDR_IPV6;
  }
  ip_addr_numb_to_str(out, &line.tIpAddr);
  in_addr d4{};
  return inet_pton(AF_INET, dest, &d4) == 1 ? VOIP_ADDR_IPV4 : VOIP_ADDR_NAME;
}

// s points into t, so t must outlive any use of s. The profile's name may fill all
// VOIP_SERVER_NAME_SIZE bytes without a NUL, hence strnlen and the terminator in acName's extra
// byte.
void voip_call_server_of(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, VOIP_SERVER_TEXTS_TYPE *t,
                         VOIP_SERVER_TYPE *s) {
  const uint8_t *b = voip_profile_field(p, f);
  IP_ADDR_NUMB_TYPE v4;
  std::memcpy(&v4, b + VOIP_SERVER_IPV4_AT, sizeof v4);
  ip_addr_numb_to_str(t->acIpv4, &v4);
  inet_ntop(AF_INET6, b + VOIP_SERVER_IPV6_AT, t->acIpv6, sizeof t->acIpv6);
  const std::size_t n = strnlen(reinterpret_cast<const char *>(b + VOIP_SERVER_NAME_AT), VOIP_SERVER_NAME_SIZE);
  std::memcpy(t->acName, b + VOIP_SERVER_NAME_AT, n);
  t->acName[n] = '\0';
  *s = {b[VOIP_SERVER_USED_AT], b[VOIP_SERVER_KIND_AT], t->acIpv4, t->acIpv6, t->acName};
}

bool voip_call_number_suffix(const VOIP_PROFILE_TYPE &p, char (&suffix)[VOIP_NUMBER_SUFFIX_SIZE + 1]) {
  const uint8_t index = voip_profile_u8(p, voip_field::NUMBER_SUFFIX_INDEX);
  if (index >= VOIP_NOF_NUMBER_SUFFIXES) return false;
  // Suffixes are packed VOIP_NUMBER_SUFFIX_SIZE bytes apart, so index 2 starts at 2 *
  // VOIP_NUMBER_SUFFIX_SIZE.
  const char *s = reinterpret_cast<const char *>(voip_profile_field(p, voip_field::NUMBER_SUFFIXES)) +
                  index * VOIP_NUMBER_SUFFIX_SIZE;
  std::memcpy(suffix, s, strnlen(s, VOIP_NUMBER_SUFFIX_SIZE));
  return true;
}

void voip_call_put_text(uint8_t *field, std::size_t room, const char *text) {
  const std::size_t used = strnlen(reinterpret_cast<const char *>(field), room);
  // Writes no terminator and relies on the zero fill. With room 10 already holding "abc", at most
  // 7 characters of text are taken.
  const std::size_t n = strnlen(text, room - used);
  std::memcpy(field + used, text, n);
}
