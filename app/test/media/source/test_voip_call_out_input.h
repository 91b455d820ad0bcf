// What the outgoing call test and the multi-call test both take from the line and the VoIP profile
// to start a call: the own address, a registrar or proxy as texts, the chosen number suffix, and
// text put into a zero-filled field of the call-start body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/ip_addr_func.h"
#include "common_lib/net/ip_records.h"
#include "test/media/source/test_voip_call_out_uri.h"
#include "test/media/source/test_voip_profile.h"

// The own address as text and the destination's kind: the source address for an IPv6
// destination, else the line's IPv4 address.
uint8_t voip_call_own_address(const VL_IP_INFO_TYPE &line, const char *dest, char out[IPV6_ADDR_STR_SIZE]);

// The texts of a registrar or proxy block of the profile.
struct VOIP_SERVER_TEXTS_TYPE {
  char acIpv4[IP_ADDR_STR_SIZE];
  char acIpv6[IPV6_ADDR_STR_SIZE];
  char acName[VOIP_SERVER_NAME_SIZE + 1];
};
// The block of field f as texts (into t) and as the URI builder's server (into s, pointing into t).
void voip_call_server_of(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, VOIP_SERVER_TEXTS_TYPE *t,
                         VOIP_SERVER_TYPE *s);

// The profile's chosen number suffix into suffix (NUL-terminated, left as it is when the index is
// out of range); false for an index out of range.
bool voip_call_number_suffix(const VOIP_PROFILE_TYPE &p, char (&suffix)[VOIP_NUMBER_SUFFIX_SIZE + 1]);

// Appends text to the zero-filled field, whose first `room` bytes may carry characters (the field
// stays NUL-terminated when it is longer than room).
void voip_call_put_text(uint8_t *field, std::size_t room, const char *text);
