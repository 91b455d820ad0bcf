// The Ethernet loop test (type 42) in test_ctrl run by the test process, which plays sv_ctrl's
// internal services, hal_ctrl's CPU-loop controller and the loop program (queue eth_loop); the
// statistics alone on counter reports of known values.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>

#include "base/byteorder.h"
#include "support/netsys_record.h"
#include "test/core/tc_here.h"
#include "test/ethernet/source/test_eth_loop.h"

namespace {

using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t LOOP = 42;
const Bytes MAC = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes be64(uint64_t v) {
  Bytes b;
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}
uint64_t now_us() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

class EthLoop : public ::testing::Test {
 protected:
  EthLoop() : here({IPC_ETH_LOOP}) {}

  // Loop settings: option, layer, VLAN block, address mode, IP version, static IPv4 (first octet last).
  void settings(uint8_t option, uint8_t layer, const Bytes &vlan, uint8_t mode, uint8_t version,
                const Bytes &ipv4 = {0, 0, 0, 0}) {
    here.select_access(3);
    uint8_t *s = ptTest->tConf.a1tIpProfile[0].abBlock12;
    memset(s, 0, 27);
    s[0] = option;
    s[1] = layer;
    memcpy(s + 2, vlan.data(), 8);
    s[10] = 0x5A;
    memcpy(s + 11, ipv4.data(), 4);
    s[15] = mode;
    s[19] = version;
  }
  // A line record: MAC, IPv4 192.0.2.2/24 via 192.0.2.1 (first octet last), IP version, names.
  static Bytes line(uint8_t version, const char *first, const char *second = "lp6") {
    Bytes l(1985, 0);
    std::copy(MAC.begin(), MAC.end(), l.begin());
    l[6] = 2, l[7] = 2, l[8] = 0, l[9] = 192;
    l[10] = 0, l[11] = 255, l[12] = 255, l[13] = 255;
    l[14] = 1, l[15] = 2, l[16] = 0, l[17] = 192;
    l[268] = version;
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    memcpy(&l[269], v6, 16);
    strcpy(reinterpret_cast<char *>(&l[1752]), first);
    strcpy(reinterpret_cast<char *>(&l[1772]), second);
    l[1953] = 1;
    return l;
  }
  // sv_ctrl's requests for the internal services (event, slot, test index).
  std::vector<std::vector<int>> sv() {
    std::vector<std::vector<int>> out;
    for (const Sent &s : here.take(IPC_SV_CTRL)) {
      if (s.is(MSG_CC_COMMON) && s.at(6) >= 18) out.push_back({s.event(), s.at(6), s.at(7)});
    }
    return out;
  }
  // hal_ctrl's data-path requests: (on, name, instance word).
  std::vector<std::tuple<uint32_t, std::string, uint32_t>> hal() {
    std::vector<std::tuple<uint32_t, std::string, uint32_t>> out;
    for (const Sent &s : here.take(IPC_HAL_CTRL)) {
      if (!s.is(MSG_CC_TEST_COMMON, 1)) continue;
      out.emplace_back(get_be32(&s.bytes[16]), std::string(reinterpret_cast<const char *>(&s.bytes[20])),
                       get_be32(&s.bytes[40]));
    }
    return out;
  }
  void hal_answer(uint8_t index, uint32_t mode, uint32_t ipc) {
    Bytes body(39, 0);
    body[0] = 2;
    put_be32(&body[44 - 15], mode);
    put_be32(&body[48 - 15], ipc);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_TEST_COMMON, body);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = index;
    m->tCtrl.eSender = IPC_HAL_CTRL;
    here.handle(m);
  }
  std::vector<Sent> to_loop() { return here.take(IPC_ETH_LOOP); }
  void counters(uint8_t index, uint64_t f, uint64_t b, uint64_t t) {
    Bytes d = be64(f);
    for (const Bytes &x : {be64(b), be64(t)}) d.insert(d.end(), x.begin(), x.end());
    here.ce(index, EVENT_CE_TEST_ETH_LOOP_IND, d);
  }
  uint32_t type_state(uint8_t index) { return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm); }
  void expire() {
    LX_MSG_TYPE *e = here.expiry_of_last_timer();
    ASSERT_NE(e, nullptr);
    here.handle(e);
  }

  // The CPU interface's commands since the last look.
  std::vector<std::string> commands() { return net.take_lines(); }

  TcHere here;
  testsupport::NetsysRecord net;
};

