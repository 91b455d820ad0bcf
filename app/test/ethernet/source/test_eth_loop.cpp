// The Ethernet loop test. It brings up its own line (internal service 18, or 19 for the IPv6
// change-over) unless the loop runs on the test's first service, has hal_ctrl switch the data path
// to the loop interface, commands the loop program and reports its counters each second; a stop
// unwinds the same steps in reverse order. Every wait on a peer is guarded, and a guard that runs
// out still unwinds what is up (the data path, the internal service) before the test ends.
#include "test/ethernet/source/test_eth_loop.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/process_table.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/source/test_eth_port_peer.h"

namespace {

// States of the line machine; the values index a1tStates, and the handlers of states 5 to 7 only
// log.
enum : uint32_t {
  ETH_LOOP_STATE_IDLE = 0,
  ETH_LOOP_STATE_STARTING_SV_INTERN_ETH_LOOP = 1,
  ETH_LOOP_STATE_DATAPATH_ENABLE = 2,
  ETH_LOOP_STATE_RUNNING = 3,
  ETH_LOOP_STATE_STOPPING = 4,
  ETH_LOOP_STATE_REMOTE_STARTING = 5,
  ETH_LOOP_STATE_REMOTE_RUNNING = 6,
  ETH_LOOP_STATE_REMOTE_STOPPING = 7,
  ETH_LOOP_STATE_DATAPATH_DISABLE = 8,
  ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP = 9,
  ETH_LOOP_NOF_STATES = 10,
};

// Internal service slots: 18 carries the IPv4 line and yields the IPv6 address, 19 carries the
// IPv6 line after the change-over.
constexpr uint8_t SVC_LOOP = 18, SVC_LOOP_V6 = 19;
// End-record error codes: 40 for a guard that ran out, 1 for a service or interface failure.
constexpr uint8_t ERR_GUARD = 40, ERR_SERVICE = 1;
constexpr uint8_t RECORD_COUNTERS = 49, RECORD_ADDRESSES = 76;
constexpr uint8_t EVENT_DATA_PATH = 1, EVENT_DATA_PATH_DONE = 2;
// Timer tags and their durations.
constexpr uint16_t TIMER_START = 2, TIMER_SVC_STOP = 3, TIMER_CHANGE_OVER = 4, TIMER_PEER = 5;
// Guard lengths in seconds: the start guard is 5 s for layers 0 and 1, 25 s for an IPv4 layer and
// 45 s for IPv6.
constexpr uint32_t GUARD_SHORT_S = 5, GUARD_V4_S = 25, GUARD_V6_S = 45, GUARD_STOP_S = 10, GUARD_PEER_S = 10;
constexpr uint8_t LAYER_NO_IP_LAST = 1, LAYER_MAX = 3;
constexpr std::size_t HAL_MODE_AT = 44, HAL_IPC_AT = 48;  // in hal_ctrl's answer
constexpr std::size_t INFO_INSTANCE_AT = 1953;
// hal_ctrl's answer must reach the end of its 4-byte IPC word at message byte 48; the header size
// is taken off because the check is on the body length.
constexpr uint16_t HAL_ANSWER_BODY = HAL_IPC_AT + 4 - LX_MSG_HEADER_SIZE;

// ETH_LOOP_SETTINGS_TYPE: IP-profile bytes 414..440.
struct ETH_LOOP_SETTINGS_TYPE {
  uint8_t bOption;
  uint8_t bLayer;
  uint8_t abVlan[8];
  uint8_t bByte10;
  IP_ADDR_NUMB_TYPE tIpv4;
  uint8_t bAddressMode;
  uint8_t abUnused16[3];
  uint8_t bIpVersion;
  uint8_t abUnused20[7];
};
static_assert(sizeof(ETH_LOOP_SETTINGS_TYPE) == 27);
RECORD_OFFSET(ETH_LOOP_SETTINGS_TYPE, tIpv4, 11);
RECORD_OFFSET(ETH_LOOP_SETTINGS_TYPE, bIpVersion, 19);

// The own address record of record 76 (record bytes from message byte 16).
struct ETH_LOOP_ADDRESS_TYPE {
  uint8_t bLayer;               // 0
  uint8_t abMac[6];             // 1
  uint8_t bVlanValid;           // 7
  uint8_t abVlan[8];            // 8
  uint8_t bByte10;              // 16
  uint8_t bIpv4Present;         // 17
  IP_ADDR_NUMB_TYPE tIpv4;      // 18
  uint8_t bIpv6Present;         // 22
  IPV6_ADDR_NUMB_TYPE tIpv6;    // 23
  uint8_t bNetmaskValid;        // 39
  IP_ADDR_NUMB_TYPE tNetmask;   // 40
  uint8_t bGatewayValid;        // 44
  IP_ADDR_NUMB_TYPE tGateway;   // 45
  uint8_t abPeer[50];           // 49 no peer address
};
static_assert(sizeof(ETH_LOOP_ADDRESS_TYPE) == ETH_LOOP_RECORD_76_SIZE);
RECORD_OFFSET(ETH_LOOP_ADDRESS_TYPE, bIpv6Present, 22);
RECORD_OFFSET(ETH_LOOP_ADDRESS_TYPE, bNetmaskValid, 39);
RECORD_OFFSET(ETH_LOOP_ADDRESS_TYPE, tGateway, 45);

// The loop command's record (message bytes 17..90).
struct ETH_LOOP_CMD_TYPE {
  char acIfName[20];            // 17
  uint8_t bLayerCode;           // 37
  uint8_t bOption;              // 38
  uint8_t abMac[6];             // 39
  uint8_t abZero45[6];          // 45
  uint8_t abVlan[8];            // 51
  uint8_t bByte10;              // 59
  be32 dwIpVersion;             // 60
  IP_ADDR_NUMB_TYPE tIpv4;      // 64
  IPV6_ADDR_NUMB_TYPE tIpv6;    // 68
  uint8_t abZero84[3];          // 84
  be32 dwLoopMode;              // 87
};
static_assert(sizeof(ETH_LOOP_CMD_TYPE) == ETH_LOOP_CMD_SIZE);
RECORD_OFFSET(ETH_LOOP_CMD_TYPE, dwLoopMode, 70);

// ETH_LOOP_TEST_TYPE: the working record at the start of the type area.
struct ETH_LOOP_TEST_TYPE {
  // Copy of the IP profile's loop block taken in state 0; tIpv4 is replaced by the line's address
  // when bAddressMode is 1.
  ETH_LOOP_SETTINGS_TYPE tSettings;
  // Counters and times folded by eth_loop_update_statistics and sent as record 49.
  ETH_LOOP_STATS_TYPE tStats;
  uint8_t abOwnMac[6];
  IPV6_ADDR_NUMB_TYPE tIpv6;
  char acIfName[16];            // the data path's and the CPU interface's (checked)
  // The first service's address block, or later the internal service's line record; cpu_settings
  // reads the own IPv4 from its byte 6.
  uint8_t abAddressBlock[VL_IP_INFO_IF_HEADER_SIZE];
  uint8_t bLayer;
  // Set while an internal service is up or being started; stop_internal_service uses them to pick
  // the one to deactivate, 18 first.
  uint8_t boSv18Running;
  uint8_t boSv19Running;
  // The loop program's IPC id comes from hal_ctrl's data-path answer; until it is known end_test
  // closes no queue.
  uint8_t boLoopIpcKnown;
  uint8_t bLoopIpcId;
  uint32_t dwLoopMode;
  IP_ADDR_NUMB_TYPE tNetmask;
  IP_ADDR_NUMB_TYPE tGateway;
};
// One working record per instance, kept by the module (the record holds 64-bit counters, which the
// byte-laid type area would misalign).
ETH_LOOP_TEST_TYPE a1tLoop[TEST_NOF_INSTANCES];

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
// Working record chosen by test id modulo TEST_NOF_INSTANCES; state 0 zeroes it at the start of
// each run.
ETH_LOOP_TEST_TYPE &area(TEST_CTX_TYPE &ctx) { return a1tLoop[inst(ctx).bTestId % TEST_NOF_INSTANCES]; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint8_t event(TEST_CTX_TYPE &ctx) { return msg(ctx)->abBody[0]; }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
const uint8_t *info_a(TEST_CTX_TYPE &ctx) { return reinterpret_cast<const uint8_t *>(&inst(ctx).tServiceInfoA); }
const uint8_t *msg_union(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)) + TEST_CC_UNION_AT; }

