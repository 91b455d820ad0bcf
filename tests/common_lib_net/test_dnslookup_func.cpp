// The resolver thread's lookup logic over a table in place of the DNS query: which servers are asked
// in which order with which source, what each query's outcome makes of the result codes, the
// resolv.conf gate, the SRV and NAPTR steps; and the SRV/NAPTR choice. The real queries against
// dnsmasq are in tests/networking/ip/dnslookup/test_dnslookup.cpp.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/net/dnslookup_func.h"
#include "support/sandbox.h"

namespace {

// One row of the table: what a query {server, kind, name, family} returns.
struct Row {
  int status = DNS_QUERY_OK;
  std::string addr;  // address text of the query's family; empty: none in the answer
  std::string srv_target;
  std::string naptr_flags, naptr_service, naptr_replacement;
};
std::map<std::string, Row> g_table;
std::vector<std::string> g_asked;

std::string key(const char *server, uint8_t kind, const char *name, int family) {
  const char *k = kind == DNSLOOKUP_KIND_SRV ? "SRV" : kind == DNSLOOKUP_KIND_NAPTR ? "NAPTR"
                  : family == AF_INET        ? "A"
                                             : "AAAA";
  return std::string(server) + " " + k + " " + name;
}

int table_query(const DNS_QUERY_TYPE *q, DNS_QUERY_ANSWER_TYPE *a) {
  *a = {};
  a->bNaptrFlag = DNSLOOKUP_NAPTR_NONE;
  const std::string k = key(q->pcServer, q->bKind, q->pcName, q->iFamily);
  g_asked.push_back(k + " from " + q->pcSource + (q->pcIfName != nullptr ? std::string(" dev ") + q->pcIfName : ""));
  auto it = g_table.find(k);
  if (it == g_table.end()) return DNS_QUERY_FAILED;
  const Row &r = it->second;
  if (!r.addr.empty()) a->boAddr = inet_pton(q->iFamily, r.addr.c_str(), a->abAddr) == 1;
  snprintf(a->acSrvTarget, sizeof a->acSrvTarget, "%s", r.srv_target.c_str());
  if (!r.naptr_flags.empty()) {
    const DNS_NAPTR_RECORD_TYPE rec{10, 10, r.naptr_flags.c_str(), r.naptr_service.c_str(),
                                    r.naptr_replacement.c_str()};
    if (dns_naptr_choose(&rec, 1) == 0) {
      snprintf(a->acNaptrReplacement, sizeof a->acNaptrReplacement, "%s", r.naptr_replacement.c_str());
      a->bNaptrFlag = dns_naptr_flag_code(rec.pcFlags);
      a->bNaptrTransport = dns_naptr_transport(rec.pcService);
    }
  }
  return r.status;
}

const char *V6_SERVER_1 = "2001:0db8:0000:0000:0000:0000:0000:0053";
const char *V6_SERVER_2 = "2001:0db8:0000:0000:0000:0000:0000:0054";

class DnslookupFunc : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((root / "etc").c_str(), 0700);
    resolv("nameserver 2001:0db8:0000:0000:0000:0000:0000:0053\nnameserver 198.51.100.53\n");
    g_table.clear();
    g_asked.clear();
    dnslookup_func_set_query(table_query);
    inst = {};
    set_host("www.example.test");
    set_v4_server(0, "198.51.100.53");
    set_v4_server(1, "198.51.100.54");
    set_v6_server(0, "2001:db8::53");
    set_v6_server(1, "2001:db8::54");
    // Own addresses: 192.0.2.80 and 2001:db8::80 (global), fe80::80 on "lan0".
    const uint8_t own[4] = {80, 2, 0, 192};
    memcpy(dnslookup_req(&inst, DNSLOOKUP_REQ_OWN_IPV4), own, 4);
    uint8_t *rec = dnslookup_req(&inst, DNSLOOKUP_REQ_IPV6_RECORDS);
    inet_pton(AF_INET6, "2001:db8::80", rec);
    rec[16] = 1;        // usable
    rec[17] = 64;       // prefix length
    rec[18] = 4;        // unicast
    rec[19] = 14;       // global scope
    inet_pton(AF_INET6, "fe80::80", dnslookup_req(&inst, DNSLOOKUP_REQ_LINK_LOCAL));
    strcpy(reinterpret_cast<char *>(dnslookup_req(&inst, DNSLOOKUP_REQ_IFNAME)), "lan0");
    reinterpret_cast<be32 *>(dnslookup_req(&inst, DNSLOOKUP_REQ_CALLER_KIND))->set(DNSLOOKUP_CALLER_TEST);
    inst.fpDone = [](uint8_t, uint8_t) -> int32_t { ++g_done; return 0; };
    g_done = 0;
  }
  void TearDown() override { dnslookup_func_set_query(nullptr); }

  void resolv(const std::string &text) { std::ofstream(root / "etc/resolv.conf") << text; }
  void set_host(const std::string &h) {
    memset(dnslookup_req(&inst, DNSLOOKUP_REQ_HOST), 0, DNSLOOKUP_HOST_SIZE);
    memcpy(dnslookup_req(&inst, DNSLOOKUP_REQ_HOST), h.data(), std::min<size_t>(h.size(), DNSLOOKUP_HOST_SIZE));
  }
  void set_v4_server(int i, const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    const auto *b = reinterpret_cast<const uint8_t *>(&a);
    uint8_t *out = dnslookup_req(&inst, DNSLOOKUP_REQ_IPV4_SERVERS) + 4 * i;
    for (int k = 0; k < 4; ++k) out[k] = b[3 - k];  // first octet last
  }
  void set_v6_server(int i, const char *text) {
    inet_pton(AF_INET6, text, dnslookup_req(&inst, DNSLOOKUP_REQ_IPV6_SERVERS) + 16 * i);
  }
  void run(uint8_t type, uint8_t kind = 0, bool ipv6_only = false) {
    *dnslookup_req(&inst, DNSLOOKUP_REQ_LOOKUP_TYPE) = type;
    *dnslookup_req(&inst, DNSLOOKUP_REQ_RECORD_KIND) = kind;
    *dnslookup_req(&inst, DNSLOOKUP_REQ_IPV6_ONLY) = ipv6_only ? 1 : 0;
    dnslookup_func_thread_main(&inst);
    EXPECT_EQ(g_done, 1);
  }
  std::string v4() const {
    const uint8_t *b = inst.tResult.tIpv4.abAddr;
    return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." + std::to_string(b[0]);
  }
  std::string v6() const {
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, inst.tResult.tIpv6.abAddr, t, sizeof t);
    return t;
  }

  testsupport::TempRoot root;
  DNSLOOKUP_INSTANCE_TYPE inst{};
  static inline int g_done = 0;
};

