// Fuzz target: the dnslookup process's messages as its queue delivers them. The input is a sequence
// of messages, each a length byte k and n = 3 * (k & 0x7F) bytes (at most 329) from message byte 4
// on (control block, event, request), sent as MSG_CE_DNSLOOKUP_COMMON with a body of n - 11 bytes
// (at least the request's 318, the rest zero) or, with the length byte's top bit set, as another
// type with n - 11 bytes.
// A lookup runs in place of its thread against a name server that fails every query, and its end
// comes back through the own queue as the thread's would. After each input every lookup has ended
// and been freed, and every answer and stop indication has the length of its kind.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/root_path.h"
#include "fuzz/fuzz_support.h"
#include "networking/ip/dnslookup/dnslookup.h"

namespace {

int no_answer(const DNS_QUERY_TYPE *, DNS_QUERY_ANSWER_TYPE *a) {
  *a = {};
  a->bNaptrFlag = DNSLOOKUP_NAPTR_NONE;
  return DNS_QUERY_FAILED;
}

int32_t run_in_place(DNSLOOKUP_INSTANCE_TYPE *p) {
  dnslookup_func_thread_main(p);
  return 0;
}

void deliver(uint16_t type, const uint8_t *from4, size_t n) {
  const size_t body = n > 11 ? n - 11 : 0;
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(type == MSG_CE_DNSLOOKUP_COMMON && body < DNSLOOKUP_REQUEST_BODY
                                                             ? DNSLOOKUP_REQUEST_BODY
                                                             : body));
  memcpy(msg_bytes(m) + 4, from4, n);
  dnslookup_ctrl_evaluate_msg(m);
  release_msg(&m);
}

// The thread's ends, as the process would read them.
void take_own_queue() {
  LX_MSG_TYPE *m = nullptr;
  while (rcv_msg_extended(IPC_DNSLOOKUP, &m, nullptr, 0) == 0) {
    dnslookup_ctrl_evaluate_msg(m);
    release_msg(&m);
  }
}

void check_reply(uint8_t row, const LX_MSG_TYPE *m) {
  const uint16_t body = msg_body_length(m);
  switch (msg_type(m)) {
    case MSG_CE_DNSLOOKUP_COMMON:
      if (row != IPC_DNSLOOKUP && body != 196 && body != 188) abort();
      break;
    case MSG_CE_SERVICE_COMMON:
      if (row != IPC_SV_CTRL || body != 188) abort();
      break;
    case MSG_CE_TEST_COMMON:
      if (row != IPC_TEST_CTRL || body != 189) abort();
      break;
    case MSG_CE_TR069_COMMON:
      if (row != IPC_TR069_CTRL || body != 196) abort();
      break;
    case MSG_CE_VL_COMMON:
      if (row != IPC_VL_CTRL || body != 245) abort();
      break;
    case MSG_CE_IP_COMMON:
      if ((row != IPC_IP_CTRL && row != IPC_PPP_CTRL) || body != 188) abort();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("dnslookup");
    fuzz_become(IPC_DNSLOOKUP, {IPC_SV_CTRL, IPC_TEST_CTRL, IPC_VL_CTRL, IPC_IP_CTRL, IPC_PPP_CTRL, IPC_TR069_CTRL,
                                IPC_TRACE_CTRL});
    mkdir(root_path("/etc").c_str(), 0700);
    std::ofstream(root_path("/etc/resolv.conf")) << "nameserver 2001:0db8:0000:0000:0000:0000:0000:0053\n"
                                                    "nameserver 198.51.100.53\n";
    dnslookup_func_set_query(no_answer);
    dnslookup_ctrl_set_thread_start(run_in_place);
    return true;
  }();
  (void)ready;
  dnslookup_ctrl_init();
  size_t at = 0;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at < size; ++count) {
    const uint8_t len = data[at++];
    size_t n = 3u * (len & 0x7Fu);
    if (n > 329) n = 329;
    if (n > size - at) n = size - at;
    deliver((len & 0x80) != 0 ? MSG_CC_COMMON : MSG_CE_DNSLOOKUP_COMMON, data + at, n);
    at += n;
  }
  take_own_queue();
  const DNSLOOKUP_CTRL_TYPE *c = dnslookup_ctrl_block();
  if (c->ptFirst != nullptr || c->bRunning != 0) abort();
  fuzz_drain(check_reply);
  return 0;
}
