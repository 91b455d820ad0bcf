// main_ctrl's own commands over real queues: files for the menu, the date and time, the shutdown,
// the firmware-update start and the device scripts' commands (through the real msg2appl).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/byteorder.h"
#include "support/topology.h"

using testsupport::kAny;
using testsupport::menu_msg;
using testsupport::Msg;
using testsupport::Topology;

namespace {

// main_ctrl with process 0; kpeer in the rows it answers and forwards to.
testsupport::Spec main_ctrl(std::vector<std::string> env = {}) {
  // Only main_ctrl runs as a real row; every row it answers or forwards to in these tests is a
  // kpeer, and env adds variables to its environment (the date test passes TZ=UTC so the expected
  // clock value does not depend on the host's zone).
  return {.rows = {"main_ctrl"}, .kpeers = {"trace_ctrl", "drv_comm", "tr069_ctrl", "test_ctrl", "sv_ctrl"}, .env = env};
}

// Takes main_ctrl's start report off trace_ctrl's queue, so that a later expect(kAny) there sees
// only answers to the test's own requests.
void start(Topology &t) { ASSERT_TRUE(t.peer("trace_ctrl").expect("MSG_MC_APPL_STARTED")); }

// The menu's message as drv_comm hands it to main_ctrl.
void from_menu(Topology &t, LX_MSG_TYPE *m) { t.send("drv_comm", "main_ctrl", m); }

// Only the part after the 15-byte header, so answers can be compared with the bodies that were
// sent.
std::vector<uint8_t> body_of(const Msg &r) { return r.body; }

// MSG_MC_TEXTFILE_REQ: 100-byte path, u16 first line, u16 count (little-endian).
LX_MSG_TYPE *text_request(const std::string &path, uint16_t first, uint16_t count) {
  // The body is zero-filled, so a path shorter than 100 bytes keeps its terminating zero; a path
  // of 100 or more bytes fills the field with no zero, which the "no end in the field" case relies
  // on.
  std::vector<uint8_t> b(104, 0);
  memcpy(b.data(), path.data(), std::min<size_t>(path.size(), 100));
  put_le16(&b[100], first);
  put_le16(&b[102], count);
  // Class 4, instance 0, as for the other file requests here.
  return menu_msg(MSG_MC_TEXTFILE_REQ, 4, 0, b);
}

// One MSG_MC_TEXT_LINE taken apart; operator== and operator<< let EXPECT_EQ compare whole vectors
// of records and print the ones that differ.
struct TextRecord {
  int opened, eof, line;
  std::string text;
  bool operator==(const TextRecord &o) const {
    return opened == o.opened && eof == o.eof && line == o.line && text == o.text;
  }
};
std::ostream &operator<<(std::ostream &os, const TextRecord &r) {
  return os << "{" << r.opened << "," << r.eof << "," << r.line << ",\"" << r.text << "\"}";
}

// Byte 15 is the opened flag, 16 the end-of-file flag, 17..18 the line number (little-endian); the
// text runs from byte 19 up to its zero byte or the end of the message.
TextRecord text_record(const Msg &r) {
  TextRecord t{r.at(15), r.at(16), r.at(17) | (r.at(18) << 8), ""};
  for (size_t i = 19; i < r.bytes.size() && r.bytes[i] != 0; ++i) t.text += static_cast<char>(r.bytes[i]);
  // The record ends with the text's zero byte.
  EXPECT_EQ(r.body_length(), 5 + t.text.size());
  // The 5 is flag + flag + 2-byte line number + the closing zero, so "line0\n" gives a body of 11
  // bytes.
  return t;
}

// MSG_MC_BINFILE_REQ: 100-byte path, u32 block number (little-endian) at 100, block size at 104;
// zero-filled like text_request.
LX_MSG_TYPE *bin_request(const std::string &path, uint32_t block, uint8_t size) {
  std::vector<uint8_t> b(105, 0);
  memcpy(b.data(), path.data(), std::min<size_t>(path.size(), 100));
  put_le32(&b[100], block);
  b[104] = size;
  return menu_msg(MSG_MC_BINFILE_REQ, 4, 0, b);
}

// Bytes start, start+1, … taken modulo 256, so pattern(50, 200) equals bytes 200..249 of
// pattern(250), the second 200-byte block of VL_03.pcap.
std::string pattern(size_t n, unsigned start = 0) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((start + i) & 0xFF);
  return s;
}

}  // namespace

