// Fuzz target: the FPGA's interrupt status registers as the interrupt thread reads them, with the
// handler list drivers build. The input is a run of operations, each an operation byte and what it
// reads:
//   0 register (source byte: 0 FPGA, 1 measurement module, else unsupported; mask; handler byte)
//   1 unregister (source, mask, handler byte)
//   2 an interrupt with the four status registers' values (A, B, measurement-module A and B)
//   3 the pause notice
// Handlers: 0 and 1 count their calls; 2 also tries to register from inside the dispatch.
//
// Every handler is called exactly when its bits read pending (0) in both registers of its source,
// in list order; a handler never registers from inside the dispatch; the line is requested while
// any handler is registered; at the end, after the shutdown, no allocation and no lock is left,
// and locks were taken in order.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drv/regbridge/rb_core.h"
#include "sim/fpga_spi/host_spi.h"

namespace {

struct Reg {
  int source;
  uint8_t mask;
  int handler;
};

fpga_sim::HostEnv *g_env = nullptr;
std::vector<int> g_calls;  // handler numbers, in call order
int g_inner = 0;

int count0(int, void *) {
  g_calls.push_back(0);
  return 0;
}
int count1(int, void *) {
  g_calls.push_back(1);
  return 0;
}
int reenter(int, void *) {
  g_calls.push_back(2);
  g_inner = rb_irq_register(&g_env->dev, RB_SOURCE_FPGA, 1, nullptr, count0, "inner");
  return 0;
}
rb_irq_fn const HANDLERS[] = {count0, count1, reenter};

int source_of(uint8_t b) { return b % 4 == 3 ? -1 : b % 4; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_env == nullptr) g_env = new fpga_sim::HostEnv;
  fpga_sim::HostEnv &env = *g_env;
  std::vector<Reg> model;
  size_t at = 0;
  for (int ops = 0; ops < 64 && at < size; ++ops) {
    const uint8_t op = data[at++] % 4;
    env.wire.clear();
    if (op <= 1) {
      if (size - at < 3) break;
      const Reg r{source_of(data[at]), data[at + 1], data[at + 2] % 3};
      at += 3;
      if (op == 0) {
        if (rb_irq_register(&env.dev, r.source, r.mask, nullptr, HANDLERS[r.handler], "fuzz") != 0) abort();
        model.push_back(r);
      } else {
        size_t k = 0;
        while (k < model.size() && !(model[k].source == r.source && model[k].mask == r.mask && model[k].handler == r.handler)) ++k;
        const int rc = rb_irq_unregister(&env.dev, r.source, r.mask, HANDLERS[r.handler], "fuzz");
        if ((rc == 0) != (k < model.size())) abort();
        if (k < model.size()) model.erase(model.begin() + static_cast<long>(k));
      }
      if (env.dev.irq_requested != !model.empty()) abort();
    } else if (op == 2) {
      if (size - at < 4) break;
      const uint8_t a = data[at], b = data[at + 1], ma = data[at + 2], mb = data[at + 3];
      at += 4;
      env.set_reg(RB_REG_STATUS_A, a);
      env.set_reg(RB_REG_STATUS_B, b);
      env.set_reg(RB_REG_STATUS_MA, ma);
      env.set_reg(RB_REG_STATUS_MB, mb);
      env.set_reg(RB_REG_LOCK_STATUS, 0);
      g_calls.clear();
      g_inner = 0;
      env.fire_irq();
      std::vector<int> want;
      for (const Reg &r : model) {
        const uint8_t x = r.source == RB_SOURCE_FPGA ? static_cast<uint8_t>(~a & ~b) : static_cast<uint8_t>(~ma & ~mb);
        if ((r.source == RB_SOURCE_FPGA || r.source == RB_SOURCE_XMD) && (r.mask & x) != 0) want.push_back(r.handler);
      }
      if (g_calls != want) abort();
      if (g_inner != 0 && g_inner != -EBUSY) abort();
      if (env.dev.lock_count != 0) abort();
    } else {
      rb_fpga_pause(&env.dev, true);
    }
    if (env.pending() != 0) env.run_pending();
  }
  rb_irq_shutdown(&env.dev);
  if (env.dev.irq_requested || env.dev.head != nullptr || env.live_allocs() != 0 || !env.lock_faults.empty()) abort();
  env.clear_log();
  return 0;
}
