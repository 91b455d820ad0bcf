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

// Named as the source file in the system-error reports this module sends through
// ip_send_system_error, together with a number.
constexpr const char *FILE_NAME = "source/ip_module_ipv4";

// Short accessors of the context: the instance, its IPv4 data, the message in hand and the
// instance's VL record; ip_mode reads the record's IPv4 address mode, one of IP_MODE_TYPE.
IP_INSTANCE_TYPE &inst(const IP_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPV4_MODULE_DATA_TYPE &v4(const IP_CTX_TYPE &ctx) { return ctx.ptInst->tIpv4; }
LX_MSG_TYPE *msg(const IP_CTX_TYPE &ctx) { return ctx.msg(); }
const VIRTUAL_PROFILE_TYPE &rec(const IP_CTX_TYPE &ctx) { return *ip_vl_conf(ctx); }
uint8_t ip_mode(const IP_CTX_TYPE &ctx) { return rec(ctx).tIpv4.bAddrMode; }
const char *ifname(const IP_CTX_TYPE &ctx) { return inst(ctx).tLine.acIfName; }

// The VL id as decimal text for the logs. It lives in one static buffer, so each call overwrites
// the previous text and the pointer is only good until the next call; 8 bytes hold any uint8_t
// value with its zero byte.
const char *vl_text(const IP_CTX_TYPE &ctx) {
  static char text[8];
  snprintf(text, sizeof text, "%u", inst(ctx).bVlId);
  return text;
}

// state and go read and set the state id of the instance's IPv4 machine. go only changes the id;
// the new state's handler in a1tIpv4States sees the next message of this machine.
uint32_t state(const IP_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptIpv4Sm); }
void go(const IP_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptIpv4Sm, s); }

// Body byte 0 holds the event for MSG_CC_COMMON, MSG_CC_COMMON_INFO and MSG_CE_IP_COMMON, the only
// message types it is read for.
uint8_t event(const IP_CTX_TYPE &ctx) { return msg(ctx)->abBody[0]; }

void addr_text(char *out, const IP_ADDR_NUMB_TYPE &a) { ip_addr_numb_to_str(out, &a); }

// Compares every byte with tNoIpAddrNumb, the value parse_addr stores for an empty text.
bool is_no_addr(const IP_ADDR_NUMB_TYPE &a) { return memcmp(&a, &tNoIpAddrNumb, sizeof a) == 0; }

// A line whose interface name is VL_IP_NO_IF_NAME has no interface; the address resets skip such
// lines.
bool no_interface(const IP_CTX_TYPE &ctx) { return strcmp(ifname(ctx), VL_IP_NO_IF_NAME) == 0; }

// Records the IPv4 failure code in the instance and moves the machine to next; the code stays
// until another failure overwrites it.
void fail(const IP_CTX_TYPE &ctx, uint8_t code, uint32_t next) {
  inst(ctx).bIpv4FailCode = code;
  go(ctx, next);
}

// The failures of the idle state also mark the failure record.
void fail_in_idle(const IP_CTX_TYPE &ctx, uint8_t code) {
  // Used only from ipv4_configure_interface, whose failures all end in DEACT_AWAITING.
  inst(ctx).tFailure.bDetail1 = 1;
  fail(ctx, code, IPV4_INST_STATE_DEACT_AWAITING);
}

// ---- the ISP box ----

bool isp_box_line(const IP_CTX_TYPE &ctx, bool any_mode) {
  // With any_mode the line qualifies for any nonzero bIspBoxMode, without it only for mode 1; for
  // example mode 2 passes for the "-C" word of dhcpc_argv but not for the ARP and MAC handling.
  // The line must then have a nonzero ATM payload, or a nonzero access id while no SHDSL mode is
  // configured.
  const uint8_t mode = rec(ctx).tDhcpClient.bIspBoxMode;
  if (any_mode ? mode == 0 : mode != 1) return false;
  return rec(ctx).tAtm.bPayload != 0 || (inst(ctx).dwAccessId != 0 && !shdsl_mode_is_configured());
}

// ---- commands ----

int ifconfig_up(const IP_CTX_TYPE &ctx, const IP_ADDR_NUMB_TYPE &addr, const IP_ADDR_NUMB_TYPE &mask) {
  char a[IP_ADDR_STR_SIZE];
  char m[IP_ADDR_STR_SIZE];
  addr_text(a, addr);
  addr_text(m, mask);
  // Returns the command's status; every caller treats 0 as success.
  return netsys_cmd("ifconfig %s %s netmask %s up", ifname(ctx), a, m);
}

// True only for a line with an interface name that netsys_link_listed reports.
bool interface_listed(const IP_CTX_TYPE &ctx) { return !no_interface(ctx) && netsys_link_listed(ifname(ctx)); }

// ---- timers ----

void start_v4_timer(const IP_CTX_TYPE &ctx, uint16_t id, uint32_t seconds) {
  start_ip_ctrl_timer(ctx, &inst(ctx).tIpv4Timer, id, seconds);
  v4(ctx).wTimerId = id;
}

void stop_v4_timer(const IP_CTX_TYPE &ctx) {
  stop_ip_ctrl_timer(&inst(ctx).tIpv4Timer);
  v4(ctx).wTimerId = 0;
}

// The id of the timer that ran out (its handle is free again).
uint16_t expired_timer(const IP_CTX_TYPE &ctx) {
  // Called first on every MSG_EXPIRY of the module. The id is read before the handle's id bytes
  // are cleared, so a later stop_v4_timer or start finds the handle free.
  const uint16_t id = ip_timer_id(&inst(ctx).tIpv4Timer);
  inst(ctx).tIpv4Timer.abId[0] = 0;
  inst(ctx).tIpv4Timer.abId[1] = 0;
  v4(ctx).wTimerId = 0;
  return id;
}

// ---- the name servers and the host entry ----

void add_servers(const IP_ADDR_NUMB_TYPE dns[2]) {
  // Both name servers are sent each time, even a no-address one, so every add pairs with a remove
  // of the same two entries; lease_renewed keeps the old pair for that reason.
  for (int k = 0; k < 2; ++k) ip_dns_server(DNS_EV_ADD_SERVER, &dns[k]);
}
void remove_servers(const IP_ADDR_NUMB_TYPE dns[2]) {
  for (int k = 0; k < 2; ++k) ip_dns_server(DNS_EV_REMOVE_SERVER, &dns[k]);
}

// Host entries go to dns_ctrl only for lines that vl_has_host_entry accepts.
void host_entry(const IP_CTX_TYPE &ctx, uint8_t ev, const IP_ADDR_NUMB_TYPE &addr) {
  if (vl_has_host_entry(inst(ctx).bVlId)) ip_dns_host(ev, &addr);
}

// ---- the MSG_2_APPL fields ----

