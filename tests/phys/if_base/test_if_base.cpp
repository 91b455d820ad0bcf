// if_ctrl_base_main handled message by message in the test process (BaseHere), with the network
// seam recording the commands: the table, requests and releases of shared bases, the MAC choice,
// the eth and measurement types, the hardware requests and the bad input.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "kpeer/msg_text.h"
#include "phys/if_base/base_fixture.h"
#include "phys/if_base/base_here.h"
#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_hardware.h"
#include "support/netsys_record.h"
#include "support/topology.h"

namespace ifbasetest {
namespace {

// Bit 8 of wMask marks the rows of this device. For each mask bit, the key (PL, platform, access)
// must appear at most once among the rows that carry that bit; a second insert of the same key
// returns false.
TEST(PhysModuleTable, ThirtyFourRowsServeThisDeviceAndEveryKeyIsUniquePerPlatform) {
  size_t live = 0;
  for (const PHYS_MODULE_ENTRY_TYPE &r : PhysModuleTable) live += (r.wMask & 8) != 0 ? 1 : 0;
  EXPECT_EQ(live, 34u);
  for (uint16_t bit : {1, 2, 4, 8, 16}) {
    std::set<std::tuple<int, int, int>> keys;
    for (const PHYS_MODULE_ENTRY_TYPE &r : PhysModuleTable) {
      if ((r.wMask & bit) == 0) continue;
      EXPECT_TRUE(keys.insert({r.ePhysicLineId, r.wPlatform, r.bAccess}).second)
          << "bit " << bit << " PL " << int(r.ePhysicLineId) << " platform " << r.wPlatform;
    }
  }
  // Rows as given: the first, an ADSL-over-ATM row without an instance of its own, the last.
  EXPECT_EQ(std::string(PhysModuleTable[0].ptType->pcName), "eth");
  // Rows 5 and 19 take their instance from the VPI/VCI list.
  EXPECT_EQ(PhysModuleTable[5].eInstance, IF_BASE_FROM_VPI_VCI_LIST);
  EXPECT_EQ(PhysModuleTable[19].eInstance, IF_BASE_FROM_VPI_VCI_LIST);
  EXPECT_EQ(PhysModuleTable[6].eInstance, 0);
  EXPECT_EQ(std::string(PhysModuleTable[36].ptType->pcName), "opm");
  // Row 81 carries only mask bit 2. Since bit 8 is not set, it is not one of the 34 live rows.
  EXPECT_EQ(PhysModuleTable[81].ePhysicLineId, 37);
  EXPECT_EQ(PhysModuleTable[81].wMask, 2);
}

TEST_F(IfBase, TwoLinesShareEth0AndTheLastReleaseTakesItDown) {
  list(1, 0, 3);  // VL 3 is the VoIP line: byte 3 of the device MAC + 2
  // The request runs the start commands, reports the MAC to trace_ctrl, answers if_ctrl and
  // registers the port with hal_ctrl, and all of it is read below.
  request(3);
  // IPv6 is switched off before the address, MTU and up are set in one ifconfig.
  const std::vector<std::string> up = {"echo 1 > /proc/sys/net/ipv6/conf/e1.6/disable_ipv6",
                                       "ifconfig e1.6 hw ether 00:0E:37:12:20:30 0.0.0.0 mtu 1590 up"};
  EXPECT_EQ(commands(), up);
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].name(), "MSG_MC_PL_COMMON");
  EXPECT_EQ(menu[0].cls(), 0);
  EXPECT_EQ(menu[0].inst(), 2);
  // Bytes 16..21 hold the chosen MAC and byte 22 holds the kind, which is 0 for a listed line.
  EXPECT_EQ(testsupport::hex({menu[0].bytes.begin() + 16, menu[0].bytes.begin() + 23}), "000e3712203000");
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_IF_COMMON class=1 inst=3 vl=3 pl=2 ev=3 u8@16=1 str@17=e1.6 hex@37=000E37122030"))
      << to_if[0].describe();
  EXPECT_EQ(state(), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  // This checks the machine's size as well as its state: eth uses the 8-state machine.
  EXPECT_EQ(a1tIfBaseInstance[2].ptSm->dwNofRegStates, 8u) << "eth: the 8-state machine";
  EXPECT_STREQ(adt_sm_get_state_as_string(&a1tIfBaseInstance[2].ptSm), "IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED");
  // Statistics of the port registered with hal_ctrl.
  std::vector<Msg> stats = sent(IPC_HAL_CTRL);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_TRUE(stats[0].is("MSG_CC_IF_STATISTIC ev=0 hex@16=0000000002000000 str@25=e1.6 u8@45=2 u8@46=1"))
      << stats[0].describe();

  // A second line is answered at once, without a command; the first one's release too.
  request(4);
  // VL 4 shares the base, so it gets an answer with result 1 and no command runs. The release of
  // VL 3 leaves the port up because VL 4 still holds it.
  EXPECT_EQ(answers(), std::vector<std::string>{"4:3:1:e1.6"});
  release(3);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:e1.6"});
  EXPECT_TRUE(commands().empty());
  // The last release takes the port down and answers with the stop result.
  release(4);
  EXPECT_EQ(commands(), std::vector<std::string>{"ifconfig e1.6 down"});
  EXPECT_EQ(answers(), std::vector<std::string>{"4:3:1:e1.6"});
  EXPECT_EQ(state(), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
  stats = sent(IPC_HAL_CTRL);
  ASSERT_EQ(stats.size(), 1u);
  // Event 1 removes the port that event 0 registered.
  EXPECT_TRUE(stats[0].is("MSG_CC_IF_STATISTIC ev=1 str@25=e1.6")) << stats[0].describe();
}

TEST_F(IfBase, NoHwEtherWhenTheKernelHasTheAddressAndPlainUpWithoutTheBigMtu) {
  NETSYS_LINK_TYPE link{};
  link.bMacLen = 6;
  memcpy(link.abMac, DEVICE_MAC, 6);
  net.set_link("e1.6", link);
  request(5);
  // VL 5 is in no list, so it takes the device MAC. The kernel already reports that address, so no
  // hw ether is sent.
  EXPECT_EQ(commands().back(), "ifconfig e1.6 0.0.0.0 mtu 1590 up");
  // A name not beginning with "e" is taken down before the address is chosen.
  request(6, "lan2", 4);
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo 1 > /proc/sys/net/ipv6/conf/lan2/disable_ipv6",
                                                  "ifconfig lan2 down",
                                                  "ifconfig lan2 hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up"}));
}

