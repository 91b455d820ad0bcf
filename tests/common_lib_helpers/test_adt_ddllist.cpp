// adt_ddllist: cursor rules, copies and accounting, the ordering operations and the printed texts.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/adt_ddllist.h"
#include "common_lib_helpers/capture.h"

using helpers_test::stdout_of;

namespace {

// Warning texts for a null list pointer and for a list with no elements; the trailing space
// belongs to the printed text, and warng() wraps them into the full expected line.
const std::string kNoList = "invalid, list is in state ADT_DDLLIST_LISTSTATE_NOLIST ";
const std::string kEmpty = "invalid, list is in state ADT_DDLLIST_LISTSTATE_EMPTYLIST ";

// The printed line without its source line number: "\033[0;31mWARNG[<n>|op]:\t<text>\033[0m\n".
std::string without_line(const std::string &out) {
  // The search starts at index 7 because the colour sequence "\033[0;31m" takes indices 0 to 6 and
  // has its own '[' at index 1. For "\033[0;31mWARNG[42|op]:..." it finds the '[' at 12, keeps up
  // to and including it, and resumes at '|', giving "\033[0;31mWARNG[|op]:...".
  const auto open = out.find('[', 7);  // after the colour sequence
  const auto bar = out.find('|');
  // If either marker is missing or out of order, the output is returned unchanged, so the
  // comparison fails and shows the whole text.
  if (open == std::string::npos || bar == std::string::npos || bar < open) return out;
  return out.substr(0, open + 1) + out.substr(bar);
}
// warng() and error() build the expected line already without its number, in the form
// without_line() produces.
std::string warng(const std::string &op, const std::string &text) {
  return "\033[0;31mWARNG[|" + op + "]:\t" + text + "\033[0m\n";
}
std::string error(const std::string &op, const std::string &text) {
  return "\033[0;31mERROR[|" + op + "]:\t" + text + "\033[0m\n";
}

// Owns one list for a test and frees it at scope end unless a test already freed it and left l
// null. The string constructor pushes each character as a one-byte value.
struct List {
  ADT_DDLLIST_TYPE *l = nullptr;
  List() { EXPECT_EQ(adt_ddllist_new(&l), 0); }
  explicit List(const std::string &chars) : List() {
    for (char c : chars) EXPECT_EQ(adt_ddllist_push(&l, &c, 1), 0);
  }
  ~List() {
    if (l != nullptr) adt_ddllist_free(&l);
  }
  // The values from first to last, and the cursor's value ('-' without one).
  std::string values() const {
    std::string s;
    // Reads only the first byte of each value, so it is meaningful only for lists built of single
    // characters.
    for (auto *e = l->pFirst; e != nullptr; e = e->pNext) s += *static_cast<char *>(e->pvValue);
    return s;
  }
  char cursor() const { return l->pCursor != nullptr ? *static_cast<char *>(l->pCursor->pvValue) : '-'; }
  // Backward links agree with forward ones.
  bool consistent() const {
    std::string back;
    // Walks from pLast over pPrev, prepending, so the result equals the forward walk only if both
    // link directions agree; dwCount must also match the element count.
    for (auto *e = l->pLast; e != nullptr; e = e->pPrev) back.insert(back.begin(), *static_cast<char *>(e->pvValue));
    return back == values() && static_cast<int32_t>(l->dwCount) == static_cast<int32_t>(values().size());
  }
};

// Orders by character value: negative, zero or positive as the element sorts before, equal to or
// after the value.
int compare_chars(const void *element, const void *value) {
  return *static_cast<const char *>(element) - *static_cast<const char *>(value);
}
// Compares only the letter case-blind, so that equal keys show whether sorting is stable.
int compare_caseless(const void *element, const void *value) {
  // Setting bit 0x20 maps 'A' (0x41) and 'a' (0x61) both to 0x61, so for letters only the letter
  // decides.
  return (*static_cast<const char *>(element) | 0x20) - (*static_cast<const char *>(value) | 0x20);
}

TEST(AdtDdllist, CursorWalksBetweenTheEnds) {
  List list("abc");
  EXPECT_EQ(list.cursor(), 'a');  // the cursor stays where the first push put it
  EXPECT_EQ(adt_ddllist_first(&list.l), 0);
  EXPECT_EQ(adt_ddllist_next(&list.l), 0);
  EXPECT_EQ(adt_ddllist_next(&list.l), 0);
  EXPECT_EQ(*static_cast<char *>(adt_ddllist_value(&list.l)), 'c');
  // Running off an end is reported by the return code alone; unlike the refusals below, nothing is
  // printed.
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(adt_ddllist_next(&list.l), ADT_DDLLIST_AT_LAST); }), "");
  EXPECT_EQ(adt_ddllist_prev(&list.l), 0);
  EXPECT_EQ(adt_ddllist_first(&list.l), 0);
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(adt_ddllist_prev(&list.l), ADT_DDLLIST_AT_FIRST); }), "");
  EXPECT_EQ(adt_ddllist_last(&list.l), 0);
  EXPECT_EQ(list.cursor(), 'c');
  EXPECT_EQ(adt_ddllist_liststate(&list.l), ADT_DDLLIST_LISTSTATE_HASELEMENTS);
}

