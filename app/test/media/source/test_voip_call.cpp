/*
 * Runs the VoIP call test for one test instance, keeping its state in a record placed inside the
 * instance's type area. Engine events are dispatched through voip_call_handle_engine_event while
 * the call runs and through voip_call_handle_end_event while it ends. Each handler first checks
 * the call index and then turns the event into statistics updates and result records. RTP and MOS
 * info are paired per call, and whichever arrives second sends the results. Each call may own a
 * jitter-buffer emulator started through a control process; its start and end reports, the stop
 * requests and a guard timer drive the call's ending. voip_call_handle_voip_test_end closes
 * everything down, unless an end hook registered for the test type takes over.
 */
#include "test/media/source/test_voip_call.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/net/ipv6_func.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_voip_jitterbuffer.h"
#include "test/media/source/test_voip_profile.h"

// Logs at level 7 with the line number and function name, colored red, and the message aligned at
// column 60.
#define VOIP_CALL_LOG(fmt, ...) \
  error_report(7, 0, LOG_RED "CALL %4u %s:" LOG_COL(60) fmt LOG_RESET, static_cast<unsigned>(__LINE__), __func__, \
               ##__VA_ARGS__)

// The record may begin up to alignof - 1 bytes into the type area, because voip_call_area rounds
// its start up. The record plus that padding must therefore fit.
static_assert(sizeof(VOIP_CALL_DATA_TYPE) + alignof(VOIP_CALL_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

namespace {

// The message's bytes from byte 0 to the end of its body.
std::size_t message_size(const LX_MSG_TYPE *m) { return std::size_t{LX_MSG_HEADER_SIZE} + msg_body_length(m); }

// Values compared against the instance's eTestType.
constexpr uint32_t TYPE_CALL_OUT_AUTO = 19, TYPE_MULTI_CALL = 29;
constexpr std::size_t BODY_AT = VOIP_EV_BODY_AT;
// Byte of the selected access profile: 1 leaves the VoIP line's VLAN out while the access mode word is 0.
constexpr std::size_t ACCESS_NO_VLAN_AT = 25;
// The forwarded DTMF request: u16 digits at message bytes 18..19, engine call id at 20, call at 21.
constexpr std::size_t DTMF_DIGITS_AT = 18, DTMF_CALL_ID_AT = 20, DTMF_CALL_AT = 21;

// Binds a test type to a hook that voip_call_handle_voip_test_end calls first. A hook returning
// true takes over the end.
struct END_HOOK_TYPE {
  uint32_t dwType;
  VOIP_CALL_END_HOOK_FN fpHook;
};
// Four slots. Setting a type already present replaces its hook; once all four hold other types, a
// further set has no effect.
END_HOOK_TYPE g_end_hooks[4];

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
const uint8_t *body(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg) + BODY_AT; }
// The body length less its two leading bytes. A body shorter than 2 gives 0 instead of wrapping
// around to 65534 or 65535.
uint16_t body_length(TEST_CTX_TYPE &ctx) {
  const uint16_t n = msg_body_length(ctx.ptMsg);
  return n >= 2 ? static_cast<uint16_t>(n - 2) : 0;
}
bool suppressed(TEST_CTX_TYPE &ctx) { return voip_call_area(ctx).boRecordsSuppressed != 0; }
// Does no range check: callers pass an index from checked_index or from a loop bounded by the call
// count.
VOIP_CALL_INFO_TYPE &call(TEST_CTX_TYPE &ctx, uint8_t index) { return voip_call_area(ctx).a1tCall[index]; }

// The VoIP line's VLAN item, unless the access profile leaves it out while the access mode word is 0.
void line_vlan(TEST_CTX_TYPE &ctx, uint8_t out[VOIP_VLAN_SETTINGS]) {
  // Zeroed first, so that every early return means "no VLAN".
  std::memset(out, 0, VOIP_VLAN_SETTINGS);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  // The selection is the process's, the profile the instance copy's.
  const bool selected = conf_access_profile_selected(&test_process_conf()) && conf.bAccessProfileI < NOF_ACCESS_PROFILES;
  const uint8_t no_vlan =
      selected ? reinterpret_cast<const uint8_t *>(&conf.a1tAccessProfile[conf.bAccessProfileI])[ACCESS_NO_VLAN_AT] : 0;
  // Both conditions are needed: a line info word other than 0, or a byte other than 1, keeps the
  // VLAN.
  if (ptTest->dwLineInfo == 0 && no_vlan == 1) return;
  const VIRTUAL_PROFILE_TYPE *v = conf_vl_record(&conf, configured_voip_vl());
  // Without a VL record, out stays all zero.
  if (v != nullptr) std::memcpy(out, &v->tVlan, VOIP_VLAN_SETTINGS);
}

// Without a profile, the statistics get the no-threshold values and the engine call id 0. Without
// QoS settings, abQosSettings keeps whatever it held, which is zero after voip_call_init's memset.
// The VLAN mode is byte 0 and a big-endian word from bytes 1..2.
void fill_call(VOIP_CALL_INFO_TYPE &c, uint8_t index, const VOIP_PROFILE_TYPE *p, const uint8_t *qos,
               const uint8_t vlan[VOIP_VLAN_SETTINGS]) {
  using namespace voip_field;
  voip_stats_init(&c.tStats, p != nullptr ? voip_profile_u8(*p, MOS_THRESHOLD) : VOIP_NO_MOS_THRESHOLD,
                  p != nullptr ? voip_profile_u16(*p, JITTER_THRESHOLD) : VOIP_NO_THRESHOLD16,
                  p != nullptr ? voip_profile_u16(*p, LOSS_THRESHOLD) : VOIP_NO_THRESHOLD16);
  c.bEngineCallId = p != nullptr ? voip_profile_u8(*p, ENGINE_LINE) : 0;
  if (qos != nullptr) std::memcpy(c.abQosSettings, qos, VOIP_QOS_SETTINGS);
  std::memcpy(c.abVlan, vlan, VOIP_VLAN_SETTINGS);
  voip_qos_init(&c.tQos, c.abQosSettings, vlan[0], get_be16(vlan + 1));
  c.bCallIndex = index;
}

void send_engine(TEST_CTX_TYPE &ctx, uint16_t event, const uint8_t *data, uint16_t length) {
  send_msg_ce_test_with_union(ctx, IPC_EXT_VOIP, event, data, length);
}

// The records of a completed pair of MOS and RTP packet information.
void send_results(TEST_CTX_TYPE &ctx, uint8_t index) {
  // Order of the records: RTP stats, local MOS, then overview and QoS. Suppression removes
  // everything except the MOS record, and the multi-call test sends no local MOS.
  if (!suppressed(ctx)) voip_call_send_rtp_stats(ctx, index);
  if (inst(ctx).eTestType != TYPE_MULTI_CALL) voip_call_send_voip_mos(ctx, VOIP_SIDE_LOCAL, index);
  if (!suppressed(ctx)) {
    voip_call_send_voip_overview(ctx, index);
    voip_call_send_voip_qos(ctx, index);
  }
}

// The message's engine event for its handler: the call's index, or -1 (logged) when the body is too
// short or the index out of range.
int checked_index(TEST_CTX_TYPE &ctx, uint16_t event) {
  // The call count bounds the index: 1 for single-call tests, VOIP_NOF_CALLS for the multi-call
  // test.
  return voip_engine_event_call(event, body(ctx), body_length(ctx), voip_call_nof_calls(ctx));
}

// Every emulator of the test is let go with the test: SIGTERM to it (also to one whose start report
// has not come yet), the control processes collected whenever they end.
void release_emulators(TEST_CTX_TYPE &ctx) {
  // Walks every call record, not just the active count, so that voip_call_init's memset never
  // wipes the record of a still-running program.
  for (VOIP_CALL_INFO_TYPE &c : voip_call_area(ctx).a1tCall) {
    if (!program_running(&c.tEmulator)) continue;
    program_stop(&c.tEmulator, SIGTERM);
    program_release(&c.tEmulator);
  }
}

// ---- the emulator's control process

struct EMULATOR_RUN_TYPE {
  // Static: the control process callbacks receive a pointer to g_run, and the argv handed to
  // program_start lives in it. Each emulator start overwrites it.
  TEST_CTX_TYPE tCtx;  // the context of the start: the control process reports for its instance
  uint8_t bCallIndex;
  VOIP_EMULATOR_ARGV_TYPE tArgv;
};
EMULATOR_RUN_TYPE g_run;

// Start report body: the pid as big-endian 32 bits in bytes 0..3, status bytes 4..7 left zero, and
// the call index in byte 8. It is sent to test control as VOIP_EV_JB_STARTED.
void emulator_started(void *user, int32_t pid) {
  auto *r = static_cast<EMULATOR_RUN_TYPE *>(user);
  uint8_t b[VOIP_JB_BODY] = {};
  put_be32(b, static_cast<uint32_t>(pid));
  b[8] = r->bCallIndex;
  send_msg_ce_test_with_union(r->tCtx, IPC_TEST_CTRL, VOIP_EV_JB_STARTED, b, sizeof b);
}

// Same layout as the start report, with the exit status in bytes 4..7.
void emulator_ended(void *user, int32_t pid, int32_t status) {
  auto *r = static_cast<EMULATOR_RUN_TYPE *>(user);
  uint8_t b[VOIP_JB_BODY] = {};
  put_be32(b, static_cast<uint32_t>(pid));
  put_be32(b + 4, static_cast<uint32_t>(status));
  b[8] = r->bCallIndex;
  send_msg_ce_test_with_union(r->tCtx, IPC_TEST_CTRL, VOIP_EV_JB_TERMINATED, b, sizeof b);
}

// Maps the failing stage to the function name it is logged under: exec, forking the control
// process, or forking inside it.
void emulator_failed(void *, CTRL_PROCESS_FAILURE_TYPE where) {
  if (where == CTRL_FAIL_EXEC) {
    error_report(7, SEV_ERRNO, "source/test_voip_call %s(): Error on execlp",
                 "voip_call_start_jitterbuffer_emulator_process");
  } else {
    error_report(7, SEV_ERRNO, "source/test_voip_call %s(): Error on fork",
                 where == CTRL_FAIL_FORK_CTRL ? "voip_call_start_jitterbuffer_emulator_ctrl_process"
                                              : "voip_call_jitterbuffer_emulator_ctrl_process");
  }
}

// The call's emulator has ended and its control process is collected: the end of an ending call
// ends the test; otherwise a restart asked for meanwhile starts it again.
void emulator_gone(TEST_CTX_TYPE &ctx, uint8_t index) {
  // The stopped mark is cleared first, so a restarted emulator can be stopped again. An ending
  // call ends the test. Otherwise a pending restart, set by a codec change, starts a new emulator
  // with the current codec parameter.
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  c.boEmulatorStopped = 0;
  if (c.boEnding != 0) {
    voip_call_handle_voip_test_end(ctx, index);
    return;
  }
  if (c.boRestartPending != 0) {
    c.boRestartPending = 0;
    voip_call_start_jitterbuffer_emulator(ctx, index);
  }
}

// The own address of the emulator's command line.
void emulator_address(TEST_CTX_TYPE &ctx, char out[IPV6_ADDR_STR_SIZE]) {
  const VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  // IPv4 uses the service address. IPv6 uses the source address chosen for the configured
  // destination, or the first configured IPv6 address when the destination does not parse as IPv6.
  if (a.boIpv6 == 0) {
    ip_addr_numb_to_str(out, &info.tIpAddr);
    return;
  }
  in6_addr dest{};
  if (inet_pton(AF_INET6, a.acDestination, &dest) == 1) {
    IPV6_ADDR_NUMB_TYPE d;
    // Copies the 16 raw address bytes into the library's address type.
    std::memcpy(&d, &dest, sizeof d);
    const IPV6_ADDR_NUMB_TYPE src = find_ipv6_src_addr(info.a1tIpv6Addr, &info.tLinkLocal, &d);
    ipv6_addr_numb_to_str(out, &src);
  } else {
    ipv6_addr_numb_to_str(out, &info.a1tIpv6Addr[0].tAddr);
  }
}

}  // namespace

// ---------------------------------------------------------------- data

VOIP_CALL_DATA_TYPE &voip_call_area(TEST_CTX_TYPE &ctx) {
  // The type area has no alignment of its own: the record starts at its first aligned byte.
  constexpr std::uintptr_t align = alignof(VOIP_CALL_DATA_TYPE);
  // Rounds up to the next multiple of align: an area at 0x1003 with align 8 yields 0x1008.
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(inst(ctx).abTypeArea) + align - 1) & ~(align - 1);
  return *reinterpret_cast<VOIP_CALL_DATA_TYPE *>(at);
}

uint8_t voip_call_nof_calls(TEST_CTX_TYPE &ctx) { return inst(ctx).eTestType == TYPE_MULTI_CALL ? VOIP_NOF_CALLS : 1; }

// The first two body bytes carry the event word. A body shorter than two bytes yields -1 before
// any index is read.
int voip_call_event_index(TEST_CTX_TYPE &ctx) {
  const uint16_t n = msg_body_length(ctx.ptMsg);
  if (n < 2) return -1;
  return checked_index(ctx, get_be16(ctx.ptMsg->abBody));
}

// The index is only range-checked: every call record is reset. Emulators are released before the
// memset, so no running program loses its record. The end record starts as result 1 with no error.
void voip_call_init(TEST_CTX_TYPE &ctx, uint8_t index) {
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  if (index >= VOIP_NOF_CALLS) return;
  release_emulators(ctx);
  std::memset(&a, 0, sizeof a);
  inst(ctx).tEndRecord.bResult = 1;
  inst(ctx).tEndRecord.bError = 0;
  a.boAutoCall = inst(ctx).eTestType == TYPE_CALL_OUT_AUTO ? 1 : 0;
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  const VOIP_PROFILE_TYPE *p = voip_profile_of(conf, ip);
  if (p != nullptr) {
    using namespace voip_field;
    // Jitter-buffer and emulator settings come from the profile. Without one they stay 0 from the
    // memset.
    a.bJbMode = voip_profile_u8(*p, JB_MODE);
    a.wJbFixed = voip_profile_u16(*p, JB_FIXED);
    for (std::size_t i = 0; i < 3; ++i) a.a3wJbAdaptive[i] = voip_profile_u16(*p, JB_ADAPTIVE, i);
    a.wEmulatorValue = voip_profile_u16(*p, EMULATOR_VALUE);
  } else {
    VOIP_CALL_LOG("no VoIP profile selected: the call runs without thresholds");
  }
  // The QoS settings lie at a fixed offset inside the IP profile.
  const uint8_t *qos = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip) + VOIP_IP_QOS_AT : nullptr;
  uint8_t vlan[VOIP_VLAN_SETTINGS];
  line_vlan(ctx, vlan);
  // Every call record starts with its values not available, not only the one named: the multi-call
  // test's further calls report from the same start.
  for (uint8_t i = 0; i < VOIP_NOF_CALLS; ++i) fill_call(a.a1tCall[i], i, p, qos, vlan);
  voip_destination_of(conf, ip, a.boAutoCall != 0, a.acDestination);
}

