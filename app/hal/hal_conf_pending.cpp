// PENDING CONFIGURATION PREDICATES (see hal_conf.h): stand-ins for the module predicates of the
// configuration library while it has none; this file goes once it has them.
#include "hal/hal_conf.h"

#if !HAL_CONF_PREDICATES_IN_LIBRARY

namespace {

uint8_t g_module_type = 0;

bool module_in(uint8_t first, uint8_t last) { return g_module_type >= first && g_module_type <= last; }

}  // namespace

void update_xmd_available_flags(const ALL_CONF_TYPE *copy) {
  g_module_type = copy->tDeviceConfig.bModuleType & 0x1F;
}
bool xmd710_vdsl2bond_shdsl_available() { return module_in(1, 1); }
bool xmd722_sfp_available() { return module_in(2, 2); }
bool xmd722_sfp_v2_available() { return module_in(11, 11); }
bool xmd722_sfp_lan_available() { return module_in(8, 8); }
bool xmd725_sfp_available() { return module_in(26, 30); }
bool xmd725_bcm_v2_available() { return module_in(12, 13); }

#endif
