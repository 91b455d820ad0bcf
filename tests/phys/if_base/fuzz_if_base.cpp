// Fuzz target: if_ctrl_base_main's readers. The first input byte chooses the reader: an odd byte
// the address line of "/sys/class/net/<name>/address" (the rest of the input is the line); an even
// byte the dispatch, fed a run of messages as the process's queue would deliver them, with every
// message it sends read back from its neighbours' queues.
//
// Dispatch input: byte 0 also chooses the selected access profile (bits 1..2), then frames of a
// big-endian u16 size and that many message bytes (from message byte 0; the length field is set
// from the size as the queue reader checks it). The process must survive every run, and every
// answer it gives if_ctrl names a virtual line that exists. The types' outside programs are not
// started: their control processes are made up (a pid no process has), so the reports in the input
// drive the machines.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "phys/if_base/source/if_ctrl_base_main.h"
#include "phys/if_base/source/if_ctrl_base_program.h"

namespace {

struct Access {
  uint8_t access, mode;
};
// Ethernet without bonding (bonding starts control processes), an optical port, GPON bridge, none.
constexpr Access ACCESSES[] = {{3, 7}, {14, 2}, {9, 1}, {0, 0}};
constexpr uint8_t PROFILE = 3;
constexpr uint8_t NEIGHBOURS[] = {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL};

void configure(uint8_t choice) {
  ALL_CONF_TYPE &c = *ptIfBaseConf;
  const Access &a = ACCESSES[(choice >> 1) % (sizeof ACCESSES / sizeof ACCESSES[0])];
  c.tDeviceConfig.abDeviceMac[0] = 0x02;
  c.tMacAddressType[0] = choice >> 3 & 3;
  if (a.access != 0 || a.mode != 0) {
    ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
    ap.bAccess = a.access;
    ap.tSettings.bMode = a.mode;
    ap.tSettings.bIpProfileIndex = 1;
    c.a1tIpProfile[1].atLines[1].atVl[0] = {3, 1};
    c.bAccessProfileI = PROFILE;
    c.ptSelectedAccessProfile.set(&ap);
  }
  update_access_mode_flags(&c);
}

void check_answer(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_IF_CTRL) return;
  if (msg_body_length(m) < 1 || m->tCtrl.bInstId >= NOF_VIRTUAL_LINES) abort();
}

void handle(LX_MSG_TYPE *m) {
  if_ctrl_base_main_dispatch(&m);
  release_msg(&m);
  // A circuit request closes its channel to the destination; here that is the neighbour's reader.
  for (uint8_t q : NEIGHBOURS) {
    if (get_proc_fifo_fd(q) < 0) create_rcv_msg_queue(q);
  }
  fuzz_drain(check_answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("if_base");
    fuzz_become(IPC_IF_CTRL_BASE_MAIN, {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  if ((data[0] & 1) != 0) {
    uint8_t mac[6];
    if_ctrl_base_parse_address_line(reinterpret_cast<const char *>(data + 1), size - 1, mac);
    return 0;
  }
  if_ctrl_base_main_init();
  configure(data[0]);
  fuzz_each_message(data + 1, size - 1, handle);
  if_ctrl_base_main_free_all();
  return 0;
}
