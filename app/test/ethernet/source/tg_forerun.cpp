// The traffic-generator forerun module.
#include "test/ethernet/source/tg_forerun.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/adt_sm.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/process_table.h"
#include "kerdosem/source/timer.h"
#include "test/core/source/test_ctrl.h"

namespace {

// States of the forerun machine. The normal path runs idle, then starting the monitor, then
// starting the generator, then active, trailing, stopping the monitor, and back to idle. Stopping
// the generator comes between active or starting the generator and stopping the monitor when the
// run ends early.
enum TG_FORERUN_STATE_TYPE : uint32_t {
  TG_FORERUN_STATE_IDLE = 0,
  TG_FORERUN_STATE_STARTING_TM = 1,
  TG_FORERUN_STATE_STARTING_TG = 2,
  TG_FORERUN_STATE_ACTIVE = 3,
  TG_FORERUN_STATE_TRAILING = 4,
  TG_FORERUN_STATE_STOPPING_TG = 5,
  TG_FORERUN_STATE_STOPPING_TM = 6,
};
// Must equal the number of rows in a1tStates, which are handed to the machine with this count.
constexpr uint32_t NOF_STATES = 7;

// Timers: ids 100..105 (100 is never started).
constexpr uint16_t TIMER_BASE = 100, TIMER_CONFIG = 101, TIMER_TRAFFIC = 102, TIMER_TRAILING = 103,
                   TIMER_FINAL = 104, TIMER_STOP = 105;
// Seconds for the timers named alike. CONFIG waits for a configuration indication, TRAFFIC for the
// next traffic indication, TRAILING for the last counters after the generator's stop, FINAL before
// the monitor is stopped, and STOP for a stopped indication.
constexpr uint32_t CONFIG_SECONDS = 10, TRAFFIC_SECONDS = 10, TRAILING_SECONDS = 3, FINAL_SECONDS = 5,
                   STOP_SECONDS = 10;
// Ten seconds in the microseconds of an indication's stamp. This is how long the active state
// waits for every stream to grow past the snapshot.
constexpr uint64_t PROGRESS_WINDOW_US = 10000000;
// Streams whose largest frame size is at least this many bytes get the larger forerun values.
constexpr uint16_t LARGE_FRAME = 1597;

// Generator block offsets.
constexpr std::size_t GEN_COUNT_AT = 4, GEN_STREAMS_AT = 5, GEN_STATUS_AT = 861;
// Monitor block offsets.
constexpr std::size_t MON_COUNT_AT = 4, MON_START_AT = 5, MON_STREAMS_AT = 9, MON_STATUS_AT = 625;

// One forerun's working context. It is zeroed at registration, and the state machine, the timers
// and the message builders share it.
struct TG_FORERUN_CTX_TYPE {
  ADT_SM_TYPE *ptSm;
  // Copied from the job at registration. start_forerun refuses 0 or more than
  // TG_FORERUN_MAX_STREAMS, and every per-stream loop is bounded by it.
  uint8_t bStreams;
  TG_FORERUN_JOB_TYPE *ptJob;
  // Generator block sent with ETH_TRAFFIC_EV_TG: command word at 0..3, stream count at 4, streams
  // from 5, status words copied back at 861.
  uint8_t abGen[TG_FORERUN_GEN_BLOCK_SIZE];
  // Monitor block sent with ETH_TRAFFIC_EV_TM: command word at 0..3, count at 4, start value at
  // 5..8, monitor streams from 9, status words at 625.
  uint8_t abMon[TG_FORERUN_MON_BLOCK_SIZE];
  // The data of the first traffic indication after the generator's start, against which growth is
  // measured.
  uint8_t abSnapshot[TG_FORERUN_SNAPSHOT_SIZE];
  // The stamp of the snapshot, which opens the progress window.
  uint64_t qwSnapshotUs;
  // Indexed by timer id minus TIMER_BASE, so slot 0 (id 100) stays unused. A handle counts as
  // running while its dwSeq is nonzero.
  TIMER_HANDLE_TYPE a1tTimer[6];
  // Set by a stopped monitor indication. Only the traffic indication after it ends the forerun.
  uint8_t boMonitorStopped;
  // The last traffic indication, which the trailing check compares with the snapshot.
  uint8_t abLast[TG_FORERUN_SNAPSHOT_SIZE];
  // True once abLast holds a full indication. start_forerun clears it.
  uint8_t boHaveLast;
};
// The only context, so at most one forerun can be registered at a time.
TG_FORERUN_CTX_TYPE tCtx;

// Names of the configuration status codes 0..10, looked up by tg_forerun_config_error_name. Any
// higher code has no name.
const char *const apcConfigError[] = {"OK",
                                      "common/global",
                                      "layer 2 - MAC",
                                      "layer 2 - VLAN",
                                      "layer 3 - IP",
                                      "layer 3 - IPv4",
                                      "layer 3 - IPv6",
                                      "layer 4 - UDP",
                                      "frame size min",
                                      "frame size max",
                                      ""};

// The format attribute lets the compiler check the variadic arguments against the printf-style
// format.
void fr_log(bool red, unsigned line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void fr_log(bool red, unsigned line, const char *function, const char *format, ...) {
  // Longer texts are cut to 255 characters by vsnprintf.
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Cyan prefix with the line and function, then a carriage return and a move 60 columns right, so
  // every text starts in the same column. Red is added when asked, and the colour is reset at the
  // end.
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "\033[36mTG Forerun %u %s\r\033[60C%s%s\033[0m",
               line, function, red ? "\033[31m" : "", text);
}
// Every FR_LOG line is red. Callers passing another function's name use fr_log directly.
#define FR_LOG(...) fr_log(true, __LINE__, __func__, __VA_ARGS__)

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
const LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(ctx.ptMsg); }
uint16_t body_length(TEST_CTX_TYPE &ctx) { return msg_body_length(ctx.ptMsg); }
std::size_t msg_end(TEST_CTX_TYPE &ctx) { return LX_MSG_HEADER_SIZE + body_length(ctx); }  // message bytes present
// Only changes the state id. The new state's handler runs for the next message.
void go(uint32_t s) { adt_sm_set_state_id(&tCtx.ptSm, s); }
TG_FORERUN_JOB_TYPE &job() { return *tCtx.ptJob; }
// The job's status word is what the owner reads after the forerun: OK, error or timeout.
void set_status(uint32_t s) { job().dwStatus = s; }

