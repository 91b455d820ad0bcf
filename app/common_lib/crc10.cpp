/*
 * Byte-wise CRC-10: a compile-time table of 256 reduced values feeds the update loop, and the cell
 * helper runs it over an ATM payload.
 */
#include "common_lib/crc10.h"

#include <array>

namespace {

constexpr uint16_t kPolynomial = 0x633;

constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned acc = i << 2;
    for (int j = 0; j < 8; ++j) {
      acc <<= 1;
      // The polynomial includes bit 10, so this XOR both reduces the register and clears the
      // overflow bit.
      if ((acc & 0x400) != 0) acc ^= kPolynomial;
    }
    t[i] = static_cast<uint16_t>(acc);
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t update_crc10_by_bytes(uint16_t wCrc, const uint8_t *pbData, uint32_t dwLength) {
  unsigned acc = wCrc;
  for (uint32_t i = 0; i < dwLength; ++i) {
    // The top 8 of the 10 register bits index the table, the low 2 move up, and the new byte
    // enters at the bottom.
    acc = ((acc << 8) & 0x3FF) ^ kTable[(acc >> 2) & 0xFF] ^ pbData[i];
  }
  return static_cast<uint16_t>(acc);
}

uint16_t atm_cell_crc10(const uint8_t *pbCell) {
  return update_crc10_by_bytes(0, pbCell + ATM_CELL_HEADER_SIZE, ATM_CELL_PAYLOAD_SIZE);
}
