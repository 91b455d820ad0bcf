// The statistics controller of the major platform (bound to no record on this board): a counter
// source whose record only marks it started. Its start allocates the empty state; its stop closes
// the send queue to its record's queue and frees the state. Every other slot stays empty.
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_simple.h"

namespace {

constexpr const char *TAG = HW_RED_TAG("STATS_MAJOR_HW");

void stats_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_start(TAG, __func__, pv, 0); }

}  // namespace

void stats_major_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  *f = HW_CTRL_FUNCS_TYPE{};
  f->fpStart = stats_start;
  f->fpStop = hw_simple_stop_op;
}
