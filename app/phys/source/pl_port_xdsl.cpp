// The xDSL port (line 0): the open request made from the selected access profile, and three
// sub-handlers, one for each line mode the modem may run (ADSL, a single VDSL or G.fast line, bonded
// VDSL over two pairs). A line-mode report (type 3) chooses the sub-handler; the chosen one turns
// the other indications into callbacks, registers the line for line traces and checks the rates
// and counters against the profile's thresholds. Its verdicts reach the menu before the copy of the
// indication that caused them.
//
// Each sub-handler is a rule table run by the one generic routine; the checks are the rules' hooks.
// The indication's rate and counter fields are little-endian; the thresholds are u32 in the
// configuration's order.
#include "phys/source/pl_port_xdsl.h"

#include <cstring>
#include <iterator>

#include "common_lib/configuration/source/predicates.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/process_table.h"
#include "phys/source/pl_port.h"

namespace {

// ---- the access profile ----
constexpr size_t AP_ENTRY_MODE_AT = 1;     // + 2 i: line-mode code of entry i
// Example: a switch byte of 4 sets bit 2, so the entry counts. A byte of 2 sets neither bit, which
// ends the entry loop in xdsl_open.
constexpr size_t AP_ENTRY_SWITCH_AT = 2;   // + 2 i: the entry counts with bit 0 or 2
constexpr uint8_t AP_ENTRY_SWITCH_MASK = 5;
constexpr size_t AP_CHIPSET_ADSL_AT = 8, AP_BONDING_AT = 9, AP_CHIPSET_VDSL_AT = 10, AP_CHIPSET_GFAST_AT = 12;
// The mode byte is sent in the open request as a u32. Values 3..5 also make vdsl_rates report its
// rates in swapped order.
constexpr size_t AP_MODE_AT = 14;
constexpr size_t HW_BASIS_PLATFORM_AT = 3;  // of the hardware-basis configuration item

// Gives the selected access profile as raw bytes, read through the AP_* offsets.
const uint8_t *profile() { return reinterpret_cast<const uint8_t *>(pl_common_access_profile()); }

// ---- the open request ----
constexpr size_t REQ_MODE_AT = 17;           // u32
// The request body holds the system information at 21, the entry count at 85, and up to two
// 110-byte entries from 86.
constexpr size_t REQ_SYS_INFO_AT = 21;
constexpr size_t REQ_NOF_ENTRIES_AT = 85;
constexpr size_t REQ_ENTRY_AT = 86, REQ_ENTRY_SIZE = 110;  // {u32 access, u32 platform, 102 bytes 0}
constexpr uint8_t MAX_ENTRIES = 2;
// 86 + 2 × 110 = 306 bytes must fit in the header plus 295 body bytes, so both entries always fit
// in the request.
static_assert(REQ_ENTRY_AT + MAX_ENTRIES * REQ_ENTRY_SIZE <= LX_MSG_HEADER_SIZE + 295);
constexpr uint32_t PLATFORM_COPPER = 16;

// ---- the indications ----
constexpr uint8_t IND_PORT_READY = 8, IND_TAKE_DOWN = 9, IND_LINE_MODE = 3;
constexpr uint8_t IND_ADSL_RATES = 11, IND_ADSL_COUNTERS = 13, IND_ADSL_DOWN = 17, IND_ADSL_UP = 18;
constexpr uint8_t IND_VDSL_RATES = 34, IND_VDSL_DOWN = 37, IND_VDSL_UP = 38, IND_VDSL_LINE = 39,
                  IND_VDSL_COUNTERS = 41;
// The byte in a line-mode indication that holds the access code now running, which selects the
// sub-handler.
constexpr size_t IND_ACCESS_AT = 17;
// When the primary downstream rate holds this marker, both rates are read from the alternative
// fields.
constexpr uint32_t USE_ALTERNATIVE = 0xFFFFFFFB;
struct RATE_FIELDS {
  size_t alt_down, down, alt_up, up;
};
// For ADSL, the upstream rate ends at byte 116, so the rule reads up to 117. For VDSL it ends at
// 152, which gives RATES_TO of 153.
constexpr RATE_FIELDS ADSL_RATE_AT = {41, 45, 109, 113};
constexpr RATE_FIELDS VDSL_RATE_AT = {67, 71, 145, 149};
// The VDSL line record is 5 bytes from 17. Its second byte, the band, picks threshold set A below
// 10 and set B from 10 on.
constexpr size_t VDSL_LINE_AT = 17, VDSL_LINE_SIZE = 5, VDSL_BAND_AT = 1;  // band: byte 18
constexpr uint8_t BAND_SET_B_FROM = 10;

// ---- thresholds (physical settings) and verdicts ----
constexpr uint32_t NOT_SET = 0xFFFFFFFD;
// A threshold of NOT_SET, or a value equal to either NOT_AVAILABLE marker, gives VERDICT_NONE.
constexpr uint32_t NOT_AVAILABLE_1 = 0xFFFFFFFE, NOT_AVAILABLE_2 = 0xFFFFFFFF;
constexpr size_t ADSL_MIN_UP_AT = 6, ADSL_MIN_DOWN_AT = 10;
// Each set holds the minimum upstream and downstream rates at +0 and +4, then four maxima at
// +8..+23. adsl_register and vdsl_register trace the first 8 bytes of their settings.
constexpr size_t VDSL_SET_A_AT = 62, VDSL_SET_B_AT = 92;
constexpr size_t SET_MIN_UP = 0, SET_MIN_DOWN = 4, SET_MAX_AT = 8;  // within a set; four maxima
constexpr uint8_t VERDICT_VIOLATED = 0, VERDICT_WITHIN = 1, VERDICT_NONE = 2;
constexpr uint8_t VERDICT_ADSL_RATES = 15, VERDICT_ADSL_COUNTERS = 14, VERDICT_VDSL_RATES = 35,
                  VERDICT_VDSL_COUNTERS = 43;
// Body bytes 0 and 1 are the verdict type and a zero byte. The verdicts follow from byte 2.
constexpr size_t VERDICT_AT = 2;  // body byte of the first verdict (message byte 17)

// Thresholds are read big-endian from the physical-settings item.
uint32_t threshold(size_t at) { return get_be32(pl_common_conf_get_phys_ip_profile() + at); }

// Strictly greater is within. Example: a threshold of 1000 with a value of 1000 is VIOLATED, and
// 1001 is WITHIN.
uint8_t check_min(uint64_t value, uint32_t thr) {
  if (thr == NOT_SET || value == NOT_AVAILABLE_1 || value == NOT_AVAILABLE_2) return VERDICT_NONE;
  return value > thr ? VERDICT_WITHIN : VERDICT_VIOLATED;
}
// Example: a maximum of 10 with a counter of 10 is WITHIN, and 11 is VIOLATED.
uint8_t check_max(uint64_t value, uint32_t thr) {
  if (thr == NOT_SET || value == NOT_AVAILABLE_1 || value == NOT_AVAILABLE_2) return VERDICT_NONE;
  return value > thr ? VERDICT_VIOLATED : VERDICT_WITHIN;
}
// VDSL rates count kbit/s in the thresholds: only an unset threshold leaves the check out.
uint8_t check_min_kbit(uint64_t bits, uint32_t thr) {
  // The value's markers are not tested here. Example: 50 000 000 bit/s is 50 000 kbit/s, which is
  // within a threshold of 40 000.
  if (thr == NOT_SET) return VERDICT_NONE;
  return bits / 1000 > thr ? VERDICT_WITHIN : VERDICT_VIOLATED;
}

// Sends one verdict message to the menu through the common helper. The body is zeroed first, so
// unused bytes go out as 0.
void send_verdicts(uint8_t type, const uint8_t *verdicts, size_t n) {
  uint8_t body[LX_MSG_MAX_BODY] = {};
  body[0] = type;
  memcpy(body + VERDICT_AT, verdicts, n);
  pl_common_send_mc_ind(PL_MEDIUM_XDSL, body, PL_XDSL);
}

// The choice is made once, from the primary downstream field only. Example for ADSL: a marker at
// 45 makes both rates come from 41 and 109.
void read_rates(const uint8_t *ind, const RATE_FIELDS &at, uint32_t *down, uint32_t *up) {
  const bool alt = get_le32(pl_ind_at(ind, at.down)) == USE_ALTERNATIVE;
  *down = get_le32(pl_ind_at(ind, alt ? at.alt_down : at.down));
  *up = get_le32(pl_ind_at(ind, alt ? at.alt_up : at.up));
}

// The trace record: two u32 of the physical settings (or 0) and the kind, 0 ADSL, 1 VDSL.
void trace(uint8_t event, const uint8_t *two_words, uint32_t kind) {
  // The record's first 8 bytes are the two settings words, or zero when none are given. The kind
  // follows as a big-endian u32 at byte 8.
  uint8_t rec[PL_TRACE_RECORD_SIZE] = {};
  if (two_words != nullptr) memcpy(rec, two_words, 8);
  put_be32(rec + 8, kind);
  pl_common_send_trace_ctrl(PL_XDSL, rec, event);
}

// ---- port state ----
struct XDSL_PORT {
  // bRegAccess is the access selected when the port registered; it only feeds the bonding choice.
  // bCurAccess is the access whose sub-handler receives indications. boSubRegistered says whether
  // that sub-handler's register operation has run.
  uint8_t bRegAccess;
  uint8_t bCurAccess;
  uint8_t boSubRegistered;
};
XDSL_PORT g_port;

// The single-line VDSL state. Rate and counter verdicts are sent only while boLineUp is set, and
// the stored line record chooses the threshold set.
struct VDSL_LINE {
  uint8_t boLineUp;
  uint8_t abLine[VDSL_LINE_SIZE];
};
VDSL_LINE g_vdsl;

constexpr uint32_t NOT_REPORTED = 0xFFFFFFFF;
// The last rates and counters of one bonded pair. NOT_REPORTED counts as 0 in every sum.
struct PL_VDSL_BOND_PAIR_TYPE {
  uint32_t dwDown, dwUp;
  uint32_t adwCounter[4];
};
PL_VDSL_BOND_PAIR_TYPE g_pair[2];

// A rule's step that is a sub-handler operation.
template <void (*OPERATION)()>
bool step(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *, size_t, const PL_PORT_CB_TYPE &) {
  // Adapts a sub-handler's register or unregister operation to the hook signature. It never drops
  // the indication.
  OPERATION();
  return true;
}

// ---- ADSL ----

void adsl_register() { trace(PL_TRACE_REGISTER, pl_common_conf_get_phys_ip_profile() + ADSL_MIN_UP_AT, 0); }
void adsl_unregister() { trace(PL_TRACE_UNREGISTER, nullptr, 0); }

// Checks the downstream and upstream rates against the ADSL minima and sends the verdicts before
// passing the rates on unchanged.
bool adsl_rates(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &cb) {
  uint32_t down, up;
  read_rates(ind, ADSL_RATE_AT, &down, &up);
  const uint8_t v[] = {check_min(down, threshold(ADSL_MIN_DOWN_AT)), check_min(up, threshold(ADSL_MIN_UP_AT))};
  send_verdicts(VERDICT_ADSL_RATES, v, sizeof v);
  cb.rate(down, up);
  return true;
}

// Verdict byte (message byte) <- counter (message byte) against the maximum at settings byte.
struct COUNTER_CHECK {
  uint8_t verdict_at, counter_at, max_at;
};
// The verdict bytes 17..22 each appear once, so every slot of the six-byte verdict array is
// written.
constexpr COUNTER_CHECK ADSL_COUNTERS[] = {{20, 17, 14}, {21, 25, 18}, {22, 21, 22},
                                           {17, 29, 26}, {18, 37, 30}, {19, 33, 34}};

bool adsl_counters(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t,
                   const PL_PORT_CB_TYPE &) {
  uint8_t v[std::size(ADSL_COUNTERS)] = {};
  for (const COUNTER_CHECK &c : ADSL_COUNTERS) {
    v[c.verdict_at - 17] = check_max(get_le32(pl_ind_at(ind, c.counter_at)), threshold(c.max_at));
  }
  send_verdicts(VERDICT_ADSL_COUNTERS, v, sizeof v);
  return true;
}

// ---- VDSL, a single line ----

void vdsl_register() { trace(PL_TRACE_REGISTER, pl_common_conf_get_phys_ip_profile() + VDSL_SET_A_AT, 1); }
// vdsl_down and take-down call this, and so does line_mode when it switches away from the VDSL
// sub-handler.
void vdsl_unregister() {
  // Copper tests keep the line registered.
  if (pl_common_selected_access() != AP_ACCESS_COPPER_TESTS) trace(PL_TRACE_UNREGISTER, nullptr, 1);
}

size_t vdsl_set() { return g_vdsl.abLine[VDSL_BAND_AT] < BAND_SET_B_FROM ? VDSL_SET_A_AT : VDSL_SET_B_AT; }

// The four counters in the order of the maxima N0..N3.
constexpr uint8_t VDSL_COUNTER_AT[4] = {21, 17, 33, 29};

// The verdicts use the kbit threshold check and the set chosen by the last line record. The rate
// callback receives up and down in swapped order when the profile's mode byte is 3, 4 or 5.
bool vdsl_rates(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &cb) {
  uint32_t down, up;
  read_rates(ind, VDSL_RATE_AT, &down, &up);
  if (g_vdsl.boLineUp != 0) {
    const size_t set = vdsl_set();
    const uint8_t v[] = {check_min_kbit(down, threshold(set + SET_MIN_DOWN)),
                         check_min_kbit(up, threshold(set + SET_MIN_UP))};
    send_verdicts(VERDICT_VDSL_RATES, v, sizeof v);
  }
  const uint8_t mode = profile()[AP_MODE_AT];
  if (mode >= 3 && mode <= 5) {
    cb.rate(up, down);
  } else {
    cb.rate(down, up);
  }
  return true;
}

// Clears the line-up flag first, so that rate and counter indications arriving after the down send
// no verdicts.
bool vdsl_down(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *, size_t, const PL_PORT_CB_TYPE &) {
  g_vdsl.boLineUp = 0;
  vdsl_unregister();
  return true;
}

// The record is stored before the line counts as up, so vdsl_set already sees the new band.
bool vdsl_line(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &) {
  memcpy(g_vdsl.abLine, pl_ind_at(ind, VDSL_LINE_AT), VDSL_LINE_SIZE);
  g_vdsl.boLineUp = 1;
  return true;
}

// Example: with set B and i = 2, the maximum is read at 92 + 8 + 8 = 108.
bool vdsl_counters(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t,
                   const PL_PORT_CB_TYPE &) {
  if (g_vdsl.boLineUp == 0) return true;
  const size_t set = vdsl_set();
  uint8_t v[4];
  for (size_t i = 0; i < 4; ++i) {
    v[i] = check_max(get_le32(pl_ind_at(ind, VDSL_COUNTER_AT[i])), threshold(set + SET_MAX_AT + 4 * i));
  }
  send_verdicts(VERDICT_VDSL_COUNTERS, v, sizeof v);
  return true;
}

// ---- bonded VDSL ----

const PL_PORT_FAMILY_TYPE &bond_family();

// Marks both pairs unreported. Used as the bonded register operation and again by bond_down, so
// sums restart from zero.
void bond_register() {
  for (PL_VDSL_BOND_PAIR_TYPE &p : g_pair) {
    p.dwDown = p.dwUp = NOT_REPORTED;
    for (uint32_t &c : p.adwCounter) c = NOT_REPORTED;
  }
}

// The pair index comes from the indication's value byte. Only 0 and 1 are valid; any other index
// is logged and gives null.
PL_VDSL_BOND_PAIR_TYPE *pl_vdsl_get_line_by_pair_id(uint8_t pair) {
  if (pair < std::size(g_pair)) return &g_pair[pair];
  PORT_LOG(bond_family(), "unexpected bPairIdx<%d>", pair);
  return nullptr;
}

uint64_t reported(uint32_t v) { return v == NOT_REPORTED ? 0 : v; }
// Example: downstream rates 30 000 and NOT_REPORTED sum to 30 000.
uint64_t sum(uint32_t PL_VDSL_BOND_PAIR_TYPE::*field) { return reported(g_pair[0].*field) + reported(g_pair[1].*field); }

// Minimum checks of the undivided sums against set A.
void bond_check_rates(uint64_t down, uint64_t up) {
  const uint8_t v[] = {check_min(down, threshold(VDSL_SET_A_AT + SET_MIN_DOWN)),
                       check_min(up, threshold(VDSL_SET_A_AT + SET_MIN_UP))};
  send_verdicts(VERDICT_VDSL_RATES, v, sizeof v);
}

// An unknown pair index stores nothing, but the verdicts and the rate callback still go out from
// the stored sums.
bool bond_rates(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &cb) {
  PL_VDSL_BOND_PAIR_TYPE *p = pl_vdsl_get_line_by_pair_id(*pl_ind_at(ind, PL_IND_VALUE_AT));
  if (p != nullptr) read_rates(ind, VDSL_RATE_AT, &p->dwDown, &p->dwUp);
  const uint64_t down = sum(&PL_VDSL_BOND_PAIR_TYPE::dwDown), up = sum(&PL_VDSL_BOND_PAIR_TYPE::dwUp);
  bond_check_rates(down, up);
  cb.rate(down, up);
  return true;
}

// The hook runs before the down action: both pairs are cleared and NONE verdicts for the rates are
// sent.
bool bond_down(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *, size_t, const PL_PORT_CB_TYPE &) {
  bond_register();
  const uint8_t v[] = {VERDICT_NONE, VERDICT_NONE};
  send_verdicts(VERDICT_VDSL_RATES, v, sizeof v);
  return true;
}

// Stores the pair's four counters, then checks each counter's sum over both pairs against set A's
// maxima.
bool bond_counters(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t,
                   const PL_PORT_CB_TYPE &) {
  PL_VDSL_BOND_PAIR_TYPE *p = pl_vdsl_get_line_by_pair_id(*pl_ind_at(ind, PL_IND_VALUE_AT));
  if (p != nullptr) {
    for (size_t i = 0; i < 4; ++i) p->adwCounter[i] = get_le32(pl_ind_at(ind, VDSL_COUNTER_AT[i]));
  }
  uint8_t v[4];
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t s = reported(g_pair[0].adwCounter[i]) + reported(g_pair[1].adwCounter[i]);
    v[i] = check_max(s, threshold(VDSL_SET_A_AT + SET_MAX_AT + 4 * i));
  }
  send_verdicts(VERDICT_VDSL_COUNTERS, v, sizeof v);
  return true;
}

