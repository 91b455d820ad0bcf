// The internal virtual lines that follow from the profiles in use: the router lines 22 and 24,
// the management lines 23 and 25 and the test lines 27 to 35. Each holder derives them in its own
// copy; the indexes that pick the source profiles come from the menu and are checked here, so a
// bad one costs the lines it names and never a read outside the store.
#include <cstring>
#include <iterator>

#include "common_lib/configuration/source/conf_log.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/derived.h"
#include "common_lib/configuration/source/internal_lines.h"

namespace {

using conf::conf_log;
using namespace conf::lines;

constexpr uint8_t IPV6_PREFIX_LENGTH = 64;

uint8_t own() { return static_cast<uint8_t>(OwnProcessId); }

bool same_address(const IP_ADDR_NUMB_TYPE &a, const IP_ADDR_NUMB_TYPE &b) { return memcmp(&a, &b, sizeof a) == 0; }

// The IP profile of the selected access profile; nullptr (logged) when its index names none.
const IP_PROFILE_TYPE *source_ip_profile(const ALL_CONF_TYPE *copy, const char *function) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(copy);
  if (ap == nullptr) return nullptr;
  const IP_PROFILE_TYPE *ip = conf_ip_profile(copy, ap->tSettings.bIpProfileIndex);
  if (ip == nullptr)
    conf_log(own(), LOG_RED "CF %4u %s: IP profile %u of access profile %u does not exist /*ignore*/" LOG_RESET,
             __LINE__, function, ap->tSettings.bIpProfileIndex, copy->bAccessProfileI);
  return ip;
}

// Where a source of test lines keeps what the lines take, as byte positions in the source (the
// RFC 2544 record, or the IP-profile block). -1: the line keeps its own value.
struct TestLineSource {
  uint16_t atm;          // 3 bytes: VPI and VCI
  uint16_t vlan;         // 9 bytes
  uint16_t first_line;   // the first line is used (3) when this byte is below 2
  uint16_t addr_mode;
  uint16_t address;      // 4 bytes
  int16_t mask_gateway;  // 8 bytes; -1: netmask 255.255.255.0, gateway kept
  uint16_t dhcpv6;       // 7 bytes
  uint16_t ip_version;
  int16_t bgp;           // 33 bytes
  // IPv6 settings: the source bytes from here to the end of its block, the rest of the line's
  // block zero (no address). Only the IP-profile block 12 has them.
  int16_t ipv6;
  uint8_t ipv6_length;
};

constexpr TestLineSource FROM_IP_BLOCK16 = {56, 37, 55, 46, 17, 47, 84, 61, 91, -1, 0};
constexpr TestLineSource FROM_IP_BLOCK12 = {16, 2, 1, 15, 11, -1, 20, 19, -1, 20, 7};
constexpr TestLineSource FROM_RFC2544 = {23, 14, 0, 27, 32, 52, 62, 26, 75, -1, 0};

static_assert(FROM_IP_BLOCK16.bgp + sizeof(VL_BGP_TYPE) <= sizeof(IP_PROFILE_TYPE::abBlock16));
static_assert(FROM_IP_BLOCK12.ipv6 + FROM_IP_BLOCK12.ipv6_length == sizeof(IP_PROFILE_TYPE::abBlock12));
static_assert(FROM_IP_BLOCK12.dhcpv6 + sizeof(VL_DHCPV6_TYPE) <= sizeof(IP_PROFILE_TYPE::abBlock12));
static_assert(FROM_RFC2544.bgp + sizeof(VL_BGP_TYPE) <= sizeof(RFC2544_PROFILE_TYPE));

enum class SourceRecord : uint8_t { IpBlock16, IpBlock12, Rfc2544OnePort, Rfc2544A, Rfc2544B };

struct TestLines {
  VL_ID_TYPE first;
  VL_ID_TYPE second;  // VL_ID_NONE: a single line
  SourceRecord source;
  const TestLineSource *map;
};

