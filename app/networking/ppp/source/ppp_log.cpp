// The PPP program's reports read as tables.
#include "networking/ppp/source/ppp_log.h"

#include <regex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/str_func.h"

namespace {

// The packet tags in code order: code = 10 + index.
constexpr const char *kPacketTags[] = {
    "[LCP ConfReq",    "[LCP ConfAck",    "[LCP ConfNak",    "[LCP ConfRej",    "[LCP TermReq",
    "[LCP TermAck",    "[LCP CodeRej",    "[LCP ProtRej",    "[LCP EchoReq",    "[LCP EchoRep",
    "[LCP DiscReq",    "[PAP AuthReq",    "[PAP AuthAck",    "[PAP AuthNak",    "[CHAP Challenge",
    "[CHAP Response",  "[CHAP Success",   "[CHAP Failure",   "[IPCP ConfReq",   "[IPCP ConfAck",
    "[IPCP ConfNak",   "[IPCP ConfRej",   "[IPCP TermReq",   "[IPCP TermAck",   "[IPCP CodeRej",
    "[IPV6CP ConfReq", "[IPV6CP ConfAck", "[IPV6CP ConfNak", "[IPV6CP ConfRej", "[IPV6CP TermReq",
    "[IPV6CP TermAck", "[IPV6CP CodeRej",
};
// The first tag, "[LCP ConfReq", gets code 10, so the 32 tags take codes 10..41, next to the kind
// codes 5..9 in the header. For example, "[LCP ProtRej" at index 7 gets 17 (PPP_KIND_LCP_PROT_REJ)
// and "[PAP AuthAck" at index 12 gets 22.
constexpr uint8_t kFirstPacketCode = 10;

// One row per PPPoE discovery line. padi is copied into cPadiPending as 1 (set), 0 (cleared) or -1
// (left unchanged).
struct DiscoveryPrefix {
  const char *text;
  uint8_t kind;
  uint8_t direction;
  int8_t padi;
};
// Every prefix here is exactly 16 characters, the count that ppp_discovery_line compares. A prefix
// of another length would need that count changed with it.
constexpr DiscoveryPrefix kDiscoveryPrefixes[] = {
    {"pppoe: Sent PADI", PPP_KIND_PADI, 0, 1},
    {"pppoe: PADO rcvd", PPP_KIND_PADO, 1, 0},
    {"pppoe: Sent PADR", PPP_KIND_PADR, 0, -1},
    {"pppoe: PADS rcvd", PPP_KIND_PADS, 1, -1},
};

// parse_ppp_authack_info copies at most this many characters into a zeroed buffer one byte longer,
// so every expression below searches a terminated string.
constexpr size_t kAuthackTextMax = 150;

// The first match of an extended expression in text: [begin, end) of the whole match; false for
// no match or an expression that does not compile (logged with the given text).
bool find(const char *expr, const char *text, const char *fn, const char *what, size_t *begin, size_t *end) {
  // The expression is compiled on every call and freed before returning. When compiling fails,
  // nothing was allocated, so nothing is freed.
  regex_t re;
  if (regcomp(&re, expr, REG_EXTENDED) != 0) {
    error_report(7, 0, "PPP %s(): Could not compile %s", fn, what);
    return false;
  }
  regmatch_t m[1];
  // One match slot gives only the whole match. begin and end are written only on a match, so
  // callers must test the result before reading them.
  const bool ok = regexec(&re, text, 1, m, 0) == 0;
  regfree(&re);
  if (ok) {
    *begin = static_cast<size_t>(m[0].rm_so);
    *end = static_cast<size_t>(m[0].rm_eo);
  }
  return ok;
}

// Decimal digits as a rate: 0 and numbers an i32 does not hold are "not reported".
int32_t rate_of(const char *digits, size_t n) {
  // More than 10 digits could neither fit buf nor an i32. Ten digits always fit buf with its zero
  // byte, and strtoll holds them as a long long, so the range test below catches 3000000000 and
  // returns "not reported".
  if (n == 0 || n > 10) return PPP_RATE_NOT_REPORTED;
  char buf[11] = {};
  memcpy(buf, digits, n);
  const long long v = strtoll(buf, nullptr, 10);
  if (v <= 0 || v > INT32_MAX) return PPP_RATE_NOT_REPORTED;
  return static_cast<int32_t>(v);
}

// The digits of the match [b, e) between a prefix of plen characters and the last character.
int32_t rate_in(const char *text, size_t b, size_t e, size_t plen) { return rate_of(text + b + plen, e - b - plen - 1); }

}  // namespace

