// The lookup, the transfer and the answer checks of the internet access and JSON modules.
#include "vl_ctrl/vl_ctrl/vl_checks.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/settings_file.h"
#include "common_lib/url_host.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// Bounds only the connection setup of one transfer; the whole transfer is bounded separately by
// the request's dwTotalSeconds.
constexpr long CONNECT_SECONDS = 5;
constexpr long MAX_REDIRECTS = 5;
constexpr uint32_t DEFAULT_TRANSFER_SECONDS = 15, MAX_TRANSFER_SECONDS = 300;
// The value kind holds before extract_hostname_from_url is asked for the host.
constexpr uint8_t HOST_KIND_UNSET = 3;

// Answer of dnslookup to a VL (message bytes).
constexpr std::size_t ANS_IPV6_FOUND_AT = 97, ANS_IPV6_AT = 99, ANS_IPV4_FOUND_AT = 115, ANS_IPV4_AT = 117;

// Called once for each key/value line of the settings file; keys other than the two below are
// ignored, and a later line for the same key overrides an earlier one.
void on_setting(const char *key, const char *value, void *user) {
  auto *s = static_cast<VL_CHECKS_SETTINGS_TYPE *>(user);
  if (strcmp(key, "carrier_host") == 0) {
    vl_copy_text(s->acCarrierHost, sizeof s->acCarrierHost, value);
  } else if (strcmp(key, "transfer_timeout") == 0) {
    // Only a whole decimal number from 1 to 300 is taken: "30" gives 30 s; "30s" (end stops at
    // 's'), "" (end == value), "0" and "301" are refused and the value held so far is kept and
    // logged.
    char *end = nullptr;
    const unsigned long v = strtoul(value, &end, 10);
    if (end != value && *end == '\0' && v >= 1 && v <= MAX_TRANSFER_SECONDS) {
      s->dwTransferSeconds = static_cast<uint32_t>(v);
    } else {
      error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[CHECK] transfer_timeout <%s> refused, %u s kept", value,
                   s->dwTransferSeconds);
    }
  }
}

// line holds n bytes without a terminating NUL; a line shorter than the name is never a match, so
// nothing past n is read.
bool starts_nocase(const char *line, std::size_t n, const char *name) {
  const std::size_t k = strlen(name);
  return n >= k && strncasecmp(line, name, k) == 0;
}

// The body is searched as bytes: it may hold a NUL before its end.
bool contains(const char *text, std::size_t n, const char *needle) {
  const std::size_t k = strlen(needle);
  // A needle longer than n runs no iteration and gives false; an empty needle matches at i = 0.
  for (std::size_t i = 0; i + k <= n; ++i) {
    if (memcmp(text + i, needle, k) == 0) return true;
  }
  return false;
}

// Unlike contains, strncasecmp stops at a NUL, so a window crossing a NUL in the text does not
// match.
bool contains_nocase(const char *text, std::size_t n, const char *needle) {
  const std::size_t k = strlen(needle);
  for (std::size_t i = 0; i + k <= n; ++i) {
    if (strncasecmp(text + i, needle, k) == 0) return true;
  }
  return false;
}

// libcurl header callback: returning anything other than the full byte count makes libcurl abort
// the transfer with an error.
size_t on_header(char *data, size_t size, size_t nitems, void *user) {
  vl_http_take_header(static_cast<VL_HTTP_ANSWER_TYPE *>(user), data, size * nitems);
  return size * nitems;
}

// The full count is returned even when vl_http_take_body drops bytes past its bound, so the
// transfer goes on instead of failing.
size_t on_body(char *data, size_t size, size_t nmemb, void *user) {
  vl_http_take_body(static_cast<VL_HTTP_ANSWER_TYPE *>(user), data, size * nmemb);
  return size * nmemb;
}

// "host:port:address" for the URL's host and port, so that the transfer goes to the address the
// lookup found over the line's name servers; NULL when the URL's host is not the looked-up name. A
// URL without a scheme gets the one the transfer itself guesses (http for "acs.example.net/x"), so
// that the entry's port is the port the transfer connects to.
curl_slist *resolve_entry(const VL_HTTP_REQUEST_TYPE *req) {
  // nullptr means no CURLOPT_RESOLVE entry, so the transfer resolves the host itself.
  if (req->pcHost == nullptr || req->pcAddress == nullptr || req->pcAddress[0] == '\0') return nullptr;
  CURLU *u = curl_url();
  if (u == nullptr) return nullptr;
  curl_slist *list = nullptr;
  char *host = nullptr, *port = nullptr;
  // The host is compared without case. CURLU_DEFAULT_PORT yields the scheme's port when the URL
  // names none, e.g. 443 for https or 80 for http.
  if (curl_url_set(u, CURLUPART_URL, req->pcUrl, CURLU_GUESS_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && strcasecmp(host, req->pcHost) == 0 &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    const bool v6 = strchr(req->pcAddress, ':') != nullptr;
    const std::string entry = std::string(host) + ":" + port + ":" + (v6 ? "[" : "") + req->pcAddress + (v6 ? "]" : "");
    list = curl_slist_append(nullptr, entry.c_str());
  }
  // curl_free accepts NULL, so the parts that were never fetched need no separate check.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return list;
}

}  // namespace

