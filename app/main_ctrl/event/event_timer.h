// The port-polling timer of the event process.
//
// Timers are a service of process 0: a process starts one with a 13-byte handle and receives
// `MSG_EXPIRY` carrying that handle on its own queue when it runs out. The event process uses one
// such one-shot timer and compares every expiry with its handle as a whole, so that an expiry of a
// run that was stopped or restarted meanwhile does not count.
//
// Until the event process runs under process 0's timer service, this file serves the same
// contract on its own: a timerfd that the main loop also waits on, whose expiry is posted to the
// own queue as `MSG_EXPIRY` with the handle, exactly as the service sends it.
#pragma once

#include <cstdint>

#include "common_lib/byteorder.h"

// The 13-byte timer handle (big-endian).
struct EVENT_TIMER_HANDLE_TYPE {
  be16 wTimerId;      // 0  owner's identification: timer id
  uint8_t bInst;      // 2  instance
  uint8_t bZero;      // 3
  be32 dwPid;         // 4  pid of the owning process
  uint8_t bReload;    // 8  1 periodic, 0 one-shot
  be32 dwSequence;    // 9  sequence number of this run, 0 = not running
};
static_assert(sizeof(EVENT_TIMER_HANDLE_TYPE) == 13);
RECORD_OFFSET(EVENT_TIMER_HANDLE_TYPE, dwPid, 4);
RECORD_OFFSET(EVENT_TIMER_HANDLE_TYPE, bReload, 8);
RECORD_OFFSET(EVENT_TIMER_HANDLE_TYPE, dwSequence, 9);

// One-shot start in milliseconds: fills pid, reload and a new sequence number into the handle.
void event_timer_start_ms(EVENT_TIMER_HANDLE_TYPE *handle, uint32_t ms);
// Stops the run of the handle and sets its sequence number to 0.
void event_timer_stop(EVENT_TIMER_HANDLE_TYPE *handle);

// The descriptor the main loop waits on besides its own ones (-1 when there is none), and its
// handler, which posts the expiry to the own queue.
int event_timer_fd();
void event_timer_expired();