// ---- the sub-handler tables ----

using R = PL_IND_RULE_TYPE;
constexpr int8_t NONE = PL_NO_COPY;
constexpr uint8_t RATES_TO = 153;    // the upstream rate at 149..152
// Six u32 from byte 17 end at byte 40, so the counter rules read up to byte 41.
constexpr uint8_t COUNTERS_TO = 41;  // six u32 from 17

// No sub-handler rule copies its indication. Take-down unregisters before it terminates, and ADSL
// down takes the line down before it unregisters.
constexpr R ADSL[] = {
    {.bType = IND_PORT_READY, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = NONE},
    {.bType = IND_TAKE_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK, PL_ACT_TERM}, .cOffKind = NONE,
     .fpHook = step<adsl_unregister>},
    {.bType = IND_ADSL_RATES, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE, .fpHook = adsl_rates,
     .bReadsTo = 117},
    {.bType = IND_ADSL_COUNTERS, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE,
     .fpHook = adsl_counters, .bReadsTo = COUNTERS_TO},
    {.bType = IND_ADSL_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_DOWN, PL_ACT_HOOK}, .cOffKind = NONE,
     .fpHook = step<adsl_unregister>},
    {.bType = IND_ADSL_UP, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_UP}, .cOffKind = NONE},
};

constexpr R VDSL[] = {
    {.bType = IND_PORT_READY, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = NONE},
    {.bType = IND_TAKE_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK, PL_ACT_TERM}, .cOffKind = NONE,
     .fpHook = step<vdsl_unregister>},
    {.bType = IND_VDSL_RATES, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE, .fpHook = vdsl_rates,
     .bReadsTo = RATES_TO},
    {.bType = IND_VDSL_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_DOWN, PL_ACT_HOOK}, .cOffKind = NONE,
     .fpHook = vdsl_down},
    {.bType = IND_VDSL_UP, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_UP}, .cOffKind = NONE},
    {.bType = IND_VDSL_LINE, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE, .fpHook = vdsl_line,
     .bReadsTo = VDSL_LINE_AT + VDSL_LINE_SIZE},
    {.bType = IND_VDSL_COUNTERS, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE,
     .fpHook = vdsl_counters, .bReadsTo = 37},
};

