/*
 * Runs if_ctrl_base_main inside the test process. The constructor gives hal_ctrl's FIFO a reader
 * of its own, then initialises the module; handle dispatches one message and then collects.
 * collect_all reads the other neighbour queues, then cuts hal_ctrl's pipe bytes into whole
 * messages. The destructor frees the module before it closes and removes that FIFO.
 */
#include "phys/if_base/base_here.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "phys/if_base/source/if_ctrl_base_main.h"

namespace ifbasetest {

namespace {
constexpr int HAL_PIPE_BYTES = 1 << 20;
}

BaseHere::BaseHere() : ModuleHere(IPC_IF_CTRL_BASE_MAIN, {IPC_TIMER, IPC_IF_CTRL, IPC_TRACE_CTRL}, "ifbase.log", true) {
  const std::string fifo = path(std::string("home/fifo.") + get_proc_name(IPC_HAL_CTRL));
  unlink(fifo.c_str());
  // O_RDWR keeps a writer on the FIFO, so this open does not wait for one.
  if (mkfifo(fifo.c_str(), 0600) == 0) hal_fd_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (hal_fd_ >= 0) fcntl(hal_fd_, F_SETPIPE_SZ, HAL_PIPE_BYTES);
  if_ctrl_base_main_init();
}

BaseHere::~BaseHere() {
  if_ctrl_base_main_free_all();
  close_snd_msg_queue(IPC_HAL_CTRL);
  if (hal_fd_ >= 0) close(hal_fd_);
  unlink(path(std::string("home/fifo.") + get_proc_name(IPC_HAL_CTRL)).c_str());
}

void BaseHere::collect_all() {
  collect();
  uint8_t buf[4096];
  for (ssize_t n; hal_fd_ >= 0 && (n = read(hal_fd_, buf, sizeof buf)) > 0;) hal_bytes_.insert(hal_bytes_.end(), buf, buf + n);
  // Messages: type (2), length (2, 11 + body), then the length's bytes.
  while (hal_bytes_.size() >= 4) {
    // Example: a length of 17 gives a 21-byte message. A message that is not yet complete stays in
    // hal_bytes_ for the next call.
    const size_t total = 4u + (static_cast<size_t>(hal_bytes_[2]) << 8 | hal_bytes_[3]);
    if (hal_bytes_.size() < total) break;
    got(IPC_HAL_CTRL).emplace_back(hal_bytes_.begin(), hal_bytes_.begin() + static_cast<std::ptrdiff_t>(total));
    hal_bytes_.erase(hal_bytes_.begin(), hal_bytes_.begin() + static_cast<std::ptrdiff_t>(total));
  }
}

void BaseHere::handle(LX_MSG_TYPE *m) {
  dispatch(m);
  collect_all();
}

void BaseHere::dispatch(LX_MSG_TYPE *m) {
  if_ctrl_base_main_dispatch(&m);
  release_msg(&m);
}

}  // namespace ifbasetest
