// The passive VoIP analysis with the real monitor (sim/voipanalysemon, libpcap) on a veth of the
// test's own network namespace: Debian's tcpreplay replays onto the other end a pcap of two calls
// that a script writes from the protocols' descriptions (voip_calls_pcap.py, independent of the
// monitor), with 1 % RTP loss and RTCP receiver reports of known DLSR. test_ctrl is the test process
// (atmtest::AtmMachine's harness with real programs) under the analysis's test-only type.
//
// The figures that hang on arrival times (network delay from the reports' spacing, RTP jitter) are
// checked against what Debian's tcpdump captured on the monitor's interface during the replay, read
// by the script: a loaded machine shifts tcpreplay's pacing, and the monitor must show the traffic
// as it went over the wire, not as the file recorded it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "media/atm_machine.h"
#include "media/voip_analyse_machine.h"
#include "support/child_programs.h"
#include "support/namespaces.h"
#include "support/sandbox.h"

namespace {

using atmtest::AtmMachine;
using namespace voipanalysetest;

constexpr uint8_t IX = 2;
constexpr const char *TCPREPLAY = "/usr/bin/tcpreplay";
constexpr const char *TCPDUMP = "/usr/bin/tcpdump";

struct Side {
  uint32_t written = 0, left_out = 0, fraction = 0;
  double delay = 0;   // as crafted into the file
  // What the capture of the replay shows.
  uint32_t captured_rtp = 0, captured_reports = 0;
  double captured_delay = -1, captured_max_jitter = -1;
};
struct Call {
  std::string ip_tx, ip_rx, user_tx, number_tx, number_rx;
  uint16_t rtp_tx = 0, rtp_rx = 0;
  Side side[2];
};

// Debian's tcpdump writing the first `count` IPv4 UDP frames that cross `dev` to `file` and ending
// then; its messages go to `log`. Its pid (own process group).
pid_t start_capture(const std::string &dev, const std::string &file, const std::string &log, unsigned count) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    const std::string c = std::to_string(count);
    execl(TCPDUMP, TCPDUMP, "-n", "-U", "-Z", "root", "-B", "8192", "-i", dev.c_str(), "-c", c.c_str(), "-w",
          file.c_str(), "ip and udp", static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

std::string cstr(const Bytes &r, std::size_t message_byte) {
  return std::string(reinterpret_cast<const char *>(&r.at(message_byte - 15)));
}

class VoipAnalyseReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = testsupport::ModuleHere::enter_namespaces({"va0"});
    if (!why.empty()) GTEST_SKIP() << why;
    m = std::make_unique<AtmMachine>(true);
    test_set_type_table(a1tAnalyseTable, 1);
    mkdir(m->here.path("home/www").c_str(), 0755);
  }
  void TearDown() override {
    m.reset();
    test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows);
    testsupport::leave_own_namespaces();
  }

  // The analysis started on `dev`: the records and messages handled until cond holds (bounded).
  bool pump(const std::function<bool()> &cond, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      LX_MSG_TYPE *msg = m->here.own_next(100);
      if (msg != nullptr) m->here.handle(msg);
      for (Bytes &r : m->records(IX)) records.push_back(r);
    }
    return true;
  }
  void start(const std::string &dev) {
    m->here.start(IX, TYPE, 0, TEST_NO_SERVICE);
    m->here.cc(IPC_SV_CTRL, IX, TEST_EV_ACTIVATED, 0, line_with_device(dev), 0);
    m->here.hal(IX, TEST_EV_ACTIVATED);
  }
  std::string monitor_log() const { return testsupport::read_file(m->here.path("var/log/zelvo_voipanalysemon.log")); }
  Bytes end_record() const {
    for (const Bytes &r : records) {
      if (r[0] == TEST_RECORD_END) return r;
    }
    return {};
  }
  // The last record 41 of a call.
  Bytes last41(uint8_t call) const {
    Bytes out;
    for (const Bytes &r : records) {
      if (r[0] == VOIP_ANALYSE_RECORD && r8(r, 16) == call) out = r;
    }
    return out;
  }
  std::vector<Call> make_pcap(const std::string &pcap) {
    EXPECT_EQ(testsupport::run_program({"/usr/bin/python3", testsupport::source_path("tests/test/media/voip_calls_pcap.py"),
                                        pcap}),
              0);
    std::vector<Call> calls;
    std::istringstream in(testsupport::read_file(pcap + ".txt"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string kind;
      unsigned n = 0;
      l >> kind >> n;
      if (kind == "packets") {
        packets = n;
      } else if (kind == "call") {
        Call c;
        l >> c.ip_tx >> c.ip_rx >> c.user_tx >> c.number_tx >> c.number_rx >> c.rtp_tx >> c.rtp_rx;
        calls.push_back(c);
      } else if (kind == "side" && n < calls.size()) {
        unsigned s = 0;
        l >> s;
        Side &d = calls[n].side[s & 1];
        l >> d.written >> d.left_out >> d.fraction >> d.delay;
      }
    }
    return calls;
  }
  // The capture read by the script: per call and side the packets seen, the network delay and the
  // highest RTP jitter that the capture times give.
  void measure(const std::string &capture, std::vector<Call> &calls) {
    EXPECT_EQ(testsupport::run_program({"/usr/bin/python3", testsupport::source_path("tests/test/media/voip_calls_pcap.py"),
                                        "--measure", capture}),
              0);
    std::istringstream in(testsupport::read_file(capture + ".txt"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string kind;
      unsigned n = 0, s = 0;
      l >> kind >> n >> s;
      if (kind != "measured" || n >= calls.size()) continue;
      Side &d = calls[n].side[s & 1];
      l >> d.captured_rtp >> d.captured_reports >> d.captured_delay >> d.captured_max_jitter;
    }
  }

  std::unique_ptr<AtmMachine> m;
  unsigned packets = 0;
  std::vector<Bytes> records;
};

// Two calls replayed: record 41 of each at its "HANGUP" carries the pcap's packets and losses per
// side, its parties and ports, the network delay that the captured RTCP gives (within 2 ms), an RTP
// jitter no higher than the capture's, and MOS values equal to the E-model's of those values; the
// pages show both calls, the markup of a display name escaped. The stop: SIGTERM to the monitor,
// record 0 {0, 94}.
TEST_F(VoipAnalyseReplay, TwoCallsFromAPcap) {
  ASSERT_EQ(access(TCPREPLAY, X_OK), 0) << "tcpreplay is missing (scripts/deps.sh test)";
  ASSERT_EQ(access(TCPDUMP, X_OK), 0) << "tcpdump is missing (scripts/deps.sh test)";
  ASSERT_EQ(testsupport::run_program({"/usr/sbin/ip", "link", "set", "va0", "up"}), 0);
  ASSERT_EQ(testsupport::run_program({"/usr/sbin/ip", "link", "set", "va0peer", "up"}), 0);
  const std::string pcap = m->here.path("calls.pcap");
  std::vector<Call> calls = make_pcap(pcap);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_GT(packets, 0u);

  start("va0");
  ASSERT_TRUE(pump([&] { return monitor_log().find("capturing on va0") != std::string::npos; }, 20000))
      << monitor_log();
  ASSERT_EQ(m->type_state(IX), VOIP_ANALYSE_STATE_RUNNING);
  // The independent capture, listening before the replay starts; it ends by itself once it has
  // every frame of the file.
  const std::string capture = m->here.path("wire.pcap"), capture_log = m->here.path("tcpdump.log");
  const pid_t dump = start_capture("va0", capture, capture_log, packets);
  int dump_status = -1;
  auto dump_ended = [&] {
    if (dump_status < 0 && waitpid(dump, &dump_status, WNOHANG) != dump) dump_status = -1;
    return dump_status >= 0;
  };
  auto stop_dump = [&] {
    if (dump_ended()) return;
    kill(-dump, SIGKILL);
    waitpid(dump, &dump_status, 0);
  };
  auto listening = [&] {
    return dump_ended() || testsupport::read_file(capture_log).find("listening on va0") != std::string::npos;
  };
  if (!pump(listening, 20000) || dump_ended()) {
    stop_dump();
    FAIL() << "tcpdump does not capture: " << testsupport::read_file(capture_log);
  }
  const pid_t replay = testsupport::start_program({TCPREPLAY, "-q", "-i", "va0peer", pcap});
  int replay_status = -1;
  auto hung_up = [&] {
    if (replay_status < 0 && waitpid(replay, &replay_status, WNOHANG) != replay) replay_status = -1;
    const Bytes a = last41(0), b = last41(1);
    return replay_status >= 0 && !a.empty() && !b.empty() && r8(a, 17) == 3 && r8(b, 17) == 3;
  };
  const bool done = pump(hung_up, 60000);
  if (replay_status < 0) {
    kill(-replay, SIGKILL);
    waitpid(replay, nullptr, 0);
  }
  const bool captured = pump(dump_ended, 20000);
  stop_dump();
  ASSERT_TRUE(done) << monitor_log();
  EXPECT_TRUE(WIFEXITED(replay_status) && WEXITSTATUS(replay_status) == 0);
  ASSERT_TRUE(captured && WIFEXITED(dump_status) && WEXITSTATUS(dump_status) == 0)
      << "tcpdump did not get all " << packets << " frames: " << testsupport::read_file(capture_log);
  measure(capture, calls);

  for (uint8_t c = 0; c < 2; ++c) {
    SCOPED_TRACE("call " + std::to_string(c));
    const Call &x = calls[c];
    const Bytes r = last41(c);
    EXPECT_EQ(r16(r, 24), x.rtp_tx);
    EXPECT_EQ(r16(r, 26), x.rtp_rx);
    EXPECT_EQ(r16(r, 28), x.rtp_tx + 1);
    EXPECT_EQ(r16(r, 30), x.rtp_rx + 1);
    EXPECT_EQ(cstr(r, 66), x.ip_tx);
    EXPECT_EQ(cstr(r, 116), x.ip_rx);
    EXPECT_EQ(cstr(r, 166), x.user_tx);
    EXPECT_EQ(cstr(r, 228), x.number_tx);
    EXPECT_EQ(cstr(r, 239), x.number_rx);
    EXPECT_GE(r16(r, 40), 4) << "duration";
    uint16_t delay[2];
    for (uint8_t s = 0; s < 2; ++s) {
      SCOPED_TRACE("side " + std::to_string(s));
      const Side &d = x.side[s];
      ASSERT_EQ(d.captured_rtp, d.written) << "RTP in the capture";
      ASSERT_EQ(d.captured_reports, 4u) << "receiver reports in the capture";
      EXPECT_EQ(r32(r, 42 + 4 * s), d.written);
      EXPECT_EQ(r32(r, 50 + 4 * s), d.left_out);
      delay[s] = r16(r, 60 + 4 * s);
      // The reports' spacing on the wire, not the file's: a late report under load shifts it.
      EXPECT_NEAR(delay[s], d.captured_delay, 2.0) << "crafted " << d.delay;
      EXPECT_EQ(r16(r, 58 + 4 * s), 0);
      // The average of the jitter the monitor showed each second cannot exceed the highest that the
      // captured arrival times give (RFC 3550); which values it averaged depends on its reports' times.
      EXPECT_LE(r16(r, 32 + 2 * s), d.captured_max_jitter + 0.001) << "RTP jitter";
      EXPECT_EQ(r16(r, 38 - 2 * s), 2) << "RTCP jitter 16 / 8 kHz";
      EXPECT_EQ(r8(r, 18 + s), oracle(1, 0, 0.0f)) << "ideal";
      const float ppl = static_cast<float>(d.left_out * 100u) / static_cast<float>(d.written);
      EXPECT_EQ(r8(r, 20 + s), oracle(1, delay[s], ppl)) << "monitor";
    }
    for (uint8_t s = 0; s < 2; ++s) {
      const float ppl = static_cast<float>(x.side[s ^ 1].fraction * 100u) / 10000.0f;
      EXPECT_EQ(r8(r, 22 + s), oracle(1, delay[s], ppl)) << "terminal of side " << int(s);
    }
  }
  const std::string home = testsupport::read_file(m->here.path("home/www/voipAnalyse.html"));
  EXPECT_NE(home.find("<li><a href=\"call0.html\">Call 1 -> HANGUP</a></li>\n"
                      "<li><a href=\"call1.html\">Call 2 -> HANGUP</a></li>\n"),
            std::string::npos)
      << home;
  const std::string page1 = testsupport::read_file(m->here.path("home/www/call1.html"));
  EXPECT_NE(page1.find("<th>&lt;b&gt;x&lt;/b&gt;</th>"), std::string::npos) << page1;
  EXPECT_EQ(page1.find("<b>x</b>"), std::string::npos);

  m->here.cc(IPC_MAIN_CTRL, IX, TEST_EV_STOP);
  ASSERT_TRUE(pump([&] { return !end_record().empty(); }, 20000));
  EXPECT_EQ(end_record(), (Bytes{0, 0, VOIP_ANALYSE_ERR_STOPPED, 1, 0, 0, 0, 0}));
  EXPECT_NE(monitor_log().find("end on SIGTERM"), std::string::npos);
  EXPECT_EQ(m->type_state(IX), VOIP_ANALYSE_STATE_IDLE);
}

// A device the monitor cannot capture on: it exits with 3, the test ends with 93.
TEST_F(VoipAnalyseReplay, MonitorThatCannotCaptureEndsWith93) {
  start("nosuchdev0");
  ASSERT_TRUE(pump([&] { return !end_record().empty(); }, 20000)) << monitor_log() << m->here.log();
  EXPECT_EQ(end_record(), (Bytes{0, 0, VOIP_ANALYSE_ERR_EXIT, 1, 3, 0, 0, 0}));
  EXPECT_NE(monitor_log().find("cannot capture on nosuchdev0"), std::string::npos) << monitor_log();
}

}  // namespace
