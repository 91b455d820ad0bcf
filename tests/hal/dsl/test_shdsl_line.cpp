// The SHDSL line controller between pl_ctrl, the interface side and soc4e_shdsl_ctrl: the open
// request with its parameter area, the sublayer the program reports and if_ctrl is told, the
// interface requests passed to the program, and the close.
#include <algorithm>

#include "hal/dsl/dsl_support.h"
#include "hal/process/hal_parts.h"

namespace dsltest {
namespace {

constexpr uint8_t LINE = 1;
constexpr unsigned FIRST_PATTERN_BYTE = 16, LAST_BYTE = 309;

// The access profile (access type 2, SHDSL): bLine 2, transport 3, mode 4, low rate select, and
// the bytes that pass into the area as they are.
AccessProfile shdsl_profile() {
  AccessProfile r = profile({{0, 2},     {1, 2},     {2, 3},     {14, 4},    {21, 0x21}, {22, 0x22}, {23, 0x23},
                             {24, 0x24}, {25, 0x25}, {26, 0x26}, {27, 6},    {34, 5},    {40, 0x40}, {41, 0x41},
                             {43, 0x43}, {45, 0x45}, {47, 0x47}, {49, 0x49}, {50, 0x50}, {51, 0x51}, {52, 0x52}});
  for (unsigned n = 28; n <= 33; ++n) r[n] = static_cast<uint8_t>(n - 28 + 0x28);
  for (unsigned n = 35; n <= 39; ++n) r[n] = static_cast<uint8_t>(n - 35 + 0x35);
  for (unsigned n = 61; n <= 66; ++n) r[n] = static_cast<uint8_t>(n - 61 + 0x61);
  return r;
}

// Message bytes 94-131 by hand: with the transport of the profile (sublayer 3), and with the
// sublayer 1 the program reported.
const char *const AREA_SUBLAYER_3 =
    "41434547 12012223 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566";
const char *const AREA_SUBLAYER_1 =
    "41434547 0a013700 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566";

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> m(LAST_BYTE + 1, 0);
  for (unsigned i = FIRST_PATTERN_BYTE; i <= LAST_BYTE; ++i) m[i] = static_cast<uint8_t>(i * 13 + 7);
  return m;
}

class ShdslLine : public DslLine {
 protected:
  void open() {
    const std::vector<uint8_t> p = pattern();
    line_request(LINE, 0, {"hex@16=" + testsupport::hex(std::vector<uint8_t>(p.begin() + 16, p.end()))});
  }
  // The n-th open request the program received, checked against the pattern and the area.
  void expect_open(size_t n, const char *area) {
    ASSERT_TRUE(wait_stub_rx("soc4e_shdsl_ctrl", MSG_CE_PL_XDSL_REQ, 0, n)) << hal_log() << stub_log();
    std::vector<Msg> opens;
    for (const auto &m : stub_messages("RX", "soc4e_shdsl_ctrl")) {
      if (m.type() == MSG_CE_PL_XDSL_REQ && m.body[0] == 0) opens.push_back(m);
    }
    std::vector<uint8_t> expected = pattern();
    const std::vector<uint8_t> a = unhex(area);
    std::copy(a.begin(), a.end(), expected.begin() + 94);
    const std::vector<uint8_t> &got = opens.at(n - 1).body;
    ASSERT_EQ(got.size(), 295u);
    for (unsigned i = 16; i <= LAST_BYTE; ++i) EXPECT_EQ(got[i - 15], expected[i]) << "message byte " << i;
    EXPECT_EQ(got[0], 0);
  }
  bool wait_indication(uint8_t type, size_t n = 1) {
    return wait_until(
        [&] {
          const std::vector<uint8_t> t = indications(LINE);
          return std::count(t.begin(), t.end(), type) >= static_cast<long>(n);
        },
        WAIT_MS);
  }

