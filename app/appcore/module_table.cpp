// The module table of appcore: one row per IpcId (the row index), 76 rows.
//
// Names and start flags come from the message system's address book (kerdosem/source/process_table);
// this file adds each row's main and init function. A row whose subsystem is not built yet runs
// default_module_main, which logs and releases every message it receives.
//
// To give a row its code, change that one row below, for example
//     ROW(IPC_SV_CTRL, default_module_main, nullptr),
// into
//     ROW(IPC_SV_CTRL, sv_message_evaluation, nullptr),
// (every owner's function is already declared below) and link the subsystem's library into the
// table from the subsystem's own CMakeLists.txt: target_link_libraries(module_table PUBLIC <library>).
#include "appcore/default_module.h"
#include "kerdosem/source/processes.h"
#include "kerdosem/source/timer.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/kerdos_comm/kerdos_comm.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/qrcode_ctrl/qrcode_ctrl.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"

// The owners' main and init functions not declared in a header above, each defined by the subsystem
// that owns the row.
void sv_message_evaluation();
void test_message_evaluation();
void vl_ctrl_main();
void pptp_ctrl_main();
void ip_message_evaluation();
void ppp_ctrl_main();
void bridge_message_evaluation();
void if_ctrl_main();
void if_ctrl_base_main_comm_message_evaluation();
void if_vlan_message_evaluation();
void pl_ctrl_main();
void hal_msg_eval();
void td_message_evaluation();
void dnslookup_ctrl_message_evaluation();
void tr069_message_evaluation();
void dns_message_evaluation();
void netlink_ctrl_main();
void ipv6_event_ctrl_message_evaluation();
void mp_ctrl();

#define ROW(id, main, init) {main, init, get_proc_name(id), get_proc_start_flag(id)}

