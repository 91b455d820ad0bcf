/*
 * Turns textual commands into little-endian configuration items and assembles them into a list
 * body. encode_item() resolves the item by name or numeric id, removes the index= and sig= words,
 * and checks them against the item's form and record count. It then picks the payload length and
 * multi-byte spec, from the sub-item for selector forms. encode_value() builds a zeroed payload of
 * that length and writes each KIND@OFFSET=VALUE field into it. list_body() puts a five-byte header
 * in front of the encoded items.
 */
#include "menusim/conf_encoder.h"

#include <algorithm>
#include <cstdio>

#include "kpeer/msg_text.h"

namespace menusim {

namespace {

// Leaves out unchanged when parsing fails or the value exceeds max.
bool number(const std::string &s, uint64_t max, uint64_t *out) {
  uint64_t v = 0;
  if (!msgtext::parse_number(s, &v) || v > max) return false;
  *out = v;
  return true;
}

// Writes width bytes, lowest first; the vector must already be long enough, since indexing does
// not grow it.
void put_le(std::vector<uint8_t> *v, size_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) (*v)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// "key=value" words of the command itself (index=, sig=) taken out of the list.
bool take(std::vector<std::string> *words, const std::string &key, uint64_t max, uint64_t *out, std::string *err) {
  // Only a word that starts with "key=" counts, and only the first such word is used and erased.
  // If the key is absent, the function returns false without setting err, which callers tell apart
  // from a bad value by checking err.
  const std::string k = key + "=";
  for (auto it = words->begin(); it != words->end(); ++it) {
    if (it->rfind(k, 0) != 0) continue;
    if (!number(it->substr(k.size()), max, out)) {
      *err = "bad " + *it;
      return false;
    }
    words->erase(it);
    return true;
  }
  return false;
}

}  // namespace

// Bytes no field touches stay zero, and a later field overwrites any overlapping earlier one.
bool encode_value(const std::string &what, uint16_t length, const char *multibyte,
                  const std::vector<std::string> &fields, std::vector<uint8_t> *value, std::string *err) {
  MultibyteFields mb;
  if (!parse_multibyte(multibyte, &mb, err)) return false;
  value->assign(length, 0);
  for (const auto &f : fields) {
    const auto at = f.find('@');
    const auto eq = f.find('=');
    // The first '@' must come before the first '='; text after '=' is the value, so a str value
    // may itself contain '=' or '@'.
    if (at == std::string::npos || eq == std::string::npos || eq < at) {
      *err = what + ": field is not KIND@OFFSET=VALUE: " + f;
      return false;
    }
    const std::string kind = f.substr(0, at);
    const std::string text = f.substr(eq + 1);
    uint64_t off = 0;
    if (!number(f.substr(at + 1, eq - at - 1), 0xFFFF, &off)) {
      *err = what + ": bad offset in " + f;
      return false;
    }
    std::vector<uint8_t> bytes;
    uint64_t n = 0;
    // Example "u16@3=258" writes 02 01 at offset 3, but only when 3 is listed as a word in the
    // spec. Plain u8 values may go at any offset.
    if (kind == "u8" || kind == "u16" || kind == "u32") {
      const unsigned width = kind == "u8" ? 1 : kind == "u16" ? 2 : 4;
      if (!number(text, width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1, &n)) {
        *err = what + ": bad value in " + f;
        return false;
      }
      const auto &known = width == 2 ? mb.words : mb.longs;
      if (width > 1 && std::find(known.begin(), known.end(), off) == known.end()) {
        *err = what + ": no " + std::to_string(8 * width) + "-bit field at " + std::to_string(off);
        return false;
      }
      bytes.assign(width, 0);
      for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
    } else if (kind == "str") {
      // Strings are stored with a terminating zero, which counts toward the bounds check below.
      bytes.assign(text.begin(), text.end());
      bytes.push_back(0);
    } else if (kind == "hex") {
      if (!msgtext::parse_hex(text, &bytes)) {
        *err = what + ": bad hex in " + f;
        return false;
      }
    } else if (kind == "ip") {
      unsigned a, b, c, d;
      char tail;
      if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
          d > 255) {
        *err = what + ": bad address in " + f;
        return false;
      }
      bytes = {static_cast<uint8_t>(d), static_cast<uint8_t>(c), static_cast<uint8_t>(b), static_cast<uint8_t>(a)};
    } else {
      *err = what + ": unknown field kind " + kind;
      return false;
    }
    // off is at most 0xFFFF, so the sum cannot overflow before it is compared with the payload
    // length.
    if (off + bytes.size() > length) {
      *err = what + ": field " + f + " runs past the " + std::to_string(length) + "-byte value";
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), value->begin() + static_cast<long>(off));
  }
  return true;
}

