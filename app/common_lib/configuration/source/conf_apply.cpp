// Applying the configuration messages of the chain to a holder's copy.
//
// main_ctrl applies the menu forms, converting every item to the internal byte order where it
// stands in the message, and passes the same buffer on; every later holder applies the internal
// form without converting. Items carry no length: a list can only be read as far as every id and
// sub-item on the way is known, so the walk stops at the first one that is not (reading its
// payload as further ids would write garbage into real records) and the acknowledgement reports
// what was applied up to there. Every holder stops at the same place, because the ids, indexes and
// sub-item numbers before that point are converted in the message before they are looked at.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/conf_catalogue.h"
#include "common_lib/configuration/source/conf_log.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/configuration/source/derived.h"

namespace {

using namespace conf;

const char *const SRC = "common_lib/configuration/source/conf_apply";

bool g_access_mode_changed = false;

enum class Step { Applied, Refused, Stop };

struct Walk {
  ApplyContext ctx;
  uint8_t *cursor;
  const uint8_t *end;
};

std::size_t left(const Walk &w) { return static_cast<std::size_t>(w.end - w.cursor); }

// The u16 at the cursor (id, record index or sub-item number), turned to the internal order in
// the message first when the list comes from the menu.
uint16_t take_u16(Walk &w) {
  if (w.ctx.convert) std::swap(w.cursor[0], w.cursor[1]);
  const uint16_t v = get_be16(w.cursor);
  w.cursor += 2;
  return v;
}

// Puts the payload (internal order) into its record.
void place(uint8_t *record, const ItemKind &k, const SubItem *sub, const uint8_t *v, uint16_t length) {
  if (sub == nullptr) {
    memcpy(record + k.at, v, length);
    return;
  }
  const uint16_t head = sub->tail_from != 0 ? sub->tail_from : length;
  memcpy(record + sub->at, v, head);
  if (head < length) memcpy(record + sub->tail_at, v + head, length - head);
}

void log_cut_short(const Walk &w, const char *what) {
  conf_log(w.ctx.own, LOG_RED "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : %s runs past the end of the list /*ignore*/" LOG_RESET,
           __LINE__, "configuration_rcvd", what);
}

Step apply_item(Walk &w) {
  uint8_t *const start = w.cursor;
  if (left(w) < 2) {
    log_cut_short(w, "CONFIGURATION_TYPE_ID");
    return Step::Stop;
  }
  const uint16_t id = take_u16(w);
  const ItemKind *k = item_kind(id);
  if (k == nullptr) {
    char number[8];
    snprintf(number, sizeof number, "%u", id);
    conf_log(w.ctx.own, LOG_RED "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : unknown CONFIGURATION_TYPE_ID %s /*ignore*/" LOG_RESET,
             __LINE__, "configuration_rcvd", number);
    w.cursor = start;
    return Step::Stop;
  }
  if (left(w) < header_length(k->form)) {
    log_cut_short(w, k->name);
    w.cursor = start;
    return Step::Stop;
  }
  const uint16_t index = has_index(k->form) ? take_u16(w) : 0;
  const uint16_t sig = has_selector(k->form) ? take_u16(w) : 0;
  uint8_t *const record = item_record(*k, w.ctx.copy, index);
  uint16_t length = k->length;
  FieldList f = k->fields;
  const SubItem *sub = nullptr;
  if (has_selector(k->form)) {
    sub = sub_item(*k, sig);
    if (sub == nullptr) {
      if (k->unknown_sub_log != nullptr) conf_log(w.ctx.own, k->unknown_sub_log, __LINE__, k->receiver, sig);
      w.cursor = start;
      return Step::Stop;
    }
    length = sub->length;
    f = sub_item_fields(*sub, record);
  }
  if (left(w) < length) {
    log_cut_short(w, k->name);
    w.cursor = start;
    return Step::Stop;
  }
  uint8_t *const payload = w.cursor;
  w.cursor += length;

  uint8_t v[LX_MSG_MAX_BODY];
  memcpy(v, payload, length);
  if (w.ctx.convert || k->store_only) swap_fields(v, f);
  if (w.ctx.convert && !k->store_only) memcpy(payload, v, length);

  if (record == nullptr) {
    conf_log(w.ctx.own, LOG_RED "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : %s record %u out of range /*ignore*/" LOG_RESET,
             __LINE__, k->receiver, k->name, index);
    return Step::Refused;
  }
  if (k->accept != nullptr && !k->accept(w.ctx, v)) return Step::Refused;
  place(record, *k, sub, v, length);
  if (k->after != nullptr) k->after(w.ctx, index, sig);
  return Step::Applied;
}

// The message's body and its end, as far as the length field says and the buffer holds.
uint8_t *body_end(LX_MSG_TYPE *m) { return m->abBody + std::min<uint16_t>(msg_body_length(m), LX_MSG_MAX_BODY); }

uint8_t apply_full(uint8_t own, LX_MSG_TYPE *, ALL_CONF_TYPE *copy, bool) {
  full_configuration_rcvd(own, copy);
  return 0;
}

constexpr conf::FieldRun DEVICE_FIELDS[] = {{44, 4}, {78, 2}, {80, 2}, {116, 2}, {118, 2}};

uint8_t apply_device(uint8_t own, LX_MSG_TYPE *m, ALL_CONF_TYPE *copy, bool convert) {
  if (msg_body_length(m) < sizeof(DEVICE_CONFIG_TYPE)) {
    conf_log(own, LOG_RED "CF %4u %s: device record of %u bytes too short /*ignore*/" LOG_RESET, __LINE__,
             "set_received_configuration", msg_body_length(m));
    return 0;
  }
  auto *rec = reinterpret_cast<uint8_t *>(&copy->tDeviceConfig);
  memcpy(rec, m->abBody, sizeof(DEVICE_CONFIG_TYPE));
  if (convert) {
    swap_fields(rec, table(DEVICE_FIELDS));
    memcpy(m->abBody, rec, sizeof(DEVICE_CONFIG_TYPE));
  }
  return 1;
}

// Body: bytes 0 and 1 only echoed, 2 the group, 3 the path, 4.. the path text.
uint8_t apply_storage_path(uint8_t own, LX_MSG_TYPE *m, ALL_CONF_TYPE *copy, bool) {
  if (msg_body_length(m) < 4 + STORAGE_PATH_LEN) {
    conf_log(own, LOG_RED "CF %4u %s: storage path of %u bytes too short /*ignore*/" LOG_RESET, __LINE__,
             "set_received_configuration", msg_body_length(m));
    return 0;
  }
  const uint8_t group = m->abBody[2];
  const uint8_t path = m->abBody[3];
  if (group >= STORAGE_PATH_GROUPS || path >= STORAGE_PATHS_PER_GROUP) {
    conf_log(own, LOG_RED "CF %4u %s: storage path %u of group %u does not exist /*ignore*/" LOG_RESET, __LINE__,
             "set_received_configuration", path, group);
    return 0;
  }
  memcpy(copy->tStoragePaths[group][path], &m->abBody[4], STORAGE_PATH_LEN);
  return 1;
}

uint8_t apply_list(uint8_t own, LX_MSG_TYPE *m, ALL_CONF_TYPE *copy, bool convert) {
  uint8_t applied = 0;
  uint8_t *end = body_end(m);
  if (m->abBody + CONF_LIST_ITEMS > end) {
    conf_log(own, LOG_RED "CF %4u %s: configuration list of %u bytes has no room for its header /*ignore*/" LOG_RESET,
             __LINE__, "set_received_configuration", msg_body_length(m));
    return 0;
  }
  uint8_t *cursor = m->abBody + CONF_LIST_ITEMS;
  configuration_rcvd(own, &cursor, end, &applied, copy, m->abBody[CONF_LIST_COUNT], convert);
  return applied;
}

struct MessageRule {
  uint16_t id;
  uint16_t internal;  // the id the buffer leaves with
  uint8_t (*apply)(uint8_t own, LX_MSG_TYPE *m, ALL_CONF_TYPE *copy, bool convert);
  bool convert;
};

constexpr MessageRule RULES[] = {
    {MSG_MC_FULL_CONFIGURATION_SENT, MSG_CC_FULL_CONFIGURATION_SENT, apply_full, false},
    {MSG_CC_FULL_CONFIGURATION_SENT, MSG_CC_FULL_CONFIGURATION_SENT, apply_full, false},
    {MSG_MC_DEVICE_CONFIG, MSG_CC_DEVICE_CONFIG, apply_device, true},
    {MSG_CC_DEVICE_CONFIG, MSG_CC_DEVICE_CONFIG, apply_device, false},
    {MSG_MC_STORAGE_PATH, MSG_CC_STORAGE_PATH, apply_storage_path, false},
    {MSG_CC_STORAGE_PATH, MSG_CC_STORAGE_PATH, apply_storage_path, false},
    {MSG_MC_CONFIGURATION, MSG_CC_CONFIGURATION, apply_list, true},
    {MSG_CC_CONFIGURATION, MSG_CC_CONFIGURATION, apply_list, false},
};

// What the access mode of a copy consists of: the selected access profile, its access type and
// its mode byte. A list that changes any of them changes the access mode.
struct AccessMode {
  int selected = -1;  // none
  uint8_t access = 0;
  uint8_t mode = 0;
  bool operator==(const AccessMode &) const = default;
};

AccessMode access_mode_of(const ALL_CONF_TYPE *c) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(c);
  if (ap == nullptr) return {};
  return {c->bAccessProfileI, ap->bAccess, ap->tSettings.bMode};
}

}  // namespace

