// Fuzz target: the device tests (the optical power meter, the OFF optical SFP, the spectrum
// analyzer, the xDSL echo, the optical power meter device, the copper test box, the LTE scan and
// the active probe tests), each started in test_ctrl and then fed a run of messages as its queue
// would deliver them: the programs' reports, the event process's USB reports, the menu's requests,
// stops, errors and expiries. The copper test box's program is not started (the test process stands
// for its control process).
//
// Input: one byte that chooses the test type (with bit 5 clear its value modulo 5: 70, 31, 71, 25,
// 81; with bit 5 set modulo 3: 52, 55, 76), the hardware basis (bit 3) and whether the service
// information names the program's row (bit 4 clear) or the value of byte 1 (set); byte 1; then
// frames of a big-endian u16 size and that many message bytes (tests/fuzz/fuzz_support.h), each routed to the test's instance. test_ctrl must survive every
// run; every message it sends to the menu fits the menu link (no body above 282 bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_device_usb.h"
#include "test/core/source/test_types.h"

namespace {

// The context test_ctrl's process main keeps across messages.
TEST_CTX_TYPE tCtx;

constexpr uint8_t INSTANCE = 1;
constexpr uint8_t PROFILE = 2;
constexpr uint16_t MENU_LINK_MAX_BODY = 282;
constexpr uint8_t TYPES[] = {70, 31, 71, 25, 81};
constexpr uint8_t ROWS[] = {IPC_OPM_CTRL, IPC_OFF_CTRL, IPC_SP_CTRL, IPC_XDSL_CTRL, IPC_OPM_CTRL_B};
constexpr uint8_t USB_TYPES[] = {52, 55, 76};
constexpr uint8_t USB_ROWS[] = {IPC_WKB_CTRL, IPC_USB_MOBILE_RADIO_CTRL, IPC_NONE};

void configure(uint8_t choice) {
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
  ap.bAccess = (choice & 0x08) != 0 ? TEST_ACCESS_HW_BASIS : 3;
  c.bAccessProfileI = PROFILE;
  c.ptSelectedAccessProfile.set(&ap);
  c.tDeviceConfig.bEditionChar = 'P';
  c.tOpm[0] = choice;
  update_access_mode_flags(&c);
}

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_TRACE_CTRL && msg_body_length(m) > MENU_LINK_MAX_BODY) abort();
}

void handle(LX_MSG_TYPE *m) {
  m->tCtrl.bTestId = INSTANCE;
  if (msg_type(m) == MSG_EXPIRY && msg_body_length(m) > 2) m->abBody[2] = INSTANCE;
  test_ctx_take(tCtx, m);
  test_handle_message(tCtx);
  if (tCtx.ptMsg != nullptr) release_msg(&tCtx.ptMsg);
  fuzz_rehold();
  fuzz_drain(check);
}

// The menu's start of the test, sv_ctrl's activation of its service with the queue, hal_ctrl's
// environment.
void start(uint8_t type, uint32_t queue) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstNr = 4;
  m->tCtrl.eSender = IPC_MAIN_CTRL;
  m->abBody[0] = TEST_EV_START;
  m->abBody[1] = type;
  m->abBody[2] = 0;
  m->abBody[3] = TEST_NO_SERVICE;
  handle(m);
  m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.eSender = IPC_SV_CTRL;
  m->abBody[0] = TEST_EV_ACTIVATED;
  put_be32(&m->abBody[1 + 1954], queue);
  handle(m);
  m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.eSender = IPC_HAL_CTRL;
  m->abBody[0] = TEST_EV_ACTIVATED;
  handle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("device_tests");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_OPM_CTRL,
                                IPC_OFF_CTRL, IPC_SP_CTRL, IPC_XDSL_CTRL, IPC_EVENT, IPC_WKB_CTRL,
                                IPC_USB_MOBILE_RADIO_CTRL});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  test_ctrl_init();
  // The copper test box's debug trace belongs to the process: each run starts without one.
  test_wkb_evt_debug_file_close();
  stEvtDbgCtrl.dwState = WKB_DEBUG_IDLE;
  configure(data[0]);
  const bool usb = (data[0] & 0x20) != 0;
  const unsigned pick = usb ? data[0] % 3 : data[0] % 5;
  const uint8_t row = usb ? USB_ROWS[pick] : ROWS[pick];
  start(usb ? USB_TYPES[pick] : TYPES[pick], (data[0] & 0x10) != 0 ? data[1] : row);
  fuzz_each_message(data + 2, size - 2, handle);
  return 0;
}
