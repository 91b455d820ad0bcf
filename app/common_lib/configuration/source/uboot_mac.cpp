// The boot loader's MAC address and the device script that checks it.
//
// The boot loader works with the base MAC address of the device record less 2 (the last two
// bytes taken as one number). The script is started without a shell: its one argument is the
// MAC text, and nothing else reaches its command line.
#include <cstdio>

#include "common_lib/configuration/source/derived.h"
#include "common_lib/outside_program.h"

void check_uboot_mac(const ALL_CONF_TYPE *copy) {
  const uint8_t *mac = copy->tDeviceConfig.abBaseMac;
  const uint16_t last = static_cast<uint16_t>(((mac[4] << 8) | mac[5]) - 2);
  char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], last >> 8, last & 0xFF);
  const char *const argv[] = {"/usr/appl/check_uboot_mac", text, nullptr};
  outside_program_run(argv);
}
