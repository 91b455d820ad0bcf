/*
 * Maps each IpcId to its row name and start flag through one constant array indexed by the IpcId.
 * Its rows must therefore follow IPC_ID_TYPE exactly and number NOF_IPC_IDS. Lookups by id are
 * range-checked; the lookup by name scans from row 0, so a name held by several rows resolves to
 * the lowest of them.
 */
#include "kerdosem/source/process_table.h"

#include <cstring>

namespace {

struct ROW {
  const char *pcName;
  uint8_t bStart;
};

// Names repeat on purpose: "tel_sfp1" is in rows 34 and 38, "opm_ctrl" in 63 to 65, "off_ctrl" in
// 70 and 71. Such rows share one FIFO, and get_proc_id_of_name returns 34, 63 and 70 for them.
const ROW a1tRows[NOF_IPC_IDS] = {
    {"timer", 1},           {"drv_comm", 1},        {"sv_ctrl", 1},        {"main_ctrl", 1},
    {"test_ctrl", 1},       {"vl_ctrl", 1},         {"pptp_ctrl", 1},      {"ip_ctrl", 1},
    {"ppp_ctrl", 1},        {"bridge", 1},          {"if_ctrl", 1},        {"if_ctrl_base_main", 1},
    {"if_ctrl_vlan", 1},    {"pl_ctrl", 1},         {"hal_ctrl", 1},       {"audio_ctrl", 0},
    {"event", 1},           {"tcpdump", 1},         {"trace_ctrl", 1},     {"dnslookup", 1},
    {"tr069_ctrl", 1},      {"dns_ctrl", 1},        {"ATM_BERT", 0},       {"CPU_STAT", 0},
    {"netlink_ctrl", 1},    {"ipv6e_ctrl", 1},      {"qrcode_ctrl", 1},    {"eth_ext_0", 0},
    {"eth_ext_2", 0},       {"eth_ext_3", 0},       {"eth_ext_4", 0},      {"eth_int_0", 0},
    {"eth_int_1", 0},       {"eth_int_2", 0},       {"tel_sfp1", 0},       {"tel_sfp2", 0},
    {"phy_sfp1", 0},        {"phy_sfp2", 0},        {"tel_sfp1", 0},       {"phy_sfp1", 0},
    {"drv_proc_0", 0},      {"xdsl_ctrl", 0},       {"ext_voip", 0},       {"ext_voip_server", 0},
    {"ext_ip_tv", 0},       {"shdsl_ctrl", 0},      {"cgi_appl", 0},       {"qdx", 0},
    {"atm_oam", 0},         {"eth_oam_l2", 0},      {"eth_0", 0},          {"eth_1", 0},
    {"fpga_k710", 0},       {"stream_an-r", 0},     {"eth_loop", 0},       {"pkt_gen_ctrl", 0},
    {"eth_sw_ctrl", 0},     {"wkb_ctrl", 0},        {"marv_eth_ctrl", 0},  {"ltqg_ctrl", 0},
    {"wlan_ctrl", 0},       {"usb_eth_ctrl", 0},    {"telnet_ctrl", 0},    {"opm_ctrl", 0},
    {"opm_ctrl", 0},        {"opm_ctrl", 0},        {"sp_ctrl", 0},        {"mp_ctrl", 1},
    {"gpon", 0},            {"usb_mobile_radio_ctrl", 0}, {"off_ctrl", 0}, {"off_ctrl", 0},
    {"ookla_ctrl", 0},      {"ext_zm_client", 0},   {"ext_pc_client", 0},  {"ext_tq_lb_client", 0},
};

}  // namespace

const char *get_proc_name(uint32_t id) {
  // 76 is IPC_NONE and gets "undefined"; 77 and above get "invalid", so no index past the array is
  // ever read.
  if (id < NOF_IPC_IDS) return a1tRows[id].pcName;
  if (id == IPC_NONE) return "undefined";
  return "invalid";
}

// An id outside the table reports 0, so it is never counted as a row to start.
uint8_t get_proc_start_flag(uint32_t id) { return id < NOF_IPC_IDS ? a1tRows[id].bStart : 0; }

uint8_t get_proc_id_of_name(const char *name) {
  // A null name finds nothing, the same as an unknown one.
  if (name == nullptr) return IPC_NONE;
  for (uint8_t i = 0; i < NOF_IPC_IDS; ++i) {
    if (strcmp(a1tRows[i].pcName, name) == 0) return i;
  }
  return IPC_NONE;
}
