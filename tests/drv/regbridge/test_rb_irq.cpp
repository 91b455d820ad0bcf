// FPGA interrupt handlers: the dispatch rule, dispatch through the status registers, the handler
// list and the interrupt line's life, the window lock and the pause notice.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "rb_fixture.h"

namespace {

// One handler call as the handler saw it: the interrupt number and the user pointer given at
// registration.
struct Call {
  int irq;
  void* user;
};
// Global, so SetUp clears it before each test.
std::vector<Call> g_calls;
int record(int irq, void* user) {
  g_calls.push_back({irq, user});
  return 0;
}
// Behaves like record but has another address, so unregister can be shown to match on the
// function.
int other(int irq, void* user) { return record(irq, user); }

// Turns small integers into distinct user pointers that are compared, never dereferenced.
void* tag(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

class IrqTest : public RegbridgeTest {
 protected:
  // g_calls is shared by every test, so it is reset here.
  void SetUp() override {
    g_calls.clear();
    // Nothing pending: status bits are active low.
    for (uint16_t a : {RB_REG_STATUS_A, RB_REG_STATUS_B, RB_REG_STATUS_MA, RB_REG_STATUS_MB})
      env.set_reg(a, 0xFF);
  }
  // Shutdown runs before the base checks so handler records and the line are freed before
  // live_allocs is counted.
  void TearDown() override {
    rb_irq_shutdown(dev());
    RegbridgeTest::TearDown();
  }
  // Register address of a single transfer: bits 22-8 of its word.
  static unsigned addr_of(const fpga_sim::WireMsg& m) {
    const auto& b = m.at(0).mosi;
    // The top bit of the first MOSI byte is masked off; for example 4136 is 0x1028, sent as 0x10
    // then 0x28.
    return static_cast<unsigned>(b[0] & 0x7F) << 8 | b[1];
  }
  // Addresses of the single transfers on the wire, in order.
  std::vector<unsigned> addresses() const {
    std::vector<unsigned> out;
    for (const auto& m : env.wire) out.push_back(addr_of(m));
    return out;
  }
  // Returns the count of the first record with that name; the count rises with every interrupt,
  // whether the handler was called or not.
  uint32_t count_of(const char* name) {
    for (rb_handler* h = env.dev.head; h; h = h->next)
      if (std::string(h->name) == name) return h->count;
    ADD_FAILURE() << name << " not registered";
    return 0;
  }
};

TEST(DispatchRule, ABitIsPendingOnlyWhenItReadsZeroInBothStatusRegisters) {
  struct Case {
    int source;
    uint8_t mask, a, b, ma, mb;
    rb_dispatch want;
  };
  // Source 0 is judged on a and b only, source 1 on ma and mb only, other sources are unsupported.
  // In the fifth row, a 0xFD has bit 1 low and b 0xF9 has bits 1 and 2 low, so bit 1 is pending in
  // both and lies in mask 0x06; in the sixth, bit 3 is pending but the mask holds only bit 2.
  const Case cases[] = {
      {0, 0x04, 0xFB, 0xFB, 0xFF, 0xFF, RB_DISPATCH_CALL},
      {0, 0x04, 0xFB, 0xFF, 0xFF, 0xFF, RB_DISPATCH_SKIP},
      {0, 0x04, 0xFF, 0xFB, 0xFF, 0xFF, RB_DISPATCH_SKIP},
      {0, 0x04, 0xFF, 0xFF, 0x00, 0x00, RB_DISPATCH_SKIP},
      {0, 0x06, 0xFD, 0xF9, 0xFF, 0xFF, RB_DISPATCH_CALL},  // bit 1 pending in both
      {0, 0x04, 0xF7, 0xF7, 0xFF, 0xFF, RB_DISPATCH_SKIP},  // another bit pending
      {1, 0x01, 0xFF, 0xFF, 0xFE, 0xFE, RB_DISPATCH_CALL},
      {1, 0x01, 0x00, 0x00, 0xFE, 0xFF, RB_DISPATCH_SKIP},  // FPGA status does not count
      {2, 0xFF, 0x00, 0x00, 0x00, 0x00, RB_DISPATCH_UNSUPPORTED},
      {-1, 0xFF, 0x00, 0x00, 0x00, 0x00, RB_DISPATCH_UNSUPPORTED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rb_dispatch_decide(c.source, c.mask, c.a, c.b, c.ma, c.mb), c.want)
        << "source " << c.source << " mask " << int(c.mask) << " a " << int(c.a) << " b "
        << int(c.b) << " ma " << int(c.ma) << " mb " << int(c.mb);
}

TEST_F(IrqTest, DispatchReadsTheStatusRegistersAndCallsPendingHandlersInOrder) {
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x04, tag(1), record, "fpga_a"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 1, 0x01, tag(2), record, "xmd_b"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 2, 0xFF, tag(3), record, "odd_c"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x08, tag(4), record, "fpga_d"), 0);
  // A 0xFB and B 0xF3 both have bit 2 low, so fpga_a runs; bit 3 is low only in B, so fpga_d is
  // skipped; MA and MB both have bit 0 low, so xmd_b runs; odd_c's source is unsupported and only
  // logged.
  env.set_reg(RB_REG_STATUS_A, 0xFB);
  env.set_reg(RB_REG_STATUS_B, 0xF3);
  env.set_reg(RB_REG_STATUS_MA, 0xFE);
  env.set_reg(RB_REG_STATUS_MB, 0xFE);
  // Preset so the release can be shown to keep the other lock-control bits.
  env.set_reg(RB_REG_LOCK_CTRL, 0x81);

  // 42 is passed through to each called handler as its interrupt number.
  env.fire_irq(42);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].user, tag(1));
  EXPECT_EQ(g_calls[1].user, tag(2));
  EXPECT_EQ(g_calls[0].irq, 42);
  EXPECT_EQ(env.log_text(), "928 handle_irq_thread: unsupported FPGA-target < 2 >\n");
  // Each of the four records is counted once, including the skipped and the unsupported one.
  for (const char* n : {"fpga_a", "xmd_b", "odd_c", "fpga_d"}) EXPECT_EQ(count_of(n), 1u) << n;
  // Status A and B, then the window lock handshake around MA and MB, then its release.
  EXPECT_EQ(addresses(), (std::vector<unsigned>{4136, 4140, 2072, 2072, 2076, 2368, 2340, 2072,
                                                2072}));
  EXPECT_EQ(env.reg(RB_REG_LOCK_CTRL), 0x81) << "window released, other bits kept";
}

