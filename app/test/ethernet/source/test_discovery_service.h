// The gateway discovery service: for up to eight target addresses its owner hands it, it learns the
// MAC address to which frames for each target go (the target's own in the local subnet, else the
// default gateway's). It brings up a line through service slot 30 + n of sv_ctrl and runs arping
// (IPv4) or ndisc6 (IPv6) once per target under a control process. No test type selects it: an
// owner registers it, routes the instance's messages to exec_discovery_service_state_machine and
// reads the results from its owner record.
#pragma once

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/ip_addr_func.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/eth_resolver.h"

inline constexpr uint16_t MSG_CC_TEST_DISCOVERY = TEST_MSG_170;
inline constexpr uint8_t DISCOVERY_EV_START = 0, DISCOVERY_EV_STOP = 1, DISCOVERY_EV_DONE = 2,
                         DISCOVERY_EV_STOPPED = 3, DISCOVERY_EV_FAILURE = 4;
inline constexpr uint8_t DISCOVERY_NOF_SERVICES = 8;   // slots 30..37 of sv_ctrl
inline constexpr uint8_t DISCOVERY_SLOT_BASE = 30;
inline constexpr uint8_t DISCOVERY_NOF_TARGETS = 8;

// Owner status before a failure report.
enum DISCOVERY_STATUS_TYPE : uint32_t {
  DISCOVERY_STATUS_NONE = 0,
  DISCOVERY_STATUS_UNEXPECTED_TIMER = 1,
  DISCOVERY_STATUS_IP_VERSION = 2,
  DISCOVERY_STATUS_LINE_TIMEOUT = 3,
  DISCOVERY_STATUS_RESOLUTION = 4,
};

// DISCOVERY_IP_SETTINGS_TYPE (121 bytes): the settings record n.
struct DISCOVERY_IP_SETTINGS_TYPE {
  uint8_t abUnused0[33];
  uint8_t bIpVersion;               // 33  0 IPv4, 1 IPv6
  uint8_t bIpv4AddressMode;         // 34  1: address, netmask and gateway from the line
  IP_ADDR_NUMB_TYPE tIpv4;          // 35
  IP_ADDR_NUMB_TYPE tNetmask;       // 39
  IP_ADDR_NUMB_TYPE tGateway;       // 43
  uint8_t bIpv6AddressMode;         // 47  1: static
  IPV6_ADDR_NUMB_TYPE tIpv6;        // 48
  uint8_t bIpv6PrefixLength;        // 64
  IPV6_ADDR_NUMB_TYPE tIpv6Gateway; // 65  static
  uint8_t abUnused81[7];
  uint8_t bIpv4GatewayMode;         // 88  1 or 2: the line's alternative gateway
  uint8_t abUnused89[32];
};
static_assert(sizeof(DISCOVERY_IP_SETTINGS_TYPE) == 121);
RECORD_OFFSET(DISCOVERY_IP_SETTINGS_TYPE, tIpv4, 35);
RECORD_OFFSET(DISCOVERY_IP_SETTINGS_TYPE, tIpv6, 48);
RECORD_OFFSET(DISCOVERY_IP_SETTINGS_TYPE, tIpv6Gateway, 65);
RECORD_OFFSET(DISCOVERY_IP_SETTINGS_TYPE, bIpv4GatewayMode, 88);

struct DISCOVERY_TARGET_TYPE {
  uint8_t boValid;
  uint32_t dwIpVersion;             // 0 IPv4, 1 IPv6
  IP_ADDR_NUMB_TYPE tIpv4;
  IPV6_ADDR_NUMB_TYPE tIpv6;
  uint8_t abMac[6];                 // written by the module
};

struct DISCOVERY_OWNER_TYPE {
  ADT_SM_TYPE *ptSm;                // created by the registration
  DISCOVERY_TARGET_TYPE a1tTarget[DISCOVERY_NOF_TARGETS];
  IP_ADDR_NUMB_TYPE tOwnIpv4;
  IPV6_ADDR_NUMB_TYPE tOwnIpv6;
  uint8_t bOwnIpv6PrefixLength;
  uint32_t dwStatus;                // DISCOVERY_STATUS_TYPE, before every failure report
};

// The settings records of the process (the owner fills record n before it registers service n).
DISCOVERY_IP_SETTINGS_TYPE *discovery_settings(uint8_t n);

// Registers service n for the owner on the current instance: the machine in owner->ptSm, or, for an
// IP version other than 0 and 1, no machine and a failure report. False for n outside 0..7.
bool reg_discovery_service_state_machine(uint8_t n, DISCOVERY_OWNER_TYPE *owner);
// Runs service n's machine on the current message of the current instance.
void exec_discovery_service_state_machine(uint8_t n);
// The service number and the timer kind (1..3) of one of the module's expiries (the timer id
// 100 x (n + 1) + kind at message bytes 15..16); false for an expiry of another owner.
bool discovery_service_of_expiry(const LX_MSG_TYPE *msg, uint8_t *n, uint8_t *kind);
// The service's program, taken down with its owner (SIGTERM, the control process reaped).
void discovery_service_end_with_owner(uint8_t n);

// The two addresses agree in their first prefix_length bits (all 128 from 128 on).
bool ipv6_address_is_in_same_subnet(const IPV6_ADDR_NUMB_TYPE &own, const IPV6_ADDR_NUMB_TYPE &other,
                                     uint8_t prefix_length);
// The IPv6 default gateway of the interface from the kernel's routing table (netlink); false when
// the interface has none (or its name is unusable).
bool discovery_service_ipv6_gateway_found(const char *ifname, IPV6_ADDR_NUMB_TYPE *gateway);
