// The xDSL port of line 0: its open request from the access profile, the choice of the ADSL, VDSL
// and bonded-VDSL sub-handlers, the line-trace registration, the threshold verdicts that reach the
// menu before the copy of their indication, and the rates that reach if_ctrl. The line runs as a
// real instance through pl_ctrl's dispatch; the tables hand indications to the port itself.
#include <cstring>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "phys/pl_test.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_inst.h"
#include "phys/source/pl_port_xdsl.h"

namespace phystest {
namespace {

constexpr uint8_t XDSL = PL_XDSL;
constexpr uint32_t NOT_SET = 0xFFFFFFFD;

class PlXdsl : public PlTest {
 protected:
  // An xDSL profile: entries {line mode, switch}, chipset codes ADSL (byte 8), VDSL (10).
  uint8_t *profile(uint8_t access, uint8_t mode0, uint8_t switch0, uint8_t mode1, uint8_t switch1, uint8_t adsl_chip,
                   uint8_t vdsl_chip) {
    ACCESS_PROFILE_TYPE &ap = select_access(access, 2, XDSL);
    auto *rec = reinterpret_cast<uint8_t *>(&ap);
    rec[1] = mode0;
    rec[2] = switch0;
    rec[3] = mode1;
    rec[4] = switch1;
    rec[8] = adsl_chip;
    rec[10] = vdsl_chip;
    // Every threshold unset: ADSL 6..37, VDSL sets A (62..85) and B (92..115).
    for (size_t first : {6, 62, 92}) {
      for (size_t at = first; at < first + (first == 6 ? 32 : 24); at += 4) put_be32(&ap.abPhysConfig[at], NOT_SET);
    }
    module(0);
    return rec;
  }
  void module(uint8_t type) {
    ptAllConf->tDeviceConfig.bModuleType = type;
    update_xmd_available_flags(ptAllConf);
  }
  void threshold(size_t at, uint32_t v) { put_be32(&ptAllConf->a1tAccessProfile[3].abPhysConfig[at], v); }

  std::string ind(uint8_t type, const std::string &more = "") {
    return "MSG_CE_PL_XDSL_IND class=0 len=262 pl=0 ev=" + std::to_string(type) + " " + more;
  }
  void line_ind(uint8_t type, const std::string &more = "") { in(ind(type, more), IPC_HAL_CTRL); }
  // The rate indication of VDSL (type 34): downstream at 71, upstream at 149, little-endian.
  std::string rates(uint32_t down, uint32_t up, uint8_t pair = 0) {
    return "u8@16=" + std::to_string(pair) + " le32@71=" + std::to_string(down) + " le32@149=" + std::to_string(up);
  }

