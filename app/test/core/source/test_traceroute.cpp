// The traceroute test (type 3): the route to a configured destination (an address, or a host name
// resolved first by dnslookup) by the device's traceroute or traceroute6 under a control process.
// Every hop goes to the menu; the test notices whether the destination itself answered.
#include "test/core/source/test_traceroute.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/error_report.h"
#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_program.h"

namespace {

// Runs a traceroute as the type machine of a test instance. The idle state starts when hal_ctrl
// reports the environment ready: it loads the settings and either waits for a name lookup in
// STARTING or runs the control process at once. In RUNNING, the control process reports its start
// and end, a resolved destination (event 9), each hop (event 10, passed to the menu as record 4)
// and the trace's completion. A silence timer is re-armed on every hop, and its expiry kills the
// program. Every way out passes through end_test, which reports the end and returns to state 0,
// the idle state the generic machine waits for.
enum TRACEROUTE_STATE_TYPE : uint32_t {
  TRACEROUTE_STATE_IDLE = 0,
  TRACEROUTE_STATE_STARTING = 1,
  TRACEROUTE_STATE_RUNNING = 2,
  TRACEROUTE_STATE_STOPPING = 3,
  TRACEROUTE_STATE_END_AWAITING = 4,
  TRACEROUTE_STATE_KILL = 5,
};
constexpr uint32_t TRACEROUTE_NOF_STATES = 6;

// The instance's timer ids for these uses, with their durations in seconds on the next line.
constexpr uint16_t TIMER_SILENT = 1, TIMER_LOOKUP = 2, TIMER_LOOKUP_STOP = 3, TIMER_END = 4, TIMER_GUARD = 5;
constexpr uint32_t SILENT_EXTRA_S = 60, LOOKUP_S = 60, LOOKUP_STOP_S = 5, END_S = 5, GUARD_S = 10;
// Added to the per-query wait to give the hop timeout. Example: wWait 3000 ms gives 3 + 15 = 18 s
// per hop, and the silence timer then starts at 18 + 60 = 78 s.
constexpr uint32_t HOP_EXTRA_S = 15;

constexpr uint8_t RECORD_HOP = 4;
constexpr uint8_t ERR_PRESET = 12, ERR_LOOKUP_NOT_STOPPED = 13, ERR_NOT_REACHED = 14, ERR_RESOLUTION = 15;
// Handed to test_program_start as the exit status when the destination or the IP mode is unusable.
constexpr uint8_t EXIT_BAD_DESTINATION = 236, EXIT_NO_IP_MODE = 237;
// A hop message body is the 16-bit CE event followed by the hop record.
constexpr uint16_t HOP_BODY = 2 + sizeof(TEST_TRACEROUTE_HOP_TYPE);

// The traceroute settings of the IP profile (bytes 382..390).
struct TRACEROUTE_SETTINGS_TYPE {
  uint8_t bDestIndex;
  be16 wMaxHops;
  be16 wQueries;
  be16 wWait;  // ms per query
  be16 wUnused;
};
// The be16 fields keep the struct byte-packed, so it matches the profile's 9 bytes.
static_assert(sizeof(TRACEROUTE_SETTINGS_TYPE) == 9);

// Lives in the instance's type area and is cleared at each start in the idle state.
struct TRACEROUTE_AREA_TYPE {
  TRACEROUTE_SETTINGS_TYPE tSettings;
  TEST_IP_TARGET_TYPE tTarget;
  uint8_t boHopSeen, boDestinationGiven, boDestinationReached;
};
static_assert(sizeof(TRACEROUTE_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO,
               LOG_RED "TEST TRACEROUTE %s: " LOG_COL(60) "%s" LOG_RESET, f.pcFunction, f.pcText);
}

}  // namespace

const TEST_PROGRAM_ROW_TYPE tTracerouteProgram = {"source/test_traceroute",
                                                  "start_traceroute_ctrl_process",
                                                  "traceroute_ctrl_process",
                                                  "start_traceroute_process",
                                                  23,
                                                  24,
                                                  25,
                                                  26,
                                                  SIGKILL,
                                                  &tTestExitRuleTraceroute,
                                                  0,
                                                  nullptr,
                                                  0,
                                                  failed_log};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
TRACEROUTE_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  // Valid only because of the size check on TRACEROUTE_AREA_TYPE above.
  return *reinterpret_cast<TRACEROUTE_AREA_TYPE *>(inst(ctx).abTypeArea);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
// Sets the type machine (ptTypeSm), not the generic one.
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }

