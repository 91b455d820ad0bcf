// The session transport over libcurl's multi interface.
#include "tr069/tr069_transport.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "kerdosem/source/process_table.h"
#include "tr069/tr069_ctrl.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_settings.h"
#include "tr069/tr069_soap.h"
#include "tr069/tr069_url.h"
#include "tr069/tr069_xpath.h"

// The one multi handle. It is NULL before tr069_curl_multi_init and after tr069_curl_multi_exit,
// and the functions that use it check for NULL first.
CURLM *cmHandle = nullptr;
// The one transfer in progress: its easy handle, its header and resolve lists, and the posted
// document it owns. eJob TR069_JOB_NONE means there is no job; adding a job first removes the
// previous one.
TR069_CURL_JOB_TYPE curlJob = {nullptr, nullptr, nullptr, nullptr, TR069_JOB_NONE};
// The ACS's answer with its HTTP head (CURLOPT_HEADER), collected by write_callback and kept
// NUL-terminated for the string searches done on it.
TR069_STRING_TYPE tWriteData = {nullptr, 0};
// Cookie and status from the answer's head. The cookie lasts from one transfer to the next and is
// sent back with every job except the Inform.
TR069_HTTP_HEADER_TYPE tHttpHeader = {};
// The cwmp:ID and hold flags of the last answer; cleared each time a job is added.
TR069_SOAP_HEADER_TYPE tSoapHeader = {};

// Retry timer values, used in turn by transfer_failed and, plus 2, as the connect timeout.
const uint8_t a1bSessionRetryTimes[TR069_NOF_RETRIES] = {2, 3, 5, 6, 8, 10};

