// State-machine engine.
//
// Every control process is a set of table-driven machines: one per line, virtual line, service,
// test or hardware controller. A machine is a table of states registered in ascending id order
// from 0, each with a name, one handler and an optional private copy of user data, plus the id of
// the current state. The process's message handler decides the next state, makes it current with
// adt_sm_set_state_id and runs it with adt_sm_exec_state; the engine never changes state on its own
// and knows nothing of messages. A state handler may itself set and execute another state.
//
// A caller holds an ADT_SM_TYPE pointer (NULL while the machine does not exist) and passes its
// address to every operation. Refusals are logged ("\033[0;31mSM <operation>:\r\033[45C<text>\033[0m")
// and return ADT_SM_REFUSED with the machine unchanged; running out of memory ends the process.
//
// Typical use:
//   enum { ETH_STATE_IDLE, ETH_STATE_ACTIVE, ETH_NOF_STATES };
//   static const ADT_SM_STATE_DEF_TYPE kStates[] = {
//       ADT_SM_STATE_DEF(ETH_STATE_IDLE, eth_state_idle),
//       ADT_SM_STATE_DEF(ETH_STATE_ACTIVE, eth_state_active),
//   };
//   adt_sm_new_with_states(&ptSm, kStates, ETH_NOF_STATES, ipc_id);   // names ETH_STATE_IDLE_28, ...
//   ...
//   adt_sm_goto_state(&ptSm, ETH_STATE_ACTIVE);   // set and execute
// A machine belongs to one thread; the engine has no lock.
#pragma once

#include <cstdint>

// Result codes.
inline constexpr uint32_t ADT_SM_OK = 0;
inline constexpr uint32_t ADT_SM_NOMEM = 4;
inline constexpr uint32_t ADT_SM_REFUSED = 7;

// A state name holds at most this many characters (stored zero-terminated in a zero-filled field);
// with an instance suffix ("%s_%u") the whole name is cut to one character less.
inline constexpr unsigned ADT_SM_NAME_MAX = 44;
inline constexpr unsigned ADT_SM_INST_NAME_MAX = 43;

// A state handler gets the id of the state it runs for.
typedef void (*ADT_SM_STATE_FUNC_TYPE)(uint32_t dwStateId);
// A state handler that also gets the context its caller runs the machine with
// (adt_sm_exec_state_with): the message in hand and the instance it addresses.
typedef void (*ADT_SM_CTX_STATE_FUNC_TYPE)(uint32_t dwStateId, void *pvCtx);

struct ADT_SM_STATE_TYPE {
  uint32_t dwStateId;                   // equal to the entry's index
  char acStateName[ADT_SM_NAME_MAX + 1];
  ADT_SM_STATE_FUNC_TYPE fpStateFunc;   // NULL while the entry is not registered
  void *pvUserCustomData;               // the engine's own copy, or NULL
  ADT_SM_CTX_STATE_FUNC_TYPE fpCtxStateFunc;  // a handler that takes the context, or NULL
};

struct ADT_SM_STATE_DEF_TYPE;

struct ADT_SM_TYPE {
  int iDbgOut;                // stored by adt_sm_set_dbg_out; the engine itself does not read it
  uint32_t dwCurStateId;
  uint32_t dwNofRegStates;
  uint32_t dwNofStates;       // capacity, fixed at creation
  ADT_SM_STATE_TYPE *ptStates;
  // The table and instance id adt_sm_new_with_states made the machine from (NULL otherwise): such
  // a machine has every state registered, so it stays what the table made of it.
  const ADT_SM_STATE_DEF_TYPE *ptMadeFrom;
  uint32_t dwMadeInstId;
};

// Creates a machine with room for dwNofStates states; the current id is 0. Refused when *pptSm is
// not NULL or dwNofStates is 0.
uint32_t adt_sm_new(ADT_SM_TYPE **pptSm, uint32_t dwNofStates);

// Registers the next state: ids come 0, 1, 2, ... within the capacity, each with a name and a
// handler. With user data and a size above 0 the engine keeps a zero-initialised copy of that many
// bytes. A name longer than ADT_SM_NAME_MAX characters is cut.
uint32_t adt_sm_set_state(ADT_SM_TYPE **pptSm, uint32_t dwStateId, const char *pcName, ADT_SM_STATE_FUNC_TYPE fpFunc,
                          const void *pvUserData, uint32_t dwUserDataSize);

