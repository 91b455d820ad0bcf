// pl_ctrl, the process of row 13: one instance per physical line between the interface layer
// (if_ctrl's requests for a line, the menu's re-typed requests, confirmations and commands) and the
// hardware layer (hal_ctrl, and through it the medium's control program). It is a link of the
// configuration chain (if_ctrl -> pl_ctrl -> hal_ctrl).
//
// The process is single-threaded: it handles one message to its end before the next. What
// describes the message being handled is kept here; a handler that keeps or forwards the buffer
// sets ptPlMsg to NULL, everything else is released after the handling.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

// The message being handled and what pl_message_evaluation read of it.
extern LX_MSG_TYPE *ptPlMsg;
extern uint16_t wPlMsgType;
extern uint8_t bPlMsgClass;
extern uint8_t bPlEvent;
extern uint8_t ePlPhysicLineId;
extern uint8_t bPlVlNr;  // MSG_CC_COMMON: header byte 10, the virtual line's number

// The process main of row 13; never returns.
void pl_ctrl_main();
// The dispatch of the current message: configuration to the chain, everything else to the state
// machine of its line's instance. Neither receives nor releases the message.
void pl_message_evaluation();
// Applies a configuration message and passes it on to hal_ctrl.
void pl_get_config();
// Selects (creating it if need be) the instance of the current line and runs its state.
void pl_inst_set();

// The bytes a message must carry for pl_ctrl to read it, by type (1: the event byte).
uint16_t pl_min_body(uint16_t type);

// Log lines of pl_ctrl: the tag "PL", the source line, the current instance's port name ("----"
// without one) and the function.
void pl_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define PL_LOG(...) pl_log(__LINE__, __func__, __VA_ARGS__)
