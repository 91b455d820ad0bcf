// The packet generator's run on a host, as counters over time. A run sends frames of one size at
// one line rate (preamble and gap, 20 bytes a frame, counted) for a duration, a number of frames or
// until it is stopped. What comes back is either computed from a model of the device under test
// (the far side's capacity, its loss, latency, errored frames; or nothing at all) or counted from
// real frames on an interface (pkt_gen_wire.h). Nothing here reads a clock: the caller passes the
// microseconds since the run's start.
#pragma once

#include <cstdint>
#include <string>

#include "test/ethernet/include/pkt_gen_msgs.h"

inline constexpr uint32_t PKT_GEN_LINE_OVERHEAD = 20;  // preamble, start delimiter and gap, per frame

// The far side, read from the stand-in's settings file (one "key value" a line, '#' comments):
//   mode dut|wire      model of the device under test (default) or real frames on `interface`
//   interface NAME     wire mode: the interface the frames go out of and come back on
//   interface_b NAME   wire mode, two ports: port B's interface; a run of direction 0 (the block's
//                      bytes 93..96) sends on `interface` and counts on this one, direction 1 the
//                      other way round
//   capacity BITS      dut: the far side's line rate, bit/s (0: as fast as sent)
//   loss PPM           dut: frames lost per million passed
//   latency US         dut: time a frame takes there and back
//   errors PPM         dut: received frames counted as errored, per million
//   lag MS             the final report comes this late after the end of sending
//   drop_all 0|1       dut: nothing comes back
//   allowance FRAMES   the frame allowance every report carries: the frames a trial may miss and
//                      still pass in the throughput's search with allowance (default 0: none)
//   exit STATUS        the exit status after the program is told to end
struct PKT_GEN_FAR_SIDE_TYPE {
  bool boWire = false;
  std::string sInterface;
  std::string sInterfaceB;
  uint64_t qwCapacity = 0;
  uint32_t dwLossPpm = 0;
  uint32_t dwLatencyUs = 0;
  uint32_t dwErrorsPpm = 0;
  uint32_t dwLagMs = 0;
  bool boDropAll = false;
  uint32_t dwAllowance = 0;
  int iExitStatus = 0;
};

// Reads the settings text; false (with the reason in *why) on a line it does not understand.
bool pkt_gen_far_side_parse(const std::string &text, PKT_GEN_FAR_SIDE_TYPE *far, std::string *why);

// What the generator holds of a run besides the block.
struct PKT_GEN_COUNTS_TYPE {
  uint64_t qwTx = 0;          // frames sent
  uint64_t qwRx = 0;          // frames come back
  uint64_t qwErrors = 0;      // of them errored
  uint64_t qwLatencySumUs = 0;
  uint32_t dwLatencyMinUs = 0, dwLatencyMaxUs = 0;
};

class PktGenRun {
 public:
  // A run of the block's parameters; the rate 0 or a frame size below 64 bytes sends nothing.
  explicit PktGenRun(const PKT_GEN_RUN_TYPE &run);

  // Frames per second at the run's rate.
  double frames_per_second() const { return fps_; }
  // Frames that should have gone out by `us` (limited by the frame count in that mode).
  uint64_t due(int64_t us) const;
  // The sending is over at `us` (duration passed, all frames sent); continuous runs never end.
  bool over(int64_t us) const;
  // The microseconds the run lasts (-1: until stopped).
  int64_t length_us() const;

  // The model's counters at `us` with `sent` frames gone out up to `sent_until_us` (the end of
  // sending, or `us` while it goes on).
  PKT_GEN_COUNTS_TYPE model(const PKT_GEN_FAR_SIDE_TYPE &far, uint64_t sent, int64_t sent_until_us, int64_t us) const;

  // A report (events 96, 97, 98) of the counters at `stamp_us` (the time stamp it carries):
  // `interval_us` since the report before, with tx/rx frames of that interval for the rates, and
  // the far side's frame allowance.
  void report(const PKT_GEN_COUNTS_TYPE &c, uint64_t stamp_us, uint64_t tx_interval, uint64_t rx_interval,
              int64_t interval_us, uint32_t allowance, uint8_t (&out)[PKT_GEN_REPORT_SIZE]) const;

  const PKT_GEN_RUN_TYPE &params() const { return run_; }

 private:
  PKT_GEN_RUN_TYPE run_;
  double fps_ = 0;
};
