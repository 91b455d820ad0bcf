/*
 * Answers id questions from two constant tables: the names generated from msg_ids.def and
 * main_ctrl's re-typing pairs, each searched linearly with the first match winning.
 */
#include "kerdosem/source/msg_ids.h"

#include <cstring>

namespace {

struct NAME_ROW {
  uint16_t id;
  const char *name;
};

// The X macro turns each entry of msg_ids.def into an {id, "name"} row, so these texts always
// match the enum.
const NAME_ROW a1tNames[] = {
#define X(id, name) {id, #name},
#include "kerdosem/source/msg_ids.def"
#undef X
};

struct RETYPE_ROW {
  uint16_t from;
  uint16_t to;
};

const RETYPE_ROW a1tRetype[] = {
    {7, 140},  {12, 163}, {16, 144}, {18, 160}, {34, 186},  {36, 148},  {37, 190},  {46, 191},
    {59, 157}, {60, 156}, {92, 169}, {99, 165}, {109, 142}, {110, 143}, {111, 147}, {115, 250},
};

}  // namespace

const char *msg_name(uint16_t id) {
  for (const auto &r : a1tNames) {
    if (r.id == id) return r.name;
  }
  return nullptr;
}

int32_t msg_id_of_name(const char *name) {
  if (name == nullptr) return -1;
  for (const auto &r : a1tNames) {
    // Comparing from r.name + 4 skips the four-character "MSG_" prefix, so "PROCESS_CREATED" finds
    // the same id as "MSG_PROCESS_CREATED".
    if (strcmp(r.name, name) == 0 || strcmp(r.name + 4, name) == 0) return r.id;
  }
  return -1;
}

bool msg_goes_direct_to_drv_comm(uint16_t id) {
  return id == MSG_MC_LINUX_OK_CONF || id == MSG_MC_IF_STATISTIC || id == MSG_MC_TRACE_IND ||
         id == MSG_MC_IF_TOTAL_STATISTIC;
}

uint16_t msg_internal_type_of(uint16_t menu_id) {
  for (const auto &r : a1tRetype) {
    if (r.from == menu_id) return r.to;
  }
  // An id without a pair comes back as it is: 7 gives 140, 8 gives 8.
  return menu_id;
}
