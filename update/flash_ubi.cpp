// The UBI back-end: volumes found by their sysfs names (the "ubi" partition attached first when no
// volume is there yet), resized where the boot core grows, and written by volume updates: block 0
// announces the part's whole size, and the kernel completes the update when that many bytes came.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/ubi-user.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/platform/flash_port.h"
#include "dbg-tools/dbg_print.h"
#include "update/flash_ops.h"

namespace {

// Passed to UBI_IOCATT as the VID header offset when the "ubi" partition is attached.
constexpr int32_t UBI_VID_HDR_OFFSET = 2048;
constexpr int UBI_MAX_ORDER = 8;
constexpr size_t SYSFS_NUMBER_MAX = 32;

// The boot core volume grows at the kernel's expense on devices still laid out for the small one:
// the kernel volume first (it is the larger), then the boot core.
constexpr uint32_t BOOTCORE_SMALL = 0x20F000;
// Sizes for the plan that ubi_inventory sets, used only when the boot core volume holds exactly
// BOOTCORE_SMALL bytes.
constexpr uint32_t KERNEL_RESIZED = 0x60E000;
constexpr uint32_t BOOTCORE_RESIZED = 0x41E000;

// Rows share FLASH_INDEX numbering; rows 0 to 3 have no name and are never matched, because row()
// and every name lookup start at FLASH_FIRST_UBI.
UBI_VOLUME_TYPE g_ubi[FLASH_COUNT] = {
    {nullptr, -1, -1, -1, 0, 0, 0, 0},    {nullptr, -1, -1, -1, 0, 0, 0, 0},  {nullptr, -1, -1, -1, 0, 0, 0, 0},
    {nullptr, -1, -1, -1, 0, 0, 0, 0},    {"bootcore", -1, -1, -1, 0, 0, 0, 0}, {"rootfs", -1, -1, -1, 0, 0, 0, 0},
    {"kernel", -1, -1, -1, 0, 0, 0, 0},   {"data", -1, -1, -1, 0, 0, 0, 0},
};

UBI_VOLUME_TYPE *row(int index) { return index >= FLASH_FIRST_UBI && index < FLASH_COUNT ? &g_ubi[index] : nullptr; }

bool numbered(const UBI_VOLUME_TYPE *v) { return v->iUbiNum >= 0 && v->iVolId >= 0; }

struct VolumeName {
  char text[128];
  int length;
};

// Keeps only the first line (returning 0 stops the reader), trimmed of its trailing non-printables
// and cut to 128 bytes.
int take_name(const char *line, int length, void *user) {
  auto *n = static_cast<VolumeName *>(user);
  length = flash_trim_line(line, length);
  n->length = length < static_cast<int>(sizeof n->text) ? length : static_cast<int>(sizeof n->text);
  memcpy(n->text, line, static_cast<size_t>(n->length));
  return 0;
}

// True when the volume is one of the rows (which then holds its numbers).
bool match_volume(unsigned dev, unsigned vol) {
  char path[64];
  snprintf(path, sizeof path, "/sys/class/ubi/ubi%u_%u/name", dev, vol);
  VolumeName n{{}, 0};
  read_file_lines(path, take_name, &n);
  for (int i = FLASH_FIRST_UBI; i < FLASH_COUNT; ++i) {
    // Names must match whole, unlike the MTD back-end's prefix match: "kernel" matches the row,
    // "kern" does not.
    if (strlen(g_ubi[i].pcName) == static_cast<size_t>(n.length) &&
        memcmp(g_ubi[i].pcName, n.text, static_cast<size_t>(n.length)) == 0) {
      g_ubi[i].iUbiNum = static_cast<int>(dev);
      g_ubi[i].iVolId = static_cast<int>(vol);
      return true;
    }
  }
  dbg_print(DBG_CRIT, "Unknown volume \"%.*s\" ignored\n", n.length, n.text);
  return false;
}

void attach_ubi_partition() {
  // The number comes from the MTD inventory, so mtd_inventory must have found the "ubi" partition
  // before this runs.
  const int mtd = mtd_ubi_partition_number();
  if (mtd < 0) {
    dbg_print(DBG_CRIT, "UBI MTD partition not found\n");
    return;
  }
  const int fd = flash_open("/dev/ubi_ctrl", O_RDWR);
  if (fd < 0) {
    dbg_print(DBG_CRIT, "Can't open /dev/ubi_ctrl: %s\n", strerror(errno));
    return;
  }
  ubi_attach_req req{};
  req.ubi_num = UBI_DEV_NUM_AUTO;
  req.mtd_num = mtd;
  req.vid_hdr_offset = UBI_VID_HDR_OFFSET;
  req.max_beb_per1024 = 0;
  // A failed attach is only logged; the rescan that follows then finds nothing, and the rows stay
  // unnumbered.
  if (flash_ioctl(fd, UBI_IOCATT, &req) != 0) dbg_print(DBG_CRIT, "ioctl UBI_IOCATT failed: %s\n", strerror(errno));
  flash_close(fd);
}

// Only records the plan; nothing changes on flash until ubi_resize_volumes runs the orders.
void plan_resize(UBI_VOLUME_TYPE *v, uint32_t size, uint32_t order) {
  v->dwNewSize = size;
  v->dwResizeOrder = order;
  dbg_print(DBG_CRIT, "UBI volume \"%s\" will be resized to %d\n", v->pcName, static_cast<int>(size));
}

}  // namespace