void loop_log(unsigned line, const char *handler, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The text is formatted first so the log line can carry the caller's line number and handler name
// in front of it; vsnprintf cuts overlong text at ERROR_REPORT_BUFSIZE.
void loop_log(unsigned line, const char *handler, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
               LOG_RED "TEST LOOP %d %s:" LOG_COL(60) "%s" LOG_RESET, line, handler, text);
}
#define LOOP_LOG(...) loop_log(__LINE__, __func__, __VA_ARGS__)

bool cc(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && event(ctx) == ev; }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED); }

// MSG_CC_COMMON_INFO event 0 is ignored silently, its other events are logged; true when the
// message was one.
bool cc_info(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  if (type(ctx) != MSG_CC_COMMON_INFO) return false;
  if (event(ctx) != TEST_INFO_EV_RATES) loop_log(line, handler, "ignore Event %d (MSG_CC_COMMON_INFO)", event(ctx));
  return true;
}

void log_unhandled(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  if (type(ctx) == MSG_CC_COMMON) {
    loop_log(line, handler, "unhandled CC_COMMON_EVENT < %d >", event(ctx));
  } else {
    loop_log(line, handler, "unhandled message type < %d >", type(ctx));
  }
}

// Asks the service controller to act on an internal service: the slot goes in bSvcId and the event
// says activate or deactivate.
void service_request(TEST_CTX_TYPE &ctx, uint8_t ev, uint8_t slot) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = slot;
  c.bTestId = inst(ctx).bTestId;
  send_cc_common(ev, IPC_SV_CTRL, &c);
}

