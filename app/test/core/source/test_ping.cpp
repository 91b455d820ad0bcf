// The ping test (type 2): ICMP echo requests from the line of the test's service to a configured
// destination (an IPv4 or IPv6 address, or a host name resolved first by dnslookup), by the
// device's ping or ping6 under a control process; every reply and the statistics go to the menu.
#include "test/core/source/test_ping.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_program.h"

namespace {

// The ids double as positions in a1tPingStates, which lists the states in this order. A new state
// needs a row there and a larger PING_NOF_STATES.
enum PING_STATE_TYPE : uint32_t {
  PING_STATE_IDLE = 0,
  PING_STATE_STARTING = 1,
  PING_STATE_RUNNING = 2,
  PING_STATE_END_AWAITING = 3,
  PING_STATE_KILL = 4,
};
constexpr uint32_t PING_NOF_STATES = 5;

// Timers of the instance.
constexpr uint16_t TIMER_SILENT = 1, TIMER_LOOKUP = 2, TIMER_END = 3, TIMER_GUARD = 4;
// Seconds. The silence timer first runs bTimeout + SILENT_EXTRA_S. For example, a 1000 ms interval
// gives bTimeout 6, so 41 s. Each no-answer report then restarts it with bTimeout alone.
constexpr uint32_t SILENT_EXTRA_S = 35, LOOKUP_S = 35, END_S = 5, END_AFTER_LOOKUP_STOP_S = 10, GUARD_S = 30;

// Events of the program (MSG_CE_TEST_COMMON).
constexpr uint16_t EV_NO_ANSWER = TEST_PING_EV_NO_ANSWER, EV_REPLY = TEST_PING_EV_REPLY,
                   EV_STATISTICS = TEST_PING_EV_STATISTICS, EV_FAILED = TEST_PING_EV_FAILED;
// These lookup events come from dnslookup through the helpers of test_ip_diag. They matter only in
// STARTING, END_AWAITING and KILL.
constexpr uint16_t EV_LOOKUP_STOPPED = TEST_CE_EV_LOOKUP_STOPPED, EV_LOOKUP_RESULT = TEST_CE_EV_LOOKUP_RESULT;
// The offset in the message bytes where an event's own data begin. The event offsets and record
// layouts below count from here.
constexpr std::size_t EV_DATA_AT = TEST_CE_DATA_AT;
// The least body lengths handed to long_enough: 2 plus the event's data. The no-answer event
// carries a u32 sequence number (2 + 4 = 6), and the reply carries 21 data bytes, the same 21 that
// its record copies.
constexpr uint16_t NO_ANSWER_BODY = 2 + 4, REPLY_BODY = 2 + 21, STATISTICS_BODY = TEST_PING_STATISTICS_BODY;

// Records to the menu.
constexpr uint8_t RECORD_NO_ANSWER = 1, RECORD_REPLY = 2, RECORD_STATISTICS = 3;

// Error codes of the end record.
constexpr uint8_t ERR_PRESET = 2, ERR_NO_DATA = 3, ERR_INCOMPLETE = 4, ERR_STATUS = 9, ERR_RESOLUTION = 10,
                  ERR_NO_REPLY = 11;

// The configured size counts the whole IP packet, but "-s" takes the payload, so the 28 header
// bytes are taken off. 1500 gives 1472, and any size below 29 (28 too) gives 0.
constexpr uint32_t MIN_PACKET = 29, ICMP_IP_HEADERS = 28;

// The ping settings of the IP profile (bytes 372..381).
struct PING_SETTINGS_TYPE {
  uint8_t bDestIndex;
  // A count of 0 leaves out "-c", so ping runs until it is stopped, and statistics() then skips
  // its sent/received checks.
  be32 dwCount;
  // Also sets the instance's silence allowance in run_program.
  be16 wInterval;  // ms
  be16 wSize;      // the IP packet
  // Indexes the mode names of mtu_mode_name; values from 3 upwards fall back to "dont".
  uint8_t bMtuMode;
};
// The block is copied byte for byte from the profile, so the struct may hold no padding and must
// stay exactly 10 bytes.
static_assert(sizeof(PING_SETTINGS_TYPE) == 10);

// The test's state in the instance's type area.
struct PING_AREA_TYPE {
  PING_SETTINGS_TYPE tSettings;
  TEST_IP_TARGET_TYPE tTarget;
};
// The area lives in the instance's fixed type area; this check keeps it from overrunning that
// storage.
static_assert(sizeof(PING_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

}  // namespace

// The row ties the start, control and program functions of this file to test_program. Its SIGINT
// and tTestExitRulePing are taken from this row when the program is stopped and judged.
const TEST_PROGRAM_ROW_TYPE tPingProgram = {
    "source/test_ping", "start_ping_ctrl_process", "ping_ctrl_process", "start_ping_process", 11, 12, 13, 10,
    SIGINT, &tTestExitRulePing};

namespace {

// The small accessors below read through the context on every call, so they always act on the
// instance and the message that the context currently points to.
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
// The raw type area is reinterpreted as the ping area. Its contents are meaningful only after
// test_ping_idle has loaded the settings and the target.
PING_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<PING_AREA_TYPE *>(inst(ctx).abTypeArea); }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
TEST_IP_TARGET_TYPE &target(TEST_CTX_TYPE &ctx) { return area(ctx).tTarget; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return test_msg_type(ctx); }
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return test_ce_event(ctx); }
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return test_cc_event(ctx, ev); }
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return test_stop_or_failure(ctx); }
bool expired(TEST_CTX_TYPE &ctx, uint16_t id) { return test_timer_expired(ctx, id); }
bool long_enough(TEST_CTX_TYPE &ctx, uint16_t needed) { return test_ce_long_enough(ctx, needed); }
// Only the state id changes; the handler of the current message has already run, so the new state
// takes effect with the next message.
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
// The program's last report is in: its end is awaited.
void await_end(TEST_CTX_TYPE &ctx) {
  // The end report of the program gets END_S = 5 s. If it does not come, ping_state_end_awaiting
  // stops the program on the expiry.
  start_test_ctrl_timer(ctx, TIMER_END, END_S);
  go(ctx, PING_STATE_END_AWAITING);
}

