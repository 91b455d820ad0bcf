// The configuration and firmware update tests in the real appcore: the menu (menusim) configures and starts it
// through main_ctrl, kpeer plays sv_ctrl (the service's line: 192.0.2.2 on dut0), the real hal_ctrl
// prepares the test environment. The listing is the device's ncftpls (sim/ncftpls over Debian's
// ncftpls), the download the device's ncftpget (sim/ncftpget over Debian's ncftpget), both from
// Debian's pyftpdlib in "srv" (198.51.100.2 behind "rtr", tests/vl_ctrl/ftp_server.py), where the
// user "fw" and the derived account of the device (serial 1234, model 57, the default salt) log in.
// No route leaves the namespaces.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/topology.h"
#include "test/core/ip_lab.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t INDEX = 2;

testsupport::Spec lab_spec(const std::string &ip_info) {
  testsupport::Spec s = iplab::line_spec(ip_info);
  iplab::ipv4_net(&s, "srv");
  s.net.daemons = {{.name = "ftpd",
                    .ns = "srv",
                    .argv = {"/usr/bin/python3", testsupport::source_path("tests/vl_ctrl/ftp_server.py"), "--listen",
                             "198.51.100.2", "--root", "{root}/srv", "--accounts", "{root}/ftpd.accounts",
                             "--device-root", "{root}", "--writable"},
                    .ready = "ftp server ready"}};
  s.prepare = [](Topology &t) {
    chmod(t.root().c_str(), 0755);
    // The server's accounts, out of its command line.
    t.write("ftpd.accounts", "S1234_ZELVO713:GmZl6vNyQO/0A\nfw:fwpass\nup:uppass\n");
    chmod(t.path("ftpd.accounts").c_str(), 0600);
    // ncftp looks names up: the test's namespace has no name server, a query is refused at once.
    t.write("etc/resolv.conf.test", "nameserver 127.0.0.1\n");
    if (mount(t.path("etc/resolv.conf.test").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind a resolver file over /etc/resolv.conf";
    }
    t.write("srv/cfg/new/K713-1.2.3_7.zcn", "the new configuration\n");
    t.write("srv/fw/new/K0713-B010203e1.BI5", "the new firmware\n");
    t.write("srv/fw/new/K0716-B090909e1.BI5", "another model's firmware\n");
    mkdir(t.path("dev/shm").c_str(), 01777);
    mkdir(t.path("dev/shm/zcn").c_str(), 0700);
    t.write("dev/shm/zcn/K713-1.2.3_6.zcn", "an older one\n");
    t.write("dev/shm/K0713-R010100e1.BI5", "an older firmware\n");
    t.write("srv/results/R1.zmp", "the report sent before\n");
    for (const char *d : {"home", "home/www", "home/www/zmp", "home/www/csv", "home/www/pdf"}) {
      mkdir(t.path(d).c_str(), 0755);
    }
    t.write("home/www/zmp/R1.zmp", "report\n");
    t.write("home/www/csv/R1.csv", "report;csv\n");
    t.write("home/www/pdf/R1.pdf", "%PDF report\n");
  };
  return s;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Besides: Debian's pure-ftpd in "srv" on 198.51.100.2:2121, TLS required for the login and the
// data (-Y 3) of its one user "up" (a virtual user of its own password database, uploading into
// srv as nobody), its certificate issued for that address by a CA made here with the openssl CLI;
// a second CA that issued nothing of the server's. (vsftpd cannot be had beside pure-ftpd, which
// the FTP server test needs: Debian lets one FTP server be installed.)
testsupport::Spec ftps_spec(const std::string &ip_info) {
  testsupport::Spec s = lab_spec(ip_info);
  s.net.daemons.push_back({.name = "pure-ftpd",
                           .ns = "srv",
                           .argv = {"/usr/sbin/pure-ftpd", "-S", "198.51.100.2,2121", "-l", "puredb:{root}/ftps/users.pdb",
                                    "-E", "-H", "-Y", "3", "-2", "{root}/ftps/srv.crt,{root}/ftps/srv.key", "-O",
                                    "clf:{root}/ftps/transfers.log"},
                           .ready = ""});
  const auto lab = s.prepare;
  s.prepare = [lab](Topology &t) {
    lab(t);
    const std::string d = t.path("ftps");
    mkdir(d.c_str(), 0700);
    const auto run = [&](const std::vector<std::string> &argv) {
      const testsupport::RunResult r = t.run(argv);
      EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.out;
      return r.out;
    };
    const auto openssl = [&](std::vector<std::string> words) {
      words.insert(words.begin(), "/usr/bin/openssl");
      return run(words);
    };
    for (const char *ca : {"ca", "other"}) {
      openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", std::string("/CN=appcore test ") + ca,
               "-keyout", d + "/" + ca + ".key", "-out", d + "/" + ca + ".crt"});
    }
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=198.51.100.2", "-keyout", d + "/srv.key", "-out",
             d + "/srv.csr"});
    t.write("ftps/srv.ext", "subjectAltName=IP:198.51.100.2\n");
    openssl({"x509", "-req", "-days", "2", "-in", d + "/srv.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-extfile", d + "/srv.ext", "-out", d + "/srv.crt"});
    // The user's password as a SHA-512 crypt text (pure-pw's own default costs seconds a login).
    std::string hash = openssl({"passwd", "-6", "uppass"});
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    t.write("ftps/users.passwd", "up:" + hash + ":65534:65534::" + t.path("srv") + "/./::::::::::::\n");
    run({"/usr/bin/pure-pw", "mkdb", d + "/users.pdb", "-f", d + "/users.passwd"});
    if (chown(t.path("srv/results").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown: " << strerror(errno);
  };
  return s;
}

