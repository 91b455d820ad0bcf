// What the IP diagnostics (ping, path MTU and traceroute) share: the destination taken from the
// configuration's destination table, its name lookup through dnslookup and the choice of the
// address found, and the reading of the message in hand. Everything works on the context's instance
// and message (ptTest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common_lib/dnslookup_request.h"
#include "test/core/source/test_ctrl.h"

inline constexpr uint8_t TEST_DEST_IPV4 = 0, TEST_DEST_IPV6 = 1, TEST_DEST_NAME = 2;
inline constexpr uint8_t TEST_IP_MODE_V4 = 0, TEST_IP_MODE_V6 = 1, TEST_IP_MODE_NONE = 0xFF;
inline constexpr uint8_t TEST_IP_VERSION_AUTO = 0, TEST_IP_VERSION_V4 = 1, TEST_IP_VERSION_V6 = 2;

// dnslookup's answers (MSG_CE_TEST_COMMON) and where an event's data starts.
inline constexpr uint16_t TEST_CE_EV_LOOKUP_STOPPED = 111, TEST_CE_EV_LOOKUP_RESULT = 112;
inline constexpr std::size_t TEST_CE_DATA_AT = 17;

// An entry of the destination table (71 bytes).
struct TEST_IP_DEST_TYPE {
  uint8_t bKind;  // TEST_DEST_*
  IP_ADDR_NUMB_TYPE tIpv4;
  IPV6_ADDR_NUMB_TYPE tIpv6;
  char acName[50];
};
static_assert(sizeof(TEST_IP_DEST_TYPE) == 71);

// The destination of a test, kept in its type area.
struct TEST_IP_TARGET_TYPE {
  TEST_IP_DEST_TYPE tDest;
  char acLookupName[DNSLOOKUP_HOST_SIZE];
  uint8_t bIpVersion;  // the instance's IP-version setting: TEST_IP_VERSION_*
  uint8_t bIpMode;     // TEST_IP_MODE_*: the family the test runs on
  uint8_t boLookupRunning;
};

// Takes entry `index` of the instance's destination table (an index outside it leaves a kind that
// is none of the three, logged), its name for the lookup and the instance's IP-version setting.
// The IP mode follows an address entry's kind; for any other kind it is TEST_IP_MODE_NONE.
void test_ip_target_load(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, uint8_t index);
// Asks dnslookup for the name (lookup type by the IP-version setting) with the line of service A;
// ipv6_servers_only is handed on as the request's flag of that name.
void test_ip_target_lookup_start(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, uint8_t ipv6_servers_only = 0);

enum TEST_LOOKUP_OUTCOME_TYPE {
  TEST_LOOKUP_DROPPED,     // the answer was too short: logged, nothing changed
  TEST_LOOKUP_NO_ADDRESS,  // no address usable by the IP-version setting: record 53 sent
  TEST_LOOKUP_CHOSEN,      // destination and IP mode set: records 54 and 53 sent
};
// dnslookup's answer (event 112): IPv6 first unless the setting asks for IPv4 only, then IPv4.
TEST_LOOKUP_OUTCOME_TYPE test_ip_target_lookup_result(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t);
// Record 54: the IP mode.
void test_ip_target_send_ip_mode(TEST_CTX_TYPE &ctx, const TEST_IP_TARGET_TYPE *t);

// The test's settings block of the IP profile (left as it is without a profile), then the target
// by the destination index, the block's first byte (no entry without a profile).
template <typename SETTINGS, std::size_t N>
void test_ip_settings_load(TEST_CTX_TYPE &ctx, SETTINGS *settings, const uint8_t (IP_PROFILE_TYPE::*block)[N],
                           TEST_IP_TARGET_TYPE *t) {
  static_assert(sizeof(SETTINGS) == N);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip != nullptr) memcpy(settings, ip->*block, sizeof *settings);
  test_ip_target_load(ctx, t, ip != nullptr ? settings->bDestIndex : 0xFF);
}

// The start of an IP diagnostic once its target is loaded: the end record preset to a pass with
// error `preset`. A name is looked up (watched by the instance's timer `lookup_timer` for
// `lookup_s` seconds, its timeout as well): true, the caller awaits the answer. For an address its
// IP mode goes to the menu, and false: the caller runs the program now; so it does without a
// destination, the program then ends with its status for a missing IP mode.
bool test_ip_diag_begin(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, uint8_t preset, uint16_t lookup_timer,
                        uint8_t lookup_s);
// dnslookup's answer while the test awaits it: nothing more for a dropped one, `unresolved` without
// a usable address, `run` once the destination is chosen.
void test_ip_lookup_answered(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, void (*unresolved)(TEST_CTX_TYPE &ctx),
                             void (*run)(TEST_CTX_TYPE &ctx));

// ---- the message in hand ----
uint16_t test_msg_type(TEST_CTX_TYPE &ctx);
// The u16 event of a MSG_CE_TEST_COMMON; 0xFFFF for other messages.
uint16_t test_ce_event(TEST_CTX_TYPE &ctx);
bool test_cc_event(TEST_CTX_TYPE &ctx, uint8_t event);
// A stop request or a failure of the test's service.
bool test_stop_or_failure(TEST_CTX_TYPE &ctx);
// The expiry of the instance's timer with that id while it runs (it no longer runs then).
bool test_timer_expired(TEST_CTX_TYPE &ctx, uint16_t id);
// The event's body holds `needed` bytes; a shorter one is logged and to be dropped.
bool test_ce_long_enough(TEST_CTX_TYPE &ctx, uint16_t needed);
