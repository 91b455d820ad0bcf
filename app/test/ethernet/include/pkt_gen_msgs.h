// The messages between an Ethernet benchmark test and the packet generator pkt_gen_ctrl, shared by
// the tests of test_ctrl and by our own generator program: the events, the decoded run parameters
// of the 180-byte configuration block and the report of events 96, 97 and 98.
//
// All data of these messages is big-endian. Offsets below are message byte offsets (the event is
// at bytes 15..16, the data from byte 17); PKT_GEN_AT turns one into an offset into the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/prefix_style.h"

inline constexpr uint8_t PKT_GEN_CTRL_IPC_ID = 55;
inline constexpr const char *PKT_GEN_CTRL_NAME = "pkt_gen_ctrl";

inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_READY = 92;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_CONFIG = 95;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_STATUS = 96;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_RESULT = 97;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_COUNTERS = 98;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_STOP = 99;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_DONE = 100;
inline constexpr uint16_t EVENT_CE_TEST_PKT_GEN_EXIT = 101;

inline constexpr std::size_t PKT_GEN_DATA_BYTE = 17;     // message byte of the first data byte
inline constexpr std::size_t PKT_GEN_BLOCK_SIZE = 180;   // data of events 95, 99 and 101
inline constexpr std::size_t PKT_GEN_REPORT_SIZE = 82;   // data of a report: message bytes 17..98

constexpr std::size_t PKT_GEN_AT(std::size_t msg_byte) { return msg_byte - PKT_GEN_DATA_BYTE; }

// Test modes of block byte 175.
inline constexpr uint8_t PKT_GEN_MODE_DURATION = 0, PKT_GEN_MODE_FRAMES = 1, PKT_GEN_MODE_CONTINUOUS = 2;
inline constexpr uint32_t PKT_GEN_FRAMES_UNCOUNTED = 0xFFFFFFFFu;

// What the generator needs of a configuration block to run (block offsets).
struct PKT_GEN_RUN_TYPE {
  uint8_t bPort = 0;               // 0   layer/port + 1 of the sending side
  uint8_t abSrcMac[6] = {};        // 1
  uint8_t abDstMac[6] = {};        // 7
  uint32_t dwIpVersion = 0;        // 13
  uint16_t wFrameSize = 0;         // 78
  uint32_t dwFrames = 0;           // 80  PKT_GEN_FRAMES_UNCOUNTED: not counted
  PREFIX_STYLE_TYPE tRate = {};    // 88  bit rate
  uint8_t bExtra = 0;              // 171 extra measurement
  uint8_t bValue172 = 0;           // 172
  uint8_t bValue174 = 0;           // 174
  uint8_t bMode = 0;               // 175 PKT_GEN_MODE_*
  uint8_t bDurationSeconds = 0;    // 176
  uint8_t bDurationMinutes = 0;    // 177
  uint16_t wDurationHours = 0;     // 178
};

// Reads the run parameters from a block; the other bytes of the block are the tests' own.
inline PKT_GEN_RUN_TYPE pkt_gen_run_decode(const uint8_t (&block)[PKT_GEN_BLOCK_SIZE]) {
  PKT_GEN_RUN_TYPE run;
  run.bPort = block[0];
  std::memcpy(run.abSrcMac, block + 1, 6);
  std::memcpy(run.abDstMac, block + 7, 6);
  run.dwIpVersion = get_be32(block + 13);
  run.wFrameSize = get_be16(block + 78);
  run.dwFrames = get_be32(block + 80);
  std::memcpy(&run.tRate, block + 88, sizeof run.tRate);
  run.bExtra = block[171];
  run.bValue172 = block[172];
  run.bValue174 = block[174];
  run.bMode = block[175];
  run.bDurationSeconds = block[176];
  run.bDurationMinutes = block[177];
  run.wDurationHours = get_be16(block + 178);
  return run;
}

// Writes the run parameters into a block, leaving its other bytes as they are.
inline void pkt_gen_run_encode(const PKT_GEN_RUN_TYPE &run, uint8_t (&block)[PKT_GEN_BLOCK_SIZE]) {
  block[0] = run.bPort;
  std::memcpy(block + 1, run.abSrcMac, 6);
  std::memcpy(block + 7, run.abDstMac, 6);
  put_be32(block + 13, run.dwIpVersion);
  put_be16(block + 78, run.wFrameSize);
  put_be32(block + 80, run.dwFrames);
  std::memcpy(block + 88, &run.tRate, sizeof run.tRate);
  block[171] = run.bExtra;
  block[172] = run.bValue172;
  block[174] = run.bValue174;
  block[175] = run.bMode;
  block[176] = run.bDurationSeconds;
  block[177] = run.bDurationMinutes;
  put_be16(block + 178, run.wDurationHours);
}