const PROCESS_TABLE_ENTRY_TYPE a1tProcessTable[NOF_IPC_IDS] = {
    ROW(IPC_TIMER, [] { timer_main(); }, timer_init),  // process 0 itself
    ROW(IPC_DRV_COMM, [] { drv_comm(); }, [] { init_drv_comm(); }),
    ROW(IPC_SV_CTRL, sv_message_evaluation, nullptr),
    ROW(IPC_MAIN_CTRL, [] { main_ctrl_main(); }, nullptr),
    ROW(IPC_TEST_CTRL, test_message_evaluation, nullptr),
    ROW(IPC_VL_CTRL, vl_ctrl_main, nullptr),
    ROW(IPC_PPTP_CTRL, pptp_ctrl_main, nullptr),
    ROW(IPC_IP_CTRL, ip_message_evaluation, nullptr),
    ROW(IPC_PPP_CTRL, ppp_ctrl_main, nullptr),
    ROW(IPC_BRIDGE, bridge_message_evaluation, nullptr),
    ROW(IPC_IF_CTRL, if_ctrl_main, nullptr),
    ROW(IPC_IF_CTRL_BASE_MAIN, if_ctrl_base_main_comm_message_evaluation, nullptr),
    ROW(IPC_IF_CTRL_VLAN, if_vlan_message_evaluation, nullptr),
    ROW(IPC_PL_CTRL, pl_ctrl_main, nullptr),
    ROW(IPC_HAL_CTRL, hal_msg_eval, nullptr),
    ROW(IPC_AUDIO_CTRL, nullptr, nullptr),
    ROW(IPC_EVENT, event_ctrl, nullptr),  // event_ctrl runs its start part itself
    ROW(IPC_TCPDUMP, td_message_evaluation, nullptr),
    ROW(IPC_TRACE_CTRL, [] { trace_message_evaluation(); }, nullptr),
    ROW(IPC_DNSLOOKUP, dnslookup_ctrl_message_evaluation, nullptr),
    ROW(IPC_TR069_CTRL, tr069_message_evaluation, nullptr),
    ROW(IPC_DNS_CTRL, dns_message_evaluation, nullptr),
    ROW(IPC_ATM_BERT, nullptr, nullptr),
    ROW(IPC_CPU_STAT, nullptr, nullptr),
    ROW(IPC_NETLINK_CTRL, netlink_ctrl_main, nullptr),
    ROW(IPC_IPV6E_CTRL, ipv6_event_ctrl_message_evaluation, nullptr),
    ROW(IPC_QRCODE_CTRL, qrcode_ctrl_message_evaluation, nullptr),
    ROW(IPC_ETH_EXT_0, nullptr, nullptr),
    ROW(IPC_ETH_EXT_2, nullptr, nullptr),
    ROW(IPC_ETH_EXT_3, nullptr, nullptr),
    ROW(IPC_ETH_EXT_4, nullptr, nullptr),
    ROW(IPC_ETH_INT_0, nullptr, nullptr),
    ROW(IPC_ETH_INT_1, nullptr, nullptr),
    ROW(IPC_ETH_INT_2, nullptr, nullptr),
    ROW(IPC_TEL_SFP1, nullptr, nullptr),
    ROW(IPC_TEL_SFP2, nullptr, nullptr),
    ROW(IPC_PHY_SFP1, nullptr, nullptr),
    ROW(IPC_PHY_SFP2, nullptr, nullptr),
    ROW(IPC_TEL_SFP1_B, nullptr, nullptr),
    ROW(IPC_PHY_SFP1_B, nullptr, nullptr),
    ROW(IPC_DRV_PROC_0, nullptr, nullptr),
    ROW(IPC_XDSL_CTRL, nullptr, nullptr),
    ROW(IPC_EXT_VOIP, nullptr, nullptr),
    ROW(IPC_EXT_VOIP_SERVER, nullptr, nullptr),
    ROW(IPC_EXT_IP_TV, nullptr, nullptr),
    ROW(IPC_SHDSL_CTRL, nullptr, nullptr),
    ROW(IPC_CGI_APPL, nullptr, nullptr),
    ROW(IPC_QDX, nullptr, nullptr),
    ROW(IPC_ATM_OAM, nullptr, nullptr),
    ROW(IPC_ETH_OAM_L2, nullptr, nullptr),
    ROW(IPC_ETH_0, nullptr, nullptr),
    ROW(IPC_ETH_1, nullptr, nullptr),
    ROW(IPC_FPGA_K710, nullptr, nullptr),
    ROW(IPC_STREAM_AN_R, nullptr, nullptr),
    ROW(IPC_ETH_LOOP, nullptr, nullptr),
    ROW(IPC_PKT_GEN_CTRL, nullptr, nullptr),
    ROW(IPC_ETH_SW_CTRL, nullptr, nullptr),
    ROW(IPC_WKB_CTRL, nullptr, nullptr),
    ROW(IPC_MARV_ETH_CTRL, nullptr, nullptr),
    ROW(IPC_LTQG_CTRL, nullptr, nullptr),
    ROW(IPC_WLAN_CTRL, nullptr, nullptr),
    ROW(IPC_USB_ETH_CTRL, nullptr, nullptr),
    ROW(IPC_TELNET_CTRL, nullptr, nullptr),
    ROW(IPC_OPM_CTRL, nullptr, nullptr),
    ROW(IPC_OPM_CTRL_B, nullptr, nullptr),
    ROW(IPC_OPM_CTRL_C, nullptr, nullptr),
    ROW(IPC_SP_CTRL, nullptr, nullptr),
    ROW(IPC_MP_CTRL, mp_ctrl, nullptr),
    ROW(IPC_GPON, nullptr, nullptr),
    ROW(IPC_USB_MOBILE_RADIO_CTRL, nullptr, nullptr),
    ROW(IPC_OFF_CTRL, nullptr, nullptr),
    ROW(IPC_OFF_CTRL_B, nullptr, nullptr),
    ROW(IPC_OOKLA_CTRL, nullptr, nullptr),
    ROW(IPC_EXT_ZM_CLIENT, nullptr, nullptr),
    ROW(IPC_EXT_PC_CLIENT, nullptr, nullptr),
    ROW(IPC_EXT_TQ_LB_CLIENT, nullptr, nullptr),
};
