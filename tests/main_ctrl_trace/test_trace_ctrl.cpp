// trace_ctrl in the running application: the line trace of a line that pl_ctrl registers (kpeer as
// pl_ctrl sends what pl_ctrl sends), test traces and copper-box records, the long-term trace on the
// timer service, and the unmount of the data file systems before a restart report reaches the menu.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/topology.h"
#include "trace/trace_test_files.h"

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

constexpr uint8_t LINE = 0, TEST_REPORT = 2;
constexpr uint8_t RECORD_ADSL = 25;
bool trace_ind(const Frame &f, uint8_t event) { return f.dir == "RX" && f.name == "MSG_MC_TRACE_IND" && f.b(0) == event; }
uint32_t counter(const Frame &f, unsigned i) { return le32_at(f, 32 + 4 * i); }

void tracing(Topology &app, bool on) { app.menu().command(std::string("send MSG_MC_REQ class=7 len=30 ev=") + (on ? "1" : "2")); }

// pl_ctrl's registration of the xDSL line (profile words, line kind 0 ADSL, 1 VDSL), or its end.
void line_registration(Topology &app, uint8_t event, uint32_t kind = 1) {
  send(app, "pl_ctrl", "MSG_CC_TRACE_CTRL",
       {"class=0", "inst=0", "pl=0", "len=13", "ev=" + std::to_string(event), "be32@16=0x01020304",
        "be32@20=0x0a0b0c0d", "be32@24=" + std::to_string(kind)});
}

void xdsl(Topology &app, uint8_t indication, const std::vector<std::string> &values = {}) {
  std::vector<std::string> w = {"class=0", "inst=0", "len=262", "ev=" + std::to_string(indication)};
  w.insert(w.end(), values.begin(), values.end());
  send(app, "pl_ctrl", "MSG_MC_PL_XDSL_IND", w);
}

// ADSL error counters (indication 13): CRC, HEC, FEC down, then up.
std::vector<std::string> adsl_counters(const std::vector<uint32_t> &v) {
  std::vector<std::string> w;
  for (unsigned i = 0; i < v.size(); ++i) w.push_back("le32@" + std::to_string(17 + 4 * i) + "=" + std::to_string(v[i]));
  return w;
}

