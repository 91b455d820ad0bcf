/*
 * Builds and sends the system's fixed-layout messages. Most senders pick a constant BUILD_TYPE
 * that gives the message type, the body length, where the caller's bytes go and how the control
 * block is set. build allocates the message, writes the event into body byte 0 and copies the
 * bytes; send_and_release queues the message or frees it when the send fails. Senders with extra
 * fields build first and patch the message before sending. A failed allocation sends nothing and
 * returns 0.
 */
#include "common_lib/msg_builders.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error_report.h"

namespace {

// How build sets the control block: OwnSender copies the caller's block and then names this
// process as sender, Unchanged copies the caller's block as given, and Defaults ignores it and
// keeps what create_msg set.
enum class Ctrl { OwnSender, Unchanged, Defaults };

struct BUILD_TYPE {
  uint16_t type;
  uint16_t body;       // body length, event byte included
  uint16_t union_off;  // body offset of the caller's bytes
  uint16_t union_len;
  Ctrl ctrl;
};

// Sends the message and releases it when the send failed: the builder allocated it.
int32_t send_and_release(uint8_t dest, LX_MSG_TYPE *m) {
  const int32_t r = __snd_msg(dest, &m, 1);
  // Only a failed send releases the message; after a successful one the message is not touched
  // again here.
  if (r < 0) release_msg(&m);
  return r;
}

LX_MSG_TYPE *build(const BUILD_TYPE &b, uint8_t event, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  LX_MSG_TYPE *m = create_msg(b.type, b.body);
  if (m == nullptr) return nullptr;
  // A NULL ctrl leaves the block as create_msg made it in every mode, though OwnSender still sets
  // the sender.
  if (b.ctrl != Ctrl::Defaults && ctrl != nullptr) m->tCtrl = *ctrl;
  if (b.ctrl == Ctrl::OwnSender) m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->abBody[0] = event;
  // A NULL u or a zero union_len copies nothing, so the body past the event stays as create_msg
  // left it; CE_IPV6 uses union_len 0 for the senders without data.
  if (u != nullptr && b.union_len > 0) memcpy(&m->abBody[b.union_off], u, b.union_len);
  return m;
}

int32_t build_and_send(const BUILD_TYPE &b, uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl,
                       const void *u) {
  LX_MSG_TYPE *m = build(b, event, ctrl, u);
  // The result of the send, or 0 when the message could not be allocated.
  return m != nullptr ? send_and_release(dest, m) : 0;
}

constexpr BUILD_TYPE CC_COMMON{MSG_CC_COMMON, 1986, 1, CC_COMMON_UNION_SIZE, Ctrl::OwnSender};
constexpr BUILD_TYPE CC_COMMON_INFO{MSG_CC_COMMON_INFO, 11, 1, CC_COMMON_INFO_UNION_SIZE, Ctrl::OwnSender};
constexpr BUILD_TYPE CC_BRIDGE{MSG_CC_BRIDGE_COMMON, 17, 1, CC_BRIDGE_COMMON_UNION_SIZE, Ctrl::Unchanged};
constexpr BUILD_TYPE CC_IF{MSG_CC_IF_COMMON, 43, 1, CC_IF_COMMON_UNION_SIZE, Ctrl::Unchanged};
constexpr BUILD_TYPE CE_IF{MSG_CE_IF_COMMON, 15, 1, CE_IF_COMMON_DATA_SIZE, Ctrl::Unchanged};
constexpr BUILD_TYPE CC_DNS{MSG_CC_DNS_COMMON, 18, 1, CC_DNS_COMMON_UNION_SIZE, Ctrl::Unchanged};
constexpr BUILD_TYPE CC_DNS_DEFAULT{MSG_CC_DNS_COMMON, 18, 1, CC_DNS_COMMON_UNION_SIZE, Ctrl::Defaults};
constexpr BUILD_TYPE CC_IF_STAT{MSG_CC_IF_STATISTIC, 32, 1, CC_IF_STATISTIC_KEY_SIZE, Ctrl::Defaults};
constexpr BUILD_TYPE CE_TCPDUMP{MSG_CE_TCPDUMP_COMMON, 25, 1, CE_TCPDUMP_RECORD_SIZE, Ctrl::Defaults};
// The test request keeps one spare byte after the event: its 272 bytes start at message byte 17.
constexpr BUILD_TYPE CE_TEST_REQ{MSG_CE_TEST_REQ_COMMON, 274, 2, CE_TEST_REQ_COMMON_UNION_SIZE, Ctrl::OwnSender};
constexpr BUILD_TYPE CE_IP{MSG_CE_IP_COMMON, 1 + CE_IP_COMMON_UNION_SIZE, 1, CE_IP_COMMON_UNION_SIZE, Ctrl::Unchanged};
// The body holds the event, an interface name of CE_IPV6_COMMON_IF_NAME_SIZE bytes and then the
// union, so the caller's bytes start after the name.
constexpr BUILD_TYPE CE_IPV6{MSG_CE_IPV6_COMMON, 1 + CE_IPV6_COMMON_IF_NAME_SIZE + CE_IPV6_COMMON_UNION_SIZE,
                             1 + CE_IPV6_COMMON_IF_NAME_SIZE, 0, Ctrl::Unchanged};
constexpr BUILD_TYPE CE_IPV6_UNION{CE_IPV6.type, CE_IPV6.body, CE_IPV6.union_off, CE_IPV6_COMMON_UNION_SIZE,
                                   Ctrl::OwnSender};
constexpr BUILD_TYPE CC_DHCPV6_DP{MSG_CC_DHCPV6_DP, 1 + CC_DHCPV6_DP_RECORD_SIZE, 1, CC_DHCPV6_DP_RECORD_SIZE,
                                  Ctrl::Unchanged};
constexpr BUILD_TYPE CC_IPTV{MSG_CC_IPTV_VL_CHECK, 1 + CC_IPTV_VL_CHECK_DATA_SIZE, 1, CC_IPTV_VL_CHECK_DATA_SIZE,
                             Ctrl::Defaults};
constexpr BUILD_TYPE CC_SERVICE{MSG_CC_SERVICE_COMMON, 58, 1, CC_SERVICE_COMMON_UNION_SIZE, Ctrl::Unchanged};

int32_t send_dns_record(uint8_t event, uint8_t source, const void *record17) {
  // DNS and host records go out with the given source as sender instead of this process, always to
  // IPC_DNS_CTRL.
  LX_MSG_TYPE *m = create_msg(CC_DNS_DEFAULT.type, CC_DNS_DEFAULT.body);
  if (m == nullptr) return 0;
  m->tCtrl.eSender = source;
  m->abBody[0] = event;
  if (record17 != nullptr) memcpy(&m->abBody[1], record17, CC_DNS_COMMON_UNION_SIZE);
  return send_and_release(IPC_DNS_CTRL, m);
}

}  // namespace

