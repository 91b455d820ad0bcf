// Questions every holder of a configuration copy answers about it: the access mode in use, the
// virtual lines of the selected IP profile, the capture switch, the plug-in measurement module,
// the physical line of an interface kind, gratuitous ARP.
//
// Most answers are flags of the calling process, recomputed from its own copy when the
// configuration changes (the configuration code calls the update_* functions at the right
// moments), so that the predicates are plain reads any code may call at any time. Before the
// first recomputation they return false, and the line ids VL_ID_NONE.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/line_types.h"

// Recomputations.
void update_access_mode_flags(const ALL_CONF_TYPE *copy);
// Only while an access profile is selected; without one it changes nothing.
void update_configured_vl_flags(const ALL_CONF_TYPE *copy);
void update_xmd_available_flags(const ALL_CONF_TYPE *copy);

// Access type of the selected access profile.
bool copper_mode_is_configured();   // copper tests
bool eth_mode_is_configured();
bool shdsl_mode_is_configured();
bool shdsl_mode_with_atm_is_configured();
bool shdsl_mode_with_efm_is_configured();
bool shdsl_mode_with_atm_efm_auto_is_configured();
bool gpon_mode_is_configured();
bool xgspon_mode_is_configured();
bool gfast_mode_is_configured();
bool lte_mode_is_configured();      // mobile radio
// Mode of the selected access profile: bridge_c is a bridge mode too.
bool bridge_mode_is_configured();
bool bridge_c_mode_is_configured();
bool router_mode_is_configured();

// The service lines of the selected IP profile; VL_ID_NONE when the slot is unused.
VL_ID_TYPE configured_data_vl();
VL_ID_TYPE configured_voip_vl();
VL_ID_TYPE configured_igmp_vl();
VL_ID_TYPE configured_opt_vl();
// Capture is switched on for a line in use.
bool tcpdump_is_configured();

// The last configuration list changed the selected access profile, its access type or its mode.
bool access_mode_changed();
void set_access_mode_changed(bool changed);

// The plug-in measurement module.
bool xmd710_vdsl2bond_shdsl_available();
bool xmd722_sfp_available();
bool xmd722_sfp_v2_available();
bool xmd722_sfp_lan_available();
bool xmd725_sfp_available();
bool xmd725_bcm_available();
bool xmd725_bcm_v2_annex_a_available();
bool xmd725_bcm_v2_annex_b_available();
bool xmd725_bcm_v2_available();
bool xmd840_xdsl_bcm_available();
bool xmd840_basic_xdsl_2g5_available();
bool xmd840_xpon_available();
bool xmd840_qrn960_available();

// The physical line that an interface of the given kind uses (the kinds are the virtual-line
// numbers of the internal lines, 20 to 42, and the lines' own kinds); MAX_PL_TYPE when none.
uint8_t get_physic_line_id_from_configuration(uint8_t kind, const ALL_CONF_TYPE *copy);

bool gratuitous_arp_is_configured(const ALL_CONF_TYPE *copy);
