// The line modules that run programs, in the real appcore inside a network and mount namespace of
// the test's own, kpeer playing sv_ctrl and the lower processes:
//   - MAC announcing on VL 20 with the real arping, watched by tcpdump on the far end of the line;
//   - NTP with the ntpclient stand-in asking a real chronyd (which never touches a clock) in "isp";
//   - the VPN client with the vpnc stand-in, which runs the module's script for real: the device's
//     ip (/usr/appl/ip, the sandbox root's folder bound there) and msg2appl.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "line_topology.h"
#include "support/command_lines.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

using testsupport::read_file;

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

unsigned mode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The line record: a.b.c.d/24 via a.b.c.1 on the interface.
std::string line_record(const std::string &ifname, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t v4[] = {d, c, b, a, 0, 255, 255, 255, 1, c, b, a};  // first octet last
  std::copy(std::begin(v4), std::end(v4), u.begin() + 6);
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

// Ethernet access in router mode with the switch for NTP, cloud services and MAC announcing on,
// and the items given.
testing::AssertionResult configure(Topology &t, std::vector<std::string> more) {
  std::vector<std::string> items = {"ACCESS_SELECTED_PROFILE_ID u8@0=3", "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3",
                                    "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@16=1"};
  items.insert(items.end(), more.begin(), more.end());
  return vltest::configure(t, items);
}

// The programs of a name the application ran, as their argument vectors.
std::vector<std::vector<std::string>> runs_of(Topology &t, const std::string &program) {
  std::vector<std::vector<std::string>> out;
  for (const auto &argv : testsupport::read_command_log(t.path("commands.log"))) {
    if (!argv.empty() && argv[0] == program) out.push_back(argv);
  }
  return out;
}

// The process of the application that runs a program (its title is the program's name), 0 none.
pid_t process_running(Topology &t, const std::string &program) {
  for (const testsupport::ProcInfo &p : t.processes()) {
    if (p.title == program) return p.pid;
  }
  return 0;
}

// The state letter of /proc/PID/stat ('T' stopped, 'Z' ended), 0 when the process is gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto rp = stat.rfind(')');
  return rp == std::string::npos || rp + 2 >= stat.size() ? 0 : stat[rp + 2];
}

bool signal_pending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    }
  }
  return false;
}

// The line's stop: sv_ctrl's request, ip_ctrl (which confirmed the line) gets it and answers.
testing::AssertionResult stop_line(Topology &t, int svc, int vl) {
  const std::string at = " svc=" + std::to_string(svc) + " vl=" + std::to_string(vl);
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=9" + at + " len=1986");
  testing::AssertionResult down = t.peer("ip_ctrl").expect_next("MSG_CC_COMMON ev=9 vl=" + std::to_string(vl));
  if (!down) return down;
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=10" + at + " len=2");
  return t.peer("sv_ctrl").expect_next("MSG_CC_COMMON ev=10" + at);
}

// ---------------------------------------------------------------- MAC announcing

// -b: the target hardware address is the broadcast one too.
constexpr const char *kArp = "Request who-has 192.0.2.255 (ff:ff:ff:ff:ff:ff) tell 192.0.2.255";

testsupport::Spec mac_spec(std::vector<std::string> env = {}) {
  testsupport::Veth v0 = vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24");
  v0.mac = "02:00:5e:00:00:14";
  testsupport::Spec s = vltest::line_topology({v0});
  s.net.daemons = {{"tcpdump", "isp", {"tcpdump", "-l", "-n", "-e", "-i", "p0", "arp"}, "listening on"}};
  s.env = std::move(env);
  return s;
}

const std::vector<std::string> kGratuitousArp = {"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=2 u8@23=1"};

// How often the menu heard VL 20 is active.
size_t times_active(Topology &t) {
  size_t n = 0;
  for (const Frame &f : t.menu().frames()) n += f.dir == "RX" && f.name == "MSG_MC_IND" && f.inst == 20 && f.b(0) == 2;
  return n;
}

