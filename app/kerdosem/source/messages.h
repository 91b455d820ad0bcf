// Message queues and the message buffer.
//
// Every process owns one receive queue, a named FIFO "/home/fifo.<row name>". A sender allocates a
// 2107-byte buffer, fills it and writes it into the receiver's FIFO in one write of 4 + length
// bytes (at most PIPE_BUF, so writes of many processes never interleave); the receiver reads it back
// into a buffer of the same size and frees it when done. Outside programs join by the same rules.
#pragma once

#include <cstdint>

#include "base/byteorder.h"
#include "kerdosem/source/msg_ids.h"
#include "kerdosem/source/process_table.h"

// The control block: message bytes 4..14.
struct LX_MSG_CTRL_TYPE {
  uint8_t bMsgTypeId;     // 4  class (MSG_TYPE_ID); 16 = INTERN_ID
  uint8_t bInstId;        // 5  instance of the addressed line, VL, service or test
  uint8_t bSvcId;         // 6  class-specific (service messages: service slot)
  uint8_t bTestId;        // 7  class-specific (test messages: test instance index)
  uint8_t bAddr8;         // 8  class-specific
  uint8_t bVlId;          // 9  class-specific (virtual-line messages: VL number)
  uint8_t bInstNr;        // 10 class-specific (instance number)
  uint8_t ePhysicLineId;  // 11 LX_PL_TYPE; 38 = none
  uint8_t bModule;        // 12 class-specific (hardware messages: module number)
  uint8_t eSender;        // 13 IpcId of the sender
  uint8_t eReceiver;      // 14 IpcId of the receiver
};
static_assert(sizeof(LX_MSG_CTRL_TYPE) == 11);

inline constexpr uint16_t LX_MSG_HEADER_SIZE = 15;
inline constexpr uint16_t LX_MSG_MAX_BODY = 2092;
inline constexpr uint16_t LX_MSG_SIZE = LX_MSG_HEADER_SIZE + LX_MSG_MAX_BODY;  // 2107
inline constexpr uint16_t LX_MSG_MIN_LENGTH = 11;                              // length field, empty body
inline constexpr uint16_t LX_MSG_MAX_LENGTH = LX_MSG_SIZE - 4;                 // 2103
inline constexpr uint16_t LX_MSG_PIPE_BUF = 4096;
inline constexpr uint8_t PL_TYPE_NONE = 38;
inline constexpr uint8_t INTERN_ID = 16;

// The message buffer. All multi-byte fields big-endian.
struct LX_MSG_TYPE {
  be16 wMsgTyp;                  // 0
  be16 wLength;                  // 2  11 + body length
  LX_MSG_CTRL_TYPE tCtrl;        // 4
  uint8_t abBody[LX_MSG_MAX_BODY];  // 15; abBody[0] is the event byte bEvent by convention
};
static_assert(sizeof(LX_MSG_TYPE) == 2107);
RECORD_OFFSET(LX_MSG_TYPE, tCtrl, 4);
RECORD_OFFSET(LX_MSG_TYPE, abBody, 15);

// Raw access by message offset (as the message layouts give them: byte 15 is the first body byte).
inline uint8_t *msg_bytes(LX_MSG_TYPE *m) { return reinterpret_cast<uint8_t *>(m); }
inline const uint8_t *msg_bytes(const LX_MSG_TYPE *m) { return reinterpret_cast<const uint8_t *>(m); }
inline uint16_t msg_type(const LX_MSG_TYPE *m) { return m->wMsgTyp.get(); }
inline uint16_t msg_body_length(const LX_MSG_TYPE *m) {
  const uint16_t l = m->wLength.get();
  return l >= LX_MSG_MIN_LENGTH ? static_cast<uint16_t>(l - LX_MSG_MIN_LENGTH) : 0;
}

// The running process's IpcId; 76 until start-up sets it.
extern int32_t OwnProcessId;

// Allocates a zeroed 2107-byte buffer with the defaults (bInstId 255, ePhysicLineId 38, sender and
// receiver 76). A body above 2092 bytes is refused: logged, and NULL returned.
LX_MSG_TYPE *create_msg(uint16_t type, uint16_t body_length);
void release_msg(LX_MSG_TYPE **msg);

// Writes the message into the destination's FIFO. Returns 4 + length, or -1 (the buffer stays with
// the caller). With release set a completely written message is freed and *msg set to NULL.
int32_t __snd_msg(uint8_t dest, LX_MSG_TYPE **msg, uint8_t release);

// Waits without limit for the next message on the own queue; the caller frees it.
//
// A receiver reads all that its queue holds at once and hands the messages out one by one, so the
// queue's descriptor may show nothing while messages wait: a loop that polls that descriptor itself
// (get_proc_fifo_fd) asks rcv_msg_held first and does not wait while it says yes.
LX_MSG_TYPE *rcv_msg(uint8_t own, uint32_t must_be_zero);

// Waits on the own queue and the further descriptors (ended by -1, or NULL) for at most timeout_ms
// (negative: no limit). Returns n (the number of further descriptors) with the message in *out, the
// index k of a readable further descriptor with *out NULL, or -1 at timeout.
int32_t rcv_msg_extended(uint8_t own, LX_MSG_TYPE **out, const int32_t *fds, int32_t timeout_ms);

// True when bytes read from the own queue wait to be handed out by the next receive.
bool rcv_msg_held(uint8_t own);

void create_rcv_msg_queue(uint8_t id);
void remove_rcv_msg_queue(uint8_t id);
void close_snd_msg_queue(uint8_t id);
// Also registers send_msg_debug_info as error_report's online-debug sender.
void init_messages();
void deinit_messages();
int32_t get_proc_fifo_fd(uint8_t id);
void reset_rcv_msg_queue_owner(uint8_t id);

// The start-up's hand-over of queues (kerdosem/source/processes): process 0 makes what a child
// would make first, with pages and code it has at hand, and the child takes it over.
//
// In process 0, before the fork: the receive queue of `id` as create_rcv_msg_queue makes it (the
// FIFO made anew, both descriptors, the buffer), held for the child; false, with nothing logged and
// nothing held, when that fails (the child then makes its queue itself). And once, a blocking
// sending descriptor to the own queue `own`, as a first send opens it (returns it, or -1 on failure).
bool prepare_child_queue(uint8_t id);
int32_t open_own_queue_for_children(uint8_t own);
// In process 0, after the fork: its copies of the prepared queue of `id` closed, the buffer kept
// for the next prepared queue; after the last fork, that buffer freed.
void let_go_child_queue(uint8_t id);
void let_go_child_queues();
// In the child, instead of deinit_messages and init_messages: the queues inherited from process 0
// are closed (their buffers, process 0's copies, are left untouched), the prepared queue of `own`
// (if any; else the child calls create_rcv_msg_queue next) becomes the own receive queue, and
// `to_process0` (from open_own_queue_for_children, or -1) the sending queue to `process0`.
void take_over_child_queues(uint8_t own, uint8_t process0, int32_t to_process0);

// The FIFO path of a row, with the sandbox root in front.
int fifo_path_of(uint8_t id, char *out, unsigned size);

// A text as MSG_DEBUG_INFO to trace_ctrl (at most 199 characters of it).
void send_msg_debug_info(const char *text);
