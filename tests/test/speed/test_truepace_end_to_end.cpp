// The truepace speed test in the real appcore, in the lab of the IP diagnostics (tests/test/core
// ip_lab.h): the server's name resolved by the lab's name server, the path MTU found by the real
// ping behind rtr's 1492-byte link to far (frag needed), then the throughput runs of the device's
// iperf3 (sim/iperf) against Debian's iperf3 servers on far, which ask for an account (RSA keys and
// the users' digests made by the openssl program).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/truepace_course.h"
#include "test/core/ip_lab.h"

namespace {

constexpr uint8_t TYPE = 35;
using iplab::IpLab;
using V = std::vector<int>;

class TruepaceEndToEnd : public IpLab {};

// "far.example.test", IPv4 only: record 53, record 54 {0}; the first ping with 56 bytes, then the
// search from dut0's 1500 to 1492; record 142 with stage 3; a stop ends the test within 10 s with
// error 1.
TEST_F(TruepaceEndToEnd, PathMtuThenStop) {
  if (!start({.sysfs = true})) return;
  name_server();
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@7=1",
             "item IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=2 str@21=far.example.test"},
            1);
  request(1, TYPE);
  std::vector<std::vector<uint8_t>> recs;
  for (std::vector<uint8_t> r = record(60000); !r.empty(); r = record(60000)) {
    recs.push_back(r);
    if (r[0] == 0 || (r[0] == 142 && r.size() == 6 && r[1] == 3)) break;
  }
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0][0], 53);
  EXPECT_EQ(recs[1], (std::vector<uint8_t>{54, 0}));
  ASSERT_EQ(recs.back()[0], 142) << "the first throughput run";
  const std::string log = program_log("ping");
  EXPECT_NE(log.find("ping -I 192.0.2.2 -n -i 1.000 -M do -y 3 -s 28 -w 2 -c 3 198.51.100.2"), std::string::npos)
      << log;
  std::vector<int> sizes;
  static const std::regex call(R"(-M do -y 3 -s (\d+) -w 2 -c 3 )");
  for (std::sregex_iterator it(log.begin(), log.end(), call), end; it != end; ++it) sizes.push_back(std::stoi((*it)[1]) + 28);
  EXPECT_EQ(sizes, (V{56, 750, 1125, 1313, 1407, 1454, 1477, 1489, 1495, 1492, 1493, 1493})) << log;

  request(2, TYPE);
  const int64_t t0 = testsupport::now_ms();
  std::vector<uint8_t> r;
  do {
    r = record(20000);
  } while (!r.empty() && r[0] != 0);
  ASSERT_FALSE(r.empty());
  EXPECT_LE(testsupport::now_ms() - t0, 12000);
  EXPECT_EQ((V{r[1], r[2]}), (V{1, 1})) << "stopped";
}

// The service's servers: an iperf3 server on each of the ports 5301..5310 of far that admits the
// user "tester" with the password the service's settings hold.
constexpr const char *PASSWORD = "Pw-of-the-service-4711";

// The command lines of the iperf3 clients running now.
std::vector<std::string> iperf3_clients() {
  std::vector<std::string> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    // read(2), not a stream: a process that ends meanwhile makes the read fail (ESRCH), which a
    // stream buffer throws.
    std::string c = testsupport::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    for (char &ch : c) {
      if (ch == '\0') ch = ' ';
    }
    if (c.find("iperf3") != std::string::npos && c.find(" -c ") != std::string::npos) out.push_back(c);
  }
  closedir(d);
  return out;
}

