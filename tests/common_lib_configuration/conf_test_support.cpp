#include "conf_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/sandbox.h"

namespace conftest {

std::unique_ptr<ALL_CONF_TYPE> fresh_copy() { return std::unique_ptr<ALL_CONF_TYPE>(new ALL_CONF_TYPE()); }

uint8_t *bytes(ALL_CONF_TYPE *c) { return reinterpret_cast<uint8_t *>(c); }
const uint8_t *bytes(const ALL_CONF_TYPE *c) { return reinterpret_cast<const uint8_t *>(c); }

LX_MSG_TYPE *make_msg(uint16_t type, const std::vector<uint8_t> &body) {
  LX_MSG_TYPE *m = create_msg(type, static_cast<uint16_t>(body.size()));
  if (m != nullptr && !body.empty()) memcpy(m->abBody, body.data(), body.size());
  return m;
}

std::vector<uint8_t> body_of(const LX_MSG_TYPE *m) {
  return std::vector<uint8_t>(m->abBody, m->abBody + msg_body_length(m));
}

namespace {

long selected_index(const ALL_CONF_TYPE &c) {
  const ACCESS_PROFILE_TYPE *p = c.ptSelectedAccessProfile.get();
  return p == nullptr ? -1 : static_cast<long>(p - c.a1tAccessProfile);
}

}  // namespace

::testing::AssertionResult same_store(const ALL_CONF_TYPE &a, const ALL_CONF_TYPE &b) {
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

std::vector<std::size_t> payload_positions(const enc::Item &it) {
  std::vector<std::size_t> pos;
  const expect::Item *e = nullptr;
  for (const auto &x : expect::ITEMS)
    if (x.id == it.id) e = &x;
  if (e == nullptr) return pos;
  const std::size_t base = e->member + std::size_t(it.index) * e->stride;
  if (!it.has_sig) {
    for (std::size_t k = 0; k < it.stored.size(); ++k) pos.push_back(base + e->at + k);
    return pos;
  }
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
  EXPECT_EQ(n, n2) << "the second holder applied a different count";
  return n;
}

}  // namespace conftest