// The event of a 171 (u8 at 15) or a 259 (u32 at 15..18); 0xFFFFFFFF when the body is too short.
uint32_t tg_x_event(TEST_CTX_TYPE &ctx) { return body_length(ctx) >= 1 ? msg(ctx)->abBody[0] : 0xFFFFFFFFu; }
uint32_t traffic_event(TEST_CTX_TYPE &ctx) { return body_length(ctx) >= 4 ? get_be32(msg(ctx)->abBody) : 0xFFFFFFFFu; }
// A message matches only when both its type and its event agree, so a short body (event
// 0xFFFFFFFF) matches no event.
bool is_tg_x(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_TEST_TG_X && tg_x_event(ctx) == ev; }
bool is_traffic(TEST_CTX_TYPE &ctx, uint32_t ev) { return type(ctx) == MSG_CE_ETH_TRAFFIC && traffic_event(ctx) == ev; }

// ---- timers ----

TIMER_HANDLE_TYPE &timer(uint16_t id) { return tCtx.a1tTimer[id - TIMER_BASE]; }
// Restarting a running timer stops it first, so each id has at most one pending expiry. The id
// bytes carry the timer id (big-endian) and the test id, and expiry_id reads the timer id back.
void start_fr_timer(TEST_CTX_TYPE &ctx, uint16_t id, uint32_t seconds) {
  TIMER_HANDLE_TYPE &h = timer(id);
  if (h.dwSeq.get() != 0) stop_timer(&h);
  put_be16(h.abId, id);
  h.abId[2] = inst(ctx).bTestId;
  h.abId[3] = 0;
  start_timer(&h, seconds);
}
void stop_fr_timer(uint16_t id) {
  TIMER_HANDLE_TYPE &h = timer(id);
  if (h.dwSeq.get() != 0) stop_timer(&h);
  // Clearing dwSeq marks the slot idle, so a later stop or start does not stop it again.
  h.dwSeq = 0u;
}
void stop_all_timers() {
  // Ids 101..105; the unused base slot is skipped.
  for (uint16_t id = TIMER_CONFIG; id <= TIMER_STOP; ++id) stop_fr_timer(id);
}
// The id of an expiry's handle (0 when the message is too short to hold one).
uint16_t expiry_id(TEST_CTX_TYPE &ctx) {
  return body_length(ctx) >= TIMER_HANDLE_SIZE ? get_be16(msg(ctx)->abBody) : 0;
}

// ---- messages ----

void report(TEST_CTX_TYPE &ctx, uint8_t event) {
  // A three-byte body, of which only the event byte is set. If no message can be created, the
  // report is dropped without notice.
  LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_TG_X, 3);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bTestId;
  m->tCtrl.bSvcId = 6;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->tCtrl.eReceiver = IPC_TEST_CTRL;
  m->abBody[0] = event;
  // Sent to test control as both sender and receiver, with service id 6.
  __snd_msg(IPC_TEST_CTRL, &m, 1);
}

