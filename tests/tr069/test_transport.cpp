// The pieces of the session that take outside input without a network: the ACS URL, the IP-version
// choice, the ACS's answers (head and envelope) and the certificate names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_transport.h"
#include "tr069/tr069_url.h"

namespace {

TEST(Tr069Url, HostAndKindOfTheUrl) {
  const struct {
    const char *url;
    const char *host;
    int kind;
  } cases[] = {
      {"http://acs.example.test:7547/cwmp", "acs.example.test", TR069_HOST_NAME},
      {"HTTPS://10.1.2.3/x", "10.1.2.3", TR069_HOST_IPV4},
      {"https://10.1.2.3:8443", "10.1.2.3", TR069_HOST_IPV4},
      {"http://[2001:db8::1]:7547/", "2001:db8::1", TR069_HOST_IPV6},
      {"http://[2001:db8::1]/", "2001:db8::1", TR069_HOST_IPV6},
      {"http://2001:db8::1/", "2001:db8::1", TR069_HOST_IPV6},
      {"http://2001:0db8:0000:0000:0000:0000:0000:0001/", "2001:0db8:0000:0000:0000:0000:0000:0001", TR069_HOST_IPV6},
      {"http://2001:0db8:0000:0000:0000:0000:0000:0001:7547/", "2001:0db8:0000:0000:0000:0000:0000:0001",
       TR069_HOST_IPV6},
      {"http://user:secret@acs.example.test:80/", "acs.example.test", TR069_HOST_NAME},
      {"http://a@b@acs.example.test/", "acs.example.test", TR069_HOST_NAME},
      {"acs.example.test/path", "acs.example.test", TR069_HOST_NAME},
      {"http://acs.example.test?x=1", "acs.example.test", TR069_HOST_NAME},
  };
  for (const auto &c : cases) {
    char host[TR069_HOST_SIZE] = "unchanged";
    int kind = TR069_HOST_NONE;
    EXPECT_EQ(extract_hostname_from_url(c.url, host, &kind), 0) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(kind, c.kind) << c.url;
  }
}

TEST(Tr069Url, UnusableUrlsWriteNothing) {
  const struct {
    const char *url;
    bool out;
    int result;
  } cases[] = {{nullptr, true, -1}, {"", true, -2}, {"http://acs/", false, -3}, {"http://[::1:80/", true, -4},
               {"http:///x", true, -4}, {"http://user@/", true, -4}};
  for (const auto &c : cases) {
    char host[TR069_HOST_SIZE] = "unchanged";
    int kind = TR069_HOST_NONE;
    EXPECT_EQ(extract_hostname_from_url(c.url, c.out ? host : nullptr, &kind), c.result) << (c.url ? c.url : "NULL");
    EXPECT_STREQ(host, "unchanged");
    EXPECT_EQ(kind, TR069_HOST_NONE);
  }
  // A host longer than the field is cut, not overrun.
  const std::string url = "http://" + std::string(200, 'a') + "/";
  char host[TR069_HOST_SIZE];
  int kind = 0;
  EXPECT_EQ(extract_hostname_from_url(url.c_str(), host, &kind), 0);
  EXPECT_EQ(strlen(host), TR069_HOST_SIZE - 1);
}

TEST(Tr069Url, HostPathAndPortForTheTransfer) {
  const struct {
    const char *url;
    uint8_t tls;
    const char *path;
    unsigned port;
  } cases[] = {
      {"https://user@acs.example.test:8443/cwmp", 1, "acs.example.test:8443/cwmp", 8443},
      {"http://[2001:db8::1]:7547/", 0, "[2001:db8::1]:7547/", 7547},
      {"https://acs.example.test/", 1, "acs.example.test/", 443},
      {"http://acs.example.test", 0, "acs.example.test", 80},
      {"http://acs.example.test:99999/", 0, "acs.example.test:99999/", 80},
  };
  for (const auto &c : cases) {
    memset(ptTr069, 0, sizeof *ptTr069);
    strcpy(ptTr069->a1cAcsUrl, c.url);
    ptTr069->boTls = c.tls;
    int kind = 0;
    ASSERT_EQ(extract_hostname_from_url(c.url, ptTr069->a1cAcsHost, &kind), 0);
    cleanup_acs_url();
    EXPECT_STREQ(ptTr069->a1cAcsHostPath, c.path) << c.url;
    EXPECT_EQ(tr069_acs_port(), c.port) << c.url;
  }
}

TEST(Tr069Url, IpVersionOfTheLineAndTheAcsAddresses) {
  const uint32_t N = TR069_IP_NONE;
  // Rows: IP modes 0..4; columns: ACS with IPv4, IPv6, both, none.
  const uint32_t want[5][4] = {{0, N, 0, N}, {N, 1, 1, N}, {0, 1, 1, N}, {0, 1, 1, N}, {N, N, N, N}};
  const uint32_t families[4] = {TR069_ACS_V4, TR069_ACS_V6, TR069_ACS_BOTH, TR069_ACS_NO_ADDRESS};
  for (uint32_t mode = 0; mode < 5; ++mode) {
    for (int f = 0; f < 4; ++f) EXPECT_EQ(select_ipversion_to_use(mode, families[f]), want[mode][f]) << mode << " " << f;
  }
}

std::string envelope(const std::string &header, const std::string &body, const char *urn = "urn:dslforum-org:cwmp-1-3") {
  return std::string("<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:cwmp=\"") +
         urn + "\"><soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">id-7</cwmp:ID>" + header +
         "</soap-env:Header><soap-env:Body>" + body + "</soap-env:Body></soap-env:Envelope>";
}

struct Parsed {
  int result;
  uint8_t method;
  int code;
  std::string fault;
};

class Tr069Answer : public testing::Test {
 protected:
  void SetUp() override {
    memset(ptTr069, 0, sizeof *ptTr069);
    strcpy(ptTr069->a1cAcsURN, TR069_DEFAULT_URN);
    memset(&http_, 0, sizeof http_);
    memset(&soap_, 0, sizeof soap_);
  }
  Parsed parse(const std::string &text) {
    TR069_STRING_TYPE s;
    init_string(&s);
    write_callback(const_cast<char *>(text.data()), 1, text.size(), &s);
    xmlChangeNamespaces(&s);
    Parsed p{};
    char fault[80] = "";
    p.result = xmlParseAndValidateDoc(s.ptr, &p.method, fault, sizeof fault, &p.code, &http_, &soap_);
    p.fault = fault;
    free_string(&s);
    return p;
  }
  TR069_HTTP_HEADER_TYPE http_;
  TR069_SOAP_HEADER_TYPE soap_;
};

TEST_F(Tr069Answer, HeadCookiesIdNamespaceAndMethod) {
  const Parsed p = parse("HTTP/1.1 200 OK\r\nSet-Cookie: JSESSIONID=abc; Path=/\r\nContent-Type: text/xml\r\n\r\n" +
                         envelope("", "<cwmp:GetParameterValues/>", "urn:dslforum-org:cwmp-1-4"));
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.method, TR069_ACS_GET_PARAMETER_VALUES);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(http_.dwStatus, 200u);
  EXPECT_STREQ(http_.a1cCookie, "JSESSIONID=abc; Path=/");
  EXPECT_STREQ(soap_.a1cId, "id-7");
  EXPECT_STREQ(ptTr069->a1cAcsURN, "urn:dslforum-org:cwmp-1-4");

