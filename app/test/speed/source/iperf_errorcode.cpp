// The end of an iperf run as the end record shows it.
#include "test/speed/source/iperf_errorcode.h"

#include <sys/wait.h>

#include "test/speed/source/iperf_types.h"

namespace {

// iperf3's own error numbers that reach the menu, and what they say there.
constexpr IPERF_EXIT_ROW_TYPE a1tIperf3Rows[] = {
    {100, 125, 1},  {101, 125, 2},  {103, 126, 3},  {116, 127, 4},  {117, 127, 5},  {119, 127, 11}, {120, 127, 6},
    {141, 127, 8},  {142, 142, 15}, {150, 143, 16}, {201, 126, 9},  {205, 127, 10}, {206, 126, 12}, {211, 126, 14},
};
// The table for iperf (program 0), searched when the profile's program is not iperf3; status 211
// maps here just as in the iperf3 table.
constexpr IPERF_EXIT_ROW_TYPE a1tIperfRows[] = {
    {131, 127, 10},
    {146, 126, 3},
    {211, 126, 14},
};

// A linear search that returns the first row whose status matches. With IPERF_NO_EXTRA_ROWS the
// count is 0, so the null row pointer is never read and nullptr comes back.
const IPERF_EXIT_ROW_TYPE *find(IPERF_EXIT_ROWS_TYPE rows, uint8_t status) {
  for (std::size_t i = 0; i < rows.dwCount; ++i) {
    if (rows.ptRows[i].bStatus == status) return &rows.ptRows[i];
  }
  return nullptr;
}

// Errors 123 and 124 mark a run that the test itself stopped or timed out. Such a run keeps that
// error and skips the status mapping.
bool stopped(uint8_t error) { return error == IPERF_ERR_STOPPED || error == IPERF_ERR_TIMED_OUT; }

}  // namespace

const IPERF_EXIT_ROWS_TYPE tIperf3ExitRows = {a1tIperf3Rows, sizeof a1tIperf3Rows / sizeof a1tIperf3Rows[0]};
const IPERF_EXIT_ROWS_TYPE tIperfExitRows = {a1tIperfRows, sizeof a1tIperfRows / sizeof a1tIperfRows[0]};

// Example: iperf3 exits normally with 116 and no extra row matches. The iperf3 table gives error
// 127 and exit code 4, so bExitStatus becomes 4 and bResult 0. A run ended by a signal gets exit
// status 0, because mapped stays 0, and bResult 0.
IPERF_END_VERDICT_TYPE iperf_map_errorcode(int wait_status, uint8_t program, bool summary_sent,
                                           IPERF_EXIT_ROWS_TYPE extra, TEST_END_RECORD_TYPE *end) {
  IPERF_END_VERDICT_TYPE v = {IPERF_END_REPORT, 0};
  const bool normally = WIFEXITED(wait_status);
  const uint8_t status = normally ? static_cast<uint8_t>(WEXITSTATUS(wait_status)) : 0;
  end->boNormalExited = normally ? 1 : 0;
  if (normally) end->bExitStatus = status;
  uint8_t mapped = 0;
  if (!stopped(end->bError) && normally) {
    if (status == 0) {
      if (!summary_sent) {
        end->boNormalExited = 0;
        end->bExitStatus = IPERF_EXIT_NO_SUMMARY;
        end->bError = IPERF_ERR_UNKNOWN;
      }
    } else if (status == IPERF_EXIT_PORT_REFUSED) {
      // The retry returns before bResult is touched. Only boNormalExited and bExitStatus 121 have
      // been written.
      v.eEnd = IPERF_END_RETRY;
      return v;
    } else if (status >= IPERF_EXIT_TABLE_FROM) {
      const IPERF_EXIT_ROW_TYPE *row = find(extra, status);
      if (row == nullptr) row = find(program == IPERF_PROGRAM_IPERF3 ? tIperf3ExitRows : tIperfExitRows, status);
      if (row != nullptr) {
        end->bError = row->bError;
        mapped = row->bExitCode;
      } else {
        TEST_LOG("Unknown error see iperf_api.h for ErrNo %d", status);
        end->bError = IPERF_ERR_UNKNOWN;
        mapped = IPERF_EXIT_UNKNOWN;
      }
    }
  }
  if (normally) {
    if (end->bExitStatus == 0) {
      end->bResult = 1;
    } else {
      // Statuses from 1 to 99, such as 5, stay as they are. Only looked-up statuses are replaced
      // by their exit code; 11 from the missing-summary case also stays.
      if (end->bExitStatus >= IPERF_EXIT_TABLE_FROM) end->bExitStatus = mapped;
      end->bResult = 0;
    }
  } else {
    end->bExitStatus = mapped;
    if (!stopped(end->bError)) end->bResult = 0;
  }
  if (stopped(end->bError)) {
    v.boSendSummary = summary_sent ? 0 : 1;
    end->bExitStatus = 0;
    end->bResult = 0;
  }
  return v;
}
