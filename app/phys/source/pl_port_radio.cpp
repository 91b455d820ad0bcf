// The SHDSL line, the two WLAN lines, the two Bluetooth lines and the USB mobile-radio modem.
//
// SHDSL sums the rates of up to four wire pairs (little-endian u16 kbit/s each) and re-opens a line
// that reports line down without having come up. The WLAN and mobile-radio indications carry their
// fields big-endian; the menu copy gets the rule's fields reversed. The WLAN line learns the network
// its control program joined into pl_ctrl's own configuration copy.
#include <cstring>
#include <iterator>

#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/process_table.h"
#include "phys/source/pl_port.h"

namespace {

using R = PL_IND_RULE_TYPE;
// Every family at the end of the file uses the generic operations, so each line's behaviour comes
// only from its rule table, its hooks and the start and open slots.
constexpr const PL_PORT_OPS_TYPE *OPS = &PL_PORT_GENERIC_OPS;
constexpr int8_t COPY = PL_PORT_COPY;

// ---- SHDSL ----

constexpr uint8_t SHDSL_PAIR_RATE = 61, SHDSL_CLOSED = 71, SHDSL_READY = 72, SHDSL_LINE_UP = 81,
                  SHDSL_LINE_DOWN = 82;
// Offsets into an SHDSL pair-rate indication: the pair index is at 17, its state at 18 and a
// little-endian u16 rate at 21..22. The rule's bReadsTo of 23 covers the last byte read.
constexpr size_t PAIR_AT = 17, PAIR_STATE_AT = 18, PAIR_RATE_AT = 21;
constexpr uint8_t PAIR_STATE_RATE = 3, PAIR_STATE_GONE = 5;
// A pair holding this marker adds 0 to the sum, so an unreported pair and one reported as 0 kbit/s
// give the same total.
constexpr uint16_t PAIR_NOT_REPORTED = 0xFFFF;
// The system information goes into the open request's body bytes from 132 on.
constexpr size_t SHDSL_SYS_INFO_AT = 132;

// SHDSL state shared by start, open and the three hooks. There is one instance, so these functions
// handle one SHDSL line at a time.
struct SHDSL_PORT {
  uint16_t awPairRate[4];
  uint8_t boLineUp;
};
SHDSL_PORT g_shdsl;

// Marks all four pairs as unreported, so a rate from before a reopen or a line down is no longer
// summed.
void pairs_not_reported() {
  for (uint16_t &r : g_shdsl.awPairRate) r = PAIR_NOT_REPORTED;
}

// Puts the state in a known form before any indication arrives: no pair rates and the line not up.
// The line argument is not used.
void shdsl_start(uint8_t) {
  pairs_not_reported();
  g_shdsl.boLineUp = 0;
}

// Builds and sends the open request to the HAL control process. If sending fails, the message is
// released here. If no message could be created, nothing is sent, but the pair rates are still
// cleared.
void shdsl_open(uint8_t line) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_PL_XDSL_REQ, PL_MEDIA[PL_MEDIUM_XDSL].wReqBody);
  if (m != nullptr) {
    m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
    m->tCtrl.ePhysicLineId = line;
    uint8_t *b = msg_bytes(m);
    b[PL_REQ_EVENT_AT] = PL_REQ_OPEN;
    pl_common_set_xdsl_sys_info(&ptAllConf->tDeviceConfig, reinterpret_cast<PL_SYS_INFO_TYPE *>(b + SHDSL_SYS_INFO_AT));
    if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
  }
  pairs_not_reported();
}

