// The five-state machine of the plugged-device controllers (hw_usb_dev.h).
//
// The evaluation keeps the controller, its member record and the message in module-wide variables
// while a state handler runs; one message is handled at a time in hal_ctrl's single thread.
#include "hal/controllers/hw_usb_dev.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_lib/error_report.h"
#include "common_lib/msg_builders.h"
#include "hal/framework/hw_common.h"
#include "hal/include/pl_line_msgs.h"

namespace {

constexpr uint8_t USB_PORT_BOTH = 2;
constexpr uint8_t CLASS_PHYSICAL_LINE = 0;
constexpr uint8_t LINE_WLAN = 7;
constexpr uint8_t HW_RELAY_REQ_A = 16, HW_RELAY_ANS_A = 17, HW_RELAY_REQ_B = 18, HW_RELAY_ANS_B = 19;
constexpr size_t OPEN_HW_BASIS = 16;  // message byte of the open request

struct Context {
  const USB_DEV_MEMBER_TYPE *m = nullptr;
  const char *fn = "";
  HW_CTRL_TYPE *r = nullptr;
  HW_CTRL_HW_ATTR_TYPE *a = nullptr;
  USB_DEV_HW_MEM_TYPE *mem = nullptr;
  LX_MSG_TYPE **msg = nullptr;
  uint16_t type = 0;
};
Context g;

void dev_log(const USB_DEV_MEMBER_TYPE *m, const char *fn, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void dev_log(const USB_DEV_MEMBER_TYPE *m, const char *fn, int line, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (m->boRed) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "%s %4d %s:" LOG_COL(45) "%s" LOG_RESET,
                 m->pcTag, line, fn, text);
  } else {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s %4d %s:" LOG_COL(45) "%s", m->pcTag, line,
                 fn, text);
  }
}
#define DEV_LOG(...) dev_log(g.m, g.fn, __LINE__, __VA_ARGS__)

uint8_t *bytes() { return msg_bytes(*g.msg); }
uint8_t event() { return bytes()[HW_MSG_EVENT]; }

// Sends the message being handled; it is consumed either way.
void send(uint8_t dest) {
  if (__snd_msg(dest, g.msg, 1) < 0) release_msg(g.msg);
  *g.msg = nullptr;
}

// A kept message goes out in the buffer of the message being handled.
void send_kept(const LX_MSG_TYPE *kept, uint8_t dest) {
  hw_common_restore_buffered_message(kept, g.msg);
  send(dest);
}

void keep(LX_MSG_TYPE *buffer) { memcpy(buffer, *g.msg, sizeof(LX_MSG_TYPE)); }

void go(uint32_t state) { adt_sm_set_state_id(&g.mem->ptSm, state); }

// Runs a list from its start, or hands it the message being handled as the answer to its step.
void run_list(uint32_t list) { hw_common_process_actions(g.r, g.a, (*g.msg)->tCtrl.bMsgTypeId, list, nullptr, nullptr); }
void step_list(uint32_t list) { hw_common_process_actions(g.r, g.a, (*g.msg)->tCtrl.bMsgTypeId, list, *g.msg, nullptr); }

// ---- USB registration ----

void usb_reg(const USB_DEV_MEMBER_TYPE *m, const HW_CTRL_TYPE *r, uint8_t flag, uint8_t line) {
  const uint8_t inst = m->bInstance == USB_DEV_INST_FROM_LINE ? line : m->bInstance;
  for (uint8_t i = 0; i < m->bNofKinds; ++i) {
    send_msg_cc_reg_for_usb_dev_events(flag, m->adwKinds[i], USB_PORT_BOTH, CLASS_PHYSICAL_LINE, inst,
                                       static_cast<uint8_t>(r->eIpcId));
  }
}

// The open request is in tOpenBuf.
void usb_reg_on_open() {
  USB_DEV_HW_MEM_TYPE *s = g.mem;
  const uint8_t line = s->tOpenBuf.tCtrl.ePhysicLineId;
  switch (g.m->eRegRule) {
    case USB_DEV_REG_RULE::ALWAYS: break;
    case USB_DEV_REG_RULE::WLAN_LINE:
      if (line != LINE_WLAN) return;
      s->boLineOpened = 1;
      break;
    case USB_DEV_REG_RULE::HW_BASIS:
      if (msg_bytes(&s->tOpenBuf)[OPEN_HW_BASIS] == 0) return;
      break;
  }
  if (s->boUsbRegistered) return;
  usb_reg(g.m, g.r, 1, line);
  s->boUsbRegistered = 1;
}

