// What hal_ctrl asks of its configuration copy: the plug-in module fitted, and the access profile
// selected.
//
// PENDING CONFIGURATION PREDICATES: the module predicates and update_xmd_available_flags belong to
// the configuration library's predicates (common_lib/configuration/source/predicates.h). While the
// library has no such header, hal_conf_pending.cpp holds stand-ins with the same names and meaning
// (module type = bits 0..4 of device-record byte 43); with the header they are the library's own,
// and hal_conf_pending.cpp can go.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

#if __has_include("common_lib/configuration/source/predicates.h")
#include "common_lib/configuration/source/predicates.h"
#define HAL_CONF_PREDICATES_IN_LIBRARY 1
#else
#define HAL_CONF_PREDICATES_IN_LIBRARY 0
void update_xmd_available_flags(const ALL_CONF_TYPE *copy);
bool xmd710_vdsl2bond_shdsl_available();
bool xmd722_sfp_available();
bool xmd722_sfp_v2_available();
bool xmd722_sfp_lan_available();
bool xmd725_sfp_available();
bool xmd725_bcm_v2_available();
#endif

// The selected access-profile record as bytes (byte 0 the access type), NULL while none is selected.
const uint8_t *hal_selected_access_profile(const ALL_CONF_TYPE *copy);
