// The configuration store: one complete copy of the device configuration per process.
//
// Every record of the copy has exactly the byte layout of the item payload that fills it, packed
// without alignment, and holds its multi-byte fields in the internal (big-endian) order. Readers
// go through get_be16/get_be32 or the record types below; nothing here is a native integer, so the
// copy is byte for byte the same in every holder of the configuration chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/profile_records.h"

// Item ids of a configuration list. 50 has no item.
enum CONFIGURATION_TYPE_ID : uint16_t {
  DEVICE_ATTRIBUTES_ID = 0,
  GENERAL_CONFIGURATION_ID = 1,
  MAC_CONFIGURATION_ID = 2,
  CALLING_NUMBERS_CONFIGURATION_ID = 3,
  VOLUME_CONFIGURATION_ID = 4,
  BERT_CONFIGURATION_ID = 5,
  RC_MEASURING_CONFIGURATION_ID = 6,
  POTS_CONFIGURATION_ID = 7,
  PRI_CONFIGURATION_ID = 8,
  BRI_CONFIGURATION_ID = 9,
  ISDN_CONFIGURATION_ID = 10,
  VNC_SERVER_CONFIGURATION_ID = 11,
  DMT_SCOPE_CONFIGURATION_ID = 12,
  TDR_CONFIGURATION_ID = 13,
  KEYPAD_INFO_CONFIGURATION_ID = 14,
  PESQ_CONFIGURATION_ID = 15,
  SUBADDRESS_CONFIGURATION_ID = 16,
  UUI_CONFIGURATION_ID = 17,
  X31_CONFIGURATION_ID = 18,
  BERT_Nx64_CH_CONFIGURATION_ID = 19,
  USER_SPEC_CIP_CONFIGURATION_ID = 20,
  INSTALLER_CONFIGURATION_ID = 21,
  GRAPH_CONFIGURATION_ID = 22,
  SCREENSHOT_CONFIGURATION_ID = 23,
  CABLE_TEST_CONFIGURATION_ID = 24,
  ETH_LED_BLINKING_CONFIGURATION_ID = 25,
  LQT_TEST_CONFIGURATION_ID = 26,
  MP_CONFIGURATION_ID = 27,
  IP_VERSION_TEST_CONFIGURATION_ID = 28,
  WIRE_KIT_CONFIGURATION_ID = 29,
  DEVICE_TEST_CONFIGURATION_ID = 30,
  MANAGEMENT_INTERFACE_CONFIGURATION_ID = 31,
  DATE_TIME_CONFIGURATION_ID = 32,
  DEBUG_TRACE_CONFIGURATION_ID = 33,
  TR069_LOCK_CONFIGURATION_TYPE_ID = 34,
  FIRMWARE_UPDATE_CONFIGURATION_ID = 35,
  CONFIG_UPDATE_CONFIGURATION_ID = 36,
  ETH_POE_CLASS_CONFIGURATION_ID = 37,
  LINUX_POWER_MODE_CONFIGURATION_ID = 38,
  TEST_RESULT_UPLOAD_CONFIGURATION_ID = 39,
  WEB_SERVER_CONFIGURATION_ID = 40,
  OPM_CONFIGURATION_ID = 41,
  OPTICAL_LOSS_TEST_CONFIGURATION_ID = 42,
  LINE_MONITOR_CONFIGURATION_ID = 43,
  XDSL_MODEM_FINDER_CONFIGURATION_ID = 44,
  CLOUD_PRIVACY_POLICY_CONFIGURATION_ID = 45,
  GPON_PON_FMT_QPS17_CONFIGURATION_ID = 46,
  GPON_PON_FMT_CONFIGURATION_ID = 47,
  GPON_PON_LEVEL_CHECK_CONFIGURATION_ID = 48,
  XGSPON_PON_LEVEL_CHECK_CONFIGURATION_ID = 49,
  PROFILE_ATTRIBUTES_ID = 51,
  IP_PROFILE_CONFIGURATION_ID = 52,
  VIRTUAL_PROFILE_CONFIGURATION_ID = 53,
  APN_PROFILE_CONFIGURATION_ID = 54,
  IPTV_PROFILE_CONFIGURATION_ID = 55,
  VOD_PROFILE_CONFIGURATION_ID = 56,
  IPTV_SCAN_PROFILE_CONFIGURATION_ID = 57,
  IP_ADDRESS_CONFIGURATION_ID = 58,
  URL_CONFIGURATION_ID = 59,
  IP_AUTO_TEST_CONFIGURATION_ID = 60,
  MANAGEMENT_PROFILE_CONFIGURATION_ID = 61,
  IPERF_PROFILE_CONFIGURATION_ID = 62,
  PORT_CHECK_CONFIGURATION_ID = 63,
  ZELVO_TRUEPACE_CONFIGURATION_ID = 64,
  IPTV_CHANNEL_CONFIGURATION_ID = 65,
  SERVER_PROFILE_CONFIGURATION_ID = 66,
  CLOUD_SERVER_ID = 67,
  PPP_PROFILE_CONFIGURATION_ID = 68,
  ACCESS_PROFILE_CONFIGURATION_ID = 69,
  ACCESS_SELECTED_PROFILE_ID = 70,
  ACCESS_ADMINISTRATION_ID = 71,
  WLAN_KNOWN_NETWORK_DATA_ID = 72,
  WLAN_KNOWN_NETWORK_PRIO_ID = 73,
  WIRE_TYPE_CONFIGURATION_ID = 74,
  RFC2544_PROFILE_CONFIGURATION_ID = 75,
  OOKLA_ADDRESS_CONFIGURATION_ID = 76,
  VOIP_PROFILE_CONFIGURATION_ID = 77,
  VOIP_DESTINATION_CONFIGURATION_ID = 78,
  VOIP_PROVIDER_CONFIG_ID = 79,
  WIRE_KIT_AUTO_TEST_CONFIGURATION_ID = 80,
  CU_THRESHOLD_CONFIGURATION_ID = 81,
  WIRE_KIT_ADD_CONFIGURATION_ID = 82,
  WIRE_KIT_TEST_ID = 83,
  XDSL_INTEROP_BIT_CONFIGURATION_ID = 84,
  MAC_ADDRESS_TYPE_ID = 85,
  IF_PL_CONFIGURATION_ID = 86,
  HW_BASIS_ACCESS_PROFILE_CONFIG_ID = 87,
  HW_BASIS_CONFIGURATION_ID = 88,
  HW_BASIS_MENU_CONFIGURATION_ID = 89,
  USER_DEVICE_INFO_CONFIG_ID = 90,
  RESTART_CONFIGURATION_ID = 91,
  WLAN_NW_CONFIGURATION_ID = 92,
  MANAGEMENT_CONFIGURATION_ID = 93,
};
inline constexpr uint16_t NOF_CONFIGURATION_TYPE_IDS = 94;

