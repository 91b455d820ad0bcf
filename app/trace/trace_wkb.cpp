// The copper test box's measurements and version data: each measurement kept as a ready text cell
// per test, result and wire combination, the version data as the box reports it.
#include <cstdio>
#include <cstring>

#include "trace/trace_block.h"
#include "trace/trace_files.h"

namespace {

// Record offsets as MSG_CE_TEST_COMMON carries them (a MSG_MC_TEST record 58 carries the same
// record one byte earlier).
constexpr unsigned KIND_AT = 6;
// The kind is the little-endian word at KIND_AT. Records of any other kind are ignored.
constexpr uint16_t KIND_MEASUREMENT = 4;
constexpr uint16_t KIND_VERSION = 8;
// Byte offsets inside a measurement record. END is the shortest length that is accepted, because
// SECOND_VALUE and EXTRA must lie inside the record.
struct MEASUREMENT_AT {
  static constexpr unsigned VALID = 12, LINE = 14, TEST = 16, RESULT = 18, VALUE = 20, SECOND_RESULT = 33,
                            SECOND_VALUE = 35, EXTRA = 48, END = 50;
};
struct VERSION_AT {
  static constexpr unsigned SERIAL = 8, DATE = 76, VERSION = 92, HW1 = 108, HW2 = 109, BUILD1 = 146, BUILD2 = 148,
                            END = 150;
};
// A record of this test carries the DC and the AC voltage together. They are stored as test 0 and
// test 1, both with result 0.
constexpr uint16_t TEST_COMBINED_VOLTAGE = 15;
constexpr uint16_t RESULT_DC = 19, RESULT_AC = 20;
constexpr uint16_t TEST_CAPACITANCE = 5, RESULT_CAPACITANCE = 3;

// Value block.
constexpr unsigned VALUE_DECIMALS_AT = 4, VALUE_SI_AT = 5, VALUE_STATUS_AT = 7;
// Bounds of the range check. A line below 23 passes the check, but only a line below
// TRACE_WKB_LINES gets a cell.
constexpr uint16_t LINE_TYPES_CHECKED = 23, SI_PREFIXES = 9, STATUSES = 18;
// Status 0..2 is a value shown with the prefix "<", "" or ">". Status 3..4 writes "NA" into the
// cell. A status above 4 leaves the cell as it was.
constexpr uint16_t STATUS_NA_FIRST = 3, STATUS_NA_LAST = 4;
constexpr uint16_t STATUS_VALUE_LAST = 2;

// The only (test, result) pairs that have a cell; values of any other pair are dropped without a
// log line.
constexpr uint16_t kStoredPairs[][2] = {{0, 0}, {1, 0}, {3, 2}, {4, 2}, {5, 3}, {5, 12}, {6, 4}, {12, 12}};
// Indexed by the SI word of a value; 0xB5 is the micro sign in ISO-8859-1. The last entry is a
// NUL, so a text built with it ends at the space before the unit.
constexpr char kSiPrefix[SI_PREFIXES] = {'p', 'n', '\xB5', 'm', ' ', 'k', 'M', 'G', '\0'};
const char *const kStatusPrefix[3] = {"<", "", ">"};

const char *const kFn = "trace_evaluate_wkb_data_test_status_result";

// Linear search over the eight stored pairs.
bool stored_pair(uint16_t test, uint16_t result) {
  for (const auto &p : kStoredPairs) {
    if (p[0] == test && p[1] == result) return true;
  }
  return false;
}

// The extra value of the record being handled (capacitance), for the cell of test 5, result 3.
uint8_t g_extra[2];

// Clears the text and its terminator byte, then copies at most TRACE_WKB_TEXT_MAX characters. The
// text therefore always ends in a NUL.
void set_text(TRACE_WKB_CELL_TYPE &cell, const char *text) {
  memset(cell.acText, 0, TRACE_WKB_TEXT_MAX + 1);
  memcpy(cell.acText, text, strnlen(text, TRACE_WKB_TEXT_MAX));
}

// Copies the value block out of the record so that the evaluator receives a fixed-size array.
void evaluate_at(const uint8_t *rec, uint16_t line, uint16_t test, uint16_t result, unsigned value_at) {
  uint8_t value[TRACE_WKB_VALUE_SIZE];
  memcpy(value, &rec[value_at], sizeof value);
  trace_evaluate_wkb_data_test_status_result(line, test, result, value);
}

// A complete record with a zero VALID byte stores nothing, but it still reaches the proxy call at
// the end. A short record returns before that call.
void measurement(const uint8_t *rec, unsigned length) {
  if (length < MEASUREMENT_AT::END) {
    TRACE_LOG("trace_handle_wkb_data", "measurement record of %u bytes - dropped", length);
    return;
  }
  if (rec[MEASUREMENT_AT::VALID] != 0) {
    memcpy(g_extra, &rec[MEASUREMENT_AT::EXTRA], sizeof g_extra);
    const uint16_t line = get_le16(&rec[MEASUREMENT_AT::LINE]);
    const uint16_t test = get_le16(&rec[MEASUREMENT_AT::TEST]);
    const uint16_t result = get_le16(&rec[MEASUREMENT_AT::RESULT]);
    // Each half of a combined record is stored only when its own result word matches: DC is the
    // first value and AC the second.
    if (test == TEST_COMBINED_VOLTAGE) {
      if (result == RESULT_DC) evaluate_at(rec, line, 0, 0, MEASUREMENT_AT::VALUE);
      if (get_le16(&rec[MEASUREMENT_AT::SECOND_RESULT]) == RESULT_AC) {
        evaluate_at(rec, line, 1, 0, MEASUREMENT_AT::SECOND_VALUE);
      }
    } else {
      evaluate_at(rec, line, test, result, MEASUREMENT_AT::VALUE);
    }
  }
  trace_alter_wkb_data_proxy();
}

// Fields are copied as they stand; the date and version texts are not terminated here.
void version(const uint8_t *rec, unsigned length) {
  if (length < VERSION_AT::END) {
    TRACE_LOG("trace_handle_wkb_data", "version record of %u bytes - dropped", length);
    return;
  }
  TRACE_WKB_VERSION_TYPE &v = ptTrace->tData.tWkbVersion;
  v.dwSerialNumber = get_le32(&rec[VERSION_AT::SERIAL]);
  memcpy(v.acDate, &rec[VERSION_AT::DATE], sizeof v.acDate);
  memcpy(v.acVersion, &rec[VERSION_AT::VERSION], sizeof v.acVersion);
  v.bHwId1 = rec[VERSION_AT::HW1];
  v.bHwId2 = rec[VERSION_AT::HW2];
  v.wBuild1 = get_le16(&rec[VERSION_AT::BUILD1]);
  v.wBuild2 = get_le16(&rec[VERSION_AT::BUILD2]);
  trace_alter_wkb_version_data_proxy();
}

}  // namespace

