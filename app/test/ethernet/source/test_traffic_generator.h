// The traffic generator test (test type 43): its settings from the IP profile and its working
// record in the instance's test-type working area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/prefix_style.h"
#include "test/ethernet/include/pkt_gen_msgs.h"
#include "test/ethernet/source/trafficgen_results.h"

struct TEST_PROGRAM_ROW_TYPE;
// The type's program rows (test_program.h): the names, origins and texts of their start failures.
extern const TEST_PROGRAM_ROW_TYPE tTrafficgenPktGenRow;
extern const TEST_PROGRAM_ROW_TYPE tTrafficgenArpingRow;
extern const TEST_PROGRAM_ROW_TYPE tTrafficgenNdisc6Row;

struct TEST_CTX_TYPE;

inline constexpr uint32_t TEST_TYPE_TRAFFICGEN = 43;

// Where the settings sit in the IP profile record, and the record's size.
inline constexpr std::size_t TRAFFICGEN_CONFIG_PROFILE_OFFSET = 452;
inline constexpr std::size_t TRAFFICGEN_IP_PROFILE_SIZE = 696;

// The traffic generator settings of an IP profile (profile bytes 452..575); multi-byte values
// big-endian, IPv4 addresses as stored. Bytes the test does not read are kept as reserves.
struct TRAFFICGEN_CONFIG_TYPE {
  PREFIX_STYLE_TYPE tBitRate;       // 0
  uint8_t bTestMode;                // 5   PKT_GEN_MODE_*
  uint8_t bDurationSeconds;         // 6
  uint8_t bDurationMinutes;         // 7
  be16 wDurationHours;              // 8
  be32 dwFrames;                    // 10  frame-count mode
  be16 wFrameSize;                  // 14
  uint8_t bValue16;                 // 16  to block byte 63
  IP_ADDR_NUMB_TYPE tOwnIp;         // 17
  be16 wValue21;                    // 21  to block bytes 64..65
  uint8_t abDstMac[6];              // 23  learnt by arping or ndisc6 when asked to
  IP_ADDR_NUMB_TYPE tDstIp;         // 29
  be16 wValue33;                    // 33  to block bytes 66..67
  uint8_t bValue35;                 // 35  to block byte 172
  uint8_t bValue36;                 // 36  to block byte 77
  uint8_t abVlan[8];                // 37  number of tags, then the tags; to block bytes 68..75
  uint8_t bValue45;                 // 45  to block byte 76
  uint8_t bAddressFromService;      // 46  1: address, mask and gateway of the internal service
  IP_ADDR_NUMB_TYPE tMask;          // 47
  IP_ADDR_NUMB_TYPE tGateway;       // 51
  uint8_t bLayer;                   // 55  0, 1 Ethernet only; 2, 3 with IP
  uint8_t abReserved56[3];          // 56
  uint8_t bExtra;                   // 59  extra measurement; to block byte 171
  uint8_t boArping;                 // 60  resolve the IPv4 destination MAC
  uint8_t bIpVersion;               // 61  0 IPv4, else IPv6
  IPV6_ADDR_NUMB_TYPE tDstIpv6;     // 62
  uint8_t boNdisc6;                 // 78  resolve the IPv6 destination MAC
  uint8_t bTrafficClass;            // 79  DSCP low 6 bits, ECN top 2
  be32 dwValue80;                   // 80  to block bytes 59..62
  uint8_t abReserved84[7];          // 84
  uint8_t bAddressMode;             // 91  1, 2: gateway of the internal service, then slot 17
  uint8_t abReserved92[32];         // 92
};
static_assert(sizeof(TRAFFICGEN_CONFIG_TYPE) == 124);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, bTestMode, 5);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, wDurationHours, 8);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, dwFrames, 10);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, wFrameSize, 14);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, tOwnIp, 17);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, abDstMac, 23);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, tDstIp, 29);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, abVlan, 37);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, bAddressFromService, 46);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, tGateway, 51);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, bLayer, 55);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, bExtra, 59);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, bIpVersion, 61);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, tDstIpv6, 62);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, boNdisc6, 78);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, dwValue80, 80);
RECORD_OFFSET(TRAFFICGEN_CONFIG_TYPE, bAddressMode, 91);

