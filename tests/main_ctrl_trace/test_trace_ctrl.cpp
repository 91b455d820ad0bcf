// trace_ctrl in the running application: the line trace of a line that pl_ctrl registers (kpeer as
// pl_ctrl sends what pl_ctrl sends), test traces and copper-box records, the long-term trace on the
// timer service, and the unmount of the data file systems before a restart report reaches the menu.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::hex;
using testsupport::Topology;

// The whole application with menusim as the menu, the mailbox opened.
testsupport::Spec application(std::vector<std::string> kpeers = {}) {
  return {.rows = testsupport::kAllRows, .kpeers = kpeers, .menu = testsupport::kHandshake};
}

// A message to trace_ctrl from a row that need not have a queue, as kpeer sends it.
void send(Topology &app, const std::string &from, const std::string &type, const std::vector<std::string> &words) {
  app.send(from, "trace_ctrl", type, words);
}

constexpr uint32_t NA32 = 0xFFFFFFFF;

uint32_t le32_at(const Frame &f, size_t at) {
  return static_cast<uint32_t>(f.b(at) | f.b(at + 1) << 8 | f.b(at + 2) << 16 | static_cast<uint32_t>(f.b(at + 3)) << 24);
}
uint32_t long_value(const Frame &f, unsigned slot) { return le32_at(f, 4 + 4 * slot); }

bool trace_ind(const Frame &f, uint8_t kind) { return f.dir == "RX" && f.name == "MSG_MC_TRACE_IND" && f.b(0) == kind; }
constexpr uint8_t STATE = 0, LINE_STATUS = 1, TEST_REPORT = 2;

std::string record_file(const Topology &app) { return testsupport::read_file(app.path("var/log/trace_operations.log")); }

void tracing(Topology &app, bool on) { app.menu().command(std::string("send MSG_MC_REQ class=7 len=30 ev=") + (on ? "1" : "2")); }

// pl_ctrl's registration of the xDSL line with a VDSL profile (third word 1), or its end.
void line_registration(Topology &app, uint8_t event) {
  send(app, "pl_ctrl", "MSG_CC_TRACE_CTRL", {"class=0", "inst=0", "pl=0", "len=13", "ev=" + std::to_string(event), "be32@24=1"});
}

void xdsl(Topology &app, uint8_t indication, const std::vector<std::string> &values = {}) {
  std::vector<std::string> w = {"class=0", "inst=0", "len=262", "ev=" + std::to_string(indication)};
  w.insert(w.end(), values.begin(), values.end());
  send(app, "pl_ctrl", "MSG_MC_PL_XDSL_IND", w);
}

TEST(LineTrace, ChangesAreReportedAtTheNextTickAndAnUnchangedLineEveryThirtyTicks) {
  Topology app(application({"pl_ctrl"}));
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  line_registration(app, 2);
  tracing(app, true);
  Frame f;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, STATE); }, &f, 5000));
  EXPECT_EQ(f.inst, 0u);
  EXPECT_EQ(f.b(1), 0);  // the xDSL line
  EXPECT_EQ(f.b(2), 1);  // VDSL
  EXPECT_EQ(le32_at(f, 4), 0u);

  line_registration(app, 2);
  EXPECT_TRUE(app.wait_log("plid <0> already registered - ignored"));

  // Synchronised; rates in bit/s (kept in kbit/s unless a marker), the net rate from its second
  // place, and four error counters around four skipped bytes.
  xdsl(app, 8);
  xdsl(app, 34, {"le32@17=12345678", "le32@21=0xFFFFFFFC", "le32@145=2000999", "le32@149=0xFFFFFFFB"});
  xdsl(app, 41, {"le32@17=7", "le32@21=8", "le32@25=99", "le32@29=9", "le32@33=10"});
  const int64_t changed = testsupport::now_ms();
  Frame report;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE_STATUS) && long_value(x, 14) == 10; }, &report,
                        10000));
  EXPECT_LE(report.at_ms - changed, 10000) << "a change waits for the next tick only, not for thirty";
  EXPECT_EQ(report.b(1), 0);
  EXPECT_EQ(report.b(3), 1);  // synchronised
  const std::vector<uint32_t> values = {long_value(report, 8),  long_value(report, 9),  long_value(report, 10),
                                        long_value(report, 11), long_value(report, 12), long_value(report, 13),
                                        long_value(report, 14), long_value(report, 0)};
  EXPECT_EQ(values, (std::vector<uint32_t>{12345, 0xFFFFFFFC, 2000, 7, 8, 9, 10, NA32}));
  // The indications themselves reach the menu unchanged.
  Frame relayed;
  ASSERT_TRUE(menu.take([](const Frame &x) { return x.name == "MSG_MC_PL_XDSL_IND" && x.b(0) == 41; }, &relayed, 1000));
  EXPECT_EQ(le32_at(relayed, 10), 99u);

  // Nothing changes: the next report comes thirty ticks later, the same.
  Frame again;
  ASSERT_TRUE(menu.take([&](const Frame &x) { return trace_ind(x, LINE_STATUS) && x.at_ms > report.at_ms; }, &again,
                        45000));
  // Thirty ticks after the report, which was sent after the change (frames are stamped when the test
  // reads them: only a time taken before the cause bounds them from below).
  EXPECT_GE(again.at_ms - changed, 29000);
  EXPECT_LE(again.at_ms - report.at_ms, 40000);  // ticks lost on a loaded machine make it later
  EXPECT_EQ(again.body, report.body);

  // The end of the line: its end state, and no more reports.
  line_registration(app, 3);
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, STATE); }, &f, 8000));
  EXPECT_EQ(le32_at(f, 4), 1u);
  EXPECT_FALSE(
      menu.take([&](const Frame &x) { return trace_ind(x, LINE_STATUS) && x.at_ms > again.at_ms; }, nullptr, 1500));
}

