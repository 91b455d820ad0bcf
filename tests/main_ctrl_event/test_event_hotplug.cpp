// Hot-plug events through the kernel's uevent socket: devices becoming usable and going away, the
// replay of present devices, over-current reports, and malformed or forged events.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "main_ctrl_event/event_fixture.h"

namespace eventtest {
namespace {


// Kind 9 (memory stick) body: event, kind, vendor, product, then the device name.
void expect_event_info(const Msg &m, uint8_t event, uint32_t kind, const std::string &ids, const std::string &name) {
  EXPECT_EQ(m.name(), "MSG_CC_EVENT_INFO");
  ASSERT_EQ(m.body.size(), 42u);
  EXPECT_EQ(m.body[0], 0);
  EXPECT_EQ(m.body[1], event);
  char k[9];
  snprintf(k, sizeof k, "%08x", kind);
  EXPECT_EQ(hex({m.body.begin() + 2, m.body.begin() + 6}), k);
  EXPECT_EQ(hex({m.body.begin() + 6, m.body.begin() + 10}), ids);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&m.body[10]), strnlen(reinterpret_cast<const char *>(&m.body[10]), 32)), name);
}

TEST_F(EventProcess, MemoryStickOnThePolledPortIsAnnouncedAndItsRemovalToo) {
  ASSERT_NO_FATAL_FAILURE(start());
  // pl_ctrl's kpeer registers for kind 9 and waits for the notifications.
  send("pl_ctrl", "MSG_CC_REG_FOR_USB_DEV_EVENTS", {"class=0", "inst=2", "hex=01_02_00000009_0d"});
  // The first polling step powers port 1 (bus 1).
  ASSERT_TRUE(wait_port_calls(1));
  EXPECT_EQ(port_options(), (std::vector<std::string>{"-q"}));

  // A stick the table does not know: it waits for its interface, whose mass-storage class gives it
  // kind 9; the block device below it makes it usable.
  const UsbDevice stick{1, "1", 2, "781/5567/100"};
  inject({device_event("add", stick), interface_event(stick, "8/6/80"),
          node_event(stick, "block", "host0/target0:0:0/0:0:0:0/block/sda",
                     {"MAJOR=8", "MINOR=0", "DEVNAME=sda", "DEVTYPE=disk"})});
  Msg m = rx("pl_ctrl");
  expect_event_info(m, 1, 9, "07815567", "sda");
  EXPECT_EQ(m.cls(), 0u);
  EXPECT_EQ(m.inst(), 2u);
  EXPECT_EQ(m.at(11), 2u);  // the instance also in the line class's address byte

  inject({device_event("remove", stick)});
  expect_event_info(rx("pl_ctrl"), 0, 9, "07815567", "sda");
  // Its port goes off, and polling resumes on the other port.
  ASSERT_TRUE(wait_port_calls(3));
  EXPECT_EQ(port_options(), (std::vector<std::string>{"-q", "-r", "-s"}));
}

