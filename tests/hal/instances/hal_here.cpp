/*
 * Runs hal_ctrl inside the test process. The constructor patches the device record, builds the
 * board's controller records and puts the state machine in ready. dispatch feeds each message
 * through hal_dispatch using the one context kept in ctx_. The helpers turn ModuleHere's raw queue
 * bytes into Msg values, and answer_power plays main_ctrl's side of the module-power handshake.
 * The destructor stops every record that still holds private memory, then frees the instances and
 * the state machine.
 */
#include "hal/instances/hal_here.h"

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/process/hal_states.h"
#include "kpeer/msg_text.h"

namespace haltest {

namespace {

// The queues ModuleHere owns are the four neighbours every test needs, followed by the caller's
// extra queues in their given order.
std::vector<uint8_t> neighbours(const std::vector<uint8_t> &more) {
  std::vector<uint8_t> q = {IPC_TIMER, IPC_TEST_CTRL, IPC_PL_CTRL, IPC_TRACE_CTRL};
  q.insert(q.end(), more.begin(), more.end());
  return q;
}

}  // namespace

HalHere::HalHere(uint8_t module_type, const std::vector<std::pair<unsigned, uint8_t>> &device_record,
                 const std::vector<uint8_t> &more_queues)
    : ModuleHere(IPC_HAL_CTRL, neighbours(more_queues), "hal.log", true) {
  EXPECT_TRUE(with_outside_programs()) << "sim/mkroot could not lay out " << root();
  // hold_back gets raw bytes and keeps a message back only when a hold predicate is set and
  // accepts it, so a null hold keeps nothing.
  hold_back = [this](const Bytes &b) { return hold && hold(testsupport::msg_from_bytes(b)); };
  ptHalAllConf->tDeviceConfig.bModuleType = module_type;
  // Each pair writes one byte at an offset into the raw device record; for example {5, 1} sets
  // byte 5 to 1. The offsets must lie inside the record.
  for (const auto &[at, value] : device_record) reinterpret_cast<uint8_t *>(&ptHalAllConf->tDeviceConfig)[at] = value;
  // The flags are derived after the patching and before hw_init, so both see the patched record.
  update_xmd_available_flags(ptHalAllConf);
  hw_init_dep_methods(ptHalHwDepMethods);
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  hal_new_state_machine();
  hal_goto(HAL_STATE_READY);
}

HalHere::~HalHere() {
  hw_killall();
  // What the controllers left running keep behind, as their stop would free it.
  for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) {
    HW_CTRL_TYPE *r = hw_board_record(i);
    if (r->pvHwSpecificMem != nullptr && r->tFuncs.fpStop != nullptr) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
  }
  hal_inst_exit();
  hal_free_state_machine();
}

void HalHere::send(uint8_t from, uint16_t type, const std::vector<std::string> &words) {
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(type, words, &err);
  // On failure ASSERT returns from send at once, so no null message is queued.
  ASSERT_NE(m, nullptr) << err;
  m->tCtrl.eSender = from;
  ASSERT_GT(__snd_msg(IPC_HAL_CTRL, &m, 1), 0);
}

void HalHere::dispatch(LX_MSG_TYPE *m) {
  // The message goes into the kept context before hal_set_msg_context and hal_dispatch read it,
  // and it is released once the dispatch is done.
  ctx_.ptMsg = m;
  hal_set_msg_context(ctx_);
  hal_dispatch(ctx_);
  release_msg(&ctx_.ptMsg);
}

bool HalHere::until(uint8_t q, const testsupport::Match &m, Msg *out, int timeout_ms) {
  Bytes b;
  // next matches on raw bytes, so each candidate is converted to Msg for the Match; if nothing
  // matches within the timeout, out is left untouched.
  if (!next(q, [&](const Bytes &x) { return m(testsupport::msg_from_bytes(x)); }, &b, timeout_ms)) return false;
  if (out != nullptr) *out = testsupport::msg_from_bytes(std::move(b));
  return true;
}

bool HalHere::none_for(uint8_t q, const testsupport::Match &m, int ms) { return !until(q, m, nullptr, ms); }

bool HalHere::until_log(const std::string &text, int timeout_ms) {
  return run_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

std::vector<Msg> HalHere::got_msgs(uint8_t q) {
  std::vector<Msg> out;
  for (const Bytes &b : got(q)) out.push_back(testsupport::msg_from_bytes(b));
  return out;
}

std::vector<Msg> HalHere::handled_msgs() const {
  std::vector<Msg> out;
  for (const Bytes &b : handled) out.push_back(testsupport::msg_from_bytes(b));
  return out;
}

bool HalHere::take(uint8_t q, Msg *out, int timeout_ms) {
  LX_MSG_TYPE *m = nullptr;
  if (rcv_msg_extended(q, &m, nullptr, timeout_ms) != 0 || m == nullptr) return false;
  const uint8_t *b = msg_bytes(m);
  *out = testsupport::msg_from_bytes(Bytes(b, b + m->wLength.get() + 4));
  release_msg(&m);
  return true;
}

bool HalHere::answer_power(uint8_t kind, uint8_t number, uint8_t on, Msg *request) {
  Msg req;
  const bool asked = until(
      IPC_TRACE_CTRL,
      [&](const Msg &r) {
        // Byte 16 carries the on/off flag, and bytes 18 and 19 carry the instance's kind and
        // number.
        return r.type() == MSG_MC_XMD_POWER_REQ && r.at(16) == on && r.at(18) == kind && r.at(19) == number;
      },
      &req);
  if (!asked) return false;
  if (request != nullptr) *request = req;
  // main_ctrl hands the menu's confirmation on as the menu sent it: the request's body echoed.
  send(IPC_MAIN_CTRL, MSG_MC_XMD_POWER_CONF,
       {"class=4", "inst=0", "len=5", "u8@15=" + std::to_string(req.at(15)), "u8@16=" + std::to_string(on),
        "u8@17=14", "u8@18=" + std::to_string(kind), "u8@19=" + std::to_string(number)});
  return true;
}

}  // namespace haltest