// Stores or clears one pair's rate, then reports the sum of all reported pairs in both directions,
// in bit/s. Example: pairs 0 and 1 report 2048 and 1024 and pairs 2 and 3 are unreported, so the
// sum is 3072 and the hook calls rate(3072000, 3072000).
bool shdsl_pair_rate(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t,
                     const PL_PORT_CB_TYPE &cb) {
  const uint8_t pair = *pl_ind_at(ind, PAIR_AT);
  const uint8_t state = *pl_ind_at(ind, PAIR_STATE_AT);
  // A pair index of 4 or more changes nothing, but the current sum is still reported.
  if (pair < std::size(g_shdsl.awPairRate)) {
    if (state == PAIR_STATE_RATE) g_shdsl.awPairRate[pair] = get_le16(pl_ind_at(ind, PAIR_RATE_AT));
    // Any state other than 3 or 5 leaves the stored rate as it was.
    if (state == PAIR_STATE_GONE) g_shdsl.awPairRate[pair] = PAIR_NOT_REPORTED;
  }
  uint64_t sum = 0;
  // The sum is held in 64 bits, and the multiplication by 1000 that follows is done in that width
  // too.
  for (uint16_t r : g_shdsl.awPairRate) sum += r == PAIR_NOT_REPORTED ? 0 : r;
  cb.rate(sum * 1000, sum * 1000);
  return true;
}

// Records that the line came up. This is what makes the next line-down report a real down instead
// of a reopen.
bool shdsl_line_up(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *, size_t, const PL_PORT_CB_TYPE &) {
  g_shdsl.boLineUp = 1;
  return true;
}

// A line that was up goes down; one that never came up is opened again.
bool shdsl_line_down(const PL_PORT_FAMILY_TYPE &, uint8_t line, const uint8_t *, size_t,
                     const PL_PORT_CB_TYPE &cb) {
  // The line was up: the pair rates and the flag are cleared, and the down callback is called.
  if (g_shdsl.boLineUp != 0) {
    pairs_not_reported();
    g_shdsl.boLineUp = 0;
    cb.down(1);
  } else {
    // The line never came up: the open request is sent again for the same line, and no down
    // callback is made.
    shdsl_open(line);
  }
  return true;
}

// SHDSL rules by indication type: the pair rate (61) and line down (82) run hooks, closed (71)
// terminates, ready (72) readies, and line up (81) both marks the line up and runs its hook.
constexpr R SHDSL[] = {
    {.bType = SHDSL_PAIR_RATE, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = COPY,
     .fpHook = shdsl_pair_rate, .bReadsTo = PAIR_RATE_AT + 2},
    {.bType = SHDSL_CLOSED, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_TERM}, .cOffKind = COPY},
    {.bType = SHDSL_READY, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = COPY},
    // The line-up report goes to the menu only for a line of the multi-VL mode, which this system
    // does not run.
    {.bType = SHDSL_LINE_UP, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_UP, PL_ACT_HOOK}, .cOffKind = PL_NO_COPY,
     .fpHook = shdsl_line_up},
    {.bType = SHDSL_LINE_DOWN, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = COPY,
     .fpHook = shdsl_line_down},
};

// ---- WLAN ----

// The rate: a prefix-style value at 98..102; the menu gets its mantissa and three u16 reversed.
constexpr PL_RATE_FIELDS_TYPE WLAN_RATE = {PL_RATE_PREFIX_STYLE, 98, 98};
// Shared by the link-up rule and the type-8 rule, so both kinds of menu copy get the same fields
// reversed.
#define WLAN_RATE_SWAPS {{99, 4}, {96, 2}, {105, 2}, {107, 2}}
// A type-1 (link-status) rule for one value. Given no actions, as for values 0 and 1, it only
// copies the indication.
#define WLAN_LINK(value, ...) \
  {.bType = 1, .sValue = (value), .aeAct = {__VA_ARGS__}, .cOffKind = COPY}
// A type-7 error rule for one cause. It attaches the cause's name as a note and takes the line
// down with PL_ACT_DOWN_KEEP.
#define WLAN_ERROR(value, name) \
  {.bType = 7, .sValue = (value), .pcNote = "-> ERROR <" name ">", .aeAct = {PL_ACT_DOWN_KEEP}, .cOffKind = COPY}

