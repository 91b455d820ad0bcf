// The device's own flash as stage two writes it: a fixed index of the partitions and volumes it
// knows, and two back-ends behind one operations table: raw MTD partitions for the boot loaders,
// UBI volumes for kernel, root file system and boot core. The index selects the back-end (0-3
// MTD, 4-7 UBI) and the row of its table.
#pragma once

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cstdint>

enum FLASH_INDEX : int {
  FLASH_UBI = 0,          // the partition that carries the UBI device
  FLASH_UBOOT = 1,
  FLASH_ZLD = 2,
  FLASH_ENVIRONMENT = 3,  // known, not written
  FLASH_BOOTCORE = 4,
  FLASH_ROOTFS = 5,
  FLASH_KERNEL = 6,
  FLASH_DATA = 7,         // known, not written
  FLASH_COUNT = 8,
};
inline constexpr int FLASH_FIRST_UBI = FLASH_BOOTCORE;

// One table per back-end, slots in this order. prepare and erase may be null: test before calling.
struct FLASH_OPS_TYPE {
  int (*inventory)();
  void (*close_all)();
  int (*prepare)();
  int64_t (*usable_size)(int index);
  int64_t (*block_size)(int index);  // -1 when unusable
  void (*erase)(int index);
  // Block k of a part of part_size bytes: the back-end writes min(block size, part_size - k x block
  // size) bytes, so blocks come in order and in the back-end's block size. Bytes written or -1.
  int64_t (*write)(int index, uint32_t block, const uint8_t *data, uint32_t part_size);
  void (*dump)(int index, uint32_t offset, uint32_t count);
};

struct MTD_PARTITION_TYPE {
  const char *pcName;
  int iMtdNum;               // N of "/dev/mtd%d", -1 until found
  mtd_info_user tInfo;       // as MEMGETINFO returns it
  int iFd;                   // -1: not open
  uint32_t dwWritePos;       // next write; 0 after the inventory and after an erase
  uint32_t dwWriteBlockSize; // the page for NAND, else the partition up to 1 MiB
};

struct UBI_VOLUME_TYPE {
  const char *pcName;
  int iUbiNum;   // -1 until found
  int iVolId;    // -1 until found
  int iFd;       // -1: not open
  uint32_t dwLebSize;
  uint32_t dwDataSize;
  uint32_t dwNewSize;      // for a planned resize
  uint32_t dwResizeOrder;  // 0: none, 1 first, 2 second ...
};

extern const FLASH_OPS_TYPE mtd_flash_ops;
extern const FLASH_OPS_TYPE ubi_flash_ops;

const char *flash_name(int index);
// The back-end of the index; nullptr outside the table.
const FLASH_OPS_TYPE *flash_ops(int index);
// Closes the partitions and volumes of both back-ends.
void flash_close_all();
// Closes the descriptor unless it is -1, and marks it -1.
void flash_close_fd(int *fd);

// Reads a text file line by line (without the line end), handing each line to the callback until
// it returns 0. 0, or -1 when the file cannot be opened.
using READ_LINE_CALLBACK = int (*)(const char *line, int length, void *user);
int read_file_lines(const char *path, READ_LINE_CALLBACK callback, void *user);
// The length of the line without the non-printable characters at its end.
int flash_trim_line(const char *line, int length);
// Writes all n bytes, going on after partial writes and retrying after EINTR; the bytes written
// (fewer when a write failed, errno then tells why).
uint32_t flash_write_all(int fd, const uint8_t *data, uint32_t n);
// Logs count bytes from the descriptor's position at level MEMDUMP, 32 a line, each titled with
// its offset. 0, or -1 on a short read.
int flash_dump_lines(int fd, uint32_t offset, uint32_t count);

// --- MTD back-end (flash_mtd.cpp)
int mtd_inventory();
void mtd_close_all();
int64_t mtd_get_usable_size(int index);
int64_t mtd_get_block_size(int index);
void mtd_nand_erase_partition(int index);
int64_t mtd_nand_write(int index, uint32_t block, const uint8_t *data, uint32_t part_size);
void mtd_dump_partition(int index, uint32_t offset, uint32_t count);
int mtd_ubi_partition_number();
const MTD_PARTITION_TYPE *mtd_partition(int index);

// --- UBI back-end (flash_ubi.cpp)
int ubi_inventory();
void ubi_close_all();
int ubi_resize_volumes();
int64_t ubi_get_usable_size(int index);
int64_t ubi_get_block_size(int index);
int64_t ubi_volume_write(int index, uint32_t block, const uint8_t *data, uint32_t part_size);
void ubi_dump(int index, uint32_t offset, uint32_t count);
int ubi_scan_volumes();
int ubi_open_volume(int index);
uint32_t ubi_read_sysfs_number(int index, const char *attribute);
// A sysfs number as the kernel writes it (decimal, a line end behind); false when the text holds no
// number below 2^32.
bool ubi_parse_sysfs_number(const char *text, uint32_t *out);
const UBI_VOLUME_TYPE *ubi_volume(int index);
