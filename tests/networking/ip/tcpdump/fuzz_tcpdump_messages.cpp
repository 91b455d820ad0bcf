// Fuzz target: the tcpdump process's messages as its queue delivers them. The input is a sequence
// of messages, each a length byte n and n bytes from message byte 4 on (control block, event,
// VL id, interface name; n above 36 is cut to 36), sent as MSG_CE_TCPDUMP_COMMON with a body of
// n - 11 bytes, or as another type when the length byte's top bit is set.
// After each input every line is stopped: no capture may be left, every instance idle.
//
// A capture opens no device and starts no thread here (their cost would be most of an input's):
// a start succeeds as libpcap's would, for an interface the host has, and hands the capture object
// on to the instance as a real one; it checks what the instance gives it (a name that ends inside
// its field, the line's own capture file below the sandbox root).
#include <net/if.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common_lib/line_types.h"
#include "common_lib/net/ip_records.h"
#include "fuzz/fuzz_support.h"
#include "networking/ip/tcpdump/tcpdump.h"

namespace {

bool g_ready = false;
std::string g_root;

bool start_without_device(ADT_PCAP_TYPE *p, const char *if_name, const char *path) {
  if (p == nullptr || p->ptPcap != nullptr || strnlen(if_name, VL_IP_IF_NAME_SIZE) == VL_IP_IF_NAME_SIZE) abort();
  TD_INST_TYPE *inst = td_inst(p->dwId);
  if (inst == nullptr || g_root + inst->acPcapFile != path) abort();
  return if_nametoindex(if_name) != 0;
}

void setup() {
  g_root = fuzz_sandbox("tcpdump_messages");
  td_set_capture_start(start_without_device);
  fuzz_become(IPC_TCPDUMP, {});
  td_init();
  g_ready = true;
}

void deliver(uint16_t type, const uint8_t *from4, size_t n) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(n > 11 ? n - 11 : 0));
  memcpy(msg_bytes(m) + 4, from4, n);
  td_evaluate_msg(m);
  release_msg(&m);
}

void stop_all() {
  for (uint32_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    LX_MSG_TYPE *m = create_msg(MSG_CE_TCPDUMP_COMMON, 1 + CE_TCPDUMP_RECORD_SIZE);
    m->abBody[0] = CE_TCPDUMP_EV_STOP;
    put_be32(&m->abBody[1], vl);
    td_evaluate_msg(m);
    release_msg(&m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ready) setup();
  size_t at = 0;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at < size; ++count) {
    const uint8_t len = data[at++];
    size_t n = len & 0x7F;
    if (n > 36) n = 36;
    if (n > size - at) n = size - at;
    deliver((len & 0x80) != 0 ? MSG_CC_COMMON : MSG_CE_TCPDUMP_COMMON, data + at, n);
    at += n;
  }
  stop_all();
  for (uint32_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    TD_INST_TYPE *inst = td_inst(vl);
    if (inst->ptAdtPcap != nullptr || adt_sm_get_state_id(&inst->ptSm) != TD_STATE_IDLE)
      abort();
  }
  // Limit reports of the captures of this input.
  fuzz_drain(nullptr);
  return 0;
}
