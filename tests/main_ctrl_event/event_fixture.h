// The event process as it runs: in appcore inside network and mount namespaces of the test, kpeer
// playing trace_ctrl, sv_ctrl, pl_ctrl and a registrant (test_ctrl), kernel hot-plug events injected
// through the namespace's own uevent socket, "/dev/sdrv1" fed with status blocks, and the
// `portpins` stand-in's log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/topology.h"

namespace eventtest {

using testsupport::hex;
using testsupport::Msg;

struct PortCall {
  double t;             // seconds
  std::string option;   // "-s", "-t", ...
};

// A USB device as the kernel describes it under /devices/platform/ehci-platform/usbB.
struct UsbDevice {
  unsigned bus;
  std::string port_path;   // "1", "1.2"
  unsigned devnum;
  std::string product;     // "781/5567/100"
  std::string devpath() const;
  std::string interface_path() const;  // its first interface
};

class EventProcess : public ::testing::Test {
 protected:
  // Starts the neighbours and the process. divisor shortens every polling period; prepare runs
  // once the root is laid out, before anything starts.
  void start(const std::string &cmdline = "console=ttyS0 root=/dev/ubiblock0_0 ro", uint32_t divisor = 1,
             const std::function<void(testsupport::Topology &)> &prepare = {});

  // Kernel hot-plug events: each helper gives one event; inject sends a list in order.
  using Uevent = std::vector<std::string>;
  static Uevent uevent(const std::string &action, const std::string &devpath, const std::vector<std::string> &fields);
  static Uevent device_event(const std::string &action, const UsbDevice &d);
  static Uevent interface_event(const UsbDevice &d, const std::string &interface);
  static Uevent node_event(const UsbDevice &d, const std::string &subsystem, const std::string &tail,
                           const std::vector<std::string> &fields);
  static Uevent raw_event(const std::vector<std::string> &texts);
  void inject(const std::vector<Uevent> &events);
  // One status block (sdrvinject words).
  void sdrv(const std::vector<std::string> &words);
  // A message from a neighbour row into the event process's FIFO (kpeer's field words).
  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words);
  // A registration (flag 1) or its removal (flag 0) for the notified row.
  void reg(uint8_t flag, uint8_t cls, uint8_t inst, uint8_t port, uint32_t kind, const std::string &notify = "test_ctrl");
  // Waits until the event process has handled every registration sent so far: a refused one sent
  // behind them is logged once they are through.
  bool registrations_handled(int timeout_ms = 15000);
  // A configuration list that selects an access profile; profile 5 is the hardware basis.
  static constexpr uint8_t HW_BASIS_PROFILE = 5;
  void select_access_profile(uint8_t profile);
  void full_configuration();

  // The event process's hot-plug socket (its netlink port id), once bound.
  static uint32_t uevent_port();

  std::vector<PortCall> portpins() const;
  std::vector<std::string> port_options() const;
  // Waits until the portpins log holds n calls.
  bool wait_port_calls(size_t n, int timeout_ms = 3 * testsupport::kWaitMs);

  // The next message the row's kpeer receives; fails the test when none comes.
  Msg rx(const std::string &row);

  std::unique_ptr<testsupport::Topology> t;
};

}  // namespace eventtest
