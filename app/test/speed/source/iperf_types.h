// The records of the iperf tests: the iperf profile of the configuration, the report the device's
// iperf and iperf3 send per interval (MSG_CE_TEST_COMMON event 224) and the result block the menu
// gets per direction. Shared by the iperf client and server tests and the truepace sub-tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/prefix_style.h"

// ---- the profile (369 bytes, big-endian as the configuration stores it) ----

inline constexpr uint8_t IPERF_DEST_IPV4 = 0, IPERF_DEST_IPV6 = 1, IPERF_DEST_NAME = 2;
inline constexpr uint8_t IPERF_PROGRAM_IPERF = 0, IPERF_PROGRAM_IPERF3 = 1;
inline constexpr uint8_t IPERF_NOF_PORTS = 20;
inline constexpr std::size_t IPERF_HOST_SIZE = 50;
inline constexpr std::size_t IPERF_PASSWORD_SIZE = 41;   // bytes 85..125
inline constexpr std::size_t IPERF_USER_SIZE = 50;       // bytes 126..175

// The server's address: bytes 0..70 of the profile, which a name lookup fills in a copy.
struct IPERF_IP_MODE_TYPE {
  uint8_t bVersion;              // IPERF_DEST_*
  IP_ADDR_NUMB_TYPE tIpv4;
  IPV6_ADDR_NUMB_TYPE tIpv6;
  char acHost[IPERF_HOST_SIZE];  // NUL-padded
};
static_assert(sizeof(IPERF_IP_MODE_TYPE) == 71);

// An entry of a port priority list: the index into the port table and whether it is selected (1).
struct IPERF_PORT_PRIO_TYPE {
  uint8_t bPort;
  uint8_t bSelected;
};

struct IPERF_PROFILE_TYPE {
  IPERF_IP_MODE_TYPE tIperfIpMode;      // 0
  uint8_t bProgram;                     // 71
  uint8_t bIperfMode;                   // 72: 0 normal, 2 "-r", 3 "-d"
  uint8_t bIperf3Mode;                  // 73: 0 normal, 1 "-R", 3 "--bidir"
  uint8_t bProtocol;                    // 74: 1 UDP
  be16 wDuration;                       // 75, seconds
  uint8_t bStreams;                     // 77
  uint8_t boFixedBandwidth;             // 78
  be16 wFixedBandwidth;                 // 79, Mbit/s
  uint8_t boWindow;                     // 81
  be16 wWindow;                         // 82, KiB
  uint8_t boAuth;                       // 84
  char acPassword[IPERF_PASSWORD_SIZE];  // 85
  char acUser[IPERF_USER_SIZE];         // 126
  be32 dwAllowedTimeDiff;               // 176
  be16 wIperfServerPort;                // 180
  be16 wIperf3ServerPort;               // 182
  be16 a1wIperfPorts[IPERF_NOF_PORTS];  // 184
  IPERF_PORT_PRIO_TYPE a1tIperfPrio[IPERF_NOF_PORTS];   // 224
  be16 a1wIperf3Ports[IPERF_NOF_PORTS];                 // 264
  IPERF_PORT_PRIO_TYPE a1tIperf3Prio[IPERF_NOF_PORTS];  // 304
  uint8_t abRest[25];                   // 344
};
static_assert(sizeof(IPERF_PROFILE_TYPE) == 369);
RECORD_OFFSET(IPERF_PROFILE_TYPE, bProgram, 71);
RECORD_OFFSET(IPERF_PROFILE_TYPE, wDuration, 75);
RECORD_OFFSET(IPERF_PROFILE_TYPE, wFixedBandwidth, 79);
RECORD_OFFSET(IPERF_PROFILE_TYPE, boAuth, 84);
RECORD_OFFSET(IPERF_PROFILE_TYPE, acPassword, 85);
RECORD_OFFSET(IPERF_PROFILE_TYPE, acUser, 126);
RECORD_OFFSET(IPERF_PROFILE_TYPE, dwAllowedTimeDiff, 176);
RECORD_OFFSET(IPERF_PROFILE_TYPE, wIperfServerPort, 180);
RECORD_OFFSET(IPERF_PROFILE_TYPE, a1wIperfPorts, 184);
RECORD_OFFSET(IPERF_PROFILE_TYPE, a1tIperfPrio, 224);
RECORD_OFFSET(IPERF_PROFILE_TYPE, a1wIperf3Ports, 264);
RECORD_OFFSET(IPERF_PROFILE_TYPE, a1tIperf3Prio, 304);

