// The records of the RFC 2544 tests: the profile fields as the tests read them from their copy, the
// test record of one port in the instance's working area with its frame-size result slots, the
// checks of a profile at the start, the packet generator's block and the address record 76 built
// from a record, and the contract by which a main machine runs its sub-tests (throughput, latency,
// frame loss rate) one after the other. Everything here is a pure function of its arguments, or
// works only on the record handed in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/adt_sm.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/prefix_style.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/include/pkt_gen_msgs.h"

struct TEST_CTX_TYPE;

inline constexpr uint32_t TEST_TYPE_RFC2544 = 44;
inline constexpr uint32_t TEST_TYPE_RFC2544_2P = 45;

// ---- the profile ----

inline constexpr std::size_t RFC2544_PROFILE_SIZE = 483;
inline constexpr std::size_t RFC2544_PROFILE_COPY_SIZE = 458;  // bytes 0..457 go into the test record
inline constexpr uint8_t RFC2544_NOF_TEST_SLOTS = 3;
inline constexpr uint8_t RFC2544_KIND_THROUGHPUT = 0, RFC2544_KIND_LATENCY = 1, RFC2544_KIND_FRAMELOSS = 2;
inline constexpr uint8_t RFC2544_NOF_KINDS = 3;
inline constexpr uint8_t RFC2544_LATENCY_FROM_THROUGHPUT = 2;  // latency rate source byte 391

// A frame-size record of the profile (31 bytes; rates bit/s in prefix style).
struct RFC2544_FRAME_RECORD_TYPE {
  be16 wFrameSize;                  // 0
  PREFIX_STYLE_TYPE tTpRate;        // 2  throughput
  PREFIX_STYLE_TYPE tTpExpected;    // 7
  PREFIX_STYLE_TYPE tLatRate;       // 12 latency
  be32 dwLatExpected;               // 17
  PREFIX_STYLE_TYPE tFlrMaxRate;    // 21 frame loss rate
  PREFIX_STYLE_TYPE tFlrExpected;   // 26
};
static_assert(sizeof(RFC2544_FRAME_RECORD_TYPE) == 31);
RECORD_OFFSET(RFC2544_FRAME_RECORD_TYPE, tLatRate, 12);
RECORD_OFFSET(RFC2544_FRAME_RECORD_TYPE, dwLatExpected, 17);
RECORD_OFFSET(RFC2544_FRAME_RECORD_TYPE, tFlrExpected, 26);

