/*
 * Reads the far side's settings text and computes one run's timing and counters. PktGenRun derives
 * the frame rate once in its constructor; length_us, due and over turn elapsed microseconds into
 * the run's end and the frames due, model applies latency, capacity, loss and errors to the sent
 * count, and report turns counters into the encoded report block. All times are microseconds from
 * the run's start, passed in by the caller.
 */
#include "pkt_gen_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

bool number(const std::string &s, uint64_t max, uint64_t *out) {
  // Only plain digits pass: an empty value, a sign or a space fails.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), nullptr, 10);
  // errno reports overflow past unsigned long long; max then bounds the value per key.
  if (errno != 0 || v > max) return false;
  *out = v;
  return true;
}

uint32_t clip32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

bool pkt_gen_far_side_parse(const std::string &text, PKT_GEN_FAR_SIDE_TYPE *far, std::string *why) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::size_t hash = line.find('#');
    // Everything from '#' on is dropped before the words are split.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, value, more;
    // Blank and comment-only lines are skipped.
    if (!(words >> key)) continue;
    words >> value;
    uint64_t v = 0;
    // A line must hold exactly a key and a value; a missing value or a third word fails it.
    bool ok = !value.empty() && !(words >> more);
    if (!ok) {
    } else if (key == "mode") {
      ok = value == "dut" || value == "wire";
      // Settings read before a bad line stay in *far when the parse returns false.
      far->boWire = value == "wire";
    } else if (key == "interface" || key == "interface_b") {
      // 15 characters plus the terminator fit IFNAMSIZ.
      ok = value.size() <= 15;
      (key == "interface" ? far->sInterface : far->sInterfaceB) = value;
    } else if (key == "capacity") {
      ok = number(value, UINT64_MAX / 2, &far->qwCapacity);
    } else if (key == "loss" || key == "errors") {
      // Up to one million per million, that is every frame.
      ok = number(value, 1000000, &v);
      (key == "loss" ? far->dwLossPpm : far->dwErrorsPpm) = static_cast<uint32_t>(v);
    } else if (key == "latency" || key == "lag") {
      ok = number(value, 60000000, &v);
      (key == "latency" ? far->dwLatencyUs : far->dwLagMs) = static_cast<uint32_t>(v);
    } else if (key == "drop_all") {
      ok = number(value, 1, &v);
      far->boDropAll = v == 1;
    } else if (key == "allowance") {
      ok = number(value, 0xFFFFFFFFu, &v);
      far->dwAllowance = static_cast<uint32_t>(v);
    } else if (key == "exit") {
      ok = number(value, 255, &v);
      far->iExitStatus = static_cast<int>(v);
    } else {
      ok = false;
    }
    if (!ok) {
      *why = "line " + std::to_string(n) + ": " + line;
      return false;
    }
  }
  // Checked after all lines, so mode and interface may come in either order.
  if (far->boWire && far->sInterface.empty()) {
    *why = "wire mode without an interface";
    return false;
  }
  return true;
}

PktGenRun::PktGenRun(const PKT_GEN_RUN_TYPE &run) : run_(run) {
  const uint64_t rate = convert_prefix_style_bitrate_to_qword(run.tRate);
  // Outside these bounds fps_ stays 0 and due is always 0.
  if (run.wFrameSize >= 64 && rate > 0 && rate < (uint64_t{1} << 40)) {
    // Overhead included: 672000 bit/s with 64-byte frames is 672000 / (84*8) = 1000 frames/s.
    fps_ = static_cast<double>(rate) / ((run.wFrameSize + PKT_GEN_LINE_OVERHEAD) * 8.0);
  }
}

int64_t PktGenRun::length_us() const {
  const int64_t duration = static_cast<int64_t>(pkt_gen_run_duration_seconds(run_)) * 1000000;
  switch (run_.bMode) {
    case PKT_GEN_MODE_DURATION:
      return duration;
    case PKT_GEN_MODE_FRAMES: {
      // All frames sent, or the duration passed when one is given (a forerun is both).
      if (fps_ <= 0) return duration > 0 ? duration : 0;
      // 500 frames at 1000 frames/s give 500000 µs.
      const int64_t all = static_cast<int64_t>(std::ceil(run_.dwFrames / fps_ * 1e6));
      return duration > 0 ? std::min(all, duration) : all;
    }
    default:
      // Continuous runs return -1, which over never treats as ended.
      return -1;
  }
}

uint64_t PktGenRun::due(int64_t us) const {
  if (us <= 0 || fps_ <= 0) return 0;
  const int64_t end = length_us();
  // Clamping to the run's length stops the count growing once sending is over.
  if (end >= 0 && us > end) us = end;
  // At 1000 frames/s, 2500 µs gives floor(2.5) = 2 frames.
  uint64_t n = static_cast<uint64_t>(std::floor(static_cast<double>(us) * fps_ / 1e6));
  if (run_.bMode == PKT_GEN_MODE_FRAMES) n = std::min<uint64_t>(n, run_.dwFrames);
  return n;
}

