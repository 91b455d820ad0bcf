// The SHDSL, WLAN, Bluetooth, mobile-radio, PON, G.hn, copper, E1, telephony, RPF and meter ports
// against their kinds of indication: which callbacks run in which order, what the menu copy carries
// (fields turned into the menu's order) and what is logged. Then the lines that need an instance
// to show what if_ctrl, the port's control program and the configuration copy get.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phys/pl_test.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_inst.h"

namespace phystest {
namespace {

// One row of a port table, which run() checks after a single indication: the callback trace, the
// one menu copy (or none) and the log text this indication added.
struct Case {
  // Picks the port family through pl_port_family. The menu copy must carry the same number as its
  // instance.
  uint8_t line;
  std::string ind;  // kpeer words of the indication after its type and length
  // The whole sequence recorded in g_calls, compared in order, so an extra or missing callback
  // fails the row as much as a wrong argument.
  std::vector<std::string> calls;
  std::string copy;  // kpeer words the menu copy must match; "-" no copy
  std::string log;   // "" nothing logged
};

class PlPorts : public PlTest {
 protected:
  // The indication length comes from the medium's menu-copy body size. run() puts it both on the
  // indication and on the expected copy, so every copy is checked to carry exactly that many body
  // bytes.
  static uint16_t ind_body(const PL_PORT_FAMILY_TYPE &f) { return PL_MEDIA[f.eMedium].wMenuCopyBody; }