// ---------------------------------------------------------------- engine events

bool voip_call_handle_engine_event(TEST_CTX_TYPE &ctx, uint16_t event) {
  // Returns true when the event was handled here and false for any other event, so the caller can
  // try other handling.
  switch (event) {
    case VOIP_EV_PROGRESS:
      voip_call_handle_voip_call_progress(ctx);
      return true;
    case VOIP_EV_CONNECTED:
      voip_call_handle_call_connected(ctx);
      return true;
    case VOIP_EV_RTP_INFO:
      voip_call_handle_rtp_packet_info(ctx);
      return true;
    case VOIP_EV_RTCP_INFO:
      voip_call_handle_rtcp_info_rcvd(ctx);
      return true;
    case VOIP_EV_DTMF:
      voip_call_handle_dtmf_rcvd(ctx);
      return true;
    case VOIP_EV_MOS_INFO:
      voip_call_handle_mos_info(ctx);
      return true;
    case VOIP_EV_PACKET_PRIORITY:
      voip_call_handle_packet_priority(ctx);
      return true;
    case VOIP_EV_REMOTE_ADDRESS:
      voip_call_handle_voip_remote_address(ctx);
      return true;
    case VOIP_EV_ACTIVE_CODEC:
      voip_call_handle_voip_act_dsp_codec(ctx);
      return true;
    case VOIP_EV_JB_STARTED:
      voip_call_handle_jb_started_rcvd(ctx);
      return true;
    case VOIP_EV_JB_TERMINATED:
      voip_call_handle_jb_terminated_rcvd(ctx);
      return true;
    default: return false;
  }
}

