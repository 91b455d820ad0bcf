// Fuzz target: the engine stand-in's parsing of a SIP datagram and of the URIs it takes from it.
// Whatever comes, every value kept is bounded and a parsed message has what a dialog needs.
#include <cstdint>
#include <cstdlib>

#include "live_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SipMessage m;
  if (!sip_parse(reinterpret_cast<const char *>(data), size, &m)) return 0;
  if (m.vias.empty() || m.vias.size() > 10 || m.from.empty() || m.to.empty() || m.call_id.empty() || m.cseq.empty())
    abort();
  for (const std::string *v : {&m.from, &m.to, &m.call_id, &m.cseq}) {
    if (v->size() > 512) abort();
  }
  if (m.sdp_address.size() > 63) abort();
  if (sip_uri_of(m.from, 50).size() > 50 || sip_uri_of(m.to, 50).size() > 50) abort();
  return 0;
}