// The kind word needs bytes 6 and 7, so shorter records are logged and dropped.
void trace_wkb_take_record(const uint8_t *rec, unsigned length) {
  if (length < KIND_AT + 2) {
    TRACE_LOG("trace_handle_wkb_data", "copper-box record of %u bytes - dropped", length);
    return;
  }
  const uint16_t kind = get_le16(&rec[KIND_AT]);
  if (kind == KIND_MEASUREMENT) measurement(rec, length);
  if (kind == KIND_VERSION) version(rec, length);
}

void trace_handle_wkb_data(const TRACE_CTX_TYPE &c) {
  const LX_MSG_TYPE *m = c.ptMsg;
  trace_wkb_take_record(m->abBody, msg_body_length(m));
}

// Builds the text of one cell. For example, number -12345, decimals 2, si 3 and status 1 give
// "-123.45 m", and status 0 would give "<-123.45 m". Out-of-range fields are logged in full and
// nothing is stored.
void trace_evaluate_wkb_data_test_status_result(uint16_t line, uint16_t test, uint16_t result,
                                                const uint8_t (&value)[TRACE_WKB_VALUE_SIZE]) {
  const int32_t number = static_cast<int32_t>(get_le32(value));
  const uint8_t decimals = value[VALUE_DECIMALS_AT];
  const uint16_t si = get_le16(&value[VALUE_SI_AT]);
  const uint16_t status = get_le16(&value[VALUE_STATUS_AT]);
  if (test >= TRACE_WKB_TESTS || line >= LINE_TYPES_CHECKED || result >= TRACE_WKB_RESULTS || si >= SI_PREFIXES ||
      status >= STATUSES) {
    TRACE_LOG(kFn, "------------- WKB_TEST_STATUS_RESULT error !!! ------------");
    TRACE_LOG(kFn, "wTestType        %d", test);
    TRACE_LOG(kFn, "wLineType        %d", line);
    TRACE_LOG(kFn, "wResultType      %d", result);
    TRACE_LOG(kFn, "wSIprefixI       %d", si);
    TRACE_LOG(kFn, "tValue.eStatus   %d", status);
    TRACE_LOG(kFn, "tValue.bDecPoint %d", decimals);
    TRACE_LOG(kFn, "tValue.liValue   %ld", static_cast<long>(number));
    return;
  }
  // Five wire combinations have a cell; the others pass the check above but have nowhere to go.
  if (line >= TRACE_WKB_LINES) {
    TRACE_LOG(kFn, "line type %d has no cell - dropped", line);
    return;
  }
  if (!stored_pair(test, result) || status > STATUS_NA_LAST) return;
  TRACE_WKB_CELL_TYPE &cell = ptTrace->tData.a3tWkb[test][result][line];
  if (status >= STATUS_NA_FIRST) {
    set_text(cell, "NA");
    return;
  }
  memcpy(cell.abValue, value, sizeof cell.abValue);
  if (test == TEST_CAPACITANCE && result == RESULT_CAPACITANCE) {
    memcpy(&cell.acText[TRACE_WKB_TEXT_MAX], g_extra, sizeof g_extra);
  }
  // Negating in unsigned arithmetic also covers INT32_MIN, whose magnitude is 2147483648.
  const uint32_t magnitude = number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
  // Only status 0..2 gets this far, because the earlier returns take 3 and above.
  const char *prefix = kStatusPrefix[status <= STATUS_VALUE_LAST ? status : 1];
  const char *sign = number < 0 ? "-" : "";
  const char unit = kSiPrefix[si];
  char text[48];
  // More than three decimals cannot be shown, so the value becomes "NA". The raw value bytes are
  // still stored in abValue.
  switch (decimals) {
    case 0:
      snprintf(text, sizeof text, "%s%s%u %c", prefix, sign, magnitude, unit);
      break;
    case 1:
      snprintf(text, sizeof text, "%s%s%u.%u %c", prefix, sign, magnitude / 10, magnitude % 10, unit);
      break;
    case 2:
      snprintf(text, sizeof text, "%s%s%u.%.2u %c", prefix, sign, magnitude / 100, magnitude % 100, unit);
      break;
    case 3:
      snprintf(text, sizeof text, "%s%s%u.%.3u %c", prefix, sign, magnitude / 1000, magnitude % 1000, unit);
      break;
    default:
      snprintf(text, sizeof text, "NA");
      break;
  }
  // A text that does not fit the cell is not cut into a wrong number.
  if (strlen(text) > TRACE_WKB_TEXT_MAX) {
    TRACE_LOG(kFn, "value text \"%s\" longer than %zu characters - shown as NA", text, TRACE_WKB_TEXT_MAX);
    snprintf(text, sizeof text, "NA");
  }
  set_text(cell, text);
}

