// The table of the test types and the contract stub of the types whose machine is not built yet.
#include "test/core/source/test_types.h"

#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/conf_select.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_device_usb.h"
#include "test/core/source/test_netscan.h"
#include "test/core/source/test_optical.h"
#include "test/core/source/test_path_mtu.h"
#include "test/core/source/test_download.h"
#include "test/core/source/test_upload.h"
#include "test/core/source/test_config_update.h"
#include "test/core/source/test_firmware_update.h"
#include "test/core/source/test_result_upload.h"
#include "test/core/source/test_ftpserver.h"
#include "test/core/source/test_ping.h"
#include "test/core/source/test_portcheck.h"
#include "test/core/source/test_spectrum.h"
#include "test/core/source/test_traceroute.h"
#include "test/core/source/test_web_browser.h"
#include "test/core/source/test_xdsl_echo.h"
#include "test/ethernet/source/test_cable.h"
#include "test/ethernet/source/test_eth_led_blinking.h"
#include "test/ethernet/source/test_eth_loop.h"
#include "test/ethernet/source/test_rfc2544.h"
#include "test/ethernet/source/test_rfc2544_2p.h"
#include "test/ethernet/source/test_traffic_generator.h"
#include "test/media/source/test_atmping.h"
#include "test/media/source/test_iptv_scan.h"
#include "test/media/source/test_iptv_vlc.h"
#include "test/media/source/test_stream_analyzer.h"
#include "test/media/source/test_voip_call_out.h"
#include "test/media/source/test_voip_call_in.h"
#include "test/media/source/test_voip_multicall.h"
#include "test/media/source/test_vpi_vci_scan.h"
#include "test/speed/source/test_iperf.h"
#include "test/speed/source/test_ookla_speedtest.h"
#include "test/speed/source/test_truepace.h"

namespace {

// X pads a row's unused id slots; test_type_row refuses any type id at or above it, so padding is
// never found as a type.
constexpr uint8_t X = TEST_TYPE_ROW_NO_ID;
// Short names of the connection kinds keep each table row on one line; test_type_connections turns
// them into counts.
constexpr TEST_CONNECTIONS_TYPE C0 = TEST_CONNECTIONS_NONE, C1 = TEST_CONNECTIONS_ONE,
                                CN = TEST_CONNECTIONS_SERVER_PROFILE;
// IP-profile bytes naming the server profile of the FTP upload and of the quoll upload.
constexpr uint16_t FTP_UPLOAD_PROFILE_AT = 360, QUOLL_UPLOAD_PROFILE_AT = 365;
// Server-profile byte: the number of parallel uploads.
constexpr std::size_t SERVER_PARALLEL_UPLOADS_AT = 301;

// Short names of the flag bits; rows combine them with |, as the update rows do with
// SPECIAL_ROUTER | MENU_HANDSHAKE.
constexpr uint8_t SPECIAL_ROUTER = TEST_TYPE_SPECIAL_ROUTER, INCOMING_CALL = TEST_TYPE_INCOMING_CALL,
                  TAKES_CALLS = TEST_TYPE_TAKES_CALLS, MENU_HANDSHAKE = TEST_TYPE_MENU_HANDSHAKE,
                  UPLOAD_REQUEST = TEST_TYPE_UPLOAD_REQUEST, HAL_AT_END = TEST_TYPE_HAL_ENV_AT_END;

// The spectrum analyzer's initial sweep, after the area's first four bytes.
void preset_spectrum_sweep(uint8_t *area) {
  // Starts at byte 4, so the cleared first four bytes stay zero; the values go big-endian: a u32
  // at 4..7, then u16s at 8..9 and 10..11.
  put_be32(area + 4, 2396000);
  put_be16(area + 8, 375);
  put_be16(area + 10, 200);
}

// State 0 of the stub: only MSG_CC_COMMON with TEST_EV_ACTIVATED moves it to state 1, and every
// other message is dropped. The message comes from the global ptTest, not from a context
// parameter.
void stub_waiting(uint32_t) {
  const LX_MSG_TYPE *m = ptTest->ptMsg;
  if (msg_type(m) == MSG_CC_COMMON && m->abBody[0] == TEST_EV_ACTIVATED) {
    adt_sm_set_state_id(&ptTest->ptInst->ptTypeSm, 1);
  }
}

// State 1: a stop or a failure of the service ends the test with result 0 and error
// TEST_ERROR_STOPPED, sends the end record and returns to state 0, which reports the end. Any
// other message leaves it running.
void stub_running(uint32_t) {
  const LX_MSG_TYPE *m = ptTest->ptMsg;
  if (msg_type(m) != MSG_CC_COMMON || (m->abBody[0] != TEST_EV_STOP && m->abBody[0] != TEST_EV_FAILED)) return;
  TEST_INSTANCE_TYPE &inst = *ptTest->ptInst;
  inst.tEndRecord.bResult = 0;
  inst.tEndRecord.bError = TEST_ERROR_STOPPED;
  send_msg_mc_test_end();
  adt_sm_set_state_id(&inst.ptTypeSm, 0);
}

// Each state's id equals its array position from 0, as the machine starts in state 0.
const ADT_SM_STATE_DEF_TYPE a1tStubStates[TEST_STUB_NOF_STATES] = {
    {0, "TEST_STUB_WAITING", stub_waiting},
    {1, "TEST_STUB_RUNNING", stub_running},
};

// The table in use and its count. g_rows counts only for a table set by test_set_type_table; for
// the device's own table test_type_row takes dwNofTestTypeRows.
const TEST_TYPE_ROW_TYPE *g_table = a1tTestTypeTable;
std::size_t g_rows = 0;

}  // namespace

