// Which controllers a physical line, a test or the statistics need, in the order they must start
// (a line's own controller last), the statistics key of a line's controller, and the questions on
// the selected access.
#include <cstring>
#include <iterator>

#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/board/hw_board.h"
#include "hal/framework/hw_common.h"

namespace {

// Adds the records in the listed order through _hw_common_ctrl_add. Callers list the shared
// controllers first and the line's own controller last, and this is the start order.
void add(HW_CTRL_DEP_TYPE *dep, std::initializer_list<HW_BOARD_RECORD_ID> ids) {
  for (HW_BOARD_RECORD_ID id : ids) _hw_common_ctrl_add(hw_board(id), dep);
}

// The internal PHY a line adds: tIntPhy2 on xmd725 boards, else tIntPhy0 when the line needs it.
void add_internal_phy(HW_CTRL_DEP_TYPE *dep, bool needs_phy0) {
  // The xmd725 SFP module always takes tIntPhy2, whatever needs_phy0 says; tIntPhy0 can be added
  // only without that module.
  if (xmd725_sfp_available()) {
    add(dep, {HW_INT_PHY2});
  } else if (needs_phy0) {
    add(dep, {HW_INT_PHY0});
  }
}

// with_bcm adds the xmd725 BCM v2 module to the modules that need tIntPhy0; only the ETH3 line
// passes true.
bool sfp_module_needs_phy0(bool with_bcm) {
  return xmd722_sfp_available() || xmd722_sfp_v2_available() || xmd722_sfp_lan_available() ||
         xmd710_vdsl2bond_shdsl_available() || (with_bcm && xmd725_bcm_v2_available());
}

constexpr uint8_t LINE_ETH2 = 4, LINE_ETH3 = 5, LINE_GPON_SFP1 = 8, LINE_XGSPON_SFP1 = 10;

// The selected access: its type, and the access the xDSL program reports when it chooses itself.
constexpr uint8_t ACCESS_ADSL = 0, ACCESS_VDSL = 1, ACCESS_SHDSL = 2, ACCESS_AUTO = 11, ACCESS_GFAST = 12,
                  ACCESS_HW_BASIS = 19;

// Compares the profile's first byte. Under ACCESS_AUTO, the access reported for the first access
// entry decides instead, so AUTO with VDSL reported counts as VDSL. With no selected profile the
// result is false.
bool access_is(uint8_t wanted) {
  const uint8_t *ap = hal_selected_access_profile(ptHalAllConf);
  if (ap == nullptr) return false;
  return ap[0] == wanted || (ap[0] == ACCESS_AUTO && pa1tHalAccess[0].bAccess == wanted);
}

const char *const STAT_SOURCE_NAMES[HW_CTRL_NOF_STATS_SOURCES] = {
    "HW_CTRL_STATS_SOURCE_SDRV", "HW_CTRL_STATS_SOURCE_ETH_SW", "HW_CTRL_STATS_SOURCE_FPGA"};
// Parallel to STAT_SOURCE_NAMES. Both are indexed by the statistics source id, so SDRV, ETH_SW and
// FPGA must keep this order.
constexpr HW_BOARD_RECORD_ID STAT_SOURCES[HW_CTRL_NOF_STATS_SOURCES] = {HW_SDRV, HW_ETH_SW, HW_FPGA};

}  // namespace

