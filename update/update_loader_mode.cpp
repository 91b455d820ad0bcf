// Stage two (started by stage one with "force"): continues with the loader's device record that
// stage one stored.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common_lib/root_path.h"
#include "dbg-tools/dbg_print.h"
#include "update/update.h"

void main_fu_loader_mode(UPDATE_CTX_TYPE *ctx) {
  ctx->dwMode = UPDATE_MODE_LOADER;
  memset(&ctx->tDevInfo, 0, sizeof ctx->tDevInfo);
  const std::string path = root_path(UPDATE_DEVICE_VERSION_INFO_FILE);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    DBG_ASSERT_REPORT();
    ctx->dwWarnings++;
    ctx->boRunFailed = 1;
    return;
  }
  const ssize_t r = read(fd, &ctx->tDevInfo, sizeof ctx->tDevInfo);
  close(fd);
  if (r != static_cast<ssize_t>(sizeof ctx->tDevInfo)) {
    DBG_ASSERT_REPORT();
    ctx->dwWarnings++;
    ctx->boRunFailed = 1;
    return;
  }
  dbg_print(DBG_CRIT, "Continue update [ S/N:%d, Loader %d.%d ]...\n", static_cast<int>(ctx->tDevInfo.dwSerial.get()),
            ctx->tDevInfo.bLoaderMajor, ctx->tDevInfo.bLoaderMinor);
  // The flash and loader part updates are not in this build: say so and fail the run rather than
  // let the end sequence reboot the loader as if the update had been written.
  dbg_print(DBG_CRIT, "The part updates of the loader mode are not available in this build\n");
  ctx->dwWarnings++;
  ctx->boRunFailed = 1;
}
