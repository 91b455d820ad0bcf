// libcurl, loaded by the module that first calls it (late_load.h).
// The checking macros of curl.h would take over the definitions of the functions below.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "appcore/late/late_load.h"

namespace {
LATE_LIBRARY g_curl{LATE_SONAME_CURL};
}  // namespace

// The last named parameters of the two functions with variable arguments are enums (CURLoption,
// CURLINFO) whose values are all of int range: promoted or not, va_start finds them as passed.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_global_init(long flags) { return LATE_FN(g_curl, curl_global_init)(flags); }
void curl_global_cleanup() { LATE_FN(g_curl, curl_global_cleanup)(); }
void curl_free(void *p) { LATE_FN(g_curl, curl_free)(p); }
const char *curl_easy_strerror(CURLcode code) { return LATE_FN(g_curl, curl_easy_strerror)(code); }
curl_slist *curl_slist_append(curl_slist *list, const char *data) {
  return LATE_FN(g_curl, curl_slist_append)(list, data);
}
void curl_slist_free_all(curl_slist *list) { LATE_FN(g_curl, curl_slist_free_all)(list); }

CURL *curl_easy_init() { return LATE_FN(g_curl, curl_easy_init)(); }
CURLcode curl_easy_perform(CURL *curl) { return LATE_FN(g_curl, curl_easy_perform)(curl); }
void curl_easy_cleanup(CURL *curl) { LATE_FN(g_curl, curl_easy_cleanup)(curl); }

// The option's number tells the type of its value, as libcurl itself reads it: a long, a pointer
// (data, string, list or callback), a curl_off_t or a blob pointer.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
  const auto fn = LATE_FN(g_curl, curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = fn(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = fn(curl, option, va_arg(ap, void *));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = fn(curl, option, va_arg(ap, curl_off_t));
  } else {
    r = fn(curl, option, va_arg(ap, void *));
  }
  va_end(ap);
  return r;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void *to = va_arg(ap, void *);
  va_end(ap);
  return LATE_FN(g_curl, curl_easy_getinfo)(curl, info, to);
}

CURLM *curl_multi_init() { return LATE_FN(g_curl, curl_multi_init)(); }
CURLMcode curl_multi_add_handle(CURLM *multi, CURL *curl) { return LATE_FN(g_curl, curl_multi_add_handle)(multi, curl); }
CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *curl) {
  return LATE_FN(g_curl, curl_multi_remove_handle)(multi, curl);
}
CURLMcode curl_multi_wait(CURLM *multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int *ret) {
  return LATE_FN(g_curl, curl_multi_wait)(multi, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMcode curl_multi_perform(CURLM *multi, int *running) { return LATE_FN(g_curl, curl_multi_perform)(multi, running); }
CURLMcode curl_multi_cleanup(CURLM *multi) { return LATE_FN(g_curl, curl_multi_cleanup)(multi); }
CURLMsg *curl_multi_info_read(CURLM *multi, int *left) { return LATE_FN(g_curl, curl_multi_info_read)(multi, left); }

CURLU *curl_url() { return LATE_FN(g_curl, curl_url)(); }
void curl_url_cleanup(CURLU *url) { LATE_FN(g_curl, curl_url_cleanup)(url); }
CURLUcode curl_url_get(CURLU *url, CURLUPart what, char **part, unsigned int flags) {
  return LATE_FN(g_curl, curl_url_get)(url, what, part, flags);
}
CURLUcode curl_url_set(CURLU *url, CURLUPart what, const char *part, unsigned int flags) {
  return LATE_FN(g_curl, curl_url_set)(url, what, part, flags);
}
