// Slot 13, the VPN client: when its VL comes up, vpnc gets a configuration file and a tunnel script
// in the VL's folder and runs under a control process. The script reports the tunnel through
// msg2appl ("VL-VPN-connect", "VL-VPN-reconnect", "VL-VPN-disconnect"); the module passes the
// tunnel's addresses to the menu (MSG_MC_COMMON_VL 2) and starts a vpnc that ended again after
// 10 seconds while it is active.
//
// The folder is the owner's alone (0700), the configuration file with the IPsec secret and the
// Xauth password too (0600); neither secret reaches a log. Settings that would not make a usable
// file (a gateway address type vpnc cannot be given, a file that cannot be written) start no vpnc:
// the menu gets the disconnected report and nothing is retried until the VL starts again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/file_func.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

namespace {

constexpr uint8_t TIMER_RESTART = 1;
constexpr uint32_t RESTART_S = 10;
constexpr const char *TAG = "VPN";
// The tunnel state goes into R_STATE of each report to the menu.
constexpr uint8_t TUNNEL_CONNECTED = 0, TUNNEL_DISCONNECTED = 1;
constexpr uint8_t KIND_IPV4 = 0, KIND_IPV6 = 1, KIND_BOTH = 2, KIND_NONE = 5;
// The report's fields (record bytes, from message byte 16).
constexpr std::size_t R_STATE = 0, R_KIND = 1, R_IPV4 = 2, R_GATEWAY_V4 = 6, R_IPV6 = 10, R_GATEWAY_V6 = 26;
// MSG_2_APPL fields.
constexpr std::size_t M_IPV4_AT = 66, M_GATEWAY_AT = 91, M_IPV6_AT = 116;
// MANAGEMENT_PROFILE_CONFIGURATION_ID.
constexpr std::size_t P_TYPE = 153, P_IPV4 = 154, P_IPV6 = 158, P_NAME = 174, P_PORT = 224, P_ID = 226,
                      P_SECRET = 276, P_USER = 326, P_PASSWORD = 376, P_TEXT_SIZE = 50;
constexpr std::size_t P_PASSWORD_SIZE = 41;  // the configuration's field: other settings follow it

// One entry per VL, indexed by vl_id, so vl_id must be below NOF_VIRTUAL_LINES. state_idle resets
// the entry on each activation, clearing both the restart timer and the program record.
struct VPN_DATA {
  TIMER_HANDLE_TYPE tTimer;
  PROGRAM_RECORD_TYPE tRun;
};
VPN_DATA g_vpn[NOF_VIRTUAL_LINES];

VPN_DATA &vpn(VL_CTX_TYPE &ctx) { return g_vpn[vl_id(ctx)]; }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

// Each log line carries the source line and the function name; fmt is pasted into the format
// string, so it must be a literal.
#define VPN_LOG(function, fmt, ...)                                                                             \
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[VPN]  %4u %s: " LOG_COL(40) fmt, __LINE__, (function), \
               ##__VA_ARGS__)

// The module state lives with vl_ctrl under the VPN client's slot, not in VPN_DATA.
void set_state(VL_CTX_TYPE &ctx, uint32_t s) { vl_module_set_state(ctx, VL_SLOT_VPN_CLIENT, s); }

// A text of a record field: up to its end, its size or the first control character.
std::string field_text(const uint8_t *at, std::size_t size) {
  // Stops at the first byte below a space or at DEL, so a NUL ends the text while bytes from 0x80
  // up pass. Example: "abc", a NUL, then "xyz" in a 50-byte field gives "abc"; a field full of
  // printable bytes gives all 50.
  std::size_t n = 0;
  while (n < size && at[n] >= ' ' && at[n] != 0x7F) ++n;
  return std::string(reinterpret_cast<const char *>(at), n);
}

// Example: VL 3 gives "/home/vl_id__3"; root_path is applied only where the file system is
// touched.
std::string folder(VL_CTX_TYPE &ctx) { return "/home/vl_id__" + std::to_string(vl_id(ctx)); }

// The VL's folder, the owner's alone; false (logged) when it cannot be had.
bool make_folder(VL_CTX_TYPE &ctx, const char *function) {
  const std::string dir = root_path(folder(ctx));
  // The mkdir result is not checked because an existing folder is accepted. The lstat test decides
  // instead: a directory, not a link, owned by the effective user, whose mode chmod can then force
  // to 0700 even if it existed with another one.
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || chmod(dir.c_str(), 0700) != 0) {
    VPN_LOG(function, "no folder <%s> of our own: vpnc not started", folder(ctx).c_str());
    return false;
  }
  return true;
}

