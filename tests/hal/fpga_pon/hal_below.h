// hal_ctrl below its HAL instances: the real hal_ctrl code as process 14 of the runtime, with the
// board's controller records and their operation tables, where the part of the HAL instances is
// played by this harness:
//   - MSG_CC_COMMON event 7 from pl_ctrl (a line) or test_ctrl (a test) brings the controllers of the
//     line's or the test type's dependency list up in order: the owner noted in the record, its start
//     operation, its outside program started with the options hal_ctrl gives, and the program's
//     ready report awaited before the next one; a controller already up is shared. Then event 8
//     goes back to the requester. Event 9 takes them down in reverse order (the term operation, the
//     program's end, the stop operation) and answers event 10.
//   - a line's requests and indications go to the line's own controller (the last of its list), a
//     test's data-path request to the test's controller.
//   - the reconnect requests of the HAL bridge (class 8, event 12) go to the controller named by the
//     receiver word; the answers (event 13) go to the observer row (73), where the HAL bridge would
//     take them.
// Every other message takes hal_ctrl's own paths (hal_dispatch): the controller messages are routed
// by their receiver word to the records.
//
// While the Ethernet switch controller is not in the build, a relay stands in for it: requests to
// eth_sw_ctrl, its answers back to the controller that asked. Test records ("callers") can be added
// at free queues; they copy every message they receive to the observer row, so a test can play a
// controller that asks the FPGA controller for its path.
#pragma once

#include <cstdint>
#include <vector>

namespace halbelow {

struct Caller {
  uint8_t ipc;    // its queue (a row without a record of the board)
  uint8_t line;   // the line that owns it (header byte 11 of its messages)
  uint16_t vlan;  // its base-interface VLAN
};

struct Setup {
  uint8_t module_type = 26;  // bits 0-4 of the device record's module byte: 26 the xmd725 SFP module
  uint8_t xdsl_access = 21;  // the xDSL line's access and platform in use (hal_ctrl's access table)
  uint16_t xdsl_platform = 16;
  std::vector<Caller> callers;
};

// Taken over by the harness when process 0 starts (call it in the runtime's before hook).
void prepare(const Setup &setup);

// The main of row 14.
void hal_below_main();

inline constexpr uint8_t OBSERVER_ROW = 73;

}  // namespace halbelow
