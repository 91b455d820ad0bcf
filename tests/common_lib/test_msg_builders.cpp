// The shared builders: type, body length, control-block rule, union position and destination of
// each, read back from real FIFOs.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/msg_builders.h"
#include "support/sandbox.h"

namespace {

// How a builder treats the caller's control block: Own copies its first nine bytes and sets the
// sender to the own process; Unchanged copies them and keeps the caller's sender; Defaults ignores
// the caller's block and writes fixed values.
enum class Rule { Own, Unchanged, Defaults };

// One builder under test: send wraps the call with first body byte 7, dest is the queue the
// message must reach, and type and body are the expected message type and body length.
struct BuilderCase {
  const char *name;
  std::function<int32_t(const LX_MSG_CTRL_TYPE *, const uint8_t *)> send;
  uint8_t dest;
  uint16_t type;
  uint16_t body;
  Rule rule;
  unsigned union_at;  // message offset of the caller's bytes
  // 0 means the builder takes no union; then every byte from 16 to the message end must be zero.
  unsigned union_len;
};

class Builders : public ::testing::Test {
 protected:
  // The test acts as main_ctrl, and only the six destinations used here get a receive FIFO, so a
  // send to any other id finds no reader.
  void SetUp() override {
    OwnProcessId = IPC_MAIN_CTRL;
    init_messages();
    for (uint8_t id : {IPC_PKT_GEN_CTRL, IPC_DNS_CTRL, IPC_HAL_CTRL, IPC_TCPDUMP, IPC_EVENT, IPC_TRACE_CTRL})
      create_rcv_msg_queue(id);
  }
  void TearDown() override {
    for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) remove_rcv_msg_queue(i);
    deinit_messages();
  }
  // Waits up to one second for the next message on id; a timeout fails the expectation and returns
  // nullptr.
  LX_MSG_TYPE *take(uint8_t id) {
    LX_MSG_TYPE *m = nullptr;
    EXPECT_EQ(rcv_msg_extended(id, &m, nullptr, 1000), 0);
    return m;
  }
  testsupport::TempRoot root;
};

