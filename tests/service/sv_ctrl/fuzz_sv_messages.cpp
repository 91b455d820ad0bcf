// Fuzz target: sv_ctrl's messages as its queue delivers them, in the harnesses' frame form
// (fuzz_each_message). Everything sv_ctrl sends lands in real FIFOs of the rows around it (each
// holds far more than one input makes it send) and is read back after the input; what it sends
// itself is handed to it again after each message; every message it sends must carry a length the
// queue reader takes. Control processes are recorded, never forked. The
// configuration selects an Ethernet access in router mode with lines 3 and 4 for the data line and
// management mode 2, so that the inputs reach the services' lines and the router's rules (their
// commands are refused by the network seam outside a test namespace, and only recorded inside one),
// and the VoIP service with its local server on line 5.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "service/sv_ctrl/sv_ctrl.h"

namespace {

// The line context, as sv_ctrl's loop keeps it.
SV_CTX_TYPE ctx;

void handle(LX_MSG_TYPE *m) {
  sv_handle(ctx, m);
  // sv_ctrl's own messages first, a bounded number of rounds (a start may start another service);
  // what is left of them after that goes with the neighbours' messages.
  for (int n = 0; n < 200; ++n) {
    LX_MSG_TYPE *own = nullptr;
    if (rcv_msg_extended(IPC_SV_CTRL, &own, nullptr, 0) != 0 || own == nullptr) break;
    sv_handle(ctx, own);
  }
}

void configure() {
  ALL_CONF_TYPE &c = sv::conf();
  c.bAccessProfileI = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[3]);
  c.a1tAccessProfile[3].bAccess = 3;
  c.a1tAccessProfile[3].tSettings.bMode = 2;  // router mode: the router reaches its rules
  uint8_t *pairs = reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]) + SV_LINE_BLOCK_AT;
  const uint8_t lines[] = {3, 1, 4, 1};
  memcpy(pairs, lines, sizeof lines);
  // The VoIP service on line 5 with a registrar and the local server (profile 0).
  pairs[SV_LINE_BLOCK_SIZE] = 5;
  pairs[SV_LINE_BLOCK_SIZE + 1] = 1;
  VOIP_PROFILE_TYPE &v = c.a1tVoipProfile[0];
  v.abBlock1[0] = 1;
  v.abBlock1[1] = 2;
  memcpy(&v.abBlock1[22], "sip.example.net", 15);
  v.abBlock13[0] = 1;
  v.abBlock13[1] = 1;
  c.a1tManagementProfile[0].ab0[0] = 2;
  update_access_mode_flags(&c);
  update_configured_vl_flags(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    const std::string root = fuzz_sandbox("sv_messages");
    mkdir((root + "/etc").c_str(), 0755);  // the VoIP user agent's option file
    fuzz_become(IPC_SV_CTRL, {IPC_TIMER, IPC_VL_CTRL, IPC_TEST_CTRL, IPC_TRACE_CTRL, IPC_DNS_CTRL, IPC_DNSLOOKUP,
                              IPC_TR069_CTRL, IPC_EXT_VOIP, IPC_EXT_VOIP_SERVER, IPC_IPV6E_CTRL});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  sv_ctrl_init();
  configure();
  fuzz_each_message(data, size, handle);
  fuzz_drain(nullptr);
  return 0;
}
