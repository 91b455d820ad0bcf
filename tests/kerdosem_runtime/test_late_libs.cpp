// The functions appcore links in place of libcurl, libxml2, libcrypto, libpcap and libnl: the library is
// opened at the first call and not before, and calls and answers pass through unchanged, the
// variable arguments of curl_easy_setopt and curl_easy_getinfo in each of their types. This test
// binary links none of these libraries itself.
#include <dlfcn.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/socket.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <openssl/evp.h>

#include "appcore/late/late_load.h"

namespace {

// Probes whether a library is already mapped in this process without mapping it: with RTLD_NOLOAD,
// dlopen returns null for one not yet loaded. A handle it does return is closed again, so the
// reference the probe took is given back.
bool loaded(const char *soname) {
  void *h = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// Renders n bytes as lowercase hex, two digits per byte; b holds the two digits and snprintf's
// terminating null. For the bytes 0x0a, 0xff the result is "0aff".
std::string hex(const unsigned char *d, unsigned n) {
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Write callback for libcurl: appends each chunk to the std::string given as CURLOPT_WRITEDATA. It
// returns size * n, the full count, because a smaller return makes libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *user) {
  static_cast<std::string *>(user)->append(data, size * n);
  return size * n;
}

// A file with `text`, removed with the object.
struct TempFile {
  std::string path;
  // mkstemp replaces the six X's in name with a unique suffix and creates the file. The write is
  // checked for its full length, so a short write fails the test.
  explicit TempFile(const std::string &text) {
    char name[] = "/tmp/appcore-late-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  // Unlinks the file whether or not the write succeeded.
  ~TempFile() { unlink(path.c_str()); }
};

TEST(LateLibraries, CurlOpensAtItsFirstCallAndPassesEveryKindOfOption) {
  // Checked before any curl call: only the first call through appcore's function may map the
  // library.
  ASSERT_FALSE(loaded(LATE_SONAME_CURL));
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(loaded(LATE_SONAME_CURL));

  // 3000 bytes, so that the resume at offset 1000 further down leaves a distinct rest of 2000
  // bytes.
  const std::string text(3000, 'x');
  TempFile file(text);
  const std::string url = "file://" + file.path;
  CURL *c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  std::string got;
  curl_slist *headers = curl_slist_append(nullptr, "X-Probe: 1");
  ASSERT_NE(headers, nullptr);
  // A string, a long, a callback, a data pointer, a list and a curl_off_t.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEDATA, &got), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  // A size limit equal to the file's length still lets the whole file through, and the curl_off_t
  // answer below must come back as that same length.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(text.size())), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(got, text);
  curl_off_t size = -1;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, static_cast<curl_off_t>(text.size()));
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);

  // A curl_off_t passed wrongly would not hold the offset: the rest of the file from it.
  got.clear();
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(1000)), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  // Of the 3000 bytes, only bytes 1000 to 2999 arrive.
  EXPECT_EQ(got, text.substr(1000));
  EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
  // A long option given an unknown value is refused by libcurl itself.
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, 1000L), CURLE_UNSUPPORTED_PROTOCOL);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);

  // The URL API: curl_url_get returns a string that libcurl allocated, so it is released with
  // curl_free.
  CURLU *u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "http://acs.example:7547/cwmp", 0), CURLUE_OK);
  char *host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "acs.example");
  curl_free(host);
  curl_url_cleanup(u);

  // A multi handle with no easy handles: perform runs nothing, so running is 0, and info_read has
  // no message to return.
  CURLM *m = curl_multi_init();
  ASSERT_NE(m, nullptr);
  int running = -1;
  EXPECT_EQ(curl_multi_perform(m, &running), CURLM_OK);
  EXPECT_EQ(running, 0);
  int left = -1;
  EXPECT_EQ(curl_multi_info_read(m, &left), nullptr);
  EXPECT_EQ(curl_multi_cleanup(m), CURLM_OK);
  curl_global_cleanup();
}

