// Fuzz target: arbitrary bytes written into a process's own queue, then every message read back.
// The reader must drop what is malformed and never read or write past its buffers.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "kerdosem/source/messages.h"
#include "fuzz_root.h"

namespace {

int g_writer = -1;

void setup() {
  fuzz_sandbox_root();
  OwnProcessId = IPC_PKT_GEN_CTRL;
  init_messages();
  create_rcv_msg_queue(IPC_PKT_GEN_CTRL);
  char path[256];
  fifo_path_of(IPC_PKT_GEN_CTRL, path, sizeof path);
  g_writer = open(path, O_WRONLY | O_NONBLOCK);
  if (g_writer < 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_writer < 0) setup();
  if (size > 60000) size = 60000;  // below the pipe's capacity
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(g_writer, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  LX_MSG_TYPE *m = nullptr;
  while (rcv_msg_extended(IPC_PKT_GEN_CTRL, &m, nullptr, 0) == 0) {
    // A received message is whole and within the buffer.
    if (m->wLength.get() < 11 || m->wLength.get() > 2103) abort();
    release_msg(&m);
  }
  // Whatever is left (a cut-short frame) is thrown away before the next input.
  uint8_t scrap[4096];
  const int fd = get_proc_fifo_fd(IPC_PKT_GEN_CTRL);
  while (read(fd, scrap, sizeof scrap) > 0) {
  }
  return 0;
}
