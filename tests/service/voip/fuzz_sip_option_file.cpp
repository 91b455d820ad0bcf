// Fuzz target: the user agent's option file written from outside data. The input fills, in order,
// the remote-managed record of the ACS (2091 bytes), the outbound proxy text (65) and the VoIP
// profile of the menu (1278); a short input leaves the rest zero, a control byte picks the line's
// transport. Whatever the values hold, every line of the file must be one option or comment of the
// writer's own, and an option that is written once must not appear twice (a value with a line
// break in it would add one).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/voip/sip_option_file.h"

namespace {

const std::set<std::string> kRepeated = {"--nameserver", "--add-codec", "--dis-codec"};
const std::set<std::string> kOptions = {
    "--nameserver", "--dns_srv", "--no-tcp", "--no-udp", "--use-tls", "--registrar", "--proxy", "--reg-use-proxy",
    "--request-uri", "--id", "--max-calls", "--reg-timeout", "--rereg-delay", "--rereg-factor", "--ua-name",
    "--use-timer", "--ka-interval", "--via-mode-own-ip", "--auto-update-nat", "--realm", "--username",
    "--password", "--auto-answer", "--local-port", "--bound-addr", "--contact", "--ipv6", "--stun-srv",
    "--outbound", "--no-vad", "--use-sss", "--add-codec", "--dis-codec", "--dtmf_mode", "--rtp-port",
    "--rtp-port-max", "--rem-bindings", "--RtpDscp", "--SipDscp", "--only-accept-calls-from-register",
    "--use-trunk-extensions-range", "--trunk-base-number", "--min-trunk-extension", "--max-trunk-extension",
    "# SIP Account Options", "# SIP Account Authentication Options", "# Transport Options", "# Media Options",
    "# Media Transport Options", "# Buddy List", "# User Agent Options", "# morva specific options"};

void check(const std::string &text) {
  std::map<std::string, int> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) abort();  // every line ends in a line end
    const std::string line = text.substr(start, end - start);
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();
    }
    const std::string name = line[0] == '#' ? line : line.substr(0, line.find('='));
    if (kOptions.count(name) == 0) abort();
    // --auto-update-nat comes with STUN or with via-own-ip, never both; the rest once at most.
    const int limit = kRepeated.count(name) != 0 ? 1000 : name == "--auto-update-nat" ? 2 : 1;
    if (++seen[name] > limit) abort();
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("sip_option_file");
    return true;
  }();
  (void)ready;
  uint8_t remote[SIP_REMOTE_SIZE] = {};
  char proxy[SIP_REMOTE_TEXT] = {};
  VOIP_PROFILE_TYPE profile{};
  std::size_t at = 0;
  const auto take = [&](void *out, std::size_t n) {
    const std::size_t k = size - at < n ? size - at : n;
    if (k > 0) memcpy(out, data + at, k);
    at += k;
  };
  uint8_t control = 0;
  take(&control, 1);
  take(remote, sizeof remote);
  take(proxy, sizeof proxy);
  take(&profile, sizeof profile);
  VL_IP_INFO_TYPE line{};
  line.bIpVersion = control & 7;
  line.tIpAddr.abAddr[0] = 20;
  line.a1tIpv6Addr[0].tAddr.abAddr[15] = 1;
  SIP_OPTION_INPUT_TYPE in{};
  in.ptProfile = &profile;
  in.ptLine = &line;
  in.pbRemote = remote;
  in.bIpv6Transport = (control >> 3) & 1;
  in.bServerUsed = (control >> 4) & 1;
  in.bLookupKind = (control >> 5) & 3;
  memcpy(in.acLookupName, proxy, sizeof proxy);
  in.acLookupName[sizeof in.acLookupName - 1] = '\0';
  sip_split_proxy(proxy, in.acProxyHost, &in.wProxyPort);
  check(sip_option_file_text(in));
  remote[0] = 0;  // the same values from the menu's profile
  check(sip_option_file_text(in));
  return 0;
}
