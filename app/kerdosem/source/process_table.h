// The module table's names and start flags: the address book of the message system. The row index
// is the IpcId, the address of a message queue. Rows that share a name share one FIFO.
#pragma once

#include <cstdint>

enum IPC_ID_TYPE : uint8_t {
  IPC_TIMER = 0,
  IPC_DRV_COMM = 1,
  IPC_SV_CTRL = 2,
  IPC_MAIN_CTRL = 3,
  IPC_TEST_CTRL = 4,
  IPC_VL_CTRL = 5,
  IPC_PPTP_CTRL = 6,
  IPC_IP_CTRL = 7,
  IPC_PPP_CTRL = 8,
  IPC_BRIDGE = 9,
  IPC_IF_CTRL = 10,
  IPC_IF_CTRL_BASE_MAIN = 11,
  IPC_IF_CTRL_VLAN = 12,
  IPC_PL_CTRL = 13,
  IPC_HAL_CTRL = 14,
  IPC_AUDIO_CTRL = 15,
  IPC_EVENT = 16,
  IPC_TCPDUMP = 17,
  IPC_TRACE_CTRL = 18,
  IPC_DNSLOOKUP = 19,
  IPC_TR069_CTRL = 20,
  IPC_DNS_CTRL = 21,
  IPC_ATM_BERT = 22,
  IPC_CPU_STAT = 23,
  IPC_NETLINK_CTRL = 24,
  IPC_IPV6E_CTRL = 25,
  IPC_QRCODE_CTRL = 26,
  IPC_ETH_EXT_0 = 27,
  IPC_ETH_EXT_2 = 28,
  IPC_ETH_EXT_3 = 29,
  IPC_ETH_EXT_4 = 30,
  IPC_ETH_INT_0 = 31,
  IPC_ETH_INT_1 = 32,
  IPC_ETH_INT_2 = 33,
  IPC_TEL_SFP1 = 34,
  IPC_TEL_SFP2 = 35,
  IPC_PHY_SFP1 = 36,
  IPC_PHY_SFP2 = 37,
  IPC_TEL_SFP1_B = 38,
  IPC_PHY_SFP1_B = 39,
  IPC_DRV_PROC_0 = 40,
  IPC_XDSL_CTRL = 41,
  IPC_EXT_VOIP = 42,
  IPC_EXT_VOIP_SERVER = 43,
  IPC_EXT_IP_TV = 44,
  IPC_SHDSL_CTRL = 45,
  IPC_CGI_APPL = 46,
  IPC_QDX = 47,
  IPC_ATM_OAM = 48,
  IPC_ETH_OAM_L2 = 49,
  IPC_ETH_0 = 50,
  IPC_ETH_1 = 51,
  IPC_FPGA_K710 = 52,
  IPC_STREAM_AN_R = 53,
  IPC_ETH_LOOP = 54,
  IPC_PKT_GEN_CTRL = 55,
  IPC_ETH_SW_CTRL = 56,
  IPC_WKB_CTRL = 57,
  IPC_MARV_ETH_CTRL = 58,
  IPC_LTQG_CTRL = 59,
  IPC_WLAN_CTRL = 60,
  IPC_USB_ETH_CTRL = 61,
  IPC_TELNET_CTRL = 62,
  IPC_OPM_CTRL = 63,
  IPC_OPM_CTRL_B = 64,
  IPC_OPM_CTRL_C = 65,
  IPC_SP_CTRL = 66,
  IPC_MP_CTRL = 67,
  IPC_GPON = 68,
  IPC_USB_MOBILE_RADIO_CTRL = 69,
  IPC_OFF_CTRL = 70,
  IPC_OFF_CTRL_B = 71,
  IPC_OOKLA_CTRL = 72,
  IPC_EXT_ZM_CLIENT = 73,
  IPC_EXT_PC_CLIENT = 74,
  IPC_EXT_TQ_LB_CLIENT = 75,
  IPC_NONE = 76,
};

inline constexpr uint8_t NOF_IPC_IDS = 76;
inline constexpr uint8_t MAX_IPC_ID = 75;

// The row's name; "undefined" for 76, "invalid" above.
const char *get_proc_name(uint32_t id);

// 1 when the row is forked at start-up, 0 when it only names an outside program's queue.
uint8_t get_proc_start_flag(uint32_t id);

// The IpcId of a row name (the first row with it), or IPC_NONE.
uint8_t get_proc_id_of_name(const char *name);