size_t arps(Topology &t) { return count_of(read_file(t.path("tcpdump.log")), kArp); }

TEST(VlMacAnnouncing, AnnouncesTwoSecondsAfterTheConfirmationAndStops) {
  Topology t(mac_spec());
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, kGratuitousArp));
  const std::string record = line_record("v0", 192, 0, 2, 10);

  // The announcement: one unsolicited ARP for the subnet's broadcast address from v0's MAC, no
  // sooner than 2 s after the confirmation; then the line is active.
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=0 vl=20 len=1986");
  ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_CC_COMMON ev=7 svc=0 vl=20"));
  const auto confirmed = std::chrono::steady_clock::now();
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=0 vl=20 hex@16=" + record);
  ASSERT_TRUE(t.wait_until([&] { return arps(t) == 1; })) << read_file(t.path("tcpdump.log"));
  EXPECT_GE(std::chrono::steady_clock::now() - confirmed, std::chrono::milliseconds(1900));
  EXPECT_NE(read_file(t.path("tcpdump.log")).find("02:00:5e:00:00:14 > ff:ff:ff:ff:ff:ff"), std::string::npos)
      << read_file(t.path("tcpdump.log"));
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_IND" && f.inst == 20 && f.b(0) == 2; }));
  EXPECT_EQ(runs_of(t, "arping"),
            (std::vector<std::vector<std::string>>{{"arping", "-q", "-b", "-U", "-c", "1", "-I", "v0", "192.0.2.255"}}));

  // A stop between two runs: at once, and no arping after it.
  ASSERT_TRUE(stop_line(t, 0, 20));
  EXPECT_EQ(runs_of(t, "arping").size(), 1u);

  // A stop while arping runs (held stopped here, so that it surely runs): SIGTERM to it, and the
  // line goes down only once it ended. arping runs for a second; a loaded machine may let the test
  // see it only after its end: the line is stopped and started again then.
  // A SIGSTOP that reaches arping while it is already ending holds nothing (the signals to an
  // ending process are dropped): only an arping seen stopped counts.
  pid_t arping = 0;
  for (int attempt = 0; attempt < 5 && arping == 0; ++attempt) {
    t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=0 vl=20 len=1986");
    ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_CC_COMMON ev=7 svc=0 vl=20"));
    t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=0 vl=20 hex@16=" + record);
    const size_t active = times_active(t);
    pid_t seen = 0;
    ASSERT_TRUE(t.wait_until([&] {
      const pid_t p = process_running(t, "arping");
      if (p > 0 && kill(p, SIGSTOP) == 0) seen = p;
      return seen > 0 || times_active(t) > active;
    }));
    char state = 0;
    if (seen > 0) {
      ASSERT_TRUE(t.wait_until([&] { return (state = state_of(seen)) == 'T' || state == 'Z' || state == 0; }));
    }
    if (state == 'T') {
      arping = seen;
    } else {
      ASSERT_TRUE(t.wait_until([&] { return times_active(t) > active; }));
      ASSERT_TRUE(stop_line(t, 0, 20));
    }
  }
  ASSERT_GT(arping, 0) << "arping never seen running";
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=9 svc=0 vl=20 len=1986");
  EXPECT_TRUE(t.wait_until([&] { return signal_pending(arping, SIGTERM); })) << "no SIGTERM for arping";
  EXPECT_TRUE(t.peer("ip_ctrl").quiet(testsupport::Match("MSG_CC_COMMON ev=9 vl=20"), 500));
  kill(arping, SIGCONT);
  ASSERT_TRUE(t.peer("ip_ctrl").expect_next("MSG_CC_COMMON ev=9 vl=20"));
}

