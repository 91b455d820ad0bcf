// The ready state of hal_ctrl: every message class to its handler, the test data path's VLAN fill,
// the module-common and transfer requests, and the system-control class.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/process/hal_states.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_ctrl_context.h"
#include "hal/include/pl_line_msgs.h"

namespace {

// What a physical-line instance takes besides the line's requests and indications, by class.
constexpr uint16_t PL_CLASS_IDS[] = {MSG_CC_COMMON, MSG_CC_HAL_COMMON, MSG_CE_CMD, MSG_CE_HAL_STARTUP_REQ,
                                     MSG_CE_HAL_STARTUP_IND};
// The internal class adds the menu copies of the line indications and the interface request pair.
constexpr uint16_t INTERN_CLASS_IDS[] = {MSG_MC_PL_XDSL_IND, MSG_MC_PL_ETH_IND,  MSG_MC_PL_LTE_IND,
                                         MSG_MC_PL_GPON_IND, MSG_MC_PL_CU_IND,   MSG_MC_PL_E1_IND,
                                         MSG_MC_PL_OPM_IND,  MSG_MC_PL_WLAN_IND, MSG_MC_PL_BLUETOOTH_IND,
                                         MSG_MC_PL_RAVELL_IND, MSG_MC_PL_GHN_IND, MSG_CC_COMMON,
                                         MSG_CE_IF_REQ,      MSG_CE_IF_IND,      MSG_CE_CMD,
                                         MSG_CE_HAL_STARTUP_REQ, MSG_CE_HAL_STARTUP_IND};

// Linear search of a fixed id array; N is taken from the array's type, so each list is searched
// over its full length.
template <std::size_t N>
bool listed(const uint16_t (&ids)[N], uint16_t id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// Logs only; the message stays in ctx.ptMsg for the caller to deal with. The number is whichever
// header field the caller's class addresses by.
void log_wrong_message(HAL_CTX_TYPE &ctx, uint8_t number) {
  HAL_LOG("rcvd wMsgType<%d> addressing unknown eInstTypeId<%d> bInstId<%d>", ctx.wMsgType, static_cast<int>(ctx.eInstTypeId),
          number);
}

void to_instance(HAL_CTX_TYPE &ctx, uint32_t kind, uint8_t number, uint8_t sub) {
  ctx.eInstTypeId = kind;
  ctx.bInstId = number;
  ctx.bSubId = sub;
  hal_inst_exec_state(&ctx.ptMsg, kind, number, sub);
}

// A controller without an evaluator leaves the message untouched in ctx.ptMsg.
void msg_eval(HAL_CTX_TYPE &ctx, HW_CTRL_TYPE *r) {
  if (r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, &ctx.ptMsg);
}

// The VLAN of the base interface the test's line runs on, written into bytes 52-53; false when the
// request is to be dropped.
bool fill_test_vlan(HAL_CTX_TYPE &ctx) {
  // Byte offsets into msg_bytes: the line id is a big-endian 32-bit value at 40, the VLAN a
  // big-endian 16-bit value at 52.
  constexpr unsigned PL_AT = 40, VLAN_AT = 52;
  constexpr uint8_t LINE_XDSL = 0, LINE_SHDSL = 1;
  uint8_t *b = msg_bytes(ctx.ptMsg);
  const uint32_t pl = get_be32(&b[PL_AT]);
  if (pl != 0) {
    // A line without an active instance has no VLAN to give: the bytes stay as received.
    if (HW_CTRL_TYPE *r = hal_inst_get_hw_ctrl(HAL_CLASS_PL, static_cast<uint8_t>(pl))) put_be16(&b[VLAN_AT], r->tHwAttr.wVlanId);
    return true;
  }
  const HW_CTRL_TYPE *xdsl = hal_inst_get_hw_ctrl(HAL_CLASS_PL, LINE_XDSL);
  uint16_t vlan = xdsl != nullptr ? xdsl->tHwAttr.wVlanId : 0;
  if (vlan == 0) {
    if (ptHalHwDepMethods->fpGetDepPl == nullptr) {
      HAL_LOG("missing pointer to hw_get_dep_pl()");
      return false;
    }
    HW_CTRL_DEP_TYPE dep{};
    ptHalHwDepMethods->fpGetDepPl(LINE_SHDSL, &dep);
    // With no SHDSL dependency the VLAN stays 0 and 0 is written, so the request still goes on;
    // only a missing fpGetDepPl drops it.
    if (dep.bNofHw == 0) {
      HAL_LOG("can't get hw-dependencies for PL_SHDSL");
    } else {
      vlan = dep.a1tHwList[dep.bNofHw - 1].ptHwCtrl->tHwAttr.wVlanId;
    }
  }
  put_be16(&b[VLAN_AT], vlan);
  return true;
}

void hal_msg_eval_cc_test_common(HAL_CTX_TYPE &ctx) {
  constexpr uint8_t EVENT_DATA_PATH = 1;
  // The event is body byte 0; events other than the data-path event are logged but still handed to
  // the test's controller.
  ctx.eEvent = ctx.ptMsg->abBody[0];
  if (ctx.eEvent == EVENT_DATA_PATH) {
    if (!fill_test_vlan(ctx)) return;
  } else {
    HAL_LOG("unknown event <%d>", static_cast<int>(ctx.eEvent));
  }
  const uint8_t test = ctx.ptMsg->tCtrl.bTestId;
  HW_CTRL_TYPE *r = hal_inst_get_hw_ctrl(HAL_CLASS_TEST, test);
  if (r == nullptr) {
    HAL_LOG("no hwctrl set for test-number <%d>", test);
    return;
  }
  msg_eval(ctx, r);
}

void hal_msg_eval_cc_modul_common(HAL_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(ctx.ptMsg);
  // Byte 15 holds the event and byte 16 the module number.
  ctx.eEvent = b[15];
  switch (ctx.eEvent) {
    case 2:
    case 4: {
      HW_CTRL_TYPE *r = hal_inst_get_hw_ctrl(HAL_CLASS_MODUL, b[16]);
      if (r == nullptr) {
        HAL_LOG("no hwctrl set for modul-number <%d>", b[16]);
        return;
      }
      msg_eval(ctx, r);
      return;
    }
    case 0:
    case 7: {
      // Events 0 and 7 go to board hooks instead of a controller; a missing hook drops the event
      // without a log. The key packs bytes 16, 17 and 18 into the top three bytes with a zero low
      // byte, e.g. 2, 3, 4 gives 0x02030400.
      auto hook = ctx.eEvent == 0 ? ptHalHwDepMethods->fpModulEvent0 : ptHalHwDepMethods->fpModulEvent7;
      if (hook == nullptr) return;
      uint8_t block[12] = {};
      block[1] = b[17];
      hook((uint32_t(b[16]) << 24) | (uint32_t(b[17]) << 16) | (uint32_t(b[18]) << 8), block);
      return;
    }
    default: HAL_LOG("rcvd unknown event <%d>", static_cast<int>(ctx.eEvent)); return;
  }
}

void hal_msg_eval_cc_hal_transfer(HAL_CTX_TYPE &ctx) {
  const uint8_t *req = msg_bytes(ctx.ptMsg);
  // The line's instance must exist before the event is even read; both checks log and leave the
  // request in ctx.ptMsg.
  const uint8_t pl = ctx.ptMsg->tCtrl.ePhysicLineId;
  HW_CTRL_TYPE *r = hal_inst_get_hw_ctrl(HAL_CLASS_PL, pl);
  if (r == nullptr) {
    HAL_LOG("no hwctrl set for pl-id <%d>", pl);
    return;
  }
  ctx.eEvent = req[15];
  if (ctx.eEvent != 0) {
    HAL_LOG("unexpected event < %d >", static_cast<int>(ctx.eEvent));
    return;
  }
  // Builds a new HW_COMMON message instead of reusing the request, which stays in ctx.ptMsg; it is
  // queued to hal_ctrl itself and released only if the send fails.
  LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  // Copies a control header's worth of bytes from offset 4 of the request, then overrides class
  // and instance so the copy reaches the line instance.
  memcpy(&b[4], &req[4], sizeof(LX_MSG_CTRL_TYPE));
  m->tCtrl.bMsgTypeId = HAL_CLASS_PL;
  m->tCtrl.bInstId = pl;
  b[HW_MSG_EVENT] = req[16];
  // Sender and receiver are both the line controller's IPC id.
  put_be32(&b[HW_MSG_SENDER], r->eIpcId);
  put_be32(&b[HW_MSG_RECEIVER], r->eIpcId);
  b[HW_MSG_OPTION_PCB] = req[18];
  b[HW_MSG_VIRTUAL_DEV] = req[19];
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

// Every case returns, so each message takes exactly one route.
void route_class(HAL_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(ctx.ptMsg);
  switch (ctx.eInstTypeId) {
    case HAL_CLASS_PL:
      // Interface indications on the line class bypass the instance and go to the interface
      // control process.
      if (pl_is_medium_msg(ctx.wMsgType) || listed(PL_CLASS_IDS, ctx.wMsgType)) return to_instance(ctx, HAL_CLASS_PL, ctx.ptMsg->tCtrl.ePhysicLineId, 0);
      if (ctx.wMsgType == MSG_CE_IF_IND) return hw_ctrl_send(IPC_IF_CTRL_BASE_MAIN, &ctx.ptMsg);
      return log_wrong_message(ctx, ctx.ptMsg->tCtrl.ePhysicLineId);
    case HAL_CLASS_TEST:
      // Test instances are numbered by bTestId, with bInstId as the sub id.
      if (ctx.wMsgType == MSG_CC_COMMON || ctx.wMsgType == MSG_CC_HAL_COMMON)
        return to_instance(ctx, HAL_CLASS_TEST, ctx.ptMsg->tCtrl.bTestId, ctx.ptMsg->tCtrl.bInstId);
      if (ctx.wMsgType == MSG_CC_TEST_COMMON) return hal_msg_eval_cc_test_common(ctx);
      return log_wrong_message(ctx, ctx.ptMsg->tCtrl.bTestId);
    case HAL_CLASS_CONTROL:
      // The power confirmation names its instance in the body: kind, then number.
      if (ctx.wMsgType == MSG_MC_XMD_POWER_CONF) return to_instance(ctx, b[18], b[19], 0);
      return log_wrong_message(ctx, ctx.bInstId);
    case HAL_CLASS_CONFIG: return hal_get_config(ctx);
    case HAL_CLASS_STATISTIC: return hal_stat_msg_eval(&ctx.ptMsg);
    case HAL_CLASS_BRIDGE: return hal_bridge_msg_eval(&ctx.ptMsg);
    case HAL_CLASS_SYS_CTRL: return hal_msg_eval_sys_ctrl(ctx);
    case HAL_CLASS_MODUL:
      if (ctx.wMsgType == MSG_CC_COMMON || ctx.wMsgType == MSG_CC_HAL_COMMON)
        return to_instance(ctx, HAL_CLASS_MODUL, ctx.ptMsg->tCtrl.bModule, 0);
      if (ctx.wMsgType == MSG_CC_MODUL_COMMON) return hal_msg_eval_cc_modul_common(ctx);
      return log_wrong_message(ctx, ctx.ptMsg->tCtrl.bModule);
    case HAL_CLASS_INTERN:
      // The internal class has no instances of its own; its listed messages go to the
      // physical-line instance named by ePhysicLineId.
      if (pl_is_medium_msg(ctx.wMsgType) || listed(INTERN_CLASS_IDS, ctx.wMsgType)) return to_instance(ctx, HAL_CLASS_PL, ctx.ptMsg->tCtrl.ePhysicLineId, 0);
      if (ctx.wMsgType == MSG_CC_HAL_TRANSFER) return hal_msg_eval_cc_hal_transfer(ctx);
      return log_wrong_message(ctx, ctx.ptMsg->tCtrl.ePhysicLineId);
    default: HAL_LOG("unknown instance type id <%d>", static_cast<int>(ctx.eInstTypeId)); return;
  }
}

}  // namespace

// These message types are routed by type before the class is looked at, so the same type reaches
// the same handler whatever class it carries.
void hal_route_ready(HAL_CTX_TYPE &ctx) {
  switch (ctx.wMsgType) {
    case MSG_CC_IF_STATISTIC:
    case MSG_CE_IF_STATISTIC_IND: return hal_stat_msg_eval(&ctx.ptMsg);
    case MSG_MC_IND:
    case MSG_MC_SFF_8472: return hw_ctrl_send(IPC_TRACE_CTRL, &ctx.ptMsg);
    case MSG_CC_IF_COMMON:
    case MSG_CE_IF_REQ: return to_instance(ctx, HAL_CLASS_PL, ctx.ptMsg->tCtrl.ePhysicLineId, 0);
    default: return route_class(ctx);
  }
}

// dep starts zeroed, so a missing fpGetDepSys leaves no entries and the message is logged and not
// evaluated; otherwise the last listed controller receives it.
void hal_msg_eval_sys_ctrl(HAL_CTX_TYPE &ctx) {
  const uint8_t instance = ctx.ptMsg->tCtrl.bInstId;
  HW_CTRL_DEP_TYPE dep{};
  if (ptHwFuncs->fpGetDepSys != nullptr) {
    ptHwFuncs->fpGetDepSys(instance, &dep);
  } else {
    HAL_LOG("ptHwFuncs->fpGetDepSys is NULL");
  }
  if (dep.bNofHw == 0 || dep.a1tHwList[dep.bNofHw - 1].ptHwCtrl == nullptr) {
    HAL_LOG("no sys hwctrl for bInstanceID<%d>", instance);
    return;
  }
  msg_eval(ctx, dep.a1tHwList[dep.bNofHw - 1].ptHwCtrl);
}
