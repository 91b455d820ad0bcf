// IPv4 and IPv6 addresses: the numeric form carried in messages and configuration, and their texts.
//
// IPv4: 4 bytes with the first octet in byte 3 and the last in byte 0 (a.b.c.d is stored d, c, b,
// a); text "%u.%u.%u.%u". IPv6: 16 bytes in network order; text always the full form of eight
// groups of four lowercase hexadecimal digits (39 characters, never "::"). All zero means no
// address for both. Pure functions without state.
#pragma once

#include <cstddef>
#include <cstdint>

struct IP_ADDR_NUMB_TYPE {
  uint8_t abAddr[4];  // [0] last octet ... [3] first octet
};
static_assert(sizeof(IP_ADDR_NUMB_TYPE) == 4);

struct IPV6_ADDR_NUMB_TYPE {
  uint8_t abAddr[16];  // network order
};
static_assert(sizeof(IPV6_ADDR_NUMB_TYPE) == 16);

extern const IP_ADDR_NUMB_TYPE tNoIpAddrNumb;      // 0.0.0.0
extern const IPV6_ADDR_NUMB_TYPE tNoIpV6AddrNumb;  // all zero
extern const char tNoIpV6AddrNumbStr[];            // "0000:0000:0000:0000:0000:0000:0000:0000"

// Output buffer sizes, with the terminating zero.
inline constexpr std::size_t IP_ADDR_STR_SIZE = 16;
inline constexpr std::size_t IPV6_ADDR_STR_SIZE = 40;
inline constexpr std::size_t IPV6_ADDR_FULL_STR_LEN = 39;
inline constexpr std::size_t CIDR_STR_SIZE = 3;

// "%u.%u.%u.%u" of bytes 3, 2, 1, 0 into out (IP_ADDR_STR_SIZE bytes).
void ip_addr_numb_to_str(char *out, const IP_ADDR_NUMB_TYPE *ptAddr);
// Four numbers separated by dots, each reduced to 8 bits; an empty text or one without four
// numbers gives tNoIpAddrNumb. Text after the fourth number is ignored.
void ip_addr_str_to_numb(IP_ADDR_NUMB_TYPE *out, const char *text);
bool ip_address_is_valid(const IP_ADDR_NUMB_TYPE *ptAddr);
// a and b are equal in every bit set in the mask.
bool ip_address_is_in_same_subnet(const IP_ADDR_NUMB_TYPE *a, const IP_ADDR_NUMB_TYPE *b,
                                  const IP_ADDR_NUMB_TYPE *mask);
// The prefix length of the mask as "%u", counted from the first octet up to the first byte that is
// not a contiguous mask byte (255.0.255.0 gives 8). out holds CIDR_STR_SIZE bytes.
void ip_addr_numb_to_cidr_netmask_str(char *out, const IP_ADDR_NUMB_TYPE *ptMask);

// The full form into out (IPV6_ADDR_STR_SIZE bytes).
void ipv6_addr_numb_to_str(char *out, const IPV6_ADDR_NUMB_TYPE *ptAddr);
// The full form (39 characters) or a shortened one (2 to 38 characters, expanded first); any other
// length is logged and gives tNoIpV6AddrNumb. Groups that cannot be parsed are 0.
void ipv6_addr_str_to_numb(IPV6_ADDR_NUMB_TYPE *out, const char *text);
// Rewrites an IPv6 text in the full form into out (IPV6_ADDR_STR_SIZE bytes); after a failure
// (logged) out holds the all-zero form.
void ipv6_addr_expand_numb_str(char *out, const char *text);
// The number of ':' in the text, less 2 when it contains "::".
int ipV6SingleColons(const char *text);
bool ipv6_address_is_valid(const IPV6_ADDR_NUMB_TYPE *ptAddr);

// The number of ':' in the text.
int ipv6_count_colons(const char *text);
// Writes an IPv6 text compressed into out (IPV6_ADDR_STR_SIZE bytes): expanded first, the longest
// run of zero groups (the first of equal runs) as "::", the other groups without leading zeros.
void ipv6_addr_compress_numb_str(char *out, const char *text);

// A MAC address text "%02X:%02X:%02X:%02X:%02X:%02X" into 6 bytes; 6 zero bytes for an empty or
// unreadable text.
void mac_addr_str_to_numb(uint8_t out[6], const char *text);
