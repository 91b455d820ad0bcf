// The interface types that run an outside program under a control process: ADSL over the Linux ATM
// stack with br2684ctl, and the WLAN access point with hostapd. if_ctrl_base_main is handled in the
// test process (BaseHere) inside network and mount namespaces of its own; the programs are the
// stand-ins sim/mkroot lays out, started for real, and the network seam records the interface
// commands.
#include <net/if.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phys/if_base/base_fixture.h"
#include "support/sandbox.h"

namespace ifbasetest {
namespace {

// Tests the ADSL type that runs br2684ctl and the WLAN type that runs hostapd, with real processes
// started inside private network and mount namespaces so interface creation and files stay
// isolated. Requests and releases go in as messages; the tests then poll the harness until the
// programs report back and check answers, recorded commands, program logs and the files written
// under the harness root. OwnNamespaces must be entered before IfBase sets up and left after it
// tears down, which the base class order ensures. WAIT_MS bounds each poll.
constexpr int WAIT_MS = 15000;
const std::string UP_MAC = "hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up";

// The namespaces come before the module harness (and its root) is made, and go after it.
struct OwnNamespaces {
  // Leaving returns an empty string on success; any text is the failure reason and fails the test.
  ~OwnNamespaces() { EXPECT_EQ(testsupport::leave_own_namespaces(), ""); }
  // Empty when the namespaces with wlan0 were entered, otherwise the reason, which SetUp uses to
  // skip.
  std::string why = testsupport::ModuleHere::enter_namespaces({"wlan0"});
};

class IfBasePrograms : public OwnNamespaces, public IfBase {
 protected:
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
    IfBase::SetUp();
    // The tests need the outside programs laid out in the harness root; without them nothing here
    // can run.
    ASSERT_TRUE(here.with_outside_programs());
  }

  std::string file(const std::string &rel) const {
    std::ifstream in(here.path(rel));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string &path) const {
    struct stat st{};
    // lstat, so a symbolic link counts as present even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
  }
  // Runs the process until if_ctrl got n messages more; they are returned as answers() has them.
  std::vector<std::string> wait_answers(size_t n) {
    // Collects all queues on each poll until if_ctrl has received at least n messages or WAIT_MS
    // passes; a timeout just returns whatever answers have come.
    here.run_until(
        [&] {
          here.collect_all();
          return here.got(IPC_IF_CTRL).size() >= n;
        },
        WAIT_MS);
    return answers();
  }
  bool wait_log(const std::string &rel, const std::string &text) {
    return here.run_until([&] { return file(rel).find(text) != std::string::npos; }, WAIT_MS);
  }
  // Injects a message as if sent to the base main process, used for its program reports.
  void own(const std::string &text) { in(text, IPC_IF_CTRL_BASE_MAIN); }
};

// ---- ADSL over ATM ----

class IfBaseAdsl : public IfBasePrograms {
 protected:
  void SetUp() override {
    IfBasePrograms::SetUp();
    if (IsSkipped()) return;
    // VL 3 and 4 get the same circuit 8/35 with LLC and bridged payload, so they share one program
    // and one list element.
    for (uint8_t vl : {3, 4}) {
      VIRTUAL_PROFILE_TYPE &v = ptIfBaseConf->a1tVirtualProfile[vl];
      v.tAtm.bVpi = 8;
      v.tAtm.wVci = 35;
      v.tAtm.bEncapsulation = 0;  // LLC
      v.tAtm.bPayload = 1;        // bridged
    }
  }
  void adsl_request(int vl) { request(vl, "atm0", 0, 0, 16); }
  void adsl_release(int vl) { release(vl, 0, 0, 16); }
};

TEST_F(IfBaseAdsl, Br2684ctlMakesNas3ItComesUpIsSharedAndGoesWithTheLastRelease) {
  adsl_request(3);
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"3:3:1:nas3"});
  // br2684ctl is started with payload 1, encapsulation 0 and the address 0.8.35 taken from the
  // profile, and reports the nas3 it made.
  EXPECT_NE(file("tmp/br2684ctl.log").find(" -p 1 -c 3 -e 0 -a 0.8.35\nmade nas3 "), std::string::npos)
      << file("tmp/br2684ctl.log");
  EXPECT_NE(if_nametoindex("nas3"), 0u);
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo 1 > /proc/sys/net/ipv6/conf/nas3/disable_ipv6",
                                                  "ifconfig nas3 down", "ifconfig nas3 " + UP_MAC}));
  // One list element for the running circuit, counted by VPI and VCI.
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 1u);

  // VL 4 on the same circuit shares it; the first release leaves it.
  adsl_request(4);
  adsl_release(3);
  EXPECT_EQ(answers(), (std::vector<std::string>{"4:3:1:nas3", "3:3:1:nas3"}));
  EXPECT_TRUE(commands().empty());

  // The last release: down, SIGTERM, and the answer and the list element go with the end report.
  adsl_release(4);
  // The last release sends ifconfig down and SIGTERM at once, but the answer waits for the
  // program's end report.
  EXPECT_EQ(commands(), std::vector<std::string>{"ifconfig nas3 down"});
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"4:3:1:nas3"});
  EXPECT_NE(file("tmp/br2684ctl.log").find("end on SIGTERM"), std::string::npos);
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 0u);
  EXPECT_EQ(if_nametoindex("nas3"), 0u);
  // The timers: started for the start (id 2) and the stop (id 1), each stopped.
  std::vector<std::string> timers;
  // Byte 16 carries the timer id, and each start is matched by a stop of the same id.
  for (const Msg &m : sent(IPC_TIMER)) timers.push_back(m.name() + ":" + std::to_string(m.at(16)));
  EXPECT_EQ(timers, (std::vector<std::string>{"MSG_TIMER_START:2", "MSG_TIMER_STOP:2", "MSG_TIMER_START:1",
                                              "MSG_TIMER_STOP:1"}));
}

