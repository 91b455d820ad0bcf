// The helpers every test type uses (its messages, the running-time counter, the end of its program,
// the port pins) and those the Ethernet benchmark tests share, on the context's instance of test_ctrl
// run by the test process (TcHere): what they send is read back from the real FIFOs.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common_lib/net/netsys.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;

// Fixture for the helpers on instance 3 of the context. SetUp gives services A and B MACs that
// differ only in the last byte (0x0A and 0x0B), so a block or message shows which service a helper
// used. `only` and `own` read back what was sent. `only` reads from a row's FIFO; `own` reads from
// test_ctrl's own queue.
class TestFunc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The later lines reach the selected instance only through ctx.ptInst, so this select must
    // come first.
    test_select(ctx, 3);
    TEST_INSTANCE_TYPE &i = *ctx.ptInst;
    // The two-port generator block expects 0B as its source MAC and 0A as its destination, and the
    // one-port block expects 0A as source. These two values are what the hand-written blocks
    // compare against.
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 0x0A}, b[6] = {0x02, 0, 0, 0, 0, 0x0B};
    memcpy(i.tServiceInfoA.abMac, a, 6);
    memcpy(i.tServiceInfoB.abMac, b, 6);
  }
  // The one message a row received since the last take.
  Sent only(uint8_t row) {
    // The row's queue is drained here, so later calls on the same row see only newer messages.
    std::vector<Sent> s = here.take(row);
    EXPECT_EQ(s.size(), 1u);
    // If nothing arrived, the failed expectation is reported and an empty Sent is returned, so
    // callers can still call at() without indexing an empty vector. If several arrived, only the
    // first is returned.
    return s.empty() ? Sent{} : s[0];
  }
  // The next message of test_ctrl's own queue.
  Sent own() {
    // Waits up to 5000 for the next message; a null result means nothing came in that time, and an
    // empty Sent is returned.
    LX_MSG_TYPE *m = here.own_next(5000);
    if (m == nullptr) return {};
    const uint8_t *b = msg_bytes(m);
    // The header plus the body length is copied out before release_msg, because the message may
    // not be read after it is released.
    Sent s{std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))};
    release_msg(&m);
    return s;
  }
  TcHere here;
  // Binds to here's member, so this must stay declared after `here`: members are initialised in
  // declaration order, and moving it up would bind to an unconstructed object.
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
};

// ---- the Ethernet tests' helpers ----

// A line rate on service A's first rate.
void line_rate(TEST_CTX_TYPE &ctx, uint64_t bits) {
  // The test passes 0 as the rate index to get_max_datarate; this sets the line rate that the
  // share and absolute cases are measured against.
  convert_qword_to_prefix_style_bitrate(bits, &ctx.ptInst->tRatesA.a1tRate[0]);
}

