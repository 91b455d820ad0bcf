/*
 * Implements the table-driven state machine: an array of state entries indexed by state id, a
 * count of registered entries and a current id. adt_sm_new allocates the zero-filled array.
 * adt_sm_set_state fills the entries strictly in id order, so that id equals index, and the other
 * registration calls wrap it. adt_sm_set_state_id chooses an entry and the shared exec helper runs
 * it. Every operation first checks the machine through exists and logs a refusal rather than
 * touching a missing machine. new_with_states records the table a machine came from, so that renew
 * can decide whether to keep it.
 */
#include "common_lib/adt_sm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"

namespace {

// Refusals go to syslog, the debug output and stderr, formatted as the operation name followed by
// the text at a fixed column.
#define SM_REFUSE(op, text) \
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "SM %s:" LOG_COL(45) "%s" LOG_RESET, (op), (text))

constexpr const char *kNoObject = "object does not exist";
constexpr const char *kNoStateId = "passed not existing state id";

bool exists(ADT_SM_TYPE **pptSm, const char *op) {
  if (pptSm != nullptr && *pptSm != nullptr) return true;
  SM_REFUSE(op, kNoObject);
  return false;
}

// Declared ahead so that the public exec functions, defined before it, can call it.
uint32_t exec(const char *op, ADT_SM_TYPE **pptSm, void *pvCtx);

// A handler that takes the context stands in the engine's table beside this one, which only the
// plain execution reaches (and which never runs: that execution is refused first).
void needs_context(uint32_t) {}

// Ids are registered 0, 1, 2, ... so the id is the index, and a registered id is one below the count.
bool registered(const ADT_SM_TYPE *sm, uint32_t id) { return id < sm->dwNofRegStates; }

// A failed calloc is reported with SEV_ERRNO_EXIT.
void *calloc_or_die(std::size_t n, std::size_t size) {
  void *p = calloc(n, size);
  if (p == nullptr) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO_EXIT, "calloc() %s", strerror(errno));
  }
  return p;
}

}  // namespace

uint32_t adt_sm_new(ADT_SM_TYPE **pptSm, uint32_t dwNofStates) {
  static const char op[] = "adt_sm_new";
  if (pptSm == nullptr) {
    SM_REFUSE(op, kNoObject);
    return ADT_SM_REFUSED;
  }
  // Refusing a non-NULL pointer keeps an existing machine from being overwritten and lost.
  if (*pptSm != nullptr) {
    SM_REFUSE(op, "object poitner not NULL");
    return ADT_SM_REFUSED;
  }
  if (dwNofStates == 0) {
    SM_REFUSE(op, "dwNofStates must be > NULL");
    return ADT_SM_REFUSED;
  }
  auto *sm = static_cast<ADT_SM_TYPE *>(calloc_or_die(1, sizeof(ADT_SM_TYPE)));
  if (sm == nullptr) return ADT_SM_NOMEM;
  // The zero-filled table leaves every unregistered entry with NULL handlers and no user data.
  // exec and adt_sm_free both rely on that.
  sm->ptStates = static_cast<ADT_SM_STATE_TYPE *>(calloc_or_die(dwNofStates, sizeof(ADT_SM_STATE_TYPE)));
  if (sm->ptStates == nullptr) {
    free(sm);
    return ADT_SM_NOMEM;
  }
  sm->dwNofStates = dwNofStates;
  *pptSm = sm;
  return ADT_SM_OK;
}

