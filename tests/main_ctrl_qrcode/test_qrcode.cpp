// The QR-code process in the real appcore: text chunks from the menu side over its FIFO, the `qrencode`
// stand-in on libqrencode, and the served rows put back together into an image that Debian's
// zbarimg decodes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main_ctrl/qrcode_ctrl/qrcode_ctrl.h"
#include "support/topology.h"

namespace {

using testsupport::hex;
using testsupport::Msg;

constexpr unsigned CHUNK = 250;
constexpr unsigned ROWS = 231;
constexpr unsigned ROW_BYTES = 29;

std::string text_of(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "zelvo report " + std::to_string(i) + "; ";
  s.resize(n);
  return s;
}

bool have_zbarimg() { return system("command -v zbarimg > /dev/null 2>&1") == 0; }

// qrcode_ctrl with process 0; kpeer as trace_ctrl takes its answers to the menu.
class QrCodeProcess : public ::testing::Test {
 protected:
  // The menu's request as main_ctrl hands it on.
  void send(std::vector<std::string> words) {
    words.push_back("class=4");
    t.send("main_ctrl", "qrcode_ctrl", "MSG_MC_QR_CODE", words);
  }
  // A chunk as the menu sends it: 250 bytes of room, its length and the text's total.
  void chunk(const std::string &part, unsigned total, unsigned length = 0xFFFF) {
    std::vector<uint8_t> bytes(part.begin(), part.end());
    send({"len=255", "u8@15=0", "hex@16=" + (bytes.empty() ? std::string("00") : hex(bytes)),
          "le16@266=" + std::to_string(length == 0xFFFF ? part.size() : length), "le16@268=" + std::to_string(total)});
  }
  void text(const std::string &t) {
    for (size_t off = 0; off < t.size() || off == 0; off += CHUNK) {
      chunk(t.substr(off, CHUNK), static_cast<unsigned>(t.size()));
      if (t.empty()) break;
    }
  }
  void request(unsigned file, unsigned row) {
    send({"len=4", "u8@15=2", "u8@17=" + std::to_string(file), "u8@18=" + std::to_string(row)});
  }
  // The body of the next answer to the menu.
  std::vector<uint8_t> answer() {
    Msg m;
    EXPECT_TRUE(t.peer("trace_ctrl").expect("MSG_MC_QR_CODE class=4 inst=255 len=255", &m));
    std::vector<uint8_t> body = m.body;
    body.resize(255, 0);
    return body;
  }
  std::string head(const std::vector<uint8_t> &body) { return hex({body.begin(), body.begin() + 4}); }

  // Serves every row of a file once and returns them.
  std::vector<std::vector<uint8_t>> rows_of(unsigned file) {
    for (unsigned r = 0; r < ROWS; ++r) request(file, r);
    std::vector<std::vector<uint8_t>> rows;
    for (unsigned r = 0; r < ROWS && !HasFailure(); ++r) {
      const std::vector<uint8_t> m = answer();
      EXPECT_EQ(m[0], 2);
      EXPECT_EQ(m[1], 1) << "row " << r;
      EXPECT_EQ(m[2], file);
      EXPECT_EQ(m[3], r);
      rows.emplace_back(m.begin() + 4, m.begin() + 4 + ROW_BYTES);
    }
    return rows;
  }

