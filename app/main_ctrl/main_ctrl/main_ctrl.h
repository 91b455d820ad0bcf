// main_ctrl, process 3: routes every menu message by its class byte through a table of 18
// handlers, mostly re-typing it into the internal form and passing the same buffer to the process
// that owns the subject, and carries out the control commands itself.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"

// What one message's handling runs on: the message in hand and the class byte the dispatch read of
// it. A handler that passes the buffer on leaves the pointer NULL (or at the buffer it now holds);
// the main loop releases whatever is left.
struct MC_CTX_TYPE {
  LX_MSG_TYPE *ptRecMsg = nullptr;
  uint8_t bClass = 0;
};

inline constexpr unsigned NOF_MSG_TYPE_ID_HANDLERS = 18;
using MSG_TYPE_ID_HANDLER_TYPE = void (*)(MC_CTX_TYPE &ctx);
using MSG_TYPE_ID_HANDLER_TABLE_TYPE = MSG_TYPE_ID_HANDLER_TYPE[NOF_MSG_TYPE_ID_HANDLERS];
extern const MSG_TYPE_ID_HANDLER_TABLE_TYPE a1pfMsgTypeIdHandler;

// Main function of row 3; never returns.
int main_ctrl_main();

// Sends MSG_MC_APPL_STARTED to trace_ctrl for the menu.
void main_ctrl_send_appl_started();

// Runs the handler of the class of the message in hand (a class of 18 or more goes to the dummy).
void main_ctrl_dispatch(MC_CTX_TYPE &ctx);

// The class handlers.
void handle_msg_type_id_physic_line(MC_CTX_TYPE &ctx);
void handle_msg_type_id_vl(MC_CTX_TYPE &ctx);
void handle_msg_type_id_service(MC_CTX_TYPE &ctx);
void handle_msg_type_id_test(MC_CTX_TYPE &ctx);
void handle_msg_type_id_ctrl(MC_CTX_TYPE &ctx);
void handle_msg_type_id_conf(MC_CTX_TYPE &ctx);
void handle_msg_type_id_statistic_ctrl(MC_CTX_TYPE &ctx);
void handle_msg_type_id_trace(MC_CTX_TYPE &ctx);
void handle_msg_type_id_bridge_ctrl(MC_CTX_TYPE &ctx);
void handle_msg_type_id_device_test(MC_CTX_TYPE &ctx);
void handle_msg_type_id_mp(MC_CTX_TYPE &ctx);
void handle_msg_type_id_tr069(MC_CTX_TYPE &ctx);
void handle_msg_type_id_hal_startup(MC_CTX_TYPE &ctx);
void handle_msg_type_id_sys(MC_CTX_TYPE &ctx);
void handle_msg_type_id_dummy(MC_CTX_TYPE &ctx);

// Steps of the control and configuration classes.
void msg_2_appl_rcvd(MC_CTX_TYPE &ctx);
void set_system_time(const LX_MSG_TYPE *request);
void main_ctrl_date_time(MC_CTX_TYPE &ctx);
void main_ctrl_text_file_request(MC_CTX_TYPE &ctx);
void main_ctrl_bin_file_request(MC_CTX_TYPE &ctx);
void main_ctrl_firmware_update(MC_CTX_TYPE &ctx);

// main_ctrl's own configuration copy, the first link of the configuration chain.
const DEVICE_CONFIG_TYPE &main_ctrl_device_record();
ALL_CONF_TYPE *main_ctrl_configuration();

// Device tests: the state cleared at start, and the menu's acknowledgement of a configuration item
// that main_ctrl sent (MSG_MC_CONFIGURATION_SET for process 3), which starts a waiting test.
void clear_device_test_state();
void device_test_configuration_set(MC_CTX_TYPE &ctx);

// Remote configuration files (.zcn): one request of the menu, answered through trace_ctrl.
void mc_remote_req_rcvd(const LX_MSG_TYPE *request, const ALL_CONF_TYPE *copy);
// The next answer of the open transfer: whole records, or the next piece of a long one.
void zcn_send_next_chunk();

// Helpers shared by the handlers.
bool main_ctrl_body_has(const LX_MSG_TYPE *msg, unsigned bytes);
// Sends the message in hand to dest with release; on success the context's pointer becomes NULL.
void main_ctrl_forward(MC_CTX_TYPE &ctx, uint8_t dest);
// Sends a message built here, releasing it whatever the send did.
void main_ctrl_send_new(uint8_t dest, LX_MSG_TYPE *msg);
