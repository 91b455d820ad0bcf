#include "hal/instances/hal_here.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/spawn.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/process/hal_states.h"
#include "kpeer/msg_text.h"
#include "main_ctrl_event/module_child.h"

namespace haltest {

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Received copy_of(const LX_MSG_TYPE *m) {
  const uint8_t *b = msg_bytes(m);
  return Received{std::vector<uint8_t>(b, b + m->wLength.get() + 4)};
}

constexpr uint8_t NEIGHBOURS[] = {IPC_TIMER, IPC_TEST_CTRL, IPC_PL_CTRL, IPC_TRACE_CTRL};

}  // namespace

Pred is(uint16_t type, int event) {
  return [type, event](const Received &r) { return r.type() == type && (event < 0 || r.at(15) == event); };
}

std::string HalHere::enter() { return menutest::enter_private_namespaces(); }

HalHere::HalHere(uint8_t module_type, const std::vector<std::pair<unsigned, uint8_t>> &device_record,
                 const std::vector<uint8_t> &more_queues) {
  testsupport::lay_out_root(root_.path());
  mkdir((root_ / "hw").c_str(), 0755);
  setenv("HWSTUB_LOG", (root_ / "hw/").c_str(), 1);
  setenv("APPCORE_COMMAND_LOG", (root_ / "commands.log").c_str(), 1);
  old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
  set_fixed_search_path();
  fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  const int fd = open((root_ / "hal.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);

  OwnProcessId = IPC_HAL_CTRL;
  init_messages();
  queues_.assign(std::begin(NEIGHBOURS), std::end(NEIGHBOURS));
  queues_.insert(queues_.end(), more_queues.begin(), more_queues.end());
  create_rcv_msg_queue(IPC_HAL_CTRL);
  for (uint8_t q : queues_) create_rcv_msg_queue(q);

  ptHalAllConf->tDeviceConfig.bModuleType = module_type;
  for (const auto &[at, value] : device_record) reinterpret_cast<uint8_t *>(&ptHalAllConf->tDeviceConfig)[at] = value;
  update_xmd_available_flags(ptHalAllConf);
  hw_init_dep_methods(ptHalHwDepMethods);
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  hal_new_state_machine();
  hal_goto(HAL_STATE_READY);
}

HalHere::~HalHere() {
  for (LX_MSG_TYPE *&m : held_) release_msg(&m);
  hw_killall();
  // What the controllers left running keep behind, as their stop would free it.
  for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) {
    HW_CTRL_TYPE *r = hw_board_record(i);
    if (r->pvHwSpecificMem != nullptr && r->tFuncs.fpStop != nullptr) r->tFuncs.fpStop(r, &r->tHwAttr, &r->pvHwSpecificMem);
  }
  hal_inst_exit();
  hal_free_state_machine();
  remove_rcv_msg_queue(IPC_HAL_CTRL);
  for (uint8_t q : queues_) remove_rcv_msg_queue(q);
  deinit_messages();
  fflush(stderr);
  dup2(saved_stderr_, STDERR_FILENO);
  close(saved_stderr_);
  setenv("PATH", old_path_.c_str(), 1);
  unsetenv("HWSTUB_LOG");
  unsetenv("APPCORE_COMMAND_LOG");
}

void HalHere::send(uint8_t from, uint16_t type, const std::vector<std::string> &words) {
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(type, words, &err);
  ASSERT_NE(m, nullptr) << err;
  m->tCtrl.eSender = from;
  ASSERT_GT(__snd_msg(IPC_HAL_CTRL, &m, 1), 0);
}

void HalHere::drain() {
  for (uint8_t q : queues_) {
    LX_MSG_TYPE *m = nullptr;
    while (rcv_msg_extended(q, &m, nullptr, 0) == 0 && m != nullptr) {
      got_[q].push_back(copy_of(m));
      used_[q].push_back(false);
      release_msg(&m);
    }
  }
}

void HalHere::dispatch(LX_MSG_TYPE *m) {
  handled.push_back(copy_of(m));
  ptMsg = m;
  hal_set_msg_context();
  hal_dispatch();
  release_msg(&ptMsg);
}

void HalHere::handle(LX_MSG_TYPE *m) {
  // As hal_ctrl's loop does: what a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  if (hold && hold(copy_of(m))) {
    held_.push_back(m);
    return;
  }
  dispatch(m);
}