class UpdateTest : public ::testing::Test {
 protected:
  bool up(bool ftps = false) {
    std::vector<char> r(1985, 0);
    const char head[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 2, 2, 0, static_cast<char>(192)};
    std::copy(std::begin(head), std::end(head), r.begin());
    const std::string ifname = "dut0";
    std::copy(ifname.begin(), ifname.end(), r.begin() + 1752);
    std::ofstream(files / "ip_info.bin", std::ios::binary).write(r.data(), r.size());
    app = std::make_unique<Topology>(ftps ? ftps_spec(files / "ip_info.bin") : lab_spec(files / "ip_info.bin"));
    if (!app->ok()) return false;
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_DEVICE_CONFIG class=5 len=185");
    app->send("pl_ctrl", "hal_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT class=5 len=1 ev=1");
    EXPECT_TRUE(app->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET"));
    return !testing::Test::HasFailure();
  }
  Bytes record(int timeout_ms = 60000) {
    Frame f;
    if (!app->menu().take([&](const Frame &x) { return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == INDEX; },
                          &f, timeout_ms)) {
      return {};
    }
    return f.body;
  }
  void device_and_servers() {
    testsupport::Menu &m = app->menu();
    m.command("device-config u8@21=57 u32@44=1234 u8@48=1 u8@49=1 u8@50=0 u8@59=2 u8@60=49 u8@61=0");
    ASSERT_TRUE(m.check("expect MSG_MC_DEVICE_CONFIG_SET"));
  }
  std::string file(const std::string &rel) const { return read_file(app->path(rel)); }
  // The test's end indication, then the menu's release of the instance, answered (MSG_MC_IND 6).
  void release(uint8_t type) {
    auto indication = [](uint8_t event) {
      return [event](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == INDEX && f.b(0) == event; };
    };
    ASSERT_TRUE(app->menu().take(indication(5)));
    char hex[9];
    snprintf(hex, sizeof hex, "03%02X000F", type);
    app->menu().command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=" + hex);
    ASSERT_TRUE(app->menu().take(indication(6)));
  }
  // The records of a test run up to its end record (empty when none came).
  Bytes run_to_end(std::vector<int> *files = nullptr) {
    for (Bytes r = record(); !r.empty(); r = record()) {
      if (files != nullptr && r[0] == 94 && r.size() >= 5) files->push_back(r[1]);
      if (r[0] == 0) return r.size() >= 5 ? Bytes(r.begin(), r.begin() + 5) : r;
    }
    return {};
  }

  testsupport::TempRoot files;
  std::unique_ptr<Topology> app;
};

// Type 91, the server record's user "#KVNR-SP#": the derived account S1234_ZELVO713 logs in with
// the derived password (the server knows no other and refuses any other password), while no
// process holds that password in its command line; the progress comes as record 93; the file lands
// in the reader's folder and the older one there is gone; the end {1, 0}.
TEST_F(UpdateTest, ConfigurationUpdateWithTheDerivedAccount) {
  if (!up()) return;
  testsupport::Menu &m = app->menu();
  device_and_servers();
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0402",
           "item CLOUD_SERVER_ID index=1 str@1=198.51.100.2/cfg//new/ str@81=#KVNR-SP# str@131=unused",
           "item CONFIG_UPDATE_CONFIGURATION_ID sig=1 u8@0=1",
           "item CONFIG_UPDATE_CONFIGURATION_ID sig=0 str@9=K713-1.2.3_7.zcn",
           "send-list",
       }) {
    m.command(line);
  }
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  m.command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=015B000F");
  Bytes end, progress;
  for (Bytes r = record(); !r.empty(); r = record()) {
    if (r[0] == 93) progress = r;
    if (r[0] == 0) {
      end = r;
      break;
    }
  }
  ASSERT_GE(end.size(), 5u);
  EXPECT_EQ(Bytes(end.begin(), end.begin() + 5), (Bytes{0, 1, 0, 1, 0}));
  ASSERT_GE(progress.size(), 12u) << "no progress record 93";
  EXPECT_EQ(progress[11], 100) << "the last progress record 93 shows the whole file";
  EXPECT_EQ(file("dev/shm/zcn/K713-1.2.3_7.zcn"), "the new configuration\n");
  struct stat st {};
  EXPECT_NE(stat(app->path("dev/shm/zcn/K713-1.2.3_6.zcn").c_str(), &st), 0) << "the older file is removed";
  const std::string server = file("ftpd.log");
  EXPECT_NE(server.find("LOGIN S1234_ZELVO713\n"), std::string::npos) << server;
  EXPECT_EQ(server.find("LOGIN REFUSED"), std::string::npos) << server;
  EXPECT_EQ(server.find("SECRET IN CMDLINE"), std::string::npos) << server;
  EXPECT_NE(server.find("CMD S1234_ZELVO713 RETR /cfg/new/K713-1.2.3_7.zcn"), std::string::npos) << server;
}

