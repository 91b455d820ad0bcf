// pl_ctrl, the process of row 13: one instance per physical line between the interface layer
// (if_ctrl's requests for a line, the menu's re-typed requests, confirmations and commands) and the
// hardware layer (hal_ctrl, and through it the medium's control program). It is a link of the
// configuration chain (if_ctrl -> pl_ctrl -> hal_ctrl).
//
// The process is single-threaded: it handles one message to its end before the next. The message in
// hand, what the dispatch read of it and the instance it selected make the line context
// (PL_CTX_TYPE), which the process main keeps from one message to the next and hands to every state
// handler, procedure and port callback; a handler that keeps or forwards the buffer sets its ptPlMsg
// to NULL, everything else is released after the handling.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

struct PL_INST_TYPE;
struct PL_UPPER_TYPE;

struct PL_CTX_TYPE {
  // The message being handled and what pl_message_evaluation read of it.
  LX_MSG_TYPE *ptPlMsg = nullptr;
  uint16_t wPlMsgType = 0;
  uint8_t bPlMsgClass = 0;
  uint8_t bPlEvent = 0;
  uint8_t ePlPhysicLineId = 0;
  uint8_t bPlVlNr = 0;  // MSG_CC_COMMON: header byte 10, the virtual line's number
  // The instance selected for it (NULL while none is, or once it was released) and its upper-layer
  // settings.
  PL_INST_TYPE *ptPlInst = nullptr;
  PL_UPPER_TYPE *ptPlInstMvlSettings = nullptr;
};

// The process main of row 13; never returns.
void pl_ctrl_main();
// The dispatch of the message in hand: configuration to the chain, everything else to the state
// machine of its line's instance. Neither receives nor releases the message.
void pl_message_evaluation(PL_CTX_TYPE &ctx);
// Applies a configuration message and passes it on to hal_ctrl.
void pl_get_config(PL_CTX_TYPE &ctx);
// Selects (creating it if need be) the instance of the context's line and runs its state.
void pl_inst_set(PL_CTX_TYPE &ctx);

// The bytes a message must carry for pl_ctrl to read it, by type (1: the event byte).
uint16_t pl_min_body(uint16_t type);

// Log lines of pl_ctrl: the tag "PL", the source line, the port name of the instance ("----"
// without one) and the function. PL_LOG names the context's instance, PL_LINE_LOG the instance of a
// line (the port code, which knows its line).
void pl_log(const PL_INST_TYPE *inst, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The instance of a line, NULL for none.
PL_INST_TYPE *pl_inst_of(uint8_t line);
#define PL_LOG(ctx, ...) pl_log((ctx).ptPlInst, __LINE__, __func__, __VA_ARGS__)
#define PL_LINE_LOG(line, ...) pl_log(pl_inst_of(line), __LINE__, __func__, __VA_ARGS__)