TEST(TestTrace, ReportsOfTracedTestsAndCopperBoxRecordsAreTaken) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  auto test_msg = [&](uint8_t test, const std::vector<std::string> &words) {
    std::vector<std::string> w = {"class=3", "inst=" + std::to_string(test), "test=" + std::to_string(test)};
    w.insert(w.end(), words.begin(), words.end());
    send(app, "test_ctrl", "MSG_MC_TEST", w);
  };
  auto trace_request = [&](uint8_t test, uint8_t event) {
    send(app, "test_ctrl", "MSG_CC_TRACE_CTRL",
         {"class=3", "test=" + std::to_string(test), "len=9", "ev=" + std::to_string(event), "be16@20=0x0102",
          "be16@22=0x0304"});
  };
  trace_request(10, 0);  // the last test instance has its entry
  trace_request(11, 0);
  EXPECT_TRUE(app.wait_log("test <11> has no test-trace entry - ignored"));
  // While tracing is off a copper-box record is only relayed.
  test_msg(10, {"len=149", "ev=58", "hex@20=0800", "le32@22=7"});
  line_registration(app, 2);
  tracing(app, true);
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, STATE); }, nullptr, 5000));

  test_msg(3, {"len=20", "ev=12", "hex@16=b1b2"});  // no entry: relayed only
  test_msg(10, {"len=20", "ev=12", "hex@16=a1a2a3"});
  test_msg(10, {"len=20", "ev=0", "hex@16=c1"});
  Frame f;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, TEST_REPORT); }, &f, 5000));
  EXPECT_EQ(f.inst, 10u);
  EXPECT_EQ(hex(std::vector<uint8_t>(f.body.begin(), f.body.begin() + 11)), "020a0c0002010403a1a2a3");
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, TEST_REPORT); }, &f, 5000));
  EXPECT_EQ(hex(std::vector<uint8_t>(f.body.begin(), f.body.begin() + 9)), "020a000002010403c1");
  EXPECT_EQ(menu.wait_count("MSG_MC_TEST", 4), 4u) << "every report is relayed";

  // Copper-box records: a version record, of a test without entry too, and a result of test type
  // 15 that holds two results.
  test_msg(10, {"len=149", "ev=58", "hex@20=0800", "le32@22=1", "str@90=BOX-1", "u8@122=5", "le16@160=0x0203"});
  test_msg(4, {"len=149", "ev=58", "hex@20=0800", "le32@22=2"});
  test_msg(10, {"len=60", "ev=58", "hex@20=0400", "u8@26=1", "le16@28=5", "le16@30=15", "le16@32=19",
                "hex@34=01020304050607080910111213", "le16@47=20", "hex@49=2122232425262728292a2b2c2d"});
  test_msg(10, {"len=60", "ev=58", "hex@20=0400", "u8@26=0", "le16@30=3"});  // not valid
  test_msg(10, {"len=60", "ev=58", "hex@20=0400", "u8@26=1", "le16@28=2", "le16@30=3", "le16@32=4", "hex@34=aa"});
  // Protocol trace records of the E1 line, and the copper box's own data.
  send(app, "pl_ctrl", "MSG_MC_PL_E1_IND", {"class=0", "inst=4", "len=6", "ev=2", "u8@16=19", "hex@17=0a0b"});
  send(app, "pl_ctrl", "MSG_MC_PL_E1_IND", {"class=0", "inst=4", "len=5", "ev=2", "u8@16=18", "hex@17=0c"});
  send(app, "wkb_ctrl", "MSG_CE_TEST_COMMON", {"class=3", "test=10", "len=3", "hex=112233"});
  ASSERT_TRUE(app.wait_until([&] { return record_file(app).find("trace_handle_wkb_data") != std::string::npos; }, 5000))
      << record_file(app);
  const std::string rec = record_file(app);
  EXPECT_NE(rec.find("trace_alter_wkb_version_data_proxy serial=1 text1=424f582d31"), std::string::npos) << rec;
  EXPECT_NE(rec.find("bytes=5,0 values=515,0"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("serial=7"), std::string::npos) << "recorded while tracing was off";
  EXPECT_EQ(rec.find("serial=2"), std::string::npos) << "recorded for a test without entry";
  EXPECT_NE(rec.find("trace_evaluate_wkb_data_test_status_result line=5 test=0 result=0 value=01020304050607080910111213\n"
                     "trace_evaluate_wkb_data_test_status_result line=5 test=1 result=0 value=2122232425262728292a2b2c2d\n"
                     "trace_alter_wkb_data_proxy\n"
                     "trace_evaluate_wkb_data_test_status_result line=2 test=3 result=4 value=aa000000000000000000000000\n"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find("trace_mtf_start length=4 record=0a0b0000\ntrace_mtf_data length=3 record=0c0000\n"
                     "trace_handle_wkb_data test=10 bytes=112233\n"),
            std::string::npos)
      << rec;
  EXPECT_EQ(menu.wait_count("MSG_MC_PL_E1_IND", 2), 2u);
}

TEST(DataFileTrace, TheTracedVirtualLineNamesTheWebServersDataFile) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  menu.command("list seq=1");
  menu.command("item WEB_SERVER_CONFIGURATION_ID u8@0=1");
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
  auto state = [&](uint8_t cls, uint8_t inst, uint8_t code) {
    send(app, cls == 2 ? "sv_ctrl" : "vl_ctrl", "MSG_MC_IND",
         {"class=" + std::to_string(cls), "inst=" + std::to_string(inst), "len=126", "ev=" + std::to_string(code)});
  };
  line_registration(app, 2);  // VDSL
  state(2, 11, 2);           // the web server runs: its data file is active
  state(1, 3, 2);            // the first line to report is traced from now on
  state(1, 5, 2);            // another line changes nothing
  state(1, 3, 2);            // the traced line active: the data file made anew under its name
  ASSERT_TRUE(app.wait_until([&] { return record_file(app).find("trace_write_data_file") != std::string::npos; }, 5000))
      << record_file(app);
  const std::string rec = record_file(app);
  EXPECT_NE(rec.find("stop_trace_timer_data_file\ntrace_remove_data_file\ntrace_create_data_file_file_name\n"
                     "trace_init_data_file flag=0\nstart_trace_timer_data_file\ntrace_write_data_file\n"
                     "start_trace_timer_data_file\n"),
            std::string::npos)
      << rec;
  EXPECT_EQ(rec.find("trace_create_data_file_file_name"), rec.rfind("trace_create_data_file_file_name"));
  EXPECT_EQ(menu.wait_count("MSG_MC_IND", 4), 4u);
}

