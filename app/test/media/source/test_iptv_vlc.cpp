// The IPTV player test: its machine, the player's command line, the statistics and the records.
#include "test/media/source/test_iptv_vlc.h"

#include <signal.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/ip_addr_func.h"
#include "test/core/source/test_program.h"

// The player: looked up along the search path; SIGQUIT stops it. A player that will not go even
// after SIGKILL is reported with origin 41.
const TEST_PROGRAM_ROW_TYPE tIptvVlcRow = {
    "source/test_iptv_vlc", "start_iptv_vlc_ctrl_process", "iptv_vlc_ctrl_process", "start_iptv_vlc_process",
    42, 43, 44, 41, SIGQUIT, nullptr, 0, nullptr};

namespace {

// Both tables are indexed by the VOD protocol byte, 0 to 3. iptv_vlc_argv rejects any larger value
// before it indexes them, so an entry of SCHEMES and the entry of CACHING at the same index always
// go together.
const char *const SCHEMES[4] = {"rtsp://", "http://", "ftp://", "mms://"};
const char *const CACHING[4] = {"--rtsp-caching", "--http-caching", "--ftp-caching", "--mms-caching"};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPTV_VLC_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return iptv_vlc_area(ctx); }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
std::size_t length(TEST_CTX_TYPE &ctx) { return static_cast<std::size_t>(body(ctx)) + LX_MSG_HEADER_SIZE; }
// The event is the first byte after the header, at byte 15. It is read only when the body holds at
// least one byte; otherwise 0xFF is returned rather than a byte beyond the message.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body(ctx) >= 1 ? bytes(ctx)[15] : 0xFF; }
// A big-endian 16-bit event at byte 15, taken only from MSG_CE_TEST_COMMON with a body of at least
// two bytes. Any other message yields 0xFFFF, so the state switches can run on every message type
// before they test the others.
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(bytes(ctx) + 15) : 0xFFFF;
}
// Only an expiry of the test's own running timer counts. Other expiries fall through to
// unhandled().
bool own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
// Both limits are big-endian in the VOD profile. limit_a bounds the X value and limit_b bounds the
// interval bitrate in iptv_vlc_statistics.
uint16_t limit_a(TEST_CTX_TYPE &ctx) { return get_be16(area(ctx).abProfile + VOD_LIMIT_A_AT); }
uint16_t limit_b(TEST_CTX_TYPE &ctx) { return get_be16(area(ctx).abProfile + VOD_LIMIT_B_AT); }

void vlc_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The message is formatted into 160 bytes, and vsnprintf cuts off longer text. The format
// attribute lets the compiler check the arguments of every call.
void vlc_log(const char *function, const char *format, ...) {
  char text[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST %s:   %s", function, text);
}

void unhandled(TEST_CTX_TYPE &ctx, const char *function) {
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    vlc_log(function, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
  } else if (type(ctx) == MSG_CC_COMMON) {
    vlc_log(function, "unhandled MSG_CC_COMMON event: %d", cc_event(ctx));
  } else {
    // A stale expiry (of a timer that no longer runs) is one of these as well.
    vlc_log(function, "unhandled message: %d", type(ctx));
  }
}

// END_AWAITING and KILL take no MSG_CC_COMMON: there it is an unhandled message like any other type.
void unhandled_message(TEST_CTX_TYPE &ctx, const char *function) {
  if (type(ctx) == MSG_CC_COMMON || type(ctx) == MSG_CC_COMMON_INFO) {
    vlc_log(function, "unhandled message: %d", type(ctx));
  } else {
    unhandled(ctx, function);
  }
}

// start() sets bResult to 1, and any failure clears it again. A later failure overwrites the error
// code, so the last one recorded is reported.
void fail(TEST_CTX_TYPE &ctx, uint8_t error) {
  inst(ctx).tEndRecord.bError = error;
  inst(ctx).tEndRecord.bResult = 0;
}

void send_player(TEST_CTX_TYPE &ctx, uint16_t event) {
  const uint8_t zero = 0;
  send_msg_ce_test_with_union(ctx, IPC_EXT_IP_TV, event, &zero, 1);
}

// Clamps to 0xFFFD, so a computed value never reaches 0xFFFE or 0xFFFF. For example, 70000 becomes
// 65533.
uint16_t to16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFD)); }