// While the call ends, only these events are handled. A late progress event is consumed and
// ignored; any other event returns false.
bool voip_call_handle_end_event(TEST_CTX_TYPE &ctx, uint16_t event) {
  switch (event) {
    case VOIP_EV_RTP_INFO:
      voip_call_handle_rtp_packet_info(ctx);
      return true;
    case VOIP_EV_MOS_INFO:
      voip_call_handle_mos_info(ctx);
      return true;
    case VOIP_EV_JB_TERMINATED:
      voip_call_handle_jb_terminated_rcvd(ctx);
      return true;
    case VOIP_EV_HUNG_UP:
      voip_call_handle_hungup_call(ctx);
      return true;
    case VOIP_EV_JB_STARTED:
      voip_call_handle_jb_started_rcvd_in_end(ctx);
      return true;
    case VOIP_EV_PROGRESS: return true;
    default: return false;
  }
}

void voip_call_handle_voip_call_progress(TEST_CTX_TYPE &ctx) {
  if (checked_index(ctx, VOIP_EV_PROGRESS) < 0) return;
  send_msg_mc_test_with_union(ctx, VOIP_REC_PROGRESS, body(ctx), VOIP_REC_PROGRESS_SIZE);
}

void voip_call_handle_call_connected(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_CONNECTED);
  if (i < 0) return;
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  a.boConnected = 1;
  // Byte 60 of the connect body is the engine's id for this call, written into later DTMF
  // requests.
  call(ctx, static_cast<uint8_t>(i)).bEngineCallId = body(ctx)[60];
  // Lowers the process priority by one step. voip_call_handle_voip_test_end gives it back only
  // when boConnected is set.
  if (nice(1) == -1) VOIP_CALL_LOG("nice(1) failed");
  if (!suppressed(ctx)) send_msg_mc_test_with_union(ctx, VOIP_REC_CONNECTED, body(ctx), VOIP_REC_CONNECTED_SIZE);
}

