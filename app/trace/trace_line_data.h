// The line data that trace_ctrl keeps of the traced line: the ADSL, VDSL and SHDSL records that the
// xDSL indications fill, the per-tone records with their reassembly buffers, the copper-box cells,
// and the preformatted text blocks of the CSV data file. All of it is part of the trace block.
//
// Byte order: the ADSL status records, the ADSL extra status and the 16- and 32-bit SHDSL pair
// fields are kept most significant byte first; VDSL records and the per-tone records are kept as
// the indications carry them (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trace/trace_longterm.h"

// ---- xDSL records ----
inline constexpr std::size_t TRACE_ADSL_STATUS_SIZE = 104;
inline constexpr std::size_t TRACE_VDSL_STATUS_SIZE = 221;
inline constexpr std::size_t TRACE_TONE_HEAD = 54;  // head byte, 10 band entries of 5, u16, group size
inline constexpr std::size_t TRACE_TONE_GROUP_AT = 53;
inline constexpr std::size_t TRACE_BITS_SIZE = 2102;
inline constexpr std::size_t TRACE_SNR_SIZE = 4150;
inline constexpr std::size_t TRACE_QLN_SIZE = 4150;
inline constexpr std::size_t TRACE_HLOG_SIZE = 8246;
inline constexpr unsigned TRACE_ADSL_TONES = 512;
inline constexpr unsigned TRACE_VDSL_TONES = 4096;
inline constexpr unsigned TRACE_PIECE_MAX = 256;  // bytes of a per-tone piece that more pieces follow
inline constexpr uint8_t TRACE_UP = 0;
inline constexpr uint8_t TRACE_DOWN = 1;

enum TRACE_TONE_KIND : uint8_t { TRACE_TONE_BITS, TRACE_TONE_SNR, TRACE_TONE_QLN, TRACE_TONE_HLOG, TRACE_TONE_KINDS };
inline constexpr std::size_t TRACE_TONE_SIZE[TRACE_TONE_KINDS] = {TRACE_BITS_SIZE, TRACE_SNR_SIZE, TRACE_QLN_SIZE,
                                                                   TRACE_HLOG_SIZE};

// A per-tone record and the buffer its pieces are put together in.
struct TRACE_TONES_TYPE {
  uint8_t abBits[TRACE_BITS_SIZE];
  uint8_t abSnr[TRACE_SNR_SIZE];
  uint8_t abQln[TRACE_QLN_SIZE];
  uint8_t abHlog[TRACE_HLOG_SIZE];
  uint8_t abBitsPieces[TRACE_BITS_SIZE];
  uint8_t abSnrPieces[TRACE_SNR_SIZE];
  uint8_t abQlnPieces[TRACE_QLN_SIZE];
  uint8_t abHlogPieces[TRACE_HLOG_SIZE];
};

struct TRACE_ADSL_DATA_TYPE {
  uint8_t bOpenMode;
  uint8_t a2abStatus[2][TRACE_ADSL_STATUS_SIZE];  // [TRACE_UP], [TRACE_DOWN]
  uint8_t abExtraStatus[24];                      // six u32
  TRACE_TONES_TYPE tTones;
  uint16_t wResyncCounter;
  int32_t lResetCounter;
  uint32_t dwPreset;
};

struct TRACE_VDSL_DATA_TYPE {
  uint8_t a2abStatus[2][TRACE_VDSL_STATUS_SIZE];
  uint8_t abBand[5];         // band plan, DSL profile id, three more bytes
  uint8_t abBandMore[4];
  uint16_t wBandWord;
  uint8_t abResync[4];       // VDSL resync counter (indication 1)
  uint8_t abResyncNext[4];   // the word that follows it
  uint32_t dwEventCounter;   // indications 45
  uint32_t dwPreset;
  TRACE_TONES_TYPE tTones;
};

// ---- SHDSL ----
inline constexpr uint8_t TRACE_SHDSL_PAIRS = 4;
inline constexpr std::size_t TRACE_SHDSL_PAIR_SIZE = 28;
inline constexpr uint8_t TRACE_SHDSL_ALL_PAIRS = 4;
inline constexpr std::size_t TRACE_SHDSL_PAIR_OF_LINE_AT = 41;  // access profile byte 41 + 2 x line
inline constexpr std::size_t TRACE_SHDSL_SIDE_AT = 14;          // access profile byte: SHDSL mode
// Pair record fields.
inline constexpr std::size_t SHDSL_B_CHANNELS = 0, SHDSL_Z_CHANNELS = 1, SHDSL_BITRATE = 2, SHDSL_RESYNC = 4,
                             SHDSL_PERF_UNIT2 = 8, SHDSL_ERR_UNIT2 = 12, SHDSL_PERF_UNIT1 = 18, SHDSL_ERR_UNIT1 = 22;
// Inside an error block: ES, SES, CRC (u16), LOSWS, US.
inline constexpr std::size_t SHDSL_ES = 0, SHDSL_SES = 1, SHDSL_CRC = 2, SHDSL_LOSWS = 4, SHDSL_US = 5;