// Field k of the message: its text when the field lies in the body and holds its zero byte, else
// nullptr (a field past the end is empty: "").
const char *field(const LX_MSG_TYPE *m, unsigned k) {
  // Offsets count from the message's first byte, so end adds the header size to the body length.
  // room limits the search for the zero byte to the smaller of the field size and what is left of
  // the message, so a text handed out never reaches past the message.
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
  // A field without its zero byte (nullptr) fails and leaves *out at the no-address value.
  if (text == nullptr) return false;
  if (*text == '\0') return true;
  unsigned octet[4];
  const char *p = text;
  for (int k = 0; k < 4; ++k) {
    unsigned v = 0;
    int digits = 0;
    // At most three digits per number: "1234.1.1.1" stops after "123" and then fails on the
    // missing dot. Leading zeros pass, so "010" gives 10.
    while (*p >= '0' && *p <= '9' && digits < 3) {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      ++digits;
    }
    // Rejects an empty number such as in "1..2.3" and values such as 256.
    if (digits == 0 || v > 255) return false;
    octet[k] = v;
    // No dot is taken after the fourth number, so the check below fails "1.2.3.4.5" and trailing
    // spaces.
    if (k < 3 && *p++ != '.') return false;
  }
  if (*p != '\0') return false;
  for (int k = 0; k < 4; ++k) out->abAddr[3 - k] = static_cast<uint8_t>(octet[k]);
  return true;
}

// Decimal digits only, with no sign or spaces; null and empty text fail. Leading zeros pass.
bool parse_u32(const char *text, uint32_t *out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // The 64-bit sum is checked after each digit, so "4294967295" passes and "4294967296" fails.
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Any other character gives -1, the zero byte at the end of a text included.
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
  // The text must end right after the sixth number.
  return *p == '\0';
}

