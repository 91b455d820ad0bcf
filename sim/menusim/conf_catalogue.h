// The menu's view of the configuration items: for every item id its form, table size, payload
// length and the 16- and 32-bit fields the menu sends little-endian. Typed in by hand, independently
// of the system's own tables, so that the two check each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace menusim {

enum class ItemForm : uint8_t {
  Plain,            // id, payload
  Indexed,          // id, u16 index, payload
  Selector,         // id, u16 sub-item, payload of that sub-item
  IndexedSelector,  // id, u16 index, u16 sub-item, payload of that sub-item
};

struct SubItemDef {
  uint16_t sig;
  uint16_t length;
  const char *multibyte;  // see MultibyteFields
};

struct ItemDef {
  uint16_t id;
  const char *name;
  ItemForm form;
  uint16_t records;      // table size of the indexed forms; 0 where the item has none
  uint16_t length;       // payload length of the plain and indexed forms
  const char *multibyte;
  std::vector<SubItemDef> subs;
};

// Multi-byte fields by payload offset: "w3,5" words at 3 and 5; "l51" a long at 51; "w62-76" words
// every 2 bytes from 62 to 76; "l1-66/5" longs every 5 bytes; a suffix "*3@82" repeats the token
// three times, 82 bytes apart.
struct MultibyteFields {
  std::vector<uint16_t> words;
  std::vector<uint16_t> longs;
};
bool parse_multibyte(const char *spec, MultibyteFields *out, std::string *err);

const std::vector<ItemDef> &item_catalogue();
const ItemDef *item_by_name(const std::string &name);  // with or without the "_ID" ending
const ItemDef *item_by_id(uint16_t id);
const SubItemDef *sub_item(const ItemDef &item, uint16_t sig);

// The device record of MSG_MC_DEVICE_CONFIG, described like a plain item.
const ItemDef &device_record_def();

}  // namespace menusim
