// The XML form of the data file for the copper box, ADSL and VDSL: the same values as the CSV
// form, rendered as XML fragments into text blocks of the trace block (trace_xml_alter_*), and
// three writers that put the blocks of one document into the data file. Nothing in the system
// selects this form; it is kept ready for a caller.
//
// Texts that come from the device record or the copper box (type, version and date texts) are
// escaped, so that the document stays well formed whatever they hold.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common_lib/configuration/source/model_designation.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"
#include "trace/trace_text.h"

namespace {

// A shortcut into the process-wide trace block; every alter function reads its values from there.
TRACE_LINE_DATA_TYPE &data() { return ptTrace->tData; }
TRACE_XML_TYPE &xml() { return ptTrace->tData.tXml; }

const char *const kNa = "NA";
// The precision "%.*s" takes the first depth tabs of this text, so a depth above 5 still indents
// by only 5 tabs.
const char *const kTabs = "\t\t\t\t\t";  // indentation of up to 5 levels

// Appends text (at most max bytes, up to a NUL) as XML character data: the markup characters as
// entities, bytes above 127 (the menu's ISO-8859-1) as character references, and control
// characters, which XML 1.0 does not allow, as "?".
template <std::size_t N>
void add_escaped(TRACE_CSV_BLOCK<N> &b, const char *text, std::size_t max) {
  // Stops at max or at a NUL, whichever comes first, so fixed fields without a terminator are read
  // no further than max. Each character goes through trace_text_add, which adds nothing once the
  // block is full.
  for (std::size_t i = 0; i < max && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '<':
        trace_text_add(b, "&lt;");
        break;
      case '>':
        trace_text_add(b, "&gt;");
        break;
      case '&':
        trace_text_add(b, "&amp;");
        break;
      case '"':
        trace_text_add(b, "&quot;");
        break;
      case '\'':
        trace_text_add(b, "&apos;");
        break;
      default:
        // The reference number is the byte itself, because ISO-8859-1 bytes equal their Unicode
        // code points: 0xB5 becomes "&#xB5;".
        if (c >= 0x80) {
          trace_text_add(b, "&#x%02X;", c);
        } else if (c < 0x20 || c == 0x7F) {
          trace_text_add(b, "?");
        } else {
          trace_text_add(b, "%c", c);
        }
        break;
    }
  }
}

// One element on a line of its own: <name>text</name>, the text escaped.
template <std::size_t N>
void element(TRACE_CSV_BLOCK<N> &b, unsigned depth, const char *name, const char *text,
             std::size_t max = 0xFFFF) {
  // At depth 3 this writes "\t\t\t<name>". The default max of 0xFFFF means the text is read up to
  // its NUL.
  trace_text_add(b, "%.*s<%s>", static_cast<int>(depth), kTabs, name);
  add_escaped(b, text, max);
  trace_text_add(b, "</%s>\n", name);
}

template <std::size_t N>
void open_tag(TRACE_CSV_BLOCK<N> &b, unsigned depth, const char *name) {
  trace_text_add(b, "%.*s<%s>\n", static_cast<int>(depth), kTabs, name);
}

template <std::size_t N>
void close_tag(TRACE_CSV_BLOCK<N> &b, unsigned depth, const char *name) {
  trace_text_add(b, "%.*s</%s>\n", static_cast<int>(depth), kTabs, name);
}

template <std::size_t N>
void u32_element(TRACE_CSV_BLOCK<N> &b, const char *name, uint32_t v) {
  // Values from 0xFFFFFFFB upward are written as "NA".
  char text[16];
  snprintf(text, sizeof text, "%u", v);
  element(b, 3, name, trace_na32(v) ? kNa : text);
}

// A rate in kbit/s, followed by its unit.
template <std::size_t N>
void rate_element(TRACE_CSV_BLOCK<N> &b, const char *name, uint32_t kbps, bool na) {
  char text[16];
  snprintf(text, sizeof text, "%u", kbps);
  element(b, 3, name, na ? kNa : text);
  element(b, 3, "UNIT", "kbps");
}

// Tenths of dB (or %) through the data file's formatters, "NA" included.
template <std::size_t N>
void short_element(TRACE_CSV_BLOCK<N> &b, unsigned depth, const char *name, int16_t v, const char *unit) {
  char text[40];
  // The formatter fills text, including its "NA" case; the 40 bytes must hold the result.
  trace_write_xdsl_data_file_add_signed_short_int(v, text, unit);
  element(b, depth, name, text);
}

