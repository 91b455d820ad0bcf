// The DHCPv6 client of an IPv6 line, as ip_ctrl's IPv6 module and ppp_ctrl's IPv6 machine run it:
// the client's configuration file, the client under its supervisor (a control process whose start
// and end reports, events 16 and 17, the owner sends to itself), its stop, and the results its
// call-back script hands in through ipv6e_ctrl (events 8 to 14). What the owner's state machine
// makes of them (timers, restarts, failures) stays with the owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys_ops.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ip/include/ipv6e_msgs.h"
#include "networking/ip/ipv6_line/ip_module_ipv6.h"

namespace {

constexpr uint8_t IP_VERSION_DS_LITE = 3;
constexpr uint8_t IP_VERSION_MAP_E = 4;

#define LINE_LOG(l, fmt, ...) ((void)error_report(7, 0, "%s %u:   " fmt, (l)->pcTag, (l)->bVlId, ##__VA_ARGS__))

const uint8_t *union_of(const LX_MSG_TYPE *m) { return &m->abBody[1 + CE_IPV6_COMMON_IF_NAME_SIZE]; }

// What the supervisor needs to report: it runs in a copy of the owner taken at the fork, so the
// caller's record is still there for it.
struct REPORT_TO_TYPE {
  uint8_t bVlId;
  uint8_t bOwner;
  char acIfName[CE_IPV6_COMMON_IF_NAME_SIZE];
};

void dhcpc_report(void *user, uint8_t ev, int32_t pid, int32_t status) {
  const REPORT_TO_TYPE *to = static_cast<const REPORT_TO_TYPE *>(user);
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = to->bVlId;
  c.eSender = to->bOwner;
  c.eReceiver = to->bOwner;
  uint8_t u[CE_IPV6_COMMON_UNION_SIZE] = {};
  be32 w[2];
  w[0].set(static_cast<uint32_t>(pid));
  w[1].set(static_cast<uint32_t>(status));
  memcpy(u, w, sizeof w);
  send_ce_ipv6_common_with_union(ev, to->bOwner, &c, u, to->acIfName);
}
void dhcpc_started(void *user, int32_t pid) { dhcpc_report(user, CE_IPV6_EV_CLIENT_STARTED, pid, 0); }
void dhcpc_ended(void *user, int32_t pid, int32_t status) { dhcpc_report(user, CE_IPV6_EV_CLIENT_ENDED, pid, status); }

// The client's configuration, written without following a link planted at its name.
bool write_dhcpc_conf(const IPV6_INST_DATA_TYPE &d, const IPV6_DHCPC_LINE_TYPE *l) {
  const std::string script = root_path("/etc/dibbler/client.sh");
  IPV6_DHCPC_CONF_TYPE c{};
  c.pcScript = script.c_str();
  c.pcIfName = l->pcIfName;
  c.bRapidCommit = d.bRapidCommit;
  c.boManaged = d.abRaHeader[IPV6_RA_M_FLAG] != 0 || d.boDhcpv6Forced ? 1 : 0;
  c.boPrefixOnWan = d.boPrefixOnWan;
  c.boRouterMode = router_mode_is_configured() ? 1 : 0;
  c.boExtendedOptions = d.boExtendedOptions;
  c.boAftrWanted = d.boAftrWanted;
  c.boMapE = d.bOmnigate == 1 && d.bIpVersion == IP_VERSION_MAP_E ? 1 : 0;
  c.dwVendorNumber = d.dwVendorNumber;
  if (const uint8_t *box = l->pbIspBoxOption144) {
    c.boDuidEn = 1;
    c.dwDuidEnterprise = get_be32(box + ISP_BOX_ENTERPRISE_AT);
    c.bDuidIdentifier = box[ISP_BOX_IDENTIFIER_AT];
  }
  const std::string text = ipv6_dhcpc_conf_text(c);
  const std::string path = root_path(l->pcConfPath);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    LINE_LOG(l, "cannot open %s: %s", l->pcConfPath, strerror(errno));
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) LINE_LOG(l, "cannot write %s", l->pcConfPath);
  return written;
}