  // Sends one indication and checks its three effects. An ASSERT failure inside returns from run()
  // only, so run_all goes on with the next row.
  void run(const Case &c) {
    // Failures inside a table row otherwise give no hint which row it was; the trace names the
    // line and its words.
    SCOPED_TRACE("line " + std::to_string(c.line) + ": " + c.ind);
    const PL_PORT_FAMILY_TYPE *f = pl_port_family(c.line);
    ASSERT_NE(f, nullptr);
    // Only the text appended by this indication is judged. This relies on the log growing by
    // appending, since substr(before.size()) takes the tail.
    const std::string before = pl.log();
    // The len= word comes first, so a row can put its own len= after it. The short-indication rows
    // do this, and their logged sizes (100, 50, ...) show that the later word is the one that
    // counts.
    port_ind(c.line, "len=" + std::to_string(ind_body(*f)) + " " + c.ind);
    EXPECT_EQ(g_calls, c.calls);
    // The per-row count of exactly one copy over many rows requires each call to return only the
    // copies since the previous call on that channel.
    const std::vector<Msg> copies = sent(IPC_TRACE_CTRL);
    if (c.copy == "-") {
      // The streamed text is only evaluated when the expectation fails, that is when copies is not
      // empty, so copies[0] exists then.
      EXPECT_TRUE(copies.empty()) << copies[0].describe();
    } else {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(copies[0].inst(), c.line);
      // is() checks only the listed words, so a row whose copy is just the message name checks the
      // name and the length and nothing of the body.
      EXPECT_TRUE(copies[0].is(c.copy + " len=" + std::to_string(ind_body(*f)))) << copies[0].describe();
    }
    const std::string added = pl.log().substr(before.size());
    if (c.log.empty()) {
      EXPECT_EQ(added, "");
    } else {
      // Both the row's fragment and the family's tag must appear, so every logged line for a port
      // names that port.
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
      EXPECT_NE(added.find(f->pcTag), std::string::npos) << added;
    }
  }
  void run_all(const std::vector<Case> &cases) {
    for (const Case &c : cases) run(c);
  }
};

// Matched as the code logs it, spelling included; correcting it here would make every unknown-type
// row fail.
const std::string UNKNOWN_TYPE = "unknown inidication type";

// Rate rows trace as kbit/s times 1000, summed over pairs. Pair 0 at 2048 gives 2048000. Adding
// pair 1 at 2056 gives 2048000+2056000 = 4104000. Pair 3 with byte 18 at 4 leaves it unchanged.
// Pair 1 with byte 18 at 5 drops back to 2048000. Pair 4 leaves it at 2048000. After the down,
// rate is 0,0.
TEST_F(PlPorts, Shdsl) {
  const uint8_t L = PL_SHDSL;
  const std::string COPY = "MSG_MC_PL_XDSL_IND";
  // The port is started through its family's operations before any indication, so the rows run
  // against a started port.
  pl_port_family(L)->ptOps->fpStart(L);
  run_all({
      {L, "ev=72", {"ready"}, COPY + " ev=72", ""},
      {L, "ev=61 u8@17=0 u8@18=3 le16@21=2048", {"rate(2048000,2048000)"}, COPY + " le16@21=2048", ""},
      {L, "ev=61 u8@17=1 u8@18=3 le16@21=2056", {"rate(4104000,4104000)"}, COPY, ""},
      {L, "ev=61 u8@17=3 u8@18=4 le16@21=9", {"rate(4104000,4104000)"}, COPY, ""},
      {L, "ev=61 u8@17=1 u8@18=5", {"rate(2048000,2048000)"}, COPY, ""},
      {L, "ev=61 u8@17=4 u8@18=3 le16@21=9", {"rate(2048000,2048000)"}, COPY, ""},
      {L, "ev=81", {"up"}, "-", ""},
      {L, "ev=82", {"down(1)"}, COPY + " ev=82", ""},
      {L, "ev=61 u8@17=2 u8@18=4", {"rate(0,0)"}, COPY, ""},
      {L, "ev=71", {"term"}, COPY + " ev=71", ""},
      {L, "ev=50", {}, COPY + " ev=50", ""},
  });
  // Nothing in the table above reached hal_ctrl, so the one request below comes from the second
  // down alone.
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty());
  // Line down of a line that never came up opens it again.
  run({L, "ev=82", {}, COPY + " ev=82", ""});
  const std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  // The same open request the SHDSL line test gets from a real open. str@132 carries the same text
  // that sys_info() puts first in the request tests.
  EXPECT_TRUE(to_hal[0].is("MSG_CE_PL_XDSL_REQ len=295 pl=1 ev=0 str@132=morva u8@85=0")) << to_hal[0].describe();
}

// Big-endian fields of the indication reach the copy turned into little-endian: be16 0x0102
// becomes hex 0201, and be32 300 becomes 2C010000. A down (status 2) copies byte 96 unturned as
// 0102. Rates are Mbit/s, so 300 becomes 300000000 bit/s.
TEST_F(PlPorts, WlanAndInternalWlan) {
  const uint8_t W = PL_WLAN, I = PL_WLAN_INT;
  const std::string COPY = "MSG_MC_PL_WLAN_IND";
  // Byte 98 lies between the turned fields and keeps its value in the copy.
  const std::string RATE = "be16@96=0x0102 u8@98=3 be32@99=300 be16@105=0x0304 be16@107=0x0506";
  const std::string RATE_COPY = COPY + " hex@96=0201 u8@98=3 hex@99=2C010000 hex@105=04030605";
  const std::string MBIT300 = "rate(300000000,300000000)";
  // Status 1 is accepted silently; other unlisted statuses and types are logged by number. The
  // ev=7 rows end the line with down(0) and log the cause by name when it is known. The internal
  // WLAN port reads the same link status but logs ev=10 as unknown.
  run_all({
      {W, "ev=0", {"ready"}, COPY + " ev=0", ""},
      {W, "ev=1 u8@16=3 " + RATE, {"up", MBIT300}, RATE_COPY, ""},
      {W, "ev=1 u8@16=2 " + RATE, {"down(1)"}, COPY + " hex@96=0102", ""},
      {W, "ev=1 u8@16=1", {}, COPY, ""},
      {W, "ev=1 u8@16=9", {}, COPY, "unknown WLAN_IND_LINK_STATUS <9>"},
      {W, "ev=8 " + RATE, {MBIT300}, RATE_COPY, ""},
      {W, "ev=2", {"term"}, COPY, ""},
      {W, "ev=3", {}, COPY, ""},
      {W, "ev=6", {}, COPY, ""},
      {W, "ev=9", {}, COPY, ""},
      {W, "ev=4 u8@16=0", {"removed"}, COPY, ""},
      {W, "ev=4 u8@16=1", {}, COPY, ""},
      {W, "ev=4 u8@16=7", {}, COPY, "unknown WLAN_IND_DEVICE_STATUS <7>"},
      {W, "ev=5 be16@16=0x0102 be16@18=0x0304 be16@54=0x0506 be16@102=0x0708 be16@124=0x090A be16@126=0x0B0C "
          "be32@118=0x11223344",
       {},
       COPY + " hex@16=02010403 hex@54=0605 hex@102=0807 hex@118=44332211 hex@124=0A090C0B",
       ""},
      {W, "ev=7 u8@16=1", {"down(0)"}, COPY, "-> ERROR <WLAN_ERROR_PASSWORD>"},
      {W, "ev=7 u8@16=5", {"down(0)"}, COPY, "-> ERROR <WLAN_ERROR_AUTHENTICATION_NOT_SUPPORTED>"},
      {W, "ev=7 u8@16=6", {"down(0)"}, COPY, "-> ERROR (unknown cause <6>)"},
      {W, "ev=11", {}, COPY, UNKNOWN_TYPE + " <11>"},
      {I, "ev=1 u8@16=3 " + RATE, {"up", MBIT300}, RATE_COPY, ""},
      {I, "ev=10 str@16=net", {}, COPY, UNKNOWN_TYPE + " <10>"},
  });
}

TEST_F(PlPorts, BluetoothAndMobileRadio) {
  const uint8_t B = PL_BLUETOOTH, U = PL_BLUETOOTH_USB, M = PL_USB_MOBILE_RADIO;
  const std::string BT = "MSG_MC_PL_BLUETOOTH_IND", LTE = "MSG_MC_PL_LTE_IND";
  // The Bluetooth ports' start writes the Bluetooth stack's configuration, which is nothing here:
  // no message, no log line.
  const std::string log_before = pl.log();
  // Both Bluetooth ports are started before the checks, and the checks cover what the start alone
  // produced.
  for (uint8_t line : {B, U}) pl_port_family(line)->ptOps->fpStart(line);
  EXPECT_TRUE(sent(IPC_TRACE_CTRL).empty());
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty());
  EXPECT_EQ(pl.log(), log_before);
  // The plain Bluetooth port reports up together with ready, while the USB one waits for device
  // status 1. The mobile-radio rate is be32@180 for the first direction and be32@176 for the
  // second, in kbit/s: 20000 becomes 20000000. These rates reach the copy as le32.
  run_all({
      {B, "ev=0", {"ready", "up"}, BT, ""},
      {B, "ev=1 u8@16=1", {}, BT, UNKNOWN_TYPE + " <1>"},
      {B, "ev=2", {}, BT, UNKNOWN_TYPE + " <2>"},
      {B, "ev=3", {"term"}, BT, ""},
      {B, "ev=4 u8@16=0", {"down(0)"}, BT, "-> ERROR <BLUETOOTH_ERROR_NONE>"},
      {B, "ev=4 u8@16=9", {"down(0)"}, BT, "-> ERROR (unknown cause <9>)"},
      {B, "ev=5", {}, BT, ""},
      {B, "ev=8", {}, BT, ""},
      {B, "ev=9", {}, BT, UNKNOWN_TYPE + " <9>"},
      {U, "ev=0", {"ready"}, BT, ""},
      {U, "ev=1 u8@16=1", {"up"}, BT, ""},
      {U, "ev=1 u8@16=0", {"removed"}, BT, ""},
      {U, "ev=1 u8@16=2", {}, BT, ""},
      {U, "ev=1 u8@16=3", {}, BT, "unknown BLUETOOTH_IND_DEVICE_STATUS <3>"},
      {U, "ev=2", {}, BT, UNKNOWN_TYPE + " <2>"},
      {M, "ev=0", {"ready"}, LTE, ""},
      {M, "ev=1 u8@16=3", {"up"}, LTE, ""},
      {M, "ev=1 u8@16=4", {}, LTE, ""},
      {M, "ev=1 u8@16=5", {}, LTE, "unknown LTE_IND_MODEM_STATE <5>"},
      {M, "ev=2", {"term"}, LTE, ""},
      {M, "ev=3 u8@16=0", {"removed"}, LTE, ""},
      {M, "ev=3 u8@16=2", {}, LTE, "unknown LTE_IND_DEVICE_STATUS <2>"},
      {M, "ev=4 be16@17=0x0102 be16@19=0x0304 be16@21=0x0506", {}, LTE + " hex@17=020104030605", ""},
      {M, "ev=5 be16@37=0x0102 be16@39=0x0304 u8@41=7 be16@42=0x0506 be16@44=0x0708", {},
       LTE + " hex@37=020104030706050807", ""},
      {M, "ev=6 be16@16=0x0102 be16@18=0x0304 be16@20=0x0506 be32@22=0x11223344", {},
       LTE + " hex@16=02010403060544332211", ""},
      {M, "ev=7 be32@180=20000 be32@176=5000", {"rate(20000000,5000000)"}, LTE + " le32@180=20000 le32@176=5000", ""},
      // Above 4,294,967 kbit/s the product no longer fits 32 bits.
      {M, "ev=7 be32@180=5000000 be32@176=4294968", {"rate(5000000000,4294968000)"}, LTE, ""},
      {M, "ev=8 u8@16=1", {"down(0)"}, LTE, "-> ERROR <NO_SIM>"},
      {M, "ev=8 u8@16=3", {"down(0)"}, LTE, "-> ERROR (unknown cause <3>)"},
      {M, "ev=9", {}, LTE, UNKNOWN_TYPE + " <9>"},
  });
}

