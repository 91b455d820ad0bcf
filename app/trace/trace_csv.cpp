// The CSV data file of the traced line under /home/www: one snapshot of the line's latest values,
// rewritten as a whole on the 2-second timer when something changed. Each value update
// re-formats only its own text block; the writer concatenates the blocks of the layout (ADSL,
// VDSL, SHDSL or the copper box alone).
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/id_str_func.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"
#include "trace/trace_text.h"

namespace {

// Both accessors reach into the single trace block through ptTrace, so every formatter and writer
// here works on the same state.
TRACE_LINE_DATA_TYPE &data() { return ptTrace->tData; }
TRACE_CSV_TYPE &csv() { return ptTrace->tData.tCsv; }

// ---- id tables ----
constexpr ID_STR_ENTRY_TYPE kWirePairs[] = {{0, 0, "4-5"}, {1, 0, "1-2"}, {2, 0, "3-6"}, {3, 0, "7-8"}, {0, 0, nullptr}};
constexpr ID_STR_ENTRY_TYPE kAnnexes[] = {{0, 0, "Annex A"},   {1, 0, "Annex B"},   {2, 0, "Annex F"},
                                          {3, 0, "Annex G"},   {4, 0, "Annex A/F"}, {5, 0, "Annex B/G"},
                                          {0, 0, nullptr}};
constexpr ID_STR_ENTRY_TYPE kOpenModes[] = {
    {0, 0, "not avail."},         {1, 0, "G.DMT"},            {2, 0, "G.Lite"},           {3, 0, "ANSI T1 413"},
    {4, 0, "unknown"},            {5, 0, "ETSI DTS"},         {6, 0, "G.992.1 Annex B"},  {7, 0, "unknown"},
    {8, 0, "ADSL 1 Annex A"},     {9, 0, "ADSL 1 Annex B"},   {11, 0, "ADSL 2 Annex A"},  {12, 0, "ADSL 2 Annex A/B"},
    {13, 0, "ADSL 2+ Annex A"},   {14, 0, "ADSL 2 Annex L"},  {15, 0, "ADSL 2 Annex C 1"}, {16, 0, "ADSL 2 Annex C 2"},
    {17, 0, "ADSL 2+ Annex C"},   {18, 0, "ADSL 2 Annex B"},  {19, 0, "ADSL 2+ Annex B"}, {20, 0, "ADSL 2 Annex I"},
    {21, 0, "ADSL 2 Annex J"},    {22, 0, "ADSL 2 Annex M"},  {23, 0, "G.992.1 Annex C"}, {24, 0, "G.992.2 Annex C"},
    {25, 0, "G.992.1 Annex I"},   {26, 0, "G.992.5 Annex I"}, {27, 0, "G.992.5 Annex J"}, {28, 0, "G.992.5 Annex M"},
    {29, 0, "G.992.2 Annex A"},   {30, 0, "ANSI T1 413 Annex A"}, {31, 0, "G.992.3 Annex A/L"},
    {32, 0, "ADSL 2 narrow"},     {0, 0, nullptr}};
constexpr ID_STR_ENTRY_TYPE kDslProfiles[] = {
    {0, 0, "DSL Profil 8a"},   {1, 0, "DSL Profil 8b"},    {2, 0, "DSL Profil 8c"},     {3, 0, "DSL Profil 8d"},
    {4, 0, "DSL Profil 12a"},  {5, 0, "DSL Profil 12b"},   {6, 0, "DSL Profil 17a"},    {7, 0, "DSL Profil 30a"},
    {8, 0, "DSL Profil 17b"},  {9, 0, "DSL Profile 35b"},  {10, 0, "DSL Profile 106a"}, {13, 0, "DSL Profile 212a"},
    {16, 0, "NA"},             {0, 0, nullptr}};

// An id for which str_of_id gives no text comes out as "unknown"; each table ends with an entry of
// null text.
const char *text_of(const ID_STR_ENTRY_TYPE *table, uint8_t id) {
  const char *s = str_of_id(table, id);
  return s != nullptr ? s : "unknown";
}

// ---- fixed titles ----
const char *const kCopperTitles =
    "U= A/GND ;U= B/GND;U= A/B;U~ A/GND;U~ B/GND;U~ A/B;ISO-R A/GND;ISO-R B/GND;ISO-R A/B;CAPA A/GND;CAPA B/GND;"
    "CAPA A/B;";
const char *const kTailTitles =
    "ZELVO type;ZELVO S/N;ZELVO SW version;ZELVO SW date;Wire Kit S/N;Wire Kit SW version;Wire Kit SW date;"
    "R A/GND;R B/GND;R A/B;";
const char *const kAdslTitles =
    "IP address;xDSL mode;showtime;Resync counter;ATM DOWN;ATM UP;Att. ATM DOWN;Att. ATM UP;ATTENU. DOWN;ATTENU. UP;"
    "SNR mar. DOWN;SNR mar. UP;FEC DOWN;FEC UP;HEC DOWN ;HEC UP;CRC DOWN;CRC UP;Reset counter DOWN;Reset counter UP;";
const char *const kVdslTitles =
    "IP address;xDSL mode;DSL profile;showtime;Resync counter;Bitrate DOWN;Bitrate UP;Att. Bitrate DOWN;"
    "Att. Bitrate UP;Rel. Cap. DOWN;Rel. Cap. UP;Int. Delay DOWN;Int. Delay UP;INP DOWN;INP UP;";
const char *const kVdslBandKinds[] = {"Band %d LATN DOWN;", "Band %d LATN UP;",      "Band %d SATN DOWN;",
                                      "Band %d SATN UP;",   "Band %d SNR mar. DOWN;", "Band %d SNR mar. UP;"};
const char *const kVdslTailTitles =
    "Act. Power Spec. Density DOWN;Act. Power Spec. Density UP;Act. Aggr. Trans. Power DOWN;"
    "Act. Aggr. Trans. Power UP;FEC DOWN;FEC UP;CRC DOWN;CRC UP;Reset counter DOWN;Reset counter UP;";
const char *const kToneTitles[TRACE_TONE_KINDS] = {"Bits/Tone;", "SNR/Tone;", "QLN/Tone;", "HLOG/Tone;"};
const char *const kShdslTitlesCr =
    "IP address;xDSL mode;Showtime;Resync counter;Wire pair;Bitrate;B Channel;Z Channel;SNR mar C;SNR mar R;SNR C;"
    "SNR R;Att. C;Att. R;Pwr C;Pwr R;CRC C;CRC R;LOSWS C;LOSWS R;ES C;ES R;SES C;SES R;US C;US R;";
const char *const kShdslTitlesRc =
    "IP address;xDSL mode;Showtime;Resync counter;Wire pair;Bitrate;B Channel;Z Channel;SNR mar R;SNR mar C;SNR R;"
    "SNR C;Att. R;Att. C;Pwr R;Pwr C;CRC R;CRC C;LOSWS R;LOSWS C;ES R;ES C;SES R;SES C;US R;US C;";

// The cells before the tone columns are 12 copper cells plus the 20 ADSL cells of row 2 (address,
// mode, showtime, resync, 8 status, 6 error and 2 reset-counter cells), so row 3's tone values sit
// under their titles.
constexpr unsigned ADSL_EMPTY_CELLS = 32;
// 12 copper cells plus 55 VDSL cells: 5 leading cells, 44 status cells and 6 error cells.
constexpr unsigned VDSL_EMPTY_CELLS = 67;
constexpr uint8_t SHDSL_LINES = 4;
// Naming byte values: 0 gives the fixed name data.csv, 8 an address with dashes, and any other
// value an address with spaces.
constexpr uint8_t NAMING_FIXED = 0;
constexpr uint8_t NAMING_DASHES = 8;
constexpr unsigned NAMING_AT = 59;  // device configuration: the byte after the software date
constexpr unsigned VL_PROTOCOL_AT = 54, VL_IP_MODE_AT = 63, VL_STATIC_ADDRESS_AT = 64;
constexpr unsigned DHCP_ADDRESS_AT = 3, PPP_ADDRESS_AT = 0;

// Copper cells in title order: wire combinations A/GND, B/GND, A/B.
constexpr uint8_t kWireOrder[] = {1, 3, 0};
// Index pairs into a3tWkb, one per measurement (U=, U~, ISO-R, CAPA). With the three wires of
// kWireOrder they give the 12 cells under kCopperTitles.
constexpr uint8_t kCopperCells[][2] = {{0, 0}, {1, 0}, {4, 2}, {5, 3}};

// A value that trace_na32 marks as not available gives the NA cell; any other value uses the
// caller's format, which carries its own separator.
void add_u32(TRACE_CSV_BLOCK<256> &b, uint32_t v, const char *format) {
  if (trace_na32(v)) {
    trace_text_add(b, "NA;");
  } else {
    trace_text_add(b, format, v);
  }
}

// Counter cells: each counter of the status records, downstream then upstream. The ADSL records
// keep their values most significant byte first, the VDSL records as received.
template <std::size_t N>
void counter_cells(TRACE_CSV_BLOCK<256> &b, const uint8_t (&status)[2][N], std::initializer_list<unsigned> offsets,
                   uint32_t (*get)(const void *)) {
  // Each formatter resets its block first, so its cells replace the old ones instead of adding to
  // them.
  trace_text_reset(b);
  for (unsigned at : offsets) {
    // For each offset, the downstream cell comes before the upstream one: ADSL offsets 76, 72, 68
    // give the FEC, HEC and CRC pairs in title order.
    for (uint8_t side : {TRACE_DOWN, TRACE_UP}) add_u32(b, get(&status[side][at]), "%d;");
  }
}

template <std::size_t N>
void add_short(TRACE_CSV_BLOCK<N> &b, int16_t v, const char *unit) {
  char cell[40];
  // The formatters write at most 32 bytes, inside the 40-byte cell.
  trace_write_xdsl_data_file_add_signed_short_int(v, cell, unit);
  trace_text_add(b, "%s;", cell);
}

template <std::size_t N>
void add_long(TRACE_CSV_BLOCK<N> &b, int32_t v, const char *unit) {
  char cell[40];
  trace_write_xdsl_data_file_add_signed_long_int(v, cell, unit);
  trace_text_add(b, "%s;", cell);
}

// Per-tone cells.
void tone_cells(TRACE_CSV_BLOCK<TRACE_CSV_TONES> &b, uint8_t kind, const TRACE_TONES_TYPE &t, unsigned n) {
  trace_text_reset(b);
  char value[16];
  for (unsigned i = 0; i < n; ++i) {
    trace_tone_value_text(kind, t, i, value);
    trace_text_add(b, "%s;", value);
  }
}

// A sync time of 0 means no showtime. Otherwise the cell shows h:mm:ss since the sync, with hours
// wrapping at 256: 3725 s gives 1:02:05. now and sync must come from the same clock.
void showtime_cell(char *out, std::size_t size, uint32_t sync, uint32_t now) {
  if (sync == 0) {
    snprintf(out, size, "NA");
    return;
  }
  const uint32_t s = now - sync;
  snprintf(out, size, "%u:%02u:%02u", (s / 3600) % 256, (s / 60) % 60, s % 60);
}

// ---- the writer ----
void out_tail() {
  // The device version, copper-box version and resistance cells end every data row.
  trace_out(csv().tDeviceVersion);
  trace_out(csv().tWkbVersion);
  trace_out(csv().tResistance);
  trace_out("\n");
}
void out_empty(unsigned cells) {
  for (unsigned i = 0; i < cells; ++i) trace_out(";");
}

// Row 1 of the xDSL layouts and the copper cells that start row 2.
void title_row_and_copper() {
  trace_out(kCopperTitles);
  trace_out(csv().tTitle);
  trace_out(kTailTitles);
  trace_out("\n");
  // Row 2 starts with the copper cells, under the copper titles.
  trace_out(csv().tCopper);
}

// The tone index and the tail close row 2; the per-tone values, behind the empty status cells,
// make row 3.
void tone_rows(unsigned empty_cells) {
  // The tone index and the tail values close row 2 under the tone and tail titles of row 1. Row 3
  // then pads the status columns with empty cells, so its values line up with the index.
  trace_out(csv().tToneIndex);
  out_tail();
  out_empty(empty_cells);
  for (const auto &b : csv().a1tTone) trace_out(b);
  trace_out("\n");
}

// Row 1 holds the titles, row 2 the line's current values and row 3 the per-tone values.
void write_adsl(uint32_t now) {
  const TRACE_LINE_DATA_TYPE &d = data();
  char cell[32];
  title_row_and_copper();
  trace_outf("%s;%s;", d.acTracedAddress, trace_open_mode_id_to_str(d.tAdsl.bOpenMode));
  showtime_cell(cell, sizeof cell, d.dwLineSyncTime, now);
  trace_outf("%s;%u;", cell, d.tAdsl.wResyncCounter);
  trace_out(csv().tAdslStatus);
  trace_out(csv().tAdslError);
  trace_outf("%d;%d;", d.tAdsl.lResetCounter, d.tAdsl.lResetCounter);
  tone_rows(ADSL_EMPTY_CELLS);
}

void write_vdsl(uint32_t now) {
  const TRACE_LINE_DATA_TYPE &d = data();
  char cell[32];
  title_row_and_copper();
  // The DSL profile text comes from abBand[1] of the VDSL data.
  trace_outf("%s;%s;%s;", d.acTracedAddress, "VDSL2", trace_dsl_profile_id_to_str(d.tVdsl.abBand[1]));
  showtime_cell(cell, sizeof cell, d.dwLineSyncTime, now);
  // The resync counter is kept as four little-endian bytes and printed signed.
  trace_outf("%s;%d;", cell, static_cast<int32_t>(get_le32(d.tVdsl.abResync)));
  trace_out(csv().tVdslStatus);
  trace_out(csv().tVdslError);
  tone_rows(VDSL_EMPTY_CELLS);
}

void write_shdsl(uint32_t now) {
  const TRACE_LINE_DATA_TYPE &d = data();
  // The empty first title sits over the column of the line labels L1 to L4.
  trace_out(";");
  trace_out(kCopperTitles);
  // The side picks the column order of the SHDSL titles, the same order the performance and error
  // formatters use: central puts C before R, otherwise R comes before C.
  trace_out(d.tShdsl.boSideCentral != 0 ? kShdslTitlesCr : kShdslTitlesRc);
  trace_out(kTailTitles);
  trace_out("\n");
  for (uint8_t line = 0; line < SHDSL_LINES; ++line) {
    // Each of the four lines reads the blocks of the pair that trace_shdsl_pair_of_line gives it.
    const uint8_t pair = trace_shdsl_pair_of_line(line);
    trace_outf("L%d;", line + 1);
    trace_out(csv().tCopper);
    if (d.tShdsl.a1dwSyncTime[line] != 0) {
      char cell[32];
      showtime_cell(cell, sizeof cell, d.tShdsl.a1dwSyncTime[line], now);
      trace_outf("%s;%s;%s;", d.acTracedAddress, trace_shdsl_annex_id_to_str(d.tShdsl.bAnnex), cell);
    } else {
      // A line with no sync time gets NA for address, annex and showtime, so it keeps its three
      // cells.
      trace_out("NA;NA;NA;");
    }
    trace_out(csv().a1tShdslModem[pair]);
    trace_out(csv().a1tShdslPerf[pair]);
    trace_out(csv().a1tShdslError[pair]);
    out_tail();
  }
}

// The copper layout has only copper and tail cells: one title row and one data row.
void write_copper() {
  trace_out(kCopperTitles);
  trace_out(kTailTitles);
  trace_out("\n");
  trace_out(csv().tCopper);
  out_tail();
}

// Marks the data as changed, so the next timer run writes the new layout even before any value
// changes.
void set_layout(uint8_t layout) {
  data().bCsvLayout = layout;
  data().boDataChanged = 1;
}

// Formats the copper, resistance and version blocks that every layout shares.
void format_common() {
  trace_csv_alter_wkb_data();
  trace_csv_alter_wkb_extra_data();
  trace_csv_alter_zelvo_version_data();
  trace_csv_alter_wkb_version_data();
}

// One index row repeated for each tone kind, each index being i times the group size: group 1
// gives 0;1;2;… and group 8 gives 0;8;16;….
void tone_index_row(unsigned n, unsigned group) {
  TRACE_CSV_BLOCK<TRACE_CSV_BIG> &b = csv().tToneIndex;
  trace_text_reset(b);
  for (unsigned k = 0; k < TRACE_TONE_KINDS; ++k) {
    for (unsigned i = 0; i < n; ++i) trace_text_add(b, "%u;", i * group);
  }
}

// Each kind's title is repeated once per tone, kind by kind, in the same order as the index row
// and the tone blocks.
void tone_titles(unsigned n) {
  for (const char *title : kToneTitles) {
    for (unsigned i = 0; i < n; ++i) trace_text_add(csv().tTitle, "%s", title);
  }
}

bool long_term_on() { return ptTrace->bLongTermEnable != 0; }

// Address and date parts of a data-file name.
void address_part(char *out_text, std::size_t size) {
  TRACE_TYPE &t = *ptTrace;
  TRACE_LINE_DATA_TYPE &d = data();
  // "unknown" stays when the line is out of range or its protocol or IP mode is not known; the
  // name part is then "unknown" too.
  snprintf(d.acTracedAddress, sizeof d.acTracedAddress, "unknown");
  const uint8_t *address = nullptr;
  if (t.bTracedVl < NOF_VIRTUAL_LINES) {
    // The virtual profile is read as bytes at fixed offsets: protocol 0 with IP mode 0 uses the
    // static address in the profile, mode 1 the DHCP data, and protocol 1 the PPP data.
    const auto *vl = reinterpret_cast<const uint8_t *>(&t.tConf.a1tVirtualProfile[t.bTracedVl]);
    const uint8_t protocol = vl[VL_PROTOCOL_AT];
    if (protocol == 0) {
      const uint8_t mode = vl[VL_IP_MODE_AT];
      if (mode == 0) {
        address = &vl[VL_STATIC_ADDRESS_AT];
      } else if (mode == 1) {
        address = &t.abDhcpData[DHCP_ADDRESS_AT];
      } else {
        error_report(7, 0, LOG_RED "Trace [Common] %s:" LOG_COL(40) "Unknown IP-Mode: %d" LOG_RESET,
                     "trace_create_data_file_file_name", mode);
      }
    } else if (protocol == 1) {
      address = &t.abPppData[PPP_ADDRESS_AT];
    } else {
      error_report(7, 0, LOG_RED "Trace [Common] %s:" LOG_COL(40) "Unknown protocol: %d" LOG_RESET,
                   "trace_create_data_file_file_name", protocol);
    }
  }
  if (address == nullptr) {
    snprintf(out_text, size, "%s", d.acTracedAddress);
    return;
  }
  snprintf(d.acTracedAddress, sizeof d.acTracedAddress, "%u.%u.%u.%u", address[0], address[1], address[2],
           address[3]);
  const bool dashes = reinterpret_cast<const uint8_t *>(&t.tConf.tDeviceConfig)[NAMING_AT] == NAMING_DASHES;
  snprintf(out_text, size, dashes ? "%u-%u-%u-%u" : "%u %u %u %u", address[0], address[1], address[2], address[3]);
}

uint8_t naming_byte() { return reinterpret_cast<const uint8_t *>(&ptTrace->tConf.tDeviceConfig)[NAMING_AT]; }

void date_text() {
  const TRACE_TYPE &t = *ptTrace;
  time_t now = time(nullptr);
  // bTimeZone picks the sign of the wTimeZone offset in seconds. With wTimeZone 3600, a nonzero
  // bTimeZone adds an hour and zero subtracts one, before localtime_r applies the local zone.
  now = t.bTimeZone != 0 ? now + t.wTimeZone : now - t.wTimeZone;
  tm local{};
  localtime_r(&now, &local);
  // 16 characters for a four-digit year, the width name_file allows.
  strftime(data().acDataFileDate, sizeof data().acDataFileDate, "%Y-%m-%d_%H-%M", &local);
}

void name_file(const char *address) {
  TRACE_LINE_DATA_TYPE &d = data();
  date_text();
  // Path and name are always set together; the path is the one that is written and removed.
  if (naming_byte() == NAMING_FIXED) {
    snprintf(d.acDataFilePath, sizeof d.acDataFilePath, "/home/www/data.csv");
    snprintf(d.acDataFileName, sizeof d.acDataFileName, "data.csv");
  } else if (address != nullptr) {
    // %.15s fits the longest dashed address, "255-255-255-255".
    snprintf(d.acDataFilePath, sizeof d.acDataFilePath, "/home/www/%.15s_%.16s.csv", address, d.acDataFileDate);
    snprintf(d.acDataFileName, sizeof d.acDataFileName, "%.15s_%.16s.csv", address, d.acDataFileDate);
  } else {
    snprintf(d.acDataFilePath, sizeof d.acDataFilePath, "/home/www/%.16s.csv", d.acDataFileDate);
    snprintf(d.acDataFileName, sizeof d.acDataFileName, "%.16s.csv", d.acDataFileDate);
  }
}

// Index 1 is used for the SHDSL layout and 0 for every other layout.
const char *const kWriteFailed[2] = {"Unable to write adsl data to csv file", "Unable to write shdsl data to csv file"};

}  // namespace

