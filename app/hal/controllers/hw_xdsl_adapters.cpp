// The xDSL chip adapters: ltq (platforms 16 and 32), bcm (272 and 288) and sck (512), for ADSL,
// VDSL, G.fast and the echo tests of the hardware basis. Each fills the chip parameters of an open
// request from hal_ctrl's configuration copy, sets the line's attributes and action steps, and
// switches the line relays through the menu.
#include <cstdio>
#include <initializer_list>
#include <span>

#include "common_lib/outside_program.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_machine.h"
#include "hal/controllers/hw_xdsl.h"

namespace {

// ---- configuration read by the open operations ----

constexpr unsigned HW_BASIS_ECHO_AT = 1;  // B1, byte 1 of the hardware-basis record
constexpr uint8_t HW_BASIS_NO_ECHO_OFFSET = 4;

// The two halves of one configuration byte.
uint8_t first_flag(uint8_t v) { return v == 1 || v == 3 ? 1 : 0; }
uint8_t second_flag(uint8_t v) { return v == 2 || v == 3 ? 1 : 0; }

// Band masks from three (enable, kind) pairs of the profile: the enable byte at e, e + 2, e + 4,
// each kind in the byte before its enable byte.
struct BandPatterns {
  uint16_t kind[3];
};
constexpr BandPatterns VDSL_BANDS = {{0x0102, 0x0081, 0x0004}};
constexpr BandPatterns GFAST_BANDS = {{0x0102, 0x0081, 0x0200}};
constexpr uint16_t ALL_BANDS = 0xFFFF;

uint16_t band_mask(const uint8_t *r, unsigned first_enable, const BandPatterns &p) {
  uint16_t mask = 0;
  for (unsigned e = first_enable; e < first_enable + 6; e += 2) {
    const uint8_t kind = r[e - 1];
    if (r[e] == 1 && kind < 3) mask |= p.kind[kind];
  }
  return mask != 0 ? mask : ALL_BANDS;
}

// ---- the parameter blocks, as tables of fields ----

enum class Src : uint8_t {
  R,           // R[n]
  Const,       // n
  First,       // first flag of R[n]
  Second,      // second flag of R[n]
  VdslBands,   // VDSL band mask, pairs from enable byte n
  GfastBands,  // G.fast band mask, pairs from enable byte n
  VdslMode,    // 1 when R[n] is 2, 2 when it is 1, else 0
  EchoOffset,  // 1 when B1 is not 4, else 0
  Annex,       // the bcm annex word
};

struct Field {
  uint8_t at;     // offset in the block
  uint8_t width;  // 1, 2 or 4 bytes, most significant first
  Src src;
  uint16_t n;
};

uint32_t field_value(const Field &f, const uint8_t *r, uint32_t annex) {
  switch (f.src) {
    case Src::R: return r[f.n];
    case Src::Const: return f.n;
    case Src::First: return first_flag(r[f.n]);
    case Src::Second: return second_flag(r[f.n]);
    case Src::VdslBands: return band_mask(r, f.n, VDSL_BANDS);
    case Src::GfastBands: return band_mask(r, f.n, GFAST_BANDS);
    case Src::VdslMode: return r[f.n] == 2 ? 1 : r[f.n] == 1 ? 2 : 0;
    case Src::EchoOffset: return ptHalAllConf->tHwBasis[HW_BASIS_ECHO_AT] != HW_BASIS_NO_ECHO_OFFSET ? 1 : 0;
    case Src::Annex: return annex;
  }
  return 0;
}

void fill(uint8_t *block, std::initializer_list<Field> fields, uint32_t annex = 0) {
  const uint8_t *r = hw_line_access_profile();
  for (const Field &f : fields) {
    const uint32_t v = field_value(f, r, annex);
    switch (f.width) {
      case 4: put_be32(&block[f.at], v); break;
      case 2: put_be16(&block[f.at], static_cast<uint16_t>(v)); break;
      default: block[f.at] = static_cast<uint8_t>(v); break;
    }
  }
}

// The annex word of the bcm chips: by the plug-in module fitted.
constexpr uint32_t ANNEX_A = 0, ANNEX_B = 1, ANNEX_UNKNOWN = 2;
bool bcm_annex_known(uint32_t *annex) {
  if (xmd725_bcm_v2_annex_a_available()) {
    *annex = ANNEX_A;
  } else if (xmd725_bcm_v2_annex_b_available()) {
    *annex = ANNEX_B;
  } else {
    *annex = ANNEX_UNKNOWN;
    return xmd725_bcm_available() || xmd840_xdsl_bcm_available();
  }
  return true;
}

// ---- interface settings ----

struct StepAt {
  uint32_t list;
  uint32_t ipc;
  uint32_t event;
};

struct IfaceSettings {
  uint32_t stats;
  uint8_t power;
  uint8_t port;
  uint16_t vlan;
  const char *ifname;
  std::span<const StepAt> steps;
};

constexpr uint32_t FPGA = IPC_FPGA_K710, SWITCH = IPC_ETH_SW_CTRL, TELNET = IPC_TELNET_CTRL;

void apply(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, const IfaceSettings &s) {
  r->eStatsSource = s.stats;
  r->boNeedsPower = s.power;
  a->bSwitchPort = s.port;
  a->wVlanId = s.vlan;
  snprintf(a->caIfName, sizeof a->caIfName, "%s", s.ifname);
  for (const StepAt &st : s.steps) _hw_common_action_add(st.list, st.ipc, st.event, a);
}

constexpr StepAt BCM_STEPS[] = {
    {HW_ACTION_OPEN, TELNET, 8},    {HW_ACTION_OPEN, SWITCH, 8},       {HW_ACTION_CLOSED, SWITCH, 10},
    {HW_ACTION_CLOSED, TELNET, 10}, {HW_ACTION_RECONNECT, SWITCH, 10}, {HW_ACTION_RECONNECT, SWITCH, 8},
    {HW_ACTION_OPEN, FPGA, 0},      {HW_ACTION_CLOSED, FPGA, 2},
};
constexpr StepAt SCK_STEPS[] = {
    {HW_ACTION_OPEN, SWITCH, 8},
    {HW_ACTION_CLOSED, SWITCH, 10},
    {HW_ACTION_RECONNECT, SWITCH, 10},
    {HW_ACTION_RECONNECT, SWITCH, 8},
};

constexpr IfaceSettings LTQ_ADSL = {HW_CTRL_STATS_SOURCE_SDRV, 0, 0, 0, HW_CTRL_NO_IF_NAME, {}};
constexpr IfaceSettings LTQ_PTM = {HW_CTRL_STATS_SOURCE_SDRV, 0, 0, 0, "ptm0", {}};
constexpr IfaceSettings BCM = {HW_CTRL_STATS_SOURCE_ETH_SW, 1, 3, 5, "e2", BCM_STEPS};
constexpr IfaceSettings SCK = {HW_CTRL_STATS_SOURCE_ETH_SW, 0, 6, 5, "eth0_5", SCK_STEPS};

// ---- relays ----

void switch_relays(uint8_t on, std::initializer_list<uint8_t> relays) {
  for (uint8_t relay : relays) hw_common_hw_send_msg_mc_relay_req(on, relay);
}

void ltq_vdsl_relays(uint8_t on, uint32_t access) {
  if (access == AP_ACCESS_COPPER_TESTS) return;
  switch_relays(on, {XMD_RELAY_CTRL_CH0});
}

void bcm_vdsl_relays(uint8_t on, uint32_t access) {
  if (access == AP_ACCESS_GFAST) switch_relays(on, {XMD_RELAY_CTRL_GFAST});
  if (check_vdsl_bonding_mode_is_selected()) switch_relays(on, {XMD_RELAY_CTRL_CH2});
  switch_relays(on, {XMD_RELAY_CTRL_CH1});
}

// The sck chip's port pins go with its relay; the pins' outcome is not the relay's concern.
void sck_gfast_relays(uint8_t on) {
  const char *const argv[] = {"portpins", on != 0 ? "-A" : "-a", nullptr};
  outside_program_run(argv);
  switch_relays(on, {XMD_RELAY_CTRL_BRI});
}

}  // namespace

