// The TR-069 process: the start request and the ACS address, the session around the transport,
// the connection-request listener, the reports to the menu and to vl_ctrl, and the VoIP answers.
#include "tr069/tr069_ctrl.h"

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/line_context.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "common_lib/net/ipv6_func.h"
#include "kerdosem/source/messages.h"
#include "tr069/tr069_ctrl_type.h"
#include "tr069/tr069_inform.h"
#include "tr069/tr069_log.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_provisioning.h"
#include "tr069/tr069_rpc.h"
#include "tr069/tr069_settings.h"
#include "tr069/tr069_transport.h"
#include "tr069/tr069_url.h"

namespace {

// Sender id of every message this process sends, and destination of the events it posts to itself,
// which come back through dispatch.
constexpr uint8_t OWN = IPC_TR069_CTRL;
constexpr uint8_t NO_CATEGORY = 13;
constexpr uint8_t RESULT_FAILED = 2;

// The system error of a listener that does not end.
constexpr uint8_t ORIGIN_DAEMON_NOT_STOPPED = 93;

// Message offsets of the start request.
constexpr uint16_t START_IP_MODE = 16;
constexpr uint16_t START_IPV4 = 17;
// Four 33-byte records fill 21 to 152, so the fields lie back to back from the IP mode up to
// START_END, which is 197 + 48.
constexpr uint16_t START_IPV6_RECORDS = 21;
constexpr uint16_t START_LINK_LOCAL = 153;
constexpr uint16_t START_IFNAME = 169;
constexpr uint16_t START_IPV4_SERVERS = 189;
constexpr uint16_t START_IPV6_SERVERS = 197;
constexpr uint16_t START_END = 245;
constexpr uint16_t IPV6_RECORD_SIZE = 33;

#define TR069_KILL_LOG(fmt, ...)                                                                                    \
  error_report(7, 0, LOG_CYAN "TR069 %4u %s:" LOG_COL(50) fmt LOG_RESET, static_cast<unsigned>(__LINE__), __func__, \
               ##__VA_ARGS__)

// The accessors read the message being handled; event() takes byte 15, which dispatch makes sure
// exists before any state handler runs.
const LX_MSG_TYPE *cur(const TR069_CTX_TYPE &c) { return c.ptMsg; }
const uint8_t *bytes(const TR069_CTX_TYPE &c) { return msg_bytes(c.ptMsg); }
uint16_t type(const TR069_CTX_TYPE &c) { return c.wType; }
uint8_t event(const TR069_CTX_TYPE &c) { return bytes(c)[15]; }
uint32_t state() { return adt_sm_get_state_id(&ptTr069->ptSm); }
void go(uint32_t s) { adt_sm_set_state_id(&ptTr069->ptSm, s); }
// The message reaches past the given message offset.
bool holds(const TR069_CTX_TYPE &c, uint16_t end) { return LX_MSG_HEADER_SIZE + msg_body_length(cur(c)) >= end; }

// d0 and d1 lead the indication data and the rest stays 0; with withStatus the status follows
// little-endian, so 404 goes out as 0x94, 0x01.
void indicate(uint8_t bEvent, uint8_t d0, uint8_t d1, uint16_t status = 0, bool withStatus = false) {
  uint8_t data[TR069_IND_DATA_SIZE] = {d0, d1};
  if (withStatus) {
    data[2] = static_cast<uint8_t>(status & 0xFF);
    data[3] = static_cast<uint8_t>(status >> 8);
  }
  tr069_send_mc_vl_ind(bEvent, data, ptTr069->bVlId);
}

void done_failed(uint8_t bVlId) { tr069_send_done_msg(0, bVlId, RESULT_FAILED, 0, NO_CATEGORY); }

void answer_voip_request() { tr069_send_conf_resp_msg(tr069_voip_conf_destination()); }

void store_voip_requester(const TR069_CTX_TYPE &c) {
  ptTr069->bVoipReqService = cur(c)->tCtrl.bSvcId;
  ptTr069->bVoipReqTest = cur(c)->tCtrl.bTestId;
}

// The daemon's end report (it names no pid): the supervisor collected.
void reap_supervisor() { program_ended_without_pid(&ptTr069->tDaemon); }

void reset_to_idle() {
  TR069_LOG("TR-069 stopped");
  tr069_curl_multi_exit();
  initDataModel();
  go(TR069_STATE_IDLE);
}

// With a daemon reported running, SIGTERM and a 30 s timer hand over to the KILL state, which
// returns to idle once the end is reported or the timer fires; without one the process goes to
// idle at once.
void stop_daemon() {
  if (program_reported(&ptTr069->tDaemon)) {
    if (!program_signal(&ptTr069->tDaemon, SIGTERM)) TR069_KILL_LOG("kill-error: %d", errno);
    start_tr069_ctrl_timer(TR069_TIMER_DAEMON_STOP, 30);
    go(TR069_STATE_KILL);
    return;
  }
  reset_to_idle();
}

// ---- start request and address ----

void copy_lookup_data(const TR069_CTX_TYPE &c) {
  // Packs the lookup fields in this order into 228 bytes (8 + 48 + 4 + 132 + 16 + 20); line_data
  // reads them back at 0, 8, 56, 60, 192 and 208, so both orders must change together.
  const uint8_t *b = bytes(c);
  uint8_t *d = ptTr069->tLookupData;
  for (const auto &[from, len] : {std::pair<uint16_t, uint16_t>{START_IPV4_SERVERS, 8},
                                  {START_IPV6_SERVERS, 48},
                                  {START_IPV4, 4},
                                  {START_IPV6_RECORDS, 4 * IPV6_RECORD_SIZE},
                                  {START_LINK_LOCAL, 16},
                                  {START_IFNAME, 20}}) {
    memcpy(d, b + from, len);
    d += len;
  }
}

// The interface name is cut to its field and always NUL-terminated, whatever the start request
// held.
DNSLOOKUP_LINE_DATA_TYPE line_data() {
  DNSLOOKUP_LINE_DATA_TYPE l{};
  const uint8_t *d = ptTr069->tLookupData;
  memcpy(l.atIpv4Servers, d, 8);
  memcpy(l.atIpv6Servers, d + 8, 48);
  memcpy(&l.tOwnIpv4, d + 56, 4);
  memcpy(l.abIpv6Records, d + 60, sizeof l.abIpv6Records);
  memcpy(&l.tLinkLocal, d + 192, 16);
  memcpy(l.acIfName, d + 208, sizeof l.acIfName);
  l.acIfName[sizeof l.acIfName - 1] = '\0';
  return l;
}

// The device's IPv6 source address towards the ACS's IPv6 address, chosen among the interface's
// address records and its link-local address.
void choose_cpe_ipv6() {
  // Cleared first so that a return below leaves no source address from an earlier session.
  ptTr069->a1cCpeIpv6[0] = '\0';
  IPV6_ADDR_NUMB_TYPE acs{};
  if (inet_pton(AF_INET6, ptTr069->a1cAcsIpv6, acs.abAddr) != 1) return;
  const DNSLOOKUP_LINE_DATA_TYPE l = line_data();
  IPV6_ADDR_INFO_TYPE records[VL_IP_NOF_IPV6_ADDR];
  static_assert(sizeof records == sizeof l.abIpv6Records);
  memcpy(records, l.abIpv6Records, sizeof records);
  const IPV6_ADDR_NUMB_TYPE src = find_ipv6_src_addr(records, &l.tLinkLocal, &acs);
  static const uint8_t zero[16] = {};
  if (memcmp(src.abAddr, zero, sizeof zero) == 0) return;
  inet_ntop(AF_INET6, src.abAddr, ptTr069->a1cCpeIpv6, sizeof ptTr069->a1cCpeIpv6);
}

// A second start while a session is starting, running or ready.
void refuse_second_start(const TR069_CTX_TYPE &c) {
  // The running line gets indication (0, 1, 0), the requesting line indication 1 with data 0, 2
  // and a failed done report; the current session carries on unchanged.
  TR069_LOG("Tryed to start second TR069 instance");
  indicate(0, 1, 0);
  const uint8_t other = cur(c)->tCtrl.bVlId;
  uint8_t data[TR069_IND_DATA_SIZE] = {0, 2};
  tr069_send_mc_vl_ind(1, data, other);
  done_failed(other);
}

void no_usable_acs() {
  indicate(0, 0, 1);
  indicate(1, 0, 0);
  done_failed(ptTr069->bVlId);
}

// A literal host needs no lookup: its address is posted to this process in the lookup answer's
// form, so STARTING takes both paths through acs_address.
void send_acs_literal() {
  LX_MSG_TYPE *m = tr069_new_msg(MSG_CE_TR069_COMMON, TR069_CE_BODY);
  // Without a message the 5 s lookup timer ends the start.
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TR069_LOOKUP_CLASS;
  uint8_t *b = msg_bytes(m);
  b[15] = EVENT_CE_TR069_ACS_ADDRESS;
  if (ptTr069->eAcsHostKind == TR069_HOST_IPV6) {
    b[TR069_ADDR_IPV6_FOUND] = inet_pton(AF_INET6, ptTr069->a1cAcsHost, b + TR069_ADDR_IPV6) == 1 ? 1 : 0;
  } else {
    in_addr a{};
    if (inet_pton(AF_INET, ptTr069->a1cAcsHost, &a) == 1) {
      IP_ADDR_NUMB_TYPE n;
      ip_addr_str_to_numb(&n, ptTr069->a1cAcsHost);
      memcpy(b + TR069_ADDR_IPV4, &n, 4);
      b[TR069_ADDR_IPV4_FOUND] = 1;
    }
  }
  tr069_send(OWN, m);
}

// Requests that end before START_END are dropped without an answer. A usable host starts the
// lookup timer; a name is then resolved by DNS and a literal goes through send_acs_literal.
void start_request(const TR069_CTX_TYPE &c) {
  if (!holds(c, START_END)) {
    TR069_LOG("start request of %u bytes dropped", msg_body_length(cur(c)));
    return;
  }
  TR069_CTRL_TYPE *t = ptTr069;
  // Every per-session flag and default is reset so that nothing from a previous session carries
  // into this one.
  snprintf(t->a1cAcsURN, sizeof t->a1cAcsURN, "%s", TR069_DEFAULT_URN);
  t->dwConnReqPort = 7777;
  t->boCertOk = t->boHttpError = t->boHttpStatusValid = 0;
  t->wHttpStatus = 0;
  t->bCertError = t->boDisabledByAcs = t->boTls = t->boConnReqSession = 0;
  t->boLineInfoSet = t->boLineIdSet = t->boSessionCategorySet = 0;

  const uint8_t *b = bytes(c);
  t->bVlId = cur(c)->tCtrl.bVlId;
  t->dwIpMode = b[START_IP_MODE];
  IP_ADDR_NUMB_TYPE own;
  memcpy(&own, b + START_IPV4, sizeof own);
  ip_addr_numb_to_str(t->a1cCpeIpv4, &own);
  copy_lookup_data(c);

  t->a1cAcsUrl[0] = '\0';
  if (const VIRTUAL_PROFILE_TYPE *vl = conf_vl_record(&t->tConf, t->bVlId)) {
    t->boTls = vl->tServices.bAcsHttps != 0 ? 1 : 0;
    snprintf(t->a1cAcsUrl, sizeof t->a1cAcsUrl, "%.*s", static_cast<int>(VL_ACS_URL_SIZE), vl->tServices.acAcsUrl);
  }
  t->a1cAcsHost[0] = '\0';
  int kind = TR069_HOST_NONE;
  extract_hostname_from_url(t->a1cAcsUrl, t->a1cAcsHost, &kind);
  t->eAcsHostKind = static_cast<uint8_t>(kind);
  TR069_LOG("start on line %u: ACS host \"%s\" (kind %d)", t->bVlId, t->a1cAcsHost, kind);

  if (kind == TR069_HOST_NONE) {
    no_usable_acs();
    return;
  }
  start_tr069_ctrl_timer(TR069_TIMER_LOOKUP, 5);
  t->boLookupDone = 0;
  if (kind == TR069_HOST_NAME) {
    const DNSLOOKUP_LINE_DATA_TYPE line = line_data();
    dnslookup_send_msg_lookup_start(DNSLOOKUP_CALLER_TR069, OWN, 0, t->a1cAcsHost, DNSLOOKUP_BOTH,
                                    t->dwIpMode == 3 || t->dwIpMode == 4 ? 1 : 0, &line, 0);
  }
  xmlInitParser();
  curlRemoveMultiJob();
  tr069_curl_multi_init();
  // The state changes before the literal address is posted, so its answer is handled by the
  // STARTING handler.
  go(TR069_STATE_STARTING);
  if (kind != TR069_HOST_NAME) send_acs_literal();
}

void acs_address(const TR069_CTX_TYPE &c) {
  // The message must reach past the IPv4 address field before any field is read.
  if (!holds(c, TR069_ADDR_IPV4 + 4)) {
    TR069_LOG("ACS address of %u bytes dropped", msg_body_length(cur(c)));
    return;
  }
  TR069_CTRL_TYPE *t = ptTr069;
  // The lookup is marked done and its timer stopped first, so a later expiry of it no longer
  // counts.
  t->boLookupDone = 1;
  stop_tr069_ctrl_timer(TR069_TIMER_LOOKUP);
  const uint8_t *b = bytes(c);
  const bool v6 = b[TR069_ADDR_IPV6_FOUND] == 1;
  const bool v4 = b[TR069_ADDR_IPV4_FOUND] == 1;
  t->a1cAcsIpv4[0] = t->a1cAcsIpv6[0] = '\0';
  if (v6) inet_ntop(AF_INET6, b + TR069_ADDR_IPV6, t->a1cAcsIpv6, sizeof t->a1cAcsIpv6);
  if (v4) {
    IP_ADDR_NUMB_TYPE a;
    memcpy(&a, b + TR069_ADDR_IPV4, 4);
    ip_addr_numb_to_str(t->a1cAcsIpv4, &a);
  }
  t->eAcsFamilies = v4 && v6 ? TR069_ACS_BOTH : v4 ? TR069_ACS_V4 : v6 ? TR069_ACS_V6 : TR069_ACS_NO_ADDRESS;
  // The CPE's IP mode and the ACS's families decide the version; with none in common the line gets
  // the no-ACS indications and the process returns to idle.
  t->eIpVersion = select_ipversion_to_use(t->dwIpMode, t->eAcsFamilies);
  if (t->eIpVersion == TR069_IP_NONE) {
    TR069_LOG("error: No common protocol for CPE and ACS");
    no_usable_acs();
    go(TR069_STATE_IDLE);
    return;
  }
  TR069_LOG("ACS %s / %s, session over IPv%c", t->a1cAcsIpv4, t->a1cAcsIpv6, t->eIpVersion == TR069_IP_V6 ? '6' : '4');
  cleanup_acs_url();
  choose_cpe_ipv6();
  // The model is parsed anew and its device data filled only when parsing succeeds; the first
  // Inform is then posted to this process and sent from RUNNING.
  if (initDataModel() == 0) updateDeviceDependedData(docDataModel);
  start_tr069_ctrl_timer(TR069_TIMER_SESSION, TR069_SESSION_SECONDS);
  t->boGiveUp = t->boStopRetry = 0;
  go(TR069_STATE_RUNNING);
  tr069_send_rpc_msg(EVENT_CE_TR069_SEND_INFORM, OWN, 0);
}

// ---- the session ----

void send_step(uint8_t bEvent) {
  // Inform builds from the model and an empty post has no document; every other event indexes the
  // builder table from SEND_GET_RPC_METHODS, so the event ids, the table and the job ids must stay
  // in one order.
  int fault = 0;
  char *doc = nullptr;
  uint8_t job = TR069_JOB_NONE;
  const char *answer = tWriteData.ptr;
  static const TR069_BUILDER a1fBuilders[] = {xmlGetRpcMethodsResponse,      xmlRpcMethodNotSupported,
                                              xmlSetParameterValuesResponse, xmlGetParameterValuesResponse,
                                              xmlGetParameterNamesResponse,  xmlAddObjectResponse,
                                              xmlDeleteObjectResponse};
  if (bEvent == EVENT_CE_TR069_SEND_INFORM) {
    doc = xmlInformRequest(docDataModel, &fault);
    job = TR069_JOB_INFORM;
  } else if (bEvent == EVENT_CE_TR069_SEND_EMPTY_POST) {
    job = TR069_JOB_EMPTY_POST;
  } else {
    const unsigned i = bEvent - EVENT_CE_TR069_SEND_GET_RPC_METHODS;
    doc = a1fBuilders[i](docDataModel, answer, &fault);
    job = static_cast<uint8_t>(TR069_JOB_GET_RPC_METHODS + i);
  }
  // A job that cannot be added ends the session as a connect error through session_end.
  if (curlAddMultiJob(doc, job) != 0) {
    ptTr069->boHttpError = 1;
    tr069_send_rpc_msg(EVENT_CE_TR069_SESSION_END, OWN, 0);
  }
}

// What the ACS provisioned in this session, for the log.
void print_provisioning_code() {
  // Logs the five model values; without a model nothing is logged.
  if (docDataModel == nullptr) return;
  // The five values the evaluation of the session's outcome is made of (no secret among them).
  static const char *const names[] = {"Device.DeviceInfo.ProvisioningCode",
                                      "Device.ManagementServer.X_V-STREAM-DE_LineInfo",
                                      "Device.ManagementServer.X_VARONET-DE_LineID",
                                      "Device.ManagementServer.X_VARONET-DE_SessionCategory",
                                      "Device.Services.VoiceService.1.NetworkProfile.1.SIP.ProxyServer"};
  for (const char *n : names) {
    char value[TR069_SETTING_SIZE];
    tr069_model_value(docDataModel, n, value, sizeof value);
    TR069_LOG("%s: %s", n, value);
  }
}

void session_failed() {
  stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
  done_failed(ptTr069->bVlId);
  stop_daemon();
}

// Checks run in order: transport error, certificate not accepted on a TLS session, disabled by the
// ACS, invalid Inform ID. Only when none applies does the line become READY.
void session_end() {
  TR069_CTRL_TYPE *t = ptTr069;
  if (t->boHttpError != 0) {
    TR069_LOG("Connect error");
    if (t->boHttpStatusValid != 0) {
      // With an HTTP status the indication carries cause 10 and the status; without one, cause 2.
      indicate(0, 0, 10, t->wHttpStatus, true);
    } else {
      indicate(0, 0, 2);
    }
    indicate(1, 0, 0);
    session_failed();
  } else if (t->boTls != 0 && t->boCertOk == 0) {
    const uint8_t cause = map_cert_error_to_error_cause(t->bCertError);
    TR069_LOG("Cert invalid, error: %d, mappedError: %d", t->bCertError, cause);
    indicate(2, 1, 0);
    indicate(1, 0, cause);
    session_failed();
  } else if (t->boDisabledByAcs != 0) {
    TR069_LOG("TR-069 disabled by ACS");
    tr069_send_configuration_to_menu();
    indicate(1, 0, 11);
    session_failed();
  } else if (t->boInformIdOk == 0) {
    TR069_LOG("cwmp:ID invalid");
    indicate(2, 1, 0);
    indicate(1, 0, 12);
    session_failed();
  } else {
    prepare_data_for_voip_conf_response();
    print_provisioning_code();
    stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
    go(TR069_STATE_READY);
    t->bRetryIndex = 0;
    t->boConnReqSession = 0;
    tr069_curl_multi_exit();
    // The daemon is started only if none is reported running; if no start report arrives within 10
    // s, the DAEMON_START expiry fails the line in READY.
    if (!program_reported(&t->tDaemon)) {
      start_tr069_ctrl_timer(TR069_TIMER_DAEMON_START, 10);
      start_daemon_ctrl_process();
    }
    // A VoIP request received during the start or the session is answered only now.
    if (t->boVoipReqPending != 0) {
      answer_voip_request();
      t->boVoipReqPending = 0;
    }
  }
}

// A session timeout or reaching TR069_NOF_RETRIES only marks giving up; the decision falls at the
// next retry-timer expiry, which then goes on below instead of sending another Inform.
void running_expiry(const TR069_CTX_TYPE &c) {
  TR069_CTRL_TYPE *t = ptTr069;
  if (t->boStopRetry == 0 && t->bRetryIndex == TR069_NOF_RETRIES) t->boGiveUp = 1;
  if (started_tr069_ctrl_timer(c, TR069_TIMER_SESSION)) t->boGiveUp = 1;
  if (started_tr069_ctrl_timer(c, TR069_TIMER_RETRY)) {
    if (t->boGiveUp != 0) {
      t->boStopRetry = 1;
    } else {
      tr069_send_rpc_msg(EVENT_CE_TR069_SEND_INFORM, OWN, 0);
      if (t->boStopRetry == 0) return;
    }
  } else if (t->boStopRetry == 0) {
    return;
  }
  t->boStopRetry = 0;
  // An IPv6 session to an ACS with both families gets one more full session over IPv4; after the
  // switch the version is IPv4, so a second failure gives up.
  if (t->eIpVersion == TR069_IP_V6 && t->eAcsFamilies == TR069_ACS_BOTH) {
    TR069_LOG("no answer over IPv6, once more over IPv4");
    t->eIpVersion = TR069_IP_V4;
    stop_tr069_ctrl_timer(TR069_TIMER_RETRY);
    t->bRetryIndex = 0;
    if (docDataModel != nullptr) updateDeviceDependedData(docDataModel);
    t->boConnReqSession = 0;
    start_tr069_ctrl_timer(TR069_TIMER_SESSION, TR069_SESSION_SECONDS);
    t->boGiveUp = 0;
    tr069_send_rpc_msg(EVENT_CE_TR069_SEND_INFORM, OWN, 0);
    return;
  }
  // Giving up goes through SESSION_END with boHttpError set, so session_end reports the failure
  // and stops the daemon.
  TR069_LOG("ACS not reached, session given up");
  t->boHttpError = 1;
  stop_tr069_ctrl_timer(TR069_TIMER_RETRY);
  t->bRetryIndex = 0;
  indicate(0, 0, 2);
  tr069_send_rpc_msg(EVENT_CE_TR069_SESSION_END, OWN, 0);
}

// A connection request opens a new session to the addresses already known, without a lookup;
// boConnReqSession marks it until session_end clears it.
void connection_request_session() {
  tr069_curl_multi_init();
  ptTr069->boConnReqSession = 1;
  start_tr069_ctrl_timer(TR069_TIMER_SESSION, TR069_SESSION_SECONDS);
  ptTr069->boGiveUp = ptTr069->boStopRetry = 0;
  go(TR069_STATE_RUNNING);
  tr069_send_rpc_msg(EVENT_CE_TR069_SEND_INFORM, OWN, 0);
}

// The daemon ended outside a stop: it runs no more.
void daemon_gone(const TR069_CTX_TYPE &c) {
  // The end report must hold the status word, read big-endian from byte 20.
  if (!holds(c, 24)) return;
  TR069_LOG("tr069_daemon ended, status %u", reinterpret_cast<const be32 *>(bytes(c) + 20)->get());
  stop_tr069_ctrl_timer(TR069_TIMER_DAEMON_STOP);
  reap_supervisor();
}

void ignore(const TR069_CTX_TYPE &c, const char *pcState) {
  TR069_LOG("ignore message %d in %s", type(c), pcState);
}

// ---- the states ----

void tr069_inst_state_idle(TR069_CTX_TYPE &c) {
  // A stop in idle only drops the transport and reparses the model; a VoIP request is answered at
  // once with the configuration marked not valid.
  if (type(c) == MSG_CC_TR069) {
    switch (event(c)) {
      case EVENT_CC_TR069_START:
        start_request(c);
        return;
      case EVENT_CC_TR069_STOP:
        tr069_curl_multi_exit();
        initDataModel();
        return;
      case EVENT_CC_TR069_VOIP_CONF_REQ:
        store_voip_requester(c);
        ptTr069->tVoipConf.boValid = 0;
        answer_voip_request();
        return;
      default:
        TR069_LOG("ignore MSG_CC_TR069 event %d", event(c));
        return;
    }
  }
  if (type(c) == MSG_CE_TR069_COMMON && event(c) == EVENT_CE_TR069_DAEMON_TERMINATED) {
    daemon_gone(c);
    return;
  }
  // Expiries of timers from an ended session arrive here and are dropped without a log.
  if (type(c) != MSG_EXPIRY) ignore(c, __func__);
}

void tr069_inst_state_starting(TR069_CTX_TYPE &c) {
  if (type(c) == MSG_CE_TR069_COMMON) {
    if (event(c) == EVENT_CE_TR069_ACS_ADDRESS) {
      acs_address(c);
    } else {
      TR069_LOG("ignore CeTr069Common event %d", event(c));
    }
  } else if (type(c) == MSG_EXPIRY) {
    // Only the lookup timer counts here.
    if (!started_tr069_ctrl_timer(c, TR069_TIMER_LOOKUP)) return;
    TR069_LOG("no ACS address in time");
    indicate(0, 0, 1);
    indicate(1, 0, 0);
    // With an address already received only the failed done report is needed; otherwise the
    // pending DNS lookup is stopped and STOPPING waits up to 5 s for its confirmation.
    if (ptTr069->boLookupDone != 0) {
      done_failed(ptTr069->bVlId);
      go(TR069_STATE_IDLE);
    } else {
      start_tr069_ctrl_timer(TR069_TIMER_LOOKUP, 5);
      dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TR069, 0);
      go(TR069_STATE_STOPPING);
    }
  } else if (type(c) == MSG_CC_TR069) {
    if (event(c) == EVENT_CC_TR069_START) {
      refuse_second_start(c);
    } else if (event(c) == EVENT_CC_TR069_VOIP_CONF_REQ) {
      store_voip_requester(c);
      ptTr069->boVoipReqPending = 1;
    }
  } else {
    ignore(c, __func__);
  }
}

void tr069_inst_state_running(TR069_CTX_TYPE &c) {
  if (type(c) == MSG_CE_TR069_COMMON) {
    const uint8_t e = event(c);
    if (e >= EVENT_CE_TR069_SEND_INFORM && e <= EVENT_CE_TR069_SEND_DELETE_OBJECT) {
      send_step(e);
    } else if (e == EVENT_CE_TR069_SESSION_END) {
      session_end();
    } else if (e == EVENT_CE_TR069_DAEMON_TERMINATED) {
      daemon_gone(c);
    } else if (e != EVENT_CE_TR069_CONNECTION_REQUEST) {
      TR069_LOG("ignore MSG_CE_TR069_COMMON event %d", e);
    }
  } else if (type(c) == MSG_EXPIRY) {
    running_expiry(c);
  } else if (type(c) == MSG_CC_TR069) {
    if (event(c) == EVENT_CC_TR069_START) {
      refuse_second_start(c);
    } else if (event(c) == EVENT_CC_TR069_STOP) {
      stop_daemon();
    } else if (event(c) == EVENT_CC_TR069_VOIP_CONF_REQ) {
      TR069_LOG("rcvd EVENT_CC_TR069_VOIP_CONF_REQ");
      store_voip_requester(c);
      ptTr069->boVoipReqPending = 1;
    }
  } else {
    ignore(c, __func__);
  }
}

void tr069_inst_state_ready(TR069_CTX_TYPE &c) {
  if (type(c) == MSG_CE_TR069_COMMON) {
    switch (event(c)) {
      case EVENT_CE_TR069_DAEMON_STARTED: {
        // The pid is read big-endian at byte 16; a start report for any other program is dropped,
        // and the start timer keeps running.
        if (!holds(c, 20)) return;
        const uint32_t pid = reinterpret_cast<const be32 *>(bytes(c) + 16)->get();
        if (!program_started(&ptTr069->tDaemon, static_cast<pid_t>(pid))) {
          TR069_LOG("start report of pid %u, which is not tr069_daemon, dropped", pid);
          return;
        }
        stop_tr069_ctrl_timer(TR069_TIMER_DAEMON_START);
        TR069_LOG("tr069_daemon runs, pid %u", pid);
        // A non-zero provisioning result posts a connection request to this process, which READY
        // turns into a new session.
        if (tr069_evaluate_provisioning() != 0) tr069_send_rpc_msg(EVENT_CE_TR069_CONNECTION_REQUEST, OWN, 0);
        return;
      }
      case EVENT_CE_TR069_DAEMON_TERMINATED:
        daemon_gone(c);
        return;
      case EVENT_CE_TR069_CONNECTION_REQUEST:
        connection_request_session();
        return;
      default:
        TR069_LOG("ignore MSG_CE_TR069_COMMON event %d", event(c));
        return;
    }
  }
  if (type(c) == MSG_EXPIRY) {
    // A DAEMON_START expiry means no start report within 10 s: the session timers are stopped and
    // the line fails.
    if (!started_tr069_ctrl_timer(c, TR069_TIMER_DAEMON_START)) return;
    TR069_LOG("Cert invalid");
    stop_tr069_ctrl_timer(TR069_TIMER_RETRY);
    stop_tr069_ctrl_timer(TR069_TIMER_SESSION);
    ptTr069->bRetryIndex = 0;
    done_failed(ptTr069->bVlId);
    go(TR069_STATE_IDLE);
  } else if (type(c) == MSG_CC_TR069) {
    if (event(c) == EVENT_CC_TR069_STOP) {
      stop_daemon();
    } else if (event(c) == EVENT_CC_TR069_START) {
      refuse_second_start(c);
    } else if (event(c) == EVENT_CC_TR069_VOIP_CONF_REQ) {
      store_voip_requester(c);
      answer_voip_request();
    }
  } else {
    ignore(c, __func__);
  }
}

void tr069_inst_state_kill(TR069_CTX_TYPE &c) {
  if (type(c) == MSG_CE_TR069_COMMON) {
    if (event(c) == EVENT_CE_TR069_DAEMON_TERMINATED) {
      stop_tr069_ctrl_timer(TR069_TIMER_DAEMON_STOP);
      reap_supervisor();
      reset_to_idle();
    } else {
      TR069_LOG("ignore MSG_CE_TR069_COMMON event %d", event(c));
    }
  } else if (type(c) == MSG_EXPIRY) {
    // Only the 30 s stop timer counts here.
    if (!started_tr069_ctrl_timer(c, TR069_TIMER_DAEMON_STOP)) return;
    // The daemon that would not end is killed, so that none is left beside the next one.
    program_kill(&ptTr069->tDaemon);
    reset_to_idle();
    __send_mc_system_error(0, ORIGIN_DAEMON_NOT_STOPPED, 0, 0, TR069_SOURCE, __LINE__, "tr069_daemon did not end");
  } else {
    ignore(c, __func__);
  }
}

// Either the lookup's stop confirmation or the 5 s timeout ends the start with a failed done
// report; only the timeout resets transport and model as well.
void tr069_inst_state_stopping(TR069_CTX_TYPE &c) {
  if (type(c) == MSG_CE_TR069_COMMON) {
    if (event(c) != EVENT_CE_TR069_LOOKUP_STOPPED) {
      TR069_LOG("unhandled MSG_CE_TEST_COMMON event: %d", event(c));
      return;
    }
    stop_tr069_ctrl_timer(TR069_TIMER_LOOKUP);
  } else if (type(c) == MSG_EXPIRY) {
    if (!started_tr069_ctrl_timer(c, TR069_TIMER_LOOKUP)) return;
    tr069_curl_multi_exit();
    initDataModel();
  } else {
    ignore(c, __func__);
    return;
  }
  done_failed(ptTr069->bVlId);
  go(TR069_STATE_IDLE);
}

// One handler per state; tr069_ctrl_start installs this table into the machine.
const ADT_SM_STATE_DEF_TYPE a1tStates[TR069_NOF_STATES] = {
    LINE_STATE_DEF(TR069_STATE_IDLE, tr069_inst_state_idle),
    LINE_STATE_DEF(TR069_STATE_STARTING, tr069_inst_state_starting),
    LINE_STATE_DEF(TR069_STATE_RUNNING, tr069_inst_state_running),
    LINE_STATE_DEF(TR069_STATE_READY, tr069_inst_state_ready),
    LINE_STATE_DEF(TR069_STATE_KILL, tr069_inst_state_kill),
    LINE_STATE_DEF(TR069_STATE_STOPPING, tr069_inst_state_stopping),
};

// ---- dispatch ----

void tr069_msg_configuration_set_rcvd(TR069_CTX_TYPE &c) {
  // Byte 20 names the target process; a set for this process or for an unknown id is not
  // forwarded.
  if (!holds(c, 21)) return;
  const uint8_t dest = bytes(c)[20];
  if (dest == OWN) return;
  if (dest >= NOF_IPC_IDS) {
    TR069_LOG("MSG_CC_CONFIGURATION_SET for process %u dropped", dest);
    return;
  }
  LX_MSG_TYPE *m = c.ptMsg;
  // After a successful send the message belongs to the receiver, so the pointer is cleared and
  // tr069_handle_message does not release it.
  if (__snd_msg(dest, &m, 1) >= 0) c.ptMsg = nullptr;
}

void dispatch(TR069_CTX_TYPE &c) {
  c.wType = msg_type(c.ptMsg);
  const uint16_t t = type(c);
  if (conf_chain_message(t)) {
    // conf_chain_take gets the message pointer's address and may take the message over.
    conf_chain_take(OWN, &c.ptMsg, &ptTr069->tConf);
  } else if (t == MSG_CC_CONFIGURATION_SET) {
    tr069_msg_configuration_set_rcvd(c);
  } else if (t == MSG_MC_DATE_TIME) {
    // The time-zone sign is byte 23 and the offset a little-endian word at bytes 24 and 25.
    if (!holds(c, 26)) return;
    ptTr069->bTzSign = bytes(c)[23];
    ptTr069->wTzOffset = static_cast<uint16_t>(bytes(c)[24] | (bytes(c)[25] << 8));
  } else if (t == MSG_CC_TR069 || t == MSG_CE_TR069_COMMON || t == MSG_EXPIRY) {
    // Byte 15 holds the event; a shorter message never reaches a state handler.
    if (!holds(c, 16)) {
      TR069_LOG("message %d without its event dropped", t);
      return;
    }
    // Events past the last known one are dropped here, so no state handler sees them.
    if (t == MSG_CC_TR069 && event(c) > EVENT_CC_TR069_DONE) {
      TR069_LOG("ignore MSG_CC_TR069 event: %d", event(c));
    } else if (t == MSG_CE_TR069_COMMON && event(c) > EVENT_CE_TR069_SESSION_END) {
      TR069_LOG("ignore MSG_CE_TR069_COMMON event: %d", event(c));
    } else {
      line_run(c, &ptTr069->ptSm);
    }
  } else {
    TR069_LOG("ignore message %d", t);
  }
}

}  // namespace