// Rewrites count consecutive 32-bit words from big-endian input as little-endian output.
void put_le32_from_be(uint8_t *out, const uint8_t *in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) put_le32(out + 4 * i, get_be32(in + 4 * i));
}

void send_info(TEST_CTX_TYPE &ctx, uint8_t record, std::size_t size, std::initializer_list<std::size_t> u32_at,
               std::initializer_list<std::size_t> u16_at) {
  // The message must reach byte 17 + size - 2. For INFO_1 (size 199), that means 215 bytes, and
  // 198 body bytes starting at byte 17 are copied. rec holds 200 bytes, so size must stay at 201
  // or below.
  const std::size_t need = size - 1 + 17;  // report bytes 17.. of the record's body
  if (length(ctx) < need) {
    vlc_log(__func__, "stream information of %zu bytes too short, dropped", length(ctx));
    return;
  }
  uint8_t rec[200] = {};
  memcpy(rec, bytes(ctx) + 17, size - 1);
  // Record byte b lies at rec[b - 16].
  for (std::size_t b : u32_at) put_le32(rec + b - 16, get_be32(rec + b - 16));
  for (std::size_t b : u16_at) put_le16(rec + b - 16, get_be16(rec + b - 16));
  send_msg_mc_test_with_union(ctx, record, rec, static_cast<uint16_t>(size - 1));
}

// Sends records 16 and 19 for every accepted statistics report. Record 18, which carries the 28
// raw values, goes out only when the report has video.
void send_records_of_report(TEST_CTX_TYPE &ctx, const uint8_t *m) {
  IPTV_VLC_AREA_TYPE &a = area(ctx);
  uint8_t r16[20];
  put_le32(r16, a.dw174);
  put_le16(r16 + 4, a.wY);
  put_le16(r16 + 6, a.wMaxY);
  put_le32(r16 + 8, a.dw180);
  put_le32(r16 + 12, a.dw184);
  put_le32(r16 + 16, a.dw188);
  send_msg_mc_test_with_union(ctx, IPTV_VLC_RECORD_16, r16, sizeof r16);

  uint8_t r19[58] = {};
  r19[0] = a.bStatus;
  put_le16(r19 + 1, a.wX);
  put_le16(r19 + 3, a.wMaxX);
  // Without video, both bitrate fields carry VLC_MARKER instead of a number.
  put_le16(r19 + 5, a.boNoVideo ? VLC_MARKER : static_cast<uint16_t>(a.dwBitrate));
  put_le16(r19 + 7, a.boNoVideo ? VLC_MARKER : static_cast<uint16_t>(a.dwMaxBitrate));
  memcpy(r19 + 9, a.acText, VLC_ST_TEXT_SIZE);
  r19[29] = a.boNoVideo;
  // The seven words of the report's tail follow the status text and the no-video flag.
  put_le32_from_be(r19 + 30, m + VLC_ST_TAIL_AT, 7);
  send_msg_mc_test_with_union(ctx, IPTV_VLC_RECORD_19, r19, sizeof r19);

  if (a.boNoVideo) return;
  uint8_t r18[125] = {};
  put_le32_from_be(r18, m + VLC_ST_VALUES_AT, 28);
  put_le32(r18 + 112, a.dw157);
  r18[116] = a.b161;
  put_le32(r18 + 117, a.dw162);
  put_le16(r18 + 121, a.wMinX);
  put_le16(r18 + 123, a.wMaxX);
  send_msg_mc_test_with_union(ctx, IPTV_VLC_RECORD_18, r18, sizeof r18);
}

