// The flash stand-in refuses what the kernel's MTD and UBI drivers refuse, so that the updater's
// faults show up on a host: programming without an erase, pages out of order, bad and locked
// blocks, failing pages, volumes written without an update, resized while open, or beyond the
// device.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/platform/flash_port.h"
#include "update/update_fixture.h"

using testsupport::TempRoot;
using testsupport::read_file;
using namespace updatetest;

namespace {

// The call's result, or -errno when it failed.
long call(long r) { return r < 0 ? -errno : r; }

// Seeks, then writes n bytes of 0x42. A seek that misses returns -1000, which no -errno can equal.
long write_at(int fd, off_t at, size_t n) {
  const std::vector<uint8_t> data(n, 0x42);
  if (flash_lseek(fd, at, SEEK_SET) != at) return -1000;
  return call(flash_write(fd, data.data(), n));
}

long erase(int fd, uint32_t start, uint32_t length) {
  erase_info_user e{start, length};
  return call(flash_ioctl(fd, MEMERASE, &e));
}

}  // namespace

TEST(FlashSim, MtdRefusesWhatTheDriverRefuses) {
  TempRoot root;
  // The NAND has four erase blocks, with block 1 marked bad and every byte filled with 90, so
  // nothing is erased at the start.
  flashsim({"mtd", "0", "zld", "--size", std::to_string(4 * ERASE_BLOCK), "--erasesize", std::to_string(ERASE_BLOCK),
            "--writesize", std::to_string(PAGE), "--bad", "1", "--fill", "90"});
  // The injected EIO falls 5 bytes into the second page of block 3, which the "failing page" step
  // writes across.
  flashsim({"fault", "0", "eio", std::to_string(3 * ERASE_BLOCK + PAGE + 5)});
  // The NOR has 64 KiB sectors, takes single-byte writes, and has sector 0 locked.
  flashsim({"mtd", "1", "U-Boot", "--nor", "--size", "0x40000", "--erasesize", "0x10000", "--writesize", "1",
            "--locked", "0"});
  // Only the MTDs created above exist.
  EXPECT_EQ(call(flash_open("/dev/mtd7", O_RDWR)), -ENOENT);
  const int nand = flash_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(nand, 0);
  mtd_info_user info{};
  ASSERT_EQ(flash_ioctl(nand, MEMGETINFO, &info), 0);
  EXPECT_EQ(info.type, MTD_NANDFLASH);
  EXPECT_EQ(info.size, 4 * ERASE_BLOCK);
  EXPECT_EQ(info.erasesize, ERASE_BLOCK);
  EXPECT_EQ(info.writesize, PAGE);
  // Offset 0 is good. An unaligned offset inside block 1 reports that block as bad. The device's
  // end is out of range.
  long long ofs[] = {0, ERASE_BLOCK + 5, 4 * ERASE_BLOCK};
  EXPECT_EQ(call(flash_ioctl(nand, MEMGETBADBLOCK, &ofs[0])), 0);
  EXPECT_EQ(call(flash_ioctl(nand, MEMGETBADBLOCK, &ofs[1])), 1);
  EXPECT_EQ(call(flash_ioctl(nand, MEMGETBADBLOCK, &ofs[2])), -EINVAL);
  erase_info_user all{0, ERASE_BLOCK};
  EXPECT_EQ(call(flash_ioctl(nand, MEMUNLOCK, &all)), -EOPNOTSUPP);  // NAND has no locks

  // The results are computed while the braced list is initialised, which runs left to right, so
  // each step sees the flash as the steps before it left it. Reordering the steps changes what
  // they expect.
  struct Step {
    const char *what;
    long result;
    long expected;
  } const steps[] = {
      {"program before the erase", write_at(nand, 0, PAGE), -EIO},
      {"erase a bad block", erase(nand, ERASE_BLOCK, ERASE_BLOCK), -EIO},
      {"erase not at a block start", erase(nand, PAGE, ERASE_BLOCK), -EINVAL},
      {"erase block 0", erase(nand, 0, ERASE_BLOCK), 0},
      {"part of a page", write_at(nand, 0, 100), 100},
      {"not at a page start", write_at(nand, 100, 100), -EINVAL},
      {"the next page", write_at(nand, PAGE, PAGE), PAGE},
      {"a page twice", write_at(nand, 0, PAGE), -EIO},
      {"program a bad block", write_at(nand, ERASE_BLOCK, PAGE), -EIO},
      {"erase blocks 2 and 3", erase(nand, 2 * ERASE_BLOCK, 2 * ERASE_BLOCK), 0},
      {"a good page", write_at(nand, 3 * ERASE_BLOCK, PAGE), PAGE},
      {"a failing page", write_at(nand, 3 * ERASE_BLOCK + PAGE, 2 * PAGE), -EIO},
      {"past the end", write_at(nand, 4 * ERASE_BLOCK, PAGE), -ENOSPC},
  };
  // The expectations are checked only after every step has run.
  for (const auto &s : steps) EXPECT_EQ(s.result, s.expected) << s.what;
  flash_close(nand);
  const auto bytes = file_bytes(root / "dev/mtd0");
  EXPECT_EQ(bytes[0], 0x42);
  // Block 0 was erased to 0xFF and only 100 bytes of its first page were programmed.
  EXPECT_EQ(bytes[100], 0xFF);             // the rest of a page programmed in part stays erased
  EXPECT_EQ(bytes[ERASE_BLOCK], 90);       // the bad block kept its bytes
  EXPECT_NE(read_file(root / "flashsim/journal").find("write mtd0 0x60800+4096 failed: injected error at 0x60805"),
            std::string::npos);

  const int nor = flash_open("/dev/mtd1", O_RDWR);
  ASSERT_GE(nor, 0);
  // The locked sector refuses both erase and write with EROFS until MEMUNLOCK covers it.
  EXPECT_EQ(erase(nor, 0, 0x10000), -EROFS);
  EXPECT_EQ(write_at(nor, 5, 10), -EROFS);
  erase_info_user first{0, 0x10000};
  EXPECT_EQ(call(flash_ioctl(nor, MEMUNLOCK, &first)), 0);
  EXPECT_EQ(erase(nor, 0, 0x10000), 0);
  EXPECT_EQ(write_at(nor, 5, 10), 10);  // NOR takes bytes anywhere
  flash_close(nor);
}

