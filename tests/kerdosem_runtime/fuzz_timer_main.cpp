// Fuzz target: process 0's timer main fed what its queue may hold, on a clock of the harness's own.
// The input: byte 0 the milliseconds the clock moves on at every reading (taken modulo 16), then
// records, each a kind byte (modulo 4) and its bytes:
//   0 a start: 4 id bytes, the reload byte, a u16 delay in ms, the owner byte (modulo 8: rows 1-6
//     are held, 7 is none)
//   1 a stop of the handle of start k (one byte k), or of a handle of its own when there is none
//   2 a close of a queue: one byte, the IpcId (modulo 80)
//   3 any message: a type byte (modulo 8: start, stop, close, cleanup, expiry, or any id of the next
//     two bytes), a length byte n and n body bytes
// Behind them the cleanup, so that the main returns. At most 64 starts of an input run (the 65th
// ends process 0 on purpose).
//
// The main returns 0 with no timer left running; every expiry goes to the owner its start named,
// carries the handle of that start, and comes only for a start of this input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kerdosem/source/timer.h"

namespace {

constexpr uint8_t ROWS[] = {1, 2, 3, 4, 5, 6};
constexpr uint8_t NO_ROW = 70;  // a row whose queue does not exist: its expiries fail
constexpr unsigned MAX_STARTS = TIMER_NOF_SLOTS;

uint64_t g_now = 1'000'000;
uint32_t g_step = 0;
uint64_t clock_of_harness() {
  g_now += g_step;
  return g_now;
}

struct Started {
  TIMER_HANDLE_TYPE handle;
  uint32_t owner;
};
std::vector<Started> g_started;

void send_own(uint16_t type, const void *body, uint16_t n) {
  LX_MSG_TYPE *m = create_msg(type, n);
  if (n > 0) memcpy(m->abBody, body, n);
  m->tCtrl.eSender = IPC_PKT_GEN_CTRL;
  if (__snd_msg(IPC_TIMER, &m, 1) < 0) abort();
}

void check_expiry(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_TIMER) return;  // what the main left in its own queue after an early cleanup
  if (msg_type(m) != MSG_EXPIRY || msg_body_length(m) != TIMER_HANDLE_SIZE) abort();
  for (const Started &s : g_started) {
    if (s.owner == row && memcmp(&s.handle, m->abBody, TIMER_HANDLE_SIZE) == 0) return;
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("timer_main");
    fuzz_become(IPC_TIMER, {ROWS[0], ROWS[1], ROWS[2], ROWS[3], ROWS[4], ROWS[5]});
    timer_set_clock(clock_of_harness);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  timer_init();
  g_step = data[0] % 16;
  g_started.clear();
  size_t at = 1;
  unsigned starts = 0;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at < size; ++count) {
    const uint8_t kind = data[at++] % 4;
    if (kind == 0) {
      if (size - at < 8) break;
      TIMER_SLOT_TYPE s{};
      memcpy(s.tHandle.abId, data + at, 4);
      s.tHandle.dwPid = 4242;
      s.tHandle.bReload = data[at + 4] & 1;
      s.tHandle.dwSeq = static_cast<uint32_t>(g_started.size() + 1);
      s.dwDelay = static_cast<uint32_t>(data[at + 5] << 8 | data[at + 6]);
      const uint8_t o = data[at + 7] % 8;
      s.dwOwner = o < 6 ? ROWS[o] : NO_ROW;
      at += 8;
      if (++starts > MAX_STARTS) continue;
      g_started.push_back({s.tHandle, s.dwOwner.get()});
      send_own(MSG_TIMER_START, &s, sizeof s);
    } else if (kind == 1) {
      if (size - at < 1) break;
      TIMER_HANDLE_TYPE h{};
      if (!g_started.empty()) h = g_started[data[at] % g_started.size()].handle;
      ++at;
      send_own(MSG_TIMER_STOP, &h, sizeof h);
    } else if (kind == 2) {
      if (size - at < 1) break;
      uint8_t body[CLOSE_MSG_QUEUE_BODY] = {0, 0, 0, static_cast<uint8_t>(data[at++] % 80)};
      send_own(MSG_CLOSE_MSG_QUEUE, body, sizeof body);
    } else {
      if (size - at < 4) break;
      const uint16_t types[] = {MSG_TIMER_START, MSG_TIMER_STOP, MSG_CLOSE_MSG_QUEUE, MSG_KERDOSEM_CLEANUP, MSG_EXPIRY};
      const uint8_t t = data[at] % 8;
      const uint16_t type = t < 5 ? types[t] : static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
      size_t n = data[at + 3];
      at += 4;
      if (n > size - at) n = size - at;
      // A start of any bytes may name a held row: its expiry then carries the body's handle.
      if (type == MSG_TIMER_START) {
        if (++starts > MAX_STARTS) {
          at += n;
          continue;
        }
        if (n >= TIMER_SLOT_SIZE) {
          TIMER_SLOT_TYPE s;
          memcpy(&s, data + at, sizeof s);
          g_started.push_back({s.tHandle, s.dwOwner.get()});
        }
      }
      send_own(type, data + at, static_cast<uint16_t>(n));
      at += n;
    }
  }
  send_own(MSG_KERDOSEM_CLEANUP, nullptr, 0);
  if (timer_main() != 0) abort();
  if (timer_service_active_slots() != 0) abort();
  fuzz_drain(check_expiry);
  fuzz_rehold();
  return 0;
}
