/*
 * Builds the texts of radvd.conf and of the stateless DHCPv6 server's configuration as strings.
 * append_f formats each variable line into the output. section writes one radvd interface block of
 * fixed settings, prefix_block adds the WAN line's prefix with lifetimes converted by
 * lifetime_text, and the commented ULA example follows when asked for. Nothing here is written to
 * disk and no state is kept between calls.
 */
#include "service/router/ssv_router_lan_conf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

void append_f(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append_f(std::string &out, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  // Formats into a fixed 256-byte buffer; a longer line is cut to 255 characters, e.g. a
  // 300-character result keeps only its first 255.
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length, hence the clamp; an error (negative) or empty result
  // appends nothing.
  if (n > 0) out.append(line, std::min<size_t>(size_t(n), sizeof line - 1));
}

// "infinity" for the record's infinite lifetime, the seconds otherwise; empty when not reported.
std::string lifetime_text(int32_t seconds) {
  // Checked before the negative test so the infinite marker is never dropped as unreported,
  // whatever its value.
  if (seconds == IPV6_LIFETIME_INFINITE) return "infinity";
  if (seconds < 0) return {};
  return std::to_string(seconds);
}

void prefix_block(std::string &out, const VL_IP_INFO_TYPE &src, bool deprecate) {
  char prefix[IPV6_ADDR_STR_SIZE];
  ipv6_addr_numb_to_str(prefix, &src.tDelegatedPrefix.tAddr);
  unsigned len = src.tDelegatedPrefix.bPrefixLen;
  out += "# über WAN-RA oder DHCPv6 gelernt\n";
  // A shorter delegated prefix is advertised as /64 at the same address, e.g. a /56 becomes its
  // first /64.
  if (len < 64)
    append_f(out, "prefix %s/64     # von WAN gelernt\n", prefix);
  else
    append_f(out, "prefix %s/%u     # von WAN gelernt\n", prefix, len);
  out += "{\n";
  // Reinterpreted as int32_t so lifetime_text can tell reported values from negative ones; an
  // omitted line lets radvd apply its default.
  std::string valid = lifetime_text(int32_t(src.tDelegatedPrefix.dwValid.get()));
  std::string preferred = lifetime_text(int32_t(src.tDelegatedPrefix.dwPreferred.get()));
  if (!valid.empty()) append_f(out, "AdvValidLifetime %s;     # von WAN gelernt\n", valid.c_str());
  if (!preferred.empty()) append_f(out, "AdvPreferredLifetime %s; # von WAN gelernt\n", preferred.c_str());
  out += "AdvOnLink on;                  # Konstante\n"
         "AdvAutonomous on;              # Konstante\n"
         "AdvRouterAddr off;             # Konstante\n";
  // The caller's switch is copied into every prefix block of both sections.
  out += deprecate ? "DeprecatePrefix on;           # Konstante\n" : "DeprecatePrefix off;           # Konstante\n";
  out += "}; # End of prefix definition\n\n";
}

void section(std::string &out, const SSV_RADVD_SECTION_TYPE &s, bool deprecate) {
  append_f(out, "interface %s                  # LAN-Schnittstellennamen\n\n", s.sIfName.c_str());
  out += "{\n"
         "IgnoreIfMissing on;           # wird benötigt wenn interface zum starten von radvd noch nicht da ist (netlink)\n"
         "AdvSendAdvert on;             # Konstante\n"
         "AdvManagedFlag off;           # Konstante\n"
         "AdvOtherConfigFlag on;        # Konstante\n"
         "AdvReachableTime 0;           # Konstante\n"
         "AdvRetransTimer 0;            # Konstante\n"
         "AdvCurHopLimit 255;           # Konstante\n"
         "AdvDefaultLifetime 300;       # Konstante\n"
         "AdvDefaultPreference medium;  # Konstante\n"
         "AdvSourceLLAddress on;        # Konstante\n"
         "MaxRtrAdvInterval 60;         # Konstante\n\n"
         "# hier ist der MTU-Wert der ppp-Schnittstelle einzutragen, welcher durch das Wan-RA bekannt ist.\n"
         "# Kontrollieren ob unsere ppp Schnittstelle den entsprechenden MTU-Wert auch setzt! Ist momentan "
         "glaube ich noch nicht der Fall! BUG!!!!\n"
         "AdvLinkMTU 1492;\n\n";
  // Without a source the interface is still advertised, just with no prefix block.
  if (s.ptSource != nullptr) prefix_block(out, *s.ptSource, deprecate);
  if (s.bUlaExample)
    out += "# wenn ULA Konfiguriert\n"
           "#prefix fd00:5c0:1106:5501::/64     # aus Konfiguration\n"
           "#{\n"
           "#    AdvValidLifetime 1814400;      # Konstante\n"
           "#    AdvPreferredLifetime 604800;   # Konstante\n"
           "#    AdvOnLink on;                  # Konstante\n"
           "#    AdvAutonomous on;              # Konstante\n"
           "#    AdvRouterAddr off;             # Konstante\n"
           "#}; # End of prefix definition\n\n";
  out += "}; # End of interface definition\n";
}

}  // namespace

// Section a always precedes b; with both null the result is an empty string.
std::string ssv_router_lan_radvd_conf(const SSV_RADVD_SECTION_TYPE *a, const SSV_RADVD_SECTION_TYPE *b,
                                      bool deprecate) {
  std::string out;
  if (a != nullptr) section(out, *a, deprecate);
  if (b != nullptr) section(out, *b, deprecate);
  return out;
}

std::string ssv_router_lan_dhcpv6_conf(const char *lan_if, const IPV6_ADDR_NUMB_TYPE &dns) {
  std::string out =
      "log-level 8       # Konstante (1=quiet, 8=verbose)\n"
      "log-mode full     # Konstante (short, full, precise, syslog)\n"
      "preference 0      # Konstante\n"
      "stateless         # Konstante\n"
      "rapid-commit yes  # Konstante, wir erlauben rapid-commit\n";
  // Without an interface name only the global options are written and dns is not used.
  if (lan_if != nullptr) {
    char addr[IPV6_ADDR_STR_SIZE];
    ipv6_addr_numb_to_str(addr, &dns);
    append_f(out, "iface \"%s\" {      # interface name der Router-LAN-Schnittstelle\n", lan_if);
    append_f(out, "option dns-server %s # GLA der Router-LAN-Schnittstelle\n", addr);
    out += "option lifetime 3600  # Client soll alle Stunde nach neuen Optionen fragen\n"
           "}\n\n";
  }
  return out;
}