TEST_F(IfBase, PlainBringUpReportsTheKernelsAddress) {
  // "lo" has an address file in any sysfs: all zeros.
  IF_CTRL_BASE_INSTANCE_TYPE &inst = a1tIfBaseInstance[15];
  inst.ePhysicLineId = 15;
  memset(inst.abMac, 0xAA, 6);
  // The report carries the address read from sysfs, which is all zeros for lo, and not the 0xAA
  // bytes in abMac.
  EXPECT_TRUE(if_ctrl_base_main_set_interface(&inst, IF_UP, "lo"));
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_COMMON class=0 inst=15 ev=0 hex@16=000000000000 u8@22=2")) << menu[0].describe();
  // With bMtu1590 set, the next bring-up uses MTU 1590 instead of 1500.
  inst.bMtu1590 = 1;
  EXPECT_TRUE(if_ctrl_base_main_set_interface(&inst, IF_UP, "lo"));
  EXPECT_TRUE(if_ctrl_base_main_set_interface(&inst, IF_DOWN, "lo"));
  // A value that is neither IF_UP nor IF_DOWN runs nothing and is logged, yet the call still
  // returns true.
  EXPECT_TRUE(if_ctrl_base_main_set_interface(&inst, 2, "lo"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6",
                                                  "ifconfig lo 0.0.0.0 mtu 1500 up",
                                                  "echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6",
                                                  "ifconfig lo 0.0.0.0 mtu 1590 up", "ifconfig lo down"}));
  EXPECT_EQ(log_count("ignore bUpDown 2"), 1u);
}