// Bytes 0..457 of an RFC 2544 profile with the fields the tests read named; the configuration store
// holds the whole 483-byte profile in the groups the menu fills (RFC2544_PROFILE_TYPE).
struct RFC2544_PROFILE_COPY_TYPE {
  uint8_t bLayer;                   // 0   0, 1 Ethernet only; 2, 3 with IP
  struct {
    uint8_t bKind;                  //     RFC2544_KIND_*
    uint8_t boEnabled;
  } a1tTestSlot[RFC2544_NOF_TEST_SLOTS];  // 1
  uint8_t abFarEndMac[6];           // 7   the resolved one at run time
  uint8_t bValue13;                 // 13  to the generator
  uint8_t abVlan[8];                // 14  number of tags, u16 at 15 and 19
  uint8_t bValue22;                 // 22  block byte 76
  uint8_t bValue23;                 // 23
  be16 wValue24;                    // 24
  uint8_t bIpVersion;               // 26  0 IPv4, else IPv6
  uint8_t bAddressByte;             // 27  1 lengthens the wait for the internal service
  IP_ADDR_NUMB_TYPE tFarEndIp;      // 28
  IP_ADDR_NUMB_TYPE tOwnIp;         // 32  the internal service's at run time
  IPV6_ADDR_NUMB_TYPE tFarEndIpv6;  // 36
  IP_ADDR_NUMB_TYPE tNetmask;       // 52  the internal service's at run time
  IP_ADDR_NUMB_TYPE tGateway;       // 56  the internal service's at run time
  uint8_t bValue60;                 // 60  block byte 63
  uint8_t boArp;                    // 61  resolve the far end's MAC with arping
  uint8_t abReserved62[7];          // 62
  uint8_t bTrafficClass;            // 69  DSCP low 6 bits, ECN top 2
  be32 dwValue70;                   // 70  block bytes 59..62
  uint8_t boNdp;                    // 74  resolve the far end's MAC with ndisc6
  uint8_t bAddressMode;             // 75  1, 2: the service's second gateway, then service 21
  uint8_t abReserved76[32];         // 76
  be16 a1wValue108[2];              // 108 block bytes 64..67
  struct {
    uint8_t bRecord;                //     index of a frame-size record
    uint8_t boEnabled;
  } a1tFrameSlot[TEST_FRAME_SLOTS]; // 112
  RFC2544_FRAME_RECORD_TYPE a1tFrame[TEST_FRAME_SLOTS];  // 128
  uint8_t bTpRateByte;              // 376 throughput rate settings
  TEST_RATE_VALUE_TYPE tMaxRate;    // 377 maximum rate: share or absolute
  uint8_t abTpRate385[6];           // 385
  uint8_t bLatencyRateSource;       // 391 latency rate settings; 2: share of the throughput result
  uint8_t abLatRate392[15];         // 392
  uint8_t abFlrRate[15];            // 407 frame-loss-rate rate settings
  uint8_t abTpTrial[16];            // 422 throughput trial settings
  uint8_t abLatTrial[6];            // 438 latency trial settings
  uint8_t abFlrTrial[14];           // 444 frame-loss-rate trial settings
};
static_assert(sizeof(RFC2544_PROFILE_COPY_TYPE) == RFC2544_PROFILE_COPY_SIZE);
static_assert(alignof(RFC2544_PROFILE_COPY_TYPE) == 1);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, abFarEndMac, 7);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, abVlan, 14);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, bValue22, 22);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, bIpVersion, 26);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, tFarEndIp, 28);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, tOwnIp, 32);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, tFarEndIpv6, 36);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, tNetmask, 52);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, tGateway, 56);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, boArp, 61);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, bTrafficClass, 69);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, dwValue70, 70);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, boNdp, 74);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, bAddressMode, 75);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, a1wValue108, 108);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, a1tFrameSlot, 112);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, a1tFrame, 128);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, tMaxRate, 377);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, bLatencyRateSource, 391);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, abFlrRate, 407);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, abTpTrial, 422);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, abLatTrial, 438);
RECORD_OFFSET(RFC2544_PROFILE_COPY_TYPE, abFlrTrial, 444);

// ---- the test record of a port ----

// A frame-size result slot as the sub-tests read and write it (the slot of TEST_FRAME_SLOT_TYPE).
struct RFC2544_FRAME_RESULT_TYPE {
  uint8_t boEnabled;                // 0
  uint8_t boDone;                   // 1
  be16 wFrameSize;                  // 2
  be16 wShare;                      // 4  of the result rate, 1/100 % of the maximum rate
  uint8_t abPad6[2];                // 6
  be64 qwRate;                      // 8  bit/s, the last passed trial's
  be16 wTxShare;                    // 16 of the measured average transmit rate
  uint8_t abPad18[6];               // 18
  be64 qwTxRate;                    // 24 bit/s
};
static_assert(sizeof(RFC2544_FRAME_RESULT_TYPE) == sizeof(TEST_FRAME_SLOT_TYPE));
RECORD_OFFSET(RFC2544_FRAME_RESULT_TYPE, qwRate, 8);
RECORD_OFFSET(RFC2544_FRAME_RESULT_TYPE, wTxShare, 16);
RECORD_OFFSET(RFC2544_FRAME_RESULT_TYPE, qwTxRate, 24);

inline constexpr std::size_t RFC2544_IF_NAME_SIZE = 20;