// n hexadecimal bytes at characters 0, 3, 6, ...
bool parse_option_bytes(const char *text, uint8_t *out, unsigned n) {
  // n bytes need at least 3n-1 characters; for n=6 that is 17, as in "aa:bb:cc:dd:ee:ff". The
  // characters between the pairs are not checked, and characters after the last pair are ignored.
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

void send_lease(const IP_CTX_TYPE &ctx) {
  // Works on a copy: tLease keeps its big-endian lease time while the menu's copy gets the
  // little-endian one. For example, 3600 s (0x00000E10) is sent as the bytes 10 0E 00 00.
  DHCP_LEASE_INFO_TYPE l = v4(ctx).tLease;
  // Little-endian for the menu.
  const uint32_t t = l.dwLeaseTime.get();
  uint8_t *b = reinterpret_cast<uint8_t *>(&l.dwLeaseTime);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(t >> (8 * k));
  ip_send_mc_dhcp(ctx, MC_DHCP_EV_LEASE, &l, sizeof l);
}

void send_client_ended(const IP_CTX_TYPE &ctx) {
  // The two bytes of the client-ended event: whether a client was started, then its end code.
  const uint8_t d[2] = {v4(ctx).boClientStarted, v4(ctx).bClientEndCode};
  ip_send_mc_dhcp(ctx, MC_DHCP_EV_CLIENT_ENDED, d, sizeof d);
}

// Configures the interface with the bound lease. ISP-box lines of mode 1 also set the own MAC that
// "IP-dhcp-offermac" delivered.
void apply_lease(const IP_CTX_TYPE &ctx) {
  const DHCP_LEASE_INFO_TYPE &l = v4(ctx).tLease;
  int r;
  if (isp_box_line(ctx, false)) {
    char a[IP_ADDR_STR_SIZE];
    char m[IP_ADDR_STR_SIZE];
    addr_text(a, l.tIpAddr);
    addr_text(m, l.tNetmask);
    const uint8_t *mac = v4(ctx).abOwnMac;
    r = netsys_cmd("ifconfig %s %s netmask %s hw ether %x:%x:%x:%x:%x:%x up", ifname(ctx), a, m, mac[0], mac[1], mac[2],
                   mac[3], mac[4], mac[5]);
  } else {
    r = ifconfig_up(ctx, l.tIpAddr, l.tNetmask);
  }
  // A failed configuration moves the machine to DEACT_AWAITING with IPV4_FAIL_COMMAND and skips
  // the ARP entry.
  if (r != 0) return fail(ctx, IPV4_FAIL_COMMAND, IPV4_INST_STATE_DEACT_AWAITING);
  if (isp_box_line(ctx, false)) {
    char gw[IP_ADDR_STR_SIZE];
    addr_text(gw, l.tRouter);
    const uint8_t *mac = v4(ctx).abGatewayMac;
    // A static ARP entry binds the lease's router to the gateway MAC from "IP-dhcp-offermac"; the
    // command's status is not checked.
    netsys_cmd("arp -i %s -s %s %x:%x:%x:%x:%x:%x", ifname(ctx), gw, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  go(ctx, IPV4_INST_STATE_ACTIVATED);
}

// Handles "IP-dhcp-bound" in STARTING. A lease that fails to parse is dropped with the state
// unchanged, so the DHCP timer keeps running.
void lease_bound(const IP_CTX_TYPE &ctx) {
  DHCP_LEASE_INFO_TYPE l{};
  IP_ADDR_NUMB_TYPE dns[2];
  if (!ipv4_parse_lease(msg(ctx), 0, &l, dns)) return;
  // The parse resets bFallBackMode, so the value set at the client's start is carried over.
  l.bFallBackMode = v4(ctx).tLease.bFallBackMode;
  v4(ctx).tLease = l;
  VL_IP_INFO_TYPE &line = inst(ctx).tLine;
  line.tIpAddr = l.tIpAddr;
  line.tNetmask = l.tNetmask;
  line.tGateway = l.tRouter;
  line.a1tDns[0] = dns[0];
  line.a1tDns[1] = dns[1];
  // Both gateways of the line take the lease's router.
  line.tGateway2 = l.tRouter;
  memcpy(line.a1tRoutes, l.a1tRoutes, sizeof line.a1tRoutes);
  line.bNofRoutes = l.bNofRoutes;
  add_servers(dns);
  host_entry(ctx, DNS_EV_ADD_HOST, l.tIpAddr);
  v4(ctx).boLeaseBound = 1;
  send_lease(ctx);
  // The lease is applied only once the client's start report has come. Otherwise
  // dhcpc_started_received applies it on that report, using boLeaseBound. The DHCP timeout is
  // stopped first so it cannot fail the line afterwards.
  if (program_reported(&v4(ctx).tDhcpc)) {
    stop_v4_timer(ctx);
    apply_lease(ctx);
  }
}

// Handles "IP-dhcp-renew" while ACTIVATED. Only the name servers, the host entry and the menu are
// updated: the interface is not reconfigured and tLine keeps the values of the bound lease.
void lease_renewed(const IP_CTX_TYPE &ctx) {
  // The old name servers and address are saved before tLease is overwritten, so their entries can
  // be removed.
  const IP_ADDR_NUMB_TYPE old_dns[2] = {v4(ctx).tLease.a1tDns[0], v4(ctx).tLease.a1tDns[1]};
  const IP_ADDR_NUMB_TYPE old_addr = v4(ctx).tLease.tIpAddr;
  DHCP_LEASE_INFO_TYPE l{};
  IP_ADDR_NUMB_TYPE dns[2];
  if (!ipv4_parse_lease(msg(ctx), 1, &l, dns)) return;
  l.bFallBackMode = v4(ctx).tLease.bFallBackMode;
  v4(ctx).tLease = l;
  remove_servers(old_dns);
  add_servers(dns);
  host_entry(ctx, DNS_EV_REMOVE_HOST, old_addr);
  host_entry(ctx, DNS_EV_ADD_HOST, l.tIpAddr);
  send_lease(ctx);
}

void store_script_values(const IP_CTX_TYPE &ctx, const char *name) {
  // "IP-dhcp-offermac" carries the gateway MAC in field 2 and the own MAC in field 3. Both are
  // parsed into locals first, so a bad one leaves both stored MACs as they were.
  if (strcmp(name, "IP-dhcp-offermac") == 0) {
    uint8_t gw[6];
    uint8_t own[6];
    if (!parse_mac(field(msg(ctx), 2), gw) || !parse_mac(field(msg(ctx), 3), own)) {
      IP_LOG(vl_text(ctx), "IP-dhcp-offermac with a MAC that is not six hexadecimal numbers dropped");
      return;
    }
    memcpy(v4(ctx).abGatewayMac, gw, 6);
    memcpy(v4(ctx).abOwnMac, own, 6);
  } else if (strcmp(name, "IP-dhcp-option-143") == 0) {
    // The option bytes are parsed straight into the stored array. The received flag is set only
    // when all bytes parse.
    if (!parse_option_bytes(field(msg(ctx), 2), v4(ctx).abOption143, 6)) {
      IP_LOG(vl_text(ctx), "IP-dhcp-option-143 without six hexadecimal bytes dropped");
      return;
    }
    v4(ctx).boOption143 = 1;
  } else if (strcmp(name, "IP-dhcp-option-144") == 0) {
    if (!parse_option_bytes(field(msg(ctx), 2), v4(ctx).abOption144, 7)) {
      IP_LOG(vl_text(ctx), "IP-dhcp-option-144 without seven hexadecimal bytes dropped");
      return;
    }
    v4(ctx).boOption144 = 1;
  }
}

// The script events that store_script_values handles; other event names are ignored by the states.
bool is_store_event(const char *name) {
  return strcmp(name, "IP-dhcp-offermac") == 0 || strcmp(name, "IP-dhcp-option-143") == 0 ||
         strcmp(name, "IP-dhcp-option-144") == 0;
}

// ---- the DHCP client ----

void dhcpc_started(void *user, int32_t pid) { ip_report_program(user, CE_IP_EV_DHCP_CLIENT_STARTED, pid, 0); }
// The ctrl process's callbacks do not touch the instance. They report to process 7, so the start
// and the end reach the state machine as MSG_CE_IP_COMMON messages.
void dhcpc_ended(void *user, int32_t pid, int32_t status) {
  ip_report_program(user, CE_IP_EV_DHCP_CLIENT_ENDED, pid, status);
}

std::string encoded(const uint8_t *data, uint32_t n) {
  // The text returned by shell_encode_sequence is freed here; a null result becomes an empty word.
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
    // The byte count is capped at the size of abBytes, so a larger count never reads past the
    // record.
    const uint32_t n = o.bByteCount < sizeof o.abBytes ? o.bByteCount : sizeof o.abBytes;
    *out = encoded(o.abBytes, n);
    return true;
  }
  return false;
}

// The fixed words are the encoded host name (-h), -f, the script (-s), the interface (-i) and the
// VL id (-x). The three option records follow as -V, -W and -X.
std::vector<std::string> dhcpc_argv(const IP_CTX_TYPE &ctx) {
  const VIRTUAL_PROFILE_TYPE &r = rec(ctx);
  const std::string host = conf_dhcp_host_name(ip_conf());
  std::vector<std::string> a = {"udhcpc", "-h", encoded(reinterpret_cast<const uint8_t *>(host.data()),
                                                        static_cast<uint32_t>(host.size())),
                                "-f", "-s", root_path("/etc/udhcpc.script"), "-i", ifname(ctx), "-x",
                                std::to_string(inst(ctx).bVlId)};
  const char *names[3] = {"-V", "-W", "-X"};
  for (int k = 0; k < 3; ++k) {
    std::string v;
    // The first option record of an unknown kind ends the list there, leaving out the later
    // options and every word after them.
    if (!option_value(r.atDhcpOption[k], &v)) return a;
    a.push_back(names[k]);
    a.push_back(v);
  }
  // "-Y" always carries the number. For number 255, "-Z unknown" follows without the option record
  // being read; otherwise an option of unknown kind ends the list before "-Z".
  const uint8_t y = r.tDhcpOptionNumbered.bNumber;
  a.push_back("-Y");
  a.push_back(std::to_string(y));
  std::string z = "unknown";
  if (y != 255 && !option_value(r.tDhcpOptionNumbered.tOption, &z)) return a;
  a.push_back("-Z");
  a.push_back(z);
  // Lines that are not internal get an empty word here instead of "-w".
  a.push_back(inst(ctx).boInternalLine ? "-w" : "");
  // "-C" and its value form one word, with the space inside it. The ISP-box check here accepts any
  // nonzero box mode.
  a.push_back(std::string("-C ") + (isp_box_line(ctx, true) ? "omnigate" : "default"));
  return a;
}

// Resets the lease flag and the end code, and marks the client as forked before it is started, so
// its reports can be matched to this run.
void ipv4_start_dhcpc(const IP_CTX_TYPE &ctx, uint32_t timeout_s) {
  v4(ctx).boLeaseBound = 0;
  v4(ctx).boClientStarted = 1;
  v4(ctx).bClientEndCode = DHCPC_END_NONE;
  v4(ctx).dwProgramKind = IPV4_PROG_DHCPC_FORKED;
  // bFallBackMode mirrors the IP mode: 0 for mode 1, 1 for mode 3. Any other mode is logged and
  // the byte is left as it was.
  if (ip_mode(ctx) == IP_MODE_DHCP_CLIENT) {
    v4(ctx).tLease.bFallBackMode = 0;
  } else if (ip_mode(ctx) == IP_MODE_DHCP_FALLBACK) {
    v4(ctx).tLease.bFallBackMode = 1;
  } else {
    IP_LOG("ipv4_start_dhcpc", "ignore IpMode %d", ip_mode(ctx));
  }
  // ARP is switched off only for the first ISP-box line of mode 1. The flag is shared by the whole
  // process, so later lines skip the command and ipv4_stop_dhcpc switches ARP back on.
  uint8_t *arp_off = ip_arp_off_flag();
  if (isp_box_line(ctx, false) && *arp_off == 0) {
    netsys_cmd("ip link set dev %s arp off", ifname(ctx));
    *arp_off = 1;
  }
  // argv holds pointers into the strings of words, so words must stay alive while program_start
  // uses argv.
  const std::vector<std::string> words = dhcpc_argv(ctx);
  std::vector<const char *> argv;
  for (const std::string &w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  CTRL_PROCESS_TYPE c{};
  c.pcFunction = "source/ip_module_ipv4 ipv4_dhcpc_ctrl_process";
  c.ppcArgv = argv.data();
  c.pvUser = ip_program_user(inst(ctx).bVlId);
  c.fpStarted = dhcpc_started;
  c.fpEnded = dhcpc_ended;
  c.iCpu = -1;
  program_start(&v4(ctx).tDhcpc, &c);
  // The timer's expiry is handled in STARTING: mode 1 fails the line, and mode 3 stops the client
  // to fall back.
  start_v4_timer(ctx, IPV4_TIMER_DHCPC_TIMEOUT, timeout_s);
}

bool another_isp_line_needs_arp_off(const IP_CTX_TYPE &ctx) {
  // Every other line counts whose VL record has bIspBoxMode 1 and whose IPv4 machine is
  // TUNNEL_WAITING, STARTING or ACTIVATED; ipv4_state gives IDLE for an instance without a
  // machine.
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    const IP_INSTANCE_TYPE *o = ip_inst_of(vl);
    if (o == ctx.ptInst) continue;
    const VIRTUAL_PROFILE_TYPE *r = conf_vl_record(ip_conf(), vl);
    if (r == nullptr || r->tDhcpClient.bIspBoxMode != 1) continue;
    const uint32_t s = ipv4_state(o);
    if (s == IPV4_INST_STATE_TUNNEL_WAITING || s == IPV4_INST_STATE_STARTING || s == IPV4_INST_STATE_ACTIVATED) {
      return true;
    }
  }
  return false;
}

void ipv4_stop_dhcpc(const IP_CTX_TYPE &ctx) {
  PROGRAM_RECORD_TYPE &client = v4(ctx).tDhcpc;
  // Only a client whose start has been reported gets signals. A client that is forked but not yet
  // reported is stopped by the STOPPING and failed states when its start report arrives.
  if (program_reported(&client)) {
    if (v4(ctx).boLeaseBound) {
      // SIGUSR2 makes udhcpc release its lease, which is only done while the interface still
      // exists; a client without a bound lease gets both signals.
      program_signal(&client, interface_listed(ctx) ? SIGUSR2 : SIGTERM);
    } else {
      program_signal(&client, SIGUSR2);
      program_signal(&client, SIGTERM);
    }
    // If the client has not ended within IPV4_STOP_S seconds, kill_stuck_program kills it.
    start_v4_timer(ctx, IPV4_TIMER_STOP, IPV4_STOP_S);
    v4(ctx).dwProgramKind = IPV4_PROG_DHCPC_STOPPING;
  }
  uint8_t *arp_off = ip_arp_off_flag();
  // This runs even when no client was reported. ARP goes back on only when no other active ISP-box
  // line of mode 1 still needs it off.
  if (rec(ctx).tDhcpClient.bIspBoxMode == 1 && *arp_off != 0 && !another_isp_line_needs_arp_off(ctx)) {
    netsys_cmd("ip link set dev %s arp on", ifname(ctx));
    *arp_off = 0;
  }
}

// The client's start report: its pid kept; false for a report of no client of this line.
bool keep_started_client(const IP_CTX_TYPE &ctx) {
  // program_started checks the reported pid against the client's record, so a report from an older
  // run is dropped.
  const pid_t pid = ip_reported_pid(msg(ctx));
  if (!program_started(&v4(ctx).tDhcpc, pid)) {
    IP_LOG(vl_text(ctx), "started report for pid <%d>, which is not the program of the ctrl process, dropped",
           static_cast<int>(pid));
    return false;
  }
  v4(ctx).dwProgramKind = IPV4_PROG_DHCPC_RUNNING;
  return true;
}

void dhcpc_started_received(const IP_CTX_TYPE &ctx) {
  // Covers a bound lease that arrived before the start report: lease_bound stored it but left
  // applying it to this point.
  if (keep_started_client(ctx) && v4(ctx).boLeaseBound) {
    stop_v4_timer(ctx);
    apply_lease(ctx);
  }
}

void ipv4_dhcpc_terminated_received(const IP_CTX_TYPE &ctx) {
  // An end report counts only for a running client whose pid matches; anything else is logged and
  // dropped.
  if (!program_running(&v4(ctx).tDhcpc)) {
    IP_LOG(vl_text(ctx), "end report without a running DHCP client dropped");
    return;
  }
  const pid_t pid = ip_reported_pid(msg(ctx));
  if (!program_ended(&v4(ctx).tDhcpc, pid)) {
    IP_LOG(vl_text(ctx), "end report for pid <%d>, which is not the DHCP client, dropped", static_cast<int>(pid));
    return;
  }
  // The timer is stopped, and the lease flag and program kind are cleared before the menu is told,
  // whatever state follows.
  stop_v4_timer(ctx);
  v4(ctx).boLeaseBound = 0;
  v4(ctx).dwProgramKind = IPV4_PROG_NONE;
  send_client_ended(ctx);
  if (state(ctx) == IPV4_INST_STATE_STARTING) {
    // In STARTING, mode 1 fails the line. Mode 3 falls back to the configured static address and
    // starts the DHCP server; a failed ifconfig there also sets the system-error flag.
    if (ip_mode(ctx) == IP_MODE_DHCP_CLIENT) return fail(ctx, IPV4_FAIL_COMMAND, IPV4_INST_STATE_DEACT_AWAITING);
    if (ip_mode(ctx) == IP_MODE_DHCP_FALLBACK) {
      v4(ctx).boFallBackUsed = 1;
      if (ifconfig_up(ctx, rec(ctx).tIpv4.tAddress, rec(ctx).tIpv4.tNetmask) == 0)
        return ipv4_start_dhcpd_ctrl_process(ctx);
      inst(ctx).boSystemError = 1;
      return fail(ctx, IPV4_FAIL_COMMAND, IPV4_INST_STATE_DEACT_AWAITING);
    }
    IP_LOG("ipv4_dhcpc_terminated_received", "ignore mode %d", ip_mode(ctx));
    return;
  }
  if (!no_interface(ctx) && inst(ctx).tFailure.bDetail2 == 0 && interface_listed(ctx)) {
    if (netsys_cmd("ifconfig %s 0.0.0.0 up", ifname(ctx)) != 0) {
      ip_send_system_error(ctx, 1, FILE_NAME, 2482);
      return;
    }
  }
  // Only STOPPING ends in IDLE here; the other states keep theirs after the client ended.
  if (state(ctx) == IPV4_INST_STATE_STOPPING) go(ctx, IPV4_INST_STATE_IDLE);
}

// ---- reset and deactivation ----

IP_INTERFACE_RETURN_TYPE address_reset(const IP_CTX_TYPE &ctx) {
  // Nothing is done when the line has no interface, when bDetail2 is set, or when the interface is
  // not listed. Internal Ethernet lines are taken down; the others stay up with 0.0.0.0.
  if (no_interface(ctx) || inst(ctx).tFailure.bDetail2 != 0) return IP_IF_RESET_DONE;
  if (!interface_listed(ctx)) return IP_IF_RESET_DONE;
  const uint8_t vl = inst(ctx).bVlId;
  const int r = vl_is_intern_eth(vl) ? netsys_cmd("ifconfig %s down", ifname(ctx))
                                     : netsys_cmd("ifconfig %s 0.0.0.0 up", ifname(ctx));
  return r == 0 ? IP_IF_RESET_DONE : IP_IF_COMMAND_FAILED;
}

}  // namespace

IP_INTERFACE_RETURN_TYPE ipv4_reset_interface(const IP_CTX_TYPE &ctx) {
  // For DS-Lite the v4-in-v6 tunnel is destroyed. A built MAP-E tunnel is deleted and the local
  // port range is set back to "32768 61000". Tunnel versions are always done at once.
  const uint8_t version = rec(ctx).bIpVersion;
  const uint32_t kind = v4(ctx).dwProgramKind;
  if (version == IP_VERSION_DS_LITE || version == IP_VERSION_MAP_E) {
    if (version == IP_VERSION_DS_LITE) ipv6_dslite_destroy_v4inv6_tunnel(&inst(ctx).tIpv6, inst(ctx).bVlId);
    if (v4(ctx).boMapETunnel) {
      netsys_cmd("/usr/appl/ip link set map-e%d down", inst(ctx).bVlId);
      netsys_cmd("/usr/appl/ip tunnel del map-e%d", inst(ctx).bVlId);
      netsys_write("32768 61000", "/proc/sys/net/ipv4/ip_local_port_range");
      v4(ctx).boMapETunnel = 0;
    }
    return IP_IF_RESET_DONE;
  }
  // IP_IF_WAITING means a program still holds the address: its end report finishes the reset. For
  // mode 1, a client that is forked or already stopping only leads to waiting.
  switch (ip_mode(ctx)) {
    case IP_MODE_DHCP_CLIENT:
      if (kind == IPV4_PROG_NONE) return address_reset(ctx);
      if (kind == IPV4_PROG_DHCPC_RUNNING) ipv4_stop_dhcpc(ctx);
      return IP_IF_WAITING;
    case IP_MODE_DHCP_FALLBACK:
      if (kind == IPV4_PROG_DHCPC_RUNNING) ipv4_stop_dhcpc(ctx);
      if (kind == IPV4_PROG_DHCPD_RUNNING) ipv4_stop_dhcpd(ctx);
      if (kind == IPV4_PROG_NONE) return address_reset(ctx);
      return IP_IF_WAITING;
    case IP_MODE_STATIC:
    case IP_MODE_STATIC_DHCP_SERVER:
      if (kind == IPV4_PROG_DHCPD_RUNNING) {
        ipv4_stop_dhcpd(ctx);
        return IP_IF_WAITING;
      }
      if (kind == IPV4_PROG_DHCPD_FORKED) return IP_IF_WAITING;
      if (no_interface(ctx)) return IP_IF_RESET_DONE;
      // Static modes remove the configured name servers and host entry, matching what
      // ipv4_configure_interface added.
      remove_servers(rec(ctx).atNameServer);
      host_entry(ctx, DNS_EV_REMOVE_HOST, rec(ctx).tIpv4.tAddress);
      return address_reset(ctx);
    default: IP_LOG("ipv4_reset_interface", "ignore IpMode %d", ip_mode(ctx)); return IP_IF_WAITING;
  }
}

namespace {

void ipv4_deactivate(const IP_CTX_TYPE &ctx) {
  // An idle machine acts only when the lower layer is up (progress LOWER_UP). Reset done gives
  // IDLE, a failed command gives a system error with the state kept, and waiting gives STOPPING
  // until the program's end report.
  if (state(ctx) == IPV4_INST_STATE_IDLE && inst(ctx).bProgress != IP_PROGRESS_LOWER_UP) return;
  switch (ipv4_reset_interface(ctx)) {
    case IP_IF_RESET_DONE: return go(ctx, IPV4_INST_STATE_IDLE);
    case IP_IF_COMMAND_FAILED: return ip_send_system_error(ctx, 1, FILE_NAME, 2568);
    case IP_IF_WAITING: return go(ctx, IPV4_INST_STATE_STOPPING);
  }
}

// ---- the start ----

bool dhcpd_mode_allowed(const IP_CTX_TYPE &ctx) {
  // In bridge or router mode, only VL ids from VL_ROUTER_LAN to VL_MANAGEMENT_2 may run the
  // server. Otherwise the access kind of the selected profile decides, or a management line.
  // Without a profile the access is 0xFF, which matches none of the tested kinds.
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(ip_conf());
  const uint8_t access = ap != nullptr ? ap->bAccess : 0xFF;
  const uint8_t vl = inst(ctx).bVlId;
  if (bridge_mode_is_configured() || router_mode_is_configured()) return vl >= VL_ROUTER_LAN && vl <= VL_MANAGEMENT_2;
  return access == 3 || access == 12 || access == 16 || vl_is_management(vl) ||
         (access == 2 && ap != nullptr && ap->tSettings.bMode == 3);
}

// all=false copies only the address and mask. Static mode copies them before its checks, so a
// failed start still leaves them in tLine.
void take_static(const IP_CTX_TYPE &ctx, bool all) {
  VL_IP_INFO_TYPE &line = inst(ctx).tLine;
  line.tIpAddr = rec(ctx).tIpv4.tAddress;
  line.tNetmask = rec(ctx).tIpv4.tNetmask;
  if (!all) return;
  line.tGateway = rec(ctx).tIpv4.tGateway;
  line.tGateway2 = rec(ctx).tRouteGateway;
  line.a1tDns[0] = rec(ctx).atNameServer[0];
  line.a1tDns[1] = rec(ctx).atNameServer[1];
}

void ipv4_configure_interface(const IP_CTX_TYPE &ctx) {
  const uint8_t version = rec(ctx).bIpVersion;
  // Tunnel versions configure nothing here; they wait in TUNNEL_WAITING for the IPv6 module's
  // MSG_CC_COMMON_INFO event.
  if (version == IP_VERSION_DS_LITE || version == IP_VERSION_MAP_E) return go(ctx, IPV4_INST_STATE_TUNNEL_WAITING);
  switch (ip_mode(ctx)) {
    case IP_MODE_DHCP_CLIENT:
      // The configured timeout is in seconds and runs the timer of ipv4_start_dhcpc.
      ipv4_start_dhcpc(ctx, rec(ctx).tDhcpClient.wTimeout.get());
      return go(ctx, IPV4_INST_STATE_STARTING);
    case IP_MODE_STATIC:
      take_static(ctx, false);
      if (is_no_addr(rec(ctx).tIpv4.tAddress)) return fail_in_idle(ctx, IPV4_FAIL_NO_ADDRESS);
      if (ifconfig_up(ctx, rec(ctx).tIpv4.tAddress, rec(ctx).tIpv4.tNetmask) != 0)
        return fail_in_idle(ctx, IPV4_FAIL_COMMAND);
      take_static(ctx, true);
      add_servers(rec(ctx).atNameServer);
      host_entry(ctx, DNS_EV_ADD_HOST, rec(ctx).tIpv4.tAddress);
      return go(ctx, IPV4_INST_STATE_ACTIVATED);
    case IP_MODE_STATIC_DHCP_SERVER:
    case IP_MODE_DHCP_FALLBACK: {
      if (!dhcpd_mode_allowed(ctx)) return fail_in_idle(ctx, IPV4_FAIL_COMMAND);
      const bool bridge_or_router = bridge_mode_is_configured() || router_mode_is_configured();
      // In bridge or router mode only the address and mask are taken, not the gateways and name
      // servers.
      take_static(ctx, !bridge_or_router);
      // Mode 3 tries the client first; the static address and the server follow only when the
      // client ends in STARTING, in ipv4_dhcpc_terminated_received.
      if (ip_mode(ctx) == IP_MODE_DHCP_FALLBACK) {
        v4(ctx).boFallBackUsed = 0;
        ipv4_start_dhcpc(ctx, rec(ctx).tDhcpClient.wTimeout.get());
        return go(ctx, IPV4_INST_STATE_STARTING);
      }
      if (ifconfig_up(ctx, rec(ctx).tIpv4.tAddress, rec(ctx).tIpv4.tNetmask) != 0)
        return fail_in_idle(ctx, IPV4_FAIL_COMMAND);
      const uint8_t vl = inst(ctx).bVlId;
      // The host entry follows vl_has_host_entry in bridge or router mode and vl_is_management
      // otherwise.
      if (bridge_or_router ? vl_has_host_entry(vl) : vl_is_management(vl)) {
        ip_dns_host(DNS_EV_ADD_HOST, &rec(ctx).tIpv4.tAddress);
      }
      // The server's start may fail at once (its files), which fails the line from STARTING.
      go(ctx, IPV4_INST_STATE_STARTING);
      return ipv4_start_dhcpd_ctrl_process(ctx);
    }
    // An unknown mode starts nothing, so the machine stays in STARTING until it is deactivated.
    default:
      IP_LOG("ipv4_configure_interface", "ignore IpMode %d", ip_mode(ctx));
      return go(ctx, IPV4_INST_STATE_STARTING);
  }
}

// ---- the states ----

void log_event(const IP_CTX_TYPE &ctx, const char *fn) { IP_LOG(fn, "ignore Event %d (MSG_CC_COMMON)", event(ctx)); }
void log_msg(const IP_CTX_TYPE &ctx, const char *fn) { IP_LOG(fn, "ignore MSG %d", msg_type(msg(ctx))); }
void log_ce_event(const IP_CTX_TYPE &ctx) { IP_LOG(vl_text(ctx), "ignore Event %d (MSG_CE_IP_COMMON)", event(ctx)); }

const char *script_event(const IP_CTX_TYPE &ctx) {
  // Field 0 holds the script's event name; a field without its zero byte becomes "" and matches no
  // name.
  const char *name = field(msg(ctx), 0);
  return name != nullptr ? name : "";
}

// Idle takes only MSG_CC_COMMON; activation configures the interface as the mode asks.
void ipv4_inst_state_idle(const IP_CTX_TYPE &ctx) {
  if (msg_type(msg(ctx)) != MSG_CC_COMMON) return log_msg(ctx, __func__);
  if (event(ctx) == CC_EV_ACTIVATED) return ipv4_configure_interface(ctx);
  if (event(ctx) == CC_EV_DEACTIVATE) return ipv4_deactivate(ctx);
  log_event(ctx, __func__);
}

// Builds the MAP-E tunnel once the IPv6 module has the rule. A rule that cannot be derived fails
// the line with no failure code.
void build_map_e_tunnel(const IP_CTX_TYPE &ctx) {
  IP_MAP_E_DERIVED_TYPE d{};
  if (!ip_map_e_derive(&inst(ctx).tMapE, &d)) {
    IP_LOG(vl_text(ctx), "MAP-E rule with lengths that do not fit the addresses, no tunnel");
    return fail(ctx, IPV4_FAIL_NONE, IPV4_INST_STATE_DEACT_AWAITING);
  }
  const uint8_t vl = inst(ctx).bVlId;
  char ports[16];
  snprintf(ports, sizeof ports, "%u %u", d.wFirstPort, d.wLastPort);
  // Local sockets get the derived port range, written as "first last".
  netsys_write(ports, "/proc/sys/net/ipv4/ip_local_port_range");
  char local[IPV6_ADDR_STR_SIZE];
  char br[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(local, &d.tLocalAddr);
  ipv6_addr_numb_to_str(br, &inst(ctx).tMapE.tBrAddr);
  const uint8_t *mac = &inst(ctx).tIpv6.abRaHeader[IPV6_RA_ROUTER_MAC];
  char v4addr[IP_ADDR_STR_SIZE];
  addr_text(v4addr, d.tIpv4Addr);
  // The commands still use the lower interface, since acIfName is renamed to map-eN only further
  // down. The neighbour entry binds the border relay to the router MAC kept from the router
  // advertisement. No command status is checked.
  netsys_cmd("ip addr add %s dev %s", local, inst(ctx).tLine.acIfName2);
  netsys_cmd("/usr/appl/ip -6 tunnel add map-e%d mode ipip6 encaplimit none remote %s local %s", vl, br, local);
  netsys_cmd("/usr/appl/ip -6 neigh add %s lladdr %02x:%02x:%02x:%02x:%02x:%02x dev %s", br, mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5], ifname(ctx));
  netsys_cmd("/usr/appl/ip addr add %s dev map-e%d", v4addr, vl);
  netsys_cmd("ifconfig map-e%d up", vl);
  VL_IP_INFO_TYPE &line = inst(ctx).tLine;
  line.bMapEPortRestricted = 1;
  line.wMapEFirstPort.set(d.wFirstPort);
  line.wMapELastPort.set(d.wLastPort);
  snprintf(line.acIfName, sizeof line.acIfName, "map-e%d", vl);
  line.tIpAddr = d.tIpv4Addr;
  // The tunnel address is a single host, with netmask /32.
  ip_addr_str_to_numb(&line.tNetmask, "255.255.255.255");
  snprintf(line.acIpv4IfName, sizeof line.acIpv4IfName, "map-e%d", vl);
  // The report to IPC_TRACE_CTRL: byte 0 is 0, bytes 1-4 hold the address bytes as stored, and
  // bytes 5-12 hold the derived PSID, the option's PSID, the first port and the last port, each
  // low byte first. A message that cannot be sent is released here.
  LX_MSG_TYPE *m = create_msg(MSG_MC_COMMON_MAP_E, MC_COMMON_MAP_E_BODY);
  if (m != nullptr) {
    m->tCtrl.bMsgTypeId = 1;
    m->tCtrl.bInstId = vl;
    m->abBody[0] = 0;
    memcpy(&m->abBody[1], d.tIpv4Addr.abAddr, 4);
    const uint16_t le[4] = {d.wPsid, inst(ctx).tMapE.wOptionPsid, d.wFirstPort, d.wLastPort};
    for (int k = 0; k < 4; ++k) {
      m->abBody[5 + 2 * k] = static_cast<uint8_t>(le[k]);
      m->abBody[6 + 2 * k] = static_cast<uint8_t>(le[k] >> 8);
    }
    if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
  }
  // The flag lets ipv4_reset_interface tear the tunnel down.
  v4(ctx).boMapETunnel = 1;
  go(ctx, IPV4_INST_STATE_ACTIVATED);
}

void ipv4_inst_state_tunnel_awaiting(const IP_CTX_TYPE &ctx) {
  if (msg_type(msg(ctx)) == MSG_CC_COMMON_INFO) {
    switch (event(ctx)) {
      case CC_INFO_EV_AFTR_RESOLVED:
        // A DS-Lite tunnel counts as built only when the call returns 1; any other result fails
        // the line with no code.
        if (ipv6_dslite_build_v4inv6_tunnel(&inst(ctx).tIpv6, &inst(ctx).tLine, inst(ctx).bVlId) == 1) {
          return go(ctx, IPV4_INST_STATE_ACTIVATED);
        }
        return fail(ctx, IPV4_FAIL_NONE, IPV4_INST_STATE_DEACT_AWAITING);
      // An unresolved or missing AFTR gets its own failure code.
      case CC_INFO_EV_AFTR_UNRESOLVED: return fail(ctx, IPV4_FAIL_TUNNEL_EV2, IPV4_INST_STATE_DEACT_AWAITING);
      case CC_INFO_EV_AFTR_MISSING: return fail(ctx, IPV4_FAIL_TUNNEL_EV3, IPV4_INST_STATE_DEACT_AWAITING);
      case CC_INFO_EV_MAP_E_READY: return build_map_e_tunnel(ctx);
      default: return log_ce_event(ctx);
    }
  }
  if (msg_type(msg(ctx)) == MSG_CC_COMMON) {
    if (event(ctx) == CC_EV_DEACTIVATE) return ipv4_deactivate(ctx);
    // A failure of the line moves the machine to DEACT_AWAITING without a failure code.
    if (event(ctx) == CC_EV_FAILED) return go(ctx, IPV4_INST_STATE_DEACT_AWAITING);
    return log_event(ctx, __func__);
  }
  log_msg(ctx, __func__);
}

// Waits for the client's lease or the server's start; the client and server reports are routed to
// the handlers that check their pids.
void ipv4_inst_state_starting(const IP_CTX_TYPE &ctx) {
  switch (msg_type(msg(ctx))) {
    case MSG_CE_IP_COMMON:
      switch (event(ctx)) {
        case CE_IP_EV_DHCP_CLIENT_STARTED: return dhcpc_started_received(ctx);
        case CE_IP_EV_DHCP_CLIENT_ENDED: return ipv4_dhcpc_terminated_received(ctx);
        case CE_IP_EV_DHCP_SERVER_STARTED: return ipv4_dhcpd_started(ctx, msg(ctx));
        case CE_IP_EV_DHCP_SERVER_ENDED: return ipv4_dhcpd_terminated_received(ctx);
        default: return log_ce_event(ctx);
      }
    case MSG_2_APPL: {
      const char *name = script_event(ctx);
      if (strcmp(name, "IP-dhcp-bound") == 0) return lease_bound(ctx);
      // A NAK fails the line at once: the timer is stopped, the client is stopped, and the machine
      // waits in ACT_FAILED for deactivation.
      if (strcmp(name, "IP-dhcp-nak") == 0) {
        stop_v4_timer(ctx);
        v4(ctx).bClientEndCode = DHCPC_END_NAK;
        inst(ctx).bIpv4FailCode = IPV4_FAIL_NAK;
        ipv4_stop_dhcpc(ctx);
        return go(ctx, IPV4_INST_STATE_ACT_FAILED);
      }
      if (is_store_event(name)) store_script_values(ctx, name);
      return;
    }
    case MSG_EXPIRY:
      // In mode 1 the timeout fails the line to ACT_FAILED and then stops the client. In mode 3
      // the first timeout stops the client, and its end report, still in STARTING, starts the
      // fall-back; once the fall-back is used, expiries are ignored.
      expired_timer(ctx);
      switch (ip_mode(ctx)) {
        case IP_MODE_DHCP_CLIENT:
          v4(ctx).bClientEndCode = DHCPC_END_TIMEOUT;
          fail(ctx, IPV4_FAIL_DHCP_TIMEOUT, IPV4_INST_STATE_ACT_FAILED);
          return ipv4_stop_dhcpc(ctx);
        case IP_MODE_DHCP_FALLBACK:
          if (!v4(ctx).boFallBackUsed) {
            v4(ctx).bClientEndCode = DHCPC_END_FALLBACK;
            ipv4_stop_dhcpc(ctx);
          }
          return;
        case IP_MODE_STATIC_DHCP_SERVER: return;
        default: IP_LOG(vl_text(ctx), "ignore mode %d", ip_mode(ctx)); return;
      }
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) return ipv4_deactivate(ctx);
      return log_event(ctx, __func__);
    default: return log_msg(ctx, __func__);
  }
}

// The lease is held. A renewal updates the DNS entries, while "IP-dhcp-deconfig" marks a timeout,
// moves to STOPPING and stops the client, whose end report then brings IDLE.
void ipv4_inst_state_activated(const IP_CTX_TYPE &ctx) {
  switch (msg_type(msg(ctx))) {
    case MSG_2_APPL: {
      const char *name = script_event(ctx);
      if (strcmp(name, "IP-dhcp-renew") == 0) return lease_renewed(ctx);
      if (strcmp(name, "IP-dhcp-deconfig") == 0) {
        v4(ctx).bClientEndCode = DHCPC_END_TIMEOUT;
        inst(ctx).bIpv4FailCode = IPV4_FAIL_DHCP_TIMEOUT;
        go(ctx, IPV4_INST_STATE_STOPPING);
        v4(ctx).boLeaseBound = 0;
        remove_servers(v4(ctx).tLease.a1tDns);
        host_entry(ctx, DNS_EV_REMOVE_HOST, v4(ctx).tLease.tIpAddr);
        stop_v4_timer(ctx);
        return ipv4_stop_dhcpc(ctx);
      }
      if (is_store_event(name)) store_script_values(ctx, name);
      return;
    }
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) return ipv4_deactivate(ctx);
      if (event(ctx) == CC_EV_FAILED) return go(ctx, IPV4_INST_STATE_DEACT_AWAITING);
      // A repeated activation changes nothing.
      if (event(ctx) == CC_EV_ACTIVATED) return;
      return log_event(ctx, __func__);
    case MSG_CE_IP_COMMON:
      if (event(ctx) == CE_IP_EV_DHCP_CLIENT_ENDED) return ipv4_dhcpc_terminated_received(ctx);
      if (event(ctx) == CE_IP_EV_DHCP_SERVER_ENDED) return ipv4_dhcpd_terminated_received(ctx);
      return log_ce_event(ctx);
    default: return log_msg(ctx, __func__);
  }
}

