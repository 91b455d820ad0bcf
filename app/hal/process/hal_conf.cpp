/*
 * Gives the selected access-profile record as bytes, or nullptr when none is selected or its index
 * is out of range.
 */
#include "hal/process/hal_conf.h"

const uint8_t *hal_selected_access_profile(const ALL_CONF_TYPE *copy) {
  if (copy->ptSelectedAccessProfile.get() == nullptr) return nullptr;
  const uint8_t i = copy->bAccessProfileI;
  if (i == ACCESS_PROFILE_NO_ACCESS || i >= NOF_ACCESS_PROFILES) return nullptr;
  return reinterpret_cast<const uint8_t *>(&copy->a1tAccessProfile[i]);
}