// Network learnt by the control program: SSID and key into the WLAN network item, WPS off.
constexpr size_t LEARNT_SSID_AT = 16, LEARNT_KEY_AT = 49, LEARNT_END = 90;
// Layout of the WLAN network item: a 33-byte SSID at 0, a 41-byte key at 33, and the WPS flag at
// byte 80.
constexpr size_t NW_SSID_AT = 0, NW_SSID_SIZE = 33, NW_KEY_AT = 33, NW_KEY_SIZE = 41, NW_WPS_AT = 80;
// This ties the two layouts together: the learnt SSID field (16..48) and key field (49..89) have
// exactly the item's sizes. So each memcpy takes a whole field and reads nothing past byte 90, the
// rule's bReadsTo.
static_assert(LEARNT_KEY_AT - LEARNT_SSID_AT == NW_SSID_SIZE && LEARNT_END - LEARNT_KEY_AT == NW_KEY_SIZE);

// Writes the learnt network straight into the WLAN item of the shared configuration. Only the WLAN
// table has this rule, so the internal WLAN line never changes the item.
bool wlan_learnt(const PL_PORT_FAMILY_TYPE &, uint8_t, const uint8_t *ind, size_t, const PL_PORT_CB_TYPE &) {
  uint8_t *nw = ptAllConf->tWlanNw;
  memcpy(nw + NW_SSID_AT, pl_ind_at(ind, LEARNT_SSID_AT), NW_SSID_SIZE);
  memcpy(nw + NW_KEY_AT, pl_ind_at(ind, LEARNT_KEY_AT), NW_KEY_SIZE);
  // WPS is switched off in the item whenever a network has been learnt.
  nw[NW_WPS_AT] = 0;
  return true;
}

// Rules common to both WLAN lines. For types 1, 4 and 7, the rules for specific values come before
// a PL_ANY_VALUE rule that logs the unknown value through its format string. Types 3, 6 and 9 are
// only copied, type 5 is copied with seven fields reversed, and type 8 updates the rate without
// bringing the line up.
#define WLAN_COMMON                                                                                             \
  {.bType = 0, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = COPY},                            \
      WLAN_LINK(PL_LINK_DOWN, PL_ACT_DOWN), WLAN_LINK(0), WLAN_LINK(1),                                       \
      {.bType = 1, .sValue = PL_LINK_UP, .aeAct = {PL_ACT_UP, PL_ACT_RATE_FIELDS}, .cOffKind = COPY,          \
       .atSwap = WLAN_RATE_SWAPS},                                                                            \
      {.bType = 1, .sValue = PL_ANY_VALUE, .pcUnknownValue = "unknown WLAN_IND_LINK_STATUS <%d>", .cOffKind = COPY}, \
      {.bType = 2, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_TERM}, .cOffKind = COPY},                         \
      {.bType = 3, .sValue = PL_ANY_VALUE, .cOffKind = COPY},                                                 \
      {.bType = 6, .sValue = PL_ANY_VALUE, .cOffKind = COPY},                                                 \
      {.bType = 9, .sValue = PL_ANY_VALUE, .cOffKind = COPY},                                                 \
      {.bType = 4, .sValue = PL_DEVICE_REMOVED, .aeAct = {PL_ACT_REMOVED}, .cOffKind = COPY},                 \
      {.bType = 4, .sValue = PL_DEVICE_PRESENT, .cOffKind = COPY},                                            \
      {.bType = 4, .sValue = PL_ANY_VALUE, .pcUnknownValue = "unknown WLAN_IND_DEVICE_STATUS <%d>", .cOffKind = COPY}, \
      {.bType = 5, .sValue = PL_ANY_VALUE, .cOffKind = COPY,                                                  \
       .atSwap = {{16, 2}, {18, 2}, {54, 2}, {102, 2}, {124, 2}, {126, 2}, {118, 4}}},                        \
      WLAN_ERROR(0, "WLAN_ERROR_NONE"), WLAN_ERROR(1, "WLAN_ERROR_PASSWORD"), WLAN_ERROR(2, "WLAN_ERROR_TIMEOUT"), \
      WLAN_ERROR(3, "WLAN_ERROR_EXT_WORKER_START"), WLAN_ERROR(4, "WLAN_ERROR_EXT_WORKER_STOP"),              \
      WLAN_ERROR(5, "WLAN_ERROR_AUTHENTICATION_NOT_SUPPORTED"),                                               \
      {.bType = 7, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_DOWN_KEEP},                                       \
       .pcUnknownValue = "-> ERROR (unknown cause <%d>)", .cOffKind = COPY},                                  \
      {.bType = 8, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_RATE_FIELDS}, .cOffKind = COPY, .atSwap = WLAN_RATE_SWAPS}