TEST_F(IfBase, TakingDownOnAPonAccessRunsNothing) {
  select_access(9, 2);
  IF_CTRL_BASE_INSTANCE_TYPE &inst = a1tIfBaseInstance[8];
  // On access 9, taking the interface down records no command at all.
  EXPECT_TRUE(if_ctrl_base_main_set_interface_and_mac_address(&inst, IF_DOWN, "gpon0"));
  EXPECT_TRUE(commands().empty());
}

struct MacCase {
  const char *what;
  uint8_t vl;
  uint8_t mode;       // access-profile mode (1 bridge)
  uint8_t mac_type;   // bMacAddressType
  char edition;
  // An empty mac means the address is random, and only its first four bytes are checked.
  const char *mac;    // "" only the random prefix is known
  // This is the byte that follows the MAC in the report to trace_ctrl.
  uint8_t kind;
};

class IfBaseMac : public IfBase, public ::testing::WithParamInterface<MacCase> {};

TEST_P(IfBaseMac, TheChosenAddressIsSetAndReported) {
  const MacCase &c = GetParam();
  select_access(3, c.mode);
  // VLs 2 to 5 fill slot 0 of the four lists, so each case's VL selects the rule of one list.
  list(0, 0, 2);
  list(1, 0, 3);
  list(2, 0, 4);
  list(3, 0, 5);
  ptIfBaseConf->tMacAddressType[0] = c.mac_type;
  const uint8_t configured[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(ptIfBaseConf->tMac, configured, 6);
  // An edition character of 'P' together with address type 2 gives the random address.
  ptIfBaseConf->tDeviceConfig.bEditionChar = static_cast<uint8_t>(c.edition);
  request(c.vl);
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u) << c.what;
  const std::string got = testsupport::hex({menu[0].bytes.begin() + 16, menu[0].bytes.begin() + 22});
  if (c.mac[0] != '\0') {
    EXPECT_EQ(got, c.mac) << c.what;
  } else {
    // Only the random prefix is fixed, so the remaining two bytes are not compared.
    EXPECT_EQ(got.substr(0, 8), "024d56e0") << c.what;
  }
  EXPECT_EQ(menu[0].at(22), c.kind) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IfBaseMac,
    ::testing::Values(MacCase{"data line", 2, 2, 0, 0, "000e37102030", 0},
                      MacCase{"VoIP line", 3, 2, 0, 0, "000e37122030", 0},
                      MacCase{"IGMP line", 4, 2, 0, 0, "000e37132030", 0},
                      MacCase{"fourth list", 5, 2, 0, 0, "000e37142030", 0},
                      MacCase{"VoIP line in bridge mode", 3, 1, 0, 0, "000e37102030", 0},
                      MacCase{"counted", 3, 2, 1, 0, "000e37122031", 1},
                      MacCase{"configured", 3, 2, 2, 0, "021122334455", 2},
                      MacCase{"line 21: the second address", 21, 2, 0, 0, "000e37102040", 0},
                      MacCase{"line 23: the third address", 23, 2, 2, 0, "000e37102050", 0},
                      MacCase{"random", 3, 2, 2, 'P', "", 0},
                      MacCase{"unknown rule: unchanged", 3, 2, 7, 0, "000000000000", 0}));

// Three bases on PLs 2, 4 and 5 are each counted once more than the one before. Byte 21 is the
// last byte of the reported MAC.
TEST_F(IfBase, CountedAddressesOfThreeBasesRiseOneByOne) {
  ptIfBaseConf->tMacAddressType[0] = 1;
  request(2, "e1.6", 2);
  request(6, "eth2", 4);
  request(7, "eth3", 5);
  std::vector<int> last;
  for (const Msg &m : sent(IPC_TRACE_CTRL)) last.push_back(m.at(21));
  EXPECT_EQ(last, (std::vector<int>{0x31, 0x32, 0x33}));
}

