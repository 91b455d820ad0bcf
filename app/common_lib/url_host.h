// The host of a URL, for the TR-069 client and the line modules that fetch a URL of the line's
// configuration.
#pragma once

#include <cstddef>

inline constexpr std::size_t URL_HOST_SIZE = 64;
enum URL_HOST_KIND : int { URL_HOST_IPV4 = 0, URL_HOST_IPV6 = 1, URL_HOST_NAME = 2 };

// The host of an "http://" or "https://" URL (the scheme is searched case-insensitively; a text
// without one is taken as host and path) into host_out (at least URL_HOST_SIZE bytes) and its kind
// into *kind_out: URL_HOST_IPV4 for an IPv4 literal, URL_HOST_IPV6 for an IPv6 literal (with or
// without brackets and port, compressed or full; written without the brackets), URL_HOST_NAME
// otherwise. User information ("user:password@") and the port are dropped. Returns 0; -1 url NULL,
// -2 url empty, -3 host_out NULL, -4 no usable host (an empty host or an unclosed bracket); nothing
// is written but for 0.
int extract_hostname_from_url(const char *url, char *host_out, int *kind_out);

// The text after "http://" or "https://" (searched without case), the whole text without one.
const char *url_after_scheme(const char *url);
// The first occurrence of needle in text, letters compared without case; NULL when none.
const char *url_find_nocase(const char *text, const char *needle);
