// The DHCP server of the IPv4 module (udhcpd under a ctrl process) and the MAP-E derivation.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "networking/ip/dns_ctrl/dns_ctrl.h"
#include "networking/ip/ip_ctrl/ip_ctrl.h"

namespace {

constexpr const char *FILE_NAME = "source/ip_module_ipv4";

// Shorthands for the instance, its IPv4 data and its profile record; each dereferences without a
// check, so ctx must carry a valid instance.
IP_INSTANCE_TYPE &inst(const IP_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPV4_MODULE_DATA_TYPE &v4(const IP_CTX_TYPE &ctx) { return ctx.ptInst->tIpv4; }
const VIRTUAL_PROFILE_TYPE &rec(const IP_CTX_TYPE &ctx) { return *ip_vl_conf(ctx); }

const char *vl_text(const IP_CTX_TYPE &ctx) {
  // A single buffer is shared by all calls, so each call overwrites the previous text. Eight bytes
  // hold any uint8_t, at most "255" plus its terminator.
  static char text[8];
  snprintf(text, sizeof text, "%u", inst(ctx).bVlId);
  return text;
}

uint8_t access_type() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(ip_conf());
  // 0xFF means no access profile is selected, so it never matches the type 3 tested below.
  return ap != nullptr ? ap->bAccess : 0xFF;
}

// Opened for writing without following a link planted at the name; -1 (logged) when it cannot.
int open_own_file(const IP_CTX_TYPE &ctx, const char *device_path, int flags) {
  const std::string path = root_path(device_path);
  // The caller's flags are added to a fixed set: O_CREAT with mode 0600 makes the file when it is
  // absent, and O_NOFOLLOW makes open fail when the last path component is a symbolic link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
  if (fd < 0) IP_LOG(vl_text(ctx), "cannot open %s: %s", device_path, strerror(errno));
  return fd;
}

void dhcpd_started(void *user, int32_t pid) { ip_report_program(user, CE_IP_EV_DHCP_SERVER_STARTED, pid, 0); }
void dhcpd_ended(void *user, int32_t pid, int32_t status) {
  ip_report_program(user, CE_IP_EV_DHCP_SERVER_ENDED, pid, status);
}

void send_server_ended(const IP_CTX_TYPE &ctx) {
  // Two-byte payload: whether the server was started, then its end code.
  const uint8_t d[2] = {v4(ctx).boServerStarted, v4(ctx).bServerEndCode};
  ip_send_mc_dhcp(ctx, MC_DHCP_EV_SERVER_ENDED, d, sizeof d);
}

// The server could not be started (its files): the line fails with code 1.
void dhcpd_start_failed(const IP_CTX_TYPE &ctx) {
  inst(ctx).bIpv4FailCode = IPV4_FAIL_COMMAND;
  adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, IPV4_INST_STATE_DEACT_AWAITING);
}

}  // namespace

