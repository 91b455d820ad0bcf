// The router service machine (slot 5) and the line selection of the router and the bridge.
//
// The router runs for the user (MSG_CC_COMMON 1 from the menu) and for through-mode tests (types
// 37..40, MSG_CC_COMMON 7 with the test type in header byte 8); it starts its router main first and
// requests its lines only once the router main is activated. A line the router did not take down
// itself is requested again: at once the first time, then after a delay that doubles from 2 s up to
// 60 s while the line keeps dropping soon after it came up.
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/state_table.h"
#include "service/router/ssv_router.h"

using sv::inst;

namespace {

// The values are the indexes into ROUTER_STATES used by run() and the ids given in kRouterStates,
// so the enum and both tables must keep the same order.
enum SV_ROUTER_STATE_TYPE : uint32_t {
  SV_STATE_ROUTER_IDLE = 0,
  SV_STATE_ROUTER_STARTING = 1,
  SV_STATE_ROUTER_ACTIVATED = 2,
  SV_STATE_ROUTER_STOP_ROUTER = 3,
  SV_STATE_ROUTER_STOP_VL = 4,
};

// start() puts this in every test slot as its instance; the report loops skip any slot whose
// instance is not below SV_NOF_TEST_INSTANCES.
constexpr uint8_t TEST_NONE = 10;
// The bridge selector of the IP profile (base settings) and of a line's record (its VLAN block).
constexpr std::size_t PROFILE_SELECTOR_FLAG_AT = 354, PROFILE_SELECTOR_AT = 355;
// Byte offsets read by bridged(): a flag byte, then a 16-bit big-endian selector in the following
// two bytes.
constexpr std::size_t VL_SELECTOR_FLAG_AT = 37, VL_SELECTOR_AT = 38;

SSV_ROUTER_DATA_TYPE &rd() { return ssv_router_data(); }
uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
uint8_t vl_of_msg(SV_CTX_TYPE &ctx) { return sv::msg(ctx)->tCtrl.bVlId; }
const uint8_t *union_of_msg(SV_CTX_TYPE &ctx) { return &msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT]; }
bool main_idle(SV_CTX_TYPE &ctx) { return ssv_state(ctx) == SSV_ROUTER_MAIN_STATE_IDLE; }
bool main_activated(SV_CTX_TYPE &ctx) { return ssv_state(ctx) == SSV_ROUTER_MAIN_STATE_ACTIVATED; }
bool through_mode_type(uint8_t t) { return t >= SV_TEST_TYPE_THROUGH_FIRST && t <= SV_TEST_TYPE_THROUGH_LAST; }
// SSV_ROUTER_VL_NONE counts as up, so a test without a data line waits only on its other line; a
// line id at or past NOF_VIRTUAL_LINES counts as down.
bool line_up(uint8_t vl) { return vl == SSV_ROUTER_VL_NONE || (vl < NOF_VIRTUAL_LINES && rd().a1bLineUp[vl] != 0); }

// A line becomes used by the service: to be started when it was not used yet.
void use_line(SV_CTX_TYPE &ctx, uint8_t vl, bool clear_keep_down) {
  // Guards the per-line arrays indexed below.
  if (vl >= NOF_VIRTUAL_LINES) {
    sv_log("SV %s: line <%u> of service %u out of range, not used", "evaluate_used_vls", vl, sv_slot(ctx));
    return;
  }
  SV_INSTANCE_TYPE &i = inst(ctx);
  // Only a line still unused is moved to TO_START; a line already requested, active or going down
  // keeps its state, and then its keep-down flag is left as it is.
  if (i.a1dwVlState[vl] == SV_VL_UNUSED) {
    i.a1dwVlState[vl] = SV_VL_TO_START;
    if (clear_keep_down) i.a1bKeepDown[vl] = 0;
  }
  // The user count saturates at 0xFF instead of wrapping to 0.
  if (i.a1bVlUseCount[vl] < 0xFF) ++i.a1bVlUseCount[vl];
}

void unuse_line(SV_CTX_TYPE &ctx, uint8_t vl) {
  // Never goes below zero; deactivate_unused_lines takes down the lines whose count has reached
  // zero.
  if (vl < NOF_VIRTUAL_LINES && inst(ctx).a1bVlUseCount[vl] > 0) --inst(ctx).a1bVlUseCount[vl];
}

// The first line of the data block, or none.
uint8_t data_line() {
  uint8_t lines[SV_LINE_BLOCK_PAIRS], n = 0;
  sv_line_block(0, lines, &n);
  return n > 0 ? lines[0] : SSV_ROUTER_VL_NONE;
}

