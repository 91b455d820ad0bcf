// The port check machine in test_ctrl run by the test process (TcHere), which owns the client's
// queue (ext_pc_client): the client is recorded, not started; the test answers what the machine
// sends it as the client would, and reports the client's start and end as its control process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "test/core/source/test_portcheck.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
using Record = std::vector<uint8_t>;
constexpr uint8_t TYPE = 28;

std::vector<int> parse(const char *text, bool *cut = nullptr) {
  std::vector<int> ports;
  test_portcheck_parse_ports(
      text, strlen(text), [](void *user, uint16_t p) { static_cast<std::vector<int> *>(user)->push_back(p); }, &ports,
      cut);
  return ports;
}

// Commas, ranges of the first two non-empty parts, numbers after blanks up to the first other
// character (none: 0), bounds taken up to 65535, never more than 65535 ports, no endless loop.
TEST(PortListParser, Pieces) {
  struct Row {
    const char *text;
    V ports;
  } rows[] = {
      {"80,443,1000-1002", {80, 443, 1000, 1001, 1002}},
      {"1002-1000", {}},
      {"abc", {0}},
      {"80--83", {80, 81, 82, 83}},
      {"80-82-99", {80, 81, 82}},
      {",,22,, 23x,", {22, 23}},
      {"-80", {}},
      {"80-", {}},
      {"-", {}},
      {"", {}},
      {" ", {0}},
      {"65534-99999999999999999999", {65534, 65535}},
      {"70000", {65535}},
  };
  for (const Row &r : rows) EXPECT_EQ(parse(r.text), r.ports) << r.text;
  bool cut = true;
  EXPECT_EQ(parse("0-65535", &cut).size(), 65535u);
  EXPECT_TRUE(cut);
  const std::vector<int> all = parse("1-65535", &cut);
  EXPECT_FALSE(cut);
  ASSERT_EQ(all.size(), 65535u);
  EXPECT_EQ(all.back(), 65535);
  std::string long_list(250, '9');
  long_list[0] = '1', long_list[1] = ',';
  EXPECT_EQ(parse(long_list.c_str()).size(), 2u) << "200 characters read";
}

class PortcheckMachine : public ::testing::Test {
 protected:
  // Port check profile 2 (named by byte 370 of IP profile 0): destination, port option 9, the list,
  // a client block of 0xA5.
  void settings(uint8_t kind, const std::vector<uint8_t> &address, const char *list, uint8_t ip_version = 0) {
    here.select_access(3);
    reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0])[370] = 2;
    uint8_t *p = ptTest->tConf.a1tPortCheckProfile[2];
    memset(p, 0, 388);
    p[0] = kind;
    if (kind == 0) std::copy(address.begin(), address.end(), p + 1);
    if (kind == 1) std::copy(address.begin(), address.end(), p + 5);
    strcpy(reinterpret_cast<char *>(p + 21), "srv.example.test");
    p[71] = 9;
    strncpy(reinterpret_cast<char *>(p + 72), list, 200);
    memset(p + 272, 0xA5, 91);
    ptTest->tConf.tIpVersionTest[0] = ip_version;
  }
  void start(uint8_t index) { here.run_with_line(index, TYPE, {0, 0, 0, 0, 0, 0, 2, 2, 0, 192}); }
  // What the client received: each event with its data.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> client() {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    for (const Sent &s : here.take(IPC_EXT_PC_CLIENT)) {
      EXPECT_TRUE(s.is(MSG_CE_TEST_COMMON));
      out.emplace_back(get_be16(&s.bytes[15]), std::vector<uint8_t>(s.bytes.begin() + 17, s.bytes.end()));
    }
    return out;
  }
  void result(uint8_t index, uint16_t port, uint8_t code) {
    std::vector<uint8_t> d(10, 0);
    put_be16(&d[0], port);
    d[6] = code, d[7] = 0x11, d[8] = 0x22, d[9] = 0x33;
    here.ce(index, TEST_PORTCHECK_EV_RESULT, d);
  }
  // The client ready and connected.
  void connect(uint8_t index) {
    here.ce(index, TEST_PORTCHECK_EV_READY);
    here.ce(index, TEST_PORTCHECK_EV_CONNECTED);
  }
  static V u16s(const Record &r) {
    V out = {r[0]};
    for (size_t i = 1; i + 1 < r.size() && i < 7; i += 2) out.push_back(r[i] | r[i + 1] << 8);
    return out;
  }
  static V end_of(const Record &e) { return e.size() == 8 && e[0] == 0 ? V{e[1], e[2], e[3]} : V{}; }
  Record end_record(uint8_t index) {
    std::vector<Record> recs = here.records(index);
    return recs.empty() ? Record{} : recs.back();
  }
  void release(uint8_t index) {
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
    here.take(IPC_TRACE_CTRL);
    here.take(IPC_EXT_PC_CLIENT);
  }
  RecordedPrograms programs;
  TcHere here{{IPC_EXT_PC_CLIENT}};
};

