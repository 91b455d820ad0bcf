#include "main_ctrl/main_ctrl/interim_seams.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common_lib/error_report.h"
#include "common_lib/root_path.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"

namespace {

constexpr uint16_t KERDOSEM_CLEANUP_BODY = 26;
constexpr int UNMOUNT_TRIES = 3;
const char *const a1pcDataFilesystems[] = {"/home/www/pdf", "/home/www/csv", "/home/www/zmp", "/data"};

void unmount_filesystem(const char *mount_point) {
  const std::string path = root_path(mount_point);
  if (access(path.c_str(), F_OK) != 0) return;
  for (int attempt = 1; attempt <= UNMOUNT_TRIES; ++attempt) {
    if (umount(path.c_str()) == 0) return;
    if (errno != EBUSY) {
      error_report(7, 0, "FF %d %s:\r\033[45CCannot unmount %s: %s", __LINE__, "unmount_filesystem", mount_point,
                   strerror(errno));
      return;
    }
    if (attempt < UNMOUNT_TRIES) sleep(1);
  }
}

}  // namespace

void main_ctrl_end_application() {
  LX_MSG_TYPE *msg = create_msg(MSG_KERDOSEM_CLEANUP, KERDOSEM_CLEANUP_BODY);
  main_ctrl_send_new(IPC_TIMER, msg);
}

void main_ctrl_unmount_data_filesystems() {
  for (const char *mp : a1pcDataFilesystems) unmount_filesystem(mp);
}

void main_ctrl_clear_device_test_state() {}

void main_ctrl_device_test_request() {
  MC_PLAIN("main_ctrl: device test request %d not served by this build, released", msg_type(ptRecMsg));
}

void main_ctrl_device_test_conf_set() {
  MC_PLAIN("main_ctrl: configuration acknowledgement for main_ctrl released (no device test waits)");
}

void main_ctrl_remote_config_request(LX_MSG_TYPE *msg) {
  MC_PLAIN("main_ctrl: remote configuration request %d not served by this build, released", msg_type(msg));
}
