// The sub-services that run outside programs, in the real appcore: the maintenance client and the
// VNC server are the stand-ins of sim/bin that join the message system as their rows, the database
// is the influxd stand-in with its health endpoint; the SSH server (dropbear) and the websocket
// relay (websockify) are Debian's. The maintenance server listens in a namespace of its own behind a
// veth; kpeer plays vl_ctrl (each line request answered with a line record) and test_ctrl.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/sv_end_to_end.h"
#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;
using svtest::count;
using svtest::inds;
using svtest::read_file;
using svtest::spec;

constexpr int kVnc = 9, kMaint = 12, kDatabase = 13;

// The pids of the processes of this topology (its root in their environment) whose command line
// holds the text (a stand-in runs as "python3 <path>").
std::vector<pid_t> pids_of(const Topology &t, const std::string &text) {
  const std::string root = std::string("APPCORE_ROOT=") + t.root() + '\0';
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    std::string cmd = read_file(dir + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) == std::string::npos) continue;
    if (('\0' + read_file(dir + "/environ")).find('\0' + root) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// MSG_MC_SERVICE / MSG_MC_MAINTENANCE of the slot with that event, in turn.
testing::AssertionResult reports(testsupport::Menu &menu, const std::string &type, int slot,
                                 const std::vector<int> &events, Frame *last = nullptr, int ms = 30000) {
  for (int e : events) {
    testing::AssertionResult r = menu.take([&](const Frame &f) {
      return f.dir == "RX" && f.name == type && static_cast<int>(f.inst) == slot && f.b(0) == e;
    }, last, ms);
    if (!r) return r << " (" << type << " " << e << " of slot " << slot << ")";
  }
  return testing::AssertionSuccess();
}

// The maintenance connection states shown to the menu (MSG_MC_MAINTENANCE 1, union byte 0), in turn.
testing::AssertionResult shown(testsupport::Menu &menu, const std::vector<int> &values, int ms = 30000) {
  for (int v : values) {
    testing::AssertionResult r = menu.take([&](const Frame &f) {
      return f.dir == "RX" && f.name == "MSG_MC_MAINTENANCE" && f.b(0) == 1 && f.b(1) == v;
    }, nullptr, ms);
    if (!r) return r << " (connection state " << v << ")";
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult configured(testsupport::Menu &menu) { return menu.check("expect-list-ack"); }

// At the end of a test every program it made the application start has ended with it.
void expect_none_left(Topology &t, const std::vector<std::string> &programs) {
  t.stop();
  for (const std::string &p : programs) EXPECT_TRUE(pids_of(t, p).empty()) << p << " outlived the application";
}

TEST(SvProgramsEndToEnd, TheMaintenanceClientConnectsReconnectsAndCarriesRequestsAndReports) {
  testsupport::Spec s = spec();
  s.net.namespaces = {"server"};
  s.net.veths = {{.name = "v0", .ns = "", .peer = "v1", .peer_ns = "server", .addrs = {"192.0.2.1/24"},
                  .peer_addrs = {"192.0.2.10/24"}}};
  // The first connection is closed by the server after a second; later ones stay open.
  s.net.daemons = {{.name = "server",
                    .ns = "server",
                    .argv = {"socat", "-d", "-d", "TCP4-LISTEN:9999,bind=192.0.2.10,reuseaddr,fork",
                             "SYSTEM:if [ -e {root}/tmp/held ]; then exec cat; else touch {root}/tmp/held; sleep 1; fi"},
                    .ready = "listening on"}};
  s.prepare = [](Topology &t) {
    t.write("etc/maintenance.conf", "maintenance_host=192.0.2.10\n");
    t.write("etc/zm_client.standin", "REPORTS=2:0908112233440102030405060707\n");
    t.write("tmp/.keep", "");
  };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  testsupport::Peer &vl = t.peer("vl_ctrl");

  menu.command("send MSG_MC_REQ class=2 inst=12 hex=01");
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=7 svc=12 vl=41 sender=sv_ctrl", nullptr, 30000));
  ASSERT_TRUE(shown(menu, {0, 0, 1})) << "not running, ready, connecting";
  ASSERT_TRUE(inds(menu, kMaint, {0, 1, 2}));
  const std::string client_log = t.path("hw/zm_client.log");
  EXPECT_NE(read_file(client_log).find("started: " + t.path("usr/sbin/zm_client")), std::string::npos);
  ASSERT_TRUE(t.wait_until([&] { return read_file(client_log).find("connect 192.0.2.10 9999") != std::string::npos; },
                           30000))
      << read_file(client_log);
  ASSERT_TRUE(shown(menu, {2})) << "connected";

  // The client's report: union bytes 2..5 turned for the menu, the slot in byte 5.
  Frame rep;
  ASSERT_TRUE(reports(menu, "MSG_MC_MAINTENANCE", kMaint, {2}, &rep));
  EXPECT_EQ(std::vector<uint8_t>(rep.body.begin() + 1, rep.body.begin() + 15),
            (std::vector<uint8_t>{9, 8, 0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5, 6, 0, 0}));

  // The server closes: not running, and after the pause a new connect.
  ASSERT_TRUE(shown(menu, {0}));
  ASSERT_TRUE(shown(menu, {1, 2}));
  EXPECT_EQ(count(read_file(client_log), "connect 192.0.2.10 9999"), 2u);

  // Request 6: twenty records from byte 22 whose first u32 reaches the client big-endian.
  std::vector<uint8_t> req(203, 0);
  req[0] = 6;
  for (size_t i = 1; i < req.size(); ++i) req[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> want(req);
  for (size_t r = 0; r < 20; ++r) std::reverse(want.begin() + 7 + 9 * r, want.begin() + 11 + 9 * r);
  menu.command("send MSG_MC_MAINTENANCE_REQ class=2 inst=12 len=203 hex@15=" + testsupport::hex(req));
  ASSERT_TRUE(t.wait_until([&] {
    return read_file(client_log).find("request 6 " + testsupport::hex(want)) != std::string::npos;
  }, 30000)) << read_file(client_log);
  // Request 14 is none the client takes.
  req[0] = 14;
  menu.command("send MSG_MC_MAINTENANCE_REQ class=2 inst=12 len=203 hex@15=" + testsupport::hex(req));
  ASSERT_TRUE(t.wait_log("unhandled MSG_CE_MAINTENANCE_REQ: 14", 30000));
  EXPECT_EQ(read_file(client_log).find("request 14"), std::string::npos);

  // A stop while connected: the disconnect, then SIGTERM, then the line.
  menu.command("send MSG_MC_REQ class=2 inst=12 hex=02");
  ASSERT_TRUE(t.wait_until([&] { return read_file(client_log).find("disconnect") != std::string::npos; }, 30000));
  ASSERT_TRUE(t.wait_until([&] { return read_file(client_log).find("SIGTERM") != std::string::npos; }, 30000))
      << read_file(client_log);
  ASSERT_TRUE(vl.expect("MSG_CC_COMMON ev=9 svc=12 vl=41", nullptr, 30000));
  ASSERT_TRUE(inds(menu, kMaint, {5}));
  EXPECT_TRUE(t.wait_until([&] { return pids_of(t, "bin/zm_client").empty(); }, 30000));
  expect_none_left(t, {"bin/zm_client"});
}

// The database's health answers 503, 503, 200.
TEST(SvProgramsEndToEnd, TheDatabaseRunsOnceHealthyAndIsStartedAgainAfterItsDeath) {
  testsupport::Spec s = spec();
  s.prepare = [](Topology &t) { t.write("etc/influxd.standin", "HEALTH=503,503,200\n"); };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  const std::string log = t.path("hw/influxd.log");

  menu.command("send MSG_MC_REQ class=2 inst=13 hex=01");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kDatabase, {14}));
  EXPECT_NE(read_file(log).find("started: influxd -config " + t.path("etc/influxdb/influxdb.conf")), std::string::npos)
      << read_file(log);
  EXPECT_EQ(count(read_file(log), "GET /health 503"), 2u) << read_file(log);
  EXPECT_EQ(count(read_file(log), "GET /health 200"), 1u) << read_file(log);

  // Its death: stopped for the menu, the service goes and comes again with a new database.
  std::vector<pid_t> first = pids_of(t, "bin/influxd");
  ASSERT_EQ(first.size(), 1u);
  kill(first[0], SIGKILL);
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kDatabase, {15}));
  ASSERT_TRUE(inds(menu, kDatabase, {4, 0, 1}));
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kDatabase, {14}));
  std::vector<pid_t> second = pids_of(t, "bin/influxd");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  menu.command("send MSG_MC_REQ class=2 inst=13 hex=02");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kDatabase, {15}));
  EXPECT_TRUE(t.wait_until([&] { return read_file(log).find("SIGQUIT") != std::string::npos; }, 30000));
  EXPECT_TRUE(t.wait_until([&] { return pids_of(t, "bin/influxd").empty(); }, 30000));
  expect_none_left(t, {"bin/influxd"});
}