// The pid of a supervisor's report; 0 (logged) when no supervisor of this line runs.
pid_t reported_client_pid(const IPV6_INST_DATA_TYPE &d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *l) {
  be32 p;
  memcpy(&p, union_of(m), sizeof p);
  const auto pid = static_cast<pid_t>(p.get());
  if (m->tCtrl.eSender != l->bOwner || !program_running(&d.tDhcpc) || pid <= 0) {
    LINE_LOG(l, "DHCPv6 client report for pid <%d> without a client of this line dropped", static_cast<int>(pid));
    return 0;
  }
  return pid;
}

// ---- results ----

bool map_e(IPV6_INST_DATA_TYPE &d, const uint8_t *u, uint8_t vl) {
  const char *text = reinterpret_cast<const char *>(u);
  const size_t len = strnlen(text, MAP_E_TEXT_MAX);
  memcpy(d.acMapEText, text, len);
  d.acMapEText[len] = '\0';
  const MAP_E_WALK_RESULT_TYPE r = map_e_parse_text(d.acMapEText, len, &d.tMapEOption);
  if (r != MAP_E_WALK_OK) {
    d.tMapEOption = MAP_E_OPTION_TYPE{};
    error_report(7, 0, "IP_FUNC handle_ipv6_dhcpv6_rcvd: MAP-E needed options missing (%s)", map_e_walk_result_text(r));
    return false;
  }
  const MAP_E_OPTION_TYPE &o = d.tMapEOption;
  d.boMapEReceived = 1;
  MC_COMMON_MAP_E_TYPE mc{};
  mc.bEaBitsLen = o.bEaBitsLen;
  mc.bRulePrefixLen = o.bRulePrefixLen;
  mc.tRulePrefix = o.tRulePrefix;
  mc.tBrAddr = o.tBrAddr;
  ip_send_msg_common_map_e(MC_MAP_E_EV_RECEIVED, IPC_TRACE_CTRL, &mc, vl);
  return true;
}

bool prefix_length_fits(const IPV6_ADDR_INFO_TYPE &r, uint8_t ev, const IPV6_DHCPC_LINE_TYPE *l) {
  if (r.bPrefixLen <= 128) return true;
  LINE_LOG(l, "DHCPv6 event %d with prefix length %u dropped", ev, r.bPrefixLen);
  return false;
}