// The test record of a port. It lies in the instance's working area at an 8-byte boundary (the
// sub-test handle and the other record's pointer are the only native members).
struct RFC2544_DATA_TYPE {
  ADT_SM_TYPE *ptSubSm;                         // 0   the running sub-test's machine, NULL when none
  uint8_t a1boPending[RFC2544_NOF_KINDS];       // 8   throughput, latency, frame loss rate
  uint8_t boPgcStarted;                         // 11  the control process reported pkt_gen_ctrl's start
  uint8_t boPgcReady;                           // 12  EVENT_CE_TEST_PKT_GEN_READY came
  char acIfName[RFC2544_IF_NAME_SIZE];          // 13  the test (and CPU-side) interface
  uint8_t bSvIpVersion;                         // 33  of the internal service; 5 until it reports
  uint8_t boArpingMac;                          // 34
  uint8_t boArpingEnded;                        // 35
  uint8_t boNdisc6Mac;                          // 36
  uint8_t boNdisc6Ended;                        // 37
  uint8_t boSv1Requested;                       // 38  one port: service 20
  uint8_t boSv2Requested;                       // 39  one port: service 21
  be32 dwDirection;                             // 40  two ports: 1 or 2
  be32 dwLinkRateSelector;                      // 44  0: the first service's first link rate, else its second
  IPV6_ADDR_NUMB_TYPE tOwnIpv6;                 // 48  the internal service's first IPv6 address
  RFC2544_DATA_TYPE *ptOther;                   // 64  two ports: port B's record from port A's
  RFC2544_PROFILE_COPY_TYPE tProfile;           // 72
  TEST_FRAME_SLOT_TYPE a1tSlot[TEST_FRAME_SLOTS];  // 530
  uint8_t boSubTestRun;                         // 786 0: the sub-tests only report "not tested"
  be32 dwDataPathHandle;                        // 787 hal_ctrl's handle of the data path
  uint8_t abPad791[1];                          // 791
};
static_assert(sizeof(RFC2544_DATA_TYPE) == 792);
RECORD_OFFSET(RFC2544_DATA_TYPE, a1boPending, 8);
RECORD_OFFSET(RFC2544_DATA_TYPE, acIfName, 13);
RECORD_OFFSET(RFC2544_DATA_TYPE, bSvIpVersion, 33);
RECORD_OFFSET(RFC2544_DATA_TYPE, boSv2Requested, 39);
RECORD_OFFSET(RFC2544_DATA_TYPE, dwLinkRateSelector, 44);
RECORD_OFFSET(RFC2544_DATA_TYPE, tOwnIpv6, 48);
RECORD_OFFSET(RFC2544_DATA_TYPE, tProfile, 72);
RECORD_OFFSET(RFC2544_DATA_TYPE, a1tSlot, 530);
RECORD_OFFSET(RFC2544_DATA_TYPE, boSubTestRun, 786);
RECORD_OFFSET(RFC2544_DATA_TYPE, dwDataPathHandle, 787);

inline RFC2544_FRAME_RESULT_TYPE &rfc2544_result(TEST_FRAME_SLOT_TYPE &slot) {
  return *reinterpret_cast<RFC2544_FRAME_RESULT_TYPE *>(&slot);
}

// The frame-size selection of a profile copy in the form the frame-slot helpers read: each slot's
// record index and enabled byte, each record's frame size.
TEST_FRAME_SELECTION_TYPE rfc2544_frame_selection(const RFC2544_PROFILE_COPY_TYPE &profile);

// ---- the start checks ----

inline constexpr uint8_t RFC2544_ERROR_NO_TEST = 61, RFC2544_ERROR_REFUSED = 69;
inline constexpr uint16_t RFC2544_MIN_FRAME_IPV6 = 84;
inline constexpr uint16_t RFC2544_MAX_FRAME_LIMITED = 1596;
// Details of code 69 (end record bExitStatus).
inline constexpr uint8_t RFC2544_DETAIL_LATENCY_SOURCE = 1, RFC2544_DETAIL_TOO_BIG = 4, RFC2544_DETAIL_IPV6_LIMITED = 7,
                         RFC2544_DETAIL_IPV6_TOO_SMALL = 10;