// With the profile's selector flag at zero every line is bridged; otherwise the line's record must
// have flag 1 and the same selector. For example, profile selector 0x0010 and record flag 1 with
// selector 0x0010 is bridged, while record flag 0 is not. A line without a record is never
// bridged.
bool bridged(const IP_PROFILE_TYPE *ip, uint8_t vl) {
  const auto *p = reinterpret_cast<const uint8_t *>(ip);
  if (p[PROFILE_SELECTOR_FLAG_AT] == 0) return true;
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&sv::conf(), vl);
  if (rec == nullptr) return false;
  const auto *r = reinterpret_cast<const uint8_t *>(rec);
  return r[VL_SELECTOR_FLAG_AT] == 1 && get_be16(&r[VL_SELECTOR_AT]) == get_be16(&p[PROFILE_SELECTOR_AT]);
}

// ---- reports ----

void answer_pending_deactivations(SV_CTX_TYPE &ctx) {
  for (SV_ROUTER_TEST_TYPE &t : inst(ctx).a1tRouterTest) {
    // A waiting test is answered once its second line is down; because a NONE line counts as up, a
    // slot whose second line is NONE is never answered here.
    if (t.bDeactPending == 0 || line_up(t.bSecondVl) || t.bTestInst >= SV_NOF_TEST_INSTANCES) continue;
    t.bDeactPending = 0;
    service_send_deact_ind(ctx, t.bTestInst);
  }
}

void answer_pending_activations(SV_CTX_TYPE &ctx) {
  for (SV_ROUTER_TEST_TYPE &t : inst(ctx).a1tRouterTest) {
    // Both lines must be up; the pending flag is cleared before sending, so each test gets one
    // indication.
    if (t.bActPending == 0 || !line_up(t.bFirstVl) || !line_up(t.bSecondVl) || t.bTestInst >= SV_NOF_TEST_INSTANCES) {
      continue;
    }
    t.bActPending = 0;
    service_send_act_ind(ctx, t.bTestInst);
  }
}

// Tests still waiting for the router get its failure: it will not come.
void fail_pending_activations(SV_CTX_TYPE &ctx) {
  for (SV_ROUTER_TEST_TYPE &t : inst(ctx).a1tRouterTest) {
    if (t.bActPending == 0 || t.bTestInst >= SV_NOF_TEST_INSTANCES) continue;
    t.bActPending = 0;
    uint8_t u[CC_COMMON_UNION_SIZE] = {};
    // The error code goes big-endian into the first four union bytes; the rest stays zero.
    put_be32(u, inst(ctx).dwErrorCode);
    sv_send_cc_to_test(ctx, CC_EV_FAILED, t.bTestInst, u);
  }
}

void ended(SV_CTX_TYPE &ctx) {
  // The menu hears of the end only for a run the user started; bUserStart is then cleared so the
  // next run starts without it.
  if (rd().bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
  rd().bUserStart = 0;
  sv_set_state(ctx, SV_STATE_ROUTER_IDLE);
}

// ---- lines ----

void deactivate_unused_lines(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    uint32_t &e = i.a1dwVlState[vl];
    // Only lines with no user left that are requested or active are taken down; lines already
    // going down or not started are left alone.
    if (i.a1bVlUseCount[vl] != 0 || (e != SV_VL_ACT_REQUESTED && e != SV_VL_ACTIVE)) continue;
    e = SV_VL_DEACT_REQUESTED;
    // Keep-down makes line_down treat the coming DEACTIVATED as asked for, so no retry follows.
    i.a1bKeepDown[vl] = 1;
    sv_send_cc_deact_req(ctx, vl);
  }
}

// One timer serves all lines and is set to the earliest nonzero due time; zero means no retry.
// Example: dues 0, 5000 and 3000 with now at 1000 give a 2000 ms timer. A due time already past
// gives 1 ms.
void arm_retry_timer() {
  SSV_ROUTER_DATA_TYPE &r = rd();
  uint64_t first = 0;
  for (uint64_t due : r.a1qwRetryDueMs) {
    if (due != 0 && (first == 0 || due < first)) first = due;
  }
  // A nonzero sequence means the timer runs; it is stopped before rearming so only one expiry is
  // pending.
  if (r.tRetryTimer.dwSeq.get() != 0) stop_timer(&r.tRetryTimer);
  if (first == 0) return;
  const uint64_t now = sv_now_ms();
  start_timer_ms(&r.tRetryTimer, static_cast<uint32_t>(first > now ? first - now : 1));
}

