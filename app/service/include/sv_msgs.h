// The service messages of sv_ctrl (process 2) as other processes, control processes and outside
// helper programs build and read them. All multi-byte fields big-endian; the control block as every
// message has it, header byte 6 the service slot (byte 5 in the reports to the menu).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "kerdosem/source/messages.h"

// ---------------------------------------------------------------- slots

inline constexpr uint8_t SV_NOF_SERVICES = 38;  // slots 0..37
inline constexpr uint8_t SV_SERVICE_NONE = 38;
inline constexpr uint8_t SV_NOF_TEST_INSTANCES = 11;  // test_ctrl's instances 0..10

// ---------------------------------------------------------------- MSG_CC_COMMON (144) to a service

// The user's requests to a service and its sub-service, beside the events of the line chain.
enum SV_CC_EVENT_TYPE : uint8_t {
  SV_CC_EV_START = 1,  // the user starts the service
  SV_CC_EV_STOP = 2,   // the user stops it
};

// ---------------------------------------------------------------- MSG_CE_SERVICE_COMMON (187)

inline constexpr uint16_t CE_SERVICE_COMMON_BODY = 188;
inline constexpr uint16_t CE_SERVICE_COMMON_UNION_SIZE = 187;

// Events of MSG_CE_SERVICE_COMMON that the service framework itself sends or takes.
enum CE_SERVICE_EVENT_TYPE : uint8_t {
  CE_SV_EV_VL_UP = 34,             // an end-point service's line is up (header byte 9), to the router or bridge
  CE_SV_EV_SOCAT_STARTED = 61,     // CE_SERVICE_SOCAT_TYPE
  CE_SV_EV_SOCAT_ENDED = 62,       // CE_SERVICE_SOCAT_TYPE
  CE_SV_EV_IGMP_USERS = 65,        // the users of the IGMP proxy changed, to slot 26
};

// The union of events 61 and 62: what the relay's control process reports.
struct CE_SERVICE_SOCAT_TYPE {
  be32 dwPid;     // 0  the relay process
  be32 dwStatus;  // 4  0 when started; the raw wait status when it ended
  be32 dwType;    // 8  relay type 0..3
};
static_assert(sizeof(CE_SERVICE_SOCAT_TYPE) == 12);
RECORD_OFFSET(CE_SERVICE_SOCAT_TYPE, dwStatus, 4);
RECORD_OFFSET(CE_SERVICE_SOCAT_TYPE, dwType, 8);

// MSG_CE_SERVICE_COMMON with the control block given (copied to header bytes 4..14), the event at
// 15 and the union (187 bytes, or zero without one) at 16..202; sent and released.
int32_t send_ce_service_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl);
int32_t send_ce_service_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);

// ---------------------------------------------------------------- MSG_CC_SERVICE_COMMON (158)

inline constexpr uint16_t CC_SERVICE_COMMON_BODY = 58;

enum CC_SERVICE_EVENT_TYPE : uint8_t {
  CC_SV_EV_REGISTER = 2,        // CC_SERVICE_REGISTER_TYPE, to the management service (slot 10)
  CC_SV_EV_MANAGEMENT = 3,      // CC_SERVICE_MANAGEMENT_TYPE, from slot 10 to a registered slot
};

struct CC_SERVICE_REGISTER_TYPE {
  uint8_t bRegister;  // 16 1 register, 0 unregister
  uint8_t bSlot;      // 17 the registering slot
};
static_assert(sizeof(CC_SERVICE_REGISTER_TYPE) == 2);

struct CC_SERVICE_MANAGEMENT_TYPE {
  uint8_t bUp;        // 16 1 the management line is up, 0 down
  uint8_t bMode;      // 17 the management profile's mode
  uint8_t bLine;      // 18 the management line (23 or 25)
  uint8_t bFlag;      // 19 1 when the management profile's flag byte is 1
};
static_assert(sizeof(CC_SERVICE_MANAGEMENT_TYPE) == 4);

// ---------------------------------------------------------------- to the menu

// MSG_MC_IND (17) of a service: header byte 4 SERVICE_ID (PHYSIC_LINE_ID as a physical line's),
// byte 5 the slot; the body:
struct SV_MC_IND_TYPE {
  uint8_t bEvent;      // 15 SV_MC_IND_EVENT_TYPE
  uint8_t b16;
  uint8_t bEndCause;   // 17 with event 5
  uint8_t bErrorCode;  // 18 with event 5 (low byte)
  uint8_t b19;
  uint8_t b20;         // 20 with event 5: 0
  uint8_t abRest[120];
};
inline constexpr uint16_t SV_MC_IND_BODY = 126;
static_assert(sizeof(SV_MC_IND_TYPE) == SV_MC_IND_BODY);
RECORD_OFFSET(SV_MC_IND_TYPE, bEndCause, 17 - LX_MSG_HEADER_SIZE);
RECORD_OFFSET(SV_MC_IND_TYPE, bErrorCode, 18 - LX_MSG_HEADER_SIZE);
RECORD_OFFSET(SV_MC_IND_TYPE, b20, 20 - LX_MSG_HEADER_SIZE);

enum SV_MC_IND_EVENT_TYPE : uint8_t {
  SV_IND_STARTING = 0,
  SV_IND_LINES_ACTIVE = 1,
  SV_IND_ACTIVATED = 2,
  SV_IND_STOPPING_HELD = 3,   // stopping while tests hold the service
  SV_IND_STOPPING = 4,
  SV_IND_ENDED = 5,
  SV_IND_CONFIG_AWAITED = 8,
};

// MSG_MC_SERVICE (35): event and a 201-byte union; MSG_MC_MAINTENANCE (114): event and 202 bytes.
inline constexpr uint16_t MC_SERVICE_BODY = 202;
inline constexpr uint16_t MC_SERVICE_UNION_SIZE = 201;
inline constexpr uint16_t MC_MAINTENANCE_BODY = 203;
inline constexpr uint16_t MC_MAINTENANCE_UNION_SIZE = 202;
inline constexpr uint8_t MC_SERVICE_EV_ERROR = 7;            // union byte 0: the error code
inline constexpr uint8_t MC_SERVICE_ERROR_PHYS_STOPPED = 7;  // the user stopped the physical line
