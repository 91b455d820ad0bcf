// The loader link: the exact bytes update writes, and whole part transfers against the loader
// stand-in, including a loader that answers late, stops answering, or sends noise.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/platform/mailbox_port.h"
#include "platform/mailbox_frames.h"
#include "update/fu_loader_link.h"
#include "update/update_fixture.h"

using testsupport::TempRoot;
using namespace updatetest;

namespace {

using Bytes = std::vector<uint8_t>;

// Starts with -1 as the last shown percentage, the given timeout for every wait on the loader, and
// the mailbox opened. The caller must check iDev for failure and close it with mailbox_close.
UPDATE_CTX_TYPE open_ctx(uint32_t timeout_ms) {
  UPDATE_CTX_TYPE ctx{};
  ctx.iLastPercent = -1;
  ctx.dwLoaderTimeoutMs = timeout_ms;
  ctx.iDev = mailbox_open(MAILBOX_DEVICE);
  return ctx;
}

// Its length and data size, 300 (0x12C), show up little-endian as 2C 01 00 00 at the end of the
// golden part header.
BI2_PART_ENTRY_TYPE sample_entry() {
  BI2_PART_ENTRY_TYPE e{};
  e.bId = 6;
  strcpy(e.acIdString, "-v:3.1-0:");
  e.dwLength = 300;
  e.dwCrc = 0x1234;
  e.wDescMask = 0x02;
  e.dwDataSize = 300;
  return e;
}

// A part transfer to the loader: the prepared data signal the chunks are read into.
struct LoaderTransfer {
  // The data signal is filled in place by each chunk read, so its payload is the read buffer and
  // the signal is sent as it stands.
  FU_LOADER_SEGMENT_TYPE sig;
  UPDATE_TRANSFER_TYPE tr{};
  // f->pvUser points back at tr, so the object must outlive every read through f. dwTotal is set
  // to the part's data size so that progress is counted against it.
  LoaderTransfer(UPDATE_CTX_TYPE *ctx, BI2_FILE_TYPE *f, const BI2_PART_ENTRY_TYPE *e) {
    fu_build_signal(&sig, PPCEXP_CMD_PART_DATA, FU_PART_DATA_SIZE);
    tr.ptCtx = ctx;
    tr.ptPart = e;
    tr.pbSignal = reinterpret_cast<uint8_t *>(&sig);
    f->pvUser = &tr;
    ctx->dwTotal = e->dwDataSize.get();
  }
  // bi2_read_part reads the part in chunks of at most FU_PART_DATA_SIZE into the signal's payload
  // and hands each one to fu_send_block.
  int send(BI2_FILE_TYPE *f) { return bi2_read_part(f, part_id(), fu_send_block, sig.abPayload, FU_PART_DATA_SIZE); }
  int part_id() const { return tr.ptPart->bId; }
};

// Counts lines that contain the text, not occurrences: a line with two matches counts once.
int count_of(const std::vector<std::string> &lines, const std::string &text) {
  int n = 0;
  for (const auto &l : lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace

// Golden wire bytes, written by hand: segment header 00 00 01, length
// (command + payload) little-endian, command, payload.
TEST(FuLoaderLink, WrittenSignalsHaveTheirExactBytes) {
  TempRoot root;
  mkdir((root / "dev").c_str(), 0755);
  mailbox_sim::Server srv;
  ASSERT_TRUE(srv.listen_at(root / "dev/spi_fpga0"));
  UPDATE_CTX_TYPE ctx = open_ctx(1000);
  ASSERT_GE(ctx.iDev, 0);
  ASSERT_TRUE(srv.accept_client(1000));
  const BI2_PART_ENTRY_TYPE entry = sample_entry();
  const auto *eb = reinterpret_cast<const uint8_t *>(&entry);

  // Length 0x8F = 143: command 0x8D, the state byte 1 (READY), the entry's first 137 bytes and the
  // size 300 as four bytes.
  Bytes header{0x00, 0x00, 0x01, 0x8F, 0x00, 0x8D, 0x01};
  header.insert(header.end(), eb, eb + 137);
  header.insert(header.end(), {0x2C, 0x01, 0x00, 0x00});
  // Length 0x0101 = 257: command 0x84 and 256 payload bytes, each its index XOR 0x5A.
  Bytes data{0x00, 0x00, 0x01, 0x01, 0x01, 0x84};
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i ^ 0x5A));

  struct Case {
    const char *what;
    std::function<int()> call;
    Bytes wire;
  } const cases[] = {
      {"part header", [&] { return fu_send_part_header(&ctx, 300, &entry, STUPA_READY); }, header},
      {"display progress",
       [&] {
         // 150 of 300 gives 50 percent, sent as kind 2 with value 0x32. The kinds 8 and 9 below
         // carry 0xFFFFFFFF instead of a percentage.
         ctx.dwDone = 150;
         ctx.dwTotal = 300;
         return fu_send_display(&ctx, FU_DISPLAY_PROGRESS);
       },
       {0x00, 0x00, 0x01, 0x06, 0x00, 0x92, 0x02, 0x32, 0x00, 0x00, 0x00}},
      {"display erase", [&] { return fu_send_display(&ctx, FU_DISPLAY_ERASE); },
       {0x00, 0x00, 0x01, 0x06, 0x00, 0x92, 0x08, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"display program", [&] { return fu_send_display(&ctx, FU_DISPLAY_PROGRAM); },
       {0x00, 0x00, 0x01, 0x06, 0x00, 0x92, 0x09, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"reboot", [&] { return fu_request_reboot(&ctx); }, {0x00, 0x00, 0x01, 0x01, 0x00, 0x87}},
      {"part data",
       [&] {
         FU_LOADER_SEGMENT_TYPE sig;
         fu_build_signal(&sig, PPCEXP_CMD_PART_DATA, 256);
         for (int i = 0; i < 256; ++i) sig.abPayload[i] = static_cast<uint8_t>(i ^ 0x5A);
         return write_one_seg(&ctx, &sig) != nullptr ? 0 : -1;
       },
       data},
  };
  // Each call waits for an acknowledgement before it returns, so one is queued ahead of it. Only
  // then is the frame the call wrote read back and compared.
  for (const auto &c : cases) {
    // The acknowledgement waits in the mailbox already; this one comes as one 0x8E segment of one.
    const uint8_t ack[] = {0x8E, 0x00, 0x01, 0x00, 0x01, 0x91};
    ASSERT_TRUE(srv.send_message(ack, sizeof ack));
    EXPECT_EQ(c.call(), 0) << c.what;
    uint8_t tag = 0;
    Bytes got;
    ASSERT_TRUE(srv.read_frame(&tag, &got, 1000)) << c.what;
    EXPECT_EQ(tag, mailbox_sim::TAG_MESSAGE);
    EXPECT_EQ(got, c.wire) << c.what;
  }
  // An unchanged percentage and an unknown kind write nothing (and wait for nothing).
  EXPECT_EQ(fu_send_display(&ctx, FU_DISPLAY_PROGRESS), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(fu_send_display(&ctx, 5), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Display progress: <5> unknown ID\n"), std::string::npos);
  uint8_t tag = 0;
  Bytes got;
  // A 100 ms read that gets no frame shows that neither call wrote anything.
  EXPECT_FALSE(srv.read_frame(&tag, &got, 100));
  EXPECT_EQ(ctx.dwWarnings, 0u);
  mailbox_close(ctx.iDev);
}

TEST(FuLoaderLink, PartTransferToTheLoader) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  const auto layout = make_container(c, {"--part", "6,-v:3.1-0:,size=1000"});
  LoaderSim sim(root, {"--loader", "--segments", "3", "--serial", "77"});
  UPDATE_CTX_TYPE ctx = open_ctx(2000);
  ASSERT_GE(ctx.iDev, 0);
  // Waits for the loader to announce itself, and keeps its record in ctx.tDevInfo.
  ASSERT_EQ(fu_wait_device_version_info(&ctx), 0);
  EXPECT_EQ(ctx.tDevInfo.dwSerial.get(), 77u);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&ctx.tDevInfo), reinterpret_cast<uint8_t *>(&ctx.tDevInfo) + 256),
            file_bytes(sim.save_dir() + "/device_version_info.bin"));

  BI2_FILE_TYPE *f = bi2_open_read(c.c_str());
  ASSERT_NE(f, nullptr);
  const BI2_PART_ENTRY_TYPE *e = bi2_find_part(f, 6);
  LoaderTransfer lt(&ctx, f, e);
  // The order the loader expects: header with state STARTUP (0), erase and program displays, the
  // data, final progress, header with state READY (1), then reboot.
  ASSERT_EQ(fu_send_part_header(&ctx, e->dwDataSize.get(), e, STUPA_STARTUP), 0);
  ASSERT_EQ(fu_send_display(&ctx, FU_DISPLAY_ERASE), 0);
  ASSERT_EQ(fu_send_display(&ctx, FU_DISPLAY_PROGRAM), 0);
  ASSERT_EQ(lt.send(f), 0);
  ASSERT_EQ(fu_send_display(&ctx, FU_DISPLAY_PROGRESS), 0);
  ASSERT_EQ(fu_send_part_header(&ctx, e->dwDataSize.get(), e, STUPA_READY), 0);
  ASSERT_EQ(fu_request_reboot(&ctx), 0);
  // The 1000 bytes of the part went out as 4 blocks, matching the 4 PART_DATA lines the loader
  // logged.
  EXPECT_EQ(lt.tr.dwBlocks, 4u);
  EXPECT_EQ(lt.tr.dwBytes, 1000u);
  EXPECT_EQ(ctx.dwWarnings, 0u);

  EXPECT_TRUE(sim.expect("loader REBOOT"));
  const auto lines = sim.lines();
  EXPECT_EQ(count_of(lines, "error"), 0);
  EXPECT_EQ(count_of(lines, "loader PART_HEADER state=0 id=6 size=1000"), 1);
  EXPECT_EQ(count_of(lines, "loader PART_DATA id=6"), 4);
  EXPECT_EQ(count_of(lines, "loader DISPLAY kind=8 value=0xFFFFFFFF"), 1);
  EXPECT_EQ(count_of(lines, "loader DISPLAY kind=9 value=0xFFFFFFFF"), 1);
  // After the whole part, dwDone equals dwTotal, so the progress value is 100 (0x64).
  EXPECT_EQ(count_of(lines, "loader DISPLAY kind=2 value=0x64"), 1);
  EXPECT_EQ(count_of(lines, "loader PART_HEADER state=1 id=6 size=1000 data=1000"), 1);
  // The bytes the loader stored must be the container's bytes at the part's data offset.
  EXPECT_EQ(file_bytes(sim.save_dir() + "/loader_part_6.bin"), file_bytes(c, layout.at(6).data, 1000));
  bi2_close(&f);
  mailbox_close(ctx.iDev);
}

TEST(FuLoaderLink, MisbehavingLoaders) {
  TempRoot root;
  const std::string c = root / "c.bi5";
  make_container(c, {"--part", "6,-v:3.1-0:,size=1000"});
  {
    SCOPED_TRACE("noise before the announcement, acknowledgements late");
    LoaderSim sim(root, {"--loader", "--noise", "--ack-late", "150"});
    UPDATE_CTX_TYPE ctx = open_ctx(1000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fu_wait_device_version_info(&ctx), 0);
    EXPECT_EQ(fu_request_reboot(&ctx), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The signal length 1, command:0x91 ignored"), std::string::npos) << err;
    EXPECT_NE(err.find("Rx signal too long: 2274 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("Rx to short signal L:  5["), std::string::npos) << err;
    EXPECT_EQ(ctx.dwWarnings, 2u);  // the stray acknowledgement and the over-long signal
    EXPECT_EQ(ctx.tDevInfo.bLoaderMajor, 2);
    EXPECT_TRUE(sim.expect("loader REBOOT"));
    mailbox_close(ctx.iDev);
  }
  {
    SCOPED_TRACE("a short device record");
    LoaderSim sim(root, {"--loader", "--version-length", "200"});
    UPDATE_CTX_TYPE ctx = open_ctx(1000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fu_wait_device_version_info(&ctx), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning! Received incorrect length of the PPCEXP_CMD_DEVICE_VERSION_INFO[199/256]"),
              std::string::npos)
        << err;
    // Bytes past what the loader sent are zero in the record, so the saved file is zero-padded to
    // 256 before the compare.
    Bytes rec(reinterpret_cast<uint8_t *>(&ctx.tDevInfo), reinterpret_cast<uint8_t *>(&ctx.tDevInfo) + 256);
    Bytes expect = file_bytes(sim.save_dir() + "/device_version_info.bin");
    expect.resize(256, 0);
    EXPECT_EQ(rec, expect);
    mailbox_close(ctx.iDev);
  }
  {
    SCOPED_TRACE("the loader stops answering in the middle of a part");
    LoaderSim sim(root, {"--loader", "--silent-after", "2"});
    // A 300 ms timeout keeps the silent loader's failures quick, and it is the time named in the
    // logged error.
    UPDATE_CTX_TYPE ctx = open_ctx(300);
    ASSERT_EQ(fu_wait_device_version_info(&ctx), 0);
    BI2_FILE_TYPE *f = bi2_open_read(c.c_str());
    ASSERT_NE(f, nullptr);
    const BI2_PART_ENTRY_TYPE *e = bi2_find_part(f, 6);
    LoaderTransfer lt(&ctx, f, e);
    EXPECT_EQ(fu_send_part_header(&ctx, 1000, e, STUPA_STARTUP), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lt.send(f), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("No signal 0x91 from the fu-loader within 300 ms"), std::string::npos) << err;
    EXPECT_EQ(lt.tr.dwBlocks, 1u);  // the transfer stopped at the first block without an answer
    // The silent loader does not acknowledge the reboot either, so the request fails too.
    EXPECT_EQ(fu_request_reboot(&ctx), -1);
    EXPECT_EQ(count_of(sim.lines(), "loader PART_DATA"), 2);
    bi2_close(&f);
    mailbox_close(ctx.iDev);
  }
  {
    SCOPED_TRACE("no loader at all");
    LoaderSim sim(root);
    UPDATE_CTX_TYPE ctx = open_ctx(300);
    EXPECT_EQ(fu_wait_device_version_info(&ctx), -1);
    mailbox_close(ctx.iDev);
  }
}