TEST_F(IrqTest, WithoutMeasurementModuleHandlersItsStatusIsNotRead) {
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "a"), 0);
  // Every measurement-module bit reads pending, yet with no handler of that source neither
  // register is read on either interrupt.
  env.set_reg(RB_REG_STATUS_MA, 0x00);
  env.set_reg(RB_REG_STATUS_MB, 0x00);
  env.fire_irq();
  env.fire_irq();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(count_of("a"), 2u) << "every interrupt is counted, called or not";
  EXPECT_EQ(addresses(), (std::vector<unsigned>{4136, 4140, 4136, 4140}));
}

TEST_F(IrqTest, TheLineIsRequestedWithTheFirstHandlerAndFreedWithTheLast) {
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "a"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x02, tag(2), other, "b"), 0);
  // Two handlers, one line request.
  EXPECT_EQ(env.irq_requests, 1);

  // A record matches only when source, mask and function all agree; a miss with handlers present
  // gives -2.
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x04, record, "a"), -2) << "same handler, other mask";
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x02, record, "b"), -2) << "same mask, other handler";
  EXPECT_EQ(rb_irq_unregister(dev(), 1, 0x01, record, "a"), -2) << "other source";
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x01, record, "a"), 0);
  // The line stays while one handler remains and is freed with the last.
  EXPECT_EQ(env.irq_frees, 0);
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x02, other, "b"), 0);
  EXPECT_EQ(env.irq_frees, 1);
  // With the list empty the answer is -1 and the log says no driver is registered.
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x02, other, "b"), -1);
  EXPECT_EQ(env.log_text(),
            "1065 spi_ll_interrupt_unregister: driver < a > not found\n"
            "1065 spi_ll_interrupt_unregister: driver < b > not found\n"
            "1065 spi_ll_interrupt_unregister: driver < a > not found\n"
            "1014 spi_ll_interrupt_unregister: no driver < b > registered\n");

  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "a"), 0);
  // The line is requested again after it was freed.
  EXPECT_EQ(env.irq_requests, 2) << "requested again after it was freed";
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x01, record, "a"), 0);
}

