// The menu side as a whole, driven by menusim: what the menu sees of drv_comm, main_ctrl and
// trace_ctrl in the real appcore, with kpeer in the rows that own the routed subjects.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "main_ctrl/busy_log.h"
#include "support/topology.h"

using testsupport::kAny;
using testsupport::Msg;
using testsupport::Topology;

namespace {

// The whole application, the rows that own the routed subjects played by kpeer.
testsupport::Spec twin(const std::string &menu) {
  // The four kpeer rows are the owners of the routed subjects, so their requests stop there and
  // the test takes them with peer(row).expect; DEVICENUMBER=1234 reappears in the started message
  // as hex@15=D2040000, 1234 being 0x04D2 in little-endian order.
  return {.rows = testsupport::kAllRows,
          .kpeers = {"pl_ctrl", "ppp_ctrl", "sv_ctrl", "test_ctrl"},
          .menu = menu,
          .env = {"DEVICENUMBER=1234"}};
}

// A MSG_MC_TEST report whose first body byte carries the event; the body starts at frame byte 15,
// which is what the session's u8@15 and the menu's {event=N} lines read.
LX_MSG_TYPE *test_report(uint16_t body, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, body);
  m->tCtrl.bMsgTypeId = 3;
  m->tCtrl.bInstId = 0;
  m->abBody[0] = event;
  return m;
}

// 250 bytes, each equal to its own index, so a byte's value tells its offset: the first binary
// request (index 0, 200 bytes) expects size 250 and bytes 00010203, the second (index 1) the
// remaining 50 bytes starting C8C9CACB, that is offsets 200 to 203.
std::string capture() {
  std::string c(250, 0);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i);
  return c;
}

}  // namespace

