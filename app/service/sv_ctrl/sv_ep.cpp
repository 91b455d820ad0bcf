// The end-point service machine: every slot but 4 (bridge) and 5 (router). It makes sure the
// physical-line service is up, chooses the service's lines, has vl_ctrl activate them, runs the
// slot's sub-service on top of them, and reports to the menu and to every test that holds the
// service; on a stop, a failure or the release by the last test it stops the sub-service, takes the
// lines down and reports the end.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/state_table.h"
#include "service/sv_ctrl/sv_ctrl.h"

using sv::inst;

namespace {

// Access types under which isp_box_wait may hold the data service (slot 0) until the IPTV service
// is up; under any other access type slot 0 starts its lines directly.
constexpr uint8_t ACCESS_ISP_BOX[] = {0, 1, 11};

uint16_t type(SV_CTX_TYPE &ctx) { return msg_type(sv::msg(ctx)); }
uint8_t ev(SV_CTX_TYPE &ctx) { return sv::event(ctx); }
uint8_t test_of_msg(SV_CTX_TYPE &ctx) { return sv::msg(ctx)->tCtrl.bTestId; }
uint8_t vl_of_msg(SV_CTX_TYPE &ctx) { return sv::msg(ctx)->tCtrl.bVlId; }
// The union of a received message starts at byte SV_CC_UNION_AT (16) of its bytes; every union
// read in this file goes through here.
const uint8_t *union_of_msg(SV_CTX_TYPE &ctx) { return &msg_bytes(sv::msg(ctx))[SV_CC_UNION_AT]; }
// True for slots 6 and 7 only. These slots also get no IP version info, and their end is reported
// as a physical line too when the line failed.
bool phys_slot(SV_CTX_TYPE &ctx) { return sv_slot(ctx) == SV_SERVICE_PHYS || sv_slot(ctx) == SV_SERVICE_PHYS_2; }

// Logs the message type with the caller's function name and source line; used for messages that no
// row of the current state takes.
void unknown_message(SV_CTX_TYPE &ctx, const char *function, int line) {
  sv_log("SV %s  %d:   Unknown message: %d", function, line, type(ctx));
}

void unhandled(SV_CTX_TYPE &ctx, const char *function, const char *what) {
  sv_log("SV %s:   unhandled %s event: %d", function, what, ev(ctx));
}

// ---- tests ----

unsigned holders(SV_CTX_TYPE &ctx) {
  // Only entries in SV_TEST_HOLDS count. A test whose release is pending (SV_TEST_RELEASE_PENDING)
  // is no longer a holder, even though it has not yet received its deactivation indication.
  unsigned n = 0;
  for (uint32_t e : inst(ctx).a1dwTestUse) n += e == SV_TEST_HOLDS;
  return n;
}

// Special release mode holds under the hardware-basis access type, for a slot flagged by
// stop_with_last_test at its start, or with Ethernet access in mode 6; in it the release by the
// only holder stops the service.
bool special_release_mode(SV_CTX_TYPE &ctx) {
  const uint8_t access = sv_access();
  return access == SV_ACCESS_HW_BASIS || inst(ctx).bStopWithLastTest != 0 ||
         (access == SV_ACCESS_ETHERNET && sv_mode() == SV_MODE_6);
}

// The release of the one test that holds the service, in special release mode, stops it.
bool last_holder_releases(SV_CTX_TYPE &ctx, uint8_t test) {
  // Example: tests 2 and 5 hold and test 5 releases, so holders() is 2 and this is false; the test
  // is simply released. If only test 5 holds, it is true.
  return special_release_mode(ctx) && holders(ctx) == 1 && inst(ctx).a1dwTestUse[test] == SV_TEST_HOLDS;
}

// Union bytes 0..3 carry the error code big-endian, byte 4 the detail, byte 5 the extra byte, and
// the rest is zero. Because start sets the code to SV_ERROR_CODE_START (7), a test failed before
// any CC_EV_FAILED arrived gets 7 with detail 0.
void failure_to_test(SV_CTX_TYPE &ctx, uint8_t test) {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  put_be32(u, inst(ctx).dwErrorCode);
  u[4] = inst(ctx).bErrorDetail;
  u[5] = inst(ctx).bErrorExtra;
  sv_send_cc_to_test(ctx, CC_EV_FAILED, test, u);
}

void rates_to_test(SV_CTX_TYPE &ctx, uint8_t test) {
  uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  // Both rate records (a1tRate[0] is logged as tx, a1tRate[1] as rx) go as they are into the start
  // of the info union. Until a rate arrives, these are the unknown markers that start sets.
  memcpy(u, inst(ctx).a1tRate, sizeof inst(ctx).a1tRate);
  sv_send_info_to_test(ctx, CC_INFO_EV_RATES, test, u);
}

void ip_version_to_test(SV_CTX_TYPE &ctx, uint8_t test) {
  // Physical-line slots send no IP version to their tests.
  if (phys_slot(ctx)) return;
  uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  u[0] = inst(ctx).bIpVersion;
  sv_send_info_to_test(ctx, CC_INFO_EV_IP_VERSION, test, u);
}

// What a test gets when the service is (or becomes) active.
void activation_to_test(SV_CTX_TYPE &ctx, uint8_t test) {
  // The order a test sees is the IP version info, then the activation carrying the test IP info,
  // then the rates.
  ip_version_to_test(ctx, test);
  sv_send_cc_to_test(ctx, CC_EV_ACTIVATED, test, &inst(ctx).tTestIpInfo);
  rates_to_test(ctx, test);
}

// Sends only to tests in SV_TEST_HOLDS. An event other than rates or IP version is logged once per
// holding test and sends nothing.
void info_to_tests(SV_CTX_TYPE &ctx, uint8_t e) {
  for (uint8_t t = 0; t < SV_NOF_TEST_INSTANCES; ++t) {
    if (inst(ctx).a1dwTestUse[t] != SV_TEST_HOLDS) continue;
    if (e == CC_INFO_EV_RATES) {
      rates_to_test(ctx, t);
    } else if (e == CC_INFO_EV_IP_VERSION) {
      ip_version_to_test(ctx, t);
    } else {
      sv_log("SV %s:   unknown event <%d>", "sv_send_info_to_tests", e);
    }
  }
}

// Stores the union's leading bytes as the service's rates; the first rows of the start states use
// this alone, the later states forward it too.
void store_rates(SV_CTX_TYPE &ctx) { memcpy(inst(ctx).a1tRate, union_of_msg(ctx), sizeof inst(ctx).a1tRate); }
void store_ip_version(SV_CTX_TYPE &ctx) { inst(ctx).bIpVersion = union_of_msg(ctx)[0]; }

// ---- lines ----

void use_line(SV_CTX_TYPE &ctx, uint8_t vl, uint8_t order) {
  // A line number past the line arrays is logged and skipped, so the line and order tables are
  // never indexed out of range.
  if (vl >= NOF_VIRTUAL_LINES) {
    sv_log("SV %s: line <%u> of service %u out of range, not used", "sv_choose_lines", vl, sv_slot(ctx));
    return;
  }
  // Marks the line as used (to be started) and records its position among the service's lines,
  // which test_info_update uses to place its pieces.
  inst(ctx).a1dwVlState[vl] = SV_VL_TO_START;
  inst(ctx).a1bOrderIndex[vl] = order;
}

void use_block(SV_CTX_TYPE &ctx, uint8_t block) {
  // n starts at 0, so when there is no IP profile (sv_line_block returns false, which is not
  // checked) the block adds no line.
  uint8_t lines[SV_LINE_BLOCK_PAIRS], n = 0;
  sv_line_block(block, lines, &n);
  // The order index is the position in the block: the first pair gets 0, the second 1, and so on.
  for (uint8_t p = 0; p < n; ++p) use_line(ctx, lines[p], p);
}

// The lines of the slot (and whether it restarts by itself), chosen at every start.
void choose_lines(SV_CTX_TYPE &ctx) {
  // Runs after init_state_of_all_vls at every start, so only the lines chosen here become
  // SV_VL_TO_START. Slots 0, 1 and 3 take the line block with their own number.
  const uint8_t s = sv_slot(ctx);
  bool restart = false;
  if (s <= SV_SERVICE_OPTION && s != SV_SERVICE_IPTV) {
    use_block(ctx, s);
  } else if (s == SV_SERVICE_IPTV) {
    // IPTV in bridge mode, without GPON, and either without SHDSL or with bridge-C mode, uses just
    // the router LAN line. Otherwise it uses the IPTV line block.
    if (bridge_mode_is_configured() && !gpon_mode_is_configured() &&
        (!shdsl_mode_is_configured() || bridge_c_mode_is_configured())) {
      use_line(ctx, VL_ROUTER_LAN, 0);
    } else {
      use_block(ctx, SV_SERVICE_IPTV);
    }
  } else if (s == SV_SERVICE_PHYS || s == SV_SERVICE_PHYS_2) {
    // Slot 6 uses VL_PHYS and slot 7 uses VL_PHYS + 1.
    use_line(ctx, static_cast<uint8_t>(VL_PHYS + s - SV_SERVICE_PHYS), 0);
    restart = true;
  } else if (s == 8) {
    use_line(ctx, 37, 0);
    restart = true;
  } else if (s == SV_SERVICE_VNC || s == SV_SERVICE_WEB_SERVER || s == SV_SERVICE_DATABASE ||
             s == SV_SERVICE_IGMP_PROXY) {
    restart = true;
  } else if (s == SV_SERVICE_MANAGEMENT) {
    const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(&sv::conf());
    // Without a management profile the mode is taken as 0xFF: no line, but the slot still restarts
    // by itself.
    const uint8_t mode = mp != nullptr ? mp->ab0[0] : 0xFF;
    if (mode <= 1) {
      use_line(ctx, VL_MANAGEMENT, 0);
    } else if (mode == 2) {
      use_line(ctx, VL_MANAGEMENT_2, 0);
    } else {
      sv_log("SV %s: management mode <%u> uses no line", "sv_choose_lines", mode);
    }
    restart = true;
  } else if (s == SV_SERVICE_MAINTENANCE) {
    use_line(ctx, 41, 0);
    restart = true;
  } else if (s == 14) {
    use_line(ctx, 26, 0);
    restart = true;
  } else if (s == 15) {
    use_block(ctx, 15);
  } else if (s >= 16 && s <= 25) {
    use_line(ctx, static_cast<uint8_t>(s + 11), 0);
  } else if (s == 27 || s == SV_SERVICE_INTERN_ROUTER_MGMT) {
    use_line(ctx, 40, 0);
  } else if (s == 29) {
    use_line(ctx, 42, 0);
    restart = true;
  } else if (s >= 30 && s <= 37) {
    use_line(ctx, static_cast<uint8_t>(s + 13), 0);
  }
  // Set again at every start from the branch taken above; end_check reads it to decide between a
  // restart and the end.
  inst(ctx).bAutoRestart = restart ? 1 : 0;
}

// The slots whose service stops when its only holding test releases it. start copies the result
// into bStopWithLastTest, which puts the slot into special release mode.
bool stop_with_last_test(uint8_t s) {
  return (s >= 16 && s <= 25) || s == 27 || s == 28 || s == 30 || s == 31 || (s >= 33 && s <= 37);
}

// The test information: the whole record of the latest line, then that line's pieces placed by its
// order index. The record has room for the pieces of the first four lines only.
void test_info_update(SV_CTX_TYPE &ctx, uint8_t vl) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // The whole record of the latest line is copied first, so every field outside the per-line
  // pieces follows that line.
  memcpy(&i.tTestIpInfo, &i.tVlIpInfo, sizeof i.tTestIpInfo);
  const uint8_t k = i.a1bOrderIndex[vl];
  // Order index 0 keeps its pieces where the full copy already put them.
  if (k == 0) return;
  // Room is for indexes 0..3 only; a fifth or later line keeps the full copy without its own
  // pieces, and this is logged.
  if (k >= SV_TEST_INFO_LINES) {
    sv_log("SV %s: line %u is the %u. line of service %u, no room for its pieces", "sv_test_info_update", vl, k + 1,
           sv_slot(ctx));
    return;
  }
  auto *to = reinterpret_cast<uint8_t *>(&i.tTestIpInfo);
  const auto *from = reinterpret_cast<const uint8_t *>(&i.tVlIpInfo);
  // Example for k = 2: the line's first 438 bytes go to offset 876, and its 40 bytes from 1752 go
  // to offset 1832.
  memcpy(to + 438 * k, from, 438);
  memcpy(to + 1752 + 40 * k, from + 1752, 40);
  memcpy(to + 1932 + k, from + 1932, 20);
}

