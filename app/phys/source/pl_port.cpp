// The one routine of the port families: opening and closing with the medium's request, and an
// indication turned into callbacks and a menu copy by the rules of the port's row.
#include "phys/source/pl_port.h"

#include <cstdarg>
#include <cstdio>

#include "common_lib/error_report.h"
#include "kerdosem/source/process_table.h"

namespace {

// What a port keeps: the callbacks of its instance and the service number it was given.
struct PL_PORT_TYPE {
  PL_INST_CALLBACKS_TYPE tCb;
  uint8_t bService;
};
PL_PORT_TYPE a1tPort[MAX_PL_TYPE];

void port_log(const PL_PORT_FAMILY_TYPE &f, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void port_log(const PL_PORT_FAMILY_TYPE &f, int line, const char *function, const char *format, ...) {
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
#define PORT_LOG(f, ...) port_log((f), __LINE__, __func__, __VA_ARGS__)

// The rule of an indication: the first row of its type whose value matches.
const PL_IND_RULE_TYPE *rule_of(const PL_PORT_FAMILY_TYPE &f, uint8_t type, uint8_t value) {
  for (size_t i = 0; i < f.nRules; ++i) {
    const PL_IND_RULE_TYPE &r = f.ptRules[i];
    if (r.bType == type && (r.sValue == PL_ANY_VALUE || r.sValue == value)) return &r;
  }
  return nullptr;
}

void act(const PL_PORT_TYPE &p, PL_IND_ACT_TYPE a, const uint8_t *ind) {
  switch (a) {
    case PL_ACT_NONE: return;
    case PL_ACT_READY: p.tCb.fpReady(); return;
    case PL_ACT_UP: p.tCb.fpUp(); return;
    case PL_ACT_RATE_SPEED: {
      const uint64_t speed = pl_common_get_iface_speed(ind[PL_IND_SPEED_AT - PL_IND_TYPE_AT]);
      p.tCb.fpRate(speed, speed);
      return;
    }
    case PL_ACT_RATE_ZERO: p.tCb.fpRate(0, 0); return;
    case PL_ACT_DOWN: p.tCb.fpDown(1); return;
    case PL_ACT_REMOVED: p.tCb.fpRemoved(); return;
    case PL_ACT_TERM: p.tCb.fpTerm(); return;
  }
}

bool copy_by_port_rule(const PL_PORT_FAMILY_TYPE &f) {
  switch (f.eCopy) {
    case PL_COPY_ALWAYS: return true;
    case PL_COPY_UNLESS_PHYSIC_MODE: return pl_common_eth_get_physic_mode_flag() == 0;
    case PL_COPY_NONE: return false;
  }
  return false;
}

void generic_start(uint8_t) {}

void generic_open(uint8_t line) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f != nullptr) pl_common_send_req(f->eMedium, IPC_HAL_CTRL, line, a1tPort[line].bService, PL_REQ_OPEN);
}

void generic_close(uint8_t line) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f != nullptr) pl_common_send_req(f->eMedium, IPC_HAL_CTRL, line, a1tPort[line].bService, PL_REQ_CLOSE);
}

void generic_ind(uint8_t line, const uint8_t *ind) {
  const PL_PORT_FAMILY_TYPE *f = pl_port_family(line);
  if (f == nullptr) return;
  const PL_PORT_TYPE &p = a1tPort[line];
  const uint8_t type = ind[0];
  const uint8_t value = ind[PL_IND_VALUE_AT - PL_IND_TYPE_AT];
  const PL_IND_RULE_TYPE *r = rule_of(*f, type, value);
  if (r == nullptr) {
    PORT_LOG(*f, "unknown inidication type <%d>", type);
  } else {
    if (r->pcNote != nullptr) PORT_LOG(*f, "%s", r->pcNote);
    for (PL_IND_ACT_TYPE a : r->aeAct) act(p, a, ind);
    if (r->pcUnknownValue != nullptr) PORT_LOG(*f, r->pcUnknownValue, value);
  }
  if (r != nullptr && r->cOffKind != PL_PORT_COPY) {
    pl_common_send_mc_off_ind(static_cast<uint8_t>(r->cOffKind), r->boOffValue ? value : 0, line);
  } else if (copy_by_port_rule(*f)) {
    pl_common_send_mc_ind(f->eMedium, ind, line);
  }
}

void generic_reg_cb(uint8_t line, const PL_INST_CALLBACKS_TYPE *cb) { a1tPort[line].tCb = *cb; }

void generic_set_service(uint8_t line, uint8_t service) { a1tPort[line].bService = service; }

}  // namespace

const PL_PORT_OPS_TYPE PL_PORT_GENERIC_OPS = {generic_start, generic_open,   generic_close,
                                              generic_ind,   generic_reg_cb, generic_set_service};
