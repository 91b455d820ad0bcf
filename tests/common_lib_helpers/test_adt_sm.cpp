// adt_sm: refusals with their exact texts, and machines driven through their states.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/adt_sm.h"
#include "common_lib/line_context.h"
#include "common_lib_helpers/capture.h"

using helpers_test::stderr_of;

namespace {

// Builds the exact line the engine writes to stderr for a refusal: red colour, "SM <op>:", a
// carriage return and a cursor move 45 columns right, the text, then colour reset and newline.
// Every refusal check compares whole captured output against this, so a change in the engine's
// format shows up everywhere at once.
std::string sm_line(const std::string &op, const std::string &text) {
  return "\033[0;31mSM " + op + ":\r\033[45C" + text + "\033[0m\n";
}

// What the state handlers saw, in order.
std::vector<std::string> g_trace;
// Handlers receive only their state id, so record reads the current name through this pointer;
// each run must point it at the machine being driven, or the trace shows another machine's names.
ADT_SM_TYPE *g_sm = nullptr;

// Appends "<id>:<current name>", e.g. "1:X_STATE_STARTING_28", so the trace also shows which state
// the engine had made current before calling the handler.
void record(uint32_t id) { g_trace.push_back(std::to_string(id) + ":" + adt_sm_get_state_as_string(&g_sm)); }
void state_a(uint32_t id) { record(id); }
void state_b(uint32_t id) { record(id); }
// A state that finishes its work by moving on to the next state itself.
void state_passing_on(uint32_t id) {
  record(id);
  // Relies on id + 1 being registered: from X_STATE_STARTING (1) it moves to 2, whose handler runs
  // at once, so one goto yields two trace entries.
  adt_sm_goto_state(&g_sm, id + 1);
}

// Frees on scope exit only a machine still held; adt_sm_free nulls the pointer, so a machine freed
// earlier is not freed twice.
struct Machine {
  ADT_SM_TYPE *sm = nullptr;
  ~Machine() {
    if (sm != nullptr) adt_sm_free(&sm);
  }
};

TEST(AdtSm, RefusalsLogTheirTextAndLeaveTheMachineUnchanged) {
  struct Case {
    const char *what;
    // Runs on a machine of capacity 3 with states 0 and 1 registered and state 1 current.
    std::function<uint32_t(ADT_SM_TYPE **)> act;
    const char *op;
    const char *text;
  };
  // Each action gets the pointer of a fresh machine; the op column also shows that the
  // with-instance registration hands its refusals on under the name adt_sm_set_state.
  const Case cases[] = {
      {"second new on the same pointer", [](ADT_SM_TYPE **sm) { return adt_sm_new(sm, 5); }, "adt_sm_new",
       "object poitner not NULL"},
      {"new with no states",
       [](ADT_SM_TYPE **) {
         // A separate null pointer, so the refusal comes from the count of 0 and not from the
         // non-null pointer of the first case.
         ADT_SM_TYPE *other = nullptr;
         return adt_sm_new(&other, 0);
       },
       "adt_sm_new", "dwNofStates must be > NULL"},
      {"ids 0, 1, 3", [](ADT_SM_TYPE **sm) { return adt_sm_set_state(sm, 3, "S3", state_a, nullptr, 0); },
       "adt_sm_set_state", "set states in the order of your state id enum"},
      {"id registered again", [](ADT_SM_TYPE **sm) { return adt_sm_set_state(sm, 1, "S1", state_a, nullptr, 0); },
       "adt_sm_set_state", "set states in the order of your state id enum"},
      {"more states than the capacity",
       [](ADT_SM_TYPE **sm) {
         // Fills the third and last slot, so that id 3 is the one over capacity; only the second
         // call's result is checked.
         adt_sm_set_state(sm, 2, "S2", state_a, nullptr, 0);
         return adt_sm_set_state(sm, 3, "S3", state_a, nullptr, 0);
       },
       "adt_sm_set_state", "can not register a further state"},
      {"no name", [](ADT_SM_TYPE **sm) { return adt_sm_set_state(sm, 2, nullptr, state_a, nullptr, 0); },
       "adt_sm_set_state", "you have to set the state name"},
      {"no handler", [](ADT_SM_TYPE **sm) { return adt_sm_set_state(sm, 2, "S2", nullptr, nullptr, 0); },
       "adt_sm_set_state", "passed function pointer is NULL"},
      {"no name with instance",
       [](ADT_SM_TYPE **sm) { return adt_sm_set_state_with_inst_id(sm, 2, nullptr, 4, state_a, nullptr, 0); },
       "adt_sm_set_state_with_inst_id", "you have to set the state name"},
      {"refused registration with instance is passed on",
       [](ADT_SM_TYPE **sm) { return adt_sm_set_state_with_inst_id(sm, 5, "S", 4, state_a, nullptr, 0); },
       "adt_sm_set_state", "set states in the order of your state id enum"},
      {"unregistered state id", [](ADT_SM_TYPE **sm) { return adt_sm_set_state_id(sm, 2); }, "adt_sm_set_state_id",
       "passed not existing state id"},
      {"user data of an unregistered state",
       [](ADT_SM_TYPE **sm) { return adt_sm_get_user_custom_data(sm, 2) == nullptr ? ADT_SM_REFUSED : 0u; },
       "adt_sm_get_user_custom_data", "passed not existing state id"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine per case, so a state registered by one case (as in the capacity case) cannot
    // change the next.
    Machine m;
    ASSERT_EQ(adt_sm_new(&m.sm, 3), ADT_SM_OK);
    ASSERT_EQ(adt_sm_set_state(&m.sm, 0, "S0", state_a, nullptr, 0), ADT_SM_OK);
    ASSERT_EQ(adt_sm_set_state(&m.sm, 1, "S1", state_b, nullptr, 0), ADT_SM_OK);
    ASSERT_EQ(adt_sm_set_state_id(&m.sm, 1), ADT_SM_OK);
    // Kept to prove the refusal neither freed nor replaced the machine, not just that the pointer
    // is non-null.
    ADT_SM_TYPE *const before = m.sm;
    uint32_t r = 0;
    // stderr_of captures only what the action writes; r is set inside because the lambda's result
    // is not passed back.
    const std::string err = stderr_of([&] { r = c.act(&m.sm); });
    EXPECT_EQ(r, ADT_SM_REFUSED);
    EXPECT_EQ(err, sm_line(c.op, c.text));
    EXPECT_EQ(m.sm, before);
    // Registration and refusals must not move the current state: it stays 1, named "S1".
    EXPECT_EQ(adt_sm_get_state_id(&m.sm), 1u);
    EXPECT_STREQ(adt_sm_get_state_as_string(&m.sm), "S1");
  }
}

TEST(AdtSm, MissingMachineRefusesEveryOperation) {
  ADT_SM_TYPE *sm = nullptr;
  struct Case {
    const char *op;
    std::function<uint32_t()> act;
    uint32_t result;
  };
  // Every call logs "object does not exist"; the value calls give their own results:
  // adt_sm_get_state_id yields 7, and the two pointer getters yield nullptr, mapped here to 1.
  const Case cases[] = {
      {"adt_sm_set_state", [&] { return adt_sm_set_state(&sm, 0, "S", state_a, nullptr, 0); }, ADT_SM_REFUSED},
      {"adt_sm_set_state_with_inst_id",
       [&] { return adt_sm_set_state_with_inst_id(&sm, 0, "S", 1, state_a, nullptr, 0); }, ADT_SM_REFUSED},
      {"adt_sm_set_state_id", [&] { return adt_sm_set_state_id(&sm, 0); }, ADT_SM_REFUSED},
      {"adt_sm_exec_state", [&] { return adt_sm_exec_state(&sm); }, ADT_SM_REFUSED},
      {"adt_sm_get_state_id", [&] { return adt_sm_get_state_id(&sm); }, 7},
      {"adt_sm_get_state_as_string", [&] { return adt_sm_get_state_as_string(&sm) == nullptr ? 1u : 0u; }, 1},
      {"adt_sm_set_dbg_out", [&] { return adt_sm_set_dbg_out(&sm, 1); }, ADT_SM_REFUSED},
      {"adt_sm_free", [&] { return adt_sm_free(&sm); }, ADT_SM_REFUSED},
      {"adt_sm_get_user_custom_data", [&] { return adt_sm_get_user_custom_data(&sm, 0) == nullptr ? 1u : 0u; }, 1},
  };
  for (const auto &c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(stderr_of([&] { r = c.act(); }), sm_line(c.op, "object does not exist"));
    EXPECT_EQ(r, c.result) << c.op;
  }
}

TEST(AdtSm, NothingRunsWithoutAHandlerOrAfterFree) {
  Machine m;
  // Capacity 2 and nothing registered yet, so the current id 0 points at an empty entry.
  ASSERT_EQ(adt_sm_new(&m.sm, 2), ADT_SM_OK);
  // Before any registration the current id 0 has no handler.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(adt_sm_exec_state(&m.sm), ADT_SM_REFUSED); }),
            sm_line("adt_sm_exec_state", "current state has no handler"));
  // A first state other than 0 would leave entry 0 empty.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(adt_sm_set_state(&m.sm, 1, "S1", state_a, nullptr, 0), ADT_SM_REFUSED); }),
            sm_line("adt_sm_set_state", "set states in the order of your state id enum"));

