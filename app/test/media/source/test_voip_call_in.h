// The incoming VoIP call tests: type 12 answers one call the VoIP engine announced (its test request
// names the call by the request id, the instance's magic number); type 20, the incoming auto test,
// lets the engine take calls by itself and rearms after every call until it is stopped or fails.
// Both measure call index 0 with the shared call handling (test_voip_call.h).
#pragma once

#include <cstddef>
#include <cstdint>

enum VOIP_CALL_IN_STATE_TYPE : uint32_t {
  VOIP_CALL_IN_STATE_IDLE = 0,
  VOIP_CALL_IN_STATE_RUNNING = 1,
  VOIP_CALL_IN_STATE_END_AWAITING = 2,
};
inline constexpr uint32_t VOIP_CALL_IN_NOF_STATES = 3;

inline constexpr uint32_t VOIP_CALL_IN_TYPE = 12, VOIP_CALL_IN_AUTO_TYPE = 20;
// Records to the menu: the announced call, and the auto test's rearm for the next call.
inline constexpr uint8_t VOIP_REC_INCOMING = 39, VOIP_REC_NEXT_CALL = 40;
inline constexpr uint16_t VOIP_REC_INCOMING_SIZE = 102;
// Event 33's body: the caller's text (50 bytes), its identity byte, the callee's text (51 bytes).
inline constexpr std::size_t VOIP_INCOMING_CALLER_SIZE = 50, VOIP_INCOMING_IDENTITY_AT = 50,
                             VOIP_INCOMING_CALLEE_AT = 51, VOIP_INCOMING_CALLEE_SIZE = 51;
// Event 2 (take the announced call): u16 request id, call index, two bytes 0.
inline constexpr uint16_t VOIP_TAKE_CALL_BODY = 5, VOIP_AUTO_TEST_BODY = 2;

void reg_voip_call_in_state_machine();
// The start of the test on the framework's start trigger.
void voip_call_in_handle_act_ind();
// Record 39 of an event-33 body of `length` bytes; number_flag: the VoIP profile's.
void voip_call_in_record_incoming(const uint8_t *body, std::size_t length, bool number_flag,
                                  uint8_t out[VOIP_REC_INCOMING_SIZE]);