// "truepace-x.example.test" with the service domain "example.test" set: a host of the service that
// is not its default host, so no load balancer; its account and its ten ports come from the
// settings. The path MTU 1492, then run 1 (upload, port 5301, "-M1452") and run 2 ("-R"), each
// followed by records 143; the servers accept the account, whose password is in no command line and
// no log; the test ends with result 1, error 0.
TEST_F(TruepaceEndToEnd, ServiceHostWithTheAccountBothRuns) {
  const std::string keys = files / "keys";
  mkdir(keys.c_str(), 0700);
  ASSERT_EQ(std::system(("openssl genrsa -out " + keys + "/private.pem 2048 2>/dev/null && openssl rsa -in " + keys +
                         "/private.pem -pubout -out " + keys + "/public.pem 2>/dev/null && printf '{tester}" +
                         PASSWORD + "' | openssl dgst -sha256 -r | sed 's/ .*//;s/^/tester,/' > " + keys + "/users.csv")
                            .c_str()),
            0);
  iplab::LabOptions o{.sysfs = true};
  for (int port = 5301; port <= 5310; ++port) {
    o.daemons.push_back({.name = "iperf3-" + std::to_string(port),
                         .ns = "far",
                         .argv = {"/usr/bin/iperf3", "-s", "-B", "198.51.100.2", "-p", std::to_string(port),
                                  "--rsa-private-key-path", keys + "/private.pem", "--authorized-users-path",
                                  keys + "/users.csv", "--forceflush"},
                         .ready = "Server listening"});
  }
  o.more = [&](testsupport::Spec &s) {
    s.net.daemons[0].argv.push_back("--host-record=truepace-x.example.test,198.51.100.2");
    s.prepare = [keys](testsupport::Topology &t) {
      std::ifstream pub(keys + "/public.pem");
      t.write("etc/truepace_public.pem", std::string((std::istreambuf_iterator<char>(pub)), {}));
      t.write("etc/truepace_service.conf", std::string("domain=example.test\nuser=tester\npassword=") + PASSWORD + "\n");
      chmod(t.path("etc/truepace_service.conf").c_str(), 0600);
    };
  };
  if (!start(o)) return;
  name_server();
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=8 u8@7=1",
             "item IPERF_PROFILE_CONFIGURATION_ID index=1 sig=0 u8@0=2 str@21=truepace-x.example.test u8@71=1 "
             "u16@75=2 u8@77=1"},
            1);
  request(1, TYPE);
  std::vector<std::vector<uint8_t>> recs;
  std::vector<std::string> clients;
  for (std::vector<uint8_t> r = record(60000); !r.empty(); r = record(60000)) {
    recs.push_back(r);
    if (r[0] == 0) break;
    // Each run's client while it runs: its command line as others see it.
    if (r[0] == 150) {
      app->wait_until([&] {
        const std::vector<std::string> now = iperf3_clients();
        clients.insert(clients.end(), now.begin(), now.end());
        return !now.empty();
      });
    }
  }
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs[0][0], 53);
  EXPECT_EQ(recs[1], (std::vector<uint8_t>{54, 0}));
  ASSERT_EQ(recs.back()[0], 0) << "the test's end";
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 0})) << "result 1, error 0";

  // Per run: record 142 with its stage, record 150 with the first service port, then records 143
  // with the path MTU; run 2 after stage 4.
  testsupport::TruepaceCourse course;
  ASSERT_TRUE(testsupport::truepace_course(recs, 5301, 1492, &course));
  EXPECT_EQ(course.flow, (V{1423, 150, 1424, 150, 1425}));
  EXPECT_GE(course.results, 4u) << "after the reports of both runs";

  const std::string log = program_log("iperf");
  static const std::regex call(R"(call (/usr/sbin/iperf3 [^\n]*))");
  std::vector<std::string> calls;
  for (std::sregex_iterator it(log.begin(), log.end(), call), end; it != end; ++it) calls.push_back((*it)[1]);
  ASSERT_EQ(calls.size(), 2u) << log;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(calls[i].find("-c 198.51.100.2 '' -p5301 '' -i1 -t2 -P1 " + std::string(i == 0 ? "''" : "-R")),
              std::string::npos)
        << calls[i];
    EXPECT_NE(calls[i].find("-M1452 '' --morva_true_pace '' --rsa-public-key-path=/etc/truepace_public.pem "
                            "--username=tester --testid 3 --zelvo_truepace_ident="),
              std::string::npos)
        << calls[i];
  }
  ASSERT_FALSE(clients.empty()) << "a client seen while it ran";
  for (const std::string &c : clients) EXPECT_EQ(c.find(PASSWORD), std::string::npos) << c;
  EXPECT_EQ(log.find(PASSWORD), std::string::npos);
  EXPECT_EQ(app->log().find(PASSWORD), std::string::npos);
}