// If no command line can be built, the test ends at once: the trace started by start() is stopped,
// the end record is sent and the machine returns to idle. Otherwise the start timer is armed
// before the program is launched, so a player that never reports READY expires it in RUNNING.
void start_player(TEST_CTX_TYPE &ctx) {
  IPTV_VLC_ARGV_TYPE args;
  if (!iptv_vlc_argv(ctx, &args)) {
    fail(ctx, IPTV_VLC_ERROR_PLAYER);
    // The trace registered for this test goes with it.
    send_msg_cc_trace_ctrl(ctx, 1, nullptr);
    send_msg_mc_test_end(ctx);
    go(ctx, IPTV_VLC_STATE_IDLE);
    return;
  }
  start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_START, IPTV_VLC_START_S);
  test_program_start(ctx, &tIptvVlcRow, args.apcArgv, 0);
  go(ctx, IPTV_VLC_STATE_RUNNING);
}

// The area is reset for each run. A missing IP profile yields index 0xFF and is rejected like any
// index above 2. That path ends before the trace is started, so it sends no trace stop.
void start(TEST_CTX_TYPE &ctx) {
  IPTV_VLC_AREA_TYPE &a = area(ctx);
  a = IPTV_VLC_AREA_TYPE{};
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[IPTV_VLC_IP_VOD_PROFILE_AT] : 0xFF;
  if (index >= 3) {
    vlc_log(__func__, "VOD profile index<%u> outside the table", index);
    fail(ctx, IPTV_VLC_ERROR_PLAYER);
    send_msg_mc_test_end(ctx);
    return;
  }
  memcpy(a.abProfile, inst(ctx).tConf.a1tVodProfile[index], VOD_PROFILE_SIZE);
  // The result is set to 1 first, so any later fail() call lowers it.
  inst(ctx).tEndRecord.bResult = 1;
  // Every X and Y field starts at VLC_MARKER until a valid value arrives.
  a.wX = a.wMinX = a.wMaxX = a.wY = a.wMaxY = VLC_MARKER;
  uint8_t param[TEST_TRACE_PARAM_SIZE];
  // The trace parameter holds the test type as big-endian 32 bits, followed by limit_a and limit_b
  // as big-endian 16 bits each.
  put_be32(param, inst(ctx).eTestType);
  put_be16(param + 4, limit_a(ctx));
  put_be16(param + 6, limit_b(ctx));
  send_msg_cc_trace_ctrl(ctx, 0, param);
  start_player(ctx);
}

// After the end report of the test's own player.
void end_test(TEST_CTX_TYPE &ctx) {
  // The common end path: stop the timer, close the player's queue, stop the trace, send the end
  // record and go idle.
  stop_test_ctrl_timer(ctx);
  close_snd_msg_queue(IPC_EXT_IP_TV);
  send_msg_cc_trace_ctrl(ctx, 1, nullptr);
  send_msg_mc_test_end(ctx);
  go(ctx, IPTV_VLC_STATE_IDLE);
}

// Event 4: only the end of the test's own player counts (its control process is reaped then).
bool player_gone(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // test_program_ended decides whether the ended program was this test's player. The status it
  // returns is not used here.
  if (!test_program_ended(ctx, &status)) {
    vlc_log(__func__, "end of a player that does not run for the test, ignored");
    return false;
  }
  return true;
}

// The length is checked here, before the call, so a short report is logged. iptv_vlc_statistics
// repeats the check for its other callers.
void statistics_event(TEST_CTX_TYPE &ctx) {
  if (length(ctx) < VLC_ST_END) {
    vlc_log(__func__, "statistics report of %zu bytes too short, dropped", length(ctx));
    return;
  }
  iptv_vlc_statistics(ctx, bytes(ctx), length(ctx));
}

void summary(TEST_CTX_TYPE &ctx) {
  // The flag is set before sending, so to_end_awaiting_with ignores any STATISTICS that arrives
  // after the summary.
  area(ctx).boSummarySent = 1;
  iptv_vlc_send_summary(ctx);
}

// END_OF_PLAY re-arms the end guard and sends the summary; a repeated END_OF_PLAY sends it again.
// STATISTICS, only before the summary, re-arms the guard, asks the player to stop and processes
// the report. Any other event leaves the state unchanged.
void to_end_awaiting_with(TEST_CTX_TYPE &ctx, uint16_t ev) {
  switch (ev) {
    case IPTV_VLC_EV_END_OF_PLAY:
      start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
      summary(ctx);
      break;
    case IPTV_VLC_EV_STATISTICS:
      if (area(ctx).boSummarySent) return;
      start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
      send_player(ctx, IPTV_VLC_EV_STOP);
      statistics_event(ctx);
      break;
    default:
      return;
  }
  go(ctx, IPTV_VLC_STATE_END_AWAITING);
}

