// A configuration-list encoder of the tests, written from the item layouts the menu sends and
// sharing nothing with the library's catalogue. A fixture names each item by id, index
// and sub-item and spells its payload as typed fields; the encoder computes the bytes the menu
// sends, the bytes the chain carries after main_ctrl, and the bytes a holder stores.
//
// Fixture text, one item per line ('#' starts a comment, "list" starts a new list):
//   ID [idx=N] [sig=N] FIELD ...
//   b[=V]      one byte
//   w[=V]      u16, little-endian from the menu, big-endian in the chain and the store
//   l[=V]      u32, the same
//   W[=V]      u16 little-endian in both message forms, big-endian in the store
//   bytes=N    N bytes copied as they are
//   zero=N     N zero bytes
//   text=S     the characters of S (no blanks), copied as they are
//   ip=A.B.C.D an IPv4 address as the configuration holds it: D, C, B, A, never converted
//   ip6=G:G:G:G:G:G:G:G  an IPv6 address of eight hexadecimal groups, sent as eight u16 (w)
//   [ ... ]*N  the fields in brackets N times
// Values left out are made up, never the same in both byte orders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace enc {

struct Item {
  uint16_t id = 0;
  bool has_index = false;
  uint16_t index = 0;
  bool has_sig = false;
  uint16_t sig = 0;
  std::vector<uint8_t> menu;      // id, [index], [sig], payload as the menu sends them
  std::vector<uint8_t> internal;  // the same item as the chain carries it
  std::vector<uint8_t> stored;    // the payload as a holder keeps it
  std::string line;               // the fixture line, for messages
};

using List = std::vector<Item>;

// The lists of a fixture text; a parse error fails the calling test (and gives no lists).
std::vector<List> parse(const std::string &text);

// The body of a configuration list: count, sender, instance, sequence bytes, then the items.
std::vector<uint8_t> list_body(const List &items, bool menu_form, uint8_t sender = 0, uint8_t instance = 0,
                               uint8_t seq0 = 0x12, uint8_t seq1 = 0x34);

std::vector<uint8_t> hex(const std::string &text);

}  // namespace enc