inline constexpr std::size_t TRAFFICGEN_IF_NAME_SIZE = 20;
inline constexpr std::size_t TRAFFICGEN_ADDRESS_BLOCK_SIZE = 438;

// The test's working record at the start of the instance's test-type working area (cleared at
// each start). A byte record (alignment 1): the working area gives no alignment. One traffic
// generator test runs at a time.
struct TRAFFICGEN_DATA_TYPE {
  TRAFFICGEN_CONFIG_TYPE tConfig;                   // 0   own address, mask, gateway, far MAC updated
  uint8_t abPktGenConfig[PKT_GEN_BLOCK_SIZE];       // 124 sent whole with event 95
  TRAFFICGEN_RESULT_TYPE tResult;                   // 304 record 50
  uint8_t abPad388[4];                              // 388
  le64 qwElapsedSeconds;                            // 392
  le64 qwStartTimeStamp;                            // 400 microseconds
  le64 aqwRateSum[4];                               // 408 bit/s
  le32 dwReports;                                   // 440
  uint8_t boArpingMac;                              // 444 MAC answered by arping
  uint8_t boArpingEnded;                            // 445
  uint8_t boNdisc6Mac;                              // 446
  uint8_t boNdisc6Ended;                            // 447
  uint8_t boService16Requested;                     // 448
  uint8_t boService17Requested;                     // 449
  uint8_t boGeneratorReady;                         // 450 EVENT_CE_TEST_PKT_GEN_READY seen
  uint8_t boGeneratorStarted;                       // 451 the ctrl process's event 3 seen
  uint8_t boForerunFrames;                          // 452 the forerun received frames
  char acDataPathIf[TRAFFICGEN_IF_NAME_SIZE];       // 453
  char acCpuIf[TRAFFICGEN_IF_NAME_SIZE];            // 473
  uint8_t abAddressBlock[TRAFFICGEN_ADDRESS_BLOCK_SIZE];  // 493 for the CPU interface's MAC swap
  uint8_t abPad931[1];                              // 931
  le32 dwDataPathHandle;                            // 932 from hal_ctrl
  IPV6_ADDR_NUMB_TYPE tOwnIpv6;                     // 936 network order
  uint8_t bServiceIpFamily;                         // 952 0 = IPv4
  // Beside the working record of the device: the data path was asked on and not yet off.
  uint8_t boDataPathOn;                             // 953
  uint8_t abReserved954[38];                        // 954
};
static_assert(sizeof(TRAFFICGEN_DATA_TYPE) == 992 && alignof(TRAFFICGEN_DATA_TYPE) == 1);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, abPktGenConfig, 124);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, tResult, 304);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, qwElapsedSeconds, 392);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, aqwRateSum, 408);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, dwReports, 440);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, boForerunFrames, 452);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, acDataPathIf, 453);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, acCpuIf, 473);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, abAddressBlock, 493);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, dwDataPathHandle, 932);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, tOwnIpv6, 936);
RECORD_OFFSET(TRAFFICGEN_DATA_TYPE, bServiceIpFamily, 952);

// The settings of a run as the result computations read them.
TRAFFICGEN_RUN_SETTINGS_TYPE trafficgen_run_settings(const TRAFFICGEN_CONFIG_TYPE &config);

// The counters of the working record and back, for the result computations.
TRAFFICGEN_RUN_COUNTERS_TYPE trafficgen_counters_of(const TRAFFICGEN_DATA_TYPE &data);
void trafficgen_store_counters(TRAFFICGEN_DATA_TYPE *data, const TRAFFICGEN_RUN_COUNTERS_TYPE &counters);

