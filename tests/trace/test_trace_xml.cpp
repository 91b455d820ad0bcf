// The XML form of the data file: copper, ADSL and VDSL documents from a trace block that the test
// fills, checked with the real xmllint (well-formed, and the values found by XPath), device and box
// texts that would break the markup, the data-changed flag and a path that cannot be written.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"
#include "trace/trace_test_files.h"

namespace {

// Each test gets a fresh temporary root with APPCORE_ROOT pointing at it and a trace block reset
// by trace_init, with the device and line fields that all three documents share. The test then
// fills one line kind, writes the document and checks it with xmllint.
class XmlFile : public testing::Test {
 protected:
  // Runs once for the suite. A non-empty skip_ makes every SetUp skip, so no test runs its checks
  // without the checker.
  static void SetUpTestSuite() {
    if (access("/usr/bin/xmllint", X_OK) != 0) skip_ = "xmllint (libxml2-utils) is not installed";
  }
  void SetUp() override {
    // A skip here leaves root_ empty, which is how TearDown knows there is nothing to remove.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/trace-xml-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    // mkdir results are ignored. /home/www must exist because the data file path set below points
    // into it.
    for (const char *d : {"/data", "/home", "/home/www", "/var", "/var/log"}) mkdir((root_ + d).c_str(), 0755);
    // The path stored in acDataFilePath is absolute, yet file() finds the written document below
    // root_. The writers therefore resolve their paths under this variable.
    setenv("APPCORE_ROOT", root_.c_str(), 1);
    trace_init();
    TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
    // snprintf stays within the field and always terminates it, so a shorter path needs no
    // clearing first.
    snprintf(d.acDataFilePath, sizeof d.acDataFilePath, "/home/www/data.xml");
    snprintf(d.acDataFileDate, sizeof d.acDataFileDate, "2026-03-04_05-06");
    snprintf(d.acTracedAddress, sizeof d.acTracedAddress, "10.1.2.3");
    DEVICE_CONFIG_TYPE &dc = ptTrace->tConf.tDeviceConfig;
    dc.abFwVersion[0] = 3;
    dc.abFwVersion[1] = 5;
    dc.abFwVersion[2] = 12;
    // Both quote characters reach the FIRMWARE text unchanged, as the case list shows. Inside
    // element text they must still leave the document well formed.
    memcpy(dc.ab62, "rc\"1'", 5);
    memcpy(dc.ab51, "20260301", 8);
    dc.bModelId = 57;
    dc.bHwRevision = 2;
    dc.dwSerialNumber = 4711;
  }
  void TearDown() override {
    // This guard avoids running rm with no path after a skipped or failed SetUp.
    if (root_.empty()) return;
    std::string cmd = "rm -rf " + root_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // acDataFilePath resolved under the temporary root; every check below reads this file.
  std::string file() const { return root_ + "/home/www/data.xml"; }
  // The text of an XPath expression over the written document.
  std::string xpath(const std::string &expr) {
    // The command wraps the expression in single quotes, so an expression must not contain one.
    // The cases use \" for inner quotes. stderr is merged so that a failure carries xmllint's
    // message.
    int status = 0;
    std::string out = tracetest::run("xmllint --xpath '" + expr + "' " + file() + " 2>&1", &status);
    // On a non-zero status the result can never equal a wanted value, and the message shows what
    // xmllint complained about.
    if (status != 0) return "(failed: " + out + ")";
    if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends what it prints with a newline
    return out;
  }
  // --noout only parses the file. A zero status means the document is well formed.
  void well_formed() {
    int status = 0;
    const std::string out = tracetest::run("xmllint --noout " + file() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }

  // Static, so the check in SetUpTestSuite is made once and seen by every test of the suite.
  static std::string skip_;
  std::string root_;
};
std::string XmlFile::skip_;

TEST_F(XmlFile, AdslDocumentHoldsTheLineValues) {
  TRACE_ADSL_DATA_TYPE &a = ptTrace->tData.tAdsl;
  // The case list expects this open mode to be shown as "ADSL 2+ Annex A".
  a.bOpenMode = 13;
  a.wResyncCounter = 4;
  a.lResetCounter = 2;
  put_be32(&a.a2abStatus[TRACE_DOWN][14], 16000);  // rate
  put_be32(&a.a2abStatus[TRACE_UP][14], 1024);
  put_be32(&a.a2abStatus[TRACE_UP][8], 1200);      // attainable up; down stays not available
  put_be16(&a.a2abStatus[TRACE_DOWN][6], 125);     // attenuation 12.5 dB
  // -31 cast to uint16_t is 0xFFE1. Read back as a signed tenth of a dB it gives "-3.1 db".
  put_be16(&a.a2abStatus[TRACE_DOWN][2], static_cast<uint16_t>(-31));  // SNR margin -3.1 dB
  put_be32(&a.a2abStatus[TRACE_DOWN][76], 17);     // FEC down; FEC up stays not available
  put_be32(&a.a2abStatus[TRACE_DOWN][72], 0);      // HEC down
  // The case list reads the low nibble 3 as tone 0 and the high nibble 5 as tone 1, so one byte
  // carries two tones.
  a.tTones.abBits[TRACE_TONE_HEAD] = 0x53;         // tones 0 and 1
  a.tTones.abSnr[TRACE_TONE_HEAD] = 81;
  // 255 is the value shown as "-" in SNR_PER_TONE.
  a.tTones.abSnr[TRACE_TONE_HEAD + 1] = 255;
  a.tTones.abQln[TRACE_TONE_HEAD] = 1;
  put_le16(&a.tTones.abHlog[TRACE_TONE_HEAD], 65);
  // Sets the data-changed flag. Without it the write at 416 shows that a writer produces no file.
  trace_xml_alter_all();
  trace_write_adsl_xml_file();
  well_formed();

  // string() of a missing element yields an empty text, so an absent node fails its case instead
  // of being skipped. count() checks how many elements there are.
  struct {
    const char *expr, *want;
  } cases[] = {
      {"string(/ZELVO_MEASUREMENT_DATA/LINE/BRX)", "10.1.2.3"},
      {"string(//LINE/SNAPSHOT)", "2026-03-04_05-06"},
      {"string(//DEVICE/ZELVO/FIRMWARE)", "V3. 5.12.rc\"1'"},
      {"string(//ZELVO/MODEL)", "K713"},
      {"string(//ZELVO/HW-VERSION)", "1.2"},
      {"string(//ZELVO/SERIALNO)", "4711"},
      {"string(//ZELVO/SW-DATE)", "20260301"},
      {"count(//DEVICE/COPPER)", "0"},
      {"string(//ADSL/MODE)", "ADSL 2+ Annex A"},
      {"string(//ADSL/RESYNC_COUNTER)", "4"},
      {"string(//ADSL/RESET_COUNTER_UP)", "2"},
      {"string(//ADSL/ATM_DOWN)", "16000"},
      {"string(//ADSL/ATM_DOWN/following-sibling::*[1])", "kbps"},
      {"string(//ADSL/ATT_ATM_DOWN)", "NA"},
      {"string(//ADSL/ATT_ATM_UP)", "1200"},
      {"count(//ADSL/UNIT[.=\"kbps\"])", "4"},
      {"string(//ADSL/ATTENU_DOWN)", "12.5 db"},
      {"string(//ADSL/SNR_MAR_DOWN)", "-3.1 db"},
      {"string(//ADSL/FEC_DOWN)", "17"},
      {"string(//ADSL/FEC_UP)", "NA"},
      {"string(//ADSL/HEC_DOWN)", "0"},
      {"count(//ADSL/BITS_PER_TONE/TONE_INDEX)", "512"},
      {"string(//ADSL/BITS_PER_TONE/VALUE[1])", "3"},
      {"string(//ADSL/BITS_PER_TONE/VALUE[2])", "5"},
      {"string(//ADSL/SNR_PER_TONE/VALUE[1])", "8.00"},
      {"string(//ADSL/SNR_PER_TONE/VALUE[2])", "-"},
      {"string(//ADSL/QLN_PER_TONE/VALUE[1])", "-23.5"},
      {"string(//ADSL/HLOG_PER_TONE/VALUE[1])", "-0.5"},
      {"string(//ADSL/HLOG_PER_TONE/TONE_INDEX[512])", "511"},
      {"count(/ZELVO_MEASUREMENT_DATA/MEASURES/*)", "1"},
  };
  // Streaming the expression names the failing case.
  for (const auto &c : cases) EXPECT_EQ(xpath(c.expr), c.want) << c.expr;

  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The 07777 mask also keeps the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Written once per change of the data.
  ASSERT_EQ(unlink(file().c_str()), 0);
  trace_write_adsl_xml_file();
  // The first write consumed the flag, so without a new trace_xml_alter_all the removed file is
  // not written again.
  EXPECT_NE(access(file().c_str(), F_OK), 0);
}

TEST_F(XmlFile, VdslDocumentHoldsBandsAndTones) {
  TRACE_VDSL_DATA_TYPE &v = ptTrace->tData.tVdsl;
  v.abBand[1] = 7;
  put_le32(v.abResync, 3);
  uint8_t *down = v.a2abStatus[TRACE_DOWN];
  // BITRATE_DOWN is in kbps: 100000000 / 1000 gives 100000.
  put_le32(&down[0], 100000000);  // 100 Mbit/s
  put_le32(&down[12], 1234);      // 12.34 ms
  put_le32(&down[16], 25);        // INP 2.5
  // The LATN values are 16-bit and start at offset 54, so band 2 is at 58. XPath counts from 1, so
  // BAND[3] and VALUE[3] are band 2.
  put_le16(&down[54 + 2 * 2], 157);  // LATN band 2: 15.7 dB
  put_le32(&down[104], 99);       // FEC down
  // The case list expects RESET_COUNTER_UP to read NA.
  put_le32(&v.a2abStatus[TRACE_UP][140], 0xFFFFFFFF);
  v.tTones.abQln[TRACE_TONE_GROUP_AT] = 8;
  // Tone 4095 is the last of the 4096 VALUE elements. Its TONE_INDEX is 32760, that is 4095 * 8.
  v.tTones.abSnr[TRACE_TONE_HEAD + 4095] = 255;
  trace_xml_alter_all();
  trace_write_vdsl_xml_file();
  well_formed();
  struct {
    const char *expr, *want;
  } cases[] = {
      {"string(//VDSL/MODE)", "VDSL2"},
      {"string(//VDSL/PROFILE)", "DSL Profil 30a"},
      {"string(//VDSL/RESYNC_COUNTER)", "3"},
      {"string(//VDSL/BITRATE_DOWN)", "100000"},
      {"string(//VDSL/BITRATE_DOWN/following-sibling::*[1])", "kbps"},
      {"string(//VDSL/INT_DELAY_DOWN)", "12.34 ms"},
      {"string(//VDSL/INP_DOWN)", "2.5"},
      {"string(//VDSL/LATN_DOWN/BAND[3])", "2"},
      {"string(//VDSL/LATN_DOWN/VALUE[3])", "15.7 db"},
      {"count(//VDSL/SATN_UP/VALUE)", "5"},
      {"string(//VDSL/FEC_DOWN)", "99"},
      {"string(//VDSL/RESET_COUNTER_UP)", "NA"},
      {"count(//VDSL/QLN_PER_TONE/VALUE)", "4096"},
      {"string(//VDSL/BITS_PER_TONE/TONE_INDEX[4096])", "32760"},
      {"string(//VDSL/SNR_PER_TONE/VALUE[4096])", "-"},
      {"count(//ADSL)", "0"},
  };
  for (const auto &c : cases) EXPECT_EQ(xpath(c.expr), c.want) << c.expr;
}

TEST_F(XmlFile, CopperDocumentKeepsBoxTextsWellFormed) {
  TRACE_WKB_VERSION_TYPE &box = ptTrace->tData.tWkbVersion;
  // Clearing first leaves the five copied bytes terminated.
  memset(box.acVersion, 0, sizeof box.acVersion);
  memcpy(box.acVersion, "A<B&C", 5);
  // The case list expects the control character as "?", the Latin-1 letter as its two-byte UTF-8
  // form and "<" kept as text.
  memcpy(box.acDate, "2024\x01<\xe4>", 8);  // a control character and an ISO-8859-1 letter
  // The two build numbers follow the version as "[3-9]".
  box.wBuild1 = 3;
  box.wBuild2 = 9;
  // HW-VERSION is shown as "1.4".
  box.bHwId1 = 1;
  box.bHwId2 = 4;
  box.dwSerialNumber = 77;
  // The case list reads this entry back as UDC/AGH and [3][2][0] as R/AB. The texts are kept as
  // given, trailing spaces included.
  snprintf(ptTrace->tData.a3tWkb[0][0][1].acText, TRACE_WKB_TEXT_MAX + 1, "-12.34 k");
  snprintf(ptTrace->tData.a3tWkb[3][2][0].acText, TRACE_WKB_TEXT_MAX + 1, "5.1  ");
  // The markup characters must be escaped in BRX for the document to stay well formed.
  snprintf(ptTrace->tData.acTracedAddress, sizeof ptTrace->tData.acTracedAddress, "&<>");
  trace_xml_alter_all();
  trace_write_copper_xml_file();
  well_formed();
  struct {
    const char *expr, *want;
  } cases[] = {
      {"string(//DEVICE/COPPER/SW-VERSION)", "A<B&C [3-9]"},
      {"string(//COPPER/SW-DATE)", "2024?<\xc3\xa4>"},
      {"string(//COPPER/HW-VERSION)", "1.4"},
      {"string(//COPPER/SERIALNO)", "77"},
      {"string(//LINE/BRX)", "&<>"},
      {"string(//MEASURES/UDC/AGH)", "-12.34 k"},
      {"string(//MEASURES/UDC/AB)", "NA"},
      {"string(//MEASURES/UDC/UNIT)", "V"},
      {"string(//MEASURES/R/AB)", "5.1  "},
      {"string(//MEASURES/ISO/UNIT)", "Ohm"},
      {"count(//MEASURES/*)", "5"},
  };
  for (const auto &c : cases) EXPECT_EQ(xpath(c.expr), c.want) << c.expr;

  // A box that has not reported: its values are NA.
  init_wkb_version_data_file();
  trace_xml_alter_all();
  trace_write_copper_xml_file();
  well_formed();
  for (const char *field : {"SW-VERSION", "HW-VERSION", "SERIALNO"}) {
    EXPECT_EQ(xpath(std::string("string(//COPPER/") + field + ")"), "NA") << field;
  }
}

TEST_F(XmlFile, APathThatCannotBeWrittenIsLogged) {
  // SetUp never creates /home/none, so no writer can open its file.
  snprintf(ptTrace->tData.acDataFilePath, sizeof ptTrace->tData.acDataFilePath, "/home/none/data.xml");
  const struct {
    void (*write)();
    const char *log;
  } writers[] = {{trace_write_copper_xml_file, "trace_write_copper_xml_file: \r\033[40CUnable to write copper data to xml file"},
                 {trace_write_adsl_xml_file, "trace_write_adsl_xml_file: \r\033[40CUnable to write adsl data to csv file"},
                 {trace_write_vdsl_xml_file, "trace_write_vdsl_xml_file: \r\033[40CUnable to write vdsl data to xml file"}};
  for (const auto &w : writers) {
    // The flag is set before each writer so that every one tries to write instead of finding the
    // data unchanged.
    trace_xml_alter_all();
    testing::internal::CaptureStderr();
    w.write();
    const std::string log = testing::internal::GetCapturedStderr();
    // Each log text is matched whole, including the carriage return and the escape sequence after
    // the function name.
    EXPECT_NE(log.find(std::string("Trace [XML] ") + w.log), std::string::npos) << log;
  }
}

}  // namespace
