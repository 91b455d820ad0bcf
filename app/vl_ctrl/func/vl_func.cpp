// The shared line predicates and the MSG_CE_VL_COMMON builders (vl_ctrl/include/vl_func.h).
#include "vl_ctrl/include/vl_func.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/virtual_lines.h"

namespace {

// Values of the record's IPv6 mode byte: with 0 the line reaches any IPv6 server, with 1 only when
// its IPv6 gateway is a valid address, and with any other value no server at all.
constexpr uint8_t IPV6_GATEWAY_NONE_NEEDED = 0;
constexpr uint8_t IPV6_GATEWAY_NEEDED = 1;
// Worked in vl_func_calculate_mtu: base 1500 with a tag count of 3 loses (3 - 1) * 4 = 8 bytes and
// gives 1492.
constexpr uint16_t VLAN_TAG_BYTES = 4;
constexpr std::size_t MTU_SWITCH_AT = 5;   // of the access-profile part from byte 20
constexpr std::size_t CLOUD_SERVER_SIZE = 197;
constexpr std::size_t CLOUD_SERVER_ADDRESS_AT = 1;
constexpr std::size_t CLOUD_SERVER_ADDRESS_SIZE = 80;
// The date-and-time record: the NTP server's address type and its addresses.
constexpr std::size_t NTP_TYPE_AT = 10;
constexpr std::size_t NTP_IPV4_AT = 11;
constexpr uint8_t NTP_TYPE_IPV4 = 0;
constexpr uint8_t NTP_TYPE_NAME = 2;
// Keeps the offsets used on a cloud-server record in step with its type: the 80-character address
// text from byte 1 ends inside the 197-byte record.
static_assert(sizeof(ALL_CONF_TYPE::a1tCloudServer[0]) == CLOUD_SERVER_SIZE);

// Connection 0 is IPv4 only, 1 is IPv6 only, 2..4 carry both, and 5 and above carry neither.
bool carries_ipv4(uint8_t connection) { return connection == 0 || (connection >= 2 && connection <= 4); }
bool carries_ipv6(uint8_t connection) { return connection >= 1 && connection <= 4; }

// The fe80::/10 test: the second byte's top two bits must be 10, so fe80 and febf match while fec0
// does not.
bool link_local(const IPV6_ADDR_NUMB_TYPE &a) { return a.abAddr[0] == 0xFE && (a.abAddr[1] & 0xC0) == 0x80; }

// The union copy always reads CE_VL_COMMON_UNION_SIZE bytes, so u must point at a buffer that
// long. With a null ctrl or u, that part of the message stays as create_msg made it.
int32_t build_and_send(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_VL_COMMON, CE_VL_COMMON_BODY);
  if (m == nullptr) return 0;
  if (ctrl != nullptr) m->tCtrl = *ctrl;
  m->abBody[0] = event;
  if (u != nullptr) memcpy(&m->abBody[1], u, CE_VL_COMMON_UNION_SIZE);
  const int32_t r = __snd_msg(dest, &m, 1);
  release_msg(&m);  // a failed send leaves the buffer here
  return r;
}

}  // namespace

int32_t vl_send_ce_vl_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl) {
  return build_and_send(event, dest, ctrl, nullptr);
}

int32_t vl_send_ce_vl_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(event, dest, ctrl, u);
}

// The 8-byte CE_VL_PROC_TYPE is padded into a zeroed full-size union so the copy in build_and_send
// stays inside the buffer. The header is zero apart from the VL id, and dest is always
// IPC_VL_CTRL.
int32_t vl_send_ce_vl_proc(uint8_t event, uint8_t vl, int32_t pid, int32_t status) {
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl;
  CE_VL_PROC_TYPE p{};
  p.dwPid.set(static_cast<uint32_t>(pid));
  p.dwStatus.set(static_cast<uint32_t>(status));
  uint8_t un[CE_VL_COMMON_UNION_SIZE] = {};
  memcpy(un, &p, sizeof p);
  return build_and_send(event, IPC_VL_CTRL, &c, un);
}

