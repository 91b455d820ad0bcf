// The traffic-generator forerun: before a measurement, checks that configured Ethernet test streams
// really flow. It configures and starts a traffic monitor (TM) and a traffic generator (TG) in an
// Ethernet traffic process (MSG_CE_ETH_TRAFFIC), lets the generator send a short burst per stream,
// watches the per-stream counters the process reports, stops generator and monitor again and leaves
// its verdict in the job record its user handed over. One forerun at a time: the module has one
// context in the process.
//
// A user registers it with its job record, hands it the MSG_CC_TEST_TG_X, MSG_CE_ETH_TRAFFIC and
// MSG_EXPIRY messages of its test instance (tg_forerun_exec_state with the message current in
// ptTest), starts it with MSG_CC_TEST_TG_X event 0 and waits for its reports (events 2, 3, 4 of
// MSG_CC_TEST_TG_X to test_ctrl for that instance).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"

inline constexpr uint16_t MSG_CC_TEST_TG_X = 171, MSG_CE_ETH_TRAFFIC = 259;
inline constexpr uint8_t TG_X_EV_START = 0, TG_X_EV_STOP = 1, TG_X_EV_ACTIVE = 2, TG_X_EV_DONE = 3,
                         TG_X_EV_FAILED = 4;
inline constexpr uint32_t ETH_TRAFFIC_EV_TG = 0, ETH_TRAFFIC_EV_TG_IND = 1, ETH_TRAFFIC_EV_TM = 2,
                          ETH_TRAFFIC_EV_TM_IND = 3, ETH_TRAFFIC_EV_TRAFFIC_IND = 6;
inline constexpr uint32_t ETH_TRAFFIC_CMD_START = 0, ETH_TRAFFIC_CMD_STOP = 3, ETH_TRAFFIC_STOPPED = 5;

inline constexpr uint8_t TG_FORERUN_MAX_STREAMS = 8;
inline constexpr std::size_t TG_FORERUN_STREAM_SIZE = 107, TG_FORERUN_MONITOR_STREAM_SIZE = 77;
inline constexpr std::size_t TG_FORERUN_GEN_BLOCK_SIZE = 901, TG_FORERUN_MON_BLOCK_SIZE = 665;
inline constexpr uint16_t ETH_TRAFFIC_BODY = 1261;      // message bytes 15..1275
inline constexpr std::size_t ETH_TRAFFIC_DATA_AT = 19;  // blocks and indications from message byte 19
inline constexpr std::size_t TG_FORERUN_SNAPSHOT_SIZE = 1257;
// Traffic indication (message bytes): final-result flag, stream counters, time stamp.
inline constexpr std::size_t ETH_TRAFFIC_FINAL_AT = 19, ETH_TRAFFIC_COUNTER_AT = 28, ETH_TRAFFIC_COUNTER_STEP = 108,
                             ETH_TRAFFIC_STAMP_AT = 1268;
// Configuration indications: the status words of the streams (message bytes).
inline constexpr std::size_t ETH_TRAFFIC_TG_STATUS_AT = 880, ETH_TRAFFIC_TM_STATUS_AT = 644;

// The job record (owned by the user; the module reads and writes it while the forerun runs).
inline constexpr uint32_t TG_FORERUN_OK = 1, TG_FORERUN_ERROR = 2, TG_FORERUN_TIMEOUT = 3;
struct TG_FORERUN_JOB_TYPE {
  be32 dwStatus;                                      // 0   TG_FORERUN_*
  be32 dwIpcId;                                       // 4   the traffic process (low byte)
  uint8_t bStreams;                                   // 8   1..8
  uint8_t abReserved9[10];                            // 9
  uint8_t a1abStream[TG_FORERUN_MAX_STREAMS][TG_FORERUN_STREAM_SIZE];  // 19
  struct {
    uint8_t bConfigStatus;                            //     the stream's configuration code
    uint8_t boProgress;                               //     its counter grew
  } a1tResult[TG_FORERUN_MAX_STREAMS];                // 875
};
static_assert(sizeof(TG_FORERUN_JOB_TYPE) == 891);
RECORD_OFFSET(TG_FORERUN_JOB_TYPE, a1abStream, 19);
RECORD_OFFSET(TG_FORERUN_JOB_TYPE, a1tResult, 875);

// The stream values the forerun sets (bytes 3..11 of a stream record) from its frame sizes (byte 13
// the number, bytes 14..29 up to 8 u16): 100 and 50 below 1597 bytes or without sizes, else 1000, 10.
void tg_forerun_stream_values(uint8_t (&stream)[TG_FORERUN_STREAM_SIZE]);
// The monitor's record of a stream.
void tg_forerun_monitor_stream(const uint8_t (&stream)[TG_FORERUN_STREAM_SIZE], uint8_t start_byte,
                               uint8_t (&out)[TG_FORERUN_MONITOR_STREAM_SIZE]);
// The name of a stream configuration code, NULL for 11 and above.
const char *tg_forerun_config_error_name(uint32_t code);

// The module's operations. Registration fails (false, logged) while a forerun is registered; a start
// of a job with 0 or more than 8 streams is refused (job status 2, report 4).
bool reg_tg_forerun_state_machine(TG_FORERUN_JOB_TYPE *job);
void tg_forerun_exec_state();
void tg_forerun_free_state_machine();
// The state of the module's machine (0 when none is registered).
uint32_t tg_forerun_state();
void tg_forerun_send_msg_to_eth_traffic_process(uint32_t event);