bool write_file(const std::string &device_path, const std::string &text, mode_t mode, const char *function) {
  const std::string path = root_path(device_path);
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link, and O_TRUNC
  // drops old content. fchmod sets the mode even on an existing file, whereas open's mode only
  // applies on creation and is reduced by the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  // Short-circuited: nothing is written unless fchmod succeeded. A failing close also counts as
  // failure.
  bool ok = fd >= 0 && fchmod(fd, mode) == 0 && file_func_write_all(fd, text.data(), text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) VPN_LOG(function, "cannot write <%s>: vpnc not started", device_path.c_str());
  return ok;
}

// Event 2 of MSG_MC_COMMON_VL carries the tunnel record.
void send_report(VL_CTX_TYPE &ctx, const uint8_t record[VL_VPN_RECORD_SIZE]) { vl_send_mc_common_vl(ctx, 2, record); }

void send_disconnected(VL_CTX_TYPE &ctx) {
  // A disconnected report carries no addresses: every byte but R_STATE is 0.
  uint8_t record[VL_VPN_RECORD_SIZE] = {};
  record[R_STATE] = TUNNEL_DISCONNECTED;
  send_report(ctx, record);
}

// Writes both files and starts vpnc; false when it was not started (the menu was told).
bool start(VL_CTX_TYPE &ctx) {
  // With no management profile in use, the settings stay default, so boGatewayOk is false and vpnc
  // is not started. The folder, configuration and script are made in that order, and the first
  // failure stops the rest. The configuration names the script by its root_path, the path vpnc is
  // given.
  static const char *const fn = "vl_module_vpn_client_start_vpnclient_ctrl_process";
  const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(&vl::conf());
  const VL_VPN_SETTINGS_TYPE s =
      vl_vpn_settings(mp != nullptr ? reinterpret_cast<const uint8_t *>(mp) : nullptr);
  const std::string conf = folder(ctx) + "/vpnc.conf";
  const std::string script = folder(ctx) + "/vpnc-script";
  bool ok = false;
  if (!s.boGatewayOk) {
    VPN_LOG(fn, "gateway address type <%d> is none vpnc can use: vpnc not started", s.bGatewayType);
  } else {
    ok = make_folder(ctx, fn) &&
         write_file(conf, vl_vpn_config_text(s, ctx.ptInst->ptIpInfo->tIpAddr, root_path(script)), 0600, fn) &&
         write_file(script, vl_vpn_script_text(vl_id(ctx)), 0755, fn);
  }
  if (!ok) {
    send_disconnected(ctx);
    return false;
  }
  const std::string path = root_path(conf);
  const char *const argv[] = {"vpnc", path.c_str(), nullptr};
  // vpnc's start and end come back as the MSG_CE_VL_COMMON events CE_VL_EV_VPN_STARTED and
  // CE_VL_EV_VPN_ENDED, which handle_ce_vl_common handles.
  const VL_PROGRAM_TYPE p = {fn, TAG, argv, CE_VL_EV_VPN_STARTED, CE_VL_EV_VPN_ENDED, 0, nullptr};
  vl_program_start(ctx, &vpn(ctx).tRun, &p);
  return true;
}

void activated(VL_CTX_TYPE &ctx) {
  // The VL machine is told through a module event first; the module state is then set to match.
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
  set_state(ctx, VL_MODULE_STATE_ACTIVATED);
}

void idle(VL_CTX_TYPE &ctx) {
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
  set_state(ctx, VL_MODULE_STATE_IDLE);
}

void handle_ce_vl_common(VL_CTX_TYPE &ctx, const char *function) {
  switch (event(ctx)) {
    case CE_VL_EV_VPN_STARTED:
      vl_program_started(ctx, &vpn(ctx).tRun, TAG, function);
      return;
    case CE_VL_EV_VPN_ENDED: {
      int status = 0;
      // Returns when vl_program_ended reports false. A vpnc that ends while the module is stopping
      // completes the stop.
      if (!vl_program_ended(ctx, &vpn(ctx).tRun, &status, TAG, function)) return;
      const uint32_t state = vl_module_state(ctx, VL_SLOT_VPN_CLIENT);
      if (state == VL_MODULE_STATE_STOPPING) {
        idle(ctx);
        return;
      }
      // A vpnc that ends while starting still makes the module ACTIVATED. MSG_EXPIRY acts only in
      // ACTIVATED, so without this the restart timer armed below could never start vpnc again.
      if (state == VL_MODULE_STATE_STARTING) activated(ctx);
      send_disconnected(ctx);
      vl_module_arm_timer(ctx, &vpn(ctx).tTimer, TIMER_RESTART, RESTART_S);
      return;
    }
    default:
      VPN_LOG(function, "ignore Event %d (MSG_CE_VL_COMMON)", event(ctx));
  }
}

