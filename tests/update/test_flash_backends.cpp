// update's MTD and UBI back-ends on the flash stand-in: partitions and volumes found by name, bad
// blocks, the write position, NOR blocks and locks, the UBI attach, the resize plan and volume
// updates. Each case runs in a fresh child, as the back-end tables are process state.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/flash_ops.h"
#include "update/update_fixture.h"

using testsupport::TempRoot;
using testsupport::read_file;
using testsupport::run_in_child;
using namespace updatetest;

namespace {

using Bytes = std::vector<uint8_t>;

void nand(const std::string &num, const std::string &name, long blocks, const std::vector<std::string> &more = {}) {
  std::vector<std::string> a{"mtd", num, name, "--size", std::to_string(blocks * ERASE_BLOCK), "--erasesize",
                             std::to_string(ERASE_BLOCK), "--writesize", std::to_string(PAGE), "--fill", "90"};
  a.insert(a.end(), more.begin(), more.end());
  flashsim(a);
}

Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return b;
}

// Writes the part through the back-end's write slot in its block size, as the updater does; prints
// the result of each block.
void write_part(int index, const Bytes &part) {
  const FLASH_OPS_TYPE *ops = flash_ops(index);
  const int64_t block = ops->block_size(index);
  for (uint32_t k = 0; uint64_t(k) * block < part.size(); ++k) {
    printf("block %u -> %lld\n", k,
           static_cast<long long>(ops->write(index, k, part.data() + k * block, static_cast<uint32_t>(part.size()))));
  }
}

// The inventory as stage two makes it, then the partition's usable size and block size.
void inventory_mtd(int index) {
  mtd_inventory();
  printf("usable %lld block %lld\n", static_cast<long long>(mtd_get_usable_size(index)),
         static_cast<long long>(mtd_get_block_size(index)));
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

Bytes slice(const Bytes &v, size_t from, size_t n) {
  return Bytes(v.begin() + long(std::min(from, v.size())), v.begin() + long(std::min(from + n, v.size())));
}

}  // namespace

TEST(FlashBackends, PartitionsAndVolumesAreFoundByName) {
  TempRoot root;
  const char *names[] = {"U-Bo", "U-Boot-env", "ubi", "zld", "", "Environment"};
  for (int n = 0; n < 6; ++n) nand(std::to_string(n), names[n], n == 2 ? 16 : 2);
  flashsim({"ubi", "2", "--vol", "0,bootcore,100000", "--vol", "1,boot,100000", "--vol", "5,kernel,100000", "--attach",
            "3"});
  const auto r = run_in_child([] {
    mtd_inventory();
    ubi_inventory();
    for (int i = 0; i < FLASH_FIRST_UBI; ++i) printf("mtd %s=%d\n", flash_name(i), mtd_partition(i)->iMtdNum);
    for (int i = FLASH_FIRST_UBI; i < FLASH_COUNT; ++i) {
      printf("ubi %s=%d_%d\n", flash_name(i), ubi_volume(i)->iUbiNum, ubi_volume(i)->iVolId);
    }
  });
  // A name that is a leading part of a row's name takes the row; a longer one and an empty one
  // take none.
  EXPECT_EQ(r.out,
            "mtd ubi=2\nmtd U-Boot=0\nmtd zld=3\nmtd Environment=5\n"
            "ubi bootcore=3_0\nubi rootfs=-1_-1\nubi kernel=3_5\nubi data=-1_-1\n");
  EXPECT_TRUE(has(r.err, "Unknown partition \"U-Boot-env\" ignored\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Unknown partition \"\" ignored\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Unknown volume \"boot\" ignored\n")) << r.err;
  const std::string journal = read_file(root / "flashsim/journal");
  EXPECT_EQ(journal.find("attach"), journal.rfind("attach")) << journal;  // the layout's only: attached already
}

TEST(FlashBackends, NandWritesGoAroundBadBlocksBehindAnErase) {
  TempRoot root;
  nand("0", "zld", 4, {"--bad", "0,2"});
  const Bytes part = pattern(5000, 4);
  const auto r = run_in_child([&] {
    inventory_mtd(FLASH_ZLD);
    mtd_nand_erase_partition(FLASH_ZLD);
    write_part(FLASH_ZLD, part);
    // Without a new erase the part cannot be written again, nor does the partition offer room.
    printf("again %lld\n", static_cast<long long>(mtd_nand_write(FLASH_ZLD, 0, part.data(), 5000)));
    mtd_dump_partition(FLASH_ZLD, ERASE_BLOCK + 32, 40);
    mtd_dump_partition(FLASH_ZLD, 4 * ERASE_BLOCK - 8, 8);  // must end before the partition does
    printf("usable %lld\n", static_cast<long long>(mtd_get_usable_size(FLASH_ZLD)));
    mtd_nand_erase_partition(FLASH_ZLD);
    // A part larger than the good blocks: the last page that does not fit is refused.
    const Bytes big = pattern(size_t(2 * ERASE_BLOCK + PAGE), 9);
    const FLASH_OPS_TYPE *ops = flash_ops(FLASH_ZLD);
    int64_t last = 0;
    for (uint32_t k = 0; last >= 0 && uint64_t(k) * PAGE < big.size(); ++k) {
      last = ops->write(FLASH_ZLD, k, big.data() + k * PAGE, static_cast<uint32_t>(big.size()));
    }
    printf("big %lld\n", static_cast<long long>(last));
  });
  EXPECT_EQ(r.out,
            "usable 262144 block 2048\nblock 0 -> 2048\nblock 1 -> 2048\nblock 2 -> 904\nagain -1\nusable 0\n"
            "big -1\n")
      << r.err;
  EXPECT_TRUE(has(r.err, "Bad block @0x00000000 - 0x00020000\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Bad block @0x00040000 - 0x00060000\n"));
  EXPECT_TRUE(has(r.err, "The partition 'zld' inspected: 2 bad blocks\n"));
  EXPECT_TRUE(has(r.err, "Write: Skip bad block @0x00000000 - 0x00020000\n"));
  EXPECT_TRUE(has(r.err, "The partition erased 'zld': 2 bad blocks\n"));
  EXPECT_TRUE(has(r.err, "Access violation to mtd zld area\n"));
  // The dump shows what the part put at the start of block 1, 32 bytes a line.
  std::string first, second;
  for (size_t i = 32; i < 72; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%.2X ", part[i]);
    (i < 64 ? first : second) += hex;
  }
  EXPECT_TRUE(has(r.err, "0x00020020 L: 32[" + first + "]\n")) << r.err;
  EXPECT_TRUE(has(r.err, "0x00020040 L:  8[" + second + "]\n")) << r.err;
  EXPECT_TRUE(has(r.err, " in mtd_dump_partition()\n")) << r.err;
  EXPECT_TRUE(has(r.err, "Boundary violation to mtd zld area: position(524288) + write_cb(2048) > size (524288)\n"))
      << r.err;
  // The big part ran from block 1 over the bad block 2 into block 3; the 5000 bytes before it sat
  // at the start of block 1.
  const Bytes flash = file_bytes(root / "dev/mtd0");
  EXPECT_EQ(slice(flash, ERASE_BLOCK, ERASE_BLOCK), slice(pattern(size_t(2 * ERASE_BLOCK + PAGE), 9), 0, ERASE_BLOCK));
  EXPECT_EQ(slice(flash, 3 * ERASE_BLOCK, ERASE_BLOCK),
            slice(pattern(size_t(2 * ERASE_BLOCK + PAGE), 9), ERASE_BLOCK, ERASE_BLOCK));
  EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + ERASE_BLOCK, [](uint8_t b) { return b == 90; }));
}

