// The iperf client test (test type 33) and the iperf server test (test type 34).
#pragma once

#include <cstdint>

#include "test/speed/source/iperf_types.h"

// Create the type machine of the current instance.
void reg_iperf_state_machine();
void reg_iperfserver_state_machine();

// The UDP bit rate of a run without a fixed bandwidth: the service's upstream rate (iperf mode 0,
// iperf3 mode 0), its downstream rate (iperf3 mode 1), else the larger of the two, shared by the
// streams (0 counts as 1). 0 when the chosen rate was not reported.
uint64_t iperf_udp_bitrate(const IPERF_PROFILE_TYPE &profile, const PREFIX_STYLE_TYPE &upstream,
                           const PREFIX_STYLE_TYPE &downstream);

// The digest line of the server's authorized-users file for a user and password: the SHA-256 of
// "{user}password" as 64 lowercase hexadecimal digits. False when the user name cannot stand in the
// file (empty, or holding a comma or a line end).
bool iperfserver_credentials_line(const char *user, const char *password, char out[65]);