// The database is Debian's influxd (influxdb 1.6.7) in the running appcore: it starts with the
// device's configuration file and takes line-protocol writes, but this version has no /health
// endpoint (it came with InfluxDB 1.8), so its health poll never gets 200: the service keeps
// starting, as the sub-service does with a database that never answers 200, until it is stopped;
// the stop ends the database with SIGQUIT.
TEST(SvProgramsEndToEnd, DebiansInfluxdbRunsButWithoutItsHealthEndpointTheServiceKeepsStarting) {
  if (access("/usr/bin/influxd", X_OK) != 0) GTEST_SKIP() << "no influxd (Debian package influxdb)";
  testsupport::Spec s = spec();
  s.prepare = [](Topology &t) {
    for (const char *link : {"bin/influxd", "usr/bin/influxd"}) {
      unlink(t.path(link).c_str());
      ASSERT_EQ(symlink("/usr/bin/influxd", t.path(link).c_str()), 0) << link;
    }
    const std::string db = t.path("var/lib/influxdb");
    t.write("etc/influxdb/influxdb.conf", "reporting-disabled = true\nbind-address = \"127.0.0.1:8088\"\n"
                                          "[meta]\n  dir = \"" + db + "/meta\"\n"
                                          "[data]\n  dir = \"" + db + "/data\"\n  wal-dir = \"" + db + "/wal\"\n"
                                          "[http]\n  bind-address = \"127.0.0.1:8086\"\n");
  };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  auto curl = [&t](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t.run(argv).out;
  };

  menu.command("send MSG_MC_REQ class=2 inst=13 hex=01");
  ASSERT_TRUE(inds(menu, kDatabase, {0, 1}));
  ASSERT_TRUE(t.wait_until([&] { return curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8086/ping"}) == "204"; },
                           30000));
  EXPECT_EQ(pids_of(t, "influxd -config " + t.path("etc/influxdb/influxdb.conf")).size(), 1u);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8086/health"}), "404");
  // The database itself works.
  EXPECT_NE(curl({"-XPOST", "http://127.0.0.1:8086/query", "--data-urlencode", "q=CREATE DATABASE longterm"})
                .find("statement_id"),
            std::string::npos);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-XPOST", "http://127.0.0.1:8086/write?db=longterm&precision=s",
                  "--data-binary", "vdsl,cyclic=1 Month=3 1700000000"}),
            "204");
  // Polled every second, never healthy: no "running" for the menu.
  EXPECT_FALSE(menu.take([](const Frame &f) { return f.dir == "RX" && f.name == "MSG_MC_SERVICE" && f.b(0) == 14; },
                         nullptr, 4000));

  menu.command("send MSG_MC_REQ class=2 inst=13 hex=02");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kDatabase, {15}));
  ASSERT_TRUE(inds(menu, kDatabase, {5}));
  EXPECT_TRUE(pids_of(t, "influxd -config").empty());
  expect_none_left(t, {"influxd -config"});
}

