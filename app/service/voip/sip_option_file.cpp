// The user agent's option file as text (see sip_option_file.h).
#include "service/voip/sip_option_file.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/net/ipv6_func.h"
#include "service/sv_ctrl/sv_ctrl.h"

namespace {

// Signal offsets in VOIP_PROFILE_TYPE, and the fields read here.
constexpr std::size_t NUMBER_AT = 1, NUMBER_W = 50, PASSWORD_AT = 51, PASSWORD_W = 41, NAME_AT = 92, NAME_W = 50;
// RTP_MIN_AT and RTP_MAX_AT each start a two-byte big-endian port read with get_be16. CODECS_AT
// starts NOF_CODECS pairs of bytes (codec id, then mode), so the codec table covers abBlock0 bytes
// 156 through 156 + 2*16 - 1 = 187.
constexpr std::size_t RTP_MIN_AT = 142, RTP_MAX_AT = 144, SILENCE_AT = 146, CODECS_AT = 156, NOF_CODECS = 16;
// Offsets inside the registrar block (abBlock1) and the outbound proxy block (abBlock2). Byte 0
// says whether the block is used, and the kind byte at ADDR_KIND_AT selects which of the IPv4,
// IPv6 or name fields holds the host.
constexpr std::size_t ADDR_KIND_AT = 1, ADDR_V4_AT = 2, ADDR_V6_AT = 6, ADDR_NAME_AT = 22, ADDR_NAME_W = 50;
// The proxy block carries its own big-endian port. The registrar's port is read from abBlock7
// instead.
constexpr std::size_t PROXY_PORT_AT = 72;
// Offsets in the trunking block abBlock12, where byte 0 turns trunking on. TRUNK_INDEX_AT picks
// one of the TRUNK_EXT_W-wide extensions that follow TRUNK_EXT_AT, so index 2 reads bytes 43 to
// 47.
constexpr std::size_t TRUNK_BASE_AT = 1, TRUNK_BASE_W = 31, TRUNK_INDEX_AT = 32, TRUNK_EXT_AT = 33, TRUNK_EXT_W = 5;
// The byte at TRUNK_RANGE_AT selects how morva() writes the trunk lines. LOW and HIGH are the
// 8-byte limit texts used when it is 1.
constexpr std::size_t TRUNK_RANGE_AT = 55, TRUNK_LOW_AT = 56, TRUNK_HIGH_AT = 64, TRUNK_LIMIT_W = 8;
// Values of the address kind byte. Any value above KIND_NAME makes registrar_used() and
// proxy_used() false, even when the block's byte 0 is set.
constexpr uint8_t KIND_V4 = 0, KIND_V6 = 1, KIND_NAME = 2;
// Transport byte values read from abBlock7[4]. Any other value makes account() write no transport
// line and leaves suffix_ empty.
constexpr uint8_t TRANSPORT_UDP = 0, TRANSPORT_TCP = 1, TRANSPORT_TLS = 3;
// A URI leaves out its port only when the port equals the default of the transport in use, 5061
// for TLS and 5060 otherwise.
constexpr uint16_t SIP_PORT = 5060, SIP_TLS_PORT = 5061;
// Written unchanged as --max-calls for every profile.
constexpr unsigned MAX_CALLS = 30;

// One codec id maps to at most two option values. Both lines get the same add or dis verb in
// media().
struct Codec {
  const char *pcFirst;
  const char *pcSecond;   // nullptr: one line
};
// By codec id; ids 3 and 5 have no line.
constexpr Codec kCodecs[NOF_CODECS] = {
    {"PCMU", nullptr},  {"PCMA", nullptr},    {"G723", nullptr},    {nullptr, nullptr}, {"G729", nullptr},
    {nullptr, nullptr}, {"G726-32", "G721"},  {"iLBC", nullptr},    {"G722", nullptr},  {"G7221", nullptr},
    {"G729E", nullptr}, {"G726-16", nullptr}, {"G726-24", nullptr}, {"G726-40", nullptr}, {"GSM", nullptr},
    {"speex", nullptr},
};

// Builds the option text in one pass: build() calls the section writers in a fixed order, and each
// appends to out_ through add(). account() must run before transport_options(), because the
// suffix_ it sets is appended by every later uri() call. out_ is never cleared, so a Writer serves
// a single build().
class Writer {
 public:
  // ptProfile and ptLine are dereferenced here, so both must be non-null and must outlive the
  // Writer, as must the input itself.
  explicit Writer(const SIP_OPTION_INPUT_TYPE &in) : in_(in), p_(*in.ptProfile), line_(*in.ptLine) {}
  std::string build();

