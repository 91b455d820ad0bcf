// The item catalogue as the menu's documentation lists it, written out by hand for the tests:
// form, payload length, table size, the store member each id fills and the converted fields
// ("w6" is a u16 at payload offset 6, "l51" a u32 at 51).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

namespace expect {

struct Item {
  uint16_t id;
  char form;          // 'P' plain, 'I' indexed, 'S' selector, 'X' index and selector
  uint16_t length;    // payload after the index (plain and indexed)
  uint16_t records;   // table size
  std::size_t member; // where the record (or the table) starts in ALL_CONF_TYPE
  uint16_t stride;    // record size
  uint16_t at;        // payload position in the record
  const char *fields;
};

#define M(m) offsetof(ALL_CONF_TYPE, m)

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

struct Sub {
  uint16_t id;
  uint16_t sig;
  uint16_t length;
  uint16_t at;
  const char *fields;
  uint16_t split_from = 0;  // payload bytes from here on go to split_at
  uint16_t split_at = 0;
};

// Wire-kit auto test sub-items 1 to 5: three 82-byte groups, each a u16 at group byte 3 and
// fourteen u32 every 5 bytes from group byte 12.
#define WK_GROUPS                                                                   \
  "w3 l12 l17 l22 l27 l32 l37 l42 l47 l52 l57 l62 l67 l72 l77 "                     \
  "w85 l94 l99 l104 l109 l114 l119 l124 l129 l134 l139 l144 l149 l154 l159 "        \
  "w167 l176 l181 l186 l191 l196 l201 l206 l211 l216 l221 l226 l231 l236 l241"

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
};

#undef WK_GROUPS

}  // namespace expect
