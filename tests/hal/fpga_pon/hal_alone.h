// hal_ctrl alone, as process 14 of the runtime (hal_ctrl's own start, dispatch, instances and
// controllers), with two additions that the whole application cannot have:
//   - test records ("callers") at free queues, entered into the route table once the board is built;
//     they copy every message they receive to the observer row (73), so a test can play a
//     controller that asks the FPGA controller for its path;
//   - a controller's answer to a reconnect of the HAL bridge (class 8, event 13) is copied to the
//     observer row before hal_ctrl takes it, so that a test can play the bridge's request (event 12).
#pragma once

#include <cstdint>
#include <vector>

namespace halalone {

struct Caller {
  uint8_t ipc;    // its queue (a row without a record of the board)
  uint8_t line;   // the line that owns it (header byte 11 of its messages)
  uint16_t vlan;  // its base-interface VLAN
};

struct Setup {
  uint8_t module_type = 26;  // bits 0-4 of the device record's module byte: 26 the xmd725 SFP module
  std::vector<Caller> callers;
};

// Taken over by the harness when process 0 starts (call it in the runtime's before hook).
void prepare(const Setup &setup);

// The main of row 14.
void hal_alone_main();

inline constexpr uint8_t OBSERVER_ROW = 73;

}  // namespace halalone
