// The server string of the transfer tests (test_server_string.h).
#include "test/core/source/test_server_string.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The port text from p up to the next ":" (or the end): 0 when empty; -1 when it names no port.
long port_of(const char *p) {
  // The buffer is as large as the whole server string field, because the port text is always cut
  // from a host part of at most that size.
  char digits[TEST_SERVER_STRING_SIZE + 1];
  std::size_t n = strcspn(p, ":");
  memcpy(digits, p, n);
  digits[n] = '\0';
  // An empty port text, as in "files.example.test:", counts as no port and leaves wPort at 0.
  if (n == 0) return 0;
  char *end = nullptr;
  const long v = strtol(digits, &end, 10);
  // Only digits that fill the whole text up to ":" and give 1..65535 are a port. For example
  // "8080" gives 8080, while "80x", "0" and "70000" all give -1.
  if (end == digits || *end != '\0' || v < 1 || v > 65535) return -1;
  return v;
}

// Four decimal numbers of 0..255 joined by dots.
bool dotted_quad(const char *p) {
  for (int i = 0; i < 4; ++i) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    char *end = nullptr;
    const unsigned long v = strtoul(p, &end, 10);
    if (v > 255 || end - p > 3) return false;
    p = end;
    if (i < 3 && *p++ != '.') return false;
  }
  // No text may follow the fourth group.
  return *p == '\0';
}

// Marks the result invalid and returns false, so each reject path is a single return.
bool invalid(TEST_SERVER_STRING_TYPE *out) {
  out->bKind = TEST_SERVER_INVALID;
  return false;
}

}  // namespace

bool test_parse_server_string(const char *text, std::size_t size, TEST_SERVER_STRING_TYPE *out) {
  // Zeroing first means that a string without "/" has boHasDir 0 and an empty acDir, and that a
  // string without a port has wPort 0.
  memset(out, 0, sizeof *out);
  out->bKind = TEST_SERVER_INVALID;
  if (text == nullptr) return false;
  char s[TEST_SERVER_STRING_SIZE + 1];
  // At most min(size, 80) characters are copied, stopping early at a zero, so text need not be
  // zero-terminated.
  std::size_t n = strnlen(text, size < TEST_SERVER_STRING_SIZE ? size : TEST_SERVER_STRING_SIZE);
  memcpy(s, text, n);
  s[n] = '\0';
  // Only the first "/" splits. "h.test/a/b" gives the host part "h.test" and the directory "a/b".
  char *slash = strchr(s, '/');
  if (slash != nullptr) {
    *slash = '\0';
    out->boHasDir = 1;
    snprintf(out->acDir, sizeof out->acDir, "%s", slash + 1);
  }
  snprintf(out->acHostPart, sizeof out->acHostPart, "%s", s);
  unsigned dots = 0, colons = 0, letters = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    dots += *p == '.';
    colons += *p == ':';
    letters += isalpha(static_cast<unsigned char>(*p)) != 0;
  }
  // A string such as "/pub" has an empty host part.
  if (s[0] == '\0') return invalid(out);
  const bool open = strchr(s, '[') != nullptr, close = strchr(s, ']') != nullptr;
  if ((letters > 0 && dots > 0 && colons < 2) || (letters == 0 && dots == 3 && colons < 2)) {
    char *colon = strchr(s, ':');
    if (colon != nullptr) {
      const long port = port_of(colon + 1);
      if (port < 0) return invalid(out);
      out->wPort = static_cast<uint16_t>(port);
      *colon = '\0';
    }
    if (letters > 0) {
      // A name that would not fit the 50-byte field with its terminating zero is rejected instead
      // of being shortened.
      if (strlen(s) >= sizeof out->acHostName) return invalid(out);
      snprintf(out->acHostName, sizeof out->acHostName, "%s", s);
      out->bKind = TEST_SERVER_NAME;
      return true;
    }
    // Three dots and no letters are not enough: the text must also be a strict dotted quad and its
    // converted address must pass ip_address_is_valid.
    if (!dotted_quad(s)) return invalid(out);
    ip_addr_str_to_numb(&out->tIpv4, s);
    if (!ip_address_is_valid(&out->tIpv4)) return invalid(out);
    out->bKind = TEST_SERVER_IPV4;
    return true;
  }
  // Whatever is left must look like IPv6. "1.2.3.4.5" (four dots) and "host" (no dot, no colon)
  // end here as invalid.
  if (colons < 2 || open != close) return invalid(out);
  char *addr = s;
  // With brackets, a port can follow "]": "[2001:db8::5]:8080" gives 8080, and "[2001:db8::5]"
  // reaches the zero and gives 0. A bare IPv6 address cannot carry a port.
  if (close) {
    char *bracket = strchr(s, ']');
    const char *after = bracket + 1;
    if (*after == ':') ++after;
    const long port = port_of(after);
    if (port < 0) return invalid(out);
    out->wPort = static_cast<uint16_t>(port);
    *bracket = '\0';
    if (*addr == '[') ++addr;
  }
  ipv6_addr_str_to_numb(&out->tIpv6, addr);
  if (!ipv6_address_is_valid(&out->tIpv6)) return invalid(out);
  out->bKind = TEST_SERVER_IPV6;
  return true;
}

