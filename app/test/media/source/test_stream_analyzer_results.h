// The stream analyzer's results: the results file it writes after each result event, folded into
// running statistics for the whole test, checked against the profile's limits and sent to the menu
// as records 7, 8, 9, 11, 12 and 102.
//
// The analyzer writes identification fields and the current value of each quantity; minimum,
// maximum, average, totals, loss ratios and limit flags are worked out here. The blocks are kept in
// the file's layout and byte order (big-endian); a record is a copy of its block with every
// multi-byte field turned to little-endian, by the field lists below.
//
// Nothing here touches test_ctrl's instances: the machine hands in the working record, the profile
// part of its configuration image and a sender for the records, so that the folding can be driven
// from crafted files alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

// Sizes of the results file and its blocks.
inline constexpr std::size_t SA_MAIN_SIZE = 204, SA_TS_SIZE = 48, SA_ES_SIZE = 77, SA_NOF_ES = 12;
inline constexpr std::size_t SA_TS_AT = SA_MAIN_SIZE, SA_ES_AT = SA_MAIN_SIZE + SA_TS_SIZE;
inline constexpr std::size_t SA_RESULT_FILE_SIZE = SA_ES_AT + SA_NOF_ES * SA_ES_SIZE;  // 1,176
inline constexpr std::size_t SA_MONITOR_ENTRY_SIZE = 43, SA_NOF_MONITOR = 7;
inline constexpr std::size_t SA_MONITOR_FILE_SIZE = SA_MONITOR_ENTRY_SIZE * SA_NOF_MONITOR;  // 301
inline constexpr std::size_t SA_LIMIT_RECORD_SIZE = 52, SA_QOS_RECORD_SIZE = 20;
inline constexpr std::size_t SA_PROFILE_SIZE = 66;
static_assert(SA_RESULT_FILE_SIZE == 1176);

// Record ids to the menu.
inline constexpr uint8_t SA_RECORD_MAIN = 7, SA_RECORD_TS = 8, SA_RECORD_ES = 9, SA_RECORD_MONITOR = 11,
                         SA_RECORD_LIMITS = 12, SA_RECORD_QOS = 102;
inline constexpr uint16_t SA_RECORD_ES_LENGTH = 3 * SA_ES_SIZE;          // 231: three blocks a message
inline constexpr uint16_t SA_RECORD_MONITOR_LENGTH = 1 + 6 * SA_MONITOR_ENTRY_SIZE;  // 259

// Result modes of the result event.
inline constexpr uint32_t SA_RESULT_SINGLE_0 = 0, SA_RESULT_SINGLE = 1, SA_RESULT_MONITOR = 2;

// Limit flags of record 12.
inline constexpr uint16_t SA_FLAG_LIMIT_1 = 0x0001, SA_FLAG_LIMIT_2 = 0x0002, SA_FLAG_LIMIT_3 = 0x0004,
                          SA_FLAG_LIMIT_4 = 0x0008, SA_FLAG_LIMIT_5 = 0x0010, SA_FLAG_LIMIT_6 = 0x0020,
                          SA_FLAG_LIMIT_7 = 0x0040, SA_FLAG_LIMIT_8 = 0x0080, SA_FLAG_LIMIT_9 = 0x0100,
                          SA_FLAG_LIMIT_10 = 0x0200, SA_FLAG_LIMIT_11 = 0x0400, SA_FLAG_LIMIT_12 = 0x0800;

// The TS ratio when no packet was received (the ratio divides by the received packets).
inline constexpr uint32_t SA_NOT_MEASURED = 0xFFFFFFFE;

// The kind of limit check: the IPTV types (16, 23) or the QoS types (18, 24).
enum SA_KIND_TYPE : uint8_t { SA_KIND_IPTV = 0, SA_KIND_QOS = 1 };

