// The loop program's frame changes by layer code, on frames built byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "hwstub/hwstub_loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Destination MAC 11.., source 22.., optional VLAN tag, then IPv4 10.0.0.1 -> 10.0.0.2 UDP 1000 -> 2000.
Bytes udp_frame(bool vlan) {
  Bytes f = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  if (vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x07});
  f.insert(f.end(), {0x08, 0x00, 0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0xAB, 0xCD, 10, 0, 0, 1, 10, 0, 0, 2});
  f.insert(f.end(), {0x03, 0xE8, 0x07, 0xD0, 0, 8, 0, 0});
  return f;
}

TEST(HwstubLoop, FrameByLayerCode) {
  for (bool vlan : {false, true}) {
    SCOPED_TRACE(vlan ? "tagged" : "untagged");
    const std::size_t ip = vlan ? 18 : 14;
    Bytes f = udp_frame(vlan);
    hwstub::loop_frame(f.data(), f.size(), 1);
    EXPECT_EQ(f, udp_frame(vlan)) << "layer code 1 loops the frame as it is";
    hwstub::loop_frame(f.data(), f.size(), 2);
    EXPECT_EQ(f[0], 0x22);
    EXPECT_EQ(f[6], 0x11);
    EXPECT_EQ(f[ip + 15], 1) << "addresses kept at layer code 2";
    f = udp_frame(vlan);
    hwstub::loop_frame(f.data(), f.size(), 3);
    EXPECT_EQ(f[ip + 15], 2);
    EXPECT_EQ(f[ip + 19], 1);
    EXPECT_EQ(f[ip + 20], 0x03) << "ports kept at layer code 3";
    f = udp_frame(vlan);
    hwstub::loop_frame(f.data(), f.size(), 4);
    EXPECT_EQ((Bytes{f[ip + 20], f[ip + 21], f[ip + 22], f[ip + 23]}), (Bytes{0x07, 0xD0, 0x03, 0xE8}));
    EXPECT_EQ(f[ip + 10], 0xAB) << "the checksum stays";
  }
  Bytes runt = {1, 2, 3};
  hwstub::loop_frame(runt.data(), runt.size(), 4);
  EXPECT_EQ(runt, (Bytes{1, 2, 3}));
  Bytes cut = udp_frame(false);
  cut.resize(20);
  hwstub::loop_frame(cut.data(), cut.size(), 4);  // a frame cut inside its IP header: only the MACs
  EXPECT_EQ(cut[0], 0x22);
}

}  // namespace