// err must be empty on entry, because the index= and sig= checks below read a non-empty err as a
// failure. Output layout: u16 id, then a u16 index for indexed forms, then a u16 sub-item for
// selector forms, then the payload, all little-endian.
bool encode_item(const std::vector<std::string> &words_in, std::vector<uint8_t> *item, std::string *err) {
  if (words_in.empty()) {
    *err = "item without a name";
    return false;
  }
  std::vector<std::string> words(words_in.begin() + 1, words_in.end());
  const ItemDef *def = item_by_name(words_in[0]);
  uint64_t id = 0;
  // A numeric first word is tried as an id only when no name matched.
  if (def == nullptr && number(words_in[0], 0xFFFF, &id)) def = item_by_id(static_cast<uint16_t>(id));
  if (def == nullptr) {
    *err = "unknown item " + words_in[0];
    return false;
  }
  const bool indexed = def->form == ItemForm::Indexed || def->form == ItemForm::IndexedSelector;
  const bool selector = def->form == ItemForm::Selector || def->form == ItemForm::IndexedSelector;
  uint64_t index = 0;
  uint64_t sig = 0;
  const bool has_index = take(&words, "index", 0xFFFF, &index, err);
  if (!err->empty()) return false;
  const bool has_sig = take(&words, "sig", 0xFFFF, &sig, err);
  if (!err->empty()) return false;
  // An indexed form must have index= and a selector form must have sig=; giving either to a form
  // that lacks it is also an error.
  if (indexed != has_index || selector != has_sig) {
    *err = std::string(def->name) + (indexed ? " needs index=" : " takes no index=") +
           (selector ? " and needs sig=" : " and takes no sig=");
    return false;
  }
  // A record count of 0 disables the range check. Example: IP_PROFILE_CONFIGURATION_ID has 20
  // records, so index=20 is refused.
  if (indexed && def->records != 0 && index >= def->records) {
    *err = std::string(def->name) + ": index " + std::to_string(index) + " beyond its " +
           std::to_string(def->records) + " records";
    return false;
  }
  uint16_t length = def->length;
  const char *multibyte = def->multibyte;
  // For selector forms the sub-item's length and spec replace the item's own, whose length there
  // is 0.
  if (selector) {
    const SubItemDef *sub = sub_item(*def, static_cast<uint16_t>(sig));
    if (sub == nullptr) {
      *err = std::string(def->name) + ": no sub-item " + std::to_string(sig);
      return false;
    }
    length = sub->length;
    multibyte = sub->multibyte;
  }
  std::vector<uint8_t> value;
  if (!encode_value(def->name, length, multibyte, words, &value, err)) return false;
  // Example: IP_PROFILE_CONFIGURATION_ID index=2 sig=4 gives 6 header bytes followed by the
  // 81-byte payload.
  item->assign(2, 0);
  put_le(item, 0, def->id, 2);
  if (indexed) {
    item->resize(item->size() + 2);
    put_le(item, item->size() - 2, index, 2);
  }
  if (selector) {
    item->resize(item->size() + 2);
    put_le(item, item->size() - 2, sig, 2);
  }
  item->insert(item->end(), value.begin(), value.end());
  return true;
}

// Header: item count in one byte, sender, instance, then the sequence number low byte first; the
// already-encoded items follow back to back with no separators.
std::vector<uint8_t> list_body(const ConfList &list) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(list.items.size()), list.sender, list.instance,
                            static_cast<uint8_t>(list.sequence), static_cast<uint8_t>(list.sequence >> 8)};
  for (const auto &i : list.items) b.insert(b.end(), i.begin(), i.end());
  return b;
}

}  // namespace menusim