// Lines still up go down (state 7); without one the service ends now.
void end_check(SV_CTX_TYPE &ctx);
// Asks vl_ctrl to take the active lines down and waits in STOP_VL for their deactivations. If
// every used line already reads SV_VL_TO_START, no deactivation will come, so end_check runs at
// once.
void stop_lines(SV_CTX_TYPE &ctx) {
  stop_all_active_vls(ctx);
  sv_set_state(ctx, SV_STATE_EP_STOP_VL);
  if (all_used_vls_are(ctx, SV_VL_TO_START)) end_check(ctx);
}

// After the sub-service has run with a stop: while it still stops the service waits in state 3;
// then the lines go down, or a service without lines ends.
void after_ssv_stopped(SV_CTX_TYPE &ctx) {
  // A sub-service that is still stopping keeps the service in START_SSV, where later sub-service
  // messages run it again. A slot without lines goes straight to end_check.
  if (ssv_state(ctx) != SSV_STATE_IDLE) {
    sv_set_state(ctx, SV_STATE_EP_START_SSV);
  } else if (!sv_has_lines(ctx)) {
    end_check(ctx);
  } else {
    stop_lines(ctx);
  }
}

// ---- the sub-service ----

void stop_handling(SV_CTX_TYPE &ctx, bool ssv_ran);

