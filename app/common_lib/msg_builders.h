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
inline constexpr uint16_t CC_DNS_COMMON_UNION_SIZE = 17;
inline constexpr uint16_t CC_IF_STATISTIC_KEY_SIZE = 31;
inline constexpr uint16_t CE_TCPDUMP_RECORD_SIZE = 24;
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
int32_t send_cc_dns_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_dns(uint8_t event, uint8_t source, const void *record17);
int32_t send_cc_host(uint8_t event, uint8_t source, const void *record17);
int32_t send_cc_if_statistics(uint8_t event, const void *key31);
int32_t send_ce_tcpdump(uint8_t event, const void *record24);
int32_t send_msg_cc_reg_for_usb_dev_events(uint8_t reg, uint32_t kind, uint8_t port, uint8_t cls, uint8_t inst,
                                           uint8_t notify);
int32_t send_ce_test_req_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
int32_t send_cc_service_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);

// MSG_DEBUG_INFO_TRACE to trace_ctrl: kind, data length + 1, data (at most 199 bytes), 0.
int32_t send_msg_debug_info_trace(uint8_t kind, const void *data, uint8_t length);

int32_t __send_mc_system_error(uint8_t restart, uint8_t origin, uint8_t unused, uint8_t inst, const char *file,
                               int line, const char *text);
#define send_mc_system_error(restart, origin, inst, text) \
  __send_mc_system_error((restart), (origin), 0, (inst), __FILE__, __LINE__, (text))