// Each case sends one request and expects the exact list of text-line records; a refused or
// missing file yields a single all-zero record.
TEST(MainCtrlCommands, TextFilesAreSentLineByLineFromTheDataFoldersOnly) {
  Topology t(main_ctrl());
  if (!t.ok()) return;
  // Files inside the data folders (data, home/www, a capture folder) and outside them, plus a
  // folder and links, so that each refusal rule has a file that would otherwise be readable.
  t.write("data/three.txt", "line0\nline1\nline2\n");
  t.write("data/empty.txt", "");
  t.write("home/www/long.txt", std::string(450, 'x') + "\nend\n");
  t.write("home/vl_id__07/VL_07.txt", "capture\n");
  t.write("etc/passwd", "root:x:0:0\n");
  t.write("home/vl_id__51/x.txt", "x\n");
  t.write("data/sentinel.txt", "SENTINEL\n");
  mkdir(t.path("data/dir").c_str(), 0755);
  // Both links point at readable targets, so their refusal can only come from the link itself.
  symlink(t.path("data/three.txt").c_str(), t.path("data/link.txt").c_str());
  symlink(t.path("etc").c_str(), t.path("data/etc").c_str());
  // The 450-character line arrives in pieces of at most 199 characters: 199 + 199 + 52 = 450, and
  // the last piece carries the newline.
  const std::string x199(199, 'x');
  const TextRecord none{0, 0, 0, ""};
  const struct {
    const char *what;
    std::string path;
    uint16_t first, count;
    std::vector<TextRecord> want;
  } cases[] = {
      {"end of file inside the range", "/data/three.txt", 2, 2, {{1, 0, 2, "line2\n"}, {1, 1, 3, "line2\n"}}},
      {"range inside the file", "/data/three.txt", 0, 2, {{1, 0, 0, "line0\n"}, {1, 0, 1, "line1\n"}}},
      {"lines before the first are skipped", "/data/three.txt", 1, 0, {}},
      {"nothing asked", "/data/three.txt", 0, 0, {}},
      {"16-bit end wraps", "/data/three.txt", 65535, 2, {}},
      {"empty file", "/data/empty.txt", 0, 3, {{1, 1, 0, ""}}},
      {"long line in pieces", "/home/www/long.txt", 0, 9,
       {{1, 0, 0, x199}, {1, 0, 1, x199}, {1, 0, 2, std::string(52, 'x') + "\n"}, {1, 0, 3, "end\n"}, {1, 1, 4, "end\n"}}},
      {"capture folder", "/home/vl_id__07/VL_07.txt", 0, 1, {{1, 0, 0, "capture\n"}}},
      {"missing file", "/data/none.txt", 0, 1, {none}},
      {"outside the data folders", "/etc/passwd", 0, 1, {none}},
      {"dot-dot", "/data/../etc/passwd", 0, 1, {none}},
      {"link to a data file", "/data/link.txt", 0, 1, {none}},
      {"link on the way", "/data/etc/passwd", 0, 1, {none}},
      {"folder", "/data/dir", 0, 1, {none}},
      {"no such virtual line", "/home/vl_id__51/x.txt", 0, 1, {none}},
      {"relative", "data/three.txt", 0, 1, {none}},
      {"no end in the field", std::string(100, 'a'), 0, 1, {none}},
  };
  // Started only after every file exists, so no request can race the writes.
  start(t);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Answers come back in request order, so reading up to the sentinel's record collects exactly
    // this case's records, including the cases that expect none, without waiting for a timeout.
    from_menu(t, text_request(c.path, c.first, c.count));
    from_menu(t, text_request("/data/sentinel.txt", 0, 1));
    std::vector<TextRecord> got;
    Msg r;
    // If no sentinel arrives, expect fails after its wait, and got is compared as it stands.
    while (t.peer("trace_ctrl").expect(kAny, &r)) {
      ASSERT_EQ(r.type(), MSG_MC_TEXT_LINE);
      EXPECT_EQ(r.at(4), 0);    // class and instance as create_msg leaves them
      EXPECT_EQ(r.at(5), 255);
      const TextRecord tr = text_record(r);
      if (tr.text == "SENTINEL\n") break;
      got.push_back(tr);
    }
    EXPECT_EQ(got, c.want);
  }
  // The refused reads must not have touched the file outside the data folders.
  EXPECT_EQ(testsupport::read_file(t.path("etc/passwd")), "root:x:0:0\n");
}