namespace {

const char *const CA_BUNDLE = "/etc/ssl/certs/kvnr_tr069.crt";
constexpr std::size_t URL_SIZE = 128;
constexpr std::size_t CERT_NAME_SIZE = 80;

// Indexed by TR069_JOB_* values, so the order must match that enum.
const char *const a1pcJobNames[] = {"Inform",
                                    "EmptyHttpPost",
                                    "GetRPCMethodsResponse",
                                    "",
                                    "SetParameterValuesResponse",
                                    "GetParameterValuesResponse",
                                    "GetParameterNamesResponse",
                                    "AddObjectResponse",
                                    "DeleteObjectResponse"};

// Compared with the name of the body's first element; the index found is the method value, so this
// order, a1bStepOfMethod's and TR069_ACS_* must agree.
const char *const a1pcAcsMethods[] = {"InformResponse",     "GetRPCMethods", "SetParameterValues",
                                      "GetParameterValues", "GetParameterNames", "AddObject",
                                      "DeleteObject"};

// The session step that answers each ACS method.
const uint8_t a1bStepOfMethod[] = {EVENT_CE_TR069_SEND_EMPTY_POST,
                                   EVENT_CE_TR069_SEND_GET_RPC_METHODS,
                                   EVENT_CE_TR069_SEND_SET_PARAMETER_VALUES,
                                   EVENT_CE_TR069_SEND_GET_PARAMETER_VALUES,
                                   EVENT_CE_TR069_SEND_GET_PARAMETER_NAMES,
                                   EVENT_CE_TR069_SEND_ADD_OBJECT,
                                   EVENT_CE_TR069_SEND_DELETE_OBJECT};

// Tried in this order against the answer's cwmp declaration; a URN not listed falls back to
// URN_FALLBACK.
const char *const a1pcUrns[] = {"urn:dslforum-org:cwmp-1-4", "urn:dslforum-org:cwmp-1-3", "urn:dslforum-org:cwmp-1-2",
                                "urn:dslforum-org:cwmp-1-1"};
const char *const URN_FALLBACK = "urn:dslforum-org:cwmp-1-0";

// ---- deployment settings of the TLS side ----

constexpr unsigned MAX_CN = 15;
// Lines beyond these counts are dropped without a log.
constexpr unsigned MAX_ISSUER = 10;
// Client certificate, key and passphrase paths for one model; an empty a1cCert means that model
// has none.
struct CERT_CREDENTIALS_TYPE {
  uint8_t bModelId;
  char a1cCert[TR069_SETTING_SIZE];
  char a1cKey[TR069_SETTING_SIZE];
  char a1cPass[TR069_SETTING_SIZE];
};
// The ACS certificate common names and issuer organisations accepted, with the number of each that
// was read.
struct TLS_SETTINGS_TYPE {
  char a1cCn[MAX_CN][TR069_SETTING_SIZE];
  unsigned nCn;
  char a1cIssuer[MAX_ISSUER][TR069_SETTING_SIZE];
  unsigned nIssuer;
  CERT_CREDENTIALS_TYPE atCred[4];
};
TLS_SETTINGS_TYPE tTls;
// Model ids of the four credential sets; tr069_read_tls_settings writes them into atCred before
// reading the file.
const uint8_t a1bModels[4] = {57, 58, 54, 59};

// The remaining keys carry the model id, so "client_key_58" sets the key of the entry whose
// bModelId is 58. A repeated key replaces the value read before it.
void take_tls_setting(const char *pcKey, const char *pcValue, void *) {
  if (strcmp(pcKey, "acs_cert_cn") == 0) {
    if (tTls.nCn < MAX_CN) snprintf(tTls.a1cCn[tTls.nCn++], TR069_SETTING_SIZE, "%s", pcValue);
    return;
  }
  if (strcmp(pcKey, "acs_cert_issuer_o") == 0) {
    if (tTls.nIssuer < MAX_ISSUER) snprintf(tTls.a1cIssuer[tTls.nIssuer++], TR069_SETTING_SIZE, "%s", pcValue);
    return;
  }
  for (CERT_CREDENTIALS_TYPE &c : tTls.atCred) {
    char key[40];
    snprintf(key, sizeof key, "client_cert_%u", c.bModelId);
    if (strcmp(pcKey, key) == 0) snprintf(c.a1cCert, sizeof c.a1cCert, "%s", pcValue);
    snprintf(key, sizeof key, "client_key_%u", c.bModelId);
    if (strcmp(pcKey, key) == 0) snprintf(c.a1cKey, sizeof c.a1cKey, "%s", pcValue);
    snprintf(key, sizeof key, "client_key_passphrase_%u", c.bModelId);
    if (strcmp(pcKey, key) == 0) snprintf(c.a1cPass, sizeof c.a1cPass, "%s", pcValue);
  }
}

// A model with no certificate path counts as having no credentials, even when a key is set.
const CERT_CREDENTIALS_TYPE *get_cert_credentials(uint8_t bModelId) {
  for (const CERT_CREDENTIALS_TYPE &c : tTls.atCred) {
    if (c.bModelId == bModelId && c.a1cCert[0] != '\0') return &c;
  }
  return nullptr;
}

bool in_list(const char *pcName, const char (*list)[TR069_SETTING_SIZE], unsigned n) {
  // An empty name never matches, so a certificate without the field fails even when the list holds
  // an empty entry.
  if (pcName[0] == '\0') return false;
  for (unsigned i = 0; i < n; ++i) {
    if (strcmp(list[i], pcName) == 0) return true;
  }
  return false;
}

// ---- the answer's head ----

// The next blank-separated word of text into out (cut to size - 1); returns the text after it.
const char *next_word(const char *text, char *out, std::size_t size) {
  while (*text == ' ' || *text == '\t') ++text;
  // Only a blank, CR or LF ends a word, so a ';' stays in it.
  std::size_t n = strcspn(text, " \t\r\n");
  snprintf(out, size, "%.*s", static_cast<int>(n), text);
  return text + n;
}

// Example: "Set-Cookie: session=abc; Path=/" stores "session=abc;". For JSESSIONID or tr69, the
// first two words are joined by a space, so "Set-Cookie: tr69=x; Path=/acs" stores "tr69=x;
// Path=/acs", and a lone word is stored alone. An empty first word, or one equal to the stored
// cookie, leaves the cookie unchanged. Other cookies are ignored.
void take_cookie_line(const char *line, TR069_HTTP_HEADER_TYPE *ptHttp) {
  static const char SET_COOKIE[] = "Set-Cookie: ";
  char first[TR069_COOKIE_SIZE];
  char second[TR069_COOKIE_SIZE];
  const char *rest = line + strlen(SET_COOKIE);
  // "Set-Cookie: session=" has 20 characters; the lengths in these prefix checks must follow their
  // literals.
  if (strncmp(line, "Set-Cookie: session=", 20) == 0) {
    next_word(rest, first, sizeof first);
    if (strcmp(first, ptHttp->a1cCookie) != 0) snprintf(ptHttp->a1cCookie, sizeof ptHttp->a1cCookie, "%s", first);
    return;
  }
  if (strncmp(line, "Set-Cookie: JSESSIONID=", 23) == 0 || strncmp(line, "Set-Cookie: tr69=", 17) == 0) {
    next_word(next_word(rest, first, sizeof first), second, sizeof second);
    if (first[0] == '\0' || strcmp(first, ptHttp->a1cCookie) == 0) return;
    snprintf(ptHttp->a1cCookie, sizeof ptHttp->a1cCookie, second[0] != '\0' ? "%s %s" : "%s%s", first, second);
  }
}

// Lines are split at CRLF, and every status line overwrites dwStatus, so after "HTTP/1.1 100
// Continue" and "HTTP/1.1 200 OK" the value 200 remains. Header names are matched
// case-sensitively.
void read_head(const char *pcAnswer, std::size_t headLen, TR069_HTTP_HEADER_TYPE *ptHttp) {
  const std::string head(pcAnswer, headLen);
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(at, end - at);
    int major = 0;
    int minor = 0;
    int status = 0;
    if (sscanf(line.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) == 3) ptHttp->dwStatus = status;
    if (line.compare(0, 12, "Set-Cookie: ") == 0) take_cookie_line(line.c_str(), ptHttp);
    // Skips the CRLF; for the last line, end is the size, so at passes it and the loop ends.
    at = end + 2;
  }
}

