#include "main_ctrl/main_ctrl/interim_seams.h"

#include "common_lib/error_report.h"
#include "common_lib/file_func.h"
#include "kerdosem/source/timer.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"

void main_ctrl_end_application() { kerdosem_cleanup(); }

void main_ctrl_unmount_data_filesystems() { unmount_nand_filesystem(); }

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
