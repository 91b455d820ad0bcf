// The one routine of the port families: opening and closing with the medium's request, and an
// indication turned into callbacks and a menu copy by the rules of the port's row.
#include "phys/source/pl_port.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/prefix_style.h"
#include "kerdosem/source/process_table.h"

namespace {

// What a port keeps: the callbacks of its instance and the service number it was given.
struct PL_PORT_TYPE {
  PL_INST_CALLBACKS_TYPE tCb;
  uint8_t bService;
};
// Indexed by line and zero-initialised as a static, so until an instance registers, tCb.fpUp is
// null and bService is 0.
PL_PORT_TYPE a1tPort[MAX_PL_TYPE];

// Callbacks of a port no instance registered with: nothing happens.
void no_up(PL_CTX_TYPE &) {}
void no_down(PL_CTX_TYPE &, uint8_t) {}
void no_rate(PL_CTX_TYPE &, uint64_t, uint64_t) {}
PL_INST_TYPE *no_instance(PL_CTX_TYPE &) { return nullptr; }
// Initialisers follow the struct order (up, down, removed, ready, term, rate, instance), so no_up
// also serves removed, ready and term.
constexpr PL_INST_CALLBACKS_TYPE NO_CALLBACKS = {no_up, no_down, no_up, no_up, no_up, no_rate, no_instance};

// Example: sValue 0 with bValueLast 13 matches 0..13; with bValueLast 0 (or not above sValue) only
// sValue itself matches; PL_ANY_VALUE matches every value.
bool value_matches(const PL_IND_RULE_TYPE &r, uint8_t value) {
  if (r.sValue == PL_ANY_VALUE) return true;
  if (r.bValueLast > r.sValue) return value >= r.sValue && value <= r.bValueLast;
  return r.sValue == value;
}

// The rule of an indication: the first row of its type whose value matches.
const PL_IND_RULE_TYPE *rule_of(const PL_PORT_FAMILY_TYPE &f, uint8_t type, uint8_t value) {
  // The first match wins, so a table must list specific values before its PL_ANY_VALUE row for the
  // same type, or that row hides them.
  for (size_t i = 0; i < f.nRules; ++i) {
    const PL_IND_RULE_TYPE &r = f.ptRules[i];
    // A type range holds only when bTypeLast is above bType, e.g. QUIET_TYPES(5, 17) covers types
    // 5 through 17; otherwise the type must be equal.
    const bool type_matches = r.bTypeLast > r.bType ? type >= r.bType && type <= r.bTypeLast : r.bType == type;
    if (type_matches && value_matches(r, value)) return &r;
  }
  return nullptr;
}

// Turns the end of a message field into a count of indication bytes; with the indication starting
// at byte 15, the field {99, 4} needs 99 + 4 - 15 = 88 bytes.
size_t field_end(size_t at, size_t width) { return at + width - PL_IND_TYPE_AT; }

// The bytes of the indication (from byte 15) that a rule reads.
size_t bytes_needed(const PL_PORT_FAMILY_TYPE &f, const PL_IND_RULE_TYPE &r) {
  // One byte for the type, two once the value byte at 16 is matched, logged or copied into an OFF
  // copy.
  size_t need = r.sValue != PL_ANY_VALUE || r.pcUnknownValue != nullptr || r.boOffValue ? 2 : 1;
  for (const PL_FIELD_TYPE &s : r.atSwap) {
    if (s.bWidth != 0) need = std::max(need, field_end(s.bAt, s.bWidth));
  }
  for (PL_IND_ACT_TYPE a : r.aeAct) {
    if (a == PL_ACT_RATE_SPEED) need = std::max(need, field_end(PL_IND_SPEED_AT, 1));
    if (a == PL_ACT_RATE_FIELDS && f.ptRate != nullptr) {
      const size_t width = f.ptRate->eKind == PL_RATE_PREFIX_STYLE ? sizeof(PREFIX_STYLE_TYPE) : 4;
      need = std::max({need, field_end(f.ptRate->bDownAt, width), field_end(f.ptRate->bUpAt, width)});
    }
  }
  // bReadsTo is already exclusive, so width 0; the G.hn hooks read to 20, which needs 5 bytes.
  if (r.bReadsTo != 0) need = std::max(need, field_end(r.bReadsTo, 0));
  return need;
}

void rate_fields(const PL_PORT_FAMILY_TYPE &f, const PL_PORT_CB_TYPE &cb, const uint8_t *ind) {
  const PL_RATE_FIELDS_TYPE *rf = f.ptRate;
  if (rf == nullptr) return;
  // The prefix-style kind reads only bDownAt and reports that one rate for both directions.
  if (rf->eKind == PL_RATE_PREFIX_STYLE) {
    PREFIX_STYLE_TYPE rate;
    memcpy(&rate, pl_ind_at(ind, rf->bDownAt), sizeof rate);
    const uint64_t bits = convert_prefix_style_bitrate_to_qword(rate);
    cb.rate(bits, bits);
    return;
  }
  // kbit/s times 1000 in 64 bits: no wrap above 4,294,967 kbit/s.
  const uint64_t down = uint64_t{get_be32(pl_ind_at(ind, rf->bDownAt))} * 1000;
  const uint64_t up = uint64_t{get_be32(pl_ind_at(ind, rf->bUpAt))} * 1000;
  cb.rate(down, up);
}

// Runs one step; false when a hook dropped the indication.
bool act(PL_CTX_TYPE &ctx, const PL_PORT_FAMILY_TYPE &f, const PL_IND_RULE_TYPE &r, uint8_t line,
         PL_IND_ACT_TYPE a, const uint8_t *ind, size_t len) {
  // Binds the line's stored callbacks to the context of this indication.
  const PL_PORT_CB_TYPE cb{a1tPort[line].tCb, ctx};
  switch (a) {
    case PL_ACT_NONE: return true;
    case PL_ACT_READY: cb.ready(); return true;
    case PL_ACT_UP: cb.up(); return true;
    case PL_ACT_RATE_SPEED: {
      const uint64_t speed = pl_common_get_iface_speed(*pl_ind_at(ind, PL_IND_SPEED_AT), line);
      cb.rate(speed, speed);
      return true;
    }
    case PL_ACT_RATE_ZERO: cb.rate(0, 0); return true;
    case PL_ACT_RATE_FIELDS: rate_fields(f, cb, ind); return true;
    case PL_ACT_DOWN: cb.down(1); return true;
    case PL_ACT_DOWN_KEEP: cb.down(0); return true;
    case PL_ACT_REMOVED: cb.removed(); return true;
    case PL_ACT_TERM: cb.term(); return true;
    // A rule with no hook counts as keeping the indication.
    case PL_ACT_HOOK: return r.fpHook == nullptr || r.fpHook(f, line, ind, len, cb);
  }
  return true;
}

// Decides the family-wide copy only; OFF copies and PL_NO_COPY are settled per rule in
// pl_port_copy before this is asked.
bool copy_by_port_rule(const PL_PORT_FAMILY_TYPE &f) {
  switch (f.eCopy) {
    case PL_COPY_ALWAYS: return true;
    case PL_COPY_UNLESS_PHYSIC_MODE: return pl_common_eth_get_physic_mode_flag() == 0;
    case PL_COPY_NONE: return false;
  }
  return false;
}

void generic_start(uint8_t line) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f != nullptr && f->fpStart != nullptr) f->fpStart(line);
}