// The end goes to the menu before the loop program's queue is closed, and the return to state 0
// lets the next message start a new run.
void end_test(TEST_CTX_TYPE &ctx) {
  send_msg_mc_test_end(ctx);
  if (area(ctx).boLoopIpcKnown) close_snd_msg_queue(area(ctx).bLoopIpcId);
  go(ctx, ETH_LOOP_STATE_IDLE);
}

// Only marks the end record failed with the given code; it does not end the test, so callers still
// unwind or call end_test.
void fail(TEST_CTX_TYPE &ctx, uint8_t code) {
  inst(ctx).tEndRecord.bResult = 0;
  inst(ctx).tEndRecord.bError = code;
}

// Stops the internal service that runs (18 first) and waits for it under the guard; false when
// none runs.
bool stop_internal_service(TEST_CTX_TYPE &ctx, uint16_t timer, uint32_t seconds) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  if (a.boSv18Running) {
    service_request(ctx, TEST_EV_DEACTIVATE, SVC_LOOP);
  } else if (a.boSv19Running) {
    service_request(ctx, TEST_EV_DEACTIVATE, SVC_LOOP_V6);
  } else {
    return false;
  }
  start_test_ctrl_timer(ctx, timer, seconds);
  return true;
}

// Asks hal_ctrl to switch the data path on (1) or off (0): the record holds the flag big-endian at
// byte 0, the 16-byte interface name at byte 4 and an instance number from the first service's
// info at byte 24. Each call arms the peer guard and enters the matching wait state.
void data_path(TEST_CTX_TYPE &ctx, uint32_t on) {
  uint8_t rec[TEST_HAL_RECORD_SIZE] = {};
  put_be32(rec, on);
  memcpy(rec + 4, area(ctx).acIfName, sizeof area(ctx).acIfName);
  put_be32(rec + 24, info_a(ctx)[INFO_INSTANCE_AT]);
  send_msg_cc_test_common_to_hal_ctrl(ctx, EVENT_DATA_PATH, rec);
  start_test_ctrl_timer(ctx, TIMER_PEER, GUARD_PEER_S);
  go(ctx, on != 0 ? ETH_LOOP_STATE_DATAPATH_ENABLE : ETH_LOOP_STATE_DATAPATH_DISABLE);
}

// A guard ran out: code 40, and what is up is taken down before the end.
void guard_expired(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  loop_log(line, handler, "guard timer ran out in state %u", adt_sm_get_state_id(&inst(ctx).ptTypeSm));
  fail(ctx, ERR_GUARD);
  // In the stopping state the data path is taken down first; its disable state then stops the
  // internal service.
  const uint32_t state = adt_sm_get_state_id(&inst(ctx).ptTypeSm);
  if (state == ETH_LOOP_STATE_STOPPING) {
    data_path(ctx, 0);
    return;
  }
  // In every other state the running internal service, if any, is stopped under a 5 s guard; with
  // none the test ends at once.
  if (stop_internal_service(ctx, TIMER_SVC_STOP, GUARD_SHORT_S)) {
    go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
    return;
  }
  end_test(ctx);
}

// A guard's expiry (one not running is stale and ignored), or else the message is logged unhandled.
void guard_or_unhandled(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  // started_test_ctrl_timer is false for an expiry whose guard was already stopped, and that
  // expiry is dropped without a log.
  if (type(ctx) == MSG_EXPIRY) {
    if (started_test_ctrl_timer(ctx)) guard_expired(ctx, handler, line);
    return;
  }
  log_unhandled(ctx, handler, line);
}

// The interface of a line record's name field; false (logged) when the name is unusable.
bool take_interface(TEST_CTX_TYPE &ctx, const char *field) {
  // The name is checked into a zeroed 16-byte buffer first, so acIfName changes only when the name
  // is usable.
  char name[16] = {};
  if (!eth_interface_name(field, VL_IP_IF_NAME_SIZE, name)) {
    LOOP_LOG("unusable interface name of the line, the loop is not started");
    return false;
  }
  memcpy(area(ctx).acIfName, name, sizeof name);
  return true;
}

// Settings for the CPU interface's MAC swap: the own IPv4 copied from address block byte 6 and
// whether loop mode is on.
TEST_ETH_PORT_SETTINGS_TYPE cpu_settings(TEST_CTX_TYPE &ctx, bool loop) {
  TEST_ETH_PORT_SETTINGS_TYPE s{};
  memcpy(&s.tOwnIp, area(ctx).abAddressBlock + 6, sizeof s.tOwnIp);
  s.boLoop = loop ? 1 : 0;
  return s;
}

