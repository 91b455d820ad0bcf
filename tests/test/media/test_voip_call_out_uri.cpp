// The outgoing call's URIs, its call-start body and record 77, for the profile forms a call can
// take: registrar by name, no registrar with user@address, proxy, line-address mode, transports.
#include <gtest/gtest.h>

#include <string>

#include "test/media/source/test_voip_call_out_uri.h"

namespace {

// Base input that the tests copy and change: the registrar is enabled and of name kind, so its
// host is "registrar.test", with an empty domain and no identity.
VOIP_CALL_OUT_INPUT_TYPE registrar_by_name() {
  VOIP_CALL_OUT_INPUT_TYPE in{};
  in.pcDest = "2000";
  in.pcLocal = "192.0.2.1";
  in.bLocalKind = VOIP_ADDR_NAME;
  in.tRegistrar = {1, VOIP_ADDR_NAME, "198.51.100.1", "2001:db8::1", "registrar.test"};
  in.pcDomain = "";
  in.pcUser = "alice";
  in.pcIdentity = "";
  return in;
}

// Fills the URI set through the out pointer and returns it by value, so each test can re-run it
// after changing the input.
VOIP_CALL_OUT_URIS_TYPE uris(const VOIP_CALL_OUT_INPUT_TYPE &in) {
  VOIP_CALL_OUT_URIS_TYPE u;
  voip_call_out_uris(in, &u);
  return u;
}

TEST(VoipCallOutUri, RegistrarByNameWithEmptyDomain) {
  VOIP_CALL_OUT_INPUT_TYPE in = registrar_by_name();
  VOIP_CALL_OUT_URIS_TYPE u = uris(in);
  EXPECT_STREQ(u.acTo, "2000@registrar.test");
  EXPECT_STREQ(u.acFrom, "alice@registrar.test");
  EXPECT_STREQ(u.acAlt, "");
  // TLS marks the From URI (and the alternative one), never the request URI.
  in.bTransport = 3;
  in.boAltIdentity = 1;
  in.pcAltIdentity = "boss";
  u = uris(in);
  EXPECT_STREQ(u.acTo, "2000@registrar.test");
  EXPECT_STREQ(u.acFrom, "alice@registrar.test;transport=tls");
  EXPECT_STREQ(u.acAlt, "boss@registrar.test;transport=tls");
  // A domain replaces the registrar; an IPv6 registrar goes in brackets; a number wins over the user.
  in = registrar_by_name();
  // The IPv6 kind takes the registrar's second address, in brackets. The number base and suffix
  // join as "0301234" + "56" = "030123456" and replace the user "alice" in From.
  in.tRegistrar.bKind = VOIP_ADDR_IPV6;
  in.boNumber = 1;
  in.pcNumberBase = "0301234";
  in.pcNumberSuffix = "56";
  u = uris(in);
  EXPECT_STREQ(u.acTo, "2000@[2001:db8::1]");
  EXPECT_STREQ(u.acFrom, "030123456@[2001:db8::1]");
  // A non-empty domain takes the registrar host's place in the request URI.
  in.pcDomain = "example.test";
  EXPECT_STREQ(uris(in).acTo, "2000@example.test");
}

TEST(VoipCallOutUri, UnknownRegistrarKindIsLoggedAndLeavesTheHostEmpty) {
  VOIP_CALL_OUT_INPUT_TYPE in = registrar_by_name();
  // Kind 7 is none of the address kinds: a log line on stderr and an empty host after the '@'.
  in.tRegistrar.bKind = 7;
  // Capture starts before the call and is read right after it, so err holds only this call's
  // output.
  testing::internal::CaptureStderr();
  const VOIP_CALL_OUT_URIS_TYPE u = uris(in);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unhandled Registrar type: 7"), std::string::npos) << err;
  EXPECT_STREQ(u.acTo, "2000@");
}

TEST(VoipCallOutUri, WithoutRegistrar) {
  VOIP_CALL_OUT_INPUT_TYPE in = registrar_by_name();
  // With no registrar, the destination's own IPv6 host is bracketed. Transport 1 adds
  // ";transport=tcp" to the To here, unlike the TLS case, where only From is marked.
  in.tRegistrar.boEnabled = 0;
  in.pcDest = "2000@2001:db8::5";
  in.pcLocal = "2001:db8::9";
  in.bLocalKind = VOIP_ADDR_IPV6;
  in.bTransport = 1;
  VOIP_CALL_OUT_URIS_TYPE u = uris(in);
  EXPECT_STREQ(u.acTo, "2000@[2001:db8::5];transport=tcp");
  EXPECT_STREQ(u.acFrom, "alice@[2001:db8::9]");
  EXPECT_STREQ(u.acFromHost, "[2001:db8::9]");
  // Through a proxy, and straight to an address.
  in.pcDest = "2000";
  // An enabled IPv4 proxy becomes the To host, also in brackets.
  in.tProxy = {1, VOIP_ADDR_IPV4, "203.0.113.7", "", ""};
  in.bTransport = 0;
  EXPECT_STREQ(uris(in).acTo, "2000@[203.0.113.7]");
  in.tProxy.boEnabled = 0;
  // A bare address as destination and an empty user: To is only the bracketed address, and From is
  // the local address without '@'.
  in.pcDest = "192.0.2.77";
  in.bLocalKind = VOIP_ADDR_IPV4;
  in.pcLocal = "192.0.2.1";
  in.pcUser = "";
  u = uris(in);
  EXPECT_STREQ(u.acTo, "[192.0.2.77]");
  EXPECT_STREQ(u.acFrom, "192.0.2.1");
}

TEST(VoipCallOutUri, LineAddressModeLeavesFromEmpty) {
  VOIP_CALL_OUT_INPUT_TYPE in = registrar_by_name();
  // In line-address mode the To host is the bracketed line address, and From stays empty even with
  // TLS set.
  in.boLineAddressMode = 1;
  in.pcLineAddress = "2001:db8::9";
  in.boLineAddressIpv6 = 1;
  in.bTransport = 3;
  const VOIP_CALL_OUT_URIS_TYPE u = uris(in);
  EXPECT_STREQ(u.acTo, "2000@[2001:db8::9]");
  EXPECT_STREQ(u.acFrom, "");
}

TEST(VoipCallOutUri, TextsAreCutToTheirFields) {
  VOIP_CALL_OUT_INPUT_TYPE in = registrar_by_name();
  // 120 characters overflow both fields: To keeps VOIP_TO_SIZE - 1 of them, and the record's text
  // at 51 keeps VOIP_TEXT_SIZE - 1 and ends in a 0 at byte 100.
  const std::string long_dest(120, '7');
  in.pcDest = long_dest.c_str();
  const VOIP_CALL_OUT_URIS_TYPE u = uris(in);
  EXPECT_EQ(std::string(u.acTo), long_dest.substr(0, VOIP_TO_SIZE - 1));
  uint8_t rec[VOIP_REC_CALL_OUT_SIZE];
  voip_call_out_record(in, u, rec);
  EXPECT_EQ(rec[100], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 51)), long_dest.substr(0, VOIP_TEXT_SIZE - 1));
}

