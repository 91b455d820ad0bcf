// Register transfers against the FPGA model: bytes on the wire, results, statistics, limits and
// failures, for the synchronous and the queued operations.
#include <cerrno>
#include <numeric>

#include "rb_fixture.h"

namespace {

// Selects which synchronous single-register call run_sync makes.
enum class Op { Read, Write, Rw };

// result is the expected return value, stat is the only counter expected to move, and mosi holds
// the three bytes expected on the wire.
struct SingleCase {
  const char* name;
  Op op;
  uint16_t addr;
  uint8_t value;
  uint8_t preset;  // register contents before
  Bytes mosi;
  int result;
  rb_stat stat;
  uint8_t after;   // register contents after
};

// The address goes out high byte first, with bit 15 set for a read or read-write: 4136 = 0x1028
// sends 0x90 0x28, 2072 = 0x818 sends 0x08 0x18, and the top address 0x3FFC sends 0xBF 0xFC. A
// read-write returns the old contents 0x5A and leaves them in place.
const SingleCase kSingles[] = {
    // Module 2 register 10, and module 1 register 6 with the lock request bit.
    {"read", Op::Read, 4136, 0, 0x5A, {0x90, 0x28, 0x00}, 0x5A, RB_STAT_SYNC_READ, 0x5A},
    {"write", Op::Write, 2072, 0x20, 0x00, {0x08, 0x18, 0x20}, 0x20, RB_STAT_SYNC_WRITE, 0x20},
    {"read_write", Op::Rw, 4136, 0x33, 0x5A, {0x90, 0x28, 0x33}, 0x5A, RB_STAT_SYNC_RW, 0x5A},
    {"top_address", Op::Read, 0x3FFC, 0, 0x11, {0xBF, 0xFC, 0x00}, 0x11, RB_STAT_SYNC_READ, 0x11},
};

int run_sync(rb_dev* d, Op op, uint16_t addr, uint8_t value) {
  switch (op) {
    case Op::Read: return rb_sync_read_reg(d, addr);
    case Op::Write: return rb_sync_write_reg(d, addr, value);
    case Op::Rw: return rb_sync_rw_reg(d, addr, value);
  }
  // Reached only for a value outside the three enumerators.
  return -1;
}

// Completions carry no context pointer, so they report into these.
std::vector<int> g_values;
std::vector<void*> g_reqs;
std::vector<Bytes> g_bursts;
void on_value(uint8_t v) { g_values.push_back(v); }
void on_req(void* req) { g_reqs.push_back(req); }
// The bytes are copied during the callback, so later checks do not depend on the driver's buffer.
void on_bytes(uint8_t* data, uint16_t count) { g_bursts.emplace_back(data, data + count); }

class XferTest : public RegbridgeTest {
 protected:
  // The completion records are globals, so each test starts by emptying them.
  void SetUp() override {
    g_values.clear();
    g_reqs.clear();
    g_bursts.clear();
  }
  // Sum of every counter; it is zero only when no transfer was counted.
  rb_u64 total_stats() const {
    return std::accumulate(std::begin(env.dev.stats), std::end(env.dev.stats), rb_u64{0});
  }
  Bytes pattern(size_t n) {
    Bytes b(n);
    // Byte i is i * 7 + 1 truncated to 8 bits, so neighbours differ and a shifted or dropped byte
    // shows: index 37 gives 260, stored as 4.
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
  }
};

TEST_F(XferTest, SingleTransfersSendOne24BitWordAndReturnTheLastByte) {
  for (const auto& c : kSingles) {
    SCOPED_TRACE(c.name);
    fpga_sim::HostEnv e;
    e.set_reg(c.addr, c.preset);
    EXPECT_EQ(run_sync(&e.dev, c.op, c.addr, c.value), c.result);
    ASSERT_EQ(e.wire.size(), 1u);
    ASSERT_EQ(e.wire[0].size(), 1u);
    const auto& x = e.wire[0][0];
    EXPECT_EQ(x.bits, 24u);
    EXPECT_EQ(x.speed_hz, 12000000u);
    EXPECT_EQ(x.mosi, c.mosi);
    // For reads and read-writes, the returned value is the last byte clocked back.
    if (c.op != Op::Write) {
      EXPECT_EQ(x.miso.back(), c.result);
    }
    EXPECT_EQ(e.reg(c.addr), c.after);
    // Each single transfer counts its 3 bytes under one counter and no other.
    for (int s = 0; s < RB_STAT_COUNT; s++) EXPECT_EQ(e.dev.stats[s], s == c.stat ? 3u : 0u) << s;
    EXPECT_EQ(e.live_allocs(), 0u);
  }
}

TEST_F(XferTest, BurstsSplitIntoHeaderAnd32ByteTransfers) {
  struct Case {
    uint16_t count;
    std::vector<uint32_t> lens;
  };
  // Each burst is one two-byte header followed by data in transfers of at most 32 bytes: 95 bytes
  // go as 32, 32 and 31, and an empty burst sends the header alone.
  const Case cases[] = {{0, {2}},         {1, {2, 1}},          {32, {2, 32}},
                        {33, {2, 32, 1}}, {64, {2, 32, 32}},    {95, {2, 32, 32, 31}}};
  for (const auto& c : cases) {
    for (bool read : {true, false}) {
      SCOPED_TRACE(testing::Message() << (read ? "read " : "write ") << c.count);
      fpga_sim::HostEnv e;
      Bytes data = pattern(c.count), got(c.count, 0);
      if (read) {
        std::copy(data.begin(), data.end(), e.fpga.reg + 4232);
        ASSERT_EQ(rb_sync_read_inc_reg(&e.dev, 4232, got.data(), c.count), 0);
        EXPECT_EQ(got, data);
      } else {
        ASSERT_EQ(rb_sync_write_inc_reg(&e.dev, 4232, data.data(), c.count), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), e.fpga.reg + 4232));
      }
      ASSERT_EQ(e.wire.size(), 1u) << "one message, one chip-select cycle";
      const auto& msg = e.wire[0];
      ASSERT_EQ(msg.size(), c.lens.size());
      Bytes sent_data;
      for (size_t k = 0; k < msg.size(); k++) {
        EXPECT_EQ(msg[k].mosi.size(), c.lens[k]) << k;
        EXPECT_EQ(msg[k].bits, 8u);
        EXPECT_EQ(msg[k].speed_hz, 12000000u);
        if (k > 0) sent_data.insert(sent_data.end(), msg[k].mosi.begin(), msg[k].mosi.end());
      }
      // 4232 = 0x1088 with the burst flags: 0xC000 to read, 0x4000 to write.
      EXPECT_EQ(msg[0].mosi, read ? Bytes({0xD0, 0x88}) : Bytes({0x50, 0x88}));
      // A read shifts out zeros; a write shifts out exactly the caller's bytes.
      EXPECT_EQ(sent_data, read ? Bytes(c.count, 0) : data);
      // Counters include the header, so 33 data bytes count 35.
      EXPECT_EQ(e.dev.stats[read ? RB_STAT_SYNC_READ_INC : RB_STAT_SYNC_WRITE_INC], c.count + 2u);
      EXPECT_EQ(e.live_allocs(), 0u);
    }
  }
}