void iptv_vlc_state_idle(TEST_CTX_TYPE &ctx) {
  // The framework's activation starts the test; after the end nothing starts it again.
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_ACTIVATED) {
    start(ctx);
  } else {
    unhandled(ctx, __func__);
  }
}

void iptv_vlc_state_running(TEST_CTX_TYPE &ctx) {
  IPTV_VLC_AREA_TYPE &a = area(ctx);
  const uint16_t ev = ce_event(ctx);
  switch (ev) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) vlc_log(__func__, "start report of a program that is not the test's, ignored");
      return;
    case IPTV_VLC_EV_READY:
      // The start guard is stopped and no new timer is armed, so RUNNING then waits without a
      // guard until stop, failure, end of play or termination.
      stop_test_ctrl_timer(ctx);
      send_player(ctx, IPTV_VLC_EV_START);
      return;
    case IPTV_VLC_EV_INFO_1:
      // INFO_1 has one 32-bit field at record byte 67 to swap. INFO_2 has four 16-bit fields.
      send_info(ctx, IPTV_VLC_RECORD_INFO_1, 199, {67}, {});
      return;
    case IPTV_VLC_EV_INFO_2:
      send_info(ctx, IPTV_VLC_RECORD_INFO_2, 129, {}, {46, 78, 110, 142});
      return;
    case IPTV_VLC_EV_87: case IPTV_VLC_EV_89:
      return;
    case IPTV_VLC_EV_STATISTICS:
      // boPlaying records that the player has reported statistics. On stop or failure, the STOP
      // event is sent only then.
      a.boPlaying = 1;
      statistics_event(ctx);
      return;
    case IPTV_VLC_EV_END_OF_PLAY:
      // End of play while running counts as a player failure, yet the summary of what was measured
      // is still sent.
      fail(ctx, IPTV_VLC_ERROR_PLAYER);
      start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
      summary(ctx);
      go(ctx, IPTV_VLC_STATE_END_AWAITING);
      return;
    case TEST_CE_EV_TERMINATED:
      // A termination that is not the test's own player is ignored. The player's own termination
      // during RUNNING fails the test and ends it at once.
      if (!player_gone(ctx)) return;
      fail(ctx, IPTV_VLC_ERROR_PLAYER);
      end_test(ctx);
      return;
    default:
      break;
  }
  // Stop and framework failure both wait for the player's end under the end guard. A player that
  // never reported statistics is not sent STOP; the guard's expiry then leads to SIGKILL.
  if (type(ctx) == MSG_CC_COMMON && (cc_event(ctx) == TEST_EV_STOP || cc_event(ctx) == TEST_EV_FAILED)) {
    if (cc_event(ctx) == TEST_EV_FAILED) fail(ctx, IPTV_VLC_ERROR_FRAMEWORK);
    start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
    if (a.boPlaying) send_player(ctx, IPTV_VLC_EV_STOP);
    go(ctx, IPTV_VLC_STATE_END_AWAITING);
  } else if (own_expiry(ctx)) {
    // The start guard expired before READY: the player is stopped through the row's signal
    // (SIGQUIT) and the end guard is armed.
    vlc_log(__func__, "player not ready in %u s", IPTV_VLC_START_S);
    fail(ctx, IPTV_VLC_ERROR_PLAYER);
    start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
    test_program_stop(ctx, &tIptvVlcRow);
    go(ctx, IPTV_VLC_STATE_END_AWAITING);
  } else if (type(ctx) == MSG_CC_COMMON_INFO) {
  } else {
    unhandled(ctx, __func__);
  }
}