// Writes the stop command over the generator block's command word, sends the whole block, and arms
// the stop timer before switching state.
void stop_tg(TEST_CTX_TYPE &ctx, uint32_t next) {
  put_be32(tCtx.abGen, ETH_TRAFFIC_CMD_STOP);
  tg_forerun_send_msg_to_eth_traffic_process(ctx, ETH_TRAFFIC_EV_TG);
  start_fr_timer(ctx, TIMER_STOP, STOP_SECONDS);
  go(next);
}

void stop_tm(TEST_CTX_TYPE &ctx) {
  put_be32(tCtx.abMon, ETH_TRAFFIC_CMD_STOP);
  // Cleared before the stop is sent, so only a stopped indication received after it can end the
  // forerun.
  tCtx.boMonitorStopped = 0;
  tg_forerun_send_msg_to_eth_traffic_process(ctx, ETH_TRAFFIC_EV_TM);
  start_fr_timer(ctx, TIMER_STOP, STOP_SECONDS);
  go(TG_FORERUN_STATE_STOPPING_TM);
}

// ---- the checks ----

// The configuration indication's status words into the block and the job; false when a stream
// has an error (all are examined and logged).
bool check_stream_config_ind(TEST_CTX_TYPE &ctx, uint8_t *block, std::size_t status_in_block, std::size_t status_at) {
  // Any configuration indication that gets this far ends the wait on the config timer, even when
  // it reports errors.
  stop_fr_timer(TIMER_CONFIG);
  // All TG_FORERUN_MAX_STREAMS status words are copied into the block, not just the used streams.
  memcpy(block + status_in_block, bytes(ctx) + status_at, 4 * TG_FORERUN_MAX_STREAMS);
  set_status(TG_FORERUN_OK);
  bool ok = true;
  for (uint8_t i = 0; i < tCtx.bStreams; ++i) {
    const uint32_t code = get_be32(bytes(ctx) + status_at + 4 * i);
    // Codes above 255 are stored as 0xFF. For example, code 300 is stored as 255 and logged as
    // unknown.
    job().a1tResult[i].bConfigStatus = static_cast<uint8_t>(code > 0xFF ? 0xFF : code);
    if (code == 0) continue;
    const char *name = tg_forerun_config_error_name(code);
    if (name != nullptr) {
      FR_LOG("stream < %u >: error in < %s >", i, name);
    } else {
      FR_LOG("stream < %u >: unknown error < %lu >", i, static_cast<unsigned long>(code));
    }
    // The loop does not stop at the first error, so every stream's status is recorded and logged.
    set_status(TG_FORERUN_ERROR);
    ok = false;
  }
  return ok;
}

uint64_t counter(const uint8_t *indication, uint8_t stream) {
  // Offset within the stored indication data, which begins at message byte ETH_TRAFFIC_DATA_AT.
  // Stream i's counter lies ETH_TRAFFIC_COUNTER_STEP bytes after stream i-1's.
  const std::size_t at = ETH_TRAFFIC_COUNTER_AT - ETH_TRAFFIC_DATA_AT + ETH_TRAFFIC_COUNTER_STEP * stream;
  // Two big-endian halves, high word first.
  return static_cast<uint64_t>(get_be32(indication + at)) << 32 | get_be32(indication + at + 4);
}
uint64_t stamp(const uint8_t *indication) {
  const std::size_t at = ETH_TRAFFIC_STAMP_AT - ETH_TRAFFIC_DATA_AT;
  return static_cast<uint64_t>(get_be32(indication + at)) << 32 | get_be32(indication + at + 4);
}

// The progress flags of an indication against the snapshot; true when every stream grew.
bool progress(const uint8_t *indication) {
  bool all = true;
  for (uint8_t i = 0; i < tCtx.bStreams; ++i) {
    // Growth must be strict: a counter equal to the snapshot's counts as no progress.
    const bool grew = counter(indication, i) > counter(tCtx.abSnapshot, i);
    job().a1tResult[i].boProgress = grew ? 1 : 0;
    if (!grew) all = false;
  }
  return all;
}

// A traffic indication of full length (else logged, false).
bool traffic_indication(TEST_CTX_TYPE &ctx, const char *function) {
  // The message must reach past the 8-byte stamp. Otherwise stamp() and counter() would read
  // beyond it.
  if (msg_end(ctx) < ETH_TRAFFIC_STAMP_AT + 8) {
    fr_log(true, __LINE__, function, "traffic indication of %u body bytes, dropped", body_length(ctx));
    return false;
  }
  // Only a full indication replaces abLast, so a dropped one leaves the previous counters for the
  // trailing check.
  memcpy(tCtx.abLast, bytes(ctx) + ETH_TRAFFIC_DATA_AT, TG_FORERUN_SNAPSHOT_SIZE);
  tCtx.boHaveLast = 1;
  return true;
}