template <std::size_t N>
void long_element(TRACE_CSV_BLOCK<N> &b, const char *name, int32_t v, const char *unit) {
  char text[40];
  trace_write_xdsl_data_file_add_signed_long_int(v, text, unit);
  element(b, 3, name, text);
}

// A per-tone list: TONE_INDEX and VALUE pairs of every tone.
template <std::size_t N>
void tone_list(TRACE_CSV_BLOCK<N> &b, uint8_t kind, const TRACE_TONES_TYPE &t, unsigned tones, unsigned group) {
  // Indexed by the TRACE_TONE_* kind, so kind must be below TRACE_TONE_KINDS.
  static const char *const names[TRACE_TONE_KINDS] = {"BITS_PER_TONE", "SNR_PER_TONE", "QLN_PER_TONE",
                                                      "HLOG_PER_TONE"};
  // The block is rebuilt from empty on each call, so old tone values never remain.
  trace_text_reset(b);
  open_tag(b, 3, names[kind]);
  char value[16];
  for (unsigned i = 0; i < tones; ++i) {
    trace_tone_value_text(kind, t, i, value);
    // The index is the tone number scaled by the group size: with group 8, list entry 3 is written
    // as TONE_INDEX 24.
    trace_text_add(b, "\t\t\t\t<TONE_INDEX>%u</TONE_INDEX>\n\t\t\t\t<VALUE>%s</VALUE>\n", i * group, value);
  }
  close_tag(b, 3, names[kind]);
}

// Copper groups: the cells of one measurement for the wire pairs A/B, A/GND, B/GND.
struct COPPER_GROUP {
  // bTest and bResult index a3tWkb. Each pair appears in the stored pairs of trace_wkb.cpp, so
  // these cells are filled by measurements.
  const char *pcName;
  uint8_t bTest;
  uint8_t bResult;
  const char *pcUnit;
};
constexpr COPPER_GROUP kCopperGroups[] = {
    {"UDC", 0, 0, "V"}, {"UAC", 1, 0, "V"}, {"C", 5, 3, "F"}, {"ISO", 4, 2, "Ohm"}, {"R", 3, 2, "Ohm"}};
// Indexes the wire dimension of a cell row. Index 2 is not written into the document.
constexpr uint8_t WIRE_AB = 0, WIRE_A_GND = 1, WIRE_B_GND = 3;

// Texts of the device record.
constexpr std::size_t VERSION_TEXT = 16;
// The software date of the device record is eight characters and has no terminator.
constexpr std::size_t DATE_TEXT = 8;

using WRITE_MEASURES = void (*)();

// One document into the data file: head, device (with the copper box's block when asked), the
// measurements.
void write_document(const char *fn, const char *failed, bool copper, WRITE_MEASURES measures) {
  TRACE_LINE_DATA_TYPE &d = data();
  // Only runs after trace_xml_alter_all has set the flag. The flag is cleared even when writing
  // failed, so a failed document is not written again until the next trace_xml_alter_all.
  if (d.boDataChanged == 0) return;
  if (!trace_out_open(d.acDataFilePath)) {
    error_report(7, 0, LOG_RED "Trace [XML] %s: " LOG_COL(40) "%s" LOG_RESET, fn, failed);
    return;
  }
  const TRACE_XML_TYPE &x = xml();
  // The order of the blocks forms the document. tHead opens the root and the LINE element, the
  // DEVICE element wraps the version blocks, and the root is closed at the end.
  trace_out(x.tHead);
  trace_out("\t<DEVICE>\n");
  trace_out(x.tZelvoVersion);
  if (copper) trace_out(x.tWkbVersion);
  trace_out("\t</DEVICE>\n");
  trace_out("<!-- Here the measurements should be shown with 1..n items -->\n");
  trace_out("\t<MEASURES>\n");
  // Writes the blocks of the measurement form. The ADSL and VDSL callbacks also close the element
  // that their status block opened.
  measures();
  trace_out("\t</MEASURES>\n</ZELVO_MEASUREMENT_DATA>\n");
  if (!trace_out_close()) error_report(7, 0, LOG_RED "Trace [XML] %s: " LOG_COL(40) "%s" LOG_RESET, fn, failed);
  d.boDataChanged = 0;
}

void copper_measures() { trace_out(xml().tWkb); }