 private:
  void add(const char *format, ...) __attribute__((format(printf, 2, 3)));
  std::string text(const uint8_t *block, std::size_t at, std::size_t width, const char *name) const {
    return sip_clean_text(block + at, width, name);
  }
  // Remote-managed data count only when the pointer is set and byte 0 is not 0. They then replace
  // the profile's account, authentication and contact values.
  bool remote() const { return in_.pbRemote != nullptr && in_.pbRemote[0] != 0; }
  std::string remote_text(std::size_t at, const char *name) const {
    return sip_clean_text(in_.pbRemote + at, SIP_REMOTE_TEXT, name);
  }
  // A registrar is used when its block's byte 0 is set and its kind byte is one of the three known
  // kinds.
  bool registrar_used() const { return p_.abBlock1[0] != 0 && p_.abBlock1[ADDR_KIND_AT] <= KIND_NAME; }
  bool proxy_used() const { return p_.abBlock2[0] != 0 && p_.abBlock2[ADDR_KIND_AT] <= KIND_NAME; }
  uint8_t dns_mode() const { return p_.abBlock3[0]; }
  // With the local server the transport is UDP whatever abBlock7[4] holds.
  uint8_t transport() const { return in_.bServerUsed ? TRANSPORT_UDP : p_.abBlock7[4]; }
  // Big-endian port at abBlock7[2..3]. Bytes 0..1 hold the local port that
  // sip_option_file_local_port reads.
  uint16_t registrar_port() const { return get_be16(&p_.abBlock7[2]); }
  // "sip:host:port<suffix>" without the port when it is the transport's default.
  std::string uri(const std::string &host, uint16_t port, uint16_t default_port) const;
  std::string address_host(const uint8_t *block, bool registrar) const;
  std::string proxy_uri_host() const;

  void name_servers();
  void account_remote();
  void account();
  void authentication();
  void transport_options();
  void media();
  void morva();

