/*
 * Walks constant lookup tables row by row up to their sentinel row and answers the first match; a
 * NULL table gives the not-found answer without reading a row.
 */
#include "common_lib/id_str_func.h"

#include <cstring>

const char *str_of_id(const ID_STR_ENTRY_TYPE *ptTable, uint16_t wId) {
  if (ptTable == nullptr) return nullptr;
  for (const ID_STR_ENTRY_TYPE *row = ptTable; row->pcName != nullptr; ++row) {
    if (row->wId == wId) return row->pcName;
  }
  return nullptr;
}

uint8_t id_of_id(const ID_PAIR_ENTRY_TYPE *ptTable, uint8_t bFrom) {
  if (ptTable == nullptr) return ID_PAIR_END;
  for (const ID_PAIR_ENTRY_TYPE *row = ptTable; row->bTo != ID_PAIR_END; ++row) {
    if (row->bFrom == bFrom) return row->bTo;
  }
  return ID_PAIR_END;
}

uint8_t id_of_str(const ID_STR_ENTRY_TYPE *ptTable, const char *pcName) {
  if (ptTable == nullptr) return 0;
  const ID_STR_ENTRY_TYPE *row = ptTable;
  for (; row->pcName != nullptr; ++row) {
    if (pcName != nullptr && strcmp(row->pcName, pcName) == 0) break;
  }
  // With no match the loop has stopped on the end row, so that row's low id byte is the answer; a
  // NULL text never matches and lands there too.
  return static_cast<uint8_t>(row->wId & 0xFF);
}
