// The router's LAN side (router sub-module 5): the router LAN line (22), the through-mode line (39)
// and the management line when the management runs over the router LAN. It switches IPv4 and IPv6
// forwarding, sets the IPv6 default route over the data line, marks RTSP traffic for the IGMP
// line, runs the IGMP proxy, asks dns_ctrl for the DNS forwarder on the LAN, advertises the prefix
// learned on a WAN line with radvd and offers the stateless DHCPv6 server that names the router as
// name server. It takes part in every reconfiguration of the router main and is the last line
// sub-module to stop. Both programs run under a control process reporting their start and end; a
// guard timer (the common sub-module's) only supervises: the awaited report stops it.
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "networking/ip/include/ipv6e_msgs.h"
#include "service/router/ssv_router.h"
#include "service/router/ssv_router_lan_conf.h"
#include "service/sv_ctrl/ssv_program.h"

namespace {

// Runs the LAN sub-module's four states on the shared router data. Idle clears tLan and runs
// start(), which walks the steps from IPv4 forwarding to DNS and stops at the first one that must
// wait for a report, leaving the module in starting. In starting, each program, DNS or
// own-advertisement report resumes with continue_start until nothing waits, then the module is
// activated and reports ready. In activated each line, management or program event runs update(),
// which reports ready unless a step waits. A stop goes through stop() one awaited part at a time,
// DNS then DHCPv6 then radvd, before the synchronous clean-up ends in idle.
constexpr const char *kFile = "source/service_ssv_router_lan";
// EV_MANAGEMENT is the MSG_CC_SERVICE_COMMON event handled as a management change in idle and
// activated; EV_DNS_DONE is the MSG_CC_DNS_COMMON event that follows a forwarder request or
// release.
constexpr uint8_t EV_MANAGEMENT = 3, EV_DNS_DONE = 5;
// MSG_CE_SERVICE_COMMON 8 while stopping: one more stop step.
constexpr uint8_t EV_STOP_STEP = 8;
// Program reports sent to the router slot; the numbers differ from the router events 6, 9 and
// 16..20 and from EV_STOP_STEP.
constexpr uint8_t EV_RADVD_STARTED = 10, EV_RADVD_ENDED = 11, EV_DHCP_STARTED = 12, EV_DHCP_ENDED = 13;
// Guard ids for ssv_router_timer_start: radvd and DHCPv6 starts get GUARD_START_S, a program sent
// SIGTERM gets GUARD_END_S.
constexpr uint16_t GUARD_RADVD = 1, GUARD_DHCP = 2, GUARD_END = 3;
constexpr uint32_t GUARD_START_S = 3, GUARD_END_S = 10;
constexpr uint8_t RTSP_MARK = 8;
constexpr uint8_t IP_MODE_NO_ROUTE = 4;  // a line mode that gets no IPv6 default route
constexpr std::size_t IPV6_SCOPE_AT = 55;

enum : uint32_t { LAN_IDLE = 0, LAN_ACTIVATED = 1, LAN_STARTING = 2, LAN_STOPPING = 3 };

SSV_ROUTER_DATA_TYPE &d() { return ssv_router_data(); }
SSV_ROUTER_LAN_TYPE &l() { return ssv_router_data().tLan; }
uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }

// Program records of radvd and the DHCPv6 server, each reporting to the router slot with its own
// started and ended events.
SSV_PROGRAM_TYPE g_radvd{SV_SERVICE_ROUTER, EV_RADVD_STARTED, EV_RADVD_ENDED, 1, kFile,
                         {{0, 0, "ssv_router_lan_start_radvd_ctrl_process"},
                          {0, 0, "ssv_router_lan_radvd_ctrl_process"},
                          {0, 0, "ssv_router_lan_start_radvd_process"}},
                         {}, {}, {}, 0, 0, {}};
SSV_PROGRAM_TYPE g_dhcp{SV_SERVICE_ROUTER, EV_DHCP_STARTED, EV_DHCP_ENDED, 1, kFile,
                        {{0, 0, "ssv_router_lan_start_dhcpv6_server_ctrl_process"},
                         {0, 0, "ssv_router_lan_dhcpv6_server_ctrl_process"},
                         {0, 0, "ssv_router_lan_start_dhcpv6_server_process"}},
                        {}, {}, {}, 0, 0, {}};

// ---- the lines ----

bool up(uint8_t vl) { return vl < SSV_ROUTER_NOF_VL_SLOTS && d().a1bLineUp[vl] != 0; }
// Line flags of the router main; any number beyond the slot table reads as false.
bool was_up(uint8_t vl) { return vl < SSV_ROUTER_NOF_VL_SLOTS && d().a1bLineWasUp[vl] != 0; }
bool v4(uint8_t vl) { return vl < SSV_ROUTER_NOF_VL_SLOTS && d().a1bHasIpv4[vl] != 0; }
bool v6(uint8_t vl) { return vl < SSV_ROUTER_NOF_VL_SLOTS && d().a1bHasIpv6[vl] != 0; }
// Only a nonzero a1bManagementState[2] counts here as management on the LAN side.
bool mgmt() { return d().a1bManagementState[2] != 0; }
uint8_t data_vl() { return configured_data_vl(); }
uint8_t voip_vl() { return configured_voip_vl(); }

// True when the predicate holds for any of the four configured WAN-side lines; used with v4, v6
// and was_up.
template <typename F>
bool any_configured(F f) {
  const uint8_t lines[] = {configured_data_vl(), configured_voip_vl(), configured_igmp_vl(), configured_opt_vl()};
  for (uint8_t vl : lines) {
    if (f(vl)) return true;
  }
  return false;
}