const UBI_VOLUME_TYPE *ubi_volume(int index) { return row(index); }

int ubi_scan_volumes() {
  DIR *d = opendir(root_path("/sys/class/ubi").c_str());
  if (d == nullptr) {
    dbg_print(DBG_CRIT, "Can't open directory /sys/class/ubi: %s\n", strerror(errno));
    return -1;
  }
  int count = 0;
  for (;;) {
    // readdir returns nullptr both at the end and on an error; clearing errno before each call is
    // what tells the two apart.
    errno = 0;
    const dirent *e = readdir(d);
    if (e == nullptr) break;
    unsigned dev = 0, vol = 0;
    // Only entries with two numbers are volumes: "ubi0_3" passes, the device entry "ubi0" does
    // not.
    if (sscanf(e->d_name, "ubi%u_%u", &dev, &vol) != 2) continue;
    count += match_volume(dev, vol);
  }
  const int e = errno;
  closedir(d);
  if (e != 0) {
    dbg_print(DBG_CRIT, "Can't read directory entries in /sys/class/ubi: %s\n", strerror(e));
    return -1;
  }
  return count;
}

uint32_t ubi_read_sysfs_number(int index, const char *attribute) {
  const UBI_VOLUME_TYPE *v = row(index);
  if (v == nullptr) return 0;
  char path[96];
  snprintf(path, sizeof path, "/sys/class/ubi/ubi%u_%u/%s", static_cast<unsigned>(v->iUbiNum),
           static_cast<unsigned>(v->iVolId), attribute);
  const int fd = open(root_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    dbg_print(DBG_CRIT, "Can't open \"%s\": %s\n", path, strerror(errno));
    return 0;
  }
  char text[SYSFS_NUMBER_MAX + 1] = {};
  const ssize_t r = read(fd, text, SYSFS_NUMBER_MAX);
  const int e = errno;
  close(fd);
  if (r < 0) {
    dbg_print(DBG_CRIT, "Can't read from \"%s\": %s\n", path, strerror(e));
    return 0;
  }
  text[r] = '\0';
  unsigned long long value = 0;
  // 0 is also the failure value, so callers cannot tell a real 0 from a failure; ubi_open_volume
  // fails on either.
  if (sscanf(text, "%llu", &value) != 1 || value >= (1ull << 32)) {
    dbg_print(DBG_CRIT, "Can't parse numeric value from \"%s\": \"%s\"\n", path, text);
    return 0;
  }
  return static_cast<uint32_t>(value);
}