// The tags are tried in code order and the first one found anywhere in the line wins. Direction
// looks only at the line's start: anything that does not begin with "sent [" counts as received.
bool ppp_packet_kind(const char *line, uint8_t *kind, uint8_t *direction) {
  for (size_t k = 0; k < sizeof kPacketTags / sizeof kPacketTags[0]; ++k) {
    if (strstr(line, kPacketTags[k]) != nullptr) {
      *kind = static_cast<uint8_t>(kFirstPacketCode + k);
      *direction = strncmp(line, "sent [", 6) == 0 ? 0 : 1;
      return true;
    }
  }
  return false;
}

bool ppp_discovery_line(const char *line, PPP_DISCOVERY_TYPE *out) {
  *out = PPP_DISCOVERY_TYPE{false, 0, 0, -1, false, false};
  for (const DiscoveryPrefix &p : kDiscoveryPrefixes) {
    // The discovery prefixes must stand at the start of the line. The timeout texts below are
    // searched anywhere in it.
    if (strncmp(line, p.text, 16) == 0) {
      out->boReport = true;
      out->bKind = p.kind;
      out->bDirection = p.direction;
      out->cPadiPending = p.padi;
      return true;
    }
  }
  if (strstr(line, "Timeout waiting for PADO packets") != nullptr) {
    out->boPadoTimeout = true;
    return true;
  }
  if (strstr(line, "Timeout waiting for PADS packets") != nullptr) {
    out->boPadsTimeout = true;
    return true;
  }
  return false;
}

// b and e are reused by every search, so each rate_in reads the offsets of the search just before
// it. Rates of 0 come back as -1 from rate_of and still count as a match of their form.
int parse_ppp_authack_info(const char *text, PPP_AUTHACK_TYPE *io) {
  static const char *const fn = "parse_ppp_authack_info";
  char t[kAuthackTextMax + 1] = {};
  strncpy(t, text, kAuthackTextMax);
  size_t b = 0;
  size_t e = 0;
  int32_t up = PPP_RATE_NOT_REPORTED;
  int32_t down = PPP_RATE_NOT_REPORTED;
  // For "SRU=16000#SRD=100000#" the match is [0, 10). rate_in skips the 4 prefix characters and
  // the '#', which leaves 10 - 0 - 4 - 1 = 5 digits, 16000.
  const bool sru = find("SRU=[0-9]{1,}#", t, fn, "regEx for SRU", &b, &e);
  if (sru) up = rate_in(t, b, e, 4);
  const bool srd = find("SRD=[0-9]{1,}#", t, fn, "regEx for SRD", &b, &e);
  if (srd) down = rate_in(t, b, e, 4);
  if (sru && srd) {
    io->iUp = up;
    io->iDown = down;
    return 1;
  }
  // The first form failed here. Only its missing half is reset in io; a half that was found is not
  // written.
  if (!sru) io->iUp = PPP_RATE_NOT_REPORTED;
  if (!srd) io->iDown = PPP_RATE_NOT_REPORTED;

  // "UI-SBR:" is 7 characters long. The down rate stands before the comma.
  const bool sbr_down = find("UI-SBR:[0-9]{1,},", t, fn, "regEx for UI-SBR-D", &b, &e);
  if (sbr_down) {
    down = rate_in(t, b, e, 7);
  } else {
    io->iDown = PPP_RATE_NOT_REPORTED;
  }
  // The up rate is read from the first ",digits;" anywhere in the text. The 1 skips the comma.
  const bool sbr_up = find(",[0-9]{1,};", t, fn, "regEx for UI-SBR-D", &b, &e);
  if (sbr_up) {
    up = rate_in(t, b, e, 1);
  } else {
    io->iUp = PPP_RATE_NOT_REPORTED;
  }
  char line_id[PPP_LINE_ID_SIZE] = {};
  char hashed[PPP_LINE_ID_SIZE] = {};
  const bool lid = find("UI-LINEID:.*;", t, fn, "regEx for LINE-ID", &b, &e);
  if (lid) {
    // Between the prefix and the last ';', cut to the field.
    size_t n = e - b - 10 - 1;
    // The id is cut to 49 characters. line_id was zeroed, so it stays terminated.
    if (n > PPP_LINE_ID_SIZE - 1) n = PPP_LINE_ID_SIZE - 1;
    memcpy(line_id, t + b + 10, n);
    // Only an id that starts with the prefix and is at most 19 characters long is hashed. Every
    // other id gets the fixed text as its hashed form.
    if (strncmp(line_id, "DEU.KVNR.", 9) == 0 && strlen(line_id) <= 19) {
      kvnr_hash_line_id(line_id, hashed);
    } else {
      strcpy(hashed, "Fremdcarrier");
    }
  } else {
    // Without a line id, both id fields of io are cleared.
    memset(io->acLineId, 0, sizeof io->acLineId);
    memset(io->acHashedLineId, 0, sizeof io->acHashedLineId);
  }
  // The second form returns 1 only with all three parts. Otherwise up, down and line_id are
  // dropped, and io keeps only the resets above.
  if (sbr_down && sbr_up && lid) {
    io->iUp = up;
    io->iDown = down;
    memcpy(io->acLineId, line_id, sizeof line_id);
    memcpy(io->acHashedLineId, hashed, sizeof hashed);
    return 1;
  }
  return 0;
}

