// The user agent's option file: the whole text for a profile, against a hand-written file; each
// other case is that file with the lines the case changes, so that every row is still compared as
// a whole text (order included).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "service/voip/sip_option_file.h"
#include "sip_profile.h"

using namespace siptest;

namespace {

// Reads a golden file whole from SIP_GOLDEN_DIR; a file that cannot be opened gives an empty
// string, so the comparison fails instead of the test stopping.
std::string golden(const char *name) {
  std::ifstream f(std::string(SIP_GOLDEN_DIR) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One input to the writer: the base profile and line, a zeroed remote record and the option input
// pointing at them; pbRemote stays null unless a row sets it, and the QoS block is always kQos.
struct Case {
  VOIP_PROFILE_TYPE p = base_profile();
  VL_IP_INFO_TYPE line = base_line();
  uint8_t remote[SIP_REMOTE_SIZE] = {};
  SIP_OPTION_INPUT_TYPE in{};
  Case() {
    in.ptProfile = &p;
    in.ptLine = &line;
    in.pbQos = kQos;
  }
  // The pointers are set again before each call so that they point into this object's own profile
  // and line, even where a copy of the Case would still carry pointers into the original.
  std::string text() {
    in.ptProfile = &p;
    in.ptLine = &line;
    return sip_option_file_text(in);
  }
};

// Replaces each whole line `from` (once) by `to` (any number of lines, empty: the line goes).
std::string edit(std::string t, const std::vector<std::pair<std::string, std::string>> &edits) {
  // Edits apply in order to the text as the earlier ones left it, so a later edit can match a line
  // that an earlier one added.
  for (const auto &[from, to] : edits) {
    const std::string line = from + "\n";
    // A match counts only at the very start or right after a line end, so `from` must be a whole
    // line; only its first occurrence is taken.
    std::size_t at = t.compare(0, line.size(), line) == 0 ? 0 : t.find("\n" + line);
    // find gave the position of the line end before the match; stepping past it keeps that line
    // end in place.
    if (at != 0 && at != std::string::npos) ++at;
    // A line that is not there is reported as a failure and its edit skipped, so the remaining
    // edits still apply and show their own differences.
    if (at == std::string::npos) {
      ADD_FAILURE() << "no line " << from;
      continue;
    }
    // An empty `to` removes the line with its line end; otherwise `to` may hold several lines
    // joined by line ends and gets one more at its end.
    t.replace(at, line.size(), to.empty() ? "" : to + "\n");
  }
  return t;
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// Without a registrar: no registrar lines, no account lines, the line's own address as contact.
Edits no_registrar(const std::string &id) {
  // `id` takes the place of the registrar-based --id line; the registrar, proxy and account lines
  // go, and the contact loses its user part.
  return {{"--registrar=sip:198.51.100.5", ""},
          {"--proxy=sip:198.51.100.5", ""},
          {"--reg-use-proxy=1", ""},
          {"--id=sip:0301234567@198.51.100.5", id},
          {"--username=0301234567", ""},
          {"--password=secret", ""},
          {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:192.0.2.20:5060"}};
}

// `change` alters the base Case, and `edits` turn the golden text into the expected text; no edits
// means the golden file as it stands.
struct Row {
  const char *name;
  std::function<void(Case &)> change;
  Edits edits;
};
// A row shows by its name in test output (not as the bytes of its function object).
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Built on the first call and kept in a function static, so the vector outlives the test
// registration that reads it.
const std::vector<Row> &rows() {
  static const std::vector<Row> r = {
      {"as_written", [](Case &) {}, {}},
      {"dns_mode_0_asks_for_srv",
       [](Case &c) { c.p.abBlock3[0] = 0; },
       {{"# SIP Account Options", "--dns_srv\n# SIP Account Options"}}},
      {"tls_on_5060_keeps_the_port",
       [](Case &c) { c.p.abBlock7[4] = 3; },
       {{"--no-tcp", "--use-tls\n--no-tcp\n--no-udp"},
        {"--registrar=sip:198.51.100.5", "--registrar=sip:198.51.100.5:5060;transport=tls"},
        {"--proxy=sip:198.51.100.5", "--proxy=sip:198.51.100.5:5060;transport=tls"},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:0301234567@192.0.2.20:5060;transport=tls"}}},
      {"tcp_on_5070",
       [](Case &c) {
         // Transport byte 1 gives TCP: the expected lines show registrar and proxy on the port at
         // offset 2 (5070), while the contact keeps the local port 5060.
         c.p.abBlock7[4] = 1;
         put_be16(&c.p.abBlock7[2], 5070);
       },
       {{"--no-tcp", "--no-udp"},
        {"--registrar=sip:198.51.100.5", "--registrar=sip:198.51.100.5:5070;transport=tcp"},
        {"--proxy=sip:198.51.100.5", "--proxy=sip:198.51.100.5:5070;transport=tcp"},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:0301234567@192.0.2.20:5060;transport=tcp"}}},
      {"local_server_means_udp_and_port_5061",
       [](Case &c) {
         // The transport asks for TLS, yet with the local server used the expected file keeps the
         // UDP lines and moves only the local port and contact to 5061.
         c.p.abBlock7[4] = 3;
         c.in.bServerUsed = 1;
       },
       {{"--local-port=5060", "--local-port=5061"},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:0301234567@192.0.2.20:5061"}}},
      {"no_registrar_names_the_line", [](Case &c) { c.p.abBlock1[0] = 0; },
       no_registrar("--id=0301234567<sip:0301234567@192.0.2.20>")},
      {"no_registrar_no_number_no_name",
       [](Case &c) {
         // With the 50 number bytes cleared the expected --id falls back to the user "unknown".
         c.p.abBlock1[0] = 0;
         memset(&c.p.abBlock0[1], 0, 50);
       },
       no_registrar("--id=sip:unknown@192.0.2.20")},
      {"registrar_kind_above_2_is_no_registrar", [](Case &c) { c.p.abBlock1[1] = 7; },
       no_registrar("--id=0301234567<sip:0301234567@192.0.2.20>")},
      {"domain_name_and_realm",
       [](Case &c) {
         // Domain, display name, realm and authentication name: the id takes the domain and name,
         // and a request URI with port 5060 comes before it.
         put_text(c.p.abBlock5, "example.net");
         put_text(&c.p.abBlock0[92], "Desk");
         put_text(c.p.abBlock6, "example.net");
         put_text(c.p.abBlock9, "auth7");
       },
       {{"--id=sip:0301234567@198.51.100.5",
         "--request-uri=sip:example.net:5060\n--id=Desk<sip:0301234567@example.net>"},
        {"--realm=*", "--realm=example.net"},
        {"--username=0301234567", "--username=auth7"}}},
      {"every_codec_off_last_entry_first",
       [](Case &c) {
         // Sixteen entries, each with code k and the off flag: the expected lines disable them
         // from the last entry back to the first and drop the base's three codec lines.
         for (int k = 0; k < 16; ++k) c.p.abBlock0[156 + 2 * k] = static_cast<uint8_t>(k), c.p.abBlock0[157 + 2 * k] = 0;
       },
       {{"--dis-codec=G722", ""},
        {"--add-codec=PCMU", ""},
        {"--add-codec=PCMA",
         "--dis-codec=speex\n--dis-codec=GSM\n--dis-codec=G726-40\n--dis-codec=G726-24\n--dis-codec=G726-16\n"
         "--dis-codec=G729E\n--dis-codec=G7221\n--dis-codec=G722\n--dis-codec=iLBC\n--dis-codec=G726-32\n"
         "--dis-codec=G721\n--dis-codec=G729\n--dis-codec=G723\n--dis-codec=PCMA\n--dis-codec=PCMU"}}},
      {"invalid_codec_is_skipped",
       [](Case &c) { c.p.abBlock0[160] = 16; },
       {{"--dis-codec=G722", ""}}},
      {"stun_on_an_ipv6_line_writes_neither_contact_nor_stun",
       [](Case &c) {
         // An IPv6 registrar on an IPv6 line with STUN on: every address is written in its full
         // uncompressed form, and the contact line becomes --ipv6 with no STUN line.
         c.p.abBlock8[0] = 1;
         put_text(&c.p.abBlock8[1], "stun.example.net");
         c.p.abBlock1[1] = 1;
         const IPV6_ADDR_NUMB_TYPE r = v6(5), own = v6(0x20), dns = v6(0x53);
         memcpy(&c.p.abBlock1[6], &r, 16);
         c.line.bIpVersion = 1;
         c.line.a1tIpv6Addr[0].tAddr = own;
         c.line.a1tIpv6Dns[0] = dns;
         c.in.bIpv6Transport = 1;
         c.in.tServerIpv6 = r;
       },
       {{"--nameserver=192.0.2.53", "--nameserver=2001:0db8:0000:0000:0000:0000:0000:0053"},
        {"--registrar=sip:198.51.100.5", "--registrar=sip:[2001:0db8:0000:0000:0000:0000:0000:0005]"},
        {"--proxy=sip:198.51.100.5", "--proxy=sip:[2001:0db8:0000:0000:0000:0000:0000:0005]"},
        {"--id=sip:0301234567@198.51.100.5", "--id=sip:0301234567@[2001:0db8:0000:0000:0000:0000:0000:0005]"},
        {"--bound-addr=192.0.2.20", "--bound-addr=2001:0db8:0000:0000:0000:0000:0000:0020"},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--ipv6"}}},
      {"stun_on_an_ipv4_line",
       [](Case &c) {
         // On an IPv4 line STUN replaces the contact line by the STUN server and
         // --auto-update-nat=1.
         c.p.abBlock8[0] = 1;
         put_text(&c.p.abBlock8[1], "stun.example.net");
       },
       {{"--contact=sip:0301234567@192.0.2.20:5060", "--stun-srv=stun.example.net\n--auto-update-nat=1"}}},
      {"outbound_proxy_by_name_and_port",
       [](Case &c) {
         // An outbound proxy given by name (kind 2) at offset 22, with its port at offset 72, adds
         // an --outbound line after the contact.
         c.p.abBlock2[0] = 1;
         c.p.abBlock2[1] = 2;
         put_text(&c.p.abBlock2[22], "proxy.example.net");
         put_be16(&c.p.abBlock2[72], 5070);
       },
       {{"--contact=sip:0301234567@192.0.2.20:5060",
         "--contact=sip:0301234567@192.0.2.20:5060\n--outbound=sip:proxy.example.net:5070"}}},
      {"rereg_off_keepalive_off_via_own_ip_and_morva_switches",
       [](Case &c) {
         // Six switches changed at once; the expected edits show the line each one changes or
         // adds.
         c.p.abBlock10[3] = 0;
         c.p.abBlock10[0] = 0;
         c.p.abBlock16[0] = 1;
         c.p.abBlock3[1] = 1;
         c.p.abBlock17[0] = 1;
         c.p.abBlock0[146] = 0;
       },
       {{"--rereg-delay=1", "--rereg-delay=0"},
        {"--rereg-factor=2", "--rereg-factor=1"},
        {"--ka-interval=15", "--ka-interval=0\n--via-mode-own-ip\n--auto-update-nat=0"},
        {"--use-sss", "--no-vad\n--use-sss"},
        {"# morva specific options", "# morva specific options\n--rem-bindings"},
        {"--SipDscp=24", "--SipDscp=24\n--only-accept-calls-from-register"}}},
      {"trunk_range_and_chosen_extension",
       [](Case &c) {
         // Trunk on with base number "03012345" and extension "17" in the entry at 33 + 10; the
         // expected minimum and maximum are both 17.
         c.p.abBlock12[0] = 1;
         put_text(&c.p.abBlock12[1], "03012345");
         c.p.abBlock12[32] = 2;
         put_text(&c.p.abBlock12[33 + 10], "17");
         c.p.abBlock12[55] = 2;
       },
       {{"--SipDscp=24",
         "--SipDscp=24\n--use-trunk-extensions-range\n--trunk-base-number=03012345\n--min-trunk-extension=17\n"
         "--max-trunk-extension=17"}}},
      {"trunk_mode_unknown_writes_nothing",
       [](Case &c) {
         // An unknown trunk mode (9) leaves the golden file unchanged even with trunk on.
         c.p.abBlock12[0] = 1;
         c.p.abBlock12[55] = 9;
       },
       {}},
      // Outside values end at their first control character: no value adds an option.
      {"number_with_a_line_break_adds_no_line",
       [](Case &c) {
         // The number field is cleared first so no base digits remain after the new text; a line
         // feed and a carriage return both cut a value, as the expected lines show.
         memset(&c.p.abBlock0[1], 0, 50);
         put_text(&c.p.abBlock0[1], "0301\n--x");
         put_text(c.p.abBlock4, "ua\r--y");
       },
       {{"--id=sip:0301234567@198.51.100.5", "--id=sip:0301@198.51.100.5"},
        {"--ua-name=appcore", "--ua-name=ua"},
        {"--username=0301234567", "--username=0301"},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:0301@192.0.2.20:5060"}}},
      {"remote_managed_data",
       [](Case &c) {
         // Remote byte 0 set takes the account from the remote record; the password is cut at its
         // line feed, and the split proxy text gives registrar, proxy, request URI and realm.
         c.remote[0] = 1;
         put_text(&c.remote[SIP_REMOTE_URI_AT], "sip:4711@acs.example.net");
         put_text(&c.remote[SIP_REMOTE_USER_AT], "user4711");
         put_text(&c.remote[SIP_REMOTE_PASSWORD_AT], "pw\n--evil");
         put_text(&c.remote[SIP_REMOTE_STUN_AT], "stun.acs.net");
         c.in.pbRemote = c.remote;
         sip_split_proxy("198.51.100.7:5070", c.in.acProxyHost, &c.in.wProxyPort);
       },
       {{"--registrar=sip:198.51.100.5", "--registrar=sip:198.51.100.7:5070"},
        {"--proxy=sip:198.51.100.5", "--proxy=sip:198.51.100.7:5070"},
        {"--id=sip:0301234567@198.51.100.5", "--request-uri=sip:198.51.100.7:5070\n--id=sip:4711@acs.example.net"},
        {"--realm=*", "--realm=198.51.100.7"},
        {"--username=0301234567", "--username=user4711"},
        {"--password=secret", "--password=pw"},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:4711@192.0.2.20:5060\n--stun-srv=stun.acs.net"}}},
      {"remote_managed_bracketed_ipv6_proxy",
       [](Case &c) {
         // A bracketed IPv6 proxy keeps its brackets in the URIs but not in the realm; the request
         // URI gets port 5060, the id "4711" is written as it stands, and empty user and password
         // stay empty.
         c.remote[0] = 1;
         put_text(&c.remote[SIP_REMOTE_URI_AT], "4711");
         c.in.pbRemote = c.remote;
         sip_split_proxy("[2001:db8::7]", c.in.acProxyHost, &c.in.wProxyPort);
       },
       {{"--registrar=sip:198.51.100.5", "--registrar=sip:[2001:db8::7]"},
        {"--proxy=sip:198.51.100.5", "--proxy=sip:[2001:db8::7]"},
        {"--id=sip:0301234567@198.51.100.5", "--request-uri=sip:[2001:db8::7]:5060\n--id=4711"},
        {"--realm=*", "--realm=2001:db8::7"},
        {"--username=0301234567", "--username="},
        {"--password=secret", "--password="},
        {"--contact=sip:0301234567@192.0.2.20:5060", "--contact=sip:4711@192.0.2.20:5060"}}},
  };
  return r;
}

// Each Row runs as its own test; the name generator uses the row's name, so names must be unique
// and hold only letters, digits and underscores.
class OptionFile : public ::testing::TestWithParam<Row> {};

TEST_P(OptionFile, WholeText) {
  Case c;
  GetParam().change(c);
  // The whole text is compared, so line order matters as much as content.
  EXPECT_EQ(c.text(), edit(golden("pjsip_ipv4_registrar.conf"), GetParam().edits));
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionFile, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

TEST(SipProxyText, SplitsHostAndPort) {
  const struct {
    const char *text;
    const char *host;
    uint16_t port;
    SIP_HOST_FORM_TYPE form;
  } cases[] = {
      {"proxy.example.net:5070", "proxy.example.net", 5070, SIP_HOST_NAME},
      {"proxy.example.net", "proxy.example.net", 5060, SIP_HOST_NAME},
      {"198.51.100.7:5070", "198.51.100.7", 5070, SIP_HOST_IPV4},
      {"[2001:db8::7]", "2001:db8::7", 5060, SIP_HOST_IPV6},
      {"[2001:db8::7]:5080", "2001:db8::7", 5080, SIP_HOST_IPV6},
      // Without brackets an IPv6 address has no port: its last group stays in the address.
      {"2001:db8::7", "2001:db8::7", 5060, SIP_HOST_IPV6},
      {"1.2.3", "1.2.3", 5060, SIP_HOST_NAME},
      {"1.2.3.4444", "1.2.3.4444", 5060, SIP_HOST_NAME},
      {"host\n--x:5070", "host", 5060, SIP_HOST_NAME},
  };
  for (const auto &c : cases) {
    char host[SIP_PROXY_HOST_SIZE];
    uint16_t port = 0;
    // The input is copied into a zeroed buffer of SIP_REMOTE_TEXT bytes whose last byte stays
    // zero, so it is sized and terminated like the proxy text the writer is given.
    char text[SIP_REMOTE_TEXT] = {};
    strncpy(text, c.text, sizeof text - 1);
    sip_split_proxy(text, host, &port);
    EXPECT_STREQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    // "1.2.3" and "1.2.3.4444" are not four octets of at most three digits and count as names; in
    // "host\n--x:5070" the text ends at the line feed, so the port is never read.
    EXPECT_EQ(sip_host_form(host), c.form) << c.text;
  }
}

}  // namespace
