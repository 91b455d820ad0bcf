// The call handling the VoIP call tests share (outgoing 11/19, incoming 12/20, multi-call 29): the
// per-call working data at the start of the instance's type area, the handlers of the VoIP engine's
// events about a call, the records to the menu, the jitter-buffer emulator beside a call, and stop,
// abort, hang-up and end.
//
// Every handler works on the context's instance (ctx.ptInst) and the message in hand
// (ctx.ptMsg). The engine events name their call by a call index; a handler checks the body's
// length and the index (below 1, or below 30 in the multi-call test) before anything else, and drops
// the event with a log line when either is bad.
//
// How a test type uses it:
//   - its start: voip_call_init(0) (the multi-call test: once, then its own call set-up), then its
//     own call start (event 47 or 2 to the engine);
//   - in its running state: voip_call_handle_engine_event() for engine events 27..42, 50, 51
//     (or the single handlers), voip_call_handle_hungup_call() for 35 (1: wait in the end state);
//     voip_call_handle_send_dtmf() for the menu's DTMF request; voip_call_handle_cc_stop() and
//     voip_call_handle_cc_abort() for stop and error;
//   - in its end state: voip_call_handle_rtp_packet_info(), voip_call_handle_mos_info() and
//     voip_call_handle_jb_terminated_rcvd() go on; voip_call_handle_jb_started_rcvd_in_end() stops
//     an emulator that reports its start only now;
//   - in its running and end states: voip_call_handle_emulator_guard() for a MSG_EXPIRY (a hang-up
//     that waits for the emulator's end guards that wait with the instance's timer);
//   - the end: voip_call_handle_voip_test_end() sends the end record and takes the type machine to
//     its state 0. A test type that ends differently (the incoming auto test rearms) registers a
//     hook with voip_call_set_end_hook().
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/program_record.h"
#include "test/media/source/test_voip_call_out_uri.h"
#include "test/media/source/test_voip_call_stats.h"

struct TEST_CTX_TYPE;

// Events to the engine (MSG_CE_TEST_COMMON, queue ext_voip) and their body sizes.
inline constexpr uint16_t VOIP_EV_REFUSE = 1, VOIP_EV_TAKE_CALL = 2, VOIP_EV_STOP = 34, VOIP_EV_FEEDBACK = 36,
                          VOIP_EV_START_CALL = 47, VOIP_EV_AUTO_TEST = 52, VOIP_EV_END = 53, VOIP_EV_ABORT = 109;
inline constexpr uint16_t VOIP_STOP_BODY = 65, VOIP_END_BODY = 2, VOIP_ABORT_BODY = 1;
// Events the engine sends besides the call's reports.
inline constexpr uint16_t VOIP_EV_INCOMING = 33;
// The emulator's control process to test_ctrl: 9-byte bodies, pid at 0, wait status at 4, call at 8.
inline constexpr uint16_t VOIP_JB_BODY = 9;
// Menu requests (MSG_CE_TEST_REQ_COMMON) the call tests forward.
inline constexpr uint8_t VOIP_REQ_DTMF = 1;
// MSG_CC_COMMON error indication: the framework's error code at message bytes 16..19; 7 = the engine is gone.
inline constexpr uint32_t VOIP_ERROR_ENGINE_GONE = 7;
// End record: a hang-up with a cause sets this error code.
inline constexpr uint8_t VOIP_ERROR_HUNG_UP = 36;
// Records passed through to the menu.
inline constexpr uint8_t VOIP_REC_PROGRESS = 30, VOIP_REC_CONNECTED = 31, VOIP_REC_DTMF = 38;
inline constexpr uint16_t VOIP_REC_PROGRESS_SIZE = 2, VOIP_REC_CONNECTED_SIZE = 126, VOIP_REC_DTMF_SIZE = 66;
inline constexpr std::size_t VOIP_QOS_SETTINGS = 8, VOIP_VLAN_SETTINGS = 9;

// Call status of the multi-call test.
enum VOIP_CALL_STATUS_TYPE : uint8_t { VOIP_CALL_IDLE = 0, VOIP_CALL_STARTING = 1, VOIP_CALL_CONNECTED = 2 };