// The text is cut to 299 bytes by vsnprintf, then written after the tag, the line number
// right-aligned in 4 places and the function name, at column 65 and followed by the tag's end
// string (the colour reset of VL_TAG_JS).
void vl_check_log(const VL_CHECK_TAG_TYPE &tag, int line, const char *function, const char *format, ...) {
  char text[300];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "%s  %4u %s: " LOG_COL(65) "%s%s", tag.pcTag,
               static_cast<unsigned>(line), function, text, tag.pcEnd);
}

// At most size - 1 bytes are copied and the rest of the field is zero-filled, so no old bytes
// remain. With size 5, "abcdefg" gives "abcd" followed by one NUL; a NULL input gives an all-zero
// field; size 0 writes nothing.
void vl_copy_text(char *out, std::size_t size, const char *in) {
  if (size == 0) return;
  const std::size_t n = in != nullptr ? strnlen(in, size - 1) : 0;
  if (n > 0) memcpy(out, in, n);
  memset(out + n, 0, size - n);
}

// Starts zeroed (empty carrier host) with the 15 s default; each line of the file then overrides
// through on_setting.
VL_CHECKS_SETTINGS_TYPE vl_checks_settings() {
  VL_CHECKS_SETTINGS_TYPE s{};
  s.dwTransferSeconds = DEFAULT_TRANSFER_SECONDS;
  settings_file_read(VL_CHECKS_SETTINGS_FILE, on_setting, &s, false);
  return s;
}

// ---------------------------------------------------------------- the lookup

void vl_lookup_start(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, const char *url, const VL_CHECK_TAG_TYPE &tag) {
  const VL_IP_INFO_TYPE *info = ctx.ptInst->ptIpInfo;
  // Cleared first, so a URL without a host leaves an empty host; the failure is only logged and
  // the lookup is still sent.
  memset(l->acHost, 0, sizeof l->acHost);
  int kind = HOST_KIND_UNSET;
  if (extract_hostname_from_url(url, l->acHost, &kind) != 0) {
    vl_check_log(tag, __LINE__, "vl_lookup_start", "no host in the check URL <%.80s>", url);
  }
  vl_copy_text(l->acIfName, sizeof l->acIfName, info->acIfName);
  // Cleared so that an answer or stop confirmation of an earlier run cannot steer
  // vl_check_deactivate or vl_check_stopped.
  l->boLookupDone = 0;
  l->boStopConfirmed = 0;
  l->boDeactivating = 0;
  // abId[1] tells the DNS timer from the stop timer and abId[2] names the VL, so an expiry can be
  // routed to its VL and state.
  l->tTimer = {};
  l->tTimer.abId[1] = VL_CHECK_TIMER_DNS;
  l->tTimer.abId[2] = vl_id(ctx);
  start_timer(&l->tTimer, VL_CHECK_TIMER_SECONDS);

  const DNSLOOKUP_LINE_DATA_TYPE line = dnslookup_line_data(*info, info->acIfName2);
  dnslookup_send_msg_lookup_start(DNSLOOKUP_CALLER_VL, IPC_VL_CTRL, vl_id(ctx), l->acHost, DNSLOOKUP_BOTH, 0, &line, 0);
}

// ip_mode 1 to 3 with an IPv6 or dual answer gives V6 (mode 2 with both families gives V6, as this
// rule is tried first); mode 2 or 3 with IPv4 only gives V4; mode 0 with IPv4 or both gives V4.
// Every other pair is NONE, e.g. mode 1 with IPv4 only or mode 0 with IPv6 only.
uint32_t vl_check_ip_version(uint8_t ip_mode, uint32_t dns_kind) {
  if (ip_mode >= 1 && ip_mode <= 3 && (dns_kind == VL_DNS_IPV6 || dns_kind == VL_DNS_BOTH)) return VL_IP_V6;
  if ((ip_mode == 2 || ip_mode == 3) && dns_kind == VL_DNS_IPV4) return VL_IP_V4;
  if (ip_mode == 0 && (dns_kind == VL_DNS_IPV4 || dns_kind == VL_DNS_BOTH)) return VL_IP_V4;
  return VL_IP_NONE;
}