constexpr TestLines TEST_LINES[NOF_TEST_LINES_TYPES] = {
    {27, 28, SourceRecord::IpBlock16, &FROM_IP_BLOCK16},
    {29, 30, SourceRecord::IpBlock12, &FROM_IP_BLOCK12},
    {31, 32, SourceRecord::Rfc2544OnePort, &FROM_RFC2544},
    {33, 34, SourceRecord::Rfc2544A, &FROM_RFC2544},
    {35, VL_ID_NONE, SourceRecord::Rfc2544B, &FROM_RFC2544},
};

const uint8_t *rfc2544_source(const ALL_CONF_TYPE *copy, uint8_t index, VL_ID_TYPE line) {
  const RFC2544_PROFILE_TYPE *r = conf_rfc2544_profile(copy, index);
  if (r == nullptr)
    conf_log(own(), LOG_RED "CF %4u %s: RFC 2544 profile %u of line %u does not exist /*ignore*/" LOG_RESET,
             __LINE__, "derive_test_lines", index, line);
  return reinterpret_cast<const uint8_t *>(r);
}

const uint8_t *test_source(const ALL_CONF_TYPE *copy, const IP_PROFILE_TYPE &ip, const TestLines &t) {
  switch (t.source) {
    case SourceRecord::IpBlock16: return ip.abBlock16;
    case SourceRecord::IpBlock12: return ip.abBlock12;
    case SourceRecord::Rfc2544OnePort: return rfc2544_source(copy, ip.tRfc2544Ref.bRfc2544Profile, t.first);
    case SourceRecord::Rfc2544A: return rfc2544_source(copy, ip.tTwoPortRefs.bRfc2544ProfileA, t.first);
    case SourceRecord::Rfc2544B: return rfc2544_source(copy, ip.tTwoPortRefs.bRfc2544ProfileB, t.first);
  }
  return nullptr;
}

void copy_test_line(VIRTUAL_PROFILE_TYPE &vl, const uint8_t *src, const TestLineSource &m, bool first) {
  memcpy(&vl.tAtm, src + m.atm, 3);
  vl.tAtm.bEncapsulation = 0;
  vl.tAtm.bPayload = 1;
  memcpy(&vl.tVlan, src + m.vlan, sizeof vl.tVlan);
  vl.bConnectionType = (!first || src[m.first_line] < 2) ? CONNECTION_UNUSED : CONNECTION_IP;
  vl.tIpv4.bAddrMode = src[m.addr_mode];
  memcpy(&vl.tIpv4.tAddress, src + m.address, sizeof vl.tIpv4.tAddress);
  if (m.mask_gateway >= 0)
    memcpy(&vl.tIpv4.tNetmask, src + m.mask_gateway, sizeof vl.tIpv4.tNetmask + sizeof vl.tIpv4.tGateway);
  else
    vl.tIpv4.tNetmask = ipv4("255.255.255.0");
  vl.tDhcpClient.wTimeout = DHCP_CLIENT_TIMEOUT;
  memcpy(&vl.tDhcpv6, src + m.dhcpv6, sizeof vl.tDhcpv6);
  vl.bCapture = 0;
  vl.bIpVersion = src[m.ip_version];
  if (m.bgp >= 0) memcpy(&vl.tBgp, src + m.bgp, sizeof vl.tBgp);
  if (m.ipv6 >= 0) {
    memset(&vl.tIpv6, 0, sizeof vl.tIpv6);
    memcpy(&vl.tIpv6, src + m.ipv6, m.ipv6_length);
  }
}

}  // namespace

void reset_vl_ipv6(VIRTUAL_PROFILE_TYPE *vl) {
  vl->tIpv6.bAddrMode = 0;
  vl->tIpv6.tAddress = tNoIpV6AddrNumb;
  vl->tIpv6.bPrefixLength = IPV6_PREFIX_LENGTH;
  vl->tIpv6.tGateway = tNoIpV6AddrNumb;
  vl->tIpv6NameServers.atServer[0] = tNoIpV6AddrNumb;
  vl->tIpv6NameServers.atServer[1] = tNoIpV6AddrNumb;
}