// Cases run in order and depend on each other: block 0 takes the copy that later blocks read,
// whatever path those later requests name.
TEST(MainCtrlCommands, BinaryBlocksComeFromACopyTakenAtBlockZero) {
  Topology t(main_ctrl());
  if (!t.ok()) return;
  // 300 'Q's: the first case expects its last 100 bytes, block 1 of 200, before any block 0 has
  // been asked for.
  t.write("home/upload.pcap", std::string(300, 'Q'));
  t.write("home/vl_id__03/VL_03.pcap", pattern(250));
  t.write("etc/shadow", "secret");
  start(t);
  const struct {
    const char *what;
    std::string path;
    uint32_t block;
    uint8_t size;
    uint8_t status;
    uint32_t file_size;
    uint32_t block_echo;
    uint8_t size_echo;  // the block size, copied once the copy could be opened
    std::string data;
  } cases[] = {
      {"a later block before any block 0 reads the old copy", "/home/vl_id__03/VL_03.pcap", 1, 200, 1, 0, 1, 200,
       std::string(100, 'Q')},
      {"block 0 copies and tells the size", "/home/vl_id__03/VL_03.pcap", 0, 200, 1, 250, 0, 200, pattern(200)},
      {"block 1 is the rest", "/data/whatever", 1, 200, 1, 0, 1, 200, pattern(50, 200)},
      {"past the end nothing", "/home/vl_id__03/VL_03.pcap", 2, 200, 0, 0, 0, 200, ""},
      {"refused file", "/etc/shadow", 0, 10, 0, 0, 0, 0, ""},
      {"and no copy is left", "/home/vl_id__03/VL_03.pcap", 1, 10, 0, 0, 0, 0, ""},
  };
  // "block 1 is the rest" asks for /data/whatever yet expects VL_03.pcap's bytes 200..249, and
  // after the refused /etc/shadow no block can be read any more.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    from_menu(t, bin_request(c.path, c.block, c.size));
    Msg r;
    ASSERT_TRUE(t.peer("trace_ctrl").expect(kAny, &r));
    // The answer always has 266 body bytes: status 1 + file size 4 + block 4 + size 1 + data
    // length 1 + room for 255 data bytes.
    ASSERT_EQ(r.type(), MSG_MC_BIN_BUFFER);
    ASSERT_EQ(r.body_length(), 266u);
    // b points at the answer's body, just after the 15-byte header.
    const uint8_t *b = r.bytes.data() + 15;
    EXPECT_EQ(b[0], c.status);
    EXPECT_EQ(get_le32(b + 1), c.file_size);
    EXPECT_EQ(get_le32(b + 5), c.block_echo);
    EXPECT_EQ(b[9], c.size_echo);
    EXPECT_EQ(b[10], c.data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 11), c.data.size()), c.data);
  }
  // The requested file stays where it was, unchanged.
  EXPECT_EQ(testsupport::read_file(t.path("home/vl_id__03/VL_03.pcap")), pattern(250));
  // The refused file is left as it was.
  EXPECT_EQ(testsupport::read_file(t.path("etc/shadow")), "secret");
}

