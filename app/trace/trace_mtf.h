// Protocol trace files (MTF) of the E1 and ISDN lines: the D-channel frames that the line side
// passes up in MSG_MC_PL_E1_IND indications, kept in one binary file per trace start in the trace
// storage folder. A file is a fixed header, a line-information block and records; every record
// carries a calendar date and time with milliseconds, rebuilt from the 10-ms hardware stamps of
// the frames. All multi-byte fields of the file are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/byteorder.h"

// ---- the file ----
inline constexpr uint16_t TRACE_MTF_HEADER_SIZE = 72;
inline constexpr uint16_t TRACE_MTF_LINE_INFO_SIZE = 63;
inline constexpr uint16_t TRACE_MTF_RECORD_HEAD_SIZE = 20;
inline constexpr const char *TRACE_MTF_TITLE = "-MORVA ISDN: Zelvo Tracedaten-";
inline constexpr std::size_t TRACE_MTF_TITLE_SIZE = 30;
inline constexpr std::size_t TRACE_MTF_NAME_SIZE = 28;

struct TRACE_MTF_HEADER_TYPE {
  be16 wLength;                        // 0: 72
  be32 dwFormat;                       // 2: 10
  char acTitle[TRACE_MTF_TITLE_SIZE];  // 6: TRACE_MTF_TITLE, no terminator
  uint8_t ab36[22];                    // 36: 0
  be32 dwKind;                         // 58: 135
  be32 dw62;                           // 62: 0
  be32 dwRecords;                      // 66: records counted when the header was written (1)
  be16 w70;                            // 70: 1
};
static_assert(sizeof(TRACE_MTF_HEADER_TYPE) == TRACE_MTF_HEADER_SIZE);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, wLength, 0);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, dwFormat, 2);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, acTitle, 6);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, ab36, 36);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, dwKind, 58);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, dw62, 62);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, dwRecords, 66);
RECORD_OFFSET(TRACE_MTF_HEADER_TYPE, w70, 70);

// The line ids of every record head are bytes 2..5 of this block.
struct TRACE_MTF_LINE_BLOCK_TYPE {
  be16 wLength;                            // 0: 63
  uint8_t abLineIds[4];                    // 2: 0, 1, 0, 1
  char acDevice[TRACE_MTF_NAME_SIZE];      // 6: "ZELVO", zero-filled
  char acLine[TRACE_MTF_NAME_SIZE];        // 34: "Line 1", zero-filled
  uint8_t bLast;                           // 62: 3
};
static_assert(sizeof(TRACE_MTF_LINE_BLOCK_TYPE) == TRACE_MTF_LINE_INFO_SIZE);
RECORD_OFFSET(TRACE_MTF_LINE_BLOCK_TYPE, abLineIds, 2);
RECORD_OFFSET(TRACE_MTF_LINE_BLOCK_TYPE, acDevice, 6);
RECORD_OFFSET(TRACE_MTF_LINE_BLOCK_TYPE, acLine, 34);
RECORD_OFFSET(TRACE_MTF_LINE_BLOCK_TYPE, bLast, 62);

struct TRACE_MTF_RECORD_HEAD_TYPE {
  uint8_t abLineIds[4];  // 0: bytes 2..5 of the line block
  be32 dwNumber;         // 4: 0 for the first record of the file, then counting up
  be32 dwDate;           // 8: trace_mtf_date_word
  be32 dwTime;           // 12: trace_mtf_time_word
  uint8_t bKind;         // 16: frame kind
  uint8_t b17;           // 17: 0
  be16 wLength;          // 18: data bytes that follow
};
static_assert(sizeof(TRACE_MTF_RECORD_HEAD_TYPE) == TRACE_MTF_RECORD_HEAD_SIZE);
RECORD_OFFSET(TRACE_MTF_RECORD_HEAD_TYPE, dwNumber, 4);
RECORD_OFFSET(TRACE_MTF_RECORD_HEAD_TYPE, dwDate, 8);
RECORD_OFFSET(TRACE_MTF_RECORD_HEAD_TYPE, dwTime, 12);
RECORD_OFFSET(TRACE_MTF_RECORD_HEAD_TYPE, bKind, 16);
RECORD_OFFSET(TRACE_MTF_RECORD_HEAD_TYPE, b17, 17);
RECORD_OFFSET(TRACE_MTF_RECORD_HEAD_TYPE, wLength, 18);