TEST_F(IfBaseAdsl, TheProgramEndingWhileUpLosesTheBaseAndTheReleaseNeedsNoProgram) {
  adsl_request(3);
  ASSERT_EQ(wait_answers(1), std::vector<std::string>{"3:3:1:nas3"});
  // The test expects creating this file to end the running program, whose end report then yields
  // the loss answer "3:4" for VL 3.
  std::ofstream(here.path("tmp/br2684ctl.end")).put('\n');
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"3:4"});
  // The program-driven base is a list element, so the static instance of pl 0 stays IDLE
  // throughout.
  EXPECT_EQ(state(0), IF_CTRL_BASE_INTERFACE_STATE_IDLE) << "not the static instance";
  commands();
  adsl_release(3);
  EXPECT_EQ(commands(), std::vector<std::string>{"ifconfig nas3 down"});
  // With the program gone, the release sends ifconfig down and is answered without waiting.
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:nas3"}) << "answered at once, no program to wait for";
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 0u);
}

TEST_F(IfBaseAdsl, ABringUpThatFailsIsAnsweredZeroAfterTheProgramEnded) {
  // The up command fails, so the program is stopped first and the line is answered 0 only after
  // its end report; the later release gets 1 with no name.
  net.answer("ifconfig nas3 " + UP_MAC, 1);
  adsl_request(3);
  // Taken down (that works) and the program stopped: still 0, never "up".
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"3:3:0:nas3"});
  EXPECT_NE(file("tmp/br2684ctl.log").find("end on SIGTERM"), std::string::npos);
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 0u);
  adsl_release(3);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:"});
}

TEST_F(IfBaseAdsl, APppLineWithRoutedPayloadNeedsNoProgram) {
  // Routed payload with connection type 1 needs no br2684ctl: the line is answered on atm0, no
  // command runs and no log file appears.
  ptIfBaseConf->a1tVirtualProfile[3].tAtm.bPayload = 0;
  ptIfBaseConf->a1tVirtualProfile[3].bConnectionType = 1;
  adsl_request(3);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:atm0"});
  adsl_release(3);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:atm0"});
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(exists(here.path("tmp/br2684ctl.log")));
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 0u);
}

TEST_F(IfBaseAdsl, ReportsNamingNoLineOrNoProgramAreDroppedWithoutASignal) {
  adsl_request(3);
  ASSERT_EQ(wait_answers(1), std::vector<std::string>{"3:3:1:nas3"});
  // The real program pid must be above 1 so the reports below with pid 0 or 1 cannot match it.
  const uint32_t pid = if_ctrl_base_main_get_vpivci_instance(8, 35)->dwProcess;
  ASSERT_GT(pid, 1u);
  // Four bad reports: an unknown VL 60, pid 0 in event 0, pid 1 in event 1, and a pid that is not
  // the program's; each is logged and dropped.
  own("MSG_CE_IF_COMMON len=15 ev=0 be32@16=4242 u8@24=60");
  own("MSG_CE_IF_COMMON len=15 ev=0 be32@16=0 u8@24=3");
  own("MSG_CE_IF_COMMON len=15 ev=1 be32@16=1 u8@25=8 be16@26=35");
  own("MSG_CE_IF_COMMON len=15 ev=1 be32@16=4242 u8@25=8 be16@26=35");
  EXPECT_EQ(log_count("illegal VL <60> in MSG_CE_IF_COMMON"), 1u);
  EXPECT_EQ(log_count("illegal pid <0> in MSG_CE_IF_COMMON event 0"), 1u);
  EXPECT_EQ(log_count("illegal pid <1> in MSG_CE_IF_COMMON event 1"), 1u);
  EXPECT_EQ(log_count("pid <4242> in MSG_CE_IF_COMMON event 1 is not the program"), 1u);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(if_ctrl_base_main_get_vpivci_instance(8, 35)->dwProcess, pid);
  // None of them stopped the program, and the release still ends it and is answered.
  EXPECT_EQ(file("tmp/br2684ctl.log").find("SIGTERM"), std::string::npos);
  adsl_release(3);
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"3:3:1:nas3"});
}