// The external WLAN line: the common rules plus type 10, the network learnt by the control
// program.
constexpr R WLAN[] = {
    WLAN_COMMON,
    {.bType = 10, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_HOOK}, .cOffKind = COPY, .fpHook = wlan_learnt,
     .bReadsTo = LEARNT_END},
};
// The internal WLAN line has only the common rules, so it ignores type 10 indications for the
// configuration.
constexpr R WLAN_INT[] = {WLAN_COMMON};

// ---- Bluetooth ----

#define BT_ERRORS                                                                                              \
  {.bType = 4, .sValue = 0, .pcNote = "-> ERROR <BLUETOOTH_ERROR_NONE>", .aeAct = {PL_ACT_DOWN_KEEP}, .cOffKind = COPY}, \
      {.bType = 4, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_DOWN_KEEP},                                       \
       .pcUnknownValue = "-> ERROR (unknown cause <%d>)", .cOffKind = COPY},                                  \
      {.bType = 3, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_TERM}, .cOffKind = COPY},                         \
      {.bType = 5, .sValue = PL_ANY_VALUE, .cOffKind = COPY, .bTypeLast = 8}

// Both Bluetooth families start by writing the BlueZ configuration for their line.
void bluetooth_start(uint8_t line) { pl_common_write_bluez_configuration(line); }

// On this line, the ready indication (type 0) also brings the line up. BT_ERRORS adds type 4
// errors, type 3 termination, and a plain copy for types 5 through 8.
constexpr R BLUETOOTH[] = {
    {.bType = 0, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY, PL_ACT_UP}, .cOffKind = COPY},
    BT_ERRORS,
};
// On the USB variant, type 0 only readies the port. Device status (type 1) brings the line up on
// value 1, removes it on 0, and only copies value 2.
constexpr R BLUETOOTH_USB[] = {
    {.bType = 0, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = COPY},
    {.bType = 1, .sValue = 1, .aeAct = {PL_ACT_UP}, .cOffKind = COPY},
    {.bType = 1, .sValue = 0, .aeAct = {PL_ACT_REMOVED}, .cOffKind = COPY},
    {.bType = 1, .sValue = 2, .cOffKind = COPY},
    {.bType = 1, .sValue = PL_ANY_VALUE, .pcUnknownValue = "unknown BLUETOOTH_IND_DEVICE_STATUS <%d>",
     .cOffKind = COPY},
    BT_ERRORS,
};

// ---- mobile radio ----

// Rates in kbit/s, downstream at 180, upstream at 176.
constexpr PL_RATE_FIELDS_TYPE LTE_RATE = {PL_RATE_BE32_KBIT, 180, 176};
// A type-8 SIM error rule: it attaches the cause's name as a note and takes the line down with
// PL_ACT_DOWN_KEEP.
#define LTE_SIM(value, name) \
  {.bType = 8, .sValue = (value), .pcNote = "-> ERROR <" name ">", .aeAct = {PL_ACT_DOWN_KEEP}, .cOffKind = COPY}

