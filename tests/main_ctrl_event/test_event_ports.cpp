// USB port power: polling while a registered kind is missing, the NFS-root rule, and the
// hardware-basis profile under which registrations switch the ports themselves.
#include <chrono>
#include <thread>

#include "main_ctrl_event/event_fixture.h"

namespace eventtest {
namespace {

using Options = std::vector<std::string>;

// Milliseconds between two port calls.
double gap_ms(const std::vector<PortCall> &c, size_t from, size_t to) { return (c[to].t - c[from].t) * 1000.0; }

// The gap lies between lo (timers never run out early) and hi (a loaded machine is slow).
void expect_gap(const std::vector<PortCall> &c, size_t from, size_t to, double lo, double hi) {
  EXPECT_GE(gap_ms(c, from, to), lo) << from << " -> " << to;
  EXPECT_LE(gap_ms(c, from, to), hi) << from << " -> " << to;
}

TEST_F(EventProcess, PollingAlternatesThePortsAtTheSettleTime) {
  // The device's own timing: kinds 1 and 2 settle in 2000 ms.
  ASSERT_NO_FATAL_FAILURE(start());
  reg(1, 3, 0, 2, 1);
  reg(1, 3, 1, 2, 2);
  ASSERT_TRUE(wait_port_calls(3));
  const auto calls = portpins();
  EXPECT_EQ(port_options(), (Options{"-q", "-r", "-s"}));
  expect_gap(calls, 0, 1, 1990, 6000);
}

TEST_F(EventProcess, PollingTakesTheLongestSettleTimeAndEndsWithTheLastRegistration) {
  // Periods shortened fivefold: kind 11 settles in 5000 ms (1000), kind 2 in 2000 ms (400).
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0", 5));
  reg(1, 3, 1, 2, 11);
  reg(1, 3, 0, 2, 2);
  ASSERT_TRUE(wait_port_calls(3));
  auto calls = portpins();
  EXPECT_EQ(port_options(), (Options{"-q", "-r", "-s"}));
  EXPECT_GE(gap_ms(calls, 0, 1), 980);

  // Without kind 11 the period follows kind 2.
  reg(0, 3, 1, 2, 11);
  ASSERT_TRUE(wait_port_calls(7));
  calls = portpins();
  expect_gap(calls, 4, 5, 380, 2500);

  // The last registration gone: the powered port goes off and polling ends.
  reg(0, 3, 0, 2, 2);
  ASSERT_TRUE(registrations_handled()) << t->log();
  const Options o = port_options();
  EXPECT_TRUE(o.back() == "-t" || o.back() == "-r") << o.back();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(port_options().size(), o.size());
}

TEST_F(EventProcess, OnePortLeftIsPolledOnAndOff) {
  // Periods shortened fivefold: kind 9 settles in 10000 ms (2000), the off phase is 2000 ms (400).
  // Not shorter: the two phases must stay apart by more than a loaded machine delays a timer.
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0", 5));
  // A stick that serves kind 9 on port 1, powered through a control registration under the
  // hardware-basis profile (no polling) ...
  select_access_profile(HW_BASIS_PROFILE);
  reg(1, 4, 0, 1, 9);
  ASSERT_TRUE(wait_port_calls(1));
  const UsbDevice stick{1, "1", 2, "781/5567/100"};
  inject({device_event("add", stick), interface_event(stick, "8/6/80")});
  // ... then another profile: a missing kind has only port 0 left to poll, on for the settle time,
  // then off.
  select_access_profile(6);
  reg(1, 3, 1, 2, 2);
  ASSERT_TRUE(wait_port_calls(5));
  const auto calls = portpins();
  EXPECT_EQ(port_options(), (Options{"-q", "-s", "-t", "-s", "-t"}));
  // On for the settle time, off for the shorter off phase (upper bounds leave room for a loaded CI
  // machine; the order of the two phases is what tells them apart).
  expect_gap(calls, 1, 2, 1990, 6000);
  expect_gap(calls, 2, 3, 390, 1600);
  EXPECT_LT(gap_ms(calls, 2, 3), gap_ms(calls, 1, 2));
}

TEST_F(EventProcess, NfsRootNeverSwitchesAPortOff) {
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0 root=/dev/nfs rw nfsroot=10.0.0.1:/srv", 20));
  reg(1, 3, 0, 2, 1);
  reg(1, 3, 1, 2, 2);
  // Polling runs (both ports stay on) ...
  ASSERT_TRUE(t->wait_log("usb port 1 power already on."));
  ASSERT_TRUE(t->wait_log("usb port 0 power already on."));
  // ... a device that leaves its port and the end of all registrations switch nothing off.
  reg(1, 3, 2, 2, 9);
  const UsbDevice stick{1, "1", 2, "781/5567/100"};
  inject({device_event("add", stick), interface_event(stick, "8/6/80"),
          node_event(stick, "block", "host0/target0:0:0/0:0:0:0/block/sda", {"DEVNAME=sda"})});
  EXPECT_EQ(rx("test_ctrl").body[1], 1);
  inject({device_event("remove", stick)});
  EXPECT_EQ(rx("test_ctrl").body[1], 0);
  for (uint8_t inst = 0; inst < 3; ++inst) reg(0, 3, inst, 2, inst == 2 ? 9 : inst + 1);
  ASSERT_TRUE(registrations_handled()) << t->log();
  EXPECT_TRUE(t->pid_of("event") > 0);
  EXPECT_EQ(port_options(), Options{});
}

TEST_F(EventProcess, HardwareBasisProfilePowersPortsByRegistration) {
  ASSERT_NO_FATAL_FAILURE(start());
  select_access_profile(HW_BASIS_PROFILE);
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
  ASSERT_TRUE(wait_port_calls(expected.size()));
  ASSERT_TRUE(registrations_handled()) << t->log();
  EXPECT_EQ(port_options(), expected);
}

}  // namespace
}  // namespace eventtest