// Builds record 76, the test's own addresses, from the working record; IP addresses go in only for
// layers 2 and 3, as IPv4 or IPv6 by the profile's version.
void send_record_76(TEST_CTX_TYPE &ctx) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  ETH_LOOP_ADDRESS_TYPE r{};
  r.bLayer = a.bLayer;
  memcpy(r.abMac, info_a(ctx), sizeof r.abMac);
  memcpy(r.abVlan, a.tSettings.abVlan, sizeof r.abVlan);
  r.bByte10 = a.tSettings.bByte10;
  if (a.bLayer > LAYER_NO_IP_LAST && a.bLayer <= LAYER_MAX) {
    if (a.tSettings.bIpVersion == 0) {
      r.bIpv4Present = 1;
      r.tIpv4 = a.tSettings.tIpv4;
    } else {
      r.bIpv6Present = 1;
      r.tIpv6 = a.tIpv6;
    }
  }
  r.tNetmask = a.tNetmask;
  r.tGateway = a.tGateway;
  // The valid flags as the Ethernet tests' address records have them.
  const auto nonzero = [](const IP_ADDR_NUMB_TYPE &x) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&x);
    return (b[0] | b[1] | b[2] | b[3]) != 0;
  };
  // A layer above 3 is logged and all valid flags stay 0, as they do at layer 0; from layer 1 the
  // VLAN flag follows the first VLAN byte, and layers 2 and 3 also set the netmask flag (only with
  // IPv4) and the gateway flag when nonzero.
  if (r.bLayer > LAYER_MAX) {
    LOOP_LOG("TEST %s %d: unknown layer <%d>", "LOOP", __LINE__, r.bLayer);
  } else if (r.bLayer > 0) {
    r.bVlanValid = r.abVlan[0] != 0 ? 1 : 0;
    if (r.bLayer > LAYER_NO_IP_LAST) {
      r.bNetmaskValid = nonzero(r.tNetmask) && r.bIpv4Present != 0 ? 1 : 0;
      r.bGatewayValid = nonzero(r.tGateway) ? 1 : 0;
    }
  }
  uint8_t out[ETH_LOOP_RECORD_76_SIZE];
  memcpy(out, &r, sizeof out);
  // The two VLAN words and the eight IPv6 words little-endian for the menu.
  std::swap(out[9], out[10]);
  std::swap(out[13], out[14]);
  // Word w of the IPv6 address sits at bytes 23+2w and 24+2w, so w from 0 to 7 swaps 23/24 up to
  // 37/38, the last bytes before bNetmaskValid at 39.
  for (std::size_t w = 0; w < 8; ++w) std::swap(out[23 + 2 * w], out[24 + 2 * w]);
  send_msg_mc_test_with_union(ctx, RECORD_ADDRESSES, out, sizeof out);
}

// Record 76 goes to the menu before the data path is asked for, once the interface is known.
void eth_loop_start_datapath(TEST_CTX_TYPE &ctx) {
  send_record_76(ctx);
  data_path(ctx, 1);
}

// Sends the loop request to the loop program's queue. Layer code 0 sends only the interface name
// and loop mode, the form used to stop the loop; any other code also carries the MAC, VLAN and IP
// settings.
void send_loop_command(TEST_CTX_TYPE &ctx, uint8_t layer_code) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  ETH_LOOP_CMD_TYPE c{};
  memcpy(c.acIfName, a.acIfName, sizeof a.acIfName);
  c.dwLoopMode.set(a.dwLoopMode);
  if (layer_code != 0) {
    c.bLayerCode = layer_code;
    c.bOption = a.tSettings.bOption == 1 || a.bLayer == 0 ? 1 : 0;
    memcpy(c.abMac, info_a(ctx), sizeof c.abMac);
    memcpy(c.abVlan, a.tSettings.abVlan, sizeof c.abVlan);
    c.bByte10 = a.tSettings.bByte10;
    c.dwIpVersion.set(a.tSettings.bIpVersion);
    c.tIpv4 = a.tSettings.tIpv4;
    c.tIpv6 = a.tIpv6;
  }
  // The body is the 2-byte big-endian event followed by the record; when no message can be created
  // nothing is sent and nothing is reported.
  LX_MSG_TYPE *m = create_msg(MSG_CE_TEST_COMMON, 2 + sizeof c);
  if (m == nullptr) return;
  m->tCtrl = LX_MSG_CTRL_TYPE{};
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bTestId;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->tCtrl.eReceiver = a.bLoopIpcId;
  put_be16(m->abBody, EVENT_CE_TEST_ETH_LOOP_REQ);
  memcpy(&m->abBody[2], &c, sizeof c);
  // On a failed send the message is still held here and is released.
  if (__snd_msg(a.bLoopIpcId, &m, 1) < 0) release_msg(&m);
}

// Wall-clock microseconds; eth_loop_update_statistics measures the reported stamps against the
// start time taken from here.
uint64_t now_us() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// A counter report folded in and record 49 sent; false (logged) for a report too short.
bool counter_report(TEST_CTX_TYPE &ctx, const char *handler, unsigned line) {
  // The body needs the 2-byte event plus ETH_LOOP_IND_SIZE bytes; from message byte 17 come three
  // big-endian 64-bit values: frames, bytes and a microsecond stamp.
  if (msg_body_length(msg(ctx)) < 2 + ETH_LOOP_IND_SIZE) {
    loop_log(line, handler, "counter report of %u bytes, dropped", msg_body_length(msg(ctx)));
    return false;
  }
  const uint8_t *d = msg_bytes(msg(ctx)) + 17;
  ETH_LOOP_STATS_TYPE &s = area(ctx).tStats;
  eth_loop_update_statistics(&s, get_be64(d), get_be64(d + 8), get_be64(d + 16));
  uint8_t out[ETH_LOOP_RECORD_49_SIZE];
  eth_loop_record_49(s, out);
  send_msg_mc_test_with_union(ctx, RECORD_COUNTERS, out, sizeof out);
  // dwRecordsSent tells eth_loop_update_statistics whether any record went out before a stop.
  ++s.dwRecordsSent;
  return true;
}