bool access_mode_changed() { return g_access_mode_changed; }
void set_access_mode_changed(bool changed) { g_access_mode_changed = changed; }

void configuration_rcvd(uint8_t own, uint8_t **cursor, const uint8_t *end, uint8_t *applied, ALL_CONF_TYPE *copy,
                        uint8_t count, bool convert) {
  // The processes that restart their work on a new access mode read the flag right after they
  // applied a list: it tells whether this list changed the mode, however many items did it.
  const AccessMode before = access_mode_of(copy);
  set_access_mode_changed(false);
  Walk w{{own, convert, copy}, *cursor, end};
  for (unsigned nr = 0; nr < count; ++nr) {
    const Step s = apply_item(w);
    if (s == Step::Applied) ++*applied;
    if (s == Step::Stop) {
      conf_log(own, LOG_RED "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : list ends at item %u of %u, %u applied /*ignore*/" LOG_RESET,
               __LINE__, "configuration_rcvd", nr + 1, count, *applied);
      break;
    }
  }
  *cursor = w.cursor;
  set_access_mode_changed(!(access_mode_of(copy) == before));
}

uint8_t set_received_configuration(uint8_t own, LX_MSG_TYPE *message, ALL_CONF_TYPE *copy) {
  const uint16_t id = msg_type(message);
  for (const MessageRule &r : RULES) {
    if (r.id != id) continue;
    const uint8_t n = r.apply(own, message, copy, r.convert);
    message->wMsgTyp = r.internal;
    return n;
  }
  conf_log_always(LOG_RED "CF %4u %s: %s %s(): default -> unhandled config msg -> ignore: %d" LOG_RESET, __LINE__,
                  "set_received_configuration", SRC, "set_received_configuration", id);
  return 0;
}