TEST_F(TestFunc, DataRatesFromTheLineRate) {
  struct Row {
    uint8_t type;
    uint64_t configured;
    uint16_t share;
    uint64_t expected, written_back;
  } rows[] = {
      {TEST_RATE_SHARE, 1000000000, 10000, 1000000000, 1000000000},
      {TEST_RATE_SHARE, 1000000000, 1, 100000, 1000000000},
      {TEST_RATE_ABSOLUTE, 2000000000, 0, 1000000000, 1000000000},  // capped, and the cap written back
      {TEST_RATE_ABSOLUTE, 300000000, 0, 300000000, 300000000},
      {7, 100, 0, TEST_DATARATE_UNKNOWN_TYPE, 100},
  };
  // With a 1 Gbit/s line, a share of 10000 gives the full line and a share of 1 gives 100000, i.e.
  // shares count in ten-thousandths of the line rate.
  line_rate(ctx, 1000000000);
  for (const Row &r : rows) {
    TEST_RATE_VALUE_TYPE v{};
    v.bType = r.type;
    convert_qword_to_prefix_style_bitrate(r.configured, &v.tRate);
    v.wShare = r.share;
    EXPECT_EQ(test_func_rfc2544_get_max_datarate(ctx, 0, &v), r.expected)
        << "type " << int(r.type) << " share " << r.share;
    // An absolute rate above the line is both returned as the line rate and written back as
    // 1000000000. An unknown type keeps its configured 100 untouched.
    EXPECT_EQ(convert_prefix_style_bitrate_to_qword(v.tRate), r.written_back);
  }
  EXPECT_NE(here.log().find("unknown value type 7"), std::string::npos);

  PKT_GEN_CTRL_CONFIG_TYPE block{};
  block.wFrameSize = 64;
  block.abVlan[0] = 1;
  // Sending one tag more than is received must lower the usable receive rate below the line. With
  // matching tags, the next check expects the rate to pass through unchanged.
  EXPECT_EQ(test_func_rfc2544_calc_rx_bandwidth(block, 1000000000), 954545000u) << "one tag sent, none received";
  block.abRxVlan[0] = 1;
  EXPECT_EQ(test_func_rfc2544_calc_rx_bandwidth(block, 1000000000), 1000000000u);

  PREFIX_STYLE_TYPE rate{};
  uint16_t share = 9000;
  // Both calls keep the share at 9000, whether they return true or false. After the second, false
  // call, the rate holds that call's third argument, 5000000.
  EXPECT_TRUE(test_func_rfc2544_validate_datarate(&rate, &share, 5000, 10000));
  EXPECT_EQ(share, 9000);
  EXPECT_FALSE(test_func_rfc2544_validate_datarate(&rate, &share, 5000000, 9000));
  EXPECT_EQ(share, 9000);
  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(rate), 5000000u);

  uint64_t avg = 10;
  EXPECT_TRUE(calculate_new_avg_by_old_avg_and_current_value(&avg, 13, 2));
  EXPECT_EQ(avg, 12u) << "(10 + 13 + 1) / 2, rounded";
  // A divisor of 0 returns false, leaves the average as it was and logs the division error.
  EXPECT_FALSE(calculate_new_avg_by_old_avg_and_current_value(&avg, 13, 0));
  EXPECT_EQ(avg, 12u);
  EXPECT_NE(here.log().find("TEST Division by 0"), std::string::npos);
}

