#include "tr069/tr069_url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tr069/tr069_ctrl_type.h"

namespace {

constexpr std::size_t WORK_SIZE = 64;

// The first occurrence of needle in text, letters compared without case.
const char *find_nocase(const char *text, const char *needle) {
  const std::size_t n = strlen(needle);
  for (const char *p = text; *p != '\0'; ++p) {
    if (strncasecmp(p, needle, n) == 0) return p;
  }
  return nullptr;
}

// The text after the scheme, when there is one.
const char *after_scheme(const char *url) {
  if (const char *p = find_nocase(url, "http://")) return p + strlen("http://");
  if (const char *p = find_nocase(url, "https://")) return p + strlen("https://");
  return url;
}

bool is_ipv4(const char *text) {
  in_addr a{};
  return inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6(const char *text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text, &a) == 1;
}

}  // namespace

int extract_hostname_from_url(const char *url, char *host_out, int *kind_out) {
  if (url == nullptr) return -1;
  if (url[0] == '\0') return -2;
  if (host_out == nullptr) return -3;

  char work[WORK_SIZE];
  snprintf(work, sizeof work, "%s", after_scheme(url));
  work[strcspn(work, "/?#")] = '\0';
  // User information ends at the last '@' of the authority.
  const char *host = strrchr(work, '@') != nullptr ? strrchr(work, '@') + 1 : work;

  char out[WORK_SIZE];
  int kind;
  if (host[0] == '[') {
    const char *close = strchr(host, ']');
    if (close == nullptr) return -4;
    snprintf(out, sizeof out, "%.*s", static_cast<int>(close - host - 1), host + 1);
    kind = is_ipv6(out) ? TR069_HOST_IPV6 : TR069_HOST_NAME;
  } else if (is_ipv6(host)) {
    snprintf(out, sizeof out, "%s", host);
    kind = TR069_HOST_IPV6;
  } else {
    snprintf(out, sizeof out, "%s", host);
    const char *colon = strchr(out, ':');
    if (colon != nullptr && colon == strrchr(out, ':')) {
      out[colon - out] = '\0';  // "host:port"
    } else if (colon != nullptr) {
      // Colons but not an address: a full IPv6 address followed by ":port" written without brackets.
      char *last = strrchr(out, ':');
      *last = '\0';
      if (!is_ipv6(out)) *last = ':';
    }
    kind = is_ipv4(out) ? TR069_HOST_IPV4 : is_ipv6(out) ? TR069_HOST_IPV6 : TR069_HOST_NAME;
  }
  if (out[0] == '\0') return -4;
  snprintf(host_out, TR069_HOST_SIZE, "%s", out);
  if (kind_out != nullptr) *kind_out = kind;
  return 0;
}

void cleanup_acs_url() {
  TR069_CTRL_TYPE *t = ptTr069;
  const char *from = after_scheme(t->a1cAcsUrl);
  const char *host = t->a1cAcsHost[0] != '\0' ? find_nocase(from, t->a1cAcsHost) : nullptr;
  if (host == nullptr) {
    snprintf(t->a1cAcsHostPath, sizeof t->a1cAcsHostPath, "%s", t->a1cAcsUrl);
    return;
  }
  if (host > from && host[-1] == '[') --host;
  snprintf(t->a1cAcsHostPath, sizeof t->a1cAcsHostPath, "%s", host);
}

uint32_t select_ipversion_to_use(uint32_t dwIpMode, uint32_t eAcsFamilies) {
  if (eAcsFamilies != TR069_ACS_V4 && eAcsFamilies != TR069_ACS_V6 && eAcsFamilies != TR069_ACS_BOTH) {
    return TR069_IP_NONE;
  }
  switch (dwIpMode) {
    case 0:
      return eAcsFamilies == TR069_ACS_V6 ? TR069_IP_NONE : TR069_IP_V4;
    case 1:
      return eAcsFamilies == TR069_ACS_V4 ? TR069_IP_NONE : TR069_IP_V6;
    case 2:
    case 3:
      return eAcsFamilies == TR069_ACS_V4 ? TR069_IP_V4 : TR069_IP_V6;
    default:
      return TR069_IP_NONE;
  }
}

unsigned tr069_acs_port() {
  const unsigned def = ptTr069->boTls != 0 ? 443 : 80;
  const char *p = ptTr069->a1cAcsHostPath;
  if (*p == '[') {
    p = strchr(p, ']');
    if (p == nullptr) return def;
  }
  const std::size_t authority = strcspn(p, "/?#");
  const char *colon = static_cast<const char *>(memchr(p, ':', authority));
  if (colon == nullptr) return def;
  char *end = nullptr;
  const unsigned long port = strtoul(colon + 1, &end, 10);
  return end != colon + 1 && port > 0 && port < 65536 ? static_cast<unsigned>(port) : def;
}