int ubi_open_volume(int index) {
  UBI_VOLUME_TYPE *v = row(index);
  if (v == nullptr || !numbered(v)) return -1;
  char path[48];
  snprintf(path, sizeof path, "/dev/ubi%u_%u", static_cast<unsigned>(v->iUbiNum), static_cast<unsigned>(v->iVolId));
  v->iFd = flash_open(path, O_RDWR);
  if (v->iFd < 0) {
    dbg_print(DBG_CRIT, "\t%s \"%s\": Can't open char device: %s\n", path, v->pcName, strerror(errno));
    return -1;
  }
  // Sizes are read only after the open succeeds; iFd stays open even when a zero size makes this
  // return -1.
  v->dwDataSize = ubi_read_sysfs_number(index, "data_bytes");
  v->dwLebSize = ubi_read_sysfs_number(index, "usable_eb_size");
  dbg_print(DBG_SMALL, "\t%s [%d] \"%s\": size %d, leb_size 0x%X\n", path, v->iFd, v->pcName,
            static_cast<int>(v->dwDataSize), v->dwLebSize);
  return v->dwDataSize != 0 && v->dwLebSize != 0 ? 0 : -1;
}

int ubi_inventory() {
  // Found afresh on every inventory: what an earlier one opened is closed first.
  ubi_close_all();
  for (int i = FLASH_FIRST_UBI; i < FLASH_COUNT; ++i) {
    // Keeps each row's name and clears its numbers, descriptor and sizes, along with any earlier
    // resize plan.
    g_ubi[i] = UBI_VOLUME_TYPE{g_ubi[i].pcName, -1, -1, -1, 0, 0, 0, 0};
  }
  // Only an empty scan attaches the partition; a scan error (-1) does not, and the second scan
  // acts only through the rows it fills.
  if (ubi_scan_volumes() == 0) {
    attach_ubi_partition();
    ubi_scan_volumes();
  }
  dbg_print(DBG_SMALL, "Inspect UBI volumes to update:\n");
  for (int i = FLASH_FIRST_UBI; i < FLASH_COUNT; ++i) {
    // Open failures are not passed back; such a row keeps iFd -1, so writes to it return -1.
    if (numbered(&g_ubi[i])) ubi_open_volume(i);
  }
  UBI_VOLUME_TYPE *bootcore = &g_ubi[FLASH_BOOTCORE];
  UBI_VOLUME_TYPE *kernel = &g_ubi[FLASH_KERNEL];
  // Example: a boot core of 0x20F000 bytes with the kernel found plans the kernel as order 1 to
  // 0x60E000, then the boot core as order 2 to 0x41E000; any other boot core size plans nothing.
  if (numbered(bootcore) && numbered(kernel) && bootcore->dwDataSize == BOOTCORE_SMALL) {
    plan_resize(kernel, KERNEL_RESIZED, 1);
    plan_resize(bootcore, BOOTCORE_RESIZED, 2);
  }
  return 0;
}

void ubi_close_all() {
  for (auto &v : g_ubi) flash_close_fd(&v.iFd);
}

