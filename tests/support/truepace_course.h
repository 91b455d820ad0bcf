// The course of a truepace test (type 35) as the menu sees it, for the tests that run it in the real
// appcore: each change of the run's stage from the first throughput run on (record 142, noted as
// 1420 + stage), each record 150 (noted as 150) and the count of the result records 143.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TruepaceCourse {
  std::vector<int> flow;
  size_t results = 0;
};

// The course of the records (each a body from its record id on); every record 150 must name the
// port and every record 143 (83 bytes) carry the path MTU.
inline testing::AssertionResult truepace_course(const std::vector<std::vector<uint8_t>> &recs, uint16_t port,
                                                uint16_t mtu, TruepaceCourse *out) {
  int stage = -1;
  for (const std::vector<uint8_t> &r : recs) {
    if (r.empty()) continue;
    if (r[0] == 150) {
      out->flow.push_back(150);
      if (r.size() < 3 || (r[1] | r[2] << 8) != port) return testing::AssertionFailure() << "record 150 not port " << port;
    } else if (r[0] == 142 && r.size() == 6 && r[1] >= 3 && r[1] != stage) {
      stage = r[1];
      out->flow.push_back(1420 + stage);
    } else if (r[0] == 143) {
      ++out->results;
      if (r.size() != 83u || (r[24 - 15] | r[25 - 15] << 8) != mtu) {
        return testing::AssertionFailure() << "record 143 without the path MTU " << mtu;
      }
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace testsupport