// Modem state 3 brings the line up, and values 0..4 (bValueLast) are otherwise only copied. The
// type-7 rule reverses the same two fields at 176 and 180 that LTE_RATE reads as big-endian
// kbit/s.
constexpr R MOBILE_RADIO[] = {
    {.bType = 0, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_READY}, .cOffKind = COPY},
    {.bType = 1, .sValue = 3, .aeAct = {PL_ACT_UP}, .cOffKind = COPY},
    {.bType = 1, .sValue = 0, .cOffKind = COPY, .bValueLast = 4},
    {.bType = 1, .sValue = PL_ANY_VALUE, .pcUnknownValue = "unknown LTE_IND_MODEM_STATE <%d>", .cOffKind = COPY},
    {.bType = 2, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_TERM}, .cOffKind = COPY},
    {.bType = 3, .sValue = PL_DEVICE_REMOVED, .aeAct = {PL_ACT_REMOVED}, .cOffKind = COPY},
    {.bType = 3, .sValue = PL_DEVICE_PRESENT, .cOffKind = COPY},
    {.bType = 3, .sValue = PL_ANY_VALUE, .pcUnknownValue = "unknown LTE_IND_DEVICE_STATUS <%d>", .cOffKind = COPY},
    {.bType = 4, .sValue = PL_ANY_VALUE, .cOffKind = COPY, .atSwap = {{17, 2}, {19, 2}, {21, 2}}},
    {.bType = 5, .sValue = PL_ANY_VALUE, .cOffKind = COPY, .atSwap = {{37, 2}, {39, 2}, {42, 2}, {44, 2}}},
    {.bType = 6, .sValue = PL_ANY_VALUE, .cOffKind = COPY, .atSwap = {{16, 2}, {18, 2}, {20, 2}, {22, 4}}},
    {.bType = 7, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_RATE_FIELDS}, .cOffKind = COPY,
     .atSwap = {{176, 4}, {180, 4}}},
    LTE_SIM(0, "NONE"), LTE_SIM(1, "NO_SIM"), LTE_SIM(2, "WRONG_PIN"),
    {.bType = 8, .sValue = PL_ANY_VALUE, .aeAct = {PL_ACT_DOWN_KEEP}, .pcUnknownValue = "-> ERROR (unknown cause <%d>)",
     .cOffKind = COPY},
};

}  // namespace

// SHDSL copies every indication, has no rate fields, and fills the two operation slots after them
// with shdsl_start and shdsl_open.
const PL_PORT_FAMILY_TYPE PL_PORT_SHDSL = {PL_SHDSL,       "PL_SHDSL",  true,  PL_MEDIUM_XDSL,
                                           OPS,            SHDSL,       std::size(SHDSL), PL_COPY_ALWAYS,
                                           nullptr,        true,        shdsl_start,      shdsl_open};
// The two WLAN families differ only in their tag and rule table. Both read their rate through
// WLAN_RATE.
const PL_PORT_FAMILY_TYPE PL_PORT_WLAN = {PL_WLAN, "PL_WLAN", true, PL_MEDIUM_WLAN, OPS, WLAN, std::size(WLAN),
                                          PL_COPY_ALWAYS, &WLAN_RATE};
const PL_PORT_FAMILY_TYPE PL_PORT_WLAN_INT = {PL_WLAN_INT, "pl_wlan_int", true, PL_MEDIUM_WLAN, OPS, WLAN_INT,
                                              std::size(WLAN_INT), PL_COPY_ALWAYS, &WLAN_RATE};
// The Bluetooth families have no rate fields, and only a start operation.
const PL_PORT_FAMILY_TYPE PL_PORT_BLUETOOTH = {PL_BLUETOOTH, "pl_bluetooth", true, PL_MEDIUM_BLUETOOTH, OPS,
                                               BLUETOOTH, std::size(BLUETOOTH), PL_COPY_ALWAYS, nullptr, false,
                                               bluetooth_start};
const PL_PORT_FAMILY_TYPE PL_PORT_BLUETOOTH_USB = {PL_BLUETOOTH_USB, "pl_bluetooth_usb", true, PL_MEDIUM_BLUETOOTH,
                                                   OPS, BLUETOOTH_USB, std::size(BLUETOOTH_USB), PL_COPY_ALWAYS,
                                                   nullptr, false, bluetooth_start};
// The mobile-radio line takes its rates from LTE_RATE and has no start or open operation.
const PL_PORT_FAMILY_TYPE PL_PORT_USB_MOBILE_RADIO = {PL_USB_MOBILE_RADIO, "PL_USB_MOBILE_RADIO", true,
                                                      PL_MEDIUM_MOBILE_RADIO, OPS, MOBILE_RADIO,
                                                      std::size(MOBILE_RADIO), PL_COPY_ALWAYS, &LTE_RATE};
