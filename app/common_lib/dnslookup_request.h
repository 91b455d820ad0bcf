// The request side of the name lookup: what a process calls to have the dnslookup process (19)
// resolve a host name for it. The calls only build MSG_CE_DNSLOOKUP_COMMON and send it; the answer
// comes back later in the caller's own message type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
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
// The same for a test: bTestIpType is the test's IP-type setting (1 IPv4, 2 IPv6, anything else
// both), written as lookup type 0, 1 or 2 into the lookup type and the record kind (an address
// lookup always). Nothing is checked.
int32_t dnslookup_send_msg_lookup_start_with_test_ip_type(uint8_t bTypeId, uint8_t bProcess, uint8_t bInstance,
                                                          const char *pcHost, uint8_t bTestIpType,
                                                          uint8_t boIpv6ServersOnly,
                                                          const DNSLOOKUP_LINE_DATA_TYPE *ptLine);
// Event 1: cancels the caller's lookup; the caller's stop indication follows.
int32_t dnslookup_send_msg_lookup_stop(uint8_t bTypeId, uint8_t bInstance);
// Event 2 to the dnslookup process itself: the resolver thread of the caller's lookup has ended.
// Sent from that thread, into the process's own queue only.
int32_t dnslookup_send_msg_lookup_done(uint8_t bTypeId, uint8_t bInstance);

// Record kinds (request byte 332); any other value is an address lookup.
inline constexpr uint8_t DNSLOOKUP_KIND_SRV = 3;
inline constexpr uint8_t DNSLOOKUP_KIND_NAPTR = 4;

// Result codes of a family.
enum DNSLOOKUP_CODE_TYPE : uint8_t {
  DNSLOOKUP_CODE_FOUND = 0,  // also: nothing was tried for this family
  DNSLOOKUP_CODE_NO_A = 46,
  DNSLOOKUP_CODE_NO_IPV4_SERVER = 47,
  DNSLOOKUP_CODE_NO_AAAA = 48,
  DNSLOOKUP_CODE_NO_SERVER = 49,
  DNSLOOKUP_CODE_TIMED_OUT = 50,
  DNSLOOKUP_CODE_FAILED = 52,
  DNSLOOKUP_CODE_OTHER = 53,
  DNSLOOKUP_CODE_NOT_STARTED = 75,
};

// NAPTR flag of the chosen record (result byte 105).
inline constexpr uint8_t DNSLOOKUP_NAPTR_FLAG_A = 2;
inline constexpr uint8_t DNSLOOKUP_NAPTR_FLAG_S = 3;
inline constexpr uint8_t DNSLOOKUP_NAPTR_NONE = 5;
// Transport of the chosen NAPTR record (result byte 186).
inline constexpr uint8_t DNSLOOKUP_TRANSPORT_SIP_UDP = 0;
inline constexpr uint8_t DNSLOOKUP_TRANSPORT_SIP_TCP = 1;
inline constexpr uint8_t DNSLOOKUP_TRANSPORT_SIPS_TCP = 3;
inline constexpr uint8_t DNSLOOKUP_TRANSPORT_OTHER = 4;

// The result of a lookup (187 bytes), copied whole into the answer to the caller.
struct DNSLOOKUP_RESULT_TYPE {
  char acHost[DNSLOOKUP_HOST_SIZE];  // 0
  uint8_t eLookupType;               // 80
  uint8_t boIpv6Found;               // 81
  uint8_t bIpv6Code;                 // 82
  IPV6_ADDR_NUMB_TYPE tIpv6;         // 83
  uint8_t boIpv4Found;               // 99
  uint8_t bIpv4Code;                 // 100
  IP_ADDR_NUMB_TYPE tIpv4;           // 101
  uint8_t bNaptrFlag;                // 105
  char acNaptrReplacement[DNSLOOKUP_HOST_SIZE];  // 106
  uint8_t bNaptrTransport;           // 186
};
static_assert(sizeof(DNSLOOKUP_RESULT_TYPE) == 187);
RECORD_OFFSET(DNSLOOKUP_RESULT_TYPE, tIpv6, 83);
RECORD_OFFSET(DNSLOOKUP_RESULT_TYPE, tIpv4, 101);
RECORD_OFFSET(DNSLOOKUP_RESULT_TYPE, acNaptrReplacement, 106);
RECORD_OFFSET(DNSLOOKUP_RESULT_TYPE, bNaptrTransport, 186);

// Forwards a test's lookup result to the menu: MSG_MC_TEST record 53 with the 187 bytes for the test
// index given, each 16-bit group of a found IPv6 address in little-endian order.
int32_t dnslookup_send_msg_mc_results(const DNSLOOKUP_RESULT_TYPE *ptResult, uint8_t bTestIndex);
inline constexpr uint8_t DNSLOOKUP_MC_TEST_RECORD = 53;