#define TRACEROUTE_LOG(text, ...) TEST_LOG("TRACEROUTE %s: " text, __func__ __VA_OPT__(, ) __VA_ARGS__)

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TRACEROUTE_LOG("unhandled MSG_CE_TEST_COMMON event: %d", test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TRACEROUTE_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      TRACEROUTE_LOG("expiry of a timer that no longer runs, ignored");
      return;
    default:
      TRACEROUTE_LOG("unhandled message wMsgTyp: %d", test_msg_type(ctx));
  }
}

// ---- the program ----

void start_traceroute_ctrl_process(TEST_CTX_TYPE &ctx) {
  // The argv holds the name, twelve option words and a terminating null, which is 14 of 16 slots.
  const TRACEROUTE_AREA_TYPE &a = area(ctx);
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  char hops[8], queries[8], wait[16], index[8], local[IPV6_ADDR_STR_SIZE], dest[IPV6_ADDR_STR_SIZE];
  snprintf(hops, sizeof hops, "%d", a.tSettings.wMaxHops.get());
  snprintf(queries, sizeof queries, "%d", a.tSettings.wQueries.get());
  // Milliseconds become seconds with three decimals, for example 2500 becomes "2.500".
  snprintf(wait, sizeof wait, "%.3f", a.tSettings.wWait.get() / 1000.0);
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  const char *argv[16];
  unsigned n = 0;
  uint8_t exit_status = 0;
  const char *local_option = "-s";
  // Both strings stay empty when there is no IP mode, yet the option list is still built.
  dest[0] = local[0] = '\0';
  if (a.tTarget.bIpMode == TEST_IP_MODE_V4) {
    ip_addr_numb_to_str(local, &info.tIpAddr);
    ip_addr_numb_to_str(dest, &a.tTarget.tDest.tIpv4);
    if (!ip_address_is_valid(&a.tTarget.tDest.tIpv4)) exit_status = EXIT_BAD_DESTINATION;
    argv[n++] = "traceroute";
  } else if (a.tTarget.bIpMode == TEST_IP_MODE_V6) {
    // The interface name is copied with a bounded width, because the field need not end in a null
    // byte.
    snprintf(local, sizeof local, "%.*s", static_cast<int>(sizeof info.acIfName2), info.acIfName2);
    ipv6_addr_numb_to_str(dest, &a.tTarget.tDest.tIpv6);
    if (!ipv6_address_is_valid(&a.tTarget.tDest.tIpv6)) exit_status = EXIT_BAD_DESTINATION;
    local_option = "-i";
    argv[n++] = "traceroute6";
  } else {
    TRACEROUTE_LOG("No IP-Mode set, no traceroute process started");
    exit_status = EXIT_NO_IP_MODE;
    argv[n++] = "traceroute";
  }
  for (const char *w : {"-m", static_cast<const char *>(hops), "-q", static_cast<const char *>(queries), "-w",
                        static_cast<const char *>(wait), local_option, static_cast<const char *>(local), "-b",
                        static_cast<const char *>(index), "-I", static_cast<const char *>(dest)}) {
    argv[n++] = w;
  }
  argv[n] = nullptr;
  test_program_start(ctx, &tTracerouteProgram, argv, exit_status);
}

// The destination is known: the program runs, watched for silence.
void run_program(TEST_CTX_TYPE &ctx) {
  // The hop timeout is derived once per run and stored in 8 bits for the timer calls below.
  inst(ctx).bTimeout = static_cast<uint8_t>(area(ctx).tSettings.wWait.get() / 1000 + HOP_EXTRA_S);
  // The timer is the longer one until the destination or a first hop is known.
  start_test_ctrl_timer(ctx, TIMER_SILENT, inst(ctx).bTimeout + SILENT_EXTRA_S);
  start_traceroute_ctrl_process(ctx);
  go(ctx, TRACEROUTE_STATE_RUNNING);
}

// SIGKILL and its guard; without a reported program the start report brings the signal (KILL),
// and the guard runs meanwhile: a control process killed before its report sends none.
void kill_program(TEST_CTX_TYPE &ctx) {
  test_program_stop_guarded(ctx, &tTracerouteProgram, TIMER_GUARD, GUARD_S);
  go(ctx, TRACEROUTE_STATE_KILL);
}

// ---- the hops ----

