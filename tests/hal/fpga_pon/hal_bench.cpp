#include "hal/fpga_pon/hal_bench.h"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kerdosem/source/messages.h"
#include "kerdosem_runtime/appcore_run.h"

namespace halbench {

namespace {

constexpr uint8_t KIND_LINE = 0, KIND_TEST = 3;
constexpr int ANSWER_MS = 20000;

unsigned field(const std::string &line, const std::string &key) {
  const auto p = line.find(" " + key + "=");
  return p == std::string::npos ? 0 : static_cast<unsigned>(strtoul(line.c_str() + p + key.size() + 2, nullptr, 10));
}

// "from=name(13)": the number in the parentheses.
unsigned queue_field(const std::string &line, const std::string &key) {
  const auto p = line.find(" " + key + "=");
  if (p == std::string::npos) return 0;
  const auto paren = line.find('(', p);
  return paren == std::string::npos ? 0 : static_cast<unsigned>(strtoul(line.c_str() + paren + 1, nullptr, 10));
}

// One line of hwstub's log: kpeer's form of the message ("RX NAME(id) len=.. class=.. ... from=..(n)
// to=..(n) body[n]=hex+k*00"), then " by=prog/q".
bool parse_stub_line(const std::string &line, StubMsg *m) {
  if (line.rfind("RX ", 0) != 0 && line.rfind("TX ", 0) != 0) return false;
  const auto by = line.rfind(" by=");
  const auto slash = by == std::string::npos ? std::string::npos : line.find('/', by);
  menutest::RxMessage rx;
  if (slash == std::string::npos || !menutest::parse_rx("RX " + line.substr(3, by - 3), &rx)) return false;
  m->rx = line[0] == 'R';
  m->q = static_cast<unsigned>(strtoul(line.c_str() + slash + 1, nullptr, 10));
  const unsigned len = field(line, "len");
  m->bytes.assign(len + 4, 0);
  std::copy(rx.header.begin(), rx.header.end(), m->bytes.begin());
  put_be16(&m->bytes[0], static_cast<uint16_t>(rx.type));
  put_be16(&m->bytes[2], static_cast<uint16_t>(len));
  m->bytes[13] = static_cast<uint8_t>(queue_field(line, "from"));
  m->bytes[14] = static_cast<uint8_t>(queue_field(line, "to"));
  for (size_t i = 0; i < rx.body.size() && 15 + i < m->bytes.size(); ++i) m->bytes[15 + i] = rx.body[i];
  return true;
}

int run(const std::vector<std::string> &argv) { return menutest::run_tool(argv, 10000); }

// The FPGA's VLAN base interface and a test interface, each a veth pair, up.
std::string make_interfaces() {
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return std::string("cannot mount sysfs: ") + strerror(errno);
  for (const char *name : {"eth0_2", "tst0"}) {
    const std::string peer = std::string(name) + "p";
    if (run({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}) != 0) {
      return std::string("cannot make the veth pair ") + name;
    }
    run({"ip", "link", "set", name, "up"});
    run({"ip", "link", "set", peer, "up"});
  }
  return "";
}

}  // namespace

uint32_t StubMsg::be32(size_t offset) const { return offset + 4 <= bytes.size() ? get_be32(&bytes[offset]) : 0; }

bool StubMsg::hw(uint8_t ev) const { return type() == MSG_CE_HW_COMMON && event() == ev; }

bool StubMsg::steering() const { return type() == MSG_CE_HAL_COMMON || type() == MSG_CE_CMD; }

std::string hold_answers(const std::string &who, const std::string &on, int times) {
  const std::string count = times >= 0 ? " times=" + std::to_string(times) : "";
  return who + count + " on=" + on + " hold\n" + who + " on=MSG_CE_CMD release\n";
}

std::string backend_name(Backend b) { return b == Backend::HalAlone ? "HalCtrlAlone" : "Appcore"; }

Bench::Bench(const Options &o) : options_(o) {
  unavailable_ = menutest::enter_private_namespaces();
  if (unavailable_.empty()) unavailable_ = make_interfaces();
  if (!unavailable_.empty()) return;
  setenv("HWSTUB_LOG", path("hw.log").c_str(), 1);
  if (o.script.empty()) {
    unsetenv("HWSTUB_SCRIPT");
  } else {
    std::ofstream(path("hw.script")) << o.script;
    setenv("HWSTUB_SCRIPT", path("hw.script").c_str(), 1);
  }
  if (o.backend == Backend::Appcore) setenv("APPCORE_OUTSIDE_ROWS", "trace_ctrl,pl_ctrl,test_ctrl,drv_comm,ext_zm_client,bridge", 1);
  // AppcoreRun lays out the root itself.
  if (o.backend == Backend::HalAlone && !testsupport::lay_out_root(root_.path())) {
    failure_ = "cannot lay out the sandbox root";
    return;
  }
  trace_ = std::make_unique<menuside::Peer>("trace_ctrl", path("trace.raw"));
  pl_ = std::make_unique<menuside::Peer>("pl_ctrl", path("pl.raw"));
  test_ = std::make_unique<menuside::Peer>("test_ctrl", path("test.raw"));
  observer_ = std::make_unique<menuside::Peer>("ext_zm_client", path("observer.raw"));
  bridge_ = std::make_unique<menuside::Peer>("bridge", path("bridge.raw"));
  if (o.backend == Backend::HalAlone) {
    const halalone::Setup setup = o.setup;
    alone_ = std::make_unique<menutest::ModuleChild>(
        std::vector<menutest::ModuleRow>{{IPC_HAL_CTRL, halalone::hal_alone_main}}, path("hal.log"),
        [setup] { halalone::prepare(setup); });
    if (!alone_->wait_log("HAL_ALONE: ready", 15000)) {
      failure_ = "hal_ctrl did not start: " + hal_log();
      return;
    }
  } else {
    app_ = std::make_unique<runtimetest::AppcoreRun>(root_.path());
    if (!app_->wait_started()) {
      failure_ = "appcore did not start: " + hal_log();
      return;
    }
  }
  // The board's module in the device record (byte 43 of the record), then the full configuration.
  send("pl_ctrl", "MSG_CC_DEVICE_CONFIG", {"class=5", "len=185", "u8@58=" + std::to_string(o.setup.module_type)});
  send("pl_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
  if (!trace_->wait([](const menuside::Received &r) { return r.type() == MSG_MC_FULL_CONFIGURATION_SET; }, nullptr,
                    ANSWER_MS)) {
    failure_ = "hal_ctrl did not take the configuration: " + hal_log();
    return;
  }
  if (alone_ != nullptr && !o.setup.callers.empty() && !alone_->wait_log("HAL_ALONE: callers in place", ANSWER_MS)) {
    failure_ = "the callers are not in place: " + hal_log();
  }
}

Bench::~Bench() {
  alone_.reset();
  app_.reset();
  unsetenv("APPCORE_OUTSIDE_ROWS");
  unsetenv("HWSTUB_LOG");
  unsetenv("HWSTUB_SCRIPT");
}

void Bench::send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
  std::vector<std::string> argv = {testsupport::build_path("sim/kpeer/kpeer"), "--as", from, "--no-queue", "send",
                                   "hal_ctrl", type};
  argv.insert(argv.end(), words.begin(), words.end());
  EXPECT_EQ(menutest::run_tool(argv, 10000), 0) << type;
}

void Bench::release(const std::string &program_row) {
  EXPECT_EQ(menutest::run_tool({testsupport::build_path("sim/kpeer/kpeer"), "--as", "hal_ctrl", "--no-queue", "send",
                                program_row, "MSG_CE_CMD", "class=0", "len=27"},
                               10000),
            0);
}

void Bench::data_path(uint8_t test, bool on, uint32_t line, uint16_t vlan, const std::string &ifname) {
  send("test_ctrl", "MSG_CC_TEST_COMMON",
       {"class=3", "test=" + std::to_string(test), "len=39", "ev=1", "be32@16=" + std::to_string(on ? 1 : 0),
        "str@20=" + ifname, "be32@40=" + std::to_string(line), "be16@52=" + std::to_string(vlan)});
}

// The instances ask the menu for the module's power first; the menu's answer comes back.
bool Bench::answer_power(uint8_t kind, uint8_t number) {
  menuside::Received req;
  const bool asked = trace_->wait(
      [&](const menuside::Received &r) {
        return r.type() == MSG_MC_XMD_POWER_REQ && r.at(18) == kind && r.at(19) == number;
      },
      &req, ANSWER_MS);
  if (!asked) return false;
  send("main_ctrl", "MSG_MC_XMD_POWER_CONF",
       {"class=4", "len=5", "u8@15=" + std::to_string(req.at(15)), "u8@16=" + std::to_string(req.at(16)), "u8@17=14",
        "u8@18=" + std::to_string(kind), "u8@19=" + std::to_string(number)});
  return true;
}

bool Bench::cc_common(const std::string &from, uint8_t kind, uint8_t number, uint8_t type, uint8_t event) {
  std::vector<std::string> words = {"class=" + std::to_string(kind), "len=1986", "ev=" + std::to_string(event)};
  if (kind == KIND_LINE) {
    words.push_back("pl=" + std::to_string(number));
    words.push_back("inst=" + std::to_string(number));
  } else {
    words.push_back("test=" + std::to_string(number));
    words.push_back("inst=" + std::to_string(type));
  }
  send(from, "MSG_CC_COMMON", words);
  if (!answer_power(kind, number)) return false;
  menuside::Peer &requester = kind == KIND_LINE ? *pl_ : *test_;
  const size_t at = kind == KIND_LINE ? 11 : 7;
  return requester.wait(
      [&](const menuside::Received &r) {
        return r.type() == MSG_CC_COMMON && r.at(15) == event + 1 && r.at(4) == kind && r.at(at) == number;
      },
      nullptr, ANSWER_MS);
}

bool Bench::activate_line(uint8_t line) { return cc_common("pl_ctrl", KIND_LINE, line, 0, 7); }
bool Bench::deactivate_line(uint8_t line) { return cc_common("pl_ctrl", KIND_LINE, line, 0, 9); }
bool Bench::activate_test(uint8_t number, uint8_t type) { return cc_common("test_ctrl", KIND_TEST, number, type, 7); }
bool Bench::deactivate_test(uint8_t number) { return cc_common("test_ctrl", KIND_TEST, number, 0, 9); }

std::vector<StubMsg> Bench::stub_log() const {
  std::vector<StubMsg> out;
  std::istringstream in(testsupport::read_file(path("hw.log")));
  std::string line;
  while (std::getline(in, line)) {
    StubMsg m;
    if (parse_stub_line(line, &m)) out.push_back(std::move(m));
  }
  return out;
}

bool Bench::next_stub(const std::function<bool(const StubMsg &)> &pred, StubMsg *out, int timeout_ms) {
  return menuside::wait_until(
      [&] {
        const std::vector<StubMsg> all = stub_log();
        for (; stub_taken_ < all.size(); ++stub_taken_) {
          if (!pred(all[stub_taken_])) continue;
          if (out != nullptr) *out = all[stub_taken_];
          ++stub_taken_;
          return true;
        }
        return false;
      },
      timeout_ms);
}

bool Bench::next_rx(unsigned q, StubMsg *out, int timeout_ms) {
  return next_stub([q](const StubMsg &m) { return m.rx && m.q == q && !m.steering(); }, out, timeout_ms);
}

std::vector<std::string> Bench::take_received(size_t n, std::vector<StubMsg> *msgs, int timeout_ms) {
  std::vector<std::string> out;
  if (msgs != nullptr) msgs->clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    StubMsg m;
    if (left <= 0 || !next_stub([](const StubMsg &x) { return x.rx && !x.steering(); }, &m, left)) break;
    std::string step = std::to_string(m.q) + ":";
    if (m.type() != MSG_CE_HW_COMMON) step += std::to_string(m.type()) + "/";
    out.push_back(step + std::to_string(m.event()));
    if (msgs != nullptr) msgs->push_back(std::move(m));
  }
  return out;
}

std::string Bench::hal_log() const {
  if (alone_ != nullptr) return alone_->log();
  if (app_ != nullptr) return app_->err();
  return "";
}

bool Bench::wait_hal_log(const std::string &text, int timeout_ms) const {
  return menuside::wait_until([&] { return hal_log().find(text) != std::string::npos; }, timeout_ms);
}

bool hw_answer(menuside::Peer &peer, uint8_t event, uint32_t receiver, menuside::Received *out, int timeout_ms) {
  return peer.wait(
      [&](const menuside::Received &r) {
        return r.type() == MSG_CE_HW_COMMON && r.at(15) == event && get_be32(&r.bytes[20]) == receiver;
      },
      out, timeout_ms);
}

bool line_message(menuside::Peer &peer, uint16_t type, uint8_t event, uint8_t line, menuside::Received *out,
                  int timeout_ms) {
  return peer.wait([&](const menuside::Received &r) { return r.type() == type && r.at(15) == event && r.at(11) == line; },
                   out, timeout_ms);
}

}  // namespace halbench
