#include "main_ctrl/event/conf_view.h"

#include "common_lib/error_report.h"

namespace {

constexpr uint16_t ITEM_ACCESS_PROFILE = 69;
constexpr uint16_t ITEM_ACCESS_SELECTED = 70;
constexpr uint16_t ITEM_IF_PL = 86;
constexpr uint16_t ITEM_HW_BASIS_ACCESS_PROFILE = 87;
constexpr uint16_t LIST_ITEMS_OFFSET = 5;  // body offset of the first item

// Block lengths of an access profile by `SIG_ID` 0..5.
constexpr uint16_t a1wAccessBlockLength[] = {1, 19, 188, 4, 50, 25};

// A read cursor over the items of one list that never passes the message's body.
struct CURSOR_TYPE {
  const uint8_t *p;
  uint32_t left;
  bool take(uint32_t n, const uint8_t **out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
  bool u16(uint16_t *v) {
    const uint8_t *b = nullptr;
    if (!take(2, &b)) return false;
    *v = get_be16(b);
    return true;
  }
};

// One access-profile block; false when the item cannot be delimited.
bool apply_access_block(CURSOR_TYPE *c, uint16_t record, CONF_VIEW_TYPE *conf) {
  uint16_t sig = 0;
  if (!c->u16(&sig) || sig >= sizeof a1wAccessBlockLength / sizeof a1wAccessBlockLength[0]) return false;
  const uint8_t *block = nullptr;
  if (!c->take(a1wAccessBlockLength[sig], &block)) return false;
  if (sig == 0 && record < CONF_NOF_ACCESS_PROFILES) conf->abAccess[record] = block[0];
  return true;
}

// Walks the internal (already big-endian) list. Items that do not concern the access profiles
// cannot be delimited here, so the walk ends at the first of them.
uint8_t apply_list(const LX_MSG_TYPE *msg, CONF_VIEW_TYPE *conf) {
  const uint16_t body = msg_body_length(msg);
  if (body < LIST_ITEMS_OFFSET) return 0;
  CURSOR_TYPE c{msg->abBody + LIST_ITEMS_OFFSET, static_cast<uint32_t>(body - LIST_ITEMS_OFFSET)};
  uint8_t applied = 0;
  for (uint8_t i = 0; i < msg->abBody[0]; ++i) {
    uint16_t id = 0;
    uint16_t index = 0;
    const uint8_t *payload = nullptr;
    if (!c.u16(&id)) break;
    if (id == ITEM_ACCESS_PROFILE) {
      if (!c.u16(&index) || !apply_access_block(&c, index, conf)) break;
    } else if (id == ITEM_HW_BASIS_ACCESS_PROFILE) {
      if (!apply_access_block(&c, CONF_HW_BASIS_ACCESS_PROFILE, conf)) break;
    } else if (id == ITEM_ACCESS_SELECTED) {
      if (!c.take(1, &payload)) break;
      conf->bAccessProfileI = payload[0];
      conf->bSelectedValid = 1;
    } else if (id == ITEM_IF_PL) {
      if (!c.u16(&index) || !c.take(2, &payload)) break;
    } else {
      break;
    }
    ++applied;
  }
  return applied;
}

}  // namespace

uint8_t conf_view_apply(uint8_t /*own*/, const LX_MSG_TYPE *msg, CONF_VIEW_TYPE *conf) {
  switch (msg_type(msg)) {
    case MSG_CC_CONFIGURATION:
      return apply_list(msg, conf);
    case MSG_CC_DEVICE_CONFIG:
    case MSG_CC_STORAGE_PATH:
      return 1;
    case MSG_CC_FULL_CONFIGURATION_SENT:
      return 0;
    default:
      error_report(7, 0, LOG_RED "CF %4u %s: %s %s(): default -> unhandled config msg -> ignore: %d" LOG_RESET,
                   __LINE__, "set_received_configuration", "configuration_functions", "set_received_configuration",
                   msg_type(msg));
      return 0;
  }
}

bool conf_view_selected_access_is(const CONF_VIEW_TYPE *conf, uint8_t access) {
  if (conf->bSelectedValid == 0 || conf->bAccessProfileI >= CONF_NOF_ACCESS_PROFILES ||
      conf->bAccessProfileI == CONF_ACCESS_PROFILE_NO_ACCESS) {
    return false;
  }
  return conf->abAccess[conf->bAccessProfileI] == access;
}
