/*
 * Implements a doubly linked list whose elements each hold a heap copy of the caller's bytes, with
 * a cursor that most operations act on. Every public operation takes the address of the caller's
 * list pointer and checks it with DDL_NEED_LIST. Cursor operations also check for an element with
 * DDL_NEED_ELEMENT. All linking goes through link_before and unlink_element, which keep pFirst,
 * pLast, dwCount and dwSizeAll in step. An element linked into an empty list becomes the cursor,
 * and delete and pop move it themselves, so it is NULL exactly when the list holds nothing. The
 * mutex made by adt_ddllist_new is used only by locklist, unlocklist and free.
 */
#include "common_lib/adt_ddllist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The list reports on standard output, not through error_report: it is a plain container that
// programs outside the message system use as well.
#define DDL_ERROR(fmt, ...) \
  printf("\033[0;31mERROR[%u|%s]:\t" fmt "\033[0m\n", static_cast<unsigned>(__LINE__), __func__, ##__VA_ARGS__)
#define DDL_WARNG(fmt, ...) \
  printf("\033[0;31mWARNG[%u|%s]:\t" fmt "\033[0m\n", static_cast<unsigned>(__LINE__), __func__, ##__VA_ARGS__)

// Every operation on a missing list warns and returns -2; cursor operations on an empty one warn
// and return -1.
#define DDL_NEED_LIST(pp, fail)                                            \
  do {                                                                     \
    if ((pp) == nullptr || *(pp) == nullptr) {                             \
      DDL_WARNG("invalid, list is in state ADT_DDLLIST_LISTSTATE_NOLIST "); \
      return (fail);                                                       \
    }                                                                      \
  } while (0)
#define DDL_NEED_ELEMENT(list, fail)                                          \
  do {                                                                        \
    if ((list)->pCursor == nullptr) {                                         \
      DDL_WARNG("invalid, list is in state ADT_DDLLIST_LISTSTATE_EMPTYLIST "); \
      return (fail);                                                          \
    }                                                                         \
  } while (0)

namespace {

// Both the element and its value are zero-filled. If either allocation fails, whatever was already
// allocated is freed and NULL is returned, so callers only ever see a complete element or none.
ADT_DDLLIST_ELEMENT_TYPE *adt_ddllist_newelement(const void *pvValue, uint32_t dwSize) {
  auto *e = static_cast<ADT_DDLLIST_ELEMENT_TYPE *>(calloc(1, sizeof(ADT_DDLLIST_ELEMENT_TYPE)));
  if (e == nullptr) {
    DDL_ERROR("calloc() %s", strerror(errno));
    return nullptr;
  }
  // A value of size 0 still gets its own (empty) copy, so that NULL always means "no memory".
  e->pvValue = calloc(dwSize > 0 ? dwSize : 1, 1);
  if (e->pvValue == nullptr) {
    DDL_ERROR("calloc() %s", strerror(errno));
    free(e);
    return nullptr;
  }
  // With a NULL source but a nonzero size, the copy stays dwSize zero bytes, and that size still
  // counts in dwSizeAll.
  if (pvValue != nullptr && dwSize > 0) memcpy(e->pvValue, pvValue, dwSize);
  e->dwSize = dwSize;
  return e;
}

// Links e before `before`, or as the new last element when before is NULL.
void link_before(ADT_DDLLIST_TYPE *l, ADT_DDLLIST_ELEMENT_TYPE *e, ADT_DDLLIST_ELEMENT_TYPE *before) {
  if (before == nullptr) {
    e->pPrev = l->pLast;
    e->pNext = nullptr;
    if (l->pLast != nullptr) l->pLast->pNext = e;
    l->pLast = e;
    if (l->pFirst == nullptr) l->pFirst = e;
  } else {
    e->pNext = before;
    e->pPrev = before->pPrev;
    if (before->pPrev != nullptr) before->pPrev->pNext = e;
    before->pPrev = e;
    if (l->pFirst == before) l->pFirst = e;
  }
  // Only an insertion into a list with no cursor (an empty one) moves the cursor; later insertions
  // leave it where it is.
  if (l->pCursor == nullptr) l->pCursor = e;
  l->dwCount++;
  l->dwSizeAll += e->dwSize;
}

// Detaches e and repairs both ends, but leaves pCursor alone. delete moves the cursor before
// calling this, pop resets it afterwards, and sort relinks e at once.
void unlink_element(ADT_DDLLIST_TYPE *l, ADT_DDLLIST_ELEMENT_TYPE *e) {
  if (e->pPrev != nullptr) e->pPrev->pNext = e->pNext;
  if (e->pNext != nullptr) e->pNext->pPrev = e->pPrev;
  if (l->pFirst == e) l->pFirst = e->pNext;
  if (l->pLast == e) l->pLast = e->pPrev;
  e->pPrev = e->pNext = nullptr;
  l->dwCount--;
  l->dwSizeAll -= e->dwSize;
}

void free_element(ADT_DDLLIST_ELEMENT_TYPE *e) {
  free(e->pvValue);
  free(e);
}

int32_t insert(ADT_DDLLIST_TYPE *l, const void *pvValue, uint32_t dwSize, ADT_DDLLIST_ELEMENT_TYPE *before) {
  ADT_DDLLIST_ELEMENT_TYPE *e = adt_ddllist_newelement(pvValue, dwSize);
  if (e == nullptr) return ADT_DDLLIST_NOMEM;
  link_before(l, e, before);
  return ADT_DDLLIST_OK;
}

// Moves the cursor's value into its neighbour's place (swapping the two values, so that pointers
// to either value stay valid) and the cursor with it; false when there is no neighbour.
bool move_cursor_value_to(ADT_DDLLIST_TYPE *l, ADT_DDLLIST_ELEMENT_TYPE *neighbour) {
  if (neighbour == nullptr) return false;
  ADT_DDLLIST_ELEMENT_TYPE *a = l->pCursor;
  void *v = a->pvValue;
  const uint32_t s = a->dwSize;
  a->pvValue = neighbour->pvValue;
  a->dwSize = neighbour->dwSize;
  neighbour->pvValue = v;
  neighbour->dwSize = s;
  l->pCursor = neighbour;
  return true;
}

// Prints 16 bytes per row. A 20-byte value gives 16 bytes, then the offset marker "-   16", then
// an indented row with the last 4 bytes.
void dump_value(const ADT_DDLLIST_ELEMENT_TYPE *e) {
  const auto *b = static_cast<const uint8_t *>(e->pvValue);
  for (uint32_t i = 0; i < e->dwSize; ++i) {
    if (i > 0 && i % 16 == 0) printf("\033[0;37m   -%5d \033[0m \n\t\t", static_cast<int>(i));
    printf("%.02x ", b[i]);
  }
  printf("\n");
}

}  // namespace

int32_t adt_ddllist_new(ADT_DDLLIST_TYPE **ppddlliNewList) {
  // A NULL address returns -2 without printing a warning.
  if (ppddlliNewList == nullptr) return ADT_DDLLIST_LISTSTATE_NOLIST;
  // calloc zeroes the counts and pointers, so the new list is empty and its cursor is NULL.
  auto *l = static_cast<ADT_DDLLIST_TYPE *>(calloc(1, sizeof(ADT_DDLLIST_TYPE)));
  if (l == nullptr) {
    DDL_ERROR("calloc() %s", strerror(errno));
    *ppddlliNewList = nullptr;
    return ADT_DDLLIST_NOMEM;
  }
  l->pListLock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  if (l->pListLock == nullptr) {
    DDL_ERROR("malloc() %s", strerror(errno));
    free(l);
    *ppddlliNewList = nullptr;
    return ADT_DDLLIST_NOMEM;
  }
  // On failure, the mutex memory and the list are freed again and -7 is returned.
  if (pthread_mutex_init(l->pListLock, nullptr) != 0) {
    DDL_ERROR("initializing (*ppddlliNewList)->pListLock");
    free(l->pListLock);
    free(l);
    *ppddlliNewList = nullptr;
    return ADT_DDLLIST_MUTEX_OR_SORT;
  }
  *ppddlliNewList = l;
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_push(ADT_DDLLIST_TYPE **pp, const void *pvValue, uint32_t dwSize) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  return insert(*pp, pvValue, dwSize, nullptr);
}

int32_t adt_ddllist_first(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  (*pp)->pCursor = (*pp)->pFirst;
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_last(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  (*pp)->pCursor = (*pp)->pLast;
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_next(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  // At the end the cursor stays put, so a walking loop finishes with the cursor still on the last
  // element.
  if ((*pp)->pCursor->pNext == nullptr) return ADT_DDLLIST_AT_LAST;
  (*pp)->pCursor = (*pp)->pCursor->pNext;
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_prev(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  if ((*pp)->pCursor->pPrev == nullptr) return ADT_DDLLIST_AT_FIRST;
  (*pp)->pCursor = (*pp)->pCursor->pPrev;
  return ADT_DDLLIST_OK;
}

void *adt_ddllist_value(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, nullptr);
  DDL_NEED_ELEMENT(*pp, nullptr);
  return (*pp)->pCursor->pvValue;
}

int32_t adt_ddllist_valuesize(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  return static_cast<int32_t>((*pp)->pCursor->dwSize);
}

// length and sizeall need only a list, not an element, so an empty list gives 0.
int32_t adt_ddllist_length(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  return static_cast<int32_t>((*pp)->dwCount);
}

int32_t adt_ddllist_sizeall(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  return static_cast<int32_t>((*pp)->dwSizeAll);
}

int32_t adt_ddllist_liststate(ADT_DDLLIST_TYPE **pp) {
  if (pp == nullptr || *pp == nullptr) return ADT_DDLLIST_LISTSTATE_NOLIST;
  return (*pp)->pCursor == nullptr ? ADT_DDLLIST_LISTSTATE_EMPTYLIST : ADT_DDLLIST_LISTSTATE_HASELEMENTS;
}

int32_t adt_ddllist_delete(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_TYPE *l = *pp;
  DDL_NEED_ELEMENT(l, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  ADT_DDLLIST_ELEMENT_TYPE *e = l->pCursor;
  // The cursor prefers the following element. With A B C and the cursor on B, it moves to C; on C
  // it moves to B; on a sole element it becomes NULL.
  l->pCursor = e->pNext != nullptr ? e->pNext : e->pPrev;
  unlink_element(l, e);
  free_element(e);
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_free(ADT_DDLLIST_TYPE **ppddlliList) {
  DDL_NEED_LIST(ppddlliList, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_TYPE *l = *ppddlliList;
  // pNext is saved before each element is freed, because freeing makes the link unreadable.
  for (ADT_DDLLIST_ELEMENT_TYPE *e = l->pFirst; e != nullptr;) {
    ADT_DDLLIST_ELEMENT_TYPE *n = e->pNext;
    free_element(e);
    e = n;
  }
  // A destroy failure is only reported; the mutex memory and the list are freed regardless.
  if (pthread_mutex_destroy(l->pListLock) != 0) {
    DDL_ERROR("destroying (*ppddlliList)->pListLock failed, called this before unlocking list?");
  }
  free(l->pListLock);
  free(l);
  *ppddlliList = nullptr;
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_locklist(ADT_DDLLIST_TYPE **ppddlliList) {
  DDL_NEED_LIST(ppddlliList, ADT_DDLLIST_LISTSTATE_NOLIST);
  if (pthread_mutex_lock((*ppddlliList)->pListLock) != 0) {
    DDL_ERROR("error locking (*ppddlliList)->pListLock ");
    return ADT_DDLLIST_MUTEX_OR_SORT;
  }
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_unlocklist(ADT_DDLLIST_TYPE **ppddlliList) {
  DDL_NEED_LIST(ppddlliList, ADT_DDLLIST_LISTSTATE_NOLIST);
  if (pthread_mutex_unlock((*ppddlliList)->pListLock) != 0) {
    DDL_ERROR("error unlocking (*ppddlliList)->pListLock ");
    return ADT_DDLLIST_MUTEX_OR_SORT;
  }
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_insertbefore(ADT_DDLLIST_TYPE **pp, const void *pvValue, uint32_t dwSize) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  // The cursor is NULL in an empty list, so link_before appends and the new element becomes the
  // cursor.
  return insert(*pp, pvValue, dwSize, (*pp)->pCursor);
}

int32_t adt_ddllist_insertordered(ADT_DDLLIST_TYPE **pp, const void *pvValue, uint32_t dwSize,
                                  ADT_DDLLIST_COMPARE_FUNC_TYPE fpCompare) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_ELEMENT_TYPE *e = adt_ddllist_newelement(pvValue, dwSize);
  if (e == nullptr) return ADT_DDLLIST_NOMEM;
  // Compare against the list's copy, so that a NULL value of some size compares as zero bytes.
  ADT_DDLLIST_ELEMENT_TYPE *at = (*pp)->pFirst;
  while (at != nullptr && !(fpCompare != nullptr && fpCompare(at->pvValue, e->pvValue) > 0)) at = at->pNext;
  link_before(*pp, e, at);
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_sort(ADT_DDLLIST_TYPE **pp, ADT_DDLLIST_COMPARE_FUNC_TYPE fpCompare) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_TYPE *l = *pp;
  DDL_NEED_ELEMENT(l, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  // An empty list has already returned -1 from the macro, so -7 here means exactly one element.
  if (l->dwCount < 2) {
    DDL_ERROR("sorting impossible due to a lack of elements");
    return ADT_DDLLIST_MUTEX_OR_SORT;
  }
  if (fpCompare == nullptr) {
    DDL_ERROR("sorting impossible without a compare function");
    return ADT_DDLLIST_MUTEX_OR_SORT;
  }
  // This is an insertion sort from the second element. next is saved first because relinking e
  // changes e->pNext. For 3 1 2: moving 1 before 3 gives 1 3 2, then moving 2 before 3 gives 1 2
  // 3.
  for (ADT_DDLLIST_ELEMENT_TYPE *e = l->pFirst->pNext; e != nullptr;) {
    ADT_DDLLIST_ELEMENT_TYPE *next = e->pNext;
    // Move e in front of the run of earlier elements that belong after it.
    ADT_DDLLIST_ELEMENT_TYPE *before = e;
    while (before->pPrev != nullptr && fpCompare(before->pPrev->pvValue, e->pvValue) > 0) before = before->pPrev;
    // Only the links change, never which element holds which value, so the cursor stays on the
    // same element and value.
    if (before != e) {
      unlink_element(l, e);
      link_before(l, e, before);
    }
    e = next;
  }
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_pop(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_TYPE *l = *pp;
  DDL_NEED_ELEMENT(l, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  // pop always removes the last element, wherever the cursor is. Resetting the cursor afterwards
  // also covers a cursor that was on the removed element; it becomes NULL when the list empties.
  ADT_DDLLIST_ELEMENT_TYPE *e = l->pLast;
  unlink_element(l, e);
  free_element(e);
  l->pCursor = l->pLast;
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_moveright(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_TYPE *l = *pp;
  DDL_NEED_ELEMENT(l, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  // At the last element nothing is swapped and -6 is returned; moveleft returns -5 at the first.
  return move_cursor_value_to(l, l->pCursor->pNext) ? ADT_DDLLIST_OK : ADT_DDLLIST_AT_LAST;
}

int32_t adt_ddllist_moveleft(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  ADT_DDLLIST_TYPE *l = *pp;
  DDL_NEED_ELEMENT(l, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  return move_cursor_value_to(l, l->pCursor->pPrev) ? ADT_DDLLIST_OK : ADT_DDLLIST_AT_FIRST;
}

int32_t adt_ddllist_put(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  printf("Element: ");
  dump_value((*pp)->pCursor);
  return ADT_DDLLIST_OK;
}

int32_t adt_ddllist_putall(ADT_DDLLIST_TYPE **pp) {
  DDL_NEED_LIST(pp, ADT_DDLLIST_LISTSTATE_NOLIST);
  DDL_NEED_ELEMENT(*pp, ADT_DDLLIST_LISTSTATE_EMPTYLIST);
  int i = 0;
  // The index printed counts from 0 at pFirst, whatever the cursor is.
  for (const ADT_DDLLIST_ELEMENT_TYPE *e = (*pp)->pFirst; e != nullptr; e = e->pNext, ++i) {
    printf("Element[\033[1;36m%d\033[0m]: ", i);
    dump_value(e);
  }
  return ADT_DDLLIST_OK;
}