// Take-down only terminates, because the bonded row has no unregister operation.
constexpr R BOND[] = {
    {.bType = IND_PORT_READY, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = NONE},
    {.bType = IND_TAKE_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_TERM}, .cOffKind = NONE},
    {.bType = IND_VDSL_RATES, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE, .fpHook = bond_rates,
     .bReadsTo = RATES_TO},
    {.bType = IND_VDSL_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK, PL_ACT_DOWN}, .cOffKind = NONE,
     .fpHook = bond_down},
    {.bType = IND_VDSL_UP, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_UP}, .cOffKind = NONE},
    {.bType = IND_VDSL_COUNTERS, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = NONE,
     .fpHook = bond_counters, .bReadsTo = 37},
};

constexpr const PL_PORT_OPS_TYPE *OPS = &PL_PORT_GENERIC_OPS;
// Every sub-family reports as PL_XDSL on the xDSL medium and copies nothing itself.
#define SUB_FAMILY(tag, rules) \
  {PL_XDSL, (tag), true, PL_MEDIUM_XDSL, OPS, (rules), std::size(rules), PL_COPY_NONE, nullptr, true}
const PL_PORT_FAMILY_TYPE ADSL_FAMILY = SUB_FAMILY("PL_ADSL", ADSL);
const PL_PORT_FAMILY_TYPE VDSL_FAMILY = SUB_FAMILY("PL_VDSL", VDSL);
const PL_PORT_FAMILY_TYPE BOND_FAMILY = SUB_FAMILY("PL_VDSL_BOND", BOND);
const PL_PORT_FAMILY_TYPE &bond_family() { return BOND_FAMILY; }

