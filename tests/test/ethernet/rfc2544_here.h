// What the fixtures of the RFC 2544 tests (one port and two ports) share: test_ctrl made here with
// pkt_gen_ctrl's queue read by the test or left to the real stand-in, the generator's programs the
// test stands for, the generator's reports, and what the test sent to hal_ctrl and the network seam.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test/core/tc_here.h"
#include "test/ethernet/include/pkt_gen_msgs.h"

class Rfc2544Here : public ::testing::Test {
 protected:
  using Bytes = std::vector<uint8_t>;
  using Sent = testctrltest::Sent;

  // own_generator_queue: the test reads pkt_gen_ctrl's queue (the program is only recorded);
  // otherwise the real pkt_gen_ctrl stand-in runs on it.
  explicit Rfc2544Here(bool own_generator_queue)
      : here(own_generator_queue ? std::vector<uint8_t>{IPC_PKT_GEN_CTRL} : std::vector<uint8_t>{}) {}

  // The programs' recording ended and the programs the test started reaped.
  void end_programs() {
    testctrltest::stop_recording_programs();
    for (pid_t pid : programs_) testctrltest::wait_program(pid, 0);
  }
  // A generator report (event 96, 97 or 98) with the received frames given.
  void report(uint8_t index, uint16_t event, uint32_t rx) {
    PKT_GEN_REPORT_TYPE r;
    r.dwTxFrames = 50;
    r.dwRxFrames = rx;
    uint8_t out[PKT_GEN_REPORT_SIZE];
    pkt_gen_report_encode(r, out);
    here.ce(index, event, Bytes(out, out + sizeof out));
  }
  // A program that hangs, taken as the instance's generator program.
  pid_t program(uint8_t index, bool ignores_sigterm = false) {
    const pid_t pid = testctrltest::hanging_program(ignores_sigterm);
    programs_.push_back(pid);
    here.program_started(index, pid);
    return pid;
  }
  uint32_t state(uint8_t index) { return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm); }
  Bytes end_record(uint8_t index) {
    const TEST_END_RECORD_TYPE &e = ptTest->a1tInst[index].tEndRecord;
    return {e.bResult, e.bError, e.boNormalExited, e.bExitStatus};
  }
  std::vector<Sent> to_hal() {
    std::vector<Sent> out;
    for (const Sent &s : here.take(IPC_HAL_CTRL)) {
      if (s.is(MSG_CC_TEST_COMMON)) out.push_back(s);
    }
    return out;
  }
  // The interface commands of the network seam since the last look (outside a namespace of the
  // test's own they are only logged).
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    const std::string log = here.log();
    const std::string mark = "netsys: not run: ";
    for (std::size_t at = log.find(mark, log_seen_); at != std::string::npos; at = log.find(mark, at + 1)) {
      const std::size_t from = at + mark.size();
      out.push_back(log.substr(from, log.find(" (", from) - from));
      log_seen_ = from;
    }
    return out;
  }

  testctrltest::TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
  std::vector<pid_t> programs_;
  std::size_t log_seen_ = 0;
};