// Builds the stub machine in the current instance's type-machine slot, tagged with the instance's
// test id; instance and id come from ptTest.
void reg_test_contract_stub() {
  adt_sm_new_with_states(&ptTest->ptInst->ptTypeSm, a1tStubStates, TEST_STUB_NOF_STATES, ptTest->ptInst->bTestId);
}

// Type ids, name, registration, power-management sensitive, connections, server-profile byte,
// special router, area preset. The types whose own machine is not built yet register the stub.
const TEST_TYPE_ROW_TYPE a1tTestTypeTable[] = {
    {{2, X, X, X}, "ping", reg_ping_state_machine, 0, C0, 0, 0, nullptr},
    {{3, X, X, X}, "traceroute", reg_traceroute_state_machine, 0, C0, 0, 0, nullptr},
    {{4, X, X, X}, "type 4", nullptr, 1, C0, 0, 0, nullptr},
    {{5, X, X, X}, "ATM OAM ping", reg_atmping_state_machine, 0, C0, 0, 0, nullptr},
    {{6, X, X, X}, "ATM VPI/VCI scan", reg_vpi_vci_scan_state_machine, 0, C0, 0, 0, nullptr},
    {{8, X, X, X}, "type 8", nullptr, 1, C0, 0, 0, nullptr},
    {{9, X, X, X}, "FTP server", reg_ftpserver_state_machine, 1, C0, 0, 0, nullptr},
    {{11, 19, X, X}, "VoIP call out", reg_voip_call_out_state_machine, 0, C0, 0, 0, nullptr},
    {{12, X, X, X}, "VoIP call in", reg_voip_call_in_state_machine, 0, C0, 0, INCOMING_CALL, nullptr},
    {{20, X, X, X}, "VoIP call in", reg_voip_call_in_state_machine, 0, C0, 0, 0, nullptr},
    {{13, 15, X, X}, "download", reg_download_state_machine, 1, C1, 0, 0, nullptr},
    {{14, X, X, X}, "FTP upload", reg_upload_state_machine, 1, CN, FTP_UPLOAD_PROFILE_AT, 0, nullptr},
    {{16, 18, 23, 24}, "stream analyzer", reg_stream_analyzer_state_machine, 0, C0, 0, 0, nullptr},
    {{17, X, X, X}, "IPTV channel scan", reg_iptv_scan_state_machine, 0, C0, 0, 0, nullptr},
    {{22, X, X, X}, "IPTV player", reg_iptv_vlc_state_machine, 0, C0, 0, 0, nullptr},
    {{25, X, X, X}, "xDSL echo", reg_xdsl_echo_state_machine, 0, C0, 0, 0, nullptr},
    {{26, X, X, X}, "HTTP upload to a quoll server", reg_quoll_upload_state_machine, 1, CN, QUOLL_UPLOAD_PROFILE_AT, 0,
     nullptr},
    {{27, X, X, X}, "network scan", reg_netscan_state_machine, 0, C0, 0, 0, nullptr},
    {{28, X, X, X}, "port check", reg_portcheck_state_machine, 0, C0, 0, 0, nullptr},
    {{29, X, X, X}, "VoIP multi-call", reg_voip_multicall_state_machine, 1, C0, 0, TAKES_CALLS, nullptr},
    {{30, X, X, X}, "path MTU", reg_path_mtu_state_machine, 0, C0, 0, 0, nullptr},
    {{31, X, X, X}, "OFF optical test", reg_off_test_state_machine, 0, C0, 0, 0, nullptr},
    {{32, X, X, X}, "Ookla speed test", reg_ookla_speedtest_state_machine, 1, C0, 0, 0, nullptr},
    {{33, X, X, X}, "iperf client", reg_iperf_state_machine, 1, C0, 0, 0, nullptr},
    {{34, X, X, X}, "iperf server", reg_iperfserver_state_machine, 1, C0, 0, 0, nullptr},
    {{35, X, X, X}, "truepace speed test", reg_truepace_main_state_machine, 1, C0, 0, 0, nullptr},
    {{36, X, X, X}, "Zelvo-hosted truepace speed test", reg_zelvo_truepace_main_state_machine, 1, C0, 0, 0, nullptr},
    {{37, X, X, X}, "type 37", nullptr, 0, C0, 0, SPECIAL_ROUTER, nullptr},
    {{38, X, X, X}, "firmware update", reg_firmware_update_state_machine, 0, C0, 0, SPECIAL_ROUTER | MENU_HANDSHAKE, nullptr},
    {{90, X, X, X}, "firmware update", reg_firmware_update_state_machine, 0, C0, 0, 0, nullptr},
    {{39, X, X, X}, "configuration update", reg_config_update_state_machine, 0, C0, 0, SPECIAL_ROUTER | MENU_HANDSHAKE,
     nullptr},
    {{91, X, X, X}, "configuration update", reg_config_update_state_machine, 0, C0, 0, 0, nullptr},
    {{40, X, X, X}, "test-result upload", reg_test_result_upload_state_machine, 0, C0, 0, SPECIAL_ROUTER | UPLOAD_REQUEST, nullptr},
    {{41, 46, 47, 48}, "type 41 to 49", nullptr, 0, C0, 0, HAL_AT_END, nullptr},
    {{49, X, X, X}, "type 41 to 49", nullptr, 0, C0, 0, HAL_AT_END, nullptr},
    {{42, X, X, X}, "Ethernet loop", reg_eth_loop_state_machine, 0, C0, 0, HAL_AT_END, nullptr},
    {{43, X, X, X}, "traffic generator", reg_trafficgen_state_machine, 0, C0, 0, HAL_AT_END, nullptr},
    {{44, X, X, X}, "RFC 2544 one port", reg_rfc2544_state_machine, 0, C0, 0, HAL_AT_END, nullptr},
    {{45, X, X, X}, "RFC 2544 two ports", reg_rfc2544_2p_state_machine, 0, C0, 0, HAL_AT_END, nullptr},
    {{50, X, X, X}, "type 50", nullptr, 1, C0, 0, TAKES_CALLS | HAL_AT_END, nullptr},
    {{51, X, X, X}, "copper cable length", reg_cable_state_machine, 0, C0, 0, 0, nullptr},
    {{52, X, X, X}, "wkb copper-box test", reg_wkb_state_machine, 0, C0, 0, 0, nullptr},
    {{53, X, X, X}, "Ethernet LED blinking", reg_eth_led_blinking_state_machine, 0, C0, 0, 0, nullptr},
    {{55, X, X, X}, "LTE scan", reg_lte_scan_state_machine, 0, C0, 0, 0, nullptr},
    {{56, X, X, X}, "text web browser", reg_text_web_browser_state_machine, 0, C0, 0, 0, nullptr},
    {{70, X, X, X}, "optical power meter test", reg_opm_test_state_machine, 0, C0, 0, 0, nullptr},
    {{71, X, X, X}, "spectrum analyzer", reg_spectrum_analyzer_test_state_machine, 0, C0, 0, 0, preset_spectrum_sweep},
    {{76, X, X, X}, "active-probe detection", reg_activeprobe_state_machine, 0, C0, 0, 0, nullptr},
    {{81, X, X, X}, "optical power meter device test", reg_opm_device_state_machine, 0, C0, 0, 0, nullptr},
};
// The count comes from the array itself, so adding a row needs no other change.
const std::size_t dwNofTestTypeRows = sizeof a1tTestTypeTable / sizeof a1tTestTypeTable[0];