struct TRACE_SHDSL_DATA_TYPE {
  uint8_t bAnnex;
  uint8_t a2abPair[TRACE_SHDSL_PAIRS][TRACE_SHDSL_PAIR_SIZE];
  uint32_t a1dwSyncTime[TRACE_SHDSL_PAIRS];  // CLOCK_MONOTONIC s of the pair's showtime; 0 none
  uint8_t boSideCentral;                     // C columns before R
};

// ---- copper test box ----
inline constexpr uint16_t TRACE_WKB_TESTS = 31;
inline constexpr uint16_t TRACE_WKB_RESULTS = 42;
inline constexpr uint16_t TRACE_WKB_LINES = 5;
inline constexpr std::size_t TRACE_WKB_VALUE_SIZE = 13;  // s32 value, u8 decimals, u16 SI index, u16 status, 4 bytes
inline constexpr std::size_t TRACE_WKB_TEXT_MAX = 10;    // characters of a cell text
struct TRACE_WKB_CELL_TYPE {
  char acText[TRACE_WKB_TEXT_MAX + 2];  // text and NUL; the last 2 bytes keep the capacitance extra value
  uint8_t abValue[TRACE_WKB_VALUE_SIZE];
};
static_assert(sizeof(TRACE_WKB_CELL_TYPE) == 25);

struct TRACE_WKB_VERSION_TYPE {
  uint32_t dwSerialNumber;
  char acDate[16];
  char acVersion[16];
  uint16_t wBuild1;
  uint16_t wBuild2;
  uint8_t bHwId1;
  uint8_t bHwId2;
};

// ---- CSV text blocks ----
template <std::size_t N>
struct TRACE_CSV_BLOCK {
  uint32_t dwLength;
  char acText[N];
};
inline constexpr std::size_t TRACE_CSV_BIG = 750000;
inline constexpr std::size_t TRACE_CSV_TONES = 4096 * 10;

struct TRACE_CSV_TYPE {
  TRACE_CSV_BLOCK<TRACE_CSV_BIG> tTitle;
  TRACE_CSV_BLOCK<TRACE_CSV_BIG> tToneIndex;  // VDSL only
  TRACE_CSV_BLOCK<256> tDeviceVersion;
  TRACE_CSV_BLOCK<256> tWkbVersion;
  TRACE_CSV_BLOCK<256> tCopper;
  TRACE_CSV_BLOCK<64> tResistance;
  TRACE_CSV_BLOCK<256> tAdslStatus;
  TRACE_CSV_BLOCK<256> tAdslError;
  TRACE_CSV_BLOCK<1024> tVdslStatus;
  TRACE_CSV_BLOCK<256> tVdslError;
  TRACE_CSV_BLOCK<TRACE_CSV_TONES> a1tTone[TRACE_TONE_KINDS];
  TRACE_CSV_BLOCK<128> a1tShdslModem[TRACE_SHDSL_PAIRS];
  TRACE_CSV_BLOCK<128> a1tShdslPerf[TRACE_SHDSL_PAIRS];
  TRACE_CSV_BLOCK<128> a1tShdslError[TRACE_SHDSL_PAIRS];
};

// ---- XML text blocks (the XML form of the data file) ----
inline constexpr std::size_t TRACE_XML_TONE_ENTRY_MAX = 64;  // one TONE_INDEX and VALUE pair
inline constexpr std::size_t TRACE_XML_ADSL_TONES = TRACE_ADSL_TONES * TRACE_XML_TONE_ENTRY_MAX + 128;
inline constexpr std::size_t TRACE_XML_VDSL_TONES = TRACE_VDSL_TONES * TRACE_XML_TONE_ENTRY_MAX + 128;

struct TRACE_XML_TYPE {
  TRACE_CSV_BLOCK<1024> tHead;         // declaration, root, LINE
  TRACE_CSV_BLOCK<1024> tZelvoVersion;
  TRACE_CSV_BLOCK<1024> tWkbVersion;
  TRACE_CSV_BLOCK<2048> tWkb;
  TRACE_CSV_BLOCK<2048> tAdslStatus;
  TRACE_CSV_BLOCK<1024> tAdslError;
  TRACE_CSV_BLOCK<TRACE_XML_ADSL_TONES> a1tAdslTone[TRACE_TONE_KINDS];
  TRACE_CSV_BLOCK<8192> tVdslStatus;
  TRACE_CSV_BLOCK<1024> tVdslError;
  TRACE_CSV_BLOCK<TRACE_XML_VDSL_TONES> a1tVdslTone[TRACE_TONE_KINDS];
};

enum TRACE_CSV_LAYOUT : uint8_t { TRACE_CSV_NONE, TRACE_CSV_ADSL, TRACE_CSV_VDSL, TRACE_CSV_SHDSL, TRACE_CSV_COPPER };

