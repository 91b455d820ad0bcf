// The trace data block of trace_ctrl: everything the line traces know, kept in one record that
// only trace_ctrl uses (the trace-file operations run inside it). The indications that leave it
// for the menu (MSG_MC_TRACE_IND, MSG_MC_LONGTERM_TRACE_IND) have fixed layouts in the menu's
// byte order, pinned below.
#pragma once

#include <cstdint>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/timer.h"
#include "trace/trace_line_data.h"
#include "trace/trace_mtf.h"

inline constexpr uint8_t TRACE_NOF_LINES = 38;  // one entry per LX_PL_TYPE 0..37
inline constexpr uint8_t TRACE_NOF_TESTS = 11;  // one entry per test instance 0..10
inline constexpr uint8_t TRACE_XDSL_LINE = 0;   // LX_PL_TYPE of the xDSL line
inline constexpr uint8_t TRACE_VL_NONE = 51;
inline constexpr uint8_t TRACE_CONFIGURED_VL_END = VL_NOF_CONFIGURED_LINES;  // 0..19 the configured lines
inline constexpr uint8_t TRACE_SHDSL_VL = VL_PHYS;
inline constexpr uint8_t TRACE_WEB_SERVER_SERVICE = 11;
inline constexpr uint8_t TRACE_TICKS_PER_REPORT = 30;

enum TRACE_MODE : uint32_t {
  TRACE_MODE_ADSL = 0,
  TRACE_MODE_VDSL = 1,
  TRACE_MODE_VDSL_ACCESS_12 = 12,  // VDSL on access type 12: reported without line status
  TRACE_MODE_UNKNOWN = 21,         // no xDSL line registered since the start or the last change
};

// Timer ids, the 16-bit value at the start of each handle.
enum TRACE_TIMER_ID : uint16_t {
  TRACE_TIMER_ID_TICK = 1,
  TRACE_TIMER_ID_DATA_FILE = 2,
  TRACE_TIMER_ID_LONGTERM = 3,
  TRACE_TIMER_ID_EXPORT = 4,
  TRACE_TIMER_ID_LONGTERM_GRAPH = 5,
};
inline constexpr uint32_t TRACE_TICK_S = 1;
inline constexpr uint32_t TRACE_DATA_FILE_S = 2;
inline constexpr uint32_t TRACE_GRAPH_S = 300;
inline constexpr uint32_t TRACE_EXPORT_WAIT_S = 30;
inline constexpr uint16_t TRACE_LONGTERM_DEFAULT_INTERVAL_S = 10;

// Storage kinds of the long-term trace (access profile block 3).
inline constexpr uint8_t TRACE_STORAGE_USB = 1;
inline constexpr uint8_t TRACE_STORAGE_MENU = 2;

// MSG_MC_TRACE_IND: 168 bytes; body byte 0 is the event: 0 a line record (state or line status),
// 2 a report of a traced test.
inline constexpr uint16_t TRACE_IND_BODY = 168;
enum TRACE_IND_KIND : uint8_t {
  TRACE_IND_LINE = 0,
  TRACE_IND_TEST = 2,
};
// Record kinds (body byte 5) of the line records.
inline constexpr uint8_t TRACE_RECORD_PLAIN = 9;   // a state value, or a line that is not xDSL
inline constexpr uint8_t TRACE_RECORD_ADSL = 25;
inline constexpr uint8_t TRACE_RECORD_VDSL = 53;
inline constexpr uint8_t TRACE_LINE_KIND_ADSL = 0;  // body byte 14
inline constexpr uint8_t TRACE_LINE_KIND_VDSL = 2;
// State values.
inline constexpr uint32_t TRACE_STATE_LINE_REGISTERED = 0;
inline constexpr uint32_t TRACE_STATE_LINE_ENDED = 1;

inline constexpr uint32_t TRACE_LONG_NA = 0xFFFFFFFFu;  // a 32-bit value not available
inline constexpr uint16_t TRACE_SHORT_NA = 0xFFFFu;     // a 16-bit value not available
inline constexpr uint32_t TRACE_FIRST_UNKNOWN = 0xFFFFFFFAu;  // -6..-1: markers of a 32-bit value, never counts
inline constexpr unsigned TRACE_ADSL_COUNTERS = 6;
inline constexpr unsigned TRACE_VDSL_COUNTERS = 4;

