// The profile records of the configuration store: IP profiles, virtual-line records, access
// profiles, RFC 2544 and VoIP profiles.
//
// The menu fills a profile block by block (one sub-item number per block); each block is one
// member here, at the offset the menu's item layout gives it, and the item catalogue takes every
// block's place and length from these members. Fields that other processes read have their own
// names; every other process addresses them through these names (or the accessors of
// conf_select.h) and never by a byte number, so a layout question is settled in this one file.
// Multi-byte fields are big-endian in the store (be16/be32); IPv4 addresses are
// IP_ADDR_NUMB_TYPE (first octet last), IPv6 addresses 16 bytes in network order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/line_types.h"
#include "common_lib/ip_addr_func.h"

// ---- the virtual-line record (one per VL_ID_TYPE) ----

struct VL_ACCOUNT_TYPE {            // block 0
  uint8_t bAskPppAccount;           // ask the menu for the PPP account
  uint8_t b1;
};

struct VL_MOBILE_RADIO_TYPE {       // block 2
  uint8_t bMobileRadioProfileIndex;
  uint8_t ab1[24];
};

struct VL_ATM_TYPE {                // block 4
  uint8_t bVpi;                     // 0
  be16 wVci;                        // 1
  uint8_t bEncapsulation;           // 3: non-zero VC multiplexing, 0 LLC
  uint8_t bPayload;                 // 4: 0 routed, non-zero bridged
};
static_assert(sizeof(VL_ATM_TYPE) == 5);

struct VL_VLAN_TAG_TYPE {
  be16 wVlanId;
  uint8_t bPriority;
  uint8_t bTpidIndex;               // 0 for 0x8100, 1 for 0x88A8
};

struct VL_VLAN_TYPE {               // block 5
  uint8_t bTagCount;                // 0: untagged
  VL_VLAN_TAG_TYPE atTag[2];        // 1, 5
};
static_assert(sizeof(VL_VLAN_TYPE) == 9);

struct VL_IPV4_TYPE {               // block 9
  uint8_t bAddrMode;                // 0 static, 1 DHCP client, 2 static with DHCP server, 3 DHCP with fall-back
  IP_ADDR_NUMB_TYPE tAddress;       // 1
  IP_ADDR_NUMB_TYPE tNetmask;       // 5
  IP_ADDR_NUMB_TYPE tGateway;       // 9
};
static_assert(sizeof(VL_IPV4_TYPE) == 13);

struct VL_DHCP_SERVER_TYPE {        // block 10
  IP_ADDR_NUMB_TYPE tPoolStart;     // 0
  IP_ADDR_NUMB_TYPE tPoolEnd;       // 4
  char acDomainName[50];            // 8
  be32 dwLeaseTime;                 // 58, seconds
};
static_assert(sizeof(VL_DHCP_SERVER_TYPE) == 62);
RECORD_OFFSET(VL_DHCP_SERVER_TYPE, dwLeaseTime, 58);

struct VL_DHCP_CLIENT_TYPE {        // block 11
  be16 wTimeout;                    // seconds
  uint8_t bIspBoxMode;              // 1: the line waits for the IPTV line
};
static_assert(sizeof(VL_DHCP_CLIENT_TYPE) == 3);

struct VL_DHCP_OPTION_TYPE {        // blocks 12 to 14
  uint8_t bKind;                    // 0 text, 1 bytes
  char acText[40];
  uint8_t bByteCount;
  uint8_t abBytes[32];
};
static_assert(sizeof(VL_DHCP_OPTION_TYPE) == 74);

struct VL_DHCP_OPTION_NUMBERED_TYPE {  // block 8
  uint8_t bNumber;                  // DHCP option number; 255 none
  VL_DHCP_OPTION_TYPE tOption;
};
static_assert(sizeof(VL_DHCP_OPTION_NUMBERED_TYPE) == 75);

struct VL_AFTR_TYPE {               // block 15
  char acAftrName[80];
  uint8_t bAftrNameConfigured;
};
static_assert(sizeof(VL_AFTR_TYPE) == 81);

// The menu's item leaves the vendor number in the order it arrives, the derivation from an IP
// profile copies it big-endian: kept as bytes.
struct VL_DHCPV6_TYPE {             // block 16
  uint8_t bForced;
  uint8_t bExtendedOptions;
  uint8_t abVendorEnterpriseNumber[4];
  uint8_t bAddressFromPrefix;
};
static_assert(sizeof(VL_DHCPV6_TYPE) == 7);