// RTP and MOS info arrive in either order. If MOS info is already waiting and the call is not
// ending, the pair is complete and the results go out. Otherwise the RTP info is marked as waiting
// for its MOS info.
void voip_call_handle_rtp_packet_info(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_RTP_INFO);
  if (i < 0) return;
  VOIP_CALL_INFO_TYPE &c = call(ctx, static_cast<uint8_t>(i));
  voip_stats_rtp_packet_info(&c.tStats, body(ctx));
  if (c.boMosInfoPending != 0 && c.boEnding == 0) {
    c.boMosInfoPending = 0;
    send_results(ctx, static_cast<uint8_t>(i));
  } else {
    c.boRtpInfoPending = 1;
  }
}

void voip_call_handle_mos_info(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_MOS_INFO);
  if (i < 0) return;
  const auto index = static_cast<uint8_t>(i);
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  uint8_t feedback[VOIP_FEEDBACK_BODY];
  // Feedback goes back to the engine only when the statistics ask for it and the engine has not
  // been reported gone.
  if (voip_stats_mos_info(&c.tStats, &a.wReceiveDelay, body(ctx), a.boAutoCall != 0, index, feedback) &&
      a.boEngineGone == 0) {
    send_engine(ctx, VOIP_EV_FEEDBACK, feedback, sizeof feedback);
  }
  // Completes a pair whose RTP info came first. For an ending call this last pair also sends the
  // overall overview and stops the emulator, whose end report then ends the test through
  // emulator_gone.
  if (c.boRtpInfoPending != 0) {
    c.boRtpInfoPending = 0;
    send_results(ctx, index);
    if (c.boEnding != 0) {
      if (!suppressed(ctx)) voip_call_send_voip_overview_overall(ctx, index);
      voip_call_stop_jitterbuffer_emulator(ctx, index);
    }
  } else {
    c.boMosInfoPending = 1;
  }
}