// ---- formatters ----
void trace_write_xdsl_data_file_add_signed_short_int(int16_t value, char *out_text, const char *unit) {
  // -32768 to -32764 mean not available. Other values are tenths: -125 gives "-12.5 db", and
  // working on the magnitude keeps -5 as "-0.5".
  if (value < -32763) {
    snprintf(out_text, 32, "NA");
    return;
  }
  const int magnitude = value < 0 ? -value : value;
  snprintf(out_text, 32, "%s%d.%.1d %s", value < 0 ? "-" : "", magnitude / 10, magnitude % 10, unit);
}

void trace_write_xdsl_data_file_add_signed_long_int(int32_t value, char *out_text, const char *unit) {
  // The 32-bit form of the same rule: -2147483648 to -2147483644 give NA, and 2345 gives "234.5
  // db".
  if (value < -2147483643) {
    snprintf(out_text, 32, "NA");
    return;
  }
  const long magnitude = value < 0 ? -static_cast<long>(value) : value;
  snprintf(out_text, 32, "%s%ld.%.1ld %s", value < 0 ? "-" : "", magnitude / 10, magnitude % 10, unit);
}

const char *trace_shdsl_wire_pair_id_to_str(uint8_t id) { return text_of(kWirePairs, id); }
const char *trace_shdsl_annex_id_to_str(uint8_t id) { return text_of(kAnnexes, id); }
const char *trace_open_mode_id_to_str(uint8_t id) { return text_of(kOpenModes, id); }
const char *trace_dsl_profile_id_to_str(uint8_t id) { return text_of(kDslProfiles, id); }

