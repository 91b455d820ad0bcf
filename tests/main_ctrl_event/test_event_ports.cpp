// USB port power: polling while a registered kind is missing, the NFS-root rule, and the
// hardware-basis profile under which registrations switch the ports themselves.
#include <chrono>
#include <thread>

#include "main_ctrl_event/event_fixture.h"

namespace menutest {
namespace {

using Options = std::vector<std::string>;

// Milliseconds between two port calls.
double gap_ms(const std::vector<PortCall> &c, size_t from, size_t to) { return (c[to].t - c[from].t) * 1000.0; }

TEST_F(EventProcess, PollingAlternatesThePortsAtTheSettleTime) {
  // The device's own timing: kinds 1 and 2 settle in 2000 ms.
  ASSERT_NO_FATAL_FAILURE(start());
  reg(1, 3, 0, 2, 1);
  reg(1, 3, 1, 2, 2);
  ASSERT_TRUE(wait_port_calls(3, 5000)) << event->log();
  const auto calls = portpins();
  EXPECT_EQ(port_options(), (Options{"-q", "-r", "-s"}));
  EXPECT_GE(gap_ms(calls, 0, 1), 1900);
  EXPECT_LE(gap_ms(calls, 0, 1), 2800);
}

TEST_F(EventProcess, PollingTakesTheLongestSettleTimeAndEndsWithTheLastRegistration) {
  // Periods shortened tenfold: kind 2 settles in 2000 ms, kind 11 in 5000 ms.
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0", 10));
  reg(1, 3, 1, 2, 11);
  reg(1, 3, 0, 2, 2);
  ASSERT_TRUE(wait_port_calls(5)) << event->log();
  auto calls = portpins();
  const Options first = port_options();
  EXPECT_EQ(Options(first.begin(), first.begin() + 5), (Options{"-q", "-r", "-s", "-t", "-q"}));
  for (size_t i : {1, 3}) {  // from one step to the next
    EXPECT_GE(gap_ms(calls, i - 1, i), 480) << i;
    EXPECT_LE(gap_ms(calls, i - 1, i), 900) << i;
  }

  // Without kind 11 the period follows kind 2.
  reg(0, 3, 1, 2, 11);
  const size_t before = portpins().size();
  ASSERT_TRUE(wait_port_calls(before + 4)) << event->log();
  calls = portpins();
  const size_t last = calls.size() - 1;
  const size_t prev_switch = calls[last].t - calls[last - 1].t < 0.05 ? last - 2 : last - 1;
  EXPECT_LE(gap_ms(calls, prev_switch, last), 450);

  // The last registration gone: the powered port goes off and polling ends.
  reg(0, 3, 0, 2, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const Options o = port_options();
  ASSERT_FALSE(o.empty());
  EXPECT_TRUE(o.back() == "-t" || o.back() == "-r") << o.back();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(port_options().size(), o.size());
}

TEST_F(EventProcess, OnePortLeftIsPolledOnAndOff) {
  // Periods shortened twentyfold: kind 9 settles in 10000 ms, the off phase is 2000 ms.
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0", 20));
  reg(1, 3, 0, 2, 9);
  reg(1, 3, 1, 2, 2);
  ASSERT_TRUE(wait_port_calls(1));
  // A stick on port 1 serves kind 9: only port 0 goes on polling.
  const UsbDevice stick{1, "1", 2, "781/5567/100"};
  inject({device_event("add", stick), interface_event(stick, "8/6/80")});
  ASSERT_TRUE(wait_port_calls(5, 8000)) << event->log();
  const auto calls = portpins();
  EXPECT_EQ(port_options(), (Options{"-q", "-s", "-t", "-s", "-t"}));
  EXPECT_GE(gap_ms(calls, 1, 2), 480);   // on for the settle time
  EXPECT_LE(gap_ms(calls, 1, 2), 900);
  EXPECT_GE(gap_ms(calls, 2, 3), 90);    // off for the off phase
  EXPECT_LE(gap_ms(calls, 2, 3), 400);
}

TEST_F(EventProcess, NfsRootNeverSwitchesAPortOff) {
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0 root=/dev/nfs rw nfsroot=10.0.0.1:/srv", 20));
  reg(1, 3, 0, 2, 1);
  reg(1, 3, 1, 2, 2);
  // Polling runs (both ports stay on) ...
  ASSERT_TRUE(event->wait_log("usb port 1 power already on."));
  ASSERT_TRUE(event->wait_log("usb port 0 power already on."));
  // ... a device that leaves its port and the end of all registrations switch nothing off.
  reg(1, 3, 2, 2, 9);
  const UsbDevice stick{1, "1", 2, "781/5567/100"};
  inject({device_event("add", stick), interface_event(stick, "8/6/80"),
          node_event(stick, "block", "host0/target0:0:0/0:0:0:0/block/sda", {"DEVNAME=sda"})});
  EXPECT_EQ(rx(*registrant).body[1], 1);
  inject({device_event("remove", stick)});
  EXPECT_EQ(rx(*registrant).body[1], 0);
  for (uint8_t inst = 0; inst < 3; ++inst) reg(0, 3, inst, 2, inst == 2 ? 9 : inst + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(event->alive());
  EXPECT_EQ(port_options(), Options{});
}

TEST_F(EventProcess, HardwareBasisProfilePowersPortsByRegistration) {
  ASSERT_NO_FATAL_FAILURE(start());
  select_hardware_basis();
  struct Step {
    uint8_t flag;
    uint8_t cls;
    uint32_t kind;
    uint8_t port;
    Options calls;  // what the step adds to the portpins log
  };
  const Step steps[] = {
      {1, 3, 3, 0, {"-s"}},          // a USB Ethernet adapter powers its port
      {1, 4, 1, 2, {"-q"}},          // a control registration powers both (port 0 is on already)
      {1, 3, 9, 1, {}},              // other kinds neither power nor poll
      {0, 3, 3, 0, {}},              // kinds 1 and 9 still want power
      {0, 4, 1, 2, {"-t", "-r"}},    // the control registration's ports go off
      {1, 3, 14, 1, {"-q"}},
      {0, 3, 9, 1, {}},
      {1, 3, 12, 0, {"-s"}},
      {0, 3, 12, 0, {"-t"}},         // kind 14 keeps no port powered
  };
  Options expected;
  for (const Step &s : steps) {
    reg(s.flag, s.cls, 0, s.port, s.kind);
    expected.insert(expected.end(), s.calls.begin(), s.calls.end());
  }
  ASSERT_TRUE(wait_port_calls(expected.size())) << event->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(port_options(), expected);
}

}  // namespace
}  // namespace menutest
