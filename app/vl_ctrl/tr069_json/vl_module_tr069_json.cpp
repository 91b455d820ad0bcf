// Slot 4, the JSON provisioning: once per activation of a VL with remote management it fetches a
// JSON document from the VL's check URL over the VL's interface, checks that the answer is a JSON
// document of the expected kind and hands it to the menu in pieces (MSG_MC_VL_TR069_IND 7), where it
// is used for provisioning. An answer counts as the expected document when its content type names
// JSON and its body holds the texts "\"Status\":" and "\"JSONVersion\":" (the menu checks the
// document itself); any other is reported as one piece with status 4. It never fails the VL.
#include <cstring>

#include "base/error_report.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

constexpr const char *CA_FILE = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char *ACCEPT = "Accept: application/json";
// Where bStatus is set: 0 on HTTP 200 with a valid document or on a redirect, 1 when the lookup
// fails or times out, 2 when the transfer fails, 3 for other HTTP codes, and 4 on HTTP 200 without
// a valid document.
constexpr uint8_t STATUS_VALID = 0, STATUS_NOT_FETCHED = 1, STATUS_TRANSFER_FAILED = 2, STATUS_HTTP_ERROR = 3,
                  STATUS_NOT_JSON = 4;
constexpr uint8_t MC_PIECE = 7;
constexpr std::size_t PIECE_SIZE = 277;
// Piece layout: byte 0 is the index, byte 1 is the record's bResult, bytes 2 and 3 are the length
// (little-endian), and the data starts at byte 4.
constexpr std::size_t PIECE_INDEX_AT = 0, PIECE_RESULT_AT = 1, PIECE_LENGTH_AT = 2, PIECE_DATA_AT = 4;

// The record whose bytes, followed by the document text, form the stream to the menu.
struct JSON_RECORD_TYPE {
  char acUrl[VL_CHECK_URL_SIZE];            // 0
  char acRedirect[VL_CHECK_REDIRECT_SIZE];  // 80
  uint8_t bResult;                          // 240 1: an answer with HTTP 200
  uint8_t bStatus;                          // 241
  uint8_t abHttpCode[2];                    // 242 little-endian
  char acDocument[VL_JSON_DOCUMENT_SIZE + 1];
};
// The stream's header is the record up to the document. The assert pins the offsets 0, 80, 240,
// 241 and 242 named above, so a change to the URL or redirect sizes fails at compile time.
inline constexpr std::size_t JSON_RECORD_SIZE = offsetof(JSON_RECORD_TYPE, acDocument);
static_assert(JSON_RECORD_SIZE == 244);

// One per VL, indexed by vl_id. Every field is reset by start on each activation.
struct JSON_DATA {
  JSON_RECORD_TYPE tRecord;
  VL_LOOKUP_TYPE tLookup;
  uint8_t bTransferError;
  uint8_t bJsonContent;
};
JSON_DATA g_json[NOF_VIRTUAL_LINES];

JSON_DATA &data(VL_CTX_TYPE &ctx) { return g_json[vl_id(ctx)]; }
uint8_t event(VL_CTX_TYPE &ctx) { return ctx.ptRecMsg->abBody[0]; }
uint16_t type(VL_CTX_TYPE &ctx) { return msg_type(ctx.ptRecMsg); }

#define JS_LOG(function, ...) vl_check_log(VL_TAG_JS, __LINE__, (function), __VA_ARGS__)

void set_state(VL_CTX_TYPE &ctx, uint32_t s) { vl_module_set_state(ctx, VL_SLOT_TR069_JSON, s); }

// n is at most PIECE_SIZE. For example, n = 267 (0x10B) gives length bytes 0x0B, 0x01.
void send_piece(VL_CTX_TYPE &ctx, uint8_t index, const uint8_t *piece, std::size_t n) {
  uint8_t body[VL_MC_VL_TR069_IND_BODY - 1] = {};
  body[PIECE_INDEX_AT] = index;
  body[PIECE_RESULT_AT] = data(ctx).tRecord.bResult;
  body[PIECE_LENGTH_AT] = static_cast<uint8_t>(n & 0xFF);
  body[PIECE_LENGTH_AT + 1] = static_cast<uint8_t>(n >> 8);
  memcpy(&body[PIECE_DATA_AT], piece, n);
  vl_send_mc_vl_tr069_ind(ctx, MC_PIECE, body);
}

