// What hal_ctrl asks of its configuration copy: the plug-in module fitted, and the access profile
// selected.
//
// The module predicates come from the configuration library.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

#include "common_lib/configuration/source/predicates.h"

// The selected access-profile record as bytes (byte 0 the access type), NULL while none is selected.
const uint8_t *hal_selected_access_profile(const ALL_CONF_TYPE *copy);