// Only logs, by message type, and changes nothing. For MSG_CC_COMMON the event is the first body
// byte.
void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      TEST_LOG("expiry of a timer that no longer runs, ignored");
      return;
    default:
      TEST_LOG("unhandled message: %d", type(ctx));
  }
}

// A record of u32 values (big-endian in the event) in the menu's little-endian form, with the
// single bytes at the positions given.
void send_record_le(TEST_CTX_TYPE &ctx, uint8_t record, const uint8_t *data, const std::size_t *u32_at,
                    std::size_t nof_u32, std::size_t length) {
  // The largest record, the statistics, is 33 bytes, so any length up to 40 fits.
  uint8_t out[40];
  memcpy(out, data, length);
  // Each listed offset holds a big-endian u32 in the event and is rewritten little-endian in the
  // copy. Bytes at unlisted offsets pass unchanged, such as byte 4 of a reply (offsets 0, 5, 9,
  // 13, 17).
  for (std::size_t i = 0; i < nof_u32; ++i) put_le32(out + u32_at[i], get_be32(data + u32_at[i]));
  send_msg_mc_test_with_union(ctx, record, out, static_cast<uint16_t>(length));
}

// ---- the program ----

const char *mtu_mode_name(uint8_t mode) {
  static const char *const names[] = {"dont", "do", "want"};
  if (mode < 3) return names[mode];
  // An unknown mode is only logged; the run goes on with "dont".
  TEST_LOG("path-MTU-discovery mode %d unknown, \"dont\" taken", mode);
  return names[0];
}

