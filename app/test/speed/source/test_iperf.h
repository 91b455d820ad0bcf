// The iperf client test (test type 33) and the iperf server test (test type 34).
#pragma once

#include <cstdint>

#include "test/speed/source/iperf_types.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tIperfProgram;
extern const TEST_PROGRAM_ROW_TYPE tIperfServerProgram;

struct TEST_CTX_TYPE;

// Create the type machine of the context's instance.
void reg_iperf_state_machine(TEST_CTX_TYPE &ctx);
void reg_iperfserver_state_machine(TEST_CTX_TYPE &ctx);

// The UDP bit rate of a run without a fixed bandwidth: the service's upstream rate (iperf mode 0,
// iperf3 mode 0), its downstream rate (iperf3 mode 1), else the larger of the two, shared by the
// streams (0 counts as 1). 0 when the chosen rate was not reported.
uint64_t iperf_udp_bitrate(const IPERF_PROFILE_TYPE &profile, const PREFIX_STYLE_TYPE &upstream,
                           const PREFIX_STYLE_TYPE &downstream);

// The "-Y" (iperf) or "-Z" (iperf3) option: the selected access profile's sub-kind 0 or 5 on a
// device with the 2.5G xDSL module.
bool iperf_fast_xdsl_option(TEST_CTX_TYPE &ctx);

// The digest line of the server's authorized-users file for a user and password: the SHA-256 of
// "{user}password" as 64 lowercase hexadecimal digits. False when the user name cannot stand in the
// file (empty, or holding a comma or a line end).
bool iperfserver_credentials_line(const char *user, const char *password, char out[65]);