// The Zelvo-hosted variant (type 36) to the literal server 198.51.100.2 (record 0 of its profiles):
// Debian's iperf3 servers listen on the ten service ports (this machine's kernel has no netem, so
// the round trips are the namespaces' own). The ping (five echoes of 56 bytes) reports every reply with its round trip and the
// jitter over them; run 1 downloads ("-R") for 15 s with 3 streams and MSS 1460 on port 5301, run
// 2 uploads; records 159 count the interval reports; record 158 carries the elapsed time, record
// 142 never comes; the test ends with result 1, error 0.
TEST_F(TruepaceEndToEnd, ZelvoHostedPingAndBothRuns) {
  iplab::LabOptions o;
  for (int port = 5301; port <= 5310; ++port) {
    o.daemons.push_back({.name = "iperf3-" + std::to_string(port),
                         .ns = "far",
                         .argv = {"/usr/bin/iperf3", "-s", "-B", "198.51.100.2", "-p", std::to_string(port), "--forceflush"},
                         .ready = "Server listening"});
  }
  if (!start(o)) return;
  configure({"item ZELVO_TRUEPACE_CONFIGURATION_ID index=0 u8@0=0 ip@1=198.51.100.2"});
  const int64_t t0 = testsupport::now_ms();
  request(1, 36);
  const std::vector<std::vector<uint8_t>> recs = records_to_end(60000);
  const int64_t wall_s = (testsupport::now_ms() - t0 + 999) / 1000;
  ASSERT_FALSE(recs.empty());
  ASSERT_EQ(recs.back()[0], 0) << "the test's end";
  EXPECT_EQ((V{recs.back()[1], recs.back()[2]}), (V{1, 0})) << "result 1, error 0";
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{54, 0}));

  // The ping's records 159: one per reply, then the statistics' one.
  std::vector<std::vector<uint8_t>> ping, runs;
  std::vector<int> ports;
  bool elapsed = false, old_elapsed = false;
  for (const std::vector<uint8_t> &r : recs) {
    if (r[0] == 150) ports.push_back(r[1] | r[2] << 8);
    if (r[0] == 159) (ports.empty() ? ping : runs).push_back(r);
    elapsed = elapsed || r[0] == 158;
    old_elapsed = old_elapsed || r[0] == 142;
  }
  EXPECT_TRUE(elapsed);
  EXPECT_FALSE(old_elapsed);
  // Record 158 each second (and at each change of stage): about as many as the seconds the test ran
  // by its own clock, never many more than the seconds that passed; its times never go back nor
  // leave a long gap. The bounds leave room for a busy machine.
  std::vector<int> seconds;
  for (const std::vector<uint8_t> &r : recs) {
    if (r[0] == 158 && r.size() >= 6) seconds.push_back(r[2] + 60 * r[3] + 3600 * (r[4] << 8 | r[5]));
  }
  ASSERT_FALSE(seconds.empty());
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));
  const int ran = seconds.back();
  EXPECT_GE(ran, 30) << "the ping and two 15-s runs";
  EXPECT_LE(ran, wall_s);
  EXPECT_GE(static_cast<int>(seconds.size()), ran * 3 / 4) << "about one a second over " << ran << " s";
  EXPECT_LE(static_cast<int64_t>(seconds.size()), wall_s + 6) << "one a second and one per change of stage";
  int gap = 0;
  for (size_t i = 1; i < seconds.size(); ++i) gap = std::max(gap, seconds[i] - seconds[i - 1]);
  EXPECT_LE(gap, 5) << "no long silence";
  EXPECT_EQ(ports, (V{5301, 5301}));
  ASSERT_EQ(ping.size(), 6u);
  // Each reply's record: the program's running round-trip statistics (least, mean, greatest, in
  // microseconds) and the jitter, which the spread of the round trips bounds.
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(ping[i].size(), 85u);
    const uint32_t least = le32(ping[i], 24 - 15), mean = le32(ping[i], 28 - 15), most = le32(ping[i], 32 - 15);
    EXPECT_GT(least, 0u);
    EXPECT_LT(most, 1000000u) << "round trips in microseconds";
    EXPECT_TRUE(least <= mean && mean <= most) << least << " " << mean << " " << most;
    EXPECT_LE(le32(ping[i], 36 - 15), most - least) << "jitter after reply " << i + 1;
    if (i > 0) {
      EXPECT_LE(least, le32(ping[i - 1], 24 - 15));
      EXPECT_GE(most, le32(ping[i - 1], 32 - 15));
    }
  }
  EXPECT_EQ(le32(ping[0], 36 - 15), 0u) << "no jitter after one reply";
  EXPECT_EQ(le32(ping[5], 36 - 15), le32(ping[4], 36 - 15)) << "the statistics keep the jitter";
  EXPECT_EQ(le32(ping[5], 24 - 15) / 1000, le32(ping[4], 24 - 15) / 1000) << "the least round trip";
  const std::string log = program_log("ping");
  EXPECT_NE(log.find("ping -I 192.0.2.2 -n -i 1.000 -M do -y 3 -s 56 -w 6 -c 5 198.51.100.2"), std::string::npos)
      << log;

  ASSERT_GE(runs.size(), 4u);
  const std::vector<uint8_t> &last = runs.back();
  EXPECT_GE(last[1] + 60 * last[2], 28) << "the interval reports of both runs counted as seconds";
  EXPECT_NE(le32(last, 64 - 15), 0xFFFFFFFEu) << "the upload's retransmitted share";
  EXPECT_EQ(le32(last, 64 - 15), le32(last, 96 - 15));
  EXPECT_NE(le32(last, 68 + 24 - 15), 0xFFFFFFFEu) << "the download's";
  const std::string iperf = program_log("iperf");
  static const std::regex call(R"(call (/usr/sbin/iperf3 [^\n]*))");
  std::vector<std::string> calls;
  for (std::sregex_iterator it(iperf.begin(), iperf.end(), call), end; it != end; ++it) calls.push_back((*it)[1]);
  ASSERT_EQ(calls.size(), 2u) << iperf;
  EXPECT_NE(calls[0].find("-c 198.51.100.2 '' -p5301 '' -i1 -t15 -P3 -R '' '' '' '' -M1460 '' --morva_true_pace"),
            std::string::npos)
      << calls[0];
  EXPECT_NE(calls[1].find("-p5301 '' -i1 -t15 -P3 '' '' '' '' '' -M1460"), std::string::npos) << calls[1];
}

}  // namespace