TEST(VoipCallOutUri, StartBodyAndRecord77) {
  VOIP_CALL_OUT_INPUT_TYPE in = registrar_by_name();
  in.boNumber = 1;
  in.boNumberMark = 1;
  in.pcNumberBase = "0301234";
  in.pcNumberSuffix = "56";
  in.pcIdentity = "Alice";
  const VOIP_CALL_OUT_URIS_TYPE u = uris(in);
  // The offsets checked below are: 0 request URI, 50 number mark, 52 From, 132 identity, 182
  // number, 232 call option and 233 a flag.
  uint8_t body[VOIP_CALL_START_BODY];
  voip_call_out_start_body(in, u, body);
  EXPECT_STREQ(reinterpret_cast<char *>(body), "2000@registrar.test");
  EXPECT_EQ(body[50], 1);
  EXPECT_STREQ(reinterpret_cast<char *>(body + 52), "030123456@registrar.test");
  EXPECT_STREQ(reinterpret_cast<char *>(body + 132), "Alice");
  EXPECT_STREQ(reinterpret_cast<char *>(body + 182), "030123456");
  EXPECT_EQ(body[233], 0);
  EXPECT_EQ(body[284], 0);
  uint8_t rec[VOIP_REC_CALL_OUT_SIZE];
  voip_call_out_record(in, u, rec);
  // Record 77 starts with the shown caller (here the number), then the mark at 50 and, at 51, the
  // destination as entered rather than its URI.
  EXPECT_STREQ(reinterpret_cast<char *>(rec), "030123456");
  EXPECT_EQ(rec[50], 1);
  EXPECT_STREQ(reinterpret_cast<char *>(rec + 51), "2000");
  // The alternative identity comes first and clears the number mark; a call option clears byte 233.
  in.boAltIdentity = 1;
  in.pcAltIdentity = "boss";
  voip_call_out_start_body(in, uris(in), body);
  EXPECT_EQ(body[50], 0);
  EXPECT_EQ(body[233], 1);
  voip_call_out_record(in, uris(in), rec);
  EXPECT_STREQ(reinterpret_cast<char *>(rec), "boss");
  // Call option 2 is written at 232 and clears the flag at 233.
  in.bCallOption = 2;
  voip_call_out_start_body(in, uris(in), body);
  EXPECT_EQ(body[232], 2);
  EXPECT_EQ(body[233], 0);
  // Without number or alternative identity: the identity text (flag 0).
  in = registrar_by_name();
  in.pcIdentity = "Alice";
  voip_call_out_record(in, uris(in), rec);
  EXPECT_STREQ(reinterpret_cast<char *>(rec), "Alice");
  EXPECT_EQ(rec[50], 0);
}

}  // namespace