void HalHere::release_held() {
  std::vector<LX_MSG_TYPE *> held;
  held.swap(held_);
  for (LX_MSG_TYPE *m : held) dispatch(m);
}

void HalHere::pump(int wait_ms) {
  drain();
  std::vector<int32_t> fds;
  for (uint8_t q : queues_) fds.push_back(get_proc_fifo_fd(q));
  fds.push_back(-1);
  LX_MSG_TYPE *m = nullptr;
  rcv_msg_extended(IPC_HAL_CTRL, &m, fds.data(), wait_ms);
  if (m != nullptr) handle(m);
  drain();
}

bool HalHere::until(uint8_t q, const Pred &pred, Received *out, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    std::vector<Received> &v = got_[q];
    std::vector<bool> &u = used_[q];
    for (size_t i = 0; i < v.size(); ++i) {
      if (u[i] || !pred(v[i])) continue;
      u[i] = true;
      if (out != nullptr) *out = v[i];
      return true;
    }
    const int64_t left = end - now_ms();
    if (left <= 0) return false;
    pump(static_cast<int>(left < 50 ? left : 50));
  }
}

bool HalHere::none_for(uint8_t q, const Pred &pred, int ms) { return !until(q, pred, nullptr, ms); }

bool HalHere::until_true(const std::function<bool()> &cond, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    if (now_ms() > end) return false;
    pump(20);
  }
}

bool HalHere::until_log(const std::string &text, int timeout_ms) {
  return until_true([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

std::vector<Received> HalHere::got(uint8_t q) const {
  const auto it = got_.find(q);
  return it != got_.end() ? it->second : std::vector<Received>{};
}

bool HalHere::take(uint8_t q, Received *out, int timeout_ms) {
  LX_MSG_TYPE *m = nullptr;
  if (rcv_msg_extended(q, &m, nullptr, timeout_ms) != 0 || m == nullptr) return false;
  *out = copy_of(m);
  release_msg(&m);
  return true;
}

bool HalHere::answer_power(uint8_t kind, uint8_t number, uint8_t on, Received *request) {
  Received req;
  const bool asked = until(
      IPC_TRACE_CTRL,
      [&](const Received &r) {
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

std::string HalHere::log() const {
  fflush(stderr);
  return testsupport::read_file(root_ / "hal.log");
}

std::string enter_with_veth(const std::string &name) {
  const std::string why = HalHere::enter();
  if (!why.empty()) return why;
  const int st = menutest::run_tool({"ip", "link", "add", name, "type", "veth", "peer", "name", name + "peer"});
  return st == 0 ? "" : "cannot add the veth " + name;
}

void expect_activated(const Received &r, uint8_t kind, uint8_t number, uint8_t module, uint32_t ipc,
                      const std::string &ifname) {
  EXPECT_EQ(r.at(15), 8);
  EXPECT_EQ(r.at(4), kind);
  for (size_t at : {5, 7, 11, 1968, 1969}) EXPECT_EQ(r.at(at), number) << "byte " << at;
  EXPECT_EQ(r.at(12), module);
  EXPECT_EQ(get_be32(&r.bytes[1970]), ipc);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[1974])), ifname);
}

std::string hw_log(const HalHere &hal, const std::string &program) {
  return testsupport::read_file(hal.root() / ("hw/" + program + ".log"));
}

std::vector<std::string> lines_with(const std::string &log, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace haltest