// The duration of a block in seconds.
inline uint64_t pkt_gen_run_duration_seconds(const PKT_GEN_RUN_TYPE &run) {
  return uint64_t{run.wDurationHours} * 3600 + uint64_t{run.bDurationMinutes} * 60 + run.bDurationSeconds;
}

// A report of events 96, 97 and 98. The rates are the line and frame-bit rates of each side; the
// words the tests only relay carry their message byte in the name.
inline constexpr int PKT_GEN_RATE_TX_LINE = 0, PKT_GEN_RATE_TX_FRAME = 1, PKT_GEN_RATE_RX_LINE = 2,
                     PKT_GEN_RATE_RX_FRAME = 3;
struct PKT_GEN_REPORT_TYPE {
  uint64_t qwTimeStamp = 0;        // 17 microseconds
  uint32_t dwTxFrames = 0;         // 25
  uint32_t dwValue29 = 0;          // 29 frame-count mode counters
  uint32_t dwValue33 = 0;          // 33 the basis of the remaining-time estimate
  PREFIX_STYLE_TYPE atRate[4] = {};  // 37, 42, 47, 52
  uint32_t dwValue57 = 0;          // 57
  uint32_t dwValue61 = 0;          // 61
  uint32_t dwRxFrames = 0;         // 65
  uint32_t dwValue69 = 0;          // 69
  uint32_t dwValue73 = 0;          // 73
  uint32_t dwValue77 = 0;          // 77 the extra measurement
  uint32_t dwAllowance = 0;        // 81 frame allowance
  uint32_t dwValue85 = 0;          // 85
  uint32_t dwErrors = 0;           // 89
  uint16_t wValue93 = 0;           // 93
  uint32_t dwLatency = 0;          // 95
};

inline void pkt_gen_report_encode(const PKT_GEN_REPORT_TYPE &r, uint8_t (&out)[PKT_GEN_REPORT_SIZE]) {
  put_be64(out + PKT_GEN_AT(17), r.qwTimeStamp);
  put_be32(out + PKT_GEN_AT(25), r.dwTxFrames);
  put_be32(out + PKT_GEN_AT(29), r.dwValue29);
  put_be32(out + PKT_GEN_AT(33), r.dwValue33);
  for (int i = 0; i < 4; ++i) {
    std::memcpy(out + PKT_GEN_AT(37) + 5 * i, &r.atRate[i], sizeof r.atRate[i]);
  }
  put_be32(out + PKT_GEN_AT(57), r.dwValue57);
  put_be32(out + PKT_GEN_AT(61), r.dwValue61);
  put_be32(out + PKT_GEN_AT(65), r.dwRxFrames);
  put_be32(out + PKT_GEN_AT(69), r.dwValue69);
  put_be32(out + PKT_GEN_AT(73), r.dwValue73);
  put_be32(out + PKT_GEN_AT(77), r.dwValue77);
  put_be32(out + PKT_GEN_AT(81), r.dwAllowance);
  put_be32(out + PKT_GEN_AT(85), r.dwValue85);
  put_be32(out + PKT_GEN_AT(89), r.dwErrors);
  put_be16(out + PKT_GEN_AT(93), r.wValue93);
  put_be32(out + PKT_GEN_AT(95), r.dwLatency);
}

// Reads a report from the data of a message (from byte 17); false for data too short to hold one,
// which leaves *r untouched.
inline bool pkt_gen_report_decode(const uint8_t *data, std::size_t len, PKT_GEN_REPORT_TYPE *r) {
  if (data == nullptr || r == nullptr || len < PKT_GEN_REPORT_SIZE) {
    return false;
  }
  r->qwTimeStamp = get_be64(data + PKT_GEN_AT(17));
  r->dwTxFrames = get_be32(data + PKT_GEN_AT(25));
  r->dwValue29 = get_be32(data + PKT_GEN_AT(29));
  r->dwValue33 = get_be32(data + PKT_GEN_AT(33));
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&r->atRate[i], data + PKT_GEN_AT(37) + 5 * i, sizeof r->atRate[i]);
  }
  r->dwValue57 = get_be32(data + PKT_GEN_AT(57));
  r->dwValue61 = get_be32(data + PKT_GEN_AT(61));
  r->dwRxFrames = get_be32(data + PKT_GEN_AT(65));
  r->dwValue69 = get_be32(data + PKT_GEN_AT(69));
  r->dwValue73 = get_be32(data + PKT_GEN_AT(73));
  r->dwValue77 = get_be32(data + PKT_GEN_AT(77));
  r->dwAllowance = get_be32(data + PKT_GEN_AT(81));
  r->dwValue85 = get_be32(data + PKT_GEN_AT(85));
  r->dwErrors = get_be32(data + PKT_GEN_AT(89));
  r->wValue93 = get_be16(data + PKT_GEN_AT(93));
  r->dwLatency = get_be32(data + PKT_GEN_AT(95));
  return true;
}