// Timer numbers start at 1 and index a1tTimer from 0. Byte 1 of the id holds the number, which is
// how started_tr069_ctrl_timer recognises the expiry; a running timer is stopped before it is
// started again.
void start_tr069_ctrl_timer(uint8_t bTimer, uint32_t dwSeconds) {
  TIMER_HANDLE_TYPE *h = &ptTr069->a1tTimer[bTimer - 1];
  stop_timer(h);
  memset(h->abId, 0, sizeof h->abId);
  h->abId[1] = bTimer;
  start_timer(h, dwSeconds);
}

// Clearing the id makes a later expiry of this timer go unrecognised.
void stop_tr069_ctrl_timer(uint8_t bTimer) {
  TIMER_HANDLE_TYPE *h = &ptTr069->a1tTimer[bTimer - 1];
  stop_timer(h);
  memset(h->abId, 0, sizeof h->abId);
}

// An expiry matches when its body starts with the handle's bytes and the timer is still marked;
// the mark is cleared on a match, so one expiry counts once and a stopped timer's expiry never
// counts.
int started_tr069_ctrl_timer(const TR069_CTX_TYPE &ctx, uint8_t bTimer) {
  TIMER_HANDLE_TYPE *h = &ptTr069->a1tTimer[bTimer - 1];
  const LX_MSG_TYPE *m = ctx.ptMsg;
  if (m == nullptr || msg_type(m) != MSG_EXPIRY || msg_body_length(m) < TIMER_HANDLE_SIZE || h->abId[1] == 0 ||
      memcmp(m->abBody, h, TIMER_HANDLE_SIZE) != 0) {
    return 0;
  }
  memset(h->abId, 0, sizeof h->abId);
  return 1;
}