// Builds the udhcpd configuration: pool, interface, lease and pid files, then the DNS, subnet,
// router, domain and lease options. Returns false, leaving out untouched, when the text plus its
// terminator exceeds size.
bool ipv4_dhcpd_conf_text(const IP_CTX_TYPE &ctx, char *out, unsigned size) {
  const VIRTUAL_PROFILE_TYPE &r = rec(ctx);
  const uint8_t vl = inst(ctx).bVlId;
  const bool own_lan = vl_is_management(vl);
  const bool router = router_mode_is_configured();
  char a[IP_ADDR_STR_SIZE];
  std::string t;
  auto line = [&](const char *key, const IP_ADDR_NUMB_TYPE &addr) {
    ip_addr_numb_to_str(a, &addr);
    t += std::string(key) + " " + a + "\n";
  };
  line("start", r.tDhcpServer.tPoolStart);
  line("end", r.tDhcpServer.tPoolEnd);
  t += std::string("interface ") + inst(ctx).tLine.acIfName + "\n";
  t += std::string("lease_file ") + root_path(inst(ctx).acDhcpdLease) + "\n";
  t += std::string("pidfile ") + root_path(inst(ctx).acDhcpdPid) + "\n";
  // The DNS server is the instance's own address on the management VL, and on the router LAN VL
  // when router mode is set. Otherwise only a non-router line of access type 3 gets both profile
  // name servers; all others get no DNS option.
  if (own_lan || (router && vl == VL_ROUTER_LAN)) {
    line("option dns", r.tIpv4.tAddress);
  } else if (!router && access_type() == 3) {
    line("option dns", r.atNameServer[0]);
    line("option dns", r.atNameServer[1]);
  }
  line("option subnet", r.tIpv4.tNetmask);
  // The router option uses the same split: own address for the management VL or in router mode,
  // the profile gateway for access type 3, and none otherwise.
  if (own_lan || router) {
    line("option router", r.tIpv4.tAddress);
  } else if (access_type() == 3) {
    line("option router", r.tIpv4.tGateway);
  }
  const size_t dn = strnlen(r.tDhcpServer.acDomainName, sizeof r.tDhcpServer.acDomainName);
  if (dn > 0) {
    // A line end in the text would start another configuration line: the text ends there.
    const std::string domain(r.tDhcpServer.acDomainName, dn);
    // Example: "home\r\nx" gives "option domain home". With no line end, find_first_of returns
    // npos and substr keeps the whole name.
    t += "option domain " + domain.substr(0, domain.find_first_of("\r\n")) + "\n";
  }
  t += "option lease " + std::to_string(r.tDhcpServer.dwLeaseTime.get()) + "\n";
  // Example: a 120-character text needs 121 bytes, so size 120 fails and size 121 succeeds.
  if (t.size() + 1 > size) return false;
  memcpy(out, t.c_str(), t.size() + 1);
  return true;
}

void ipv4_start_dhcpd_ctrl_process(const IP_CTX_TYPE &ctx) {
  // These two values are what send_server_ended reports when the program later ends.
  v4(ctx).boServerStarted = 1;
  v4(ctx).bServerEndCode = 0;
  // The lease file is created when absent but not truncated, so earlier leases are kept. It only
  // has to exist, so it is closed at once.
  const int lease = open_own_file(ctx, inst(ctx).acDhcpdLease, 0);
  if (lease < 0) return dhcpd_start_failed(ctx);
  close(lease);
  char text[1024];
  // A configuration longer than this 1024-byte buffer fails the start instead of being cut.
  if (!ipv4_dhcpd_conf_text(ctx, text, sizeof text)) return dhcpd_start_failed(ctx);
  const int fd = open_own_file(ctx, inst(ctx).acDhcpdConf, O_TRUNC);
  if (fd < 0) return dhcpd_start_failed(ctx);
  const size_t n = strlen(text);
  // Only a single write of all n bytes counts; a short write or -1 fails the start.
  const bool written = write(fd, text, n) == static_cast<ssize_t>(n);
  close(fd);
  if (!written) {
    IP_LOG(vl_text(ctx), "cannot write %s", inst(ctx).acDhcpdConf);
    return dhcpd_start_failed(ctx);
  }
  const uint8_t vl = inst(ctx).bVlId;
  // This is the same condition as the name-server option above, so DNS control receives the two
  // servers that clients are told to use.
  if (access_type() == 3 && !vl_is_management(vl) && !router_mode_is_configured()) {
    ip_dns_server(DNS_EV_ADD_SERVER, &rec(ctx).atNameServer[0]);
    ip_dns_server(DNS_EV_ADD_SERVER, &rec(ctx).atNameServer[1]);
  }
  if (vl_has_host_entry(vl)) ip_dns_host(DNS_EV_ADD_HOST, &rec(ctx).tIpv4.tAddress);
  v4(ctx).dwProgramKind = IPV4_PROG_DHCPD_FORKED;
  const std::string conf = root_path(inst(ctx).acDhcpdConf);
  const char *argv[] = {"udhcpd", conf.c_str(), nullptr};
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "source/ip_module_ipv4 ipv4_dhcpd_ctrl_process";
  c.ppcArgv = argv;
  c.pvUser = ip_program_user(vl);
  c.fpStarted = dhcpd_started;
  c.fpEnded = dhcpd_ended;
  c.iCpu = -1;
  program_start(&v4(ctx).tDhcpd, &c);
  // ipv4_dhcpd_started stops this timer when the started report arrives; wTimerId records which
  // timer is armed.
  start_ip_ctrl_timer(ctx, &inst(ctx).tIpv4Timer, IPV4_TIMER_DHCPD_START, IPV4_DHCPD_START_S);
  v4(ctx).wTimerId = IPV4_TIMER_DHCPD_START;
}

