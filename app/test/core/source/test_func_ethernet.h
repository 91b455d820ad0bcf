// What the Ethernet benchmark tests (traffic generator, RFC 2544 on one and on two ports with their
// throughput, latency and frame-loss sub-tests, Ethernet loop) and some speed tests share: a rounded
// running average, the MAC addresses of the test's services, the CPU-side interface given to the
// packet generator and back, the data rate of a test from its line rate, the receive rate under
// changed VLAN tagging, the packet generator's configuration block, the frame-size bookkeeping of
// RFC 2544, the time type, the valid flags of an address record, the forerun indication and the
// next port of a priority list. All work on the current test instance (its services' information
// and rates); every record is byte-laid (multi-byte fields big-endian).
//
// The records the Ethernet tests own and hand in (the port settings, the frame-size selection of
// their profile, their address records) are laid out here with the fields these helpers read; the
// tests may keep more beside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/prefix_style.h"
#include "test/core/source/test_ctrl.h"

// ---- records ----

// A configured rate: a share of the line rate or an absolute rate.
inline constexpr uint8_t TEST_RATE_SHARE = 0, TEST_RATE_ABSOLUTE = 1;
inline constexpr uint16_t TEST_RATE_SHARE_FULL = 10000;  // 100 % in 1/100 %
struct TEST_RATE_VALUE_TYPE {
  uint8_t bType;            // TEST_RATE_SHARE or TEST_RATE_ABSOLUTE
  PREFIX_STYLE_TYPE tRate;  // bit/s
  be16 wShare;              // 1/100 %
};
static_assert(sizeof(TEST_RATE_VALUE_TYPE) == 8);
RECORD_OFFSET(TEST_RATE_VALUE_TYPE, wShare, 6);

// Frame-size result slots of RFC 2544 (the rest of a slot is the owning test's).
inline constexpr uint8_t TEST_FRAME_SLOTS = 8;
struct TEST_FRAME_SLOT_TYPE {
  uint8_t boEnabled;
  uint8_t boDone;
  be16 wFrameSize;
  uint8_t abResults[28];
};
static_assert(sizeof(TEST_FRAME_SLOT_TYPE) == 32);

// The frame-size selection of a test profile: per slot {profile entry, enabled}, and the frame
// size of each profile entry.
struct TEST_FRAME_SELECTION_TYPE {
  struct {
    uint8_t bEntry;
    uint8_t boEnabled;
  } a1tSlot[TEST_FRAME_SLOTS];
  be16 a1wEntryFrameSize[TEST_FRAME_SLOTS];
};
static_assert(sizeof(TEST_FRAME_SELECTION_TYPE) == 32);

// The settings of a test port that the packet generator's block takes its values from.
struct TEST_ETH_PORT_SETTINGS_TYPE {
  uint8_t bPort;                   // 0  the port's number
  uint8_t abFarEndMac[6];          // 1
  uint8_t bIpVersion;              // 7  block bytes 13..16, widened
  IP_ADDR_NUMB_TYPE tFarEndIp;     // 8  block bytes 17..20
  IP_ADDR_NUMB_TYPE tOwnIp;        // 12 block bytes 21..24; the CPU-side interface's address
  IPV6_ADDR_NUMB_TYPE tIpv6;       // 16 block bytes 41..56
  uint8_t bTrafficClass;           // 32 low 6 bits to block byte 57, top 2 bits to 58
  be32 dwValue59;                  // 33
  uint8_t bValue63;                // 37
  be16 wValue64;                   // 38
  be16 wValue66;                   // 40
  uint8_t abVlan[8];               // 42 number of VLAN tags, then the tags
  uint8_t bValue76;                // 50
  be32 dwDirection;                // 51
  uint8_t boLoop;                  // 55 the CPU-side interface loops (it takes a derived MAC, no address)
  uint8_t bValue171;               // 56
};
static_assert(sizeof(TEST_ETH_PORT_SETTINGS_TYPE) == 57);
RECORD_OFFSET(TEST_ETH_PORT_SETTINGS_TYPE, bTrafficClass, 32);
RECORD_OFFSET(TEST_ETH_PORT_SETTINGS_TYPE, dwDirection, 51);