bool PktGenRun::over(int64_t us) const {
  const int64_t end = length_us();
  return end >= 0 && us >= end;
}

PKT_GEN_COUNTS_TYPE PktGenRun::model(const PKT_GEN_FAR_SIDE_TYPE &far, uint64_t sent, int64_t sent_until_us,
                                     int64_t us) const {
  PKT_GEN_COUNTS_TYPE c;
  c.qwTx = sent;
  // Nothing comes back: only qwTx is set, the rest stays zero.
  if (far.boDropAll || sent == 0) return c;
  // Frames that reached the far end by now: sent at least the latency ago.
  const int64_t arrived_by = std::min(us - static_cast<int64_t>(far.dwLatencyUs), sent_until_us);
  uint64_t arrived = arrived_by >= sent_until_us ? sent : std::min(sent, due(arrived_by));
  // The far side passes no more than its line rate carries.
  if (far.qwCapacity > 0 && arrived_by > 0) {
    const double far_fps = static_cast<double>(far.qwCapacity) / ((run_.wFrameSize + PKT_GEN_LINE_OVERHEAD) * 8.0);
    // Frames the far rate could have carried by arrived_by, with the same per-frame overhead.
    const uint64_t carried = static_cast<uint64_t>(std::floor(far_fps * static_cast<double>(arrived_by) / 1e6));
    arrived = std::min(arrived, carried);
  }
  // A 128-bit product keeps the multiply from overflowing; the loss rounds down, so 1000 arrived
  // at 2500 ppm lose 2.
  const uint64_t lost = static_cast<uint64_t>((static_cast<unsigned __int128>(arrived) * far.dwLossPpm) / 1000000);
  c.qwRx = arrived - lost;
  // Errored frames are counted among those received, not those sent.
  c.qwErrors = static_cast<uint64_t>((static_cast<unsigned __int128>(c.qwRx) * far.dwErrorsPpm) / 1000000);
  c.qwLatencySumUs = c.qwRx * far.dwLatencyUs;
  // The model has one latency, so it is both least and greatest.
  c.dwLatencyMinUs = c.dwLatencyMaxUs = c.qwRx > 0 ? far.dwLatencyUs : 0;
  return c;
}

void PktGenRun::report(const PKT_GEN_COUNTS_TYPE &c, uint64_t stamp_us, uint64_t tx_interval, uint64_t rx_interval,
                       int64_t interval_us, uint32_t allowance, uint8_t (&out)[PKT_GEN_REPORT_SIZE]) const {
  PKT_GEN_REPORT_TYPE r;
  r.qwTimeStamp = stamp_us;
  r.dwTxFrames = clip32(c.qwTx);
  if (run_.bMode == PKT_GEN_MODE_FRAMES) {
    r.dwValue29 = run_.dwFrames;
    r.dwValue33 = clip32(run_.dwFrames > c.qwTx ? run_.dwFrames - c.qwTx : 0);  // frames still to send
  }
  const auto rate = [&](uint64_t frames, uint32_t bytes_each, PREFIX_STYLE_TYPE *out_rate) {
    // Bits per second over the interval: 1000 frames of 84 bytes in 1000000 µs give 672000; an
    // interval of 0 gives 0.
    const uint64_t bits = interval_us > 0 ? static_cast<uint64_t>(static_cast<unsigned __int128>(frames) * bytes_each *
                                                                   8 * 1000000 / static_cast<uint64_t>(interval_us))
                                          : 0;
    convert_qword_to_prefix_style_bitrate(bits, out_rate);
  };
  const uint32_t size = run_.wFrameSize;
  // Line rates count preamble and gap, frame rates only the frame.
  rate(tx_interval, size + PKT_GEN_LINE_OVERHEAD, &r.atRate[PKT_GEN_RATE_TX_LINE]);
  rate(tx_interval, size, &r.atRate[PKT_GEN_RATE_TX_FRAME]);
  rate(rx_interval, size + PKT_GEN_LINE_OVERHEAD, &r.atRate[PKT_GEN_RATE_RX_LINE]);
  rate(rx_interval, size, &r.atRate[PKT_GEN_RATE_RX_FRAME]);
  r.dwValue57 = static_cast<uint32_t>(c.qwTx * size);  // octets sent, modulo 2^32
  r.dwValue61 = static_cast<uint32_t>(c.qwRx * size);  // octets received
  r.dwRxFrames = clip32(c.qwRx);
  r.dwValue69 = clip32(c.qwTx > c.qwRx ? c.qwTx - c.qwRx : 0);  // frames missing
  r.dwValue73 = 0;                                               // frames out of order
  r.dwValue77 = run_.bExtra != 0 ? c.dwLatencyMinUs : 0;         // the extra measurement: least latency
  r.dwAllowance = allowance;
  r.dwValue85 = c.dwLatencyMaxUs;
  r.dwErrors = clip32(c.qwErrors);
  // Mean latency over the frames received; 0 when none came back.
  r.dwLatency = c.qwRx > 0 ? clip32(c.qwLatencySumUs / c.qwRx) : 0;
  pkt_gen_report_encode(r, out);
}