int32_t send_cc_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl) {
  return build_and_send(CC_COMMON, event, dest, ctrl, nullptr);
}
int32_t send_cc_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CC_COMMON, event, dest, ctrl, u);
}
int32_t send_cc_common_info_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CC_COMMON_INFO, event, dest, ctrl, u);
}
int32_t send_cc_bridge_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CC_BRIDGE, event, dest, ctrl, u);
}
int32_t send_cc_if_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CC_IF, event, dest, ctrl, u);
}
int32_t send_ce_if_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *data) {
  return build_and_send(CE_IF, event, dest, ctrl, data);
}
int32_t send_cc_dns_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CC_DNS, event, dest, ctrl, u);
}
int32_t send_cc_dns(uint8_t event, uint8_t source, const void *record17) {
  return send_dns_record(event, source, record17);
}
int32_t send_cc_host(uint8_t event, uint8_t source, const void *record17) {
  return send_dns_record(event, source, record17);
}
int32_t send_cc_if_statistics(uint8_t event, const void *key31) {
  return build_and_send(CC_IF_STAT, event, IPC_HAL_CTRL, nullptr, key31);
}
int32_t send_ce_tcpdump(uint8_t event, const void *record24) {
  return build_and_send(CE_TCPDUMP, event, IPC_TCPDUMP, nullptr, record24);
}
int32_t send_ce_ip_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl) {
  return build_and_send(CE_IP, event, dest, ctrl, nullptr);
}
int32_t send_ce_ip_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CE_IP, event, dest, ctrl, u);
}
int32_t send_ce_ipv6_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl) {
  return build_and_send(CE_IPV6, event, dest, ctrl, nullptr);
}
int32_t send_ce_ipv6_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u,
                                       const char *if_name) {
  LX_MSG_TYPE *m = build(CE_IPV6_UNION, event, ctrl, u);
  if (m == nullptr) return 0;
  // The name is written after build copied the union and takes at most CE_IPV6_COMMON_IF_NAME_SIZE
  // - 1 characters, so it stays in front of the union bytes.
  if (if_name != nullptr) strncpy(reinterpret_cast<char *>(&m->abBody[1]), if_name, CE_IPV6_COMMON_IF_NAME_SIZE - 1);
  return send_and_release(dest, m);
}
int32_t send_cc_dhcpv6_dp(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *record33) {
  return build_and_send(CC_DHCPV6_DP, event, dest, ctrl, record33);
}
int32_t send_cc_iptv_vl_check(uint8_t event, uint8_t dest, uint8_t vl, const void *option143) {
  LX_MSG_TYPE *m = build(CC_IPTV, event, nullptr, option143);
  if (m == nullptr) return 0;
  // The line number goes into the control block that the Defaults mode left untouched.
  m->tCtrl.bVlId = vl;
  return send_and_release(dest, m);
}
int32_t send_ce_test_req_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CE_TEST_REQ, event, dest, ctrl, u);
}
int32_t send_cc_service_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u) {
  return build_and_send(CC_SERVICE, event, dest, ctrl, u);
}