TEST_F(DnslookupFunc, BothFamiliesOverTheirOwnTransportFromTheLinesAddresses) {
  g_table["198.51.100.53 A www.example.test"] = {.addr = "192.0.2.7"};
  g_table[std::string(V6_SERVER_1) + " AAAA www.example.test"] = {.addr = "2001:db8::7"};
  run(DNSLOOKUP_BOTH);
  const DNSLOOKUP_RESULT_TYPE &r = inst.tResult;
  EXPECT_STREQ(r.acHost, "www.example.test");
  EXPECT_EQ(r.eLookupType, DNSLOOKUP_BOTH);
  EXPECT_EQ(r.boIpv4Found, 1);
  EXPECT_EQ(r.bIpv4Code, 0);
  EXPECT_EQ(v4(), "192.0.2.7");
  EXPECT_EQ(r.boIpv6Found, 1);
  EXPECT_EQ(r.bIpv6Code, 0);
  EXPECT_EQ(v6(), "2001:db8::7");
  EXPECT_EQ(r.bNaptrFlag, DNSLOOKUP_NAPTR_NONE);
  // IPv4 transport from the own IPv4 address without a device; IPv6 from the chosen source with the
  // interface.
  EXPECT_EQ(g_asked, (std::vector<std::string>{
                         "198.51.100.53 A www.example.test from 192.0.2.80",
                         std::string(V6_SERVER_1) + " AAAA www.example.test from 2001:0db8:0000:0000:0000:0000:0000:0080 dev lan0"}));
}