// Runs the sub-service with the current message and follows it: idle ends the service, activated
// activates it, anything else waits in state 3. at_start: the run that starts a service without lines.
void ssv_step(SV_CTX_TYPE &ctx, bool at_start) {
  // The sub-service runs with the message in hand, and its resulting state decides the service's
  // next step.
  ssv_run(ctx);
  const uint32_t st = ssv_state(ctx);
  if (st == SSV_STATE_IDLE) {
    // A slot without lines whose sub-service stays idle on its first run sets bSsvRefusedStart,
    // which keeps end_check from restarting it by itself.
    if (at_start && !sv_has_lines(ctx)) {
      inst(ctx).bSsvRefusedStart = 1;
      sv_log("SV %s: the sub-service of service %u did not start, the service ends", "sv_ssv_step", sv_slot(ctx));
    }
    // ssv_ran is true so stop_handling does not run the sub-service a second time with the same
    // message.
    stop_handling(ctx, true);
  } else if (st != SSV_STATE_ACTIVATED) {
    sv_set_state(ctx, SV_STATE_EP_START_SSV);
  } else {
    // The menu hears of the activation, then every holding test gets its activation, including
    // tests that took the service while it was starting.
    sv_send_msg_mc_ind(ctx, SV_IND_ACTIVATED);
    for (uint8_t t = 0; t < SV_NOF_TEST_INSTANCES; ++t) {
      if (inst(ctx).a1dwTestUse[t] == SV_TEST_HOLDS) activation_to_test(ctx, t);
    }
    sv_set_state(ctx, SV_STATE_EP_ACTIVATED);
  }
}

// Runs again after an end (end check), at once or, when it ended soon after its start, later.
void restart_now(SV_CTX_TYPE &ctx) {
  // Like the end of start, but the chosen lines, tests, error fields and end cause stay as they
  // are. After end_check every used line reads SV_VL_TO_START, so start_all_used_vls brings the
  // same lines up again.
  SV_INSTANCE_TYPE &i = inst(ctx);
  i.qwStartMs = sv_now_ms();
  i.bSsvRefusedStart = 0;
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  if (!sv_has_lines(ctx)) {
    sv_send_msg_mc_ind(ctx, SV_IND_LINES_ACTIVE);
    ssv_step(ctx, true);
    return;
  }
  start_all_used_vls(ctx);
  sv_set_state(ctx, SV_STATE_EP_START_VL);
}

void restart(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // Time since the last (re)start. Example: an end after 12000 ms restarts at once and resets the
  // delay to 2 s; an end after 3000 ms waits instead.
  const uint64_t ran = sv_now_ms() - i.qwStartMs;
  if (ran >= SV_RESTART_QUICK_END_MS) {
    i.dwRestartDelayS = SV_RESTART_FIRST_DELAY_S;
    restart_now(ctx);
    return;
  }
  // A delay of 0 is taken as the first delay (2 s).
  if (i.dwRestartDelayS == 0) i.dwRestartDelayS = SV_RESTART_FIRST_DELAY_S;
  sv_log("SV %s: service %u ended %u ms after its start, it restarts in %u s", "sv_restart", sv_slot(ctx),
         static_cast<unsigned>(ran), i.dwRestartDelayS);
  // The service waits in IDLE with bRestartPending set. sv_ep_restart_expired restarts it, and
  // both start and idle_stop cancel the wait.
  sv_set_state(ctx, SV_STATE_EP_IDLE);
  i.bRestartPending = 1;
  start_timer(&i.tRestartTimer, i.dwRestartDelayS);
  // The next delay doubles up to the bound: successive quick ends wait 2, 4, 8, 16, 32 and then 60
  // s each time, because 32 * 2 = 64 is cut to 60.
  i.dwRestartDelayS = i.dwRestartDelayS * 2 > SV_RESTART_MAX_DELAY_S ? SV_RESTART_MAX_DELAY_S : i.dwRestartDelayS * 2;
}

// A no-op unless a delayed restart is pending, so start can call it unconditionally.
void cancel_restart(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  if (i.bRestartPending == 0) return;
  stop_timer(&i.tRestartTimer);
  i.bRestartPending = 0;
}

// The final end. It clears the process-wide physical stop flag for slots 6 and 7, and when the
// physical line failed it also reports stopping and ended as the physical line.
void ended(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
  if (phys_slot(ctx)) sv::ptSV->bPhysStop = 0;
  sv_set_state(ctx, SV_STATE_EP_IDLE);
  if (phys_slot(ctx) && i.bPhysLineFailed != 0) {
    sv_send_msg_mc_ind_as_pl(ctx, SV_IND_STOPPING);
    sv_send_msg_mc_ind_as_pl(ctx, SV_IND_ENDED);
  }
  i.bPhysLineFailed = 0;
}

// The first branch needs every used line back at SV_VL_TO_START and no holder. Tests with a
// pending release then get their deactivation and become unused.
void end_check(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  if (all_used_vls_are(ctx, SV_VL_TO_START) && holders(ctx) == 0) {
    for (uint8_t t = 0; t < SV_NOF_TEST_INSTANCES; ++t) {
      if (i.a1dwTestUse[t] != SV_TEST_RELEASE_PENDING) continue;
      i.a1dwTestUse[t] = SV_TEST_UNUSED;
      service_send_deact_ind(ctx, t);
    }
    // The service restarts by itself only if no stop was requested, its slot restarts by itself,
    // the error detail is 0 and the sub-service did not refuse to start. A CC_EV_FAILED carrying
    // detail 0 therefore still restarts.
    if (i.bStopRequested == 0 && i.bAutoRestart != 0 && i.bErrorDetail == 0 && i.bSsvRefusedStart == 0) {
      restart(ctx);
      return;
    }
    ended(ctx);
    return;
  }
  // Otherwise, in special release mode with exactly one holder, the menu hears of the end and the
  // service goes idle. Every test that is not unused, holder or pending, is released with a
  // deactivation; this branch does not go through ended.
  if (special_release_mode(ctx) && holders(ctx) == 1) {
    sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
    if (phys_slot(ctx)) sv::ptSV->bPhysStop = 0;
    sv_set_state(ctx, SV_STATE_EP_IDLE);
    for (uint8_t t = 0; t < SV_NOF_TEST_INSTANCES; ++t) {
      if (i.a1dwTestUse[t] == SV_TEST_UNUSED) continue;
      i.a1dwTestUse[t] = SV_TEST_UNUSED;
      service_send_deact_ind(ctx, t);
    }
  }
}