// A family's own open replaces the medium's open request instead of adding to it; G.hn uses this
// to clear its kept rates first.
void generic_open(uint8_t line) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f == nullptr) return;
  if (f->fpOpen != nullptr) {
    f->fpOpen(line);
  } else {
    pl_common_send_req(f->eMedium, IPC_HAL_CTRL, line, a1tPort[line].bService, PL_REQ_OPEN);
  }
}

void generic_close(uint8_t line) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  // Close always goes through the medium request, with the service number stored by
  // generic_set_service.
  if (f != nullptr) pl_common_send_req(f->eMedium, IPC_HAL_CTRL, line, a1tPort[line].bService, PL_REQ_CLOSE);
}

void generic_ind(PL_CTX_TYPE &ctx, uint8_t line, const uint8_t *ind, size_t len) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f == nullptr) return;
  bool dropped = false;
  const PL_IND_RULE_TYPE *r = pl_port_apply(ctx, *f, line, ind, len, &dropped);
  // The copy is sent even when no rule matched (r is null) or the indication was too short, only a
  // dropping hook stops it.
  if (!dropped) pl_port_copy(*f, r, line, ind);
}

void generic_reg_cb(uint8_t line, const PL_INST_CALLBACKS_TYPE *cb) {
  // The callbacks are copied by value, and the family's registered hook runs after the store, so
  // it already sees them.
  a1tPort[line].tCb = *cb;
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f != nullptr && f->fpRegistered != nullptr) f->fpRegistered(line);
}

void generic_set_service(uint8_t line, uint8_t service) { a1tPort[line].bService = service; }

}  // namespace

