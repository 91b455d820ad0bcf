// The item catalogue: for every configuration item id, how long its payload is, which of its
// fields change byte order between the menu and the store, where it lands in ALL_CONF_TYPE and
// what else storing it sets off. Applying a list (conf_apply.cpp) and sending an item back to the
// menu (conf_send.cpp) both read this one table, so the two directions cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

namespace conf {

// A constant table of the catalogue, by its first entry and its size.
template <class T>
struct TableRef {
  const T *items = nullptr;
  uint8_t n = 0;
};

template <class T, std::size_t N>
constexpr TableRef<T> table(const T (&a)[N]) {
  static_assert(N < 256);
  return TableRef<T>{a, static_cast<uint8_t>(N)};
}

// count fields of width bytes (2 or 4) at at, at + stride, ...; offsets inside the payload (after
// any record index and sub-item number).
struct FieldRun {
  uint16_t at;
  uint8_t width;
  uint8_t count = 1;
  uint8_t stride = 0;
};

using FieldList = TableRef<FieldRun>;

// Reverses the byte order of every listed field of the payload (menu order <-> internal order).
void swap_fields(uint8_t *payload, FieldList f);

// One sub-item of a selector item: the payload after the sub-item number goes to at in the record;
// with tail_from set, payload bytes from tail_from on go to tail_at instead. A sub-item whose fields
// depend on what its record already holds (the access type of an access profile) names them
// through by_record, which sees the record as it is when the item arrives.
struct SubItem {
  uint16_t sig;
  uint16_t length;
  uint16_t at;
  FieldList fields{};
  uint16_t tail_from = 0;
  uint16_t tail_at = 0;
  FieldList (*by_record)(const uint8_t *record) = nullptr;
};

// The fields of a sub-item for its record (nullptr: the record does not exist, and the sub-item's
// own list applies).
inline FieldList sub_item_fields(const SubItem &s, const uint8_t *record) {
  return (s.by_record != nullptr && record != nullptr) ? s.by_record(record) : s.fields;
}

using SubItemTable = TableRef<SubItem>;

enum class ItemForm : uint8_t {
  Plain,            // payload = the record
  Indexed,          // u16 record index, then the record
  Selector,         // u16 sub-item number, then the sub-item
  IndexedSelector,  // u16 record index, u16 sub-item number, then the sub-item
};

constexpr bool has_index(ItemForm f) { return f == ItemForm::Indexed || f == ItemForm::IndexedSelector; }
constexpr bool has_selector(ItemForm f) { return f == ItemForm::Selector || f == ItemForm::IndexedSelector; }

// What one holder is doing while it applies a list.
struct ApplyContext {
  uint8_t own;          // IpcId of the holder
  bool convert;         // the list is in the menu's byte order
  ALL_CONF_TYPE *copy;
};

struct ItemKind {
  const char *name = nullptr;  // nullptr: no item has this id
  ItemForm form = ItemForm::Plain;
  uint32_t member = 0;      // offset of the record (or of the table's first record) in ALL_CONF_TYPE
  uint16_t records = 1;     // table size; the record index must be below it
  uint16_t stride = 0;      // distance between records of the table
  uint16_t length = 0;      // payload length after the index (plain and indexed items)
  uint16_t at = 0;          // where the payload lands inside its record
  FieldList fields{};       // plain and indexed items
  // The fields stay in the menu's order in both message forms; every holder converts them into
  // its record, and nobody writes them back.
  bool store_only = false;
  SubItemTable subs{};      // selector items
  const char *selector = nullptr;  // name of the sub-item number in log lines
  const char *receiver = "configuration_rcvd";
  // Log line of pl_ctrl for an unknown sub-item: line, receiver name, sub-item number.
  const char *unknown_sub_log = nullptr;
  // Refuses a payload (in internal order) that would put the store in a state nothing can use.
  bool (*accept)(const ApplyContext &, const uint8_t *payload) = nullptr;
  // Runs after the payload was stored; index and sig are 0 for items without them.
  void (*after)(const ApplyContext &, uint16_t index, uint16_t sig) = nullptr;
};

// The catalogue entry of an id, or nullptr for an id without an item (50, and 94 and above).
const ItemKind *item_kind(uint16_t id);
// The sub-item of a selector item, or nullptr.
const SubItem *sub_item(const ItemKind &k, uint16_t sig);

// The record that an index names in the item's table inside the store, or nullptr when the index
// is outside the table.
inline uint8_t *item_record(const ItemKind &k, ALL_CONF_TYPE *copy, uint16_t index) {
  if (index >= k.records) return nullptr;
  return reinterpret_cast<uint8_t *>(copy) + k.member + std::size_t(index) * k.stride;
}
inline const uint8_t *item_record(const ItemKind &k, const ALL_CONF_TYPE *copy, uint16_t index) {
  return item_record(k, const_cast<ALL_CONF_TYPE *>(copy), index);
}

// Bytes of the item header after the id: record index and sub-item number.
constexpr uint16_t header_length(ItemForm f) {
  return static_cast<uint16_t>((has_index(f) ? 2 : 0) + (has_selector(f) ? 2 : 0));
}

}  // namespace conf

// The id's name for log texts, or nullptr.
const char *configuration_type_name(uint16_t id);
