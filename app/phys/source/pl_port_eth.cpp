// The thirteen lines driven with the Ethernet request and indication: eth0 to eth5, LAN 4, the
// Ethernet SFP 3, the LAN test port, the internal Ethernet port, the USB Ethernet adapter and the two
// OFF SFPs. They differ in how they read the indications (the rule tables) and in their menu copies.
//
// MSG_CE_PL_ETH_IND: byte 15 the type (0 port ready, 1 link status, 2 hardware to be taken down,
// 3 device status), 16 its value, 17 the link-speed code with link up.
#include "phys/source/pl_port.h"

#include <iterator>

namespace {

constexpr const char *UNKNOWN_LINK = "unknown ETH_IND_LINK_STATUS <%d>";
constexpr const char *UNKNOWN_DEVICE = "unknown ETH_IND_DEVICE_STATUS <%d>";
constexpr const char *DEVICE_NOTE = "ETH_IND_DEVICE_STATUS";

using R = PL_IND_RULE_TYPE;
constexpr int8_t COPY = PL_PORT_COPY;

// eth1 to eth5, LAN 4, Ethernet SFP 3, LAN test port.
constexpr R STANDARD[] = {
    {ETH_IND_PORT_READY, PL_ANY_VALUE, nullptr, {PL_ACT_READY}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_LINK_DOWN, nullptr, {PL_ACT_DOWN}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_LINK_UP, nullptr, {PL_ACT_UP, PL_ACT_RATE_SPEED}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, 0, nullptr, {}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, 1, nullptr, {}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_ANY_VALUE, nullptr, {}, UNKNOWN_LINK, COPY, false},
    {ETH_IND_CLOSED, PL_ANY_VALUE, nullptr, {PL_ACT_TERM}, nullptr, COPY, false},
};

// eth0: the standard rules and the device status.
constexpr R ETH0[] = {
    STANDARD[0], STANDARD[1], STANDARD[2], STANDARD[3], STANDARD[4], STANDARD[5], STANDARD[6],
    {ETH_IND_DEVICE_STATUS, PL_DEVICE_REMOVED, DEVICE_NOTE, {PL_ACT_REMOVED}, nullptr, COPY, false},
    {ETH_IND_DEVICE_STATUS, PL_DEVICE_PRESENT, DEVICE_NOTE, {}, nullptr, COPY, false},
    {ETH_IND_DEVICE_STATUS, PL_ANY_VALUE, DEVICE_NOTE, {}, UNKNOWN_DEVICE, COPY, false},
};
static_assert(std::size(ETH0) == std::size(STANDARD) + 3);

// The internal port is up with its ready report, without a rate.
constexpr R INTERN[] = {
    {ETH_IND_PORT_READY, PL_ANY_VALUE, nullptr, {PL_ACT_READY, PL_ACT_UP, PL_ACT_RATE_ZERO}, nullptr, COPY, false},
    {ETH_IND_CLOSED, PL_ANY_VALUE, nullptr, {PL_ACT_TERM}, nullptr, COPY, false},
};

// The USB adapter reports no speed; link status 0 and 1 are unknown to it.
constexpr R USB[] = {
    {ETH_IND_PORT_READY, PL_ANY_VALUE, nullptr, {PL_ACT_READY}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_LINK_DOWN, nullptr, {PL_ACT_DOWN}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_LINK_UP, nullptr, {PL_ACT_UP}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_ANY_VALUE, nullptr, {}, UNKNOWN_LINK, COPY, false},
    {ETH_IND_CLOSED, PL_ANY_VALUE, nullptr, {PL_ACT_TERM}, nullptr, COPY, false},
    {ETH_IND_DEVICE_STATUS, PL_DEVICE_REMOVED, nullptr, {PL_ACT_REMOVED}, nullptr, COPY, false},
    {ETH_IND_DEVICE_STATUS, PL_DEVICE_PRESENT, nullptr, {}, nullptr, COPY, false},
    {ETH_IND_DEVICE_STATUS, PL_ANY_VALUE, nullptr, {}, UNKNOWN_DEVICE, COPY, false},
};

// The OFF SFPs copy {kind, value} to the menu for the port ready (0), the close (1) and the device
// status (2), never a link status; a device present brings the line up without a rate.
constexpr R OFF[] = {
    {ETH_IND_PORT_READY, PL_ANY_VALUE, nullptr, {PL_ACT_READY}, nullptr, 0, false},
    {ETH_IND_LINK_STATUS, PL_LINK_DOWN, nullptr, {PL_ACT_DOWN}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_LINK_UP, nullptr, {PL_ACT_UP, PL_ACT_RATE_SPEED}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, 0, nullptr, {}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, 1, nullptr, {}, nullptr, COPY, false},
    {ETH_IND_LINK_STATUS, PL_ANY_VALUE, nullptr, {}, UNKNOWN_LINK, COPY, false},
    {ETH_IND_CLOSED, PL_ANY_VALUE, nullptr, {PL_ACT_TERM}, nullptr, 1, false},
    {ETH_IND_DEVICE_STATUS, PL_DEVICE_REMOVED, nullptr, {PL_ACT_REMOVED}, nullptr, 2, true},
    {ETH_IND_DEVICE_STATUS, PL_DEVICE_PRESENT, nullptr, {PL_ACT_UP}, nullptr, 2, true},
    {ETH_IND_DEVICE_STATUS, PL_ANY_VALUE, nullptr, {}, UNKNOWN_DEVICE, 2, true},
};

constexpr const PL_PORT_OPS_TYPE *OPS = &PL_PORT_GENERIC_OPS;

}  // namespace

