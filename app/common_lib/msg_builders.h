// Builders of the messages that many processes send. Each allocates the message, fills the control
// block and the body, sends it with release and returns the bytes written, -1 when the send failed
// (the buffer is released then), or 0 when the message could not be built.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// Union sizes (the body after the event byte).
inline constexpr uint16_t CC_COMMON_UNION_SIZE = 1985;
inline constexpr uint16_t CC_COMMON_INFO_UNION_SIZE = 10;
inline constexpr uint16_t CC_BRIDGE_COMMON_UNION_SIZE = 16;
inline constexpr uint16_t CC_IF_COMMON_UNION_SIZE = 42;
inline constexpr uint16_t CE_IF_COMMON_DATA_SIZE = 14;
inline constexpr uint16_t CC_DNS_COMMON_UNION_SIZE = 17;
inline constexpr uint16_t CC_IF_STATISTIC_KEY_SIZE = 31;
inline constexpr uint16_t CE_TCPDUMP_RECORD_SIZE = 24;
inline constexpr uint16_t CE_IP_COMMON_UNION_SIZE = 187;
inline constexpr uint16_t CE_IPV6_COMMON_UNION_SIZE = 255;
inline constexpr uint16_t CE_IPV6_COMMON_IF_NAME_SIZE = 20;  // at most 19 characters, zero-padded
inline constexpr uint16_t CC_DHCPV6_DP_RECORD_SIZE = 33;
inline constexpr uint16_t CC_IPTV_VL_CHECK_DATA_SIZE = 6;
inline constexpr uint16_t CE_TEST_REQ_COMMON_UNION_SIZE = 272;
inline constexpr uint16_t CC_SERVICE_COMMON_UNION_SIZE = 57;
inline constexpr uint16_t MC_SYSTEM_ERROR_BODY = 102;
inline constexpr uint16_t DEBUG_INFO_TRACE_BODY = 202;
inline constexpr unsigned MC_SYSTEM_ERROR_TEXT_MAX = 99;

// The board designation that prefixes system-error texts.
inline constexpr const char *BOARD_DESIGNATION = "ZER350_K710M";

int32_t send_cc_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl);
int32_t send_cc_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_common_info_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_bridge_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_if_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
// MSG_CE_IF_COMMON (177): the reports of the control processes of the base interfaces; the control
// block copied unchanged, the 14 data bytes (u32 pid, u32 wait status, type data) at 16..29.
int32_t send_ce_if_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *data);
int32_t send_cc_dns_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_dns(uint8_t event, uint8_t source, const void *record17);
int32_t send_cc_host(uint8_t event, uint8_t source, const void *record17);
int32_t send_cc_if_statistics(uint8_t event, const void *key31);
int32_t send_ce_tcpdump(uint8_t event, const void *record24);
// MSG_CE_IP_COMMON (175): the control block copied unchanged; with the union at bytes 16..202.
int32_t send_ce_ip_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl);
int32_t send_ce_ip_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
// MSG_CE_IPV6_COMMON (194): the control block copied unchanged. With the union (bytes 36..290) the
// interface name goes to bytes 16..35 (cut to 19 characters) and the sender is the own process.
int32_t send_ce_ipv6_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl);
int32_t send_ce_ipv6_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u,
                                       const char *if_name);
// MSG_CC_DHCPV6_DP (173): the control block copied unchanged, the 33-byte prefix record at 16..48.
int32_t send_cc_dhcpv6_dp(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *record33);
// MSG_CC_IPTV_VL_CHECK (167): header byte 9 the VL id, the others as create_msg sets them; the six
// bytes of DHCP option 143 at 16..21 when given (the answer of an IPTV line), else nothing.
int32_t send_cc_iptv_vl_check(uint8_t event, uint8_t dest, uint8_t vl, const void *option143);
int32_t send_msg_cc_reg_for_usb_dev_events(uint8_t reg, uint32_t kind, uint8_t port, uint8_t cls, uint8_t inst,
                                           uint8_t notify);
int32_t send_ce_test_req_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_service_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);

// MSG_DEBUG_INFO_TRACE to trace_ctrl: kind, data length + 1, data (at most 199 bytes), 0.
int32_t send_msg_debug_info_trace(uint8_t kind, const void *data, uint8_t length);

// MSG_MC_SYSTEM_ERROR to trace_ctrl, after a pause of 100 ms that gives the error log line time to
// reach its reader before main_ctrl acts on the report. A harness that feeds a module thousands of
// inputs a second sets the pause to 0 (system_error_set_pause_us).
int32_t __send_mc_system_error(uint8_t restart, uint8_t origin, uint8_t unused, uint8_t inst, const char *file,
                               int line, const char *text);
#define send_mc_system_error(restart, origin, inst, text) \
  __send_mc_system_error((restart), (origin), 0, (inst), __FILE__, __LINE__, (text))
void system_error_set_pause_us(uint32_t us);