// The message being handled is the close request.
void usb_reg_on_close() {
  USB_DEV_HW_MEM_TYPE *s = g.mem;
  switch (g.m->eRegRule) {
    case USB_DEV_REG_RULE::ALWAYS: usb_reg(g.m, g.r, 0, s->tOpenBuf.tCtrl.ePhysicLineId); break;
    case USB_DEV_REG_RULE::WLAN_LINE:
      if (s->boLineOpened && s->boUsbRegistered) usb_reg(g.m, g.r, 0, s->tOpenBuf.tCtrl.ePhysicLineId);
      break;
    case USB_DEV_REG_RULE::HW_BASIS:
      if (s->boUsbRegistered) usb_reg(g.m, g.r, 0, (*g.msg)->tCtrl.ePhysicLineId);
      break;
  }
  s->boUsbRegistered = 0;
}

// A registration still active when the controller stops (the line went without a close).
void usb_reg_on_stop(const USB_DEV_MEMBER_TYPE *m, const HW_CTRL_TYPE *r, USB_DEV_HW_MEM_TYPE *s) {
  const uint8_t line = s->tOpenBuf.tCtrl.ePhysicLineId;
  switch (m->eRegRule) {
    case USB_DEV_REG_RULE::ALWAYS: return;
    case USB_DEV_REG_RULE::WLAN_LINE:
      if (!s->boLineOpened) return;
      if (s->boUsbRegistered) usb_reg(m, r, 0, line);
      s->boUsbRegistered = 0;
      s->boLineOpened = 0;
      return;
    case USB_DEV_REG_RULE::HW_BASIS:
      if (s->boUsbRegistered) usb_reg(m, r, 0, line);
      s->boUsbRegistered = 0;
      return;
  }
}

// ---- states ----

void state_idle() {
  if (g.type == g.m->wReqId) {
    if (event() != PL_REQ_OPEN) {
      DEV_LOG("unknown event type <%d> in %s", event(), msg_name(g.m->wReqId));
      return;
    }
    keep(&g.mem->tOpenBuf);
    usb_reg_on_open();
    go(USB_DEV_STATE_OPENING);
    run_list(HW_ACTION_OPEN);
    return;
  }
  if (g.type == MSG_CE_HW_COMMON && g.m->boRelayWhileIdle) {
    switch (event()) {
      case HW_RELAY_REQ_A:
      case HW_RELAY_REQ_B: {
        const uint32_t receiver = get_be32(&bytes()[HW_MSG_RECEIVER]);
        if (receiver > MAX_IPC_ID) {
          DEV_LOG("no queue eReceiver<%u>: dropped", receiver);
          return;
        }
        send(static_cast<uint8_t>(receiver));
        return;
      }
      case HW_RELAY_ANS_A:
      case HW_RELAY_ANS_B: hw_common_forward_indication_to_action_required_process(g.msg); return;
      default: DEV_LOG("unknown event <%d> in MSG_CE_HW_COMMON", event()); return;
    }
  }
  DEV_LOG("unknown wMsgType <%d>", g.type);
}

void state_opening() {
  if (g.type == MSG_CE_HW_COMMON) {
    if (event() == EVENT_CE_HW_ACTIONS_DONE) {
      send_kept(&g.mem->tOpenBuf, static_cast<uint8_t>(g.r->eIpcId));
    } else {
      step_list(HW_ACTION_OPEN);
    }
    return;
  }
  if (g.type == g.m->wIndId) {
    if (event() == PL_IND_PORT_READY) {
      keep(&g.mem->tOpenBuf);
      go(USB_DEV_STATE_OPENED);
      run_list(HW_ACTION_OPENED);
    } else if (event() == WLAN_IND_SCAN && g.m->boDropType9WhileOpening) {
      // Scan reports of a line that is not up yet mean nothing to pl_ctrl.
    } else if (g.m->boOtherIndWhileOpeningToPl) {
      send(IPC_PL_CTRL);
    } else {
      DEV_LOG("unknown eEvent<%d>", event());
    }
    return;
  }
  if (g.type == g.m->wReqId && g.m->boOpenWhileOpening) {
    if (event() == PL_REQ_OPEN) {
      send(static_cast<uint8_t>(g.r->eIpcId));
    } else {
      DEV_LOG("unknown event<%d>", event());
    }
    return;
  }
  DEV_LOG("unknown msg type<%d>", g.type);
}

void state_opened() {
  if (g.type == MSG_CE_HW_COMMON) {
    if (event() == EVENT_CE_HW_ACTIONS_DONE) {
      send_kept(&g.mem->tOpenBuf, IPC_PL_CTRL);
    } else {
      step_list(HW_ACTION_OPENED);
    }
    return;
  }
  if (g.type == g.m->wIndId) {
    send(IPC_PL_CTRL);
    return;
  }
  if (g.type == g.m->wReqId) {
    switch (event()) {
      case PL_REQ_OPEN: send(static_cast<uint8_t>(g.r->eIpcId)); return;
      case PL_REQ_CLOSE:
        usb_reg_on_close();
        keep(&g.mem->tCloseBuf);
        go(USB_DEV_STATE_CLOSING);
        run_list(HW_ACTION_CLOSE);
        return;
      default: DEV_LOG("unknown event<%d>", event()); return;
    }
  }
  DEV_LOG("unknown wMsgType<%d>", g.type);
}

