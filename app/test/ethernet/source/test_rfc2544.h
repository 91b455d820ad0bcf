// The one-port RFC 2544 test (test type 44): the packet generator pkt_gen_ctrl sends test frames
// from the device's test port to a far end that sends them back. The main machine checks the
// profile against the line, brings up an internal IP service at the IP layers, resolves the far
// end's MAC with arping or ndisc6, starts pkt_gen_ctrl, switches hal_ctrl's data path on, runs a
// short forerun that must see frames come back, runs the sub-tests (throughput, latency, frame loss
// rate) one after the other, and takes everything down again before its end record.
#pragma once

#include <cstdint>

#include "test/ethernet/source/rfc2544_records.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tRfc2544PgcRow;
extern const TEST_PROGRAM_ROW_TYPE tRfc2544ArpingRow;
extern const TEST_PROGRAM_ROW_TYPE tRfc2544Ndisc6Row;

struct TEST_CTX_TYPE;

enum RFC2544_STATE_TYPE : uint32_t {
  RFC2544_STATE_IDLE = 0,
  RFC2544_STATE_LINK_SPEED_AWAITING = 1,
  RFC2544_STATE_STARTING_SERVICE_INTERN = 2,
  RFC2544_STATE_STARTING_ARPING = 3,
  RFC2544_STATE_STARTING_NDISC6 = 4,
  RFC2544_STATE_STARTING_RFC = 5,
  RFC2544_STATE_DATAPATH_ENABLE = 6,
  RFC2544_STATE_FORERUN = 7,
  RFC2544_STATE_ACTIVATED_RFC = 8,
  RFC2544_STATE_END_AWAITING_RFC = 9,
  RFC2544_STATE_DATAPATH_DISABLE = 10,
  RFC2544_STATE_END_AWAITING_ARPING = 11,
  RFC2544_STATE_END_AWAITING_NDISC6 = 12,
  RFC2544_STATE_END_AWAITING_SV_INTERN = 13,
  RFC2544_STATE_KILL_ARPING = 14,
  RFC2544_STATE_KILL_NDISC6 = 15,
  RFC2544_STATE_KILL_RFC = 16,
};
inline constexpr uint32_t RFC2544_NOF_STATES = 17;

// The internal services of the test (sv_ctrl's slots).
inline constexpr uint8_t RFC2544_SERVICE_1 = 20, RFC2544_SERVICE_2 = 21;

// End codes the machine sets besides the start refusals.
inline constexpr uint8_t RFC2544_ERROR_PGC_NO_END = 55, RFC2544_ERROR_GENERATOR = 62, RFC2544_ERROR_ARPING = 65,
                         RFC2544_ERROR_SERVICE = 67, RFC2544_ERROR_ARPING_TIMEOUT = 68,
                         RFC2544_ERROR_PGC_EXIT = 72, RFC2544_ERROR_NDISC6_TIMEOUT = 91,
                         RFC2544_ERROR_NDISC6 = 92;

// Creates the test's machine on the context's instance (the type table's registration).
void reg_rfc2544_state_machine(TEST_CTX_TYPE &ctx);

// The test record of the context's instance (in its working area).
RFC2544_DATA_TYPE *rfc2544_data(TEST_CTX_TYPE &ctx);