// The announcement is repeated every 60 seconds while the line is up, the first one 2 s after the
// confirmation. The timer service runs four times faster here: the period is 15 s of real time.
TEST(VlMacAnnouncing, RepeatsEverySixtySeconds) {
  constexpr int kScale = 4;
  Topology t(mac_spec({"APPCORE_TIME_SCALE=" + std::to_string(kScale)}));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, kGratuitousArp));
  ASSERT_TRUE(vltest::bring_up(t, 0, 20, line_record("v0", 192, 0, 2, 10)));
  ASSERT_EQ(arps(t), 1u);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.wait_until([&] { return arps(t) == 2; }, 90000 / kScale)) << read_file(t.path("tcpdump.log"));
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(55000 / kScale));
  EXPECT_EQ(runs_of(t, "arping").size(), 2u);
}

// ---------------------------------------------------------------- NTP

struct NtpCase {
  const char *what;
  bool server;              // chronyd answers on the far end of v0
  const char *address;      // the time server 192.0.2.<address>
  std::vector<std::string> env;
  size_t runs;              // ntpclient runs after VL 0 and VL 1 came up: 1 while VL 0 keeps NTP
  const char *log;
};

void PrintTo(const NtpCase &c, std::ostream *os) { *os << c.what; }

class VlNtp : public testing::TestWithParam<NtpCase> {};

// Two lines, v0 192.0.2.10/24 and v1 198.51.100.10/24; with a server, chronyd answers at 192.0.2.1.
testsupport::Spec ntp_spec(bool server, std::vector<std::string> env = {}) {
  testsupport::Spec s = vltest::line_topology(
      {vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24"), vltest::line("v1", "198.51.100.10/24", "198.51.100.1/24")});
  s.env = std::move(env);
  if (server) {
    s.net.daemons = {{"chronyd", "isp", {"chronyd", "-x", "-d", "-u", "root", "-f", "{root}/etc/chrony.conf"}, "starting"}};
  }
  const auto bind_tables = s.prepare;
  s.prepare = [bind_tables](Topology &t) {
    bind_tables(t);
    t.write("etc/chrony.conf", "local stratum 8\nallow all\ncmdport 0\npidfile " + t.path("var/run/chronyd.pid") +
                                   "\ndriftfile " + t.path("var/run/chrony.drift") + "\n");
  };
  return s;
}

TEST_P(VlNtp, OneLineRunsNtpAndAFailedRunLeavesItToTheNext) {
  const NtpCase &c = GetParam();
  Topology t(ntp_spec(c.server, c.env));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, {std::string("DATE_TIME_CONFIGURATION_ID u8@0=1 u8@10=0 u8@11=") + c.address +
                            " u8@12=2 u8@13=0 u8@14=192"}));
  ASSERT_TRUE(vltest::bring_up(t, 0, 0, line_record("v0", 192, 0, 2, 10)));
  const std::string host = std::string("-h192.0.2.") + c.address;
  EXPECT_EQ(runs_of(t, "ntpclient"), (std::vector<std::vector<std::string>>{{"ntpclient", "-c1", "-i5", host, ""}}));
  if (c.log != nullptr) {
    EXPECT_TRUE(t.wait_log(c.log));
  }
  ASSERT_TRUE(vltest::bring_up(t, 1, 1, line_record("v1", 198, 51, 100, 10)));
  EXPECT_EQ(runs_of(t, "ntpclient").size(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, VlNtp,
    testing::Values(NtpCase{"answers", true, "1", {}, 1, nullptr}, NtpCase{"none", false, "1", {}, 2, nullptr},
                    // The program hangs (no host answers): stopped by the guard, scaled to 1 s here.
                    NtpCase{"silent", false, "99", {"APPCORE_TIME_SCALE=5"}, 2, "ntpclient did not end within 5 s: stopped"}),
    [](const testing::TestParamInfo<NtpCase> &i) { return std::string(i.param.what); });

// A line whose module selection fails (its remote management is locked) runs no module: NTP, which
// the selection took for it first, goes to the next line that comes up.
TEST(VlNtpOwner, ALineThatFailsAtSelectionLeavesNtpToTheNextLine) {
  Topology t(ntp_spec(true));
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, {"DATE_TIME_CONFIGURATION_ID u8@0=1 u8@10=0 u8@11=1 u8@12=2 u8@13=0 u8@14=192",
                            "TR069_LOCK_CONFIGURATION_TYPE_ID u8@0=1",
                            "VIRTUAL_PROFILE_CONFIGURATION_ID index=0 sig=19 u8@0=1"}));
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=0 vl=0 len=1986");
  ASSERT_TRUE(t.peer("pptp_ctrl").expect("MSG_CC_COMMON ev=7 svc=0 vl=0"));
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=0 vl=0 hex@16=" + line_record("v0", 192, 0, 2, 10));
  ASSERT_TRUE(t.peer("sv_ctrl").expect("MSG_CC_COMMON ev=11 svc=0 vl=0 be32@16=6"));
  EXPECT_TRUE(t.menu().take([](const Frame &f) { return f.name == "MSG_MC_VL_TR069_IND" && f.inst == 0 && f.b(0) == 0 && f.b(2) == 11; }));
  EXPECT_TRUE(runs_of(t, "ntpclient").empty());
  ASSERT_TRUE(stop_line(t, 0, 0));

  ASSERT_TRUE(vltest::bring_up(t, 1, 1, line_record("v1", 198, 51, 100, 10)));
  EXPECT_EQ(runs_of(t, "ntpclient"),
            (std::vector<std::vector<std::string>>{{"ntpclient", "-c1", "-i5", "-h192.0.2.1", ""}}));
}

