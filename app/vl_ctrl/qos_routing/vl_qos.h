// The routing and QoS line module (slot 1) and the upstream shaping it runs.
//
// When a VL is up, the module puts it into the device's routing: the interface MTU and the VLAN
// egress maps, one policy routing table per service group the VL serves (with the address rule and
// the packet-mark rules that steer VoIP and IPTV traffic), the VL's static routes, the system
// default route (one VL at a time, the lowest group wins), the routes BGP learns, the DNS drop and
// IGMP source translation rules, and the upstream shaping tree. Every change is a command of the
// network seam (common_lib/net/netsys.h): an argument vector, never a shell, each in the command log.
//
// Tables and counts: per VL, a2bRouting[0][t] counts the groups that use table t and a2bRouting[1][t]
// the requests of its mark rule; the table's rules and routes exist while the count is above 0, so a
// second group of the same VL (the router joining) runs nothing and a table goes at count 0.
#pragma once

#include <cstdint>
#include <string>

#include "vl_ctrl/vl_ctrl/vl_ctrl.h"

// Slot 1's registration (a row of the module table).
void reg_vl_module_qos_and_routing_sm(VL_CTX_TYPE &ctx);

// "VL[QOS]  <line> VL_<vl> <function>: " then the text at column 65, in red.
void vl_qos_log(VL_CTX_TYPE &ctx, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// An interface name of the line information as the commands take it: at most 15 characters of
// [A-Za-z0-9._-]. "" for an empty field, and for one that is not such a name (logged once per use,
// with `what` naming the field), so that no command runs with it.
std::string vl_qos_if_name(VL_CTX_TYPE &ctx, const char (&field)[VL_IP_IF_NAME_SIZE], const char *what);

// Group k of the IP profile (0 data, 1 VoIP, 2 IGMP, 3 option) lists the current VL (below 20) and the
// VL serves it: router mode with the router service registered, or the group's own service.
bool vl_qos_group_admitted(VL_CTX_TYPE &ctx, uint8_t group);

// ---- upstream shaping (vl_qos_shaping.cpp); all act on the current VL ----

// Per mille of the upstream rate that the tree leaves unused, from the line value's table.
uint32_t vl_qos_get_tx_throttle(VL_CTX_TYPE &ctx);
// Builds the line's tree (full: 1:1 with 1:10, 1:20, 1:30 and the priority filters; simple: 1:1).
void vl_qos_install_shaping(VL_CTX_TYPE &ctx, bool voip);
void vl_qos_remove_shaping(VL_CTX_TYPE &ctx);
// The shaping decision for one line.
void vl_qos_apply_line_shaping(VL_CTX_TYPE &ctx, bool start);
// The mangle chains that put small TCP packets and DNS queries into class 1:10.
void vl_qos_tcp_priority_chains(VL_CTX_TYPE &ctx, bool add);
void vl_qos_dns_priority_chain(VL_CTX_TYPE &ctx, bool add);
// The steps the module runs: at its start and stop, when a service joins or one of several leaves,
// and when the lower process reports new rates.
void vl_qos_start_step(VL_CTX_TYPE &ctx);
void vl_qos_stop_step(VL_CTX_TYPE &ctx);
void vl_qos_join_check(VL_CTX_TYPE &ctx);
void vl_qos_leave_check(VL_CTX_TYPE &ctx);
void vl_qos_rate_check(VL_CTX_TYPE &ctx);