void start_ping_ctrl_process(TEST_CTX_TYPE &ctx) {
  const PING_AREA_TYPE &a = area(ctx);
  const uint32_t packet = a.tSettings.wSize.get();
  TEST_PING_CALL_TYPE c{};
  c.wIntervalMs = a.tSettings.wInterval.get();
  c.pcMtuMode = mtu_mode_name(a.tSettings.bMtuMode);
  // For example, wSize 100 gives "-s 72".
  c.iSize = static_cast<int>(packet < MIN_PACKET ? 0 : packet - ICMP_IP_HEADERS);
  // -1 keeps "-w" out of the ping test's command line.
  c.iDeadline = -1;
  c.dwCount = a.tSettings.dwCount.get();
  // Only ping6 uses the interface name; the IPv4 call binds to service A's address instead.
  c.pcIfName = inst(ctx).tServiceInfoA.acIfName;
  start_ping_program(ctx, &tPingProgram, a.tTarget, c);
}

// The destination is known: the program runs, watched for silence.
void run_program(TEST_CTX_TYPE &ctx) {
  // The interval in whole seconds plus 5: 200 ms gives 5, 2500 ms gives 7, and the largest
  // interval (65535 ms) gives 70, which still fits the u8.
  inst(ctx).bTimeout = static_cast<uint8_t>(area(ctx).tSettings.wInterval.get() / 1000 + 5);
  // The first silence window is wider by SILENT_EXTRA_S than the later ones that EV_NO_ANSWER
  // restarts.
  start_test_ctrl_timer(ctx, TIMER_SILENT, inst(ctx).bTimeout + SILENT_EXTRA_S);
  start_ping_ctrl_process(ctx);
  go(ctx, PING_STATE_RUNNING);
}

// The stop signal and its guard; without a reported program the start report brings the signal
// (KILL), and the guard runs meanwhile: a control process killed before its report sends none.
void stop_program(TEST_CTX_TYPE &ctx) {
  // The stop goes through the guarded helper with the 30 s guard, whose expiry ping_state_kill
  // handles.
  test_program_stop_guarded(ctx, &tPingProgram, TIMER_GUARD, GUARD_S);
  go(ctx, PING_STATE_KILL);
}

// ---- the end ----

void end_test(TEST_CTX_TYPE &ctx) {
  // Stops the instance's timer before the end record goes out. The machine returns to IDLE, where
  // late reports are logged and ignored.
  stop_test_ctrl_timer(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, PING_STATE_IDLE);
}

// A name that could not be resolved counts as a normal exit with a failed result, error 10 and
// detail 1.
void end_unresolved(TEST_CTX_TYPE &ctx) {
  end_record(ctx).bResult = 0;
  end_record(ctx).bError = ERR_RESOLUTION;
  inst(ctx).bErrorDetail = 1;
  end_record(ctx).boNormalExited = 1;
  end_test(ctx);
}

// Event 4: the program ended.
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // A report that does not belong to this instance's program is dropped here; the state and its
  // timer stay as they are.
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  stop_test_ctrl_timer(ctx);
  // The wait status is judged by the ping exit rule in test_end_by_wait_status.
  test_end_by_wait_status(ctx, tTestExitRulePing, status);
}

void program_started(TEST_CTX_TYPE &ctx) { test_program_started_logged(ctx, __LINE__, __func__); }