// One call.
struct VOIP_CALL_INFO_TYPE {
  VOIP_CALL_STATS_TYPE tStats;    // codec, counters, jitter, loss, RTT, MOS values, thresholds, feedback
  uint8_t bEngineCallId;          // the profile's engine line byte, then the connected event's call id
  uint8_t boMosInfoPending, boRtpInfoPending, boEnding;
  uint16_t wCodecParameter;       // emulator option -s
  uint8_t abQosSettings[VOIP_QOS_SETTINGS];
  VOIP_CALL_QOS_TYPE tQos;        // settings, measured markings and the line's VLAN, as the records take them
  uint8_t abVlan[VOIP_VLAN_SETTINGS];  // the VoIP line's VLAN item: mode (tag count), then its tags
  uint8_t bCallIndex;             // multi-call: the record's own index
  uint8_t bCallStatus;            // VOIP_CALL_STATUS_TYPE
  ADT_SM_TYPE *ptSm;              // multi-call: the call's machine
  PROGRAM_RECORD_TYPE tEmulator;  // the emulator's control process and the emulator it reported
  uint8_t boEmulatorStopped;      // SIGTERM sent: the emulator's pid counts as gone until its end report
  uint8_t boRestartPending;       // restart the emulator when its current run has ended
};

// The working area of a call test, at the start of the instance's type area. A test type that
// needs more keeps its own fields after it (VOIP_CALL_AREA_END).
struct VOIP_CALL_DATA_TYPE {
  uint8_t boEngineGone;           // the framework reported error 7: nothing more to the engine
  uint8_t boAutoCall;             // test type 19
  uint8_t boConnected;
  uint8_t boIncoming;             // an incoming call was announced (event 33)
  uint8_t boStop;                 // the incoming test's stop request
  uint8_t boAbort;                // event 109 was sent
  uint16_t wRemotePort1, wRemotePort2;  // emulator -r and -p
  uint8_t bRemoteOption;          // emulator -e
  uint8_t bJbMode;                // 1 = adaptive
  uint16_t wJbFixed;
  uint16_t a3wJbAdaptive[3];
  uint16_t wReceiveDelay;         // ms, of the last MOS information
  VOIP_CALL_INFO_TYPE a1tCall[VOIP_NOF_CALLS];
  VOIP_CALL_INFO_TYPE *ptCurrentCall;   // multi-call: the call whose machine runs
  uint8_t boRecordsSuppressed;    // multi-call: no records 31, 32, 34, 35, 36, 37
  uint8_t bCallsStarted, bCallsEnded;
  uint8_t abCallStart[VOIP_CALL_START_BODY];  // multi-call: the event-47 template
  uint8_t bAutoTestSetting;       // incoming auto test
  uint8_t boIpv6;                 // the remote address is IPv6: so is the emulator's
  // Beyond the device's record: what the emulator's command line takes besides.
  uint16_t wEmulatorValue;
  char acDestination[VOIP_TEXT_SIZE + 1];
};

VOIP_CALL_DATA_TYPE &voip_call_area(TEST_CTX_TYPE &ctx);
// The highest call index + 1 the current test takes: 30 for the multi-call test, else 1.
uint8_t voip_call_nof_calls(TEST_CTX_TYPE &ctx);
// The call index of the message in hand's engine event, checked (see voip_engine_event_call); -1
// (logged) when it is bad.
int voip_call_event_index(TEST_CTX_TYPE &ctx);

// Clears the working area, sets the end record to result 1 / error 0 and fills call `index` from
// the instance's configuration copy (VoIP profile, IP profile, the VoIP line's VLAN).
void voip_call_init(TEST_CTX_TYPE &ctx, uint8_t index);