void trace_csv_alter_zelvo_version_data() {
  const DEVICE_CONFIG_TYPE &dc = ptTrace->tConf.tDeviceConfig;
  TRACE_CSV_BLOCK<256> &b = csv().tDeviceVersion;
  trace_text_reset(b);
  // The fixed-width fields are copied into zero-filled buffers one byte longer, so a full 20-byte
  // type or 8-byte date still ends with NUL.
  char type[21] = {};
  memcpy(type, dc.ab22, 20);
  trace_text_add(b, "%s;", type);
  add_u32(b, dc.dwSerialNumber.get(), "%u;");
  // The firmware version is shown as "a.b.c [w78-w80]".
  trace_text_add(b, "%u.%u.%u [%d-%d];", dc.abFwVersion[0], dc.abFwVersion[1], dc.abFwVersion[2], dc.w78.get(), dc.w80.get());
  char date[9] = {};
  memcpy(date, dc.ab51, 8);
  trace_text_add(b, "%s;", date);
}

void trace_csv_alter_wkb_version_data() {
  const TRACE_WKB_VERSION_TYPE &v = data().tWkbVersion;
  TRACE_CSV_BLOCK<256> &b = csv().tWkbVersion;
  trace_text_reset(b);
  add_u32(b, v.dwSerialNumber, "%u;");
  // A build number marked unavailable turns the whole version cell into NA; the date cell is still
  // added.
  if (trace_na16(v.wBuild1)) {
    trace_text_add(b, "NA;");
  } else {
    trace_text_add(b, "%.16s [%d-%d];", v.acVersion, v.wBuild1, v.wBuild2);
  }
  trace_text_add(b, "%.16s;", v.acDate);
}

