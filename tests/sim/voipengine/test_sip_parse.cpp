// The engine stand-in's SIP parsing for its live incoming calls: what it keeps of a calling agent's
// requests (long and compact header names, the SDP's media address), what it refuses, and the URI
// of a From or To value.
#include <gtest/gtest.h>

#include <string>

#include "live_answer.h"

namespace {

bool parse(const std::string &text, SipMessage *m) { return sip_parse(text.data(), text.size(), m); }

TEST(SipParse, KeepsWhatADialogNeeds) {
  SipMessage m;
  ASSERT_TRUE(parse("INVITE sip:2000@192.0.2.2:5060 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 198.51.100.2:5060;branch=z9hG4bK-1\r\n"
                    "via: SIP/2.0/UDP 203.0.113.1;branch=z9hG4bK-0\r\n"
                    "From: sipp <sip:sipp@198.51.100.2:5060>;tag=7\r\n"
                    "To: 2000 <sip:2000@192.0.2.2:5060>\r\n"
                    "Call-ID:  1-1@198.51.100.2 \r\n"
                    "CSeq: 1 INVITE\r\n"
                    "Content-Type: application/sdp\r\n\r\n"
                    "v=0\r\nc=IN IP4 198.51.100.2\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n",
                    &m));
  EXPECT_TRUE(m.request);
  EXPECT_EQ(m.method, "INVITE");
  ASSERT_EQ(m.vias.size(), 2u);
  EXPECT_EQ(m.vias[1], "SIP/2.0/UDP 203.0.113.1;branch=z9hG4bK-0");
  EXPECT_EQ(m.call_id, "1-1@198.51.100.2");
  EXPECT_EQ(m.sdp_address, "198.51.100.2");
  EXPECT_EQ(m.sdp_port, 6000);
  EXPECT_EQ(sip_uri_of(m.from, 50), "sip:sipp@198.51.100.2:5060");
  EXPECT_EQ(sip_uri_of(m.to, 50), "sip:2000@192.0.2.2:5060");

  ASSERT_TRUE(parse("BYE sip:2000@192.0.2.2 SIP/2.0\nv: a\nf: sip:x@y;tag=1\nt: <sip:z@w>\ni: c\nCSeq: 2 BYE\n\n", &m));
  EXPECT_EQ(m.method, "BYE");
  EXPECT_EQ(sip_uri_of(m.from, 50), "sip:x@y");
  EXPECT_TRUE(m.sdp_address.empty());
}

TEST(SipParse, RefusesWhatIsNoDialogRequest) {
  const std::string rest = "Via: a\r\nFrom: <sip:a@b>\r\nTo: <sip:c@d>\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n";
  struct Case {
    const char *name;
    std::string text;
    bool ok;
  } cases[] = {
      {"complete", "INVITE sip:c@d SIP/2.0\r\n" + rest, true},
      {"no version", "INVITE sip:c@d\r\n" + rest, false},
      {"no Call-ID", "INVITE sip:c@d SIP/2.0\r\nVia: a\r\nFrom: <sip:a@b>\r\nTo: <sip:c@d>\r\nCSeq: 1 INVITE\r\n\r\n", false},
      {"empty", "", false},
      {"bad SDP", "INVITE sip:c@d SIP/2.0\r\n" + rest + "c=IN IP4 999.1.1.1\r\nm=audio 70000 RTP/AVP 0\r\n", true},
  };
  for (const Case &c : cases) {
    SipMessage m;
    EXPECT_EQ(parse(c.text, &m), c.ok) << c.name;
    EXPECT_TRUE(m.sdp_address.empty()) << c.name;
    EXPECT_EQ(m.sdp_port, 0) << c.name;
  }
  // A long caller is cut to the record's 50 characters; an unterminated '<' gives the rest.
  EXPECT_EQ(sip_uri_of("<sip:" + std::string(80, 'a') + ">", 50).size(), 50u);
  EXPECT_EQ(sip_uri_of("x <sip:a@b", 50), "sip:a@b");
}

}  // namespace