TEST(LateLibraries, Xml2OpensAtItsFirstCallAndItsFreeIsTheLibrarys) {
  ASSERT_FALSE(loaded(LATE_SONAME_XML2));
  xmlInitParser();
  EXPECT_TRUE(loaded(LATE_SONAME_XML2));
  const char doc_text[] = "<a xmlns:c=\"urn:c\"><c:b n=\"1\">text</c:b></a>";
  // sizeof doc_text - 1 leaves out the terminating null, so only the text's own bytes are parsed.
  xmlDocPtr doc = xmlReadMemory(doc_text, sizeof doc_text - 1, "noname.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(doc, nullptr);
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  // The prefix c must be registered in the XPath context for "//c:b" to resolve; the document's
  // xmlns declaration does not carry over to XPath.
  ASSERT_EQ(xmlXPathRegisterNs(ctx, BAD_CAST "c", BAD_CAST "urn:c"), 0);
  xmlXPathObjectPtr found = xmlXPathEvalExpression(BAD_CAST "//c:b", ctx);
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->nodesetval, nullptr);
  ASSERT_EQ(found->nodesetval->nodeNr, 1);
  xmlNodePtr b = found->nodesetval->nodeTab[0];
  // xmlGetProp returns a fresh copy. It is released with xmlFree, the library's own free, as is
  // every string the library hands out here.
  xmlChar *n = xmlGetProp(b, BAD_CAST "n");
  EXPECT_STREQ(reinterpret_cast<const char *>(n), "1");
  xmlFree(n);
  xmlNodeSetContent(b, BAD_CAST "new");
  xmlChar *content = xmlNodeGetContent(b);
  EXPECT_STREQ(reinterpret_cast<const char *>(content), "new");
  xmlFree(content);
  xmlXPathFreeObject(found);
  xmlXPathFreeContext(ctx);
  xmlChar *dump = nullptr;
  int length = 0;
  xmlDocDumpFormatMemoryEnc(doc, &dump, &length, "UTF-8", 0);
  ASSERT_NE(dump, nullptr);
  // The dump is not null-terminated, so it is read with the length the library reported.
  EXPECT_NE(std::string(reinterpret_cast<const char *>(dump), static_cast<size_t>(length)).find(">new</c:b>"),
            std::string::npos);
  xmlFree(dump);
  xmlFreeDoc(doc);
}

TEST(LateLibraries, CryptoOpensAtItsFirstCallAndDigests) {
  // libcurl brings it along (when the whole binary runs in one process).
  if (!loaded(LATE_SONAME_CURL)) {
    // Checked only when libcurl is absent, since a libcurl loaded by an earlier test in this
    // process would already have mapped libcrypto.
    ASSERT_FALSE(loaded(LATE_SONAME_CRYPTO));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // One-shot digest; n receives the digest's length. The incremental run below feeds "a" and then
  // "bc" and must produce the same bytes.
  ASSERT_EQ(EVP_Digest("abc", 3, md, &n, EVP_md5(), nullptr), 1);
  EXPECT_TRUE(loaded(LATE_SONAME_CRYPTO));
  EXPECT_EQ(hex(md, n), "900150983cd24fb0d6963f7d28e17f72");
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_md5(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "a", 1), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, "bc", 2), 1);
  ASSERT_EQ(EVP_DigestFinal_ex(ctx, md, &n), 1);
  EXPECT_EQ(hex(md, n), "900150983cd24fb0d6963f7d28e17f72");
  EVP_MD_CTX_free(ctx);
}

TEST(LateLibraries, PcapOpensAtItsFirstCallAndCaptures) {
  ASSERT_FALSE(loaded(LATE_SONAME_PCAP));
  char err[PCAP_ERRBUF_SIZE] = "";
  // Opening an interface that does not exist fails with null and an error text in err. It is still
  // the first call, so the library must now be mapped.
  EXPECT_EQ(pcap_open_live("appcore-no-such-if0", 128, 0, 10, err), nullptr);
  EXPECT_TRUE(loaded(LATE_SONAME_PCAP));
  EXPECT_NE(err[0], '\0');
  pcap_t *p = pcap_open_live("lo", 128, 0, 10, err);
  // Capturing on lo may need privileges this run lacks; the rest of the test is then skipped.
  if (p == nullptr) GTEST_SKIP() << "no capture on lo here: " << err;
  // Non-blocking, so dispatch returns at once with however many packets were waiting, possibly
  // none; a count of -1 takes every packet in one buffer.
  EXPECT_EQ(pcap_setnonblock(p, 1, err), 0);
  EXPECT_GE(pcap_get_selectable_fd(p), 0);
  EXPECT_GE(pcap_dispatch(p, -1, [](u_char *, const pcap_pkthdr *, const u_char *) {}, nullptr), 0);
  pcap_stat stats{};
  EXPECT_EQ(pcap_stats(p, &stats), 0);
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  // The dumper wraps the FILE that is already open, and pcap_dump_file hands that same pointer
  // back.
  pcap_dumper_t *d = pcap_dump_fopen(p, out);
  ASSERT_NE(d, nullptr) << pcap_geterr(p);
  EXPECT_EQ(pcap_dump_file(d), out);
  const u_char frame[14] = {};
  pcap_pkthdr h{};
  h.caplen = h.len = sizeof frame;
  // pcap_dump takes the dumper as its u_char * user argument, the form a dispatch callback would
  // pass.
  pcap_dump(reinterpret_cast<u_char *>(d), &h, frame);
  pcap_dump_close(d);  // closes `out`
  pcap_breakloop(p);
  pcap_close(p);
}

