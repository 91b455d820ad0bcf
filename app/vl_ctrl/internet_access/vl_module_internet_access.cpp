// Slot 3, the internet access check: once per activation of a VL with remote management, does the
// VL reach the internet or is it caught in a carrier's walled garden? The host of the VL's check URL
// is resolved through dnslookup, the URL fetched from the VL's interface, the answer classified,
// reported to the menu (MSG_MC_VL_TR069_IND 6, and 1 for the waiting TR-069 module) and kept in the
// instance's record, where the frame reads it to leave out the update checks and the TR-069 module
// its status and waiting flags.
//
// The check never fails the VL: no URL, no DNS answer, no usable IP version, a failed transfer or an
// HTTP error end ACTIVATED with a result. A deactivation while the lookup runs stops it first and
// ends IDLE.
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

constexpr const char *CA_FILE = "/etc/ca-bundle.pem";
constexpr const char *USER_AGENT = "User-Agent: Zelvo";
constexpr uint8_t CLASS_USABLE = 0, CLASS_NOT_CHECKED = 1, CLASS_NO_CONNECTION = 2, CLASS_WALLED_GARDEN = 3,
                  CLASS_HTTP_ERROR = 4;
constexpr uint8_t MC_RESULT = 6, MC_NOTE = 1;
constexpr uint8_t NOTE_NO_INTERNET = 5, NOTE_INTERNET = 9;

VL_LOOKUP_TYPE g_lookup[NOF_VIRTUAL_LINES];

VL_LOOKUP_TYPE &lookup(VL_CTX_TYPE &ctx) { return g_lookup[vl_id(ctx)]; }
VL_INTERNET_ACCESS_TYPE &rec(VL_CTX_TYPE &ctx) { return ctx.ptInst->tInternetAccess; }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

#define IA_LOG(function, ...) vl_check_log(VL_TAG_IA, __LINE__, (function), __VA_ARGS__)

void set_state(VL_CTX_TYPE &ctx, uint32_t s) { vl_module_set_state(ctx, VL_SLOT_INTERNET_ACCESS, s); }

void send_result(VL_CTX_TYPE &ctx) {
  uint8_t body[VL_MC_VL_TR069_IND_BODY - 1] = {};
  memcpy(body, &rec(ctx), VL_INTERNET_ACCESS_REPORT_SIZE);
  body[offsetof(VL_INTERNET_ACCESS_TYPE, wHttpCode)] = static_cast<uint8_t>(rec(ctx).wHttpCode & 0xFF);
  body[offsetof(VL_INTERNET_ACCESS_TYPE, wHttpCode) + 1] = static_cast<uint8_t>(rec(ctx).wHttpCode >> 8);
  vl_send_mc_vl_tr069_ind(ctx, MC_RESULT, body);
}

void send_note(VL_CTX_TYPE &ctx, uint8_t note) {
  uint8_t body[VL_MC_VL_TR069_IND_BODY - 1] = {};
  body[1] = note;
  vl_send_mc_vl_tr069_ind(ctx, MC_NOTE, body);
}

void not_checked(VL_CTX_TYPE &ctx) {
  rec(ctx).bErrorClass = CLASS_NOT_CHECKED;
  rec(ctx).bResult = VL_IA_NOT_CHECKED;
  rec(ctx).bStatus = VL_IA_STATUS_NONE;
}

// The note for the TR-069 module waiting for internet.
void remote_management_note(VL_CTX_TYPE &ctx) {
  VL_INTERNET_ACCESS_TYPE &r = rec(ctx);
  if (r.bResult == VL_IA_INTERNET && r.bTr069Waiting != 0) {
    r.bInternetSeen = 1;
    r.bStatus = VL_IA_STATUS_SEEN;
    send_note(ctx, NOTE_INTERNET);
  } else if (r.bInternetSeen != 0) {
    r.bStatus = VL_IA_STATUS_SEEN;
    send_note(ctx, NOTE_INTERNET);
  } else if (r.bTr069Waiting != 0) {
    send_note(ctx, NOTE_NO_INTERNET);
  }
}

void copy_lookup(VL_CTX_TYPE &ctx) {
  const VL_LOOKUP_TYPE &l = lookup(ctx);
  VL_INTERNET_ACCESS_TYPE &r = rec(ctx);
  memcpy(r.acHost, l.acHost, sizeof r.acHost);
  r.dwDnsKind = l.dwDnsKind;
  memcpy(r.acIpv4, l.acIpv4, sizeof r.acIpv4);
  memcpy(r.acIpv6, l.acIpv6, sizeof r.acIpv6);
  r.dwIpVersion = l.dwIpVersion;
  memcpy(r.acIfName, l.acIfName, sizeof r.acIfName);
}