// "nodad" for an address the line may use at once (its own of a prefix delegated to it).
void add_address_up(const IPV6_ADDR_NUMB_TYPE &a, unsigned len, const char *ifname, bool at_once = false) {
  char text[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(text, &a);
  const int rc = netsys_addr_add(NETSYS_IP_APPL, {.boIpv6 = true, .pcAddr = text, .iPrefixLen = static_cast<int>(len),
                                                  .pcDev = ifname, .boNoDad = at_once});
  if (rc != 0) {
    error_report(7, 0, "IP_FUNC %s:    Error while executing ifconfig %s %s/%u up", "handle_ipv6_dhcpv6_rcvd", ifname,
                 text, len);
  }
}

bool prefix(IPV6_INST_DATA_TYPE &d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *l, VL_IP_INFO_TYPE *line) {
  const uint8_t *u = union_of(m);
  IPV6_ADDR_INFO_TYPE r{};
  memcpy(&r, &u[1], sizeof r);
  if (!prefix_length_fits(r, CE_IPV6_EV_DHCPV6_PREFIX, l)) return false;
  // A prefix came: the delegated prefix is set. Byte 0 of the event is the prefix's place among
  // the client's prefixes (0 for the first), no flag: taken as one, the first prefix of every
  // server would count as none, and a line in router mode, which needs it, would never come up.
  d.bDelegatedFlag = 1;
  d.tDelegatedPrefix = r;
  line->tDelegatedPrefix = r;
  uint8_t rec98[MC_COMMON_IP_RECORD_SIZE] = {};
  memcpy(rec98, &r, sizeof r);
  ip_send_msg_common_ip(MC_IP_EV_ADDR_ADDED, IPC_TRACE_CTRL, rec98, l->bVlId);
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = l->bVlId;
  c.eSender = l->bOwner;
  send_cc_dhcpv6_dp(CC_DHCPV6_DP_EV_RECEIVED, IPC_VL_CTRL, &c, &r);
  if (!d.boPrefixOnWan) return true;
  IPV6_ADDR_NUMB_TYPE own{};
  memcpy(own.abAddr, r.tAddr.abAddr, 14);
  const unsigned last = m->tCtrl.bVlId + 1u;
  own.abAddr[14] = static_cast<uint8_t>(last >> 8);
  own.abAddr[15] = static_cast<uint8_t>(last);
  // The default route takes the address as its source at once, which the kernel refuses while the
  // address is still tentative; the prefix is delegated to this line alone.
  add_address_up(own, r.bPrefixLen, l->pcIfName, true);
  char text[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(text, &own);
  if (netsys_route_add(NETSYS_IP_APPL, {.pcFamily = "-6", .pcDest = "default", .pcSrc = text, .pcDev = l->pcIfName}) != 0) {
    error_report(7, 0, "IP_FUNC handle_ipv6_dhcpv6_rcvd:    Error while executing ip -6 route add default src %s dev %s",
                 text, l->pcIfName);
  }
  return true;
}

bool address(IPV6_INST_DATA_TYPE &d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *l, VL_IP_INFO_TYPE *line) {
  if (d.abRaHeader[IPV6_RA_M_FLAG] == 0) return false;
  IPV6_ADDR_INFO_TYPE r{};
  memcpy(&r, union_of(m), sizeof r);
  if (!prefix_length_fits(r, CE_IPV6_EV_DHCPV6_ADDRESS, l)) return false;
  if (add_ipv6_addr_type(&r, &d.tLists, l->bVlId, line) == 1) add_address_up(r.tAddr, r.bPrefixLen, l->pcIfName);
  return true;
}

}  // namespace

std::string ipv6_dhcpc_conf_text(const IPV6_DHCPC_CONF_TYPE &c) {
  std::string t = std::string("script \"") + c.pcScript + "\"\n";
  uint32_t vendor_number = c.dwVendorNumber;
  if (c.boDuidEn) {
    char duid[48];
    snprintf(duid, sizeof duid, "duid-type duid-en %u 0x%02x\n", c.dwDuidEnterprise, c.bDuidIdentifier);
    t += duid;
    vendor_number = c.dwDuidEnterprise;
  } else {
    t += "duid-type duid-llt\n";
  }
  t += "rapid-commit " + std::to_string(c.bRapidCommit) + "\n";
  t += "inactive-mode\nlog-level 8\n";
  t += std::string("iface \"") + c.pcIfName + "\" {\n";
  // Without M (and not forced) the mode line has no leading blank; the client reads both.
  if (c.boManaged) {
    t += c.boPrefixOnWan || c.boRouterMode ? " pd\n" : c.boExtendedOptions ? " stateless\n" : " ia\n";
  } else {
    t += c.boRouterMode ? "pd\n" : "stateless\n";
  }
  char vendor[32];
  snprintf(vendor, sizeof vendor, " option 16 hex 0x%08x\n", vendor_number);
  t += vendor;
  t += " option dns-server\n";
  if (c.boAftrWanted) t += " option aftr\n";
  if (c.boExtendedOptions) {
    t += " option vendor-spec\n option ntp-server\n option 31 address-list\n option 67 address\n"
         " option 56 address\n option 82 hex\n option 83 hex\n";
  }
  if (c.boMapE) t += " option 94 hex\n";
  t += "}\n";
  return t;
}

bool ipv6_start_dhcpc(IPV6_INST_DATA_TYPE *d, const IPV6_DHCPC_LINE_TYPE *l) {
  d->boClientRunning = 1;
  if (d->bIpVersion == IP_VERSION_DS_LITE && !d->boAftrConfigured) d->boAftrWanted = 1;
  if (!write_dhcpc_conf(*d, l)) {
    d->boClientRunning = 0;
    return false;
  }
  const std::string path = root_path(l->pcConfPath);
  const char *argv[] = {"dibbler-client", "run", path.c_str(), nullptr};
  REPORT_TO_TYPE to{};
  to.bVlId = l->bVlId;
  to.bOwner = l->bOwner;
  snprintf(to.acIfName, sizeof to.acIfName, "%s", l->pcIfName);
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "source/ipv6_func ipv6_dhcpc_ctrl_process";
  c.ppcArgv = argv;
  c.pvUser = &to;
  c.fpStarted = dhcpc_started;
  c.fpEnded = dhcpc_ended;
  c.iCpu = -1;
  program_start(&d->tDhcpc, &c);
  return true;
}

void ipv6_stop_dhcpc(IPV6_INST_DATA_TYPE *d) {
  d->boClientRunning = 0;
  program_signal(&d->tDhcpc, SIGTERM);
}

bool ipv6_dhcpc_started(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *l) {
  const pid_t pid = reported_client_pid(*d, m, l);
  if (pid == 0) return false;
  if (!program_started(&d->tDhcpc, pid)) {
    LINE_LOG(l, "started report for pid <%d>, which is not the DHCPv6 client, dropped", static_cast<int>(pid));
    return false;
  }
  return true;
}

bool ipv6_dhcpc_ended(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *l) {
  const pid_t pid = reported_client_pid(*d, m, l);
  if (pid == 0) return false;
  // The supervisor is reaped with it: only its own report may lead there.
  if (!program_ended(&d->tDhcpc, pid)) {
    LINE_LOG(l, "end report for pid <%d>, which is not the DHCPv6 client, dropped", static_cast<int>(pid));
    return false;
  }
  return true;
}

void ipv6_dhcpc_kill(IPV6_INST_DATA_TYPE *d) {
  d->boClientRunning = 0;
  // The supervisor ends as soon as its client has: its end report follows and finds no client.
  program_kill(&d->tDhcpc);
}

int handle_ipv6_dhcpv6_rcvd(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *l,
                            VL_IP_INFO_TYPE *line, IPV6_DHCPV6_TAKEN_TYPE *taken) {
  const uint8_t *u = union_of(m);
  const uint8_t ev = m->abBody[0];
  *taken = IPV6_DHCPV6_TOOK_NOTHING;
  switch (ev) {
    case CE_IPV6_EV_DHCPV6_DNS: {
      IPV6_ADDR_NUMB_TYPE a{};
      memcpy(a.abAddr, u, sizeof a.abAddr);
      if (!ipv6_address_is_valid(&a)) {
        LINE_LOG(l, "DHCPv6 name server :: dropped");
        return 1;
      }
      ipv6_add_dns(&d->tLists, &a, l->bVlId, l->bOwner, line);
      *taken = IPV6_DHCPV6_TOOK_DNS;
      return 1;
    }
    case CE_IPV6_EV_DHCPV6_AFTR: {
      const char *name = reinterpret_cast<const char *>(u);
      const size_t n = strnlen(name, IPV6_AFTR_NAME_SIZE - 1);
      memcpy(d->acAftrName, name, n);
      d->acAftrName[n] = '\0';
      d->boAftrReceived = 1;
      *taken = IPV6_DHCPV6_TOOK_AFTR;
      return 1;
    }
    case CE_IPV6_EV_DHCPV6_MAP_E:
      if (map_e(*d, u, l->bVlId)) *taken = IPV6_DHCPV6_TOOK_MAP_E;
      return 1;
    case CE_IPV6_EV_DHCPV6_PREFIX:
      if (prefix(*d, m, l, line)) *taken = IPV6_DHCPV6_TOOK_PREFIX;
      return 1;
    case CE_IPV6_EV_DHCPV6_ADDRESS:
      if (address(*d, m, l, line)) *taken = IPV6_DHCPV6_TOOK_ADDRESS;
      return 1;
    case 8:
    case 10: return 1;  // nothing of them is used
    default:
      error_report(7, 0, "IP_FUNC %s: ignore CE_IPV6_COMMON event %d", "handle_ipv6_dhcpv6_rcvd", ev);
      return 1;
  }
}