// The timer service runs five times faster: thirty ticks of a second are six seconds here.
TEST(LineTrace, StateRecordAndCountersSinceShowtimeReachTheMenu) {
  constexpr int kScale = 5;
  testsupport::Spec spec = application({"pl_ctrl"});
  spec.env = {"APPCORE_TIME_SCALE=" + std::to_string(kScale)};
  Topology app(spec);
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  line_registration(app, 2, 0);  // ADSL
  tracing(app, true);
  Frame f;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE); }, &f, 5000));
  EXPECT_EQ(f.inst, 0u);
  EXPECT_EQ(f.b(5), RECORD_ADSL);
  EXPECT_EQ(f.b(7), 1);
  EXPECT_EQ(f.b(14), 0);
  EXPECT_EQ(f.b(15), 255);
  EXPECT_EQ(hex(std::vector<uint8_t>(f.body.begin() + 16, f.body.begin() + 32)), "04030201ff7fff7f0d0c0b0aff7fff7f");

  line_registration(app, 2, 0);
  EXPECT_TRUE(app.wait_log("plid <0> already registered - ignored"));

  // Counters before showtime, one of them not known (FEC down); showtime makes them the base.
  xdsl(app, 13, adsl_counters({100, 50, NA32, 10, 20, 30}));
  xdsl(app, 18);
  Frame at_sync;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE) && counter(x, 3) != NA32; }, &at_sync, 5000));
  EXPECT_EQ(at_sync.b(5), RECORD_ADSL);
  EXPECT_EQ((std::vector<uint32_t>{counter(at_sync, 0), counter(at_sync, 2), counter(at_sync, 5)}),
            (std::vector<uint32_t>{0, NA32, 0}));
  // Since then: up, down (sent as 0), the unknown one as it is.
  const int64_t changed = testsupport::now_ms();
  xdsl(app, 13, adsl_counters({150, 40, 77, 10, 25, 31}));
  Frame report;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE) && counter(x, 2) == 77; }, &report, 10000));
  std::vector<uint32_t> since;
  for (unsigned i = 0; i < 6; ++i) since.push_back(counter(report, i));
  EXPECT_EQ(since, (std::vector<uint32_t>{50, 0, 77, 0, 5, 1}));
  // The indications themselves reach the menu unchanged.
  Frame relayed;
  ASSERT_TRUE(menu.take([](const Frame &x) { return x.name == "MSG_MC_PL_XDSL_IND" && x.b(0) == 13; }, &relayed, 1000));

  // Nothing changes: the next report comes thirty ticks later, the same.
  Frame again;
  ASSERT_TRUE(menu.take([&](const Frame &x) { return trace_ind(x, LINE) && x.at_ms > report.at_ms; }, &again, 45000));
  // Thirty ticks after the report, which was sent after the change (frames are stamped when the test
  // reads them: only a time taken before the cause bounds them from below).
  EXPECT_GE(again.at_ms - changed, 29000 / kScale);
  EXPECT_LE(again.at_ms - report.at_ms, 30000 / kScale + 10000);  // ticks lost on a loaded machine make it later
  EXPECT_EQ(again.body, report.body);

  // The end of the line: its end state (kind 9, value 1), and no more reports.
  line_registration(app, 3, 0);
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE) && x.b(13) == 1; }, &f, 8000));
  EXPECT_EQ(f.b(5), 9);
  EXPECT_FALSE(menu.take([&](const Frame &x) { return trace_ind(x, LINE) && x.at_ms > f.at_ms; }, nullptr, 1500));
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
  line_registration(app, 2);
  tracing(app, true);
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE); }, nullptr, 5000));

  test_msg(3, {"len=20", "ev=12", "hex@16=b1b2"});  // no entry: relayed only
  test_msg(10, {"len=20", "ev=12", "hex@16=a1a2a3"});
  test_msg(10, {"len=20", "ev=0", "hex@16=c1"});
  Frame f;
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, TEST_REPORT); }, &f, 5000));
  EXPECT_EQ(f.inst, 10u);
  EXPECT_EQ(hex(std::vector<uint8_t>(f.body.begin(), f.body.begin() + 11)), "020a0c0002010403a1a2a3");
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, TEST_REPORT); }, &f, 5000));
  EXPECT_EQ(hex(std::vector<uint8_t>(f.body.begin(), f.body.begin() + 9)), "020a000002010403c1");
  EXPECT_EQ(menu.wait_count("MSG_MC_TEST", 3), 3u) << "every report is relayed";
}

std::string data_csv(const Topology &app) { return testsupport::read_file(app.path("home/www/data.csv")); }

void web_server(Topology &app, uint8_t state) {
  app.send("sv_ctrl", "trace_ctrl", "MSG_MC_IND", {"class=2", "inst=11", "len=126", "ev=" + std::to_string(state)});
}

void web_server_data_file_on(testsupport::Menu &menu, const std::vector<std::string> &items = {}) {
  menu.command("list seq=1");
  menu.command("item WEB_SERVER_CONFIGURATION_ID u8@0=1");
  for (const std::string &item : items) menu.command("item " + item);
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
}

std::vector<std::string> rows(const std::string &csv) {
  std::vector<std::string> r;
  size_t at = 0;
  for (size_t nl; (nl = csv.find('\n', at)) != std::string::npos; at = nl + 1) r.push_back(csv.substr(at, nl - at));
  return r;
}

