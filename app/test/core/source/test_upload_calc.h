// The rate and time calculation of the upload tests (FTP upload, type 14, and the quoll HTTP
// upload, type 26). The N uploaders of a test write their progress into a shared area of ten
// 32-byte records (one per uploader, big-endian); the test reads the area once a second, combines
// the records and computes the rates and times the menu is shown as record 5. The ring of five
// interval rates and the smoother of three samples are the download test's (test_rate_calc.h).
//
// Pure: the area is given as bytes, the time as a number; no message, no log (the caller is told
// what to log by the notes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_rate_calc.h"

inline constexpr unsigned TEST_UL_MAX_UPLOADS = 10;
inline constexpr std::size_t TEST_UL_SHM_RECORD_SIZE = 32;
inline constexpr std::size_t TEST_UL_SHM_SIZE = TEST_UL_MAX_UPLOADS * TEST_UL_SHM_RECORD_SIZE;  // 320
inline constexpr uint16_t TEST_UL_RECORD_SIZE = 89;  // record 5 after its id
inline constexpr uint64_t TEST_UL_SERVER_RATE_NONE = 0xFFFFFFFFFFFFFFFEull;

// One uploader's record: bytes sent, the stamps (ms) of its first and latest sending, its counter
// and its value.
struct TEST_UL_SHM_RECORD_TYPE {
  uint64_t qwBytes;
  uint64_t qwFirstMs;  // 0: not yet
  uint64_t qwLastMs;
  uint32_t dwCounter;
  uint16_t wValue;
};

// The N records combined: bytes summed, the first stamp of the highest record that has one, the
// latest stamp the largest, counters summed, the largest value.
struct TEST_UL_SHM_SUM_TYPE {
  uint64_t qwBytes;
  uint64_t qwFirstMs;
  uint64_t qwLastMs;
  uint32_t dwCounters;
  uint16_t wMaxValue;
};

// Record k of the area (its 32 bytes read as they are).
void test_ul_shm_decode(const uint8_t *record, TEST_UL_SHM_RECORD_TYPE *out);
// The area's record k as its writer left it: read again until two reads agree (a writer may be in
// the middle of an update; at most a few tries, then the last read). area: the live mapping.
void test_ul_shm_read_record(const volatile uint8_t *area, unsigned k, TEST_UL_SHM_RECORD_TYPE *out);
// Records 0 .. n-1 of the area combined (n above TEST_UL_MAX_UPLOADS counts as TEST_UL_MAX_UPLOADS;
// a null area or n 0: all zero).
void test_ul_shm_sum(const volatile uint8_t *area, unsigned n, TEST_UL_SHM_SUM_TYPE *out);

// What the menu is shown (record 5), in native form.
struct TEST_UL_RESULT_TYPE {
  uint16_t wRepetition;
  uint64_t qwFileBytes;      // of the current file (repetition)
  uint64_t qwSize;           // S
  uint64_t qwTotalBytes;     // over all repetitions
  uint64_t qwPlanned;        // count x S; the reserved value with a count of 0; after a stop the total
  uint8_t bConfPrefix;       // the configured size as configured
  uint32_t dwConfMantissa;
  uint8_t bPercent;          // of the file; TEST_RATE_PERCENT_NONE without a size
  uint8_t bOverall;          // TEST_RATE_PERCENT_NONE with a count of 0 or without a size
  uint32_t dwElapsedMs;
  uint32_t dwRemainingS;     // TEST_RATE_NOT_YET without a size
  uint64_t qwAverage;        // bit/s
  uint64_t qwCurrent;        // bit/s
  uint8_t boCurrentValid;
  uint32_t dwMeanRepMs;      // TEST_RATE_NOT_YET in repetition 1 until it completes
  uint32_t dwTotalMs;
  uint64_t qwMin, qwMax;     // refreshed in repetition 1 and at 100 %
  uint64_t qwMeanAverage;
  uint8_t abPass[5];         // bytes 87..91 of the record: the test type's own
  uint64_t qwMoving;
  uint32_t dwCounters;       // the uploaders' counters plus the base of completed repetitions
  uint8_t bRunning;          // uploaders whose program runs
  uint8_t bUploads;          // N
  uint16_t wMaxValue;        // over the test
};

