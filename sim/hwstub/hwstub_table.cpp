#include "hwstub/hwstub_table.h"

#include <cstring>

#include "kerdosem/source/msg_ids.h"

namespace hwstub {

namespace {

const std::vector<uint8_t> PHY_EVENTS = {16, 18, 24, 30, 47, 49};
const std::vector<uint8_t> USB_EVENTS = {16, 18};
// Port ready, then link up.
const std::vector<Followup> LINK_UP = {{1, 3}};

// The optical power meter test: start -> start answer (status 0, 518 bytes), stop -> stopped.
const std::vector<TestAnswer> OPM_TEST = {{131, 132, 518}, {133, 134, 0}};
// The OFF optical SFP test: start -> started, stop -> stopped.
const std::vector<TestAnswer> OFF_TEST = {{140, 3, 0}, {141, 120, 0}};
// The spectrum analyzer: a stopped sweep ends (the samples and the end of a sweep that runs its
// course come from a scenario).
const std::vector<TestAnswer> SPECTRUM_TEST = {{137, 138, 0}};
// A port's cable measurement and LED blinking: each stop is answered "stopped" (the measurement's
// report and the LED reports come from a scenario).
const std::vector<TestAnswer> PORT_TESTS = {{103, 120, 0}, {105, 120, 0}};

const Role ROLES[] = {
    // Line open, then the access it runs: the access type and platform of the first access entry
    // (the low bytes of the u32 words at request bytes 86 and 90).
    {.program = "xdsl_ctrl", .req_id = MSG_CE_PL_XDSL_REQ, .ind_id = MSG_CE_PL_XDSL_IND, .ind_body = 262,
     .open_type = 8, .close_type = 9, .after_open = {{3, -1, {{17, 89, 1}, {18, 92, 2}}}}, .answers_if_req = true},
    {.program = "soc4e_shdsl_ctrl", .req_id = MSG_CE_PL_XDSL_REQ, .ind_id = MSG_CE_PL_XDSL_IND, .ind_body = 262,
     .open_type = 72, .close_type = 71, .answers_if_req = true},
    {"ltq_gphy_ctrl", {27}, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 21, 0, 2, 2, false, LINK_UP, {}, false, -1, false,
     PORT_TESTS},
    {"ltq_gphy_ctrl", {31}, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 21, -1, -1, 2, false, {}, PHY_EVENTS},
    {"marv_eth_ctrl", {28, 29, 30}, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 21, 0, 2, 2, false, LINK_UP},
    // The OFF optical SFP's port: its line, and the OFF test's commands.
    {"marv_eth_ctrl", {70, 71}, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 21, 0, 2, 2, false, {{3, 1}}, {}, false, -1,
     false, OFF_TEST},
    // The OFF measurement program on its own (queues 70 and 71, one FIFO).
    {.program = "off_ctrl", .procids = {70, 71}, .test_answers = OFF_TEST},
    {"marv_eth_ctrl", {31, 32, 33, 36, 37, 39}, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 21, -1, -1, 2, false, {},
     PHY_EVENTS},
    {"eth_sw_ctrl", {}, 0, 0, 0, -1, -1, 3, true, {}, {8, 10, 20, 22, 24, 26, 28, 30}},
    {"fpga_k710_ctrl", {}, 0, 0, 0, -1, -1, 3, true, {}, {0, 2, 4, 6, 35, 37}},
    // The same program for a G.hn SFP (the MVL arrangement's G.hn line; no board record has one, the
    // tests run it on queue 44): port ready, closed with type 3.
    {"gpon_sfp_telnet_ctrl", {44}, MSG_CE_PL_GHN_REQ, MSG_CE_PL_GHN_IND, 226, 0, 3, 3},
    {"gpon_sfp_telnet_ctrl", {}, MSG_CE_PL_GPON_REQ, MSG_CE_PL_GPON_IND, 210, 0, 3, 3, false, {{2, 3}}, {8, 10},
     true},
    {"wlan_ctrl", {}, MSG_CE_PL_WLAN_REQ, MSG_CE_PL_WLAN_IND, 113, 0, 2, 2, false, LINK_UP, USB_EVENTS, false, 4},
    {"usb_eth_ctrl", {}, MSG_CE_PL_ETH_REQ, MSG_CE_PL_ETH_IND, 21, 0, 2, 2, false, LINK_UP, USB_EVENTS, false, 3},
    {.program = "usb_mobile_radio_ctrl", .req_id = MSG_CE_PL_MOBILE_RADIO_REQ,
     .ind_id = MSG_CE_PL_MOBILE_RADIO_IND, .ind_body = 169, .open_type = 0, .close_type = 2, .terminate_event = 2,
     .after_open = LINK_UP, .hw_events = USB_EVENTS, .device_status_type = 3, .scans_networks = true},
    {"opm_ctrl", {}, MSG_CE_PL_OPM_REQ, MSG_CE_PL_OPM_IND, 259, 0, 1, 2, false, {{2, 1}}, {}, false, 2, false,
     OPM_TEST},
    {"sp_ctrl", {}, MSG_CE_PL_RAVELL_REQ, MSG_CE_PL_RAVELL_IND, 88, 0, 1, 2, false, {{2, 1}}, {}, false, 2, false,
     SPECTRUM_TEST},
    // The copper test box's program, started by its test as "wkb_ctrl -bTestId N -bFwUpdate n
    // -bLdUpdate n -cFileName FILE"; event 61 finishes it (its data, status and box records come
    // from a scenario).
    {.program = "wkb_ctrl", .procids = {57}, .test_program = true, .test_stop_event = 61},
    {.program = "danube_loop_ctrl", .terminate_event = 3, .terminate_by_hal_common = true, .loops_frames = true},
    // The program of a Bluetooth controller (no board record runs one): port ready, closed with
    // type 3, its device status is type 1.
    {"bluetooth_ctrl", {}, MSG_CE_PL_BLUETOOTH_REQ, MSG_CE_PL_BLUETOOTH_IND, 113, 0, 3, 2, false, {}, USB_EVENTS,
     false, 1},
    // The Ookla speed test's program (queue 72): ready 167, stopped by 171, finished 168; its
    // measurement (the results of a start, 170) is the scenario's.
    {.program = "ookla_ctrl", .procids = {72}, .test_program = true, .test_ready_event = 167, .test_stop_event = 171,
     .test_finished_event = 168},
    // The truepace load balancer's client (queue 75), started as "tq_lb_client --testid N": ready
    // 279; what it asks the load balancer and answers (283, 285, 287) and its end are the scenario's.
    {.program = "tq_lb_client", .procids = {75}, .test_program = true, .test_ready_event = 279},
};

}  // namespace

// Provider data: the operator's name (ASCII, 0-padded), then its mobile country and network code.
const uint8_t LTE_PROVIDERS[2][24] = {
    {1, 1, 'Z', 'e', 'l', 'v', 'o', ' ', 'M', 'o', 'b', 'i', 'l', 0, 0, 0, 0, 0, 0x02, 0x62, 0x00, 0x01, 7, 3},
    {1, 0, 'N', 'o', 'r', 'd', 'n', 'e', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x62, 0x00, 0x03, 2, 1},
};
const LteCell LTE_CELL = {{0x1F4A, 0x0203, 0x00C8}, 0x2D, 0x11, 0x01A2B3C4};

const Role *find_role(const char *program, uint8_t procid) {
  for (const Role &r : ROLES) {
    if (strcmp(r.program, program) != 0) continue;
    if (r.procids.empty()) return &r;
    for (uint8_t p : r.procids) {
      if (p == procid) return &r;
    }
  }
  return nullptr;
}

const Role *find_test_program(const char *program) {
  for (const Role &r : ROLES) {
    if (r.test_program && strcmp(r.program, program) == 0 && !r.procids.empty()) return &r;
  }
  return nullptr;
}

}  // namespace hwstub