// A configuration indication holding its status words (else logged, false).
bool config_indication(TEST_CTX_TYPE &ctx, std::size_t status_at, const char *function) {
  // Status words are copied for all possible streams, so all of them must be present.
  if (msg_end(ctx) < status_at + 4 * TG_FORERUN_MAX_STREAMS) {
    fr_log(true, __LINE__, function, "configuration indication of %u body bytes, dropped", body_length(ctx));
    return false;
  }
  return true;
}

// An indication that says "stopped" (u32 5 at 19..22).
bool stopped_indication(TEST_CTX_TYPE &ctx) {
  return msg_end(ctx) >= ETH_TRAFFIC_DATA_AT + 4 && get_be32(bytes(ctx) + ETH_TRAFFIC_DATA_AT) == ETH_TRAFFIC_STOPPED;
}

// ---- common handling ----

void unhandled(TEST_CTX_TYPE &ctx, const char *function) {
  // Ignored messages are only logged, and the current state is kept.
  switch (type(ctx)) {
    case MSG_CC_TEST_TG_X:
      fr_log(true, __LINE__, function, "unhandled CC_TEST_TG_X_EVENT < %u >, ignoring", tg_x_event(ctx));
      break;
    case MSG_CE_ETH_TRAFFIC:
      fr_log(true, __LINE__, function, "unhandled CE_ETH_TRAFFIC_EVENT %d", static_cast<int>(traffic_event(ctx)));
      break;
    default:
      fr_log(true, __LINE__, function, "unhandled message < %u >, ignoring", type(ctx));
  }
}

// An expiry in a state that waits for the given timers: all timers stopped, status 3; an id the
// state does not wait for is logged too.
void expiry_common(TEST_CTX_TYPE &ctx, uint16_t a, uint16_t b, const char *function) {
  const uint16_t id = expiry_id(ctx);
  // Ids `a` and `b` may be the same when a state waits for one timer only.
  if (id != a && id != b) fr_log(true, __LINE__, function, "unexpected timer < %u >", id);
  // Every timer is stopped, whichever one expired, and the job's status becomes timeout.
  stop_all_timers();
  set_status(TG_FORERUN_TIMEOUT);
}

// In the states where the generator runs, an expiry (ids `a`, `b` awaited) or a stop from the
// traffic test stops the generator. True when the message was one of them.
bool expiry_or_stop_stops_tg(TEST_CTX_TYPE &ctx, uint16_t a, uint16_t b, const char *function) {
  // An expiry sets the timeout status before the generator is stopped. A stop from the traffic
  // test leaves the status unchanged.
  if (type(ctx) == MSG_EXPIRY) {
    expiry_common(ctx, a, b, function);
  } else if (is_tg_x(ctx, TG_X_EV_STOP)) {
    stop_all_timers();
  } else {
    return false;
  }
  // Both cases end in the stopping-generator state, waiting for its stopped indication under the
  // stop timer.
  stop_tg(ctx, TG_FORERUN_STATE_STOPPING_TG);
  return true;
}

// ---- the states ----

void start_forerun(TEST_CTX_TYPE &ctx) {
  // Checked again at each start, since the count comes from the job at registration.
  const uint8_t n = tCtx.bStreams;
  if (n == 0 || n > TG_FORERUN_MAX_STREAMS) {
    FR_LOG("job of %u streams refused", n);
    set_status(TG_FORERUN_ERROR);
    report(ctx, TG_X_EV_FAILED);
    return;
  }
  // Body byte 2 of the start message. It becomes the monitor's start value and each monitor
  // stream's byte 13, and is 0 when the body is shorter.
  const uint8_t start_byte = body_length(ctx) >= 3 ? msg(ctx)->abBody[2] : 0;
  // Both blocks are rebuilt from zero at each start, so nothing from an earlier forerun is sent
  // again.
  memset(tCtx.abGen, 0, sizeof tCtx.abGen);
  memset(tCtx.abMon, 0, sizeof tCtx.abMon);
  tCtx.abGen[GEN_COUNT_AT] = n;
  tCtx.abMon[MON_COUNT_AT] = n;
  // The start byte widened to a big-endian 32-bit word at monitor bytes 5..8.
  put_be32(tCtx.abMon + MON_START_AT, start_byte);
  for (uint8_t i = 0; i < n; ++i) {
    // Views the i-th fixed-size slot of the generator block as a stream array, so the stream
    // helpers can work on it in place.
    auto &stream = *reinterpret_cast<uint8_t(*)[TG_FORERUN_STREAM_SIZE]>(tCtx.abGen + GEN_STREAMS_AT +
                                                                          TG_FORERUN_STREAM_SIZE * i);
    memcpy(stream, job().a1abStream[i], TG_FORERUN_STREAM_SIZE);
    // The job's stream is copied first, then its forerun values are overwritten. The job's own
    // copy is left unchanged.
    tg_forerun_stream_values(stream);
    auto &mon = *reinterpret_cast<uint8_t(*)[TG_FORERUN_MONITOR_STREAM_SIZE]>(
        tCtx.abMon + MON_STREAMS_AT + TG_FORERUN_MONITOR_STREAM_SIZE * i);
    // The monitor stream is built from the adjusted generator stream.
    tg_forerun_monitor_stream(stream, start_byte, mon);
  }
  // A later trailing check must not use counters from an earlier forerun.
  tCtx.boHaveLast = 0;
  // The monitor is started first. The generator starts only after the monitor has been configured
  // and a traffic indication has arrived.
  put_be32(tCtx.abMon, ETH_TRAFFIC_CMD_START);
  tg_forerun_send_msg_to_eth_traffic_process(ctx, ETH_TRAFFIC_EV_TM);
  start_fr_timer(ctx, TIMER_CONFIG, CONFIG_SECONDS);
  go(TG_FORERUN_STATE_STARTING_TM);
}