TEST_F(TestFunc, TimeTypeFrameSizesAndPorts) {
  TEST_TIME_TYPE t{};
  // Worked example: 65535 s = 18 h (64800 s) + 12 min (720 s) + 15 s, and converting back gives
  // 65535 again.
  test_func_rfc2544_convert_sec_to_timetype(&t, 65535);
  EXPECT_EQ((V{t.bSeconds, t.bMinutes, t.wHours.get()}), (V{15, 12, 18}));
  // The high byte comes first, so 18 hours is stored as 00 12 in hex.
  EXPECT_EQ((V{t.wHours.b[0], t.wHours.b[1]}), (V{0, 18})) << "hours big-endian";
  EXPECT_EQ(test_func_rfc2544_convert_timetype_to_sec(&t), 65535);
  // The test expects 8 bytes to be added to 1518 for this tag word.
  EXPECT_EQ(test_func_get_frame_size_with_vlan_size_included(1518, 0x02000000u), 1526);

  // Slots 1, 2 and 4 enabled; entries 1 and 3 have the same size. Slots 5 (no such entry) and 6 (an
  // entry of frame size 0) are enabled in the profile but give no frame size: not taken.
  TEST_FRAME_SELECTION_TYPE sel{};
  const uint16_t sizes[8] = {64, 128, 256, 128, 1024, 1280, 1518, 9000};
  for (int e = 0; e < 8; ++e) sel.a1wEntryFrameSize[e] = sizes[e];
  // Each slot is {entry, enabled} with 0-based entries. Slot 1 maps to entry 1 (128), slot 2 to
  // entry 3 (128) and slot 4 to entry 6 (1518).
  sel.a1tSlot[1] = {1, 1};
  sel.a1tSlot[2] = {3, 1};
  sel.a1tSlot[4] = {6, 1};
  sel.a1tSlot[5] = {9, 1};  // no such entry
  sel.a1wEntryFrameSize[7] = 0;
  sel.a1tSlot[6] = {7, 1};  // an entry of frame size 0
  TEST_FRAME_SLOT_TYPE slots[TEST_FRAME_SLOTS];
  // The 0xFF fill shows which fields the init writes: slot 0's enabled flag and its result byte 27
  // are expected to come back as 0.
  memset(slots, 0xFF, sizeof slots);
  // The return value is the first usable slot's frame size, 128.
  EXPECT_EQ(test_func_rfc2544_init_frame_result_structure(slots, &sel, 8), 128);
  EXPECT_EQ((V{slots[0].boEnabled, slots[1].boEnabled, slots[5].boEnabled, slots[6].boEnabled, slots[0].abResults[27]}),
            (V{0, 1, 0, 0, 0}));
  test_func_rfc2544_set_framesize_done(slots, 128);
  EXPECT_EQ((V{slots[1].boDone, slots[2].boDone}), (V{1, 0})) << "only the first not done";
  EXPECT_EQ(test_func_rfc2544_get_next_framesize(slots, 8), 128);
  test_func_rfc2544_set_framesize_done(slots, 128);
  test_func_rfc2544_set_framesize_done(slots, 1518);
  EXPECT_FALSE(test_func_rfc2544_framesize_remaining(slots, 8));
  // Once slots 1, 2 and 4 are done, nothing remains and the next frame size is 0.
  EXPECT_EQ(test_func_rfc2544_get_next_framesize(slots, 8), 0);

  uint8_t list[TEST_PORT_LIST_SIZE] = {};
  // An all-zero list has no selected port: the result is 0 and a log line is written.
  EXPECT_EQ(test_func_get_next_port_from_priority_list(3, list), 0);
  EXPECT_NE(here.log().find("no selected port found!"), std::string::npos);
  // Each port takes two bytes from TEST_PORT_LIST_AT, and only the second byte marks the port as
  // selected.
  list[TEST_PORT_LIST_AT + 2 * 2 + 1] = 1;
  list[TEST_PORT_LIST_AT + 2 * 7 + 1] = 1;
  list[TEST_PORT_LIST_AT + 2 * 9] = 1;  // first byte only: not selected
  EXPECT_EQ(test_func_get_next_port_from_priority_list(3, list), 7);
  // From port 7 the search wraps past the end and finds port 2.
  EXPECT_EQ(test_func_get_next_port_from_priority_list(7, list), 2) << "around from entry 0";
  list[TEST_PORT_LIST_AT + 2 * 2 + 1] = 0;
  // With port 7 the only selected port, searching from 7 returns 7 itself.
  EXPECT_EQ(test_func_get_next_port_from_priority_list(7, list), 7) << "the current one itself";
}

TEST_F(TestFunc, AddressValidFlags) {
  struct Row {
    uint8_t layer, ipv4_setting;
    bool ipv4, ipv6, mac, mode2;
    bool result;
    V flags;  // MAC, IPv4, IPv6
  } rows[] = {
      {0, 1, true, true, true, false, true, {0, 0, 0}},
      {1, 1, true, true, true, false, true, {1, 0, 0}},
      {2, 3, true, true, true, false, true, {1, 3, 1}},
      {3, 0, true, true, false, true, true, {0, 0, 2}},
      {2, 1, false, false, true, true, true, {1, 0, 0}},
      {4, 1, true, true, true, false, false, {0, 0, 0}},
  };
  for (const Row &r : rows) {
    TEST_ETH_ADDRESS_TYPE a{};
    a.bLayer = r.layer;
    // Presetting all flags to 9 makes any flag that the call leaves unwritten show up in the
    // comparison.
    a.boMacValid = a.bIpv4Valid = a.bIpv6Valid = 9;
    a.bIpv4Setting = r.ipv4_setting;
    if (r.mac) a.abMac[0] = 0x02;
    if (r.ipv4) a.tIpv4.abAddr[3] = 10;
    if (r.ipv6) a.tIpv6.abAddr[1] = 0x01;
    // Rows as read: layer 0 clears all flags; layer 1 sets only MAC; layer 2 with IPv4 setting 3
    // gives {1, 3, 1}; layer 3 in mode 2 without a MAC gives IPv6 flag 2. Layer 4 returns false,
    // zeroes the flags and logs.
    EXPECT_EQ(test_func_ethernet_address_set_valid_flags(&a, r.mode2), r.result) << "layer " << int(r.layer);
    EXPECT_EQ((V{a.boMacValid, a.bIpv4Valid, a.bIpv6Valid}), r.flags) << "layer " << int(r.layer);
  }
  EXPECT_NE(here.log().find("unknown layer <4>"), std::string::npos);
}