// The stop timer ran out: a program that ignored its stop signals is killed; its end report then
// ends the wait for it.
void kill_stuck_program(const IP_CTX_TYPE &ctx) {
  // Other timer ids are ignored. The client's record is chosen when its start was reported;
  // otherwise the server's is.
  if (expired_timer(ctx) != IPV4_TIMER_STOP) return;
  const PROGRAM_RECORD_TYPE &run = program_reported(&v4(ctx).tDhcpc) ? v4(ctx).tDhcpc : v4(ctx).tDhcpd;
  if (!program_reported(&run)) return;
  IP_LOG(vl_text(ctx), "program <%d> did not end in %u s, killed", static_cast<int>(run.tProgram), IPV4_STOP_S);
  program_signal(&run, SIGKILL);
}

// The lease went while the line is no longer wanted.
void deconfig_when_failed(const IP_CTX_TYPE &ctx, bool stop_client) {
  // stop_client is true only from DEACT_AWAITING. In ACT_FAILED and STOPPING the client was
  // already signalled on the way in.
  v4(ctx).boLeaseBound = 0;
  remove_servers(v4(ctx).tLease.a1tDns);
  host_entry(ctx, DNS_EV_REMOVE_HOST, v4(ctx).tLease.tIpAddr);
  stop_v4_timer(ctx);
  if (stop_client) ipv4_stop_dhcpc(ctx);
}