TEST_F(IfBase, MeasurementPortsAnswerAtOnceAndKeysWithoutALiveRowAreNotAnswered) {
  // opm on PL 17 with access 14 is answered at once, with no command and no MAC report.
  request(7, "opm0", 17, 14);
  EXPECT_EQ(answers(), std::vector<std::string>{"7:3:1:opm0"});
  EXPECT_EQ(a1tIfBaseInstance[17].ptSm->dwNofRegStates, 5u) << "opm: the 5-state variant";
  release(7, 17, 14);
  EXPECT_EQ(answers(), std::vector<std::string>{"7:3:1:opm0"});
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(sent(IPC_TRACE_CTRL).empty());

  // Neither PL 27 with access 8 nor PL 3 with access 0 has a live row. Each is logged twice, once
  // as no instance and once as no module, and gets no answer.
  request(8, "cu0", 27, 8);
  EXPECT_EQ(log_count("no instance could be found for PL:27 Plattform:513 Access:8 Device:8!"), 1u);
  request(9, "eth1", 3, 0);
  EXPECT_EQ(log_count("no instance could be found for PL:3 Plattform:513 Access:0 Device:8!"), 1u);
  EXPECT_EQ(log_count("cant create if module !"), 2u);
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(commands().empty());
  // A request that names no process for the module's circuit: none is sent, the base comes up.
  request(10, "nas0", 0, 0, 272);
  EXPECT_EQ(log_count("illegal process <0> in the request, no circuit request sent"), 1u);
  EXPECT_EQ(answers(), std::vector<std::string>{"10:3:1:nas0"});
}

TEST_F(IfBase, AdslOverAtmBasesAreKeptPerCircuit) {
  // PPP lines with routed payload: no program, the bases are up at once.
  const auto circuit = [](uint8_t vl, uint8_t vpi, uint16_t vci) {
    ptIfBaseConf->a1tVirtualProfile[vl].tAtm.bVpi = vpi;
    ptIfBaseConf->a1tVirtualProfile[vl].tAtm.wVci = vci;
    ptIfBaseConf->a1tVirtualProfile[vl].bConnectionType = 1;
  };
  circuit(3, 8, 35);
  circuit(4, 8, 36);
  circuit(5, 8, 35);
  request(3, "nas3", 0, 0, 16);
  request(4, "nas4", 0, 0, 16);
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 2u) << "two circuits, two bases";
  // VL 5 has the same circuit as VL 3 (8/35), so the count stays at 2.
  request(5, "nas3", 0, 0, 16);
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 2u) << "the same circuit shares";
  // dwFirstVl keeps the VL that created the base.
  EXPECT_EQ(if_ctrl_base_main_get_vpivci_instance(8, 36)->dwFirstVl, 4u);
  if_ctrl_base_main_del_vpivci_instance(8, 36);
  // Deleting a circuit that is absent (9/99) only logs, so the count drops to 1 only through the
  // 8/36 delete.
  if_ctrl_base_main_del_vpivci_instance(9, 99);
  EXPECT_EQ(if_ctrl_base_main_vpivci_count(), 1u);
  EXPECT_EQ(log_count("VPI/VCI not in instance list"), 1u);
  EXPECT_EQ(answers(), (std::vector<std::string>{"3:3:1:nas3", "4:3:1:nas4", "5:3:1:nas3"}));
  EXPECT_TRUE(commands().empty());
}

TEST_F(IfBase, BadInputIsLoggedOnceAndDropped) {
  request(3, "../x");
  // An illegal name is answered with result 0 and an empty name. The three bad names that follow
  // are answered as well, giving four log lines in all.
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:0:"}) << "answered with result 0";
  request(3, "a;b");
  request(3, "..");
  request(3, "a-very-long-name0");
  EXPECT_EQ(answers().size(), 3u);
  EXPECT_EQ(log_count("illegal interface name"), 4u);
  request(60);
  // Each of the next messages carries an out-of-range VL or PL in a different message type. Each
  // one is logged once and then dropped without a command or an answer.
  in("MSG_CE_IF_IND class=0 vl=51 len=6 ev=0");
  in("MSG_CE_SERVICE_COMMON class=2 vl=200 len=188 ev=43");
  in("MSG_CE_IF_COMMON len=15 instnr=99 ev=6");
  in("MSG_CE_IF_COMMON len=15 ev=7 be32@24=45");
  in("MSG_EXPIRY len=13 u8@17=51", IPC_TIMER);
  // PL 45 is out of range in the request itself.
  request(3, "e1.6", 45);
  EXPECT_EQ(log_count("illegal VL <60>"), 1u);
  EXPECT_EQ(log_count("illegal VL <51> in MSG_CE_IF_IND"), 1u);
  EXPECT_EQ(log_count("illegal VL <200>"), 1u);
  EXPECT_EQ(log_count("illegal VL <99>"), 1u);
  EXPECT_EQ(log_count("illegal PL <45> in MSG_CE_IF_COMMON event 7"), 1u);
  EXPECT_EQ(log_count("illegal VL <51> in MSG_EXPIRY"), 1u);
  EXPECT_EQ(log_count("illegal PL <45> in MSG_CC_IF_COMMON"), 1u);
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(answers().empty());
  // The next good request works.
  request(3);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:e1.6"});
}