// ---------------------------------------------------------------- VPN client

// The device's programs folder of the sandbox root at /usr/appl, where the tunnel script finds ip:
// /usr of this mount namespace gets a layer of its own (kept in memory) that holds the mount point.
void bind_device_programs(Topology &t) {
  const std::string layer = t.path("usr-layer");
  mkdir(layer.c_str(), 0700);
  if (mount("tmpfs", layer.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    ADD_FAILURE() << "no tmpfs for the /usr layer";
    return;
  }
  mkdir((layer + "/upper").c_str(), 0755);
  mkdir((layer + "/work").c_str(), 0755);
  const std::string options = "lowerdir=/usr,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
  if (mount("overlay", "/usr", "overlay", 0, options.c_str()) != 0 || mkdir("/usr/appl", 0755) != 0 ||
      mount(t.path("usr/appl").c_str(), "/usr/appl", nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "cannot bind the root's usr/appl over /usr/appl";
  }
}

// Takes the layer and the mounts of bind_device_programs away again before the topology removes
// its root.
struct DevicePrograms {
  explicit DevicePrograms(Topology &t) : layer(t.path("usr-layer")) {}
  ~DevicePrograms() {
    for (const std::string &m : {std::string("/usr/appl"), std::string("/usr"), layer}) umount2(m.c_str(), MNT_DETACH);
  }
  std::string layer;
};

// VL 23's management profile 0 with the VPN switch on: the gateway, local port 4500 (bytes 94 11),
// the IPsec group and the Xauth account.
std::vector<std::string> vpn_items(const std::string &gateway, const std::string &password_hex) {
  return {"MANAGEMENT_INTERFACE_CONFIGURATION_ID u8@22=0",
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=4 u8@0=1",
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=5 " + gateway,
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=6 u8@0=0x94 u8@1=0x11",
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=7 str@0=zelvo-group",
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=8 str@0=group-secret",
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=9 str@0=tech",
          "MANAGEMENT_PROFILE_CONFIGURATION_ID index=0 sig=10 hex@0=" + password_hex};
}
const std::string kGatewayV4 = "u8@0=0 u8@1=1 u8@2=2 u8@3=0 u8@4=192";  // 192.0.2.1
const std::string kPassword = "70617373776f726400";                      // "password"

testsupport::Spec vpn_spec(const std::string &peer) {
  testsupport::Spec s = vltest::line_topology({vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24")});
  s.env = {"APPCORE_TIME_SCALE=2"};  // the 10-second restart in 5
  const auto bind_tables = s.prepare;
  s.prepare = [bind_tables, peer](Topology &t) {
    bind_tables(t);
    bind_device_programs(t);
    t.write("etc/vpnc/peer", peer);
  };
  return s;
}

bool vpn_report(const Frame &f, int state) { return f.name == "MSG_MC_COMMON_VL" && f.inst == 23 && f.b(0) == 2 && f.b(1) == state; }

size_t vpnc_starts(Topology &t) { return count_of(read_file(t.path("var/log/vpnc.log")), ": started: "); }

std::string script_text() {
  return "#!/bin/sh\n"
         "IPROUTE=/usr/appl/ip\n"
         "case \"$reason\" in\n"
         "         pre-init)\n"
         "         ;;\n"
         "         connect)\n"
         "           INTERNAL_IP4_PREFIX=$(echo $INTERNAL_IP4_ADDRESS | sed -e's/\\.[0-9]\\+$//')\n"
         "           $IPROUTE link set dev \"$TUNDEV\" up mtu 1024\n"
         "           $IPROUTE addr add \"$INTERNAL_IP4_ADDRESS/255.255.255.0\" peer \"$INTERNAL_IP4_ADDRESS\" dev \"$TUNDEV\"\n"
         "           $IPROUTE route replace \"$INTERNAL_IP4_PREFIX.0/255.255.255.0\" dev \"$TUNDEV\"\n"
         "           $IPROUTE route flush cache\n"
         "           msg2appl \"VL-VPN-connect\" \"23\" \"$INTERNAL_IP4_ADDRESS\" \"$VPNGATEWAY\" \"$INTERNAL_IP6_ADDRESS\"         ;;\n"
         "         reconnect)\n"
         "           msg2appl \"VL-VPN-reconnect\" \"23\"         ;;\n"
         "         disconnect)\n"
         "           msg2appl \"VL-VPN-disconnect\" \"23\"         ;;\n"
         "         *)\n"
         "         ;;\n"
         "esac\n"
         "exit 0\n";
}

std::string config_text(Topology &t, const std::string &gateway, const std::string &password) {
  return "IPSec gateway  " + gateway +
         "\n"
         "Local Addr 192.0.2.10\n"
         "Local Port 4500\n"
         "IPSec ID  zelvo-group\n"
         "IPSec secret  group-secret\n"
         "Xauth username tech\n"
         "Xauth password " +
         password +
         "\n"
         "Script " +
         t.path("home/vl_id__23/vpnc-script") +
         "\n"
         "IKE DH Group dh2\n"
         "Perfect Forward Secrecy nopfs\n"
         "NAT Traversal Mode force-natt\n"
         "DPD Idle timeout (our side) 10\n"
         "Interface name tun0\n"
         "No Detach\n";
}

TEST(VlVpnClient, TunnelComesUpIsReportedAndRestartsAfterItsEnd) {
  Topology t(vpn_spec("INTERNAL_IP4_ADDRESS=10.8.0.2\n"));
  DevicePrograms programs(t);
  if (!t.ok()) return;
  // A password with a line break: only its first line is taken.
  ASSERT_TRUE(configure(t, vpn_items(kGatewayV4, "706173730a6d6f726500")));
  ASSERT_TRUE(vltest::bring_up(t, 10, 23, line_record("v0", 192, 0, 2, 10)));

  // The files, the owner's alone; the script runnable by everyone.
  EXPECT_EQ(read_file(t.path("home/vl_id__23/vpnc.conf")), config_text(t, "192.0.2.1", "pass"));
  EXPECT_EQ(read_file(t.path("home/vl_id__23/vpnc-script")), script_text());
  EXPECT_EQ(mode_of(t.path("home/vl_id__23")), 0700u);
  EXPECT_EQ(mode_of(t.path("home/vl_id__23/vpnc.conf")), 0600u);
  EXPECT_EQ(mode_of(t.path("home/vl_id__23/vpnc-script")), 0755u);
  EXPECT_EQ(t.log().find("group-secret"), std::string::npos) << "a secret in the log";

  // The script set the tunnel up through /usr/appl/ip and reported it: state 0, IPv4 only, the
  // internal address and the gateway (first octet last), no IPv6.
  const std::string link = t.run({"ip", "-o", "link", "show", "dev", "tun0"}).out;
  EXPECT_NE(link.find("mtu 1024"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  const std::string addr = t.run({"ip", "-o", "-4", "addr", "show", "dev", "tun0"}).out;
  EXPECT_NE(addr.find("inet 10.8.0.2/"), std::string::npos) << addr;
  const std::string route = t.run({"ip", "route", "show", "10.8.0.0/24"}).out;
  EXPECT_NE(route.find("dev tun0"), std::string::npos) << route;
  Frame up;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 0); }, &up));
  std::vector<uint8_t> expected(43, 0);
  expected[0] = 2;
  const uint8_t addresses[] = {2, 0, 8, 10, 1, 2, 0, 192};
  std::copy(std::begin(addresses), std::end(addresses), expected.begin() + 3);
  EXPECT_EQ(up.body, expected);

  // The tunnel is lost: the script's report and vpnc's end each tell the menu; vpnc runs again
  // 10 s later and connects.
  t.write("etc/vpnc/lost", "");
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 1); }));
  Frame ended;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 1); }, &ended));
  const auto lost = std::chrono::steady_clock::now();
  std::vector<uint8_t> disconnected(43, 0);
  disconnected[0] = 2;
  disconnected[1] = 1;
  EXPECT_EQ(ended.body, disconnected);
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 0); }, nullptr, 3 * testsupport::kWaitMs));
  EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(4500));
  EXPECT_EQ(vpnc_starts(t), 2u);

  // A gateway that refuses: vpnc ends at once (the script's report, then two ends); a stop during
  // the wait for the next start is at once, and no vpnc starts after it.
  t.write("etc/vpnc/peer", "FAIL=1\n");
  t.write("etc/vpnc/lost", "");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 1); }, nullptr, 3 * testsupport::kWaitMs)) << i;
  }
  EXPECT_EQ(count_of(read_file(t.path("var/log/vpnc.log")), "refused"), 1u);
  ASSERT_TRUE(stop_line(t, 10, 23));
  t.pump(6000);
  EXPECT_EQ(vpnc_starts(t), 3u);
}

