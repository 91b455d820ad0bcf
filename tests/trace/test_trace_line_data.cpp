// The line data of trace_ctrl inside the trace block: the xDSL and SHDSL indications played from
// the recorded fixtures of golden/ (written by golden/make_golden.py together with the CSV files
// that must come out), per-tone pieces, copper-box cells, and the data file's name and writer.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "kerdosem/source/messages.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"
#include "trace/trace_test_files.h"

namespace {

using tracetest::unhex;
const auto &read = tracetest::read_file;

const std::string kGolden = std::string(APPCORE_SOURCE_DIR) + "/tests/trace/golden/";

class LineData : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/trace-line-data-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    for (const char *d : {"/home", "/home/www", "/var", "/var/log"}) mkdir((root_ + d).c_str(), 0755);
    setenv("APPCORE_ROOT", root_.c_str(), 1);
    trace_init();
    msg_ = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    ctx_.ptMsg = msg_;
  }
  void TearDown() override {
    ctx_.ptMsg = nullptr;
    free(msg_);
    std::string cmd = "rm -rf " + root_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // The selected access profile 0 with its bytes (offset, value).
  void access(std::vector<std::pair<unsigned, uint8_t>> bytes) {
    ALL_CONF_TYPE &c = ptTrace->tConf;
    c.bAccessProfileI = 0;
    c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[0]);
    for (auto [at, v] : bytes) reinterpret_cast<uint8_t *>(&c.a1tAccessProfile[0])[at] = v;
    update_access_mode_flags(&c);
  }

  // ADSL (kind 0) or VDSL (kind 1) line 0 registered as trace_ctrl keeps it.
  void xdsl_line(uint32_t kind) {
    TRACE_LINE_ENTRY_TYPE &l = ptTrace->a1tLine[TRACE_XDSL_LINE];
    l.boUsed = 1;
    put_be32(&l.abRegistration[TRACE_REGISTRATION_KIND_AT], kind);
    ptTrace->dwTraceMode = kind;
  }

  void message(uint16_t type, const std::vector<uint8_t> &body) {
    memset(msg_, 0, sizeof *msg_);
    msg_->wMsgTyp = type;
    msg_->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body.size());
    memcpy(msg_->abBody, body.data(), body.size());
  }
  void xdsl(const std::vector<uint8_t> &body) {
    message(MSG_MC_PL_XDSL_IND, body);
    trace_tap_xdsl(ctx_);
  }
  void play(const std::string &fixture) {
    std::istringstream lines(read(kGolden + fixture));
    std::string line;
    while (std::getline(lines, line)) xdsl(unhex(line));
  }

  // The data file as the web server asks for it: named, laid out, written.
  void data_file() {
    ptTrace->boDataFileActive = 1;
    trace_create_data_file_without_vl_file_name();
    trace_init_data_file(1);
  }
  std::string written() {
    trace_write_data_file();
    return read(root_ + "/home/www/data.csv");
  }

  // A copper-box measurement as the measuring program sends it.
  void wkb(uint16_t line, uint16_t test, uint16_t result, int32_t value, uint8_t decimals, uint16_t si,
           uint16_t status, uint16_t second_result = 0, int32_t second = 0) {
    std::vector<uint8_t> b(50);
    put_le16(&b[6], 4);
    b[12] = 1;
    put_le16(&b[14], line);
    put_le16(&b[16], test);
    put_le16(&b[18], result);
    put_le32(&b[20], static_cast<uint32_t>(value));
    b[24] = decimals;
    put_le16(&b[25], si);
    put_le16(&b[27], status);
    put_le16(&b[33], second_result);
    put_le32(&b[35], static_cast<uint32_t>(second));
    b[39] = decimals;
    put_le16(&b[40], si);
    put_le16(&b[42], status);
    message(MSG_CE_TEST_COMMON, b);
    trace_handle_wkb_data(ctx_);
  }
  std::string cell(unsigned test, unsigned result, unsigned line) {
    return ptTrace->tData.a3tWkb[test][result][line].acText;
  }

  std::string root_;
  LX_MSG_TYPE *msg_ = nullptr;
  TRACE_CTX_TYPE ctx_;  // the context of the message in hand, as trace_ctrl keeps it
};

