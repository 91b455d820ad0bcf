// The event process's lists (registrants, waiting USB devices, held messages) as typed views of
// the system's list container: values are copied into the list, found by a predicate, and the
// element a find stopped at can be removed.
#pragma once

#include "common_lib/adt_ddllist.h"

template <typename T>
struct EVENT_LIST {
  ADT_DDLLIST_TYPE *ptList = nullptr;

  // Allocates the list; false when no memory is left.
  bool create() { return ptList != nullptr || adt_ddllist_new(&ptList) == ADT_DDLLIST_OK; }
  bool empty() { return adt_ddllist_liststate(&ptList) != ADT_DDLLIST_LISTSTATE_HASELEMENTS; }

  // A copy of value at the head or the end; false when no memory is left.
  bool push_front(const T &value) {
    if (!create()) return false;
    if (!empty()) adt_ddllist_first(&ptList);
    return adt_ddllist_insertbefore(&ptList, &value, sizeof value) == ADT_DDLLIST_OK;
  }
  bool push_back(const T &value) {
    return create() && adt_ddllist_push(&ptList, &value, sizeof value) == ADT_DDLLIST_OK;
  }

  // The list's copy of the first value that satisfies pred (the list's cursor stays on it), or
  // NULL.
  template <typename P>
  T *find(P pred) {
    if (empty()) return nullptr;
    for (int32_t r = adt_ddllist_first(&ptList); r == ADT_DDLLIST_OK; r = adt_ddllist_next(&ptList)) {
      auto *v = static_cast<T *>(adt_ddllist_value(&ptList));
      if (pred(*v)) return v;
    }
    return nullptr;
  }
  template <typename P>
  bool any(P pred) {
    return find(pred) != nullptr;
  }
  // Removes the value the last find returned.
  void erase_found() { adt_ddllist_delete(&ptList); }

  // Every value from the first, in order; f must not change the list.
  template <typename F>
  void for_each(F f) {
    find([&f](T &v) {
      f(v);
      return false;
    });
  }

  void clear() {
    while (!empty()) {
      adt_ddllist_first(&ptList);
      adt_ddllist_delete(&ptList);
    }
  }
};