void deactivate(VL_CTX_TYPE &ctx) {
  // The timer is stopped first, so no restart follows a deactivation. Without a running vpnc the
  // module goes idle at once; otherwise it stays STOPPING until the VPN_ENDED event calls idle.
  vl_module_stop_timer(&vpn(ctx).tTimer);
  if (!program_running(&vpn(ctx).tRun)) {
    idle(ctx);
    return;
  }
  vl_program_stop(&vpn(ctx).tRun);
  set_state(ctx, VL_MODULE_STATE_STOPPING);
}

bool report_is(VL_CTX_TYPE &ctx, const char *name) {
  // The buffer is one byte larger than the field and zeroed, so the copied text always ends in a
  // NUL. The match is exact: "VL-VPN-connected" is not "VL-VPN-connect".
  char text[VL_MSG2APPL_FIELD_SIZE + 1] = {};
  memcpy(text, &msg_bytes(ctx.ptRecMsg)[VL_MSG2APPL_EVENT_AT], VL_MSG2APPL_FIELD_SIZE);
  return strcmp(text, name) == 0;
}

// STARTING and ACTIVATED.
void running(VL_CTX_TYPE &ctx, const char *function) {
  // A connect report goes to the menu and moves a starting module to ACTIVATED. A disconnect
  // report is passed on only when ACTIVATED. "VL-VPN-reconnect" and other texts do nothing here.
  switch (type(ctx)) {
    case MSG_CE_VL_COMMON:
      handle_ce_vl_common(ctx, function);
      return;
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_DEACTIVATE) {
        deactivate(ctx);
      } else {
        VPN_LOG(function, "ignore Event %d (MSG_CC_COMMON)", event(ctx));
      }
      return;
    case MSG_2_APPL:
      if (report_is(ctx, "VL-VPN-connect")) {
        uint8_t record[VL_VPN_RECORD_SIZE];
        vl_vpn_connect_record(ctx.ptRecMsg, record);
        send_report(ctx, record);
        if (vl_module_state(ctx, VL_SLOT_VPN_CLIENT) == VL_MODULE_STATE_STARTING) activated(ctx);
      } else if (report_is(ctx, "VL-VPN-disconnect") &&
                 vl_module_state(ctx, VL_SLOT_VPN_CLIENT) == VL_MODULE_STATE_ACTIVATED) {
        send_disconnected(ctx);
      }
      return;
    case MSG_EXPIRY:
      // Only the module's own timer, and only while ACTIVATED, restarts vpnc. The handle is
      // cleared because the timer has fired. If start fails, the menu is told and no timer is
      // armed, so nothing retries.
      if (vl_module_state(ctx, VL_SLOT_VPN_CLIENT) != VL_MODULE_STATE_ACTIVATED ||
          !vl_module_own_expiry(ctx, &vpn(ctx).tTimer)) {
        return;
      }
      vpn(ctx).tTimer = {};
      start(ctx);
      return;
    default:
      // The event byte is logged even for a message type that has no events.
      VPN_LOG(function, "rcvd disallowed event message <%d>", event(ctx));
  }
}

void state_idle(VL_CTX_TYPE &ctx) {
  // When start fails, the module goes straight to ACTIVATED so that the VL is not held in its
  // start.
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) {
    vpn(ctx) = {};
    if (start(ctx)) {
      set_state(ctx, VL_MODULE_STATE_STARTING);
    } else {
      activated(ctx);  // the line goes on without a tunnel
    }
    return;
  }
  VPN_LOG("vl_module_vpn_client_state_idle", "rcvd disallowed event message <%d>", event(ctx));
}

void state_activated(VL_CTX_TYPE &ctx) { running(ctx, "vl_module_vpn_client_state_activated"); }
void state_starting(VL_CTX_TYPE &ctx) { running(ctx, "vl_module_vpn_client_state_starting"); }

void state_stopping(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_vpn_client_state_stopping";
  // While stopping, the end of vpnc completes the stop through handle_ce_vl_common, and disconnect
  // reports still reach the menu.
  if (type(ctx) == MSG_CE_VL_COMMON) {
    handle_ce_vl_common(ctx, fn);
  } else if (type(ctx) == MSG_2_APPL) {
    if (report_is(ctx, "VL-VPN-disconnect")) send_disconnected(ctx);
  } else {
    VPN_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
  }
}

const VL_MODULE_HANDLER_TYPE kStates[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(state_idle), VL_MODULE_HANDLER(state_activated), VL_MODULE_HANDLER(state_starting),
    VL_MODULE_HANDLER(state_stopping)};