void derive_test_lines(ALL_CONF_TYPE *copy, TEST_LINES_TYPE lines) {
  if (lines >= NOF_TEST_LINES_TYPES) return;
  const IP_PROFILE_TYPE *ip = source_ip_profile(copy, "derive_test_lines");
  if (ip == nullptr) return;
  const TestLines &t = TEST_LINES[lines];
  const uint8_t *src = test_source(copy, *ip, t);
  if (src == nullptr) return;
  copy_test_line(copy->a1tVirtualProfile[t.first], src, *t.map, true);
  if (t.second != VL_ID_NONE) copy_test_line(copy->a1tVirtualProfile[t.second], src, *t.map, false);
}

void derive_router_lines(ALL_CONF_TYPE *copy) {
  const IP_PROFILE_TYPE *ip = source_ip_profile(copy, "derive_router_lines");
  if (ip == nullptr) return;
  const IP_LINE_SETTINGS_TYPE &s = router_mode_is_configured() ? ip->tRouterSettings.tLine : ip->tBaseSettings.tLine;
  VIRTUAL_PROFILE_TYPE &router = copy->a1tVirtualProfile[VL_ROUTER_LAN];
  router.tIpv4.bAddrMode = s.bAddrMode;
  router.tIpv4.tAddress = s.tAddress;
  router.tIpv4.tNetmask = s.tNetmask;
  router.tDhcpServer = s.tDhcpServer;
  router.bCapture = s.bCapture;
  router.bIpVersion = s.bIpVersion;

  const IP_LINE_SETTINGS_TYPE &b = ip->tBaseSettings.tLine;
  VIRTUAL_PROFILE_TYPE &base = copy->a1tVirtualProfile[VL_BRIDGE];
  base.bConnectionType = same_address(b.tAddress, tNoIpAddrNumb) ? CONNECTION_UNUSED : CONNECTION_IP;
  base.atNameServer[0] = tNoIpAddrNumb;
  base.atNameServer[1] = tNoIpAddrNumb;
  base.tIpv4 = {b.bAddrMode, b.tAddress, b.tNetmask, tNoIpAddrNumb};
  base.tDhcpServer = b.tDhcpServer;
}

void derive_management_lines(ALL_CONF_TYPE *copy) {
  const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(copy);
  if (mp == nullptr) {
    conf_log(own(), LOG_RED "CF %4u %s: management profile %u does not exist /*ignore*/" LOG_RESET, __LINE__,
             "derive_management_lines", conf_management_profile_index(copy));
    return;
  }
  const MANAGEMENT_ADDRESS_BLOCK_TYPE &a = mp->tAddress;
  VIRTUAL_PROFILE_TYPE &line = copy->a1tVirtualProfile[VL_MANAGEMENT];
  VIRTUAL_PROFILE_TYPE &dhcp = copy->a1tVirtualProfile[VL_MANAGEMENT_2];
  for (VIRTUAL_PROFILE_TYPE *vl : {&line, &dhcp}) {
    vl->bConnectionType = CONNECTION_IP;
    vl->tIpv4 = a.tIpv4;
    vl->bCapture = 0;
    vl->bIpVersion = 0;
  }
  dhcp.tDhcpServer = a.tDhcpServer;
  switch (a.tIpv4.bAddrMode) {
    case 1:
      for (VIRTUAL_PROFILE_TYPE *vl : {&line, &dhcp}) {
        vl->tDhcpClient.wTimeout = DHCP_CLIENT_TIMEOUT;
        vl->tDhcpOptionNumbered.bNumber = NO_DHCP_OPTION;
      }
      break;
    case 2:
      line.tDhcpServer = a.tDhcpServer;
      line.tIpv4.tGateway = tNoIpAddrNumb;
      dhcp.tIpv4.tGateway = tNoIpAddrNumb;
      break;
    default:
      break;
  }
}