// The two records differ only in user pointer and name; after one unregister the remaining handler
// still fires, with tag(2).
TEST_F(IrqTest, UnregisterRemovesOnlyTheFirstOfEqualRecords) {
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "first"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(2), record, "second"), 0);
  ASSERT_EQ(rb_irq_unregister(dev(), 0, 0x01, record, "first"), 0);
  env.set_reg(RB_REG_STATUS_A, 0xFE);
  env.set_reg(RB_REG_STATUS_B, 0xFE);
  env.fire_irq();
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].user, tag(2));
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x01, record, "second"), 0);
}

TEST_F(IrqTest, AFailedLineRequestRegistersNothing) {
  // The line request fails, so register returns that error and keeps no record.
  env.irq_request_error = -EBUSY;
  EXPECT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "a"), -EBUSY);
  EXPECT_EQ(env.dev.head, nullptr);
  EXPECT_EQ(env.log_text(),
            "spi_ll_interrupt_register: interrupt request failed < -16 >, driver < a > not "
            "registered\n");
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x01, record, "a"), -1);
  // A line never requested is never freed.
  EXPECT_EQ(env.irq_frees, 0);

  env.irq_request_error = 0;
  // The allocation fails, then a null handler is refused; irq_requests stays at 1, the failed
  // request above, so neither call reached the line request.
  env.allocs_until_failure = 0;
  EXPECT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "a"), -ENOMEM);
  EXPECT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), nullptr, "a"), -EINVAL);
  EXPECT_EQ(env.irq_requests, 1);
}

// Registered with the device as its user pointer; both list changes from inside the dispatch must
// return -EBUSY and be logged.
int unregister_self(int, void* user) {
  auto* d = static_cast<rb_dev*>(user);
  g_calls.push_back({-1, user});
  EXPECT_EQ(rb_irq_unregister(d, 0, 0x01, unregister_self, "selfish"), -EBUSY);
  EXPECT_EQ(rb_irq_register(d, 0, 0x02, nullptr, record, "late"), -EBUSY);
  return 0;
}

TEST_F(IrqTest, HandlersCannotChangeTheListFromInsideTheDispatch) {
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, dev(), unregister_self, "selfish"), 0);
  env.set_reg(RB_REG_STATUS_A, 0xFE);
  env.set_reg(RB_REG_STATUS_B, 0xFE);
  env.fire_irq();
  // One call only: the late registration did not join the list.
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(env.log_text(),
            "spi_ll_interrupt_unregister: driver < selfish > may not do this from its interrupt "
            "handler\n"
            "spi_ll_interrupt_register: driver < late > may not do this from its interrupt "
            "handler\n");
  // Outside the dispatch the same unregister succeeds.
  EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x01, unregister_self, "selfish"), 0);
}

// Atomic because the handler runs on another thread than the test.
std::atomic<bool> g_entered{false}, g_release{false};
int slow_handler(int, void*) {
  g_entered = true;
  // The 10 s deadline keeps a broken test from hanging forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_release && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST_F(IrqTest, UnregisterWaitsForTheRunningDispatch) {
  g_entered = false;
  g_release = false;
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, nullptr, slow_handler, "slow"), 0);
  env.set_reg(RB_REG_STATUS_A, 0xFE);
  env.set_reg(RB_REG_STATUS_B, 0xFE);
  // Fired on its own thread so the dispatch is still running while the test goes on.
  std::thread irq_thread([this] { env.fire_irq(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(g_entered);

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_EQ(rb_irq_unregister(dev(), 0, 0x01, slow_handler, "slow"), 0);
    removed = true;
  });
  // After 30 ms the unregister must still be blocked while the handler runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(removed) << "the record was taken away while its handler ran";
  g_release = true;
  irq_thread.join();
  // Joined after the dispatch ends; removing the last handler frees the line once.
  remover.join();
  EXPECT_TRUE(removed);
  EXPECT_EQ(env.irq_frees, 1);
}

TEST_F(IrqTest, ShutdownFreesTheLineAndHandlersLeftBehind) {
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "a"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 1, 0x01, tag(2), record, "b"), 0);
  rb_irq_shutdown(dev());
  EXPECT_EQ(env.irq_frees, 1);
  EXPECT_EQ(env.dev.head, nullptr);
  EXPECT_EQ(env.log_text(),
            "cleanup_module: driver < a > still registered, removed\n"
            "cleanup_module: driver < b > still registered, removed\n");
  env.clear_log();
  // A second shutdown with nothing registered frees nothing and logs nothing.
  rb_irq_shutdown(dev());
  EXPECT_EQ(env.irq_frees, 1) << "a line not requested is not freed";
  EXPECT_EQ(env.log_text(), "");
}

