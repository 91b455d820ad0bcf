// ipv6e_ctrl: the meeting point of the IPv6 events about an interface.
//
// Address reports of netlink_ctrl, the router-advertisement contents of radvdump and the DHCPv6
// client's results arrive here as MSG_CE_IPV6_COMMON with the interface name; they are passed to
// every registrant of that interface whose mode asks for them, addressed to its process, service and
// virtual line. Users register an interface with request_radvdump; radvdump runs under a ctrl
// process from the first registration until the last one is removed.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "kerdosem/source/messages.h"
#include "networking/ip/include/ipv6e_msgs.h"

// MSG_CE_IPV6E_RADVDUMP (195): the radvdump supervisor's reports; 9-byte body.
enum CE_IPV6E_RADVDUMP_EVENT_TYPE : uint8_t {
  IPV6E_RADVDUMP_STARTED = 0,  // bytes 16..19 pid
  IPV6E_RADVDUMP_ENDED = 1,    // bytes 16..19 pid, 20..23 the raw wait status
};
inline constexpr uint16_t CE_IPV6E_RADVDUMP_BODY = 9;

// The process's state cleared (no registration, no radvdump); one message handled, which the
// caller releases.
void ipv6e_init();
void ipv6e_evaluate_msg(LX_MSG_TYPE **msg);

// Row 25's main; never returns.
void ipv6_event_ctrl_message_evaluation();
