// The boot loader's MAC address and the device script that checks it.
//
// The boot loader works with the base MAC address of the device record less 2 (the last two
// bytes taken as one number). The script is started without a shell: its one argument is the
// MAC text, and nothing else reaches its command line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common_lib/configuration/source/derived.h"
#include "common_lib/root_path.h"

void check_uboot_mac(const ALL_CONF_TYPE *copy) {
  const uint8_t *mac = copy->tDeviceConfig.abBaseMac;
  const uint16_t last = static_cast<uint16_t>(((mac[4] << 8) | mac[5]) - 2);
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], last >> 8, last & 0xFF);
  run_device_script("/usr/appl/check_uboot_mac", text);
}

int run_device_script(const char *device_path, const char *argument) {
  const std::string program = root_path(device_path);
  char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(argument), nullptr};
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The module's SIGTERM handler would stop the whole application from the script's process.
    signal(SIGTERM, SIG_DFL);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}