  // VL 3 asks for line 0, the menu confirms, hal_ctrl reports the hardware, the modem its port
  // ready: the open request is returned.
  Msg open_line() {
    request(3, 7, XDSL);
    in("MSG_CC_CONF class=0 pl=0 ev=1", IPC_MAIN_CTRL);
    hal(8, XDSL);
    std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
    EXPECT_EQ(to_hal.size(), 2u) << "the kept request, then the open";
    line_ind(8);
    EXPECT_EQ(state(XDSL), PL_STATE_ACTIVATED);
    pl.forget();
    return to_hal.empty() ? Msg{} : to_hal.back();
  }
  // The modem runs an access on a platform (type 3), and the line comes up (type 38).
  void up(uint8_t access, uint16_t platform = 16) {
    line_ind(3, "u8@17=" + std::to_string(access) + " be16@18=" + std::to_string(platform));
    line_ind(38);
  }
  // The VDSL line state kept over opens starts as not up.
  void vdsl_line_not_up() {
    port_ind(XDSL, ind(3, "u8@17=1"));
    port_ind(XDSL, ind(37));
    pl.forget();
  }
};

TEST_F(PlXdsl, OpenRequestWithTwoEntriesAndTheChipsetTable) {
  profile(AP_ACCESS_ADSL, 0, 1, 1, 4, 2, 0);
  Msg open = open_line();
  EXPECT_TRUE(open.is("MSG_CE_PL_XDSL_REQ len=295 class=0 pl=0 ev=0 be32@17=2 str@21=morva u8@85=2 "
                      "hex@86=0000000100000010 hex@196=0000000000000200"))
      << open.describe();
  EXPECT_EQ(pl_xdsl_current_access(), AP_ACCESS_VDSL);

  struct Case {
    uint8_t access, mode0, switch0, mode1, switch1, adsl_chip, vdsl_chip, module;
    std::string request;  // "" nothing sent
    std::string log;
  };
  const Case cases[] = {
      {AP_ACCESS_ADSL, 0, 1, 1, 0, 0, 1, 13, "u8@85=1 hex@86=0000000100000120", ""},        // annex B only: 288
      {AP_ACCESS_ADSL, 0, 1, 1, 0, 0, 1, 12, "u8@85=1 hex@86=0000000100000120", ""},        // annex A only: 288
      {AP_ACCESS_ADSL, 0, 1, 1, 0, 0, 1, 5, "u8@85=1 hex@86=0000000100000110", ""},         // bcm: 272
      {AP_ACCESS_ADSL, 0, 1, 1, 0, 0, 1, 0, "", "unsupported broadcom XMD"},
      {AP_ACCESS_ADSL, 0, 1, 1, 0, 0, 7, 0, "", "unsupported chipset < 7 >"},
      {AP_ACCESS_ADSL, 1, 4, 0, 1, 7, 0, 0, "", "unsupported chipset < 7 >"},
      {AP_ACCESS_ADSL, 5, 1, 0, 0, 0, 0, 0, "", "unsupported access < 5 >"},
      {AP_ACCESS_ADSL, 0, 2, 1, 1, 0, 0, 0, "u8@85=0 hex@86=0000000000000000", ""},         // entry 0 does not count
      {AP_ACCESS_ADSL, 2, 5, 1, 1, 0, 0, 0, "u8@85=2 hex@86=0000000C00000010 hex@196=0000000000000010", ""},
      {AP_ACCESS_COPPER_TESTS, 0, 0, 0, 0, 0, 0, 0, "u8@85=1 hex@86=0000000800000010 hex@196=0000000000000000", ""},
      {AP_ACCESS_HW_BASIS, 0, 1, 1, 1, 0, 0, 0, "u8@85=1 hex@86=0000001300000020 hex@196=0000000000000000", ""},
  };
  ptAllConf->tHwBasis[3] = 32;
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(XDSL);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request + c.log);
    uint8_t *rec = profile(c.access, c.mode0, c.switch0, c.mode1, c.switch1, c.adsl_chip, c.vdsl_chip);
    rec[12] = 0;  // G.fast chipset
    module(c.module);
    const size_t logged = log_count(c.log.empty() ? "unsupported" : c.log);
    f->ptOps->fpOpen(XDSL);
    const std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
    if (c.request.empty()) {
      EXPECT_TRUE(to_hal.empty());
      EXPECT_EQ(log_count(c.log), logged + 1);
    } else {
      ASSERT_EQ(to_hal.size(), 1u);
      EXPECT_TRUE(to_hal[0].is("MSG_CE_PL_XDSL_REQ len=295 pl=0 ev=0 " + c.request)) << to_hal[0].describe();
      EXPECT_EQ(log_count("unsupported"), logged);
    }
  }
  EXPECT_EQ(pl_xdsl_current_access(), AP_ACCESS_HW_BASIS);
}

