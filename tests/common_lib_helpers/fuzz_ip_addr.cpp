// Fuzz target: arbitrary text as an IPv4, IPv6 or MAC address from configuration, a peer or a
// program's output. Every conversion stays within its output buffer, and a value converted to text
// and back is the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "common_lib/ip_addr_func.h"

namespace {

constexpr size_t MAX_TEXT = 256;

void check_ipv4(const char *text) {
  IP_ADDR_NUMB_TYPE a;
  ip_addr_str_to_numb(&a, text);
  char s[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(s, &a);
  IP_ADDR_NUMB_TYPE b;
  ip_addr_str_to_numb(&b, s);
  if (memcmp(&a, &b, sizeof a) != 0) abort();
  char cidr[CIDR_STR_SIZE];
  ip_addr_numb_to_cidr_netmask_str(cidr, &a);
  if (atoi(cidr) > 32) abort();
  if (!ip_address_is_in_same_subnet(&a, &a, &a)) abort();
}

void check_ipv6(const char *text) {
  const size_t len = strlen(text);
  char full[IPV6_ADDR_STR_SIZE];
  ipv6_addr_expand_numb_str(full, text);
  if (strlen(full) != IPV6_ADDR_FULL_STR_LEN) abort();

  IPV6_ADDR_NUMB_TYPE a;
  ipv6_addr_str_to_numb(&a, text);
  if (len >= 2 && len < IPV6_ADDR_FULL_STR_LEN) {
    IPV6_ADDR_NUMB_TYPE e;
    ipv6_addr_str_to_numb(&e, full);
    if (memcmp(&a, &e, sizeof a) != 0) abort();  // a short text reads as its full form
  }
  char s[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(s, &a);
  IPV6_ADDR_NUMB_TYPE b;
  ipv6_addr_str_to_numb(&b, s);
  if (memcmp(&a, &b, sizeof a) != 0) abort();

  char compressed[IPV6_ADDR_STR_SIZE];
  ipv6_addr_compress_numb_str(compressed, text);
  if (strlen(compressed) > IPV6_ADDR_FULL_STR_LEN) abort();
  IPV6_ADDR_NUMB_TYPE c;
  IPV6_ADDR_NUMB_TYPE f;
  ipv6_addr_str_to_numb(&c, compressed);
  ipv6_addr_str_to_numb(&f, full);
  if (memcmp(&c, &f, sizeof c) != 0) abort();  // the compressed form names the same address
  ipV6SingleColons(text);
}

void check_mac(const char *text) {
  uint8_t a[6];
  mac_addr_str_to_numb(a, text);
  char s[18];
  snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  uint8_t b[6];
  mac_addr_str_to_numb(b, s);
  if (memcmp(a, b, sizeof a) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size < MAX_TEXT ? size : MAX_TEXT);
  check_ipv4(text.c_str());
  check_ipv6(text.c_str());
  check_mac(text.c_str());
  return 0;
}
