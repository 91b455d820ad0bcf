// Which chip adapter serves an access type on a modem chip platform: the open completion, the
// interface settings and the relay switches of the xDSL line controller.
#include "common_lib/configuration/source/conf_types.h"
#include "hal/process/hal_ctrl.h"
#include "hal/controllers/hw_xdsl.h"

namespace {

using OpenFn = void (*)(uint8_t *);
using IfaceFn = void (*)(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *);
using RelayFn = void (*)(uint8_t on, uint32_t access);

// One row of the dispatch table, matched on the exact access type and platform pair. Every row of
// ADAPTERS sets iface and relays, so callers use them without a null check.
struct XdslAdapter {
  uint32_t access;
  uint32_t platform;
  OpenFn open;    // nullptr: the pair has no open parameters
  OpenFn open_c;  // with a G.fast mode word above 2, when set
  IfaceFn iface;
  RelayFn relays;
};

void ltq_adsl_relays(uint8_t on, uint32_t) { on != 0 ? xdsl_ltq_adsl_relay_enable() : xdsl_ltq_adsl_relay_disable(); }
void ltq_vdsl_relays(uint8_t on, uint32_t a) {
  on != 0 ? xdsl_ltq_vdsl_relay_enable(a) : xdsl_ltq_vdsl_relay_disable(a);
}
void ltq_gfast_relays(uint8_t on, uint32_t) {
  on != 0 ? xdsl_ltq_gfast_relay_enable() : xdsl_ltq_gfast_relay_disable();
}
void bcm_adsl_relays(uint8_t on, uint32_t) { on != 0 ? xdsl_bcm_adsl_relay_enable() : xdsl_bcm_adsl_relay_disable(); }
void bcm_vdsl_relays(uint8_t on, uint32_t a) {
  on != 0 ? xdsl_bcm_vdsl_relay_enable(a) : xdsl_bcm_vdsl_relay_disable(a);
}
void sck_gfast_relays(uint8_t on, uint32_t) {
  on != 0 ? xdsl_sck_gfast_relay_enable() : xdsl_sck_gfast_relay_disable();
}

// Each access and platform pair appears once, so row order does not change the result. G.fast on
// 272 and 288 runs the bcm VDSL functions. Copper tests on 32 has no open function, so xdsl_open
// logs it. Only G.fast on 16 has a second open for the `c` parameters. G.fast on 32 is absent;
// xdsl_major_mvl_set_iface_settings maps it to 16.
constexpr XdslAdapter ADAPTERS[] = {
    {AP_ACCESS_ADSL, XDSL_PLATFORM_16, xdsl_ltq_adsl_open, nullptr, xdsl_ltq_adsl_iface_settings, ltq_adsl_relays},
    {AP_ACCESS_ADSL, XDSL_PLATFORM_272, xdsl_bcm_adsl_open, nullptr, xdsl_bcm_adsl_iface_settings, bcm_adsl_relays},
    {AP_ACCESS_ADSL, XDSL_PLATFORM_288, xdsl_bcm_adsl_open, nullptr, xdsl_bcm_adsl_iface_settings, bcm_adsl_relays},
    {AP_ACCESS_VDSL, XDSL_PLATFORM_16, xdsl_ltq_vdsl_open, nullptr, xdsl_ltq_vdsl_iface_settings, ltq_vdsl_relays},
    {AP_ACCESS_VDSL, XDSL_PLATFORM_272, xdsl_bcm_vdsl_open, nullptr, xdsl_bcm_vdsl_iface_settings, bcm_vdsl_relays},
    {AP_ACCESS_VDSL, XDSL_PLATFORM_288, xdsl_bcm_vdsl_open, nullptr, xdsl_bcm_vdsl_iface_settings, bcm_vdsl_relays},
    {AP_ACCESS_COPPER_TESTS, XDSL_PLATFORM_16, xdsl_ltq_vdsl_open, nullptr, xdsl_ltq_vdsl_iface_settings,
     ltq_vdsl_relays},
    {AP_ACCESS_COPPER_TESTS, XDSL_PLATFORM_32, nullptr, nullptr, xdsl_ltq_vdsl_iface_settings, ltq_vdsl_relays},
    {AP_ACCESS_GFAST, XDSL_PLATFORM_16, xdsl_ltq_gfast_r_open, xdsl_ltq_gfast_c_open, xdsl_ltq_gfast_iface_settings,
     ltq_gfast_relays},
    {AP_ACCESS_GFAST, XDSL_PLATFORM_272, xdsl_bcm_vdsl_open, nullptr, xdsl_bcm_vdsl_iface_settings, bcm_vdsl_relays},
    {AP_ACCESS_GFAST, XDSL_PLATFORM_288, xdsl_bcm_vdsl_open, nullptr, xdsl_bcm_vdsl_iface_settings, bcm_vdsl_relays},
    {AP_ACCESS_GFAST, XDSL_PLATFORM_512, xdsl_sck_gfast_open, nullptr, xdsl_sck_gfast_iface_settings, sck_gfast_relays},
    {AP_ACCESS_HW_BASIS, XDSL_PLATFORM_16, xdsl_ltq_vdsl_open_echo, nullptr, xdsl_ltq_vdsl_iface_settings,
     ltq_vdsl_relays},
    {AP_ACCESS_HW_BASIS, XDSL_PLATFORM_32, xdsl_ltq_gfast_open_echo, nullptr, xdsl_ltq_vdsl_iface_settings,
     ltq_vdsl_relays},
};

// Linear search; returns nullptr for a pair not in the table, such as ADSL on 512.
const XdslAdapter *find_adapter(uint32_t access, uint32_t platform) {
  for (const XdslAdapter &a : ADAPTERS) {
    if (a.access == access && a.platform == platform) return &a;
  }
  return nullptr;
}

// Line and function are the caller's, so the log points at the call site. Copper tests and
// hardware basis share one message, and an unknown access type is logged by its own number instead
// of the platform.
void log_unsupported(int line, const char *function, uint32_t access, uint32_t platform) {
  const int p = static_cast<int>(platform);
  const char *const prefix = LOG_RED "HW_XDSL %4d %s:" LOG_COL(45);
  switch (access) {
    case AP_ACCESS_ADSL:
      hw_tag_log(prefix, line, function, "unsupported Platform < %d > for AP_ACCESS_ADSL", p);
      return;
    case AP_ACCESS_VDSL:
      hw_tag_log(prefix, line, function, "unsupported Platform < %d > for AP_ACCESS_VDSL", p);
      return;
    case AP_ACCESS_COPPER_TESTS:
    case AP_ACCESS_HW_BASIS:
      hw_tag_log(prefix, line, function, "unsupported Platform < %d > for AP_ACCESS_HW_BASIS/AP_ACCESS_COPPER_TESTS",
                 p);
      return;
    case AP_ACCESS_GFAST:
      hw_tag_log(prefix, line, function, "unsupported Platform < %d > for AP_ACCESS_GFAST", p);
      return;
    default: hw_tag_log(prefix, line, function, "unsupported access < %d >", static_cast<int>(access)); return;
  }
}

const XdslAdapter *adapter_or_log(int line, const char *function, uint32_t access, uint32_t platform) {
  const XdslAdapter *a = find_adapter(access, platform);
  if (a == nullptr) log_unsupported(line, function, access, platform);
  return a;
}

// When byte 61 of the device configuration holds 80, the request's edition word is 1, otherwise 0.
// Mode words 0 to 2 select an adapter's open; anything above selects open_c where the row has one.
constexpr unsigned DEVICE_EDITION_AT = 61;
constexpr uint8_t EDITION_P = 80;
constexpr uint32_t GFAST_MODE_R_MAX = 2;

}  // namespace