// bAccessProfileI when no access profile is selected.
inline constexpr uint8_t ACCESS_PROFILE_NO_ACCESS = 100;
// The access-profile record that the hardware-basis items fill.
inline constexpr uint8_t ACCESS_PROFILE_HW_BASIS = 101;
inline constexpr uint8_t NOF_ACCESS_PROFILES = 104;
inline constexpr uint8_t NOF_IP_PROFILES = 20;
inline constexpr uint8_t NOF_RFC2544_PROFILES = 50;
inline constexpr uint8_t NOF_VOIP_PROFILES = 10;
inline constexpr uint8_t NOF_MANAGEMENT_PROFILES = 5;

// The device record of MSG_MC_DEVICE_CONFIG / MSG_CC_DEVICE_CONFIG (185 bytes).
struct DEVICE_CONFIG_TYPE {
  uint8_t ab0[2];
  uint8_t abDeviceMac[6];      // 2
  uint8_t abBaseMac[6];        // 8: the boot loader's MAC address is derived from it
  uint8_t abSecondMac[6];      // 14
  uint8_t bHwRevision;         // 20
  uint8_t bModelId;            // 21
  uint8_t ab22[21];            // 22: device-type text and further bytes
  uint8_t bModuleType;         // 43: bits 0..4 the plug-in module type
  be32 dwSerialNumber;         // 44
  uint8_t abFwVersion[3];      // 48: major, minor, build
  uint8_t ab51[8];
  uint8_t bVariantIndex;       // 59
  uint8_t bVariantChar;        // 60
  uint8_t bEditionChar;        // 61
  uint8_t ab62[16];
  be16 w78;                    // 78
  be16 w80;                    // 80
  uint8_t ab82[34];
  be16 w116;                   // 116
  be16 w118;                   // 118
  uint8_t ab120[65];
};
static_assert(sizeof(DEVICE_CONFIG_TYPE) == 185);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, abBaseMac, 8);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, bModelId, 21);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, bModuleType, 43);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, dwSerialNumber, 44);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, abFwVersion, 48);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, bVariantIndex, 59);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, w78, 78);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, w80, 80);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, w116, 116);
RECORD_OFFSET(DEVICE_CONFIG_TYPE, w118, 118);