// Reads fixed offsets of the raw message; vl_message_evaluation has already dropped answers
// shorter than VL_DNSLOOKUP_ANSWER_MIN_BODY. Marking the lookup done first makes a later
// deactivation go straight to IDLE.
bool vl_lookup_answer(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l) {
  const uint8_t *b = msg_bytes(ctx.ptRecMsg);
  l->boLookupDone = 1;
  vl_lookup_stop_timer(l);
  const bool v6 = b[ANS_IPV6_FOUND_AT] != 0, v4 = b[ANS_IPV4_FOUND_AT] != 0;
  // Both texts are cleared, so a family that was not found leaves an empty text.
  memset(l->acIpv4, 0, sizeof l->acIpv4);
  memset(l->acIpv6, 0, sizeof l->acIpv6);
  if (v4) {
    IP_ADDR_NUMB_TYPE a;
    // Copied out byte by byte because the offsets in the message need not be aligned for the
    // address type.
    memcpy(&a, &b[ANS_IPV4_AT], sizeof a);
    ip_addr_numb_to_str(l->acIpv4, &a);
  }
  if (v6) {
    IPV6_ADDR_NUMB_TYPE a;
    memcpy(&a, &b[ANS_IPV6_AT], sizeof a);
    ipv6_addr_numb_to_str(l->acIpv6, &a);
  }
  l->dwDnsKind = v4 && v6 ? VL_DNS_BOTH : v4 ? VL_DNS_IPV4 : v6 ? VL_DNS_IPV6 : VL_DNS_NONE;
  l->dwIpVersion = vl_check_ip_version(ctx.ptInst->ptIpInfo->bIpVersion, l->dwDnsKind);
  return l->dwIpVersion != VL_IP_NONE;
}

// abId[1] is nonzero only while a timer started here may run; the handle is zeroed afterwards, so
// a second call does nothing.
void vl_lookup_stop_timer(VL_LOOKUP_TYPE *l) {
  if (l->tTimer.abId[1] != 0) stop_timer(&l->tTimer);
  l->tTimer = {};
}

// The DNS timer is stopped before the stop request and the stop timer is started after it, so
// STOPPING always ends by either dnslookup's confirmation or MSG_EXPIRY.
void vl_lookup_stop(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l) {
  vl_lookup_stop_timer(l);
  dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_VL, vl_id(ctx));
  l->tTimer.abId[1] = VL_CHECK_TIMER_STOP;
  l->tTimer.abId[2] = vl_id(ctx);
  start_timer(&l->tTimer, VL_CHECK_TIMER_SECONDS);
}

void vl_check_activated(VL_CTX_TYPE &ctx, uint8_t slot) {
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_ACTIVATED);
  vl_module_set_state(ctx, slot, VL_MODULE_STATE_ACTIVATED);
}

// A lookup exists only when a URL is set; if it has neither answered nor confirmed a stop, it is
// stopped and boDeactivating makes vl_check_stopped end IDLE. Otherwise the module reports idle at
// once.
void vl_check_deactivate(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, bool url_set, uint8_t slot) {
  if (l->boLookupDone == 0 && l->boStopConfirmed == 0 && url_set) {
    vl_lookup_stop(ctx, l);
    l->boDeactivating = 1;
    vl_module_set_state(ctx, slot, VL_MODULE_STATE_STOPPING);
    return;
  }
  vl_lookup_stop_timer(l);
  vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
  vl_module_set_state(ctx, slot, VL_MODULE_STATE_IDLE);
}

void vl_check_stopped(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, uint8_t slot) {
  vl_lookup_stop_timer(l);
  // The flag decides the end state and is cleared so that the next stop does not inherit it.
  if (l->boDeactivating != 0) {
    l->boDeactivating = 0;
    vl_send_ce_vl_module(ctx, CE_VL_EV_MODULE_IDLE);
    vl_module_set_state(ctx, slot, VL_MODULE_STATE_IDLE);
  } else {
    vl_check_activated(ctx, slot);
  }
}

void vl_check_cc_common(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, bool url_set, uint8_t slot, const VL_CHECK_TAG_TYPE &tag,
                        const char *function) {
  // Byte 0 of the body is the event.
  if (ctx.ptRecMsg->abBody[0] == CC_EV_DEACTIVATE) {
    vl_check_deactivate(ctx, l, url_set, slot);
  } else {
    vl_check_log(tag, __LINE__, function, "ignore Event %d (MSG_CC_COMMON)", ctx.ptRecMsg->abBody[0]);
  }
}

