// Printers of captured frames to standard output, for debugging capture and stream tests.
//
// Each takes the bytes where its header starts and how many bytes are left, prints the fields one
// per line and returns the header's length, or 0 (after printing "<header>: frame too short") when
// the bytes do not hold the whole header. Frames come from the network: nothing is read past
// the given length.
#pragma once

#include <cstdint>

uint32_t print_mac_header(const uint8_t *pbFrame, uint32_t dwLength);
uint32_t print_vlan_tag(const uint8_t *pbTag, uint32_t dwLength);       // TPID and TCI, 4 bytes
uint32_t print_ipv4_header(const uint8_t *pbHeader, uint32_t dwLength);  // with options
uint32_t print_tcp_header(const uint8_t *pbHeader, uint32_t dwLength);   // with options
uint32_t print_udp_header(const uint8_t *pbHeader, uint32_t dwLength);
uint32_t print_igmp_header(const uint8_t *pbHeader, uint32_t dwLength);
uint32_t print_rtp_header(const uint8_t *pbHeader, uint32_t dwLength);   // with CSRCs and extension
uint32_t print_mpeg_ts_header(const uint8_t *pbPacket, uint32_t dwLength);  // with adaptation field

// The name of an IGMP message type; a query is "General" for group 0.0.0.0, else "Specific".
const char *igmp_type_name(uint8_t bType, uint32_t dwGroup);