// A stop while idle is answered as done at once. Traffic indications and expiries left over from a
// finished forerun are dropped quietly.
void tg_forerun_state_idle(TEST_CTX_TYPE &ctx) {
  if (is_tg_x(ctx, TG_X_EV_START)) {
    start_forerun(ctx);
    return;
  }
  if (is_tg_x(ctx, TG_X_EV_STOP)) {
    report(ctx, TG_X_EV_DONE);
    return;
  }
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND) || type(ctx) == MSG_EXPIRY) return;
  unhandled(ctx, __func__);
}

// Monitor configuration result. With errors, the forerun fails without a stop command; without
// errors, it waits for the first traffic indication.
void tg_forerun_handle_ind_tm(TEST_CTX_TYPE &ctx) {
  if (!config_indication(ctx, ETH_TRAFFIC_TM_STATUS_AT, __func__)) return;
  // check_stream_config_ind has already stopped the config timer and set the job status.
  if (!check_stream_config_ind(ctx, tCtx.abMon, MON_STATUS_AT, ETH_TRAFFIC_TM_STATUS_AT)) {
    FR_LOG("stop because of previouse monitor-config errors");
    stop_all_timers();
    report(ctx, TG_X_EV_FAILED);
    go(TG_FORERUN_STATE_IDLE);
    return;
  }
  // The config timer has stopped, so the traffic timer now bounds the wait for the first traffic
  // indication.
  start_fr_timer(ctx, TIMER_TRAFFIC, TRAFFIC_SECONDS);
}

// Generator configuration result. Errors stop the monitor, which was already running, and the
// forerun ends through the stopping-monitor state.
void tg_forerun_handle_ind_tg(TEST_CTX_TYPE &ctx) {
  if (!config_indication(ctx, ETH_TRAFFIC_TG_STATUS_AT, __func__)) return;
  if (!check_stream_config_ind(ctx, tCtx.abGen, GEN_STATUS_AT, ETH_TRAFFIC_TG_STATUS_AT)) {
    FR_LOG("stop because of previouse generator-config errors");
    // The monitor's stop is guarded like every other stop.
    stop_all_timers();
    stop_tm(ctx);
    return;
  }
  // Without errors, the first traffic indication ends this wait and becomes the snapshot.
  start_fr_timer(ctx, TIMER_TRAFFIC, TRAFFIC_SECONDS);
}