// Accepted ONT statuses differ per line: the first SFP accepts 13, but 14 is logged; the third SFP
// logs 22; both XGS-PON lines accept 22 and log 23. Types follow the same split: 17 is known on
// the SFP line, 20 on XGS-PON, while 18 and 21 are logged. Link status 3 with byte 17 at 0 gives 1
// Gbit/s both ways.
TEST_F(PlPorts, PonPorts) {
  const uint8_t G1 = PL_GPON_SFP1, G3 = PL_GPON_SFP3, X = PL_XGSPON, XS = PL_XGSPON_SFP1;
  const std::string GPON = "MSG_MC_PL_GPON_IND";
  run_all({
      {G1, "ev=0", {"ready"}, GPON, ""},
      {G1, "ev=1 u8@16=13", {}, GPON, ""},
      {G1, "ev=1 u8@16=14", {}, GPON, "unknown GPON_IND_ONT_STATUS <14>"},
      {G3, "ev=1 u8@16=22", {}, GPON, "unknown GPON_IND_ONT_STATUS <22>"},
      {X, "ev=1 u8@16=22", {}, GPON, ""},
      {X, "ev=1 u8@16=23", {}, GPON, "unknown GPON_IND_ONT_STATUS <23>"},
      {XS, "ev=1 u8@16=22", {}, GPON, ""},
      {G1, "ev=2 u8@16=3 u8@17=0", {"up", "rate(1000000000,1000000000)"}, GPON, ""},
      {G1, "ev=2 u8@16=2", {"down(1)"}, GPON, ""},
      {G1, "ev=2 u8@16=1", {}, GPON, ""},
      {G1, "ev=2 u8@16=4", {}, GPON, "unknown GPON_IND_LINK_STATUS <4>"},
      {G1, "ev=3", {"term"}, GPON, ""},
      {G1, "ev=4 u8@16=0", {"down(1)"}, GPON, ""},
      {G1, "ev=4 u8@16=1", {}, GPON, ""},
      {G1, "ev=4 u8@16=2", {}, GPON, "unknown GPON_IND_DEVICE_STATUS <2>"},
      {G1, "ev=17", {}, GPON, ""},
      {G1, "ev=18", {}, GPON, UNKNOWN_TYPE + " <18>"},
      {XS, "ev=18", {}, GPON, UNKNOWN_TYPE + " <18>"},
      {X, "ev=20", {}, GPON, ""},
      {X, "ev=21", {}, GPON, UNKNOWN_TYPE + " <21>"},
  });
}