bool ipv4_wanted() { return (v4(VL_ROUTER_LAN) || v4(VL_INTERN_1) || mgmt()) && any_configured(v4); }
bool ipv6_wanted() { return (v6(VL_ROUTER_LAN) || v6(VL_INTERN_1) || mgmt()) && any_configured(v6); }

const VL_IP_INFO_TYPE *info(uint8_t vl) { return vl < NOF_VIRTUAL_LINES ? &d().a1tLineInfo[vl] : nullptr; }

// An interface name of a line record, or empty (logged once per use) when it is no name.
std::string if_name(const char *field, const char *what) {
  // strnlen keeps the read within the field, so a field without a terminator gives at most
  // VL_IP_IF_NAME_SIZE characters; an empty name returns without a log.
  std::string name(field, strnlen(field, VL_IP_IF_NAME_SIZE));
  if (name.empty()) return name;
  if (!ssv_router_if_name_ok(name)) {
    // Logged once for each bad name, not at every step that would have used it.
    static std::string last_bad;
    if (name != last_bad) sv_log("SV L%s: %s \"%s\" is no usable interface name, nothing run for it", "ssv_router_lan", what, name.c_str());
    last_bad = name;
    return {};
  }
  return name;
}
// Lines beyond NOF_VIRTUAL_LINES have no info and give an empty name, which makes every caller
// skip its commands.
std::string if2(uint8_t vl) {
  const VL_IP_INFO_TYPE *i = info(vl);
  return i == nullptr ? std::string() : if_name(i->acIfName2, "second interface");
}
std::string if1(uint8_t vl) {
  const VL_IP_INFO_TYPE *i = info(vl);
  return i == nullptr ? std::string() : if_name(i->acIfName, "first interface");
}
std::string mgmt_if() { return if_name(sv::ptSV->a1tInst[SV_SERVICE_MANAGEMENT].tVlIpInfo.acIfName, "management"); }

// ---- commands ----

// A kernel network setting; a failure is reported to the menu, the caller goes on as if it worked.
void setting(const char *value, uint16_t line, const char *path_format, const char *ifname = nullptr) {
  // Without an interface the path is passed through "%s", so it is never taken as a format; the
  // line number only goes into the system error.
  const int rc = ifname != nullptr ? netsys_write(value, path_format, ifname) : netsys_write(value, "%s", path_format);
  if (rc != 0) __send_mc_system_error(1, SSV_ROUTER_ORIGIN_START, 0, SV_SERVICE_ROUTER, kFile, line, nullptr);
}

void ipv4_forwarding(bool on) {
  if (on) {
    setting("1", 1268, "/proc/sys/net/ipv4/ip_forward");
  } else {
    setting("0", 1287, "/proc/sys/net/ipv4/ip_forward");
  }
}

