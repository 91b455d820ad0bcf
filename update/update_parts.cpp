// Stage two, part by part: whether the container's version is to be written, and the writing of
// the parts for the device's own flash (shown on the display by the loader) and of the parts for
// the peer processor (sent to the loader).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbg-tools/dbg_print.h"
#include "update/flash_ops.h"
#include "update/fu_loader_link.h"
#include "update/update.h"

namespace {

// The boot loader image starts with a header of its own that the flash does not take.
constexpr uint32_t UBOOT_IMAGE_HEADER = 64;

// Shared "not required" text for every version check that decides to skip a part.
const char *const NOT_REQUIRED = "\33[0;32mupdate not required\33[0m";

// Only parts flagged as critical go through a version comparison. All others are always written.
bool critical(const BI2_PART_ENTRY_TYPE *e) { return (e->wDescMask.get() & BI2_DESC_CRITICAL_UPDATE) != 0; }

// Counts the part toward dwTotal and returns 0, the "write it" verdict. This makes dwTotal the sum
// of the sizes of all parts chosen for writing.
int write_it(UPDATE_CTX_TYPE *ctx, const BI2_PART_ENTRY_TYPE *e) {
  ctx->dwTotal += e->dwDataSize.get();
  return 0;
}

// Part 4: the (major, minor) pair of the container against the environment's "zld".
int check_zld(UPDATE_CTX_TYPE *ctx, const BI2_PART_ENTRY_TYPE *e, const char *name) {
  int32_t major = 0, minor = 0;
  // The container's version counts only when bi2_read_version_num returns exactly 1.
  if (bi2_read_version_num(ctx->ptBi2, e->bId, &major, &minor) != 1) {
    dbg_print(DBG_CRIT, "The %s in bi5 has no readable version\n", name);
    DBG_ASSERT_REPORT();
    return -1;
  }
  const char *env = getenv(UPDATE_ENV_ZLD);
  int dev_major = 0, dev_minor = 0;
  if (!update_zld_version_of(env, &dev_major, &dev_minor)) {
    dbg_print(DBG_CRIT, "The environment variable \"%s\" holds no version: <%s>\n", UPDATE_ENV_ZLD,
              env != nullptr ? env : "(unset)");
    DBG_ASSERT_REPORT();
    return -1;
  }
  // A part is skipped unless the container is strictly newer. Container 2.3 against device 2.3 is
  // skipped. Container 2.4 against 2.3 is written, as is 3.0 against 2.9. Container 1.9 against
  // 2.0 is skipped.
  if (major < dev_major || (major == dev_major && dev_minor >= minor)) {
    dbg_print(DBG_CRIT, "The %s [ZELVO: %d.%d] %s with [BI5: %d.%d]\n", name, dev_major, dev_minor, NOT_REQUIRED, major,
              minor);
    return 1;
  }
  dbg_print(DBG_CRIT, "The %s [ZELVO: %d.%d] should be updated with [BI5: %d.%d]\n", name, dev_major, dev_minor, major,
            minor);
  return write_it(ctx, e);
}

// Part 15: one number of up to three digits, against the tail of the environment's "u-boot" (the
// 007 of U-Boot-2013.01-morva-007).
int check_uboot(UPDATE_CTX_TYPE *ctx, const BI2_PART_ENTRY_TYPE *e, const char *name) {
  const char *v = bi2_part_key_value(ctx->ptBi2, e->bId, 'v');
  unsigned number = 0;
  // "%3u" reads at most three digits. "007" gives 7, and "0071" also gives 7.
  if (v == nullptr || sscanf(v, "%3u", &number) != 1) {
    dbg_print(DBG_CRIT, "The %s in bi5 has no readable version\n", name);
    DBG_ASSERT_REPORT();
    return -1;
  }
  const char *env = getenv(UPDATE_ENV_UBOOT);
  unsigned dev = 0;
  if (!update_uboot_version_of(env, &dev)) {
    dbg_print(DBG_CRIT, "The environment variable \"%s\" holds no version: <%s>\n", UPDATE_ENV_UBOOT,
              env != nullptr ? env : "(unset)");
    DBG_ASSERT_REPORT();
    return -1;
  }
  // Only a strictly higher number is written. An equal number is skipped.
  if (dev < number) {
    dbg_print(DBG_CRIT, "The %s [ZELVO: %03u] should be updated with [BI5: %03u]\n", name, dev, number);
    return write_it(ctx, e);
  }
  dbg_print(DBG_CRIT, "The %s [ZELVO: %03u] %s with [BI5: %03u]\n", name, dev, NOT_REQUIRED, number);
  return 1;
}

// Logs a missing part and returns null, and every caller turns that null into -1.
BI2_PART_ENTRY_TYPE *find(UPDATE_CTX_TYPE *ctx, int32_t id) {
  BI2_PART_ENTRY_TYPE *e = bi2_find_part(ctx->ptBi2, id);
  if (e == nullptr) {
    dbg_print(DBG_CRIT, "The part '%s'[%d] is not in the bi5 file\n", bi2_part_name(id), static_cast<int>(id));
    DBG_ASSERT_REPORT();
  }
  return e;
}

}  // namespace

