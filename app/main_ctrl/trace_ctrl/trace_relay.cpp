// The relay of trace_ctrl: which messages go on to drv_comm and which stay here, and the loop.
#include "common_lib/error_report.h"
#include "main_ctrl/trace_ctrl/trace_ctrl.h"

namespace {

constexpr uint8_t CONFIG_ID = 5;

// Configuration-class messages that are the menu's business and pass through.
const uint16_t a1wRelayedConfigTypes[] = {
    MSG_MC_DEVICE_CONFIG_SET, MSG_MC_DEVICE_CONFIG_REQ, 11 /* unnamed */, MSG_MC_DATE_TIME, MSG_MC_DATE_TIME_SET,
    MSG_MC_MODULE_IDS, MSG_MC_REMOTE_CONFIG_IND, MSG_MC_STORAGE_PATH_SET, MSG_MC_CONFIGURATION,
    MSG_MC_CONFIGURATION_SET, MSG_MC_FULL_CONFIGURATION_SET, MSG_MC_FULL_CONFIGURATION_REQ,
};
// Configuration-class messages for trace_ctrl's own copy and its traces.
const uint16_t a1wConsumedConfigTypes[] = {
    MSG_CC_DEVICE_CONFIG, MSG_CC_CONFIGURATION, MSG_CC_FULL_CONFIGURATION_SENT, MSG_CC_STORAGE_PATH,
    MSG_CC_DATE_TIME,
};
// Messages of the other classes addressed to trace_ctrl itself; everything else passes through.
const uint16_t a1wConsumedTypes[] = {
    MSG_MC_LONGTERM_TRACE_REQ, MSG_CC_COMMON, MSG_CC_TRACE_CTRL, MSG_CE_TEST_COMMON, MSG_EXPIRY,
};

template <size_t N>
bool listed(const uint16_t (&list)[N], uint16_t type) {
  for (uint16_t t : list) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

TRACE_DISPOSITION trace_disposition(const LX_MSG_TYPE *msg) {
  const uint16_t type = msg_type(msg);
  if (msg->tCtrl.bMsgTypeId == CONFIG_ID) {
    if (listed(a1wRelayedConfigTypes, type)) return TRACE_RELAY;
    if (!listed(a1wConsumedConfigTypes, type)) {
      TRACE_LOG("trace_message_evaluation", "unknown configuration message (CONFIG_ID)    wMsgTyp   %d", type);
    }
    return TRACE_CONSUME;
  }
  return listed(a1wConsumedTypes, type) ? TRACE_CONSUME : TRACE_RELAY;
}

int trace_message_evaluation() {
  for (;;) {
    LX_MSG_TYPE *msg = rcv_msg(IPC_TRACE_CTRL, 0);
    if (trace_disposition(msg) == TRACE_RELAY) {
      __snd_msg(IPC_DRV_COMM, &msg, 1);  // unchanged; a failed send leaves the buffer here
    } else {
      trace_consume(msg);
    }
    release_msg(&msg);
  }
}
