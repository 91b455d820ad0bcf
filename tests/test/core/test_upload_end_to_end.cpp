// The upload tests in the real appcore: the menu (menusim) configures and starts them through
// main_ctrl, kpeer plays sv_ctrl (the service's line: 192.0.2.2 on dut0), the real hal_ctrl prepares
// the test environment. The FTP upload's uploaders are the device's ncftpput (sim/ncftpput over
// Debian's ncftpput), uploading to pyftpdlib in "srv" (198.51.100.2 behind "rtr", port 2121, the
// writable user "ul"); the quoll upload's are the device's zelvo_quoll_upload (sim, on libcurl),
// posting to the quoll server stand-in (sim/quoll_server, python3) in srv on port 80. The way to srv
// is shaped to 16 Mbit/s, so 8 MiB take about four seconds. The test's /dev/shm is a tmpfs of its own
// mount namespace. No route leaves the namespaces.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/topology.h"
#include "test/core/ip_lab.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;
using V = std::vector<int>;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t INDEX = 3;

testsupport::Spec lab_spec(const std::string &ip_info) {
  testsupport::Spec s = iplab::line_spec(ip_info);
  iplab::ipv4_net(&s, "srv");
  s.net.commands.push_back({"rtr", {"tc", "qdisc", "add", "dev", "rtr1", "root", "tbf", "rate", "16mbit", "burst",
                                    "32kb", "latency", "400ms"}});
  s.net.daemons = {
      {.name = "ftpd",
       .ns = "srv",
       .argv = {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "198.51.100.2", "-p", "2121", "-d", "{root}/srv", "-u",
                "ul", "-P", "ulpass", "-w"},
       .ready = "starting FTP server"},
      {.name = "quolld",
       .ns = "srv",
       .argv = {testsupport::source_path("sim/quoll_server/quoll_server"), "198.51.100.2", "80", "a@b",
                "200:8000000,200:6000000", "{root}/quoll.log"},
       .ready = "quoll server ready"},
  };
  s.prepare = [](Topology &t) {
    chmod(t.root().c_str(), 0755);
    mkdir(t.path("srv").c_str(), 0755);
    mkdir(t.path("srv/up").c_str(), 0777);
    // The shared areas' names are the device's: a /dev/shm of this test's own.
    if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) ADD_FAILURE() << "/dev/shm: " << strerror(errno);
  };
  return s;
}