TEST_F(IfBase, AFailedStartIsAnsweredAtOnceAndARequestMeanwhileIsParkedUntilTheBaseIsDown) {
  // A recorded exit status of 1 makes this exact command fail.
  net.answer("ifconfig e1.6 hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up", 1);
  request(3);
  // A failed start is answered with result 0 right away, and the base is left stopping.
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:0:e1.6"});
  EXPECT_EQ(state(), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
  // The base is going down: VL 4 waits without a word, and without going round the queue.
  request(4);
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(if_ctrl_base_main_parked_count(), 1u);
  // The parked request is held inside the module; nothing was re-queued to the module's own queue.
  EXPECT_EQ(here.own_next(0), nullptr);
  // VL 3's release takes the port down; then VL 4's request makes the base anew.
  commands();
  net.answer("ifconfig e1.6 hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up", 0);
  release(3);
  // The release answers VL 3 first. The base then goes down and comes up again for the parked VL
  // 4, which becomes its first VL.
  EXPECT_EQ(answers(), (std::vector<std::string>{"3:3:1:e1.6", "4:3:1:e1.6"}));
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig e1.6 down",
                                                  "echo 1 > /proc/sys/net/ipv6/conf/e1.6/disable_ipv6",
                                                  "ifconfig e1.6 hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up"}));
  EXPECT_EQ(if_ctrl_base_main_parked_count(), 0u);
  EXPECT_EQ(a1tIfBaseInstance[2].dwFirstVl, 4u);
}

