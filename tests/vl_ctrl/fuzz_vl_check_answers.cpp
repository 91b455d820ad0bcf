// Fuzz target: what the network answers the internet access check (slot 3) and the JSON provisioning
// (slot 4) of VL 0: dnslookup's answer and the HTTP answer (transfer outcome, code, redirect URL,
// header lines, body), handed to both modules through the transfer seam in place of libcurl.
//
// Input: byte 0 the line's IP mode, byte 1 the DNS answer's found flags (bit 0 IPv4, bit 1 IPv6),
// byte 2 transfer ok (bit 0), bytes 3..4 the HTTP code (little-endian), then text: the redirect URL
// up to the first '\n', header lines (each ending in '\n') up to an empty line, and the body.
//
// Every report to the menu has its 282 bytes; a piece of the JSON stream is at most 277 bytes and the
// pieces add up to at least the 244-byte record (a valid document follows it, and record and a short
// document may make less than one whole piece); the internet access record's texts stay terminated in
// their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// The line context, as vl_ctrl's loop keeps it.
VL_CTX_TYPE ctx;

constexpr uint8_t VL = 0;
const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_pieces_total = 0;
bool g_piece_seen = false;

bool perform(const VL_HTTP_REQUEST_TYPE *, VL_HTTP_ANSWER_TYPE *ans) {
  if (g_size < 5) return false;
  ans->boTransferOk = (g_data[2] & 1) != 0;
  ans->lCode = g_data[3] | g_data[4] << 8;
  const char *text = reinterpret_cast<const char *>(g_data + 5);
  const size_t n = g_size - 5;
  size_t at = 0;
  const char *nl = static_cast<const char *>(memchr(text, '\n', n));
  const size_t redirect = nl != nullptr ? static_cast<size_t>(nl - text) : n;
  std::string r(text, redirect);
  vl_copy_text(ans->acRedirect, sizeof ans->acRedirect, r.c_str());
  at = redirect + 1;
  while (at < n) {
    const char *end = static_cast<const char *>(memchr(text + at, '\n', n - at));
    const size_t len = end != nullptr ? static_cast<size_t>(end - (text + at)) + 1 : n - at;
    if (len == 1) {
      at += 1;
      break;
    }
    vl_http_take_header(ans, text + at, len);
    at += len;
  }
  if (at < n) vl_http_take_body(ans, text + at, n - at);
  return true;
}

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_VL_TR069_IND) return;
  if (msg_body_length(m) != VL_MC_VL_TR069_IND_BODY) abort();
  const uint8_t *b = msg_bytes(m);
  if (b[15] == 7) {
    const unsigned len = b[18] | b[19] << 8;
    if (len == 0 || len > 277) abort();
    g_pieces_total += len;
    g_piece_seen = true;
  }
  if (b[15] == 6 && (b[16 + 79] != 0 || b[16 + 239] != 0)) abort();
}

void run_slot(uint8_t slot, uint8_t found) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1);
  if (m == nullptr) abort();
  m->abBody[0] = CC_EV_ACTIVATED;
  ctx.ptRecMsg = m;
  vl_run_module(ctx, slot);
  release_msg(&ctx.ptRecMsg);
  // dnslookup's answer to the VL, through the process's dispatch.
  LX_MSG_TYPE *a = create_msg(MSG_CE_DNSLOOKUP_COMMON, 196);
  if (a == nullptr) abort();
  a->tCtrl.bInstId = VL;
  uint8_t *b = msg_bytes(a);
  b[15] = VL_DNSLOOKUP_EV_ANSWER;
  b[97] = found & 2;
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(&b[99], v6, sizeof v6);
  b[115] = found & 1;
  const uint8_t v4[4] = {1, 2, 0, 192};
  memcpy(&b[117], v4, sizeof v4);
  ctx.ptRecMsg = a;
  vl_message_evaluation(ctx);
  if (ctx.ptRecMsg != nullptr) release_msg(&ctx.ptRecMsg);
  fuzz_drain(check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("vl_check_answers");
    fuzz_become(IPC_VL_CTRL, {IPC_TIMER, IPC_TRACE_CTRL, IPC_DNSLOOKUP, IPC_TR069_CTRL});
    vl_http_set_perform(perform);
    vl_ctrl_init();
    return true;
  }();
  (void)ready;
  if (size < 5) return 0;
  g_data = data;
  g_size = size;
  vl_select(ctx, VL);
  VL_INST_TYPE &inst = *ctx.ptInst;
  inst.ptIpInfo->bIpVersion = static_cast<uint8_t>(data[0] % 5);
  snprintf(inst.ptIpInfo->acIfName, sizeof inst.ptIpInfo->acIfName, "v0");
  VIRTUAL_PROFILE_TYPE &profile = vl::conf().a1tVirtualProfile[VL];
  profile.tServices.bRemoteManagement = 1;
  snprintf(profile.tServices.acCheckUrl, sizeof profile.tServices.acCheckUrl, "http://acs.example.test/check");
  inst.tInternetAccess = {};
  for (uint8_t slot : {VL_SLOT_INTERNET_ACCESS, VL_SLOT_TR069_JSON}) {
    inst.a1bModuleUsed[slot] = 1;
    vl_module_set_state(ctx, slot, VL_MODULE_STATE_IDLE);
  }
  g_pieces_total = 0;
  g_piece_seen = false;
  run_slot(VL_SLOT_INTERNET_ACCESS, data[1]);
  run_slot(VL_SLOT_TR069_JSON, data[1]);
  if (g_piece_seen && g_pieces_total < 244) abort();
  for (uint8_t slot : {VL_SLOT_INTERNET_ACCESS, VL_SLOT_TR069_JSON}) {
    if (vl_module_state(ctx, slot) != VL_MODULE_STATE_ACTIVATED) abort();
  }
  return 0;
}
