// The process's control record and the sender seam.
#include "tr069/tr069_ctrl_type.h"

#include "tr069/tr069_log.h"

namespace {

// The one control record, reached everywhere through ptTr069.
TR069_CTRL_TYPE tTr069;

void drop_indication(uint8_t bEvent, const uint8_t *, uint8_t bVlId) {
  TR069_LOG("no sender: indication %u of line %u dropped", bEvent, bVlId);
}
void drop_done(uint8_t, uint8_t bVlId, uint8_t bResultKind, uint8_t, uint8_t) {
  TR069_LOG("no sender: done (kind %u) of line %u dropped", bResultKind, bVlId);
}
void drop_voip_conf_resp(uint8_t bDestination, uint8_t, uint8_t, const TR069_VOIP_CONF_TYPE *) {
  TR069_LOG("no sender: VoIP answer to %u dropped", bDestination);
}
void drop_configuration_item(const CONFIGURATION_ITEM_TYPE *ptItem) {
  TR069_LOG("no sender: configuration item %u dropped", ptItem->wConfigurationTypeId.get());
}

// The fallback seam: each member only logs the dropped report, so callers can call through
// tr069_sender() without checking for null.
const TR069_SENDER_TYPE tNoSender = {drop_indication, drop_done, drop_voip_conf_resp, drop_configuration_item};
const TR069_SENDER_TYPE *ptSender = &tNoSender;

}  // namespace

TR069_CTRL_TYPE *ptTr069 = &tTr069;

// Passing null restores the logging fallback rather than leaving no sender.
void tr069_set_sender(const TR069_SENDER_TYPE *ptNew) { ptSender = ptNew != nullptr ? ptNew : &tNoSender; }

const TR069_SENDER_TYPE *tr069_sender() { return ptSender; }