// The first record of every file: who wrote it, on which line.
inline constexpr uint8_t TRACE_MTF_KIND_DEVICE = 242;
inline constexpr uint16_t TRACE_MTF_DEVICE_SIZE = 76;
inline constexpr std::size_t TRACE_MTF_VERSION_TEXT_SIZE = 43;
struct TRACE_MTF_DEVICE_TYPE {
  be16 wFormat;                               // 0: 3
  uint8_t abSerial[4];                        // 2: the serial number as the device record holds it
  uint8_t b82;                                // 6: device record byte 82
  uint8_t b83;                                // 7: device record byte 83
  be16 a1wBuild[2];                           // 8: the two software build numbers
  be16 a1wFirmware[3];                        // 12: major, minor, patch
  be16 wAttribute;                            // 18: byte 8 of the device attributes
  char acSwDate[8];                           // 20: the software date text
  uint8_t bNaming;                            // 28: device record byte 59
  be16 wModel;                                // 29: model id
  be16 wLineKind;                             // 31: trace_mtf_line_kind
  char acVersion[TRACE_MTF_VERSION_TEXT_SIZE];  // 33: "ZELVO V %d.%02d.%02d", zero-filled
};
static_assert(sizeof(TRACE_MTF_DEVICE_TYPE) == TRACE_MTF_DEVICE_SIZE);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, abSerial, 2);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, b82, 6);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, b83, 7);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, a1wBuild, 8);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, a1wFirmware, 12);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, wAttribute, 18);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, acSwDate, 20);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, bNaming, 28);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, wModel, 29);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, wLineKind, 31);
RECORD_OFFSET(TRACE_MTF_DEVICE_TYPE, acVersion, 33);

// ---- the indication's record (the E1 indication body from its byte 2) ----
inline constexpr std::size_t TRACE_MTF_INPUT_HEAD = 7;  // u32 stamp, u8 kind, u16 frame length
struct TRACE_MTF_INPUT_TYPE {
  uint32_t dwStamp;       // 10-ms units
  uint8_t bKind;
  uint16_t wLength;
  const uint8_t *pbFrame;  // wLength bytes inside the indication
};
// The stamp of a start record (4 bytes at least); false when the record is shorter.
bool trace_mtf_parse_stamp(const uint8_t *record, std::size_t length, uint32_t *stamp);
// A data record; false (logged) when it is shorter than its head or its frame runs past the
// length bytes that the indication carried.
bool trace_mtf_parse_record(const uint8_t *record, std::size_t length, TRACE_MTF_INPUT_TYPE *out);

// ---- time ----
struct TRACE_MTF_CLOCK_TYPE {
  int64_t llSeconds;  // CLOCK_REALTIME seconds
  uint16_t wMsec;     // 0..999
};
// The time of a frame stamped `stamp`, the previous one having been stamped `last` at `now`. A
// stamp below the last one means the counter wrapped.
TRACE_MTF_CLOCK_TYPE trace_mtf_advance(TRACE_MTF_CLOCK_TYPE now, uint32_t last, uint32_t stamp);
// The packed words of a record head.
uint32_t trace_mtf_date_word(const tm &t);
uint32_t trace_mtf_time_word(const tm &t, uint16_t msec);

// ---- what the first record says of the device ----
// The line kind of the selected access profile: its sub-kinds (bytes 1 and 2) and access type.
uint16_t trace_mtf_line_kind(uint8_t access, uint8_t sub1, uint8_t sub2);
// "ZELVO V 3.05.12" of firmware 3.5.12, into out (at least TRACE_MTF_VERSION_TEXT_SIZE bytes).
void trace_mtf_version_text(uint8_t major, uint8_t minor, uint8_t patch, char *out);

// ---- process-wide state of the one file at a time (part of the trace block) ----
inline constexpr std::size_t TRACE_MTF_PATH_MAX = 100;
// The storage path entry (group, path) of the configuration that names the trace folder.
inline constexpr uint8_t TRACE_MTF_STORAGE_GROUP = 0;
inline constexpr uint8_t TRACE_MTF_STORAGE_PATH = 0;

struct TRACE_MTF_TYPE {
  TRACE_MTF_HEADER_TYPE tHeader;
  TRACE_MTF_LINE_BLOCK_TYPE tLineInfo;
  char acFileName[TRACE_MTF_PATH_MAX + 1];  // device path; empty: no file started
  TRACE_MTF_CLOCK_TYPE tTime;               // of the last record
  uint32_t dwHwTimeStampLast;
  uint32_t dwCounter;                       // the next record's number
  tm tFtime;                                // the broken-down time last used
};

// A start at a given time (trace_mtf_start reads CLOCK_REALTIME).
void trace_mtf_start_at(const uint8_t *record, std::size_t length, const timespec &now);
