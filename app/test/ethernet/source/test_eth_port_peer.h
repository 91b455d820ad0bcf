// What the port LED test and the copper cable test share: both talk to the hardware controller of
// the test's Ethernet port, whose queue the first service's line information names (bytes
// 1954..1957), and both wait for its "stopped" report after their stop request.
#pragma once

#include <cstdint>

#include "test/core/source/test_ctrl.h"

inline constexpr uint16_t EVENT_CE_TEST_CABLE_REQ = 102;
inline constexpr uint16_t EVENT_CE_TEST_CABLE_STOP = 103;
inline constexpr uint16_t EVENT_CE_TEST_ETH_LED_REQ = 104;
inline constexpr uint16_t EVENT_CE_TEST_ETH_LED_STOP = 105;
inline constexpr uint16_t EVENT_CE_TEST_CABLE_RESULT = 118;
inline constexpr uint16_t EVENT_CE_TEST_ETH_LED_IND = 119;
inline constexpr uint16_t EVENT_CE_TEST_ETH_HW_STOPPED = 120;

// The end codes of both tests, and the origin of their system error.
inline constexpr uint8_t ETH_PORT_ERROR_NO_REPORT = 70;
inline constexpr uint8_t ETH_PORT_ORIGIN_NO_REPORT = 91;
// The controller's first report (or its "stopped" report) is awaited this long.
inline constexpr uint32_t ETH_PORT_REPORT_GUARD_S = 5;
inline constexpr uint16_t ETH_PORT_TIMER_ID = 1;
inline constexpr std::size_t ETH_PORT_CONTROLLER_AT = 1954;  // in the line information

// The controller's queue from the first service's line information; false (logged by the caller)
// when the word names no queue of the module table.
bool eth_port_controller_queue(uint32_t *queue);
// The u16 event of the current MSG_CE_TEST_COMMON (0 for a body too short to carry one).
uint16_t eth_port_ce_event();

// An interface name taken from a line-information field of size bytes, checked before it reaches
// a command line or a peer: 1 to 15 characters of [A-Za-z0-9._-], not "." or "..", ended within
// the field. False (out "") for anything else.
bool eth_interface_name(const char *field, std::size_t size, char (&out)[16]);