void set_fault(char *pcFaultString, std::size_t size, int *piFaultCode, int code, const char *text) {
  *piFaultCode = code;
  snprintf(pcFaultString, size, "%s", text);
}

// ---- transfers ----

void session_end_on_cert_error(uint8_t bError) {
  // Both timers stop, so the retry timer does not send the Inform again after the end message.
  ptTr069->bCertError = bError;
  ptTr069->boCertOk = 0;
  stop_tr069_ctrl_timer(TR069_TIMER_RETRY);
  stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
  tr069_send_rpc_msg(EVENT_CE_TR069_SESSION_END, IPC_TR069_CTRL, 0);
}

void session_end() { tr069_send_rpc_msg(EVENT_CE_TR069_SESSION_END, IPC_TR069_CTRL, 0); }

void clear_http_error() {
  ptTr069->boHttpError = 0;
  ptTr069->boHttpStatusValid = 0;
  ptTr069->wHttpStatus = 0;
}

// A transfer that failed: the retry timer sends the Inform again, unless the ACS's certificate
// failed the verification of an HTTPS Inform (the session ends then).
void transfer_failed(CURL *easy, CURLcode res, uint8_t eJob) {
  TR069_LOG("%s failed: %s", tr069_job_name(eJob), curl_easy_strerror(res));
  // The index wraps to 0 after the last entry, so failures in a row wait 2, 3, 5, 6, 8, 10, and
  // then 2 again.
  if (ptTr069->bRetryIndex >= TR069_NOF_RETRIES) ptTr069->bRetryIndex = 0;
  start_tr069_ctrl_timer(TR069_TIMER_RETRY, a1bSessionRetryTimes[ptTr069->bRetryIndex]);
  ++ptTr069->bRetryIndex;
  // The certificate is examined only for an HTTPS Inform; other failures stop after arming the
  // retry.
  if (ptTr069->boTls == 0 || eJob != TR069_JOB_INFORM) return;
  long verify = 0;
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  ptTr069->bCertError = 0;
  // libcurl's own check of the host name leaves the verification result at 0.
  if (verify == 0 && res != CURLE_PEER_FAILED_VERIFICATION) return;
  // The verification results 9, 10 and 18 map to errors 1 to 3 with the texts below. Any other
  // non-zero result, or a peer failure with result 0, is error 6.
  uint8_t error = 6;
  const char *text = "Unknown error";
  if (verify == 9) {
    error = 1;
    text = "Cert not yet valid";
  } else if (verify == 10) {
    error = 2;
    text = "Cert has expired";
  } else if (verify == 18) {
    error = 3;
    text = "Self signed cert";
  }
  TR069_LOG("Error CERT[%ld]: %s", verify, text);
  session_end_on_cert_error(error);
}

