// The passive VoIP analysis: the outside monitor zelvo_voipanalysemon watches the VoIP traffic of the
// line and reports, for up to 50 calls it observes, the parties and state of each call, the RTP
// statistics of each direction and the RTCP reports it sees. The test keeps a table of the calls,
// derives per direction (side 0 "Tx", side 1 "Rx") jitter, network delay, losses and three MOS values
// (ideal, monitor, terminal; E-model), sends each call's values to the menu as record 41 after every
// report and writes the HTML status pages under /home/www.
//
// No test type of the device's table selects the analysis: it is entered only through
// reg_voip_analyse_state_machine, which the test builds put into a type table of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tVoipAnalyseRow;

// MSG_CE_TEST_COMMON events of the monitor.
inline constexpr uint16_t EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND = 24;
inline constexpr uint16_t EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND = 25;
inline constexpr uint16_t EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND = 26;
// The last message byte each report needs, as body lengths (the body starts at message byte 15).
inline constexpr uint16_t VOIP_ANALYSE_CALL_IND_BODY = 218 + 1 - 15;
inline constexpr uint16_t VOIP_ANALYSE_RTP_IND_BODY = 43 + 1 - 15;
inline constexpr uint16_t VOIP_ANALYSE_RTCP_IND_BODY = 38 + 1 - 15;

enum VOIP_ANALYSE_STATE_TYPE : uint32_t {
  VOIP_ANALYSE_STATE_IDLE = 0,
  VOIP_ANALYSE_STATE_STARTING = 1,
  VOIP_ANALYSE_STATE_RUNNING = 2,
  VOIP_ANALYSE_STATE_STOPPING = 3,
};
inline constexpr uint32_t VOIP_ANALYSE_NOF_STATES = 4;

inline constexpr uint8_t VOIP_ANALYSE_NOF_CALLS = 50;
inline constexpr uint8_t VOIP_ANALYSE_NOF_STATUS = 6;
inline constexpr uint16_t VOIP_ANALYSE_SIP_PORT = 5060;
// Timers of the instance: the start report awaited, the monitor's end after SIGTERM.
inline constexpr uint16_t VOIP_ANALYSE_TIMER_START = 1, VOIP_ANALYSE_TIMER_STOP = 3;
inline constexpr uint32_t VOIP_ANALYSE_START_S = 25, VOIP_ANALYSE_STOP_S = 5;
// End codes of the test.
inline constexpr uint8_t VOIP_ANALYSE_ERR_EXIT = 93, VOIP_ANALYSE_ERR_STOPPED = 94, VOIP_ANALYSE_ERR_NO_START = 95;
// System-error origins: forks, exec, the monitor that would not end.
inline constexpr uint8_t VOIP_ANALYSE_ORIGIN_FORK = 97, VOIP_ANALYSE_ORIGIN_FORK_INNER = 98,
                         VOIP_ANALYSE_ORIGIN_EXEC = 99, VOIP_ANALYSE_ORIGIN_NO_STOP = 100;
inline constexpr uint8_t VOIP_ANALYSE_RECORD = 41;
inline constexpr uint16_t VOIP_ANALYSE_RECORD_BODY = 235;   // record id and its values
// "Not available" of the stored values.
inline constexpr uint8_t VOIP_ANALYSE_MOS_NONE = 254;
inline constexpr uint16_t VOIP_ANALYSE_JITTER_NONE = 0xFFFE, VOIP_ANALYSE_U16_NONE = 0xFFFF;
inline constexpr uint32_t VOIP_ANALYSE_U32_NONE = 0xFFFFFFFF;
// "Not available" in the monitor's RTCP report.
inline constexpr uint16_t VOIP_ANALYSE_RTCP_U16_NA = 0xFFFD;
inline constexpr uint32_t VOIP_ANALYSE_RTCP_U32_NA = 0xFFFFFFFD;

// The call status names, by the status of the call report.
extern const char *const pcCallStatusType[VOIP_ANALYSE_NOF_STATUS];

inline constexpr std::size_t VOIP_ANALYSE_IP_SIZE = 50, VOIP_ANALYSE_USER_SIZE = 31, VOIP_ANALYSE_NUMBER_SIZE = 11;

// One direction of a call. The start values are those of voip_analyse_reset_calls.
struct VOIP_ANALYSE_SIDE_TYPE {
  uint8_t bCodec;
  uint8_t bMosIdeal, bMosMonitor, bMosTerminal;    // MOS x 10; 254 not available
  uint16_t wRtpJitterAvg, wRtpJitter;               // ms; 0xFFFE not available
  uint16_t wDelayAvg, wDelay;                       // ms; 0xFFFF not available
  uint16_t wRtcpJitterAvg, wRtcpJitter;             // ms; 0xFFFF not available
  uint16_t wFractionLostAvg, wFractionLostPrev;     // 0.01 %; 0xFFFF not available
  uint32_t dwRtpJitterSum;
  uint32_t dwLastDlsr;                              // 1/65536 s; 0xFFFFFFFF none yet
  uint32_t dwRtpReceived, dwRtpLost;
  uint32_t dwRtpJitterCount, dwRtcpCount, dwDelaySum;
  uint32_t dwCumLostPrev;                           // 0xFFFFFFFF none yet
  uint32_t dwDelayCount;
  uint32_t dwRtcpJitterSum, dwFractionLostSum;
  uint64_t qwRtcpTime, qwRtcpTimePrev;              // µs; 0 none
};

// One call. The texts keep the report's bytes and a terminator beyond them.
struct VOIP_ANALYSE_CALL_TYPE {
  uint8_t boInUse;
  char acIpTx[VOIP_ANALYSE_IP_SIZE + 1], acIpRx[VOIP_ANALYSE_IP_SIZE + 1];
  char acUserTx[VOIP_ANALYSE_USER_SIZE + 1], acUserRx[VOIP_ANALYSE_USER_SIZE + 1];
  char acNumberTx[VOIP_ANALYSE_NUMBER_SIZE + 1], acNumberRx[VOIP_ANALYSE_NUMBER_SIZE + 1];
  uint16_t wRtpPortRx, wRtpPortTx, wRtcpPortRx, wRtcpPortTx;
  uint32_t dwStartTime, dwCurrentTime;              // s, the monitor's clock
  uint8_t bStatus;
  VOIP_ANALYSE_SIDE_TYPE a2tSide[2];
};

// Log line of the analysis: "ANALYSE <line> <function>:" then the text, in red; the process goes on.
void voip_analyse_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Creates the context instance's analysis machine.
void reg_voip_analyse_state_machine(TEST_CTX_TYPE &ctx);

// The process's call table (shared by every instance; it outlives a test until the next start).
VOIP_ANALYSE_CALL_TYPE &voip_analyse_call(uint8_t index);
void voip_analyse_reset_calls();
// The call's duration in seconds: (current − start) modulo 2^16.
uint16_t voip_analyse_duration(const VOIP_ANALYSE_CALL_TYPE &call);
// Record 41 of a call: its 234 values after the record id, in the menu's form.
void voip_analyse_record(uint8_t index, uint8_t out[VOIP_ANALYSE_RECORD_BODY - 1]);

// A monitor report (the message in hand, MSG_CE_TEST_COMMON event 24, 25 or 26) folded into the call
// table, with record 41 and the pages of its call. A report too short for its fields, of a call
// index of 50 or more, of a side above 1 or with a status above 5 is logged and dropped.
void voip_analyse_handle_report(TEST_CTX_TYPE &ctx, uint16_t event);