// A body shorter than the 2-byte event gives event 0 instead of reading past the body.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0; }

// ---- the states ----

void eth_loop_state_idle(TEST_CTX_TYPE &ctx) {
  // Any message reaching state 0 starts a run; the handler does not look at the message type.
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  // Zeroing the working record clears flags, counters and the loop IPC id left from the previous
  // run.
  memset(&a, 0, sizeof a);
  TEST_END_RECORD_TYPE &e = inst(ctx).tEndRecord;
  e.bResult = 1;
  e.bError = 0;
  e.boNormalExited = 1;
  if (inst(ctx).boInternRequester) {
    // No process asks for a loop: a request from one ends at once rather than holding the instance.
    LOOP_LOG("loop requested by another process, not supported: the test ends");
    fail(ctx, 0);
    end_test(ctx);
    return;
  }
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  memcpy(a.abAddressBlock, &info, sizeof a.abAddressBlock);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip != nullptr) {
    memcpy(&a.tSettings, ip->abBlock12, sizeof a.tSettings);
  } else {
    LOOP_LOG("no IP profile selected, the loop settings are zero");
  }
  a.bLayer = a.tSettings.bLayer;
  // The loop brings up its own internal service for layers 2 and above, when the test has no line
  // info, or in SHDSL mode; otherwise it loops on the first service's interface, its second name
  // when that service is IPv6.
  const bool own_line = a.bLayer > LAYER_NO_IP_LAST || ptTest->dwLineInfo == 0 || shdsl_mode_is_configured();
  if (own_line) {
    // Marked running before the answer so that a stop or expiry in the starting state deactivates
    // slot 18.
    a.boSv18Running = 1;
    service_request(ctx, TEST_EV_ACTIVATE, SVC_LOOP);
    if (a.bLayer <= LAYER_NO_IP_LAST) {
      start_test_ctrl_timer(ctx, TIMER_START, GUARD_SHORT_S);
    } else if (a.tSettings.bIpVersion == 1) {
      start_test_ctrl_timer(ctx, TIMER_START, GUARD_V6_S);
    } else {
      // A static address (or a layer above 3) is guarded as the address taken from the line is.
      start_test_ctrl_timer(ctx, TIMER_START, GUARD_V4_S);
    }
    go(ctx, ETH_LOOP_STATE_STARTING_SV_INTERN_ETH_LOOP);
    return;
  }
  if (!take_interface(ctx, info.bIpVersion != 0 ? info.acIfName2 : info.acIfName)) {
    fail(ctx, ERR_SERVICE);
    end_test(ctx);
    return;
  }
  eth_loop_start_datapath(ctx);
}