inline constexpr uint16_t STORAGE_PATH_LEN = 100;
inline constexpr uint8_t STORAGE_PATH_GROUPS = 3;
inline constexpr uint8_t STORAGE_PATHS_PER_GROUP = 2;

// The management profile; sub-item 2 is the address block that the management lines copy: the
// IPv4 settings and the DHCP-server block of a virtual-line record run together.
struct MANAGEMENT_ADDRESS_BLOCK_TYPE {
  VL_IPV4_TYPE tIpv4;               // 0
  VL_DHCP_SERVER_TYPE tDhcpServer;  // 13, ends in the u32 at 71
};
static_assert(sizeof(MANAGEMENT_ADDRESS_BLOCK_TYPE) == 75);
RECORD_OFFSET(MANAGEMENT_ADDRESS_BLOCK_TYPE, tDhcpServer, 13);

// Byte of the management-interface record that names the management profile in use.
inline constexpr uint8_t MANAGEMENT_INTERFACE_PROFILE_AT = 22;

struct MANAGEMENT_PROFILE_TYPE {
  uint8_t ab0[77];                        // sub-items 0 and 1
  MANAGEMENT_ADDRESS_BLOCK_TYPE tAddress;  // 77, sub-item 2
  uint8_t ab152[290];                     // sub-items 4 to 10 and 3
};
static_assert(sizeof(MANAGEMENT_PROFILE_TYPE) == 442);
RECORD_OFFSET(MANAGEMENT_PROFILE_TYPE, tAddress, 77);

// A pointer kept in the byte-packed store without giving the store an alignment. It points into
// the holder's own copy, so a copy of the store must not be used as another holder's store.
template <class T>
struct record_ptr {
  uint8_t b[sizeof(T *)];
  T *get() const {
    T *p;
    memcpy(&p, b, sizeof p);
    return p;
  }
  void set(T *p) { memcpy(b, &p, sizeof p); }
};

