// The library's item catalogue against the catalogue the menu and the system share
// (expected_catalogue.h, written out by hand): forms, lengths, table sizes, store places and converted fields of every id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include "common_lib/configuration/source/conf_catalogue.h"
#include "expected_catalogue.h"

namespace {

using Fields = std::set<std::pair<unsigned, unsigned>>;  // (offset, width)

// Splits the text on whitespace: a word's first letter gives the width (4 for 'l', 2 for any
// other) and atoi of the rest gives the offset, so "l12 w4" becomes {(12,4),(4,2)}; a repeated
// word is kept once.
Fields expected(const char *text) {
  Fields f;
  std::istringstream in(text);
  for (std::string w; in >> w;) f.insert({static_cast<unsigned>(atoi(w.c_str() + 1)), w[0] == 'l' ? 4u : 2u});
  return f;
}

// Expands each run into count fields spaced by stride, so at 8, count 3, stride 4, width 2 gives
// (8,2),(12,2),(16,2); as a set, the order of runs and any overlap between them do not matter.
Fields listed(conf::FieldList l) {
  Fields f;
  for (uint8_t r = 0; r < l.n; ++r)
    for (uint8_t k = 0; k < l.items[r].count; ++k) f.insert({l.items[r].at + k * l.items[r].stride, l.items[r].width});
  return f;
}

conf::ItemForm form_of(char c) {
  switch (c) {
    case 'I': return conf::ItemForm::Indexed;
    case 'S': return conf::ItemForm::Selector;
    case 'X': return conf::ItemForm::IndexedSelector;
    // 'P' and any letter other than I, S or X both map to Plain.
    default: return conf::ItemForm::Plain;
  }
}

TEST(Catalogue, EveryIdHasItsFormLengthTableStorePlaceAndFields) {
  unsigned seen = 0;
  for (const auto &e : expect::ITEMS) {
    SCOPED_TRACE(e.id);
    const conf::ItemKind *k = conf::item_kind(e.id);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(configuration_type_name(e.id), nullptr);
    EXPECT_EQ(k->form, form_of(e.form));
    EXPECT_EQ(k->records, e.records);
    EXPECT_EQ(k->member, e.member);
    EXPECT_EQ(k->stride, e.stride);
    // Length, place and fields are compared only for plain and indexed items; selector forms keep
    // theirs per sub-item, checked in the next test.
    if (e.form == 'P' || e.form == 'I') {
      EXPECT_EQ(k->length, e.length);
      EXPECT_EQ(k->at, e.at);
      EXPECT_EQ(listed(k->fields), expected(e.fields));
    }
    // Only the truepace fields stay in the menu's order in the messages.
    EXPECT_EQ(k->store_only, e.id == ZELVO_TRUEPACE_CONFIGURATION_ID);
    ++seen;
  }
  EXPECT_EQ(seen, 93u);
  // Ids between and beyond the listed ones must be unknown to both lookups.
  for (uint16_t id : {50, 94, 200, 0xFFFF}) {
    EXPECT_EQ(conf::item_kind(id), nullptr) << id;
    EXPECT_EQ(configuration_type_name(id), nullptr) << id;
  }
  EXPECT_STREQ(configuration_type_name(48), "GPON_PON_LEVEL_CHECK_CONFIGURATION_ID");
  EXPECT_STREQ(configuration_type_name(93), "MANAGEMENT_CONFIGURATION_ID");
}

TEST(Catalogue, SubItemsHaveTheirSplitAndFields) {
  std::set<uint16_t> kinds;
  for (const auto &s : expect::SUBS) {
    SCOPED_TRACE(std::to_string(s.id) + " sub-item " + std::to_string(s.sig));
    kinds.insert(s.id);
    const conf::ItemKind *k = conf::item_kind(s.id);
    ASSERT_NE(k, nullptr);
    const conf::SubItem *sub = conf::sub_item(*k, s.sig);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->length, s.length);
    EXPECT_EQ(sub->at, s.at);
    EXPECT_EQ(sub->tail_from, s.split_from);
    EXPECT_EQ(sub->tail_at, s.split_at);
    EXPECT_EQ(listed(sub->fields), expected(s.fields));
  }
  // No sub-item beyond those written out.
  for (uint16_t id : kinds) {
    unsigned n = 0;
    // Counts the expected sub-items of this id, so a larger subs.n means a sub-item that is not
    // listed.
    for (const auto &s : expect::SUBS) n += s.id == id;
    EXPECT_EQ(conf::item_kind(id)->subs.n, n) << id;
    EXPECT_EQ(conf::sub_item(*conf::item_kind(id), 0x0100), nullptr) << id;
  }
}

}  // namespace