// A line went down without being asked to: requested again at once, or after the delay that grows
// while it keeps dropping within a short time of coming up.
void line_dropped(SV_CTX_TYPE &ctx, uint8_t vl) {
  SSV_ROUTER_DATA_TYPE &r = rd();
  const uint64_t now = sv_now_ms();
  // A line that stayed up at least SV_RESTART_QUICK_END_MS has its delay reset, so its next
  // request goes out at once. An up time of zero means no ACTIVATED was seen, and the delay is
  // kept.
  if (r.a1qwUpMs[vl] != 0 && now - r.a1qwUpMs[vl] >= SV_RESTART_QUICK_END_MS) r.a1dwRetryDelayS[vl] = 0;
  r.a1qwUpMs[vl] = 0;
  // A delay of zero is the first quick drop: the line is requested now and the next drop waits
  // SV_RESTART_FIRST_DELAY_S.
  if (r.a1dwRetryDelayS[vl] == 0) {
    r.a1dwRetryDelayS[vl] = SV_RESTART_FIRST_DELAY_S;
    inst(ctx).a1dwVlState[vl] = SV_VL_ACT_REQUESTED;
    sv_send_cc_act_req(ctx, vl);
    return;
  }
  sv_log("SV %s: line %u dropped again, requested in %u s", "sv_state_router", vl, r.a1dwRetryDelayS[vl]);
  inst(ctx).a1dwVlState[vl] = SV_VL_TO_START;
  // The line waits in TO_START until sv_router_retry_expired requests it at this due time.
  r.a1qwRetryDueMs[vl] = now + 1000ull * r.a1dwRetryDelayS[vl];
  // With the 2 s start and 60 s cap named above, repeated quick drops wait 2, 4, 8, 16, 32, 60, 60
  // s.
  r.a1dwRetryDelayS[vl] = std::min(2 * r.a1dwRetryDelayS[vl], SV_RESTART_MAX_DELAY_S);
  arm_retry_timer();
}

// MSG_CC_COMMON 10 while starting or activated.
void line_down(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  const uint8_t vl = vl_of_msg(ctx);
  // Keep-down zero means the router did not ask for this line to go down, so it is requested
  // again.
  if (i.a1bKeepDown[vl] == 0) {
    line_dropped(ctx, vl);
    return;
  }
  i.a1dwVlState[vl] = SV_VL_TO_START;
  rd().a1bLineUp[vl] = 0;
  // While starting, no test or menu reports are sent for a line going down.
  if (sv_state(ctx) != SV_STATE_ROUTER_ACTIVATED) return;
  answer_pending_deactivations(ctx);
  // The menu hears of the end once the user's normal request is withdrawn and the used lines pass
  // the check against SV_VL_DEACT_REQUESTED, and only in a run the user started.
  if (rd().bNormalRequested == 0 && all_used_vls_are_not(ctx, SV_VL_DEACT_REQUESTED) && rd().bUserStart != 0) {
    sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
  }
}

// MSG_CC_COMMON 10 while the router stops.
void line_down_stopping(SV_CTX_TYPE &ctx) {
  // While stopping, every down line goes to TO_START whatever its keep-down flag, so nothing is
  // retried.
  inst(ctx).a1dwVlState[vl_of_msg(ctx)] = SV_VL_TO_START;
  rd().a1bLineUp[vl_of_msg(ctx)] = 0;
  answer_pending_deactivations(ctx);
}

// ---- requests ----

void user_start(SV_CTX_TYPE &ctx) {
  evaluate_used_vls_of_through_mode(ctx);
  // bUserStart drives the menu indications; bNormalRequested keeps the router running until
  // user_stop.
  rd().bUserStart = rd().bNormalRequested = 1;
}

void test_start(SV_CTX_TYPE &ctx) {
  evaluate_used_vls_of_test(ctx);
  rd().bInternalRequested = 1;
  // Counts the tests using the router, saturating at 0xFF; test_release counts down and clears
  // bInternalRequested at zero.
  if (rd().bInternalCount < 0xFF) ++rd().bInternalCount;
}

