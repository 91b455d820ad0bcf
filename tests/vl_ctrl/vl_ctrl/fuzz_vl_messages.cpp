// Fuzz target: vl_ctrl's messages as its queue delivers them. The input is a sequence of messages,
// each a type byte (an index into the types vl_ctrl takes, or any id with the top bit set), a
// length byte n and n bytes from message byte 4 on (control block, event, union). Everything
// vl_ctrl sends lands in real FIFOs of the rows around it and is read back after each message; what
// it sends itself is handed to it again; every message it sends must carry a length the queue
// reader takes. The module table runs as the process has it, but for the modules whose start forks
// control processes of programs (BGP, MAC announcing, NTP, the update checks, the VPN client): a
// pass-through machine in their slots (fuzz_bgpd_bodies takes bgpd's bodies, fuzz_vpn_reports the
// tunnel reports, fuzz_update_check_entries and fuzz_update_check_info what the update checks read);
// the transfers of the check modules go through their seam and fail (fuzz_vl_check_answers takes
// what the network answers).
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace {

// The line context, as vl_ctrl's loop keeps it.
VL_CTX_TYPE ctx;

VL_MODULE_ROW_TYPE g_table[VL_NOF_MODULE_ROWS];

constexpr uint16_t kTypes[] = {MSG_CC_COMMON,  MSG_CC_COMMON_INFO,    MSG_CE_VL_COMMON, MSG_2_APPL,
                               MSG_EXPIRY,     MSG_CC_DHCPV6_DP,      MSG_CC_TR069,     MSG_CE_DNSLOOKUP_COMMON,
                               MSG_CC_CONFIGURATION_SET, MSG_CC_CONFIGURATION};

void evaluate(LX_MSG_TYPE *m) {
  ctx.ptRecMsg = m;
  vl_message_evaluation(ctx);
  if (ctx.ptRecMsg != nullptr) release_msg(&ctx.ptRecMsg);
  ctx.ptRecMsg = nullptr;
}

void drain() {
  // vl_ctrl's own messages first, a bounded number of rounds (a rerun may follow a rerun); what is
  // left of them after that goes with the neighbours' messages.
  for (int n = 0; n < 200; ++n) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(IPC_VL_CTRL, &m, nullptr, 0) != 0 || m == nullptr) break;
    evaluate(m);
  }
  fuzz_drain(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("vl_messages");
    fuzz_become(IPC_VL_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_PPTP_CTRL, IPC_IP_CTRL, IPC_TRACE_CTRL, IPC_DNSLOOKUP,
                              IPC_TR069_CTRL});
    for (uint8_t r = 0; r < VL_NOF_MODULE_ROWS; ++r) {
      g_table[r] = a1tVlModuleTable[r];
      const uint8_t slot = g_table[r].bSlot;
      if (slot == VL_SLOT_BGP || slot == VL_SLOT_MAC_ANNOUNCING || slot == VL_SLOT_NTP || slot == VL_SLOT_VPN_CLIENT ||
          slot == VL_SLOT_FW_UPDATE_CHECK || slot == VL_SLOT_CONFIG_UPDATE_CHECK || slot == VL_SLOT_INFO_UPDATE_CHECK ||
          slot == VL_SLOT_INFO_WKB_UPDATE_CHECK) {
        g_table[r].fpRegister = reg_vl_module_pass_through_sm;
      }
    }
    vl_set_module_table(g_table);
    // The check modules' transfers reach no network from here: every one fails as without a line.
    vl_http_set_perform([](const VL_HTTP_REQUEST_TYPE *, VL_HTTP_ANSWER_TYPE *ans) {
      ans->boTransferOk = false;
      return true;
    });
    return true;
  }();
  (void)ready;
  vl_ctrl_init();
  size_t at = 0;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at + 2 <= size; ++count) {
    const uint8_t kind = data[at++];
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    const uint16_t type = (kind & 0x80) != 0 ? static_cast<uint16_t>(kind & 0x7F) << 2
                                             : kTypes[(kind & 0x3F) % (sizeof kTypes / sizeof kTypes[0])];
    // Short bodies as they came; a long one is the byte pattern repeated up to the 1986-byte body.
    const uint16_t body = static_cast<uint16_t>(n > 11 ? n - 11 : 0);
    const uint16_t full = (kind & 0x40) != 0 && type == MSG_CC_COMMON ? 1986 : body;
    LX_MSG_TYPE *m = create_msg(type, full);
    if (m == nullptr) break;
    memcpy(msg_bytes(m) + 4, data + at, n);
    at += n;
    evaluate(m);
    drain();
  }
  return 0;
}
