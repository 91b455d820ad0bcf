// The long-term trace of an ADSL or VDSL line: one folder per trace with a control text file, a
// cyclic file (one record per tick in its own slot, per-tone blocks appended behind the slots) and a
// sync file (one record per synchronisation or changed line state). The records are staged in the
// trace block by the collectors and written as they stand: every multi-byte field little-endian,
// but the two tone-size fields of the VDSL sync record, which hold fixed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"

inline constexpr uint32_t LONGTERM_SLOTS = 86400;
inline constexpr unsigned LONGTERM_VDSL_TONES = 4096;
inline constexpr unsigned LONGTERM_ADSL_TONES = 512;

struct LONGTERM_BAND_PLAN_TYPE {
  uint8_t bHead;
  uint8_t bTail;        // the byte after the 16-bit word of the per-tone set
  uint8_t abWord[2];    // the 16-bit word, bytes as held
  struct {
    uint8_t abFirst[2];
    uint8_t abLast[2];
    uint8_t bValue;
    uint8_t bZero;
  } a1tBand[10];
};
static_assert(sizeof(LONGTERM_BAND_PLAN_TYPE) == 64);

struct LONGTERM_TIME_TYPE {
  uint8_t bMonth, bDay, bHour, bMin, bSec, bSyncState;
};

struct LONGTERM_VDSL_CYCLIC_TYPE {
  LONGTERM_TIME_TYPE tTime;
  le16 wYear;
  uint8_t abBitsToneSize[2];
  uint8_t abSnrToneSize[2];
  le16 wBitsToneId;
  le16 wSnrToneId;
  le16 wSyncId;
  uint8_t a2abSnrmBand[2][5][2];  // down, up
  uint8_t abSnrmAllDown[2];
  uint8_t abSnrmAllUp[2];
  le16 wPadding0;
  le32 dwBitrateDown, dwBitrateUp;
  uint8_t abNetBitrateDown[4], abNetBitrateUp[4], abAttBitrateDown[4], abAttBitrateUp[4];
  uint8_t a2abRet[6][4];          // DTU, corrected, uncorrected; down and up each
  uint8_t abBitswapDown[4], abBitswapUp[4];
  uint8_t abFecDown[4], abFecUp[4], abCrcDown[4], abCrcUp[4];
  uint8_t a2abSeconds[8][4];      // ES, SES, LOSS, UAS; down and up each
};
static_assert(sizeof(LONGTERM_VDSL_CYCLIC_TYPE) == 148);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, wYear, 6);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, wBitsToneId, 12);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, wSyncId, 16);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, a2abSnrmBand, 18);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, abSnrmAllDown, 38);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, dwBitrateDown, 44);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, abNetBitrateDown, 52);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, a2abRet, 68);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, abBitswapDown, 92);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, abFecDown, 100);
RECORD_OFFSET(LONGTERM_VDSL_CYCLIC_TYPE, a2abSeconds, 116);

struct LONGTERM_ADSL_CYCLIC_TYPE {
  LONGTERM_TIME_TYPE tTime;
  le16 wSnrmDown, wSnrmUp;
  le16 wYear;
  uint8_t abBitsToneSize[2];
  uint8_t abSnrToneSize[2];
  le16 wBitsToneId;
  le16 wSnrToneId;
  le16 wSyncId;
  le16 wPadding;
  le32 dwBitrateDown, dwBitrateUp;
  le32 dwNetBitrateDown, dwNetBitrateUp, dwAttBitrateDown, dwAttBitrateUp;
  le32 a1dwRet[6];
  le32 dwBitswapDown, dwBitswapUp;
  le32 dwFecDown, dwFecUp, dwCrcDown, dwCrcUp;
  le32 a1dwSeconds[8];
};
static_assert(sizeof(LONGTERM_ADSL_CYCLIC_TYPE) == 128);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, wYear, 10);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, wBitsToneId, 16);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, wSyncId, 20);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, dwNetBitrateDown, 32);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, a1dwRet, 48);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, dwBitswapDown, 72);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, dwFecDown, 80);
RECORD_OFFSET(LONGTERM_ADSL_CYCLIC_TYPE, a1dwSeconds, 96);

