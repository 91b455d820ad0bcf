// The TR-069 process (row 20): its messages, states and timers.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common_lib/spawn.h"
#include "kerdosem/source/messages.h"

struct TR069_SENDER_TYPE;
struct TR069_CTX_TYPE;

// MSG_CC_TR069 (161): event at byte 15.
inline constexpr uint16_t TR069_CC_BODY = 2092;
enum TR069_CC_EVENT : uint8_t {
  EVENT_CC_TR069_START = 0,
  EVENT_CC_TR069_STOP = 1,
  EVENT_CC_TR069_VOIP_CONF_REQ = 2,
  EVENT_CC_TR069_VOIP_CONF_RESP = 3,
  EVENT_CC_TR069_DONE = 4,
};

// MSG_CE_TR069_COMMON (210): event at byte 15.
inline constexpr uint16_t TR069_CE_BODY = 196;
enum TR069_CE_EVENT : uint8_t {
  EVENT_CE_TR069_DAEMON_STARTED = 0,
  EVENT_CE_TR069_DAEMON_TERMINATED = 1,
  EVENT_CE_TR069_ACS_ADDRESS = 2,
  EVENT_CE_TR069_LOOKUP_STOPPED = 3,
  EVENT_CE_TR069_CONNECTION_REQUEST = 4,
  EVENT_CE_TR069_SEND_INFORM = 5,
  EVENT_CE_TR069_SEND_EMPTY_POST = 6,
  EVENT_CE_TR069_SEND_GET_RPC_METHODS = 7,
  EVENT_CE_TR069_SEND_FAULT = 8,
  EVENT_CE_TR069_SEND_SET_PARAMETER_VALUES = 9,
  EVENT_CE_TR069_SEND_GET_PARAMETER_VALUES = 10,
  EVENT_CE_TR069_SEND_GET_PARAMETER_NAMES = 11,
  EVENT_CE_TR069_SEND_ADD_OBJECT = 12,
  EVENT_CE_TR069_SEND_DELETE_OBJECT = 13,
  EVENT_CE_TR069_SESSION_END = 14,
};

// Message offsets of the ACS address (event 2): flags and addresses.
inline constexpr uint16_t TR069_ADDR_IPV6_FOUND = 105;
inline constexpr uint16_t TR069_ADDR_IPV6 = 107;
inline constexpr uint16_t TR069_ADDR_IPV4_FOUND = 123;
inline constexpr uint16_t TR069_ADDR_IPV4 = 125;
// The class byte (header byte 4) of the name lookup's answers to the TR-069 process.
inline constexpr uint8_t TR069_LOOKUP_CLASS = 11;

// MSG_MC_VL_TR069_IND (61): event at byte 15, 281 data bytes.
inline constexpr uint16_t TR069_IND_BODY = 282;

enum TR069_STATE : uint32_t {
  TR069_STATE_IDLE = 0,
  TR069_STATE_STARTING = 1,
  TR069_STATE_RUNNING = 2,
  TR069_STATE_READY = 3,
  TR069_STATE_KILL = 4,
  TR069_STATE_STOPPING = 5,
  TR069_NOF_STATES = 6,
};

enum TR069_TIMER : uint8_t {
  TR069_TIMER_RETRY = 1,         // entry bRetryIndex of the retry delays
  TR069_TIMER_SESSION = 2,       // 25 s
  TR069_TIMER_DAEMON_START = 3,  // 10 s
  TR069_TIMER_DAEMON_STOP = 4,   // 30 s
  TR069_TIMER_LOOKUP = 5,        // 5 s
};
inline constexpr uint32_t TR069_SESSION_SECONDS = 25;

// The source file named in the process's system errors.
inline constexpr const char *TR069_SOURCE = "source/tr069_ctrl";

// ---- messages (tr069_ctrl_msgs.cpp) ----
// A message of the process: control block zero but for the sender. NULL when none can be made.
LX_MSG_TYPE *tr069_new_msg(uint16_t wType, uint16_t wBody);
// Sends and releases it (also when the send fails); what the send returned.
int32_t tr069_send(uint8_t bDestination, LX_MSG_TYPE *ptMsg);
// MSG_MC_VL_TR069_IND through trace_ctrl to the menu: the event and its 281 data bytes.
void tr069_send_mc_vl_ind(uint8_t bEvent, const uint8_t *pbData, uint8_t bVlId);
// EVENT_CC_TR069_DONE to vl_ctrl; a category of 13 leaves byte 19 at 0.
void tr069_send_done_msg(uint8_t boSuccess, uint8_t bVlId, uint8_t bResultKind, uint8_t bCodeClass,
                         uint8_t bCategory);
// A session step or event of the process to a queue (normally its own): event byte 15, the value
// at byte 24.
int32_t tr069_send_rpc_msg(uint8_t bEvent, uint8_t bDestination, uint8_t bValue);
// An event to the own queue with a u32 at a message offset (the listener's start and end).
void tr069_send_ce_value(uint8_t bEvent, uint16_t wAt, uint32_t dwValue);
// The sender seam wired to these messages.
const TR069_SENDER_TYPE *tr069_msg_sender();

// ---- the listener (tr069_daemon_ctrl.cpp) ----
// Forks the listener's control process (its pid in dwCtrlPid); the listener gets the port, the
// serial number, the IP version of the session, the connection-request user name and path, and
// the password through a pipe on descriptor 3.
void start_daemon_ctrl_process();

void start_tr069_ctrl_timer(uint8_t bTimer, uint32_t dwSeconds);
void stop_tr069_ctrl_timer(uint8_t bTimer);
// 1 when the MSG_EXPIRY in hand carries exactly that timer's handle, whose id is then cleared.
int started_tr069_ctrl_timer(const TR069_CTX_TYPE &ctx, uint8_t bTimer);

// The process: never returns.
void tr069_message_evaluation();
// Its parts: the start (records cleared, the transfer handle, the data model, the machine in its
// first state), and one received message handled in the context (kept by the process main across
// messages) and released.
void tr069_ctrl_start();
void tr069_handle_message(TR069_CTX_TYPE &ctx, LX_MSG_TYPE *m);