TEST_F(DnslookupFunc, EachFailureGivesItsCodeAndTheNextServerIsAsked) {
  struct Case {
    int status;
    uint8_t code;
  };
  for (const Case c : {Case{DNS_QUERY_TIMED_OUT, 50}, {DNS_QUERY_FAILED, 52}, {DNS_QUERY_NOT_SET_UP, 75}, {99, 53}}) {
    SCOPED_TRACE(c.status);
    g_table.clear();
    g_asked.clear();
    inst.tResult = {};
    g_done = 0;
    // Only the first IPv4 server is asked about A records over IPv4; both fail, then IPv6 transport.
    g_table["198.51.100.53 A www.example.test"] = {.status = c.status};
    g_table["198.51.100.54 A www.example.test"] = {.status = c.status};
    g_table[std::string(V6_SERVER_1) + " A www.example.test"] = {.status = c.status};
    g_table[std::string(V6_SERVER_2) + " A www.example.test"] = {.status = c.status};
    run(DNSLOOKUP_IPV4);
    EXPECT_EQ(inst.tResult.boIpv4Found, 0);
    EXPECT_EQ(inst.tResult.bIpv4Code, c.code);
    EXPECT_EQ(g_asked.size(), 4u);
  }
  // A server that times out, then one that answers: the second one's address, code 0.
  g_table.clear();
  inst.tResult = {};
  g_done = 0;
  g_table["198.51.100.53 A www.example.test"] = {.status = DNS_QUERY_TIMED_OUT};
  g_table["198.51.100.54 A www.example.test"] = {.addr = "192.0.2.9"};
  run(DNSLOOKUP_IPV4);
  EXPECT_EQ(inst.tResult.bIpv4Code, 0);
  EXPECT_EQ(v4(), "192.0.2.9");
  // An answer without an address of the family: 46 (A), 48 (AAAA).
  g_table.clear();
  inst.tResult = {};
  g_done = 0;
  g_table["198.51.100.53 A www.example.test"] = {};
  g_table[std::string(V6_SERVER_1) + " AAAA www.example.test"] = {};
  g_table[std::string(V6_SERVER_2) + " AAAA www.example.test"] = {};
  run(DNSLOOKUP_BOTH, 0, true);
  EXPECT_EQ(inst.tResult.bIpv4Code, 52);  // IPv6 servers only: the IPv4 server is never asked
  EXPECT_EQ(inst.tResult.bIpv6Code, 48);
}