// Both numbers must parse: "2.3" gives 2 and 3, while "2" or an unset variable gives false.
bool update_zld_version_of(const char *env, int *major, int *minor) {
  return env != nullptr && sscanf(env, "%d.%d", major, minor) == 2;
}

// "U-Boot-2013.01-morva-007" gives 7. The sscanf pattern must match from the start of the string,
// with up to four and two digits skipped before "-morva-".
bool update_uboot_version_of(const char *env, unsigned *number) {
  if (env == nullptr) return false;
  // The number is digits only: a sign there would be read as a huge number.
  const char *morva = strstr(env, "-morva-");
  // Index 7 is the first character after the seven characters of "-morva-".
  if (morva == nullptr || isdigit(static_cast<unsigned char>(morva[7])) == 0) return false;
  return sscanf(env, "U-Boot-%*4u.%*2u-morva-%3u", number) == 1;
}

// Returns 0 to write the part, 1 to skip it, and -1 when the run cannot go on. The bounds checks
// run before the version check.
int update_nand_check(UPDATE_CTX_TYPE *ctx, int32_t id, int index) {
  BI2_PART_ENTRY_TYPE *e = find(ctx, id);
  const FLASH_OPS_TYPE *ops = flash_ops(index);
  if (e == nullptr || ops == nullptr) return -1;
  const char *name = flash_name(index);
  if (id == BI2_PART_UBOOT_V1) {
    const uint32_t size = e->dwDataSize.get();
    // An image of 64 bytes or fewer is rejected. This also keeps the subtraction below from
    // wrapping.
    if (size <= UBOOT_IMAGE_HEADER) {
      dbg_print(DBG_CRIT, "The %s in bi5 is only its header: %u Bytes\n", name, size);
      DBG_ASSERT_REPORT();
      return -1;
    }
    // The entry is changed in place, so later reads of this part start after the header. For
    // example, a 300000-byte image becomes offset + 64 with 299936 bytes.
    e->dwDataOffset = e->dwDataOffset.get() + UBOOT_IMAGE_HEADER;
    e->dwDataSize = size - UBOOT_IMAGE_HEADER;
  }
  const int64_t usable = ops->usable_size(index);
  if (usable == -1) {
    DBG_ASSERT_REPORT();
    return -1;
  }
  const int64_t block = ops->block_size(index);
  if (block <= 0) {
    dbg_print(DBG_CRIT, "The %s is not available for the update\n", name);
    DBG_ASSERT_REPORT();
    return -1;
  }
  const uint32_t size = e->dwDataSize.get();
  // The size compared here is taken after any header has been stripped.
  if (usable < size) {
    dbg_print(DBG_CRIT, " Error, for updating of the %s required %d bytes, available only %lld\n", name,
              static_cast<int>(size), static_cast<long long>(usable));
    return -1;
  }
  // Among critical parts, only the ZLD and the boot loader have a comparison. Any other critical
  // part ends the check with -1.
  if (!critical(e)) return write_it(ctx, e);
  if (id == BI2_PART_ZLD) return check_zld(ctx, e, name);
  if (id == BI2_PART_UBOOT_V1) return check_uboot(ctx, e, name);
  dbg_print(DBG_CRIT, "Version comparision for critical update \"%s\" not implemented\n", name);
  return -1;
}

