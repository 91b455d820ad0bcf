// Starting a firmware update: tell the device's update script which model and version runs, start
// it in the background and end the application, which the script then replaces.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/model_designation.h"
#include "common_lib/id_str_func.h"
#include "base/root_path.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"
#include "common_lib/outside_program.h"
#include "kerdosem/source/timer.h"

namespace {

constexpr unsigned UPDATE_WAIT_S = 60;

// Writes the text as the file's whole content.
void write_update_file(const char *device_path, const char *text) {
  const int fd = open(root_path(device_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  const size_t len = strlen(text);
  if (fd < 0 || write(fd, text, len) != static_cast<ssize_t>(len)) {
    MC_PLAIN("main_ctrl: cannot write %s: %s", device_path, strerror(errno));
  }
  if (fd >= 0) close(fd);
}

}  // namespace

void main_ctrl_firmware_update(MC_CTX_TYPE &ctx) {
  const DEVICE_CONFIG_TYPE &rec = main_ctrl_device_record();
  const char *model = str_of_id(a1tModelDesignations, rec.bModelId);
  if (model == nullptr) {
    // The script finds no model name and can refuse; nothing here guesses one.
    MC_PLAIN("main_ctrl: model id %d has no name, /home/start_update left without one", rec.bModelId);
    model = "";
  }
  char line[64];
  snprintf(line, sizeof line, "%s\n", model);
  write_update_file("/home/start_update", line);
  snprintf(line, sizeof line, "%d.%d.%d\n", rec.abFwVersion[0], rec.abFwVersion[1], rec.abFwVersion[2]);
  write_update_file("/home/start_update_version", line);
  const char *const argv[] = {"/usr/appl/update_script", nullptr};
  // Detached: the script must go on after the application it replaces has ended.
  if (outside_program_start_detached(argv) < 0) MC_PLAIN("main_ctrl: /usr/appl/update_script cannot be started");
  kerdosem_cleanup();
  // The application ends meanwhile and takes this process with it.
  sleep(UPDATE_WAIT_S);
}
