// The device tests of the accessories on the USB port and of the mobile-radio modem: the copper test
// box (type 52, the box's own program wkb_ctrl started by the test), the active probe detection
// (type 76, the event process's USB reports and the port-pin tool) and the LTE provider and cell
// scan (type 55, usb_mobile_radio_ctrl at the queue the mobile-radio service reported).
#pragma once

#include <cstddef>
#include <cstdint>

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tWkbProgram;

void reg_wkb_state_machine(TEST_CTX_TYPE &ctx);
void reg_activeprobe_state_machine(TEST_CTX_TYPE &ctx);
void reg_lte_scan_state_machine(TEST_CTX_TYPE &ctx);
// Ends the active probe test: the USB registration removed, record 48 "test over", then the end
// report, or on the hardware basis the device-test result with the detected flag.
void activeprobe_state_end(TEST_CTX_TYPE &ctx, bool detected);

// ---- the copper test box ----

// The box record: the menu's command records and the box's data records, relayed unchanged.
inline constexpr uint16_t WKB_BOX_RECORD_SIZE = 272;
inline constexpr std::size_t WKB_RECORD_LENGTH_AT = 2;   // u16 most significant first
inline constexpr std::size_t WKB_RECORD_KIND_AT = 4;     // u16 least significant first
inline constexpr std::size_t WKB_RECORD_TYPE_AT = 6;     // u16 least significant first
inline constexpr std::size_t WKB_RECORD_TEXT_AT = 12;    // the debug text of kind 10
inline constexpr std::size_t WKB_RECORD_TRACE_AT = 39;   // kind 0: a debug trace is wanted
inline constexpr uint16_t WKB_RECORD_HEAD = 8;           // the record length beyond the debug text
inline constexpr uint16_t WKB_MAX_TEXT = WKB_BOX_RECORD_SIZE - WKB_RECORD_TEXT_AT;  // 260
enum WKB_RECORD_KIND_TYPE : uint16_t {
  WKB_KIND_TRACE_START = 0,
  WKB_KIND_TEST_END = 3,
  WKB_KIND_STATUS_RESULT = 4,
  WKB_KIND_VERSION = 8,
  WKB_KIND_DEBUG_TEXT = 10,
};
inline constexpr unsigned WKB_NOF_TEST_TYPES = 31;
inline constexpr unsigned WKB_TEST_TYPE_NAME_SIZE = 25;
extern const char cWkbTestTypeName[WKB_NOF_TEST_TYPES][WKB_TEST_TYPE_NAME_SIZE];

// The debug trace, one for the whole process whichever instance runs the box.
enum WKB_DEBUG_STATE_TYPE : uint32_t { WKB_DEBUG_IDLE = 0, WKB_DEBUG_ARMED = 1, WKB_DEBUG_OPEN = 2 };
inline constexpr std::size_t WKB_DEBUG_PATH_SIZE = 67;
struct WKB_EVT_DBG_CTRL_TYPE {
  uint32_t dwState;       // WKB_DEBUG_STATE_TYPE
  uint32_t dwTestType;    // the copper test type of the trace run
  char acPath[WKB_DEBUG_PATH_SIZE];
  int32_t iFd;            // -1: no file open
};
extern WKB_EVT_DBG_CTRL_TYPE stEvtDbgCtrl;
// The trace folder as the device names it (below the root).
inline constexpr const char *WKB_TRACE_DIR = "/home/www/wkb_trace";

// One box record of either direction into the debug trace.
void test_wkb_evt_debug_store(const uint8_t record[WKB_BOX_RECORD_SIZE]);
int test_wkb_evt_debug_file_open();
int test_wkb_evt_debug_file_close();
int test_wkb_evt_debug_file_write(const uint8_t record[WKB_BOX_RECORD_SIZE]);
void test_wkb_evt_debug_file_cdir();

// ---- the LTE scan ----

inline constexpr uint16_t LTE_EV_REQUEST = 121, LTE_EV_RESULT = 122;
inline constexpr uint16_t LTE_REQUEST_BODY = 29;
enum LTE_TEST_MODE_TYPE : uint32_t { LTE_MODE_END = 0, LTE_MODE_SCANNER = 1, LTE_MODE_CELL_INFO = 2 };
inline constexpr unsigned LTE_NOF_PROVIDERS = 20;
inline constexpr unsigned LTE_PROVIDER_SIZE = 24;
inline constexpr unsigned LTE_PROVIDER_DATA = 20;
inline constexpr uint8_t LTE_RECORD_CELL = 78;
inline constexpr uint16_t LTE_CELL_RECORD_DATA = 32;
// The result bytes the test reads: the provider table ends at message byte 500, the cell
// information at 67.
inline constexpr std::size_t LTE_RESULT_MODE_AT = 17, LTE_RESULT_TABLE_AT = 21;
inline constexpr std::size_t LTE_RESULT_SCANNER_END = 501, LTE_RESULT_CELL_END = 68;
