// What the RFC 2544 sub-tests (throughput, latency, frame-loss rate) share: their log line, the
// reading of the message in hand, the generator's report, the record field encoders, the base of
// the generator block, the first report of a trial, the abort check and the registration of the
// sub-test's machine on the main record. Each sub-test keeps its own working record and records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/rfc2544_records.h"

inline constexpr uint64_t RFC2544_SUB_US = 1000000;

// One sub-test's log line: "RFC2544 <tag> <line> <function>:" then the text, in red.
void rfc2544_sub_log(const char *tag, unsigned line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The message in hand.
LX_MSG_TYPE *rfc2544_sub_msg(TEST_CTX_TYPE &ctx);
uint16_t rfc2544_sub_body_length(TEST_CTX_TYPE &ctx);
// The event of a MSG_CE_TEST_COMMON message; 0xFFFF for another message or a short body.
uint16_t rfc2544_sub_ce_event(TEST_CTX_TYPE &ctx);
// A stop or failure from the main machine, or the generator's termination.
bool rfc2544_sub_is_abort(TEST_CTX_TYPE &ctx);
// An abort puts the machine back into its idle state 0; true then.
bool rfc2544_sub_aborted(TEST_CTX_TYPE &ctx, ADT_SM_TYPE **sm);
// The generator's report in the message; false (logged under the tag) when it is too short.
bool rfc2544_sub_report(TEST_CTX_TYPE &ctx, PKT_GEN_REPORT_TYPE *r, const char *tag, const char *function);
// The unhandled message logged with its type and event.
void rfc2544_sub_unhandled(TEST_CTX_TYPE &ctx, const char *tag, const char *function);

// rate / max in hundredths of a percent, rounded; 0 without a maximum, at most 0xFFFF.
uint16_t rfc2544_sub_share_of(uint64_t rate, uint64_t max);
// A rate as prefix byte and little-endian mantissa (5 bytes).
void rfc2544_sub_put_rate(uint8_t *out, uint64_t rate);
// Seconds as seconds, minutes and little-endian hours (4 bytes), at most 65535 hours.
void rfc2544_sub_put_seconds(uint8_t *out, uint64_t seconds);
// Whole seconds (rounded) from a trial's start to a stamp; the microseconds into *us. A trial may
// last 65535 hours: neither this nor the duration below is kept to 16 bits.
uint32_t rfc2544_sub_elapsed(uint64_t stamp, uint64_t trial_start, uint64_t *us);

// A trial duration as the profile stores it (seconds, minutes, big-endian hours) in seconds.
uint32_t rfc2544_sub_seconds(const uint8_t *duration);
// A trial's progress in percent (rounded, at most 100; 100 without a duration).
uint8_t rfc2544_sub_progress(uint32_t elapsed_seconds, uint32_t duration);
// The report's line transmit rate and its share of max, both checked against max.
void rfc2544_sub_tx_rate(const PKT_GEN_REPORT_TYPE &r, uint64_t max, uint64_t *rate, uint16_t *share);

// The frame sizes a sub-test reports as not tested, in slot order: those of the enabled result
// slots up to the first slot the profile does not enable. A slot the profile enables but the
// start-up passed over (it names no record, or a record of frame size 0) is no frame size and does
// not end the list: the sizes after it are measured, so they are reported too. The number of sizes.
uint8_t rfc2544_sub_sizes_not_tested(const RFC2544_DATA_TYPE &d, uint16_t (&sizes)[TEST_FRAME_SLOTS]);

// The frame-size record of the profile for a frame size, or null.
const RFC2544_FRAME_RECORD_TYPE *rfc2544_sub_frame_record_of(const RFC2544_PROFILE_COPY_TYPE &p, uint16_t size);
// The maximum data rate of the link for the rate setting at a profile offset (written back); 0 when
// unknown.
uint64_t rfc2544_sub_max_datarate(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE &d, std::size_t rate_at);

// The rate step of the frame-size trials from the first frame size's maximum rate M: given as a rate
// (form 1, at most M) or as a share of M; both forms written back into the profile.
uint64_t rfc2544_sub_step(uint8_t form, uint8_t *rate_at, uint8_t *share_at, uint64_t max);

// The generator block of a frame size: cleared, the addresses and the record's traffic settings.
void rfc2544_sub_block_base(TEST_CTX_TYPE &ctx, uint8_t (&block)[PKT_GEN_BLOCK_SIZE], RFC2544_DATA_TYPE &d,
                            uint16_t frame_size);
// A duration-mode trial without a frame count: the report periods and the mode of the block.
void rfc2544_sub_block_duration(uint8_t *block);
// The block's rate (prefix style at byte 88).
void rfc2544_sub_block_rate(uint8_t *block, uint64_t rate);
// The block to the generator; the machine to its starting state.
void rfc2544_sub_send_trial(TEST_CTX_TYPE &ctx, const uint8_t (&block)[PKT_GEN_BLOCK_SIZE], ADT_SM_TYPE **sm,
                            uint32_t starting);

// The sub-test's machine onto the main record, unless another record's machine of the same
// sub-test (*owner) is out of its idle state 0: then the busy text is logged and nothing changes.
void rfc2544_sub_register(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE **owner, RFC2544_DATA_TYPE *data,
                          const ADT_SM_STATE_DEF_TYPE *states, uint32_t nof_states, const char *tag,
                          const char *function, const char *busy);

// The trial states every sub-test runs (its idle state is 0): the block sent, STARTING waits for the
// first report with frames sent, RUNNING takes the reports up to the trial's result, TRAILING the
// reports after it up to the generator's end. An abort puts the machine back into state 0.
inline constexpr uint32_t RFC2544_SUB_STATE_STARTING = 1, RFC2544_SUB_STATE_RUNNING = 2, RFC2544_SUB_STATE_TRAILING = 3;

// The report that started the trial, kept for a trial that has no running report before its end
// (one of a second): such a trial is measured by it when its result comes.
struct RFC2544_SUB_START_TYPE {
  PKT_GEN_REPORT_TYPE tReport;
  uint8_t boOnly;  // no running report of the trial since
};

// What a sub-test does in its trial states.
struct RFC2544_SUB_TRIAL_TYPE {
  const char *pcTag;
  void (*started)(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r);  // the first report: stamps taken
  void (*status)(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r);   // a report while running
  void (*result)(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r);   // the trial's result, then TRAILING
  void (*trailing)(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r,
                   uint16_t event);  // a status or counters report after it
  void (*done)(TEST_CTX_TYPE &ctx);  // the generator's end of the trial
  // An unhandled message in a state; null: rfc2544_sub_unhandled.
  void (*unhandled)(TEST_CTX_TYPE &ctx, const char *function, uint32_t state);
  // A sub-test that needs a measurement of every trial: where the start report is kept, and its
  // measurement at the result of a trial without a running report, just before `result` (the
  // sending is over: nothing is stopped, no record of its own). Null both: the start report gives
  // the start time only.
  RFC2544_SUB_START_TYPE *ptStart;
  void (*start_only)(const PKT_GEN_REPORT_TYPE &r);
};

// The handlers of the three trial states; function names the state in the log lines.
void rfc2544_sub_state_starting(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, ADT_SM_TYPE **sm,
                                const char *function);
void rfc2544_sub_state_running(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, ADT_SM_TYPE **sm,
                               const char *function);
void rfc2544_sub_state_trailing(TEST_CTX_TYPE &ctx, const RFC2544_SUB_TRIAL_TYPE &t, ADT_SM_TYPE **sm,
                                const char *function);
