// Configuration as the menu sends it, built from readable lines:
//   item NAME [index=N] [sig=N] FIELD ...
// with FIELDs at offsets of the item's value (after the index and the sub-item number):
//   u8@N=V   u16@N=V   u32@N=V   (16- and 32-bit fields little-endian, and only where the item has
//                                  such a field)
//   str@N=TEXT (with its zero byte)   hex@N=HEX   ip@N=A.B.C.D (stored last octet first)
// Unset bytes are 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "menusim/conf_catalogue.h"

namespace menusim {

// Writes the fields into a value of the definition's length, checking them against it.
bool encode_value(const std::string &what, uint16_t length, const char *multibyte,
                  const std::vector<std::string> &fields, std::vector<uint8_t> *value, std::string *err);

// One item: u16 id, [u16 index], [u16 sub-item], value; everything little-endian.
bool encode_item(const std::vector<std::string> &words, std::vector<uint8_t> *item, std::string *err);

struct ConfList {
  uint8_t sender = 0;
  uint8_t instance = 0;
  uint16_t sequence = 1;
  std::vector<std::vector<uint8_t>> items;
};

// The body of MSG_MC_CONFIGURATION: count, sender, instance, u16 sequence, the items.
std::vector<uint8_t> list_body(const ConfList &list);

}  // namespace menusim