// Waits for the monitor's configuration and then its first traffic indication. Either wait can
// time out, which fails the forerun without stopping anything.
void tg_forerun_state_starting_tm(TEST_CTX_TYPE &ctx) {
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TM_IND)) {
    tg_forerun_handle_ind_tm(ctx);
    return;
  }
  // The first traffic indication starts the generator. Its length is not checked, since its
  // counters are not used here.
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND)) {
    stop_fr_timer(TIMER_TRAFFIC);
    put_be32(tCtx.abGen, ETH_TRAFFIC_CMD_START);
    tg_forerun_send_msg_to_eth_traffic_process(ctx, ETH_TRAFFIC_EV_TG);
    start_fr_timer(ctx, TIMER_CONFIG, CONFIG_SECONDS);
    go(TG_FORERUN_STATE_STARTING_TG);
    return;
  }
  // The monitor's start was never confirmed, so the forerun fails straight back to idle.
  if (type(ctx) == MSG_EXPIRY) {
    expiry_common(ctx, TIMER_CONFIG, TIMER_TRAFFIC, __func__);
    report(ctx, TG_X_EV_FAILED);
    go(TG_FORERUN_STATE_IDLE);
    return;
  }
  // A stop while the monitor starts sends the monitor's stop and waits for it.
  if (is_tg_x(ctx, TG_X_EV_STOP)) {
    stop_all_timers();
    stop_tm(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

// Waits for the generator's configuration indication and then a traffic indication. That
// indication becomes the snapshot and reports the forerun active.
void tg_forerun_state_starting_tg(TEST_CTX_TYPE &ctx) {
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TG_IND)) {
    tg_forerun_handle_ind_tg(ctx);
    return;
  }
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND)) {
    if (!traffic_indication(ctx, __func__)) return;
    stop_fr_timer(TIMER_TRAFFIC);
    // Growth in the active and trailing states is measured from this copy and its stamp.
    memcpy(tCtx.abSnapshot, tCtx.abLast, sizeof tCtx.abSnapshot);
    tCtx.qwSnapshotUs = stamp(tCtx.abSnapshot);
    report(ctx, TG_X_EV_ACTIVE);
    start_fr_timer(ctx, TIMER_TRAFFIC, TRAFFIC_SECONDS);
    go(TG_FORERUN_STATE_ACTIVE);
    return;
  }
  // A timeout or a stop now has to stop the generator as well.
  if (expiry_or_stop_stops_tg(ctx, TIMER_CONFIG, TIMER_TRAFFIC, __func__)) return;
  unhandled(ctx, __func__);
}

// Each traffic indication is checked against the snapshot. Full growth, or a nonzero first data
// byte, ends the traffic; no growth within the window is a timeout.
void tg_forerun_state_active(TEST_CTX_TYPE &ctx) {
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND)) {
    if (!traffic_indication(ctx, __func__)) return;
    stop_fr_timer(TIMER_TRAFFIC);
    const bool all = progress(tCtx.abLast);
    const bool final = tCtx.abLast[0] != 0;
    // In either case the generator is stopped, and the trailing timer waits for the counters that
    // follow.
    if (all || final) {
      start_fr_timer(ctx, TIMER_TRAILING, TRAILING_SECONDS);
      stop_tg(ctx, TG_FORERUN_STATE_TRAILING);
      return;
    }
    const uint64_t now = stamp(tCtx.abLast);
    // For example, with a snapshot stamp of 5,000,000 µs, an indication stamped 14,999,999 keeps
    // waiting, while one stamped 15,000,000 times out.
    if (now < tCtx.qwSnapshotUs + PROGRESS_WINDOW_US) {
      start_fr_timer(ctx, TIMER_TRAFFIC, TRAFFIC_SECONDS);
      return;
    }
    // The traffic timer stays stopped. The stop timer from stop_tg is the only one then running.
    set_status(TG_FORERUN_TIMEOUT);
    FR_LOG("no final result from FPGA hardware within last < %u > seconds - stop now!", 10u);
    stop_tg(ctx, TG_FORERUN_STATE_STOPPING_TG);
    return;
  }
  // Generator indications change nothing while the traffic runs.
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TG_IND)) return;
  // Only the traffic timer is awaited in this state.
  if (expiry_or_stop_stops_tg(ctx, TIMER_TRAFFIC, TIMER_TRAFFIC, __func__)) return;
  unhandled(ctx, __func__);
}

// After the generator's stop, the last counters are collected for the trailing check, then a final
// pause, then the monitor is stopped.
void tg_forerun_state_trailing(TEST_CTX_TYPE &ctx) {
  // Any generator indication, stopped or not, ends the wait on the stop timer.
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TG_IND)) {
    stop_fr_timer(TIMER_STOP);
    return;
  }
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND)) {
    // Each full indication refreshes abLast and pushes back the traffic timeout.
    if (traffic_indication(ctx, __func__)) start_fr_timer(ctx, TIMER_TRAFFIC, TRAFFIC_SECONDS);
    return;
  }
  if (type(ctx) == MSG_EXPIRY) {
    const uint16_t id = expiry_id(ctx);
    if (id == TIMER_TRAILING) {
      // The counters of the last traffic indication against the snapshot.
      const bool all = progress(tCtx.boHaveLast ? tCtx.abLast : tCtx.abSnapshot);
      set_status(all ? TG_FORERUN_OK : TG_FORERUN_ERROR);
      // The verdict is fixed here. The final timer only delays the monitor's stop.
      start_fr_timer(ctx, TIMER_FINAL, FINAL_SECONDS);
      return;
    }
    if (id == TIMER_FINAL) {
      stop_fr_timer(TIMER_TRAFFIC);
      // The other timers are stopped only when a timeout has already been recorded. stop_tm
      // restarts the stop timer in every case.
      if (job().dwStatus.get() == TG_FORERUN_TIMEOUT) stop_all_timers();
      stop_tm(ctx);
      return;
    }
    // A traffic timeout, or any unexpected id, marks the forerun timed out and stops the monitor
    // at once.
    if (id != TIMER_TRAFFIC) FR_LOG("unexpected timer < %u >", id);
    set_status(TG_FORERUN_TIMEOUT);
    stop_all_timers();
    stop_tm(ctx);
    return;
  }
  // A stop from the traffic test skips the trailing check, so the status stays as it was.
  if (is_tg_x(ctx, TG_X_EV_STOP)) {
    stop_fr_timer(TIMER_STOP);
    stop_tm(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

// Waits for the generator's stopped indication under the stop timer. Either way, the monitor is
// stopped next.
void tg_forerun_state_stopping_tg(TEST_CTX_TYPE &ctx) {
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TG_IND)) {
    // Other generator indications are ignored until one says "stopped".
    if (!stopped_indication(ctx)) return;
    stop_fr_timer(TIMER_STOP);
    stop_tm(ctx);
    return;
  }
  // A repeated stop changes nothing, since the stop is already under way.
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND) || is_tg_x(ctx, TG_X_EV_STOP)) return;
  // Without the generator's confirmation, the monitor is still stopped, with the status set to
  // timeout.
  if (type(ctx) == MSG_EXPIRY) {
    expiry_common(ctx, TIMER_STOP, TIMER_STOP, __func__);
    stop_tm(ctx);
    return;
  }
  unhandled(ctx, __func__);
}