// The E1 line's protocol trace: kpeer as pl_ctrl plays golden/isdn.fixture (a start, then
// records 5, 100 and 50 ticks apart); the file in the configured folder is read back by
// mtf_reader.py, written from the file tables.
TEST(ProtocolTrace, E1RecordsMakeAnMtfFileInTheStorageFolder) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  const std::vector<std::string> fixture =
      rows(testsupport::read_file(std::string(APPCORE_SOURCE_DIR) + "/tests/trace/golden/isdn.fixture"));
  ASSERT_GE(fixture.size(), 4u);
  auto e1 = [&](const std::string &body, size_t length = 0) {
    if (length == 0) length = body.size() / 2;
    send(app, "pl_ctrl", "MSG_MC_PL_E1_IND", {"class=0", "inst=4", "len=" + std::to_string(length), "hex@15=" + body});
  };

  // A record before any start: nothing written.
  e1(fixture[1]);
  EXPECT_TRUE(app.wait_log("trace file not exists"));

  ASSERT_EQ(mkdir(app.path("data/isdn").c_str(), 0755), 0);
  menu.command("send MSG_MC_STORAGE_PATH class=5 len=104 u8@17=0 u8@18=0 str@19=/data/isdn");
  ASSERT_EQ(menu.wait_count("MSG_MC_STORAGE_PATH_SET", 1), 1u) << "the configuration chain took the folder";
  for (size_t i = 0; i < 4; ++i) e1(fixture[i]);
  // A frame of 2000 bytes in an indication of 480 data bytes: dropped, and the indication relayed
  // (to drv_comm, which keeps the mailbox's size limit).
  e1("0212000010cd0207d0", 482);
  EXPECT_TRUE(app.wait_log("frame of 2000 bytes runs past the 473 bytes of the record - dropped"));
  EXPECT_TRUE(app.wait_log("type 28 from pl_ctrl, 488 bytes: refused"));
  ASSERT_EQ(menu.wait_count("MSG_MC_PL_E1_IND", 5), 5u) << "every indication is relayed";
  for (const std::string &body : {fixture[1], fixture[0], fixture[1], fixture[2], fixture[3]}) {
    Frame relayed;
    ASSERT_TRUE(menu.take([](const Frame &x) { return x.name == "MSG_MC_PL_E1_IND"; }, &relayed, 1000));
    EXPECT_EQ(hex(relayed.body), body) << "unchanged";
  }

  std::vector<std::string> files;
  for (const auto &e : std::filesystem::directory_iterator(app.path("data/isdn"))) files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(20\d\d-\d\d-\d\d-\d\d-\d\d-\d\d\.mtf)"))) << files[0];
  const std::string read_back =
      tracetest::run("python3 " + std::string(APPCORE_SOURCE_DIR) + "/tests/trace/mtf_reader.py " + app.path("data/isdn/" + files[0]));
  const std::vector<std::string> got = rows(read_back);
  ASSERT_EQ(got.size(), 7u) << read_back;
  EXPECT_EQ(got[0], "header 72 10 \"-MORVA ISDN: Zelvo Tracedaten-\" 135 0 1 1 zeros=OK");
  EXPECT_EQ(got[1], "line 63 00010001 \"ZELVO\" \"Line 1\" 3");
  EXPECT_EQ(got[6], "rest 0");
  // Records 0..3: the device record, then the frames as sent, each later by its ticks.
  const std::regex record(R"(record (\d+) 00010001 (\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3}) (\d+) (\d+) ?([0-9a-f]*))");
  const std::vector<std::string> frames = {"", "1 3 020103", "2 4 aabbccdd", "129 0 "};
  const int64_t ticks_ms[] = {0, 50, 1000, 500};
  int64_t previous = 0;
  for (int i = 0; i < 4; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[2 + i], m, record)) << got[2 + i];
    EXPECT_EQ(std::stoi(m[1]), i);
    const int64_t at = ((std::stoll(m[3]) * 60 + std::stoll(m[4])) * 60 + std::stoll(m[5])) * 1000 + std::stoll(m[6]);
    if (i == 0) {
      EXPECT_EQ(m[7].str() + " " + m[8].str(), "242 76");
    } else {
      EXPECT_EQ((at - previous + 86400000) % 86400000, ticks_ms[i]) << got[2 + i];
      EXPECT_EQ(m[7].str() + " " + m[8].str() + " " + m[9].str(), frames[i]);
    }
    previous = at;
  }
}

// The web server's data file of an ADSL line 0.
void adsl_data_file(Topology &app) {
  web_server_data_file_on(app.menu());
  line_registration(app, 2, 0);
  web_server(app, 2);
}