// The answer of a finished transfer: the next session step, or the session's end.
void transfer_done(CURL *easy, uint8_t eJob) {
  // The names are checked only after a completed HTTPS Inform. A result of 4 (common name) or 5
  // (issuer) is stored as bCertError.
  if (ptTr069->boTls != 0 && eJob == TR069_JOB_INFORM) {
    char cn[CERT_NAME_SIZE];
    char o[CERT_NAME_SIZE];
    const int r = check_acs_cert(easy, cn, o);
    if (r != 0) {
      if (r == 4) {
        TR069_LOG("Error CERT: Common name (CN) not valid: %s", cn);
      } else if (r == 5) {
        TR069_LOG("Error CERT: Issuer (O) not valid: %s", o);
      } else {
        TR069_LOG("Error CERT: Unknown error");
      }
      session_end_on_cert_error(static_cast<uint8_t>(r));
      return;
    }
    ptTr069->boCertOk = 1;
    ptTr069->bCertError = 0;
  }
  stop_tr069_ctrl_timer(TR069_TIMER_RETRY);
  stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
  // Lowercase soap-env and soap-enc prefixes become uppercase, so the envelope search and the
  // SOAP-ENV expressions in xmlParseAndValidateDoc find them.
  xmlChangeNamespaces(&tWriteData);
  uint8_t method = TR069_ACS_NONE;
  char fault[80] = "";
  int code = 0;
  // This call also reads the head into tHttpHeader and the cwmp:ID and hold flags into
  // tSoapHeader. Its return value is not used, because method and code carry the outcome.
  xmlParseAndValidateDoc(tWriteData.ptr, &method, fault, sizeof fault, &code, &tHttpHeader, &tSoapHeader);
  // The status libcurl read, whatever HTTP version carried it.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  tHttpHeader.dwStatus = static_cast<uint32_t>(status);

  // The answer to the Inform must carry the Inform's cwmp:ID; otherwise the session ends at once.
  if (eJob == TR069_JOB_INFORM && status == 200 && strcmp(ptTr069->a1cInformId, tSoapHeader.a1cId) != 0) {
    TR069_LOG("cwmp:ID of the InformResponse does not match the Inform's");
    ptTr069->boInformIdOk = 0;
    stop_tr069_ctrl_timer(TR069_TIMER_RETRY);
    stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
    session_end();
    return;
  }
  if (status != 200) {
    // A 204 ends the session with the HTTP error cleared. Any other status is recorded in ptTr069
    // before the end.
    if (status == 204) {
      clear_http_error();
    } else {
      TR069_LOG("HTTP status %ld", status);
      ptTr069->boHttpError = 1;
      ptTr069->boHttpStatusValid = 1;
      ptTr069->wHttpStatus = static_cast<uint16_t>(status);
      stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
    }
    session_end();
    return;
  }
  // A known method moves to the session step that answers it: for example, GetParameterNames goes
  // to EVENT_CE_TR069_SEND_GET_PARAMETER_NAMES, and an InformResponse goes to the empty POST.
  if (method < TR069_ACS_NONE) {
    tr069_send_rpc_msg(a1bStepOfMethod[method], IPC_TR069_CTRL, 0);
  } else if (code != 0) {
    TR069_LOG("answer refused: %d %s", code, fault);
    tr069_send_rpc_msg(EVENT_CE_TR069_SEND_FAULT, IPC_TR069_CTRL, 0);
  } else {
    clear_http_error();
    session_end();
  }
}

}  // namespace

// Out-of-range jobs get an empty name instead of reading past the table.
const char *tr069_job_name(uint8_t eJob) { return eJob < TR069_JOB_NONE ? a1pcJobNames[eJob] : ""; }

// A one-byte empty string, so ptr is not NULL once initialised; write_callback refuses to grow a
// NULL buffer. A failed allocation ends the process.
void init_string(TR069_STRING_TYPE *s) {
  s->len = 0;
  s->ptr = static_cast<char *>(malloc(1));
  if (s->ptr == nullptr) {
    fprintf(stderr, "malloc() failed\n");
    exit(1);
  }
  s->ptr[0] = '\0';
}

void free_string(TR069_STRING_TYPE *s) {
  free(s->ptr);
  s->ptr = nullptr;
  s->len = 0;
}

// Returning less than n makes libcurl fail the transfer, which then goes through transfer_failed.
// The division test catches size * nmemb overflowing before the product is formed. The buffer
// grows by n plus one byte for the NUL: with 100 bytes held, 50 more make it 151 bytes and len
// 150.
size_t write_callback(void *ptr, size_t size, size_t nmemb, void *userdata) {
  auto *s = static_cast<TR069_STRING_TYPE *>(userdata);
  if (nmemb != 0 && size > TR069_ANSWER_MAX / nmemb) return 0;
  const size_t n = size * nmemb;
  if (s->ptr == nullptr || s->len + n > TR069_ANSWER_MAX) {
    TR069_LOG("answer longer than %zu bytes refused", TR069_ANSWER_MAX);
    return 0;
  }
  char *grown = static_cast<char *>(realloc(s->ptr, s->len + n + 1));
  if (grown == nullptr) {
    TR069_LOG("realloc() failed, answer refused");
    return 0;
  }
  s->ptr = grown;
  memcpy(s->ptr + s->len, ptr, n);
  s->len += static_cast<uint32_t>(n);
  s->ptr[s->len] = '\0';
  return n;
}