void voip_call_handle_rtcp_info_rcvd(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_RTCP_INFO);
  if (i < 0) return;
  const auto index = static_cast<uint8_t>(i);
  // Uses the receive delay last updated by voip_stats_mos_info.
  voip_stats_rtcp_info(&call(ctx, index).tStats, voip_call_area(ctx).wReceiveDelay, body(ctx));
  if (!suppressed(ctx)) voip_call_send_rtcp_stats(ctx, index);
  // The remote MOS record goes out even when records are suppressed.
  voip_call_send_voip_mos(ctx, VOIP_SIDE_REMOTE, index);
}

void voip_call_handle_dtmf_rcvd(TEST_CTX_TYPE &ctx) {
  if (checked_index(ctx, VOIP_EV_DTMF) < 0) return;
  send_msg_mc_test_with_union(ctx, VOIP_REC_DTMF, body(ctx), VOIP_REC_DTMF_SIZE);
}

void voip_call_handle_packet_priority(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_PACKET_PRIORITY);
  if (i < 0) return;
  const uint8_t *b = body(ctx);
  // The VLAN priority lies k bytes after byte 3; a k that points beyond the body is the engine's
  // fault: the marking is taken, the priority left as it was.
  const std::size_t k = b[3];
  // Example: k=5 with a body length of 10 gives 8 < 10, so the priority is taken. k=7 gives 10,
  // which is not below 10, so it is not taken.
  const bool prio_in_body = 3 + k < body_length(ctx);
  if (!prio_in_body) VOIP_CALL_LOG("packet priority: VLAN priority at %zu beyond the body: not taken", 3 + k);
  VOIP_CALL_QOS_TYPE &q = call(ctx, static_cast<uint8_t>(i)).tQos;
  // Byte 8 equal to 1 marks the RTP stream; any other value marks SIP. The marking in byte 7 is
  // stored twice.
  if (b[8] == 1) {
    q.bRtpMeasured = q.bRtpMeasured2 = b[7];
    if (prio_in_body) q.bRtpVlanMeasured = b[3 + k];
  } else {
    q.bSipMeasured = q.bSipMeasured2 = b[7];
    if (prio_in_body) q.bSipVlanMeasured = b[3 + k];
  }
}

void voip_call_handle_voip_remote_address(TEST_CTX_TYPE &ctx) {
  if (checked_index(ctx, VOIP_EV_REMOTE_ADDRESS) < 0) return;
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  const uint8_t *b = body(ctx);
  // Fixed offsets within the event body. boIpv6 later chooses between IPv4 and IPv6 for the
  // emulator's own address.
  a.wRemotePort1 = get_be16(b + 50);
  a.wRemotePort2 = get_be16(b + 102);
  a.bRemoteOption = b[104];
  a.boIpv6 = b[297];
}

void voip_call_handle_voip_act_dsp_codec(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_ACTIVE_CODEC);
  if (i < 0) return;
  const auto index = static_cast<uint8_t>(i);
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  // The auto and multi-call tests run no emulator. Otherwise a running emulator is stopped with a
  // restart pending, so emulator_gone starts it again with the new codec parameter; one not
  // running is started at once.
  c.wCodecParameter = get_be16(body(ctx) + 2);
  const uint32_t type = inst(ctx).eTestType;
  if (type == TYPE_CALL_OUT_AUTO || type == TYPE_MULTI_CALL) return;
  if (program_running(&c.tEmulator)) {
    c.boRestartPending = 1;
    voip_call_stop_jitterbuffer_emulator(ctx, index);
  } else {
    voip_call_start_jitterbuffer_emulator(ctx, index);
  }
}