void trace_csv_alter_wkb_data() {
  TRACE_CSV_BLOCK<256> &b = csv().tCopper;
  trace_text_reset(b);
  for (const auto &c : kCopperCells) {
    for (uint8_t wire : kWireOrder) trace_text_add(b, "%s;", data().a3tWkb[c[0]][c[1]][wire].acText);
  }
}

void trace_csv_alter_wkb_extra_data() {
  TRACE_CSV_BLOCK<64> &b = csv().tResistance;
  trace_text_reset(b);
  // Entry [3][2] holds the three values shown under R A/GND, R B/GND and R A/B.
  for (uint8_t wire : kWireOrder) trace_text_add(b, "%s;", data().a3tWkb[3][2][wire].acText);
}

void trace_csv_alter_adsl_status_info() {
  const TRACE_ADSL_DATA_TYPE &a = data().tAdsl;
  TRACE_CSV_BLOCK<256> &b = csv().tAdslStatus;
  const uint8_t *down = a.a2abStatus[TRACE_DOWN];
  const uint8_t *up = a.a2abStatus[TRACE_UP];
  trace_text_reset(b);
  // Big-endian fields per direction, in title order: ATM rate at 14, attainable rate at 8,
  // attenuation at 6 and SNR margin at 2, the last two in tenths of dB.
  for (const uint8_t *rec : {down, up}) add_u32(b, get_be32(&rec[14]), "%u kbit/s;");
  for (const uint8_t *rec : {down, up}) add_u32(b, get_be32(&rec[8]), "%u kbit/s;");
  for (const uint8_t *rec : {down, up}) add_short(b, static_cast<int16_t>(get_be16(&rec[6])), "db");
  for (const uint8_t *rec : {down, up}) add_short(b, static_cast<int16_t>(get_be16(&rec[2])), "db");
}

