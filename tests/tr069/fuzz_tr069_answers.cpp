// Fuzz target: arbitrary bytes as an ACS URL and as the ACS's answer (head and envelope). The URL
// gives a bounded host of a known kind or a refusal; the answer gives a known method or one of the
// parser's faults, never more than the fields hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_transport.h"
#include "tr069/tr069_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);

  memset(ptTr069, 0, sizeof *ptTr069);
  char host[TR069_HOST_SIZE];
  int kind = TR069_HOST_NONE;
  const int r = extract_hostname_from_url(text.c_str(), host, &kind);
  if (r == 0) {
    if (host[0] == '\0' || strlen(host) >= TR069_HOST_SIZE || kind < TR069_HOST_IPV4 || kind > TR069_HOST_NAME ||
        strpbrk(host, "/@") != nullptr) {
      abort();
    }
    snprintf(ptTr069->a1cAcsUrl, sizeof ptTr069->a1cAcsUrl, "%s", text.c_str());
    snprintf(ptTr069->a1cAcsHost, sizeof ptTr069->a1cAcsHost, "%s", host);
    cleanup_acs_url();
    const unsigned port = tr069_acs_port();
    if (port == 0 || port > 65535 || strlen(ptTr069->a1cAcsHostPath) >= sizeof ptTr069->a1cAcsHostPath) abort();
  } else if (r != -2 && r != -4) {
    abort();
  }

  strcpy(ptTr069->a1cAcsURN, TR069_DEFAULT_URN);
  TR069_STRING_TYPE s;
  init_string(&s);
  write_callback(const_cast<char *>(text.data()), 1, text.size(), &s);
  xmlChangeNamespaces(&s);
  TR069_HTTP_HEADER_TYPE http{};
  TR069_SOAP_HEADER_TYPE soap{};
  uint8_t method = 0;
  char fault[80];
  int code = -1;
  const int p = xmlParseAndValidateDoc(s.ptr, &method, fault, sizeof fault, &code, &http, &soap);
  free_string(&s);
  if (method > TR069_ACS_NONE || (p == 0 && code != 0) || (p != 0 && code != 9000 && code != 9003)) abort();
  if (strnlen(http.a1cCookie, sizeof http.a1cCookie) == sizeof http.a1cCookie) abort();
  if (strnlen(soap.a1cId, sizeof soap.a1cId) == sizeof soap.a1cId) abort();
  return 0;
}