// Every cell starts as "NA" with zeroed bytes. Cells that no record reaches keep this text in the
// data file.
void init_wkb_data_file_values() {
  for (auto &test : ptTrace->tData.a3tWkb) {
    for (auto &result : test) {
      for (TRACE_WKB_CELL_TYPE &cell : result) {
        memset(&cell, 0, sizeof cell);
        set_text(cell, "NA");
        cell.abValue[VALUE_STATUS_AT] = 0;
        cell.abValue[VALUE_STATUS_AT + 1] = 3;
      }
    }
  }
}

// These are the not-available markers that the writers test. wBuild1 0xFFFF passes trace_na16, and
// the HW ids 255 pass trace_na8. The texts read "NA" and are zero-padded.
void init_wkb_version_data_file() {
  TRACE_WKB_VERSION_TYPE &v = ptTrace->tData.tWkbVersion;
  v.dwSerialNumber = TRACE_LONG_NA;
  memset(v.acDate, 0, sizeof v.acDate);
  memset(v.acVersion, 0, sizeof v.acVersion);
  memcpy(v.acDate, "NA", 2);
  memcpy(v.acVersion, "NA", 2);
  v.wBuild1 = 0xFFFF;
  v.wBuild2 = 0xFFFF;
  v.bHwId1 = 255;
  v.bHwId2 = 255;
}
