// What the interface processes ask of the hardware side for a virtual line: an ATM circuit on the
// xDSL or SHDSL line (MSG_CE_IF_REQ, answered by MSG_CE_IF_IND to if_ctrl_base_main), and the VLAN
// tags of its VLAN device.
#pragma once

#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"

// MSG_CE_IF_REQ (6-byte body): class 0, byte 5 and 11 the line (0 xDSL, 1 SHDSL), byte 9 the
// virtual line, event 1, encapsulation code (1 VC multiplexing, 3 LLC), VCI, VPI, 0.
inline constexpr uint16_t IF_CE_IF_REQ_BODY = 6;
inline constexpr uint8_t IF_CE_IF_REQ_SET_UP = 1;

// Sends the request for the circuit to dest; the result of the send (0 when no message could be made).
int32_t if_hardware_set_xdsl_atm_vc(uint8_t vpi, uint16_t vci, uint8_t encapsulation, uint8_t dest, uint8_t vl,
                                    uint8_t pl);

// The tag block of a VLAN device: count, then up to two tags {VLAN id, priority, TPID selector}.
struct IF_VLAN_TAGS_TYPE {
  uint8_t bTagCount;
  VL_VLAN_TAG_TYPE atTag[2];
};
static_assert(sizeof(IF_VLAN_TAGS_TYPE) == 9);

// The tags virtual line vl gets under access (its access-profile access) with the configuration
// copy conf: 1 with the block written, 0 when the line gets no tag from here.
uint8_t if_hardware_handle_vlan_tagging(uint8_t vl, uint8_t access, const ALL_CONF_TYPE *conf,
                                        IF_VLAN_TAGS_TYPE *out);