// One GET of the check URL; the code and the redirect target into the record. Returns the code,
// -1 when the transfer failed.
long fetch(VL_CTX_TYPE &ctx, const char *url, const VL_CHECKS_SETTINGS_TYPE &s) {
  VL_HTTP_REQUEST_TYPE req{};
  req.pcUrl = url;
  req.pcIfName = rec(ctx).acIfName;
  req.dwIpVersion = rec(ctx).dwIpVersion;
  req.pcHost = rec(ctx).acHost;
  req.pcAddress = rec(ctx).dwIpVersion == VL_IP_V6 ? rec(ctx).acIpv6 : rec(ctx).acIpv4;
  req.pcCaFile = CA_FILE;
  req.pcHeader = USER_AGENT;
  req.dwTotalSeconds = s.dwTransferSeconds;
  VL_HTTP_ANSWER_TYPE ans;
  if (!vl_http_get(ctx, &req, &ans)) return -1;
  vl_http_free(&ans);
  if (!ans.boTransferOk) return -1;
  if (ans.lCode >= 300 && ans.lCode < 400 && ans.acRedirect[0] != '\0') {
    memcpy(rec(ctx).acRedirect, ans.acRedirect, sizeof rec(ctx).acRedirect);
  }
  return ans.lCode;
}

// Sorts one answer: 200 usable, 3xx with a target usable, anything else an HTTP error.
void sort_answer(VL_CTX_TYPE &ctx, long code) {
  VL_INTERNET_ACCESS_TYPE &r = rec(ctx);
  if (code == -1) {
    r.wHttpCode = 0;
    r.bErrorClass = CLASS_NO_CONNECTION;
    r.bResult = VL_IA_NO_INTERNET;
    r.bTransferError = 1;
    return;
  }
  r.wHttpCode = static_cast<uint16_t>(code);
  if (code == 200) {
    r.bErrorClass = CLASS_USABLE;
  } else if ((code >= 300 && code < 400) || code == 0) {
    r.bErrorClass = r.acRedirect[0] != '\0' ? CLASS_USABLE : CLASS_HTTP_ERROR;
  } else {
    r.bErrorClass = CLASS_HTTP_ERROR;
  }
}

void http_check(VL_CTX_TYPE &ctx) {
  VL_INTERNET_ACCESS_TYPE &r = rec(ctx);
  const VL_CHECKS_SETTINGS_TYPE s = vl_checks_settings();
  const std::size_t n = strnlen(r.acUrl, sizeof r.acUrl);
  const bool scheme = n >= 8 && (strncmp(r.acUrl, "http://", 7) == 0 || (n > 8 && strncmp(r.acUrl, "https://", 8) == 0));
  char url[VL_CHECK_URL_SIZE + 8];
  snprintf(url, sizeof url, scheme ? "%.80s" : "http://%.80s", r.acUrl);
  long code = fetch(ctx, url, s);
  if (!scheme && code >= 400 && code <= 599) {
    snprintf(url, sizeof url, "https://%.80s", r.acUrl);
    code = fetch(ctx, url, s);
  }
  sort_answer(ctx, code);

  if (r.bTransferError != 0) return;
  r.bStatus = VL_IA_STATUS_NONE;
  const uint8_t garden = vl_walled_garden_code(r.acRedirect, s.acCarrierHost);
  if (garden != 0) {
    r.bResult = VL_IA_NO_INTERNET;
    r.bStatus = garden;
    r.bErrorClass = CLASS_WALLED_GARDEN;
  } else if (r.acRedirect[0] == '\0') {
    if (r.wHttpCode == 200) {
      r.bResult = VL_IA_INTERNET;
    } else {
      r.bResult = VL_IA_NO_INTERNET;
      r.bErrorClass = r.wHttpCode == 0 ? CLASS_NO_CONNECTION : CLASS_HTTP_ERROR;
    }
  } else if (strstr(r.acRedirect, "walledgarden/bng/") != nullptr) {
    r.bStatus = 0;
    r.bErrorClass = CLASS_WALLED_GARDEN;
    r.bResult = VL_IA_NO_INTERNET;
  } else {
    r.bResult = VL_IA_INTERNET;
  }
  if (r.bInternetSeen != 0) r.bStatus = VL_IA_STATUS_SEEN;
}

void report_and_activate(VL_CTX_TYPE &ctx) {
  VL_INTERNET_ACCESS_TYPE &r = rec(ctx);
  if (r.bStatusOverride != 0 && r.bStatusOverride != VL_IA_STATUS_KEEP) r.bStatus = r.bStatusOverride;
  r.bRestartType = ctx.ptInst->bRestartTypeID;
  send_result(ctx);
  vl_check_activated(ctx, VL_SLOT_INTERNET_ACCESS);
}

