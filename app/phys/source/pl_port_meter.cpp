// The remaining lines: the four PON SFP lines, the G.hn SFP line, the copper line, E1, telephony,
// the RPF line, the four optical power meters and the spectrum accessory; and the fibre-microscope
// and calibration ports, which no line is bound to. Each is a row of rules; the G.hn line keeps its
// last rates (little-endian u32 kbit/s in the indications), the meters turn their u32 fields into
// the menu's order.
#include <iterator>

#include "kerdosem/source/process_table.h"
#include "phys/source/pl_port.h"

namespace {

using R = PL_IND_RULE_TYPE;
constexpr const PL_PORT_OPS_TYPE *OPS = &PL_PORT_GENERIC_OPS;
constexpr int8_t COPY = PL_PORT_COPY;

#define ON(type, ...) {.bType = (type), .sValue = PL_ANY_VALUE, .aeAct = {__VA_ARGS__}, .cOffKind = COPY}
#define ON_VALUE(type, value, ...) {.bType = (type), .sValue = (value), .aeAct = {__VA_ARGS__}, .cOffKind = COPY}
#define UNKNOWN_VALUE(type, text) {.bType = (type), .sValue = PL_ANY_VALUE, .pcUnknownValue = (text), .cOffKind = COPY}
#define QUIET_TYPES(first, last) {.bType = (first), .sValue = PL_ANY_VALUE, .cOffKind = COPY, .bTypeLast = (last)}

// ---- PON ----

// The ONT states a port knows (below 14, the XGS-PON ports below 23) and the further types it
// takes without acting (from 5 to 17, the XGS-PON line to 20).
#define PON_RULES(ont_last, quiet_last)                                                                       \
  ON(0, PL_ACT_READY),                                                                                        \
      {.bType = 1, .sValue = 0, .cOffKind = COPY, .bValueLast = (ont_last)},                                  \
      UNKNOWN_VALUE(1, "unknown GPON_IND_ONT_STATUS <%d>"), ON_VALUE(2, PL_LINK_DOWN, PL_ACT_DOWN),           \
      ON_VALUE(2, 0), ON_VALUE(2, 1), ON_VALUE(2, PL_LINK_UP, PL_ACT_UP, PL_ACT_RATE_SPEED),                  \
      UNKNOWN_VALUE(2, "unknown GPON_IND_LINK_STATUS <%d>"), ON(3, PL_ACT_TERM),                             \
      ON_VALUE(4, PL_DEVICE_REMOVED, PL_ACT_DOWN), ON_VALUE(4, PL_DEVICE_PRESENT),                           \
      UNKNOWN_VALUE(4, "unknown GPON_IND_DEVICE_STATUS <%d>"), QUIET_TYPES(5, (quiet_last))

constexpr R GPON[] = {PON_RULES(13, 17)};
constexpr R XGSPON_SFP[] = {PON_RULES(22, 17)};
constexpr R XGSPON[] = {PON_RULES(22, 20)};

// ---- G.hn ----

constexpr size_t GHN_RATE_AT = 16;
struct GHN_PORT {
  uint64_t qwDown, qwUp;
};
GHN_PORT g_ghn;

void ghn_open(uint8_t line) {
  g_ghn = {};
  pl_common_send_req(PL_MEDIUM_GHN, IPC_HAL_CTRL, line, 0, PL_REQ_OPEN);
}

// kbit/s times 1000 in 64 bits: no wrap above 4,294,967 kbit/s.
uint64_t ghn_rate(const uint8_t *ind) { return uint64_t{get_le32(pl_ind_at(ind, GHN_RATE_AT))} * 1000; }

// Types 12 and 13: the downstream or upstream rate is kept, both kept rates go to the callback.
template <uint64_t GHN_PORT::*RATE>
bool ghn_kept_rate(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &cb) {
  g_ghn.*RATE = ghn_rate(ind);
  cb.rate(g_ghn.qwDown, g_ghn.qwUp);
  return true;
}

constexpr R GHN[] = {
    ON(0, PL_ACT_READY),
    ON(3, PL_ACT_TERM),
    ON_VALUE(2, PL_LINK_DOWN, PL_ACT_DOWN),
    ON_VALUE(2, 0),
    ON_VALUE(2, 1),
    ON_VALUE(2, PL_LINK_UP, PL_ACT_UP),
    UNKNOWN_VALUE(2, "unknown GHN_IND_LINK_STATUS <%d>"),
    ON_VALUE(4, PL_DEVICE_REMOVED, PL_ACT_DOWN),
    ON_VALUE(4, PL_DEVICE_PRESENT),
    UNKNOWN_VALUE(4, "unknown GHN_IND_DEVICE_STATUS <%d>"),
    {.bType = 12, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = COPY, .fpHook = ghn_kept_rate<&GHN_PORT::qwDown>,
     .bReadsTo = GHN_RATE_AT + 4},
    {.bType = 13, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = COPY, .fpHook = ghn_kept_rate<&GHN_PORT::qwUp>,
     .bReadsTo = GHN_RATE_AT + 4},
    ON(1),
    QUIET_TYPES(5, 9),
    ON(11),
};

// ---- copper, E1, telephony, RPF ----

constexpr R CU[] = {
    ON(0, PL_ACT_READY),
    ON(1, PL_ACT_TERM),
    ON(2, PL_ACT_UP),
    ON(3, PL_ACT_DOWN),
    ON_VALUE(4, PL_DEVICE_REMOVED, PL_ACT_REMOVED),
    ON_VALUE(4, PL_DEVICE_PRESENT),
    UNKNOWN_VALUE(4, "unknown CU_IND_DEVICE_STATUS <%d>"),
};

constexpr R E1[] = {ON(0, PL_ACT_READY, PL_ACT_UP), ON(1, PL_ACT_TERM), QUIET_TYPES(2, 3)};
constexpr R TEL[] = {ON(0, PL_ACT_READY, PL_ACT_UP), ON(1, PL_ACT_TERM)};

// ---- meters ----

#define OPM_RULES                                                                                             \
  ON(0, PL_ACT_READY), ON(1, PL_ACT_TERM), ON_VALUE(2, PL_DEVICE_REMOVED, PL_ACT_REMOVED),                   \
      ON_VALUE(2, PL_DEVICE_PRESENT, PL_ACT_UP), UNKNOWN_VALUE(2, "unknown OPM_IND_DEVICE_STATUS <%d>")

constexpr R OPM[] = {OPM_RULES};

// The internal meter's u32 at 99 goes to the menu reversed, whatever the device status.
constexpr PL_FIELD_TYPE OPM_FIELD = {99, 4};
constexpr R OPM_INT[] = {
    {.bType = 0, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = COPY},
    ON(1, PL_ACT_TERM),
    {.bType = 2, .sValue = PL_DEVICE_REMOVED, .aeAct = {PL_ACT_REMOVED}, .cOffKind = COPY, .atSwap = {OPM_FIELD}},
    {.bType = 2, .sValue = PL_DEVICE_PRESENT, .aeAct = {PL_ACT_UP}, .cOffKind = COPY, .atSwap = {OPM_FIELD}},
    {.bType = 2, .sValue = PL_ANY_VALUE, .pcUnknownValue = "unknown OPM_IND_DEVICE_STATUS <%d>", .cOffKind = COPY,
     .atSwap = {OPM_FIELD}},
    ON(3, PL_ACT_DOWN_KEEP),
    QUIET_TYPES(4, 8),
};

constexpr R RAVELL[] = {
    ON(0, PL_ACT_READY),
    ON(1, PL_ACT_TERM),
    ON_VALUE(2, PL_DEVICE_REMOVED, PL_ACT_REMOVED),
    {.bType = 2, .sValue = PL_DEVICE_PRESENT, .aeAct = {PL_ACT_UP}, .cOffKind = COPY, .atSwap = {{99, 4}}},
    UNKNOWN_VALUE(2, "unknown RAVELL_IND_DEVICE_STATUS <%d>"),
    {.bType = 3, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_DOWN_KEEP}, .cOffKind = COPY, .atSwap = {{17, 2}, {69, 2}}},
};

}  // namespace