void iptv_vlc_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  switch (ev) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) vlc_log(__func__, "start report of a program that is not the test's, ignored");
      return;
    case IPTV_VLC_EV_END_OF_PLAY: case IPTV_VLC_EV_STATISTICS:
      to_end_awaiting_with(ctx, ev);
      return;
    case IPTV_VLC_EV_READY:
      // A late READY re-arms the end guard and is still answered with START.
      start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
      send_player(ctx, IPTV_VLC_EV_START);
      return;
    case IPTV_VLC_EV_87:
      // Event 87 only re-arms the end guard.
      start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
      return;
    case TEST_CE_EV_TERMINATED:
      if (player_gone(ctx)) end_test(ctx);
      return;
    default:
      break;
  }
  if (own_expiry(ctx)) {
    // The end guard expired: SIGKILL is sent, but only when a program is known. The kill guard
    // then bounds the wait for its termination.
    start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_KILL, IPTV_VLC_KILL_S);
    if (test_program_known(ctx)) program_signal(&inst(ctx).tProgram, SIGKILL);
    go(ctx, IPTV_VLC_STATE_KILL);
  } else {
    unhandled_message(ctx, __func__);
  }
}

void iptv_vlc_state_kill(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  switch (ev) {
    case TEST_CE_EV_STARTED:
      // A late pid: the player is asked to quit and given the end guard again.
      if (!test_program_started(ctx)) {
        vlc_log(__func__, "start report of a program that is not the test's, ignored");
        return;
      }
      start_test_ctrl_timer(ctx, IPTV_VLC_TIMER_END, IPTV_VLC_END_S);
      test_program_stop(ctx, &tIptvVlcRow);
      go(ctx, IPTV_VLC_STATE_END_AWAITING);
      return;
    case IPTV_VLC_EV_END_OF_PLAY: case IPTV_VLC_EV_STATISTICS:
      to_end_awaiting_with(ctx, ev);
      return;
    case IPTV_VLC_EV_87:
      return;
    case TEST_CE_EV_TERMINATED:
      if (player_gone(ctx)) end_test(ctx);
      return;
    default:
      break;
  }
  if (own_expiry(ctx)) {
    // Even SIGKILL did not end the player. The queue and the trace are closed here, and
    // test_program_guard_expired handles the rest under origin 41 from the row.
    fail(ctx, IPTV_VLC_ERROR_KILL);
    close_snd_msg_queue(IPC_EXT_IP_TV);
    send_msg_cc_trace_ctrl(ctx, 1, nullptr);
    test_program_guard_expired(ctx, &tIptvVlcRow, __LINE__);
    go(ctx, IPTV_VLC_STATE_IDLE);
  } else {
    unhandled_message(ctx, __func__);
  }
}

// Each state id is paired with its handler. reg_iptv_vlc_state_machine passes the count 4, which
// must match the number of rows.
const ADT_SM_STATE_DEF_TYPE a1tStates[] = {
    {IPTV_VLC_STATE_IDLE, "IPTV_VLC_STATE_IDLE", nullptr, LINE_STATE_THUNK<iptv_vlc_state_idle>::run},
    {IPTV_VLC_STATE_RUNNING, "IPTV_VLC_STATE_RUNNING", nullptr, LINE_STATE_THUNK<iptv_vlc_state_running>::run},
    {IPTV_VLC_STATE_END_AWAITING, "IPTV_VLC_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<iptv_vlc_state_end_awaiting>::run},
    {IPTV_VLC_STATE_KILL, "IPTV_VLC_STATE_KILL", nullptr, LINE_STATE_THUNK<iptv_vlc_state_kill>::run},
};

}  // namespace

IPTV_VLC_AREA_TYPE &iptv_vlc_area(TEST_CTX_TYPE &ctx) {
  constexpr std::uintptr_t align = alignof(IPTV_VLC_AREA_TYPE);
  // Rounds the buffer address up to the area's alignment; for example, with alignment 8, 0x1003
  // becomes 0x1008. abTypeArea must therefore hold the area plus up to align - 1 bytes of padding.
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(inst(ctx).abTypeArea) + align - 1) & ~(align - 1);
  return *reinterpret_cast<IPTV_VLC_AREA_TYPE *>(at);
}

void reg_iptv_vlc_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tStates, 4, inst(ctx).bTestId);
}

