// The bottleneck-bandwidth and throughput sub-tests of the truepace speed test: registered with
// every test as the sub-test contract asks. Their measurements are not built yet: each machine
// has its idle state only, which logs what it gets, so a test that reaches them waits until it is
// stopped.
#include "test/speed/source/test_truepace.h"

namespace {

struct SUB_TYPE {
  ADT_SM_TYPE **pptSm;
  ADT_SM_TYPE *ptHeld;  // freed by the next registration when a test ended without unregistering
  uint8_t bOwner;
};
SUB_TYPE tBottleneck, tThroughput;

void truepace_bottleneck_bandwidth_state_idle(uint32_t) {
  TEST_LOG("TQ Bottleneck unhandled message: %d", test_msg_type());
}
void truepace_throughput_state_idle(uint32_t) { TEST_LOG("TQ Throughput unhandled message: %d", test_msg_type()); }

const ADT_SM_STATE_DEF_TYPE a1tBottleneckStates[1] = {
    {0, "TRUEPACE_BOTTLENECK_BANDWIDTH_STATE_IDLE", truepace_bottleneck_bandwidth_state_idle}};
const ADT_SM_STATE_DEF_TYPE a1tThroughputStates[1] = {
    {0, "TRUEPACE_THROUGHPUT_STATE_IDLE", truepace_throughput_state_idle}};

void reg(SUB_TYPE &s, const TRUEPACE_SUBTEST_BIND_TYPE &b, const ADT_SM_STATE_DEF_TYPE *states) {
  if (truepace_held_machine_orphaned(s.ptHeld, s.bOwner)) adt_sm_free(&s.ptHeld);
  s.bOwner = ptTest->ptInst->bTestId;
  s.pptSm = b.pptSm;
  adt_sm_new_with_states(s.pptSm, states, 1, ptTest->ptInst->bTestId);
  s.ptHeld = *s.pptSm;
}
void unreg(SUB_TYPE &s) {
  if (s.pptSm != nullptr && *s.pptSm != nullptr) adt_sm_free(s.pptSm);
  s.ptHeld = nullptr;
}

}  // namespace

void reg_truepace_bottleneck_bandwidth_state_machine(const TRUEPACE_SUBTEST_BIND_TYPE &b) {
  reg(tBottleneck, b, a1tBottleneckStates);
}
void unreg_truepace_bottleneck_bandwidth_state_machine() { unreg(tBottleneck); }
void reg_truepace_throughput_state_machine(const TRUEPACE_SUBTEST_BIND_TYPE &b) { reg(tThroughput, b, a1tThroughputStates); }
void unreg_truepace_throughput_state_machine() { unreg(tThroughput); }