// Event 7: the statistics.
void statistics(TEST_CTX_TYPE &ctx) {
  // A statistics event that is too short is dropped, but the caller still moves on to await_end.
  if (!long_enough(ctx, STATISTICS_BODY)) return;
  const uint8_t *d = bytes(ctx) + EV_DATA_AT;
  const uint32_t count = area(ctx).tSettings.dwCount.get();
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  // The count checks apply only to a run that was not stopped and had a count. With count 10, sent
  // 7 gives error 4. Sent 10 with received 0 gives error 11.
  if (r.bError != TEST_ERROR_STOPPED && count != 0) {
    if (get_be32(d) < count) {
      r.bResult = 0;
      r.bError = ERR_INCOMPLETE;
    } else if (get_be32(d + 4) == 0) {
      r.bResult = 0;
      r.bError = ERR_NO_REPLY;
    }
  }
  // The status byte follows the eight u32s. Any nonzero status overrides the count errors: 1..4
  // map to errors 5..8 (status 2 gives 6), and anything higher gives 9.
  const uint8_t status = d[32];
  if (status != 0) {
    r.bResult = 0;
    r.bError = status <= 4 ? static_cast<uint8_t>(4 + status) : ERR_STATUS;
  }
  // The eight u32 offsets of the statistics; the status byte at 32 is copied unchanged.
  static constexpr std::size_t at[] = {0, 4, 8, 12, 16, 20, 24, 28};
  send_record_le(ctx, RECORD_STATISTICS, d, at, 8, 33);
}

// ---- the name ----

void lookup_result(TEST_CTX_TYPE &ctx) { test_ip_lookup_answered(ctx, &target(ctx), end_unresolved, run_program); }

// ---- the states ----

void test_ping_idle(TEST_CTX_TYPE &ctx) {
  // Only hal_ctrl's report that the test's environment is ready starts the test; what comes after
  // its end (late reports of its program or of the lookup) starts nothing.
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    // Anything other than the activation is logged and dropped, so late reports after an end start
    // nothing.
    TEST_LOG("message %d (event %d) while no ping runs, ignored", type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  PING_AREA_TYPE &a = area(ctx);
  // Loads the profile's ping block and the destination into the area. This must come before
  // test_ip_diag_begin, which reads the target.
  test_ip_settings_load(ctx, &a.tSettings, &IP_PROFILE_TYPE::abBlock7, &a.tTarget);
  // When test_ip_diag_begin returns true, the test waits in STARTING for the lookup's answer or
  // its 35 s timer. Otherwise the destination is usable and the program starts at once.
  if (test_ip_diag_begin(ctx, &a.tTarget, ERR_PRESET, TIMER_LOOKUP, LOOKUP_S)) {
    go(ctx, PING_STATE_STARTING);
  } else {
    run_program(ctx);
  }
}

void ping_state_starting(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_LOOKUP_RESULT) {
    // test_ip_lookup_answered passes control on to end_unresolved or run_program.
    lookup_result(ctx);
  } else if (expired(ctx, TIMER_LOOKUP)) {
    // A lookup that stays silent ends the same way as a name that did not resolve.
    end_unresolved(ctx);
  } else if (stop_or_failure(ctx)) {
    stop_test_ctrl_timer(ctx);
    end_record(ctx).bError = TEST_ERROR_STOPPED;
    // A running lookup is asked to stop and gets 10 s to confirm with EV_LOOKUP_STOPPED. Without a
    // lookup, END_S is enough.
    if (target(ctx).boLookupRunning) {
      dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
      start_test_ctrl_timer(ctx, TIMER_END, END_AFTER_LOOKUP_STOP_S);
    } else {
      start_test_ctrl_timer(ctx, TIMER_END, END_S);
    }
    go(ctx, PING_STATE_END_AWAITING);
  } else {
    log_unhandled(ctx);
  }
}

