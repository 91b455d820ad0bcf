// The protocol trace file (MTF) of the E1 line inside trace_ctrl's block: the time-stamp rule and
// the device texts as tables, the file of golden/isdn.fixture against golden/isdn.mtf (both from
// golden/make_mtf_golden.py, written from the file tables), and the records and folders that are
// refused.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "kerdosem/source/messages.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"
#include "trace/trace_files.h"
#include "trace/trace_mtf.h"
#include "trace/trace_test_files.h"

namespace {

using tracetest::lines;
using tracetest::unhex;
const auto &read = tracetest::read_file;

const std::string kGolden = std::string(APPCORE_SOURCE_DIR) + "/tests/trace/golden/";

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// ---- the time-stamp rule ----
struct StampCase {
  const char *name;
  uint16_t msec;
  uint32_t last, stamp;
  int64_t seconds;  // added
  uint16_t new_msec;
};

TEST(MtfStamp, EachRecordAdvancesTheTimeByItsTicks) {
  const StampCase cases[] = {
      {"990 ms and 5 ticks: next second, 40 ms", 990, 1000, 1005, 1, 40},
      {"100 ticks: one second, same ms", 250, 1000, 1100, 1, 250},
      {"500 ms and 50 ticks: next second, 0 ms", 500, 1000, 1050, 1, 0},
      {"within the second", 100, 7, 50, 0, 530},
      {"the same stamp", 999, 7, 7, 0, 999},
      {"12345 ticks", 700, 0, 12345, 124, 150},
      {"a stamp below the last wraps, one tick less", 0, 0xFFFFFFFEu, 3, 0, 40},
      {"the whole counter: ten times it does not fit 32 bits", 950, 0, 0xFFFFFFFFu, 42949673, 900},
  };
  for (const StampCase &c : cases) {
    const TRACE_MTF_CLOCK_TYPE got = trace_mtf_advance({1000000, c.msec}, c.last, c.stamp);
    EXPECT_EQ(got.llSeconds - 1000000, c.seconds) << c.name;
    EXPECT_EQ(got.wMsec, c.new_msec) << c.name;
  }
}

TEST(MtfDevice, VersionTextAndLineKind) {
  const struct {
    uint8_t major, minor, patch;
    const char *text;
  } versions[] = {{3, 5, 12, "ZELVO V 3.05.12"},
                  {3, 5, 2, "ZELVO V 3.05.02"},
                  {3, 15, 2, "ZELVO V 3.15.02"},
                  {10, 10, 10, "ZELVO V 10.10.10"},
                  {255, 255, 255, "ZELVO V 255.255.255"}};
  for (const auto &v : versions) {
    char text[TRACE_MTF_VERSION_TEXT_SIZE];
    memset(text, 0x55, sizeof text);
    trace_mtf_version_text(v.major, v.minor, v.patch, text);
    EXPECT_EQ(std::string(text), v.text);
    EXPECT_EQ(text[sizeof text - 1], 0) << "zero-filled to the end";
  }
  const struct {
    uint8_t access, sub1, sub2;
    uint16_t kind;
  } kinds[] = {{0, 0, 0, 1}, {0, 0, 1, 2}, {0, 0, 2, 3}, {0, 0, 3, 0}, {0, 1, 0, 0}, {0, 1, 1, 4},
               {0, 1, 2, 5}, {0, 2, 1, 0}, {6, 1, 2, 1029}, {6, 0, 0, 1025}, {6, 3, 3, 1024}, {7, 0, 0, 1}};
  for (const auto &k : kinds) {
    EXPECT_EQ(trace_mtf_line_kind(k.access, k.sub1, k.sub2), k.kind)
        << int(k.access) << "/" << int(k.sub1) << "/" << int(k.sub2);
  }
}

// ---- the file ----
class MtfFile : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/trace-mtf-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    for (const char *d : {"/data", "/data/isdn", "/home", "/home/www", "/var", "/var/log"}) {
      mkdir((root_ + d).c_str(), 0755);
    }
    setenv("APPCORE_ROOT", root_.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    trace_init();
    msg_ = static_cast<LX_MSG_TYPE *>(calloc(1, sizeof(LX_MSG_TYPE)));
    ctx_.ptMsg = msg_;
    device();
    folder("/data/isdn");
  }
  void TearDown() override {
    ctx_.ptMsg = nullptr;
    free(msg_);
    std::string cmd = "rm -rf " + root_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  // The device record and access profile that golden/make_mtf_golden.py writes into the file.
  void device() {
    ALL_CONF_TYPE &c = ptTrace->tConf;
    DEVICE_CONFIG_TYPE &d = c.tDeviceConfig;
    d.dwSerialNumber = 123456;
    d.ab82[0] = 0x11;
    d.ab82[1] = 0x22;
    d.w78 = 700;
    d.w80 = 12;
    d.abFwVersion[0] = 3;
    d.abFwVersion[1] = 5;
    d.abFwVersion[2] = 12;
    memcpy(d.ab51, "20260301", 8);
    d.bVariantIndex = 8;
    d.bModelId = 57;
    c.tDeviceAttributes[8] = 7;
    c.bAccessProfileI = 0;
    c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[0]);
    auto *ap = reinterpret_cast<uint8_t *>(&c.a1tAccessProfile[0]);
    ap[0] = 6;
    ap[1] = 1;
    ap[2] = 2;
    update_access_mode_flags(&c);
  }
  void folder(const std::string &path) {
    uint8_t *entry = ptTrace->tConf.tStoragePaths[TRACE_MTF_STORAGE_GROUP][TRACE_MTF_STORAGE_PATH];
    memset(entry, 0, STORAGE_PATH_LEN);
    memcpy(entry, path.data(), std::min<size_t>(path.size(), STORAGE_PATH_LEN));
  }