// The engine events 27, 28, 29, 31, 32, 37, 38, 40, 42, 50 and 51 to their handlers; false (nothing
// done) for any other event. Hang-up (35) is the caller's: its result decides the next state.
bool voip_call_handle_engine_event(TEST_CTX_TYPE &ctx, uint16_t event);
// An engine event of a single call's test while it awaits the end (the hang-up's end state); false
// when the event is not one of them.
bool voip_call_handle_end_event(TEST_CTX_TYPE &ctx, uint16_t event);
void voip_call_handle_voip_call_progress(TEST_CTX_TYPE &ctx);   // 27: record 30
void voip_call_handle_call_connected(TEST_CTX_TYPE &ctx);       // 28: record 31
void voip_call_handle_rtp_packet_info(TEST_CTX_TYPE &ctx);      // 29
void voip_call_handle_rtcp_info_rcvd(TEST_CTX_TYPE &ctx);       // 31: record 34, 33
void voip_call_handle_dtmf_rcvd(TEST_CTX_TYPE &ctx);            // 32: record 38
void voip_call_handle_mos_info(TEST_CTX_TYPE &ctx);             // 37
void voip_call_handle_packet_priority(TEST_CTX_TYPE &ctx);      // 38
void voip_call_handle_voip_remote_address(TEST_CTX_TYPE &ctx);  // 40
void voip_call_handle_voip_act_dsp_codec(TEST_CTX_TYPE &ctx);   // 42: starts or restarts the emulator
// 35: the end record takes the cause; returns 1 while the emulator's end must still be awaited,
// 0 when the test has ended (or ends with the emulator's end report). While the end report is
// awaited the emulator's end guard runs (the instance's timer).
int voip_call_handle_hungup_call(TEST_CTX_TYPE &ctx);
// The emulator's end guard: an ending call whose emulator's control process holds back its end
// report (killed before it could send one, or hanging) is ended by the guard's expiry instead. It
// is long beside an emulator's end after SIGTERM, which is not cut short.
inline constexpr uint16_t VOIP_CALL_TIMER_EMULATOR_END = 4;
inline constexpr uint32_t VOIP_CALL_EMULATOR_END_GUARD_S = 30;
// For the message in hand: true when it is the guard's expiry. The control process is collected
// (killed first when it still runs) and the call ends as with its emulator's end report.
bool voip_call_handle_emulator_guard(TEST_CTX_TYPE &ctx);

// The menu's DTMF request forwarded to the engine (the message is taken over).
void voip_call_handle_send_dtmf(TEST_CTX_TYPE &ctx);
// A menu request forwarded to the engine (taken over): unchanged, or with message byte `zero_at`
// set to 0 first (0: nothing changed).
void voip_call_forward_request(TEST_CTX_TYPE &ctx, std::size_t zero_at);
// Event 34 for the call (0, or the current call's index in the multi-call test).
void voip_call_handle_cc_stop(TEST_CTX_TYPE &ctx);
// Event 109 for the call, or the engine-gone flag when the framework's error code is 7.
void voip_call_handle_cc_abort(TEST_CTX_TYPE &ctx, uint8_t index);
// The end of the test (or, with an end hook, what the hook does instead).
void voip_call_handle_voip_test_end(TEST_CTX_TYPE &ctx, uint8_t index);
// An end hook: called first for a test of `type`; true when it handled the end itself.
using VOIP_CALL_END_HOOK_FN = bool (*)(TEST_CTX_TYPE &ctx, uint8_t index);
void voip_call_set_end_hook(uint32_t type, VOIP_CALL_END_HOOK_FN hook);

// The results of one call to the menu.
void voip_call_send_voip_mos(TEST_CTX_TYPE &ctx, VOIP_SIDE_TYPE side, uint8_t index);  // record 33
void voip_call_send_rtp_stats(TEST_CTX_TYPE &ctx, uint8_t index);                      // record 32
void voip_call_send_rtcp_stats(TEST_CTX_TYPE &ctx, uint8_t index);                     // record 34
void voip_call_send_voip_overview(TEST_CTX_TYPE &ctx, uint8_t index);                  // record 35
void voip_call_send_voip_overview_overall(TEST_CTX_TYPE &ctx, uint8_t index);          // record 36
void voip_call_send_voip_qos(TEST_CTX_TYPE &ctx, uint8_t index);                       // record 37

// ---- the jitter-buffer emulator (zelvo_ethmon) beside a call

void voip_call_start_jitterbuffer_emulator(TEST_CTX_TYPE &ctx, uint8_t index);
// The emulator's pid is known and no stop was sent to it.
bool voip_call_emulator_runs(TEST_CTX_TYPE &ctx, uint8_t index);
// SIGTERM to the emulator its control process reported (nothing before the report).
void voip_call_stop_jitterbuffer_emulator(TEST_CTX_TYPE &ctx, uint8_t index);
void voip_call_handle_jb_started_rcvd(TEST_CTX_TYPE &ctx);     // 50
void voip_call_handle_jb_terminated_rcvd(TEST_CTX_TYPE &ctx);  // 51
// 50 in a test's end state: the emulator is stopped as soon as it is known.
void voip_call_handle_jb_started_rcvd_in_end(TEST_CTX_TYPE &ctx);