struct ALL_CONF_TYPE {
  uint8_t bFullConfigRcvd;
  DEVICE_CONFIG_TYPE tDeviceConfig;
  uint8_t tRestart[5];
  uint8_t tStoragePaths[STORAGE_PATH_GROUPS][STORAGE_PATHS_PER_GROUP][STORAGE_PATH_LEN];
  record_ptr<ACCESS_PROFILE_TYPE> ptSelectedAccessProfile;
  uint8_t tProfileAttributes[22];
  IP_PROFILE_TYPE a1tIpProfile[NOF_IP_PROFILES];
  VIRTUAL_PROFILE_TYPE a1tVirtualProfile[NOF_VIRTUAL_LINES];
  MOBILE_PROFILE_TYPE a1tApnProfile[5];
  uint8_t a1tIptvProfile[3][66];
  uint8_t a1tVodProfile[3][176];
  uint8_t a1tIptvScanProfile[3][1028];
  uint8_t a1tIpAddress[15][71];
  uint8_t a1tUrl[20][80];
  uint8_t a1tIpAutoTest[5][57];
  MANAGEMENT_PROFILE_TYPE a1tManagementProfile[NOF_MANAGEMENT_PROFILES];
  uint8_t a1tIperfProfile[5][369];
  uint8_t a1tPortCheckProfile[5][388];
  uint8_t a1tTruepace[3][188];
  uint8_t tDeviceAttributes[18];
  uint8_t tGeneral[9];
  uint8_t tMac[7];
  uint8_t a1tCallingNumbers[12][25];
  uint8_t tVolume[12];
  uint8_t tBert[15];
  uint8_t tRcMeasuring[1];
  uint8_t tPots[10];
  uint8_t tPri[2];
  uint8_t tBri[1];
  uint8_t tIsdn[69];
  uint8_t tVncServer[12];
  uint8_t tDmtScope[3];
  uint8_t tTdr[2];
  uint8_t tKeypadInfo[124];
  uint8_t tPesq[4];
  uint8_t tSubaddress[46];
  uint8_t tUui[163];
  uint8_t tX31[331];
  uint8_t tBertNx64Ch[81];
  uint8_t tUserSpecCip[93];
  uint8_t tInstaller[180];
  uint8_t tGraph[2];
  uint8_t tScreenshot[2];
  uint8_t tCableTest[2];
  uint8_t tEthLedBlinking[2];
  uint8_t tLqtTest[9];
  uint8_t tMp[79];
  uint8_t tIpVersionTest[1];
  uint8_t tWireKit[107];
  uint8_t tDeviceTest[5];
  uint8_t tManagementInterface[23];  // byte MANAGEMENT_INTERFACE_PROFILE_AT: the management profile in use
  uint8_t tDateTime[81];
  uint8_t tDebugTrace[3];
  uint8_t tTr069Lock[1];
  uint8_t tFirmwareUpdate[6];
  uint8_t tConfigUpdate[72];
  uint8_t tEthPoeClass[1];
  uint8_t tLinuxPowerMode[1];
  uint8_t tTestResultUpload[1];
  uint8_t tWebServer[93];
  uint8_t tOpm[4];
  uint8_t tOpticalLossTest[12];
  uint8_t tLineMonitor[1];
  uint8_t tXdslModemFinder[1];
  uint8_t tCloudPrivacyPolicy[5];
  uint8_t tGponPonFmtQps17[161];
  uint8_t tGponPonFmt[22];
  uint8_t tGponPonLevelCheck[3];
  uint8_t tXgsponPonLevelCheck[3];
  uint8_t tXdslInteropBit[236];
  uint8_t tMacAddressType[1];
  uint8_t tWireKitAdd[3];
  uint8_t tWireKitTest[5];
  uint8_t tUserDeviceInfo[51];
  uint8_t tHwBasis[6];             // byte 0: physical-line type of the hardware-basis access
  uint8_t tHwBasisMenu[212];
  uint8_t tWlanNw[131];
  uint8_t tManagementConfiguration[1];
  uint8_t a1tIptvChannel[250][35];
  uint8_t a1tServerProfile[15][327];
  uint8_t a1tCloudServer[3][197];
  ACCESS_PROFILE_TYPE a1tAccessProfile[NOF_ACCESS_PROFILES];
  uint8_t tAccessAdministration[201];
  uint8_t bAccessProfileI;
  PPP_PROFILE_TYPE a1tPppProfile[NOF_PPP_PROFILES];
  uint8_t tWlanKnownNetworkPrio[40];
  uint8_t a1tWlanKnownNetwork[20][74];
  uint8_t a1tWireType[30][33];
  RFC2544_PROFILE_TYPE a1tRfc2544Profile[NOF_RFC2544_PROFILES];
  uint8_t a1tOoklaAddress[10][80];
  VOIP_PROFILE_TYPE a1tVoipProfile[NOF_VOIP_PROFILES];
  uint8_t a1tVoipDestination[100][50];
  uint8_t tVoipProvider[30];
  uint8_t a1tWireKitAutoTest[10][1335];
  uint8_t a1tCuThreshold[9][71];
};