// Step 4: only an HTTP 200 answer with a JSON content type reaches the menu; only a valid document
// whole.
void report(VL_CTX_TYPE &ctx) {
  JSON_DATA &d = data(ctx);
  const JSON_RECORD_TYPE &r = d.tRecord;
  // No transfer error, HTTP 200 and a JSON content type are all required; otherwise nothing goes
  // to the menu.
  if (d.bTransferError == 0 && r.bResult == 1 && d.bJsonContent != 0) {
    const auto *stream = reinterpret_cast<const uint8_t *>(&r);
    if (r.bStatus == STATUS_VALID) {
      // Example: a 300-character document gives total 544, sent as piece 0 with 277 bytes and
      // piece 1 with 267 bytes.
      const std::size_t total = JSON_RECORD_SIZE + strnlen(r.acDocument, VL_JSON_DOCUMENT_SIZE);
      uint8_t index = 0;
      for (std::size_t at = 0; at < total; at += PIECE_SIZE) {
        send_piece(ctx, index++, stream + at, total - at < PIECE_SIZE ? total - at : PIECE_SIZE);
      }
    } else {
      // This piece is the 244-byte header plus 33 document bytes. Those bytes are still zero,
      // because start cleared them and transfer copies only a valid document.
      send_piece(ctx, 0, stream, PIECE_SIZE);
    }
  }
  // Reached on every path, so this module never fails the VL.
  vl_check_activated(ctx, VL_SLOT_TR069_JSON);
}

// Step 3: the transfer and the checks of its answer.
void transfer(VL_CTX_TYPE &ctx) {
  JSON_DATA &d = data(ctx);
  JSON_RECORD_TYPE &r = d.tRecord;
  VL_HTTP_REQUEST_TYPE req{};
  req.pcUrl = r.acUrl;
  req.pcIfName = d.tLookup.acIfName;
  req.dwIpVersion = d.tLookup.dwIpVersion;
  req.pcHost = d.tLookup.acHost;
  req.pcAddress = d.tLookup.dwIpVersion == VL_IP_V6 ? d.tLookup.acIpv6 : d.tLookup.acIpv4;
  req.pcCaFile = CA_FILE;
  req.pcHeader = ACCEPT;
  req.boFollow = true;
  req.maxBody = VL_JSON_DOCUMENT_SIZE;
  req.dwTotalSeconds = vl_checks_settings().dwTransferSeconds;
  VL_HTTP_ANSWER_TYPE ans;
  // On failure the record stays as start cleared it, with bResult 0, so report sends nothing.
  if (!vl_http_get(ctx, &req, &ans)) return;
  d.bJsonContent = ans.tHeaders.boJsonContent;
  if (!ans.boTransferOk) {
    // bTransferError keeps report from sending anything.
    r.abHttpCode[0] = r.abHttpCode[1] = 0;
    r.bStatus = STATUS_TRANSFER_FAILED;
    r.bResult = 0;
    d.bTransferError = 1;
    vl_http_free(&ans);
    return;
  }
  // Nothing is copied here, and valid stays false, so an HTTP 200 answer gets status 4.
  if (ans.boBodyTooLong) {
    JS_LOG("vl_module_tr069_json_transfer", "document longer than %zu bytes refused", VL_JSON_DOCUMENT_SIZE);
  } else if (ans.bodyLength > 0 && ans.tHeaders.boJsonContent != 0) {
    vl_json_check_body(&ans.tHeaders, ans.pcBody, ans.bodyLength);
    // boValid is read only after the body check. The copy happens only when the body was not too
    // long; acDocument's extra byte keeps the terminating zero from start's reset.
    if (ans.tHeaders.boValid != 0) memcpy(r.acDocument, ans.pcBody, ans.bodyLength);
  }
  const bool valid = ans.tHeaders.boValid != 0 && !ans.boBodyTooLong;
  // The Location header comes first; a 3xx answer or code 0 with its own redirect overwrites it
  // below.
  memcpy(r.acRedirect, ans.tHeaders.acLocation, sizeof r.acRedirect);
  // Little-endian: 404 (0x194) is stored as 0x94, 0x01.
  r.abHttpCode[0] = static_cast<uint8_t>(ans.lCode & 0xFF);
  r.abHttpCode[1] = static_cast<uint8_t>((ans.lCode >> 8) & 0xFF);
  if (ans.lCode == 200) {
    r.bResult = 1;
    r.bStatus = valid ? STATUS_VALID : STATUS_NOT_JSON;
  } else if (ans.lCode == 0 || (ans.lCode >= 300 && ans.lCode < 400)) {
    if (ans.acRedirect[0] != '\0') {
      memcpy(r.acRedirect, ans.acRedirect, sizeof r.acRedirect);
      r.bStatus = STATUS_VALID;
    }
  } else {
    r.bStatus = STATUS_HTTP_ERROR;
  }
  vl_http_free(&ans);
}

