// The copper test box test (type 52) with hwstub as wkb_ctrl started by the test itself, the active
// probe detection (type 76) with the port-pin tool's command log, and the LTE scan (type 55) against
// hwstub as usb_mobile_radio_ctrl, in test_ctrl run by the test process (module_stub.h). The event
// process's queue is the test's: it sees the USB registrations and plays the USB reports.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/module_stub.h"
#include "test/core/source/test_device_usb.h"

namespace testctrltest {
namespace {

namespace fs = std::filesystem;
using V = std::vector<int>;

// The body bytes of a log line of hwstub ("body[N]=HEX+K*00").
Bytes logged_body(const std::string &line) {
  const auto at = line.find(" body[");
  if (at == std::string::npos) return {};
  const size_t n = std::stoul(line.substr(at + 6));
  Bytes out;
  size_t i = line.find("]=", at) + 2;
  for (; i + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[i])); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
  }
  out.resize(n, 0);
  return out;
}

class UsbDeviceTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    stEvtDbgCtrl = {WKB_DEBUG_IDLE, 0, {}, -1};
  }
  void TearDown() override { test_wkb_evt_debug_file_close(); }

  // The event process's report of a USB device of the kind: attached or removed.
  void usb(uint8_t index, bool attached, uint32_t kind) {
    Bytes b(30, 0);
    b[1] = attached ? 1 : 0;
    put_be32(&b[2], kind);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_EVENT_INFO, b);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bInstId = index;
    m->tCtrl.bTestId = index;
    m->tCtrl.eSender = IPC_EVENT;
    here.handle(m);
  }
  // The USB registrations the event process received, each its body {flag, port, kind (4), notify}.
  std::vector<Bytes> registrations(uint8_t index) {
    std::vector<Bytes> out;
    for (const Sent &s : here.take(IPC_EVENT)) {
      if (s.is(MSG_CC_REG_FOR_USB_DEV_EVENTS) && s.at(4) == TEST_ID && s.at(5) == index) out.push_back(s.body());
    }
    return out;
  }
  // The menu's MSG_CE_TEST_REQ_COMMON with a short block (the rest zero).
  void menu_short(uint8_t index, uint8_t ev, const Bytes &block, uint16_t body) {
    Bytes b(body, 0);
    b[0] = ev;
    std::copy(block.begin(), block.end(), b.begin() + 2);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, b);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  bool logged(const std::string &text) { return here.log().find(text) != std::string::npos; }
};

// ================================================================ the copper test box

// A box record: kind and copper test type (least significant first), the length (most significant
// first) with a text of `text` bytes, and a pattern elsewhere.
Bytes box_record(uint16_t kind, uint16_t test_type, const std::string &text = "", uint8_t seed = 1) {
  Bytes r(WKB_BOX_RECORD_SIZE);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seed + 7 * i);
  put_be16(&r[2], static_cast<uint16_t>(text.size() + 8));
  put_le16(&r[4], kind);
  put_le16(&r[6], test_type);
  std::copy(text.begin(), text.end(), r.begin() + 12);
  if (12 + text.size() <= WKB_RECORD_TRACE_AT) r[WKB_RECORD_TRACE_AT] = 0;
  return r;
}

