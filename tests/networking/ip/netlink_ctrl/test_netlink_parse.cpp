// netlink_ctrl's reader in the test process, over the notifications of its seed corpus: what each
// kind of notification becomes.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "networking/ip/netlink_ctrl/netlink_ctrl.h"

namespace {

// One expected outcome per corpus file; entries with a result other than NETLINK_PARSE_ADDRESS set
// only file and result, and the remaining fields stay zero and are never checked.
struct Case {
  const char *file;
  NETLINK_PARSE_RESULT_TYPE result;
  int event, usable, kind, scope, state;
  // Lifetimes are compared as signed values, so -7 stands for 0xFFFFFFF9, the value the real
  // netlink test expects for infinite lifetimes.
  int32_t preferred, valid;
};

TEST(NetlinkParse, EachNotificationKind) {
  const Case cases[] = {
      {"new_global", NETLINK_PARSE_ADDRESS, 0, 1, 4, 14, 1, -7, -7},
      {"new_deprecated", NETLINK_PARSE_ADDRESS, 0, 1, 4, 14, 2, 0, 300},
      {"del_link_local", NETLINK_PARSE_ADDRESS, 1, 1, 2, 2, 1, -7, -7},
      // The kernel keeps the tentative bit beside the failure bit (0x48).
      {"dad_failed", NETLINK_PARSE_ADDRESS, 0, 0, 4, 14, 0, 0, 0},
      {"label_and_multicast", NETLINK_PARSE_ADDRESS, 0, 1, 1, 5, 1, -2, -2},
      {"ipv4_family", NETLINK_PARSE_BAD},
      {"short_address", NETLINK_PARSE_BAD},
      {"length_past_end", NETLINK_PARSE_BAD},
      {"link_message", NETLINK_PARSE_IGNORED},
      {"unknown_type", NETLINK_PARSE_UNKNOWN},
  };
  for (const Case &c : cases) {
    std::ifstream f(std::string(NETLINK_CORPUS) + "/" + c.file,
                    std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << c.file;
    // The bytes are copied into uint32_t words so the header is aligned; bytes.size()/4 + 1 words
    // always fit the file with zero padding, e.g. 30 bytes give 8 words (32 bytes).
    std::vector<uint32_t> buf(bytes.size() / 4 + 1, 0);
    memcpy(buf.data(), bytes.data(), bytes.size());
    NETLINK_ADDR_NOTE_TYPE n{};
    // Time stamp 9 is passed in and must come back unchanged in the record's dwTimeStamp.
    ASSERT_EQ(netlink_parse_addr(reinterpret_cast<const nlmsghdr *>(buf.data()), bytes.size(), 9, &n), c.result)
        << c.file;
    if (c.result != NETLINK_PARSE_ADDRESS) continue;
    EXPECT_EQ(n.bEvent, c.event) << c.file;
    EXPECT_EQ(n.tRec.bUsable, c.usable) << c.file;
    // The failure flag must agree with the record: unusable exactly when duplicate address
    // detection failed.
    EXPECT_EQ(n.boDadFailed, c.usable == 0) << c.file;
    EXPECT_EQ(n.tRec.bKind, c.kind) << c.file;
    EXPECT_EQ(n.tRec.bScope, c.scope) << c.file;
    EXPECT_EQ(n.tRec.bLifeState, c.state) << c.file;
    EXPECT_EQ(static_cast<int32_t>(n.tRec.dwPreferred.get()), c.preferred) << c.file;
    EXPECT_EQ(static_cast<int32_t>(n.tRec.dwValid.get()), c.valid) << c.file;
    EXPECT_EQ(n.tRec.bPrefixLen, 64) << c.file;
    EXPECT_EQ(n.tRec.dwTimeStamp.get(), 9u) << c.file;
  }
}

TEST(NetlinkParse, ScopesOfTheKernel) {
  // Pairs of kernel scope and expected scope; 100, not one of the kernel's named scopes, must give
  // 254.
  const std::pair<uint8_t, uint8_t> scopes[] = {{0, 14}, {200, 5}, {253, 2}, {254, 1}, {255, 15}, {100, 254}};
  for (const auto &[kernel, ours] : scopes) EXPECT_EQ(netlink_get_addr_scope(kernel), ours) << int(kernel);
}

}  // namespace