void tr069_ctrl_start() {
  // A second start in one process (a test's) keeps the machine and the answer buffer of the first.
  ADT_SM_TYPE *sm = ptTr069->ptSm;
  // All other state of the process is zeroed here; the session defaults are set again below.
  memset(ptTr069, 0, sizeof *ptTr069);
  ptTr069->ptSm = sm;
  if (tWriteData.ptr == nullptr) init_string(&tWriteData);
  memset(&tSoapHeader, 0, sizeof tSoapHeader);
  memset(&tHttpHeader, 0, sizeof tHttpHeader);
  tr069_curl_multi_init();
  ptTr069->dwConnReqPort = 7777;
  snprintf(ptTr069->a1cAcsURN, sizeof ptTr069->a1cAcsURN, "%s", TR069_DEFAULT_URN);
  tr069_set_sender(tr069_msg_sender());
  // A second start keeps the model of the first: every change of the model parses it anew first
  // (a session's start, a stop), so the model is the built-in one with the settings either way.
  if (docDataModel == nullptr && initDataModel() != 0) TR069_LOG("error: xmlParseDoc");
  adt_sm_renew_with_states(&ptTr069->ptSm, a1tStates, TR069_NOF_STATES);
}

// A handler that keeps the message clears ctx.ptMsg; every other message is released here.
void tr069_handle_message(TR069_CTX_TYPE &ctx, LX_MSG_TYPE *m) {
  ctx.ptMsg = m;
  dispatch(ctx);
  release_msg(&ctx.ptMsg);
}

void tr069_message_evaluation() {
  tr069_ctrl_start();
  const int fd = get_proc_fifo_fd(OWN);
  tr069_curl_multi_perform();
  TR069_CTX_TYPE ctx;
  for (;;) {
    // Messages already read from the queue do not show on its descriptor: no wait while they are there.
    const bool ready = rcv_msg_held(OWN) || tr069_curl_wait(fd, 1000);
    // While a session runs, the transport's perform drives it; in other states any remaining
    // handle is only kept moving.
    if (state() == TR069_STATE_RUNNING) {
      tr069_curl_multi_perform();
    } else if (cmHandle != nullptr) {
      int running = 0;
      curl_multi_perform(cmHandle, &running);
    }
    // After a 1 s wait without a message the loop only drives the transport.
    if (!ready) continue;
    tr069_handle_message(ctx, rcv_msg(OWN, 0));
  }
}
