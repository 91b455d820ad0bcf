// The port check test (test type 28).
#pragma once

#include <cstddef>
#include <cstdint>

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tPortcheckProgram;

struct TEST_CTX_TYPE;

// Creates the port check machine of the context's instance.
void reg_portcheck_state_machine(TEST_CTX_TYPE &ctx);

// The events between the test and the port check client (MSG_CE_TEST_COMMON, u16 event at 15..16).
inline constexpr uint16_t TEST_PORTCHECK_EV_READY = 259;       // client -> test
inline constexpr uint16_t TEST_PORTCHECK_EV_PARAMETERS = 260;  // test -> client: 214 bytes
inline constexpr uint16_t TEST_PORTCHECK_EV_CONNECTED = 261;   // client -> test
inline constexpr uint16_t TEST_PORTCHECK_EV_FINISH = 262;      // test -> client: 1 byte 0
inline constexpr uint16_t TEST_PORTCHECK_EV_FINISHED = 263;    // client -> test: byte 17 result code
inline constexpr uint16_t TEST_PORTCHECK_EV_PORT = 264;        // test -> client: u16 port, 2, 2, port option
inline constexpr uint16_t TEST_PORTCHECK_EV_RESULT = 265;      // client -> test: u16 port at 17, result 23..26
inline constexpr uint16_t TEST_PORTCHECK_PARAMETERS_SIZE = 214;
inline constexpr std::size_t TEST_PORTCHECK_PARAM_NAME_AT = 71, TEST_PORTCHECK_PARAM_BLOCK_AT = 121,
                             TEST_PORTCHECK_PARAM_PORT_AT = 212;
inline constexpr uint16_t TEST_PORTCHECK_RESULT_BODY = 12;    // event 265 up to its result bytes

// The port list text: pieces between commas (or the whole text without a comma); a piece with a
// dash is a range of its first two non-empty parts, any other piece one port; numbers are decimal
// after leading blanks, up to the first other character (none: 0), taken up to 65535. Each port is
// handed to add in order. At most TEST_PORTCHECK_MAX_PORTS are taken (*cut set when more were
// asked for); returns the number taken.
inline constexpr uint32_t TEST_PORTCHECK_MAX_PORTS = 65535;
inline constexpr std::size_t TEST_PORTCHECK_LIST_SIZE = 200;
uint32_t test_portcheck_parse_ports(const char *text, std::size_t size, void (*add)(void *user, uint16_t port),
                                    void *user, bool *cut);
