// The board table: the 30 controller records of this board, built by hw_init stage 2 for the plug-in
// measurement module that is fitted (the module decides programs, options, statistics sources,
// operation tables and action lists of several records).
#include <cstdio>
#include <cstring>
#include <iterator>

#include "hal/process/hal_conf.h"
#include "hal/process/hal_parts.h"
#include "hal/board/hw_board.h"
#include "hal/framework/hw_common.h"

namespace {

// The board's records, indexed by HW_BOARD_RECORD_ID. Being static, they are zeroed before the
// first build, and every build rewrites all of them through hw_board_preset.
HW_CTRL_TYPE g_records[HW_NOF_BOARD_RECORDS];

// The fitted module, read once per build of the table.
struct Module {
  bool sfp725;   // xmd725_sfp_available
  bool lan722;   // xmd722_sfp_lan_available
  bool bond710;  // xmd710_vdsl2bond_shdsl_available
  bool bcm725;   // xmd725_bcm_v2_available
  // Comes from the first fitted entry of read_module's table and stays 0 when none is fitted. It
  // becomes the option-PCB of the SFP1-side records and of tOpmSfp1/tOffSfp1.
  uint32_t opcb; // the module's option-PCB number
};

Module read_module() {
  Module m{xmd725_sfp_available(), xmd722_sfp_lan_available(), xmd710_vdsl2bond_shdsl_available(),
           xmd725_bcm_v2_available(), 0};
  // At most one module kind is fitted.
  const struct {
    bool fitted;
    uint32_t opcb;
  } opcbs[] = {{m.sfp725, 2},           {xmd722_sfp_available(), 4}, {m.lan722, 5}, {xmd722_sfp_v2_available(), 7},
               {m.bond710, 3},          {m.bcm725, 6}};
  // Takes the first fitted entry in table order, so the earlier entry's number wins if two were
  // fitted; with sfp725 fitted the result is 2.
  for (const auto &o : opcbs) {
    if (o.fitted) {
      m.opcb = o.opcb;
      break;
    }
  }
  return m;
}

// One option of the start descriptor.
enum class Opt : uint8_t { None, VirtualDev, OptionPcb, HwAccessProcId, Address, Irq, Text };
// A descriptor option held as data. apply turns each non-None option into one argument string, so
// rows can mix option kinds in a fixed array of three.
struct Option {
  Opt kind = Opt::None;
  uint32_t value = 0;
  const char *text = nullptr;
};
Option vdev(uint32_t v) { return {Opt::VirtualDev, v}; }
Option opcb(uint32_t v) { return {Opt::OptionPcb, v}; }
Option text(const char *t) { return {Opt::Text, 0, t}; }

// What a record sets beyond the presets.
struct Attr {
  // These defaults equal hw_board_preset's values for switch port, access queue, option PCB and
  // virtual device, so a row that omits them keeps the preset. The statistics source defaults to
  // SDRV.
  uint32_t stats = HW_CTRL_STATS_SOURCE_SDRV;
  uint32_t index = 0;
  uint8_t power = 0;
  uint8_t port = HW_CTRL_NO_SWITCH_PORT;
  uint16_t vlan = 0;
  // nullptr keeps the preset interface name HW_CTRL_NO_IF_NAME, because apply copies only a
  // non-null name.
  const char *ifname = nullptr;
  uint32_t hw_access = IPC_NONE;
  uint8_t bridge_offset = 0;
  uint8_t keep_stdout = 0;
  uint32_t option_pcb = HW_CTRL_OPTION_PCB_NONE;
  uint32_t virtual_dev = HW_CTRL_VIRTUAL_DEV_NONE;
};

// One record's full description. apply writes it into g_records[id], so the rows may be listed in
// any order.
struct Row {
  HW_BOARD_RECORD_ID id;
  const char *name;
  const char *program;       // nullptr: no program
  bool driver_procedure;     // the worker is hal_drv_proc, slot 0 the record's name
  Option options[3];
  uint32_t ipc;
  Attr attr;
  HW_CTRL_FUNC_INIT_FN init;
};

// Writes into the given spawn argument slot, bounded by SPAWN_ARG_SIZE. Address and IRQ are
// written in hexadecimal and the other numbers in decimal; a None option leaves the slot as it
// was.
void write_option(SPAWN_TYPE *s, uint8_t slot, const Option &o) {
  char *a = s->a1cArgs[slot];
  switch (o.kind) {
    case Opt::None: return;
    case Opt::VirtualDev: snprintf(a, SPAWN_ARG_SIZE, "--virtualdev=%u", o.value); return;
    case Opt::OptionPcb: snprintf(a, SPAWN_ARG_SIZE, "--optionpcb=%u", o.value); return;
    case Opt::HwAccessProcId: snprintf(a, SPAWN_ARG_SIZE, "--hwaccessprocid=%u", o.value); return;
    case Opt::Address: snprintf(a, SPAWN_ARG_SIZE, "--address=%X", o.value); return;
    case Opt::Irq: snprintf(a, SPAWN_ARG_SIZE, "--irq=%X", o.value); return;
    case Opt::Text: snprintf(a, SPAWN_ARG_SIZE, "%s", o.text); return;
  }
}

}  // namespace