struct VL_IPV6_TYPE {               // block 21
  uint8_t bAddrMode;                // 0: no static address
  IPV6_ADDR_NUMB_TYPE tAddress;     // 1
  uint8_t bPrefixLength;            // 17
  IPV6_ADDR_NUMB_TYPE tGateway;     // 18
};
static_assert(sizeof(VL_IPV6_TYPE) == 34);

struct VL_IPV6_NAME_SERVERS_TYPE {  // block 22
  IPV6_ADDR_NUMB_TYPE atServer[2];
};

// The remote-management settings of a line live here and nowhere else: the switch, whether the
// ACS is reached over HTTPS and its URL (at most 49 characters; a URL that fills the field has no
// terminating zero, readers copy it with its bound).
inline constexpr std::size_t VL_ACS_URL_SIZE = 50;
struct VL_SERVICES_TYPE {           // block 19
  uint8_t bRemoteManagement;        // 0
  uint8_t bAcsHttps;                // 1: non-zero reaches the ACS over HTTPS
  char acAcsUrl[VL_ACS_URL_SIZE];   // 2
  char acCheckUrl[80];              // 52
};
static_assert(sizeof(VL_SERVICES_TYPE) == 132);
RECORD_OFFSET(VL_SERVICES_TYPE, acAcsUrl, 2);
RECORD_OFFSET(VL_SERVICES_TYPE, acCheckUrl, 52);

struct VL_BGP_TYPE {                // block 20
  uint8_t bMode;                    // 0: 1 and 2 are BGP
  uint8_t bNeighbourIpVersion;      // 1
  IP_ADDR_NUMB_TYPE tNeighbourIpv4; // 2
  IPV6_ADDR_NUMB_TYPE tNeighbourIpv6;  // 6
  be32 dwLocalAs;                   // 22
  be32 dwNeighbourAs;               // 26
  uint8_t bEbgpMultihop;            // 30
  be16 wConnectTimer;               // 31
};
static_assert(sizeof(VL_BGP_TYPE) == 33);
RECORD_OFFSET(VL_BGP_TYPE, dwLocalAs, 22);
RECORD_OFFSET(VL_BGP_TYPE, wConnectTimer, 31);

struct VIRTUAL_PROFILE_TYPE {
  VL_ACCOUNT_TYPE tAccount;                   // block 0
  uint8_t bPppProfileIndex;                   // block 1
  VL_MOBILE_RADIO_TYPE tMobileRadio;          // block 2
  IP_ADDR_NUMB_TYPE tRouteGateway;            // block 3
  VL_ATM_TYPE tAtm;                           // block 4
  VL_VLAN_TYPE tVlan;                         // block 5
  uint8_t bConnectionType;                    // block 6: 1 PPP, 2 PPTP, 3 PPP through ip_ctrl, else IP
  IP_ADDR_NUMB_TYPE atNameServer[2];          // block 7
  VL_IPV4_TYPE tIpv4;                         // block 9
  VL_DHCP_SERVER_TYPE tDhcpServer;            // block 10
  VL_DHCP_CLIENT_TYPE tDhcpClient;            // block 11
  VL_DHCP_OPTION_TYPE atDhcpOption[3];        // blocks 12, 13, 14
  VL_DHCP_OPTION_NUMBERED_TYPE tDhcpOptionNumbered;  // block 8
  VL_AFTR_TYPE tAftr;                         // block 15
  VL_DHCPV6_TYPE tDhcpv6;                     // block 16
  VL_IPV6_TYPE tIpv6;                         // block 21
  VL_IPV6_NAME_SERVERS_TYPE tIpv6NameServers; // block 22
  uint8_t bCapture;                           // block 17: capture (tcpdump) switch of the line
  uint8_t bIpVersion;                         // block 18
  VL_SERVICES_TYPE tServices;                 // block 19
  VL_BGP_TYPE tBgp;                           // block 20
};
static_assert(sizeof(VIRTUAL_PROFILE_TYPE) == 751);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, bPppProfileIndex, 2);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tMobileRadio, 3);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tRouteGateway, 28);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tAtm, 32);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tVlan, 37);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, bConnectionType, 46);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, atNameServer, 47);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tIpv4, 55);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tDhcpServer, 68);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tDhcpClient, 130);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, atDhcpOption, 133);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tDhcpOptionNumbered, 355);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tAftr, 430);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tDhcpv6, 511);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tIpv6, 518);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tIpv6NameServers, 552);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, bCapture, 584);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, bIpVersion, 585);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tServices, 586);
RECORD_OFFSET(VIRTUAL_PROFILE_TYPE, tBgp, 718);

