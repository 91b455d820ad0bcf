/*
 * Builds the checks that hal_ctrl's tests share: a predicate on message type and event byte, the
 * field checks of an instance's activation report, and a filter that keeps a log's lines by their
 * leading text.
 */
#include "hal/hal_checks.h"

#include <gtest/gtest.h>

#include <sstream>

namespace haltest {

testsupport::Match is(uint16_t type, int event) {
  return [type, event](const Msg &r) { return r.type() == type && (event < 0 || r.at(15) == event); };
}

void expect_activated(const Msg &r, uint8_t kind, uint8_t number, uint8_t module, uint32_t ipc,
                      const std::string &ifname) {
  EXPECT_EQ(r.at(15), 8);
  EXPECT_EQ(r.at(4), kind);
  for (size_t at : {5, 7, 11, 1968, 1969}) EXPECT_EQ(r.at(at), number) << "byte " << at;
  EXPECT_EQ(r.at(12), module);
  EXPECT_EQ(r.be32(1970), ipc);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[1974])), ifname);
}

std::vector<std::string> lines_with(const std::string &log, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // rfind from position 0 can only match at the start, so only lines beginning with prefix are
    // kept; an empty prefix keeps every line.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace haltest
