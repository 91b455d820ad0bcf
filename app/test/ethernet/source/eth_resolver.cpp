/*
 * Builds the argument vectors of arping and ndisc6 inside one caller-owned structure. The number
 * and interface words are first written into that structure's own buffers, and then apcArgv is
 * filled with pointers into them. The vector therefore points into the structure and is only
 * usable while the structure lives and stays in place.
 */
#include "test/ethernet/source/eth_resolver.h"

#include <cstdio>
#include <cstring>

bool eth_resolver_interface_ok(const char *name) {
  if (name == nullptr) return false;
  // strnlen reads at most 16 bytes, so a name of 16 or more characters counts as 16 and is refused
  // by the n > 15 test.
  const std::size_t n = strnlen(name, 16);
  if (n == 0 || n > 15 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = name[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

namespace {

bool begin(ETH_RESOLVER_ARGV_TYPE *out, uint8_t index, const char *interface) {
  // Zeroing comes before the check, so a refused name leaves every apcArgv pointer null. It also
  // gives acInterface its terminator, since at most 15 bytes are copied into 16.
  memset(out, 0, sizeof *out);
  if (!eth_resolver_interface_ok(interface)) return false;
  // An index of at most 255 needs three digits and the terminator, exactly the room of acIndex.
  snprintf(out->acIndex, sizeof out->acIndex, "%u", index);
  memcpy(out->acInterface, interface, strlen(interface));
  return true;
}

}  // namespace

bool eth_arping_argv(ETH_RESOLVER_ARGV_TYPE *out, uint8_t index, const char *interface, IP_ADDR_NUMB_TYPE own,
                     IP_ADDR_NUMB_TYPE target) {
  if (!begin(out, index, interface)) return false;
  ip_addr_numb_to_str(out->acOwn, &own);
  ip_addr_numb_to_str(out->acTarget, &target);
  const char *argv[] = {"arping", "-q",         "-c",         ETH_RESOLVER_ATTEMPTS, "-I", out->acInterface, "-s",
                        out->acOwn, "-Y", out->acIndex, "-Z", "0", out->acTarget, nullptr};
  static_assert(sizeof argv / sizeof argv[0] <= sizeof out->apcArgv / sizeof out->apcArgv[0]);
  memcpy(out->apcArgv, argv, sizeof argv);
  return true;
}

bool eth_ndisc6_argv(ETH_RESOLVER_ARGV_TYPE *out, uint8_t index, const char *interface,
                     const IPV6_ADDR_NUMB_TYPE &destination) {
  if (!begin(out, index, interface)) return false;
  ipv6_addr_numb_to_str(out->acTarget, &destination);
  const char *argv[] = {"ndisc6", "-1", "-q", "-i", "-r", ETH_RESOLVER_ATTEMPTS, "-t", out->acIndex, "-Z", "0",
                        out->acTarget, out->acInterface, nullptr};
  static_assert(sizeof argv / sizeof argv[0] <= sizeof out->apcArgv / sizeof out->apcArgv[0]);
  memcpy(out->apcArgv, argv, sizeof argv);
  return true;
}
