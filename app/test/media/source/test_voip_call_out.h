// The outgoing VoIP call test (types 11 and 19): one call (index 0) through the VoIP engine to the
// VoIP destination entry the IP profile names, measured with the shared call handling
// (test_voip_call.h). The caller's identity and URIs come from the VoIP profile or, on a line
// provisioned by TR-069 whose profile asks for it, from tr069_ctrl's VoIP configuration. Type 19
// (the outgoing auto test) takes the destination entry of the auto test, sends no receiver feedback,
// starts no jitter-buffer emulator and ends at once on a hang-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/media/source/test_voip_call.h"

struct TEST_CTX_TYPE;

enum VOIP_CALL_OUT_STATE_TYPE : uint32_t {
  VOIP_CALL_OUT_STATE_IDLE = 0,
  VOIP_CALL_OUT_STATE_TR069_DATA_WAIT = 1,
  VOIP_CALL_OUT_STATE_RUNNING = 2,
  VOIP_CALL_OUT_STATE_END_AWAITING = 3,
};
inline constexpr uint32_t VOIP_CALL_OUT_NOF_STATES = 4;

// The request for tr069_ctrl's VoIP configuration and its answer (MSG_CC_TR069).
inline constexpr uint8_t EVENT_CC_TR069_VOIP_CONF_REQ = 2, EVENT_CC_TR069_VOIP_CONF_RESP = 3;
inline constexpr uint16_t VOIP_TR069_REQ_BODY = 2092;
inline constexpr uint8_t VOIP_TR069_REQ_SERVICE = 38;   // header byte 6
// The answer's record from message byte 16: valid byte (the count), ten SIP lines of 196 bytes
// {flag, URI of 65 characters, ...} from record byte 1, the proxy (65 characters) at 1961.
inline constexpr std::size_t VOIP_TR069_CONF_AT = 16, VOIP_TR069_CONF_SIZE = 2091, VOIP_TR069_TEXT = 65;
inline constexpr std::size_t VOIP_TR069_LINE1_URI_AT = 2, VOIP_TR069_PROXY_AT = 1961;
// The guard on the answer; after it the call starts from the VoIP profile.
inline constexpr uint16_t VOIP_CALL_OUT_TIMER_TR069 = 1;
inline constexpr uint32_t VOIP_CALL_OUT_TR069_GUARD_S = 30;
// The end record's last byte after a stop request.
inline constexpr uint8_t VOIP_CALL_OUT_STOPPED = 3;

void reg_voip_call_out_state_machine(TEST_CTX_TYPE &ctx);

// The call from the VoIP profile (checks the own address first), and from the TR-069 configuration
// in the message in hand.
void voip_call_out_handle_act_ind(TEST_CTX_TYPE &ctx);
void voip_call_out_handle_tr069_conf(TEST_CTX_TYPE &ctx);
