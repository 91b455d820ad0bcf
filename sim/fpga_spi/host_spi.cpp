#include "sim/fpga_spi/host_spi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fpga_sim {
namespace {

thread_local const HostEnv* dispatching = nullptr;
thread_local unsigned held_locks = 0;

HostEnv* self(void* env) { return static_cast<HostEnv*>(env); }

// Room of the size the kernel's spi_message and spi_transfer records take, filled as the kernel
// port fills it, so that a request laid out over its own buffers shows.
size_t priv_size(unsigned nxfers) { return 96 + nxfers * 136; }
void fill_priv(rb_msg* msg) { std::memset(msg->port_priv, 0x5A, priv_size(msg->nxfers)); }
int c_sync(void* env, rb_msg* msg) {
  HostEnv* e = self(env);
  fill_priv(msg);
  if (e->sync_error != 0) return e->sync_error;
  return e->clock_message(msg);
}
int c_async(void* env, rb_msg* msg) {
  fill_priv(msg);
  return self(env)->async_submit(msg);
}
void* c_alloc(void* env, size_t size, bool atomic) { return self(env)->alloc(size, atomic); }
void c_free(void* env, void* ptr) { self(env)->release(ptr); }
void c_log(void* env, rb_log_level level, const char* text, bool cont) {
  self(env)->add_log(level, text, cont);
}
void c_lock(void* env, rb_lock_id id) { self(env)->lock(id); }
void c_unlock(void* env, rb_lock_id id) { self(env)->unlock(id); }
int c_irq_request(void* env) {
  HostEnv* e = self(env);
  e->irq_requests++;
  return e->irq_request_error;
}
void c_irq_free(void* env) { self(env)->irq_frees++; }
bool c_in_dispatch(void* env) { return self(env)->in_dispatch(); }

// Bytes per word in memory, as the kernel SPI core lays words out.
unsigned word_bytes(unsigned bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }

}  // namespace

const rb_env_ops HostEnv::ops = {
    .port_priv_size = priv_size,
    .spi_sync = c_sync,
    .spi_async = c_async,
    .alloc = c_alloc,
    .free = c_free,
    .log = c_log,
    .lock = c_lock,
    .unlock = c_unlock,
    .irq_request = c_irq_request,
    .irq_free = c_irq_free,
    .in_dispatch = c_in_dispatch,
};

HostEnv::HostEnv() {
  fpga_regs_init(&fpga);
  rb_dev_init(&dev, &ops, this);
}

HostEnv::~HostEnv() {
  for (void* p : live_) std::free(p);
}

int HostEnv::clock_message(rb_msg* msg) {
  // The SPI core refuses a message before any clock when a transfer does not fit the controller.
  for (unsigned i = 0; i < msg->nxfers; i++) {
    const rb_xfer& x = msg->xfers[i];
    if (x.bits_per_word == 0 || x.bits_per_word > 32 || x.bits_per_word % 8 != 0 ||
        !(bits_mask & (1u << (x.bits_per_word - 1))) || x.len % word_bytes(x.bits_per_word) != 0)
      return -EINVAL;
  }
  WireMsg record;
  fpga_regs_select(&fpga);
  for (unsigned i = 0; i < msg->nxfers; i++) {
    const rb_xfer& x = msg->xfers[i];
    const unsigned wb = word_bytes(x.bits_per_word);
    const unsigned on_wire = x.bits_per_word / 8;
    WireXfer w;
    w.bits = x.bits_per_word;
    w.speed_hz = x.speed_hz;
    // Full duplex: the whole transfer's words are taken before any received word is stored, so a
    // buffer used for both directions works as on the real controller.
    std::vector<uint8_t> tx(x.len, 0);
    if (x.tx_buf) std::memcpy(tx.data(), x.tx_buf, x.len);
    std::vector<uint8_t> rx(x.len, 0);
    for (uint32_t off = 0; off < x.len; off += wb) {
      // Words in native order, as the CPU wrote them.
      uint32_t word = 0, in = 0;
      if (wb == 1) {
        word = tx[off];
      } else if (wb == 2) {
        uint16_t w16;
        std::memcpy(&w16, tx.data() + off, 2);
        word = w16;
      } else {
        std::memcpy(&word, tx.data() + off, 4);
      }
      for (int b = static_cast<int>(on_wire) - 1; b >= 0; b--) {
        const uint8_t out = static_cast<uint8_t>(word >> (8 * b));
        const uint8_t back = fpga_regs_clock(&fpga, out);
        w.mosi.push_back(out);
        w.miso.push_back(back);
        in = (in << 8) | back;
      }
      if (wb == 1) {
        rx[off] = static_cast<uint8_t>(in);
      } else if (wb == 2) {
        const uint16_t w16 = static_cast<uint16_t>(in);
        std::memcpy(rx.data() + off, &w16, 2);
      } else {
        std::memcpy(rx.data() + off, &in, 4);
      }
    }
    if (x.rx_buf) std::memcpy(x.rx_buf, rx.data(), x.len);
    record.push_back(std::move(w));
  }
  fpga_regs_deselect(&fpga);
  wire.push_back(std::move(record));
  return 0;
}