// The ADSL fixture played by kpeer as pl_ctrl: the web server's data file equals the golden file
// up to the device version cells, which follow the configuration that menusim sends.
TEST(DataFileTrace, AdslLineDataReachTheWebServersDataFile) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  adsl_data_file(app);
  const std::string fixture = testsupport::read_file(std::string(APPCORE_SOURCE_DIR) + "/tests/trace/golden/adsl.fixture");
  unsigned sent = 0;
  for (const std::string &body : rows(fixture)) {
    send(app, "pl_ctrl", "MSG_MC_PL_XDSL_IND",
         {"class=0", "inst=0", "len=" + std::to_string(body.size() / 2), "hex@15=" + body});
    ++sent;
  }
  EXPECT_EQ(menu.wait_count("MSG_MC_PL_XDSL_IND", sent, 20000), sent) << "every indication is relayed";
  const std::vector<std::string> want = rows(testsupport::read_file(std::string(APPCORE_SOURCE_DIR) + "/tests/trace/golden/adsl.csv"));
  ASSERT_EQ(want.size(), 3u);
  // The last cells of row 3 (Hlog) come with the last indication.
  ASSERT_TRUE(app.wait_until([&] { auto r = rows(data_csv(app)); return r.size() == 3 && r[2] == want[2]; }, 10000))
      << data_csv(app).substr(0, 300);
  const std::vector<std::string> got = rows(data_csv(app));
  EXPECT_EQ(got[0], want[0]);
  const size_t device_cells = want[1].find(";0;0.0.0 [0-0];;NA;NA;NA;NA;NA;NA;");
  ASSERT_NE(device_cells, std::string::npos);
  EXPECT_EQ(got[1].substr(0, device_cells + 1), want[1].substr(0, device_cells + 1));
  EXPECT_EQ(got[1].substr(got[1].size() - 18), "NA;NA;NA;NA;NA;NA;");  // box version and resistance

  // A piece that would reach past its record is logged and dropped; the messages go on to the menu.
  send(app, "pl_ctrl", "MSG_MC_PL_XDSL_IND", {"class=0", "inst=0", "len=262", "ev=16", "u8@18=40", "le16@19=300"});
  send(app, "pl_ctrl", "MSG_MC_PL_XDSL_IND", {"class=0", "inst=0", "len=4", "ev=25"});
  EXPECT_TRUE(app.wait_log("per-tone piece 40 of length 300 reaches past the 2102-byte record - dropped"));
  EXPECT_EQ(menu.wait_count("MSG_MC_PL_XDSL_IND", sent + 2), sent + 2);

  // The web server ends: the file goes.
  web_server(app, 5);
  struct stat st {};
  EXPECT_TRUE(app.wait_until([&] { return stat(app.path("home/www/data.csv").c_str(), &st) != 0; }, 5000));
}