TEST_F(PlPorts, GhnCopperE1TelephonyRpf) {
  const uint8_t H = PL_GHN_SFP1, C = PL_CU, E = PL_E1, T = PL_TEL, R = PL_RPF;
  const std::string GHN = "MSG_MC_PL_GHN_IND", CU = "MSG_MC_PL_CU_IND", E1 = "MSG_MC_PL_E1_IND",
                    TEL = "MSG_MC_PL_TEL_IND", RPF = "MSG_MC_PL_RPF_IND";
  // Opening the G.hn port sends its request with event 0 to hal_ctrl, and the kept rates start
  // from here.
  pl_port_family(H)->ptOps->fpOpen(H);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CE_PL_GHN_REQ 0"});
  // Types 12 and 13 each set one direction in kbit/s and keep the other. 100000 gives
  // (100000000,0). Then 20000 gives (100000000,20000000). Then 5000000 gives 5000000000, which
  // needs more than 32 bits.
  run_all({
      {H, "ev=0", {"ready"}, GHN, ""},
      {H, "ev=2 u8@16=3", {"up"}, GHN, ""},
      {H, "ev=2 u8@16=2", {"down(1)"}, GHN, ""},
      {H, "ev=2 u8@16=5", {}, GHN, "unknown GHN_IND_LINK_STATUS <5>"},
      {H, "ev=4 u8@16=0", {"down(1)"}, GHN, ""},
      {H, "ev=4 u8@16=3", {}, GHN, "unknown GHN_IND_DEVICE_STATUS <3>"},
      {H, "ev=12 le32@16=100000", {"rate(100000000,0)"}, GHN + " le32@16=100000", ""},
      {H, "ev=13 le32@16=20000", {"rate(100000000,20000000)"}, GHN, ""},
      {H, "ev=12 le32@16=5000000", {"rate(5000000000,20000000)"}, GHN, ""},
      {H, "ev=1", {}, GHN, ""},
      {H, "ev=9", {}, GHN, ""},
      {H, "ev=11", {}, GHN, ""},
      {H, "ev=10", {}, GHN, UNKNOWN_TYPE + " <10>"},
      {H, "ev=14", {}, GHN, UNKNOWN_TYPE + " <14>"},
      {H, "ev=3", {"term"}, GHN, ""},
  });
  // A new open starts the kept rates from 0 again.
  pl_port_family(H)->ptOps->fpOpen(H);
  // After the re-open, the first direction is 0 again, so the kept value of 100000000 is not
  // carried over.
  run({H, "ev=13 le32@16=20000", {"rate(0,20000000)"}, GHN, ""});
  // E1, telephony and RPF report up together with ready; the copper port reports up only on ev=2.
  run_all({
      {C, "ev=0", {"ready"}, CU, ""},
      {C, "ev=1", {"term"}, CU, ""},
      {C, "ev=2", {"up"}, CU, ""},
      {C, "ev=3", {"down(1)"}, CU, ""},
      {C, "ev=4 u8@16=0", {"removed"}, CU, ""},
      {C, "ev=4 u8@16=1", {}, CU, ""},
      {C, "ev=4 u8@16=7", {}, CU, "unknown CU_IND_DEVICE_STATUS <7>"},
      {C, "ev=5", {}, CU, UNKNOWN_TYPE + " <5>"},
      {E, "ev=0", {"ready", "up"}, E1, ""},
      {E, "ev=1", {"term"}, E1, ""},
      {E, "ev=3", {}, E1, ""},
      {E, "ev=4", {}, E1, UNKNOWN_TYPE + " <4>"},
      {T, "ev=0", {"ready", "up"}, TEL, ""},
      {T, "ev=1", {"term"}, TEL, ""},
      {T, "ev=2", {}, TEL, UNKNOWN_TYPE + " <2>"},
      {R, "ev=0", {"ready", "up"}, RPF, ""},
      {R, "ev=2", {}, RPF, UNKNOWN_TYPE + " <2>"},
  });
  // The E1, telephony and RPF copies are withheld while the access is the hardware basis.
  select_access(AP_ACCESS_HW_BASIS, 0, 38);
  // Under that access the copper copy is still sent while the E1 and RPF ones are not, though
  // their callbacks still run.
  run_all({{E, "ev=1", {"term"}, "-", ""}, {R, "ev=1", {"term"}, "-", ""}, {C, "ev=1", {"term"}, CU, ""}});
}

