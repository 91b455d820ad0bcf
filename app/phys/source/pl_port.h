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

// What the port handler calls back; each acts on the instance whose message is being handled.
struct PL_INST_CALLBACKS_TYPE {
  void (*fpUp)();
  void (*fpDown)(uint8_t boLineLost);
  void (*fpRemoved)();
  void (*fpReady)();
  void (*fpTerm)();
  void (*fpRate)(uint64_t qwDown, uint64_t qwUp);
  PL_INST_TYPE *(*fpGetInstance)();
};

// The operations of a port, by the line of its row.
struct PL_PORT_OPS_TYPE {
  void (*fpStart)(uint8_t line);
  void (*fpOpen)(uint8_t line);
  void (*fpClose)(uint8_t line);
  void (*fpInd)(uint8_t line, const uint8_t *ind);  // ind: the indication from its byte 15
  void (*fpRegCb)(uint8_t line, const PL_INST_CALLBACKS_TYPE *cb);
  void (*fpSetService)(uint8_t line, uint8_t service);
};

// ---- indication rules ----

// The callbacks an indication leads to, in the order given.
enum PL_IND_ACT_TYPE : uint8_t {
  PL_ACT_NONE,
  PL_ACT_READY,
  PL_ACT_UP,
  PL_ACT_RATE_SPEED,  // rate callback with the speed of byte 17, both directions
  PL_ACT_RATE_ZERO,   // rate callback with 0, 0
  PL_ACT_DOWN,        // down callback with 1
  PL_ACT_REMOVED,
  PL_ACT_TERM,
};
inline constexpr int16_t PL_ANY_VALUE = -1;
inline constexpr int8_t PL_PORT_COPY = -1;  // the port's copy rule
inline constexpr unsigned PL_NOF_ACTS = 3;

struct PL_IND_RULE_TYPE {
  uint8_t bType;                     // byte 15
  int16_t sValue;                    // byte 16, PL_ANY_VALUE for every value not listed before
  const char *pcNote;                // logged first, or NULL
  PL_IND_ACT_TYPE aeAct[PL_NOF_ACTS];
  const char *pcUnknownValue;        // logged with the value ("... <%d>"), or NULL
  int8_t cOffKind;                   // PL_PORT_COPY, or the kind of an OFF copy {kind, value}
  bool boOffValue;                   // the OFF copy carries byte 16 (else 0)
};

enum PL_COPY_RULE_TYPE : uint8_t {
  PL_COPY_ALWAYS,               // the medium's menu copy of every indication
  PL_COPY_UNLESS_PHYSIC_MODE,   // not while the physical measuring mode is set
  PL_COPY_NONE,                 // only the OFF copies the rules name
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
};

// The one routine every row of the family tables runs with.
extern const PL_PORT_OPS_TYPE PL_PORT_GENERIC_OPS;

// The Ethernet ports (pl_port_eth.cpp).
extern const PL_PORT_FAMILY_TYPE PL_PORT_ETH0, PL_PORT_ETH1, PL_PORT_ETH2, PL_PORT_ETH3, PL_PORT_ETH4, PL_PORT_ETH5,
    PL_PORT_LAN4, PL_PORT_ETH_SFP3, PL_PORT_LAN_TEST, PL_PORT_INTERN_ETH, PL_PORT_USB_ETH, PL_PORT_OFF_SFP1,
    PL_PORT_OFF_SFP2;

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
