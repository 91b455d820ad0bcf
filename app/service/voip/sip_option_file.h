// The SIP user agent's option file: one command-line option of the user agent per line, grouped
// under "#" comment lines, built from the selected VoIP profile, the IP profile's QoS block, the
// VoIP line and what the user-agent machine learnt (server addresses, name lookup, remote-managed
// data). The text is built by a pure function so that every line can be checked without a file.
//
// Every text value comes from outside (the menu's profile, the ACS): it is taken up to its field
// width, its NUL, or its first control character, whichever comes first, so that no value can add
// a line (an option) of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common_lib/configuration/source/profile_records.h"
#include "common_lib/net/ip_records.h"

// The remote-managed VoIP data as tr069_ctrl sends them (the first 2091 bytes of its record).
inline constexpr std::size_t SIP_REMOTE_SIZE = 2091;
inline constexpr std::size_t SIP_REMOTE_TEXT = 65;
inline constexpr std::size_t SIP_REMOTE_URI_AT = 2, SIP_REMOTE_USER_AT = 67, SIP_REMOTE_PASSWORD_AT = 132;
inline constexpr std::size_t SIP_REMOTE_PROXY_AT = 1961, SIP_REMOTE_STUN_AT = 2026;

inline constexpr std::size_t SIP_PROXY_HOST_SIZE = 51;   // 50 characters
inline constexpr std::size_t SIP_LOOKUP_NAME_SIZE = 80;
inline constexpr std::size_t SIP_IP_QOS_SIZE = 12;       // IP profile signal 3

struct SIP_OPTION_INPUT_TYPE {
  const VOIP_PROFILE_TYPE *ptProfile;
  const uint8_t *pbQos;                  // SIP_IP_QOS_SIZE bytes, or nullptr (no marking lines)
  const VL_IP_INFO_TYPE *ptLine;
  uint8_t bServerUsed;                   // the local SIP server serves the user agent
  uint8_t bIpv6Transport;
  IPV6_ADDR_NUMB_TYPE tServerIpv6;       // the registrar as resolved or given
  IP_ADDR_NUMB_TYPE tServerIpv4;
  uint8_t bLookupKind;
  char acLookupName[SIP_LOOKUP_NAME_SIZE];
  const uint8_t *pbRemote;               // SIP_REMOTE_SIZE bytes, or nullptr; byte 0 not 0 = present
  char acProxyHost[SIP_PROXY_HOST_SIZE]; // from the remote-managed proxy text, brackets taken off
  uint16_t wProxyPort;
};

// The whole file.
std::string sip_option_file_text(const SIP_OPTION_INPUT_TYPE &in);

// The port the user agent listens on: with the local server (and no remote-managed data) 5060
// moves to 5061, which the server program is then given as the user agent's port.
uint16_t sip_option_file_local_port(const SIP_OPTION_INPUT_TYPE &in);

// A text field of outside data, cut at its width, its NUL or its first control character; a cut at
// a control character is logged with the field's name.
std::string sip_clean_text(const void *field, std::size_t width, const char *name);

// The remote-managed outbound proxy text split into host and port: the port is the number after
// the last ':' when that ':' follows the last ']' (or there is no ']'), else 5060; a bracketed host
// loses its brackets. The host is at most 50 characters.
void sip_split_proxy(const char *text, char host[SIP_PROXY_HOST_SIZE], uint16_t *port);

enum SIP_HOST_FORM_TYPE : uint8_t { SIP_HOST_IPV4 = 0, SIP_HOST_IPV6 = 1, SIP_HOST_NAME = 2 };
// At least two ':' is IPv6, four dot-separated groups of digits IPv4, anything else a name.
SIP_HOST_FORM_TYPE sip_host_form(const char *host);