// Returns 1 only when the call waits for a control process that has not yet reported its start;
// otherwise 0. A cause other than 0 marks the end record as a hang-up error.
int voip_call_handle_hungup_call(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_HUNG_UP);
  if (i < 0) return 0;
  const auto index = static_cast<uint8_t>(i);
  TEST_END_RECORD_TYPE &end = inst(ctx).tEndRecord;
  const uint8_t cause = body(ctx)[0];
  end.bByte6 = cause;
  if (cause != 0) end.bError = VOIP_ERROR_HUNG_UP;
  end.bResult = 1;
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  c.boEnding = 1;
  if (voip_call_area(ctx).boAutoCall != 0) {
    voip_call_handle_voip_test_end(ctx, index);
    return 0;
  }
  // A reported and running emulator is stopped, and the test ends when its end report arrives.
  if (voip_call_emulator_runs(ctx, index)) {
    if (!suppressed(ctx)) voip_call_send_voip_overview_overall(ctx, index);
    voip_call_stop_jitterbuffer_emulator(ctx, index);
    // Still held: the stop signal went and the end report is awaited (a control process found gone
    // was collected and the call has ended).
    if (program_running(&c.tEmulator)) {
      start_test_ctrl_timer(ctx, VOIP_CALL_TIMER_EMULATOR_END, VOIP_CALL_EMULATOR_END_GUARD_S);
    }
    return 0;
  }
  if (program_running(&c.tEmulator)) {
    // A control process that dies before its start report sends no report at all: only the guard
    // can end the call then.
    start_test_ctrl_timer(ctx, VOIP_CALL_TIMER_EMULATOR_END, VOIP_CALL_EMULATOR_END_GUARD_S);
    return 1;
  }
  voip_call_handle_voip_test_end(ctx, index);
  return 0;
}

// Returns false for any message that is not the expiry of the started emulator guard. It handles
// the first ending call that still holds a program and then stops.
bool voip_call_handle_emulator_guard(TEST_CTX_TYPE &ctx) {
  if (msg_type(ctx.ptMsg) != MSG_EXPIRY || test_ctrl_timer_id(ctx) != VOIP_CALL_TIMER_EMULATOR_END ||
      !started_test_ctrl_timer(ctx)) {
    return false;
  }
  for (uint8_t index = 0; index < voip_call_nof_calls(ctx); ++index) {
    VOIP_CALL_INFO_TYPE &c = call(ctx, index);
    if (c.boEnding == 0 || !program_running(&c.tEmulator)) continue;
    const pid_t ctrl = c.tEmulator.tCtrl;
    if (program_reaped(&c.tEmulator)) {
      VOIP_CALL_LOG("emulator control process %d of call %u gone without its end report; collected", ctrl, index);
    } else {
      VOIP_CALL_LOG("emulator of call %u: no end report within %u s; killed", index, VOIP_CALL_EMULATOR_END_GUARD_S);
      program_kill(&c.tEmulator);
    }
    // A report that still comes finds no program and is dropped.
    emulator_gone(ctx, index);
    break;
  }
  return true;
}

// ---------------------------------------------------------------- requests, stop, abort, end

void voip_call_forward_request(TEST_CTX_TYPE &ctx, std::size_t zero_at) {
  LX_MSG_TYPE *m = ctx.ptMsg;
  // A non-zero zero_at clears that byte. A request too short to hold it is dropped.
  if (zero_at != 0) {
    if (zero_at >= message_size(m)) {
      VOIP_CALL_LOG("request %u too short to forward: dropped", m->abBody[0]);
      return;
    }
    msg_bytes(m)[zero_at] = 0;
  }
  // The message changes owner before sending, so the context no longer refers to it. If sending
  // fails, it is released here.
  ctx.ptMsg = nullptr;
  if (__snd_msg(IPC_EXT_VOIP, &m, 1) < 0) release_msg(&m);
}

void voip_call_handle_send_dtmf(TEST_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = ctx.ptMsg;
  // The request must reach the call byte at 21, so at least 22 bytes.
  if (message_size(m) <= DTMF_CALL_AT) {
    VOIP_CALL_LOG("DTMF request too short: dropped");
    return;
  }
  uint8_t *b = msg_bytes(m);
  uint8_t index = 0;
  if (inst(ctx).eTestType == TYPE_MULTI_CALL) {
    index = b[DTMF_CALL_AT];
    if (index >= VOIP_NOF_CALLS) {
      VOIP_CALL_LOG("DTMF request for call %u: dropped", index);
      return;
    }
  } else {
    // Single-call tests always address call 0.
    b[DTMF_CALL_AT] = 0;
  }
  b[DTMF_CALL_ID_AT] = call(ctx, index).bEngineCallId;
  // Digits arrive little-endian and are forwarded big-endian.
  put_be16(b + DTMF_DIGITS_AT, get_le16(b + DTMF_DIGITS_AT));
  voip_call_forward_request(ctx, 0);
}

void voip_call_handle_cc_stop(TEST_CTX_TYPE &ctx) {
  uint8_t b[VOIP_STOP_BODY] = {};
  const VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  // In the multi-call test, byte 64 of the stop body names the current call.
  if (inst(ctx).eTestType == TYPE_MULTI_CALL && a.ptCurrentCall != nullptr) b[64] = a.ptCurrentCall->bCallIndex;
  send_engine(ctx, VOIP_EV_STOP, b, sizeof b);
}