TEST_F(IfBase, ExpiryAndOutsideReportsOfALostBase) {
  request(3);
  answers();
  // Byte 17 of the expiry names VL 3. The line is reported lost with event 4 and no result.
  in("MSG_EXPIRY len=13 u8@17=3", IPC_TIMER);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:4"});
  // An end report of an lldpad that was never started: dropped.
  in("MSG_CE_IF_COMMON len=15 ev=9 be32@16=4242 be32@24=2 be16@28=513");
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(log_count("pid <4242> in MSG_CE_IF_COMMON event 9 is not the program <0>, dropped"), 1u);
  // lldpad ended while the base was active (the test stands for its control process): lost as
  // well, the machine is not run.
  IF_CTRL_BASE_INSTANCE_TYPE *base = if_ctrl_base_main_get_instance(3);
  ASSERT_NE(base, nullptr);
  // The test's own pid stands as the control process, with program 0.
  base->tEth.tLldp = PROGRAM_RECORD_TYPE{getpid(), 0, 0};
  in("MSG_CE_IF_COMMON len=15 ev=9 be32@16=4242 be32@24=2 be16@28=513");
  // Now the end report matches the record, so the line is reported lost and the record stops
  // running. The machine state stays ACTIVATED.
  EXPECT_EQ(answers(), std::vector<std::string>{"3:4"});
  EXPECT_FALSE(program_running(&base->tEth.tLldp));
  EXPECT_EQ(state(), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  in("MSG_CE_IF_COMMON len=15 ev=3");
  // Event 3 of MSG_CE_IF_COMMON and event 1 of MSG_CC_IF_COMMON are logged and ignored.
  EXPECT_EQ(log_count("ignore Event 3 (MSG_CE_IF_COMMON)"), 1u);
  in("MSG_CC_IF_COMMON class=1 len=43 inst=3 ev=1");
  EXPECT_EQ(log_count("ignore Event 1 (MSG_CC_IF_COMMON)"), 1u);
}

TEST_F(IfBase, SignalsGoOnlyToAProgramOfTheRecordedControlProcess) {
  // The test process stands for the control process.
  const auto run = [](pid_t program, pid_t ctrl) { return PROGRAM_RECORD_TYPE{ctrl, program, 0}; };
  // Pid 1, 0, a negative pid and the caller itself are all refused, even though the control
  // process matches.
  PROGRAM_RECORD_TYPE r = run(1, getpid());
  EXPECT_FALSE(if_ctrl_base_signal_program(&r, SIGTERM, "t"));
  r = run(0, getpid());
  EXPECT_FALSE(if_ctrl_base_signal_program(&r, SIGTERM, "t"));
  r = run(-5, getpid());
  EXPECT_FALSE(if_ctrl_base_signal_program(&r, SIGTERM, "t"));
  r = run(getpid(), getpid());
  EXPECT_FALSE(if_ctrl_base_signal_program(&r, SIGTERM, "t")) << "not a child of itself";
  const pid_t child = fork();
  if (child == 0) {
    // The child waits in pause until a signal ends it.
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  r = run(child, child + 1);
  // The real child is refused as well when the recorded control process is not its parent.
  EXPECT_FALSE(if_ctrl_base_signal_program(&r, SIGTERM, "t"));
  r = run(child, getpid());
  EXPECT_TRUE(if_ctrl_base_signal_program(&r, SIGTERM, "t"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Five refusals give five log lines; the successful send logs nothing under this text.
  EXPECT_EQ(log_count("signal 15 not sent"), 5u);
}

TEST(IfHardware, AtmCircuitRequestBytes) {
  BaseHere here;
  // The request closes its cached channel to the destination first: the destination's FIFO is
  // read here as another process would.
  const std::string fifo = here.root() + "/home/fifo." + get_proc_name(IPC_SHDSL_CTRL);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader is open before the writes, so the non-blocking writer can open the FIFO.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GT(if_hardware_set_xdsl_atm_vc(8, 35, 1, IPC_SHDSL_CTRL, 3, 0), 0);
  ASSERT_GT(if_hardware_set_xdsl_atm_vc(8, 35, 0, IPC_SHDSL_CTRL, 4, 1), 0);
  uint8_t raw[64];
  // Two requests of 21 bytes each, that is 4 header bytes plus a length of 17.
  ASSERT_EQ(read(fd, raw, sizeof raw), 42);
  close(fd);
  // This drops the cached channel so that later tests open the FIFO afresh.
  close_snd_msg_queue(IPC_SHDSL_CTRL);
  const std::vector<uint8_t> a(raw, raw + 21), b(raw + 21, raw + 42);
  // a[9] follows the VL argument 3, and bytes 5 and 11 follow the last argument (0 in the first
  // request, 1 in the second). The tail carries VCI 35 as 0x0023 and VPI 8.
  EXPECT_EQ(testsupport::hex({a.begin(), a.begin() + 2}), "00b2");
  EXPECT_EQ(a.size(), 21u);
  EXPECT_EQ(testsupport::hex({a.begin() + 4, a.begin() + 6}), "0000") << "class 0, line 0";
  EXPECT_EQ(a[9], 3);
  EXPECT_EQ(a[11], 0);
  EXPECT_EQ(testsupport::hex({a.begin() + 15, a.end()}), "010100230800");
  EXPECT_EQ(testsupport::hex({b.begin() + 15, b.end()}), "010300230800");
  EXPECT_EQ(b[5], 1);
  EXPECT_EQ(b[11], 1);
}

struct TagCase {
  const char *what;
  uint8_t vl, access, mode;
  uint8_t own_count;      // the line's own tag count (VLAN 7, priority 2)
  uint8_t profile_count;  // the IP profile's (VLAN 100, priority 5)
  uint8_t result;
  const char *block;      // the tag block when tagged
};

class IfHardwareTags : public ::testing::TestWithParam<TagCase> {};

TEST_P(IfHardwareTags, ByAccessAndMode) {
  const TagCase &c = GetParam();
  // Each case zeroes the configuration and builds only access profile 3 and IP profile 1.
  static ALL_CONF_TYPE conf;
  memset(&conf, 0, sizeof conf);
  ACCESS_PROFILE_TYPE &ap = conf.a1tAccessProfile[3];
  ap.bAccess = c.access;
  ap.tSettings.bMode = c.mode;
  ap.tSettings.bIpProfileIndex = 1;
  conf.bAccessProfileI = 3;
  conf.ptSelectedAccessProfile.set(&ap);
  update_access_mode_flags(&conf);
  VL_VLAN_TYPE &own = conf.a1tVirtualProfile[c.vl].tVlan;
  own.bTagCount = c.own_count;
  own.atTag[0].wVlanId = 7;
  own.atTag[0].bPriority = 2;
  // The profile block holds the count, the VLAN id as a big-endian pair (0, 100) and the priority
  // 5.
  uint8_t *p = conf.a1tIpProfile[1].abBlock21;
  p[0] = c.profile_count;
  p[1] = 0;
  p[2] = 100;
  p[3] = 5;
  IF_VLAN_TAGS_TYPE out{};
  // A result of 1 means tagged, and only then is the tag block compared.
  EXPECT_EQ(if_hardware_handle_vlan_tagging(c.vl, c.access, &conf, &out), c.result) << c.what;
  if (c.result == 1) {
    const auto *b = reinterpret_cast<const uint8_t *>(&out);
    EXPECT_EQ(testsupport::hex({b, b + sizeof out}), c.block) << c.what;
  }
  // This zeroes the configuration and recomputes the flags, so no flags derived from this case's
  // access remain.
  memset(&conf, 0, sizeof conf);
  update_access_mode_flags(&conf);
}

// Block layout as used here: count 01, then the VLAN id (0007 or 0064, i.e. 100), then the
// priority (02 or 05), then zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, IfHardwareTags,
    ::testing::Values(
        TagCase{"VDSL router: the line's own tag", 3, 1, 2, 1, 1, 1, "010007020000000000"},
        TagCase{"VDSL bridge: the profile's tag wins", 3, 1, 1, 1, 1, 1, "010064050000000000"},
        TagCase{"VDSL bridge without a profile tag: none", 3, 1, 1, 1, 0, 0, ""},
        TagCase{"ADSL bridge: one tag whatever the profile's count", 3, 0, 1, 0, 2, 1, "010064050000000000"},
        TagCase{"Ethernet router without own tags", 3, 3, 2, 0, 1, 0, ""},
        TagCase{"WLAN: the line's own tag", 25, 13, 1, 1, 1, 1, "010007020000000000"},
        TagCase{"telephony: never", 3, 4, 2, 1, 1, 0, ""},
        TagCase{"access 11: unknown", 3, 11, 2, 1, 1, 0, ""},
        TagCase{"access 22 and above: unknown", 3, 30, 2, 1, 1, 0, ""},
        TagCase{"line 40 with its own tag: whatever the access", 40, 4, 2, 1, 1, 1, "010007020000000000"}));

TEST(IfBaseAddressLine, SixHexPairsAndTheLineEnd) {
  uint8_t mac[6];
  // The address is accepted with its line end, and groups of one digit are read as full bytes.
  EXPECT_TRUE(if_ctrl_base_parse_address_line("02:4d:56:e0:0a:ff\n", 18, mac));
  EXPECT_EQ(testsupport::hex({mac, mac + 6}), "024d56e00aff");
  EXPECT_TRUE(if_ctrl_base_parse_address_line("2:4d:56:e0:a:ff", 15, mac));
  EXPECT_EQ(testsupport::hex({mac, mac + 6}), "024d56e00aff");
  // These are rejected: empty input, too few or too many groups, colons in the wrong places,
  // non-hex digits and dashes.
  for (const char *bad : {"", "02:4d:56:e0:0a", "02:4d:56:e0:0a:ff:11", "024:d5:6e:00:aff:1", "zz:4d:56:e0:0a:ff",
                          "02-4d-56-e0-0a-ff"}) {
    EXPECT_FALSE(if_ctrl_base_parse_address_line(bad, strlen(bad), mac)) << bad;
  }
}

}  // namespace
}  // namespace ifbasetest
