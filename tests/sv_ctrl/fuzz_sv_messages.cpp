// Fuzz target: sv_ctrl's messages as its queue delivers them. The input is a sequence of messages,
// each a type byte (an index into the types sv_ctrl takes, or any id with the top bit set; bit 6
// makes a MSG_CC_COMMON full-size), a length byte n and n bytes from message byte 4 on (control
// block, event, union). Everything sv_ctrl sends lands in real FIFOs of the rows around it and is
// read back after each message; what it sends itself is handed to it again; every message it sends
// must carry a length the queue reader takes. Control processes are recorded, never forked. The
// configuration selects an Ethernet access with lines 3 and 4 for the data line and management mode
// 2, so that the inputs reach the services' lines.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_support.h"
#include "sv_ctrl/source/sv_ctrl.h"

namespace {

constexpr uint16_t kTypes[] = {MSG_CC_COMMON,          MSG_CC_COMMON_INFO, MSG_CC_SERVICE_COMMON, MSG_CE_SERVICE_COMMON,
                               MSG_CC_DNS_COMMON,      MSG_EXPIRY,         MSG_CC_CONF,           MSG_CE_SERVICE_REQ_COMMON,
                               MSG_CC_CONFIGURATION_SET, MSG_CC_TR069,     MSG_CE_MAINTENANCE,    MSG_CC_CONFIGURATION};

pid_t no_fork(const CTRL_PROCESS_TYPE *) { return 0; }

void evaluate(LX_MSG_TYPE *m) {
  sv::ptSV->ptRecMsg = m;
  sv::ptSV->boReleaseRecMsg = 1;
  sv_dispatch();
  if (sv::ptSV->boReleaseRecMsg && sv::ptSV->ptRecMsg != nullptr) release_msg(&sv::ptSV->ptRecMsg);
  sv::ptSV->ptRecMsg = nullptr;
}

void drain() {
  // sv_ctrl's own messages first, a bounded number of rounds (a start may start another service);
  // what is left of them after that goes with the neighbours' messages.
  for (int n = 0; n < 200; ++n) {
    LX_MSG_TYPE *m = nullptr;
    if (rcv_msg_extended(IPC_SV_CTRL, &m, nullptr, 0) != 0 || m == nullptr) break;
    evaluate(m);
  }
  fuzz_drain(nullptr);
}

void configure() {
  ALL_CONF_TYPE &c = sv::conf();
  c.bAccessProfileI = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[3]);
  c.a1tAccessProfile[3].bAccess = 3;
  uint8_t *pairs = reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]) + SV_LINE_BLOCK_AT;
  const uint8_t lines[] = {3, 1, 4, 1};
  memcpy(pairs, lines, sizeof lines);
  c.a1tManagementProfile[0].ab0[0] = 2;
  update_access_mode_flags(&c);
  update_configured_vl_flags(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("sv_messages");
    fuzz_become(IPC_SV_CTRL, {IPC_TIMER, IPC_VL_CTRL, IPC_TEST_CTRL, IPC_TRACE_CTRL, IPC_DNS_CTRL});
    sv_set_ctrl_starter(no_fork);
    return true;
  }();
  (void)ready;
  sv_ctrl_init();
  configure();
  size_t at = 0;
  while (at + 2 <= size) {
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
