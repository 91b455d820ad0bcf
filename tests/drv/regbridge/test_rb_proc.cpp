// The status file: what a read logs, and the register commands a shell user writes, including
// the commands that must be refused.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rb_fixture.h"

namespace {

// The texts of the status file, as the device prints them, formatted here independently of the
// code under test.
std::string format(const char* fmt, ...) {
  // A fixed 4096-byte buffer holds every text built here, the usage text with five copies of the
  // name being the longest; vsnprintf would cut anything longer short rather than overflow.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// The placeholders take the bus name, mode, bus number, frequency and chip select, in the same
// order as the fields of the rb_spi_info built in the first test.
const char kConfig[] =
    "\n SPI configuration        \n SPI master           : %s   \n SPI Mode             : %d   \n "
    "SPI Bus Number       : %d   \n SPI frequency        : %d Hz\n SPI Chipselect       : %d   \n ";
// Ten counters in this order: sync read, sync write, async read, async write, the four
// incrementing variants in the same order, then sync and async read-write.
const char kStats[] =
    "SPI statistics                  \n SPI Sync  Read       : %8llu Bytes\n SPI Sync  Write      : "
    "%8llu Bytes\n SPI Async Read       : %8llu Bytes\n SPI Async Write      : %8llu Bytes\n SPI "
    "Sync  Read Inc   : %8llu Bytes\n SPI Sync  Write Inc  : %8llu Bytes\n SPI Async Read Inc   : "
    "%8llu Bytes\n SPI Async Write Inc  : %8llu bytes\n SPI Sync  RW         : %8llu Bytes\n SPI "
    "Async RW         : %8llu Bytes\n\n ";
const char kUsageFmt[] =
    "\n Usage:\n \techo <cmd> <module> <address> <data/len> > /proc/%s \n\n Example:\n\n \tRead      "
    ": \t echo rd 2 22 > /proc/%s \n \tWrite     : \t echo wr 2 22 2 > /proc/%s \n \tRead Inc  : \t "
    "echo ri 2 22 2 > /proc/%s \n \tWrite inc : \t echo wi 2 22 2 2 2 2> /proc/%s \n\n";
// The usage text prints this name five times, and the spi_ll_fpga_hadal prefix of the refusals
// below is its last part.
const char kName[] = "driver/spi_ll_fpga_hadal";

std::string usage() { return format(kUsageFmt, kName, kName, kName, kName, kName); }

// An IRQ handler that does nothing and returns 0, and a completion that ignores its request, for
// registrations whose effects are not under test.
int quiet(int, void*) { return 0; }
void ignore(void*) {}

class ProcTest : public RegbridgeTest {
 protected:
  uint8_t scratch[RB_PROC_SCRATCH];
  void command(const std::string& text) {
    rb_proc_command(dev(), text.data(), text.size(), scratch);
  }
};

TEST_F(ProcTest, ReadingLogsConfigurationStatisticsAndHandlers) {
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  rb_sync_read_reg(dev(), 4);                           // sync read 3
  rb_sync_write_inc_reg(dev(), 8, five, 5);             // sync write inc 7
  rb_async_write_inc_reg(dev(), 8, five, 3, ignore);    // async write inc 5
  rb_async_rw_reg(dev(), 8, 1, nullptr);                // async rw 3
  env.run_pending();
  ASSERT_EQ(rb_irq_register(dev(), 0, 0x01, nullptr, quiet, "alpha"), 0);
  ASSERT_EQ(rb_irq_register(dev(), 1, 0x01, nullptr, quiet, "beta"), 0);
  // With every bit of both status registers set, firing the interrupt reaches both handlers, which
  // the counts of 1 below require.
  env.set_reg(RB_REG_STATUS_A, 0xFF);
  env.set_reg(RB_REG_STATUS_B, 0xFF);
  env.fire_irq();  // 7 reads and 2 writes: status, window lock, measurement-module status
  // Clearing the log and noting the wire length leaves only what rb_proc_show itself logs and
  // clocks.
  env.clear_log();
  const size_t clocked = env.wire.size();

  const rb_spi_info info = {"spi1", 0, 1, 12000000, 0};
  rb_proc_show(dev(), &info);
  // Each single-register transfer counts 3 bytes and each burst its data plus 2 header bytes: sync
  // read is 3 + 7 x 3 = 24, sync write 2 x 3 = 6, sync write inc 5 + 2 = 7, async write inc 3 + 2
  // = 5, async rw 3.
  const std::string want = format(kConfig, "spi1", 0, 1, 12000000, 0) +
                           format(kStats, 24ull, 6ull, 0ull, 0ull, 0ull, 7ull, 0ull, 5ull, 0ull, 3ull) +
                           "Registered SPI IRQs\n \talpha count: 1\n \tbeta count: 1\n ";
  EXPECT_EQ(env.log_text(), want);
  EXPECT_LT(env.longest_piece, static_cast<size_t>(160));
  EXPECT_EQ(env.wire.size(), clocked) << "reading the status file moves no register";
  rb_irq_shutdown(dev());
}

TEST_F(ProcTest, CommandsReadAndWriteRegisters) {
  // before presets registers and after lists their expected values. Numbers parse as hex, with or
  // without 0x or 0X. A written value keeps only its low byte (1A5 writes 0xA5), and a read-inc
  // length keeps only its low 16 bits (10000 reads 0 bytes but still sends the header). A read
  // sets bit 15 of the address (0x90 0x88), a write does not (0x10 0x88).
  struct Case {
    const char* text;
    std::vector<std::pair<uint16_t, uint8_t>> before, after;
    std::string log;
    Bytes first_mosi;
  };
  // Module 2 register 0x22 is address 2 x 2048 + 0x22 x 4 = 4232 = 0x1088.
  const Case cases[] = {
      {"rd 2 22\n", {{4232, 0x7E}}, {{4232, 0x7E}},
       "Read: Module: 0x02 Reg: 0x22 Data: 0x7E\n", {0x90, 0x88, 0x00}},
      {"rd 0x2 0X22", {{4232, 0x01}}, {{4232, 0x01}},
       "Read: Module: 0x02 Reg: 0x22 Data: 0x01\n", {0x90, 0x88, 0x00}},
      {"wr 2 22 1A5\n", {}, {{4232, 0xA5}},
       "Write: Module: 0x02 Reg: 0x22 Data: 0xA5\n", {0x10, 0x88, 0xA5}},
      {"wr\t0 0\t5\r\n", {}, {{0, 0x05}},
       "Write: Module: 0x00 Reg: 0x00 Data: 0x05\n", {0x00, 0x00, 0x05}},
      {"ri 2 22 3\n", {{4232, 1}, {4233, 2}, {4234, 3}}, {},
       "Read Inc:  Module: 0x02 Reg: 0x22 Len: 3 Data: 0x01 0x02 0x03 \n", {0xD0, 0x88}},
      {"ri 2 22 10000\n", {}, {},
       "Read Inc:  Module: 0x02 Reg: 0x22 Len: 0 Data: \n", {0xD0, 0x88}},
      {"wi 2 22 a b 10c\n", {}, {{4232, 0x0A}, {4233, 0x0B}, {4234, 0x0C}},
       "Write Inc:  Module: 0x02 Reg: 0x22 Data: 0x0A 0x0B 0x0C \n", {0x50, 0x88}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh environment per case keeps registers, log, wire and allocations from leaking between
    // cases.
    fpga_sim::HostEnv e;
    for (auto [a, v] : c.before) e.set_reg(a, v);
    rb_proc_command(&e.dev, c.text, std::strlen(c.text), scratch);
    EXPECT_EQ(e.log_text(), c.log);
    ASSERT_EQ(e.wire.size(), 1u);
    EXPECT_EQ(e.wire[0][0].mosi, c.first_mosi);
    for (auto [a, v] : c.after) EXPECT_EQ(e.reg(a), v) << a;
    EXPECT_EQ(e.live_allocs(), 0u);
  }
}

TEST_F(ProcTest, AFullWriteBurstIsLoggedInBoundedPieces) {
  std::string text = "wi 2 22";
  std::string want = "Write Inc:  Module: 0x02 Reg: 0x22 Data: ";
  // Input values are lowercase hex with a 0x prefix and are logged as two-digit uppercase, so
  // parsing and formatting are both exercised.
  for (unsigned i = 0; i < RB_BURST_MAX_WRITE; i++) {
    text += format(" 0x%x", i & 0xFF);
    want += format("0x%02X ", i & 0xFF);
  }
  // The text must still fit under the write limit, or the command would be refused for its length
  // instead.
  ASSERT_LE(text.size(), RB_PROC_MAX_WRITE);
  command(text + "\n");
  EXPECT_EQ(env.log_text(), want + "\n");
  // One log entry whose pieces each stay under 160 characters shows that the line was continued,
  // not split.
  ASSERT_EQ(env.log.size(), 1u) << "one line, continued";
  EXPECT_LT(env.longest_piece, static_cast<size_t>(160));
  for (unsigned i = 0; i < RB_BURST_MAX_WRITE; i++) ASSERT_EQ(env.reg(4232 + i), i & 0xFF) << i;
}

TEST_F(ProcTest, BadCommandsAreRefusedWithoutTouchingTheFpga) {
  struct Case {
    std::string text;
    std::string log;
  };
  // Syntax errors are followed by the usage text; range and limit errors are not.
  const std::string use = usage();
  std::string too_many_bytes = "wi 2 22";
  for (unsigned i = 0; i <= RB_BURST_MAX_WRITE; i++) too_many_bytes += " 1";
  // A NUL ends the text, so rd 2\0 22 has one value; 1FFFFFFFF needs more than 32 bits; module 8
  // starts at 8 x 2048 = 0x4000, past the map; 801 is hex for 2049.
  const Case cases[] = {
      {"", use},
      {"\n", use},
      {"xx 2 22\n", use},
      {"rdx 2 22\n", use},
      {"RD 2 22\n", use},
      {"rd 2 2", use},      // 6 bytes, shorter than a read
      {"wr 2 2 5", use},    // 8 bytes, shorter than a write
      {"wi 2 2\n", use},
      {"rd 2 zz\n", "spi_ll_fpga_hadal: bad number < zz >\n" + use},
      {"rd 2 -1\n", "spi_ll_fpga_hadal: bad number < -1 >\n" + use},
      {"rd 2 0x\n", "spi_ll_fpga_hadal: bad number < 0x >\n" + use},
      {"rd 1FFFFFFFF 0\n", "spi_ll_fpga_hadal: bad number < 1FFFFFFFF >\n" + use},
      {std::string("rd 2\0 22\n", 9), "spi_ll_fpga_hadal: rd needs more values\n" + use},
      {"wr 2 222\n", "spi_ll_fpga_hadal: wr needs more values\n" + use},
      {"ri 2 22\n", "spi_ll_fpga_hadal: ri needs more values\n" + use},
      {"wi 2 222\n", "spi_ll_fpga_hadal: wi needs more values\n" + use},
      {"rd 2 22 5\n", "spi_ll_fpga_hadal: too many values for rd, at most 2\n" + use},
      {too_many_bytes, "spi_ll_fpga_hadal: too many values for wi, at most 1920\n"},
      {"rd 8 0\n", "spi_ll_fpga_hadal: module 0x8 register 0x0 is outside the register map\n"},
      {"wr 0 1000 1\n",
       "spi_ll_fpga_hadal: module 0x0 register 0x1000 is outside the register map\n"},
      {"rd FFFFFFFF FFFFFFFF\n",
       "spi_ll_fpga_hadal: module 0xFFFFFFFF register 0xFFFFFFFF is outside the register map\n"},
      {"ri 2 22 801\n", "spi_ll_fpga_hadal: length 2049 is over the limit of 2048\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    fpga_sim::HostEnv e;
    rb_proc_command(&e.dev, c.text.data(), c.text.size(), scratch);
    EXPECT_EQ(e.log_text(), c.log);
    EXPECT_TRUE(e.wire.empty());
  }
  // With null text and null scratch, the length alone must refuse the command: 12289 is one over
  // RB_PROC_MAX_WRITE.
  rb_proc_command(dev(), nullptr, RB_PROC_MAX_WRITE + 1, nullptr);
  EXPECT_EQ(env.log_text(), "spi_ll_fpga_hadal: command of 12289 bytes is too long\n");
}

}  // namespace