// The previous settings are zeroed first, so lines removed from the file take effect. Without the
// file, the name lists stay empty and check_acs_cert refuses every HTTPS Inform with 4.
void tr069_read_tls_settings() {
  memset(&tTls, 0, sizeof tTls);
  for (unsigned i = 0; i < 4; ++i) tTls.atCred[i].bModelId = a1bModels[i];
  tr069_settings_read(TR069_SETTINGS_FILE, take_tls_setting, nullptr);
}

void tr069_curl_multi_init() {
  // Repeated calls keep the existing handle and do not read the settings again.
  if (cmHandle != nullptr) return;
  curl_global_init(CURL_GLOBAL_ALL);
  cmHandle = curl_multi_init();
  if (cmHandle == nullptr) TR069_LOG("error: curl_multi_init");
  curlJob = {nullptr, nullptr, nullptr, nullptr, TR069_JOB_NONE};
  tr069_read_tls_settings();
}

void tr069_curl_multi_exit() {
  if (cmHandle == nullptr) return;
  // The job goes first, since its easy handle must be taken off the multi handle before the multi
  // handle is cleaned up.
  curlRemoveMultiJob();
  curl_multi_cleanup(cmHandle);
  cmHandle = nullptr;
  curl_global_cleanup();
}

// With no job, only curlJob is reset, since its lists and document are NULL.
void curlRemoveMultiJob() {
  if (curlJob.ptEasy != nullptr) {
    if (cmHandle != nullptr) curl_multi_remove_handle(cmHandle, curlJob.ptEasy);
    curl_easy_cleanup(curlJob.ptEasy);
  }
  curl_slist_free_all(curlJob.ptHeaders);
  curl_slist_free_all(curlJob.ptResolve);
  tr069_free_document(curlJob.pcDocument);
  curlJob = {nullptr, nullptr, nullptr, nullptr, TR069_JOB_NONE};
}

