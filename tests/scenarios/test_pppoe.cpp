// Scenario 7: a PPPoE line. The access concentrator at the far end of eth0 is Debian's
// pppoe-server; the PPPoE discovery runs for real against it. This kernel has no PPP, so the
// session after the discovery is the pppd stand-in's (sim/pppd), whose far end is a tun device in
// the ISP's namespace; where the kernel has PPP, a second test runs Debian's pppd on both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr unsigned kLine = 3;
constexpr const char *kBras = "10.67.15.1", *kOwn = "10.67.15.2";

// pppoe-server makes itself a daemon: it runs in a PID namespace of its own that ends with the
// topology. Its sessions' program is the one given (/bin/false: no PPP here).
testsupport::Daemon pppoe_server(const std::string &session_program, const std::string &more = "") {
  return {.name = "isp-pppoe",
          .ns = "isp",
          .argv = {"unshare", "--pid", "--fork", "--kill-child", "bash", "-c",
                   std::string("/usr/sbin/pppoe-server -I e1peer -C ABCT01 -S isp -L ") + kBras + " -R " + kOwn +
                       " -N 4 -q " + session_program + " " + more + " && exec sleep infinity"}};
}

testsupport::Spec spec(const testsupport::Daemon &server) {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {})};
  far.daemons = {server};
  return device_spec(far);
}

// End point on eth0 (PPPoE discovery timeout 5 s); line 3 a PPP line with PPP profile 0 (its
// account).
const std::vector<std::string> kItems = {
    "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0 u16@17=5",
    "IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=6 u8@0=1",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@0=0",
    "PPP_PROFILE_CONFIGURATION_ID index=0 sig=0 str@0=user@example.net str@101=secret",
};

// The PPP trace's packet report of the line with that code and direction.
Want packet(int code, int direction) {
  return {"MSG_MC_COMMON_PPP packet " + std::to_string(code) + "/" + std::to_string(direction), [=](const Frame &f) {
            return f.dir == "RX" && f.name == "MSG_MC_COMMON_PPP" && f.inst == kLine && f.b(0) == 0 &&
                   f.b(1) == code && f.b(2) == direction;
          }};
}

bool pppoe_server_listens(Topology &t) {
  return t.wait_until([&] { return t.run({"cat", "/proc/net/packet"}, "isp").out.find('\n') <
                                   t.run({"cat", "/proc/net/packet"}, "isp").out.rfind('\n'); });
}

