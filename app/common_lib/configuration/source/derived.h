// The state that a holder derives from its configuration copy: the internal virtual lines, the
// access-mode and line flags, and the completion at the end of the full configuration. Applying
// items calls these; the profile work computes them.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

// The end of the full configuration (MSG_MC_/MSG_CC_FULL_CONFIGURATION_SENT) for one holder.
void full_configuration_rcvd(uint8_t own, const uint8_t *body, ALL_CONF_TYPE *copy);

void derive_management_lines(ALL_CONF_TYPE *copy);
void derive_router_lines(ALL_CONF_TYPE *copy);
void update_access_mode_flags(const ALL_CONF_TYPE *copy);
void update_configured_vl_flags(const ALL_CONF_TYPE *copy);

// The process-wide access-mode-changed flag: cleared when a configuration list starts.
bool access_mode_changed();
void set_access_mode_changed(bool changed);