uint32_t adt_sm_set_state(ADT_SM_TYPE **pptSm, uint32_t dwStateId, const char *pcName, ADT_SM_STATE_FUNC_TYPE fpFunc,
                          const void *pvUserData, uint32_t dwUserDataSize) {
  static const char op[] = "adt_sm_set_state";
  if (!exists(pptSm, op)) return ADT_SM_REFUSED;
  ADT_SM_TYPE *sm = *pptSm;
  if (sm->dwNofRegStates > 0) {
    // The id must be one past the last registered id: after 0 and 1, only 2 is accepted.
    if (dwStateId != sm->ptStates[sm->dwNofRegStates - 1].dwStateId + 1) {
      SM_REFUSE(op, "set states in the order of your state id enum");
      return ADT_SM_REFUSED;
    }
    // Once dwNofStates entries are registered, a further state is refused even when its id follows
    // correctly.
    if (sm->dwNofRegStates >= sm->dwNofStates) {
      SM_REFUSE(op, "can not register a further state");
      return ADT_SM_REFUSED;
    }
    if (registered(sm, dwStateId)) {
      SM_REFUSE(op, "StateId already existing");
      return ADT_SM_REFUSED;
    }
  } else {
    if (sm->dwNofStates == 0) {
      SM_REFUSE(op, "can not register a further state");
      return ADT_SM_REFUSED;
    }
    // The current id indexes the table, so the first state must be 0.
    if (dwStateId != 0) {
      SM_REFUSE(op, "set states in the order of your state id enum");
      return ADT_SM_REFUSED;
    }
  }
  if (pcName == nullptr) {
    SM_REFUSE(op, "you have to set the state name");
    return ADT_SM_REFUSED;
  }
  if (fpFunc == nullptr) {
    SM_REFUSE(op, "passed function pointer is NULL");
    return ADT_SM_REFUSED;
  }
  ADT_SM_STATE_TYPE *st = &sm->ptStates[sm->dwNofRegStates];
  // User data is copied only when both the pointer and the size are given; otherwise the entry
  // keeps NULL.
  if (pvUserData != nullptr && dwUserDataSize > 0) {
    st->pvUserCustomData = calloc_or_die(1, dwUserDataSize);
    if (st->pvUserCustomData == nullptr) return ADT_SM_NOMEM;
    memcpy(st->pvUserCustomData, pvUserData, dwUserDataSize);
  }
  st->dwStateId = dwStateId;
  // The field is zeroed and at most 44 characters are copied into its 45 bytes, so the last byte
  // stays zero. A 50-character name keeps its first 44.
  memset(st->acStateName, 0, sizeof st->acStateName);
  strncpy(st->acStateName, pcName, ADT_SM_NAME_MAX);
  st->fpStateFunc = fpFunc;
  sm->dwNofRegStates++;
  return ADT_SM_OK;
}

uint32_t adt_sm_set_state_with_inst_id(ADT_SM_TYPE **pptSm, uint32_t dwStateId, const char *pcName, uint32_t dwInstId,
                                       ADT_SM_STATE_FUNC_TYPE fpFunc, const void *pvUserData,
                                       uint32_t dwUserDataSize) {
  static const char op[] = "adt_sm_set_state_with_inst_id";
  if (!exists(pptSm, op)) return ADT_SM_REFUSED;
  if (pcName == nullptr) {
    SM_REFUSE(op, "you have to set the state name");
    return ADT_SM_REFUSED;
  }
  char name[ADT_SM_INST_NAME_MAX + 1];
  // The buffer holds at most 43 characters. "ETH_STATE_IDLE" with instance 28 gives
  // "ETH_STATE_IDLE_28".
  snprintf(name, sizeof name, "%s_%u", pcName, dwInstId);
  // A refused registration leaves the machine short of a state; the caller must learn of it.
  return adt_sm_set_state(pptSm, dwStateId, name, fpFunc, pvUserData, dwUserDataSize);
}

uint32_t adt_sm_set_ctx_state(ADT_SM_TYPE **pptSm, uint32_t dwStateId, const char *pcName,
                              ADT_SM_CTX_STATE_FUNC_TYPE fpFunc) {
  if (fpFunc == nullptr) {
    SM_REFUSE("adt_sm_set_ctx_state", "passed function pointer is NULL");
    return ADT_SM_REFUSED;
  }
  // needs_context is registered as the plain handler so that exec's non-NULL check passes. The
  // context handler is attached only after success, at dwStateId, which is the new entry's index.
  const uint32_t r = adt_sm_set_state(pptSm, dwStateId, pcName, needs_context, nullptr, 0);
  if (r == ADT_SM_OK) (*pptSm)->ptStates[dwStateId].fpCtxStateFunc = fpFunc;
  return r;
}