// Stop handling; ssv_ran: the sub-service has already run with the current message.
void stop_handling(SV_CTX_TYPE &ctx, bool ssv_ran) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // A user stop of the physical-line service (slot 6) sends SV_CC_EV_STOP through the own queue to
  // every other slot that is not idle, except slots whose service id is 6, 9, 10, 11, 13 or 14.
  // The check uses dwServiceId, not the slot number.
  if (i.bStopRequested != 0 && sv_slot(ctx) == SV_SERVICE_PHYS) {
    for (uint8_t s = 0; s < SV_NOF_SERVICES; ++s) {
      const uint32_t id = sv::ptSV->a1tInst[s].dwServiceId;
      if (s == SV_SERVICE_PHYS || sv_state_of(s) == SV_STATE_EP_IDLE) continue;
      if (id == SV_SERVICE_PHYS || id == SV_SERVICE_VNC || id == SV_SERVICE_MANAGEMENT || id == SV_SERVICE_WEB_SERVER ||
          id == SV_SERVICE_DATABASE || id == 14) {
        continue;
      }
      sv_send_cc_to_service(SV_CC_EV_STOP, s);
    }
  }
  // With no holder, the sub-service stops now and the lines follow.
  if (holders(ctx) == 0) {
    sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
    if (!ssv_ran) ssv_run(ctx);
    after_ssv_stopped(ctx);
    return;
  }
  // With holders, each one gets the failure and the service waits in DEACT_AWAITING until all of
  // them have released it.
  sv_send_msg_mc_ind(ctx, SV_IND_STOPPING_HELD);
  for (uint8_t t = 0; t < SV_NOF_TEST_INSTANCES; ++t) {
    if (i.a1dwTestUse[t] == SV_TEST_HOLDS) failure_to_test(ctx, t);
  }
  sv_set_state(ctx, SV_STATE_EP_DEACT_AWAITING);
}

void request_stop(SV_CTX_TYPE &ctx) {
  inst(ctx).bStopRequested = 1;
  // For slots 6 and 7 this also sets the process-wide bPhysStop, which ended clears.
  if (phys_slot(ctx)) sv::ptSV->bPhysStop = 1;
}

void handle_stop_events(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // The socat relays are stopped first for either event.
  check_and_stop_all_socat_instances(ctx);
  if (ev(ctx) == SV_CC_EV_STOP) {
    request_stop(ctx);
    i.dwEndCause = SV_END_STOPPED;
  } else if (ev(ctx) == CC_EV_FAILED) {
    // Only the first end cause is kept. After a stop, or after an earlier failure, a later failure
    // does not overwrite the error fields. A first failure clears bStopRequested, so end_check may
    // restart the service.
    if (i.dwEndCause == SV_END_NONE) {
      i.bStopRequested = 0;
      i.dwErrorCode = get_be32(union_of_msg(ctx));
      i.bErrorDetail = union_of_msg(ctx)[4];
      i.bErrorExtra = union_of_msg(ctx)[5];
      i.dwEndCause = SV_END_FAILED;
    }
  } else {
    // An unknown event is logged and the service does not stop.
    sv_log("SV %s  %d:   Unknown event: %d", "handle_stop_events", __LINE__, ev(ctx));
    return;
  }
  stop_handling(ctx, false);
}

// The release by the last holder in special release mode: the service stops.
void stop_by_last_test(SV_CTX_TYPE &ctx) {
  // The releasing test is left in SV_TEST_HOLDS, so end_check's one-holder branch later sends its
  // deactivation together with everything else.
  SV_INSTANCE_TYPE &i = inst(ctx);
  request_stop(ctx);
  i.dwEndCause = SV_END_STOPPED;
  sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
  ssv_run(ctx);
  after_ssv_stopped(ctx);
}

void test_request_on_starting(SV_CTX_TYPE &ctx) {
  const uint8_t t = test_of_msg(ctx);
  // While the service starts, a new holder is only recorded; ssv_step sends its activation once
  // the sub-service is activated.
  if (ev(ctx) == CC_EV_ACTIVATE) {
    inst(ctx).a1dwTestUse[t] = SV_TEST_HOLDS;
  } else if (ev(ctx) == CC_EV_DEACTIVATE) {
    if (last_holder_releases(ctx, t)) {
      stop_by_last_test(ctx);
      return;
    }
    // A release that does not stop the service is answered at once.
    inst(ctx).a1dwTestUse[t] = SV_TEST_UNUSED;
    service_send_deact_ind(ctx, t);
  } else {
    sv_log("SV %s  %d:   Unknown event: %d", "handle_test_request_on_starting", __LINE__, ev(ctx));
  }
}

void test_request_on_stopping(SV_CTX_TYPE &ctx) {
  const uint8_t t = test_of_msg(ctx);
  if (ev(ctx) == CC_EV_ACTIVATE) {
    // A test that takes a stopping service holds it and gets the failure at once.
    inst(ctx).a1dwTestUse[t] = SV_TEST_HOLDS;
    failure_to_test(ctx, t);
  } else if (ev(ctx) == CC_EV_DEACTIVATE) {
    if (last_holder_releases(ctx, t)) {
      stop_by_last_test(ctx);
      return;
    }
    // The release is answered later: end_check sends the deactivation once the lines are down and
    // no test holds the service.
    inst(ctx).a1dwTestUse[t] = SV_TEST_RELEASE_PENDING;
  } else {
    sv_log("SV %s  %d:   Unknown event: %d", "handle_test_request_on_stopping", __LINE__, ev(ctx));
  }
}

void dependency_notice(SV_CTX_TYPE &ctx) {
  // Only the management service (slot 10) keeps registrations: union byte 1 is the registering
  // slot and byte 0 its value.
  if (sv_slot(ctx) != SV_SERVICE_MANAGEMENT) return;
  const uint8_t *u = union_of_msg(ctx);
  if (u[1] >= SV_NOF_SERVICES) {
    sv_log("SV %s: registration of slot <%u> out of range, dropped", "sv_dependency_notice", u[1]);
    return;
  }
  inst(ctx).a1bDependency[u[1]] = u[0];
  // The management service tells a new dependant while its line is up: activated, or still waiting
  // for the forwarder's answer (its first state after the line came up).
  if (ssv_management_line_up(ssv_state(ctx))) ssv_run(ctx);
}

// MSG_CC_SERVICE_COMMON while the service starts, runs or stops: registrations with the management
// service, and the management notices for the sub-service.
void service_common(SV_CTX_TYPE &ctx, const char *function, const char *what) {
  // CC_SV_EV_MANAGEMENT runs the sub-service and follows its state like any other sub-service
  // message; other events are logged with the given type name.
  if (ev(ctx) == CC_SV_EV_REGISTER) {
    dependency_notice(ctx);
  } else if (ev(ctx) == CC_SV_EV_MANAGEMENT) {
    ssv_step(ctx, false);
  } else {
    unhandled(ctx, function, what);
  }
}

// ---- start ----