void start(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // With a user-requested stop of the physical service the router does not start and stays idle.
  if (user_requested_stop_of_service_phys(ctx)) return;
  start_service_phys_if_not_running(ctx);
  i.bStopRequested = 0;
  i.dwErrorCode = SV_ERROR_CODE_START;
  i.dwEndCause = SV_END_STOPPED;
  // Clears all requests, line state, retry state and test slots, so nothing from an earlier run
  // survives.
  rd().bUserStart = rd().bNormalRequested = rd().bInternalRequested = rd().bInternalCount = 0;
  memset(rd().a1bLineUp, 0, sizeof rd().a1bLineUp);
  memset(rd().a1qwRetryDueMs, 0, sizeof rd().a1qwRetryDueMs);
  memset(rd().a1dwRetryDelayS, 0, sizeof rd().a1dwRetryDelayS);
  init_state_of_all_vls(ctx);
  memset(i.a1bKeepDown, 0, sizeof i.a1bKeepDown);
  memset(i.a1bVlUseCount, 0, sizeof i.a1bVlUseCount);
  for (SV_ROUTER_TEST_TYPE &t : i.a1tRouterTest) t = SV_ROUTER_TEST_TYPE{TEST_NONE, SSV_ROUTER_VL_NONE, SSV_ROUTER_VL_NONE, 0, 0};
  // The idle table sends only the user's start and a test's CC_EV_ACTIVATE here, so any other
  // event is a test start.
  if (ev(ctx) == SV_CC_EV_START) {
    user_start(ctx);
    sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  } else {
    test_start(ctx);
  }
  // The router main runs first; if it is activated at once the lines are requested now, otherwise
  // STARTING waits for starting_check.
  ssv_run(ctx);
  sv_set_state(ctx, SV_STATE_ROUTER_STARTING);
  if (main_activated(ctx)) {
    if (rd().bNormalRequested != 0 && rd().bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_ACTIVATED);
    start_all_used_vls(ctx);
    sv_set_state(ctx, SV_STATE_ROUTER_ACTIVATED);
  }
}

void user_start_while_running(SV_CTX_TYPE &ctx) {
  user_start(ctx);
  ssv_router_main_evaluate_normal_router_modules(1);
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  // While starting, the new lines are requested later by starting_check; only an activated router
  // requests them now.
  if (sv_state(ctx) == SV_STATE_ROUTER_ACTIVATED) {
    sv_send_msg_mc_ind(ctx, SV_IND_ACTIVATED);
    start_all_used_vls(ctx);
  }
}

void test_start_while_running(SV_CTX_TYPE &ctx) {
  test_start(ctx);
  ssv_router_main_evaluate_intern_router_modules(ctx, 1);
  if (sv_state(ctx) == SV_STATE_ROUTER_ACTIVATED) start_all_used_vls(ctx);
}

void test_release(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_DATA_TYPE &r = rd();
  if (r.bInternalCount > 0) --r.bInternalCount;
  if (r.bInternalCount == 0) r.bInternalRequested = 0;
  ssv_router_main_evaluate_intern_router_modules(ctx, 0);
  evaluate_used_vls_of_test_to_stop(ctx);
  ssv_run(ctx);
  // With no request left the router main is stopped and STOP_ROUTER waits for it to be idle;
  // otherwise only lines no user needs go down.
  if (r.bNormalRequested == 0 && r.bInternalRequested == 0) {
    sv_set_state(ctx, SV_STATE_ROUTER_STOP_ROUTER);
  } else {
    deactivate_unused_lines(ctx);
  }
}

