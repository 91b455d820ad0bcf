// pl_ctrl's process main and dispatch: configuration messages go along the chain, every other
// message to the state machine of the instance of the line it names.
#include "phys/source/pl_ctrl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_inst.h"

LX_MSG_TYPE *ptPlMsg = nullptr;
uint16_t wPlMsgType = 0;
uint8_t bPlMsgClass = 0;
uint8_t bPlEvent = 0;
uint8_t ePlPhysicLineId = 0;
uint8_t bPlVlNr = 0;

namespace {

ALL_CONF_TYPE g_all_conf;

// Bytes read beyond the event byte, by type; every other message needs its event byte.
struct MinBody {
  uint16_t type;
  uint16_t body;
};
constexpr MinBody MIN_BODIES[] = {
    {MSG_EXPIRY, TIMER_HANDLE_SIZE},
    {MSG_CE_OPCB_UPDATE_IND, 5},  // event, u32 seconds
};

// Header byte 5 of MSG_EXPIRY's handle: the handle starts at message byte 15, the line is its byte 1.
constexpr size_t EXPIRY_LINE_AT = 16;
constexpr size_t OPCB_SECONDS_AT = 16;
constexpr uint8_t OPCB_EVENT_TIMEOUT = 0;

// The message types of classes 0, 1 and 16 that go to the state machine without a word.
bool handled_type(uint16_t type) {
  switch (type) {
    case MSG_CC_CMD:
    case MSG_CC_TEST_COMMON:
    case MSG_CC_CONF:
    case MSG_CE_SERVICE_COMMON:
    case MSG_CE_PL_XDSL_REQ:
      return true;
    default: {
      const PL_MEDIUM_MSGS_TYPE *m = pl_medium_of(type);
      return m != nullptr && m->wIndId == type;
    }
  }
}

// MSG_CE_OPCB_UPDATE_IND: a new duration of the instance timers, which restarts it as the open
// timer; the state machine does not run.
void opcb_update() {
  if (bPlEvent != OPCB_EVENT_TIMEOUT) {
    PL_LOG("rcvd MSG_CE_OPCB_UPDATE_IND with unknown bEvent<%d>", bPlEvent);
    return;
  }
  if (ePlPhysicLineId >= MAX_PL_TYPE) {
    PL_LOG("illegal ePhysicLineId<%d>, dropped", ePlPhysicLineId);
    return;
  }
  if (a1ptPlInst[ePlPhysicLineId] == nullptr) pl_inst_new();
  ptPlInst = a1ptPlInst[ePlPhysicLineId];
  ptPlInstMvlSettings = &ptPlInst->tUpper;
  const uint32_t seconds = get_be32(&msg_bytes(ptPlMsg)[OPCB_SECONDS_AT]);
  if (seconds == 0) return;
  ptPlInst->dwIfaceTimeout = seconds;
  pl_inst_restart_timer(PL_TIMER_IFACE_OPEN);
}

}  // namespace

ALL_CONF_TYPE *const ptAllConf = &g_all_conf;

uint16_t pl_min_body(uint16_t type) {
  for (const MinBody &m : MIN_BODIES) {
    if (m.type == type) return m.body;
  }
  return 1;
}

void pl_log(int line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE / 2];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const char *name = ptPlInst != nullptr ? ptPlInst->caPortName : "----";
  error_report(7, 0, LOG_RED "PL %4d %-11s %s:" LOG_COL(55) "%s" LOG_RESET, line, name, function, text);
}

void pl_get_config() {
  if (!conf_chain_message(wPlMsgType)) {
    PL_LOG("unknown msg type <%d>", wPlMsgType);
    return;
  }
  conf_chain_take(IPC_PL_CTRL, &ptPlMsg, ptAllConf);
}

void pl_inst_set() {
  // A line no slot stands for names no instance: the message cannot be meant for the line handled
  // before it.
  if (ePlPhysicLineId >= MAX_PL_TYPE) {
    ptPlInst = nullptr;
    PL_LOG("illegal ePhysicLineId<%d>, msg<%d> dropped", ePlPhysicLineId, wPlMsgType);
    return;
  }
  if (a1ptPlInst[ePlPhysicLineId] == nullptr) pl_inst_new();
  ptPlInst = a1ptPlInst[ePlPhysicLineId];
  ptPlInstMvlSettings = &ptPlInst->tUpper;
  adt_sm_exec_state(&ptPlInst->ptSm);
}

void pl_message_evaluation() {
  LX_MSG_TYPE *m = ptPlMsg;
  // What a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);

  wPlMsgType = msg_type(m);
  bPlMsgClass = m->tCtrl.bMsgTypeId;
  if (bPlMsgClass != CONFIG_ID && msg_body_length(m) < pl_min_body(wPlMsgType)) {
    ptPlInst = nullptr;
    PL_LOG("rcvd msg<%d> with a body of %d bytes, %d needed: dropped", wPlMsgType, msg_body_length(m),
           pl_min_body(wPlMsgType));
    return;
  }
  if (wPlMsgType == MSG_EXPIRY) {
    ePlPhysicLineId = msg_bytes(m)[EXPIRY_LINE_AT];
    pl_inst_set();
    return;
  }
  if (bPlMsgClass == CONFIG_ID) {
    pl_get_config();
    return;
  }
  if (bPlMsgClass != PHYSIC_LINE_ID && bPlMsgClass != VIRTUAL_LINE_ID && bPlMsgClass != INTERN_ID) {
    // The class says whose message this is; one of another subject is no request for a line.
    ptPlInst = nullptr;
    PL_LOG("rcvd msg<%d> with unknown bMsgTypeID<%d>, dropped", wPlMsgType, bPlMsgClass);
    return;
  }
  bPlEvent = m->abBody[0];
  ePlPhysicLineId = m->tCtrl.ePhysicLineId;
  if (wPlMsgType == MSG_CC_COMMON) {
    bPlVlNr = m->tCtrl.bInstNr;
    if ((bPlEvent == PL_EV_ACTIVATE || bPlEvent == PL_EV_DEACTIVATE) && bPlVlNr >= NOF_VIRTUAL_LINES) {
      ptPlInst = nullptr;
      PL_LOG("illegal VL number <%d> in event <%d>, dropped", bPlVlNr, bPlEvent);
      return;
    }
  } else if (wPlMsgType == MSG_CE_OPCB_UPDATE_IND) {
    opcb_update();
    return;
  } else if (!handled_type(wPlMsgType)) {
    PL_LOG("unknown msg type <%d>", wPlMsgType);
  }
  pl_inst_set();
}

void pl_ctrl_main() {
  for (;;) {
    ptPlMsg = rcv_msg(IPC_PL_CTRL, 0);
    pl_message_evaluation();
    release_msg(&ptPlMsg);
  }
}