// The line-status record: the line's values as the menu gets them. The error counters are kept as
// the line reports them; what is sent is their increase since the line's last showtime.
struct TRACE_LINE_STATUS_TYPE {
  uint8_t bEvent;                                   // 0: 0
  uint8_t bPlType;                                  // 1
  uint8_t bTraceMode;                               // 2
  uint8_t bSynchronised;                            // 3
  uint8_t b4;
  uint8_t bRecordKind;                              // 5: 25 ADSL, 53 VDSL, 9 other lines
  uint8_t ab6[8];
  uint8_t bLineKind;                                // 14: 0 ADSL, 2 VDSL
  uint8_t bMark;                                    // 15: 255
  le32 a1dwRate[4];                                 // 16: rate down, up, attainable down, up (kbit/s)
  le32 a1dwAdslCounter[TRACE_ADSL_COUNTERS];        // 32: CRC, HEC, FEC down; CRC, HEC, FEC up
  le16 a1wAdsl[4];                                  // 56: SNR margin down, up, attenuation down, up (0.1 dB)
  le32 a1dwVdslCounter[TRACE_VDSL_COUNTERS];        // 64: FEC, CRC down; FEC, CRC up
  le16 a1wVdsl[4];                                  // 80: SNR margin band 0 down, up; LATN band 0 down, up
  uint8_t ab88[52];
  le32 dwResyncCount;                               // 140: ADSL indications of type 25
  uint8_t abSpare[24];                              // 144
};
static_assert(sizeof(TRACE_LINE_STATUS_TYPE) == TRACE_IND_BODY);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, bRecordKind, 5);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, bLineKind, 14);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, a1dwRate, 16);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, a1dwAdslCounter, 32);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, a1wAdsl, 56);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, a1dwVdslCounter, 64);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, a1wVdsl, 80);
RECORD_OFFSET(TRACE_LINE_STATUS_TYPE, dwResyncCount, 140);

// The test form: the values of the test's trace request and the start of its report.
inline constexpr uint16_t TRACE_TEST_REPORT_BYTES = 160;
struct TRACE_TEST_IND_TYPE {
  uint8_t bKind;                               // 0 TRACE_IND_TEST
  uint8_t bTestId;                             // 1
  uint8_t bEvent;                              // 2 the report's event (12 report, 0 end)
  uint8_t b3;
  le16 wFirst;                                 // 4 first value of the trace request
  le16 wSecond;                                // 6 second value
  uint8_t abReport[TRACE_TEST_REPORT_BYTES];   // 8 the report's body from its byte 1
};
static_assert(sizeof(TRACE_TEST_IND_TYPE) == TRACE_IND_BODY);
RECORD_OFFSET(TRACE_TEST_IND_TYPE, wFirst, 4);
RECORD_OFFSET(TRACE_TEST_IND_TYPE, abReport, 8);

// MSG_MC_LONGTERM_TRACE_IND: event and value; a warning is event TRACE_LONGTERM_EVENT_WARNING
// with the warning code as its value.
inline constexpr uint16_t TRACE_LONGTERM_IND_BODY = 2;
inline constexpr uint8_t TRACE_LONGTERM_EVENT_ANNOUNCED = 0;
inline constexpr uint8_t TRACE_LONGTERM_EVENT_RUNNING = 1;
inline constexpr uint8_t TRACE_LONGTERM_EVENT_STOPPED = 2;
inline constexpr uint8_t TRACE_LONGTERM_EVENT_WARNING = 3;
inline constexpr uint8_t TRACE_LONGTERM_EVENT_CREATED = 4;  // the files of a trace on the menu's storage

struct TRACE_LINE_ENTRY_TYPE {
  uint8_t boUsed;
  uint8_t bTicks;                      // ticks since the last report
  uint32_t dwPlType;
  uint8_t abRegistration[12];          // profile words 1 and 2, line kind (big-endian); kind 0 ADSL, 1 VDSL
  TRACE_LINE_STATUS_TYPE tStatus;      // now
  TRACE_LINE_STATUS_TYPE tSentStatus;  // as last reported
  // The error counters at the last showtime; TRACE_LONG_NA (among the six highest) not known.
  uint32_t a1dwAdslAtSync[TRACE_ADSL_COUNTERS];
  uint32_t a1dwVdslAtSync[TRACE_VDSL_COUNTERS];
};