void user_stop(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_DATA_TYPE &r = rd();
  r.bNormalRequested = 0;
  ssv_router_main_evaluate_normal_router_modules(0);
  evaluate_used_vls_of_router_mode_to_stop(ctx);
  inst(ctx).bStopRequested = 1;
  // A stop of the physical service also drops every test request, so the router stops fully.
  if (sv::ptSV->bPhysStop != 0) r.bInternalRequested = r.bInternalCount = 0;
  ssv_run(ctx);
  // Tests still using the router keep it running: then only lines left without users go down.
  if (r.bInternalRequested == 0) {
    if (r.bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
    sv_set_state(ctx, SV_STATE_ROUTER_STOP_ROUTER);
    return;
  }
  if (r.bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
  deactivate_unused_lines(ctx);
}

// The router main is idle: the lines go down, or without lines up the service has ended.
void lines_down_after_main(SV_CTX_TYPE &ctx) {
  // Any used line not yet in TO_START is taken down and STOP_VL waits for the last DEACTIVATED;
  // otherwise the service ends here.
  if (!all_used_vls_are(ctx, SV_VL_TO_START)) {
    stop_all_active_vls(ctx);
    sv_set_state(ctx, SV_STATE_ROUTER_STOP_VL);
    return;
  }
  answer_pending_deactivations(ctx);
  ended(ctx);
}

// After the router main ran while activated: when it ended by itself, so does the router.
void end_check(SV_CTX_TYPE &ctx) {
  // The router main went idle without being stopped, so the end cause is a failure.
  if (!main_idle(ctx)) return;
  inst(ctx).dwEndCause = SV_END_FAILED;
  if (rd().bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
  lines_down_after_main(ctx);
}

// The router main stops: once it is idle the lines go down.
void stop_router_check(SV_CTX_TYPE &ctx) {
  if (main_idle(ctx)) lines_down_after_main(ctx);
}

// A start the router main gave up ends the service.
void starting_check(SV_CTX_TYPE &ctx) {
  // Activated: the menu is told for a user run and the lines are requested. Idle: the start failed
  // and waiting tests get CC_EV_FAILED. Otherwise the state keeps waiting.
  if (main_activated(ctx)) {
    if (rd().bNormalRequested != 0 && rd().bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_ACTIVATED);
    start_all_used_vls(ctx);
    sv_set_state(ctx, SV_STATE_ROUTER_ACTIVATED);
  } else if (main_idle(ctx)) {
    inst(ctx).dwEndCause = SV_END_FAILED;
    if (rd().bUserStart != 0) sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
    fail_pending_activations(ctx);
    ended(ctx);
  }
}

// ---- states ----

// What every state takes first: the retry timer, and the reports of a loading run given up earlier.
bool taken_before(SV_CTX_TYPE &ctx) {
  // The retry timer's expiry is identified by the handle bytes that follow the message header and
  // is taken in any state, ahead of the tables.
  if (type(ctx) == MSG_EXPIRY &&
      memcmp(&msg_bytes(sv::msg(ctx))[LX_MSG_HEADER_SIZE], &rd().tRetryTimer, TIMER_HANDLE_SIZE) == 0) {
    sv_router_retry_expired(ctx);
    return true;
  }
  // Otherwise a stale report is taken here when ssv_router_common_stale_report takes it; anything
  // else goes to the state's table.
  return ssv_router_common_stale_report(ctx);
}

bool line_event_ok(SV_CTX_TYPE &ctx) {
  // The line id comes from the message and indexes the per-line arrays, so it is checked before
  // any handler uses it.
  if (vl_of_msg(ctx) < NOF_VIRTUAL_LINES) return true;
  sv_log("SV %s: line <%u> out of range, dropped", "sv_state_router", vl_of_msg(ctx));
  return false;
}

void unhandled_cc(const char *f) { sv_log("SV %s:   unhandled MSG_CC_COMMON event", f); }
void unhandled(const char *f) { sv_log("SV %s:   unhandled message", f); }

// A test asking a router that stops gets its failure at once.
void refuse_test(SV_CTX_TYPE &ctx) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  put_be32(u, inst(ctx).dwErrorCode);
  // A test id outside the instance range gets no answer.
  if (sv::msg(ctx)->tCtrl.bTestId < SV_NOF_TEST_INSTANCES)
    sv_send_cc_to_test(ctx, CC_EV_FAILED, sv::msg(ctx)->tCtrl.bTestId, u);
}

// MSG_CC_COMMON while starting or activated.
void cc_common_running(SV_CTX_TYPE &ctx, const char *f) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // ACTIVATED and FAILED from a line are taken only when activated; while starting they fall
  // through to the unhandled log.
  const bool activated = sv_state(ctx) == SV_STATE_ROUTER_ACTIVATED;
  switch (ev(ctx)) {
    case SV_CC_EV_START:
      user_start_while_running(ctx);
      return;
    case CC_EV_ACTIVATE:
      test_start_while_running(ctx);
      return;
    case CC_EV_DEACTIVATE:
      test_release(ctx);
      return;
    case SV_CC_EV_STOP:
      user_stop(ctx);
      return;
    case CC_EV_DEACTIVATED:
      if (line_event_ok(ctx)) line_down(ctx);
      return;
    case CC_EV_ACTIVATED:
      if (!activated || !line_event_ok(ctx)) break;
      i.a1dwVlState[vl_of_msg(ctx)] = SV_VL_ACTIVE;
      // The up time lets line_dropped tell a quick drop from a long-lived line.
      rd().a1qwUpMs[vl_of_msg(ctx)] = sv_now_ms();
      ssv_run(ctx);
      end_check(ctx);
      return;
    case CC_EV_FAILED:
      if (!activated || !line_event_ok(ctx)) break;
      // Union byte 4 becomes the line's keep-down flag: when nonzero, the line's next DEACTIVATED
      // is not retried and a pending retry is skipped.
      i.a1bKeepDown[vl_of_msg(ctx)] = union_of_msg(ctx)[4];
      ssv_run(ctx);
      end_check(ctx);
      return;
    case CC_EV_LINE_BELOW_UP:
    case CC_EV_LINE_INFO:
      // Line info is silently taken when activated and logged as unhandled while starting.
      if (activated) return;
      break;
    default:
      break;
  }
  unhandled_cc(f);
}

// ---- the steps of the states ----

// The step of a function that needs no state name, and the step that does nothing.
template <void (*F)(SV_CTX_TYPE &)>
constexpr STATE_STEP_TYPE<SV_CTX_TYPE> step = STATE_STEP<F>::run;
// A row with this step takes the message and does nothing.
constexpr STATE_STEP_TYPE<SV_CTX_TYPE> nothing = state_nothing<SV_CTX_TYPE>;
void other_cc(SV_CTX_TYPE &, const char *f) { unhandled_cc(f); }
void other_message(SV_CTX_TYPE &, const char *f) { unhandled(f); }

// The router main takes the message; the state then looks where it stands.
template <void (*CHECK)(SV_CTX_TYPE &)>
void main_then(SV_CTX_TYPE &ctx, const char *) {
  // The router main gets the message first, so CHECK sees its new state.
  ssv_run(ctx);
  CHECK(ctx);
}

void idle_service_event(SV_CTX_TYPE &ctx, const char *f) {
  sv_log("SV %s:   unhandled MSG_CE_SERVICE_COMMON event: %d", f, ev(ctx));
}

// ACTIVATED: the router main's reconfiguration is done, a line of an end-point service is up, the
// router main takes a line down; the rest is the router main's.
void activated_service_event(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  const uint8_t vl = vl_of_msg(ctx);
  // When the reconfiguration is done, waiting tests whose lines are up get their activation.
  if (ev(ctx) == CE_SV_EV_ROUTER_RECONF_DONE) {
    answer_pending_activations(ctx);
    end_check(ctx);
  } else if (ev(ctx) == CE_SV_EV_VL_UP && vl < NOF_VIRTUAL_LINES) {
    // An up report clears keep-down and requests the line if it is not yet requested.
    i.a1bKeepDown[vl] = 0;
    if (i.a1dwVlState[vl] == SV_VL_TO_START) {
      i.a1dwVlState[vl] = SV_VL_ACT_REQUESTED;
      sv_send_cc_act_req(ctx, vl);
    }
  } else if (ev(ctx) == CE_SV_EV_ROUTER_VL_DOWN && vl < NOF_VIRTUAL_LINES) {
    // Keep-down is not set here, so when it is zero the DEACTIVATED that follows goes through
    // line_dropped.
    i.a1dwVlState[vl] = SV_VL_DEACT_REQUESTED;
    sv_send_cc_deact_req(ctx, vl);
  } else {
    ssv_run(ctx);
    end_check(ctx);
  }
}

// STOP_ROUTER and STOP_VL: a line is down.
void stop_router_line_down(SV_CTX_TYPE &ctx, const char *f) {
  // Only updates the line; STOP_ROUTER still waits for the router main to be idle.
  if (!line_event_ok(ctx)) return unhandled_cc(f);
  line_down_stopping(ctx);
}
void stop_vl_line_down(SV_CTX_TYPE &ctx, const char *f) {
  if (!line_event_ok(ctx)) return unhandled_cc(f);
  line_down_stopping(ctx);
  // The last used line down ends the service.
  if (all_used_vls_are(ctx, SV_VL_TO_START)) ended(ctx);
}

// ---- the tables ----

using SV_ROUTER_ROW_TYPE = STATE_ROW_TYPE<SV_CTX_TYPE>;
constexpr int16_t ANY_EVENT = STATE_ANY_EVENT;

// The router main's messages, after which the state checks where the router main stands.
// clang-format off
#define SV_ROWS_MAIN(check) \
  {MSG_CC_SERVICE_COMMON, ANY_EVENT, main_then<check>}, {MSG_CC_DNS_COMMON, ANY_EVENT, main_then<check>}, \
  {MSG_EXPIRY, ANY_EVENT, main_then<check>}
// clang-format on
#define SV_ROW_INFO_TAKEN \
  { MSG_CC_COMMON_INFO, ANY_EVENT, nothing }

// Both the user's start and a test's activation start the router; a line-up report in idle is
// taken silently.
constexpr SV_ROUTER_ROW_TYPE IDLE_ROWS[] = {
    {MSG_CC_COMMON, SV_CC_EV_START, step<start>},
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<start>},
    {MSG_CC_COMMON, ANY_EVENT, other_cc},
    {MSG_CE_SERVICE_COMMON, CE_SV_EV_VL_UP, nothing},
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, idle_service_event},
};
constexpr SV_ROUTER_ROW_TYPE STARTING_ROWS[] = {
    {MSG_CC_COMMON, ANY_EVENT, cc_common_running},
    SV_ROW_INFO_TAKEN,
    SV_ROWS_MAIN(starting_check),
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, main_then<starting_check>},
};
constexpr SV_ROUTER_ROW_TYPE ACTIVATED_ROWS[] = {
    {MSG_CC_COMMON, ANY_EVENT, cc_common_running},
    SV_ROW_INFO_TAKEN,
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, step<activated_service_event>},
    SV_ROWS_MAIN(end_check),
    {MSG_CE_IPV6_COMMON, ANY_EVENT, main_then<end_check>},
};
// A repeated stop runs user_stop again; new tests are refused and line failures ignored while the
// router main stops.
constexpr SV_ROUTER_ROW_TYPE STOP_ROUTER_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_DEACTIVATED, stop_router_line_down},
    {MSG_CC_COMMON, SV_CC_EV_STOP, step<user_stop>},
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<refuse_test>},
    {MSG_CC_COMMON, CC_EV_FAILED, nothing},
    {MSG_CC_COMMON, ANY_EVENT, other_cc},
    SV_ROWS_MAIN(stop_router_check),
    {MSG_CE_IPV6_COMMON, ANY_EVENT, main_then<stop_router_check>},
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, main_then<stop_router_check>},
    SV_ROW_INFO_TAKEN,
};
// Only line downs move this state forward; service events and line activations or failures are
// taken without effect.
constexpr SV_ROUTER_ROW_TYPE STOP_VL_ROWS[] = {
    SV_ROW_INFO_TAKEN,
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, nothing},
    {MSG_CC_COMMON, CC_EV_DEACTIVATED, stop_vl_line_down},
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<refuse_test>},
    {MSG_CC_COMMON, CC_EV_FAILED, nothing},
    {MSG_CC_COMMON, CC_EV_ACTIVATED, nothing},
    {MSG_CC_COMMON, CC_EV_LINE_INFO, nothing},
    {MSG_CC_COMMON, ANY_EVENT, other_cc},
};
#undef SV_ROWS_MAIN
#undef SV_ROW_INFO_TAKEN