// Layer 2 with the address from the line: service 18 (25-s guard), record 76 from its line, the data
// path on its interface, the CPU interface's address, the loop command, a record 49 per report; the
// stop unwinds it all in order and the test ends successfully.
TEST_F(EthLoop, LayerTwoRunAndStop) {
  settings(0, 2, {1, 0x01, 0x23, 0, 0, 0x04, 0x56, 0}, 1, 0);
  here.run_with_line(0, LOOP, line(0, "eth0"));
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{7, 18, 0}}));
  EXPECT_EQ(here.timer_starts().back(), (std::pair<uint16_t, uint32_t>{2, 25}));
  counters(0, 5, 5, 5);  // before the loop runs: logged, nothing sent
  EXPECT_TRUE(here.records(0).empty());

  here.cc(IPC_SV_CTRL, 0, TEST_EV_ACTIVATED, 18, line(0, "lp0"), 0);
  const std::vector<Bytes> r76 = here.records(0);
  ASSERT_EQ(r76.size(), 1u);
  Bytes want = {76, 2, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 1, 1, 0x23, 0x01, 0, 0, 0x56, 0x04, 0, 0x5A,
                1,  2, 2,    0,    192};
  want.insert(want.end(), 17, 0);  // no IPv6
  want.insert(want.end(), {1, 0, 255, 255, 255, 1, 1, 2, 0, 192});
  want.insert(want.end(), 50, 0);
  EXPECT_EQ(r76[0], want);
  EXPECT_EQ(hal(), (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{{1, "lp0", 1}}));
  counters(0, 5, 5, 5);
  EXPECT_TRUE(here.records(0).empty()) << "a report while the data path is switched: logged";

  hal_answer(0, 0, IPC_ETH_LOOP);
  const std::vector<Sent> cmd = to_loop();
  ASSERT_EQ(cmd.size(), 1u);
  const Sent &c = cmd[0];
  EXPECT_EQ(c.bytes.size(), 15u + 76u);
  EXPECT_EQ(c.at(4), 3);
  EXPECT_EQ((Bytes{c.at(4), c.at(5), c.at(6), c.at(7), c.at(13), c.at(14)}), (Bytes{3, 0, 0, 0, IPC_TEST_CTRL, IPC_ETH_LOOP}));
  EXPECT_EQ(get_be16(&c.bytes[15]), 90);
  EXPECT_STREQ(reinterpret_cast<const char *>(&c.bytes[17]), "lp0");
  EXPECT_EQ(c.at(37), 3) << "layer code";
  EXPECT_EQ(c.at(38), 0) << "option";
  EXPECT_EQ(Bytes(c.bytes.begin() + 39, c.bytes.begin() + 45), MAC);
  EXPECT_EQ(Bytes(c.bytes.begin() + 51, c.bytes.begin() + 60), (Bytes{1, 0x01, 0x23, 0, 0, 0x04, 0x56, 0, 0x5A}));
  EXPECT_EQ(get_be32(&c.bytes[60]), 0u);
  EXPECT_EQ(Bytes(c.bytes.begin() + 64, c.bytes.begin() + 68), (Bytes{2, 2, 0, 192}));
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig lp0 down",
                                                  "ifconfig lp0 hw ether 02:11:22:33:44:55 192.0.2.2 up"}));

  const uint64_t t0 = now_us();
  counters(0, 1000, 64000, t0 + 1000000);
  counters(0, 2000, 128000, t0 + 2000000);
  std::vector<Bytes> r49 = here.records(0);
  ASSERT_EQ(r49.size(), 2u);
  EXPECT_EQ(r49[1][0], 49);
  EXPECT_EQ(get_le64(&r49[1][1]), 2000u);
  EXPECT_NEAR(static_cast<double>(get_le64(&r49[1][9])), 1000.0, 20.0);

  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  const std::vector<Sent> stop = to_loop();
  ASSERT_EQ(stop.size(), 1u);
  Bytes stop_want(74, 0);
  memcpy(stop_want.data(), "lp0", 3);
  EXPECT_EQ(Bytes(stop[0].bytes.begin() + 17, stop[0].bytes.end()), stop_want) << "only the name and the mode";
  counters(0, 2100, 134400, t0 + 2500000);
  r49 = here.records(0);
  ASSERT_EQ(r49.size(), 1u);
  EXPECT_EQ(get_le64(&r49[0][1]), 2000u) << "the final report keeps the last total";
  EXPECT_EQ(hal(), (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{{0, "lp0", 1}}));
  EXPECT_TRUE(sv().empty());
  hal_answer(0, 0, IPC_ETH_LOOP);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig lp0 down",
                                                  "ifconfig lp0 hw ether 02:11:22:33:44:55 192.0.2.2 up"}));
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, 18, 0}}));
  here.cc(IPC_SV_CTRL, 0, TEST_EV_DEACTIVATED, 18, {}, 0);
  EXPECT_EQ(here.records(0), (std::vector<Bytes>{{0, 1, 0, 1, 0, 0, 0, 0}}));
  EXPECT_EQ(type_state(0), 0u);
}