TEST_F(IrqTest, PauseNamesTheRegisteredDrivers) {
  rb_fpga_pause(dev(), true);
  EXPECT_EQ(env.log_text(), "") << "nobody to warn";
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, tag(1), record, "alpha"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 1, 0x01, tag(2), record, "beta"), 0);
  // Pause with false logs nothing even with drivers registered.
  rb_fpga_pause(dev(), false);
  EXPECT_EQ(env.log_text(), "");
  rb_fpga_pause(dev(), true);
  // Drivers are listed in registration order, and the notice sends nothing on the wire.
  EXPECT_EQ(env.log_text(),
            "1076 spi_ll_fpga_pause: WARNING pause of FPGA while following spi device/driver is "
            "in use:\n"
            "1079 spi_ll_fpga_pause: driver < alpha >\n"
            "1079 spi_ll_fpga_pause: driver < beta >\n");
  EXPECT_TRUE(env.wire.empty());
  rb_irq_shutdown(dev());
}

TEST_F(IrqTest, NestedWindowLocksReleaseOnTheLastUnlock) {
  env.set_reg(RB_REG_LOCK_CTRL, 0x81);
  EXPECT_EQ(rb_xmd_lock(dev(), true, "t", 1), 0);
  EXPECT_EQ(rb_xmd_lock(dev(), true, "t", 2), 0);
  // 0x81 becomes 0xA1: the lock sets bit 0x20 and keeps the others.
  EXPECT_EQ(env.reg(RB_REG_LOCK_CTRL), 0xA1);
  const size_t after_locks = env.wire.size();
  // Three transfers per lock call, so two calls leave six.
  EXPECT_EQ(after_locks, 6u) << "every lock call repeats the handshake";
  EXPECT_EQ(rb_xmd_lock(dev(), false, "t", 3), 0);
  EXPECT_EQ(env.reg(RB_REG_LOCK_CTRL), 0xA1) << "still held once";
  EXPECT_EQ(env.wire.size(), after_locks) << "an inner unlock touches no register";
  EXPECT_EQ(rb_xmd_lock(dev(), false, "t", 4), 0);
  EXPECT_EQ(env.reg(RB_REG_LOCK_CTRL), 0x81);

  // An unlock without a lock is refused with -EINVAL, logged with caller and line, and leaves the
  // count at 0.
  EXPECT_EQ(rb_xmd_lock(dev(), false, "caller", 5), -EINVAL);
  EXPECT_EQ(env.log_text(),
            "[fpga_hadal_ll_spi_drv]: unlock of the measurement-module window without a lock "
            "(caller:5)\n");
  EXPECT_EQ(env.reg(RB_REG_LOCK_CTRL), 0x81);
  EXPECT_EQ(env.dev.lock_count, 0);
}

TEST_F(IrqTest, TheLockWaitsWhileTheWindowIsBusyButNotForever) {
  env.fpga.busy_polls = 3;
  EXPECT_EQ(rb_xmd_lock(dev(), true, "t", 1), 0);
  // Three busy polls and one free poll make four tries of three transfers each, 12 in all.
  EXPECT_EQ(env.wire.size(), 4u * 3u) << "three busy answers, then free";
  EXPECT_EQ(rb_xmd_lock(dev(), false, "t", 2), 0);

  env.wire.clear();
  // So many busy answers that the window never frees within the tries.
  env.fpga.busy_polls = 1u << 30;
  EXPECT_EQ(rb_xmd_lock(dev(), true, "waiter", 77), -ETIMEDOUT);
  EXPECT_EQ(env.wire.size(), 3u * RB_XMD_LOCK_TRIES);
  EXPECT_EQ(env.log_text(),
            "[fpga_hadal_ll_spi_drv]: measurement-module window still busy after 2000 tries "
            "(waiter:77)\n");
  // A timed-out lock still holds its count, so the caller must unlock; that unlock clears the
  // request bit.
  EXPECT_EQ(env.dev.lock_count, 1) << "the caller still owns one count to release";
  EXPECT_EQ(rb_xmd_lock(dev(), false, "waiter", 78), 0);
  EXPECT_EQ(env.reg(RB_REG_LOCK_CTRL) & RB_LOCK_REQUEST, 0);
}

}  // namespace
