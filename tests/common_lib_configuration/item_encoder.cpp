/*
 * Turns fixture text into items and list bodies for the tests. parse splits the text into lines
 * and encodes the id and any idx=/sig= numbers as u16 headers. fields then walks the remaining
 * tokens, recursing into bracket groups. For each item, Builder appends every field to three byte
 * vectors at once: the menu form, the chain form and the stored form. One serial counter runs
 * across the whole text, so each made-up value differs from all the others. list_body puts items
 * of one form behind the five-byte list header.
 */
#include "item_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace enc {

namespace {

// Writes to the three forms of one Item together. serial points at parse's counter, which all
// items of the text share.
struct Builder {
  Item *item;
  unsigned *serial;  // made-up values keep changing over the whole fixture

  // Each call takes one serial number and builds width bytes from it. For example, serial 0 with
  // width 2 gives bytes 0x11 and 0x12, so the value is 0x1112, and the next call starts at 0x16.
  // Because the bytes differ, a wrong byte order always shows in the result.
  uint32_t next_value(unsigned width) {
    const unsigned s = (*serial)++;
    uint32_t v = 0;
    // Bytes s*5+17, +1, +2, +3 (mod 256): never a palindrome.
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | ((s * 5 + 17 + i) & 0xFF);
    return v;
  }

  // le takes byte i from the low end of v and be takes it from the high end. For v=0x1234 with
  // width 2, le gives 34 12 and be gives 12 34. menu and internal follow their flags, while stored
  // is always big-endian.
  void put(uint32_t v, unsigned width, bool menu_le, bool chain_le) {
    for (unsigned i = 0; i < width; ++i) {
      const uint8_t le = uint8_t(v >> (8 * i));
      const uint8_t be = uint8_t(v >> (8 * (width - 1 - i)));
      item->menu.push_back(menu_le ? le : be);
      item->internal.push_back(chain_le ? le : be);
      item->stored.push_back(be);
    }
  }

  // Single bytes have no byte order, so all three forms get the same byte.
  void raw(uint8_t b) {
    item->menu.push_back(b);
    item->internal.push_back(b);
    item->stored.push_back(b);
  }
};

// Encodes the fields of tokens [*i, end).
bool fields(const std::vector<std::string> &t, std::size_t *i, std::size_t end, Builder &b) {
  while (*i < end) {
    const std::string tok = t[*i];
    // Finds the matching "]*N" token, counting nested '[' so that an inner group's close does not
    // end the outer one.
    if (tok == "[") {
      std::size_t close = *i + 1;
      for (int depth = 1; close < end; ++close) {
        if (t[close] == "[") ++depth;
        if (t[close].rfind("]*", 0) == 0 && --depth == 0) break;
      }
      if (close >= end) {
        ADD_FAILURE() << "fixture: '[' without ']*N'";
        return false;
      }
      // N is read with base 0, so hexadecimal works too, and N of 0 or less adds nothing. Each
      // repetition restarts at the first token inside the brackets, so made-up values differ
      // between repeats.
      const long n = strtol(t[close].c_str() + 2, nullptr, 0);
      for (long k = 0; k < n; ++k) {
        std::size_t j = *i + 1;
        if (!fields(t, &j, close, b)) return false;
      }
      *i = close + 1;
      continue;
    }
    // A token without '=' uses the whole token as the key with given false. That lets bytes, zero,
    // text, ip and ip6 fall through to the unknown-field error.
    const std::size_t eq = tok.find('=');
    const std::string key = tok.substr(0, eq);
    const bool given = eq != std::string::npos;
    const uint32_t v = given ? static_cast<uint32_t>(strtoul(tok.c_str() + eq + 1, nullptr, 0)) : 0;
    ++*i;
    if (key == "b") {
      b.raw(given ? uint8_t(v) : uint8_t(b.next_value(1)));
    } else if (key == "w" || key == "W" || key == "l") {
      // w and l go little-endian into the menu and big-endian into the chain, while W stays
      // little-endian in the chain as well. All three kinds are big-endian in stored.
      const unsigned width = key == "l" ? 4 : 2;
      b.put(given ? v : b.next_value(width), width, true, key == "W");
    } else if (key == "bytes" && given) {
      // Each byte takes one serial number, with its top bit flipped.
      for (uint32_t k = 0; k < v; ++k) b.raw(uint8_t(b.next_value(1) ^ 0x80));
    } else if (key == "zero" && given) {
      for (uint32_t k = 0; k < v; ++k) b.raw(0);
    } else if (key == "text" && given) {
      for (char c : tok.substr(eq + 1)) b.raw(static_cast<uint8_t>(c));
    } else if (key == "ip" && given) {
      unsigned o[4];
      if (sscanf(tok.c_str() + eq + 1, "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]) != 4) {
        ADD_FAILURE() << "fixture: bad address " << tok;
        return false;
      }
      for (int k = 3; k >= 0; --k) b.raw(static_cast<uint8_t>(o[k]));
    } else if (key == "ip6" && given) {
      unsigned g[8];
      if (sscanf(tok.c_str() + eq + 1, "%x:%x:%x:%x:%x:%x:%x:%x", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6],
                 &g[7]) != 8) {
        ADD_FAILURE() << "fixture: bad IPv6 address " << tok;
        return false;
      }
      for (unsigned k = 0; k < 8; ++k) b.put(g[k], 2, true, false);
    } else {
      ADD_FAILURE() << "fixture: unknown field " << tok;
      return false;
    }
  }
  return true;
}

}  // namespace