#define ETH_PORT(line, tag, with_line, rules, copy) \
  {(line), (tag), (with_line), PL_MEDIUM_ETH, OPS, (rules), std::size(rules), (copy)}

const PL_PORT_FAMILY_TYPE PL_PORT_ETH0 = ETH_PORT(PL_ETH0, "PL_ETH0", true, ETH0, PL_COPY_UNLESS_PHYSIC_MODE);
const PL_PORT_FAMILY_TYPE PL_PORT_ETH1 = ETH_PORT(PL_ETH1, "PL_ETH1", false, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_ETH2 = ETH_PORT(PL_ETH2, "PL_ETH2", true, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_ETH3 = ETH_PORT(PL_ETH3, "PL_ETH3", true, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_ETH4 = ETH_PORT(PL_ETH4, "PL_ETH4", true, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_ETH5 = ETH_PORT(PL_ETH5, "PL_ETH5", true, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_LAN4 = ETH_PORT(PL_LAN4, "PL_LAN4", true, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_ETH_SFP3 = ETH_PORT(PL_ETH_SFP3, "PL_ETH_SFP3", true, STANDARD, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_LAN_TEST =
    ETH_PORT(PL_LAN_TEST, "PL_LAN_TEST", true, STANDARD, PL_COPY_UNLESS_PHYSIC_MODE);
const PL_PORT_FAMILY_TYPE PL_PORT_INTERN_ETH =
    ETH_PORT(PL_INTERN_ETH, "PL_INTERN_ETH", true, INTERN, PL_COPY_UNLESS_PHYSIC_MODE);
const PL_PORT_FAMILY_TYPE PL_PORT_USB_ETH = ETH_PORT(PL_USB_ETH, "PL_USB_ETH", true, USB, PL_COPY_ALWAYS);
const PL_PORT_FAMILY_TYPE PL_PORT_OFF_SFP1 = ETH_PORT(PL_OFF_SFP1, "PL_OFF_SFP1", true, OFF, PL_COPY_NONE);
const PL_PORT_FAMILY_TYPE PL_PORT_OFF_SFP2 = ETH_PORT(PL_OFF_SFP2, "PL_OFF_SFP2", true, OFF, PL_COPY_NONE);
