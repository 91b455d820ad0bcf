/*
 * Turns "ADDR:PORT" text into an IPv4 socket address, splitting at the last colon; on any failure
 * it returns false and leaves the output untouched.
 */
#include "udp_endpoint.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace atmoam {

bool parse_endpoint(const char *text, sockaddr_in *out) {
  const char *colon = strrchr(text, ':');
  if (colon == nullptr) return false;
  const std::string addr(text, colon);
  char *end = nullptr;
  errno = 0;
  const unsigned long port = strtoul(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || errno != 0 || port == 0 || port > 65535) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) return false;
  *out = a;
  return true;
}

}  // namespace atmoam
