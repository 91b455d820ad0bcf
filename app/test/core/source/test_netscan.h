// The network scan test (test type 27).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/ip_addr_func.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tNetscanProgram;

struct TEST_CTX_TYPE;

// Creates the network scan machine of the context's instance.
void reg_netscan_state_machine(TEST_CTX_TYPE &ctx);

// The scan program's events (MSG_CE_TEST_COMMON, u16 event at 15..16, data from 17).
inline constexpr uint16_t TEST_NETSCAN_EV_HOST = 66;      // 102 bytes -> record 84
inline constexpr uint16_t TEST_NETSCAN_EV_SERVICES = 67;  // 235 bytes -> record 85
inline constexpr uint16_t TEST_NETSCAN_EV_DETAIL = 68;    // 18 bytes -> record 86
inline constexpr uint16_t TEST_NETSCAN_EV_PROGRESS = 69;  // 5 bytes -> record 87
inline constexpr uint16_t TEST_NETSCAN_EV_70 = 70;
inline constexpr uint16_t TEST_NETSCAN_EV_BEGIN = 71;     // -> record 87 of zeros
inline constexpr uint16_t TEST_NETSCAN_EV_DONE = 72;      // -> record 87, the last progress, byte 20 = 3
inline constexpr uint16_t TEST_NETSCAN_HOST_SIZE = 102, TEST_NETSCAN_SERVICES_SIZE = 235,
                          TEST_NETSCAN_DETAIL_SIZE = 18, TEST_NETSCAN_PROGRESS_SIZE = 5;
// Event 67: the count of the 16-bit values (data byte 109) that follow it from data byte 110.
inline constexpr std::size_t TEST_NETSCAN_SERVICES_COUNT_AT = 109;
// Event 68: the 16-bit value at data bytes 15..16.
inline constexpr std::size_t TEST_NETSCAN_DETAIL_U16_AT = 15;

// The scan target of scan mode 0: "a.b.c.d/n" of the address (first octet first) and the number of
// one bits of the netmask, wherever they lie. out holds at least 19 bytes.
void test_netscan_target(char *out, std::size_t size, const IP_ADDR_NUMB_TYPE &address, const IP_ADDR_NUMB_TYPE &mask);
