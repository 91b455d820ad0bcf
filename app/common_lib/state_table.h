// A state of a message-driven machine as a table.
//
// A state lists what it takes: a row per message type, or per type and event, each with its step.
// One routine (state_run) runs the first row that takes the message in hand; a message no row takes
// goes to the state's step for another type, or, when rows name its type but none its event, to the
// step for another event where the state has one. Every step gets the context the machine runs with
// and the state's name for its log lines. A machine's states are an array of tables by state id, and
// its state handlers run the table of their state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int16_t STATE_ANY_EVENT = -1;

template <typename Ctx>
using STATE_STEP_TYPE = void (*)(Ctx &ctx, const char *pcState);

template <typename Ctx>
struct STATE_ROW_TYPE {
  uint16_t wType;
  int16_t sEvent;  // STATE_ANY_EVENT: every event no row before takes
  STATE_STEP_TYPE<Ctx> fpStep;
};

template <typename Ctx>
struct STATE_TABLE_TYPE {
  const char *pcName;  // given to every step for its log lines
  const STATE_ROW_TYPE<Ctx> *ptRows;
  std::size_t nRows;
  STATE_STEP_TYPE<Ctx> fpOtherType;   // a message of a type no row names
  STATE_STEP_TYPE<Ctx> fpOtherEvent;  // an event no row of its type takes (NULL: fpOtherType)
};

template <typename Ctx, std::size_t N>
constexpr STATE_TABLE_TYPE<Ctx> state_table(const char *name, const STATE_ROW_TYPE<Ctx> (&rows)[N],
                                            STATE_STEP_TYPE<Ctx> other_type,
                                            STATE_STEP_TYPE<Ctx> other_event = nullptr) {
  return {name, rows, N, other_type, other_event};
}

template <typename Ctx>
void state_run(Ctx &ctx, const STATE_TABLE_TYPE<Ctx> &t, uint16_t type, uint8_t event) {
  bool type_named = false;
  for (std::size_t i = 0; i < t.nRows; ++i) {
    const STATE_ROW_TYPE<Ctx> &r = t.ptRows[i];
    if (r.wType != type) continue;
    type_named = true;
    if (r.sEvent == STATE_ANY_EVENT || r.sEvent == event) return r.fpStep(ctx, t.pcName);
  }
  (type_named && t.fpOtherEvent != nullptr ? t.fpOtherEvent : t.fpOtherType)(ctx, t.pcName);
}

// The step of a function void fn(Ctx &) that needs no state name: STATE_STEP<fn>::run.
template <auto F>
struct STATE_STEP;
template <typename Ctx, void (*F)(Ctx &)>
struct STATE_STEP<F> {
  static void run(Ctx &ctx, const char *) { F(ctx); }
};
// A step that does nothing (the state takes the message without a word).
template <typename Ctx>
void state_nothing(Ctx &, const char *) {}
