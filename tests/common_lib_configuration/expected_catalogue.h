// The item catalogue the menu and the system share, written out by hand for the tests:
// form, payload length, table size, the store member each id fills and the converted fields
// ("w6" is a u16 at payload offset 6, "l51" a u32 at 51).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

namespace expect {

// One entry per configuration id. For a plain or indexed item, payload_positions puts byte k at
// member + index * stride + at + k, e.g. id 58 record 3 byte 0 at the a1tIpAddress offset + 213.
struct Item {
  // Ids run ascending, each once, with 50 absent. Ids 69, 86 and 87 all use a1tAccessProfile: 86
  // writes two bytes at 287 of each 290-byte record, and 87 a single record, the one at 101 * 290.
  uint16_t id;
  // 'S' and 'X' entries have length 0 and take their layout from SUBS by sig. Every 'P' and 'I'
  // entry except 86 has a length equal to its stride.
  char form;          // 'P' plain, 'I' indexed, 'S' selector, 'X' index and selector
  uint16_t length;    // payload after the index (plain and indexed)
  uint16_t records;   // table size
  std::size_t member; // where the record (or the table) starts in ALL_CONF_TYPE
  uint16_t stride;    // record size
  uint16_t at;        // payload position in the record
  // Space-separated: 'w' a u16 and 'l' a u32 at the payload offset that follows. For id 29, "w27
  // w29 l51" gives u16s at 27 and 29 and a u32 at 51 to 54 of its 107 bytes. The order is free; id
  // 46 lists its u32s first.
  const char *fields;
};

// Store offset of a member, undefined again after ITEMS so it reaches no includer.
#define M(m) offsetof(ALL_CONF_TYPE, m)

// Every 'P' and 'S' entry has one record; indexed tables hold from 3 (e.g. 55, 56, 64) up to 250
// (id 65) records.
inline constexpr Item ITEMS[] = {
    {0, 'P', 18, 1, M(tDeviceAttributes), 18, 0, "w6"},
    {1, 'P', 9, 1, M(tGeneral), 9, 0, ""},
    {2, 'P', 7, 1, M(tMac), 7, 0, ""},
    {3, 'I', 25, 12, M(a1tCallingNumbers), 25, 0, ""},
    {4, 'P', 12, 1, M(tVolume), 12, 0, ""},
    {5, 'P', 15, 1, M(tBert), 15, 0, "w4"},
    {6, 'P', 1, 1, M(tRcMeasuring), 1, 0, ""},
    {7, 'P', 10, 1, M(tPots), 10, 0, "w3 w5 w8"},
    {8, 'P', 2, 1, M(tPri), 2, 0, ""},
    {9, 'P', 1, 1, M(tBri), 1, 0, ""},
    {10, 'P', 69, 1, M(tIsdn), 69, 0, "w66"},
    {11, 'P', 12, 1, M(tVncServer), 12, 0, ""},
    {12, 'P', 3, 1, M(tDmtScope), 3, 0, ""},
    {13, 'P', 2, 1, M(tTdr), 2, 0, ""},
    {14, 'P', 124, 1, M(tKeypadInfo), 124, 0, ""},
    {15, 'P', 4, 1, M(tPesq), 4, 0, ""},
    {16, 'P', 46, 1, M(tSubaddress), 46, 0, ""},
    {17, 'P', 163, 1, M(tUui), 163, 0, ""},
    {18, 'S', 0, 1, M(tX31), 331, 0, ""},
    {19, 'P', 81, 1, M(tBertNx64Ch), 81, 0, ""},
    {20, 'P', 93, 1, M(tUserSpecCip), 93, 0, ""},
    {21, 'P', 180, 1, M(tInstaller), 180, 0, ""},
    {22, 'P', 2, 1, M(tGraph), 2, 0, ""},
    {23, 'P', 2, 1, M(tScreenshot), 2, 0, ""},
    {24, 'P', 2, 1, M(tCableTest), 2, 0, ""},
    {25, 'P', 2, 1, M(tEthLedBlinking), 2, 0, ""},
    {26, 'P', 9, 1, M(tLqtTest), 9, 0, ""},
    {27, 'P', 79, 1, M(tMp), 79, 0, ""},
    {28, 'P', 1, 1, M(tIpVersionTest), 1, 0, ""},
    {29, 'P', 107, 1, M(tWireKit), 107, 0, "w27 w29 l51"},
    {30, 'P', 5, 1, M(tDeviceTest), 5, 0, ""},
    {31, 'P', 23, 1, M(tManagementInterface), 23, 0, ""},
    {32, 'P', 81, 1, M(tDateTime), 81, 0, ""},
    {33, 'P', 3, 1, M(tDebugTrace), 3, 0, ""},
    {34, 'P', 1, 1, M(tTr069Lock), 1, 0, ""},
    {35, 'S', 0, 1, M(tFirmwareUpdate), 6, 0, ""},
    {36, 'S', 0, 1, M(tConfigUpdate), 72, 0, ""},
    {37, 'P', 1, 1, M(tEthPoeClass), 1, 0, ""},
    {38, 'P', 1, 1, M(tLinuxPowerMode), 1, 0, ""},
    {39, 'S', 0, 1, M(tTestResultUpload), 1, 0, ""},
    {40, 'P', 93, 1, M(tWebServer), 93, 0, ""},
    {41, 'P', 4, 1, M(tOpm), 4, 0, ""},
    {42, 'P', 12, 1, M(tOpticalLossTest), 12, 0, ""},
    {43, 'P', 1, 1, M(tLineMonitor), 1, 0, ""},
    {44, 'P', 1, 1, M(tXdslModemFinder), 1, 0, ""},
    {45, 'P', 5, 1, M(tCloudPrivacyPolicy), 5, 0, ""},
    {46, 'P', 161, 1, M(tGponPonFmtQps17), 161, 0, "l0 l5 l13 l40 l96 w9 w11"},
    {47, 'P', 22, 1, M(tGponPonFmt), 22, 0, "l0 l4 l12 w8 w10 w17 w19"},
    {48, 'P', 3, 1, M(tGponPonLevelCheck), 3, 0, "w1"},
    {49, 'P', 3, 1, M(tXgsponPonLevelCheck), 3, 0, "w1"},
    {51, 'P', 22, 1, M(tProfileAttributes), 22, 0, ""},
    {52, 'X', 0, 20, M(a1tIpProfile), 696, 0, ""},
    {53, 'X', 0, 51, M(a1tVirtualProfile), 751, 0, ""},
    {54, 'I', 130, 5, M(a1tApnProfile), 130, 0, ""},
    {55, 'X', 0, 3, M(a1tIptvProfile), 66, 0, ""},
    {56, 'I', 176, 3, M(a1tVodProfile), 176, 0, "w81 w145 w147 w149"},
    {57, 'X', 0, 3, M(a1tIptvScanProfile), 1028, 0, ""},
    {58, 'I', 71, 15, M(a1tIpAddress), 71, 0, "w5 w7 w9 w11 w13 w15 w17 w19"},
    {59, 'I', 80, 20, M(a1tUrl), 80, 0, ""},
    {60, 'I', 57, 5, M(a1tIpAutoTest), 57, 0, ""},
    {61, 'X', 0, 5, M(a1tManagementProfile), 442, 0, ""},
    {62, 'X', 0, 5, M(a1tIperfProfile), 369, 0, ""},
    {63, 'X', 0, 5, M(a1tPortCheckProfile), 388, 0, ""},
    {64, 'I', 188, 3, M(a1tTruepace), 188, 0, "w5 w7 w9 w11 w13 w15 w17 w19"},
    {65, 'X', 0, 250, M(a1tIptvChannel), 35, 0, ""},
    {66, 'X', 0, 15, M(a1tServerProfile), 327, 0, ""},
    {67, 'I', 197, 3, M(a1tCloudServer), 197, 0, ""},
    {68, 'X', 0, 20, M(a1tPppProfile), 258, 0, ""},
    {69, 'X', 0, 104, M(a1tAccessProfile), 290, 0, ""},
    {70, 'P', 1, 1, M(bAccessProfileI), 1, 0, ""},
    {71, 'P', 201, 1, M(tAccessAdministration), 201, 0, ""},
    {72, 'I', 74, 20, M(a1tWlanKnownNetwork), 74, 0, ""},
    {73, 'P', 40, 1, M(tWlanKnownNetworkPrio), 40, 0, ""},
    {74, 'I', 33, 30, M(a1tWireType), 33, 0, "w0 w3 w6"},
    {75, 'X', 0, 50, M(a1tRfc2544Profile), 483, 0, ""},
    {76, 'I', 80, 10, M(a1tOoklaAddress), 80, 0, "l1"},
    {77, 'X', 0, 10, M(a1tVoipProfile), 1278, 0, ""},
    {78, 'I', 50, 100, M(a1tVoipDestination), 50, 0, ""},
    {79, 'P', 30, 1, M(tVoipProvider), 30, 0, ""},
    {80, 'X', 0, 10, M(a1tWireKitAutoTest), 1335, 0, ""},
    {81, 'I', 71, 9, M(a1tCuThreshold), 71, 0, "l1 l6 l11 l16 l21 l26 l31 l36 l41 l46 l51 l56 l61 l66"},
    {82, 'P', 3, 1, M(tWireKitAdd), 3, 0, ""},
    {83, 'P', 5, 1, M(tWireKitTest), 5, 0, "w3"},
    {84, 'P', 236, 1, M(tXdslInteropBit), 236, 0, ""},
    {85, 'P', 1, 1, M(tMacAddressType), 1, 0, ""},
    {86, 'I', 2, 104, M(a1tAccessProfile), 290, 287, ""},
    {87, 'S', 0, 1, M(a1tAccessProfile) + 101 * 290, 290, 0, ""},
    {88, 'P', 6, 1, M(tHwBasis), 6, 0, ""},
    {89, 'P', 212, 1, M(tHwBasisMenu), 212, 0, ""},
    {90, 'P', 51, 1, M(tUserDeviceInfo), 51, 0, ""},
    {91, 'P', 5, 1, M(tRestart), 5, 0, ""},
    {92, 'P', 131, 1, M(tWlanNw), 131, 0, ""},
    {93, 'P', 1, 1, M(tManagementConfiguration), 1, 0, ""},
};

#undef M

// One block of an 'S' or 'X' item, found by id and sig together; payload_positions appends the
// positions of every Sub that matches both.
struct Sub {
  uint16_t id;
  // Sig values are not in table order per id: id 36 lists sig 1 first and places it at 0, with sig
  // 0 after it at 3. Lookups therefore match on the value.
  uint16_t sig;
  // For id 18 the blocks tile the record: 1 + 129 + 51 + 51 + 99 = 331, the stride, at 0, 1, 130,
  // 181 and 232. Not every id fills its record: the blocks of 69 end at 287, where id 86's two
  // bytes start.
  uint16_t length;
  // Relative to the record start, e.g. virtual-line block 4 at 32 lands at the table offset + line
  // * 751 + 32, which vl_block reads.
  uint16_t at;
  // Offsets within the block's payload, e.g. {61, 2, 75, 77, "l71"} puts its u32 at bytes 71 to 74
  // of the 75, ending at the block's end.
  const char *fields;
  uint16_t split_from = 0;  // payload bytes from here on go to split_at
  // Read only when split_from is nonzero; byte 0 can never be moved, so 0 serves as "no split". In
  // id 57, sig 0's third byte goes to 527, the gap between sig 1 (502 to 526) and sig 5 (from
  // 528); sig 7 then ends at 1028, the stride.
  uint16_t split_at = 0;
};

// Wire-kit auto test sub-items 1 to 5: three 82-byte groups, each a u16 at group byte 3 and
// fourteen u32 every 5 bytes from group byte 12.
#define WK_GROUPS                                                                   \
  "w3 l12 l17 l22 l27 l32 l37 l42 l47 l52 l57 l62 l67 l72 l77 "                     \
  "w85 l94 l99 l104 l109 l114 l119 l124 l129 l134 l139 l144 l149 l154 l159 "        \
  "w167 l176 l181 l186 l191 l196 l201 l206 l211 l216 l221 l226 l231 l236 l241"

// IP-profile block 16: seven single words, eight words from 62 and from 97, a word at 122; six longs.
#define IP16_FIELDS                                                                  \
  "w8 w14 w21 w33 w38 w42 w57 w62 w64 w66 w68 w70 w72 w74 w76 "                      \
  "w97 w99 w101 w103 w105 w107 w109 w111 w122 l1 l10 l80 l86 l113 l117"

// RFC 2544 blocks 5 and 6: four groups of 31 bytes, each a word at 0 and longs at 3, 8, 13, 17,
// 22 and 27.
#define RFC_GROUPS                                                                   \
  "w0 l3 l8 l13 l17 l22 l27 w31 l34 l39 l44 l48 l53 l58 "                            \
  "w62 l65 l70 l75 l79 l84 l89 w93 l96 l101 l106 l110 l115 l120"

// Grouped by id. Ids 69 and 87 share one block layout, since 87 is a single record of the
// access-profile table. Virtual-line sigs 0 to 22 all appear once, and the record's last block
// ends at 718 + 33 = 751, the stride.
inline constexpr Sub SUBS[] = {
    {18, 0, 1, 0, ""},
    {18, 1, 129, 1, ""},
    {18, 2, 51, 130, ""},
    {18, 3, 51, 181, ""},
    {18, 4, 99, 232, ""},
    {35, 0, 4, 0, ""},
    {35, 1, 2, 4, ""},
    {36, 1, 3, 0, ""},
    {36, 0, 69, 3, "w2 w7"},
    {39, 0, 1, 0, ""},
    {55, 0, 41, 0, "w3 w5 w7 w9 l11 l15 l19 l23 w27 w29 l31 l35"},
    {55, 1, 25, 41, ""},
    {57, 0, 3, 0, "", 2, 527},
    {57, 2, 200, 2, ""},
    {57, 3, 200, 202, ""},
    {57, 4, 100, 402, ""},
    {57, 1, 25, 502, ""},
    {57, 5, 200, 528, ""},
    {57, 6, 200, 728, ""},
    {57, 7, 100, 928, ""},
    {61, 0, 1, 0, ""},
    {61, 1, 76, 1, ""},
    {61, 2, 75, 77, "l71"},
    {61, 4, 1, 152, ""},
    {61, 5, 71, 153, ""},
    {61, 6, 2, 224, ""},
    {61, 7, 50, 226, ""},
    {61, 8, 50, 276, ""},
    {61, 9, 50, 326, ""},
    {61, 10, 41, 376, ""},
    {61, 3, 25, 417, ""},
    {62, 0, 184, 0, "w5 w7 w9 w11 w13 w15 w17 w19 w75 w79 w82 l176 w180 w182"},
    {62, 1, 80, 184, "w0 w2 w4 w6 w8 w10 w12 w14 w16 w18 w20 w22 w24 w26 w28 w30 w32 w34 w36 w38"},
    {62, 2, 80, 264, "w0 w2 w4 w6 w8 w10 w12 w14 w16 w18 w20 w22 w24 w26 w28 w30 w32 w34 w36 w38"},
    {62, 3, 25, 344, ""},
    {63, 0, 72, 0, "w5 w7 w9 w11 w13 w15 w17 w19"},
    {63, 1, 200, 72, ""},
    {63, 2, 91, 272, ""},
    {63, 3, 25, 363, ""},
    {65, 0, 10, 0, "w8"},
    {65, 1, 25, 10, ""},
    {66, 0, 120, 0, ""},
    {66, 1, 182, 120, "w80 l83 w87"},
    {66, 2, 25, 302, ""},
    {68, 0, 159, 0, ""},
    {68, 1, 25, 159, ""},
    {68, 2, 74, 184, ""},
    {80, 0, 30, 0, ""},
    {80, 1, 246, 30, WK_GROUPS},
    {80, 2, 246, 276, WK_GROUPS},
    {80, 3, 246, 522, WK_GROUPS},
    {80, 4, 246, 768, WK_GROUPS},
    {80, 5, 246, 1014, WK_GROUPS},
    {80, 6, 25, 1260, ""},
    {80, 7, 50, 1285, ""},
    // IP profile
    {52, 0, 2, 0, ""},
    {52, 6, 25, 2, ""},
    {52, 1, 160, 27, ""},
    {52, 2, 1, 187, ""},
    {52, 3, 12, 188, ""},
    {52, 4, 81, 200, "w74 w79 l67"},
    {52, 5, 77, 281, "w74 l67"},
    {52, 10, 14, 358, ""},
    {52, 7, 10, 372, "w5 w7 l1"},
    {52, 8, 9, 382, "w1 w3 w5"},  // bytes 7 and 8: the iperf client and server profile indexes
    {52, 9, 13, 391, "w2 w4 w6 l8"},
    {52, 11, 10, 404, "w0 w3 l5"},
    {52, 12, 27, 414, "w3 w7 w17 l22"},
    {52, 13, 1, 441, ""},
    {52, 14, 9, 442, "w7 l3"},
    {52, 15, 1, 451, ""},
    {52, 16, 124, 452, IP16_FIELDS},
    {52, 17, 100, 576, ""},
    {52, 18, 1, 676, ""},
    {52, 19, 9, 677, ""},
    {52, 20, 2, 686, "w0"},
    {52, 21, 5, 688, "w1"},
    {52, 22, 1, 693, ""},
    {52, 23, 2, 694, ""},
    // virtual-line record
    {53, 0, 2, 0, ""},
    {53, 1, 1, 2, ""},
    {53, 2, 25, 3, ""},
    {53, 3, 4, 28, ""},
    {53, 4, 5, 32, "w1"},
    {53, 5, 9, 37, "w1 w5"},
    {53, 6, 1, 46, ""},
    {53, 7, 8, 47, ""},
    {53, 9, 13, 55, ""},
    {53, 10, 62, 68, "l58"},
    {53, 11, 3, 130, "w0"},
    {53, 12, 74, 133, ""},
    {53, 13, 74, 207, ""},
    {53, 14, 74, 281, ""},
    {53, 8, 75, 355, ""},
    {53, 15, 81, 430, ""},
    {53, 16, 7, 511, ""},
    {53, 21, 34, 518, "w1 w3 w5 w7 w9 w11 w13 w15 w18 w20 w22 w24 w26 w28 w30 w32"},
    {53, 22, 32, 552, "w0 w2 w4 w6 w8 w10 w12 w14 w16 w18 w20 w22 w24 w26 w28 w30"},
    {53, 17, 1, 584, ""},
    {53, 18, 1, 585, ""},
    {53, 19, 132, 586, ""},
    {53, 20, 33, 718, "w6 w8 w10 w12 w14 w16 w18 w20 w31 l22 l26"},
    // access profile and the hardware-basis access profile; blocks 1 and 2 are converted by the
    // access type the record holds (the word of block 1 for most types, see the profile tests)
    {69, 0, 1, 0, ""},
    {69, 1, 19, 1, "w17"},
    {69, 2, 188, 20, ""},
    {69, 3, 4, 208, "w0"},
    {69, 4, 50, 212, ""},
    {69, 5, 25, 262, ""},
    {87, 0, 1, 0, ""},
    {87, 1, 19, 1, "w17"},
    {87, 2, 188, 20, ""},
    {87, 3, 4, 208, "w0"},
    {87, 4, 50, 212, ""},
    {87, 5, 25, 262, ""},
    // RFC 2544 profile
    {75, 0, 7, 0, ""},
    {75, 1, 19, 7, "w8 w12 w17"},
    {75, 2, 82, 26, "w10 w12 w14 w16 w18 w20 w22 w24 w55 w57 w59 w61 w63 w65 w67 w69 w80 l38 l44 l71 l75"},
    {75, 3, 4, 108, "w0 w2"},
    {75, 4, 16, 112, ""},
    {75, 5, 124, 128, RFC_GROUPS},
    {75, 6, 124, 252, RFC_GROUPS},
    {75, 7, 15, 376, "w7 l3 l11"},
    {75, 8, 16, 391, "w7 w14 l3 l10"},
    {75, 9, 15, 407, "w7 l3 l11"},
    {75, 10, 16, 422, "w2 w10 l6"},
    {75, 11, 6, 438, "w2"},
    {75, 12, 14, 444, "w2 w10 l6"},
    {75, 13, 25, 458, ""},
    // VoIP profile
    {77, 0, 218, 0, "w142 w144 w147 w149 w151 w153 w214 w216"},
    {77, 1, 72, 218, "w6 w8 w10 w12 w14 w16 w18 w20"},
    {77, 2, 74, 290, "w6 w8 w10 w12 w14 w16 w18 w20 w72"},
    {77, 3, 2, 364, ""},
    {77, 4, 20, 366, ""},
    {77, 5, 41, 386, ""},
    {77, 6, 41, 427, ""},
    {77, 7, 5, 468, "w0 w2"},
    {77, 8, 51, 473, ""},
    {77, 9, 50, 524, ""},
    {77, 10, 4, 574, "w1"},
    {77, 11, 3, 578, "w1"},
    {77, 12, 72, 581, ""},
    {77, 13, 12, 653, ""},
    {77, 14, 252, 665, ""},
    {77, 15, 63, 917, ""},
    {77, 16, 1, 980, ""},
    {77, 17, 1, 981, ""},
    {77, 18, 51, 982, ""},
    {77, 19, 245, 1033, ""},
};

#undef WK_GROUPS
#undef IP16_FIELDS
#undef RFC_GROUPS

}  // namespace expect