// The whole run over "80,443,1000-1002": record 54, the client's command line and its parameters
// (target, no name, the block, 443); record 157 (80, 0, 5, 0 %) with the request of port 80; a
// 156/157 pair per result; after the last the 157 repeats 1002 at 5/5 and 100 %, the client is
// asked to finish; its code 0 gives {1, 147}, after its SIGTERM-free end.
TEST_F(PortcheckMachine, AllPortsOfTheList) {
  settings(0, {2, 100, 51, 198}, "80,443,1000-1002");
  start(3);
  ASSERT_EQ(RecordedPrograms::runs().size(), 1u);
  EXPECT_EQ(RecordedPrograms::runs()[0], "/usr/sbin/pc_client --testid 3");
  EXPECT_EQ(RecordedPrograms::files()[0], here.root() + "/usr/sbin/pc_client") << "the device path in the root";
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{3, 3}}));
  EXPECT_EQ(here.records(3), (std::vector<Record>{{54, 0}}));
  here.ce(3, TEST_PORTCHECK_EV_READY);
  auto sent = client();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 260);
  const std::vector<uint8_t> &p = sent[0].second;
  ASSERT_EQ(p.size(), 214u);
  EXPECT_EQ((V{p[0], p[1], p[4], p[71], p[121], p[211], p[212], p[213]}), (V{0, 2, 198, 0, 0xA5, 0xA5, 0x01, 0xBB}));
  EXPECT_STREQ(reinterpret_cast<const char *>(&p[21]), "srv.example.test") << "the profile's name field";
  here.ce(3, TEST_PORTCHECK_EV_CONNECTED);
  const V ports = {80, 443, 1000, 1001, 1002};
  std::vector<Record> recs = here.records(3);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(u16s(recs[0]), (V{157, 80, 0, 5}));
  EXPECT_EQ(recs[0][7], 0);
  for (size_t i = 0; i < ports.size(); ++i) {
    sent = client();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 264);
    EXPECT_EQ(sent[0].second, (std::vector<uint8_t>{static_cast<uint8_t>(ports[i] >> 8),
                                                    static_cast<uint8_t>(ports[i]), 2, 2, 9}));
    result(3, static_cast<uint16_t>(ports[i]), static_cast<uint8_t>(i));
    recs = here.records(3);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(u16s(recs[0]), (V{156, ports[i], static_cast<int>(i + 1), 5}));
    EXPECT_EQ((V{recs[0][7], recs[0][8], recs[0][9], recs[0][10], recs[0][11]}),
              (V{static_cast<int>(i), 0x11, 0x22, 0x33, static_cast<int>((i + 1) * 100 / 5)}));
    const int next = i + 1 < ports.size() ? ports[i + 1] : 1002;
    EXPECT_EQ(u16s(recs[1]), (V{157, next, static_cast<int>(i + 1), 5}));
  }
  EXPECT_EQ(recs[1][7], 100);
  sent = client();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::pair<uint16_t, std::vector<uint8_t>>{262, {0}}));
  here.ce(3, TEST_PORTCHECK_EV_FINISHED, {0});
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{5, 10}})) << "the client's end awaited";
  here.program_ended(3, 0);
  EXPECT_EQ(end_of(end_record(3)), (V{1, 147, 1}));
}