// Type 38 from the menu with the server "198.51.100.2/fw//new" and the account "fw": the test first
// sends the management item (93) = 1 and starts only once the menu took it; the listing finds
// K0713-B010203e1.BI5 for the device (model 57, letter "e", variant "1"): item 35 {1, 1, 2, 3}
// taken, record 83 asks for the confirmation; the user's confirmation downloads that file into
// /dev/shm, the older firmware there is gone; the end {1, 0}. The release sends item 93 = 0 and
// ends with indication 6 only once the menu took that.
TEST_F(UpdateTest, FirmwareUpdateFromTheMenu) {
  if (!up()) return;
  testsupport::Menu &m = app->menu();
  device_and_servers();
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0403",
           "item CLOUD_SERVER_ID index=2 str@1=198.51.100.2/fw//new str@81=fw str@131=fwpass",
           "item FIRMWARE_UPDATE_CONFIGURATION_ID sig=1 u8@0=2",
           "send-list",
       }) {
    m.command(line);
  }
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  m.command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=0126000F");
  Bytes r = record();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r, (Bytes{83, 0}));
  m.command("send MSG_MC_TEST_REQ class=3 inst=" + std::to_string(INDEX) + " hex=2C00");
  Bytes end;
  for (r = record(); !r.empty(); r = record()) {
    if (r[0] == 0) {
      end = r;
      break;
    }
  }
  ASSERT_GE(end.size(), 5u);
  EXPECT_EQ(Bytes(end.begin(), end.begin() + 5), (Bytes{0, 1, 0, 1, 0}));
  EXPECT_EQ(file("dev/shm/K0713-B010203e1.BI5"), "the new firmware\n");
  struct stat st {};
  EXPECT_NE(stat(app->path("dev/shm/K0713-R010100e1.BI5").c_str(), &st), 0) << "the older firmware is removed";
  const std::string server = file("ftpd.log");
  EXPECT_NE(server.find("CMD fw RETR /fw/new/K0713-B010203e1.BI5"), std::string::npos) << server;
  release(38);

  // The menu's view in order: item 93 = 1 and its acknowledgement before the start indication;
  // item 35 with the found status and its acknowledgement before record 83; after the end, item
  // 93 = 0 and its acknowledgement before indication 6.
  const std::vector<Frame> &frames = m.frames();
  const auto find = [&](std::size_t from, const std::function<bool(const Frame &)> &pred) {
    for (std::size_t i = from; i < frames.size(); ++i) {
      if (pred(frames[i])) return i;
    }
    return frames.size();
  };
  const auto item = [](uint8_t id, const Bytes &value) {
    return [id, value](const Frame &f) {
      if (f.dir != "RX" || f.name != "MSG_MC_CONFIGURATION" || f.b(1) != 4 || f.b(2) != INDEX) return false;
      if (f.b(5) != id || f.b(6) != 0 || f.body.size() < 7 + value.size()) return false;
      return std::equal(value.begin(), value.end(), f.body.begin() + 7);
    };
  };
  const auto ack = [](const Frame &f) { return f.dir == "TX" && f.name == "MSG_MC_CONFIGURATION_SET" && f.b(5) == 4; };
  const auto indication = [](uint8_t event) {
    return [event](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == INDEX && f.b(0) == event; };
  };
  const std::size_t locked = find(0, item(93, {1}));
  const std::size_t started = find(locked, indication(0));
  EXPECT_LT(find(locked, ack), started);
  ASSERT_LT(started, frames.size()) << m.transcript();
  const std::size_t found = find(started, item(35, {0, 0, 1, 1, 2, 3}));
  const std::size_t asked = find(found, [](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_TEST" && f.b(0) == 83; });
  EXPECT_LT(find(found, ack), asked);
  ASSERT_LT(asked, frames.size()) << m.transcript();
  const std::size_t unlocked = find(asked, item(93, {0}));
  const std::size_t released = find(unlocked, indication(6));
  EXPECT_LT(find(unlocked, ack), released);
  ASSERT_LT(released, frames.size()) << m.transcript();
}

// Type 40 with the all-reports flag, the server "198.51.100.2/results" already holding R1.zmp: the
// device's ncftpls finds the name taken, R1-1.zmp is free and goes up from the copy in /home (gone
// at the end), then R1.csv and R1.pdf; record 94 counts the files; the end {1, 87}. No program of
// the device holds the password in its command line; of two processes planted with it, the
// server's search names the one in the device's root and passes over the one of another root
// (another test's, played here).
TEST_F(UpdateTest, ResultUploadOfAllReports) {
  if (!up()) return;
  // A process holding the password in its command line, until the test ends: one in another
  // root, one in the device's (which the search must find).
  const auto holder = [](const std::string &root) {
    return std::make_unique<testsupport::Program>(
        std::vector<std::string>{"python3", "-c",
                                 "import os, time\nparent = os.getppid()\nprint('up', flush=True)\n"
                                 "while os.getppid() == parent: time.sleep(0.1)",
                                 "uppass"},
        std::vector<std::string>{"APPCORE_ROOT=" + root});
  };
  const auto other = holder(files.path() + "/another-test"), own = holder(app->root());
  ASSERT_TRUE(other->wait_for("up", 30000));
  ASSERT_TRUE(own->wait_for("up", 30000));
  testsupport::Menu &m = app->menu();
  device_and_servers();
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0404",
           "item CLOUD_SERVER_ID index=1 str@1=198.51.100.2/results str@81=up str@131=uppass",
           "item TEST_RESULT_UPLOAD_CONFIGURATION_ID sig=0 u8@0=1",
           "send-list",
       }) {
    m.command(line);
  }
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  m.command("send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=0128000F01" + std::string(50, '0'));
  Bytes end;
  std::vector<int> files;
  for (Bytes r = record(); !r.empty(); r = record()) {
    if (r[0] == 94 && r.size() >= 5) files.push_back(r[1]);
    if (r[0] == 0) {
      end = r;
      break;
    }
  }
  ASSERT_GE(end.size(), 5u);
  EXPECT_EQ(Bytes(end.begin(), end.begin() + 5), (Bytes{0, 1, 87, 1, 0})) << file("ftpd.log");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.back(), 3);
  EXPECT_EQ(file("srv/results/R1-1.zmp"), "report\n");
  EXPECT_EQ(file("srv/results/R1.zmp"), "the report sent before\n");
  EXPECT_EQ(file("srv/results/R1.csv"), "report;csv\n");
  EXPECT_EQ(file("srv/results/R1.pdf"), "%PDF report\n");
  struct stat st {};
  EXPECT_NE(stat(app->path("home/R1-1.zmp").c_str(), &st), 0) << "the copy is removed";
  const std::string server = file("ftpd.log");
  // The password only in the command line of the device's holder, none of the device's programs.
  size_t found = 0;
  for (size_t at = server.find("SECRET IN CMDLINE "); at != std::string::npos;
       at = server.find("SECRET IN CMDLINE ", at + 1)) {
    ++found;
    EXPECT_EQ(server.compare(at, 18 + std::to_string(own->pid()).size() + 1,
                             "SECRET IN CMDLINE " + std::to_string(own->pid()) + " "),
              0)
        << server;
  }
  EXPECT_GT(found, 0u) << "the device's holder is found\n" << server;
  EXPECT_NE(server.find("CMD up STOR results/R1-1.zmp"), std::string::npos) << server;
}