bool iptv_vlc_argv(TEST_CTX_TYPE &ctx, IPTV_VLC_ARGV_TYPE *o) {
  const uint8_t *p = area(ctx).abProfile;
  const uint8_t protocol = p[VOD_PROTOCOL_AT];
  if (protocol > 3) {
    vlc_log("start_iptv_vlc_process", "VOD protocol<%u> unknown, no player started", protocol);
    return false;
  }
  snprintf(o->acCaching, sizeof o->acCaching, "%d", get_be16(p + VOD_CACHING_AT));
  // The player's interface address is that of service A.
  ip_addr_numb_to_str(o->acAddr, &inst(ctx).tServiceInfoA.tIpAddr);
  snprintf(o->acTestNo, sizeof o->acTestNo, "%d", inst(ctx).bTestId);
  // The texts of the profile are bounded to their fields; the URL is one argument.
  const int server = static_cast<int>(strnlen(reinterpret_cast<const char *>(p + VOD_SERVER_AT), VOD_SERVER_SIZE));
  const int path = static_cast<int>(strnlen(reinterpret_cast<const char *>(p + VOD_PATH_AT), VOD_PATH_SIZE));
  char port[8] = "";
  if (get_be16(p + VOD_PORT_AT) != 0) snprintf(port, sizeof port, ":%d", get_be16(p + VOD_PORT_AT));
  snprintf(o->acUrl, sizeof o->acUrl, "%s%.*s%s/%.*s", SCHEMES[protocol], server, p + VOD_SERVER_AT, port, path,
           p + VOD_PATH_AT);
  const char *transport = "";
  // The TCP option applies only to RTSP. For other protocols, and for a non-Kasenna RTSP kind, the
  // argument is an empty string.
  if (protocol == 0) transport = p[VOD_RTSP_TRANSPORT_AT] == 0 ? "--rtsp-tcp" : "--no-rtsp-tcp";
  const char *argv[] = {"vlc", transport, CACHING[protocol], o->acCaching, "--rc-fake-tty", "--iface-addr",
                        o->acAddr, p[VOD_RTSP_KIND_AT] == 1 ? "--rtsp-kasenna" : "", "--testno", o->acTestNo,
                        o->acUrl, nullptr};
  // The pointers refer to literals and to o's own buffers, so o must stay alive until the program
  // has been started from apcArgv.
  static_assert(sizeof argv / sizeof argv[0] == sizeof o->apcArgv / sizeof o->apcArgv[0]);
  memcpy(o->apcArgv, argv, sizeof argv);
  return true;
}