TEST_F(EventProcess, PresentDevicesAreReplayedAndAnsweredAtRegistration) {
  // A sysfs tree of regular files: the stick, its interface and its disk below a host controller, a
  // link back up the tree, and a device that is no USB device; the kernel's stand-in watches it.
  std::string serial;
  auto sysfs = [&](testsupport::Topology &top) {
    const std::string usb = top.path("sys/devices/platform/ehci-platform/usb1");
    const std::string disk = usb + "/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";
    serial = top.path("sys/devices/platform/serial8250/tty/ttyS0");
    std::filesystem::create_directories(disk);
    std::filesystem::create_directories(serial);
    std::ofstream(usb + "/uevent") << "MAJOR=189\nMINOR=0\nDEVNAME=bus/usb/001/001\nDEVTYPE=usb_device\nPRODUCT=1d6b/2/606\n"
                                      "TYPE=9/0/1\nBUSNUM=001\nDEVNUM=001\n";
    std::ofstream(usb + "/1-1/uevent") << "MAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\n"
                                          "PRODUCT=781/5567/100\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=002\n";
    std::ofstream(usb + "/1-1/1-1:1.0/uevent") << "DEVTYPE=usb_interface\nDRIVER=usb-storage\nPRODUCT=781/5567/100\n"
                                                  "TYPE=0/0/0\nINTERFACE=8/6/80\n";
    std::ofstream(disk + "/uevent") << "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\n";
    std::ofstream(serial + "/uevent") << "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n";
    for (const std::string &d : {usb, usb + "/1-1", usb + "/1-1/1-1:1.0"}) {
      ASSERT_EQ(symlink("../../../../bus/usb", (d + "/subsystem").c_str()), 0);
    }
    ASSERT_EQ(symlink("../../../../../../../../../../../class/block", (disk + "/subsystem").c_str()), 0);
    ASSERT_EQ(symlink("../../usb1", (usb + "/1-1/port").c_str()), 0);
    top.start("kernel", {"ueventinject", "watch", top.path("sys")});
    ASSERT_TRUE(top.wait_until([&] { return testsupport::read_file(top.path("kernel.log")).find("READY 5") != std::string::npos; }));
  };
  // Under an NFS root both ports are powered from the start, so the replayed stick is taken.
  ASSERT_NO_FATAL_FAILURE(start("console=ttyS0 root=/dev/nfs nfsroot=10.0.0.1:/srv/root", 1, sysfs));
  ASSERT_TRUE(t->wait_until([&] {
    return testsupport::read_file(t->path("kernel.log"))
               .find("SENT add@/devices/platform/ehci-platform/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda") !=
           std::string::npos;
  }));
  EXPECT_EQ(testsupport::read_file(serial + "/uevent"), "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n");

  // The answer comes at once, with the instance in the class's address byte.
  struct Case {
    uint8_t cls;
    unsigned address_byte;
  };
  const Case cases[] = {{0, 11}, {1, 9}, {2, 6}, {3, 7}, {4, 5}, {13, 5}};
  uint8_t inst = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cls);
    reg(1, c.cls, inst, 2, 9);
    const Msg m = rx("test_ctrl");
    expect_event_info(m, 1, 9, "07815567", "sda");
    EXPECT_EQ(m.cls(), c.cls);
    EXPECT_EQ(m.at(c.address_byte), inst);
    ++inst;
  }
  reg(1, 7, 30, 2, 9);
  EXPECT_TRUE(t->wait_log("wrong bMsgTypeID <7>"));

  // trace_ctrl is answered in the menu's form.
  reg(1, 13, 8, 2, 9, "trace_ctrl");
  const Msg ind = rx("trace_ctrl");
  EXPECT_EQ(ind.name(), "MSG_MC_USB_IND");
  EXPECT_EQ(ind.cls(), 13u);
  EXPECT_EQ(ind.inst(), 8u);
  EXPECT_EQ(hex(ind.body), "02010907815567");
  EXPECT_TRUE(port_options().empty());
}

TEST_F(EventProcess, ModemLeavingItsStorageModeKeepsItsPortAndTurn) {
  ASSERT_NO_FATAL_FAILURE(start());
  reg(1, 3, 1, 2, 6);
  ASSERT_TRUE(wait_port_calls(1));
  const UsbDevice storage_mode{1, "1", 4, "12d1/14fe/0"};
  const UsbDevice modem_mode{1, "1", 5, "12d1/1506/0"};
  inject({device_event("add", storage_mode), interface_event(storage_mode, "8/6/80")});
  expect_event_info(rx("test_ctrl"), 1, 6, "12d114fe", "8/6/80");

  inject({device_event("remove", storage_mode)});
  expect_event_info(rx("test_ctrl"), 0, 6, "12d114fe", "8/6/80");
  EXPECT_TRUE(t->wait_log("usb port 1 power already on."));

  inject({device_event("add", modem_mode), interface_event(modem_mode, "255/2/22")});
  expect_event_info(rx("test_ctrl"), 1, 6, "12d11506", "255/2/22");
  EXPECT_EQ(port_options(), (std::vector<std::string>{"-q"}));
}

TEST_F(EventProcess, OverCurrentIsReportedAndResetOnlyForKernelEvents) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string hub = "/devices/platform/ehci-platform/usb1/1-0:1.0";
  const std::vector<std::string> base = {"SUBSYSTEM=usb", "DEVTYPE=usb_interface"};
  auto with = [&base](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };

  // Forged: the same report sent to the process's socket from a user-space socket.
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  ASSERT_GE(fd, 0);
  const std::string forged = std::string("change@") + hub + '\0' + "SUBSYSTEM=usb" + '\0' + "DEVTYPE=usb_interface" + '\0' +
                             "OVERCURRENT=TRUE" + '\0' + "OCPORT=2" + '\0';
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = uevent_port();
  ASSERT_EQ(sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()));
  close(fd);
  EXPECT_TRUE(t->wait_log("dropped"));

  inject({uevent("change", hub, with({"OCPORT=2"})),                       // no OVERCURRENT: ignored
          uevent("change", hub, with({"OVERCURRENT=TRUE", "OCPORT=3"})),   // no such port
          uevent("add", hub, with({"OVERCURRENT=TRUE", "OCPORT=2"})),      // not a change
          uevent("change", hub, with({"OVERCURRENT=TRUE", "OCPORT=2"})),
          uevent("change", hub, with({"OVERCURRENT=TRUE", "OCPORT=1"}))});
  Msg m = rx("trace_ctrl");
  EXPECT_EQ(m.name(), "MSG_MC_USB_IND");
  EXPECT_EQ(m.cls(), 13u);
  EXPECT_EQ(m.inst(), 8u);
  EXPECT_EQ(hex(m.body), "00020000000000");
  m = rx("trace_ctrl");
  EXPECT_EQ(hex(m.body), "00010000000000");
  ASSERT_TRUE(wait_port_calls(2));
  EXPECT_EQ(port_options(), (std::vector<std::string>{"-Y", "-X"}));
}