  ASSERT_EQ(adt_sm_set_state(&m.sm, 0, "S0", state_a, nullptr, 0), ADT_SM_OK);
  // Registering state 0 first shows the refusal after free comes from the missing machine, not
  // from a missing handler.
  ASSERT_EQ(adt_sm_free(&m.sm), ADT_SM_OK);
  EXPECT_EQ(m.sm, nullptr);
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(adt_sm_exec_state(&m.sm), ADT_SM_REFUSED); }),
            sm_line("adt_sm_exec_state", "object does not exist"));
}

TEST(AdtSm, NamesAreCutToTheirFields) {
  Machine m;
  ASSERT_EQ(adt_sm_new(&m.sm, 2), ADT_SM_OK);
  // Longer than either name field, so both cuts below are visible.
  const std::string fifty(50, 'N');
  ASSERT_EQ(adt_sm_set_state(&m.sm, 0, fifty.c_str(), state_a, nullptr, 0), ADT_SM_OK);
  // The instance is appended as "_4000000000", the widest value a uint32_t can print in decimal.
  ASSERT_EQ(adt_sm_set_state_with_inst_id(&m.sm, 1, "ETH_STATE_DEACTIVATING_INTERNAL_PHY_LONG", 4000000000u,
                                          state_b, nullptr, 0),
            ADT_SM_OK);
  // A plain name keeps 44 characters, while a name with an instance suffix keeps 43, as the next
  // check shows.
  EXPECT_STREQ(adt_sm_get_state_as_string(&m.sm), std::string(44, 'N').c_str());
  ASSERT_EQ(adt_sm_set_state_id(&m.sm, 1), ADT_SM_OK);
  // "ETH_STATE_DEACTIVATING_INTERNAL_PHY_LONG_4000000000" cut to 43 characters.
  EXPECT_STREQ(adt_sm_get_state_as_string(&m.sm), "ETH_STATE_DEACTIVATING_INTERNAL_PHY_LONG_40");
}