TEST(MenuSideTwin, MenuSessionThroughTheMenuSide) {
  constexpr int kDuringStall = 10;
  std::string session =
      "expect MSG_MC_APPL_STARTED timeout=30000 class=4 inst=0 len=22 hex@15=D20400007A005300A800B3A76C009508F80081C6ADDD\n"
      "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0\n"
      "expect MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=1\n"
      "expect-ctl ioctl 1\n"
      "send MSG_MC_LINUX_OK_REQ class=4 inst=0 hex=00000000\n"
      "expect MSG_MC_LINUX_OK_CONF class=4 inst=0 len=4 hex=00000000\n"
      "sendhex 05 00 06\n"
      "sendhex 05 00 09 00 04 00 00 00 00 00\n"
      "sendhex 05 00 06 00 63 00 00 00 00 00\n"
      "send MSG_MC_LINUX_OK_REQ class=4 inst=1 hex=01020304\n"
      "expect MSG_MC_LINUX_OK_CONF class=4 inst=1 hex=01020304\n"
      "send MSG_MC_REQ class=0 inst=2 hex=01\n"
      "send MSG_MC_REQ class=1 inst=3 hex=01\n"
      "send MSG_MC_REQ class=2 inst=4 hex=01\n"
      "send MSG_MC_REQ class=3 inst=5 hex=01\n"
      "send MSG_MC_CMD class=0 inst=0 hex=063412\n"
      "send MSG_MC_TEXTFILE_REQ class=4 len=104 str@15=/data/three.txt le16@115=2 le16@117=2\n"
      "expect MSG_MC_TEXT_LINE u8@15=1 u8@16=0 le16@17=2 hex@19=6C696E65320A00 len=11\n"
      "expect MSG_MC_TEXT_LINE u8@15=1 u8@16=1 le16@17=3 hex@19=6C696E65320A00 len=11\n"
      "send MSG_MC_BINFILE_REQ class=4 len=105 str@15=/home/vl_id__00/VL_00.pcap le32@115=0 u8@119=200\n"
      "expect MSG_MC_BIN_BUFFER len=266 u8@15=1 le32@16=250 le32@20=0 u8@24=200 u8@25=200 hex@26=00010203\n"
      "send MSG_MC_BINFILE_REQ class=4 len=105 str@15=/home/vl_id__00/VL_00.pcap le32@115=1 u8@119=200\n"
      "expect MSG_MC_BIN_BUFFER len=266 u8@15=1 le32@16=0 le32@20=1 u8@25=50 hex@26=C8C9CACB\n"
      "wait-file {root}/stall timeout=15000\n"
      "stall 2500\n";
  // One expect per event, in the order sent, so a lost or reordered report during the stall fails
  // the session.
  for (int i = 0; i < kDuringStall; ++i) session += "expect MSG_MC_TEST u8@15=" + std::to_string(i) + "\n";
  // The closing handshake (ev=2) must end in ioctl 0; the test waits on that line as the session's
  // end.
  session += "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=2\n"
             "expect-ctl ioctl 0\n";
  auto spec = twin(session);
  // Runs before the application starts, so the files the session requests already exist under the
  // topology root.
  spec.prepare = [](Topology &t) {
    t.write("data/three.txt", "line0\nline1\nline2\n");
    t.write("home/vl_id__00/VL_00.pcap", capture());
  };
  Topology t(spec);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();

  // Routing: each owner row got its request, the instance in the class's address byte.
  const struct {
    const char *row;
    uint16_t type;
    size_t address_byte;
    uint8_t inst;
    std::vector<uint8_t> body;
  } routed[] = {{"pl_ctrl", MSG_CC_COMMON, 11, 2, {1}},
                {"ppp_ctrl", MSG_CC_COMMON, 9, 3, {1}},
                {"sv_ctrl", MSG_CC_COMMON, 6, 4, {1}},
                {"test_ctrl", MSG_CC_COMMON, 7, 5, {1}},
                {"pl_ctrl", MSG_CC_CMD, 11, 0, {6, 0x12, 0x34}}};
  // Each peer's expect takes that row's next message, so pl_ctrl's two rows follow the send order
  // (request, then command); the command body 063412 arrives as 6, 0x12, 0x34.
  for (const auto &r : routed) {
    SCOPED_TRACE(r.row);
    Msg got;
    ASSERT_TRUE(t.peer(r.row).expect(kAny, &got));
    EXPECT_EQ(got.type(), r.type);
    EXPECT_EQ(got.at(5), r.inst);
    EXPECT_EQ(got.at(r.address_byte), r.inst);
    EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin() + 15, got.bytes.end()), r.body);
  }
  // A device script starts a test.
  EXPECT_EQ(t.run({"msg2appl", "START", "TEST", "25", "6"}).status, 0);
  Msg start;
  ASSERT_TRUE(t.peer("test_ctrl").expect(kAny, &start));
  EXPECT_EQ(start.type(), MSG_CC_COMMON);
  EXPECT_EQ(start.at(7), 0);
  EXPECT_EQ(std::vector<uint8_t>(start.bytes.begin() + 15, start.bytes.begin() + 18), (std::vector<uint8_t>{1, 25, 6}));

  // While the menu takes nothing, menu-bound messages wait; none is lost.
  t.write("stall", "");
  // Waiting for STALL first makes the ten reports queue while the menu reads nothing.
  ASSERT_TRUE(menu.wait_line("STALL"));
  for (int i = 0; i < kDuringStall; ++i) t.send("test_ctrl", "trace_ctrl", test_report(4, static_cast<uint8_t>(i)));
  ASSERT_TRUE(menu.wait_line("OK expecting ctl ioctl 0"));

  const std::string log = t.log();
  // Tried again every 250 ms at the most while the menu takes nothing, logged on tries 1, 2, 4, 8, ...:
  // how many fit into the stall depends on the machine's load.
  const auto runs = busylog::runs(log);
  ASSERT_FALSE(runs.empty()) << log;
  // At least three logged tries: with logging on tries 1, 2 and 4, that means at least four tries
  // were made during the stall.
  EXPECT_GE(runs[0].size(), 3u) << log;
  EXPECT_TRUE(busylog::doubling(runs)) << log;
  int next = 0;
  for (const auto &l : menu.lines()) {
    if (l.rfind("RX MSG_MC_TEST", 0) == 0) {
      EXPECT_NE(l.find("{event=" + std::to_string(next++) + "}"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(next, kDuringStall);
  for (const char *dropped : {"frame of 3 bytes from the menu dropped", "frame of 10 bytes from the menu dropped",
                              "unexpected msg received for bMsgTypeId < 99 >"}) {
    EXPECT_NE(log.find(dropped), std::string::npos) << dropped;
  }
  // No TIMEOUT in the transcript means every expect in the session was met in time.
  EXPECT_EQ(menu.transcript().find("TIMEOUT"), std::string::npos) << menu.transcript();
}

TEST(MenuSideTwin, AMessageTooLargeForTheMailboxIsRefusedAndTheApplicationGoesOn) {
  Topology t(twin("expect MSG_MC_APPL_STARTED timeout=30000\n"));
  if (!t.ok()) return;
  ASSERT_TRUE(t.menu().wait_line("OK expecting MSG_MC_APPL_STARTED", 30000));
  // A 283-byte body makes a 289-byte message, one past the 288-byte limit; the log names it as
  // type 34.
  t.send("test_ctrl", "trace_ctrl", test_report(283, 1));
  ASSERT_TRUE(t.wait_log("message size > 288 (MAX_LINUX_2_KERDOS_MSG_LENGTH)!!! type 34"));
  t.menu().command("send MSG_MC_LINUX_OK_REQ class=4 inst=1 hex=01020304");
  EXPECT_TRUE(t.menu().check("expect MSG_MC_LINUX_OK_CONF class=4 inst=1 hex=01020304"));
  // -1 from wait_exit(0) means the application is still running after the refusal.
  EXPECT_EQ(t.wait_exit(0), -1) << "the application ended";
  for (const auto &l : t.menu().lines()) EXPECT_EQ(l.find("RX MSG_MC_TEST"), std::string::npos) << l;
}

TEST(MenuSideTwin, FirmwareUpdateStartsTheScriptAndEndsTheApplication) {
  Topology t(twin("expect MSG_MC_APPL_STARTED timeout=30000\n"
                  "device-config u8@21=59 u8@48=4 u8@49=0 u8@50=12\n"
                  "send MSG_MC_START_FIRMWARE_UPDATE class=4 inst=0\n"));
  if (!t.ok()) return;
  ASSERT_TRUE(t.menu().wait_line("TX MSG_MC_START_FIRMWARE_UPDATE", 30000));
  // Bounds that only keep a hang from passing: a loaded machine may take its time.
  EXPECT_NE(t.wait_exit(30000), -1);
  EXPECT_EQ(testsupport::read_file(t.path("home/start_update")), "K726\n");
  EXPECT_EQ(testsupport::read_file(t.path("home/start_update_version")), "4.0.12\n");
  EXPECT_TRUE(t.wait_until(
      [&] {
        return testsupport::read_file(t.path("var/log/update_script.log")) ==
               "update_script: model <K726> version <4.0.12>\n";
      },
      30000));
}

// The twin's own session runs through: the test plays the configuration chain's last process,
// answering the list that reaches the chain's head.
TEST(MenuSideTwinSession, TheTwinSessionRunsAgainstTheMenuSide) {
  Topology t(twin("include " + testsupport::source_path("sim/menusim/sessions/twin.txt") + "\n"));
  if (!t.ok()) return;
  Msg list;
  ASSERT_TRUE(t.peer("test_ctrl").expect(kAny, &list));
  ASSERT_EQ(list.type(), MSG_CC_CONFIGURATION);
  LX_MSG_TYPE *ack = create_msg(MSG_MC_CONFIGURATION_SET, 7);
  ack->tCtrl.bMsgTypeId = 5;
  // The acknowledgement echoes list bytes 18 and 19, then 15 to 17, after two zero bytes; byte 15
  // is the item count checked below.
  const uint8_t body[] = {0, 0, list.at(18), list.at(19), list.at(15), list.at(16), list.at(17)};
  memcpy(ack->abBody, body, sizeof body);
  // Sent as if from hal_ctrl, the configuration chain's last process, to trace_ctrl.
  t.send("hal_ctrl", "trace_ctrl", ack);
  ASSERT_TRUE(t.menu().wait_line("SAY serving the menu"));
  const std::string out = t.menu().transcript();
  // Any of these words in the transcript marks a failed step of the included session.
  for (const char *bad : {"TIMEOUT", "MISSING", "ERROR", "MISMATCH"}) EXPECT_EQ(out.find(bad), std::string::npos) << out;
  EXPECT_EQ(list.at(15), 3);  // three items
}
