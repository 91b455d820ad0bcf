// The thirteen Ethernet port families against every kind of indication: which callbacks run in
// which order, which menu copy goes out and what is logged. The callbacks are recorded here in
// place of an instance's.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phys/pl_test.h"
#include "phys/source/pl_port.h"

namespace phystest {
namespace {

// The decimal text of the 64-bit value 0xFFFFFFFFFFFFFFFE. The eth0 row with speed 6 expects the
// rate callback to get it in both places, next to the "unknown link speed<6>" log.
const std::string UNKNOWN = std::to_string(0xFFFFFFFFFFFFFFFEull);

// One indication fed to one port family, and what it must produce. The three leading indication
// bytes come first, then the callbacks that must be recorded in that order, the single trace copy
// expected and a piece of text the log must gain.
struct Case {
  uint8_t line, type, value, speed;
  std::vector<std::string> calls;
  std::string copy;  // "" none, "eth", or the OFF copy's two bytes in hex
  std::string log;   // "" nothing logged
};

// Drives a family's operations straight through its ops table, with no instance, so the only
// effects are the recorded callbacks, the trace queue and the log.
class PlEthPorts : public PlTest {
 protected:
  // Binds the recording callbacks to the line, feeds one indication, then checks calls, copy and
  // new log text. g_calls is cleared and the log is measured from `before`, so each row sees only
  // its own effects even though all rows of a test share one fixture.
  void run(const Case &c) {
    // The rows share one loop, so every failure is labelled with the row's four bytes.
    SCOPED_TRACE("line " + std::to_string(c.line) + " type " + std::to_string(c.type) + " value " +
                 std::to_string(c.value) + " speed " + std::to_string(c.speed));
    // An ASSERT here returns from run, so a missing or non-Ethernet family skips the rest of that
    // row's checks.
    const PL_PORT_FAMILY_TYPE *f = pl_port_family(c.line);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->eMedium, PL_MEDIUM_ETH);
    // Registered before every indication so the recorded names are this line's callbacks, whatever
    // line the previous row used.
    f->ptOps->fpRegCb(c.line, &RECORDING);
    g_calls.clear();
    const std::string before = pl.log();
    // Aggregate initialisation zero-fills bytes 3..20, so only type, value and speed vary between
    // rows; the whole 21 bytes are passed.
    uint8_t ind[21] = {c.type, c.value, c.speed};
    PL_CTX_TYPE ctx;
    f->ptOps->fpInd(ctx, c.line, ind, sizeof ind);
    EXPECT_EQ(g_calls, c.calls);
    const std::vector<Msg> copies = sent(IPC_TRACE_CTRL);
    if (c.copy.empty()) {
      // The description is built only when a copy exists, so copies[0] is never read on an empty
      // vector.
      EXPECT_TRUE(copies.empty()) << (copies.empty() ? "" : copies[0].describe());
    } else {
      ASSERT_EQ(copies.size(), 1u);
      const Msg &m = copies[0];
      EXPECT_EQ(m.inst(), c.line);
      // "eth" expects the full 21-byte Ethernet copy with bytes 15..17 echoing type, value and
      // speed. Any other non-empty text is the hex of the two-byte OFF copy, e.g. the PL_OFF_SFP2
      // row with type 3, value 1 expects "0201".
      if (c.copy == "eth") {
        EXPECT_TRUE(m.is("MSG_MC_PL_ETH_IND len=21 class=0 u8@15=" + std::to_string(c.type) + " u8@16=" +
                         std::to_string(c.value) + " u8@17=" + std::to_string(c.speed)))
            << m.describe();
      } else {
        EXPECT_TRUE(m.is("MSG_MC_PL_OFF_IND len=2 class=0 hex@15=" + c.copy)) << m.describe();
      }
    }
    // An empty c.log demands that nothing at all was appended; otherwise c.log only has to occur
    // somewhere in the appended text.
    const std::string added = pl.log().substr(before.size());
    if (c.log.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
    }
  }
};

// The rate pair expected when the link comes up with speed byte 0 on the LAN test port and on
// eth0.
const std::string GIGA = "rate(1000000000,1000000000)";

TEST_F(PlEthPorts, StandardPortsAndEth0) {
  // PL_ETH2 walks every type: 0 gives ready, 1 with status 3 gives up, 2 gives down, 0 and 1 are
  // silent and 7 is logged. Type 2 gives term; 3 and 9 are unknown. Speeds 1..5 on the other ports
  // give their rates, e.g. 4 gives 5000000000. Only eth0 treats type 3 as a device status, and
  // only it logs speed 6.
  const Case cases[] = {
      {PL_ETH2, 0, 0, 0, {"ready"}, "eth", ""},
      {PL_ETH2, 1, 3, 3, {"up", "rate(2500000000,2500000000)"}, "eth", ""},
      {PL_ETH2, 1, 2, 0, {"down(1)"}, "eth", ""},
      {PL_ETH2, 1, 0, 0, {}, "eth", ""},
      {PL_ETH2, 1, 1, 0, {}, "eth", ""},
      {PL_ETH2, 1, 7, 0, {}, "eth", "unknown ETH_IND_LINK_STATUS <7>"},
      {PL_ETH2, 2, 0, 0, {"term"}, "eth", ""},
      {PL_ETH2, 3, 0, 0, {}, "eth", "unknown inidication type <3>"},
      {PL_ETH2, 9, 0, 0, {}, "eth", "unknown inidication type <9>"},
      {PL_ETH1, 1, 3, 1, {"up", "rate(100000000,100000000)"}, "eth", ""},
      {PL_ETH3, 1, 3, 4, {"up", "rate(5000000000,5000000000)"}, "eth", ""},
      {PL_ETH4, 1, 3, 5, {"up", "rate(10000000000,10000000000)"}, "eth", ""},
      {PL_ETH5, 1, 3, 2, {"up", "rate(10000000,10000000)"}, "eth", ""},
      {PL_LAN4, 0, 0, 0, {"ready"}, "eth", ""},
      {PL_ETH_SFP3, 2, 0, 0, {"term"}, "eth", ""},
      {PL_LAN_TEST, 1, 3, 0, {"up", GIGA}, "eth", ""},
      {PL_ETH0, 1, 3, 6, {"up", "rate(" + UNKNOWN + "," + UNKNOWN + ")"}, "eth", "unknown link speed<6>"},
      {PL_ETH0, 3, 0, 0, {"removed"}, "eth", "ETH_IND_DEVICE_STATUS"},
      {PL_ETH0, 3, 1, 0, {}, "eth", "ETH_IND_DEVICE_STATUS"},
      {PL_ETH0, 3, 5, 0, {}, "eth", "unknown ETH_IND_DEVICE_STATUS <5>"},
  };
  // Rows run in order, so the log searched on the next line holds the output of every row above.
  for (const Case &c : cases) run(c);
  // eth1's lines carry no source-line number, the others do.
  EXPECT_TRUE(std::regex_search(pl.log(), std::regex("PL_ETH2 +[0-9]+ pl_port_apply:"))) << pl.log();
  // Type 3 is unknown on PL_ETH1; the text that row expects checks that eth1's log prefix has no
  // number before the function name.
  run({PL_ETH1, 3, 0, 0, {}, "eth", "PL_ETH1 pl_port_apply:"});
}

TEST_F(PlEthPorts, InternalUsbAndOffPorts) {
  // The internal port answers type 0 with ready, up and a zero rate at once, and does not know
  // type 1. The USB port reports up without a rate and logs link status 0. The OFF ports send
  // their two-byte copy only for types 0, 2 and 3, never for link status or unknown types.
  const Case cases[] = {
      {PL_INTERN_ETH, 0, 0, 0, {"ready", "up", "rate(0,0)"}, "eth", ""},
      {PL_INTERN_ETH, 1, 3, 0, {}, "eth", "unknown inidication type <1>"},
      {PL_INTERN_ETH, 2, 0, 0, {"term"}, "eth", ""},
      {PL_INTERN_ETH, 3, 0, 0, {}, "eth", "unknown inidication type <3>"},
      {PL_USB_ETH, 0, 0, 0, {"ready"}, "eth", ""},
      {PL_USB_ETH, 1, 3, 2, {"up"}, "eth", ""},
      {PL_USB_ETH, 1, 2, 0, {"down(1)"}, "eth", ""},
      {PL_USB_ETH, 1, 0, 0, {}, "eth", "unknown ETH_IND_LINK_STATUS <0>"},
      {PL_USB_ETH, 2, 0, 0, {"term"}, "eth", ""},
      {PL_USB_ETH, 3, 0, 0, {"removed"}, "eth", ""},
      {PL_USB_ETH, 3, 1, 0, {}, "eth", ""},
      {PL_USB_ETH, 3, 2, 0, {}, "eth", "unknown ETH_IND_DEVICE_STATUS <2>"},
      {PL_USB_ETH, 4, 0, 0, {}, "eth", "unknown inidication type <4>"},
      {PL_OFF_SFP1, 0, 5, 0, {"ready"}, "0000", ""},
      {PL_OFF_SFP1, 1, 3, 1, {"up", "rate(100000000,100000000)"}, "", ""},
      {PL_OFF_SFP1, 1, 2, 0, {"down(1)"}, "", ""},
      {PL_OFF_SFP1, 1, 0, 0, {}, "", ""},
      {PL_OFF_SFP1, 1, 8, 0, {}, "", "unknown ETH_IND_LINK_STATUS <8>"},
      {PL_OFF_SFP1, 2, 0, 0, {"term"}, "0100", ""},
      {PL_OFF_SFP2, 3, 0, 0, {"removed"}, "0200", ""},
      {PL_OFF_SFP2, 3, 1, 0, {"up"}, "0201", ""},
      {PL_OFF_SFP2, 3, 4, 0, {}, "0204", "unknown ETH_IND_DEVICE_STATUS <4>"},
      {PL_OFF_SFP2, 5, 0, 0, {}, "", "unknown inidication type <5>"},
  };
  for (const Case &c : cases) run(c);
}

// While the physical measuring mode is set, eth0, the LAN test port and the internal port send no
// copies; their callbacks still run, and the other ports copy as before.
TEST_F(PlEthPorts, ThePhysicalModeWithholdsSomeCopies) {
  // The profile selection that, by the comment above, sets the physical measuring mode.
  select_access(3, 6, PL_ETH0);
  const Case cases[] = {
      {PL_ETH0, 1, 3, 0, {"up", GIGA}, "", ""},
      {PL_LAN_TEST, 0, 0, 0, {"ready"}, "", ""},
      {PL_INTERN_ETH, 2, 0, 0, {"term"}, "", ""},
      {PL_ETH2, 0, 0, 0, {"ready"}, "eth", ""},
      {PL_USB_ETH, 0, 0, 0, {"ready"}, "eth", ""},
      {PL_OFF_SFP1, 0, 0, 0, {"ready"}, "0000", ""},
  };
  for (const Case &c : cases) run(c);
  // Another profile, with access profile 3's sub kind set to 2, still keeps eth0 from copying its
  // ready report.
  select_access(14, 0, 38);
  ptAllConf->a1tAccessProfile[3].tSettings.bSubKind = 2;
  run({PL_ETH0, 0, 0, 0, {"ready"}, "", ""});
}

// Seven lines are started, opened and closed through their own ops. Only open and close reach
// hal_ctrl, as 104-byte requests naming the line with event 0 then 1.
TEST_F(PlEthPorts, OpenAndCloseRequestsForTheirLine) {
  for (uint8_t line : {PL_ETH0, PL_ETH1, PL_ETH5, PL_LAN_TEST, PL_INTERN_ETH, PL_USB_ETH, PL_OFF_SFP2}) {
    const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
    ASSERT_NE(f, nullptr);
    f->ptOps->fpStart(line);
    f->ptOps->fpOpen(line);
    f->ptOps->fpClose(line);
    const std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
    // Exactly two per line, so each read sees only that iteration's requests.
    ASSERT_EQ(to_hal.size(), 2u) << "start sends nothing";
    EXPECT_TRUE(to_hal[0].is("MSG_CE_PL_ETH_REQ len=104 class=0 pl=" + std::to_string(line) + " ev=0"));
    EXPECT_TRUE(to_hal[1].is("MSG_CE_PL_ETH_REQ len=104 class=0 pl=" + std::to_string(line) + " ev=1"));
  }
  // The thirteen Ethernet lines, and no other line, are bound to an Ethernet port.
  size_t eth = 0;
  // Scans every line id below MAX_PL_TYPE. Each bound family must name its own line, and exactly
  // 13 of them must be Ethernet.
  for (uint8_t line = 0; line < MAX_PL_TYPE; ++line) {
    const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
    if (f == nullptr) continue;
    EXPECT_EQ(f->ePhysicLineId, line);
    if (f->eMedium == PL_MEDIUM_ETH) ++eth;
  }
  EXPECT_EQ(eth, 13u);
}

}  // namespace
}  // namespace phystest
