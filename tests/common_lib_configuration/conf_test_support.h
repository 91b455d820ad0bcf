// Shared pieces of the configuration tests: fresh copies, messages, store comparison, and where
// an encoded item must land in the store by the item catalogue written out for the tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common_lib/configuration/source/configuration.h"
#include "expected_catalogue.h"
#include "item_encoder.h"
#include "support/sandbox.h"

namespace conftest {

// A test that plays trace_ctrl, where everything towards the menu goes: its real FIFO in a
// sandbox root of the test's own.
class TraceCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The next message trace_ctrl receives, or nullptr after timeout_ms.
  LX_MSG_TYPE *take(int timeout_ms = 1000);
  testsupport::TempRoot root;
};

// A zeroed copy, as a holder starts with.
std::unique_ptr<ALL_CONF_TYPE> fresh_copy();

uint8_t *bytes(ALL_CONF_TYPE *c);
const uint8_t *bytes(const ALL_CONF_TYPE *c);

// A message of the type with the body (create_msg's buffer); the caller releases it.
LX_MSG_TYPE *make_msg(uint16_t type, const std::vector<uint8_t> &body);
std::vector<uint8_t> body_of(const LX_MSG_TYPE *m);

// Two holders' copies are alike: every byte, the selected access profile as an index.
::testing::AssertionResult same_store(const ALL_CONF_TYPE &a, const ALL_CONF_TYPE &b);

// Store offsets of the item's payload bytes, from the catalogue written out for the tests.
std::vector<std::size_t> payload_positions(const enc::Item &it);

std::string fixture(const std::string &name);

// The fixtures that hold items of every form and every profile block: name, lists, least items.
struct WholeFixture {
  const char *name;
  std::size_t lists;
  unsigned min_items;
};
inline constexpr WholeFixture WHOLE_FIXTURES[] = {{"whole_list.txt", 2, 40}, {"profiles.txt", 4, 93}};

// Applies a menu-form message as main_ctrl to a, then the forwarded buffer as pl_ctrl to b; both
// must apply the same count. Returns that count.
uint8_t apply_in_two_holders(LX_MSG_TYPE *m, ALL_CONF_TYPE *a, ALL_CONF_TYPE *b);

// Applies the lists of a fixture text as the holder own does: main_ctrl gets the menu form, every
// other holder the internal form. Returns the items applied; a list not applied whole fails the test.
unsigned apply_lists(ALL_CONF_TYPE *c, const std::string &text, uint8_t own = IPC_IP_CTRL);
// The end of the full configuration for the holder own.
void end_full_configuration(ALL_CONF_TYPE *c, uint8_t own = IPC_IP_CTRL, uint8_t token = 0);

// A block of a virtual-line record, placed by the record's layout.
std::vector<uint8_t> vl_block(const ALL_CONF_TYPE &c, unsigned vl, unsigned sig);
// Bytes in hex, a run of four or more equal bytes as XX*N.
std::string hex_runs(const uint8_t *p, std::size_t n);
// Every block of lines first..last that is not all zero, one "line L block B: ..." per block.
std::string dump_lines(const ALL_CONF_TYPE &c, unsigned first = 20, unsigned last = 42);

}  // namespace conftest