// NOR: no bad blocks, writes of up to 1 MiB, and blocks locked until the erase unlocks them.
TEST(FlashBackends, NorPartitionsAreUnlockedAndWrittenInLargeBlocks) {
  TempRoot root;
  flashsim({"mtd", "0", "U-Boot", "--nor", "--size", "0x200000", "--erasesize", "0x10000", "--writesize", "1",
            "--locked", "0,1,31", "--fill", "0"});
  const Bytes part = pattern(0x180000, 15);
  const auto r = run_in_child([&] {
    inventory_mtd(FLASH_UBOOT);
    mtd_nand_erase_partition(FLASH_UBOOT);
    write_part(FLASH_UBOOT, part);
  });
  EXPECT_EQ(r.out, "usable 2097152 block 1048576\nblock 0 -> 1048576\nblock 1 -> 524288\n") << r.err;
  const Bytes flash = file_bytes(root / "dev/mtd0");
  EXPECT_EQ(slice(flash, 0, part.size()), part);
  EXPECT_TRUE(std::all_of(flash.begin() + long(part.size()), flash.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(has(read_file(root / "flashsim/journal"), "unlock mtd0 0x1F0000+0x10000\nerase mtd0 0x1F0000+0x10000"));
}

// The kernel volume grows before the boot core when the boot core still has its small size; a
// volume update then holds exactly the part.
TEST(FlashBackends, UbiVolumesAreAttachedResizedAndUpdated) {
  struct Case {
    long bootcore;
    bool resized;
  } const cases[] = {{BOOTCORE_SMALL, true}, {BOOTCORE_SMALL - LEB, false}, {BOOTCORE_SMALL + 1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bootcore);
    TempRoot root;
    nand("0", "ubi", 120);
    flashsim({"ubi", "0", "--vol", "0,bootcore," + std::to_string(c.bootcore), "--vol", "2,kernel,2000000,static"});
    const Bytes part = pattern(size_t(2 * LEB + 1000), 13);
    const auto r = run_in_child([&] {
      mtd_inventory();
      ubi_inventory();
      printf("usable %lld %lld\n", static_cast<long long>(ubi_get_usable_size(FLASH_KERNEL)),
             static_cast<long long>(ubi_get_usable_size(FLASH_BOOTCORE)));
      printf("resize %d\n", ubi_resize_volumes());
      printf("after %u %u\n", ubi_volume(FLASH_KERNEL)->dwDataSize, ubi_volume(FLASH_BOOTCORE)->dwDataSize);
      write_part(FLASH_BOOTCORE, part);
    });
    const std::string usable = c.resized ? "usable 6348800 4317184\n" : "usable 2000000 " + std::to_string(
                                                                             (c.bootcore + LEB - 1) / LEB * LEB) + "\n";
    // The static kernel volume keeps its data size; the dynamic boot core is its whole volume.
    const std::string after = c.resized ? "after 2000000 4317184\n" : "after 2000000 " + usable.substr(15);
    EXPECT_EQ(r.out, usable + "resize 0\n" + after + "block 0 -> 126976\nblock 1 -> 126976\nblock 2 -> 1000\n") << r.err;
    const std::string journal = read_file(root / "flashsim/journal");
    EXPECT_TRUE(has(journal, "attach mtd0 as ubi0\n"));
    EXPECT_EQ(has(journal, "resize ubi0_2 \"kernel\" to 50 LEBs\nresize ubi0_0 \"bootcore\" to 34 LEBs\n"), c.resized)
        << journal;
    EXPECT_EQ(has(journal, "resize"), c.resized);
    const Bytes vol = file_bytes(root / "dev/ubi0_0");
    EXPECT_EQ(slice(vol, 0, part.size()), part);
    EXPECT_EQ(read_file(root / "sys/class/ubi/ubi0_0/upd_marker"), "0\n");
  }
}