void iptv_vlc_statistics(TEST_CTX_TYPE &ctx, const uint8_t *m, std::size_t length) {
  if (length < VLC_ST_END) return;
  IPTV_VLC_AREA_TYPE &a = area(ctx);
  // 1. The values; the previous ones kept where the area has room for them.
  a.dwBytesBefore = a.dwBytes;
  a.dwBytes = get_be32(m + VLC_ST_BYTES_AT);
  a.dwTimeBefore = a.dwTime;
  a.dwTime = get_be32(m + VLC_ST_TIME_AT);
  a.dw174Before = a.dw174;
  a.dw174 = get_be32(m + VLC_ST_174);
  a.dwProgressBefore = a.dwProgress;
  a.dwProgress = get_be32(m + VLC_ST_PROGRESS_AT);
  a.dw157 = get_be32(m + VLC_ST_157);
  a.b161 = m[VLC_ST_161];
  a.dw162 = get_be32(m + VLC_ST_162);
  a.wX = get_be16(m + VLC_ST_X_AT);
  a.wZ = get_be16(m + VLC_ST_Z_AT);
  a.wY = get_be16(m + VLC_ST_Y_AT);
  a.dw180 = get_be32(m + VLC_ST_180);
  a.dw184 = get_be32(m + VLC_ST_180 + 4);
  a.dw188 = get_be32(m + VLC_ST_180 + 8);
  a.boNoVideo = m[VLC_ST_NO_VIDEO_AT];
  memcpy(a.abValues, m + VLC_ST_VALUES_AT, sizeof a.abValues);
  // The text need not end with a NUL: at most its 19 characters are taken.
  memset(a.acText, 0, sizeof a.acText);
  memcpy(a.acText, m + VLC_ST_TEXT_AT, strnlen(reinterpret_cast<const char *>(m + VLC_ST_TEXT_AT), VLC_ST_TEXT_SIZE));
  // 2. The bitrate of this report's own interval (none for the first report).
  a.dwBitrate = 0;
  // A bitrate needs an earlier report, advancing time and bytes that did not decrease. For
  // example, bytes 1000 to 6000 over time 2000 to 3000 give 5000 * 1000 / 1000 = 5000, clamped by
  // to16.
  if (a.dwReports > 0 && a.dwTime > a.dwTimeBefore && a.dwBytes >= a.dwBytesBefore) {
    a.dwBitrate = to16(static_cast<uint64_t>(a.dwBytes - a.dwBytesBefore) * 1000 / (a.dwTime - a.dwTimeBefore));
  }
  ++a.dwReports;
  a.dwMaxBitrate = std::max(a.dwMaxBitrate, a.dwBitrate);
  // 3. and 4.
  if (a.wX < VLC_NO_VALUE) {
    if (a.wMaxX == VLC_MARKER) a.wMaxX = 0;
    a.dwSumX += a.wX;
    ++a.dwCountX;
    a.wMinX = std::min(a.wMinX, a.wX);
    a.wMaxX = std::max(a.wMaxX, a.wX);
  }
  if (a.wY < VLC_NO_VALUE) {
    if (a.wMaxY == VLC_MARKER) a.wMaxY = 0;
    a.wMaxY = std::max(a.wMaxY, a.wY);
  }
  // 5. The status.
  const bool x_over = a.wX < VLC_NO_VALUE && a.wX > limit_a(ctx);
  // The checks are ordered: any text other than "---" means status 2, then unchanged progress
  // means 0. Without video, only X is checked against its limit; with video, the bitrate is
  // checked too.
  if (strcmp(a.acText, "---") != 0) {
    a.bStatus = 2;
  } else if (a.dwProgress == a.dwProgressBefore) {
    a.bStatus = 0;
  } else if (a.boNoVideo) {
    a.bStatus = x_over ? 2 : 1;
  } else {
    a.bStatus = (a.dwBitrate > limit_b(ctx) || x_over) ? 2 : 1;
  }
  // 6.
  if (a.bStatus == 1) a.dwSumZ1 += a.wZ;
  if (a.bStatus == 2) a.dwSumZ2 += a.wZ;
  send_records_of_report(ctx, m);
}

void iptv_vlc_send_summary(TEST_CTX_TYPE &ctx) {
  IPTV_VLC_AREA_TYPE &a = area(ctx);
  uint8_t r[65] = {};
  // The mean of the valid X values, or VLC_MARKER when none arrived.
  put_le16(r, a.dwCountX != 0 ? static_cast<uint16_t>(a.dwSumX / a.dwCountX) : VLC_MARKER);
  put_le16(r + 2, a.wMaxX);
  // Unlike the per-interval bitrate, this averages over the whole play: total bytes * 1000 / total
  // time, or 0 when no time has passed.
  const uint16_t average = a.dwTime != 0 ? to16(static_cast<uint64_t>(a.dwBytes) * 1000 / a.dwTime) : 0;
  put_le16(r + 4, a.boNoVideo ? VLC_MARKER : average);
  put_le16(r + 6, a.boNoVideo ? VLC_MARKER : static_cast<uint16_t>(a.dwMaxBitrate));
  put_le32(r + 8, a.dwSumZ1 / 1000);
  put_le32(r + 12, a.dwSumZ2 / 1000);
  memcpy(r + 16, a.acText, VLC_ST_TEXT_SIZE);
  r[36] = a.boNoVideo;
  // The seven tail words are taken from the stored abValues at the tail's offset from the values,
  // so the tail must lie inside abValues.
  for (int i = 0; i < 7; ++i) put_le32(r + 37 + 4 * i, get_be32(a.abValues + (VLC_ST_TAIL_AT - VLC_ST_VALUES_AT) + 4 * i));
  send_msg_mc_test_with_union(ctx, IPTV_VLC_RECORD_SUMMARY, r, sizeof r);
}