  // An E1 indication through trace_ctrl's tap.
  void e1(const std::vector<uint8_t> &body) {
    memset(msg_, 0, sizeof *msg_);
    msg_->wMsgTyp = MSG_MC_PL_E1_IND;
    msg_->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body.size());
    memcpy(msg_->abBody, body.data(), body.size());
    trace_tap_protocol_trace(ctx_);
  }
  // The start of golden/isdn.fixture at 2026-03-04 05:06:59.990 UTC.
  void start(const std::vector<uint8_t> &body) {
    ASSERT_GE(body.size(), 2u);
    trace_mtf_start_at(&body[2], body.size() - 2, timespec{1772600819, 990123456});
  }

  std::string file() { return root_ + "/data/isdn/2026-03-04-05-06-59.mtf"; }

  std::string root_;
  LX_MSG_TYPE *msg_ = nullptr;
  TRACE_CTX_TYPE ctx_;  // the context of the message in hand, as trace_ctrl keeps it
};

TEST_F(MtfFile, RecordsOfTheFixtureMakeTheGoldenFile) {
  const std::vector<std::string> fixture = lines(read(kGolden + "isdn.fixture"));
  ASSERT_EQ(fixture.size(), 5u);
  start(unhex(fixture[0]));
  EXPECT_EQ(std::string(ptTrace->tMtf.acFileName), "/data/isdn/2026-03-04-05-06-59.mtf");
  for (size_t i = 1; i < fixture.size(); ++i) e1(unhex(fixture[i]));
  const std::string want = read(kGolden + "isdn.mtf");
  ASSERT_FALSE(want.empty());
  const std::string got = read(file());
  EXPECT_EQ(got.size(), want.size());
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  EXPECT_EQ(at, want.size()) << "first difference at byte " << at;
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A new start begins a new file: counter 1, record 0 again, no record of the old one.
  start(unhex(fixture[0]));
  EXPECT_EQ(read(file()).size(), 72u + 63u + 20u + 76u);
}

