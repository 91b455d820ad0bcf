// The MTD back-end: raw partitions found by their sysfs names, written page by page behind an erase,
// around the bad blocks of NAND. The write position ties erase and write together: only an erase
// (or the inventory) sets it to 0, block 0 of a part is only taken at 0, every write moves it on.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_lib/platform/flash_port.h"
#include "dbg-tools/dbg_print.h"
#include "update/flash_ops.h"

namespace {

constexpr int MTD_SCAN = 8;
constexpr uint32_t NOR_WRITE_BLOCK_MAX = 0x100000;

MTD_PARTITION_TYPE g_mtd[FLASH_COUNT] = {
    {"ubi", -1, {}, -1, 0, 0},         {"U-Boot", -1, {}, -1, 0, 0}, {"zld", -1, {}, -1, 0, 0},
    {"Environment", -1, {}, -1, 0, 0}, {nullptr, -1, {}, -1, 0, 0},  {nullptr, -1, {}, -1, 0, 0},
    {nullptr, -1, {}, -1, 0, 0},       {nullptr, -1, {}, -1, 0, 0},
};

MTD_PARTITION_TYPE *row(int index) {
  return index >= 0 && index < FLASH_FIRST_UBI ? &g_mtd[index] : nullptr;
}

bool is_nand(const MTD_PARTITION_TYPE *p) { return p->tInfo.type == MTD_NANDFLASH; }

// MEMGETBADBLOCK for the erase block at ofs: above 0 bad, 0 good, -1 the request failed.
int bad_block(const MTD_PARTITION_TYPE *p, uint32_t ofs) {
  long long at = ofs;
  return flash_ioctl(p->iFd, MEMGETBADBLOCK, &at);
}

struct NameMatch {
  int mtd;
};

int match_name(const char *line, int length, void *user) {
  const int mtd = static_cast<NameMatch *>(user)->mtd;
  length = flash_trim_line(line, length);
  // A name matches a row when it is the row's name or a leading part of it; an empty name names
  // nothing (it would otherwise take the first row).
  for (int i = 0; length > 0 && i < FLASH_FIRST_UBI; ++i) {
    const size_t n = strlen(g_mtd[i].pcName);
    if (static_cast<size_t>(length) <= n && strncmp(g_mtd[i].pcName, line, static_cast<size_t>(length)) == 0) {
      g_mtd[i].iMtdNum = mtd;
      return 0;
    }
  }
  dbg_print(DBG_CRIT, "Unknown partition \"%.*s\" ignored\n", length, line);
  return 0;
}

void open_partition(MTD_PARTITION_TYPE *p) {
  char path[32];
  snprintf(path, sizeof path, "/dev/mtd%d", p->iMtdNum);
  p->iFd = flash_open(path, O_RDWR);
  if (p->iFd < 0) {
    dbg_print(DBG_CRIT, "\tERROR:The partition %s @%s is inaccessible.\n", p->pcName, path);
    return;
  }
  if (flash_ioctl(p->iFd, MEMGETINFO, &p->tInfo) != 0) {
    dbg_print(DBG_CRIT, "\tERROR: @%s(%s) ioctl() :%s\n", path, p->pcName, strerror(errno));
    flash_close_fd(&p->iFd);
    return;
  }
  if (p->tInfo.erasesize == 0 || p->tInfo.writesize == 0 || p->tInfo.size % p->tInfo.erasesize != 0) {
    // Every walk over the partition goes in erase blocks: a geometry without them is unusable.
    dbg_print(DBG_CRIT, "\tERROR: @%s(%s) geometry size %u, erase-/writesize %u/%u\n", path, p->pcName,
              p->tInfo.size, p->tInfo.erasesize, p->tInfo.writesize);
    flash_close_fd(&p->iFd);
    return;
  }
  p->dwWritePos = 0;
  p->dwWriteBlockSize = is_nand(p) ? p->tInfo.writesize
                                   : (p->tInfo.size < NOR_WRITE_BLOCK_MAX ? p->tInfo.size : NOR_WRITE_BLOCK_MAX);
  dbg_print(DBG_SMALL, "\t%s \"%s\"[%d]: size %d, erase-/writesize 0x%X/0x%X, type %d%s\n", path, p->pcName, p->iFd,
            static_cast<int>(p->tInfo.size), p->tInfo.erasesize, p->tInfo.writesize, p->tInfo.type,
            is_nand(p) ? "(NAND)" : "");
}

}  // namespace

const MTD_PARTITION_TYPE *mtd_partition(int index) { return row(index); }

int mtd_inventory() {
  // Found afresh on every inventory: what an earlier one opened is closed first.
  mtd_close_all();
  for (auto &p : g_mtd) {
    p.iMtdNum = -1;
    p.tInfo = mtd_info_user{};
    p.dwWritePos = 0;
    p.dwWriteBlockSize = 0;
  }
  for (int n = 0; n < MTD_SCAN; ++n) {
    char path[48];
    snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/%s", n, "name");
    NameMatch m{n};
    read_file_lines(path, match_name, &m);  // a missing partition is skipped
  }
  dbg_print(DBG_CRIT, "Inspect partitions to update:\n");
  for (int i = 0; i < FLASH_FIRST_UBI; ++i) {
    if (g_mtd[i].iMtdNum >= 0) open_partition(&g_mtd[i]);
  }
  return 0;
}

void mtd_close_all() {
  for (auto &p : g_mtd) flash_close_fd(&p.iFd);
}

