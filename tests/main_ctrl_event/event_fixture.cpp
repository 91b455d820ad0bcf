/*
 * Builds the harness around a running event process. start lays out a Topology with the event row
 * and kpeer neighbours, writes the kernel command line, sets event state inside the process, then
 * waits for its hot-plug netlink socket; every other member uses t, so start comes first. The
 * Uevent helpers build argument lists for the ueventinject tool ("send", action, devpath,
 * KEY=VALUE fields, or "raw" texts), and inject runs several as one command. Messages enter
 * through Topology::send to the "event" row. Results are read back from the process log, the
 * portpins log and the kpeer rows.
 */
#include "main_ctrl_event/event_fixture.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "kpeer/msg_text.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"
#include "support/in_process.h"

namespace eventtest {

namespace {

// Every device path starts here, under the bus's "usbB" directory.
const char *const HOST = "/devices/platform/ehci-platform";

}  // namespace

// The port id of the hot-plug socket the namespace lists besides the kernel's, or 0.
uint32_t EventProcess::uevent_port() {
  // The header line fails to parse, because its second column is a word and not a number.
  std::ifstream f("/proc/net/netlink");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string sk;
    unsigned proto = 0;
    uint32_t owner = 0;
    // Protocol 15 is NETLINK_KOBJECT_UEVENT. The kernel's own socket has port id 0, so the first
    // nonzero owner is the process's socket.
    if (s >> sk >> proto >> owner && proto == 15 && owner != 0) return owner;
  }
  return 0;
}

std::string UsbDevice::devpath() const {
  // bus 1, port_path "1.2" gives "/devices/platform/ehci-platform/usb1/1-1.2".
  return std::string(HOST) + "/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" + port_path;
}

std::string UsbDevice::interface_path() const {
  // The same device gives ".../usb1/1-1.2/1-1.2:1.0", i.e. configuration 1, interface 0.
  return devpath() + "/" + std::to_string(bus) + "-" + port_path + ":1.0";
}

void EventProcess::start(const std::string &cmdline, uint32_t divisor,
                         const std::function<void(testsupport::Topology &)> &prepare) {
  testsupport::Spec spec = {.rows = {"event"}, .kpeers = {"trace_ctrl", "sv_ctrl", "test_ctrl", "pl_ctrl"}};
  spec.net.own = true;
  // cmdline and prepare are captured by reference, so this must run while the Topology below is
  // being built, while start's arguments still exist.
  spec.prepare = [&](testsupport::Topology &top) {
    top.write("proc/cmdline", cmdline + "\n");
    if (prepare) prepare(top);
  };
  // divisor is captured by value, because this lambda is handed to in_process rather than run
  // here.
  spec.in_process = testsupport::in_process([divisor] {
    event_time_divisor = divisor;
    // Access profile 5 is the hardware basis, as an earlier configuration list left the copy.
    tEvent.tConf.a1tAccessProfile[HW_BASIS_PROFILE].bAccess = ACCESS_HW_BASIS;
  });
  t = std::make_unique<testsupport::Topology>(spec);
  if (!t->ok()) return;
  // inject needs this socket, so start returns only once the namespace lists it.
  ASSERT_TRUE(t->wait_until([] { return uevent_port() != 0; })) << "the event process opened no hot-plug socket";
}

EventProcess::Uevent EventProcess::uevent(const std::string &action, const std::string &devpath,
                                          const std::vector<std::string> &fields) {
  Uevent e = {"send", action, devpath};
  e.insert(e.end(), fields.begin(), fields.end());
  return e;
}

EventProcess::Uevent EventProcess::device_event(const std::string &action, const UsbDevice &d) {
  char bus[8];
  char dev[8];
  // %03u zero-pads: bus 1, devnum 5 give "001" and "005", so DEVNAME is "bus/usb/001/005".
  snprintf(bus, sizeof bus, "%03u", d.bus);
  snprintf(dev, sizeof dev, "%03u", d.devnum);
  return uevent(action, d.devpath(),
                {"SUBSYSTEM=usb", "MAJOR=189", "MINOR=" + std::to_string(d.devnum),
                 std::string("DEVNAME=bus/usb/") + bus + "/" + dev, "DEVTYPE=usb_device", "PRODUCT=" + d.product,
                 "TYPE=0/0/0", std::string("BUSNUM=") + bus, std::string("DEVNUM=") + dev});
}

EventProcess::Uevent EventProcess::interface_event(const UsbDevice &d, const std::string &interface) {
  // Interface events are always "add".
  return uevent("add", d.interface_path(),
                {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "PRODUCT=" + d.product, "TYPE=0/0/0", "INTERFACE=" + interface});
}

