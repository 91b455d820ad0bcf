// Remote configuration files (.zcn) fetched by the menu through main_ctrl: files made here by the
// file format's table, their records handed out in chunks and pieces, the refusals with their
// status, and the folder and file rules that keep a planted file out.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::hex;
namespace fs = std::filesystem;

constexpr uint8_t kFirmware[3] = {2, 7, 13};

struct ZcnFile {
  uint32_t magic = 0x300;
  std::string signature = "-Morva,Vosk.: Zelvo Configuration -";
  uint32_t table_length = 30;
  uint16_t format = 3;
  uint16_t version[3] = {kFirmware[0], kFirmware[1], kFirmware[2]};
  uint16_t type = 57;
  std::vector<uint16_t> records;  // record lengths; each record's bytes follow from its index
};

// Record i: its length and type, then bytes that tell records and positions apart.
std::vector<uint8_t> record(size_t i, uint16_t length) {
  std::vector<uint8_t> r(length);
  r[0] = static_cast<uint8_t>(length);
  r[1] = static_cast<uint8_t>(length >> 8);
  r[2] = static_cast<uint8_t>(100 + i);
  r[3] = 0;
  for (size_t j = 4; j < length; ++j) r[j] = static_cast<uint8_t>(i * 31 + j);
  return r;
}

// The file's layout: header at 0, offset table at 46 (A at its bytes 1-4,
// B at 9-12), the info block at 48 + A, the record count at 46 + B, the records from 48 + B.
std::vector<uint8_t> make(const ZcnFile &z) {
  constexpr uint32_t A = 40, B = 120;
  std::vector<uint8_t> f(48 + B, 0xEE);
  f[0] = 0xAB;
  f[1] = 0xCD;
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(z.magic >> (24 - 8 * i));
  std::fill(f.begin() + 6, f.begin() + 42, 0);
  std::copy(z.signature.begin(), z.signature.end(), f.begin() + 6);
  for (int i = 0; i < 4; ++i) f[42 + i] = static_cast<uint8_t>(z.table_length >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) f[46 + 1 + i] = static_cast<uint8_t>(A >> (8 * i));
  for (int i = 0; i < 4; ++i) f[46 + 9 + i] = static_cast<uint8_t>(B >> (8 * i));
  uint8_t *info = &f[48 + A];
  std::fill(info, info + 76, 0);
  info[0] = static_cast<uint8_t>(z.format);
  info[1] = static_cast<uint8_t>(z.format >> 8);
  for (int i = 0; i < 3; ++i) {
    info[12 + 2 * i] = static_cast<uint8_t>(z.version[i]);
    info[13 + 2 * i] = static_cast<uint8_t>(z.version[i] >> 8);
  }
  info[29] = static_cast<uint8_t>(z.type);
  info[30] = static_cast<uint8_t>(z.type >> 8);
  f[46 + B] = static_cast<uint8_t>(z.records.size());
  f[47 + B] = static_cast<uint8_t>(z.records.size() >> 8);
  for (size_t i = 0; i < z.records.size(); ++i) {
    const auto r = record(i, z.records[i]);
    f.insert(f.end(), r.begin(), r.end());
  }
  return f;
}

// What one answer carries: whole records, or a piece of one.
struct Content {
  size_t record;
  uint16_t from = 0;    // piece: first record byte
  uint16_t bytes = 0;   // piece: record bytes; 0 for a whole record
  uint8_t number = 0;   // piece number
};
struct Answer {
  uint8_t last;
  uint16_t remaining;
  std::vector<Content> contents;
};

std::vector<uint8_t> body_of(const Answer &a, const std::vector<uint16_t> &lengths) {
  std::vector<uint8_t> b = {1, a.last, static_cast<uint8_t>(a.remaining), static_cast<uint8_t>(a.remaining >> 8)};
  for (const Content &p : a.contents) {
    const auto r = record(p.record, lengths[p.record]);
    if (p.bytes == 0) {
      b.insert(b.end(), r.begin(), r.end());
    } else {
      const uint16_t len = static_cast<uint16_t>(5 + p.bytes);
      b.insert(b.end(), {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 215, 0, p.number});
      b.insert(b.end(), r.begin() + p.from, r.begin() + p.from + p.bytes);
    }
  }
  b.resize(276, 0);
  return b;
}