// Each case expects an answer to the menu and two forwards, even when the date is invalid or NTP
// fails.
TEST(MainCtrlCommands, DateAndTimeSetTheClockThroughItsSeamAnswerAndForward) {
  Topology t(main_ctrl({"TZ=UTC"}));
  if (!t.ok()) return;
  start(t);
  // Byte 0 is the request's id, echoed in the answer; month 13 makes the date invalid, keep and
  // ntp are single flags, and the NTP server follows as a zero-terminated string.
  auto date_time = [](uint8_t id, uint8_t month, uint8_t keep, uint8_t ntp, const std::string &server) {
    std::vector<uint8_t> b = {id, 0, 15, month, 24, 13, 45, 30, 2, 0x34, 0x12, keep, ntp};
    b.insert(b.end(), server.begin(), server.end());
    b.push_back(0);
    return b;
  };
  // The file through which the clock is set; its content is the last time written to it.
  const std::string clock = t.path("var/run/clock_set");
  const struct {
    const char *what;
    std::vector<uint8_t> body;
    std::string clock_after;
    const char *log;
  } cases[] = {
      {"from the fields", date_time(7, 6, 0, 0, ""), "1718459130.000000000\n", nullptr},
      {"kept", date_time(8, 6, 1, 0, ""), "1718459130.000000000\n", nullptr},
      {"no valid date", date_time(9, 13, 0, 0, ""), "1718459130.000000000\n", "is no valid time: clock left alone"},
      {"by NTP", date_time(10, 6, 0, 1, "localhost"), "1718459130.000000000\n", nullptr},
      {"by NTP that fails", date_time(11, 6, 0, 1, "no.such.host.invalid"), "1718459130.000000000\n",
       "MC  901 handle_msg_type_id_conf:\r\033[50Cntpclient -c1 -i5 -h no.such.host.invalid -n -s failed"},
  };
  // Every case expects the same clock content, so only the first case has to change it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    from_menu(t, menu_msg(MSG_MC_DATE_TIME, 5, 0, c.body));
    Msg answer, tr069, trace;
    ASSERT_TRUE(t.peer("trace_ctrl").expect(kAny, &answer));
    EXPECT_EQ(answer.type(), MSG_MC_DATE_TIME_SET);
    EXPECT_EQ(answer.at(4), 5);
    // The answer carries the request's id and a zero byte, even for the cases that log a failure.
    EXPECT_EQ(body_of(answer), (std::vector<uint8_t>{c.body[0], 0}));
    // tr069_ctrl receives the menu's message unchanged, and trace_ctrl a MSG_CC_DATE_TIME with the
    // same body after the answer.
    ASSERT_TRUE(t.peer("tr069_ctrl").expect(kAny, &tr069));
    EXPECT_EQ(tr069.type(), MSG_MC_DATE_TIME);
    EXPECT_EQ(body_of(tr069), c.body);
    ASSERT_TRUE(t.peer("trace_ctrl").expect(kAny, &trace));
    EXPECT_EQ(trace.type(), MSG_CC_DATE_TIME);
    EXPECT_EQ(body_of(trace), c.body);
    EXPECT_EQ(testsupport::read_file(clock), c.clock_after);
    if (c.log != nullptr) {
      EXPECT_TRUE(t.wait_log(c.log));
    }
  }
  // Only the two NTP cases ran ntpclient, the failing one included.
  EXPECT_EQ(testsupport::read_file(t.path("var/log/ntpclient.log")),
            "ntpclient -c1 -i5 -h localhost -n -s\nntpclient -c1 -i5 -h no.such.host.invalid -n -s\n");
  // A clock that refuses is reported with its error.
  unlink(clock.c_str());
  // A directory in the file's place makes the write fail with errno 21, which main_ctrl logs.
  mkdir(clock.c_str(), 0755);
  from_menu(t, menu_msg(MSG_MC_DATE_TIME, 5, 0, date_time(12, 6, 0, 0, "")));
  EXPECT_TRUE(t.wait_log("MC 3199 set_system_time:\r\033[50C set_system_time(): errno: 21, Is a directory"));
}