// PL_XDSL_SUB_TYPE: the row of a sub-handler; an empty operation is absent.
struct PL_XDSL_SUB_TYPE {
  void (*fpRegister)();
  void (*fpUnregister)();
  const PL_PORT_FAMILY_TYPE *ptInd;
};
// sub_of indexes this array with the sub-handler id, so the rows must stay in the order ADSL,
// VDSL, bonded.
constexpr PL_XDSL_SUB_TYPE SUBS[] = {
    {adsl_register, adsl_unregister, &ADSL_FAMILY},
    {vdsl_register, vdsl_unregister, &VDSL_FAMILY},
    {bond_register, nullptr, &BOND_FAMILY},
};

const PL_XDSL_SUB_TYPE *sub_of(uint8_t access) {
  const PL_XDSL_SUB_ID id = pl_xdsl_select_instance(access);
  return id == PL_XDSL_SUB_NONE ? nullptr : &SUBS[id];
}

// ---- the port ----

const PL_PORT_FAMILY_TYPE &xdsl() { return PL_PORT_XDSL; }

// The platform of a chipset code; 0 for none (logged).
uint32_t platform_of(uint8_t chipset) {
  // Chipset 0 gives 16 and chipset 2 gives 512. Chipset 1 gives 272 or 288 depending on the
  // hardware probes, or 0 when neither probe finds anything.
  switch (chipset) {
    case 0: return 16;
    case 2: return 512;
    case 1:
      if (xmd725_bcm_available()) return 272;
      if (xmd725_bcm_v2_annex_a_available() || xmd725_bcm_v2_annex_b_available() || xmd840_xdsl_bcm_available()) {
        return 288;
      }
      PORT_LOG(xdsl(), "unsupported broadcom XMD");
      return 0;
    default:
      PORT_LOG(xdsl(), "unsupported chipset < %d >", chipset);
      return 0;
  }
}

