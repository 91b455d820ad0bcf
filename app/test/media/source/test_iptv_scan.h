// The IPTV channel scan (test type 17): the stream analyzer visits the channels of an IPTV scan
// profile one after another and reports one value for each; the test passes each report on and ends
// with the minimum, maximum and average over the valid ones. An outer machine on the instance only
// starts, stops and ends; the scan sub-machine does the work and talks to it through
// MSG_CC_TEST_COMMON events 4 (start), 5 (stop) and 6 (ended) sent to test_ctrl itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "test/media/source/test_stream_analyzer.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tIptvScanRow;

struct TEST_CTX_TYPE;

enum IPTV_SCAN_TEST_STATE_TYPE : uint32_t {
  IPTV_SCAN_TEST_STATE_IDLE = 0,
  IPTV_SCAN_TEST_STATE_ACTIVATED = 1,
};
enum IPTV_STREAM_ANALYZER_SCAN_STATE_TYPE : uint32_t {
  IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE = 0,
  IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING = 1,
  IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED = 2,
  IPTV_STREAM_ANALYZER_SCAN_STATE_KILL = 3,
};

inline constexpr uint8_t IPTV_SCAN_EV_START = 4, IPTV_SCAN_EV_STOP = 5, IPTV_SCAN_EV_ENDED = 6;
inline constexpr uint16_t IPTV_SCAN_TIMER_START = 1, IPTV_SCAN_TIMER_CHANNEL = 2, IPTV_SCAN_TIMER_KILL = 3;
inline constexpr uint32_t IPTV_SCAN_START_S = 5, IPTV_SCAN_KILL_S = 5, IPTV_SCAN_GUARD_EXTRA_S = 5;
inline constexpr uint32_t SA_CMD_SCAN = 3;
inline constexpr uint8_t IPTV_SCAN_RECORD_CHANNEL = 23, IPTV_SCAN_RECORD_SUMMARY = 24;

// The scan profile (as held in the configuration) and the scan configuration file.
inline constexpr std::size_t IPTV_SCAN_PROFILE_SIZE = 1028, IPTV_SCAN_NOF_SLOTS = 100;
inline constexpr std::size_t IPTV_SCAN_GUARD_AT = 1, IPTV_SCAN_ENTRIES_AT = 2;
inline constexpr std::size_t IPTV_SCAN_IMAGE_SIZE = IPTV_SCAN_PROFILE_SIZE + IPTV_SCAN_NOF_SLOTS * SA_CHANNEL_SIZE;
static_assert(IPTV_SCAN_IMAGE_SIZE == 4528);
// The IP profile's index of its IPTV scan profile.
inline constexpr std::size_t SA_IP_SCAN_PROFILE_AT = SA_IP_IPTV_PROFILE_AT + 2;

// One scan at a time for the whole process.
struct SA_SCAN_TEST_CTRL_TYPE {
  uint8_t abImage[IPTV_SCAN_IMAGE_SIZE];
  uint32_t dwCount;
  uint16_t wMin, wMax, wAverage;
  uint32_t dwSum;
  char acPath[SA_PATH_SIZE];
  uint8_t boReady;
  ADT_SM_TYPE **pptScanSm;
  uint8_t boKillSent;  // the kill guard sent SIGKILL: its next expiry ends the test without the report
};
extern SA_SCAN_TEST_CTRL_TYPE *ptSAScanTestCtrl;

void reg_iptv_scan_state_machine(TEST_CTX_TYPE &ctx);
void reg_iptv_stream_analyzer_scan_state_machine(TEST_CTX_TYPE &ctx);
void unreg_iptv_stream_analyzer_scan_state_machine(TEST_CTX_TYPE &ctx);
uint8_t iptv_scan_copy_conf(TEST_CTX_TYPE &ctx);
void iptv_scan_finish(TEST_CTX_TYPE &ctx);
void iptv_scan_set_test_end(TEST_CTX_TYPE &ctx, int status, bool have_status);
void iptv_scan_abort(TEST_CTX_TYPE &ctx, uint8_t error);
// The context instance's scan sub-machine (NULL when none).
ADT_SM_TYPE **iptv_scan_sub_machine(TEST_CTX_TYPE &ctx);