  void scenario(HalKind kind) {
    // The program reports the sublayer it runs right after the line is open; it takes its time to
    // close, and a report that comes after the closed indication finds the line closed.
    start(kind,
          "prog=soc4e_shdsl_ctrl then=MSG_CE_PL_XDSL_REQ/0 ind 82 u8@17=1\n"
          "prog=soc4e_shdsl_ctrl on=MSG_CE_PL_XDSL_REQ/1 delay 300\n"
          "prog=soc4e_shdsl_ctrl then=MSG_CE_PL_XDSL_REQ/1 ind 81\n");
    configure({.access = shdsl_profile()});
    const Msg active = activate(LINE);
    EXPECT_EQ(get_be32(&active.bytes[1970]), static_cast<uint32_t>(IPC_SHDSL_CTRL));
    EXPECT_STREQ(reinterpret_cast<const char *>(&active.bytes[1974]), "e3.5");

    open();
    expect_open(1, AREA_SUBLAYER_3);
    ASSERT_TRUE(wait_indication(82)) << hal_log();

    // if_ctrl is told the sublayer in use, under the addressing it asked with.
    send("if_ctrl", MSG_CC_IF_COMMON, {"class=0", "inst=4", "vl=6", "pl=1", "len=43", "ev=3", "u8@20=0x77"});
    Msg answer;
    ASSERT_TRUE(
        if_ctrl->expect_next([](const Msg &m) { return m.type() == MSG_CC_IF_COMMON; }, &answer, WAIT_MS))
        << hal_log();
    EXPECT_EQ(answer.body_length(), 43u);
    const std::vector<uint8_t> header(answer.bytes.begin() + 4, answer.bytes.begin() + 15);
    EXPECT_EQ(header, (std::vector<uint8_t>{0, 4, 0, 0, 0, 6, 0, LINE, 0, IPC_IF_CTRL, IPC_HAL_CTRL}));
    EXPECT_EQ(answer.at(15), 1);
    EXPECT_EQ(answer.at(16), 1);
    for (unsigned i = 17; i <= 57; ++i) EXPECT_EQ(answer.at(i), 0) << i;

    // An open request on the open line goes to the program at once, with the reported sublayer.
    open();
    expect_open(2, AREA_SUBLAYER_1);

    // The interface side's request reaches the program; its answer comes back.
    send("if_ctrl_base_main", MSG_CE_IF_REQ, {"class=0", "vl=3", "pl=1", "len=6", "ev=1", "u8@16=5"});
    Msg done;
    ASSERT_TRUE(if_base->expect_next([](const Msg &m) { return m.type() == MSG_CE_IF_IND; }, &done, WAIT_MS))
        << hal_log();
    EXPECT_EQ(done.at(9), 3);
    EXPECT_EQ(done.at(15), 0);
    ASSERT_TRUE(wait_stub_rx("soc4e_shdsl_ctrl", MSG_CE_IF_REQ, 1));

    line_request(LINE, 1);
    ASSERT_TRUE(wait_stub_rx("soc4e_shdsl_ctrl", MSG_CE_PL_XDSL_REQ, 1)) << hal_log();
    // The opened list's end can come after pl_ctrl's close (it overtook the end on the queue): it
    // reports the line open and does not stand for the close list's end.
    send("hal_ctrl", MSG_CE_HW_COMMON, {"class=0", "len=190", "ev=51", "be32@16=45", "be32@20=45", "u8@26=1"});
    ASSERT_TRUE(wait_indication(71)) << hal_log();
    size_t closes = 0;
    for (const auto &m : stub_messages("RX", "soc4e_shdsl_ctrl"))
      closes += m.type() == MSG_CE_PL_XDSL_REQ && m.body[0] == 1;
    EXPECT_EQ(closes, 1u);
    // The closed list ran before pl_ctrl heard of it, and the late report went nowhere.
    std::vector<int> sw;
    for (const auto &m : stub_messages("RX", "eth_sw_ctrl")) sw.push_back(m.body[0]);
    EXPECT_EQ(sw, (std::vector<int>{8, 10}));
    std::vector<uint8_t> types = indications(LINE);
    EXPECT_EQ(types.back(), 71);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<uint8_t>{71, 72, 72, 72, 82, 82}));
    EXPECT_EQ(hal_log().find("unknown msg type<180>"), std::string::npos);
  }
};

TEST_F(ShdslLine, ParameterAreaSublayerAndInterfaceRequests) { scenario(HalKind::Harness); }

// The line's open and closed lists start with steps of the FPGA controller.
TEST_F(ShdslLine, ParameterAreaSublayerAndInterfaceRequestsInAppcore) {
  scenario(HalKind::Appcore);
}

}  // namespace
}  // namespace dsltest
