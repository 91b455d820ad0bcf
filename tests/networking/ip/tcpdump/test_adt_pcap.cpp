// The capture object in the test process, on the loopback device of a network namespace of the
// test's own: a capture thread that does not come back in time, and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "networking/ip/tcpdump/adt_pcap.h"
#include "pcap_read.h"
#include "support/topology.h"

namespace {

std::atomic<int> g_calls{0};
std::atomic<uint32_t> g_id{0};
int g_release[2] = {-1, -1};

// A limit callback that does not return until the test lets it.
void blocking_limit(uint32_t id) {
  g_id = id;
  ++g_calls;
  char c;
  while (read(g_release[0], &c, 1) < 0) {
  }
}

testsupport::Spec own_net() {
  testsupport::Spec s;
  s.net.own = true;
  return s;
}

class AdtPcap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    ASSERT_EQ(pipe(g_release), 0);
    g_calls = 0;
  }
  void TearDown() override {
    if (g_release[1] >= 0) close(g_release[1]);
    if (g_release[0] >= 0) close(g_release[0]);
    g_release[0] = g_release[1] = -1;
  }
  testsupport::RunResult ping(unsigned n) {
    return t.run({"ping", "-n", "-q", "-c", std::to_string(n), "-i", "0.2", "127.0.0.1"}, "", 30000);
  }
  testsupport::Topology t{own_net()};
};

TEST_F(AdtPcap, AThreadNotBackInTimeKeepsItsObjectUntilItEnds) {
  ADT_PCAP_TYPE *p = nullptr;
  ASSERT_EQ(adt_pcap_new(&p, 33), ADT_PCAP_OK);
  const std::string path = t.path("lo.pcap");
  // A limit of 0 bytes: the first packet calls the callback, which blocks.
  ASSERT_EQ(adt_pcap_set_capture_mode(p, "lo", path.c_str(), 0, blocking_limit), ADT_PCAP_OK);
  ASSERT_EQ(adt_pcap_start(p), ADT_PCAP_OK);
  ASSERT_EQ(ping(3).status, 0);
  ASSERT_TRUE(t.wait_until([] { return g_calls.load() > 0; }));
  EXPECT_EQ(g_id.load(), 33u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(adt_pcap_free(&p), ADT_PCAP_FAILED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("id<33> not back in time"), std::string::npos) << err;
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(adt_pcap_parked_count(), 1u);

  // Once the callback returns, the broken loop ends the thread; the next new or free frees it.
  ASSERT_EQ(write(g_release[1], "x", 1), 1);
  EXPECT_TRUE(t.wait_until([] {
    ADT_PCAP_TYPE *q = nullptr;
    adt_pcap_new(&q, 1);
    adt_pcap_free(&q);
    return adt_pcap_parked_count() == 0;
  }));
  // The limit was told once, however many packets came after it.
  EXPECT_EQ(g_calls.load(), 1);
  const pcaptest::Capture c = pcaptest::read_capture(path);
  EXPECT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.packets.empty());
}

TEST_F(AdtPcap, RefusesWithoutDeviceFileOrObject) {
  ADT_PCAP_TYPE *p = nullptr;
  ASSERT_EQ(adt_pcap_new(&p, 4), ADT_PCAP_OK);
  testing::internal::CaptureStderr();
  EXPECT_EQ(adt_pcap_new(&p, 4), ADT_PCAP_FAILED);
  EXPECT_EQ(adt_pcap_set_capture_mode(p, "nosuch0", t.path("a.pcap").c_str(), 100, nullptr), ADT_PCAP_FAILED);
  // No thread on an object without an open device.
  EXPECT_EQ(adt_pcap_start(p), ADT_PCAP_FAILED);
  EXPECT_EQ(adt_pcap_free(&p), ADT_PCAP_OK);
  EXPECT_EQ(p, nullptr);

  ASSERT_EQ(adt_pcap_new(&p, 5), ADT_PCAP_OK);
  EXPECT_EQ(adt_pcap_set_capture_mode(p, "lo", t.path("no/such/dir/a.pcap").c_str(), 100, nullptr),
            ADT_PCAP_FAILED);
  EXPECT_EQ(adt_pcap_start(p), ADT_PCAP_FAILED);
  EXPECT_EQ(adt_pcap_free(&p), ADT_PCAP_OK);
  EXPECT_EQ(adt_pcap_free(&p), ADT_PCAP_FAILED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("object<*ppAdtPcap> pointer not NULL"), std::string::npos) << err;
  EXPECT_NE(err.find("id<4> pcap_open_live:"), std::string::npos) << err;
  EXPECT_NE(err.find("id<5> pcap_dump_open, pcap_geterr<"), std::string::npos) << err;
  struct stat st {};
  EXPECT_NE(stat(t.path("a.pcap").c_str(), &st), 0);
}

}  // namespace
