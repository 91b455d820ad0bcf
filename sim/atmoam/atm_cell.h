// ATM cells as the stand-ins of the ATM line carry them: 53 bytes, the UNI header (GFC, VPI, VCI,
// PTI, CLP) with its HEC (ITU-T I.432.1: CRC-8 x^8 + x^2 + x + 1 over the first four bytes, then
// XOR 0x55), and the OAM loopback cell of ITU-T I.610 in the 48-byte payload:
//   0      OAM type 1 (fault management) and function type 8 (loopback): 0x18
//   1      loopback indication: 1 in the cell sent, 0 in the cell looped back
//   2..5   correlation tag
//   6..21  loopback location id (all ones: the end point of the flow)
//   22..37 source id
//   38..45 unused (0x6A)
//   46..47 6 reserved bits (0) and the CRC-10 of the payload
// F4 flows (virtual path) run on VCI 3 (segment) and VCI 4 (end to end), F5 flows (virtual
// connection) on the connection's own VCI with PTI 4 (segment) or PTI 5 (end to end).
#pragma once

#include <cstddef>
#include <cstdint>

namespace atmcell {

inline constexpr std::size_t CELL_SIZE = 53, HEADER_SIZE = 5, PAYLOAD_SIZE = 48;
inline constexpr uint8_t OAM_LOOPBACK = 0x18;
inline constexpr uint8_t PTI_USER = 0, PTI_F5_SEGMENT = 4, PTI_F5_END_TO_END = 5;
inline constexpr uint16_t VCI_F4_SEGMENT = 3, VCI_F4_END_TO_END = 4;
inline constexpr std::size_t LB_INDICATION_AT = HEADER_SIZE + 1, LB_TAG_AT = HEADER_SIZE + 2,
                             LB_LOCATION_AT = HEADER_SIZE + 6, LB_SOURCE_AT = HEADER_SIZE + 22,
                             LB_UNUSED_AT = HEADER_SIZE + 38, LB_CRC_AT = HEADER_SIZE + 46;

struct Header {
  uint8_t vpi = 0;
  uint16_t vci = 0;
  uint8_t pti = 0;
  uint8_t clp = 0;
};

// The HEC of the first four header bytes.
uint8_t hec(const uint8_t *header4);
// The header with its HEC into cell bytes 0..4 (GFC 0).
void put_header(uint8_t *cell, const Header &h);
Header header_of(const uint8_t *cell);
bool hec_good(const uint8_t *cell);

// The payload's CRC-10 field set; and the check (the remainder over the whole payload is 0).
void seal_crc10(uint8_t *cell);
bool crc10_good(const uint8_t *cell);

// A loopback request (indication 1), sealed.
void build_loopback(uint8_t *cell, const Header &h, uint32_t tag, const uint8_t location[16],
                    const uint8_t source[16]);
// An OAM loopback cell (type and function 0x18) of an F4 or F5 flow.
bool is_loopback(const uint8_t *cell);
uint32_t loopback_tag(const uint8_t *cell);

}  // namespace atmcell
