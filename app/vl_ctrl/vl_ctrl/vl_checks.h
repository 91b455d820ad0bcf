// What the internet access check (slot 3) and the JSON provisioning (slot 4) share: the name
// lookup of the check URL's host through dnslookup with its two timers, the choice of the IP version,
// one HTTP(S) GET over libcurl bound to the line's interface, and the checks of the answer.
//
// The transfer runs synchronously inside vl_ctrl, so it is bounded as a whole: a connect time-out of
// 5 s, a total time-out (setting "transfer_timeout", seconds), at most 5 redirects and, from an
// https URL, redirects to https only. The body is kept up to a bound and the rest discarded; header
// values are cut to their fields.
//
// Settings: "key=value" lines in /etc/vl_checks.conf (missing file: the defaults):
//   carrier_host       the carrier's line-information host of the walled-garden patterns (default
//                      empty: matches nothing)
//   transfer_timeout   seconds a whole transfer may take (default 15, 1..300)
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerdosem/source/timer.h"

struct VL_CTX_TYPE;

inline constexpr const char *VL_CHECKS_SETTINGS_FILE = "/etc/vl_checks.conf";
inline constexpr std::size_t VL_CHECK_URL_SIZE = 80;
inline constexpr std::size_t VL_CHECK_REDIRECT_SIZE = 160;
inline constexpr std::size_t VL_CHECK_HOST_SIZE = 80;
inline constexpr std::size_t VL_CHECK_IPV4_TEXT_SIZE = 16;
inline constexpr std::size_t VL_CHECK_IPV6_TEXT_SIZE = 40;
inline constexpr std::size_t VL_CHECK_IF_NAME_SIZE = 20;
inline constexpr std::size_t VL_JSON_DOCUMENT_SIZE = 2048;
inline constexpr std::size_t VL_CHECK_CARRIER_HOST_SIZE = 128;

// DNS answer kinds and IP versions.
inline constexpr uint32_t VL_DNS_IPV4 = 0, VL_DNS_IPV6 = 1, VL_DNS_BOTH = 2, VL_DNS_NONE = 5;
inline constexpr uint32_t VL_IP_V4 = 0, VL_IP_V6 = 1, VL_IP_NONE = 5;

// dnslookup's answer to a VL (MSG_CE_DNSLOOKUP_COMMON) and the body bytes it must carry.
inline constexpr uint8_t VL_DNSLOOKUP_EV_ANSWER = 9;
inline constexpr uint16_t VL_DNSLOOKUP_ANSWER_MIN_BODY = 121 - 15;

// Timer ids of the handle's first two bytes.
inline constexpr uint16_t VL_CHECK_TIMER_DNS = 1, VL_CHECK_TIMER_STOP = 2;
inline constexpr uint32_t VL_CHECK_TIMER_SECONDS = 5;

// The internet access check's record, part of the VL instance and cleared at every activation; its
// first 247 bytes are the body of its report to the menu.
struct VL_INTERNET_ACCESS_TYPE {
  char acUrl[VL_CHECK_URL_SIZE];            // 0   the check URL
  char acRedirect[VL_CHECK_REDIRECT_SIZE];  // 80  the redirect target of a 3xx answer
  uint8_t bStatus;                          // 240 0xFB none, 0 walled garden, 4 internet seen, else pattern code
  uint8_t bResult;                          // 241 0 no internet, 1 internet, 2 not checked
  uint8_t bInternetSeen;                    // 242
  uint8_t bErrorClass;                      // 243 0 usable, 1 not checked, 2 no connection, 3 walled garden, 4 HTTP error
  uint16_t wHttpCode;                       // 244 processor order
  uint8_t bRestartType;                     // 246
  char acHost[VL_CHECK_HOST_SIZE];          // 247
  uint32_t dwDnsKind;                       // 328
  char acIpv4[VL_CHECK_IPV4_TEXT_SIZE];     // 332
  char acIpv6[VL_CHECK_IPV6_TEXT_SIZE];     // 348
  uint32_t dwIpVersion;                     // 388
  char acIfName[VL_CHECK_IF_NAME_SIZE];     // 392
  uint8_t bTr069Waiting;                    // 412 set by the TR-069 module
  uint8_t bTransferError;                   // 413
  uint8_t bStatusOverride;                  // 414 set by the TR-069 module; 0 none
  uint8_t bUnused415;
};
static_assert(sizeof(VL_INTERNET_ACCESS_TYPE) == 416);
static_assert(offsetof(VL_INTERNET_ACCESS_TYPE, wHttpCode) == 244 && offsetof(VL_INTERNET_ACCESS_TYPE, dwDnsKind) == 328 &&
              offsetof(VL_INTERNET_ACCESS_TYPE, dwIpVersion) == 388 && offsetof(VL_INTERNET_ACCESS_TYPE, bTr069Waiting) == 412);
