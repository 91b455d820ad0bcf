// The rate and time calculation of the transfer tests, fed the transfer program's progress reports
// one by one: bytes so far and size of the current file, percentage and milliseconds of the file.
// It keeps per file a sum of interval rates (the file average), a ring of the last five interval
// rates (their moving average) and a smoother of three samples that rides over a single dip; over
// the files of the repetitions the completed files' transfer times, the smallest, largest and mean
// file averages, and the bytes of all files. Rates inside are kbit/s (bits per millisecond);
// quotients called rounded are (x + y/2) / y, all others are truncated. Pure: no message, no log
// (the caller is told what to log).
//
// The result record (TEST_DL_RESULT_TYPE, native values) becomes the download test's record 6 for
// the menu with test_rate_calc_record (85-byte body: record id then 84 bytes, little-endian, sizes
// and rates as prefix-style numbers).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t TEST_RATE_NOT_YET = 0xFFFFFFFB;  // reserved mantissa: value does not apply (yet)
inline constexpr uint8_t TEST_RATE_PERCENT_NONE = 0xFB;
inline constexpr unsigned TEST_RATE_RING_SIZE = 5;
inline constexpr uint16_t TEST_DL_RECORD_SIZE = 84;        // record 6 after its id

// A progress report of the program.
struct TEST_RATE_REPORT_TYPE {
  uint64_t qwBytes;     // of the file so far
  uint64_t qwSize;      // of the file
  uint8_t bPercent;     // of the file; 100 = complete
  uint32_t dwMs;        // since the program started the file
  uint32_t dwPass46;    // values of the program passed to the menu unchanged
  uint8_t bPass50;
  uint32_t dwPass51;
  uint16_t wPass55;
};

struct TEST_RATE_SAMPLE_TYPE {
  uint64_t qwBits;
  uint32_t dwMs;
  uint64_t qwRate;  // bit/s
};

// What the menu is shown (record 6), in native form.
struct TEST_DL_RESULT_TYPE {
  uint16_t wRepetition;
  uint64_t qwFileBytes;      // received of the current file
  uint64_t qwFileSize;       // 23..27 (after a stop in repetition 1: the bytes received)
  uint64_t qwTotalBytes;     // over all repetitions
  uint64_t qwPlanned;        // repetitions x file size; reserved code with a count of 0
  uint64_t qwSize;           // 38..42
  uint8_t bPercent;
  uint8_t bOverall;          // TEST_RATE_PERCENT_NONE with a count of 0
  uint32_t dwFileMs;         // the file's milliseconds; its computed transfer time once complete
  uint32_t dwPass46;
  uint64_t qwAverage;        // bit/s, of the current file
  uint64_t qwSmoothed;       // bit/s
  uint8_t boSmoothedValid;
  uint32_t dwMeanFileMs;     // TEST_RATE_NOT_YET during repetition 1 until the file completes
  uint32_t dwTotalMs;
  uint64_t qwMin, qwMax;     // bit/s, refreshed in repetition 1 and at 100 %
  uint64_t qwMeanAverage;    // bit/s
  uint8_t bPass50, bPass50Max;
  uint64_t qwMoving;         // bit/s, of the ring
  uint32_t dwPass51;
  uint16_t wPass55;
};

struct TEST_RATE_CALC_TYPE {
  uint64_t qwMin, qwMax;          // file averages, bit/s
  uint8_t boMinMaxSet;
  uint16_t wCompletedFiles;
  uint64_t qwSumAverages;         // bit/s, of the completed files
  uint64_t qwPrevBytes;
  uint32_t dwPrevMs;
  uint64_t qwSumRates;            // kbit/s, of the file's intervals
  uint32_t dwReports;             // of the file
  uint32_t dwSumFileMs;           // of the completed files
  uint64_t qwSmoothed;
  uint8_t boSmoothedValid;
  TEST_RATE_SAMPLE_TYPE atSample[2];  // the older and the newer kept sample
  uint64_t aqwRing[TEST_RATE_RING_SIZE];
  uint8_t bRingFill, bRingIndex;
  uint8_t boPlannedSet;
  uint8_t boComplete;             // a 100 % report was taken for the current file
  uint64_t qwAverage;             // kbit/s, of the current file
  TEST_DL_RESULT_TYPE tResult;
};

// What a report did besides the record, for the caller's logs.
enum TEST_RATE_NOTE_TYPE : uint8_t {
  TEST_RATE_NOTE_SECOND_100 = 0x01,  // a second 100 % for the file: dropped, no record
  TEST_RATE_NOTE_SAME_TIME = 0x02,   // no time difference between the last two reports
  TEST_RATE_NOTE_ZERO_AVG = 0x04,    // the file average was 0 at 100 %: its time is the program's
  TEST_RATE_NOTE_BACKWARDS = 0x08,   // the byte count went back: the interval counts 0 bytes
};

// Everything cleared, repetition 1.
void test_rate_calc_init(TEST_RATE_CALC_TYPE *c);
// A report of repetition `repetition` out of `count` (0 = until stopped). Returns the notes; with
// TEST_RATE_NOTE_SECOND_100 nothing changed and no record is due, otherwise the result is to be sent.
uint8_t test_rate_calc_report(TEST_RATE_CALC_TYPE *c, const TEST_RATE_REPORT_TYPE *r, uint16_t repetition,
                              uint16_t count);
// The next repetition's file: the per-file values cleared (the smoother's samples stay).
void test_rate_calc_next_file(TEST_RATE_CALC_TYPE *c, uint16_t repetition);
// A stop: in repetition 1 the file size shows the bytes received and the mean time per file stays
// open; the planned total shows the bytes received over all repetitions.
void test_rate_calc_stopped(TEST_RATE_CALC_TYPE *c);
// Record 6 after its id, as the menu takes it.
void test_rate_calc_record(const TEST_DL_RESULT_TYPE *r, uint8_t out[TEST_DL_RECORD_SIZE]);
