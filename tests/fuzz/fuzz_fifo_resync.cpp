// Fuzz target: good messages with garbage between them, all in a process's queue at once, then
// every message read back. Each piece of garbage begins with a broken header (a length outside
// 11..2103), which the reader must skip to the next good message without losing any: every good
// message is handed out, whole and in order, and nothing else.
//
// The input describes the stream, record after record:
//   byte r below 0x80: a good message: two type bytes (type 1 + t mod 276, t big-endian), a sender
//     byte, two bytes of body length (big-endian, mod 2093), the nine other control bytes, its body;
//   byte r from 0x80: garbage: two type bytes, two length bytes (the first's bit 0 picks a short
//     length 0..10 or a long one 2104..65535), then r - 0x80 filler bytes.
// Bytes the input runs out of are 0x80. A good message is addressed to the queue's owner, as a send
// fills the receiver in, and no other byte of the stream holds the owner's row (such a byte is
// turned by its top bit); the garbage's bytes but for its length all have the top bit set. So every
// header that can be read across garbage and a message is told from the message's own by what a
// reader can know, and the stream has exactly one right reading.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr uint8_t OWN = IPC_PKT_GEN_CTRL;
constexpr size_t MAX_STREAM = 60000;  // below a pipe's capacity: the one write never blocks

struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0x80; }
  bool done() const { return at >= size; }
};

uint8_t not_own(uint8_t b) { return b == OWN ? static_cast<uint8_t>(b ^ 0x80) : b; }

struct Good {
  size_t offset;
  size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("fifo_resync");
    fuzz_become(OWN, {});
    return true;
  }();
  (void)ready;

  static std::vector<uint8_t> stream;
  static std::vector<Good> good;
  stream.clear();
  good.clear();
  Input in{data, size};
  stream.reserve(MAX_STREAM + 2 * LX_MSG_SIZE);
  while (!in.done()) {
    const uint8_t r = in.next();
    const size_t at = stream.size();
    if (r < 0x80) {
      const uint16_t t = in.next();
      const uint16_t type = static_cast<uint16_t>(1 + ((t << 8) | in.next()) % (MSG_CHECK_LAST_ID - 1));
      uint8_t sender = static_cast<uint8_t>(in.next() % (IPC_NONE + 1));
      if (sender == OWN) sender = IPC_NONE;
      const uint16_t hi = in.next();
      const uint16_t body = static_cast<uint16_t>(((hi << 8) | in.next()) % (LX_MSG_MAX_BODY + 1));
      stream.resize(at + LX_MSG_HEADER_SIZE + body);
      uint8_t *piece = &stream[at];
      put_be16(&piece[0], type);
      put_be16(&piece[2], static_cast<uint16_t>(LX_MSG_MIN_LENGTH + body));
      for (size_t i = 4; i < 13; ++i) piece[i] = not_own(in.next());
      piece[13] = sender;
      piece[14] = OWN;
      for (size_t i = LX_MSG_HEADER_SIZE; i < LX_MSG_HEADER_SIZE + body; ++i) piece[i] = not_own(in.next());
    } else {
      const uint8_t t1 = in.next(), t2 = in.next(), l1 = in.next(), l2 = in.next();
      uint16_t length = 0;
      if ((l1 & 1) == 0) {
        length = static_cast<uint16_t>(l2 % LX_MSG_MIN_LENGTH);
      } else {
        length = static_cast<uint16_t>(LX_MSG_MAX_LENGTH + 1 + ((l1 << 8) | l2) % (0x10000 - LX_MSG_MAX_LENGTH - 1));
        if ((length & 0xFF) == OWN) length ^= 0x80;  // stays above 2103: the high byte is 8 or more
      }
      const uint8_t head[] = {static_cast<uint8_t>(t1 | 0x80), static_cast<uint8_t>(t2 | 0x80),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
      stream.insert(stream.end(), head, head + sizeof head);
      for (unsigned i = 0; i < (r & 0x7Fu); ++i) stream.push_back(static_cast<uint8_t>(in.next() | 0x80));
    }
    if (stream.size() > MAX_STREAM) {
      stream.resize(at);
      break;
    }
    if (r < 0x80) good.push_back({at, stream.size() - at});
  }

  fuzz_queue_holds(OWN, stream.data(), stream.size());

  size_t next = 0;
  LX_MSG_TYPE *m = nullptr;
  while (rcv_msg_extended(OWN, &m, nullptr, 0) == 0) {
    // The next good message, byte for byte; anything else is a message made of garbage or a good
    // message lost.
    if (next >= good.size()) abort();
    const Good &g = good[next++];
    if (static_cast<size_t>(m->wLength.get()) + 4 != g.size || memcmp(msg_bytes(m), &stream[g.offset], g.size) != 0) {
      abort();
    }
    release_msg(&m);
  }
  if (next != good.size()) abort();
  return 0;
}
