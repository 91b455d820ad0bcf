// Interface statistics: the registration key of an interface and the layouts of the statistics
// messages between hal_ctrl, its counter sources and the menu.
//
// The interface layers register every interface whose traffic the menu shows. hal_ctrl asks each
// registration's counter source once a second and sends the menu the counters since registration
// (MSG_MC_IF_STATISTIC) and, after each complete poll, the summed rates (MSG_MC_IF_TOTAL_STATISTIC).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "kerdosem/source/msg_type_id.h"

// The identity of a registration and the key of every statistics message.
struct HAL_STAT_KEY_TYPE {
  be32 eOrigin;          // 0 base interface of a physical line, 1 virtual-line interface
  uint8_t bId;           // line or virtual-line number
  be32 eType;            // interface type of the registering layer
  char caIfName[20];     // NUL-padded, not always terminated
  uint8_t ePhysicLineId; // LX_PL_TYPE of the line, 38 none
  uint8_t boCol;         // collect flag of the registering layer (carried)
};
static_assert(sizeof(HAL_STAT_KEY_TYPE) == 31);
RECORD_OFFSET(HAL_STAT_KEY_TYPE, bId, 4);
RECORD_OFFSET(HAL_STAT_KEY_TYPE, eType, 5);
RECORD_OFFSET(HAL_STAT_KEY_TYPE, caIfName, 9);
RECORD_OFFSET(HAL_STAT_KEY_TYPE, ePhysicLineId, 29);
RECORD_OFFSET(HAL_STAT_KEY_TYPE, boCol, 30);
inline constexpr size_t HAL_STAT_KEY_SIZE = sizeof(HAL_STAT_KEY_TYPE);
inline constexpr size_t HAL_STAT_HAL_INFO_SIZE = 5;  // switch port, u32 statistics index

inline constexpr unsigned HAL_STAT_NOF_COUNTERS = 13;

// MSG_CC_IF_STATISTIC (146): registration.
inline constexpr uint16_t CC_IF_STAT_BODY = 32;
inline constexpr size_t CC_IF_STAT_EVENT = 15;
inline constexpr size_t CC_IF_STAT_KEY = 16;
inline constexpr uint8_t EVENT_STAT_REGISTER = 0;
inline constexpr uint8_t EVENT_STAT_UNREGISTER = 1;

// MSG_CE_IF_STATISTIC_REQ (199): to a counter source.
inline constexpr uint16_t CE_IF_STAT_REQ_BODY = 37;
inline constexpr size_t STAT_REQ_EVENT = 15;
inline constexpr size_t STAT_REQ_HAL_INFO = 16;  // switch port, then the u32 index at 17
inline constexpr size_t STAT_REQ_INDEX = 17;
inline constexpr size_t STAT_REQ_KEY = 21;
inline constexpr uint8_t EVENT_STAT_READ = 0;
inline constexpr uint8_t EVENT_STAT_RELEASE = 1;

// MSG_CE_IF_STATISTIC_IND (200) and MSG_CE_IF_STATISTIC_FAIL (242): a source's answer.
inline constexpr uint16_t CE_IF_STAT_IND_BODY = 143;
inline constexpr uint16_t CE_IF_STAT_FAIL_BODY = 31;
inline constexpr size_t STAT_ANSWER_KEY = 15;
inline constexpr size_t STAT_IND_COUNTERS = 46;    // 13 u64, big-endian
inline constexpr size_t STAT_IND_TIMESTAMP = 150;  // u64 microseconds
inline constexpr uint64_t STAT_NO_SAMPLE = 0xFFFFFFFFFFFFFFFFull;
// A counter the source cannot deliver.
inline constexpr uint64_t STAT_COUNTER_NOT_DELIVERED = 0xFFFFFFFFFFFFFFFBull;

// MSG_MC_IF_STATISTIC (33) and MSG_MC_IF_TOTAL_STATISTIC (53), to the menu through drv_comm.
inline constexpr uint16_t MC_IF_STAT_BODY = 105;   // type low byte, 13 u64 little-endian
inline constexpr uint16_t MC_IF_TOTAL_BODY = 11;   // counted flag, tx then rx bit rate (prefix, LE u32)