// By state id; a message no row takes is unhandled.
constexpr STATE_TABLE_TYPE<SV_CTX_TYPE> ROUTER_STATES[] = {
    state_table("sv_state_router_idle", IDLE_ROWS, other_message),
    state_table("sv_state_router_starting", STARTING_ROWS, other_message),
    state_table("sv_state_router_activated", ACTIVATED_ROWS, other_message),
    state_table("sv_state_router_stop_router", STOP_ROUTER_ROWS, other_message),
    state_table("sv_state_router_stop_vl", STOP_VL_ROWS, other_message),
};

// What every state takes first, then the state's table.
void run(SV_CTX_TYPE &ctx, uint32_t state) {
  // The state value selects the row table, so it must be one of the five enum values.
  if (!taken_before(ctx)) state_run(ctx, ROUTER_STATES[state], type(ctx), ev(ctx));
}

void sv_state_router_idle(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_ROUTER_IDLE); }
void sv_state_router_starting(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_ROUTER_STARTING); }
void sv_state_router_activated(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_ROUTER_ACTIVATED); }
void sv_state_router_stop_router(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_ROUTER_STOP_ROUTER); }
void sv_state_router_stop_vl(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_ROUTER_STOP_VL); }

// Each entry binds a state id to the function that runs its table.
const ADT_SM_STATE_DEF_TYPE kRouterStates[] = {
    LINE_STATE_DEF(SV_STATE_ROUTER_IDLE, sv_state_router_idle),
    LINE_STATE_DEF(SV_STATE_ROUTER_STARTING, sv_state_router_starting),
    LINE_STATE_DEF(SV_STATE_ROUTER_ACTIVATED, sv_state_router_activated),
    LINE_STATE_DEF(SV_STATE_ROUTER_STOP_ROUTER, sv_state_router_stop_router),
    LINE_STATE_DEF(SV_STATE_ROUTER_STOP_VL, sv_state_router_stop_vl),
};

}  // namespace

