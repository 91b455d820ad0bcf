// Where the VoIP call tests find their settings in the configuration: the fields of the VoIP
// profile (VOIP_PROFILE_CONFIGURATION_ID, by block and byte within the block) and the IP profile's
// VoIP bytes. The fields the SIP user agent's option file reads keep their places; the others sit
// in places of the same width that no reader uses, u16 values on the profile's word positions (the
// configuration converts those from the menu's byte order).
//
// | block | byte | width   | field                                                   |
// |-------|------|---------|---------------------------------------------------------|
// | 0     | 1    | 50      | user name (the account's number)                        |
// | 0     | 92   | 50      | identity text (the display name)                        |
// | 0     | 147  | u16     | fixed jitter-buffer value                               |
// | 0     | 149  | 3 x u16 | adaptive jitter-buffer values (-j, -f, -g)              |
// | 0     | 155  | u8      | jitter-buffer mode (1 = adaptive)                       |
// | 0     | 214  | u16     | jitter threshold, ms (0xFFFD = none)                    |
// | 0     | 216  | u16     | loss threshold, 0.1 % (0xFFFD = none)                   |
// | 1     | 0    | 72      | registrar: used, kind, IPv4, IPv6, name (50)            |
// | 2     | 0    | 74      | outbound proxy: the same, then its port                 |
// | 5     | 0    | 41      | domain                                                  |
// | 7     | 4    | u8      | transport: 1 TCP, 3 TLS, else plain                     |
// | 11    | 1    | u16     | jitter-buffer emulator value (-b)                       |
// | 12    | 0    | u8      | number flag (trunking used)                             |
// | 12    | 1    | 31      | number base                                             |
// | 12    | 32   | u8      | number suffix index (0..3)                              |
// | 12    | 33   | 4 x 5   | number suffix table                                     |
// | 12    | 53   | u8      | number mark flag                                        |
// | 16    | 0    | u8      | line-address mode flag (via own IP)                     |
// | 18    | 0    | u8      | alternative identity flag                               |
// | 18    | 1    | 50      | alternative identity                                    |
// | 19    | 2    | u8      | TR-069 VoIP configuration flag                          |
// | 19    | 3    | u8      | MOS threshold, MOS x 10 (0xFD = none)                   |
// | 19    | 4    | u8      | engine line byte                                        |
// | 19    | 5    | u8      | call option byte                                        |
//
// IP profile: byte 187 (block 2) the VoIP profile's index; block 3 (byte 188) the eight QoS bytes
// {RTP marking type, RTP value type 0, RTP value type 1, RTP VLAN priority, the same four for SIP},
// its byte 8 the index of the VoIP destination entry (VOIP_DESTINATION_CONFIGURATION_ID) and its
// byte 9 the incoming auto test's setting. The outgoing auto test (type 19) takes its destination
// entry from block 3 byte 10, which the device's test menu sets for every profile alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

struct VOIP_PROFILE_FIELD_TYPE {
  uint8_t bBlock;
  uint8_t bAt;
  uint8_t bWidth;  // bytes; a text of this width need not end in NUL
};

namespace voip_field {
inline constexpr VOIP_PROFILE_FIELD_TYPE USER{0, 1, 50}, IDENTITY{0, 92, 50}, JB_FIXED{0, 147, 2},
    JB_ADAPTIVE{0, 149, 6}, JB_MODE{0, 155, 1}, JITTER_THRESHOLD{0, 214, 2}, LOSS_THRESHOLD{0, 216, 2},
    REGISTRAR{1, 0, 72}, PROXY{2, 0, 74}, DOMAIN{5, 0, 41}, TRANSPORT{7, 4, 1}, EMULATOR_VALUE{11, 1, 2},
    NUMBER_FLAG{12, 0, 1}, NUMBER_BASE{12, 1, 31}, NUMBER_SUFFIX_INDEX{12, 32, 1}, NUMBER_SUFFIXES{12, 33, 20},
    NUMBER_MARK{12, 53, 1}, LINE_ADDRESS_MODE{16, 0, 1}, ALT_IDENTITY_FLAG{18, 0, 1}, ALT_IDENTITY{18, 1, 50},
    TR069{19, 2, 1}, MOS_THRESHOLD{19, 3, 1}, ENGINE_LINE{19, 4, 1}, CALL_OPTION{19, 5, 1};
}  // namespace voip_field

inline constexpr std::size_t VOIP_NUMBER_SUFFIX_SIZE = 5, VOIP_NOF_NUMBER_SUFFIXES = 4;
// Within the registrar and proxy blocks.
inline constexpr std::size_t VOIP_SERVER_USED_AT = 0, VOIP_SERVER_KIND_AT = 1, VOIP_SERVER_IPV4_AT = 2,
                             VOIP_SERVER_IPV6_AT = 6, VOIP_SERVER_NAME_AT = 22, VOIP_SERVER_NAME_SIZE = 50;

// IP profile bytes: the VoIP profile's index, the QoS marking, the destination list's index (block
// 13) and the incoming auto test's setting (block 15). The outgoing auto test (type 19) takes its
// destination from a device-wide index that no record places; it is kept in a spare byte of block 3
// (196..199 follow the QoS marking unused) until the configuration gives it a place.
inline constexpr std::size_t VOIP_IP_PROFILE_INDEX_AT = 187, VOIP_IP_QOS_AT = 188, VOIP_IP_QOS_SIZE = 8,
                             VOIP_IP_DESTINATION_AT = 441, VOIP_IP_AUTO_TEST_AT = 451,
                             VOIP_IP_AUTO_DESTINATION_AT = 198;
inline constexpr std::size_t VOIP_NOF_DESTINATIONS = 100, VOIP_DESTINATION_SIZE = 50;

// The field's first byte in the profile (every table row lies inside its block).
const uint8_t *voip_profile_field(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f);
uint8_t voip_profile_u8(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f);
uint16_t voip_profile_u16(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, std::size_t index = 0);
// A text field copied NUL-terminated into out (size at least the width + 1), cut at its width.
void voip_profile_text(const VOIP_PROFILE_TYPE &p, const VOIP_PROFILE_FIELD_TYPE &f, char *out);

// The VoIP profile of conf that the IP profile ip names; NULL without an IP profile or for an index
// out of range.
const VOIP_PROFILE_TYPE *voip_profile_of(const ALL_CONF_TYPE &conf, const IP_PROFILE_TYPE *ip);
// The destination entry of conf (NUL-terminated, cut at 50 characters) the IP profile ip names
// (auto: the outgoing auto test's entry); empty when none.
void voip_destination_of(const ALL_CONF_TYPE &conf, const IP_PROFILE_TYPE *ip, bool auto_test,
                         char out[VOIP_DESTINATION_SIZE + 1]);
