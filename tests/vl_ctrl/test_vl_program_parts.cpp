// The program-running modules' pieces that need no program: the command lines of arping and
// ntpclient, the VPN settings and files, the tunnel reports; and, in the test process, the paths of
// the MAC announcing and VPN client machines on which no program starts.
#include <cstring>

#include "vl_ctrl/vl_ctrl/vl_module_programs.h"
#include "vl_fixture.h"

namespace vltest {
namespace {

// Stores the octets in reverse, so v4(192, 168, 1, 20) gives the bytes {20, 1, 168, 192}; every
// address the functions under test read here uses this order.
IP_ADDR_NUMB_TYPE v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{d, c, b, a}}; }  // first octet last

TEST(ProgramParts, ArpingAnnouncesToTheSubnetsBroadcastAddress) {
  const struct {
    IP_ADDR_NUMB_TYPE addr, mask;
    const char *target;
  } cases[] = {
      {v4(192, 168, 1, 20), v4(255, 255, 255, 0), "192.168.1.255"},
      {v4(10, 1, 2, 3), v4(255, 255, 0, 0), "10.1.255.255"},
      {v4(192, 0, 2, 7), v4(255, 255, 255, 255), "192.0.2.7"},  // a /32: its own address
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vl_arping_argv("eth0.7", c.addr, c.mask),
              (std::vector<std::string>{"arping", "-q", "-b", "-U", "-c", "1", "-I", "eth0.7", c.target}));
  }
}

