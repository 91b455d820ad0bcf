// Fuzz target: ipv6e_ctrl's messages as its queue delivers them: registrations, the events of
// netlink_ctrl and radvdump (outside program) with their interface names, the radvdump
// supervisor's reports. The input is a run of messages in the harnesses' frame form
// (fuzz_each_message). The supervisor is recorded, never started. Every event passed on names an
// interface that ends inside its field, and goes to a row of the module table.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "networking/ip/ipv6e_ctrl/ipv6_event_ctrl.h"

namespace {

bool g_ready = false;

void setup() {
  fuzz_sandbox("ipv6e_messages");
  fuzz_become(IPC_IPV6E_CTRL, {IPC_IP_CTRL, IPC_PPP_CTRL, IPC_SV_CTRL});
  program_set_starter(program_starter_forking_nothing);
  g_ready = true;
}

void handle(LX_MSG_TYPE *m) {
  ipv6e_evaluate_msg(&m);
  release_msg(&m);
}

void check(uint8_t, const LX_MSG_TYPE *m) {
  if (msg_type(m) != MSG_CE_IPV6_COMMON) return;
  if (strnlen(reinterpret_cast<const char *>(&m->abBody[1]), CE_IPV6_COMMON_IF_NAME_SIZE) ==
      CE_IPV6_COMMON_IF_NAME_SIZE) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ready) setup();
  ipv6e_init();
  fuzz_each_message(data, size, handle);
  fuzz_drain(check);
  return 0;
}