std::vector<uint8_t> status(uint8_t s) {
  std::vector<uint8_t> b(276, 0);
  b[1] = s;
  return b;
}

class RemoteConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app.ok()) return;
    app.menu().command("device-config u8@48=" + std::to_string(kFirmware[0]) + " u8@49=" + std::to_string(kFirmware[1]) +
                       " u8@50=" + std::to_string(kFirmware[2]));
    ASSERT_TRUE(app.menu().check("expect MSG_MC_DEVICE_CONFIG_SET"));
  }

  std::string folder(bool shm = false) const { return app.path(shm ? "dev/shm/zcn" : "home/www/zcn"); }

  void put(const std::string &name, const std::vector<uint8_t> &bytes, mode_t mode = 0600, bool shm = false) {
    const std::string p = folder(shm) + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    chmod(p.c_str(), mode);
  }
  void clear() {
    for (bool shm : {false, true}) {
      for (const auto &e : fs::directory_iterator(folder(shm))) fs::remove(e.path());
    }
  }
  void open(uint8_t source = 0) { app.menu().command("send MSG_MC_REMOTE_CONFIG_REQ class=5 hex=00" + hex({source})); }
  void next() { app.menu().command("send MSG_MC_REMOTE_CONFIG_REQ class=5 hex=01"); }
  // The next answer's body.
  std::vector<uint8_t> answer() {
    Frame f;
    if (!app.menu().take_rx("MSG_MC_REMOTE_CONFIG_IND", &f)) return {};
    EXPECT_EQ(f.cls, 5u);
    return f.body;
  }

  testsupport::Topology app{{.rows = testsupport::kAllRows, .menu = testsupport::kHandshake}};
};

struct Transfer {
  const char *what;
  std::vector<uint16_t> records;
  std::vector<Answer> answers;
};

const Transfer kTransfers[] = {
    {"records of 100, 100, 60, 10 and 200 bytes",
     {100, 100, 60, 10, 200},
     {{0, 2, {{0}, {1}, {2}}}, {1, 0, {{3}, {4}}}}},
    {"a long record between short ones",
     {20, 600, 30},
     {{0, 2, {{0}}},
      {0, 2, {{1, 0, 267, 1}}},
      {0, 2, {{1, 267, 267, 2}}},
      {0, 1, {{1, 534, 66, 3}}},
      {1, 0, {{2}}}}},
    {"a record of exactly the room, then one byte more", {268, 269}, {{0, 1, {{0}}}, {0, 1, {{1, 0, 267, 1}}}, {1, 0, {{1, 267, 2, 2}}}}},
    {"no records", {}, {{1, 0, {}}}},
};

TEST_F(RemoteConfig, RecordsGoInChunksAndLongRecordsInPiecesAndTheFileGoes) {
  for (const Transfer &t : kTransfers) {
    SCOPED_TRACE(t.what);
    ZcnFile z;
    z.records = t.records;
    put("site.zcn", make(z));
    open();
    for (size_t i = 0; i < t.answers.size(); ++i) {
      if (i > 0) next();
      EXPECT_EQ(hex(answer()), hex(body_of(t.answers[i], t.records))) << "answer " << i;
    }
    EXPECT_TRUE(app.wait_until([&] { return !fs::exists(folder() + "/site.zcn"); }))
        << "the file stays after the transfer";
  }
  // From the shared-memory choice: its private folder.
  ZcnFile z;
  z.records = {50};
  put("shm.zcn", make(z), 0600, true);
  open(1);
  EXPECT_EQ(hex(answer()), hex(body_of({1, 0, {{0}}}, z.records)));
}

