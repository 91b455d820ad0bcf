/*
 * Runs sv_ctrl's handlers inside the test process. SetUp opens sv_ctrl's own queue plus the FIFOs
 * of the listed rows, swaps program starts for a recorder, initialises sv_ctrl and resets its
 * context. Tests build messages with msg or cc and pass them to deliver; deliver calls sv_handle,
 * then pump feeds back anything sv_ctrl queued to itself until the queue is empty. Afterwards take
 * drains a row's FIFO into Sent copies, which inds, line_requests and test_events filter by header
 * bytes. select_access and list_vl edit the live configuration and recompute its flags, so call
 * them before the messages that depend on them.
 */
#include "sv_fixture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/program_record.h"
#include "support/ctrl_failure.h"

namespace svtest {

std::vector<std::string> SvTest::relay_starts;

namespace {

// Replaces the real start: it stores argv[1] in relay_starts and returns 0 without creating any
// process.
pid_t record_start(const CTRL_PROCESS_TYPE *c) {
  SvTest::relay_starts.emplace_back(c->ppcArgv[1]);
  return 0;
}

}  // namespace

SV_CTX_TYPE SvTest::ctx;

void SvTest::SetUp() {
  relay_starts.clear();
  own.clear();
  // The row list fixes which FIFOs exist, so only those rows can be read back with take.
  here_ = std::make_unique<testsupport::ModuleHere>(IPC_SV_CTRL, std::initializer_list<uint8_t>{IPC_TIMER, IPC_VL_CTRL,
                                                                                                IPC_TEST_CTRL,
                                                                                                IPC_TRACE_CTRL,
                                                                                                IPC_DNS_CTRL,
                                                                                                IPC_IPV6E_CTRL,
                                                                                                IPC_DNSLOOKUP,
                                                                                                IPC_TR069_CTRL,
                                                                                                IPC_EXT_VOIP,
                                                                                                IPC_EXT_VOIP_SERVER,
                                                                                                IPC_QDX,
                                                                                                IPC_EXT_ZM_CLIENT},
                                                    "sv.log", true);
  // The starter is installed before sv_ctrl_init, so starts made from init onwards are recorded
  // too.
  program_set_starter(record_start);
  sv_ctrl_init();
  // The context is cleared after init, so no state carries over from an earlier test.
  ctx = SV_CTX_TYPE{};
  sv_select(ctx, 0);
  update_access_mode_flags(&conf());
}

void SvTest::TearDown() {
  // Putting back the default starter keeps the recorder from outliving the fixture.
  program_set_starter(nullptr);
  here_.reset();
}

LX_MSG_TYPE *SvTest::msg(uint16_t type, uint8_t sender, uint8_t slot, const std::vector<uint8_t> &body) {
  // The body's size becomes the message length; the receiver is always sv_ctrl, and an empty body
  // skips the copy.
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  m->tCtrl.bSvcId = slot;
  m->tCtrl.eSender = sender;
  m->tCtrl.eReceiver = IPC_SV_CTRL;
  if (!body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

void SvTest::deliver(LX_MSG_TYPE *m) {
  sv_handle(ctx, m);
  pump();
}

void SvTest::pump() {
  // A cap of 1000 turns endless self-messaging into a test failure instead of a hang.
  for (int n = 0; n < 1000; ++n) {
    LX_MSG_TYPE *m = here_->own_next(0);
    if (m == nullptr) return;
    const uint8_t *b = msg_bytes(m);
    // The bytes are copied before sv_handle, which takes ownership of the buffer.
    own.push_back(Sent{std::vector<uint8_t>(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m))});
    sv_handle(ctx, m);
  }
  ADD_FAILURE() << "sv_ctrl keeps sending itself messages";
}

void SvTest::cc(uint8_t sender, uint8_t slot, uint8_t event, uint8_t test, uint8_t vl, const std::vector<uint8_t> &u) {
  // The body is the event byte plus a zeroed union, and u fills the union from its start; so with
  // no u, every union byte is 0.
  std::vector<uint8_t> body(1 + CC_COMMON_UNION_SIZE, 0);
  body[0] = event;
  std::copy(u.begin(), u.end(), body.begin() + 1);
  LX_MSG_TYPE *m = msg(MSG_CC_COMMON, sender, slot, body);
  m->tCtrl.bTestId = test;
  m->tCtrl.bVlId = vl;
  deliver(m);
}

std::vector<uint8_t> SvTest::record(uint8_t vl) {
  std::vector<uint8_t> u(CC_COMMON_UNION_SIZE, 0);
  u[0] = vl;
  u[6] = 2;
  u[9] = 10;
  const std::string ifname = "eth0." + std::to_string(vl);
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return u;
}

void SvTest::line_up(uint8_t slot, uint8_t vl) { cc(IPC_VL_CTRL, slot, CC_EV_ACTIVATED, 0, vl, record(vl)); }

std::vector<Sent> SvTest::take(uint8_t row) {
  std::vector<Sent> out;
  for (;;) {
    LX_MSG_TYPE *m = nullptr;
    // Reading stops at the first failed receive or missing message, so an empty FIFO gives an
    // empty vector.
    if (rcv_msg_extended(row, &m, nullptr, 0) != 0 || m == nullptr) return out;
    Sent s;
    const uint8_t *b = msg_bytes(m);
    s.bytes.assign(b, b + LX_MSG_HEADER_SIZE + msg_body_length(m));
    out.push_back(std::move(s));
    release_msg(&m);
  }
}

std::vector<int> SvTest::inds(const std::vector<Sent> &menu, uint8_t slot) {
  std::vector<int> out;
  for (const Sent &s : menu) {
    // Header byte 4 is the class (2) and byte 5 the slot.
    if (s.is(MSG_MC_IND) && s.at(4) == 2 && s.at(5) == slot) out.push_back(s.event());
  }
  return out;
}

std::vector<std::pair<int, int>> SvTest::line_requests(const std::vector<Sent> &got) {
  std::vector<std::pair<int, int>> out;
  for (const Sent &s : got) {
    if (s.is(MSG_CC_COMMON)) out.emplace_back(s.event(), s.at(9));
  }
  return out;
}

std::vector<int> SvTest::test_events(const std::vector<Sent> &got, uint8_t test) {
  std::vector<int> out;
  for (const Sent &s : got) {
    if (s.at(7) != test) continue;
    if (s.is(MSG_CC_COMMON)) out.push_back(s.event());
    // The 100 offset keeps the two kinds apart: a MSG_CC_COMMON_INFO with event 3 becomes 103.
    if (s.is(MSG_CC_COMMON_INFO)) out.push_back(100 + s.event());
  }
  return out;
}

size_t SvTest::log_count(const std::string &text) const {
  const std::string l = log();
  size_t n = 0;
  // Counts non-overlapping occurrences, not lines: each search resumes after the previous match.
  for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
  return n;
}

void SvTest::select_access(uint8_t access, uint8_t mode) {
  ALL_CONF_TYPE &c = conf();
  // Profile 3 is the same access profile the end-to-end menu selects.
  c.bAccessProfileI = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[3]);
  c.a1tAccessProfile[3].bAccess = access;
  c.a1tAccessProfile[3].tSettings.bMode = mode;
  c.a1tAccessProfile[3].tSettings.bIpProfileIndex = 0;
  update_access_mode_flags(&c);
  update_configured_vl_flags(&c);
}

void SvTest::list_vl(uint8_t block, uint8_t vl) {
  // A block is a run of (line, in-use) byte pairs inside IP profile 0. The VL goes into the first
  // free pair; when every pair is in use, the block is left unchanged.
  uint8_t *pairs = reinterpret_cast<uint8_t *>(&conf().a1tIpProfile[0]) + SV_LINE_BLOCK_AT + SV_LINE_BLOCK_SIZE * block;
  for (std::size_t p = 0; p < SV_LINE_BLOCK_PAIRS; ++p) {
    if (pairs[2 * p + 1] != 0) continue;
    pairs[2 * p] = vl;
    pairs[2 * p + 1] = 1;
    break;
  }
  update_configured_vl_flags(&conf());
}

std::string failure_text(const CTRL_PROCESS_TYPE &c, CTRL_PROCESS_FAILURE_TYPE where) {
  return testsupport::ctrl_failure_line(c, where);
}

testing::AssertionResult failure_says(const CTRL_PROCESS_TYPE &c, CTRL_PROCESS_FAILURE_TYPE where,
                                      const std::string &text) {
  const std::string line = failure_text(c, where);
  if (line.find(text) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the failure's line \"" << line << "\" lacks \"" << text << "\"";
}

std::vector<SystemError> system_errors(const std::vector<Sent> &menu) {
  std::vector<SystemError> out;
  for (const Sent &m : menu) {
    if (!m.is(MSG_MC_SYSTEM_ERROR)) continue;
    // The text starts at byte 17 and is bounded by the message's length, so a missing terminator
    // cannot read past the end.
    const std::string text(reinterpret_cast<const char *>(&m.bytes[17]), strnlen(reinterpret_cast<const char *>(&m.bytes[17]), m.bytes.size() - 17));
    // "<board> - caller <file>:<line>"
    const size_t caller = text.find("caller ");
    const size_t colon = text.rfind(':');
    // Until parsed, line stays -1 and file holds the whole text. For "b - caller sv.c:42", file
    // becomes "sv.c" and line becomes 42.
    SystemError e{m.at(15), -1, text};
    if (caller != std::string::npos && colon != std::string::npos && colon > caller) {
      e.file = text.substr(caller + 7, colon - caller - 7);
      e.line = atoi(text.c_str() + colon + 1);
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace svtest