// ---- open operations ----

void xdsl_ltq_adsl_open(uint8_t *p) {
  fill(p,
       {{0, 4, Src::R, 7}, {4, 4, Src::R, 21}, {8, 4, Src::R, 24}, {12, 1, Src::First, 23}, {13, 1, Src::Second, 23}});
}

void xdsl_ltq_vdsl_open(uint8_t *p) {
  fill(p, {{0, 2, Src::VdslBands, 70},
           {2, 4, Src::R, 289},
           {6, 4, Src::R, 76},
           {10, 4, Src::VdslMode, 77},
           {14, 1, Src::First, 78},
           {15, 1, Src::Second, 78},
           {16, 4, Src::R, 21},
           {20, 4, Src::R, 9},
           {24, 1, Src::R, 79},
           {25, 1, Src::R, 81}});
}

void xdsl_ltq_vdsl_open_echo(uint8_t *p) {
  fill(p, {{0, 4, Src::Const, 0}, {4, 4, Src::EchoOffset, 0}, {8, 4, Src::Const, 1}});
}

void xdsl_ltq_gfast_r_open(uint8_t *p) {
  fill(p, {{0, 4, Src::R, 11}, {4, 4, Src::Const, 1}, {8, 4, Src::Const, 1}, {12, 2, Src::GfastBands, 107}});
}