void ping_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case EV_NO_ANSWER: {
      // A short event is dropped whole, so neither the error nor the silence timer changes.
      if (!long_enough(ctx, NO_ANSWER_BODY)) return;
      // The error is provisional: statistics() can still replace it when the program's last report
      // comes.
      end_record(ctx).bError = ERR_INCOMPLETE;
      // Each missed reply opens a fresh window of bTimeout alone, without the extra start
      // allowance.
      start_test_ctrl_timer(ctx, TIMER_SILENT, inst(ctx).bTimeout);
      static constexpr std::size_t at[] = {0};
      send_record_le(ctx, RECORD_NO_ANSWER, bytes(ctx) + EV_DATA_AT, at, 1, 4);
      return;
    }
    case EV_REPLY: {
      if (!long_enough(ctx, REPLY_BODY)) return;
      static constexpr std::size_t at[] = {0, 5, 9, 13, 17};
      send_record_le(ctx, RECORD_REPLY, bytes(ctx) + EV_DATA_AT, at, 5, 21);
      return;
    }
    case EV_STATISTICS:
      statistics(ctx);
      await_end(ctx);
      return;
    case EV_FAILED:
      // The program reported that it failed; error 3 stands unless its end report says more.
      end_record(ctx).bError = ERR_NO_DATA;
      await_end(ctx);
      return;
    default:
      break;
  }
  // A silence expiry stops the program but keeps whatever error the end record already holds.
  if (expired(ctx, TIMER_SILENT)) {
    stop_program(ctx);
  } else if (stop_or_failure(ctx)) {
    end_record(ctx).bError = TEST_ERROR_STOPPED;
    stop_test_ctrl_timer(ctx);
    stop_program(ctx);
  } else if (type(ctx) != MSG_CC_COMMON_INFO || msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled(ctx);
  }
}

void ping_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    // A late failure report after the last report changes nothing.
    case EV_FAILED:
      return;
    // The dnslookup confirmation of a stopped lookup ends the test; no program was started in that
    // case.
    case EV_LOOKUP_STOPPED:
      target(ctx).boLookupRunning = 0;
      end_test(ctx);
      return;
    default:
      break;
  }
  if (!expired(ctx, TIMER_END)) {
    log_unhandled(ctx);
  } else if (program_running(&inst(ctx).tProgram)) {
    stop_program(ctx);
  } else {
    // Stopped while the name was looked up, and dnslookup did not confirm: no program to wait for.
    end_test(ctx);
  }
}

void ping_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      // The start report came after the stop request, so the stop is sent now, with a fresh guard.
      test_program_stop_guarded(ctx, &tPingProgram, TIMER_GUARD, GUARD_S);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case EV_NO_ANSWER:
      // A program that still reports missed replies is signalled again, which also restarts the
      // guard.
      test_program_stop_guarded(ctx, &tPingProgram, TIMER_GUARD, GUARD_S);
      return;
    // Replies after the stop are no longer passed to the menu.
    case EV_REPLY:
      return;
    // Statistics still arrive after the stop; they are judged and sent like in RUNNING.
    case EV_STATISTICS:
      statistics(ctx);
      await_end(ctx);
      return;
    case EV_LOOKUP_STOPPED:
      // Only a lookup still marked as running ends the test here, so a repeated confirmation
      // cannot end it twice.
      if (target(ctx).boLookupRunning) {
        target(ctx).boLookupRunning = 0;
        end_test(ctx);
      }
      return;
    default:
      break;
  }
  if (expired(ctx, TIMER_GUARD)) {
    // The program did not end within the guard; test_program_guard_expired handles it and the
    // machine goes back to IDLE.
    test_program_guard_expired(ctx, &tPingProgram, __LINE__);
    go(ctx, PING_STATE_IDLE);
  } else {
    log_unhandled(ctx);
  }
}

// Each row gives a state's id, its log name, no entry function and its handler. The rows follow
// the enum's order.
const ADT_SM_STATE_DEF_TYPE a1tPingStates[PING_NOF_STATES] = {
    {PING_STATE_IDLE, "PING_STATE_IDLE", nullptr, LINE_STATE_THUNK<test_ping_idle>::run},
    {PING_STATE_STARTING, "PING_STATE_STARTING", nullptr, LINE_STATE_THUNK<ping_state_starting>::run},
    {PING_STATE_RUNNING, "PING_STATE_RUNNING", nullptr, LINE_STATE_THUNK<ping_state_running>::run},
    {PING_STATE_END_AWAITING, "PING_STATE_END_AWAITING", nullptr, LINE_STATE_THUNK<ping_state_end_awaiting>::run},
    {PING_STATE_KILL, "PING_STATE_KILL", nullptr, LINE_STATE_THUNK<ping_state_kill>::run},
};

}  // namespace