// tAdslStatus opened the ADSL element; the closing tag is written here after the error and tone
// blocks.
void adsl_measures() {
  const TRACE_XML_TYPE &x = xml();
  trace_out(x.tAdslStatus);
  trace_out(x.tAdslError);
  for (const auto &b : x.a1tAdslTone) trace_out(b);
  trace_out("\t\t</ADSL>\n");
}

// tVdslStatus opened the VDSL element; the closing tag is written here after the error and tone
// blocks.
void vdsl_measures() {
  const TRACE_XML_TYPE &x = xml();
  trace_out(x.tVdslStatus);
  trace_out(x.tVdslError);
  for (const auto &b : x.a1tVdslTone) trace_out(b);
  trace_out("\t\t</VDSL>\n");
}

// Starts the document with the XML declaration and the open root element, which write_document
// closes.
void xml_head() {
  const TRACE_LINE_DATA_TYPE &d = data();
  auto &b = xml().tHead;
  trace_text_reset(b);
  trace_text_add(b, "<?xml version=\"1.0\"?>\n<ZELVO_MEASUREMENT_DATA>\n");
  trace_text_add(b, "\t\t<!-- Here it should be shown the line that has been measured. This must have at least on item "
                    "-->\n");
  open_tag(b, 1, "LINE");
  // An empty address or date is written as "NA". sizeof keeps the read inside the field.
  element(b, 2, "BRX", d.acTracedAddress[0] != '\0' ? d.acTracedAddress : kNa, sizeof d.acTracedAddress);
  element(b, 2, "SNAPSHOT", d.acDataFileDate[0] != '\0' ? d.acDataFileDate : kNa, sizeof d.acDataFileDate);
  close_tag(b, 1, "LINE");
}

}  // namespace

// The firmware numbers use "%2d", so firmware 3.5.12 prints "V3. 5.12." and the escaped 16-byte
// version text of ab62 follows it.
void trace_xml_alter_zelvo_version_data() {
  const DEVICE_CONFIG_TYPE &dc = ptTrace->tConf.tDeviceConfig;
  auto &b = xml().tZelvoVersion;
  trace_text_reset(b);
  open_tag(b, 2, "ZELVO");
  char version[VERSION_TEXT + 1] = {};
  // The zeroed buffer is one byte longer than the copy, so the text is always terminated.
  memcpy(version, dc.ab62, VERSION_TEXT);
  char text[64];
  snprintf(text, sizeof text, "V%d.%2d.%2d.", dc.abFwVersion[0], dc.abFwVersion[1], dc.abFwVersion[2]);
  trace_text_add(b, "\t\t\t<FIRMWARE>%s", text);
  add_escaped(b, version, VERSION_TEXT);
  trace_text_add(b, "</FIRMWARE>\n");
  element(b, 3, "SW-DATE", reinterpret_cast<const char *>(dc.ab51), DATE_TEXT);
  // A model id with no designation is written as "NA".
  const char *model = str_of_id(a1tModelDesignations, dc.bModelId);
  element(b, 3, "MODEL", model != nullptr ? model : kNa);
  // The hardware version is always "1." followed by the revision byte.
  snprintf(text, sizeof text, "1.%d", dc.bHwRevision);
  element(b, 3, "HW-VERSION", text);
  u32_element(b, "SERIALNO", dc.dwSerialNumber.get());
  close_tag(b, 2, "ZELVO");
}

void trace_xml_alter_wkb_version_data() {
  const TRACE_WKB_VERSION_TYPE &v = data().tWkbVersion;
  auto &b = xml().tWkbVersion;
  trace_text_reset(b);
  open_tag(b, 2, "COPPER");
  // A build number above 65530, such as the 0xFFFF set at init, shows the version as "NA".
  // Otherwise the version is written as the text followed by "[build1-build2]".
  if (trace_na16(v.wBuild1)) {
    element(b, 3, "SW-VERSION", kNa);
  } else {
    trace_text_add(b, "\t\t\t<SW-VERSION>");
    add_escaped(b, v.acVersion, sizeof v.acVersion);
    trace_text_add(b, " [%d-%d]</SW-VERSION>\n", v.wBuild1, v.wBuild2);
  }
  element(b, 3, "SW-DATE", v.acDate[0] != '\0' ? v.acDate : kNa, sizeof v.acDate);
  char text[16];
  snprintf(text, sizeof text, "%d.%d", v.bHwId1, v.bHwId2);
  // Both ids must be 250 or below; otherwise the version is "NA".
  element(b, 3, "HW-VERSION", trace_na8(v.bHwId1) || trace_na8(v.bHwId2) ? kNa : text);
  u32_element(b, "SERIALNO", v.dwSerialNumber);
  close_tag(b, 2, "COPPER");
}