// The same field be32@99 reaches the copy unchanged from the external meter but turned (44332211)
// from the internal one. The spectrum accessory turns it on up and not on removal. Its down turns
// two be16 fields.
TEST_F(PlPorts, MetersAndTheSpectrumAccessory) {
  const uint8_t O = PL_OPM, S1 = PL_OPM_SFP1, S2 = PL_OPM_SFP2, I = PL_OPM_INT, V = PL_RAVELL;
  const std::string OPM = "MSG_MC_PL_OPM_IND", RAV = "MSG_MC_PL_RAVELL_IND";
  const std::string FIELD = "be32@99=0x11223344";
  run_all({
      {O, "ev=0", {"ready"}, OPM, ""},
      {O, "ev=1", {"term"}, OPM, ""},
      {O, "ev=2 u8@16=1 " + FIELD, {"up"}, OPM + " " + FIELD, ""},
      {S1, "ev=2 u8@16=0", {"removed"}, OPM, ""},
      {S2, "ev=2 u8@16=4", {}, OPM, "unknown OPM_IND_DEVICE_STATUS <4>"},
      {O, "ev=3", {}, OPM, UNKNOWN_TYPE + " <3>"},
      {I, "ev=2 u8@16=1 " + FIELD, {"up"}, OPM + " hex@99=44332211", ""},
      {I, "ev=2 u8@16=0 " + FIELD, {"removed"}, OPM + " hex@99=44332211", ""},
      {I, "ev=2 u8@16=6 " + FIELD, {}, OPM + " hex@99=44332211", "unknown OPM_IND_DEVICE_STATUS <6>"},
      {I, "ev=3", {"down(0)"}, OPM, ""},
      {I, "ev=8", {}, OPM, ""},
      {I, "ev=9", {}, OPM, UNKNOWN_TYPE + " <9>"},
      {V, "ev=0", {"ready"}, RAV, ""},
      {V, "ev=1", {"term"}, RAV, ""},
      {V, "ev=2 u8@16=1 " + FIELD, {"up"}, RAV + " hex@99=44332211", ""},
      {V, "ev=2 u8@16=0 " + FIELD, {"removed"}, RAV + " " + FIELD, ""},
      {V, "ev=2 u8@16=2", {}, RAV, "unknown RAVELL_IND_DEVICE_STATUS <2>"},
      {V, "ev=3 be16@17=0x0102 be16@69=0x0304", {"down(0)"}, RAV + " hex@17=0201 hex@69=0403", ""},
      {V, "ev=4", {}, RAV, UNKNOWN_TYPE + " <4>"},
  });
  // The fibre microscope and the calibration port read like the meters; no line runs them.
  for (const PL_PORT_FAMILY_TYPE *f : {&PL_PORT_FMS, &PL_PORT_CAL}) {
    // These families belong to no line, so the indication is fed to the family directly with
    // family_ind. Three body bytes cover the status byte at 16.
    EXPECT_EQ(pl_port_family(f->ePhysicLineId), nullptr);
    family_ind(*f, "len=3 ev=2 u8@16=1");
    EXPECT_EQ(g_calls, std::vector<std::string>{"up"});
  }
}

