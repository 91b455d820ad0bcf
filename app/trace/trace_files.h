// The trace-file operations that trace_ctrl calls: the data files of the line traces, the
// long-term trace, the copper-box and protocol trace files, the export to USB storage and the
// indications to the menu. Each works on the trace block (trace_block.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerdosem/source/timer.h"
#include "trace/trace_line_data.h"

// Presets of the file cells.
void init_adsl_data_file_values();
void init_vdsl_data_file_values();
void init_wkb_version_data_file();
void init_wkb_data_file_values();
void init_shdsl_data_values(uint8_t pair, bool counters);  // pair 0..3, 4 = all
void trace_export_init(TIMER_HANDLE_TYPE *export_timer);
void setup_directories();

// Line data of the xDSL indication in hand (the context's message), for the current line entry.
void trace_refresh_shdsl_data(const TRACE_CTX_TYPE &c);
void trace_alter_adsl_status_info_proxy();
void trace_alter_adsl_error_cnt_state_proxy();
void trace_alter_adsl_bitspt_proxy();
void trace_alter_adsl_snrpt_proxy();
void trace_alter_adsl_qlnpt_proxy();
void trace_alter_adsl_hlogpt_proxy();
void trace_alter_vdsl_status_info_proxy();
void trace_alter_vdsl_error_cnt_state_proxy();
void trace_alter_vdsl_bitspt_proxy();
void trace_alter_vdsl_snrpt_proxy();
void trace_alter_vdsl_qlnpt_proxy();
void trace_alter_vdsl_hlogpt_proxy();

// The copper test box.
void trace_alter_wkb_data_proxy();
void trace_alter_wkb_version_data_proxy();
void trace_evaluate_wkb_data_test_status_result(uint16_t line_type, uint16_t test_type, uint16_t result_type,
                                                const uint8_t (&value)[TRACE_WKB_VALUE_SIZE]);
void trace_handle_wkb_data(const TRACE_CTX_TYPE &c);
// One record as the measuring program sends it (record kind at byte 6), of length bytes.
void trace_wkb_take_record(const uint8_t *record, unsigned length);

// Protocol traces of the E1 and telephone lines (trace_mtf.h): the record is the message body
// from its byte 2, length bytes of it. A start begins a new file; a data record appends one frame.
void trace_mtf_start(const uint8_t *record, std::size_t length);
void trace_mtf_data(const uint8_t *record, std::size_t length);

// Whether the traced line runs in the ISP-box mode: the access kind 0, 1 or 11, and the data and
// IGMP virtual lines both flagged at their configuration byte 140.
bool trace_check_omnigate_mode();

// Indications. MSG_MC_TRACE_IND goes to drv_comm directly; the line status also becomes the
// entry's last-sent copy. MSG_MC_LONGTERM_TRACE_IND goes through trace_ctrl's own queue.
void trace_send_mc_trace_ind_state(uint32_t value);
void trace_send_mc_trace_ind_line_status();
void trace_send_mc_longterm_trace_ind(uint8_t event, uint8_t value);
void trace_send_mc_longterm_trace_warning(uint8_t code);

// The data file of the web server.
void trace_data_file_setup();
void trace_create_data_file_file_name();
void trace_create_data_file_without_vl_file_name();
void trace_init_data_file(uint8_t flag);
void trace_remove_data_file();
void trace_write_data_file();
void start_trace_timer_data_file();
void stop_trace_timer_data_file();
// The XML form of the data file (trace_xml_alter_all formats it), into the data file's path, when
// the data changed.
void trace_write_copper_xml_file();
void trace_write_adsl_xml_file();
void trace_write_vdsl_xml_file();

// The long-term trace (trace_longterm.h). The tick returns 1 when it is done (also when the
// database back-off keeps the trace running), 0 when it failed and the trace must stop.
void trace_longterm_trace_start();
void trace_longterm_trace_restart();
void trace_stop_longterm_trace();
void trace_update_longterm_data_file_file_name();
int trace_write_long_term_data_file();
int trace_write_spec_long_term_graph_data_file();

// The export to USB storage. usb_dev_detected: 1 when the message in hand reports the awaited
// storage; mount: 1 when it is mounted.
int trace_export_handle_usb_dev_detected(const TRACE_CTX_TYPE &c);
int trace_export_mount();
void trace_export_handle_export_request();
void trace_export_handle_mass_storage_timeout();