TEST_F(Builders, EachBuilderFillsAndAddressesItsMessage) {
  const uint8_t P = IPC_PKT_GEN_CTRL;
  const std::vector<BuilderCase> cases = {
      {"cc_common", [&](auto c, auto) { return send_cc_common(7, P, c); }, P, 144, 1986, Rule::Own, 16, 0},
      {"cc_common_union", [&](auto c, auto u) { return send_cc_common_with_union(7, P, c, u); }, P, 144, 1986,
       Rule::Own, 16, 1985},
      {"cc_common_info", [&](auto c, auto u) { return send_cc_common_info_with_union(7, P, c, u); }, P, 152, 11,
       Rule::Own, 16, 10},
      {"cc_bridge", [&](auto c, auto u) { return send_cc_bridge_common_with_union(7, P, c, u); }, P, 154, 17,
       Rule::Unchanged, 16, 16},
      {"cc_if", [&](auto c, auto u) { return send_cc_if_common_with_union(7, P, c, u); }, P, 162, 43,
       Rule::Unchanged, 16, 42},
      {"cc_dns_union", [&](auto c, auto u) { return send_cc_dns_common_with_union(7, P, c, u); }, P, 145, 18,
       Rule::Unchanged, 16, 17},
      {"cc_dns", [&](auto, auto u) { return send_cc_dns(7, IPC_IP_CTRL, u); }, IPC_DNS_CTRL, 145, 18,
       Rule::Defaults, 16, 17},
      {"cc_host", [&](auto, auto u) { return send_cc_host(7, IPC_PPP_CTRL, u); }, IPC_DNS_CTRL, 145, 18,
       Rule::Defaults, 16, 17},
      {"cc_if_statistics", [&](auto, auto u) { return send_cc_if_statistics(7, u); }, IPC_HAL_CTRL, 146, 32,
       Rule::Defaults, 16, 31},
      {"ce_tcpdump", [&](auto, auto u) { return send_ce_tcpdump(7, u); }, IPC_TCPDUMP, 189, 25, Rule::Defaults, 16,
       24},
      {"cc_service", [&](auto c, auto u) { return send_cc_service_common_with_union(7, P, c, u); }, P, 158, 58,
       Rule::Unchanged, 16, 57},
      {"ce_test_req", [&](auto c, auto u) { return send_ce_test_req_common_with_union(7, P, c, u); }, P, 190, 274,
       Rule::Own, 17, 272},
      {"ce_ip_common", [&](auto c, auto) { return send_ce_ip_common(7, P, c); }, P, 175, 188, Rule::Unchanged, 16, 0},
      {"ce_ip_common_union", [&](auto c, auto u) { return send_ce_ip_common_with_union(7, P, c, u); }, P, 175, 188,
       Rule::Unchanged, 16, 187},
      {"ce_ipv6_common", [&](auto c, auto) { return send_ce_ipv6_common(7, P, c); }, P, 194, 276, Rule::Unchanged, 16,
       0},
      {"cc_dhcpv6_dp", [&](auto c, auto u) { return send_cc_dhcpv6_dp(7, P, c, u); }, P, 173, 34, Rule::Unchanged,
       16, 33},
  };
  // The tenth value, 33, is the sender the Unchanged rule expects to survive, and the last, 76, is
  // the receiver the send fills in.
  LX_MSG_CTRL_TYPE ctrl{3, 4, 5, 6, 7, 8, 9, 10, 11, 33, 76};
  uint8_t u[2000];
  // Because 7 is odd, no two bytes within any 256 in a row are equal, so a union copied from a
  // shifted start fails the memcmp.
  for (unsigned i = 0; i < sizeof u; ++i) u[i] = static_cast<uint8_t>(i * 7 + 1);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The return is the whole message size: 4 header bytes and the 11-byte control block come
    // before the body, e.g. cc_common 15 + 1986 = 2001. wLength counts only block and body, 11 +
    // body.
    ASSERT_EQ(c.send(&ctrl, u), 15 + c.body);
    LX_MSG_TYPE *m = take(c.dest);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msg_type(m), c.type);
    EXPECT_EQ(m->wLength.get(), 11 + c.body);
    EXPECT_EQ(m->abBody[0], 7);
    const uint8_t *b = msg_bytes(m);
    switch (c.rule) {
      case Rule::Own:
        // Only the first nine block bytes are compared; sender and receiver are checked apart
        // because the rule may rewrite them.
        EXPECT_EQ(memcmp(b + 4, &ctrl, 9), 0);
        EXPECT_EQ(m->tCtrl.eSender, IPC_MAIN_CTRL);
        EXPECT_EQ(m->tCtrl.eReceiver, c.dest);  // 76 in the caller's block: filled by the send
        break;
      case Rule::Unchanged:
        EXPECT_EQ(memcmp(b + 4, &ctrl, 9), 0);
        EXPECT_EQ(m->tCtrl.eSender, 33);
        EXPECT_EQ(m->tCtrl.eReceiver, c.dest);
        break;
      case Rule::Defaults:
        // These values come from the builder alone; ctrl holds none of them.
        EXPECT_EQ(m->tCtrl.bMsgTypeId, 0);
        EXPECT_EQ(m->tCtrl.bInstId, 255);
        EXPECT_EQ(m->tCtrl.ePhysicLineId, 38);
        EXPECT_EQ(m->tCtrl.eReceiver, c.dest);
        break;
    }
    if (c.union_len > 0) {
      EXPECT_EQ(memcmp(b + c.union_at, u, c.union_len), 0);
      // The union must fill exactly to the message end; e.g. ce_test_req has one more body byte
      // before its union, so 17 + 272 = 289 = 15 + 274.
      for (unsigned k = c.union_at + c.union_len; k < 15u + c.body; ++k) ASSERT_EQ(b[k], 0) << k;
    } else {
      // Without a union, everything after the first body byte is zero, e.g. bytes 16 to 2000 for
      // cc_common.
      for (unsigned k = 16; k < 15u + c.body; ++k) ASSERT_EQ(b[k], 0) << k;
    }
    release_msg(&m);
  }

  // The source of the name-server and host records is the given one.
  send_cc_dns(0, IPC_IP_CTRL, u);
  LX_MSG_TYPE *m = take(IPC_DNS_CTRL);
  // The source given to cc_dns, IPC_IP_CTRL, becomes the sender even under the Defaults rule.
  EXPECT_EQ(m->tCtrl.eSender, IPC_IP_CTRL);
  release_msg(&m);

  // A receiver byte other than 76 stays.
  ctrl.eReceiver = IPC_TEST_CTRL;
  // With a receiver other than 76, the Own rule keeps the caller's byte, while the message is
  // still delivered to P.
  send_cc_common(1, P, &ctrl);
  m = take(P);
  EXPECT_EQ(m->tCtrl.eReceiver, IPC_TEST_CTRL);
  release_msg(&m);
}