// Debian's dropbear reads its host keys from /etc/dropbear: the root's key shown there through an
// overlay of /etc in the test's own mount namespace, taken away at the end.
class EtcOverlay {
 public:
  explicit EtcOverlay(Topology &t) {
    const std::string up = t.path("etc_overlay/up"), work = t.path("etc_overlay/work");
    t.write("etc_overlay/up/dropbear/dropbear_ed25519_host_key",
            read_file(t.path("etc/dropbear/dropbear_ed25519_host_key")));
    mkdir(work.c_str(), 0700);
    const std::string opts = "lowerdir=/etc,upperdir=" + up + ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0) {
      why_ = std::string("no overlay of /etc: ") + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~EtcOverlay() {
    if (mounted_) umount2("/etc", MNT_DETACH);
  }
  const std::string &why() const { return why_; }

 private:
  bool mounted_ = false;
  std::string why_;
};

bool mounted(const std::string &path) {
  return read_file("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

TEST(SvProgramsEndToEnd, VncStartsRelayServerAndSshAndStopsThemInReverse) {
  if (access("/usr/sbin/dropbear", X_OK) != 0 || access("/usr/bin/websockify", X_OK) != 0) {
    GTEST_SKIP() << "no dropbear or websockify";
  }
  testsupport::Spec s = spec();
  s.menu = std::string(testsupport::kHandshake) + "device-config u16@116=258 u16@118=772\n" +
           s.menu.substr(std::string(testsupport::kHandshake).size());
  std::unique_ptr<EtcOverlay> etc;
  s.prepare = [&etc](Topology &t) { etc = std::make_unique<EtcOverlay>(t); };
  Topology t(s);
  if (!t.ok()) return;
  if (!etc->why().empty()) GTEST_SKIP() << etc->why();
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  const std::string qdx = t.path("hw/qdx.log");

  menu.command("send MSG_MC_REQ class=2 inst=9 hex=01");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kVnc, {1}));
  EXPECT_TRUE(mounted(t.path("home/www/vnc")));
  EXPECT_NE(read_file(t.path("home/www/vnc/vnc.html")).find("VNC"), std::string::npos);
  ASSERT_TRUE(t.wait_until([&] { return read_file(qdx).find("parameters ") != std::string::npos; }, 30000));
  // Display 0 and 0 as 1 and 1, the two u16 of the device record (0x0102, 0x0304) big-endian, then 1 and
  // the 64 bytes.
  EXPECT_NE(read_file(qdx).find("parameters 0101010203040100000000"), std::string::npos) << read_file(qdx);
  // The server's report reaches the menu with the slot in byte 5.
  Frame rep;
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kVnc, {0}, &rep));
  EXPECT_EQ(std::vector<uint8_t>(rep.body.begin() + 1, rep.body.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  testsupport::RunResult ssh;
  ASSERT_TRUE(t.wait_until([&] {
    ssh = t.run({"socat", "-T", "2", "-u", "TCP4:127.0.0.1:22", "STDOUT"}, "", 5000);
    return ssh.out.find("SSH-2.0-dropbear") != std::string::npos;
  }, 30000)) << ssh.out;
  testsupport::RunResult ws;
  ASSERT_TRUE(t.wait_until([&] {
    ws = t.run({"curl", "-si", "--max-time", "2", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                "http://127.0.0.1:6900/"},
               "", 5000);
    return ws.out.find("HTTP/1.1 101") != std::string::npos;
  }, 30000)) << ws.out;

  // Stop: the SSH server and the mount first, then the VNC server by SIGQUIT, the relay last.
  menu.command("send MSG_MC_REQ class=2 inst=9 hex=02");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kVnc, {2}));
  ASSERT_TRUE(inds(menu, kVnc, {5}));
  EXPECT_FALSE(mounted(t.path("home/www/vnc")));
  EXPECT_NE(access(t.path("home/www/vnc").c_str(), F_OK), 0) << "the folder is gone";
  EXPECT_NE(read_file(qdx).find("SIGQUIT"), std::string::npos);
  for (const char *p : {"dropbear", "websockify", "bin/qdx"}) EXPECT_TRUE(pids_of(t, p).empty()) << p;
  expect_none_left(t, {"dropbear", "websockify", "bin/qdx"});
}

