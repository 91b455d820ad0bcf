// PhysModuleTable: which interface type serves a base interface, by physical line, device platform
// (mask), platform that if_ctrl names for the line, and access of the selected access profile. Every
// device platform the product knows has its rows here; this device serves the rows whose mask has
// bit 8. A type without an initialiser would be logged and not answered, as a key without a row.
#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_types.h"

namespace {

// Used by rows 0-4 (mask 15), 43, 50, 68, 73 and 74; for this device's bit 8 only rows 0-4
// qualify, since masks 6, 2, 4 and 22 lack it.
constexpr IF_CTRL_BASE_TYPE_TYPE T_ETH = {"eth", reg_if_ctrl_base_eth_sm};
// Its only row, 5 (mask 9 = 8 + 1), takes its base from the VPI/VCI list, so each ATM circuit of
// ADSL on platform 16 gets its own instance.
constexpr IF_CTRL_BASE_TYPE_TYPE T_ADSL_VR9 = {"adsl_vr9", reg_if_ctrl_base_adsl_vr9_sm};
// Rows 6 and 7 (platforms 272 and 288, access 0, mask 9).
constexpr IF_CTRL_BASE_TYPE_TYPE T_ADSL_VR9_BCM = {"adsl_vr9_bcm", reg_if_ctrl_base_adsl_vr9_bcm_sm};
// Rows 8-10, 29, 30 and 40 all have bit 8 (masks 9 and 13), so VDSL on platforms 16, 272, 288, 513
// and 32 lands here on this device.
constexpr IF_CTRL_BASE_TYPE_TYPE T_VDSL_VR9 = {"vdsl_vr9", reg_if_ctrl_base_vdsl_vr9_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_SHDSL_VR9 = {"shdsl_vr9", reg_if_ctrl_base_shdsl_vr9_sm};
// Its row 12 has mask 2 only; the initialiser also clears the MAC offset.
constexpr IF_CTRL_BASE_TYPE_TYPE T_SHDSL_IMX6 = {"shdsl_imx6", reg_if_ctrl_base_shdsl_imx6_sm};
// Rows 13 (mask 15), 14 (9) and 79 (13) serve this device; rows 71, 72, 75 (22) and 78 (6) lack
// bit 8.
constexpr IF_CTRL_BASE_TYPE_TYPE T_GPON = {"gpon", reg_if_ctrl_base_gpon_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_USB_ETH = {"usb_eth", reg_if_ctrl_base_usb_eth_sm};
// Rows 16 and 38 (mask 11) keep separate instances, 7 and 29, for the two lines.
constexpr IF_CTRL_BASE_TYPE_TYPE T_WLAN = {"wlan", reg_if_ctrl_base_wlan_sm};
// Row 17 (mask 9); an eight-state machine that keeps the MAC offset.
constexpr IF_CTRL_BASE_TYPE_TYPE T_LTE = {"lte", reg_if_ctrl_base_lte_sm};
// Rows 18, 41 and 60-64 all have mask 2, so this device never picks it; it clears the MAC offset.
constexpr IF_CTRL_BASE_TYPE_TYPE T_CU = {"cu", reg_if_ctrl_base_cu_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_ADSL_IMX6 = {"adsl_imx6", reg_if_ctrl_base_adsl_imx6_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_VDSL_IMX6 = {"vdsl_imx6", reg_if_ctrl_base_vdsl_imx6_sm};
// Rows 23-27 differ only in access (3, 0, 1, 11, 12), so every one of them maps to instance 3;
// mask 4 keeps them off this device.
constexpr IF_CTRL_BASE_TYPE_TYPE T_ETH_IMX6 = {"eth_imx6", reg_if_ctrl_base_eth_imx6_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_GFAST_VR9_BCM = {"gfast_vr9_bcm", reg_if_ctrl_base_gfast_vr9_bcm_sm};
// Row 31 is the only one with platform 512 (mask 14).
constexpr IF_CTRL_BASE_TYPE_TYPE T_GFAST_SCK = {"gfast_sck", reg_if_ctrl_base_gfast_sck_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_ADSL_IMX6_BCM = {"adsl_imx6_bcm", reg_if_ctrl_base_adsl_imx6_bcm_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_VDSL_IMX6_BCM = {"vdsl_imx6_bcm", reg_if_ctrl_base_vdsl_imx6_bcm_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_E1 = {"e1", reg_if_ctrl_base_e1_sm};
// Rows 36, 42, 51 (mask 10), 52 and 54 (mask 8) serve this device; rows 69, 70, 76 and 77 (mask
// 18) do not.
constexpr IF_CTRL_BASE_TYPE_TYPE T_OPM = {"opm", reg_if_ctrl_base_opm_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_RAVELL = {"ravell", reg_if_ctrl_base_ravell_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_GFAST_VR9 = {"gfast_vr9", reg_if_ctrl_base_gfast_vr9_sm};
// Rows 44 (mask 15) and 55 (mask 9); five states, and unlike the other five-state measurement
// types it keeps the MAC offset.
constexpr IF_CTRL_BASE_TYPE_TYPE T_OFF_SFP = {"off_sfp", reg_if_ctrl_base_off_sfp_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_TEL = {"tel", reg_if_ctrl_base_tel_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_GFAST_IMX6 = {"gfast_imx6", reg_if_ctrl_base_gfast_imx6_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_INTERN_ETH = {"intern_eth", reg_if_ctrl_base_intern_eth_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_OTDR = {"otdr", reg_if_ctrl_base_otdr_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_FMS = {"fms", reg_if_ctrl_base_fms_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_CAL = {"cal", reg_if_ctrl_base_cal_sm};
// Row 65 has mask 15, so bit 8 selects it here.
constexpr IF_CTRL_BASE_TYPE_TYPE T_GHN = {"ghn", reg_if_ctrl_base_ghn_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_RPF = {"rpf", reg_if_ctrl_base_rpf_sm};
constexpr IF_CTRL_BASE_TYPE_TYPE T_BLUETOOTH = {"bluetooth", reg_if_ctrl_base_bluetooth_sm};

}  // namespace

// {physical-line type, mask, platform, access, type, base instance}
const PHYS_MODULE_ENTRY_TYPE PhysModuleTable[IF_BASE_NOF_ROWS] = {
    { 2, 15, 513,  3, &T_ETH, 2},  // 0
    { 3, 15, 513, 21, &T_ETH, 3},  // 1
    { 4, 15, 513,  3, &T_ETH, 4},  // 2
    { 5, 15, 513,  3, &T_ETH, 5},  // 3
    { 6, 15, 513,  3, &T_ETH, 6},  // 4
    { 0,  9,  16,  0, &T_ADSL_VR9, IF_BASE_FROM_VPI_VCI_LIST},  // 5
    { 0,  9, 272,  0, &T_ADSL_VR9_BCM, 0},  // 6
    { 0,  9, 288,  0, &T_ADSL_VR9_BCM, 0},  // 7
    { 0,  9,  16,  1, &T_VDSL_VR9, 0},  // 8
    { 0,  9, 272,  1, &T_VDSL_VR9, 0},  // 9
    { 0,  9, 288,  1, &T_VDSL_VR9, 0},  // 10
    { 1, 13, 513,  2, &T_SHDSL_VR9, 1},  // 11
    { 1,  2, 513,  2, &T_SHDSL_IMX6, 1},  // 12
    { 8, 15, 513,  9, &T_GPON, 8},  // 13
    { 9,  9, 513,  9, &T_GPON, 9},  // 14
    {15, 11, 513, 21, &T_USB_ETH, 15},  // 15
    { 7, 11, 513, 13, &T_WLAN, 7},  // 16
    {16,  9, 513, 10, &T_LTE, 16},  // 17
    {27,  2, 513,  8, &T_CU, 27},  // 18
    { 0,  2,  16,  0, &T_ADSL_IMX6, IF_BASE_FROM_VPI_VCI_LIST},  // 19
    { 0,  2,  16,  1, &T_VDSL_IMX6, 0},  // 20
    { 0,  4,  16,  0, &T_ADSL_IMX6, IF_BASE_FROM_VPI_VCI_LIST},  // 21
    { 0,  4,  16,  1, &T_VDSL_IMX6, 0},  // 22
    { 3,  4, 513,  3, &T_ETH_IMX6, 3},  // 23
    { 3,  4, 513,  0, &T_ETH_IMX6, 3},  // 24
    { 3,  4, 513,  1, &T_ETH_IMX6, 3},  // 25
    { 3,  4, 513, 11, &T_ETH_IMX6, 3},  // 26
    { 3,  4, 513, 12, &T_ETH_IMX6, 3},  // 27
    { 0,  9, 288, 12, &T_GFAST_VR9_BCM, 0},  // 28
    { 0, 13,  16, 19, &T_VDSL_VR9, 0},  // 29
    { 0,  9, 513,  8, &T_VDSL_VR9, 0},  // 30
    { 0, 14, 512, 12, &T_GFAST_SCK, 0},  // 31
    { 0,  2, 288,  0, &T_ADSL_IMX6_BCM, 0},  // 32
    { 0,  2, 288,  1, &T_VDSL_IMX6_BCM, 0},  // 33
    { 0,  2, 288, 12, &T_VDSL_IMX6_BCM, 0},  // 34
    {28,  2, 513, 19, &T_E1, 28},  // 35
    {17, 10, 513, 14, &T_OPM, 17},  // 36
    {18, 11, 513, 21, &T_RAVELL, 18},  // 37
    {29, 11, 513, 13, &T_WLAN, 29},  // 38
    { 0,  8,  16, 12, &T_GFAST_VR9, 0},  // 39
    { 0,  9,  32, 19, &T_VDSL_VR9, 0},  // 40
    {27,  2, 513, 19, &T_CU, 27},  // 41
    {11, 10, 513, 14, &T_OPM, 11},  // 42
    {20,  6, 513,  3, &T_ETH, 20},  // 43
    {13, 15, 513, 14, &T_OFF_SFP, 13},  // 44
    {30,  2, 513, 19, &T_TEL, 30},  // 45
    {30,  2, 513,  4, &T_TEL, 30},  // 46
    {30,  2, 513,  6, &T_TEL, 30},  // 47
    {30,  2, 513,  7, &T_TEL, 30},  // 48
    {28,  2, 513,  6, &T_E1, 28},  // 49
    {20,  2, 513, 19, &T_ETH, 20},  // 50
    {11, 10, 513, 19, &T_OPM, 11},  // 51
    {12,  8, 513, 19, &T_OPM, 12},  // 52
    { 0,  6,  16, 12, &T_GFAST_IMX6, 0},  // 53
    {12,  8, 513, 14, &T_OPM, 12},  // 54
    {14,  9, 513, 14, &T_OFF_SFP, 14},  // 55
    {19, 22, 513, 21, &T_INTERN_ETH, 19},  // 56
    {31,  2, 513, 21, &T_OTDR, 31},  // 57
    {32,  2, 513, 14, &T_FMS, 32},  // 58
    {35,  2, 513, 19, &T_CAL, 35},  // 59
    {27,  2, 513, 11, &T_CU, 27},  // 60
    {27,  2, 513,  0, &T_CU, 27},  // 61
    {27,  2, 513,  1, &T_CU, 27},  // 62
    {27,  2, 513,  2, &T_CU, 27},  // 63
    {27,  2, 513, 12, &T_CU, 27},  // 64
    {22, 15, 513, 16, &T_GHN, 22},  // 65
    {33,  2, 513, 17, &T_RPF, 33},  // 66
    {33,  2, 513, 19, &T_RPF, 33},  // 67
    {23,  4, 513,  3, &T_ETH, 23},  // 68
    {34, 18, 513, 14, &T_OPM, 34},  // 69
    {34, 18, 513, 19, &T_OPM, 34},  // 70
    {24, 22, 513, 18, &T_GPON, 24},  // 71
    {21, 22, 513,  9, &T_GPON, 21},  // 72
    {25, 22, 513,  3, &T_ETH, 25},  // 73
    {26, 22, 513,  3, &T_ETH, 26},  // 74
    {24, 22, 513, 14, &T_GPON, 24},  // 75
    {34, 18, 513,  9, &T_OPM, 34},  // 76
    {34, 18, 513, 18, &T_OPM, 34},  // 77
    { 8,  6, 513, 14, &T_GPON, 8},  // 78
    {10, 13, 513, 18, &T_GPON, 10},  // 79
    {36,  2, 513, 21, &T_BLUETOOTH, 36},  // 80
    {37,  2, 513, 21, &T_BLUETOOTH, 37},  // 81
};