void eth_loop_state_starting_sv_intern_eth_loop(TEST_CTX_TYPE &ctx) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  if (cc_info(ctx, __func__, __LINE__)) return;
  if (type(ctx) == MSG_EXPIRY) {
    // Any expiry addressed to the instance.
    LOOP_LOG("internal service not active in time");
    fail(ctx, ERR_GUARD);
    if (stop_internal_service(ctx, TIMER_SVC_STOP, GUARD_SHORT_S)) {
      go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
      return;
    }
    end_test(ctx);
    return;
  }
  if (type(ctx) != MSG_CC_COMMON) {
    log_unhandled(ctx, __func__, __LINE__);
    return;
  }
  // bSvcId tells which internal service answered; the line record is read from the message's union
  // area.
  const uint8_t slot = msg(ctx)->tCtrl.bSvcId;
  const VL_IP_INFO_TYPE &line = *reinterpret_cast<const VL_IP_INFO_TYPE *>(msg_union(ctx));
  switch (event(ctx)) {
    case TEST_EV_ACTIVATED:
      if (slot == SVC_LOOP && line.bIpVersion == 0) {
        stop_test_ctrl_timer(ctx);
        if (!take_interface(ctx, line.acIfName)) {
          fail(ctx, ERR_SERVICE);
          stop_internal_service(ctx, TIMER_SVC_STOP, GUARD_SHORT_S);
          go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
          return;
        }
        memcpy(a.abAddressBlock, &line, sizeof a.abAddressBlock);
        // With address mode 1 the loop takes address, netmask and gateway from the line instead of
        // the profile.
        if (a.tSettings.bAddressMode == 1) {
          a.tSettings.tIpv4 = line.tIpAddr;
          a.tNetmask = line.tNetmask;
          a.tGateway = line.tGateway;
        }
        eth_loop_start_datapath(ctx);
      } else if (slot == SVC_LOOP && line.bIpVersion == 1) {
        stop_test_ctrl_timer(ctx);
        memcpy(a.abAddressBlock, &line, sizeof a.abAddressBlock);
        memcpy(&a.tIpv6, &line.a1tIpv6Addr[0], sizeof a.tIpv6);
        service_request(ctx, TEST_EV_DEACTIVATE, SVC_LOOP);
        start_test_ctrl_timer(ctx, TIMER_CHANGE_OVER, GUARD_STOP_S);
      } else if (slot == SVC_LOOP) {
        LOOP_LOG("unsupported IP version or mode < %d >", line.bIpVersion);
      } else if (slot == SVC_LOOP_V6) {
        stop_test_ctrl_timer(ctx);
        if (!take_interface(ctx, line.acIfName2)) {
          fail(ctx, ERR_SERVICE);
          stop_internal_service(ctx, TIMER_SVC_STOP, GUARD_SHORT_S);
          go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
          return;
        }
        eth_loop_start_datapath(ctx);
      }
      return;
    // Only slot 18's deactivation is the change-over; boSv19Running is set with the request so a
    // later stop or failure targets slot 19.
    case TEST_EV_DEACTIVATED:
      if (slot != SVC_LOOP) return;
      stop_test_ctrl_timer(ctx);
      a.boSv18Running = 0;
      service_request(ctx, TEST_EV_ACTIVATE, SVC_LOOP_V6);
      a.boSv19Running = 1;
      start_test_ctrl_timer(ctx, TIMER_START, GUARD_SHORT_S);
      return;
    case TEST_EV_STOP:
      stop_test_ctrl_timer(ctx);
      // A stop while starting takes down the running service under the 10 s guard; with none
      // running the test ends at once.
      if (!stop_internal_service(ctx, TIMER_CHANGE_OVER, GUARD_STOP_S)) {
        end_test(ctx);
        return;
      }
      go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
      return;
    case TEST_EV_FAILED:
      // Failures of other slots are ignored; a failure of 18 or 19 records error 1 and deactivates
      // the failed slot.
      if (slot != SVC_LOOP && slot != SVC_LOOP_V6) return;
      stop_test_ctrl_timer(ctx);
      inst(ctx).tEndRecord.bError = ERR_SERVICE;
      start_test_ctrl_timer(ctx, TIMER_SVC_STOP, GUARD_SHORT_S);
      service_request(ctx, TEST_EV_DEACTIVATE, slot);
      go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
      return;
    default:
      log_unhandled(ctx, __func__, __LINE__);
      return;
  }
}

void eth_loop_state_datapath_enable(TEST_CTX_TYPE &ctx) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  if (cc_info(ctx, __func__, __LINE__)) return;
  if (type(ctx) == MSG_CC_TEST_COMMON) {
    if (event(ctx) != EVENT_DATA_PATH_DONE) {
      LOOP_LOG("unhandled CC_TEST_EVENT < %d >", event(ctx));
      return;
    }
    if (msg_body_length(msg(ctx)) < HAL_ANSWER_BODY) {
      LOOP_LOG("data-path answer of %u bytes, dropped", msg_body_length(msg(ctx)));
      return;
    }
    const uint32_t ipc = get_be32(msg_bytes(msg(ctx)) + HAL_IPC_AT);
    // An out-of-range IPC id is dropped and the guard keeps running, so a bad answer ends as a
    // guard expiry.
    if (ipc >= NOF_IPC_IDS) {
      LOOP_LOG("data-path answer names loop program < %u >, dropped", ipc);
      return;
    }
    stop_test_ctrl_timer(ctx);
    a.bLoopIpcId = static_cast<uint8_t>(ipc);
    a.boLoopIpcKnown = 1;
    a.dwLoopMode = get_be32(msg_bytes(msg(ctx)) + HAL_MODE_AT);
    // The CPU interface's MAC addresses are swapped for the loop, with loop mode on when
    // xmd725_sfp_available() is true or the layer is 0.
    test_func_swap_mac_addresses_at_cpu_interface(ctx, false, a.acIfName,
                                                  cpu_settings(ctx, xmd725_sfp_available() || a.bLayer == 0));
    // A stop that came while waiting for hal_ctrl was only noted; it is acted on now by switching
    // the data path off without commanding the loop.
    if (a.tStats.boStopRequested) {
      data_path(ctx, 0);
      return;
    }
    // The layer code is the layer plus one (layer 0 gives 1, layer 3 gives 4); a layer above 3
    // sends code 0.
    send_loop_command(ctx, a.bLayer <= LAYER_MAX ? static_cast<uint8_t>(a.bLayer + 1) : 0);
    // Start and previous time are set after the command, so the first report's elapsed time and
    // rate count from here.
    a.tStats.qwStartTime = now_us();
    a.tStats.qwPrevTime = a.tStats.qwStartTime;
    go(ctx, ETH_LOOP_STATE_RUNNING);
    return;
  }
  if (stop_or_failure(ctx)) {
    a.tStats.boStopRequested = 1;
    return;
  }
  guard_or_unhandled(ctx, __func__, __LINE__);
}

