// What the end of an iperf or iperf3 run means for the test's end record: the program's exit status
// through the status tables (data, one per program), the retry on a refused port, and the end
// record's result flag. Used by the iperf client test and the truepace sub-tests, which add rows of
// their own (extra rows, consulted before the program's table).
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

// Error codes of the end record (COMMON_TEST_ERROR_TYPE) the iperf tests set.
inline constexpr uint8_t IPERF_ERR_PRESET = 121;      // preset at activation
inline constexpr uint8_t IPERF_ERR_NO_ADDRESS = 122;  // the name lookup gave no usable address
inline constexpr uint8_t IPERF_ERR_STOPPED = 123;
inline constexpr uint8_t IPERF_ERR_TIMED_OUT = 124;
inline constexpr uint8_t IPERF_ERR_UNKNOWN = 127;

// The program's exit statuses the tests know besides the tables.
inline constexpr uint8_t IPERF_EXIT_PORT_REFUSED = 121;  // the port was refused: the next port is tried
inline constexpr uint8_t IPERF_EXIT_NO_SUMMARY = 11;     // exit code of a run that ended 0 without a summary
inline constexpr uint8_t IPERF_EXIT_UNKNOWN = 13;        // exit code of a status no table knows
inline constexpr uint8_t IPERF_EXIT_TABLE_FROM = 100;    // statuses from here on are looked up

// A row of a status table: exit status -> error code and the exit code the menu shows.
struct IPERF_EXIT_ROW_TYPE {
  uint8_t bStatus;
  uint8_t bError;
  uint8_t bExitCode;
};
struct IPERF_EXIT_ROWS_TYPE {
  const IPERF_EXIT_ROW_TYPE *ptRows;
  std::size_t dwCount;
};
extern const IPERF_EXIT_ROWS_TYPE tIperf3ExitRows;
extern const IPERF_EXIT_ROWS_TYPE tIperfExitRows;
inline constexpr IPERF_EXIT_ROWS_TYPE IPERF_NO_EXTRA_ROWS = {nullptr, 0};

enum IPERF_END_TYPE : uint8_t {
  IPERF_END_REPORT = 0,  // the end record is final: send the end report
  IPERF_END_RETRY = 1,   // the port was refused: start again on the next port, no end report
};

struct IPERF_END_VERDICT_TYPE {
  IPERF_END_TYPE eEnd;
  uint8_t boSendSummary;  // a stopped or timed-out run whose summary was not sent sends it first
};

// The end record for the program's wait status. program: IPERF_PROGRAM_IPERF or _IPERF3; the error
// code is the end record's bError (123 and 124 mean the test stopped it). An exit status no table
// knows is logged and gives error 127, exit code 13.
IPERF_END_VERDICT_TYPE iperf_map_errorcode(int wait_status, uint8_t program, bool summary_sent,
                                           IPERF_EXIT_ROWS_TYPE extra, TEST_END_RECORD_TYPE *end);