TEST(LateLibraries, NetlinkOpensAtItsFirstCallAndJoinsEachGroupUpToTheZero) {
  ASSERT_FALSE(loaded(LATE_SONAME_NL_ROUTE));
  nl_sock *sk = nl_socket_alloc();
  ASSERT_NE(sk, nullptr);
  EXPECT_TRUE(loaded(LATE_SONAME_NL_ROUTE));
  // Not connected yet: the library's own answer, also for no group at all.
  EXPECT_EQ(nl_socket_add_memberships(sk, RTNLGRP_LINK, 0), -NLE_BAD_SOCK);
  EXPECT_EQ(nl_socket_add_memberships(sk, 0), -NLE_BAD_SOCK);
  ASSERT_EQ(nl_connect(sk, NETLINK_ROUTE), 0);
  EXPECT_GE(nl_socket_get_fd(sk), 0);
  EXPECT_EQ(nl_socket_set_nonblocking(sk), 0);
  // The group list is variadic and ends at the 0; both groups are joined on the connected socket.
  EXPECT_EQ(nl_socket_add_memberships(sk, RTNLGRP_LINK, RTNLGRP_IPV6_IFADDR, 0), 0);
  EXPECT_EQ(nl_socket_add_memberships(sk, 0), 0);
  // A bad group after good ones ends it with the library's answer.
  EXPECT_EQ(nl_socket_add_memberships(sk, RTNLGRP_IPV4_IFADDR, -1, 0), -NLE_INVAL);

  rtnl_link *lo = nullptr;
  // An ifindex of 0 makes the lookup go by the name "lo". The object comes back with a reference,
  // which rtnl_link_put drops.
  ASSERT_EQ(rtnl_link_get_kernel(sk, 0, "lo", &lo), 0);
  EXPECT_EQ(rtnl_link_get_ifindex(lo), static_cast<int>(if_nametoindex("lo")));
  EXPECT_NE(rtnl_link_get_flags(lo) & IFF_LOOPBACK, 0u);
  EXPECT_GT(rtnl_link_get_mtu(lo), 0u);
  nl_addr *mac = rtnl_link_get_addr(lo);
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(nl_addr_get_len(mac), 6u);
  EXPECT_NE(nl_addr_get_binary_addr(mac), nullptr);
  rtnl_link_put(lo);

  nl_cache *addrs = nullptr;
  ASSERT_EQ(rtnl_addr_alloc_cache(sk, &addrs), 0);
  bool lo_v4 = false;
  // Walks the address cache. lo_v4 is overwritten for each IPv4 entry of lo, so the last such
  // entry decides the result.
  for (nl_object *o = nl_cache_get_first(addrs); o != nullptr; o = nl_cache_get_next(o)) {
    auto *a = reinterpret_cast<rtnl_addr *>(o);
    if (rtnl_addr_get_ifindex(a) == static_cast<int>(if_nametoindex("lo")) && rtnl_addr_get_family(a) == AF_INET) {
      lo_v4 = rtnl_addr_get_prefixlen(a) == 8 && rtnl_addr_get_local(a) != nullptr;
    }
  }
  EXPECT_TRUE(lo_v4) << "127.0.0.1/8 on lo";
  nl_cache_free(addrs);
  nl_socket_disable_seq_check(sk);
  nl_socket_free(sk);
}

TEST(LateLibrariesDeathTest, ALibraryOrSymbolThatCannotBeHadEndsTheProcessWithALine) {
  static LATE_LIBRARY missing{"libappcore-no-such-library.so.0"};
  // EXPECT_EXIT runs the call in a child process and matches the text against that child's stderr.
  EXPECT_EXIT(late_symbol(missing, "anything"), testing::ExitedWithCode(1),
              "cannot load libappcore-no-such-library.so.0");
  static LATE_LIBRARY libc{"libc.so.6"};
  EXPECT_EXIT(late_symbol(libc, "appcore_no_such_function"), testing::ExitedWithCode(1),
              "libc.so.6 has no appcore_no_such_function");
  // The exits happened only in EXPECT_EXIT's children, so in this process the same libc entry
  // still resolves a symbol that exists.
  EXPECT_NE(late_symbol(libc, "strlen"), nullptr);
}

}  // namespace