inline constexpr std::size_t VL_INTERNET_ACCESS_REPORT_SIZE = 247;
inline constexpr uint8_t VL_IA_STATUS_NONE = 0xFB, VL_IA_STATUS_SEEN = 4, VL_IA_STATUS_KEEP = 13;
inline constexpr uint8_t VL_IA_NO_INTERNET = 0, VL_IA_INTERNET = 1, VL_IA_NOT_CHECKED = 2;

// The lookup of one module on one VL.
struct VL_LOOKUP_TYPE {
  char acHost[VL_CHECK_HOST_SIZE];
  uint32_t dwDnsKind;
  char acIpv4[VL_CHECK_IPV4_TEXT_SIZE];
  char acIpv6[VL_CHECK_IPV6_TEXT_SIZE];
  uint32_t dwIpVersion;
  char acIfName[VL_CHECK_IF_NAME_SIZE];
  TIMER_HANDLE_TYPE tTimer;
  uint8_t boLookupDone;
  uint8_t boStopConfirmed;
  uint8_t boDeactivating;  // the lookup is being stopped for the VL's deactivation
};

struct VL_CHECKS_SETTINGS_TYPE {
  char acCarrierHost[VL_CHECK_CARRIER_HOST_SIZE];
  uint32_t dwTransferSeconds;
};
// Read at every start of a check.
VL_CHECKS_SETTINGS_TYPE vl_checks_settings();