TEST(AdtDdllist, DeleteMovesTheCursorToANeighbour) {
  struct Case {
    const char *list;
    int steps;  // next() calls from the first element
    const char *after;
    char cursor;
  };
  const Case cases[] = {
      {"abc", 2, "ab", 'b'},  // the last: back to the preceding one
      {"ab", 0, "b", 'b'},    // the first: on to the following one
      {"abc", 1, "ac", 'c'},
      {"a", 0, "", '-'},      // the only one: empty, no cursor
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    List list(c.list);
    adt_ddllist_first(&list.l);
    // The cursor ends on the element at position steps, e.g. "abc" with 2 steps sits on 'c'.
    for (int i = 0; i < c.steps; ++i) adt_ddllist_next(&list.l);
    EXPECT_EQ(adt_ddllist_delete(&list.l), 0);
    EXPECT_EQ(list.values(), c.after);
    EXPECT_EQ(list.cursor(), c.cursor);
    EXPECT_TRUE(list.consistent());
  }
}

TEST(AdtDdllist, EmptyListRefusesCursorOperations) {
  List list("a");
  // Deleting the only element leaves the list object in place, in the empty state rather than the
  // no-list state.
  adt_ddllist_delete(&list.l);
  EXPECT_EQ(adt_ddllist_liststate(&list.l), ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  struct Case {
    const char *op;
    std::function<int32_t()> act;
  };
  // adt_ddllist_value returns a pointer, so its lambda turns null into -1 to be checked against
  // the same state code as the other operations.
  const Case cases[] = {
      {"adt_ddllist_first", [&] { return adt_ddllist_first(&list.l); }},
      {"adt_ddllist_last", [&] { return adt_ddllist_last(&list.l); }},
      {"adt_ddllist_next", [&] { return adt_ddllist_next(&list.l); }},
      {"adt_ddllist_prev", [&] { return adt_ddllist_prev(&list.l); }},
      {"adt_ddllist_value", [&] { return adt_ddllist_value(&list.l) == nullptr ? -1 : 0; }},
      {"adt_ddllist_valuesize", [&] { return adt_ddllist_valuesize(&list.l); }},
      {"adt_ddllist_delete", [&] { return adt_ddllist_delete(&list.l); }},
      {"adt_ddllist_pop", [&] { return adt_ddllist_pop(&list.l); }},
      {"adt_ddllist_sort", [&] { return adt_ddllist_sort(&list.l, compare_chars); }},
      {"adt_ddllist_moveright", [&] { return adt_ddllist_moveright(&list.l); }},
      {"adt_ddllist_moveleft", [&] { return adt_ddllist_moveleft(&list.l); }},
      {"adt_ddllist_put", [&] { return adt_ddllist_put(&list.l); }},
  };
  for (const auto &c : cases) {
    int32_t r = 0;
    EXPECT_EQ(without_line(stdout_of([&] { r = c.act(); })), warng(c.op, kEmpty));
    EXPECT_EQ(r, ADT_DDLLIST_LISTSTATE_EMPTYLIST) << c.op;
  }
  // Length and total size are not refused on an empty list; they report zero.
  EXPECT_EQ(adt_ddllist_length(&list.l), 0);
  EXPECT_EQ(adt_ddllist_sizeall(&list.l), 0);
}

TEST(AdtDdllist, MissingListIsRefusedEverywhere) {
  ADT_DDLLIST_TYPE *none = nullptr;
  const char c = 'x';
  struct Case {
    const char *op;
    std::function<int32_t()> act;
  };
  // Each operation given a null list must print the no-list warning naming itself and return the
  // no-list code.
  const Case cases[] = {
      {"adt_ddllist_push", [&] { return adt_ddllist_push(&none, &c, 1); }},
      {"adt_ddllist_first", [&] { return adt_ddllist_first(&none); }},
      {"adt_ddllist_next", [&] { return adt_ddllist_next(&none); }},
      {"adt_ddllist_value", [&] { return adt_ddllist_value(&none) == nullptr ? -2 : 0; }},
      {"adt_ddllist_valuesize", [&] { return adt_ddllist_valuesize(&none); }},
      {"adt_ddllist_length", [&] { return adt_ddllist_length(&none); }},
      {"adt_ddllist_sizeall", [&] { return adt_ddllist_sizeall(&none); }},
      {"adt_ddllist_delete", [&] { return adt_ddllist_delete(&none); }},
      {"adt_ddllist_free", [&] { return adt_ddllist_free(&none); }},
      {"adt_ddllist_locklist", [&] { return adt_ddllist_locklist(&none); }},
      {"adt_ddllist_insertbefore", [&] { return adt_ddllist_insertbefore(&none, &c, 1); }},
      {"adt_ddllist_insertordered", [&] { return adt_ddllist_insertordered(&none, &c, 1, compare_chars); }},
      {"adt_ddllist_putall", [&] { return adt_ddllist_putall(&none); }},
  };
  for (const auto &k : cases) {
    int32_t r = 0;
    EXPECT_EQ(without_line(stdout_of([&] { r = k.act(); })), warng(k.op, kNoList));
    EXPECT_EQ(r, ADT_DDLLIST_LISTSTATE_NOLIST) << k.op;
  }
  // liststate is the query itself, so it answers without a warning.
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(adt_ddllist_liststate(&none), ADT_DDLLIST_LISTSTATE_NOLIST); }), "");
}

