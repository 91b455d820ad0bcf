// The configuration as the event and QR processes see it: every configuration message they receive
// is applied to their own copy, and `event` asks one question of it (which access type the selected
// access profile holds).
//
// This is the one place those processes touch configuration. It keeps only the access-profile
// items of the internal list form; the shared configuration store (`set_received_configuration`
// on an `ALL_CONF_TYPE`) takes its place behind the same two calls.
#pragma once

#include <cstdint>

#include "kerdosem/source/messages.h"

inline constexpr uint8_t CONF_NOF_ACCESS_PROFILES = 104;
inline constexpr uint8_t CONF_ACCESS_PROFILE_NO_ACCESS = 100;
inline constexpr uint8_t CONF_HW_BASIS_ACCESS_PROFILE = 101;
inline constexpr uint8_t CONF_ACCESS_HW_BASIS = 19;  // `bAccess` of the hardware-basis profile

struct CONF_VIEW_TYPE {
  uint8_t bSelectedValid;                          // an ACCESS_SELECTED_PROFILE_ID item arrived
  uint8_t bAccessProfileI;                         // the selected access profile
  uint8_t abAccess[CONF_NOF_ACCESS_PROFILES];      // `bAccess` (block 0) of every access profile
};

// Applies one configuration message (140, 142, 147, 169) to the copy; returns the number of
// records applied, as the store does. The message is not changed or freed.
uint8_t conf_view_apply(uint8_t own, const LX_MSG_TYPE *msg, CONF_VIEW_TYPE *conf);

// True when an access profile is selected and its `bAccess` equals access.
bool conf_view_selected_access_is(const CONF_VIEW_TYPE *conf, uint8_t access);
