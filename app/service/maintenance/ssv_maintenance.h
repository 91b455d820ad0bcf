// The maintenance sub-service's conversions between the menu's little-endian fields and the
// maintenance client's big-endian ones; pure functions over the message bytes.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t SSV_MAINTENANCE_UNION_SIZE = 202;

// A client report (MSG_CE_MAINTENANCE, the whole message of length bytes) as the union of the
// menu's MSG_MC_MAINTENANCE with the same event. 1: converted; 0: an event that is not passed on;
// -1: too short for its event.
int ssv_maintenance_report(const uint8_t *msg, std::size_t length, uint8_t out[SSV_MAINTENANCE_UNION_SIZE]);
// A menu request (MSG_CE_MAINTENANCE_REQ, the whole message) converted in place for the client.
// 1: converted, to be forwarded; 0: an event that is not forwarded; -1: too short for its event.
int ssv_maintenance_request(uint8_t *msg, std::size_t length);