TEST_F(PlXdsl, TheSubHandlerByAccessAndBonding) {
  struct Case {
    uint8_t registered, bonding, access;
    PL_XDSL_SUB_ID sub;
  };
  const Case cases[] = {
      {AP_ACCESS_VDSL, 0, AP_ACCESS_ADSL, PL_XDSL_SUB_ADSL},
      {AP_ACCESS_VDSL, 0, AP_ACCESS_VDSL, PL_XDSL_SUB_VDSL},
      {AP_ACCESS_VDSL, 0, AP_ACCESS_COPPER_TESTS, PL_XDSL_SUB_VDSL},
      {AP_ACCESS_VDSL, 0, AP_ACCESS_HW_BASIS, PL_XDSL_SUB_VDSL},
      {AP_ACCESS_VDSL, 1, AP_ACCESS_VDSL, PL_XDSL_SUB_BOND},
      {AP_ACCESS_GFAST, 1, AP_ACCESS_GFAST, PL_XDSL_SUB_BOND},
      {AP_ACCESS_BONDED_CHOICE, 1, AP_ACCESS_VDSL, PL_XDSL_SUB_BOND},
      {AP_ACCESS_BONDED_CHOICE, 1, AP_ACCESS_GFAST, PL_XDSL_SUB_VDSL},
      {AP_ACCESS_ADSL, 1, AP_ACCESS_VDSL, PL_XDSL_SUB_VDSL},
      {AP_ACCESS_VDSL, 1, AP_ACCESS_ADSL, PL_XDSL_SUB_ADSL},
      {AP_ACCESS_VDSL, 0, 5, PL_XDSL_SUB_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.registered) + " " + std::to_string(c.bonding) + " " + std::to_string(c.access));
    uint8_t *rec = profile(c.registered, 0, 1, 0, 0, 0, 0);
    pl_port_family(XDSL)->ptOps->fpRegCb(XDSL, &RECORDING);
    rec[9] = c.bonding;
    EXPECT_EQ(pl_xdsl_select_instance(c.access), c.sub);
  }
  EXPECT_EQ(log_count("PL_XDSL"), 1u);
  EXPECT_EQ(log_count("unsupported access-profile 5"), 1u);
}

