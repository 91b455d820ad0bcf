// The SIP user-agent machine of the VoIP service: account data from the menu or the ACS, the
// registrar's address (by a name lookup when it is a name), the driver script, the option file, the
// user agent and its registration; the same steps backwards to stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/file_func.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/spawn.h"
#include "service/sv_ctrl/sv_ctrl.h"
#include "service/voip/ssv_voip.h"

using voip::type;

namespace {

// Path of the user agent's option file below the root; ssv_voip_write_option_file prefixes it with
// root_path before writing.
constexpr const char *OPTION_FILE = "/etc/pjsip.conf";
// Timeouts in seconds: UA_START_S covers the user agent's start and registration, LOOKUP_END_S the
// wait for the lookup to end after a stop, UA_STOP_S the agent's end after a stop request, DRV_S
// each ins.voip or rm.voip run.
constexpr uint32_t UA_START_S = 30, LOOKUP_END_S = 30, UA_STOP_S = 25, DRV_S = 25;
// Ids of the client's one timer; each start replaces the running timer, so the id tells which wait
// an expiry ends.
constexpr uint8_t T_UA = 1, T_LOOKUP = 2, T_UA_STOP = 4, T_INS = 5, T_RM = 6;
// The request event sent to the TR-069 control, the response event awaited in TR069_DATA_WAIT, and
// the value put in the request's bTestId.
constexpr uint8_t TR069_REQ_VOIP = 2, TR069_RESP_VOIP = 3, TR069_REQ_TAG = 110;
// Values of the profile's abBlock1[1] byte: KIND_V4 takes the address at bytes 2..5, KIND_V6 the
// address at bytes 6..21, KIND_NAME the host name from byte 22 (see server_address).
constexpr uint8_t KIND_V4 = 0, KIND_V6 = 1, KIND_NAME = 2;
// Origin code passed to __send_mc_system_error when a driver script overruns during the stop.
constexpr uint8_t ORIGIN_RM_TIMEOUT = 53;
// Event-40 fields (message bytes).
constexpr std::size_t LK_V6_FOUND = 97, LK_V6 = 99, LK_V4_FOUND = 115, LK_CODE = 116, LK_V4 = 117, LK_KIND = 121,
                      LK_NAME = 122;
// Lookup code that turns a failed lookup into result 9; every other failed lookup gives result 10.
constexpr uint8_t LOOKUP_CODE_NO_NAME = 52;
// Registration report fields (message bytes).
constexpr std::size_t REG_STATE = 16, REG_DETAIL = 17, REG_IP_VERSION = 18, REG_FLAG = 142;

// The argv arrays are static because start_program needs them for as long as the process runs.
const char *const kInsArgv[] = {"ins.voip", nullptr};
const char *const kRmArgv[] = {"rm.voip", nullptr};
// Filled by start_ua with "--serviceid=<slot>" just before each start of the user agent, which
// reads it through kUaArgv.
char g_service_arg[24];
const char *const kUaArgv[] = {"zelvo_sip_ua", g_service_arg, "--config-file=/etc/pjsip.conf", "--log-level=0",
                               nullptr};

// Accessors for the client record, the current message's event and bytes, and the client machine's
// state in ptClientSm.
VOIP_CLIENT_TYPE &cl() { return voip::data().tClient; }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
const uint8_t *b(SV_CTX_TYPE &ctx) { return voip::bytes(ctx); }
void set_state(uint32_t s) { adt_sm_set_state_id(&voip::data().ptClientSm, s); }
uint32_t state() { return adt_sm_get_state_id(&voip::data().ptClientSm); }

// Logs in red with the line number and the given function name; the message text starts at column
// 60.
#define UA_LOG(f, fmt, ...) \
  sv_log("\033[0;31mSV SSV VOIP %d %s: \r\033[60C" fmt "\033[0m", __LINE__, f, ##__VA_ARGS__)

// The client's timers always carry owner VOIP_TIMER_CLIENT, so an expiry of the server machine's
// timer never matches them.
void timer(SV_CTX_TYPE &ctx, uint8_t id, uint32_t s) { voip::timer_start(ctx, cl().tTimer, VOIP_TIMER_CLIENT, id, s); }
void timer_stop() { voip::timer_stop(cl().tTimer); }

// ---- results ----

void result(SV_CTX_TYPE &ctx, uint8_t code) {
  // Every result goes to the menu, but only the first one is recorded in dwRegStatus. For example,
  // a registration that fails with code 8 records 8; when the agent then ends, ua_ended sends 8
  // again instead of its own 6.
  voip::send_result(ctx, code);
  if (cl().dwRegStatus == VOIP_REG_STATUS_NONE) {
    cl().dwRegStatus = code;
    // Codes 0, 1, 7, 8 and 9 also set the instance's bErrorDetail, and only when they are the
    // first result.
    if (code == 0 || code == 1 || code == 7 || code == 8 || code == 9) sv::inst(ctx).bErrorDetail = 1;
  }
}

// A registrar counts as configured when the profile's abBlock1[0] is nonzero; server_address tests
// the same byte to decide whether an address must be found.
bool registrar_configured() {
  const VOIP_PROFILE_TYPE *p = voip::profile();
  return p != nullptr && p->abBlock1[0] != 0;
}

// The ACS account is present when its first byte is nonzero; abRemote is zeroed at each activation
// and before each TR-069 copy.
bool remote_present() { return cl().abRemote[0] != 0; }

// ---- programs ----

void run_ins(SV_CTX_TYPE &ctx) {
  // bInsEnding is reset so that a started report of this new ins.voip is not signalled because of
  // an earlier overrun.
  timer(ctx, T_INS, DRV_S);
  cl().bInsEnding = 0;
  voip::start_program(ctx, &cl().tIns, "ssv_voip_start_ins_voip_ctrl_process", kInsArgv, VOIP_EV_INS_STARTED,
                      VOIP_EV_INS_ENDED, false, nullptr);
  set_state(SSV_VOIP_STATE_STARTING_VOIP_DRV);
}

// rm.voip removes the drivers; it runs after the agent ended, after a failed option file, and when
// a stop came while ins.voip still ran and ins.voip then succeeded.
void run_rm(SV_CTX_TYPE &ctx) {
  timer(ctx, T_RM, DRV_S);
  voip::start_program(ctx, &cl().tRm, "ssv_voip_start_rm_voip_ctrl_process", kRmArgv, VOIP_EV_RM_STARTED,
                      VOIP_EV_RM_ENDED, false, nullptr);
  set_state(SSV_VOIP_STATE_STOPPING_VOIP_DRV);
}

// Only a normal exit with status 0 counts as success; death by a signal counts as failure.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void send_stop_to_ua(SV_CTX_TYPE &ctx) {
  uint8_t u[1] = {0};
  const auto &d = voip::data();
  // The one-byte stop request is 1 only when the service stops through a deactivation whose body
  // byte 1 is zero, and 0 in all other cases.
  if (d.bStopCause == CC_EV_DEACTIVATE && d.tDeact.abBody[1] == 0) u[0] = 1;
  voip::send_ce(ctx, VOIP_EV_UA_STOP, IPC_EXT_VOIP, u, sizeof u);
}

// A ready agent gets the stop request at once; an agent not yet ready gets it when its ready
// report arrives in STOPPING_VOIP_CLIENT, where bStopPending is checked.
void stop_ua(SV_CTX_TYPE &ctx) {
  if (cl().bUaReady != 0) {
    timer(ctx, T_UA_STOP, UA_STOP_S);
    send_stop_to_ua(ctx);
    cl().bUaReady = 0;
  } else {
    cl().bStopPending = 1;
  }
  set_state(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
}

// A user agent that never became ready: it is asked to end by SIGTERM and reaped after its end
// report, so that sv_ctrl never waits on a running program.
void end_unready_ua(SV_CTX_TYPE &ctx) {
  // bUaKilled makes STOPPING_VOIP_CLIENT signal the agent when its started report, and so its pid,
  // arrives only later.
  cl().bUaKilled = 1;
  program_signal(&cl().tUa, SIGTERM);
  timer(ctx, T_UA_STOP, UA_STOP_S);
  set_state(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
}

// The result code comes from the first recorded result; failing that, exit status 1 gives 1 and
// anything else 6. For example, an agent killed by SIGTERM with no earlier result gives 6. The
// sending queue to IPC_EXT_VOIP is closed, and rm.voip then removes the drivers.
void ua_ended(SV_CTX_TYPE &ctx) {
  if (!voip::reap(ctx, cl().tUa, "the user agent")) return;
  const int status = voip::report_status(ctx);
  timer_stop();
  close_snd_msg_queue(IPC_EXT_VOIP);
  uint8_t code = 6;
  if (cl().dwRegStatus != VOIP_REG_STATUS_NONE) {
    code = static_cast<uint8_t>(cl().dwRegStatus);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
    code = 1;
  }
  result(ctx, code);
  cl().bUaReady = 0;
  run_rm(ctx);
}

// ---- the option file ----

void apply_server_changes(VOIP_PROFILE_TYPE *p, const SIP_OPTION_INPUT_TYPE &in) {
  // Only with the local server in use: the profile's abBlock7[4] is set to 0 and the local port is
  // stored big-endian in abBlock7[0..1].
  if (!voip::data().bServerUsed) return;
  p->abBlock7[4] = 0;
  put_be16(&p->abBlock7[0], sip_option_file_local_port(in));
}

// Builds the option input from the profile, the QoS block of the selected IP profile (null when
// none is selected), the line, and the addresses and names kept by server_address and
// lookup_result; false without a profile or when the file can't be written.
bool write_option_file(SV_CTX_TYPE &ctx) {
  VOIP_PROFILE_TYPE *p = voip::profile();
  if (p == nullptr) return false;
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  SIP_OPTION_INPUT_TYPE in{};
  in.ptProfile = p;
  in.pbQos = ip != nullptr ? ip->abBlock3 : nullptr;
  in.ptLine = &cl().tLine;
  in.bServerUsed = voip::data().bServerUsed;
  in.bIpv6Transport = cl().bIpv6Transport;
  in.tServerIpv6 = cl().tServerIpv6;
  in.tServerIpv4 = cl().tServerIpv4;
  in.bLookupKind = cl().bLookupKind;
  memcpy(in.acLookupName, cl().acLookupName, sizeof in.acLookupName);
  in.pbRemote = cl().abRemote;
  memcpy(in.acProxyHost, cl().acProxyHost, sizeof in.acProxyHost);
  in.wProxyPort = cl().wProxyPort;
  // With an ACS account the menu gets two messages: the account (number at byte 0, user at byte
  // 50, STUN server at byte 151) and the proxy.
  if (remote_present()) {
    uint8_t u[MC_SERVICE_UNION_SIZE] = {};
    // Number (the URI's user part), authentication user name, the password as zeros, STUN server.
    std::string user = sip_clean_text(&cl().abRemote[SIP_REMOTE_URI_AT], SIP_REMOTE_TEXT, "remote URI");
    // The number is the URI between "sip:" and '@': "sip:100@host" gives "100"; without '@' the
    // whole rest is kept.
    if (user.find("sip:") != std::string::npos) user = user.substr(user.find("sip:") + 4);
    user = user.substr(0, user.find('@'));
    // Each field is bounded to 49 characters and a terminating zero by the size given to snprintf.
    snprintf(reinterpret_cast<char *>(u), 50, "%s", user.c_str());
    snprintf(reinterpret_cast<char *>(u + 50), 50, "%s",
             sip_clean_text(&cl().abRemote[SIP_REMOTE_USER_AT], SIP_REMOTE_TEXT, "remote user").c_str());
    snprintf(reinterpret_cast<char *>(u + 151), 50, "%s",
             sip_clean_text(&cl().abRemote[SIP_REMOTE_STUN_AT], SIP_REMOTE_TEXT, "remote STUN").c_str());
    send_msg_mc_service_with_union(ctx, VOIP_MC_REMOTE_ACCOUNT, u);
    uint8_t x[MC_SERVICE_UNION_SIZE] = {};
    snprintf(reinterpret_cast<char *>(x), SIP_REMOTE_TEXT, "%s",
             sip_clean_text(&cl().abRemote[SIP_REMOTE_PROXY_AT], SIP_REMOTE_TEXT, "remote proxy").c_str());
    send_msg_mc_service_with_union(ctx, VOIP_MC_REMOTE_PROXY, x);
  }
  // The text is produced from the profile as it stands; only afterwards does apply_server_changes
  // write the local port and the abBlock7[4] byte into the profile.
  const std::string text = sip_option_file_text(in);
  apply_server_changes(p, in);
  return ssv_voip_write_option_file(text);
}

// With no profile, or with the profile's abBlock0[0] nonzero, the agent is not started: result 0
// and the machine goes back to IDLE.
void start_ua(SV_CTX_TYPE &ctx) {
  const VOIP_PROFILE_TYPE *p = voip::profile();
  if (p == nullptr || p->abBlock0[0] != 0) {
    result(ctx, 0);
    set_state(SSV_VOIP_STATE_IDLE);
    return;
  }
  timer(ctx, T_UA, UA_START_S);
  // g_service_arg must be written before start_program because kUaArgv points at it.
  snprintf(g_service_arg, sizeof g_service_arg, "--serviceid=%d", sv_slot(ctx));
  cl().bUaKilled = 0;
  voip::start_program(ctx, &cl().tUa, "ssv_voip_start_voip_client_ctrl_process", kUaArgv, VOIP_EV_UA_STARTED,
                      VOIP_EV_UA_ENDED, true, nullptr);
  set_state(SSV_VOIP_STATE_STARTING_VOIP_CLIENT);
}

// A failed ins.voip gives result 4 and IDLE without rm.voip; a failed option file gives result 4
// and rm.voip, because the drivers are loaded; otherwise the agent is started.
void ins_ended(SV_CTX_TYPE &ctx) {
  if (!voip::reap(ctx, cl().tIns, "ins.voip")) return;
  timer_stop();
  if (!exited_zero(voip::report_status(ctx))) {
    result(ctx, 4);
    set_state(SSV_VOIP_STATE_IDLE);
    return;
  }
  if (!write_option_file(ctx)) {
    // The drivers are loaded: they are taken away again.
    result(ctx, 4);
    run_rm(ctx);
    return;
  }
  start_ua(ctx);
}

// ---- server address ----

void lookup(SV_CTX_TYPE &ctx, const char *name) {
  // The name is kept in acName. The lookup type follows the line's IP version: 0 gives 0, 1 gives
  // 1, 3 or 4 give 0 with mode 1, any other gives 2. The kind follows the profile's abBlock3[0].
  // For example, abBlock3[0] 2 on a line of version 1 gives type 1, mode 0, kind 4.
  snprintf(cl().acName, sizeof cl().acName, "%s", name);
  const VL_IP_INFO_TYPE &l = cl().tLine;
  const DNSLOOKUP_LINE_DATA_TYPE d = dnslookup_line_data(l, l.acIfName2);
  const VOIP_PROFILE_TYPE *p = voip::profile();
  const uint8_t m = p != nullptr ? p->abBlock3[0] : 0, v = l.bIpVersion;
  uint8_t lookup_type = 2, mode = 0, kind = 3;
  if (v == 0) lookup_type = 0;
  if (v == 1) lookup_type = 1;
  if (v == 3 || v == 4) lookup_type = 0, mode = 1;
  if (m == 1) kind = (v == 0 || v == 3 || v == 4) ? 0 : v == 1 ? 1 : 2;
  if (m == 2) kind = (v == 3 || v == 4) ? 0 : 4;
  dnslookup_send_msg_lookup_start(DNSLOOKUP_CALLER_SERVICE, IPC_SV_CTRL, sv_slot(ctx), cl().acName, lookup_type, mode,
                                  &d, kind);
  set_state(SSV_VOIP_STATE_STARTING_DNSLOOKUP);
}

bool v4_valid(const IP_ADDR_NUMB_TYPE &a) { return ip_address_is_valid(&a); }
// An IPv6 address counts as valid when it differs in any byte from tNoIpV6AddrNumb.
bool v6_valid(const IPV6_ADDR_NUMB_TYPE &a) { return memcmp(&a, &tNoIpV6AddrNumb, sizeof a) != 0; }

// Result 1 and back to IDLE.
void no_address(SV_CTX_TYPE &ctx) {
  result(ctx, 1);
  set_state(SSV_VOIP_STATE_IDLE);
}

// Checks in order: the ACS proxy, the local server, no registrar (start without an address), a
// configured address that fits the line's IP version, a registrar or proxy name to look up;
// whatever is left gives result 1.
void server_address(SV_CTX_TYPE &ctx) {
  VOIP_CLIENT_TYPE &c = cl();
  VOIP_PROFILE_TYPE *p = voip::profile();
  if (p == nullptr) {
    no_address(ctx);
    return;
  }
  const uint8_t v = c.tLine.bIpVersion;
  if (remote_present()) {
    // The ACS proxy is split into host and port; the host's form picks a direct start on IPv6 or
    // IPv4, or a lookup of the name.
    sip_split_proxy(reinterpret_cast<const char *>(&c.abRemote[SIP_REMOTE_PROXY_AT]), c.acProxyHost, &c.wProxyPort);
    snprintf(c.acName, sizeof c.acName, "%s", c.acProxyHost);
    switch (sip_host_form(c.acProxyHost)) {
      case SIP_HOST_IPV6:
        ipv6_addr_str_to_numb(&c.tServerIpv6, c.acProxyHost);
        c.bIpv6Transport = 1;
        run_ins(ctx);
        return;
      case SIP_HOST_IPV4:
        ip_addr_str_to_numb(&c.tServerIpv4, c.acProxyHost);
        c.bIpv6Transport = 0;
        run_ins(ctx);
        return;
      case SIP_HOST_NAME: {
        char name[SIP_LOOKUP_NAME_SIZE];
        // With abBlock3[0] zero the name is looked up as a UDP SIP service record of the host;
        // otherwise the plain host is looked up.
        if (p->abBlock3[0] == 0) {
          snprintf(name, sizeof name, "_sip._udp.%s", c.acProxyHost);
        } else {
          snprintf(name, sizeof name, "%s", c.acProxyHost);
        }
        lookup(ctx, name);
        return;
      }
    }
  }
  // The profile's registrar (abBlock1) and proxy (abBlock2) are pointed at the line's own address,
  // IPv6 first, and the line's IP version is set to match the address chosen.
  if (voip::data().bServerUsed != 0) {
    // The user agent registers at the local server on the line's own address, over UDP.
    p->abBlock7[4] = 0;
    p->abBlock1[0] = 1;
    p->abBlock2[0] = 1;
    const IPV6_ADDR_NUMB_TYPE own6 = c.tLine.a1tIpv6Addr[0].tAddr;
    if (v6_valid(own6)) {
      p->abBlock1[1] = p->abBlock2[1] = KIND_V6;
      memcpy(&p->abBlock1[6], &own6, 16);
      memcpy(&p->abBlock2[6], &own6, 16);
      c.tLine.bIpVersion = 1;
      c.bIpv6Transport = 1;
      c.tServerIpv6 = own6;
    } else if (v4_valid(c.tLine.tIpAddr)) {
      p->abBlock1[1] = p->abBlock2[1] = KIND_V4;
      memcpy(&p->abBlock1[2], &c.tLine.tIpAddr, 4);
      memcpy(&p->abBlock2[2], &c.tLine.tIpAddr, 4);
      c.tLine.bIpVersion = 0;
      c.bIpv6Transport = 0;
      c.tServerIpv4 = c.tLine.tIpAddr;
    } else {
      // No address yet: the state is kept, as for a configuration that may still come.
      result(ctx, 1);
      // The state is not changed, so a later configuration in CONFIG_AWAIT can try again.
      return;
    }
    run_ins(ctx);
    return;
  }
  if (p->abBlock1[0] == 0) {
    // Without a registrar the transport follows the line alone: versions 1 to 4 use IPv6, for
    // example version 0 uses IPv4.
    c.bIpv6Transport = v >= 1 && v <= 4 ? 1 : 0;
    run_ins(ctx);
    return;
  }
  const uint8_t kind = p->abBlock1[1];
  // A configured IPv6 address is used on line versions 1 to 4, an IPv4 address on versions 0, 2, 3
  // and 4. An IPv4 address on a version 1 line falls through to result 1.
  if (kind == KIND_V6 && v >= 1 && v <= 4) {
    memcpy(&c.tServerIpv6, &p->abBlock1[6], 16);
    c.bIpv6Transport = 1;
    run_ins(ctx);
    return;
  }
  if (kind == KIND_V4 && v != 1 && v <= 4) {
    memcpy(&c.tServerIpv4, &p->abBlock1[2], 4);
    c.bIpv6Transport = 0;
    run_ins(ctx);
    return;
  }
  if (kind == KIND_NAME) {
    // The name comes from the outbound proxy when one is set, else from the registrar, at most 50
    // bytes from byte 22.
    const bool proxy = p->abBlock2[0] != 0;
    const std::string host = proxy ? sip_clean_text(&p->abBlock2[22], 50, "outbound proxy name")
                                   : sip_clean_text(&p->abBlock1[22], 50, "registrar name");
    char name[SIP_LOOKUP_NAME_SIZE];
    if (p->abBlock3[0] == 0) {
      // abBlock7[4] of 1 or 3 looks the service up over TCP, any other value over UDP.
      const bool tcp = p->abBlock7[4] == 1 || p->abBlock7[4] == 3;
      snprintf(name, sizeof name, "%s%s", tcp ? "_sip._tcp." : "_sip._udp.", host.c_str());
    } else {
      snprintf(name, sizeof name, "%s", host.c_str());
    }
    lookup(ctx, name);
    return;
  }
  no_address(ctx);
}

void lookup_result(SV_CTX_TYPE &ctx) {
  VOIP_CLIENT_TYPE &c = cl();
  // The field offsets count from the message's start, so the body must reach at least the first
  // byte of the name; a shorter result is dropped and the state is kept.
  if (voip::body_length(ctx) < LK_NAME - LX_MSG_HEADER_SIZE + 1) {
    UA_LOG("ssv_state_voip_starting_dnslookup", "lookup result of %u bytes too short, dropped", voip::body_length(ctx));
    return;
  }
  timer_stop();
  // Each address is taken only when its found flag is set; a found IPv6 address also sets IPv6
  // transport.
  if (b(ctx)[LK_V6_FOUND] != 0) {
    memcpy(&c.tServerIpv6, &b(ctx)[LK_V6], 16);
    c.bIpv6Transport = 1;
  }
  if (b(ctx)[LK_V4_FOUND] != 0) memcpy(&c.tServerIpv4, &b(ctx)[LK_V4], 4);
  const VOIP_PROFILE_TYPE *p = voip::profile();
  // Only when the profile's abBlock3[0] is 2 are the lookup kind and name kept. Kind 3 drops the
  // first two labels: "_sip._udp.host.net" becomes "host.net", and a name with fewer than two dots
  // becomes empty.
  if (p != nullptr && p->abBlock3[0] == 2) {
    c.bLookupKind = b(ctx)[LK_KIND];
    std::string name = sip_clean_text(&b(ctx)[LK_NAME], sizeof c.acLookupName - 1, "lookup result name");
    if (c.bLookupKind == 3) {
      const std::size_t first = name.find('.');
      const std::size_t second = first == std::string::npos ? first : name.find('.', first + 1);
      name = second == std::string::npos ? "" : name.substr(second + 1);
    }
    snprintf(c.acLookupName, sizeof c.acLookupName, "%s", name.c_str());
  }
  // Neither address found: result 9 when the lookup reports code 52, 10 otherwise, and back to
  // IDLE.
  if (b(ctx)[LK_V6_FOUND] == 0 && b(ctx)[LK_V4_FOUND] == 0) {
    result(ctx, b(ctx)[LK_CODE] == LOOKUP_CODE_NO_NAME ? 9 : 10);
    set_state(SSV_VOIP_STATE_IDLE);
    return;
  }
  uint8_t u[MC_SERVICE_UNION_SIZE] = {};
  // Message bytes 16 to 202, 187 bytes, go to the menu, with each 16-bit word of the IPv6 address
  // byte-swapped (bytes 20 01 become 01 20); then ins.voip starts.
  const std::size_t n = 203 - 16;
  memcpy(u, &b(ctx)[16], n);
  for (int w = 0; w < 8; ++w) {  // the IPv6 address in the menu's order
    const std::size_t at = LK_V6 - 16 + 2 * w;
    const uint8_t hi = u[at];
    u[at] = u[at + 1];
    u[at + 1] = hi;
  }
  send_msg_mc_service_with_union(ctx, VOIP_MC_LOOKUP, u);
  run_ins(ctx);
}

// ---- registration ----

void to_menu(SV_CTX_TYPE &ctx, uint8_t event, const uint8_t *u, std::size_t n) {
  // Pads a short payload with zeros and cuts a long one to the union's size.
  uint8_t x[MC_SERVICE_UNION_SIZE] = {};
  memcpy(x, u, n < sizeof x ? n : sizeof x);
  send_msg_mc_service_with_union(ctx, event, x);
}

void registration_to_menu(SV_CTX_TYPE &ctx) {
  uint8_t u[127] = {};
  // The body minus one byte, copied from byte 16 into 127 bytes; a shorter body leaves zeros
  // behind it.
  const std::size_t have = voip::body_length(ctx) > 1 ? voip::body_length(ctx) - 1u : 0u;
  memcpy(u, &b(ctx)[16], have < sizeof u ? have : sizeof u);
  // When the report's IP version byte is 1, bytes 19 to 50 are swapped pairwise, sixteen 16-bit
  // words.
  if (u[REG_IP_VERSION - 16] == 1) {
    for (std::size_t a = 19 - 16; a < 51 - 16; a += 2) {
      const uint8_t hi = u[a];
      u[a] = u[a + 1];
      u[a + 1] = hi;
    }
  }
  to_menu(ctx, VOIP_MC_REGISTRATION, u, sizeof u);
}

void call_info_to_menu(SV_CTX_TYPE &ctx) {
  // The menu gets bytes 17, 16 and 18, in this order.
  const uint8_t u[3] = {b(ctx)[17], b(ctx)[16], b(ctx)[18]};
  to_menu(ctx, VOIP_MC_CALL_INFO, u, sizeof u);
}

void activated(SV_CTX_TYPE &ctx) {
  timer_stop();
  set_state(SSV_VOIP_STATE_ACTIVATED);
}

// started is true in CLIENT_STARTED and false in STARTING_VOIP_CLIENT. Each report goes to the
// menu first. fail records the code and stops the agent: in CLIENT_STARTED directly, otherwise
// through stop_ua, which waits when the agent isn't ready.
void registration(SV_CTX_TYPE &ctx, bool started) {
  constexpr const char *f = "ssv_voip_handle_register_status";
  registration_to_menu(ctx);
  const uint8_t st = b(ctx)[REG_STATE], detail = b(ctx)[REG_DETAIL], flag = b(ctx)[REG_FLAG];
  const VOIP_PROFILE_TYPE *p = voip::profile();
  const bool rereg = p != nullptr && p->abBlock10[3] != 0;
  auto fail = [&](uint8_t code) {
    timer_stop();
    result(ctx, code);
    if (started) {
      timer(ctx, T_UA_STOP, UA_STOP_S);
      send_stop_to_ua(ctx);
      cl().bUaReady = 0;
      set_state(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
    } else {
      stop_ua(ctx);
    }
  };
  switch (st) {
    // State 0 fails with 8 when the detail is 1 and with 3 otherwise; state 1 only clears
    // bRegistered.
    case 0: fail(detail == 1 ? 8 : 3); return;
    case 1: cl().bRegistered = 0; return;
    case 3:
      if (detail == 1) {
        fail(8);
      } else {
        set_state(SSV_VOIP_STATE_VOIP_CLIENT_STARTED);
      }
      return;
    // State 4 activates at once when the agent is ready or already started; otherwise bRegistered
    // makes the ready report activate.
    case 4:
      cl().bRegistered = 1;
      if (started || cl().bUaReady != 0) activated(ctx);
      return;
    case 6: fail(3); return;
    default: break;
  }
  if (started) {
    UA_LOG(f, "unhandled Register status: %d", st);
    return;
  }
  // Only while starting: state 7 fails only with detail 0, and state 8 with a flag gives 12
  // instead of 8.
  if (st == 7) {
    if (detail == 0) fail(flag != 0 ? 12 : 8);
    return;
  }
  if (st == 8) {
    if (detail == 3) {
      fail(flag != 0 ? 12 : 8);
    } else if (detail == 6 && rereg) {
      timer_stop();
      cl().bReregFailed = 1;
    } else if (detail == 6) {
      fail(11);
      cl().bReregFailed = 1;
    } else {
      fail(3);
    }
    return;
  }
  UA_LOG(f, "unhandled Register status: %d", st);
}

// ---- call tracing ----

void call_tracing(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_voip_handle_voip_call_info";
  // The test id must be below 11; a release (byte 18 zero) frees the test's slot, and a connect
  // takes the first free of the 10 slots. For example, tests 3 and 7 take slots 0 and 1, and
  // bTraced is 2.
  const uint8_t test = b(ctx)[16];
  if (test >= sizeof cl().a1bSlotOfTest) {
    UA_LOG(f, "Error: Call with TestId: %d out of range, dropped", test);
    return;
  }
  uint8_t &slot = cl().a1bSlotOfTest[test];
  // Event 5 only checks that the test is traced.
  if (ev(ctx) == 5) {
    if (slot == VOIP_TRACE_NONE) UA_LOG(f, "Error: Call with TestId: %d not traced!!!", test);
    return;
  }
  if (b(ctx)[18] == 0) {
    if (slot < VOIP_TRACE_SLOTS) {
      cl().a1bTraceTest[slot] = VOIP_TRACE_FREE;
      --cl().bTraced;
    }
    slot = VOIP_TRACE_NONE;
    return;
  }
  if (slot != VOIP_TRACE_NONE) {
    UA_LOG(f, "Error: Call with TestId: %d already connected!!!", test);
    return;
  }
  for (uint8_t s = 0; s < VOIP_TRACE_SLOTS; ++s) {
    if (cl().a1bTraceTest[s] == VOIP_TRACE_FREE) {
      cl().a1bTraceTest[s] = test;
      slot = s;
      ++cl().bTraced;
      return;
    }
  }
  UA_LOG(f, "Error: Call with TestId: %d exceeded MAX_VOIP_TRACE_CALLS!!!", test);
}

// ---- states ----

bool is_stop(SV_CTX_TYPE &ctx) {
  // A stop is MSG_CC_COMMON event 2, a deactivation or a failure.
  return type(ctx) == MSG_CC_COMMON && (ev(ctx) == 2 || ev(ctx) == CC_EV_DEACTIVATE || ev(ctx) == CC_EV_FAILED);
}

void unhandled(SV_CTX_TYPE &ctx, const char *f) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      UA_LOG(f, "unhandled MSG_CC_COMMON event: %d", ev(ctx));
      return;
    case MSG_CE_SERVICE_COMMON:
      UA_LOG(f, "unhandled MSG_CE_SERVICE_COMMON event %d", ev(ctx));
      return;
    default:
      UA_LOG(f, "unhandled message: %d", type(ctx));
  }
}

bool ce(SV_CTX_TYPE &ctx, uint8_t e) { return type(ctx) == MSG_CE_SERVICE_COMMON && ev(ctx) == e; }

// Only an activation leaves IDLE; every other message is logged.
void ssv_state_voip_idle(SV_CTX_TYPE &ctx) {
  if (!(type(ctx) == MSG_CC_COMMON && ev(ctx) == CC_EV_ACTIVATED)) {
    unhandled(ctx, "ssv_state_voip_idle");
    return;
  }
  VOIP_CLIENT_TYPE &c = cl();
  // The client record is zeroed but for the timer's handle and an earlier lookup's kind and name,
  // which are kept.
  const uint8_t kind = c.bLookupKind;  // kept from an earlier lookup
  char name[SIP_LOOKUP_NAME_SIZE];
  memcpy(name, c.acLookupName, sizeof name);
  const VOIP_TIMER_TYPE t = c.tTimer;
  memset(&c, 0, sizeof c);
  c.tTimer = t;
  c.bLookupKind = kind;
  memcpy(c.acLookupName, name, sizeof name);
  c.dwRegStatus = VOIP_REG_STATUS_NONE;
  memset(c.a1bTraceTest, VOIP_TRACE_FREE, sizeof c.a1bTraceTest);
  memset(c.a1bSlotOfTest, VOIP_TRACE_NONE, sizeof c.a1bSlotOfTest);
  // The line's data come from the activation's union.
  memcpy(&c.tLine, &b(ctx)[SV_CC_UNION_AT], sizeof c.tLine);
  const VOIP_PROFILE_TYPE *p = voip::profile();
  // When the line's flag and the profile's abBlock19[2] are both set, the account is asked of the
  // TR-069 control. The machine waits even when the request can't be created; a request that can't
  // be sent is released.
  if (c.tLine.bUnused1978 != 0 && p != nullptr && p->abBlock19[2] != 0) {
    LX_MSG_CTRL_TYPE ctl = sv_ctrl_block(ctx);
    ctl.bTestId = TR069_REQ_TAG;
    LX_MSG_TYPE *m = create_msg(MSG_CC_TR069, 4);
    if (m != nullptr) {
      memcpy(&m->tCtrl, &ctl, sizeof ctl);
      m->tCtrl.bInstId = 0;
      m->tCtrl.ePhysicLineId = 0;
      m->abBody[0] = TR069_REQ_VOIP;
      if (__snd_msg(IPC_TR069_CTRL, &m, 1) < 0) release_msg(&m);
    }
    set_state(SSV_VOIP_STATE_TR069_DATA_WAIT);
    return;
  }
  sv_send_msg_mc_ind(ctx, SV_IND_CONFIG_AWAITED);
  set_state(SSV_VOIP_STATE_CONFIG_AWAIT);
}

void ssv_state_voip_tr069_data_wait(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_voip_tr069_data_wait";
  if (type(ctx) == MSG_CC_TR069) {
    if (ev(ctx) != TR069_RESP_VOIP) {
      UA_LOG(f, "unhandled MSG_CC_TR069 event %d", ev(ctx));
      return;
    }
    // abRemote is zeroed first, so a short response leaves zeros behind its bytes; without an
    // account the menu's configuration is awaited instead.
    const std::size_t have = voip::body_length(ctx) > 1 ? voip::body_length(ctx) - 1u : 0u;
    memset(cl().abRemote, 0, sizeof cl().abRemote);
    memcpy(cl().abRemote, &b(ctx)[16], have < sizeof cl().abRemote ? have : sizeof cl().abRemote);
    if (remote_present()) {
      server_address(ctx);
    } else {
      sv_send_msg_mc_ind(ctx, SV_IND_CONFIG_AWAITED);
      set_state(SSV_VOIP_STATE_CONFIG_AWAIT);
    }
  } else if (is_stop(ctx)) {
    set_state(SSV_VOIP_STATE_IDLE);
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_voip_config_await(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_voip_config_await";
  if (type(ctx) == MSG_CC_CONF) {
    // Only CC_CONF event 1 starts the address search; other MSG_CC_COMMON events are logged and
    // left.
    if (ev(ctx) == 1) {
      server_address(ctx);
    } else {
      UA_LOG(f, "%s:   rcvd not expected CC_CONF event <%d>", f, ev(ctx));
    }
  } else if (is_stop(ctx)) {
    set_state(SSV_VOIP_STATE_IDLE);
  } else if (type(ctx) == MSG_CC_COMMON) {
    UA_LOG(f, "ignore Event %d (MSG_CE_VOIP_CTRL_COMMON)", ev(ctx));
  } else {
    unhandled(ctx, f);
  }
}

void ssv_state_voip_starting_dnslookup(SV_CTX_TYPE &ctx) {
  if (ce(ctx, VOIP_EV_LOOKUP_RESULT)) {
    lookup_result(ctx);
  } else if (is_stop(ctx)) {
    // The lookup is stopped and its end awaited for up to LOOKUP_END_S seconds before going back
    // to IDLE.
    timer_stop();
    dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_SERVICE, sv_slot(ctx));
    timer(ctx, T_LOOKUP, LOOKUP_END_S);
    set_state(SSV_VOIP_STATE_STOPPING_DNSLOOKUP);
  } else {
    unhandled(ctx, "ssv_state_voip_starting_dnslookup");
  }
}

void ssv_state_voip_stopping_dnslookup(SV_CTX_TYPE &ctx) {
  // Either lookup report, or the timer's expiry, ends the wait; repeated stops are ignored.
  if (ce(ctx, VOIP_EV_LOOKUP_NONE) || ce(ctx, VOIP_EV_LOOKUP_RESULT)) {
    timer_stop();
    set_state(SSV_VOIP_STATE_IDLE);
  } else if (type(ctx) == MSG_EXPIRY) {
    if (voip::timer_expired(ctx, cl().tTimer)) set_state(SSV_VOIP_STATE_IDLE);
  } else if (!is_stop(ctx)) {
    unhandled(ctx, "ssv_state_voip_stopping_dnslookup");
  }
}

// Signals the running ins.voip, once its pid is known and only when it is the program its control
// process started.
void signal_ins(int sig) {
  program_signal(&cl().tIns, sig);
}

// ins.voip did not end within its time: the start cannot go on while it hangs. It is asked to end
// (SIGTERM), killed when it still runs after a second period, and its end report (a signal) then
// fails the start with result code 4 as any failed ins.voip; nothing is left running.
void ins_overran(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_voip_starting_voip_drv";
  VOIP_CLIENT_TYPE &c = cl();
  if (c.bInsEnding == 0) {
    UA_LOG(f, "ins.voip did not end in time, ended");
    c.bInsEnding = 1;
    signal_ins(SIGTERM);
    timer(ctx, T_INS, DRV_S);
  } else {
    UA_LOG(f, "ins.voip did not end on SIGTERM, killed");
    c.bInsEnding = 2;
    // No timer is started after SIGKILL; the state then waits only for the end report.
    c.tTimer.bId = 0;
    signal_ins(SIGKILL);
  }
}

void ssv_state_voip_starting_voip_drv(SV_CTX_TYPE &ctx) {
  if (ce(ctx, VOIP_EV_INS_STARTED)) {
    // A signal decided while the pid was unknown is sent when the started report brings the pid.
    if (voip::keep_pid(ctx, cl().tIns, "ins.voip") && cl().bInsEnding != 0)
      signal_ins(cl().bInsEnding == 1 ? SIGTERM : SIGKILL);
  } else if (ce(ctx, VOIP_EV_INS_ENDED)) {
    ins_ended(ctx);
  } else if (is_stop(ctx)) {
    // ins.voip runs on; its end report then starts the removal.
    timer(ctx, T_RM, DRV_S);
    set_state(SSV_VOIP_STATE_STOPPING_VOIP_DRV);
  } else if (type(ctx) == MSG_EXPIRY) {
    if (voip::timer_expired(ctx, cl().tTimer)) ins_overran(ctx);
  } else {
    unhandled(ctx, "ssv_state_voip_starting_voip_drv");
  }
}

// A ready agent with a registrar but no registration fails with 11 after a noted reregistration
// failure and with 3 otherwise, and is asked to stop; in every other case the agent is ended by
// SIGTERM.
void ua_timer_expired(SV_CTX_TYPE &ctx) {
  VOIP_CLIENT_TYPE &c = cl();
  if (c.bUaReady != 0 && registrar_configured() && c.bRegistered == 0) {
    result(ctx, c.bReregFailed != 0 ? 11 : 3);
    timer(ctx, T_UA_STOP, UA_STOP_S);
    send_stop_to_ua(ctx);
    c.bUaReady = 0;
    set_state(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
    return;
  }
  end_unready_ua(ctx);
}

void ssv_state_voip_starting_voip_client(SV_CTX_TYPE &ctx) {
  VOIP_CLIENT_TYPE &c = cl();
  if (ce(ctx, VOIP_EV_UA_STARTED)) {
    voip::keep_pid(ctx, c.tUa, "the user agent");
  } else if (ce(ctx, VOIP_EV_UA_READY)) {
    c.bUaReady = 1;
    // With a registration already in, or with neither a registrar nor an ACS account, the service
    // is active; otherwise T_UA waits for the registration.
    if (c.bRegistered != 0 || (!registrar_configured() && !remote_present())) {
      activated(ctx);
    } else {
      timer(ctx, T_UA, UA_START_S);
    }
  } else if (ce(ctx, VOIP_EV_UA_ENDED)) {
    ua_ended(ctx);
  } else if (ce(ctx, VOIP_EV_REGISTRATION)) {
    registration(ctx, false);
  } else if (ce(ctx, VOIP_EV_CALL_INFO)) {
    call_info_to_menu(ctx);
  } else if (type(ctx) == MSG_EXPIRY) {
    if (voip::timer_expired(ctx, c.tTimer)) ua_timer_expired(ctx);
  } else if (is_stop(ctx)) {
    timer_stop();
    stop_ua(ctx);
    timer(ctx, T_UA_STOP, UA_STOP_S);
  } else {
    unhandled(ctx, "ssv_state_voip_starting_voip_client");
  }
}

void ssv_state_voip_client_started(SV_CTX_TYPE &ctx) {
  if (ce(ctx, VOIP_EV_UA_ENDED)) {
    ua_ended(ctx);
  } else if (ce(ctx, VOIP_EV_REGISTRATION)) {
    registration(ctx, true);
  } else if (ce(ctx, VOIP_EV_CALL_INFO)) {
    call_info_to_menu(ctx);
  } else if (is_stop(ctx)) {
    timer_stop();
    // The agent is ready in this state, so the stop request is sent at once.
    send_stop_to_ua(ctx);
    cl().bUaReady = 0;
    timer(ctx, T_UA_STOP, UA_STOP_S);
    set_state(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
  } else {
    unhandled(ctx, "ssv_state_voip_client_started");
  }
}

void ssv_state_voip_activated(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_voip_activated";
  if (is_stop(ctx)) {
    timer(ctx, T_UA_STOP, UA_STOP_S);
    send_stop_to_ua(ctx);
    cl().bUaReady = 0;
    set_state(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT);
  } else if (ce(ctx, VOIP_EV_UA_ENDED)) {
    ua_ended(ctx);
  } else if (ce(ctx, VOIP_EV_REGISTRATION)) {
    registration_to_menu(ctx);
  } else if (ce(ctx, VOIP_EV_CALL_INFO)) {
    call_info_to_menu(ctx);
  } else if (ce(ctx, VOIP_EV_PHONE)) {
    // Phone events go to the agent as a copy of the whole message, header and body; a copy that
    // can't be sent is released.
    LX_MSG_TYPE *copy = create_msg(MSG_CE_SERVICE_COMMON, voip::body_length(ctx));
    if (copy != nullptr) {
      memcpy(copy, sv::msg(ctx), LX_MSG_HEADER_SIZE + voip::body_length(ctx));
      if (__snd_msg(IPC_EXT_VOIP, &copy, 1) < 0) release_msg(&copy);
    }
  } else if (type(ctx) == MSG_CC_SERVICE_COMMON) {
    // Events 4 and 5 drive call tracing; timer expiries are ignored while active.
    if (ev(ctx) == 4 || ev(ctx) == 5) {
      call_tracing(ctx);
    } else {
      UA_LOG(f, "unhandled MSG_CC_SERVICE_COMMON event: %d", ev(ctx));
    }
  } else if (type(ctx) != MSG_EXPIRY) {
    unhandled(ctx, f);
  }
}

void ssv_state_voip_stopping_voip_client(SV_CTX_TYPE &ctx) {
  constexpr const char *f = "ssv_state_voip_stopping_voip_client";
  VOIP_CLIENT_TYPE &c = cl();
  if (ce(ctx, VOIP_EV_UA_STARTED)) {
    // After end_unready_ua the agent's pid may come only now, and it is signalled then.
    if (voip::keep_pid(ctx, c.tUa, "the user agent") && c.bUaKilled != 0) program_signal(&c.tUa, SIGTERM);
  } else if (ce(ctx, VOIP_EV_UA_READY)) {
    // The stop held back by stop_ua is sent once the agent is ready.
    if (c.bStopPending != 0) {
      c.bStopPending = 0;
      timer(ctx, T_UA_STOP, UA_START_S);
      send_stop_to_ua(ctx);
    }
  } else if (ce(ctx, VOIP_EV_UA_ENDED)) {
    ua_ended(ctx);
  } else if (ce(ctx, VOIP_EV_CALL_INFO)) {
    call_info_to_menu(ctx);
  } else if (type(ctx) == MSG_EXPIRY) {
    if (!voip::timer_expired(ctx, c.tTimer)) return;
    // The agent did not end on its stop request: it is ended, and reaped after its end report.
    UA_LOG(f, "the user agent did not stop in time, ended");
    // The agent's end report is then handled by ua_ended.
    c.tTimer.bId = 0;
    program_signal(&c.tUa, SIGTERM);
  } else if (!ce(ctx, VOIP_EV_REGISTRATION) && !is_stop(ctx)) {
    unhandled(ctx, f);
  }
}

void ssv_state_voip_stopping_voip_drv(SV_CTX_TYPE &ctx) {
  VOIP_CLIENT_TYPE &c = cl();
  // ins.voip may still run here after a stop during STARTING_VOIP_DRV, so its reports are handled:
  // success starts rm.voip, failure gives result 4 and IDLE.
  if (ce(ctx, VOIP_EV_INS_STARTED)) {
    voip::keep_pid(ctx, c.tIns, "ins.voip");
  } else if (ce(ctx, VOIP_EV_RM_STARTED)) {
    voip::keep_pid(ctx, c.tRm, "rm.voip");
  } else if (ce(ctx, VOIP_EV_INS_ENDED)) {
    if (!voip::reap(ctx, c.tIns, "ins.voip")) return;
    if (exited_zero(voip::report_status(ctx))) {
      run_rm(ctx);
    } else {
      timer_stop();
      result(ctx, 4);
      set_state(SSV_VOIP_STATE_IDLE);
    }
  } else if (ce(ctx, VOIP_EV_RM_ENDED)) {
    // rm.voip's end always leads to IDLE; a failed run adds result 5.
    if (!voip::reap(ctx, c.tRm, "rm.voip")) return;
    timer_stop();
    if (!exited_zero(voip::report_status(ctx))) result(ctx, 5);
    set_state(SSV_VOIP_STATE_IDLE);
  } else if (type(ctx) == MSG_EXPIRY) {
    if (!voip::timer_expired(ctx, c.tTimer)) return;
    c.tTimer.bId = 0;
    // A script that still runs is killed (the service gives up on it); its end report comes when
    // the service is down and is reaped there (ssv_voip_reap_late_script).
    signal_ins(SIGKILL);
    program_signal(&c.tRm, SIGKILL);
    // Result 6, a system error, and IDLE even though the killed scripts have not reported.
    result(ctx, 6);
    __send_mc_system_error(1, ORIGIN_RM_TIMEOUT, 0, sv_slot(ctx), "source/service_ssv_voip", __LINE__, nullptr);
    set_state(SSV_VOIP_STATE_IDLE);
  } else if (!is_stop(ctx)) {
    unhandled(ctx, "ssv_state_voip_stopping_voip_drv");
  }
}

// The table passed to adt_sm_new_with_states with a count of 11, which must match its number of
// entries.
const ADT_SM_STATE_DEF_TYPE kStates[] = {
    LINE_STATE_DEF(SSV_VOIP_STATE_IDLE, ssv_state_voip_idle),
    LINE_STATE_DEF(SSV_VOIP_STATE_ACTIVATED, ssv_state_voip_activated),
    LINE_STATE_DEF(SSV_VOIP_STATE_TR069_DATA_WAIT, ssv_state_voip_tr069_data_wait),
    LINE_STATE_DEF(SSV_VOIP_STATE_CONFIG_AWAIT, ssv_state_voip_config_await),
    LINE_STATE_DEF(SSV_VOIP_STATE_STARTING_DNSLOOKUP, ssv_state_voip_starting_dnslookup),
    LINE_STATE_DEF(SSV_VOIP_STATE_STARTING_VOIP_DRV, ssv_state_voip_starting_voip_drv),
    LINE_STATE_DEF(SSV_VOIP_STATE_STARTING_VOIP_CLIENT, ssv_state_voip_starting_voip_client),
    LINE_STATE_DEF(SSV_VOIP_STATE_VOIP_CLIENT_STARTED, ssv_state_voip_client_started),
    LINE_STATE_DEF(SSV_VOIP_STATE_STOPPING_DNSLOOKUP, ssv_state_voip_stopping_dnslookup),
    LINE_STATE_DEF(SSV_VOIP_STATE_STOPPING_VOIP_DRV, ssv_state_voip_stopping_voip_drv),
    LINE_STATE_DEF(SSV_VOIP_STATE_STOPPING_VOIP_CLIENT, ssv_state_voip_stopping_voip_client),
};

}  // namespace

void reg_ssv_voip_sm(SV_CTX_TYPE &ctx) { adt_sm_new_with_states(&voip::data().ptClientSm, kStates, 11, sv_slot(ctx)); }

// Hands the current message to the handler of the client machine's current state.
void ssv_voip_run_client(SV_CTX_TYPE &ctx) { line_run(ctx, &voip::data().ptClientSm); }

uint32_t ssv_voip_client_state() { return state(); }

bool ssv_voip_reap_late_script(SV_CTX_TYPE &ctx) {
  // Only for slot 1, after the machine is registered and while it is IDLE; true when the message
  // was an ins.voip or rm.voip end report, which is consumed here.
  if (sv_slot(ctx) != VOIP_SLOT || voip::data().ptClientSm == nullptr || state() != SSV_VOIP_STATE_IDLE) return false;
  if (ce(ctx, VOIP_EV_INS_ENDED)) {
    voip::reap(ctx, cl().tIns, "ins.voip");
  } else if (ce(ctx, VOIP_EV_RM_ENDED)) {
    voip::reap(ctx, cl().tRm, "rm.voip");
  } else {
    return false;
  }
  return true;
}

// The text goes into a temporary file in the same directory, is flushed to disk and renamed over
// the path, so a reader sees the old file or the new one whole. On any failure the temporary file
// is removed and false returned; the logged error is that of the failing step.
bool ssv_voip_write_option_file(const std::string &text) {
  const std::string path = root_path(OPTION_FILE);
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // created 0600: the file holds the account's password
  if (fd < 0) {
    sv_log("SV SSV VOIP: can't create %s: %s", OPTION_FILE, strerror(errno));
    return false;
  }
  const bool ok = fchmod(fd, 0600) == 0 && file_func_write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
    sv_log("SV SSV VOIP: can't write %s: %s", OPTION_FILE, strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}
