// What each hardware control program speaks: its line requests and indications, the
// MSG_CE_HW_COMMON requests it answers, and how it is told to end. A program that serves several
// kinds of record (a port or a PHY) has one row per role, chosen by its queue (--procid).
//
// A later hardware task adds what its program needs to its row (or a row for a new role); the
// program itself stays one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hwstub {

// Bytes of the request an indication reports back: n bytes from request byte `from` to `to`.
struct EchoBytes {
  uint16_t to;
  uint16_t from;
  uint8_t n;
};

// An indication sent after another one: type, the value of byte 16 (-1: left 0), and what it
// reports of the request.
struct Followup {
  uint8_t type;
  int16_t byte16;
  std::vector<EchoBytes> echo = {};
};

// A test command (MSG_CE_TEST_COMMON event `in`) that the program acknowledges with its report
// `out` of `data` bytes (zero) to the sender, under the command's class, instance and test index.
struct TestAnswer {
  uint16_t in;
  uint16_t out;
  uint16_t data;
};

struct Role {
  const char *program;
  std::vector<uint8_t> procids;      // the queues of this role; empty: any
  uint16_t req_id = 0;               // the line request it takes, 0 none
  uint16_t ind_id = 0;               // the line indication it sends
  uint16_t ind_body = 0;             // its body length
  int16_t open_type = -1;            // the indication that answers an open (event 0)
  int16_t close_type = -1;           // the indication that answers a close (event 1)
  uint8_t terminate_event = 2;       // request event that ends the program
  bool terminate_by_hal_common = false;  // ended by MSG_CE_HAL_COMMON event 3 instead
  std::vector<Followup> after_open;  // sent after the open answer
  std::vector<uint8_t> hw_events;    // MSG_CE_HW_COMMON events answered with event + 1
  bool hw_only_from_self = false;    // answer only requests whose sender word is the own queue
  // A USB notice of the event process (MSG_CC_EVENT_INFO) about the program's device: the device
  // status indication of this type with byte 16 = 1 (device ready) or 0 (device gone); -1 none.
  int16_t device_status_type = -1;
  bool answers_if_req = false;       // MSG_CE_IF_REQ is answered with MSG_CE_IF_IND "done"
  // The commands of the tests that use the program's measurement (its reports of measured values
  // come from a scenario).
  std::vector<TestAnswer> test_answers = {};
  // A program that a test starts with the program's own command line (no --procid): "PROGRAM
  // INDEX ..." or "PROGRAM -bTestId INDEX ...". Its queue is the role's first; it reports no
  // readiness to hal_ctrl but talks to test_ctrl with MSG_CE_TEST_COMMON (a u16 event at message
  // bytes 15..16) for its test index: the event that reports it ready (-1: none), the request that
  // stops it, and the event it reports before it ends (-1: none).
  bool test_program = false;
  int16_t test_ready_event = -1;
  int16_t test_stop_event = -1;
  int16_t test_finished_event = -1;
  // The Ethernet loop program: MSG_CE_TEST_COMMON event 90 starts (layer code 1..4) or stops (0)
  // looping the frames of the interface it names, and each second of a loop, and once at its stop,
  // event 114 reports the frames and bytes looped.
  bool loops_frames = false;
  // The mobile-radio modem's network scan (MSG_CE_TEST_COMMON request 121, result 122; the u32 test
  // mode at message bytes 17..20): "SCANNER" (1) lists the providers of LTE_PROVIDERS, "CELL_INFO"
  // (2) gives the serving cell of the provider it names, "END" (0) finishes the scan.
  bool scans_networks = false;
};

// The networks the modem sees, as its provider list gives them (24 bytes each: valid, kind, 20 bytes
// of provider data, bytes A and B): a provider of kind 1, whose cell can be asked for, and one of
// kind 0, whose cell cannot.
extern const uint8_t LTE_PROVIDERS[2][24];
// The serving cell's answer to "CELL_INFO" for a provider: three u16 values, byte A, byte B and a
// u32 value; the provider data is the request's own.
struct LteCell {
  uint16_t values[3];
  uint8_t a, b;
  uint32_t value;
};
extern const LteCell LTE_CELL;

// The role of a program running for a queue; nullptr when the program is unknown.
const Role *find_role(const char *program, uint8_t procid);
// The role of a program that a test starts with its own command line; nullptr when it is none.
const Role *find_test_program(const char *program);

}  // namespace hwstub
