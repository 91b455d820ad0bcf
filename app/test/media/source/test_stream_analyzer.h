// The stream analyzer test (test types 16, 18, 23, 24): an IPTV multicast stream measured by the
// outside program /usr/sbin/stream_analyzer, which joins the message system on the queue
// stream_an-r. The test writes the analyzer's configuration file, tells it where its files are,
// reads its results file after each result event (test_stream_analyzer_results.h) and answers the
// menu's requests while the stream runs. With the profile's protocol byte 1 the player side is
// started instead of the analyzer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/program_record.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_stream_analyzer_results.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tStreamAnalyzerRow;

// States of the machine.
enum STREAM_ANALYZER_STATE_TYPE : uint32_t {
  STREAM_ANALYZER_STATE_IDLE = 0,
  STREAM_ANALYZER_STATE_STARTING = 1,
  STREAM_ANALYZER_STATE_ACTIVATED = 2,
  STREAM_ANALYZER_STATE_KILL = 3,
};
inline constexpr uint32_t STREAM_ANALYZER_NOF_STATES = 4;

// MSG_CE_TEST_COMMON events of the analyzer and the player side.
inline constexpr uint16_t EVENT_CE_TEST_IPTV_TEST_PROC_STARTED = 73, EVENT_CE_TEST_IPTV_VLC_PID = 74,
                          EVENT_CE_TEST_IPTV_VLC_ENDED = 75, EVENT_CE_TEST_IPTV_CONFIG = 76,
                          EVENT_CE_TEST_IPTV_RESULT = 77, EVENT_CE_TEST_IPTV_ERROR = 78,
                          EVENT_CE_TEST_IPTV_PLAYER_READY = 79, EVENT_CE_TEST_IPTV_PLAYER_START = 80,
                          EVENT_CE_TEST_IPTV_PLAYER_STOP = 83, EVENT_CE_TEST_IPTV_FATAL = 112,
                          EVENT_CE_TEST_IPTV_QOS = 129;

// Timers of the instance and their durations.
inline constexpr uint16_t SA_TIMER_PLAYER = 2, SA_TIMER_START = 3, SA_TIMER_ACTIVITY = 4, SA_TIMER_KILL = 5;
inline constexpr uint32_t SA_PLAYER_START_S = 30, SA_START_S = 5, SA_KILL_S = 5, SA_PLAYER_STOP_S = 5;

// Error codes of the end record.
inline constexpr uint8_t SA_ERROR_START_TIMEOUT = 20, SA_ERROR_ACTIVITY_TIMEOUT = 21, SA_ERROR_KILL_TIMEOUT = 22,
                         SA_ERROR_CONF_FILE = 58, SA_ERROR_FATAL = 144;

// The menu's requests (MSG_CE_TEST_REQ_COMMON byte 15).
inline constexpr uint8_t SA_REQ_RESET = 0, SA_REQ_CONFIG_CHANGED = 9, SA_REQ_CHANNEL = 10, SA_REQ_RESTART = 13;
// Commands of the configuration message.
inline constexpr uint32_t SA_CMD_CHANNEL = 0, SA_CMD_SINGLE = 1, SA_CMD_MONITOR = 2;

// The configuration image: IPTV_PROFILE_TYPE and the 250 IPTV_CHANNEL_TYPE entries.
inline constexpr std::size_t SA_NOF_CHANNELS = 250, SA_CHANNEL_SIZE = 35;
inline constexpr std::size_t SA_IMAGE_SIZE = SA_PROFILE_SIZE + SA_NOF_CHANNELS * SA_CHANNEL_SIZE;  // 8,816
inline constexpr std::size_t SA_PROFILE_PROTOCOL_AT = 39;
// The body of the configuration message after its event (message bytes 17..148).
inline constexpr uint16_t SA_CONFIG_DATA_SIZE = 132;
inline constexpr std::size_t SA_PATH_SIZE = 32;

// Where the IP profile keeps what the test reads of it: the indexes of its IPTV, VOD and IPTV scan
// profiles and the IGMP line's QoS marking (block 19), and the QoS test settings (block 14: three
// channel bytes, the u32 loss-ratio limit, the u16 limit).
inline constexpr std::size_t SA_IP_IPTV_PROFILE_AT = 677;
inline constexpr std::size_t SA_IP_IGMP_QOS_AT = 680;  // input type, TOS, DSCP, VLAN priority
inline constexpr std::size_t SA_IP_QOS_AT = 442, SA_IP_QOS_SIZE = 9;
// Byte of the selected access profile: 1 leaves the VLAN item out while the access mode word is 0.
inline constexpr std::size_t SA_ACCESS_NO_VLAN_AT = 25;

// The working record of the test (the instance's type area).
struct STREAM_ANALYZER_AREA_TYPE {
  uint32_t dwMode;                      // 1 single channel, 2 monitor
  uint8_t boRestartPending;
  uint8_t abImage[SA_IMAGE_SIZE];       // configuration image, as written to the file
  SA_RESULTS_TYPE tResults;
  uint8_t bStartTimeout, bActivityTimeout, bKillTimeout;
  uint32_t dwWriteConfResult;
  SA_KIND_TYPE eKind;                   // which writer and which limit check
  char acConfPath[SA_PATH_SIZE];        // device paths, as the analyzer is told them
  char acResultsPath[SA_PATH_SIZE];
  uint8_t boStarted;                    // the control process reported the analyzer's pid
  uint8_t boReady;                      // the analyzer sent EVENT_CE_TEST_IPTV_TEST_PROC_STARTED
  uint8_t boKillSent;                   // the kill guard sent SIGKILL
  uint32_t dwError;                     // error code of the end record
  PROGRAM_RECORD_TYPE tPlayer;          // the player's control process and the player
};
static_assert(sizeof(STREAM_ANALYZER_AREA_TYPE) + alignof(STREAM_ANALYZER_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// Creates the machine of the context's instance.
void reg_stream_analyzer_state_machine(TEST_CTX_TYPE &ctx);
STREAM_ANALYZER_AREA_TYPE &stream_analyzer_area(TEST_CTX_TYPE &ctx);

// The operations of the test on the context's instance (see the .cpp).
uint32_t test_stream_analyzer_write_iptv_conf(TEST_CTX_TYPE &ctx);
uint32_t test_stream_analyzer_write_qos_conf(TEST_CTX_TYPE &ctx);
void test_stream_analyzer_send_config(TEST_CTX_TYPE &ctx, uint32_t command);
void test_stream_analyzer_reset_results(TEST_CTX_TYPE &ctx);
// The configuration message of the channel scan (command 3): the scan file's path, no results file
// and no second interface; PPP flag, TOS and VLAN item as for a single channel.
void test_stream_analyzer_send_scan_config(TEST_CTX_TYPE &ctx, const char *path);
// The analyzer's folder /home/str_ana (only for the application: 0700), and a file written there
// whole (0600); the result is 0 or SA_ERROR_CONF_FILE.
void test_stream_analyzer_make_directory();
uint32_t test_stream_analyzer_write_file(const char *device_path, const void *data, std::size_t size);
void test_stream_analyzer_result(TEST_CTX_TYPE &ctx);
void test_result_send_iptv_qos(TEST_CTX_TYPE &ctx);
