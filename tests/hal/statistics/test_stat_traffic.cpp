// Interface statistics as the device runs them, counted from real traffic.
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/hardware_functions/source/if_statistics.h"
#include "kerdosem/source/messages.h"
#include "support/topology.h"

namespace {

constexpr uint64_t NOT_DELIVERED = STAT_COUNTER_NOT_DELIVERED;

uint64_t kernel(const std::string &counter) { return testsupport::kernel_counter("lo", counter); }

// A frame the menu received, with the statistics fields read from its body.
struct Frame : testsupport::Frame {
  uint16_t type = 0;
  uint64_t counter(unsigned n) const { return get_le64(&body[1 + 8 * (n - 1)]); }
  // Totals: prefix byte and little-endian mantissa, decoded here on their own.
  uint64_t rate(size_t at) const {
    uint64_t v = get_le32(&body[at + 1]);
    for (uint8_t p = 1; p < body[at]; ++p) v *= 1000;
    return v;
  }
  uint64_t tx_rate() const { return rate(1); }
  uint64_t rx_rate() const { return rate(6); }
};

// Interface statistics as the device runs them: the real appcore inside network and mount
// namespaces of the test (with a sysfs of that network namespace), menusim as the menu behind the
// real drv_comm and trace_ctrl, kpeer as pl_ctrl (the configuration) and as ip_ctrl (the
// registration of "lo"), and real ping traffic on lo counted by the kernel.
class StatTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app.ok()) return;
    // hal_ctrl takes registrations once the first full configuration has started the hardware.
    send("pl_ctrl", "MSG_CC_DEVICE_CONFIG", {"class=5", "len=185"});
    send("pl_ctrl", "MSG_CC_FULL_CONFIGURATION_SENT", {"class=5", "len=1", "ev=1"});
    ASSERT_TRUE(wait_frame([](const Frame &f) { return f.type == MSG_MC_FULL_CONFIGURATION_SET; }, nullptr));
  }

  void send(const std::string &from, const std::string &type, const std::vector<std::string> &words) {
    app.send(from, "hal_ctrl", type, words);
  }
  // ip_ctrl's registration of a virtual line's interface: origin 1, no physical line.
  void registration(uint8_t event, const std::string &ifname, uint8_t vl) {
    send("ip_ctrl", "MSG_CC_IF_STATISTIC",
         {"class=0", "len=32", "ev=" + std::to_string(event), "be32@16=1", "u8@20=" + std::to_string(vl), "be32@21=1",
          "str@25=" + ifname, "u8@45=38", "u8@46=0"});
  }

  // The frames the menu received.
  std::vector<Frame> frames() {
    std::vector<Frame> out;
    for (const testsupport::Frame &f : app.menu().frames()) {
      if (f.dir != "RX") continue;
      Frame x;
      static_cast<testsupport::Frame &>(x) = f;
      const int32_t id = msg_id_of_name(f.name.c_str());
      x.type = id >= 0 ? static_cast<uint16_t>(id) : 0;
      out.push_back(x);
    }
    return out;
  }
  // Waits for the next frame (after those taken) that satisfies pred; frames passed over are taken.
  template <typename Pred>
  testing::AssertionResult wait_frame(Pred pred, Frame *out, int timeout_ms = testsupport::kWaitMs) {
    bool found = false;
    app.wait_until(
        [&] {
          const std::vector<Frame> all = frames();
          for (; taken_ < all.size() && !found; ++taken_) {
            if (pred(all[taken_])) {
              if (out != nullptr) *out = all[taken_];
              found = true;
            }
          }
          return found;
        },
        timeout_ms);
    if (found) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the menu did not get the awaited frame:\n" << app.menu().transcript();
  }
  testing::AssertionResult next_of(uint16_t type, Frame *out, int timeout_ms = testsupport::kWaitMs) {
    return wait_frame([type](const Frame &f) { return f.type == type; }, out, timeout_ms);
  }

  testsupport::Topology app{{.rows = testsupport::kAllRows,
                             .kpeers = {"pl_ctrl", "ip_ctrl"},
                             .net = {.own = true, .sysfs = true}}};
  size_t taken_ = 0;
};