// Event 9: the address the program traces to.
void destination_given(TEST_CTX_TYPE &ctx) {
  // Event 9 carries the destination as text after the two event bytes, and is read no further than
  // the body.
  const uint16_t body = msg_body_length(msg(ctx));
  char text[IPV6_ADDR_STR_SIZE + 8] = {};
  const std::size_t available = body > 2 ? body - 2u : 0u;
  const std::size_t length = strnlen(reinterpret_cast<const char *>(msg_bytes(msg(ctx)) + TEST_CE_DATA_AT), available);
  TEST_IP_TARGET_TYPE &t = area(ctx).tTarget;
  IP_ADDR_NUMB_TYPE v4{};
  IPV6_ADDR_NUMB_TYPE v6{};
  // The text buffer was zeroed, so a copy shorter than the buffer stays null-terminated; longer or
  // empty text is not parsed.
  if (length > 0 && length < sizeof text) {
    memcpy(text, msg_bytes(msg(ctx)) + TEST_CE_DATA_AT, length);
    if (t.bIpMode == TEST_IP_MODE_V4) ip_addr_str_to_numb(&v4, text);
    if (t.bIpMode == TEST_IP_MODE_V6) ipv6_addr_str_to_numb(&v6, text);
  }
  // Only an address valid for the configured mode replaces the destination; otherwise the
  // configured or looked-up one stays.
  if (t.bIpMode == TEST_IP_MODE_V4 && ip_address_is_valid(&v4)) {
    t.tDest.tIpv4 = v4;
  } else if (t.bIpMode == TEST_IP_MODE_V6 && ipv6_address_is_valid(&v6)) {
    t.tDest.tIpv6 = v6;
  } else {
    TRACEROUTE_LOG("destination text of %zu bytes is no address of the IP mode %d, skipped", length, t.bIpMode);
    return;
  }
  area(ctx).boDestinationGiven = 1;
  // From here on the silence timer uses only the hop timeout, without the extra 60 s.
  start_test_ctrl_timer(ctx, TIMER_SILENT, inst(ctx).bTimeout);
}

// Record 4 from a hop message: the two leading and the two trailing u16 and an IPv6 address's
// eight words in the menu's little-endian order.
void handle_traceroute_result(TEST_CTX_TYPE &ctx) {
  TEST_TRACEROUTE_HOP_TYPE hop;
  memcpy(&hop, msg_bytes(msg(ctx)) + TEST_CE_DATA_AT, sizeof hop);
  uint8_t out[sizeof hop];
  memcpy(out, &hop, sizeof hop);
  constexpr std::size_t first = offsetof(TEST_TRACEROUTE_HOP_TYPE, wHop), second = offsetof(TEST_TRACEROUTE_HOP_TYPE, wAnswers),
                        third = offsetof(TEST_TRACEROUTE_HOP_TYPE, wRttMs), fourth = offsetof(TEST_TRACEROUTE_HOP_TYPE, wRttUs);
  // Each of the four 16-bit fields is turned from big-endian into little-endian in place in the
  // copy.
  for (std::size_t at : {first, second, third, fourth}) put_le16(out + at, get_be16(out + at));
  // Only an IPv6 address is reordered by words; IPv4 address bytes are passed on unchanged.
  if (area(ctx).tTarget.bIpMode == TEST_IP_MODE_V6) {
    uint8_t *addr = out + offsetof(TEST_TRACEROUTE_HOP_TYPE, abAddress);
    for (std::size_t w = 0; w < 16; w += 2) put_le16(addr + w, get_be16(addr + w));
  }
  send_msg_mc_test_with_union(ctx, RECORD_HOP, out, sizeof out);
}

bool reaches_destination(TEST_CTX_TYPE &ctx, const TEST_TRACEROUTE_HOP_TYPE &hop) {
  const TEST_IP_TARGET_TYPE &t = area(ctx).tTarget;
  // A hop without an answering address never counts as the destination.
  if (!hop.boAddress) return false;
  if (t.bIpMode == TEST_IP_MODE_V4) {
    IP_ADDR_NUMB_TYPE addr;
    memcpy(&addr, hop.abAddress, sizeof addr);
    char hop_text[IPV6_ADDR_STR_SIZE], dest_text[IPV6_ADDR_STR_SIZE];
    ip_addr_numb_to_str(hop_text, &addr);
    ip_addr_numb_to_str(dest_text, &t.tDest.tIpv4);
    // IPv4 is compared through both addresses' text forms.
    return strcmp(hop_text, dest_text) == 0;
  }
  for (std::size_t w = 0; w < 16; w += 2) {
    // IPv6 is compared as eight big-endian words.
    if (get_be16(hop.abAddress + w) != get_be16(&t.tDest.tIpv6.abAddr[w])) return false;
  }
  return true;
}