void xdsl_ltq_gfast_c_open(uint8_t *p) { fill(p, {{0, 4, Src::R, 11}, {4, 4, Src::Const, 1}, {8, 1, Src::R, 13}}); }

void xdsl_ltq_gfast_open_echo(uint8_t *p) {
  fill(p, {{0, 4, Src::Const, 0}, {4, 4, Src::Const, 0}, {8, 4, Src::Const, 0}, {12, 4, Src::Const, 1}});
}

void xdsl_bcm_adsl_open(uint8_t *p) {
  uint32_t annex = 0;
  if (!bcm_annex_known(&annex))
    hw_tag_log(LOG_RED "HW_ADSL_BCM %4d %s:" LOG_COL(45), __LINE__, __func__, "unknown bcm-hardware");
  fill(p, {{0, 4, Src::R, 7}, {4, 1, Src::First, 23}, {5, 1, Src::Second, 23}, {6, 4, Src::Annex, 0}}, annex);
}

void xdsl_bcm_vdsl_open(uint8_t *p) {
  uint32_t annex = 0;
  if (!bcm_annex_known(&annex))
    hw_tag_log(LOG_RED "HW_VDSL_BCM %4d %s:" LOG_COL(45), __LINE__, __func__, "unknown bcm-hardware");
  fill(p,
       {{0, 1, Src::First, 78}, {1, 1, Src::Second, 78}, {2, 4, Src::R, 9}, {6, 4, Src::Annex, 0}, {10, 1, Src::R, 80}},
       annex);
}

void xdsl_sck_gfast_open(uint8_t *) {}

// ---- interface settings ----

void xdsl_ltq_adsl_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a) { apply(r, a, LTQ_ADSL); }
void xdsl_ltq_vdsl_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a) { apply(r, a, LTQ_PTM); }
void xdsl_ltq_gfast_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a) { apply(r, a, LTQ_PTM); }
void xdsl_bcm_adsl_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a) { apply(r, a, BCM); }
void xdsl_bcm_vdsl_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a) { apply(r, a, BCM); }
void xdsl_sck_gfast_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a) { apply(r, a, SCK); }

// ---- relays ----

void xdsl_ltq_adsl_relay_enable() { switch_relays(1, {XMD_RELAY_CTRL_CH0}); }
void xdsl_ltq_adsl_relay_disable() { switch_relays(0, {XMD_RELAY_CTRL_CH0}); }
void xdsl_ltq_vdsl_relay_enable(uint32_t eAccess) { ltq_vdsl_relays(1, eAccess); }
void xdsl_ltq_vdsl_relay_disable(uint32_t eAccess) { ltq_vdsl_relays(0, eAccess); }
void xdsl_ltq_gfast_relay_enable() { switch_relays(1, {XMD_RELAY_CTRL_BRI}); }
void xdsl_ltq_gfast_relay_disable() { switch_relays(0, {XMD_RELAY_CTRL_BRI}); }
void xdsl_bcm_adsl_relay_enable() { switch_relays(1, {XMD_RELAY_CTRL_CH1}); }
void xdsl_bcm_adsl_relay_disable() { switch_relays(0, {XMD_RELAY_CTRL_CH1}); }
void xdsl_bcm_vdsl_relay_enable(uint32_t eAccess) { bcm_vdsl_relays(1, eAccess); }
void xdsl_bcm_vdsl_relay_disable(uint32_t eAccess) { bcm_vdsl_relays(0, eAccess); }
void xdsl_sck_gfast_relay_enable() { sck_gfast_relays(1); }
void xdsl_sck_gfast_relay_disable() { sck_gfast_relays(0); }