TEST(AdtDdllist, ValuesAreCopiesAndCounted) {
  List list;
  // Values of 300, 4 and 0 bytes: sizeall sums them to 304.
  uint8_t big[300];
  memset(big, 0x5A, sizeof big);
  const uint32_t word = 0x01020304;
  ASSERT_EQ(adt_ddllist_push(&list.l, big, sizeof big), 0);
  ASSERT_EQ(adt_ddllist_push(&list.l, &word, sizeof word), 0);
  ASSERT_EQ(adt_ddllist_push(&list.l, nullptr, 0), 0);
  // Changing the source after the push shows the list stored its own copy.
  big[0] = 0;  // the list holds its own copy
  EXPECT_EQ(adt_ddllist_length(&list.l), 3);
  EXPECT_EQ(adt_ddllist_sizeall(&list.l), 304);
  // The cursor is still on the first pushed value, so its size is 300.
  EXPECT_EQ(adt_ddllist_valuesize(&list.l), 300);
  EXPECT_EQ(static_cast<uint8_t *>(adt_ddllist_value(&list.l))[0], 0x5A);
  EXPECT_NE(adt_ddllist_value(&list.l), static_cast<void *>(big));
  adt_ddllist_next(&list.l);
  EXPECT_EQ(memcmp(adt_ddllist_value(&list.l), &word, 4), 0);
  adt_ddllist_first(&list.l);
  // Deleting the 300-byte value leaves 4 + 0 = 4 bytes in two elements.
  EXPECT_EQ(adt_ddllist_delete(&list.l), 0);
  EXPECT_EQ(adt_ddllist_length(&list.l), 2);
  EXPECT_EQ(adt_ddllist_sizeall(&list.l), 4);
  EXPECT_EQ(adt_ddllist_pop(&list.l), 0);  // the empty value; the cursor goes to the new last
  // After the empty value is popped, the cursor sits on the 4-byte word.
  EXPECT_EQ(adt_ddllist_valuesize(&list.l), 4);
  EXPECT_EQ(adt_ddllist_sizeall(&list.l), 4);
  ASSERT_EQ(adt_ddllist_free(&list.l), 0);
  EXPECT_EQ(list.l, nullptr);
}