// Returns false without a selected IP profile or for a group beyond the table. Only a used flag of
// exactly 1 counts.
bool is_vl_connected_to_service(uint8_t vl, uint8_t group, const ALL_CONF_TYPE *conf) {
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(conf);
  if (ip == nullptr || group >= NOF_IP_PROFILE_LINE_KINDS) return false;
  for (const IP_PROFILE_VL_TYPE &pair : ip->atLines[group].atVl) {
    if (pair.bUsed == 1 && pair.bVlId == vl) return true;
  }
  return false;
}

// A used pair whose VL id is out of range is skipped, and the search goes on to the next pair.
uint8_t vl_func_first_vl_of_group(uint8_t group, const ALL_CONF_TYPE *conf) {
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(conf);
  if (ip == nullptr || group >= NOF_IP_PROFILE_LINE_KINDS) return VL_ID_NONE;
  for (const IP_PROFILE_VL_TYPE &pair : ip->atLines[group].atVl) {
    if (pair.bUsed == 1 && pair.bVlId < NOF_VIRTUAL_LINES) return pair.bVlId;
  }
  return VL_ID_NONE;
}

// A null record gives base unchanged. A null access part never triggers the switch. When the
// reduction reaches base (base 4 with 2 tags), the result is 0.
uint16_t vl_func_calculate_mtu(uint16_t base, uint8_t selector, const VIRTUAL_PROFILE_TYPE *vl_record,
                               const uint8_t *access_part) {
  if (vl_record == nullptr) return base;
  if (selector == 0 && access_part != nullptr && access_part[MTU_SWITCH_AT] == 1) return base;
  const uint8_t tags = vl_record->tVlan.bTagCount;
  if (tags <= 1) return base;
  const uint32_t less = static_cast<uint32_t>(tags - 1) * VLAN_TAG_BYTES;
  return less < base ? static_cast<uint16_t>(base - less) : 0;
}

bool is_vl_used_for_ntp(uint8_t vl, const ALL_CONF_TYPE *conf) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(conf);
  // The vl argument is only range-checked, so every configured VL gets the same answer.
  return vl < VL_NOF_CONFIGURED_LINES && ap != nullptr && ap->tSettings.b17 != 0;
}

bool is_vl_used_for_cloud_services(uint8_t vl, const ALL_CONF_TYPE *conf) { return is_vl_used_for_ntp(vl, conf); }

bool vl_func_ipv4_server_reachable(const VL_REACH_TYPE *line, const IP_ADDR_NUMB_TYPE *server) {
  if (line == nullptr || line->ptIpInfo == nullptr || !carries_ipv4(line->bConnection)) return false;
  const VL_IP_INFO_TYPE &ip = *line->ptIpInfo;
  // Any valid gateway counts as a route; whether that gateway leads to this server is not asked.
  return ip_address_is_in_same_subnet(server, &ip.tIpAddr, &ip.tNetmask) || ip_address_is_valid(&ip.tGateway);
}

bool vl_func_ipv6_server_reachable(const VL_REACH_TYPE *line, const IPV6_ADDR_NUMB_TYPE *server) {
  if (line == nullptr || !carries_ipv6(line->bConnection)) return false;
  // Link-local servers are answered before the record is looked at, so a line without a record
  // still reaches them.
  if (link_local(*server)) return true;
  if (line->ptRecord == nullptr) return false;
  const VL_IPV6_TYPE &v6 = line->ptRecord->tIpv6;
  // The record's IPv6 mode byte (518) says whether the line needs a gateway of its own.
  if (v6.bAddrMode == IPV6_GATEWAY_NONE_NEEDED) return true;
  return v6.bAddrMode == IPV6_GATEWAY_NEEDED && ipv6_address_is_valid(&v6.tGateway);
}