// Does nothing without data-line info or a usable second interface. An "add" routes via the data
// line's router address only when bRouterFlag is set, otherwise over the device alone; a "del"
// never names a gateway.
void default_route(const char *op) {
  const VL_IP_INFO_TYPE *i = info(data_vl());
  const std::string dev = if2(data_vl());
  if (i == nullptr || dev.empty()) return;
  const bool add = strcmp(op, "add") == 0;
  char gw[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(gw, &i->tRouterAddr);
  const NETSYS_ROUTE_TYPE route{.pcFamily = "-6", .pcDest = "default",
                                .pcVia = add && i->bRouterFlag != 0 ? gw : nullptr, .pcDev = dev.c_str()};
  if (add) {
    netsys_route_add(NETSYS_IP, route);
  } else {
    netsys_route_del(NETSYS_IP, route);
  }
}

bool data_routes() { return up(data_vl()) && info(data_vl()) != nullptr && info(data_vl())->bIpVersion != IP_MODE_NO_ROUTE; }

// Step 1.
void step_ipv4_on() {
  // bFwd4 makes this step run once per router run, however often start, update and continue_start
  // reach it.
  if (l().bFwd4 != 0) return;
  ipv4_forwarding(true);
  l().bFwd4 = 1;
}

// Step 2.
void step_ipv6_on() {
  // Unlike step_ipv4_on this writes every time it is called; update and continue_start therefore
  // check bFwd6 first.
  setting("1", 1068, "/proc/sys/net/ipv6/conf/all/forwarding");
  if (data_routes()) default_route("add");
  l().bFwd6 = 1;
}

// Step 3: the WAN lines keep taking router advertisements while they forward.
void step_wan_ra() {
  // Uses the lines radvd started with, not the lines up now, so only those interfaces get
  // accept_ra 2 and forwarding 0; stop_radvd later writes accept_ra 1 back to the same ones.
  const std::string data = l().bRadvdData != 0 ? if2(data_vl()) : std::string();
  const std::string voip = l().bRadvdVoip != 0 ? if2(voip_vl()) : std::string();
  if (!data.empty()) {
    setting("2", 1161, "/proc/sys/net/ipv6/conf/%s/accept_ra", data.c_str());
    setting("0", 1168, "/proc/sys/net/ipv6/conf/%s/forwarding", data.c_str());
  }
  if (!voip.empty()) {
    setting("2", 1178, "/proc/sys/net/ipv6/conf/%s/accept_ra", voip.c_str());
    setting("0", 1185, "/proc/sys/net/ipv6/conf/%s/forwarding", voip.c_str());
  }
  l().bWanRa = 1;
}

// Step 4.
void step_igmp(SV_CTX_TYPE &ctx, bool on) {
  SSV_ROUTER_LAN_TYPE &s = l();
  const bool line = up(configured_igmp_vl());
  // Switching off, or an IGMP line that went down after the proxy started, stops the proxy and
  // clears the flags; with on false the stop is sent even when no proxy was started.
  if (!on || (!line && s.bIgmpStarted != 0)) {
    if (s.bIgmpStarted != 0 || !on) check_and_stop_service_igmpproxy(ctx);
    s.bIgmpStarted = s.bIgmpLan = s.bIgmpThrough = 0;
    return;
  }
  if (line && (s.bIgmpStarted == 0 || s.bIgmpLan != up(VL_ROUTER_LAN) || s.bIgmpThrough != up(VL_INTERN_1))) {
    check_and_start_service_igmpproxy(ctx);
    s.bIgmpStarted = 1;
    s.bIgmpLan = up(VL_ROUTER_LAN);
    s.bIgmpThrough = up(VL_INTERN_1);
  }
}

// RTSP marks on one interface; the name is kept so that the removal names the same interface.
void marks(char (&installed)[VL_IP_IF_NAME_SIZE], bool want, const std::string &ifname) {
  // Removal names the stored interface, so it deletes the rules as they were added even after the
  // line's name changed. A wanted name that differs is removed and then added: installed "eth1",
  // wanted "eth2" deletes on eth1, adds on eth2 and stores "eth2". A wanted but empty name only
  // removes.
  if (installed[0] != '\0' && (!want || ifname != installed)) {
    const SSV_ROUTER_VALUES_TYPE v{{"if", installed}, {"mark", std::to_string(RTSP_MARK)},
                                   {"port", std::to_string(d().wRtspPort)}};
    ssv_router_run({SSV_V4, "-t mangle -D PREROUTING -m helper --helper rtsp -i {if} -j MARK --set-mark {mark}"}, &v);
    ssv_router_run({SSV_V4, "-t mangle -D PREROUTING -p tcp --dport {port} -i {if} -j MARK --set-mark {mark}"}, &v);
    installed[0] = '\0';
  }
  if (want && installed[0] == '\0' && !ifname.empty()) {
    const SSV_ROUTER_VALUES_TYPE v{{"if", ifname}, {"mark", std::to_string(RTSP_MARK)},
                                   {"port", std::to_string(d().wRtspPort)}};
    ssv_router_run({SSV_V4, "-t mangle -A PREROUTING -m helper --helper rtsp -i {if} -j MARK --set-mark {mark}"}, &v);
    ssv_router_run({SSV_V4, "-t mangle -A PREROUTING -p tcp --dport {port} -i {if} -j MARK --set-mark {mark}"}, &v);
    snprintf(installed, sizeof installed, "%s", ifname.c_str());
  }
}

// Step 5.
void step_marks() {
  // Each interface is marked only while the IGMP line is up and that LAN side is up; bMarks is
  // true while any of the three holds rules.
  SSV_ROUTER_LAN_TYPE &s = l();
  const bool line = up(configured_igmp_vl());
  marks(s.acMarkLan, line && up(VL_ROUTER_LAN), line && up(VL_ROUTER_LAN) ? if1(VL_ROUTER_LAN) : std::string());
  marks(s.acMarkThrough, line && up(VL_INTERN_1), line && up(VL_INTERN_1) ? if1(VL_INTERN_1) : std::string());
  marks(s.acMarkMgmt, line && mgmt(), line && mgmt() ? mgmt_if() : std::string());
  s.bMarks = s.acMarkLan[0] != '\0' || s.acMarkThrough[0] != '\0' || s.acMarkMgmt[0] != '\0';
}

void remove_all_marks() {
  SSV_ROUTER_LAN_TYPE &s = l();
  marks(s.acMarkLan, false, {});
  marks(s.acMarkThrough, false, {});
  marks(s.acMarkMgmt, false, {});
  s.bMarks = 0;
}

// ---- the programs ----

// Removes the files of a device folder whose names start with the prefix ("rm FOLDER/PREFIX*").
void remove_matching(const char *device_folder, const char *prefix) {
  // The pattern is the rooted FOLDER/PREFIX with "*" appended, e.g. ("/var/run", "radvd") gives
  // root_path("/var/run/radvd") + "*". With no match glob fails and nothing is removed; unlink
  // results are ignored and globfree runs in every case on the zeroed glob_t.
  const std::string pattern = root_path(std::string(device_folder) + "/" + prefix) + "*";
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) unlink(g.gl_pathv[i]);
  }
  globfree(&g);
}

void start_radvd() {
  // Files left by an earlier radvd are removed before the next start.
  remove_matching("/var/run", "radvd");
  const std::string conf = root_path("/etc/radvd.conf");
  ssv_program_args(&g_radvd, {"radvd", "-n", "-d", "1", "-C", conf.c_str(), "-logmethod=console"});
  ssv_program_start(&g_radvd);
}

void start_dhcp() {
  remove_matching("/var/lib/dibbler", "client");
  ssv_program_args(&g_dhcp, {"dibbler-server", "run"});
  ssv_program_start(&g_dhcp);
}