TEST_F(MtfFile, RecordsThatCannotBeTakenWriteNothing) {
  // Before any start.
  testing::internal::CaptureStderr();
  e1(unhex("021200001005010003020103"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("trace file not exists"), std::string::npos);
  EXPECT_FALSE(exists(file()));

  start(unhex("021300001000"));
  const size_t started = read(file()).size();
  ASSERT_EQ(started, 72u + 63u + 20u + 76u);

  // A frame length past what the indication carries: the 480 data bytes of an indication.
  std::vector<uint8_t> body(482);
  body[0] = 2;
  body[1] = 18;
  body[2 + 3] = 5;
  body[2 + 4] = 1;
  put_be16(&body[2 + 5], 2000);
  testing::internal::CaptureStderr();
  e1(body);
  put_be16(&body[2 + 5], 474);  // one byte more than the record holds
  e1(body);
  e1(unhex("021200001005"));    // no whole head
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("frame of 2000 bytes runs past the 473 bytes of the record - dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("frame of 474 bytes runs past the 473 bytes of the record - dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("record of 4 bytes has no head - dropped"), std::string::npos) << log;
  EXPECT_EQ(read(file()).size(), started);

  // The longest frame it can carry is taken whole, as record 1.
  put_be16(&body[2 + 5], 473);
  body.back() = 0xEE;
  e1(body);
  const std::string got = read(file());
  ASSERT_EQ(got.size(), started + 20 + 473);
  EXPECT_EQ(get_be32(&got[started + 4]), 1u);
  EXPECT_EQ(static_cast<uint8_t>(got.back()), 0xEE);

  // Other values of the indication are not protocol records.
  e1(unhex("0211000010050100030201"));
  e1(unhex("0312000010050100030201"));
  EXPECT_EQ(read(file()).size(), started + 20 + 473);
}

TEST_F(MtfFile, AFolderThatIsUnsetOrClimbsOutRefusesTheStart) {
  for (const char *bad : {"", "../etc", "/data/isdn/../../etc", "/data/..", ".."}) {
    folder(bad);
    testing::internal::CaptureStderr();
    start(unhex("021300001000"));
    e1(unhex("021200001005010003020103"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("can't open file: "), std::string::npos) << bad << ": " << log;
    EXPECT_NE(log.find("trace file not exists"), std::string::npos) << bad;
    EXPECT_EQ(ptTrace->tMtf.acFileName[0], '\0') << bad;
  }
  EXPECT_FALSE(exists(root_ + "/etc"));
  EXPECT_FALSE(exists(root_ + "/2026-03-04-05-06-59.mtf"));

  // A folder that does not exist: the same refusal, and records are refused until a good start.
  folder("/data/none");
  start(unhex("021300001000"));
  EXPECT_EQ(ptTrace->tMtf.acFileName[0], '\0');
  folder("/data/isdn/");  // a closing slash only doubles the separator
  start(unhex("021300001000"));
  EXPECT_EQ(std::string(ptTrace->tMtf.acFileName), "/data/isdn//2026-03-04-05-06-59.mtf");
  EXPECT_TRUE(exists(file()));

  // A long folder: the path is cut to 100 characters, and the file is still inside the folder.
  const std::string deep = "/data/isdn/" + std::string(85, 'd');
  ASSERT_EQ(mkdir((root_ + deep).c_str(), 0755), 0);
  folder(deep);
  start(unhex("021300001000"));
  EXPECT_EQ(std::string(ptTrace->tMtf.acFileName), deep + "/202");
  EXPECT_TRUE(exists(root_ + deep + "/202"));
}

TEST_F(MtfFile, ALinkUnderTheFileNameIsNotFollowed) {
  const std::string target = root_ + "/var/log/victim";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
  testing::internal::CaptureStderr();
  start(unhex("021300001000"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("can't open file: /data/isdn/2026-03-04-05-06-59.mtf"),
            std::string::npos);
  EXPECT_EQ(read(target), "keep");
}

}  // namespace