// Writes one chunk at block number tr->dwBlocks through the flash operations for tr->iFlashIndex.
// The display's send result becomes the callback's result.
int fu_write_flash_block(BI2_FILE_TYPE *file, uint8_t *chunk, uint32_t length) {
  auto *tr = static_cast<UPDATE_TRANSFER_TYPE *>(file->pvUser);
  UPDATE_CTX_TYPE *ctx = tr->ptCtx;
  update_check_signal();
  dbg_print(DBG_INFO, " Write block %2d, %5d Bytes\n", static_cast<int>(tr->dwBlocks), static_cast<int>(length));
  const FLASH_OPS_TYPE *ops = flash_ops(tr->iFlashIndex);
  const int64_t w = ops->write(tr->iFlashIndex, tr->dwBlocks, chunk, tr->ptPart->dwDataSize.get());
  if (w != length) {
    ctx->dwWarnings++;
    dbg_print(DBG_CRIT, " <!> Can't write to flash driver.\n");
    return -1;  // a part that is not written whole must not be written further, nor booted
  }
  update_count_chunk(tr, length);
  return fu_send_display(ctx, FU_DISPLAY_PROGRESS);
}

int update_nand_part(UPDATE_CTX_TYPE *ctx, int32_t id, int index) {
  BI2_PART_ENTRY_TYPE *e = find(ctx, id);
  const FLASH_OPS_TYPE *ops = flash_ops(index);
  const int64_t block = ops != nullptr ? ops->block_size(index) : -1;
  if (e == nullptr || block <= 0) return -1;
  // One flash block serves as the read buffer, so each chunk handed to the callback is at most one
  // block.
  auto *buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(block)));
  if (buffer == nullptr) {
    dbg_print(DBG_CRIT, "No memory for a block of %lld Bytes\n", static_cast<long long>(block));
    return -1;
  }
  const char *name = flash_name(index);
  UPDATE_TRANSFER_TYPE tr;
  update_begin_transfer(ctx, &tr, e);
  tr.iFlashIndex = index;
  const uint32_t size = e->dwDataSize.get();
  dbg_print(DBG_CRIT, "Update '\33[0;32m%s\33[0m', %d Bytes ...\n", name, static_cast<int>(size));
  update_writing(name);
  // The loader display goes through these steps in order: startup header, erase (shown before and
  // after), progress reset and program, the blocks, final progress, and ready header. Any send
  // that fails ends the sequence.
  bool ok = fu_send_part_header(ctx, size, e, STUPA_STARTUP) == 0;
  if (ok && ops->erase != nullptr) {
    dbg_print(DBG_CRIT, "Erase '%s' ...\n", name);
    ok = fu_send_display(ctx, FU_DISPLAY_ERASE) == 0;
    if (ok) {
      ops->erase(index);
      // Setting done equal to the total makes the second erase display show the erase as finished.
      ctx->dwDone = ctx->dwTotal;
      ok = fu_send_display(ctx, FU_DISPLAY_ERASE) == 0;
    }
  }
  if (ok) {
    // Progress starts again from zero for the programming pass.
    ctx->dwDone = 0;
    ok = fu_send_display(ctx, FU_DISPLAY_PROGRESS) == 0 && fu_send_display(ctx, FU_DISPLAY_PROGRAM) == 0;
  }
  int result = ok ? bi2_read_part(ctx->ptBi2, id, fu_write_flash_block, buffer, static_cast<uint32_t>(block)) : -1;
  update_complete_line(name, size, result, tr);
  // The ready header follows only a part whose blocks were all written. A later send failure still
  // turns the result into -1.
  if (result == 0 && (fu_send_display(ctx, FU_DISPLAY_PROGRESS) != 0 ||
                      fu_send_part_header(ctx, size, e, STUPA_READY) != 0)) {
    result = -1;
  }
  update_writing(nullptr);
  ctx->ptBi2->pvUser = nullptr;
  // The buffer is freed on every path after its allocation.
  free(buffer);
  return result;
}

