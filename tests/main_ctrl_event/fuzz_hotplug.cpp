// Fuzz target: arbitrary kernel hot-plug messages, one after another, read by the event process
// with its USB device table: devices, their interfaces, device nodes and over-current reports, with
// registrants waiting for some kinds. Nothing is read past a message, no slot takes a row of
// another kind, and every notification names its device within its field.
//
// Input: byte 0 the ports' power (bit 0 port 0, bit 1 port 1, bit 2 NFS root), bytes 1-2 the kinds
// registered for (u16 little-endian bit mask), then messages, each a u16 little-endian length
// (modulo 4097: the receive buffer) and its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byteorder.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl_event/fuzz_event_state.h"

constexpr size_t UEVENT_MAX = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fuzz_event_reset(data[0]);
  fuzz_event_register(get_le16(&data[1]));
  size_t at = 3;
  std::vector<char> buf;
  while (at + 2 <= size) {
    size_t n = get_le16(&data[at]) % (UEVENT_MAX + 1);
    at += 2;
    if (n > size - at) n = size - at;
    // Exactly the message and the zero byte the receive puts behind it.
    buf.assign(reinterpret_cast<const char *>(&data[at]), reinterpret_cast<const char *>(&data[at]) + n);
    buf.push_back('\0');
    buf.shrink_to_fit();
    event_handle_uevent(buf.data(), n);
    at += n;
  }
  fuzz_event_check();
  return 0;
}
