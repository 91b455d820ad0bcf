// vl_ctrl's message handling in the test process: vl_message_evaluation runs on messages the test
// builds, and everything it sends lands in real FIFOs of the rows around it (sv_ctrl, pptp_ctrl,
// ip_ctrl, trace_ctrl, the timer service, dnslookup, tr069_ctrl, its own), which the test reads
// back. What vl_ctrl sends itself is handed to it again by pump(), as its queue would. The line
// modules are recording stubs that behave as the module contract says: active when started, idle
// when stopped, active again on a rerun; a test fixture may keep real modules in some slots
// (real_slots).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common_lib/configuration/source/conf_types.h"
#include "support/sandbox.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

namespace vltest {

// A message as a row received it.
struct Sent {
  uint8_t dest = 0;
  std::vector<uint8_t> bytes;
  uint16_t type() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
  uint8_t at(size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
  uint8_t event() const { return at(15); }
  bool is(uint16_t t, int ev = -1) const { return type() == t && (ev < 0 || event() == ev); }
};

// What a stub module's machine was run with.
struct ModuleRun {
  uint8_t vl, slot;
  uint16_t type;
  uint8_t event;
};

class VlTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // A message to vl_ctrl: type, sender, control bytes (service slot, VL), body (event first).
  static LX_MSG_TYPE *msg(uint16_t type, uint8_t sender, uint8_t svc, uint8_t vl, const std::vector<uint8_t> &body);
  // Hands a message to vl_message_evaluation (the buffer is taken), then what vl_ctrl sent itself.
  void deliver(LX_MSG_TYPE *m);
  void pump();
  // MSG_CC_COMMON of a row for a VL: event, union bytes from 16.
  void cc(uint8_t sender, uint8_t svc, uint8_t vl, uint8_t event, const std::vector<uint8_t> &u = {});
  // The lower process's confirmation with a line record (address 10.1.0.2/16, gateway 10.1.0.1).
  void confirm(uint8_t vl, uint8_t sender = IPC_IP_CTRL);

  // Everything the rows received since the last take, in order per row.
  std::vector<Sent> take(uint8_t dest);
  // The menu's MSG_MC_IND state codes of a VL, in order, from what trace_ctrl received.
  static std::vector<int> ind_codes(const std::vector<Sent> &menu, uint8_t vl);
  // The events of MSG_CC_COMMON (and MSG_CC_COMMON_INFO as 100 + event) in order.
  static std::vector<int> cc_events(const std::vector<Sent> &got);

  // The configuration: an access profile selected, with its IP profile 0.
  ALL_CONF_TYPE &conf() { return vl::conf(); }
  VIRTUAL_PROFILE_TYPE &record(uint8_t vl) { return conf().a1tVirtualProfile[vl]; }
  void select_access(uint8_t access, uint8_t mode = 0, uint8_t b17 = 0);
  void list_vl(uint8_t group, uint8_t vl);
  uint32_t state(uint8_t vl) { return adt_sm_get_state_id(&vl::tVlCtrl.a1tInst[vl].ptSm); }

  testsupport::TempRoot root;
  static std::vector<ModuleRun> runs;
  // The line context vl_ctrl's loop keeps from one message to the next.
  static VL_CTX_TYPE ctx;
  // Slots whose stub fails (goes idle) when started.
  static std::map<uint8_t, bool> failing;
  // Slots that run their real module instead of the stub (set before SetUp).
  static std::set<uint8_t> real_slots;
};

}  // namespace vltest