TEST_F(EventProcess, MalformedEventsAndRegistrationsAreLoggedAndDropped) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string dev = "/devices/platform/ehci-platform/usb1/1-2";
  const std::vector<std::string> ok = {"SUBSYSTEM=usb", "DEVTYPE=usb_device", "BUSNUM=001", "DEVNUM=003", "PRODUCT=781/5567/100"};
  auto without = [&ok](const std::string &key, const std::string &replacement = "") {
    std::vector<std::string> f;
    for (const auto &x : ok) {
      if (x.rfind(key + "=", 0) != 0) f.push_back(x);
    }
    if (!replacement.empty()) f.push_back(key + "=" + replacement);
    return f;
  };
  struct Case {
    std::vector<std::string> fields;
    const char *log;
  };
  const Case cases[] = {
      {without("BUSNUM"), "Couldn't find bus number"},
      {without("BUSNUM", "70000"), "No valid number in string: 70000"},
      {without("DEVNUM"), "Couldn't find device number"},
      {without("PRODUCT"), "Couldn't find vendor and product id"},
      {without("PRODUCT", "7815567"), "Couldn't parse product id"},
      {without("PRODUCT", "zz/1/1"), "No valid number in string: zz"},
  };
  std::vector<Uevent> events;
  for (const Case &c : cases) events.push_back(uevent("add", dev, c.fields));
  events.push_back(raw_event({"add@/devices/x", "SUBSYSTEM=usb", "DEVTYPE=usb_device", "BUSNUM=1", "DEVNUM=2", "PRODUCT=1/2/3"}));
  events.push_back(raw_event({"bogus@/devices/x", "SUBSYSTEM=usb"}));
  // An unknown device waits for its interface; broken interface events are dropped.
  events.push_back(uevent("add", dev, ok));
  events.push_back(uevent("add", dev + "/1-2:1.0", {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "INTERFACE=mass-storage"}));
  events.push_back(uevent("add", "/devices/platform/ehci-platform/usb1/usb1:1.0",
                          {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "INTERFACE=9/0/0"}));
  inject(events);
  for (const Case &c : cases) EXPECT_TRUE(t->wait_log(c.log)) << c.log;
  for (const char *log : {"Invalid usb device hotplug message", "Couldn't find device path", "Couldn't parse interface string",
                          "Couldn't parse device path", "Invalid usb interface hotplug message"}) {
    EXPECT_TRUE(t->wait_log(log)) << log;
  }

  // Registrations out of range, and a message the process does not take.
  reg(1, 3, 0, 2, 16);
  send("test_ctrl", "MSG_CC_REG_FOR_USB_DEV_EVENTS", {"class=3", "hex=01_02_00000009_50"});
  send("test_ctrl", "MSG_CC_REG_FOR_USB_DEV_EVENTS", {"class=3", "hex=01"});
  send("test_ctrl", "MSG_CC_COMMON", {"ev=1"});
  EXPECT_TRUE(t->wait_log("registration refused: flag 1, kind 16, process 4"));
  EXPECT_TRUE(t->wait_log("registration refused: flag 1, kind 9, process 80"));
  EXPECT_TRUE(t->wait_log("registration with 1 body bytes dropped"));
  EXPECT_TRUE(t->wait_log("rcvd disallowed message <144>"));

  // Nothing was taken, and the process still serves: a valid report goes through.
  inject({uevent("change", "/devices/platform/ehci-platform/usb1/1-0:1.0",
                 {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", "OVERCURRENT=TRUE", "OCPORT=1"})});
  EXPECT_EQ(hex(rx("trace_ctrl").body), "00010000000000");
  EXPECT_TRUE(t->pid_of("event") > 0);
  ASSERT_TRUE(wait_port_calls(1));
  EXPECT_EQ(port_options(), (std::vector<std::string>{"-X"}));
}

}  // namespace
}  // namespace eventtest