// The throughput's rate step is 0 (a step of 0, a share of 0, or a first frame size without a
// maximum rate): its search could never end. The one-port test's profile, the two-port test's
// profile A; profile B.
inline constexpr uint8_t RFC2544_DETAIL_ZERO_STEP = 11, RFC2544_2P_DETAIL_ZERO_STEP_B = 12;

struct RFC2544_START_CHECK_TYPE {
  uint8_t a1boPending[RFC2544_NOF_KINDS] = {};
  uint8_t bError = 0;                  // 0, RFC2544_ERROR_NO_TEST or RFC2544_ERROR_REFUSED
  uint8_t boNormalExited = 0;
  uint8_t bDetail = 0;
  uint8_t boNoFrameSize = 0;           // sub-tests enabled, but no frame size to run them on
  uint8_t bUnsupported = 0;            // enabled test slots of an unknown kind
  uint8_t a1bUnsupportedKind[RFC2544_NOF_TEST_SLOTS] = {};
};

// The refusal of a profile whose throughput could never end its search (its rate step is 0 on the
// link rate it runs on): code 69 with the detail given, boNormalExited 0, whether the start finds it
// or the one-port test once hal_ctrl's data-path handle has chosen the link rate.
RFC2544_START_CHECK_TYPE rfc2544_zero_step_refusal(uint8_t detail);

// The pending sub-tests of a profile from its enabled test slots; code RFC2544_ERROR_NO_TEST when
// none is enabled, or when the sub-tests' start-up would find no frame size in the profile (no
// enabled frame-size slot names a record with a frame size: boNoFrameSize, nothing could be
// measured). Both the one-port and the two-port start take their sub-tests from here.
RFC2544_START_CHECK_TYPE rfc2544_pending_sub_tests(const RFC2544_PROFILE_COPY_TYPE &profile);

// The pending sub-tests of a profile and whether it may run. limit: the DSL frame-size limit applies
// (line information value below 2, or SHDSL configured). The IPv6 minimum is checked on the first
// frame-size record, the limit on the frame size of the last slot the sub-tests take.
RFC2544_START_CHECK_TYPE rfc2544_check_profile(const RFC2544_PROFILE_COPY_TYPE &profile, bool limit);

// The two-port test's checks of profiles A and B (after the slots of the first direction passed):
// bError 0 or RFC2544_ERROR_REFUSED with its detail and boNormalExited; the pending flags stay 0.
inline constexpr uint8_t RFC2544_2P_DETAIL_IP_A = 13, RFC2544_2P_DETAIL_IP_B = 14, RFC2544_2P_DETAIL_IP_BOTH = 15;
inline constexpr uint16_t RFC2544_2P_MAX_FRAME = 1596;
RFC2544_START_CHECK_TYPE rfc2544_2p_check_profiles(const RFC2544_PROFILE_COPY_TYPE &a, const RFC2544_PROFILE_COPY_TYPE &b);

// Seconds of the guard on internal service 20's start (timer id 2).
uint32_t rfc2544_service_timer_seconds(const RFC2544_PROFILE_COPY_TYPE &profile);

// ---- messages built from the record ----

// Record 61: the maximum rate (6 data bytes after the record id: 0, prefix, u32 mantissa LE).
inline constexpr uint8_t RFC2544_RECORD_MAX_RATE = 61;
inline constexpr std::size_t RFC2544_MAX_RATE_DATA = 6;
void rfc2544_max_rate_record(uint64_t rate, uint8_t (&out)[RFC2544_MAX_RATE_DATA]);

// Record 76: the own address record (50 bytes) and the far end's (49 bytes) from the record's
// profile copy as the run left it, the test interface's MAC and the own IPv6 address.
inline constexpr uint8_t RFC2544_RECORD_ADDRESSES = 76;
inline constexpr std::size_t RFC2544_ADDRESSES_DATA = 99;
void rfc2544_address_record(const RFC2544_PROFILE_COPY_TYPE &profile, const uint8_t (&own_mac)[6],
                            const IPV6_ADDR_NUMB_TYPE &own_ipv6, uint8_t (&out)[RFC2544_ADDRESSES_DATA]);

