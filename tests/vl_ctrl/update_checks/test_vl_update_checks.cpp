// The update checks of a VL (firmware, configuration, information, copper-box information) in the
// real appcore: VL 0 on the veth v0, confirmed by kpeer playing ip_ctrl; kpeer plays sv_ctrl and
// pptp_ctrl; menusim acknowledges the items the checks send. In the namespace "isp" at the far end
// of v0 Debian's pyftpdlib serves the maintenance folder (tests/vl_ctrl/ftp_server.py); the listing
// is the device's ncftpls (sim/ncftpls over Debian's ncftpls), the download Debian's ncftpget.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "vl_ctrl/line_topology.h"

namespace {

using testsupport::Frame;
using testsupport::Topology;

constexpr const char *SERVER = "192.0.2.1";
constexpr const char *SILENT = "192.0.2.2";  // answers nothing on the FTP port
constexpr const char *FOLDER = "ftp/fw/k713/";
constexpr const char *RECORD_PASSWORD = "rec0rd";
constexpr const char *DERIVED = "S1234_ZELVO713:abRkd67vLJb0U";  // with the salt "ab"
constexpr const char *DERIVED_DEFAULT = "S1234_ZELVO713:GmZl6vNyQO/0A";  // with the default salt

// The line record: 192.0.2.10/24 via 192.0.2.1 on v0, IPv4 only.
std::string line_record() {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t v4[] = {10, 2, 0, 192, 0, 255, 255, 255, 1, 2, 0, 192};  // first octet last
  std::copy(std::begin(v4), std::end(v4), u.begin() + 6);
  for (size_t at : {1752u, 1772u}) {
    u[at] = 'v';
    u[at + 1] = '0';
  }
  return testsupport::hex(u);
}

testsupport::Spec update_spec(const std::string &ncftpget_wrapper = "", bool salt = true) {
  testsupport::Spec s = vltest::line_topology({vltest::line("v0", "192.0.2.10/24", "192.0.2.1/24")});
  s.menu += "auto-answer on\n";
  s.net.veths[0].peer_addrs.push_back(std::string(SILENT) + "/24");
  s.net.commands = {{"isp", {"iptables", "-A", "INPUT", "-d", SILENT, "-p", "tcp", "--dport", "21", "-j", "DROP"}}};
  s.net.daemons = {{.name = "ftp-server",
                    .ns = "isp",
                    .argv = {"/usr/bin/python3", testsupport::source_path("tests/vl_ctrl/ftp_server.py"), "--listen",
                             SERVER, "--root", "{root}/ftp", "--accounts", "{root}/ftp.accounts", "--device-root",
                             "{root}"},
                    .ready = "ftp server ready"}};
  const auto bind_tables = s.prepare;
  s.prepare = [bind_tables, ncftpget_wrapper, salt](Topology &t) {
    bind_tables(t);
    // The server's accounts, out of its command line.
    t.write("ftp.accounts", std::string("#KVNR-SP#:") + RECORD_PASSWORD + "\n" + (salt ? DERIVED : DERIVED_DEFAULT) + "\n");
    chmod(t.path("ftp.accounts").c_str(), 0600);
    // ncftp looks names up (its own host's among them): the test's namespace has no name server,
    // and a query must be refused at once instead of waiting for one beyond the line.
    t.write("etc/resolv.conf.test", "nameserver 127.0.0.1\n");
    if (mount(t.path("etc/resolv.conf.test").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind a resolver file over /etc/resolv.conf";
    }
    const std::string f = FOLDER;
    t.write(f + "K0713-V010203d1.BI5", "firmware");
    t.write(f + "K0716-V090909d1.BI5", "another model's firmware");
    t.write(f + "cfg_K713-1.01.00_17.zcn", "configuration");
    t.write(f + "cfg_K713-1.02.00_30.zcn", "for another version");
    t.write(f + "Info/K713_1234_info.txt", "Pr\xc3\xbc" "fger\xc3\xa4t S\xc3\xbc" "d 7\r\nnot this line\n");
    t.write(f + "Info/WKB_77_info.txt", "Box Nord\n");
    if (salt) {
      t.write("etc/update_account.conf", "salt=ab\n");
      chmod(t.path("etc/update_account.conf").c_str(), 0600);
    }
    mkdir(t.path("dev/shm").c_str(), 01777);
    if (!ncftpget_wrapper.empty()) {
      t.write("bin/ncftpget", ncftpget_wrapper);
      chmod(t.path("bin/ncftpget").c_str(), 0755);
    }
  };
  return s;
}

class UpdateChecks : public ::testing::Test {
 protected:
  explicit UpdateChecks(const std::string &wrapper = "", bool salt = true) : t(update_spec(wrapper, salt)) {}

  // Model 57, serial 1234, firmware 1.1.0, letter "d", variant "1"; both checks on server record 0;
  // the copper-box check on for box 77.
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    t.menu().command("device-config u8@21=57 u32@44=1234 u8@48=1 u8@49=1 u8@50=0 u8@59=0 u8@60=49 u8@61=0");
    ASSERT_TRUE(t.menu().check("expect MSG_MC_DEVICE_CONFIG_SET"));
    std::vector<std::string> items = vltest::router_access(3);
    items.push_back("ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=2 u8@16=1");
    items.push_back("IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=0 u8@1=1");
    items.push_back(server_item(std::string(SERVER) + "/fw//k713/"));
    items.push_back("FIRMWARE_UPDATE_CONFIGURATION_ID sig=1 u8@0=0 u8@1=1");
    items.push_back("CONFIG_UPDATE_CONFIGURATION_ID sig=1 u8@0=0 u8@1=1");
    items.push_back("WIRE_KIT_CONFIGURATION_ID u8@11=1 u32@51=77 str@55=Alt");
    ASSERT_TRUE(vltest::configure(t, items));
  }

  static std::string server_item(const std::string &address) {
    return "CLOUD_SERVER_ID index=0 str@1=" + address + " str@81=#KVNR-SP# str@131=" + RECORD_PASSWORD;
  }

  // sv_ctrl's service 0 asks for VL 0, ip_ctrl confirms it; true once the menu has it active.
  bool activate() { return vltest::bring_up(t, 0, 0, line_record()); }

  testing::AssertionResult deactivate() { return vltest::bring_down(t, 0, 0); }

  // What the checks told the menu since `from` (a frame index): the configuration items as
  // "<id>:<hex of the value>", the import status and the VL's indications, in order.
  std::vector<std::string> reports(size_t from = 0) {
    std::vector<std::string> out;
    const std::vector<Frame> &fs = t.menu().frames();
    for (size_t i = from; i < fs.size(); ++i) {
      const Frame &f = fs[i];
      if (f.dir != "RX") continue;
      if (f.name == "MSG_MC_CONFIGURATION") {
        const unsigned id = f.b(5) | f.b(6) << 8;
        const size_t size = id == 35 ? 6 : id == 36 ? 71 : id == 90 ? 51 : id == 29 ? 107 : 0;
        out.push_back(std::to_string(id) + ":" +
                      testsupport::hex(std::vector<uint8_t>(f.body.begin() + 7, f.body.begin() + 7 + size)));
      } else if (f.name == "MSG_MC_FTP_IMPORT_STATUS_IND") {
        out.push_back("import:" + testsupport::hex({f.b(0), f.b(1)}));
      } else if (f.name == "MSG_MC_IND" && f.inst == 0 && f.b(0) == 2) {
        out.push_back("active");
      }
    }
    return out;
  }

  Topology t;
};

std::string hex_text(const std::string &s, size_t size) {
  std::vector<uint8_t> b(size, 0);
  std::copy(s.begin(), s.end(), b.begin());
  return testsupport::hex(b);
}

// What all four checks report on the test's server, in order.
std::vector<std::string> all_four() {
  // Item 36: state 1, no current number, version 1.1.0, number 17 (little-endian), the name.
  const std::string cfg = "0000" "01" "00" "0000" "010100" "1100" + hex_text("cfg_K713-1.01.00_17.zcn", 60);
  // Item 29: the record as configured, the box number little-endian at 51, the new text at 55.
  std::vector<uint8_t> wkb(107, 0);
  wkb[11] = 1;
  wkb[51] = 77;
  const std::string box = "Box Nord";
  std::copy(box.begin(), box.end(), wkb.begin() + 55);
  return {"35:0000" "01010203",
          "36:" + cfg,
          "90:" + hex_text("Pr\xfc" "fger\xe4t S\xfc" "d 7", 51),
          "29:" + testsupport::hex(wkb),
          "import:0101",
          "active"};
}

TEST_F(UpdateChecks, AllFourReportInOrderAndTheInfoFilesAreTakenOff) {
  ASSERT_TRUE(activate());
  EXPECT_EQ(reports(), all_four());
  struct stat st{};
  EXPECT_NE(stat(t.path(std::string(FOLDER) + "Info/K713_1234_info.txt").c_str(), &st), 0);
  EXPECT_NE(stat(t.path(std::string(FOLDER) + "Info/WKB_77_info.txt").c_str(), &st), 0);
  const std::string served = testsupport::read_file(t.path("ftp-server.log"));
  EXPECT_NE(served.find("CMD #KVNR-SP# "), std::string::npos) << "the firmware check takes the record as stored";
  EXPECT_NE(served.find("CMD S1234_ZELVO713 "), std::string::npos) << "the other checks take the derived account";
  // Nothing of the accounts is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(t.path("dev/shm/appcore_update")));

  // A second activation with the same configuration runs no check: each VL has taken them.
  ASSERT_TRUE(deactivate());
  const size_t before = t.menu().frames().size();
  ASSERT_TRUE(activate());
  EXPECT_EQ(reports(before), (std::vector<std::string>{"active"}));
}

// A server that does not answer: the guard stops the listing after 5 s, the status "not
// determined" goes to the menu, the checks of the same server are left out and the VL is active. The
// failed listing gave the check back: the next activation tries again.
TEST_F(UpdateChecks, SilentServerIsLeftAfterTheGuardAndTriedAgainLater) {
  ASSERT_TRUE(vltest::configure(t, {}, {server_item(SILENT)}));
  ASSERT_TRUE(activate());
  EXPECT_EQ(reports(), (std::vector<std::string>{"35:000002000000", "active"}));
  // Bad reports of a listing program are logged and dropped: a text without its end, a VL that does
  // not exist.
  t.send("ip_ctrl", "vl_ctrl", "MSG_CE_VL_COMMON len=245 ev=7 vl=0 u8@16=1 hex@17=" + std::string(456, '4'));
  t.send("ip_ctrl", "vl_ctrl", "MSG_CE_VL_COMMON len=245 ev=7 vl=60 u8@16=1 str@17=K0713-V090909d1.BI5");
  EXPECT_TRUE(t.wait_log("VL <60> out of range, message dropped"));
  ASSERT_TRUE(deactivate());
  const size_t before = t.menu().frames().size();
  ASSERT_TRUE(activate());
  EXPECT_EQ(reports(before), (std::vector<std::string>{"35:000002000000", "active"}));
}

// No information file in "Info/": ncftpget ends with 3 and the second try takes the server folder's
// file, which stays there. The copper box's file has a first line of 51 characters: import status 2
// and no item.
TEST_F(UpdateChecks, InfoFileFromTheFolderAndATooLongLine) {
  const std::string f = FOLDER;
  ASSERT_EQ(unlink(t.path(f + "Info/K713_1234_info.txt").c_str()), 0);
  t.write(f + "K713_1234_info.txt", "Ablage 3\n");
  t.write(f + "Info/WKB_77_info.txt", std::string(51, 'w') + "\n");
  ASSERT_TRUE(activate());
  const std::vector<std::string> got = reports();
  ASSERT_EQ(got.size(), 5u) << testing::PrintToString(got);
  EXPECT_EQ(got[2], "90:" + hex_text("Ablage 3", 51));
  EXPECT_EQ(got[3], "import:0102");
  EXPECT_EQ(got[4], "active");
  struct stat st{};
  EXPECT_EQ(stat(t.path(f + "K713_1234_info.txt").c_str(), &st), 0) << "the second try deletes nothing";
  const std::string served = testsupport::read_file(t.path("ftp-server.log"));
  const size_t first = served.find("RETR /fw/k713/Info/K713_1234_info.txt");
  const size_t second = served.find("RETR /fw/k713/K713_1234_info.txt");
  EXPECT_NE(first, std::string::npos) << served;
  EXPECT_NE(second, std::string::npos) << served;
  EXPECT_LT(first, second);
  EXPECT_EQ(served.find("DELE /fw/k713/K713_1234_info.txt"), std::string::npos) << served;
}

// An ncftpget that ends with 136: no second try; the import status stays as it was. The program
// gets the account in its login file, never on its command line.
class UpdateChecksGetRefused : public UpdateChecks {
 protected:
  UpdateChecksGetRefused()
      : UpdateChecks("#!/bin/bash\nprintf '%s\\n' \"$*\" >> \"$APPCORE_ROOT/ncftpget.args\"\nexit 136\n") {}
};

TEST_F(UpdateChecksGetRefused, NoSecondTry) {
  ASSERT_TRUE(activate());
  const std::vector<std::string> got = reports();
  ASSERT_EQ(got.size(), 4u) << testing::PrintToString(got);
  EXPECT_EQ(got[2], "import:0000");
  const std::string args = testsupport::read_file(t.path("ncftpget.args"));
  const std::string dl = t.path("dev/shm/appcore_update");
  EXPECT_EQ(args.substr(0, args.find(" -f ")), "-t 5 -r 1 -DD") << args;
  EXPECT_NE(args.find(" -h 192.0.2.1 " + t.path("dev/shm/appcore_update") + " "), std::string::npos) << args;
  EXPECT_NE(args.find(dl + " /fw/k713/Info/K713_1234_info.txt\n"), std::string::npos) << args;
  EXPECT_NE(args.find(dl + " /fw/k713/Info/WKB_77_info.txt\n"), std::string::npos) << args;
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 2) << args;
  EXPECT_EQ(args.find("abRkd67vLJb0U"), std::string::npos);
  EXPECT_EQ(args.find(RECORD_PASSWORD), std::string::npos);
}