// Each loop report is folded in and sent as record 49; a stop or failure sends the stop form of
// the command and waits under the peer guard for a final report.
void eth_loop_state_running(TEST_CTX_TYPE &ctx) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  if (cc_info(ctx, __func__, __LINE__)) return;
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (ce_event(ctx) != EVENT_CE_TEST_ETH_LOOP_IND) {
      LOOP_LOG("unhandled CC_TEST_EVENT < %d >", ce_event(ctx));
      return;
    }
    counter_report(ctx, __func__, __LINE__);
    return;
  }
  if (stop_or_failure(ctx)) {
    a.tStats.boStopRequested = 1;
    send_loop_command(ctx, 0);
    start_test_ctrl_timer(ctx, TIMER_PEER, GUARD_PEER_S);
    go(ctx, ETH_LOOP_STATE_STOPPING);
    return;
  }
  guard_or_unhandled(ctx, __func__, __LINE__);
}

// The final counter report after the stop form ends the loop; only a full report stops the guard
// and takes the data path down, and further stops are ignored.
void eth_loop_state_stopping(TEST_CTX_TYPE &ctx) {
  if (cc_info(ctx, __func__, __LINE__)) return;
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (ce_event(ctx) != EVENT_CE_TEST_ETH_LOOP_IND) {
      LOOP_LOG("unhandled CE_TEST_EVENT < %d >", ce_event(ctx));
      return;
    }
    if (!counter_report(ctx, __func__, __LINE__)) return;
    stop_test_ctrl_timer(ctx);
    data_path(ctx, 0);
    return;
  }
  if (stop_or_failure(ctx)) return;
  guard_or_unhandled(ctx, __func__, __LINE__);
}

// Not reached: a loop requested by another process ends in state 0.
void eth_loop_state_remote_starting(TEST_CTX_TYPE &ctx) { LOOP_LOG("unhandled message type < %d >", type(ctx)); }
void eth_loop_state_remote_running(TEST_CTX_TYPE &ctx) { LOOP_LOG("unhandled message type < %d >", type(ctx)); }
void eth_loop_state_remote_stopping(TEST_CTX_TYPE &ctx) {
  LOOP_LOG("unhandled message type < %d > bEvent < %d >", type(ctx), event(ctx));
}

// Once hal_ctrl confirms the data path is off, the MAC swap is undone with loop mode off and the
// internal service, if any, is stopped.
void eth_loop_state_datapath_disable(TEST_CTX_TYPE &ctx) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  if (cc_info(ctx, __func__, __LINE__)) return;
  if (type(ctx) == MSG_CC_TEST_COMMON) {
    if (event(ctx) != EVENT_DATA_PATH_DONE) {
      LOOP_LOG("unhandled CC_TEST_EVENT < %d >", event(ctx));
      return;
    }
    stop_test_ctrl_timer(ctx);
    test_func_swap_mac_addresses_at_cpu_interface(ctx, false, a.acIfName, cpu_settings(ctx, false));
    if (stop_internal_service(ctx, TIMER_SVC_STOP, GUARD_SHORT_S)) {
      go(ctx, ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP);
      return;
    }
    end_test(ctx);
    return;
  }
  if (stop_or_failure(ctx)) return;
  guard_or_unhandled(ctx, __func__, __LINE__);
}

// Any deactivation ends the test whatever slot it names; an expiry here ends it with error 40 and
// nothing further to unwind.
void eth_loop_state_end_awaiting_sv_intern_eth_loop(TEST_CTX_TYPE &ctx) {
  ETH_LOOP_TEST_TYPE &a = area(ctx);
  if (cc_info(ctx, __func__, __LINE__)) return;
  if (type(ctx) == MSG_EXPIRY) {
    LOOP_LOG("internal service not stopped in time");
    fail(ctx, ERR_GUARD);
    end_test(ctx);
    return;
  }
  if (type(ctx) != MSG_CC_COMMON) {
    log_unhandled(ctx, __func__, __LINE__);
    return;
  }
  switch (event(ctx)) {
    case TEST_EV_DEACTIVATED: {
      const uint8_t slot = msg(ctx)->tCtrl.bSvcId;
      if (slot == SVC_LOOP) a.boSv18Running = 0;
      if (slot == SVC_LOOP_V6) a.boSv19Running = 0;
      stop_test_ctrl_timer(ctx);
      end_test(ctx);
      return;
    }
    case 1:
    case TEST_EV_STOP:
    case TEST_EV_ACTIVATE:
    case TEST_EV_ACTIVATED:
    case TEST_EV_DEACTIVATE:
    case TEST_EV_FAILED:
    case 12:
    case 17:
      return;
    default:
      log_unhandled(ctx, __func__, __LINE__);
      return;
  }
}