uint32_t adt_sm_set_state_id(ADT_SM_TYPE **pptSm, uint32_t dwStateId) {
  static const char op[] = "adt_sm_set_state_id";
  if (!exists(pptSm, op)) return ADT_SM_REFUSED;
  if (!registered(*pptSm, dwStateId)) {
    SM_REFUSE(op, kNoStateId);
    return ADT_SM_REFUSED;
  }
  (*pptSm)->dwCurStateId = dwStateId;
  return ADT_SM_OK;
}

uint32_t adt_sm_exec_state(ADT_SM_TYPE **pptSm) { return exec("adt_sm_exec_state", pptSm, nullptr); }

uint32_t adt_sm_exec_state_with(ADT_SM_TYPE **pptSm, void *pvCtx) {
  return exec("adt_sm_exec_state_with", pptSm, pvCtx);
}

namespace {

uint32_t exec(const char *op, ADT_SM_TYPE **pptSm, void *pvCtx) {
  if (!exists(pptSm, op)) return ADT_SM_REFUSED;
  ADT_SM_TYPE *sm = *pptSm;
  // Before the first registration the current id 0 names an empty entry.
  if (!registered(sm, sm->dwCurStateId) || sm->ptStates[sm->dwCurStateId].fpStateFunc == nullptr) {
    SM_REFUSE(op, "current state has no handler");
    return ADT_SM_REFUSED;
  }
  const uint32_t id = sm->dwCurStateId;
  const ADT_SM_STATE_TYPE &st = sm->ptStates[id];
  // The context handler wins over the plain one. adt_sm_exec_state passes a NULL context, so for
  // these states it is refused and needs_context never runs.
  if (st.fpCtxStateFunc != nullptr) {
    if (pvCtx == nullptr) {
      SM_REFUSE(op, "state handler needs a context");
      return ADT_SM_REFUSED;
    }
    // The handler may free the machine; nothing of it is touched afterwards.
    st.fpCtxStateFunc(id, pvCtx);
    return ADT_SM_OK;
  }
  // A plain handler gets only the id; any context given is ignored.
  st.fpStateFunc(id);
  return ADT_SM_OK;
}

}  // namespace

uint32_t adt_sm_get_state_id(ADT_SM_TYPE **pptSm) {
  if (!exists(pptSm, "adt_sm_get_state_id")) return ADT_SM_REFUSED;
  return (*pptSm)->dwCurStateId;
}

const char *adt_sm_get_state_as_string(ADT_SM_TYPE **pptSm) {
  if (!exists(pptSm, "adt_sm_get_state_as_string")) return nullptr;
  // The current id is not checked against the registered count. Before any registration this is
  // entry 0's zero-filled name field.
  return (*pptSm)->ptStates[(*pptSm)->dwCurStateId].acStateName;
}

uint32_t adt_sm_set_dbg_out(ADT_SM_TYPE **pptSm, int iValue) {
  if (!exists(pptSm, "adt_sm_set_dbg_out")) return ADT_SM_REFUSED;
  (*pptSm)->iDbgOut = iValue;
  return ADT_SM_OK;
}

uint32_t adt_sm_free(ADT_SM_TYPE **pptSm) {
  if (!exists(pptSm, "adt_sm_free")) return ADT_SM_REFUSED;
  ADT_SM_TYPE *sm = *pptSm;
  // All entries up to the capacity are visited. Unregistered ones hold NULL, and free(NULL) does
  // nothing.
  for (uint32_t i = 0; i < sm->dwNofStates; ++i) free(sm->ptStates[i].pvUserCustomData);
  free(sm->ptStates);
  free(sm);
  *pptSm = nullptr;
  return ADT_SM_OK;
}

