// The ATM cell arithmetic of the line stand-ins against ITU-T I.432.1 and I.610.
#include <gtest/gtest.h>

#include <cstring>

#include "atm_cell.h"
#include "common_lib/crc10.h"

namespace {

// The HEC of the idle cell's and the unassigned cell's headers (I.432.1).
TEST(AtmCell, HeaderErrorControl) {
  const uint8_t idle[4] = {0, 0, 0, 1}, unassigned[4] = {0, 0, 0, 0};
  EXPECT_EQ(atmcell::hec(idle), 0x52);
  EXPECT_EQ(atmcell::hec(unassigned), 0x55);
  struct Row {
    atmcell::Header h;
    uint8_t bytes[4];
  } rows[] = {{{8, 35, 5, 0}, {0x00, 0x80, 0x02, 0x3A}},
              {{0xFF, 0xFFFF, 7, 1}, {0x0F, 0xFF, 0xFF, 0xFF}},
              {{1, 4, 0, 0}, {0x00, 0x10, 0x00, 0x40}}};
  for (const Row &r : rows) {
    uint8_t cell[atmcell::CELL_SIZE] = {};
    atmcell::put_header(cell, r.h);
    EXPECT_EQ(memcmp(cell, r.bytes, 4), 0) << int(r.h.vpi) << "/" << r.h.vci;
    EXPECT_TRUE(atmcell::hec_good(cell));
    const atmcell::Header back = atmcell::header_of(cell);
    EXPECT_EQ((std::vector<int>{back.vpi, back.vci, back.pti, back.clp}),
              (std::vector<int>{r.h.vpi, r.h.vci, r.h.pti, r.h.clp}));
  }
}

// CRC-10 (x^10 + x^9 + x^5 + x^4 + x + 1): the check value of "123456789" is 0x199; the message
// followed by its CRC leaves no remainder (leading zero bits change nothing).
TEST(AtmCell, Crc10KnownVector) {
  const uint8_t message[11] = {0x00, 0xC4, 0xC8, 0xCC, 0xD0, 0xD4, 0xD8, 0xDC, 0xE0, 0xE4, 0x00};
  EXPECT_EQ(update_crc10_by_bytes(0, message, sizeof message), 0x199);
  uint8_t sealed[11];
  memcpy(sealed, message, sizeof sealed);
  sealed[9] |= 0x01;
  sealed[10] = 0x99;
  EXPECT_EQ(update_crc10_by_bytes(0, sealed, sizeof sealed), 0);
}

// A loopback cell carries a good HEC and CRC-10; one flipped bit anywhere is seen.
TEST(AtmCell, LoopbackCellAndEveryFlippedBit) {
  uint8_t ones[16], source[16] = {'0', '.', '0', '.', '1'};
  memset(ones, 0xFF, sizeof ones);
  uint8_t cell[atmcell::CELL_SIZE];
  atmcell::build_loopback(cell, {1, 4, 0, 0}, 0x01020304, ones, source);
  EXPECT_TRUE(atmcell::hec_good(cell));
  EXPECT_TRUE(atmcell::crc10_good(cell));
  EXPECT_TRUE(atmcell::is_loopback(cell));
  EXPECT_EQ(cell[atmcell::HEADER_SIZE], 0x18);
  EXPECT_EQ(cell[atmcell::LB_INDICATION_AT], 1);
  EXPECT_EQ(atmcell::loopback_tag(cell), 0x01020304u);
  EXPECT_EQ(cell[atmcell::LB_UNUSED_AT], 0x6A);
  for (std::size_t bit = 0; bit < atmcell::CELL_SIZE * 8; ++bit) {
    uint8_t c[atmcell::CELL_SIZE];
    memcpy(c, cell, sizeof c);
    c[bit / 8] ^= static_cast<uint8_t>(0x80 >> bit % 8);
    EXPECT_FALSE(atmcell::hec_good(c) && atmcell::crc10_good(c)) << "bit " << bit;
  }
}

}  // namespace