// The packet generator's block, against blocks written down by hand from its layout (one line per
// field, "offset: bytes").
std::vector<uint8_t> hand_block(const std::string &text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Each line's stated offset must equal the number of bytes parsed so far, so a miscounted line
    // fails at that line instead of shifting every later field.
    EXPECT_EQ(std::stoul(line.substr(0, colon)), out.size()) << line;
    std::istringstream bytes(line.substr(colon + 1));
    std::string word;
    while (bytes >> word) {
      const size_t star = word.find('*');
      const unsigned n = star == std::string::npos ? 1 : std::stoul(word.substr(star + 1));
      // When there is no star, substr(0, npos) is the whole word, so the same parse covers both
      // forms.
      for (unsigned k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(std::stoul(word.substr(0, star), nullptr, 16)));
    }
  }
  return out;
}

TEST_F(TestFunc, PacketGeneratorBlocks) {
  TEST_ETH_PORT_SETTINGS_TYPE p{};
  p.bPort = 1;
  const uint8_t far[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(p.abFarEndMac, far, 6);
  p.bIpVersion = 4;
  p.tFarEndIp = {{0x01, 0x00, 0x33, 0xC6}};
  p.tOwnIp = {{0x02, 0x00, 0x00, 0x0A}};
  p.tIpv6.abAddr[0] = 0x20, p.tIpv6.abAddr[1] = 0x01, p.tIpv6.abAddr[15] = 0x01;
  p.bTrafficClass = 0xB8;
  p.dwValue59 = 0x01020304;
  p.bValue63 = 0x63;
  p.wValue64 = 0x0640;
  p.wValue66 = 0x0660;
  p.abVlan[0] = 1, p.abVlan[1] = 0x81, p.abVlan[4] = 7;
  p.bValue76 = 0x76;
  p.bValue171 = 0x71;
  TEST_ETH_PORT_SETTINGS_TYPE other{};
  other.bPort = 2;
  other.bIpVersion = 6;
  other.tFarEndIp = {{0x05, 0x00, 0x33, 0xC6}};
  other.tOwnIp = {{0x06, 0x00, 0x00, 0x0A}};
  other.tIpv6.abAddr[0] = 0x20, other.tIpv6.abAddr[15] = 0x02;
  other.wValue64 = 0x1640;
  other.wValue66 = 0x1660;
  other.bValue76 = 0x77;
  other.dwDirection = 2;
  other.bValue171 = 0x17;

  // With test type 44 the block is built from p alone. Its second half repeats p's addresses and
  // values, and `other` does not show up in it.
  ctx.ptInst->eTestType = 44;
  PKT_GEN_CTRL_CONFIG_TYPE block{};
  test_func_rfc2544_set_pkt_gen_ctrl_config(ctx, &block, &p, 512, &other);
  const std::vector<uint8_t> one_port = hand_block(R"(
    0: 02
    1: 02 00 00 00 00 0A
    7: 00 11 22 33 44 55
    13: 00 00 00 04
    17: 01 00 33 C6
    21: 02 00 00 0A
    25: 00*16
    41: 20 01 00*13 01
    57: 38
    58: 02
    59: 01 02 03 04
    63: 63
    64: 06 40
    66: 06 60
    68: 01 81 00 00 07 00 00 00
    76: 76
    77: 80
    78: 02 00
    80: 00*13
    93: 00 00 00 00
    97: 02
    98: 02 00 00 00 00 0A
    104: 00 11 22 33 44 55
    110: 00 00 00 04
    114: 01 00 33 C6
    118: 02 00 00 0A
    122: 20 01 00*13 01
    138: 00*16
    154: 06 40
    156: 06 60
    158: 01 81 00 00 07 00 00 00
    166: 76
    167: 00 00 00 00
    171: 71
    172: 00*8
  )");
  // The hand text must add up to the whole struct, so the 180-byte comparison after it covers
  // every byte of the block.
  ASSERT_EQ(one_port.size(), sizeof block);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&block), reinterpret_cast<uint8_t *>(&block) + 180),
            one_port);

  // Two ports: the current port (direction word set) sends from service B to service A; the other
  // port's settings describe the receiving side.
  ctx.ptInst->eTestType = 45;
  // p's direction word appears at offset 93 as 00 00 00 01, big-endian. `other`'s direction 2
  // appears at offset 167.
  p.dwDirection = 1;
  // The block is reset so that no byte left over from the one-port call can match by accident.
  block = {};
  test_func_rfc2544_set_pkt_gen_ctrl_config(ctx, &block, &p, 512, &other);
  // With test type 45, service B (0B) sends to service A (0A). The second half takes `other`'s IP
  // version 6, its IPv4 addresses, its IPv6 address, its 16 40 and 16 60 values, its 0x77 and its
  // direction.
  const std::vector<uint8_t> two_ports = hand_block(R"(
    0: 02
    1: 02 00 00 00 00 0B
    7: 02 00 00 00 00 0A
    13: 00 00 00 04
    17: 01 00 33 C6
    21: 02 00 00 0A
    25: 00*16
    41: 20 01 00*13 01
    57: 38
    58: 02
    59: 01 02 03 04
    63: 63
    64: 06 40
    66: 06 60
    68: 01 81 00 00 07 00 00 00
    76: 76
    77: 80
    78: 02 00
    80: 00*13
    93: 00 00 00 01
    97: 03
    98: 02 00 00 00 00 0A
    104: 02 00 00 00 00 0B
    110: 00 00 00 06
    114: 05 00 33 C6
    118: 06 00 00 0A
    122: 00*16
    138: 20 00*14 02
    154: 16 40
    156: 16 60
    158: 00*8
    166: 77
    167: 00 00 00 02
    171: 01
    172: 00*8
  )");
  ASSERT_EQ(two_ports.size(), sizeof block);
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&block), reinterpret_cast<uint8_t *>(&block) + 180),
            two_ports);
}