bool isp_box_wait(SV_CTX_TYPE &ctx) {
  // Only the data service (slot 0), under one of the ISP-box access types, may wait for IPTV.
  if (sv_slot(ctx) != SV_SERVICE_DATA) return false;
  const uint8_t access = sv_access();
  if (std::find(std::begin(ACCESS_ISP_BOX), std::end(ACCESS_ISP_BOX), access) == std::end(ACCESS_ISP_BOX)) return false;
  uint8_t first = NOF_VIRTUAL_LINES;
  // Finds the first line chosen for slot 0, scanning lines from 0 for as long as they are
  // configured.
  for (uint8_t vl = 0; vl_is_configured(vl); ++vl) {
    if (inst(ctx).a1dwVlState[vl] == SV_VL_TO_START) {
      first = vl;
      break;
    }
  }
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&sv::conf(), first);
  // Both slot 0's first line and the first line of the IPTV block must be in ISP-box mode, and
  // IPTV must not be activated already; otherwise slot 0 starts normally.
  if (rec == nullptr || rec->tDhcpClient.bIspBoxMode == 0) return false;
  uint8_t lines[SV_LINE_BLOCK_PAIRS], n = 0;
  sv_line_block(SV_SERVICE_IPTV, lines, &n);
  if (n == 0) return false;
  const VIRTUAL_PROFILE_TYPE *iptv = conf_vl_record(&sv::conf(), lines[0]);
  if (iptv == nullptr || iptv->tDhcpClient.bIspBoxMode == 0 || sv_state_of(SV_SERVICE_IPTV) == SV_STATE_EP_ACTIVATED) return false;
  // IPTV is started if it is idle. Slot 0 then waits in WAIT_FOR_SERVICE_IPTV until a
  // MSG_CC_COMMON_INFO event 6 (iptv_up) starts its lines.
  if (sv_state_of(SV_SERVICE_IPTV) == SV_STATE_EP_IDLE) sv_send_cc_to_service(SV_CC_EV_START, SV_SERVICE_IPTV);
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  sv_set_state(ctx, SV_STATE_EP_WAIT_FOR_SERVICE_IPTV);
  return true;
}

void start(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  const uint8_t phys = static_cast<uint8_t>(sv_state_of(SV_SERVICE_PHYS));
  // Slots 0..5 are refused while the physical-line service is stopping (states 5, 6 or 7): the
  // menu gets STARTING and then busy, and the state stays IDLE.
  if (sv_slot(ctx) < SV_SERVICE_PHYS &&
      (phys == SV_STATE_EP_DEACT_AWAITING || phys == SV_STATE_EP_STOP_SSV || phys == SV_STATE_EP_STOP_VL)) {
    sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
    service_send_msg_mc_busy_ind(ctx);
    return;
  }
  cancel_restart(ctx);
  start_service_phys_if_not_running(ctx);
  // The start values: a failure before any CC_EV_FAILED reports error code 7, and no end cause or
  // stop is pending.
  i.dwErrorCode = SV_ERROR_CODE_START;
  i.bErrorDetail = 0;
  i.bErrorExtra = 0;
  i.dwEndCause = SV_END_NONE;
  i.bStopRequested = 0;
  i.bSsvRefusedStart = 0;
  i.qwStartMs = sv_now_ms();
  memset(&i.tTestIpInfo, 0, sizeof i.tTestIpInfo);
  // Rates read as unknown until the lines report them.
  for (PREFIX_STYLE_TYPE &r : i.a1tRate) {
    r.bPrefix = SV_RATE_UNKNOWN_PREFIX;
    r.dwMantissa.set(SV_RATE_UNKNOWN_MANTISSA);
  }
  memset(i.a1dwTestUse, 0, sizeof i.a1dwTestUse);
  // A start by a test's CC_EV_ACTIVATE makes that test the first holder; a start by SV_CC_EV_START
  // has none.
  if (ev(ctx) == CC_EV_ACTIVATE) i.a1dwTestUse[test_of_msg(ctx)] = SV_TEST_HOLDS;
  i.bStopWithLastTest = stop_with_last_test(sv_slot(ctx)) ? 1 : 0;
  // Order matters: the line table and the order indexes are cleared before choose_lines marks the
  // slot's lines and positions.
  init_state_of_all_vls(ctx);
  memset(i.a1bOrderIndex, 0, sizeof i.a1bOrderIndex);
  choose_lines(ctx);
  i.bPhysLineFailed = 0;
  // While slot 0 waits for IPTV, its lines are not started here; iptv_up starts them.
  if (isp_box_wait(ctx)) return;
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  // A slot without lines skips the line phase: the menu hears the lines are active, and the
  // sub-service starts with at_start set.
  if (!sv_has_lines(ctx)) {
    sv_send_msg_mc_ind(ctx, SV_IND_LINES_ACTIVE);
    ssv_step(ctx, true);
    return;
  }
  start_all_used_vls(ctx);
  sv_set_state(ctx, SV_STATE_EP_START_VL);
}

// ---- states ----

bool ssv_message(uint16_t t) {
  // The message types that belong to the sub-service. The default handlers of START_SSV, ACTIVATED
  // and DEACT_AWAITING pass these on and log anything else.
  return t == MSG_CC_DNS_COMMON || t == MSG_CE_SERVICE_COMMON || t == MSG_CE_SERVICE_REQ_COMMON ||
         t == MSG_CE_MAINTENANCE || t == MSG_CE_MAINTENANCE_REQ || t == MSG_EXPIRY;
}

// The step of a function that needs no state name, and the step that does nothing.
template <void (*F)(SV_CTX_TYPE &)>
constexpr STATE_STEP_TYPE<SV_CTX_TYPE> step = STATE_STEP<F>::run;
// The row handler for messages a state takes silently.
constexpr STATE_STEP_TYPE<SV_CTX_TYPE> nothing = state_nothing<SV_CTX_TYPE>;
void unknown(SV_CTX_TYPE &ctx, const char *f) { unknown_message(ctx, f, __LINE__); }
void unhandled_cc(SV_CTX_TYPE &ctx, const char *f) { unhandled(ctx, f, "MSG_CC_COMMON"); }
void unhandled_service(SV_CTX_TYPE &ctx, const char *f) { unhandled(ctx, f, "MSG_CC_SERVICE_COMMON"); }
void unhandled_request(SV_CTX_TYPE &ctx, const char *f) { unhandled(ctx, f, "MSG_CE_SERVICE_REQ_COMMON"); }
void unhandled_info(SV_CTX_TYPE &ctx, const char *f) { unhandled(ctx, f, "MSG_CC_COMMON_INFO"); }
void ignored_info(SV_CTX_TYPE &ctx, const char *f) {
  sv_log("SV %s: ignore Event %d (MSG_CC_COMMON_INFO)", f, ev(ctx));
}
void ignored_service(SV_CTX_TYPE &ctx, const char *f) {
  sv_log("SV %s: ignore Event %d (MSG_CC_SERVICE_COMMON)", f, ev(ctx));
}
void management(SV_CTX_TYPE &ctx, const char *f) { service_common(ctx, f, "MSG_CC_SERVICE_COMMON"); }
void ssv_forward(SV_CTX_TYPE &ctx) { ssv_step(ctx, false); }
// The sub-service's own messages, anything else is unknown.
void ssv_forward_or_unknown(SV_CTX_TYPE &ctx, const char *f) {
  if (ssv_message(type(ctx))) {
    ssv_step(ctx, false);
  } else {
    unknown_message(ctx, f, __LINE__);
  }
}