// Byte 10 of the record picks the server form. 0 reads four reversed bytes at 11, 1 reads sixteen
// bytes at 15 and writes each group in full, and 2 reads a name at 31. Any other value yields no
// command line.
TEST(ProgramParts, NtpclientAsksTheConfiguredServer) {
  const std::string fifty(50, 'n');
  const struct {
    const char *what;
    std::vector<std::pair<size_t, std::string>> fields;  // date-and-time record bytes
    std::string host;                                    // "": no command line
  } cases[] = {
      {"IPv4, first octet last", {{10, std::string("\0", 1)}, {11, "\x0a\x01\xa8\xc0"}}, "-h192.168.1.10"},
      {"IPv6, never compressed",
       {{10, "\x01"}, {15, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16)}},
       "-h2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"a name of 50 characters", {{10, "\x02"}, {31, fifty}}, "-h" + fifty},
      {"a name up to a control character", {{10, "\x02"}, {31, "ntp.example\n-s"}}, "-hntp.example"},
      {"no such type", {{10, "\x03"}}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The record is zeroed, so any byte a case does not write reads as 0. The 50-character name
    // fills bytes 31 to 80, the last of the 81, with no zero after it, and is still expected
    // whole.
    uint8_t dt[81] = {};
    for (const auto &[at, bytes] : c.fields) memcpy(&dt[at], bytes.data(), bytes.size());
    const std::vector<std::string> argv = vl_ntpclient_argv(dt);
    // The expected vector ends with an empty string as a fifth element, after the host option.
    const std::vector<std::string> expected = {"ntpclient", "-c1", "-i5", c.host, ""};
    // The "no such type" case expects an empty vector, not a command line with an empty host.
    EXPECT_EQ(argv, c.host.empty() ? std::vector<std::string>{} : expected);
  }
}

TEST(ProgramParts, VpnSettingsAreTakenAsVpncNeedsThem) {
  // The record holds the type at 153, the IPv4 gateway at 154, the IPv6 gateway at 158 and the
  // name at 174. The port is at 224, then the group at 226, the secret at 276, the user at 326 and
  // the password at 376.
  uint8_t p[442] = {};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  memcpy(&p[154], "\x01\x02\x00\xc0", 4);  // 192.0.2.1
  memcpy(&p[158], v6, 16);
  strcpy(reinterpret_cast<char *>(&p[174]), "vpn.example");
  // Read low byte first, the port is 0x94 + 0x11 * 256 = 148 + 4352 = 4500.
  p[224] = 0x94;  // little-endian 4500
  p[225] = 0x11;
  strcpy(reinterpret_cast<char *>(&p[226]), "group");
  // The secret and the user are expected cut at their first control character, giving "sec" and
  // "user".
  strcpy(reinterpret_cast<char *>(&p[276]), "sec\rret");
  strcpy(reinterpret_cast<char *>(&p[326]), "user\tname");
  memset(&p[376], 'p', 442 - 376);  // a password without its zero byte: taken to its field's end
  const struct {
    uint8_t type;
    bool ok;
    const char *gateway;
  } cases[] = {{0, true, "192.0.2.1"},
               {1, true, "[2001:0db8:0000:0000:0000:0000:0000:0001]"},
               {2, true, "vpn.example"},
               {7, false, ""}};
  for (const auto &c : cases) {
    // Only the type changes between cases. The port, secret, user and password are expected the
    // same even for type 7, where the gateway is refused and left empty.
    p[153] = c.type;
    const VL_VPN_SETTINGS_TYPE s = vl_vpn_settings(p);
    EXPECT_EQ(s.boGatewayOk, c.ok);
    EXPECT_EQ(s.sGateway, c.gateway);
    EXPECT_EQ(s.wLocalPort, 4500);
    EXPECT_EQ(s.sSecret, "sec");
    EXPECT_EQ(s.sUser, "user");
    // The password bytes run for 66 bytes, but only 41 'p' characters are expected.
    EXPECT_EQ(s.sPassword, std::string(41, 'p'));
  }
  EXPECT_FALSE(vl_vpn_settings(nullptr).boGatewayOk) << "no management profile in use";
}

// MSG_2_APPL as msg2appl writes it: the five fields, the wide ones after them.
LX_MSG_TYPE *report(const std::vector<std::string> &fields, const std::string &wide_gateway = "",
                    const std::string &wide_ipv6 = "", uint16_t end = 221) {
  // The caller owns the message and must release it. Each field k sits in 25 bytes at 16 + 25k.
  // The wide gateway is at 141 and the wide IPv6 address is at 181, so both need end ≥ 221.
  LX_MSG_TYPE *m = create_msg(MSG_2_APPL, static_cast<uint16_t>(end - LX_MSG_HEADER_SIZE));
  uint8_t *b = msg_bytes(m);
  for (size_t k = 0; k < fields.size(); ++k) {
    if (16 + 25 * k + fields[k].size() <= end) memcpy(&b[16 + 25 * k], fields[k].data(), fields[k].size());
  }
  if (end >= 221) {
    memcpy(&b[141], wide_gateway.data(), wide_gateway.size());
    memcpy(&b[181], wide_ipv6.data(), wide_ipv6.size());
  }
  return m;
}

TEST(ProgramParts, ConnectReportsCarryTheAddressesThatAreAddresses) {
  const std::vector<uint8_t> none(16, 0);
  const std::vector<uint8_t> long_v6 = {0xfd, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
                                        0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  const std::string long_v6_text = "fd12:3456:789a:bcde:f012:3456:789a:bcde";
  const std::vector<uint8_t> db8_1 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    const char *what;
    LX_MSG_TYPE *m;
    uint8_t kind;
    std::vector<uint8_t> ipv4, gateway4, ipv6, gateway6;
  } cases[] = {
      {"IPv4 and an IPv4 gateway", report({"VL-VPN-connect", "23", "10.8.0.2", "192.0.2.1", ""}), 0, {2, 0, 8, 10},
       {1, 2, 0, 192}, none, none},
      {"only an IPv6 gateway", report({"VL-VPN-connect", "23", "", "2001:db8::1", ""}), 5, {0, 0, 0, 0}, {0, 0, 0, 0},
       none, db8_1},
      {"both internal addresses", report({"VL-VPN-connect", "23", "10.8.0.2", "192.0.2.1", "2001:db8::1"}), 2,
       {2, 0, 8, 10}, {1, 2, 0, 192}, db8_1, none},
      {"whole IPv6 texts in the wide fields", report({"VL-VPN-connect", "23", "", "", ""}, long_v6_text, long_v6_text),
       1, {0, 0, 0, 0}, {0, 0, 0, 0}, long_v6, long_v6},
      {"texts that are no addresses", report({"VL-VPN-connect", "23", "999.1.1.1", "1.2.3", "2001:db8::zz"}), 5,
       {0, 0, 0, 0}, {0, 0, 0, 0}, none, none},
      {"a message that ends before the fields", report({"VL-VPN-connect", "23", "10.8.0.2"}, "", "", 66), 5,
       {0, 0, 0, 0}, {0, 0, 0, 0}, none, none},
  };
  // The record has byte 0 as 0 and byte 1 as the kind. Bytes 2 to 5 are the IPv4 address and 6 to
  // 9 the IPv4 gateway, both reversed. Bytes 10 to 25 are the IPv6 address and 26 to 41 the IPv6
  // gateway. Kind 5 goes with no usable internal address, and every unusable text leaves its bytes
  // zero.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t r[VL_VPN_RECORD_SIZE];
    vl_vpn_connect_record(c.m, r);
    LX_MSG_TYPE *m = c.m;
    // The message is released as soon as the record is built; the checks below read only r.
    release_msg(&m);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], c.kind);
    EXPECT_EQ(std::vector<uint8_t>(r + 2, r + 6), c.ipv4);
    EXPECT_EQ(std::vector<uint8_t>(r + 6, r + 10), c.gateway4);
    EXPECT_EQ(std::vector<uint8_t>(r + 10, r + 26), c.ipv6);
    EXPECT_EQ(std::vector<uint8_t>(r + 26, r + 42), c.gateway6);
  }
}

// ---- the machines, where no program starts ----