int HostEnv::async_submit(rb_msg* msg) {
  if (submit_error != 0) return submit_error;
  queue_.push_back(msg);
  return 0;
}

size_t HostEnv::run_pending() {
  size_t n = 0;
  while (!queue_.empty()) {
    rb_msg* msg = queue_.front();
    queue_.pop_front();
    const int status = complete_error != 0 ? complete_error : clock_message(msg);
    msg->done(msg, status);
    n++;
  }
  return n;
}

void* HostEnv::alloc(size_t size, bool atomic) {
  last_alloc_atomic = atomic;
  if (allocs_until_failure == 0) return nullptr;
  if (allocs_until_failure > 0) allocs_until_failure--;
  // Fresh memory is not zeroed in the kernel either: make stale contents visible.
  void* p = std::malloc(size);
  if (p) std::memset(p, 0xA5, size);
  live_.push_back(p);
  return p;
}

void HostEnv::release(void* ptr) {
  auto it = std::find(live_.begin(), live_.end(), ptr);
  if (it == live_.end()) {
    std::fprintf(stderr, "fpga_sim: free of memory not allocated here: %p\n", ptr);
    std::abort();
  }
  live_.erase(it);
  std::free(ptr);
}

void HostEnv::lock(rb_lock_id id) {
  const unsigned bit = 1u << id;
  if (held_locks & bit) {
    // A kernel mutex taken twice by one task hangs for good; end the test loudly instead.
    std::fprintf(stderr, "fpga_sim: lock %d taken twice by one thread\n", static_cast<int>(id));
    std::abort();
  }
  if (held_locks & ~(bit - 1)) lock_faults.push_back("lock " + std::to_string(id) + " taken out of order");
  locks_[id].lock();
  held_locks |= bit;
}

void HostEnv::unlock(rb_lock_id id) {
  held_locks &= ~(1u << id);
  locks_[id].unlock();
}

void HostEnv::add_log(rb_log_level level, const char* text, bool cont) {
  std::lock_guard<std::mutex> g(log_mutex_);
  longest_piece = std::max(longest_piece, std::strlen(text));
  if (cont && !log.empty())
    log.back().text += text;
  else
    log.push_back({level, text});
}

std::string HostEnv::log_text() const {
  std::string all;
  for (const auto& r : log) all += r.text;
  return all;
}

bool HostEnv::in_dispatch() const { return dispatching == this; }

void HostEnv::fire_irq(int irq) {
  dispatching = this;
  rb_irq_dispatch(&dev, irq);
  dispatching = nullptr;
}

}  // namespace fpga_sim
