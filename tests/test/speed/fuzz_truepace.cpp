// Fuzz target: the truepace speed test's main machine (type 35) with its path-MTU sub-test, started
// in test_ctrl and fed what its peers send: the load balancer's client (events 279..287), the name
// lookup (111, 112), the ping runs (3..8), its own sub-test commands, stops and expiries. The
// programs are not started (the test process stands for their control processes); what the machine
// sends to itself is handed back to it as test_ctrl's loop would.
//
// Input: one byte that chooses the server (bits 0..1: the service's default host, a host of its
// own, an IPv4 address, an IPv6 address) and the IP preference (bits 2..3); then frames of a u8
// kind, a u8 size and that many bytes: kind 0 a MSG_CE_TEST_COMMON body (u16 event, data), 1 a
// MSG_CC_TEST_COMMON body, 2 the expiry of the instance's timer, 3 the expiry of a handle given by
// the bytes, 4 a stop. test_ctrl must survive every run, and every message to the menu fits the
// menu link (no body above 282 bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/speed/source/test_truepace.h"

namespace {

// The context test_ctrl's process main keeps across messages.
TEST_CTX_TYPE tCtx;

constexpr uint8_t INSTANCE = 2;
constexpr uint8_t PROFILE = 2;
constexpr uint16_t MENU_LINK_MAX_BODY = 282;
constexpr unsigned MAX_FRAMES = 64, MAX_OWN = 256;

std::vector<std::vector<uint8_t>> g_own;
unsigned g_own_handled;

void configure(uint8_t choice) {
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
  ap.bAccess = 3;
  c.bAccessProfileI = PROFILE;
  c.ptSelectedAccessProfile.set(&ap);
  c.tIpVersionTest[0] = (choice >> 2) & 3;
  uint8_t *p = c.a1tIperfProfile[0];
  switch (choice & 3) {
    case 0: p[0] = 2, strcpy(reinterpret_cast<char *>(p + 21), "truepace.zelvo.net"); break;
    case 1: p[0] = 2, strcpy(reinterpret_cast<char *>(p + 21), "truepace7.zelvo.net"); break;
    case 2: p[0] = 0, p[1] = 2, p[4] = 198; break;
    default: p[0] = 1, p[5] = 0x20, p[20] = 2; break;
  }
  update_access_mode_flags(&c);
}

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_TRACE_CTRL && msg_body_length(m) > MENU_LINK_MAX_BODY) abort();
  if (row == IPC_TEST_CTRL && g_own.size() < MAX_OWN) {
    const uint8_t *b = msg_bytes(m);
    g_own.emplace_back(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m));
  }
}

void handle(LX_MSG_TYPE *m);

// What the machine sent to itself, handed back in order (bounded: a machine that keeps talking to
// itself ends the run, not the harness).
void own_messages() {
  while (!g_own.empty() && g_own_handled < MAX_OWN) {
    std::vector<uint8_t> b = g_own.front();
    g_own.erase(g_own.begin());
    ++g_own_handled;
    LX_MSG_TYPE *m = create_msg(0, 0);
    memcpy(m, b.data(), b.size());
    handle(m);
  }
}

void handle(LX_MSG_TYPE *m) {
  test_ctx_take(tCtx, m);
  test_handle_message(tCtx);
  if (tCtx.ptMsg != nullptr) release_msg(&tCtx.ptMsg);
  fuzz_rehold();
  fuzz_drain(check);
}

LX_MSG_TYPE *for_instance(uint16_t type, const uint8_t *body, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(type, length);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = INSTANCE;
  m->tCtrl.bInstId = INSTANCE;
  if (length > 0) memcpy(m->abBody, body, length);
  return m;
}

void start() {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = INSTANCE;
  m->tCtrl.eSender = IPC_MAIN_CTRL;
  m->abBody[0] = TEST_EV_START;
  m->abBody[1] = 35;
  m->abBody[2] = 0;
  m->abBody[3] = TEST_NO_SERVICE;
  handle(m);
  m = create_msg(MSG_CC_COMMON, 1986);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.eSender = IPC_HAL_CTRL;
  m->tCtrl.bTestId = INSTANCE;
  m->abBody[0] = TEST_EV_ACTIVATED;
  handle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("truepace");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_DNSLOOKUP,
                                TRUEPACE_TQ_LB_QUEUE});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  g_own.clear();
  g_own_handled = 0;
  test_ctrl_init();
  configure(data[0]);
  start();
  own_messages();
  size_t at = 1;
  for (unsigned n = 0; n < MAX_FRAMES && at + 2 <= size; ++n) {
    const uint8_t kind = data[at];
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(data[at + 1], size - at - 2));
    const uint8_t *body = data + at + 2;
    at += 2 + length;
    LX_MSG_TYPE *m = nullptr;
    switch (kind % 5) {
      case 0: m = for_instance(MSG_CE_TEST_COMMON, body, length); break;
      case 1: m = for_instance(MSG_CC_TEST_COMMON, body, length); break;
      case 2: {
        const TIMER_HANDLE_TYPE &t = ptTest->a1tInst[INSTANCE].tTimer;
        m = for_instance(MSG_EXPIRY, reinterpret_cast<const uint8_t *>(&t), sizeof t);
        break;
      }
      case 3: {
        uint8_t h[TIMER_HANDLE_SIZE] = {};
        memcpy(h, body, std::min<size_t>(length, sizeof h));
        h[2] = INSTANCE;
        m = for_instance(MSG_EXPIRY, h, sizeof h);
        break;
      }
      default: {
        uint8_t stop[1] = {TEST_EV_STOP};
        m = for_instance(MSG_CC_COMMON, stop, sizeof stop);
        m->tCtrl.eSender = IPC_MAIN_CTRL;
        break;
      }
    }
    handle(m);
    own_messages();
  }
  return 0;
}