  // References into the caller's input. suffix_ stays empty for UDP, so URIs then carry no
  // transport parameter.
  const SIP_OPTION_INPUT_TYPE &in_;
  const VOIP_PROFILE_TYPE &p_;
  const VL_IP_INFO_TYPE &line_;
  std::string out_;
  std::string suffix_;
};

void Writer::add(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had. When that is 512 or more, the
  // buffer holds only 511 characters and a NUL, so at most 511 are appended. A negative or zero
  // return appends nothing.
  if (n > 0) out_.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

std::string Writer::uri(const std::string &host, uint16_t port, uint16_t default_port) const {
  std::string u = host;
  if (port != default_port) u += ":" + std::to_string(port);
  return u + suffix_;
}

// Formats into a stack buffer sized by the library's string size, then returns a copy of it as a
// string.
std::string v4_text(const IP_ADDR_NUMB_TYPE &a) {
  char s[IP_ADDR_STR_SIZE];
  ip_addr_numb_to_str(s, &a);
  return s;
}

std::string v6_text(const IPV6_ADDR_NUMB_TYPE &a) {
  char s[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(s, &a);
  return s;
}

// Copies with memcpy, so an address stored at any byte offset of a profile block is read without
// alignment demands, in its stored byte order.
IP_ADDR_NUMB_TYPE v4_at(const uint8_t *p) {
  IP_ADDR_NUMB_TYPE a{};
  memcpy(&a, p, sizeof a);
  return a;
}

IPV6_ADDR_NUMB_TYPE v6_at(const uint8_t *p) {
  IPV6_ADDR_NUMB_TYPE a{};
  memcpy(&a, p, sizeof a);
  return a;
}

// An address counts as set when its bytes differ from the library's no-address value. Slots
// holding that value are skipped by name_servers() and transport_options().
bool v4_set(const IP_ADDR_NUMB_TYPE &a) { return memcmp(&a, &tNoIpAddrNumb, sizeof a) != 0; }
bool v6_set(const IPV6_ADDR_NUMB_TYPE &a) { return memcmp(&a, &tNoIpV6AddrNumb, sizeof a) != 0; }

// The host of the registrar (signal 1) or the outbound proxy (signal 2) by its address kind.
std::string Writer::address_host(const uint8_t *block, bool registrar) const {
  // A literal address is used as stored, and an IPv6 one is put in brackets for use in a URI. A
  // name kind falls through to the rules below.
  switch (block[ADDR_KIND_AT]) {
    case KIND_V4:
      return v4_text(v4_at(block + ADDR_V4_AT));
    case KIND_V6:
      return "[" + v6_text(v6_at(block + ADDR_V6_AT)) + "]";
    default:
      break;
  }
  const uint8_t v = line_.bIpVersion;
  // For the registrar, bIpVersion 3 or 4 together with DNS mode 1 puts the server IPv4 address
  // from the input in place of the name. With DNS mode 2, the lookup result name serves the proxy
  // always, and the registrar only when no proxy is used. In every other case the block's own name
  // field is used.
  if (registrar && (v == 3 || v == 4) && dns_mode() == 1) return v4_text(in_.tServerIpv4);
  if (dns_mode() == 2 && (!registrar || !proxy_used())) {
    return sip_clean_text(in_.acLookupName, sizeof in_.acLookupName, "lookup result name");
  }
  return text(block, ADDR_NAME_AT, ADDR_NAME_W, registrar ? "registrar name" : "outbound proxy name");
}

// The remote-managed proxy host as a URI host: an IPv6 address gets its brackets back.
std::string Writer::proxy_uri_host() const {
  const std::string h = sip_clean_text(in_.acProxyHost, sizeof in_.acProxyHost, "proxy host");
  return sip_host_form(h.c_str()) == SIP_HOST_IPV6 ? "[" + h + "]" : h;
}

void Writer::name_servers() {
  const uint8_t v = line_.bIpVersion;
  // IPv4 name servers are listed only for IPv4 transport with bIpVersion neither 3 nor 4.
  // Otherwise only the IPv6 ones are listed, so one file never lists both families.
  if (in_.bIpv6Transport == 0 && v != 3 && v != 4) {
    for (const IP_ADDR_NUMB_TYPE &d : line_.a1tDns) {
      if (v4_set(d)) add("--nameserver=%s\n", v4_text(d).c_str());
    }
    return;
  }
  for (const IPV6_ADDR_NUMB_TYPE &d : line_.a1tIpv6Dns) {
    if (v6_set(d)) add("--nameserver=%s\n", v6_text(d).c_str());
  }
}

// Registrar and proxy share the remote host and port, always over UDP. suffix_ stays empty here,
// so uri() adds no transport parameter. The request URI always prints the port, even 5060. The
// identity is the remote URI text as given.
void Writer::account_remote() {
  const std::string host = proxy_uri_host();
  add("--no-tcp\n");
  add("--registrar=sip:%s\n", uri(host, in_.wProxyPort, SIP_PORT).c_str());
  add("--proxy=sip:%s\n", uri(host, in_.wProxyPort, SIP_PORT).c_str());
  add("--reg-use-proxy=1\n");
  add("--request-uri=sip:%s:%d\n", host.c_str(), in_.wProxyPort);
  add("--id=%s\n", remote_text(SIP_REMOTE_URI_AT, "remote URI").c_str());
}

void Writer::account() {
  const uint8_t t = transport();
  // TLS turns off both plain transports. The suffix_ set here is also appended to the outbound
  // proxy URI written later in transport_options().
  if (in_.bServerUsed || t == TRANSPORT_UDP) {
    add("--no-tcp\n");
  } else if (t == TRANSPORT_TCP) {
    add("--no-udp\n");
    suffix_ = ";transport=tcp";
  } else if (t == TRANSPORT_TLS) {
    add("--use-tls\n--no-tcp\n--no-udp\n");
    suffix_ = ";transport=tls";
  }
  // Example: TLS with registrar port 5061 gives "--registrar=sip:host;transport=tls".
  const uint16_t default_port = t == TRANSPORT_TLS ? SIP_TLS_PORT : SIP_PORT;
  const std::string number = text(p_.abBlock0, NUMBER_AT, NUMBER_W, "number");
  const std::string name = text(p_.abBlock0, NAME_AT, NAME_W, "name");
  if (registrar_used()) {
    const std::string host = address_host(p_.abBlock1, true);
    const std::string u = uri(host, registrar_port(), default_port);
    add("--registrar=sip:%s\n", u.c_str());
    add("--proxy=sip:%s\n", u.c_str());
    add("--reg-use-proxy=1\n");
    const std::string domain = text(p_.abBlock5, 0, sizeof p_.abBlock5, "SIP domain");
    if (!domain.empty()) {
      // The request URI takes the registrar's port even though its host is the domain.
      add("--request-uri=sip:%s:%d\n", domain.c_str(), registrar_port());
      if (!number.empty() && !name.empty()) {
        add("--id=%s<sip:%s@%s>\n", name.c_str(), number.c_str(), domain.c_str());
      } else if (!number.empty()) {
        add("--id=sip:%s@%s\n", number.c_str(), domain.c_str());
      } else if (!name.empty()) {
        add("--id=%s<sip:%s@%s>\n", name.c_str(), name.c_str(), domain.c_str());
      }
    } else if (!number.empty()) {
      add("--id=sip:%s@%s\n", number.c_str(), host.c_str());
    } else if (!name.empty()) {
      add("--id=sip:%s@%s\n", name.c_str(), host.c_str());
    } else {
      add("--id=sip:%s\n", host.c_str());
    }
    return;
  }
  // With no registrar the identity points at the line's own address: the first IPv6 address in
  // brackets for IPv6 transport, else the IPv4 address. With neither name nor number the user part
  // is "unknown".
  const std::string host = in_.bIpv6Transport ? "[" + v6_text(line_.a1tIpv6Addr[0].tAddr) + "]" : v4_text(line_.tIpAddr);
  if (!name.empty() && !number.empty()) {
    add("--id=%s<sip:%s@%s>\n", name.c_str(), number.c_str(), host.c_str());
  } else if (!name.empty()) {
    add("--id=%s<sip:%s@%s>\n", name.c_str(), name.c_str(), host.c_str());
  } else if (!number.empty()) {
    add("--id=%s<sip:%s@%s>\n", number.c_str(), number.c_str(), host.c_str());
  } else {
    add("--id=sip:unknown@%s\n", host.c_str());
  }
}

void Writer::authentication() {
  add("# SIP Account Authentication Options\n");
  if (remote()) {
    // The realm is the remote proxy host as stored, without brackets.
    add("--realm=%s\n", sip_clean_text(in_.acProxyHost, sizeof in_.acProxyHost, "proxy host").c_str());
    add("--username=%s\n", remote_text(SIP_REMOTE_USER_AT, "remote user name").c_str());
    add("--password=%s\n", remote_text(SIP_REMOTE_PASSWORD_AT, "remote password").c_str());
    return;
  }
  const std::string realm = text(p_.abBlock6, 0, sizeof p_.abBlock6, "realm");
  // An empty realm is written as "*".
  add("--realm=%s\n", realm.empty() ? "*" : realm.c_str());
  // Without a registrar no user name or password line is written.
  if (!registrar_used()) return;
  std::string user = text(p_.abBlock9, 0, sizeof p_.abBlock9, "authentication user name");
  // An empty authentication user name falls back to the number.
  if (user.empty()) user = text(p_.abBlock0, NUMBER_AT, NUMBER_W, "number");
  add("--username=%s\n", user.c_str());
  const std::string password = text(p_.abBlock0, PASSWORD_AT, PASSWORD_W, "password");
  if (!password.empty()) add("--password=%s\n", password.c_str());
}

void Writer::transport_options() {
  add("# Transport Options\n");
  // Uses the same function the caller uses for the port, so the move from 5060 to 5061 with the
  // local server shows here too.
  const uint16_t port = sip_option_file_local_port(in_);
  add("--local-port=%u\n", port);
  const bool reg = !remote() && registrar_used();
  std::string bound;
  if (in_.bIpv6Transport) {
    IPV6_ADDR_NUMB_TYPE a = line_.a1tIpv6Addr[0].tAddr;
    // When a registrar is used and its IPv6 address is known, find_ipv6_src_addr chooses the
    // source address from the line's addresses and link-local address. Otherwise the first address
    // is used.
    if (registrar_used() && v6_set(in_.tServerIpv6)) {
      a = find_ipv6_src_addr(line_.a1tIpv6Addr, &line_.tLinkLocal, &in_.tServerIpv6);
    }
    bound = v6_text(a);
  } else {
    bound = v4_text(line_.tIpAddr);
  }
  add("--bound-addr=%s\n", bound.c_str());
  std::string user = text(p_.abBlock0, NUMBER_AT, NUMBER_W, "number");
  // The contact user is the number, or the name when the number is empty.
  if (user.empty()) user = text(p_.abBlock0, NAME_AT, NAME_W, "name");
  const bool stun = p_.abBlock8[0] != 0;
  std::string remote_user;
  if (remote()) {
    remote_user = remote_text(SIP_REMOTE_URI_AT, "remote URI");
    const std::size_t sip = remote_user.find("sip:");
    if (sip != std::string::npos) remote_user = remote_user.substr(sip + 4);
    remote_user = remote_user.substr(0, remote_user.find('@'));
  }
  const char *open = in_.bIpv6Transport ? "[" : "";
  const char *close = in_.bIpv6Transport ? "]" : "";
  // The contact is chosen in this order. Remote data give a contact with the remote user. A STUN
  // setting gives no contact at all, and the STUN lines only for IPv4. Without a registrar the
  // contact has no user. With a registrar the contact has the user, unless the user is empty.
  if (remote()) {
    add("--contact=sip:%s@%s%s%s:%d\n", remote_user.c_str(), open, bound.c_str(), close, port);
    if (!in_.bIpv6Transport) {
      const std::string s = remote_text(SIP_REMOTE_STUN_AT, "remote STUN server");
      if (!s.empty()) add("--stun-srv=%s\n", s.c_str());
    }
  } else if (stun) {
    if (!in_.bIpv6Transport) {
      // The STUN server text is read from abBlock8 bytes 1 to 50.
      add("--stun-srv=%s\n", text(p_.abBlock8, 1, 50, "STUN server").c_str());
      add("--auto-update-nat=1\n");
    }
  } else if (!reg) {
    add("--contact=sip:%s%s%s:%d%s\n", open, bound.c_str(), close, port, suffix_.c_str());
  } else if (!user.empty()) {
    add("--contact=sip:%s@%s%s%s:%d%s\n", user.c_str(), open, bound.c_str(), close, port, suffix_.c_str());
  }
  if (in_.bIpv6Transport) add("--ipv6\n");
  // The outbound proxy uses its block's own port, with the same default port and suffix_ as the
  // registrar.
  if (!remote() && proxy_used()) {
    const uint16_t default_port = transport() == TRANSPORT_TLS ? SIP_TLS_PORT : SIP_PORT;
    const std::string host = address_host(p_.abBlock2, false);
    add("--outbound=sip:%s\n", uri(host, get_be16(&p_.abBlock2[PROXY_PORT_AT]), default_port).c_str());
  }
}

void Writer::media() {
  add("# Media Options\n");
  // Silence byte values 0 to 2 choose the lines. Any other value writes none.
  switch (p_.abBlock0[SILENCE_AT]) {
    case 0: add("--no-vad\n--use-sss\n"); break;
    case 1: add("--use-sss\n"); break;
    case 2: add("--no-vad\n"); break;
    default: break;
  }
  // Pairs are walked from the last to the first, so codec lines appear in reverse table order. The
  // k-- > 0 test ends after k is 0 without wrapping. Modes 1 and 4 add, modes 0 and 2 disable, and
  // any other mode skips the pair silently.
  for (std::size_t k = NOF_CODECS; k-- > 0;) {
    const uint8_t id = p_.abBlock0[CODECS_AT + 2 * k], mode = p_.abBlock0[CODECS_AT + 2 * k + 1];
    const bool on = mode == 1 || mode == 4, off = mode == 0 || mode == 2;
    if (!on && !off) continue;
    // Ids 16 to 255 are logged and skipped. Ids 3 and 5 pass this check but have no table values,
    // so they write nothing and log nothing.
    if (id >= NOF_CODECS) {
      sv_log("source/service_ssv_voip %s: %s", "ssv_voip_add_media_config_to_option_file_pjsip",
             on ? "can not add invalid Codec!" : "cannot disable invalid Codec!");
      continue;
    }
    const char *verb = on ? "add" : "dis";
    if (kCodecs[id].pcFirst != nullptr) add("--%s-codec=%s\n", verb, kCodecs[id].pcFirst);
    if (kCodecs[id].pcSecond != nullptr) add("--%s-codec=%s\n", verb, kCodecs[id].pcSecond);
  }
  // The DTMF mode byte is printed as a plain number.
  add("--dtmf_mode=%u\n", p_.abBlock11[0]);
  add("# Media Transport Options\n");
  add("--rtp-port=%u\n", get_be16(&p_.abBlock0[RTP_MIN_AT]));
  add("--rtp-port-max=%u\n", get_be16(&p_.abBlock0[RTP_MAX_AT]));
}

void Writer::morva() {
  add("# Buddy List\n# User Agent Options\n# morva specific options\n");
  if (p_.abBlock3[1] != 0) add("--rem-bindings\n");
  // The QoS bytes hold two 4-byte entries, Rtp at 0 and Sip at 4. Mode 0 takes the next byte
  // shifted right by two (0xB8 gives 46). Mode 1 takes the byte at +2 as it is. Any other mode
  // writes nothing.
  if (in_.pbQos != nullptr) {
    const uint8_t *q = in_.pbQos;
    const struct {
      const char *pcName;
      std::size_t at;
    } marks[] = {{"Rtp", 0}, {"Sip", 4}};
    for (const auto &m : marks) {
      if (q[m.at] == 0) add("--%sDscp=%u\n", m.pcName, static_cast<unsigned>(q[m.at + 1] >> 2));
      if (q[m.at] == 1) add("--%sDscp=%u\n", m.pcName, q[m.at + 2]);
    }
  }
  if (p_.abBlock17[0] != 0) add("--only-accept-calls-from-register\n");
  const uint8_t *t = p_.abBlock12;
  // Trunk lines are written only when byte 0 is set and the range mode is 1 or 2.
  if (t[0] == 0) return;
  const std::string base = text(t, TRUNK_BASE_AT, TRUNK_BASE_W, "trunk base number");
  switch (t[TRUNK_RANGE_AT]) {
    case 0:
      return;
    case 1:
      add("--use-trunk-extensions-range\n--trunk-base-number=%s\n", base.c_str());
      add("--min-trunk-extension=%s\n", text(t, TRUNK_LOW_AT, TRUNK_LIMIT_W, "lowest trunk extension").c_str());
      add("--max-trunk-extension=%s\n", text(t, TRUNK_HIGH_AT, TRUNK_LIMIT_W, "highest trunk extension").c_str());
      return;
    case 2: {
      // The index selects one of four extensions; one outside them is logged and gives none.
      const uint8_t i = t[TRUNK_INDEX_AT];
      if (i >= 4) {
        sv_log("%s: trunk extension index %d outside 0..3", "ssv_voip_add_morva_specific_config_to_option_file_pjsip", i);
        return;
      }
      // Index 1, for example, reads bytes 38 to 42. The one extension serves as both minimum and
      // maximum.
      const std::string ext = text(t, TRUNK_EXT_AT + TRUNK_EXT_W * i, TRUNK_EXT_W, "trunk extension");
      add("--use-trunk-extensions-range\n--trunk-base-number=%s\n", base.c_str());
      add("--min-trunk-extension=%s\n--max-trunk-extension=%s\n", ext.c_str(), ext.c_str());
      return;
    }
    default:
      sv_log("%s: unexpected tTrunking.bUseRange: %d", "ssv_voip_add_morva_specific_config_to_option_file_pjsip",
             t[TRUNK_RANGE_AT]);
  }
}

std::string Writer::build() {
  name_servers();
  // --dns_srv is written for DNS mode 0 or lookup kind 3, in either case.
  if (dns_mode() == 0 || in_.bLookupKind == 3) add("--dns_srv\n");
  add("# SIP Account Options\n");
  if (remote()) {
    account_remote();
  } else {
    account();
  }
  add("--max-calls=%d\n", MAX_CALLS);
  // The registration timeout is big-endian at abBlock10[1..2]. A nonzero abBlock10[3] selects the
  // delay-1, factor-2 re-registration pair, and a nonzero abBlock10[0] sets keep-alive interval
  // 15.
  add("--reg-timeout=%u\n", get_be16(&p_.abBlock10[1]));
  add(p_.abBlock10[3] != 0 ? "--rereg-delay=1\n--rereg-factor=2\n" : "--rereg-delay=0\n--rereg-factor=1\n");
  add("--ua-name=%s\n", text(p_.abBlock4, 0, sizeof p_.abBlock4, "user-agent name").c_str());
  add("--use-timer=0\n");
  add(p_.abBlock10[0] != 0 ? "--ka-interval=15\n" : "--ka-interval=0\n");
  // Only the value 1 turns this on. Any other nonzero value does not.
  if (p_.abBlock16[0] == 1) add("--via-mode-own-ip\n--auto-update-nat=0\n");
  authentication();
  add("--auto-answer=180\n");
  transport_options();
  media();
  morva();
  return out_;
}

}  // namespace

// Scans up to the first byte that is NUL, below 0x20 or 0x7F. Bytes 0x80 and above pass through.
// Only a stop at a control character inside the width is logged. For example, "ab\ncd" with width
// 5 gives "ab" and one log line, while width 0 gives an empty string.
std::string sip_clean_text(const void *field, std::size_t width, const char *name) {
  const auto *p = static_cast<const unsigned char *>(field);
  std::size_t n = 0;
  while (n < width && p[n] != 0 && p[n] >= 0x20 && p[n] != 0x7F) ++n;
  if (n < width && p[n] != 0) {
    sv_log("SV SSV VOIP: %s holds a control character, taken up to it", name);
  }
  return std::string(reinterpret_cast<const char *>(p), n);
}

uint16_t sip_option_file_local_port(const SIP_OPTION_INPUT_TYPE &in) {
  const uint16_t port = get_be16(&in.ptProfile->abBlock7[0]);
  const bool remote = in.pbRemote != nullptr && in.pbRemote[0] != 0;
  // Only 5060 moves, and only with the local server and no remote data. 5070, for example, stays
  // 5070.
  return !remote && in.bServerUsed && port == SIP_PORT ? SIP_TLS_PORT : port;
}

// A new Writer per call, so suffix_ and out_ start empty each time.
std::string sip_option_file_text(const SIP_OPTION_INPUT_TYPE &in) { return Writer(in).build(); }

void sip_split_proxy(const char *text, char host[SIP_PROXY_HOST_SIZE], uint16_t *port) {
  const std::string t = sip_clean_text(text, SIP_REMOTE_TEXT, "outbound proxy");
  // Examples: "proxy.example:5080" gives host "proxy.example" and port 5080. "[fd00::1]:5070"
  // gives "fd00::1" and 5070. "fd00::1" keeps the whole text as host with port 5060.
  const std::size_t colon = t.rfind(':'), bracket = t.rfind(']');
  std::string h = t;
  *port = SIP_PORT;
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string digits = t.substr(colon + 1);
    // Only a plain number is a port; an IPv6 address without brackets keeps its last group.
    bool number = !digits.empty() && digits.size() <= 5;
    for (char c : digits) number = number && isdigit(static_cast<unsigned char>(c)) != 0;
    const unsigned long v = number ? strtoul(digits.c_str(), nullptr, 10) : 0;
    // Two or more colons without a ']' means an IPv6 address with no brackets, so "fd00::5060" is
    // never split.
    const bool bare_v6 = std::count(t.begin(), t.end(), ':') >= 2 && bracket == std::string::npos;
    // Port 0, a value above 65535, or more than five digits leaves both the host text and port
    // 5060 unchanged. For example, "host:0" keeps ":0" in the host.
    if (number && v > 0 && v <= 65535 && !bare_v6) {
      *port = static_cast<uint16_t>(v);
      h = t.substr(0, colon);
    }
  }
  // Brackets come off only when both the first and the last characters are brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // snprintf cuts the host to SIP_PROXY_HOST_SIZE - 1 characters and ends it with a NUL.
  snprintf(host, SIP_PROXY_HOST_SIZE, "%s", h.c_str());
}

SIP_HOST_FORM_TYPE sip_host_form(const char *host) {
  if (std::count(host, host + strlen(host), ':') >= 2) return SIP_HOST_IPV6;
  unsigned groups = 0, digits = 0;
  for (const char *c = host;; ++c) {
    if (*c == '.' || *c == '\0') {
      if (digits == 0 || digits > 3) return SIP_HOST_NAME;
      ++groups;
      digits = 0;
      if (*c == '\0') break;
    } else if (isdigit(static_cast<unsigned char>(*c)) != 0) {
      ++digits;
    } else {
      return SIP_HOST_NAME;
    }
  }
  return groups == 4 ? SIP_HOST_IPV4 : SIP_HOST_NAME;
}
