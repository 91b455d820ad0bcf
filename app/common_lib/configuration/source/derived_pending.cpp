// The derived state of a holder before the profile receivers exist: the copy is only marked
// complete at the end of the full configuration, and no internal virtual line or flag is computed
// yet. The profile work replaces this file.
#include "common_lib/configuration/source/derived.h"

void full_configuration_rcvd(uint8_t, const uint8_t *, ALL_CONF_TYPE *copy) { copy->bFullConfigRcvd = 1; }

void derive_management_lines(ALL_CONF_TYPE *) {}
void derive_router_lines(ALL_CONF_TYPE *) {}
void update_access_mode_flags(const ALL_CONF_TYPE *) {}
void update_configured_vl_flags(const ALL_CONF_TYPE *) {}