TEST(AdtSm, MachineRunsItsStatesWithTheirNamesAndUserData) {
  enum { X_STATE_IDLE, X_STATE_STARTING, X_STATE_ACTIVE, X_NOF_STATES };
  // The row names come from the enum identifiers, and the instance passed at creation is appended,
  // as the trace's "X_STATE_IDLE_28" shows.
  static const ADT_SM_STATE_DEF_TYPE kStates[] = {
      ADT_SM_STATE_DEF(X_STATE_IDLE, state_a),
      ADT_SM_STATE_DEF(X_STATE_STARTING, state_passing_on),
      ADT_SM_STATE_DEF(X_STATE_ACTIVE, state_b),
  };
  g_trace.clear();
  // Built into g_sm so that record reads this machine's names; instance 28 gives every name the
  // suffix "_28".
  ASSERT_EQ(adt_sm_new_with_states(&g_sm, kStates, X_NOF_STATES, 28), ADT_SM_OK);

  // The current state is 0 after creation; the engine runs only what it is told to.
  EXPECT_EQ(adt_sm_get_state_id(&g_sm), 0u);
  // Runs state 0 exactly once, adding "0:X_STATE_IDLE_28".
  EXPECT_EQ(adt_sm_exec_state(&g_sm), ADT_SM_OK);
  // Only changes the current id; the count of 1 below shows no handler ran.
  EXPECT_EQ(adt_sm_set_state_id(&g_sm, X_STATE_ACTIVE), ADT_SM_OK);
  EXPECT_EQ(g_trace.size(), 1u);
  // A handler that moves on by itself: both run, the machine ends in the second.
  EXPECT_EQ(adt_sm_goto_state(&g_sm, X_STATE_STARTING), ADT_SM_OK);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"0:X_STATE_IDLE_28", "1:X_STATE_STARTING_28", "2:X_STATE_ACTIVE_28"}));
  EXPECT_EQ(adt_sm_get_state_id(&g_sm), 2u);
  EXPECT_EQ(adt_sm_set_dbg_out(&g_sm, 1), ADT_SM_OK);
  EXPECT_EQ(g_sm->iDbgOut, 1);
  // Must leave g_sm null, because creation refuses a non-null pointer ("object poitner not NULL")
  // and the next creation reuses g_sm.
  ASSERT_EQ(adt_sm_free(&g_sm), ADT_SM_OK);

  // A refused row frees the half-built machine again.
  static const ADT_SM_STATE_DEF_TYPE kGap[] = {ADT_SM_STATE_DEF(0, state_a), ADT_SM_STATE_DEF(2, state_b)};
  // Ids 0 and 2: row 2 is refused because entry 1 would stay empty; the call has no instance
  // argument.
  const std::string err = stderr_of([] { EXPECT_EQ(adt_sm_new_with_states(&g_sm, kGap, 2), ADT_SM_REFUSED); });
  EXPECT_EQ(err, sm_line("adt_sm_set_state", "set states in the order of your state id enum"));
  // The half-built machine, with state 0 already registered, was freed and the pointer cleared.
  EXPECT_EQ(g_sm, nullptr);

  // User data: the engine keeps its own copy of exactly the given bytes.
  Machine m;
  ASSERT_EQ(adt_sm_new(&m.sm, 2), ADT_SM_OK);
  char data[8] = "abcdefg";
  // Size 4 copies only "abcd" of the eight bytes.
  ASSERT_EQ(adt_sm_set_state(&m.sm, 0, "S0", state_a, data, 4), ADT_SM_OK);
  ASSERT_EQ(adt_sm_set_state(&m.sm, 1, "S1", state_a, data, 0), ADT_SM_OK);
  // Changed after registration to show the stored bytes are not the caller's buffer.
  data[0] = 'z';
  const char *copy = static_cast<const char *>(adt_sm_get_user_custom_data(&m.sm, 0));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, data);
  EXPECT_EQ(std::string(copy, 4), "abcd");
  // A size of 0 stores no user data, so the getter gives nullptr without logging.
  EXPECT_EQ(adt_sm_get_user_custom_data(&m.sm, 1), nullptr);
}

