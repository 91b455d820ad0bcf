// The parts of trace_ctrl; a handler gets the context of the message in hand.
#pragma once

#include <cstdint>

#include "trace/trace_block.h"

// Start: the block's presets and the file operations' initialisers.
void trace_init();
// One received message in the context (kept by the process main across messages): the traces take
// their share, then it is relayed to drv_comm or consumed here (and released unless a handler sent
// it on).
void trace_handle_message(TRACE_CTX_TYPE &c, LX_MSG_TYPE *m);

// Consumed messages.
void trace_configuration_received(TRACE_CTX_TYPE &c);
void trace_date_time_received(TRACE_CTX_TYPE &c);
void msg_cc_common_received(TRACE_CTX_TYPE &c);
void msg_cc_trace_ctrl_received(TRACE_CTX_TYPE &c);
void msg_mc_longterm_trace_req_received(TRACE_CTX_TYPE &c);
void trace_copper_box_data_received(TRACE_CTX_TYPE &c);
void trace_test_end_report_received(TRACE_CTX_TYPE &c);
void trace_expiry_received(TRACE_CTX_TYPE &c);

// Taps of relayed messages.
void trace_tap_mc_ind(TRACE_CTX_TYPE &c);
void trace_tap_ppp(TRACE_CTX_TYPE &c);
void trace_tap_dhcp(TRACE_CTX_TYPE &c);
void trace_tap_xdsl(TRACE_CTX_TYPE &c);
void trace_tap_protocol_trace(TRACE_CTX_TYPE &c);
void trace_tap_system_error(TRACE_CTX_TYPE &c);
void trace_tap_test(TRACE_CTX_TYPE &c);
void trace_tap_usb(TRACE_CTX_TYPE &c);
void trace_tap_event_info(TRACE_CTX_TYPE &c);

// Lines.
void trace_line_status_preset(TRACE_LINE_STATUS_TYPE *status, uint32_t pl_type);
void trace_select_line(uint8_t pl_type);  // the entry of the line becomes current
void trace_tick();
void trace_start_tick_timer();  // when it does not run yet

// The ADSL or VDSL file values back to their presets, with their cells brought up to date.
void trace_reset_adsl_file_values();
void trace_reset_vdsl_file_values();

// The long-term trace. A trace is asked for at most once by the line (its first registration
// while synchronised); the settings are taken from the selected access profile with each request.
bool trace_longterm_requested();
void trace_longterm_take_settings();  // also notes the request
void trace_longterm_announce_and_start();
void trace_longterm_stop_timers();
void trace_longterm_sync_lost();
void trace_longterm_timer_expired();
void trace_longterm_graph_timer_expired();
void trace_export_timer_expired();
