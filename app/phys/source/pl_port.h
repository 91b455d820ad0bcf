// The ports of the physical lines: the operations an instance calls, the callbacks a port calls
// back, and the family table that says what each port does.
//
// A port is one row of a family table: its line, log tag, medium (which request opens and closes
// it, which menu copy its indications get), the rules by which it turns an indication into
// callbacks, and its menu-copy rule. One generic routine (PL_PORT_GENERIC_OPS) runs every row, so a
// port of another medium is a further row with its own rules, not further code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "phys/source/pl_common.h"

struct PL_INST_TYPE;
struct PL_CTX_TYPE;

// What the port handler calls back; each acts on the instance of the line context it is given, the
// context of the indication the port handles.
struct PL_INST_CALLBACKS_TYPE {
  void (*fpUp)(PL_CTX_TYPE &ctx);
  void (*fpDown)(PL_CTX_TYPE &ctx, uint8_t boLineLost);
  void (*fpRemoved)(PL_CTX_TYPE &ctx);
  void (*fpReady)(PL_CTX_TYPE &ctx);
  void (*fpTerm)(PL_CTX_TYPE &ctx);
  void (*fpRate)(PL_CTX_TYPE &ctx, uint64_t qwDown, uint64_t qwUp);
  PL_INST_TYPE *(*fpGetInstance)(PL_CTX_TYPE &ctx);
};

// A port's callbacks bound to the context of the indication it handles.
struct PL_PORT_CB_TYPE {
  const PL_INST_CALLBACKS_TYPE &tFns;
  PL_CTX_TYPE &tCtx;
  void up() const { tFns.fpUp(tCtx); }
  void down(uint8_t boLineLost) const { tFns.fpDown(tCtx, boLineLost); }
  void removed() const { tFns.fpRemoved(tCtx); }
  void ready() const { tFns.fpReady(tCtx); }
  void term() const { tFns.fpTerm(tCtx); }
  void rate(uint64_t qwDown, uint64_t qwUp) const { tFns.fpRate(tCtx, qwDown, qwUp); }
  PL_INST_TYPE *get_instance() const { return tFns.fpGetInstance(tCtx); }
};

// The operations of a port, by the line of its row.
struct PL_PORT_OPS_TYPE {
  void (*fpStart)(uint8_t line);
  void (*fpOpen)(uint8_t line);
  void (*fpClose)(uint8_t line);
  // ind: the indication from its byte 15, len bytes of it received (the rest of the buffer reads 0);
  // the callbacks it leads to get ctx, the context of the indication
  void (*fpInd)(PL_CTX_TYPE &ctx, uint8_t line, const uint8_t *ind, size_t len);
  void (*fpRegCb)(uint8_t line, const PL_INST_CALLBACKS_TYPE *cb);
  void (*fpSetService)(uint8_t line, uint8_t service);
};

// ---- indication rules ----

// The callbacks an indication leads to, in the order given.
enum PL_IND_ACT_TYPE : uint8_t {
  PL_ACT_NONE,
  PL_ACT_READY,
  PL_ACT_UP,
  PL_ACT_RATE_SPEED,   // rate callback with the speed of byte 17, both directions
  PL_ACT_RATE_ZERO,    // rate callback with 0, 0
  PL_ACT_RATE_FIELDS,  // rate callback with the rates of the family's rate fields
  PL_ACT_DOWN,         // down callback with 1 (the line is lost)
  PL_ACT_DOWN_KEEP,    // down callback with 0
  PL_ACT_REMOVED,
  PL_ACT_TERM,
  PL_ACT_HOOK,         // the rule's own step
};
inline constexpr int16_t PL_ANY_VALUE = -1;
inline constexpr int8_t PL_PORT_COPY = -1;  // the port's copy rule
inline constexpr int8_t PL_NO_COPY = -2;    // this indication is not copied
inline constexpr unsigned PL_NOF_ACTS = 3;

// A multi-byte field of an indication (message byte offset, width 2 or 4) whose bytes are reversed
// in the menu copy: the menu reads little-endian what the port reads in the order it arrives.
struct PL_FIELD_TYPE {
  uint8_t bAt;
  uint8_t bWidth;
};
inline constexpr unsigned PL_NOF_SWAPS = 7;

struct PL_PORT_FAMILY_TYPE;
// A rule's own step, with the callbacks of the port's instance; false drops the indication (no
// further step, no menu copy).
using PL_IND_HOOK_FN = bool (*)(const PL_PORT_FAMILY_TYPE &f, uint8_t line, const uint8_t *ind, size_t len,
                                const PL_PORT_CB_TYPE &cb);

struct PL_IND_RULE_TYPE {
  uint8_t bType;                     // byte 15
  int16_t sValue;                    // byte 16, PL_ANY_VALUE for every value not listed before
  const char *pcNote;                // logged first, or NULL
  PL_IND_ACT_TYPE aeAct[PL_NOF_ACTS];
  const char *pcUnknownValue;        // logged with the value ("... <%d>") before the callbacks, or NULL
  int8_t cOffKind;                   // PL_PORT_COPY, PL_NO_COPY, or the kind of an OFF copy {kind, value}
  bool boOffValue;                   // the OFF copy carries byte 16 (else 0)
  PL_FIELD_TYPE atSwap[PL_NOF_SWAPS] = {};  // reversed in the menu copy (width 0 ends the list)
  PL_IND_HOOK_FN fpHook = nullptr;   // run at PL_ACT_HOOK
  uint8_t bReadsTo = 0;              // the hook reads the message up to this byte (exclusive)
  uint8_t bTypeLast = 0;             // the rule holds for the types bType..bTypeLast
  uint8_t bValueLast = 0;            // with sValue: the rule holds for the values sValue..bValueLast
};