TEST_F(TestFunc, ForerunIndication) {
  test_func_send_forerun_ind_to_menu(ctx, 2, 0, 1);
  // One record goes to the menu: a 15-byte header and a 13-byte body. The body's first byte is 60,
  // and the three arguments 2, 0, 1 follow it at offsets 16 to 18.
  const Sent s = only(IPC_TRACE_CTRL);
  EXPECT_TRUE(s.is(MSG_MC_TEST));
  EXPECT_EQ(s.bytes.size(), 15u + 13u);
  EXPECT_EQ((V{s.at(4), s.at(5), s.at(15), s.at(16), s.at(17), s.at(18), s.at(27)}), (V{3, 3, 60, 2, 0, 1, 0}));
}

// The CPU-side interface given to the generator and taken back, on a veth of the test's own
// network namespace.
TEST(TestFuncInterface, SwapsTheMacAtTheCpuInterface) {
  const std::string why = testsupport::ModuleHere::enter_namespaces({"cpu0"});
  // A non-empty string is the reason the namespace could not be entered, and the test is skipped
  // with it.
  if (!why.empty()) GTEST_SKIP() << why;
  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;     // the context test_ctrl's process main keeps
  unsetenv("APPCORE_COMMAND_NORUN");  // ifconfig runs for real here
  test_select(ctx, 1);
  const uint8_t mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
  memcpy(ctx.ptInst->tServiceInfoA.abMac, mac, 6);
  TEST_ETH_PORT_SETTINGS_TYPE p{};
  p.tOwnIp = {{0x02, 0x00, 0x00, 0x0A}};
  p.boLoop = 1;
  test_func_swap_mac_addresses_at_cpu_interface(ctx, false, "cpu0", p);
  NETSYS_LINK_TYPE link{};
  ASSERT_EQ(netsys_link_get("cpu0", &link), 0);
  EXPECT_EQ((V{link.abMac[0], link.abMac[3], link.abMac[5]}), (V{0x02, 0x33, 0x50})) << "fourth byte + 3";
  NETSYS_ADDR_TYPE addrs[4];
  EXPECT_EQ(netsys_addr_list("cpu0", AF_INET, addrs, 4), 0) << "0.0.0.0: no address";

  p.boLoop = 0;
  // With the loop flag cleared, the original MAC and the own IP come back and the link is up.
  test_func_swap_mac_addresses_at_cpu_interface(ctx, false, "cpu0", p);
  ASSERT_EQ(netsys_link_get("cpu0", &link), 0);
  EXPECT_EQ(link.abMac[3], 0x30);
  EXPECT_TRUE(link.dwFlags & IFF_UP);
  ASSERT_EQ(netsys_addr_list("cpu0", AF_INET, addrs, 4), 1);
  // tOwnIp holds its bytes low-first: {02, 00, 00, 0A} reads as 10.0.0.2.
  EXPECT_EQ((V{addrs[0].abAddr[0], addrs[0].abAddr[3]}), (V{10, 2}));
  const std::vector<std::string> want = {"ifconfig cpu0 down",
                                         "ifconfig cpu0 hw ether 02:10:20:33:40:50 0.0.0.0 up",
                                         "ifconfig cpu0 down",
                                         "ifconfig cpu0 hw ether 02:10:20:30:40:50 10.0.0.2 up"};
  // Each call takes the interface down and brings it up again in one ifconfig line. The commands
  // are still recorded while they really run.
  EXPECT_EQ(here.commands(), want) << here.log();
}