// The shared handler of ACT_FAILED and DEACT_AWAITING; the flag picks the name in the logs and
// whether a deconfig stops the client.
void failed_state(const IP_CTX_TYPE &ctx, bool deact_awaiting) {
  switch (msg_type(msg(ctx))) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) return ipv4_deactivate(ctx);
      return log_event(ctx, deact_awaiting ? "ipv4_inst_state_deact_awaiting" : "ipv4_inst_state_act_failed");
    case MSG_CE_IP_COMMON:
      if (event(ctx) == CE_IP_EV_DHCP_CLIENT_ENDED) return ipv4_dhcpc_terminated_received(ctx);
      if (event(ctx) == CE_IP_EV_DHCP_SERVER_ENDED) return ipv4_dhcpd_terminated_received(ctx);
      if (event(ctx) == CE_IP_EV_DHCP_CLIENT_STARTED) {
        // A client that starts after the line failed is not wanted: stopped at once rather than
        // left running.
        if (keep_started_client(ctx)) ipv4_stop_dhcpc(ctx);
        return;
      }
      if (event(ctx) == CE_IP_EV_DHCP_SERVER_STARTED) {
        // A server that starts after the failure is recorded and, once running, stopped at once.
        ipv4_dhcpd_started(ctx, msg(ctx));
        if (v4(ctx).dwProgramKind == IPV4_PROG_DHCPD_RUNNING) ipv4_stop_dhcpd(ctx);
        return;
      }
      return log_ce_event(ctx);
    case MSG_2_APPL:
      if (strcmp(script_event(ctx), "IP-dhcp-deconfig") == 0) return deconfig_when_failed(ctx, deact_awaiting);
      return;
    case MSG_EXPIRY: return kill_stuck_program(ctx);
    default: return log_msg(ctx, deact_awaiting ? "ipv4_inst_state_deact_awaiting" : "ipv4_inst_state_act_failed");
  }
}