// Layer 0 on the first service (line information known, no SHDSL): no internal service, record 76
// and the data-path request at once, option flag set, a derived MAC without address on the CPU side;
// a stop while hal_ctrl switches sends no loop command and switches the data path off again.
TEST_F(EthLoop, LayerZeroOnTheFirstServiceStoppedWhileSwitching) {
  settings(0, 0, Bytes(8, 0), 0, 0);
  here.run_with_line(1, LOOP, line(0, "eth1"));
  EXPECT_TRUE(sv().empty());
  const std::vector<Bytes> r = here.records(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], 76);
  EXPECT_EQ(r[0][1], 0);
  EXPECT_EQ(hal(), (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{{1, "eth1", 1}}));
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  hal_answer(1, 1, IPC_ETH_LOOP);
  EXPECT_TRUE(to_loop().empty());
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig eth1 down",
                                                  "ifconfig eth1 hw ether 02:11:22:36:44:55 0.0.0.0 up"}));
  EXPECT_EQ(hal(), (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{{0, "eth1", 1}}));
  hal_answer(1, 1, IPC_ETH_LOOP);
  EXPECT_EQ(here.records(1), (std::vector<Bytes>{{0, 1, 0, 1, 0, 0, 0, 0}}));
}

// IPv6: service 18 gives the address and is stopped; service 19 follows and the loop runs on its
// second interface name, with the IPv6 address in record 76 (words little-endian) and the command.
TEST_F(EthLoop, Ipv6ChangeOver) {
  settings(1, 3, Bytes(8, 0), 0, 1);
  here.run_with_line(2, LOOP, line(1, "eth0"));
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{7, 18, 2}}));
  EXPECT_EQ(here.timer_starts().back(), (std::pair<uint16_t, uint32_t>{2, 45}));
  here.cc(IPC_SV_CTRL, 2, TEST_EV_ACTIVATED, 18, line(1, "lp0", "lp0v6"), 0);
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, 18, 2}}));
  here.cc(IPC_SV_CTRL, 2, TEST_EV_DEACTIVATED, 18, {}, 0);
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{7, 19, 2}}));
  here.cc(IPC_SV_CTRL, 2, TEST_EV_ACTIVATED, 19, line(1, "x", "lp19"), 0);
  const std::vector<Bytes> r = here.records(2);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][18], 0) << "no IPv4";
  EXPECT_EQ(r[0][23], 1) << "IPv6 present";
  EXPECT_EQ(Bytes(r[0].begin() + 24, r[0].begin() + 28), (Bytes{0x01, 0x20, 0xb8, 0x0d}));
  EXPECT_EQ(hal(), (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{{1, "lp19", 1}}));
  hal_answer(2, 0, IPC_ETH_LOOP);
  const std::vector<Sent> cmd = to_loop();
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].at(37), 4);
  EXPECT_EQ(cmd[0].at(38), 1) << "option switch";
  EXPECT_EQ(get_be32(&cmd[0].bytes[60]), 1u);
  EXPECT_EQ(cmd[0].at(68), 0x20);
  EXPECT_EQ(cmd[0].at(83), 0x42);
}