#define PORT(line, tag, medium, rules) {(line), (tag), true, (medium), OPS, (rules), std::size(rules), PL_COPY_ALWAYS}

const PL_PORT_FAMILY_TYPE PL_PORT_GPON_SFP1 = PORT(PL_GPON_SFP1, "PL_GPON_SFP1", PL_MEDIUM_GPON, GPON);
const PL_PORT_FAMILY_TYPE PL_PORT_GPON_SFP3 = PORT(PL_GPON_SFP3, "PL_GPON_SFP3", PL_MEDIUM_GPON, GPON);
const PL_PORT_FAMILY_TYPE PL_PORT_XGSPON = PORT(PL_XGSPON, "PL_XGSPON", PL_MEDIUM_GPON, XGSPON);
const PL_PORT_FAMILY_TYPE PL_PORT_XGSPON_SFP1 = PORT(PL_XGSPON_SFP1, "PL_XGSPON_SFP1", PL_MEDIUM_GPON, XGSPON_SFP);
const PL_PORT_FAMILY_TYPE PL_PORT_GHN_SFP1 = {PL_GHN_SFP1, "PL_GHN_SFP1", true,    PL_MEDIUM_GHN, OPS,
                                              GHN,         std::size(GHN), PL_COPY_ALWAYS, nullptr,       false,
                                              nullptr,     ghn_open};
const PL_PORT_FAMILY_TYPE PL_PORT_CU = PORT(PL_CU, "PL_CU", PL_MEDIUM_CU, CU);
const PL_PORT_FAMILY_TYPE PL_PORT_E1 = PORT(PL_E1, "PL_E1", PL_MEDIUM_E1, E1);
const PL_PORT_FAMILY_TYPE PL_PORT_TEL = PORT(PL_TEL, "PL_TEL", PL_MEDIUM_TEL, TEL);
const PL_PORT_FAMILY_TYPE PL_PORT_RPF = PORT(PL_RPF, "PL_RPF", PL_MEDIUM_RPF, TEL);
const PL_PORT_FAMILY_TYPE PL_PORT_OPM = PORT(PL_OPM, "PL_OPM", PL_MEDIUM_OPM, OPM);
const PL_PORT_FAMILY_TYPE PL_PORT_OPM_SFP1 = PORT(PL_OPM_SFP1, "PL_OPM_SFP1", PL_MEDIUM_OPM, OPM);
const PL_PORT_FAMILY_TYPE PL_PORT_OPM_SFP2 = PORT(PL_OPM_SFP2, "PL_OPM_SFP2", PL_MEDIUM_OPM, OPM);
const PL_PORT_FAMILY_TYPE PL_PORT_OPM_INT = PORT(PL_OPM_INT, "PL_OPM_INT", PL_MEDIUM_OPM, OPM_INT);
const PL_PORT_FAMILY_TYPE PL_PORT_RAVELL = PORT(PL_RAVELL, "PL_RAVELL", PL_MEDIUM_RAVELL, RAVELL);
const PL_PORT_FAMILY_TYPE PL_PORT_FMS = PORT(PL_FMS, "PL_FMS", PL_MEDIUM_FMS, OPM);
const PL_PORT_FAMILY_TYPE PL_PORT_CAL = PORT(PL_CAL, "PL_CAL", PL_MEDIUM_CAL, OPM);
