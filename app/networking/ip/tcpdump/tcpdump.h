// The tcpdump process (row 17): captures the traffic of a virtual line's interface into the line's
// capture file "/home/vl_id__%02d/VL_%02u.pcap", on request of the layers that bring the line's
// interface up (MSG_CE_TCPDUMP_COMMON events 0 start and 1 stop, common_lib/net/ip_records.h).
//
// One instance per virtual line (51), each with a two-state machine:
//   IDLE      --start--> ACTIVATED   (a capture of the named interface, limited to 1 MiB)
//   ACTIVATED --stop, or its capture reached the limit (event 2)--> IDLE
// A start that cannot open the interface or the file leaves the instance IDLE. Messages with a VL
// id above 50, an interface name that does not end inside its field or a short body are logged
// and dropped.
#pragma once

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/file_func.h"
#include "common_lib/line_context.h"
#include "kerdosem/source/messages.h"
#include "networking/ip/tcpdump/adt_pcap.h"

inline constexpr uint32_t TD_CAPTURE_LIMIT = 1048576;  // bytes of one capture file

enum TD_STATE_TYPE : uint32_t {
  TD_STATE_IDLE = 0,
  TD_STATE_ACTIVATED = 1,
  TD_NOF_STATES = 2,
};

struct TD_INST_TYPE {
  uint32_t dwVlId;
  ADT_SM_TYPE *ptSm;
  ADT_PCAP_TYPE *ptAdtPcap;                 // NULL while idle
  char acPcapFile[VL_FILE_PATH_SIZE];       // device path of the capture file
};

// The main of row 17; never returns.
void td_message_evaluation();

// Start-up: the 51 instances with their machines and file paths.
void td_init();
// One received message, handled to its end (the caller releases it).
void td_evaluate_msg(const LX_MSG_TYPE *m);
// How a capture opens its device and file and starts (the default: libpcap on the device, with
// the capture thread); the fuzz target replaces it so that no input opens a device or a thread.
// The object is new and the start's own; false when the capture could not start.
typedef bool (*TD_CAPTURE_START_TYPE)(ADT_PCAP_TYPE *p, const char *if_name, const char *path);
void td_set_capture_start(TD_CAPTURE_START_TYPE start);
// The instance of a VL (for a look at its state).
TD_INST_TYPE *td_inst(uint32_t vl);

// The message in hand and the instance of its VL.
using TD_CTX_TYPE = LINE_CONTEXT_TYPE<TD_INST_TYPE>;
void td_inst_state_idle(const TD_CTX_TYPE &ctx);
void td_inst_state_activated(const TD_CTX_TYPE &ctx);
// The limit callback of the captures: event 2 for the VL into the process's own queue.
void td_capture_limit_reached(uint32_t vl);