// The web server (slot 11) is Debian's Apache, started by the running appcore with the device's
// configuration (sim/bin/apache_httpd): the configured login guards the tree through the password
// file that Apache's htdigest made, a new password takes effect with the reload, the stop takes the
// login files away.
TEST(SvProgramsEndToEnd, TheWebServerIsApacheBehindTheConfiguredDigestLogin) {
  if (access("/usr/sbin/apache2", X_OK) != 0 || access("/usr/bin/htdigest", X_OK) != 0) {
    GTEST_SKIP() << "no apache2 or htdigest (apache2-utils)";
  }
  constexpr int kWeb = 11;
  testsupport::Spec s = spec("item WEB_SERVER_CONFIGURATION_ID u8@1=1 str@2=tech str@52=s3cret\n");
  s.prepare = [](Topology &t) {
    t.write("home/www/index.html", "device\n");
    t.write("home/www/zcn/a.zcn", "conf\n");
    // The server reads the tree as its own user.
    for (const char *d : {"", "home", "home/www", "home/www/zcn"}) chmod(t.path(d).c_str(), 0755);
  };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  auto code = [&t](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-m", "5", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return t.run(argv).out;
  };
  const std::string url = "http://127.0.0.1/";

  menu.command("send MSG_MC_REQ class=2 inst=11 hex=01");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kWeb, {8}));
  ASSERT_TRUE(t.wait_until([&] { return code({url}) == "401"; }, 30000))
      << read_file(t.path("var/log/apache2/error.log"));
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", url}), "200");
  EXPECT_EQ(code({"--digest", "-u", "tech:wrong", url}), "401");
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", "-X", "PUT", "-d", "x", url + "new.txt"}), "403");
  EXPECT_EQ(code({url + "zcn/a.zcn"}), "401");
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", url + "zcn/a.zcn"}), "200");
  struct stat st {};
  ASSERT_EQ(stat(t.path("home/.htpasswd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  if (const group *web = getgrnam("www-data")) EXPECT_EQ(st.st_gid, web->gr_gid);
  EXPECT_TRUE(pids_of(t, "s3cret").empty()) << "the password on a command line";
  EXPECT_EQ(t.log().find("s3cret"), std::string::npos);

  // A new password: the files anew and Apache's graceful restart; the old password no longer works.
  menu.command("list seq=6");
  menu.command("item WEB_SERVER_CONFIGURATION_ID u8@1=1 str@2=tech str@52=n3w");
  menu.command("send-list");
  ASSERT_TRUE(menu.check("expect-list-ack"));
  menu.command("send MSG_MC_SERVICE_REQ class=2 inst=11 hex=04");
  EXPECT_TRUE(t.wait_until([&] { return code({"--digest", "-u", "tech:n3w", url}) == "200"; }, 30000));
  EXPECT_EQ(code({"--digest", "-u", "tech:s3cret", url}), "401");

  menu.command("send MSG_MC_REQ class=2 inst=11 hex=02");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kWeb, {9}));
  ASSERT_TRUE(inds(menu, kWeb, {5}));
  for (const char *f : {"home/.htpasswd", "home/www/.htaccess", "home/www/zcn/.htaccess"}) {
    EXPECT_NE(access(t.path(f).c_str(), F_OK), 0) << f;
  }
  expect_none_left(t, {"apache2"});
}