uint8_t parse_ppp_bras_type(const char *name) {
  // At most six characters are copied into a zeroed buffer of seven. The anchored expression then
  // needs exactly six: a shorter name fails, and a longer one is judged by its first six.
  char n[7] = {};
  strncpy(n, name, 6);
  size_t b = 0;
  size_t e = 0;
  if (!find("^[A-Z]{3}[ARXJLTU][0-9]{2}$", n, "parse_ppp_bras_info", "regex", &b, &e)) return 4;
  // n[3] is the kind letter that the expression allows.
  switch (n[3]) {
    case 'A':
    case 'R':
    case 'X': return 2;
    case 'J': return 0;
    case 'L': return 5;
    case 'T': return 6;
    case 'U': return 1;
    default: return 4;
  }
}

// First 16 or 19 may become 19 or 22. After that only 1 and 18 are remapped, and a PADO timeout
// wins over a PADS timeout. For example, 1 with a PADO timeout and the provisioning account gives
// 23.
uint8_t ppp_map_exit_result(uint8_t code, const PPP_EXIT_FACTS_TYPE &f) {
  uint8_t r = code;
  if ((r == 16 || r == 19) && !f.boIpWasUp && f.boAuthRefusedInLog) r = f.boProvisioningAccount ? 22 : 19;
  if (r == 1) {
    if (f.boPadoTimeout) {
      r = f.boProvisioningAccount ? 23 : 20;
    } else if (f.boPadsTimeout) {
      r = f.boProvisioningAccount ? 24 : 21;
    }
  } else if (r == 18) {
    if (f.boPadoTimeout) {
      r = 20;
    } else if (f.boPadsTimeout) {
      r = 21;
    }
  }
  return r;
}

void ppp_dial_result_bytes(uint8_t r, uint8_t out[2]) {
  // For example, r = 23 gives {1, 0}, r = 20 gives {0, 0}, and r = 16 gives {0, 1}.
  const bool first = (r >= 22 && r <= 24) || r == 0 || r == 5;
  const bool none = r >= 19 && r <= 21;
  out[0] = first ? 1 : 0;
  out[1] = first || none ? 0 : 1;
}
