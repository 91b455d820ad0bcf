// CRC-16 with polynomial 0x1021, most significant bit first, no reflection. Eight bytes per step
// (slicing): table k gives the CRC of a byte followed by k zero bytes, so eight table look-ups
// replace eight dependent byte steps. A 2048-byte block is a whole number of steps.
#include <array>

#include "bi2-tools/bi2_tools.h"

namespace {

constexpr uint16_t POLY = 0x1021;
constexpr int SLICES = 8;

using Tables = std::array<std::array<uint16_t, 256>, SLICES>;

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned v = 0; v < 256; ++v) {
    uint16_t c = static_cast<uint16_t>(v << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ POLY : c << 1);
    t[0][v] = c;
  }
  for (int k = 1; k < SLICES; ++k) {
    for (unsigned v = 0; v < 256; ++v) {
      const uint16_t p = t[k - 1][v];
      t[k][v] = static_cast<uint16_t>((p << 8) ^ t[0][p >> 8]);
    }
  }
  return t;
}

constexpr Tables TABLES = make_tables();
static_assert(TABLES[0][1] == 0x1021 && TABLES[0][255] == 0x1EF0);

}  // namespace

uint16_t bi2_crc16(const void *data, size_t length, uint16_t start, uint16_t final_xor) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t crc = start;
  while (length >= SLICES) {
    crc = static_cast<uint16_t>(TABLES[7][p[0] ^ (crc >> 8)] ^ TABLES[6][p[1] ^ (crc & 0xFF)] ^ TABLES[5][p[2]] ^
                                TABLES[4][p[3]] ^ TABLES[3][p[4]] ^ TABLES[2][p[5]] ^ TABLES[1][p[6]] ^ TABLES[0][p[7]]);
    p += SLICES;
    length -= SLICES;
  }
  while (length-- > 0) crc = static_cast<uint16_t>((crc << 8) ^ TABLES[0][((crc >> 8) ^ *p++) & 0xFF]);
  return static_cast<uint16_t>(crc ^ final_xor);
}
