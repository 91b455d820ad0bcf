// pl_ctrl's process main and dispatch: configuration messages go along the chain, every other
// message to the state machine of the instance of the line it names.
#include "phys/source/pl_ctrl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/line_context.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_inst.h"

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

// The one selection step: the instance of the context's line becomes the context's (made first when
// the slot is empty). False, and nothing changed, for a line no slot stands for.
bool select_instance(PL_CTX_TYPE &ctx) {
  if (ctx.ePlPhysicLineId >= MAX_PL_TYPE) return false;
  if (a1ptPlInst[ctx.ePlPhysicLineId] == nullptr) pl_inst_new(ctx);
  ctx.ptPlInst = a1ptPlInst[ctx.ePlPhysicLineId];
  ctx.ptPlInstMvlSettings = &ctx.ptPlInst->tUpper;
  return true;
}

// MSG_CE_OPCB_UPDATE_IND: a new duration of the instance timers, which restarts it as the open
// timer; the state machine does not run.
void opcb_update(PL_CTX_TYPE &ctx) {
  if (ctx.bPlEvent != OPCB_EVENT_TIMEOUT) {
    PL_LOG(ctx, "rcvd MSG_CE_OPCB_UPDATE_IND with unknown bEvent<%d>", ctx.bPlEvent);
    return;
  }
  if (!select_instance(ctx)) {
    PL_LOG(ctx, "illegal ePhysicLineId<%d>, dropped", ctx.ePlPhysicLineId);
    return;
  }
  const uint32_t seconds = get_be32(&msg_bytes(ctx.ptPlMsg)[OPCB_SECONDS_AT]);
  if (seconds == 0) return;
  ctx.ptPlInst->dwIfaceTimeout = seconds;
  pl_inst_restart_timer(ctx, PL_TIMER_IFACE_OPEN);
}

}  // namespace

ALL_CONF_TYPE *const ptAllConf = &g_all_conf;

uint16_t pl_min_body(uint16_t type) {
  for (const MinBody &m : MIN_BODIES) {
    if (m.type == type) return m.body;
  }
  return 1;
}

PL_INST_TYPE *pl_inst_of(uint8_t line) { return line < MAX_PL_TYPE ? a1ptPlInst[line] : nullptr; }

void pl_log(const PL_INST_TYPE *inst, int line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE / 2];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const char *name = inst != nullptr ? inst->caPortName : "----";
  error_report(7, 0, LOG_RED "PL %4d %-11s %s:" LOG_COL(55) "%s" LOG_RESET, line, name, function, text);
}

void pl_get_config(PL_CTX_TYPE &ctx) {
  if (!conf_chain_message(ctx.wPlMsgType)) {
    PL_LOG(ctx, "unknown msg type <%d>", ctx.wPlMsgType);
    return;
  }
  conf_chain_take(IPC_PL_CTRL, &ctx.ptPlMsg, ptAllConf);
}

void pl_inst_set(PL_CTX_TYPE &ctx) {
  // A line no slot stands for names no instance: the message cannot be meant for the line handled
  // before it.
  if (!select_instance(ctx)) {
    ctx.ptPlInst = nullptr;
    PL_LOG(ctx, "illegal ePhysicLineId<%d>, msg<%d> dropped", ctx.ePlPhysicLineId, ctx.wPlMsgType);
    return;
  }
  line_run(ctx, &ctx.ptPlInst->ptSm);
}

void pl_message_evaluation(PL_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = ctx.ptPlMsg;
  // What a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);

  ctx.wPlMsgType = msg_type(m);
  ctx.bPlMsgClass = m->tCtrl.bMsgTypeId;
  if (ctx.bPlMsgClass != CONFIG_ID && msg_body_length(m) < pl_min_body(ctx.wPlMsgType)) {
    ctx.ptPlInst = nullptr;
    PL_LOG(ctx, "rcvd msg<%d> with a body of %d bytes, %d needed: dropped", ctx.wPlMsgType, msg_body_length(m),
           pl_min_body(ctx.wPlMsgType));
    return;
  }
  if (ctx.wPlMsgType == MSG_EXPIRY) {
    ctx.ePlPhysicLineId = msg_bytes(m)[EXPIRY_LINE_AT];
    pl_inst_set(ctx);
    return;
  }
  if (ctx.bPlMsgClass == CONFIG_ID) {
    pl_get_config(ctx);
    return;
  }
  if (ctx.bPlMsgClass != PHYSIC_LINE_ID && ctx.bPlMsgClass != VIRTUAL_LINE_ID && ctx.bPlMsgClass != INTERN_ID) {
    // The class says whose message this is; one of another subject is no request for a line.
    ctx.ptPlInst = nullptr;
    PL_LOG(ctx, "rcvd msg<%d> with unknown bMsgTypeID<%d>, dropped", ctx.wPlMsgType, ctx.bPlMsgClass);
    return;
  }
  ctx.bPlEvent = m->abBody[0];
  ctx.ePlPhysicLineId = m->tCtrl.ePhysicLineId;
  if (ctx.wPlMsgType == MSG_CC_COMMON) {
    ctx.bPlVlNr = m->tCtrl.bInstNr;
    if ((ctx.bPlEvent == PL_EV_ACTIVATE || ctx.bPlEvent == PL_EV_DEACTIVATE) && ctx.bPlVlNr >= NOF_VIRTUAL_LINES) {
      ctx.ptPlInst = nullptr;
      PL_LOG(ctx, "illegal VL number <%d> in event <%d>, dropped", ctx.bPlVlNr, ctx.bPlEvent);
      return;
    }
  } else if (ctx.wPlMsgType == MSG_CE_OPCB_UPDATE_IND) {
    opcb_update(ctx);
    return;
  } else if (!handled_type(ctx.wPlMsgType)) {
    PL_LOG(ctx, "unknown msg type <%d>", ctx.wPlMsgType);
  }
  pl_inst_set(ctx);
}

void pl_ctrl_main() {
  // One context for the life of the process: a message that names no line of its own (a class of
  // another subject) leaves the line and the instance of the one before it in place.
  PL_CTX_TYPE ctx;
  for (;;) {
    ctx.ptPlMsg = rcv_msg(IPC_PL_CTRL, 0);
    pl_message_evaluation(ctx);
    release_msg(&ctx.ptPlMsg);
  }
}