bool vl_func_name_server_reachable(const VL_REACH_TYPE *line) {
  if (line == nullptr || line->ptIpInfo == nullptr) return false;
  // A name server that is no address cannot answer, whatever the line's routes are.
  for (const IP_ADDR_NUMB_TYPE &dns : line->ptIpInfo->a1tDns) {
    // Invalid entries are skipped first; without that check, a gateway alone would make an empty
    // entry look reachable.
    if (ip_address_is_valid(&dns) && vl_func_ipv4_server_reachable(line, &dns)) return true;
  }
  for (const IPV6_ADDR_NUMB_TYPE &dns : line->ptIpInfo->a1tIpv6Dns) {
    if (ipv6_address_is_valid(&dns) && vl_func_ipv6_server_reachable(line, &dns)) return true;
  }
  return false;
}

bool vl_func_server_text_reachable(const VL_REACH_TYPE *line, const char *text, std::size_t size) {
  // The host part: up to the first '/', without the brackets of an IPv6 literal.
  char host[CLOUD_SERVER_ADDRESS_SIZE + 1] = {};
  std::size_t n = 0;
  // Copying stops at size, at a NUL, at '/', or after 80 characters. A longer host is cut and then
  // fails to parse as an address.
  for (std::size_t i = 0; i < size && text[i] != '\0' && text[i] != '/' && n < sizeof host - 1; ++i) {
    host[n++] = text[i];
  }
  const char *h = host;
  // Brackets are stripped only as a pair; a lone '[' stays, fails both parses, and the text is
  // treated as a name.
  if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
    host[n - 1] = '\0';
    ++h;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, h, &v4) == 1) {
    IP_ADDR_NUMB_TYPE a;
    const auto *b = reinterpret_cast<const uint8_t *>(&v4.s_addr);
    for (int i = 0; i < 4; ++i) a.abAddr[i] = b[3 - i];  // the first octet last
    return vl_func_ipv4_server_reachable(line, &a);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h, &v6) == 1) {
    IPV6_ADDR_NUMB_TYPE a;
    // IPv6 bytes keep network order, unlike the IPv4 path above.
    memcpy(a.abAddr, v6.s6_addr, sizeof a.abAddr);
    return vl_func_ipv6_server_reachable(line, &a);
  }
  // Any text that is no literal, including empty text, only asks whether some name server is
  // reachable.
  return vl_func_name_server_reachable(line);
}

bool vl_func_cloud_server_reachable(const VL_REACH_TYPE *line, const ALL_CONF_TYPE *conf, uint8_t record) {
  if (record >= sizeof conf->a1tCloudServer / sizeof conf->a1tCloudServer[0]) return false;
  // The address need not end in a NUL; the size bound in vl_func_server_text_reachable keeps the
  // scan inside the record.
  const auto *address = reinterpret_cast<const char *>(&conf->a1tCloudServer[record][CLOUD_SERVER_ADDRESS_AT]);
  return vl_func_server_text_reachable(line, address, CLOUD_SERVER_ADDRESS_SIZE);
}

bool vl_func_is_ntp_possible(const VL_REACH_TYPE *line, const ALL_CONF_TYPE *conf) {
  // conf must not be null; a null line makes every branch give false.
  const uint8_t type = conf->tDateTime[NTP_TYPE_AT];
  switch (type) {
    case NTP_TYPE_IPV4: {
      IP_ADDR_NUMB_TYPE a;
      // The stored bytes are copied in their stored order, with none of the reversal the text path
      // applies.
      memcpy(a.abAddr, &conf->tDateTime[NTP_IPV4_AT], sizeof a.abAddr);
      return vl_func_ipv4_server_reachable(line, &a);
    }
    case NTP_TYPE_NAME:
      // The name itself is not examined, only whether the line reaches a name server.
      return vl_func_name_server_reachable(line);
    default:
      error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
                   "VL[MAIN]  %4u %s: " LOG_COL(60) "unexpected IP_TYPE: %u", __LINE__, "is_ntp_possible", type);
      return false;
  }
}