void start_ping_program(TEST_CTX_TYPE &ctx, const TEST_PROGRAM_ROW_TYPE *row, const TEST_IP_TARGET_TYPE &t,
                        const TEST_PING_CALL_TYPE &c) {
  const VL_IP_INFO_TYPE &info = ctx.ptInst->tServiceInfoA;
  // Every argument string lives on this stack frame, so argv stays valid only during
  // test_program_start.
  char src[IPV6_ADDR_STR_SIZE], dest[IPV6_ADDR_STR_SIZE], interval[16], index[8], size[16], deadline[16],
      count[16];
  // Seconds with three decimals: 1500 ms gives "1.500".
  snprintf(interval, sizeof interval, "%.3f", c.wIntervalMs / 1000.0);
  // The test id goes to "-y" so that the program's reports reach this instance.
  snprintf(index, sizeof index, "%d", ctx.ptInst->bTestId);
  snprintf(size, sizeof size, "%d", c.iSize);
  snprintf(deadline, sizeof deadline, "%d", c.iDeadline);
  snprintf(count, sizeof count, "%u", c.dwCount);
  // At most 18 entries are used: 4 leading words, 8 fixed options, 2 for "-w", 2 for "-c", the
  // destination and the terminating null.
  const char *argv[24];
  unsigned n = 0;
  // A nonzero exit status is handed to test_program_start, so the program process ends with that
  // code before ping runs.
  uint8_t exit_status = 0;
  if (t.bIpMode == TEST_IP_MODE_V4) {
    ip_addr_numb_to_str(src, &info.tIpAddr);
    ip_addr_numb_to_str(dest, &t.tDest.tIpv4);
    if (!ip_address_is_valid(&t.tDest.tIpv4)) exit_status = TEST_EXIT_BAD_DESTINATION;
    for (const char *w : {"ping", "-I", static_cast<const char *>(src), "-n"}) argv[n++] = w;
  } else if (t.bIpMode == TEST_IP_MODE_V6) {
    ipv6_addr_numb_to_str(dest, &t.tDest.tIpv6);
    if (!ipv6_address_is_valid(&t.tDest.tIpv6)) exit_status = TEST_EXIT_BAD_DESTINATION;
    // The interface field is bounded by its size, so a name that fills the field without a
    // terminator still gives a terminated string.
    snprintf(src, sizeof src, "%.*s", static_cast<int>(sizeof info.acIfName), c.pcIfName);
    for (const char *w : {"ping6", "-I", static_cast<const char *>(src)}) argv[n++] = w;
  } else {
    TEST_LOG(" %s(): No IP-Mode set, no ping process started", row->pcStartFunction);
    exit_status = TEST_EXIT_NO_IP_MODE;
    // Without an IP mode the command keeps an empty destination; it does not run anyway, because
    // exit_status is set.
    dest[0] = '\0';
    argv[n++] = "ping";
  }
  for (const char *w : {"-i", static_cast<const char *>(interval), "-M", c.pcMtuMode, "-y",
                        static_cast<const char *>(index), "-s", static_cast<const char *>(size)}) {
    argv[n++] = w;
  }
  if (c.iDeadline >= 0) {
    argv[n++] = "-w";
    argv[n++] = deadline;
  }
  if (c.dwCount != 0) {
    argv[n++] = "-c";
    argv[n++] = count;
  }
  // The destination must stay the last argument, after all the options.
  argv[n++] = dest;
  argv[n] = nullptr;
  test_program_start(ctx, row, argv, exit_status);
}

void reg_ping_state_machine(TEST_CTX_TYPE &ctx) {
  // Builds the instance's type machine from the five-state table, keyed by its test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tPingStates, PING_NOF_STATES, inst(ctx).bTestId);
}