class ProgramModules : public VlTest {
 public:
  void SetUp() override {
    real_slots = {VL_SLOT_MAC_ANNOUNCING, VL_SLOT_VPN_CLIENT};
    VlTest::SetUp();
    select_access(3, 2, 1);
    conf().a1tAccessProfile[3].abPhysConfig[23] = 1;  // gratuitous ARP on the Ethernet access
  }
  // Keeps the messages of one type in the order they were sent; the result is empty when there are
  // none.
  static std::vector<Sent> of(const std::vector<Sent> &got, uint16_t type) {
    std::vector<Sent> out;
    for (const Sent &s : got) {
      if (s.type() == type) out.push_back(s);
    }
    return out;
  }
  // Leaves ctx selected on that VL for any later call.
  uint32_t module_state(uint8_t vl, uint8_t slot) {
    vl_select(ctx, vl);
    return vl_module_state(ctx, slot);
  }
};

// A line stopped within the 2-second start delay: the delay's timer is stopped, the line goes down
// at once, and the delay's expiry (on its way already) starts nothing.
TEST_F(ProgramModules, MacAnnouncingStoppedWithinTheDelayLeavesNoTimer) {
  cc(IPC_SV_CTRL, 0, 20, CC_EV_ACTIVATE);
  confirm(20);
  const std::vector<Sent> started = of(take(IPC_TIMER), MSG_TIMER_START);
  ASSERT_EQ(started.size(), 1u);
  // Byte 17, two bytes into the handle, holds the VL.
  EXPECT_EQ(started[0].at(15 + 2), 20) << "the VL in the handle";
  // The handle is copied before the stop so that the late expiry below can carry the same one.
  std::vector<uint8_t> handle(started[0].bytes.begin() + 15, started[0].bytes.begin() + 15 + TIMER_HANDLE_SIZE);
  EXPECT_EQ(module_state(20, VL_SLOT_MAC_ANNOUNCING), VL_MODULE_STATE_STARTING);

  cc(IPC_SV_CTRL, 0, 20, CC_EV_DEACTIVATE, {0, 0, 0});
  EXPECT_EQ(of(take(IPC_TIMER), MSG_TIMER_STOP).size(), 1u);
  EXPECT_EQ(module_state(20, VL_SLOT_MAC_ANNOUNCING), VL_MODULE_STATE_IDLE);
  EXPECT_EQ(cc_events(take(IPC_IP_CTRL)), std::vector<int>{CC_EV_DEACTIVATE});

  // Stands for an expiry the timer service had already sent before the stop. With the module idle,
  // it must neither run arping nor start another timer.
  deliver(msg(MSG_EXPIRY, IPC_TIMER, 0, 20, handle));
  EXPECT_TRUE(take(IPC_TIMER).empty()) << "no run guard: no arping";
  EXPECT_EQ(module_state(20, VL_SLOT_MAC_ANNOUNCING), VL_MODULE_STATE_IDLE);
}

// A gateway address type vpnc cannot be given: no vpnc, the menu hears of no tunnel, the line comes
// up and nothing is retried; tunnel reports still reach the menu, and the stop is at once.
TEST_F(ProgramModules, VpnWithAnUnusableGatewayStartsNoVpnc) {
  conf().tManagementInterface[MANAGEMENT_INTERFACE_PROFILE_AT] = 0;
  auto *p = reinterpret_cast<uint8_t *>(&conf().a1tManagementProfile[0]);
  p[152] = 1;  // the VPN client on
  // Type 7 is one that vl_vpn_settings refuses.
  p[153] = 7;
  cc(IPC_SV_CTRL, 10, 23, CC_EV_ACTIVATE);
  confirm(23);
  const std::vector<Sent> menu = take(IPC_TRACE_CTRL);
  const std::vector<Sent> reports = of(menu, MSG_MC_COMMON_VL);
  ASSERT_EQ(reports.size(), 1u);
  // Byte 15 is 2, as in every tunnel report, and byte 16 is the tunnel state.
  EXPECT_EQ(reports[0].at(15), 2);
  EXPECT_EQ(reports[0].at(16), 1) << "disconnected";
  EXPECT_EQ(ind_codes(menu, 23).back(), 2) << "the line is active";
  EXPECT_TRUE(of(take(IPC_TIMER), MSG_TIMER_START).empty()) << "no restart";
  EXPECT_EQ(module_state(23, VL_SLOT_VPN_CLIENT), VL_MODULE_STATE_ACTIVATED);

  deliver(report({"VL-VPN-connect", "23", "10.8.0.2", "192.0.2.1", ""}));
  const std::vector<Sent> up = of(take(IPC_TRACE_CTRL), MSG_MC_COMMON_VL);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].at(16), 0);
  EXPECT_EQ(up[0].at(18), 2);

  cc(IPC_SV_CTRL, 10, 23, CC_EV_DEACTIVATE, {0, 0, 0});
  // The stop is at once, with no program to wait for, so IP_CTRL gets the deactivation in the same
  // step.
  EXPECT_EQ(module_state(23, VL_SLOT_VPN_CLIENT), VL_MODULE_STATE_IDLE);
  EXPECT_EQ(cc_events(take(IPC_IP_CTRL)), std::vector<int>{CC_EV_DEACTIVATE});
}

}  // namespace
}  // namespace vltest