// An indication shorter than the fields its rule reads runs no callback (logged); the menu still
// gets its copy, the bytes not received read as zero. The port takes the next one.
TEST_F(PlPorts, ShortIndicationsRunNoCallbacksButAreCopied) {
  // The body starts at byte 15, as the two-byte copies in the request tests show. The type-7 rule
  // reads up to the field at 180, so it needs 180+4-15 = 169 bytes. The copy still goes out with
  // both rates read as zero.
  run({PL_USB_MOBILE_RADIO, "ev=7 len=100", {}, "MSG_MC_PL_LTE_IND ev=7 be32@176=0 be32@180=0",
       "indication type <7> of 100 bytes, 169 needed: no callbacks"});
  // The WLAN rule ends with the be16 at 107: 107+2-15 = 94.
  run({PL_WLAN, "ev=1 u8@16=3 len=50", {}, "MSG_MC_PL_WLAN_IND ev=1 u8@16=3", "of 50 bytes, 94 needed: no callbacks"});
  // The SHDSL rate rule ends with the le16 at 21: 21+2-15 = 8.
  run({PL_SHDSL, "ev=61 len=5", {}, "MSG_MC_PL_XDSL_IND ev=61", "of 5 bytes, 8 needed: no callbacks"});
  // The G.hn rate rule ends with the le32 at 16: 16+4-15 = 5.
  run({PL_GHN_SFP1, "ev=12 len=3", {}, "MSG_MC_PL_GHN_IND ev=12", "of 3 bytes, 5 needed: no callbacks"});
  run({PL_ETH2, "ev=1 u8@16=3 len=2", {}, "MSG_MC_PL_ETH_IND ev=1 u8@16=3", "of 2 bytes, 3 needed: no callbacks"});
  // A full-length indication right after the short one runs its callback: 1 and 2 kbit/s give 1000
  // and 2000. So the short one left the port able to take more.
  run({PL_USB_MOBILE_RADIO, "ev=7 be32@180=1 be32@176=2", {"rate(1000,2000)"}, "MSG_MC_PL_LTE_IND", ""});
}

