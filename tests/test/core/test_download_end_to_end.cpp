// The download tests and the FTP server test in the real appcore: the menu (menusim) configures and
// starts them through main_ctrl, kpeer plays sv_ctrl (the service's line: 192.0.2.2 on dut0), the
// real hal_ctrl prepares the test environment. The device's axel (sim/axel) fetches from "srv"
// (198.51.100.2 behind "rtr"), where Debian's apache2 serves an 8 MiB file on port 8080 and
// pyftpdlib the same folder over FTP on port 2121 for the user "dl"; srv's link is shaped to
// 16 Mbit/s, so a file takes about four seconds. The FTP server test runs Debian's pure-ftpd on the
// device; its anonymous account "ftp" comes from a private /etc/passwd bound in the test's own
// mount namespace, and curl in srv is the client. No route leaves the namespaces.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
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
constexpr uint64_t FILE_SIZE = 8u << 20;
constexpr uid_t FTP_UID = 65534;

std::string apache_conf(const std::string &root) {
  const std::string mods = "/usr/lib/apache2/modules";
  return "ServerRoot \"" + root + "/srv-httpd\"\n"
         "ServerName srv\n"
         "Listen 198.51.100.2:8080\n"
         "PidFile \"" + root + "/srv-httpd/httpd.pid\"\n"
         "Mutex file:" + root + "/srv-httpd default\n"
         "DefaultRuntimeDir \"" + root + "/srv-httpd\"\n"
         "ErrorLog \"" + root + "/srv-httpd/error.log\"\n"
         "LoadModule mpm_event_module " + mods + "/mod_mpm_event.so\n"
         "LoadModule authz_core_module " + mods + "/mod_authz_core.so\n"
         "User www-data\nGroup www-data\n"
         "DocumentRoot \"" + root + "/srv\"\n"
         "<Directory \"" + root + "/srv\">\n  Require all granted\n</Directory>\n";
}

