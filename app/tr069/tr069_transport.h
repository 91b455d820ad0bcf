// The CWMP session transport: one HTTP(S) transfer at a time in a libcurl multi handle, the ACS's
// answer collected, its head and SOAP envelope read, the ACS certificate checked, and the outcome
// turned into the next session step, which is sent to the own queue.
//
// The main loop waits in tr069_curl_wait on the queue's descriptor and the transfer's sockets, and
// calls tr069_curl_multi_perform after every wait; a transfer never blocks the queue.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

// Jobs (TR069_JOB_TYPE).
enum TR069_JOB_TYPE : uint8_t {
  TR069_JOB_INFORM = 0,
  TR069_JOB_EMPTY_POST = 1,
  TR069_JOB_GET_RPC_METHODS = 2,
  TR069_JOB_FAULT = 3,
  TR069_JOB_SET_PARAMETER_VALUES = 4,
  TR069_JOB_GET_PARAMETER_VALUES = 5,
  TR069_JOB_GET_PARAMETER_NAMES = 6,
  TR069_JOB_ADD_OBJECT = 7,
  TR069_JOB_DELETE_OBJECT = 8,
  TR069_JOB_NONE = 9,
};

// Methods of the ACS (TR069_ACS_RPC_TYPE); TR069_ACS_NONE for none or an unknown one.
enum TR069_ACS_RPC_TYPE : uint8_t {
  TR069_ACS_INFORM_RESPONSE = 0,
  TR069_ACS_GET_RPC_METHODS = 1,
  TR069_ACS_SET_PARAMETER_VALUES = 2,
  TR069_ACS_GET_PARAMETER_VALUES = 3,
  TR069_ACS_GET_PARAMETER_NAMES = 4,
  TR069_ACS_ADD_OBJECT = 5,
  TR069_ACS_DELETE_OBJECT = 6,
  TR069_ACS_NONE = 7,
};

// The answer as received, head included; at most TR069_ANSWER_MAX bytes are taken.
inline constexpr std::size_t TR069_ANSWER_MAX = 1024 * 1024;
struct TR069_STRING_TYPE {
  char *ptr;
  uint32_t len;
};

inline constexpr std::size_t TR069_COOKIE_SIZE = 256;
struct TR069_HTTP_HEADER_TYPE {
  uint32_t dwStatus;                    // of the last answer
  char a1cCookie[TR069_COOKIE_SIZE];    // the session cookie, kept until another replaces it
};

struct TR069_SOAP_HEADER_TYPE {
  char a1cId[65];             // cwmp:ID of the last answer
  uint8_t boHoldRequest;
  uint8_t boNoMoreRequests;   // 1 only for the text "1"
};

struct TR069_CURL_JOB_TYPE {
  CURL *ptEasy;
  curl_slist *ptHeaders;
  curl_slist *ptResolve;  // the ACS host's address chosen for the session
  char *pcDocument;  // owned by the job
  uint8_t eJob;      // TR069_JOB_TYPE
};

extern CURLM *cmHandle;
extern TR069_CURL_JOB_TYPE curlJob;
extern TR069_STRING_TYPE tWriteData;
extern TR069_HTTP_HEADER_TYPE tHttpHeader;
extern TR069_SOAP_HEADER_TYPE tSoapHeader;

// The Inform retry delays in seconds.
inline constexpr uint8_t TR069_NOF_RETRIES = 6;
extern const uint8_t a1bSessionRetryTimes[TR069_NOF_RETRIES];

// The job's name for log texts ("" for the fault and for none).
const char *tr069_job_name(uint8_t eJob);

// libcurl and the multi handle (a second call leaves a handle that exists).
void tr069_curl_multi_init();
// Removes a transfer in progress, destroys the multi handle and cleans libcurl up.
void tr069_curl_multi_exit();

void init_string(TR069_STRING_TYPE *s);
void free_string(TR069_STRING_TYPE *s);
// libcurl's write function: appends to the TR069_STRING_TYPE; refuses (0) what would pass
// TR069_ANSWER_MAX or cannot be stored, which ends the transfer as failed.
size_t write_callback(void *ptr, size_t size, size_t nmemb, void *userdata);

// Starts the transfer of a job with its document (taken over by the job, also on failure; NULL for
// the empty POST). 0, or -1 no multi handle, -2 no ACS host path, -3 no document, -4 job not
// allowed, -5 no easy handle, -10 the multi handle refused it.
int curlAddMultiJob(char *pcDocument, uint8_t eJob);
void curlRemoveMultiJob();

// Waits up to timeout_ms for the queue's descriptor or the transfer; true when the descriptor is
// readable. Without a multi handle it waits on the descriptor alone.
bool tr069_curl_wait(int fifo_fd, int timeout_ms);
// Drives the transfer and handles every finished one; returns how many finished.
int tr069_curl_multi_perform();

// The ACS's answer: status and cookies from the head, the cwmp namespace, cwmp:ID and the
// HoldRequest and NoMoreRequests flags from the envelope, and the method. *peMethod is
// TR069_ACS_NONE unless a known method was found; a fault code (9003 no or no well-formed envelope,
// no method; 9000 an unknown method, whose name goes to a1cRpcMethodName) is written with its
// text. Returns 0 for a usable answer, -1 with a fault.
int xmlParseAndValidateDoc(const char *pcAnswer, uint8_t *peMethod, char *pcFaultString, std::size_t faultSize,
                           int *piFaultCode, TR069_HTTP_HEADER_TYPE *ptHttp, TR069_SOAP_HEADER_TYPE *ptSoap);
// 1 and a1cAcsURN set when the text declares a cwmp namespace of "urn:dslforum-org:", else 0.
int get_acs_cwmp_version(const char *pcAnswer);
// "soap-env" and "soap-enc" written in capitals, in place.
void xmlChangeNamespaces(TR069_STRING_TYPE *s);

// The ACS certificate's names from libcurl's certificate information: the leaf's subject common
// name and its issuer's organisation (80 bytes each). 0 both accepted, 4 the common name is not
// (also without certificate information), 5 the organisation is not.
int check_acs_cert(CURL *ptEasy, char *pcCommonName, char *pcOrganisation);
// The value of a sub-key ("CN = ") inside a certificate-information field text, at most 79
// characters. 0, or -1 when the sub-key is not there.
int get_cert_info_key(const char *pcField, const char *pcSubKey, char *pcValue, std::size_t size);
// Certificate errors 1..5 give the menu's causes 4..8, anything else 9.
uint8_t map_cert_error_to_error_cause(uint8_t bCertError);

// The deployment's accepted ACS certificate names and client credentials, read from the settings
// file at every start of libcurl.
void tr069_read_tls_settings();