// The service lets the VL go while the listing waits for a silent server: the listing is stopped,
// nothing is reported and the VL goes down without waiting for the guard.
TEST_F(UpdateChecks, DeactivationStopsARunningListing) {
  ASSERT_TRUE(vltest::configure(t, {}, {server_item(SILENT)}));
  t.send("sv_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=7 svc=0 vl=0 len=1986");
  ASSERT_TRUE(t.peer("pptp_ctrl").expect_next("MSG_CC_COMMON ev=7 svc=0 vl=0"));
  t.send("ip_ctrl", "vl_ctrl", "MSG_CC_COMMON ev=8 svc=0 vl=0 hex@16=" + line_record());
  const auto listing = [&] {
    for (const testsupport::ProcInfo &p : t.processes()) {
      if (p.title.find("ncftpls") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(t.wait_until(listing));
  ASSERT_TRUE(deactivate());
  EXPECT_FALSE(listing());
  EXPECT_EQ(reports(), std::vector<std::string>{});
}

// Without the salt setting the derived account is made with the default salt: every check runs.
class UpdateChecksWithoutSalt : public UpdateChecks {
 protected:
  UpdateChecksWithoutSalt() : UpdateChecks("", false) {}
};

TEST_F(UpdateChecksWithoutSalt, TheDefaultSaltMakesTheDerivedAccount) {
  ASSERT_TRUE(activate());
  EXPECT_EQ(reports(), all_four());
  const std::string served = testsupport::read_file(t.path("ftp-server.log"));
  EXPECT_NE(served.find("CMD S1234_ZELVO713 "), std::string::npos) << served;
  EXPECT_EQ(t.log().find("no salt of the derived account set"), std::string::npos);
}

}  // namespace