void reg_router_service_sm(SV_CTX_TYPE &ctx) {
  // The 5 equals the number of entries in kRouterStates.
  adt_sm_renew_with_states(&inst(ctx).ptSm, kRouterStates, 5, SV_SERVICE_ROUTER);
}

void sv_router_retry_expired(SV_CTX_TYPE &ctx) {
  SSV_ROUTER_DATA_TYPE &r = rd();
  // The timer is marked not running, so arm_retry_timer does not stop an expired timer.
  r.tRetryTimer.dwSeq.set(0);
  const uint64_t now = sv_now_ms();
  // Reads the router slot's instance and state directly rather than through ctx.
  SV_INSTANCE_TYPE &i = sv::ptSV->a1tInst[SV_SERVICE_ROUTER];
  const uint32_t state = sv_state_of(SV_SERVICE_ROUTER);
  const bool running = state == SV_STATE_ROUTER_STARTING || state == SV_STATE_ROUTER_ACTIVATED;
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    // Due times within 50 ms are taken now instead of arming a very short timer: with now at
    // 10000, a due time of 10040 is taken and 10060 is left.
    if (r.a1qwRetryDueMs[vl] == 0 || r.a1qwRetryDueMs[vl] > now + 50) continue;
    r.a1qwRetryDueMs[vl] = 0;
    // The due time is cleared even when the line is not requested: the router is not running, the
    // line is no longer in TO_START, or keep-down is set.
    if (!running || i.a1dwVlState[vl] != SV_VL_TO_START || i.a1bKeepDown[vl] != 0) continue;
    i.a1dwVlState[vl] = SV_VL_ACT_REQUESTED;
    sv_send_cc_act_req(ctx, vl);
  }
  // Rearms for the lines still waiting, or leaves the timer stopped when none are.
  arm_retry_timer();
}

