// The container reader against containers from the independent builder: good ones read back as
// built, every broken one is refused with its own text, and nothing is read past a buffer.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bi2-tools/bi2_tools.h"
#include "dbg-tools/dbg_print.h"
#include "update/update_fixture.h"

using testsupport::TempRoot;
using namespace updatetest;

namespace {

// Copies the bytes one for one into a string; an empty vector gives the empty comment expected in
// the header edge cases.
std::string text_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// The parts every container starts from: part 5 carries a version, a device string, a description
// mask and signals, and the sizes 100, 4096, 2049 and 0 include an odd length and an empty part.
const std::vector<std::string> GOOD_PARTS = {
    "--part", "5,-v:1.2.3-d:K710M-0:,size=100,desc=0x12,sig=0x0201",
    "--part", "11,-v:1.4-0:,size=4096",
    "--part", "12,-v:7-0:,size=2049",
    "--part", "9,-0:,size=0",
};

}  // namespace

// The check string "123456789" gives the published check values of both variants; the third case
// is the first with the final XOR applied, 0x29B1 ^ 0xFFFF = 0xD64E.
TEST(Bi2Crc, KnownValuesOfBothVariants) {
  const char *check = "123456789";
  struct Case {
    const void *data;
    size_t n;
    uint16_t start, final_xor, expected;
  } const cases[] = {
      {check, 9, 0xFFFF, 0x0000, 0x29B1},  // CCITT-FALSE
      {check, 9, 0x0000, 0x0000, 0x31C3},  // XMODEM
      {check, 9, 0xFFFF, 0xFFFF, 0xD64E},  // the final XOR is applied
      {check, 0, 0xFFFF, 0x0000, 0xFFFF},  // nothing: the start value
      {"\x00", 1, 0x0000, 0x0000, 0x0000},
  };
  // Failures are labelled by length only, which tells the empty case from the others.
  for (const auto &c : cases) EXPECT_EQ(bi2_crc16(c.data, c.n, c.start, c.final_xor), c.expected) << c.n;
}

// With final_xor 0 the result is the raw register, so feeding one byte at a time and passing each
// result as the next start must equal a single call over all n bytes.
TEST(Bi2Crc, ManyBytesPerStepAgreesWithByteByByteAtEveryLengthAndAlignment) {
  std::vector<uint8_t> buf(300);
  // A byte pattern with no runs: i = 0, 1, 2 give 7, 158 and 53 (309 mod 256).
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 151 + 7);
  // Offsets 0 to 7 put the first byte at each position within an 8-byte word, and every length up
  // to 90 - off covers partial words at both ends.
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n = 0; n + off <= 90; ++n) {
      uint16_t one = 0x1D0F;
      for (size_t i = 0; i < n; ++i) one = bi2_crc16(&buf[off + i], 1, one, 0);
      EXPECT_EQ(bi2_crc16(&buf[off], n, 0x1D0F, 0), one) << off << "+" << n;
    }
  }
}