TEST_F(XferTest, BurstsUpToTheBlockLimitsPassAndLargerOnesAreRefused) {
  // One buffer, sized one over the larger read limit, serves both directions and both limits.
  Bytes buf(RB_BURST_MAX_READ + 1, 0x42);
  EXPECT_EQ(rb_sync_write_inc_reg(dev(), 0, buf.data(), RB_BURST_MAX_WRITE), 0);
  EXPECT_EQ(rb_sync_read_inc_reg(dev(), 0, buf.data(), RB_BURST_MAX_READ), 0);
  // 2048 bytes at 32 per transfer make 64 transfers, plus the header, 65.
  EXPECT_EQ(env.wire.back().size(), 65u);
  ASSERT_EQ(env.wire.size(), 2u);
  env.clear_log();

  // One byte over either limit is refused and logged, for the synchronous and the queued calls
  // alike.
  EXPECT_EQ(rb_sync_write_inc_reg(dev(), 0, buf.data(), RB_BURST_MAX_WRITE + 1), RB_FAIL);
  EXPECT_EQ(rb_sync_read_inc_reg(dev(), 0, buf.data(), RB_BURST_MAX_READ + 1), RB_FAIL);
  EXPECT_EQ(rb_async_write_inc_reg(dev(), 0, buf.data(), RB_BURST_MAX_WRITE + 1, on_req), RB_FAIL);
  EXPECT_EQ(rb_async_read_inc_reg(dev(), 0, RB_BURST_MAX_READ + 1, on_bytes), RB_FAIL);
  EXPECT_EQ(env.log_text(),
            "[fpga_hadal_ll_spi_drv]: burst of 1921 bytes is over the limit of 1920\n"
            "[fpga_hadal_ll_spi_drv]: burst of 2049 bytes is over the limit of 2048\n"
            "[fpga_hadal_ll_spi_drv]: burst of 1921 bytes is over the limit of 1920\n"
            "[fpga_hadal_ll_spi_drv]: burst of 2049 bytes is over the limit of 2048\n");
  // Still only the two earlier messages, with nothing queued and no completion called.
  EXPECT_EQ(env.wire.size(), 2u);
  EXPECT_EQ(env.pending(), 0u);
  EXPECT_TRUE(g_bursts.empty() && g_reqs.empty());
}