void trace_csv_alter_adsl_error_cnt_state() {
  counter_cells(csv().tAdslError, data().tAdsl.a2abStatus, {76u, 72u, 68u}, get_be32);
}

void trace_csv_alter_vdsl_status_info() {
  const TRACE_VDSL_DATA_TYPE &v = data().tVdsl;
  TRACE_CSV_BLOCK<1024> &b = csv().tVdslStatus;
  const uint8_t *sides[] = {v.a2abStatus[TRACE_DOWN], v.a2abStatus[TRACE_UP]};
  trace_text_reset(b);
  for (unsigned at : {0u, 90u}) {
    for (const uint8_t *rec : sides) {
      // The rates at offset 0 (bitrate) and 90 (attainable) are in bit/s and shown in kbit/s:
      // 100000000 gives "100000 kbit/s".
      const uint32_t bits = get_le32(&rec[at]);
      if (trace_na32(bits)) {
        trace_text_add(b, "NA;");
      } else {
        trace_text_add(b, "%u kbit/s;", bits / 1000);
      }
    }
  }
  // Relative capacity is in tenths of a percent: 875 gives "87.5 %".
  for (const uint8_t *rec : sides) add_short(b, static_cast<int16_t>(get_le16(&rec[102])), "%");
  for (const uint8_t *rec : sides) {
    const uint32_t d = get_le32(&rec[12]);
    if (trace_na32(d)) {
      trace_text_add(b, "NA;");
    } else {
      // Delay is in hundredths of a millisecond: 1205 gives "12.05 ms".
      trace_text_add(b, "%d.%.2d ms;", static_cast<int>(d / 100), static_cast<int>(d % 100));
    }
  }
  for (const uint8_t *rec : sides) {
    const uint32_t inp = get_le32(&rec[16]);
    if (trace_na32(inp)) {
      trace_text_add(b, "NA;");
    } else {
      // INP is in tenths: 25 gives "2.5".
      trace_text_add(b, "%d.%.1d;", static_cast<int>(inp / 10), static_cast<int>(inp % 10));
    }
  }
  // LATN at 54, SATN at 64 and SNR margin at 74 each hold five 16-bit bands. Downstream bands 0 to
  // 4 come before upstream, matching the band titles.
  for (unsigned at : {54u, 64u, 74u}) {
    for (const uint8_t *rec : sides) {
      for (unsigned band = 0; band < 5; ++band) add_short(b, static_cast<int16_t>(get_le16(&rec[at + 2 * band])), "db");
    }
  }
  // Power spectral density at 94 and aggregate transmit power at 98 are 32-bit values in tenths of
  // dB.
  for (unsigned at : {94u, 98u}) {
    for (const uint8_t *rec : sides) add_long(b, static_cast<int32_t>(get_le32(&rec[at])), "db");
  }
}