uint8_t test_server_ip_version(uint8_t kind) {
  switch (kind) {
    case TEST_SERVER_IPV4:
      return TEST_IP_VERSION_V4;
    case TEST_SERVER_IPV6:
      return TEST_IP_VERSION_V6;
    default:
      return TEST_IP_VERSION_UNKNOWN;
  }
}

bool test_server_build_path(const TEST_SERVER_STRING_TYPE *s, const char *file, char *out, std::size_t size) {
  // snprintf returns the length it needed. Any n equal to or above size means the result was cut
  // short.
  const int n = s->boHasDir ? snprintf(out, size, "%s/%s", s->acDir, file) : snprintf(out, size, "%s", file);
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  // On overflow the output is cleared, so a cut path is never used.
  if (size > 0) out[0] = '\0';
  return false;
}

bool test_server_build_url(const char *scheme, uint8_t kind, const IP_ADDR_NUMB_TYPE *ipv4,
                           const IPV6_ADDR_NUMB_TYPE *ipv6, uint16_t port, const char *path, char *out,
                           std::size_t size) {
  char addr[IPV6_ADDR_STR_SIZE];
  // Eight bytes hold the longest port text, ":65535", with its zero.
  char port_text[8] = "";
  if (port != 0) snprintf(port_text, sizeof port_text, ":%d", port);
  int n;
  // Every kind other than IPv6, host names included, is formatted from ipv4, so a host name must
  // already be resolved into it.
  if (kind == TEST_SERVER_IPV6) {
    ipv6_addr_numb_to_str(addr, ipv6);
    n = snprintf(out, size, "%s://[%s]%s/%s", scheme, addr, port_text, path);
  } else {
    ip_addr_numb_to_str(addr, ipv4);
    n = snprintf(out, size, "%s://%s%s/%s", scheme, addr, port_text, path);
  }
  if (n >= 0 && static_cast<std::size_t>(n) < size) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

// For example, an IPv6 server gives false on line mode 0, and on line mode 2 it gives false when
// the configuration requests IPv4 only. A server of version 254 only fails where the request and
// mode rules name its version, so it passes every mode.
bool test_server_ip_version_usable(uint8_t server_version, uint8_t requested, uint8_t line_mode) {
  const bool v4 = server_version == TEST_IP_VERSION_V4, v6 = server_version == TEST_IP_VERSION_V6;
  switch (line_mode) {
    case 0:
      return !v6;
    case 1:
      return !v4;
    case 2:
      return !(v6 && requested == TEST_IP_REQUEST_V4) && !(v4 && requested == TEST_IP_REQUEST_V6);
    default:
      return true;
  }
}
