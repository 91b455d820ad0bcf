// Configuration towards the menu: one item that a process changed itself, and the acknowledgement
// of the last holder of the chain. Both go to trace_ctrl, which relays them.
//
// An item is turned back to the menu's byte order by the same catalogue entry that turned it to
// the internal order on the way in, so every value reaches the menu as the menu sent it. Item
// payloads (passwords among them) never appear in a log line.
#include <algorithm>
#include <cstring>

#include "common_lib/configuration/source/conf_catalogue.h"
#include "common_lib/configuration/source/conf_log.h"
#include "common_lib/configuration/source/configuration.h"
#include "kerdosem/source/msg_type_id.h"

namespace {

using namespace conf;

constexpr uint16_t SEND_BODY = 276;

// The sending process's sequence counter: the first message carries 1; it wraps after 65535.
uint16_t g_sequence = 0;

struct ItemShape {
  const ItemKind *kind = nullptr;
  FieldList fields{};
  uint16_t header = 0;  // id, index and sub-item number
  uint16_t total = 0;   // header and payload
};

void log_unsendable(const char *why, const char *what) {
  conf_log_always(LOG_RED "CF %4u %s: prepare_configuration_message : %s %s /*ignore*/" LOG_RESET, __LINE__,
                  "prepare_configuration_message", what, why);
}

// The layout of the caller's item from the catalogue; false (logged) when the item cannot be
// delimited inside the size the caller gave.
bool shape_of(const uint8_t *item, std::size_t size, const ALL_CONF_TYPE *copy, ItemShape *s) {
  if (item == nullptr || size < 2) {
    log_unsendable("cut short", "CONFIGURATION_TYPE_ID");
    return false;
  }
  const uint16_t id = get_be16(item);
  s->kind = item_kind(id);
  if (s->kind == nullptr) {
    conf_log_always(LOG_RED "CF %4u %s: prepare_configuration_message : unknown CONFIGURATION_TYPE_ID %d /*ignore*/" LOG_RESET,
                    __LINE__, "prepare_configuration_message", id);
    return false;
  }
  const ItemKind &k = *s->kind;
  s->header = static_cast<uint16_t>(2 + header_length(k.form));
  if (size < s->header) {
    log_unsendable("cut short", k.name);
    return false;
  }
  uint16_t length = k.length;
  s->fields = k.fields;
  if (has_selector(k.form)) {
    const SubItem *sub = sub_item(k, get_be16(item + s->header - 2));
    if (sub == nullptr) {
      conf_log_always(LOG_RED "CF %4u %s: prepare_configuration_message : %s : unknown %s /*ignore*/" LOG_RESET,
                      __LINE__, "prepare_configuration_message", k.name, k.selector);
      return false;
    }
    length = sub->length;
    // Fields that depend on the record (the access type of an access profile) as the caller's
    // copy holds it.
    const uint16_t index = has_index(k.form) ? get_be16(item + 2) : 0;
    s->fields = sub_item_fields(*sub, copy != nullptr ? item_record(k, copy, index) : nullptr);
  }
  s->total = static_cast<uint16_t>(s->header + length);
  if (s->total > size || s->total > CONFIGURATION_ITEM_SIZE) {
    log_unsendable("cut short", k.name);
    return false;
  }
  return true;
}

void swap_u16(uint8_t *p) { std::swap(p[0], p[1]); }

int32_t send_to_trace_ctrl(LX_MSG_TYPE *m) {
  const int32_t r = __snd_msg(IPC_TRACE_CTRL, &m, 1);
  if (r < 0) release_msg(&m);
  return r;
}

// The acknowledgements: which body bytes of the applied message they echo, and where the status
// goes.
struct Echo {
  uint8_t to;
  uint8_t from;
};

struct AckRule {
  uint16_t applied;
  uint16_t ack;
  uint16_t body;
  Echo echo[4];
  uint8_t echoes;
  int8_t status_at;  // -1: none
};

constexpr AckRule ACKS[] = {
    {MSG_CC_DEVICE_CONFIG, MSG_MC_DEVICE_CONFIG_SET, 2, {{0, 0}}, 1, -1},
    {MSG_CC_CONFIGURATION, MSG_MC_CONFIGURATION_SET, 7, {{2, 3}, {3, 4}, {5, 1}, {6, 2}}, 4, 4},
    {MSG_CC_STORAGE_PATH, MSG_MC_STORAGE_PATH_SET, 104, {{0, 0}, {1, 1}, {2, 2}}, 3, -1},
};

}  // namespace

int send_configuration(uint8_t sender, uint8_t instance, const CONFIGURATION_ITEM_TYPE *item, std::size_t item_size,
                       const ALL_CONF_TYPE *copy) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_CONFIGURATION, SEND_BODY);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = CONFIG_ID;
  uint8_t *body = m->abBody;
  body[CONF_LIST_SENDER] = sender;
  body[CONF_LIST_INSTANCE] = instance;
  put_be16(&body[CONF_LIST_SEQUENCE], ++g_sequence);

  uint8_t *out = &body[CONF_LIST_ITEMS];
  const auto *in = reinterpret_cast<const uint8_t *>(item);
  ItemShape s;
  if (shape_of(in, item_size, copy, &s)) {
    memcpy(out, in, s.total);
    for (uint16_t h = 0; h < s.header; h += 2) swap_u16(out + h);
    if (!s.kind->store_only) swap_fields(out + s.header, s.fields);
    body[CONF_LIST_COUNT] = 1;
  } else if (in != nullptr && item_size >= 2) {
    // Sent for the menu's record of what was tried, but with count 0 it applies nothing.
    memcpy(out, in, std::min<std::size_t>(item_size, CONFIGURATION_ITEM_SIZE));
    swap_u16(out);
  }
  send_to_trace_ctrl(m);
  return 0;
}

int config_snd_full_config_set_msg(uint8_t token) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_FULL_CONFIGURATION_SET, 2);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = CONFIG_ID;
  m->abBody[0] = token;
  m->abBody[1] = 0;
  return send_to_trace_ctrl(m);
}

int config_snd_config_set_msg(const LX_MSG_TYPE *applied, uint8_t status) {
  const uint16_t type = msg_type(applied);
  for (const AckRule &r : ACKS) {
    if (r.applied != type) continue;
    LX_MSG_TYPE *m = create_msg(r.ack, r.body);
    if (m == nullptr) return 0;
    m->tCtrl.bMsgTypeId = CONFIG_ID;
    const uint16_t have = msg_body_length(applied);
    for (uint8_t i = 0; i < r.echoes; ++i)
      m->abBody[r.echo[i].to] = r.echo[i].from < have ? applied->abBody[r.echo[i].from] : 0;
    if (r.status_at >= 0) m->abBody[r.status_at] = status;
    return send_to_trace_ctrl(m);
  }
  conf_log_always(LOG_RED "CF %4u %s: unknown configuration message /*ignore*/" LOG_RESET, __LINE__,
                  "config_snd_config_set_msg");
  return 0;
}
