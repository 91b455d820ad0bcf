// What the medium controllers share beyond hw_common: their log lines, and the sending of the
// handled message and of kept messages.
#pragma once

#include <cstdint>

#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"

// Log lines of a controller: red, its own tag, the source line ("%4d") and the function, the text at
// column 45, colour reset; flags 7 (system log, debug message, standard error), severity 0.
void hw_ctrl_log(const char *tag, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Sends *msg to a queue named by a message word or a record; a number outside the module table is
// logged and the message left to the caller. *msg is NULL afterwards when it was sent.
void hw_ctrl_send(uint32_t dest, LX_MSG_TYPE **msg);

// A kept message buffer holds a message (a buffer never filled holds none and is never sent).
bool hw_ctrl_kept(const LX_MSG_TYPE &buffer);
// A copy of a kept message in a buffer of its own (NULL when nothing is kept).
LX_MSG_TYPE *hw_ctrl_copy_kept(const LX_MSG_TYPE &buffer);
// Sends a copy of a kept message to a queue.
void hw_ctrl_send_kept(const LX_MSG_TYPE &buffer, uint32_t dest);

// The answer to a reconnect request (event 13): list id and instance type of the request, to its
// sender.
void hw_ctrl_reply_reconnect(HW_CTRL_TYPE *ptHwCtrl, const LX_MSG_TYPE *request);