// The lines run as instances: what if_ctrl, the port's control program (through hal_ctrl) and the
// menu get.
class PlPortLines : public PlTest {
 protected:
  // VL 3 asks for a line, the menu confirms, hal_ctrl reports the hardware: the port's open request.
  Msg open(uint8_t line, const std::string &more = "") {
    // The port only opens after all three steps, in this order.
    request(3, 7, line, more);
    in("MSG_CC_CONF class=0 pl=" + std::to_string(line) + " ev=1", IPC_MAIN_CTRL);
    hal(8, line);
    const std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
    // hal_ctrl gets the kept request before the open; the open is the last of the two.
    EXPECT_EQ(to_hal.size(), 2u) << "the kept request, then the open";
    // Drops what was recorded during the open, so the test's checks see only what follows it.
    pl.forget();
    // Returns an empty Msg when nothing reached hal_ctrl, so the caller's is() fails instead of
    // indexing an empty vector.
    return to_hal.empty() ? Msg{} : to_hal.back();
  }
  // The port's indication, from hal_ctrl.
  void ind(const std::string &name, uint8_t line, const std::string &words) {
    in(name + " class=0 pl=" + std::to_string(line) + " " + words, IPC_HAL_CTRL);
  }
};

TEST_F(PlPortLines, ShdslSumsThePairsAndNeverCopiesItsLineUp) {
  // Selects the SHDSL access profile, with its line, before the open.
  select_access(AP_ACCESS_SHDSL, 2, PL_SHDSL);
  Msg req = open(PL_SHDSL);
  EXPECT_TRUE(req.is("MSG_CE_PL_XDSL_REQ len=295 class=0 pl=1 ev=0 str@132=morva")) << req.describe();
  const std::string IND = "MSG_CE_PL_XDSL_IND";
  // Each indication arrives from hal_ctrl with the 262-byte body the SHDSL family uses.
  ind(IND, PL_SHDSL, "len=262 ev=72");
  ind(IND, PL_SHDSL, "len=262 ev=81");
  ind(IND, PL_SHDSL, "len=262 ev=61 u8@17=0 u8@18=3 le16@21=2048");
  ind(IND, PL_SHDSL, "len=262 ev=61 u8@17=1 u8@18=3 le16@21=2056");
  // The line-up indication (81) reaches the menu as a general MSG_MC_IND instead of its own copy,
  // as the test name says. The other three are copied as they are.
  EXPECT_EQ(brief(IPC_TRACE_CTRL), (std::vector<std::string>{"MSG_MC_PL_XDSL_IND 72", "MSG_MC_IND 2",
                                                             "MSG_MC_PL_XDSL_IND 61", "MSG_MC_PL_XDSL_IND 61"}));
  const std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 4u);
  // The line-up is the second message to if_ctrl and reports the line activated.
  EXPECT_EQ(to_if[1].event(), PL_EV_ACTIVATED);
  // The rates go to if_ctrl as the pair sum in kbit/s: 0x1008 = 4104 = 2048+2056, the same in both
  // directions.
  EXPECT_TRUE(to_if[3].is("MSG_CC_COMMON_INFO ev=0 hex@16=0200001008 hex@21=0200001008")) << to_if[3].describe();
}

