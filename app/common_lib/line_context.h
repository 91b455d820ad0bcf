// The line context of a module process: the message in hand and the instance it addresses.
//
// A module process with one instance per line handles one message at a time. Its dispatcher makes
// a context for the message it received, selects the addressed instance (line_select; a line number
// outside 0..50 selects nothing, and the process logs that with its own text and drops the message)
// and runs that instance's machine with the context (line_run). Every state handler gets the context and hands it
// on to what it calls, so a line can be followed through parameters.
//
// The message in hand is the caller's pointer: a handler that sends it on (pass_on) leaves NULL
// there, and the caller releases what is left. No process keeps a release flag of its own.
//
// State tables: LINE_STATE_DEF(ID, fn) makes the row of a handler void fn(CTX &c) for any context
// type CTX the machine is run with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/line_types.h"
#include "kerdosem/source/messages.h"

template <typename Inst>
struct LINE_CONTEXT_TYPE {
  LX_MSG_TYPE **pptMsg = nullptr;  // the message in hand: the caller's pointer, NULL once sent on
  Inst *ptInst = nullptr;          // the selected instance

  LX_MSG_TYPE *msg() const { return *pptMsg; }
  Inst &inst() const { return *ptInst; }
  uint16_t type() const { return msg_type(*pptMsg); }
  uint8_t event() const { return (*pptMsg)->abBody[0]; }
  uint8_t *bytes() const { return msg_bytes(*pptMsg); }
  // The message in hand goes to another queue; true when it went (it is no longer the caller's).
  bool pass_on(uint8_t dest) const { return __snd_msg(dest, pptMsg, 1) >= 0; }
};

// Selects the instance of a line in a table of one instance per line; false, and nothing selected,
// for a number outside the table.
template <typename Ctx, typename Inst, std::size_t N>
bool line_select(Ctx &c, Inst (&table)[N], uint32_t vl) {
  static_assert(N == NOF_VIRTUAL_LINES, "one instance per line");
  if (vl >= N) return false;
  c.ptInst = &table[vl];
  return true;
}

// Runs a machine of the selected instance with the context.
template <typename Ctx>
uint32_t line_run(Ctx &c, ADT_SM_TYPE **sm) {
  return adt_sm_exec_state_with(sm, const_cast<void *>(static_cast<const void *>(&c)));
}

// The engine's entry of a handler that takes the context.
template <auto F>
struct LINE_STATE_THUNK;
template <typename Ctx, void (*F)(Ctx &)>
struct LINE_STATE_THUNK<F> {
  static void run(uint32_t, void *pvCtx) { F(*static_cast<Ctx *>(pvCtx)); }
};
#define LINE_STATE_DEF(id, fn) \
  ADT_SM_STATE_DEF_TYPE { (id), #id, nullptr, LINE_STATE_THUNK<fn>::run }