int ubi_resize_volumes() {
  // Runs the orders upward and stops at the first order that no row carries, so a gap ends the
  // run.
  for (uint32_t order = 1; order <= UBI_MAX_ORDER; ++order) {
    int index = -1;
    for (int i = FLASH_FIRST_UBI; i < FLASH_COUNT && index < 0; ++i) {
      if (g_ubi[i].dwResizeOrder == order) index = i;
    }
    if (index < 0) return 0;
    UBI_VOLUME_TYPE *v = &g_ubi[index];
    dbg_print(DBG_CRIT, "Resizing UBI volume ubi%d_%d \"%s\" to %d\n", v->iUbiNum, v->iVolId, v->pcName,
              static_cast<int>(v->dwNewSize));
    char path[32];
    snprintf(path, sizeof path, "/dev/ubi%u", static_cast<unsigned>(v->iUbiNum));
    const int dev = flash_open(path, O_RDWR);
    if (dev < 0) {
      dbg_print(DBG_CRIT, "Can't open \"%s\": %s\n", path, strerror(errno));
      return -1;
    }
    flash_close_fd(&v->iFd);  // the kernel resizes only a volume that nobody holds open
    ubi_rsvol_req req{};
    req.bytes = v->dwNewSize;
    req.vol_id = v->iVolId;
    if (flash_ioctl(dev, UBI_IOCRSVOL, &req) != 0) {
      dbg_print(DBG_CRIT, "ioctl UBI_IOCRSVOL failed: %s\n", strerror(errno));
      flash_close(dev);
      return -1;
    }
    flash_close(dev);
    if (ubi_open_volume(index) != 0) {
      dbg_print(DBG_CRIT, "Re-open UBI volume \"%s\" after resize failed\n", v->pcName);
      return -1;
    }
    // Cleared only after success, so usable_size goes from the planned size back to the size read
    // from sysfs; a failure leaves the plan in place and the later orders untried.
    v->dwResizeOrder = 0;
    v->dwNewSize = 0;
  }
  return 0;
}

int64_t ubi_get_usable_size(int index) {
  const UBI_VOLUME_TYPE *v = row(index);
  if (v == nullptr) return -1;
  // While a resize is planned, the planned size is reported, so a part is checked against the size
  // the volume will have.
  return v->dwResizeOrder != 0 ? v->dwNewSize : v->dwDataSize;
}

int64_t ubi_get_block_size(int index) {
  const UBI_VOLUME_TYPE *v = row(index);
  return v != nullptr && numbered(v) ? int64_t(v->dwLebSize) : -1;
}

int64_t ubi_volume_write(int index, uint32_t block, const uint8_t *data, uint32_t part_size) {
  UBI_VOLUME_TYPE *v = row(index);
  if (v == nullptr || v->iFd < 0 || v->dwLebSize == 0) return -1;
  if (block == 0) {
    // UBI_IOCVOLUP takes the whole update's byte count as a 64-bit value; block 0 of a part must
    // come first so the kernel knows when the update is complete.
    int64_t bytes = part_size;
    if (flash_ioctl(v->iFd, UBI_IOCVOLUP, &bytes) != 0) {
      dbg_print(DBG_CRIT, "ioctl UBI_IOCVOLUP failed: %s\n", strerror(errno));
      return -1;
    }
  }
  const uint64_t start = uint64_t(block) * v->dwLebSize;
  if (start >= part_size) return -1;  // past the part: nothing of it is left to write
  // Example: LEB 0x1F000 and part 0x50000 give blocks 0 and 1 of 0x1F000 bytes and block 2 of
  // 0x12000 bytes; block 3 starts at 0x5D000 and returns -1.
  const uint32_t n = static_cast<uint32_t>(part_size - start < v->dwLebSize ? part_size - start : v->dwLebSize);
  if (flash_write_all(v->iFd, data, n) != n) {
    dbg_print(DBG_CRIT, "Write to ubi volume char device failed: %s\n", strerror(errno));
    return -1;
  }
  return n;
}

void ubi_dump(int index, uint32_t offset, uint32_t count) {
  const UBI_VOLUME_TYPE *v = row(index);
  // The chain stops at the first test that fails, so the seek and the dump run only for an open
  // volume and a range that ends below its data size.
  if (v == nullptr || v->iFd < 0 || uint64_t(offset) + count >= v->dwDataSize ||
      flash_lseek(v->iFd, offset, SEEK_SET) != static_cast<off_t>(offset) ||
      flash_dump_lines(v->iFd, offset, count) != 0) {
    DBG_ASSERT_REPORT();
  }
}