class WkbTest : public UsbDeviceTest {
 protected:
  std::string trace_dir() { return here.path("home/www/wkb_trace"); }
  std::vector<std::string> trace_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(trace_dir(), ec)) out.push_back(e.path().filename());
    return out;
  }
  static std::string content(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t program_starts() {
    const std::string log = here.hw_log("wkb_ctrl");
    size_t n = 0;
    for (size_t at = log.find("ARGV"); at != std::string::npos; at = log.find("ARGV", at + 1)) ++n;
    return n;
  }
  // The program reads its queue (a killed one leaves its FIFO behind without a reader).
  bool program_listens() {
    return run_until([&] {
      const int fd = open(here.path("home/fifo.wkb_ctrl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      close(fd);
      return true;
    });
  }
  std::vector<std::string> box_received() {
    std::vector<std::string> out;
    std::istringstream in(here.hw_log("wkb_ctrl"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("RX ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// Attach starts wkb_ctrl with its command line; a menu command reaches it as event 59, its data
// block, status byte and box record reach the menu as records 55, 57 and 58 unchanged, its kind-10
// record only the debug file that the menu's trace start armed. Unplugging finishes the program
// (event 61) with record 59, waits for its end in DETECTING, and a new attach starts it anew. A stop
// finishes it again and ends the test with error 1 and the USB registration removed.
TEST_F(WkbTest, RelaysRestartsOnUnplugAndEnds) {
  const Bytes data = box_record(7, 5, "", 0x30);
  const Bytes status_rec = box_record(WKB_KIND_STATUS_RESULT, 16, "", 0x50);
  const Bytes debug_rec = box_record(WKB_KIND_DEBUG_TEXT, 16, "U=1.5V;ok\n", 0x70);
  here.hwstub_script(
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=274 be16@15=62 hex@17=" + hex(data) + "\n"
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=3 be16@15=63 u8@17=0x21\n"
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=274 be16@15=64 hex@17=" + hex(status_rec) + "\n"
      "on=MSG_CE_TEST_COMMON/59 reply MSG_CE_TEST_COMMON len=274 be16@15=64 hex@17=" + hex(debug_rec) + "\n");
  here.select_access(3);
  ptTest->tConf.tWireKit[105] = 1;
  ptTest->tConf.tWireKit[106] = 0;
  activate(2, 52, 0);
  EXPECT_EQ(registrations(2), (std::vector<Bytes>{{1, 2, 0, 0, 0, 2, IPC_TEST_CTRL}}));
  usb(2, false, 2);
  EXPECT_EQ(program_starts(), 0u) << "a removal while detecting starts nothing";
  usb(2, true, 2);
  ASSERT_TRUE(program_listens());
  EXPECT_NE(here.hw_log("wkb_ctrl").find("ARGV wkb_ctrl -bTestId 2 -bFwUpdate 1 -bLdUpdate 0 -cFileName "
                                         "/usr/appl/wkb/ZWireKit.BI5\n"),
            std::string::npos)
      << here.hw_log("wkb_ctrl");

  Bytes trace_start = box_record(WKB_KIND_TRACE_START, 16);
  trace_start[WKB_RECORD_TRACE_AT] = 1;
  menu(2, 15, trace_start);
  menu(2, 14, {0x42});
  ASSERT_TRUE(run_until([&] { return records(2).size() >= 3 && !trace_files().empty(); }));
  const std::vector<std::string> rx = box_received();
  ASSERT_EQ(rx.size(), 2u);
  Bytes to_box = trace_start;
  to_box.insert(to_box.begin(), {0, 60});
  EXPECT_EQ(logged_body(rx[0]), to_box);
  EXPECT_EQ(logged_body(rx[1]), (Bytes{0, 59, 0x42}));
  std::vector<Bytes> recs = records(2);
  ASSERT_EQ(recs.size(), 3u);
  Bytes r55 = data, r58 = status_rec;
  r55.insert(r55.begin(), 55);
  r58.insert(r58.begin(), 58);
  EXPECT_EQ(recs[0], r55);
  EXPECT_EQ(recs[1], (Bytes{57, 0x21}));
  EXPECT_EQ(recs[2], r58);
  ASSERT_EQ(trace_files().size(), 1u);
  EXPECT_TRUE(std::regex_match(trace_files()[0], std::regex(R"(WKB_TEST_CABLE_\d{4}_\d\d_\d\d_\d\d-\d\d-\d\d\.csv)")))
      << trace_files()[0];
  EXPECT_EQ(content(trace_dir() + "/" + trace_files()[0]), "U=1.5V;ok\n");

  // A box record cut short is dropped.
  report(2, 64, Bytes(198, 0));
  EXPECT_TRUE(logged("box record of event 64 with 200 body bytes too short, dropped"));

  usb(2, false, 2);
  ASSERT_TRUE(run_until([&] { return type_state(2) == 1; }));
  EXPECT_TRUE(box_received().back().find("body[3]=003d+1*00") != std::string::npos) << box_received().back();
  recs = records(2);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3], (Bytes{59, 0}));
  EXPECT_TRUE(registrations(2).empty()) << "the registration is kept";

  usb(2, true, 2);
  ASSERT_TRUE(program_listens());
  EXPECT_EQ(program_starts(), 2u);
  stop(2);
  ASSERT_TRUE(run_until([&] { return type_state(2) == 0; }));
  EXPECT_TRUE(box_received().back().find("body[3]=003d+1*00") != std::string::npos);
  recs = records(2);
  ASSERT_EQ(recs.size(), 5u) << "no record 59 without a data block or status byte since the last";
  EXPECT_EQ(recs[4][0], 0);
  EXPECT_EQ(end_record(2).bError, 1);
  EXPECT_EQ(end_record(2).boNormalExited, 1);
  EXPECT_EQ(registrations(2), (std::vector<Bytes>{{0, 2, 0, 0, 0, 2, IPC_TEST_CTRL}}));
  release(2);
  EXPECT_EQ(here.state(2), TEST_STATE_IDLE);
}

// A program that does not finish after the box was pulled: an attach meanwhile is only logged, a
// stop removes the registration (once) and the program is killed when the 10-s wait runs out (error
// 64); the test ends when its end is reported. A stop while detecting ends the test at once with
// error 1, and a program that ends by itself ends the test with error 63.
TEST_F(WkbTest, KillStopWhileDetectingAndProgramEnd) {
  here.hwstub_script("on=MSG_CE_TEST_COMMON/61 drop\n"
                     "on=MSG_CE_TEST_COMMON/59 exit 3\n");
  here.select_access(3);
  activate(1, 52, 0);
  usb(1, true, 2);
  ASSERT_TRUE(program_listens());
  ASSERT_TRUE(run_until([&] { return ptTest->a1tInst[1].tProgram.tProgram > 0; }));
  registrations(1);
  timers();
  usb(1, false, 2);
  EXPECT_EQ(type_state(1), 5u);
  usb(1, true, 2);
  EXPECT_TRUE(logged("USB report 1 while the box's program ends, ignored"));
  stop(1);
  EXPECT_EQ(registrations(1), (std::vector<Bytes>{{0, 2, 0, 0, 0, 2, IPC_TEST_CTRL}}));
  std::vector<Sent> t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(get_be32(&t[0].bytes[37]), 10000u);
  EXPECT_EQ(type_state(1), 3u);
  stop(1);
  EXPECT_EQ(type_state(1), 3u) << "a second stop is only logged";
  here.handle(expiry_of(t[0]));
  EXPECT_EQ(type_state(1), 4u);
  ASSERT_TRUE(run_until([&] { return type_state(1) == 0; }));
  EXPECT_EQ(end_record(1).bError, 64);
  EXPECT_EQ(end_record(1).boNormalExited, 0) << "killed";
  EXPECT_TRUE(registrations(1).empty()) << "removed once";
  EXPECT_EQ(program_starts(), 1u);
  release(1);

  activate(3, 52, 0);
  stop(3);
  EXPECT_EQ(type_state(3), 0u);
  EXPECT_EQ(end_record(3).bError, 1);
  EXPECT_EQ(program_starts(), 1u);
  release(3);

  activate(4, 52, 0);
  usb(4, true, 2);
  ASSERT_TRUE(program_listens());
  menu(4, 14, {1});
  ASSERT_TRUE(run_until([&] { return type_state(4) == 0; }));
  EXPECT_EQ(end_record(4).bError, 63);
  EXPECT_EQ((V{end_record(4).boNormalExited, end_record(4).bExitStatus}), (V{1, 3}));
  release(4);
}

// A program that ignores the finish, whose end report has not been handled when the kill wait
// runs out: its start report was handled (the end wait's SIGKILL ended it, its end report is still
// queued) or not (no pid to kill yet: it still runs). The expiry kills the program with what it
// started, reaps its control process and removes the queue the killed program left behind; the
// test ends with the system error 73 and {0, 64}, the registration removed. The queued reports that
// follow end nothing more.
TEST_F(WkbTest, KillWaitRunsOutBeforeTheEndReport) {
  const std::string queue = here.path("home/fifo.wkb_ctrl");
  // Bounded waits that leave test_ctrl's queue alone, so that the reports stay in it.
  auto listens = [&] {
    for (int i = 0; i < 500; ++i) {
      const int fd = open(queue.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) return close(fd) == 0;
      usleep(10000);
    }
    return false;
  };
  here.hwstub_script("on=MSG_CE_TEST_COMMON/61 drop\n");
  here.select_access(3);
  uint8_t index = 1;
  for (const bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "start report handled" : "start report not handled");
    activate(index, 52, 0);
    usb(index, true, 2);
    const pid_t ctrl = ptTest->a1tInst[index].tProgram.tCtrl;
    ASSERT_GT(ctrl, 0);
    ASSERT_TRUE(listens());
    pid_t program = 0;
    for (int i = 0; i < 500 && program == 0; ++i) {
      for (const auto &e : fs::directory_iterator("/proc")) {
        const pid_t p = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (p > 0 && process_is_child_of(p, ctrl)) program = p;
      }
      if (program == 0) usleep(10000);
    }
    ASSERT_GT(program, 0);
    if (reported) ASSERT_TRUE(run_until([&] { return ptTest->a1tInst[index].tProgram.tProgram == program; }));
    registrations(index);
    to_menu();
    sent.clear();
    timers();
    stop(index);
    std::vector<Sent> t = timers();
    ASSERT_EQ(t.size(), 1u);
    here.handle(expiry_of(t[0]));
    EXPECT_EQ(type_state(index), 4u);
    t = timers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(get_be32(&t[0].bytes[37]), 5000u) << "the kill wait";
    if (reported) {
      ASSERT_TRUE(testsupport::wait_zombie(ctrl, 5000)) << "the end wait's SIGKILL ended the program, the end report is queued";
    } else {
      EXPECT_EQ(kill(program, 0), 0) << "no pid known at the end wait: the program runs on";
    }
    ASSERT_EQ(access(queue.c_str(), F_OK), 0) << "the program did not remove its queue";

    here.handle(expiry_of(t[0]));
    EXPECT_EQ(type_state(index), 0u);
    EXPECT_EQ(waitpid(ctrl, nullptr, WNOHANG), -1) << "the control process reaped";
    EXPECT_TRUE(processes_gone(-program)) << "the program and what it started killed";
    EXPECT_NE(access(queue.c_str(), F_OK), 0) << "the queue it left behind removed";
    EXPECT_EQ((V{end_record(index).bResult, end_record(index).bError}), (V{0, 64}));
    std::vector<int> errors;
    for (const Sent &m : to_menu()) {
      if (m.is(MSG_MC_SYSTEM_ERROR)) errors.push_back(m.at(15));
    }
    EXPECT_EQ(errors, (V{73}));
    EXPECT_EQ(registrations(index), (std::vector<Bytes>{{0, 2, 0, 0, 0, 2, IPC_TEST_CTRL}}));
    for (LX_MSG_TYPE *m; (m = here.own_next(300)) != nullptr;) here.handle(m);
    std::vector<Bytes> ends;
    for (const Bytes &r : records(index)) {
      if (r[0] == 0) ends.push_back(r);
    }
    EXPECT_EQ(ends.size(), 1u) << "one end record";
    release(index);
    ++index;
  }
}

// The debug trace: a trace start with the switch set cleans the folder (0755) and arms the run; the
// first debug text opens the file (0644) of the run's test type; texts are written only as far as
// the record holds them; a test end of another type leaves the file open, of the run's type closes
// it. A start without the switch, or of a type without a name, starts no run; a link in place of the
// folder is neither cleaned through nor written into.
TEST_F(WkbTest, DebugTrace) {
  fs::create_directories(here.path("home/www"));
  Bytes start = box_record(WKB_KIND_TRACE_START, 29);
  test_wkb_evt_debug_store(start.data());
  EXPECT_EQ(stEvtDbgCtrl.dwState, WKB_DEBUG_IDLE) << "switch off";
  start[WKB_RECORD_TRACE_AT] = 1;
  Bytes unnamed = start;
  put_le16(&unnamed[6], 40);
  test_wkb_evt_debug_store(unnamed.data());
  EXPECT_EQ(stEvtDbgCtrl.dwState, WKB_DEBUG_IDLE);
  EXPECT_TRUE(logged("trace start of copper test type 40 without a name, no trace run"));
  EXPECT_FALSE(fs::exists(trace_dir()));

  test_wkb_evt_debug_store(start.data());
  EXPECT_EQ(stEvtDbgCtrl.dwState, WKB_DEBUG_ARMED);
  struct stat st {};
  ASSERT_EQ(stat(trace_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(trace_files().empty());

  test_wkb_evt_debug_store(box_record(WKB_KIND_DEBUG_TEXT, 29, "first;").data());
  ASSERT_EQ(trace_files().size(), 1u);
  const std::string file = trace_dir() + "/" + trace_files()[0];
  EXPECT_EQ(std::string(stEvtDbgCtrl.acPath).size(), 66u) << "the longest name";
  EXPECT_EQ(trace_files()[0].rfind("WKB_TEST_WB_DT_LCL_ADJ_", 0), 0u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  Bytes too_long = box_record(WKB_KIND_DEBUG_TEXT, 29);
  put_be16(&too_long[2], 8 + 261);
  test_wkb_evt_debug_store(too_long.data());
  Bytes negative = box_record(WKB_KIND_DEBUG_TEXT, 29);
  put_be16(&negative[2], 3);
  test_wkb_evt_debug_store(negative.data());
  const Bytes full = box_record(WKB_KIND_DEBUG_TEXT, 29, std::string(260, 'x'));
  test_wkb_evt_debug_store(full.data());
  test_wkb_evt_debug_store(start.data());
  test_wkb_evt_debug_store(box_record(WKB_KIND_TEST_END, 16).data());
  EXPECT_EQ(stEvtDbgCtrl.dwState, WKB_DEBUG_OPEN);
  test_wkb_evt_debug_store(box_record(WKB_KIND_DEBUG_TEXT, 0, "last").data());
  test_wkb_evt_debug_store(box_record(WKB_KIND_TEST_END, 29).data());
  EXPECT_EQ(stEvtDbgCtrl.dwState, WKB_DEBUG_IDLE);
  EXPECT_EQ(stEvtDbgCtrl.iFd, -1);
  EXPECT_EQ(content(file), "first;" + std::string(260, 'x') + "last");
  EXPECT_TRUE(logged("debug text of 261 bytes longer than the record, not written"));

  // The folder replaced by a link to another folder.
  const std::string elsewhere = here.path("elsewhere");
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/keep") << "x";
  fs::remove_all(trace_dir());
  fs::create_directory_symlink(elsewhere, trace_dir());
  test_wkb_evt_debug_store(start.data());
  test_wkb_evt_debug_store(box_record(WKB_KIND_DEBUG_TEXT, 29, "nope").data());
  EXPECT_EQ(stEvtDbgCtrl.dwState, WKB_DEBUG_IDLE);
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(elsewhere)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

// ================================================================ the active probe

class ActiveProbeTest : public UsbDeviceTest {
 protected:
  std::vector<Bytes> probe_records(uint8_t index) {
    std::vector<Bytes> out;
    for (const Bytes &r : records(index)) {
      if (r[0] == TEST_RECORD_ACTIVEPROBE) out.push_back(r);
    }
    sent.clear();
    return out;
  }
};

// Record 48 follows the probe: detecting {1, 0}, attached {2, kind}, removed {1, kind}; the menu's
// port-pin request sets the pins while it is detected; a stop while detected switches its LEDs off
// and ends with {0, 0}, the end record and the registration removed.
TEST_F(ActiveProbeTest, FollowsTheProbeAndSetsItsPins) {
  here.select_access(3);
  activate(1, 76, 0);
  EXPECT_EQ(registrations(1), (std::vector<Bytes>{{1, 2, 0, 0, 0, 1, IPC_TEST_CTRL}}));
  EXPECT_EQ(probe_records(1), (std::vector<Bytes>{{48, 1, 0}}));
  menu(1, 8, {1, 0});
  EXPECT_TRUE(here.commands().empty()) << "no pins without a probe";
  usb(1, true, 1);
  menu(1, 8, {1, 0});
  menu(1, 8, {0, 1});
  menu_short(1, 8, {1}, 3);
  menu(1, 9, {1, 1});
  EXPECT_EQ(here.commands(), (std::vector<std::string>{"portpins -L", "portpins -k", "portpins -n", "portpins -l",
                                                       "portpins -K", "portpins -p"}));
  EXPECT_TRUE(logged("unhandled MSG_CE_TEST_REQ_COMMON event: 9"));
  usb(1, false, 1);
  usb(1, true, 1);
  EXPECT_EQ(probe_records(1), (std::vector<Bytes>{{48, 2, 1}, {48, 1, 1}, {48, 2, 1}}));
  stop(1);
  EXPECT_EQ(type_state(1), 0u);
  EXPECT_EQ(here.commands().back(), "portpins -N");
  const std::vector<Bytes> recs = records(1);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Bytes{48, 0, 0}));
  EXPECT_EQ(recs[1][0], 0) << "the end record";
  EXPECT_EQ(end_record(1).bError, 1);
  EXPECT_EQ(registrations(1), (std::vector<Bytes>{{0, 2, 0, 0, 0, 1, IPC_TEST_CTRL}}));
  release(1);

  // A stop while detecting leaves the LEDs alone.
  const size_t commands = here.commands().size();
  activate(2, 76, 0);
  stop(2);
  EXPECT_EQ(type_state(2), 0u);
  EXPECT_EQ(here.commands().size(), commands);
  release(2);
}

// On the hardware basis the first attach ends the test with MSG_MC_DEVICE_TEST {0, 1, 0} (class 9,
// the device-test instance) and no end record; a stop before any gives {0, 0, 1}.
TEST_F(ActiveProbeTest, HardwareBasisEndsAtTheFirstDetection) {
  here.select_access(3, TEST_ACCESS_HW_BASIS);
  for (const bool attach : {true, false}) {
    SCOPED_TRACE(attach);
    const uint8_t index = attach ? 3 : 4;
    activate(index, 76, 0, 6);
    if (attach) {
      usb(index, true, 1);
    } else {
      stop(index);
    }
    EXPECT_EQ(type_state(index), 0u);
    std::vector<Sent> device;
    bool end_record_sent = false;
    for (const Sent &s : to_menu()) {
      if (s.is(MSG_MC_DEVICE_TEST)) device.push_back(s);
      if (s.is(MSG_MC_TEST, 0)) end_record_sent = true;
    }
    sent.clear();
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ((V{device[0].at(4), device[0].at(5)}), (V{DEVICE_TEST_ID, 6}));
    EXPECT_EQ(device[0].body(), attach ? (Bytes{0, 1, 0}) : (Bytes{0, 0, 1}));
    EXPECT_FALSE(end_record_sent);
    release(index);
  }
}

// ================================================================ the LTE scan

class LteScanTest : public UsbDeviceTest {
 protected:
  // The requests the program received, each its 27 data bytes after the event.
  static std::vector<Bytes> requests(ModuleStub &lte) {
    std::vector<Bytes> out;
    for (const std::string &line : lte.received()) {
      if (line.find("MSG_CE_TEST_COMMON(186)") == std::string::npos) continue;
      const Bytes b = logged_body(line);
      EXPECT_EQ(b.size(), 29u);
      EXPECT_EQ(get_be16(b.data()), 121u);
      if (b.size() == 29) out.emplace_back(b.begin() + 2, b.end());
    }
    return out;
  }
  static Bytes request(uint8_t mode, uint8_t pass, const Bytes &data = {}, uint8_t a = 0, uint8_t b = 0) {
    Bytes r(27, 0);
    r[3] = mode;
    r[4] = pass;
    std::copy(data.begin(), data.end(), r.begin() + 5);
    r[25] = a;
    r[26] = b;
    return r;
  }
  static Bytes cell_records(const std::vector<Bytes> &all) {
    Bytes n;
    for (const Bytes &r : all) n.push_back(r[0]);
    return n;
  }
  // The program's own scan answers are left out: each test gives the answers it needs.
  static constexpr const char *END_ANSWER =
      "on=MSG_CE_TEST_COMMON/121 drop\n"
      "match=17:00000000 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=6 be16@15=122 be32@17=0\n";
};

// Three passes whose first entry is not valid ask three times for the providers and end with one
// "END" and no cell record.
TEST_F(LteScanTest, ThreeEmptyPasses) {
  ModuleStub lte(here, "usb_mobile_radio_ctrl", IPC_USB_MOBILE_RADIO_CTRL,
                 std::string("match=17:00000001 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=486 "
                             "be16@15=122 be32@17=1\n") +
                     END_ANSWER);
  ASSERT_TRUE(lte.ready());
  here.select_access(3);
  activate(1, 55, IPC_USB_MOBILE_RADIO_CTRL);
  ASSERT_TRUE(run_until([&] { return type_state(1) == 0; })) << here.hw_log("usb_mobile_radio_ctrl") << here.log();
  EXPECT_EQ(requests(lte), (std::vector<Bytes>{request(1, 1), request(1, 2), request(1, 3), request(0, 0)}));
  const std::vector<Bytes> recs = records(1);
  ASSERT_EQ(recs.size(), 1u) << "the end record only";
  EXPECT_EQ((V{recs[0][0], recs[0][1]}), (V{0, 1}));
  release(1);
}

// A provider of kind 0 or 3 gives a record without cell information (the pass at byte 37, 32772 and
// -5, least significant first); a provider of kind 2 is asked for its cell, whose values arrive
// most significant first and leave least significant first. The list ends at its first invalid
// entry.
TEST_F(LteScanTest, ProvidersAndCells) {
  Bytes table(480, 0);
  auto provider = [&](unsigned i, uint8_t kind, uint8_t seed) {
    uint8_t *e = &table[i * 24];
    e[0] = 1;
    e[1] = kind;
    for (unsigned k = 0; k < 20; ++k) e[2 + k] = static_cast<uint8_t>(seed + k);
    e[22] = static_cast<uint8_t>(seed + 0x80);
    e[23] = static_cast<uint8_t>(seed + 0x81);
  };
  provider(0, 0, 0x10);
  provider(1, 2, 0x30);
  provider(2, 3, 0x50);
  provider(4, 1, 0x70);  // behind the first invalid entry
  Bytes cell_data(20);
  for (unsigned k = 0; k < 20; ++k) cell_data[k] = static_cast<uint8_t>(0xE0 + k);
  ModuleStub lte(
      here, "usb_mobile_radio_ctrl", IPC_USB_MOBILE_RADIO_CTRL,
      "match=17:0000000101 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=486 be16@15=122 be32@17=1 "
      "hex@21=" + hex(table) + "\n"
      "match=17:0000000102 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=486 be16@15=122 be32@17=1\n"
      "match=17:0000000103 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=486 be16@15=122 be32@17=1\n"
      "match=17:00000002 on=MSG_CE_TEST_COMMON/121 reply MSG_CE_TEST_COMMON len=53 be16@15=122 be32@17=2 "
      "hex@22=010203040506 hex@28=" + hex(cell_data) + " u8@48=0xc1 u8@53=0xc2 be32@64=0xa0b0c0d0\n" +
      END_ANSWER);
  ASSERT_TRUE(lte.ready());
  here.select_access(3);
  activate(2, 55, IPC_USB_MOBILE_RADIO_CTRL);
  ASSERT_TRUE(run_until([&] { return type_state(2) == 0; }));
  const Bytes data1(table.begin() + 26, table.begin() + 46);
  EXPECT_EQ(requests(lte), (std::vector<Bytes>{request(1, 1), request(2, 1, data1, 0xb0, 0xb1), request(1, 2),
                                               request(1, 3), request(0, 0)}));
  const std::vector<Bytes> recs = records(2);
  ASSERT_EQ(cell_records(recs), (Bytes{78, 78, 78, 0}));
  Bytes r0 = {78};
  r0.insert(r0.end(), table.begin() + 2, table.begin() + 22);
  r0.insert(r0.end(), {0x90, 1, 0x04, 0x80, 0x04, 0x80, 0x04, 0x80, 0xFB, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(recs[0], r0);
  Bytes r1 = {78};
  r1.insert(r1.end(), cell_data.begin(), cell_data.end());
  r1.insert(r1.end(), {0xc1, 0xc2, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0xd0, 0xc0, 0xb0, 0xa0});
  EXPECT_EQ(recs[1], r1);
  EXPECT_EQ((V{recs[2][1], recs[2][21], recs[2][22]}), (V{0x50, 0xd0, 1}));
  EXPECT_EQ(end_record(2).bResult, 1);
  release(2);
}

// Results in another mode, of another event or too short are logged and dropped; a stop sends "END"
// and the test ends with its answer; an error report with byte 21 set ends the test without the
// "END" exchange; a queue that is no row of usb_mobile_radio_ctrl ends the test with a log.
TEST_F(LteScanTest, StopErrorAndBadInput) {
  ModuleStub lte(here, "usb_mobile_radio_ctrl", IPC_USB_MOBILE_RADIO_CTRL, END_ANSWER);
  ASSERT_TRUE(lte.ready());
  here.select_access(3);
  activate(3, 55, IPC_USB_MOBILE_RADIO_CTRL);
  ASSERT_TRUE(lte.wait_received(1));
  Bytes cell(51, 0);
  cell[3] = 2;
  report(3, 122, cell);
  report(3, 122, Bytes(4, 0));
  Bytes short_table(300, 0);
  short_table[3] = 1;
  report(3, 122, short_table);
  report(3, 5);
  EXPECT_EQ(type_state(3), 1u);
  EXPECT_TRUE(logged("unexpected test mode <SCANNER>"));
  EXPECT_TRUE(logged("result of 302 body bytes too short for <SCANNER>, dropped"));
  EXPECT_TRUE(logged("unknown event <5>"));
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_RESTART);
  EXPECT_EQ(type_state(3), 1u) << "other events are ignored";
  stop(3);
  ASSERT_TRUE(run_until([&] { return type_state(3) == 0; }));
  EXPECT_EQ(requests(lte).back(), request(0, 0));
  release(3);

  activate(4, 55, IPC_USB_MOBILE_RADIO_CTRL);
  ASSERT_TRUE(lte.wait_received(3));
  failure(4, true);
  EXPECT_EQ(type_state(4), 0u);
  EXPECT_EQ(requests(lte).size(), 3u) << "no END";
  release(4);

  activate(5, 55, 200);
  EXPECT_EQ(type_state(5), 0u);
  EXPECT_EQ(end_record(5).bResult, 0);
  EXPECT_TRUE(logged("queue 200 of the line's control program is no row of usb_mobile_radio_ctrl"));
  EXPECT_EQ(requests(lte).size(), 3u);
  release(5);
}

}  // namespace
}  // namespace testctrltest