// Step 1: the kept confirmation starts the check. What an earlier run of this activation found is
// cleared; the flags of the TR-069 module stay.
void start(VL_CTX_TYPE &ctx) {
  VL_INTERNET_ACCESS_TYPE &r = rec(ctx);
  const VIRTUAL_PROFILE_TYPE *profile = vl_record(ctx);
  const uint8_t seen = r.bInternetSeen, waiting = r.bTr069Waiting, override = r.bStatusOverride;
  r = {};
  r.bInternetSeen = seen;
  r.bTr069Waiting = waiting;
  r.bStatusOverride = override;
  r.dwDnsKind = VL_DNS_NONE;
  r.dwIpVersion = VL_IP_NONE;
  if (profile != nullptr) vl_copy_text(r.acUrl, sizeof r.acUrl, profile->tServices.acCheckUrl);
  if (r.acUrl[0] == '\0') {
    not_checked(ctx);
    send_result(ctx);
    vl_check_activated(ctx, VL_SLOT_INTERNET_ACCESS);
    return;
  }
  VL_LOOKUP_TYPE &l = lookup(ctx);
  vl_lookup_start(ctx, &l, r.acUrl, VL_TAG_IA);
  memcpy(r.acHost, l.acHost, sizeof r.acHost);
  memcpy(r.acIfName, l.acIfName, sizeof r.acIfName);
  set_state(ctx, VL_MODULE_STATE_STARTING);
}

// Step 2: the DNS answer.
void answer(VL_CTX_TYPE &ctx) {
  VL_LOOKUP_TYPE &l = lookup(ctx);
  const bool usable = vl_lookup_answer(ctx, &l);
  copy_lookup(ctx);
  if (usable) {
    http_check(ctx);
  } else {
    not_checked(ctx);
  }
  remote_management_note(ctx);
  report_and_activate(ctx);
}

void vl_module_internet_access_state_idle(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_internet_access_state_idle";
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == CC_EV_ACTIVATED) {
    start(ctx);
    return;
  }
  IA_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
}

void vl_module_internet_access_state_starting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_internet_access_state_starting";
  switch (type(ctx)) {
    case MSG_CE_DNSLOOKUP_COMMON:
      if (event(ctx) == VL_DNSLOOKUP_EV_ANSWER) {
        answer(ctx);
      } else {
        IA_LOG(fn, "ignore Event %d (MSG_CE_DNSLOOKUP_COMMON)", event(ctx));
      }
      return;
    case MSG_EXPIRY: {
      // Step 3: no DNS answer in time. The check reports "not checked" and the start goes on once
      // dnslookup stopped the lookup.
      VL_LOOKUP_TYPE &l = lookup(ctx);
      l.tTimer = {};
      not_checked(ctx);
      remote_management_note(ctx);
      send_result(ctx);
      vl_lookup_stop(ctx, &l);
      set_state(ctx, VL_MODULE_STATE_STOPPING);
      return;
    }
    case MSG_CC_COMMON:
      vl_check_cc_common(ctx, &lookup(ctx), rec(ctx).acUrl[0] != '\0', VL_SLOT_INTERNET_ACCESS, VL_TAG_IA, fn);
      return;
    default:
      IA_LOG(fn, "rcvd unexpected message type <%d>", type(ctx));
  }
}

void vl_module_internet_access_state_activated(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_internet_access_state_activated";
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      vl_check_cc_common(ctx, &lookup(ctx), rec(ctx).acUrl[0] != '\0', VL_SLOT_INTERNET_ACCESS, VL_TAG_IA, fn);
      return;
    case MSG_CE_DNSLOOKUP_COMMON:
      return;
    default:
      IA_LOG(fn, "rcvd unexpected message type <%d>", type(ctx));
  }
}

void vl_module_internet_access_state_stopping(VL_CTX_TYPE &ctx) {
  vl_check_state_stopping(ctx, &lookup(ctx), VL_SLOT_INTERNET_ACCESS, VL_TAG_IA,
                          "vl_module_internet_access_state_stopping");
}

const VL_MODULE_HANDLER_TYPE kHandlers[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(vl_module_internet_access_state_idle),
    VL_MODULE_HANDLER(vl_module_internet_access_state_activated),
    VL_MODULE_HANDLER(vl_module_internet_access_state_starting),
    VL_MODULE_HANDLER(vl_module_internet_access_state_stopping)};

}  // namespace

void reg_vl_module_internet_access_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES); }

TIMER_HANDLE_TYPE *vl_module_internet_access_timer(VL_CTX_TYPE &ctx) { return &g_lookup[vl_id(ctx)].tTimer; }
