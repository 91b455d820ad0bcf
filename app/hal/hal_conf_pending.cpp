// PENDING CONFIGURATION PREDICATES (see hal_conf.h): weak stand-ins for the module predicates of the
// configuration library. The library's own definitions take their place as soon as it has them;
// this file is then removed.
#include "hal/hal_conf.h"

namespace {

uint8_t g_module_type = 0;

bool module_in(uint8_t first, uint8_t last) { return g_module_type >= first && g_module_type <= last; }

}  // namespace

__attribute__((weak)) void update_xmd_available_flags(const ALL_CONF_TYPE *copy) {
  g_module_type = copy->tDeviceConfig.bModuleType & 0x1F;
}
__attribute__((weak)) bool xmd710_vdsl2bond_shdsl_available() { return module_in(1, 1); }
__attribute__((weak)) bool xmd722_sfp_available() { return module_in(2, 2); }
__attribute__((weak)) bool xmd722_sfp_v2_available() { return module_in(11, 11); }
__attribute__((weak)) bool xmd722_sfp_lan_available() { return module_in(8, 8); }
__attribute__((weak)) bool xmd725_sfp_available() { return module_in(26, 30); }
__attribute__((weak)) bool xmd725_bcm_v2_available() { return module_in(12, 13); }
