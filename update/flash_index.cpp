// The flash index: names, back-end selection, and what both back-ends share.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/root_path.h"
#include "common_lib/platform/flash_port.h"
#include "dbg-tools/dbg_print.h"
#include "update/flash_ops.h"

namespace {

// Bytes logged per dump line; it also sizes the stack buffer that each flash_dump_lines pass reads
// into.
constexpr uint32_t DUMP_LINE = 32;

// Indexed by FLASH_INDEX, so the order must follow the enum; flash_name gives "?" outside it.
constexpr const char *FLASH_NAMES[FLASH_COUNT] = {"ubi",      "U-Boot", "zld",    "Environment",
                                                  "bootcore", "rootfs", "kernel", "data"};

}  // namespace

// Slots follow FLASH_OPS_TYPE order; the MTD table leaves prepare null, so callers test it before
// use.
const FLASH_OPS_TYPE mtd_flash_ops = {mtd_inventory,           mtd_close_all,  nullptr,
                                      mtd_get_usable_size,     mtd_get_block_size,
                                      mtd_nand_erase_partition, mtd_nand_write, mtd_dump_partition};

// The UBI table puts the resize step in prepare and leaves erase null.
const FLASH_OPS_TYPE ubi_flash_ops = {ubi_inventory,       ubi_close_all,       ubi_resize_volumes,
                                      ubi_get_usable_size, ubi_get_block_size,  nullptr,
                                      ubi_volume_write,    ubi_dump};

const char *flash_name(int index) { return index >= 0 && index < FLASH_COUNT ? FLASH_NAMES[index] : "?"; }

const FLASH_OPS_TYPE *flash_ops(int index) {
  if (index < 0 || index >= FLASH_COUNT) return nullptr;
  // Indexes 0 to 3 go to MTD and 4 to 7 to UBI: index 2 (zld) gives the MTD table, index 6
  // (kernel) the UBI one.
  return index < FLASH_FIRST_UBI ? &mtd_flash_ops : &ubi_flash_ops;
}

void flash_close_all() {
  mtd_flash_ops.close_all();
  ubi_flash_ops.close_all();
}

void flash_close_fd(int *fd) {
  if (*fd < 0) return;
  flash_close(*fd);
  *fd = -1;
}

int read_file_lines(const char *path, READ_LINE_CALLBACK callback, void *user) {
  // The "e" mode flag opens the file close-on-exec; the path is resolved through root_path.
  FILE *f = fopen(root_path(path).c_str(), "re");
  if (f == nullptr) return -1;
  char *line = nullptr;
  size_t room = 0;
  ssize_t n;
  // getline reuses and grows one buffer; n counts the bytes read with the line end included, which
  // is why the callbacks trim with flash_trim_line.
  while ((n = getline(&line, &room, f)) >= 0) {
    if (callback(line, static_cast<int>(n), user) == 0) break;
  }
  free(line);
  fclose(f);
  // Returns 0 once the file has opened, whether the callback stopped early or the read ended on an
  // error.
  return 0;
}

int flash_trim_line(const char *line, int length) {
  while (length > 0 && !isprint(static_cast<unsigned char>(line[length - 1]))) --length;
  return length;
}

uint32_t flash_write_all(int fd, const uint8_t *data, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    const ssize_t w = flash_write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    if (w == 0) {
      errno = ENOSPC;  // a device that takes nothing more would otherwise be asked for ever
      break;
    }
    done += static_cast<uint32_t>(w);
  }
  return done;
}

int flash_dump_lines(int fd, uint32_t offset, uint32_t count) {
  for (uint32_t done = 0; done < count;) {
    uint8_t line[DUMP_LINE];
    // Reads at most one dump line per pass: count 70 gives passes of 32, 32 and 6 bytes.
    const uint32_t n = count - done < DUMP_LINE ? count - done : DUMP_LINE;
    if (flash_read(fd, line, n) != static_cast<ssize_t>(n)) return -1;
    char title[16];
    snprintf(title, sizeof title, "0x%.8X", offset + done);
    dbg_memdump(title, line, n);
    done += n;
  }
  return 0;
}
