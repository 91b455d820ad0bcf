// The end of the full configuration: the copy is complete, the internal virtual lines get their
// settings (fixed ones, and those that follow from the selected profiles), the flags are computed
// for the first time. main_ctrl hands the boot loader's MAC address to its device script; the
// last holder of the chain answers the menu (conf_chain_take). A second marker runs all of it
// again on the current copy.
#include <iterator>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/configuration/source/derived.h"
#include "common_lib/configuration/source/internal_lines.h"

namespace {

using namespace conf::lines;

// Lines without a connection of their own: 20, 21, 26 and 37 keep no IPv6 settings either.
constexpr VL_ID_TYPE IDLE_LINES[] = {20, 21, 26, 37};

// No ATM channel: VPI 255, VCI 65535, bridged payload.
void idle_atm(VIRTUAL_PROFILE_TYPE &vl) {
  vl.tAtm.bVpi = 255;
  vl.tAtm.wVci = 65535;
  vl.tAtm.bEncapsulation = 0;
  vl.tAtm.bPayload = 1;
}

// The two ends of the device's internal link: 39 the device side, 40 the far side.
struct LinkLine {
  VL_ID_TYPE vl;
  const char *address;
  const char *gateway;
  const char *name_server;  // nullptr: block 7 kept
  const char *address6;
  const char *gateway6;     // nullptr: none
  const char *name_server6; // nullptr: none
};

constexpr LinkLine LINK_LINES[] = {
    {39, "169.168.167.1", "0.0.0.0", nullptr, "fd00::1111:4321:4321:4321:4321", nullptr, nullptr},
    {40, "169.168.167.2", "169.168.167.1", "169.168.167.1", "fd00::1111:4321:4321:4321:4322",
     "fd00::1111:4321:4321:4321:4321", "fd00::1111:4321:4321:4321:4321"},
};
constexpr uint16_t LINK_VLAN_ID = 5;
constexpr uint16_t HOST_VLAN_ID = 2345;
constexpr uint8_t HOST_NAME_OPTION = 12;

void link_line(VIRTUAL_PROFILE_TYPE &vl, const LinkLine &l) {
  vl.tVlan.bTagCount = 1;
  vl.tVlan.atTag[0].wVlanId = LINK_VLAN_ID;
  vl.bConnectionType = CONNECTION_IP;
  vl.tIpv4 = {0, ipv4(l.address), ipv4("255.255.255.0"), ipv4(l.gateway)};
  if (l.name_server != nullptr) {
    vl.atNameServer[0] = ipv4(l.name_server);
    vl.atNameServer[1] = tNoIpAddrNumb;
  }
  vl.tIpv6.bAddrMode = 1;
  vl.tIpv6.tAddress = ipv6(l.address6);
  vl.tIpv6.bPrefixLength = 64;
  vl.tIpv6.tGateway = l.gateway6 != nullptr ? ipv6(l.gateway6) : tNoIpV6AddrNumb;
  vl.tIpv6NameServers.atServer[0] = l.name_server6 != nullptr ? ipv6(l.name_server6) : tNoIpV6AddrNumb;
  vl.tIpv6NameServers.atServer[1] = tNoIpV6AddrNumb;
  vl.bCapture = 0;
  vl.bIpVersion = 2;
}

// The device's own host line: a DHCP client that names itself.
void host_line(VIRTUAL_PROFILE_TYPE &vl) {
  vl.tVlan.atTag[0] = {};
  vl.tVlan.atTag[0].wVlanId = HOST_VLAN_ID;
  vl.bConnectionType = CONNECTION_IP;
  vl.tIpv4.bAddrMode = 1;
  vl.tDhcpClient.wTimeout = DHCP_CLIENT_TIMEOUT;
  vl.tDhcpOptionNumbered.bNumber = HOST_NAME_OPTION;
  vl.tDhcpOptionNumbered.tOption.bKind = 0;
  static const char NAME[] = "ZELVO";
  static_assert(sizeof NAME == 6);
  for (unsigned i = 0; i < sizeof NAME; ++i) vl.tDhcpOptionNumbered.tOption.acText[i] = NAME[i];
  reset_vl_ipv6(&vl);
  vl.bCapture = 0;
  vl.bIpVersion = 0;
}

}  // namespace

void full_configuration_rcvd(uint8_t own, ALL_CONF_TYPE *copy) {
  const bool selected = conf_access_profile_selected(copy);
  copy->bFullConfigRcvd = 1;
  update_access_mode_flags(copy);

  for (VL_ID_TYPE n : IDLE_LINES) {
    VIRTUAL_PROFILE_TYPE &vl = copy->a1tVirtualProfile[n];
    idle_atm(vl);
    vl.bConnectionType = CONNECTION_UNUSED;
    reset_vl_ipv6(&vl);
  }
  idle_atm(copy->a1tVirtualProfile[VL_IDLE_ATM]);
  copy->a1tVirtualProfile[VL_IDLE_ATM].bConnectionType = CONNECTION_UNUSED;

  VIRTUAL_PROFILE_TYPE &router = copy->a1tVirtualProfile[VL_ROUTER_LAN];
  router.bConnectionType = CONNECTION_IP;
  reset_vl_ipv6(&router);
  router.tIpv4.tGateway = tNoIpAddrNumb;
  if (selected) {
    derive_router_lines(copy);
    for (uint8_t t = 0; t < NOF_TEST_LINES_TYPES; ++t) derive_test_lines(copy, static_cast<TEST_LINES_TYPE>(t));
  }

  for (const LinkLine &l : LINK_LINES) link_line(copy->a1tVirtualProfile[l.vl], l);
  host_line(copy->a1tVirtualProfile[VL_HOST]);

  derive_management_lines(copy);
  update_xmd_available_flags(copy);
  if (selected) update_configured_vl_flags(copy);

  if (own == IPC_MAIN_CTRL) check_uboot_mac(copy);
  // One line per holder: the holders' copies can be compared from the log.
  debug_report(ERR_SYSLOG | ERR_STDERR, "CF configuration digest of %s: %016llx", get_proc_name(own),
               static_cast<unsigned long long>(configuration_digest(copy)));
}