void voip_call_handle_cc_abort(TEST_CTX_TYPE &ctx, uint8_t index) {
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  a.boAbort = 1;
  const LX_MSG_TYPE *m = ctx.ptMsg;
  // An abort that carries the code VOIP_ERROR_ENGINE_GONE sends nothing. It sets boEngineGone,
  // which also holds back later feedback and the end message.
  const bool has_code = m != nullptr && message_size(m) >= TEST_FAILURE_ERROR_AT + 4;
  if (has_code && get_be32(msg_bytes(m) + TEST_FAILURE_ERROR_AT) == VOIP_ERROR_ENGINE_GONE) {
    a.boEngineGone = 1;
    return;
  }
  const uint8_t b[VOIP_ABORT_BODY] = {index};
  send_engine(ctx, VOIP_EV_ABORT, b, sizeof b);
}

void voip_call_set_end_hook(uint32_t type, VOIP_CALL_END_HOOK_FN hook) {
  for (END_HOOK_TYPE &h : g_end_hooks) {
    if (h.fpHook == nullptr || h.dwType == type) {
      h = {type, hook};
      return;
    }
  }
}

// A hook registered for this test type that returns true skips everything below, including the end
// record.
void voip_call_handle_voip_test_end(TEST_CTX_TYPE &ctx, uint8_t index) {
  // However the call ends (or the auto test rearms), the emulator's end is no longer guarded.
  if (test_ctrl_timer_id(ctx) == VOIP_CALL_TIMER_EMULATOR_END) stop_test_ctrl_timer(ctx);
  for (const END_HOOK_TYPE &h : g_end_hooks) {
    if (h.fpHook != nullptr && h.dwType == inst(ctx).eTestType && h.fpHook(ctx, index)) return;
  }
  VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  // Only the step the connect took is given back: a call announced but never connected took none.
  if (a.boConnected != 0 && nice(-1) == -1) VOIP_CALL_LOG("nice(-1) failed");
  if (a.boEngineGone == 0) {
    const uint8_t b[VOIP_END_BODY] = {0, index};
    send_engine(ctx, VOIP_EV_END, b, sizeof b);
  }
  TEST_END_RECORD_TYPE &end = inst(ctx).tEndRecord;
  // A test with an error counts as normally exited.
  if (end.bError != 0) end.boNormalExited = 1;
  release_emulators(ctx);
  send_msg_mc_test_end(ctx);
  // Releases the emulators, sends the end record, returns the state machine to state 0 and closes
  // the engine queue, in that order.
  adt_sm_set_state_id(&inst(ctx).ptTypeSm, 0);
  close_snd_msg_queue(IPC_EXT_VOIP);
}

// ---------------------------------------------------------------- records

void voip_call_send_voip_mos(TEST_CTX_TYPE &ctx, VOIP_SIDE_TYPE side, uint8_t index) {
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  // The side's overall values are computed before the record is built from them.
  voip_stats_overall(&c.tStats, side, voip_call_area(ctx).wReceiveDelay);
  uint8_t r[VOIP_REC_MOS_SIZE];
  voip_record_mos(c.tStats, index, r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_MOS, r, sizeof r);
}

void voip_call_send_rtp_stats(TEST_CTX_TYPE &ctx, uint8_t index) {
  uint8_t r[VOIP_REC_RTP_STATS_SIZE];
  voip_record_rtp_stats(call(ctx, index).tStats, index, r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_RTP_STATS, r, sizeof r);
}

void voip_call_send_rtcp_stats(TEST_CTX_TYPE &ctx, uint8_t index) {
  uint8_t r[VOIP_REC_RTCP_STATS_SIZE];
  voip_record_rtcp_stats(call(ctx, index).tStats, index, r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_RTCP_STATS, r, sizeof r);
}

void voip_call_send_voip_overview(TEST_CTX_TYPE &ctx, uint8_t index) {
  uint8_t r[VOIP_REC_OVERVIEW_SIZE];
  // false selects the running overview; voip_call_send_voip_overview_overall passes true.
  voip_record_overview(call(ctx, index).tStats, call(ctx, index).tQos, false, index, r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_OVERVIEW, r, sizeof r);
}

void voip_call_send_voip_overview_overall(TEST_CTX_TYPE &ctx, uint8_t index) {
  uint8_t r[VOIP_REC_OVERVIEW_SIZE];
  voip_record_overview(call(ctx, index).tStats, call(ctx, index).tQos, true, index, r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_OVERVIEW_OVERALL, r, sizeof r);
}

void voip_call_send_voip_qos(TEST_CTX_TYPE &ctx, uint8_t index) {
  uint8_t r[VOIP_REC_QOS_SIZE];
  voip_record_qos(call(ctx, index).tQos, index, r);
  send_msg_mc_test_with_union(ctx, VOIP_REC_QOS, r, sizeof r);
}

// ---------------------------------------------------------------- the emulator