// ---- the IP profile ----

struct IP_PROFILE_VL_TYPE {
  VL_ID_TYPE bVlId;
  uint8_t bUsed;
};

// One kind of service line of the profile; the first entry is the one in use.
struct IP_PROFILE_LINE_TYPE {
  IP_PROFILE_VL_TYPE atVl[20];
};
static_assert(sizeof(IP_PROFILE_LINE_TYPE) == 40);

enum IP_PROFILE_LINE_KIND : uint8_t { IP_LINE_DATA = 0, IP_LINE_VOIP = 1, IP_LINE_IGMP = 2, IP_LINE_OPT = 3 };
inline constexpr uint8_t NOF_IP_PROFILE_LINE_KINDS = 4;

// The line settings at the start of blocks 4 and 5, laid out as the internal lines take them.
struct IP_LINE_SETTINGS_TYPE {
  uint8_t bAddrMode;                // 0
  IP_ADDR_NUMB_TYPE tAddress;       // 1
  IP_ADDR_NUMB_TYPE tNetmask;       // 5
  VL_DHCP_SERVER_TYPE tDhcpServer;  // 9
  uint8_t bCapture;                 // 71
  uint8_t bIpVersion;               // 72
};
static_assert(sizeof(IP_LINE_SETTINGS_TYPE) == 73);

struct IP_ROUTER_SETTINGS_TYPE {    // block 4: used in router mode
  IP_LINE_SETTINGS_TYPE tLine;
  uint8_t b73;
  be16 w74;
  uint8_t ab76[3];
  be16 w79;
};
static_assert(sizeof(IP_ROUTER_SETTINGS_TYPE) == 81);

struct IP_BASE_SETTINGS_TYPE {      // block 5: used in the other modes
  IP_LINE_SETTINGS_TYPE tLine;
  uint8_t b73;
  be16 w74;
  uint8_t b76;
};
static_assert(sizeof(IP_BASE_SETTINGS_TYPE) == 77);

struct IP_RFC2544_REF_TYPE {        // block 10
  uint8_t ab0[6];
  uint8_t bRfc2544Profile;          // 6: profile of the one-port test, lines 31 and 32
  uint8_t ab7[7];
};
static_assert(sizeof(IP_RFC2544_REF_TYPE) == 14);

struct IP_TWO_PORT_REFS_TYPE {      // block 17
  uint8_t bRfc2544ProfileA;         // 0: lines 33 and 34
  uint8_t b1;
  uint8_t bRfc2544ProfileB;         // 2: line 35
  uint8_t ab3[97];
};
static_assert(sizeof(IP_TWO_PORT_REFS_TYPE) == 100);

struct IP_PROFILE_TYPE {
  uint8_t abBlock0[2];                      // block 0
  uint8_t abBlock6[25];                     // block 6
  IP_PROFILE_LINE_TYPE atLines[NOF_IP_PROFILE_LINE_KINDS];  // block 1: data, VoIP, IGMP, opt
  uint8_t abBlock2[1];                      // block 2
  uint8_t abBlock3[12];                     // block 3
  IP_ROUTER_SETTINGS_TYPE tRouterSettings;  // block 4
  IP_BASE_SETTINGS_TYPE tBaseSettings;      // block 5
  IP_RFC2544_REF_TYPE tRfc2544Ref;          // block 10
  uint8_t abBlock7[10];                     // block 7
  uint8_t abBlock8[9];                      // block 8
  uint8_t abBlock9[13];                     // block 9
  uint8_t abAtmPing[10];                    // block 11: ATM ping settings
  uint8_t abBlock12[27];                    // block 12: source of lines 29 and 30
  uint8_t abBlock13[1];                     // block 13
  uint8_t abBlock14[9];                     // block 14
  uint8_t abBlock15[1];                     // block 15
  uint8_t abBlock16[124];                   // block 16: source of lines 27 and 28
  IP_TWO_PORT_REFS_TYPE tTwoPortRefs;       // block 17
  uint8_t abBlock18[1];                     // block 18
  uint8_t abBlock19[9];                     // block 19
  uint8_t abBlock20[2];                     // block 20
  uint8_t abBlock21[5];                     // block 21
  uint8_t abBlock22[1];                     // block 22
  uint8_t abBlock23[2];                     // block 23
};
static_assert(sizeof(IP_PROFILE_TYPE) == 696);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock6, 2);
RECORD_OFFSET(IP_PROFILE_TYPE, atLines, 27);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock2, 187);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock3, 188);
RECORD_OFFSET(IP_PROFILE_TYPE, tRouterSettings, 200);
RECORD_OFFSET(IP_PROFILE_TYPE, tBaseSettings, 281);
RECORD_OFFSET(IP_PROFILE_TYPE, tRfc2544Ref, 358);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock7, 372);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock8, 382);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock9, 391);
RECORD_OFFSET(IP_PROFILE_TYPE, abAtmPing, 404);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock12, 414);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock13, 441);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock14, 442);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock15, 451);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock16, 452);
RECORD_OFFSET(IP_PROFILE_TYPE, tTwoPortRefs, 576);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock18, 676);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock19, 677);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock20, 686);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock21, 688);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock22, 693);
RECORD_OFFSET(IP_PROFILE_TYPE, abBlock23, 694);
static_assert(offsetof(IP_PROFILE_TYPE, tRfc2544Ref) + offsetof(IP_RFC2544_REF_TYPE, bRfc2544Profile) == 364);