// The answer is expected only after main_ctrl has unmounted both tmpfs file systems mounted in
// prepare.
TEST(MainCtrlCommands, ShutdownUnmountsTheDataFileSystemsAndAnswers) {
  // The data file systems are mounted in the test's own mount namespace.
  const char *const mounted[] = {"home/www/csv", "data"};
  auto spec = main_ctrl();
  // Set on the spec before the Topology is built, as prepare is.
  spec.net.own = true;
  spec.prepare = [&](Topology &t) {
    for (const char *m : mounted) {
      mkdir(t.path(m).c_str(), 0755);
      ASSERT_EQ(mount("tmpfs", t.path(m).c_str(), "tmpfs", 0, "size=64k"), 0) << m;
    }
  };
  Topology t(spec);
  if (!t.ok()) return;
  start(t);
  // Sent with class 4, instance 9; the answer carries class 4, instance 3 and four zero body
  // bytes, so the instance is not echoed.
  from_menu(t, menu_msg(MSG_MC_SHUTDOWN_REQ, 4, 9, {}));
  Msg r;
  ASSERT_TRUE(t.peer("trace_ctrl").expect(kAny, &r));
  EXPECT_EQ(r.type(), MSG_MC_SHUTDOWN_CONF);
  EXPECT_EQ(r.at(4), 4);
  EXPECT_EQ(r.at(5), 3);
  EXPECT_EQ(body_of(r), std::vector<uint8_t>(4, 0));
  // Mount points in mountinfo are followed by a space, so searching path + " " does not match a
  // longer path that merely begins with it.
  const std::string mounts = testsupport::read_file("/proc/self/mountinfo");
  for (const char *m : mounted) EXPECT_EQ(mounts.find(t.path(m) + " "), std::string::npos) << m << " still mounted";
}

// Each case needs a fresh Topology because the firmware-update start ends the whole application.
TEST(MainCtrlCommands, FirmwareUpdateLeavesModelAndVersionStartsTheScriptAndEndsTheApplication) {
  const struct {
    uint8_t model;
    const char *name;
    const char *log;
  } cases[] = {{58, "K716\n", nullptr}, {7, "\n", "model id 7 has no name"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.model);
    Topology t(main_ctrl());
    if (!t.ok()) return;
    start(t);
    // The device configuration record: model id at byte 21, version bytes at 48..50, written out
    // as "3.2.1".
    std::vector<uint8_t> record(185, 0);
    record[21] = c.model;
    record[48] = 3;
    record[49] = 2;
    record[50] = 1;
    from_menu(t, menu_msg(MSG_MC_DEVICE_CONFIG, 5, 0, record));
    // The configuration reaching test_ctrl shows it has been handled before the update start is
    // sent.
    ASSERT_TRUE(t.peer("test_ctrl").expect(kAny));
    from_menu(t, menu_msg(MSG_MC_START_FIRMWARE_UPDATE, 4, 0, {}));
    // main_ctrl asks process 0 to end the application, which ends as one.
    const int status = t.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testsupport::read_file(t.path("home/start_update")), c.name);
    EXPECT_EQ(testsupport::read_file(t.path("home/start_update_version")), "3.2.1\n");
    // c.name without its trailing newline, as the update script logs it.
    const std::string name(c.name, strlen(c.name) - 1);
    // The script writes its log after the application has ended, so the test polls it for up to
    // 3000 ms.
    EXPECT_TRUE(t.wait_until(
        [&] {
          return testsupport::read_file(t.path("var/log/update_script.log")) ==
                 "update_script: model <" + name + "> version <3.2.1>\n";
        },
        3000))
        << testsupport::read_file(t.path("var/log/update_script.log"));
    if (c.log != nullptr) {
      EXPECT_NE(t.log().find(c.log), std::string::npos) << t.log();
    }
  }
}

