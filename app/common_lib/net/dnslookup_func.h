// The resolver thread of the dnslookup process: one thread per lookup asks the name servers named in
// the request (not the system's resolver) for A, AAAA, SRV and NAPTR records, over IPv4 or IPv6
// transport from a chosen source address, and fills the lookup's result record.
//
// One DNS query goes through a seam, dns_query: {server, source, interface, family, record kind,
// name} -> {0 answered, 2 timed out, 8 failed, 11 not set up; the first address of the family, the
// chosen SRV target, the chosen NAPTR record}. The real one (dns_query_ares) asks with c-ares, a
// channel per query holding the one server, the local address and, for link-local addresses, the
// device; tests put a table in its place. The answer's parsers and the SRV/NAPTR choice are
// functions of their own, so that they can be fed any bytes.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common_lib/dnslookup_request.h"

// The request as the instance keeps it: message bytes 16 to 332.
inline constexpr std::size_t DNSLOOKUP_REQUEST_COPY_SIZE = 317;
inline constexpr uint16_t DNSLOOKUP_REQUEST_COPY_FROM = 16;

// One lookup: created by the process for a start request, worked on by its thread.
struct DNSLOOKUP_INSTANCE_TYPE {
  pthread_t tThread;
  uint8_t abRequest[DNSLOOKUP_REQUEST_COPY_SIZE];
  DNSLOOKUP_RESULT_TYPE tResult;
  int32_t (*fpDone)(uint8_t bTypeId, uint8_t bInstance);
  DNSLOOKUP_INSTANCE_TYPE *ptNext;
  DNSLOOKUP_INSTANCE_TYPE *ptPrev;
  uint8_t boStopRequested;
  uint8_t boThreadStarted;  // a thread was started for it and is not joined yet
  uint8_t boFinished;       // the work is done (written last by the thread, read with __atomic)
};

// A request field of the instance's copy, by its message offset.
inline uint8_t *dnslookup_req(DNSLOOKUP_INSTANCE_TYPE *p, uint16_t msg_offset) {
  return p->abRequest + (msg_offset - DNSLOOKUP_REQUEST_COPY_FROM);
}
inline const uint8_t *dnslookup_req(const DNSLOOKUP_INSTANCE_TYPE *p, uint16_t msg_offset) {
  return p->abRequest + (msg_offset - DNSLOOKUP_REQUEST_COPY_FROM);
}

// ---- one query (the seam) ----

// Return values of a query.
enum DNS_QUERY_STATUS_TYPE : int {
  DNS_QUERY_OK = 0,
  DNS_QUERY_TIMED_OUT = 2,
  DNS_QUERY_FAILED = 8,
  DNS_QUERY_NOT_SET_UP = 11,
};

// How long one query waits for its server: DNS_QUERY_TRIES sends, the second waiting twice as long
// as the first, 3 s in all (c-ares' own defaults would wait over a minute).
inline constexpr int DNS_QUERY_TIMEOUT_MS = 1000;
inline constexpr int DNS_QUERY_TRIES = 2;

struct DNS_QUERY_TYPE {
  const char *pcName;    // the name asked for
  const char *pcServer;  // the server's address as text
  const char *pcSource;  // the local address as text ("" or an all-zero address: any)
  const char *pcIfName;  // the device for link-local addresses, or NULL
  int iFamily;           // AF_INET or AF_INET6: the address record asked for (A or AAAA)
  uint8_t bKind;         // DNSLOOKUP_KIND_SRV, DNSLOOKUP_KIND_NAPTR, otherwise an address query
};

struct DNS_QUERY_ANSWER_TYPE {
  uint8_t boAddr;                             // an address of the family was in the answer
  uint8_t abAddr[16];                         // the first one (IPv4 in the first four bytes, network order)
  char acSrvTarget[DNSLOOKUP_HOST_SIZE];      // SRV: the chosen record's target
  char acNaptrReplacement[DNSLOOKUP_HOST_SIZE];  // NAPTR: the chosen record
  uint8_t bNaptrFlag;                         // DNSLOOKUP_NAPTR_FLAG_S/_A, DNSLOOKUP_NAPTR_NONE
  uint8_t bNaptrTransport;
};

using DNS_QUERY_FN = int (*)(const DNS_QUERY_TYPE *q, DNS_QUERY_ANSWER_TYPE *a);
// The query the thread uses (NULL: back to dns_query_ares).
void dnslookup_func_set_query(DNS_QUERY_FN fn);
int dns_query_ares(const DNS_QUERY_TYPE *q, DNS_QUERY_ANSWER_TYPE *a);

// The answer of a query of that kind and family (a DNS message as the server sent it) into *a:
// DNS_QUERY_OK, or DNS_QUERY_FAILED when it does not parse. An answer without a record of the
// family is OK with boAddr 0; SRV and NAPTR answers without a record that counts are OK with an
// empty target or flag DNSLOOKUP_NAPTR_NONE.
int dns_answer_parse(uint8_t bKind, int iFamily, const uint8_t *pbAnswer, int iLen, DNS_QUERY_ANSWER_TYPE *a);

// The SRV choice: the lowest priority, among those the highest weight, the first on a full tie.
struct DNS_SRV_RECORD_TYPE {
  uint16_t wPriority;
  uint16_t wWeight;
  const char *pcTarget;
};
int dns_srv_choose(const DNS_SRV_RECORD_TYPE *records, std::size_t n);  // index, -1 when n is 0

// The NAPTR choice: only records whose flags are one character, "S" or "A" in either case, count;
// the lowest order wins and a later record of the same order replaces an earlier one.
struct DNS_NAPTR_RECORD_TYPE {
  uint16_t wOrder;
  uint16_t wPreference;
  const char *pcFlags;
  const char *pcService;
  const char *pcReplacement;
};
int dns_naptr_choose(const DNS_NAPTR_RECORD_TYPE *records, std::size_t n);  // index, -1: none counts
uint8_t dns_naptr_flag_code(const char *pcFlags);       // DNSLOOKUP_NAPTR_FLAG_S/_A, else NONE
uint8_t dns_naptr_transport(const char *pcService);     // DNSLOOKUP_TRANSPORT_*

// ---- the lookup ----

// Whether "/etc/resolv.conf" names a name server of that family (an address with ':' or '.').
bool dnslookup_func_dns_server_available(bool boIpv6);

// The thread's work on its instance (also called directly by tests): the result record filled,
// then the instance's completion callback.
void *dnslookup_func_thread_main(void *pvInstance);
// Starts the instance's thread (boThreadStarted set): 0, or 7 after "pthread_create failed".
int32_t dnslookup_func_thread_start(DNSLOOKUP_INSTANCE_TYPE *p);
// Joins it within 5 seconds: 0, or 7 after "thread %d join not back in time".
int32_t dnslookup_func_thread_join(pthread_t t);