// The packet generator's configuration block (the data of MSG_CE_TEST_COMMON event 95 to
// pkt_gen_ctrl): the sending side from byte 0, the receiving side from byte 97.
struct PKT_GEN_CTRL_CONFIG_TYPE {
  uint8_t bPort;                   // 0   port number + 1
  uint8_t abSrcMac[6];             // 1
  uint8_t abDstMac[6];             // 7
  be32 dwIpVersion;                // 13
  IP_ADDR_NUMB_TYPE tFarEndIp;     // 17
  IP_ADDR_NUMB_TYPE tOwnIp;        // 21
  IPV6_ADDR_NUMB_TYPE tCallerIpv6; // 25  the caller's
  IPV6_ADDR_NUMB_TYPE tIpv6;       // 41
  uint8_t bTrafficClassLow;        // 57
  uint8_t bTrafficClassHigh;       // 58
  be32 dwValue59;                  // 59
  uint8_t bValue63;                // 63
  be16 wValue64;                   // 64
  be16 wValue66;                   // 66
  uint8_t abVlan[8];               // 68
  uint8_t bValue76;                // 76
  uint8_t bMarker;                 // 77  0x80
  be16 wFrameSize;                 // 78
  uint8_t abCaller80[13];          // 80  the caller's (frame count, rate)
  be32 dwDirection;                // 93
  uint8_t bRxPort;                 // 97
  uint8_t abRxSrcMac[6];           // 98
  uint8_t abRxDstMac[6];           // 104
  be32 dwRxIpVersion;              // 110
  IP_ADDR_NUMB_TYPE tRxFarEndIp;   // 114
  IP_ADDR_NUMB_TYPE tRxOwnIp;      // 118
  IPV6_ADDR_NUMB_TYPE tRxIpv6;     // 122 types other than 45
  IPV6_ADDR_NUMB_TYPE tRxIpv6Second;  // 138 type 45
  be16 wRxValue64;                 // 154
  be16 wRxValue66;                 // 156
  uint8_t abRxVlan[8];             // 158
  uint8_t bRxValue76;              // 166
  be32 dwRxDirection;              // 167
  uint8_t bValue171;               // 171
  uint8_t abCaller172[8];          // 172 the caller's (modes, duration)
};
static_assert(sizeof(PKT_GEN_CTRL_CONFIG_TYPE) == 180);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, bTrafficClassLow, 57);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, abVlan, 68);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, wFrameSize, 78);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, dwDirection, 93);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, bRxPort, 97);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, tRxIpv6, 122);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, abRxVlan, 158);
RECORD_OFFSET(PKT_GEN_CTRL_CONFIG_TYPE, bValue171, 171);

// An address record of the Ethernet tests.
inline constexpr uint8_t TEST_ADDR_LAYER_NONE = 0, TEST_ADDR_LAYER_MAC = 1, TEST_ADDR_LAYER_MAX = 3;
struct TEST_ETH_ADDRESS_TYPE {
  uint8_t bLayer;                  // 0 none, 1 MAC only, 2 and 3 MAC with IP
  uint8_t boMacValid;
  uint8_t abMac[6];
  uint8_t bIpv4Setting;
  uint8_t bIpv4Valid;
  IP_ADDR_NUMB_TYPE tIpv4;
  uint8_t bIpv6Valid;              // 1, or 2 in the second IPv6 mode
  IPV6_ADDR_NUMB_TYPE tIpv6;
};
static_assert(sizeof(TEST_ETH_ADDRESS_TYPE) == 31);

// The port priority list: 20 entries of 2 bytes from the list's byte 41; an entry is selected when
// its second byte is 1.
inline constexpr std::size_t TEST_PORT_LIST_AT = 41;
inline constexpr uint8_t TEST_PORT_LIST_ENTRIES = 20;
inline constexpr std::size_t TEST_PORT_LIST_SIZE = TEST_PORT_LIST_AT + 2 * TEST_PORT_LIST_ENTRIES;