bool exists(const std::string &path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::string first_difference(const std::string &got, const std::string &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "first difference at " + std::to_string(i) + ": got \"" + got.substr(i, 60) + "\" want \"" +
         want.substr(i, 60) + "\"";
}

TEST_F(LineData, AdslRunWritesTheGoldenFile) {
  xdsl_line(0);
  data_file();
  play("adsl.fixture");
  const std::string want = read(kGolden + "adsl.csv");
  const std::string got = written();
  EXPECT_EQ(got == want, true) << first_difference(got, want);
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/home/www/data.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The rate field as received keeps its marker; the cells show the other field.
  EXPECT_EQ(get_be32(&ptTrace->tData.tAdsl.a2abStatus[TRACE_UP][18]), 0xFFFFFFFBu);
  EXPECT_EQ(get_be32(&ptTrace->tData.tAdsl.a2abStatus[TRACE_UP][14]), 1100u);
}

TEST_F(LineData, VdslRunWritesTheGoldenFile) {
  xdsl_line(1);
  data_file();
  play("vdsl.fixture");
  EXPECT_EQ(ptTrace->tData.tVdsl.dwEventCounter, 1u);
  const std::string want = read(kGolden + "vdsl.csv");
  const std::string got = written();
  EXPECT_EQ(got == want, true) << first_difference(got, want);
}

TEST_F(LineData, ShdslRunsFollowTheSideFlagAndAResetMakesEveryValueNa) {
  for (const char *side : {"r", "c"}) {
    SCOPED_TRACE(side);
    trace_init();
    ctx_.ptMsg = msg_;
    access({{0, 2}, {14, static_cast<uint8_t>(side[0] == 'c' ? 3 : 0)}, {41, 2}, {43, 0}, {45, 9}, {47, 3}});
    data_file();
    play(std::string("shdsl_") + side + ".fixture");
    const std::string want = read(kGolden + "shdsl_" + side + ".csv");
    const std::string got = written();
    EXPECT_EQ(got == want, true) << first_difference(got, want);
  }
  // Reset of the line (modem information, unit 5, state 7).
  xdsl({61, 0, 0, 5, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ptTrace->tData.tShdsl.bAnnex, 255);
  const std::string want = read(kGolden + "shdsl_reset.csv");
  const std::string got = written();
  EXPECT_EQ(got == want, true) << first_difference(got, want);
}

TEST_F(LineData, ShdslShowtimeSetsTheSyncTimeOfTheLinePositionOfItsPair) {
  access({{0, 2}, {41, 7}, {43, 1}, {45, 200}, {47, 3}});  // positions: pair 0 (7 is no pair), 1, 1, 3
  xdsl({61, 0, 1, 3, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const uint32_t *sync = ptTrace->tData.tShdsl.a1dwSyncTime;
  EXPECT_EQ(sync[0], 0u);
  EXPECT_NE(sync[1], 0u);
  EXPECT_NE(sync[2], 0u);
  EXPECT_EQ(sync[3], 0u);
  xdsl({61, 0, 9, 3, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // pair 9: dropped
  xdsl({61, 0, 2});                                       // short: dropped
  EXPECT_EQ(sync[3], 0u);
}

TEST_F(LineData, PerTonePiecesAreBoundedByTheirRecord) {
  xdsl_line(0);
  data_file();
  auto piece = [&](uint8_t type, uint8_t k, uint16_t length, uint8_t fill, size_t carried) {
    std::vector<uint8_t> b(6 + carried, fill);
    b[0] = type;
    b[3] = k;
    put_le16(&b[4], length);
    xdsl(b);
  };
  // A piece of exactly 256 bytes is the last one.
  ptTrace->tData.boDataChanged = 0;
  piece(16, 0, 256, 0x21, 256);
  EXPECT_EQ(ptTrace->tData.boDataChanged, 1);
  EXPECT_EQ(ptTrace->tData.tAdsl.tTones.abBits[255], 0x21);
  // Pieces past the record (index 40 of 300 bytes; the last bytes of the Hlog record) are dropped;
  // the record keeps what it had.
  ptTrace->tData.boDataChanged = 0;
  piece(16, 40, 300, 0x55, 256);
  piece(21, 32, 56, 0x55, 56);  // 8192 + 56 > 8246
  piece(16, 8, 54, 0x77, 53);   // announces more than it carries
  EXPECT_EQ(ptTrace->tData.boDataChanged, 0);
  piece(21, 32, 54, 0x66, 54);  // ends exactly at 8246
  EXPECT_EQ(ptTrace->tData.boDataChanged, 1);
  EXPECT_EQ(ptTrace->tData.tAdsl.tTones.abHlog[8245], 0x66);
  // A status indication too short for its fields changes nothing.
  xdsl({11, 0, 0, 0});
  EXPECT_EQ(get_be32(&ptTrace->tData.tAdsl.a2abStatus[TRACE_DOWN][14]), 0xFFFFFFFFu);
}

TEST_F(LineData, ToneCellsFormatTheirValues) {
  xdsl_line(0);
  data_file();
  TRACE_TONES_TYPE &t = ptTrace->tData.tAdsl.tTones;
  const uint8_t snr[] = {81, 255, 0};
  const uint8_t qln[] = {1, 255, 0};
  const uint16_t hlog[] = {65, 0, 61};
  memcpy(&t.abSnr[TRACE_TONE_HEAD], snr, sizeof snr);
  memcpy(&t.abQln[TRACE_TONE_HEAD], qln, sizeof qln);
  for (unsigned i = 0; i < 3; ++i) put_le16(&t.abHlog[TRACE_TONE_HEAD + 2 * i], hlog[i]);
  t.abBits[TRACE_TONE_HEAD] = 0x3c;
  for (uint8_t k = 0; k < TRACE_TONE_KINDS; ++k) trace_csv_alter_tones(k, false);
  auto starts = [](const auto &b, const char *text) { return std::string(b.acText, b.dwLength).rfind(text, 0) == 0; };
  const auto &c = ptTrace->tData.tCsv.a1tTone;
  EXPECT_TRUE(starts(c[TRACE_TONE_BITS], "12;3;"));
  EXPECT_TRUE(starts(c[TRACE_TONE_SNR], "8.00;-;-32.00;"));
  EXPECT_TRUE(starts(c[TRACE_TONE_QLN], "-23.5;-;-23.0;"));
  EXPECT_TRUE(starts(c[TRACE_TONE_HLOG], "-0.5;6.0;-0.1;"));
}

TEST_F(LineData, CopperCellsKeepTheirTextWithinTheCell) {
  struct CASE {
    uint16_t line, test, result;
    int32_t value;
    uint8_t decimals;
    uint16_t si, status;
    const char *text;
  } cases[] = {
      {0, 0, 0, -1234, 2, 5, 1, "-12.34 k"}, {1, 0, 0, 5, 0, 4, 0, "<5  "},     {3, 4, 2, 123456, 3, 6, 2, ">123.456 M"},
      {1, 5, 3, 7, 1, 1, 1, "0.7 n"},        {3, 3, 2, 9, 4, 4, 1, "NA"},        {0, 1, 0, 1, 0, 8, 1, "1 "},
      {1, 1, 0, -2000000000, 1, 4, 0, "NA"},  // "<-200000000.0" does not fit
  };
  for (const CASE &c : cases) {
    wkb(c.line, c.test, c.result, c.value, c.decimals, c.si, c.status);
    EXPECT_EQ(cell(c.test, c.result, c.line), c.text) << c.value;
  }
  // Status 4 turns a measured cell back into NA; statuses 5.. keep what is there.
  wkb(0, 0, 0, 3, 0, 4, 6);
  EXPECT_EQ(cell(0, 0, 0), "-12.34 k");
  wkb(0, 0, 0, 3, 0, 4, 4);
  EXPECT_EQ(cell(0, 0, 0), "NA");
  // Test 15: the DC and the AC voltage of the line.
  wkb(3, 15, 19, 2300, 1, 4, 1, 20, 51);
  EXPECT_EQ(cell(0, 0, 3), "230.0  ");
  EXPECT_EQ(cell(1, 0, 3), "5.1  ");
  // Line types 5..22 have no cell, 23.. and other out-of-range fields are refused: nothing written
  // anywhere, the neighbouring test's cells unchanged.
  for (uint16_t line : {5, 22, 23}) wkb(line, 0, 0, 1, 0, 4, 1);
  wkb(0, 31, 0, 1, 0, 4, 1);
  wkb(0, 0, 0, 1, 0, 9, 1);
  EXPECT_EQ(cell(0, 0, 0), "NA");
  EXPECT_EQ(cell(0, 1, 0), "NA");  // where line 5 of test 0, result 0 would have gone
  // Short records are dropped.
  message(MSG_CE_TEST_COMMON, {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 1});
  trace_handle_wkb_data(ctx_);
  // The copper file shows the cells in title order, the box version after the device version.
  access({{0, 8}});
  data_file();
  std::vector<uint8_t> version(150);
  put_le16(&version[6], 8);
  put_le32(&version[8], 4711);
  memcpy(&version[76], "2024-05-06", 10);
  memcpy(&version[92], "V1.2", 4);
  put_le16(&version[146], 3);
  put_le16(&version[148], 9);
  message(MSG_CE_TEST_COMMON, version);
  trace_handle_wkb_data(ctx_);
  const std::string file = written();
  EXPECT_NE(file.find("\n<5  ;230.0  ;NA;NA;5.1  ;1 ;NA;>123.456 M;NA;0.7 n;NA;NA;;0;0.0.0 [0-0];;4711;V1.2 [3-9];"
                      "2024-05-06;NA;NA;NA;\n"),
            std::string::npos)
      << file;
}

TEST_F(LineData, DataFileNamesAndRewrites) {
  xdsl_line(0);
  // The traced virtual line 4 takes its address from DHCP; naming byte 8 gives dashes.
  ptTrace->bTracedVl = 4;
  auto *vl = reinterpret_cast<uint8_t *>(&ptTrace->tConf.a1tVirtualProfile[4]);
  vl[54] = 0;
  vl[63] = 1;
  const uint8_t address[] = {192, 168, 1, 10};
  memcpy(&ptTrace->abDhcpData[3], address, 4);
  reinterpret_cast<uint8_t *>(&ptTrace->tConf.tDeviceConfig)[59] = 8;
  trace_create_data_file_file_name();
  const std::string name = ptTrace->tData.acDataFileName;
  EXPECT_THAT(name, testing::MatchesRegex("192-168-1-10_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}\\.csv"));
  EXPECT_STREQ(ptTrace->tData.acTracedAddress, "192.168.1.10");
  reinterpret_cast<uint8_t *>(&ptTrace->tConf.tDeviceConfig)[59] = 1;
  trace_create_data_file_file_name();
  EXPECT_EQ(std::string(ptTrace->tData.acDataFileName).rfind("192 168 1 10_", 0), 0u);
  // An unknown IP mode: no address, but with naming byte 0 still "data.csv".
  vl[63] = 7;
  reinterpret_cast<uint8_t *>(&ptTrace->tConf.tDeviceConfig)[59] = 0;
  trace_create_data_file_file_name();
  EXPECT_STREQ(ptTrace->tData.acDataFilePath, "/home/www/data.csv");
  EXPECT_STREQ(ptTrace->tData.acTracedAddress, "unknown");

  // Written once; without a change it is not written again; a change rewrites it.
  trace_init_data_file(1);
  const std::string path = root_ + "/home/www/data.csv";
  trace_write_data_file();
  ASSERT_EQ(unlink(path.c_str()), 0);
  for (int tick = 0; tick < 3; ++tick) trace_write_data_file();
  EXPECT_FALSE(exists(path));
  xdsl({25, 0, 0, 0});
  xdsl({13, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  trace_write_data_file();
  EXPECT_TRUE(exists(path));
  // A link placed under the name is not followed.
  ASSERT_EQ(unlink(path.c_str()), 0);
  const std::string target = root_ + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  xdsl({13, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  trace_write_data_file();
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(ptTrace->tData.boDataChanged, 1) << "an open failure leaves the change to the next tick";
}

}  // namespace