// The forerun is done only when a stopped monitor indication is followed by a traffic indication.
// A stop-timer expiry fails it instead.
void tg_forerun_state_stopping_tm(TEST_CTX_TYPE &ctx) {
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TM_IND)) {
    // Monitor indications that do not say "stopped" leave the flag unchanged.
    if (stopped_indication(ctx)) tCtx.boMonitorStopped = 1;
    return;
  }
  if (is_traffic(ctx, ETH_TRAFFIC_EV_TRAFFIC_IND)) {
    // Traffic indications before the monitor's stop is confirmed are dropped.
    if (!tCtx.boMonitorStopped) return;
    stop_all_timers();
    report(ctx, TG_X_EV_DONE);
    tCtx.boMonitorStopped = 0;
    go(TG_FORERUN_STATE_IDLE);
    return;
  }
  // The monitor never confirmed its stop, so the forerun is reported failed with status timeout.
  if (type(ctx) == MSG_EXPIRY) {
    expiry_common(ctx, TIMER_STOP, TIMER_STOP, __func__);
    report(ctx, TG_X_EV_FAILED);
    go(TG_FORERUN_STATE_IDLE);
    return;
  }
  // A stop that arrives during the monitor's stop is absorbed.
  if (is_tg_x(ctx, TG_X_EV_STOP)) return;
  unhandled(ctx, __func__);
}

// Row order follows the state ids 0..6. None of the states has an entry action, shown by the
// nullptr.
const ADT_SM_STATE_DEF_TYPE a1tStates[NOF_STATES] = {
    {TG_FORERUN_STATE_IDLE, "TG_FORERUN_STATE_IDLE", nullptr, LINE_STATE_THUNK<tg_forerun_state_idle>::run},
    {TG_FORERUN_STATE_STARTING_TM, "TG_FORERUN_STATE_STARTING_TM", nullptr,
     LINE_STATE_THUNK<tg_forerun_state_starting_tm>::run},
    {TG_FORERUN_STATE_STARTING_TG, "TG_FORERUN_STATE_STARTING_TG", nullptr,
     LINE_STATE_THUNK<tg_forerun_state_starting_tg>::run},
    {TG_FORERUN_STATE_ACTIVE, "TG_FORERUN_STATE_ACTIVE", nullptr, LINE_STATE_THUNK<tg_forerun_state_active>::run},
    {TG_FORERUN_STATE_TRAILING, "TG_FORERUN_STATE_TRAILING", nullptr, LINE_STATE_THUNK<tg_forerun_state_trailing>::run},
    {TG_FORERUN_STATE_STOPPING_TG, "TG_FORERUN_STATE_STOPPING_TG", nullptr,
     LINE_STATE_THUNK<tg_forerun_state_stopping_tg>::run},
    {TG_FORERUN_STATE_STOPPING_TM, "TG_FORERUN_STATE_STOPPING_TM", nullptr,
     LINE_STATE_THUNK<tg_forerun_state_stopping_tm>::run},
};

}  // namespace

