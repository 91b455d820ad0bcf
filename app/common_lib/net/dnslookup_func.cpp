/*
 * Resolves a host name to an IPv4 and/or IPv6 address on a worker thread and writes the addresses
 * and per-family result codes into the instance's tResult. dnslookup_func_thread_main reads the
 * request fields and, by lookup type and the IPv6-only flag, runs up to four lookups that differ
 * in record family and transport. Each lookup asks the request's servers in turn through
 * ask_server, which goes through the query function held in fpQuery; by default that is
 * dns_query_ares, which builds a fresh c-ares channel per query. SRV and NAPTR requests first
 * resolve to a target name, then query that name's address. When done, the thread sets boFinished
 * with release order and then calls fpDone; dnslookup_func_thread_join waits at most 5 s for it.
 */
#include "common_lib/net/dnslookup_func.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/net/ipv6_func.h"

// The thread logs to the system log and standard error only: a debug message to trace_ctrl would
// open another queue from this thread.
#define DNSLOOKUP_THREAD_LOG(fmt, ...) \
  error_report(ERR_SYSLOG | ERR_STDERR, 0, "DNSLOOKUP THREAD %s: " fmt, __func__, ##__VA_ARGS__)

namespace {

// Read once per ask_server call; being atomic, it can be swapped by dnslookup_func_set_query while
// lookup threads run, and a null argument there restores dns_query_ares.
std::atomic<DNS_QUERY_FN> fpQuery{dns_query_ares};

// ---- the answer ----

void copy_name(char *out, const char *name) {
  out[0] = '\0';
  if (name == nullptr) return;
  // At most DNSLOOKUP_HOST_SIZE - 1 characters are copied, so out needs DNSLOOKUP_HOST_SIZE bytes
  // and always ends in zero; longer names are cut. Example: "host.lan." becomes "host.lan".
  const std::size_t n = strnlen(name, DNSLOOKUP_HOST_SIZE - 1);
  memcpy(out, name, n);
  out[n] = '\0';
  if (n > 0 && out[n - 1] == '.') out[n - 1] = '\0';  // the root's dot is not part of the name
}

// Caps the records taken from one answer: c-ares fills at most this many address entries, and SRV
// or NAPTR records past the 16th are ignored.
constexpr int MAX_ADDRS = 16;

// Only the first address of the answer is kept. ARES_ENODATA counts as OK with boAddr left 0, so
// ask_server can tell "no A/AAAA record" (NO_A or NO_AAAA) from a failed query.
int parse_addresses(int family, const uint8_t *ans, int len, DNS_QUERY_ANSWER_TYPE *a) {
  int n = MAX_ADDRS;
  int r;
  if (family == AF_INET) {
    ares_addrttl t[MAX_ADDRS];
    r = ares_parse_a_reply(ans, len, nullptr, t, &n);
    if (r == ARES_SUCCESS && n > 0) {
      a->boAddr = 1;
      memcpy(a->abAddr, &t[0].ipaddr, 4);
    }
  } else {
    ares_addr6ttl t[MAX_ADDRS];
    r = ares_parse_aaaa_reply(ans, len, nullptr, t, &n);
    if (r == ARES_SUCCESS && n > 0) {
      a->boAddr = 1;
      memcpy(a->abAddr, &t[0].ip6addr, 16);
    }
  }
  return r == ARES_SUCCESS || r == ARES_ENODATA ? DNS_QUERY_OK : DNS_QUERY_FAILED;
}

int parse_srv(const uint8_t *ans, int len, DNS_QUERY_ANSWER_TYPE *a) {
  ares_srv_reply *list = nullptr;
  if (ares_parse_srv_reply(ans, len, &list) != ARES_SUCCESS) return DNS_QUERY_FAILED;
  DNS_SRV_RECORD_TYPE recs[MAX_ADDRS];
  std::size_t n = 0;
  for (const ares_srv_reply *p = list; p != nullptr && n < MAX_ADDRS; p = p->next) {
    recs[n++] = {p->priority, p->weight, p->host};
  }
  // recs point into list, so the choice and copy_name must run before ares_free_data. An empty
  // list gives -1 and leaves acSrvTarget empty, which ask_server reports as DNSLOOKUP_CODE_OTHER.
  const int i = dns_srv_choose(recs, n);
  if (i >= 0) copy_name(a->acSrvTarget, recs[i].pcTarget);
  ares_free_data(list);
  return DNS_QUERY_OK;
}

int parse_naptr(const uint8_t *ans, int len, DNS_QUERY_ANSWER_TYPE *a) {
  ares_naptr_reply *list = nullptr;
  if (ares_parse_naptr_reply(ans, len, &list) != ARES_SUCCESS) return DNS_QUERY_FAILED;
  DNS_NAPTR_RECORD_TYPE recs[MAX_ADDRS];
  std::size_t n = 0;
  for (const ares_naptr_reply *p = list; p != nullptr && n < MAX_ADDRS; p = p->next) {
    recs[n++] = {p->order, p->preference, reinterpret_cast<const char *>(p->flags),
                 reinterpret_cast<const char *>(p->service), p->replacement};
  }
  // With no record whose flags are a single S or A, bNaptrFlag stays DNSLOOKUP_NAPTR_NONE and
  // ask_server gives up with DNSLOOKUP_CODE_OTHER.
  const int i = dns_naptr_choose(recs, n);
  if (i >= 0) {
    copy_name(a->acNaptrReplacement, recs[i].pcReplacement);
    a->bNaptrFlag = dns_naptr_flag_code(recs[i].pcFlags);
    a->bNaptrTransport = dns_naptr_transport(recs[i].pcService);
  }
  ares_free_data(list);
  return DNS_QUERY_OK;
}

// ---- one query with c-ares ----

struct QUERY_STATE_TYPE {
  bool boDone;
  int iStatus;
  uint8_t bKind;
  int iFamily;
  DNS_QUERY_ANSWER_TYPE *ptAnswer;
};

// c-ares callback; boDone ends run_channel. Any status other than success or time-out, including
// ARES_EDESTRUCTION from ares_destroy, is reported as DNS_QUERY_FAILED.
void answered(void *arg, int status, int, unsigned char *abuf, int alen) {
  auto *s = static_cast<QUERY_STATE_TYPE *>(arg);
  s->boDone = true;
  if (status == ARES_SUCCESS) {
    s->iStatus = dns_answer_parse(s->bKind, s->iFamily, abuf, alen, s->ptAnswer);
  } else if (status == ARES_ETIMEOUT) {
    s->iStatus = DNS_QUERY_TIMED_OUT;
  } else {
    s->iStatus = DNS_QUERY_FAILED;
  }
}

// True for addresses in fe80::/10.
bool is_link_local(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

bool all_zero(const uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The channel's one server, its local address and device.
bool set_up_channel(ares_channel ch, const DNS_QUERY_TYPE *q) {
  ares_addr_node server{};
  bool link_local = false;
  // The server text is tried as IPv4 first, then IPv6; anything else fails the set-up and the
  // query is not sent.
  if (inet_pton(AF_INET, q->pcServer, &server.addr.addr4) == 1) {
    server.family = AF_INET;
  } else if (inet_pton(AF_INET6, q->pcServer, &server.addr.addr6) == 1) {
    server.family = AF_INET6;
    link_local = is_link_local(server.addr.addr6._S6_un._S6_u8);
  } else {
    DNSLOOKUP_THREAD_LOG("failed to add nameserver %s: %d", q->pcServer, DNS_QUERY_NOT_SET_UP);
    return false;
  }
  const int r = ares_set_servers(ch, &server);
  if (r != ARES_SUCCESS) {
    DNSLOOKUP_THREAD_LOG("set server failed: %d", r);
    DNSLOOKUP_THREAD_LOG("failed to add nameserver %s: %d", q->pcServer, DNS_QUERY_NOT_SET_UP);
    return false;
  }
  // A null or unparsable source, or the all-zero address, leaves the channel's local address
  // unbound.
  const char *src = q->pcSource != nullptr ? q->pcSource : "";
  if (server.family == AF_INET) {
    in_addr a{};
    // ares_set_local_ip4 takes the address in host byte order, hence ntohl.
    if (inet_pton(AF_INET, src, &a) == 1 && a.s_addr != 0) ares_set_local_ip4(ch, ntohl(a.s_addr));
  } else {
    in6_addr a{};
    if (inet_pton(AF_INET6, src, &a) == 1 && !all_zero(a.s6_addr, 16)) {
      ares_set_local_ip6(ch, a.s6_addr);
      link_local = link_local || is_link_local(a.s6_addr);
    }
  }
  // A link-local server or source address only routes through a named device; without a name the
  // query is still tried, unbound to a device.
  if (link_local) {
    if (q->pcIfName != nullptr && q->pcIfName[0] != '\0') {
      ares_set_local_dev(ch, q->pcIfName);
    } else {
      DNSLOOKUP_THREAD_LOG("LINKLOCAL IPV6, but no interfacename");
    }
  }
  return true;
}

// DNS record type codes: NAPTR 35, SRV 33, A 1, AAAA 28. Kind 0, as ask_server sets for the final
// query, picks A or AAAA by family.
int query_type(const DNS_QUERY_TYPE *q) {
  if (q->bKind == DNSLOOKUP_KIND_NAPTR) return 35;
  if (q->bKind == DNSLOOKUP_KIND_SRV) return 33;
  return q->iFamily == AF_INET ? 1 : 28;
}

// Until the query is answered or given up (c-ares' own time-outs end it).
void run_channel(ares_channel ch, const QUERY_STATE_TYPE &s) {
  while (!s.boDone) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short ev = static_cast<short>((ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                                          (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0));
      if (ev != 0) fds[n++] = {socks[i], ev, 0};
    }
    // No socket wanted means nothing is pending; if the callback never ran, s.iStatus keeps its
    // initial DNS_QUERY_FAILED.
    if (n == 0) break;
    timeval tv{};
    const timeval *tvp = ares_timeout(ch, nullptr, &tv);
    // Microseconds are rounded up so poll does not wake just before the c-ares time-out and spin:
    // 1 s and 1500 µs give 1002 ms. A null tvp (no time-out pending) waits without limit.
    const int ms = tvp == nullptr ? -1 : static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
    // On EINTR revents stay 0, so the loop falls through to the time-out processing below.
    if (poll(fds, n, ms) < 0 && errno != EINTR) break;
    bool any = false;
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups are passed as readable so c-ares reads the socket and sees the
      // failure.
      const ares_socket_t rd = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      const ares_socket_t wr = (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      if (rd == ARES_SOCKET_BAD && wr == ARES_SOCKET_BAD) continue;
      any = true;
      ares_process_fd(ch, rd, wr);
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
}

// Library initialisation runs once per process; its result is kept so every later query reports
// the same failure.
pthread_once_t tAresOnce = PTHREAD_ONCE_INIT;
int iAresInit = ARES_SUCCESS;

}  // namespace

// ---- the seam ----

void dnslookup_func_set_query(DNS_QUERY_FN fn) { fpQuery.store(fn != nullptr ? fn : dns_query_ares); }

// The answer is cleared first, so on any failure it holds no stale address or names.
int dns_answer_parse(uint8_t bKind, int iFamily, const uint8_t *pbAnswer, int iLen, DNS_QUERY_ANSWER_TYPE *a) {
  *a = {};
  a->bNaptrFlag = DNSLOOKUP_NAPTR_NONE;
  if (pbAnswer == nullptr || iLen <= 0) return DNS_QUERY_FAILED;
  if (bKind == DNSLOOKUP_KIND_SRV) return parse_srv(pbAnswer, iLen, a);
  if (bKind == DNSLOOKUP_KIND_NAPTR) return parse_naptr(pbAnswer, iLen, a);
  return parse_addresses(iFamily, pbAnswer, iLen, a);
}

int dns_query_ares(const DNS_QUERY_TYPE *q, DNS_QUERY_ANSWER_TYPE *a) {
  *a = {};
  a->bNaptrFlag = DNSLOOKUP_NAPTR_NONE;
  pthread_once(&tAresOnce, [] { iAresInit = ares_library_init(ARES_LIB_INIT_ALL); });
  if (iAresInit != ARES_SUCCESS) {
    DNSLOOKUP_THREAD_LOG("ares_library_init failed: %d", iAresInit);
    return DNS_QUERY_NOT_SET_UP;
  }
  ares_options opts{};
  opts.timeout = DNS_QUERY_TIMEOUT_MS;
  opts.tries = DNS_QUERY_TRIES;
  // One server, its answer taken as it is: no search list, no retry elsewhere on a refusal.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP;
  ares_channel ch = nullptr;
  const int r = ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
  if (r != ARES_SUCCESS) {
    DNSLOOKUP_THREAD_LOG("dns_client_create failed: %s, %d", ares_strerror(r), r);
    return DNS_QUERY_NOT_SET_UP;
  }
  if (!set_up_channel(ch, q)) {
    ares_destroy(ch);
    return DNS_QUERY_NOT_SET_UP;
  }
  // s lives on this stack and the callback writes through its pointer; ares_destroy runs before
  // return so no callback can arrive after s is gone.
  QUERY_STATE_TYPE s{false, DNS_QUERY_FAILED, q->bKind, q->iFamily, a};
  ares_query(ch, q->pcName, 1 /* class IN */, query_type(q), answered, &s);
  run_channel(ch, s);
  ares_destroy(ch);  // an unfinished query is called back with ARES_EDESTRUCTION
  return s.iStatus;
}

// ---- the SRV and NAPTR choice ----

int dns_srv_choose(const DNS_SRV_RECORD_TYPE *records, std::size_t n) {
  // Lowest priority wins, and among equal priorities the higher weight; full ties keep the earlier
  // record. Example: (10,5), (5,1), (5,9) gives index 2.
  int best = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const DNS_SRV_RECORD_TYPE &r = records[i];
    if (best < 0 || r.wPriority < records[best].wPriority ||
        (r.wPriority == records[best].wPriority && r.wWeight > records[best].wWeight)) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

uint8_t dns_naptr_flag_code(const char *pcFlags) {
  // Only a flag string of exactly one character counts; "SA" or "" give NONE.
  if (pcFlags == nullptr || pcFlags[0] == '\0' || pcFlags[1] != '\0') return DNSLOOKUP_NAPTR_NONE;
  if (pcFlags[0] == 'S' || pcFlags[0] == 's') return DNSLOOKUP_NAPTR_FLAG_S;
  if (pcFlags[0] == 'A' || pcFlags[0] == 'a') return DNSLOOKUP_NAPTR_FLAG_A;
  return DNSLOOKUP_NAPTR_NONE;
}

uint8_t dns_naptr_transport(const char *pcService) {
  static constexpr struct {
    const char *pcService;
    uint8_t bTransport;
  } kServices[] = {{"SIP+D2U", DNSLOOKUP_TRANSPORT_SIP_UDP},
                   {"SIP+D2T", DNSLOOKUP_TRANSPORT_SIP_TCP},
                   {"SIPS+D2T", DNSLOOKUP_TRANSPORT_SIPS_TCP}};
  // The service must match exactly, with case; any other service gives TRANSPORT_OTHER.
  if (pcService == nullptr) return DNSLOOKUP_TRANSPORT_OTHER;
  for (const auto &s : kServices) {
    if (strcmp(pcService, s.pcService) == 0) return s.bTransport;
  }
  return DNSLOOKUP_TRANSPORT_OTHER;
}

int dns_naptr_choose(const DNS_NAPTR_RECORD_TYPE *records, std::size_t n) {
  int best = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (dns_naptr_flag_code(records[i].pcFlags) == DNSLOOKUP_NAPTR_NONE) continue;
    // Records without an S or A flag are skipped. The lowest order wins; with <= a tie goes to the
    // later record and preference is not looked at. Example: orders 20, 10, 10 give index 2.
    if (best < 0 || records[i].wOrder <= records[best].wOrder) best = static_cast<int>(i);
  }
  return best;
}

// ---- the lookup ----

bool dnslookup_func_dns_server_available(bool boIpv6) {
  FILE *f = fopen(root_path("/etc/resolv.conf").c_str(), "r");
  if (f == nullptr) {
    DNSLOOKUP_THREAD_LOG("cannot open /etc/resolv.conf");
    return false;
  }
  char line[256];
  bool found = false;
  // Only tells whether some nameserver line has an address of the wanted family (':' for IPv6, '.'
  // for IPv4); the servers actually asked come from the request.
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    char addr[46];
    if (sscanf(line, "nameserver %45s", addr) != 1) continue;
    found = strchr(addr, boIpv6 ? ':' : '.') != nullptr;
  }
  fclose(f);
  if (!found) DNSLOOKUP_THREAD_LOG("No matching address found.");
  return found;
}

namespace {

// The four address lookups: the record family asked for, the transport (the servers of the
// request that are asked, and the source address), and the code when resolv.conf names no server of
// the transport's family.
struct LOOKUP_OP_TYPE {
  const char *pcName;
  int iFamily;
  bool boIpv6Transport;
  uint8_t bNoServerCode;
};
// Only the A lookup over IPv4 has its own no-server code; the others report
// DNSLOOKUP_CODE_NO_SERVER.
constexpr LOOKUP_OP_TYPE A_OVER_IPV4 = {"a_over_ipv4", AF_INET, false, DNSLOOKUP_CODE_NO_IPV4_SERVER};
constexpr LOOKUP_OP_TYPE A_OVER_IPV6 = {"a_over_ipv6", AF_INET, true, DNSLOOKUP_CODE_NO_SERVER};
constexpr LOOKUP_OP_TYPE AAAA_OVER_IPV6 = {"aaaa_over_ipv6", AF_INET6, true, DNSLOOKUP_CODE_NO_SERVER};
constexpr LOOKUP_OP_TYPE AAAA_OVER_IPV4 = {"aaaa_over_ipv4", AF_INET6, false, DNSLOOKUP_CODE_NO_SERVER};

uint8_t code_of_status(int status) {
  switch (status) {
    case DNS_QUERY_TIMED_OUT: return DNSLOOKUP_CODE_TIMED_OUT;
    case DNS_QUERY_FAILED: return DNSLOOKUP_CODE_FAILED;
    case DNS_QUERY_NOT_SET_UP: return DNSLOOKUP_CODE_NOT_STARTED;
    default: return DNSLOOKUP_CODE_OTHER;
  }
}

struct FAMILY_FIELDS_TYPE {
  uint8_t *pboFound;
  uint8_t *pbCode;
};

FAMILY_FIELDS_TYPE fields_of(DNSLOOKUP_RESULT_TYPE *r, int family) {
  if (family == AF_INET) return {&r->boIpv4Found, &r->bIpv4Code};
  return {&r->boIpv6Found, &r->bIpv6Code};
}

// The address goes to text and back through the ip helpers; if inet_ntop fails nothing is stored.
void store_address(DNSLOOKUP_RESULT_TYPE *r, int family, const uint8_t *addr) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(family, addr, text, sizeof text) == nullptr) return;
  if (family == AF_INET) {
    ip_addr_str_to_numb(&r->tIpv4, text);
  } else {
    ipv6_addr_str_to_numb(&r->tIpv6, text);
  }
}

// One server's try: the code it leaves, true when it found an address.
bool ask_server(const LOOKUP_OP_TYPE &op, DNSLOOKUP_INSTANCE_TYPE *p, const char *server, const char *source,
                const char *ifname) {
  DNSLOOKUP_RESULT_TYPE *r = &p->tResult;
  const FAMILY_FIELDS_TYPE f = fields_of(r, op.iFamily);
  const uint8_t kind = *dnslookup_req(p, DNSLOOKUP_REQ_RECORD_KIND);
  const DNS_QUERY_FN query = fpQuery.load();
  DNS_QUERY_TYPE q{r->acHost, server, source, ifname, op.iFamily, kind};
  DNS_QUERY_ANSWER_TYPE a{};
  DNS_QUERY_ANSWER_TYPE naptr{};
  naptr.bNaptrFlag = DNSLOOKUP_NAPTR_NONE;
  char name[DNSLOOKUP_HOST_SIZE];

  // SRV: the first query yields the target name. NAPTR: an S flag queries the replacement as SRV,
  // an A flag takes the replacement itself as the host name.
  if (kind == DNSLOOKUP_KIND_SRV || kind == DNSLOOKUP_KIND_NAPTR) {
    int s = query(&q, &a);
    if (s != DNS_QUERY_OK) {
      *f.pbCode = code_of_status(s);
      return false;
    }
    if (kind == DNSLOOKUP_KIND_NAPTR) {
      naptr = a;
      if (a.bNaptrFlag == DNSLOOKUP_NAPTR_FLAG_S) {
        // q.pcName points into naptr, not a, because dns_query_ares clears a at its start, before
        // the name is sent.
        q.pcName = naptr.acNaptrReplacement;
        q.bKind = DNSLOOKUP_KIND_SRV;
        s = query(&q, &a);
        if (s != DNS_QUERY_OK) {
          *f.pbCode = code_of_status(s);
          return false;
        }
      } else if (a.bNaptrFlag == DNSLOOKUP_NAPTR_FLAG_A) {
        memcpy(a.acSrvTarget, naptr.acNaptrReplacement, sizeof a.acSrvTarget);
      } else {
        *f.pbCode = DNSLOOKUP_CODE_OTHER;
        return false;
      }
    }
    // Copied out of a for the same reason: the next query reuses a.
    memcpy(name, a.acSrvTarget, sizeof name);
    if (name[0] == '\0') {
      *f.pbCode = DNSLOOKUP_CODE_OTHER;
      return false;
    }
    q.pcName = name;
  }
  q.bKind = 0;
  const int s = query(&q, &a);
  if (s != DNS_QUERY_OK) {
    *f.pbCode = code_of_status(s);
    return false;
  }
  *f.pbCode = op.iFamily == AF_INET ? DNSLOOKUP_CODE_NO_A : DNSLOOKUP_CODE_NO_AAAA;
  if (a.boAddr == 0) return false;
  store_address(r, op.iFamily, a.abAddr);
  *f.pboFound = 1;
  *f.pbCode = DNSLOOKUP_CODE_FOUND;
  // The NAPTR result fields are written only when an address was found.
  r->bNaptrFlag = naptr.bNaptrFlag;
  if (kind == DNSLOOKUP_KIND_NAPTR) {
    memcpy(r->acNaptrReplacement, naptr.acNaptrReplacement, sizeof r->acNaptrReplacement);
    r->bNaptrTransport = naptr.bNaptrTransport;
  }
  return true;
}

// Clears this family's found flag; the code is set by each server asked, so the last server's code
// remains, and with no valid server in the request it keeps its earlier value.
void lookup(const LOOKUP_OP_TYPE &op, DNSLOOKUP_INSTANCE_TYPE *p) {
  DNSLOOKUP_RESULT_TYPE *r = &p->tResult;
  const FAMILY_FIELDS_TYPE f = fields_of(r, op.iFamily);
  *f.pboFound = 0;
  r->bNaptrFlag = DNSLOOKUP_NAPTR_NONE;
  if (!dnslookup_func_dns_server_available(op.boIpv6Transport)) {
    *f.pbCode = op.bNoServerCode;
    return;
  }
  char server[INET6_ADDRSTRLEN + 8];
  char source[INET6_ADDRSTRLEN + 8];
  if (op.boIpv6Transport) {
    char ifname[DNSLOOKUP_IFNAME_SIZE + 1] = {};
    memcpy(ifname, dnslookup_req(p, DNSLOOKUP_REQ_IFNAME), DNSLOOKUP_IFNAME_SIZE);
    IPV6_ADDR_INFO_TYPE records[VL_IP_NOF_IPV6_ADDR];
    memcpy(records, dnslookup_req(p, DNSLOOKUP_REQ_IPV6_RECORDS), sizeof records);
    IPV6_ADDR_NUMB_TYPE link_local;
    memcpy(&link_local, dnslookup_req(p, DNSLOOKUP_REQ_LINK_LOCAL), sizeof link_local);
    // Up to three IPv6 servers of 16 bytes each; invalid ones are skipped, and each gets its own
    // source address chosen from the request's address records and link-local address. The first
    // server that finds an address ends the lookup.
    for (unsigned i = 0; i < 3; ++i) {
      IPV6_ADDR_NUMB_TYPE s;
      memcpy(&s, dnslookup_req(p, DNSLOOKUP_REQ_IPV6_SERVERS) + 16 * i, sizeof s);
      if (!ipv6_address_is_valid(&s)) continue;
      ipv6_addr_numb_to_str(server, &s);
      const IPV6_ADDR_NUMB_TYPE src = find_ipv6_src_addr(records, &link_local, &s);
      ipv6_addr_numb_to_str(source, &src);
      if (ask_server(op, p, server, source, ifname)) return;
    }
  } else {
    IP_ADDR_NUMB_TYPE own;
    memcpy(&own, dnslookup_req(p, DNSLOOKUP_REQ_OWN_IPV4), sizeof own);
    ip_addr_numb_to_str(source, &own);
    // Up to two IPv4 servers of 4 bytes each, all asked from the own IPv4 address.
    for (unsigned i = 0; i < 2; ++i) {
      IP_ADDR_NUMB_TYPE s;
      memcpy(&s, dnslookup_req(p, DNSLOOKUP_REQ_IPV4_SERVERS) + 4 * i, sizeof s);
      if (!ip_address_is_valid(&s)) continue;
      ip_addr_numb_to_str(server, &s);
      if (ask_server(op, p, server, source, nullptr)) return;
    }
  }
}

uint32_t caller_kind(const DNSLOOKUP_INSTANCE_TYPE *p) {
  // The caller kind is held big-endian in the request.
  return reinterpret_cast<const be32 *>(dnslookup_req(p, DNSLOOKUP_REQ_CALLER_KIND))->get();
}

void log_failed(const DNSLOOKUP_INSTANCE_TYPE *p, const char *family) {
  DNSLOOKUP_THREAD_LOG("Inst<%d> Type<%u> Mode<%d>   Resolving URL<%s> failed for <%s>",
                       *dnslookup_req(p, DNSLOOKUP_REQ_INSTANCE), caller_kind(p), p->tResult.eLookupType,
                       p->tResult.acHost, family);
}

}  // namespace

void *dnslookup_func_thread_main(void *pvInstance) {
  auto *p = static_cast<DNSLOOKUP_INSTANCE_TYPE *>(pvInstance);
  DNSLOOKUP_RESULT_TYPE *r = &p->tResult;
  // The name as the request holds it, ended inside its 80 bytes.
  memcpy(r->acHost, dnslookup_req(p, DNSLOOKUP_REQ_HOST), DNSLOOKUP_HOST_SIZE - 1);
  r->acHost[DNSLOOKUP_HOST_SIZE - 1] = '\0';
  const uint8_t type = *dnslookup_req(p, DNSLOOKUP_REQ_LOOKUP_TYPE);
  const bool ipv6_only = *dnslookup_req(p, DNSLOOKUP_REQ_IPV6_ONLY) != 0;
  // An empty host runs no lookup and leaves eLookupType unset.
  if (r->acHost[0] == '\0') {
    r->bIpv4Code = DNSLOOKUP_CODE_OTHER;
    r->bIpv6Code = DNSLOOKUP_CODE_OTHER;
  } else {
    r->eLookupType = type;
    switch (type) {
      case DNSLOOKUP_IPV4:
        // Over IPv4 transport first, then over IPv6 only if nothing was found; with ipv6_only,
        // over IPv6 alone.
        if (!ipv6_only) lookup(A_OVER_IPV4, p);
        if (ipv6_only || r->boIpv4Found == 0) lookup(A_OVER_IPV6, p);
        if (r->boIpv4Found == 0) log_failed(p, "ipv4");
        break;
      case DNSLOOKUP_IPV6:
        lookup(AAAA_OVER_IPV6, p);
        if (!ipv6_only && r->boIpv6Found == 0) lookup(AAAA_OVER_IPV4, p);
        if (r->boIpv6Found == 0) log_failed(p, "ipv6");
        break;
      case DNSLOOKUP_BOTH:
        if (!ipv6_only) lookup(A_OVER_IPV4, p);
        if (ipv6_only || r->boIpv4Found == 0) lookup(A_OVER_IPV6, p);
        lookup(AAAA_OVER_IPV6, p);
        if (!ipv6_only && r->boIpv6Found == 0) lookup(AAAA_OVER_IPV4, p);
        if (r->boIpv4Found == 0) log_failed(p, "ipv4");
        if (r->boIpv6Found == 0) log_failed(p, "ipv6");
        break;
      default:
        DNSLOOKUP_THREAD_LOG("requested dnslookup type is unknown <%d>", type);
        break;
    }
  }
  // Release order: a reader that loads boFinished with acquire sees the finished result. fpDone
  // runs afterwards, on this thread.
  __atomic_store_n(&p->boFinished, 1, __ATOMIC_RELEASE);
  if (p->fpDone != nullptr) p->fpDone(static_cast<uint8_t>(caller_kind(p)), *dnslookup_req(p, DNSLOOKUP_REQ_INSTANCE));
  return nullptr;
}

int32_t dnslookup_func_thread_start(DNSLOOKUP_INSTANCE_TYPE *p) {
  // boThreadStarted is set only when the thread was created; 7 reports the failure.
  if (pthread_create(&p->tThread, nullptr, dnslookup_func_thread_main, p) != 0) {
    DNSLOOKUP_THREAD_LOG("pthread_create failed");
    return 7;
  }
  p->boThreadStarted = 1;
  return 0;
}

int32_t dnslookup_func_thread_join(pthread_t t) {
  timespec deadline{};
  // pthread_timedjoin_np takes an absolute CLOCK_REALTIME deadline, here 5 s from now. On time-out
  // the thread is left running and unjoined, and 7 is returned.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 5;
  if (pthread_timedjoin_np(t, nullptr, &deadline) != 0) {
    DNSLOOKUP_THREAD_LOG("thread %lu join not back in time", static_cast<unsigned long>(t));
    return 7;
  }
  return 0;
}
