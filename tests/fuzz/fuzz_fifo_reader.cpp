// Fuzz target: arbitrary bytes as what writers put into a process's queue, then every message read
// back. The reader must drop what is malformed, never read or write past its buffers, and hand out
// only whole messages, each one exactly the bytes a writer wrote, in order.
//
// The input arrives whole, in one write, and the writing end is closed behind it, so a frame cut
// short at the end is seen as cut short at once instead of after the reader's wait for the rest
// (that wait has a test of its own).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr uint8_t OWN = IPC_PKT_GEN_CTRL;
constexpr size_t MAX_INPUT = 60000;  // below a pipe's capacity: the one write never blocks

// True when the input is nothing but whole messages of valid length.
bool only_whole_messages(const uint8_t *data, size_t size, size_t *count) {
  size_t at = 0;
  *count = 0;
  while (at < size) {
    if (size - at < 4) return false;
    const uint16_t length = get_be16(&data[at + 2]);
    if (length < LX_MSG_MIN_LENGTH || length > LX_MSG_MAX_LENGTH || size - at < 4u + length) return false;
    at += 4u + length;
    ++*count;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("fifo_reader");
    fuzz_become(OWN, {});
    return true;
  }();
  (void)ready;
  if (size > MAX_INPUT) size = MAX_INPUT;

  fuzz_queue_holds(OWN, data, size);

  size_t at = 0;  // each message must be found in the input after the one before
  size_t received = 0;
  LX_MSG_TYPE *m = nullptr;
  while (rcv_msg_extended(OWN, &m, nullptr, 0) == 0) {
    const uint16_t length = m->wLength.get();
    if (length < LX_MSG_MIN_LENGTH || length > LX_MSG_MAX_LENGTH) abort();
    const void *found = memmem(data + at, size - at, msg_bytes(m), 4u + length);
    if (found == nullptr) abort();
    at = static_cast<size_t>(static_cast<const uint8_t *>(found) - data) + 4u + length;
    ++received;
    release_msg(&m);
  }
  size_t expected = 0;
  if (only_whole_messages(data, size, &expected) && received != expected) abort();
  return 0;
}
