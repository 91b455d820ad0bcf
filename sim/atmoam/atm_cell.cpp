/*
 * Packs and checks the 53-byte cells described in atm_cell.h: header fields to bytes and back with
 * their HEC, the payload's CRC-10, and building and recognising OAM loopback cells. put_header
 * computes the HEC over the four bytes it has just written, so the HEC always matches the header
 * it stores. build_loopback fills every payload byte first and calls seal_crc10 last, because any
 * later change to the payload would leave the CRC wrong.
 */
#include "atm_cell.h"

#include <cstring>

#include "base/byteorder.h"
#include "common_lib/crc10.h"

namespace atmcell {

uint8_t hec(const uint8_t *header4) {
  uint8_t crc = 0;
  for (int i = 0; i < 4; ++i) {
    crc ^= header4[i];
    // The CRC-8 is computed most significant bit first: when the top bit is set, the register is
    // shifted and XORed with 0x07, which is the x^2 + x + 1 part of the polynomial.
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return static_cast<uint8_t>(crc ^ 0x55);
}

// GFC ends up as 0 because cell[0] gets only vpi >> 4, and vpi is 8 bits wide. For example, vpi
// 0x12 and vci 0x0034 with pti 0 and clp 0 give the bytes 0x01 0x20 0x03 0x40.
void put_header(uint8_t *cell, const Header &h) {
  cell[0] = static_cast<uint8_t>(h.vpi >> 4);
  cell[1] = static_cast<uint8_t>((h.vpi & 0x0F) << 4 | h.vci >> 12);
  cell[2] = static_cast<uint8_t>(h.vci >> 4);
  cell[3] = static_cast<uint8_t>((h.vci & 0x0F) << 4 | (h.pti & 7) << 1 | (h.clp & 1));
  cell[4] = hec(cell);
}

Header header_of(const uint8_t *cell) {
  Header h;
  // The high nibble of cell[0] (GFC) is ignored. The 16-bit VCI is assembled from the low nibble
  // of byte 1, all of byte 2 and the high nibble of byte 3.
  h.vpi = static_cast<uint8_t>((cell[0] & 0x0F) << 4 | cell[1] >> 4);
  h.vci = static_cast<uint16_t>((cell[1] & 0x0F) << 12 | cell[2] << 4 | cell[3] >> 4);
  h.pti = static_cast<uint8_t>(cell[3] >> 1 & 7);
  h.clp = static_cast<uint8_t>(cell[3] & 1);
  return h;
}

bool hec_good(const uint8_t *cell) { return hec(cell) == cell[4]; }

void seal_crc10(uint8_t *cell) {
  // Only the 10 CRC bits are cleared here: the low two bits of byte 46 and all of byte 47. The six
  // reserved bits stay as they are, so the CRC is computed over a payload whose CRC field reads
  // zero.
  cell[LB_CRC_AT] &= 0xFC;
  cell[LB_CRC_AT + 1] = 0;
  const uint16_t crc = update_crc10_by_bytes(0, cell + HEADER_SIZE, PAYLOAD_SIZE);
  // The high two bits of the 10-bit result are ORed into byte 46 next to the reserved bits.
  cell[LB_CRC_AT] = static_cast<uint8_t>(cell[LB_CRC_AT] | crc >> 8);
  cell[LB_CRC_AT + 1] = static_cast<uint8_t>(crc);
}

bool crc10_good(const uint8_t *cell) { return update_crc10_by_bytes(0, cell + HEADER_SIZE, PAYLOAD_SIZE) == 0; }

void build_loopback(uint8_t *cell, const Header &h, uint32_t tag, const uint8_t location[16],
                    const uint8_t source[16]) {
  memset(cell, 0, CELL_SIZE);
  put_header(cell, h);
  cell[HEADER_SIZE] = OAM_LOOPBACK;
  cell[LB_INDICATION_AT] = 1;
  put_be32(cell + LB_TAG_AT, tag);
  memcpy(cell + LB_LOCATION_AT, location, 16);
  memcpy(cell + LB_SOURCE_AT, source, 16);
  memset(cell + LB_UNUSED_AT, 0x6A, 8);
  seal_crc10(cell);
}

bool is_loopback(const uint8_t *cell) {
  const Header h = header_of(cell);
  // An F4 cell counts only with PTI 0 on VCI 3 or 4. An F5 cell counts on any VCI with PTI 4 or 5.
  const bool f4 = (h.vci == VCI_F4_SEGMENT || h.vci == VCI_F4_END_TO_END) && h.pti == PTI_USER;
  const bool f5 = h.pti == PTI_F5_SEGMENT || h.pti == PTI_F5_END_TO_END;
  return (f4 || f5) && cell[HEADER_SIZE] == OAM_LOOPBACK;
}

uint32_t loopback_tag(const uint8_t *cell) { return get_be32(cell + LB_TAG_AT); }

}  // namespace atmcell
