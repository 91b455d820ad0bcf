// The records a configuration copy selects: the access profile in use, the IP profile it names,
// the virtual-line record of a line, the management profile in use. The indexes that select them
// come from the menu and are never trusted: an index outside its table gives nullptr, so a caller
// can neither read nor write outside the store.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "common_lib/configuration/source/conf_types.h"

// The selected access profile; nullptr while none is selected (ACCESS_PROFILE_NO_ACCESS, or no
// ACCESS_SELECTED_PROFILE_ID has arrived yet, which leaves bAccessProfileI 0 and the pointer unset).
inline const ACCESS_PROFILE_TYPE *conf_selected_access_profile(const ALL_CONF_TYPE *c) {
  if (c->ptSelectedAccessProfile.get() == nullptr) return nullptr;
  if (c->bAccessProfileI == ACCESS_PROFILE_NO_ACCESS || c->bAccessProfileI >= NOF_ACCESS_PROFILES) return nullptr;
  return &c->a1tAccessProfile[c->bAccessProfileI];
}

inline bool conf_access_profile_selected(const ALL_CONF_TYPE *c) { return conf_selected_access_profile(c) != nullptr; }

template <class Store>
auto *conf_vl_record(Store *c, unsigned vl) {
  return vl < NOF_VIRTUAL_LINES ? &c->a1tVirtualProfile[vl] : nullptr;
}

template <class Store>
auto *conf_ip_profile(Store *c, unsigned index) {
  return index < NOF_IP_PROFILES ? &c->a1tIpProfile[index] : nullptr;
}

template <class Store>
auto *conf_rfc2544_profile(Store *c, unsigned index) {
  return index < NOF_RFC2544_PROFILES ? &c->a1tRfc2544Profile[index] : nullptr;
}

// The IP profile that the selected access profile names; nullptr when none is selected or the
// index is outside the table.
inline const IP_PROFILE_TYPE *conf_selected_ip_profile(const ALL_CONF_TYPE *c) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(c);
  return ap != nullptr ? conf_ip_profile(c, ap->tSettings.bIpProfileIndex) : nullptr;
}

inline uint8_t conf_management_profile_index(const ALL_CONF_TYPE *c) {
  return c->tManagementInterface[MANAGEMENT_INTERFACE_PROFILE_AT];
}

// The management profile in use; nullptr when the index is outside the table.
inline const MANAGEMENT_PROFILE_TYPE *conf_management_profile_in_use(const ALL_CONF_TYPE *c) {
  const uint8_t i = conf_management_profile_index(c);
  return i < NOF_MANAGEMENT_PROFILES ? &c->a1tManagementProfile[i] : nullptr;
}

// The plug-in measurement module type (bits 0..4 of device-record byte 43).
inline uint8_t conf_module_type(const ALL_CONF_TYPE *c) { return c->tDeviceConfig.bModuleType & 0x1F; }

// The physical-line type of the hardware-basis access.
inline uint8_t conf_hw_basis_pl_type(const ALL_CONF_TYPE *c) { return c->tHwBasis[0]; }

// The device's DHCP host name, the general item of the configuration that names this device to the
// networks it joins: the text of the device-information item (at most 50 characters), "" when
// none was sent.
inline std::string conf_dhcp_host_name(const ALL_CONF_TYPE *c) {
  const char *t = reinterpret_cast<const char *>(c->tUserDeviceInfo);
  return std::string(t, strnlen(t, sizeof c->tUserDeviceInfo));
}