void trace_csv_alter_vdsl_error_cnt_state() {
  // Little-endian counters: FEC at 104, CRC at 108 and reset counter at 140, matching the VDSL
  // tail titles.
  counter_cells(csv().tVdslError, data().tVdsl.a2abStatus, {104u, 108u, 140u}, get_le32);
}

void trace_csv_build_vdsl_tone_header() {
  // The group size comes from the stored QLN record, so the QLN proxy rebuilds this header
  // whenever QLN values arrive.
  tone_index_row(TRACE_VDSL_TONES, data().tVdsl.tTones.abQln[TRACE_TONE_GROUP_AT]);
}

void trace_csv_alter_tones(uint8_t kind, bool vdsl) {
  const TRACE_TONES_TYPE &t = vdsl ? data().tVdsl.tTones : data().tAdsl.tTones;
  // The kind picks both the block and the value read; ADSL and VDSL differ only in the record and
  // the tone count.
  tone_cells(csv().a1tTone[kind], kind, t, vdsl ? TRACE_VDSL_TONES : TRACE_ADSL_TONES);
}

void trace_csv_alter_shdsl_modem_info(uint8_t pair) {
  const uint8_t *rec = data().tShdsl.a2abPair[pair];
  TRACE_CSV_BLOCK<128> &b = csv().a1tShdslModem[pair];
  trace_text_reset(b);
  // Five cells follow the showtime: resync, wire pair, bitrate, B channels and Z channels.
  const uint32_t resync = get_be32(&rec[SHDSL_RESYNC]);
  if (trace_na32(resync)) {
    trace_text_add(b, "NA;");
  } else {
    trace_text_add(b, "%u;", resync);
  }
  // The pair index is also its wire-pair id: pair 1 shows "1-2".
  trace_text_add(b, "%s;", trace_shdsl_wire_pair_id_to_str(pair));
  const uint16_t rate = get_be16(&rec[SHDSL_BITRATE]);
  if (trace_na16(rate)) {
    trace_text_add(b, "NA;");
  } else {
    trace_text_add(b, "%hu kbit/s;", rate);
  }
  for (std::size_t at : {SHDSL_B_CHANNELS, SHDSL_Z_CHANNELS}) {
    if (trace_na8(rec[at])) {
      trace_text_add(b, "NA;");
    } else {
      trace_text_add(b, "%hhu;", rec[at]);
    }
  }
}

void trace_csv_alter_shdsl_performance_stat(uint8_t pair) {
  const uint8_t *rec = data().tShdsl.a2abPair[pair];
  const bool central_first = data().tShdsl.boSideCentral != 0;
  // The central side reads unit 1 before unit 2, the order of the C-before-R titles.
  const std::size_t first = central_first ? SHDSL_PERF_UNIT1 : SHDSL_PERF_UNIT2;
  const std::size_t second = central_first ? SHDSL_PERF_UNIT2 : SHDSL_PERF_UNIT1;
  TRACE_CSV_BLOCK<128> &b = csv().a1tShdslPerf[pair];
  trace_text_reset(b);
  // Four signed byte values per unit, interleaved by unit: SNR margin, SNR, attenuation, then
  // power, the last in dBm. A value of 5 gives "+5 db".
  for (unsigned value = 0; value < 4; ++value) {
    for (std::size_t unit : {first, second}) {
      const auto v = static_cast<int8_t>(rec[unit + value]);
      if (trace_na_s8(v)) {
        trace_text_add(b, "NA;");
      } else {
        trace_text_add(b, value == 3 ? "%+hhd dBm;" : "%+hhd db;", v);
      }
    }
  }
}

void trace_csv_alter_shdsl_error_stat(uint8_t pair) {
  const uint8_t *rec = data().tShdsl.a2abPair[pair];
  const bool central_first = data().tShdsl.boSideCentral != 0;
  const std::size_t first = central_first ? SHDSL_ERR_UNIT1 : SHDSL_ERR_UNIT2;
  const std::size_t second = central_first ? SHDSL_ERR_UNIT2 : SHDSL_ERR_UNIT1;
  TRACE_CSV_BLOCK<128> &b = csv().a1tShdslError[pair];
  trace_text_reset(b);
  for (std::size_t unit : {first, second}) {
    // Each unit's 16-bit CRC comes first, then the one-byte LOSWS, ES, SES and US counts per unit.
    const uint16_t crc = get_be16(&rec[unit + SHDSL_CRC]);
    if (trace_na16(crc)) {
      trace_text_add(b, "NA;");
    } else {
      trace_text_add(b, "%d;", crc);
    }
  }
  for (std::size_t at : {SHDSL_LOSWS, SHDSL_ES, SHDSL_SES, SHDSL_US}) {
    for (std::size_t unit : {first, second}) {
      if (trace_na8(rec[unit + at])) {
        trace_text_add(b, "NA;");
      } else {
        trace_text_add(b, "%hhu;", rec[unit + at]);
      }
    }
  }
}

// ---- layouts ----
void trace_init_adsl_csv_file() {
  trace_text_reset(csv().tTitle);
  trace_text_add(csv().tTitle, "%s", kAdslTitles);
  // Titles and the tone index are built before the value blocks; the ADSL index uses group 1.
  tone_titles(TRACE_ADSL_TONES);
  tone_index_row(TRACE_ADSL_TONES, 1);
  set_layout(TRACE_CSV_ADSL);
  format_common();
  trace_csv_alter_adsl_status_info();
  trace_csv_alter_adsl_error_cnt_state();
  for (uint8_t k = 0; k < TRACE_TONE_KINDS; ++k) trace_csv_alter_tones(k, false);
}

