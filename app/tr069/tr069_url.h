// The ACS URL: its host, the part without the scheme, and the IP version a session uses.
#pragma once

#include <cstddef>
#include <cstdint>

// The host of an "http://" or "https://" URL (the scheme is searched case-insensitively; a text
// without one is taken as host and path) into host_out (at least 64 bytes) and its kind into
// *kind_out: TR069_HOST_IPV4 for an IPv4 literal, TR069_HOST_IPV6 for an IPv6 literal (with or
// without brackets and port, compressed or full; written without the brackets), TR069_HOST_NAME
// otherwise. User information ("user:password@") and the port are dropped. Returns 0; -1 url NULL,
// -2 url empty, -3 host_out NULL, -4 no usable host (an empty host or an unclosed bracket); nothing
// is written but for 0.
int extract_hostname_from_url(const char *url, char *host_out, int *kind_out);

// a1cAcsHostPath from a1cAcsUrl and a1cAcsHost: the URL from its host on (an IPv6 literal keeps its
// bracket); the whole URL when the host does not occur in it.
void cleanup_acs_url();

// The IP version of a session (TR069_IP_V4, _V6 or _NONE) for the line's IP mode and the families
// of the ACS's addresses.
uint32_t select_ipversion_to_use(uint32_t dwIpMode, uint32_t eAcsFamilies);

// The port of a1cAcsHostPath (after the host, before the path), or the scheme's default.
unsigned tr069_acs_port();