// A module's log form: "<tag>  <line> <function>: " then the text at column 65, then the end.
struct VL_CHECK_TAG_TYPE {
  const char *pcTag;
  const char *pcEnd;
};
inline constexpr VL_CHECK_TAG_TYPE VL_TAG_IA = {"VL[IA]", ""};
inline constexpr VL_CHECK_TAG_TYPE VL_TAG_JS = {"\033[0;31mVL[JS]", "\033[0m"};
void vl_check_log(const VL_CHECK_TAG_TYPE &tag, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- the lookup (on the context's VL) ----

// Takes the host of the URL, the line's first interface name, starts the DNS timer and asks
// dnslookup for both address families with the line's name servers and addresses.
void vl_lookup_start(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, const char *url, const VL_CHECK_TAG_TYPE &tag);
// The answer in the message in hand (MSG_CE_DNSLOOKUP_COMMON event 9): the lookup is done, its timer
// stopped, the kind, the address texts and the IP version set. False: no usable IP version.
bool vl_lookup_answer(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l);
// Stops the DNS timer, asks dnslookup to stop the lookup, starts the stop timer.
void vl_lookup_stop(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l);
// Stops whatever timer runs.
void vl_lookup_stop_timer(VL_LOOKUP_TYPE *l);
// The module in the slot is active: event 0, ACTIVATED.
void vl_check_activated(VL_CTX_TYPE &ctx, uint8_t slot);
// MSG_CC_COMMON 9 in STARTING or ACTIVATED: a lookup still running is stopped first (STOPPING, ends
// IDLE), otherwise event 1 and IDLE at once.
void vl_check_deactivate(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, bool url_set, uint8_t slot);
// The lookup stopped (confirmed, or the stop timer ran out) in STOPPING: a deactivation ends IDLE
// with event 1, the start ACTIVATED with event 0 (a DNS time-out never fails the VL).
void vl_check_stopped(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, uint8_t slot);
// MSG_CC_COMMON in STARTING or ACTIVATED: event 9 as vl_check_deactivate, others logged.
void vl_check_cc_common(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, bool url_set, uint8_t slot, const VL_CHECK_TAG_TYPE &tag,
                        const char *function);
// The STOPPING state of both modules: dnslookup's stop confirmation or the stop timer end it
// (vl_check_stopped); a deactivation meanwhile makes it end IDLE.
void vl_check_state_stopping(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, uint8_t slot, const VL_CHECK_TAG_TYPE &tag,
                             const char *function);
// The IP version for the line's IP mode (IP information byte 268) and the DNS answer kind.
uint32_t vl_check_ip_version(uint8_t ip_mode, uint32_t dns_kind);

// ---- the transfer ----

// Header state of a transfer. Header names are matched without case at the start of the line, so
// that HTTP/2's lower-case names count and "Content-Location:" is no "Location:".
struct VL_CHECK_JSON_TYPE {
  char acLocation[VL_CHECK_REDIRECT_SIZE];  // the last Location header value, CR and LF removed, cut
  uint8_t boJsonContent;                    // a Content-Type header with "application/json"
  uint8_t boStatusFound;                    // the body holds "\"Status\":"
  uint8_t boVersionFound;                   // the body holds "\"JSONVersion\":"
  uint8_t boValid;                          // all three
};
// One header line as libcurl hands it (not NUL-terminated).
void vl_json_check_header(VL_CHECK_JSON_TYPE *c, const char *line, std::size_t n);
// The body (n bytes): the flags are set when it holds "\"Status\":" or "\"JSONVersion\":"
// anywhere; boValid follows.
void vl_json_check_body(VL_CHECK_JSON_TYPE *c, const char *body, std::size_t n);

struct VL_HTTP_REQUEST_TYPE {
  const char *pcUrl;
  const char *pcIfName;
  uint32_t dwIpVersion;    // VL_IP_V4 or VL_IP_V6
  const char *pcHost;      // the URL's host as the lookup resolved it to pcAddress: the transfer takes
  const char *pcAddress;   // that address for it (hosts of redirects resolve as usual)
  const char *pcCaFile;    // device path
  const char *pcHeader;    // one request header line
  bool boFollow;           // follow redirects (at most 5; https stays https)
  std::size_t maxBody;     // body bytes kept (0: body discarded)
  uint32_t dwTotalSeconds;
  uint8_t bVlId = 0;  // the VL it runs for (log lines); vl_http_get fills it in
};
struct VL_HTTP_ANSWER_TYPE {
  bool boTransferOk;
  long lCode;                                    // 0 when none
  char acRedirect[VL_CHECK_REDIRECT_SIZE];       // libcurl's redirect URL of a 3xx answer, cut
  VL_CHECK_JSON_TYPE tHeaders;
  char *pcBody;                                  // maxBody + 1 bytes, NUL-terminated (NULL: none)
  std::size_t bodyLength;
  std::size_t maxBody;
  bool boBodyTooLong;                            // more arrived than maxBody (discarded)
};
// One GET; false only when no handle could be made. The caller frees pcBody (vl_http_free).
bool vl_http_get(VL_CTX_TYPE &ctx, const VL_HTTP_REQUEST_TYPE *req, VL_HTTP_ANSWER_TYPE *ans);
void vl_http_free(VL_HTTP_ANSWER_TYPE *ans);

// The transfer itself is a seam: libcurl's, or one that a fuzz harness puts in its place. A
// transfer fills boTransferOk, lCode and acRedirect and hands what it receives to the two takers,
// which keep the header state and the bounded body.
using VL_HTTP_PERFORM_FN = bool (*)(const VL_HTTP_REQUEST_TYPE *req, VL_HTTP_ANSWER_TYPE *ans);
void vl_http_set_perform(VL_HTTP_PERFORM_FN fn);  // NULL: libcurl
void vl_http_take_header(VL_HTTP_ANSWER_TYPE *ans, const char *line, std::size_t n);
void vl_http_take_body(VL_HTTP_ANSWER_TYPE *ans, const char *data, std::size_t n);

// ---- the internet access classification ----

// The walled-garden status code of a redirect URL (0 none matched), patterns in table order; an
// empty carrier host matches nothing.
uint8_t vl_walled_garden_code(const char *redirect, const char *carrier_host);

// Copies a bounded text into a field and zero-terminates it within the field.
void vl_copy_text(char *out, std::size_t size, const char *in);

// ---- the modules ----

// Slot 3 (the internet access check) and slot 4 (the JSON provisioning), each with its timer handle
// of the current VL; slot 7 (the TR-069 module).
void reg_vl_module_internet_access_sm(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_internet_access_timer(VL_CTX_TYPE &ctx);
void reg_vl_module_tr069_json_sm(VL_CTX_TYPE &ctx);
TIMER_HANDLE_TYPE *vl_module_tr069_json_timer(VL_CTX_TYPE &ctx);
void reg_vl_module_tr069_sm(VL_CTX_TYPE &ctx);