// The modem's line-mode report registers the line for traces and gives the line information; the
// verdicts of a rate report reach the menu before its copy, and the rates reach if_ctrl.
TEST_F(PlXdsl, VdslLineModeVerdictsAndRates) {
  profile(AP_ACCESS_VDSL, 0, 1, 0, 0, 0, 0);
  threshold(62, 5000);   // set A: minimum upstream rate, kbit/s
  threshold(66, 50000);  // minimum downstream rate
  vdsl_line_not_up();
  open_line();

  up(AP_ACCESS_VDSL, 16);
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_GE(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_CC_TRACE_CTRL len=13 pl=0 ev=2 hex@16=000013880000C35000000001")) << menu[0].describe();
  EXPECT_TRUE(menu[1].is("MSG_MC_PL_XDSL_IND len=262 inst=0 ev=3 hex@17=011000")) << menu[1].describe();
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_GE(to_if.size(), 2u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON ev=13 hex@16=010010")) << to_if[0].describe();
  EXPECT_EQ(to_if[1].event(), PL_EV_ACTIVATED);

  line_ind(39, "hex@17=0005000000");
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_PL_XDSL_IND 39"});
  line_ind(34, rates(40000000, 8000000));
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND len=262 ev=35 u8@17=0 u8@18=1 u8@19=0")) << menu[0].describe();
  EXPECT_TRUE(menu[1].is("MSG_MC_PL_XDSL_IND len=262 ev=34 le32@71=40000000")) << menu[1].describe();
  to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON_INFO ev=0 hex@16=0200009C40 hex@21=0200001F40")) << to_if[0].describe();

  // Counters against set B (band 12): N0 = 10 at 100, N1 = 20 at 104 ...
  line_ind(39, "hex@17=000C000000");
  threshold(100, 10);
  threshold(104, 20);
  line_ind(41, "le32@21=11 le32@17=20 le32@33=5");
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_TRUE(menu[1].is("MSG_MC_PL_XDSL_IND ev=43 hex@17=00010202")) << menu[1].describe();
  // Upstream and downstream change places in the rate report for mode 4; the verdicts still
  // compare like with like (set B unset: not evaluated).
  ptAllConf->a1tAccessProfile[3].tSettings.bMode = 4;
  line_ind(34, rates(40000000, 8000000));
  EXPECT_TRUE(sent(IPC_TRACE_CTRL)[0].is("MSG_MC_PL_XDSL_IND ev=35 u8@17=2 u8@18=2"));
  to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON_INFO ev=0 hex@16=0200001F40 hex@21=0200009C40")) << to_if[0].describe();

  // Line down: down callback (event 11), unregistered from traces.
  line_ind(37);
  EXPECT_EQ(brief(IPC_TRACE_CTRL),
            (std::vector<std::string>{"MSG_MC_IND 3", "MSG_CC_TRACE_CTRL 3", "MSG_MC_PL_XDSL_IND 37"}));
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 11 nr=3"});
}

TEST_F(PlXdsl, RatesBeforeAnyLineDataGiveNoVerdict) {
  profile(AP_ACCESS_VDSL, 0, 1, 0, 0, 0, 0);
  threshold(66, 50000);
  vdsl_line_not_up();
  open_line();
  up(AP_ACCESS_VDSL);
  pl.forget();
  line_ind(34, "le32@71=0xFFFFFFFB le32@67=30000000 le32@145=6000000");
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_PL_XDSL_IND 34"});
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON_INFO ev=0 hex@16=0200007530 hex@21=0200001770")) << to_if[0].describe();
}

// With copper-test access every line-mode report registers the line again and nothing unregisters it.
TEST_F(PlXdsl, CopperTestsRegisterAgainAndNeverUnregister) {
  profile(AP_ACCESS_COPPER_TESTS, 0, 0, 0, 0, 0, 0);
  open_line();
  line_ind(3, "u8@17=8 be16@18=16");
  line_ind(3, "u8@17=8 be16@18=16");
  line_ind(9);
  EXPECT_EQ(brief(IPC_TRACE_CTRL),
            (std::vector<std::string>{"MSG_CC_TRACE_CTRL 2", "MSG_MC_PL_XDSL_IND 3", "MSG_CC_TRACE_CTRL 2",
                                      "MSG_MC_PL_XDSL_IND 3", "MSG_MC_PL_XDSL_IND 9"}));
  // An access without sub-handler: logged, the line information is still taken and the report
  // still reaches the menu with the platform in the other order.
  line_ind(3, "u8@17=5 be16@18=0x0120");
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=3 hex@17=052001")) << menu[0].describe();
  EXPECT_EQ(log_count("unsupported access-profile 5"), 1u);
  EXPECT_EQ(a1ptPlInst[XDSL]->tLineInfo.bAccess, 5);
  EXPECT_EQ(a1ptPlInst[XDSL]->tLineInfo.wPlatform.get(), 0x0120);
}

// Bonded VDSL sums the pairs' rates and compares the sums undivided with set A's minimums; a sum of
// 0xFFFFFFFE or 0xFFFFFFFF is not evaluated.
TEST_F(PlXdsl, BondedPairsSumTheirRates) {
  uint8_t *rec = profile(AP_ACCESS_VDSL, 0, 1, 0, 0, 0, 0);
  rec[9] = 1;
  threshold(62, 20000000);
  threshold(66, 60000000);
  threshold(70, 100);  // N0
  open_line();
  up(AP_ACCESS_VDSL);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), (std::vector<std::string>{"MSG_MC_PL_XDSL_IND 3", "MSG_MC_IND 2",
                                                             "MSG_MC_PL_XDSL_IND 38"}))
      << "the bonded line registers nothing for traces";
  pl.forget();

  // Only pair 0 reports: its 0xFFFFFFFE downstream is the sum (not evaluated); an upstream of
  // 0xFFFFFFFF counts as 0, below the minimum.
  line_ind(34, rates(0xFFFFFFFE, 0xFFFFFFFF, 0));
  EXPECT_TRUE(sent(IPC_TRACE_CTRL)[0].is("MSG_MC_PL_XDSL_IND ev=35 u8@17=2 u8@18=0"));
  pl.forget();

  // 50,000,000 downstream of pair 0 alone is compared undivided: below set A's minimum.
  line_ind(34, rates(50000000, 10000000, 0));
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=35 u8@17=0 u8@18=0")) << menu[0].describe();
  line_ind(34, rates(30000000, 12000000, 1));
  menu = sent(IPC_TRACE_CTRL);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=35 u8@17=1 u8@18=1")) << menu[0].describe();
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 2u);
  EXPECT_TRUE(to_if[1].is("MSG_CC_COMMON_INFO ev=0 hex@16=0200013880 hex@21=02000055F0")) << to_if[1].describe();

  // A pair index past the two pairs stores nothing; the sums stand, the port goes on.
  line_ind(34, rates(1, 1, 7));
  EXPECT_EQ(log_count("unexpected bPairIdx<7>"), 1u);
  EXPECT_EQ(log_count("PL_VDSL_BOND"), 1u);
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=35 u8@17=1 u8@18=1"));
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty()) << "the same rates are not reported again";

  line_ind(41, "u8@16=0 le32@21=60");
  line_ind(41, "u8@16=1 le32@21=50");
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=43 hex@17=01020202")) << menu[0].describe();
  EXPECT_TRUE(menu[2].is("MSG_MC_PL_XDSL_IND ev=43 hex@17=00020202")) << menu[2].describe();

  line_ind(37);
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_GE(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=35 u8@17=2 u8@18=2")) << menu[0].describe();
  EXPECT_EQ(menu.back().event(), 37);
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 11 nr=3"});
}