// ---- line selection ----

void evaluate_used_vls_of_through_mode(SV_CTX_TYPE &ctx) {
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  const bool bridge = bridge_mode_is_configured();
  // The router LAN line is used even without a selected IP profile.
  use_line(ctx, VL_ROUTER_LAN, true);
  if (ip == nullptr) return;
  for (uint8_t block = 0; block < NOF_IP_PROFILE_LINE_KINDS; ++block) {
    uint8_t lines[SV_LINE_BLOCK_PAIRS], n = 0;
    sv_line_block(block, lines, &n);
    for (uint8_t p = 0; p < n; ++p) {
      // In bridge mode only bridged lines are used and their keep-down flag is kept; in router
      // mode each line's keep-down is cleared when it is newly taken.
      if (bridge && !bridged(ip, lines[p])) continue;
      use_line(ctx, lines[p], !bridge);
    }
  }
}

void evaluate_used_vls_of_router_mode_to_stop(SV_CTX_TYPE &ctx) {
  // Releases the LAN line and every line of every block; unuse_line stops at zero.
  unuse_line(ctx, VL_ROUTER_LAN);
  for (uint8_t block = 0; block < NOF_IP_PROFILE_LINE_KINDS; ++block) {
    uint8_t lines[SV_LINE_BLOCK_PAIRS], n = 0;
    sv_line_block(block, lines, &n);
    for (uint8_t p = 0; p < n; ++p) unuse_line(ctx, lines[p]);
  }
}

void evaluate_used_vls_of_test(SV_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = sv::msg(ctx);
  const uint8_t test_type = m->tCtrl.bAddr8;
  // Only through-mode test types with a valid test id take lines; others change nothing.
  if (!through_mode_type(test_type) || m->tCtrl.bTestId >= SV_NOF_TEST_INSTANCES) return;
  SV_ROUTER_TEST_TYPE &t = inst(ctx).a1tRouterTest[test_type];
  t.bTestInst = m->tCtrl.bTestId;
  use_line(ctx, VL_INTERN_1, true);
  t.bSecondVl = VL_INTERN_1;
  const uint8_t data = data_line();
  if (data < NOF_VIRTUAL_LINES) {
    use_line(ctx, data, true);
    t.bFirstVl = data;
  }
  // The test is answered at once when both lines are up; otherwise it waits for
  // answer_pending_activations.
  if (line_up(t.bFirstVl) && line_up(t.bSecondVl)) {
    service_send_act_ind(ctx, t.bTestInst);
  } else {
    t.bActPending = 1;
  }
}

void evaluate_used_vls_of_test_to_stop(SV_CTX_TYPE &ctx) {
  const LX_MSG_TYPE *m = sv::msg(ctx);
  const uint8_t test_type = m->tCtrl.bAddr8;
  if (!through_mode_type(test_type) || m->tCtrl.bTestId >= SV_NOF_TEST_INSTANCES) return;
  SV_ROUTER_TEST_TYPE &t = inst(ctx).a1tRouterTest[test_type];
  t.bTestInst = m->tCtrl.bTestId;
  // Any activation still pending for this test is dropped.
  t.bActPending = 0;
  const uint8_t data = data_line();
  if (data < NOF_VIRTUAL_LINES) unuse_line(ctx, data);
  unuse_line(ctx, VL_INTERN_1);
  const SSV_ROUTER_DATA_TYPE &r = rd();
  const bool still_used = inst(ctx).a1bVlUseCount[VL_INTERN_1] != 0;
  const bool down_and_running =
      inst(ctx).a1dwVlState[VL_INTERN_1] == SV_VL_TO_START && (r.bNormalRequested != 0 || r.bInternalRequested != 0);
  // Answered at once when another test still uses the internal line, or when it is already down
  // while the router keeps running; otherwise answer_pending_deactivations answers after the line
  // goes down.
  if (still_used || down_and_running) {
    service_send_deact_ind(ctx, t.bTestInst);
  } else {
    t.bDeactPending = 1;
  }
}