// Overwrites a stream's forerun fields: byte 3 becomes 2, and bytes 4..7 and 8..11 get values
// chosen by its largest frame size.
void tg_forerun_stream_values(uint8_t (&s)[TG_FORERUN_STREAM_SIZE]) {
  // At most 8 big-endian frame sizes, from byte 14, are examined; a larger count byte is capped.
  const uint8_t n = s[13] < 8 ? s[13] : 8;
  uint16_t largest = 0;
  for (uint8_t i = 0; i < n; ++i) {
    const uint16_t size = get_be16(s + 14 + 2 * i);
    if (size > largest) largest = size;
  }
  // For example, sizes 64 and 1600 give a largest size of 1600, which is large, so the values are
  // 1000 and 10. Sizes 64 and 1596 give 100 and 50.
  const bool large = largest >= LARGE_FRAME;
  s[3] = 2;
  put_be32(s + 4, large ? 1000 : 100);
  put_be32(s + 8, large ? 10 : 50);
}

// Builds a monitor stream from fixed byte ranges of a generator stream, plus the start byte at 13.
void tg_forerun_monitor_stream(const uint8_t (&s)[TG_FORERUN_STREAM_SIZE], uint8_t start_byte,
                               uint8_t (&m)[TG_FORERUN_MONITOR_STREAM_SIZE]) {
  // Bytes 73 onward stay zero.
  memset(m, 0, sizeof m);
  m[0] = s[12];
  memcpy(m + 1, s + 30, 6);
  memcpy(m + 7, s + 36, 6);
  m[13] = start_byte;
  memcpy(m + 14, s + 42, 9);
  memcpy(m + 23, s + 51, 50);
}

const char *tg_forerun_config_error_name(uint32_t code) {
  // Codes 0..10 have a name, although code 10's name is empty. Higher codes return nullptr, which
  // callers log as unknown.
  return code < sizeof apcConfigError / sizeof apcConfigError[0] ? apcConfigError[code] : nullptr;
}

// Binds the single forerun context to the job, which must outlive the registration. A second
// registration is refused until tg_forerun_free_state_machine has run.
bool reg_tg_forerun_state_machine(TEST_CTX_TYPE &ctx, TG_FORERUN_JOB_TYPE *job) {
  if (tCtx.ptSm != nullptr) {
    fr_log(true, __LINE__, __func__, "a forerun is registered already, this one is refused");
    return false;
  }
  // Zeroing also clears the timer slots, which assumes no forerun timer is still running.
  memset(&tCtx, 0, sizeof tCtx);
  tCtx.ptJob = job;
  tCtx.bStreams = job->bStreams;
  adt_sm_new_with_states(&tCtx.ptSm, a1tStates, NOF_STATES, inst(ctx).bTestId);
  return true;
}

// Runs the current state's handler on the context's message; it does nothing when no forerun is
// registered.
void tg_forerun_exec_state(TEST_CTX_TYPE &ctx) {
  if (tCtx.ptSm != nullptr) adt_sm_exec_state_with(&tCtx.ptSm, &ctx);
}

// Stops every timer before the machine goes, so no expiry is left pending. Clearing ptSm allows
// the next registration.
void tg_forerun_free_state_machine() {
  if (tCtx.ptSm == nullptr) return;
  stop_all_timers();
  adt_sm_free(&tCtx.ptSm);
  tCtx.ptSm = nullptr;
}

// With no registration, this returns 0, the same id as the idle state.
uint32_t tg_forerun_state() { return tCtx.ptSm != nullptr ? adt_sm_get_state_id(&tCtx.ptSm) : 0; }

// Sends the generator or the monitor block behind the event word to the process whose IPC id's low
// byte the job holds. Whatever command word the caller left in the block goes with it.
void tg_forerun_send_msg_to_eth_traffic_process(TEST_CTX_TYPE &ctx, uint32_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_ETH_TRAFFIC, ETH_TRAFFIC_BODY);
  if (m == nullptr) return;
  const uint8_t dest = static_cast<uint8_t>(tCtx.ptJob->dwIpcId.get() & 0xFF);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bTestId;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->tCtrl.eReceiver = dest;
  // The event word fills body bytes 0..3, and the block data starts at message byte
  // ETH_TRAFFIC_DATA_AT.
  put_be32(m->abBody, event);
  uint8_t *data = m->abBody + (ETH_TRAFFIC_DATA_AT - LX_MSG_HEADER_SIZE);
  switch (event) {
    case ETH_TRAFFIC_EV_TG:
      memcpy(data, tCtx.abGen, sizeof tCtx.abGen);
      break;
    case ETH_TRAFFIC_EV_TM:
      memcpy(data, tCtx.abMon, sizeof tCtx.abMon);
      // The count byte is refreshed from bStreams on every monitor send, including stops.
      data[MON_COUNT_AT] = tCtx.bStreams;
      break;
    // An unsupported event is logged, yet the message still goes out with only its event word
    // written.
    default:
      fr_log(true, __LINE__, __func__, "trying to send not supported event to ETH_TRAFFIC-process");
      break;
  }
  __snd_msg(dest, &m, 1);
}