// One element per copper group, holding the cell texts for A/B, A/GND and B/GND, each read up to
// TRACE_WKB_TEXT_MAX characters, followed by the unit.
void trace_xml_alter_wkb_data() {
  auto &b = xml().tWkb;
  trace_text_reset(b);
  for (const COPPER_GROUP &g : kCopperGroups) {
    const auto &cells = data().a3tWkb[g.bTest][g.bResult];
    open_tag(b, 2, g.pcName);
    element(b, 3, "AB", cells[WIRE_AB].acText, TRACE_WKB_TEXT_MAX);
    element(b, 3, "AGH", cells[WIRE_A_GND].acText, TRACE_WKB_TEXT_MAX);
    element(b, 3, "BGH", cells[WIRE_B_GND].acText, TRACE_WKB_TEXT_MAX);
    element(b, 3, "UNIT", g.pcUnit);
    close_tag(b, 2, g.pcName);
  }
}

// ADSL status records are big-endian. Per side, offset 14 is the ATM rate, 8 the attainable rate,
// 6 the attenuation and 2 the SNR margin. Both reset-counter elements show the same lResetCounter
// text.
void trace_xml_alter_adsl_status_info() {
  const TRACE_ADSL_DATA_TYPE &a = data().tAdsl;
  const uint8_t *down = a.a2abStatus[TRACE_DOWN];
  const uint8_t *up = a.a2abStatus[TRACE_UP];
  auto &b = xml().tAdslStatus;
  trace_text_reset(b);
  open_tag(b, 2, "ADSL");
  element(b, 3, "MODE", trace_open_mode_id_to_str(a.bOpenMode));
  char text[16];
  snprintf(text, sizeof text, "%u", a.wResyncCounter);
  element(b, 3, "RESYNC_COUNTER", text);
  snprintf(text, sizeof text, "%d", a.lResetCounter);
  element(b, 3, "RESET_COUNTER_DOWN", text);
  element(b, 3, "RESET_COUNTER_UP", text);
  const struct {
    const char *pcName;
    const uint8_t *pbRecord;
    unsigned uAt;
  } rates[] = {{"ATM_DOWN", down, 14}, {"ATM_UP", up, 14}, {"ATT_ATM_DOWN", down, 8}, {"ATT_ATM_UP", up, 8}};
  for (const auto &r : rates) {
    const uint32_t v = get_be32(&r.pbRecord[r.uAt]);
    rate_element(b, r.pcName, v, trace_na32(v));
  }
  short_element(b, 3, "ATTENU_DOWN", static_cast<int16_t>(get_be16(&down[6])), "db");
  short_element(b, 3, "ATTENU_UP", static_cast<int16_t>(get_be16(&up[6])), "db");
  short_element(b, 3, "SNR_MAR_DOWN", static_cast<int16_t>(get_be16(&down[2])), "db");
  short_element(b, 3, "SNR_MAR_UP", static_cast<int16_t>(get_be16(&up[2])), "db");
}

// Big-endian counters per side, written as "<name>_DOWN" and then "<name>_UP": FEC at 76, HEC at
// 72 and CRC at 68.
void trace_xml_alter_adsl_error_cnt_state() {
  const TRACE_ADSL_DATA_TYPE &a = data().tAdsl;
  auto &b = xml().tAdslError;
  trace_text_reset(b);
  const struct {
    const char *pcName;
    unsigned uAt;
  } counters[] = {{"FEC", 76}, {"HEC", 72}, {"CRC", 68}};
  char name[16];
  for (const auto &c : counters) {
    snprintf(name, sizeof name, "%s_DOWN", c.pcName);
    u32_element(b, name, get_be32(&a.a2abStatus[TRACE_DOWN][c.uAt]));
    snprintf(name, sizeof name, "%s_UP", c.pcName);
    u32_element(b, name, get_be32(&a.a2abStatus[TRACE_UP][c.uAt]));
  }
}