// Registers (1) or releases (0) the LAN second interface through request_radvdump for the router
// slot with no line; with an unusable name nothing is sent and bRadvdump stays as it was.
void radvdump(uint8_t add) {
  const std::string lan = if2(VL_ROUTER_LAN);
  if (lan.empty()) return;
  request_radvdump(add, 0, SV_SERVICE_ROUTER, SSV_ROUTER_VL_NONE, IPC_SV_CTRL, lan.c_str());
  l().bRadvdump = add;
}

bool write_radvd_conf() {
  // The router-LAN section takes its source from the data line when up, otherwise from the VoIP
  // line; the through-line section only from the data line.
  const VL_IP_INFO_TYPE *source_a = up(data_vl()) ? info(data_vl()) : up(voip_vl()) ? info(voip_vl()) : nullptr;
  const VL_IP_INFO_TYPE *source_b = up(data_vl()) ? info(data_vl()) : nullptr;
  SSV_RADVD_SECTION_TYPE a{if2(VL_ROUTER_LAN), source_a, true}, b{if2(VL_INTERN_1), source_b, false};
  const bool with_a = up(VL_ROUTER_LAN) && v6(VL_ROUTER_LAN) && !a.sIfName.empty();
  const bool with_b = up(VL_INTERN_1) && !b.sIfName.empty();
  const std::string text = ssv_router_lan_radvd_conf(with_a ? &a : nullptr, with_b ? &b : nullptr, d().bDeprecate != 0);
  ssv_remove_file("/etc/radvd.conf");
  return ssv_write_file("/etc/radvd.conf", text.data(), text.size(), 0644, -1);
}

// Step 8.
void stop_radvd() {
  // The WAN interfaces radvd started with get accept_ra 1 and forwarding 0 back, but only if the
  // link still exists.
  SSV_ROUTER_LAN_TYPE &s = l();
  const std::string voip = s.bRadvdVoip != 0 ? if2(voip_vl()) : std::string();
  const std::string data = s.bRadvdData != 0 ? if2(data_vl()) : std::string();
  if (!voip.empty() && netsys_link_exists(voip.c_str())) {
    setting("1", 1217, "/proc/sys/net/ipv6/conf/%s/accept_ra", voip.c_str());
    setting("0", 1224, "/proc/sys/net/ipv6/conf/%s/forwarding", voip.c_str());
  }
  if (!data.empty() && netsys_link_exists(data.c_str())) {
    setting("1", 1239, "/proc/sys/net/ipv6/conf/%s/accept_ra", data.c_str());
    setting("0", 1246, "/proc/sys/net/ipv6/conf/%s/forwarding", data.c_str());
  }
  s.bWanRa = 0;
  // bRadvdTerm marks the end as asked for, so count_quick_end does not count it; the end guard is
  // armed only when SIGTERM was sent.
  if (ssv_program_stop(&g_radvd, SIGTERM)) {
    s.bRadvdTerm = 1;
    ssv_router_timer_start(GUARD_END, GUARD_END_S);
  }
}

void own_advertisement_awaited() {
  SSV_ROUTER_LAN_TYPE &s = l();
  // Clearing bLanAddrSeen makes dhcp_part wait until the LAN address is reported again after the
  // new radvd.
  d().bLanAddrSeen = 0;
  s.bWaitOwnRa = 1;
  if (s.bRadvdump == 0) radvdump(1);
}

// Step 6.
bool step_radvd() {
  SSV_ROUTER_LAN_TYPE &s = l();
  // radvd is wanted while the router LAN is up with IPv6, a data or VoIP line is up and the LAN
  // second interface name is usable.
  const bool wanted =
      up(VL_ROUTER_LAN) && v6(VL_ROUTER_LAN) && (up(data_vl()) || up(voip_vl())) && !if2(VL_ROUTER_LAN).empty();
  // A held radvd is not started again; one that still runs goes on to the checks below.
  if (s.bRadvdHeld != 0 && s.bRadvd == 0) return false;
  if (!wanted) {
    if (s.bRadvd == 0) return false;
    stop_radvd();
    return true;
  }
  if (s.bRadvd != 0) {
    // none_came: no line is up now that was down at radvd's start; none_went: every line up at the
    // start is still up and the router LAN is up. Example: started with data and LAN up, VoIP
    // down; VoIP comes up, none_came is false, so the file is rewritten and radvd restarted.
    const bool none_came = (!up(data_vl()) || s.bRadvdData != 0) && (!up(voip_vl()) || s.bRadvdVoip != 0) &&
                           (!up(VL_ROUTER_LAN) || s.bRadvdLan != 0);
    const bool none_went =
        (up(data_vl()) || s.bRadvdData == 0) && (up(voip_vl()) || s.bRadvdVoip == 0) && up(VL_ROUTER_LAN);
    if (none_came) {
      if (none_went) return false;
      // Only a line was lost: radvd is restarted without rewriting the file.
      s.bRadvdRestart = 1;
      stop_radvd();
      return true;
    }
  }
  write_radvd_conf();
  if (s.bRadvd != 0) {
    s.bRadvdRestart = 1;
    stop_radvd();
    return true;
  }
  if (up(VL_ROUTER_LAN) && v6(VL_ROUTER_LAN)) own_advertisement_awaited();
  // The start guard is armed before the start; radvd_started stops it.
  ssv_router_timer_start(GUARD_RADVD, GUARD_START_S);
  start_radvd();
  return true;
}

void stop_dhcp() {
  // The end guard is armed only when SIGTERM was sent.
  if (ssv_program_stop(&g_dhcp, SIGTERM)) ssv_router_timer_start(GUARD_END, GUARD_END_S);
}

