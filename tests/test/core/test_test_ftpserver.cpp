// The FTP server machine in test_ctrl run by the test process (TcHere): its control process is real
// and runs "pure-ftpd" from the sandbox root's bin, here a shell that notes its arguments and waits
// for SIGTERM (or ends at once with a status, as the test asks).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t FTP_SERVER = 9;

const char *const kServer = R"(#!/bin/sh
trap 'exit 0' TERM
d=$APPCORE_ROOT
for a in "$@"; do printf '%s|' "$a" >> "$d/server.args"; done
echo >> "$d/server.args"
m=$(cat "$d/server.mode" 2>/dev/null)
case $m in
  exit*) exit ${m#exit } ;;
  *) sleep 60 & wait ;;
esac
)";

class FtpServerMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(here.with_outside_programs());
    install_program(here, "bin/pure-ftpd", kServer);
    here.select_access(3);
    put_be16(reinterpret_cast<uint8_t *>(&ptTest->tConf.a1tIpProfile[0]) + 686, 2121);
  }
  // The test's start up to the activation, on a line with the addresses given (empty: none).
  void start(uint8_t index, bool v4, bool v6) {
    here.start(index, FTP_SERVER, 0, TEST_NO_SERVICE);
    Bytes line(1985, 0);
    if (v4) line[6] = 2, line[7] = 2, line[8] = 0, line[9] = 192;
    if (v6) {
      const Bytes addr = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
      std::copy(addr.begin(), addr.end(), line.begin() + 269 + 33);  // the second address record
    }
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, line, 0);
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void take_records() {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_TEST)) recs.push_back(s.body());
    }
  }
  bool pump_until(const std::function<bool()> &cond, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      take_records();
      if (cond()) return true;
      LX_MSG_TYPE *m = here.own_next(100);
      if (m != nullptr) here.handle(m);
    }
    take_records();
    return cond();
  }
  bool has(uint8_t id) const {
    for (const Bytes &r : recs) {
      if (r[0] == id) return true;
    }
    return false;
  }
  std::string args() const {
    std::ifstream in(here.path("server.args"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Bytes end() const {
    return recs.empty() || recs.back()[0] != 0 ? Bytes{} : Bytes(recs.back().begin(), recs.back().begin() + 5);
  }

  TcHere here;
  std::vector<Bytes> recs;
};

// The server's words ("-S 2121" one argument), record 13 with the line's addresses (IPv4 as held,
// IPv6 groups little-endian), and a stop: SIGTERM to the server, end {1, 1}. A stop that comes
// before the server's start report is sent with that report.
TEST_F(FtpServerMachine, AddressesAndStop) {
  struct Row {
    bool v4, v6, stop_early;
    Bytes record;
  } rows[] = {
      {true, true, false, {13, 1, 2, 2, 0, 192, 1, 0x01, 0x20, 0xb8, 0x0d, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
      {false, true, true, {13, 0, 0, 0, 0, 0, 1, 0x01, 0x20, 0xb8, 0x0d, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0}},
  };
  uint8_t index = 3;
  for (const Row &row : rows) {
    recs.clear();
    start(index, row.v4, row.v6);
    if (row.stop_early) {
      here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
      ASSERT_TRUE(pump_until([&] { return !end().empty(); }));
      EXPECT_FALSE(has(13)) << "no record 13 after a stop";
    } else {
      ASSERT_TRUE(pump_until([&] { return has(13); }));
      EXPECT_EQ(recs.back(), row.record);
      // The server is up (its words are noted) before the stop: it ends normally on SIGTERM.
      ASSERT_TRUE(pump_until([&] { return !args().empty(); }));
      EXPECT_EQ(args(), "--anonymousonly|--norename|--dontresolve|--anonymouscancreatedirs|-S 2121|\n");
      here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP);
      ASSERT_TRUE(pump_until([&] { return !end().empty(); }));
      EXPECT_EQ(end(), (Bytes{0, 1, 1, 1, 0}));
    }
    const Bytes e = end();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 3), (Bytes{0, 1, 1}));
    ++index;
  }
}

// A line without addresses: {0, 24} at once, no server. A server that ends by itself: {0, 23} with
// its exit status.
TEST_F(FtpServerMachine, NoAddressAndAServerThatEnds) {
  start(1, false, false);
  take_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(end(), (Bytes{0, 0, 24, 0, 0}));
  EXPECT_EQ(args(), "");
  recs.clear();
  std::ofstream(here.path("server.mode")) << "exit 3";
  start(2, true, false);
  ASSERT_TRUE(pump_until([&] { return !end().empty(); }));
  EXPECT_EQ(end(), (Bytes{0, 0, 23, 1, 3}));
}

}  // namespace
}  // namespace testctrltest