// Guards: hal_ctrl silent -> code 40, the internal service still stopped before the end; static
// IPv4 at layer 2 is guarded (25 s); a service failure stops that service and ends with code 1; a
// loop asked for by another process ends at once.
TEST_F(EthLoop, GuardsFailuresAndRemoteStart) {
  settings(0, 2, Bytes(8, 0), 0, 0, {9, 2, 0, 192});
  here.run_with_line(3, LOOP, line(0, "eth0"));
  EXPECT_EQ(here.timer_starts().back(), (std::pair<uint16_t, uint32_t>{2, 25}));
  here.cc(IPC_SV_CTRL, 3, TEST_EV_ACTIVATED, 18, line(0, "lp0"), 0);
  sv();
  hal();
  expire();
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, 18, 3}}));
  here.cc(IPC_SV_CTRL, 3, TEST_EV_DEACTIVATED, 18, {}, 0);
  std::vector<Bytes> r = here.records(3);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back(), (Bytes{0, 0, 40, 1, 0, 0, 0, 0}));

  here.run_with_line(4, LOOP, line(0, "eth0"));
  sv();
  here.cc(IPC_SV_CTRL, 4, TEST_EV_FAILED, 18, {}, 0);
  EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, 18, 4}}));
  here.cc(IPC_SV_CTRL, 4, TEST_EV_DEACTIVATED, 18, {}, 0);
  r = here.records(4);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back()[2], 1) << "code 1";
  EXPECT_EQ(type_state(4), 0u);

  testing::internal::CaptureStderr();
  here.start(5, LOOP, 0, TEST_NO_SERVICE, INTERN_ID);
  Bytes u(1985, 0);
  here.cc(IPC_SV_CTRL, 5, TEST_EV_ACTIVATED, 0, u, 0);
  here.hal(5, TEST_EV_ACTIVATED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("loop requested by another process, not supported: the test ends"), std::string::npos) << err;
  EXPECT_TRUE(sv().empty());
  EXPECT_TRUE(hal().empty());
  EXPECT_TRUE(to_loop().empty());
  // The end record goes to the requesting process (through trace_ctrl), not to the menu.
  std::vector<Bytes> ends;
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_CC_TEST_COMMON, TEST_CC_TEST_EV_END_RECORD) && s.at(4) == INTERN_ID && s.bytes.size() >= 23) {
      ends.emplace_back(s.bytes.begin() + 15, s.bytes.begin() + 15 + 8);
    }
  }
  EXPECT_EQ(ends, (std::vector<Bytes>{{TEST_CC_TEST_EV_END_RECORD, 0, 0, 1, 0, 0, 0, 0}}))
      << "one end record: failed, code 0";
  EXPECT_EQ(type_state(5), 0u) << "the instance is not held";
}

// The 10-s guards while the loop is taken down: the loop program silent after the stop (state 4)
// or hal_ctrl silent on the data path's switch-off (state 8). Each expiry gives code 40 and still
// takes down what is up, in order, before the one end record.
TEST_F(EthLoop, StopGuardsTakeDownWhatIsUp) {
  struct Case {
    const char *name;
    bool report_after_stop;  // the loop program's final report arrives (state 8) or not (state 4)
    uint32_t guarded_state;
    bool data_path_off_after_expiry;  // hal_ctrl asked to switch off by the expiry itself
  };
  const Case cases[] = {
      {"loop program silent", false, 4, true},
      {"hal_ctrl silent on the switch-off", true, 8, false},
  };
  testctrltest::TimerWatch timers;
  uint8_t index = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    settings(0, 2, Bytes(8, 0), 1, 0);
    here.run_with_line(index, LOOP, line(0, "eth0"));
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 18, line(0, "lp0"), 0);
    hal_answer(index, 0, IPC_ETH_LOOP);
    ASSERT_EQ(type_state(index), 3u);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
    if (k.report_after_stop) counters(index, 10, 640, now_us());
    ASSERT_EQ(type_state(index), k.guarded_state);
    EXPECT_EQ(timers.take(here).back(), (std::pair<uint16_t, uint32_t>{5, 10}));
    sv();
    hal();
    to_loop();
    commands();
    here.records(index);

    LX_MSG_TYPE *expiry = timers.expiry();
    ASSERT_NE(expiry, nullptr);
    here.handle(expiry);
    if (k.data_path_off_after_expiry) {
      EXPECT_EQ(hal(), (std::vector<std::tuple<uint32_t, std::string, uint32_t>>{{0, "lp0", 1}}));
      EXPECT_TRUE(sv().empty()) << "the service stays up until the data path is off";
      EXPECT_EQ(type_state(index), 8u);
      hal_answer(index, 0, IPC_ETH_LOOP);
      EXPECT_EQ(commands().size(), 2u) << "the CPU interface is set back";
    } else {
      EXPECT_TRUE(hal().empty());
    }
    EXPECT_EQ(sv(), (std::vector<std::vector<int>>{{9, 18, index}}));
    EXPECT_EQ(type_state(index), 9u);
    EXPECT_TRUE(here.records(index).empty()) << "no end before the service is down";
    here.cc(IPC_SV_CTRL, index, TEST_EV_DEACTIVATED, 18, {}, 0);
    EXPECT_EQ(here.records(index), (std::vector<Bytes>{{0, 0, 40, 1, 0, 0, 0, 0}}));
    EXPECT_EQ(type_state(index), 0u);
    ++index;
  }
}

