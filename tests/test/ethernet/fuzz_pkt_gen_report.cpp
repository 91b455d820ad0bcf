// Fuzz target: the packet generator's reports as the traffic generator reads them, through the
// result computations of a whole run.
//
// Input: a u8 test mode, a u8 extra-measurement switch, a u32 big-endian number of configured
// frames and a duration {u8 seconds, u8 minutes, u16 hours}; then frames of a u8 kind and a u8 size
// and that many bytes: kind 0 a status report while the run lasts, 1 a final report, 2 the end of
// the run (no data). Reports of the wrong size are refused. The loss rate never exceeds 100 %, no
// more frames are lost than were sent, and a refused report changes nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test/ethernet/source/trafficgen_results.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 10) return 0;
  TRAFFICGEN_RUN_SETTINGS_TYPE set;
  set.bMode = data[0];
  set.boExtra = data[1];
  set.dwFrames = get_be32(data + 2);
  set.tDuration.bSeconds = data[6];
  set.tDuration.bMinutes = data[7];
  set.tDuration.wHours = get_be16(data + 8);
  TRAFFICGEN_RESULT_TYPE result{};
  trafficgen_init_result_msg_data_structure(&result, set.bMode, 1518);
  TRAFFICGEN_RUN_COUNTERS_TYPE counters;
  size_t at = 10;
  while (at + 2 <= size) {
    const uint8_t kind = data[at];
    const size_t len = data[at + 1];
    at += 2;
    if (len > size - at) break;
    PKT_GEN_REPORT_TYPE report;
    const bool ok = pkt_gen_report_decode(data + at, len, &report);
    if (ok && counters.dwReports == 0 && kind == 0) counters.qwStartTimeStamp = report.qwTimeStamp;
    const TRAFFICGEN_RESULT_TYPE before = result;
    if (kind == 0 && ok) {
      trafficgen_eval_result(&result, &counters, set, report);
    } else if (kind == 1 && ok) {
      trafficgen_eval_trailing_result(&result, &counters, set, report);
    } else if (kind == 2) {
      trafficgen_eval_frame_loss_rates(&result, counters, set);
      if (result.wLossRate > TRAFFICGEN_LOSS_ALL && result.wLossRate != before.wLossRate) abort();
      if (uint32_t{result.dwLostFrames} > uint32_t{result.dwTxFrames} &&
          result.dwLostFrames != before.dwLostFrames) {
        abort();
      }
    } else if (!ok && std::memcmp(&before, &result, sizeof result) != 0) {
      abort();
    }
    at += len;
  }
  return 0;
}
