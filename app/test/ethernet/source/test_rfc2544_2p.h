// The two-port RFC 2544 test (test type 45): pkt_gen_ctrl sends from port A (the first service's
// Ethernet port) and counts on port B (the second service's), then the other way round. The main
// machine checks both profiles, brings up internal service 22 (or 23) where the line needs one,
// starts pkt_gen_ctrl, switches hal_ctrl's data path on, runs a forerun in both directions that
// must see frames arrive, runs the sub-tests of direction 1 (profile A), a second forerun, the
// sub-tests of direction 2 (profile B), and takes everything down again before its end record.
#pragma once

#include <cstdint>

#include "test/ethernet/source/rfc2544_records.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tRfc2544TwoPortPgcRow;

struct TEST_CTX_TYPE;

enum RFC2544_2P_STATE_TYPE : uint32_t {
  RFC2544_2P_STATE_IDLE = 0,
  RFC2544_2P_STATE_LINK_SPEED_AWAITING = 1,
  RFC2544_2P_STATE_STARTING_SERVICE_INTERN_M = 2,
  RFC2544_2P_STATE_STARTING_RFC = 3,
  RFC2544_2P_STATE_DATAPATH_ENABLE = 4,
  RFC2544_2P_STATE_FORERUN = 5,
  RFC2544_2P_STATE_FORERUN_P2P1 = 6,
  RFC2544_2P_STATE_ACTIVATED_RFC = 7,
  RFC2544_2P_STATE_END_AWAITING_RFC = 8,
  RFC2544_2P_STATE_DATAPATH_DISABLE = 9,
  RFC2544_2P_STATE_END_AWAITING_SV_INTERN_M = 10,
  RFC2544_2P_STATE_KILL_RFC = 11,
};
inline constexpr uint32_t RFC2544_2P_NOF_STATES = 12;

// The internal services of the test (sv_ctrl's slots).
inline constexpr uint8_t RFC2544_2P_SERVICE_1 = 22, RFC2544_2P_SERVICE_2 = 23;

// Creates the test's machine on the context's instance (the type table's registration).
void reg_rfc2544_2p_state_machine(TEST_CTX_TYPE &ctx);

// The port records of the context's instance: port A's, port B's right behind it.
RFC2544_DATA_TYPE *rfc2544_2p_port(TEST_CTX_TYPE &ctx, uint8_t index);
// The record of the direction under way.
RFC2544_DATA_TYPE *rfc2544_2p_current(TEST_CTX_TYPE &ctx);

// The name of port B's interface on the VLAN hal_ctrl gave: the part of `name` before its last '.',
// then '.' and the VLAN number. False (out "") when the name has no '.' or the result is not a
// usable interface name (1..15 of [A-Za-z0-9._-]).
bool rfc2544_2p_vlan_name(const char *name, std::size_t size, uint16_t vlan, char (&out)[16]);