void trace_init_vdsl_csv_file() {
  trace_text_reset(csv().tTitle);
  trace_text_add(csv().tTitle, "%s", kVdslTitles);
  for (const char *kind : kVdslBandKinds) {
    for (int band = 0; band < 5; ++band) trace_text_add(csv().tTitle, kind, band);
  }
  trace_text_add(csv().tTitle, "%s", kVdslTailTitles);
  tone_titles(TRACE_VDSL_TONES);
  set_layout(TRACE_CSV_VDSL);
  // The index uses whatever QLN group is stored at this moment.
  trace_csv_build_vdsl_tone_header();
  format_common();
  trace_csv_alter_vdsl_status_info();
  trace_csv_alter_vdsl_error_cnt_state();
  for (uint8_t k = 0; k < TRACE_TONE_KINDS; ++k) trace_csv_alter_tones(k, true);
}

void trace_init_shdsl_csv_file(uint8_t, uint8_t, uint8_t) {
  set_layout(TRACE_CSV_SHDSL);
  format_common();
  // Every pair's blocks are formatted before any update arrives.
  for (uint8_t pair = 0; pair < TRACE_SHDSL_PAIRS; ++pair) {
    trace_csv_alter_shdsl_modem_info(pair);
    trace_csv_alter_shdsl_performance_stat(pair);
    trace_csv_alter_shdsl_error_stat(pair);
  }
}

void trace_init_copper_csv_file() {
  set_layout(TRACE_CSV_COPPER);
  format_common();
}

void trace_init_data_file(uint8_t flag) {
  TRACE_TYPE &t = *ptTrace;
  // ADSL and VDSL follow the trace mode, SHDSL and copper follow the configuration. When none
  // applies, TRACE_CSV_NONE makes the writer skip.
  if (t.dwTraceMode == TRACE_MODE_ADSL) {
    trace_init_adsl_csv_file();
  } else if (t.dwTraceMode == TRACE_MODE_VDSL) {
    trace_init_vdsl_csv_file();
  } else if (shdsl_mode_is_configured()) {
    const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&t.tConf);
    const uint8_t side = ap != nullptr ? reinterpret_cast<const uint8_t *>(ap)[TRACE_SHDSL_SIDE_AT] : 0;
    // Side values 3 to 5 mean the central side; no selected profile counts as side 0, which is not
    // central.
    data().tShdsl.boSideCentral = side >= 3 && side <= 5 ? 1 : 0;
    init_shdsl_data_values(TRACE_SHDSL_ALL_PAIRS, flag != 0);
    trace_init_shdsl_csv_file(flag, 1, 1);
  } else if (copper_mode_is_configured()) {
    trace_init_copper_csv_file();
  } else {
    data().bCsvLayout = TRACE_CSV_NONE;
  }
}

// ---- names and the file ----
void trace_create_data_file_file_name() {
  char address[32];
  address_part(address, sizeof address);
  name_file(address);
}

void trace_create_data_file_without_vl_file_name() { name_file(nullptr); }

void trace_remove_data_file() {
  // There is nothing to remove before a name has been made.
  if (data().acDataFilePath[0] == '\0') return;
  unlink(root_path(data().acDataFilePath).c_str());
}

void trace_write_data_file() {
  TRACE_LINE_DATA_TYPE &d = data();
  // Writes only when something changed since the last write, a layout is set and the file has a
  // name.
  if (d.boDataChanged == 0 || d.bCsvLayout == TRACE_CSV_NONE || d.acDataFilePath[0] == '\0') return;
  const char *failed = kWriteFailed[d.bCsvLayout == TRACE_CSV_SHDSL ? 1 : 0];
  // Published by the web server: readable by all, written by trace_ctrl only.
  if (!trace_out_open(d.acDataFilePath)) {
    error_report(7, 0, LOG_RED "Trace [CSV] %s:" LOG_COL(40) "%s" LOG_RESET, "trace_write_data_file", failed);
    return;
  }
  // Monotonic seconds, the clock that showtime_cell compares the sync times with.
  const uint32_t now = trace_monotonic_s();
  switch (d.bCsvLayout) {
    case TRACE_CSV_ADSL:
      write_adsl(now);
      break;
    case TRACE_CSV_VDSL:
      write_vdsl(now);
      break;
    case TRACE_CSV_SHDSL:
      write_shdsl(now);
      break;
    default:
      write_copper();
      break;
  }
  // A failed close is logged, but the changed flag is still cleared, so the file waits for the
  // next change.
  if (!trace_out_close()) {
    error_report(7, 0, LOG_RED "Trace [CSV] %s:" LOG_COL(40) "%s" LOG_RESET, "trace_write_data_file", failed);
  }
  d.boDataChanged = 0;
}

void trace_data_file_setup() {
  TRACE_TYPE &t = *ptTrace;
  TRACE_LINE_DATA_TYPE &d = data();
  const bool shdsl = shdsl_mode_is_configured();
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&t.tConf);
  // Which layout applies and, for SHDSL, which variant; these are compared with the stored copies
  // to decide whether the file must start over.
  const uint8_t kinds[4] = {t.dwTraceMode == TRACE_MODE_ADSL, t.dwTraceMode == TRACE_MODE_VDSL, shdsl,
                            copper_mode_is_configured()};
  const uint8_t variants[4] = {
      static_cast<uint8_t>(shdsl && shdsl_mode_with_atm_is_configured()),
      static_cast<uint8_t>(shdsl && shdsl_mode_with_efm_is_configured()),
      static_cast<uint8_t>(shdsl && shdsl_mode_with_atm_efm_auto_is_configured()),
      static_cast<uint8_t>(shdsl && ap != nullptr ? reinterpret_cast<const uint8_t *>(ap)[1] : 0)};
  const bool changed = memcmp(kinds, d.a1boKind, sizeof kinds) != 0 || memcmp(variants, d.a1boShdslKind, 4) != 0;
  memcpy(d.a1boKind, kinds, sizeof kinds);
  memcpy(d.a1boShdslKind, variants, sizeof variants);
  const bool off = kinds[0] == 0 && kinds[1] == 0 && kinds[2] == 0 && kinds[3] == 0;
  if (!changed) {
    // When nothing changed, the timer is stopped only if no layout applies.
    if (off && t.boDataFileTimerRunning != 0) stop_trace_timer_data_file();
    return;
  }
  if (t.boDataFileTimerRunning != 0) stop_trace_timer_data_file();
  // With no layout, or no wanted data file, the old file stays in place and the timer stays
  // stopped.
  if (off || t.boDataFileActive == 0) return;
  // The old file is removed before the new name replaces its path.
  trace_remove_data_file();
  trace_create_data_file_without_vl_file_name();
  trace_init_data_file(1);
  // The previous setup's line values are cleared, so they show as NA until the line reports again.
  memset(d.tShdsl.a1dwSyncTime, 0, sizeof d.tShdsl.a1dwSyncTime);
  d.tShdsl.bAnnex = 255;
  snprintf(d.acTracedAddress, sizeof d.acTracedAddress, "NA");
  d.dwLineSyncTime = 0;
  start_trace_timer_data_file();
}