// Example: a count of 3 is cut to 2, so the entries at 86 and 196 are completed, each parameter
// block 8 bytes into its entry. With mode 3, a G.fast entry on 16 runs xdsl_ltq_gfast_c_open,
// while ADSL on 16 still runs its only open. An entry with no adapter or no open is logged and
// keeps the bytes it came with; the request is sent in every case.
void xdsl_open(uint32_t eIpcId, LX_MSG_TYPE **pptMsg) {
  uint8_t *b = msg_bytes(*pptMsg);
  const auto *device = reinterpret_cast<const uint8_t *>(&ptHalAllConf->tDeviceConfig);
  put_be32(&b[XDSL_REQ_EDITION_WORD], device[DEVICE_EDITION_AT] == EDITION_P ? 1 : 0);
  uint8_t count = b[XDSL_REQ_NOF_ENTRIES];
  // The request holds two entries; a larger count would have the adapters write past it.
  if (count > XDSL_MAX_ACCESS_ENTRIES) {
    XDSL_LOG("number of access entries <%d> above %d: only %d completed", count, XDSL_MAX_ACCESS_ENTRIES,
             XDSL_MAX_ACCESS_ENTRIES);
    count = XDSL_MAX_ACCESS_ENTRIES;
  }
  const uint32_t mode = get_be32(&b[XDSL_REQ_GFAST_MODE]);
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t *entry = &b[XDSL_REQ_ENTRY + i * XDSL_ENTRY_SIZE];
    const uint32_t access = get_be32(entry);
    const uint32_t platform = get_be32(entry + XDSL_ENTRY_PLATFORM);
    const XdslAdapter *a = find_adapter(access, platform);
    if (a == nullptr || a->open == nullptr) {
      log_unsupported(__LINE__, __func__, access, platform);
      continue;
    }
    const OpenFn open = a->open_c != nullptr && mode > GFAST_MODE_R_MAX ? a->open_c : a->open;
    open(entry + XDSL_ENTRY_PARAMS);
  }
  // A failed send is only logged; nothing here retries it.
  if (__snd_msg(static_cast<uint8_t>(eIpcId), pptMsg, 1) < 0)
    XDSL_LOG("open request not sent to <%d>", static_cast<int>(eIpcId));
}

void xdsl_set_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, uint32_t access, uint32_t platform) {
  // The adapter builds the lists anew; an unsupported pair leaves them without steps.
  for (HW_ACTION_KIND_TYPE &k : a->a1tActionKind) {
    if (k.ptStepList != nullptr) adt_ddllist_free(&k.ptStepList);
  }
  if (const XdslAdapter *x = adapter_or_log(__LINE__, __func__, access, platform)) x->iface(r, a);
}

// Every other pair passes through unchanged. G.fast on 32 gets the G.fast-on-16 row, that is, the
// ptm0 interface without action steps.
void xdsl_major_mvl_set_iface_settings(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, uint32_t access, uint32_t platform) {
  // The major stack's G.fast chip on platform 32 is set up as the ltq G.fast line.
  if (access != AP_ACCESS_GFAST || platform != XDSL_PLATFORM_32) return xdsl_set_iface_settings(r, a, access, platform);
  xdsl_set_iface_settings(r, a, access, XDSL_PLATFORM_16);
}

// The access type goes along so the VDSL relay functions can choose their relays; an unsupported
// pair is logged and switches nothing.
void xdsl_relay_enable(uint32_t access, uint32_t platform) {
  if (const XdslAdapter *x = adapter_or_log(__LINE__, __func__, access, platform)) x->relays(1, access);
}

void xdsl_relay_disable(uint32_t access, uint32_t platform) {
  if (const XdslAdapter *x = adapter_or_log(__LINE__, __func__, access, platform)) x->relays(0, access);
}
