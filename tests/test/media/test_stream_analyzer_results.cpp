// The stream analyzer's results: crafted results files, folded and sent as the menu gets them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/byteorder.h"
#include "test/media/source/test_stream_analyzer_results.h"

namespace {

struct Rec {
  uint8_t id;
  std::vector<uint8_t> b;
  uint16_t u16(size_t at) const { return get_le16(b.data() + at); }
  uint32_t u32(size_t at) const { return get_le32(b.data() + at); }
};

void collect(void *ctx, uint8_t id, const uint8_t *d, uint16_t n) {
  static_cast<std::vector<Rec> *>(ctx)->push_back({id, std::vector<uint8_t>(d, d + n)});
}

// A results file: status 0, loss evaluation 1, the values the test sets.
struct File {
  std::vector<uint8_t> b = std::vector<uint8_t>(SA_RESULT_FILE_SIZE, 0);
  File() { b[115] = 1; }
  File &u8(size_t at, uint8_t v) { b[at] = v; return *this; }
  File &u16(size_t at, uint16_t v) { put_be16(&b[at], v); return *this; }
  File &u32(size_t at, uint32_t v) { put_be32(&b[at], v); return *this; }
  File &packets(uint16_t received, uint16_t lost) { return u16(184, received).u16(116, lost); }
};

class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sa_results.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/ana.cnf0";
    sa_results_reset(r);
    memset(profile, 0xFF, sizeof profile);  // no limits
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  void write(const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<Rec> result(const File &f, uint32_t mode = 1, SA_KIND_TYPE kind = SA_KIND_IPTV) {
    write(f.b);
    std::vector<Rec> out;
    sa_results_evaluate(r, mode, path.c_str(), kind, profile, &restart, collect, &out);
    return out;
  }
  static std::vector<uint8_t> ids(const std::vector<Rec> &recs) {
    std::vector<uint8_t> v;
    for (const Rec &x : recs) v.push_back(x.id);
    return v;
  }
  static const Rec &find(const std::vector<Rec> &recs, uint8_t id) {
    for (const Rec &x : recs) {
      if (x.id == id) return x;
    }
    static const Rec none{0, std::vector<uint8_t>(256, 0)};
    ADD_FAILURE() << "no record " << int(id);
    return none;
  }

  std::string dir, path;
  SA_RESULTS_TYPE r{};
  uint8_t profile[SA_PROFILE_SIZE];
  uint8_t restart = 0;
};

const std::vector<uint8_t> kFullSet = {12, 7, 8, 9, 9, 9, 9};

// The loss ratio of one result (record 7 u32 at 128) and the whole-test ratios (140 coarse, 144 fine).
TEST_F(Results, LossRatiosOfOneResult) {
  struct Case {
    const char *name;
    uint16_t received, lost;
    uint32_t ratio, coarse, fine;
  } cases[] = {
      {"nothing", 0, 0, 0, 0, 0},
      {"lost only", 0, 5, 10000, 10000, 10000000},
      {"1 of 100", 99, 1, 100, 100, 100000},
      {"1 of 3", 2, 1, 3333, 3333, 3333333},
      {"none lost", 1000, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sa_results_reset(r);
    const auto recs = result(File().packets(c.received, c.lost));
    ASSERT_EQ(ids(recs), kFullSet);
    const Rec &m = find(recs, SA_RECORD_MAIN);
    EXPECT_EQ(m.b.size(), 204u);
    EXPECT_EQ(m.u32(128), c.ratio);
    EXPECT_EQ(m.u32(140), c.coarse);
    EXPECT_EQ(m.u32(144), c.fine);
    EXPECT_EQ(m.u16(184), c.received);
    EXPECT_EQ(m.u16(116), c.lost);
  }
}

// Bad files and dropped results send nothing, and change nothing that a later result shows.
TEST_F(Results, FilesThatSendNothing) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint8_t restart_before, restart_after;
  } cases[] = {
      {"short", std::vector<uint8_t>(SA_RESULT_FILE_SIZE - 1, 0), 0, 0},
      {"long", std::vector<uint8_t>(SA_RESULT_FILE_SIZE + 1, 0), 0, 0},
      {"empty", {}, 0, 0},
      {"restart pending, byte 2 = 0", File().packets(100, 0).b, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    restart = c.restart_before;
    write(c.bytes);
    std::vector<Rec> out;
    sa_results_evaluate(r, 1, path.c_str(), SA_KIND_IPTV, profile, &restart, collect, &out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(restart, c.restart_after);
    EXPECT_EQ(r.qwCount, 0u);
  }
  // A missing file and a symbolic link to a good file are not read either.
  std::vector<Rec> out;
  sa_results_evaluate(r, 1, (dir + "/none").c_str(), SA_KIND_IPTV, profile, &restart, collect, &out);
  write(File().packets(100, 1).b);
  ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
  restart = 0;
  sa_results_evaluate(r, 1, (dir + "/link").c_str(), SA_KIND_IPTV, profile, &restart, collect, &out);
  EXPECT_TRUE(out.empty());
  // Unknown result modes are logged and dropped.
  EXPECT_TRUE(result(File(), 7).empty());
}

TEST_F(Results, RestartPendingEndsWithTheFirstResultOfTheNewRun) {
  restart = 1;
  const auto recs = result(File().packets(100, 0).u8(2, 3));
  EXPECT_EQ(ids(recs), kFullSet);
  EXPECT_EQ(restart, 0);
  EXPECT_EQ(r.qwCount, 1u);
  EXPECT_EQ(find(recs, SA_RECORD_LIMITS).b[5], 3);
}

// A failed measurement is reported (12, 7, four 9, no 8) but not counted: the running time goes on,
// good and violation seconds stay.
TEST_F(Results, StatusNotZeroIsReportedButNotCounted) {
  result(File().packets(100, 0));
  const auto recs = result(File().packets(50, 50).u8(0, 4).u8(1, 9));
  EXPECT_EQ(ids(recs), (std::vector<uint8_t>{12, 7, 9, 9, 9, 9}));
  EXPECT_EQ(r.qwCount, 1u);
  const Rec &m = find(recs, SA_RECORD_MAIN), &l = find(recs, SA_RECORD_LIMITS);
  EXPECT_EQ(m.b[0], 4);
  EXPECT_EQ(m.b[1], 0);  // the rest of the block is the earlier result's
  EXPECT_EQ(m.u16(184), 100);
  EXPECT_EQ(l.b[0], 4);
  EXPECT_EQ(l.b[1], 2);            // second 2
  EXPECT_EQ(l.u32(6), 1u);         // good seconds: the first result only
  EXPECT_EQ(l.u32(10), 0u);
  EXPECT_EQ(l.u16(14), 0);
  EXPECT_EQ(l.u16(16), 0xFFFB);    // start values kept
  EXPECT_EQ(l.u32(44), 0xFFFFFFFBu);
}

// Minimum, maximum, average and sum of a group over several results, a marker among them: the
// marker shows in every field, the next value restarts the sum and the average divides by the
// count of all results.
TEST_F(Results, GroupFolding) {
  const uint16_t values[] = {10, 30, 20};
  std::vector<Rec> recs;
  for (uint16_t v : values) recs = result(File().packets(v, 0));
  Rec m = find(recs, SA_RECORD_MAIN);
  EXPECT_EQ(m.u16(184), 20);
  EXPECT_EQ(m.u16(186), 10);
  EXPECT_EQ(m.u16(188), 30);
  EXPECT_EQ(m.u16(190), 20);
  EXPECT_EQ(m.u32(192), 60u);
  m = find(result(File().packets(0xFFFD, 0)), SA_RECORD_MAIN);
  for (size_t at : {184, 186, 188, 190}) EXPECT_EQ(m.u16(at), 0xFFFD) << at;
  EXPECT_EQ(m.u32(192), 0xFFFFFFFDu);
  m = find(result(File().packets(50, 0)), SA_RECORD_MAIN);
  EXPECT_EQ(m.u16(184), 50);
  EXPECT_EQ(m.u16(186), 50);        // the marker was the minimum: the new value is below it
  EXPECT_EQ(m.u16(188), 50);
  EXPECT_EQ(m.u32(192), 50u);
  EXPECT_EQ(m.u16(190), 10);        // (50 + 2) / 5
}

// The loss evaluation byte: 0 marks every loss field, 2 marks counter A and keeps B, 1 adds both.
TEST_F(Results, LossEvaluationModes) {
  File f = File().packets(99, 1).u16(95, 7).u16(101, 3);
  auto m = find(result(f), SA_RECORD_MAIN);
  m = find(result(f), SA_RECORD_MAIN);
  EXPECT_EQ(m.u16(95), 7);
  EXPECT_EQ(m.u32(97), 14u);
  EXPECT_EQ(m.u16(101), 3);
  EXPECT_EQ(m.u32(103), 6u);
  m = find(result(File(f).u8(115, 2)), SA_RECORD_MAIN);
  EXPECT_EQ(m.u16(95), 0xFFFE);
  EXPECT_EQ(m.u32(97), 0xFFFFFFFEu);
  EXPECT_EQ(m.u16(101), 3);
  EXPECT_EQ(m.u32(103), 6u);
  EXPECT_EQ(m.u32(140), 100u);
  m = find(result(File(f).u8(115, 0)), SA_RECORD_MAIN);
  for (size_t at : {95, 101, 116, 118, 120, 122}) EXPECT_EQ(m.u16(at), 0xFFFE) << at;
  for (size_t at : {97, 103, 124, 128, 132, 136, 140, 144}) EXPECT_EQ(m.u32(at), 0xFFFFFFFEu) << at;
  EXPECT_EQ(m.b[115], 0);           // the evaluation byte stays in the file
  // After the marker the lost-packet sum starts again: 2 lost of 100 in this result alone.
  m = find(result(File(f).u16(116, 2).u16(184, 98)), SA_RECORD_MAIN);
  EXPECT_EQ(m.u32(124), 2u);
  EXPECT_EQ(m.u32(144), 2u * 10000000u / (4u * 99 + 98 + 2));
}

// A void TS part (byte 53) sends no record 8; the TS ratio is not measured without received packets.
TEST_F(Results, TsBlock) {
  auto recs = result(File().packets(0, 0).u16(SA_TS_AT + 0, 3).u32(SA_TS_AT + 14, 70));
  EXPECT_EQ(find(recs, SA_RECORD_TS).u32(40), SA_NOT_MEASURED);
  EXPECT_EQ(find(recs, SA_RECORD_TS).u32(44), 0u);
  recs = result(File().packets(100, 0).u16(SA_TS_AT + 0, 4).u32(SA_TS_AT + 14, 70));
  const Rec &t = find(recs, SA_RECORD_TS);
  EXPECT_EQ(t.b.size(), 48u);
  EXPECT_EQ(t.u16(0), 4);
  EXPECT_EQ(t.u32(2), 7u);
  EXPECT_EQ(t.u32(40), 1000u);      // 70 × 10,000 / 700
  EXPECT_EQ(t.u32(44), 1000u);
  recs = result(File().packets(100, 0).u8(53, 1));
  EXPECT_EQ(ids(recs), (std::vector<uint8_t>{12, 7, 9, 9, 9, 9}));
  EXPECT_EQ(r.abTs[0], 0xFF);
  EXPECT_EQ(r.abTs[47], 0xFF);
}

// ES blocks: three to a message, in order, the 4 bytes at 7 unswapped, the total adds every value.
TEST_F(Results, EsBlocks) {
  File f = File().packets(10, 0);
  for (size_t i = 0; i < SA_NOF_ES; ++i) {
    const size_t at = SA_ES_AT + i * SA_ES_SIZE;
    f.u8(at, static_cast<uint8_t>(i + 1)).u8(at + 6, 1).u32(at + 7, 0x01020304).u16(at + 17, static_cast<uint16_t>(i));
  }
  result(f);
  const auto recs = result(f);
  std::vector<const Rec *> es;
  for (const Rec &x : recs) {
    if (x.id == SA_RECORD_ES) es.push_back(&x);
  }
  ASSERT_EQ(es.size(), 4u);
  for (size_t i = 0; i < SA_NOF_ES; ++i) {
    const Rec &m = *es[i / 3];
    const size_t b = (i % 3) * SA_ES_SIZE;
    EXPECT_EQ(m.b.size(), 231u);
    EXPECT_EQ(m.b[b], i + 1);
    EXPECT_EQ(m.b[b + 7], 1);
    EXPECT_EQ(m.b[b + 10], 4);
    EXPECT_EQ(m.u16(b + 11), i);
    EXPECT_EQ(m.u32(b + 13), 2 * i);
    EXPECT_EQ(m.u32(b + 25), 2 * i);
  }
}

// Limit record of the IPTV kinds: limit 11 = 50 against a 1.00 % loss sets 0x0400, and with it the
// violation seconds; the QoS kinds compare the u16 at 107 and the whole-test ratio.
TEST_F(Results, LimitRecords) {
  put_be32(profile + 31, 50);
  auto l = find(result(File().packets(99, 1)), SA_RECORD_LIMITS);
  EXPECT_EQ(l.b.size(), 52u);
  EXPECT_EQ(l.u16(14), SA_FLAG_LIMIT_11);
  EXPECT_EQ(l.u32(44), 100u);
  EXPECT_EQ(l.u32(48), 100u);
  EXPECT_EQ(l.u32(10), 1u);
  EXPECT_EQ(l.u32(32), 0xFFFFFFFFu);  // no ES of type 1
  l = find(result(File().packets(100, 0)), SA_RECORD_LIMITS);
  EXPECT_EQ(l.u16(14), 0);
  EXPECT_EQ(l.u32(6), 1u);
  EXPECT_EQ(l.b[1], 2);
  // ES minimum limits: a type-1 stream below limit 7.
  put_be32(profile + 19, 1000);
  File es = File().packets(100, 0).u8(SA_ES_AT + 6, 1).u32(SA_ES_AT + 45, 999);
  l = find(result(es), SA_RECORD_LIMITS);
  EXPECT_EQ(l.u16(14), SA_FLAG_LIMIT_7);
  EXPECT_EQ(l.u32(32), 999u);

  sa_results_reset(r);
  memset(profile, 0, sizeof profile);
  put_be16(profile + 27, 5);
  put_be32(profile + 35, 50);
  l = find(result(File().packets(99, 1).u16(107, 6), 1, SA_KIND_QOS), SA_RECORD_LIMITS);
  EXPECT_EQ(l.u16(14), SA_FLAG_LIMIT_9 | SA_FLAG_LIMIT_12);
  EXPECT_EQ(l.u32(16), 100u);
  EXPECT_EQ(l.u16(20), 6);
  for (size_t at = 22; at < 52; ++at) EXPECT_EQ(l.b[at], 0) << at;
}

TEST_F(Results, MonitorList) {
  std::vector<uint8_t> list(SA_MONITOR_FILE_SIZE);
  for (size_t i = 0; i < SA_NOF_MONITOR; ++i) {
    uint8_t *e = &list[i * SA_MONITOR_ENTRY_SIZE];
    e[2] = static_cast<uint8_t>('A' + i);
    put_be32(e + 27, 0xE9FC0001 + i);
    put_be16(e + 35, 5000);
    put_be16(e + 38, 100);
  }
  write(list);
  std::vector<Rec> out;
  sa_results_evaluate(r, SA_RESULT_MONITOR, path.c_str(), SA_KIND_IPTV, profile, &restart, collect, &out);
  ASSERT_EQ(ids(out), (std::vector<uint8_t>{11, 11}));
  EXPECT_EQ(out[0].b.size(), 259u);
  EXPECT_EQ(out[0].b[0], 0);
  EXPECT_EQ(out[0].b[1 + 5 * 43 + 2], 'F');
  EXPECT_EQ(out[0].u32(1 + 27), 0xE9FC0001u);
  EXPECT_EQ(out[0].u16(1 + 35), 5000);
  EXPECT_EQ(out[1].b[0], 1);
  EXPECT_EQ(out[1].b[1 + 2], 'G');
  for (size_t at = 1 + 43; at < 259; ++at) EXPECT_EQ(out[1].b[at], 0) << at;
  write(std::vector<uint8_t>(SA_MONITOR_FILE_SIZE - 1));
  out.clear();
  sa_results_evaluate(r, SA_RESULT_MONITOR, path.c_str(), SA_KIND_IPTV, profile, &restart, collect, &out);
  EXPECT_TRUE(out.empty());
}

TEST(StreamAnalyzerQos, ComparisonRecord) {
  struct Case {
    const char *name;
    SA_QOS_CONF_TYPE conf;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"TOS, untagged", {0, 0, 0, 0, 0xB8, 0},
       {0xFE, 0xFF, 0xFE, 0xFE, 0xFE, 0xFF, 0xFE, 0xFE, 0, 0xFE, 0xFE, 1, 0xB8, 0xFE, 0, 0xFE, 0xFE, 1, 0xFE, 0xB8}},
      {"DSCP, tagged", {1, 300, 5, 1, 0, 46},
       {0x2C, 0x01, 5, 0xFE, 0xFB, 0xFF, 0xFE, 3, 1, 46, 0xFE, 0, 0xFE, 0xFE, 1, 0xFE, 0x2E, 0, 0xFE, 0xFE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[SA_QOS_RECORD_SIZE];
    sa_record_qos(c.conf, 3, 0xB8, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), c.expected);
  }
}

}  // namespace