// An IPv6 gateway: in brackets in the file; its 39-character text reaches the menu whole (the report
// carries no internal address: byte 17 is 5).
TEST(VlVpnClient, Ipv6GatewayOfThirtyNineCharactersReachesTheMenuWhole) {
  Topology t(vpn_spec(""));
  DevicePrograms programs(t);
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, vpn_items("u8@0=1 hex@5=fd123456789abcdef0123456789abcde", kPassword)));
  ASSERT_TRUE(vltest::bring_up(t, 10, 23, line_record("v0", 192, 0, 2, 10)));
  EXPECT_EQ(read_file(t.path("home/vl_id__23/vpnc.conf")),
            config_text(t, "[fd12:3456:789a:bcde:f012:3456:789a:bcde]", "password"));
  Frame up;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 0); }, &up));
  EXPECT_EQ(up.b(2), 5);
  const std::vector<uint8_t> gateway = testsupport::unhex("fd123456789abcdef0123456789abcde");
  EXPECT_EQ(std::vector<uint8_t>(up.body.begin() + 27, up.body.begin() + 43), gateway);
  EXPECT_EQ(std::vector<uint8_t>(up.body.begin() + 3, up.body.begin() + 27), std::vector<uint8_t>(24, 0));
}

// Bad input from outside: a gateway address type vpnc cannot be given starts no vpnc (the line
// comes up, the menu hears of no tunnel, nothing is retried); reports for a line out of range or
// with an address that is none are logged and change nothing.
TEST(VlVpnClient, BadSettingsAndReportsAreRefused) {
  Topology t(vpn_spec("INTERNAL_IP4_ADDRESS=10.8.0.2\n"));
  DevicePrograms programs(t);
  if (!t.ok()) return;
  ASSERT_TRUE(configure(t, vpn_items("u8@0=7", kPassword)));
  ASSERT_TRUE(vltest::bring_up(t, 10, 23, line_record("v0", 192, 0, 2, 10)));
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 1); }));
  EXPECT_TRUE(t.wait_log("gateway address type <7> is none vpnc can use: vpnc not started"));
  t.pump(6000);
  EXPECT_EQ(vpnc_starts(t), 0u);
  EXPECT_EQ(t.menu().count_rx("MSG_MC_COMMON_VL"), 1u);

  EXPECT_EQ(t.run({t.path("bin/msg2appl"), "VL-VPN-connect", "60", "10.8.0.2", "192.0.2.1", ""}).status, 0);
  EXPECT_TRUE(t.wait_log("MSG_2_APPL: VL <60> out of range, message dropped"));
  EXPECT_EQ(t.run({t.path("bin/msg2appl"), "VL-VPN-connect", "23", "999.1.1.1", "192.0.2.1", ""}).status, 0);
  EXPECT_TRUE(t.wait_log("internal address <999.1.1.1> is no IPv4 address: left out"));
  Frame report;
  ASSERT_TRUE(t.menu().take([](const Frame &f) { return vpn_report(f, 0); }, &report));
  EXPECT_EQ(report.b(2), 5) << "no internal address";
  EXPECT_EQ(report.b(7), 1);
  EXPECT_EQ(report.b(10), 192);
  EXPECT_GT(t.pid_of("vl_ctrl"), 0) << "vl_ctrl goes on";
}