TEST_F(XferTest, BadAddressesAndMissingBuffersAreRefusedBeforeTheWire) {
  uint8_t b = 0;
  // Every address from 0x4000 upward is refused; 0x3FFC, the top one, passes in kSingles.
  EXPECT_EQ(rb_sync_read_reg(dev(), 0x4000), RB_FAIL);
  EXPECT_EQ(rb_sync_write_reg(dev(), 0x8000, 1), RB_FAIL);
  EXPECT_EQ(rb_async_rw_reg(dev(), 0xFFFF, 1, on_value), RB_FAIL);
  EXPECT_EQ(rb_sync_read_inc_reg(dev(), 0xC000, &b, 1), RB_FAIL);
  // A non-zero count with no buffer is refused for the synchronous and the queued calls alike.
  EXPECT_EQ(rb_sync_read_inc_reg(dev(), 0, nullptr, 4), RB_FAIL);
  EXPECT_EQ(rb_async_write_inc_reg(dev(), 0, nullptr, 4, on_req), RB_FAIL);
  EXPECT_EQ(env.log_text(),
            "[fpga_hadal_ll_spi_drv]: address 0x4000 out of range\n"
            "[fpga_hadal_ll_spi_drv]: address 0x8000 out of range\n"
            "[fpga_hadal_ll_spi_drv]: address 0xFFFF out of range\n"
            "[fpga_hadal_ll_spi_drv]: address 0xC000 out of range\n"
            "[fpga_hadal_ll_spi_drv]: burst of 4 bytes without a buffer\n"
            "[fpga_hadal_ll_spi_drv]: burst of 4 bytes without a buffer\n");
  EXPECT_TRUE(env.wire.empty());
  EXPECT_EQ(total_stats(), 0u);
}

TEST_F(XferTest, FailedAllocationsAndTransfersReturn255AndCountNothing) {
  struct Fault {
    const char* name;
    void (*inject)(fpga_sim::HostEnv&);
    const char* line;
  };
  // allocs_until_failure of 0 fails the first allocation; sync_error makes the transfer itself
  // return -EIO.
  const Fault faults[] = {
      {"no memory", [](fpga_sim::HostEnv& e) { e.allocs_until_failure = 0; },
       "[fpga_hadal_ll_spi_drv]: kmalloc: FAIL\n"},
      {"transfer error", [](fpga_sim::HostEnv& e) { e.sync_error = -EIO; },
       "[fpga_hadal_ll_spi_drv]: spi_sync: FAIL\n"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    fpga_sim::HostEnv e;
    f.inject(e);
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(rb_sync_read_reg(&e.dev, 4), RB_FAIL);
    EXPECT_EQ(rb_sync_write_reg(&e.dev, 4, 7), RB_FAIL);
    EXPECT_EQ(rb_sync_rw_reg(&e.dev, 4, 7), RB_FAIL);
    EXPECT_EQ(rb_sync_read_inc_reg(&e.dev, 4, buf, 4), RB_FAIL);
    EXPECT_EQ(rb_sync_write_inc_reg(&e.dev, 4, buf, 4), RB_FAIL);
    std::string five;
    // Each of the five calls fails once and logs one line.
    for (int i = 0; i < 5; i++) five += f.line;
    EXPECT_EQ(e.log_text(), five);
    for (auto s : e.dev.stats) EXPECT_EQ(s, 0u);
    EXPECT_TRUE(e.wire.empty());
    // Memory taken before a failed transfer must still be released.
    EXPECT_EQ(e.live_allocs(), 0u);
  }
}

TEST_F(XferTest, QueuedSinglesCompleteAfterTheTransferWithTheByteClockedBack) {
  env.set_reg(4136, 0x5A);
  env.set_reg(4140, 0x6B);
  ASSERT_EQ(rb_async_read_reg(dev(), 4136, on_value), 0);
  EXPECT_TRUE(env.last_alloc_atomic) << "single queued requests must not sleep";
  ASSERT_EQ(rb_async_write_reg(dev(), 2072, 0x20, on_req), 0);
  ASSERT_EQ(rb_async_rw_reg(dev(), 4140, 0x01, on_value), 0);
  // Nothing completes and nothing is counted until the queued work runs.
  EXPECT_TRUE(g_values.empty() && g_reqs.empty()) << "completions before the transfers ran";
  EXPECT_EQ(total_stats(), 0u);

  EXPECT_EQ(env.run_pending(), 3u);
  // The read and the read-write report in submission order; the write reports its request instead
  // of a value.
  EXPECT_EQ(g_values, (std::vector<int>{0x5A, 0x6B}));
  ASSERT_EQ(g_reqs.size(), 1u);
  EXPECT_NE(g_reqs[0], nullptr);
  EXPECT_EQ(env.reg(2072), 0x20);
  EXPECT_EQ(mosi_of(0), std::vector<Bytes>{Bytes({0x90, 0x28, 0x00})});
  EXPECT_EQ(mosi_of(1), std::vector<Bytes>{Bytes({0x08, 0x18, 0x20})});
  // 4140 = 0x102C with the read bit set, and the read-write sends its data byte 0x01.
  EXPECT_EQ(mosi_of(2), std::vector<Bytes>{Bytes({0x90, 0x2C, 0x01})});
  // Each queued single counts 3 bytes, as its synchronous form does.
  EXPECT_EQ(env.dev.stats[RB_STAT_ASYNC_READ], 3u);
  EXPECT_EQ(env.dev.stats[RB_STAT_ASYNC_WRITE], 3u);
  EXPECT_EQ(env.dev.stats[RB_STAT_ASYNC_RW], 3u);
  EXPECT_EQ(total_stats(), 9u);
}

TEST_F(XferTest, QueuedBurstsCompleteWithTheBytesRead) {
  const Bytes data = pattern(33);
  std::copy(data.begin(), data.end(), env.fpga.reg + 100);
  ASSERT_EQ(rb_async_read_inc_reg(dev(), 100, 33, on_bytes), 0);
  EXPECT_FALSE(env.last_alloc_atomic) << "queued bursts allocate in process context";
  const Bytes out = pattern(40);
  ASSERT_EQ(rb_async_write_inc_reg(dev(), 300, out.data(), 40, on_req), 0);
  EXPECT_TRUE(g_bursts.empty());
  EXPECT_EQ(env.run_pending(), 2u);
  ASSERT_EQ(g_bursts.size(), 1u);
  EXPECT_EQ(g_bursts[0], data);
  EXPECT_EQ(g_reqs.size(), 1u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), env.fpga.reg + 300));
  // 33 bytes go as header, 32 and 1, and 40 bytes as header, 32 and 8: three transfers each.
  EXPECT_EQ(env.wire[0].size(), 3u);
  EXPECT_EQ(env.wire[1].size(), 3u);
  // Data plus 2 header bytes: 33 + 2 and 40 + 2.
  EXPECT_EQ(env.dev.stats[RB_STAT_ASYNC_READ_INC], 35u);
  EXPECT_EQ(env.dev.stats[RB_STAT_ASYNC_WRITE_INC], 42u);
}

