// The platform under the register core on a host: an SPI controller that clocks every message
// through the FPGA register model (fpga_regs) with the kernel SPI core's rules for buffers and
// word sizes, a queue for asynchronous messages that completes them when the test lets the
// "controller" run, memory, sleeping locks that check their order, the interrupt line and the
// kernel log. Faults can be injected at each of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "drv/regbridge/rb_core.h"
#include "sim/fpga_spi/fpga_regs.h"

namespace fpga_sim {

// One transfer as it went over the wire: the bytes sent (MOSI) and received (MISO).
struct WireXfer {
  unsigned bits = 0;
  uint32_t speed_hz = 0;
  std::vector<uint8_t> mosi, miso;
};
using WireMsg = std::vector<WireXfer>;

struct LogRecord {
  rb_log_level level;
  std::string text;
};

class HostEnv {
 public:
  HostEnv();
  ~HostEnv();
  HostEnv(const HostEnv&) = delete;
  HostEnv& operator=(const HostEnv&) = delete;

  rb_dev dev{};
  fpga_regs fpga{};

  // SPI controller.
  std::vector<WireMsg> wire;         // every message clocked, in order
  int sync_error = 0;                // a synchronous transfer fails with this
  int submit_error = 0;              // an asynchronous submission is refused with this
  int complete_error = 0;            // queued messages finish with this status, unclocked
  uint32_t bits_mask = (1u << 7) | (1u << 23);  // word sizes the controller supports: 8, 24
  size_t pending() const { return queue_.size(); }
  // Lets the controller finish every queued message, in order; returns how many ran.
  size_t run_pending();

  // Memory.
  int allocs_until_failure = -1;     // allocations that still succeed; -1: never fail
  size_t live_allocs() const { return live_.size(); }
  bool last_alloc_atomic = false;

  // Kernel log: one record per line start; continuations are appended to the last record.
  std::vector<LogRecord> log;
  size_t longest_piece = 0;
  std::string log_text() const;
  void clear_log() { log.clear(); }

  // Locks: order or recursion faults found.
  std::vector<std::string> lock_faults;

  // Interrupt line.
  int irq_request_error = 0;
  int irq_requests = 0;
  int irq_frees = 0;
  // The interrupt thread's run for one interrupt, on the calling thread.
  void fire_irq(int irq = 42);

  // Register helpers for tests (the FPGA's side, not the wire).
  uint8_t reg(uint16_t addr) const { return fpga.reg[addr]; }
  void set_reg(uint16_t addr, uint8_t v) { fpga.reg[addr] = v; }

  // The C callbacks below, bound to `env` pointers.
  static const rb_env_ops ops;

  int clock_message(rb_msg* msg);
  void* alloc(size_t size, bool atomic);
  void release(void* ptr);
  void lock(rb_lock_id id);
  void unlock(rb_lock_id id);
  void add_log(rb_log_level level, const char* text, bool cont);
  int async_submit(rb_msg* msg);
  bool in_dispatch() const;

 private:
  std::deque<rb_msg*> queue_;
  std::vector<void*> live_;
  std::mutex locks_[RB_LOCK_COUNT];
  std::mutex log_mutex_;
};

}  // namespace fpga_sim