TEST_F(Builders, Ipv6CommonWithUnionNamesTheInterface) {
  // The sender here is IPC_NETLINK_CTRL, so its replacement by the own process is visible.
  const LX_MSG_CTRL_TYPE ctrl{1, 5, 38, 0, 0, 22, 0, 38, 0, IPC_NETLINK_CTRL, 76};
  uint8_t u[255];
  for (unsigned i = 0; i < sizeof u; ++i) u[i] = static_cast<uint8_t>(0xFF - i);
  struct {
    const char *name;
    std::string want;  // message bytes 16..35
  } cases[] = {
      {"eth0.7", std::string("eth0.7") + std::string(14, '\0')},
      {"a_name_longer_than_19", std::string("a_name_longer_than_") + '\0'},
      {"", std::string(20, '\0')},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(send_ce_ipv6_common_with_union(3, IPC_PKT_GEN_CTRL, &ctrl, u, c.name), 15 + 276);
    LX_MSG_TYPE *m = take(IPC_PKT_GEN_CTRL);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(msg_type(m), MSG_CE_IPV6_COMMON);
    EXPECT_EQ(memcmp(&m->tCtrl, &ctrl, 9), 0);
    EXPECT_EQ(m->tCtrl.eSender, IPC_MAIN_CTRL);  // the own process, over the caller's block
    EXPECT_EQ(m->abBody[0], 3);
    // The name takes 20 bytes: at most 19 characters, then zeros. "a_name_longer_than_19" (21
    // characters) keeps its first 19, and an empty name gives 20 zeros.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(msg_bytes(m) + 16), 20), c.want) << c.name;
    // The 255-byte union follows the name at 36, and 36 + 255 = 291 = 15 + 276 fills the message.
    EXPECT_EQ(memcmp(msg_bytes(m) + 36, u, sizeof u), 0);
    release_msg(&m);
  }
}

TEST_F(Builders, UsbRegistrationLayout) {
  ASSERT_GT(send_msg_cc_reg_for_usb_dev_events(1, 0x01020304, 2, 3, 9, IPC_TEST_CTRL), 0);
  LX_MSG_TYPE *m = take(IPC_EVENT);
  EXPECT_EQ(msg_type(m), MSG_CC_REG_FOR_USB_DEV_EVENTS);
  EXPECT_EQ(m->wLength.get(), 18);
  EXPECT_EQ(m->tCtrl.bMsgTypeId, 3);
  EXPECT_EQ(m->tCtrl.bInstId, 9);
  // Body: first argument, third argument, then 0x01020304 most significant byte first, then the
  // last argument; fourth and fifth arguments go to the control block as 3 and 9, so length 11 + 7
  // = 18.
  const uint8_t want[] = {1, 2, 1, 2, 3, 4, IPC_TEST_CTRL};
  EXPECT_EQ(memcmp(m->abBody, want, sizeof want), 0);
  release_msg(&m);
}

TEST_F(Builders, SystemErrorTexts) {
  // Body 102 is two bytes (second argument, then first) plus a 100-byte text field.
  ASSERT_EQ(__send_mc_system_error(1, 44, 0, 6, "hal/x.cpp", 120, nullptr), 15 + 102);
  LX_MSG_TYPE *m = take(IPC_TRACE_CTRL);
  EXPECT_EQ(msg_type(m), MSG_MC_SYSTEM_ERROR);
  EXPECT_EQ(m->tCtrl.bMsgTypeId, 4);
  EXPECT_EQ(m->tCtrl.bInstId, 6);
  EXPECT_EQ(m->abBody[0], 44);
  EXPECT_EQ(m->abBody[1], 1);
  EXPECT_STREQ(reinterpret_cast<char *>(&m->abBody[2]), "ZER350_K710M - caller hal/x.cpp:120");
  release_msg(&m);

  const std::string long_text(200, 'z');
  __send_mc_system_error(0, 9, 0, 255, "f", 1, long_text.c_str());
  m = take(IPC_TRACE_CTRL);
  const std::string t(reinterpret_cast<char *>(&m->abBody[2]));
  // The 200-byte text is cut to 99 characters plus the ending zero: the 15-character prefix and 84
  // of the caller's.
  EXPECT_EQ(t.size(), 99u);
  EXPECT_EQ(t, "ZER350_K710M - " + std::string(84, 'z'));
  release_msg(&m);
}

TEST_F(Builders, FailedSendReturnsMinusOne) {
  // Nobody reads xdsl_ctrl's queue. The builder releases its buffer (the leak check of the
  // sanitizer build would see it otherwise).
  LX_MSG_CTRL_TYPE ctrl{};
  // No FIFO exists for IPC_XDSL_CTRL in this root, so the send fails with -1.
  EXPECT_EQ(send_cc_common(1, IPC_XDSL_CTRL, &ctrl), -1);
  // With a null union, send_cc_if_statistics still sends its full 47 bytes; the message is taken
  // so the HAL queue is left empty.
  EXPECT_EQ(send_cc_if_statistics(0, nullptr), 15 + 32);
  LX_MSG_TYPE *m = take(IPC_HAL_CTRL);
  release_msg(&m);
}

}  // namespace
