// The ATM VPI/VCI scan (test type 6): searches a range of VPIs and VCIs for virtual paths and
// connections that answer OAM loopback cells, driving atm_oam_ping request by request.
#pragma once

#include "test/core/source/test_ctrl.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program row (test_program.h): the names, origins and texts of its start failures.
extern const TEST_PROGRAM_ROW_TYPE tVpiVciScanProgram;

// Creates the scan machine of the context's instance.
void reg_vpi_vci_scan_state_machine(TEST_CTX_TYPE &ctx);
// Sends the request of the current phase for the current VPI and VCI and advances the position.
void send_msg_start_vpi_vci_scan(TEST_CTX_TYPE &ctx);
// The end record from the end cause of the current end indication.
void evaluate_vpi_vci_scan_error(TEST_CTX_TYPE &ctx);
