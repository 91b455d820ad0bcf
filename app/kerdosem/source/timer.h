// The timer service.
//
// Processes run no timers of their own. Process 0 keeps one table of 64 slots for the whole
// application: a process asks it by message to start or stop a timer named by a 13-byte handle that
// the asking process owns, and the service sends the handle back in MSG_EXPIRY when the timer runs
// out. The same loop ends the application on MSG_KERDOSEM_CLEANUP.
//
// Times are 32-bit milliseconds since the service's time base, compared modulo 2^32, so a timer
// keeps working across the wrap after 49.7 days.
#pragma once

#include <cstdint>

#include "base/byteorder.h"
#include "kerdosem/source/messages.h"

// Kept by the owner and copied into the messages. The service never interprets the first four
// bytes; most owners put a u16 timer id, a u8 instance and a 0 there.
struct TIMER_HANDLE_TYPE {
  uint8_t abId[4];  // 0  owner's identification of the timer
  be32 dwPid;       // 4  pid of the owning process
  uint8_t bReload;  // 8  1 periodic, 0 one-shot
  be32 dwSeq;       // 9  sequence number of this run; 0 = not running
};
static_assert(sizeof(TIMER_HANDLE_TYPE) == 13);
RECORD_OFFSET(TIMER_HANDLE_TYPE, dwPid, 4);
RECORD_OFFSET(TIMER_HANDLE_TYPE, bReload, 8);
RECORD_OFFSET(TIMER_HANDLE_TYPE, dwSeq, 9);

// The body of MSG_TIMER_START and the form of one slot of the service.
struct TIMER_SLOT_TYPE {
  TIMER_HANDLE_TYPE tHandle;  // 0
  be32 dwOwner;               // 13 IpcId that receives MSG_EXPIRY
  uint8_t bActive;            // 17 1 running, 0 free
  be32 dwStart;               // 18 ms since the time base (set by the service)
  be32 dwDelay;               // 22 ms; the period of a periodic timer
};
static_assert(sizeof(TIMER_SLOT_TYPE) == 26);
RECORD_OFFSET(TIMER_SLOT_TYPE, dwOwner, 13);
RECORD_OFFSET(TIMER_SLOT_TYPE, bActive, 17);
RECORD_OFFSET(TIMER_SLOT_TYPE, dwStart, 18);
RECORD_OFFSET(TIMER_SLOT_TYPE, dwDelay, 22);

inline constexpr unsigned TIMER_NOF_SLOTS = 64;
inline constexpr uint16_t TIMER_HANDLE_SIZE = sizeof(TIMER_HANDLE_TYPE);
inline constexpr uint16_t TIMER_SLOT_SIZE = sizeof(TIMER_SLOT_TYPE);
inline constexpr uint16_t CLOSE_MSG_QUEUE_BODY = 4;

// Operations for any process. Each writes the own pid, the reload byte and a new sequence number
// into the caller's handle (the caller has set the first four bytes), sends the request to process 0
// and returns the result of the send (-1: not sent, the request is released).
int32_t start_timer(TIMER_HANDLE_TYPE *handle, uint32_t seconds);
int32_t start_timer_ms(TIMER_HANDLE_TYPE *handle, uint32_t milliseconds);
int32_t start_timer_reloaded(TIMER_HANDLE_TYPE *handle, uint32_t seconds);
int32_t start_timer_reloaded_ms(TIMER_HANDLE_TYPE *handle, uint32_t milliseconds);
// Stops every running timer with exactly these 13 bytes, then marks the handle not running.
int32_t stop_timer(TIMER_HANDLE_TYPE *handle);
// Ends the timer service and with it the application.
int32_t kerdosem_cleanup();

// The service (process 0).
void timer_init();
int timer_main();  // returns 0 after MSG_KERDOSEM_CLEANUP

// A descriptor that process 0 watches besides its queue, and the work to run after every wait
// (process 0's signals are noted on a pipe and handled here, outside the signal handlers).
void timer_watch(int fd, void (*after_wait)());

// The service's steps, open so that the scan can be driven with a chosen clock.
using TIMER_CLOCK_FN = uint64_t (*)();  // monotonic milliseconds
void timer_set_clock(TIMER_CLOCK_FN clock);  // NULL: the monotonic clock
// Runs every timer started from now on that many times faster than asked (0 counts as 1); set by
// appcore from the clock seam (clock_port_time_scale), 1 on the device.
void timer_set_time_scale(uint32_t scale);
void timer_service_message(const LX_MSG_TYPE *msg);
// Sends what has run out; returns the time to the nearest deadline in ms, or -1 with nothing running.
int32_t timer_service_scan();
bool timer_service_stop_requested();
unsigned timer_service_active_slots();