// The network the WLAN program learnt goes into pl_ctrl's configuration copy; the menu's re-open
// then asks for it, with WPS off. The key reaches no log.
TEST_F(PlPortLines, WlanLearnsTheNetworkForTheNextOpen) {
  select_access(13, 2, PL_WLAN);
  // This settings byte is what the first request carries at byte 100, so the first open runs with
  // WPS on.
  ptAllConf->tWlanNw[80] = 1;
  Msg req = open(PL_WLAN, "svc=5");
  EXPECT_TRUE(req.is("MSG_CE_PL_WLAN_REQ len=200 pl=7 svc=5 ev=0 u8@100=1")) << req.describe();
  const std::string IND = "MSG_CE_PL_WLAN_IND";
  ind(IND, PL_WLAN, "len=113 ev=0");
  // The learnt SSID at 16 and key at 49 come back 4 bytes further on in the next request: at 20
  // and at 53.
  ind(IND, PL_WLAN, "len=113 ev=10 str@16=learnt-net str@49=s3cret-key-42");
  // The menu's command event 3 makes the port send its open request again, now built from the
  // learnt network, with byte 100 at 0.
  in("MSG_CC_CMD class=0 pl=7 ev=3", IPC_MAIN_CTRL);
  const std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CE_PL_WLAN_REQ len=200 pl=7 svc=5 ev=0 str@20=learnt-net str@53=s3cret-key-42 u8@100=0"))
      << to_hal[0].describe();
  // The key appears in neither the learnt indication's log nor the re-open's log, though both
  // carry it.
  EXPECT_EQ(log_count("s3cret"), 0u) << pl.log();
  EXPECT_EQ(log_count("learnt-net"), 1u) << "the SSID is logged with the open";
}

TEST_F(PlPortLines, MobileRadioRatesInKbits) {
  // Selects the access profile with the mobile-radio line before the open.
  select_access(10, 2, PL_USB_MOBILE_RADIO);
  open(PL_USB_MOBILE_RADIO);
  const std::string IND = "MSG_CE_PL_MOBILE_RADIO_IND";
  ind(IND, PL_USB_MOBILE_RADIO, "len=169 ev=0");
  ind(IND, PL_USB_MOBILE_RADIO, "len=169 ev=1 u8@16=3");
  pl.forget();
  // Only the rate indication's effects are checked, since the log and messages up to the modem
  // state were dropped.
  ind(IND, PL_USB_MOBILE_RADIO, "len=169 ev=7 be32@180=20000 be32@176=5000");
  const std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  // if_ctrl gets the rates in kbit/s, unlike the callback's bit/s: 0x4E20 = 20000 and 0x1388 =
  // 5000.
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON_INFO ev=0 hex@16=0200004E20 hex@21=0200001388")) << to_if[0].describe();
  const std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  // The menu copy turns both big-endian rates into little-endian.
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_LTE_IND len=169 ev=7 le32@180=20000 le32@176=5000")) << menu[0].describe();
}

}  // namespace
}  // namespace phystest
