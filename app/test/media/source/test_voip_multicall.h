// The VoIP multi-call test (type 29): up to 30 calls on one VoIP line at the same time. It places
// calls one after another to the VoIP destination (the next one 1 s after all calls placed so far are
// connected), takes the calls the engine announces while it runs, routes the engine's events to the
// call they name, and reports per call when it starts, connects and ends (record 104) and how many
// calls are connected and ended (record 103). Every call record of the shared call area
// (test_voip_call.h) runs its own three-state machine (test_voip_multicall_inst.cpp), run by this
// test's machine with the message in hand after it made the record the current call.
//
// The calls talk to the test's own machine through internal events on test_ctrl's own queue
// (MSG_CE_TEST_COMMON, u16 event, the call index at message byte 17): 54 stop this call, 55 this call
// ended with a hang-up cause, 56 this call ended with cause 0.
//
// Every way the test ends sends its end record, gives back the process priority each connected call
// took and frees the call machines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/media/source/test_voip_call.h"

enum VOIP_MULTICALL_STATE_TYPE : uint32_t {
  VOIP_MULTICALL_STATE_IDLE = 0,
  VOIP_MULTICALL_STATE_PRE_START = 1,
  VOIP_MULTICALL_STATE_TR069_DATA_WAIT = 2,
  VOIP_MULTICALL_STATE_RUNNING = 3,
  VOIP_MULTICALL_STATE_START_AWAITING = 4,
  VOIP_MULTICALL_STATE_END_AWAITING = 5,
};
inline constexpr uint32_t VOIP_MULTICALL_NOF_STATES = 6;

enum VOIP_MULTICALL_INST_STATE_TYPE : uint32_t {
  VOIP_MULTICALL_INST_STATE_IDLE = 0,
  VOIP_MULTICALL_INST_STATE_RUNNING = 1,
  VOIP_MULTICALL_INST_STATE_END_AWAITING = 2,
};
inline constexpr uint32_t VOIP_MULTICALL_INST_NOF_STATES = 3;

inline constexpr uint32_t VOIP_MULTICALL_TYPE = 29;
// Timers of the instance: the pacing of the calls, the pre-start, the guard on tr069_ctrl's answer.
inline constexpr uint16_t VOIP_MULTICALL_TIMER_PACING = 1, VOIP_MULTICALL_TIMER_PRE_START = 2,
                          VOIP_MULTICALL_TIMER_TR069 = 3;
inline constexpr uint32_t VOIP_MULTICALL_TR069_GUARD_S = 30;
// Internal events (MSG_CE_TEST_COMMON to test_ctrl itself, header byte 5 = the test type).
inline constexpr uint16_t VOIP_MULTICALL_EV_STOP_CALL = 54, VOIP_MULTICALL_EV_ENDED_CAUSE = 55,
                          VOIP_MULTICALL_EV_ENDED = 56;
inline constexpr uint16_t VOIP_MULTICALL_INTERNAL_BODY = 3;
// Records to the menu.
inline constexpr uint8_t VOIP_REC_CALL_COUNTS = 103, VOIP_REC_CALL_STATE = 104;
inline constexpr uint16_t VOIP_REC_CALL_COUNTS_SIZE = 2, VOIP_REC_CALL_STATE_SIZE = 2;
// Record 104's call states.
enum VOIP_MULTICALL_CALL_STATE_TYPE : uint8_t {
  VOIP_MC_CALL_STARTING = 0,
  VOIP_MC_CALL_CONNECTED = 1,
  VOIP_MC_CALL_ENDED_NORMAL = 2,  // hang-up cause 2, 3 or 13
  VOIP_MC_CALL_ENDED_OTHER = 3,
};
// The call-start template's bytes the test fills (event 47, offsets from message byte 17).
inline constexpr std::size_t VOIP_MC_NUMBER_MARK_AT = 50, VOIP_MC_IP_BYTE_AT = 51, VOIP_MC_FROM_AT = 52,
                             VOIP_MC_CALL_OPTION_AT = 232, VOIP_MC_CALL_INDEX_AT = 284, VOIP_MC_LOCAL_START_AT = 285;
// The IP profile's byte the template passes to the engine at byte 51.
inline constexpr std::size_t VOIP_MC_IP_PROFILE_BYTE = 693;
// The incoming-call request's id (MSG_CE_TEST_COMMON event 0, message bytes 25..26).
inline constexpr std::size_t VOIP_MC_REQUEST_ID_AT = 25;
// The engine's incoming call information (event 33): the caller text, body bytes 0..49.
inline constexpr std::size_t VOIP_MC_CALLER_SIZE = 50, VOIP_MC_INCOMING_CALL_AT = 101;
// The end record's last byte when the test stops a call.
inline constexpr uint8_t VOIP_MC_CALL_STOPPED = 3;

// The test's own data, after the shared call data at the start of the type area.
struct VOIP_MULTICALL_AREA_TYPE {
  VOIP_CALL_DATA_TYPE tCall;
  uint8_t boPrioritySaved;  // iPriorityBefore holds the process priority the test started with
  int iPriorityBefore;
};

void reg_voip_multicall_state_machine();
VOIP_MULTICALL_AREA_TYPE &voip_multicall_area();

// The test's start from the VoIP profile (checks the own address first), and from the TR-069 VoIP
// configuration in the current message.
void voip_multicall_handle_act_ind();
void voip_multicall_handle_tr069_conf();
void voip_multicall_send_call_counts();                          // record 103
void voip_multicall_send_call_state(uint8_t index, uint8_t state);  // record 104
// Abort flag and event 109 for the call.
void voip_multicall_send_abort(uint8_t index);
// An internal event about a call to the test's own machine.
void voip_multicall_send_internal(uint16_t event, uint8_t index);
// The process priority for the calls connected now: the test's starting priority lowered by one
// step for each (nothing before the test saved its priority).
void voip_multicall_settle_priority();

// The 30 call machines (test_voip_multicall_inst.cpp): created with each record's call index, and
// freed. Machines a test left behind when it was taken down without its end are freed by the next
// creation on the same instance.
void reg_voip_multicall_inst_state_machine();
void unreg_voip_multicall_inst_state_machine();
// The current call's machine with the current message.
void voip_multicall_run_current_call();