// Killing the application leaves none of its programs behind, not even a client that ignores SIGTERM.
TEST(SvProgramsEndToEnd, TheProgramsEndWithTheApplication) {
  testsupport::Spec s = spec();
  s.prepare = [](Topology &t) {
    t.write("etc/maintenance.conf", "maintenance_host=192.0.2.10\n");
    t.write("etc/zm_client.standin", "IGNORE=TERM\n");
  };
  Topology t(s);
  if (!t.ok()) return;
  testsupport::Menu &menu = t.menu();
  ASSERT_TRUE(configured(menu));
  menu.command("send MSG_MC_REQ class=2 inst=12 hex=01");
  menu.command("send MSG_MC_REQ class=2 inst=13 hex=01");
  ASSERT_TRUE(reports(menu, "MSG_MC_SERVICE", kDatabase, {14}));
  ASSERT_TRUE(inds(menu, kMaint, {0, 1, 2}));
  ASSERT_FALSE(pids_of(t, "bin/zm_client").empty());
  kill(t.pid(), SIGKILL);
  EXPECT_TRUE(t.wait_until([&] { return pids_of(t, "bin/zm_client").empty() && pids_of(t, "bin/influxd").empty(); }, 30000))
      << "stand-ins outlived the application";
  EXPECT_NE(read_file(t.path("hw/zm_client.log")).find("its owner ended"), std::string::npos);
}

}  // namespace