struct Refusal {
  const char *what;
  std::function<void(ZcnFile &)> change;
  uint8_t status;
};

TEST_F(RemoteConfig, EachFaultOfTheFileHasItsStatus) {
  const Refusal kRefusals[] = {
      {"wrong version", [](ZcnFile &z) { z.version[2] = 14; }, 1},
      {"wrong header word", [](ZcnFile &z) { z.magic = 0x301; }, 3},
      {"wrong signature, refused type", [](ZcnFile &z) { z.signature[1] = 'm'; z.type = 49; }, 3},
      {"wrong format", [](ZcnFile &z) { z.format = 2; }, 3},
      {"offset table without the record offset", [](ZcnFile &z) { z.table_length = 12; }, 3},
      {"type 49, other version", [](ZcnFile &z) { z.type = 49; z.version[0] = 9; }, 4},
      {"type 60", [](ZcnFile &z) { z.type = 60; }, 4},
  };
  for (const Refusal &r : kRefusals) {
    SCOPED_TRACE(r.what);
    clear();
    ZcnFile z;
    z.records = {10};
    r.change(z);
    put("bad.zcn", make(z));
    open();
    EXPECT_EQ(hex(answer()), hex(status(r.status)));
  }
  clear();
  open();
  EXPECT_EQ(hex(answer()), hex(status(0))) << "empty folder";
  put("x.zcn.bak", {1});
  put("zcn", {1});
  open();
  EXPECT_EQ(hex(answer()), hex(status(0))) << "no name ending in .zcn";
  put("a.zcn", make(ZcnFile{}));
  put(".zcn", make(ZcnFile{}));
  open();
  EXPECT_EQ(hex(answer()), hex(status(2))) << "two files";
}

TEST_F(RemoteConfig, PlantedFilesAndStrayRequestsGetNoTransfer) {
  ZcnFile z;
  z.records = {10};
  const std::vector<uint8_t> good = make(z);
  // A folder others may enter: refused as a whole.
  chmod(folder().c_str(), 0755);
  put("site.zcn", good);
  open();
  EXPECT_EQ(hex(answer()), hex(status(0)));
  EXPECT_TRUE(app.wait_log("not private to the application"));
  chmod(folder().c_str(), 0700);
  // A file others may write, and a link: not opened, not answered (the answer that follows is the
  // next request's).
  clear();
  put("site.zcn", good, 0666);
  open();
  EXPECT_TRUE(app.wait_log("Error opening " + folder() + "/site.zcn: refused"));
  clear();
  const std::string elsewhere = app.path("tmp/site.zcn");
  std::ofstream(elsewhere, std::ios::binary).write(reinterpret_cast<const char *>(good.data()), good.size());
  fs::create_symlink(elsewhere, folder() + "/link.zcn");
  open();
  EXPECT_TRUE(app.wait_log("Error opening " + folder() + "/link.zcn\033"));
  next();  // no transfer is open
  EXPECT_TRUE(app.wait_log("without an open .zcn file"));
  clear();
  open();
  EXPECT_EQ(hex(answer()), hex(status(0)));
  EXPECT_TRUE(fs::exists(elsewhere));

  // An open request while chunks are pending is not answered; the transfer goes on.
  z.records = {200, 200};
  put("site.zcn", make(z));
  open();
  EXPECT_EQ(hex(answer()), hex(body_of({0, 1, {{0}}}, z.records)));
  open();
  next();
  EXPECT_EQ(hex(answer()), hex(body_of({1, 0, {{1}}}, z.records)));
  // Once it is through, an open request starts again from the folder.
  z.records = {30};
  put("again.zcn", make(z));
  open();
  EXPECT_EQ(hex(answer()), hex(body_of({1, 0, {{0}}}, z.records)));
  EXPECT_EQ(app.menu().wait_count("MSG_MC_REMOTE_CONFIG_IND", 5), 5u);
}

}  // namespace