// Step 1.
void start(VL_CTX_TYPE &ctx) {
  JSON_DATA &d = data(ctx);
  d.tRecord = {};
  d.bTransferError = 0;
  d.bJsonContent = 0;
  const VIRTUAL_PROFILE_TYPE *profile = vl_record(ctx);
  if (profile != nullptr) vl_copy_text(d.tRecord.acUrl, sizeof d.tRecord.acUrl, profile->tServices.acCheckUrl);
  // No profile or an empty URL: the module activates without a lookup.
  if (d.tRecord.acUrl[0] == '\0') {
    vl_check_activated(ctx, VL_SLOT_TR069_JSON);
    return;
  }
  // The answer arrives as MSG_CE_DNSLOOKUP_COMMON in STARTING, or the lookup timer expires as
  // MSG_EXPIRY.
  vl_lookup_start(ctx, &d.tLookup, d.tRecord.acUrl, VL_TAG_JS);
  set_state(ctx, VL_MODULE_STATE_STARTING);
}

// Step 2.
void answer(VL_CTX_TYPE &ctx) {
  JSON_DATA &d = data(ctx);
  // Either way report runs next and activates the module. A failed lookup leaves bResult 0, so
  // nothing is sent.
  if (vl_lookup_answer(ctx, &d.tLookup)) {
    transfer(ctx);
  } else {
    d.tRecord.bResult = 0;
    d.tRecord.bStatus = STATUS_NOT_FETCHED;
  }
  report(ctx);
}

void vl_module_tr069_json_state_idle(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_tr069_json_state_idle";
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      if (event(ctx) == CC_EV_ACTIVATED) {
        start(ctx);
      } else {
        JS_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
      }
      return;
    // Lookup messages that arrive after the module has left STARTING are dropped without a log.
    case MSG_CE_DNSLOOKUP_COMMON:
      return;
    default:
      JS_LOG(fn, "rcvd disallowed message type <%d>", type(ctx));
  }
}

void vl_module_tr069_json_state_starting(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_tr069_json_state_starting";
  switch (type(ctx)) {
    case MSG_CE_DNSLOOKUP_COMMON:
      // Lookup events other than the answer are dropped.
      if (event(ctx) == VL_DNSLOOKUP_EV_ANSWER) answer(ctx);
      return;
    case MSG_EXPIRY: {
      // Step 5: no DNS answer in time.
      JSON_DATA &d = data(ctx);
      // The timer has already fired; its handle is cleared before the lookup is stopped.
      // vl_check_state_stopping then handles STOPPING.
      d.tLookup.tTimer = {};
      d.tRecord.bStatus = STATUS_NOT_FETCHED;
      d.tRecord.bResult = 0;
      vl_lookup_stop(ctx, &d.tLookup);
      set_state(ctx, VL_MODULE_STATE_STOPPING);
      return;
    }
    case MSG_CC_COMMON:
      // The flag tells the shared handler whether a lookup was started at all (non-empty URL).
      vl_check_cc_common(ctx, &data(ctx).tLookup, data(ctx).tRecord.acUrl[0] != '\0', VL_SLOT_TR069_JSON, VL_TAG_JS,
                         fn);
      return;
    default:
      JS_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
  }
}

void vl_module_tr069_json_state_activated(VL_CTX_TYPE &ctx) {
  static const char *const fn = "vl_module_tr069_json_state_activated";
  if (type(ctx) == MSG_CC_COMMON) {
    vl_check_cc_common(ctx, &data(ctx).tLookup, data(ctx).tRecord.acUrl[0] != '\0', VL_SLOT_TR069_JSON, VL_TAG_JS, fn);
    return;
  }
  // Late lookup messages are dropped without a log.
  if (type(ctx) == MSG_CE_DNSLOOKUP_COMMON) return;
  JS_LOG(fn, "rcvd disallowed event message <%d>", event(ctx));
}

void vl_module_tr069_json_state_stopping(VL_CTX_TYPE &ctx) {
  vl_check_state_stopping(ctx, &data(ctx).tLookup, VL_SLOT_TR069_JSON, VL_TAG_JS,
                          "vl_module_tr069_json_state_stopping");
}

// Same entry order as the TR-069 module's table: idle, activated, starting, stopping.
const VL_MODULE_HANDLER_TYPE kHandlers[VL_MODULE_NOF_STATES] = {
    VL_MODULE_HANDLER(vl_module_tr069_json_state_idle), VL_MODULE_HANDLER(vl_module_tr069_json_state_activated),
    VL_MODULE_HANDLER(vl_module_tr069_json_state_starting), VL_MODULE_HANDLER(vl_module_tr069_json_state_stopping)};

}  // namespace

void reg_vl_module_tr069_json_sm(VL_CTX_TYPE &ctx) { vl_module_register(ctx, kHandlers, VL_MODULE_NOF_STATES); }

// The lookup's timer is the module's guard timer; its expiry reaches STARTING as MSG_EXPIRY.
TIMER_HANDLE_TYPE *vl_module_tr069_json_timer(VL_CTX_TYPE &ctx) { return &g_json[vl_id(ctx)].tLookup.tTimer; }
