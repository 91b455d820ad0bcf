/*
 * Builds the configuration bodies hal_ctrl receives and drives the DslLine process tests around
 * it. device_record_body and configuration_list_body lay out the bodies in internal form;
 * apply_configuration hands them straight to a configuration copy, while configure sends the same
 * bodies as text-built messages from pl_ctrl's row and waits for the full-configuration answer.
 * start must run first: send and every query use the topology t without checking it, except
 * hal_log. The queries read what the peers, the menu or trace_ctrl, and the stubs' shared log have
 * gathered so far.
 */
#include "hal/dsl/dsl_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common_lib/configuration/source/configuration.h"
#include "common_lib/configuration/source/predicates.h"
#include "hal/process/hal_ctrl.h"
#include "kpeer/msg_text.h"
#include "support/in_process.h"

namespace dsltest {

namespace {

// Message class of both configuration messages, the same as the "class=5" word that configure and
// device_record send.
constexpr uint8_t CONFIG_CLASS = 5;
constexpr uint16_t DEVICE_RECORD_SIZE = 185;
// Offsets into the 185-byte device record; every other byte stays zero.
constexpr unsigned DEVICE_MODULE_AT = 43, DEVICE_EDITION_AT = 61;
constexpr uint16_t ACCESS_PROFILE_ITEM = 69, ACCESS_SELECTED_ITEM = 70, HW_BASIS_ITEM = 88;
constexpr uint8_t FULL_CONFIGURATION_TOKEN = 0x5A;

// Big-endian, high byte first: 0x0102 becomes 01 02.
void put16(std::vector<uint8_t> *v, uint16_t x) {
  v->push_back(static_cast<uint8_t>(x >> 8));
  v->push_back(static_cast<uint8_t>(x));
}

// One item: u16 id, [u16 index, u16 sub-item], the value.
std::vector<uint8_t> item(uint16_t id, std::initializer_list<uint16_t> words, const uint8_t *value, size_t n) {
  // Example: item(69, {7, 1}, r + 1, 19) gives 2 + 2 + 2 + 19 = 25 bytes.
  std::vector<uint8_t> v;
  put16(&v, id);
  for (uint16_t w : words) put16(&v, w);
  v.insert(v.end(), value, value + n);
  return v;
}

// A configuration list as main_ctrl passes it down the chain: count, sender, instance, sequence.
std::vector<uint8_t> list_body(const std::vector<std::vector<uint8_t>> &items) {
  // Five header bytes: the item count cut to a byte, IPC_MAIN_CTRL, instance 0, then the u16
  // sequence 1.
  std::vector<uint8_t> b = {static_cast<uint8_t>(items.size()), IPC_MAIN_CTRL, 0};
  put16(&b, 1);
  for (const auto &i : items) b.insert(b.end(), i.begin(), i.end());
  return b;
}

// A msgtext word that places the bytes at message offset `at`; these callers use 15, the first
// body byte as activate and the queries read it.
std::string hexword(size_t at, const std::vector<uint8_t> &bytes) {
  return "hex@" + std::to_string(at) + "=" + testsupport::hex(bytes);
}

}  // namespace

std::vector<uint8_t> device_record_body(uint8_t module, uint8_t edition) {
  std::vector<uint8_t> rec(DEVICE_RECORD_SIZE, 0);
  rec[DEVICE_MODULE_AT] = module;
  rec[DEVICE_EDITION_AT] = edition;
  return rec;
}

// Only bytes 0..207 of the 290-byte profile are sent, split 1 + 19 + 188 over sub-items 0, 1 and
// 2; the hardware basis carries only byte 1.
std::vector<uint8_t> configuration_list_body(const Config &c) {
  const uint8_t *r = c.access.data();
  const uint8_t hw_basis[6] = {0, c.hw_basis_1, 0, 0, 0, 0};
  // The access type first: the physical settings are stored as the record's access type says.
  return list_body({item(ACCESS_PROFILE_ITEM, {c.profile_index, 0}, r, 1),
                    item(ACCESS_PROFILE_ITEM, {c.profile_index, 1}, r + 1, 19),
                    item(ACCESS_PROFILE_ITEM, {c.profile_index, 2}, r + 20, 188),
                    item(ACCESS_SELECTED_ITEM, {}, &c.profile_index, 1), item(HW_BASIS_ITEM, {}, hw_basis, 6)});
}

void apply_configuration(const Config &c, ALL_CONF_TYPE *copy) {
  // The device record is applied before the list, and each message is released right after
  // set_received_configuration returns.
  const std::pair<uint16_t, std::vector<uint8_t>> messages[] = {
      {MSG_CC_DEVICE_CONFIG, device_record_body(c.module, c.edition)},
      {MSG_CC_CONFIGURATION, configuration_list_body(c)}};
  for (const auto &[type, body] : messages) {
    LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
    m->tCtrl.bMsgTypeId = CONFIG_CLASS;
    memcpy(m->abBody, body.data(), body.size());
    set_received_configuration(IPC_HAL_CTRL, m, copy);
    release_msg(&m);
  }
  // The module flags are derived only once both parts are in the copy.
  update_xmd_available_flags(copy);
}

AccessProfile profile(std::initializer_list<std::pair<unsigned, uint8_t>> bytes) {
  AccessProfile r{};
  // std::array::at throws std::out_of_range for n of 290 or more.
  for (const auto &[n, v] : bytes) r.at(n) = v;
  return r;
}

std::vector<uint8_t> unhex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  // Anything but a hex digit is skipped, so "0x12" keeps the digits "012".
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  // A lone last digit is dropped: "012" gives the single byte 0x01.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

void DslLine::SetUp() {
  // Skipping in SetUp means the test body never runs.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces of its own";
}

// Ends the topology and its processes before the fixture's peer pointers become dangling.
void DslLine::TearDown() { t.reset(); }

void DslLine::start(HalKind kind, const std::string &stub_script) {
  kind_ = kind;
  testsupport::Spec spec;
  spec.kpeers = {"pl_ctrl", "bridge", "if_ctrl", "if_ctrl_base_main"};
  // Harness: hal_ctrl's own process is the only row, in the test's own table, and trace_ctrl is
  // added as a peer so the test can play the menu; trace is set only in this case.
  if (kind == HalKind::Harness) {
    spec.kpeers.push_back("trace_ctrl");
    spec.rows = {"hal_ctrl"};
    spec.in_process = testsupport::own_table({{IPC_HAL_CTRL, hal_msg_eval}});
  } else {
    spec.rows = testsupport::kAllRows;
    // The menu answers the module power requests.
    spec.menu = "auto-answer on\n";
  }
  // veths must already be filled, since the spec copies it here.
  spec.hwstub = stub_script;
  spec.net.own = true;
  spec.net.veths = veths;
  t = std::make_unique<testsupport::Topology>(spec);
  pl = &t->peer("pl_ctrl");
  bridge = &t->peer("bridge");
  if_ctrl = &t->peer("if_ctrl");
  if_base = &t->peer("if_ctrl_base_main");
  if (kind == HalKind::Harness) trace = &t->peer("trace_ctrl");
}

void DslLine::send(const std::string &from, uint16_t type, const std::vector<std::string> &words) {
  std::string err;
  LX_MSG_TYPE *m = msgtext::build(type, words, &err);
  ASSERT_NE(m, nullptr) << err;
  // The sender field is set to match the row the message is queued from.
  m->tCtrl.eSender = static_cast<uint8_t>(msgtext::parse_ipc(from));
  t->send(from, "hal_ctrl", m);
}

void DslLine::device_record(uint8_t module, uint8_t edition) {
  send("pl_ctrl", MSG_CC_DEVICE_CONFIG, {"class=5", "len=185", hexword(15, device_record_body(module, edition))});
}

void DslLine::configure(const Config &c) {
  device_record(c.module, c.edition);
  send("pl_ctrl", MSG_CC_CONFIGURATION, {"class=5", hexword(15, configuration_list_body(c))});
  // In a helper that returns void, an ASSERT failure only leaves configure; the test goes on, with
  // the failure recorded.
  send("pl_ctrl", MSG_CC_FULL_CONFIGURATION_SENT,
       {"class=5", "len=1", "ev=" + std::to_string(FULL_CONFIGURATION_TOKEN)});
  if (kind_ == HalKind::Harness) {
    ASSERT_TRUE(trace->expect_next("MSG_MC_FULL_CONFIGURATION_SET", nullptr, WAIT_MS)) << hal_log();
  } else {
    ASSERT_TRUE(t->menu().take_rx("MSG_MC_FULL_CONFIGURATION_SET", nullptr, WAIT_MS)) << hal_log();
  }
}

Msg DslLine::activate(uint8_t line) {
  send("pl_ctrl", MSG_CC_COMMON, {"class=0", "pl=" + std::to_string(line), "len=1986", "ev=7"});
  Msg r;
  if (kind_ == HalKind::Harness) {
    // The menu confirms the module power with the request's own bytes, through main_ctrl.
    Msg power;
    // Waits for a power request whose bytes 16, 18 and 19 are 1, HW_INST_PL and the line, then
    // echoes its body bytes 15..19 back as main_ctrl's confirmation.
    EXPECT_TRUE(trace->expect_next(
        [&](const Msg &m) {
          return m.type() == MSG_MC_XMD_POWER_REQ && m.at(16) == 1 && m.at(18) == HW_INST_PL && m.at(19) == line;
        },
        &power, WAIT_MS))
        << hal_log();
    const std::vector<uint8_t> body = {power.at(15), power.at(16), power.at(17), power.at(18), power.at(19)};
    send("main_ctrl", MSG_MC_XMD_POWER_CONF, {"class=4", "len=5", "hex@15=" + testsupport::hex(body)});
  }
  // EXPECT rather than ASSERT: on a timeout the returned Msg stays default-constructed.
  EXPECT_TRUE(pl->expect_next(
      [&](const Msg &m) { return m.type() == MSG_CC_COMMON && m.at(15) == 8 && m.at(11) == line; }, &r, WAIT_MS))
      << hal_log() << stub_log();
  return r;
}

void DslLine::line_request(uint8_t line, uint8_t event, const std::vector<std::string> &words) {
  std::vector<std::string> w = {"class=0", "pl=" + std::to_string(line), "len=295", "ev=" + std::to_string(event)};
  w.insert(w.end(), words.begin(), words.end());
  send("pl_ctrl", MSG_CE_PL_XDSL_REQ, w);
}

std::string DslLine::stub_log() const { return t->hw_log(); }

std::vector<Msg> DslLine::stub_messages(const std::string &direction, const std::string &program) const {
  std::vector<Msg> out;
  for (testsupport::HwMsg &h : t->hw_messages()) {
    // Any direction other than "RX" selects the messages the program sent.
    if (h.rx == (direction == "RX") && h.program == program) out.push_back(std::move(h.msg));
  }
  return out;
}

bool DslLine::wait_stub_rx(const std::string &program, uint16_t type, int event, size_t n, int timeout_ms) {
  return wait_until(
      [&] {
        size_t k = 0;
        for (const auto &m : stub_messages("RX", program)) {
          // A negative event matches every message of the type; otherwise a message with an empty
          // body never counts.
          if (m.type() == type && (event < 0 || (!m.body.empty() && m.body[0] == event))) ++k;
        }
        return k >= n;
      },
      timeout_ms);
}

std::vector<Relay> DslLine::relays() {
  std::vector<Relay> out;
  if (kind_ == HalKind::Harness) {
    for (const auto &m : trace->received()) {
      if (m.type() == MSG_MC_RELAY_REQ) out.push_back({m.at(15), m.at(16)});
    }
    return out;
  }
  // In appcore the requests are read from the menu's received frames, kept only when their body
  // has exactly the two bytes.
  for (const testsupport::Frame &f : t->menu().frames()) {
    if (f.dir == "RX" && f.name == "MSG_MC_RELAY_REQ" && f.body.size() == 2) out.push_back({f.b(0), f.b(1)});
  }
  return out;
}

std::vector<Relay> DslLine::relays(const std::vector<Relay> &expected) {
  // The list is returned even when the wait ran out, so the caller's comparison shows what came.
  wait_until([&] { return relays() == expected; }, WAIT_MS);
  return relays();
}

std::vector<std::string> DslLine::portpins() const {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_file(t->path("var/log/portpins.log")));
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    // Each log line's text after its first space; a line without a space is skipped.
    if (sp != std::string::npos) out.push_back(line.substr(sp + 1));
  }
  return out;
}

std::vector<uint8_t> DslLine::indications(uint8_t line) {
  std::vector<uint8_t> out;
  for (const auto &m : pl->received()) {
    // Byte 11 holds the line and byte 15 the indication type.
    if (m.type() == MSG_CE_PL_XDSL_IND && m.at(11) == line) out.push_back(m.at(15));
  }
  return out;
}

// Returns an empty string when start has not run.
std::string DslLine::hal_log() const { return t ? t->log() : std::string(); }

bool DslLine::wait_hal_log(const std::string &text, int timeout_ms) {
  return wait_until([&] { return hal_log().find(text) != std::string::npos; }, timeout_ms);
}

}  // namespace dsltest