// As adt_sm_set_state, under the name "<pcName>_<dwInstId>" cut to ADT_SM_INST_NAME_MAX characters.
uint32_t adt_sm_set_state_with_inst_id(ADT_SM_TYPE **pptSm, uint32_t dwStateId, const char *pcName, uint32_t dwInstId,
                                       ADT_SM_STATE_FUNC_TYPE fpFunc, const void *pvUserData,
                                       uint32_t dwUserDataSize);

// As adt_sm_set_state, for a handler that takes the context (run with adt_sm_exec_state_with).
uint32_t adt_sm_set_ctx_state(ADT_SM_TYPE **pptSm, uint32_t dwStateId, const char *pcName,
                              ADT_SM_CTX_STATE_FUNC_TYPE fpFunc);

// Makes a registered state current without running it.
uint32_t adt_sm_set_state_id(ADT_SM_TYPE **pptSm, uint32_t dwStateId);

// Calls the current state's handler with the current state id.
uint32_t adt_sm_exec_state(ADT_SM_TYPE **pptSm);
// The same with a context for the handlers that take one; such a handler run without a context is
// refused ("state handler needs a context"), a handler without one ignores it.
uint32_t adt_sm_exec_state_with(ADT_SM_TYPE **pptSm, void *pvCtx);

// The current state id, or 7 when the machine does not exist (which a caller cannot tell from
// state 7: check the pointer first where that matters).
uint32_t adt_sm_get_state_id(ADT_SM_TYPE **pptSm);

// The current state's name, or NULL when the machine does not exist.
const char *adt_sm_get_state_as_string(ADT_SM_TYPE **pptSm);

uint32_t adt_sm_set_dbg_out(ADT_SM_TYPE **pptSm, int iValue);

// Frees the user-data copies, the table and the machine, and sets *pptSm to NULL.
uint32_t adt_sm_free(ADT_SM_TYPE **pptSm);

// The user-data copy of a registered state (NULL when it has none).
void *adt_sm_get_user_custom_data(ADT_SM_TYPE **pptSm, uint32_t dwStateId);

// ---- Conveniences over the operations above ----

// One row of a machine's state table; ADT_SM_STATE_DEF(ID, fn) names the state after its id constant.
// A row gives a handler, or one that takes the context (common_lib/line_context.h: LINE_STATE_DEF).
struct ADT_SM_STATE_DEF_TYPE {
  uint32_t dwStateId;
  const char *pcName;
  ADT_SM_STATE_FUNC_TYPE fpFunc;
  ADT_SM_CTX_STATE_FUNC_TYPE fpCtxFunc = nullptr;
};
#define ADT_SM_STATE_DEF(id, fn) ADT_SM_STATE_DEF_TYPE{(id), #id, (fn)}

// Creates the machine and registers every row of the table in order (rows must carry ids 0, 1,
// 2, ...). With dwInstId other than ADT_SM_NO_INST_ID each name gets the "_<instance>" suffix. On
// any refusal the half-built machine is freed again and the refusal is returned.
inline constexpr uint32_t ADT_SM_NO_INST_ID = 0xFFFFFFFFu;
uint32_t adt_sm_new_with_states(ADT_SM_TYPE **pptSm, const ADT_SM_STATE_DEF_TYPE *ptStates, uint32_t dwNofStates,
                                uint32_t dwInstId = ADT_SM_NO_INST_ID);

// The usual step of a message handler: make a state current and run it.
uint32_t adt_sm_goto_state(ADT_SM_TYPE **pptSm, uint32_t dwStateId);

// ---- A second start of a process's code in one process (tests, fuzz targets) ----

// Makes state 0 current and clears the debug value, as they are when the machine is new; the
// registered states stay as they are.
uint32_t adt_sm_rewind(ADT_SM_TYPE **pptSm);

// As adt_sm_new_with_states, but a machine already in *pptSm that adt_sm_new_with_states made from
// the same table, count and instance id is kept and rewound instead of being freed and made again;
// any other machine there is freed first. A start that clears its records can keep its machines
// this way, as cheap as a reset.
uint32_t adt_sm_renew_with_states(ADT_SM_TYPE **pptSm, const ADT_SM_STATE_DEF_TYPE *ptStates, uint32_t dwNofStates,
                                  uint32_t dwInstId = ADT_SM_NO_INST_ID);