// The statistics of a test (part of the test's working area).
struct SA_RESULTS_TYPE {
  uint8_t abMain[SA_MAIN_SIZE];                  // IPTV_RESULT_TYPE
  uint8_t abTs[SA_TS_SIZE];                      // IPTV_TS_RESULT_TYPE
  uint8_t a1abEs[SA_NOF_ES][SA_ES_SIZE];         // IPTV_ES_RESULT_TYPE
  uint8_t a1abMonitor[SA_NOF_MONITOR][SA_MONITOR_ENTRY_SIZE];  // IPTV_MONITOR_ENTRY_TYPE
  uint64_t qwCount;                              // accepted results since the last reset
  uint32_t dwGoodSeconds, dwViolationSeconds;
  TEST_TIME_TYPE tRunTime;
  // The sums of the groups that have no room for one in their block.
  uint64_t qwSum107, qwSum128, qwSum148, qwSum196, qwSumTs6;
  uint64_t a1qwSumEs29[SA_NOF_ES];
};

// The configured QoS marking that the measured one is compared with (record 102).
struct SA_QOS_CONF_TYPE {
  uint8_t boTagged;       // the IGMP line's VLAN item has a tag
  uint16_t wVlanId;       // its first VLAN id
  uint8_t bVlanPriority;
  uint8_t bInputType;     // 0 TOS configured, 1 DSCP configured
  uint8_t bTos;
  uint8_t bDscp;
};

// Where the records go: record id, the record in the menu's byte order, its length.
using SA_SEND_FN = void (*)(void *context, uint8_t record, const uint8_t *data, uint16_t length);

// Everything cleared; each group's minimum all ones.
void sa_results_reset(SA_RESULTS_TYPE &r);

// Reads the file into buffer when it is a regular file (no symbolic link followed) of exactly
// length bytes; false (logged) otherwise.
bool sa_read_results_file(const char *path, uint8_t *buffer, std::size_t length);

// Folds one single-channel results file (SA_RESULT_FILE_SIZE bytes). *restart_pending: a result
// with byte 2 = 0 is dropped while it is set; the first accepted result clears it. Returns true when
// the records are to be sent.
bool sa_results_fold(SA_RESULTS_TYPE &r, const uint8_t *file, uint8_t *restart_pending);

// The limit record of one result, in memory byte order (big-endian); counts the second.
void sa_limit_record(SA_RESULTS_TYPE &r, SA_KIND_TYPE kind, const uint8_t profile[SA_PROFILE_SIZE],
                     uint8_t out[SA_LIMIT_RECORD_SIZE]);

// The records in the menu's byte order.
void sa_record_main(const SA_RESULTS_TYPE &r, uint8_t out[SA_MAIN_SIZE]);
void sa_record_ts(const SA_RESULTS_TYPE &r, uint8_t out[SA_TS_SIZE]);
void sa_record_es(const SA_RESULTS_TYPE &r, unsigned message, uint8_t out[SA_RECORD_ES_LENGTH]);
void sa_record_monitor(const SA_RESULTS_TYPE &r, unsigned part, uint8_t out[SA_RECORD_MONITOR_LENGTH]);
void sa_record_limits(SA_KIND_TYPE kind, const uint8_t in[SA_LIMIT_RECORD_SIZE], uint8_t out[SA_LIMIT_RECORD_SIZE]);
// Record 102 from the configured marking and the measured VLAN priority and TOS byte.
void sa_record_qos(const SA_QOS_CONF_TYPE &conf, uint8_t measured_priority, uint8_t measured_tos,
                   uint8_t out[SA_QOS_RECORD_SIZE]);

// One result event: by its mode the results file at path is read and folded, and the records are
// sent (12, 7, 8 unless the TS part is void, four 9; or the two 11 of a monitor result).
void sa_results_evaluate(SA_RESULTS_TYPE &r, uint32_t mode, const char *path, SA_KIND_TYPE kind,
                         const uint8_t profile[SA_PROFILE_SIZE], uint8_t *restart_pending, SA_SEND_FN send,
                         void *context);

// The log line of the stream analyzer test: "SA <line> <function>:" and the text at column 45.
void sa_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
// A start failure in that form, with the system's error text.
void sa_log_failure(unsigned line, const char *function, const char *text);
#define SA_LOG(...) sa_log(__LINE__, __func__, __VA_ARGS__)