void *adt_sm_get_user_custom_data(ADT_SM_TYPE **pptSm, uint32_t dwStateId) {
  static const char op[] = "adt_sm_get_user_custom_data";
  if (!exists(pptSm, op)) return nullptr;
  if (!registered(*pptSm, dwStateId)) {
    SM_REFUSE(op, kNoStateId);
    return nullptr;
  }
  return (*pptSm)->ptStates[dwStateId].pvUserCustomData;
}

uint32_t adt_sm_new_with_states(ADT_SM_TYPE **pptSm, const ADT_SM_STATE_DEF_TYPE *ptStates, uint32_t dwNofStates,
                                uint32_t dwInstId) {
  // adt_sm_new refuses a non-NULL *pptSm and a zero count before the table is looked at.
  uint32_t r = adt_sm_new(pptSm, dwNofStates);
  if (r != ADT_SM_OK) return r;
  if (ptStates == nullptr) {
    SM_REFUSE("adt_sm_new_with_states", "no state table given");
    adt_sm_free(pptSm);
    return ADT_SM_REFUSED;
  }
  // Rows are registered in array order, so row i must carry id i or adt_sm_set_state refuses it.
  for (uint32_t i = 0; i < dwNofStates; ++i) {
    const ADT_SM_STATE_DEF_TYPE &d = ptStates[i];
    // A row with a context handler gets needs_context as its plain handler. The real handler is
    // stored at index i after the registration succeeds.
    const ADT_SM_STATE_FUNC_TYPE fn = d.fpCtxFunc != nullptr ? needs_context : d.fpFunc;
    r = dwInstId == ADT_SM_NO_INST_ID
            ? adt_sm_set_state(pptSm, d.dwStateId, d.pcName, fn, nullptr, 0)
            : adt_sm_set_state_with_inst_id(pptSm, d.dwStateId, d.pcName, dwInstId, fn, nullptr, 0);
    // A refusal frees the half-built machine, leaving *pptSm NULL.
    if (r != ADT_SM_OK) {
      adt_sm_free(pptSm);
      return r;
    }
    (*pptSm)->ptStates[i].fpCtxStateFunc = d.fpCtxFunc;
  }
  (*pptSm)->ptMadeFrom = ptStates;
  (*pptSm)->dwMadeInstId = dwInstId;
  return ADT_SM_OK;
}

uint32_t adt_sm_goto_state(ADT_SM_TYPE **pptSm, uint32_t dwStateId) {
  const uint32_t r = adt_sm_set_state_id(pptSm, dwStateId);
  // If the id is refused, nothing runs and the current state stays as it was.
  return r != ADT_SM_OK ? r : adt_sm_exec_state(pptSm);
}

uint32_t adt_sm_rewind(ADT_SM_TYPE **pptSm) {
  if (!exists(pptSm, "adt_sm_rewind")) return ADT_SM_REFUSED;
  (*pptSm)->dwCurStateId = 0;
  (*pptSm)->iDbgOut = 0;
  return ADT_SM_OK;
}

uint32_t adt_sm_renew_with_states(ADT_SM_TYPE **pptSm, const ADT_SM_STATE_DEF_TYPE *ptStates, uint32_t dwNofStates,
                                  uint32_t dwInstId) {
  if (pptSm != nullptr && *pptSm != nullptr) {
    const ADT_SM_TYPE *sm = *pptSm;
    // The match compares the table pointer, not its contents, so an equal copy of a table still
    // rebuilds the machine. A machine from plain adt_sm_new has a NULL ptMadeFrom and never
    // matches.
    if (ptStates != nullptr && sm->ptMadeFrom == ptStates && sm->dwNofStates == dwNofStates &&
        sm->dwMadeInstId == dwInstId) {
      return adt_sm_rewind(pptSm);
    }
    // Freeing sets *pptSm to NULL, which adt_sm_new_with_states requires.
    adt_sm_free(pptSm);
  }
  return adt_sm_new_with_states(pptSm, ptStates, dwNofStates, dwInstId);
}