void ipv4_stop_dhcpd(const IP_CTX_TYPE &ctx) {
  // Before the started report nothing is signalled. ipv4_dhcpd_started calls this again if the
  // state has become STOPPING in the meantime.
  if (program_reported(&v4(ctx).tDhcpd)) {
    // udhcpd writes its lease file on SIGUSR1, so sending it before SIGTERM saves the current
    // leases. The stop timer then bounds the wait for the end report.
    program_signal(&v4(ctx).tDhcpd, SIGUSR1);
    program_signal(&v4(ctx).tDhcpd, SIGTERM);
    start_ip_ctrl_timer(ctx, &inst(ctx).tIpv4Timer, IPV4_TIMER_STOP, IPV4_STOP_S);
    v4(ctx).wTimerId = IPV4_TIMER_STOP;
    v4(ctx).dwProgramKind = IPV4_PROG_DHCPD_STOPPING;
  }
}

void ipv4_dhcpd_started(const IP_CTX_TYPE &ctx, const LX_MSG_TYPE *m) {
  const pid_t pid = ip_reported_pid(m);
  if (!program_started(&v4(ctx).tDhcpd, pid)) {
    IP_LOG(vl_text(ctx), "server started report for pid <%d>, which is not udhcpd, dropped", static_cast<int>(pid));
    return;
  }
  stop_ip_ctrl_timer(&inst(ctx).tIpv4Timer);
  v4(ctx).wTimerId = 0;
  v4(ctx).dwProgramKind = IPV4_PROG_DHCPD_RUNNING;
  const uint32_t s = adt_sm_get_state_id(&inst(ctx).ptIpv4Sm);
  // STARTING moves to ACTIVATED. STOPPING means a stop arrived before this report, so the stop is
  // carried out now.
  if (s == IPV4_INST_STATE_STARTING) {
    adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, IPV4_INST_STATE_ACTIVATED);
  } else if (s == IPV4_INST_STATE_STOPPING) {
    ipv4_stop_dhcpd(ctx);
  }
}

void ipv4_dhcpd_terminated_received(const IP_CTX_TYPE &ctx) {
  if (!program_running(&v4(ctx).tDhcpd)) {
    IP_LOG(vl_text(ctx), "end report without a running DHCP server dropped");
    return;
  }
  const pid_t pid = ip_reported_pid(ctx.msg());
  if (!program_ended(&v4(ctx).tDhcpd, pid)) {
    IP_LOG(vl_text(ctx), "end report for pid <%d>, which is not udhcpd, dropped", static_cast<int>(pid));
    return;
  }
  stop_ip_ctrl_timer(&inst(ctx).tIpv4Timer);
  v4(ctx).wTimerId = 0;
  v4(ctx).dwProgramKind = IPV4_PROG_NONE;
  const uint32_t s = adt_sm_get_state_id(&inst(ctx).ptIpv4Sm);
  // An end while starting or active is unexpected: end code 1 is reported, and the line goes to
  // DEACT_AWAITING without an interface reset.
  if (s == IPV4_INST_STATE_STARTING || s == IPV4_INST_STATE_ACTIVATED) {
    v4(ctx).bServerEndCode = 1;
    send_server_ended(ctx);
    inst(ctx).bIpv4FailCode = IPV4_FAIL_COMMAND;
    adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, IPV4_INST_STATE_DEACT_AWAITING);
    return;
  }
  // For an expected end, such as after ipv4_stop_dhcpd, the end code stays as set at start, and
  // the interface is reset next.
  send_server_ended(ctx);
  switch (ipv4_reset_interface(ctx)) {
    case IP_IF_RESET_DONE:
      // Only STOPPING leads to IDLE; in other states a successful reset leaves the state as it is.
      if (s == IPV4_INST_STATE_STOPPING) adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, IPV4_INST_STATE_IDLE);
      return;
    case IP_IF_COMMAND_FAILED: return ip_send_system_error(ctx, 1, FILE_NAME, 2541);
    default: IP_LOG("ipv4_dhcpd_terminated_received", "ignore IP_INTERFACE_RETURN_TYPE"); return;
  }
}