// Every second the menu gets lo's counters since registration and the totals, whose rate is the
// kernel's count over that second; the last counters equal the kernel's own since registration. An
// interface the driver does not know, polled alongside, fails four times with a log line and then
// raises a system error at every poll; nothing else reaches the menu for it.
TEST_F(StatTraffic, PingTrafficAndAnUnknownInterface) {
  const uint64_t rx0 = kernel("rx_bytes"), tx0 = kernel("tx_bytes"), rxp0 = kernel("rx_packets");
  registration(EVENT_STAT_REGISTER, "lo", 0);
  Frame s, t;
  ASSERT_TRUE(next_of(MSG_MC_IF_STATISTIC, &s));
  EXPECT_EQ(s.cls, 1u);
  EXPECT_EQ(s.inst, 0u);
  ASSERT_EQ(s.body.size(), MC_IF_STAT_BODY);
  EXPECT_EQ(s.body[0], 1) << "interface type";
  for (unsigned n = 1; n <= HAL_STAT_NOF_COUNTERS; ++n) {
    EXPECT_EQ(s.counter(n), n == 2 || n == 8 || n == 12 ? NOT_DELIVERED : 0u) << "counter " << n;
  }
  ASSERT_TRUE(next_of(MSG_MC_IF_TOTAL_STATISTIC, &t));
  EXPECT_EQ(t.body[0], 1) << "lo is summed";
  EXPECT_EQ(t.rx_rate(), 0u);
  registration(EVENT_STAT_REGISTER, "nosuch0", 4);

  const pid_t ping = app.start("ping", {"ping", "-c", "12", "-i", "0.2", "-q", "127.0.0.1"});
  uint64_t last_rx = 0;
  bool moved = false;
  int settled = 0;
  // Until the ping has ended and two seconds in a row showed the kernel's count since registration.
  for (int cycle = 0; cycle < 12 && settled < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(next_of(MSG_MC_IF_STATISTIC, &s));
    ASSERT_EQ(s.inst, 0u) << "only lo's counters";
    ASSERT_TRUE(next_of(MSG_MC_IF_TOTAL_STATISTIC, &t));
    const uint64_t delta = s.counter(6) - last_rx;
    last_rx = s.counter(6);
    EXPECT_EQ(s.counter(13), s.counter(6)) << "lo sends what it receives";
    // The rate is the second's delta in bits per second, within the timer's tolerance.
    const double expected = 8.0 * static_cast<double>(delta);
    EXPECT_LE(std::fabs(static_cast<double>(t.rx_rate()) - expected), 0.3 * expected + 16) << "delta " << delta;
    EXPECT_EQ(t.tx_rate(), t.rx_rate());
    if (delta > 0) moved = true;
    const bool ping_done = app.wait_end(ping, 0) != -1;
    settled = ping_done && delta == 0 ? settled + 1 : 0;
  }
  EXPECT_TRUE(moved) << "the ping never showed";
  ASSERT_EQ(settled, 2);
  EXPECT_EQ(t.rx_rate(), 0u);
  EXPECT_EQ(s.counter(6), kernel("rx_bytes") - rx0);
  EXPECT_EQ(s.counter(13), kernel("tx_bytes") - tx0);
  EXPECT_EQ(s.counter(1), kernel("rx_packets") - rxp0);
  EXPECT_GE(s.counter(6), 12u * 2 * 84) << "twelve requests and replies";

  // The unknown interface: system errors from its fifth failed poll on.
  std::vector<Frame> errors;
  ASSERT_TRUE(app.wait_until([&] {
    errors.clear();
    for (const Frame &f : frames()) {
      if (f.type == MSG_MC_SYSTEM_ERROR) errors.push_back(f);
    }
    return errors.size() >= 2;
  }));
  for (const Frame &e : errors) {
    EXPECT_EQ(e.body[0], 20) << "origin";
    EXPECT_EQ(e.body[1], 0) << "no restart";
    EXPECT_EQ(e.inst, 4u);
  }
  const std::string err = app.log();
  size_t marked = 0;
  for (size_t p = err.find("Marking request for interface nosuch0 as failed."); p != std::string::npos;
       p = err.find("Marking request for interface nosuch0 as failed.", p + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 4u) << err;
  EXPECT_NE(err.find("Request for interface nosuch0 failed 4 times."), std::string::npos) << err;
  EXPECT_NE(err.find("sdriver ioctl failed! nosuch0"), std::string::npos) << err;

  // Unregistered: while lo is summed nothing is said; after lo, a zero total, and the poll ends.
  registration(EVENT_STAT_UNREGISTER, "nosuch0", 4);
  registration(EVENT_STAT_UNREGISTER, "lo", 0);
  ASSERT_TRUE(wait_frame([](const Frame &f) { return f.type == MSG_MC_IF_TOTAL_STATISTIC && f.body[0] == 0; }, &t));
  EXPECT_EQ(t.body, std::vector<uint8_t>(MC_IF_TOTAL_BODY, 0));
  EXPECT_FALSE(next_of(MSG_MC_IF_STATISTIC, nullptr, 1500));
  size_t zero_totals = 0;
  for (const Frame &f : frames()) {
    EXPECT_FALSE(f.type == MSG_MC_IF_STATISTIC && f.inst == 4) << "nothing counted for the unknown interface";
    if (f.type == MSG_MC_IF_TOTAL_STATISTIC && f.body[0] == 0) ++zero_totals;
  }
  EXPECT_EQ(zero_totals, 1u) << "only the last summed interface's end gives a zero total";
}

}  // namespace