void vl_check_state_stopping(VL_CTX_TYPE &ctx, VL_LOOKUP_TYPE *l, uint8_t slot, const VL_CHECK_TAG_TYPE &tag,
                             const char *function) {
  const uint8_t event = ctx.ptRecMsg->abBody[0];
  switch (msg_type(ctx.ptRecMsg)) {
    case MSG_CE_VL_COMMON:
      if (event == CE_VL_EV_DNSLOOKUP_STOPPED) {
        // Recorded so that a later deactivation does not ask dnslookup to stop a lookup that is
        // already stopped.
        l->boStopConfirmed = 1;
        vl_check_stopped(ctx, l, slot);
      } else {
        vl_check_log(tag, __LINE__, function, "unhandled MSG_CE_VL_COMMON event: %d", event);
      }
      return;
    case MSG_EXPIRY:
      vl_check_log(tag, __LINE__, function, "MSG_EXPIRY: EVENT_CE_TEST_DNSLOOKUP_STOP_IND not received");
      // The timer has already expired, so the handle is only zeroed; the stop_timer call in
      // vl_check_stopped then sees abId[1] == 0 and skips stop_timer.
      l->tTimer = {};
      vl_check_stopped(ctx, l, slot);
      return;
    case MSG_CC_COMMON:
      if (event == CC_EV_DEACTIVATE) {
        // Only marked: the confirmation or the expiry still to come ends the state, now in IDLE.
        l->boDeactivating = 1;
        return;
      }
      break;
    default:
      break;
  }
  vl_check_log(tag, __LINE__, function, "unhandled message: %d", msg_type(ctx.ptRecMsg));
}

// ---------------------------------------------------------------- the answer checks

void vl_json_check_header(VL_CHECK_JSON_TYPE *c, const char *line, std::size_t n) {
  // The flag is only ever set here, never cleared, so a JSON Content-Type in any header line
  // handed in keeps it set.
  if (starts_nocase(line, n, "content-type:")) {
    if (contains_nocase(line, n, "application/json")) c->boJsonContent = 1;
    return;
  }
  if (!starts_nocase(line, n, "location:")) return;
  std::size_t at = strlen("location:");
  while (at < n && (line[at] == ' ' || line[at] == '\t')) ++at;
  std::size_t end = at;
  while (end < n && line[end] != '\r' && line[end] != '\n' && line[end] != '\0') ++end;
  std::size_t len = end - at;
  // Cut to 159 bytes, so the field always ends in NUL.
  if (len > sizeof c->acLocation - 1) len = sizeof c->acLocation - 1;
  memcpy(c->acLocation, line + at, len);
  memset(c->acLocation + len, 0, sizeof c->acLocation - len);
}

void vl_json_check_body(VL_CHECK_JSON_TYPE *c, const char *body, std::size_t n) {
  c->boStatusFound = contains(body, n, "\"Status\":") ? 1 : 0;
  c->boVersionFound = contains(body, n, "\"JSONVersion\":") ? 1 : 0;
  // boJsonContent comes from the header lines, so these have to be passed in before the body is
  // checked.
  c->boValid = c->boJsonContent && c->boStatusFound && c->boVersionFound ? 1 : 0;
}

// ---------------------------------------------------------------- the transfer

namespace {

bool perform_curl(const VL_HTTP_REQUEST_TYPE *req, VL_HTTP_ANSWER_TYPE *ans) {
  // A function-local static runs curl_global_init once, on the first transfer; a failure is kept
  // and makes every later call return false.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return false;
  CURL *easy = curl_easy_init();
  if (easy == nullptr) return false;
  const std::string ca = root_path(req->pcCaFile);
  // The "if!" prefix makes libcurl take the text as an interface name only.
  const std::string ifname = std::string("if!") + req->pcIfName;
  // Compared without case; a URL without a scheme does not count as https, so its redirects may go
  // to http or https.
  const bool https = strncasecmp(req->pcUrl, "https://", 8) == 0;
  curl_slist *headers = curl_slist_append(nullptr, req->pcHeader);
  curl_slist *resolve = resolve_entry(req);
  // Stops libcurl from using signals for its time-outs.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req->pcUrl);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req->boFollow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(req->dwTotalSeconds));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ans);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ans);
  curl_easy_setopt(easy, CURLOPT_INTERFACE, ifname.c_str());
  // Every value other than VL_IP_V6, VL_IP_NONE included, pins the transfer to IPv4.
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, req->dwIpVersion == VL_IP_V6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  const CURLcode r = curl_easy_perform(easy);
  ans->boTransferOk = r == CURLE_OK;
  if (!ans->boTransferOk) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[CHECK] %4u GET <%s>: %s", req->bVlId, req->pcUrl,
                 curl_easy_strerror(r));
  } else {
    // lCode is set only on success; after a failure it stays 0 from the clearing in vl_http_get.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &ans->lCode);
    char *redirect = nullptr;
    // libcurl has a redirect URL only for a 3xx answer that was not followed.
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      vl_copy_text(ans->acRedirect, sizeof ans->acRedirect, redirect);
    }
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(easy);
  // A failed transfer still returns true; boTransferOk carries the failure, and false is kept for
  // global init or handle failures.
  return true;
}