// The own and far-end addresses as MSG_MC_TEST record 76 carries them from body byte 16: the
// source record (50 bytes) and the destination record (49 bytes, without the closing byte).
inline constexpr std::size_t TRAFFICGEN_ADDRESS_RECORD_SIZE = 50;
inline constexpr std::size_t TRAFFICGEN_ADDRESSES_SIZE = 2 * TRAFFICGEN_ADDRESS_RECORD_SIZE - 1;

// Fills the two address records from the settings copy (its own IPv4 address, mask, gateway and
// destination MAC as the preparation left them), the first service's MAC and the own IPv6
// address. False for a layer above 3 (no validity flag is then set).
bool trafficgen_build_address_records(const TRAFFICGEN_CONFIG_TYPE &config, const uint8_t (&own_mac)[6],
                                      const IPV6_ADDR_NUMB_TYPE &own_ipv6,
                                      uint8_t (&out)[TRAFFICGEN_ADDRESSES_SIZE]);

// An interface name taken from a service record field of size bytes, checked before it goes into
// any command line: 1 to 15 characters of [A-Za-z0-9._-], not "." or "..", ended within the
// field. False (and out "") for anything else.
bool trafficgen_interface_name(const char *field, std::size_t size, char (&out)[16]);

// Fills the generator's configuration block from the settings copy for the measured run: the
// first service's MAC, the smaller of the configured rate and the service's first link rate, the
// data-path handle as both link-rate selectors. Bytes the settings do not own keep their values
// (the own IPv6 address at 25..40, the receiving side, bytes 171 and 97).
void trafficgen_fill_pkt_gen_config(uint8_t (&block)[PKT_GEN_BLOCK_SIZE], const TRAFFICGEN_CONFIG_TYPE &config,
                                    const uint8_t (&own_mac)[6], PREFIX_STYLE_TYPE link_rate,
                                    uint32_t data_path_handle);

// Turns a filled block into the forerun's: 5 s in frame-count mode, 50 frames at 100 kbit/s, or
// 10 frames at 1 Mbit/s for frames of 1597 bytes and more.
void trafficgen_set_forerun_values(uint8_t (&block)[PKT_GEN_BLOCK_SIZE], uint8_t layer, uint16_t frame_size);

// Frame sizes the line and the IP version allow.
inline constexpr uint16_t TRAFFICGEN_MIN_FRAME_IPV6 = 84;
inline constexpr uint16_t TRAFFICGEN_MAX_FRAME_LIMITED = 1596;
inline constexpr uint8_t TRAFFICGEN_ERROR_FRAME_SIZE = 71;  // end record code; the detail tells why
inline constexpr uint8_t TRAFFICGEN_FRAME_TOO_BIG = 1, TRAFFICGEN_FRAME_IPV6_LIMITED = 2,
                         TRAFFICGEN_FRAME_IPV6_TOO_SMALL = 3;

// 0 when the configured frame size may run, else the exit status that goes with code 71.
uint8_t trafficgen_frame_size_refusal(const TRAFFICGEN_CONFIG_TYPE &config, bool line_limit);

// The address arping asks for: the destination when it lies in the own subnet, else the gateway.
IP_ADDR_NUMB_TYPE trafficgen_arping_target(const TRAFFICGEN_CONFIG_TYPE &config);

// ---------------------------------------------------------------- the machine