// Everything a previous build left behind, then the presets.
void hw_board_preset(HW_CTRL_TYPE *r, const char *name) {
  // Frees the observer and step lists an earlier build created before the record is zeroed. On the
  // first build the static record is all zero, so nothing is freed.
  if (r->ptObserverList != nullptr) adt_ddllist_free(&r->ptObserverList);
  for (HW_ACTION_KIND_TYPE &k : r->tHwAttr.a1tActionKind) {
    if (k.ptStepList != nullptr) adt_ddllist_free(&k.ptStepList);
  }
  *r = HW_CTRL_TYPE{};
  snprintf(r->caName, sizeof r->caName, "%s", name);
  r->dwOptionPcb = HW_CTRL_OPTION_PCB_NONE;
  r->dwVirtualDev = HW_CTRL_VIRTUAL_DEV_NONE;
  r->tFuncs.fpTerm = hw_common_hwctrl_method_default_term;
  r->tHwAttr.bSwitchPort = HW_CTRL_NO_SWITCH_PORT;
  snprintf(r->tHwAttr.caIfName, sizeof r->tHwAttr.caIfName, "%s", HW_CTRL_NO_IF_NAME);
  r->tHwAttr.eHwAccessProcId = IPC_NONE;
  // A fresh empty observer list, which the next build's preset frees.
  adt_ddllist_new(&r->ptObserverList);
}

