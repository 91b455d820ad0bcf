// The destination and name lookup of the IP diagnostics, and the reading of the message in hand.
#include "test/core/source/test_ip_diag.h"

#include <cstdio>
#include <cstring>

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }

}  // namespace

void test_ip_target_load(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, uint8_t index) {
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  constexpr std::size_t nof_dest = sizeof conf.a1tIpAddress / sizeof conf.a1tIpAddress[0];
  if (index >= nof_dest) {
    TEST_LOG("no destination entry %d in the table", index);
    memset(&t->tDest, 0, sizeof t->tDest);
    t->tDest.bKind = 0xFF;
  } else {
    memcpy(&t->tDest, conf.a1tIpAddress[index], sizeof t->tDest);
  }
  snprintf(t->acLookupName, sizeof t->acLookupName, "%.*s", static_cast<int>(sizeof t->tDest.acName),
           t->tDest.acName);
  t->bIpVersion = conf.tIpVersionTest[0];
  t->boLookupRunning = 0;
  switch (t->tDest.bKind) {
    case TEST_DEST_IPV4:
      t->bIpMode = TEST_IP_MODE_V4;
      break;
    case TEST_DEST_IPV6:
      t->bIpMode = TEST_IP_MODE_V6;
      break;
    default:
      t->bIpMode = TEST_IP_MODE_NONE;
  }
}

void test_ip_target_lookup_start(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, uint8_t ipv6_servers_only) {
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  const DNSLOOKUP_LINE_DATA_TYPE line = dnslookup_line_data(info, info.acIfName);
  dnslookup_send_msg_lookup_start_with_test_ip_type(DNSLOOKUP_CALLER_TEST, IPC_TEST_CTRL, inst(ctx).bTestId,
                                                    t->acLookupName, t->bIpVersion, ipv6_servers_only, &line);
  t->boLookupRunning = 1;
}

TEST_LOOKUP_OUTCOME_TYPE test_ip_target_lookup_result(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t) {
  if (!test_ce_long_enough(ctx, 2 + sizeof(DNSLOOKUP_RESULT_TYPE))) return TEST_LOOKUP_DROPPED;
  DNSLOOKUP_RESULT_TYPE result;
  memcpy(&result, msg_bytes(msg(ctx)) + TEST_CE_DATA_AT, sizeof result);
  t->boLookupRunning = 0;
  const uint8_t v = t->bIpVersion;
  if ((v == TEST_IP_VERSION_AUTO || v == TEST_IP_VERSION_V6) && result.boIpv6Found) {
    t->tDest.tIpv6 = result.tIpv6;
    t->bIpMode = TEST_IP_MODE_V6;
  } else if ((v == TEST_IP_VERSION_AUTO || v == TEST_IP_VERSION_V4) && result.boIpv4Found) {
    t->tDest.tIpv4 = result.tIpv4;
    t->bIpMode = TEST_IP_MODE_V4;
  } else {
    dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
    return TEST_LOOKUP_NO_ADDRESS;
  }
  test_ip_target_send_ip_mode(ctx, t);
  dnslookup_send_msg_mc_results(&result, inst(ctx).bTestId);
  return TEST_LOOKUP_CHOSEN;
}

void test_ip_target_send_ip_mode(TEST_CTX_TYPE &ctx, const TEST_IP_TARGET_TYPE *t) {
  send_msg_mc_test_ip_mode(ctx, &t->bIpMode);
}

bool test_ip_diag_begin(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, uint8_t preset, uint16_t lookup_timer,
                        uint8_t lookup_s) {
  inst(ctx).tEndRecord.bResult = 1;
  inst(ctx).tEndRecord.bError = preset;
  switch (t->tDest.bKind) {
    case TEST_DEST_NAME:
      inst(ctx).bTimeout = lookup_s;
      start_test_ctrl_timer(ctx, lookup_timer, lookup_s);
      test_ip_target_lookup_start(ctx, t);
      return true;
    case TEST_DEST_IPV4:
    case TEST_DEST_IPV6:
      test_ip_target_send_ip_mode(ctx, t);
      return false;
    default:
      return false;
  }
}

void test_ip_lookup_answered(TEST_CTX_TYPE &ctx, TEST_IP_TARGET_TYPE *t, void (*unresolved)(TEST_CTX_TYPE &ctx),
                             void (*run)(TEST_CTX_TYPE &ctx)) {
  switch (test_ip_target_lookup_result(ctx, t)) {
    case TEST_LOOKUP_DROPPED:
      return;
    case TEST_LOOKUP_NO_ADDRESS:
      unresolved(ctx);
      return;
    case TEST_LOOKUP_CHOSEN:
      run(ctx);
      return;
  }
}

uint16_t test_msg_type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }

uint16_t test_ce_event(TEST_CTX_TYPE &ctx) {
  return test_msg_type(ctx) == MSG_CE_TEST_COMMON ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}

bool test_cc_event(TEST_CTX_TYPE &ctx, uint8_t event) {
  return test_msg_type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == event;
}

bool test_stop_or_failure(TEST_CTX_TYPE &ctx) {
  return test_cc_event(ctx, TEST_EV_STOP) || test_cc_event(ctx, TEST_EV_FAILED);
}

bool test_timer_expired(TEST_CTX_TYPE &ctx, uint16_t id) {
  return test_msg_type(ctx) == MSG_EXPIRY && test_ctrl_timer_id(ctx) == id && started_test_ctrl_timer(ctx);
}

bool test_ce_long_enough(TEST_CTX_TYPE &ctx, uint16_t needed) {
  const uint16_t body = msg_body_length(msg(ctx));
  if (body >= needed) return true;
  TEST_LOG("MSG_CE_TEST_COMMON event %d with %u body bytes too short, dropped", test_ce_event(ctx), body);
  return false;
}