int32_t send_msg_cc_reg_for_usb_dev_events(uint8_t reg, uint32_t kind, uint8_t port, uint8_t cls, uint8_t inst,
                                           uint8_t notify) {
  // Seven body bytes: reg, port, kind in bytes 2 to 5 as put_be32 writes it, then notify; the
  // class and instance go in the control block.
  LX_MSG_TYPE *m = create_msg(MSG_CC_REG_FOR_USB_DEV_EVENTS, 7);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = cls;
  m->tCtrl.bInstId = inst;
  m->abBody[0] = reg;
  m->abBody[1] = port;
  put_be32(&m->abBody[2], kind);
  m->abBody[6] = notify;
  return send_and_release(IPC_EVENT, m);
}

int32_t send_msg_debug_info_trace(uint8_t kind, const void *data, uint8_t length) {
  // The clamp leaves room for the kind byte, the length byte and the terminating zero: data of
  // length n fills body bytes 2 to n+1 and the zero goes to n+2, at most DEBUG_INFO_TRACE_BODY -
  // 1.
  if (length > DEBUG_INFO_TRACE_BODY - 3) length = DEBUG_INFO_TRACE_BODY - 3;
  LX_MSG_TYPE *m = create_msg(MSG_DEBUG_INFO_TRACE, DEBUG_INFO_TRACE_BODY);
  if (m == nullptr) return 0;
  m->abBody[0] = kind;
  // The length byte counts the terminating zero: 5 data bytes give 6.
  m->abBody[1] = static_cast<uint8_t>(length + 1);
  if (data != nullptr && length > 0) memcpy(&m->abBody[2], data, length);
  m->abBody[2 + length] = 0;
  return send_and_release(IPC_TRACE_CTRL, m);
}

namespace {
// Pause before every system-error message, 100000 microseconds (0.1 s) unless set otherwise;
// system_error_set_pause_us(0) skips it.
uint32_t g_system_error_pause_us = 100000;
}

void system_error_set_pause_us(uint32_t us) { g_system_error_pause_us = us; }

int32_t __send_mc_system_error(uint8_t restart, uint8_t origin, uint8_t /*unused*/, uint8_t inst, const char *file,
                               int line, const char *text) {
  error_report(7, 0, "%s( origin:%d, restart:%d ): caller %s:%d", "__send_mc_system_error", origin, restart,
               file ? file : "", line);
  // The report is logged and the pause taken before the message is allocated, so the caller is
  // logged even when the allocation fails.
  if (g_system_error_pause_us != 0) usleep(g_system_error_pause_us);
  LX_MSG_TYPE *m = create_msg(MSG_MC_SYSTEM_ERROR, MC_SYSTEM_ERROR_BODY);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = 4;
  m->tCtrl.bInstId = inst;
  m->abBody[0] = origin;
  m->abBody[1] = restart;
  char *t = reinterpret_cast<char *>(&m->abBody[2]);
  if (text != nullptr) {
    // The text starts at body byte 2, and snprintf cuts it to MC_SYSTEM_ERROR_TEXT_MAX characters
    // plus its NUL; without a text, the caller's file and line take its place.
    snprintf(t, MC_SYSTEM_ERROR_TEXT_MAX + 1, "%s - %s", BOARD_DESIGNATION, text);
  } else {
    snprintf(t, MC_SYSTEM_ERROR_TEXT_MAX + 1, "%s - caller %s:%d", BOARD_DESIGNATION, file ? file : "", line);
  }
  return send_and_release(IPC_TRACE_CTRL, m);
}