TEST(Scenario, PppoeDiscoveryWithTheConcentrator) {
  if (access("/usr/sbin/pppoe-server", X_OK) != 0) GTEST_SKIP() << "pppoe-server (Debian's pppoe) is not installed";
  Device d(spec(pppoe_server("/bin/false")));
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(pppoe_server_listens(t));
  if (open("/dev/ppp", O_RDWR) < 0) {
    std::printf("[ NOTE     ] this kernel has no PPP (/dev/ppp): the session after the real discovery is the pppd "
                "stand-in's\n");
  }
  // A process of the ISP's namespace names it for the far end of the session.
  const pid_t isp = t.start("isp-holder", {"sleep", "600"}, "isp");
  ASSERT_GT(isp, 0);
  t.write("etc/ppp/scenario.3", std::string("pppoe\n") + "log sent [LCP ConfReq id=0x1 <mru 1492>]\n" +
                                    "log rcvd [PAP AuthAck id=0x1 \"\"]\n" + "connection ABCT01 7\n" + "up " + kOwn +
                                    " " + kBras + " 198.51.100.53 198.51.100.54\n" + "peer /proc/" +
                                    std::to_string(isp) + "/ns/net bras3\n" + "wait\n");
  ASSERT_TRUE(d.configure(kItems));
  const Os before = os(t);

  d.say("the data service with the PPPoE line 3");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  // The discovery (PADI sent, PADO received, PADR sent, PADS received), the session's packets, the
  // connection record with the concentrator's name, IPv4 in use, the line active.
  ASSERT_TRUE(d.sequence(from, {packet(6, 0), packet(7, 1), packet(8, 0), packet(9, 1), packet(10, 0), packet(22, 1),
                                vl_frame("MSG_MC_COMMON_PPP", kLine, 1), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kLine, 0), ind(kVl, kLine, 1), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 0), ind(kService, kData, 1), ind(kService, kData, 2)}));
  Frame connection;
  ASSERT_TRUE(d.first(from, vl_frame("MSG_MC_COMMON_PPP", kLine, 1), &connection));
  EXPECT_EQ(text_at(connection, 1, 6), "ABCT01");
  EXPECT_EQ(text_at(connection, 103, 100), "user@example.net");
  EXPECT_NE(testsupport::read_file(t.path("home/vl_id__03/xmd35log.txt")).find("pppoe: PADO rcvd from ABCT01"),
            std::string::npos);

  // The session's interface with both addresses, the default route over it, both ends reach each
  // other.
  const std::string addr = t.run({"ip", "-o", "-4", "addr", "show", "dev", "ppp3"}).out;
  EXPECT_NE(addr.find(std::string("inet ") + kOwn + " peer " + kBras), std::string::npos) << addr;
  EXPECT_EQ(t.run({"ping", "-c", "1", "-W", "2", kBras}).status, 0);
  EXPECT_EQ(t.run({"ping", "-c", "1", "-W", "2", kOwn}, "isp").status, 0);
  EXPECT_TRUE(runs(t, "pppd file"));

  d.say("the data service and the physical line are stopped: pppd ends, its session with it");
  const size_t down = d.mark();
  ASSERT_TRUE(d.stop(kData));
  ASSERT_TRUE(d.sequence(down, {ind(kVl, kLine, 4), vl_frame("MSG_MC_COMMON_PPP", kLine, 4), ind(kVl, kLine, 5)}));
  ASSERT_TRUE(d.sequence(down, {ind(kService, kData, 4), ind(kService, kData, 5)}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

// Why Debian's pppd cannot run both ends of a session here, or "" when it can: the kernel's PPP
// (the character device "ppp" of /proc/devices) and the programs.
std::string no_real_ppp() {
  if (testsupport::read_file("/proc/devices").find(" ppp\n") == std::string::npos) {
    return "this kernel has no PPP (no ppp device in /proc/devices, no /dev/ppp)";
  }
  for (const char *f : {"/usr/sbin/pppd", "/usr/sbin/pppoe-server", "/usr/lib/pppd/2.4.9/rp-pppoe.so"}) {
    if (access(f, F_OK) != 0) return std::string(f) + " is not installed";
  }
  return "";
}

// Debian's pppd on both ends: the concentrator's sessions run it with the account of the line's
// PPP profile (its files in a folder of the root bound over /etc/ppp for it alone); the device's
// pppd is Debian's too, with its plugin where the device's options file names it, and the
// system's call-back scripts where pppd runs them. (Disabled until the call-back scripts take what
// Debian's pppd gives them.)
TEST(Scenario, DISABLED_PppoeWithDebiansPppdOnBothEnds) {
  const std::string why = no_real_ppp();
  if (!why.empty()) GTEST_SKIP() << why;
  testsupport::Daemon server = pppoe_server("/usr/sbin/pppd", "-O /etc/ppp/pppoe-server-options");
  server.binds = {{"{root}/isp-ppp", "/etc/ppp"}};
  testsupport::Spec s = spec(server);
  also_prepare(s, [](Topology &t) {
    t.write("isp-ppp/options", "");
    t.write("isp-ppp/pppoe-server-options", "require-pap\nms-dns 198.51.100.53\nlcp-echo-interval 10\n");
    t.write("isp-ppp/pap-secrets", "\"user@example.net\" * \"secret\" *\n");
    chmod(t.path("isp-ppp/pap-secrets").c_str(), 0600);
    // The device's pppd: Debian's, its plugin at the path of the options file, the system's
    // scripts at /etc/ppp (in the test's own mount namespace).
    unlink(t.path("bin/pppd").c_str());
    ASSERT_EQ(symlink("/usr/sbin/pppd", t.path("bin/pppd").c_str()), 0);
    ASSERT_EQ(t.run({"cp", "-a", "/usr/lib/pppd/.", t.path("pppd-plugins")}).status, 0);
    ASSERT_EQ(symlink("2.4.9/rp-pppoe.so", t.path("pppd-plugins/rp-pppoe.so").c_str()), 0);
    ASSERT_EQ(mount(t.path("pppd-plugins").c_str(), "/usr/lib/pppd", nullptr, MS_BIND, nullptr), 0);
    t.write("etc/ppp/options", "");
    ASSERT_EQ(mount(t.path("etc/ppp").c_str(), "/etc/ppp", nullptr, MS_BIND, nullptr), 0);
  });
  Device d(s);
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(pppoe_server_listens(t));
  ASSERT_TRUE(d.configure(kItems));
  const Os before = os(t);
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  ASSERT_TRUE(d.sequence(from, {packet(6, 0), packet(7, 1), packet(8, 0), packet(9, 1), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 2)}));
  const std::string addr = t.run({"ip", "-o", "-4", "addr", "show", "dev", "ppp3"}).out;
  EXPECT_NE(addr.find(std::string("inet ") + kOwn + " peer " + kBras), std::string::npos) << addr;
  EXPECT_EQ(t.run({"ping", "-c", "1", "-W", "2", kBras}).status, 0);
  const size_t down = d.mark();
  ASSERT_TRUE(d.stop(kData));
  ASSERT_TRUE(d.sequence(down, {ind(kVl, kLine, 5), ind(kService, kData, 5)}));
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