// ---- the access profile ----

struct ACCESS_SETTINGS_TYPE {       // block 1, record bytes 1..19
  uint8_t bSubKind;                 // record byte 1
  uint8_t bShdslTransport;          // 2: 0 ATM, 1 EFM, 5 automatic
  uint8_t ab3[5];
  uint8_t bAccessOption8;           // 8
  uint8_t bAccessOption9;           // 9
  uint8_t bAccessOption10;          // 10
  uint8_t ab11[3];
  uint8_t bMode;                    // 14: 1 and 4 bridge (4 bridge_c), 2 and 5 router
  uint8_t b15;
  uint8_t bIpProfileIndex;          // 16
  uint8_t b17;
  be16 w18;                         // 18: in the internal order only for some access types
};
static_assert(sizeof(ACCESS_SETTINGS_TYPE) == 19);

struct ACCESS_LONG_TERM_TRACE_TYPE {  // block 3
  be16 wInterval;                   // seconds
  uint8_t bSwitch;
  uint8_t bStorage;                 // 1 USB mass storage, 2 started by the menu, else internal
};
static_assert(sizeof(ACCESS_LONG_TERM_TRACE_TYPE) == 4);

inline constexpr uint16_t ACCESS_PROFILE_PHYS_CONFIG_LENGTH = 188;

struct ACCESS_PROFILE_TYPE {
  uint8_t bAccess;                                   // block 0: the access type
  ACCESS_SETTINGS_TYPE tSettings;                    // block 1
  uint8_t abPhysConfig[ACCESS_PROFILE_PHYS_CONFIG_LENGTH];  // block 2, ACCESS_PROFILE_PHYS_CONFIG_ID
  ACCESS_LONG_TERM_TRACE_TYPE tLongTermTrace;        // block 3
  uint8_t abBlock4[50];                              // block 4
  uint8_t abBlock5[25];                              // block 5
  uint8_t bPlType;                                   // physical line (IF_PL_CONFIGURATION_ID)
  uint8_t bSecondPlType;                             // second physical line (IF_PL_CONFIGURATION_ID)
  uint8_t bPhysDerived;                              // derived from physical-setting byte 56
};
static_assert(sizeof(ACCESS_PROFILE_TYPE) == 290);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, tSettings, 1);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, abPhysConfig, 20);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, tLongTermTrace, 208);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, abBlock4, 212);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, abBlock5, 262);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, bPlType, 287);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, bSecondPlType, 288);
RECORD_OFFSET(ACCESS_PROFILE_TYPE, bPhysDerived, 289);
static_assert(offsetof(ACCESS_PROFILE_TYPE, tSettings) + offsetof(ACCESS_SETTINGS_TYPE, bShdslTransport) == 2);
static_assert(offsetof(ACCESS_PROFILE_TYPE, tSettings) + offsetof(ACCESS_SETTINGS_TYPE, bMode) == 14);
static_assert(offsetof(ACCESS_PROFILE_TYPE, tSettings) + offsetof(ACCESS_SETTINGS_TYPE, bIpProfileIndex) == 16);
static_assert(offsetof(ACCESS_PROFILE_TYPE, tSettings) + offsetof(ACCESS_SETTINGS_TYPE, w18) == 18);