// The transfer that vl_http_get runs; vl_http_set_perform changes it.
VL_HTTP_PERFORM_FN fpPerform = perform_curl;

}  // namespace

// NULL puts libcurl's transfer back.
void vl_http_set_perform(VL_HTTP_PERFORM_FN fn) { fpPerform = fn != nullptr ? fn : perform_curl; }

void vl_http_take_header(VL_HTTP_ANSWER_TYPE *ans, const char *line, std::size_t n) {
  vl_json_check_header(&ans->tHeaders, line, n);
}

void vl_http_take_body(VL_HTTP_ANSWER_TYPE *ans, const char *data, std::size_t n) {
  // No buffer when maxBody is 0: the body is dropped entirely.
  if (ans->pcBody == nullptr) return;  // discarded
  // What does not fit is discarded (the transfer goes on within its time-out), and noted.
  const std::size_t room = ans->maxBody - ans->bodyLength;
  // For maxBody 2048, bodyLength 2000 and n = 100, room is 48: 48 bytes are kept, the length
  // reaches 2048 and boBodyTooLong is set. The NUL at index bodyLength fits because the buffer
  // holds maxBody + 1 bytes.
  const std::size_t take = n < room ? n : room;
  memcpy(ans->pcBody + ans->bodyLength, data, take);
  ans->bodyLength += take;
  ans->pcBody[ans->bodyLength] = '\0';
  if (take < n) ans->boBodyTooLong = true;
}

// Clears the whole answer first, so any body of an earlier answer must already have been freed
// with vl_http_free.
bool vl_http_get(VL_CTX_TYPE &ctx, const VL_HTTP_REQUEST_TYPE *req, VL_HTTP_ANSWER_TYPE *ans) {
  *ans = {};
  if (req->maxBody > 0) {
    ans->pcBody = static_cast<char *>(calloc(1, req->maxBody + 1));
    if (ans->pcBody == nullptr) return false;
  }
  ans->maxBody = req->maxBody;
  // A copy so that the VL id can be filled in while the caller's request stays const.
  VL_HTTP_REQUEST_TYPE on_line = *req;
  on_line.bVlId = vl_id(ctx);
  // Only a perform that returns false frees the body here; after a failed transfer the caller
  // still owns pcBody.
  if (!fpPerform(&on_line, ans)) {
    vl_http_free(ans);
    return false;
  }
  if (ans->boBodyTooLong) {
    error_report(ERR_SYSLOG | ERR_STDERR, SEV_PRINT, "VL[CHECK] %4u GET <%s>: body longer than %zu bytes, cut",
                 vl_id(ctx), req->pcUrl, req->maxBody);
  }
  return true;
}

void vl_http_free(VL_HTTP_ANSWER_TYPE *ans) {
  // Reset to NULL, so a second call frees nothing.
  free(ans->pcBody);
  ans->pcBody = nullptr;
}

// ---------------------------------------------------------------- walled garden

uint8_t vl_walled_garden_code(const char *redirect, const char *carrier_host) {
  // A NULL carrier host is taken as empty, which disables the three host patterns.
  const std::string host = carrier_host != nullptr ? carrier_host : "";
  struct PATTERN {
    std::string text;
    uint8_t code;
  };
  const PATTERN patterns[] = {
      {"walledgarden/bng/wg5x-landing-page.xhtml", 2},
      {"walledgarden/bng/wg53-landing-page.xhtml", 7},
      {host, 7},
      {host.empty() ? "" : host + "/fehler-traffic", 7},
      {host.empty() ? "" : host + "/fehler", 7},
      {"walledgarden/bng/wg54-landing-page.xhtml", 11},
  };
  for (const PATTERN &p : patterns) {
    if (!p.text.empty() && strstr(redirect, p.text.c_str()) != nullptr) return p.code;
  }
  return 0;
}