// Registration bytes of a line entry.
inline constexpr uint8_t TRACE_REGISTRATION_PROFILE1_AT = 0;
inline constexpr uint8_t TRACE_REGISTRATION_PROFILE2_AT = 4;
inline constexpr uint8_t TRACE_REGISTRATION_KIND_AT = 8;
inline constexpr uint32_t TRACE_REGISTRATION_ADSL = 0;
inline bool trace_line_is_adsl(const TRACE_LINE_ENTRY_TYPE &line) {
  return get_be32(&line.abRegistration[TRACE_REGISTRATION_KIND_AT]) == TRACE_REGISTRATION_ADSL;
}

struct TRACE_TEST_ENTRY_TYPE {
  uint8_t boUsed;
  uint8_t boSent;
  TRACE_TEST_IND_TYPE tInd;  // kept in the form it is sent in
};
static_assert(sizeof(TRACE_TEST_ENTRY_TYPE) == 170);


struct TRACE_TYPE {
  ALL_CONF_TYPE tConf;

  TRACE_LINE_ENTRY_TYPE a1tLine[TRACE_NOF_LINES];
  TRACE_LINE_ENTRY_TYPE tDefaultLine;  // current while no line is selected
  TRACE_LINE_ENTRY_TYPE *ptLine;
  TRACE_TEST_ENTRY_TYPE a1tTest[TRACE_NOF_TESTS];
  TRACE_TEST_ENTRY_TYPE *ptTest;

  uint32_t dwTraceMode;
  uint8_t boTracing;
  uint8_t boSynchronised;
  uint8_t boLineRegistered;
  uint8_t boLongTermRunning;
  uint8_t boDataFileActive;         // the web server's data file is wanted
  uint8_t boDataFileTimerRunning;   // kept by the data-file timer operations
  uint8_t boDataFileNamedAfterVl;

  uint8_t bTracedVl;
  uint8_t abPppData[16];
  uint8_t abDhcpData[148];

  uint8_t bTimeZone;
  uint16_t wTimeZone;


  uint16_t wLongTermInterval;  // s
  uint8_t bLongTermEnable;
  uint8_t bLongTermStorage;
  uint8_t bLongTermRequestValue;  // body byte 1 of the menu's start request
  uint32_t dwLongTermPendingWrites;  // kept by the long-term writers

  TIMER_HANDLE_TYPE tTickTimer;
  TIMER_HANDLE_TYPE tDataFileTimer;
  TIMER_HANDLE_TYPE tLongTermTimer;
  TIMER_HANDLE_TYPE tExportTimer;
  TIMER_HANDLE_TYPE tGraphTimer;

  char acNotAvailable[3];  // "NA": the text of cells without a value

  TRACE_MTF_TYPE tMtf;  // the protocol trace file of the E1 line

  TRACE_LINE_DATA_TYPE tData;  // last: the large line-data records and CSV blocks
};

extern TRACE_TYPE tTrace;
extern TRACE_TYPE *ptTrace;

// What one message's handling runs on: the message in hand and its type as the dispatch read it.
// A handler that sends the buffer on or releases it leaves NULL here; the dispatch releases what is
// left.
struct TRACE_CTX_TYPE {
  LX_MSG_TYPE *ptMsg = nullptr;
  uint16_t wType = 0;
};

// Log lines of trace_ctrl: tag, function name, the text at column 40; flags 7, severity 0.
#define TRACE_LOG(fn, fmt, ...) error_report(7, 0, LOG_RED "Trace %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)

// Whether the message in hand has at least n body bytes; logs and returns false when not.
bool trace_body_has(const TRACE_CTX_TYPE &c, const char *fn, unsigned n);

// A timer of the block runs from its start until it is stopped (a one-shot one also after it ran
// out, until the next start or stop).
inline bool trace_timer_running(const TIMER_HANDLE_TYPE &h) { return h.dwSeq.get() != 0; }