// The statistics: rates over the time since the previous report (the first since the start), the
// line rate with 20 bytes per frame, the average over whole seconds; a report with F = 0 keeps the
// rates; after the stop the final report gives total / elapsed, or total 0 when none was sent.
TEST(EthLoopStatistics, Reports) {
  ETH_LOOP_STATS_TYPE s{};
  s.qwStartTime = s.qwPrevTime = 1000000000;
  eth_loop_update_statistics(&s, 1000, 64000, 1001000000);
  EXPECT_EQ(s.qwTotalFrames, 1000u);
  EXPECT_EQ(s.qwCurrentRate, 1000u);
  EXPECT_EQ(s.qwAverageRate, 1000u);
  EXPECT_EQ(convert_prefix_style_bitrate_to_qword(s.tLineRate), (64000u + 20u * 1000u) * 8u);
  s.dwRecordsSent = 1;
  eth_loop_update_statistics(&s, 3000, 192000, 1001500000);
  EXPECT_EQ(s.qwCurrentRate, 4000u) << "2000 frames in 0.5 s";
  EXPECT_EQ(s.qwAverageRate, 3000u) << "3000 frames in 1 whole second";
  eth_loop_update_statistics(&s, 0, 0, 1002500000);
  EXPECT_EQ(s.qwCurrentRate, 4000u) << "F = 0 leaves the rates";
  EXPECT_EQ(s.qwTotalFrames, 0u);
  eth_loop_update_statistics(&s, 4000, 256000, 1002500000);
  EXPECT_EQ(s.qwCurrentRate, 0u) << "no time passed";
  // A stamp before the start counts 0 s, not a wrapped time.
  ETH_LOOP_STATS_TYPE w{};
  w.qwStartTime = w.qwPrevTime = 5000000;
  eth_loop_update_statistics(&w, 10, 640, 4000000);
  EXPECT_EQ(w.qwAverageRate, 0u);
  EXPECT_EQ(w.tElapsed.wHours.get(), 0u);
  s.qwTotalFrames = 7200;
  s.boStopRequested = 1;
  eth_loop_update_statistics(&s, 9, 9, 1000000000 + 3723000000ULL);
  EXPECT_EQ(s.qwCurrentRate, 1u);
  EXPECT_EQ(s.qwAverageRate, 1u);
  uint8_t out[ETH_LOOP_RECORD_49_SIZE];
  eth_loop_record_49(s, out);
  EXPECT_EQ(out[29], 3);
  EXPECT_EQ(out[30], 2);
  EXPECT_EQ(get_le16(out + 31), 1);
  ETH_LOOP_STATS_TYPE none{};
  none.qwTotalFrames = 5;
  none.qwCurrentRate = 5;
  none.boStopRequested = 1;
  eth_loop_update_statistics(&none, 9, 9, 9);
  EXPECT_EQ(none.qwTotalFrames, 0u);
  EXPECT_EQ(none.qwCurrentRate, 0u);
}

}  // namespace