void voip_call_start_jitterbuffer_emulator(TEST_CTX_TYPE &ctx, uint8_t index) {
  const VOIP_CALL_DATA_TYPE &a = voip_call_area(ctx);
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  char own[IPV6_ADDR_STR_SIZE];
  emulator_address(ctx, own);
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  char device[VL_IP_IF_NAME_SIZE + 1] = {};
  // The interface names may fill all VL_IP_IF_NAME_SIZE bytes, so they are copied into buffers one
  // byte longer that stay NUL-terminated.
  std::memcpy(device, info.acBaseIfName, VL_IP_IF_NAME_SIZE);
  char first[VL_IP_IF_NAME_SIZE + 1] = {};
  std::memcpy(first, info.acIfName, VL_IP_IF_NAME_SIZE);
  VOIP_EMULATOR_ARGS_TYPE in{};
  in.bTestIndex = inst(ctx).bTestId;
  in.bCallIndex = index;
  in.pcOwnAddress = own;
  in.wRemotePort1 = a.wRemotePort1;
  in.wRemotePort2 = a.wRemotePort2;
  in.wEmulatorValue = a.wEmulatorValue;
  in.bRemoteOption = a.bRemoteOption;
  in.bJitterBufferMode = a.bJbMode;
  in.wFixedValue = a.wJbFixed;
  std::memcpy(in.a3wAdaptiveValue, a.a3wJbAdaptive, sizeof in.a3wAdaptiveValue);
  in.wCodecParameter = c.wCodecParameter;
  in.pcDeviceName = device;
  in.bVlanMode = c.abVlan[0];
  in.pcFirstInterface = first;
  // The callbacks report with this context and call index.
  g_run.tCtx = ctx;
  g_run.bCallIndex = index;
  voip_emulator_argv(in, &g_run.tArgv);
  CTRL_PROCESS_TYPE p{};
  p.pcFunction = "voip_call_start_jitterbuffer_emulator_ctrl_process";
  p.ppcArgv = g_run.tArgv.apcArgv;
  p.pvUser = &g_run;
  p.fpStarted = emulator_started;
  p.fpEnded = emulator_ended;
  p.fpFailed = emulator_failed;
  // -1 is passed for iCpu, and the emulator's output stays unredirected.
  p.iCpu = -1;
  p.boKeepOutput = 1;  // the emulator's output is not redirected
  program_start(&c.tEmulator, &p);
}

// True only after the control process's start report was accepted and no stop was sent since.
bool voip_call_emulator_runs(TEST_CTX_TYPE &ctx, uint8_t index) {
  const VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  return program_reported(&c.tEmulator) && c.boEmulatorStopped == 0;
}

void voip_call_stop_jitterbuffer_emulator(TEST_CTX_TYPE &ctx, uint8_t index) {
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  // Only the pid the call's own control process reported, and only while it is that process's child.
  if (!voip_call_emulator_runs(ctx, index)) return;
  c.boEmulatorStopped = 1;
  // When the signal is delivered, the end report is awaited. Otherwise the control process is
  // collected and the call goes on at once as if the emulator had ended.
  if (program_signal(&c.tEmulator, SIGTERM)) return;
  // The emulator is no longer its control process's child: that process is gone (killed) or ends
  // right now. No end report can be waited for: the control process is collected and the call goes
  // on as after the emulator's end (a report that still comes finds no program and is dropped).
  VOIP_CALL_LOG("emulator %d of call %u not stopped: its control process %d is gone; collected", c.tEmulator.tProgram,
                index, c.tEmulator.tCtrl);
  program_kill(&c.tEmulator);
  emulator_gone(ctx, index);
}

void voip_call_handle_jb_started_rcvd(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_JB_STARTED);
  if (i < 0) return;
  const auto index = static_cast<uint8_t>(i);
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  const auto pid = static_cast<int32_t>(get_be32(body(ctx)));
  // program_started accepts only the pid reported by this call's own control process.
  if (!program_started(&c.tEmulator, pid)) {
    VOIP_CALL_LOG("emulator start report of pid %d for call %u not from its control process: dropped", pid, index);
    return;
  }
  // The codec changed before the start report, so the new emulator is stopped at once and
  // emulator_gone restarts it.
  if (c.boRestartPending != 0) voip_call_stop_jitterbuffer_emulator(ctx, index);
}

// An emulator whose start report arrives while the call ends is recorded and then stopped straight
// away.
void voip_call_handle_jb_started_rcvd_in_end(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_JB_STARTED);
  if (i < 0) return;
  voip_call_handle_jb_started_rcvd(ctx);
  voip_call_stop_jitterbuffer_emulator(ctx, static_cast<uint8_t>(i));
}

void voip_call_handle_jb_terminated_rcvd(TEST_CTX_TYPE &ctx) {
  const int i = checked_index(ctx, VOIP_EV_JB_TERMINATED);
  if (i < 0) return;
  const auto index = static_cast<uint8_t>(i);
  VOIP_CALL_INFO_TYPE &c = call(ctx, index);
  const auto pid = static_cast<int32_t>(get_be32(body(ctx)));
  // Only the end of the program the call's control process reported (any pid above 1 before a report).
  if (!program_ended(&c.tEmulator, pid)) {
    VOIP_CALL_LOG("emulator end report of pid %d for call %u not from its control process: dropped", pid, index);
    return;
  }
  // The accepted end either ends an ending call or carries out a pending restart.
  emulator_gone(ctx, index);
}