TEST(Bi2Reader, GoodContainerReadsBackAsBuilt) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  std::vector<std::string> args = GOOD_PARTS;
  // Parts 16 and 17 of the list live in the extension; 18 entries in all.
  for (int id = 20; id < 33; ++id) args.insert(args.end(), {"--part", std::to_string(id) + ",-v:" + std::to_string(id) + "-0:,size=3"});
  // With the 4 parts above, the 13 parts 20 to 32 and part 99 this makes 18; the file must still
  // open with the extra builder options present.
  args.insert(args.end(), {"--part", "99,-d:dummy-0:,size=5000", "--comment", "hello", "--crc-garbage", "--vendor-tail", "7a7a"});
  const auto layout = make_container(c, args);
  ASSERT_EQ(layout.size(), 18u);

  BI2_FILE_TYPE *f = bi2_open_read(c.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->tHeader.dwPartsCount.get(), 18u);
  EXPECT_STREQ(f->acComment, "hello");
  EXPECT_EQ(bi2_device_type(f), 0x710);
  // Zero means every part's CRC matched its data.
  EXPECT_EQ(bi2_check_parts_crc(f), 0);

  for (const auto &[id, p] : layout) {
    SCOPED_TRACE(id);
    const BI2_PART_ENTRY_TYPE *e = bi2_find_part(f, id);
    ASSERT_NE(e, nullptr);
    // Each entry is compared raw, 137 bytes, against the bytes at the offset where the builder
    // wrote it.
    EXPECT_EQ(memcmp(e, file_bytes(c, p.entry, 137).data(), 137), 0);  // the part found is the one built
    EXPECT_EQ(bi2_part_size(f, id), static_cast<uint32_t>(p.size));
    EXPECT_EQ(bi2_part_exists(f, id), id);
  }
  EXPECT_EQ(bi2_find_part(f, 7), nullptr);
  EXPECT_EQ(bi2_part_exists(f, 7), -1);
  EXPECT_STREQ(bi2_part_key_value(f, 5, 'd'), "K710M");
  EXPECT_STREQ(bi2_part_key_value(f, 99, 'd'), "dummy");
  // An absent part gives null, while a missing key inside an existing id string gives "" (see
  // Bi2IdString).
  EXPECT_EQ(bi2_part_key_value(f, 7, 'd'), nullptr);
  int32_t major = -1, minor = -1;
  EXPECT_EQ(bi2_read_version_num(f, 5, &major, &minor), 1);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  // "-v:7" has one number, so minor comes back 0 and the call still returns 1.
  EXPECT_EQ(bi2_read_version_num(f, 12, &major, &minor), 1);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 0);

  // Reading in chunks of any size hands over exactly the part's data.
  struct Collect {
    std::vector<uint8_t> data;
    int calls = 0;
    int stop_at = -1;
  } col;
  f->pvUser = &col;
  // A lambda without captures converts to the plain callback pointer; it finds the collector
  // through pvUser set above.
  const auto collect = [](BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t n) -> int {
    auto *c = static_cast<Collect *>(file->pvUser);
    c->data.insert(c->data.end(), chunk, chunk + n);
    return ++c->calls == c->stop_at ? -1 : 0;
  };
  // Chunk sizes below, equal to and above 2049 bytes: with 1 the callback runs 2049 times, with
  // 8192 once, and the data must match either way.
  for (uint32_t chunk : {1u, 256u, 1000u, 4096u, 8192u}) {
    std::vector<uint8_t> buf(chunk);
    // Reset so each chunk size collects from empty.
    col = Collect{};
    EXPECT_EQ(bi2_read_part(f, 12, collect, buf.data(), chunk), 0);
    EXPECT_EQ(col.data, file_bytes(c, layout.at(12).data, 2049)) << chunk;
  }
  std::vector<uint8_t> buf(256);
  col = Collect{};
  col.stop_at = 2;
  // Part 11 has 4096 bytes, so with 256-byte chunks more calls would follow; the -1 of the second
  // call ends the read there.
  EXPECT_EQ(bi2_read_part(f, 11, collect, buf.data(), 256), -1);  // the callback stops it at once
  EXPECT_EQ(col.calls, 2);
  EXPECT_EQ(bi2_read_part(f, 7, collect, buf.data(), 256), -1);

  uint8_t w[16];
  // Offset 2040 of a 2049-byte part leaves 9 bytes, so only 9 of the 16 requested are returned.
  EXPECT_EQ(bi2_read_part_window(f, 12, 2040, w, sizeof w), 9);
  EXPECT_EQ(std::vector<uint8_t>(w, w + 9), file_bytes(c, layout.at(12).data + 2040, 9));
  // An offset equal to the size, or no room at all, gives -1 rather than 0.
  EXPECT_EQ(bi2_read_part_window(f, 12, 2049, w, sizeof w), -1);
  EXPECT_EQ(bi2_read_part_window(f, 12, 0, w, 0), -1);
  bi2_close(&f);
  // Closing clears the caller's pointer, so the second close is made on null.
  EXPECT_EQ(f, nullptr);
  bi2_close(&f);
}