  // The files side by side in one image (linked symbols are read together) and what zbarimg reads.
  std::string decode(const std::vector<std::vector<std::vector<uint8_t>>> &files) {
    const unsigned width = ROWS * static_cast<unsigned>(files.size());
    const unsigned stride = (width + 7) / 8;
    std::string pbm = "P4\n" + std::to_string(width) + " " + std::to_string(ROWS) + "\n";
    for (unsigned y = 0; y < ROWS; ++y) {
      std::vector<uint8_t> line(stride, 0);
      for (size_t f = 0; f < files.size(); ++f) {
        for (unsigned x = 0; x < ROWS; ++x) {
          if ((files[f][y][x / 8] & (0x80 >> (x % 8))) == 0) continue;
          const unsigned X = static_cast<unsigned>(f) * ROWS + x;
          line[X / 8] |= static_cast<uint8_t>(0x80 >> (X % 8));
        }
      }
      pbm.append(line.begin(), line.end());
    }
    t.write("served.pbm", pbm);
    std::string out = t.run({"zbarimg", "--raw", "-q", "--nodbus", t.path("served.pbm")}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testsupport::Topology t{{.rows = {"qrcode_ctrl"}, .kpeers = {"trace_ctrl"}}};
};

TEST_F(QrCodeProcess, TextInTwoChunksIsEncodedAndServedRowByRowOnce) {
  // A link planted under the text file's name must not be written through.
  t.write("tmp/victim", "keep");
  ASSERT_EQ(symlink(t.path("tmp/victim").c_str(), t.path("home/qr_code.txt").c_str()), 0);

  const std::string t300 = text_of(300);
  text(t300);
  EXPECT_EQ(head(answer()), "01000000");  // more text expected
  EXPECT_EQ(head(answer()), "010101e7");  // ready: one file of 231 rows
  EXPECT_EQ(testsupport::read_file(t.path("tmp/victim")), "keep");
  for (const char *gone : {"home/qr_code.txt", "home/qrcode-00.morvaqr"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(t.path(gone)))) << gone;
  }

  const auto rows = rows_of(0);
  // Every row was served once: the bitmap is gone.
  request(0, 231);
  request(0, 0);
  EXPECT_EQ(head(answer()), "020000e7");
  EXPECT_EQ(head(answer()), "02000000");
  EXPECT_TRUE(t.wait_log("Wrong Block-Request! 231 of Max 0"));

  if (!have_zbarimg()) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  EXPECT_EQ(decode({rows}), t300);
}

TEST_F(QrCodeProcess, LongestTextIsSplitOverLinkedSymbols) {
  const std::string longest = text_of(QR_TEXT_MAX);
  text(longest);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(head(answer()), "01000000");
  const std::vector<uint8_t> ready = answer();
  EXPECT_EQ(ready[1], 1);
  EXPECT_EQ(ready[3], ROWS);
  const unsigned files = ready[2];
  ASSERT_GE(files, 2u);
  std::vector<std::vector<std::vector<uint8_t>>> served;
  for (unsigned f = 0; f < files; ++f) served.push_back(rows_of(f));
  if (!have_zbarimg()) GTEST_SKIP() << "zbarimg (Debian zbar-tools) is not installed";
  EXPECT_EQ(decode(served), longest);
}

TEST_F(QrCodeProcess, TextsThatCannotBeEncodedGetNoAnswer) {
  // 851 bytes: the chunks are taken, the complete text is refused.
  text(text_of(QR_TEXT_MAX + 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(head(answer()), "01000000");
  EXPECT_TRUE(t.wait_log("851 Bytes from kerdos .. buffer is max 850"));
  text("");
  EXPECT_TRUE(t.wait_log("0 Bytes from kerdos .. buffer is max 850"));
  chunk(text_of(10), 10, 251);  // a chunk longer than its room
  EXPECT_TRUE(t.wait_log("chunk of 251 bytes is longer than 250, text dropped"));
  chunk(text_of(150), 100);     // more than the announced total
  EXPECT_TRUE(t.wait_log("chunks of 150 bytes exceed the announced 100 bytes, text dropped"));

  // An encoder that fails.
  const std::string encoder = t.path("bin/qrencode");
  ASSERT_EQ(unlink(encoder.c_str()), 0);
  t.write("bin/qrencode", "#!/bin/sh\nexit 1\n");
  chmod(encoder.c_str(), 0755);
  text(text_of(20));
  EXPECT_TRUE(t.wait_log("qrencode failed"));

  // None of them answered: the next answer is that of a good text.
  ASSERT_EQ(unlink(encoder.c_str()), 0);
  ASSERT_EQ(symlink(testsupport::build_path("sim/qrencode/qrencode").c_str(), encoder.c_str()), 0);
  text(text_of(20));
  EXPECT_EQ(head(answer()), "010101e7");
}

TEST_F(QrCodeProcess, RowsOfAnotherWidthAreServedFromTheirOwnPlace) {
  // An encoder with 4 pixels a module: 308 pixels, 39 bytes a row (width x height is a multiple of
  // 8, so counting bytes from the area would give 38). It keeps a copy of its bitmap.
  const std::string encoder = t.path("bin/qrencode");
  ASSERT_EQ(unlink(encoder.c_str()), 0);
  t.write("bin/qrencode", "#!/bin/sh\n" + testsupport::build_path("sim/qrencode/qrencode") + " \"$@\" -s4 && cp " +
                              t.path("home/qrcode-00.morvaqr") + " " + t.path("tmp/bitmap") + "\n");
  chmod(encoder.c_str(), 0755);
  text(text_of(40));
  EXPECT_EQ(head(answer()), "010101e7");
  const std::string file = testsupport::read_file(t.path("tmp/bitmap"));
  ASSERT_EQ(file.size(), 8u + 308u * 39u);
  for (unsigned row : {100u, 250u}) {
    request(0, row);
    const std::vector<uint8_t> m = answer();
    EXPECT_EQ(m[1], 1);
    EXPECT_EQ(std::string(m.begin() + 4, m.begin() + 4 + ROW_BYTES), file.substr(8 + row * 39, ROW_BYTES)) << row;
  }
}

TEST_F(QrCodeProcess, RequestsOutsideTheCodeAreRefused) {
  request(0, 0);
  EXPECT_TRUE(t.wait_log("No QR File Available!"));
  text(text_of(40));
  EXPECT_EQ(head(answer()), "010101e7");
  request(16, 3);
  EXPECT_EQ(head(answer()), "02001003");
  request(1, 0);
  EXPECT_EQ(head(answer()), "02000100");
  EXPECT_TRUE(t.wait_log("Wrong Block-Request! 0 of Max 0"));
  request(0, 5);
  EXPECT_EQ(head(answer()), "02010005");
  send({"len=1", "u8@15=3"});  // discard
  request(0, 6);
  EXPECT_EQ(head(answer()), "02000006");
  send({"len=1", "u8@15=7"});
  EXPECT_TRUE(t.wait_log("Unknown QRCode-Type: 7"));
  t.send("main_ctrl", "qrcode_ctrl", "MSG_CC_COMMON ev=1");
  EXPECT_TRUE(t.wait_log("Unknown MsgType: 144"));
  EXPECT_GT(t.pid_of("qrcode_ctrl"), 0);
}

}  // namespace