// ---- the PPP profile (one per index of a line's bPppProfileIndex) ----

inline constexpr uint8_t NOF_PPP_PROFILES = 20;
struct PPP_PROFILE_TYPE {
  char acUserName[101];      // 0   block 0 from here
  char acPassword[56];       // 101
  uint8_t bFixedAddress;     // 157 fixed address: the line's static address is routed to it (alias, source NAT)
  uint8_t bActivationDelay;  // 158 seconds before the line is reported up (2 more are added)
  uint8_t abBlock1[25];      // 159
  uint8_t b184;              // 184 block 2 from here
  uint8_t bAskAccount;       // 185 ask the menu for the account before dialling
  uint8_t abBlock2[72];      // 186
};
static_assert(sizeof(PPP_PROFILE_TYPE) == 258);
RECORD_OFFSET(PPP_PROFILE_TYPE, acPassword, 101);
RECORD_OFFSET(PPP_PROFILE_TYPE, bFixedAddress, 157);
RECORD_OFFSET(PPP_PROFILE_TYPE, bActivationDelay, 158);
RECORD_OFFSET(PPP_PROFILE_TYPE, abBlock1, 159);
RECORD_OFFSET(PPP_PROFILE_TYPE, bAskAccount, 185);

// The mobile-radio profile: the APN and the number the modem dials.
struct MOBILE_PROFILE_TYPE {
  char acApn[80];            // 0
  char acDialNumber[50];     // 80
};
static_assert(sizeof(MOBILE_PROFILE_TYPE) == 130);
RECORD_OFFSET(MOBILE_PROFILE_TYPE, acDialNumber, 80);

// ---- RFC 2544 and VoIP profiles: their fields belong to the tests that use them ----

struct RFC2544_PROFILE_TYPE {
  uint8_t abBlock0[7];     // block 0
  uint8_t abBlock1[19];    // block 1
  uint8_t abBlock2[82];    // block 2
  uint8_t abBlock3[4];     // block 3
  uint8_t abBlock4[16];    // block 4
  uint8_t abBlock5[124];   // block 5
  uint8_t abBlock6[124];   // block 6
  uint8_t abBlock7[15];    // block 7
  uint8_t abBlock8[16];    // block 8
  uint8_t abBlock9[15];    // block 9
  uint8_t abBlock10[16];   // block 10
  uint8_t abBlock11[6];    // block 11
  uint8_t abBlock12[14];   // block 12
  uint8_t abBlock13[25];   // block 13
};
static_assert(sizeof(RFC2544_PROFILE_TYPE) == 483);
RECORD_OFFSET(RFC2544_PROFILE_TYPE, abBlock2, 26);
RECORD_OFFSET(RFC2544_PROFILE_TYPE, abBlock5, 128);
RECORD_OFFSET(RFC2544_PROFILE_TYPE, abBlock7, 376);
RECORD_OFFSET(RFC2544_PROFILE_TYPE, abBlock10, 422);
RECORD_OFFSET(RFC2544_PROFILE_TYPE, abBlock13, 458);

struct VOIP_PROFILE_TYPE {
  uint8_t abBlock0[218];
  uint8_t abBlock1[72];
  uint8_t abBlock2[74];
  uint8_t abBlock3[2];
  uint8_t abBlock4[20];
  uint8_t abBlock5[41];
  uint8_t abBlock6[41];
  uint8_t abBlock7[5];
  uint8_t abBlock8[51];
  uint8_t abBlock9[50];
  uint8_t abBlock10[4];
  uint8_t abBlock11[3];
  uint8_t abBlock12[72];
  uint8_t abBlock13[12];
  uint8_t abBlock14[252];
  uint8_t abBlock15[63];
  uint8_t abBlock16[1];
  uint8_t abBlock17[1];
  uint8_t abBlock18[51];
  uint8_t abBlock19[245];
};
static_assert(sizeof(VOIP_PROFILE_TYPE) == 1278);
RECORD_OFFSET(VOIP_PROFILE_TYPE, abBlock3, 364);
RECORD_OFFSET(VOIP_PROFILE_TYPE, abBlock14, 665);
RECORD_OFFSET(VOIP_PROFILE_TYPE, abBlock19, 1033);