// The access and chipset byte of a line-mode code; false for an unknown code (logged).
bool access_of(uint8_t mode, uint8_t *access, size_t *chipset_at) {
  switch (mode) {
    case 0: *access = AP_ACCESS_VDSL; *chipset_at = AP_CHIPSET_VDSL_AT; return true;
    case 1: *access = AP_ACCESS_ADSL; *chipset_at = AP_CHIPSET_ADSL_AT; return true;
    case 2: *access = AP_ACCESS_GFAST; *chipset_at = AP_CHIPSET_GFAST_AT; return true;
    default:
      PORT_LOG(xdsl(), "unsupported access < %d >", mode);
      return false;
  }
}

// The entry count is rewritten on every call, so it ends up as the index of the last entry written
// plus one.
void put_entry(uint8_t *msg, uint8_t i, uint32_t access, uint32_t platform) {
  put_be32(msg + REQ_ENTRY_AT + i * REQ_ENTRY_SIZE, access);
  put_be32(msg + REQ_ENTRY_AT + i * REQ_ENTRY_SIZE + 4, platform);
  msg[REQ_NOF_ENTRIES_AT] = static_cast<uint8_t>(i + 1);
}

// A hardware-basis or copper-test profile gives one fixed entry. Otherwise up to two entries are
// taken while their switch bits are set, and any unknown mode or chipset releases the request
// unsent. The port state is updated only for a request that was built.
void xdsl_open(uint8_t line) {
  const uint8_t *ap = profile();
  LX_MSG_TYPE *m = create_msg(MSG_CE_PL_XDSL_REQ, PL_MEDIA[PL_MEDIUM_XDSL].wReqBody);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.ePhysicLineId = line;
  uint8_t *b = msg_bytes(m);
  b[PL_REQ_EVENT_AT] = PL_REQ_OPEN;
  put_be32(b + REQ_MODE_AT, ap[AP_MODE_AT]);
  // If no entry counts, the first access stays ADSL.
  uint8_t first = AP_ACCESS_ADSL;
  if (ap[0] == AP_ACCESS_HW_BASIS) {
    put_entry(b, 0, AP_ACCESS_HW_BASIS, ptAllConf->tHwBasis[HW_BASIS_PLATFORM_AT]);
    first = AP_ACCESS_HW_BASIS;
  } else if (ap[0] == AP_ACCESS_COPPER_TESTS) {
    put_entry(b, 0, AP_ACCESS_COPPER_TESTS, PLATFORM_COPPER);
    first = AP_ACCESS_COPPER_TESTS;
  } else {
    for (uint8_t i = 0; i < MAX_ENTRIES && (ap[AP_ENTRY_SWITCH_AT + 2 * i] & AP_ENTRY_SWITCH_MASK) != 0; ++i) {
      uint8_t access;
      size_t chipset_at;
      const uint32_t platform = access_of(ap[AP_ENTRY_MODE_AT + 2 * i], &access, &chipset_at)
                                    ? platform_of(ap[chipset_at])
                                    : 0;
      if (platform == 0) {
        release_msg(&m);
        return;
      }
      put_entry(b, i, access, platform);
      if (i == 0) first = access;
    }
  }
  // A line-mode report that comes before any register operation has run will not unregister
  // anything.
  g_port.bCurAccess = first;
  g_port.boSubRegistered = 0;
  pl_common_set_xdsl_sys_info(&ptAllConf->tDeviceConfig, reinterpret_cast<PL_SYS_INFO_TYPE *>(b + REQ_SYS_INFO_AT));
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

// Records the access selected when the port registers. pl_xdsl_select_instance uses it to choose
// bonded VDSL.
void xdsl_registered(uint8_t) { g_port.bRegAccess = pl_common_selected_access(); }

// Type 3: the sub-handler of the access now running takes over (the one before it unregisters);
// the instance records the access and platform as its line information.
bool line_mode(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &cb) {
  if (g_port.boSubRegistered != 0) {
    const PL_XDSL_SUB_TYPE *old = sub_of(g_port.bCurAccess);
    if (old != nullptr && old->fpUnregister != nullptr) old->fpUnregister();
  }
  g_port.bCurAccess = *pl_ind_at(ind, IND_ACCESS_AT);
  const PL_XDSL_SUB_TYPE *now = sub_of(g_port.bCurAccess);
  if (now != nullptr && now->fpRegister != nullptr) {
    now->fpRegister();
    g_port.boSubRegistered = 1;
  }
  cb.get_instance();
  return true;
}

// Runs the indication through the current sub-handler's rule table. With no sub-handler it is
// kept. It is dropped when the sub-table dropped it.
bool sub_ind(const PL_PORT_FAMILY_TYPE &, uint8_t line, const uint8_t *ind, size_t len,
             const PL_PORT_CB_TYPE &cb) {
  const PL_XDSL_SUB_TYPE *sub = sub_of(g_port.bCurAccess);
  if (sub == nullptr) return true;
  bool dropped = false;
  pl_port_apply(cb.tCtx, *sub->ptInd, line, ind, len, &dropped);
  return !dropped;
}

// The platform id goes to the menu in the other byte order.
constexpr R XDSL[] = {
    {.bType = IND_LINE_MODE, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = PL_PORT_COPY,
     .atSwap = {{18, 2}}, .fpHook = line_mode, .bReadsTo = 20},
    {.bType = 0, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = PL_PORT_COPY, .fpHook = sub_ind,
     .bTypeLast = 255},
};

}  // namespace