struct LONGTERM_VDSL_SYNC_TYPE {
  uint8_t bOpenMode;
  uint8_t bBandplan;
  uint8_t bDslProfil;
  uint8_t bPadding0;
  uint8_t abOutputPowerDown[2], abOutputPowerUp[2];
  uint8_t abLatnAllDown[2], abLatnAllUp[2], abSatnAllDown[2], abSatnAllUp[2];
  uint8_t abElectricalLengthDown[2], abElectricalLengthUp[2];
  uint8_t abQlnToneSize[2];
  uint8_t abHlogToneSize[2];
  uint8_t a2abAttBand[2][5][2];
  uint8_t a2abLatnBand[2][5][2];
  uint8_t a2abSatnBand[2][5][2];
  uint8_t abInterleaveDelayDown[4], abInterleaveDelayUp[4];
  uint8_t abInpDown[4], abInpUp[4];
  LONGTERM_BAND_PLAN_TYPE tQlnPlan;
  LONGTERM_BAND_PLAN_TYPE tHlogPlan;
  uint8_t abQln[LONGTERM_VDSL_TONES];
  uint8_t abHlog[2 * LONGTERM_VDSL_TONES];
};
static_assert(sizeof(LONGTERM_VDSL_SYNC_TYPE) == 12516);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, abOutputPowerDown, 4);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, abQlnToneSize, 20);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, a2abAttBand, 24);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, a2abLatnBand, 44);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, a2abSatnBand, 64);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, abInterleaveDelayDown, 84);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, tQlnPlan, 100);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, tHlogPlan, 164);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, abQln, 228);
RECORD_OFFSET(LONGTERM_VDSL_SYNC_TYPE, abHlog, 4324);

struct LONGTERM_ADSL_SYNC_TYPE {
  uint8_t bOpenMode;
  uint8_t bPadding;
  uint8_t abQlnToneSize[2];
  uint8_t abHlogToneSize[2];
  le16 wOutputPowerDown, wOutputPowerUp;
  le16 wAttenuationDown, wAttenuationUp;
  le16 wLatnDown, wLatnUp;
  le16 wSatnDown, wSatnUp;
  le16 wReserved;
  uint8_t abQlnWord[2];
  uint8_t abHlogWord[2];
  uint8_t abQln[LONGTERM_ADSL_TONES];
  uint8_t abHlog[2 * LONGTERM_ADSL_TONES];
};
static_assert(sizeof(LONGTERM_ADSL_SYNC_TYPE) == 1564);
RECORD_OFFSET(LONGTERM_ADSL_SYNC_TYPE, wOutputPowerDown, 6);
RECORD_OFFSET(LONGTERM_ADSL_SYNC_TYPE, wReserved, 22);
RECORD_OFFSET(LONGTERM_ADSL_SYNC_TYPE, abQlnWord, 24);
RECORD_OFFSET(LONGTERM_ADSL_SYNC_TYPE, abQln, 28);
RECORD_OFFSET(LONGTERM_ADSL_SYNC_TYPE, abHlog, 540);

// The per-tone blocks appended to a cyclic file.
struct LONGTERM_VDSL_TONE_BLOCK_TYPE {
  LONGTERM_BAND_PLAN_TYPE tPlan;
  uint8_t abValues[LONGTERM_VDSL_TONES];
};
static_assert(sizeof(LONGTERM_VDSL_TONE_BLOCK_TYPE) == 64 + 4096);
struct LONGTERM_ADSL_TONE_BLOCK_TYPE {
  uint8_t abWord[2];
  uint8_t abValues[LONGTERM_ADSL_TONES];
};
static_assert(sizeof(LONGTERM_ADSL_TONE_BLOCK_TYPE) == 2 + 512);

inline constexpr std::size_t LONGTERM_NAME = 100;
inline constexpr std::size_t LONGTERM_FOLDER_PATH = 160;

// The long-term area of the trace block. Cleared when trace_ctrl starts.
struct TRACE_LONGTERM_TYPE {
  // Names (trace_longterm.cpp).
  uint16_t wFileCounter;
  uint8_t bDay;
  char acTimeStamp[60];
  char acFolderName[LONGTERM_NAME];
  char acFolderPath[LONGTERM_FOLDER_PATH];
  char acControlName[LONGTERM_NAME], acCyclicName[LONGTERM_NAME], acSyncName[LONGTERM_NAME];
  char acControlPath[LONGTERM_FOLDER_PATH + LONGTERM_NAME];
  char acCyclicPath[LONGTERM_FOLDER_PATH + LONGTERM_NAME];
  char acSyncPath[LONGTERM_FOLDER_PATH + LONGTERM_NAME];
  uint32_t dwCyclicNameLength, dwSyncNameLength;
  uint32_t dwMode;  // the trace mode the running trace was started with
  uint8_t boDbTimeoutActive, bDbTimeoutCount;