// The client's finishing code: mapped when the test has no error yet; a finish in CONNECTING (no
// port asked for) is never a pass. A stop while ports run asks the client to finish and keeps 148
// whatever it answers; a client that does not finish within 10 s is stopped with SIGTERM, and one
// that does not end within 10 s more is killed: 152.
TEST_F(PortcheckMachine, FinishingCodesAndStops) {
  struct Row {
    bool connecting;
    uint8_t code;
    V end;
  } rows[] = {
      {false, 0, {1, 147, 1}}, {false, 2, {1, 153, 1}}, {false, 3, {1, 154, 1}}, {false, 4, {1, 155, 1}},
      {false, 5, {1, 157, 1}}, {false, 6, {1, 156, 1}}, {false, 7, {1, 158, 1}}, {true, 3, {0, 154, 1}},
  };
  settings(0, {2, 100, 51, 198}, "80,81");
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << (r.connecting ? "connecting " : "running ") << int(r.code));
    start(1);
    here.ce(1, TEST_PORTCHECK_EV_READY);
    if (!r.connecting) {
      here.ce(1, TEST_PORTCHECK_EV_CONNECTED);
      result(1, 80, 0);
      result(1, 81, 0);
    }
    here.ce(1, TEST_PORTCHECK_EV_FINISHED, {r.code});
    here.program_ended(1, 0);
    EXPECT_EQ(end_of(end_record(1)), r.end);
    release(1);
  }

  start(2);
  const pid_t client_pid = hanging_program();
  here.program_started(2, client_pid);
  connect(2);
  here.take(IPC_TIMER);
  client();
  here.cc(IPC_MAIN_CTRL, 2, TEST_EV_STOP);
  EXPECT_EQ(client(), (std::vector<std::pair<uint16_t, std::vector<uint8_t>>>{{262, {0}}}));
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{4, 10}}));
  result(2, 80, 0);  // the port that was running
  here.ce(2, TEST_PORTCHECK_EV_FINISHED, {0});
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{5, 10}}));
  int status = wait_program(client_pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  here.program_ended(2, status);
  EXPECT_EQ(end_of(end_record(2)), (V{0, 148, 0}));
  release(2);

  // A client that neither finishes nor ends.
  start(4);
  const pid_t stubborn = hanging_program(true);
  here.program_started(4, stubborn);
  connect(4);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  here.handle(here.expiry_of_last_timer());  // the finish guard: SIGTERM
  here.handle(here.expiry_of_last_timer());  // the end guard: killed
  status = wait_program(stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(end_of(end_record(4)), (V{0, 152, 0}));
}

// Nothing to check: an empty list ("1002-1000") or no address: 58 at once, no client. The client
// not ready within 3 s: 151 once it has ended; the client gone before it was asked to: 158.
TEST_F(PortcheckMachine, NoStartAndEarlyEnds) {
  settings(0, {2, 100, 51, 198}, "1002-1000");
  start(1);
  EXPECT_EQ(end_of(end_record(1)), (V{0, 58, 0}));
  release(1);
  settings(0, {0, 0, 0, 0}, "80");
  start(1);
  EXPECT_EQ(end_of(end_record(1)), (V{0, 58, 0}));
  release(1);
  settings(1, {}, "80");
  start(1);
  EXPECT_EQ(end_of(end_record(1)), (V{0, 58, 0}));
  release(1);
  EXPECT_TRUE(RecordedPrograms::runs().empty());

  settings(0, {2, 100, 51, 198}, "80");
  start(2);
  const pid_t slow = hanging_program();
  here.program_started(2, slow);
  here.handle(here.expiry_of_last_timer());
  const int status = wait_program(slow);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  here.program_ended(2, status);
  EXPECT_EQ(end_of(end_record(2)), (V{0, 151, 0}));
  release(2);

  start(3);
  connect(3);
  here.program_ended(3, 1 << 8);
  EXPECT_EQ(end_of(end_record(3)), (V{0, 158, 0}));
}

// A host name: the lookup (15 s); IPv6 wanted (selection 2) and only IPv4 found: record 53, end
// 150 with the error detail 1; selection 0 with both families: IPv6, record 54 (1) before 53, and
// the client gets the IPv6 target and the name. No answer within 15 s: 149, also when
// the only answer was too short to be read.
TEST_F(PortcheckMachine, ByName) {
  std::vector<uint8_t> answer(187, 0);
  auto set_v4 = [&] { answer[99] = 1, answer[101] = 2, answer[102] = 100, answer[103] = 51, answer[104] = 198; };
  set_v4();
  settings(2, {}, "80", 2);
  start(1);
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{2, 15}}));
  here.ce(1, 112, answer);
  std::vector<Record> recs = here.records(1);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 53);
  EXPECT_EQ(end_of(recs[1]), (V{0, 150, 1}));
  EXPECT_EQ(ptTest->a1tInst[1].bErrorDetail, 1);
  release(1);

  answer[81] = 1;  // IPv6 found: 2001:db8:2::2
  answer[83] = 0x20, answer[84] = 0x01, answer[85] = 0x0d, answer[86] = 0xb8, answer[88] = 2, answer[98] = 2;
  settings(2, {}, "80", 0);
  start(1);
  here.ce(1, 112, answer);
  recs = here.records(1);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Record{54, 1}));
  EXPECT_EQ(recs[1][0], 53);
  here.ce(1, TEST_PORTCHECK_EV_READY);
  const auto sent = client();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<uint8_t> &p = sent[0].second;
  EXPECT_EQ((V{p[0], p[5], p[6], p[20]}), (V{1, 0x20, 0x01, 2}));
  EXPECT_STREQ(reinterpret_cast<const char *>(&p[71]), "srv.example.test");
  here.ce(1, TEST_PORTCHECK_EV_FINISHED, {3});
  here.program_ended(1, 0);
  EXPECT_EQ(end_of(end_record(1)), (V{0, 154, 1}));
  release(1);

  start(2);
  here.handle(here.expiry_of_last_timer());
  EXPECT_EQ(end_of(end_record(2)), (V{0, 149, 0}));
  release(2);

  // An answer too short to read is dropped and leaves the lookup's guard running: the test still
  // ends with 149 when nothing better follows.
  start(2);
  LX_MSG_TYPE *guard = here.expiry_of_last_timer();
  here.ce(2, 112, std::vector<uint8_t>(20, 0));
  EXPECT_TRUE(here.records(2).empty());
  here.handle(guard);
  EXPECT_EQ(end_of(end_record(2)), (V{0, 149, 0}));
}

}  // namespace
}  // namespace testctrltest