void ipv4_inst_state_act_failed(const IP_CTX_TYPE &ctx) { failed_state(ctx, false); }
void ipv4_inst_state_deact_awaiting(const IP_CTX_TYPE &ctx) { failed_state(ctx, true); }

void ipv4_inst_state_stopping(const IP_CTX_TYPE &ctx) {
  switch (msg_type(msg(ctx))) {
    case MSG_CE_IP_COMMON:
      switch (event(ctx)) {
        case CE_IP_EV_DHCP_CLIENT_STARTED:
          // A client that starts during the stop is recorded and stopped. Its timer is stopped
          // first, since ipv4_stop_dhcpc starts the stop timer on the same handle.
          if (!keep_started_client(ctx)) return;
          stop_v4_timer(ctx);
          return ipv4_stop_dhcpc(ctx);
        case CE_IP_EV_DHCP_CLIENT_ENDED: return ipv4_dhcpc_terminated_received(ctx);
        case CE_IP_EV_DHCP_SERVER_STARTED: return ipv4_dhcpd_started(ctx, msg(ctx));
        case CE_IP_EV_DHCP_SERVER_ENDED: return ipv4_dhcpd_terminated_received(ctx);
        default: return log_ce_event(ctx);
      }
    case MSG_2_APPL:
      if (strcmp(script_event(ctx), "IP-dhcp-deconfig") == 0) deconfig_when_failed(ctx, false);
      return;
    case MSG_EXPIRY: return kill_stuck_program(ctx);
    default: return log_msg(ctx, __func__);
  }
}