// Record 76 of the two-port test: port A's address record (50 bytes) from its record, port B's (49
// bytes) from its profile copy, each with its FPGA interface's MAC.
void rfc2544_2p_address_record(const RFC2544_DATA_TYPE &a, const RFC2544_DATA_TYPE &b, const uint8_t (&mac_a)[6],
                               const uint8_t (&mac_b)[6], uint8_t (&out)[RFC2544_ADDRESSES_DATA]);

// The MAC of the record's port: the FPGA interface of the link-rate selector's port in the two-port
// test, the first in the one-port test.
void rfc2544_port_mac(TEST_CTX_TYPE &ctx, const RFC2544_DATA_TYPE &data, uint8_t (&mac)[6]);

// The packet generator's block for a port: both sides from the record's profile copy, the own MAC
// as the sending side's source, the data-path handle as both sides' link-rate selector, byte 171 1.
// Frame count, rate, modes and duration are the caller's (they stay as they were). A record with an
// other port (the two-port test) sends to that port: its MAC and addresses are the far end's, and the
// receiving side is that port, with its port index as the selector.
void rfc2544_set_pkt_gen_ctrl_config(TEST_CTX_TYPE &ctx, uint8_t (&block)[PKT_GEN_BLOCK_SIZE],
                                     const RFC2544_DATA_TYPE &data, const uint8_t (&own_mac)[6], uint16_t frame_size);

// The forerun's block: 50 frames of 768 bytes at 100 kbit/s in frame-count mode, 5 s.
inline constexpr uint16_t RFC2544_FORERUN_FRAME_SIZE = 768;
inline constexpr uint32_t RFC2544_FORERUN_FRAMES = 50;
void rfc2544_set_forerun_values(uint8_t (&block)[PKT_GEN_BLOCK_SIZE]);

// The address arping asks for: the far end when it lies in the own subnet, else the gateway.
IP_ADDR_NUMB_TYPE rfc2544_arping_target(const RFC2544_PROFILE_COPY_TYPE &profile);

// ---- the sub-test contract ----

// A sub-test's registration: creates its machine into data->ptSubSm and keeps data as its record.
using RFC2544_SUB_TEST_REGISTER_TYPE = void (*)(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data);
// The registration of each kind (RFC2544_KIND_*); NULL for a kind this build does not have (its
// pending flag is then cleared with a log line, and the next kind runs).
extern RFC2544_SUB_TEST_REGISTER_TYPE a1fpRfc2544SubTest[RFC2544_NOF_KINDS];
extern const char *const a1pcRfc2544SubTestName[RFC2544_NOF_KINDS];

// Frees the running sub-test's machine (nothing when none).
void rfc2544_sub_test_free(RFC2544_DATA_TYPE *data);
// Frees the previous sub-test and registers the first pending one (throughput, latency, frame loss
// rate), clearing its pending flag; false when none is left.
bool rfc2544_sub_test_register_next(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data);
// The running sub-test's state, 0 when none.
uint32_t rfc2544_sub_test_state(RFC2544_DATA_TYPE *data);
// Runs the sub-test's current state with the message in hand (nothing when none).
void rfc2544_sub_test_exec(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data);
// The main machines' way through their sub-tests, on the instance's timer (the watchdog between two
// messages of a running sub-test). start_next: starts sub-tests until one runs (true, watchdog
// running) or none is left (false: timer stopped, machine freed). pass: the message in hand to the
// running sub-test, then the next when it is back in its state 0; false when none is left.
bool rfc2544_sub_test_start_next(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data, uint16_t timer, uint32_t seconds);
bool rfc2544_sub_test_pass(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data, uint16_t timer, uint32_t seconds);
