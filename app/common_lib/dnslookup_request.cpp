/*
 * Builds request messages for the dnslookup process and forwards test results to the menu. Each
 * request starts in request(), which sets sender, receiver, event and caller. Start requests then
 * add their fields in fill_start. send() hands the message on and releases it if the send fails.
 */
#include "common_lib/dnslookup_request.h"

#include <cstring>
#include <utility>

#include "base/error_report.h"
#include "kerdosem/source/messages.h"

namespace {

// Byte 15 is the event: 0 start, 1 stop, 2 done. The caller kind is widened to a big-endian u32 at
// byte 97.
LX_MSG_TYPE *request(uint8_t event, uint8_t bTypeId, uint8_t bInstance) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_DNSLOOKUP_COMMON, DNSLOOKUP_REQUEST_BODY);
  if (m == nullptr) return nullptr;
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->tCtrl.eReceiver = IPC_DNSLOOKUP;
  uint8_t *b = msg_bytes(m);
  b[15] = event;
  reinterpret_cast<be32 *>(b + DNSLOOKUP_REQ_CALLER_KIND)->set(bTypeId);
  b[DNSLOOKUP_REQ_INSTANCE] = bInstance;
  return m;
}

int32_t send(LX_MSG_TYPE *m) {
  // A null message from a failed creation yields 0 without sending, so the stop and done wrappers
  // pass creation failures through.
  if (m == nullptr) return 0;
  const int32_t r = __snd_msg(IPC_DNSLOOKUP, &m, 1);
  // On a negative result the message is released here, and the negative value is still returned.
  if (r < 0) release_msg(&m);
  return r;
}

void fill_start(LX_MSG_TYPE *m, uint8_t bProcess, const char *pcHost, uint8_t eLookupType, uint8_t boIpv6ServersOnly,
                const DNSLOOKUP_LINE_DATA_TYPE *ptLine, uint8_t bRecordKind) {
  uint8_t *b = msg_bytes(m);
  if (pcHost != nullptr) {
    // At most 79 bytes are copied and no terminator is written; a null host leaves the host field
    // as it was created.
    const std::size_t n = strnlen(pcHost, DNSLOOKUP_HOST_SIZE - 1);
    memcpy(b + DNSLOOKUP_REQ_HOST, pcHost, n);
  }
  b[DNSLOOKUP_REQ_LOOKUP_TYPE] = eLookupType;
  b[DNSLOOKUP_REQ_PROCESS] = bProcess;
  b[DNSLOOKUP_REQ_IPV6_ONLY] = boIpv6ServersOnly;
  // Without line data, the server, record, link-local, interface and own-address fields stay as
  // they were created.
  if (ptLine != nullptr) {
    memcpy(b + DNSLOOKUP_REQ_IPV6_SERVERS, ptLine->atIpv6Servers, sizeof ptLine->atIpv6Servers);
    memcpy(b + DNSLOOKUP_REQ_IPV4_SERVERS, ptLine->atIpv4Servers, sizeof ptLine->atIpv4Servers);
    memcpy(b + DNSLOOKUP_REQ_IPV6_RECORDS, ptLine->abIpv6Records, sizeof ptLine->abIpv6Records);
    memcpy(b + DNSLOOKUP_REQ_LINK_LOCAL, &ptLine->tLinkLocal, sizeof ptLine->tLinkLocal);
    memcpy(b + DNSLOOKUP_REQ_IFNAME, ptLine->acIfName, sizeof ptLine->acIfName);
    memcpy(b + DNSLOOKUP_REQ_OWN_IPV4, &ptLine->tOwnIpv4, sizeof ptLine->tOwnIpv4);
  }
  b[DNSLOOKUP_REQ_RECORD_KIND] = bRecordKind;
}

}  // namespace

int32_t dnslookup_send_msg_lookup_start(uint8_t bTypeId, uint8_t bProcess, uint8_t bInstance, const char *pcHost,
                                        uint8_t eLookupType, uint8_t boIpv6ServersOnly,
                                        const DNSLOOKUP_LINE_DATA_TYPE *ptLine, uint8_t bRecordKind) {
  // The checks run before any message is created, so a rejected call allocates nothing.
  if (bTypeId != DNSLOOKUP_CALLER_VL && bTypeId != DNSLOOKUP_CALLER_SERVICE && bTypeId != DNSLOOKUP_CALLER_TEST &&
      bTypeId != DNSLOOKUP_CALLER_TR069) {
    error_report(7, 0, "unknown bTypeId %d", bTypeId);
    return 0;
  }
  if (eLookupType > DNSLOOKUP_BOTH) {
    error_report(7, 0, "unknown eLookupType %d", eLookupType);
    return 0;
  }
  LX_MSG_TYPE *m = request(0, bTypeId, bInstance);
  if (m == nullptr) return 0;
  fill_start(m, bProcess, pcHost, eLookupType, boIpv6ServersOnly, ptLine, bRecordKind);
  return send(m);
}

int32_t dnslookup_send_msg_lookup_start_with_test_ip_type(uint8_t bTypeId, uint8_t bProcess, uint8_t bInstance,
                                                          const char *pcHost, uint8_t bTestIpType,
                                                          uint8_t boIpv6ServersOnly,
                                                          const DNSLOOKUP_LINE_DATA_TYPE *ptLine) {
  // The mapped type doubles as the record kind. Values 0 to 2 are never SRV or NAPTR, so this is
  // always an address lookup.
  const uint8_t type = bTestIpType == 1 ? DNSLOOKUP_IPV4 : bTestIpType == 2 ? DNSLOOKUP_IPV6 : DNSLOOKUP_BOTH;
  LX_MSG_TYPE *m = request(0, bTypeId, bInstance);
  if (m == nullptr) return 0;
  fill_start(m, bProcess, pcHost, type, boIpv6ServersOnly, ptLine, type);
  return send(m);
}

int32_t dnslookup_send_msg_lookup_done(uint8_t bTypeId, uint8_t bInstance) {
  return send(request(2, bTypeId, bInstance));
}

int32_t dnslookup_send_msg_mc_results(const DNSLOOKUP_RESULT_TYPE *ptResult, uint8_t bTestIndex) {
  if (ptResult == nullptr) return 0;
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, 1 + sizeof(DNSLOOKUP_RESULT_TYPE));
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = DNSLOOKUP_CALLER_TEST;
  m->tCtrl.bInstId = bTestIndex;
  m->tCtrl.eSender = static_cast<uint8_t>(OwnProcessId);
  m->abBody[0] = DNSLOOKUP_MC_TEST_RECORD;
  // The swap works on a copy, so the caller's result keeps its byte order, and it runs only when
  // an IPv6 address was found.
  DNSLOOKUP_RESULT_TYPE r = *ptResult;
  if (r.boIpv6Found != 0) {
    for (unsigned g = 0; g < 16; g += 2) std::swap(r.tIpv6.abAddr[g], r.tIpv6.abAddr[g + 1]);
  }
  memcpy(&m->abBody[1], &r, sizeof r);
  // This goes to the trace-control queue, not to the dnslookup process.
  const int32_t n = __snd_msg(IPC_TRACE_CTRL, &m, 1);
  if (n < 0) release_msg(&m);
  return n;
}

int32_t dnslookup_send_msg_lookup_stop(uint8_t bTypeId, uint8_t bInstance) {
  return send(request(1, bTypeId, bInstance));
}