// Indexed by state id, so the rows must stay in the order of IPV4_INST_STATE_TYPE.
const ADT_SM_STATE_DEF_TYPE a1tIpv4States[IPV4_INST_NOF_STATES] = {
    LINE_STATE_DEF(IPV4_INST_STATE_IDLE, ipv4_inst_state_idle),
    LINE_STATE_DEF(IPV4_INST_STATE_TUNNEL_WAITING, ipv4_inst_state_tunnel_awaiting),
    LINE_STATE_DEF(IPV4_INST_STATE_STARTING, ipv4_inst_state_starting),
    LINE_STATE_DEF(IPV4_INST_STATE_ACTIVATED, ipv4_inst_state_activated),
    LINE_STATE_DEF(IPV4_INST_STATE_ACT_FAILED, ipv4_inst_state_act_failed),
    LINE_STATE_DEF(IPV4_INST_STATE_DEACT_AWAITING, ipv4_inst_state_deact_awaiting),
    LINE_STATE_DEF(IPV4_INST_STATE_STOPPING, ipv4_inst_state_stopping),
};

}  // namespace

bool ipv4_parse_lease(const LX_MSG_TYPE *m, uint8_t renew, DHCP_LEASE_INFO_TYPE *out, IP_ADDR_NUMB_TYPE dns[2]) {
  // Field 1, the VL id text, is used only in the logs. Fields 4-9 hold the address, netmask,
  // router, lease time and two name servers, and route k has its destination, netmask and gateway
  // in fields 10+3k to 12+3k.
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
  // Empty netmask, router and name-server fields pass as no-address, but a lease must carry an
  // address.
  if (is_no_addr(out->tIpAddr)) {
    IP_LOG(vl != nullptr ? vl : "?", "lease without an address dropped");
    return false;
  }
  uint32_t lease = 0;
  const char *lt = field(m, 7);
  // The lease time is required; an empty field fails parse_u32.
  if (!parse_u32(lt, &lease)) {
    IP_LOG(vl != nullptr ? vl : "?", "lease with a bad lease time <%.24s> dropped", lt != nullptr ? lt : "");
    return false;
  }
  out->dwLeaseTime.set(lease);
  bool counting = true;
  // Every route triple must parse, even after counting has stopped. bNofRoutes counts only the
  // leading routes with a destination: destinations set in routes 0, 1 and 3 but empty in route 2
  // give 2.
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
  // Reached only with a complete lease; on a failure *out may hold part of a lease, which callers
  // discard.
  dns[0] = out->a1tDns[0];
  dns[1] = out->a1tDns[1];
  return true;
}

void reg_ipv4_ctrl_sm(IP_INSTANCE_TYPE &inst) {
  // Renews the instance's IPv4 machine with the state table; the VL id is passed with it.
  adt_sm_renew_with_states(&inst.ptIpv4Sm, a1tIpv4States, IPV4_INST_NOF_STATES, inst.bVlId);
}

uint32_t ipv4_state(const IP_INSTANCE_TYPE *i) {
  ADT_SM_TYPE *sm = i->ptIpv4Sm;
  // An instance without a machine reports IDLE, which another_isp_line_needs_arp_off counts as not
  // needing ARP off.
  return sm != nullptr ? adt_sm_get_state_id(&sm) : IPV4_INST_STATE_IDLE;
}

// Hands the message in hand to the handler of the machine's current state.
void ipv4_run(const IP_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptIpv4Sm); }