// IDLE: a stop while the automatic restart waits: the service ends now.
void idle_stop(SV_CTX_TYPE &ctx, const char *f) {
  // Without a pending restart, a stop in IDLE is only logged. With one, the restart is cancelled
  // and the menu hears stopping and ended, while the state stays IDLE.
  if (inst(ctx).bRestartPending == 0) return unhandled_cc(ctx, f);
  cancel_restart(ctx);
  inst(ctx).dwEndCause = SV_END_STOPPED;
  sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
  sv_send_msg_mc_ind(ctx, SV_IND_ENDED);
}

// WAIT_FOR_SERVICE_IPTV: the IPTV line is up, the lines start.
void iptv_up(SV_CTX_TYPE &ctx) {
  // The menu hears STARTING again before the chosen lines are asked to come up.
  sv_send_msg_mc_ind(ctx, SV_IND_STARTING);
  start_all_used_vls(ctx);
  sv_set_state(ctx, SV_STATE_EP_START_VL);
}
// No line was started, so every used line still reads SV_VL_TO_START and end_check decides at
// once.
void waiting_stop(SV_CTX_TYPE &ctx) {
  check_and_stop_all_socat_instances(ctx);
  sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
  end_check(ctx);
}

// In START_SSV only MSG_CC_CONF event 1 goes to the sub-service; any other configuration event is
// logged.
void start_ssv_conf(SV_CTX_TYPE &ctx, const char *f) {
  sv_log("SV %s:   rcvd not expected CC_CONF event <%d>", f, ev(ctx));
}

// ACTIVATED: tests take and release the service, lines report, the sub-service runs; a sub-service
// that leaves ACTIVATED ends the service as failed.
void activated_test_takes(SV_CTX_TYPE &ctx) {
  // A test that takes an activated service gets the IP version, activation and rates at once.
  inst(ctx).a1dwTestUse[test_of_msg(ctx)] = SV_TEST_HOLDS;
  activation_to_test(ctx, test_of_msg(ctx));
}
void activated_test_releases(SV_CTX_TYPE &ctx) {
  if (last_holder_releases(ctx, test_of_msg(ctx))) {
    stop_by_last_test(ctx);
    return;
  }
  inst(ctx).a1dwTestUse[test_of_msg(ctx)] = SV_TEST_UNUSED;
  service_send_deact_ind(ctx, test_of_msg(ctx));
}
void activated_line_up(SV_CTX_TYPE &ctx) {
  // A line of this service that reports up again refreshes the test information only; the state
  // does not change.
  if (inst(ctx).a1dwVlState[vl_of_msg(ctx)] != SV_VL_UNUSED) test_info_update(ctx, vl_of_msg(ctx));
}
void activated_rates(SV_CTX_TYPE &ctx) {
  store_rates(ctx);
  info_to_tests(ctx, CC_INFO_EV_RATES);
}
void activated_ip_version(SV_CTX_TYPE &ctx) {
  store_ip_version(ctx);
  info_to_tests(ctx, CC_INFO_EV_IP_VERSION);
}
void activated_ssv(SV_CTX_TYPE &ctx, const char *f) {
  // Messages that are not the sub-service's are logged as unknown.
  if (!ssv_message(type(ctx))) return unknown_message(ctx, f, __LINE__);
  ssv_run(ctx);
  // Any sub-service state other than ACTIVATED after the run, idle or one of its own, ends the
  // service as failed.
  if (ssv_state(ctx) != SSV_STATE_ACTIVATED) {
    inst(ctx).dwEndCause = SV_END_FAILED;
    stop_handling(ctx, true);
  }
}

// DEACT_AWAITING: the service waits for its tests to let it go.
void deact_test_releases(SV_CTX_TYPE &ctx) {
  // The state check covers a release that ended the stop through stop_by_last_test. Once the last
  // holder is gone, the sub-service stops and the lines follow.
  test_request_on_stopping(ctx);
  if (sv_state(ctx) != SV_STATE_EP_DEACT_AWAITING || holders(ctx) != 0) return;
  sv_send_msg_mc_ind(ctx, SV_IND_STOPPING);
  ssv_run(ctx);
  after_ssv_stopped(ctx);
}
// Marks the stop only, which also rules out the automatic restart; the service keeps waiting for
// its tests.
void deact_stop(SV_CTX_TYPE &ctx) {
  check_and_stop_all_socat_instances(ctx);
  request_stop(ctx);
}
// Stores the rates, logs them as tx and rx, and forwards them to the tests that still hold the
// service.
void deact_rates(SV_CTX_TYPE &ctx, const char *f) {
  char tx[PREFIX_STYLE_STRNG_SIZE], rx[PREFIX_STYLE_STRNG_SIZE];
  store_rates(ctx);
  sv_log("SV %s: rcvd IFACE_SPEED tx: %sbps rx: %sbps", f, get_prefix_style_string(inst(ctx).a1tRate[0], tx),
         get_prefix_style_string(inst(ctx).a1tRate[1], rx));
  info_to_tests(ctx, CC_INFO_EV_RATES);
}
void deact_ip_version(SV_CTX_TYPE &ctx, const char *f) {
  store_ip_version(ctx);
  sv_log("SV %s: rcvd NEGOTIATED_IP_VERSION: %d", f, inst(ctx).bIpVersion);
  info_to_tests(ctx, CC_INFO_EV_IP_VERSION);
}
// Its management notices are logged as MSG_CC_COMMON events.
void deact_management(SV_CTX_TYPE &ctx, const char *f) { service_common(ctx, f, "MSG_CC_COMMON"); }
// The sub-service runs, but its resulting state is not followed here.
void deact_ssv(SV_CTX_TYPE &ctx, const char *f) {
  if (ssv_message(type(ctx))) {
    ssv_run(ctx);
  } else {
    unknown_message(ctx, f, __LINE__);
  }
}

// STOP_VL: the lines go down one by one.
void stop_vl_line_down(SV_CTX_TYPE &ctx, const char *f) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // A deactivation for a line the service does not use is dropped.
  if (i.a1dwVlState[vl_of_msg(ctx)] == SV_VL_UNUSED) {
    sv_log("SV %s: line %u is no line of service %u, dropped", f, vl_of_msg(ctx), sv_slot(ctx));
    return;
  }
  // Back at SV_VL_TO_START means the line is down; end_check ends the service once all used lines
  // are down.
  i.a1dwVlState[vl_of_msg(ctx)] = SV_VL_TO_START;
  end_check(ctx);
}
void stop_vl_test_releases(SV_CTX_TYPE &ctx) {
  test_request_on_stopping(ctx);
  // A release may leave no holder, and end_check then finishes. The state check skips this when
  // stop_by_last_test has already moved the service on.
  if (sv_state(ctx) == SV_STATE_EP_STOP_VL) end_check(ctx);
}
void stop_vl_stop(SV_CTX_TYPE &ctx) {
  check_and_stop_all_socat_instances(ctx);
  // A stop while the lines go down runs the stop handling again. For slots 6 and 7 it also marks
  // the physical line failed, so ended reports it as the physical line.
  handle_stop_events(ctx);
  if (phys_slot(ctx)) inst(ctx).bPhysLineFailed = 1;
}
void stop_vl_failed(SV_CTX_TYPE &ctx) {
  // A failure while the lines go down only marks the physical line failed; the lines keep going
  // down.
  if (phys_slot(ctx)) inst(ctx).bPhysLineFailed = 1;
}

