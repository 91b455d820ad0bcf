// The tests that command a line's own control program, run by the test process as test_ctrl
// (TcHere) against hwstub playing that program: the test starts it under the program's name at its
// queue (as hal_ctrl does for an open line) with a scenario, and it is killed with the test process,
// stopped and reaped at the end. The test's reports from it arrive in test_ctrl's own queue and are
// handled as test_ctrl's loop handles them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/tc_here.h"

namespace testctrltest {

using Bytes = std::vector<uint8_t>;

class ModuleStub {
 public:
  ModuleStub(TcHere &here, const std::string &program, uint8_t queue, const std::string &script)
      : here_(here), program_(program) {
    const std::string script_path = here.path("hw." + program + ".script");
    std::ofstream(script_path) << script;
    const std::string exe = here.path("usr/bin/" + program);
    const std::vector<std::string> argv = {exe, "--procid=" + std::to_string(queue), "--script=" + script_path,
                                           "--log=" + here.path("hw/")};
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      testsupport::set_child_sanitizer_options();
      std::vector<char *> a;
      for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
  }
  ~ModuleStub() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ModuleStub(const ModuleStub &) = delete;
  ModuleStub &operator=(const ModuleStub &) = delete;

  // Its ready report reached hal_ctrl's queue (its own queue is there then).
  bool ready() {
    for (int i = 0; i < 1000; ++i) {
      for (const Sent &s : here_.take(IPC_HAL_CTRL)) {
        if (s.is(MSG_CE_HAL_COMMON, 2)) return true;
      }
      usleep(10000);
    }
    return false;
  }
  // The messages it received, each as its log line describes it.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::istringstream in(here_.hw_log(program_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("RX ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Waits until it has received n messages.
  bool wait_received(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (received().size() >= n) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  TcHere &here_;
  std::string program_;
  pid_t pid_ = -1;
};

// A test of test_ctrl's started for a service whose information names the control program's queue.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(here.with_outside_programs()); }

  // The menu's start of a test of the type for service 0; sv_ctrl reports it activated with the
  // queue in its information; hal_ctrl reports the environment ready (the type machine's activation).
  // device_inst: the device-test instance of the request (header byte 10).
  // hal_union: the union of hal_ctrl's activation (from message byte 16).
  void activate(uint8_t index, uint8_t type, uint32_t queue, uint8_t device_inst = 0, const Bytes &hal_union = {}) {
    std::vector<uint8_t> start(1986, 0);
    start[0] = TEST_EV_START;
    start[1] = type;
    start[2] = 0;
    start[3] = TEST_NO_SERVICE;
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON, start);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = index;
    m->tCtrl.bInstNr = device_inst;
    m->tCtrl.eSender = IPC_MAIN_CTRL;
    here.handle(m);
    std::vector<uint8_t> info(1985, 0);
    put_be32(&info[1954], queue);
    here.cc(IPC_SV_CTRL, index, TEST_EV_ACTIVATED, 0, info, 0);
    here.cc(IPC_HAL_CTRL, index, TEST_EV_ACTIVATED, 0, hal_union, TEST_ID);
  }
  void stop(uint8_t index) { here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP); }
  // An error report; at_once: byte 21 set (the test ends without its module).
  void failure(uint8_t index, bool at_once) {
    std::vector<uint8_t> u(6, 0);
    u[5] = at_once ? 1 : 0;
    here.cc(IPC_SV_CTRL, index, TEST_EV_FAILED, 0, u, 0);
  }
  // A module's report as its queue would deliver it.
  void report(uint8_t index, uint16_t ev, const Bytes &data = {}) {
    Bytes body(2 + data.size());
    put_be16(body.data(), ev);
    std::copy(data.begin(), data.end(), body.begin() + 2);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_COMMON, body);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // The menu's MSG_CE_TEST_REQ_COMMON: its event and the block from byte 17.
  void menu(uint8_t index, uint8_t ev, const Bytes &block) {
    Bytes body(274, 0);
    body[0] = ev;
    std::copy(block.begin(), block.end(), body.begin() + 2);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_TEST_REQ_COMMON, body);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = index;
    here.handle(m);
  }
  // Handles what arrives at test_ctrl's own queue until done() holds (bounded).
  bool run_until(const std::function<bool()> &done, int timeout_ms = 10000) {
    const int64_t end = testsupport::now_ms() + timeout_ms;
    while (!done()) {
      if (testsupport::now_ms() > end) return false;
      LX_MSG_TYPE *m = here.own_next(100);
      if (m != nullptr) here.handle(m);
    }
    return true;
  }
  // Everything trace_ctrl received since the last look (kept in sent).
  std::vector<Sent> &to_menu() {
    for (Sent &s : here.take(IPC_TRACE_CTRL)) sent.push_back(s);
    return sent;
  }
  // The MSG_MC_TEST records of an instance the menu got, each its body (record id first).
  std::vector<Bytes> records(uint8_t index) {
    std::vector<Bytes> out;
    for (const Sent &s : to_menu()) {
      if (s.is(MSG_MC_TEST) && s.at(4) == TEST_ID && s.at(5) == index) out.push_back(s.body());
    }
    return out;
  }
  // The timer requests test_ctrl sent since the last look.
  std::vector<Sent> timers() { return here.take(IPC_TIMER); }
  // The expiry of a started timer, as the timer service sends it.
  static LX_MSG_TYPE *expiry_of(const Sent &start) {
    return TcHere::msg(MSG_EXPIRY, Bytes(start.bytes.begin() + 15, start.bytes.begin() + 28));
  }
  uint32_t type_state(uint8_t index) { return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm); }
  const TEST_END_RECORD_TYPE &end_record(uint8_t index) { return ptTest->a1tInst[index].tEndRecord; }

  // The test's way down after its end: hal_ctrl and sv_ctrl report the environment and the service
  // gone, the menu releases the instance.
  void release(uint8_t index) {
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, 0);
    if (here.state(index) == TEST_STATE_ENDED) here.cc(IPC_MAIN_CTRL, index, TEST_EV_RELEASE);
  }

  TcHere here;
  std::vector<Sent> sent;
};

// A hex text of bytes, as hwstub's log shows a body ("0083 0000...").
inline std::string hex(const Bytes &b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

}  // namespace testctrltest
