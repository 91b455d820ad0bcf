// The table of a state: the first row that takes a message runs; a type no row names and an event
// no row of its type takes go to the state's own steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common_lib/state_table.h"

namespace {

struct Ctx {
  std::vector<std::string> ran;
};

void first(Ctx &c, const char *s) { c.ran.push_back(std::string("first ") + s); }
void second(Ctx &c, const char *s) { c.ran.push_back(std::string("second ") + s); }
void any(Ctx &c, const char *s) { c.ran.push_back(std::string("any ") + s); }
void other_type(Ctx &c, const char *s) { c.ran.push_back(std::string("other type ") + s); }
void other_event(Ctx &c, const char *s) { c.ran.push_back(std::string("other event ") + s); }
void plain(Ctx &c) { c.ran.push_back("plain"); }

constexpr STATE_ROW_TYPE<Ctx> kRows[] = {
    {10, 1, first},
    {10, 1, second},  // never: the first row that takes the message runs
    {10, 2, STATE_STEP<plain>::run},
    {20, STATE_ANY_EVENT, any},
    {30, 5, state_nothing<Ctx>},
};

TEST(StateTable, TheFirstRowThatTakesTheMessageRunsAndTheRestGoToTheStatesOwnSteps) {
  constexpr STATE_TABLE_TYPE<Ctx> with_events = state_table("S", kRows, other_type, other_event);
  constexpr STATE_TABLE_TYPE<Ctx> types_only = state_table("T", kRows, other_type);
  struct Case {
    const STATE_TABLE_TYPE<Ctx> *table;
    uint16_t type;
    uint8_t event;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {&with_events, 10, 1, {"first S"}},
      {&with_events, 10, 2, {"plain"}},
      {&with_events, 20, 7, {"any S"}},
      {&with_events, 30, 5, {}},
      {&with_events, 10, 3, {"other event S"}},  // its type has rows, its event none
      {&with_events, 40, 1, {"other type S"}},
      {&types_only, 10, 3, {"other type T"}},  // without a step for other events
      {&types_only, 40, 1, {"other type T"}},
  };
  for (const Case &c : cases) {
    Ctx ctx;
    state_run(ctx, *c.table, c.type, c.event);
    EXPECT_EQ(ctx.ran, c.ran) << c.table->pcName << " type " << c.type << " event " << int(c.event);
  }
}

}  // namespace