TEST(LongTermTrace, StartsWithTheFirstRegistrationOfASynchronisedLineAndEndsWhenItsWriteFails) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  // Access profile 3 traces for a long term, every second, on the internal storage.
  menu.command("list seq=1");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=1");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=3 u16@0=1 u8@2=1 u8@3=0");
  menu.command("item ACCESS_SELECTED_PROFILE_ID u8@0=3");
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
  auto longterm = [&](Frame *f, int timeout_ms = 8000) {
    return menu.take([](const Frame &x) { return x.name == "MSG_MC_LONGTERM_TRACE_IND"; }, f, timeout_ms);
  };

  xdsl(app, 8);
  const int64_t registered = testsupport::now_ms();
  line_registration(app, 2);
  Frame announced, ended;
  ASSERT_TRUE(longterm(&announced));
  EXPECT_EQ(hex(announced.body), "0001");
  ASSERT_TRUE(longterm(&ended));
  EXPECT_EQ(hex(ended.body), "0200") << "the write failed: no trace files in this build";
  // The first write waits one interval (1 s) after the start. Frames are stamped when the test reads
  // them, late on a loaded machine: only a time taken before the cause bounds them from below.
  EXPECT_GE(ended.at_ms - registered, 950);
  const std::string rec = record_file(app);
  EXPECT_NE(rec.find("trace_longterm_trace_start interval=1 storage=0\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("trace_update_longterm_data_file_file_name\ntrace_write_long_term_data_file -> 0"), std::string::npos)
      << rec;
  EXPECT_NE(rec.find("trace_stop_longterm_trace\ntrace_send_mc_longterm_trace_ind event=2 value=0"), std::string::npos)
      << rec;

  // A line unregistered and registered again starts nothing more; the menu's abort is answered.
  line_registration(app, 3);
  line_registration(app, 2);
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0300");
  Frame f;
  ASSERT_TRUE(longterm(&f));
  EXPECT_EQ(hex(f.body), "0305");
  // Without synchronisation the menu's starts do nothing; its stop is answered.
  xdsl(app, 9);
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0100");
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0000");
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0200");
  ASSERT_TRUE(longterm(&f));
  EXPECT_EQ(hex(f.body), "0301");
  EXPECT_FALSE(longterm(nullptr, 1000));

  // On the menu's storage the menu starts it itself, once the line is synchronised again.
  menu.command("list seq=2");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=3 u16@0=1 u8@2=1 u8@3=2");
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
  xdsl(app, 8);
  const int64_t asked = testsupport::now_ms();
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0100");
  Frame running;
  ASSERT_TRUE(longterm(&running));
  EXPECT_EQ(hex(running.body), "0101");
  ASSERT_TRUE(longterm(&f));
  EXPECT_EQ(hex(f.body), "0200");
  EXPECT_GE(f.at_ms - asked, 950);
}

// The data file systems as tmpfs mounts of a private mount namespace.
const char *const kDataFileSystems[] = {"home/www/pdf", "home/www/csv", "home/www/zmp", "data"};

bool mounted(const std::string &path) {
  return testsupport::read_file("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

TEST(SystemError, TheDataFileSystemsGoBeforeARestartIsReported) {
  auto spec = application();
  spec.net.own = true;  // and a mount namespace of its own
  spec.prepare = [](Topology &t) {
    for (const char *fsys : kDataFileSystems) {
      ASSERT_EQ(mount("tmpfs", t.path(fsys).c_str(), "tmpfs", 0, "size=1m"), 0) << fsys << ": " << strerror(errno);
    }
  };
  Topology app(spec);
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  auto report = [&](uint8_t restart) {
    send(app, "sv_ctrl", "MSG_MC_SYSTEM_ERROR",
         {"class=4", "len=102", "u8@15=2", "u8@16=" + std::to_string(restart), "str@17=ZER350_K710M test"});
  };
  report(0);
  Frame f;
  ASSERT_TRUE(menu.take_rx("MSG_MC_SYSTEM_ERROR", &f));
  for (const char *fsys : kDataFileSystems) EXPECT_TRUE(mounted(app.path(fsys))) << fsys;
  report(1);
  ASSERT_TRUE(menu.take_rx("MSG_MC_SYSTEM_ERROR", &f));
  EXPECT_EQ(f.b(1), 1);
  for (const char *fsys : kDataFileSystems) EXPECT_FALSE(mounted(app.path(fsys))) << fsys;
}

}  // namespace