// A field of the message as text: a 25-byte field, or the wide one when the script's text did not
// fit (empty when the message is too short for it).
std::string report_text(const LX_MSG_TYPE *m, std::size_t at, std::size_t wide_at) {
  // end is the number of bytes the message really has. The wide field wins when it fits inside end
  // and its first byte is not NUL. With wide_at 0, as for the internal IPv4 address, only the
  // narrow field is read. strnlen bounds each read, so neither field needs a terminator.
  const std::size_t end = std::size_t{LX_MSG_HEADER_SIZE} + msg_body_length(m);
  const auto *b = reinterpret_cast<const char *>(msg_bytes(m));
  if (wide_at != 0 && end >= wide_at + VL_MSG2APPL_WIDE_SIZE && b[wide_at] != 0) {
    return std::string(&b[wide_at], strnlen(&b[wide_at], VL_MSG2APPL_WIDE_SIZE));
  }
  if (end < at + VL_MSG2APPL_FIELD_SIZE) return "";
  return std::string(&b[at], strnlen(&b[at], VL_MSG2APPL_FIELD_SIZE));
}

bool ipv4_of(const std::string &text, uint8_t *out, const char *what) {
  uint8_t a[4];
  if (inet_pton(AF_INET, text.c_str(), a) != 1) {
    VPN_LOG("vl_module_vpn_client_handle_msg2appl", "%s <%.40s> is no IPv4 address: left out", what, text.c_str());
    return false;
  }
  for (int i = 0; i < 4; ++i) out[i] = a[3 - i];  // first octet last
  return true;
}

bool ipv6_of(const std::string &text, uint8_t *out, const char *what) {
  // The address stays in network order. On failure the 16 bytes are zeroed.
  if (inet_pton(AF_INET6, text.c_str(), out) != 1) {
    memset(out, 0, 16);
    VPN_LOG("vl_module_vpn_client_handle_msg2appl", "%s <%.40s> is no IPv6 address: left out", what, text.c_str());
    return false;
  }
  return true;
}

// Each key carries its own trailing spaces, so value follows it directly.
void append(std::string &s, const char *key, const std::string &value) { s += key + value + "\n"; }

}  // namespace

void reg_vl_module_vpn_client_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kStates, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_vpn_client_timer(VL_CTX_TYPE &ctx) { return &g_vpn[vl_id(ctx)].tTimer; }

// Record layout: R_STATE, then R_KIND, 4 bytes of internal IPv4 (2 to 5), 4 bytes of IPv4 gateway
// (6 to 9), 16 bytes of internal IPv6 (10 to 25) and 16 bytes of IPv6 gateway from 26. A gateway
// containing ':' is read as IPv6, otherwise as IPv4. The kind depends only on the internal
// addresses: IPv4 alone gives KIND_IPV4, neither gives KIND_NONE.
void vl_vpn_connect_record(const LX_MSG_TYPE *m, uint8_t record[VL_VPN_RECORD_SIZE]) {
  memset(record, 0, VL_VPN_RECORD_SIZE);
  record[R_STATE] = TUNNEL_CONNECTED;
  const std::string v4 = report_text(m, M_IPV4_AT, 0);
  const std::string gateway = report_text(m, M_GATEWAY_AT, VL_MSG2APPL_WIDE_GATEWAY_AT);
  const std::string v6 = report_text(m, M_IPV6_AT, VL_MSG2APPL_WIDE_IPV6_AT);
  const bool has_v4 = !v4.empty() && ipv4_of(v4, &record[R_IPV4], "internal address");
  const bool has_v6 = !v6.empty() && ipv6_of(v6, &record[R_IPV6], "internal IPv6 address");
  if (!gateway.empty()) {
    if (gateway.find(':') != std::string::npos) {
      ipv6_of(gateway, &record[R_GATEWAY_V6], "gateway");
    } else {
      ipv4_of(gateway, &record[R_GATEWAY_V4], "gateway");
    }
  }
  record[R_KIND] = has_v4 && has_v6 ? KIND_BOTH : has_v4 ? KIND_IPV4 : has_v6 ? KIND_IPV6 : KIND_NONE;
}

