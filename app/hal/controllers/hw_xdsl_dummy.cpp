// The xDSL dummy controller (bound to no record on this board): an xDSL or SHDSL line without a
// modem program, on the open/close machine with reconnects. Where a controller hands the open or
// close request to its program, the dummy answers it itself: it sends itself, through hal_ctrl, the
// open indication (8 on the xDSL line, 72 on the SHDSL line) or the closed one (9, 71), which then
// runs the opened or closed list like a program's answer. When pl_ctrl has the open indication it
// also gets the line-mode status (18 ADSL, 38 VDSL, 81 SHDSL). A further open while the line is
// open is answered with the open indication. Its worker ends on SIGTERM.
#include <cstddef>

#include "common_lib/line_types.h"
#include "hal/controllers/hw_xdsl.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_line_machine.h"
#include "hal/include/pl_line_msgs.h"
#include "hal/process/hal_parts.h"

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

struct XDSL_DUMMY_HW_MEM_TYPE {
  HW_LINE_MEM_TYPE tLine;  // first: the machine, the kept messages, the line
  uint32_t eAccess;        // access of the open request's first entry
};
static_assert(offsetof(XDSL_DUMMY_HW_MEM_TYPE, tLine) == 0);

XDSL_DUMMY_HW_MEM_TYPE *mem() { return g.mem<XDSL_DUMMY_HW_MEM_TYPE>(); }
bool shdsl_line() { return mem()->tLine.ePlId == PL_SHDSL; }

void xdsl_dummy_open_request() { mem()->eAccess = get_be32(&g.bytes()[XDSL_REQ_ENTRY]); }
uint8_t line_type(uint8_t xdsl, uint8_t shdsl) { return shdsl_line() ? shdsl : xdsl; }
void xdsl_dummy_open() { g.send_own_ind(line_type(XDSL_IND_OPEN, SHDSL_IND_OPEN)); }
void xdsl_dummy_close() { g.send_own_ind(line_type(XDSL_IND_CLOSED, SHDSL_IND_CLOSED)); }

void xdsl_dummy_opened_done() {
  uint8_t status = XDSL_IND_VDSL_LINE_UP;
  if (shdsl_line()) {
    status = SHDSL_IND_LINE_UP;
  } else if (mem()->eAccess == AP_ACCESS_ADSL) {
    status = XDSL_IND_ADSL_LINE_UP;
  }
  g.send_own_ind(status);
}

// Requests while the line is open: a further open is answered, a close is the machine's.
bool xdsl_dummy_opened() {
  if (!g.is_req() || g.event() == PL_REQ_CLOSE) return false;
  if (g.event() == PL_REQ_OPEN) {
    xdsl_dummy_open();
  } else {
    HW_LINE_LOG("unknown DSL open request (event < %d >)", g.event());
  }
  return true;
}

const HW_LINE_STATE_TYPE XDSL_DUMMY_STATES[] = {
    {HW_LINE_IDLE, "XDSL_DUMMY_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "XDSL_DUMMY_STATE_OPENING", nullptr},
    {HW_LINE_OPENED, "XDSL_DUMMY_STATE_OPENED", xdsl_dummy_opened},
    {HW_LINE_RECONNECT, "XDSL_DUMMY_STATE_RECONNECT", nullptr},
    {HW_LINE_CLOSING, "XDSL_DUMMY_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "XDSL_DUMMY_STATE_CLOSED", nullptr},
};

const HW_LINE_DEF_TYPE XDSL_DUMMY_DEF = {
    .pcLogPrefix = HW_RED_TAG("XDSL_DUMMY_HW"),
    .pcFunctions = "xdsl_dummy",
    .ptStates = XDSL_DUMMY_STATES,
    .bNofStates = 6,
    .dwMemSize = sizeof(XDSL_DUMMY_HW_MEM_TYPE),
    .wReqId = MSG_CE_PL_XDSL_REQ,
    .wIndId = MSG_CE_PL_XDSL_IND,
    .bIndOpen = XDSL_IND_OPEN,
    .bIndClosed = XDSL_IND_CLOSED,
    .bIndOpenAlt = SHDSL_IND_OPEN,
    .bIndClosedAlt = SHDSL_IND_CLOSED,
    .dwFlags = HW_LINE_RESTORE_KEPT | HW_LINE_RECONNECT_SERVED,
    .fpOpenRequest = xdsl_dummy_open_request,
    .fpSendOpen = xdsl_dummy_open,
    .fpSendClose = xdsl_dummy_close,
    .fpOpenedDone = xdsl_dummy_opened_done,
};

}  // namespace

HW_LINE_CONTROLLER(xdsl_dummy, XDSL_DUMMY_DEF)