// Every access other than ADSL maps to single or bonded VDSL. Example: with the profile's bonding
// byte at 1 and a registered access of VDSL, access G.fast gives the bonded sub-handler. With a
// registered bonded choice, only access VDSL gives bonded.
PL_XDSL_SUB_ID pl_xdsl_select_instance(uint8_t access) {
  switch (access) {
    case AP_ACCESS_ADSL: return PL_XDSL_SUB_ADSL;
    case AP_ACCESS_VDSL:
    case AP_ACCESS_COPPER_TESTS:
    case AP_ACCESS_GFAST:
    case AP_ACCESS_HW_BASIS: {
      const uint8_t reg = g_port.bRegAccess;
      const bool bonded = profile()[AP_BONDING_AT] == 1 &&
                          (reg == AP_ACCESS_VDSL || reg == AP_ACCESS_GFAST ||
                           (reg == AP_ACCESS_BONDED_CHOICE && access == AP_ACCESS_VDSL));
      return bonded ? PL_XDSL_SUB_BOND : PL_XDSL_SUB_VDSL;
    }
    default:
      PORT_LOG(xdsl(), "unsupported access-profile %d", access);
      return PL_XDSL_SUB_NONE;
  }
}

uint8_t pl_xdsl_current_access() { return g_port.bCurAccess; }

// The xDSL port copies every indication. Its open and registered operations are xdsl_open and
// xdsl_registered, and it has no start operation.
const PL_PORT_FAMILY_TYPE PL_PORT_XDSL = {
    PL_XDSL, "PL_XDSL", true, PL_MEDIUM_XDSL, OPS, XDSL, std::size(XDSL), PL_COPY_ALWAYS,
    nullptr, false, nullptr, xdsl_open, xdsl_registered};