  // A session cookie keeps its first word; other Set-Cookie lines leave the stored one.
  parse("HTTP/1.1 200 OK\r\nSet-Cookie: session=42 junk\r\nSet-Cookie: other=1\r\n\r\n" +
        envelope("", "<cwmp:InformResponse/>"));
  EXPECT_STREQ(http_.a1cCookie, "session=42");
}

TEST_F(Tr069Answer, HoldAndNoMoreRequestsEndOnlyOnOne) {
  Parsed p = parse(envelope("<cwmp:NoMoreRequests>1</cwmp:NoMoreRequests>", "<cwmp:InformResponse/>"));
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.method, TR069_ACS_NONE);
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(soap_.boNoMoreRequests, 1);
  p = parse(envelope("<cwmp:NoMoreRequests>true</cwmp:NoMoreRequests><cwmp:HoldRequest>0</cwmp:HoldRequest>",
                     "<cwmp:InformResponse/>"));
  EXPECT_EQ(p.method, TR069_ACS_INFORM_RESPONSE);
  EXPECT_EQ(soap_.boNoMoreRequests, 0);
  EXPECT_EQ(soap_.boHoldRequest, 0);
  p = parse(envelope("<cwmp:HoldRequest>1</cwmp:HoldRequest>", "<cwmp:GetRPCMethods/>"));
  EXPECT_EQ(p.method, TR069_ACS_NONE);
}