// Step 7.
bool step_dhcp() {
  SSV_ROUTER_LAN_TYPE &s = l();
  if (s.bDhcp != 0) {
    // A running server is kept while the router LAN is up and every line that was up at its start
    // is still up; otherwise it is stopped and its end awaited.
    if (up(VL_ROUTER_LAN) && (up(data_vl()) || s.bDhcpData == 0) && (up(voip_vl()) || s.bDhcpVoip == 0)) return false;
    stop_dhcp();
    return true;
  }
  // A start needs the router LAN up with IPv6 and a data or VoIP line up with IPv6; the file names
  // the LAN interface and the LAN global address kept in abLanAddr.
  if (!(up(VL_ROUTER_LAN) && v6(VL_ROUTER_LAN) &&
        ((up(data_vl()) && v6(data_vl())) || (up(voip_vl()) && v6(voip_vl()))))) {
    return false;
  }
  const std::string lan = if2(VL_ROUTER_LAN);
  if (lan.empty()) return false;
  IPV6_ADDR_NUMB_TYPE gla{};
  memcpy(gla.abAddr, d().abLanAddr, sizeof gla.abAddr);
  const std::string text = ssv_router_lan_dhcpv6_conf(lan.c_str(), gla);
  // The mkdir result is not checked; the write that follows goes ahead in every case.
  mkdir(root_path("/etc/dibbler").c_str(), 0755);
  ssv_remove_file("/etc/dibbler/server.conf");
  ssv_write_file("/etc/dibbler/server.conf", text.data(), text.size(), 0644, -1);
  ssv_router_timer_start(GUARD_DHCP, GUARD_START_S);
  start_dhcp();
  return true;
}

// Step 9.
void dns_request(SV_CTX_TYPE &ctx, uint8_t use) {
  sv_dns_forwarder(ctx, SV_SERVICE_ROUTER, use);
  // bDns changes at the request, before its DNS-done report arrives.
  l().bDns = use;
}

bool step_dns(SV_CTX_TYPE &ctx) {
  if (!((was_up(VL_ROUTER_LAN) || was_up(VL_INTERN_1) || mgmt()) && any_configured(was_up))) return false;
  const bool usable4 = (v4(VL_ROUTER_LAN) || was_up(VL_INTERN_1) || mgmt()) && any_configured(v4);
  const bool usable6 = (v6(VL_ROUTER_LAN) || was_up(VL_INTERN_1)) && any_configured(v6);
  if (!usable4 && !usable6) return false;
  const bool lan_side = up(VL_ROUTER_LAN) || was_up(VL_INTERN_1) || mgmt();
  if (l().bDns == 0 && lan_side) {
    dns_request(ctx, 1);
    return true;
  }
  if (l().bDns != 0 && !up(VL_ROUTER_LAN) && !up(VL_INTERN_1) && !mgmt()) {
    dns_request(ctx, 0);
    return true;
  }
  return false;
}

// The LAN sub-module's ready report to router main for the reconfiguration that runs.
void ready() { ssv_router_send_submodule_ready(SSV_ROUTER_MODULE_LAN); }
void set_state(uint32_t s) { ssv_router_module_set_state(SSV_ROUTER_MODULE_LAN, s); }

// Step 10.
void start(SV_CTX_TYPE &ctx) {
  if (ipv4_wanted()) {
    step_ipv4_on();
    step_igmp(ctx, true);
    step_marks();
  }
  if (ipv6_wanted()) {
    // IPv6 forwarding is switched on here only for the through line; for the router LAN it waits
    // in dhcp_part until radvd runs and the LAN address is seen.
    if (up(VL_INTERN_1)) step_ipv6_on();
    // The || means the DHCPv6 step runs only when radvd started or stopped nothing; each wait
    // leaves the module in starting.
    if (step_radvd() || step_dhcp()) {
      set_state(LAN_STARTING);
      return;
    }
  }
  if (step_dns(ctx)) {
    set_state(LAN_STARTING);
    return;
  }
  set_state(LAN_ACTIVATED);
  ready();
}

// The part of steps 11 and 12 after radvd: the DHCPv6 server once the LAN address is known.
bool dhcp_part(bool continuing) {
  SSV_ROUTER_LAN_TYPE &s = l();
  // radvd runs and the LAN address is seen: IPv6 forwarding and WAN advertisements are made sure
  // of, then the DHCPv6 step runs, except while continuing with a server already running.
  if (s.bRadvd != 0 && d().bLanAddrSeen != 0) {
    if (s.bFwd6 == 0) step_ipv6_on();
    if (s.bWanRa == 0) step_wan_ra();
    if (continuing && s.bDhcp != 0) return false;
    return step_dhcp();
  }
  // Without radvd and before any LAN address, a first pass tries the DHCPv6 step at once; a
  // continuing pass without radvd tries radvd again, e.g. after a restart's end report. Returns
  // true while a report is awaited.
  if (s.bRadvd == 0 && d().bLanAddrSeen == 0 && !continuing) return step_dhcp();
  if (s.bRadvd == 0 && continuing) return step_radvd();
  return false;
}

// Step 11.
void update(SV_CTX_TYPE &ctx) {
  if (ipv4_wanted()) {
    step_ipv4_on();
    // The IGMP proxy stays on only while a normal router run is requested; internal requests alone
    // stop it.
    step_igmp(ctx, d().bNormalRequested != 0);
    step_marks();
  }
  if (ipv6_wanted()) {
    if (step_radvd()) return;
    if (l().bFwd6 == 0 && up(VL_INTERN_1)) step_ipv6_on();
    if (dhcp_part(false)) return;
  }
  // Every early return awaits a report that comes back through the activated state and update
  // again; ready goes out only when nothing waits.
  if (!step_dns(ctx)) ready();
}