// ---------------------------------------------------------------- msg2appl's form for the lines

std::string text_at(const testsupport::Msg &m, size_t at, size_t size) {
  std::string t;
  for (size_t i = at; i < at + size && m.at(i) != 0; ++i) t += static_cast<char>(m.at(i));
  return t;
}

// A first argument "VL-..." is the event for vl_ctrl; IPv6 texts come compressed, and one still
// longer than a field goes whole into the wide field of the gateway or the internal address.
TEST(VlMsg2appl, LineReportsGoToVlCtrlWithTheirAddressesWhole) {
  Topology t({.kpeers = {"vl_ctrl", "main_ctrl"}});
  if (!t.ok()) return;
  const std::string msg2appl = t.path("bin/msg2appl");
  const std::string long_v6 = "fd12:3456:789a:bcde:f012:3456:789a:bcde";
  ASSERT_EQ(t.run({msg2appl, "VL-VPN-connect", "23", "10.8.0.2", "2001:0db8:0000:0000:0000:0000:0000:0001", long_v6})
                .status,
            0);
  testsupport::Msg m;
  ASSERT_TRUE(t.peer("vl_ctrl").expect("MSG_2_APPL", &m));
  EXPECT_EQ(m.body_length(), 206u);
  const struct {
    size_t at, size;
    std::string text;
  } fields[] = {{16, 25, "VL-VPN-connect"}, {41, 25, "23"}, {66, 25, "10.8.0.2"}, {91, 25, "2001:db8::1"},
                {116, 25, ""},              {141, 40, ""},  {181, 40, long_v6}};
  for (const auto &f : fields) EXPECT_EQ(text_at(m, f.at, f.size), f.text) << f.at;

  // Other uses are as they were: -e names the event, the fields go to main_ctrl.
  ASSERT_EQ(t.run({msg2appl, "-e", "X", "VL-VPN-connect", "23"}).status, 0);
  ASSERT_TRUE(t.peer("main_ctrl").expect("MSG_2_APPL", &m));
  EXPECT_EQ(text_at(m, 16, 25), "X");
  EXPECT_EQ(text_at(m, 41, 25), "VL-VPN-connect");

  // Refused: a sixth field, and a long text where no wide field is.
  EXPECT_EQ(t.run({msg2appl, "VL-VPN-connect", "23", "a", "b", "c", "d"}).status, 2);
  EXPECT_EQ(t.run({msg2appl, "VL-VPN-connect", "23", long_v6}).status, 2);
  EXPECT_TRUE(t.peer("vl_ctrl").quiet());
}

}  // namespace