// Lines before any "list" line go into an implicit first list. A "list" line with nothing after it
// still adds an empty list.
std::vector<List> parse(const std::string &text) {
  std::vector<List> lists;
  std::istringstream in(text);
  std::string line;
  unsigned serial = 0;
  while (std::getline(in, line)) {
    const std::string src = line;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> t;
    for (std::string w; words >> w;) t.push_back(w);
    if (t.empty()) continue;
    if (t[0] == "list") {
      lists.emplace_back();
      continue;
    }
    if (lists.empty()) lists.emplace_back();
    Item it;
    it.line = src;
    // The id is read with base 0 and truncated to 16 bits. A token that is not a number gives id
    // 0.
    it.id = static_cast<uint16_t>(strtoul(t[0].c_str(), nullptr, 0));
    Builder b{&it, &serial};
    b.put(it.id, 2, true, false);
    std::size_t i = 1;
    // idx= and sig= count only directly after the id, in either order. The first other token
    // starts the fields.
    for (; i < t.size(); ++i) {
      if (t[i].rfind("idx=", 0) == 0) {
        it.has_index = true;
        it.index = static_cast<uint16_t>(strtoul(t[i].c_str() + 4, nullptr, 0));
        b.put(it.index, 2, true, false);
      } else if (t[i].rfind("sig=", 0) == 0) {
        it.has_sig = true;
        it.sig = static_cast<uint16_t>(strtoul(t[i].c_str() + 4, nullptr, 0));
        b.put(it.sig, 2, true, false);
      } else {
        break;
      }
    }
    // put also appended the id, index and sig bytes to stored. Clearing it here leaves only the
    // payload that follows.
    it.stored.clear();
    // One bad line drops every list parsed so far, so the caller gets no lists at all.
    if (!fields(t, &i, t.size(), b)) {
      ADD_FAILURE() << "fixture line: " << src;
      return {};
    }
    lists.back().push_back(it);
  }
  return lists;
}

std::vector<uint8_t> list_body(const List &items, bool menu_form, uint8_t sender, uint8_t instance, uint8_t seq0,
                               uint8_t seq1) {
  // The count byte is the item count truncated to 8 bits; after it come the sender, instance and
  // two sequence bytes.
  std::vector<uint8_t> body{static_cast<uint8_t>(items.size()), sender, instance, seq0, seq1};
  for (const Item &it : items) {
    const auto &bytes = menu_form ? it.menu : it.internal;
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  return body;
}

std::vector<uint8_t> hex(const std::string &text) {
  std::vector<uint8_t> v;
  std::istringstream in(text);
  // Tokens are read as hexadecimal, and a token that is not hexadecimal becomes 0.
  for (std::string w; in >> w;) v.push_back(static_cast<uint8_t>(strtoul(w.c_str(), nullptr, 16)));
  return v;
}

}  // namespace enc
