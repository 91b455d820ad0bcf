// Slot 2, BGP: runs the routing daemons zebra and bgpd for a VL whose virtual profile asks for BGP
// (one VL at a time, the owner flag of the selection). It writes their two files, starts both under
// control processes, keeps a registry of the routes bgpd learns, hands every route change to the
// routing module (event 20) and reports the peering and the routes to the menu.
//
// bgpd is the device's build that joins the message queues: started with "--vl_id N" it sends
// MSG_CE_VL_COMMON 17 (peering status), 18 (a route) and 19 (a route added or removed) for VL N.
// Texts from it are addresses only after inet_pton took them; nothing of them reaches a command
// unchecked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/ip_addr_func.h"
#include "vl_ctrl/bgp/vl_bgp.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

namespace {

constexpr char ZEBRA_CONF[] = "/etc/quagga/zebra.conf";
constexpr char BGPD_CONF[] = "/etc/quagga/bgpd.conf";
constexpr char VTY_PASSWORD_FILE[] = "/etc/quagga/vty_password";
// This is used when the setting file cannot be opened, including when it is a symlink
// (O_NOFOLLOW), and when its first line is unusable.
constexpr char VTY_PASSWORD_DEFAULT[] = "pelix";
constexpr char HOSTNAME[] = "quagga_zelvo";
// An IPv6-only line has no IPv4 address to use, but a router id is written in dotted IPv4 form, so
// such a line gets this fixed id.
constexpr char IPV6_ONLY_ROUTER_ID[] = "1.1.1.1";
// Only one read of at most this many bytes is made, so a longer first line is cut to its first 64
// characters and still used if they are printable.
constexpr size_t VTY_PASSWORD_MAX = 64;

// Event bodies of bgpd (message bytes).
constexpr size_t ST_STATUS_AT = 16, ST_DETAIL_AT = 20;
constexpr size_t RT_VALID_AT = 176, RT_FAMILY_AT = 259;
constexpr size_t CH_ADD_AT = 16, CH_PREFIX_AT = 57, CH_NEXT_HOP_AT = 97, CH_LENGTH_AT = 137, CH_FAMILY_AT = 139;
// route_union copies the bytes from VL_CC_UNION_AT up to here unchanged when forwarding a change
// from bgpd.
constexpr size_t CH_UNION_END = 140;  // bytes 16..139 go on to the routing module
constexpr size_t TEXT_SIZE = 40;
constexpr uint8_t FAMILY_INET = 2, FAMILY_INET6 = 10;
constexpr uint8_t STATUS_FAILED = 7, STATUS_NOTIFICATION = 13, STATUS_RESET = 16;
constexpr uint8_t MC_STATUS = 0, MC_ROUTE_ADDED = 1, MC_ROUTE_REMOVED = 2, MC_NOTIFICATION = 3;
constexpr uint8_t MC_PEERING_FAILED = 1, MC_PEERING_RESET = 6;
// The record is a 2-byte route count followed by 44 bytes of an entry from bIpVersion on, less its
// spare byte.
constexpr uint16_t ROUTE_RECORD_SIZE = 46;
constexpr uint16_t MENU_LIST_SIZE = 10;  // the menu shows ten routes
constexpr size_t BGP_GATEWAY_V4_AT = 401, BGP_GATEWAY_V6_AT = 405;  // of the line information

// Per-VL state. start zeroes it before each run, which clears the program records, the running
// flags and the whole registry.
struct BGP_DATA {
  PROGRAM_RECORD_TYPE tZebra, tBgpd;  // the daemons under their control processes
  uint8_t bZebraRunning, bBgpdRunning;
  // This follows the number of registry entries with bUsed 1; every decrement is guarded so it
  // never wraps below zero.
  uint16_t wRouteCount;
  VL_BGP_ROUTE_TYPE a1tRoute[VL_BGP_NOF_ROUTES];
};
BGP_DATA g_bgp[NOF_VIRTUAL_LINES];

BGP_DATA &bgp(VL_CTX_TYPE &ctx) { return g_bgp[vl_id(ctx)]; }

void bgp_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Text longer than 299 characters is cut by vsnprintf. Every message goes to both syslog and
// stderr.
void bgp_log(int line, const char *function, const char *format, ...) {
  char text[300];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "\033[0;31mVL[BGP]  %4u %s: " LOG_COL(55) "%s\033[0m",
               static_cast<unsigned>(line), function, text);
}

uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
// Message bytes the sender gave (header and body).
size_t message_size(VL_CTX_TYPE &ctx) { return size_t{LX_MSG_HEADER_SIZE} + msg_body_length(ctx.ptRecMsg); }

// A missing virtual profile gives null, and write_config_files then writes neither file.
const VL_BGP_TYPE *settings_of(const VIRTUAL_PROFILE_TYPE *r) { return r != nullptr ? &r->tBgp : nullptr; }

// ---- the two files ----

// The vty password: the device's setting (the file's first line), "pelix" without one.
std::string vty_password() {
  const int fd = open(root_path(VTY_PASSWORD_FILE).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return VTY_PASSWORD_DEFAULT;
  char buf[VTY_PASSWORD_MAX + 1] = {};
  // A read error gives n below zero, which is passed as 0, so the password is empty and the
  // default is logged and used.
  const ssize_t n = read(fd, buf, VTY_PASSWORD_MAX);
  close(fd);
  const std::string p = vl_bgp_vty_password_of(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (!p.empty()) return p;
  bgp_log(__LINE__, "vl_module_bgp_write_config_files", "vty password setting unusable: the default is used");
  return VTY_PASSWORD_DEFAULT;
}

bool write_file(const char *device_path, const std::string &text) {
  const std::string path = root_path(device_path);
  const std::string dir = path.substr(0, path.rfind('/'));
  // mkdir's failure, for example when the directory already exists, is ignored; open below reports
  // any real problem.
  mkdir(dir.c_str(), 0755);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    bgp_log(__LINE__, "vl_module_bgp_write_config_files", "cannot write %s", device_path);
    return false;
  }
  fchmod(fd, 0600);  // a file from before keeps its mode otherwise
  // A short write counts as a failure. write_config_files does not look at the result.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A line longer than 199 characters is cut.
std::string line(const char *format, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

std::string ipv4_text(const IP_ADDR_NUMB_TYPE &a) {
  char t[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(t, &a);
  return t;
}
std::string ipv6_text(const IPV6_ADDR_NUMB_TYPE &a) {
  char t[INET6_ADDRSTRLEN];
  // An address that inet_ntop cannot convert gives an empty text.
  return inet_ntop(AF_INET6, a.abAddr, t, sizeof t) != nullptr ? t : "";
}

void write_config_files(VL_CTX_TYPE &ctx) {
  const char *f = "vl_module_bgp_write_config_files";
  const VIRTUAL_PROFILE_TYPE *rec = vl_record(ctx);
  const VL_BGP_TYPE *s = settings_of(rec);
  if (s == nullptr) return;
  const std::string password = vty_password();
  // Both files start with the same three lines, so zebra and bgpd take the same vty password.
  const std::string head = line("hostname %s\n", HOSTNAME) + line("password %s\n", password.c_str()) +
                           line("enable password %s\n", password.c_str());
  char ifname[VL_IP_IF_NAME_SIZE + 1] = {};
  // The interface name field may fill all VL_IP_IF_NAME_SIZE bytes, so it is copied into a zeroed
  // buffer one byte longer to end the string.
  memcpy(ifname, ctx.ptInst->ptIpInfo->acIfName, VL_IP_IF_NAME_SIZE);
  write_file(ZEBRA_CONF, head + line("interface %s\n", ifname));

  std::string b = head + "line vty\n!\n";
  b += line("router bgp %u\n", s->dwLocalAs.get());
  b += "  ! IP address of the router\n";
  const uint8_t version = ctx.ptInst->ptIpInfo->bIpVersion;
  // The line's IP version decides the router id. Version 1 gets the fixed IPv4 id, and 0, 2 and 3
  // get the line's IPv4 address. Any other value writes no router-id line and is only logged.
  if (version == 1) {
    b += line("  bgp router-id %s\n", IPV6_ONLY_ROUTER_ID);
  } else if (version == 0 || version == 2 || version == 3) {
    b += line("  bgp router-id %s\n", ipv4_text(ctx.ptInst->ptIpInfo->tIpAddr).c_str());
  } else {
    bgp_log(__LINE__, f, "ignore bNegotiatedIpVersion %d", version);
  }
  // Any nonzero neighbour version selects IPv6. The default IPv4 unicast family is then switched
  // off and the neighbour is activated inside the ipv6 address family instead.
  const bool v6 = s->bNeighbourIpVersion != 0;
  const std::string a = v6 ? ipv6_text(s->tNeighbourIpv6) : ipv4_text(s->tNeighbourIpv4);
  if (v6) b += "  no bgp default ipv4-unicast\n";
  b += line("  neighbor %s remote-as %u\n", a.c_str(), s->dwNeighbourAs.get());
  b += line("  neighbor %s ebgp-multihop %d\n", a.c_str(), s->bEbgpMultihop);
  b += line("  neighbor %s timers connect %d\n", a.c_str(), s->wConnectTimer.get());
  b += "  no auto-summary\n";
  if (v6) b += "  address-family ipv6\n" + line("   neighbor %s activate\n", a.c_str()) + "  exit-address-family\n";
  write_file(BGPD_CONF, b);

  // This check only logs. It does not change either file.
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&vl::conf());
  if (router_mode_is_configured() && ip != nullptr && ip->tRouterSettings.tLine.bIpVersion > 2) {
    bgp_log(__LINE__, f, "Router-Mode IP-Version unkwown: %d", ip->tRouterSettings.tLine.bIpVersion);
  }
}

// ---- the daemons under their control processes ----

struct Daemon {
  const char *pcName;
  uint8_t bStarted, bEnded;
};
// Each daemon's pair of events comes back in MSG_CE_VL_COMMON; daemon_event uses them to pick the
// program record.
constexpr Daemon kZebra = {"zebra", CE_VL_EV_ZEBRA_STARTED, CE_VL_EV_ZEBRA_ENDED};
constexpr Daemon kBgpd = {"bgpd", CE_VL_EV_BGPD_STARTED, CE_VL_EV_BGPD_ENDED};

void zebra_exec_failed(uint8_t) { bgp_log(__LINE__, "vl_module_bgp_start_zebra_process", "no zebra process started"); }

void start_daemon(VL_CTX_TYPE &ctx, const Daemon &d, PROGRAM_RECORD_TYPE *run) {
  // The daemon is chosen by address, so only kZebra itself selects zebra; any other Daemon gets
  // the bgpd files and arguments.
  const bool zebra = &d == &kZebra;
  const std::string conf = root_path(zebra ? ZEBRA_CONF : BGPD_CONF);
  const std::string vl = std::to_string(vl_id(ctx));
  const char *zebra_argv[] = {"zebra", "-u", "root", "-g", "root", "-f", conf.c_str(), nullptr};
  // bgpd alone gets "--vl_id" with this VL's number, which ties its route and status messages to
  // this VL.
  const char *bgpd_argv[] = {"bgpd", "-u", "root", "-g", "root", "-f", conf.c_str(), "-n", "--vl_id", vl.c_str(), nullptr};
  const VL_PROGRAM_TYPE p = {zebra ? "vl_module_bgp_zebra_ctrl_process" : "vl_module_bgp_bgpd_ctrl_process",
                             "BGP", zebra ? zebra_argv : bgpd_argv, d.bStarted, d.bEnded, 0,
                             zebra ? zebra_exec_failed : nullptr};
  vl_program_start(ctx, run, &p);
}

// ---- the registry and the menu ----

bool same_route(const VL_BGP_ROUTE_TYPE &a, const VL_BGP_ROUTE_TYPE &b) {
  // The next hops and bUsed are not compared. A removal therefore frees the first used entry with
  // the same family, prefix and length, whatever its next hop. Comparing both prefix fields works
  // because parse_change zeroes the unused family's address.
  return a.bIpVersion == b.bIpVersion && memcmp(&a.tPrefix4, &b.tPrefix4, 4) == 0 &&
         memcmp(&a.tPrefix6, &b.tPrefix6, 16) == 0 && a.wPrefixLength.get() == b.wPrefixLength.get();
}

// The route record for the menu: count, then the entry from its version on, words little-endian.
void send_route(VL_CTX_TYPE &ctx, uint8_t event, const VL_BGP_ROUTE_TYPE &r) {
  uint8_t rec[ROUTE_RECORD_SIZE] = {};
  // The count goes out as it stands after the caller's change: already raised for an add and
  // already lowered for a removal.
  put_be16(rec, bgp(ctx).wRouteCount);
  // This copies 43 bytes: version, both prefixes, both next hops and the prefix length. bSpare is
  // left out and record byte 45 stays zero.
  memcpy(&rec[2], &r.bIpVersion, ROUTE_RECORD_SIZE - 3);
  std::swap(rec[0], rec[1]);
  for (size_t w = 3; w + 1 <= 44; w += 2) std::swap(rec[w], rec[w + 1]);
  vl_send_mc_common_bgpd(ctx, event, rec, sizeof rec);
}

// The event 20 union of a route, as bgpd sends it in event 19.
void route_union(const VL_BGP_ROUTE_TYPE &r, bool add, const uint8_t *from_bgpd, uint8_t *un) {
  memset(un, 0, CE_VL_COMMON_UNION_SIZE);
  if (from_bgpd != nullptr) {
    // With bgpd's own bytes, r and add are not used: the add flag, texts, length and family go on
    // exactly as bgpd sent them.
    memcpy(un, from_bgpd, CH_UNION_END - VL_CC_UNION_AT);
    return;
  }
  const bool v6 = r.bIpVersion == 1;
  un[CH_ADD_AT - VL_CC_UNION_AT] = add ? 1 : 0;
  un[CH_FAMILY_AT - VL_CC_UNION_AT] = v6 ? FAMILY_INET6 : FAMILY_INET;
  const std::string prefix = v6 ? ipv6_text(r.tPrefix6) : ipv4_text(r.tPrefix4);
  const std::string hop = v6 ? ipv6_text(r.tNextHop6) : ipv4_text(r.tNextHop4);
  // Each text is cut to 39 bytes, so at least one zero from the memset ends it inside its 40-byte
  // field.
  memcpy(&un[CH_PREFIX_AT - VL_CC_UNION_AT], prefix.data(), std::min(prefix.size(), TEXT_SIZE - 1));
  memcpy(&un[CH_NEXT_HOP_AT - VL_CC_UNION_AT], hop.data(), std::min(hop.size(), TEXT_SIZE - 1));
  put_be16(&un[CH_LENGTH_AT - VL_CC_UNION_AT], r.wPrefixLength.get());
}

void send_routing(VL_CTX_TYPE &ctx, const uint8_t *un) {
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl_id(ctx);
  vl_send_ce_vl_common_with_union(CE_VL_EV_ROUTING, IPC_VL_CTRL, &c, un);
}

// Each used entry causes a removal to the routing module and then a removal record to the menu.
// The menu record carries the count already lowered by one.
void unregister_all_routes(VL_CTX_TYPE &ctx) {
  BGP_DATA &b = bgp(ctx);
  for (VL_BGP_ROUTE_TYPE &r : b.a1tRoute) {
    if (r.bUsed != 1) continue;
    uint8_t un[CE_VL_COMMON_UNION_SIZE];
    route_union(r, false, nullptr, un);
    send_routing(ctx, un);
    r.bUsed = 0;
    if (b.wRouteCount > 0) --b.wRouteCount;
    send_route(ctx, MC_ROUTE_REMOVED, r);
  }
}

void print_registered_routes(VL_CTX_TYPE &ctx) {
  for (const VL_BGP_ROUTE_TYPE &r : bgp(ctx).a1tRoute) {
    // Entries are written only from parse_change, which sets version 0 or 1.
    if (r.bUsed == 1 && r.bIpVersion > 1) {
      bgp_log(__LINE__, "vl_module_bgp_print_registered_routes", "unsupported IP version: %d", r.bIpVersion);
    }
  }
}

// A route of event 19, its texts taken by inet_pton.
bool parse_change(VL_CTX_TYPE &ctx, VL_BGP_ROUTE_TYPE *r) {
  const char *f = "vl_module_bgp_handle_ce_vl_common";
  const uint8_t *m = msg_bytes(ctx.ptRecMsg);
  // The message must reach byte 139, the family byte. Anything shorter is dropped before any field
  // is read.
  if (message_size(ctx) < CH_UNION_END) {
    bgp_log(__LINE__, f, "route change of %u bytes dropped", static_cast<unsigned>(msg_body_length(ctx.ptRecMsg)));
    return false;
  }
  const uint8_t family = m[CH_FAMILY_AT];
  if (family != FAMILY_INET && family != FAMILY_INET6) {
    bgp_log(__LINE__, f, "unsupported adress family: %d", family);
    return false;
  }
  char prefix[TEXT_SIZE + 1] = {}, hop[TEXT_SIZE + 1] = {};
  // The 40 text bytes go into 41-byte zeroed buffers, so inet_pton always finds a terminator even
  // when bgpd fills all 40.
  memcpy(prefix, &m[CH_PREFIX_AT], TEXT_SIZE);
  memcpy(hop, &m[CH_NEXT_HOP_AT], TEXT_SIZE);
  const uint16_t length = get_be16(&m[CH_LENGTH_AT]);
  *r = VL_BGP_ROUTE_TYPE{};
  r->bUsed = 1;
  r->bIpVersion = family == FAMILY_INET6 ? 1 : 0;
  r->wPrefixLength.set(length);
  bool ok;
  if (family == FAMILY_INET) {
    uint8_t a[4], h[4];
    ok = length <= 32 && inet_pton(AF_INET, prefix, a) == 1 && inet_pton(AF_INET, hop, h) == 1;
    for (int i = 0; ok && i < 4; ++i) {
      r->tPrefix4.abAddr[i] = a[3 - i];
      r->tNextHop4.abAddr[i] = h[3 - i];
    }
  } else {
    // IPv6 addresses stay in network order as inet_pton wrote them. Lengths above 128 are
    // rejected.
    ok = length <= 128 && inet_pton(AF_INET6, prefix, r->tPrefix6.abAddr) == 1 &&
         inet_pton(AF_INET6, hop, r->tNextHop6.abAddr) == 1;
  }
  if (!ok) bgp_log(__LINE__, f, "route change with a prefix or next hop that is not an address: dropped");
  return ok;
}

void activated(VL_CTX_TYPE &ctx) {
  vl_module_set_state(ctx, VL_SLOT_BGP, VL_MODULE_STATE_ACTIVATED);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
}
void idle(VL_CTX_TYPE &ctx) {
  vl_module_set_state(ctx, VL_SLOT_BGP, VL_MODULE_STATE_IDLE);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
}

// SIGTERM to the daemons, or idle at once when no control process is left. A daemon whose start is
// not reported yet is stopped when it is (STOPPING).
void stop_daemons(VL_CTX_TYPE &ctx) {
  BGP_DATA &b = bgp(ctx);
  if (!program_running(&b.tZebra) && !program_running(&b.tBgpd)) {
    idle(ctx);
    return;
  }
  // bgpd is signalled before zebra. The module stays STOPPING until daemon_event sees both control
  // processes gone and goes idle.
  program_stop(&b.tBgpd, SIGTERM);
  program_stop(&b.tZebra, SIGTERM);
  vl_module_set_state(ctx, VL_SLOT_BGP, VL_MODULE_STATE_STOPPING);
}

void route_change(VL_CTX_TYPE &ctx) {
  BGP_DATA &b = bgp(ctx);
  VL_BGP_ROUTE_TYPE r;
  if (!parse_change(ctx, &r)) return;
  const uint8_t *m = msg_bytes(ctx.ptRecMsg);
  uint8_t un[CE_VL_COMMON_UNION_SIZE];
  // The union repeats bgpd's bytes, so the routing module gets its add or remove flag unchanged.
  // The false argument has no effect here.
  route_union(r, false, &m[VL_CC_UNION_AT], un);
  // Only the value 1 means add. Any other value is handled as a removal.
  if (m[CH_ADD_AT] == 1) {
    bool stored = false;
    for (VL_BGP_ROUTE_TYPE &e : b.a1tRoute) {
      if (e.bUsed == 1) continue;
      e = r;
      ++b.wRouteCount;
      stored = true;
      break;
    }
    // A route that finds no free entry is still sent to the routing module and reported to the
    // menu, with the count unchanged.
    if (!stored) bgp_log(__LINE__, "vl_module_bgp_handle_ce_vl_common", "route registry full: route not kept");
    send_routing(ctx, un);
    const bool default_route = r.wPrefixLength.get() == 0 &&
                               (r.bIpVersion == 0 ? !ip_address_is_valid(&r.tPrefix4) : !ipv6_address_is_valid(&r.tPrefix6));
    // A VL with a fixed source address waits in STARTING for a default route from bgpd. That
    // route's next hop is written into the line information at byte 401 (IPv4, 4 bytes) or 405
    // (IPv6, 16 bytes), the module is activated, and the route is not reported to the menu.
    if (ctx.ptInst->bFixedSource != 0 && default_route &&
        vl_module_state(ctx, VL_SLOT_BGP) == VL_MODULE_STATE_STARTING) {
      auto *info = reinterpret_cast<uint8_t *>(ctx.ptInst->ptIpInfo);
      if (r.bIpVersion == 0) {
        memcpy(&info[BGP_GATEWAY_V4_AT], &r.tNextHop4, 4);
      } else {
        memcpy(&info[BGP_GATEWAY_V6_AT], &r.tNextHop6, 16);
      }
      activated(ctx);
      return;
    }
    send_route(ctx, MC_ROUTE_ADDED, r);
    return;
  }
  // Only the first matching entry is freed. A route not in the registry changes nothing here, but
  // is still forwarded and reported as removed.
  for (VL_BGP_ROUTE_TYPE &e : b.a1tRoute) {
    if (e.bUsed != 1 || !same_route(e, r)) continue;
    e.bUsed = 0;
    if (b.wRouteCount > 0) --b.wRouteCount;
    break;
  }
  send_routing(ctx, un);
  send_route(ctx, MC_ROUTE_REMOVED, r);
  // With ten or more routes left, the entry that is now tenth in registry order is sent as added.
  // For example, 12 routes minus one leaves 11, and the tenth used entry goes out.
  if (b.wRouteCount < MENU_LIST_SIZE) return;
  unsigned n = 0;
  for (const VL_BGP_ROUTE_TYPE &e : b.a1tRoute) {
    if (e.bUsed == 1 && ++n == MENU_LIST_SIZE) {
      send_route(ctx, MC_ROUTE_ADDED, e);
      return;
    }
  }
}

void peering_status(VL_CTX_TYPE &ctx) {
  const uint8_t *m = msg_bytes(ctx.ptRecMsg);
  const uint8_t status = message_size(ctx) > ST_STATUS_AT ? m[ST_STATUS_AT] : 0;
  // The status byte needs more than 16 bytes. A notification also needs its two detail bytes at 20
  // and 21, so at least 22 bytes.
  if (message_size(ctx) <= ST_STATUS_AT || (status == STATUS_NOTIFICATION && message_size(ctx) < ST_DETAIL_AT + 2)) {
    bgp_log(__LINE__, "vl_module_bgp_handle_ce_vl_common", "short peering status dropped");
    return;
  }
  // A reset only empties the registry. The daemons keep running and no failure is recorded.
  if (status == STATUS_RESET) {
    const uint8_t s[1] = {MC_PEERING_RESET};
    vl_send_mc_common_bgpd(ctx, MC_STATUS, s, sizeof s);
    unregister_all_routes(ctx);
    return;
  }
  // Statuses other than reset, failed and notification are ignored.
  if (status != STATUS_FAILED && status != STATUS_NOTIFICATION) return;
  if (status == STATUS_FAILED) {
    const uint8_t s[1] = {MC_PEERING_FAILED};
    vl_send_mc_common_bgpd(ctx, MC_STATUS, s, sizeof s);
  } else {
    // The notification record is a leading 4 followed by the two detail bytes as bgpd sent them.
    const uint8_t s[3] = {4, m[ST_DETAIL_AT], m[ST_DETAIL_AT + 1]};
    vl_send_mc_common_bgpd(ctx, MC_NOTIFICATION, s, sizeof s);
  }
  // A failed or notified peering is recorded as a VL failure on the instance before the routes are
  // withdrawn and the daemons are stopped.
  ctx.ptInst->dwFailureCause = VL_FAILURE_CAUSE_VL;
  ctx.ptInst->bFailureDetail1 = 1;
  ctx.ptInst->dwStopReason = VL_STOP_FAILURE;
  ctx.ptInst->bBgpFailure = 1;
  unregister_all_routes(ctx);
  print_registered_routes(ctx);
  stop_daemons(ctx);
}

void daemon_event(VL_CTX_TYPE &ctx) {
  BGP_DATA &b = bgp(ctx);
  const uint8_t ev = event(ctx);
  const uint32_t state = vl_module_state(ctx, VL_SLOT_BGP);
  const uint8_t *m = msg_bytes(ctx.ptRecMsg);
  // The pid is the first four bytes of the union, big-endian; an end event carries the wait status
  // in the next four.
  const pid_t pid = static_cast<pid_t>(get_be32(&m[VL_CC_UNION_AT]));
  const bool zebra = ev == CE_VL_EV_ZEBRA_STARTED || ev == CE_VL_EV_ZEBRA_ENDED;
  PROGRAM_RECORD_TYPE &run = zebra ? b.tZebra : b.tBgpd;
  // Only what our own control process reports: a pid is taken (and later signalled) only when it
  // is that process's child or already gone (a daemon that ended at once: its end follows from the
  // same control process), an end only for the pid it reported.
  const bool started = ev == CE_VL_EV_ZEBRA_STARTED || ev == CE_VL_EV_BGPD_STARTED;
  if (!(started ? program_started(&run, pid) : program_ended(&run, pid))) {
    bgp_log(__LINE__, "vl_module_bgp_handle_ce_vl_common", "event %d for pid %d of no daemon of ours: dropped", ev,
            static_cast<int>(pid));
    return;
  }
  // Stopping: the stop asked for went to the daemon with its report.
  if (started && state == VL_MODULE_STATE_STOPPING) return;
  switch (ev) {
    case CE_VL_EV_ZEBRA_STARTED:
      b.bZebraRunning = 1;
      // zebra's start report in STARTING is what starts bgpd, so bgpd always follows zebra.
      if (state == VL_MODULE_STATE_STARTING) start_daemon(ctx, kBgpd, &b.tBgpd);
      return;
    case CE_VL_EV_BGPD_STARTED:
      b.bBgpdRunning = 1;
      // Without a fixed source, bgpd's start activates the module. With one, activation waits for
      // the default route in route_change.
      if (state == VL_MODULE_STATE_STARTING && ctx.ptInst->bFixedSource == 0) activated(ctx);
      return;
    case CE_VL_EV_ZEBRA_ENDED:
    case CE_VL_EV_BGPD_ENDED: {
      (zebra ? b.bZebraRunning : b.bBgpdRunning) = 0;
      const int status = static_cast<int>(get_be32(&m[VL_CC_UNION_AT + 4]));
      // An end by a signal or with a nonzero exit code counts as abnormal.
      const bool abnormal = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
      // Any end of bgpd, and an abnormal end of zebra, clears the owner flag. A normal zebra end
      // keeps it.
      if (abnormal || !zebra) vl::tVlCtrl.bBgpOwner = 0;
      if (state == VL_MODULE_STATE_STARTING) {
        // The module does not hold up the line for a daemon that ended: it is active (a VL with a
        // fixed source address goes on waiting for its default route).
        bgp_log(__LINE__, "vl_module_bgp_handle_ce_vl_common", "%s ended while starting", zebra ? "zebra" : "bgpd");
        if (ctx.ptInst->bFixedSource == 0) activated(ctx);
        return;
      }
      // Outside STARTING, the module goes idle only when both control processes are gone. This
      // ends a stop started by stop_daemons.
      if (!program_running(&b.tZebra) && !program_running(&b.tBgpd)) idle(ctx);
      return;
    }
    default:
      return;
  }
}

void handle_ce_vl_common(VL_CTX_TYPE &ctx) {
  switch (event(ctx)) {
    case CE_VL_EV_ZEBRA_STARTED:
    case CE_VL_EV_ZEBRA_ENDED:
    case CE_VL_EV_BGPD_STARTED:
    case CE_VL_EV_BGPD_ENDED:
      daemon_event(ctx);
      return;
    case CE_VL_EV_BGP_STATUS:
      peering_status(ctx);
      return;
    case CE_VL_EV_BGP_ROUTE: {
      const uint8_t *m = msg_bytes(ctx.ptRecMsg);
      const bool long_enough = message_size(ctx) > RT_FAMILY_AT;
      const uint8_t family = long_enough ? m[RT_FAMILY_AT] : 0;
      // The route message needs more than 259 bytes, a valid byte of 1 and a known family.
      // Otherwise it is only logged. In every case this event leaves the registry untouched; only
      // event 19 changes it.
      if (!long_enough || m[RT_VALID_AT] != 1 || (family != FAMILY_INET && family != FAMILY_INET6)) {
        bgp_log(__LINE__, "vl_module_bgp_handle_ce_vl_common", "unsupported adress family: %d", family);
      }
      print_registered_routes(ctx);
      return;
    }
    case CE_VL_EV_BGP_ROUTE_CHANGE:
      route_change(ctx);
      return;
    default:
      bgp_log(__LINE__, "vl_module_bgp_handle_ce_vl_common", "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
  }
}

void start(VL_CTX_TYPE &ctx) {
  BGP_DATA &b = bgp(ctx);
  // Zeroing the whole state drops any registry and program records left from a previous run before
  // the files are written and zebra starts.
  memset(&b, 0, sizeof b);
  write_config_files(ctx);
  start_daemon(ctx, kZebra, &b.tZebra);
  // STARTING is set once zebra's start is requested. The next step waits for zebra's start report
  // in daemon_event.
  vl_module_set_state(ctx, VL_SLOT_BGP, VL_MODULE_STATE_STARTING);
}

void state_idle(VL_CTX_TYPE &ctx) {
  // Idle reacts only to activation. Every other message is logged and dropped.
  if (msg_type(ctx.ptRecMsg) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) {
    start(ctx);
    return;
  }
  bgp_log(__LINE__, "vl_module_bgp_state_idle", "rcvd disallowed event message <%d>", event(ctx));
}

void running(VL_CTX_TYPE &ctx, const char *function) {
  if (msg_type(ctx.ptRecMsg) == MSG_CC_COMMON) {
    // A deactivation in STARTING or ACTIVATED stops both daemons. In STOPPING it is logged and
    // dropped, because state_stopping handles only MSG_CE_VL_COMMON.
    if (event(ctx) == CC_EV_DEACTIVATE) {
      stop_daemons(ctx);
    } else {
      bgp_log(__LINE__, function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
    }
  } else if (msg_type(ctx.ptRecMsg) == MSG_CE_VL_COMMON) {
    handle_ce_vl_common(ctx);
  } else {
    bgp_log(__LINE__, function, "rcvd disallowed message-type <%d>", msg_type(ctx.ptRecMsg));
  }
}

void state_activated(VL_CTX_TYPE &ctx) { running(ctx, "vl_module_bgp_state_activated"); }
void state_starting(VL_CTX_TYPE &ctx) { running(ctx, "vl_module_bgp_state_starting"); }
void state_stopping(VL_CTX_TYPE &ctx) {
  if (msg_type(ctx.ptRecMsg) == MSG_CE_VL_COMMON) {
    handle_ce_vl_common(ctx);
    return;
  }
  bgp_log(__LINE__, "vl_module_bgp_state_stopping", "rcvd disallowed event message <%d>", event(ctx));
}

// There is one handler for each of the VL_MODULE_NOF_STATES states, listed as idle, activated,
// starting, stopping.
const VL_MODULE_HANDLER_TYPE kStates[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(state_idle), VL_MODULE_HANDLER(state_activated), VL_MODULE_HANDLER(state_starting),
    VL_MODULE_HANDLER(state_stopping)};

}  // namespace

void reg_vl_module_bgp_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kStates, VL_MODULE_NOF_STATES); }

// All VL_BGP_NOF_ROUTES entries are returned, free ones included. Readers must skip entries whose
// bUsed is not 1.
const VL_BGP_ROUTE_TYPE *vl_bgp_routes(VL_CTX_TYPE &ctx) { return g_bgp[vl_id(ctx)].a1tRoute; }

std::string vl_bgp_vty_password_of(const char *text, std::size_t n) {
  std::string p(text, n);
  // Only the text before the first CR or LF counts. For example, "secret\r\nrest" gives "secret",
  // and text with no line end is taken whole.
  p = p.substr(0, p.find_first_of("\r\n"));
  bool printable = !p.empty();
  // Spaces, control bytes, zero bytes and bytes from 0x7F up all make the line unusable, whether
  // char is signed or not. An empty first line is unusable too, so the result is empty.
  for (char c : p) printable = printable && c > ' ' && c < 0x7F;
  return printable ? p : std::string();
}