// Type 40 with the all-reports flag to the FTPS server "198.51.100.2:2121/results" (protocol byte 1),
// which already holds R1.zmp: lftp (the device's, over Debian's) checks each name and uploads over
// TLS on port 2121; with the project CA in the root's CA bundle R1-1.zmp, R1.csv and R1.pdf land,
// the end {1, 87}. Then with the other CA in the bundle the server's certificate is refused: the
// test ends with result 0 and nothing more lands.
TEST_F(UpdateTest, ResultUploadOverFtps) {
  if (!up(true)) return;
  testsupport::Menu &m = app->menu();
  device_and_servers();
  // pure-ftpd takes connections (bounded wait).
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = app->run({"/usr/bin/socat", "-u", "OPEN:/dev/null", "TCP:198.51.100.2:2121"}, "srv").status == 0;
    if (!listening) usleep(50000);
  }
  ASSERT_TRUE(listening) << file("pure-ftpd.log");
  app->write("etc/ssl/certs/ca-certificates.crt", file("ftps/ca.crt"));
  for (const std::string &line : std::vector<std::string>{
           "list seq=0x0405",
           "item CLOUD_SERVER_ID index=1 u8@0=1 str@1=198.51.100.2:2121/results str@81=up str@131=uppass",
           "item TEST_RESULT_UPLOAD_CONFIGURATION_ID sig=0 u8@0=1",
           "send-list",
       }) {
    m.command(line);
  }
  ASSERT_TRUE(m.check("expect-list-ack timeout=10000"));
  const std::string start = "send MSG_MC_REQ class=3 inst=" + std::to_string(INDEX) + " hex=0128000F01" + std::string(50, '0');
  m.command(start);
  std::vector<int> files;
  EXPECT_EQ(run_to_end(&files), (Bytes{0, 1, 87, 1, 0})) << file("var/log/lftp.log") << file("ftps/transfers.log");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.back(), 3);
  EXPECT_EQ(file("srv/results/R1-1.zmp"), "report\n");
  EXPECT_EQ(file("srv/results/R1.zmp"), "the report sent before\n");
  EXPECT_EQ(file("srv/results/R1.csv"), "report;csv\n");
  EXPECT_EQ(file("srv/results/R1.pdf"), "%PDF report\n");
  struct stat st {};
  EXPECT_NE(stat(app->path("home/R1-1.zmp").c_str(), &st), 0) << "the copy is removed";
  const std::string calls = file("var/log/lftp.log");
  EXPECT_NE(calls.find("|-p|2121|198.51.100.2 LFTP_TYPE=1 LFTP_CMDTYPE=2 LFTP_TESTNO=2"), std::string::npos) << calls;
  EXPECT_NE(calls.find("|-p|2121|198.51.100.2 LFTP_TYPE=1 LFTP_CMDTYPE=1 LFTP_TESTNO=2"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("uppass"), std::string::npos);

  release(40);
  const auto uploads = [&] {
    const std::string log = file("ftps/transfers.log");
    return std::count(log.begin(), log.end(), '\n');
  };
  const auto before = uploads();
  app->write("etc/ssl/certs/ca-certificates.crt", file("ftps/other.crt"));
  m.command(start);
  // The name check's lftp ends with status 1 before it logs in: result 0, nothing uploaded.
  EXPECT_EQ(run_to_end(), (Bytes{0, 0, 0, 1, 1})) << "a server whose certificate the device does not trust";
  EXPECT_EQ(uploads(), before);
  EXPECT_NE(stat(app->path("srv/results/R1-2.zmp").c_str(), &st), 0);
}

}  // namespace