// The cases are the physical-line types. ETH2 on an xmd722 LAN module without xmd725 adds
// tMarvDrv, tFpga, tEthSw, tIntPhy0 and then tEth2. An unlisted type, such as 3, only logs and
// adds nothing.
void hw_get_dep_pl(uint8_t ePlType, HW_CTRL_DEP_TYPE *dep) {
  switch (ePlType) {
    case 0:
      add(dep, {HW_ETH_SW});
      // The FPGA and telnet controllers are needed for xDSL only with the BCM v2 module, and they
      // start before tXdsl itself.
      if (xmd725_bcm_v2_available()) add(dep, {HW_FPGA, HW_TELNET});
      add(dep, {HW_XDSL});
      return;
    case 1:
      // With the xmd725 SFP module, the SHDSL line also starts tMarvDrv and tShdslMarvPhy ahead of
      // the rest.
      if (xmd725_sfp_available()) add(dep, {HW_MARV_DRV, HW_SHDSL_MARV_PHY});
      add(dep, {HW_FPGA, HW_ETH_SW, HW_SHDSL});
      return;
    case 2: add(dep, {HW_ETH_SW, HW_ETH0}); return;
    case LINE_ETH2:
    case LINE_ETH3:
      add(dep, {HW_MARV_DRV, HW_FPGA, HW_ETH_SW});
      add_internal_phy(dep, ePlType == LINE_ETH2 ? xmd722_sfp_lan_available() : sfp_module_needs_phy0(true));
      add(dep, {ePlType == LINE_ETH2 ? HW_ETH2 : HW_SFP1});
      return;
    case 6: add(dep, {HW_MARV_DRV, HW_FPGA, HW_ETH_SW, HW_INT_PHY2, HW_SFP2}); return;
    case 7: add(dep, {HW_WLAN}); return;
    case LINE_GPON_SFP1:
    case LINE_XGSPON_SFP1:
      add(dep, {HW_MARV_DRV, HW_FPGA, HW_ETH_SW});
      add_internal_phy(dep, sfp_module_needs_phy0(false));
      if (ePlType == LINE_GPON_SFP1) {
        add(dep, {HW_GPON_SFP1, HW_GPON1});
      } else {
        add(dep, {HW_XGSPON_SFP1, HW_XGSPON1});
      }
      return;
    case 9: add(dep, {HW_MARV_DRV, HW_FPGA, HW_ETH_SW, HW_INT_PHY2, HW_GPON_SFP2, HW_GPON2}); return;
    case 11: add(dep, {HW_FPGA, HW_OPM_SFP1}); return;
    case 12: add(dep, {HW_FPGA, HW_OPM_SFP2}); return;
    case 13: add(dep, {HW_MARV_DRV, HW_FPGA, HW_OFF_SFP1}); return;
    case 14: add(dep, {HW_MARV_DRV, HW_FPGA, HW_OFF_SFP2}); return;
    case 15: add(dep, {HW_USB_ETH}); return;
    case 16: add(dep, {HW_USB_MOBILE_RADIO}); return;
    case 17: add(dep, {HW_OPM_USB}); return;
    case 18: add(dep, {HW_RAVELL}); return;
    default: HW_LOG("LX_PL_TYPE<%d> not found", ePlType); return;
  }
}

void hw_get_dep_test(uint8_t eTestType, HW_CTRL_DEP_TYPE *dep) {
  constexpr uint8_t ETH_LOOP = 42, TRAFFIC_GEN = 43, RFC2544_ONE = 44, RFC2544_TWO = 45, LTE_SCAN = 55, OPM = 81;
  switch (eTestType) {
    case ETH_LOOP:
      // The CPU loop is added only without the xmd725 module and when neither ADSL nor VDSL is
      // selected. The Ethernet loop then falls through to the controllers every traffic test
      // needs.
      if (!xmd725_sfp_available() && !check_adsl_mode_is_selected() && !check_vdsl_mode_is_selected())
        add(dep, {HW_ETH_CPU_LOOP});
      [[fallthrough]];
    case TRAFFIC_GEN:
    case RFC2544_ONE:
    case RFC2544_TWO:
      if (xmd725_sfp_available()) add(dep, {HW_MARV_DRV, HW_INT_PHY2, HW_ETH_SW, HW_FPGA});
      return;
    case LTE_SCAN: add(dep, {HW_USB_MOBILE_RADIO}); return;
    case OPM: add(dep, {HW_FPGA, HW_OPM_SFP1}); return;
    // Unknown test types add nothing and log nothing, unlike unknown line types.
    default: return;
  }
}

