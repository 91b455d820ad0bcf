// The outside programs of the ATM bridge and WLAN types: each runs under a control process that
// reports its start (pid) and its end (pid, wait status) to the own queue as MSG_CE_IF_COMMON.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common_lib/program_record.h"

struct IF_CTRL_BASE_PROGRAM_TYPE {
  const char *pcSource;             // "source/if_ctrl_base_..." of the failure log lines
  const char *apcFunction[3];       // the function names by CTRL_PROCESS_FAILURE_TYPE
  const char *pcDevicePath;         // the program file on the device
  const char *const *ppcArgv;       // its arguments, argv[0] as the program sees it, NULL-ended
  uint8_t bVl;                      // the instance's first virtual line (control-block byte 10)
  uint8_t bStarted, bEnded;         // the report events
  uint8_t abData[6];                // report bytes 24-29
  uint32_t dwStartDelayUs;          // the control process waits so long before the start report
};

// Forks the control process, kept in the record; the descriptor must stay as it is until the fork.
void if_ctrl_base_start_program(IF_CTRL_BASE_PROGRAM_TYPE *p, PROGRAM_RECORD_TYPE *run);
