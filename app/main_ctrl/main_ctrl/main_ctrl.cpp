/*
 * Runs main_ctrl's loop. It first announces the application to trace_ctrl and clears the
 * device-test state. It then takes each message from its own queue, runs the handler the table
 * picks by the class byte, and releases whatever the handler left in the shared context. forward
 * passes on the received buffer, while send_new sends a buffer built here.
 */
#include "main_ctrl/main_ctrl/main_ctrl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "main_ctrl/main_ctrl/main_ctrl_log.h"


// The table is indexed directly by the class byte, so each entry must sit at its class id; classes
// 14 to 17 all end at the dummy.
const MSG_TYPE_ID_HANDLER_TABLE_TYPE a1pfMsgTypeIdHandler = {
    handle_msg_type_id_physic_line,     // 0  PHYSIC_LINE_ID
    handle_msg_type_id_vl,              // 1  VIRTUAL_LINE_ID
    handle_msg_type_id_service,         // 2  SERVICE_ID
    handle_msg_type_id_test,            // 3  TEST_ID
    handle_msg_type_id_ctrl,            // 4  CONTROL_ID
    handle_msg_type_id_conf,            // 5  CONFIG_ID
    handle_msg_type_id_statistic_ctrl,  // 6  STATISTIC_CTRL_ID
    handle_msg_type_id_trace,           // 7  TRACE_CTRL_ID
    handle_msg_type_id_bridge_ctrl,     // 8  BRIDGE_CTRL_ID
    handle_msg_type_id_device_test,     // 9  DEVICE_TEST_ID
    handle_msg_type_id_mp,              // 10 MP_CTRL_ID
    handle_msg_type_id_tr069,           // 11 TR069_CTRL_ID
    handle_msg_type_id_hal_startup,     // 12 HAL_STARTUP_ID
    handle_msg_type_id_sys,             // 13 SYS_CTRL_ID
    handle_msg_type_id_dummy,           // 14
    handle_msg_type_id_dummy,           // 15
    handle_msg_type_id_dummy,           // 16 INTERN_ID never comes from the menu
    handle_msg_type_id_dummy,           // 17
};

namespace {

// The body is 4 bytes of device number followed by the 18 fixed bytes: 4 + 18 = 22.
constexpr uint16_t APPL_STARTED_BODY = 22;
// Sent exactly as they stand after the device number; the menu checks them.
constexpr uint8_t a1bApplStartedFixed[18] = {0x7A, 0x00, 0x53, 0x00, 0xA8, 0x00, 0xB3, 0xA7, 0x6C,
                                              0x00, 0x95, 0x08, 0xF8, 0x00, 0x81, 0xC6, 0xAD, 0xDD};
static_assert(4 + sizeof a1bApplStartedFixed == APPL_STARTED_BODY);

// DEVICENUMBER as a decimal number; -1 when it is not set or not a number.
int32_t device_number() {
  const char *text = getenv("DEVICENUMBER");
  if (text == nullptr) return -1;
  char *end = nullptr;
  // Cleared first because strtol sets errno only on overflow.
  errno = 0;
  const long v = strtol(text, &end, 10);
  // For example, "42" gives 42, "42x" stops at 'x', and "" leaves end at text; the last two give
  // -1.
  if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    MC_PLAIN("main_ctrl: DEVICENUMBER <%s> is not a decimal number, -1 reported", text);
    return -1;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

bool main_ctrl_body_has(const LX_MSG_TYPE *msg, unsigned bytes) {
  return msg != nullptr && msg_body_length(msg) >= bytes;
}

void main_ctrl_forward(MC_CTX_TYPE &ctx, uint8_t dest) { __snd_msg(dest, &ctx.ptRecMsg, 1); }

void main_ctrl_send_new(uint8_t dest, LX_MSG_TYPE *msg) {
  // Only a negative send result releases the message here; a NULL from create_msg is passed over.
  if (msg != nullptr && __snd_msg(dest, &msg, 1) < 0) release_msg(&msg);
}

void main_ctrl_send_appl_started() {
  LX_MSG_TYPE *msg = create_msg(MSG_MC_APPL_STARTED, APPL_STARTED_BODY);
  if (msg == nullptr) return;
  msg->tCtrl.bMsgTypeId = CONTROL_ID;
  msg->tCtrl.bInstId = 0;
  // The -1 of a missing or bad number goes out as 0xFFFFFFFF.
  put_le32(&msg->abBody[0], static_cast<uint32_t>(device_number()));
  memcpy(&msg->abBody[4], a1bApplStartedFixed, sizeof a1bApplStartedFixed);
  main_ctrl_send_new(IPC_TRACE_CTRL, msg);
}

void main_ctrl_dispatch(MC_CTX_TYPE &ctx) {
  // Kept in the context so the dummy handler can name the class in its log.
  const uint8_t cls = ctx.bClass = ctx.ptRecMsg->tCtrl.bMsgTypeId;
  // Classes 18 to 255 would index past the table.
  if (cls >= NOF_MSG_TYPE_ID_HANDLERS) {
    handle_msg_type_id_dummy(ctx);
    return;
  }
  a1pfMsgTypeIdHandler[cls](ctx);
}

void handle_msg_type_id_dummy(MC_CTX_TYPE &ctx) {
  MC_LOG(442, "handle_msg_type_id_dummy", "unexpected msg received for bMsgTypeId < %d >", ctx.bClass);
}

int main_ctrl_main() {
  main_ctrl_send_appl_started();
  clear_device_test_state();
  MC_CTX_TYPE ctx;
  for (;;) {
    ctx.ptRecMsg = rcv_msg(IPC_MAIN_CTRL, 0);
    main_ctrl_dispatch(ctx);
    // Runs after every handler, so a handler that releases the message in hand must also replace
    // or clear ctx.ptRecMsg.
    release_msg(&ctx.ptRecMsg);
  }
}