int64_t mtd_get_usable_size(int index) {
  MTD_PARTITION_TYPE *p = row(index);
  if (p == nullptr) return -1;
  if (p->dwWritePos != 0) {
    dbg_print(DBG_CRIT, "Access violation to mtd %s area\n", p->pcName);
    return 0;
  }
  if (!is_nand(p)) return p->tInfo.size;
  int bad = 0;
  for (uint32_t ofs = 0; ofs < p->tInfo.size; ofs += p->tInfo.erasesize) {
    if (bad_block(p, ofs) > 0) {
      dbg_print(DBG_CRIT, "Bad block @0x%.8X - 0x%.8X\n", ofs, ofs + p->tInfo.erasesize);
      ++bad;
    }
  }
  dbg_print(DBG_CRIT, "The partition '%s' inspected: %d bad blocks\n", p->pcName, bad);
  return int64_t(p->tInfo.size) - int64_t(bad) * p->tInfo.erasesize;
}

int64_t mtd_get_block_size(int index) {
  const MTD_PARTITION_TYPE *p = row(index);
  return p != nullptr && p->iFd >= 0 ? int64_t(p->dwWriteBlockSize) : -1;
}

void mtd_nand_erase_partition(int index) {
  MTD_PARTITION_TYPE *p = row(index);
  if (p == nullptr || p->iFd < 0) return;
  int bad = 0;
  for (uint32_t ofs = 0; ofs < p->tInfo.size; ofs += p->tInfo.erasesize) {
    const uint32_t end = ofs + p->tInfo.erasesize;
    if (is_nand(p) && bad_block(p, ofs) > 0) {
      dbg_print(DBG_SMALL, "Erase: Skip bad block @0x%.8X - 0x%.8X\n", ofs, end);
      ++bad;
      continue;
    }
    erase_info_user e{ofs, p->tInfo.erasesize};
    flash_ioctl(p->iFd, MEMUNLOCK, &e);  // NAND has no locks: its refusal does not matter
    if (flash_ioctl(p->iFd, MEMERASE, &e) != 0) {
      DBG_ASSERT_REPORT();
      dbg_print(DBG_CRIT, "Erase 0x%.8X - 0x%.8X failed: %s\n", ofs, end, strerror(errno));
      continue;
    }
    dbg_print(DBG_INFO, "Erase 0x%.8X - 0x%.8X\n", ofs, end);
  }
  p->dwWritePos = 0;
  dbg_print(DBG_CRIT, "The partition erased '%s': %d bad blocks\n", p->pcName, bad);
}

int64_t mtd_nand_write(int index, uint32_t block, const uint8_t *data, uint32_t part_size) {
  MTD_PARTITION_TYPE *p = row(index);
  if (p == nullptr || p->iFd < 0) return -1;
  if (block == 0) {
    if (p->dwWritePos != 0) {
      dbg_print(DBG_CRIT, "Access violation to mtd %s area\n", p->pcName);
      return -1;
    }
    if (flash_lseek(p->iFd, 0, SEEK_SET) != 0) DBG_ASSERT_REPORT();
  }
  if (is_nand(p) && p->dwWritePos % p->tInfo.erasesize == 0) {
    const uint32_t from = p->dwWritePos;
    while (p->dwWritePos < p->tInfo.size && bad_block(p, p->dwWritePos) != 0) {
      dbg_print(DBG_CRIT, "Write: Skip bad block @0x%.8X - 0x%.8X\n", p->dwWritePos, p->dwWritePos + p->tInfo.erasesize);
      p->dwWritePos += p->tInfo.erasesize;
    }
    if (p->dwWritePos != from && flash_lseek(p->iFd, p->dwWritePos, SEEK_SET) != static_cast<off_t>(p->dwWritePos)) {
      DBG_ASSERT_REPORT();
    }
  }
  const uint64_t start = uint64_t(block) * p->dwWriteBlockSize;
  if (start >= part_size) return -1;  // past the part: nothing of it is left to write
  const uint32_t n = static_cast<uint32_t>(part_size - start < p->dwWriteBlockSize ? part_size - start
                                                                                   : p->dwWriteBlockSize);
  if (uint64_t(p->dwWritePos) + n > p->tInfo.size) {
    dbg_print(DBG_CRIT, "Boundary violation to mtd %s area: position(%d) + write_cb(%d) > size (%d)\n", p->pcName,
              static_cast<int>(p->dwWritePos), static_cast<int>(n), static_cast<int>(p->tInfo.size));
    return -1;
  }
  const uint32_t written = flash_write_all(p->iFd, data, n);
  if (written != n) {
    DBG_ASSERT_REPORT();
    dbg_print(DBG_CRIT, "Write to mtd char device failed: %s\n", strerror(errno));
  }
  p->dwWritePos += written;
  return written;
}

void mtd_dump_partition(int index, uint32_t offset, uint32_t count) {
  MTD_PARTITION_TYPE *p = row(index);
  if (p == nullptr || p->iFd < 0 || uint64_t(offset) + count >= p->tInfo.size) {
    DBG_ASSERT_REPORT();
    return;
  }
  if (flash_lseek(p->iFd, offset, SEEK_SET) != static_cast<off_t>(offset)) {
    DBG_ASSERT_REPORT();
    return;
  }
  if (flash_dump_lines(p->iFd, offset, count) != 0) DBG_ASSERT_REPORT();
  if (flash_lseek(p->iFd, p->dwWritePos, SEEK_SET) != static_cast<off_t>(p->dwWritePos)) DBG_ASSERT_REPORT();
}

int mtd_ubi_partition_number() { return g_mtd[FLASH_UBI].iMtdNum; }
