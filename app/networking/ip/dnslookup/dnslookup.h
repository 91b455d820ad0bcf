// dnslookup (row 19): resolves host names for the other processes.
//
// Callers send MSG_CE_DNSLOOKUP_COMMON (the request API of common_lib/dnslookup_request.h). Every
// start becomes a lookup instance at the end of a first-in, first-out list; the first one runs in a
// resolver thread (common_lib/net/dnslookup_func), one at a time. When the thread is done (event 2
// from the thread into the own queue) the result goes to the caller in the caller's own message
// type, or only the stop indication when the caller stopped it, and the next lookup starts.
// An instance is keyed by the caller kind and the caller's instance.
#pragma once

#include <cstdint>

#include "common_lib/net/dnslookup_func.h"
#include "kerdosem/source/messages.h"

// MSG_CE_DNSLOOKUP_COMMON events.
enum DNSLOOKUP_EVENT_TYPE : uint8_t {
  DNSLOOKUP_EV_START = 0,
  DNSLOOKUP_EV_STOP = 1,
  DNSLOOKUP_EV_DONE = 2,
};

// What a caller receives: the answer with the result, and the stop indication.
struct DNSLOOKUP_REPLY_TYPE {
  uint8_t bTypeId;      // caller kind
  uint8_t bProcess;     // for caller kind 1: the caller's process (0: every other kind)
  uint16_t wMsgType;
  uint8_t bDest;        // the process the reply goes to (0: bProcess)
  uint16_t wBody;
  uint16_t wEvent;
  uint8_t boEvent16;    // the event is a u16 at bytes 15..16
  uint8_t bResultAt;    // the result record's message offset (0: none)
  uint8_t bClassByte;   // header byte 4 (0: left as created)
  uint8_t abInstBytes[2];  // header bytes that carry the caller's instance (0: none)
  uint8_t boZeroCtrl;   // every other control-block byte 0
};
// The row for a caller, NULL when there is none (logged).
const DNSLOOKUP_REPLY_TYPE *dnslookup_ctrl_reply_of(const DNSLOOKUP_REPLY_TYPE *table, uint32_t bTypeId,
                                                   uint8_t bProcess);
extern const DNSLOOKUP_REPLY_TYPE a1tDnslookupAnswers[];
extern const DNSLOOKUP_REPLY_TYPE a1tDnslookupStopInds[];

// The process block.
struct DNSLOOKUP_CTRL_TYPE {
  DNSLOOKUP_INSTANCE_TYPE *ptFirst;
  DNSLOOKUP_INSTANCE_TYPE *ptLast;
  uint8_t bRunning;  // resolver threads (0 or 1)
};

void dnslookup_ctrl_init();
// Handles one received message (the caller releases it).
void dnslookup_ctrl_evaluate_msg(const LX_MSG_TYPE *m);
DNSLOOKUP_CTRL_TYPE *dnslookup_ctrl_block();
// How a lookup is started (the default: its resolver thread); the fuzz target runs it in place.
void dnslookup_ctrl_set_thread_start(int32_t (*start)(DNSLOOKUP_INSTANCE_TYPE *));

// Row 19's main; never returns.
void dnslookup_ctrl_message_evaluation();