// ---- the messages of a test ----

TEST_F(TestFunc, ProgramReportsAndMessages) {
  send_msg_ce_test_started(ctx, 0x12345678);
  Sent s = own();
  EXPECT_TRUE(s.is(MSG_CE_TEST_COMMON));
  EXPECT_EQ(s.bytes.size(), 15u + 9u);
  // The 16-bit pid goes at offsets 17 and 18 and the full pid at 20 to 23, both high byte first.
  EXPECT_EQ((V{s.at(7), s.at(15), s.at(16), s.at(17), s.at(18), s.at(20), s.at(23)}),
            (V{3, 0, 3, 0x56, 0x78, 0x12, 0x78}))
      << "the pid cut to 16 bits, and whole";
  send_msg_ce_test_terminated(ctx, 0x0000FF00);
  s = own();
  // The terminated report puts 4 where the started report put 3, at offset 16, and carries its
  // value high byte first at 20 to 23: 0x0000FF00 gives 00 00 FF 00.
  EXPECT_EQ((V{s.at(16), s.at(20), s.at(21), s.at(22), s.at(23)}), (V{4, 0, 0, 0xFF, 0}));

  const uint8_t data[3] = {7, 8, 9};
  send_msg_ce_test_with_union(ctx, PEER, 0x0102, data, 3);
  s = only(PEER);
  // 0x0102 is written high byte first at offsets 15 and 16, and the three data bytes follow at 17
  // to 19, for a 5-byte body.
  EXPECT_EQ((V{s.at(4), s.at(5), s.at(7), s.at(15), s.at(16), s.at(17), s.at(19)}), (V{3, 3, 3, 1, 2, 7, 9}));
  EXPECT_EQ(s.bytes.size(), 15u + 5u);

  uint8_t block[TEST_CE_REQ_BLOCK_SIZE] = {0xAB};
  block[271] = 0xCD;
  send_msg_ce_test_req_with_union(ctx, PEER, 44, block);
  s = only(PEER);
  EXPECT_TRUE(s.is(MSG_CE_TEST_REQ_COMMON, 44));
  // The request block starts at message offset 17: its byte 0 (0xAB) is at 17 and its byte 271
  // (0xCD) is at 17 + 271 = 288.
  EXPECT_EQ((V{s.at(4), s.at(5), s.at(7), s.at(16), s.at(17), s.at(288)}), (V{3, 3, 3, 0, 0xAB, 0xCD}));

  const uint8_t mode = 1;
  send_msg_mc_test_ip_mode(ctx, &mode);
  send_msg_mc_test_activeprobe(ctx, 2, 5);
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ((V{static_cast<int>(menu[0].bytes.size()), menu[0].at(4), menu[0].at(5), menu[0].at(15), menu[0].at(16)}),
            (V{17, 3, 3, 54, 1}));
  EXPECT_EQ((V{menu[1].at(15), menu[1].at(16), menu[1].at(17)}), (V{48, 2, 5}));

  const uint8_t param[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  send_msg_cc_trace_ctrl(ctx, 0, param);
  s = only(IPC_TRACE_CTRL);
  EXPECT_TRUE(s.is(MSG_CC_TRACE_CTRL, 0));
  // The 8 parameter bytes sit at offsets 16 to 23, and the message is 28 bytes in all.
  EXPECT_EQ((V{s.at(4), s.at(5), s.at(7), s.at(16), s.at(23), static_cast<int>(s.bytes.size())}), (V{3, 3, 3, 1, 8, 28}));

  uint8_t record[TEST_HAL_RECORD_SIZE] = {};
  record[0] = 1;
  record[37] = 0x37;
  send_msg_cc_test_common_to_hal_ctrl(ctx, 1, record);
  s = only(IPC_HAL_CTRL);
  EXPECT_TRUE(s.is(MSG_CC_TEST_COMMON, 1));
  // The HAL record starts at offset 16: record byte 37 appears at 16 + 37 = 53, and the message is
  // 54 bytes.
  EXPECT_EQ((V{s.at(4), s.at(7), s.at(16), s.at(53), static_cast<int>(s.bytes.size())}), (V{3, 3, 1, 0x37, 54}));
  // This variant goes to test_ctrl's own queue, not a FIFO, so it is read with own().
  test_send_msg_cc_test_common(ctx, 6);
  s = own();
  EXPECT_TRUE(s.is(MSG_CC_TEST_COMMON, 6));
  EXPECT_EQ((V{s.at(4), s.at(7), s.at(16)}), (V{3, 3, 0}));
}

TEST_F(TestFunc, RunningTimeCounter) {
  TEST_TIME_TYPE c;
  // The 0xEE fill makes the check depend on reset clearing every field.
  memset(&c, 0xEE, sizeof c);
  reset_sec_time_cnt(&c);
  // 3599 increments give 0:59:59, and one more carries into the hours to give 1:00:00.
  for (int s = 0; s < 3599; ++s) inc_sec_time_cnt(&c);
  EXPECT_EQ((V{c.wHours.get(), c.bMinutes, c.bSeconds}), (V{0, 59, 59}));
  inc_sec_time_cnt(&c);
  EXPECT_EQ((V{c.wHours.get(), c.bMinutes, c.bSeconds}), (V{1, 0, 0}));
  c.wHours = 255;
  c.bMinutes = 59;
  c.bSeconds = 59;
  inc_sec_time_cnt(&c);
  // 255 h 59 m 59 s plus one second gives 256 hours, stored high byte first as 01 00, with minutes
  // back at 0.
  EXPECT_EQ((V{c.wHours.b[0], c.wHours.b[1], c.bMinutes}), (V{1, 0, 0})) << "the carry into the high byte";
}

TEST_F(TestFunc, ActiveProbePortPins) {
  const uint8_t on[2] = {1, 1}, off[2] = {0, 0};
  configure_detected_active_probe_2(on);
  configure_detected_active_probe_2(off);
  switch_leds_off_detected_active_probe_2();
  const std::vector<std::string> want = {"portpins -L", "portpins -K", "portpins -p",
                                         "portpins -l", "portpins -k", "portpins -n",
                                         "portpins -N"};
  // The three calls together issue these seven commands in this order.
  EXPECT_EQ(here.commands(), want);
}

// ---- the end of a program ----

// The wait status of a real shell ending with that code (or killed by SIGKILL for -9).
int wait_status_of(int code) {
  // For a negative code, the shell sends SIGKILL to itself, since $$ is its own pid, so the status
  // shows a signal death rather than an exit.
  const std::string cmd = code < 0 ? "kill -9 $$" : "exit " + std::to_string(code);
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    // Reached only if exec fails. _exit avoids running the test process's exit handlers in the
    // child.
    _exit(127);
  }
  int status = 0;
  // The raw wait status is returned so the code under test decodes it exactly as it would for a
  // real program.
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(TestFunc, EndRecordFromTheProgramsWaitStatus) {
  struct Row {
    const TEST_EXIT_RULE_TYPE *rule;
    int code;
    V record;  // result, error, normally exited, exit status
    int detail;
  } rows[] = {
      {&tTestExitRulePing, 0, {1, 2, 0, 0}, 0},
      {&tTestExitRulePing, 3, {0, 2, 0, 3}, 0},
      {&tTestExitRulePing, 200, {0, 2, 0, 200}, 0},
      {&tTestExitRulePing, 249, {0, 56, 1, 50}, 1},
      {&tTestExitRulePing, 250, {0, 57, 1, 51}, 1},
      {&tTestExitRulePing, 208, {0, 10, 1, 9}, 1},
      {&tTestExitRulePing, 215, {0, 7, 1, 16}, 1},
      {&tTestExitRulePing, 199, {0, 2, 0, 199}, 0},
      {&tTestExitRulePing, 255, {0, 2, 1, 56}, 0},
      {&tTestExitRulePing, -9, {1, 2, 7, 7}, 0},  // killed: as it was
      {&tTestExitRuleTraceroute, 199, {0, 2, 0, 199}, 0},
      {&tTestExitRuleTraceroute, 200, {1, 2, 1, 0}, 0},
      {&tTestExitRuleTraceroute, 236, {0, 56, 1, 36}, 1},
      {&tTestExitRuleTraceroute, 237, {0, 57, 1, 37}, 1},
      {&tTestExitRuleTraceroute, 223, {0, 15, 1, 23}, 1},
      {&tTestExitRuleTraceroute, 234, {0, 59, 1, 34}, 1},
      {&tTestExitRuleTraceroute, -9, {1, 2, 7, 7}, 0},
  };
  for (const Row &r : rows) {
    TEST_INSTANCE_TYPE &i = *ctx.ptInst;
    // The preset {1, 2, 7, 7} shows which fields a case leaves alone: a killed program keeps them
    // all.
    i.tEndRecord = {1, 2, 7, 7, {}, 0};
    i.bErrorDetail = 0;
    // Ping codes from 200 upward map to an error with status code - 199, for example 249 gives 50.
    // The exceptions are 200, kept raw, and 255, which gives status 56 with error 2. Traceroute
    // codes above 200 map to code - 200, for example 236 gives 36, and 200 itself is a success.
    test_end_by_wait_status(ctx, *r.rule, wait_status_of(r.code));
    const TEST_END_RECORD_TYPE &e = i.tEndRecord;
    const std::string what = std::string(r.rule == &tTestExitRulePing ? "ping " : "traceroute ") + std::to_string(r.code);
    EXPECT_EQ((V{e.bResult, e.bError, e.boNormalExited, e.bExitStatus}), r.record) << what;
    EXPECT_EQ(i.bErrorDetail, r.detail) << what;
    // Each call sends exactly one end record to the menu: body byte 0 is 0, followed by the four
    // end-record fields.
    const Sent s = only(IPC_TRACE_CTRL);
    EXPECT_EQ((V{s.at(15), s.at(16), s.at(17), s.at(18), s.at(19)}),
              (V{0, r.record[0], r.record[1], r.record[2], r.record[3]}))
        << what << ": the end record to the menu";
  }
}

}  // namespace
}  // namespace testctrltest
