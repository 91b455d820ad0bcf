// The request side of the name lookup: what a process calls to have the dnslookup process (19)
// resolve a host name for it. The calls only build MSG_CE_DNSLOOKUP_COMMON and send it; the answer
// comes back later in the caller's own message type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/ip_addr_func.h"

// Caller kinds (bTypeId).
inline constexpr uint8_t DNSLOOKUP_CALLER_VL = 1;
inline constexpr uint8_t DNSLOOKUP_CALLER_SERVICE = 2;
inline constexpr uint8_t DNSLOOKUP_CALLER_TEST = 3;
inline constexpr uint8_t DNSLOOKUP_CALLER_TR069 = 11;

// Lookup types (eLookupType).
inline constexpr uint8_t DNSLOOKUP_IPV4 = 0;
inline constexpr uint8_t DNSLOOKUP_IPV6 = 1;
inline constexpr uint8_t DNSLOOKUP_BOTH = 2;

inline constexpr std::size_t DNSLOOKUP_HOST_SIZE = 80;
inline constexpr uint16_t DNSLOOKUP_REQUEST_BODY = 318;
inline constexpr std::size_t DNSLOOKUP_IPV6_RECORDS_SIZE = 4 * 33;
inline constexpr std::size_t DNSLOOKUP_IFNAME_SIZE = 20;

// Message offsets of the request (event 0 start, 1 stop).
inline constexpr uint16_t DNSLOOKUP_REQ_HOST = 16;
inline constexpr uint16_t DNSLOOKUP_REQ_LOOKUP_TYPE = 96;
inline constexpr uint16_t DNSLOOKUP_REQ_CALLER_KIND = 97;  // u32
inline constexpr uint16_t DNSLOOKUP_REQ_PROCESS = 101;
inline constexpr uint16_t DNSLOOKUP_REQ_INSTANCE = 102;
inline constexpr uint16_t DNSLOOKUP_REQ_IPV6_ONLY = 103;
inline constexpr uint16_t DNSLOOKUP_REQ_IPV6_SERVERS = 104;
inline constexpr uint16_t DNSLOOKUP_REQ_IPV4_SERVERS = 152;
inline constexpr uint16_t DNSLOOKUP_REQ_IPV6_RECORDS = 160;
inline constexpr uint16_t DNSLOOKUP_REQ_LINK_LOCAL = 292;
inline constexpr uint16_t DNSLOOKUP_REQ_IFNAME = 308;
inline constexpr uint16_t DNSLOOKUP_REQ_OWN_IPV4 = 328;
inline constexpr uint16_t DNSLOOKUP_REQ_RECORD_KIND = 332;

// The line's addresses that the lookup works with; absent entries all zero.
struct DNSLOOKUP_LINE_DATA_TYPE {
  IPV6_ADDR_NUMB_TYPE atIpv6Servers[3];
  IP_ADDR_NUMB_TYPE atIpv4Servers[2];
  uint8_t abIpv6Records[DNSLOOKUP_IPV6_RECORDS_SIZE];  // the interface's four 33-byte address records
  IPV6_ADDR_NUMB_TYPE tLinkLocal;
  char acIfName[DNSLOOKUP_IFNAME_SIZE];
  IP_ADDR_NUMB_TYPE tOwnIpv4;
};

// Event 0 with every field at its place. A caller kind other than 1, 2, 3 or 11 is logged
// ("unknown bTypeId %d") and a lookup type of 3 or more ("unknown eLookupType %d"); nothing is sent
// then and the result is 0. The host name is cut to 79 characters. Otherwise what the send returned.
int32_t dnslookup_send_msg_lookup_start(uint8_t bTypeId, uint8_t bProcess, uint8_t bInstance, const char *pcHost,
                                        uint8_t eLookupType, uint8_t boIpv6ServersOnly,
                                        const DNSLOOKUP_LINE_DATA_TYPE *ptLine, uint8_t bRecordKind);
// Event 1: cancels the caller's lookup; the caller's stop indication follows.
int32_t dnslookup_send_msg_lookup_stop(uint8_t bTypeId, uint8_t bInstance);
