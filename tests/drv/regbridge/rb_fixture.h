// Common fixture: the register core on the host FPGA model, with checks that every test leaves
// no request allocated and takes its locks in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drv/regbridge/rb_core.h"
#include "sim/fpga_spi/host_spi.h"

using Bytes = std::vector<uint8_t>;

class RegbridgeTest : public ::testing::Test {
 protected:
  fpga_sim::HostEnv env;
  rb_dev* dev() { return &env.dev; }

  void TearDown() override {
    EXPECT_EQ(env.pending(), 0u) << "queued messages left";
    EXPECT_EQ(env.live_allocs(), 0u) << "requests not freed";
    EXPECT_TRUE(env.lock_faults.empty()) << env.lock_faults.front();
  }

  // MOSI bytes of every transfer of message `m`, in order.
  std::vector<Bytes> mosi_of(size_t m) const {
    std::vector<Bytes> out;
    for (const auto& x : env.wire.at(m)) out.push_back(x.mosi);
    return out;
  }
};