TEST(FlashSim, UbiVolumesChangeOnlyAsTheDriverLetsThem) {
  TempRoot root;
  // A UBI image of 24 erase blocks.
  flashsim({"mtd", "0", "ubi", "--size", std::to_string(24 * ERASE_BLOCK), "--erasesize", std::to_string(ERASE_BLOCK),
            "--writesize", std::to_string(PAGE), "--fill", "sparse"});
  // Volume 0 "a" of 200000 bytes is dynamic and rounds up to whole LEBs. Volume 1 "b" is static
  // and keeps its byte size.
  flashsim({"ubi", "0", "--vol", "0,a,200000", "--vol", "1,b,100000,static"});
  // Volume nodes appear only once the MTD is attached.
  EXPECT_EQ(call(flash_open("/dev/ubi0_0", O_RDWR)), -ENOENT);  // not attached yet

  const int ctrl = flash_open("/dev/ubi_ctrl", O_RDWR);
  ASSERT_GE(ctrl, 0);
  ubi_attach_req req{};
  req.ubi_num = UBI_DEV_NUM_AUTO;
  req.mtd_num = 0;
  req.vid_hdr_offset = 512;
  // The attach must name the header offset the image was made with.
  EXPECT_EQ(call(flash_ioctl(ctrl, UBI_IOCATT, &req)), -EINVAL);  // the image has its headers at 2048
  req.vid_hdr_offset = 2048;
  EXPECT_EQ(call(flash_ioctl(ctrl, UBI_IOCATT, &req)), 0);
  // The automatic number is replaced by the one assigned.
  EXPECT_EQ(req.ubi_num, 0);
  EXPECT_EQ(call(flash_ioctl(ctrl, UBI_IOCATT, &req)), -EEXIST);
  flash_close(ctrl);
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/name"), "a\n");
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/data_bytes"), std::to_string(2 * LEB) + "\n");
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_1/data_bytes"), "100000\n");
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/usable_eb_size"), std::to_string(LEB) + "\n");

  int vol = flash_open("/dev/ubi0_0", O_RDWR);
  const int dev = flash_open("/dev/ubi0", O_RDWR);
  ASSERT_GE(vol, 0);
  ASSERT_GE(dev, 0);
  const std::vector<uint8_t> data(1500, 0x33);
  // This is 3 LEBs against a volume of 2.
  int64_t bytes = 3 * LEB;
  EXPECT_EQ(call(flash_write(vol, data.data(), 10)), -EPERM);           // no update started
  EXPECT_EQ(call(flash_ioctl(vol, UBI_IOCVOLUP, &bytes)), -EINVAL);     // more than the volume holds
  ubi_rsvol_req grow{};
  grow.bytes = 3 * LEB;
  grow.vol_id = 0;
  // The resize is refused only while the volume itself is open. The open device node does not
  // block it.
  EXPECT_EQ(call(flash_ioctl(dev, UBI_IOCRSVOL, &grow)), -EBUSY);       // the volume is open
  flash_close(vol);
  EXPECT_EQ(call(flash_ioctl(dev, UBI_IOCRSVOL, &grow)), 0);
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/data_bytes"), std::to_string(3 * LEB) + "\n");
  grow.bytes = 100 * LEB;
  // 100 LEBs exceed the 24-block MTD.
  EXPECT_EQ(call(flash_ioctl(dev, UBI_IOCRSVOL, &grow)), -ENOSPC);
  flash_close(dev);

  // An update cut short leaves the update marker set; a complete one clears it.
  vol = flash_open("/dev/ubi0_0", O_RDWR);
  // The update announces 1000 bytes. Closing after 600 leaves the marker set.
  bytes = 1000;
  EXPECT_EQ(call(flash_ioctl(vol, UBI_IOCVOLUP, &bytes)), 0);
  EXPECT_EQ(call(flash_write(vol, data.data(), 600)), 600);
  flash_close(vol);
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/upd_marker"), "1\n");
  vol = flash_open("/dev/ubi0_0", O_RDWR);
  EXPECT_EQ(call(flash_ioctl(vol, UBI_IOCVOLUP, &bytes)), 0);
  // After the announced 1000 bytes the update is over, and further writes fail with EPERM.
  EXPECT_EQ(call(flash_write(vol, data.data(), 1500)), 1000);  // the update takes what it announced
  EXPECT_EQ(call(flash_write(vol, data.data(), 10)), -EPERM);
  flash_close(vol);
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/upd_marker"), "0\n");
  const auto a = file_bytes(root / "dev/ubi0_0");
  // The dynamic volume's file keeps its resized length of 3 LEBs, and bytes past the update read
  // 0xFF.
  ASSERT_EQ(static_cast<long>(a.size()), 3 * LEB);
  EXPECT_EQ(a[999], 0x33);
  EXPECT_EQ(a[1000], 0xFF);

  vol = flash_open("/dev/ubi0_1", O_RDWR);
  bytes = 5000;
  EXPECT_EQ(call(flash_ioctl(vol, UBI_IOCVOLUP, &bytes)), 0);
  EXPECT_EQ(call(flash_write(vol, data.data(), 1500)), 1500);
  EXPECT_EQ(call(flash_write(vol, data.data(), 1500)), 1500);
  EXPECT_EQ(call(flash_write(vol, data.data(), 1500)), 1500);
  // 4500 bytes are already written, so only 500 of the announced 5000 are taken.
  EXPECT_EQ(call(flash_write(vol, data.data(), 1500)), 500);
  flash_close(vol);
  // For a static volume, both data_bytes and the backing file shrink to the update's size.
  EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_1/data_bytes"), "5000\n");  // static: the update's size
  EXPECT_EQ(file_bytes(root / "dev/ubi0_1").size(), 5000u);
}