void log_late_unknown() {
  if (g.m->boLateTextsWMsgType) {
    DEV_LOG("unknown wMsgType<%d>", g.type);
  } else {
    DEV_LOG("unknown msg type<%d>", g.type);
  }
}

void state_closing() {
  if (g.type == MSG_CE_HW_COMMON) {
    if (event() == EVENT_CE_HW_ACTIONS_DONE) {
      send_kept(&g.mem->tCloseBuf, static_cast<uint8_t>(g.r->eIpcId));
    } else {
      step_list(HW_ACTION_CLOSE);
    }
    return;
  }
  if (g.type == g.m->wIndId) {
    if (event() == g.m->bClosedType) {
      keep(&g.mem->tCloseBuf);
      go(USB_DEV_STATE_CLOSED);
      run_list(HW_ACTION_CLOSED);
    } else {
      send(IPC_PL_CTRL);
    }
    return;
  }
  log_late_unknown();
}

void state_closed() {
  if (g.type == MSG_CE_HW_COMMON) {
    if (event() == EVENT_CE_HW_ACTIONS_DONE) {
      send_kept(&g.mem->tCloseBuf, IPC_PL_CTRL);
      go(USB_DEV_STATE_IDLE);
    } else {
      step_list(HW_ACTION_CLOSED);
    }
    return;
  }
  log_late_unknown();
}

}  // namespace

void usb_dev_run_state(const char *pcFunction, uint32_t dwStateId) {
  if (g.msg == nullptr || *g.msg == nullptr) return;
  g.fn = pcFunction;
  switch (dwStateId) {
    case USB_DEV_STATE_IDLE: return state_idle();
    case USB_DEV_STATE_OPENING: return state_opening();
    case USB_DEV_STATE_OPENED: return state_opened();
    case USB_DEV_STATE_CLOSING: return state_closing();
    case USB_DEV_STATE_CLOSED: return state_closed();
    default: return;
  }
}

void usb_dev_msg_eval(const USB_DEV_MEMBER_TYPE *m, const char *fn, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a,
                      void **mem, LX_MSG_TYPE **msg) {
  if (msg == nullptr || *msg == nullptr) return;
  g = Context{m, fn, r, a, static_cast<USB_DEV_HW_MEM_TYPE *>(*mem), msg, msg_type(*msg)};
  const bool accepted = m->boEvalEveryType || g.type == MSG_CE_HW_COMMON || g.type == m->wReqId || g.type == m->wIndId;
  if (!accepted) {
    DEV_LOG("unknown msg type<%d>", g.type);
  } else if (g.mem == nullptr) {
    // The controller was not started (or its record could not be allocated).
    DEV_LOG("no hw specific mem: wMsgType<%d> dropped", g.type);
  } else {
    adt_sm_exec_state(&g.mem->ptSm);
  }
  g = Context{};
}

void usb_dev_start(const USB_DEV_MEMBER_TYPE *m, const char *fn, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **mem,
                   ADT_SM_STATE_FUNC_TYPE const *handlers) {
  if (*mem != nullptr) dev_log(m, fn, __LINE__, "hw specific mem pointer not NULL");
  auto *s = static_cast<USB_DEV_HW_MEM_TYPE *>(calloc(1, sizeof(USB_DEV_HW_MEM_TYPE)));
  if (s == nullptr) {
    dev_log(m, fn, __LINE__, "calloc()");
    return;
  }
  ADT_SM_STATE_DEF_TYPE states[USB_DEV_NOF_STATES];
  for (uint32_t i = 0; i < USB_DEV_NOF_STATES; ++i) states[i] = {i, m->apcStateNames[i], handlers[i]};
  adt_sm_new_with_states(&s->ptSm, states, USB_DEV_NOF_STATES, r->eIpcId);
  *mem = s;
  hw_common_init_action_lists(a);
}

void usb_dev_term(const USB_DEV_MEMBER_TYPE *m, HW_CTRL_TYPE *r) {
  m->fpSendReq(static_cast<uint8_t>(r->eIpcId), r->bInstId, PL_REQ_TERMINATE);
}

void usb_dev_stop(const USB_DEV_MEMBER_TYPE *m, const char *, HW_CTRL_TYPE *r, void **mem) {
  auto *s = static_cast<USB_DEV_HW_MEM_TYPE *>(*mem);
  if (s != nullptr) usb_reg_on_stop(m, r, s);
  close_snd_msg_queue(static_cast<uint8_t>(r->eIpcId));
  if (s == nullptr) return;
  adt_sm_free(&s->ptSm);
  free(s);
  *mem = nullptr;
}