// Step 12.
void continue_start(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_LAN_TYPE &s = l();
  if (ipv4_wanted()) {
    step_ipv4_on();
    if (s.bIgmpStarted == 0) step_igmp(ctx, true);
    if (s.bMarks == 0) step_marks();
  }
  if (ipv6_wanted()) {
    if (s.bFwd6 == 0 && up(VL_INTERN_1)) step_ipv6_on();
    if (dhcp_part(true)) return;
  }
  // With bDns already set the DNS step is skipped, so a continuing start never sends a release.
  if (s.bDns != 0 || !step_dns(ctx)) {
    set_state(LAN_ACTIVATED);
    ready();
  }
}

// Step 13: each part awaited before the next.
void stop(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_LAN_TYPE &s = l();
  // Each part that returns awaits its report in the stopping state, whose handler calls stop
  // again; the order is DNS release, DHCPv6 end, radvd end.
  if (s.bDns != 0) {
    dns_request(ctx, 0);
    return;
  }
  // A program whose start report is still on the way runs as well: it is stopped with that report
  // and its end awaited, so that nothing outlives the stop.
  if (s.bDhcp != 0 || program_running(&g_dhcp.tRun)) {
    stop_dhcp();
    return;
  }
  if (s.bRadvd != 0 || program_running(&g_radvd.tRun)) {
    stop_radvd();
    return;
  }
  // From here nothing awaits a report, so the module goes idle and reports ready in the same call.
  if (s.bIgmpStarted != 0) step_igmp(ctx, false);
  if (s.bMarks != 0) remove_all_marks();
  if (ipv4_wanted()) {
    ipv4_forwarding(false);
    s.bFwd4 = 0;
  }
  // Checked with the line flags alone: management plays no part in the IPv6 clean-up.
  if ((v6(VL_ROUTER_LAN) || v6(VL_INTERN_1)) && any_configured(v6)) {
    if (data_routes()) {
      // While the data line still routes, its IPv6 default route is deleted and added again before
      // forwarding is switched off.
      default_route("del");
      default_route("add");
    }
    setting("0", 1136, "/proc/sys/net/ipv6/conf/all/forwarding");
    s.bFwd6 = 0;
  }
  set_state(LAN_IDLE);
  ready();
}

// ---- program reports ----

void radvd_started(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_LAN_TYPE &s = l();
  // The guard is stopped before the report is checked, so a report that ssv_program_started
  // rejects stops the guard too.
  ssv_router_timer_stop();
  if (ssv_program_started(ctx, &g_radvd, "ssv_router_lan_radvd_started") == 0) return;
  s.bRadvd = 1;
  // The lines up at radvd's start are the basis of step_radvd's none_came and none_went and of
  // step_wan_ra.
  s.bRadvdData = up(data_vl());
  s.bRadvdVoip = up(voip_vl());
  s.bRadvdLan = up(VL_ROUTER_LAN);
}

// A radvd that ends twice in a row within its start guard, unasked, is not started again until a
// line event: a bad file or a missing interface would otherwise restart it without end.
void count_quick_end() {
  SSV_ROUTER_LAN_TYPE &s = l();
  const bool asked = s.bRadvdTerm != 0;
  // quick is an end within 3000 ms of the start: started at 10000 ms, an end at 11500 ms is quick,
  // one at 13500 ms is not. An asked or slow end resets the count; a second quick end in a row
  // holds radvd and resets the count.
  const bool quick = sv_now_ms() - g_radvd.qwStartMs < uint64_t(GUARD_START_S) * 1000;
  s.bRadvdQuickEnds = quick && !asked ? uint8_t(s.bRadvdQuickEnds + 1) : 0;
  if (s.bRadvdQuickEnds >= 2) {
    sv_log("SV L%s: radvd ended twice at once after its start, started again at the next line event",
           "ssv_router_lan_radvd_ended");
    s.bRadvdHeld = 1;
    s.bRadvdQuickEnds = 0;
  }
}

bool radvd_ended(SV_CTX_TYPE &ctx, bool address_part, bool stop_timer) {
  SSV_ROUTER_LAN_TYPE &s = l();
  // count_quick_end reads the start time after ssv_program_ended, so it is put back to this run's
  // value first.
  const uint64_t started = g_radvd.qwStartMs;
  if (!ssv_program_ended(ctx, &g_radvd, "ssv_router_lan_radvd_ended")) return false;
  g_radvd.qwStartMs = started;
  // Quick ends count only in the activated state; ends during starting or stopping are not
  // counted.
  if (ssv_router_module_state(SSV_ROUTER_MODULE_LAN) == LAN_ACTIVATED) count_quick_end();
  s.bRadvdTerm = 0;
  if (stop_timer) ssv_router_timer_stop();
  s.bRadvd = s.bRadvdData = s.bRadvdVoip = s.bRadvdLan = 0;
  // Outside stopping, an end with address_part forgets the LAN address so the DHCPv6 server waits
  // for a new report; the radvdump registration is released in every state. A restart in starting
  // passes false and keeps both.
  if (address_part && up(VL_ROUTER_LAN) && v6(VL_ROUTER_LAN)) {
    if (ssv_router_module_state(SSV_ROUTER_MODULE_LAN) != LAN_STOPPING) {
      d().bLanAddrSeen = 0;
      s.bWaitOwnRa = 0;
    }
    if (s.bRadvdump != 0) radvdump(0);
  }
  return true;
}