enum PL_COPY_RULE_TYPE : uint8_t {
  PL_COPY_ALWAYS,               // the medium's menu copy of every indication
  PL_COPY_UNLESS_PHYSIC_MODE,   // not while the physical measuring mode is set
  PL_COPY_NONE,                 // only the OFF copies the rules name
};

// Where the rates of PL_ACT_RATE_FIELDS lie (message bytes).
enum PL_RATE_KIND_TYPE : uint8_t {
  PL_RATE_PREFIX_STYLE,  // a PREFIX_STYLE_TYPE at the downstream offset, for both directions
  PL_RATE_BE32_KBIT,     // big-endian u32 kbit/s each, times 1000
};
struct PL_RATE_FIELDS_TYPE {
  PL_RATE_KIND_TYPE eKind;
  uint8_t bDownAt;
  uint8_t bUpAt;
};

struct PL_PORT_FAMILY_TYPE {
  uint8_t ePhysicLineId;
  const char *pcTag;         // log tag of the port
  bool boTagWithLine;        // its log lines carry the source line
  PL_MEDIUM_ID eMedium;
  const PL_PORT_OPS_TYPE *ptOps;
  const PL_IND_RULE_TYPE *ptRules;
  size_t nRules;
  PL_COPY_RULE_TYPE eCopy;
  const PL_RATE_FIELDS_TYPE *ptRate = nullptr;
  bool boQuiet = false;                    // types without a rule are not logged
  void (*fpStart)(uint8_t line) = nullptr;  // the port's start (else nothing)
  void (*fpOpen)(uint8_t line) = nullptr;   // the port's open (else the medium's open request)
  void (*fpRegistered)(uint8_t line) = nullptr;  // after its callbacks were stored
};

// Runs the rules of a family on an indication without any menu copy: the callbacks (with ctx) and
// hooks of its rule, unless the indication is too short for the fields they read. Returns the rule,
// NULL when none holds; *dropped tells whether a hook dropped the indication (then no menu copy).
const PL_IND_RULE_TYPE *pl_port_apply(PL_CTX_TYPE &ctx, const PL_PORT_FAMILY_TYPE &f, uint8_t line,
                                      const uint8_t *ind, size_t len, bool *dropped);
// The menu copy of an indication by a rule: the medium's copy with the rule's fields reversed.
void pl_port_copy(const PL_PORT_FAMILY_TYPE &f, const PL_IND_RULE_TYPE *r, uint8_t line, const uint8_t *ind);
// A log line of a port, with its tag.
void pl_port_log(const PL_PORT_FAMILY_TYPE &f, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define PORT_LOG(f, ...) pl_port_log((f), __LINE__, __func__, __VA_ARGS__)

// Byte at a message offset of an indication that starts at message byte 15.
inline const uint8_t *pl_ind_at(const uint8_t *ind, size_t at) { return ind + (at - PL_IND_TYPE_AT); }

// The one routine every row of the family tables runs with.
extern const PL_PORT_OPS_TYPE PL_PORT_GENERIC_OPS;

// The Ethernet ports (pl_port_eth.cpp).
extern const PL_PORT_FAMILY_TYPE PL_PORT_ETH0, PL_PORT_ETH1, PL_PORT_ETH2, PL_PORT_ETH3, PL_PORT_ETH4, PL_PORT_ETH5,
    PL_PORT_LAN4, PL_PORT_ETH_SFP3, PL_PORT_LAN_TEST, PL_PORT_INTERN_ETH, PL_PORT_USB_ETH, PL_PORT_OFF_SFP1,
    PL_PORT_OFF_SFP2;
// The xDSL port (pl_port_xdsl.cpp).
extern const PL_PORT_FAMILY_TYPE PL_PORT_XDSL;
// SHDSL, WLAN, Bluetooth and mobile radio (pl_port_radio.cpp).
extern const PL_PORT_FAMILY_TYPE PL_PORT_SHDSL, PL_PORT_WLAN, PL_PORT_WLAN_INT, PL_PORT_BLUETOOTH,
    PL_PORT_BLUETOOTH_USB, PL_PORT_USB_MOBILE_RADIO;
// PON, G.hn, copper, E1, telephony, RPF and the meters (pl_port_meter.cpp); the fibre microscope and
// the calibration port are bound to no line.
extern const PL_PORT_FAMILY_TYPE PL_PORT_GPON_SFP1, PL_PORT_GPON_SFP3, PL_PORT_XGSPON, PL_PORT_XGSPON_SFP1,
    PL_PORT_GHN_SFP1, PL_PORT_CU, PL_PORT_E1, PL_PORT_TEL, PL_PORT_RPF, PL_PORT_OPM, PL_PORT_OPM_SFP1,
    PL_PORT_OPM_SFP2, PL_PORT_OPM_INT, PL_PORT_RAVELL, PL_PORT_FMS, PL_PORT_CAL;

// ---- the binding of LX_PL_TYPE ----

inline constexpr size_t PL_PORT_NAME_SIZE = 12;  // 11 characters and the NUL
struct PL_LINE_BINDING_TYPE {
  uint8_t ePhysicLineId;
  const char *pcPortName;                 // stored cut to 11 characters
  const PL_PORT_FAMILY_TYPE *ptFamily;    // NULL: the line has no port
  bool boSetService;                      // the creating request's service number goes to the port first
};
// One row per LX_PL_TYPE, in id order.
const PL_LINE_BINDING_TYPE *pl_line_binding(uint8_t line);

// The row of a line whose port is bound (its state is kept by the generic routine); NULL for a
// line without port.
const PL_PORT_FAMILY_TYPE *pl_port_family(uint8_t line);
