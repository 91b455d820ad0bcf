// Stage two (started by stage one with "force"): continues with the loader's device record that
// stage one stored, checks every part first, and only then writes: the boot environment, the UBI
// resizes, the peer processor's parts through the loader, and the device's own flash.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/root_path.h"
#include "dbg-tools/dbg_print.h"
#include "dbg-tools/time_func.h"
#include "update/flash_ops.h"
#include "update/update.h"

namespace {

struct FLASH_ROW {
  int32_t id;
  int index;
  bool enabled;
};

struct LOADER_ROW {
  int32_t id;
  const char *name;
  bool enabled;
};

constexpr const char *UBOOT_ENV_NAME = "U-boot environment";

// Nothing is written yet: the run ends, reported as failed, and the loader is sent home.
void give_up(UPDATE_CTX_TYPE *ctx) {
  DBG_ASSERT_REPORT();
  ctx->dwWarnings++;
  ctx->boRunFailed = 1;
}

bool read_device_version_info(UPDATE_CTX_TYPE *ctx) {
  memset(&ctx->tDevInfo, 0, sizeof ctx->tDevInfo);
  const std::string path = root_path(UPDATE_DEVICE_VERSION_INFO_FILE);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t r = read(fd, &ctx->tDevInfo, sizeof ctx->tDevInfo);
  close(fd);
  return r == static_cast<ssize_t>(sizeof ctx->tDevInfo);
}

void skip_line(const char *name) { dbg_print(DBG_CRIT, "Skip update of the '\33[0;32m%s\33[0m'\n", name); }

}  // namespace

void main_fu_loader_mode(UPDATE_CTX_TYPE *ctx) {
  ctx->dwMode = UPDATE_MODE_LOADER;
  if (!read_device_version_info(ctx)) return give_up(ctx);
  dbg_print(DBG_CRIT, "Continue update [ S/N:%d, Loader %d.%d ]...\n", static_cast<int>(ctx->tDevInfo.dwSerial.get()),
            ctx->tDevInfo.bLoaderMajor, ctx->tDevInfo.bLoaderMinor);
  if (mtd_flash_ops.inventory() != 0 || ubi_flash_ops.inventory() != 0) return give_up(ctx);

  FLASH_ROW flash[] = {{BI2_PART_UBOOT_V1, FLASH_UBOOT, true},
                       {BI2_PART_ZLD, FLASH_ZLD, true},
                       {BI2_PART_BOOTCORE, FLASH_BOOTCORE, true},
                       {BI2_PART_XMD_KERNEL, FLASH_KERNEL, true},
                       {BI2_PART_MAIN_ROOTFS, FLASH_ROOTFS, true}};
  LOADER_ROW loader[] = {{BI2_PART_FW_LOADER, "flash-loader", true}, {BI2_PART_KERDOS, "kerdos", true}};

  for (auto &r : flash) {
    const int c = update_nand_check(ctx, r.id, r.index);
    if (c < 0) return give_up(ctx);
    r.enabled = c == 0;
  }
  for (auto &r : loader) {
    const int c = update_fu_loader_check(ctx, r.id, r.name);
    if (c < 0) {
      dbg_print(DBG_CRIT, "ERROR: The check of %s in bi5 failed\n", r.name);
      ctx->boRunFailed = 1;
      return;
    }
    r.enabled = c == 0;
  }
  if (update_uboot_env_check(ctx, BI2_PART_UBOOT_ENV, UBOOT_ENV_NAME) != 0) return give_up(ctx);
  dbg_print(DBG_INFO, "Total update size of all parts found in BI5 %d Bytes\n", static_cast<int>(ctx->dwTotal));

  if (update_uboot_env(ctx, BI2_PART_UBOOT_ENV, UBOOT_ENV_NAME) != 0) return give_up(ctx);
  for (const FLASH_OPS_TYPE *ops : {&mtd_flash_ops, &ubi_flash_ops}) {
    if (ops->prepare != nullptr && ops->prepare() != 0) return give_up(ctx);
  }

  // From here on a part that is not written whole stops the run: what follows it stays as it was,
  // and the device is not rebooted into a half-written firmware.
  for (const auto &r : loader) {
    if (!r.enabled) {
      skip_line(r.name);
    } else if (update_fu_loader_part(ctx, r.id, r.name) != 0) {
      ctx->dwWarnings++;
      return update_part_failed(ctx, r.name);
    }
  }
  for (const auto &r : flash) {
    if (!r.enabled) {
      skip_line(flash_name(r.index));
    } else if (update_nand_part(ctx, r.id, r.index) != 0) {
      ctx->dwWarnings++;
      return update_part_failed(ctx, flash_name(r.index));
    }
  }
  dbg_print(DBG_CRIT, "\33[0;32mUpdate done\33[0m: elapsed %d s\n", static_cast<int>(time_elapsed_ms(&ctx->tStart) / 1000));
}