  // Files (trace_longterm_files.cpp).
  uint32_t dwRecordIndex;
  uint16_t wBitsId, wSnrId, wSyncId;
  uint8_t boNewBits, boNewSnr, boNewQln, boNewHlog;
  uint8_t boAdslSyncPending, boVdslSyncPending, boModeChanged, boSyncDataChanged;
  uint16_t wAdslSyncCount;
  uint32_t dwVdslSyncCount;
  uint32_t dwStatusSyncCount;
  uint8_t boMaxbitsWritten, bLastAdslMode, bLastVdslProfile;
  uint16_t wMaxTones;

  LONGTERM_VDSL_CYCLIC_TYPE tVdslCyclic;
  LONGTERM_VDSL_SYNC_TYPE tVdslSync;
  LONGTERM_VDSL_TONE_BLOCK_TYPE tVdslBits, tVdslSnr;
  LONGTERM_ADSL_CYCLIC_TYPE tAdslCyclic;
  LONGTERM_ADSL_SYNC_TYPE tAdslSync;
  LONGTERM_ADSL_TONE_BLOCK_TYPE tAdslBits, tAdslSnr;

  // Export to USB storage (trace_export.cpp).
  uint32_t dwExportState;  // 0 idle, 1 waiting for mass storage, 2 present
  uint32_t dwExportDirErrno;
  uint8_t boExportMounted;  // the stick on the mount point is trace_ctrl's own
};

// Codes of the long-term file writers: 0 done, 1 folder not accessible or a cyclic write failed,
// 5 a file could not be opened or closed, 500 the database timed out; minus errno otherwise.
inline constexpr int LONGTERM_OK = 0;
inline constexpr int LONGTERM_NO_FOLDER = 1;
inline constexpr int LONGTERM_OPEN_FAILED = 5;
inline constexpr int LONGTERM_DB_TIMEOUT = 500;

// Warning codes of MSG_MC_LONGTERM_TRACE_IND event 3.
inline constexpr uint8_t LONGTERM_WARNING_NO_STORAGE = 0;
inline constexpr uint8_t LONGTERM_WARNING_STOPPED = 1;
inline constexpr uint8_t LONGTERM_WARNING_NO_ACCESS = 2;
inline constexpr uint8_t LONGTERM_WARNING_IO = 3;
inline constexpr uint8_t LONGTERM_WARNING_NO_DEVICE = 4;
inline constexpr uint8_t LONGTERM_WARNING_BUSY = 5;
inline constexpr uint8_t LONGTERM_WARNING_DB_TIMEOUT = 6;

// Control (trace_longterm.cpp).
int trace_init_longterm_data_file();
int trace_create_longterm_data_file_file_name();
uint8_t trace_check_longterm_trace_error(int code);
int trace_longterm_trace_handle_db_timeout();
int trace_create_control_longterm_file();
int trace_init_control_longterm_file();
int trace_add_connection_type_to_control_longterm_file();
int trace_add_interval_to_control_longterm_file();
int trace_add_maxbits_to_control_longterm_file();
int trace_add_cyclic_file_to_control_longterm_file();
// Local time of the long-term names and records: the system time moved by the trace time offset.
bool trace_longterm_local_time(struct tm *out);
// A new cyclic file in the trace's folder with the next counter (the daily roll-over, and a file
// whose slots are all taken); 0 when it could not be made (its warning was sent).
int trace_longterm_new_cyclic_file();

// Cyclic and sync files (trace_longterm_files.cpp).
int trace_create_cyclic_header_vdsl_longterm_file();
int trace_create_cyclic_header_adsl_longterm_file();
int trace_create_sync_header_vdsl_longterm_file();
int trace_create_sync_header_adsl_longterm_file();
int trace_write_new_cyclic_line_vdsl_longterm_file();
int trace_write_new_cyclic_line_adsl_longterm_file();
int trace_write_new_sync_line_vdsl_longterm_file();
int trace_write_new_sync_line_adsl_longterm_file();
void trace_init_vdsl_longterm_cyclic_data();
void trace_init_adsl_longterm_cyclic_data();
void trace_init_vdsl_longterm_sync_data();
void trace_init_adsl_longterm_sync_data();
// The Maxbits value of a line mode (ADSL operating mode or VDSL profile) and its tone count; 0
// tones for "UNKNOWN".
const char *trace_longterm_maxbits(uint32_t mode, uint8_t id, uint16_t *tones);