enum TRAFFICGEN_STATE_TYPE : uint32_t {
  TRAFFICGEN_STATE_IDLE = 0,
  TRAFFICGEN_STATE_LINK_SPEED_AWAITING = 1,
  TRAFFICGEN_STATE_STARTING_SV_INTERN_TG = 2,
  TRAFFICGEN_STATE_STARTING_ARPING = 3,
  TRAFFICGEN_STATE_STARTING_NDISC6 = 4,
  TRAFFICGEN_STATE_STARTING_PKTGEN = 5,
  TRAFFICGEN_STATE_DATAPATH_ENABLE = 6,
  TRAFFICGEN_STATE_FORERUN = 7,
  TRAFFICGEN_STATE_ACTIVATED = 8,
  TRAFFICGEN_STATE_RUNNING = 9,
  TRAFFICGEN_STATE_TRAILING = 10,
  TRAFFICGEN_STATE_END_AWAITING_PKTGEN = 11,
  TRAFFICGEN_STATE_DATAPATH_DISABLE = 12,
  TRAFFICGEN_STATE_END_AWAITING_ARPING = 13,
  TRAFFICGEN_STATE_END_AWAITING_NDISC6 = 14,
  TRAFFICGEN_STATE_END_AWAITING_SV_INTERN = 15,
  TRAFFICGEN_STATE_KILL_ARPING = 16,
  TRAFFICGEN_STATE_KILL_PKTGEN = 17,
};
inline constexpr uint32_t TRAFFICGEN_NOF_STATES = 18;

// The internal traffic-generator services of sv_ctrl.
inline constexpr uint8_t TRAFFICGEN_SERVICE_FIRST = 16, TRAFFICGEN_SERVICE_SECOND = 17;

// Timers (id, seconds) of the one instance timer.
inline constexpr uint16_t TRAFFICGEN_TIMER_START = 1, TRAFFICGEN_TIMER_SERVICE = 2, TRAFFICGEN_TIMER_REPORT = 3,
                          TRAFFICGEN_TIMER_STOP = 4, TRAFFICGEN_TIMER_END = 5, TRAFFICGEN_TIMER_KILL = 6;
inline constexpr uint32_t TRAFFICGEN_START_S = 10, TRAFFICGEN_REPORT_S = 10, TRAFFICGEN_STOP_S = 11,
                          TRAFFICGEN_END_S = 10, TRAFFICGEN_KILL_S = 10;
inline constexpr uint32_t TRAFFICGEN_SERVICE_SHORT_S = 5, TRAFFICGEN_SERVICE_DHCP_S = 25,
                          TRAFFICGEN_SERVICE_IPV6_S = 45;

// End-record codes.
inline constexpr uint8_t TRAFFICGEN_ERROR_STOPPED = 1, TRAFFICGEN_ERROR_NO_REPORT = 54, TRAFFICGEN_ERROR_TIMEOUT = 55,
                         TRAFFICGEN_ERROR_ARPING = 65, TRAFFICGEN_ERROR_SERVICE = 67,
                         TRAFFICGEN_ERROR_ARPING_TIMEOUT = 68, TRAFFICGEN_ERROR_PKT_GEN = 72,
                         TRAFFICGEN_ERROR_NDISC6_TIMEOUT = 91, TRAFFICGEN_ERROR_NDISC6 = 92;

// System-error origins.
inline constexpr uint8_t TRAFFICGEN_ORIGIN_FORK = 67, TRAFFICGEN_ORIGIN_FORK_PROGRAM = 68,
                         TRAFFICGEN_ORIGIN_EXEC = 69, TRAFFICGEN_ORIGIN_KILL = 70,
                         TRAFFICGEN_ORIGIN_NDISC6_FORK = 129, TRAFFICGEN_ORIGIN_NDISC6_FORK_PROGRAM = 130,
                         TRAFFICGEN_ORIGIN_NDISC6_EXEC = 131;

// The data-path record of MSG_CC_TEST_COMMON event 1 to hal_ctrl (38 bytes from message byte 16);
// hal_ctrl's event 2 answers, the handle of a switch-on at message bytes 44..47.
inline constexpr uint8_t TRAFFICGEN_HAL_DATA_PATH = 1, TRAFFICGEN_HAL_DATA_PATH_DONE = 2;
inline constexpr std::size_t TRAFFICGEN_HAL_HANDLE_AT = 44;

// Creates the type machine of the context's instance with its 18 states.
void reg_trafficgen_state_machine(TEST_CTX_TYPE &ctx);
// The working record of the context's instance.
TRAFFICGEN_DATA_TYPE &trafficgen_data(TEST_CTX_TYPE &ctx);
