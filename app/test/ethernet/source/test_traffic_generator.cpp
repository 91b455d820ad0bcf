// The traffic generator test (test type 43).
#include "test/ethernet/source/test_traffic_generator.h"

TRAFFICGEN_RUN_SETTINGS_TYPE trafficgen_run_settings(const TRAFFICGEN_CONFIG_TYPE &config) {
  TRAFFICGEN_RUN_SETTINGS_TYPE s;
  s.bMode = config.bTestMode;
  s.tDuration.bSeconds = config.bDurationSeconds;
  s.tDuration.bMinutes = config.bDurationMinutes;
  s.tDuration.wHours = uint16_t{config.wDurationHours};
  s.dwFrames = config.dwFrames;
  s.boExtra = config.bExtra;
  return s;
}

TRAFFICGEN_RUN_COUNTERS_TYPE trafficgen_counters_of(const TRAFFICGEN_DATA_TYPE &data) {
  TRAFFICGEN_RUN_COUNTERS_TYPE c;
  c.qwElapsedSeconds = data.qwElapsedSeconds;
  c.qwStartTimeStamp = data.qwStartTimeStamp;
  for (int i = 0; i < 4; ++i) {
    c.aqwRateSum[i] = data.aqwRateSum[i];
  }
  c.dwReports = data.dwReports;
  return c;
}

void trafficgen_store_counters(TRAFFICGEN_DATA_TYPE *data, const TRAFFICGEN_RUN_COUNTERS_TYPE &counters) {
  data->qwElapsedSeconds = counters.qwElapsedSeconds;
  data->qwStartTimeStamp = counters.qwStartTimeStamp;
  for (int i = 0; i < 4; ++i) {
    data->aqwRateSum[i] = counters.aqwRateSum[i];
  }
  data->dwReports = counters.dwReports;
}