// ---- the program's events (MSG_CE_TEST_COMMON, u16 at message bytes 15..16) ----

inline constexpr uint16_t IPERF_EV_UNDER_WAY = 223;
inline constexpr uint16_t IPERF_EV_REPORT = 224;
inline constexpr uint16_t IPERF_EV_225 = 225, IPERF_EV_226 = 226;
inline constexpr uint16_t IPERF_EV_FLAG = 227;  // flag byte and four more
inline constexpr uint16_t IPERF_FLAG_BODY = 2 + 5;

// ---- the report of event 224 (53 bytes from message byte 17, big-endian) ----

inline constexpr uint8_t IPERF_DIR_UPLOAD = 0, IPERF_DIR_DOWNLOAD = 1;
inline constexpr uint32_t IPERF_VALUE_CODES = 0xFFFFFFFAu;  // value 1 from here on is a code

struct IPERF_REPORT_TYPE {
  be32 dwStart;          // 0  interval start (ms); 0 after earlier reports: the direction's summary
  be32 dwEnd;            // 4  interval end (ms)
  be64 qwBytes;          // 8
  be64 qwBitrate;        // 16 bit/s
  be16 wCounter;         // 24 summed per direction
  be32 dwValue1;         // 26
  be16 wValue2;          // 30
  uint8_t bDirection;    // 32 IPERF_DIR_*
  be32 dwValue3;         // 33
  be64 qwSummaryBytes;   // 37 for the summary of a stopped iperf3 upload
  be64 qwSummaryBitrate; // 45
};
static_assert(sizeof(IPERF_REPORT_TYPE) == 53);
RECORD_OFFSET(IPERF_REPORT_TYPE, wCounter, 24);
RECORD_OFFSET(IPERF_REPORT_TYPE, bDirection, 32);
RECORD_OFFSET(IPERF_REPORT_TYPE, qwSummaryBytes, 37);
inline constexpr uint16_t IPERF_REPORT_BODY = 2 + sizeof(IPERF_REPORT_TYPE);

// ---- the result block of a direction (41 bytes, to the menu in its byte order) ----

struct IPERF_RESULT_BLOCK_TYPE {
  le32 dwStart;                 // 0
  le32 dwEnd;                   // 4
  uint8_t bBytesPrefix;         // 8  interval bytes
  le32 dwBytes;
  uint8_t bTotalPrefix;         // 13 the direction's byte total
  le32 dwTotal;
  uint8_t bBitratePrefix;       // 18
  le32 dwBitrate;
  le16 wCounter;                // 23
  le32 dwSummedCounter;         // 25
  uint8_t bValue1Prefix;        // 29
  le32 dwValue1;
  le16 wValue2;                 // 34
  le32 dwValue3;                // 36
  uint8_t bDirection;           // 40
};
static_assert(sizeof(IPERF_RESULT_BLOCK_TYPE) == 41);
RECORD_OFFSET(IPERF_RESULT_BLOCK_TYPE, bTotalPrefix, 13);
RECORD_OFFSET(IPERF_RESULT_BLOCK_TYPE, wCounter, 23);
RECORD_OFFSET(IPERF_RESULT_BLOCK_TYPE, bValue1Prefix, 29);
RECORD_OFFSET(IPERF_RESULT_BLOCK_TYPE, dwValue3, 36);

// Both blocks without a value: every u32 and mantissa 0xFFFFFFFE, prefixes 0, u16 fields 0xFFFF.
void iperf_preset_result_block(IPERF_RESULT_BLOCK_TYPE *block, uint8_t direction);

// ---- menu records ----

inline constexpr uint8_t IPERF_RECORD_PORT = 150;      // u16 port in use
inline constexpr uint8_t IPERF_RECORD_INTERVAL = 88;   // 43 bytes after the id
inline constexpr uint8_t IPERF_RECORD_SUMMARY = 89;    // 88 bytes after the id
inline constexpr uint8_t IPERF_RECORD_FLAG = 91;       // the five bytes of event 227
inline constexpr uint8_t IPERF_RECORD_SERVER = 90;     // the server's addresses