void hw_get_dep_stat(uint8_t bStatId, HW_CTRL_DEP_TYPE *dep) {
  // Only statistics id 0 exists; any other id is logged and the dependency list is not touched.
  if (bStatId != 0) {
    HW_LOG("Statistics for id<%d> not found", bStatId);
    return;
  }
  for (HW_BOARD_RECORD_ID id : STAT_SOURCES) add(dep, {id});
  // eStatsSource indexes this list: it must follow the order of HW_CTRL_STATS_SOURCE_ID_TYPE.
  if (dep->bNofHw != HW_CTRL_NOF_STATS_SOURCES) {
    HW_LOG("length of statistic-dependency-list not equal to HW_CTRL_STATS_SOURCE_ID_TYPE!");
  }
  // Each slot is checked against the record name given by the same index of STAT_SOURCES. A
  // mismatch is only logged, and the list is kept.
  for (unsigned i = 0; i < HW_CTRL_NOF_STATS_SOURCES; ++i) {
    const HW_CTRL_TYPE *r = dep->a1tHwList[i].ptHwCtrl;
    const char *expected = hw_board(STAT_SOURCES[i])->caName;
    if (r == nullptr || strcmp(r->caName, expected) != 0) {
      HW_LOG("ptHwDep->a1tHwList[%s]: dep list not sync with enum id of hwctrl<%s>", STAT_SOURCE_NAMES[i], expected);
    }
  }
}

// Writes the stats index into key[1..4] through put_be32, or 0 when boWithoutIndex is set. Only an
// ETH_SW source also sets key[0], to the switch port: tEth2 without sfp725 gives key[0] = 3. SDRV
// and FPGA sources leave key[0] untouched.
void hw_add_hal_info_stat(bool boWithoutIndex, const HW_CTRL_TYPE *r, uint8_t *key) {
  put_be32(&key[1], boWithoutIndex ? 0 : r->dwStatsIndex);
  switch (r->eStatsSource) {
    case HW_CTRL_STATS_SOURCE_SDRV:
    case HW_CTRL_STATS_SOURCE_FPGA: return;
    case HW_CTRL_STATS_SOURCE_ETH_SW: key[0] = r->tHwAttr.bSwitchPort; return;
    default: HW_LOG("unknown statistic source <%d>", static_cast<int>(r->eStatsSource)); return;
  }
}

void hw_init_dep_methods(HAL_HW_DEP_METHODS_TYPE *m) {
  m->fpGetDepPl = hw_get_dep_pl;
  m->fpGetDepTest = hw_get_dep_test;
  m->fpGetDepStat = hw_get_dep_stat;
  m->fpAddHalInfoStat = hw_add_hal_info_stat;
}

bool check_adsl_mode_is_selected() { return access_is(ACCESS_ADSL); }
bool check_vdsl_mode_is_selected() { return access_is(ACCESS_VDSL); }
bool check_shdsl_mode_is_selected() { return access_is(ACCESS_SHDSL); }

// VDSL, selected directly or reported under AUTO, reads byte 9 of the profile. G.fast is matched
// on the first byte alone, so never under AUTO, and reads byte 11. The hardware-basis access reads
// its own menu byte 4 instead of the profile.
bool check_vdsl_bonding_mode_is_selected() {
  constexpr unsigned VDSL_BONDING_AT = 9, GFAST_BONDING_AT = 11, HW_BASIS_BONDING_AT = 4;
  const uint8_t *ap = hal_selected_access_profile(ptHalAllConf);
  if (ap == nullptr) return false;
  if (check_vdsl_mode_is_selected()) return ap[VDSL_BONDING_AT] == 1;
  if (ap[0] == ACCESS_GFAST) return ap[GFAST_BONDING_AT] == 1;
  if (ap[0] == ACCESS_HW_BASIS) return ptHalAllConf->tHwBasisMenu[HW_BASIS_BONDING_AT] != 0;
  return false;
}
