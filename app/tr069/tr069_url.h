// The ACS URL: its host, the part without the scheme, and the IP version a session uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/url_host.h"

// extract_hostname_from_url: common_lib/url_host.h.

// a1cAcsHostPath from a1cAcsUrl and a1cAcsHost: the URL from its host on (an IPv6 literal keeps its
// bracket); the whole URL when the host does not occur in it.
void cleanup_acs_url();

// The IP version of a session (TR069_IP_V4, _V6 or _NONE) for the line's IP mode and the families
// of the ACS's addresses.
uint32_t select_ipversion_to_use(uint32_t dwIpMode, uint32_t eAcsFamilies);

// The port of a1cAcsHostPath (after the host, before the path), or the scheme's default.
unsigned tr069_acs_port();