// ---- MAP-E ----

namespace {

// Bit i of a byte string, bit 0 the most significant bit of the first byte.
unsigned bit(const uint8_t *s, unsigned i) { return (s[i / 8] >> (7 - i % 8)) & 1u; }

}  // namespace

// Derives the MAP-E IPv4 address, PSID, local IPv6 address and port range from the EA bits that
// follow the first v6len bits of the delegated prefix. Returns false, leaving out untouched, when
// the lengths do not fit.
bool ip_map_e_derive(const IP_MAP_E_PARAMS_TYPE *p, IP_MAP_E_DERIVED_TYPE *out) {
  const unsigned ea = p->bEaBitsLen;
  const unsigned v4len = p->bIpv4PrefixLen;
  const unsigned v6len = p->bIpv6PrefixLen;
  // These checks keep every EA bit read within the 128-bit prefix and limit the PSID to at most 16
  // bits.
  if (v4len > 32 || v6len + ea > 128 || v4len + ea > 48) return false;
  *out = IP_MAP_E_DERIVED_TYPE{};
  // The address in network order first.
  uint8_t addr[4];
  // tIpv4Prefix stores its most significant byte last; reversing puts addr[0] first, as the bit
  // indexing below expects.
  for (int k = 0; k < 4; ++k) addr[k] = p->tIpv4Prefix.abAddr[3 - k];
  // Bits after the prefix take the EA bits in order, and bits past ea are cleared. Example: with
  // v4len 24, ea 16 and v6len 48, bits 24 to 31 come from delegated bits 48 to 55.
  for (unsigned i = v4len; i < 32; ++i) {
    const unsigned e = i - v4len;
    const unsigned b = e < ea ? bit(p->tDelegatedPrefix.abAddr, v6len + e) : 0;
    if (b != 0) {
      addr[i / 8] = static_cast<uint8_t>(addr[i / 8] | (0x80u >> (i % 8)));
    } else {
      addr[i / 8] = static_cast<uint8_t>(addr[i / 8] & ~(0x80u >> (i % 8)));
    }
  }
  for (int k = 0; k < 4; ++k) out->tIpv4Addr.abAddr[3 - k] = addr[k];
  // EA bits beyond the IPv4 suffix form the PSID; in the example, delegated bits 56 to 63 give an
  // 8-bit PSID. Otherwise wPsid stays 0.
  if (v4len + ea > 32) {
    unsigned psid = 0;
    for (unsigned e = 32 - v4len; e < ea; ++e) psid = (psid << 1) | bit(p->tDelegatedPrefix.abAddr, v6len + e);
    out->wPsid = static_cast<uint16_t>(psid);
  }
  // Local address layout: the first 64 prefix bits, bytes 8 and 9 zero, the IPv4 address in bytes
  // 10 to 13, then the PSID in bytes 14 and 15.
  memcpy(out->tLocalAddr.abAddr, p->tDelegatedPrefix.abAddr, 8);
  memcpy(&out->tLocalAddr.abAddr[10], addr, 4);
  out->tLocalAddr.abAddr[14] = static_cast<uint8_t>(out->wPsid >> 8);
  out->tLocalAddr.abAddr[15] = static_cast<uint8_t>(out->wPsid);
  if (v4len + ea <= 32) {
    out->wFirstPort = 32768;
    out->wLastPort = 61000;
    return true;
  }
  const unsigned k = v4len + ea - 32;
  // With k PSID bits, each block holds 65535 >> k ports. Example: k 8 gives 255, so PSID 3 covers
  // ports 765 to 1020.
  const auto size = static_cast<uint16_t>(65535u >> k);
  const auto first = static_cast<uint16_t>(size * out->wPsid);
  // A block starting at port 0 is moved up to start at 1.
  out->wFirstPort = first == 0 ? 1 : first;
  out->wLastPort = static_cast<uint16_t>(size * (out->wPsid + 1u));
  return true;
}