// msg2appl is run as a real program; the lambda returns its exit status.
TEST(MainCtrlCommands, ScriptCommandsBecomeMenuRequestsAndBadOnesAreRefused) {
  Topology t(main_ctrl());
  if (!t.ok()) return;
  start(t);
  auto msg2appl = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"msg2appl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t.run(argv).status;
  };
  // START gives event byte 1; the test request goes to test_ctrl with class 3, instance 0 in byte
  // 5 and 7, and the same 30-byte body as a menu test start.
  EXPECT_EQ(msg2appl({"START", "TEST", "25", "6"}), 0);
  Msg r;
  ASSERT_TRUE(t.peer("test_ctrl").expect(kAny, &r));
  EXPECT_EQ(r.type(), MSG_CC_COMMON);
  EXPECT_EQ(r.at(4), 3);
  EXPECT_EQ(r.at(5), 0);
  EXPECT_EQ(r.at(7), 0);
  EXPECT_EQ(r.body_length(), 30u);
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + 15, r.bytes.begin() + 19), (std::vector<uint8_t>{1, 25, 6, 15}));

  // STOP gives event byte 2; service 3 becomes instance 3 in byte 5 and in service address byte 6.
  EXPECT_EQ(msg2appl({"STOP", "SERVICE", "3"}), 0);
  ASSERT_TRUE(t.peer("sv_ctrl").expect(kAny, &r));
  EXPECT_EQ(r.type(), MSG_CC_COMMON);
  EXPECT_EQ(r.at(4), 2);
  EXPECT_EQ(r.at(5), 3);
  EXPECT_EQ(r.at(6), 3);
  EXPECT_EQ(r.at(15), 2);

  // Without START or STOP the request still goes, with event 0.
  EXPECT_EQ(msg2appl({"GO", "SERVICE", "1"}), 0);
  ASSERT_TRUE(t.peer("sv_ctrl").expect(kAny, &r));
  EXPECT_EQ(r.at(15), 0);

  // Refused commands still make msg2appl exit 0; main_ctrl refuses them and logs why.
  const struct {
    std::vector<std::string> args;
    const char *log;
  } refused[] = {
      {{"START", "LINE", "1"}, "msg_2_appl_rcvd: no SERVICE / TEST parameter"},
      {{"START", "SERVICE", "38"}, "msg_2_appl_rcvd: field 3 <38> is no number up to 37"},
      {{"START", "TEST", "25x", "6"}, "msg_2_appl_rcvd: field 3 <25x> is no number up to 255"},
      {{"START", "TEST", "25", "-1"}, "msg_2_appl_rcvd: field 4 <-1> is no number up to 37"},
      {{"START", "TEST", "99999999999999999999", "1"}, "field 3 <99999999999999999999> is no number"},
  };
  // wait_log finds each refusal in main_ctrl's log, as nothing reaches a kpeer.
  for (const auto &c : refused) {
    EXPECT_EQ(msg2appl(c.args), 0);
    EXPECT_TRUE(t.wait_log(c.log));
  }
  EXPECT_EQ(msg2appl({"START", std::string(25, 'S')}), 2);  // a field holds 24 characters
  // A command whose fields end outside the message or without their zero byte.
  std::vector<uint8_t> body(1 + 25 * 5, 0);
  memcpy(&body[26], "START", 5);
  memset(&body[51], 'S', 25);
  from_menu(t, menu_msg(MSG_2_APPL, 4, 0, body));
  // Seven bytes: the fields after START lie beyond the message's end.
  from_menu(t, menu_msg(MSG_2_APPL, 4, 0, {0, 'S', 'T', 'A', 'R', 'T', 0}));
  // A valid command afterwards: if either malformed message had sent something, it would be the
  // message test_ctrl takes here instead.
  EXPECT_EQ(msg2appl({"START", "TEST", "1", "2"}), 0);
  ASSERT_TRUE(t.peer("test_ctrl").expect(kAny, &r));
  // Byte 16 is 1, the test number of this command.
  EXPECT_EQ(r.at(16), 1);
  EXPECT_TRUE(t.peer("test_ctrl").quiet(kAny, 0));
  EXPECT_TRUE(t.peer("sv_ctrl").quiet(kAny, 0));
  // main_ctrl is still running after the malformed messages.
  EXPECT_GT(t.pid_of("main_ctrl"), 0);
}