TEST_F(XferTest, FailedQueuedTransfersStillCompleteWithDefinedValues) {
  env.set_reg(8, 0x12);
  // complete_error makes every queued transfer finish with -EIO, yet each submission is still
  // accepted.
  env.complete_error = -EIO;
  ASSERT_EQ(rb_async_read_reg(dev(), 8, on_value), 0);
  ASSERT_EQ(rb_async_rw_reg(dev(), 8, 1, on_value), 0);
  ASSERT_EQ(rb_async_write_reg(dev(), 8, 1, on_req), 0);
  ASSERT_EQ(rb_async_read_inc_reg(dev(), 8, 5, on_bytes), 0);
  EXPECT_EQ(env.run_pending(), 4u);
  // Failed reads report 255 for each value and 0xFF for each burst byte, and the write still calls
  // back. Register 8 keeps 0x12, so neither write reached it.
  EXPECT_EQ(g_values, (std::vector<int>{255, 255}));
  EXPECT_EQ(g_reqs.size(), 1u);
  EXPECT_EQ(g_bursts, std::vector<Bytes>{Bytes(5, 0xFF)});
  EXPECT_EQ(env.reg(8), 0x12);
}

TEST_F(XferTest, RefusedSubmissionsReturn255WithoutCompletion) {
  // submit_error makes the submission itself fail, so each call returns RB_FAIL at once and its
  // completion never runs.
  env.submit_error = -ESHUTDOWN;
  const uint8_t b[2] = {1, 2};
  EXPECT_EQ(rb_async_read_reg(dev(), 8, on_value), RB_FAIL);
  EXPECT_EQ(rb_async_write_reg(dev(), 8, 1, on_req), RB_FAIL);
  EXPECT_EQ(rb_async_rw_reg(dev(), 8, 1, on_value), RB_FAIL);
  EXPECT_EQ(rb_async_read_inc_reg(dev(), 8, 2, on_bytes), RB_FAIL);
  EXPECT_EQ(rb_async_write_inc_reg(dev(), 8, b, 2, on_req), RB_FAIL);
  std::string five;
  for (int i = 0; i < 5; i++) five += "[fpga_hadal_ll_spi_drv]: spi_async: FAIL\n";
  EXPECT_EQ(env.log_text(), five);
  EXPECT_TRUE(g_values.empty() && g_reqs.empty() && g_bursts.empty());
  // A refused submission is counted nowhere.
  EXPECT_EQ(total_stats(), 0u);
}

}  // namespace