struct TRACE_LINE_DATA_TYPE {
  TRACE_ADSL_DATA_TYPE tAdsl;
  TRACE_VDSL_DATA_TYPE tVdsl;
  TRACE_SHDSL_DATA_TYPE tShdsl;
  uint32_t dwLineSyncState;
  uint32_t dwLineSyncTime;  // CLOCK_MONOTONIC s of the xDSL line's last showtime; 0 not in sync
  char acTracedAddress[16];
  char acDataFileName[60];
  char acDataFilePath[60];
  char acDataFileDate[60];
  TRACE_WKB_CELL_TYPE a3tWkb[TRACE_WKB_TESTS][TRACE_WKB_RESULTS][TRACE_WKB_LINES];
  TRACE_WKB_VERSION_TYPE tWkbVersion;
  uint8_t bCsvLayout;       // TRACE_CSV_LAYOUT of the data file
  uint8_t boDataChanged;    // set by every proxy and layout set-up, cleared by the writer
  uint8_t boDataFileWanted; // the web server asked for the data file
  uint8_t a1boKind[4];      // data-file choice: ADSL, VDSL, SHDSL, copper
  uint8_t a1boShdslKind[4]; // SHDSL ATM, EFM, auto, profile byte 1
  TRACE_CSV_TYPE tCsv;
  TRACE_XML_TYPE tXml;
  TRACE_LONGTERM_TYPE tLongterm;
};

// Monotonic seconds, as the sync times keep them.
uint32_t trace_monotonic_s();

// The SHDSL line position's wire pair from the selected access profile (0..3); a value above 3
// keeps the pair of the previous position (position 0: pair 0).
uint8_t trace_shdsl_pair_of_line(uint8_t line);

// The line-data part of the block: presets.
void trace_line_data_preset();

// CSV cell formatters (the trace_csv_alter_* family), called by the proxies.
void trace_csv_alter_zelvo_version_data();
void trace_csv_alter_wkb_version_data();
void trace_csv_alter_wkb_data();
void trace_csv_alter_wkb_extra_data();
void trace_csv_alter_adsl_status_info();
void trace_csv_alter_adsl_error_cnt_state();
void trace_csv_alter_vdsl_status_info();
void trace_csv_alter_vdsl_error_cnt_state();
void trace_csv_build_vdsl_tone_header();
void trace_csv_alter_tones(uint8_t kind, bool vdsl);
void trace_csv_alter_shdsl_modem_info(uint8_t pair);
void trace_csv_alter_shdsl_performance_stat(uint8_t pair);
void trace_csv_alter_shdsl_error_stat(uint8_t pair);

// The XML form's formatters (the trace_xml_alter_* family); trace_xml_alter_all builds the
// document head, runs every one of them and sets the data-changed flag.
void trace_xml_alter_zelvo_version_data();
void trace_xml_alter_wkb_version_data();
void trace_xml_alter_wkb_data();
void trace_xml_alter_adsl_status_info();
void trace_xml_alter_adsl_error_cnt_state();
void trace_xml_alter_adsl_bitspt();
void trace_xml_alter_adsl_snrpt();
void trace_xml_alter_adsl_qlnpt();
void trace_xml_alter_adsl_hlogpt();
void trace_xml_alter_vdsl_status_info();
void trace_xml_alter_vdsl_error_cnt_state();
void trace_xml_alter_vdsl_bitspt();
void trace_xml_alter_vdsl_snrpt();
void trace_xml_alter_vdsl_qlnpt();
void trace_xml_alter_vdsl_hlogpt();
void trace_xml_alter_all();

void trace_init_adsl_csv_file();
void trace_init_vdsl_csv_file();
void trace_init_shdsl_csv_file(uint8_t flag, uint8_t modem, uint8_t all);
void trace_init_copper_csv_file();

// Formatters of tenths into out (at least 32 bytes): "NA" for a not-available value, else sign,
// whole part, tenth and unit.
void trace_write_xdsl_data_file_add_signed_short_int(int16_t value, char *out, const char *unit);
void trace_write_xdsl_data_file_add_signed_long_int(int32_t value, char *out, const char *unit);

// Id texts; an id without an entry reads "unknown".
const char *trace_shdsl_wire_pair_id_to_str(uint8_t id);
const char *trace_shdsl_annex_id_to_str(uint8_t id);
const char *trace_open_mode_id_to_str(uint8_t id);
const char *trace_dsl_profile_id_to_str(uint8_t id);

// The SHDSL pair proxies.
void trace_alter_shdsl_modem_info_proxy(uint8_t pair);
void trace_alter_shdsl_performance_stat_proxy(uint8_t pair);
void trace_alter_shdsl_error_stat_proxy(uint8_t pair);
void trace_alter_adsl_error_cnt_sec_state_proxy();
void trace_alter_vdsl_error_cnt_sec_state_proxy();

// The long-term trace's collectors, which the proxies call while the long-term switch is set.
enum TRACE_LONGTERM_COLLECTOR : uint8_t {
  LT_ADSL_STATUS, LT_ADSL_ERROR, LT_ADSL_ERROR_SEC, LT_ADSL_TONES, LT_VDSL_STATUS, LT_VDSL_ERROR, LT_VDSL_ERROR_SEC,
  LT_VDSL_TONES,
};
void trace_longterm_collect(TRACE_LONGTERM_COLLECTOR what, uint8_t tone_kind);