class UploadTest : public ::testing::Test {
 protected:
  bool up() {
    std::vector<char> r(1985, 0);
    const char head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 2, 0, static_cast<char>(192)};
    std::copy(std::begin(head), std::end(head), r.begin());
    r[268] = 2;
    const std::string ifname = "dut0";
    std::copy(ifname.begin(), ifname.end(), r.begin() + 1752);
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    app = std::make_unique<Topology>(lab_spec(files / "ip_info.bin"));
    if (!app->ok()) return false;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    EXPECT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
    return !testing::Test::HasFailure();
  }
  // Server profile 2 for both uploads: by default 8 MiB, the account "ul".
  void configure(uint16_t count, uint8_t uploads, const std::string &server = "198.51.100.2/up",
                 const std::string &pass = "ulpass", uint32_t kib = 8192) {
    testsupport::Menu &m = app->menu();
    for (const std::string &line : std::vector<std::string>{
             "list seq=0x0401",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0",
             "item IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@0=2 u8@1=2 u8@2=2 u8@7=2",
             "item SERVER_PROFILE_CONFIGURATION_ID index=2 sig=0 str@60=up8m",
             "item SERVER_PROFILE_CONFIGURATION_ID index=2 sig=1 str@0=" + server + " u16@80=2121 u8@82=0 u32@83=" +
                 std::to_string(kib) + " u16@87=" + std::to_string(count) + " str@89=ul str@139=" + pass +
                 " u8@181=" + std::to_string(uploads),
             "item IP_VERSION_TEST_CONFIGURATION_ID u8@0=0",
             "item ACCESS_SELECTED_PROFILE_ID u8@0=3",
             "send-list",
         }) {
      m.command(line);
    }
    ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  }
  void request(uint8_t event, uint8_t type, uint8_t index = INDEX) {
    char hex[9];
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, type, 0, 15);
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(index) + " hex=" + hex);
  }
  Bytes record(uint8_t index = INDEX, int timeout_ms = 60000) {
    Frame f;
    if (!app->menu().take([&](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == index; },
                          &f, timeout_ms)) {
      return {};
    }
    return f.body;
  }
  std::string log(const std::string &rel) const {
    std::ifstream in(app->path(rel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

// Type 14, N = 3, 8 MiB, two repetitions, instance 3: "/UPLOAD_SHMEM_ID_3" (0600, 320 bytes) while
// the uploaders run, a new one for repetition 2, none at the end; record 5 about once a second with
// N = 3 at byte 102; both repetitions' bytes at the end and the end {1, 16}; the uploaders' words and
// environment, the account in their login file only.
TEST_F(UploadTest, FtpThreeUploadersTwoRepetitions) {
  if (!up()) return;
  configure(2, 3);
  request(1, 14);
  std::map<int, ino_t> areas;
  std::map<int, int> per_rep;
  std::vector<Bytes> recs;
  for (;;) {
    Bytes r = record();
    if (r.empty()) break;
    recs.push_back(r);
    if (r[0] == 0) break;
    if (r[0] != 5) continue;
    ASSERT_EQ(r.size(), 90u);
    per_rep[r[1]] += 1;
    EXPECT_EQ(r[102 - 15], 3);
    struct stat st {};
    if (r[43 - 15] < 100 && stat("/dev/shm/UPLOAD_SHMEM_ID_3", &st) == 0) {
      EXPECT_EQ((V{static_cast<int>(st.st_mode & 0777), static_cast<int>(st.st_size)}), (V{0600, 320}));
      areas[r[1]] = st.st_ino;
    }
  }
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 16, 1, 0}));
  EXPECT_GE(per_rep[1], 2) << "about once a second";
  EXPECT_GE(per_rep[2], 2);
  ASSERT_EQ(areas.size(), 2u) << "an area in each repetition";
  EXPECT_NE(areas[1], areas[2]) << "made anew for repetition 2";
  struct stat st {};
  EXPECT_NE(stat("/dev/shm/UPLOAD_SHMEM_ID_3", &st), 0) << "gone at the end";
  const Bytes &last = recs[recs.size() - 2];
  EXPECT_EQ(last[43 - 15], 100);
  // At least 2 x 8 MiB over both repetitions: 16.xxx MiB (prefix 2, thousandths).
  EXPECT_EQ(last[28 - 15], 2);
  EXPECT_GE(last[29 - 15] | last[30 - 15] << 8, 16000);
  const std::string calls = log("var/log/ncftpput.log");
  for (int k = 0; k < 3; ++k) {
    const std::string tail = "|-I192.0.2.2|-P2121|-t 10|198.51.100.2|/up|up8m NCFTPPUT_TESTNO=3 "
                             "NCFTPPUT_TESTTYPE=14 NCFTPPUT_SUBTESTID=" + std::to_string(k) +
                             " NCFTPPUT_FILESIZE=8388608";
    size_t n = 0;
    for (size_t at = calls.find(tail); at != std::string::npos; at = calls.find(tail, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << calls;
  }
  EXPECT_EQ(calls.find("ulpass"), std::string::npos);
  EXPECT_NE(log("ftpd.log").find("STOR"), std::string::npos);
}

// Type 26, N = 1, 1 MiB, two repetitions: the uploader's words with the password percent-encoded;
// the server's rates 8000000 and 6000000 bit/s show at bytes 87..91 as 8000000 and then their mean
// 7000000; the server took both uploads under the file's name; the end {1, 16}.
TEST_F(UploadTest, QuollServerRates) {
  if (!up()) return;
  configure(2, 1, "198.51.100.2", "a@b", 1024);
  request(1, 26);
  std::vector<Bytes> recs;
  std::map<int, Bytes> rate;
  for (;;) {
    Bytes r = record();
    if (r.empty()) break;
    recs.push_back(r);
    if (r[0] == 0) break;
    if (r[0] == 5) rate[r[1]] = Bytes(r.begin() + (87 - 15), r.begin() + (92 - 15));
  }
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(Bytes(recs.back().begin(), recs.back().begin() + 5), (Bytes{0, 1, 16, 1, 0}));
  EXPECT_EQ(rate[1], (Bytes{2, 0x40, 0x1F, 0, 0})) << "8.000 Mbit/s";
  EXPECT_EQ(rate[2], (Bytes{2, 0x58, 0x1B, 0, 0})) << "7.000 Mbit/s";
  const std::string calls = log("var/log/zelvo_quoll_upload.log");
  EXPECT_EQ(calls, "zelvo_quoll_upload|http://198.51.100.2:80/Upload/?pwd=***|up8m|1048576|3|192.0.2.2|-4|0|10\n"
            "zelvo_quoll_upload|http://198.51.100.2:80/Upload/?pwd=***|up8m|1048576|3|192.0.2.2|-4|0|10\n");
  EXPECT_EQ(log("quoll.log"), "/Upload/ 1048576 up8m 200\n/Upload/ 1048576 up8m 200\n");
}

}  // namespace