int curlAddMultiJob(char *pcDocument, uint8_t eJob) {
  // One job at a time: any earlier transfer is dropped, and the answer buffer starts empty again.
  curlRemoveMultiJob();
  free_string(&tWriteData);
  init_string(&tWriteData);
  const char *name = tr069_job_name(eJob);
  int refused = 0;
  // Refusals return -1 to -5 and free the document; this function owns the document in every case.
  if (cmHandle == nullptr) {
    TR069_LOG("No Curl MultiHandle, RpcCpe: %s", name);
    refused = -1;
  } else if (ptTr069->a1cAcsHostPath[0] == '\0') {
    TR069_LOG("No ptTr069->a1cAcsURN, RpcCpe: %s", name);
    refused = -2;
  } else if (pcDocument == nullptr && eJob != TR069_JOB_EMPTY_POST) {
    TR069_LOG("The xml string is empty, RpcCpe: %s", name);
    refused = -3;
  } else if (eJob >= TR069_JOB_NONE) {
    TR069_LOG("The CPE-RPC-Method is not allowed, RpcCpe: %s", name);
    refused = -4;
  }
  CURL *easy = refused == 0 ? curl_easy_init() : nullptr;
  if (refused == 0 && easy == nullptr) {
    TR069_LOG("curl_easy_init() failed, RpcCpe: %s", name);
    refused = -5;
  }
  if (refused != 0) {
    tr069_free_document(pcDocument);
    return refused;
  }
  // From here the document belongs to curlJob and is freed by curlRemoveMultiJob. libcurl reads
  // the body from it, so it must live until the transfer ends.
  curlJob.eJob = eJob;
  curlJob.ptEasy = easy;
  curlJob.pcDocument = pcDocument;

  // The URL keeps the ACS's host name (TLS checks the certificate against it); the address chosen
  // for the session is handed to libcurl beside it.
  char url[URL_SIZE];
  // A URL longer than URL_SIZE - 1 characters is cut.
  snprintf(url, sizeof url, "%s%s", ptTr069->boTls != 0 ? "https://" : "http://", ptTr069->a1cAcsHostPath);
  const bool v6 = ptTr069->eIpVersion == TR069_IP_V6;
  // The entry reads "host:port:address", or "host:port:[address]" for IPv6, so libcurl connects to
  // the session's address while the name stays in the URL.
  if (ptTr069->eAcsHostKind == TR069_HOST_NAME) {
    char resolve[TR069_HOST_SIZE + 64];
    snprintf(resolve, sizeof resolve, v6 ? "%s:%u:[%s]" : "%s:%u:%s", ptTr069->a1cAcsHost, tr069_acs_port(),
             v6 ? ptTr069->a1cAcsIpv6 : ptTr069->a1cAcsIpv4);
    curlJob.ptResolve = curl_slist_append(nullptr, resolve);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, curlJob.ptResolve);
  }

  const std::size_t length = pcDocument != nullptr ? strlen(pcDocument) : 0;
  char line[TR069_COOKIE_SIZE + 16];
  curl_slist *h = nullptr;
  // An IPv6 literal as host needs brackets in the Host header.
  snprintf(line, sizeof line, ptTr069->eAcsHostKind == TR069_HOST_IPV6 ? "Host: [%s]" : "Host: %s",
           ptTr069->a1cAcsHost);
  h = curl_slist_append(h, line);
  h = curl_slist_append(h, "User-Agent: Zelvo");
  // The length is 0 when no document is given.
  snprintf(line, sizeof line, "Content-Length: %zu", length);
  h = curl_slist_append(h, line);
  h = curl_slist_append(h, "Content-Type: text/xml; charset=utf-8");
  h = curl_slist_append(h, "Connection: keep-alive");
  // The Inform goes without a cookie; later jobs send the one taken from an earlier answer.
  if (eJob != TR069_JOB_INFORM) {
    h = curl_slist_append(h, "Cookie: true");
    snprintf(line, sizeof line, "Cookie: %s", tHttpHeader.a1cCookie);
    h = curl_slist_append(h, line);
    h = curl_slist_append(h, "Cookie: string");
  }
  // An empty "Expect:" stops libcurl from adding that header and waiting for a 100 Continue.
  h = curl_slist_append(h, "Expect:");
  h = curl_slist_append(h, "SOAPAction:");
  curlJob.ptHeaders = h;

  // The modulo keeps the index in range after transfer_failed has raised it to TR069_NOF_RETRIES.
  // Index 2 gives a 7-second connect timeout; index 6 wraps to the first entry, giving 4.
  const uint8_t retry = a1bSessionRetryTimes[ptTr069->bRetryIndex % TR069_NOF_RETRIES];
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, v6 ? CURL_IPRESOLVE_V6 : CURL_IPRESOLVE_V4);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(retry + 2));
  // A transfer may take as long as a session; an ACS that stops answering cannot hold it longer.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(TR069_SESSION_SECONDS));
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, pcDocument != nullptr ? pcDocument : "");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &tWriteData);
  // The head goes into tWriteData together with the body, and xmlParseAndValidateDoc reads cookies
  // and status from it.
  curl_easy_setopt(easy, CURLOPT_HEADER, 1L);
  if (ptTr069->boTls != 0) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_CAINFO, root_path(CA_BUNDLE).c_str());
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    // Without credentials for this model, the client certificate and key are left unset.
    const CERT_CREDENTIALS_TYPE *c = get_cert_credentials(ptTr069->tConf.tDeviceConfig.bModelId);
    curl_easy_setopt(easy, CURLOPT_SSLCERT, c != nullptr ? root_path(c->a1cCert).c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_SSLKEY, c != nullptr && c->a1cKey[0] != '\0' ? root_path(c->a1cKey).c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_KEYPASSWD, c != nullptr && c->a1cPass[0] != '\0' ? c->a1cPass : nullptr);
  }

  // Cleared so that a failed transfer leaves no ID or flags from the previous answer.
  memset(&tSoapHeader, 0, sizeof tSoapHeader);
  tHttpHeader.dwStatus = 0;
  const CURLMcode r = curl_multi_add_handle(cmHandle, easy);
  if (r != CURLM_OK) {
    TR069_LOG("error: curl_multi_add_handle, errorNo: %d", static_cast<int>(r));
    // Removing the job also frees the document.
    curlRemoveMultiJob();
    return -10;
  }
  return 0;
}