// Compares the loader version from the stored device record with the container's version, each
// packed as major * 256 + minor. Loader 1.2 gives 258 and container 1.3 gives 259, so the part is
// written. Returns 0 to write and 1 to skip.
int update_fu_loader_check(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name) {
  const BI2_PART_ENTRY_TYPE *e = find(ctx, id);
  if (e == nullptr) return -1;
  if (critical(e)) {
    int32_t major = 0, minor = 0;
    if (bi2_read_version_num(ctx->ptBi2, id, &major, &minor) != 1) {
      ctx->dwWarnings++;
      DBG_ASSERT_REPORT();
      // An unreadable container version counts as 0.0, which every loader version meets, so the
      // part is skipped with a warning.
      major = minor = 0;
    }
    const DEVICE_VERSION_INFO_TYPE &dev = ctx->tDevInfo;
    const uint16_t loader = static_cast<uint16_t>(dev.bLoaderMajor * 256 + dev.bLoaderMinor);
    const uint16_t container = static_cast<uint16_t>(major * 256 + minor);
    if (loader >= container) {
      dbg_print(DBG_CRIT, "The %s [ZELVO:%d.%d] %s with [BI5: %d.%d]\n", name, dev.bLoaderMajor, dev.bLoaderMinor,
                NOT_REQUIRED, major, minor);
      return 1;
    }
    dbg_print(DBG_CRIT, "The %s [ZELVO:%d.%d] should be updated with [BI5: %d.%d]\n", name, dev.bLoaderMajor,
              dev.bLoaderMinor, major, minor);
  }
  return write_it(ctx, e);
}

int update_fu_loader_part(UPDATE_CTX_TYPE *ctx, int32_t id, const char *name) {
  BI2_PART_ENTRY_TYPE *e = find(ctx, id);
  if (e == nullptr) return -1;
  FU_LOADER_SEGMENT_TYPE sig;
  // The segment is built once as a part-data command. The container reads each chunk straight into
  // its payload, and tr.pbSignal points at the whole segment.
  fu_build_signal(&sig, PPCEXP_CMD_PART_DATA, FU_PART_DATA_SIZE);
  UPDATE_TRANSFER_TYPE tr;
  update_begin_transfer(ctx, &tr, e);
  tr.pbSignal = reinterpret_cast<uint8_t *>(&sig);
  const uint32_t size = e->dwDataSize.get();
  dbg_print(DBG_CRIT, "Update '\33[0;32m%s\33[0m', %d Bytes ...\n", name, static_cast<int>(size));
  update_writing(name);
  int result = -1;
  if (fu_send_part_header(ctx, size, e, STUPA_STARTUP) == 0) {
    result = bi2_read_part(ctx->ptBi2, id, fu_send_block, sig.abPayload, FU_PART_DATA_SIZE);
  }
  update_complete_line(name, size, result, tr);
  // The loader takes a part as complete with its ready header: a part cut short gets none.
  if (result == 0 && fu_send_part_header(ctx, size, e, STUPA_READY) != 0) result = -1;
  update_writing(nullptr);
  ctx->ptBi2->pvUser = nullptr;
  return result;
}
