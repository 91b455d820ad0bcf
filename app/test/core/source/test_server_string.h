// The server string of the transfer tests' server profiles, and what is made of it: a host name,
// an IPv4 address or an IPv6 address, optionally with a port, optionally followed by "/" and a
// directory ("198.51.100.2:8080/dir", "[2001:db8::5]:8080/d", "files.example.test/pub"). The
// download test and the upload tests share the split, the classification, the port rules, the
// URL they build from it and the check of the server's IP version against the line's IP mode.
// Pure functions: no message, no log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/ip_addr_func.h"

inline constexpr std::size_t TEST_SERVER_STRING_SIZE = 80;  // the server profile's field
inline constexpr std::size_t TEST_SERVER_HOST_NAME_SIZE = 50;
inline constexpr std::size_t TEST_SERVER_URL_SIZE = 190;
inline constexpr std::size_t TEST_SERVER_PATH_SIZE = 200;

// Server address kinds.
enum TEST_SERVER_KIND_TYPE : uint8_t {
  TEST_SERVER_IPV4 = 0,
  TEST_SERVER_IPV6 = 1,
  TEST_SERVER_NAME = 2,
  TEST_SERVER_INVALID = 0xFF,
};

// IP versions: of a server (0 IPv4, 1 IPv6, 254 a host name not resolved yet), requested by the
// test configuration (0 either, 1 IPv4 only, 2 IPv6 only), and the line's IP mode (0 IPv4 only,
// 1 IPv6 only, 2 both; other values refuse nothing).
inline constexpr uint8_t TEST_IP_VERSION_V4 = 0, TEST_IP_VERSION_V6 = 1, TEST_IP_VERSION_UNKNOWN = 254;
inline constexpr uint8_t TEST_IP_REQUEST_ANY = 0, TEST_IP_REQUEST_V4 = 1, TEST_IP_REQUEST_V6 = 2;

struct TEST_SERVER_STRING_TYPE {
  uint8_t bKind;                                  // TEST_SERVER_KIND_TYPE
  char acHostPart[TEST_SERVER_STRING_SIZE + 1];   // the text before the first "/" (port included)
  char acDir[TEST_SERVER_STRING_SIZE + 1];        // the text after the first "/"; "" without one
  uint8_t boHasDir;                               // the string has a "/"
  char acHostName[TEST_SERVER_HOST_NAME_SIZE];    // a host name to resolve
  IP_ADDR_NUMB_TYPE tIpv4;
  IPV6_ADDR_NUMB_TYPE tIpv6;
  uint16_t wPort;                                 // 0: none
};

// Splits and classifies the server string (at most size characters of text, not necessarily
// ended by a zero). An empty host part, one that is neither a host name (letters, a dot, fewer
// than two colons), nor an IPv4 address (no letters, three dots, fewer than two colons), nor an
// IPv6 address (two colons or more, "[" and "]" both or neither), an address its text does not
// make, a port outside 1..65535 where one is named, and a host name that does not fit its field
// give the kind TEST_SERVER_INVALID (and false).
bool test_parse_server_string(const char *text, std::size_t size, TEST_SERVER_STRING_TYPE *out);

// The server's IP version by its kind (254 for a host name).
uint8_t test_server_ip_version(uint8_t kind);

// The path of the transfer: the directory (when the string had a "/"), "/", the file name; or the
// file name alone. False (out empty) when it does not fit size.
bool test_server_build_path(const TEST_SERVER_STRING_TYPE *s, const char *file, char *out, std::size_t size);

// The URL "scheme://address[:port]/path" of the resolved address of the kind given (IPv6 in
// brackets); the account never goes into it. False (out empty) when it does not fit size.
bool test_server_build_url(const char *scheme, uint8_t kind, const IP_ADDR_NUMB_TYPE *ipv4,
                           const IPV6_ADDR_NUMB_TYPE *ipv6, uint16_t port, const char *path, char *out,
                           std::size_t size);

// False when the line cannot reach a server of the version given: an IPv6 server on an IPv4-only
// line, an IPv4 server on an IPv6-only line, or, on a dual line, a server of the version the test
// configuration excludes. A host name not resolved yet passes.
bool test_server_ip_version_usable(uint8_t server_version, uint8_t requested, uint8_t line_mode);