inline constexpr uint8_t TEST_RECORD_FORERUN = 60;
// The answer of test_func_rfc2544_get_max_datarate for a value type it does not know.
inline constexpr uint64_t TEST_DATARATE_UNKNOWN_TYPE = static_cast<uint64_t>(-2);

// ---- helpers ----

// average = (average * (count - 1) + value + count / 2) / count; count 0: logged, false, no change.
bool calculate_new_avg_by_old_avg_and_current_value(uint64_t *average, uint64_t value, uint64_t count);
// The MAC of service B's (second) or service A's information; for the CPU-side interface, with
// shifted, its fourth byte + 3.
void test_func_get_mac_address_for_fpga_interface(TEST_CTX_TYPE &ctx, bool second, uint8_t mac[6]);
void test_func_get_mac_address_for_cpu_interface(TEST_CTX_TYPE &ctx, bool second, uint8_t mac[6], bool shifted);
// The CPU-side interface taken down and up again with the service's MAC (and the port's own IPv4
// address), or, while the port loops, with the derived MAC and no address. Each command runs as an
// argument vector through the network seam.
void test_func_swap_mac_addresses_at_cpu_interface(TEST_CTX_TYPE &ctx, bool second, const char *interface,
                                                   TEST_ETH_PORT_SETTINGS_TYPE settings);
// The test's rate from the line rate (which: service A's first or second rate); a configured rate
// above the line rate is capped in *value.
uint64_t test_func_rfc2544_get_max_datarate(TEST_CTX_TYPE &ctx, uint8_t which, TEST_RATE_VALUE_TYPE *value);
uint64_t test_func_rfc2544_calc_rx_bandwidth(PKT_GEN_CTRL_CONFIG_TYPE block, uint64_t rate);
// Fills the block (cleared by the caller) from the port's settings; other: the second port's
// settings of the two-port RFC 2544 test (type 45), NULL otherwise.
void test_func_rfc2544_set_pkt_gen_ctrl_config(TEST_CTX_TYPE &ctx, PKT_GEN_CTRL_CONFIG_TYPE *block,
                                               const TEST_ETH_PORT_SETTINGS_TYPE *settings, uint16_t frame_size,
                                               const TEST_ETH_PORT_SETTINGS_TYPE *other = nullptr);
bool test_func_rfc2544_validate_datarate(PREFIX_STYLE_TYPE *rate, uint16_t *share, uint64_t value, uint16_t limit);
// Clears the slots and enables each one whose profile slot is enabled and names an entry with a
// frame size (an entry past the eighth, or one of frame size 0, is logged and not taken: nothing
// could be sent at it). The frame size of the first slot enabled, 0 when none is: then the profile
// has no frame size to run on.
uint16_t test_func_rfc2544_init_frame_result_structure(TEST_FRAME_SLOT_TYPE *slots,
                                                       const TEST_FRAME_SELECTION_TYPE *selection, uint8_t count);
bool test_func_rfc2544_framesize_remaining(const TEST_FRAME_SLOT_TYPE *slots, uint8_t count);
uint16_t test_func_rfc2544_get_next_framesize(const TEST_FRAME_SLOT_TYPE *slots, uint8_t count);
void test_func_rfc2544_set_framesize_done(TEST_FRAME_SLOT_TYPE *slots, uint16_t frame_size);
void test_func_rfc2544_convert_sec_to_timetype(TEST_TIME_TYPE *time, uint16_t seconds);
uint16_t test_func_rfc2544_convert_timetype_to_sec(const TEST_TIME_TYPE *time);
uint16_t test_func_get_frame_size_with_vlan_size_included(uint16_t frame_size, uint32_t tags);
bool test_func_ethernet_address_set_valid_flags(TEST_ETH_ADDRESS_TYPE *address, bool ipv6_mode2);
// MSG_MC_TEST record 60 of the context's instance.
void test_func_send_forerun_ind_to_menu(TEST_CTX_TYPE &ctx, uint8_t state, uint8_t value, uint8_t flag);
// list: TEST_PORT_LIST_SIZE bytes.
uint8_t test_func_get_next_port_from_priority_list(uint8_t current, const uint8_t *list);
