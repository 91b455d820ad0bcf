// What the fuzz targets of test_ctrl's test types share (header only: only targets that link
// test_ctrl include it): test_ctrl made the process under test, one message handled as test_ctrl's
// loop would, the input's messages to instance 0, and a fresh configuration.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"

// Once a process: the sandbox `name`, test_ctrl's queue with its peers' queues read back, outside
// programs started as nothing.
inline void fuzz_test_ctrl_become(const char *name, std::initializer_list<uint8_t> peers) {
  fuzz_sandbox(name);
  fuzz_become(IPC_TEST_CTRL, peers);
  program_set_starter(program_starter_forking_nothing);
}

// The context test_ctrl's process main keeps across messages.
inline TEST_CTX_TYPE tFuzzTestCtx;

// Hands `m` to test_ctrl, releases it unless kept, and holds test_ctrl's held messages again.
inline void fuzz_test_ctrl_take(LX_MSG_TYPE *m) {
  test_ctx_take(tFuzzTestCtx, m);
  test_handle_message(tFuzzTestCtx);
  if (tFuzzTestCtx.ptMsg != nullptr) release_msg(&tFuzzTestCtx.ptMsg);
  fuzz_rehold();
}

// One message handled, then what test_ctrl sent drained through `check`.
template <FUZZ_CHECK check>
void fuzz_test_ctrl_handle(LX_MSG_TYPE *m) {
  fuzz_test_ctrl_take(m);
  fuzz_drain(check);
}

// A message of the input to instance 0 (an expiry names its instance in its body), then handled.
template <FUZZ_CHECK check>
void fuzz_test_ctrl_to_instance(LX_MSG_TYPE *m) {
  if (msg_type(m) != MSG_EXPIRY) m->tCtrl.bTestId = 0;
  fuzz_test_ctrl_handle<check>(m);
}

// test_ctrl started afresh on a zeroed configuration whose selected access profile `profile` has
// access kind `access`.
inline ALL_CONF_TYPE &fuzz_test_ctrl_conf(uint8_t profile, uint8_t access) {
  test_ctrl_init();
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  c.bAccessProfileI = profile;
  c.a1tAccessProfile[profile].bAccess = access;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[profile]);
  return c;
}