namespace {

void apply(const Row &row) {
  HW_CTRL_TYPE *r = &g_records[row.id];
  hw_board_preset(r, row.name);
  // Slot 0 holds the program name. For a driver procedure it is then overwritten with the record's
  // name, and the worker becomes hal_drv_proc.
  if (row.program != nullptr) snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", row.program);
  if (row.driver_procedure) {
    r->tSpawn.fpFunc = hal_drv_proc;
    snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", row.name);
  }
  // Options fill slots from 1 without holes: a None option is skipped and uses no slot, so
  // {Option{}, opcb(2)} puts "--optionpcb=2" in slot 1.
  uint8_t slot = 1;
  for (const Option &o : row.options) {
    if (o.kind == Opt::None) continue;
    write_option(&r->tSpawn, slot++, o);
  }
  r->tSpawn.boKeepStdout = row.attr.keep_stdout;
  r->eIpcId = row.ipc;
  r->eStatsSource = row.attr.stats;
  r->dwStatsIndex = row.attr.index;
  r->boNeedsPower = row.attr.power;
  r->boBridgeVlanOffset = row.attr.bridge_offset;
  r->dwOptionPcb = row.attr.option_pcb;
  r->dwVirtualDev = row.attr.virtual_dev;
  r->tHwAttr.bSwitchPort = row.attr.port;
  r->tHwAttr.wVlanId = row.attr.vlan;
  if (row.attr.ifname != nullptr) snprintf(r->tHwAttr.caIfName, sizeof r->tHwAttr.caIfName, "%s", row.attr.ifname);
  r->tHwAttr.eHwAccessProcId = row.attr.hw_access;
  r->fpFuncInit = row.init;
}

// One action list of a record: the steps as {IpcId, event}.
struct Steps {
  // A record, one of its action lists, and the steps to append to that list in order.
  HW_BOARD_RECORD_ID id;
  uint32_t list;
  std::initializer_list<HW_ACTION_STEP_TYPE> steps;
};

constexpr uint32_t FPGA = IPC_FPGA_K710;
constexpr uint32_t SW = IPC_ETH_SW_CTRL;
constexpr uint32_t SHDSL_PHY = IPC_ETH_INT_2;
constexpr uint32_t INT_PHY0 = IPC_ETH_INT_0;

HW_ACTION_STEP_TYPE step(uint32_t ipc, uint32_t event) { return {event, ipc}; }

// Appends each step in the listed order, so the order inside a braced list is the order the steps
// take in the record's action list.
void add_steps(const Steps &s) {
  for (const HW_ACTION_STEP_TYPE &st : s.steps)
    _hw_common_action_add(s.list, st.eIpcId, st.eEvent, &g_records[s.id].tHwAttr);
}

// The lists of a GPON record with its own queue S and its SFP partner P.
void gpon_lists(HW_BOARD_RECORD_ID id, uint32_t s, uint32_t p, bool module) {
  if (module) {
    add_steps({id, HW_ACTION_OPEN, {step(FPGA, 16)}});
    add_steps({id, HW_ACTION_OPENED, {step(FPGA, 4), step(p, 16)}});
    add_steps({id, HW_ACTION_CLOSE, {step(FPGA, 6)}});
    add_steps({id, HW_ACTION_CLOSED, {step(p, 18), step(FPGA, 18)}});
  } else {
    add_steps({id, HW_ACTION_OPEN, {step(FPGA, 0), step(SW, 8)}});
    add_steps({id, HW_ACTION_OPENED, {step(FPGA, 4), step(FPGA, 4), step(p, 16)}});
    add_steps({id, HW_ACTION_CLOSE, {step(FPGA, 6), step(FPGA, 6)}});
    add_steps({id, HW_ACTION_CLOSED, {step(p, 18), step(SW, 10), step(FPGA, 2)}});
  }
  add_steps({id, HW_ACTION_RECONNECT, {step(s, 10), step(SW, 10), step(SW, 8), step(s, 8)}});
  add_steps({id, HW_ACTION_SPECIAL_5, {step(p, 18), step(p, 16)}});
}

// tEth2 and tSfp1 share their lists but for the FPGA's second-SFP steps of tSfp1.
void ethernet_sfp_lists(HW_BOARD_RECORD_ID id, bool module, bool second_sfp) {
  // Local initializer_lists: their arrays live until the function returns, which covers the
  // add_steps calls below.
  const std::initializer_list<HW_ACTION_STEP_TYPE> opened = {step(FPGA, 4), step(FPGA, 35)};
  const std::initializer_list<HW_ACTION_STEP_TYPE> close = {step(FPGA, 6), step(FPGA, 37)};
  if (second_sfp) {
    add_steps({id, HW_ACTION_OPENED, opened});
    add_steps({id, HW_ACTION_CLOSE, close});
  } else {
    add_steps({id, HW_ACTION_OPENED, {step(FPGA, 4)}});
    add_steps({id, HW_ACTION_CLOSE, {step(FPGA, 6)}});
  }
  // Without the module, open and closed also pass through the switch, and the record gets a
  // SPECIAL_6 list on the internal PHY 0 queue.
  if (module) {
    add_steps({id, HW_ACTION_OPEN, {step(FPGA, 16)}});
    add_steps({id, HW_ACTION_CLOSED, {step(FPGA, 18)}});
  } else {
    add_steps({id, HW_ACTION_OPEN, {step(FPGA, 0), step(SW, 8)}});
    add_steps({id, HW_ACTION_CLOSED, {step(SW, 10), step(FPGA, 2)}});
    add_steps({id, HW_ACTION_SPECIAL_6, {step(INT_PHY0, 24)}});
  }
  add_steps({id, HW_ACTION_RECONNECT, {step(SW, 10), step(SW, 8)}});
}

// Must run after all rows are applied. hw_board_preset frees and zeroes each record's step lists,
// so any list added before it would be lost.
void action_lists(const Module &m) {
  // The SHDSL open and closed lists pass through the SHDSL PHY queue only when an xmd725 SFP or
  // xmd710 bond module is fitted.
  if (m.sfp725 || m.bond710) {
    add_steps({HW_SHDSL, HW_ACTION_OPEN, {step(FPGA, 0), step(SW, 20), step(SHDSL_PHY, 16), step(SW, 8)}});
    add_steps({HW_SHDSL, HW_ACTION_CLOSED, {step(SW, 10), step(SHDSL_PHY, 18), step(SW, 22), step(FPGA, 2)}});
  } else {
    add_steps({HW_SHDSL, HW_ACTION_OPEN, {step(FPGA, 4), step(SW, 8)}});
    add_steps({HW_SHDSL, HW_ACTION_CLOSED, {step(SW, 10), step(FPGA, 6)}});
  }
  add_steps({HW_SHDSL, HW_ACTION_RECONNECT, {step(SW, 10), step(SW, 8)}});

  add_steps({HW_ETH0, HW_ACTION_OPEN, {step(SW, 8)}});
  add_steps({HW_ETH0, HW_ACTION_CLOSED, {step(SW, 10)}});
  add_steps({HW_ETH0, HW_ACTION_RECONNECT, {step(SW, 10), step(SW, 8)}});

  ethernet_sfp_lists(HW_ETH2, m.sfp725, false);
  ethernet_sfp_lists(HW_SFP1, m.sfp725, true);
  // tSfp2 sits on the module's second SFP cage: always the module's lists.
  ethernet_sfp_lists(HW_SFP2, true, true);

  gpon_lists(HW_GPON1, IPC_TEL_SFP1, IPC_PHY_SFP1, m.sfp725);
  gpon_lists(HW_GPON2, IPC_TEL_SFP2, IPC_PHY_SFP2, m.sfp725);
  gpon_lists(HW_XGSPON1, IPC_TEL_SFP1_B, IPC_PHY_SFP1_B, m.sfp725);

  // The two OFF records also get the FPGA's second-SFP steps (35, 37) on opened and close, like
  // tSfp1. The OPM records get the single steps.
  for (HW_BOARD_RECORD_ID id : {HW_OPM_SFP1, HW_OPM_SFP2, HW_OFF_SFP1, HW_OFF_SFP2}) {
    const bool off = id == HW_OFF_SFP1 || id == HW_OFF_SFP2;
    add_steps({id, HW_ACTION_OPEN, {step(FPGA, 0)}});
    if (off) {
      add_steps({id, HW_ACTION_OPENED, {step(FPGA, 4), step(FPGA, 35)}});
      add_steps({id, HW_ACTION_CLOSE, {step(FPGA, 6), step(FPGA, 37)}});
    } else {
      add_steps({id, HW_ACTION_OPENED, {step(FPGA, 4)}});
      add_steps({id, HW_ACTION_CLOSE, {step(FPGA, 6)}});
    }
    add_steps({id, HW_ACTION_CLOSED, {step(FPGA, 2)}});
  }
}

// Order matters here. Rows are applied first, since the presets clear every record. Then the
// action lists are added, then each record's init fills its own tFuncs, and last the route table
// is cleared and refilled from all records.
void build(const Module &m) {
  // With the xmd725 SFP module the FPGA is the statistics source; otherwise the switch is. This
  // value is used by tEth2, tSfp1 and the three GPON-type records.
  const uint32_t sfp_stats = m.sfp725 ? HW_CTRL_STATS_SOURCE_FPGA : HW_CTRL_STATS_SOURCE_ETH_SW;
  // An empty Option is None, so apply skips it; tEth2 then gets only its --virtualdev argument
  // when neither module is fitted.
  const Option eth2_second = m.sfp725 ? opcb(2) : m.lan722 ? opcb(5) : Option{};
  const Option shdsl_phy_second = m.sfp725 ? opcb(2) : m.bond710 ? opcb(3) : Option{};
  const HW_CTRL_FUNC_INIT_FN sfp_init = m.sfp725 ? eth_hw_func_init : eth_media_converter_hw_func_init;
  const Attr eth2{.stats = sfp_stats, .index = 1, .power = 1, .port = 3, .vlan = 7, .ifname = "e2"};
  const Attr gpon{.stats = sfp_stats, .index = 1, .power = 1, .port = 3, .vlan = 5, .ifname = "e2", .hw_access = FPGA};
  const Attr gpon_sfp{.stats = HW_CTRL_STATS_SOURCE_ETH_SW, .index = 1, .power = 1, .port = 3, .vlan = 5, .ifname = "e2"};
  // tOpmSfp2 and tOffSfp2 get option PCB 2 with the xmd725 SFP module and 0 otherwise, both in
  // their argument and in their record.
  const uint32_t opm2_opcb = m.sfp725 ? 2 : 0;
  const Attr opm1{.power = 1, .option_pcb = m.opcb, .virtual_dev = 9};
  const Attr opm2{.power = 1, .option_pcb = opm2_opcb, .virtual_dev = 10};
  // Passes the FPGA's queue as --hwaccessprocid to the three GPON-type programs, whose gpon
  // attributes also carry hw_access = FPGA.
  const Option hwacc{Opt::HwAccessProcId, FPGA};

  // Each row goes to g_records[row.id], not to its place in this array, so each id must appear
  // exactly once for every record to be rebuilt. Without bcm725, tTelnet keeps only the presets:
  // no program, queue 0 and no init.
  const Row rows[] = {
      {HW_XDSL, "tXdsl", "xdsl_ctrl", false, {}, IPC_XDSL_CTRL,
       {.bridge_offset = 1, .keep_stdout = static_cast<uint8_t>(m.bcm725 ? 1 : 0)}, xdsl_hw_func_init},
      {HW_SHDSL, "tShdsl", "soc4e_shdsl_ctrl", false, {{Opt::Address, 0x60}, {Opt::Irq, 1}}, IPC_SHDSL_CTRL,
       {.stats = 1, .power = 1, .port = 4, .vlan = 5, .ifname = "e3", .bridge_offset = 1}, shdsl_soc4e_hw_func_init},
      {HW_ETH0, "tEth0", "ltq_gphy_ctrl", false, {vdev(7), opcb(0)}, IPC_ETH_EXT_0,
       {.stats = 1, .index = 1, .port = 2, .vlan = 6, .ifname = "e1"}, eth_qt7319_hw_func_init},
      {HW_FPGA, "tFpga", "fpga_k710_ctrl", false, {}, IPC_FPGA_K710, {.power = 1}, fpga_hw_func_init},
      {HW_ETH_SW, "tEthSw", "eth_sw_ctrl", false, {}, IPC_ETH_SW_CTRL, {}, switch_hw_func_init},
      {HW_ETH2, "tEth2", "marv_eth_ctrl", false, {vdev(8), eth2_second}, IPC_ETH_EXT_2, eth2, sfp_init},
      {HW_SFP1, "tSfp1", "marv_eth_ctrl", false, {vdev(9), opcb(m.opcb)}, IPC_ETH_EXT_3, eth2, sfp_init},
      {HW_SFP2, "tSfp2", "marv_eth_ctrl", false, {vdev(10), opcb(2)}, IPC_ETH_EXT_4,
       {.stats = 2, .index = 1, .power = 1, .port = 3, .vlan = 7, .ifname = "e2"}, eth_hw_func_init},
      {HW_INT_PHY0, "tIntPhy0", m.sfp725 ? "marv_eth_ctrl" : "ltq_gphy_ctrl", false,
       {m.sfp725 ? vdev(5) : Option{}, m.sfp725 ? opcb(2) : Option{}}, IPC_ETH_INT_0, {.power = 1},
       eth_intern_hw_func_init},
      {HW_INT_PHY2, "tIntPhy2", "marv_eth_ctrl", false, {vdev(4), opcb(2)}, IPC_ETH_INT_1,
       {.stats = 2, .index = 1, .power = 1, .port = 3, .vlan = 7}, eth_intern_hw_func_init},
      {HW_SHDSL_MARV_PHY, "tShdslMarvPhy", "marv_eth_ctrl", false, {vdev(6), shdsl_phy_second}, IPC_ETH_INT_2,
       {.stats = 1, .index = 1, .power = 1, .port = 4, .vlan = 5}, eth_intern_hw_func_init},
      {HW_WLAN, "tWlan", "wlan_ctrl", false, {}, IPC_WLAN_CTRL, {.ifname = "wlan0"}, wlan_hw_func_init},
      {HW_USB_ETH, "tUsbEth", "usb_eth_ctrl", false, {}, IPC_USB_ETH_CTRL, {.ifname = "usb0"}, usb_eth_hw_func_init},
      m.bcm725 ? Row{HW_TELNET, "tTelnet", nullptr, true, {text("true"), text("true")}, IPC_TELNET_CTRL,
                     {.port = 4, .vlan = 8}, intern_hw_func_init}
               : Row{HW_TELNET, "tTelnet", nullptr, false, {}, 0, {}, nullptr},
      {HW_GPON1, "tGpon1", "gpon_sfp_telnet_ctrl", false, {vdev(9), opcb(m.opcb), hwacc}, IPC_TEL_SFP1, gpon,
       gpon_hw_func_init},
      {HW_GPON2, "tGpon2", "gpon_sfp_telnet_ctrl", false, {vdev(10), opcb(m.opcb), hwacc}, IPC_TEL_SFP2, gpon,
       gpon_hw_func_init},
      {HW_GPON_SFP1, "tGponSfp1", "marv_eth_ctrl", false, {vdev(9), opcb(m.opcb)}, IPC_PHY_SFP1, gpon_sfp,
       eth_intern_hw_func_init},
      {HW_GPON_SFP2, "tGponSfp2", "marv_eth_ctrl", false, {vdev(10), opcb(2)}, IPC_PHY_SFP2, gpon_sfp,
       eth_intern_hw_func_init},
      {HW_XGSPON1, "tXgspon1", "gpon_sfp_telnet_ctrl", false, {vdev(9), opcb(m.opcb), hwacc}, IPC_TEL_SFP1_B, gpon,
       gpon_hw_func_init},
      {HW_XGSPON_SFP1, "tXgsponSfp1", "marv_eth_ctrl", false, {vdev(9), opcb(m.opcb)}, IPC_PHY_SFP1_B, gpon_sfp,
       eth_intern_hw_func_init},
      {HW_USB_MOBILE_RADIO, "tUsbMobileRadio", "usb_mobile_radio_ctrl", false, {}, IPC_USB_MOBILE_RADIO_CTRL, {},
       usb_mobile_radio_hw_func_init},
      {HW_OPM_USB, "tOpmUsb", "opm_ctrl", false, {vdev(HW_CTRL_VIRTUAL_DEV_NONE)}, IPC_OPM_CTRL, {},
       opm_usb_hw_func_init},
      {HW_OPM_SFP1, "tOpmSfp1", "opm_ctrl", false, {vdev(9), opcb(m.opcb)}, IPC_OPM_CTRL_B, opm1, opm_sfp_hw_func_init},
      {HW_OPM_SFP2, "tOpmSfp2", "opm_ctrl", false, {vdev(10), opcb(opm2_opcb)}, IPC_OPM_CTRL_C, opm2,
       opm_sfp_hw_func_init},
      {HW_RAVELL, "tRavell", "sp_ctrl", false, {}, IPC_SP_CTRL, {}, ravell_hw_func_init},
      {HW_OFF_SFP1, "tOffSfp1", "marv_eth_ctrl", false, {vdev(9), opcb(m.opcb)}, IPC_OFF_CTRL, opm1, eth_hw_func_init},
      {HW_OFF_SFP2, "tOffSfp2", "marv_eth_ctrl", false, {vdev(10), opcb(opm2_opcb)}, IPC_OFF_CTRL_B, opm2,
       eth_hw_func_init},
      {HW_ETH_CPU_LOOP, "tEthCpuLoop", "danube_loop_ctrl", false, {}, IPC_ETH_LOOP, {}, eth_cpu_loop_hw_func_init},
      {HW_SDRV, "tSdrv", nullptr, false, {}, 0, {}, sdriver_hw_func_init},
      {HW_MARV_DRV, "tMarvDrv", nullptr, true, {text("ins.marv_eth_drv"), text("rm.marv_eth_drv")}, IPC_DRV_PROC_0, {},
       nullptr},
  };
  static_assert(std::size(rows) == HW_NOF_BOARD_RECORDS);

  for (const Row &row : rows) apply(row);
  action_lists(m);
  // Init runs only for records that have a function (not tMarvDrv, nor tTelnet without bcm725). It
  // fills the record's own tFuncs after its action lists exist.
  for (HW_CTRL_TYPE &r : g_records) {
    if (r.fpFuncInit != nullptr) r.fpFuncInit(&r.tFuncs);
  }
  HW_CTRL_ROUTE_TABLE &route = hw_route_table();
  // Every entry is cleared first so no pointer from an earlier build remains. Then each record is
  // handed to hw_common_hwctrl_route_add, including those without a program.
  for (HW_CTRL_TYPE *&e : route) e = nullptr;
  for (HW_CTRL_TYPE &r : g_records) hw_common_hwctrl_route_add(&r, route);
}

}  // namespace

