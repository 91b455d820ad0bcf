/*
 * Helpers shared by the configuration tests: a fixture that plays trace_ctrl on its own FIFO,
 * builders and readers of raw messages, a comparison of two stores that treats their one pointer
 * member as an index, and the mapping from an encoded item to store offsets through the catalogue
 * in expected_catalogue.h. Fixture text is parsed by enc::parse into lists. Each list becomes one
 * configuration message in the menu or internal form and is applied through
 * set_received_configuration. end_full_configuration then sends the closing message. Dumps of the
 * virtual-line records turn unexpected store contents into readable text.
 */
#include "conf_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/sandbox.h"

namespace conftest {

void TraceCtrlTest::SetUp() {
  OwnProcessId = IPC_MAIN_CTRL;
  init_messages();
  // Only trace_ctrl's queue is created; the test itself runs as main_ctrl.
  create_rcv_msg_queue(IPC_TRACE_CTRL);
}

void TraceCtrlTest::TearDown() {
  remove_rcv_msg_queue(IPC_TRACE_CTRL);
  deinit_messages();
}

LX_MSG_TYPE *TraceCtrlTest::take(int timeout_ms) {
  LX_MSG_TYPE *m = nullptr;
  // Any nonzero result, a timeout or an error, gives nullptr.
  if (rcv_msg_extended(IPC_TRACE_CTRL, &m, nullptr, timeout_ms) != 0) return nullptr;
  return m;
}

std::unique_ptr<ALL_CONF_TYPE> fresh_copy() { return std::unique_ptr<ALL_CONF_TYPE>(new ALL_CONF_TYPE()); }

uint8_t *bytes(ALL_CONF_TYPE *c) { return reinterpret_cast<uint8_t *>(c); }
const uint8_t *bytes(const ALL_CONF_TYPE *c) { return reinterpret_cast<const uint8_t *>(c); }

LX_MSG_TYPE *make_msg(uint16_t type, const std::vector<uint8_t> &body) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  // A null buffer from create_msg is returned as is, and an empty body copies nothing.
  if (m != nullptr && !body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

std::vector<uint8_t> body_of(const LX_MSG_TYPE *m) {
  return std::vector<uint8_t>(m->abBody, m->abBody + msg_body_length(m));
}

namespace {

// The selected profile as its index in a1tAccessProfile, -1 when none, so copies at different
// addresses compare equal.
long selected_index(const ALL_CONF_TYPE &c) {
  const ACCESS_PROFILE_TYPE *p = c.ptSelectedAccessProfile.get();
  return p == nullptr ? -1 : static_cast<long>(p - c.a1tAccessProfile);
}

}  // namespace

::testing::AssertionResult same_store(const ALL_CONF_TYPE &a, const ALL_CONF_TYPE &b) {
  // The pointer's bytes are skipped because each copy points into its own table; the selection is
  // compared afterwards by index.
  const std::size_t ptr_at = offsetof(ALL_CONF_TYPE, ptSelectedAccessProfile);
  const std::size_t ptr_end = ptr_at + sizeof a.ptSelectedAccessProfile;
  for (std::size_t i = 0; i < sizeof(ALL_CONF_TYPE); ++i) {
    if (i >= ptr_at && i < ptr_end) continue;
    if (bytes(&a)[i] != bytes(&b)[i])
      return ::testing::AssertionFailure() << "stores differ at byte " << i;
  }
  if (selected_index(a) != selected_index(b))
    return ::testing::AssertionFailure() << "selected access profile " << selected_index(a) << " / "
                                         << selected_index(b);
  return ::testing::AssertionSuccess();
}

// Takes the last catalogue entry with the item's id, starts at member + index * stride, and lays
// the bytes from at, or from the Sub's at for a selector. For id 57 sig 0 at index 1, base is
// member + 1028; bytes 0 and 1 land at base + 0 and base + 1, byte 2 at base + 527.
std::vector<std::size_t> payload_positions(const enc::Item &it) {
  std::vector<std::size_t> pos;
  const expect::Item *e = nullptr;
  for (const auto &x : expect::ITEMS)
    if (x.id == it.id) e = &x;
  // An id missing from the catalogue gives no positions.
  if (e == nullptr) return pos;
  const std::size_t base = e->member + std::size_t(it.index) * e->stride;
  if (!it.has_sig) {
    for (std::size_t k = 0; k < it.stored.size(); ++k) pos.push_back(base + e->at + k);
    return pos;
  }
  // An item whose id and sig match no Sub also gives no positions.
  for (const auto &s : expect::SUBS) {
    if (s.id != it.id || s.sig != it.sig) continue;
    for (std::size_t k = 0; k < it.stored.size(); ++k)
      pos.push_back(base + ((s.split_from != 0 && k >= s.split_from) ? s.split_at + (k - s.split_from) : s.at + k));
  }
  return pos;
}

std::string fixture(const std::string &name) {
  return testsupport::read_file(std::string(CONF_FIXTURE_DIR) + "/" + name);
}

uint8_t apply_in_two_holders(LX_MSG_TYPE *m, ALL_CONF_TYPE *a, ALL_CONF_TYPE *b) {
  const uint8_t n = set_received_configuration(IPC_MAIN_CTRL, m, a);
  const uint8_t n2 = set_received_configuration(IPC_PL_CTRL, m, b);
  // A mismatch is a non-fatal failure; the first holder's count is returned.
  EXPECT_EQ(n, n2) << "the second holder applied a different count";
  return n;
}

unsigned apply_lists(ALL_CONF_TYPE *c, const std::string &text, uint8_t own) {
  const bool menu = own == IPC_MAIN_CTRL;
  unsigned applied = 0;
  for (const auto &list : enc::parse(text)) {
    // main_ctrl gets the MC message type with the menu body; every other holder gets the CC type
    // with the internal body.
    LX_MSG_TYPE *m = make_msg(menu ? MSG_MC_CONFIGURATION : MSG_CC_CONFIGURATION, enc::list_body(list, menu));
    const uint8_t n = set_received_configuration(own, m, c);
    release_msg(&m);
    EXPECT_EQ(n, list.size()) << "list starting with: " << (list.empty() ? "" : list[0].line);
    applied += n;
  }
  return applied;
}

void end_full_configuration(ALL_CONF_TYPE *c, uint8_t own, uint8_t token) {
  LX_MSG_TYPE *m = make_msg(own == IPC_MAIN_CTRL ? MSG_MC_FULL_CONFIGURATION_SENT : MSG_CC_FULL_CONFIGURATION_SENT,
                            {token});
  // The closing message applies no items, so 0 is expected.
  EXPECT_EQ(set_received_configuration(own, m, c), 0);
  release_msg(&m);
}

namespace {

const expect::Sub *vl_sub(unsigned sig) {
  for (const auto &s : expect::SUBS)
    if (s.id == VIRTUAL_PROFILE_CONFIGURATION_ID && s.sig == sig) return &s;
  return nullptr;
}

}  // namespace

std::vector<uint8_t> vl_block(const ALL_CONF_TYPE &c, unsigned vl, unsigned sig) {
  const expect::Sub *s = vl_sub(sig);
  // The catalogue gives the virtual-line table 51 records, so lines run 0 to 50.
  if (s == nullptr || vl > 50) {
    ADD_FAILURE() << "no block " << sig << " of line " << vl;
    return {};
  }
  const uint8_t *p = bytes(&c) + offsetof(ALL_CONF_TYPE, a1tVirtualProfile) + vl * 751u + s->at;
  return std::vector<uint8_t>(p, p + s->length);
}

std::string hex_runs(const uint8_t *p, std::size_t n) {
  std::string out;
  char b[16];
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j < n && p[j] == p[i]) ++j;
    if (!out.empty()) out += ' ';
    // Runs shorter than four are written byte by byte: {0,0,0,0,0,7} gives "00*5 07", {1,1,1}
    // gives "01 01 01".
    if (j - i >= 4) {
      snprintf(b, sizeof b, "%02x*%zu", p[i], j - i);
      i = j;
    } else {
      snprintf(b, sizeof b, "%02x", p[i]);
      ++i;
    }
    out += b;
  }
  return out;
}

std::string dump_lines(const ALL_CONF_TYPE &c, unsigned first, unsigned last) {
  std::string out;
  for (unsigned vl = first; vl <= last; ++vl) {
    for (unsigned sig = 0; sig <= 22; ++sig) {
      if (vl_sub(sig) == nullptr) continue;
      const auto block = vl_block(c, vl, sig);
      bool zero = true;
      for (uint8_t x : block) zero = zero && x == 0;
      // All-zero blocks are left out, so the dump shows only what was set.
      if (zero) continue;
      out += "line " + std::to_string(vl) + " block " + std::to_string(sig) + ": " +
             hex_runs(block.data(), block.size()) + "\n";
    }
  }
  return out;
}

}  // namespace conftest