// The measuring program's copper-box records and those of a traced copper test fill the copper
// cells that every layout of the data file starts with; the menu's reset turns them back to NA.
TEST(DataFileTrace, CopperBoxRecordsFillTheCopperFile) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  adsl_data_file(app);
  ASSERT_TRUE(app.wait_until([&] { return data_csv(app).find("\nNA;") != std::string::npos; }, 5000)) << data_csv(app);
  // DC voltage of A/GND -1234, 2 decimals, k, status 1 (a plain value).
  send(app, "wkb_ctrl", "MSG_CE_TEST_COMMON",
       {"class=3", "test=10", "len=50", "le16@21=4", "u8@27=1", "le16@29=1", "le16@31=0", "le16@33=0",
        "le32@35=0xFFFFFB2E", "u8@39=2", "le16@40=5", "le16@42=1"});
  // A traced copper test's record (MSG_MC_TEST event 58, one byte earlier): test 15 with the DC and
  // the AC voltage of B/GND.
  // Test traces are on once the menu's switch is seen: the registered line reports its state.
  send(app, "test_ctrl", "MSG_CC_TRACE_CTRL", {"class=3", "test=10", "len=9", "ev=0"});
  tracing(app, true);
  ASSERT_TRUE(menu.take([](const Frame &x) { return trace_ind(x, LINE); }, nullptr, 5000));
  send(app, "test_ctrl", "MSG_MC_TEST",
       {"class=3", "inst=10", "test=10", "len=50", "ev=58", "le16@20=4", "u8@26=1", "le16@28=3", "le16@30=15",
        "le16@32=19", "le32@34=2300", "u8@38=1", "le16@39=4", "le16@41=1", "le16@47=20", "le32@49=51", "u8@53=1",
        "le16@54=4", "le16@56=1"});
  // The box's version.
  send(app, "wkb_ctrl", "MSG_CE_TEST_COMMON",
       {"class=3", "test=10", "len=150", "le16@21=8", "le32@23=4711", "str@91=2024-05-06", "str@107=V1.2",
        "le16@161=3", "le16@163=9"});
  const std::string want = "\n-12.34 k;230.0  ;NA;NA;5.1  ;NA;NA;NA;NA;NA;NA;NA;";
  ASSERT_TRUE(app.wait_until([&] { return data_csv(app).find(want) != std::string::npos; }, 8000)) << data_csv(app);
  EXPECT_NE(data_csv(app).find(";4711;V1.2 [3-9];2024-05-06;NA;NA;NA;\n"), std::string::npos) << data_csv(app);
  struct stat st {};
  ASSERT_EQ(stat(app.path("home/www/data.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(menu.wait_count("MSG_MC_TEST", 1), 1u) << "relayed";

  menu.command("send MSG_MC_REQ class=7 len=30 ev=0");
  ASSERT_TRUE(app.wait_until([&] { return data_csv(app).find("\nNA;NA;NA;NA;NA;NA;") != std::string::npos; }, 8000))
      << data_csv(app);
}

// Access profile 3 traces for a long term, every second, on the internal storage.
testing::AssertionResult longterm_every_second(testsupport::Menu &menu) {
  menu.command("list seq=1");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=1");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=3 u16@0=1 u8@2=1 u8@3=0");
  menu.command("item ACCESS_SELECTED_PROFILE_ID u8@0=3");
  menu.command("send-list");
  return menu.check("expect-list-ack");
}

TEST(LongTermTrace, StartsWithTheFirstRegistrationOfASynchronisedLineAndWritesItsFilesEveryTick) {
  Topology app(application());
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  ASSERT_TRUE(longterm_every_second(menu));
  auto longterm = [&](Frame *f, int timeout_ms = 8000) {
    return menu.take([](const Frame &x) { return x.name == "MSG_MC_LONGTERM_TRACE_IND"; }, f, timeout_ms);
  };

  // A synchronised VDSL line: announced, its files made, then one report per tick.
  xdsl(app, 8);
  const int64_t registered = testsupport::now_ms();
  line_registration(app, 2);
  Frame announced, created, tick;
  ASSERT_TRUE(longterm(&announced));
  EXPECT_EQ(hex(announced.body), "0000");
  ASSERT_TRUE(longterm(&created));
  EXPECT_EQ(hex(created.body), "0100");
  ASSERT_TRUE(longterm(&tick));
  EXPECT_EQ(hex(tick.body), "0100");
  // The first tick comes one interval (1 s) after the start. Frames are stamped when the test reads
  // them, late on a loaded machine: only a time taken before the cause bounds them from below.
  EXPECT_GE(tick.at_ms - registered, 950);
  ASSERT_TRUE(longterm(&tick));
  EXPECT_EQ(hex(tick.body), "0100");
  // Its folder below the web server's: the control file, 86,400 slots and two records written, the
  // sync file with the line state at the start.
  std::string folder;
  for (const auto &e : std::filesystem::directory_iterator(app.path("home/www/traces"))) folder = e.path().string();
  ASSERT_FALSE(folder.empty());
  const std::string name = std::filesystem::path(folder).filename();
  ASSERT_EQ(name.size(), 19u) << name;
  EXPECT_EQ(name.substr(16), "_01");
  const std::string stamp = name.substr(0, 16);
  const std::string control = testsupport::read_file(folder + "/controlLongterm1_" + stamp + ".txt");
  EXPECT_EQ(control.substr(0, control.find("Maxbits")),
            "LongtermTraceVersion: 0.1.0-0002\nSyncFile: longtermSync1_" + stamp + ".bin\nCyclicFile: longtermCyclic1_" +
                stamp + ".bin\nConnectionType: VDSL\nInterval: 1 s\n");
  EXPECT_EQ(std::filesystem::file_size(folder + "/longtermCyclic1_" + stamp + ".bin"), 12787200u);
  EXPECT_EQ(std::filesystem::file_size(folder + "/longtermSync1_" + stamp + ".bin") % 12516, 0u);

  // A line unregistered and registered again while the trace runs: announced again, and the
  // trace goes on in its files (the mode is the same); the menu's abort is answered. Ticks that
  // were on their way are passed over.
  auto report = [&](Frame *f, int timeout_ms = 8000) {
    return menu.take([](const Frame &x) { return x.name == "MSG_MC_LONGTERM_TRACE_IND" && hex(x.body) != "0100"; },
                     f, timeout_ms);
  };
  line_registration(app, 3);
  line_registration(app, 2);
  Frame f;
  ASSERT_TRUE(report(&f));
  EXPECT_EQ(hex(f.body), "0000");
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0300");
  ASSERT_TRUE(report(&f));
  EXPECT_EQ(hex(f.body), "0305");
  // Without synchronisation the menu's starts do nothing; its stop is answered.
  xdsl(app, 9);
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0100");
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0000");
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0200");
  ASSERT_TRUE(report(&f));
  EXPECT_EQ(hex(f.body), "0301");
  EXPECT_FALSE(report(nullptr, 1000));

  // On the menu's storage the menu starts it itself, once the line is synchronised again.
  menu.command("list seq=2");
  menu.command("item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=3 u16@0=1 u8@2=1 u8@3=2");
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
  xdsl(app, 8);
  const int64_t asked = testsupport::now_ms();
  menu.command("send MSG_MC_LONGTERM_TRACE_REQ class=7 hex=0100");
  Frame running;
  ASSERT_TRUE(menu.take([&](const Frame &x) { return x.name == "MSG_MC_LONGTERM_TRACE_IND" && x.at_ms >= asked; },
                        &running, 8000));
  EXPECT_EQ(hex(running.body), "0100");
  ASSERT_TRUE(longterm(&f));
  EXPECT_EQ(hex(f.body), "0100");
  EXPECT_GE(f.at_ms - asked, 950);
}

// On a file system that cannot allocate the cyclic file's room in one step (the device's C library
// refuses then, played here by the file-space seam) the slots are written, and the trace runs.
TEST(LongTermTrace, TheSlotsAreWrittenWhereTheFileSystemCannotAllocateThem) {
  testsupport::Spec spec = application();
  spec.env = {"APPCORE_NO_FALLOCATE=1"};
  Topology app(spec);
  if (!app.ok()) return;
  testsupport::Menu &menu = app.menu();
  ASSERT_TRUE(longterm_every_second(menu));
  xdsl(app, 8);
  line_registration(app, 2);
  for (const char *body : {"0000", "0100", "0100", "0100"}) {
    Frame f;
    ASSERT_TRUE(menu.take([](const Frame &x) { return x.name == "MSG_MC_LONGTERM_TRACE_IND"; }, &f, 15000)) << body;
    EXPECT_EQ(hex(f.body), body);
  }
  std::string cyclic;
  for (const auto &d : std::filesystem::directory_iterator(app.path("home/www/traces"))) {
    for (const auto &e : std::filesystem::directory_iterator(d.path())) {
      if (e.path().filename().string().rfind("longtermCyclic1_", 0) == 0) cyclic = e.path().string();
    }
  }
  ASSERT_FALSE(cyclic.empty());
  struct stat st {};
  ASSERT_EQ(stat(cyclic.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 12787200);
  EXPECT_GE(st.st_blocks * 512, st.st_size) << "every slot written";
  EXPECT_EQ(app.log().find("0 byte write to"), std::string::npos);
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