void start_trace_timer_data_file() {
  // The flag is kept in step with the timer, so setup can stop it without looking at the handle.
  start_timer(&ptTrace->tDataFileTimer, TRACE_DATA_FILE_S);
  ptTrace->boDataFileTimerRunning = 1;
}

void stop_trace_timer_data_file() {
  // stop_timer is called only on a running handle; the flag is cleared in any case.
  if (trace_timer_running(ptTrace->tDataFileTimer)) stop_timer(&ptTrace->tDataFileTimer);
  ptTrace->boDataFileTimerRunning = 0;
}

// ---- proxies: long-term collectors (while the switch is set), then the cells ----
#define TRACE_PROXY(name, collector, tone, cells) \
  void name() {                                   \
    if (long_term_on()) trace_longterm_collect(collector, tone); \
    cells;                                        \
    data().boDataChanged = 1;                     \
  }
// Each proxy first feeds the long-term collector while the switch is set, then reformats its cells
// and marks the file changed.
TRACE_PROXY(trace_alter_adsl_status_info_proxy, LT_ADSL_STATUS, 0, trace_csv_alter_adsl_status_info())
TRACE_PROXY(trace_alter_adsl_error_cnt_state_proxy, LT_ADSL_ERROR, 0, trace_csv_alter_adsl_error_cnt_state())
TRACE_PROXY(trace_alter_adsl_bitspt_proxy, LT_ADSL_TONES, TRACE_TONE_BITS, trace_csv_alter_tones(TRACE_TONE_BITS, false))
TRACE_PROXY(trace_alter_adsl_snrpt_proxy, LT_ADSL_TONES, TRACE_TONE_SNR, trace_csv_alter_tones(TRACE_TONE_SNR, false))
TRACE_PROXY(trace_alter_adsl_qlnpt_proxy, LT_ADSL_TONES, TRACE_TONE_QLN, trace_csv_alter_tones(TRACE_TONE_QLN, false))
TRACE_PROXY(trace_alter_adsl_hlogpt_proxy, LT_ADSL_TONES, TRACE_TONE_HLOG, trace_csv_alter_tones(TRACE_TONE_HLOG, false))
TRACE_PROXY(trace_alter_vdsl_status_info_proxy, LT_VDSL_STATUS, 0, trace_csv_alter_vdsl_status_info())
TRACE_PROXY(trace_alter_vdsl_error_cnt_state_proxy, LT_VDSL_ERROR, 0, trace_csv_alter_vdsl_error_cnt_state())
TRACE_PROXY(trace_alter_vdsl_bitspt_proxy, LT_VDSL_TONES, TRACE_TONE_BITS, trace_csv_alter_tones(TRACE_TONE_BITS, true))
TRACE_PROXY(trace_alter_vdsl_snrpt_proxy, LT_VDSL_TONES, TRACE_TONE_SNR, trace_csv_alter_tones(TRACE_TONE_SNR, true))
TRACE_PROXY(trace_alter_vdsl_qlnpt_proxy, LT_VDSL_TONES, TRACE_TONE_QLN,
            (trace_csv_build_vdsl_tone_header(), trace_csv_alter_tones(TRACE_TONE_QLN, true)))
TRACE_PROXY(trace_alter_vdsl_hlogpt_proxy, LT_VDSL_TONES, TRACE_TONE_HLOG, trace_csv_alter_tones(TRACE_TONE_HLOG, true))
#undef TRACE_PROXY

void trace_alter_adsl_error_cnt_sec_state_proxy() {
  // Per-second error counters feed only the long-term trace; the CSV has no cells for them, so the
  // changed flag stays as it is.
  if (long_term_on()) trace_longterm_collect(LT_ADSL_ERROR_SEC, 0);
}
void trace_alter_vdsl_error_cnt_sec_state_proxy() {
  if (long_term_on()) trace_longterm_collect(LT_VDSL_ERROR_SEC, 0);
}

void trace_alter_shdsl_modem_info_proxy(uint8_t pair) {
  // SHDSL updates have no long-term collector; they only reformat their cells and mark the file
  // changed.
  trace_csv_alter_shdsl_modem_info(pair);
  data().boDataChanged = 1;
}
void trace_alter_shdsl_performance_stat_proxy(uint8_t pair) {
  trace_csv_alter_shdsl_performance_stat(pair);
  data().boDataChanged = 1;
}
void trace_alter_shdsl_error_stat_proxy(uint8_t pair) {
  trace_csv_alter_shdsl_error_stat(pair);
  data().boDataChanged = 1;
}

void trace_alter_wkb_data_proxy() {
  // Copper and resistance cells both come from a3tWkb, so both are reformatted.
  trace_csv_alter_wkb_data();
  trace_csv_alter_wkb_extra_data();
  data().boDataChanged = 1;
}

void trace_alter_wkb_version_data_proxy() {
  trace_csv_alter_wkb_version_data();
  data().boDataChanged = 1;
}