// ADSL lists use group 1, so the TONE_INDEX equals the tone number.
void trace_xml_alter_adsl_bitspt() {
  tone_list(xml().a1tAdslTone[TRACE_TONE_BITS], TRACE_TONE_BITS, data().tAdsl.tTones, TRACE_ADSL_TONES, 1);
}
void trace_xml_alter_adsl_snrpt() {
  tone_list(xml().a1tAdslTone[TRACE_TONE_SNR], TRACE_TONE_SNR, data().tAdsl.tTones, TRACE_ADSL_TONES, 1);
}
void trace_xml_alter_adsl_qlnpt() {
  tone_list(xml().a1tAdslTone[TRACE_TONE_QLN], TRACE_TONE_QLN, data().tAdsl.tTones, TRACE_ADSL_TONES, 1);
}
void trace_xml_alter_adsl_hlogpt() {
  tone_list(xml().a1tAdslTone[TRACE_TONE_HLOG], TRACE_TONE_HLOG, data().tAdsl.tTones, TRACE_ADSL_TONES, 1);
}

// VDSL status records are little-endian, unlike the ADSL ones. The profile comes from abBand[1],
// and the resync word is shown signed.
void trace_xml_alter_vdsl_status_info() {
  const TRACE_VDSL_DATA_TYPE &v = data().tVdsl;
  const uint8_t *sides[] = {v.a2abStatus[TRACE_DOWN], v.a2abStatus[TRACE_UP]};
  const char *const side_names[] = {"DOWN", "UP"};
  auto &b = xml().tVdslStatus;
  trace_text_reset(b);
  open_tag(b, 2, "VDSL");
  element(b, 3, "MODE", "VDSL2");
  element(b, 3, "PROFILE", trace_dsl_profile_id_to_str(v.abBand[1]));
  char text[40];
  snprintf(text, sizeof text, "%d", static_cast<int32_t>(get_le32(v.abResync)));
  element(b, 3, "RESYNC_COUNTER", text);
  char name[40];
  // Rates in bit/s, shown in kbit/s.
  const struct {
    const char *pcName;
    unsigned uAt;
  } rates[] = {{"BITRATE", 0}, {"ATT_BITRATE", 90}};
  for (const auto &rate : rates) {
    for (unsigned s = 0; s < 2; ++s) {
      const uint32_t bits = get_le32(&sides[s][rate.uAt]);
      snprintf(name, sizeof name, "%s_%s", rate.pcName, side_names[s]);
      // The raw bit/s value decides "NA", and the shown value is truncated to kbit/s: 100000000
      // becomes 100000.
      rate_element(b, name, bits / 1000, trace_na32(bits));
    }
  }
  for (unsigned s = 0; s < 2; ++s) {
    snprintf(name, sizeof name, "REL_CAP_%s", side_names[s]);
    short_element(b, 3, name, static_cast<int16_t>(get_le16(&sides[s][102])), "%");
  }
  for (unsigned s = 0; s < 2; ++s) {
    const uint32_t delay = get_le32(&sides[s][12]);
    snprintf(name, sizeof name, "INT_DELAY_%s", side_names[s]);
    // The delay is counted in hundredths of a millisecond: 1234 is shown as "12.34 ms".
    snprintf(text, sizeof text, "%d.%.2d ms", static_cast<int>(delay / 100), static_cast<int>(delay % 100));
    element(b, 3, name, trace_na32(delay) ? kNa : text);
  }
  for (unsigned s = 0; s < 2; ++s) {
    const uint32_t inp = get_le32(&sides[s][16]);
    snprintf(name, sizeof name, "INP_%s", side_names[s]);
    // The INP value is counted in tenths: 25 is shown as "2.5".
    snprintf(text, sizeof text, "%d.%.1d", static_cast<int>(inp / 10), static_cast<int>(inp % 10));
    element(b, 3, name, trace_na32(inp) ? kNa : text);
  }
  // Per band: attenuation of the line and of the signal, SNR margin.
  const struct {
    const char *pcName;
    unsigned uAt;
  } bands[] = {{"LATN", 54}, {"SATN", 64}, {"SNR_MAR", 74}};
  for (const auto &kind : bands) {
    for (unsigned s = 0; s < 2; ++s) {
      snprintf(name, sizeof name, "%s_%s", kind.pcName, side_names[s]);
      open_tag(b, 3, name);
      for (unsigned band = 0; band < 5; ++band) {
        // Each band's number comes before its VALUE, which is indented one level deeper.
        trace_text_add(b, "\t\t\t\t<BAND>%u</BAND>\n", band);
        short_element(b, 4, "VALUE", static_cast<int16_t>(get_le16(&sides[s][kind.uAt + 2 * band])), "db");
      }
      close_tag(b, 3, name);
    }
  }
  for (unsigned s = 0; s < 2; ++s) {
    snprintf(name, sizeof name, "ACT_POWER_SPEC_DENSITY_%s", side_names[s]);
    // Signed 32-bit values at 94 and 98 of each side, formatted through the data file's long
    // formatter.
    long_element(b, name, static_cast<int32_t>(get_le32(&sides[s][94])), "db");
  }
  for (unsigned s = 0; s < 2; ++s) {
    snprintf(name, sizeof name, "ACT_AGGR_TRANS_POWER_%s", side_names[s]);
    long_element(b, name, static_cast<int32_t>(get_le32(&sides[s][98])), "db");
  }
}