// Event 10 while the trace runs.
void hop(TEST_CTX_TYPE &ctx) {
  // A message too short for a hop is dropped, and the silence timer keeps running.
  if (!test_ce_long_enough(ctx, HOP_BODY)) return;
  stop_test_ctrl_timer(ctx);
  TRACEROUTE_AREA_TYPE &a = area(ctx);
  // Set even when no IP mode is known, so the end is not marked as hopless.
  a.boHopSeen = 1;
  if (a.tTarget.bIpMode != TEST_IP_MODE_V4 && a.tTarget.bIpMode != TEST_IP_MODE_V6) {
    TRACEROUTE_LOG("No IP-Mode set");
  } else {
    TEST_TRACEROUTE_HOP_TYPE h;
    memcpy(&h, msg_bytes(msg(ctx)) + TEST_CE_DATA_AT, sizeof h);
    if (reaches_destination(ctx, h)) a.boDestinationReached = 1;
    handle_traceroute_result(ctx);
  }
  // Each hop restarts the silence timer with the hop timeout.
  start_test_ctrl_timer(ctx, TIMER_SILENT, inst(ctx).bTimeout);
}

// ---- the end ----

void end_test(TEST_CTX_TYPE &ctx) {
  // stop_test_ctrl_timer takes no id, so whichever timer runs is stopped before the end report.
  stop_test_ctrl_timer(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, TRACEROUTE_STATE_IDLE);
}

void end_unresolved(TEST_CTX_TYPE &ctx) {
  // A failed lookup ends as a normal exit with the resolution error.
  end_record(ctx).bResult = 0;
  end_record(ctx).bError = ERR_RESOLUTION;
  end_record(ctx).boNormalExited = 1;
  end_test(ctx);
}

// Event 4: the program ended.
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // Only the test's own program ends the run; a stray termination leaves the state and timers as
  // they are.
  if (!test_program_ended(ctx, &status)) {
    TRACEROUTE_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  test_end_record_from_wait_status(ctx, tTestExitRuleTraceroute, status);
  // A trace cut off by a signal (the watchdog's SIGKILL among them) has no result to pass with.
  if (!WIFEXITED(status)) end_record(ctx).bResult = 0;
  // A trace that reported no hop never passes, whatever its exit code.
  if (!area(ctx).boHopSeen) end_record(ctx).bResult = 0;
  end_test(ctx);
}

void program_started(TEST_CTX_TYPE &ctx) {
  if (!test_program_started(ctx)) TRACEROUTE_LOG("start report of a program that is not the test's, ignored");
}

// ---- the states ----