// The database writers (no caller in the system): each posts one line of the database's line
// protocol to http://127.0.0.1:8086/write?db=longterm&precision=s and returns the code of the answer
// (trace_longterm_db_code). A record line: "<measurement>,<tag> ", one field per included entry of
// the table (values little-endian in the record; a value at or above the entry's limit is left
// out), a blank and the time in seconds; a per-tone line: "<measurement>,<tag> ",
// "<letter>%04u=<value>" per tone, a blank and the time. The line builders return the line's
// length, -1 when it does not fit out.
enum LONGTERM_DB_TYPE : uint8_t {
  LONGTERM_DB_U8 = 0, LONGTERM_DB_U16 = 1, LONGTERM_DB_U32 = 2, LONGTERM_DB_QUOTIENT = 4, LONGTERM_DB_END = 5,
};
struct LONGTERM_DB_FIELD_TYPE {
  char acFormat[40];
  uint8_t bInclude;
  int8_t cSigned;
  uint32_t dwDivisor;
  uint16_t wOffset, wSize;
  uint32_t dwLimit;
  uint8_t bType;
};
extern const LONGTERM_DB_FIELD_TYPE a1tLongtermDbAdslCyclic[];
extern const LONGTERM_DB_FIELD_TYPE a1tLongtermDbVdslCyclic[];
extern const LONGTERM_DB_FIELD_TYPE a1tLongtermDbVdslSync[];
extern const LONGTERM_DB_FIELD_TYPE a1tLongtermDbAdslSync[];
int trace_longterm_db_record_line(const char *measurement, const char *tag, const LONGTERM_DB_FIELD_TYPE *table,
                                  const uint8_t *record, std::size_t record_size, uint32_t now, char *out,
                                  std::size_t size);
// How a tone's value is read and written: one byte as it is or in tenths, two bytes (signed,
// little- or big-endian) in tenths.
enum LONGTERM_DB_TONE_FORM : uint8_t {
  LONGTERM_DB_TONE_PLAIN, LONGTERM_DB_TONE_TENTHS, LONGTERM_DB_TONE_S16_LE, LONGTERM_DB_TONE_S16_BE,
};
int trace_longterm_db_tones_line(const char *measurement, const char *tag, char letter, const uint8_t *values,
                                 unsigned tones, LONGTERM_DB_TONE_FORM form, uint32_t now, char *out, std::size_t size);
int trace_longterm_db_tone_line(const char *measurement, const char *tag, char letter, const uint8_t *values,
                                unsigned tones, bool tenths, uint32_t now, char *out, std::size_t size);
// The code of the database's answer: a failed transfer 16; status 500 the time-out code 500, above
// 500 16; 400..499 6 (not reachable); any other 0.
int trace_longterm_db_code(bool transferred, int transfer_error, long status);
// Posts one line to the database (at most 5 s), the answer's body discarded by the callback.
int trace_longterm_db_send(const char *line);
size_t trace_longterm_db_write_callback(char *data, size_t size, size_t n, void *user);
// The writers of the staged records and per-tone blocks.
int trace_write_new_cyclic_line_vdsl_longterm_db();
int trace_write_new_sync_line_vdsl_longterm_db();
int trace_write_new_bpt_line_vdsl_longterm_db();
int trace_write_new_snr_line_vdsl_longterm_db();
int trace_write_new_qln_line_vdsl_longterm_db();
int trace_write_new_hlog_line_vdsl_longterm_db();
int trace_write_new_cyclic_line_adsl_longterm_db();
int trace_write_new_sync_line_adsl_longterm_db();
int trace_write_new_bpt_line_adsl_longterm_db();
int trace_write_new_snr_line_adsl_longterm_db();
int trace_write_new_qln_line_adsl_longterm_db();
int trace_write_new_hlog_line_adsl_longterm_db();

// Export to USB storage (trace_export.cpp).
int trace_export_unmount();
void trace_export_handle_mass_storage_logout();
int trace_create_dir(const char *device_path);
uint32_t get_trace_longterm_subfolger_error();
int trace_longterm_create_subfolder();
int trace_longterm_export_check_mass_storage(const char *device_path);
int trace_mount(const char *source, const char *target, const char *fstype, unsigned long flags);
int trace_chown(const char *device_path, const char *user);