TEST_F(PlXdsl, AdslRatesAndCounters) {
  profile(AP_ACCESS_ADSL, 1, 1, 0, 0, 0, 0);
  threshold(6, 1000000);   // minimum upstream, bit/s
  threshold(10, 8000000);  // minimum downstream
  threshold(14, 5);        // M0 .. M5 at 14 .. 34
  threshold(18, 5);
  threshold(26, 5);
  threshold(34, 5);
  open_line();
  line_ind(3, "u8@17=0 be16@18=512");
  EXPECT_TRUE(sent(IPC_TRACE_CTRL)[0].is("MSG_CC_TRACE_CTRL ev=2 hex@16=000F4240007A120000000000"));
  line_ind(18);
  pl.forget();

  // The downstream field says "use the alternative fields".
  line_ind(11, "le32@45=0xFFFFFFFB le32@41=9000000 le32@109=0xFFFFFFFF le32@113=3");
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=15 u8@17=1 u8@18=2")) << menu[0].describe();
  EXPECT_EQ(sent(IPC_IF_CTRL).size(), 1u);

  // Verdict byte <- counter: 20 <- 17 (M0), 21 <- 25 (M1), 22 <- 21 (M2), 17 <- 29 (M3), 18 <- 37
  // (M4), 19 <- 33 (M5).
  line_ind(13, "le32@17=6 le32@25=5 le32@21=6 le32@29=6 le32@37=6 le32@33=0xFFFFFFFE");
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_XDSL_IND ev=14 hex@17=000202000102")) << menu[0].describe();

  line_ind(17);
  EXPECT_EQ(brief(IPC_TRACE_CTRL),
            (std::vector<std::string>{"MSG_MC_IND 3", "MSG_CC_TRACE_CTRL 3", "MSG_MC_PL_XDSL_IND 17"}));
}

// A rate report too short for the rates it carries runs no callback and gives no verdict (logged);
// the menu still gets its copy. The port goes on with the next.
TEST_F(PlXdsl, AShortIndicationRunsNoCallbacksButIsCopied) {
  profile(AP_ACCESS_VDSL, 0, 1, 0, 0, 0, 0);
  open_line();
  up(AP_ACCESS_VDSL);
  line_ind(39, "hex@17=0005000000");
  pl.forget();
  in("MSG_CE_PL_XDSL_IND class=0 len=100 pl=0 ev=34 le32@71=40000000", IPC_HAL_CTRL);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_PL_XDSL_IND 34"});
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty());
  EXPECT_EQ(log_count("indication type <34> of 100 bytes, 138 needed: no callbacks"), 1u);
  line_ind(34, rates(40000000, 8000000));
  EXPECT_EQ(brief(IPC_TRACE_CTRL), (std::vector<std::string>{"MSG_MC_PL_XDSL_IND 35", "MSG_MC_PL_XDSL_IND 34"}));
  EXPECT_EQ(sent(IPC_IF_CTRL).size(), 1u);
}

}  // namespace
}  // namespace phystest
