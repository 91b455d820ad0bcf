// CRC-10 of ATM OAM cells (ITU-T I.610; polynomial x^10 + x^9 + x^5 + x^4 + x + 1).
#pragma once

#include <cstdint>

inline constexpr uint32_t ATM_CELL_HEADER_SIZE = 4;
inline constexpr uint32_t ATM_CELL_PAYLOAD_SIZE = 48;

// Continues a CRC-10 over more bytes (start with 0).
uint16_t update_crc10_by_bytes(uint16_t wCrc, const uint8_t *pbData, uint32_t dwLength);
// The CRC-10 over the 48 payload bytes that follow a cell's 4 header bytes. With the CRC field
// (the payload's last 10 bits) zero this is the value to put there; over a cell that carries its
// CRC it is 0.
uint16_t atm_cell_crc10(const uint8_t *pbCell);
