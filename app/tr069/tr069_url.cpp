/*
 * Derives parts of the ACS URL kept in the shared control block ptTr069. cleanup_acs_url fills
 * a1cAcsHostPath from a1cAcsUrl and a1cAcsHost. tr069_acs_port reads that field back, so it needs
 * cleanup_acs_url to have run first. select_ipversion_to_use only computes its result from its
 * arguments.
 */
#include "tr069/tr069_url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tr069/tr069_ctrl_type.h"

// The host kinds and the host size are the URL helper's.
static_assert(int{TR069_HOST_IPV4} == int{URL_HOST_IPV4} && int{TR069_HOST_IPV6} == int{URL_HOST_IPV6} &&
              int{TR069_HOST_NAME} == int{URL_HOST_NAME} && TR069_HOST_SIZE == URL_HOST_SIZE);

void cleanup_acs_url() {
  TR069_CTRL_TYPE *t = ptTr069;
  const char *from = url_after_scheme(t->a1cAcsUrl);
  const char *host = t->a1cAcsHost[0] != '\0' ? url_find_nocase(from, t->a1cAcsHost) : nullptr;
  if (host == nullptr) {
    snprintf(t->a1cAcsHostPath, sizeof t->a1cAcsHostPath, "%s", t->a1cAcsUrl);
    return;
  }
  // When the host is a bracketed IPv6 literal, step back one character so that a1cAcsHostPath
  // keeps the '['.
  if (host > from && host[-1] == '[') --host;
  snprintf(t->a1cAcsHostPath, sizeof t->a1cAcsHostPath, "%s", host);
}

uint32_t select_ipversion_to_use(uint32_t dwIpMode, uint32_t eAcsFamilies) {
  if (eAcsFamilies != TR069_ACS_V4 && eAcsFamilies != TR069_ACS_V6 && eAcsFamilies != TR069_ACS_BOTH) {
    return TR069_IP_NONE;
  }
  // Mode 0 gives IPv4 and mode 1 gives IPv6, each only if the ACS has that family. Modes 2 and 3
  // prefer IPv6 unless the ACS is IPv4 only.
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
  // The port colon is searched for only after ']', so the address's own colons are skipped; for
  // example, "[2001:db8::1]:7547/acs" gives 7547.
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