// Setting a1tTestTypeTable again restores the device's table; its count then comes from
// dwNofTestTypeRows, whatever `rows` says.
void test_set_type_table(const TEST_TYPE_ROW_TYPE *table, std::size_t rows) {
  g_table = table;
  g_rows = rows;
}

// Linear scan over the rows and each row's four id slots; the first match wins, so an id listed
// twice resolves to the earlier row. Example: type 19 matches slot 1 of the "VoIP call out" row.
// Ids 0xFF and above return NULL before the scan.
const TEST_TYPE_ROW_TYPE *test_type_row(uint32_t type) {
  const std::size_t rows = g_table == a1tTestTypeTable ? dwNofTestTypeRows : g_rows;
  if (type >= TEST_TYPE_ROW_NO_ID) return nullptr;
  for (std::size_t r = 0; r < rows; ++r) {
    for (uint8_t id : g_table[r].a1bTypes) {
      if (id == type) return &g_table[r];
    }
  }
  return nullptr;
}

// A type without a row gives 0, so test_type_has is false for every flag of an unknown type.
uint8_t test_type_flags(uint32_t type) {
  const TEST_TYPE_ROW_TYPE *row = test_type_row(type);
  return row != nullptr ? row->bFlags : 0;
}

// 1 for TEST_CONNECTIONS_ONE, and 0 for none or an unknown type. For
// TEST_CONNECTIONS_SERVER_PROFILE, the row's byte of the selected IP profile is a server-profile
// index, and the count is that profile's byte 301.
uint8_t test_type_connections(uint32_t type, const ALL_CONF_TYPE &conf) {
  const TEST_TYPE_ROW_TYPE *row = test_type_row(type);
  if (row == nullptr) return 0;
  switch (row->eConnections) {
    case TEST_CONNECTIONS_ONE:
      return 1;
    case TEST_CONNECTIONS_SERVER_PROFILE: {
      // Without a selected IP profile there is no count: 0.
      const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&conf);
      if (ip == nullptr) return 0;
      // Example: the FTP upload row has wServerProfileAt 360, so IP-profile byte 360 names the
      // server profile; a value of 2 reads a1tServerProfile[2][301].
      const uint8_t profile = reinterpret_cast<const uint8_t *>(ip)[row->wServerProfileAt];
      constexpr std::size_t nof_profiles = sizeof conf.a1tServerProfile / sizeof conf.a1tServerProfile[0];
      // An index past the server-profile array gives 0 instead of a read outside it.
      return profile < nof_profiles ? conf.a1tServerProfile[profile][SERVER_PARALLEL_UPLOADS_AT] : 0;
    }
    default:
      return 0;
  }
}
