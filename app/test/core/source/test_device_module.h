// What the tests that command a line's own control program share (the optical power meter, the OFF
// optical SFP, the spectrum analyzer, the xDSL echo, the optical power meter device and the LTE scan tests): none
// starts a program; each talks to the program that already serves the test's physical line, at the
// queue the activating service reported in its information, and reads the message in hand of the
// context's instance.
#pragma once

#include <cstdint>

#include "test/core/source/test_ctrl.h"

// The control program's queue from service A's information (u32 at 1954..1957) when it is one of
// the module's rows; otherwise IPC_NONE, logged with the module's name: a value outside the module
// table would stop test_ctrl at the first send, one of another row would command the wrong program.
struct TEST_MODULE_TYPE {
  const char *pcName;
  uint8_t a1bRows[3];
  uint8_t bNofRows;
};
uint8_t test_module_queue(TEST_CTX_TYPE &ctx, const TEST_MODULE_TYPE &module);

// The control programs and their rows.
inline constexpr TEST_MODULE_TYPE tTestModuleOpm = {"opm_ctrl", {IPC_OPM_CTRL, IPC_OPM_CTRL_B, IPC_OPM_CTRL_C}, 3};
inline constexpr TEST_MODULE_TYPE tTestModuleOff = {"off_ctrl", {IPC_OFF_CTRL, IPC_OFF_CTRL_B}, 2};
inline constexpr TEST_MODULE_TYPE tTestModuleSp = {"sp_ctrl", {IPC_SP_CTRL}, 1};
inline constexpr TEST_MODULE_TYPE tTestModuleXdsl = {"xdsl_ctrl", {IPC_XDSL_CTRL}, 1};
inline constexpr TEST_MODULE_TYPE tTestModuleMobileRadio = {"usb_mobile_radio_ctrl", {IPC_USB_MOBILE_RADIO_CTRL}, 1};

// MSG_CE_TEST_COMMON: the u16 event at message bytes 15..16, its data from byte 17.
inline constexpr std::size_t TEST_CE_DATA_AT = 17;
// MSG_CE_TEST_REQ_COMMON: the menu's event at byte 15, its block from byte 17.
inline constexpr std::size_t TEST_REQ_BLOCK_AT = 17;
// MSG_CC_COMMON event 11: the byte that asks the test to end at once.
inline constexpr std::size_t TEST_FAILURE_AT_ONCE_AT = 21;

namespace test_dev {

inline TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
inline LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
inline const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg); }
inline uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(ctx.ptMsg); }
inline uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(ctx.ptMsg); }
inline uint8_t event(TEST_CTX_TYPE &ctx) { return body(ctx) > 0 ? ctx.ptMsg->abBody[0] : 0xFF; }
// The event of a MSG_CE_TEST_COMMON, 0xFFFF for another message.
inline uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON ? get_be16(ctx.ptMsg->abBody) : 0xFFFF;
}
// The event of a MSG_CE_TEST_REQ_COMMON, -1 for another message.
inline int req_event(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_TEST_REQ_COMMON ? ctx.ptMsg->abBody[0] : -1; }
inline bool cc(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && event(ctx) == ev; }
// An error report that asks the test to end at once, without waiting for its module.
inline bool failure_at_once(TEST_CTX_TYPE &ctx) {
  return cc(ctx, TEST_EV_FAILED) && body(ctx) > TEST_FAILURE_AT_ONCE_AT - LX_MSG_HEADER_SIZE &&
         bytes(ctx)[TEST_FAILURE_AT_ONCE_AT] != 0;
}
// A report's data must be all there: the event and `data` bytes after it.
inline bool has_data(TEST_CTX_TYPE &ctx, uint16_t data) { return body(ctx) >= 2 + data; }
inline void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }

}  // namespace test_dev