// Indexes by id directly; hw_board_record is the form that checks the range.
HW_CTRL_TYPE *hw_board(HW_BOARD_RECORD_ID id) { return &g_records[id]; }

// Returns nullptr for an index of HW_NOF_BOARD_RECORDS or more.
HW_CTRL_TYPE *hw_board_record(unsigned index) { return index < HW_NOF_BOARD_RECORDS ? &g_records[index] : nullptr; }

// Searches linearly by the name the build wrote and returns the first match, or nullptr when no
// record has that name.
HW_CTRL_TYPE *hw_board_record_by_name(const char *name) {
  for (HW_CTRL_TYPE &r : g_records) {
    if (strcmp(r.caName, name) == 0) return &r;
  }
  return nullptr;
}

// Only the CONFIGURED stage builds the table, and it returns 1. The early and startup stages do
// nothing and return 0; any other stage is logged and returns 0. A second CONFIGURED call rebuilds
// every record and frees the lists of the first build.
int hw_init(uint32_t eHwInitStage, HAL_HW_FUNCS_TYPE *) {
  switch (eHwInitStage) {
    case HW_INIT_STAGE_EARLY:
    case HW_INIT_STAGE_STARTUP:
      return 0;
    case HW_INIT_STAGE_CONFIGURED:
      build(read_module());
      return 1;
    default:
      HW_LOG("Unexpected value eHwInitStage<%d>", static_cast<int>(eHwInitStage));
      return 0;
  }
}
