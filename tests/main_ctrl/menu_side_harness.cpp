/*
 * Polling helpers for tests: wait_until re-checks a condition every 10 ms until a deadline, and
 * Peer runs kpeer listening as a row, reads back the frames it appends to its raw file, and hands
 * each out once through wait.
 */
#include "menu_side_harness.h"

#include <chrono>
#include <thread>

namespace menuside {

using testsupport::now_ms;

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    if (now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Peer::Peer(const std::string &row, const std::string &raw_file)
    : prog_({testsupport::build_path("sim/kpeer/kpeer"), "--as", row, "--raw", raw_file, "listen"}), raw_(raw_file) {
  prog_.wait_for("READY", 5000);
}

std::vector<Received> Peer::all() {
  std::vector<Received> out;
  const std::string data = testsupport::read_file(raw_);
  size_t pos = 0;
  // Each record is a 4-byte header whose bytes 2-3 give the body length big-endian, so 00 00 00 05
  // makes a 9-byte record; a record not yet fully written ends the parse.
  while (pos + 4 <= data.size()) {
    const size_t len = (static_cast<uint8_t>(data[pos + 2]) << 8) | static_cast<uint8_t>(data[pos + 3]);
    if (pos + 4 + len > data.size()) break;
    Received r;
    r.bytes.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + 4 + len));
    out.push_back(std::move(r));
    pos += 4 + len;
  }
  return out;
}

bool Peer::wait(const std::function<bool(const Received &)> &pred, Received *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    const std::vector<Received> got = all();
    // taken_ also moves past records that fail pred, so those are never offered to a later wait.
    for (; taken_ < got.size(); ++taken_) {
      if (pred(got[taken_])) {
        if (out != nullptr) *out = got[taken_];
        ++taken_;
        return true;
      }
    }
    if (now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace menuside