// Every check of the reader refuses its own fault: the opening checks return no container, the
// part check fails on an opened one.
TEST(Bi2Reader, BrokenContainersAreRefusedWithTheirText) {
  TempRoot root;
  enum Step { OPEN, PARTS };
  struct Case {
    std::vector<std::string> args;
    Step step;
    std::string text;
  } const cases[] = {
      {{"--truncate", "2487"}, OPEN, "Can't read header"},
      {{"--vendor", "Zelvo Firmware file. Morva GmbH Vosk!"}, OPEN, "Bad header format"},
      {{"--vendor", std::string(64, 'Z')}, OPEN, "Bad header format"},
      {{"--format", "4"}, OPEN, "Bad header format"},
      {{"--header-length", "2421"}, OPEN, "Bad header format"},
      {{"--bad-header-crc"}, OPEN, "Bad header CRC"},
      {{"--ext", "--total", "20", "--truncate", "2488"}, OPEN, "Bad Header Extention V1 CRC"},
      {{"--ext", "--total", "17", "--bad-ext-crc"}, OPEN, "ERROR: Bad checksumm of the header Extention V1\n"},
      {{"--ext", "--total", "10"}, OPEN, "Bad Header Extention V1 part count 10"},
      {{"--count", "17"}, OPEN, "Bad parts count 17"},
      {{"--count", "4294967295"}, OPEN, "Bad parts count 4294967295"},
      {{"--flip", "5:0"}, PARTS, "ERROR: bad CRC in part 'kerdos'[5]\n"},
      {{"--flip", "12:2047"}, PARTS, "ERROR: bad CRC in part 'fu_update'[12]\n"},
      {{"--flip", "12:4095"}, PARTS, "ERROR: bad CRC in part 'fu_update'[12]\n"},  // padding of the last block
      {{"--no-pad-last", "--part", "4,-0:,size=10"}, PARTS, "ERROR: red of the part failed 'zld'[4], 10\n"},
      {{"--truncate", "9000"}, PARTS, "ERROR: red of the part failed 'fu_loader'[11], 808\n"},
  };
  // The same path is rebuilt for each case from the good parts plus the case's options.
  for (const auto &c : cases) {
    const std::string path = root / "broken.bi5";
    std::vector<std::string> args = GOOD_PARTS;
    args.insert(args.end(), c.args.begin(), c.args.end());
    make_container(path, args);
    // Capturing starts before the open so the messages of both the open and the part check are
    // kept.
    testing::internal::CaptureStderr();
    BI2_FILE_TYPE *f = bi2_open_read(path.c_str());
    // PARTS cases must open and fail only the CRC check; OPEN cases must get no container.
    if (c.step == PARTS) {
      EXPECT_NE(f, nullptr) << c.text;
      EXPECT_EQ(bi2_check_parts_crc(f), -1) << c.text;
    } else {
      EXPECT_EQ(f, nullptr) << c.text;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The expected text is searched as a substring, so other output around it does not matter.
    EXPECT_NE(err.find(c.text), std::string::npos) << c.text << ": " << err;
    // Also called for the null container of the OPEN cases.
    bi2_close(&f);
  }
  testing::internal::CaptureStderr();
  // A path that does not exist is refused, and the message quotes the path.
  EXPECT_EQ(bi2_open_read((root / "absent").c_str()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: bi2_open_read(). Can't access \"" + root / "absent" + "\""),
            std::string::npos);
}

TEST(Bi2Reader, HeaderEdgesThatAreAccepted) {
  TempRoot root;
  const std::string path = root / "edge.bi5";
  struct Case {
    std::vector<std::string> args;
    std::string comment;
    uint32_t parts;
  } const cases[] = {
      {{"--ext"}, "", 16},  // 16 entries in all: the extension is its CRC word alone, 0xFFFF
      {{"--comment-len", "260"}, std::string(text_of(std::vector<uint8_t>())), 4},
      {{"--comment-len", "261"}, "... to long", 4},
      {{"--comment", "x", "--truncate", "8000"}, "x", 4},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = GOOD_PARTS;
    args.insert(args.end(), c.args.begin(), c.args.end());
    make_container(path, args);
    BI2_FILE_TYPE *f = bi2_open_read(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->tHeader.dwPartsCount.get(), c.parts);
    // Only the 260-byte case has an empty expected comment together with --comment-len; the --ext
    // case, also empty, takes the else branch.
    if (c.comment.empty() && c.args[0] == "--comment-len") {
      // 260 bytes keep their first 259 characters.
      std::string expect;
      // The comment text repeats A to Z, so i = 26 gives 'A' again.
      for (int i = 0; i < 259; ++i) expect += static_cast<char>('A' + i % 26);
      EXPECT_EQ(std::string(f->acComment), expect);
    } else {
      EXPECT_EQ(std::string(f->acComment), c.comment);
    }
    bi2_close(&f);
  }
}

TEST(Bi2Reader, IdStringWithoutTerminatorStaysInsideItsEntry) {
  TempRoot root;
  const std::string path = root / "long.bi5";
  // The prefix "-v:1.2.3-d:" is 11 characters, so the whole id string is 131.
  const std::string idstr = "-v:1.2.3-d:" + std::string(120, 'K');
  make_container(path, {"--part", "5," + idstr + ",size=10"});
  BI2_FILE_TYPE *f = bi2_open_read(path.c_str());
  ASSERT_NE(f, nullptr);
  // Only 111 characters of the id string are read: 111 minus the 11 of the prefix leaves 100 'K'.
  EXPECT_EQ(bi2_part_key_value(f, 5, 'd'), std::string(111 - 11, 'K'));
  EXPECT_STREQ(bi2_part_key_value(f, 5, 'v'), "1.2.3");
  bi2_close(&f);
}

TEST(Bi2IdString, ValuesVersionsAndNames) {
  struct Value {
    const char *text;
    char key;
    const char *value;
  } const values[] = {
      {"-v:1.2.3-d:K710M-0:", 'd', "K710M"}, {"-v:1.2.3-d:K710M-0:", 'v', "1.2.3"},
      {"-v:1.2.3-d:K710M-0:", 'x', ""},      {"-0:-v:1", 'v', ""},
      {"-v:1.2.3", 'v', "1.2.3"},            {"-v", 'v', ""},
      {"", 'v', ""},                         {"-d:K-v:9-0:", 'v', "9"},
  };
  // A missing key, a key without ':' and keys after "-0:" all give "", never null.
  for (const auto &v : values) EXPECT_STREQ(bi2_id_string_value(v.text, v.key), v.value) << v.text << " " << v.key;

  // A number that cannot be read is an assertion report, not an end (first report of the site, so
  // in a fresh process).
  const auto r = testsupport::run_in_child([] {
    int32_t a, b, c;
    bi2_atoi_version("1.x", &a, &b, &c);
  });
  EXPECT_NE(r.err.find("Assertion #1 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" in bi2_atoi_version()"), std::string::npos) << r.err;

  struct Version {
    const char *text;
    int count, a, b, c;
  } const versions[] = {
      {"1.2.3", 3, 1, 2, 3}, {"..1..2.3", 3, 1, 2, 3}, {"7", 1, 7, 0, 0},        {"1.x", 1, 1, 0, 0},
      {"", 0, 0, 0, 0},      {"1.2.3.4", 3, 1, 2, 3}, {"99999999999", 0, 0, 0, 0}, {"4.99999999999", 1, 4, 0, 0},
  };
  // Separators in a row are skipped, reading stops at the first non-digit, and a number of 11
  // digits ends the read with what came before; outputs not reached come back 0, not the -1 set
  // here.
  for (const auto &v : versions) {
    int32_t a = -1, b = -1, c = -1;
    EXPECT_EQ(bi2_atoi_version(v.text, &a, &b, &c), v.count) << v.text;
    EXPECT_EQ(a, v.a) << v.text;
    EXPECT_EQ(b, v.b) << v.text;
    EXPECT_EQ(c, v.c) << v.text;
  }
  struct Name {
    int32_t id;
    const char *name;
  } const names[] = {{0, "unknown"}, {12, "fu_update"}, {22, "XMD xDSL-LTQ Bootore"}, {38, "last/max"},
                     {99, "dummy"},  {40, "part_40"},   {-3, "part_-3"}};
  // Ids outside the table of names are printed as "part_<id>", negative ones too.
  for (const auto &n : names) EXPECT_STREQ(bi2_part_name(n.id), n.name);
}

TEST(Bi2Dump, ListsHeaderAndPartsAndCountsBadOnes) {
  TempRoot root;
  const std::string path = root / "dump.bi5";
  std::vector<std::string> args = GOOD_PARTS;
  // Flipping byte 5 of part 12 leaves exactly one part with a bad CRC.
  args.insert(args.end(), {"--comment", "note", "--flip", "12:5"});
  const auto layout = make_container(path, args);
  testing::internal::CaptureStdout();
  // bi2_dump returns the number of parts whose CRC failed.
  const int bad = bi2_dump(path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(bad, 1);
  char crc_line[128];
  // sig=0x0201 is listed low byte first as "0x01/0x02", and the CRC with four upper-case hex
  // digits.
  snprintf(crc_line, sizeof crc_line, " ID  5[kerdos], Signals 0x01/0x02, Length 100 Bytes, CRC 0x%.4X\n", layout.at(5).crc);
  for (const std::string &line : {
           std::string("  Vendor               'Zelvo Firmware file. Morva GmbH Vosk.'\n"),
           std::string("  Header Length        2422\n"),
           std::string("  File Format Version  5\n"),
           std::string("  Device Type          0x710\n"),
           std::string("  Language             'de'  Created              2025/08/4, 10:17\n"),
           std::string("  Parts Count          4\n"),
           std::string("  Comment:             'note'\n"),
           std::string("Extract part  1/ 4\n"),
           std::string(crc_line),
           std::string(" Description masks: 0x0012, Critical-update Pre-complete-wait-for-Zelvo \n"),
           std::string(" 100 Bytes.\n"),
           std::string(" 2049 Bytes. [ BAD CRC!!! ]\n"),
           std::string(" 0 Bytes.\n"),
           std::string(" Description masks: 0x0000\n"),
       }) {
    // Each expected line only has to appear somewhere in the output.
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  }
}