// True when the FIFO has input or was hung up. A failing curl_multi_wait also gives true, so the
// caller does not block. With no multi handle, only the FIFO is polled.
bool tr069_curl_wait(int fifo_fd, int timeout_ms) {
  if (cmHandle == nullptr) {
    pollfd p{fifo_fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }
  curl_waitfd extra{fifo_fd, CURL_WAIT_POLLIN, 0};
  int n = 0;
  if (curl_multi_wait(cmHandle, &extra, 1, timeout_ms, &n) != CURLM_OK) return true;
  return (extra.revents & (POLLIN | POLLHUP)) != 0;
}

int tr069_curl_multi_perform() {
  if (cmHandle == nullptr) return 0;
  int running = 0;
  curl_multi_perform(cmHandle, &running);
  int finished = 0;
  int left = 0;
  // Several finished transfers can be read in one pass. Only curlJob's handle has a known job; any
  // other counts as TR069_JOB_NONE.
  while (CURLMsg *msg = curl_multi_info_read(cmHandle, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL *easy = msg->easy_handle;
    const CURLcode res = msg->data.result;
    const uint8_t job = curlJob.ptEasy == easy ? curlJob.eJob : static_cast<uint8_t>(TR069_JOB_NONE);
    if (res != CURLE_OK) {
      transfer_failed(easy, res, job);
    } else {
      transfer_done(easy, job);
    }
    // The current job is removed together with its lists and document; a handle not belonging to
    // it is cleaned up alone.
    if (curlJob.ptEasy == easy) {
      curlRemoveMultiJob();
    } else {
      curl_multi_remove_handle(cmHandle, easy);
      curl_easy_cleanup(easy);
    }
    ++finished;
  }
  return finished;
}

// Returns 0 and leaves the URN unchanged when the answer declares no cwmp namespace of this form,
// and 1 otherwise. Only the first such declaration counts: one ending in cwmp-1-2 matches the
// third entry, and an unlisted version such as cwmp-1-5 gives URN_FALLBACK.
int get_acs_cwmp_version(const char *pcAnswer) {
  static const char DECL[] = "xmlns:cwmp=\"urn:dslforum-org:";
  const char *at = pcAnswer != nullptr ? strstr(pcAnswer, DECL) : nullptr;
  if (at == nullptr) return 0;
  const char *urn = URN_FALLBACK;
  for (const char *u : a1pcUrns) {
    char decl[64];
    snprintf(decl, sizeof decl, "xmlns:cwmp=\"%s\"", u);
    if (strncmp(at, decl, strlen(decl)) == 0) {
      urn = u;
      break;
    }
  }
  snprintf(ptTr069->a1cAcsURN, sizeof ptTr069->a1cAcsURN, "%s", urn);
  return 1;
}

void xmlChangeNamespaces(TR069_STRING_TYPE *s) {
  if (s->ptr == nullptr) return;
  // Both names have 8 characters, so the length of the text never changes. Every occurrence is
  // replaced, in text content as well as in prefixes.
  for (const auto &[from, to] : {std::pair{"soap-env", "SOAP-ENV"}, std::pair{"soap-enc", "SOAP-ENC"}}) {
    // Same length: replaced in place.
    for (char *p = strstr(s->ptr, from); p != nullptr; p = strstr(p + 8, from)) memcpy(p, to, 8);
  }
}

int xmlParseAndValidateDoc(const char *pcAnswer, uint8_t *peMethod, char *pcFaultString, std::size_t faultSize,
                           int *piFaultCode, TR069_HTTP_HEADER_TYPE *ptHttp, TR069_SOAP_HEADER_TYPE *ptSoap) {
  *piFaultCode = 0;
  *peMethod = TR069_ACS_NONE;
  // A NULL answer is treated as empty and faults with 9003.
  if (pcAnswer == nullptr) pcAnswer = "";
  const char *envelope = strstr(pcAnswer, "<SOAP-ENV:Envelope");
  // The head is only the text before the envelope, or all of the text when there is no envelope.
  read_head(pcAnswer, envelope != nullptr ? static_cast<std::size_t>(envelope - pcAnswer) : strlen(pcAnswer), ptHttp);
  if (envelope == nullptr) {
    set_fault(pcFaultString, faultSize, piFaultCode, 9003, "Request has no xml dat");
    return -1;
  }
  // This must run before CwmpRequest, whose cwmp expressions use the URN it sets.
  get_acs_cwmp_version(pcAnswer);
  const CwmpRequest req(pcAnswer);
  if (req.doc() == nullptr) {
    set_fault(pcFaultString, faultSize, piFaultCode, 9003, "Xml document is not well formed");
    return -1;
  }
  snprintf(ptSoap->a1cId, sizeof ptSoap->a1cId, "%s", req.id());
  std::string flag;
  ptSoap->boHoldRequest = req.text("//SOAP-ENV:Header/cwmp:HoldRequest", &flag) && flag == "1" ? 1 : 0;
  ptSoap->boNoMoreRequests = req.text("//SOAP-ENV:Header/cwmp:NoMoreRequests", &flag) && flag == "1" ? 1 : 0;
  // When HoldRequest or NoMoreRequests is 1, the body is not examined: the result is 0 with no
  // method and no fault.
  if (ptSoap->boHoldRequest != 0 || ptSoap->boNoMoreRequests != 0) return 0;

  const Tr069XPath body(req.doc(), "//SOAP-ENV:Body/*", ptTr069->a1cAcsURN);
  if (body.status() != 0) {
    set_fault(pcFaultString, faultSize, piFaultCode, 9003, "Request has no method");
    return -1;
  }
  // name is the local name without its prefix, so "cwmp:GetParameterValues" matches
  // "GetParameterValues".
  const char *name = reinterpret_cast<const char *>(body.node()->name);
  for (uint8_t i = 0; i < TR069_ACS_NONE; ++i) {
    if (strcmp(name, a1pcAcsMethods[i]) == 0) {
      *peMethod = i;
      return 0;
    }
  }
  TR069_LOG("RPC-Method %.64s not supported", name);
  snprintf(pcFaultString, faultSize, "Method %.32s not supported", name);
  // Kept whole for the 9000 fault document; the fault string here cuts it at 32 characters and the
  // log at 64.
  snprintf(ptTr069->a1cRpcMethodName, sizeof ptTr069->a1cRpcMethodName, "%s", name);
  *piFaultCode = 9000;
  return -1;
}

// Example: in " CN = host1, O = Org" the key "CN = " gives "host1". A quoted value such as O = "A,
// B" keeps its comma and loses the quotes. The value is cut at CERT_NAME_SIZE - 1 characters; -1
// means the key was not found.
int get_cert_info_key(const char *pcField, const char *pcSubKey, char *pcValue, std::size_t size) {
  const char *at = strstr(pcField, pcSubKey);
  if (at == nullptr) return -1;
  at += strlen(pcSubKey);
  std::size_t n;
  if (*at == '"') {
    ++at;
    n = strcspn(at, "\"");
  } else {
    n = strcspn(at, ",\r\n");
  }
  if (n > CERT_NAME_SIZE - 1) n = CERT_NAME_SIZE - 1;
  snprintf(pcValue, size, "%.*s", static_cast<int>(n), at);
  return 0;
}

int check_acs_cert(CURL *ptEasy, char *pcCommonName, char *pcOrganisation) {
  // Both stay empty until found, so a missing field fails in_list and the caller still logs an
  // empty name.
  pcCommonName[0] = '\0';
  pcOrganisation[0] = '\0';
  curl_certinfo *info = nullptr;
  // Having no certificate information at all counts as a bad common name (4).
  if (curl_easy_getinfo(ptEasy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1) {
    return 4;
  }
  // The leaf alone: a chain certificate's names say nothing of the host the device talks to.
  for (curl_slist *f = info->certinfo[0]; f != nullptr; f = f->next) {
    // Only the first Subject line and the first Issuer line are used.
    if (pcCommonName[0] == '\0' && strncmp(f->data, "Subject:", 8) == 0)
      get_cert_info_key(f->data + 8, "CN = ", pcCommonName, CERT_NAME_SIZE);
    if (pcOrganisation[0] == '\0' && strncmp(f->data, "Issuer:", 7) == 0)
      get_cert_info_key(f->data + 7, "O = ", pcOrganisation, CERT_NAME_SIZE);
  }
  // The common name is checked first, so a certificate failing both checks gives 4.
  if (!in_list(pcCommonName, tTls.a1cCn, tTls.nCn)) return 4;
  if (!in_list(pcOrganisation, tTls.a1cIssuer, tTls.nIssuer)) return 5;
  return 0;
}

// Certificate errors 1 to 5 map to 4 to 8; for example, 4, a bad common name, gives 7. A value of
// 0, or anything above 5, gives 9.
uint8_t map_cert_error_to_error_cause(uint8_t bCertError) {
  return bCertError >= 1 && bCertError <= 5 ? static_cast<uint8_t>(bCertError + 3) : 9;
}
