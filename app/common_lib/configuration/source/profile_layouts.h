// Block tables of the profile items (IP, virtual-line, access, RFC 2544 and VoIP profiles): the
// place and length of every block come from its member in profile_records.h, the fields that
// change byte order are listed here. Only the catalogue includes this header.
#pragma once

#include <cstddef>

#include "common_lib/configuration/source/conf_catalogue.h"

namespace conf::layout {

// Expands to a SubItem of signature, member size and member offset, followed by any extra
// arguments. For example, BLOCK(4, IP_PROFILE_TYPE, tRouterSettings, table(IP_4)) gives {4,
// sizeof(tRouterSettings), offsetof(IP_PROFILE_TYPE, tRouterSettings), table(IP_4)}.
#define BLOCK(sig, Record, member, ...) \
  SubItem { sig, sizeof(Record::member), offsetof(Record, member), __VA_ARGS__ }

// ---- IP profile ----

inline constexpr FieldRun IP_4[] = {{67, 4}, {74, 2}, {79, 2}};
// Each run is read as start byte and width, followed where given by a count and a stride. So {67,
// 4} is one 4-byte field at block byte 67.
inline constexpr FieldRun IP_5[] = {{67, 4}, {74, 2}};
inline constexpr FieldRun IP_7[] = {{1, 4}, {5, 2}, {7, 2}};
// Bytes 7 and 8 of block 8 (record bytes 389 and 390) are two u8 profile indexes (iperf client and
// server), not a word.
inline constexpr FieldRun IP_8[] = {{1, 2, 3, 2}};
// {2, 2, 3, 2} gives words at bytes 2, 4 and 6, and a 4-byte field follows at byte 8.
inline constexpr FieldRun IP_9[] = {{2, 2, 3, 2}, {8, 4}};
inline constexpr FieldRun IP_11[] = {{0, 2}, {3, 2}, {5, 4}};
inline constexpr FieldRun IP_12[] = {{3, 2}, {7, 2}, {17, 2}, {22, 4}};
inline constexpr FieldRun IP_14[] = {{3, 4}, {7, 2}};
// {62, 2, 8, 2} covers eight words at bytes 62 to 77, and {97, 2, 8, 2} covers bytes 97 to 112,
// directly before the 4-byte field at 113.
inline constexpr FieldRun IP_16[] = {
    {1, 4},  {8, 2},  {10, 4},        {14, 2}, {21, 2}, {33, 2},  {38, 2},         {42, 2},  {57, 2},
    {62, 2, 8, 2},    {80, 4},        {86, 4}, {97, 2, 8, 2},     {113, 4},        {117, 4}, {122, 2},
};
// Shared by blocks whose only multi-byte field is a word at byte 0 or byte 1.
inline constexpr FieldRun WORD_0[] = {{0, 2}};
inline constexpr FieldRun WORD_1[] = {{1, 2}};

// The entries are not in signature order: 6 follows 0, and 10 follows 5. A block without a table
// keeps its bytes as they arrive.
inline constexpr SubItem IP_PROFILE[] = {
    BLOCK(0, IP_PROFILE_TYPE, abBlock0),
    BLOCK(6, IP_PROFILE_TYPE, abBlock6),
    BLOCK(1, IP_PROFILE_TYPE, atLines),
    BLOCK(2, IP_PROFILE_TYPE, abBlock2),
    BLOCK(3, IP_PROFILE_TYPE, abBlock3),
    BLOCK(4, IP_PROFILE_TYPE, tRouterSettings, table(IP_4)),
    BLOCK(5, IP_PROFILE_TYPE, tBaseSettings, table(IP_5)),
    BLOCK(10, IP_PROFILE_TYPE, tRfc2544Ref),
    BLOCK(7, IP_PROFILE_TYPE, abBlock7, table(IP_7)),
    BLOCK(8, IP_PROFILE_TYPE, abBlock8, table(IP_8)),
    BLOCK(9, IP_PROFILE_TYPE, abBlock9, table(IP_9)),
    BLOCK(11, IP_PROFILE_TYPE, abAtmPing, table(IP_11)),
    BLOCK(12, IP_PROFILE_TYPE, abBlock12, table(IP_12)),
    BLOCK(13, IP_PROFILE_TYPE, abBlock13),
    BLOCK(14, IP_PROFILE_TYPE, abBlock14, table(IP_14)),
    BLOCK(15, IP_PROFILE_TYPE, abBlock15),
    BLOCK(16, IP_PROFILE_TYPE, abBlock16, table(IP_16)),
    BLOCK(17, IP_PROFILE_TYPE, tTwoPortRefs),
    BLOCK(18, IP_PROFILE_TYPE, abBlock18),
    BLOCK(19, IP_PROFILE_TYPE, abBlock19),
    BLOCK(20, IP_PROFILE_TYPE, abBlock20, table(WORD_0)),
    BLOCK(21, IP_PROFILE_TYPE, abBlock21, table(WORD_1)),
    BLOCK(22, IP_PROFILE_TYPE, abBlock22),
    BLOCK(23, IP_PROFILE_TYPE, abBlock23),
};

// ---- virtual-line record ----

inline constexpr FieldRun VL_5[] = {{1, 2}, {5, 2}};
inline constexpr FieldRun VL_10[] = {{58, 4}};
// Two runs of eight words each: bytes 1 to 16 and bytes 18 to 33.
inline constexpr FieldRun VL_21[] = {{1, 2, 8, 2}, {18, 2, 8, 2}};
// Sixteen consecutive words, covering bytes 0 to 31.
inline constexpr FieldRun VL_22[] = {{0, 2, 16, 2}};
inline constexpr FieldRun VL_20[] = {{6, 2, 8, 2}, {22, 4}, {26, 4}, {31, 2}};

// Signatures 12 to 14 are the three elements of atDhcpOption, and block 8 is listed after them.
inline constexpr SubItem VIRTUAL_PROFILE[] = {
    BLOCK(0, VIRTUAL_PROFILE_TYPE, tAccount),
    BLOCK(1, VIRTUAL_PROFILE_TYPE, bPppProfileIndex),
    BLOCK(2, VIRTUAL_PROFILE_TYPE, tMobileRadio),
    BLOCK(3, VIRTUAL_PROFILE_TYPE, tRouteGateway),
    BLOCK(4, VIRTUAL_PROFILE_TYPE, tAtm, table(WORD_1)),
    BLOCK(5, VIRTUAL_PROFILE_TYPE, tVlan, table(VL_5)),
    BLOCK(6, VIRTUAL_PROFILE_TYPE, bConnectionType),
    BLOCK(7, VIRTUAL_PROFILE_TYPE, atNameServer),
    BLOCK(9, VIRTUAL_PROFILE_TYPE, tIpv4),
    BLOCK(10, VIRTUAL_PROFILE_TYPE, tDhcpServer, table(VL_10)),
    BLOCK(11, VIRTUAL_PROFILE_TYPE, tDhcpClient, table(WORD_0)),
    BLOCK(12, VIRTUAL_PROFILE_TYPE, atDhcpOption[0]),
    BLOCK(13, VIRTUAL_PROFILE_TYPE, atDhcpOption[1]),
    BLOCK(14, VIRTUAL_PROFILE_TYPE, atDhcpOption[2]),
    BLOCK(8, VIRTUAL_PROFILE_TYPE, tDhcpOptionNumbered),
    BLOCK(15, VIRTUAL_PROFILE_TYPE, tAftr),
    BLOCK(16, VIRTUAL_PROFILE_TYPE, tDhcpv6),
    BLOCK(21, VIRTUAL_PROFILE_TYPE, tIpv6, table(VL_21)),
    BLOCK(22, VIRTUAL_PROFILE_TYPE, tIpv6NameServers, table(VL_22)),
    BLOCK(17, VIRTUAL_PROFILE_TYPE, bCapture),
    BLOCK(18, VIRTUAL_PROFILE_TYPE, bIpVersion),
    BLOCK(19, VIRTUAL_PROFILE_TYPE, tServices),
    BLOCK(20, VIRTUAL_PROFILE_TYPE, tBgp, table(VL_20)),
};
// virtual_profile_stored uses both signatures. Storing block 16 resets the line's IPv6 settings.
// Storing block 17 recomputes the line flags once the full configuration is in and an access
// profile is selected.
inline constexpr uint16_t VL_DHCPV6_BLOCK = 16;
inline constexpr uint16_t VL_CAPTURE_BLOCK = 17;

// ---- access profile ----

inline constexpr uint16_t ACCESS_SETTINGS_BLOCK = 1;
// When this block is stored, access_record_stored runs phys_config_stored, which sets
// bPhysDerived.
inline constexpr uint16_t ACCESS_PROFILE_PHYS_CONFIG_ID = 2;

// The word at block byte 17 is a number only for these access types; for the others the two
// bytes stay as the menu sent them.
inline constexpr FieldRun ACCESS_1[] = {{17, 2}};
// Picks the list from the bAccess byte already in the raw record. The access type in block 0 must
// therefore arrive first, or block 1 is turned by the old type. For example, access type 4 gets an
// empty list, and the word at byte 17 stays as sent.
static constexpr FieldList access_settings_fields(const uint8_t *record) {
  switch (record[offsetof(ACCESS_PROFILE_TYPE, bAccess)]) {
    case 0: case 1: case 2: case 3: case 9: case 10: case 11: case 12: case 13: case 16: case 18: case 20:
      return table(ACCESS_1);
    default:
      return {};
  }
}

// The physical settings by the access type the record holds when they arrive.
inline constexpr FieldRun PHYS_0[] = {{6, 4, 8, 4}};
inline constexpr FieldRun PHYS_1[] = {{62, 4, 6, 4}};
inline constexpr FieldRun PHYS_11[] = {{6, 4, 8, 4}, {62, 4, 6, 4}};
inline constexpr FieldRun PHYS_12[] = {{92, 4, 6, 4}};
inline constexpr FieldRun PHYS_16[] = {{0, 2}};
// phys_config_stored logs any access type from 22 upward.
inline constexpr uint8_t NOF_ACCESS_TYPES = 22;  // 0 to 21; above them the settings are not understood
// Only access types 0, 1, 11, 12 and 16 have lists. PHYS_11 joins PHYS_0 and PHYS_1: eight 4-byte
// fields from byte 6, and six from byte 62.
static constexpr FieldList access_phys_fields(const uint8_t *record) {
  switch (record[offsetof(ACCESS_PROFILE_TYPE, bAccess)]) {
    case 0: return table(PHYS_0);
    case 1: return table(PHYS_1);
    case 11: return table(PHYS_11);
    case 12: return table(PHYS_12);
    case 16: return table(PHYS_16);
    default: return {};
  }
}

// Blocks 1 and 2 also pass a selector that chooses the field list from the record's access type.
// Block 2 has no fixed list of its own.
inline constexpr SubItem ACCESS_PROFILE[] = {
    BLOCK(0, ACCESS_PROFILE_TYPE, bAccess),
    BLOCK(ACCESS_SETTINGS_BLOCK, ACCESS_PROFILE_TYPE, tSettings, table(ACCESS_1), 0, 0, access_settings_fields),
    BLOCK(ACCESS_PROFILE_PHYS_CONFIG_ID, ACCESS_PROFILE_TYPE, abPhysConfig, {}, 0, 0, access_phys_fields),
    BLOCK(3, ACCESS_PROFILE_TYPE, tLongTermTrace, table(WORD_0)),
    BLOCK(4, ACCESS_PROFILE_TYPE, abBlock4),
    BLOCK(5, ACCESS_PROFILE_TYPE, abBlock5),
};

// ---- RFC 2544 profile ----

inline constexpr FieldRun RFC_1[] = {{8, 2}, {12, 2}, {17, 2}};
// {10, 2, 8, 2} covers words at bytes 10 to 25, and {55, 2, 8, 2} covers words at bytes 55 to 70.
inline constexpr FieldRun RFC_2[] = {{10, 2, 8, 2}, {38, 4}, {44, 4}, {55, 2, 8, 2}, {71, 4}, {75, 4}, {80, 2}};
inline constexpr FieldRun RFC_3[] = {{0, 2}, {2, 2}};
// Four groups of 31 bytes.
inline constexpr FieldRun RFC_GROUPS[] = {
    {0, 2, 4, 31}, {3, 4, 4, 31}, {8, 4, 4, 31}, {13, 4, 4, 31}, {17, 4, 4, 31}, {22, 4, 4, 31}, {27, 4, 4, 31},
};
// Used by both block 7 and block 9, in the same way that RFC_10 serves blocks 10 and 12.
inline constexpr FieldRun RFC_7[] = {{3, 4}, {7, 2}, {11, 4}};
inline constexpr FieldRun RFC_8[] = {{3, 4}, {7, 2}, {10, 4}, {14, 2}};
inline constexpr FieldRun RFC_10[] = {{2, 2}, {6, 4}, {10, 2}};
inline constexpr FieldRun RFC_11[] = {{2, 2}};

// Blocks 5 and 6 share RFC_GROUPS. Each group is 31 bytes, so {3, 4, 4, 31} gives 4-byte fields at
// bytes 3, 34, 65 and 96.
inline constexpr SubItem RFC2544_PROFILE[] = {
    BLOCK(0, RFC2544_PROFILE_TYPE, abBlock0),
    BLOCK(1, RFC2544_PROFILE_TYPE, abBlock1, table(RFC_1)),
    BLOCK(2, RFC2544_PROFILE_TYPE, abBlock2, table(RFC_2)),
    BLOCK(3, RFC2544_PROFILE_TYPE, abBlock3, table(RFC_3)),
    BLOCK(4, RFC2544_PROFILE_TYPE, abBlock4),
    BLOCK(5, RFC2544_PROFILE_TYPE, abBlock5, table(RFC_GROUPS)),
    BLOCK(6, RFC2544_PROFILE_TYPE, abBlock6, table(RFC_GROUPS)),
    BLOCK(7, RFC2544_PROFILE_TYPE, abBlock7, table(RFC_7)),
    BLOCK(8, RFC2544_PROFILE_TYPE, abBlock8, table(RFC_8)),
    BLOCK(9, RFC2544_PROFILE_TYPE, abBlock9, table(RFC_7)),
    BLOCK(10, RFC2544_PROFILE_TYPE, abBlock10, table(RFC_10)),
    BLOCK(11, RFC2544_PROFILE_TYPE, abBlock11, table(RFC_11)),
    BLOCK(12, RFC2544_PROFILE_TYPE, abBlock12, table(RFC_10)),
    BLOCK(13, RFC2544_PROFILE_TYPE, abBlock13),
};

// ---- VoIP profile (no longs) ----

inline constexpr FieldRun VOIP_0[] = {{142, 2}, {144, 2}, {147, 2, 4, 2}, {214, 2}, {216, 2}};
// Every run in the VoIP tables has width 2.
inline constexpr FieldRun VOIP_1[] = {{6, 2, 8, 2}};
inline constexpr FieldRun VOIP_2[] = {{6, 2, 8, 2}, {72, 2}};
inline constexpr FieldRun VOIP_7[] = {{0, 2}, {2, 2}};

inline constexpr SubItem VOIP_PROFILE[] = {
    BLOCK(0, VOIP_PROFILE_TYPE, abBlock0, table(VOIP_0)),
    BLOCK(1, VOIP_PROFILE_TYPE, abBlock1, table(VOIP_1)),
    BLOCK(2, VOIP_PROFILE_TYPE, abBlock2, table(VOIP_2)),
    BLOCK(3, VOIP_PROFILE_TYPE, abBlock3),
    BLOCK(4, VOIP_PROFILE_TYPE, abBlock4),
    BLOCK(5, VOIP_PROFILE_TYPE, abBlock5),
    BLOCK(6, VOIP_PROFILE_TYPE, abBlock6),
    BLOCK(7, VOIP_PROFILE_TYPE, abBlock7, table(VOIP_7)),
    BLOCK(8, VOIP_PROFILE_TYPE, abBlock8),
    BLOCK(9, VOIP_PROFILE_TYPE, abBlock9),
    BLOCK(10, VOIP_PROFILE_TYPE, abBlock10, table(WORD_1)),
    BLOCK(11, VOIP_PROFILE_TYPE, abBlock11, table(WORD_1)),
    BLOCK(12, VOIP_PROFILE_TYPE, abBlock12),
    BLOCK(13, VOIP_PROFILE_TYPE, abBlock13),
    BLOCK(14, VOIP_PROFILE_TYPE, abBlock14),
    BLOCK(15, VOIP_PROFILE_TYPE, abBlock15),
    BLOCK(16, VOIP_PROFILE_TYPE, abBlock16),
    BLOCK(17, VOIP_PROFILE_TYPE, abBlock17),
    BLOCK(18, VOIP_PROFILE_TYPE, abBlock18),
    BLOCK(19, VOIP_PROFILE_TYPE, abBlock19),
};

#undef BLOCK

// What storing a block of a profile sets off (profile_receivers.cpp).
void ip_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig);
void virtual_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig);
void access_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig);
// Ignores the index and always works on the record at ACCESS_PROFILE_HW_BASIS.
void hw_basis_access_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig);
// Refreshes each RFC 2544 test-line set whose reference in the selected IP profile names this
// index.
void rfc2544_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig);

}  // namespace conf::layout