struct TEST_UL_CALC_TYPE {
  // The test's setting.
  uint64_t qwS;              // bytes of one file; 0: the uploaders send a data file of their own
  uint16_t wCount;           // repetitions, 0 = until stopped
  uint8_t bUploads;          // N
  uint64_t qwLineRate;       // bit/s of the test's line; 0: unknown
  // Kept over the repetitions.
  uint16_t wRepetition;
  uint16_t wCompleted;
  uint64_t qwSumAverages;
  uint32_t dwSumRepMs;
  uint32_t dwBase;           // counters of the completed repetitions
  uint64_t qwMin, qwMax;
  uint8_t boPlannedSet;
  uint32_t dwPolls, dwNonZeroPolls;
  // Of the repetition.
  uint64_t qwRepBytes;
  uint32_t dwReads;
  uint8_t boPrev;            // a previous poll found data: the previous values below hold
  uint64_t qwPrevNowMs, qwPrevLastMs, qwPrevBytes;
  TEST_RATE_RING_TYPE tRing;
  TEST_RATE_SMOOTHER_TYPE tSmoother;
  uint8_t boFoundData;       // a poll of the test found new data
  TEST_UL_RESULT_TYPE tResult;    // the working values
  TEST_UL_RESULT_TYPE tSnapshot;  // what record 5 is built from
};

// What a calculation did, for the caller.
enum TEST_UL_NOTE_TYPE : uint16_t {
  TEST_UL_NOTE_NEW_DATA = 0x01,    // the latest stamp advanced: record 5 is due
  TEST_UL_NOTE_COMPLETE = 0x02,    // the repetition's bytes reached S in this calculation
  TEST_UL_NOTE_ZERO_WALL = 0x04,   // "qwTimeDiff is ZERO, division by ZERO"
  TEST_UL_NOTE_ZERO_SIZE = 0x08,   // no size to divide by (data file)
  TEST_UL_NOTE_ZERO_ELAPSED = 0x10,
  TEST_UL_NOTE_ZERO_AVERAGE = 0x20,  // nothing after the average: ring, extremes, smoother, snapshot
  TEST_UL_NOTE_BACKWARDS = 0x40,   // the byte sum went back: the interval counts 0 bytes
  TEST_UL_NOTE_STAMP_BACK = 0x80,  // the latest stamp went back: no new data
};

// The test's start: everything cleared, repetition 1. conf_prefix/conf_mantissa: the configured
// size as configured (S = its bytes x 1024 is given in s).
void test_ul_calc_init(TEST_UL_CALC_TYPE *c, uint64_t s, uint8_t conf_prefix, uint32_t conf_mantissa, uint16_t count,
                       uint8_t uploads, uint64_t line_rate);
// A calculation at now_ms (a monotonic clock) with the combined records and the number of
// uploaders whose program runs. Returns the notes.
uint16_t test_ul_calc(TEST_UL_CALC_TYPE *c, const TEST_UL_SHM_SUM_TYPE *sum, uint64_t now_ms, uint8_t running);
// The next repetition: its values cleared, those over the test kept.
void test_ul_calc_next(TEST_UL_CALC_TYPE *c);
// A stop: in repetition 1 the mean time per repetition stays open; the planned total shows the
// bytes over all repetitions. Applied to the snapshot.
void test_ul_calc_stopped(TEST_UL_CALC_TYPE *c);
// Record 5 after its id, as the menu takes it (little-endian, sizes and rates prefix-style).
void test_ul_record(const TEST_UL_RESULT_TYPE *r, uint8_t out[TEST_UL_RECORD_SIZE]);
