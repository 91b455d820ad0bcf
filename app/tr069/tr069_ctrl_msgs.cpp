// The messages of the TR-069 process and the sender seam the provisioning evaluation reports
// through.
#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "kerdosem/source/messages.h"
#include "tr069/tr069_ctrl.h"
#include "tr069/tr069_ctrl_type.h"

namespace {

// The process's own queue: the sender of every message built here and the destination of the
// events it sends itself.
constexpr uint8_t OWN = IPC_TR069_CTRL;
// Category value meaning "none": tr069_send_done_msg then leaves byte 19 as the new message has
// it.
constexpr uint8_t NO_CATEGORY = 13;

// The body is the event byte followed by the whole record, so TR069_CC_BODY is 1 + 2091 = 2092
// bytes.
void send_voip_conf_resp(uint8_t bDestination, uint8_t bService, uint8_t bTest, const TR069_VOIP_CONF_TYPE *ptConf) {
  LX_MSG_TYPE *m = tr069_new_msg(MSG_CC_TR069, TR069_CC_BODY);
  if (m == nullptr) return;
  m->tCtrl.bSvcId = bService;
  m->tCtrl.bTestId = bTest;
  m->abBody[0] = EVENT_CC_TR069_VOIP_CONF_RESP;
  memcpy(&m->abBody[1], ptConf, sizeof *ptConf);
  tr069_send(bDestination, m);
}

void send_item(const CONFIGURATION_ITEM_TYPE *ptItem) {
  send_configuration(OWN, 0, ptItem, sizeof *ptItem, &ptTr069->tConf);
}

// The initializer order must follow the members of TR069_SENDER_TYPE: indication, done, VoIP
// answer, configuration item.
const TR069_SENDER_TYPE tSender = {tr069_send_mc_vl_ind, tr069_send_done_msg, send_voip_conf_resp, send_item};

}  // namespace

LX_MSG_TYPE *tr069_new_msg(uint16_t t, uint16_t body) {
  LX_MSG_TYPE *m = create_msg(t, body);
  if (m == nullptr) return nullptr;
  // Clears the whole control block so that callers only set the fields they need.
  m->tCtrl = {};
  m->tCtrl.eSender = OWN;
  return m;
}

int32_t tr069_send(uint8_t dest, LX_MSG_TYPE *m) {
  if (m == nullptr) return 0;
  m->tCtrl.eReceiver = dest;
  const int32_t r = __snd_msg(dest, &m, 1);
  // A negative result releases the buffer here; otherwise the queue keeps it, so callers never
  // release a sent message.
  if (r < 0) release_msg(&m);
  return r;
}

void tr069_send_mc_vl_ind(uint8_t bEvent, const uint8_t *pbData, uint8_t bVlId) {
  LX_MSG_TYPE *m = tr069_new_msg(MSG_MC_VL_TR069_IND, TR069_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = 1;
  m->tCtrl.bInstId = bVlId;
  m->abBody[0] = bEvent;
  // pbData must hold at least 281 bytes; the body is the event byte plus these, 282 in all.
  memcpy(&m->abBody[1], pbData, TR069_IND_DATA_SIZE);
  tr069_send(IPC_TRACE_CTRL, m);
}

void tr069_send_done_msg(uint8_t boSuccess, uint8_t bVlId, uint8_t bResultKind, uint8_t bCodeClass,
                         uint8_t bCategory) {
  LX_MSG_TYPE *m = tr069_new_msg(MSG_CC_TR069, TR069_CC_BODY);
  if (m == nullptr) return;
  m->tCtrl.bVlId = bVlId;
  uint8_t *b = msg_bytes(m);
  b[15] = EVENT_CC_TR069_DONE;
  b[16] = boSuccess;
  b[17] = bCodeClass;
  b[18] = bResultKind;
  if (bCategory != NO_CATEGORY) b[19] = bCategory;
  tr069_send(IPC_VL_CTRL, m);
}

int32_t tr069_send_rpc_msg(uint8_t bEvent, uint8_t bDestination, uint8_t bValue) {
  LX_MSG_TYPE *m = tr069_new_msg(MSG_CE_TR069_COMMON, TR069_CE_BODY);
  if (m == nullptr) return 0;
  msg_bytes(m)[15] = bEvent;
  // Byte 24 is the ninth byte after the event byte at 15.
  msg_bytes(m)[24] = bValue;
  return tr069_send(bDestination, m);
}

void tr069_send_ce_value(uint8_t bEvent, uint16_t at, uint32_t value) {
  LX_MSG_TYPE *m = tr069_new_msg(MSG_CE_TR069_COMMON, TR069_CE_BODY);
  if (m == nullptr) return;
  msg_bytes(m)[15] = bEvent;
  // Stored big-endian; at + 4 must stay inside the message.
  reinterpret_cast<be32 *>(msg_bytes(m) + at)->set(value);
  tr069_send(OWN, m);
}

const TR069_SENDER_TYPE *tr069_msg_sender() { return &tSender; }
