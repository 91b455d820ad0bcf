// The IPv4 module of an IP instance: static address, DHCP client udhcpc, the fall-back to the static
// address with the DHCP server, and the transition tunnels.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/spawn.h"
#include "common_lib/str_func.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"
#include "networking/ip/dns_ctrl/dns_ctrl.h"
#include "networking/ip/ip_ctrl/ip_ctrl.h"

namespace {

constexpr const char *FILE_NAME = "source/ip_module_ipv4";

IP_INSTANCE_TYPE &inst() { return *ip_inst(); }
IPV4_MODULE_DATA_TYPE &v4() { return ip_inst()->tIpv4; }
LX_MSG_TYPE *msg() { return ip_msg(); }
const VIRTUAL_PROFILE_TYPE &rec() { return *ip_vl_conf(); }
uint8_t ip_mode() { return rec().tIpv4.bAddrMode; }
const char *ifname() { return inst().tLine.acIfName; }

const char *vl_text() {
  static char text[8];
  snprintf(text, sizeof text, "%u", inst().bVlId);
  return text;
}

uint32_t state() { return adt_sm_get_state_id(&inst().ptIpv4Sm); }
void go(uint32_t s) { adt_sm_set_state_id(&inst().ptIpv4Sm, s); }

uint8_t event() { return msg()->abBody[0]; }

void addr_text(char *out, const IP_ADDR_NUMB_TYPE &a) { ip_addr_numb_to_str(out, &a); }

bool is_no_addr(const IP_ADDR_NUMB_TYPE &a) { return memcmp(&a, &tNoIpAddrNumb, sizeof a) == 0; }

bool no_interface() { return strcmp(ifname(), VL_IP_NO_IF_NAME) == 0; }

void fail(uint8_t code, uint32_t next) {
  inst().bIpv4FailCode = code;
  go(next);
}

// The failures of the idle state also mark the failure record.
void fail_in_idle(uint8_t code) {
  inst().tFailure.bDetail1 = 1;
  fail(code, IPV4_INST_STATE_DEACT_AWAITING);
}

// ---- the ISP box ----

bool isp_box_line(bool any_mode) {
  const uint8_t mode = rec().tDhcpClient.bIspBoxMode;
  if (any_mode ? mode == 0 : mode != 1) return false;
  return rec().tAtm.bPayload != 0 || (inst().dwAccessId != 0 && !shdsl_mode_is_configured());
}

// ---- commands ----

int ifconfig_up(const IP_ADDR_NUMB_TYPE &addr, const IP_ADDR_NUMB_TYPE &mask) {
  char a[IP_ADDR_STR_SIZE];
  char m[IP_ADDR_STR_SIZE];
  addr_text(a, addr);
  addr_text(m, mask);
  return netsys_cmd("ifconfig %s %s netmask %s up", ifname(), a, m);
}

bool interface_listed() { return !no_interface() && netsys_link_listed(ifname()); }

// ---- timers ----

void start_v4_timer(uint16_t id, uint32_t seconds) {
  start_ip_ctrl_timer(&inst().tIpv4Timer, id, seconds);
  v4().wTimerId = id;
}

void stop_v4_timer() {
  stop_ip_ctrl_timer(&inst().tIpv4Timer);
  v4().wTimerId = 0;
}

// The id of the timer that ran out (its handle is free again).
uint16_t expired_timer() {
  const uint16_t id = ip_timer_id(&inst().tIpv4Timer);
  inst().tIpv4Timer.abId[0] = 0;
  inst().tIpv4Timer.abId[1] = 0;
  v4().wTimerId = 0;
  return id;
}

// ---- the name servers and the host entry ----

void add_servers(const IP_ADDR_NUMB_TYPE dns[2]) {
  for (int k = 0; k < 2; ++k) ip_dns_server(DNS_EV_ADD_SERVER, &dns[k]);
}
void remove_servers(const IP_ADDR_NUMB_TYPE dns[2]) {
  for (int k = 0; k < 2; ++k) ip_dns_server(DNS_EV_REMOVE_SERVER, &dns[k]);
}

void host_entry(uint8_t ev, const IP_ADDR_NUMB_TYPE &addr) {
  if (ip_vl_has_host_entry(inst().bVlId)) ip_dns_host(ev, &addr);
}

// ---- the MSG_2_APPL fields ----

// Field k of the message: its text when the field lies in the body and holds its zero byte, else
// nullptr (a field past the end is empty: "").
const char *field(const LX_MSG_TYPE *m, unsigned k) {
  const unsigned at = MSG_2_APPL_FIELD_OFFSET + k * MSG_2_APPL_FIELD_SIZE;
  const unsigned end = LX_MSG_HEADER_SIZE + msg_body_length(m);
  if (at >= end) return "";
  const char *f = reinterpret_cast<const char *>(msg_bytes(m)) + at;
  const unsigned room = end - at < MSG_2_APPL_FIELD_SIZE ? end - at : MSG_2_APPL_FIELD_SIZE;
  return memchr(f, '\0', room) != nullptr ? f : nullptr;
}

// Dotted decimal, four numbers of 0..255; an empty text is the no-address value.
bool parse_addr(const char *text, IP_ADDR_NUMB_TYPE *out) {
  *out = tNoIpAddrNumb;
  if (text == nullptr) return false;
  if (*text == '\0') return true;
  unsigned octet[4];
  const char *p = text;
  for (int k = 0; k < 4; ++k) {
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 3) {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      ++digits;
    }
    if (digits == 0 || v > 255) return false;
    octet[k] = v;
    if (k < 3 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  for (int k = 0; k < 4; ++k) out->abAddr[3 - k] = static_cast<uint8_t>(octet[k]);
  return true;
}

bool parse_u32(const char *text, uint32_t *out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six hexadecimal numbers of one or two digits separated by ':'.
bool parse_mac(const char *text, uint8_t out[6]) {
  if (text == nullptr) return false;
  const char *p = text;
  for (int k = 0; k < 6; ++k) {
    int v = 0;
    int digits = 0;
    while (digits < 2 && hex_digit(*p) >= 0) v = v * 16 + hex_digit(*p++), ++digits;
    if (digits == 0) return false;
    out[k] = static_cast<uint8_t>(v);
    if (k < 5 && *p++ != ':') return false;
  }
  return *p == '\0';
}

// n hexadecimal bytes at characters 0, 3, 6, ...
bool parse_option_bytes(const char *text, uint8_t *out, unsigned n) {
  if (text == nullptr || strlen(text) < 3 * n - 1) return false;
  for (unsigned k = 0; k < n; ++k) {
    const int hi = hex_digit(text[3 * k]);
    const int lo = hex_digit(text[3 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// ---- the lease ----

void send_lease() {
  DHCP_LEASE_INFO_TYPE l = v4().tLease;
  // Little-endian for the menu.
  const uint32_t t = l.dwLeaseTime.get();
  uint8_t *b = reinterpret_cast<uint8_t *>(&l.dwLeaseTime);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(t >> (8 * k));
  ip_send_mc_dhcp(MC_DHCP_EV_LEASE, &l, sizeof l);
}

void send_client_ended() {
  const uint8_t d[2] = {v4().boClientStarted, v4().bClientEndCode};
  ip_send_mc_dhcp(MC_DHCP_EV_CLIENT_ENDED, d, sizeof d);
}

void apply_lease() {
  const DHCP_LEASE_INFO_TYPE &l = v4().tLease;
  int r;
  if (isp_box_line(false)) {
    char a[IP_ADDR_STR_SIZE];
    char m[IP_ADDR_STR_SIZE];
    addr_text(a, l.tIpAddr);
    addr_text(m, l.tNetmask);
    const uint8_t *mac = v4().abOwnMac;
    r = netsys_cmd("ifconfig %s %s netmask %s hw ether %x:%x:%x:%x:%x:%x up", ifname(), a, m, mac[0], mac[1], mac[2],
                   mac[3], mac[4], mac[5]);
  } else {
    r = ifconfig_up(l.tIpAddr, l.tNetmask);
  }
  if (r != 0) return fail(IPV4_FAIL_COMMAND, IPV4_INST_STATE_DEACT_AWAITING);
  if (isp_box_line(false)) {
    char gw[IP_ADDR_STR_SIZE];
    addr_text(gw, l.tRouter);
    const uint8_t *mac = v4().abGatewayMac;
    netsys_cmd("arp -i %s -s %s %x:%x:%x:%x:%x:%x", ifname(), gw, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  go(IPV4_INST_STATE_ACTIVATED);
}

void lease_bound() {
  DHCP_LEASE_INFO_TYPE l{};
  IP_ADDR_NUMB_TYPE dns[2];
  if (!ipv4_parse_lease(msg(), 0, &l, dns)) return;
  l.bFallBackMode = v4().tLease.bFallBackMode;
  v4().tLease = l;
  VL_IP_INFO_TYPE &line = inst().tLine;
  line.tIpAddr = l.tIpAddr;
  line.tNetmask = l.tNetmask;
  line.tGateway = l.tRouter;
  line.a1tDns[0] = dns[0];
  line.a1tDns[1] = dns[1];
  line.tGateway2 = l.tRouter;
  memcpy(line.a1tRoutes, l.a1tRoutes, sizeof line.a1tRoutes);
  line.bNofRoutes = l.bNofRoutes;
  add_servers(dns);
  host_entry(DNS_EV_ADD_HOST, l.tIpAddr);
  v4().boLeaseBound = 1;
  send_lease();
  if (v4().dhcpcPid > 0) {
    stop_v4_timer();
    apply_lease();
  }
}

void lease_renewed() {
  const IP_ADDR_NUMB_TYPE old_dns[2] = {v4().tLease.a1tDns[0], v4().tLease.a1tDns[1]};
  const IP_ADDR_NUMB_TYPE old_addr = v4().tLease.tIpAddr;
  DHCP_LEASE_INFO_TYPE l{};
  IP_ADDR_NUMB_TYPE dns[2];
  if (!ipv4_parse_lease(msg(), 1, &l, dns)) return;
  l.bFallBackMode = v4().tLease.bFallBackMode;
  v4().tLease = l;
  remove_servers(old_dns);
  add_servers(dns);
  host_entry(DNS_EV_REMOVE_HOST, old_addr);
  host_entry(DNS_EV_ADD_HOST, l.tIpAddr);
  send_lease();
}

void store_script_values(const char *name) {
  if (strcmp(name, "IP-dhcp-offermac") == 0) {
    uint8_t gw[6];
    uint8_t own[6];
    if (!parse_mac(field(msg(), 2), gw) || !parse_mac(field(msg(), 3), own)) {
      IP_LOG(vl_text(), "IP-dhcp-offermac with a MAC that is not six hexadecimal numbers dropped");
      return;
    }
    memcpy(v4().abGatewayMac, gw, 6);
    memcpy(v4().abOwnMac, own, 6);
  } else if (strcmp(name, "IP-dhcp-option-143") == 0) {
    if (!parse_option_bytes(field(msg(), 2), v4().abOption143, 6)) {
      IP_LOG(vl_text(), "IP-dhcp-option-143 without six hexadecimal bytes dropped");
      return;
    }
    v4().boOption143 = 1;
  } else if (strcmp(name, "IP-dhcp-option-144") == 0) {
    if (!parse_option_bytes(field(msg(), 2), v4().abOption144, 7)) {
      IP_LOG(vl_text(), "IP-dhcp-option-144 without seven hexadecimal bytes dropped");
      return;
    }
    v4().boOption144 = 1;
  }
}

bool is_store_event(const char *name) {
  return strcmp(name, "IP-dhcp-offermac") == 0 || strcmp(name, "IP-dhcp-option-143") == 0 ||
         strcmp(name, "IP-dhcp-option-144") == 0;
}

// ---- the DHCP client ----

void dhcpc_started(void *user, int32_t pid) { ip_report_program(user, CE_IP_EV_DHCP_CLIENT_STARTED, pid, 0); }
void dhcpc_ended(void *user, int32_t pid, int32_t status) {
  ip_report_program(user, CE_IP_EV_DHCP_CLIENT_ENDED, pid, status);
}

std::string encoded(const uint8_t *data, uint32_t n) {
  char *e = shell_encode_sequence(data, n);
  std::string s = e != nullptr ? e : "";
  free(e);
  return s;
}

// The value of an option record; false for a kind that is neither text (0) nor bytes (1).
bool option_value(const VL_DHCP_OPTION_TYPE &o, std::string *out) {
  if (o.bKind == 0) {
    *out = encoded(reinterpret_cast<const uint8_t *>(o.acText), static_cast<uint32_t>(strnlen(o.acText, sizeof o.acText)));
    return true;
  }
  if (o.bKind == 1) {
    const uint32_t n = o.bByteCount < sizeof o.abBytes ? o.bByteCount : sizeof o.abBytes;
    *out = encoded(o.abBytes, n);
    return true;
  }
  return false;
}

std::vector<std::string> dhcpc_argv() {
  const VIRTUAL_PROFILE_TYPE &r = rec();
  std::vector<std::string> a = {"udhcpc", "-h", "", "-f", "-s", root_path("/etc/udhcpc.script"), "-i", ifname(),
                                "-x", std::to_string(inst().bVlId)};
  const char *names[3] = {"-V", "-W", "-X"};
  for (int k = 0; k < 3; ++k) {
    std::string v;
    if (!option_value(r.atDhcpOption[k], &v)) return a;
    a.push_back(names[k]);
    a.push_back(v);
  }
  const uint8_t y = r.tDhcpOptionNumbered.bNumber;
  a.push_back("-Y");
  a.push_back(std::to_string(y));
  std::string z = "unknown";
  if (y != 255 && !option_value(r.tDhcpOptionNumbered.tOption, &z)) return a;
  a.push_back("-Z");
  a.push_back(z);
  a.push_back(inst().boInternalLine ? "-w" : "");
  a.push_back(std::string("-C ") + (isp_box_line(true) ? "omnigate" : "default"));
  return a;
}

void ipv4_start_dhcpc(uint32_t timeout_s) {
  v4().boLeaseBound = 0;
  v4().boClientStarted = 1;
  v4().bClientEndCode = DHCPC_END_NONE;
  v4().dwProgramKind = IPV4_PROG_DHCPC_FORKED;
  if (ip_mode() == IP_MODE_DHCP_CLIENT) {
    v4().tLease.bFallBackMode = 0;
  } else if (ip_mode() == IP_MODE_DHCP_FALLBACK) {
    v4().tLease.bFallBackMode = 1;
  } else {
    IP_LOG("ipv4_start_dhcpc", "ignore IpMode %d", ip_mode());
  }
  uint8_t *arp_off = ip_arp_off_flag();
  if (isp_box_line(false) && *arp_off == 0) {
    netsys_cmd("ip link set dev %s arp off", ifname());
    *arp_off = 1;
  }
  const std::vector<std::string> words = dhcpc_argv();
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "source/ip_module_ipv4 ipv4_dhcpc_ctrl_process";
  c.ppcArgv = argv.data();
  c.pvUser = ip_program_user(inst().bVlId);
  c.fpStarted = dhcpc_started;
  c.fpEnded = dhcpc_ended;
  c.iCpu = -1;
  v4().dhcpcCtrlPid = ip_start_ctrl(&c);
  start_v4_timer(IPV4_TIMER_DHCPC_TIMEOUT, timeout_s);
}

bool another_isp_line_needs_arp_off() {
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    const IP_INSTANCE_TYPE *o = ip_inst_of(vl);
    if (o == ip_inst()) continue;
    const VIRTUAL_PROFILE_TYPE *r = conf_vl_record(ip_conf(), vl);
    if (r == nullptr || r->tDhcpClient.bIspBoxMode != 1) continue;
    const uint32_t s = ipv4_state(o);
    if (s == IPV4_INST_STATE_TUNNEL_WAITING || s == IPV4_INST_STATE_STARTING || s == IPV4_INST_STATE_ACTIVATED) {
      return true;
    }
  }
  return false;
}

void ipv4_stop_dhcpc() {
  const pid_t pid = v4().dhcpcPid;
  if (pid > 0) {
    if (v4().boLeaseBound) {
      kill(pid, interface_listed() ? SIGUSR2 : SIGTERM);
    } else {
      kill(pid, SIGUSR2);
      kill(pid, SIGTERM);
    }
    start_v4_timer(IPV4_TIMER_STOP, IPV4_STOP_S);
    v4().dwProgramKind = IPV4_PROG_DHCPC_STOPPING;
  }
  uint8_t *arp_off = ip_arp_off_flag();
  if (rec().tDhcpClient.bIspBoxMode == 1 && *arp_off != 0 && !another_isp_line_needs_arp_off()) {
    netsys_cmd("ip link set dev %s arp on", ifname());
    *arp_off = 0;
  }
}

// The pid a started report names, when it is the ctrl process's child.
pid_t reported_pid(pid_t ctrl) {
  CE_IP_COMMON_PROC_TYPE p{};
  memcpy(&p, &msg()->abBody[1], sizeof p);
  const auto pid = static_cast<pid_t>(p.dwPid.get());
  if (!process_is_child_of(pid, ctrl)) {
    IP_LOG(vl_text(), "started report for pid <%d>, which is not the program of the ctrl process, dropped",
           static_cast<int>(pid));
    return 0;
  }
  return pid;
}

// The client's start report: its pid kept; false for a report of no client of this line.
bool keep_started_client() {
  const pid_t pid = reported_pid(v4().dhcpcCtrlPid);
  if (pid == 0) return false;
  v4().dhcpcPid = pid;
  v4().dwProgramKind = IPV4_PROG_DHCPC_RUNNING;
  return true;
}

void dhcpc_started_received() {
  if (keep_started_client() && v4().boLeaseBound) {
    stop_v4_timer();
    apply_lease();
  }
}

void ipv4_dhcpc_terminated_received() {
  if (v4().dhcpcCtrlPid <= 0) {
    IP_LOG(vl_text(), "end report without a running DHCP client dropped");
    return;
  }
  stop_v4_timer();
  wait_child(v4().dhcpcCtrlPid);
  v4().dhcpcCtrlPid = 0;
  v4().dhcpcPid = 0;
  v4().boLeaseBound = 0;
  v4().dwProgramKind = IPV4_PROG_NONE;
  send_client_ended();
  if (state() == IPV4_INST_STATE_STARTING) {
    if (ip_mode() == IP_MODE_DHCP_CLIENT) return fail(IPV4_FAIL_COMMAND, IPV4_INST_STATE_DEACT_AWAITING);
    if (ip_mode() == IP_MODE_DHCP_FALLBACK) {
      v4().boFallBackUsed = 1;
      if (ifconfig_up(rec().tIpv4.tAddress, rec().tIpv4.tNetmask) == 0) return ipv4_start_dhcpd_ctrl_process();
      inst().boSystemError = 1;
      return fail(IPV4_FAIL_COMMAND, IPV4_INST_STATE_DEACT_AWAITING);
    }
    IP_LOG("ipv4_dhcpc_terminated_received", "ignore mode %d", ip_mode());
    return;
  }
  if (!no_interface() && inst().tFailure.bDetail2 == 0 && interface_listed()) {
    if (netsys_cmd("ifconfig %s 0.0.0.0 up", ifname()) != 0) {
      ip_send_system_error(1, FILE_NAME, 2482);
      return;
    }
  }
  if (state() == IPV4_INST_STATE_STOPPING) go(IPV4_INST_STATE_IDLE);
}

// ---- reset and deactivation ----

IP_INTERFACE_RETURN_TYPE address_reset() {
  if (no_interface() || inst().tFailure.bDetail2 != 0) return IP_IF_RESET_DONE;
  if (!interface_listed()) return IP_IF_RESET_DONE;
  const uint8_t vl = inst().bVlId;
  const int r = vl == 39 || vl == 40 ? netsys_cmd("ifconfig %s down", ifname())
                                     : netsys_cmd("ifconfig %s 0.0.0.0 up", ifname());
  return r == 0 ? IP_IF_RESET_DONE : IP_IF_COMMAND_FAILED;
}

}  // namespace

IP_INTERFACE_RETURN_TYPE ipv4_reset_interface() {
  const uint8_t version = rec().bIpVersion;
  const uint32_t kind = v4().dwProgramKind;
  if (version == IP_VERSION_DS_LITE || version == IP_VERSION_MAP_E) {
    if (version == IP_VERSION_DS_LITE) ipv6_dslite_destroy_v4inv6_tunnel(&inst().tIpv6, inst().bVlId);
    if (v4().boMapETunnel) {
      netsys_cmd("/usr/appl/ip link set map-e%d down", inst().bVlId);
      netsys_cmd("/usr/appl/ip tunnel del map-e%d", inst().bVlId);
      netsys_write("32768 61000", "/proc/sys/net/ipv4/ip_local_port_range");
      v4().boMapETunnel = 0;
    }
    return IP_IF_RESET_DONE;
  }
  switch (ip_mode()) {
    case IP_MODE_DHCP_CLIENT:
      if (kind == IPV4_PROG_NONE) return address_reset();
      if (kind == IPV4_PROG_DHCPC_RUNNING) ipv4_stop_dhcpc();
      return IP_IF_WAITING;
    case IP_MODE_DHCP_FALLBACK:
      if (kind == IPV4_PROG_DHCPC_RUNNING) ipv4_stop_dhcpc();
      if (kind == IPV4_PROG_DHCPD_RUNNING) ipv4_stop_dhcpd();
      if (kind == IPV4_PROG_NONE) return address_reset();
      return IP_IF_WAITING;
    case IP_MODE_STATIC:
    case IP_MODE_STATIC_DHCP_SERVER:
      if (kind == IPV4_PROG_DHCPD_RUNNING) {
        ipv4_stop_dhcpd();
        return IP_IF_WAITING;
      }
      if (kind == IPV4_PROG_DHCPD_FORKED) return IP_IF_WAITING;
      if (no_interface()) return IP_IF_RESET_DONE;
      remove_servers(rec().atNameServer);
      host_entry(DNS_EV_REMOVE_HOST, rec().tIpv4.tAddress);
      return address_reset();
    default: IP_LOG("ipv4_reset_interface", "ignore IpMode %d", ip_mode()); return IP_IF_WAITING;
  }
}

namespace {

void ipv4_deactivate() {
  if (state() == IPV4_INST_STATE_IDLE && inst().bProgress != IP_PROGRESS_LOWER_UP) return;
  switch (ipv4_reset_interface()) {
    case IP_IF_RESET_DONE: return go(IPV4_INST_STATE_IDLE);
    case IP_IF_COMMAND_FAILED: return ip_send_system_error(1, FILE_NAME, 2568);
    case IP_IF_WAITING: return go(IPV4_INST_STATE_STOPPING);
  }
}

// ---- the start ----

bool dhcpd_mode_allowed() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(ip_conf());
  const uint8_t access = ap != nullptr ? ap->bAccess : 0xFF;
  const uint8_t vl = inst().bVlId;
  if (bridge_mode_is_configured() || router_mode_is_configured()) return vl >= 22 && vl <= 25;
  return access == 3 || access == 12 || access == 16 || vl == 23 || vl == 25 ||
         (access == 2 && ap != nullptr && ap->tSettings.bMode == 3);
}

void take_static(bool all) {
  VL_IP_INFO_TYPE &line = inst().tLine;
  line.tIpAddr = rec().tIpv4.tAddress;
  line.tNetmask = rec().tIpv4.tNetmask;
  if (!all) return;
  line.tGateway = rec().tIpv4.tGateway;
  line.tGateway2 = rec().tRouteGateway;
  line.a1tDns[0] = rec().atNameServer[0];
  line.a1tDns[1] = rec().atNameServer[1];
}

void ipv4_configure_interface() {
  const uint8_t version = rec().bIpVersion;
  if (version == IP_VERSION_DS_LITE || version == IP_VERSION_MAP_E) return go(IPV4_INST_STATE_TUNNEL_WAITING);
  switch (ip_mode()) {
    case IP_MODE_DHCP_CLIENT:
      ipv4_start_dhcpc(rec().tDhcpClient.wTimeout.get());
      return go(IPV4_INST_STATE_STARTING);
    case IP_MODE_STATIC:
      take_static(false);
      if (is_no_addr(rec().tIpv4.tAddress)) return fail_in_idle(IPV4_FAIL_NO_ADDRESS);
      if (ifconfig_up(rec().tIpv4.tAddress, rec().tIpv4.tNetmask) != 0) return fail_in_idle(IPV4_FAIL_COMMAND);
      take_static(true);
      add_servers(rec().atNameServer);
      host_entry(DNS_EV_ADD_HOST, rec().tIpv4.tAddress);
      return go(IPV4_INST_STATE_ACTIVATED);
    case IP_MODE_STATIC_DHCP_SERVER:
    case IP_MODE_DHCP_FALLBACK: {
      if (!dhcpd_mode_allowed()) return fail_in_idle(IPV4_FAIL_COMMAND);
      const bool bridge_or_router = bridge_mode_is_configured() || router_mode_is_configured();
      take_static(!bridge_or_router);
      if (ip_mode() == IP_MODE_DHCP_FALLBACK) {
        v4().boFallBackUsed = 0;
        ipv4_start_dhcpc(rec().tDhcpClient.wTimeout.get());
        return go(IPV4_INST_STATE_STARTING);
      }
      if (ifconfig_up(rec().tIpv4.tAddress, rec().tIpv4.tNetmask) != 0) return fail_in_idle(IPV4_FAIL_COMMAND);
      const uint8_t vl = inst().bVlId;
      if (bridge_or_router ? ip_vl_has_host_entry(vl) : (vl == 23 || vl == 25)) {
        ip_dns_host(DNS_EV_ADD_HOST, &rec().tIpv4.tAddress);
      }
      // The server's start may fail at once (its files), which fails the line from STARTING.
      go(IPV4_INST_STATE_STARTING);
      return ipv4_start_dhcpd_ctrl_process();
    }
    default:
      IP_LOG("ipv4_configure_interface", "ignore IpMode %d", ip_mode());
      return go(IPV4_INST_STATE_STARTING);
  }
}

// ---- the states ----

void log_event(const char *fn) { IP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event()); }
void log_msg(const char *fn) { IP_LOG(fn, "ignore MSG %d", msg_type(msg())); }
void log_ce_event() { IP_LOG(vl_text(), "ignore Event %d (MSG_CE_IP_COMMON)", event()); }

const char *script_event() {
  const char *name = field(msg(), 0);
  return name != nullptr ? name : "";
}

void ipv4_inst_state_idle(uint32_t) {
  if (msg_type(msg()) != MSG_CC_COMMON) return log_msg(__func__);
  if (event() == CC_EV_ACTIVATED) return ipv4_configure_interface();
  if (event() == CC_EV_DEACTIVATE) return ipv4_deactivate();
  log_event(__func__);
}

void build_map_e_tunnel() {
  IP_MAP_E_DERIVED_TYPE d{};
  if (!ip_map_e_derive(&inst().tMapE, &d)) {
    IP_LOG(vl_text(), "MAP-E rule with lengths that do not fit the addresses, no tunnel");
    return fail(IPV4_FAIL_NONE, IPV4_INST_STATE_DEACT_AWAITING);
  }
  const uint8_t vl = inst().bVlId;
  char ports[16];
  snprintf(ports, sizeof ports, "%u %u", d.wFirstPort, d.wLastPort);
  netsys_write(ports, "/proc/sys/net/ipv4/ip_local_port_range");
  char local[IPV6_ADDR_STR_SIZE];
  char br[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(local, &d.tLocalAddr);
  ipv6_addr_numb_to_str(br, &inst().tMapE.tBrAddr);
  const uint8_t *mac = &inst().tIpv6.abRaHeader[IPV6_RA_ROUTER_MAC];
  char v4addr[IP_ADDR_STR_SIZE];
  addr_text(v4addr, d.tIpv4Addr);
  netsys_cmd("ip addr add %s dev %s", local, inst().tLine.acIfName2);
  netsys_cmd("/usr/appl/ip -6 tunnel add map-e%d mode ipip6 encaplimit none remote %s local %s", vl, br, local);
  netsys_cmd("/usr/appl/ip -6 neigh add %s lladdr %02x:%02x:%02x:%02x:%02x:%02x dev %s", br, mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5], ifname());
  netsys_cmd("/usr/appl/ip addr add %s dev map-e%d", v4addr, vl);
  netsys_cmd("ifconfig map-e%d up", vl);
  VL_IP_INFO_TYPE &line = inst().tLine;
  line.bMapEPortRestricted = 1;
  line.wMapEFirstPort.set(d.wFirstPort);
  line.wMapELastPort.set(d.wLastPort);
  snprintf(line.acIfName, sizeof line.acIfName, "map-e%d", vl);
  line.tIpAddr = d.tIpv4Addr;
  ip_addr_str_to_numb(&line.tNetmask, "255.255.255.255");
  snprintf(line.acIpv4IfName, sizeof line.acIpv4IfName, "map-e%d", vl);
  LX_MSG_TYPE *m = create_msg(MSG_MC_COMMON_MAP_E, MC_COMMON_MAP_E_BODY);
  if (m != nullptr) {
    m->tCtrl.bMsgTypeId = 1;
    m->tCtrl.bInstId = vl;
    m->abBody[0] = 0;
    memcpy(&m->abBody[1], d.tIpv4Addr.abAddr, 4);
    const uint16_t le[4] = {d.wPsid, inst().tMapE.wOptionPsid, d.wFirstPort, d.wLastPort};
    for (int k = 0; k < 4; ++k) {
      m->abBody[5 + 2 * k] = static_cast<uint8_t>(le[k]);
      m->abBody[6 + 2 * k] = static_cast<uint8_t>(le[k] >> 8);
    }
    if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
  }
  v4().boMapETunnel = 1;
  go(IPV4_INST_STATE_ACTIVATED);
}

void ipv4_inst_state_tunnel_awaiting(uint32_t) {
  if (msg_type(msg()) == MSG_CC_COMMON_INFO) {
    switch (event()) {
      case CC_INFO_EV_AFTR_RESOLVED:
        if (ipv6_dslite_build_v4inv6_tunnel(&inst().tIpv6, &inst().tLine, inst().bVlId) == 1) {
          return go(IPV4_INST_STATE_ACTIVATED);
        }
        return fail(IPV4_FAIL_NONE, IPV4_INST_STATE_DEACT_AWAITING);
      case CC_INFO_EV_AFTR_UNRESOLVED: return fail(IPV4_FAIL_TUNNEL_EV2, IPV4_INST_STATE_DEACT_AWAITING);
      case CC_INFO_EV_AFTR_MISSING: return fail(IPV4_FAIL_TUNNEL_EV3, IPV4_INST_STATE_DEACT_AWAITING);
      case CC_INFO_EV_MAP_E_READY: return build_map_e_tunnel();
      default: return log_ce_event();
    }
  }
  if (msg_type(msg()) == MSG_CC_COMMON) {
    if (event() == CC_EV_DEACTIVATE) return ipv4_deactivate();
    if (event() == CC_EV_FAILED) return go(IPV4_INST_STATE_DEACT_AWAITING);
    return log_event(__func__);
  }
  log_msg(__func__);
}

void ipv4_inst_state_starting(uint32_t) {
  switch (msg_type(msg())) {
    case MSG_CE_IP_COMMON:
      switch (event()) {
        case CE_IP_EV_DHCP_CLIENT_STARTED: return dhcpc_started_received();
        case CE_IP_EV_DHCP_CLIENT_ENDED: return ipv4_dhcpc_terminated_received();
        case CE_IP_EV_DHCP_SERVER_STARTED: return ipv4_dhcpd_started(msg());
        case CE_IP_EV_DHCP_SERVER_ENDED: return ipv4_dhcpd_terminated_received();
        default: return log_ce_event();
      }
    case MSG_2_APPL: {
      const char *name = script_event();
      if (strcmp(name, "IP-dhcp-bound") == 0) return lease_bound();
      if (strcmp(name, "IP-dhcp-nak") == 0) {
        stop_v4_timer();
        v4().bClientEndCode = DHCPC_END_NAK;
        inst().bIpv4FailCode = IPV4_FAIL_NAK;
        ipv4_stop_dhcpc();
        return go(IPV4_INST_STATE_ACT_FAILED);
      }
      if (is_store_event(name)) store_script_values(name);
      return;
    }
    case MSG_EXPIRY:
      expired_timer();
      switch (ip_mode()) {
        case IP_MODE_DHCP_CLIENT:
          v4().bClientEndCode = DHCPC_END_TIMEOUT;
          fail(IPV4_FAIL_DHCP_TIMEOUT, IPV4_INST_STATE_ACT_FAILED);
          return ipv4_stop_dhcpc();
        case IP_MODE_DHCP_FALLBACK:
          if (!v4().boFallBackUsed) {
            v4().bClientEndCode = DHCPC_END_FALLBACK;
            ipv4_stop_dhcpc();
          }
          return;
        case IP_MODE_STATIC_DHCP_SERVER: return;
        default: IP_LOG(vl_text(), "ignore mode %d", ip_mode()); return;
      }
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) return ipv4_deactivate();
      return log_event(__func__);
    default: return log_msg(__func__);
  }
}

void ipv4_inst_state_activated(uint32_t) {
  switch (msg_type(msg())) {
    case MSG_2_APPL: {
      const char *name = script_event();
      if (strcmp(name, "IP-dhcp-renew") == 0) return lease_renewed();
      if (strcmp(name, "IP-dhcp-deconfig") == 0) {
        v4().bClientEndCode = DHCPC_END_TIMEOUT;
        inst().bIpv4FailCode = IPV4_FAIL_DHCP_TIMEOUT;
        go(IPV4_INST_STATE_STOPPING);
        v4().boLeaseBound = 0;
        remove_servers(v4().tLease.a1tDns);
        host_entry(DNS_EV_REMOVE_HOST, v4().tLease.tIpAddr);
        stop_v4_timer();
        return ipv4_stop_dhcpc();
      }
      if (is_store_event(name)) store_script_values(name);
      return;
    }
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) return ipv4_deactivate();
      if (event() == CC_EV_FAILED) return go(IPV4_INST_STATE_DEACT_AWAITING);
      if (event() == CC_EV_ACTIVATED) return;
      return log_event(__func__);
    case MSG_CE_IP_COMMON:
      if (event() == CE_IP_EV_DHCP_CLIENT_ENDED) return ipv4_dhcpc_terminated_received();
      if (event() == CE_IP_EV_DHCP_SERVER_ENDED) return ipv4_dhcpd_terminated_received();
      return log_ce_event();
    default: return log_msg(__func__);
  }
}

// The stop timer ran out: a program that ignored its stop signals is killed; its end report then
// ends the wait for it.
void kill_stuck_program() {
  if (expired_timer() != IPV4_TIMER_STOP) return;
  const pid_t pid = v4().dhcpcPid > 0 ? v4().dhcpcPid : v4().signalPid;
  if (pid <= 0) return;
  IP_LOG(vl_text(), "program <%d> did not end in %u s, killed", static_cast<int>(pid), IPV4_STOP_S);
  kill(pid, SIGKILL);
}

// The lease went while the line is no longer wanted.
void deconfig_when_failed(bool stop_client) {
  v4().boLeaseBound = 0;
  remove_servers(v4().tLease.a1tDns);
  host_entry(DNS_EV_REMOVE_HOST, v4().tLease.tIpAddr);
  stop_v4_timer();
  if (stop_client) ipv4_stop_dhcpc();
}

void failed_state(bool deact_awaiting) {
  switch (msg_type(msg())) {
    case MSG_CC_COMMON:
      if (event() == CC_EV_DEACTIVATE) return ipv4_deactivate();
      return log_event(deact_awaiting ? "ipv4_inst_state_deact_awaiting" : "ipv4_inst_state_act_failed");
    case MSG_CE_IP_COMMON:
      if (event() == CE_IP_EV_DHCP_CLIENT_ENDED) return ipv4_dhcpc_terminated_received();
      if (event() == CE_IP_EV_DHCP_SERVER_ENDED) return ipv4_dhcpd_terminated_received();
      if (event() == CE_IP_EV_DHCP_CLIENT_STARTED) {
        // A client that starts after the line failed is not wanted: stopped at once rather than
        // left running.
        if (keep_started_client()) ipv4_stop_dhcpc();
        return;
      }
      if (event() == CE_IP_EV_DHCP_SERVER_STARTED) {
        ipv4_dhcpd_started(msg());
        if (v4().dwProgramKind == IPV4_PROG_DHCPD_RUNNING) ipv4_stop_dhcpd();
        return;
      }
      return log_ce_event();
    case MSG_2_APPL:
      if (strcmp(script_event(), "IP-dhcp-deconfig") == 0) return deconfig_when_failed(deact_awaiting);
      return;
    case MSG_EXPIRY: return kill_stuck_program();
    default: return log_msg(deact_awaiting ? "ipv4_inst_state_deact_awaiting" : "ipv4_inst_state_act_failed");
  }
}

void ipv4_inst_state_act_failed(uint32_t) { failed_state(false); }
void ipv4_inst_state_deact_awaiting(uint32_t) { failed_state(true); }

void ipv4_inst_state_stopping(uint32_t) {
  switch (msg_type(msg())) {
    case MSG_CE_IP_COMMON:
      switch (event()) {
        case CE_IP_EV_DHCP_CLIENT_STARTED:
          if (!keep_started_client()) return;
          stop_v4_timer();
          return ipv4_stop_dhcpc();
        case CE_IP_EV_DHCP_CLIENT_ENDED: return ipv4_dhcpc_terminated_received();
        case CE_IP_EV_DHCP_SERVER_STARTED: return ipv4_dhcpd_started(msg());
        case CE_IP_EV_DHCP_SERVER_ENDED: return ipv4_dhcpd_terminated_received();
        default: return log_ce_event();
      }
    case MSG_2_APPL:
      if (strcmp(script_event(), "IP-dhcp-deconfig") == 0) deconfig_when_failed(false);
      return;
    case MSG_EXPIRY: return kill_stuck_program();
    default: return log_msg(__func__);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tIpv4States[IPV4_INST_NOF_STATES] = {
    ADT_SM_STATE_DEF(IPV4_INST_STATE_IDLE, ipv4_inst_state_idle),
    ADT_SM_STATE_DEF(IPV4_INST_STATE_TUNNEL_WAITING, ipv4_inst_state_tunnel_awaiting),
    ADT_SM_STATE_DEF(IPV4_INST_STATE_STARTING, ipv4_inst_state_starting),
    ADT_SM_STATE_DEF(IPV4_INST_STATE_ACTIVATED, ipv4_inst_state_activated),
    ADT_SM_STATE_DEF(IPV4_INST_STATE_ACT_FAILED, ipv4_inst_state_act_failed),
    ADT_SM_STATE_DEF(IPV4_INST_STATE_DEACT_AWAITING, ipv4_inst_state_deact_awaiting),
    ADT_SM_STATE_DEF(IPV4_INST_STATE_STOPPING, ipv4_inst_state_stopping),
};

}  // namespace

bool ipv4_parse_lease(const LX_MSG_TYPE *m, uint8_t renew, DHCP_LEASE_INFO_TYPE *out, IP_ADDR_NUMB_TYPE dns[2]) {
  const char *vl = field(m, 1);
  *out = DHCP_LEASE_INFO_TYPE{};
  out->bRenew = renew;
  struct AddrField {
    unsigned k;
    IP_ADDR_NUMB_TYPE *to;
    const char *name;
  };
  const AddrField addrs[] = {{4, &out->tIpAddr, "address"}, {5, &out->tNetmask, "netmask"},
                             {6, &out->tRouter, "router"},  {8, &out->a1tDns[0], "name server 1"},
                             {9, &out->a1tDns[1], "name server 2"}};
  for (const AddrField &a : addrs) {
    const char *text = field(m, a.k);
    if (!parse_addr(text, a.to)) {
      IP_LOG(vl != nullptr ? vl : "?", "lease with a bad %s <%.24s> dropped", a.name, text != nullptr ? text : "");
      return false;
    }
  }
  if (is_no_addr(out->tIpAddr)) {
    IP_LOG(vl != nullptr ? vl : "?", "lease without an address dropped");
    return false;
  }
  uint32_t lease = 0;
  const char *lt = field(m, 7);
  if (!parse_u32(lt, &lease)) {
    IP_LOG(vl != nullptr ? vl : "?", "lease with a bad lease time <%.24s> dropped", lt != nullptr ? lt : "");
    return false;
  }
  out->dwLeaseTime.set(lease);
  bool counting = true;
  for (unsigned r = 0; r < VL_IP_NOF_ROUTES; ++r) {
    VL_IP_ROUTE_TYPE &route = out->a1tRoutes[r];
    IP_ADDR_NUMB_TYPE *parts[3] = {&route.tDestination, &route.tNetmask, &route.tGateway};
    for (unsigned p = 0; p < 3; ++p) {
      const char *text = field(m, 10 + 3 * r + p);
      if (!parse_addr(text, parts[p])) {
        IP_LOG(vl != nullptr ? vl : "?", "lease with a bad route <%.24s> dropped", text != nullptr ? text : "");
        return false;
      }
    }
    if (counting && !is_no_addr(route.tDestination)) {
      ++out->bNofRoutes;
    } else {
      counting = false;
    }
  }
  dns[0] = out->a1tDns[0];
  dns[1] = out->a1tDns[1];
  return true;
}

void reg_ipv4_ctrl_sm() {
  adt_sm_renew_with_states(&ip_inst()->ptIpv4Sm, a1tIpv4States, IPV4_INST_NOF_STATES, ip_inst()->bVlId);
}

uint32_t ipv4_state(const IP_INSTANCE_TYPE *i) {
  ADT_SM_TYPE *sm = i->ptIpv4Sm;
  return sm != nullptr ? adt_sm_get_state_id(&sm) : IPV4_INST_STATE_IDLE;
}

void ipv4_run() { adt_sm_exec_state(&ip_inst()->ptIpv4Sm); }
