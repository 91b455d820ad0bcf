// What storing a profile block sets off. Before the full configuration has arrived only the
// record changes (apart from the two effects every holder needs at once: the derived byte of the
// physical settings and the IPv6 reset of a virtual line); afterwards each item keeps the internal
// lines and the flags of its holder current, for the profiles the configuration selects.
#include "common_lib/configuration/source/conf_log.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/derived.h"
#include "common_lib/configuration/source/profile_layouts.h"

namespace conf::layout {

namespace {

constexpr uint16_t IP_LINES_BLOCK = 1;
constexpr uint16_t IP_ROUTER_BLOCK = 4;
constexpr uint16_t IP_BASE_BLOCK = 5;
constexpr uint16_t IP_RFC2544_BLOCK = 10;
constexpr uint16_t IP_BLOCK12 = 12;
constexpr uint16_t IP_BLOCK16 = 16;

// Access types whose physical settings carry the byte behind bPhysDerived.
bool derives_phys_byte(uint8_t access) { return access == 1 || access == 11 || access == 19; }
constexpr uint16_t PHYS_DERIVED_SOURCE = 56;

void phys_config_stored(const ApplyContext &c, ACCESS_PROFILE_TYPE &ap) {
  if (ap.bAccess >= NOF_ACCESS_TYPES) {
    // main_ctrl is the only holder that turned the settings: it reports that it could not.
    if (c.convert)
      conf_log_always(LOG_RED "CF %4u %s: ACCESS_PROFILE_PHYS_CONFIG_ID : unknown bAccess %d /*ignore*/" LOG_RESET,
                      __LINE__, "access_profile_configuration_rcvd", ap.bAccess);
    conf_log(c.own, LOG_RED "CF %4u %s: ACCESS_PROFILE_CONFIGURATION_ID : unknown bAccess %d /*ignore*/" LOG_RESET,
             __LINE__, "access_profile_configuration_rcvd", ap.bAccess);
  }
  if (!derives_phys_byte(ap.bAccess)) return;
  // Other source values leave the byte as it was.
  const uint8_t v = ap.abPhysConfig[PHYS_DERIVED_SOURCE];
  if (v == 0) ap.bPhysDerived = 0;
  if (v == 1 || v == 2) ap.bPhysDerived = 1;
}

void access_record_stored(const ApplyContext &c, uint16_t index, uint16_t sig) {
  ACCESS_PROFILE_TYPE &ap = c.copy->a1tAccessProfile[index];
  if (sig == ACCESS_PROFILE_PHYS_CONFIG_ID) phys_config_stored(c, ap);
  if (c.copy->bFullConfigRcvd == 0) return;
  update_access_mode_flags(c.copy);
  if (conf_selected_access_profile(c.copy) != &ap) return;
  derive_router_lines(c.copy);
  update_configured_vl_flags(c.copy);
}

}  // namespace

void access_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig) { access_record_stored(c, index, sig); }

void hw_basis_access_profile_stored(const ApplyContext &c, uint16_t, uint16_t sig) {
  access_record_stored(c, ACCESS_PROFILE_HW_BASIS, sig);
}

void ip_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig) {
  if (c.copy->bFullConfigRcvd == 0) return;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(c.copy);
  if (ap == nullptr || ap->tSettings.bIpProfileIndex != index) return;
  switch (sig) {
    case IP_LINES_BLOCK:
      update_configured_vl_flags(c.copy);
      break;
    case IP_ROUTER_BLOCK:
    case IP_BASE_BLOCK:
      derive_router_lines(c.copy);
      break;
    case IP_RFC2544_BLOCK:
      derive_test_lines(c.copy, TEST_LINES_RFC2544);
      derive_test_lines(c.copy, TEST_LINES_RFC2544_A);
      derive_test_lines(c.copy, TEST_LINES_RFC2544_B);
      break;
    case IP_BLOCK12:
      derive_test_lines(c.copy, TEST_LINES_IP_BLOCK12);
      break;
    case IP_BLOCK16:
      derive_test_lines(c.copy, TEST_LINES_IP_BLOCK16);
      break;
    default:
      break;
  }
}

void virtual_profile_stored(const ApplyContext &c, uint16_t index, uint16_t sig) {
  // New DHCPv6 settings void the line's IPv6 settings until the menu sends them again.
  if (sig == VL_DHCPV6_BLOCK) reset_vl_ipv6(&c.copy->a1tVirtualProfile[index]);
  if (sig == VL_CAPTURE_BLOCK && c.copy->bFullConfigRcvd != 0 && conf_access_profile_selected(c.copy))
    update_configured_vl_flags(c.copy);
}

void rfc2544_profile_stored(const ApplyContext &c, uint16_t index, uint16_t) {
  if (c.copy->bFullConfigRcvd == 0) return;
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(c.copy);
  if (ip == nullptr) return;
  // Every reference to this profile is refreshed, also when several name it.
  if (ip->tRfc2544Ref.bRfc2544Profile == index) derive_test_lines(c.copy, TEST_LINES_RFC2544);
  if (ip->tTwoPortRefs.bRfc2544ProfileA == index) derive_test_lines(c.copy, TEST_LINES_RFC2544_A);
  if (ip->tTwoPortRefs.bRfc2544ProfileB == index) derive_test_lines(c.copy, TEST_LINES_RFC2544_B);
}

}  // namespace conf::layout