// Everything after the pointer moves with the pointer size (4 on the device, 8 on a 64-bit host).
inline constexpr std::size_t CONF_AFTER_PTR = 791 + sizeof(void *);
RECORD_OFFSET(ALL_CONF_TYPE, tDeviceConfig, 1);
RECORD_OFFSET(ALL_CONF_TYPE, tRestart, 186);
RECORD_OFFSET(ALL_CONF_TYPE, tStoragePaths, 191);
RECORD_OFFSET(ALL_CONF_TYPE, ptSelectedAccessProfile, 791);
RECORD_OFFSET(ALL_CONF_TYPE, tProfileAttributes, CONF_AFTER_PTR);
RECORD_OFFSET(ALL_CONF_TYPE, a1tIpProfile, CONF_AFTER_PTR + 22);
RECORD_OFFSET(ALL_CONF_TYPE, a1tVirtualProfile, CONF_AFTER_PTR + 13942);
RECORD_OFFSET(ALL_CONF_TYPE, a1tIptvScanProfile, CONF_AFTER_PTR + 53619);
RECORD_OFFSET(ALL_CONF_TYPE, a1tManagementProfile, CONF_AFTER_PTR + 59653);
RECORD_OFFSET(ALL_CONF_TYPE, a1tTruepace, CONF_AFTER_PTR + 65648);
RECORD_OFFSET(ALL_CONF_TYPE, tDeviceAttributes, CONF_AFTER_PTR + 66212);
RECORD_OFFSET(ALL_CONF_TYPE, tX31, CONF_AFTER_PTR + 67010);
RECORD_OFFSET(ALL_CONF_TYPE, tManagementInterface, CONF_AFTER_PTR + 67904);
RECORD_OFFSET(ALL_CONF_TYPE, tFirmwareUpdate, CONF_AFTER_PTR + 68012);
RECORD_OFFSET(ALL_CONF_TYPE, tGponPonLevelCheck, CONF_AFTER_PTR + 68392);
RECORD_OFFSET(ALL_CONF_TYPE, tXdslInteropBit, CONF_AFTER_PTR + 68398);
RECORD_OFFSET(ALL_CONF_TYPE, tManagementConfiguration, CONF_AFTER_PTR + 69043);
RECORD_OFFSET(ALL_CONF_TYPE, a1tIptvChannel, CONF_AFTER_PTR + 69044);
RECORD_OFFSET(ALL_CONF_TYPE, a1tAccessProfile, CONF_AFTER_PTR + 83290);
RECORD_OFFSET(ALL_CONF_TYPE, tAccessAdministration, CONF_AFTER_PTR + 113450);
RECORD_OFFSET(ALL_CONF_TYPE, bAccessProfileI, CONF_AFTER_PTR + 113651);
RECORD_OFFSET(ALL_CONF_TYPE, a1tRfc2544Profile, CONF_AFTER_PTR + 121322);
RECORD_OFFSET(ALL_CONF_TYPE, a1tVoipProfile, CONF_AFTER_PTR + 146272);
RECORD_OFFSET(ALL_CONF_TYPE, a1tWireKitAutoTest, CONF_AFTER_PTR + 164082);
RECORD_OFFSET(ALL_CONF_TYPE, a1tCuThreshold, CONF_AFTER_PTR + 177432);
static_assert(sizeof(ALL_CONF_TYPE) == CONF_AFTER_PTR + 178071);
static_assert(alignof(ALL_CONF_TYPE) == 1);