TEST(AdtDdllist, InsertingSortingAndMoving) {
  {
    // insertbefore puts the new value before the cursor and leaves the cursor where it was;
    // inserting before the first element makes the new one first with no previous link.
    List list("bd");
    adt_ddllist_last(&list.l);
    const char c = 'c';
    ASSERT_EQ(adt_ddllist_insertbefore(&list.l, &c, 1), 0);
    EXPECT_EQ(list.values(), "bcd");
    EXPECT_EQ(list.cursor(), 'd');
    adt_ddllist_first(&list.l);
    const char a = 'a';
    ASSERT_EQ(adt_ddllist_insertbefore(&list.l, &a, 1), 0);
    EXPECT_EQ(list.values(), "abcd");
    EXPECT_EQ(list.l->pFirst->pPrev, nullptr);
    EXPECT_TRUE(list.consistent());
  }
  {
    List list;
    for (char c : std::string("dbeac")) ASSERT_EQ(adt_ddllist_insertordered(&list.l, &c, 1, compare_chars), 0);
    EXPECT_EQ(list.values(), "abcde");
    EXPECT_EQ(list.cursor(), 'd');  // set by the first insert into the empty list, then kept
    EXPECT_TRUE(list.consistent());
  }
  {
    // Stable case-blind sort of "cBaAbC": the a-keys keep order 'a','A', the b-keys 'B','b', the
    // c-keys 'c','C', giving "aABbcC". The cursor follows its element 'B' from position 2 to
    // position 3.
    List list("cBaAbC");
    adt_ddllist_first(&list.l);
    adt_ddllist_next(&list.l);  // cursor on 'B'
    ASSERT_EQ(adt_ddllist_sort(&list.l, compare_caseless), 0);
    EXPECT_EQ(list.values(), "aABbcC");  // equal keys keep their order
    EXPECT_EQ(list.cursor(), 'B');
    EXPECT_EQ(list.l->pLast->pNext, nullptr);
    EXPECT_TRUE(list.consistent());
  }
  {
    List list("x");
    // Sorting a single element is refused with -7 and an ERROR line rather than a warning.
    EXPECT_EQ(without_line(stdout_of([&] { EXPECT_EQ(adt_ddllist_sort(&list.l, compare_chars), -7); })),
              error("adt_ddllist_sort", "sorting impossible due to a lack of elements"));
  }
  {
    List list("abc");
    adt_ddllist_first(&list.l);
    // moveright swaps the cursor's element with its right neighbour and the cursor moves with it:
    // "abc" becomes "bac" then "bca", and at the end it returns AT_LAST without a change; moveleft
    // undoes the two steps.
    EXPECT_EQ(adt_ddllist_moveright(&list.l), 0);
    EXPECT_EQ(list.values(), "bac");
    EXPECT_EQ(list.cursor(), 'a');
    EXPECT_EQ(adt_ddllist_moveright(&list.l), 0);
    EXPECT_EQ(list.values(), "bca");
    EXPECT_EQ(adt_ddllist_moveright(&list.l), ADT_DDLLIST_AT_LAST);
    EXPECT_EQ(adt_ddllist_moveleft(&list.l), 0);
    EXPECT_EQ(adt_ddllist_moveleft(&list.l), 0);
    EXPECT_EQ(list.values(), "abc");
    EXPECT_EQ(adt_ddllist_moveleft(&list.l), ADT_DDLLIST_AT_FIRST);
    EXPECT_EQ(list.cursor(), 'a');
  }
}

TEST(AdtDdllist, LockingAndFreeingALockedList) {
  List list("a");
  // A lock followed by an unlock returns 0 both times, and the list can be locked again.
  EXPECT_EQ(adt_ddllist_locklist(&list.l), 0);
  EXPECT_EQ(adt_ddllist_unlocklist(&list.l), 0);
  EXPECT_EQ(adt_ddllist_locklist(&list.l), 0);
  // Freed while still locked: the mutex cannot be destroyed, which is only printed.
  std::string out = stdout_of([&] { EXPECT_EQ(adt_ddllist_free(&list.l), 0); });
  EXPECT_EQ(without_line(out),
            error("adt_ddllist_free", "destroying (*ppddlliList)->pListLock failed, called this before unlocking list?"));
  EXPECT_EQ(list.l, nullptr);
}

TEST(AdtDdllist, HexDumps) {
  List list;
  uint8_t v[18];
  // 0xF0 + i wraps for the last two bytes, so the value is f0 to ff followed by 00 and 01.
  for (uint8_t i = 0; i < sizeof v; ++i) v[i] = static_cast<uint8_t>(0xF0 + i);
  const uint8_t one = 0x07;
  adt_ddllist_push(&list.l, v, sizeof v);
  adt_ddllist_push(&list.l, &one, 1);
  // The dump prints sixteen bytes, a coloured marker with 16, then continues on a new line
  // indented by two tabs; a one-byte value fits on one row.
  const std::string first =
      "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff \033[0;37m   -   16 \033[0m \n\t\t00 01 \n";
  // The cursor is on the first pushed value, so put dumps the 18-byte one; putall prefixes each
  // element with its index in colour.
  EXPECT_EQ(stdout_of([&] { adt_ddllist_put(&list.l); }), "Element: " + first);
  EXPECT_EQ(stdout_of([&] { adt_ddllist_putall(&list.l); }),
            "Element[\033[1;36m0\033[0m]: " + first + "Element[\033[1;36m1\033[0m]: 07 \n");
}

}  // namespace