const ADT_SM_STATE_DEF_TYPE a1tStates[ETH_LOOP_NOF_STATES] = {
    LINE_STATE_DEF(ETH_LOOP_STATE_IDLE, eth_loop_state_idle),
    LINE_STATE_DEF(ETH_LOOP_STATE_STARTING_SV_INTERN_ETH_LOOP, eth_loop_state_starting_sv_intern_eth_loop),
    LINE_STATE_DEF(ETH_LOOP_STATE_DATAPATH_ENABLE, eth_loop_state_datapath_enable),
    LINE_STATE_DEF(ETH_LOOP_STATE_RUNNING, eth_loop_state_running),
    LINE_STATE_DEF(ETH_LOOP_STATE_STOPPING, eth_loop_state_stopping),
    LINE_STATE_DEF(ETH_LOOP_STATE_REMOTE_STARTING, eth_loop_state_remote_starting),
    LINE_STATE_DEF(ETH_LOOP_STATE_REMOTE_RUNNING, eth_loop_state_remote_running),
    LINE_STATE_DEF(ETH_LOOP_STATE_REMOTE_STOPPING, eth_loop_state_remote_stopping),
    LINE_STATE_DEF(ETH_LOOP_STATE_DATAPATH_DISABLE, eth_loop_state_datapath_disable),
    LINE_STATE_DEF(ETH_LOOP_STATE_END_AWAITING_SV_INTERN_ETH_LOOP, eth_loop_state_end_awaiting_sv_intern_eth_loop),
};

// Splits seconds into hours, minutes and seconds: 3725 s gives 1 h, 2 min, 5 s; hours are cut to
// 16 bits.
void set_elapsed(ETH_LOOP_STATS_TYPE *s, uint64_t elapsed) {
  s->tElapsed.wHours.set(static_cast<uint16_t>(elapsed / 3600));
  s->tElapsed.bMinutes = static_cast<uint8_t>(elapsed % 3600 / 60);
  s->tElapsed.bSeconds = static_cast<uint8_t>(elapsed % 60);
}

}  // namespace

// Folds one report into the counters; elapsed is whole seconds from qwStartTime to the report's
// stamp, and a stamp of 0 leaves the shown elapsed time as it was.
void eth_loop_update_statistics(ETH_LOOP_STATS_TYPE *s, uint64_t frames, uint64_t bytes, uint64_t stamp) {
  // A stamp before the loop's start counts as no time at all rather than as a wrapped one.
  const uint64_t elapsed = stamp >= s->qwStartTime ? (stamp - s->qwStartTime) / 1000000 : 0;
  // After a stop, with no record sent yet the totals are zeroed; otherwise the current rate is set
  // to the average, e.g. 120000 frames over 60 s gives 2000.
  if (s->boStopRequested) {
    if (s->dwRecordsSent == 0) {
      s->qwTotalFrames = 0;
      s->qwCurrentRate = 0;
      return;
    }
    if (stamp != 0) set_elapsed(s, elapsed);
    s->qwCurrentRate = s->qwAverageRate = elapsed != 0 ? s->qwTotalFrames / elapsed : 0;
    return;
  }
  s->qwTotalFrames = frames;
  if (stamp != 0) set_elapsed(s, elapsed);
  // Only the low 32 bits are compared, so a gap under about 4295 s still comes out right across a
  // wrap of the low word; qwPrevTime is updated even when dt is 0.
  const uint32_t dt = static_cast<uint32_t>(stamp) - static_cast<uint32_t>(s->qwPrevTime);
  s->qwPrevTime = stamp;
  if (dt == 0) {
    s->qwCurrentRate = 0;
    return;
  }
  // A report of zero frames leaves the rates, the line rate and the previous counters as they
  // were.
  if (frames == 0) return;
  // Counters that went back (the program restarted its count) give no negative rate.
  const uint64_t df = frames >= s->qwPrevFrames ? frames - s->qwPrevFrames : 0;
  const uint64_t db = bytes >= s->qwPrevBytes ? bytes - s->qwPrevBytes : 0;
  // Frames per second rounded to nearest: 2999 more frames in dt = 3000000 µs gives 999.67 + 0.5,
  // stored as 1000.
  s->qwCurrentRate = static_cast<uint64_t>(static_cast<float>(df * 1000000u) / static_cast<float>(dt) + 0.5f);
  const uint64_t byte_rate = db * 1000000u / dt;
  s->qwPrevFrames = frames;
  s->qwPrevBytes = bytes;
  // The line rate adds 20 bytes per frame to the byte rate before converting to bits: 64000 B/s at
  // 1000 frames/s gives (64000 + 20000) * 8 = 672000.
  convert_qword_to_prefix_style_bitrate((byte_rate + 20 * s->qwCurrentRate) * 8, &s->tLineRate);
  s->qwAverageRate = elapsed != 0 ? s->qwTotalFrames / elapsed : 0;
}

// Record 49 is little-endian: total, current and average frames at 0, 8 and 16, the rate prefix at
// 24, its mantissa at 25, seconds at 29, minutes at 30, hours at 31.
void eth_loop_record_49(const ETH_LOOP_STATS_TYPE &s, uint8_t out[ETH_LOOP_RECORD_49_SIZE]) {
  put_le64(out, s.qwTotalFrames);
  put_le64(out + 8, s.qwCurrentRate);
  put_le64(out + 16, s.qwAverageRate);
  out[24] = s.tLineRate.bPrefix;
  put_le32(out + 25, s.tLineRate.dwMantissa.get());
  out[29] = s.tElapsed.bSeconds;
  out[30] = s.tElapsed.bMinutes;
  put_le16(out + 31, s.tElapsed.wHours.get());
}

// Registers the ten states; the end record is preset in state 0 at the start of each run rather
// than here.
void reg_eth_loop_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, ETH_LOOP_NOF_STATES);
}
