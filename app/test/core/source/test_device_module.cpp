/*
 * Returns the queue that service A reported for the line's control program, but only if it is one
 * of the module's rows; any other value is logged and refused.
 */
#include "test/core/source/test_device_module.h"

uint8_t test_module_queue(TEST_CTX_TYPE &ctx, const TEST_MODULE_TYPE &module) {
  const uint32_t queue = ctx.ptInst->tServiceInfoA.dwHwIpcId.get();
  for (uint8_t i = 0; i < module.bNofRows; ++i) {
    if (queue == module.a1bRows[i]) return module.a1bRows[i];
  }
  TEST_LOG("queue %u of the line's control program is no row of %s, the test ends", queue, module.pcName);
  return IPC_NONE;
}
