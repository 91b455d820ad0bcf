// The host of a URL (common_lib/url_host.h).
#include "common_lib/url_host.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

// Tries every start position in turn and compares strlen(needle) bytes without case, so a match
// may lie anywhere in text, not only at its start.
const char *url_find_nocase(const char *text, const char *needle) {
  const std::size_t n = strlen(needle);
  for (const char *p = text; *p != '\0'; ++p) {
    if (strncasecmp(p, needle, n) == 0) return p;
  }
  return nullptr;
}

const char *url_after_scheme(const char *url) {
  if (const char *p = url_find_nocase(url, "http://")) return p + strlen("http://");
  if (const char *p = url_find_nocase(url, "https://")) return p + strlen("https://");
  return url;
}

namespace {

constexpr std::size_t WORK_SIZE = 64;

bool is_ipv4(const char *text) {
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6(const char *text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text, &a) == 1;
}

}  // namespace

// Checks url, then its first byte, then host_out, so a NULL url yields -1 even when host_out is
// NULL too; host_out and *kind_out are written only on the 0 path at the end.
int extract_hostname_from_url(const char *url, char *host_out, int *kind_out) {
  if (url == nullptr) return -1;
  if (url[0] == '\0') return -2;
  if (host_out == nullptr) return -3;

  char work[WORK_SIZE];
  snprintf(work, sizeof work, "%s", url_after_scheme(url));
  work[strcspn(work, "/?#")] = '\0';
  // User information ends at the last '@' of the authority.
  const char *host = strrchr(work, '@') != nullptr ? strrchr(work, '@') + 1 : work;

  char out[WORK_SIZE];
  int kind;
  if (host[0] == '[') {
    const char *close = strchr(host, ']');
    if (close == nullptr) return -4;
    // Copies what lies between '[' and the first ']' and drops any ":port" after it: "[::1]:80"
    // gives "::1", while "[]" gives an empty host that is rejected below.
    snprintf(out, sizeof out, "%.*s", static_cast<int>(close - host - 1), host + 1);
    kind = is_ipv6(out) ? URL_HOST_IPV6 : URL_HOST_NAME;
  } else if (is_ipv6(host)) {
    snprintf(out, sizeof out, "%s", host);
    kind = URL_HOST_IPV6;
  } else {
    snprintf(out, sizeof out, "%s", host);
    const char *colon = strchr(out, ':');
    if (colon != nullptr && colon == strrchr(out, ':')) {
      out[colon - out] = '\0';  // "host:port"
    } else if (colon != nullptr) {
      // Colons but not an address: a full IPv6 address followed by ":port" written without brackets.
      char *last = strrchr(out, ':');
      *last = '\0';
      // The last colon counts as a port separator only when the text before it parses as IPv6:
      // "1:2:3:4:5:6:7:8:443" gives "1:2:3:4:5:6:7:8". Otherwise the colon is put back and the
      // whole text is kept.
      if (!is_ipv6(out)) *last = ':';
    }
    kind = is_ipv4(out) ? URL_HOST_IPV4 : is_ipv6(out) ? URL_HOST_IPV6 : URL_HOST_NAME;
  }
  if (out[0] == '\0') return -4;
  snprintf(host_out, URL_HOST_SIZE, "%s", out);
  if (kind_out != nullptr) *kind_out = kind;
  return 0;
}
