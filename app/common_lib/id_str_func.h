// Lookups in the constant id/name and id/id tables that many modules keep.
#pragma once

#include <cstdint>

// One row of an id/name table. A table ends with a row whose name is NULL; that row's id is what
// id_of_str answers when no row matches.
struct ID_STR_ENTRY_TYPE {
  uint16_t wId;
  uint16_t wReserved;  // 0
  const char *pcName;
};

// One row of an id translation table. A table ends with a row whose to value is ID_PAIR_END.
struct ID_PAIR_ENTRY_TYPE {
  uint8_t bFrom;
  uint8_t bTo;
};
inline constexpr uint8_t ID_PAIR_END = 255;

// The name of the first row with that id; NULL when none has it.
const char *str_of_id(const ID_STR_ENTRY_TYPE *ptTable, uint16_t wId);
// The to value of the first row with that from value; 255 when none has it.
uint8_t id_of_id(const ID_PAIR_ENTRY_TYPE *ptTable, uint8_t bFrom);
// The low byte of the id of the first row whose name equals the text exactly; the end row's low
// id byte when none does.
uint8_t id_of_str(const ID_STR_ENTRY_TYPE *ptTable, const char *pcName);