// Profile text fields are 50 bytes each, packed back to back: the name ends at 224 where the
// two-byte port starts, and the ID at 226 ends where the secret starts at 276.
VL_VPN_SETTINGS_TYPE vl_vpn_settings(const uint8_t *p) {
  VL_VPN_SETTINGS_TYPE s{};
  if (p == nullptr) return s;
  s.bGatewayType = p[P_TYPE];
  s.boGatewayOk = true;
  char text[64];
  switch (s.bGatewayType) {
    case 0:
      snprintf(text, sizeof text, "%u.%u.%u.%u", p[P_IPV4 + 3], p[P_IPV4 + 2], p[P_IPV4 + 1], p[P_IPV4]);
      s.sGateway = text;
      break;
    case 1: {
      const uint8_t *a = &p[P_IPV6];
      // The sixteen bytes are read as big-endian groups and printed uncompressed in brackets; 15
      // zero bytes then a 1 give "[0000:0000:0000:0000:0000:0000:0000:0001]".
      snprintf(text, sizeof text, "[%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x]", (a[0] << 8) | a[1], (a[2] << 8) | a[3],
               (a[4] << 8) | a[5], (a[6] << 8) | a[7], (a[8] << 8) | a[9], (a[10] << 8) | a[11], (a[12] << 8) | a[13],
               (a[14] << 8) | a[15]);
      s.sGateway = text;
      break;
    }
    case 2:
      s.sGateway = field_text(&p[P_NAME], P_TEXT_SIZE);
      break;
    default:
      // An unknown type only clears boGatewayOk; the fields below are read all the same.
      s.boGatewayOk = false;
  }
  // The port is little-endian: bytes 0xF4 and 0x01 give 500.
  s.wLocalPort = static_cast<uint16_t>(p[P_PORT] | (p[P_PORT + 1] << 8));
  s.sId = field_text(&p[P_ID], P_TEXT_SIZE);
  s.sSecret = field_text(&p[P_SECRET], P_TEXT_SIZE);
  s.sUser = field_text(&p[P_USER], P_TEXT_SIZE);
  s.sPassword = field_text(&p[P_PASSWORD], P_PASSWORD_SIZE);
  return s;
}

std::string vl_vpn_config_text(const VL_VPN_SETTINGS_TYPE &s, const IP_ADDR_NUMB_TYPE &local,
                               const std::string &script_path) {
  char addr[IP_ADDR_STR_SIZE];
  // The local address is the VL's own IP address, turned into text.
  ip_addr_numb_to_str(addr, &local);
  std::string t;
  append(t, "IPSec gateway  ", s.sGateway);
  append(t, "Local Addr ", addr);
  append(t, "Local Port ", std::to_string(s.wLocalPort));
  append(t, "IPSec ID  ", s.sId);
  append(t, "IPSec secret  ", s.sSecret);
  append(t, "Xauth username ", s.sUser);
  append(t, "Xauth password ", s.sPassword);
  append(t, "Script ", script_path);
  // These settings are the same for every VL and follow the settings taken from the profile.
  t += "IKE DH Group dh2\n"
       "Perfect Forward Secrecy nopfs\n"
       "NAT Traversal Mode force-natt\n"
       "DPD Idle timeout (our side) 10\n"
       "Interface name tun0\n"
       "No Detach\n";
  return t;
}

std::string vl_vpn_script_text(uint8_t vl) {
  const std::string id = std::to_string(vl);
  const std::string label = "         ", command = "           ";
  std::string t = "#!/bin/sh\nIPROUTE=/usr/appl/ip\ncase \"$reason\" in\n";
  t += label + "pre-init)\n" + label + ";;\n";
  t += label + "connect)\n";
  t += command + "INTERNAL_IP4_PREFIX=$(echo $INTERNAL_IP4_ADDRESS | sed -e's/\\.[0-9]\\+$//')\n";
  t += command + "$IPROUTE link set dev \"$TUNDEV\" up mtu 1024\n";
  t += command +
       "$IPROUTE addr add \"$INTERNAL_IP4_ADDRESS/255.255.255.0\" peer \"$INTERNAL_IP4_ADDRESS\" dev \"$TUNDEV\"\n";
  t += command + "$IPROUTE route replace \"$INTERNAL_IP4_PREFIX.0/255.255.255.0\" dev \"$TUNDEV\"\n";
  t += command + "$IPROUTE route flush cache\n";
  t += command + "msg2appl \"VL-VPN-connect\" \"" + id +
       "\" \"$INTERNAL_IP4_ADDRESS\" \"$VPNGATEWAY\" \"$INTERNAL_IP6_ADDRESS\"" + label + ";;\n";
  t += label + "reconnect)\n";
  t += command + "msg2appl \"VL-VPN-reconnect\" \"" + id + "\"" + label + ";;\n";
  t += label + "disconnect)\n";
  t += command + "msg2appl \"VL-VPN-disconnect\" \"" + id + "\"" + label + ";;\n";
  t += label + "*)\n" + label + ";;\n";
  t += "esac\nexit 0\n";
  return t;
}