// START_VL: a line is up; with the last one the sub-service starts.
void line_active(SV_CTX_TYPE &ctx) {
  const uint8_t vl = vl_of_msg(ctx);
  SV_INSTANCE_TYPE &i = inst(ctx);
  // An activation for a line the service does not use is dropped.
  if (i.a1dwVlState[vl] == SV_VL_UNUSED) {
    sv_log("SV %s: line %u is no line of service %u, dropped", "sv_state_ep_start_vl", vl, sv_slot(ctx));
    return;
  }
  i.a1dwVlState[vl] = SV_VL_ACTIVE;
  test_info_update(ctx, vl);
  LX_MSG_CTRL_TYPE c = sv_ctrl_block(ctx);
  c.bVlId = vl;
  // In router mode, every line that comes up is reported to the router service (slot 5) through
  // sv_ctrl's own queue. In bridge mode, only VL_PHYS is reported, to the bridge service (slot 4).
  if (router_mode_is_configured()) {
    c.bSvcId = SV_SERVICE_ROUTER;
    send_ce_service_common(CE_SV_EV_VL_UP, IPC_SV_CTRL, &c);
  } else if (bridge_mode_is_configured() && vl == VL_PHYS) {
    c.bSvcId = SV_SERVICE_BRIDGE;
    send_ce_service_common(CE_SV_EV_VL_UP, IPC_SV_CTRL, &c);
  }
  // Only the activation of the last used line starts the socat relays and the sub-service.
  if (!all_used_vls_are(ctx, SV_VL_ACTIVE)) return;
  sv_send_msg_mc_ind(ctx, SV_IND_LINES_ACTIVE);
  check_and_start_all_socat_instances(ctx);
  ssv_step(ctx, false);
}

// ---- the tables ----

using SV_EP_ROW_TYPE = STATE_ROW_TYPE<SV_CTX_TYPE>;
// Matches a row's message type with any event. In every table below, such rows come after the
// specific rows of the same type.
constexpr int16_t ANY_EVENT = STATE_ANY_EVENT;

// Rows that several states share.
// clang-format off
#define SV_ROWS_TESTS_WHILE_STARTING \
  {MSG_CC_COMMON, CC_EV_ACTIVATE, step<test_request_on_starting>}, \
  {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<test_request_on_starting>}
// A stop or a failure while the service starts or runs goes through handle_stop_events.
#define SV_ROWS_STOP_EVENTS \
  {MSG_CC_COMMON, SV_CC_EV_STOP, step<handle_stop_events>}, \
  {MSG_CC_COMMON, CC_EV_FAILED, step<handle_stop_events>}
#define SV_ROWS_LINE_INFO_STORED \
  {MSG_CC_COMMON_INFO, CC_INFO_EV_RATES, step<store_rates>}, \
  {MSG_CC_COMMON_INFO, CC_INFO_EV_IP_VERSION, step<store_ip_version>}
// Registrations with the management service are stored in every state except ACTIVATED and
// DEACT_AWAITING, where the sub-service may also hear of them.
#define SV_ROW_REGISTER {MSG_CC_SERVICE_COMMON, CC_SV_EV_REGISTER, step<dependency_notice>}
#define SV_ROW_OTHER_CC {MSG_CC_COMMON, ANY_EVENT, unhandled_cc}
// While the sub-service starts or runs: the management notices and TR-069 are its.
#define SV_ROWS_SSV_RUNS \
  {MSG_CC_SERVICE_COMMON, ANY_EVENT, management}, {MSG_CC_TR069, ANY_EVENT, step<ssv_forward>}
// clang-format on

