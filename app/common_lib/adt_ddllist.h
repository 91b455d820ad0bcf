// Doubly linked list of copied values with a cursor.
//
// The one list container of the system: every value is copied into memory the list owns (the
// caller's data is never kept), and most operations work at the cursor. A caller holds an
// ADT_DDLLIST_TYPE pointer (NULL while there is no list) and passes its address to every
// operation.
//
//   first (oldest) <-> ... <-> last (newest, where push appends)
//   cursor: NULL exactly when the list is empty
//
// Results: 0, or the negative codes below. Diagnostics are printed to standard output in red
// ("ERROR[line|operation]:" / "WARNG[line|operation]:"); reaching an end (-5, -6) prints nothing.
// No operation takes the list's mutex itself: a list shared between threads is bracketed by
// adt_ddllist_locklist / adt_ddllist_unlocklist.
//
// Walking a list:
//   for (int32_t r = adt_ddllist_first(&list); r == 0; r = adt_ddllist_next(&list)) {
//     auto *v = static_cast<MY_TYPE *>(adt_ddllist_value(&list));
//   }
#pragma once

#include <pthread.h>

#include <cstdint>

inline constexpr int32_t ADT_DDLLIST_OK = 0;
inline constexpr int32_t ADT_DDLLIST_LISTSTATE_EMPTYLIST = -1;
inline constexpr int32_t ADT_DDLLIST_LISTSTATE_NOLIST = -2;
inline constexpr int32_t ADT_DDLLIST_LISTSTATE_HASELEMENTS = -3;  // only from adt_ddllist_liststate
inline constexpr int32_t ADT_DDLLIST_NOMEM = -4;
inline constexpr int32_t ADT_DDLLIST_AT_FIRST = -5;
inline constexpr int32_t ADT_DDLLIST_AT_LAST = -6;
inline constexpr int32_t ADT_DDLLIST_MUTEX_OR_SORT = -7;  // mutex failure, or too few elements to sort

struct ADT_DDLLIST_ELEMENT_TYPE {
  uint32_t dwSize;
  void *pvValue;                     // the list's own zero-initialised copy
  ADT_DDLLIST_ELEMENT_TYPE *pPrev;   // towards the first (NULL at the first)
  ADT_DDLLIST_ELEMENT_TYPE *pNext;   // towards the last (NULL at the last)
};

struct ADT_DDLLIST_TYPE {
  pthread_mutex_t *pListLock;
  uint32_t dwCount;
  uint32_t dwSizeAll;
  ADT_DDLLIST_ELEMENT_TYPE *pFirst;
  ADT_DDLLIST_ELEMENT_TYPE *pLast;
  ADT_DDLLIST_ELEMENT_TYPE *pCursor;
};

// Compares an element's value with a new (or other) value: above 0 when the element belongs after it.
typedef int (*ADT_DDLLIST_COMPARE_FUNC_TYPE)(const void *pvElementValue, const void *pvNewValue);

// Allocates an empty list with its own mutex into *pp (which is not checked first).
int32_t adt_ddllist_new(ADT_DDLLIST_TYPE **pp);
// Appends a copy as the new last element; the cursor moves only when the list was empty.
int32_t adt_ddllist_push(ADT_DDLLIST_TYPE **pp, const void *pvValue, uint32_t dwSize);
int32_t adt_ddllist_first(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_last(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_next(ADT_DDLLIST_TYPE **pp);   // -6 at the last element
int32_t adt_ddllist_prev(ADT_DDLLIST_TYPE **pp);   // -5 at the first element
// The list's copy at the cursor (valid until that element is deleted; never freed by the caller),
// or NULL without list or element.
void *adt_ddllist_value(ADT_DDLLIST_TYPE **pp);
// Size of the value at the cursor; -1 for an empty list, -2 without list.
int32_t adt_ddllist_valuesize(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_length(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_sizeall(ADT_DDLLIST_TYPE **pp);
// -2 no list, -1 empty, -3 holds elements; prints nothing.
int32_t adt_ddllist_liststate(ADT_DDLLIST_TYPE **pp);
// Removes the element at the cursor; the cursor goes to the following element, or to the
// preceding one when the last was removed.
int32_t adt_ddllist_delete(ADT_DDLLIST_TYPE **pp);
// Frees every element, the mutex and the list, and sets *pp to NULL.
int32_t adt_ddllist_free(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_locklist(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_unlocklist(ADT_DDLLIST_TYPE **pp);
// Inserts a copy before the cursor (like push in an empty list); the cursor stays.
int32_t adt_ddllist_insertbefore(ADT_DDLLIST_TYPE **pp, const void *pvValue, uint32_t dwSize);
// Inserts a copy before the first element for which compare(element, new) > 0, else at the end.
int32_t adt_ddllist_insertordered(ADT_DDLLIST_TYPE **pp, const void *pvValue, uint32_t dwSize,
                                  ADT_DDLLIST_COMPARE_FUNC_TYPE fpCompare);
// Stable insertion sort by compare; -7 for fewer than two elements. The cursor stays on its element.
int32_t adt_ddllist_sort(ADT_DDLLIST_TYPE **pp, ADT_DDLLIST_COMPARE_FUNC_TYPE fpCompare);
// Removes the last element; the cursor goes to the new last element.
int32_t adt_ddllist_pop(ADT_DDLLIST_TYPE **pp);
// Swap the cursor's value with its neighbour towards the last / first; the cursor follows it.
int32_t adt_ddllist_moveright(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_moveleft(ADT_DDLLIST_TYPE **pp);
// Hex dumps to standard output: the cursor's value, or every value from the first.
int32_t adt_ddllist_put(ADT_DDLLIST_TYPE **pp);
int32_t adt_ddllist_putall(ADT_DDLLIST_TYPE **pp);