void pl_port_log(const PL_PORT_FAMILY_TYPE &f, int line, const char *function, const char *format, ...) {
  // vsnprintf truncates the text to half the report buffer, leaving room for tag, function and
  // colour codes.
  char text[ERROR_REPORT_BUFSIZE / 2];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (f.boTagWithLine) {
    error_report(7, 0, LOG_RED "%s %4d %s:" LOG_COL(50) "%s" LOG_RESET, f.pcTag, line, function, text);
  } else {
    error_report(7, 0, LOG_RED "%s %s:" LOG_COL(50) "%s" LOG_RESET, f.pcTag, function, text);
  }
}

const PL_IND_RULE_TYPE *pl_port_apply(PL_CTX_TYPE &ctx, const PL_PORT_FAMILY_TYPE &f, uint8_t line,
                                      const uint8_t *ind, size_t len, bool *dropped) {
  *dropped = false;
  if (line >= MAX_PL_TYPE) return nullptr;
  // Only fpUp is checked: an instance that never registered gets the no-op set, so the steps below
  // call no-ops.
  if (a1tPort[line].tCb.fpUp == nullptr) a1tPort[line].tCb = NO_CALLBACKS;
  const uint8_t type = ind[0];
  const uint8_t value = *pl_ind_at(ind, PL_IND_VALUE_AT);
  const PL_IND_RULE_TYPE *r = rule_of(f, type, value);
  if (r == nullptr) {
    if (!f.boQuiet) PORT_LOG(f, "unknown inidication type <%d>", type);
    return nullptr;
  }
  // Too short for the fields its rule reads: no callback reads them; the menu still gets its copy
  // (the bytes not received read as zero).
  const size_t need = bytes_needed(f, *r);
  // Example: a G.hn type 12 needs 5 bytes; with 3 received no hook runs and the rule is returned
  // for the menu copy.
  if (len < need) {
    PORT_LOG(f, "indication type <%d> of %zu bytes, %zu needed: no callbacks", type, len, need);
    return r;
  }
  if (r->pcNote != nullptr) PORT_LOG(f, "%s", r->pcNote);
  if (r->pcUnknownValue != nullptr) PORT_LOG(f, r->pcUnknownValue, value);
  // Unused slots of aeAct are value-initialised to PL_ACT_NONE and do nothing; a hook returning
  // false stops the remaining steps.
  for (PL_IND_ACT_TYPE a : r->aeAct) {
    if (!act(ctx, f, *r, line, a, ind, len)) {
      *dropped = true;
      return r;
    }
  }
  return r;
}

void pl_port_copy(const PL_PORT_FAMILY_TYPE &f, const PL_IND_RULE_TYPE *r, uint8_t line, const uint8_t *ind) {
  if (r != nullptr && r->cOffKind == PL_NO_COPY) return;
  // An OFF copy carries {kind, value} and ignores the family copy rule, which is how the OFF SFPs
  // with PL_COPY_NONE still report.
  if (r != nullptr && r->cOffKind != PL_PORT_COPY) {
    pl_common_send_mc_off_ind(static_cast<uint8_t>(r->cOffKind), r->boOffValue ? *pl_ind_at(ind, PL_IND_VALUE_AT) : 0,
                              line);
    return;
  }
  if (!copy_by_port_rule(f)) return;
  if (r == nullptr || r->atSwap[0].bWidth == 0) {
    pl_common_send_mc_ind(f.eMedium, ind, line);
    return;
  }
  // The indication is left as received; the copy gets the fields in the menu's order.
  uint8_t copy[LX_MSG_MAX_BODY];
  // The copy size comes from the medium table, not from the received length.
  const size_t n = PL_MEDIA[f.eMedium].wMenuCopyBody;
  memcpy(copy, ind, n);
  for (const PL_FIELD_TYPE &s : r->atSwap) {
    if (s.bWidth == 0) break;
    uint8_t *at = copy + (s.bAt - PL_IND_TYPE_AT);
    // A field reaching past the copy size is left unreversed; e.g. {99, 4} reverses copy bytes
    // 84..87 when the size is at least 88.
    if (static_cast<size_t>(s.bAt - PL_IND_TYPE_AT) + s.bWidth <= n) std::reverse(at, at + s.bWidth);
  }
  pl_common_send_mc_ind(f.eMedium, copy, line);
}

// Initialisers follow the order of PL_PORT_OPS_TYPE: start, open, close, indication, register,
// service.
const PL_PORT_OPS_TYPE PL_PORT_GENERIC_OPS = {generic_start, generic_open,   generic_close,
                                              generic_ind,   generic_reg_cb, generic_set_service};