void dhcp_started(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_LAN_TYPE &s = l();
  ssv_router_timer_stop();
  // As with radvd, the guard is stopped before the report is checked; the lines up now are kept
  // for step_dhcp's checks.
  if (ssv_program_started(ctx, &g_dhcp, "ssv_router_lan_dhcpv6_started") == 0) return;
  s.bDhcp = 1;
  s.bDhcpData = up(data_vl());
  s.bDhcpVoip = up(voip_vl());
}

bool dhcp_ended(SV_CTX_TYPE &ctx, bool stop_timer) {
  SSV_ROUTER_LAN_TYPE &s = l();
  if (!ssv_program_ended(ctx, &g_dhcp, "ssv_router_lan_dhcpv6_ended")) return false;
  if (stop_timer) ssv_router_timer_stop();
  s.bDhcp = s.bDhcpData = s.bDhcpVoip = 0;
  return true;
}

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      sv_log("SV L%s:   unhandled MSG_CC_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CC_SERVICE_COMMON:
      sv_log("SV L%s:   unhandled MSG_CC_SERVICE_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CC_DNS_COMMON:
      sv_log("SV L%s:   unhandled MSG_CC_DNS_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CE_SERVICE_COMMON:
      sv_log("SV L%s:   unhandled MSG_CE_SERVICE_COMMON event: %d", f, ev(ctx));
      return;
    case MSG_CE_IPV6_COMMON:
      sv_log("SV L%s:   unhandled MSG_CE_IPV6_COMMON event: %d", f, ev(ctx));
      return;
    default:
      sv_log("SV L%s:   unhandled message: %d", f, type(ctx));
  }
}

bool own_advertisement(SV_CTX_TYPE &ctx) {
  // An IPv6 message counts as the own advertisement only when it reaches past IPV6_SCOPE_AT, radvd
  // runs and the LAN address is seen.
  return std::size_t(msg_body_length(sv::msg(ctx))) + LX_MSG_HEADER_SIZE > IPV6_SCOPE_AT && l().bRadvd != 0 &&
         d().bLanAddrSeen != 0;
}

// ---- states ----

void ssv_state_router_lan_idle(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_lan_idle";
  if (type(ctx) == MSG_CC_COMMON &&
      (ev(ctx) == SV_CC_EV_START || ev(ctx) == CC_EV_ACTIVATE || ev(ctx) == CC_EV_ACTIVATED)) {
    // tLan is cleared at each start so that no flag or stored mark name of an earlier run
    // survives.
    memset(&d().tLan, 0, sizeof d().tLan);
    start(ctx);
  } else if (type(ctx) == MSG_CC_COMMON && ev(ctx) == CC_EV_FAILED) {
    // A failed line in idle only reports ready, so the reconfiguration need not wait for this
    // module.
    ready();
  } else if (type(ctx) == MSG_CC_SERVICE_COMMON && ev(ctx) == EV_MANAGEMENT) {
    update(ctx);
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_router_lan_starting(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_lan_starting";
  SSV_ROUTER_LAN_TYPE &s = l();
  if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_RADVD_STARTED) {
    radvd_started(ctx);
    continue_start(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_RADVD_ENDED) {
    // A restart passes address_part false, so the LAN address and the radvdump registration stay.
    if (!radvd_ended(ctx, s.bRadvdRestart == 0, true)) return;
    if (s.bRadvdRestart != 0) {
      // Once restarted with the configuration written before the stop, the wish is met.
      s.bRadvdRestart = 0;
      own_advertisement_awaited();
      ssv_router_timer_start(GUARD_RADVD, GUARD_START_S);
      start_radvd();
      return;
    }
    continue_start(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_DHCP_STARTED) {
    dhcp_started(ctx);
    continue_start(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_DHCP_ENDED) {
    if (dhcp_ended(ctx, true)) continue_start(ctx);
  } else if (type(ctx) == MSG_CC_DNS_COMMON && ev(ctx) == EV_DNS_DONE) {
    // The forwarder request was answered; the start goes on with the remaining steps.
    continue_start(ctx);
  } else if (type(ctx) == MSG_CE_IPV6_COMMON && ev(ctx) == 0) {
    // Only the awaited own advertisement resumes the start; others are dropped.
    if (own_advertisement(ctx) && s.bWaitOwnRa != 0) {
      s.bWaitOwnRa = 0;
      continue_start(ctx);
    }
  } else if (type(ctx) == MSG_CC_COMMON && ev(ctx) == SV_CC_EV_STOP) {
    // A stop while starting is only noted in the shared bStopPending; this state does not act on
    // it.
    d().bStopPending = 1;
  } else if (!(type(ctx) == MSG_CC_COMMON && (ev(ctx) == CC_EV_ACTIVATED || ev(ctx) == CC_EV_FAILED))) {
    unhandled(ctx, f);
  }
}

// A nonzero LAN status in the line's reconfiguration record means this module takes part in that
// line's reconfiguration.
bool lan_status(uint8_t vl) { return d().a1tReconf[vl].a1bStatus[SSV_ROUTER_MODULE_LAN] != 0; }

void ssv_state_router_lan_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_lan_activated";
  SSV_ROUTER_LAN_TYPE &s = l();
  if ((type(ctx) == MSG_CC_COMMON && (ev(ctx) == CC_EV_ACTIVATED || ev(ctx) == CC_EV_FAILED)) ||
      (type(ctx) == MSG_CC_SERVICE_COMMON && ev(ctx) == EV_MANAGEMENT)) {
    // A held radvd may start again after a line or management event; the handling below can then
    // restart it.
    s.bRadvdHeld = 0;
  }
  const bool none_up = !up(VL_ROUTER_LAN) && !up(VL_INTERN_1) && !mgmt();
  if (type(ctx) == MSG_CC_COMMON && (ev(ctx) == SV_CC_EV_STOP || ev(ctx) == CC_EV_DEACTIVATE)) {
    // The module stops only when no normal or internal run is requested any more; otherwise it
    // only updates.
    if (d().bNormalRequested == 0 && d().bInternalRequested == 0) {
      set_state(LAN_STOPPING);
      stop(ctx);
    } else {
      update(ctx);
    }
  } else if (type(ctx) == MSG_CC_COMMON && ev(ctx) == CC_EV_FAILED) {
    if ((lan_status(VL_ROUTER_LAN) || lan_status(25) || lan_status(VL_INTERN_1)) && none_up) {
      set_state(LAN_STOPPING);
      stop(ctx);
    } else {
      update(ctx);
    }
  } else if ((type(ctx) == MSG_CC_COMMON && ev(ctx) == CC_EV_ACTIVATED) ||
             (type(ctx) == MSG_CC_SERVICE_COMMON && ev(ctx) == EV_MANAGEMENT) ||
             (type(ctx) == MSG_CC_DNS_COMMON && ev(ctx) == EV_DNS_DONE)) {
    update(ctx);
  } else if (type(ctx) == MSG_CE_IPV6_COMMON && ev(ctx) == 0) {
    if (own_advertisement(ctx)) s.bWaitOwnRa = 0;
    update(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && (ev(ctx) == EV_RADVD_STARTED || ev(ctx) == EV_DHCP_STARTED)) {
    if (ev(ctx) == EV_RADVD_STARTED) {
      radvd_started(ctx);
    } else {
      dhcp_started(ctx);
    }
    update(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && (ev(ctx) == EV_RADVD_ENDED || ev(ctx) == EV_DHCP_ENDED)) {
    const bool radvd = ev(ctx) == EV_RADVD_ENDED;
    if (!(radvd ? radvd_ended(ctx, true, false) : dhcp_ended(ctx, false))) return;
    // A program that ended while wanted starts again through a reconfiguration of the LAN line.
    if (d().a1tReconf[d().bReconfigureVl].a1bStatus[SSV_ROUTER_MODULE_LAN] == 0 &&
        d().a1bGlobalStatus[SSV_ROUTER_MODULE_LAN] == 0) {
      d().a1tReconf[VL_ROUTER_LAN].bOperation = SSV_RECONF_LINE_UP;
      d().a1tReconf[VL_ROUTER_LAN].a1bStatus[SSV_ROUTER_MODULE_LAN] = SSV_RECONF_LINE_UP;
      if (d().bReconfigureVl == SSV_ROUTER_VL_NONE) d().bReconfigureVl = VL_ROUTER_LAN;
      if (radvd ? !step_radvd() : !step_dhcp()) update(ctx);
    } else {
      update(ctx);
    }
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_router_lan_stopping(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_router_lan_stopping";
  // The forwarder release was answered: the guard is stopped and the stop goes on with its next
  // part.
  if (type(ctx) == MSG_CC_DNS_COMMON && ev(ctx) == EV_DNS_DONE) {
    ssv_router_timer_stop();
    stop(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_RADVD_ENDED) {
    if (radvd_ended(ctx, true, true)) stop(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_DHCP_ENDED) {
    if (dhcp_ended(ctx, true)) stop(ctx);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && (ev(ctx) == EV_RADVD_STARTED || ev(ctx) == EV_DHCP_STARTED)) {
    // Started before the stop: the stop asked for goes to the program with this report; its end
    // report goes on with the stop.
    if (ev(ctx) == EV_RADVD_STARTED) {
      radvd_started(ctx);
    } else {
      dhcp_started(ctx);
    }
    // The end guard covers the SIGTERM that the start report triggers for a program stopped during
    // its start.
    ssv_router_timer_start(GUARD_END, GUARD_END_S);
  } else if (type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == EV_STOP_STEP) {
    stop(ctx);
  } else if (type(ctx) == MSG_CC_COMMON || (type(ctx) != MSG_CE_SERVICE_COMMON && type(ctx) != MSG_CE_IPV6_COMMON)) {
    unhandled(ctx, f);
  }
}

const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(LAN_IDLE, ssv_state_router_lan_idle),
    LINE_STATE_DEF(LAN_ACTIVATED, ssv_state_router_lan_activated),
    LINE_STATE_DEF(LAN_STARTING, ssv_state_router_lan_starting),
    LINE_STATE_DEF(LAN_STOPPING, ssv_state_router_lan_stopping),
};

}  // namespace

void reg_ssv_router_lan_sm() {
  // The failure texts are set once at registration, before any program start.
  g_radvd.eFailureText = SSV_FAILURE_TEXT_FILE;
  g_dhcp.eFailureText = SSV_FAILURE_TEXT_FILE;
  ssv_router_register_module(SSV_ROUTER_MODULE_LAN, kStates, 4);
}