EventProcess::Uevent EventProcess::node_event(const UsbDevice &d, const std::string &subsystem, const std::string &tail,
                                              const std::vector<std::string> &fields) {
  std::vector<std::string> f = {"SUBSYSTEM=" + subsystem};
  f.insert(f.end(), fields.begin(), fields.end());
  return uevent("add", d.interface_path() + "/" + tail, f);
}

EventProcess::Uevent EventProcess::raw_event(const std::vector<std::string> &texts) {
  Uevent e = {"raw"};
  e.insert(e.end(), texts.begin(), texts.end());
  return e;
}

void EventProcess::inject(const std::vector<Uevent> &events) {
  std::vector<std::string> argv = {"ueventinject"};
  for (const auto &e : events) {
    // The ";" goes between events only: once the first event is in, argv holds more than
    // "ueventinject".
    if (argv.size() > 1) argv.push_back(";");
    argv.insert(argv.end(), e.begin(), e.end());
  }
  // ASSERT_EQ in a void helper fails the test and returns from inject only; the caller goes on.
  ASSERT_EQ(t->run(argv).status, 0);
}

void EventProcess::sdrv(const std::vector<std::string> &words) {
  std::vector<std::string> argv = {"sdrvinject"};
  argv.insert(argv.end(), words.begin(), words.end());
  ASSERT_EQ(t->run(argv).status, 0);
}

void EventProcess::send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
  t->send(from, "event", type, words);
}

void EventProcess::reg(uint8_t flag, uint8_t cls, uint8_t inst, uint8_t port, uint32_t kind, const std::string &notify) {
  char body[40];
  // The body is flag, port, 8-digit kind and the notified row's IPC id. reg(1, 3, 0, 0, 2) gives
  // "hex=01_00_00000002_" plus that id in two hex digits.
  snprintf(body, sizeof body, "hex=%02x_%02x_%08x_%02x", flag, port, kind, msgtext::parse_ipc(notify));
  send(notify, "MSG_CC_REG_FOR_USB_DEV_EVENTS", {"class=" + std::to_string(cls), "inst=" + std::to_string(inst), body});
}

bool EventProcess::registrations_handled(int timeout_ms) {
  // marker is static, so each call in the test binary uses a new kind. The trailing "," in the
  // wait keeps kind 1 from matching a line about kind 12.
  static uint32_t marker = 0;
  ++marker;
  const std::string text = "registration refused: flag 2, kind " + std::to_string(marker);
  // Flag 2 is neither a registration nor a removal, so the process refuses it. Handling it after
  // everything queued before it is what proves those were handled.
  reg(2, 3, 0, 0, marker);
  return static_cast<bool>(t->wait_log(text + ",", timeout_ms));
}

void EventProcess::select_access_profile(uint8_t profile) {
  char item[48];
  // Profile 5 ends the item in "_05".
  snprintf(item, sizeof item, "hex=01_03_00_0001_0046_%02x", profile);  // one ACCESS_SELECTED_PROFILE_ID item
  send("main_ctrl", "MSG_CC_CONFIGURATION", {"class=5", item});
}

void EventProcess::full_configuration() { send("main_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "hex=07"}); }

std::vector<PortCall> EventProcess::portpins() const {
  std::vector<PortCall> calls;
  // Each log line is "<seconds> <option>". Lines that do not match are skipped, and %15s fits
  // opt[16].
  std::istringstream s(testsupport::read_file(t->path("var/log/portpins.log")));
  std::string line;
  while (std::getline(s, line)) {
    PortCall c{};
    char opt[16] = "";
    // "12.5 -s" gives t 12.5 and option "-s".
    if (sscanf(line.c_str(), "%lf %15s", &c.t, opt) == 2) {
      c.option = opt;
      calls.push_back(c);
    }
  }
  return calls;
}

std::vector<std::string> EventProcess::port_options() const {
  std::vector<std::string> o;
  for (const auto &c : portpins()) o.push_back(c.option);
  return o;
}

bool EventProcess::wait_port_calls(size_t n, int timeout_ms) {
  // The whole log is read again on every poll.
  return t->wait_until([&] { return portpins().size() >= n; }, timeout_ms);
}

Msg EventProcess::rx(const std::string &row) {
  Msg m;
  // EXPECT, not ASSERT: on a timeout the test is marked failed and an empty Msg comes back.
  EXPECT_TRUE(t->peer(row).expect(testsupport::kAny, &m));
  return m;
}

}  // namespace eventtest