TEST_F(Tr069Answer, UnusableAnswersGiveTheirFaults) {
  const struct {
    std::string text;
    int code;
    const char *fault;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n<html>no envelope</html>", 9003, "Request has no xml dat"},
      {"", 9003, "Request has no xml dat"},
      {"<SOAP-ENV:Envelope><unclosed>", 9003, "Xml document is not well formed"},
      {envelope("", ""), 9003, "Request has no method"},
      {envelope("", "<cwmp:Reboot/>"), 9000, "Method Reboot not supported"},
  };
  for (const auto &c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.result, -1) << c.text;
    EXPECT_EQ(p.method, TR069_ACS_NONE) << c.text;
    EXPECT_EQ(p.code, c.code) << c.text;
    EXPECT_EQ(p.fault, c.fault) << c.text;
  }
  EXPECT_STREQ(ptTr069->a1cRpcMethodName, "Reboot");
}

TEST_F(Tr069Answer, NamespaceOfTheAcs) {
  EXPECT_EQ(get_acs_cwmp_version("<x xmlns:cwmp=\"urn:dslforum-org:cwmp-1-1\"/>"), 1);
  EXPECT_STREQ(ptTr069->a1cAcsURN, "urn:dslforum-org:cwmp-1-1");
  EXPECT_EQ(get_acs_cwmp_version("<x xmlns:cwmp=\"urn:dslforum-org:cwmp-9-9\"/>"), 1);
  EXPECT_STREQ(ptTr069->a1cAcsURN, "urn:dslforum-org:cwmp-1-0");
  EXPECT_EQ(get_acs_cwmp_version("<x xmlns:cwmp=\"urn:other:cwmp-1-2\"/>"), 0);
  EXPECT_STREQ(ptTr069->a1cAcsURN, "urn:dslforum-org:cwmp-1-0");
}

TEST(Tr069Transport, AnswersAreBoundedToOneMebibyte) {
  TR069_STRING_TYPE s;
  init_string(&s);
  std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_EQ(write_callback(chunk.data(), 1, chunk.size(), &s), chunk.size());
  EXPECT_EQ(s.len, TR069_ANSWER_MAX);
  EXPECT_EQ(write_callback(chunk.data(), 1, 1, &s), 0u);
  EXPECT_EQ(write_callback(chunk.data(), SIZE_MAX / 2, 4, &s), 0u);
  EXPECT_EQ(s.len, TR069_ANSWER_MAX);
  EXPECT_EQ(s.ptr[s.len], '\0');
  free_string(&s);
}

TEST(Tr069Transport, CertificateNamesAndCauses) {
  char v[80];
  const char *subject = "C = DE, O = \"Acme, Inc\", CN = acs.example.test";
  EXPECT_EQ(get_cert_info_key(subject, "O = ", v, sizeof v), 0);
  EXPECT_STREQ(v, "Acme, Inc");
  EXPECT_EQ(get_cert_info_key(subject, "CN = ", v, sizeof v), 0);
  EXPECT_STREQ(v, "acs.example.test");
  EXPECT_EQ(get_cert_info_key("C = DE", "CN = ", v, sizeof v), -1);
  const std::string long_cn = "CN = " + std::string(120, 'n');
  EXPECT_EQ(get_cert_info_key(long_cn.c_str(), "CN = ", v, sizeof v), 0);
  EXPECT_EQ(strlen(v), 79u);
  const uint8_t causes[] = {9, 4, 5, 6, 7, 8, 9};
  for (uint8_t e = 0; e < 7; ++e) EXPECT_EQ(map_cert_error_to_error_cause(e), causes[e]) << int(e);
}

}  // namespace