void test_traceroute_idle(TEST_CTX_TYPE &ctx) {
  // Only hal_ctrl's report that the environment is ready starts the test; late reports of the
  // program or of the lookup start nothing.
  if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    TRACEROUTE_LOG("message %d (event %d) while no trace runs, ignored", test_msg_type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  TRACEROUTE_AREA_TYPE &a = area(ctx);
  // All flags and the target are cleared before the profile's traceroute block is loaded.
  memset(&a, 0, sizeof a);
  test_ip_settings_load(ctx, &a.tSettings, &IP_PROFILE_TYPE::abBlock8, &a.tTarget);
  // When a lookup is started, the wait for its answer is bounded by TIMER_LOOKUP; otherwise the
  // destination is already an address.
  if (test_ip_diag_begin(ctx, &a.tTarget, ERR_PRESET, TIMER_LOOKUP, LOOKUP_S)) {
    go(ctx, TRACEROUTE_STATE_STARTING);
  } else {
    run_program(ctx);
  }
}

void traceroute_state_starting(TEST_CTX_TYPE &ctx) {
  if (test_ce_event(ctx) == TEST_CE_EV_LOOKUP_RESULT) {
    // Once chosen: the hop timeout by the configured wait, as for an address.
    test_ip_lookup_answered(ctx, &area(ctx).tTarget, end_unresolved, run_program);
  } else if (test_timer_expired(ctx, TIMER_LOOKUP)) {
    end_unresolved(ctx);
  } else if (test_stop_or_failure(ctx)) {
    // The lookup is asked to stop and given 5 s to confirm it in STOPPING.
    test_service_lookup_stop(ctx, TIMER_LOOKUP_STOP, LOOKUP_STOP_S);
    go(ctx, TRACEROUTE_STATE_STOPPING);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

void traceroute_state_running(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case TEST_TRACEROUTE_EV_DESTINATION:
      destination_given(ctx);
      return;
    case TEST_TRACEROUTE_EV_HOP:
      hop(ctx);
      return;
    case TEST_TRACEROUTE_EV_DONE:
      stop_test_ctrl_timer(ctx);
      // Hops without the destination fail the test with ERR_NOT_REACHED. With no hop at all,
      // program_ended clears the result later.
      if (area(ctx).boHopSeen && !area(ctx).boDestinationReached) {
        end_record(ctx).bResult = 0;
        end_record(ctx).bError = ERR_NOT_REACHED;
      }
      // The program gets 5 s to report its own end before it is killed.
      start_test_ctrl_timer(ctx, TIMER_END, END_S);
      go(ctx, TRACEROUTE_STATE_END_AWAITING);
      return;
    default:
      break;
  }
  // Silence means the program hangs; it is killed without a stop error.
  if (test_timer_expired(ctx, TIMER_SILENT)) {
    kill_program(ctx);
  } else if (test_stop_or_failure(ctx)) {
    end_record(ctx).bError = TEST_ERROR_STOPPED;
    // The running timer is stopped first, because kill_program arms the guard timer.
    stop_test_ctrl_timer(ctx);
    kill_program(ctx);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO || msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled(ctx);
  }
}

void traceroute_state_stopping(TEST_CTX_TYPE &ctx) {
  if (test_ce_event(ctx) == TEST_CE_EV_LOOKUP_STOPPED) {
    // The lookup is marked as no longer running, and a stopped test never passes.
    area(ctx).tTarget.boLookupRunning = 0;
    end_record(ctx).bResult = 0;
    end_test(ctx);
  } else if (test_timer_expired(ctx, TIMER_LOOKUP_STOP)) {
    // Stopped, and the lookup did not confirm: a failure, not a pass.
    end_record(ctx).bResult = 0;
    end_record(ctx).bError = ERR_LOOKUP_NOT_STOPPED;
    end_test(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void traceroute_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case TEST_TRACEROUTE_EV_HOP:
      // A late hop still goes to the menu.
      if (test_ce_long_enough(ctx, HOP_BODY) && area(ctx).tTarget.bIpMode <= TEST_IP_MODE_V6)
        handle_traceroute_result(ctx);
      return;
    case TEST_CE_EV_LOOKUP_STOPPED:
      // The program is never left behind for a stray confirmation.
      if (program_running(&inst(ctx).tProgram)) {
        TRACEROUTE_LOG("lookup stop confirmed while the program runs, ignored");
      } else {
        end_test(ctx);
      }
      return;
    // A late lookup answer changes nothing once the trace has completed.
    case TEST_CE_EV_LOOKUP_RESULT:
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_END)) {
    // The program outlived its 5 s, so it is killed.
    kill_program(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void traceroute_state_kill(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      // The program started only now, so the stop is issued again with a fresh guard.
      test_program_stop_guarded(ctx, &tTracerouteProgram, TIMER_GUARD, GUARD_S);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case TEST_TRACEROUTE_EV_HOP:
      // Hops after the kill are not passed to the menu.
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_GUARD)) {
    // No termination came within the guard time; the instance goes idle without waiting further.
    test_program_guard_expired(ctx, &tTracerouteProgram, __LINE__);
    go(ctx, TRACEROUTE_STATE_IDLE);
  } else {
    log_unhandled(ctx);
  }
}

// Ordered by state id, from 0 to 5, to match TRACEROUTE_NOF_STATES.
const ADT_SM_STATE_DEF_TYPE a1tTracerouteStates[TRACEROUTE_NOF_STATES] = {
    {TRACEROUTE_STATE_IDLE, "TRACEROUTE_STATE_IDLE", nullptr, LINE_STATE_THUNK<test_traceroute_idle>::run},
    {TRACEROUTE_STATE_STARTING, "TRACEROUTE_STATE_STARTING", nullptr, LINE_STATE_THUNK<traceroute_state_starting>::run},
    {TRACEROUTE_STATE_RUNNING, "TRACEROUTE_STATE_RUNNING", nullptr, LINE_STATE_THUNK<traceroute_state_running>::run},
    {TRACEROUTE_STATE_STOPPING, "TRACEROUTE_STATE_STOPPING", nullptr, LINE_STATE_THUNK<traceroute_state_stopping>::run},
    {TRACEROUTE_STATE_END_AWAITING, "TRACEROUTE_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<traceroute_state_end_awaiting>::run},
    {TRACEROUTE_STATE_KILL, "TRACEROUTE_STATE_KILL", nullptr, LINE_STATE_THUNK<traceroute_state_kill>::run},
};

}  // namespace

void reg_traceroute_state_machine(TEST_CTX_TYPE &ctx) {
  // Creates the type machine in ptTypeSm with these states, tagged with the test id, so
  // test_run_type_machine can drive it.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tTracerouteStates, TRACEROUTE_NOF_STATES, inst(ctx).bTestId);
}