// Little-endian counters at 104, 108 and 140 of each side's status record, each shown as "NA" from
// 0xFFFFFFFB upward.
void trace_xml_alter_vdsl_error_cnt_state() {
  const TRACE_VDSL_DATA_TYPE &v = data().tVdsl;
  auto &b = xml().tVdslError;
  trace_text_reset(b);
  const struct {
    const char *pcName;
    unsigned uAt;
  } counters[] = {{"FEC", 104}, {"CRC", 108}, {"RESET_COUNTER", 140}};
  char name[32];
  for (const auto &c : counters) {
    snprintf(name, sizeof name, "%s_DOWN", c.pcName);
    u32_element(b, name, get_le32(&v.a2abStatus[TRACE_DOWN][c.uAt]));
    snprintf(name, sizeof name, "%s_UP", c.pcName);
    u32_element(b, name, get_le32(&v.a2abStatus[TRACE_UP][c.uAt]));
  }
}

namespace {
// The tone group size is read from the QLN record. All four VDSL lists use it to scale their
// TONE_INDEX.
unsigned vdsl_group() { return data().tVdsl.tTones.abQln[TRACE_TONE_GROUP_AT]; }
}  // namespace

void trace_xml_alter_vdsl_bitspt() {
  tone_list(xml().a1tVdslTone[TRACE_TONE_BITS], TRACE_TONE_BITS, data().tVdsl.tTones, TRACE_VDSL_TONES, vdsl_group());
}
void trace_xml_alter_vdsl_snrpt() {
  tone_list(xml().a1tVdslTone[TRACE_TONE_SNR], TRACE_TONE_SNR, data().tVdsl.tTones, TRACE_VDSL_TONES, vdsl_group());
}
void trace_xml_alter_vdsl_qlnpt() {
  tone_list(xml().a1tVdslTone[TRACE_TONE_QLN], TRACE_TONE_QLN, data().tVdsl.tTones, TRACE_VDSL_TONES, vdsl_group());
}
void trace_xml_alter_vdsl_hlogpt() {
  tone_list(xml().a1tVdslTone[TRACE_TONE_HLOG], TRACE_TONE_HLOG, data().tVdsl.tTones, TRACE_VDSL_TONES, vdsl_group());
}

// Rebuilds every block from the current data and then marks the data changed. The write functions
// do nothing until this has run.
void trace_xml_alter_all() {
  xml_head();
  trace_xml_alter_zelvo_version_data();
  trace_xml_alter_wkb_version_data();
  trace_xml_alter_wkb_data();
  trace_xml_alter_adsl_status_info();
  trace_xml_alter_adsl_error_cnt_state();
  trace_xml_alter_adsl_bitspt();
  trace_xml_alter_adsl_snrpt();
  trace_xml_alter_adsl_qlnpt();
  trace_xml_alter_adsl_hlogpt();
  trace_xml_alter_vdsl_status_info();
  trace_xml_alter_vdsl_error_cnt_state();
  trace_xml_alter_vdsl_bitspt();
  trace_xml_alter_vdsl_snrpt();
  trace_xml_alter_vdsl_qlnpt();
  trace_xml_alter_vdsl_hlogpt();
  data().boDataChanged = 1;
}

// Only the copper document adds the copper box's version block to DEVICE.
void trace_write_copper_xml_file() {
  write_document("trace_write_copper_xml_file", "Unable to write copper data to xml file", true, copper_measures);
}

// Writes the ADSL blocks that trace_xml_alter_all built; the failure text is logged when the open
// or the close fails.
void trace_write_adsl_xml_file() {
  write_document("trace_write_adsl_xml_file", "Unable to write adsl data to csv file", false, adsl_measures);
}

// Writes the VDSL blocks; like the other writers, it does nothing unless the data is marked
// changed.
void trace_write_vdsl_xml_file() {
  write_document("trace_write_vdsl_xml_file", "Unable to write vdsl data to xml file", false, vdsl_measures);
}