TEST_F(DnslookupFunc, ResolvConfGatesEachTransport) {
  g_table["198.51.100.53 AAAA www.example.test"] = {.addr = "2001:db8::7"};
  resolv("nameserver 198.51.100.53\n");  // no IPv6 server
  run(DNSLOOKUP_IPV6);
  EXPECT_EQ(inst.tResult.boIpv6Found, 1);  // AAAA over IPv4 after the IPv6 transport was refused
  g_done = 0;
  inst.tResult = {};
  run(DNSLOOKUP_IPV6, 0, true);
  EXPECT_EQ(inst.tResult.bIpv6Code, 49);
  // No IPv4 server: 47 for A over IPv4, then 49 for A over IPv6 when that one has none either.
  resolv("search example.test\n");
  g_done = 0;
  inst.tResult = {};
  g_asked.clear();
  run(DNSLOOKUP_IPV4);
  EXPECT_EQ(inst.tResult.bIpv4Code, 49);
  EXPECT_TRUE(g_asked.empty());
  // Both IPv4 servers absent while resolv.conf names one: nothing asked, code 0, nothing found.
  resolv("nameserver 198.51.100.53\n");
  set_v4_server(0, "0.0.0.0");
  set_v4_server(1, "0.0.0.0");
  g_done = 0;
  inst.tResult = {};
  run(DNSLOOKUP_IPV4);
  EXPECT_EQ(inst.tResult.bIpv4Code, 49);  // then A over IPv6: no IPv6 server in resolv.conf
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(DnslookupFunc, SrvAndNaptrLeadToTheAddressOfTheChosenTarget) {
  g_table["198.51.100.53 SRV _sip._udp.example.test"] = {.srv_target = "sip2.example.test"};
  g_table["198.51.100.53 A sip2.example.test"] = {.addr = "192.0.2.20"};
  set_host("_sip._udp.example.test");
  run(DNSLOOKUP_IPV4, DNSLOOKUP_KIND_SRV);
  EXPECT_EQ(v4(), "192.0.2.20");
  EXPECT_EQ(inst.tResult.bNaptrFlag, DNSLOOKUP_NAPTR_NONE);
  EXPECT_EQ(inst.tResult.acNaptrReplacement[0], '\0');

  // "S": replacement -> SRV -> address; the flag, replacement and transport go into the result.
  g_table["198.51.100.53 NAPTR example.test"] = {
      .naptr_flags = "S", .naptr_service = "SIP+D2U", .naptr_replacement = "_sip._udp.example.test"};
  set_host("example.test");
  g_done = 0;
  inst.tResult = {};
  run(DNSLOOKUP_IPV4, DNSLOOKUP_KIND_NAPTR);
  EXPECT_EQ(v4(), "192.0.2.20");
  EXPECT_EQ(inst.tResult.bNaptrFlag, DNSLOOKUP_NAPTR_FLAG_S);
  EXPECT_STREQ(inst.tResult.acNaptrReplacement, "_sip._udp.example.test");
  EXPECT_EQ(inst.tResult.bNaptrTransport, DNSLOOKUP_TRANSPORT_SIP_UDP);

  // "A": the replacement itself is asked for the address.
  g_table["198.51.100.53 NAPTR example.test"] = {
      .naptr_flags = "a", .naptr_service = "SIP+D2T", .naptr_replacement = "sip2.example.test"};
  g_done = 0;
  inst.tResult = {};
  run(DNSLOOKUP_IPV4, DNSLOOKUP_KIND_NAPTR);
  EXPECT_EQ(inst.tResult.bNaptrFlag, DNSLOOKUP_NAPTR_FLAG_A);
  EXPECT_EQ(inst.tResult.bNaptrTransport, DNSLOOKUP_TRANSPORT_SIP_TCP);

  // "U" does not count: the next server is asked.
  g_table["198.51.100.53 NAPTR example.test"] = {
      .naptr_flags = "U", .naptr_service = "SIP+D2U", .naptr_replacement = "sip2.example.test"};
  g_table["198.51.100.54 NAPTR example.test"] = {
      .naptr_flags = "A", .naptr_service = "SIP+D2U", .naptr_replacement = "sip3.example.test"};
  g_table["198.51.100.54 A sip3.example.test"] = {.addr = "192.0.2.21"};
  g_done = 0;
  inst.tResult = {};
  g_asked.clear();
  run(DNSLOOKUP_IPV4, DNSLOOKUP_KIND_NAPTR);
  EXPECT_EQ(v4(), "192.0.2.21");
  ASSERT_EQ(g_asked.size(), 3u);
  EXPECT_EQ(g_asked[1], "198.51.100.54 NAPTR example.test from 192.0.2.80");
}

TEST_F(DnslookupFunc, EmptyOrOverlongNames) {
  set_host("");
  run(DNSLOOKUP_BOTH);
  EXPECT_EQ(inst.tResult.bIpv4Code, 53);
  EXPECT_EQ(inst.tResult.bIpv6Code, 53);
  EXPECT_TRUE(g_asked.empty());
  // A name that fills all 80 bytes ends inside them.
  set_host(std::string(80, 'x'));
  g_done = 0;
  inst.tResult = {};
  run(DNSLOOKUP_IPV4);
  EXPECT_EQ(strlen(inst.tResult.acHost), 79u);
}

TEST(DnsChoice, SrvAndNaptrRules) {
  const DNS_SRV_RECORD_TYPE srv[] = {{10, 5, "a"}, {10, 20, "b"}, {20, 90, "c"}, {10, 20, "d"}};
  EXPECT_EQ(dns_srv_choose(srv, 4), 1);  // lowest priority, higher weight, first on a full tie
  EXPECT_EQ(dns_srv_choose(srv, 0), -1);
  const DNS_NAPTR_RECORD_TYPE naptr[] = {{50, 10, "S", "SIP+D2T", "t"},
                                         {10, 10, "U", "SIP+D2U", "u"},
                                         {20, 10, "SA", "SIP+D2U", "two"},
                                         {30, 20, "A", "SIPS+D2T", "x"},
                                         {30, 10, "s", "E2U+sip", "y"}};
  EXPECT_EQ(dns_naptr_choose(naptr, 5), 4);  // "U" and "SA" do not count; a later equal order wins
  EXPECT_EQ(dns_naptr_choose(naptr, 2), 0);
  EXPECT_EQ(dns_naptr_choose(naptr + 1, 2), -1);
  EXPECT_EQ(dns_naptr_transport("SIPS+D2T"), DNSLOOKUP_TRANSPORT_SIPS_TCP);
  EXPECT_EQ(dns_naptr_transport("E2U+sip"), DNSLOOKUP_TRANSPORT_OTHER);
}

}  // namespace
