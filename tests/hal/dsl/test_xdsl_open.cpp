// The xDSL open request as xdsl_ctrl receives it, for every access type and platform the controller
// serves, against golden bytes written by hand (golden/xdsl_open.txt): the parameter blocks the
// adapters fill, the word at 306-309, and every other byte as pl_ctrl sent it.
#include <fstream>
#include <sstream>

#include "hal/dsl/dsl_support.h"
#include "hal/process/hal_parts.h"

namespace dsltest {
namespace {

constexpr uint16_t BODY = 295;
constexpr uint16_t FIRST_PATTERN_BYTE = 16, LAST_BYTE = 309;

struct Entry {
  uint32_t access;
  uint32_t platform;
};

struct GoldenCase {
  std::string name;
  std::vector<Entry> entries;
  uint32_t mode = 0;
  int count = -1;    // byte 85; -1: the number of entries
  int edition = -1;  // a new device record with this byte 61 first
  std::vector<std::pair<unsigned, std::vector<uint8_t>>> changes;
};

std::vector<GoldenCase> golden_cases() {
  std::ifstream in(testsupport::source_path("tests/hal/dsl/golden/xdsl_open.txt"));
  std::vector<GoldenCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    std::string first;
    w >> first;
    if (first == "case") {
      GoldenCase c;
      w >> c.name;
      std::string kv;
      while (w >> kv) {
        const std::string key = kv.substr(0, kv.find('=')), value = kv.substr(kv.find('=') + 1);
        if (key == "entries") {
          std::istringstream e(value);
          std::string one;
          while (std::getline(e, one, ',')) {
            c.entries.push_back({static_cast<uint32_t>(std::stoul(one.substr(0, one.find('/')))),
                                 static_cast<uint32_t>(std::stoul(one.substr(one.find('/') + 1)))});
          }
        } else if (key == "mode") {
          c.mode = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "count") {
          c.count = std::stoi(value);
        } else if (key == "edition") {
          c.edition = static_cast<int>(std::stoul(value, nullptr, 16));
        }
      }
      cases.push_back(c);
    } else if (!cases.empty() && first.back() == ':') {
      cases.back().changes.emplace_back(std::stoul(first), unhex(line.substr(line.find(':') + 1)));
    }
  }
  return cases;
}

// The request of a case as pl_ctrl builds it, as message bytes 0..309.
std::vector<uint8_t> request_bytes(const GoldenCase &c) {
  std::vector<uint8_t> m(LAST_BYTE + 1, 0);
  for (unsigned i = FIRST_PATTERN_BYTE; i <= LAST_BYTE; ++i) m[i] = static_cast<uint8_t>(i * 13 + 7);
  m[15] = 0;
  put_be32(&m[17], c.mode);
  m[85] = static_cast<uint8_t>(c.count >= 0 ? c.count : static_cast<int>(c.entries.size()));
  for (size_t i = 0; i < c.entries.size(); ++i) {
    put_be32(&m[86 + 110 * i], c.entries[i].access);
    put_be32(&m[90 + 110 * i], c.entries[i].platform);
  }
  return m;
}

class XdslOpen : public DslLine {
 protected:
  // Opens with the case's request; the body xdsl_ctrl received.
  std::vector<uint8_t> open(const GoldenCase &c, size_t opens_before) {
    const std::vector<uint8_t> req = request_bytes(c);
    line_request(0, 0, {"hex@16=" + testsupport::hex(std::vector<uint8_t>(req.begin() + 16, req.end()))});
    std::vector<uint8_t> body;
    if (!wait_stub_rx("xdsl_ctrl", MSG_CE_PL_XDSL_REQ, 0, opens_before + 1)) {
      ADD_FAILURE() << "open " << opens_before + 1 << " did not reach xdsl_ctrl\n" << hal_log() << stub_log();
      return body;
    }
    for (const auto &m : stub_messages("RX", "xdsl_ctrl")) {
      if (m.type() == MSG_CE_PL_XDSL_REQ && !m.body.empty() && m.body[0] == 0) body = m.body;
    }
    return body;
  }

  // pl_ctrl's indications of a type so far.
  size_t count_indications(uint8_t type) {
    size_t n = 0;
    for (uint8_t t : indications(0)) n += t == type ? 1 : 0;
    return n;
  }

  // A close while the line still opens is dropped: the close waits for the open indication.
  void close(size_t closes_before) {
    ASSERT_TRUE(wait_until([&] { return count_indications(8) > closes_before; }, WAIT_MS)) << hal_log();
    line_request(0, 1);
    ASSERT_TRUE(wait_until([&] { return count_indications(9) > closes_before; }, WAIT_MS)) << hal_log();
  }

  void golden_run(HalKind kind) {
    start(kind);
    Config c;
    c.module = 12;
    c.hw_basis_1 = 4;
    c.access = profile({{0, 1},     {7, 0x17},  {9, 1},   {11, 0x2b}, {13, 0x0d}, {21, 0x21}, {23, 3}, {24, 0x24},
                        {69, 1},    {70, 1},    {71, 2},  {72, 1},    {76, 2},    {77, 1},    {78, 2}, {79, 0x4f},
                        {80, 0x50}, {81, 0x51}, {106, 1}, {107, 1},   {108, 2},   {109, 1}});
    configure(c);
    activate(0);

    const std::vector<GoldenCase> cases = golden_cases();
    ASSERT_EQ(cases.size(), 18u);
    size_t n = 0;
    for (const GoldenCase &gc : cases) {
      SCOPED_TRACE(gc.name);
      if (gc.edition >= 0) device_record(c.module, static_cast<uint8_t>(gc.edition));
      std::vector<uint8_t> expected = request_bytes(gc);
      for (const auto &[at, bytes] : gc.changes) std::copy(bytes.begin(), bytes.end(), expected.begin() + at);
      expected.erase(expected.begin(), expected.begin() + 15);
      const std::vector<uint8_t> got = open(gc, n);
      ASSERT_EQ(got.size(), BODY);
      for (size_t i = 0; i < BODY; ++i) EXPECT_EQ(got[i], expected[i]) << "message byte " << i + 15;
      close(n);
      if (HasFatalFailure()) return;
      ++n;
    }
    EXPECT_NE(hal_log().find("number of access entries <5> above 2: only 2 completed"), std::string::npos) << hal_log();
    // The pair without open parameters says so, and still opens.
    EXPECT_NE(hal_log().find("unsupported Platform < 32 > for AP_ACCESS_HW_BASIS/AP_ACCESS_COPPER_TESTS"),
              std::string::npos);
  }
};

TEST_F(XdslOpen, EveryAccessAndPlatformMatchesItsGoldenBytes) { golden_run(HalKind::Harness); }

// The bcm chips' lists also need the FPGA, switch and intern relay controllers of the board.
TEST_F(XdslOpen, EveryAccessAndPlatformMatchesItsGoldenBytesInAppcore) {
  golden_run(HalKind::Appcore);
}

}  // namespace
}  // namespace dsltest