constexpr SV_EP_ROW_TYPE IDLE_ROWS[] = {
    {MSG_CC_COMMON, SV_CC_EV_START, step<start>},
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<start>},
    {MSG_CC_COMMON, SV_CC_EV_STOP, idle_stop},
    SV_ROW_OTHER_CC,
    SV_ROW_REGISTER,
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, unhandled_service},
    {MSG_CE_SERVICE_REQ_COMMON, 4, nothing},
    {MSG_CE_SERVICE_REQ_COMMON, ANY_EVENT, unhandled_request},
};
// Before its lines start, slot 0 waits for MSG_CC_COMMON_INFO event 6; other service messages are
// taken silently.
constexpr SV_EP_ROW_TYPE WAIT_FOR_SERVICE_IPTV_ROWS[] = {
    {MSG_CC_COMMON_INFO, 6, step<iptv_up>},
    {MSG_CC_COMMON_INFO, ANY_EVENT, unhandled_info},
    SV_ROWS_TESTS_WHILE_STARTING,
    {MSG_CC_COMMON, SV_CC_EV_STOP, step<waiting_stop>},
    SV_ROW_OTHER_CC,
    SV_ROW_REGISTER,
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, nothing},
};
// The rates and IP version are only stored here; the tests get them with their activation.
constexpr SV_EP_ROW_TYPE START_VL_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_ACTIVATED, step<line_active>},
    SV_ROWS_TESTS_WHILE_STARTING,
    SV_ROWS_STOP_EVENTS,
    {MSG_CC_COMMON, CC_EV_LINE_INFO, nothing},
    SV_ROW_OTHER_CC,
    SV_ROWS_LINE_INFO_STORED,
    {MSG_CC_COMMON_INFO, ANY_EVENT, ignored_info},
    SV_ROW_REGISTER,
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, ignored_service},
};
// The sub-service's own message types reach it through the state's default handler.
constexpr SV_EP_ROW_TYPE START_SSV_ROWS[] = {
    SV_ROWS_TESTS_WHILE_STARTING,
    SV_ROWS_STOP_EVENTS,
    SV_ROW_OTHER_CC,
    SV_ROWS_LINE_INFO_STORED,
    {MSG_CC_COMMON_INFO, ANY_EVENT, nothing},
    {MSG_CC_CONF, 1, step<ssv_forward>},
    {MSG_CC_CONF, ANY_EVENT, start_ssv_conf},
    SV_ROWS_SSV_RUNS,
};
// ACTIVATED is the only state that forwards rates and IP version to the holding tests on their
// arrival.
constexpr SV_EP_ROW_TYPE ACTIVATED_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<activated_test_takes>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<activated_test_releases>},
    {MSG_CC_COMMON, CC_EV_ACTIVATED, step<activated_line_up>},
    SV_ROWS_STOP_EVENTS,
    {MSG_CC_COMMON, CC_EV_LINE_INFO, nothing},
    SV_ROW_OTHER_CC,
    {MSG_CC_COMMON_INFO, CC_INFO_EV_RATES, step<activated_rates>},
    {MSG_CC_COMMON_INFO, CC_INFO_EV_IP_VERSION, step<activated_ip_version>},
    {MSG_CC_COMMON_INFO, ANY_EVENT, ignored_info},
    SV_ROWS_SSV_RUNS,
};
// A CC_EV_FAILED here falls to the catch-all MSG_CC_COMMON row and is only logged.
constexpr SV_EP_ROW_TYPE DEACT_AWAITING_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<test_request_on_stopping>},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<deact_test_releases>},
    {MSG_CC_COMMON, SV_CC_EV_STOP, step<deact_stop>},
    SV_ROW_OTHER_CC,
    {MSG_CC_COMMON_INFO, CC_INFO_EV_RATES, deact_rates},
    {MSG_CC_COMMON_INFO, CC_INFO_EV_IP_VERSION, deact_ip_version},
    {MSG_CC_COMMON_INFO, ANY_EVENT, ignored_info},
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, deact_management},
};
// Registered with its id and name; no transition leads to it.
constexpr SV_EP_ROW_TYPE STOP_SSV_ROWS[] = {
    {MSG_CC_COMMON, ANY_EVENT, unknown},
};
// No row takes a line's CC_EV_ACTIVATED here; it is logged as unhandled.
constexpr SV_EP_ROW_TYPE STOP_VL_ROWS[] = {
    {MSG_CC_COMMON, CC_EV_DEACTIVATED, stop_vl_line_down},
    {MSG_CC_COMMON, CC_EV_DEACTIVATE, step<stop_vl_test_releases>},
    {MSG_CC_COMMON, CC_EV_ACTIVATE, step<test_request_on_stopping>},
    {MSG_CC_COMMON, SV_CC_EV_STOP, step<stop_vl_stop>},
    {MSG_CC_COMMON, CC_EV_FAILED, step<stop_vl_failed>},
    SV_ROW_OTHER_CC,
    {MSG_CE_SERVICE_COMMON, ANY_EVENT, nothing},  // the relays' reports are the loop's
    SV_ROW_REGISTER,
    {MSG_CC_SERVICE_COMMON, ANY_EVENT, unhandled_service},
};
#undef SV_ROWS_TESTS_WHILE_STARTING
#undef SV_ROWS_STOP_EVENTS
#undef SV_ROWS_LINE_INFO_STORED
#undef SV_ROW_REGISTER
#undef SV_ROW_OTHER_CC
#undef SV_ROWS_SSV_RUNS

// By state id.
constexpr STATE_TABLE_TYPE<SV_CTX_TYPE> EP_STATES[SV_EP_NOF_STATES] = {
    state_table("sv_state_ep_idle", IDLE_ROWS, unknown),
    state_table("sv_state_wait_for_service_iptv", WAIT_FOR_SERVICE_IPTV_ROWS, unknown),
    state_table("sv_state_ep_start_vl", START_VL_ROWS, unknown),
    state_table("sv_state_ep_start_ssv", START_SSV_ROWS, ssv_forward_or_unknown),
    state_table("sv_state_ep_activated", ACTIVATED_ROWS, activated_ssv),
    state_table("sv_state_ep_deact_awaiting", DEACT_AWAITING_ROWS, deact_ssv),
    state_table("sv_state_ep_stop_ssv", STOP_SSV_ROWS, unknown),
    state_table("sv_state_ep_stop_vl", STOP_VL_ROWS, unknown),
};

// EP_STATES is indexed by the state id, so its entries must stay in the order of SV_EP_STATE_TYPE.
void run(SV_CTX_TYPE &ctx, uint32_t state) { state_run(ctx, EP_STATES[state], type(ctx), ev(ctx)); }

// One handler per state for the state machine, each running that state's table with the context.
void sv_state_ep_idle(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_IDLE); }
void sv_state_wait_for_service_iptv(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_WAIT_FOR_SERVICE_IPTV); }
void sv_state_ep_start_vl(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_START_VL); }
void sv_state_ep_start_ssv(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_START_SSV); }
void sv_state_ep_activated(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_ACTIVATED); }
void sv_state_ep_deact_awaiting(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_DEACT_AWAITING); }
void sv_state_ep_stop_ssv(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_STOP_SSV); }
void sv_state_ep_stop_vl(SV_CTX_TYPE &ctx) { run(ctx, SV_STATE_EP_STOP_VL); }

// Binds each state id to its handler; reg_ep_service_sm registers all SV_EP_NOF_STATES of them.
const ADT_SM_STATE_DEF_TYPE kEpStates[SV_EP_NOF_STATES] = {
    LINE_STATE_DEF(SV_STATE_EP_IDLE, sv_state_ep_idle),
    LINE_STATE_DEF(SV_STATE_EP_WAIT_FOR_SERVICE_IPTV, sv_state_wait_for_service_iptv),
    LINE_STATE_DEF(SV_STATE_EP_START_VL, sv_state_ep_start_vl),
    LINE_STATE_DEF(SV_STATE_EP_START_SSV, sv_state_ep_start_ssv),
    LINE_STATE_DEF(SV_STATE_EP_ACTIVATED, sv_state_ep_activated),
    LINE_STATE_DEF(SV_STATE_EP_DEACT_AWAITING, sv_state_ep_deact_awaiting),
    LINE_STATE_DEF(SV_STATE_EP_STOP_SSV, sv_state_ep_stop_ssv),
    LINE_STATE_DEF(SV_STATE_EP_STOP_VL, sv_state_ep_stop_vl),
};

}  // namespace

void reg_ep_service_sm(SV_CTX_TYPE &ctx, uint32_t slot) {
  // Renews the instance's service machine with the end-point states, registered under the slot.
  adt_sm_renew_with_states(&inst(ctx).ptSm, kEpStates, SV_EP_NOF_STATES, slot);
  TIMER_HANDLE_TYPE &h = inst(ctx).tRestartTimer;
  memset(&h, 0, sizeof h);
  // The restart timer's handle carries id 0x5601 big-endian in bytes 0..1 and the slot in byte 2,
  // which lets its MSG_EXPIRY be routed to this instance.
  put_be16(h.abId, SV_TIMER_RESTART);
  h.abId[2] = static_cast<uint8_t>(slot);
}

void sv_ep_restart_expired(SV_CTX_TYPE &ctx) {
  SV_INSTANCE_TYPE &i = inst(ctx);
  // An expiry is ignored when the restart was cancelled or the service is no longer idle.
  if (i.bRestartPending == 0 || sv_state(ctx) != SV_STATE_EP_IDLE) return;
  i.bRestartPending = 0;
  restart_now(ctx);
}
