// Sub-item layouts of the selector items that are not profiles of the access chain: positions in
// the stored record, lengths, and the fields that change byte order. Only the catalogue includes
// this header.
#pragma once

#include "common_lib/configuration/source/conf_catalogue.h"

namespace conf::layout {

inline constexpr SubItem X31[] = {
    {0, 1, 0}, {1, 129, 1}, {2, 51, 130}, {3, 51, 181}, {4, 99, 232},
};

inline constexpr SubItem FIRMWARE_UPDATE[] = {{0, 4, 0}, {1, 2, 4}};

inline constexpr FieldRun CONFIG_UPDATE_0[] = {{2, 2}, {7, 2}};
inline constexpr SubItem CONFIG_UPDATE[] = {{1, 3, 0}, {0, 69, 3, table(CONFIG_UPDATE_0)}};

inline constexpr SubItem TEST_RESULT_UPLOAD[] = {{0, 1, 0}};

inline constexpr FieldRun IPTV_0[] = {{3, 2, 4, 2}, {11, 4, 4, 4}, {27, 2, 2, 2}, {31, 4, 2, 4}};
inline constexpr SubItem IPTV[] = {{0, 41, 0, table(IPTV_0)}, {1, 25, 41}};

// Sub-item 0 is split: its third byte sits between sub-items 1 and 5.
inline constexpr SubItem IPTV_SCAN[] = {
    {0, 3, 0, {}, 2, 527}, {2, 200, 2},   {3, 200, 202}, {4, 100, 402},
    {1, 25, 502},          {5, 200, 528}, {6, 200, 728}, {7, 100, 928},
};

inline constexpr FieldRun MANAGEMENT_2[] = {{71, 4}};
inline constexpr SubItem MANAGEMENT[] = {
    {0, 1, 0},     {1, 76, 1},    {2, 75, 77, table(MANAGEMENT_2)},
    {4, 1, 152},   {5, 71, 153},  {6, 2, 224},
    {7, 50, 226},  {8, 50, 276},  {9, 50, 326},
    {10, 41, 376}, {3, 25, 417},
};

inline constexpr FieldRun IPERF_0[] = {{5, 2, 8, 2}, {75, 2}, {79, 2}, {82, 2}, {176, 4}, {180, 2, 2, 2}};
inline constexpr FieldRun IPERF_1[] = {{0, 2, 20, 2}};
inline constexpr SubItem IPERF[] = {
    {0, 184, 0, table(IPERF_0)}, {1, 80, 184, table(IPERF_1)}, {2, 80, 264, table(IPERF_1)}, {3, 25, 344},
};

inline constexpr FieldRun PORT_CHECK_0[] = {{5, 2, 8, 2}};
inline constexpr SubItem PORT_CHECK[] = {
    {0, 72, 0, table(PORT_CHECK_0)}, {1, 200, 72}, {2, 91, 272}, {3, 25, 363},
};

inline constexpr FieldRun IPTV_CHANNEL_0[] = {{8, 2}};
inline constexpr SubItem IPTV_CHANNEL[] = {{0, 10, 0, table(IPTV_CHANNEL_0)}, {1, 25, 10}};

inline constexpr FieldRun SERVER_1[] = {{80, 2}, {83, 4}, {87, 2}};
inline constexpr SubItem SERVER[] = {{0, 120, 0}, {1, 182, 120, table(SERVER_1)}, {2, 25, 302}};

inline constexpr SubItem PPP[] = {{0, 159, 0}, {1, 25, 159}, {2, 74, 184}};

// Three 82-byte groups: a u16 at group byte 3, then fourteen {u32, u8} pairs from group byte 12.
inline constexpr FieldRun WIRE_KIT_GROUPS[] = {
    {3, 2}, {12, 4, 14, 5}, {85, 2}, {94, 4, 14, 5}, {167, 2}, {176, 4, 14, 5},
};
inline constexpr SubItem WIRE_KIT_AUTO_TEST[] = {
    {0, 30, 0},
    {1, 246, 30, table(WIRE_KIT_GROUPS)},
    {2, 246, 276, table(WIRE_KIT_GROUPS)},
    {3, 246, 522, table(WIRE_KIT_GROUPS)},
    {4, 246, 768, table(WIRE_KIT_GROUPS)},
    {5, 246, 1014, table(WIRE_KIT_GROUPS)},
    {6, 25, 1260},
    {7, 50, 1285},
};

}  // namespace conf::layout