// ---- the WLAN access point ----

class IfBaseWlan : public IfBasePrograms {
 protected:
  void SetUp() override {
    IfBasePrograms::SetUp();
    if (IsSkipped()) return;
    // Enables the WLAN access point for the device and gives it a model string and serial number
    // for the generated configuration.
    ptIfBaseConf->tManagementInterface[22] = 1;
    profile(1, "Test Net", "secret pass1", 3);
    memcpy(ptIfBaseConf->tDeviceConfig.ab22, "ZX-300", 6);
    ptIfBaseConf->tDeviceConfig.dwSerialNumber = 123456;
  }
  void profile(uint8_t ap, const std::string &ssid, const std::string &key, uint8_t channel) {
    // Always fills management profile 1, whatever ap is: the access-point flag at byte 0, the SSID
    // from byte 1, the key from byte 34 and the channel at byte 75, all in 76 zeroed bytes.
    uint8_t *p = reinterpret_cast<uint8_t *>(&ptIfBaseConf->a1tManagementProfile[1]);
    memset(p, 0, 76);
    p[0] = ap;
    memcpy(&p[1], ssid.data(), ssid.size());
    memcpy(&p[34], key.data(), key.size());
    p[75] = channel;
  }
  void wlan_request(int vl = 25) { request(vl, "wlan0", 7, 13, 513); }
  void wlan_release(int removed, int vl = 25) {
    // A release with byte 45 as the removed flag: 0 asks hostapd to end with SIGTERM after
    // ifconfig down, 1 kills it with no command.
    in("MSG_CC_IF_COMMON class=1 len=43 inst=" + std::to_string(vl) + " vl=" + std::to_string(vl) +
       " pl=7 ev=2 u8@16=0 u8@37=13 be16@38=513 u8@45=" + std::to_string(removed));
  }
  std::string conf() const { return file("home/vl_id__25/hostapd.conf"); }
  std::string golden(int channel) const {
    std::ifstream in(testsupport::source_path("tests/phys/if_base/golden/hostapd_channel" + std::to_string(channel) +
                                              ".conf"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> hostapd_starts() {
    std::vector<std::string> out;
    std::istringstream s(file("commands.log"));
    for (std::string line; std::getline(s, line);) {
      if (line.find("hostapd") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(IfBaseWlan, TheAccessPointRunsHostapdAnswersAfterItsStartAndStopsItWithSigterm) {
  wlan_request();
  EXPECT_TRUE(answers().empty()) << "the answer follows hostapd's start report";
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"});
  EXPECT_EQ(conf(), golden(3));
  struct stat st{};
  ASSERT_EQ(stat(here.path("home/vl_id__25/hostapd.conf").c_str(), &st), 0);
  // The configuration holds the passphrase, so only the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(hostapd_starts(), std::vector<std::string>{"hostapd /home/vl_id__25/hostapd.conf"});
  EXPECT_TRUE(wait_log("tmp/hostapd.log", "serving wlan0")) << file("tmp/hostapd.log");
  EXPECT_EQ(sent(IPC_HAL_CTRL).size(), 1u) << "statistics registered";
  // The passphrase must appear nowhere in the harness log.
  EXPECT_EQ(here.log().find("secret pass1"), std::string::npos) << "the passphrase is in no log";

  wlan_release(0);
  EXPECT_EQ(commands(), std::vector<std::string>{"ifconfig wlan0 down"});
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"});
  EXPECT_NE(file("tmp/hostapd.log").find("end on signal"), std::string::npos);
  EXPECT_EQ(state(7), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

TEST_F(IfBaseWlan, ARemovedDeviceGetsSigkillAndNoCommand) {
  wlan_request();
  ASSERT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"});
  ASSERT_TRUE(wait_log("tmp/hostapd.log", "serving wlan0"));
  commands();
  wlan_release(1);
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"});
  EXPECT_TRUE(commands().empty());
  // A killed hostapd writes no "end on signal", unlike the asked end in the first test.
  EXPECT_EQ(file("tmp/hostapd.log").find("end on signal"), std::string::npos) << "killed, not asked";
}

TEST_F(IfBaseWlan, TheFileFollowsTheChannel) {
  for (int channel : {11, 36}) {
    // Each channel must produce its own golden file; the release between rounds lets the next
    // request start anew.
    profile(1, "Test Net", "secret pass1", static_cast<uint8_t>(channel));
    wlan_request();
    ASSERT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"}) << channel;
    EXPECT_EQ(conf(), golden(channel));
    wlan_release(0);
    ASSERT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"}) << channel;
  }
}

TEST_F(IfBaseWlan, SettingsThatWouldChangeTheFileAreRefusedWithoutFileOrHostapd) {
  const struct {
    const char *what, *ssid, *key;
  } cases[] = {{"a newline in the passphrase", "Test Net", "secret\nssid=other"},
               {"a short passphrase", "Test Net", "short"},
               {"a carriage return in the SSID", "Test\rNet", "secret pass1"},
               {"no SSID", "", "secret pass1"}};
  for (const auto &c : cases) {
    // Each setting would break the configuration file's lines or is rejected, so the request is
    // answered 0 at once, no file is written and hostapd never runs.
    profile(1, c.ssid, c.key, 3);
    wlan_request();
    EXPECT_EQ(answers(), std::vector<std::string>{"25:3:0:wlan0"}) << c.what;
    EXPECT_FALSE(exists(here.path("home/vl_id__25/hostapd.conf"))) << c.what;
    wlan_release(0);
    EXPECT_EQ(answers(), std::vector<std::string>{"25:3:1:wlan0"}) << c.what;
  }
  EXPECT_TRUE(hostapd_starts().empty());
  // The injected text must not reach the log either.
  EXPECT_EQ(here.log().find("ssid=other"), std::string::npos);
}

TEST_F(IfBaseWlan, AFileThatIsALinkIsNotFollowed) {
  mkdir(here.path("home/vl_id__25").c_str(), 0755);
  const std::string target = here.path("tmp/elsewhere");
  std::ofstream(target) << "keep\n";
  // A symbolic link placed where hostapd.conf would go must make the request fail with 0 and leave
  // the link target unchanged.
  ASSERT_EQ(symlink(target.c_str(), here.path("home/vl_id__25/hostapd.conf").c_str()), 0);
  wlan_request();
  EXPECT_EQ(answers(), std::vector<std::string>{"25:3:0:wlan0"});
  EXPECT_EQ(file("tmp/elsewhere"), "keep\n");
  EXPECT_TRUE(hostapd_starts().empty());
}

TEST_F(IfBaseWlan, WithoutTheAccessPointNothingRunsAndTheAnswerComesAtOnce) {
  // With the access-point flag 0 nothing runs and the answer comes at once.
  profile(0, "Test Net", "secret pass1", 3);
  wlan_request();
  EXPECT_EQ(answers(), std::vector<std::string>{"25:3:1:wlan0"});
  wlan_release(0);
  EXPECT_EQ(answers(), std::vector<std::string>{"25:3:1:wlan0"});
  // Another line on the WLAN with the access-point profile: no access point either.
  profile(1, "Test Net", "secret pass1", 3);
  // VL 5 on the WLAN with the access-point profile still gets no access point, file, hostapd or
  // command.
  wlan_request(5);
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:wlan0"});
  EXPECT_FALSE(exists(here.path("home/vl_id__25/hostapd.conf")));
  EXPECT_TRUE(hostapd_starts().empty());
  EXPECT_TRUE(commands().empty());
}

TEST_F(IfBaseWlan, HostapdEndingWhileServingLosesTheBase) {
  wlan_request();
  ASSERT_EQ(wait_answers(1), std::vector<std::string>{"25:3:1:wlan0"});
  std::ofstream(here.path("tmp/hostapd.end")).put('\n');
  // hostapd ending on its own loses the base, answered "25:4"; a later event 5 report with pid 0
  // is only logged.
  EXPECT_EQ(wait_answers(1), std::vector<std::string>{"25:4"});
  own("MSG_CE_IF_COMMON len=15 ev=5 be32@16=0");
  EXPECT_EQ(log_count("illegal pid <0> in MSG_CE_IF_COMMON event 5"), 1u);
}

}  // namespace
}  // namespace ifbasetest