// The host's accounts with the anonymous FTP account of the test: its home is the server's root.
void bind_private_passwd(Topology &t) {
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "ftp:") != 0) out << line << "\n";
  }
  out << "ftp:x:" << FTP_UID << ":" << FTP_UID << "::" << t.path("ftphome") << ":/usr/sbin/nologin\n";
  t.write("etc-passwd", out.str());
  chmod(t.path("etc-passwd").c_str(), 0644);
  mkdir(t.path("ftphome").c_str(), 0755);
  if (chown(t.path("ftphome").c_str(), FTP_UID, FTP_UID) != 0 ||
      mount(t.path("etc-passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "private /etc/passwd: " << strerror(errno);
  }
}

testsupport::Spec lab_spec(const std::string &ip_info) {
  testsupport::Spec s = iplab::line_spec(ip_info);
  iplab::ipv4_net(&s, "srv");
  s.net.commands.push_back({"srv", {"tc", "qdisc", "add", "dev", "srv0", "root", "tbf", "rate", "16mbit", "burst",
                                    "32kb", "latency", "400ms"}});
  s.net.daemons = {
      {.name = "httpd", .ns = "srv", .argv = {"/usr/sbin/apache2", "-X", "-f", "{root}/srv-httpd.conf"}, .ready = ""},
      {.name = "ftpd",
       .ns = "srv",
       .argv = {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "198.51.100.2", "-p", "2121", "-d", "{root}/srv", "-u",
                "dl", "-P", "dlpass"},
       .ready = "starting FTP server"},
  };
  s.prepare = [](Topology &t) {
    chmod(t.root().c_str(), 0755);
    mkdir(t.path("srv-httpd").c_str(), 0755);
    t.write("srv-httpd.conf", apache_conf(t.root()));
    t.write("srv/dir/f8m", std::string(FILE_SIZE, 'x'));
    chmod(t.path("srv").c_str(), 0755);
    chmod(t.path("srv/dir").c_str(), 0755);
    chmod(t.path("srv/dir/f8m").c_str(), 0644);
    bind_private_passwd(t);
  };
  return s;
}

class TransferTest : public ::testing::Test {
 protected:
  // The lab, the service's line as sv_ctrl reports it: 192.0.2.2 (first octet last) on dut0.
  bool up() {
    std::vector<char> r = iplab::line_record();
    r[268] = 2;
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    app = std::make_unique<Topology>(lab_spec(files / "ip_info.bin"));
    if (!app->ok()) return false;
    EXPECT_TRUE(iplab::device_configured(*app));
    // apache2 takes requests.
    EXPECT_TRUE(app->wait_until([&] {
      return app->run({"curl", "-sf", "-o", "/dev/null", "-r", "0-0", "--max-time", "2",
                       "http://198.51.100.2:8080/dir/f8m"},
                      "srv")
                 .status == 0;
    }));
    return !testing::Test::HasFailure();
  }

  // Server profile 2 for both downloads, the FTP server's port; access profile 3 selected.
  void configure(uint16_t count, const std::string &user, uint16_t ftp_server_port = 2121) {
    testsupport::Menu &m = app->menu();
    for (const std::string &line : std::vector<std::string>{
             "list seq=0x0401",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
             "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@15=0",
             "item IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@0=2 u8@1=2",
             "item IP_PROFILE_CONFIGURATION_ID index=0 sig=20 u16@0=" + std::to_string(ftp_server_port),
             "item SERVER_PROFILE_CONFIGURATION_ID index=2 sig=0 str@0=f8m",
             "item SERVER_PROFILE_CONFIGURATION_ID index=2 sig=1 str@0=198.51.100.2:8080/dir u16@80=2121 u16@87=" +
                 std::to_string(count) + (user.empty() ? "" : " str@89=" + user + " str@139=dlpass") + " u8@180=4",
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
  Bytes record(uint8_t index = INDEX, int timeout_ms = testsupport::kWaitMs) {
    Frame f;
    if (!app->menu().take([&](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == index; },
                          &f, timeout_ms)) {
      return {};
    }
    return f.body;
  }
  std::vector<Bytes> records_to_end(uint8_t index = INDEX, int timeout_ms = 60000) {
    std::vector<Bytes> out;
    for (;;) {
      Bytes r = record(index, timeout_ms);
      if (r.empty()) break;
      out.push_back(r);
      if (r[0] == 0) break;
    }
    return out;
  }
  std::string axel_log() const {
    std::ifstream in(app->path("var/log/axel.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The command lines of the running axel processes.
  static std::vector<std::string> axel_cmdlines() {
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
      // read(2), not a stream: a process that ends meanwhile makes the read fail (ESRCH), which a
      // stream buffer throws.
      const std::string c = testsupport::read_file(std::string("/proc/") + e->d_name + "/cmdline");
      if (c.compare(0, 5, "axel\0", 5) == 0) out.push_back(c);
    }
    if (d != nullptr) closedir(d);
    return out;
  }
  testsupport::RunResult curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return app->run(argv, "srv");
  }

  bool ftp_ready(int port) {
    return app->wait_until([&] { return curl({"ftp://192.0.2.2:" + std::to_string(port) + "/"}).status == 0; });
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

// Type 13, two repetitions, four connections: the program's words, a record 6 per report, the
// second repetition after the first 100 %, both files' bytes at the end, the end {1, 0}.
TEST_F(TransferTest, HttpTwoRepetitions) {
  if (!up()) return;
  configure(2, "");
  request(1, 13);
  const std::vector<Bytes> recs = records_to_end();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0})) << "passed, file complete, a normal end with 0";
  std::vector<int> reps;
  int complete = 0;
  for (size_t i = 0; i + 1 < recs.size(); ++i) {
    ASSERT_EQ(recs[i][0], 6);
    ASSERT_EQ(recs[i].size(), 85u);
    if (reps.empty() || reps.back() != recs[i][1]) reps.push_back(recs[i][1]);
    complete += recs[i][28] == 100;
  }
  EXPECT_EQ(reps, (V{1, 2}));
  EXPECT_EQ(complete, 2) << "one 100 % per file";
  const Bytes &last = recs[recs.size() - 2];
  EXPECT_EQ(Bytes(last.begin() + 13, last.begin() + 18), (Bytes{2, 0x80, 0x3E, 0, 0})) << "2 x 8 MiB";
  EXPECT_EQ(Bytes(last.begin() + 23, last.begin() + 28), (Bytes{2, 0x40, 0x1F, 0, 0})) << "8 MiB a file";
  EXPECT_EQ(last[29], 100);
  EXPECT_NE(axel_log().find("axel http://198.51.100.2:8080/dir/f8m -y 3 -n4 -I 192.0.2.2 -b32768 "
                            "-F198.51.100.2:8080"),
            std::string::npos)
      << axel_log();
}

// Type 15 with the user "dl": the profile's FTP port in a URL without the account; no command line
// of the program holds the password. A stop in repetition 1: the stop's record 6 has the bytes
// received as file size and planned total, the mean time per file not known; the end {1, 1}.
TEST_F(TransferTest, FtpWithAnAccountStopped) {
  if (!up()) return;
  configure(2, "dl");
  request(1, 15);
  Bytes r;
  std::vector<std::string> cmdlines;
  do {
    r = record();
    if (cmdlines.empty()) cmdlines = axel_cmdlines();
  } while (!r.empty() && (r[0] != 6 || r[28] < 10));
  ASSERT_FALSE(r.empty()) << "a tenth of the file";
  ASSERT_FALSE(cmdlines.empty());
  for (const std::string &c : cmdlines) EXPECT_EQ(c.find("dlpass"), std::string::npos) << c;
  request(2, 15);
  const std::vector<Bytes> recs = records_to_end();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 1, 0, 0, 0, 0, 0}));
  // The stop's record 6 holds the bytes received as file size and as planned total. It need not be
  // the last: a report the program sent before its stop signal reached it is still handled in the
  // kill state and follows as an ordinary record 6.
  const auto received_as_size = [](const Bytes &r) {
    return r.size() == 85u && r[0] == 6 && r[28] < 100 &&
           Bytes(r.begin() + 8, r.begin() + 13) == Bytes(r.begin() + 3, r.begin() + 8) &&
           Bytes(r.begin() + 18, r.begin() + 23) == Bytes(r.begin() + 3, r.begin() + 8);
  };
  const auto stop = std::find_if(recs.begin(), recs.end() - 1, received_as_size);
  ASSERT_NE(stop, recs.end() - 1) << "no record 6 with the bytes received as size and planned total";
  EXPECT_EQ(Bytes(stop->begin() + 49, stop->begin() + 53), (Bytes{0xFB, 0xFF, 0xFF, 0xFF}));
  for (auto r = recs.begin(); r != recs.end() - 1; ++r) EXPECT_EQ((*r)[0], 6) << "records 6 only before the end";
  EXPECT_NE(axel_log().find("axel ftp://198.51.100.2:2121/dir/f8m -y 3 -n4 -I 192.0.2.2"), std::string::npos)
      << axel_log();
  EXPECT_EQ(axel_log().find("dlpass"), std::string::npos);
}

// The FTP server on port 2121: record 13 with the line's IPv4 address as held and no IPv6; curl in
// srv uploads anonymously and lists. A second server test (instance 4, port 2122) runs beside it;
// stopping instance 3 ends only its server, with {1, 1}.
TEST_F(TransferTest, FtpServerTwoInstances) {
  if (!up()) return;
  configure(1, "", 2121);
  request(1, 9, 3);
  Bytes r = record(3);
  ASSERT_EQ(r.size(), 23u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{13, 1, 2, 2, 0, 192, 0}));
  // Record 13 comes with the server's start; it takes logins a moment later.
  ASSERT_TRUE(ftp_ready(2121));
  app->write("up.txt", "uploaded from srv\n");
  EXPECT_EQ(curl({"-T", app->path("up.txt"), "ftp://192.0.2.2:2121/up.txt"}).status, 0);
  const testsupport::RunResult list = curl({"ftp://192.0.2.2:2121/"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("up.txt"), std::string::npos) << list.out;

  configure(1, "", 2122);
  request(1, 9, 4);
  r = record(4);
  ASSERT_EQ(r.size(), 23u);
  EXPECT_TRUE(ftp_ready(2122));

  request(2, 9, 3);
  const std::vector<Bytes> recs = records_to_end(3);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ((V{recs.back()[0], recs.back()[1], recs.back()[2]}), (V{0, 1, 1}));
  EXPECT_NE(curl({"ftp://192.0.2.2:2121/"}).status, 0) << "instance 3's server is gone";
  const testsupport::RunResult other = curl({"ftp://192.0.2.2:2122/"});
  EXPECT_EQ(other.status, 0) << "instance 4's server still runs";
  EXPECT_NE(other.out.find("up.txt"), std::string::npos);
  request(2, 9, 4);
  const std::vector<Bytes> recs4 = records_to_end(4);
  ASSERT_FALSE(recs4.empty());
  EXPECT_EQ((V{recs4.back()[0], recs4.back()[1], recs4.back()[2]}), (V{0, 1, 1}));
}

}  // namespace
