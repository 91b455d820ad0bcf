/*
 * Turns the call inputs into the To, From and alternative-identity URIs, then lays those URIs and
 * the identities out in the event-47 call-start body and in record 77. voip_call_out_uris must run
 * first, since both writers read its result. The To URI takes one of three shapes: the line's own
 * address in line-address mode, the domain or registrar when a registrar is enabled, or else a
 * direct URI built from the destination or the proxy. Every text passes through fit, so a long
 * value is cut to its field and stays NUL-terminated.
 */
#include "test/media/source/test_voip_call_out_uri.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"

namespace {

// A text into its field, cut to it when longer: a cut field is the intended result, not a fault.
__attribute__((format(printf, 3, 4))) void fit(char *out, std::size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(out, size, format, args);
  va_end(args);
}

#define CALL_OUT_LOG(fmt, ...) \
  error_report(7, 0, LOG_RED "CALL_OUT %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), __func__, ##__VA_ARGS__)

// A null pointer reads as an empty string, so every %s and every [0] test below is defined.
const char *text(const char *s) { return s != nullptr ? s : ""; }

// The server's address as a URI host: IPv6 in brackets; an unknown kind gives an empty host.
bool server_host(const VOIP_SERVER_TYPE &s, char *out, std::size_t size, bool registrar) {
  // An unknown kind is logged and leaves an empty host, and the callers carry on with it. With no
  // domain, the To URI then becomes e.g. "100@".
  switch (s.bKind) {
    case VOIP_ADDR_IPV4: fit(out, size, "%s", text(s.pcIpv4)); return true;
    case VOIP_ADDR_IPV6: fit(out, size, "[%s]", text(s.pcIpv6)); return true;
    case VOIP_ADDR_NAME: fit(out, size, "%s", text(s.pcName)); return true;
    default:
      if (registrar) {
        CALL_OUT_LOG("unhandled Registrar type: %d", s.bKind);
      } else {
        CALL_OUT_LOG("unhandled Proxy type: %d", s.bKind);
      }
      out[0] = '\0';
      return false;
  }
}

// "number base + suffix @ host", else "user @ host", else "host".
void identity_uri(const VOIP_CALL_OUT_INPUT_TYPE &in, const char *host, char *out, std::size_t size) {
  if (in.boNumber) {
    fit(out, size, "%s%s@%s", text(in.pcNumberBase), text(in.pcNumberSuffix), host);
  } else if (text(in.pcUser)[0] != '\0') {
    fit(out, size, "%s@%s", text(in.pcUser), host);
  } else {
    fit(out, size, "%s", host);
  }
}

void append(char *out, std::size_t size, const char *tail) {
  const std::size_t n = std::strlen(out);
  // Appends only when at least one character and the NUL still fit. With size 80 and 70 characters
  // present, fit gets 10 bytes and ";transport=tls" is cut to ";transpor".
  if (n + 1 < size) fit(out + n, size - n, "%s", tail);
}

}  // namespace

void voip_call_out_uris(const VOIP_CALL_OUT_INPUT_TYPE &in, VOIP_CALL_OUT_URIS_TYPE *out) {
  // Zeroing leaves every URI that a mode does not build as an empty string, which the TLS step at
  // the end tests.
  std::memset(out, 0, sizeof(*out));
  const char *dest = text(in.pcDest);
  char host[VOIP_FROM_SIZE] = {};
  if (in.boLineAddressMode) {
    if (in.boLineAddressIpv6) {
      fit(host, sizeof(host), "[%s]", text(in.pcLineAddress));
    } else {
      fit(host, sizeof(host), "%s", text(in.pcLineAddress));
    }
    const char *domain = text(in.pcDomain)[0] != '\0' ? in.pcDomain : host;
    fit(out->acTo, VOIP_TO_SIZE, "%s@%s", dest, domain);
  } else if (in.tRegistrar.boEnabled) {
    server_host(in.tRegistrar, host, sizeof(host), true);
    const char *domain = text(in.pcDomain)[0] != '\0' ? in.pcDomain : host;
    fit(out->acTo, VOIP_TO_SIZE, "%s@%s", dest, domain);
    identity_uri(in, domain, out->acFrom, VOIP_FROM_SIZE);
    if (in.boAltIdentity) {
      fit(out->acAlt, VOIP_TEXT_SIZE, "%s@%s", text(in.pcAltIdentity), domain);
    }
  } else {
    const char *tcp = in.bTransport == 1 ? ";transport=tcp" : "";
    const char *at = std::strchr(dest, '@');
    if (at != nullptr) {
      fit(out->acTo, VOIP_TO_SIZE, "%.*s@[%s]%s", static_cast<int>(at - dest), dest, at + 1, tcp);
    } else if (in.tProxy.boEnabled) {
      char proxy[VOIP_FROM_SIZE] = {};
      server_host(in.tProxy, proxy, sizeof(proxy), false);
      fit(out->acTo, VOIP_TO_SIZE, "%s@[%s]%s", dest, proxy, tcp);
    } else {
      fit(out->acTo, VOIP_TO_SIZE, "[%s]%s", dest, tcp);
    }
    if (in.bLocalKind == VOIP_ADDR_IPV6) {
      fit(out->acFromHost, VOIP_TEXT_SIZE, "[%s]", text(in.pcLocal));
    } else {
      fit(out->acFromHost, VOIP_TEXT_SIZE, "%s", text(in.pcLocal));
    }
    identity_uri(in, out->acFromHost, out->acFrom, VOIP_FROM_SIZE);
    // Unlike the registrar mode, this mode builds the alternative URI whether or not boAltIdentity
    // is set.
    fit(out->acAlt, VOIP_TEXT_SIZE, "%s@%s", text(in.pcAltIdentity), out->acFromHost);
  }
  // The line-address mode builds no From URI: it stays empty, without a transport either.
  if (in.bTransport == 3) {
    if (out->acFrom[0] != '\0') append(out->acFrom, VOIP_FROM_SIZE, ";transport=tls");
    if (out->acAlt[0] != '\0') append(out->acAlt, VOIP_TEXT_SIZE, ";transport=tls");
  }
}

void voip_call_out_start_body(const VOIP_CALL_OUT_INPUT_TYPE &in, const VOIP_CALL_OUT_URIS_TYPE &u,
                              uint8_t body[VOIP_CALL_START_BODY]) {
  // The zero fill leaves byte 51 and every byte not written below at zero. To takes 0..49, From
  // 52..131, identity 132..181, number 182..231 and the alternative URI 234..283.
  std::memset(body, 0, VOIP_CALL_START_BODY);
  auto put = [&](std::size_t at, std::size_t width, const char *s) {
    fit(reinterpret_cast<char *>(body + at), width, "%s", text(s));
  };
  put(0, VOIP_TO_SIZE, u.acTo);
  body[50] = in.boNumber && in.boNumberMark && in.bCallOption == 0 && !in.boAltIdentity ? 1 : 0;
  put(52, VOIP_FROM_SIZE, u.acFrom);
  put(132, VOIP_TEXT_SIZE, in.pcIdentity);
  if (in.boNumber) {
    fit(reinterpret_cast<char *>(body + 182), VOIP_TEXT_SIZE, "%s%s", text(in.pcNumberBase),
                  text(in.pcNumberSuffix));
  }
  body[232] = in.bCallOption;
  body[233] = in.boAltIdentity && in.bCallOption == 0 ? 1 : 0;
  put(234, VOIP_TEXT_SIZE, u.acAlt);
  body[284] = 0;
}

void voip_call_out_record(const VOIP_CALL_OUT_INPUT_TYPE &in, const VOIP_CALL_OUT_URIS_TYPE &u,
                          uint8_t rec[VOIP_REC_CALL_OUT_SIZE]) {
  // The own identity goes into bytes 0..49, in this order of preference: alternative identity,
  // number, identity, user, then the own host only when there is no registrar. A registrar call
  // with none of these leaves the field empty. Byte 50 flags the first two cases, and the
  // destination goes at 51.
  std::memset(rec, 0, VOIP_REC_CALL_OUT_SIZE);
  char *own = reinterpret_cast<char *>(rec);
  if (in.boAltIdentity) {
    fit(own, VOIP_TEXT_SIZE, "%s", text(in.pcAltIdentity));
    rec[50] = 1;
  } else if (in.boNumber) {
    fit(own, VOIP_TEXT_SIZE, "%s%s", text(in.pcNumberBase), text(in.pcNumberSuffix));
    rec[50] = 1;
  } else if (text(in.pcIdentity)[0] != '\0') {
    fit(own, VOIP_TEXT_SIZE, "%s", in.pcIdentity);
  } else if (text(in.pcUser)[0] != '\0') {
    fit(own, VOIP_TEXT_SIZE, "%s", in.pcUser);
  } else if (!in.tRegistrar.boEnabled) {
    fit(own, VOIP_TEXT_SIZE, "%s", u.acFromHost);
  }
  fit(reinterpret_cast<char *>(rec + 51), VOIP_TEXT_SIZE, "%s", text(in.pcDest));
}
