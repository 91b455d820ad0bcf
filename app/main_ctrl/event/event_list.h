// A small doubly linked list of copied values for the event process's registrants, waiting USB
// devices and held messages. Nodes come from calloc, so that a full memory is an answer the caller
// handles (device code runs without exceptions).
#pragma once

#include <cstdlib>

template <typename T>
struct EVENT_LIST_NODE {
  T tValue;
  EVENT_LIST_NODE *ptPrev;
  EVENT_LIST_NODE *ptNext;
};

template <typename T>
struct EVENT_LIST {
  EVENT_LIST_NODE<T> *ptFirst = nullptr;
  EVENT_LIST_NODE<T> *ptLast = nullptr;

  bool empty() const { return ptFirst == nullptr; }

  // A copy of value at the head or the end; false when no memory is left.
  bool push_front(const T &value) { return link(value, nullptr, ptFirst); }
  bool push_back(const T &value) { return link(value, ptLast, nullptr); }

  // Unlinks and frees the node; returns the node that followed it.
  EVENT_LIST_NODE<T> *erase(EVENT_LIST_NODE<T> *n) {
    EVENT_LIST_NODE<T> *next = n->ptNext;
    if (n->ptPrev != nullptr) n->ptPrev->ptNext = n->ptNext;
    else ptFirst = n->ptNext;
    if (n->ptNext != nullptr) n->ptNext->ptPrev = n->ptPrev;
    else ptLast = n->ptPrev;
    free(n);
    return next;
  }

  // The first node whose value satisfies pred, or NULL.
  template <typename P>
  EVENT_LIST_NODE<T> *find(P pred) const {
    for (EVENT_LIST_NODE<T> *n = ptFirst; n != nullptr; n = n->ptNext) {
      if (pred(n->tValue)) return n;
    }
    return nullptr;
  }
  template <typename P>
  bool any(P pred) const {
    return find(pred) != nullptr;
  }

  void clear() {
    while (ptFirst != nullptr) erase(ptFirst);
  }

 private:
  // A new node between prev and next (either NULL at an end of the list).
  bool link(const T &value, EVENT_LIST_NODE<T> *prev, EVENT_LIST_NODE<T> *next) {
    auto *n = static_cast<EVENT_LIST_NODE<T> *>(calloc(1, sizeof(EVENT_LIST_NODE<T>)));
    if (n == nullptr) return false;
    n->tValue = value;
    n->ptPrev = prev;
    n->ptNext = next;
    if (prev != nullptr) prev->ptNext = n;
    else ptFirst = n;
    if (next != nullptr) next->ptPrev = n;
    else ptLast = n;
    return true;
  }
};
