// Fuzz target: a DNS server's answer as the resolver thread meets it. The first byte picks the
// query (low two bits: 0 A, 1 AAAA, 2 SRV, 3 NAPTR), the rest is the answer message; it goes through
// the seam's parsers and the SRV/NAPTR choice. Whatever the answer holds, the names taken from it
// end inside their 80 bytes, and the flag and transport are codes the result may carry.
#include <netinet/in.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include "common_lib/net/dnslookup_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static constexpr struct {
    uint8_t bKind;
    int iFamily;
  } kQueries[4] = {{0, AF_INET}, {0, AF_INET6}, {DNSLOOKUP_KIND_SRV, AF_INET}, {DNSLOOKUP_KIND_NAPTR, AF_INET}};
  const auto &q = kQueries[data[0] & 3];
  DNS_QUERY_ANSWER_TYPE a;
  const int r = dns_answer_parse(q.bKind, q.iFamily, data + 1, static_cast<int>(size - 1), &a);
  if (r != DNS_QUERY_OK && r != DNS_QUERY_FAILED) abort();
  if (memchr(a.acSrvTarget, 0, sizeof a.acSrvTarget) == nullptr) abort();
  if (memchr(a.acNaptrReplacement, 0, sizeof a.acNaptrReplacement) == nullptr) abort();
  if (a.bNaptrFlag != DNSLOOKUP_NAPTR_FLAG_S && a.bNaptrFlag != DNSLOOKUP_NAPTR_FLAG_A &&
      a.bNaptrFlag != DNSLOOKUP_NAPTR_NONE) {
    abort();
  }
  if (a.bNaptrTransport > DNSLOOKUP_TRANSPORT_OTHER) abort();
  if (q.bKind == 0 && (a.acSrvTarget[0] != '\0' || a.bNaptrFlag != DNSLOOKUP_NAPTR_NONE)) abort();
  return 0;
}