// A second start keeps a machine the same table made for the same instance, set back to state 0
// as a new one; a machine of another table, count or instance, or one registered by hand, is made
// anew (its states would differ).
TEST(AdtSm, RenewKeepsOnlyAMachineOfTheSameTableAndInstance) {
  enum { X_STATE_IDLE, X_STATE_ACTIVE, X_NOF_STATES };
  static const ADT_SM_STATE_DEF_TYPE kStates[] = {
      ADT_SM_STATE_DEF(X_STATE_IDLE, state_a),
      ADT_SM_STATE_DEF(X_STATE_ACTIVE, state_b),
  };
  static const ADT_SM_STATE_DEF_TYPE kOther[] = {
      ADT_SM_STATE_DEF(X_STATE_IDLE, state_b),
      ADT_SM_STATE_DEF(X_STATE_ACTIVE, state_a),
  };
  Machine m;
  // Nothing held yet, so renew makes a machine as adt_sm_new_with_states would.
  ASSERT_EQ(adt_sm_renew_with_states(&m.sm, kStates, X_NOF_STATES, 3), ADT_SM_OK);  // none there: made
  ADT_SM_TYPE *first = m.sm;
  // State and debug output are changed so that the reset done by the next renew can be seen.
  ASSERT_EQ(adt_sm_set_state_id(&m.sm, X_STATE_ACTIVE), ADT_SM_OK);
  ASSERT_EQ(adt_sm_set_dbg_out(&m.sm, 1), ADT_SM_OK);
  // Same table, count and instance: the same object is kept (pointer equal) but set back to state
  // 0 with debug output off.
  ASSERT_EQ(adt_sm_renew_with_states(&m.sm, kStates, X_NOF_STATES, 3), ADT_SM_OK);
  EXPECT_EQ(m.sm, first);
  EXPECT_EQ(adt_sm_get_state_id(&m.sm), 0u);
  EXPECT_EQ(m.sm->iDbgOut, 0);
  EXPECT_STREQ(adt_sm_get_state_as_string(&m.sm), "X_STATE_IDLE_3");

  struct Case {
    const char *what;
    const ADT_SM_STATE_DEF_TYPE *table;
    uint32_t count;
    uint32_t inst;
    const char *name;  // of state 0 afterwards
  };
  // Each case differs from the machine the previous case left (instance 3 to 4, to none, to count
  // 1, to kOther), so each renew has to rebuild.
  const Case cases[] = {
      {"another instance", kStates, X_NOF_STATES, 4, "X_STATE_IDLE_4"},
      {"no instance", kStates, X_NOF_STATES, ADT_SM_NO_INST_ID, "X_STATE_IDLE"},
      {"fewer states", kStates, 1, ADT_SM_NO_INST_ID, "X_STATE_IDLE"},
      {"another table", kOther, X_NOF_STATES, ADT_SM_NO_INST_ID, "X_STATE_IDLE"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(adt_sm_renew_with_states(&m.sm, c.table, c.count, c.inst), ADT_SM_OK) << c.what;
    EXPECT_EQ(m.sm->dwNofStates, c.count) << c.what;
    EXPECT_STREQ(adt_sm_get_state_as_string(&m.sm), c.name) << c.what;
    g_trace.clear();
    // Points the handlers' trace at the rebuilt machine, whose address may have changed.
    g_sm = m.sm;
    EXPECT_EQ(adt_sm_exec_state(&m.sm), ADT_SM_OK) << c.what;
    EXPECT_EQ(g_trace, (std::vector<std::string>{std::string("0:") + c.name})) << c.what;
    // state_a and state_b record alike, so only the stored function pointer proves that kOther's
    // rows were taken.
    EXPECT_EQ(c.table[0].fpFunc, m.sm->ptStates[0].fpStateFunc) << c.what;
  }
  // Cleared so that g_sm does not keep pointing at the machine m frees at scope end.
  g_sm = nullptr;

  // A machine registered state by state is not the table's, even with the same states.
  ASSERT_EQ(adt_sm_free(&m.sm), ADT_SM_OK);
  ASSERT_EQ(adt_sm_new(&m.sm, X_NOF_STATES), ADT_SM_OK);
  ASSERT_EQ(adt_sm_set_state(&m.sm, 0, "X_STATE_IDLE", state_a, nullptr, 0), ADT_SM_OK);
  ASSERT_EQ(adt_sm_set_state(&m.sm, 1, "X_STATE_ACTIVE", state_b, nullptr, 0), ADT_SM_OK);
  // Hand registration records no source table, so renew cannot match it even though names and
  // handlers equal kStates.
  ASSERT_EQ(m.sm->ptMadeFrom, nullptr);
  // Called without an instance; the machine is rebuilt from the table, which ptMadeFrom then
  // records.
  ASSERT_EQ(adt_sm_renew_with_states(&m.sm, kStates, X_NOF_STATES), ADT_SM_OK);
  EXPECT_EQ(m.sm->ptMadeFrom, kStates);

  EXPECT_EQ(stderr_of([] {
              ADT_SM_TYPE *none = nullptr;
              EXPECT_EQ(adt_sm_rewind(&none), ADT_SM_REFUSED);
            }),
            sm_line("adt_sm_rewind", "object does not exist"));
}

// The line context: a state handler of a LINE_STATE_DEF row gets the context the dispatcher runs
// the machine with (the message in hand and the selected instance); the plain run has no context
// to give it and is refused. The selection step selects nothing for a line outside the table.
struct LINE_TEST_INST_TYPE {
  // The line number, which line_active prints to show which instance the context selected.
  uint8_t bVlId;
  // The machine that handlers of this line re-run through line_run.
  ADT_SM_TYPE *ptSm;
  // What this line's handlers saw, in order.
  std::vector<std::string> seen;
};
using LINE_TEST_CTX_TYPE = LINE_CONTEXT_TYPE<LINE_TEST_INST_TYPE>;

void line_idle(const LINE_TEST_CTX_TYPE &ctx) {
  // ctx.event() gives 7 here, the first body byte of the message in hand.
  ctx.inst().seen.push_back("idle " + std::to_string(ctx.event()));
  // Only moves the current id to 1; the following line_run runs it with the same context.
  adt_sm_set_state_id(&ctx.inst().ptSm, 1);
  // A handler runs a further state with the same context.
  line_run(ctx, &ctx.inst().ptSm);
}
void line_active(const LINE_TEST_CTX_TYPE &ctx) {
  ctx.inst().seen.push_back("active " + std::to_string(ctx.inst().bVlId) + " " + std::to_string(ctx.event()));
}

TEST(AdtSm, LineContextReachesTheHandlersOfTheSelectedLine) {
  static const ADT_SM_STATE_DEF_TYPE kStates[] = {
      LINE_STATE_DEF(0, line_idle),
      LINE_STATE_DEF(1, line_active),
  };
  // Static, so that the array lives beyond the stack; the loop resets each entry because static
  // storage keeps its old contents across repeated runs.
  static LINE_TEST_INST_TYPE lines[NOF_VIRTUAL_LINES];
  for (uint8_t v = 0; v < NOF_VIRTUAL_LINES; ++v) {
    lines[v] = {};
    lines[v].bVlId = v;
    ASSERT_EQ(adt_sm_new_with_states(&lines[v].ptSm, kStates, 2, v), ADT_SM_OK);
  }
  LX_MSG_TYPE msg{};
  msg.abBody[0] = 7;
  LX_MSG_TYPE *in_hand = &msg;
  // The context holds a pointer to the message pointer, so the message in hand is read through it
  // when a handler asks for the event.
  LINE_TEST_CTX_TYPE ctx{&in_hand};
  // Both NOF_VIRTUAL_LINES and 255 lie past the last index, so neither selects a line and ptInst
  // stays null.
  EXPECT_FALSE(line_select(ctx, lines, NOF_VIRTUAL_LINES));
  EXPECT_FALSE(line_select(ctx, lines, 255));
  EXPECT_EQ(ctx.ptInst, nullptr);

  ASSERT_TRUE(line_select(ctx, lines, 50));
  EXPECT_EQ(line_run(ctx, &ctx.inst().ptSm), ADT_SM_OK);
  EXPECT_EQ(lines[50].seen, (std::vector<std::string>{"idle 7", "active 50 7"}));
  EXPECT_TRUE(lines[49].seen.empty());
  EXPECT_STREQ(adt_sm_get_state_as_string(&lines[50].ptSm), "1_50");

  // Without a context the engine refuses to call a context handler; the unchanged count of 2 below
  // shows nothing ran.
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(adt_sm_exec_state(&lines[50].ptSm), ADT_SM_REFUSED); }),
            sm_line("adt_sm_exec_state", "state handler needs a context"));
  EXPECT_EQ(lines[50].seen.size(), 2u);
  for (LINE_TEST_INST_TYPE &l : lines) adt_sm_free(&l.ptSm);

  // A machine whose states are registered one by one under names made at run time takes the same
  // handlers; a NULL handler is refused and leaves the state unregistered.
  LINE_TEST_INST_TYPE one{};
  one.bVlId = 3;
  // Capacity 2, states registered by hand, so names carry no instance suffix.
  ASSERT_EQ(adt_sm_new(&one.ptSm, 2), ADT_SM_OK);
  // A null handler is refused before registration; the same id 0 is then accepted.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(adt_sm_set_ctx_state(&one.ptSm, 0, "ONE_IDLE", nullptr), ADT_SM_REFUSED); }),
            sm_line("adt_sm_set_ctx_state", "passed function pointer is NULL"));
  // LINE_STATE_THUNK<line_idle>::run adapts the typed handler to the form adt_sm_set_ctx_state
  // takes.
  ASSERT_EQ(adt_sm_set_ctx_state(&one.ptSm, 0, "ONE_IDLE", LINE_STATE_THUNK<line_idle>::run), ADT_SM_OK);
  ASSERT_EQ(adt_sm_set_ctx_state(&one.ptSm, 1, "ONE_ACTIVE", LINE_STATE_THUNK<line_active>::run), ADT_SM_OK);
  // Set directly because this line is in no table that line_select could search.
  ctx.ptInst = &one;
  EXPECT_EQ(line_run(ctx, &one.ptSm), ADT_SM_OK);
  EXPECT_EQ(one.seen, (std::vector<std::string>{"idle 7", "active 3 7"}));
  // Hand-given names are kept as they are; line_idle moved the machine to state 1.
  EXPECT_STREQ(adt_sm_get_state_as_string(&one.ptSm), "ONE_ACTIVE");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(adt_sm_exec_state(&one.ptSm), ADT_SM_REFUSED); }),
            sm_line("adt_sm_exec_state", "state handler needs a context"));
  adt_sm_free(&one.ptSm);
}

}  // namespace
