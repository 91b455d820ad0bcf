// The line modules that run an outside program for their VL: MAC announcing (slot 5, arping), NTP
// (slot 6, ntpclient), the VPN client (slot 13, vpnc), BGP (zebra, bgpd) and the update checks
// (ncftpls, ncftpget); the program runs under a control process that reports its start and its end
// to vl_ctrl as MSG_CE_VL_COMMON events.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common_lib/ip_addr_func.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"

struct VL_CTX_TYPE;

// ---- the program of a module on one VL ----

struct VL_PROGRAM_TYPE {
  const char *pcFunction;        // the module's function name for the log texts
  const char *pcTag;             // "MAC", "NTP", "VPN"
  const char *const *ppcArgv;    // the program and its arguments, NULL-ended
  uint8_t bStarted, bEnded;      // the MSG_CE_VL_COMMON events of the control process
  uint8_t boKeepOutput;          // 0: standard output and error go to /dev/null
  // In the program process when the exec failed (after the log line), or NULL.
  void (*fpExecFailed)(uint8_t vl);
  // "NAME=value" entries added to the program's environment (NULL-ended), or NULL.
  const char *const *ppcEnv;
};

// Starts the program for the current VL under a control process, kept in the record.
void vl_program_start(VL_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, const VL_PROGRAM_TYPE *p);
// SIGTERM to the program (only to the child of the run's control process); when its pid is not
// reported yet, it is stopped as soon as it is.
void vl_program_stop(PROGRAM_RECORD_TYPE *run);
// The "started" event of the current message: its pid is kept. False (logged) when it names no
// program of the run's control process.
bool vl_program_started(VL_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, const char *tag, const char *function);
// The "ended" event of the current message: the control process is collected and the run cleared;
// the program's raw wait status in *status. False (logged, nothing changed) for an end that is not
// of the run's program.
bool vl_program_ended(VL_CTX_TYPE &ctx, PROGRAM_RECORD_TYPE *run, int *status, const char *tag, const char *function);

// Arms a module's timer: a running one is stopped first; the timer id, the VL in byte 2, byte 3 0.
void vl_module_arm_timer(VL_CTX_TYPE &ctx, TIMER_HANDLE_TYPE *t, uint8_t id, uint32_t seconds);
void vl_module_stop_timer(TIMER_HANDLE_TYPE *t);
// The timer id of a handle (byte 0 and 1, big-endian).
uint16_t vl_module_timer_id(const TIMER_HANDLE_TYPE *t);
// The current message is the expiry of the module's running timer (all 13 bytes of the handle).
bool vl_module_own_expiry(VL_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE *t);

// ---- the modules ----

void reg_vl_module_mac_announcing_sm(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_mac_announcing_timer(VL_CTX_TYPE &ctx);
void reg_vl_module_ntp_sm(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_ntp_timer(VL_CTX_TYPE &ctx);
void reg_vl_module_vpn_client_sm(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_vpn_client_timer(VL_CTX_TYPE &ctx);

// arping's argument vector for an interface, a line address and its netmask: one unsolicited
// ARP to the subnet's broadcast address.
std::vector<std::string> vl_arping_argv(const char *ifname, const IP_ADDR_NUMB_TYPE &addr,
                                        const IP_ADDR_NUMB_TYPE &netmask);
// ntpclient's argument vector for the time server of the date-and-time record (81 bytes); empty
// for an address type that names no server.
std::vector<std::string> vl_ntpclient_argv(const uint8_t *date_time);

// ---- the VPN client's files and reports ----

inline constexpr std::size_t VL_VPN_RECORD_SIZE = 42;  // MSG_MC_COMMON_VL event 2 from body byte 1
// MSG_2_APPL of the tunnel script: the 25-byte fields from byte 16 (event, VL, internal IPv4,
// gateway, internal IPv6), then 40-byte fields for an IPv6 gateway and internal address whose text
// does not fit in 24 characters.
inline constexpr std::size_t VL_MSG2APPL_WIDE_GATEWAY_AT = MSG_2_APPL_WIDE_FIELD_OFFSET[0];
inline constexpr std::size_t VL_MSG2APPL_WIDE_IPV6_AT = MSG_2_APPL_WIDE_FIELD_OFFSET[1];
inline constexpr std::size_t VL_MSG2APPL_WIDE_SIZE = MSG_2_APPL_WIDE_FIELD_SIZE;

// The report of a "VL-VPN-connect" (tunnel connected, its addresses) built from the message; texts
// that are no address of their family are logged and left out.
void vl_vpn_connect_record(const LX_MSG_TYPE *m, uint8_t record[VL_VPN_RECORD_SIZE]);

// The VPN settings of a management profile (442-byte record), texts cut at the first control
// character.
struct VL_VPN_SETTINGS_TYPE {
  bool boGatewayOk;        // address type 0, 1 or 2
  uint8_t bGatewayType;
  std::string sGateway;    // as vpnc takes it: "a.b.c.d", "[xxxx:...:xxxx]" or the name
  uint16_t wLocalPort;
  std::string sId, sSecret, sUser, sPassword;
};
VL_VPN_SETTINGS_TYPE vl_vpn_settings(const uint8_t *management_profile);
// vpnc's configuration file and the tunnel script for a VL.
std::string vl_vpn_config_text(const VL_VPN_SETTINGS_TYPE &s, const IP_ADDR_NUMB_TYPE &local,
                               const std::string &script_path);
std::string vl_vpn_script_text(uint8_t vl);
